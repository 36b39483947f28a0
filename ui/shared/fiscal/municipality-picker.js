// MunicipalityPicker: a text field that finds an IBGE municipality by name
// ("fiscal-municipios-search") and offers the matches in its datalist as
// "Name — UF (code)"; the code goes into a hidden field only when one of the
// list's names is chosen. The fiscal settings and the company data screen
// share it for the emitter's address.
(function () {
  'use strict';

  function label(m) {
    return m.nome + ' — ' + m.uf + ' (' + m.codigo + ')';
  }

  function codeOf(text) {
    var m = /\((\d{7})\)\s*$/.exec(String(text));
    return m ? m[1] : '';
  }

  // {input, hidden, list} elements; uf(): the state to search in, or ''.
  function attach(opts) {
    var asked = null;
    function show(found) {
      opts.list.textContent = '';
      (Array.isArray(found) ? found : []).forEach(function (m) {
        var o = document.createElement('option');
        o.value = label(m);
        opts.list.appendChild(o);
      });
    }
    function search() {
      var typed = opts.input.value.trim();
      var code = codeOf(typed);
      opts.hidden.value = code;
      if (code !== '' || typed.length < 2) return Promise.resolve();
      var mine = typed;
      asked = mine;
      var uf = typeof opts.uf === 'function' ? String(opts.uf() || '').trim() : '';
      return window.api.invoke('fiscal-municipios-search', { uf: uf, texto: mine, limite: 20 })
        .then(function (found) { if (asked === mine) show(found); }, function () { show([]); });
    }
    opts.input.addEventListener('input', search);
    opts.input.addEventListener('change', search);
    return {
      // The stored code shown with its name; a code the list does not know as it is.
      fill: function (code, name, uf) {
        opts.hidden.value = code || '';
        if (!code) { opts.input.value = ''; return; }
        if (name) { opts.input.value = label({ nome: name, uf: uf || '', codigo: code }); return; }
        opts.input.value = '(' + code + ')';
        window.api.invoke('fiscal-municipios-search', { texto: code, limite: 1 }).then(function (found) {
          if (Array.isArray(found) && found[0] && opts.hidden.value === code) opts.input.value = label(found[0]);
        }, function () {});
      }
    };
  }

  window.MunicipalityPicker = { attach: attach, label: label, codeOf: codeOf };
})();
