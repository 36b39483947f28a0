// FiscalMdeUI: the "MD-e (Notas Recebidas)" tab. The NF-e that suppliers
// issued to the company, brought from the national distribution on request;
// per row the recipient's manifestation (awareness, confirmation, not
// recognised, not performed) and, once the full XML has arrived, its hand-over
// to the purchase import. Names and keys come from outside and go in as text.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, notify = F.notify, invoke = F.invoke, errorText = F.errorText, el = F.el, money = F.money, dateTime = F.dateTime;

  var STATES = {
    SEM_MANIFESTACAO: 'Sem manifestação', CIENCIA: 'Ciência', CONFIRMADA: 'Confirmada',
    DESCONHECIDA: 'Desconhecida', NAO_REALIZADA: 'Não realizada'
  };
  // Where the purchase import finds the XML handed over from here, when it is
  // not on this page (same origin, so the back office's frame reads it).
  var PENDING_XML_KEY = 'quintavelor.compras.xmlPendente';

  var pendingKey = null;
  var busy = false;

  function render(list) {
    var body = byId('mde-rows');
    body.textContent = '';
    var rows = Array.isArray(list) ? list : [];
    byId('mde-empty').hidden = rows.length > 0;
    rows.forEach(function (n) {
      var tr = el('tr');
      tr.dataset.chave = n.chaveAcesso;
      tr.appendChild(el('td', '', dateTime(n.dataEmissao)));
      var who = el('td');
      who.appendChild(el('div', '', n.emitNome || '—'));
      who.appendChild(el('small', 'fiscal-muted', n.emitCnpj || ''));
      tr.appendChild(who);
      tr.appendChild(el('td', 'fiscal-key', n.chaveAcesso));
      tr.appendChild(el('td', '', money(n.valorTotal)));
      tr.appendChild(el('td', 'mde-state', STATES[n.manifestacao] || n.manifestacao));
      tr.appendChild(el('td', 'mde-xml', n.temXmlCompleto ? (n.importadaCompra ? 'Importado' : 'Completo') : 'Resumo'));
      var actions = el('td', 'fiscal-actions');
      function button(label, cls, handler, icon) {
        var b = el('button', cls, label);
        if (icon) window.QvIcons.set(b, icon, label);
        b.type = 'button';
        b.addEventListener('click', handler);
        actions.appendChild(b);
      }
      button('Ciência', 'btn-secondary btn-mde-ciencia', function () { manifest(n.chaveAcesso, '210210'); });
      button('Confirmar', 'btn-secondary btn-mde-confirmar', function () { manifest(n.chaveAcesso, '210200'); });
      button('Desconhecer', 'btn-secondary btn-mde-desconhecer', function () { manifest(n.chaveAcesso, '210220'); });
      button('Não realizada', 'btn-secondary btn-mde-nao-realizada', function () { askJustification(n); });
      if (n.temXmlCompleto) {
        button('Importar XML', 'btn-primary btn-mde-importar', function () { importXml(n.chaveAcesso); }, 'download');
      }
      tr.appendChild(actions);
      body.appendChild(tr);
    });
  }

  function load() {
    return invoke('fiscal-mde-list', {}).then(render, function (e) {
      notify('Erro ao carregar notas recebidas: ' + errorText(e), 'error');
    });
  }

  function sync() {
    if (busy) return Promise.resolve();
    busy = true;
    var button = byId('btn-mde-sync');
    button.disabled = true;
    var result = byId('mde-sync-result');
    result.hidden = false;
    result.textContent = 'Consultando a SEFAZ...';
    return invoke('fiscal-mde-sync', { chaveAcesso: byId('mde-chave').value.trim() }).then(function (r) {
      var text = 'SEFAZ [' + r.cStat + '] ' + r.xMotivo + ' — ' + r.novasNotas + ' nota(s) nova(s) ou completada(s).';
      result.textContent = text;
      notify(text, r.success ? 'success' : 'warning');
      return load();
    }, function (e) {
      result.textContent = 'Erro na sincronização: ' + errorText(e);
      notify('Erro na sincronização: ' + errorText(e), 'error');
    }).then(function () {
      busy = false;
      button.disabled = false;
    });
  }

  function manifest(chave, tipoEvento, justificativa) {
    var payload = { chaveAcesso: chave, tipoEvento: tipoEvento };
    if (justificativa !== undefined) payload.justificativa = justificativa;
    // Resolves true once the event is registered.
    return invoke('fiscal-mde-manifest', payload).then(function (r) {
      notify(r.message + (r.baixouXmlCompleto ? ' XML completo baixado.' : ''), 'success');
      load();
      return true;
    }, function (e) {
      notify('Erro na manifestação: ' + errorText(e), 'error');
      return false;
    });
  }

  function askJustification(n) {
    pendingKey = n.chaveAcesso;
    byId('mde-just-sub').textContent = (n.emitNome || '') + ' • ' + n.chaveAcesso;
    byId('mde-just-text').value = '';
    byId('mde-just-modal').hidden = false;
    byId('mde-just-text').focus();
  }

  function closeJustification() {
    byId('mde-just-modal').hidden = true;
    pendingKey = null;
  }

  function confirmJustification() {
    var text = byId('mde-just-text').value.trim();
    if (Array.from(text).length < 15) {
      notify('A justificativa da operação não realizada deve ter entre 15 e 255 caracteres.', 'error');
      return;
    }
    // The dialog, and the justification typed in it, stay until the event is
    // registered, so that a refusal can be answered without typing it again.
    manifest(pendingKey, '210240', text).then(function (done) {
      if (done) closeJustification();
    });
  }

  // The purchase import of the back office reads the XML: directly when it is
  // on this page, else from the hand-over it looks for when it opens.
  function importXml(chave) {
    return invoke('fiscal-mde-xml', { chaveAcesso: chave }).then(function (r) {
      var purchases = window.GestaoPurchases;
      if (purchases && typeof purchases.loadXml === 'function') return purchases.loadXml(r.xml);
      try {
        window.localStorage.setItem(PENDING_XML_KEY, JSON.stringify({ chaveAcesso: r.chaveAcesso, xml: r.xml }));
      } catch (e) {
        notify('Não foi possível enviar o XML à Entrada de Compras: ' + errorText(e), 'error');
        return;
      }
      notify('XML da NF-e enviado à Entrada de Compras (Gestão → Entrada de Compras XML) para conferência e importação.', 'success');
    }, function (e) {
      notify(errorText(e), 'error');
    });
  }

  function start() {
    if (!byId('mde-rows')) return;
    byId('btn-mde-sync').addEventListener('click', sync);
    byId('btn-mde-reload').addEventListener('click', load);
    byId('mde-just-close').addEventListener('click', closeJustification);
    byId('mde-just-cancel').addEventListener('click', closeJustification);
    byId('mde-just-confirm').addEventListener('click', confirmJustification);
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !byId('mde-just-modal').hidden) closeJustification();
    });
  }

  window.FiscalMdeUI = {
    load: load,
    sync: sync,
    pendingXmlKey: PENDING_XML_KEY,
    onTabOpen: function (tab) {
      if (tab === 'mde-recebidas') load();
    }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
