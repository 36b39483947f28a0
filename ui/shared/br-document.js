// CPF and CNPJ fields: the number is shown in its mask as it is typed
// ("529.982.247-25", "11.222.333/0001-81") and checked by its two check
// digits when the field is left, by the same rules as the back end, so a
// mistyped number is seen before anything is saved. A field is marked
// data-document (its value, when given, names whose number it is: "do
// destinatário"); a blank one is left for the form to require or not.
(function () {
  'use strict';

  var CPF_INVALID = 'CPF inválido: confira os dígitos.';
  var CNPJ_INVALID = 'CNPJ inválido: confira os dígitos.';
  var LENGTH = 'CPF/CNPJ inválido: informe os 11 dígitos do CPF ou os 14 do CNPJ.';

  function digits(text) {
    return String(text === undefined || text === null ? '' : text).replace(/\D/g, '');
  }

  function allSame(d) {
    return /^(\d)\1*$/.test(d);
  }

  function cpfDigit(body) {
    var sum = 0;
    for (var i = 0; i < body.length; i += 1) sum += Number(body[i]) * (body.length + 1 - i);
    var r = sum % 11;
    return r < 2 ? 0 : 11 - r;
  }

  function cnpjDigit(body) {
    var sum = 0;
    var weight = 2;
    for (var i = body.length - 1; i >= 0; i -= 1) {
      sum += Number(body[i]) * weight;
      weight = weight === 9 ? 2 : weight + 1;
    }
    var r = sum % 11;
    return r < 2 ? 0 : 11 - r;
  }

  function validCpf(d) {
    return /^\d{11}$/.test(d) && !allSame(d) && cpfDigit(d.slice(0, 9)) === Number(d[9]) && cpfDigit(d.slice(0, 10)) === Number(d[10]);
  }

  function validCnpj(d) {
    return /^\d{14}$/.test(d) && !allSame(d) && cnpjDigit(d.slice(0, 12)) === Number(d[12]) && cnpjDigit(d.slice(0, 13)) === Number(d[13]);
  }

  // '' when valid or blank, else the reason; `whose` names the number where a
  // form holds several ("do destinatário": "CPF do destinatário inválido: …").
  function refusal(text, whose) {
    var why = plainRefusal(text);
    if (!why || !whose) return why;
    return why.replace(' inválido', ' ' + whose + ' inválido');
  }

  function plainRefusal(text) {
    var s = String(text === undefined || text === null ? '' : text);
    if (/[^\d.\-/\s]/.test(s)) return LENGTH;
    var d = digits(s);
    if (d === '') return '';
    if (d.length === 11) return validCpf(d) ? '' : CPF_INVALID;
    if (d.length === 14) return validCnpj(d) ? '' : CNPJ_INVALID;
    return LENGTH;
  }

  // The mask as far as the digits go: a CPF up to eleven, a CNPJ past them.
  function mask(text) {
    var s = String(text === undefined || text === null ? '' : text);
    if (/[^\d.\-/\s]/.test(s)) return s;
    var d = digits(s).slice(0, 14);
    if (d.length <= 11) {
      return d.replace(/^(\d{3})(\d)/, '$1.$2').replace(/^(\d{3})\.(\d{3})(\d)/, '$1.$2.$3')
        .replace(/^(\d{3})\.(\d{3})\.(\d{3})(\d)/, '$1.$2.$3-$4');
    }
    return d.replace(/^(\d{2})(\d{3})(\d{3})(\d{4})(\d{0,2})$/, function (m, a, b, c, e, f) {
      return a + '.' + b + '.' + c + '/' + e + (f ? '-' + f : '');
    });
  }

  function check(input) {
    var why = refusal(input.value, input.getAttribute('data-document') || '');
    if (typeof input.setCustomValidity === 'function') input.setCustomValidity(why);
    if (why) {
      input.setAttribute('aria-invalid', 'true');
      input.setAttribute('title', why);
    } else {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('title');
    }
    return why;
  }

  if (typeof document !== 'undefined') {
    document.addEventListener('input', function (event) {
      var t = event.target;
      if (!t || !t.matches || !t.matches('input[data-document]')) return;
      var masked = mask(t.value);
      if (masked !== t.value) {
        var atEnd = t.selectionStart === t.value.length;
        t.value = masked;
        if (atEnd && typeof t.setSelectionRange === 'function') t.setSelectionRange(masked.length, masked.length);
      }
    });
    document.addEventListener('change', function (event) {
      var t = event.target;
      if (t && t.matches && t.matches('input[data-document]')) check(t);
    });
  }

  var api = { refusal: refusal, mask: mask, check: check, validCpf: validCpf, validCnpj: validCnpj, digits: digits };
  if (typeof window !== 'undefined') window.QvDocument = api;
})();
