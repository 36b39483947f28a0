// Back office, Financeiro > "Taxas e Juros": the card fees, the surcharge and
// due days of term purchases, and the daily late interest that every payment
// path reads. The save stays off until the stored rules were read, so a form
// of blanks can never overwrite them.
(function () {
  'use strict';

  var G = window.Gestao;
  var el = window.GestaoParts.el;
  var TEXT = { saved: 'Taxas e juros salvos.', loadFailed: 'Não foi possível carregar as taxas e juros.',
    badDueDays: 'Informe de 0 a 3650 dias para o vencimento.' };

  var form = null;
  var save = null;
  var loadRun = null;

  function rateField(name, label) {
    return el('label', { className: 'form-field' }, [
      el('span', { text: label }),
      el('span', { className: 'input-suffix' }, [
        el('input', { type: 'text', name: name, id: 'fin-' + name, 'data-rate': '', inputmode: 'decimal' }),
        el('span', { text: '%' })
      ])
    ]);
  }

  function build(host) {
    form = el('form', { id: 'finance-settings-form', className: 'settings-form', novalidate: true }, [
      el('fieldset', { className: 'gestao-card form-grid' }, [el('legend', { text: 'Taxas de cartão' }), rateField('debit', 'Débito'),
        rateField('credit', 'Crédito à vista'), rateField('creditInstallment', 'Crédito parcelado')]),
      el('fieldset', { className: 'gestao-card form-grid' }, [el('legend', { text: 'Compras a prazo' }), rateField('purchaseRate', 'Acréscimo da compra a prazo'),
        el('label', { className: 'form-field' }, [el('span', { text: 'Vencimento padrão (dias)' }),
          el('input', { type: 'text', name: 'dueDays', id: 'fin-dueDays', inputmode: 'numeric', autocomplete: 'off' })])]),
      el('fieldset', { className: 'gestao-card form-grid' }, [el('legend', { text: 'Juros de atraso' }), rateField('lateRate', 'Juros de atraso ao dia'),
        el('label', { className: 'form-field' }, [el('span', { text: 'Tipo de juros' }),
          el('select', { name: 'lateType', id: 'fin-lateType' }, [
            el('option', { value: 'simples', text: 'Simples' }), el('option', { value: 'compostos', text: 'Compostos' })])]),
        el('p', { className: 'form-note', text: 'Juros simples: principal × taxa × dias. Juros compostos: saldo × [(1 + taxa)^dias − 1]. ' +
          'Um pagamento parcial quita primeiro os juros.' })]),
      el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-finance-settings-save', className: 'btn-primary', text: 'Salvar', disabled: true })])
    ]);
    host.appendChild(form);
    save = form.querySelector('#btn-finance-settings-save');
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      submit();
    });
  }

  function fill(rules) {
    rules = rules && typeof rules === 'object' ? rules : {};
    Array.prototype.forEach.call(form.elements, function (field) {
      if (!field.name || !Object.prototype.hasOwnProperty.call(rules, field.name)) return;
      field.value = field.hasAttribute('data-rate') ? window.QvNumber.format(rules[field.name], 'rate') : String(rules[field.name]);
    });
  }

  function load() {
    save.disabled = true;
    return loadRun(function () { return window.api.invoke('get-finance-settings'); }).then(
      function (rules) {
        fill(rules);
        save.disabled = false;
        form.setAttribute('data-loaded', '1');
      },
      function (error) { G.toast(G.errorText(error, TEXT.loadFailed), 'error'); }
    );
  }

  function submit() {
    if (save.disabled) return;
    var bad = window.QvNumber.refusal(form);
    if (bad) {
      bad.input.focus();
      G.toast(bad.error, 'error');
      return;
    }
    // Days are a whole count: "30,5" is refused here rather than cut to 30
    // by the server; an empty field still goes as empty, which is 0 days.
    var dueField = form.elements.dueDays;
    var due = dueField.value.trim() === '' ? null : window.QvNumber.whole(dueField, 0, 3650);
    if (due && !due.ok) {
      dueField.focus();
      G.toast(TEXT.badDueDays, 'error');
      return;
    }
    var data = {};
    Array.prototype.forEach.call(form.elements, function (field) {
      if (!field.name) return;
      // A rate goes as the number read ("1,5" is 1.5), an empty one as 0.
      data[field.name] = field.hasAttribute('data-rate') ? window.QvNumber.read(field, 0).value
        : field === dueField ? (due ? String(due.value) : '') : String(field.value);
    });
    G.busy(save, function () { return window.BusinessRequests.invoke('save-finance-settings', data); }).then(
      function (reply) {
        if (reply && reply.success === true) G.toast(TEXT.saved, 'success');
        else G.toast((reply && reply.message) || G.errorText(null), 'error');
      },
      function (error) { G.toast(G.errorText(error), 'error'); }
    );
  }

  window.GestaoFinanceSettings = {
    show: function () {
      if (!form) {
        build(document.getElementById('tab-content-taxas-juros'));
        loadRun = G.latestOnly();
      }
      return load();
    }
  };
})();
