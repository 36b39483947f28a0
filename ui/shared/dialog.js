// The app's own dialogs for the pages that have none of their own: a question,
// a message, and a small form whose fields are checked where they are typed.
// The browser's prompt, alert and confirm are never used: they block the page,
// show the browser's language and cannot refuse a bad value at the field.
(function () {
  'use strict';

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // Builds the overlay and resolves with what close() is given; Escape and
  // "Cancelar" close it with null.
  function open(build, options) {
    return new Promise(function (resolve) {
      var overlay = el('div', 'qv-dialog-overlay');
      var box = el('div', 'qv-dialog');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      if (options.id) box.id = options.id;
      if (options.title) {
        var title = el('h2', null, options.title);
        title.id = (options.id || 'qv-dialog') + '-title';
        box.setAttribute('aria-labelledby', title.id);
        box.appendChild(title);
      }
      overlay.appendChild(box);
      var done = false;
      var back = document.activeElement;
      function close(value) {
        if (done) return;
        done = true;
        window.removeEventListener('keydown', onKey, true);
        overlay.remove();
        if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
        resolve(value);
      }
      // Listened for on the window before anything on the page: a question
      // over a form is the only one to answer Escape and Tab, so the form
      // below neither closes with it nor pulls the focus back.
      function onKey(event) {
        if (event.key !== 'Escape' && event.key !== 'Tab') return;
        if (topModal() !== box) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        if (event.key === 'Escape') close(null);
        else trapTab(box, event.shiftKey);
      }
      window.addEventListener('keydown', onKey, true);
      build(box, close);
      document.body.appendChild(overlay);
      var first = box.querySelector('input, select, button.primary');
      if (first) first.focus();
    });
  }

  // The dialog drawn last is the one on top: every overlay is appended to
  // the end of the page, after the page's own dialogs.
  function topModal() {
    var all = document.querySelectorAll('[aria-modal="true"]');
    for (var i = all.length - 1; i >= 0; i -= 1) {
      if (!all[i].hidden && all[i].getClientRects().length) return all[i];
    }
    return null;
  }

  var FOCUSABLE = 'input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled])';

  function trapTab(box, backwards) {
    var list = Array.prototype.filter.call(box.querySelectorAll(FOCUSABLE), function (n) {
      return n.getClientRects().length > 0;
    });
    if (!list.length) return;
    var at = list.indexOf(document.activeElement);
    var next = backwards ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
    list[next].focus();
  }

  function actions(box, close, yesLabel, onYes, noLabel) {
    var row = el('div', 'qv-dialog-actions');
    if (noLabel !== false) {
      var no = el('button', null, noLabel || 'Cancelar');
      no.type = 'button';
      no.setAttribute('data-dialog', 'cancel');
      no.addEventListener('click', function () { close(null); });
      row.appendChild(no);
    }
    var yes = el('button', 'primary', yesLabel || 'Confirmar');
    yes.type = 'button';
    yes.setAttribute('data-dialog', 'ok');
    yes.addEventListener('click', onYes);
    row.appendChild(yes);
    box.appendChild(row);
    return yes;
  }

  function askToConfirm(text, options) {
    var o = options || {};
    return open(function (box, close) {
      box.appendChild(el('p', 'qv-dialog-text', text));
      actions(box, close, o.yesLabel || 'Confirmar', function () { close(true); }, o.noLabel);
    }, o).then(function (v) { return v === true; });
  }

  function message(text, options) {
    var o = options || {};
    return open(function (box, close) {
      var lines = Array.isArray(text) ? text : [text];
      lines.forEach(function (line) { box.appendChild(el('p', 'qv-dialog-text', line)); });
      actions(box, close, o.yesLabel || 'OK', function () { close(true); }, false);
    }, o).then(function () { return undefined; });
  }

  // fields: [{ name, label, type: 'text' | 'select', value, options: [{ value, label }],
  //            placeholder, inputMode, check(value, all) -> error text or '' }]
  // Resolves with { name: value } once every field passes its check, or null.
  function form(options) {
    var o = options || {};
    return open(function (box, close) {
      if (o.text) box.appendChild(el('p', 'qv-dialog-text', o.text));
      var inputs = {};
      var errors = {};
      (o.fields || []).forEach(function (f) {
        var label = el('label', 'qv-dialog-field');
        label.appendChild(el('span', null, f.label));
        var input;
        if (f.type === 'select') {
          input = el('select');
          (f.options || []).forEach(function (opt) {
            var option = el('option', null, opt.label);
            option.value = String(opt.value);
            input.appendChild(option);
          });
        } else {
          input = el('input');
          input.type = 'text';
          input.autocomplete = 'off';
          if (f.placeholder) input.placeholder = f.placeholder;
          if (f.inputMode) input.inputMode = f.inputMode;
        }
        input.name = f.name;
        input.id = (o.id || 'qv-dialog') + '-' + f.name;
        if (f.value !== undefined && f.value !== null) input.value = String(f.value);
        label.appendChild(input);
        var error = el('p', 'qv-dialog-error');
        error.id = input.id + '-error';
        error.setAttribute('role', 'alert');
        label.appendChild(error);
        input.setAttribute('aria-describedby', error.id);
        input.addEventListener('input', function () { error.textContent = ''; label.classList.remove('invalid'); });
        input.addEventListener('keydown', function (event) {
          if (event.key === 'Enter' && f.type !== 'select') { event.preventDefault(); submit(); }
        });
        inputs[f.name] = input;
        errors[f.name] = { node: error, label: label, field: f };
        box.appendChild(label);
      });
      function values() {
        var out = {};
        Object.keys(inputs).forEach(function (name) { out[name] = inputs[name].value; });
        return out;
      }
      function submit() {
        var all = values();
        var firstBad = null;
        Object.keys(errors).forEach(function (name) {
          var e = errors[name];
          var text = typeof e.field.check === 'function' ? (e.field.check(all[name], all) || '') : '';
          e.node.textContent = text;
          e.label.classList.toggle('invalid', text !== '');
          if (text && !firstBad) firstBad = inputs[name];
        });
        if (firstBad) { firstBad.focus(); return; }
        close(all);
      }
      actions(box, close, o.yesLabel || 'Confirmar', submit, o.noLabel);
    }, o);
  }

  window.QvDialog = { confirm: askToConfirm, message: message, form: form };
})();
