// FiscalCompanyForm: the company's fields of the "Configurações & Certificado"
// tab ({fill(company), collect()} for FiscalConfigUI), the MEI panel with its
// DAS preview, and the page's header badges. A fill also hands the record to
// the certificate panel and to the calculator, when they are on the page.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId;

  // The DAS preview's reference minimum wage.
  var MINIMUM_WAGE = 1621.0;

  // id -> [member, default]
  var TEXTS = [
    ['cfg-cnpj', 'cnpj', ''], ['cfg-razao-social', 'razaoSocial', ''], ['cfg-nome-fantasia', 'nomeFantasia', ''],
    ['cfg-ie', 'inscricaoEstadual', ''], ['cfg-im', 'inscricaoMunicipal', ''], ['cfg-cnae', 'cnae', ''],
    ['cfg-regime', 'regimeTributario', 'SIMPLES_NACIONAL'], ['cfg-uf', 'uf', 'SP'],
    ['cfg-municipio', 'codMunicipioIbge', ''], ['cfg-ambiente', 'ambiente', 'HOMOLOGACAO'],
    ['cfg-logradouro', 'logradouro', ''], ['cfg-numero', 'numero', ''], ['cfg-complemento', 'complemento', ''],
    ['cfg-bairro', 'bairro', ''], ['cfg-cep', 'cep', ''], ['cfg-telefone', 'telefone', ''],
    ['cfg-csc-id', 'cscId', ''],
    ['cfg-nfse-ctrib', 'nfseCtribNac', ''], ['cfg-nfse-nbs', 'nfseNbs', ''], ['cfg-nfse-cst', 'nfseCstIbscbs', '000'],
    ['cfg-nfse-cclass', 'nfseCclassTrib', '000001'], ['cfg-nfse-cindop', 'nfseCindop', ''],
    ['cfg-nfse-regime-especial', 'nfseRegimeEspecial', 'NENHUM'],
    ['cfg-nfse-local', 'nfseLocalIncidencia', 'ESTABELECIMENTO_PRESTADOR'],
    ['cfg-mei-atividade', 'meiAtividade', 'COMERCIO_SERVICOS'],
    ['cfg-rfb-regular', 'rfbApiRegularUrl', ''], ['cfg-rfb-simples', 'rfbApiSimplesUrl', ''],
    ['cfg-rfb-danfse', 'rfbApiDanfseUrl', '']
  ];
  // Field, member, label and the range the documents' layouts hold: an NF-e
  // or NFC-e series of three digits and number of nine, a DPS series of five
  // and number of fifteen. The store turns anything below 1 into 1, so a
  // typed 0 is refused rather than saved as another series.
  var SERIES = [
    ['cfg-serie-nfe', 'serieNfe', 'Série NF-e', 999], ['cfg-numero-nfe', 'numeroNfe', 'Próximo nº NF-e', 999999999],
    ['cfg-serie-nfce', 'serieNfce', 'Série NFC-e', 999], ['cfg-numero-nfce', 'numeroNfce', 'Próximo nº NFC-e', 999999999],
    ['cfg-serie-nfse', 'serieNfse', 'Série NFS-e', 99999], ['cfg-numero-nfse', 'numeroNfse', 'Próximo nº NFS-e', 999999999999999]
  ];
  var RATES = [
    ['cfg-nfse-reducao', 'nfseReducaoAliquota', 0], ['cfg-nfse-iss', 'nfseAliquotaIss', 2.0],
    ['cfg-nfse-cbs', 'nfseAliquotaCbs', 0.9], ['cfg-nfse-ibs-uf', 'nfseAliquotaIbsUf', 0.05],
    ['cfg-nfse-ibs-mun', 'nfseAliquotaIbsMun', 0.05]
  ];
  var REGIME_LABELS = {
    SIMPLES_NACIONAL: 'Simples Nacional', SIMPLES_RTC_POR_FORA: 'Simples c/ IBS/CBS Por Fora',
    REGIME_REGULAR: 'Regime Regular', MEI: 'MEI (CRT 4)'
  };

  function present(v) {
    return v !== undefined && v !== null && v !== '';
  }

  function money(n) {
    return window.QvFormat.money(Number(n));
  }

  function setValue(id, value) {
    var e = byId(id);
    if (!e) return;
    if (e.tagName === 'SELECT' && value !== '' &&
        !Array.prototype.some.call(e.options, function (o) { return o.value === String(value); })) {
      // A stored value the list does not offer stays selectable as it is.
      var o = document.createElement('option');
      o.value = String(value);
      o.textContent = String(value);
      e.appendChild(o);
    }
    e.value = String(value);
  }

  function textOf(id) {
    var e = byId(id);
    return e ? String(e.value) : '';
  }

  // By the shared Brazilian reader ("8,8", "1.234,56"); the save refuses an
  // unreadable text at its field before this is asked.
  function numberOf(id, fallback) {
    var read = window.QvNumber.parse(textOf(id));
    return read ? read.value : fallback;
  }

  // A series or number as read ({ok, value, error}); an empty field is 1.
  function seriesOf(f) {
    if (textOf(f[0]).trim() === '') return { ok: true, value: 1, error: '' };
    return window.QvNumber.whole(byId(f[0]), 1, f[3], f[2]);
  }

  // The first series or number that cannot be saved as typed, as {input, error}.
  function refusal() {
    for (var i = 0; i < SERIES.length; i += 1) {
      var r = byId(SERIES[i][0]) ? seriesOf(SERIES[i]) : { ok: true };
      if (!r.ok) return { input: byId(SERIES[i][0]), error: r.error };
    }
    return null;
  }

  var cscStored = false;
  var numbersRead = null;

  // The emitter's municipality, chosen from the IBGE list.
  var town = null;
  function fillTown(code, name, uf) {
    if (town) town.fill(code, name, uf);
  }

  function showOldAddress(line) {
    var box = byId('cfg-endereco-antigo');
    var text = typeof line === 'string' ? line.trim() : '';
    box.hidden = text === '';
    box.textContent = text === '' ? '' : 'Endereço nos dados da empresa: "' + text +
      '". Separe-o nos campos abaixo (logradouro, número, bairro, município e CEP) para as notas fiscais.';
  }

  function fill(company) {
    var c = company || {};
    TEXTS.forEach(function (f) { setValue(f[0], present(c[f[1]]) ? c[f[1]] : f[2]); });
    setValue('cfg-cnpj', window.QvDocument.mask(textOf('cfg-cnpj')));
    setValue('cfg-nfse-municipio', present(c.nfseCodigoMunicipio) ? c.nfseCodigoMunicipio : textOf('cfg-municipio'));
    fillTown(present(c.codMunicipioIbge) ? String(c.codMunicipioIbge) : '', c.municipio || '', c.uf || '');
    showOldAddress(c.enderecoConfiguracoes);
    SERIES.forEach(function (f) { setValue(f[0], present(c[f[1]]) ? c[f[1]] : 1); });
    // The counters as read: documents issued while the form is open move them
    // on, and a save must not wind them back to these.
    numbersRead = {};
    SERIES.forEach(function (f) { if (f[1].indexOf('numero') === 0) numbersRead[f[1]] = Math.trunc(numberOf(f[0], 1)) || 1; });
    // A stored rate as it is (four places are kept): rounded here, the next save would write it rounded.
    RATES.forEach(function (f) { setValue(f[0], window.QvNumber.format(present(c[f[1]]) ? Number(c[f[1]]) : f[2], 'rate')); });
    setValue('cfg-mei-faturamento', window.QvNumber.format(present(c.meiFaturamentoAnual) ? Number(c.meiFaturamentoAnual) : 0));
    byId('cfg-emissao-auto').checked = c.emissaoAutomaticaPdv === true || c.emissaoAutomaticaPdv === 1;
    byId('cfg-nfse-iss-retido').checked = c.nfseIssRetido === true || c.nfseIssRetido === 1;
    // The CSC is a secret: the field stays empty and only a typed code is sent.
    cscStored = c.cscTokenConfigurado === true;
    var csc = byId('cfg-csc-token');
    csc.value = '';
    csc.placeholder = cscStored ? 'CSC configurado (digite para trocar)' : 'Não configurado';
    showMei();
    renderBadges(c);
    if (window.FiscalCertificateUI && typeof window.FiscalCertificateUI.render === 'function') window.FiscalCertificateUI.render(c);
    if (window.FiscalCalculator && typeof window.FiscalCalculator.syncCompanyConfig === 'function') {
      try {
        window.FiscalCalculator.syncCompanyConfig(c);
      } catch (e) {
        console.error(e);
      }
    }
  }

  function collect() {
    var p = {};
    TEXTS.forEach(function (f) { p[f[1]] = textOf(f[0]); });
    ['nfseCtribNac', 'nfseNbs', 'nfseCclassTrib', 'nfseCindop', 'rfbApiRegularUrl', 'rfbApiSimplesUrl', 'rfbApiDanfseUrl']
      .forEach(function (k) { p[k] = p[k].trim(); });
    p.nfseCodigoMunicipio = textOf('cfg-nfse-municipio').trim();
    // The save asked refusal() first; a field it let through reads here.
    SERIES.forEach(function (f) { var r = seriesOf(f); p[f[1]] = r.ok ? r.value : 1; });
    if (numbersRead) Object.keys(numbersRead).forEach(function (k) { p[k + 'Lido'] = numbersRead[k]; });
    RATES.forEach(function (f) { p[f[1]] = numberOf(f[0], 0); });
    p.meiFaturamentoAnual = numberOf('cfg-mei-faturamento', 0);
    p.cscToken = textOf('cfg-csc-token');
    p.emissaoAutomaticaPdv = byId('cfg-emissao-auto').checked;
    p.nfseIssRetido = byId('cfg-nfse-iss-retido').checked;
    return p;
  }

  // The DAS of the activity, and where the year's revenue stands against the limit.
  function meiPreview(activity, revenue) {
    var inss = Math.round(MINIMUM_WAGE * (activity === 'MEI_CAMINHONEIRO' ? 0.12 : 0.05) * 100) / 100;
    var icms = ['COMERCIO', 'COMERCIO_SERVICOS', 'MEI_CAMINHONEIRO'].indexOf(activity) >= 0 ? 1.0 : 0;
    var iss = ['SERVICOS', 'COMERCIO_SERVICOS', 'MEI_CAMINHONEIRO'].indexOf(activity) >= 0 ? 5.0 : 0;
    var das2026 = Math.round((inss + icms + iss) * 100) / 100;
    var limit = activity === 'MEI_CAMINHONEIRO' ? 251600.0 : 81000.0;
    var used = limit > 0 ? (revenue / limit) * 100 : 0;
    var status = revenue > limit * 1.2 ? 'Desenquadramento (> 20% acima do teto)'
      : revenue > limit ? 'Excesso até 20% (DAS complementar)'
        : used >= 80 ? 'Atenção: próximo ao limite anual' : 'Enquadramento regular';
    return { das2026: das2026, das2027: Math.round((das2026 + 1) * 100) / 100, limit: limit, used: used, status: status };
  }

  function showMei() {
    var mei = textOf('cfg-regime') === 'MEI';
    byId('cfg-mei-panel').hidden = !mei;
    if (!mei) return;
    var p = meiPreview(textOf('cfg-mei-atividade'), numberOf('cfg-mei-faturamento', 0));
    byId('mei-das-2026').textContent = money(p.das2026) + ' (sem IBS/CBS)';
    byId('mei-das-2027').textContent = money(p.das2027) + ' + R$ 1,00/mês (R$ 0,994 CBS + R$ 0,006 IBS)';
    byId('mei-limite').textContent = money(p.limit) + ' — ' + p.used.toFixed(1).replace('.', ',') + '% utilizado';
    byId('mei-status').textContent = p.status;
  }

  function badge(text, kind) {
    var b = document.createElement('span');
    b.className = 'fiscal-pill' + (kind ? ' fiscal-pill-' + kind : '');
    b.textContent = text;
    return b;
  }

  function renderBadges(c) {
    var box = byId('fiscal-badges');
    if (!box) return;
    box.textContent = '';
    var tipo = String(c.certificadoTipo || 'A1').toUpperCase() === 'A3' ? 'A3' : 'A1';
    var terminal = String(c.installRole || '').toLowerCase() === 'terminal';
    var installed = c.hasCertificado === true && present(c.certificadoNome);
    box.appendChild(installed
      ? badge(tipo === 'A3' && terminal ? 'Certificado A3 (Servidor)' : 'Certificado ' + tipo + ' Ativo', 'ok')
      : badge('Sem Certificado', 'warn'));
    box.appendChild(badge(c.ambiente === 'PRODUCAO' ? 'Produção' : 'Homologação', c.ambiente === 'PRODUCAO' ? 'ok' : 'warn'));
    box.appendChild(badge(REGIME_LABELS[c.regimeTributario] || 'Simples Nacional'));
  }

  function start() {
    var regime = byId('cfg-regime');
    if (!regime) return;
    regime.addEventListener('change', function () {
      // Choosing MEI moves the NFS-e's special regime along; a loaded record does not.
      if (regime.value === 'MEI' && textOf('cfg-nfse-regime-especial') === 'NENHUM') setValue('cfg-nfse-regime-especial', 'MEI');
      showMei();
    });
    byId('cfg-mei-atividade').addEventListener('change', showMei);
    town = window.MunicipalityPicker.attach({
      input: byId('cfg-municipio-busca'), hidden: byId('cfg-municipio'), list: byId('cfg-municipio-lista'),
      uf: function () { return textOf('cfg-uf'); }
    });
    byId('cfg-mei-faturamento').addEventListener('input', showMei);
  }

  window.FiscalCompanyForm = { fill: fill, collect: collect, refusal: refusal, meiPreview: meiPreview, renderBadges: renderBadges };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
