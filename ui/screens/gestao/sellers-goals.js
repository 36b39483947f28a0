// The sellers-and-goals panel of the advanced registrations: the seller form
// and table, the month's goals with what was sold, and the commission
// entries with their payment and the printable statement. The panel loads
// its four lists together and reloads them after every write, so what it
// shows is always what the database holds.
(function () {
  'use strict';

  var TEXT = {
    sellerName: 'Informe o nome do vendedor.',
    goalValue: 'Informe o valor da meta.',
    sellerSaved: 'Vendedor salvo com sucesso!',
    sellerInactivated: 'Vendedor inativado.',
    goalSaved: 'Meta salva com sucesso!',
    noSellers: 'Nenhum vendedor cadastrado.',
    noGoals: 'Nenhuma meta definida para este mês.',
    noEntries: 'Nenhum lançamento no filtro.',
    askPayAll: 'Confirmar o pagamento de TODAS as comissões pendentes deste vendedor no período filtrado?',
    paid: 'Comissão paga.',
    nothingPending: 'Esta comissão já não estava pendente: nada foi pago.'
  };
  var MAX_ROWS = 80;

  // listed: the filters the entries on screen were read with; paying all of
  // a seller's pending entries pays those, not a seller picked since.
  var state = { sellers: [], users: [], goals: null, entries: [], listed: {}, root: null };

  function $(id) { return document.getElementById(id); }
  function api() { return window.api; }
  function G() { return window.Gestao; }
  function toast(m, k) { if (typeof window.showToast === 'function') window.showToast(m, k || 'info'); }
  function errorText(e) { return G() ? G().errorText(e) : String(e && e.message || e); }
  function textOf(v) { return v === null || v === undefined ? '' : String(v).trim(); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function list(v) { return Array.isArray(v) ? v : []; }
  function money(v) { return window.QvFormat.money(num(v)); }
  function percent(v) { return window.QvFormat.number(num(v), 2); }
  function decimal(text) { return G() ? G().parseDecimal(text) : Number(text); }

  var el = window.GestaoParts.el;
  var field = window.GestaoParts.field;
  function option(value, label) { return el('option', { value: String(value), text: label }); }
  function cell(text, cls) { return el('td', { text: text, className: cls }); }

  function markup(box) {
    box.textContent = '';
    box.setAttribute('data-panel', 'vendedores');
    var months = [];
    for (var m = 1; m <= 12; m += 1) months.push(option(m, (m < 10 ? '0' : '') + m));
    var sellersCard = el('div', { className: 'gestao-card', id: 'sg-sellers-card' }, [
      el('h3', { text: 'Vendedores' }),
      el('form', { id: 'sg-seller-form', className: 'ca-form', novalidate: true }, [
        el('input', { type: 'hidden', id: 'sg-seller-id', value: '0' }),
        field('Nome *', el('input', { id: 'sg-seller-nome', type: 'text', maxlength: '120', autocomplete: 'off' })),
        field('Usuário vinculado', el('select', { id: 'sg-seller-usuario' })),
        field('Comissão produtos (%)', el('input', { id: 'sg-seller-pct', type: 'text', inputmode: 'decimal', 'data-rate': '' })),
        field('Comissão serviços/OS (%)', el('input', { id: 'sg-seller-servico', type: 'text', inputmode: 'decimal', 'data-rate': '' })),
        field('Regime de comissão', el('select', { id: 'sg-seller-regime' }, [
          option('', 'Usar regra padrão da empresa'), option('NA_VENDA', 'Na venda'), option('NO_RECEBIMENTO', 'No recebimento')
        ])),
        field('Telefone', el('input', { id: 'sg-seller-telefone', type: 'text', maxlength: '30' })),
        el('div', { className: 'ca-actions' }, [
          el('button', { type: 'submit', id: 'btn-sg-seller-save', className: 'btn-primary', text: 'Salvar Vendedor' }),
          el('button', { type: 'button', id: 'btn-sg-seller-new', className: 'btn-secondary', text: 'Novo' })
        ])
      ]),
      el('table', { className: 'data-table', id: 'sg-sellers-table' }, [
        el('thead', {}, [el('tr', {}, ['ID', 'Nome', 'Produtos %', 'Serviços %', 'Ações'].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'sg-sellers-body' })
      ])
    ]);
    var goalsCard = el('div', { className: 'gestao-card', id: 'sg-goals-card' }, [
      el('h3', { text: 'Metas de Vendas' }),
      el('div', { className: 'ca-form' }, [
        field('Mês', el('select', { id: 'sg-goal-mes' }, months)),
        field('Ano', el('input', { id: 'sg-goal-ano', type: 'text', inputmode: 'numeric', autocomplete: 'off', maxlength: '5' }))
      ]),
      el('form', { id: 'sg-goal-form', className: 'ca-form', novalidate: true }, [
        field('Meta de', el('select', { id: 'sg-goal-vendedor' })),
        field('Valor Meta (R$)', el('input', { id: 'sg-goal-valor', type: 'text', inputmode: 'decimal', 'data-money': '' })),
        el('div', { className: 'ca-actions' }, [el('button', { type: 'submit', id: 'btn-sg-goal-save', className: 'btn-primary', text: 'Salvar Meta' })])
      ]),
      el('div', { className: 'sg-total', id: 'sg-goal-total' }),
      el('table', { className: 'data-table', id: 'sg-goals-table' }, [
        el('thead', {}, [el('tr', {}, ['Meta de', 'Meta', 'Realizado', 'Atingimento'].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'sg-goals-body' })
      ])
    ]);
    var entriesCard = el('div', { className: 'gestao-card', id: 'sg-entries-card' }, [
      el('h3', { text: 'Comissões: lançamentos e pagamentos' }),
      el('div', { className: 'ca-form', id: 'sg-filters' }, [
        field('Vendedor', el('select', { id: 'sg-f-vendedor' })),
        field('Status', el('select', { id: 'sg-f-status' }, [['TODOS', 'Todos'], ['PENDENTE', 'Pendente'], ['PAGO', 'Pago'], ['CANCELADA', 'Cancelada']].map(function (s) { return option(s[0], s[1]); }))),
        field('Origem', el('select', { id: 'sg-f-origem' }, [['TODAS', 'Todas'], ['VENDA', 'Venda'], ['OS', 'Ordem de serviço'], ['RECEBIMENTO', 'Recebimento'], ['ESTORNO', 'Estorno']].map(function (s) { return option(s[0], s[1]); }))),
        field('De', window.QvDateField.prepare(el('input', { id: 'sg-f-inicio' }))),
        field('Até', window.QvDateField.prepare(el('input', { id: 'sg-f-fim' }))),
        el('div', { className: 'ca-actions' }, [
          el('button', { type: 'button', id: 'btn-sg-filter', className: 'btn-secondary', text: 'Filtrar' }),
          el('button', { type: 'button', id: 'btn-sg-print', className: 'btn-secondary', text: 'Imprimir Extrato/Recibo' }),
          el('button', { type: 'button', id: 'btn-sg-pay-all', className: 'btn-primary', text: 'Pagar todas as pendentes', disabled: true })
        ])
      ]),
      el('label', { className: 'form-check' }, [
        el('input', { type: 'checkbox', id: 'sg-lancar-cp', checked: true }),
        el('span', { text: 'Lançar o pagamento em Contas a Pagar (categoria Comissões)' })
      ]),
      el('div', { className: 'sg-sums', id: 'sg-sums' }),
      el('table', { className: 'data-table', id: 'sg-entries-table' }, [
        el('thead', {}, [el('tr', {}, ['Data', 'Vendedor', 'Documento', 'Base', '%', 'Comissão', 'Status', ''].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'sg-entries-body' })
      ])
    ]);
    box.appendChild(sellersCard);
    box.appendChild(goalsCard);
    box.appendChild(entriesCard);
    var now = new Date();
    $('sg-goal-mes').value = String(now.getMonth() + 1);
    $('sg-goal-ano').value = String(now.getFullYear());
  }

  function emptyRow(cols, text) { return el('tr', { className: 'empty-row' }, [el('td', { colspan: String(cols), text: text })]); }

  function fillSelect(select, first, rows, labelOf) {
    var keep = select.value;
    select.textContent = '';
    select.appendChild(option(first[0], first[1]));
    rows.forEach(function (r) { select.appendChild(option(r.ID, labelOf(r))); });
    if (Array.prototype.some.call(select.options, function (o) { return o.value === keep; })) select.value = keep;
  }

  // The users, and every seller's own link that is not among them (a manager
  // who may not list the users): editing a seller must not drop its link.
  function linkChoices() {
    var seen = {};
    var rows = state.users.slice();
    rows.forEach(function (u) { seen[String(u.ID)] = true; });
    state.sellers.forEach(function (s) {
      if (s.ID_USUARIO === null || s.ID_USUARIO === undefined || seen[String(s.ID_USUARIO)]) return;
      seen[String(s.ID_USUARIO)] = true;
      rows.push({ ID: s.ID_USUARIO, NOME: textOf(s.NOME_USUARIO) || 'Usuário #' + s.ID_USUARIO });
    });
    return rows;
  }

  function drawSellers() {
    var body = $('sg-sellers-body');
    body.textContent = '';
    if (!state.sellers.length) body.appendChild(emptyRow(5, TEXT.noSellers));
    state.sellers.forEach(function (s) {
      var nameCell = el('td', {}, [el('strong', { text: textOf(s.NOME) })]);
      if (textOf(s.NOME_USUARIO)) nameCell.appendChild(el('small', { className: 'sg-user', text: textOf(s.NOME_USUARIO) }));
      body.appendChild(el('tr', { 'data-id': String(s.ID) }, [
        cell(String(s.ID)), nameCell, cell(percent(s.COMISSAO_PCT), 'num'), cell(percent(s.COMISSAO_SERVICO_PCT), 'num'),
        el('td', {}, [
          el('button', { type: 'button', className: 'btn-secondary btn-small', 'data-seller-action': 'edit', text: 'Editar' }),
          el('button', { type: 'button', className: 'btn-danger btn-small', 'data-seller-action': 'inactivate', text: 'Inativar' })
        ])
      ]));
    });
    fillSelect($('sg-seller-usuario'), ['', '(Sem vínculo)'], linkChoices(), function (u) { return textOf(u.NOME); });
    fillSelect($('sg-goal-vendedor'), ['', 'META GERAL DA EMPRESA'], state.sellers, function (s) { return textOf(s.NOME); });
    fillSelect($('sg-f-vendedor'), ['', 'Todos os vendedores'], state.sellers, function (s) { return textOf(s.NOME); });
  }

  function drawGoals() {
    var reply = state.goals;
    var goals = Array.isArray(reply) ? reply : list(reply && reply.metas);
    var body = $('sg-goals-body');
    body.textContent = '';
    $('sg-goal-total').textContent = reply && !Array.isArray(reply) ? 'Vendas da empresa no mês: ' + money(reply.totalVendasEmpresa) : '';
    if (!goals.length) body.appendChild(emptyRow(4, TEXT.noGoals));
    goals.forEach(function (g) {
      var pct = num(g.ATINGIMENTO_PCT);
      var mark = pct >= 100 ? 'sg-reached' : pct >= 60 ? 'sg-advanced' : 'sg-behind';
      body.appendChild(el('tr', { 'data-id': String(g.ID) }, [
        cell(textOf(g.VENDEDOR_NOME)), cell(money(g.VALOR_META), 'num'), cell(money(g.REALIZADO), 'num sg-realizado'),
        el('td', { className: 'num' }, [el('span', { className: 'sg-pct ' + mark, text: pct.toFixed(1).replace('.', ',') + '%' })])
      ]));
    });
  }

  function documentOf(e) {
    if (num(e.ID_VENDA) >= 1) return 'Venda #' + e.ID_VENDA;
    if (num(e.ID_OS) >= 1) return 'OS #' + e.ID_OS;
    return textOf(e.ORIGEM) || 'MANUAL';
  }

  function drawEntries() {
    var base = 0, pending = 0, paid = 0;
    state.entries.forEach(function (e) {
      var st = textOf(e.STATUS).toUpperCase();
      if (st !== 'CANCELADA') base += num(e.VALOR_BASE);
      if (st === 'PENDENTE') pending += num(e.VALOR_COMISSAO);
      if (st === 'PAGO') paid += num(e.VALOR_COMISSAO);
    });
    $('sg-sums').textContent = 'Base: ' + money(base) + ' • Pendentes: ' + money(pending) + ' • Pagas: ' + money(paid);
    $('btn-sg-pay-all').disabled = !(state.listed.idVendedor && pending > 0);
    var body = $('sg-entries-body');
    body.textContent = '';
    if (!state.entries.length) body.appendChild(emptyRow(8, TEXT.noEntries));
    state.entries.slice(0, MAX_ROWS).forEach(function (e) {
      var st = textOf(e.STATUS).toUpperCase();
      body.appendChild(el('tr', { 'data-id': String(e.ID) }, [
        cell(window.QvFormat.date(textOf(e.DATA_LANCAMENTO))), cell(textOf(e.VENDEDOR_NOME)), cell(documentOf(e)),
        cell(money(e.VALOR_BASE), 'num'), cell(percent(e.PERCENTUAL), 'num'), cell(money(e.VALOR_COMISSAO), 'num'),
        cell(window.QvFormat.words(st), 'sg-status'),
        el('td', {}, st === 'PENDENTE' ? [el('button', { type: 'button', className: 'btn-primary btn-small', 'data-pay': String(e.ID), text: 'Pagar' })] : [])
      ]));
    });
  }

  // The filter as typed, or null when a date of it is no day (refused at
  // that field, so a mistyped date never widens the list to every day).
  function filters() {
    var start = window.QvDateField.toIso($('sg-f-inicio').value);
    var end = window.QvDateField.toIso($('sg-f-fim').value);
    if (start === null || end === null) {
      toast(window.QvDateField.INVALID, 'error');
      $(start === null ? 'sg-f-inicio' : 'sg-f-fim').focus();
      return null;
    }
    var f = { status: $('sg-f-status').value, origem: $('sg-f-origem').value, dataInicio: start, dataFim: end };
    if ($('sg-f-vendedor').value) f.idVendedor = Number($('sg-f-vendedor').value);
    return f;
  }

  // The goals' month, or null when the year is refused (in words, at its field).
  function period() {
    var year = window.QvNumber.whole($('sg-goal-ano'), 2020, 2100, 'Ano');
    if (!year.ok) {
      toast(year.error, 'error');
      $('sg-goal-ano').focus();
      return null;
    }
    return { ano: year.value, mes: Number($('sg-goal-mes').value) };
  }

  function reload() {
    var safe = function (p, fallback) { return p.then(null, function (err) { toast(errorText(err), 'error'); return fallback; }); };
    var listed = filters();
    if (!listed) return Promise.resolve();
    var month = period();
    if (!month) return Promise.resolve();
    return Promise.all([
      safe(api().invoke('sellers-list', {}), []),
      safe(api().invoke('goals-progress', month), null),
      safe(api().invoke('commissions-list', listed), []),
      // A manager who may not list the users still manages the sellers; the
      // link then offers only "(Sem vínculo)" and the sellers' own links.
      api().invoke('get-all-users').then(null, function () { return []; })
    ]).then(function (r) {
      state.sellers = list(r[0]);
      state.goals = r[1];
      state.users = list(r[3]);
      drawSellers();
      state.entries = list(r[2]);
      state.listed = listed;
      drawGoals();
      drawEntries();
    });
  }

  function resetSellerForm() {
    $('sg-seller-id').value = '0';
    ['sg-seller-nome', 'sg-seller-pct', 'sg-seller-servico', 'sg-seller-telefone'].forEach(function (id) { $(id).value = ''; });
    $('sg-seller-usuario').value = '';
    $('sg-seller-regime').value = '';
  }

  function saveSeller() {
    var name = $('sg-seller-nome').value.trim();
    if (!name) { toast(TEXT.sellerName, 'error'); $('sg-seller-nome').focus(); return Promise.resolve(); }
    // A commission the reader cannot read is refused here, never saved as 0.
    var bad = window.QvNumber.refusal($('sg-seller-form'));
    if (bad) { toast(bad.error, 'error'); bad.input.focus(); return Promise.resolve(); }
    var pct = decimal($('sg-seller-pct').value);
    var servico = $('sg-seller-servico').value.trim() === '' ? pct : decimal($('sg-seller-servico').value);
    var data = {
      id: Number($('sg-seller-id').value) || 0,
      idUsuario: $('sg-seller-usuario').value ? Number($('sg-seller-usuario').value) : null,
      nome: name,
      comissaoPct: isFinite(pct) ? pct : 0,
      comissaoServicoPct: isFinite(servico) ? servico : 0,
      regimeComissao: $('sg-seller-regime').value,
      telefone: $('sg-seller-telefone').value.trim()
    };
    return G().busy($('btn-sg-seller-save'), function () { return api().invoke('sellers-save', data); }).then(function () {
      toast(TEXT.sellerSaved, 'success');
      resetSellerForm();
      return reload();
    }, function (err) { toast(errorText(err), 'error'); });
  }

  function editSeller(id) {
    var s = state.sellers.filter(function (r) { return Number(r.ID) === id; })[0];
    if (!s) return;
    $('sg-seller-id').value = String(s.ID);
    $('sg-seller-nome').value = textOf(s.NOME);
    $('sg-seller-usuario').value = s.ID_USUARIO ? String(s.ID_USUARIO) : '';
    $('sg-seller-pct').value = num(s.COMISSAO_PCT).toFixed(2).replace('.', ',');
    $('sg-seller-servico').value = num(s.COMISSAO_SERVICO_PCT).toFixed(2).replace('.', ',');
    $('sg-seller-regime').value = textOf(s.REGIME_COMISSAO).toUpperCase();
    $('sg-seller-telefone').value = textOf(s.TELEFONE);
    $('sg-seller-nome').focus();
  }

  function inactivate(id) {
    return api().invoke('sellers-delete', { id: id }).then(function () {
      toast(TEXT.sellerInactivated, 'success');
      return reload();
    }, function (err) { toast(errorText(err), 'error'); });
  }

  function saveGoal() {
    var value = decimal($('sg-goal-valor').value);
    if (!(value > 0)) { toast(TEXT.goalValue, 'error'); $('sg-goal-valor').focus(); return Promise.resolve(); }
    var seller = $('sg-goal-vendedor').value;
    var p = period();
    if (!p) return Promise.resolve();
    var data = { tipo: seller ? 'VENDEDOR' : 'EMPRESA', idVendedor: seller ? Number(seller) : null, ano: p.ano, mes: p.mes, valorMeta: value };
    return G().busy($('btn-sg-goal-save'), function () { return api().invoke('goals-save', data); }).then(function () {
      toast(TEXT.goalSaved, 'success');
      $('sg-goal-valor').value = '';
      return reload();
    }, function (err) { toast(errorText(err), 'error'); });
  }

  function payOne(button, id) {
    var data = { id: id, lancarContasPagar: $('sg-lancar-cp').checked };
    return G().busy(button, function () { return api().invoke('commissions-pay', data); }).then(function (reply) {
      // Paid or cancelled meanwhile (on another screen): nothing was pending.
      if (reply && Number(reply.affected) === 0) toast(TEXT.nothingPending, 'warning');
      else toast(TEXT.paid, 'success');
      return reload();
    }, function (err) { toast(errorText(err), 'error'); });
  }

  function payAll() {
    var f = state.listed;
    if (!f.idVendedor) return Promise.resolve();
    return G().confirm(TEXT.askPayAll, 'Pagar').then(function (yes) {
      if (!yes) return undefined;
      var data = { idVendedor: f.idVendedor, dataInicio: f.dataInicio, dataFim: f.dataFim, lancarContasPagar: $('sg-lancar-cp').checked };
      return G().busy($('btn-sg-pay-all'), function () { return api().invoke('commissions-pay', data); }).then(function (r) {
        toast('Comissões pagas: ' + num(r && r.affected) + ' lançamento(s), total ' + money(r && r.totalPaid) + '.', 'success');
        return reload();
      }, function (err) { toast(errorText(err), 'error'); });
    });
  }

  function printStatement() {
    var listed = filters();
    if (!listed) return Promise.resolve();
    return G().busy($('btn-sg-print'), function () { return api().invoke('commissions-print-receipt', listed); }).then(function (r) {
      var html = r && typeof r.html === 'string' ? r.html : '';
      if (!html) return;
      if (typeof window.openPrintHtmlWindow === 'function') { window.openPrintHtmlWindow(html, true); return; }
      var w = window.open('', '_blank', 'width=900,height=700');
      if (!w) return;
      w.document.write(html);
      w.document.close();
      w.focus();
      w.print();
    }, function (err) { toast(errorText(err), 'error'); });
  }

  function wire() {
    $('sg-seller-form').addEventListener('submit', function (e) { e.preventDefault(); saveSeller(); });
    $('btn-sg-seller-new').addEventListener('click', function () { resetSellerForm(); $('sg-seller-nome').focus(); });
    $('sg-sellers-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-seller-action]');
      if (!b) return;
      var id = Number(b.closest('tr').getAttribute('data-id'));
      if (b.getAttribute('data-seller-action') === 'edit') editSeller(id);
      else inactivate(id);
    });
    $('sg-goal-form').addEventListener('submit', function (e) { e.preventDefault(); saveGoal(); });
    $('sg-goal-mes').addEventListener('change', reload);
    $('sg-goal-ano').addEventListener('change', reload);
    $('btn-sg-filter').addEventListener('click', reload);
    $('btn-sg-print').addEventListener('click', printStatement);
    $('btn-sg-pay-all').addEventListener('click', payAll);
    $('sg-entries-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-pay]');
      if (b) payOne(b, Number(b.getAttribute('data-pay')));
    });
  }

  var show = window.GestaoParts.panel('pill-content-vendedores-metas', function (box) {
    markup(box);
    wire();
  }, reload);

  window.GestaoSellersGoals = { TEXT: TEXT, show: show, reload: reload };
})();
