// The bulk fiscal classification of the back office: a button on the product
// toolbar and on the advanced registration header opens a dialog that
// previews NCM/CEST (or the service codes) for the pending records and
// applies the chosen ones. The fiscal work is the back end's; this page only
// chooses the scope, shows the proposals, lets the user pick the rows and
// the CEST of each product, and sends them back. Every back-end text is
// escaped before it is shown.
(function () {
  'use strict';

  // The back office draws no pictographs on its buttons: the labels are the
  // words alone.
  var LABEL = 'Auto-preencher NCM/CEST';
  var TIP = 'Classificar produtos e serviços sem NCM/CEST/NBS em lote usando tabelas oficiais offline';
  var BANNER_FIRST = 'Catálogo Fiscal Oficial Embarcado (Siscomex · CONFAZ · LC 214/2025)';
  var SCAN = 'Analisar Estoque';
  var APPLY = 'Aplicar Selecionados';
  var ORIGINS = {
    GTIN_CACHE: 'GTIN Cache', GTIN_ONLINE: 'GTIN Online', ESTOQUE_LOCAL: 'Seu Estoque', SINONIMO_VAREJO: 'Varejo',
    CONFAZ_CEST: 'CONFAZ CEST', CATALOGO_NBS: 'NFS-e NBS'
  };

  var state = { user: null, items: [], bannerDone: false, modal: null, previewed: false };

  function esc(v) {
    return String(v == null ? '' : v).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function text(v) { return typeof v === 'string' ? v : (v == null ? '' : String(v)); }
  function digits(v) { return text(v).replace(/\D/g, ''); }
  function byId(id) { return document.getElementById(id); }

  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind);
    else console.log('[FiscalEnrich]', kind, message);
  }
  function errorText(e, fallback) {
    var m = e && (e.message || (typeof e === 'string' ? e : ''));
    return m || fallback;
  }

  // ---- who may use it ----

  function flag(v) { return v === true || v === 1 || v === '1'; }
  function allowed(u) {
    if (!u || typeof u !== 'object') return false;
    var priv = String(u.privilegio || u.PRIVILEGIO || '').trim().toLowerCase();
    if (priv === 'administrador' || priv === 'admin') return true;
    var config = u.permConfig === true || flag(u.PERM_CONFIG);
    var tree = u.permissoes || u.permissions;
    var leaf = tree && tree.gestao && tree.gestao.cadastros && tree.gestao.cadastros.produtos === true;
    var cadastro = u.permCadastro === true || flag(u.PERM_CADASTRO) || !!leaf;
    return config && cadastro;
  }

  function makeButton(id) {
    var b = document.createElement('button');
    b.type = 'button';
    b.id = id;
    b.className = 'btn-secondary fiscal-enrich-btn';
    b.textContent = LABEL;
    b.title = TIP;
    b.addEventListener('click', open);
    return b;
  }

  function placeButtons() {
    var ok = allowed(state.user);
    var header = byId('cadastros-avancados-header');
    var toolbar = byId('products-toolbar');
    [['fiscal-enrich-adv-btn', header, false], ['fiscal-enrich-prod-btn', toolbar, true]].forEach(function (p) {
      var existing = byId(p[0]);
      if (!ok) {
        if (existing) existing.remove();
        return;
      }
      if (existing || !p[1]) return;
      var b = makeButton(p[0]);
      if (p[2]) p[1].insertBefore(b, p[1].firstChild);
      else p[1].appendChild(b);
    });
  }

  // ---- the dialog ----

  function build() {
    if (state.modal) return state.modal;
    var m = document.createElement('div');
    m.className = 'gestao-modal fiscal-enrich-modal';
    m.id = 'fiscal-enrich-modal';
    m.hidden = true;
    m.setAttribute('role', 'dialog');
    m.setAttribute('aria-modal', 'true');
    m.setAttribute('aria-labelledby', 'fiscal-enrich-title');
    m.innerHTML =
      '<div class="gestao-modal-card wide fiscal-enrich-card">' +
      '<div class="gestao-card-head"><h2 class="gestao-modal-title" id="fiscal-enrich-title">Auto-preencher NCM, CEST e Tributação em Lote</h2>' +
      '<button type="button" class="btn-secondary" id="fiscal-enrich-x" title="Fechar" aria-label="Fechar"></button></div>' +
      '<p class="gestao-hint">Classifica produtos e serviços pendentes usando as tabelas oficiais offline, histórico do seu estoque e GTIN gratuito.</p>' +
      '<p class="fiscal-enrich-banner" id="fiscal-enrich-banner">' + esc(BANNER_FIRST) + '</p>' +
      '<div class="form-grid"><label class="form-field"><span>Escopo da Análise</span><select id="fiscal-enrich-mode">' +
      '<option value="missing_ncm">Produtos sem NCM (Recomendado)</option>' +
      '<option value="missing_ncm_or_cest">Produtos sem NCM ou sem CEST</option>' +
      '<option value="missing_service">Serviços sem cTribNac / NBS</option>' +
      '<option value="all_pending">Todos pendentes (Produtos + Serviços)</option></select></label></div>' +
      '<label class="form-check"><input type="checkbox" id="fiscal-enrich-tax" checked><span>Aplicar também sugestão tributária (CFOP, CSOSN/CST, PIS/COFINS e IBS/CBS)</span></label>' +
      '<label class="form-check"><input type="checkbox" id="fiscal-enrich-online"><span>Consultar GTIN online (servidor Quintavelor / SEFAZ CCG / Open Food Facts) para itens fora do cache (mais lento)</span></label>' +
      '<div class="form-actions"><button type="button" class="btn-primary" id="fiscal-enrich-scan">' + SCAN + '</button></div>' +
      '<div class="fiscal-enrich-summary" id="fiscal-enrich-summary" hidden>' +
      '<span id="fiscal-enrich-pills"></span>' +
      '<span class="fiscal-enrich-quick">' +
      '<button type="button" class="btn-secondary" data-quick="75">≥ 75%</button>' +
      '<button type="button" class="btn-secondary" data-quick="60">≥ 60%</button>' +
      '<button type="button" class="btn-secondary" data-quick="0">Todos</button>' +
      '<button type="button" class="btn-secondary" data-quick="none">Nenhum</button></span></div>' +
      '<div class="fiscal-enrich-result" id="fiscal-enrich-result">Clique em <strong>Analisar Estoque</strong> para gerar a prévia de classificação fiscal.</div>' +
      '<div class="gestao-modal-actions"><span class="gestao-hint">As alterações são gravadas em transação única no Firebird. Revise NCM/CEST e confirme com sua contabilidade antes da emissão fiscal.</span>' +
      '<span id="fiscal-enrich-count">0 selecionado(s)</span>' +
      '<button type="button" class="btn-secondary" id="fiscal-enrich-close">Fechar</button>' +
      '<button type="button" class="btn-primary" id="fiscal-enrich-apply" disabled>' + APPLY + '</button></div></div>';
    document.body.appendChild(m);
    state.modal = m;
    var hide = function () { m.hidden = true; };
    // The close cross is drawn like the page's other icons.
    byId('fiscal-enrich-x').appendChild(window.Gestao.icon('close'));
    byId('fiscal-enrich-x').addEventListener('click', hide);
    byId('fiscal-enrich-close').addEventListener('click', hide);
    byId('fiscal-enrich-scan').addEventListener('click', preview);
    byId('fiscal-enrich-apply').addEventListener('click', apply);
    byId('fiscal-enrich-tax').addEventListener('change', function () { if (state.items.length) draw(); });
    m.querySelectorAll('[data-quick]').forEach(function (b) {
      b.addEventListener('click', function () {
        var q = b.dataset.quick;
        state.items.forEach(function (i) { i.selected = q !== 'none' && Number(i.confianca) >= Number(q); });
        draw();
      });
    });
    var result = byId('fiscal-enrich-result');
    result.addEventListener('change', function (ev) {
      var t = ev.target;
      var row = t.closest('tr[data-index]');
      if (!row) return;
      var item = state.items[Number(row.dataset.index)];
      if (!item) return;
      if (t.matches('input[type=checkbox]')) {
        item.selected = t.checked;
        row.classList.toggle('faded', !t.checked);
        counter();
      } else if (t.matches('select')) {
        if (!item.suggested || typeof item.suggested !== 'object') item.suggested = {};
        item.suggested.cest = t.value;
      }
    });
    return m;
  }

  function open() {
    build().hidden = false;
    banner();
    preview();
  }

  function grouped(n) { return Number(n || 0).toLocaleString('pt-BR'); }

  function banner() {
    if (state.bannerDone) return;
    window.api.invoke('fiscal-catalog-info').then(function (r) {
      if (!r || r.success !== true || !r.counts) return;
      var c = r.counts;
      byId('fiscal-enrich-banner').textContent = 'Offline Oficial: ' + grouped(c.ncm) + ' NCMs · ' + grouped(c.cest) +
        ' CESTs · ' + Number(c.cClassTrib || 0) + ' cClassTrib · ' + Number(c.nbsLc116 || 0) + ' Serviços NBS';
      state.bannerDone = true;
    }, function () { /* a later opening tries again */ });
  }

  function preview() {
    var scan = byId('fiscal-enrich-scan');
    var online = byId('fiscal-enrich-online').checked;
    scan.disabled = true;
    scan.textContent = online ? 'Consultando GTIN e Catálogo...' : 'Analisando Estoque...';
    byId('fiscal-enrich-result').textContent = 'Analisando produtos com as tabelas oficiais Siscomex + CONFAZ + histórico local...';
    var payload = { mode: byId('fiscal-enrich-mode').value, tryOnlineGtin: online, minConfidence: 45, limit: 250 };
    return window.api.invoke('fiscal-bulk-enrich-preview', payload).then(function (r) {
      if (!r || r.success !== true) {
        toast((r && r.message) || 'Não foi possível gerar a prévia fiscal.', 'error');
        state.items = [];
      } else {
        state.items = Array.isArray(r.items) ? r.items : [];
        state.items.forEach(function (i) { i.selected = i.selected === true; });
        pills(r.summary || {});
      }
      state.previewed = true;
      draw();
    }, function (e) {
      toast(errorText(e, 'Erro ao analisar produtos.'), 'error');
      state.items = [];
      state.previewed = true;
      draw();
    }).then(function () {
      scan.disabled = false;
      scan.textContent = SCAN;
    });
  }

  function pills(s) {
    var n = function (k) { return Number(s[k] || 0); };
    var out = [['Sugeridos: ', n('totalSuggested')], ['Por GTIN: ', n('matchedByGtin')],
      ['Por Descrição/Estoque: ', n('matchedByDescription')]];
    if (n('matchedCestOnly') !== 0) out.push(['Somente CEST: ', n('matchedCestOnly')]);
    out.push(['Sem correspondência: ', n('unmatched')]);
    byId('fiscal-enrich-pills').innerHTML = out.map(function (p) {
      return '<span class="status-badge">' + esc(p[0] + p[1]) + '</span>';
    }).join(' ');
    byId('fiscal-enrich-summary').hidden = false;
  }

  function formatNcm(v) {
    var d = digits(v);
    if (d.length === 8) return d.slice(0, 4) + '.' + d.slice(4, 6) + '.' + d.slice(6);
    return d || '—';
  }
  function formatCest(e) {
    if (e && typeof e.codigoFormatado === 'string' && e.codigoFormatado) return e.codigoFormatado;
    var d = digits(e && e.codigo);
    return d.length === 7 ? d.slice(0, 2) + '.' + d.slice(2, 5) + '.' + d.slice(5) : d;
  }
  function cestText(code) {
    var d = digits(code);
    return d.length === 7 ? d.slice(0, 2) + '.' + d.slice(2, 5) + '.' + d.slice(5) : d;
  }

  function isService(item) { return item.tipo === 'Serviço'; }

  function cestCell(item) {
    if (isService(item)) return 'Serviço (NFS-e)';
    var list = Array.isArray(item.cestsCompativeis) ? item.cestsCompativeis : [];
    var s = item.suggested || {};
    var chosen = text(s.cest);
    if (list.length > 1) {
      // A suggested CEST outside the compatible list is still what the apply writes: it is shown, chosen.
      var listed = list.some(function (e) { return text(e.codigo) === chosen; });
      var opts = '<option value="">— Não preencher CEST —</option>' +
        (chosen && !listed ? '<option value="' + esc(chosen) + '" selected>' + esc(cestText(chosen)) + '</option>' : '') +
        list.map(function (e) {
          var code = text(e.codigo);
          return '<option value="' + esc(code) + '"' + (code === chosen ? ' selected' : '') + '>' +
            esc(formatCest(e) + ' — ' + text(e.descricao).slice(0, 58)) + '</option>';
        }).join('');
      return '<select title="Escolha o CEST compatível (Convênio ICMS 142/2018)">' + opts + '</select>' +
        '<small>' + list.length + ' opções CONFAZ</small>';
    }
    if (list.length === 1 || chosen) {
      var entry = list[0] || null;
      var code = chosen || text(entry && entry.codigo);
      var label = cestText(code);
      if (entry && entry.segmento) label += ' (' + text(entry.segmento).slice(0, 20) + ')';
      return '<select><option value="' + esc(code) + '"' + (chosen ? ' selected' : '') + '>' + esc(label) + '</option>' +
        '<option value=""' + (chosen ? '' : ' selected') + '>— Não preencher —</option></select>';
    }
    return 'Não sujeito a ST';
  }

  function taxCell(item) {
    var tax = byId('fiscal-enrich-tax').checked;
    var s = item.suggested || {};
    if (isService(item)) {
      if (!tax) return 'Manter atual';
      return esc('CST ' + (text(s.cstIbsCbs) || '000') + ' / ' + (text(s.cClassTrib) || '000001')) +
        '<br><small>' + esc('Redução RTC: ' + Math.round(Number(s.reducaoRtc) || 0) + '%') + '</small>';
    }
    var t = s.taxSuggestion;
    if (!tax || !t || typeof t !== 'object') return 'Manter tributação atual';
    var icms = Number(t.crt) === 3 ? 'CST ' + text(t.cstIcms) + ' (' + Math.round(Number(t.aliquotaIcms) || 0) + '%)'
      : 'CSOSN ' + text(t.csosn);
    return esc('CFOP ' + text(t.cfopInterno) + '/' + text(t.cfopExterno) + ' · ' + icms) +
      '<br><small>' + esc('PIS/COF ' + text(t.cstPis) + ' · RTC ' + text(t.cstIbsCbs) + '/' + text(t.cClassTrib)) + '</small>';
  }

  function classCell(item) {
    var s = item.suggested || {};
    if (isService(item)) {
      return esc('LC116 ' + (text(s.cTribNac) || '—')) + '<br><small>' +
        esc('NBS ' + (text(s.nbs) || '—') + ' · cIndOp ' + (text(s.cIndOp) || '—')) + '</small><br><small>' +
        esc(text(s.descricaoFiscal)) + '</small>';
    }
    var anp = text(s.codAnp) ? ' <span class="status-badge">' + esc('ANP ' + text(s.codAnp)) + '</span>' : '';
    var desc = text(s.descricaoFiscal);
    var cut = desc.length > 95 ? desc.slice(0, 95) + '…' : desc;
    return '<strong>' + esc(formatNcm(s.ncm)) + '</strong>' + anp + '<br><small title="' + esc(desc) + '">' + esc(cut) + '</small>';
  }

  function originCell(item) {
    var o = text(item.origem).toUpperCase();
    var c = Number(item.confianca) || 0;
    var tone = c >= 80 ? 'green' : (c >= 65 ? 'amber' : 'red');
    return '<span class="status-badge" title="' + esc(item.origemDetalhe) + '">' + esc(ORIGINS[o] || 'Catálogo NCM') + '</span> ' +
      '<span class="status-badge confidence-' + tone + '">' + esc(c + '%') + '</span>';
  }

  function draw() {
    var result = byId('fiscal-enrich-result');
    if (!state.items.length) {
      result.innerHTML = '<p>Nenhum item pendente com sugestão encontrada neste filtro.</p>' +
        '<p class="gestao-hint">Tente alterar o modo acima ou verifique se seus produtos já possuem NCM/CEST/NBS preenchidos.</p>';
      counter();
      return;
    }
    var head = ['', 'Produto / Serviço', 'Classificação Sugerida', 'CEST (CONFAZ 142/2018)', 'Tributação', 'Origem / Conf.'];
    var rows = state.items.map(function (item, index) {
      var cur = item.current || {};
      var now = text(cur.ncm) ? 'Atual: NCM ' + text(cur.ncm) : (isService(item) ? 'Serviço sem NBS/LC116' : 'Sem NCM');
      var line = '#' + text(item.id) + ' · ' + now + (text(item.gtin) ? ' · GTIN ' + text(item.gtin) : '');
      return '<tr data-index="' + index + '" data-id="' + esc(item.id) + '"' + (item.selected ? '' : ' class="faded"') + '>' +
        '<td><input type="checkbox"' + (item.selected ? ' checked' : '') + ' aria-label="Selecionar"></td>' +
        '<td><strong class="fiscal-enrich-desc">' + esc(item.descricao) + '</strong><br><small>' + esc(line) + '</small></td>' +
        '<td>' + classCell(item) + '</td><td class="fiscal-enrich-cest">' + cestCell(item) + '</td>' +
        '<td class="fiscal-enrich-taxcell">' + taxCell(item) + '</td><td>' + originCell(item) + '</td></tr>';
    }).join('');
    result.innerHTML = '<table class="data-table" id="fiscal-enrich-table"><thead><tr>' +
      head.map(function (h) { return '<th>' + esc(h) + '</th>'; }).join('') + '</tr></thead><tbody>' + rows + '</tbody></table>';
    // The selection column's heading is a drawn tick.
    var tick = result.querySelector('thead th');
    tick.setAttribute('aria-label', 'Selecionado');
    tick.appendChild(window.Gestao.icon('check'));
    counter();
  }

  function selectedItems() { return state.items.filter(function (i) { return i.selected; }); }

  function counter() {
    var n = selectedItems().length;
    byId('fiscal-enrich-count').textContent = state.items.length || state.previewed
      ? n + ' de ' + state.items.length + ' selecionado(s)' : '0 selecionado(s)';
    var b = byId('fiscal-enrich-apply');
    b.disabled = n === 0;
    b.textContent = n ? 'Aplicar em ' + n + ' Item(ns)' : APPLY;
  }

  function entry(item) {
    var s = item.suggested || {};
    if (isService(item)) {
      return { id: item.id, tipo: 'Serviço', cTribNac: text(s.cTribNac), nbs: text(s.nbs), cIndOp: text(s.cIndOp),
        cstIbsCbs: text(s.cstIbsCbs) || '000', cClassTrib: text(s.cClassTrib) || '000001',
        reducaoRtc: Number(s.reducaoRtc) || 0 };
    }
    return { id: item.id, tipo: 'Produto', descricao: text(item.descricao), gtin: text(item.gtin), ncm: text(s.ncm),
      cest: text(s.cest), codAnp: text(s.codAnp), taxSuggestion: s.taxSuggestion || null };
  }

  function apply() {
    var chosen = selectedItems();
    if (!chosen.length) return;
    var b = byId('fiscal-enrich-apply');
    b.disabled = true;
    b.textContent = 'Aplicando no Firebird...';
    var payload = { items: chosen.map(entry), applyTax: byId('fiscal-enrich-tax').checked };
    return window.api.invoke('fiscal-bulk-enrich-apply', payload).then(function (r) {
      if (!r || r.success !== true) {
        toast((r && r.message) || 'Falha ao aplicar enriquecimento fiscal.', 'error');
        counter();
        return;
      }
      toast(r.message || ((r.updatedCount != null ? r.updatedCount : chosen.length) + ' item(ns) atualizados com sucesso!'),
        'success');
      if (typeof window.reloadProductsList === 'function') {
        try { window.reloadProductsList(); } catch (e) { /* the list reloads on its own later */ }
      }
      return preview();
    }, function (e) {
      toast(errorText(e, 'Erro ao salvar classificações fiscais.'), 'error');
      counter();
    });
  }

  // ---- start ----

  function setUser(u) {
    state.user = u && typeof u === 'object' ? u : null;
    placeButtons();
  }

  window.openFiscalEnrichDialog = open;
  window.addEventListener('gestao:user-loaded', function (ev) { setUser(ev.detail); });
  function start() {
    if (window.__gestaoUsuarioLogado) setUser(window.__gestaoUsuarioLogado);
    else if (window.api) {
      window.api.invoke('get-usuario-logado').then(setUser, function () { setUser(null); });
    }
    // The product tab and the advanced header are redrawn by their screens.
    var watch = new MutationObserver(function () { placeButtons(); });
    ['tab-content-produtos', 'tab-content-cadastros-avancados'].forEach(function (id) {
      var node = byId(id);
      if (node) watch.observe(node, { childList: true, subtree: true });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
