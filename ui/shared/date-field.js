// Dates are typed and shown as dd/mm/aaaa whatever the browser's language:
// a date input would follow the browser (mm/dd/yyyy in English), so every
// date field is a text field with a mask, marked data-date-field, and the
// page reads it back as the ISO date (aaaa-mm-dd) the back end takes.
(function () {
  'use strict';

  var PLACEHOLDER = 'dd/mm/aaaa';
  var INVALID = 'Data inválida. Use o formato dd/mm/aaaa.';

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // Digits only, at most eight, with the slashes put in as they are reached.
  function mask(text) {
    var digits = String(text === undefined || text === null ? '' : text).replace(/\D/g, '').slice(0, 8);
    if (digits.length <= 2) return digits;
    if (digits.length <= 4) return digits.slice(0, 2) + '/' + digits.slice(2);
    return digits.slice(0, 2) + '/' + digits.slice(2, 4) + '/' + digits.slice(4);
  }

  // '' for an empty field, the ISO date for a real calendar day, else null.
  function toIso(text) {
    var s = String(text === undefined || text === null ? '' : text).trim();
    if (s === '') return '';
    var m = /^(\d{2})\/(\d{2})\/(\d{4})$/.exec(s);
    if (!m) return null;
    var d = Number(m[1]);
    var mo = Number(m[2]);
    var y = Number(m[3]);
    if (y < 1900) return null;
    var date = new Date(y, mo - 1, d);
    if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
    return m[3] + '-' + m[2] + '-' + m[1];
  }

  // The field's text for an ISO date (a date-time keeps its date only).
  function fromIso(iso) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(iso === undefined || iso === null ? '' : iso));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : '';
  }

  function fromDate(date) {
    return pad(date.getDate()) + '/' + pad(date.getMonth() + 1) + '/' + date.getFullYear();
  }

  // Gives a text input the field's settings; fields made by scripts call it.
  function prepare(input) {
    input.type = 'text';
    input.setAttribute('data-date-field', '');
    input.inputMode = 'numeric';
    input.maxLength = 10;
    input.placeholder = PLACEHOLDER;
    input.autocomplete = 'off';
    input.spellcheck = false;
    return input;
  }

  // Re-masks on every edit and keeps the caret after the same digit.
  function onInput(event) {
    var input = event.target;
    if (!input || typeof input.matches !== 'function' || !input.matches('input[data-date-field]')) return;
    var value = input.value;
    // A date pasted in ISO form is the same day, not eight digits to re-cut.
    var masked = /^\s*\d{4}-\d{2}-\d{2}\s*$/.test(value) ? fromIso(value.trim()) : mask(value);
    if (masked === value) return;
    var caret = typeof input.selectionStart === 'number' ? input.selectionStart : value.length;
    var digitsBefore = value.slice(0, caret).replace(/\D/g, '').length;
    input.value = masked;
    var position = 0;
    var seen = 0;
    while (position < masked.length && seen < digitsBefore) {
      if (/\d/.test(masked.charAt(position))) seen += 1;
      position += 1;
    }
    try {
      input.setSelectionRange(position, position);
    } catch (ignored) {
      // a field that is not focused has no caret to keep
    }
  }

  // Capture: the mask is applied before the page's own input handlers read the field.
  document.addEventListener('input', onInput, true);

  window.QvDateField = {
    PLACEHOLDER: PLACEHOLDER,
    INVALID: INVALID,
    mask: mask,
    toIso: toIso,
    fromIso: fromIso,
    fromDate: fromDate,
    prepare: prepare
  };
})();
