// Back office, Relatórios: the operations report with its detail dialog,
// revenue and profit, products sold, the sales analysis (most profitable
// products, customer ranking, products without sales) and the cash
// movements; and Financeiro's cash flow with its chart of each day. The figures are the
// back end's; this script only asks for a period and draws. Dates come from
// the reply's own text (a browser in another zone never moves a day), and
// long lists draw their first 100 rows at once and the rest in slices.
(function () {
  'use strict';

  var G = window.Gestao;
  var P = window.GestaoParts;
  var el = P.el;
  var D = window.QvDateField;
  var TEXT = {
    loadFailed: 'Falha ao carregar o relatório: ',
    detailsFailed: 'Erro ao buscar detalhes: ',
    noRows: 'Nenhuma operação encontrada no período.',
    noProducts: 'Nenhum produto vendido no período.',
    noCustomers: 'Nenhum cliente comprou no período.',
    noIdle: 'Nenhum produto sem saída no período.',
    noMovements: 'Nenhuma movimentação no período.',
    notEstablished: 'Não apurado',
    needPeriod: 'Informe as duas datas do período.'
  };
  var ORIGINS = [['TODAS', 'Todas'], ['PDV', 'Vendas PDV'], ['OS', 'Ordens de Serviço'], ['RECEBIMENTO', 'Recebimentos']];
  var METHODS = [['TODOS', 'Todos'], ['DINHEIRO', 'Dinheiro'], ['PIX', 'PIX'], ['DEBITO', 'Débito'], ['CREDITO', 'Crédito'],
    ['A_PRAZO', 'A prazo']];

  var tabs = {};  // per tab id: its built elements and its latest-reply runner

  function byId(id) { return document.getElementById(id); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function money(v) { return window.QvFormat.money(num(v)); }
  function quantity(v) { return G.formatDecimal(num(v), 3); }
  function percent(v) { return G.formatDecimal(v, 1) + ' %'; }
  function isoOf(d) {
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  }
  // "2025-03-04T09:15:00.000" as 04/03/2025 09:15, straight from the text.
  function when(v) {
    var m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(text(v));
    if (!m) return text(v);
    return m[3] + '/' + m[2] + '/' + m[1] + (m[4] ? ' ' + m[4] + ':' + m[5] : '');
  }
  function th(labels) { return el('thead', {}, [el('tr', {}, labels.map(function (h) { return el('th', { text: h }); }))]); }
  function cell(value, className) { return el('td', { className: className, text: value }); }
  function field(label, control) { return el('label', { className: 'form-field' }, [el('span', { text: label }), control]); }
  function select(id, options) {
    return el('select', { id: id }, options.map(function (o) { return el('option', { value: o[0], text: o[1] }); }));
  }
  function card(id, label) {
    return el('div', { className: 'report-card' }, [el('span', { className: 'report-card-label', text: label }),
      el('strong', { className: 'report-card-value', id: id, text: '—' })]);
  }

  var drawRows = P.drawRows;
  // A failed refresh leaves no figure of the period asked before: under the
  // new dates (and in what is exported) it would read as theirs.
  function clearCards(ids) {
    ids.forEach(function (id) { byId(id).textContent = '—'; });
  }
  function failRows(tbody, message, columns) {
    tbody.textContent = '';
    tbody.appendChild(el('tr', { className: 'empty-row error' }, [el('td', { colspan: String(columns), text: message })]));
    tbody.setAttribute('data-drawn', 'erro');
  }

  // The period fields of a tab, the current month first.
  function periodFields(prefix) {
    var now = new Date();
    var start = D.prepare(el('input', { id: prefix + '-start' }));
    var end = D.prepare(el('input', { id: prefix + '-end' }));
    start.value = D.fromDate(new Date(now.getFullYear(), now.getMonth(), 1));
    end.value = D.fromDate(now);
    return [field('De', start), field('Até', end)];
  }
  // { dataInicio, dataFim } in ISO, or null after saying which date is wrong.
  function period(prefix, required) {
    var start = D.toIso(byId(prefix + '-start').value);
    var end = D.toIso(byId(prefix + '-end').value);
    if (start === null || end === null) {
      G.toast(D.INVALID, 'error');
      byId(prefix + (start === null ? '-start' : '-end')).focus();
      return null;
    }
    if (required && (!start || !end)) {
      G.toast(TEXT.needPeriod, 'error');
      byId(prefix + (!start ? '-start' : '-end')).focus();
      return null;
    }
    return { dataInicio: start, dataFim: end };
  }

  // The line under a printed report's title that says what was asked.
  function filtersLine(prefix, extra) {
    var start = byId(prefix + '-start').value.trim();
    var end = byId(prefix + '-end').value.trim();
    var parts = ['Período: ' + (start || 'início') + ' a ' + (end || 'hoje')];
    (extra || []).forEach(function (id) {
      var box = byId(id);
      var label = box.closest('label') ? box.closest('label').querySelector('span').textContent : '';
      parts.push(label + ': ' + (box.options ? box.options[box.selectedIndex].text : box.value));
    });
    return parts.join(' · ');
  }

  function panel(id, title, filters, refresh, exportOptions) {
    var host = byId('tab-content-' + id);
    var button = el('button', { type: 'button', className: 'btn-primary', id: 'btn-' + id + '-refresh', text: 'Gerar relatório' });
    button.addEventListener('click', refresh);
    var actions = [button];
    if (exportOptions) {
      var pair = window.ReportExport.buttons(host, exportOptions.title || title, exportOptions.filters, exportOptions.table);
      pair[0].id = 'btn-' + id + '-pdf';
      pair[1].id = 'btn-' + id + '-csv';
      actions = actions.concat(pair);
    }
    host.appendChild(el('section', { className: 'gestao-card report-filters' }, [
      el('h2', { text: title }),
      el('div', { className: 'form-grid' }, filters),
      el('div', { className: 'form-actions' }, actions)
    ]));
    host.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && e.target && e.target.closest('.report-filters')) { e.preventDefault(); refresh(); }
    });
    return host;
  }

  // ---- Operações -----------------------------------------------------------

  var OPERATION_CARDS = [
    ['op-faturamento', 'Faturamento líquido', 'faturamentoTotal'],
    // Already deducted from the revenue above: goods sold again against a
    // voucher count once.
    ['op-trocas', 'Trocas e devoluções (deduzidas)', 'trocasDevolucoesTotal'],
    ['op-lucro', 'Lucro', 'lucroTotal'],
    ['op-lucro-bruto', 'Lucro bruto', 'lucroBrutoTotal'],
    ['op-receita-financeira', 'Receita financeira (juros)', 'receitaFinanceiraTotal'],
    ['op-taxas', 'Taxas de cartão', 'taxasCartaoTotal'],
    ['op-resultado', 'Resultado após taxas', 'resultadoAposTaxas'],
    ['op-recebimentos', 'Recebimentos', 'recebimentosTotal']
  ];

  function buildOperations() {
    var t = { run: G.latestOnly(), state: {} };
    var host = panel('operacoes', 'Operações', periodFields('op').concat([
      field('Origem', select('op-fonte', ORIGINS)),
      field('Técnico', select('op-tecnico', [['', 'Todos']])),
      field('Meio de pagamento', select('op-meio', METHODS))
    ]), refreshOperations, { title: 'Relatório de Operações', filters: function () {
      return filtersLine('op', ['op-fonte', 'op-tecnico', 'op-meio']);
    } });
    host.appendChild(el('section', { className: 'report-cards', id: 'op-cards' }, OPERATION_CARDS.map(function (c) {
      return card(c[0], c[1]);
    }).concat([card('op-num-vendas', 'Vendas PDV'), card('op-num-os', 'OS finalizadas'),
      card('op-estimados', 'Lucro estimado ou não apurado')])));
    host.appendChild(el('section', { className: 'gestao-card' }, [
      el('table', { className: 'data-table', id: 'op-table' }, [
        th(['Data', 'Tipo', 'Documento', 'Cliente', 'Valor', 'Lucro', 'Taxas', '']),
        el('tbody', { id: 'op-rows' })
      ])
    ]));
    window.api.invoke('get-operadores-tecnicos').then(function (rows) {
      var box = byId('op-tecnico');
      (Array.isArray(rows) ? rows : []).forEach(function (r) {
        box.appendChild(el('option', { value: text(r.ID), text: text(r.NOME) }));
      });
    }, function () { /* the filter stays at "Todos" */ });
    return t;
  }

  function operationRow(r) {
    var profit = r.LUCRO === null || r.LUCRO === undefined ? TEXT.notEstablished : money(r.LUCRO) + (num(r.LUCRO_ESTIMADO) ? ' *' : '');
    var view = el('button', { type: 'button', className: 'btn-secondary btn-small', text: 'Ver' });
    view.addEventListener('click', function () { openDetails(r.DOC_ID, text(r.TIPO).trim()); });
    var tr = el('tr', { 'data-doc': text(r.DOC_ID), 'data-tipo': text(r.TIPO) }, [
      cell(when(r.DATA)), cell(text(r.TIPO)), cell('#' + text(r.DOC_ID)), cell(text(r.CLIENTE)),
      cell(money(r.VALOR_TOTAL), 'num'), cell(profit, 'num' + (r.LUCRO === null || r.LUCRO === undefined ? ' muted' : '')),
      cell(money(r.TAXAS_CARTAO), 'num')
    ]);
    // An exchange has no operation details of its own: its sale has them.
    tr.appendChild(el('td', {}, text(r.TIPO).trim() === 'Troca/Devolução' ? [] : [view]));
    return tr;
  }

  // The rows are read a page at a time, the newest first; the cards and the
  // count come with the first page, summed over the whole period.
  function operationPages(t) {
    if (t.pages) return t.pages;
    var body = byId('op-rows');
    t.pages = P.pagedRows({
      channel: 'get-operacoes-report',
      filter: function () { return t.asked; },
      unwrap: function (reply) { return reply && reply.data ? reply.data : {}; },
      makeRow: operationRow,
      emptyText: TEXT.noRows,
      columns: 8,
      body: body,
      summary: function (data) {
        OPERATION_CARDS.forEach(function (c) { byId(c[0]).textContent = money(data[c[2]]); });
        byId('op-num-vendas').textContent = String(num(data.numVendasPdv));
        byId('op-num-os').textContent = String(num(data.numOsFinalizadas));
        byId('op-estimados').textContent = String(num(data.registrosEstimados));
        var n = typeof data.total === 'number' ? data.total : 0;
        return n === 1 ? '1 operação' : n + ' operações';
      },
      failed: function (error) {
        clearCards(OPERATION_CARDS.map(function (c) { return c[0]; }).concat(['op-num-vendas', 'op-num-os', 'op-estimados']));
        failRows(body, TEXT.loadFailed + G.errorText(error), 8);
      }
    });
    return t.pages;
  }

  function refreshOperations() {
    var t = tabs.operacoes;
    var p = period('op', false);
    if (!p) return Promise.resolve();
    p.fonte = byId('op-fonte').value;
    p.operadorId = byId('op-tecnico').value;
    p.meioPagamento = byId('op-meio').value;
    t.asked = p;
    var body = byId('op-rows');
    body.setAttribute('data-loading', '1');
    return operationPages(t).reload().then(function () { body.removeAttribute('data-loading'); });
  }

  // The detail dialog of one operation row.
  function detailsDialog() {
    var d = byId('report-details-modal');
    if (d) return d;
    var close = el('button', { type: 'button', className: 'btn-secondary', id: 'report-details-close', text: 'Fechar' });
    d = el('div', { className: 'gestao-modal', id: 'report-details-modal', hidden: true, role: 'dialog', 'aria-modal': 'true',
      'aria-labelledby': 'report-details-title' }, [
      el('div', { className: 'gestao-modal-card' }, [
        el('h2', { className: 'gestao-modal-title', id: 'report-details-title', text: 'Detalhes da operação' }),
        el('div', { id: 'report-details-body' }),
        el('div', { className: 'gestao-modal-actions' }, [close])
      ])
    ]);
    close.addEventListener('click', function () { G.closeDialog(d); });
    document.body.appendChild(d);
    return d;
  }

  function detailsTable(id, headers, rows) {
    return el('table', { className: 'data-table', id: id }, [th(headers), el('tbody', {}, rows)]);
  }

  function openDetails(id, tipo) {
    var d = detailsDialog();
    var body = byId('report-details-body');
    body.textContent = '';
    byId('report-details-title').textContent = tipo + ' #' + text(id);
    G.openDialog(d, { focus: '#report-details-close' });
    body.setAttribute('data-loading', '1');
    return window.api.invoke('get-detalhes-operacao', { id: id, tipo: tipo }).then(function (reply) {
      body.removeAttribute('data-loading');
      if (!reply || reply.success === false) {
        body.appendChild(el('p', { className: 'form-error', text: TEXT.detailsFailed + text(reply && reply.message) }));
        return;
      }
      var r = reply.detalhes || {};
      body.appendChild(el('p', { id: 'report-details-customer' }, ['Cliente: ', el('strong', { text: text(r.NOME_CLIENTE) || '—' })]));
      if (Array.isArray(r.itens)) {
        body.appendChild(el('h3', { text: 'Itens' }));
        body.appendChild(detailsTable('report-details-items', ['Qtd.', 'Descrição', 'Preço unitário'], r.itens.map(function (i) {
          return el('tr', {}, [cell(quantity(i.QUANTIDADE), 'num'), cell(text(i.DESCRICAO)), cell(money(i.PRECO_UNITARIO), 'num')]);
        })));
      }
      if (r.SERVICO_EXECUTADO) body.appendChild(el('p', {}, ['Serviço executado: ', text(r.SERVICO_EXECUTADO)]));
      if (reply.tipo === 'Recebimento') {
        body.appendChild(el('p', {}, ['Conta: ', text(r.DESCRICAO), ' · Valor total: ', el('strong', { text: money(r.VALOR_TOTAL) })]));
      }
      body.appendChild(el('h3', { text: 'Pagamentos' }));
      var payments = Array.isArray(r.pagamentos) ? r.pagamentos : [];
      body.appendChild(detailsTable('report-details-payments', ['Meio', 'Valor'], payments.length ? payments.map(function (p) {
        return el('tr', {}, [cell(text(p.METODO)), cell(money(p.VALOR), 'num')]);
      }) : [el('tr', { className: 'empty-row' }, [el('td', { colspan: '2', text: 'Nenhum pagamento registrado.' })])]));
    }, function (error) {
      body.removeAttribute('data-loading');
      body.appendChild(el('p', { className: 'form-error', text: TEXT.detailsFailed + G.errorText(error) }));
    });
  }

  // ---- Faturamento e lucro ---------------------------------------------------

  function buildRevenue() {
    var t = { run: G.latestOnly() };
    var host = panel('faturamento-lucro', 'Faturamento e lucro', periodFields('fl'), refreshRevenue,
      { filters: function () { return filtersLine('fl'); } });
    host.appendChild(el('section', { className: 'report-cards', id: 'fl-cards' }, [
      card('fl-faturamento', 'Faturamento'), card('fl-custo', 'Custo'), card('fl-lucro-bruto', 'Lucro bruto'),
      card('fl-margem', 'Margem bruta'), card('fl-receita-financeira', 'Receita financeira (juros)'),
      card('fl-taxas', 'Taxas de cartão'), card('fl-resultado', 'Resultado após taxas')
    ]));
    host.appendChild(el('p', { className: 'form-error', id: 'fl-error', hidden: true }));
    return t;
  }

  function refreshRevenue() {
    var p = period('fl', false);
    if (!p) return Promise.resolve();
    p.fonte = 'TODAS';
    p.meioPagamento = 'TODOS';
    // Only the figures are shown: one row is asked for, and the period is
    // summed by the database.
    p.limit = 1;
    p.offset = 0;
    var error = byId('fl-error');
    var cards = byId('fl-cards');
    cards.removeAttribute('data-loaded');
    return tabs['faturamento-lucro'].run(function () { return window.api.invoke('get-operacoes-report', p); }).then(function (reply) {
      var data = reply && reply.data ? reply.data : {};
      var revenue = num(data.faturamentoTotal);
      var gross = num(data.lucroBrutoTotal);
      error.hidden = true;
      byId('fl-faturamento').textContent = money(revenue);
      byId('fl-custo').textContent = money(Math.round((revenue - gross) * 100) / 100);
      byId('fl-lucro-bruto').textContent = money(gross);
      byId('fl-margem').textContent = revenue > 0 ? percent(gross / revenue * 100) : '—';
      byId('fl-receita-financeira').textContent = money(data.receitaFinanceiraTotal);
      byId('fl-taxas').textContent = money(data.taxasCartaoTotal);
      byId('fl-resultado').textContent = money(data.resultadoAposTaxas);
      cards.setAttribute('data-loaded', '1');
    }, function (e) {
      clearCards(['fl-faturamento', 'fl-custo', 'fl-lucro-bruto', 'fl-margem', 'fl-receita-financeira', 'fl-taxas', 'fl-resultado']);
      error.textContent = TEXT.loadFailed + G.errorText(e);
      error.hidden = false;
      cards.setAttribute('data-loaded', 'erro');
    });
  }

  // ---- Produtos -------------------------------------------------------------

  function productRow(r) {
    return el('tr', { 'data-id': text(r.ID) }, [
      cell(text(r.DESCRICAO)), cell(text(r.TIPO)), cell(quantity(r.QTD_VENDIDA), 'num'),
      cell(money(r.FATURAMENTO), 'num'), cell(money(r.CUSTO_TOTAL), 'num'), cell(money(r.LUCRO_TOTAL), 'num')
    ]);
  }
  var PRODUCT_HEAD = ['Produto', 'Tipo', 'Qtd. vendida', 'Faturamento', 'Custo', 'Lucro'];

  function buildProducts() {
    var t = { run: G.latestOnly(), state: {} };
    var host = panel('produtos-rel', 'Produtos vendidos', periodFields('pr').concat([
      field('Ordenar por', select('pr-order', [['quantity', 'Quantidade'], ['profit', 'Lucro']]))
    ]), refreshProducts, { filters: function () { return filtersLine('pr', ['pr-order']); } });
    host.appendChild(el('section', { className: 'gestao-card' }, [
      el('table', { className: 'data-table', id: 'pr-table' }, [th(PRODUCT_HEAD), el('tbody', { id: 'pr-rows' })]),
      el('p', { className: 'totals', id: 'pr-totals' })
    ]));
    return t;
  }

  function refreshProducts() {
    var t = tabs['produtos-rel'];
    var p = period('pr', false);
    if (!p) return Promise.resolve();
    var body = byId('pr-rows');
    var order = byId('pr-order').value;
    return t.run(function () { return window.api.invoke('get-product-report', { filters: p, order: order }); }).then(function (rows) {
      rows = Array.isArray(rows) ? rows : [];
      var revenue = 0, cost = 0, profit = 0;
      rows.forEach(function (r) { revenue += num(r.FATURAMENTO); cost += num(r.CUSTO_TOTAL); profit += num(r.LUCRO_TOTAL); });
      byId('pr-totals').textContent = rows.length ? 'Faturamento: ' + money(revenue) + ' · Custo: ' + money(cost) + ' · Lucro: ' +
        money(profit) : '';
      drawRows(body, rows, productRow, TEXT.noProducts, 6, t.state);
    }, function (error) {
      byId('pr-totals').textContent = '';
      failRows(body, TEXT.loadFailed + G.errorText(error), 6);
    });
  }

  // ---- Análise de vendas ------------------------------------------------------

  function buildAnalysis() {
    var t = { runs: [G.latestOnly(), G.latestOnly(), G.latestOnly()], states: [{}, {}, {}] };
    var host = panel('analise-vendas', 'Análise de vendas', periodFields('av').concat([
      field('Produtos sem saída há', select('av-idle-days', [['30', '30 dias'], ['60', '60 dias'], ['90', '90 dias']]))
    ]), refreshAnalysis, { filters: function () { return filtersLine('av', ['av-idle-days']); } });
    host.appendChild(el('section', { className: 'gestao-card' }, [
      el('h3', { text: 'Produtos mais lucrativos' }),
      el('table', { className: 'data-table', id: 'av-products' }, [th(PRODUCT_HEAD), el('tbody', { id: 'av-products-rows' })])
    ]));
    host.appendChild(el('section', { className: 'gestao-card' }, [
      el('h3', { text: 'Ranking de clientes' }),
      el('table', { className: 'data-table', id: 'av-ranking' }, [th(['#', 'Cliente', 'Contato', 'Compras', 'Total comprado']),
        el('tbody', { id: 'av-ranking-rows' })])
    ]));
    host.appendChild(el('section', { className: 'gestao-card' }, [
      el('h3', { text: 'Produtos sem saída' }),
      el('table', { className: 'data-table', id: 'av-idle' }, [th(['Produto', 'Estoque', 'Custo unitário', 'Valor em estoque']),
        el('tbody', { id: 'av-idle-rows' })])
    ]));
    byId('av-idle-days').addEventListener('change', function () { refreshIdle(); });
    return t;
  }

  function refreshIdle() {
    var t = tabs['analise-vendas'];
    var days = Number(byId('av-idle-days').value) || 30;
    var since = new Date();
    since.setDate(since.getDate() - days);
    var body = byId('av-idle-rows');
    return t.runs[2](function () { return window.api.invoke('get-produtos-sem-saida-report', { desdeData: isoOf(since) }); }).then(
      function (rows) {
        drawRows(body, Array.isArray(rows) ? rows : [], function (r) {
          var value = Math.round(num(r.ESTOQUE_ATUAL) * num(r.PRECO_CUSTO) * 100) / 100;
          return el('tr', { 'data-id': text(r.ID) }, [cell(text(r.DESCRICAO)), cell(quantity(r.ESTOQUE_ATUAL), 'num'),
            cell(money(r.PRECO_CUSTO), 'num'), cell(money(value), 'num')]);
        }, TEXT.noIdle, 4, t.states[2]);
      },
      function (error) { failRows(body, TEXT.loadFailed + G.errorText(error), 4); }
    );
  }

  function refreshAnalysis() {
    var t = tabs['analise-vendas'];
    var p = period('av', true);
    if (!p) return Promise.resolve();
    var products = byId('av-products-rows');
    var ranking = byId('av-ranking-rows');
    var one = t.runs[0](function () { return window.api.invoke('get-vendas-produtos-report', { filters: p, order: 'profit' }); }).then(
      function (rows) { drawRows(products, Array.isArray(rows) ? rows : [], productRow, TEXT.noProducts, 6, t.states[0]); },
      function (error) { failRows(products, TEXT.loadFailed + G.errorText(error), 6); }
    );
    var two = t.runs[1](function () { return window.api.invoke('get-ranking-clientes-report', p); }).then(
      function (rows) {
        var place = 0;
        drawRows(ranking, Array.isArray(rows) ? rows : [], function (r) {
          place += 1;
          return el('tr', { 'data-id': text(r.ID) }, [cell(place + 'º'), cell(text(r.NOME)), cell(text(r.CONTATO)),
            cell(String(num(r.QTD_COMPRAS)), 'num'), cell(money(r.VALOR_TOTAL_COMPRADO), 'num')]);
        }, TEXT.noCustomers, 5, t.states[1]);
      },
      function (error) { failRows(ranking, TEXT.loadFailed + G.errorText(error), 5); }
    );
    return Promise.all([one, two, refreshIdle()]);
  }

  // ---- Movimento de caixa ------------------------------------------------------

  function buildCashMovements() {
    var t = { run: G.latestOnly(), state: {} };
    var host = panel('mov-caixa-rel', 'Movimento de caixa', periodFields('mc'), refreshCashMovements,
      { filters: function () { return filtersLine('mc'); } });
    host.appendChild(el('section', { className: 'report-cards', id: 'mc-cards' }, [
      card('mc-entradas', 'Entradas'), card('mc-saidas', 'Saídas'), card('mc-saldo', 'Saldo')]));
    host.appendChild(el('section', { className: 'gestao-card' }, [
      el('table', { className: 'data-table', id: 'mc-table' }, [
        th(['Data', 'Origem', 'Documento', 'Método', 'Entrada', 'Saída']), el('tbody', { id: 'mc-rows' })])
    ]));
    return t;
  }

  function cashRow(r) {
    var entry = text(r.TIPO) === 'ENTRADA';
    return el('tr', { 'data-doc': text(r.DOCUMENTO), 'data-tipo': text(r.TIPO) }, [
      cell(when(r.DATA)), cell(text(r.ORIGEM)), cell('#' + text(r.DOCUMENTO)),
      cell(text(r.METODO).trim() || 'Não informado', text(r.METODO).trim() ? '' : 'muted'),
      cell(entry ? money(r.VALOR) : '', 'num'), cell(entry ? '' : money(r.VALOR), 'num')
    ]);
  }

  // The movements are read a page at a time, the newest first; the cards
  // and the count come with the first page, summed over the whole period.
  function cashPages(t) {
    if (t.pages) return t.pages;
    var body = byId('mc-rows');
    t.pages = P.pagedRows({
      channel: 'get-cash-movements-report',
      filter: function () { return t.asked; },
      makeRow: cashRow,
      emptyText: TEXT.noMovements,
      columns: 6,
      body: body,
      summary: function (reply) {
        byId('mc-entradas').textContent = money(reply.entradas);
        byId('mc-saidas').textContent = money(reply.saidas);
        byId('mc-saldo').textContent = money(reply.saldo);
        var n = typeof reply.total === 'number' ? reply.total : 0;
        return n === 1 ? '1 movimento' : n + ' movimentos';
      },
      failed: function (error) {
        clearCards(['mc-entradas', 'mc-saidas', 'mc-saldo']);
        failRows(body, TEXT.loadFailed + G.errorText(error), 6);
      }
    });
    return t.pages;
  }

  function refreshCashMovements() {
    var t = tabs['mov-caixa-rel'];
    var p = period('mc', false);
    if (!p) return Promise.resolve();
    t.asked = p;
    var body = byId('mc-rows');
    body.setAttribute('data-loading', '1');
    return cashPages(t).reload().then(function () { body.removeAttribute('data-loading'); });
  }

  // ---- Fluxo de caixa (Financeiro) ------------------------------------------------

  function buildCashFlow() {
    var t = { run: G.latestOnly(), state: {}, chart: null };
    var host = panel('fluxo-caixa', 'Fluxo de caixa', periodFields('fc'), refreshCashFlow,
      { filters: function () { return filtersLine('fc'); } });
    host.appendChild(el('section', { className: 'report-cards', id: 'fc-cards' }, [
      card('fc-entradas', 'Entradas'), card('fc-saidas', 'Saídas'), card('fc-saldo', 'Saldo')]));
    host.appendChild(el('section', { className: 'gestao-card report-chart' }, [el('canvas', { id: 'fc-chart', height: '110' })]));
    host.appendChild(el('section', { className: 'gestao-card' }, [
      el('table', { className: 'data-table', id: 'fc-table' }, [th(['Dia', 'Entradas', 'Saídas', 'Saldo']), el('tbody', { id: 'fc-rows' })])
    ]));
    return t;
  }

  // Entries and exits per day in whole cents, the days in order.
  function perDay(rows) {
    var days = {};
    rows.forEach(function (r) {
      var day = text(r.DATA).slice(0, 10);
      var d = days[day] || (days[day] = { day: day, in: 0, out: 0 });
      var cents = Math.round(num(r.VALOR) * 100);
      if (r.TIPO === 'ENTRADA') d.in += cents;
      else if (r.TIPO === 'SAIDA') d.out += cents;
    });
    return Object.keys(days).sort().map(function (k) { return days[k]; });
  }

  function drawChart(t, days) {
    if (typeof window.Chart !== 'function') return;
    var data = {
      labels: days.map(function (d) { return when(d.day).slice(0, 5); }),
      datasets: [
        { label: 'Entradas', data: days.map(function (d) { return d.in / 100; }), backgroundColor: '#008443' },
        { label: 'Saídas', data: days.map(function (d) { return d.out / 100; }), backgroundColor: '#b42318' }
      ]
    };
    if (t.chart) {
      t.chart.data = data;
      t.chart.update();
      return;
    }
    t.chart = new window.Chart(byId('fc-chart'), {
      type: 'bar',
      data: data,
      options: {
        animation: false,
        responsive: true,
        scales: { y: { beginAtZero: true, ticks: { callback: function (v) { return money(v); } } } },
        plugins: { tooltip: { callbacks: { label: function (c) { return c.dataset.label + ': ' + money(c.parsed.y); } } } }
      }
    });
  }

  function refreshCashFlow() {
    var t = tabs['fluxo-caixa'];
    var p = period('fc', false);
    if (!p) return Promise.resolve();
    var body = byId('fc-rows');
    body.setAttribute('data-loading', '1');
    return t.run(function () { return window.api.invoke('db-get-cashflow-data', { startDate: p.dataInicio, endDate: p.dataFim }); }).then(
      function (rows) {
        body.removeAttribute('data-loading');
        var days = perDay(Array.isArray(rows) ? rows : []);
        var totalIn = 0, totalOut = 0;
        days.forEach(function (d) { totalIn += d.in; totalOut += d.out; });
        byId('fc-entradas').textContent = money(totalIn / 100);
        byId('fc-saidas').textContent = money(totalOut / 100);
        byId('fc-saldo').textContent = money((totalIn - totalOut) / 100);
        window.ensureChartJsLoaded().then(function () { drawChart(t, days); }, function (e) { console.warn(e.message); });
        drawRows(body, days, function (d) {
          return el('tr', { 'data-day': d.day }, [cell(when(d.day)), cell(money(d.in / 100), 'num'), cell(money(d.out / 100), 'num'),
            cell(money((d.in - d.out) / 100), 'num')]);
        }, TEXT.noMovements, 4, t.state);
      },
      function (error) {
        body.removeAttribute('data-loading');
        clearCards(['fc-entradas', 'fc-saidas', 'fc-saldo']);
        if (t.chart) {
          t.chart.destroy();
          t.chart = null;
        }
        failRows(body, TEXT.loadFailed + G.errorText(error), 4);
      }
    );
  }

  // ---- entry points -------------------------------------------------------------

  var BUILDERS = {
    operacoes: [buildOperations, refreshOperations],
    'faturamento-lucro': [buildRevenue, refreshRevenue],
    'produtos-rel': [buildProducts, refreshProducts],
    'analise-vendas': [buildAnalysis, refreshAnalysis],
    'mov-caixa-rel': [buildCashMovements, refreshCashMovements],
    'fluxo-caixa': [buildCashFlow, refreshCashFlow]
  };
  function show(id) {
    if (!tabs[id]) tabs[id] = BUILDERS[id][0]();
    return BUILDERS[id][1]();
  }

  window.GestaoReports = {
    showOperations: function () { return show('operacoes'); },
    showRevenue: function () { return show('faturamento-lucro'); },
    showProducts: function () { return show('produtos-rel'); },
    showAnalysis: function () { return show('analise-vendas'); },
    showCashMovements: function () { return show('mov-caixa-rel'); },
    showCashFlow: function () { return show('fluxo-caixa'); }
  };
})();
