// The "Condições de pagamento" dialog: instalments on the customer's account
// and on the credit card, with their due dates, before a sale or an order is
// finished. It answers the plan the operator confirmed, or null.
(function () {
  'use strict';

  var open = false;
  var DUE_INVALID = 'Data de vencimento inválida.';

  // The dialog drawn last is on top; overlays go to the end of the page.
  function topModal() {
    var all = document.querySelectorAll('[aria-modal="true"]');
    for (var i = all.length - 1; i >= 0; i -= 1) {
      if (!all[i].hidden && all[i].getClientRects().length) return all[i];
    }
    return null;
  }

  function money(value) {
    return window.QvFormat.money(Number(value || 0));
  }

  function amount(value) {
    if (typeof value === 'number') return value;
    if (typeof value === 'string' && value.trim() !== '') return Number(value.replace(/\./g, '').replace(',', '.'));
    return 0;
  }

  function field(labelText, input) {
    var label = document.createElement('label');
    label.className = 'finance-checkout-field';
    var span = document.createElement('span');
    span.textContent = labelText;
    label.appendChild(span);
    label.appendChild(input);
    return label;
  }

  // Whole numbers in a text field: a number field would answer a bad entry
  // with the browser's own bubble, in the browser's language; the plan's
  // checks give the Portuguese message instead.
  function numberInput(id, maxDigits, value) {
    var input = document.createElement('input');
    input.type = 'text';
    input.inputMode = 'numeric';
    input.autocomplete = 'off';
    input.id = id;
    input.maxLength = maxDigits;
    input.value = String(value);
    return input;
  }

  function dateInput(iso) {
    var input = window.QvDateField.prepare(document.createElement('input'));
    input.value = window.QvDateField.fromIso(iso);
    return input;
  }

  // A due date as the plan takes it: the ISO date, '' when empty, and the
  // text as typed when it is no date, which the plan refuses.
  function dueOf(input) {
    var iso = window.QvDateField.toIso(input.value);
    return iso === null ? input.value : iso;
  }

  function build(pagamentos, rules) {
    var aPrazo = amount(pagamentos.aPrazo);
    var credito = amount(pagamentos.credito);
    var overlay = document.createElement('div');
    overlay.className = 'finance-checkout-overlay';
    overlay.id = 'finance-checkout-modal';
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    var card = document.createElement('div');
    card.className = 'finance-checkout-card';
    var title = document.createElement('h2');
    title.className = 'finance-checkout-title';
    title.textContent = 'Condições de pagamento';
    card.appendChild(title);

    var inputs = {};
    if (credito > 0) {
      inputs.creditCount = numberInput('finance-credit-count', 2, 1);
      card.appendChild(field('Parcelas no cartão de crédito', inputs.creditCount));
    }
    if (aPrazo > 0) {
      inputs.count = numberInput('finance-count', 2, 1);
      card.appendChild(field('Parcelas a prazo', inputs.count));
      inputs.firstDue = dateInput(window.FinanceTerms.defaultDue(rules));
      inputs.firstDue.id = 'finance-first-due';
      card.appendChild(field('Primeiro vencimento', inputs.firstDue));
      inputs.interval = numberInput('finance-interval', 4, 0);
      card.appendChild(field('Intervalo entre parcelas (dias)', inputs.interval));
      var policy = document.createElement('p');
      policy.className = 'finance-checkout-policy';
      policy.textContent = 'Acréscimo único na compra: ' + rules.purchaseRate + '%. Atraso: ' + rules.lateRate +
        '% ao dia, juros ' + rules.lateType + '. Altere os vencimentos abaixo. Intervalo 0 mantém a mesma data para todas as parcelas.';
      card.appendChild(policy);
    }
    var summary = document.createElement('p');
    summary.className = 'finance-checkout-summary';
    summary.id = 'finance-checkout-summary';
    card.appendChild(summary);
    var table = document.createElement('table');
    table.className = 'finance-checkout-table';
    var body = document.createElement('tbody');
    table.appendChild(body);
    card.appendChild(table);
    var actions = document.createElement('div');
    actions.className = 'finance-checkout-actions';
    var back = document.createElement('button');
    back.type = 'button';
    back.className = 'finance-checkout-back';
    back.textContent = 'Voltar';
    var confirm = document.createElement('button');
    confirm.type = 'button';
    confirm.className = 'finance-checkout-confirm';
    confirm.id = 'finance-checkout-confirm';
    confirm.textContent = 'Confirmar e finalizar';
    actions.appendChild(back);
    actions.appendChild(confirm);
    card.appendChild(actions);
    overlay.appendChild(card);
    return { overlay: overlay, inputs: inputs, summary: summary, body: body, back: back, confirm: confirm, aPrazo: aPrazo };
  }

  function openDialog(pagamentos) {
    if (open) return Promise.resolve(null);
    open = true;
    pagamentos = pagamentos || {};
    return window.api.invoke('get-finance-settings').then(function (raw) {
      return window.FinanceTerms.settings(raw);
    }).then(function (rules) {
      return new Promise(function (resolve) {
        var ui = build(pagamentos, rules);
        var dues = null;
        var lastShape = '';
        var current = null;

        function request() {
          var shape = [ui.inputs.count && ui.inputs.count.value, ui.inputs.firstDue && ui.inputs.firstDue.value,
            ui.inputs.interval && ui.inputs.interval.value].join('|');
          if (shape !== lastShape) dues = null;
          lastShape = shape;
          return {
            aPrazo: amount(pagamentos.aPrazo),
            debito: amount(pagamentos.debito),
            credito: amount(pagamentos.credito),
            creditCount: ui.inputs.creditCount ? Number(ui.inputs.creditCount.value) : 1,
            count: ui.inputs.count ? Number(ui.inputs.count.value) : 1,
            firstDue: ui.inputs.firstDue ? dueOf(ui.inputs.firstDue) : '',
            interval: ui.inputs.interval ? ui.inputs.interval.value : 0,
            dues: dues
          };
        }

        function recompute() {
          try {
            current = window.FinanceTerms.plan(request(), rules);
          } catch (error) {
            current = null;
            ui.summary.textContent = error.message;
            ui.summary.classList.add('error');
            ui.body.textContent = '';
            return;
          }
          ui.summary.classList.remove('error');
          var text = '';
          if (current.principal > 0) {
            text = 'A prazo: ' + money(current.principal) + ' + ' + money(current.interest) + ' de acréscimo = ' + money(current.total) + '. ';
          }
          ui.summary.textContent = text + 'Taxas de cartão (custo da empresa): ' + money(current.cardFees) + '.';
          dues = current.installments.map(function (i) { return i.due; });
          ui.body.textContent = '';
          current.installments.forEach(function (inst) {
            var row = document.createElement('tr');
            var n = document.createElement('td');
            n.textContent = inst.number + '/' + current.installments.length;
            var v = document.createElement('td');
            v.textContent = money(inst.value);
            var d = document.createElement('td');
            var input = dateInput(inst.due);
            input.className = 'finance-checkout-due';
            input.setAttribute('aria-label', 'Vencimento da parcela ' + inst.number);
            input.addEventListener('change', function () {
              if (takeDues()) recompute();
            });
            d.appendChild(input);
            row.appendChild(n);
            row.appendChild(v);
            row.appendChild(d);
            ui.body.appendChild(row);
          });
        }

        // The due dates typed in the table go into the plan; a day that is
        // not a date stops here with the message, so the plan shown is never
        // other than the one the table reads. A cleared one takes the usual
        // due date.
        function takeDues() {
          var fields = Array.prototype.slice.call(ui.body.querySelectorAll('.finance-checkout-due'));
          var bad = fields.filter(function (field) {
            return field.value.trim() !== '' && !window.QvDateField.toIso(field.value);
          })[0];
          if (bad) {
            ui.summary.textContent = DUE_INVALID;
            ui.summary.classList.add('error');
            bad.focus();
            return false;
          }
          if (dues && dues.length === fields.length) {
            fields.forEach(function (field, index) { dues[index] = window.QvDateField.toIso(field.value); });
          }
          return true;
        }

        function close(answer) {
          window.removeEventListener('keydown', onKey, true);
          if (ui.overlay.parentNode) ui.overlay.parentNode.removeChild(ui.overlay);
          open = false;
          resolve(answer);
        }

        // While open the dialog owns the keyboard: function keys and Enter
        // never reach the page behind it, Tab stays inside.
        // Heard on the window before the page, and only while this is the
        // dialog on top: a question over it answers its own keys.
        function onKey(event) {
          if (topModal() !== ui.overlay) return;
          if (event.key === 'Escape') {
            event.preventDefault();
            event.stopImmediatePropagation();
            close(null);
            return;
          }
          if (/^F\d{1,2}$/.test(event.key)) {
            event.preventDefault();
            event.stopImmediatePropagation();
            return;
          }
          if (event.key === 'Enter') {
            event.stopImmediatePropagation();
            if (event.target === ui.back) return;
            event.preventDefault();
            ui.confirm.click();
            return;
          }
          if (event.key === 'Tab') {
            var focusable = Array.from(ui.overlay.querySelectorAll('input, button')).filter(function (el) { return !el.disabled; });
            if (focusable.length === 0) return;
            var index = focusable.indexOf(document.activeElement);
            var next = event.shiftKey ? index - 1 : index + 1;
            if (next < 0) next = focusable.length - 1;
            if (next >= focusable.length) next = 0;
            event.preventDefault();
            event.stopImmediatePropagation();
            focusable[next].focus();
          }
        }

        Object.keys(ui.inputs).forEach(function (key) {
          ui.inputs[key].addEventListener('input', recompute);
        });
        ui.back.addEventListener('click', function () { close(null); });
        ui.confirm.addEventListener('click', function () {
          if (!takeDues()) return;
          recompute();
          if (current) close(current);
        });
        window.addEventListener('keydown', onKey, true);
        document.body.appendChild(ui.overlay);
        recompute();
        var first = ui.overlay.querySelector('input') || ui.confirm;
        first.focus();
      });
    }).catch(function (error) {
      open = false;
      if (typeof window.showToast === 'function') window.showToast(error && error.message ? error.message : String(error), 'error', 5000);
      return null;
    });
  }

  window.FinanceCheckout = { open: openDialog };
})();
