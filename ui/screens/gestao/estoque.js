// The stock screen of the back office, in four views: the products below
// their minimum, manual movements (one product, or several for a purchase
// entry), the stock card ("Ficha Kardex") with its export, and the physical
// inventories ("Inventário / Balanço").
//
// Movements and inventory closings carry no request id the program keeps:
// their buttons stay disabled while the call runs, and an outcome the
// program could not learn sends the user to the stock card before any
// repeat.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  // Every type a stock movement may carry, with its screen label; the
  // manual form offers only those not reserved for the system.
  var LABELS = {
    ENTRADA_COMPRA: 'Entrada de Compra',
    AJUSTE_ENTRADA: 'Ajuste de Entrada',
    ESTOQUE_INICIAL: 'Estoque Inicial',
    BONIFICACAO: 'Bonificação',
    DEVOLUCAO_CLIENTE: 'Devolução de Cliente',
    CANCELAMENTO_VENDA: 'Cancelamento Venda',
    CANCELAMENTO_OS: 'Cancelamento O.S.',
    INVENTARIO_SOBRA: 'Inventário (Sobra)',
    VENDA_PDV: 'Venda PDV',
    SAIDA_OS: 'Saída O.S.',
    PERDA_AVARIA: 'Perda / Avaria',
    VENCIMENTO: 'Vencimento / Descarte',
    CONSUMO_INTERNO: 'Consumo Interno',
    DEVOLUCAO_FORNECEDOR: 'Devolução Fornecedor',
    AJUSTE_SAIDA: 'Ajuste de Saída',
    INVENTARIO_FALTA: 'Inventário (Falta)',
    AJUSTE_MANUAL: 'Ajuste Manual'
  };
  var MANUAL_TYPES = [
    ['ENTRADA_COMPRA', 1], ['AJUSTE_ENTRADA', 1], ['BONIFICACAO', 1], ['DEVOLUCAO_CLIENTE', 1], ['INVENTARIO_SOBRA', 1],
    ['PERDA_AVARIA', -1], ['VENCIMENTO', -1], ['CONSUMO_INTERNO', -1], ['DEVOLUCAO_FORNECEDOR', -1], ['AJUSTE_SAIDA', -1],
    ['INVENTARIO_FALTA', -1]
  ];
  var VIEWS = [
    ['alertas', 'Alertas de Estoque'],
    ['movimentacao', 'Movimentação'],
    ['kardex', 'Ficha Kardex'],
    ['inventario', 'Inventário / Balanço']
  ];
  var MOVEMENT_FAILED = 'Falha ao registrar movimentação: ';
  var UNKNOWN_HINT = ' Confira a Ficha Kardex do produto antes de repetir a movimentação.';

  var el = null;
  var view = 'alertas';
  var suppliers = [];
  var movement = { lines: [], product: null };
  var kardex = { product: null, reply: null };
  var inventory = { current: null, lines: [] };

  function byId(id) {
    return document.getElementById(id);
  }

  function label(type) {
    return LABELS[type] || type || '';
  }

  function direction(type) {
    for (var i = 0; i < MANUAL_TYPES.length; i += 1) if (MANUAL_TYPES[i][0] === type) return MANUAL_TYPES[i][1];
    return 1;
  }

  // Refusals raised inside a transaction come with the database layer's
  // prefix; the user reads the refusal itself.
  function plain(error, fallback) {
    return P.errorText(error, fallback).replace(/^erro Firebird: error: /, '');
  }

  function unknownOutcome(text) {
    return /desconhecido/i.test(text);
  }

  function th(list) {
    return h('thead', null, h('tr', null, list.map(function (t) { return h('th', null, t); })));
  }

  function loadSuppliers() {
    return P.invoke('db-get-suppliers').then(function (r) { suppliers = Array.isArray(r) ? r : []; }, function () { suppliers = []; });
  }

  function fillSuppliers(select, emptyLabel) {
    var keep = select.value;
    P.clear(select);
    select.appendChild(h('option', { value: '' }, emptyLabel));
    suppliers.forEach(function (s) {
      select.appendChild(h('option', { value: String(s.ID) }, s.NOME_FANTASIA || s.RAZAO_SOCIAL || ('#' + s.ID)));
    });
    select.value = keep;
  }

  // ---- Frame ----------------------------------------------------------------

  function build() {
    var root = byId('tab-content-alertas-estoque');
    if (!root) return false;
    P.clear(root);
    el = {};
    el.tabs = h('div', { className: 'qv-view-tabs', role: 'tablist', 'aria-label': 'Estoque' });
    VIEWS.forEach(function (v) {
      var b = h('button', { type: 'button', className: 'mod-pill', role: 'tab', dataset: { view: v[0] }, id: 'stock-view-' + v[0] }, v[1]);
      b.addEventListener('click', function () { showView(v[0]); });
      el.tabs.appendChild(b);
    });
    root.appendChild(el.tabs);
    el.views = {};
    VIEWS.forEach(function (v) {
      el.views[v[0]] = h('div', { className: 'qv-view', id: 'stock-' + v[0], hidden: true });
      root.appendChild(el.views[v[0]]);
    });
    buildAlerts();
    buildMovement();
    buildKardex();
    buildInventory();
    return true;
  }

  function showView(name) {
    view = name;
    Array.prototype.forEach.call(el.tabs.children, function (b) {
      var on = b.dataset.view === name;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    Object.keys(el.views).forEach(function (k) { el.views[k].hidden = k !== name; });
    document.body.setAttribute('data-stock-view', name);
    if (name === 'alertas') loadAlerts();
    if (name === 'movimentacao') loadSuppliers().then(function () { fillSuppliers(el.mvSupplier, 'Nenhum'); });
    if (name === 'inventario') {
      loadSuppliers().then(function () { fillSuppliers(el.invSupplier, 'Todos os fornecedores'); });
      loadInventories();
    }
  }

  // ---- Alerts -----------------------------------------------------------------

  function buildAlerts() {
    el.alertBody = h('tbody', { id: 'stock-alert-rows' });
    el.alertMessage = h('p', { className: 'form-message', id: 'stock-alert-message', role: 'status' });
    var refresh = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-stock-alert-refresh' }, 'Atualizar');
    refresh.addEventListener('click', loadAlerts);
    el.views.alertas.appendChild(h('div', { className: 'gestao-card' }, [
      h('div', { className: 'gestao-card-head' }, [h('h2', null, 'Produtos abaixo do estoque mínimo'), refresh]),
      el.alertMessage,
      h('table', { className: 'data-table', id: 'stock-alert-table' }, [
        th(['ID', 'Produto', 'Estoque Atual', 'Mínimo', 'Ideal', 'Sugestão de Compra', '']), el.alertBody])
    ]));
  }

  function loadAlerts() {
    el.alertMessage.textContent = '';
    return P.invoke('get-low-stock-products').then(function (reply) {
      var list = Array.isArray(reply) ? reply : [];
      P.fillTable(el.alertBody, list, function (r) {
        var target = Math.max(P.num(r.ESTOQUE_IDEAL), P.num(r.ESTOQUE_MINIMO));
        var buy = Math.max(target - P.num(r.ESTOQUE_ATUAL), 0);
        var move = h('button', { type: 'button', className: 'btn-secondary btn-small' }, 'Dar entrada');
        move.addEventListener('click', function () { startEntry(r); });
        return [r.ID, r.DESCRICAO || '', { cell: P.quantity(r.ESTOQUE_ATUAL), className: 'num' },
          { cell: P.quantity(r.ESTOQUE_MINIMO), className: 'num' }, { cell: P.quantity(r.ESTOQUE_IDEAL), className: 'num' },
          { cell: P.quantity(buy), className: 'num' }, { cell: move }];
      }, 'Nenhum produto abaixo do estoque mínimo.', 7);
    }, function (error) {
      P.fillTable(el.alertBody, [], null, '', 7);
      el.alertMessage.textContent = 'Falha ao carregar alertas de estoque: ' + plain(error);
    });
  }

  // The entry form with the product picked; a quantity and a unit cost
  // (from the replenishment suggestion) come filled in when given.
  function startEntry(row, quantity, cost) {
    showView('movimentacao');
    el.mvType.value = 'ENTRADA_COMPRA';
    typeChanged();
    movement.product = row;
    el.mvProduct.value = row.DESCRICAO || '';
    if (quantity !== undefined) el.mvQty.value = String(quantity);
    if (cost !== undefined) el.mvCost.value = window.Gestao.formatDecimal(cost, 2);
    el.mvQty.focus();
  }

  // ---- Movements -------------------------------------------------------------

  function buildMovement() {
    var v = el.views.movimentacao;
    el.mvType = h('select', { id: 'mv-type' });
    MANUAL_TYPES.forEach(function (t) { el.mvType.appendChild(h('option', { value: t[0] }, label(t[0]) + (t[1] > 0 ? ' (entrada)' : ' (saída)'))); });
    el.mvCostPolicy = h('select', { id: 'mv-cost-policy' }, [
      h('option', { value: 'NAO' }, 'Não alterar o custo'), h('option', { value: 'MEDIO' }, 'Custo médio ponderado'),
      h('option', { value: 'ULTIMO' }, 'Último custo')]);
    el.mvSupplier = h('select', { id: 'mv-supplier' }, h('option', { value: '' }, 'Nenhum'));
    el.mvDoc = h('input', { type: 'text', id: 'mv-doc', maxlength: 60, placeholder: 'Nota fiscal, pedido...' });
    el.mvNote = h('textarea', { id: 'mv-note', rows: 2, maxlength: 500, placeholder: 'Motivo da movimentação' });
    el.mvNegative = h('input', { type: 'checkbox', id: 'mv-allow-negative' });
    el.mvProduct = h('input', { type: 'text', id: 'mv-product', placeholder: 'Nome, código ou código de barras' });
    el.mvQty = h('input', { type: 'text', id: 'mv-qty', inputmode: 'numeric', placeholder: '0' });
    el.mvCost = h('input', { type: 'text', id: 'mv-cost', inputmode: 'decimal', placeholder: '0,00' });
    el.mvAdd = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-mv-add' }, 'Adicionar item');
    el.mvBody = h('tbody', { id: 'mv-lines' });
    el.mvSave = h('button', { type: 'button', className: 'btn-primary', id: 'btn-mv-save' }, 'Registrar Movimentação');
    el.mvMessage = h('p', { className: 'form-message', id: 'mv-message', role: 'alert' });
    el.mvResultBody = h('tbody', { id: 'mv-result-rows' });
    el.mvResult = h('div', { className: 'gestao-card', id: 'mv-result', hidden: true }, [
      h('h3', { id: 'mv-result-title' }, 'Movimentação registrada'),
      h('table', { className: 'data-table' }, [th(['Produto', 'Saldo anterior', 'Movimento', 'Saldo atual', 'Custo unit. (R$)', 'Novo custo (R$)']), el.mvResultBody])
    ]);
    el.mvCostField = P.field('Custo unitário (R$)', el.mvCost);
    el.mvPolicyField = P.field('Atualizar custo do produto', el.mvCostPolicy);
    var productField = P.field('Produto', el.mvProduct, 'qv-grow');

    v.appendChild(h('div', { className: 'gestao-card' }, [
      h('h2', null, 'Movimentação Manual de Estoque'),
      h('div', { className: 'form-grid' }, [
        P.field('Tipo de movimentação', el.mvType), el.mvPolicyField, P.field('Fornecedor', el.mvSupplier),
        P.field('Documento externo', el.mvDoc),
        P.field('Observação / motivo', el.mvNote, 'wide'),
        h('label', { className: 'qv-check' }, [el.mvNegative, h('span', null, 'Permitir estoque negativo')])
      ]),
      h('div', { className: 'qv-line-entry' }, [productField, P.field('Quantidade', el.mvQty), el.mvCostField, el.mvAdd]),
      h('p', { className: 'gestao-hint', id: 'mv-lines-hint' }),
      h('table', { className: 'data-table', id: 'mv-lines-table' }, [th(['Produto', 'Estoque atual', 'Quantidade', 'Custo unit. (R$)', '']), el.mvBody]),
      el.mvMessage,
      h('div', { className: 'form-actions' }, el.mvSave)
    ]));
    v.appendChild(el.mvResult);

    P.productPicker(el.mvProduct, function (row) {
      movement.product = row;
      el.mvQty.focus();
      el.mvQty.select();
    }, { productsOnly: true });
    el.mvType.addEventListener('change', typeChanged);
    el.mvQty.setAttribute('data-own-enter', '');
    el.mvCost.setAttribute('data-own-enter', '');
    el.mvQty.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      if (!el.mvCostField.hidden) el.mvCost.focus();
      else addLine();
    });
    el.mvCost.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      addLine();
    });
    el.mvAdd.addEventListener('click', addLine);
    el.mvSave.addEventListener('click', registerMovement);
    typeChanged();
    drawLines();
  }

  function multiLine() {
    return el.mvType.value === 'ENTRADA_COMPRA';
  }

  function typeChanged() {
    var entry = direction(el.mvType.value) > 0;
    el.mvCostField.hidden = !entry;
    el.mvPolicyField.hidden = !entry;
    if (!entry) el.mvCostPolicy.value = 'NAO';
    if (!multiLine() && movement.lines.length > 1) movement.lines = movement.lines.slice(-1);
    byId('mv-lines-hint').textContent = multiLine()
      ? 'Entrada de compra: adicione quantos produtos a nota tiver.'
      : 'Este tipo movimenta um produto por vez.';
    drawLines();
  }

  function addLine() {
    el.mvMessage.textContent = '';
    if (!movement.product) {
      el.mvMessage.textContent = 'Escolha o produto na lista da busca.';
      el.mvProduct.focus();
      return;
    }
    if (!el.mvQty.value.trim()) {
      el.mvMessage.textContent = 'Informe a quantidade.';
      el.mvQty.focus();
      return;
    }
    var cost = el.mvCostField.hidden ? '' : el.mvCost.value.trim();
    if (cost !== '' && !(window.Gestao.parseDecimal(cost) >= 0)) {
      el.mvMessage.textContent = 'Custo unitário inválido.';
      el.mvCost.focus();
      return;
    }
    var line = { product: movement.product, quantidade: el.mvQty.value.trim(), custo: cost };
    if (multiLine()) movement.lines.push(line);
    else movement.lines = [line];
    movement.product = null;
    el.mvProduct.value = '';
    el.mvQty.value = '';
    el.mvCost.value = '';
    drawLines();
    el.mvProduct.focus();
  }

  function drawLines() {
    P.fillTable(el.mvBody, movement.lines, function (line, i) {
      var remove = h('button', { type: 'button', className: 'btn-secondary btn-small', 'aria-label': 'Remover item' }, 'Remover');
      remove.addEventListener('click', function () {
        movement.lines.splice(i, 1);
        drawLines();
      });
      return [line.product.DESCRICAO || '', { cell: P.quantity(line.product.ESTOQUE_ATUAL), className: 'num' },
        { cell: line.quantidade, className: 'num' }, { cell: line.custo === '' ? '—' : line.custo, className: 'num' }, { cell: remove }];
    }, 'Nenhum produto adicionado.', 5);
  }

  function movementPayload() {
    return {
      // A fresh id per attempt, so the attempt can be told apart in the logs;
      // the movement keeps no record of it and a repeat is a new movement.
      requestId: window.BusinessRequests.newRequestId(),
      tipoMovimento: el.mvType.value,
      observacao: el.mvNote.value,
      idFornecedor: el.mvSupplier.value ? Number(el.mvSupplier.value) : null,
      docExterno: el.mvDoc.value,
      atualizarCusto: el.mvCostField.hidden ? 'NAO' : el.mvCostPolicy.value,
      permitirNegativo: el.mvNegative.checked === true,
      itens: movement.lines.map(function (line) {
        var item = { idProduto: line.product.ID, quantidade: line.quantidade };
        if (line.custo !== '') item.custoUnitario = window.Gestao.parseDecimal(line.custo);
        return item;
      })
    };
  }

  function registerMovement() {
    if (el.mvSave.disabled) return;
    el.mvMessage.textContent = '';
    // The last result belongs to the last movement, not to this one.
    el.mvResult.hidden = true;
    // A product picked and counted but not yet added goes in as the line.
    if (movement.product && el.mvQty.value.trim()) addLine();
    if (!movement.lines.length) {
      el.mvMessage.textContent = 'Adicione pelo menos um produto para registrar a movimentação.';
      return;
    }
    var data = movementPayload();
    var first = movement.lines[0].product;
    P.busy(el.mvSave, function () {
      return P.invoke('stock-create-movement', data).then(function (reply) {
        showMovementResult(reply);
        movement.lines = [];
        el.mvNote.value = '';
        el.mvDoc.value = '';
        drawLines();
        P.toast('Movimentação registrada: ' + label(reply.tipoMovimento) + ', ' + reply.totalItens + ' item(ns).', 'success');
      }, function (error) {
        var text = plain(error, 'erro desconhecido.');
        if (unknownOutcome(text)) {
          el.mvMessage.textContent = MOVEMENT_FAILED + text + UNKNOWN_HINT;
          var open = h('button', { type: 'button', className: 'btn-secondary btn-small', id: 'btn-mv-open-kardex' }, 'Abrir Ficha Kardex');
          open.addEventListener('click', function () { openKardexFor(first); });
          el.mvMessage.appendChild(document.createTextNode(' '));
          el.mvMessage.appendChild(open);
        } else {
          el.mvMessage.textContent = MOVEMENT_FAILED + text;
        }
        P.toast(MOVEMENT_FAILED + text, 'error');
      });
    });
  }

  function showMovementResult(reply) {
    var items = reply && Array.isArray(reply.itens) ? reply.itens : [];
    byId('mv-result-title').textContent = 'Movimentação registrada — ' + label(reply.tipoMovimento) + ': ' + reply.totalItens +
      ' item(ns), ' + P.quantity(reply.totalUnidades) + ' unidade(s), ' + P.money(reply.valorTotalCusto) + ' a custo';
    P.fillTable(el.mvResultBody, items, function (it) {
      return [it.descricao || '', { cell: P.quantity(it.saldoAnterior), className: 'num' },
        { cell: (it.delta > 0 ? '+' : '') + P.quantity(it.delta), className: 'num' }, { cell: P.quantity(it.saldoPosterior), className: 'num' },
        { cell: P.decimal(it.custoUnitario, 2), className: 'num' }, { cell: P.decimal(it.novoCustoCadastro, 2), className: 'num qv-new-cost' }];
    }, '', 6);
    el.mvResult.hidden = false;
  }

  // ---- Stock card -------------------------------------------------------------

  var KARDEX_HEADERS = ['Data/Hora', 'Tipo', 'Origem', 'Documento', 'Quantidade', 'Saldo Anterior', 'Saldo', 'Custo Unit. (R$)',
    'Valor (R$)', 'Usuário', 'Fornecedor', 'Observação'];

  function buildKardex() {
    var v = el.views.kardex;
    el.kxProduct = h('input', { type: 'text', id: 'kx-product', placeholder: 'Nome, código ou código de barras' });
    el.kxStart = window.QvDateField.prepare(h('input', { id: 'kx-start' }));
    el.kxEnd = window.QvDateField.prepare(h('input', { id: 'kx-end' }));
    el.kxRun = h('button', { type: 'button', className: 'btn-primary', id: 'btn-kx-run' }, 'Consultar');
    el.kxExport = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-kx-export', disabled: true }, 'Exportar CSV (Excel)');
    el.kxMessage = h('p', { className: 'form-message', id: 'kx-message', role: 'alert' });
    el.kxHeader = h('div', { className: 'qv-summary', id: 'kx-summary', hidden: true });
    el.kxBody = h('tbody', { id: 'kx-rows' });
    el.kxFoot = h('tfoot', { id: 'kx-foot' });
    v.appendChild(h('div', { className: 'gestao-card' }, [
      h('h2', null, 'Ficha Kardex'),
      h('div', { className: 'qv-line-entry' }, [P.field('Produto', el.kxProduct, 'qv-grow'), P.field('Data inicial', el.kxStart),
        P.field('Data final', el.kxEnd), el.kxRun, el.kxExport]),
      el.kxMessage,
      el.kxHeader,
      h('div', { className: 'qv-table-scroll' }, h('table', { className: 'data-table', id: 'kx-table' }, [th(KARDEX_HEADERS), el.kxBody, el.kxFoot]))
    ]));
    P.productPicker(el.kxProduct, function (row) {
      kardex.product = row;
      runKardex();
    });
    [el.kxStart, el.kxEnd].forEach(function (input) {
      input.setAttribute('data-own-enter', '');
      input.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') {
          e.preventDefault();
          runKardex();
        }
      });
    });
    el.kxRun.addEventListener('click', runKardex);
    el.kxExport.addEventListener('click', exportKardex);
    P.fillTable(el.kxBody, [], null, 'Escolha um produto para ver a sua ficha.', KARDEX_HEADERS.length);
  }

  function openKardexFor(product) {
    showView('kardex');
    kardex.product = product;
    el.kxProduct.value = product.DESCRICAO || '';
    el.kxStart.value = '';
    el.kxEnd.value = '';
    runKardex();
  }

  function kardexCells(r) {
    return [P.dateTime(r.DATA_HORA), label(r.TIPO_MOVIMENTO), r.ORIGEM_TIPO || '', r.DOC_EXTERNO || (r.ID_DOCUMENTO ? '#' + r.ID_DOCUMENTO : ''),
      P.quantity(r.QUANTIDADE), P.quantity(r.SALDO_ANT_CALC), P.quantity(r.SALDO_ACUMULADO), P.decimal(r.CUSTO_UNITARIO, 2),
      P.decimal(r.VALOR_TOTAL, 2), r.NOME_USUARIO || '', r.NOME_FORNECEDOR || '', r.OBSERVACAO || ''];
  }

  function runKardex() {
    el.kxMessage.textContent = '';
    if (!kardex.product) {
      el.kxMessage.textContent = 'Escolha o produto na lista da busca.';
      el.kxProduct.focus();
      return Promise.resolve();
    }
    var start = window.QvDateField.toIso(el.kxStart.value);
    var end = window.QvDateField.toIso(el.kxEnd.value);
    if (start === null || end === null) {
      el.kxMessage.textContent = window.QvDateField.INVALID;
      (start === null ? el.kxStart : el.kxEnd).focus();
      return Promise.resolve();
    }
    var data = { idProduto: kardex.product.ID, dataInicio: start, dataFim: end };
    return P.busy(el.kxRun, function () {
      return P.invoke('stock-kardex-product', data).then(drawKardex, function (error) {
        kardex.reply = null;
        el.kxExport.disabled = true;
        el.kxHeader.hidden = true;
        P.clear(el.kxFoot);
        P.fillTable(el.kxBody, [], null, '', KARDEX_HEADERS.length);
        el.kxMessage.textContent = plain(error, 'Falha ao consultar a ficha do produto.');
      });
    });
  }

  function stat(id, caption, value) {
    return h('div', { className: 'qv-stat' }, [h('small', null, caption), h('strong', { id: id }, value)]);
  }

  function drawKardex(reply) {
    kardex.reply = reply;
    var p = reply.produto || {};
    var s = reply.resumo || {};
    P.clear(el.kxHeader);
    el.kxHeader.appendChild(h('div', { className: 'qv-summary-title' }, [h('strong', { id: 'kx-product-name' }, p.DESCRICAO || ''),
      h('small', null, [p.CODIGO_BARRAS ? 'Código ' + p.CODIGO_BARRAS : '', p.NOME_FORNECEDOR ? ' · ' + p.NOME_FORNECEDOR : ''].join(''))]));
    el.kxHeader.appendChild(h('div', { className: 'qv-stats' }, [
      stat('kx-opening', 'Saldo inicial', P.quantity(s.saldoInicial)),
      stat('kx-in', 'Entradas', P.quantity(s.totalEntradas)),
      stat('kx-out', 'Saídas', P.quantity(s.totalSaidas)),
      stat('kx-closing', 'Saldo final do período', P.quantity(s.saldoFinalPeriodo)),
      stat('kx-current', 'Estoque atual', P.quantity(s.estoqueAtual)),
      stat('kx-in-value', 'Entradas a custo', P.money(s.valorEntradasCusto)),
      stat('kx-out-value', 'Saídas a custo', P.money(s.valorSaidasCusto))
    ]));
    el.kxHeader.hidden = false;
    var rows = Array.isArray(reply.rows) ? reply.rows : [];
    P.fillTable(el.kxBody, rows, function (r) {
      return kardexCells(r).map(function (c, i) { return i >= 4 && i <= 8 ? { cell: c, className: 'num' } : c; });
    }, 'Nenhuma movimentação no período.', KARDEX_HEADERS.length);
    P.clear(el.kxFoot);
    el.kxFoot.appendChild(h('tr', null, [
      h('td', { colspan: 4 }, 'Total do período (' + (s.totalMovimentacoes || 0) + ' movimentações)'),
      h('td', { className: 'num' }, '+' + P.quantity(s.totalEntradas) + ' / -' + P.quantity(s.totalSaidas)),
      h('td', { className: 'num' }, P.quantity(s.saldoInicial)),
      h('td', { className: 'num' }, P.quantity(s.saldoFinalPeriodo)),
      h('td'), h('td', { className: 'num' }, P.decimal(P.num(s.valorEntradasCusto) + P.num(s.valorSaidasCusto), 2)),
      h('td', { colspan: 3 })]));
    el.kxExport.disabled = false;
  }

  function exportKardex() {
    if (!kardex.reply) return;
    var rows = (kardex.reply.rows || []).map(kardexCells);
    var name = (kardex.reply.produto && kardex.reply.produto.DESCRICAO) || 'produto';
    P.exportCsv(el.kxExport, KARDEX_HEADERS, rows, 'kardex_' + name + '.csv');
  }

  // ---- Inventories ------------------------------------------------------------

  var INVENTORY_HEADERS = ['Código', 'Produto', 'Estoque Sistema', 'Contado', 'Diferença', 'Custo Unit. (R$)', 'Impacto (R$)', 'Observação'];

  function buildInventory() {
    var v = el.views.inventario;
    el.invNote = h('input', { type: 'text', id: 'inv-note', maxlength: 500, placeholder: 'Ex.: balanço do corredor 3' });
    el.invSupplier = h('select', { id: 'inv-supplier' }, h('option', { value: '' }, 'Todos os fornecedores'));
    el.invPreload = h('input', { type: 'checkbox', id: 'inv-preload', checked: true });
    el.invCreate = h('button', { type: 'button', className: 'btn-primary', id: 'btn-inv-create' }, 'Iniciar Inventário');
    el.invListBody = h('tbody', { id: 'inv-list-rows' });
    el.invListMessage = h('p', { className: 'form-message', id: 'inv-list-message', role: 'alert' });
    v.appendChild(h('div', { className: 'gestao-card', id: 'inv-list-card' }, [
      h('h2', null, 'Inventário / Balanço'),
      h('div', { className: 'qv-line-entry' }, [P.field('Observação', el.invNote, 'qv-grow'), P.field('Produtos do fornecedor', el.invSupplier),
        h('label', { className: 'qv-check' }, [el.invPreload, h('span', null, 'Carregar os produtos na contagem')]), el.invCreate]),
      el.invListMessage,
      h('table', { className: 'data-table', id: 'inv-list-table' }, [th(['Nº', 'Abertura', 'Fechamento', 'Status', 'Itens', 'Divergências', 'Usuário', 'Observação', '']), el.invListBody])
    ]));

    el.invTitle = h('h2', { id: 'inv-title' });
    el.invProduct = h('input', { type: 'text', id: 'inv-product', placeholder: 'Adicionar produto à contagem' });
    el.invBody = h('tbody', { id: 'inv-rows' });
    el.invStats = h('div', { className: 'qv-stats', id: 'inv-stats' });
    el.invMessage = h('p', { className: 'form-message', id: 'inv-message', role: 'alert' });
    el.invSave = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-inv-save' }, 'Salvar Rascunho');
    el.invFinalize = h('button', { type: 'button', className: 'btn-primary', id: 'btn-inv-finalize' }, 'Finalizar e Aplicar Ajustes');
    el.invCancel = h('button', { type: 'button', className: 'btn-danger', id: 'btn-inv-cancel' }, 'Cancelar Inventário');
    el.invExport = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-inv-export' }, 'Exportar CSV (Excel)');
    el.invClose = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-inv-close' }, 'Voltar à lista');
    el.invAddField = P.field('Produto', el.invProduct, 'qv-grow');
    el.invDetail = h('div', { className: 'gestao-card', id: 'inv-detail', hidden: true }, [
      h('div', { className: 'gestao-card-head' }, [el.invTitle, el.invClose]),
      el.invStats,
      h('div', { className: 'qv-line-entry' }, el.invAddField),
      h('div', { className: 'qv-table-scroll' }, h('table', { className: 'data-table', id: 'inv-table' }, [th(INVENTORY_HEADERS), el.invBody])),
      el.invMessage,
      h('div', { className: 'form-actions' }, [el.invExport, el.invCancel, el.invSave, el.invFinalize])
    ]);
    v.appendChild(el.invDetail);

    P.productPicker(el.invProduct, addInventoryProduct, { productsOnly: true });
    el.invCreate.addEventListener('click', createInventory);
    el.invSave.addEventListener('click', function () { saveDraft(true); });
    el.invFinalize.addEventListener('click', finalizeInventory);
    el.invCancel.addEventListener('click', cancelInventory);
    el.invExport.addEventListener('click', exportInventory);
    el.invClose.addEventListener('click', function () {
      inventory.current = null;
      el.invDetail.hidden = true;
      loadInventories();
    });
  }

  function statusText(s) {
    return String(s || '').trim().toUpperCase();
  }

  function loadInventories() {
    el.invListMessage.textContent = '';
    return P.invoke('stock-inventory-list').then(function (reply) {
      var list = Array.isArray(reply) ? reply : [];
      P.fillTable(el.invListBody, list, function (r) {
        var open = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { id: String(r.ID) } },
          statusText(r.STATUS) === 'ABERTO' ? 'Abrir' : 'Ver');
        open.addEventListener('click', function () { openInventory(r.ID); });
        return ['#' + r.ID, P.dateTime(r.DATA_ABERTURA), P.dateTime(r.DATA_FECHAMENTO), r.STATUS || '', { cell: String(r.TOTAL_ITENS || 0), className: 'num' },
          { cell: String(r.TOTAL_DIVERGENCIAS || 0), className: 'num' }, r.NOME_USUARIO || '', r.OBSERVACAO || '', { cell: open }];
      }, 'Nenhum inventário registrado.', 9);
    }, function (error) {
      el.invListMessage.textContent = 'Falha ao carregar inventários: ' + plain(error);
    });
  }

  function createInventory() {
    if (el.invCreate.disabled) return;
    var data = { observacao: el.invNote.value, carregarTodos: el.invPreload.checked === true,
      idFornecedor: el.invSupplier.value ? Number(el.invSupplier.value) : null };
    P.busy(el.invCreate, function () {
      return P.invoke('stock-inventory-create', data).then(function (reply) {
        el.invNote.value = '';
        P.toast('Inventário #' + reply.id + ' iniciado com ' + reply.totalItens + ' produto(s).', 'success');
        loadInventories();
        return openInventory(reply.id);
      }, function (error) {
        el.invListMessage.textContent = 'Falha ao iniciar inventário: ' + plain(error);
      });
    });
  }

  function openInventory(id) {
    el.invMessage.textContent = '';
    return P.invoke('stock-inventory-get', { id: id }).then(function (reply) {
      inventory.current = reply.inventario || { ID: id };
      inventory.lines = (Array.isArray(reply.itens) ? reply.itens : []).map(function (r) {
        return { id: r.ID_PRODUTO, codigo: r.CODIGO_BARRAS || '', descricao: r.DESCRICAO || '', sistema: P.num(r.ESTOQUE_SISTEMA),
          contado: countText(r.ESTOQUE_CONTADO), saved: countText(r.ESTOQUE_CONTADO), custo: P.num(r.CUSTO_UNITARIO),
          observacao: r.OBSERVACAO || '' };
      });
      drawInventory();
      el.invDetail.hidden = false;
      var firstCount = el.invBody.querySelector('input.qv-count');
      if (firstCount && editable()) firstCount.focus();
    }, function (error) {
      el.invListMessage.textContent = 'Falha ao abrir inventário: ' + plain(error);
    });
  }

  function editable() {
    return inventory.current && statusText(inventory.current.STATUS) === 'ABERTO';
  }

  // Counts keep three decimals, as stock does: a weighed product is counted
  // in kilos and grams ("28,5").
  function counted(line) {
    var r = window.QvNumber.quantity(line.contado);
    return r.ok ? r.value : NaN;
  }

  function countText(value) {
    return window.QvNumber.format(P.num(value), 'quantity');
  }

  function difference(c, line) {
    return Math.round((c - line.sistema) * 1000) / 1000;
  }

  // The page's own totals, from the lines it holds.
  function totals() {
    var t = { itens: inventory.lines.length, divergencias: 0, sobras: 0, faltas: 0, impacto: 0 };
    inventory.lines.forEach(function (line) {
      var c = counted(line);
      if (!isFinite(c)) return;
      var d = difference(c, line);
      if (d !== 0) t.divergencias += 1;
      if (d > 0) t.sobras += d;
      if (d < 0) t.faltas -= d;
      t.impacto += Math.round(d * line.custo * 100) / 100;
    });
    t.impacto = Math.round(t.impacto * 100) / 100;
    return t;
  }

  function drawStats() {
    var t = totals();
    P.clear(el.invStats);
    [stat('inv-total-items', 'Itens', String(t.itens)), stat('inv-total-div', 'Divergências', String(t.divergencias)),
      stat('inv-sobras', 'Sobras (un.)', P.quantity(t.sobras)), stat('inv-faltas', 'Faltas (un.)', P.quantity(t.faltas)),
      stat('inv-impacto', 'Impacto financeiro', P.money(t.impacto))].forEach(function (n) { el.invStats.appendChild(n); });
  }

  function drawInventory() {
    var inv = inventory.current;
    var open = editable();
    el.invTitle.textContent = 'Inventário #' + inv.ID + ' — ' + (inv.STATUS || '') + (inv.OBSERVACAO ? ' — ' + inv.OBSERVACAO : '');
    [el.invSave, el.invFinalize, el.invCancel].forEach(function (b) { b.hidden = !open; });
    el.invAddField.hidden = !open;
    P.clear(el.invBody);
    if (!inventory.lines.length) {
      el.invBody.appendChild(h('tr', { className: 'empty-row' }, h('td', { colspan: INVENTORY_HEADERS.length }, 'Nenhum produto na contagem.')));
    }
    inventory.lines.forEach(function (line, i) {
      var diffCell = h('td', { className: 'num qv-diff' });
      var impactCell = h('td', { className: 'num' });
      var refresh = function () {
        var c = counted(line);
        var d = isFinite(c) ? difference(c, line) : 0;
        diffCell.textContent = isFinite(c) ? (d > 0 ? '+' : '') + P.quantity(d) : '?';
        diffCell.className = 'num qv-diff' + (d > 0 ? ' up' : d < 0 ? ' down' : '');
        impactCell.textContent = P.decimal(Math.round(d * line.custo * 100) / 100, 2);
      };
      var count = h('input', { type: 'text', className: 'qv-count', inputmode: 'decimal', 'data-quantity': '', value: line.contado, disabled: !open,
        'aria-label': 'Contagem de ' + line.descricao, dataset: { produto: String(line.id) }, 'data-own-enter': '' });
      var note = h('input', { type: 'text', className: 'qv-line-note', value: line.observacao, maxlength: 300, disabled: !open,
        'aria-label': 'Observação de ' + line.descricao, 'data-own-enter': '' });
      count.addEventListener('input', function () {
        line.contado = count.value;
        refresh();
        drawStats();
      });
      count.addEventListener('focus', function () { count.select(); });
      count.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') {
          e.preventDefault();
          var inputs = el.invBody.querySelectorAll('input.qv-count');
          if (inputs[i + 1]) inputs[i + 1].focus();
          else el.invSave.focus();
        } else if (e.key === 'Escape') {
          // Back to the count last saved.
          e.preventDefault();
          count.value = line.saved;
          line.contado = line.saved;
          refresh();
          drawStats();
        }
      });
      note.addEventListener('input', function () { line.observacao = note.value; });
      el.invBody.appendChild(h('tr', null, [h('td', null, line.codigo), h('td', null, line.descricao),
        h('td', { className: 'num' }, P.quantity(line.sistema)), h('td', null, count), diffCell,
        h('td', { className: 'num' }, P.decimal(line.custo, 2)), impactCell, h('td', null, note)]));
      refresh();
    });
    drawStats();
  }

  function addInventoryProduct(row) {
    inventory.product = null;
    el.invProduct.value = '';
    var at = -1;
    inventory.lines.forEach(function (l, i) { if (l.id === row.ID) at = i; });
    if (at < 0) {
      var stock = Math.round(P.num(row.ESTOQUE_ATUAL) * 1000) / 1000;
      inventory.lines.push({ id: row.ID, codigo: row.CODIGO_BARRAS || '', descricao: row.DESCRICAO || '', sistema: stock,
        contado: countText(stock), saved: countText(stock), custo: Math.max(P.num(row.PRECO_CUSTO), 0), observacao: '' });
      at = inventory.lines.length - 1;
      drawInventory();
    }
    var inputs = el.invBody.querySelectorAll('input.qv-count');
    if (inputs[at]) inputs[at].focus();
  }

  function countsPayload() {
    var bad = null;
    var itens = inventory.lines.map(function (line) {
      var c = counted(line);
      if (!isFinite(c) && !bad) bad = line;
      return { idProduto: line.id, estoqueContado: c, observacao: line.observacao };
    });
    return bad ? { bad: bad } : { itens: itens };
  }

  function saveDraft(tell) {
    el.invMessage.textContent = '';
    var counts = countsPayload();
    if (counts.bad) {
      var why = window.QvNumber.quantity(counts.bad.contado).error;
      el.invMessage.textContent = 'Contagem inválida para "' + counts.bad.descricao + '". ' + why;
      return Promise.resolve({ ok: false, closed: false });
    }
    var id = inventory.current.ID;
    var work = function () {
      return P.invoke('stock-inventory-save-items', { idInventario: id, itens: counts.itens }).then(function (reply) {
        inventory.lines.forEach(function (l) { l.saved = l.contado; });
        if (tell) {
          P.toast('Rascunho salvo: ' + reply.totalItens + ' item(ns), ' + reply.totalDivergencias + ' divergência(s).', 'success');
          loadInventories();
          return openInventory(id).then(function () { return { ok: true }; });
        }
        return { ok: true };
      }, function (error) {
        var text = plain(error);
        // Closed meanwhile (on another terminal): the finalize that follows
        // says so in its own words.
        var closed = /Apenas inventários em aberto/.test(text);
        if (tell || !closed) el.invMessage.textContent = 'Falha ao salvar inventário: ' + text;
        return { ok: false, closed: closed };
      });
    };
    return tell ? P.busy(el.invSave, work) : work();
  }

  function finalizeInventory() {
    if (el.invFinalize.disabled) return;
    var id = inventory.current.ID;
    var t = totals();
    P.confirm('Finalizar o inventário #' + id + '? O estoque de cada produto contado passa a ser a sua contagem, e as ' +
      t.divergencias + ' diferença(s) são lançadas como sobras e faltas. Esta operação não pode ser desfeita.', 'Finalizar').then(function (yes) {
      if (!yes) return null;
      return P.busy(el.invFinalize, function () {
        el.invSave.disabled = true;
        el.invCancel.disabled = true;
        return saveDraft(false).then(function (saved) {
          if (!saved.ok && !saved.closed) return null;
          return P.invoke('stock-inventory-finalize', { idInventario: id, requestId: window.BusinessRequests.newRequestId() }).then(function (reply) {
            P.toast('Inventário #' + id + ' finalizado: ' + reply.totalDivergencias + ' ajuste(s) aplicado(s).', 'success');
            loadInventories();
            return openInventory(id);
          }, function (error) {
            var text = plain(error, 'erro desconhecido.');
            var shown = 'Falha ao finalizar inventário: ' + text +
              (unknownOutcome(text) ? ' Confira o status do inventário e a Ficha Kardex antes de repetir.' : '');
            // The inventory as it stands now, with the refusal under it.
            return openInventory(id).then(function () {
              el.invMessage.textContent = shown;
              P.toast(shown, 'error');
            });
          });
        }).finally(function () {
          el.invSave.disabled = false;
          el.invCancel.disabled = false;
        });
      });
    });
  }

  function cancelInventory() {
    if (el.invCancel.disabled) return;
    var id = inventory.current.ID;
    P.confirm('Cancelar o inventário #' + id + '? Nenhum estoque será alterado.', 'Cancelar Inventário').then(function (yes) {
      if (!yes) return null;
      return P.busy(el.invCancel, function () {
        return P.invoke('stock-inventory-cancel', { idInventario: id }).then(function () {
          P.toast('Inventário #' + id + ' cancelado.', 'success');
          loadInventories();
          return openInventory(id);
        }, function (error) {
          el.invMessage.textContent = 'Falha ao cancelar inventário: ' + plain(error);
        });
      });
    });
  }

  function exportInventory() {
    if (!inventory.current) return;
    var rows = inventory.lines.map(function (line) {
      var c = counted(line);
      var d = isFinite(c) ? c - line.sistema : 0;
      return [line.codigo, line.descricao, P.quantity(line.sistema), isFinite(c) ? P.quantity(c) : line.contado, (d > 0 ? '+' : '') + P.quantity(d),
        P.decimal(line.custo, 2), P.decimal(Math.round(d * line.custo * 100) / 100, 2), line.observacao];
    });
    P.exportCsv(el.invExport, INVENTORY_HEADERS, rows, 'inventario_' + inventory.current.ID + '.csv');
  }

  window.GestaoStock = {
    show: function () {
      if (!el && !build()) return;
      showView(view);
    },
    showView: function (name) {
      if (!el && !build()) return;
      showView(name);
    },
    startEntry: function (row, quantity, cost) {
      if (!el && !build()) return false;
      startEntry(row, quantity, cost);
      return true;
    },
    labelOf: label
  };
})();
