// Small pieces the fiscal page's panels and the fiscal dialogs of the point of
// sale and the service orders share: the element lookup, the toast with its
// console fallback, the call to the program (refused plainly when the bridge
// is missing), the texts of a failure, an element and a button builder that
// only ever set text (names and motives from outside show as text), and the
// pt-BR formats of money and of a stored date and time. Loaded before them.
(function () {
  'use strict';

  function byId(id) {
    return document.getElementById(id);
  }

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function notify(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind);
    else console.log('[' + (kind || 'info') + '] ' + message);
  }

  function invoke(channel, payload) {
    if (!window.api || typeof window.api.invoke !== 'function') return Promise.reject(new Error('Ponte IPC indisponível.'));
    return window.api.invoke(channel, payload);
  }

  // A failure's message, or the failure itself as text.
  function errorText(e) {
    return e && e.message ? e.message : String(e);
  }

  // The same, but nothing at all (no failure given) reads as an empty text.
  function messageOf(e) {
    return e && e.message ? e.message : text(e);
  }

  function el(tag, className, content) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (content !== undefined && content !== null) e.textContent = String(content);
    return e;
  }

  function button(label, className, handler) {
    var b = el('button', className, label);
    b.type = 'button';
    b.addEventListener('click', handler);
    return b;
  }

  // A button whose text follows a drawn icon (shared/icons.js).
  function iconButton(icon, label, className, handler) {
    return window.QvIcons.set(button(label, className, handler), icon, label);
  }

  function money(n) {
    var v = Number(n);
    return window.QvFormat.money(isFinite(v) ? v : 0);
  }

  // A stored document's kind as the shop names it. A row carries its kind as
  // "tipoDoc" or only as its model ("55", "65", "NFSE"); anything else is an
  // NFC-e, the counter's own document.
  function kindLabel(d) {
    var doc = d || {};
    if (doc.tipoDoc === 'NFSE' || doc.modelo === 'NFSE') return 'NFS-e';
    if (doc.tipoDoc === 'NFE' || doc.modelo === '55') return 'NF-e';
    return 'NFC-e';
  }

  // "2025-03-04T12:30:00" (or with a blank) as "04/03/2025 12:30"; anything else as given.
  function dateTime(value) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(String(value || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] + ' ' + m[4] + ':' + m[5] : String(value || '');
  }

  // Offers a file made in the page (a blob) for download under `name`.
  function offerDownload(blob, name) {
    var url = URL.createObjectURL(blob);
    var a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  }

  // Prints a page the back end wrote (a DANFE, a DANFSe) through the web view.
  function printHtml(html, title) {
    if (typeof window.openPrintHtmlWindow !== 'function' || !window.openPrintHtmlWindow(html, title)) {
      notify('Não foi possível abrir a impressão de ' + title + '.', 'error');
      return false;
    }
    return true;
  }

  // The stored document's DANFE or DANFSe, asked for by its id and printed.
  function printDocument(id, title) {
    return invoke('fiscal-get-danfe', { id: id }).then(function (r) {
      if (!r || typeof r.html !== 'string' || !r.html) throw new Error('página vazia');
      printHtml(r.html, title);
    }).catch(function (e) {
      notify('Erro ao gerar ' + title + ': ' + errorText(e), 'error');
    });
  }

  window.FiscalParts = {
    byId: byId,
    text: text,
    notify: notify,
    invoke: invoke,
    errorText: errorText,
    messageOf: messageOf,
    el: el,
    button: button,
    iconButton: iconButton,
    money: money,
    dateTime: dateTime,
    kindLabel: kindLabel,
    offerDownload: offerDownload,
    printHtml: printHtml,
    printDocument: printDocument
  };
})();
