// FiscalEventsUI: what happens to documents after their emission. The
// "Contingências Offline" tab lists the NFC-e waiting for transmission and
// sends them all; the "Inutilização & SEFAZ" tab asks the authoriser's status
// and voids number ranges, listing the attempts; the documents list opens the
// cancellation and correction-letter dialog from its rows. The back end owns
// every rule: the dialog only refuses texts below 15 characters before asking.
// Motives, names and codes come from outside and go in as text.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, notify = F.notify, invoke = F.invoke, errorText = F.errorText, el = F.el, button = F.button, iconButton = F.iconButton, money = F.money, dateTime = F.dateTime, typeLabel = F.kindLabel;

  var MIN_TEXT = 15;
  var KINDS = {
    cancel: {
      title: 'Cancelar ', label: 'Justificativa do cancelamento (mínimo 15 caracteres)', max: 255,
      confirm: 'Confirmar Cancelamento', channel: 'fiscal-cancel-document', key: 'justificativa',
      short: 'A justificativa de cancelamento deve ter no mínimo 15 caracteres.'
    },
    cce: {
      title: 'Carta de Correção — ', label: 'Texto da correção (15 a 1000 caracteres)', max: 1000,
      confirm: 'Enviar CC-e', channel: 'fiscal-cce', key: 'correcao',
      short: 'O texto da Carta de Correção deve ter entre 15 e 1000 caracteres.'
    }
  };

  var dialog = null;  // {kind, doc, busy, lastError}
  var contingencySeq = 0;
  var voidingSeq = 0;

  function chars(text) {
    return Array.from(String(text || '')).length;
  }

  function diagnose(payload) {
    var m = window.FiscalRejectionModal;
    if (m && typeof m.open === 'function') m.open(payload);
    else notify('O diagnóstico de rejeições não está disponível nesta tela.', 'warning');
  }

  function diagnoseText(text, meta) {
    var m = window.FiscalRejectionModal;
    if (m && typeof m.openFromError === 'function') m.openFromError({ message: text }, meta);
    else notify('O diagnóstico de rejeições não está disponível nesta tela.', 'warning');
  }

  function reloadDocuments() {
    if (window.FiscalDocumentsUI && typeof window.FiscalDocumentsUI.reload === 'function') return window.FiscalDocumentsUI.reload();
    return Promise.resolve();
  }

  // ---------------------------------------------------------------- cancellation and CC-e

  function isAuthorised(d) {
    return d.status === 'AUTORIZADO' || d.status === 'HOMOLOG_SIMULADA';
  }

  // The row's buttons of the documents list: CC-e for an authorised NF-e,
  // cancellation for any authorised document.
  function rowActions(d) {
    var out = [];
    if (!isAuthorised(d)) return out;
    if (String(d.modelo) === '55') out.push(button('CC-e', 'btn-secondary btn-cce', function () { openDialog('cce', d); }));
    out.push(button('Cancelar', 'btn-secondary btn-danger btn-cancel-doc', function () { openDialog('cancel', d); }));
    return out;
  }

  function updateCount() {
    if (!dialog) return;
    var n = chars(byId('doc-event-text').value.trim());
    byId('doc-event-count').textContent = n + ' / ' + KINDS[dialog.kind].max + ' caracteres';
  }

  function showDialogError(text) {
    dialog.lastError = text;
    byId('doc-event-error-text').textContent = text;
    byId('doc-event-error').hidden = false;
  }

  function openDialog(kind, doc) {
    var k = KINDS[kind];
    dialog = { kind: kind, doc: doc, busy: false, lastError: '' };
    byId('doc-event-title').textContent = k.title + typeLabel(doc) + ' nº ' + doc.numero + ' (Série ' + doc.serie + ')';
    byId('doc-event-sub').textContent = doc.chaveAcesso ? 'Chave ' + doc.chaveAcesso : '';
    byId('doc-event-label').textContent = k.label;
    var text = byId('doc-event-text');
    text.value = '';
    text.maxLength = k.max;
    byId('doc-event-confirm').textContent = k.confirm;
    byId('doc-event-confirm').disabled = false;
    byId('doc-event-error').hidden = true;
    updateCount();
    byId('doc-event-modal').hidden = false;
    text.focus();
  }

  function closeDialog() {
    byId('doc-event-modal').hidden = true;
    dialog = null;
  }

  function confirmDialog() {
    if (!dialog || dialog.busy) return;
    var k = KINDS[dialog.kind];
    var text = byId('doc-event-text').value.trim();
    if (chars(text) < MIN_TEXT) {
      showDialogError(k.short);
      return;
    }
    var doc = dialog.doc;
    var payload = { id: Number(doc.id) };
    payload[k.key] = text;
    dialog.busy = true;
    byId('doc-event-confirm').disabled = true;
    byId('doc-event-error').hidden = true;
    var mine = dialog;
    invoke(k.channel, payload).then(function (r) {
      if (dialog !== mine) return;
      if (r && r.success) {
        closeDialog();
        if (mine.kind === 'cce') notify('CC-e #' + r.sequencia + ' registrada na SEFAZ. Protocolo: ' + (r.protocolo || ''), 'success');
        else notify('Documento cancelado. ' + (r.message || '') + (r.protocolo ? ' Protocolo: ' + r.protocolo : ''), 'success');
        reloadDocuments();
        return;
      }
      // A rejection is an answer: its guidance opens over the dialog.
      showDialogError((r && (r.message || r.motivo)) || 'A SEFAZ não registrou o evento.');
      diagnose(Object.assign({}, r || {}, { documentId: doc.id, modelo: doc.modelo }));
    }, function (e) {
      if (dialog !== mine) return;
      showDialogError(errorText(e));
    }).then(function () {
      if (dialog !== mine) return;
      mine.busy = false;
      byId('doc-event-confirm').disabled = false;
    });
  }

  // ---------------------------------------------------------------- contingency

  function renderContingency(rows) {
    var body = byId('cont-rows');
    body.textContent = '';
    byId('cont-empty').hidden = rows.length > 0;
    byId('btn-transmit-contingency').disabled = rows.length === 0;
    rows.forEach(function (d) {
      var tr = el('tr');
      tr.dataset.id = d.id;
      tr.appendChild(el('td', '', d.numero + ' / ' + d.serie));
      tr.appendChild(el('td', '', dateTime(d.dataEmissao)));
      tr.appendChild(el('td', '', d.destNome || 'Consumidor Final'));
      tr.appendChild(el('td', '', money(d.valorTotal)));
      var last = el('td');
      if (d.cStat && d.cStat !== 'NET_ERR') {
        last.appendChild(el('span', 'fiscal-code-badge sev-critica', d.cStat));
        last.appendChild(el('span', 'fiscal-rejection-title', ' ' + (d.rejeicaoTitulo || d.motivoStatus || '')));
      } else {
        last.appendChild(el('span', 'fiscal-muted', d.motivoStatus || 'Aguardando transmissão'));
      }
      tr.appendChild(last);
      var actions = el('td', 'fiscal-actions');
      // One document's button sends every pending one: they go in order.
      actions.appendChild(button('Transmitir', 'btn-secondary btn-transmit-one', transmitAll));
      if (d.cStat && d.cStat !== 'NET_ERR') {
        actions.appendChild(iconButton('stethoscope', 'Diagnóstico', 'btn-secondary btn-diagnose', function () { diagnose({ documentId: d.id }); }));
      }
      tr.appendChild(actions);
      body.appendChild(tr);
    });
    var count = byId('contingencias-count');
    if (count) {
      count.textContent = rows.length;
      count.hidden = rows.length === 0;
    }
  }

  function loadContingency() {
    var mine = ++contingencySeq;
    return invoke('fiscal-list-documents', { tipo: '', status: 'CONTINGENCIA', rejeicaoQuery: '', limit: 100 }).then(function (r) {
      if (mine !== contingencySeq) return;
      renderContingency(Array.isArray(r) ? r : []);
    }, function (e) {
      if (mine !== contingencySeq) return;
      notify(window.QvFormat.refusal(e, 'Não foi possível carregar os documentos em contingência.'), 'error');
    });
  }

  function renderDetails(reply) {
    var list = byId('cont-details');
    list.textContent = '';
    var details = reply && Array.isArray(reply.detalhes) ? reply.detalhes : [];
    list.hidden = details.length === 0;
    details.forEach(function (d) {
      var li = el('li', 'cont-detail cont-' + String(d.status || '').toLowerCase());
      var head = '#' + d.id + (d.numero !== undefined ? ' (nº ' + d.numero + ')' : '') + ' — ' + d.status + ' [' + d.cStat + ']';
      var tail = d.status === 'AUTORIZADO' ? ' Protocolo ' + (d.protocolo || '') + (d.erro ? ' — ' + d.erro : '')
        : d.status === 'REJEITADO' ? ' ' + (d.motivo || '') : ' ' + (d.erro || '');
      li.appendChild(el('span', '', head + tail));
      if (d.status === 'REJEITADO') {
        li.appendChild(iconButton('stethoscope', 'Diagnóstico', 'btn-small', function () {
          diagnose({ rejeicao: d.rejeicao, documentId: d.id, motivo: d.motivo, cStat: d.cStat, modelo: '65' });
        }));
      }
      list.appendChild(li);
    });
  }

  function transmitAll() {
    var b = byId('btn-transmit-contingency');
    if (b.dataset.busy === '1') return Promise.resolve();
    b.dataset.busy = '1';
    b.disabled = true;
    notify('Transmitindo documentos em contingência...', 'info');
    return invoke('fiscal-transmit-contingency', {}).then(function (r) {
      // A document the SEFAZ never got counts neither as sent nor as rejected.
      var unsent = r && Array.isArray(r.detalhes) && r.detalhes.some(function (d) { return d && d.status === 'ERRO_COMUNICACAO'; });
      var kind = r && (r.rejeitadas > 0 || unsent) ? 'warning' : 'success';
      notify((r && r.message) || 'Transmissão concluída.', kind);
      renderDetails(r);
    }, function (e) {
      notify('Falha na transmissão: ' + errorText(e), 'error');
    }).then(function () {
      b.dataset.busy = '';
      return Promise.all([loadContingency(), reloadDocuments()]);
    });
  }

  // ---------------------------------------------------------------- SEFAZ status and voiding

  function askStatus(modelo) {
    var out = byId('sefaz-status-result');
    out.hidden = false;
    out.className = 'fiscal-sefaz-status';
    out.textContent = 'Consultando SEFAZ...';
    return invoke('fiscal-sefaz-status', { modelo: modelo }).then(function (r) {
      out.className = 'fiscal-sefaz-status ' + (r && r.success ? 'ok' : 'err');
      out.textContent = (modelo === '65' ? 'NFC-e' : 'NF-e') + ' — SEFAZ [' + (r && r.cStat) + ']: ' + ((r && r.xMotivo) || '');
    }, function (e) {
      out.className = 'fiscal-sefaz-status err';
      out.textContent = 'Erro: ' + errorText(e);
    });
  }

  function intOf(id) {
    var v = byId(id).value.trim();
    if (v === '') return undefined;
    var n = Number(v);
    return isFinite(n) ? n : undefined;
  }

  function renderVoidings(rows) {
    var body = byId('inut-rows');
    body.textContent = '';
    byId('inut-empty').hidden = rows.length > 0;
    rows.forEach(function (v) {
      var tr = el('tr');
      tr.dataset.id = v.id;
      var status = String(v.status || '').toUpperCase();
      var rejected = status === 'REJEITADA' || status === 'REJEITADO' || status === 'ERRO';
      if (rejected) tr.className = 'fiscal-row-rejected';
      tr.appendChild(el('td', '', dateTime(v.data)));
      tr.appendChild(el('td', '', v.modelo === '65' ? 'NFC-e' : 'NF-e'));
      tr.appendChild(el('td', '', v.serie));
      tr.appendChild(el('td', '', v.numeroInicial === v.numeroFinal ? String(v.numeroInicial) : v.numeroInicial + ' a ' + v.numeroFinal));
      tr.appendChild(el('td', 'fiscal-status status-' + status.toLowerCase(),
        status === 'ERRO' ? 'Erro' : rejected ? 'Rejeitada' : status === 'PENDENTE' ? 'A inutilizar' : 'Homologada'));
      var detail = el('td');
      if (rejected) {
        if (v.cStat) detail.appendChild(el('span', 'fiscal-code-badge sev-critica', v.cStat));
        detail.appendChild(el('span', 'fiscal-rejection-title', ' ' + (v.rejeicaoTitulo || v.motivo || '')));
      } else {
        detail.appendChild(el('span', 'fiscal-muted', v.protocolo ? 'Prot: ' + v.protocolo : v.motivo));
      }
      tr.appendChild(detail);
      tr.appendChild(el('td', '', v.justificativa));
      var actions = el('td', 'fiscal-actions');
      if (rejected) {
        actions.appendChild(iconButton('stethoscope', 'Diagnóstico', 'btn-secondary btn-diagnose', function () {
          diagnose({ cStat: v.cStat, motivo: v.motivo, modelo: v.modelo, serie: v.serie, numero: v.numeroInicial });
        }));
      }
      tr.appendChild(actions);
      body.appendChild(tr);
    });
  }

  function loadVoidings() {
    var mine = ++voidingSeq;
    return invoke('fiscal-list-inutilizacoes', {}).then(function (r) {
      if (mine !== voidingSeq) return;
      renderVoidings(Array.isArray(r) ? r : []);
    }, function (e) {
      if (mine !== voidingSeq) return;
      notify('Não foi possível carregar as inutilizações: ' + errorText(e), 'error');
    });
  }

  function submitVoiding(ev) {
    if (ev) ev.preventDefault();
    var b = byId('btn-inutilizar');
    if (b.disabled) return Promise.resolve();
    var payload = {
      modelo: byId('inut-modelo').value,
      serie: intOf('inut-serie'),
      numeroInicial: intOf('inut-numero-inicial'),
      numeroFinal: intOf('inut-numero-final'),
      justificativa: byId('inut-justificativa').value.trim()
    };
    Object.keys(payload).forEach(function (k) { if (payload[k] === undefined) delete payload[k]; });
    b.disabled = true;
    return invoke('fiscal-inutilizar', payload).then(function (r) {
      if (r && r.success) {
        notify('Faixa inutilizada na SEFAZ. ' + (r.message || '') + (r.protocolo ? ' Protocolo: ' + r.protocolo : ''), 'success');
        byId('inut-numero-inicial').value = '';
        byId('inut-numero-final').value = '';
        byId('inut-justificativa').value = '';
      } else {
        notify((r && (r.message || r.motivo)) || 'A SEFAZ não homologou a inutilização.', 'error');
        diagnose(Object.assign({}, r || {}, { modelo: payload.modelo }));
      }
    }, function (e) {
      notify(errorText(e), 'error');
    }).then(function () {
      b.disabled = false;
      return loadVoidings();
    });
  }

  // ---------------------------------------------------------------- wiring

  function start() {
    if (byId('doc-event-modal')) {
      byId('doc-event-close').addEventListener('click', closeDialog);
      byId('doc-event-cancel').addEventListener('click', closeDialog);
      byId('doc-event-confirm').addEventListener('click', confirmDialog);
      byId('doc-event-text').addEventListener('input', updateCount);
      byId('doc-event-diagnose').addEventListener('click', function () {
        if (dialog) diagnoseText(dialog.lastError, { documentId: dialog.doc.id, modelo: dialog.doc.modelo });
      });
      document.addEventListener('keydown', function (e) {
        if (e.key === 'Escape' && dialog && !byId('doc-event-modal').hidden) closeDialog();
      });
    }
    if (byId('btn-transmit-contingency')) byId('btn-transmit-contingency').addEventListener('click', transmitAll);
    if (byId('inut-form')) {
      byId('inut-form').addEventListener('submit', submitVoiding);
      byId('btn-inut-reload').addEventListener('click', loadVoidings);
      byId('btn-sefaz-status-nfe').addEventListener('click', function () { askStatus('55'); });
      byId('btn-sefaz-status-nfce').addEventListener('click', function () { askStatus('65'); });
    }
  }

  window.FiscalEventsUI = {
    rowActions: rowActions,
    openDialog: openDialog,
    transmitAll: transmitAll,
    loadContingency: loadContingency,
    loadVoidings: loadVoidings,
    onTabOpen: function (tab) {
      if (tab === 'contingencias') loadContingency();
      if (tab === 'eventos-inut') loadVoidings();
    }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
