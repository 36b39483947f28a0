// Dates are typed and shown as dd/mm/aaaa whatever the browser's language:
// a date input would follow the browser (mm/dd/yyyy in English), so every
// date field is a text field with a mask, marked data-date-field, and the
// page reads it back as the ISO date (aaaa-mm-dd) the back end takes.
(function () {
  'use strict';

  var PLACEHOLDER = 'dd/mm/aaaa';
  var INVALID = 'Data inválida. Use o formato dd/mm/aaaa.';
  var PLACEHOLDER_TIME = 'dd/mm/aaaa hh:mm';
  var INVALID_TIME = 'Data e hora inválidas. Use o formato dd/mm/aaaa hh:mm.';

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

  // A date with its time: the date's mask, a blank, then hh:mm.
  function maskTime(text) {
    var digits = String(text === undefined || text === null ? '' : text).replace(/\D/g, '').slice(0, 12);
    var day = mask(digits.slice(0, 8));
    if (digits.length <= 8) return day;
    var clock = digits.slice(8);
    return day + ' ' + (clock.length <= 2 ? clock : clock.slice(0, 2) + ':' + clock.slice(2));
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

  // '' for an empty field, "aaaa-mm-ddThh:mm" for a real day and time, else null.
  function toIsoTime(text) {
    var s = String(text === undefined || text === null ? '' : text).trim();
    if (s === '') return '';
    var m = /^(\d{2}\/\d{2}\/\d{4})\s+(\d{2}):(\d{2})$/.exec(s);
    if (!m) return null;
    var day = toIso(m[1]);
    if (!day || Number(m[2]) > 23 || Number(m[3]) > 59) return null;
    return day + 'T' + m[2] + ':' + m[3];
  }

  // The field's text for a stored date-time ("aaaa-mm-dd hh:mm…" or with a T).
  function fromIsoTime(iso) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(String(iso === undefined || iso === null ? '' : iso));
    return m ? m[3] + '/' + m[2] + '/' + m[1] + ' ' + m[4] + ':' + m[5] : fromIso(iso);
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

  function prepareTime(input) {
    prepare(input);
    input.removeAttribute('data-date-field');
    input.setAttribute('data-datetime-field', '');
    input.maxLength = 16;
    input.placeholder = PLACEHOLDER_TIME;
    return input;
  }

  function isTimeField(input) {
    return input.hasAttribute('data-datetime-field');
  }

  // What the back end takes from a field of either kind: '' when empty, the
  // ISO date or date-time, or null for text that is no real day (or hour).
  function valueOf(input) {
    return isTimeField(input) ? toIsoTime(input.value) : toIso(input.value);
  }

  function setValue(input, iso) {
    input.value = isTimeField(input) ? fromIsoTime(iso) : fromIso(iso);
  }

  // Re-masks on every edit and keeps the caret after the same digit.
  function onInput(event) {
    var input = event.target;
    if (!input || typeof input.matches !== 'function' || !input.matches('input[data-date-field], input[data-datetime-field]')) return;
    var value = input.value;
    var timed = isTimeField(input);
    // A date pasted in ISO form is the same day, not eight digits to re-cut.
    var masked;
    if (/^\s*\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2})?\s*$/.test(value)) masked = timed ? fromIsoTime(value.trim()) : fromIso(value.trim());
    else masked = timed ? maskTime(value) : mask(value);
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

  // Fields written in the markup get their settings once the page is read.
  function prepareMarked() {
    Array.prototype.forEach.call(document.querySelectorAll('input[data-date-field]'), prepare);
    Array.prototype.forEach.call(document.querySelectorAll('input[data-datetime-field]'), prepareTime);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', prepareMarked);
  else prepareMarked();

  window.QvDateField = {
    PLACEHOLDER: PLACEHOLDER,
    INVALID: INVALID,
    mask: mask,
    toIso: toIso,
    fromIso: fromIso,
    fromDate: fromDate,
    prepare: prepare,
    PLACEHOLDER_TIME: PLACEHOLDER_TIME,
    INVALID_TIME: INVALID_TIME,
    maskTime: maskTime,
    toIsoTime: toIsoTime,
    fromIsoTime: fromIsoTime,
    prepareTime: prepareTime,
    valueOf: valueOf,
    setValue: setValue
  };
})();
