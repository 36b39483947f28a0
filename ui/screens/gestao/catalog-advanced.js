// The groups panel of the advanced registrations: the product group tree,
// the custom fields, a customer's credit policy with the credit
// consultation, and the month's birthdays. The policy form is filled from
// what the customer has stored, because its save writes the limit, the
// birth date and the block together: a form that started empty would reset
// the two fields the user did not touch.
(function () {
  'use strict';

  var TEXT = {
    groupName: 'Informe o nome do grupo.',
    groupSaved: 'Grupo salvo com sucesso!',
    groupUpdated: 'Grupo atualizado com sucesso!',
    groupRemoved: 'Grupo removido.',
    noGroups: 'Nenhum grupo cadastrado.',
    fieldLabel: 'Informe o rótulo do campo.',
    fieldAdded: 'Campo personalizado adicionado!',
    noFields: 'Nenhum campo personalizado.',
    pickCustomer: 'Selecione um cliente.',
    extrasSaved: 'Dados extras do cliente salvos!',
    badLimit: 'Informe um limite de crédito válido (0 ou mais).',
    noBirthdays: 'Nenhum aniversariante registrado neste mês.'
  };

  var state = { groups: [], fields: [], customers: [], editingGroup: 0, root: null };

  function $(id) { return document.getElementById(id); }
  function api() { return window.api; }
  function toast(m, k) { if (typeof window.showToast === 'function') window.showToast(m, k || 'info'); }
  function errorText(e) { return (e && (e.message || String(e)) || '').replace(/^Error:\s*/, ''); }
  function textOf(v) { return v === null || v === undefined ? '' : String(v).trim(); }
  function list(v) { return Array.isArray(v) ? v : []; }

  var el = window.GestaoParts.el;

  // The frame's drawn lightning (no emoji: not every machine has the font).
  function boltIcon() {
    return window.Gestao && typeof window.Gestao.icon === 'function' ? window.Gestao.icon('bolt') : null;
  }

  var field = window.GestaoParts.field;

  function money(v) { return window.ProductPricing.money(v); }

  function dateText(v) {
    var iso = textOf(v).slice(0, 10);
    return /^\d{4}-\d{2}-\d{2}$/.test(iso) ? window.QvDateField.fromIso(iso) : '';
  }

  function markup(box) {
    box.textContent = '';
    box.setAttribute('data-panel', 'grupos');
    var groupsCard = el('div', { className: 'gestao-card', id: 'ca-groups-card' }, [
      el('h3', { text: 'Grupos de produtos' }),
      el('form', { id: 'ca-group-form', className: 'ca-form', novalidate: true }, [
        el('input', { type: 'hidden', id: 'ca-group-id', value: '0' }),
        field('Nome do grupo *', el('input', { id: 'ca-group-nome', type: 'text', maxlength: '100', autocomplete: 'off' })),
        field('Grupo pai', el('select', { id: 'ca-group-pai' })),
        field('Comissão (%)', el('input', { id: 'ca-group-comissao', type: 'text', 'data-rate': '', inputmode: 'decimal' })),
        el('div', { className: 'ca-actions' }, [
          el('button', { type: 'submit', id: 'btn-ca-group-save', className: 'btn-primary', text: 'Salvar' }),
          el('button', { type: 'button', id: 'btn-ca-group-new', text: 'Novo' })
        ])
      ]),
      el('table', { className: 'data-table', id: 'ca-groups-table' }, [
        el('thead', {}, [el('tr', {}, ['#', 'Nível', 'Grupo', 'Produtos', 'Comissão', 'Ações'].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'ca-groups-body' })
      ])
    ]);
    var fieldsCard = el('div', { className: 'gestao-card', id: 'ca-fields-card' }, [
      el('h3', { text: 'Campos personalizados' }),
      el('p', { className: 'ca-sub', text: 'Campos extras mostrados no cadastro de produtos e de clientes.' }),
      el('form', { id: 'ca-field-form', className: 'ca-form', novalidate: true }, [
        field('Entidade', el('select', { id: 'ca-field-entidade' }, [el('option', { value: 'PRODUTO', text: 'Produto' }), el('option', { value: 'CLIENTE', text: 'Cliente' })])),
        field('Rótulo *', el('input', { id: 'ca-field-nome', type: 'text', maxlength: '100', autocomplete: 'off' })),
        field('Tipo', el('select', { id: 'ca-field-tipo' }, ['TEXTO', 'NUMERO', 'DATA', 'LISTA'].map(function (t) { return el('option', { value: t, text: t }); }))),
        el('div', { className: 'ca-actions' }, [el('button', { type: 'submit', id: 'btn-ca-field-add', className: 'btn-primary', text: 'Adicionar' })])
      ]),
      el('table', { className: 'data-table', id: 'ca-fields-table' }, [
        el('thead', {}, [el('tr', {}, ['Entidade', 'Rótulo', 'Tipo', ''].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'ca-fields-body' })
      ])
    ]);
    var customerCard = el('div', { className: 'gestao-card', id: 'ca-customer-card' }, [
      el('h3', { text: 'Política de crédito do cliente' }),
      el('form', { id: 'ca-customer-form', className: 'ca-form', novalidate: true }, [
        field('Cliente', el('select', { id: 'ca-customer' }, [el('option', { value: '', text: 'Selecione um cliente...' })])),
        field('Limite de Crédito (R$)', el('input', { id: 'ca-customer-limite', type: 'text', inputmode: 'decimal', autocomplete: 'off' })),
        field('Data de Nascimento', el('input', { id: 'ca-customer-nascimento', type: 'text', 'data-date-field': '', placeholder: 'dd/mm/aaaa', maxlength: '10' })),
        el('label', { className: 'pm-check' }, [el('input', { id: 'ca-customer-bloquear', type: 'checkbox' }), el('span', { text: 'Bloquear venda a prazo se inadimplente' })]),
        el('div', { className: 'ca-actions' }, [
          el('button', { type: 'submit', id: 'btn-ca-customer-save', className: 'btn-primary', text: 'Salvar Política do Cliente' }),
          el('button', { type: 'button', id: 'btn-ca-credit-check', text: 'Consultar crédito' })
        ])
      ]),
      el('div', { id: 'ca-credit-result', className: 'ca-credit', hidden: true, role: 'status' }),
      el('p', { id: 'ca-birthdays', className: 'ca-birthdays' })
    ]);
    box.appendChild(el('div', { className: 'ca-grid' }, [groupsCard, fieldsCard, customerCard]));
  }

  // ---- groups ----

  function drawGroups() {
    var body = $('ca-groups-body');
    body.textContent = '';
    if (!state.groups.length) {
      body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '6', text: TEXT.noGroups })]));
    }
    state.groups.forEach(function (g) {
      var pct = g.COMISSAO_PCT === null || g.COMISSAO_PCT === undefined ? '—' : Number(g.COMISSAO_PCT).toFixed(2).replace('.', ',') + '%';
      body.appendChild(el('tr', { 'data-id': String(g.ID) }, [
        el('td', { text: '#' + g.ID }),
        el('td', {}, [el('span', { className: 'badge badge-level', text: 'N' + (Number(g.NIVEL) || 1) })]),
        el('td', { text: textOf(g.CAMINHO) || textOf(g.NOME) }),
        el('td', { className: 'col-num', text: String(Number(g.QTD_PRODUTOS) || 0) }),
        el('td', { className: 'col-num', text: pct }),
        el('td', { className: 'col-actions' }, [
          el('button', { type: 'button', 'data-group-action': 'bulk', className: 'btn-icon', title: 'Alteração em massa dos produtos deste grupo e dos subgrupos' },
            [boltIcon(), 'Massa']),
          el('button', { type: 'button', 'data-group-action': 'edit', text: 'Editar' }),
          el('button', { type: 'button', 'data-group-action': 'delete', className: 'danger', text: 'Excluir' })
        ])
      ]));
    });
    // A third-level group can have no sub-groups: it is never offered.
    var select = $('ca-group-pai');
    var keep = select.value;
    select.textContent = '';
    select.appendChild(el('option', { value: '', text: '(Nível 1 - Principal)' }));
    state.groups.forEach(function (g) {
      if ((Number(g.NIVEL) || 1) >= 3) return;
      if (state.editingGroup && Number(g.ID) === state.editingGroup) return;
      select.appendChild(el('option', { value: String(g.ID), text: 'Nível ' + (Number(g.NIVEL) || 1) + ': ' + (textOf(g.CAMINHO) || textOf(g.NOME)) }));
    });
    select.value = keep;
  }

  function resetGroupForm() {
    state.editingGroup = 0;
    $('ca-group-id').value = '0';
    $('ca-group-nome').value = '';
    $('ca-group-comissao').value = '';
    drawGroups();
    $('ca-group-pai').value = '';
  }

  function saveGroup() {
    var nome = $('ca-group-nome').value.trim();
    if (!nome) {
      toast(TEXT.groupName, 'warning');
      $('ca-group-nome').focus();
      return;
    }
    var id = Number($('ca-group-id').value) || 0;
    var pai = $('ca-group-pai').value;
    var pct = window.QvNumber.read($('ca-group-comissao'), null);
    if (!pct.ok) {
      toast(pct.error, 'warning');
      $('ca-group-comissao').focus();
      return;
    }
    api().invoke('catalog-groups-save', {
      id: id, nome: nome, idPai: pai ? Number(pai) : null, comissaoPct: pct.value
    }).then(function () {
      toast(id ? TEXT.groupUpdated : TEXT.groupSaved, 'success');
      resetGroupForm();
      return reload();
    }, function (e) { toast(errorText(e), 'error'); });
  }

  function groupAction(action, id) {
    var g = state.groups.filter(function (x) { return Number(x.ID) === id; })[0];
    if (!g) return;
    if (action === 'edit') {
      state.editingGroup = id;
      drawGroups();
      $('ca-group-id').value = String(id);
      $('ca-group-nome').value = textOf(g.NOME);
      $('ca-group-pai').value = g.ID_PAI ? String(g.ID_PAI) : '';
      $('ca-group-comissao').value = g.COMISSAO_PCT === null || g.COMISSAO_PCT === undefined ? '' : window.QvNumber.format(g.COMISSAO_PCT, 'rate');
      $('ca-group-nome').focus();
    } else if (action === 'delete') {
      api().invoke('catalog-groups-delete', { id: id }).then(function () {
        toast(TEXT.groupRemoved, 'success');
        if (state.editingGroup === id) resetGroupForm();
        return reload();
      }, function (e) { toast(errorText(e), 'error'); });
    } else if (action === 'bulk') {
      if (window.ProductBulkEdit && typeof window.ProductBulkEdit.openForGroup === 'function') window.ProductBulkEdit.openForGroup(id);
    }
  }

  // ---- custom fields ----

  function drawFields() {
    var body = $('ca-fields-body');
    body.textContent = '';
    if (!state.fields.length) body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '4', text: TEXT.noFields })]));
    state.fields.forEach(function (f) {
      body.appendChild(el('tr', { 'data-id': String(f.ID) }, [
        el('td', { text: textOf(f.ENTIDADE) === 'CLIENTE' ? 'Cliente' : 'Produto' }),
        el('td', { text: textOf(f.NOME) }),
        el('td', { text: textOf(f.TIPO) }),
        el('td', {}, [el('button', { type: 'button', 'data-field-delete': String(f.ID), className: 'danger', text: 'Excluir' })])
      ]));
    });
  }

  function addField() {
    var nome = $('ca-field-nome').value.trim();
    if (!nome) {
      toast(TEXT.fieldLabel, 'warning');
      $('ca-field-nome').focus();
      return;
    }
    api().invoke('catalog-custom-fields-save', { entidade: $('ca-field-entidade').value, nome: nome, tipo: $('ca-field-tipo').value }).then(function () {
      toast(TEXT.fieldAdded, 'success');
      $('ca-field-nome').value = '';
      return reload();
    }, function (e) { toast(errorText(e), 'error'); });
  }

  // ---- customers ----

  function customerById(id) {
    return state.customers.filter(function (c) { return Number(c.ID) === Number(id); })[0] || null;
  }

  function drawCustomers() {
    var select = $('ca-customer');
    var keep = select.value;
    select.textContent = '';
    select.appendChild(el('option', { value: '', text: 'Selecione um cliente...' }));
    state.customers.forEach(function (c) {
      select.appendChild(el('option', { value: String(c.ID), text: textOf(c.NOME) || ('#' + c.ID) }));
    });
    select.value = keep;
    fillPolicy();
  }

  function fillPolicy() {
    var c = customerById($('ca-customer').value);
    var limit = c ? Number(c.LIMITE_CREDITO) : 0;
    $('ca-customer-limite').value = c && isFinite(limit) && limit > 0 ? window.ProductPricing.centsText(window.ProductPricing.toCents(limit)) : (c ? '0,00' : '');
    $('ca-customer-nascimento').value = c ? dateText(c.DATA_NASCIMENTO) : '';
    $('ca-customer-bloquear').checked = !!c && (c.BLOQUEAR_INADIMPLENTE === 1 || c.BLOQUEAR_INADIMPLENTE === true || c.BLOQUEAR_INADIMPLENTE === '1');
    $('ca-credit-result').hidden = true;
  }

  function savePolicy() {
    var id = Number($('ca-customer').value);
    if (!id) {
      toast(TEXT.pickCustomer, 'warning');
      $('ca-customer').focus();
      return;
    }
    var limit = window.ProductPricing.parseAmount($('ca-customer-limite').value);
    if (!isFinite(limit) || limit < 0) {
      toast(TEXT.badLimit, 'warning');
      $('ca-customer-limite').focus();
      return;
    }
    var iso = window.QvDateField.toIso($('ca-customer-nascimento').value);
    if (iso === null) {
      toast(window.QvDateField.INVALID, 'warning');
      $('ca-customer-nascimento').focus();
      return;
    }
    api().invoke('catalog-customer-extras-save', {
      id: id, limiteCredito: limit, dataNascimento: iso || null, bloquearInadimplente: $('ca-customer-bloquear').checked
    }).then(function () {
      toast(TEXT.extrasSaved, 'success');
      return reload();
    }, function (e) { toast(errorText(e), 'error'); });
  }

  function checkCredit() {
    var id = Number($('ca-customer').value);
    if (!id) {
      toast(TEXT.pickCustomer, 'warning');
      $('ca-customer').focus();
      return;
    }
    api().invoke('catalog-customers-credit-check', { clienteId: id, valorNovo: 0 }).then(function (r) {
      r = r || {};
      var box = $('ca-credit-result');
      box.textContent = '';
      var ok = r.permitido === true;
      box.className = 'ca-credit ' + (ok ? 'ok' : 'blocked');
      box.appendChild(el('span', { className: 'badge ' + (ok ? 'badge-on' : 'badge-off'), text: ok ? 'LIBERADO' : 'BLOQUEADO' }));
      var line = ' Limite: ' + money(r.limiteCredito) + ' · Em aberto: ' + money(r.emAberto) + ' · Vencido: ' + money(r.vencido) +
        ' · Disponível: ' + money(r.disponivel) + (textOf(r.motivo) ? ' — ' + textOf(r.motivo) : '');
      box.appendChild(el('span', { className: 'ca-credit-line', text: line }));
      box.hidden = false;
    }, function (e) { toast(errorText(e), 'error'); });
  }

  function drawBirthdays(rows) {
    var p = $('ca-birthdays');
    if (!rows.length) {
      p.textContent = TEXT.noBirthdays;
      return;
    }
    p.textContent = 'Aniversariantes do mês atual (' + rows.length + '): ' + rows.map(function (c) {
      return textOf(c.NOME) + ' (' + dateText(c.DATA_NASCIMENTO) + ')';
    }).join(' · ');
  }

  function reload() {
    var month = new Date().getMonth() + 1;
    var safe = function (p) { return p.then(list, function () { return []; }); };
    return Promise.all([
      safe(api().invoke('catalog-groups-list', {})),
      safe(api().invoke('catalog-custom-fields-list', {})),
      safe(api().invoke('catalog-customers-birthdays', { mes: month })),
      safe(api().invoke('db-get-customers', {}))
    ]).then(function (r) {
      state.groups = r[0];
      state.fields = r[1];
      state.customers = r[3];
      drawGroups();
      drawFields();
      drawBirthdays(r[2]);
      drawCustomers();
    });
  }

  function wire() {
    $('ca-group-form').addEventListener('submit', function (e) { e.preventDefault(); saveGroup(); });
    $('btn-ca-group-new').addEventListener('click', function () { resetGroupForm(); $('ca-group-nome').focus(); });
    $('ca-groups-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-group-action]');
      if (b) groupAction(b.getAttribute('data-group-action'), Number(b.closest('tr').getAttribute('data-id')));
    });
    $('ca-field-form').addEventListener('submit', function (e) { e.preventDefault(); addField(); });
    $('ca-fields-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-field-delete]');
      if (!b) return;
      api().invoke('catalog-custom-fields-delete', { id: Number(b.getAttribute('data-field-delete')) }).then(reload, function (err) { toast(errorText(err), 'error'); });
    });
    $('ca-customer').addEventListener('change', fillPolicy);
    $('ca-customer-form').addEventListener('submit', function (e) { e.preventDefault(); savePolicy(); });
    $('btn-ca-credit-check').addEventListener('click', checkCredit);
  }

  var show = window.GestaoParts.panel('pill-content-grupos-campos', function (box) {
    markup(box);
    wire();
  }, reload);

  window.GestaoCatalogAdvanced = { TEXT: TEXT, show: show, reload: reload };
})();
