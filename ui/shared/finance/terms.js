// The shop's payment rules and the instalment plan, computed on screen with
// the same arithmetic as the back end, which recomputes and checks it: what
// the operator confirms here is exactly what the sale will store.
(function () {
  'use strict';

  var MAX_CENTS = 99999999999;
  var TEXT = {
    rate: 'As taxas devem estar entre 0 e 100%.',
    decimals: 'Use até quatro casas decimais nas taxas.',
    days: 'Informe de 0 a 3650 dias para o vencimento.',
    lateType: 'Tipo de juros inválido.',
    money: 'Valor monetário inválido.',
    cardCount: 'Quantidade de parcelas do cartão inválida.',
    count: 'Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela.',
    due: 'Data de vencimento inválida.',
    interval: 'Intervalo inválido.'
  };
  var RATE_KEYS = ['debit', 'credit', 'creditInstallment', 'purchaseRate', 'lateRate'];

  function toNumber(value) {
    if (typeof value === 'number') return value;
    if (typeof value === 'string' && value.trim() !== '') return Number(value.trim().replace(',', '.'));
    return 0;
  }

  // Half away from zero, as the back end rounds money.
  function round(x) {
    return x < 0 ? -Math.round(-x) : Math.round(x);
  }

  function settings(raw) {
    var source = raw && typeof raw === 'object' ? raw : {};
    var rules = {};
    RATE_KEYS.forEach(function (key) {
      var value = source[key] === undefined || source[key] === null ? 0 : toNumber(source[key]);
      if (!isFinite(value) || value < 0 || value > 100) throw new Error(TEXT.rate);
      if (Math.abs(value * 10000 - Math.round(value * 10000)) > 1e-6) throw new Error(TEXT.decimals);
      rules[key] = value;
    });
    var days = source.dueDays === undefined || source.dueDays === null ? 0 : toNumber(source.dueDays);
    if (!isFinite(days) || days < 0 || days > 3650 || Math.floor(days) !== days) throw new Error(TEXT.days);
    rules.dueDays = days;
    var lateType = source.lateType === undefined || source.lateType === null || source.lateType === '' ? 'simples' : source.lateType;
    if (lateType !== 'simples' && lateType !== 'compostos') throw new Error(TEXT.lateType);
    rules.lateType = lateType;
    return rules;
  }

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function isoDate(date) {
    return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate());
  }

  function addDays(base, days) {
    var d = new Date(base.getFullYear(), base.getMonth(), base.getDate());
    d.setDate(d.getDate() + days);
    return d;
  }

  function defaultDue(rules, today) {
    return isoDate(addDays(today || new Date(), rules.dueDays || 0));
  }

  function validDate(text) {
    if (typeof text !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(text.slice(0, 10))) return false;
    var y = Number(text.slice(0, 4));
    var m = Number(text.slice(5, 7));
    var d = Number(text.slice(8, 10));
    var date = new Date(y, m - 1, d);
    return date.getFullYear() === y && date.getMonth() === m - 1 && date.getDate() === d;
  }

  function cents(amount) {
    var value = toNumber(amount);
    if (!isFinite(value) || value < 0) throw new Error(TEXT.money);
    var c = Math.round((value + Number.EPSILON) * 100);
    if (c > MAX_CENTS) throw new Error(TEXT.money);
    return c;
  }

  // request: {aPrazo, debito, credito, creditCount, count, firstDue, interval, dues}
  function plan(request, rules, today) {
    var principal = cents(request.aPrazo || 0);
    var creditCount = request.creditCount === undefined ? 1 : Number(request.creditCount);
    if (!isFinite(creditCount) || Math.floor(creditCount) !== creditCount || creditCount < 1 || creditCount > 60) {
      throw new Error(TEXT.cardCount);
    }
    var interest = round(principal * rules.purchaseRate / 100);
    var total = principal + interest;
    var installments = [];
    if (principal > 0) {
      var count = Number(request.count === undefined ? 1 : request.count);
      if (!isFinite(count) || Math.floor(count) !== count || count < 1 || count > 60 || total < count) throw new Error(TEXT.count);
      var interval = Number(request.interval === undefined || request.interval === '' ? 0 : request.interval);
      if (!isFinite(interval) || Math.floor(interval) !== interval || interval < 0 || interval > 3650) throw new Error(TEXT.interval);
      var first = request.firstDue || defaultDue(rules, today);
      if (!validDate(first)) throw new Error(TEXT.due);
      var firstDate = new Date(Number(first.slice(0, 4)), Number(first.slice(5, 7)) - 1, Number(first.slice(8, 10)));
      var dues = Array.isArray(request.dues) && request.dues.length === count ? request.dues : null;
      var base = Math.floor(total / count);
      var rest = total - base * count;
      for (var n = 1; n <= count; n += 1) {
        var due = dues ? dues[n - 1] : isoDate(addDays(firstDate, interval * (n - 1)));
        if (due === undefined || due === null || due === '') due = defaultDue(rules, today);
        if (!validDate(due)) throw new Error(TEXT.due);
        installments.push({ number: n, value: (n === count ? base + rest : base) / 100, due: due.slice(0, 10) });
      }
    }
    var debit = cents(request.debito || 0);
    var credit = cents(request.credito || 0);
    var creditRate = creditCount >= 2 ? rules.creditInstallment : rules.credit;
    var fees = round(debit * rules.debit / 100) + round(credit * creditRate / 100);
    return {
      principal: principal / 100,
      interest: interest / 100,
      total: total / 100,
      rules: rules,
      creditCount: creditCount,
      installments: installments,
      cardFees: fees / 100
    };
  }

  window.FinanceTerms = { settings: settings, plan: plan, defaultDue: defaultDue, isoDate: isoDate };
})();
