// FiscalDocumentsUI: the "Documentos Emitidos" tab. The stored documents with
// their filters and counters, the summary of the recent rejections as chips,
// each rejected row's code and guidance, and the details dialog. What the
// documents hold (names, motives, codes) comes from outside and goes in as text.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, notify = F.notify, invoke = F.invoke, el = F.el, money = F.money, dateTime = F.dateTime, typeLabel = F.kindLabel;

  var TYPING_DELAY_MS = 220;
  var CHIP_TITLE_MAX = 36;
  var CHIP_TITLE_CUT = 34;

  var STATUS_LABELS = {
    AUTORIZADO: 'Autorizado', REJEITADO: 'Rejeitado', ERRO: 'Erro', CONTINGENCIA: 'Contingência',
    CANCELADO: 'Cancelado', SUBSTITUIDO: 'Substituído', HOMOLOG_SIMULADA: 'Simulado',
    PENDENTE_CONSULTA: 'Aguardando consulta', NAO_RECEBIDO: 'Não recebido (inutilizar)',
    SUBSTITUIDA: 'Não transmitida'
  };

  // The list is read 200 documents at a time, newest first: the counters
  // come with the first page, counted over every document of the filter.
  var PAGE = 200;
  var rows = [];
  var total = 0;
  var loadingMore = false;
  var seen = null;
  var timer = null;
  var sequence = 0;

  function isRejected(d) {
    var s = String(d.status || '').toUpperCase();
    return s === 'REJEITADO' || s === 'ERRO';
  }

  function severityClass(sev) {
    var s = String(sev || '').toUpperCase();
    if (s === 'CORRIGIVEL' || s === 'MEDIA') return 'sev-corrigivel';
    if (s === 'TEMPORARIA' || s === 'BAIXA') return 'sev-temporaria';
    return 'sev-critica';
  }

  function chipTitle(title) {
    var t = String(title || '');
    if (!t) return 'Rejeição';
    var chars = Array.from(t);
    return chars.length > CHIP_TITLE_MAX ? chars.slice(0, CHIP_TITLE_CUT).join('') + '…' : t;
  }

  function filters() {
    return {
      tipo: byId('docs-filter-tipo').value,
      status: byId('docs-filter-status').value,
      rejeicaoQuery: byId('docs-filter-rejeicao').value.trim()
    };
  }

  function pageOf(f, offset) {
    return invoke('fiscal-list-documents', Object.assign({}, f, { limit: PAGE, offset: offset }));
  }

  function diagnose(payload) {
    if (window.FiscalRejectionModal && typeof window.FiscalRejectionModal.open === 'function') {
      window.FiscalRejectionModal.open(payload);
    } else {
      notify('O diagnóstico de rejeições não está disponível nesta tela.', 'warning');
    }
  }

  function reemit(doc) {
    var native = window.FiscalNativeUI;
    if (native && typeof native.openReemitModal === 'function') native.openReemitModal(doc.id, doc);
    else notify('A reemissão abre no formulário de emissão, que não está nesta tela.', 'warning');
  }

  function counters(reply) {
    var sums = reply && reply.sums ? reply.sums : {};
    var n = function (v) { return typeof v === 'number' ? v : 0; };
    var c = { total: total, ok: n(sums.autorizados), err: n(sums.erros), cont: n(sums.contingencia), canc: n(sums.cancelados) };
    byId('count-total').textContent = c.total;
    byId('count-autorizados').textContent = c.ok;
    byId('count-erros').textContent = c.err;
    byId('count-contingencia').textContent = c.cont;
    byId('count-cancelados').textContent = c.canc;
    byId('count-erros-toggle').classList.toggle('active', byId('docs-filter-status').value === 'REJEITADO');
    var tab = byId('contingencias-count');
    if (tab) {
      tab.textContent = c.cont;
      tab.hidden = c.cont === 0;
    }
  }

  // `from`: the first row not drawn yet (0 draws the list again).
  function renderRows(from) {
    var body = byId('docs-rows');
    if (!from) body.textContent = '';
    byId('docs-empty').hidden = rows.length > 0;
    rows.slice(from || 0).forEach(function (d) {
      var tr = el('tr');
      tr.dataset.id = d.id;
      var rejected = isRejected(d);
      if (rejected) tr.className = 'fiscal-row-rejected';
      tr.appendChild(el('td', '', typeLabel(d)));
      tr.appendChild(el('td', '', d.numero + ' / ' + d.serie));
      tr.appendChild(el('td', '', dateTime(d.dataEmissao)));
      tr.appendChild(el('td', '', d.destNome || 'Consumidor Final'));
      tr.appendChild(el('td', '', money(d.valorTotal)));
      tr.appendChild(el('td', '', money(d.valorCbs)));
      tr.appendChild(el('td', '', money((Number(d.valorIbsUf) || 0) + (Number(d.valorIbsMun) || 0))));
      tr.appendChild(el('td', 'fiscal-status status-' + String(d.status).toLowerCase(), STATUS_LABELS[d.status] || d.status));
      var detail = el('td');
      if (rejected) {
        var code = el('span', 'fiscal-code-badge ' + severityClass(d.rejeicaoSeveridade), d.cStat || 'ERRO');
        code.title = d.rejeicaoCategoriaLabel || 'Rejeição SEFAZ/ADN';
        detail.appendChild(code);
        detail.appendChild(el('span', 'fiscal-rejection-title',
          ' ' + (d.rejeicaoTitulo || d.motivoStatus || 'Rejeição fiscal — clique em Diagnóstico')));
      } else {
        detail.appendChild(el('span', 'fiscal-muted', d.protocolo ? 'Prot: ' + d.protocolo : ''));
      }
      tr.appendChild(detail);
      var actions = el('td', 'fiscal-actions');
      function button(label, cls, handler, icon) {
        var b = el('button', cls, label);
        if (icon) window.QvIcons.set(b, icon, label);
        b.type = 'button';
        b.addEventListener('click', handler);
        actions.appendChild(b);
      }
      if (rejected) {
        button('Diagnóstico', 'btn-secondary btn-diagnose', function () { diagnose({ documentId: d.id }, 'stethoscope'); });
        button('Reemitir', 'btn-secondary btn-reemit', function () { reemit(d); }, 'refresh');
        actions.lastChild.title = 'Corrigir e reemitir nota rejeitada';
      }
      // A lost or second copy: the stored document's page printed again.
      if (!rejected) {
        var nfse = typeLabel(d) === 'NFS-e';
        var page = nfse ? 'DANFSe' : 'DANFE';
        button(page, 'btn-secondary btn-danfe', function () {
          F.printDocument(d.id, nfse ? 'DANFSe' : typeLabel(d) === 'NF-e' ? 'DANFE NF-e' : 'DANFE NFC-e');
        });
        actions.lastChild.title = 'Imprimir novamente o ' + page;
      }
      // Cancellation and CC-e: their dialog belongs to the events script.
      if (window.FiscalEventsUI && typeof window.FiscalEventsUI.rowActions === 'function') {
        window.FiscalEventsUI.rowActions(d).forEach(function (b) { actions.appendChild(b); });
      }
      button('Detalhes', 'btn-secondary btn-details', function () { openDetails(d); });
      tr.appendChild(actions);
      body.appendChild(tr);
    });
    body.setAttribute('data-drawn', String(rows.length));
    body.setAttribute('data-total', String(total));
    byId('docs-more').textContent = rows.length < total ? 'Role para ver mais...' : '';
  }

  // The mark under the rows, inside the table's own scroll box, is watched
  // again after each page: a page that does not fill the box asks for the
  // next one at once.
  function watchMore() {
    if (typeof IntersectionObserver !== 'function') return;
    if (seen) seen.disconnect();
    var mark = byId('docs-more');
    seen = new IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; })) loadMore();
    }, { root: mark.parentNode, rootMargin: '0px 0px 200px 0px' });
    seen.observe(mark);
  }

  function loadMore() {
    if (loadingMore || rows.length >= total) return;
    var mine = sequence;
    var f = filters();
    loadingMore = true;
    pageOf(f, rows.length).then(function (r) {
      if (mine !== sequence) return;
      loadingMore = false;
      var more = r && Array.isArray(r.rows) ? r.rows : [];
      var from = rows.length;
      rows = rows.concat(more);
      if (!more.length) total = rows.length;
      renderRows(from);
      watchMore();
    }, function (e) {
      if (mine !== sequence) return;
      loadingMore = false;
      notify(window.QvFormat.refusal(e, 'Não foi possível carregar os documentos fiscais.'), 'error');
    });
  }

  function renderSummary(reply, active) {
    var bar = byId('docs-rejection-summary');
    bar.textContent = '';
    var groups = reply && Array.isArray(reply.grupos) ? reply.grupos : [];
    bar.hidden = groups.length === 0;
    if (groups.length) bar.appendChild(el('span', 'fiscal-summary-lead', 'Rejeições recentes (90d):'));
    groups.slice(0, 8).forEach(function (g) {
      var chip = el('div', 'fiscal-rejection-chip ' + severityClass(g.severidade));
      var code = String(g.codigo || '');
      if (active && active === code) chip.classList.add('active');
      var filter = el('button', 'fiscal-chip-filter');
      filter.type = 'button';
      filter.appendChild(el('strong', '', code));
      filter.appendChild(el('span', 'fiscal-chip-count', ' ×' + (g.quantidade || 0) + ' '));
      filter.appendChild(el('span', 'fiscal-chip-title', chipTitle(g.titulo)));
      filter.addEventListener('click', function () {
        byId('docs-filter-status').value = 'REJEITADO';
        var field = byId('docs-filter-rejeicao');
        field.value = field.value.trim() === code ? '' : code;
        load();
      });
      chip.appendChild(filter);
      var diag = window.QvIcons.set(el('button', 'fiscal-chip-diagnose'), 'stethoscope');
      diag.type = 'button';
      diag.title = 'Diagnóstico';
      diag.setAttribute('aria-label', 'Diagnóstico');
      diag.addEventListener('click', function () {
        diagnose({
          documentId: g.ultimoDocId, cStat: code,
          motivo: g.ultimoMotivo || code + ' - ' + (g.titulo || ''), modelo: g.ultimoModelo || '55'
        });
      });
      chip.appendChild(diag);
      bar.appendChild(chip);
    });
  }

  // `mine`: the load it belongs to; a reply of an older load is dropped, as the list's is.
  function loadSummary(f, mine) {
    return invoke('fiscal-rejection-summary', { tipo: f.tipo, days: 90 }).then(function (r) {
      if (mine === sequence) renderSummary(r, f.rejeicaoQuery);
    }, function () {
      // A summary that cannot be read is left out; the list stands on its own.
      if (mine === sequence) renderSummary(null);
    });
  }

  function load() {
    clearTimeout(timer);
    timer = null;
    var f = filters();
    var mine = ++sequence;
    loadingMore = false;
    var list = pageOf(f, 0).then(function (r) {
      if (mine !== sequence) return;
      rows = r && Array.isArray(r.rows) ? r.rows : [];
      total = r && typeof r.total === 'number' ? r.total : rows.length;
      renderRows(0);
      counters(r);
      watchMore();
    }, function (e) {
      if (mine !== sequence) return;
      notify(window.QvFormat.refusal(e, 'Não foi possível carregar os documentos fiscais.'), 'error');
    });
    return Promise.all([list, loadSummary(f, mine)]);
  }

  function loadSoon() {
    clearTimeout(timer);
    timer = setTimeout(load, TYPING_DELAY_MS);
  }

  function toggleErrors() {
    var status = byId('docs-filter-status');
    if (status.value === 'REJEITADO') {
      status.value = '';
      byId('docs-filter-rejeicao').value = '';
    } else {
      status.value = 'REJEITADO';
    }
    return load();
  }

  function openDetails(d) {
    var modal = byId('doc-details-modal');
    byId('doc-details-title').textContent = typeLabel(d) + ' nº ' + d.numero + ' (Série ' + d.serie + ')';
    byId('doc-details-sub').textContent = 'Modelo ' + d.modelo + ' • Ambiente: ' + d.ambiente + ' • Emitido em ' + dateTime(d.dataEmissao);
    var rejected = isRejected(d);
    byId('doc-details-rejection').hidden = !rejected;
    byId('doc-details-cstat').textContent = rejected ? 'Rejeição ' + (d.cStat || 'ERRO') + ': ' + (d.rejeicaoTitulo || d.motivoStatus || '') : '';
    byId('doc-details-diagnose').onclick = function () {
      closeDetails();
      diagnose({ documentId: d.id });
    };
    byId('doc-details-xml').onclick = function () { downloadXml(d); };
    var list = byId('doc-details-list');
    list.textContent = '';
    [['Status', STATUS_LABELS[d.status] || d.status], ['Chave de acesso', d.chaveAcesso], ['Protocolo', d.protocolo],
      ['Motivo', d.motivoStatus], ['Destinatário', d.destNome || 'Consumidor Final'], ['Total', money(d.valorTotal)],
      ['QR Code', d.qrcodeUrl]].forEach(function (p) {
      if (!p[1]) return;
      list.appendChild(el('dt', '', p[0]));
      list.appendChild(el('dd', '', p[1]));
    });
    modal.hidden = false;
  }

  // The stored XML of a document, saved under its access key.
  function downloadXml(d) {
    var button = byId('doc-details-xml');
    button.disabled = true;
    return invoke('fiscal-get-xml', { id: Number(d.id) }).then(function (r) {
      var xml = r && typeof r.xmlEnvio === 'string' ? r.xmlEnvio : '';
      if (!xml) {
        notify('Este documento não tem XML armazenado.', 'warning');
        return;
      }
      var key = String((r && r.chaveAcesso) || d.chaveAcesso || '').trim();
      F.offerDownload(new Blob([xml], { type: 'application/xml' }), (key || 'documento-fiscal-' + d.id) + '.xml');
    }, function (e) {
      notify('Erro ao baixar XML: ' + F.messageOf(e), 'error');
    }).then(function () {
      button.disabled = false;
    });
  }

  function closeDetails() {
    byId('doc-details-modal').hidden = true;
  }

  // The NFC-e of a completed sale that has none yet, from the sale as stored;
  // the emission itself refuses a second one for the same sale.
  var emittingSale = false;
  function emitSaleNfce(event) {
    if (event) event.preventDefault();
    if (emittingSale) return Promise.resolve();
    var box = byId('docs-sale-result');
    var id = Number(String(byId('docs-sale-id').value).replace(/\D/g, ''));
    if (!(id > 0)) {
      notify('Informe o número da venda.', 'warning');
      return Promise.resolve();
    }
    emittingSale = true;
    var button = byId('btn-docs-sale-nfce');
    button.disabled = true;
    box.hidden = false;
    box.textContent = 'Emitindo NFC-e da venda nº ' + id + '...';
    return invoke('get-detalhes-venda', id).then(function (reply) {
      var sale = reply && reply.saleData;
      if (!sale) throw new Error('Venda nº ' + id + ' não encontrada.');
      var status = String((sale.historico && sale.historico.status) || '').toUpperCase();
      if (status === 'CANCELADA') throw new Error('A venda nº ' + id + ' está cancelada.');
      var data = Object.assign({}, sale, { vendaId: id, id: id });
      return window.BusinessRequests ? window.BusinessRequests.invoke('fiscal-emit-nfce', data) : invoke('fiscal-emit-nfce', data);
    }).then(function (r) {
      var reply = r || {};
      if (reply.success === true) {
        box.textContent = (reply.status === 'HOMOLOG_SIMULADA' ? 'SIMULAÇÃO — sem valor fiscal. ' : '') +
          'NFC-e nº ' + reply.numero + ' emitida para a venda nº ' + id + '.';
        load();
        if (reply.id) F.printDocument(reply.id, 'DANFE NFC-e');
        return;
      }
      box.textContent = reply.message || reply.motivo || 'NFC-e não emitida.';
      load();
    }, function (e) {
      box.textContent = e && e.message ? e.message : String(e);
    }).then(function () {
      emittingSale = false;
      button.disabled = false;
    });
  }

  function start() {
    if (!byId('docs-rows')) return;
    byId('docs-sale-nfce').addEventListener('submit', emitSaleNfce);
    byId('docs-filter-tipo').addEventListener('change', load);
    byId('docs-filter-status').addEventListener('change', load);
    byId('docs-filter-rejeicao').addEventListener('input', loadSoon);
    byId('count-erros-toggle').addEventListener('click', toggleErrors);
    byId('btn-docs-reload').addEventListener('click', load);
    byId('doc-details-close').addEventListener('click', closeDetails);
    byId('doc-details-modal').addEventListener('click', function (e) {
      if (e.target === byId('doc-details-modal')) closeDetails();
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !byId('doc-details-modal').hidden) closeDetails();
    });
    byId('btn-rejection-dictionary').addEventListener('click', function () {
      var m = window.FiscalRejectionModal;
      if (m && typeof m.openDictionary === 'function') m.openDictionary(byId('docs-filter-rejeicao').value.trim());
      else notify('O dicionário de rejeições não está disponível nesta tela.', 'warning');
    });
  }

  window.FiscalDocumentsUI = {
    load: load,
    reload: load,
    chipTitle: chipTitle,
    onTabOpen: function (tab) {
      if (tab === 'notas-emitidas') load();
    }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
