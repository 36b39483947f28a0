// Money and quantities are typed the Brazilian way ("9,49", "1.234,56",
// "R$ 1.234,56") or the way a keyboard's number pad gives them ("9.49"),
// whatever language the browser runs in. A number input would follow the
// browser (an English one reads "9,49" as 949), so every money and quantity
// field is a text field marked data-money or data-quantity, read here.
//
// The rules, the same as the back end's reader:
// - "R$" and blanks around the number are ignored; a leading "-" is kept;
// - one "," is the decimal separator, and any "." before it groups
//   thousands in threes ("1.234,56");
// - with no ",", one "." is the decimal separator ("9.49", "28.5") and two
//   or more group thousands ("1.234.567");
// - anything else ("9,4,9", "1e3", "abc", "") is not a number.
(function () {
  'use strict';

  var MONEY_INVALID = 'Valor inválido. Use o formato 1.234,56.';
  var QUANTITY_INVALID = 'Quantidade inválida.';
  var MONEY_PLACES = 'Use até 2 casas decimais.';
  var QUANTITY_PLACES = 'Use até 3 casas decimais.';
  var RATE_INVALID = 'Percentual inválido. Use o formato 8,8.';
  var RATE_PLACES = 'Use até 4 casas decimais.';
  var MONEY_NEGATIVE = 'O valor não pode ser negativo.';
  var QUANTITY_NEGATIVE = 'A quantidade não pode ser negativa.';
  var RATE_NEGATIVE = 'O percentual não pode ser negativo.';
  var MARKED = 'input[data-money], input[data-quantity], input[data-rate]';

  // {value, places} for a readable text, else null. `places` is the count of
  // decimals typed, so "1,50" has 2 even though its value is 1.5.
  function parse(text) {
    var s = String(text === undefined || text === null ? '' : text)
      .replace(/\u00a0/g, ' ')
      .trim()
      .replace(/^R\$\s*/i, '');
    var sign = '';
    if (/^[-+]/.test(s)) {
      sign = s[0] === '-' ? '-' : '';
      s = s.slice(1).replace(/^R\$\s*/i, '').trim();
    }
    if (s === '') return null;
    var whole;
    var fraction;
    var m;
    if ((m = /^(\d{1,3}(?:\.\d{3})+|\d+),(\d*)$/.exec(s)) || (m = /^(\d{1,3}(?:\.\d{3})*|\d*),(\d+)$/.exec(s))) {
      whole = m[1].replace(/\./g, '');
      fraction = m[2];
    } else if ((m = /^(\d{1,3}(?:\.\d{3}){2,})$/.exec(s))) {
      whole = m[1].replace(/\./g, '');
      fraction = '';
    } else if ((m = /^(\d*)(?:\.(\d*))?$/.exec(s)) && (m[1] !== '' || (m[2] || '') !== '')) {
      whole = m[1];
      fraction = m[2] || '';
    } else {
      return null;
    }
    var value = Number(sign + (whole === '' ? '0' : whole) + '.' + (fraction === '' ? '0' : fraction));
    if (!isFinite(value)) return null;
    if (value === 0) value = 0;  // no "-0"
    return { value: value, places: fraction.length };
  }

  function result(ok, value, error) {
    return ok ? { ok: true, value: value, error: '' } : { ok: false, value: null, error: error };
  }

  // Reais, at most two decimals: {ok, value, cents, error}.
  function money(text) {
    var p = parse(text);
    if (!p) return result(false, null, MONEY_INVALID);
    if (p.places > 2) return result(false, null, MONEY_PLACES);
    var r = result(true, p.value);
    r.cents = Math.round(p.value * 100);
    return r;
  }

  // A count, a weight or a measure, at most three decimals: {ok, value, error}.
  function quantity(text) {
    var p = parse(text);
    if (!p) return result(false, null, QUANTITY_INVALID);
    if (p.places > 3) return result(false, null, QUANTITY_PLACES);
    return result(true, Math.round(p.value * 1000) / 1000);
  }

  // A percentage or a rate ("8,8", "0,05", "2,5%"), at most four decimals:
  // {ok, value, error}.
  function rate(text) {
    var p = parse(String(text === undefined || text === null ? '' : text).replace(/\s*%\s*$/, ''));
    if (!p) return result(false, null, RATE_INVALID);
    if (p.places > 4) return result(false, null, RATE_PLACES);
    return result(true, Math.round(p.value * 10000) / 10000);
  }

  // A whole number (a count, a port, a document's number) from min to max
  // when they are given: {ok, value, error}, the error naming the field when
  // a label is given. A whole number has no decimals for a lone "." to be,
  // so "1.500" groups thousands here; "1,5", "1.5" and "1.5000" are refused
  // rather than rounded into another number. Blanks around it are ignored.
  function whole(text, min, max, label) {
    var source = text && typeof text === 'object' && 'value' in text ? text.value : text;
    var s = String(source === undefined || source === null ? '' : source).replace(/\u00a0/g, ' ').trim();
    var n = /^[-+]?(?:\d+|\d{1,3}(?:\.\d{3})+)$/.test(s) ? Number(s.replace(/\./g, '')) : NaN;
    if (n === 0) n = 0;  // no "-0"
    var ok = Number.isSafeInteger(n) &&
      (min === undefined || min === null || n >= min) && (max === undefined || max === null || n <= max);
    if (ok) return result(true, n);
    var range = min !== undefined && min !== null && max !== undefined && max !== null ? ' de ' + min + ' a ' + max
      : min !== undefined && min !== null ? ' a partir de ' + min
        : max !== undefined && max !== null ? ' até ' + max : '';
    return result(false, null, (label ? label + ': use' : 'Use') + ' um número inteiro' + range + '.');
  }

  function kindOf(input) {
    if (!input || !input.hasAttribute) return 'money';
    if (input.hasAttribute('data-quantity')) return 'quantity';
    if (input.hasAttribute('data-rate')) return 'rate';
    return 'money';
  }

  // The field's reading by its kind; an empty field reads as `empty` when
  // one is given (an optional field), else it is refused like any bad text.
  // A field marked data-unsigned (an amount that is paid, owed or taken off)
  // refuses a negative number in words, so it is never sent as another one.
  function read(input, empty) {
    var text = input && 'value' in input ? input.value : input;
    if (empty !== undefined && String(text === undefined || text === null ? '' : text).trim() === '') {
      return { ok: true, value: empty, cents: typeof empty === 'number' ? Math.round(empty * 100) : empty, error: '' };
    }
    var kind = kindOf(input);
    var r = kind === 'quantity' ? quantity(text) : kind === 'rate' ? rate(text) : money(text);
    if (r.ok && r.value < 0 && input && input.hasAttribute && input.hasAttribute('data-unsigned')) {
      return result(false, null, kind === 'quantity' ? QUANTITY_NEGATIVE : kind === 'rate' ? RATE_NEGATIVE : MONEY_NEGATIVE);
    }
    return r;
  }

  // The first marked field under `root` whose text cannot be read (an empty
  // one is the form's own business), as {input, error}; null when all read.
  function refusal(root) {
    var scope = root && root.querySelectorAll ? root : document;
    var list = scope.querySelectorAll(MARKED);
    for (var i = 0; i < list.length; i += 1) {
      var input = list[i];
      if (input.disabled || String(input.value || '').trim() === '') continue;
      var r = read(input);
      if (!r.ok) return { input: input, error: r.error };
    }
    return null;
  }

  // The number in the field's own form: "9,49" for money, "28,5" for a
  // quantity and "8,8" for a rate (only the decimals they have, up to three
  // and four).
  function format(value, kind, places) {
    var n = Number(value);
    if (value === null || value === undefined || value === '' || !isFinite(n)) return '';
    if (kind === 'quantity' || kind === 'rate') {
      var scale = kind === 'rate' ? 10000 : 1000;
      var q = (Math.round(n * scale) / scale).toFixed(places === undefined ? (kind === 'rate' ? 4 : 3) : places);
      if (places === undefined) q = q.replace(/\.?0+$/, '');
      return q.replace('.', ',');
    }
    return n.toFixed(places === undefined ? 2 : places).replace('.', ',');
  }

  // Marks a field as readable or not as it is left, with the reason beside
  // it, so a bad text is seen before anything is saved.
  function check(input) {
    if (!input || !input.hasAttribute) return;
    var text = String(input.value || '').trim();
    var r = text === '' ? { ok: true } : read(input);
    if (typeof input.setCustomValidity === 'function') input.setCustomValidity(r.ok ? '' : r.error);
    if (r.ok) {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('title');
    } else {
      input.setAttribute('aria-invalid', 'true');
      input.setAttribute('title', r.error);
    }
  }

  function prepare(input) {
    if (!input || input.__qvNumber) return;
    input.__qvNumber = true;
    if (input.getAttribute('type') === 'number') input.setAttribute('type', 'text');
    if (!input.hasAttribute('inputmode')) input.setAttribute('inputmode', 'decimal');
    if (!input.hasAttribute('autocomplete')) input.setAttribute('autocomplete', 'off');
  }

  function prepareAll(root) {
    var scope = root && root.querySelectorAll ? root : document;
    var list = scope.querySelectorAll(MARKED);
    for (var i = 0; i < list.length; i += 1) prepare(list[i]);
  }

  if (typeof document !== 'undefined') {
    document.addEventListener('focusin', function (event) {
      var t = event.target;
      if (t && t.matches && t.matches(MARKED)) prepare(t);
    });
    document.addEventListener('change', function (event) {
      var t = event.target;
      if (t && t.matches && t.matches(MARKED)) check(t);
    });
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', function () { prepareAll(document); });
    else prepareAll(document);
  }

  var api = {
    parse: parse,
    money: money,
    quantity: quantity,
    rate: rate,
    whole: whole,
    read: read,
    refusal: refusal,
    format: format,
    check: check,
    prepare: prepareAll,
  };
  if (typeof window !== 'undefined') window.QvNumber = api;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})();
