// Back office, Cadastros > Movimentação Comercial > "Trocas & Vales": the
// latest exchanges recorded at the checkout, how many and how much they gave
// back, and the voucher of each one printed again.
(function () {
  'use strict';

  var G = window.Gestao;
  var LIMIT = 100;
  var RESOLUTIONS = { VALE_CREDITO: 'Vale-crédito', TROCA_DIRETA: 'Troca direta', ESTORNO_DINHEIRO: 'Estorno em dinheiro' };

  var el = {};
  var bound = false;
  var loadRun = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function amount(value) {
    var n = typeof value === 'number' ? value : G.parseDecimal(text(value));
    return isFinite(n) ? n : 0;
  }

  function money(value) {
    return window.QvFormat.money(amount(value));
  }

  function cell(row, value, className) {
    var td = document.createElement('td');
    td.textContent = text(value);
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  function reprint(exchange, button) {
    G.busy(button, function () {
      return window.api.invoke('exchanges-print-voucher', { id: exchange.ID });
    }).then(function (reply) {
      if (!reply || typeof reply.html !== 'string' || !window.openPrintHtmlWindow(reply.html, 'Vale Troca ' + text(exchange.CODIGO_VALE))) {
        G.toast('Não foi possível abrir o vale para impressão.', 'error');
      }
    }, function (error) {
      G.toast(G.errorText(error), 'error');
    });
  }

  function render(rows) {
    el.body.textContent = '';
    var total = 0;
    rows.forEach(function (r) {
      total += amount(r.VALOR_DEVOLVIDO);
      var tr = document.createElement('tr');
      tr.setAttribute('data-id', text(r.ID));
      cell(tr, '#' + text(r.ID));
      cell(tr, '#' + text(r.ID_VENDA_ORIGEM));
      cell(tr, text(r.CLIENTE_NOME).trim() || 'Consumidor');
      cell(tr, r.CODIGO_VALE);
      cell(tr, RESOLUTIONS[text(r.TIPO_RESOLUCAO)] || r.TIPO_RESOLUCAO);
      cell(tr, money(r.VALOR_DEVOLVIDO), 'num');
      var actions = cell(tr, '', 'actions');
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn-secondary btn-small';
      button.textContent = 'Reimprimir';
      button.addEventListener('click', function () { reprint(r, button); });
      actions.appendChild(button);
      el.body.appendChild(tr);
    });
    if (rows.length === 0) {
      var empty = document.createElement('tr');
      var td = cell(empty, 'Nenhuma troca registrada.');
      td.colSpan = 7;
      el.body.appendChild(empty);
    }
    el.summary.textContent = rows.length + (rows.length === 1 ? ' troca' : ' trocas') + ' — Total devolvido: ' + money(Math.round(total * 100) / 100);
  }

  function load() {
    el.table.removeAttribute('data-loaded');
    return loadRun(function () {
      return window.api.invoke('exchanges-list', { limit: LIMIT });
    }).then(function (rows) {
      render(Array.isArray(rows) ? rows : []);
      el.table.setAttribute('data-loaded', '1');
    }, function (error) {
      el.body.textContent = '';
      el.summary.textContent = '';
      G.toast(G.errorText(error), 'error');
    });
  }

  function bind() {
    if (bound) return;
    bound = true;
    el.table = byId('trocas-table');
    el.body = byId('trocas-body');
    el.summary = byId('trocas-resumo');
    loadRun = G.latestOnly();
  }

  window.GestaoExchanges = {
    show: function () {
      bind();
      return load();
    }
  };
})();
