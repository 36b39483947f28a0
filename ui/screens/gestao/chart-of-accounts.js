// Back office, Financeiro > "Plano de Contas": the chart of accounts and the
// cost centres (added, edited, inactivated; nothing is ever deleted), and
// the actions on titles: a customer's open receivables received in batch,
// renegotiated into new instalments, replicated into the next months or
// printed as receipts, duplicates or a payment booklet; a pending payable
// replicated. The writes on titles go with a request id, so a reply lost on
// its way never makes a second set of titles.
(function () {
  'use strict';

  var G = window.Gestao;
  var el = window.GestaoParts.el;
  var D = window.QvDateField;
  var GROUPS = [['RECEITA_BRUTA', 'Receita bruta'], ['DEDUCOES', 'Deduções'], ['CUSTO_VARIAVEL', 'Custos variáveis'],
    ['DESPESA_OPERACIONAL', 'Despesas operacionais'], ['RESULTADO_FINANCEIRO', 'Resultado financeiro']];
  var FORMS = [['CONVENIO_LOTE', 'Convênio / Lote'], ['DINHEIRO', 'Dinheiro'], ['PIX', 'PIX'], ['BOLETO', 'Boleto'],
    ['TRANSFERENCIA', 'Transferência']];
  var TEXT = {
    accountSaved: 'Conta do plano salva.',
    accountInactivated: 'Conta do plano inativada.',
    centreSaved: 'Centro de custo salvo.',
    centreInactivated: 'Centro de custo inativado.',
    loadFailed: 'Não foi possível carregar o plano de contas.',
    noTitles: 'Nenhum título em aberto.',
    pickCustomer: 'Busque um cliente para ver os títulos em aberto.',
    oneToReplicate: 'Selecione um título para replicar.',
    askInactivate: function (name) { return 'Inativar "' + name + '"? Os lançamentos que a usam continuam ligados a ela.'; },
    askBatch: function (n) { return 'Baixar ' + n + ' título(s) como recebidos em lote?'; },
    askReneg: function (n, p) { return 'Cancelar ' + n + ' título(s) e gerar ' + p + ' nova(s) parcela(s)?'; },
    batchDone: function (n, v) { return 'Recebimento em lote registrado: ' + n + ' título(s), ' + v + '.'; },
    renegDone: function (n, v) { return 'Renegociação registrada: ' + n + ' parcela(s), total ' + v + '.'; },
    replicated: function (n) { return n + ' cópia(s) criada(s).'; },
    printFailed: 'Não foi possível abrir a janela de impressão.',
  };

  var ui = null;

  function byId(id) { return document.getElementById(id); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function money(v) { return window.QvFormat.money(num(v)); }
  var STATUS_WORDS = { PENDENTE: 'Pendente', ABERTO: 'Aberta', PAGO_PARCIAL: 'Parcial', PAGO: 'Paga', CANCELADO: 'Cancelada' };
  function statusText(code) { var c = text(code).trim(); return STATUS_WORDS[c] || window.QvFormat.words(c); }
  function day(v) { return v ? D.fromIso(String(v).slice(0, 10)) : ''; }
  function failure(error, fallback) {
    return error && typeof error.message === 'string' && error.message ? error.message : fallback;
  }
  function field(label, control, wide) {
    return el('label', { className: 'form-field' + (wide ? ' wide' : '') }, [el('span', { text: label }), control]);
  }
  function input(id, attrs) { return el('input', Object.assign({ id: id, type: 'text' }, attrs || {})); }
  function select(id, pairs) {
    return el('select', { id: id }, pairs.map(function (p) { return el('option', { value: p[0], text: p[1] }); }));
  }
  function button(id, label, kind) { return el('button', { type: 'button', id: id, className: kind || 'btn-secondary', text: label }); }
  function head(cells) { return el('thead', {}, [el('tr', {}, cells.map(function (h) { return el('th', { text: h }); }))]); }
  function emptyRow(body, columns, message) {
    body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: String(columns), className: 'empty', text: message })]));
  }
  // An empty amount is none; one that cannot be read never gets here (see
  // unreadable), so nothing typed is sent as 0.
  function amount(box) {
    var r = window.QvNumber.read(box, 0);
    return r.ok && r.value > 0 ? r.value : 0;
  }
  function unreadable(root) {
    var bad = window.QvNumber.refusal(root);
    if (!bad) return false;
    bad.input.focus();
    G.toast(bad.error, 'error');
    return true;
  }

  // ---- chart of accounts and cost centres ---------------------------------

  function buildRegisters() {
    ui.pc = { id: el('input', { type: 'hidden', id: 'pc-id' }), codigo: input('pc-codigo', { maxlength: '20' }),
      nome: input('pc-nome', { maxlength: '100' }), tipo: select('pc-tipo', [['DESPESA', 'Despesa'], ['RECEITA', 'Receita']]),
      grupo: select('pc-grupo', GROUPS), body: el('tbody', { id: 'pc-rows' }) };
    ui.pc.grupo.value = 'DESPESA_OPERACIONAL';
    ui.cc = { id: el('input', { type: 'hidden', id: 'cc-id' }), codigo: input('cc-codigo', { maxlength: '20' }),
      nome: input('cc-nome', { maxlength: '100' }), body: el('tbody', { id: 'cc-rows' }) };
    return [
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Plano de Contas' }),
        el('table', { className: 'data-table', id: 'pc-table' }, [head(['Código', 'Nome', 'Tipo', 'Grupo DRE', 'Situação', 'Ações']), ui.pc.body]),
        el('div', { className: 'form-grid' }, [ui.pc.id, field('Código', ui.pc.codigo), field('Nome', ui.pc.nome, true),
          field('Tipo', ui.pc.tipo), field('Grupo DRE', ui.pc.grupo)]),
        el('div', { className: 'form-actions' }, [button('btn-pc-clear', 'Limpar'), button('btn-pc-save', 'Salvar Conta', 'btn-primary')])
      ]),
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Centros de Custo' }),
        el('table', { className: 'data-table', id: 'cc-table' }, [head(['Código', 'Nome', 'Situação', 'Ações']), ui.cc.body]),
        el('div', { className: 'form-grid' }, [ui.cc.id, field('Código', ui.cc.codigo), field('Nome', ui.cc.nome, true)]),
        el('div', { className: 'form-actions' }, [button('btn-cc-clear', 'Limpar'), button('btn-cc-save', 'Salvar Centro', 'btn-primary')])
      ])
    ];
  }

  // An edit keeps the row's state; only "Inativar" turns a row off.
  function clearForm(f) {
    f.active = true;
    f.id.value = '';
    f.codigo.value = '';
    f.nome.value = '';
    if (f.tipo) f.tipo.value = 'DESPESA';
    if (f.grupo) f.grupo.value = 'DESPESA_OPERACIONAL';
  }

  function registerRow(r, cells, onEdit, onInactivate) {
    var active = num(r.ATIVO) === 1;
    var actions = el('td', { className: 'actions' });
    var edit = el('button', { type: 'button', className: 'btn-small', 'data-action': 'edit', text: 'Editar' });
    edit.addEventListener('click', function () { onEdit(r); });
    actions.appendChild(edit);
    if (active) {
      var off = el('button', { type: 'button', className: 'btn-small btn-danger', 'data-action': 'inactivate', text: 'Inativar' });
      off.addEventListener('click', function () { onInactivate(r); });
      actions.appendChild(off);
    }
    return el('tr', { 'data-id': text(r.ID), 'data-active': active ? '1' : '0' },
      cells.map(function (c) { return el('td', { text: c }); }).concat([el('td', { text: active ? 'Ativa' : 'Inativa' }), actions]));
  }

  function loadRegisters() {
    return Promise.all([window.api.invoke('finance-accounts-plan-list', {}), window.api.invoke('finance-cost-centers-list', {})])
      .then(function (r) {
        var accounts = Array.isArray(r[0]) ? r[0] : [];
        var centres = Array.isArray(r[1]) ? r[1] : [];
        ui.pc.body.textContent = '';
        accounts.forEach(function (a) {
          var group = GROUPS.filter(function (g) { return g[0] === text(a.GRUPO_DRE).trim(); })[0];
          ui.pc.body.appendChild(registerRow(a, [text(a.CODIGO), text(a.NOME), window.QvFormat.words(a.TIPO), group ? group[1] : window.QvFormat.words(a.GRUPO_DRE)],
            editAccount, function (row) { inactivate('finance-accounts-plan-delete', row, TEXT.accountInactivated); }));
        });
        ui.cc.body.textContent = '';
        centres.forEach(function (c) {
          ui.cc.body.appendChild(registerRow(c, [text(c.CODIGO), text(c.NOME)], editCentre,
            function (row) { inactivate('finance-cost-centers-delete', row, TEXT.centreInactivated); }));
        });
        byId('pc-table').setAttribute('data-loaded', '1');
      }, function (error) { G.toast(failure(error, TEXT.loadFailed), 'error'); });
  }

  function editAccount(r) {
    ui.pc.id.value = text(r.ID);
    ui.pc.active = num(r.ATIVO) === 1;
    ui.pc.codigo.value = text(r.CODIGO);
    ui.pc.nome.value = text(r.NOME);
    ui.pc.tipo.value = text(r.TIPO).trim() === 'RECEITA' ? 'RECEITA' : 'DESPESA';
    ui.pc.grupo.value = text(r.GRUPO_DRE).trim() || 'DESPESA_OPERACIONAL';
    ui.pc.codigo.focus();
  }

  function editCentre(r) {
    ui.cc.id.value = text(r.ID);
    ui.cc.active = num(r.ATIVO) === 1;
    ui.cc.codigo.value = text(r.CODIGO);
    ui.cc.nome.value = text(r.NOME);
    ui.cc.codigo.focus();
  }

  function save(channel, data, buttonId, form, message) {
    return G.busy(byId(buttonId), function () { return window.api.invoke(channel, data); }).then(function () {
      G.toast(message, 'success');
      clearForm(form);
      return loadRegisters();
    }, function (error) { G.toast(failure(error, 'Não foi possível salvar.'), 'error'); });
  }

  function inactivate(channel, row, message) {
    return G.confirm(TEXT.askInactivate(text(row.NOME)), 'Inativar').then(function (yes) {
      if (!yes) return undefined;
      return window.api.invoke(channel, { id: row.ID }).then(function () {
        G.toast(message, 'success');
        return loadRegisters();
      }, function (error) { G.toast(failure(error, 'Não foi possível inativar.'), 'error'); });
    });
  }

  // ---- actions on titles --------------------------------------------------

  function buildTitles() {
    var t = ui.titles = {
      kind: select('ta-kind', [['receber', 'Contas a receber de um cliente'], ['pagar', 'Contas a pagar pendentes']]),
      cliente: input('ta-cliente', { placeholder: 'Buscar cliente...' }),
      found: el('ul', { className: 'picker-list', id: 'ta-cliente-list' }),
      body: el('tbody', { id: 'ta-rows' }),
      forma: select('ta-forma', FORMS),
      conta: input('ta-conta', { placeholder: 'CAIXA_GERAL', maxlength: '80' }),
      loteObs: input('ta-lote-obs', { maxlength: '120' }),
      parcelas: input('ta-parcelas', { inputmode: 'numeric', value: '2' }),
      primeiro: D.prepare(el('input', { id: 'ta-primeiro' })),
      acrescimo: input('ta-acrescimo', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      desconto: input('ta-desconto', { inputmode: 'decimal', 'data-money': '', 'data-unsigned': '' }),
      renegObs: input('ta-reneg-obs', { maxlength: '200' }),
      meses: input('ta-meses', { inputmode: 'numeric', value: '1' }),
      doc: select('ta-doc', [['RECIBO', 'Recibo'], ['DUPLICATA', 'Duplicata'], ['CARNE', 'Carnê']]),
      customer: null,
      run: G.latestOnly()
    };
    t.receivableOnly = [
      el('h4', { id: 'ta-lote-title', text: 'Recebimento em Lote / Convênios' }),
      el('div', { className: 'form-grid', id: 'ta-lote' }, [field('Forma de recebimento', t.forma), field('Conta de destino', t.conta),
        field('Observação do lote', t.loteObs, true)]),
      el('div', { className: 'form-actions' }, [button('btn-ta-batch', 'Receber em Lote', 'btn-primary')]),
      el('h4', { id: 'ta-reneg-title', text: 'Renegociação de Parcelas' }),
      el('div', { className: 'form-grid', id: 'ta-reneg' }, [field('Parcelas', t.parcelas), field('Primeiro vencimento', t.primeiro),
        field('Acréscimo', t.acrescimo), field('Desconto', t.desconto), field('Observação', t.renegObs, true)]),
      el('div', { className: 'form-actions' }, [button('btn-ta-reneg', 'Renegociar', 'btn-primary')]),
      el('div', { className: 'form-grid' }, [field('Documento', t.doc)]),
      el('div', { className: 'form-actions' }, [button('btn-ta-print', 'Imprimir')])
    ];
    t.customerField = field('Cliente', el('div', { className: 'picker' }, [t.cliente, t.found]), true);
    return el('section', { className: 'gestao-card' }, [
      el('h3', { text: 'Ações sobre Títulos' }),
      el('div', { className: 'form-grid' }, [field('Títulos', t.kind), t.customerField]),
      el('table', { className: 'data-table', id: 'ta-table' }, [head(['', 'Descrição', 'Vencimento', 'Valor', 'Em aberto', 'Status']), t.body]),
      el('div', { className: 'form-grid' }, [field('Meses a replicar', t.meses)]),
      el('div', { className: 'form-actions' }, [button('btn-ta-replicate', 'Replicar')])
    ].concat(t.receivableOnly));
  }

  function selectedIds() {
    return Array.prototype.map.call(ui.titles.body.querySelectorAll('input[type=checkbox]:checked'), function (c) {
      return Number(c.value);
    });
  }

  function titleRow(r, payable) {
    var total = payable ? num(r.VALOR) : num(r.VALOR_TOTAL);
    var open = payable ? total : Math.max(0, Math.round(total * 100) - Math.round(num(r.VALOR_RECEBIDO) * 100)) / 100;
    var pick = el('input', { type: 'checkbox', value: text(r.ID), 'aria-label': 'Selecionar ' + text(r.DESCRICAO) });
    return el('tr', { 'data-id': text(r.ID), 'data-status': text(r.STATUS).trim() }, [
      el('td', {}, [pick]), el('td', { text: text(r.DESCRICAO) }), el('td', { text: day(r.DATA_VENCIMENTO) }),
      el('td', { className: 'num', text: money(total) }), el('td', { className: 'num', text: money(open) }),
      el('td', { text: statusText(r.STATUS) })
    ]);
  }

  function loadTitles() {
    var t = ui.titles;
    var payable = t.kind.value === 'pagar';
    t.customerField.hidden = payable;
    t.receivableOnly.forEach(function (n) { n.hidden = payable; });
    t.body.removeAttribute('data-loaded');
    if (!payable && !t.customer) {
      t.body.textContent = '';
      emptyRow(t.body, 6, TEXT.pickCustomer);
      t.body.setAttribute('data-loaded', '1');
      return Promise.resolve();
    }
    var work = payable
      ? function () { return window.api.invoke('db-get-contas-pagar', { status: 'PENDENTE' }); }
      : function () { return window.api.invoke('db-get-contas-receber', { status: 'TODOS', searchTerm: text(t.customer.NOME) }); };
    return t.run(work).then(function (rows) {
      rows = (Array.isArray(rows) ? rows : []).filter(function (r) {
        if (payable) return true;
        var status = text(r.STATUS).trim();
        return num(r.ID_CLIENTE) === num(t.customer.ID) && (status === 'ABERTO' || status === 'PAGO_PARCIAL');
      });
      t.body.textContent = '';
      if (!rows.length) emptyRow(t.body, 6, TEXT.noTitles);
      rows.forEach(function (r) { t.body.appendChild(titleRow(r, payable)); });
      t.body.setAttribute('data-loaded', '1');
    }, function (error) { G.toast(failure(error, TEXT.loadFailed), 'error'); });
  }

  function customerPicker() {
    var t = ui.titles;
    var run = G.latestOnly();
    t.cliente.addEventListener('input', function () {
      var term = t.cliente.value.trim();
      t.found.textContent = '';
      if (term.length < 2) return;
      run(function () { return window.api.invoke('db-search-clients', term); }).then(function (rows) {
        t.found.textContent = '';
        (Array.isArray(rows) ? rows : []).slice(0, 20).forEach(function (r) {
          var b = el('button', { type: 'button', className: 'picker-item', text: text(r.NOME) });
          b.addEventListener('click', function () {
            t.cliente.value = text(r.NOME);
            t.found.textContent = '';
            t.customer = r;
            loadTitles();
          });
          t.found.appendChild(el('li', {}, [b]));
        });
      }, function () { t.found.textContent = ''; });
    });
  }

  function write(buttonId, channel, data, done) {
    return G.busy(byId(buttonId), function () { return window.BusinessRequests.invoke(channel, data); }).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error(reply && reply.message ? reply.message : 'Operação não concluída.');
      G.toast(done(reply), 'success');
      return loadTitles();
    }).catch(function (error) { G.toast(failure(error, 'Operação não concluída.'), 'error'); });
  }

  function batchReceive() {
    var t = ui.titles;
    var ids = selectedIds();
    var send = function () {
      return write('btn-ta-batch', 'finance-receivables-batch-receive',
        { accountIds: ids, formaPagamento: t.forma.value, contaDestino: t.conta.value.trim(), observacao: t.loteObs.value.trim() },
        function (r) { return TEXT.batchDone((r.settledIds || []).length, money(r.totalReceived)); });
    };
    if (!ids.length) return send();
    return G.confirm(TEXT.askBatch(ids.length), 'Receber').then(function (yes) { return yes ? send() : undefined; });
  }

  function renegotiate() {
    var t = ui.titles;
    var ids = selectedIds();
    var parcelas = t.parcelas.value.trim();
    if (unreadable(byId('ta-reneg'))) return Promise.resolve();
    var send = function () {
      return write('btn-ta-reneg', 'finance-receivables-renegotiate', {
        accountIds: ids, parcelas: parcelas, primeiroVencimento: D.toIso(t.primeiro.value) || '',
        acrescimo: amount(t.acrescimo), desconto: amount(t.desconto), observacao: t.renegObs.value.trim()
      }, function (r) { return TEXT.renegDone((r.createdIds || []).length, money(r.novoTotal)); });
    };
    if (!ids.length) return send();
    return G.confirm(TEXT.askReneg(ids.length, parcelas || '1'), 'Renegociar').then(function (yes) { return yes ? send() : undefined; });
  }

  function replicate() {
    var t = ui.titles;
    var ids = selectedIds();
    if (ids.length !== 1) {
      G.toast(TEXT.oneToReplicate, 'error');
      return Promise.resolve();
    }
    return write('btn-ta-replicate', 'finance-accounts-replicate', { kind: t.kind.value, accountId: ids[0], months: t.meses.value.trim() },
      function (r) { return TEXT.replicated(num(r.count)); });
  }

  function printDocuments() {
    var t = ui.titles;
    return G.busy(byId('btn-ta-print'), function () {
      return window.api.invoke('finance-doc-print', { docType: t.doc.value, accountIds: selectedIds() });
    }).then(function (reply) {
      if (!reply || typeof reply.html !== 'string' || !window.openPrintHtmlWindow(reply.html, reply.title)) {
        G.toast(TEXT.printFailed, 'error');
      }
    }, function (error) { G.toast(failure(error, TEXT.printFailed), 'error'); });
  }

  function build(host) {
    ui = {};
    host.appendChild(el('div', { className: 'chart-of-accounts' }, buildRegisters().concat([buildTitles()])));
    byId('btn-pc-save').addEventListener('click', function () {
      save('finance-accounts-plan-save', { id: ui.pc.id.value || null, codigo: ui.pc.codigo.value.trim(), nome: ui.pc.nome.value.trim(),
        tipo: ui.pc.tipo.value, grupoDre: ui.pc.grupo.value, ativo: ui.pc.active !== false }, 'btn-pc-save', ui.pc, TEXT.accountSaved);
    });
    byId('btn-pc-clear').addEventListener('click', function () { clearForm(ui.pc); });
    byId('btn-cc-save').addEventListener('click', function () {
      save('finance-cost-centers-save', { id: ui.cc.id.value || null, codigo: ui.cc.codigo.value.trim(), nome: ui.cc.nome.value.trim(),
        ativo: ui.cc.active !== false }, 'btn-cc-save', ui.cc, TEXT.centreSaved);
    });
    byId('btn-cc-clear').addEventListener('click', function () { clearForm(ui.cc); });
    ui.titles.kind.addEventListener('change', loadTitles);
    customerPicker();
    byId('btn-ta-batch').addEventListener('click', batchReceive);
    byId('btn-ta-reneg').addEventListener('click', renegotiate);
    byId('btn-ta-replicate').addEventListener('click', replicate);
    byId('btn-ta-print').addEventListener('click', printDocuments);
  }

  window.GestaoChartOfAccounts = {
    show: function () {
      if (!ui) build(byId('tab-content-plano-contas'));
      return Promise.all([loadRegisters(), loadTitles()]);
    }
  };
})();
