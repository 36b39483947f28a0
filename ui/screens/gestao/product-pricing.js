// The margin fields of the product dialog: cost, sale price, the margin as a
// percentage and as an amount, kept in step. Everything is worked out in
// cents so that 5,00 with 99,8 % gives exactly 9,99; the back end stores the
// prices and the margin the form sends and computes nothing of its own.
(function () {
  'use strict';

  var TEXT = {
    needCost: 'Informe a compra',
    belowCost: 'Venda abaixo do valor de compra.',
    negative: 'O valor de venda não pode ser negativo.'
  };

  // A typed amount as a number by the shared Brazilian reader: "5,00",
  // "5.00" or "5" are 5, "1.234,56" is 1234.56; blank is 0; anything else
  // is NaN, the same texts the back end refuses.
  function parseAmount(text) {
    var s = String(text === undefined || text === null ? '' : text).trim();
    if (s === '') return 0;
    var read = window.QvNumber.parse(s);
    return read ? read.value : NaN;
  }

  // Reais to cents with a small epsilon, so 4.35 x 100 = 434.99999 is 435.
  function toCents(reais) {
    if (!isFinite(reais)) return NaN;
    var sign = reais < 0 ? -1 : 1;
    return sign * Math.round(Math.abs(reais) * 100 + 1e-7);
  }

  function centsText(cents) {
    var negative = cents < 0;
    var abs = Math.abs(Math.round(cents));
    var whole = Math.floor(abs / 100);
    var frac = abs % 100;
    return (negative ? '-' : '') + whole + ',' + (frac < 10 ? '0' : '') + frac;
  }

  // An amount in reais as "R$ 1234,56"; anything that is not a number shows as zero.
  function money(value) {
    var n = Number(value);
    return window.QvFormat.money(toCents(isFinite(n) ? n : 0) / 100);
  }

  function percentText(value) {
    var rounded = Math.round(value * 100) / 100;
    var text = rounded.toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
    return text.replace('.', ',');
  }

  // Difference and percentage of a sale price over a cost, both in cents.
  function marginOf(costCents, saleCents) {
    var diff = saleCents - costCents;
    return {
      diffCents: diff,
      percent: costCents > 0 ? (diff / costCents) * 100 : null,
      belowCost: saleCents < costCents
    };
  }

  // The percentage taken to 4 decimals, as a price table takes it, makes the
  // product a whole number of millionths of a cent: in binary 650 x 1,15 is
  // 747,4999..., and the half cent it really is would round down.
  function saleFromPercent(costCents, percent) {
    var millionths = costCents * (1000000 + Math.round(percent * 10000));
    var sign = millionths < 0 ? -1 : 1;
    return sign * Math.round(Math.abs(millionths) / 1000000);
  }

  function saleFromAmount(costCents, amountCents) {
    return costCents + amountCents;
  }

  // Wires the four inputs (and a hint element) of one form. The sale price
  // follows the margin fields as they are typed; the margin fields follow
  // the prices. Returns { refresh, margin } for the dialog.
  function attach(ids) {
    var byId = function (id) { return document.getElementById(id); };
    var cost = byId(ids.cost);
    var sale = byId(ids.sale);
    var percent = byId(ids.percent);
    var amount = byId(ids.amount);
    var hint = byId(ids.hint);

    function setHint(text, kind) {
      if (!hint) return;
      hint.textContent = text;
      hint.classList.toggle('warning', kind === 'warning');
      hint.classList.toggle('error', kind === 'error');
    }

    function costCents() {
      return toCents(parseAmount(cost.value));
    }

    function showBelow(saleCents, cCents) {
      if (saleCents < cCents) setHint(TEXT.belowCost, 'warning');
      else setHint('', '');
    }

    // Prices changed: the margin fields are recomputed.
    function refresh() {
      var c = costCents();
      var s = toCents(parseAmount(sale.value));
      if (!isFinite(c) || !isFinite(s)) {
        setHint('', '');
        return;
      }
      var m = marginOf(c, s);
      amount.value = centsText(m.diffCents);
      percent.value = m.percent === null ? '' : percentText(m.percent);
      percent.placeholder = m.percent === null ? TEXT.needCost : '';
      if (m.percent === null && c <= 0) setHint(TEXT.needCost, '');
      else showBelow(s, c);
    }

    function applySale(cents, c) {
      if (cents < 0) {
        setHint(TEXT.negative, 'error');
        return;
      }
      sale.value = centsText(cents);
      showBelow(cents, c);
    }

    function onPercent() {
      var c = costCents();
      if (!isFinite(c) || c <= 0) {
        setHint(TEXT.needCost, 'error');
        return;
      }
      var p = parseAmount(percent.value);
      if (!isFinite(p)) return;
      var cents = saleFromPercent(c, p);
      applySale(cents, c);
      if (cents >= 0) amount.value = centsText(cents - c);
    }

    function onAmount() {
      var c = costCents();
      if (!isFinite(c)) return;
      var a = toCents(parseAmount(amount.value));
      if (!isFinite(a)) return;
      var cents = saleFromAmount(c, a);
      applySale(cents, c);
      if (cents >= 0 && c > 0) percent.value = percentText(marginOf(c, cents).percent);
      else if (c <= 0) setHint(cents >= 0 ? TEXT.needCost : TEXT.negative, cents >= 0 ? '' : 'error');
    }

    cost.addEventListener('input', refresh);
    sale.addEventListener('input', refresh);
    percent.addEventListener('input', onPercent);
    amount.addEventListener('input', onAmount);

    return {
      refresh: refresh,
      // The margin percentage the form sends: 0 without a cost.
      margin: function () {
        var c = costCents();
        var s = toCents(parseAmount(sale.value));
        if (!isFinite(c) || !isFinite(s) || c <= 0) return 0;
        var p = marginOf(c, s).percent;
        return Math.round(p * 100) / 100;
      }
    };
  }

  window.ProductPricing = {
    TEXT: TEXT,
    parseAmount: parseAmount,
    toCents: toCents,
    centsText: centsText,
    money: money,
    percentText: percentText,
    marginOf: marginOf,
    saleFromPercent: saleFromPercent,
    saleFromAmount: saleFromAmount,
    attach: attach
  };
})();
