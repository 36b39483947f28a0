// Back office, Relatórios: the stock reports tab ("estoque-rel") with its three
// views (the stock position, also at an earlier day; the ABC curve with
// turnover and cover; the replenishment suggestion, whose "Lançar entrada"
// takes the suggested quantity into the stock screen's entry form) and the
// stock movement history ("mov-estoque") with its pages. The figures are the
// back end's; this script asks and draws.
(function () {
  'use strict';

  var G = window.Gestao;
  var P = window.GestaoParts;
  var el = P.el;
  var D = window.QvDateField;
  var TEXT = {
    loadFailed: 'Falha ao carregar o relatório: ',
    noProducts: 'Nenhum produto encontrado para os filtros.',
    noMovements: 'Nenhuma movimentação encontrada para os filtros.',
    noStockScreen: 'Sem acesso à tela de Estoque para lançar a entrada.'
  };
  var SITUATIONS = [['TODOS', 'Todos'], ['NORMAL', 'Normal'], ['BAIXO', 'Baixo'], ['ZERADO', 'Zerado'], ['NEGATIVO', 'Negativo'],
    ['VENCENDO', 'Vencendo'], ['PARADO', 'Parado']];
  var ORDERINGS = [['DESCRICAO', 'Descrição'], ['MENOR_ESTOQUE', 'Menor estoque'], ['MAIOR_ESTOQUE', 'Maior estoque'],
    ['MAIOR_CUSTO', 'Maior custo'], ['MAIOR_VENDA', 'Maior venda'], ['MAIOR_LUCRO', 'Maior lucro']];
  var CRITERIA = [['VALOR_ESTOQUE', 'Valor em estoque (custo)'], ['FATURAMENTO', 'Faturamento'], ['QUANTIDADE', 'Quantidade vendida']];
  var STATUS_TEXT = { NORMAL: 'Normal', BAIXO: 'Baixo', ZERADO: 'Zerado', NEGATIVO: 'Negativo' };
  var PRIORITY_TEXT = { CRITICO: 'Crítico', ATENCAO: 'Atenção', OK: 'OK' };
  var MOVEMENT_TYPES = ['ENTRADA_COMPRA', 'AJUSTE_ENTRADA', 'ESTOQUE_INICIAL', 'BONIFICACAO', 'DEVOLUCAO_CLIENTE', 'CANCELAMENTO_VENDA',
    'CANCELAMENTO_OS', 'INVENTARIO_SOBRA', 'VENDA_PDV', 'SAIDA_OS', 'PERDA_AVARIA', 'VENCIMENTO', 'CONSUMO_INTERNO',
    'DEVOLUCAO_FORNECEDOR', 'AJUSTE_SAIDA', 'INVENTARIO_FALTA', 'AJUSTE_MANUAL'];
  var MOVEMENT_HEAD = ['Data/Hora', 'Produto', 'Tipo', 'Quantidade', 'Saldo anterior', 'Saldo', 'Custo unit.', 'Valor', 'Usuário',
    'Fornecedor', 'Documento', 'Observação'];

  var built = {};

  function byId(id) { return document.getElementById(id); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function money(v) { return window.QvFormat.money(num(v)); }
  // Up to the ledger's three decimals, without trailing zeros: 2,5 and 7.
  function quantity(v) {
    var s = G.formatDecimal(num(v), 3);
    return s.indexOf(',') < 0 ? s : s.replace(/0+$/, '').replace(/,$/, '');
  }
  function percent(v) { return G.formatDecimal(num(v), 2) + ' %'; }
  function typeLabel(t) {
    return window.GestaoStock && typeof window.GestaoStock.labelOf === 'function' ? window.GestaoStock.labelOf(t) : text(t);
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
  function input(id, attrs) { var a = attrs || {}; a.id = id; a.type = a.type || 'text'; return el('input', a); }
  function card(id, label) {
    return el('div', { className: 'report-card' }, [el('span', { className: 'report-card-label', text: label }),
      el('strong', { className: 'report-card-value', id: id, text: '—' })]);
  }
  function dateInput(id) { return D.prepare(el('input', { id: id })); }
  function failRows(tbody, message, columns) {
    tbody.textContent = '';
    tbody.appendChild(el('tr', { className: 'empty-row error' }, [el('td', { colspan: String(columns), text: message })]));
    tbody.setAttribute('data-drawn', 'erro');
  }
  function table(id, head) {
    return el('section', { className: 'gestao-card' }, [el('div', { className: 'qv-table-scroll' }, [
      el('table', { className: 'data-table', id: id }, [th(head), el('tbody', { id: id + '-rows' })])])]);
  }
  // An ISO day from a date field ('' when empty), or null after saying so.
  function isoOf(id) {
    var v = D.toIso(byId(id).value);
    if (v === null) {
      G.toast(D.INVALID, 'error');
      byId(id).focus();
    }
    return v;
  }
  function optionText(id) {
    var box = byId(id);
    return box.options ? box.options[box.selectedIndex].text : box.value;
  }
  function filtersLine(pairs) {
    return pairs.map(function (p) { return p[0] + ': ' + (p[1] || '—'); }).join(' · ');
  }

  function suppliersInto(ids) {
    return window.api.invoke('db-get-suppliers').then(function (rows) {
      (Array.isArray(rows) ? rows : []).forEach(function (r) {
        var name = text(r.NOME_FANTASIA).trim() || text(r.RAZAO_SOCIAL);
        ids.forEach(function (id) { byId(id).appendChild(el('option', { value: text(r.ID), text: name })); });
      });
    }, function () { /* the filter stays at "Todos" */ });
  }

  // The filter card of one view, with its refresh and export buttons.
  function filterCard(host, key, title, filters, refresh, exportTitle, filtersText) {
    var button = el('button', { type: 'button', className: 'btn-primary', id: 'btn-' + key + '-refresh', text: 'Gerar relatório' });
    button.addEventListener('click', refresh);
    var pair = window.ReportExport.buttons(host, exportTitle, filtersText, function () { return byId(key + '-table'); });
    pair[0].id = 'btn-' + key + '-pdf';
    pair[1].id = 'btn-' + key + '-csv';
    var section = el('section', { className: 'gestao-card report-filters' }, [
      el('h2', { text: title }), el('div', { className: 'form-grid' }, filters),
      el('div', { className: 'form-actions' }, [button, pair[0], pair[1]])]);
    section.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && e.target && e.target.tagName !== 'BUTTON') { e.preventDefault(); refresh(); }
    });
    return section;
  }

  // ---- Estoque: three views ------------------------------------------------------

  var VIEWS = [['posicao', 'Posição de Estoque', 'box'], ['abc', 'Curva ABC', 'relatorios'], ['reposicao', 'Reposição', 'truck']];
  var stock = { view: 'posicao', hosts: {}, runs: {}, states: {}, loaded: {} };

  function buildStock() {
    var root = byId('tab-content-estoque-rel');
    var nav = el('div', { className: 'stock-report-views', id: 'estoque-rel-views', role: 'tablist' }, VIEWS.map(function (v) {
      var b = el('button', { type: 'button', className: 'mod-pill', role: 'tab', 'data-view': v[0], id: 'estoque-rel-view-' + v[0] },
        [G.icon(v[2]), v[1]]);
      b.addEventListener('click', function () { showStockView(v[0]); });
      return b;
    }));
    root.appendChild(nav);
    VIEWS.forEach(function (v) {
      var host = el('div', { className: 'stock-report-view', id: 'estoque-rel-' + v[0], hidden: true });
      stock.hosts[v[0]] = host;
      stock.runs[v[0]] = G.latestOnly();
      stock.states[v[0]] = {};
      root.appendChild(host);
    });
    buildPosition(stock.hosts.posicao);
    buildAbc(stock.hosts.abc);
    buildReplenishment(stock.hosts.reposicao);
    suppliersInto(['pos-fornecedor', 'abc-fornecedor']);
  }

  function showStockView(name) {
    stock.view = name;
    VIEWS.forEach(function (v) {
      stock.hosts[v[0]].hidden = v[0] !== name;
      var b = byId('estoque-rel-view-' + v[0]);
      b.classList.toggle('active', v[0] === name);
      b.setAttribute('aria-selected', v[0] === name ? 'true' : 'false');
    });
    if (!stock.loaded[name]) {
      stock.loaded[name] = true;
      return STOCK_REFRESH[name]();
    }
    return Promise.resolve();
  }

  // Posição de Estoque
  var POSITION_CARDS = [['pos-produtos', 'Produtos', 'produtos', 'count'], ['pos-unidades', 'Unidades', 'totalUnidades', 'qty'],
    ['pos-custo', 'Valor a custo', 'custo', 'money'], ['pos-venda', 'Valor de venda', 'venda', 'money'],
    ['pos-lucro', 'Lucro potencial', 'lucroPotencial', 'money'], ['pos-margem', 'Margem média', 'margemMediaPct', 'pct'],
    ['pos-baixo', 'Estoque baixo', 'baixo', 'count'], ['pos-zerados', 'Zerados', 'zerados', 'count'],
    ['pos-negativos', 'Negativos', 'negativos', 'count'], ['pos-vencendo', 'Vencendo', 'vencendo', 'count'],
    ['pos-parados', 'Parados', 'parados', 'count']];
  var POSITION_HEAD = ['Produto', 'Código', 'Fornecedor', 'Estoque', 'Mínimo', 'Custo total', 'Venda total', 'Lucro potencial', 'Margem',
    'Situação', 'Última movimentação', 'Alertas'];

  function formatCard(kind, v) {
    if (kind === 'money') return money(v);
    if (kind === 'pct') return percent(v);
    if (kind === 'qty') return quantity(v);
    return String(num(v));
  }

  function buildPosition(host) {
    host.appendChild(filterCard(host, 'pos', 'Posição de Estoque', [
      field('Busca', input('pos-busca', { placeholder: 'Descrição ou código de barras' })),
      field('Situação', select('pos-situacao', SITUATIONS)),
      field('Fornecedor', select('pos-fornecedor', [['', 'Todos']])),
      field('Data de referência', dateInput('pos-data')),
      field('Dias parado', input('pos-dias-parado', { inputmode: 'numeric', value: '30' })),
      field('Dias para validade', input('pos-dias-validade', { inputmode: 'numeric', value: '30' })),
      field('Ordenação', select('pos-ordenacao', ORDERINGS))
    ], refreshPosition, 'Posição de Estoque', function () {
      return filtersLine([['Data de referência', byId('pos-data').value.trim() || 'hoje'], ['Situação', optionText('pos-situacao')],
        ['Fornecedor', optionText('pos-fornecedor')], ['Busca', byId('pos-busca').value.trim()], ['Ordenação', optionText('pos-ordenacao')]]);
    }));
    host.appendChild(el('section', { className: 'report-cards', id: 'pos-cards' }, POSITION_CARDS.map(function (c) { return card(c[0], c[1]); })));
    host.appendChild(table('pos-table', POSITION_HEAD));
  }

  function positionRow(r) {
    var flags = [];
    if (r.VENCIDO) flags.push('Vencido');
    else if (r.VENCENDO) flags.push('Vencendo');
    if (r.PARADO) flags.push('Parado');
    return el('tr', { 'data-id': text(r.ID), 'data-status': text(r.STATUS_ESTOQUE) }, [
      cell(text(r.DESCRICAO)), cell(text(r.CODIGO_BARRAS)), cell(text(r.NOME_FORNECEDOR)),
      cell(quantity(r.ESTOQUE_ATUAL), 'num'), cell(quantity(r.ESTOQUE_MINIMO), 'num'), cell(money(r.CUSTO), 'num'),
      cell(money(r.VENDA), 'num'), cell(money(r.LUCRO_POTENCIAL), 'num'), cell(percent(r.MARGEM_PCT), 'num'),
      cell(STATUS_TEXT[r.STATUS_ESTOQUE] || text(r.STATUS_ESTOQUE)), cell(r.ULTIMA_MOVIMENTACAO ? when(r.ULTIMA_MOVIMENTACAO) : '—'),
      cell(flags.join(', '))
    ]);
  }

  // The products are read a page at a time in the chosen order; the cards
  // come with the first page, over every product of the filter.
  function positionPages() {
    if (stock.positionPages) return stock.positionPages;
    var body = byId('pos-table-rows');
    stock.positionPages = P.pagedRows({
      channel: 'get-inventory-report',
      filter: function () { return stock.positionAsked; },
      makeRow: positionRow,
      emptyText: TEXT.noProducts,
      columns: POSITION_HEAD.length,
      body: body,
      summary: function (reply) {
        POSITION_CARDS.forEach(function (c) { byId(c[0]).textContent = formatCard(c[3], reply[c[2]]); });
        var n = typeof reply.total === 'number' ? reply.total : 0;
        return n === 1 ? '1 produto' : n + ' produtos';
      },
      failed: function (error) {
        POSITION_CARDS.forEach(function (c) { byId(c[0]).textContent = '—'; });
        failRows(body, TEXT.loadFailed + G.errorText(error), POSITION_HEAD.length);
      }
    });
    return stock.positionPages;
  }

  function refreshPosition() {
    var day = isoOf('pos-data');
    if (day === null) return Promise.resolve();
    stock.positionAsked = {
      busca: byId('pos-busca').value, situacao: byId('pos-situacao').value, idFornecedor: byId('pos-fornecedor').value,
      dataReferencia: day, diasParado: byId('pos-dias-parado').value.trim(), diasValidade: byId('pos-dias-validade').value.trim(),
      ordenacao: byId('pos-ordenacao').value
    };
    var body = byId('pos-table-rows');
    body.setAttribute('data-loading', '1');
    return positionPages().reload().then(function () { body.removeAttribute('data-loading'); });
  }

  // Curva ABC
  var ABC_HEAD = ['Classe', 'Produto', 'Fornecedor', 'Estoque', 'Valor em estoque', 'Qtd. vendida', 'Faturamento', 'Giro', 'Cobertura (dias)',
    'Participação', 'Acumulado'];

  function buildAbc(host) {
    var now = new Date();
    var start = dateInput('abc-start');
    var end = dateInput('abc-end');
    start.value = D.fromDate(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 30));
    end.value = D.fromDate(now);
    host.appendChild(filterCard(host, 'abc', 'Curva ABC', [
      field('Critério', select('abc-criterio', CRITERIA)), field('De', start), field('Até', end),
      field('Fornecedor', select('abc-fornecedor', [['', 'Todos']])),
      field('Busca', input('abc-busca', { placeholder: 'Descrição ou código de barras' }))
    ], refreshAbc, 'Curva ABC de Estoque', function () {
      return filtersLine([['Critério', optionText('abc-criterio')], ['Período', byId('abc-start').value + ' a ' + byId('abc-end').value],
        ['Fornecedor', optionText('abc-fornecedor')], ['Busca', byId('abc-busca').value.trim()]]);
    }));
    host.appendChild(el('section', { className: 'report-cards', id: 'abc-cards' }, ['A', 'B', 'C'].map(function (k) {
      return card('abc-classe-' + k.toLowerCase(), 'Classe ' + k);
    }).concat([card('abc-total', 'Total do critério')])));
    host.appendChild(table('abc-table', ABC_HEAD));
  }

  function criterionValue(criterion, v) { return criterion === 'QUANTIDADE' ? quantity(v) : money(v); }

  function abcRow(r) {
    return el('tr', { 'data-id': text(r.ID), 'data-classe': text(r.CLASSE_ABC) }, [
      cell(text(r.CLASSE_ABC)), cell(text(r.DESCRICAO)), cell(text(r.NOME_FORNECEDOR)), cell(quantity(r.ESTOQUE_ATUAL), 'num'),
      cell(money(r.VALOR_ESTOQUE_CUSTO), 'num'), cell(quantity(r.QTD_VENDIDA), 'num'), cell(money(r.FATURAMENTO), 'num'),
      cell(G.formatDecimal(num(r.GIRO_ESTOQUE), 2), 'num'),
      cell(r.COBERTURA_DIAS === null || r.COBERTURA_DIAS === undefined ? '—' : G.formatDecimal(num(r.COBERTURA_DIAS), 1), 'num'),
      cell(percent(r.PARTICIPACAO_PCT), 'num'), cell(percent(r.ACUMULADO_PCT), 'num')
    ]);
  }

  function abcCards(reply) {
    var s = reply.summary || {};
    ['A', 'B', 'C'].forEach(function (k) {
      var c = s['classe' + k] || {};
      byId('abc-classe-' + k.toLowerCase()).textContent = num(c.itens) + ' itens · ' + criterionValue(reply.criterio, c.valor);
    });
    byId('abc-total').textContent = criterionValue(reply.criterio, s.totalCriterio);
  }

  // The curve is read a page at a time in its own order; the classes' cards
  // come with the first page, over every product of the filter.
  function abcPages() {
    if (stock.abcPages) return stock.abcPages;
    var body = byId('abc-table-rows');
    stock.abcPages = P.pagedRows({
      channel: 'stock-abc-report',
      filter: function () { return stock.abcAsked; },
      makeRow: abcRow,
      emptyText: TEXT.noProducts,
      columns: ABC_HEAD.length,
      body: body,
      summary: function (reply) {
        abcCards(reply);
        var n = typeof reply.total === 'number' ? reply.total : 0;
        return n === 1 ? '1 produto' : n + ' produtos';
      },
      failed: function (error) {
        ['abc-classe-a', 'abc-classe-b', 'abc-classe-c', 'abc-total'].forEach(function (id) { byId(id).textContent = '—'; });
        failRows(body, TEXT.loadFailed + G.errorText(error), ABC_HEAD.length);
      }
    });
    return stock.abcPages;
  }

  function refreshAbc() {
    var start = isoOf('abc-start');
    if (start === null) return Promise.resolve();
    var end = isoOf('abc-end');
    if (end === null) return Promise.resolve();
    stock.abcAsked = { criterio: byId('abc-criterio').value, dataInicio: start, dataFim: end, idFornecedor: byId('abc-fornecedor').value,
      busca: byId('abc-busca').value };
    var body = byId('abc-table-rows');
    body.setAttribute('data-loading', '1');
    return abcPages().reload().then(function () { body.removeAttribute('data-loading'); });
  }

  // Reposição
  var REPLENISHMENT_CARDS = [['rep-produtos', 'Produtos', 'totalProdutos', 'count'], ['rep-comprar', 'Itens para comprar', 'itensParaComprar', 'count'],
    ['rep-criticos', 'Itens críticos', 'itensCriticos', 'count'], ['rep-unidades', 'Unidades a comprar', 'totalUnidadesComprar', 'qty'],
    ['rep-custo', 'Custo estimado', 'custoEstimadoTotal', 'money']];
  var REPLENISHMENT_HEAD = ['Prioridade', 'Produto', 'Fornecedor', 'Estoque', 'Mínimo', 'Consumo diário', 'Cobertura (dias)', 'Estoque ideal',
    'Qtd. sugerida', 'Custo estimado', ''];

  function buildReplenishment(host) {
    var only = el('input', { type: 'checkbox', id: 'rep-criticos-only' });
    host.appendChild(filterCard(host, 'rep', 'Reposição', [
      field('Dias de análise', input('rep-dias-analise', { inputmode: 'numeric', value: '30' })),
      field('Dias de cobertura', input('rep-dias-cobertura', { inputmode: 'numeric', value: '15' })),
      el('label', { className: 'form-field form-check' }, [only, el('span', { text: 'Somente críticos' })])
    ], refreshReplenishment, 'Sugestão de Reposição', function () {
      return filtersLine([['Dias de análise', byId('rep-dias-analise').value.trim()], ['Dias de cobertura', byId('rep-dias-cobertura').value.trim()],
        ['Somente críticos', only.checked ? 'Sim' : 'Não']]);
    }));
    host.appendChild(el('section', { className: 'report-cards', id: 'rep-cards' }, REPLENISHMENT_CARDS.map(function (c) { return card(c[0], c[1]); })));
    host.appendChild(table('rep-table', REPLENISHMENT_HEAD));
  }

  // The stock screen's entry form, with the product, the suggested quantity
  // and its cost filled in; the user saves it there.
  function launchEntry(r) {
    if (!G.show('alertas-estoque') || !window.GestaoStock || typeof window.GestaoStock.startEntry !== 'function') {
      G.toast(TEXT.noStockScreen, 'error');
      return;
    }
    window.GestaoStock.startEntry(r, num(r.QTD_SUGERIDA), Math.max(0, num(r.PRECO_CUSTO)));
  }

  function replenishmentRow(r) {
    var actions = el('td', {});
    if (num(r.QTD_SUGERIDA) > 0) {
      var b = el('button', { type: 'button', className: 'btn-secondary btn-small btn-rep-entry', text: 'Lançar entrada' });
      b.addEventListener('click', function () { launchEntry(r); });
      actions.appendChild(b);
    }
    return el('tr', { 'data-id': text(r.ID), 'data-prioridade': text(r.PRIORIDADE) }, [
      cell(PRIORITY_TEXT[r.PRIORIDADE] || text(r.PRIORIDADE)), cell(text(r.DESCRICAO)), cell(text(r.NOME_FORNECEDOR)),
      cell(quantity(r.ESTOQUE_ATUAL), 'num'), cell(quantity(r.ESTOQUE_MINIMO), 'num'), cell(G.formatDecimal(num(r.CONSUMO_DIARIO), 3), 'num'),
      cell(r.COBERTURA_DIAS === null || r.COBERTURA_DIAS === undefined ? '—' : G.formatDecimal(num(r.COBERTURA_DIAS), 1), 'num'),
      cell(quantity(r.ESTOQUE_IDEAL), 'num'), cell(quantity(r.QTD_SUGERIDA), 'num'), cell(money(r.CUSTO_ESTIMADO_COMPRA), 'num'), actions
    ]);
  }

  function refreshReplenishment() {
    var p = { diasAnalise: byId('rep-dias-analise').value.trim(), diasCobertura: byId('rep-dias-cobertura').value.trim(),
      somenteCriticos: byId('rep-criticos-only').checked };
    var body = byId('rep-table-rows');
    body.setAttribute('data-loading', '1');
    return stock.runs.reposicao(function () { return window.api.invoke('stock-replenishment-report', p); }).then(function (reply) {
      body.removeAttribute('data-loading');
      var s = reply.summary || {};
      REPLENISHMENT_CARDS.forEach(function (c) { byId(c[0]).textContent = formatCard(c[3], s[c[2]]); });
      P.drawRows(body, Array.isArray(reply.rows) ? reply.rows : [], replenishmentRow, TEXT.noProducts, REPLENISHMENT_HEAD.length,
        stock.states.reposicao);
    }, function (error) {
      body.removeAttribute('data-loading');
      REPLENISHMENT_CARDS.forEach(function (c) { byId(c[0]).textContent = '—'; });
      failRows(body, TEXT.loadFailed + G.errorText(error), REPLENISHMENT_HEAD.length);
    });
  }

  var STOCK_REFRESH = { posicao: refreshPosition, abc: refreshAbc, reposicao: refreshReplenishment };

  // ---- Movimentação de estoque ------------------------------------------------------

  var moves = { run: G.latestOnly(), state: {}, page: 1, pages: 1, request: null };

  function buildMovements() {
    var host = byId('tab-content-mov-estoque');
    var now = new Date();
    var start = dateInput('me-start');
    var end = dateInput('me-end');
    start.value = D.fromDate(new Date(now.getFullYear(), now.getMonth(), 1));
    end.value = D.fromDate(now);
    var types = [['TODOS', 'Todos']].concat(MOVEMENT_TYPES.map(function (t) { return [t, typeLabel(t)]; }));
    var refresh = el('button', { type: 'button', className: 'btn-primary', id: 'btn-mov-estoque-refresh', text: 'Gerar relatório' });
    refresh.addEventListener('click', function () { return loadMovements(1); });
    var pair = window.ReportExport.buttons(host, 'Movimentação de Estoque', movementFilters);
    pair[0].id = 'btn-mov-estoque-pdf';
    var csv = el('button', { type: 'button', className: 'btn-secondary', id: 'btn-mov-estoque-csv', text: 'Exportar CSV (Excel)' });
    csv.addEventListener('click', function () { exportMovements(csv); });
    var filters = el('section', { className: 'gestao-card report-filters' }, [
      el('h2', { text: 'Movimentação de Estoque' }),
      el('div', { className: 'form-grid' }, [
        field('De', start), field('Até', end),
        field('Produto', input('me-produto', { placeholder: 'Descrição ou código de barras' })),
        field('Tipo', select('me-tipo', types)),
        field('Direção', select('me-direcao', [['', 'Entradas e saídas'], ['ENTRADA', 'Entradas'], ['SAIDA', 'Saídas']])),
        field('Fornecedor', select('me-fornecedor', [['', 'Todos']])),
        field('Documento', input('me-documento', { placeholder: 'Nota, pedido ou número' }))
      ]),
      el('div', { className: 'form-actions' }, [refresh, pair[0], csv])
    ]);
    filters.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && e.target && e.target.tagName !== 'BUTTON') { e.preventDefault(); loadMovements(1); }
    });
    host.appendChild(filters);
    host.appendChild(el('section', { className: 'report-cards', id: 'me-cards' }, [
      card('me-total', 'Movimentações'), card('me-entradas', 'Unidades de entrada'), card('me-saidas', 'Unidades de saída'),
      card('me-saldo', 'Saldo líquido'), card('me-valor-entradas', 'Entradas a custo'), card('me-valor-saidas', 'Saídas a custo')]));
    host.appendChild(table('me-table', MOVEMENT_HEAD));
    var prev = el('button', { type: 'button', className: 'btn-secondary btn-small', id: 'me-prev', text: 'Anterior', disabled: true });
    var next = el('button', { type: 'button', className: 'btn-secondary btn-small', id: 'me-next', text: 'Próxima', disabled: true });
    prev.addEventListener('click', function () { if (moves.page > 1) loadMovements(moves.page - 1); });
    next.addEventListener('click', function () { if (moves.page < moves.pages) loadMovements(moves.page + 1); });
    host.appendChild(el('div', { className: 'form-actions report-pager' }, [prev, el('span', { id: 'me-page', text: '' }), next]));
    suppliersInto(['me-fornecedor']);
  }

  function movementFilters() {
    return filtersLine([['Período', byId('me-start').value + ' a ' + byId('me-end').value], ['Produto', byId('me-produto').value.trim()],
      ['Tipo', optionText('me-tipo')], ['Direção', optionText('me-direcao')], ['Fornecedor', optionText('me-fornecedor')],
      ['Documento', byId('me-documento').value.trim()]]);
  }

  function movementRequest() {
    var start = isoOf('me-start');
    if (start === null) return null;
    var end = isoOf('me-end');
    if (end === null) return null;
    return { dataInicio: start, dataFim: end, termoBuscaProduto: byId('me-produto').value, tipoMovimento: byId('me-tipo').value,
      direcao: byId('me-direcao').value, idFornecedor: byId('me-fornecedor').value, documento: byId('me-documento').value, pageSize: 100 };
  }

  function movementCells(r) {
    return [when(r.DATA_HORA), text(r.NOME_PRODUTO), typeLabel(r.TIPO_MOVIMENTO), quantity(r.QUANTIDADE), quantity(r.SALDO_ANTERIOR),
      quantity(r.SALDO_POSTERIOR), money(r.CUSTO_UNITARIO), money(r.VALOR_TOTAL), text(r.NOME_USUARIO), text(r.NOME_FORNECEDOR),
      text(r.DOC_EXTERNO) || (r.ID_DOCUMENTO ? '#' + text(r.ID_DOCUMENTO) : ''), text(r.OBSERVACAO)];
  }
  function movementRow(r) {
    var cells = movementCells(r);
    return el('tr', { 'data-id': text(r.ID) }, cells.map(function (c, i) { return cell(c, i >= 3 && i <= 7 ? 'num' : ''); }));
  }

  function loadMovements(page) {
    var p = page === 1 || !moves.request ? movementRequest() : moves.request;
    if (!p) return Promise.resolve();
    moves.request = p;
    var ask = Object.assign({}, p, { page: page });
    var body = byId('me-table-rows');
    body.setAttribute('data-loading', '1');
    return moves.run(function () { return window.api.invoke('get-movimentacoes-estoque', ask); }).then(function (reply) {
      body.removeAttribute('data-loading');
      var s = reply.summary || {};
      var g = reply.pagination || {};
      byId('me-total').textContent = String(num(s.totalRegistros));
      byId('me-entradas').textContent = quantity(s.totalEntradasUn);
      byId('me-saidas').textContent = quantity(s.totalSaidasUn);
      byId('me-saldo').textContent = quantity(s.saldoLiquidoUn);
      byId('me-valor-entradas').textContent = money(s.valorEntradasCusto);
      byId('me-valor-saidas').textContent = money(s.valorSaidasCusto);
      moves.page = num(g.page) || 1;
      moves.pages = num(g.totalPages) || 1;
      byId('me-page').textContent = 'Página ' + moves.page + ' de ' + moves.pages;
      byId('me-page').setAttribute('data-page', String(moves.page));
      byId('me-prev').disabled = moves.page <= 1;
      byId('me-next').disabled = moves.page >= moves.pages;
      P.drawRows(body, Array.isArray(reply.rows) ? reply.rows : [], movementRow, TEXT.noMovements, MOVEMENT_HEAD.length, moves.state);
    }, function (error) {
      body.removeAttribute('data-loading');
      failRows(body, TEXT.loadFailed + G.errorText(error), MOVEMENT_HEAD.length);
    });
  }

  // Every matching movement, not only the page on screen: asked once more
  // with "all".
  function exportMovements(button) {
    var p = moves.request || movementRequest();
    if (!p) return Promise.resolve();
    var ask = Object.assign({}, p, { all: true });
    return window.api.invoke('get-movimentacoes-estoque', ask).then(function (reply) {
      var rows = (Array.isArray(reply.rows) ? reply.rows : []).map(movementCells);
      return P.exportCsv(button, MOVEMENT_HEAD, rows, 'movimentacao_estoque.csv');
    }, function (error) {
      G.toast('Erro ao exportar: ' + G.errorText(error), 'error');
    });
  }

  window.GestaoStockReports = {
    show: function () {
      if (!built.stock) {
        built.stock = true;
        buildStock();
      }
      return showStockView(stock.view);
    },
    showMovements: function () {
      if (!built.moves) {
        built.moves = true;
        buildMovements();
      }
      return loadMovements(1);
    }
  };
})();
