// Back office, Financeiro > "Contas a Pagar" and "Contas a Receber": the two
// lists with their filters, the forms that create and edit a title, paying
// and cancelling a payable, cancelling a receivable and receiving it. Every
// write goes through BusinessRequests, so a reply lost on its way never pays
// or receives twice. The lists are read a page at a time with the count and
// sums of the whole filter, and a reply older than the latest request (one
// per key press) is dropped.
(function () {
  'use strict';

  var G = window.Gestao;
  var el = window.GestaoParts.el;
  var D = window.QvDateField;
  var ESPECIES = ['CREDIARIO', 'BOLETO', 'DUPLICATA', 'CHEQUE', 'CARTAO', 'PIX', 'RENEGOCIACAO', 'OUTROS'];
  var TEXT = {
    loadPayables: 'Falha ao carregar contas a pagar.',
    loadReceivables: 'Falha ao carregar contas a receber.',
    saved: 'Conta salva com sucesso!',
    notSaved: 'Não foi possível salvar a conta.',
    paid: 'Conta marcada como paga!',
    notPaid: 'Erro ao processar pagamento.',
    deleted: 'Lançamento excluído.',
    notDeleted: 'Erro ao excluir lançamento.',
    askDelete: 'Tem certeza que deseja excluir este lançamento?',
    askDeleteForm: 'EXCLUIR este lançamento permanentemente?',
    askDeleteReceivable: 'Tem a certeza que deseja excluir esta conta a receber? Esta ação não pode ser desfeita.',
    receivableDeleted: 'Conta a receber excluída com sucesso!',
    noCustomer: 'É obrigatório selecionar um cliente.',
    payeeNotPicked: 'Selecione o favorecido na lista de resultados ou apague o nome digitado.',
    emptyReceivables: 'Nenhuma conta a receber encontrada para os filtros selecionados.',
    emptyPayables: 'Nenhuma conta encontrada.',
    subtitle: 'Controle parcelas a prazo, assinaturas recorrentes, recebimentos parciais, juros por atraso e baixas de clientes.',
    received: 'Pagamento registado com sucesso!',
    earlierReceipt: 'O recebimento anterior deste título já havia sido concluído e este não foi registrado. Confira o saldo em aberto antes de receber novamente.',
    aboveCredit: 'Crédito acima do disponível',
    aboveBalance: 'Valor acima do saldo'
  };

  var pay = null;   // the payables tab
  var rec = null;   // the receivables tab

  function byId(id) { return document.getElementById(id); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function money(v) { return window.QvFormat.money(num(v)); }
  // A title's and a subscription's situation in words, as the filters name them.
  var STATUS_WORDS = { PENDENTE: 'Pendente', ABERTO: 'Aberta', PAGO_PARCIAL: 'Parcial', PAGO: 'Paga', CANCELADO: 'Cancelada', ATIVA: 'Ativa' };
  function statusText(code) { var c = text(code).trim(); return STATUS_WORDS[c] || window.QvFormat.words(c); }
  function cents(v) { return Math.round(num(v) * 100); }
  // Amounts typed the Brazilian way or with a point; an empty one is none. A
  // text that cannot be read, or a negative one (the fields are marked
  // data-unsigned), is stopped by unreadable() before anything is sent, so
  // it never goes as 0.
  function amount(input) {
    var r = window.QvNumber.read(input, 0);
    return r.ok && r.value > 0 ? r.value : 0;
  }
  // The first field of the form whose text cannot be read, refused there
  // with the reader's reason (beside the form too, when it has a line for it).
  function unreadable(root, message) {
    var bad = window.QvNumber.refusal(root);
    if (!bad) return false;
    if (message) message.textContent = bad.error;
    G.toast(bad.error, 'error');
    bad.input.focus();
    return true;
  }
  function positiveId(v) {
    var n = Number(v);
    return Number.isInteger(n) && n > 0 ? n : null;
  }
  // A DATE of the lists ("2025-03-10T12:00:00.000") as 10/03/2025.
  function day(v) { return v ? D.fromIso(String(v).slice(0, 10)) : ''; }
  function isoDay(v) { return v ? String(v).slice(0, 10) : ''; }
  function todayIso() {
    var n = new Date();
    return n.getFullYear() + '-' + String(n.getMonth() + 1).padStart(2, '0') + '-' + String(n.getDate()).padStart(2, '0');
  }
  function lowerKeys(row) {
    var out = {};
    Object.keys(row || {}).forEach(function (k) { out[k.toLowerCase()] = row[k]; });
    return out;
  }
  function field(label, control, wide) {
    return el('label', { className: 'form-field' + (wide ? ' wide' : '') }, [el('span', { text: label }), control]);
  }
  function input(id, attrs) { return el('input', Object.assign({ id: id, type: 'text' }, attrs || {})); }
  function dateInput(id) { return D.prepare(el('input', { id: id })); }
  function errorOf(reply, fallback) {
    return reply && typeof reply.message === 'string' && reply.message ? reply.message : fallback;
  }


  function statusButtons(id, buttons, onPick) {
    var bar = el('div', { className: 'status-filter', id: id, role: 'group' });
    buttons.forEach(function (b, i) {
      var button = el('button', { type: 'button', className: 'btn-filter' + (i === 0 ? ' active' : ''), 'data-status': b[1], text: b[0] });
      button.addEventListener('click', function () { onPick(b[1]); });
      bar.appendChild(button);
    });
    return bar;
  }
  function markStatus(bar, status) {
    bar.querySelectorAll('button').forEach(function (b) { b.classList.toggle('active', b.getAttribute('data-status') === status); });
  }

  function modal(id, title, body, actions) {
    var m = el('div', { className: 'gestao-modal', id: id, hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': id + '-title' });
    m.appendChild(el('div', { className: 'gestao-modal-card' }, [el('h2', { className: 'gestao-modal-title', id: id + '-title', text: title })]
      .concat(body).concat([el('div', { className: 'gestao-modal-actions' }, actions)])));
    document.body.appendChild(m);
    return m;
  }

  // A search box that lists what a channel finds from two typed characters. A
  // click puts shown(row) (the row's name when not given) in the box and hands
  // the row to onPick; typing again hands null.
  function picker(box, list, channel, label, onPick, shown) {
    var run = G.latestOnly();
    box.addEventListener('input', function () {
      var term = box.value.trim();
      onPick(null);
      list.textContent = '';
      if (term.length < 2) return;
      run(function () { return window.api.invoke(channel, term); }).then(function (rows) {
        list.textContent = '';
        (Array.isArray(rows) ? rows : []).slice(0, 20).forEach(function (r) {
          var b = el('button', { type: 'button', className: 'picker-item', text: label(r) });
          b.addEventListener('click', function () {
            box.value = shown ? shown(r) : text(r.NOME);
            list.textContent = '';
            onPick(r);
          });
          list.appendChild(el('li', {}, [b]));
        });
      }, function () { list.textContent = ''; });
    });
  }

  // ---- Contas a Pagar -----------------------------------------------------

  function buildPayables(host) {
    pay = { status: 'PENDENTE', party: null, run: G.latestOnly() };
    pay.search = input('cp-search', { placeholder: 'Nome ou telefone...' });
    pay.start = dateInput('cp-start');
    pay.end = dateInput('cp-end');
    pay.bar = statusButtons('cp-status', [['Pendentes', 'PENDENTE'], ['Pagas', 'PAGO'], ['Todas', 'TODOS']], function (s) {
      pay.status = s;
      markStatus(pay.bar, s);
      loadPayables();
    });
    pay.body = el('tbody', { id: 'cp-rows' });
    host.appendChild(el('div', { className: 'financial-accounts' }, [
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Contas a Pagar' }),
        el('div', { className: 'form-grid' }, [field('Buscar por Pessoa', pay.search), field('Vencimento de', pay.start), field('Até', pay.end)]),
        pay.bar,
        el('table', { className: 'data-table', id: 'cp-table' }, [
          el('thead', {}, [el('tr', {}, ['Vencimento', 'Descrição', 'Pessoa', 'Valor', 'Status', 'Ações'].map(function (h) { return el('th', { text: h }); }))]),
          pay.body
        ]),
        el('div', { className: 'form-actions' }, [el('button', { type: 'button', id: 'btn-cp-new', className: 'btn-primary', text: 'Lançar Nova Conta' })])
      ])
    ]));
    pay.search.addEventListener('input', function () { loadPayables(); });
    [pay.start, pay.end].forEach(function (i) { i.addEventListener('change', function () { loadPayables(); }); });
    byId('btn-cp-new').addEventListener('click', function () { openPayable(null); });
    pay.filter = payableFilter;
    pagedList(pay, 'db-get-contas-pagar', payableRow, TEXT.emptyPayables, 6, 'cp-table', TEXT.loadPayables, function (reply) {
      var sums = reply.sums || {};
      return countOf(reply, 'conta', 'contas') + ' · Total ' + money(sums.VALOR);
    });

    var f = pay.form = {
      id: el('input', { type: 'hidden', id: 'cp-id' }),
      descricao: input('cp-descricao', { maxlength: '255' }),
      valor: input('cp-valor', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      vencimento: dateInput('cp-vencimento'),
      observacao: el('textarea', { id: 'cp-observacao', rows: '2' }),
      pessoa: input('cp-pessoa', { placeholder: 'Cliente ou fornecedor...' }),
      found: el('ul', { className: 'picker-list', id: 'cp-pessoa-list' }),
      id_plano_conta: el('select', { id: 'cp-plano-conta' }),
      id_centro_custo: el('select', { id: 'cp-centro-custo' }),
      message: el('p', { className: 'form-message', id: 'cp-form-message', role: 'alert' }),
      save: el('button', { type: 'button', className: 'btn-primary', id: 'btn-cp-save', text: 'Salvar' }),
      remove: el('button', { type: 'button', className: 'btn-danger', id: 'btn-cp-delete', text: 'Excluir' }),
      cancel: el('button', { type: 'button', className: 'btn-secondary', id: 'btn-cp-cancel', text: 'Cancelar' })
    };
    pay.modal = modal('cp-modal', 'Lançar Nova Conta', [el('div', { className: 'form-grid' }, [
      f.id, field('Descrição', f.descricao, true), field('Valor', f.valor), field('Vencimento', f.vencimento),
      field('Favorecido', el('div', { className: 'picker' }, [f.pessoa, f.found]), true),
      field('Plano de contas', f.id_plano_conta), field('Centro de custo', f.id_centro_custo), field('Observação', f.observacao, true)
    ]), f.message], [f.remove, f.cancel, f.save]);
    picker(f.pessoa, f.found, 'db-search-entities', function (r) { return text(r.NOME) + ' (' + text(r.TIPO) + ')'; },
      function (r) { pay.party = r ? { id: r.ID, tipo: String(r.TIPO || '').toUpperCase() } : null; });
    f.save.addEventListener('click', savePayable);
    f.cancel.addEventListener('click', function () { G.closeDialog(pay.modal); });
    f.remove.addEventListener('click', function () {
      G.confirm(TEXT.askDeleteForm, 'Excluir').then(function (yes) { if (yes) deletePayable(f.id.value, true); });
    });
  }

  function payableFilter() {
    if (pay.only) return pay.only;
    return { status: pay.status, searchTerm: pay.search.value.trim(), startDate: D.toIso(pay.start.value) || '', endDate: D.toIso(pay.end.value) || '' };
  }

  // One tab's list, a page at a time (the first 200 rows, the next ones as
  // the table is scrolled), with the count and sums of every row the filter
  // finds above it. Only the latest reply is drawn, and the table is marked
  // loaded once its first page is.
  function pagedList(tab, channel, makeRow, emptyText, columns, tableId, failed, summary) {
    tab.list = window.GestaoParts.pagedRows({
      channel: channel,
      filter: function () { return tab.filter(); },
      makeRow: makeRow,
      emptyText: emptyText,
      columns: columns,
      body: tab.body,
      summary: summary,
      failed: function (e) { G.toast(window.QvFormat.refusal(e, failed), 'error'); }
    });
  }
  function loadList(tab, tableId) {
    return tab.list.reload().then(function () { byId(tableId).setAttribute('data-loaded', '1'); });
  }
  function countOf(reply, one, many) {
    var n = typeof reply.total === 'number' ? reply.total : 0;
    return n + ' ' + (n === 1 ? one : many);
  }

  // The reload after a payment or a deletion asks for the pending ones alone.
  function loadPayables(filter) {
    pay.only = filter || null;
    return loadList(pay, 'cp-table');
  }

  function payableRow(r) {
    var row = lowerKeys(r);
    var status = text(r.STATUS).trim();
    var actions = el('td', { className: 'actions' });
    var edit = el('button', { type: 'button', className: 'btn-small', 'data-action': 'edit', text: 'Editar' });
    edit.addEventListener('click', function () { openPayable(row); });
    actions.appendChild(edit);
    if (status === 'PENDENTE') {
      var b = el('button', { type: 'button', className: 'btn-small', 'data-action': 'pay', text: 'Pagar' });
      b.addEventListener('click', function () {
        G.confirm('Confirmar pagamento de ' + money(r.VALOR) + ' para ' + text(r.DESCRICAO) + '?', 'Pagar').then(function (yes) {
          if (!yes) return;
          window.BusinessRequests.invoke('db-pay-conta', r.ID).then(function (reply) {
            if (!reply || reply.success !== true) throw new Error(errorOf(reply, TEXT.notPaid));
            G.toast(TEXT.paid, 'success');
            return loadPayables({ status: 'PENDENTE' });
          }).catch(function (e) { G.toast(window.QvFormat.refusal(e, TEXT.notPaid), 'error'); });
        });
      });
      actions.appendChild(b);
    }
    var del = el('button', { type: 'button', className: 'btn-small btn-danger', 'data-action': 'delete', text: 'Excluir' });
    del.addEventListener('click', function () {
      G.confirm(TEXT.askDelete, 'Excluir').then(function (yes) { if (yes) deletePayable(r.ID, false); });
    });
    actions.appendChild(del);
    return el('tr', { 'data-id': text(r.ID), 'data-status': status }, [
      el('td', { text: day(r.DATA_VENCIMENTO) }), el('td', { text: text(r.DESCRICAO) }),
      el('td', { text: r.PESSOA ? text(r.PESSOA) : 'N/A' }), el('td', { className: 'num', text: money(r.VALOR) }),
      el('td', { text: statusText(status) }), actions
    ]);
  }

  function deletePayable(id, fromForm) {
    return window.BusinessRequests.invoke('db-delete-conta-pagar', Number(id)).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error(errorOf(reply, TEXT.notDeleted));
      G.toast(TEXT.deleted, 'success');
      if (fromForm) G.closeDialog(pay.modal);
      return loadPayables({ status: 'PENDENTE' });
    }).catch(function (e) { G.toast(window.QvFormat.refusal(e, TEXT.notDeleted), 'error'); });
  }

  function openPayable(row) {
    var f = pay.form;
    byId('cp-modal-title').textContent = row ? 'Editar Conta' : 'Lançar Nova Conta';
    f.id.value = row ? text(row.id) : '';
    f.descricao.value = row ? text(row.descricao) : '';
    f.valor.value = row ? G.formatDecimal(num(row.valor), 2) : '';
    f.vencimento.value = row && row.data_vencimento ? day(row.data_vencimento) : '';
    f.observacao.value = row ? text(row.observacao) : '';
    f.pessoa.value = row && row.pessoa ? text(row.pessoa) : '';
    f.found.textContent = '';
    f.message.textContent = '';
    pay.party = null;
    if (row && positiveId(row.id_cliente)) pay.party = { id: row.id_cliente, tipo: 'CLIENTE' };
    else if (row && positiveId(row.id_fornecedor)) pay.party = { id: row.id_fornecedor, tipo: 'FORNECEDOR' };
    f.remove.hidden = !row;
    loadPayableSelects(row);
    G.openDialog(pay.modal, { onSave: savePayable, onClose: function () { G.closeDialog(pay.modal); }, focus: f.descricao });
  }

  // A bill is filed under an expense or cost account and a cost centre that
  // are in use; the ones a bill already carries stay offered under their names.
  function loadPayableSelects(row) {
    var f = pay.form;
    var get = function (channel) { return window.api.invoke(channel).catch(function () { return []; }); };
    var list = function (v) { return Array.isArray(v) ? v : (v && Array.isArray(v.items) ? v.items : []); };
    var offered = function (rows, keep, stored) {
      return rows.filter(function (r) { return keep(r) || (positiveId(stored) && text(r.ID) === String(stored)); });
    };
    var active = function (r) { return num(r.ATIVO) === 1; };
    var label = function (r) { return text(r.CODIGO) + ' - ' + text(r.NOME); };
    return Promise.all([get('finance-accounts-plan-list'), get('finance-cost-centers-list')]).then(function (r) {
      var account = row && row.id_plano_conta, centre = row && row.id_centro_custo;
      options(f.id_plano_conta, offered(list(r[0]), function (a) { return active(a) && text(a.TIPO).trim() === 'DESPESA'; }, account), label, account);
      options(f.id_centro_custo, offered(list(r[1]), active, centre), label, centre);
    });
  }

  function savePayable() {
    var f = pay.form;
    var party = pay.party;
    // A name typed but never picked from the list would save a bill for nobody.
    if (!party && f.pessoa.value.trim() !== '') {
      f.message.textContent = TEXT.payeeNotPicked;
      G.toast(TEXT.payeeNotPicked, 'error');
      f.pessoa.focus();
      return Promise.resolve();
    }
    if (unreadable(pay.modal, f.message)) return Promise.resolve();
    var data = {
      id: f.id.value || null, descricao: f.descricao.value.trim(), valor: amount(f.valor),
      data_vencimento: D.toIso(f.vencimento.value) || '', observacao: f.observacao.value.trim(),
      id_cliente: party && party.tipo === 'CLIENTE' ? party.id : null,
      id_fornecedor: party && party.tipo === 'FORNECEDOR' ? party.id : null,
      id_plano_conta: positiveId(f.id_plano_conta.value), id_centro_custo: positiveId(f.id_centro_custo.value)
    };
    var channel = data.id ? 'db-update-conta-pagar' : 'db-create-conta-pagar';
    return G.busy(f.save, function () { return window.BusinessRequests.invoke(channel, data); }).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error(errorOf(reply, TEXT.notSaved));
      G.toast(TEXT.saved, 'success');
      G.closeDialog(pay.modal);
      return loadPayables();
    }).catch(function (error) {
      f.message.textContent = error && error.message ? error.message : TEXT.notSaved;
      G.toast(TEXT.notSaved, 'error');
    });
  }

  // ---- Contas a Receber ---------------------------------------------------

  function buildReceivables(host) {
    rec = { status: 'ABERTO', customer: null, run: G.latestOnly(), row: null };
    rec.search = input('cr-search', { placeholder: 'Nome ou telefone...' });
    rec.start = dateInput('cr-start');
    rec.end = dateInput('cr-end');
    rec.bar = statusButtons('cr-status', [['Abertas', 'ABERTO'], ['Parcial', 'PAGO_PARCIAL'], ['Pagas', 'PAGO'], ['Todas', 'TODOS']],
      function (s) { setReceivableStatus(s); });
    rec.body = el('tbody', { id: 'cr-rows' });
    host.appendChild(el('div', { className: 'financial-accounts' }, [
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Contas a Receber' }),
        el('p', { className: 'form-note', text: TEXT.subtitle }),
        el('div', { className: 'form-grid' }, [field('Buscar por Cliente', rec.search), field('Vencimento de', rec.start), field('Até', rec.end)]),
        rec.bar,
        el('table', { className: 'data-table', id: 'cr-table' }, [
          el('thead', {}, [el('tr', {}, ['Cliente', 'Descrição', 'Vencimento', 'Valor Total', 'Valor Recebido', 'Status', 'Ações']
            .map(function (h) { return el('th', { text: h }); }))]),
          rec.body
        ]),
        el('div', { className: 'form-actions' }, [
          el('button', { type: 'button', id: 'btn-cr-recorrentes', className: 'btn-secondary', text: 'Assinaturas Recorrentes' }),
          el('button', { type: 'button', id: 'btn-cr-new', className: 'btn-primary', text: 'Lançar Nova Conta' })])
      ])
    ]));
    byId('btn-cr-recorrentes').addEventListener('click', openRecurring);
    rec.search.addEventListener('input', function () { loadReceivables(); });
    [rec.start, rec.end].forEach(function (i) { i.addEventListener('change', function () { loadReceivables(); }); });
    byId('btn-cr-new').addEventListener('click', function () { openReceivable(null); });
    rec.filter = receivableFilter;
    pagedList(rec, 'db-get-contas-receber', receivableRow, TEXT.emptyReceivables, 7, 'cr-table', TEXT.loadReceivables, function (reply) {
      var sums = reply.sums || {};
      var line = countOf(reply, 'conta', 'contas') + ' · Total ' + money(sums.VALOR_TOTAL) + ' · Recebido ' + money(sums.VALOR_RECEBIDO);
      return num(sums.JUROS_TOTAL) > 0 ? line + ' · Juros ' + money(sums.JUROS_TOTAL) : line;
    });
    buildReceivableForm();
    buildReceiptDialog();
  }

  function setReceivableStatus(s) {
    rec.status = s;
    markStatus(rec.bar, s);
    return loadReceivables();
  }

  function receivableFilter() {
    return { status: rec.status || 'ABERTO', searchTerm: rec.search.value.trim(), startDate: D.toIso(rec.start.value) || '', endDate: D.toIso(rec.end.value) || '' };
  }
  function loadReceivables() { return loadList(rec, 'cr-table'); }

  function receivableRow(r) {
    var status = text(r.STATUS).trim();
    var notes = [];
    if (num(r.ID_RECORRENTE) > 0) notes.push('Assinatura #' + text(r.ID_RECORRENTE));
    if (r.NUMERO_DOCUMENTO) notes.push('Doc: ' + text(r.NUMERO_DOCUMENTO));
    if (r.ESPECIE) notes.push(text(r.ESPECIE));
    if (num(r.VALOR_DESCONTO) > 0) notes.push('Desc: ' + money(r.VALOR_DESCONTO));
    var description = el('td', {}, [text(r.DESCRICAO)]);
    if (notes.length) description.appendChild(el('small', { className: 'muted', text: ' ' + notes.join(' · ') }));
    var total = el('td', { className: 'num' }, [money(r.VALOR_TOTAL)]);
    if (num(r.JUROS_TOTAL) > 0) total.appendChild(el('small', { className: 'muted block', text: 'Juros por atraso: ' + money(r.JUROS_TOTAL) }));
    var actions = el('td', { className: 'actions' });
    var edit = el('button', { type: 'button', className: 'btn-small', 'data-action': 'edit', text: 'Editar' });
    edit.addEventListener('click', function () { openReceivable(r); });
    actions.appendChild(edit);
    if (status !== 'PAGO' && status !== 'CANCELADO') {
      var receive = el('button', { type: 'button', className: 'btn-small', 'data-action': 'receive', text: 'Receber Pagamento' });
      receive.addEventListener('click', function () { openReceipt(r); });
      actions.appendChild(receive);
    }
    return el('tr', { 'data-id': text(r.ID), 'data-status': status }, [
      el('td', { text: text(r.NOME_CLIENTE) }), description, el('td', { text: day(r.DATA_VENCIMENTO) }), total,
      el('td', { className: 'num', text: money(r.VALOR_RECEBIDO) }), el('td', { text: statusText(status) }), actions
    ]);
  }

  function buildReceivableForm() {
    var f = rec.form = {
      id: el('input', { type: 'hidden', id: 'cr-id' }),
      cliente: input('cr-cliente', { placeholder: 'Buscar cliente...' }),
      found: el('ul', { className: 'picker-list', id: 'cr-cliente-list' }),
      descricao: input('cr-descricao', { maxlength: '255' }),
      valor: input('cr-valor', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      vencimento: dateInput('cr-vencimento'),
      numero_documento: input('cr-numero-documento', { maxlength: '30' }),
      especie: el('select', { id: 'cr-especie' }, [el('option', { value: '', text: '—' })].concat(ESPECIES.map(function (e) { return el('option', { value: e, text: e }); }))),
      tipo_documento: input('cr-tipo-documento', { maxlength: '30' }),
      portador: input('cr-portador', { maxlength: '60' }),
      desconto_ate_data: input('cr-desconto', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      data_limite_desconto: dateInput('cr-limite-desconto'),
      perc_taxa: input('cr-perc-taxa', { inputmode: 'decimal', 'data-rate': '', 'data-unsigned': '' }),
      valor_taxa: input('cr-valor-taxa', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      id_conta_bancaria: el('select', { id: 'cr-conta-bancaria' }),
      id_plano_conta: el('select', { id: 'cr-plano-conta' }),
      id_centro_custo: el('select', { id: 'cr-centro-custo' }),
      nosso_numero: input('cr-nosso-numero', { maxlength: '30' }),
      nosso_num_corresp: input('cr-nosso-corresp', { maxlength: '40' }),
      codigo_banco: input('cr-codigo-banco', { maxlength: '10' }),
      agencia: input('cr-agencia', { maxlength: '15' }),
      conta_banco: input('cr-conta-banco', { maxlength: '20' }),
      numero_cheque: input('cr-numero-cheque', { maxlength: '20' }),
      observacao: el('textarea', { id: 'cr-observacao', rows: '2' }),
      message: el('p', { className: 'form-message', id: 'cr-form-message', role: 'alert' }),
      save: el('button', { type: 'button', className: 'btn-primary', id: 'btn-cr-save', text: 'Salvar' }),
      remove: el('button', { type: 'button', className: 'btn-danger', id: 'btn-cr-delete', text: 'Excluir' }),
      cancel: el('button', { type: 'button', className: 'btn-secondary', id: 'btn-cr-cancel', text: 'Cancelar' })
    };
    f.details = el('details', { id: 'cr-details' }, [
      el('summary', { text: 'Cobrança Bancária, Desconto por Pontualidade, Taxas e Cheque' }),
      el('div', { className: 'form-grid' }, [
        field('Desconto por pontualidade', f.desconto_ate_data), field('Desconto até', f.data_limite_desconto),
        field('Taxa (%)', f.perc_taxa), field('Valor da taxa', f.valor_taxa), field('Conta bancária', f.id_conta_bancaria),
        field('Plano de contas', f.id_plano_conta), field('Centro de custo', f.id_centro_custo),
        field('Nosso número', f.nosso_numero), field('Nº correspondente', f.nosso_num_corresp),
        field('Banco', f.codigo_banco), field('Agência', f.agencia), field('Conta', f.conta_banco), field('Nº do cheque', f.numero_cheque)
      ])
    ]);
    rec.modal = modal('cr-modal', 'Lançar Conta a Receber', [el('div', { className: 'form-grid' }, [
      f.id, field('Cliente', el('div', { className: 'picker' }, [f.cliente, f.found]), true), field('Descrição', f.descricao, true),
      field('Valor total', f.valor), field('Vencimento', f.vencimento), field('Nº do documento', f.numero_documento),
      field('Espécie', f.especie), field('Tipo de documento', f.tipo_documento), field('Portador', f.portador)
    ]), f.details, field('Observação', f.observacao, true), f.message], [f.remove, f.cancel, f.save]);
    picker(f.cliente, f.found, 'db-search-clients', function (r) { return text(r.NOME); }, function (r) { rec.customer = r ? r.ID : null; });
    f.save.addEventListener('click', saveReceivable);
    f.cancel.addEventListener('click', function () { G.closeDialog(rec.modal); });
    f.remove.addEventListener('click', deleteReceivable);
  }

  function options(select, rows, label, value) {
    select.textContent = '';
    select.appendChild(el('option', { value: '', text: '—' }));
    rows.forEach(function (r) { select.appendChild(el('option', { value: text(r.ID), text: label(r) })); });
    var stored = value === null || value === undefined ? '' : String(value);
    // A link the list no longer offers (an account since removed, a list that
    // failed) stays as it is: saving the title must not drop it.
    if (stored !== '' && !rows.some(function (r) { return text(r.ID) === stored; })) {
      select.appendChild(el('option', { value: stored, text: '#' + stored }));
    }
    select.value = stored;
  }

  function loadSelects(row) {
    var f = rec.form;
    var get = function (channel) { return window.api.invoke(channel).catch(function () { return []; }); };
    return Promise.all([get('finance-banks-list'), get('finance-accounts-plan-list'), get('finance-cost-centers-list')]).then(function (r) {
      var list = function (v) { return Array.isArray(v) ? v : (v && Array.isArray(v.items) ? v.items : []); };
      options(f.id_conta_bancaria, list(r[0]), function (b) { return text(b.NOME); }, row && row.ID_CONTA_BANCARIA);
      options(f.id_plano_conta, list(r[1]), function (a) { return text(a.CODIGO) + ' - ' + text(a.NOME); }, row && row.ID_PLANO_CONTA);
      options(f.id_centro_custo, list(r[2]), function (c) { return text(c.CODIGO) + ' - ' + text(c.NOME); }, row && row.ID_CENTRO_CUSTO);
    });
  }

  var TEXT_FIELDS = ['numero_documento', 'tipo_documento', 'portador', 'nosso_numero', 'nosso_num_corresp', 'codigo_banco', 'agencia', 'conta_banco', 'numero_cheque'];

  function openReceivable(r) {
    var f = rec.form;
    byId('cr-modal-title').textContent = r ? 'Editar Conta a Receber' : 'Lançar Conta a Receber';
    f.id.value = r ? text(r.ID) : '';
    rec.customer = r ? r.ID_CLIENTE : null;
    f.cliente.value = r ? text(r.NOME_CLIENTE) : '';
    f.found.textContent = '';
    f.descricao.value = r ? text(r.DESCRICAO) : '';
    f.valor.value = r ? G.formatDecimal(num(r.VALOR_TOTAL), 2) : '';
    f.vencimento.value = r ? day(r.DATA_VENCIMENTO) : '';
    TEXT_FIELDS.forEach(function (k) { f[k].value = r ? text(r[k.toUpperCase()]) : ''; });
    f.especie.value = r && r.ESPECIE ? text(r.ESPECIE) : '';
    f.desconto_ate_data.value = r && num(r.DESCONTO_ATE_DATA) > 0 ? G.formatDecimal(num(r.DESCONTO_ATE_DATA), 2) : '';
    f.data_limite_desconto.value = r ? day(r.DATA_LIMITE_DESCONTO) : '';
    // The rate keeps the four places its column holds, shown as two when it has no more.
    f.perc_taxa.value = r && num(r.PERC_TAXA) > 0 ? G.formatDecimal(num(r.PERC_TAXA), 4).replace(/0{1,2}$/, '') : '';
    f.valor_taxa.value = r && num(r.VALOR_TAXA) > 0 ? G.formatDecimal(num(r.VALOR_TAXA), 2) : '';
    f.observacao.value = r ? text(r.OBSERVACAO) : '';
    f.message.textContent = '';
    // The amount and the customer of a title stay as they were written.
    f.valor.readOnly = !!r;
    f.cliente.readOnly = !!r;
    f.remove.hidden = !r;
    f.details.open = !!(r && (num(r.DESCONTO_ATE_DATA) > 0 || num(r.VALOR_TAXA) > 0 || positiveId(r.ID_CONTA_BANCARIA) ||
      r.NOSSO_NUMERO || r.NUMERO_CHEQUE || positiveId(r.ID_PLANO_CONTA) || positiveId(r.ID_CENTRO_CUSTO)));
    loadSelects(r);
    G.openDialog(rec.modal, { onSave: saveReceivable, onClose: function () { G.closeDialog(rec.modal); }, focus: r ? f.descricao : f.cliente });
  }

  function saveReceivable() {
    var f = rec.form;
    if (!positiveId(rec.customer)) {
      f.message.textContent = TEXT.noCustomer;
      G.toast(TEXT.noCustomer, 'error');
      return Promise.resolve();
    }
    var bad = window.QvNumber.refusal(rec.modal);
    // The discount and the fees sit in a folded part of the form: it opens
    // so the refused field is seen.
    if (bad && f.details.contains(bad.input)) f.details.open = true;
    if (unreadable(rec.modal, f.message)) return Promise.resolve();
    var data = {
      id: f.id.value || null, id_cliente: positiveId(rec.customer), descricao: f.descricao.value.trim(), valor_total: amount(f.valor),
      data_vencimento: D.toIso(f.vencimento.value) || '', observacao: f.observacao.value.trim(), especie: f.especie.value,
      desconto_ate_data: amount(f.desconto_ate_data), data_limite_desconto: D.toIso(f.data_limite_desconto.value) || '',
      perc_taxa: amount(f.perc_taxa), valor_taxa: amount(f.valor_taxa), id_conta_bancaria: positiveId(f.id_conta_bancaria.value),
      id_plano_conta: positiveId(f.id_plano_conta.value), id_centro_custo: positiveId(f.id_centro_custo.value)
    };
    TEXT_FIELDS.forEach(function (k) { data[k] = f[k].value.trim(); });
    var channel = data.id ? 'db-update-conta-receber' : 'db-create-conta-receber';
    return G.busy(f.save, function () { return window.BusinessRequests.invoke(channel, data); }).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error(errorOf(reply, TEXT.notSaved));
      G.toast(TEXT.saved, 'success');
      G.closeDialog(rec.modal);
      return loadReceivables();
    }).catch(function (error) {
      var message = error && error.message ? error.message : TEXT.notSaved;
      f.message.textContent = message;
      G.toast(message, 'error');
    });
  }

  function deleteReceivable() {
    var f = rec.form;
    return G.confirm(TEXT.askDeleteReceivable, 'Excluir').then(function (yes) {
      if (!yes) return undefined;
      return window.BusinessRequests.invoke('db-delete-conta-receber', Number(f.id.value)).then(function (reply) {
        if (!reply || reply.success !== true) throw new Error(errorOf(reply, TEXT.notDeleted));
        G.toast(TEXT.receivableDeleted, 'success');
        G.closeDialog(rec.modal);
        return loadReceivables();
      }).catch(function (error) { G.toast(error && error.message ? error.message : TEXT.notDeleted, 'error'); });
    });
  }

  // ---- receipt ------------------------------------------------------------

  function buildReceiptDialog() {
    var d = rec.receipt = {
      open: el('strong', { id: 'rc-open' }),
      hint: el('p', { className: 'form-note', id: 'rc-hint' }),
      dinheiro: input('rc-dinheiro', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      debito: input('rc-debito', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      credito: input('rc-credito', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      pix: input('rc-pix', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      desconto: input('rc-desconto', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      discountHint: el('p', { className: 'form-note', id: 'rc-desconto-hint', hidden: true }),
      creditoCliente: input('rc-credito-cliente', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      creditInfo: el('p', { className: 'form-note', id: 'rc-credito-info' }),
      state: el('p', { className: 'form-message', id: 'rc-state', role: 'status' }),
      confirm: el('button', { type: 'button', className: 'btn-primary', id: 'btn-rc-confirm', text: 'Confirmar Recebimento' }),
      cancel: el('button', { type: 'button', className: 'btn-secondary', id: 'btn-rc-cancel', text: 'Cancelar' })
    };
    d.creditField = field('Crédito do cliente', d.creditoCliente);
    rec.receiptModal = modal('rc-modal', 'Receber Pagamento', [
      el('p', {}, ['Saldo em aberto: ', d.open]), d.hint,
      el('div', { className: 'form-grid' }, [field('Dinheiro', d.dinheiro), field('Débito', d.debito), field('Crédito', d.credito),
        field('PIX', d.pix), field('Desconto', d.desconto), d.creditField]),
      d.discountHint, d.creditInfo, d.state
    ], [d.cancel, d.confirm]);
    [d.dinheiro, d.debito, d.credito, d.pix, d.desconto, d.creditoCliente].forEach(function (i) { i.addEventListener('input', receiptState); });
    d.confirm.addEventListener('click', confirmReceipt);
    d.cancel.addEventListener('click', function () { G.closeDialog(rec.receiptModal); });
  }

  function openCents(r) { return Math.max(0, cents(r.VALOR_TOTAL) - cents(r.VALOR_RECEBIDO)); }

  function openReceipt(r) {
    var d = rec.receipt;
    rec.row = r;
    var open = openCents(r);
    d.open.textContent = money(open / 100);
    d.hint.textContent = num(r.JUROS_TOTAL) > 0 ? 'Inclui ' + money(r.JUROS_TOTAL) + ' de juros por atraso.' : '';
    d.hint.hidden = !(num(r.JUROS_TOTAL) > 0);
    // The interest the open amount holds, also as its tooltip.
    if (d.hint.hidden) d.open.removeAttribute('title');
    else d.open.title = d.hint.textContent;
    [d.dinheiro, d.debito, d.credito, d.pix, d.desconto, d.creditoCliente].forEach(function (i) { i.value = ''; });
    // The discount for paying on time, while its deadline has not passed,
    // less what earlier receipts of the title already took of it.
    var limit = isoDay(r.DATA_LIMITE_DESCONTO);
    var allowance = Math.max(0, cents(r.DESCONTO_ATE_DATA) - cents(r.VALOR_DESCONTO));
    d.discountHint.hidden = true;
    if (allowance > 0 && (!limit || limit >= todayIso())) {
      d.desconto.value = G.formatDecimal(Math.min(allowance, open) / 100, 2);
      d.discountHint.textContent = 'Desconto por pontualidade (até ' + (limit ? day(limit) : 'o vencimento') + ') pré-preenchido.';
      d.discountHint.hidden = false;
    }
    var credit = num(r.CLIENTE_SALDO_CREDITO);
    d.creditField.hidden = !(credit > 0.001);
    d.creditInfo.hidden = !(credit > 0.001);
    d.creditInfo.textContent = 'Crédito disponível do cliente: ' + money(credit);
    receiptState();
    G.openDialog(rec.receiptModal, { onSave: confirmReceipt, onClose: function () { G.closeDialog(rec.receiptModal); }, focus: d.dinheiro });
  }

  function receiptState() {
    var d = rec.receipt;
    var r = rec.row;
    if (!r) return;
    var open = openCents(r);
    var paid = Math.round((amount(d.dinheiro) + amount(d.debito) + amount(d.credito) + amount(d.pix)) * 100);
    var credit = d.creditField.hidden ? 0 : Math.round(amount(d.creditoCliente) * 100);
    var total = paid + credit + Math.round(amount(d.desconto) * 100);
    d.confirm.disabled = false;
    if (credit > cents(r.CLIENTE_SALDO_CREDITO)) {
      d.state.textContent = TEXT.aboveCredit;
      d.confirm.disabled = true;
    } else if (total > open) {
      d.state.textContent = TEXT.aboveBalance;
    } else {
      d.state.textContent = 'Restante: ' + money((open - total) / 100);
    }
  }

  function confirmReceipt() {
    var d = rec.receipt;
    var r = rec.row;
    if (!r || d.confirm.disabled) return Promise.resolve();
    if (unreadable(rec.receiptModal, d.state)) return Promise.resolve();
    var data = {
      conta: r,
      pagamentos: { dinheiro: amount(d.dinheiro), debito: amount(d.debito), credito: amount(d.credito), pix: amount(d.pix) },
      valorDesconto: amount(d.desconto),
      valorPagoCredito: d.creditField.hidden ? 0 : amount(d.creditoCliente)
    };
    return G.busy(d.confirm, function () { return window.BusinessRequests.invoke('registrar-pagamento-conta', data); }).then(function (reply) {
      // The earlier receipt of the title, whose own reply was lost, went
      // through: these amounts did not go. The dialog's balance is from
      // before that receipt, so it closes and the list is read again; a
      // confirm here could take the same money twice.
      if (reply && reply.otherData === true) {
        G.closeDialog(rec.receiptModal);
        G.toast(TEXT.earlierReceipt, 'warning', 8000);
        return reply.earlier && reply.earlier.status === 'PAGO_PARCIAL' ? setReceivableStatus('PAGO_PARCIAL') : loadReceivables();
      }
      if (!reply || reply.success !== true) throw new Error(errorOf(reply, 'Operação não concluída.'));
      G.closeDialog(rec.receiptModal);
      if (reply.status === 'PAGO_PARCIAL') {
        G.toast('Pagamento parcial registado. Saldo restante: ' + money(reply.saldoPendente) + '.', 'success');
        return setReceivableStatus('PAGO_PARCIAL');
      }
      G.toast(TEXT.received, 'success');
      return loadReceivables();
    }).catch(function (error) { G.toast('Erro: ' + (error && error.message ? error.message : ''), 'error'); });
  }

  // ---- recurring accounts (subscriptions) ---------------------------------

  var RR = {
    loadFailed: 'Não foi possível carregar as assinaturas recorrentes.',
    empty: 'Nenhuma assinatura recorrente cadastrada.',
    pick: 'Selecione um cliente e um produto/serviço da lista.',
    quantity: 'Informe uma quantidade válida.',
    day: 'Informe um dia de vencimento entre 1 e 31.',
    warned: 'Assinatura salva, mas houve aviso na cobrança do mês: ',
    charged: 'Assinatura cadastrada e cobrança do mês gerada em Contas a Receber!',
    saved: 'Assinatura cadastrada com sucesso!',
    notSaved: 'Erro ao salvar assinatura recorrente.',
    deleted: 'Assinatura recorrente excluída.',
    notDeleted: 'Erro ao excluir assinatura recorrente.',
    allDone: 'Todas as assinaturas ativas já possuem cobrança gerada para este mês.',
    notGenerated: 'Erro ao gerar cobranças recorrentes.'
  };
  var rr = null;

  function rejection(error, fallback) {
    return error && typeof error.message === 'string' && error.message ? error.message : fallback;
  }
  function wholeNumber(v) {
    var t = String(v === undefined || v === null ? '' : v).trim();
    return /^-?\d+$/.test(t) ? Number(t) : NaN;
  }

  // A search box whose chosen row fills a hidden field with its id.
  function idPicker(box, list, hidden, channel, label, shown) {
    picker(box, list, channel, label, function (r) { hidden.value = r ? text(r.ID) : ''; }, shown);
  }

  function buildRecurring() {
    rr = {
      cliente: input('rr-cliente', { placeholder: 'Buscar cliente...' }),
      clienteId: el('input', { type: 'hidden', id: 'rr-cliente-id' }),
      clientes: el('ul', { className: 'picker-list', id: 'rr-cliente-list' }),
      produto: input('rr-produto', { placeholder: 'Buscar produto ou serviço...' }),
      produtoId: el('input', { type: 'hidden', id: 'rr-produto-id' }),
      produtos: el('ul', { className: 'picker-list', id: 'rr-produto-list' }),
      quantidade: input('rr-quantidade', { inputmode: 'numeric' }),
      dia: input('rr-dia', { inputmode: 'numeric' }),
      body: el('tbody', { id: 'rr-rows' }),
      message: el('p', { className: 'form-message', id: 'rr-message', role: 'alert' }),
      add: el('button', { type: 'button', className: 'btn-primary', id: 'btn-rr-add', text: 'Adicionar Assinatura' }),
      generate: el('button', { type: 'button', className: 'btn-secondary', id: 'btn-rr-generate', text: 'Gerar Cobranças do Mês' }),
      close: el('button', { type: 'button', className: 'btn-secondary', id: 'btn-rr-close', text: 'Fechar' })
    };
    rr.modal = modal('rr-modal', 'Assinaturas / Contas Recorrentes', [
      el('table', { className: 'data-table', id: 'rr-table' }, [
        el('thead', {}, [el('tr', {}, ['Cliente', 'Produto / Serviço', 'Qtd.', 'Valor Mensal', 'Dia Venc.', 'Última Geração', 'Status', 'Ação']
          .map(function (h) { return el('th', { text: h }); }))]),
        rr.body
      ]),
      el('div', { className: 'form-grid' }, [
        field('Cliente', el('div', { className: 'picker' }, [rr.cliente, rr.clienteId, rr.clientes]), true),
        field('Produto / Serviço', el('div', { className: 'picker' }, [rr.produto, rr.produtoId, rr.produtos]), true),
        field('Quantidade', rr.quantidade), field('Dia do vencimento', rr.dia)
      ]),
      rr.message
    ], [rr.generate, rr.close, rr.add]);
    idPicker(rr.cliente, rr.clientes, rr.clienteId, 'db-search-clients', function (r) { return text(r.NOME); },
      function (r) { return text(r.NOME); });
    idPicker(rr.produto, rr.produtos, rr.produtoId, 'pdv-search-products',
      function (r) { return text(r.DESCRICAO) + ' - R$ ' + G.formatDecimal(num(r.PRECO_VENDA), 2); },
      function (r) { return text(r.DESCRICAO); });
    rr.add.addEventListener('click', saveRecurring);
    rr.generate.addEventListener('click', generateRecurring);
    rr.close.addEventListener('click', closeRecurring);
  }

  function resetRecurringForm() {
    rr.cliente.value = '';
    rr.clienteId.value = '';
    rr.produto.value = '';
    rr.produtoId.value = '';
    rr.clientes.textContent = '';
    rr.produtos.textContent = '';
    rr.quantidade.value = '1';
    rr.dia.value = '10';
    rr.message.textContent = '';
  }

  function openRecurring() {
    if (!rr) buildRecurring();
    resetRecurringForm();
    G.openDialog(rr.modal, { onSave: saveRecurring, onClose: closeRecurring, focus: rr.cliente });
    return loadRecurring();
  }

  function closeRecurring() {
    G.closeDialog(rr.modal);
    return loadReceivables();
  }

  function loadRecurring() {
    rr.body.removeAttribute('data-loaded');
    return window.api.invoke('get-contas-recorrentes', {}).then(function (rows) {
      rows = Array.isArray(rows) ? rows : [];
      rr.body.textContent = '';
      if (!rows.length) rr.body.appendChild(el('tr', {}, [el('td', { colspan: '8', className: 'empty', text: RR.empty })]));
      rows.forEach(function (r) {
        var del = el('button', { type: 'button', className: 'btn-small btn-danger', 'data-action': 'delete', text: 'Excluir' });
        del.addEventListener('click', function () { deleteRecurring(r); });
        rr.body.appendChild(el('tr', { 'data-id': text(r.ID) }, [
          el('td', { text: text(r.NOME_CLIENTE) }), el('td', { text: text(r.DESCRICAO_PRODUTO) }),
          el('td', { className: 'num', text: text(r.QUANTIDADE) }),
          el('td', { className: 'num', text: money(num(r.QUANTIDADE) * num(r.PRECO_VENDA)) }),
          el('td', { text: 'Dia ' + text(r.DIA_VENCIMENTO) }),
          el('td', { text: r.ULTIMA_GERACAO ? day(r.ULTIMA_GERACAO) : 'Pendente' }),
          el('td', { text: statusText(r.STATUS) }), el('td', { className: 'actions' }, [del])
        ]));
      });
      rr.body.setAttribute('data-loaded', '1');
    }, function () {
      rr.body.textContent = '';
      rr.body.appendChild(el('tr', {}, [el('td', { colspan: '8', className: 'empty', text: RR.loadFailed })]));
      rr.body.setAttribute('data-loaded', '1');
    });
  }

  function saveRecurring() {
    var quantidade = wholeNumber(rr.quantidade.value);
    var dia = wholeNumber(rr.dia.value);
    var problem = !rr.clienteId.value || !rr.produtoId.value ? RR.pick
      : !(quantidade >= 1) ? RR.quantity : !(dia >= 1 && dia <= 31) ? RR.day : '';
    if (problem) {
      rr.message.textContent = problem;
      G.toast(problem, 'error');
      return Promise.resolve();
    }
    var data = { idCliente: rr.clienteId.value, idProduto: rr.produtoId.value, quantidade: quantidade, diaVencimento: dia };
    return G.busy(rr.add, function () { return window.BusinessRequests.invoke('create-conta-recorrente', data); }).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error(errorOf(reply, RR.notSaved));
      if (reply.generationError) G.toast(RR.warned + reply.generationError, 'warning');
      else if (num(reply.generated) > 0) G.toast(RR.charged, 'success');
      else G.toast(RR.saved, 'success');
      resetRecurringForm();
      return Promise.all([loadRecurring(), loadReceivables()]);
    }).catch(function (error) {
      var message = rejection(error, RR.notSaved);
      rr.message.textContent = message;
      G.toast(message, 'error');
    });
  }

  function deleteRecurring(r) {
    var question = 'Excluir definitivamente a assinatura de ' + text(r.NOME_CLIENTE) + ' para ' + text(r.DESCRICAO_PRODUTO) +
      '? As contas já geradas serão mantidas.';
    return G.confirm(question, 'Excluir').then(function (yes) {
      if (!yes) return undefined;
      return window.api.invoke('delete-conta-recorrente', r.ID).then(function (reply) {
        if (!reply || reply.success !== true) throw new Error(errorOf(reply, RR.notDeleted));
        G.toast(RR.deleted, 'success');
        return loadRecurring();
      }).catch(function (error) { G.toast(rejection(error, RR.notDeleted), 'error'); });
    });
  }

  function generateRecurring() {
    return G.busy(rr.generate, function () { return window.api.invoke('gerar-contas-recorrentes', {}); }).then(function (reply) {
      var errors = reply && Array.isArray(reply.errors) ? reply.errors : [];
      var count = num(reply && reply.generated);
      if (errors.length) G.toast('Geradas ' + count + ' cobrança(s) com ' + errors.length + ' aviso(s): ' + errors[0], 'warning');
      else if (count > 0) G.toast(count + ' cobrança(s) recorrente(s) gerada(s) com sucesso!', 'success');
      else G.toast(RR.allDone, 'info');
      return Promise.all([loadRecurring(), loadReceivables()]);
    }, function (e) { G.toast(window.QvFormat.refusal(e, RR.notGenerated), 'error'); });
  }

  window.GestaoFinancialAccounts = {
    showPayables: function () {
      if (!pay) buildPayables(document.getElementById('tab-content-contas-pagar'));
      return loadPayables();
    },
    showReceivables: function () {
      if (!rec) buildReceivables(document.getElementById('tab-content-contas-receber'));
      return loadReceivables();
    }
  };
})();
