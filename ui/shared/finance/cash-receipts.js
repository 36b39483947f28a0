// Prints the cash session's receipts (opening, deposits, withdrawals and the
// closing) through the back end's receipt channels.
(function () {
  'use strict';

  var CHANNELS = {
    movement: 'handle-print-movement-receipt',
    fechamento: 'handle-print-fechamento'
  };
  var PAGE_MODES = { HTML_PREVIEW: true, HTML_FALLBACK: true };

  // kind: "movement" with {TIPO, DATA_HORA, VALOR, OBSERVACAO}, or
  // "fechamento" with the closing details' "resumo".
  function print(kind, data) {
    var channel = CHANNELS[kind];
    if (!channel) return Promise.reject(new Error('Tipo de comprovante desconhecido.'));
    return window.api.invoke(channel, data).then(function (reply) {
      if (reply && reply.success === false) throw new Error(reply.message || 'Falha ao imprimir.');
      // The bridge does not print these channels' pages: without a thermal
      // route (or when it refused the job) the page still has to be printed.
      if (reply && PAGE_MODES[reply.mode] && typeof reply.html === 'string' && reply.html !== '' &&
          typeof window.openPrintHtmlWindow === 'function') {
        window.openPrintHtmlWindow(reply.html, true);
      }
      return reply;
    });
  }

  window.CashReceipts = { print: print };
})();
