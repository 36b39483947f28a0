// The service-order page's cash controls: the footer's indicator and button,
// opening and closing the session. The state is read again whenever the
// window gains focus, and once more before each write, so that a session
// another screen opened or closed in between is never written over.
(function () {
  'use strict';

  function $(id) { return document.getElementById(id); }

  function invoke(channel, data) {
    if (!window.api) return Promise.reject(new Error('Interface do aplicativo indisponível.'));
    return data === undefined ? window.api.invoke(channel) : window.api.invoke(channel, data);
  }

  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind || 'info');
  }

  function numberOf(value) {
    if (typeof value === 'number') return isFinite(value) ? value : 0;
    var n = parseFloat(String(value === null || value === undefined ? '' : value).trim().replace(/\s/g, '').replace(',', '.'));
    return isFinite(n) ? n : 0;
  }

  function money(value) { return window.QvFormat.money(numberOf(value)); }

  // A typed amount by the shared Brazilian reader: "1.234,56", "12,5" and "12.50" read; "1.500" (a
  // thousand and five hundred to the cashier, or one and a half) has three decimals and is refused
  // rather than guessed; empty or unreadable text is no amount.
  function amountOf(text) {
    var read = window.QvNumber.money(text);
    return read.ok ? read.value : null;
  }

  function firstRow(reply) {
    if (Array.isArray(reply)) return reply[0] || null;
    return reply && typeof reply === 'object' ? reply : null;
  }

  // dialogSession: the session the open dialog shows, which a focus read does not move.
  var cash = { busy: false, mode: 'open', summary: null, session: null, dialogSession: null };

  function lastSession() {
    return invoke('get-ultimo-caixa').then(function (reply) { return firstRow(reply); });
  }

  function sessionOpen(row) {
    return !!row && String(row.STATUS || '').trim() === 'ABERTO';
  }

  function drawCash(row) {
    cash.session = row;
    var open = sessionOpen(row);
    var el = $('cash-status');
    el.textContent = open ? 'CAIXA ABERTO' : 'CAIXA FECHADO';
    el.classList.toggle('closed', !open);
    el.classList.toggle('open', open);
    $('btn-cash-toggle').textContent = open ? 'Fechar Caixa' : 'Abrir Caixa';
  }

  function loadCashState() {
    return lastSession().then(drawCash, function (error) {
      drawCash(null);
      toast('Não foi possível consultar o caixa: ' + (error && error.message ? error.message : ''), 'error');
    });
  }

  var SUMMARY_LABELS = [['valorAbertura', 'Abertura'], ['dinheiro', 'Dinheiro'], ['totalSangria', 'Sangrias'], ['totalSuprimento', 'Suprimentos'],
    ['pix', 'Pix'], ['debito', 'Débito'], ['credito', 'Crédito'], ['aPrazo', 'A prazo'], ['totalVendas', 'Total de vendas'],
    ['totalEsperadoEmCaixa', 'Esperado em caixa']];

  function openCashDialog() {
    if (cash.busy) return Promise.resolve();
    return lastSession().then(function (row) {
      drawCash(row);
      cash.dialogSession = row;
      var open = sessionOpen(row);
      cash.mode = open ? 'close' : 'open';
      $('os-cash-title').textContent = open ? 'Fechar Caixa' : 'Abrir Caixa';
      $('os-cash-open-box').hidden = open;
      $('os-cash-close-box').hidden = !open;
      $('os-cash-open-value').value = '';
      $('os-cash-open-print').checked = false;
      $('os-cash-close-print').checked = false;
      $('os-cash-close-value').value = '';
      $('os-cash-diff').textContent = '';
      if (!open) {
        $('os-cash-modal').hidden = false;
        $('os-cash-open-value').focus();
        return;
      }
      return invoke('get-caixa-summary', row.ID).then(function (reply) {
        cash.summary = (reply && reply.resumo) || {};
        $('os-cash-summary').innerHTML = SUMMARY_LABELS.map(function (pair) {
          return '<dt>' + pair[1] + '</dt><dd>' + money(cash.summary[pair[0]]) + '</dd>';
        }).join('');
        $('os-cash-modal').hidden = false;
        $('os-cash-close-value').focus();
      });
    }).catch(function (error) {
      toast('Não foi possível consultar o caixa: ' + (error && error.message ? error.message : ''), 'error');
    });
  }

  function drawCashDifference() {
    var diff = (amountOf($('os-cash-close-value').value) || 0) - numberOf(cash.summary && cash.summary.totalEsperadoEmCaixa);
    $('os-cash-diff').textContent = Math.abs(diff) < 0.005 ? 'Valores corretos!' : (diff > 0 ? 'Sobra: ' : 'Falta: ') + money(Math.abs(diff));
  }

  function confirmCash() {
    if (cash.busy) return Promise.resolve();
    var changed = 'O estado do caixa mudou. Feche esta janela e consulte novamente.';
    var opening = cash.mode === 'open';
    var box = opening ? $('os-cash-open-value') : $('os-cash-close-value');
    var value = amountOf(box.value);
    if (value === null || value < 0) {
      toast('Informe um valor válido, de 0 ou mais.', 'warning');
      box.focus();
      return Promise.resolve();
    }
    var noted = cash.dialogSession;
    var userId = null;
    var userName = '';
    cash.busy = true;
    return invoke('get-usuario-logado').then(function (user) {
      userId = user && user.id ? user.id : null;
      userName = user && user.nome ? String(user.nome) : '';
      return lastSession();
    }).then(function (row) {
      if (opening ? sessionOpen(row) : !(sessionOpen(row) && noted && row.ID === noted.ID)) { toast(changed, 'warning'); return; }
      var call = opening
        ? invoke('abrir-caixa', { valorAbertura: value, usuarioId: userId })
        : invoke('fechar-caixa', { sessionId: row.ID, valorInformado: value, usuarioId: userId });
      return call.then(function (reply) {
        var done = firstRow(reply);
        if (!done || !done.ID) { toast((reply && reply.message) || 'Operação não confirmada pelo sistema.', 'error'); return; }
        $('os-cash-modal').hidden = true;
        toast(opening ? 'Caixa aberto com sucesso!' : 'Caixa fechado com sucesso!', 'success');
        var receipt = null;
        if (window.CashReceipts && opening && $('os-cash-open-print').checked) {
          receipt = window.CashReceipts.print('movement', { TIPO: 'ABERTURA DE CAIXA', DATA_HORA: done.DATA_ABERTURA, VALOR: done.VALOR_ABERTURA,
            OBSERVACAO: 'Sessão #' + done.ID + ' — Operador: ' + userName });
        } else if (window.CashReceipts && !opening && $('os-cash-close-print').checked) {
          receipt = invoke('get-detalhes-fechamento', done.ID).then(function (details) {
            return window.CashReceipts.print('fechamento', { resumo: details && details.resumo });
          });
        }
        if (receipt) receipt.catch(function (e) { toast('Caixa confirmado. Falha ao imprimir: ' + e.message, 'error'); });
        return loadCashState();
      }, function (error) {
        // A refused opening or closing is the back end's own word, not a failed read of the state.
        toast(error && error.message ? error.message : String(error), 'error');
      });
    }).catch(function (error) {
      toast('Não foi possível consultar o caixa: ' + (error && error.message ? error.message : ''), 'error');
    }).then(function () { cash.busy = false; });
  }

  function start() {
    $('btn-cash-toggle').addEventListener('click', openCashDialog);
    $('btn-cash-cancel').addEventListener('click', function () { $('os-cash-modal').hidden = true; });
    $('btn-cash-confirm').addEventListener('click', confirmCash);
    $('os-cash-open-value').addEventListener('keydown', function (e) { if (e.key === 'Enter') confirmCash(); });
    $('os-cash-close-value').addEventListener('input', drawCashDifference);
    window.addEventListener('focus', loadCashState);
    loadCashState();
  }

  // The payment dialogs check the session through the same reads.
  window.OsCash = { lastSession: lastSession, sessionOpen: sessionOpen, refresh: loadCashState, amountOf: amountOf };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
