// FiscalRejectionModal: every fiscal refusal shown one way. The diagnosis
// dialog ("fiscal-rejection-diag-modal"), the short banner of the checkout's
// and the service orders' dialogs, and the offline dictionary of rejection
// codes ("fiscal-rejection-dict-modal"). Each dialog is in the page only
// while open. Motives, titles and names come from the SEFAZ, the national
// API or the database: they go in as text, never as markup.
(function () {
  'use strict';

  if (window.FiscalRejectionModal) return;

  var F = window.FiscalParts;
  var notify = F.notify, invoke = F.invoke, el = F.el, button = F.button, iconButton = F.iconButton;

  var DIAG_ID = 'fiscal-rejection-diag-modal';
  var DICT_ID = 'fiscal-rejection-dict-modal';
  var DICT_DELAY_MS = 140;
  var BANNER_MAX = 175;
  var BANNER_CUT = 172;

  var SEVERITY_LABELS = { CRITICA: 'Crítica / Bloqueante', TEMPORARIA: 'Temporária / SEFAZ', CORRIGIVEL: 'Corrigível' };
  var CHIPS = [
    ['', 'Todos'], ['EMITENTE', 'Emitente / Credenc.'], ['CERTIFICADO_CSC', 'Certificado & CSC'],
    ['PRODUTO_TRIBUTACAO', 'Produto / NCM / CFOP'], ['NUMERACAO', 'Numeração / Duplic.'], ['DESTINATARIO', 'Destinatário'],
    ['REFORMA_TRIBUTARIA', 'Reforma Trib. RTC'], ['NFSE_ADN', 'NFS-e ADN'], ['EVENTOS_INUT', 'Eventos / Inut.'],
    ['SEFAZ_INDISPONIVEL', 'SEFAZ / Rede']
  ];
  var CONFIG_ACTIONS = ['ABRIR_EMPRESA_FISCAL', 'EDITAR_EMPRESA', 'VERIFICAR_CREDENCIAMENTO', 'ABRIR_CERTIFICADO',
    'EDITAR_CERTIFICADO', 'ABRIR_CONFIG_FISCAL'];

  var keyHandler = null;

  // ---------------------------------------------------------------- helpers

  function present(v) {
    return v !== undefined && v !== null && v !== '';
  }

  function first() {
    for (var i = 0; i < arguments.length; i++) if (present(arguments[i])) return arguments[i];
    return '';
  }

  function severityClass(sev) {
    var s = String(sev || '').toUpperCase();
    if (s === 'CRITICA' || s === 'ALTA') return 'CRITICA';
    if (s === 'TEMPORARIA' || s === 'BAIXA') return 'TEMPORARIA';
    return 'CORRIGIVEL';
  }

  function pillClass(sev) {
    return String(sev || '').toUpperCase() === 'MEDIA' ? 'MEDIA' : severityClass(sev);
  }

  // Settles once the text is on the clipboard; a refused copy rejects.
  function copyText(text) {
    return window.QvClipboard.copy(text).then(function (ok) {
      if (!ok) throw new Error('cópia recusada');
    });
  }

  function installStyles() {
    if (document.getElementById('fiscal-rejection-styles')) return;
    var style = document.createElement('style');
    style.id = 'fiscal-rejection-styles';
    style.textContent = [
      '.frm-backdrop{position:fixed;inset:0;background:rgba(15,23,42,.55);display:flex;align-items:center;justify-content:center;z-index:10000}',
      '.frm-box{background:#fff;color:#1f2937;border-radius:10px;width:min(760px,94vw);max-height:90vh;overflow:auto;box-shadow:0 20px 50px rgba(0,0,0,.3);font:14px "Segoe UI",system-ui,sans-serif}',
      '.frm-box.wide{width:min(980px,96vw)}',
      '.frm-head{padding:14px 18px;color:#fff;display:flex;flex-wrap:wrap;gap:6px;align-items:center}',
      '.frm-head h2{flex-basis:100%;margin:6px 0 0;font-size:17px}',
      '.frm-head .frm-close{margin-left:auto;background:transparent;border:none;color:#fff;font-size:22px;cursor:pointer}',
      '.frm-CRITICA{background:#b42318}.frm-CORRIGIVEL{background:#b76e00}.frm-TEMPORARIA{background:#1d5fa8}.frm-MEDIA{background:#475569}',
      '.frm-pill{display:inline-block;padding:2px 9px;border-radius:11px;font-weight:700;background:rgba(255,255,255,.2)}',
      '.frm-code{display:inline-block;padding:2px 8px;border-radius:10px;color:#fff;font-weight:700;min-width:44px;text-align:center}',
      '.frm-tag{display:inline-block;padding:2px 8px;border-radius:10px;background:rgba(255,255,255,.16);font-size:12px}',
      '.frm-body{padding:14px 18px;display:flex;flex-direction:column;gap:10px}',
      '.frm-section{border:1px solid #e5e7eb;border-radius:8px;padding:10px 12px}',
      '.frm-section h3{margin:0 0 6px;font-size:14px}',
      '.frm-preval{background:#f5f0ff;border-color:#c4b5fd}.frm-warn{background:#fff7ed;border-color:#fdba74}',
      '.frm-foot{display:flex;gap:8px;justify-content:flex-end;padding:12px 18px;border-top:1px solid #e5e7eb}',
      '.frm-foot button,.frm-section button{padding:7px 12px;border-radius:6px;border:1px solid #cbd5e1;background:#fff;cursor:pointer;font:inherit}',
      '.frm-ok{color:#0b6b35}.frm-err{color:#b42318}',
      '.frm-banner{border-radius:8px;padding:10px 12px;color:#fff;display:flex;flex-direction:column;gap:6px}',
      '.frm-dict-chips{display:flex;flex-wrap:wrap;gap:6px}',
      '.frm-dict-chips button{padding:4px 10px;border-radius:14px;border:1px solid #cbd5e1;background:#fff;cursor:pointer}',
      '.frm-dict-chips button.active{background:#0f766e;color:#fff;border-color:#0f766e}',
      '.frm-dict-list{display:flex;flex-direction:column;gap:6px;max-height:52vh;overflow:auto}',
      '.frm-dict-item{display:flex;gap:10px;text-align:left;border:1px solid #e5e7eb;border-radius:8px;padding:8px 10px;background:#fff;cursor:pointer;font:inherit}',
      '.frm-dict-item div{display:flex;flex-direction:column;gap:2px}'
    ].join('\n');
    document.head.appendChild(style);
  }

  // ---------------------------------------------------------------- diagnosis

  function motiveOf(p) {
    return first(p.motivo, p.motivoStatus, p.xMotivo, p.message);
  }

  function localDiagnosis(p) {
    var motive = motiveOf(p);
    return {
      codigo: first(p.cStat, p.codigo) || 'ERRO',
      titulo: 'Rejeição retornada na transmissão fiscal',
      categoria: 'OUTROS',
      categoriaLabel: 'Outras Rejeições',
      severidade: 'CORRIGIVEL',
      explicacao: 'A SEFAZ ou o Ambiente Nacional recusou o documento fiscal. Confira o retorno oficial abaixo.',
      passosSolucao: ['Revise o motivo oficial retornado pela SEFAZ/ADN.',
        'Verifique dados do emitente, destinatário, NCM/CFOP e certificado digital.',
        'Tente reemitir após corrigir os dados.'],
      acaoSugerida: 'ABRIR_EMPRESA_FISCAL',
      acaoLabel: 'Abrir Configurações Fiscais',
      podeReemitirMesmoNumero: true,
      regraMoc: '',
      referencias: [],
      itemAfetado: null,
      motivoOficial: motive || 'Rejeição fiscal não detalhada.',
      textoContabilidade: motive || 'Rejeição fiscal não detalhada.'
    };
  }

  function documentFrom(p, company) {
    return {
      id: first(p.documentId, p.id) || 0,
      tipoDoc: p.tipoDoc || '',
      modelo: p.modelo || '',
      numero: p.numero || '',
      serie: p.serie || '',
      chaveAcesso: p.chaveAcesso || '',
      ambiente: first(p.ambiente, company && company.ambiente),
      motivoStatus: motiveOf(p)
    };
  }

  function resolve(payload) {
    var p = payload || {};
    var extra = { prevalidationFailed: p.prevalidationFailed === true, bloqueios: Array.isArray(p.bloqueios) ? p.bloqueios : [] };
    if (p.rejeicao && typeof p.rejeicao === 'object') {
      var company = p.empresa || null;
      var needsCompany = p.rejeicao.mostrarDiagnosticoCredenciamento === true && !company;
      var companyRead = needsCompany ? invoke('fiscal-get-company', {}).catch(function () { return null; }) : Promise.resolve(company);
      return companyRead.then(function (c) {
        return { diagnosis: p.rejeicao, company: c || {}, document: p.document || documentFrom(p, c), extra: extra };
      });
    }
    var id = Number(first(p.documentId, p.id)) || 0;
    var request = {
      cStat: first(p.cStat, p.codigo), motivo: motiveOf(p), modelo: p.modelo || '', tipoDoc: p.tipoDoc || '',
      numero: p.numero || '', serie: p.serie || '', chaveAcesso: p.chaveAcesso || '', ambiente: p.ambiente || ''
    };
    if (id > 0) request.documentId = id;
    return invoke('fiscal-rejection-diagnose', request).then(function (r) {
      if (r && r.rejeicao) return { diagnosis: r.rejeicao, company: r.empresa || {}, document: r.document || documentFrom(p, r.empresa), extra: extra };
      return { diagnosis: localDiagnosis(p), company: {}, document: documentFrom(p, null), extra: extra };
    }, function (e) {
      console.warn('[FiscalRejectionModal] diagnóstico indisponível:', e && e.message ? e.message : e);
      return { diagnosis: localDiagnosis(p), company: {}, document: documentFrom(p, null), extra: extra };
    });
  }

  function close(id) {
    var e = document.getElementById(id);
    if (e) e.remove();
    if (!document.getElementById(DIAG_ID) && !document.getElementById(DICT_ID) && keyHandler) {
      window.removeEventListener('keydown', keyHandler, true);
      keyHandler = null;
    }
  }

  // The dialog drawn last is on top; overlays go to the end of the page.
  function topModal() {
    var all = document.querySelectorAll('[aria-modal="true"]');
    for (var i = all.length - 1; i >= 0; i -= 1) {
      if (!all[i].hidden && all[i].getClientRects().length) return all[i];
    }
    return null;
  }

  // Heard on the window before the page: Escape closes this modal alone when
  // it is on top, and never the document's dialog it was opened over.
  function listenEscape() {
    if (keyHandler) return;
    keyHandler = function (e) {
      if (e.key !== 'Escape') return;
      var top = topModal();
      if (!top || (top.id !== DIAG_ID && top.id !== DICT_ID)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close(top.id);
    };
    window.addEventListener('keydown', keyHandler, true);
  }

  function backdrop(id, wide) {
    close(id);
    installStyles();
    var root = el('div', 'frm-backdrop');
    root.id = id;
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-modal', 'true');
    var box = el('div', 'frm-box' + (wide ? ' wide' : ''));
    root.appendChild(box);
    root.addEventListener('click', function (e) {
      if (e.target === root) close(id);
    });
    document.body.appendChild(root);
    listenEscape();
    return box;
  }

  function section(box, title, className, icon) {
    var s = el('div', 'frm-section' + (className ? ' ' + className : ''));
    s.appendChild(icon ? window.QvIcons.set(el('h3', ''), icon, title) : el('h3', '', title));
    box.appendChild(s);
    return s;
  }

  function modelOf(doc) {
    if (doc.tipoDoc === 'NFCE' || doc.modelo === '65') return '65';
    return '55';
  }

  function handleAction(action, context, options) {
    if (options && typeof options.onAction === 'function' && options.onAction(action, context) !== false) return;
    var page = window.FiscalPage;
    var onFiscal = !!(page && typeof page.openTab === 'function' && document.querySelector('[data-tab="config-fiscal"]'));
    var fallback = 'Acesse o Módulo Fiscal (Menu → Fiscal) para ajustar as configurações ou reemitir a nota.';
    if (!onFiscal) return notify(fallback, 'info');
    if (CONFIG_ACTIONS.indexOf(action) >= 0) return page.openTab('config-fiscal');
    if (action === 'ABRIR_INUTILIZACAO' || action === 'INUTILIZAR_FAIXA') return page.openTab('eventos-inut');
    if (action === 'CONSULTAR_STATUS_SEFAZ' || action === 'VERIFICAR_SEFAZ') {
      var b = document.querySelector('[data-sefaz-status="' + (context.modelo === '65' ? '65' : '55') + '"]');
      // The answer is written beside the button: its tab is opened first so that it is seen.
      page.openTab('eventos-inut');
      if (b) b.click();
      return;
    }
    if (['REEMITIR_CORRIGINDO', 'ABRIR_REEMISSAO', 'ABRIR_DESTINATARIO'].indexOf(action) >= 0 && context.documentId > 0) {
      var nat = window.FiscalNativeUI;
      if (nat && typeof nat.openReemitModal === 'function') return nat.openReemitModal(context.documentId);
    }
    if (['ABRIR_PRODUTOS', 'ABRIR_PRODUTO', 'EDITAR_PRODUTO'].indexOf(action) >= 0) {
      return notify('Abra o módulo Produtos → aba Fiscal para corrigir NCM, CEST, CFOP ou cClassTrib e depois clique em Reemitir.', 'info');
    }
    notify(fallback, 'info');
  }

  function render(resolved, options) {
    var d = resolved.diagnosis || {};
    var doc = resolved.document || {};
    var company = resolved.company || {};
    var extra = resolved.extra || {};
    var cls = severityClass(d.severidade);
    var code = d.codigo || 'ERRO';
    var box = backdrop(DIAG_ID, false);

    var head = el('div', 'frm-head frm-' + cls);
    head.appendChild(el('span', 'frm-pill', 'Rejeição ' + code));
    head.appendChild(el('span', 'frm-tag', d.categoriaLabel || d.categoria || 'Fiscal'));
    head.appendChild(el('span', 'frm-tag', SEVERITY_LABELS[cls]));
    if (d.regraMoc) head.appendChild(el('span', 'frm-tag', 'Regra ' + d.regraMoc));
    if (extra.prevalidationFailed) head.appendChild(window.QvIcons.set(el('span', 'frm-tag'), 'shield', 'Pré-validação Local'));
    head.appendChild(button('×', 'frm-close', function () { close(DIAG_ID); }));
    head.appendChild(el('h2', 'frm-title', d.titulo || 'Rejeição Fiscal'));
    box.appendChild(head);

    var body = el('div', 'frm-body');
    box.appendChild(body);
    if (extra.prevalidationFailed) {
      var pre = section(body, 'Bloqueado antes de enviar à SEFAZ', 'frm-preval', 'shield');
      pre.appendChild(el('p', '', 'O Quintavelor encontrou a inconsistência localmente antes de transmitir: nenhum número fiscal foi consumido.'));
      if (extra.bloqueios.length > 1) {
        var ul = el('ul', 'frm-bloqueios');
        extra.bloqueios.forEach(function (b) {
          ul.appendChild(el('li', '', '[' + (b && b.codigo ? b.codigo : '') + '] ' + (b && b.mensagem ? b.mensagem : '')));
        });
        pre.appendChild(ul);
      }
    }
    section(body, 'O que significa', 'frm-explain', 'bulb').appendChild(el('p', '', d.explicacao || ''));

    var item = d.itemAfetado;
    if (item && typeof item === 'object') {
      var it = section(body, 'Item da Nota Apontado pela SEFAZ (Item #' + (present(item.nItem) ? item.nItem : '?') + ')', 'frm-item', 'box');
      it.appendChild(el('p', '', item.descricao || 'Produto sem descrição'));
      var facts = 'Código: ' + (item.codigo || '') + ' • NCM: ' + (item.ncm || 'Não inf.') + ' • CEST: ' + (item.cest || '') +
        ' • CFOP: ' + (item.cfop || '') + (item.cClassTrib ? ' • cClassTrib: ' + item.cClassTrib : '');
      it.appendChild(el('p', '', facts));
    }

    if (d.mostrarDiagnosticoCredenciamento === true) {
      var cred = section(body, 'Diagnóstico do Emitente e Credenciamento SEFAZ (' + code + ')', 'frm-cred', 'building');
      cred.appendChild(el('p', '', 'CNPJ: ' + (company.cnpj || 'Não configurado')));
      cred.appendChild(el('p', '', 'IE: ' + (company.inscricaoEstadual || 'Vazia!')));
      cred.appendChild(el('p', '', 'UF: ' + (company.uf || '') + ' • Ambiente: ' + (company.ambiente || '')));
      var result = el('p', 'frm-sefaz-result');
      cred.appendChild(button('Consultar status da SEFAZ', 'frm-sefaz-check', function () {
        result.className = 'frm-sefaz-result';
        result.textContent = 'Consultando SEFAZ...';
        invoke('fiscal-sefaz-status', { modelo: modelOf(doc) }).then(function (r) {
          result.className = 'frm-sefaz-result ' + (r && r.success === true ? 'frm-ok' : 'frm-err');
          result.textContent = 'SEFAZ [' + (r && r.cStat ? r.cStat : '') + ']: ' + (r && r.xMotivo ? r.xMotivo : '');
        }, function (e) {
          result.className = 'frm-sefaz-result frm-err';
          result.textContent = 'Erro: ' + (e && e.message ? e.message : String(e));
        });
      }));
      cred.appendChild(result);
    }

    var steps = Array.isArray(d.passosSolucao) ? d.passosSolucao : [];
    if (steps.length) {
      var ol = el('ol');
      steps.forEach(function (s) { ol.appendChild(el('li', '', s)); });
      section(body, 'Como resolver passo a passo', 'frm-steps', 'check').appendChild(ol);
    }
    if (d.podeReemitirMesmoNumero === false) {
      section(body, 'Atenção à Numeração Fiscal', 'frm-warn frm-numbering', 'alert').appendChild(el('p', '',
        'Não reutilize este número: reemita com um novo número ou confira a faixa em Inutilização & SEFAZ.'));
    }
    var refs = Array.isArray(d.referencias) ? d.referencias : [];
    if (refs.length) {
      var links = section(body, 'Portais Oficiais para Consulta', 'frm-links', 'link');
      refs.forEach(function (r) {
        links.appendChild(iconButton('clipboard', 'Copiar link: ' + (r && r.label ? r.label : ''), '', function () {
          copyText(String(r && r.url ? r.url : '')).then(function () { notify('Link copiado!', 'success'); },
            function () { notify('Não foi possível copiar para a área de transferência.', 'warning'); });
        }));
      });
    }
    var tech = el('details', 'frm-section frm-tech');
    tech.appendChild(el('summary', '', 'Detalhes técnicos'));
    tech.appendChild(el('p', '', 'Motivo Oficial: ' + (d.motivoOficial || doc.motivoStatus || '—')));
    body.appendChild(tech);

    var foot = el('div', 'frm-foot');
    var copy = iconButton('clipboard', 'Copiar Diagnóstico para Contabilidade', 'frm-copy', function () {
      copyText(String(d.textoContabilidade || d.motivoOficial || '')).then(function () {
        window.QvIcons.set(copy, 'check', 'Diagnóstico copiado!');
        setTimeout(function () { window.QvIcons.set(copy, 'clipboard', 'Copiar Diagnóstico para Contabilidade'); }, 2200);
        notify('Diagnóstico copiado! Cole no WhatsApp ou e-mail da sua contabilidade.', 'success');
      }, function () {
        notify('Não foi possível copiar para a área de transferência.', 'warning');
      });
    });
    foot.appendChild(copy);
    if (d.acaoSugerida) {
      foot.appendChild(button(d.acaoLabel || 'Abrir Configurações Fiscais', 'frm-action', function () {
        close(DIAG_ID);
        handleAction(d.acaoSugerida, {
          action: d.acaoSugerida, codigo: code, documentId: Number(doc.id) || 0, modelo: modelOf(doc),
          itemAfetado: d.itemAfetado || null, diagnosis: d
        }, options);
      }));
    }
    foot.appendChild(button('Fechar', 'frm-close-foot', function () { close(DIAG_ID); }));
    box.appendChild(foot);
    return box.parentNode;
  }

  function open(payload, options) {
    return resolve(payload).then(function (r) { return render(r, options); });
  }

  function openFromError(error, meta, options) {
    var motive = error && (error.message || error.motivo) ? error.message || error.motivo : String(error || '');
    var payload = Object.assign({}, meta || {}, { motivo: motive });
    return open(payload, options);
  }

  // ---------------------------------------------------------------- banner

  function renderInlineBanner(container, reply, options) {
    if (!container) return;
    installStyles();
    var r = reply || {};
    var d = r.rejeicao && typeof r.rejeicao === 'object' ? r.rejeicao : {};
    var code = d.codigo || r.cStat || 'ERRO';
    var mei = r.meiNffRestriction === true || String(code).toUpperCase() === 'MEI_NFF';
    container.textContent = '';
    var cls = mei ? 'CORRIGIVEL' : severityClass(d.severidade || 'CRITICA');
    var banner = el('div', 'frm-banner frm-' + cls);
    var top = el('div');
    var text;
    if (mei) {
      top.appendChild(window.QvIcons.set(el('span', 'frm-pill'), 'info', 'Regulamentação MEI'));
      banner.appendChild(top);
      banner.appendChild(el('strong', 'frm-banner-title', 'MEI — Emissão de NFC-e via aplicativo NFF (Nota Fiscal Fácil)'));
      text = motiveOf(r) || 'Devido à regulamentação atual, o MEI só pode emitir NFC-e através do aplicativo NFF (Nota Fiscal Fácil).';
    } else {
      top.appendChild(el('span', 'frm-pill', 'Rejeição ' + code));
      if (r.prevalidationFailed === true) top.appendChild(window.QvIcons.set(el('span', 'frm-tag'), 'shield', 'Pré-validação'));
      banner.appendChild(top);
      banner.appendChild(el('strong', 'frm-banner-title', d.titulo ||
        (r.prevalidationFailed === true ? 'Pendência fiscal detectada antes do envio' : 'Nota fiscal rejeitada pelo fisco')));
      var exp = d.explicacao ? Array.from(String(d.explicacao)) : null;
      text = exp ? (exp.length > BANNER_MAX ? exp.slice(0, BANNER_CUT).join('') + '...' : exp.join('')) : motiveOf(r);
    }
    banner.appendChild(el('p', 'frm-banner-text', text));
    var item = d.itemAfetado;
    if (!mei && item && typeof item === 'object') {
      banner.appendChild(window.QvIcons.set(el('p', 'frm-banner-item'), 'box', 'Item #' + (present(item.nItem) ? item.nItem : '?') + ' ' +
        (item.descricao || '') + ' (NCM ' + (item.ncm || '') + ')'));
    }
    var actions = el('div');
    actions.appendChild(iconButton(mei ? 'phone' : 'stethoscope', mei ? 'Ver orientações sobre o NFF' : 'Ver motivo e como resolver', 'frm-banner-open',
      function () { open(r, options); }));
    if (!mei && d.textoContabilidade) {
      var copy = iconButton('clipboard', 'Copiar p/ Contador', 'frm-banner-copy', function () {
        copyText(String(d.textoContabilidade)).then(function () {
          window.QvIcons.set(copy, 'check', 'Copiado!');
          notify('Diagnóstico copiado para a contabilidade.', 'success');
        }, function () { notify('Não foi possível copiar para a área de transferência.', 'warning'); });
      });
      actions.appendChild(copy);
    }
    banner.appendChild(actions);
    container.appendChild(banner);
    container.hidden = false;
    container.style.display = '';
  }

  // ---------------------------------------------------------------- dictionary

  function openDictionary(initialQuery) {
    var box = backdrop(DICT_ID, true);
    var state = { categoria: '', timer: null, seq: 0 };
    var head = el('div', 'frm-head frm-MEDIA');
    head.appendChild(window.QvIcons.set(el('span', 'frm-pill'), 'book', 'Dicionário SEFAZ & ADN'));
    var size = el('span', 'frm-tag frm-dict-size', '');
    head.appendChild(size);
    head.appendChild(button('×', 'frm-close', function () { close(DICT_ID); }));
    head.appendChild(el('h2', '', 'Consultar Códigos de Rejeição Fiscal (ex.: 781, 203, 539, 778, E0160)'));
    box.appendChild(head);
    var body = el('div', 'frm-body');
    box.appendChild(body);
    var input = el('input', 'frm-dict-search');
    input.type = 'search';
    input.placeholder = 'Código, palavra ou campo (ex.: duplicidade, NCM, certificado)';
    input.value = initialQuery || '';
    body.appendChild(input);
    var chips = el('div', 'frm-dict-chips');
    CHIPS.forEach(function (c) {
      var b = button(c[1], c[0] === '' ? 'active' : '', function () {
        state.categoria = c[0];
        Array.prototype.forEach.call(chips.children, function (x) { x.classList.toggle('active', x === b); });
        search();
      });
      b.dataset.categoria = c[0];
      chips.appendChild(b);
    });
    body.appendChild(chips);
    var list = el('div', 'frm-dict-list');
    body.appendChild(list);

    function search() {
      clearTimeout(state.timer);
      var mine = ++state.seq;
      return invoke('fiscal-rejection-search', { query: input.value.trim(), categoria: state.categoria, limit: 80 }).then(function (r) {
        if (mine !== state.seq) return;
        size.textContent = (r && r.totalCatalogo !== undefined ? r.totalCatalogo : '') + ' códigos • v' + (r && r.version ? r.version : '2026');
        list.textContent = '';
        var items = r && Array.isArray(r.items) ? r.items : [];
        if (!items.length) {
          list.appendChild(el('p', 'frm-dict-empty', 'Nenhum código encontrado para este filtro.'));
          return;
        }
        items.forEach(function (e) {
          var row = el('button', 'frm-dict-item');
          row.type = 'button';
          row.appendChild(el('span', 'frm-code frm-' + pillClass(e.severidade || e.sev), e.codigo || e.code));
          var text = el('div');
          text.appendChild(el('strong', '', e.titulo || e.t || ''));
          text.appendChild(el('small', '', (e.categoriaLabel || e.categoria || '') + (e.regraMoc ? ' • Regra ' + e.regraMoc : '')));
          text.appendChild(el('span', '', e.explicacao || ''));
          row.appendChild(text);
          row.addEventListener('click', function () {
            var models = Array.isArray(e.modelos) ? e.modelos : [];
            var code = e.codigo || e.code;
            open({ cStat: code, motivo: code + ' - ' + (e.titulo || ''), modelo: models.length ? String(models[0]) : '55' });
          });
          list.appendChild(row);
        });
      }, function (err) {
        if (mine !== state.seq) return;
        list.textContent = '';
        list.appendChild(el('p', 'frm-err', 'Erro ao consultar catálogo: ' + (err && err.message ? err.message : String(err))));
      });
    }
    input.addEventListener('input', function () {
      clearTimeout(state.timer);
      state.timer = setTimeout(search, DICT_DELAY_MS);
    });
    input.focus();
    search();
    return box.parentNode;
  }

  window.FiscalRejectionModal = {
    open: open,
    openFromError: openFromError,
    renderInlineBanner: renderInlineBanner,
    openDictionary: openDictionary,
    severityClass: severityClass
  };
})();
