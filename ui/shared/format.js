// How every screen shows money and dates, and how it words a failure: one
// place, so a list, a total and a printout of the same sale agree.
// Money is "R$ 1.234,56" whatever the browser's language; a day is
// dd/mm/aaaa and a moment dd/mm/aaaa hh:mm.
(function () {
  'use strict';

  var currency = new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' });
  var decimal = {};

  function numberOf(value) {
    if (typeof value === 'number') return isFinite(value) ? value : 0;
    if (value === null || value === undefined || value === '') return 0;
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

  // The currency form puts a no-break space after "R$"; a plain one reads the
  // same and matches what the printouts and the tests compare against.
  function money(value) {
    return currency.format(numberOf(value)).replace(/\u00a0/g, ' ');
  }

  function number(value, places) {
    var p = places === undefined ? 2 : places;
    if (!decimal[p]) decimal[p] = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: p, maximumFractionDigits: p });
    return decimal[p].format(numberOf(value));
  }

  // A quantity as kept (up to three decimals), without trailing zeros: 2, 1,25, 0,375.
  var quantities = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 3 });
  function quantity(value) {
    return quantities.format(numberOf(value));
  }

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // Stored dates come as "aaaa-mm-dd", "aaaa-mm-dd hh:mm:ss" or with a T and
  // fractions; a Date is shown in the machine's time. Anything else is shown
  // as given (an empty value as nothing), never as "Invalid Date".
  function parts(value) {
    if (value instanceof Date) {
      if (isNaN(value.getTime())) return null;
      return { y: value.getFullYear(), mo: pad(value.getMonth() + 1), d: pad(value.getDate()), h: pad(value.getHours()), mi: pad(value.getMinutes()), timed: true };
    }
    var m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(String(value === null || value === undefined ? '' : value).trim());
    if (!m) return null;
    return { y: m[1], mo: m[2], d: m[3], h: m[4], mi: m[5], timed: m[4] !== undefined };
  }

  function date(value) {
    var p = parts(value);
    if (!p) return value === null || value === undefined ? '' : String(value);
    return p.d + '/' + p.mo + '/' + p.y;
  }

  function dateTime(value) {
    var p = parts(value);
    if (!p) return value === null || value === undefined ? '' : String(value);
    return p.d + '/' + p.mo + '/' + p.y + (p.timed ? ' ' + p.h + ':' + p.mi : '');
  }

  // A failure in the back end's own words when it gave any (a rejected call's
  // message, a reply's "message" or "error"), else the screen's own text.
  function refusal(error, fallback) {
    var text = '';
    if (typeof error === 'string') text = error;
    // A fault of the page's own script (a TypeError and the like) is no
    // reason the owner can act on: the screen's text stands for it.
    else if (error && /^(Type|Reference|Range|Syntax)Error$/.test(error.name || '')) text = '';
    else if (error && typeof error.message === 'string') text = error.message;
    else if (error && typeof error.error === 'string') text = error.error;
    text = text.trim();
    return text !== '' ? text : (fallback || '');
  }

  // A stored code in words, for codes no screen has a label for: "CAIXA_GERAL"
  // reads "Caixa geral". A text that is not a code stays as typed.
  function words(code) {
    var s = String(code === undefined || code === null ? '' : code).trim();
    if (!/^[A-Z0-9_]+$/.test(s) || !/[A-Z]/.test(s)) return s;
    var w = s.replace(/_+/g, ' ').toLowerCase();
    return w.charAt(0).toUpperCase() + w.slice(1);
  }

  window.QvFormat = {
    words: words,
    money: money,
    number: number,
    quantity: quantity,
    date: date,
    dateTime: dateTime,
    refusal: refusal
  };
})();
