// The fiscal help of the product dialog: the barcode lookup, the suggestion
// by description and by NCM, all ending in one suggestion card whose ticked
// blocks fill the form; the code pickers on the fiscal tab; and the
// readiness indicator that lists what an invoice would still miss. Nothing
// is saved here: the dialog's own save sends what the fields hold. Texts
// from replies are put in as text, never as markup.
(function () {
  'use strict';

  // The back office draws no pictographs on its buttons (its fonts have
  // none): the label is the words alone, and the notices name it so.
  var SUGGEST = 'Sugerir Fiscal';
  var APPLY = 'Aplicar selecionados';
  var SOURCES = {
    SEFAZ_CCG: 'SEFAZ CCG · Oficial',
    NFE_XML_CROWDSOURCED: 'Base Quintavelor · XML SEFAZ',
    COSMOS: 'Bluesoft Cosmos',
    OPENFOODFACTS: 'Open Food Facts',
    NCM_LOCAL: 'Motor Tributário NCM',
    ESTOQUE_LOCAL: 'Seu Estoque · Histórico',
    SINONIMO_VAREJO: 'Catálogo NCM · Varejo',
    CATALOGO_NCM: 'Tabela Oficial NCM (Siscomex)',
    CATALOGO_NBS: 'NFS-e Nacional (LC 116 / NBS)',
    DESCRICAO_LOCAL: 'Sugestão por Descrição · Offline'
  };
  var LOOKUP_DIGITS = [8, 12, 13, 14];

  var state = { attached: false, reply: null, pickers: {} };

  function $(id) { return document.getElementById(id); }
  function text(v) { return v === null || v === undefined ? '' : String(v); }
  function digits(v) { return text(v).replace(/[^0-9]/g, ''); }
  function has(v) { return v !== null && v !== undefined && text(v) !== ''; }
  function el(tag, attrs, kids) {
    var n = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') n.textContent = text(attrs[k]);
      else if (k === 'className') n.className = attrs[k];
      else if (k === 'hidden') n.hidden = !!attrs[k];
      else n.setAttribute(k, attrs[k]);
    });
    (kids || []).forEach(function (c) { if (c) n.appendChild(c); });
    return n;
  }
  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind);
  }
  function errorText(e) { return (e && e.message) || (typeof e === 'string' ? e : ''); }
  function field(key) { return $('fiscal-' + key); }
  function fire(node) { node.dispatchEvent(new Event('input', { bubbles: true })); node.dispatchEvent(new Event('change', { bubbles: true })); }

  // A select takes the value only when it is one of its options; otherwise
  // it falls back to its default.
  function setSelectOr(node, value, fallback) {
    if (!node) return;
    var v = text(value);
    if (node.tagName !== 'SELECT') { node.value = v; return; }
    node.value = node.querySelector('option[value="' + v.replace(/["\\]/g, '') + '"]') ? v : fallback;
  }
  // A text field with a fixed set of codes: the same fallback for an
  // unknown code.
  var CODE_SETS = {
    csosn: ['101', '102', '103', '201', '202', '203', '300', '400', '500', '900'],
    cstIcms: ['00', '10', '20', '30', '40', '41', '50', '51', '60', '70', '90'],
    cstPis: ['01', '02', '03', '04', '05', '06', '07', '08', '09', '49', '50', '51', '52', '53', '54', '55', '56', '60', '61', '62', '63', '64', '65', '66', '67', '70', '71', '72', '73', '74', '75', '98', '99'],
    cstIpi: ['00', '01', '02', '03', '04', '05', '49', '50', '51', '52', '53', '54', '55', '99']
  };
  CODE_SETS.cstCofins = CODE_SETS.cstPis;
  function setCode(key, value, fallback) {
    var node = field(key);
    if (!node || !has(value)) return;
    var v = text(value).trim();
    node.value = CODE_SETS[key] && CODE_SETS[key].indexOf(v) < 0 ? fallback : v;
  }
  // The select may also hold a product's stored odd rate (kept so that a
  // save loses nothing); a suggestion only ever picks one of the four.
  var REDUCTIONS = ['0', '30', '60', '100'];
  function setReduction(value) {
    var v = String(Math.round(Number(value) || 0));
    setSelectOr(field('reducaoAliquota'), REDUCTIONS.indexOf(v) < 0 ? '0' : v, '0');
  }
  function setCstIbs(value) {
    var node = field('cstIbsCbs');
    if (!node) return;
    var v = text(value).trim();
    node.value = /^\d{3}$/.test(v) ? v : '000';
  }

  function isService() { return $('product-tipo') && $('product-tipo').value === 'Serviço'; }
  function editingId() { var v = $('product-id') && $('product-id').value; return v ? Number(v) : 0; }

  // ---- the readiness indicator ----

  function missing() {
    var out = [];
    var v = function (k) { return field(k) ? field(k).value.trim() : ''; };
    if (isService()) {
      if (!v('servicoCtribNac') && !v('servicoNbs')) out.push('cTribNac (LC 116) ou Código NBS');
    } else {
      if (digits(v('ncm')).length !== 8) out.push('NCM (8 dígitos)');
      if (digits(v('cfopInterno')).length !== 4) out.push('CFOP Interno (4 dígitos)');
    }
    if (!v('cstIbsCbs')) out.push('CST IBS/CBS');
    if (!v('cclassTrib')) out.push('cClassTrib (RTC)');
    if (field('temIs') && field('temIs').checked) {
      if (!v('cstIs')) out.push('CST Imposto Seletivo');
      var is = window.QvNumber.rate(v('aliquotaIs'));
      if (!(is.ok && is.value > 0)) out.push('Alíquota IS (%)');
    }
    return out;
  }

  function readiness() {
    var box = $('fiscal-readiness');
    if (!box) return;
    var list = missing();
    var ok = list.length === 0;
    box.className = 'fiscal-readiness ' + (ok ? 'is-ready' : 'is-pending');
    box.textContent = '';
    if (ok) {
      box.appendChild(el('strong', { text: isService() ? 'Apto para emissão fiscal (NFS-e Nacional + Reforma Tributária)' : 'Apto para emissão fiscal (NF-e / NFC-e + Reforma Tributária)' }));
      box.appendChild(el('span', { text: 'Todos os códigos fiscais obrigatórios e parâmetros IBS/CBS (LC 214/2025) estão configurados.' }));
    } else {
      box.appendChild(el('strong', { text: 'Tributação fiscal pendente para emissão' }));
      box.appendChild(el('span', { text: 'Campos pendentes: ' + list.join(', ') + '.' }));
    }
    var dot = $('fiscal-tab-dot');
    if (dot) {
      dot.className = 'fiscal-tab-dot ' + (ok ? 'is-ready' : 'is-pending');
      dot.title = ok ? 'Apto para emissão fiscal' : 'Pendente: ' + list.join(', ');
    }
  }

  function refreshCaptions() {
    if (window.FiscalCodePicker) window.FiscalCodePicker.refreshAllCaptions();
    // The CFOP captions only once their table is in: before that every code
    // would read as unknown.
    var C = window.CfopPicker;
    if (C) C.getCatalog().then(function () { ['cfopInterno', 'cfopExterno'].forEach(function (k) { if (field(k)) C.refreshCaption(field(k)); }); });
  }

  // ---- the card ----

  function hideCard() {
    var c = $('fiscal-suggestion-card');
    if (c) { c.hidden = true; c.textContent = ''; }
    state.reply = null;
  }
  function hideBox() {
    var b = $('fiscal-desc-suggestions');
    if (b) { b.hidden = true; b.textContent = ''; }
  }

  function activeCests(list) {
    return (Array.isArray(list) ? list : []).filter(function (c) { return c && c.revogado !== true; });
  }

  function sourceBadge(reply) {
    var p = reply.product;
    // A candidate of the description list has no product: its own origin names the source.
    var src = text((p && p.fonte) || reply.origin || 'NCM_LOCAL').toUpperCase();
    return SOURCES[src] || 'Base Quintavelor · Cache';
  }

  function cardNcm(r) { return text((r.product && r.product.ncm) || r.ncm); }
  function cardCest(r) {
    var t = r.taxSuggestion || {};
    return text((r.product && r.product.cest) || t.cestSugerido || r.cest);
  }

  function block(key, label, preview, extra) {
    var box = el('label', { className: 'fsc-block', 'data-block': key }, [
      el('input', { type: 'checkbox', 'data-block-check': key }),
      el('span', { className: 'fsc-block-title', text: label }),
      el('span', { className: 'fsc-block-preview', text: preview })
    ]);
    box.querySelector('input').checked = true;
    var wrap = el('div', { className: 'fsc-block-wrap' }, [box]);
    (extra || []).forEach(function (x) { if (x) wrap.appendChild(x); });
    return wrap;
  }

  function showCard(reply) {
    var card = $('fiscal-suggestion-card');
    if (!card) return;
    state.reply = reply;
    card.textContent = '';
    card.hidden = false;
    var p = reply.product && typeof reply.product === 'object' ? reply.product : null;
    var tax = reply.taxSuggestion && typeof reply.taxSuggestion === 'object' ? reply.taxSuggestion : null;
    var ex = reply.existingProduct;
    if (ex && ex.id) {
      // The warning sign is drawn, not typed: not every machine has the font.
      card.appendChild(el('p', { className: 'fsc-duplicate' }, [window.Gestao.icon('alert'), document.createTextNode('Atenção: este código de barras já está cadastrado em "#' + ex.id + ' — ' +
        text(ex.descricao || 'Produto') + '"' + (ex.ativo === false ? ' (inativo)' : '') + '.')]));
    }
    var title = p && p.descricao ? text(p.descricao) + (p.marca ? ' (' + text(p.marca) + ')' : '')
      : (reply.ncm ? 'Sugestão Tributária para NCM ' + text(reply.ncm) : 'Sugestão Fiscal Encontrada');
    var conf = p && has(p.confianca) ? p.confianca : reply.confianca;
    var head = el('div', { className: 'fsc-head' }, [
      el('strong', { className: 'fsc-title', text: title }),
      el('span', { className: 'fsc-badge fsc-source', text: sourceBadge(reply) }),
      has(conf) ? el('span', { className: 'fsc-badge fsc-confidence', text: 'Confiança ' + conf + '%' }) : null,
      tax && tax.categoria && tax.categoria !== 'NORMAL' ? el('span', { className: 'fsc-badge fsc-category', text: text(tax.categoria).replace(/_/g, ' ') }) : null,
      reply.gtin ? el('button', { type: 'button', id: 'btn-gtin-refresh', className: 'btn-small', text: 'Atualizar' }) : null,
      el('button', { type: 'button', id: 'btn-fiscal-card-close', className: 'fsc-close', 'aria-label': 'Fechar', text: '×' })
    ]);
    card.appendChild(head);

    if (p && (p.descricao || p.unidade || p.gtin)) {
      var parts = [];
      if (p.descricao) parts.push(text(p.descricao));
      if (p.unidade) parts.push('Un.: ' + text(p.unidade));
      if (p.gtin) parts.push('GTIN: ' + text(p.gtin));
      card.appendChild(block('product', 'Dados do Produto', parts.join(' · ') || '—'));
    }

    var ncm = cardNcm(reply);
    var cest = cardCest(reply);
    if (ncm || cest) {
      var np = [];
      var info = reply.ncmInfo && reply.ncmInfo.descricao ? text(reply.ncmInfo.descricao).slice(0, 62) : '';
      if (ncm) np.push('NCM ' + ncm + (info ? ' (' + info + ')' : ''));
      if (cest) np.push('CEST ' + cest);
      var anp = Array.isArray(reply.anpSugeridos) && reply.anpSugeridos[0] ? reply.anpSugeridos[0].codigo : '';
      if (anp) np.push('ANP ' + text(anp));
      var extra = [];
      var cands = Array.isArray(reply.ncmCandidates) ? reply.ncmCandidates : [];
      if (cands.length > 1) {
        var sel = el('select', { id: 'fsc-ncm-alternatives' }, cands.map(function (c, i) {
          return el('option', { value: String(i), text: text(c.ncmFormatado || c.ncm) + ' (' + (has(c.confianca) ? c.confianca : 0) + '%) — ' + text(c.descricaoNcm).slice(0, 58) });
        }));
        cands.forEach(function (c, i) { if (digits(c.ncm) === digits(ncm)) sel.value = String(i); });
        sel.addEventListener('change', function () { useCandidate(cands[Number(sel.value)]); });
        extra.push(el('label', { className: 'fsc-select' }, [el('span', { text: 'Alternativas de NCM:' }), sel]));
      }
      var active = activeCests(reply.cestsCompativeis);
      if (active.length > 1) {
        var cs = el('select', { id: 'fsc-cest-select' }, [el('option', { value: '', text: '— Não preencher CEST —' })].concat(active.map(function (c) {
          var d = text(c.descricao);
          return el('option', { value: text(c.codigo), text: text(c.codigoFormatado || c.codigo) + ' — ' + d.slice(0, 72) + (d.length > 72 ? '…' : '') });
        })));
        cs.value = digits(cest);
        if (cs.value !== digits(cest)) cs.value = '';
        extra.push(el('label', { className: 'fsc-select' }, [el('span', { text: 'CEST (CONFAZ 142/2018):' }), cs]));
      }
      card.appendChild(block('ncm', 'NCM / CEST', np.length ? np.join(' · ') : 'Não informado pela fonte', extra));
    }

    if (tax) {
      var icms = Number(tax.crt) === 3 ? 'CST ' + text(tax.cstIcms) + ' (' + window.QvFormat.number(Number(tax.aliquotaIcms) || 0, 2) + '%)' : 'CSOSN ' + text(tax.csosn);
      card.appendChild(block('tax', 'Sugestão Tributária', 'CFOP ' + text(tax.cfopInterno) + '/' + text(tax.cfopExterno) + ' · ' + icms +
        ' · PIS/COFINS ' + text(tax.cstPis) + ' · IBS/CBS ' + text(tax.cstIbsCbs) + '/' + text(tax.cClassTrib)));
    }
    var reasons = (tax && Array.isArray(tax.motivos) ? tax.motivos.slice() : []);
    if (reply.ncmFromDescription) reasons.push('NCM sugerido automaticamente pela descrição do produto (fonte GTIN não retornou NCM).');
    if (reply.sefazNote) reasons.push(text(reply.sefazNote));
    if (reasons.length) card.appendChild(el('ul', { className: 'fsc-reasons' }, reasons.map(function (m) { return el('li', { text: m }); })));
    card.appendChild(el('div', { className: 'fsc-foot' }, [
      el('small', { text: 'Sugestão automática com base em NCM/CEST e regime da empresa. Confirme com sua contabilidade antes de emitir notas.' }),
      el('button', { type: 'button', id: 'btn-fiscal-apply', className: 'btn-primary btn-small', text: APPLY })
    ]));
    $('btn-fiscal-card-close').addEventListener('click', hideCard);
    $('btn-fiscal-apply').addEventListener('click', apply);
    if ($('btn-gtin-refresh')) $('btn-gtin-refresh').addEventListener('click', function () { lookup(true); });
  }

  function useCandidate(c) {
    var r = Object.assign({}, state.reply);
    r.ncm = text(c.ncm);
    r.cest = text(c.cestSugerido);
    r.ncmInfo = { codigo: text(c.ncm), descricao: text(c.descricaoNcm) };
    r.cestsCompativeis = c.cestsCompativeis || [];
    r.anpSugeridos = c.anpSugeridos || [];
    r.taxSuggestion = c.taxSuggestion || r.taxSuggestion;
    if (r.product) r.product = Object.assign({}, r.product, { ncm: text(c.ncm), cest: text(c.cestSugerido) });
    else if (r.taxSuggestion) r.taxSuggestion = Object.assign({}, r.taxSuggestion, { cestSugerido: text(c.cestSugerido) });
    showCard(r);
  }

  function ticked(key) {
    var c = document.querySelector('#fiscal-suggestion-card [data-block-check="' + key + '"]');
    return !!(c && c.checked);
  }

  function apply() {
    var r = state.reply;
    if (!r) return;
    var p = r.product && typeof r.product === 'object' ? r.product : null;
    var tax = r.taxSuggestion && typeof r.taxSuggestion === 'object' ? r.taxSuggestion : null;
    if (p && ticked('product')) {
      if (p.descricao) $('product-descricao').value = text(p.descricao);
      if (p.gtin) {
        if (!$('product-codigo-barras').value.trim()) $('product-codigo-barras').value = text(p.gtin);
        field('gtinEan').value = text(p.gtin);
      }
      if (p.unidade) {
        var u = text(p.unidade).toUpperCase().slice(0, 10);
        field('unidadeTributavel').value = u;
        var sale = $('product-unidade-saida');
        if (sale && (!sale.value.trim() || sale.value.trim().toLowerCase() === 'unidade')) sale.value = u;
      }
    }
    if (ticked('ncm')) {
      var ncm = cardNcm(r);
      if (ncm) field('ncm').value = digits(ncm);
      var sel = $('fsc-cest-select');
      var cest = sel ? sel.value : cardCest(r);
      if (cest) field('cest').value = digits(cest);
      var anp = Array.isArray(r.anpSugeridos) && r.anpSugeridos[0] ? text(r.anpSugeridos[0].codigo) : '';
      if (anp && !field('codAnp').value.trim()) field('codAnp').value = anp;
    }
    if (tax && ticked('tax')) {
      if (has(tax.cfopInterno)) field('cfopInterno').value = text(tax.cfopInterno);
      if (has(tax.cfopExterno)) field('cfopExterno').value = text(tax.cfopExterno);
      setCode('csosn', tax.csosn, '102');
      setCode('cstIcms', tax.cstIcms, '00');
      if (has(tax.aliquotaIcms)) field('aliquotaIcms').value = String(tax.aliquotaIcms);
      setCode('cstPis', tax.cstPis, '49');
      setCode('cstCofins', tax.cstCofins, '49');
      setCode('cstIpi', tax.cstIpi, '99');
      if (has(tax.cstIbsCbs)) setCstIbs(tax.cstIbsCbs);
      if (has(tax.cClassTrib)) field('cclassTrib').value = text(tax.cClassTrib);
      if (has(tax.reducaoRtc)) setReduction(tax.reducaoRtc);
      if (typeof tax.temIs === 'boolean') { field('temIs').checked = tax.temIs; fire(field('temIs')); }
    }
    afterFill();
    hideCard();
    toast('Sugestões aplicadas ao produto. Revise e salve o cadastro.', 'success');
  }

  function afterFill() {
    readiness();
    refreshCaptions();
  }

  // ---- barcode lookup ----

  function lookupButtons(disabled) {
    ['btn-gtin-lookup', 'btn-gtin-lookup-fiscal', 'btn-gtin-refresh'].forEach(function (id) { if ($(id)) $(id).disabled = disabled; });
  }

  function lookup(force) {
    var code = $('product-codigo-barras').value.trim() || field('gtinEan').value.trim();
    if (!code) {
      toast('Informe ou bipe um Código de Barras (GTIN/EAN) para buscar.', 'info');
      return Promise.resolve();
    }
    var payload = { gtin: code, forceRefresh: !!force };
    if (editingId()) payload.excludeProductId = editingId();
    lookupButtons(true);
    return window.api.invoke('fiscal-gtin-lookup', payload).then(function (r) {
      if (!r || !r.success) return toast((r && r.message) || 'Não foi possível consultar o código de barras.', 'warning');
      if (r.found === false) {
        hideCard();
        var ex = r.existingProduct;
        if (ex && ex.id) toast('Código de barras já cadastrado em "#' + ex.id + ' — ' + text(ex.descricao) + '".', 'warning');
        else toast(r.message || 'GTIN não encontrado. Digite a descrição e clique em "' + SUGGEST + '".', 'info');
        return;
      }
      hideBox();
      showCard(r);
      toast('Sugestão encontrada! Revise e clique em "' + APPLY + '".', 'success');
    }, function (e) {
      toast(errorText(e) || 'Erro ao buscar código de barras.', 'error');
    }).then(function () { lookupButtons(false); });
  }

  // ---- suggestion by description ----

  function suggestByDescription() {
    var d = $('product-descricao').value.trim();
    var tipo = $('product-tipo').value || 'Produto';
    if (d.length < 2) {
      toast('Digite pelo menos 2 caracteres no Nome / Descrição para sugerir os códigos fiscais.', 'warning');
      $('product-descricao').focus();
      return Promise.resolve();
    }
    var btn = $('btn-suggest-fiscal');
    btn.disabled = true;
    return window.api.invoke('fiscal-suggest-by-description', { descricao: d, tipo: tipo, limit: 8 }).then(function (r) {
      if (!r || !r.success) return toast((r && r.message) || 'Não foi possível sugerir códigos fiscais para esta descrição.', 'warning');
      if (r.tipo === 'Serviço') return showServices(Array.isArray(r.services) ? r.services : []);
      showCandidates(Array.isArray(r.candidates) ? r.candidates : []);
    }, function (e) {
      toast(errorText(e) || 'Erro ao sugerir classificação fiscal.', 'error');
    }).then(function () { btn.disabled = false; });
  }

  function boxWith(header) {
    var box = $('fiscal-desc-suggestions');
    box.textContent = '';
    box.hidden = false;
    var close = el('button', { type: 'button', className: 'fsc-close', 'aria-label': 'Fechar', text: '×' });
    close.addEventListener('click', hideBox);
    box.appendChild(el('div', { className: 'fds-head' }, [el('strong', { text: header }), close]));
    return box;
  }

  function showServices(list) {
    if (!list.length) {
      hideBox();
      toast('Nenhum serviço correspondente encontrado. Tente termos como "manutenção", "instalação" ou "consultoria".', 'info');
      return;
    }
    var box = boxWith('Sugestões NFS-e (LC 116 + NBS 2.0 + RTC) — clique para aplicar');
    list.forEach(function (s) {
      var code = text(s.cTribNacFormatado || s.cTribNac);
      var nbs = text(s.nbsFormatado || s.nbs);
      var item = el('div', { className: 'fds-item', 'data-service': code }, [
        el('div', { className: 'fds-top' }, [
          el('span', { className: 'fds-code', text: code }),
          el('span', { className: 'fsc-badge', text: 'NBS ' + nbs }),
          el('span', { className: 'fsc-badge', text: (has(s.confianca) ? s.confianca : 0) + '%' }),
          Number(s.reducaoRtc) > 0 ? el('span', { className: 'fsc-badge', text: 'RTC -' + Math.round(Number(s.reducaoRtc)) + '%' }) : null
        ]),
        el('div', { className: 'fds-title', text: s.descricao }),
        el('div', { className: 'fds-sub', text: 'cIndOp ' + text(s.cIndOp) + ' · CST IBS/CBS ' + text(s.cstIbsCbs || '000') + ' · cClassTrib ' + text(s.cClassTrib || '000001') })
      ]);
      item.addEventListener('click', function () {
        field('servicoCtribNac').value = code;
        field('servicoNbs').value = nbs;
        if (has(s.cIndOp)) field('servicoCindop').value = text(s.cIndOp);
        if (has(s.cstIbsCbs)) setCstIbs(s.cstIbsCbs);
        if (has(s.cClassTrib)) field('cclassTrib').value = text(s.cClassTrib);
        if (has(s.reducaoRtc)) setReduction(s.reducaoRtc);
        afterFill();
        hideCard();
        hideBox();
        toast('Serviço aplicado: ' + code + ' / NBS ' + nbs + '.', 'success');
      });
      box.appendChild(item);
    });
  }

  function showCandidates(list) {
    if (!list.length) {
      hideBox();
      toast('Nenhum NCM correspondente encontrado para esta descrição. Tente palavras-chave mais genéricas.', 'info');
      return;
    }
    var box = boxWith('Sugestões de NCM / CEST (clique para pré-visualizar e aplicar)');
    list.forEach(function (c) {
      var n = activeCests(c.cestsCompativeis).length;
      var item = el('div', { className: 'fds-item', 'data-ncm': text(c.ncm) }, [
        el('div', { className: 'fds-top' }, [
          el('span', { className: 'fds-code', text: c.ncmFormatado || c.ncm }),
          el('span', { className: 'fsc-badge', text: (has(c.confianca) ? c.confianca : 0) + '%' }),
          c.origem === 'ESTOQUE_LOCAL' ? el('span', { className: 'fsc-badge', text: 'Seu Estoque' })
            : (c.origem === 'SINONIMO_VAREJO' ? el('span', { className: 'fsc-badge', text: 'Varejo' }) : null),
          n > 0 ? el('span', { className: 'fsc-badge', text: n + ' CEST' }) : null
        ]),
        el('div', { className: 'fds-title', text: c.descricaoNcm }),
        el('div', { className: 'fds-sub', text: c.origemDetalhe || c.posicao })
      ]);
      item.addEventListener('click', function () {
        hideBox();
        showCard({
          origin: c.origem || 'DESCRICAO_LOCAL',
          confianca: c.confianca,
          ncm: text(c.ncm),
          cest: text(c.cestSugerido),
          ncmInfo: { codigo: text(c.ncm), descricao: text(c.descricaoNcm) },
          cestsCompativeis: c.cestsCompativeis || [],
          anpSugeridos: c.anpSugeridos || [],
          taxSuggestion: c.taxSuggestion || null,
          ncmCandidates: list,
          product: null
        });
      });
      box.appendChild(item);
    });
  }

  // ---- suggestion by NCM ----

  function suggestByNcm() {
    var ncm = field('ncm').value.trim();
    var cest = field('cest').value.trim();
    if (digits(ncm).length !== 8) {
      toast('Digite um NCM válido de 8 dígitos para gerar a sugestão tributária.', 'warning');
      return Promise.resolve();
    }
    return window.api.invoke('fiscal-suggest-by-ncm', { ncm: ncm, cest: cest }).then(function (r) {
      if (r && r.success) {
        showCard(r);
        toast('Sugestão tributária calculada pelo NCM.', 'success');
      }
    }, function (e) {
      toast(errorText(e) || 'Erro ao calcular sugestão tributária.', 'error');
    });
  }

  // ---- wiring ----

  function besides(input, button) {
    var holder = input.parentNode;
    var row = el('div', { className: 'pm-inline fsc-inline' });
    holder.insertBefore(row, input);
    row.appendChild(input);
    row.appendChild(button);
  }

  function attach() {
    if (state.attached || !$('product-form')) return;
    state.attached = true;
    var form = $('product-form');
    form.insertBefore(el('div', { id: 'fiscal-suggestion-card', className: 'fiscal-suggestion-card', hidden: true }), form.querySelector('.product-tabs'));
    // The pickers first: their captions go under the whole field, below
    // the row that the buttons beside the inputs make.
    var F = window.FiscalCodePicker;
    if (window.CfopPicker) {
      window.CfopPicker.attach(field('cfopInterno'), { tipoMov: 'S', escopo: 'INTERNO' });
      window.CfopPicker.attach(field('cfopExterno'), { tipoMov: 'S', escopo: 'INTERESTADUAL' });
    }
    if (F) {
      var ncmText = function () { return field('ncm').value; };
      state.pickers.cest = F.attachCest(field('cest'), { getNcm: ncmText, onSelect: readiness });
      state.pickers.anp = F.attachAnp(field('codAnp'), { getNcm: ncmText });
      state.pickers.ncm = F.attachNcm(field('ncm'), {
        onSelect: function () {
          state.pickers.cest.refreshCaption();
          state.pickers.anp.refreshCaption();
          readiness();
          suggestByNcm();
        }
      });
      field('ncm').addEventListener('change', function () {
        state.pickers.cest.refreshCaption();
        state.pickers.anp.refreshCaption();
      });
      state.pickers.cclass = F.attachCClassTrib(field('cclassTrib'), {
        getCst: function () { return field('cstIbsCbs').value; },
        onSelect: function (it) {
          if (has(it.cst)) setCstIbs(it.cst);
          if (has(it.reducaoRtc)) setReduction(it.reducaoRtc);
          readiness();
        }
      });
      F.attachService(field('servicoCtribNac'), field('servicoNbs'), {
        onSelect: function (s) {
          if (has(s.cIndOp)) field('servicoCindop').value = text(s.cIndOp);
          if (has(s.cstIbsCbs)) setCstIbs(s.cstIbsCbs);
          if (has(s.cClassTrib)) field('cclassTrib').value = text(s.cClassTrib);
          if (has(s.reducaoRtc)) setReduction(s.reducaoRtc);
          state.pickers.cclass.refreshCaption();
          readiness();
        }
      });
      F.attachCBenef(field('cbenef'), { getCst: function () { return field('cstIcms').value; } });
    }
    var desc = $('product-descricao');
    besides(desc, el('button', { type: 'button', id: 'btn-suggest-fiscal', className: 'btn-small', text: SUGGEST }));
    desc.closest('.form-field').appendChild(el('div', { id: 'fiscal-desc-suggestions', className: 'fiscal-desc-suggestions', hidden: true }));
    besides($('product-codigo-barras'), el('button', { type: 'button', id: 'btn-gtin-lookup', className: 'btn-small', text: 'Buscar' }));
    besides(field('gtinEan'), el('button', { type: 'button', id: 'btn-gtin-lookup-fiscal', className: 'btn-small', text: 'Buscar' }));
    besides(field('ncm'), el('button', { type: 'button', id: 'btn-suggest-ncm', className: 'btn-small', text: 'Sugerir' }));
    var panel = form.querySelector('[data-product-panel="fiscal"]');
    panel.insertBefore(el('div', { id: 'fiscal-readiness', className: 'fiscal-readiness', role: 'status' }), panel.firstChild);
    var tab = form.querySelector('[data-product-tab="fiscal"]');
    if (tab) tab.appendChild(el('span', { id: 'fiscal-tab-dot', className: 'fiscal-tab-dot' }));

    $('btn-suggest-fiscal').addEventListener('click', suggestByDescription);
    $('btn-gtin-lookup').addEventListener('click', function () { lookup(false); });
    $('btn-gtin-lookup-fiscal').addEventListener('click', function () {
      if (!$('product-codigo-barras').value.trim()) $('product-codigo-barras').value = field('gtinEan').value.trim();
      lookup(false);
    });
    $('btn-suggest-ncm').addEventListener('click', suggestByNcm);
    $('product-tipo').addEventListener('change', function () { hideBox(); readiness(); });
    // Enter with a whole barcode looks it up and does nothing else; ahead of
    // the dialog keeper, which would save the product.
    window.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' || e.target !== $('product-codigo-barras')) return;
      if (LOOKUP_DIGITS.indexOf(digits(e.target.value).length) < 0) return;
      e.preventDefault();
      e.stopPropagation();
      lookup(false);
    }, true);
    ['ncm', 'cfopInterno', 'cstIbsCbs', 'cclassTrib', 'servicoCtribNac', 'servicoNbs', 'cstIs', 'aliquotaIs', 'temIs'].forEach(function (k) {
      if (!field(k)) return;
      field(k).addEventListener('input', readiness);
      field(k).addEventListener('change', readiness);
    });

    readiness();
  }

  // The dialog opened for a new or an existing product: no card, no box,
  // and the indicator and captions for what it holds.
  function opened() {
    if (!state.attached) attach();
    hideCard();
    hideBox();
    if (window.FiscalCodePicker) window.FiscalCodePicker.close();
    readiness();
    refreshCaptions();
  }

  window.ProductFiscalAssist = { attach: attach, opened: opened, readiness: readiness, missing: missing };
})();
