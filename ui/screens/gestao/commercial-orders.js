// "Movimentação Comercial", pill "Cotações & Pedidos": purchase quotations (several suppliers' prices
// per product, converted into a purchase order with one click while open),
// purchase orders, and sales orders with the optional stock reservation,
// cancelled from the list while open (a cancelled reservation goes back to
// stock). Every refusal is the program's own text, shown under its form;
// names and descriptions go in as text, never as markup.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  var el = null;
  var suppliers = [];

  function text(v) { return v === null || v === undefined ? '' : String(v); }
  function numberOf(input) {
    var n = window.Gestao && window.Gestao.parseDecimal ? window.Gestao.parseDecimal(input.value) : Number(String(input.value).replace(',', '.'));
    return isFinite(n) ? n : 0;
  }

  // ---- lines ------------------------------------------------------------------

  // A table of lines: each row a product picker over its description and the
  // inputs of `columns` ({ key, label, value, kind: 'quantity' | 'money' |
  // 'count' | 'text' | 'check' | 'supplier' }). rows() reads the filled lines
  // back. Quantities and money are marked for the shared Brazilian reader.
  var TYPED = { quantity: 'data-quantity', money: 'data-money' };
  function lineTable(prefix, columns, onPick) {
    var body = h('tbody', { id: prefix + '-lines' });
    var lines = [];
    var table = h('table', { className: 'data-table', id: prefix + '-lines-table' }, [
      h('thead', null, h('tr', null, ['Produto / Descrição'].concat(columns.map(function (c) { return c.label; })).concat(['']).map(function (t) { return h('th', null, t); }))),
      body
    ]);
    function add() {
      var line = { productId: null, inputs: {} };
      var desc = h('input', { type: 'text', className: 'line-desc', maxlength: 200, placeholder: 'Buscar produto ou digitar descrição', 'aria-label': 'Produto ou descrição' });
      var cell = h('td', null, h('div', null, desc));
      var tr = h('tr', { className: 'line-row' }, cell);
      columns.forEach(function (c) {
        var input;
        if (c.kind === 'check') input = h('input', { type: 'checkbox', className: 'line-' + c.key, checked: c.value !== false, 'aria-label': c.label });
        else input = h('input', { type: 'text', className: 'line-' + c.key, value: c.value === undefined ? '' : c.value, 'aria-label': c.label,
          inputmode: TYPED[c.kind] ? 'decimal' : c.kind === 'count' ? 'numeric' : null, list: c.kind === 'supplier' ? 'commercial-suppliers' : null, maxlength: c.kind === 'supplier' ? 150 : 20 });
        if (TYPED[c.kind]) input.setAttribute(TYPED[c.kind], '');
        line.inputs[c.key] = input;
        tr.appendChild(h('td', null, input));
      });
      var remove = h('button', { type: 'button', className: 'btn-secondary btn-small line-remove', 'aria-label': 'Remover linha' }, 'Remover');
      tr.appendChild(h('td', null, remove));
      body.appendChild(tr);
      line.desc = desc;
      line.row = tr;
      // A typed change makes the line free text again until a product is picked.
      desc.addEventListener('input', function () { line.productId = null; });
      P.productPicker(desc, function (product) {
        line.productId = product.ID;
        if (onPick) onPick(line, product);
      }, { productsOnly: true });
      remove.addEventListener('click', function () {
        lines = lines.filter(function (l) { return l !== line; });
        body.removeChild(tr);
      });
      lines.push(line);
      return line;
    }
    return {
      table: table,
      add: add,
      reset: function () {
        lines = [];
        P.clear(body);
        add();
      },
      // The lines with a product or a description; empty ones are left out.
      rows: function () {
        return lines.filter(function (l) { return l.productId || l.desc.value.trim(); });
      }
    };
  }

  function supplierFields(name) {
    var typed = name.trim();
    var match = suppliers.filter(function (s) { return text(s.RAZAO_SOCIAL).trim().toUpperCase() === typed.toUpperCase(); })[0];
    return { id: match ? match.ID : null, nome: typed };
  }

  function card(title, id, children) {
    return h('div', { className: 'gestao-card', id: id }, [h('div', { className: 'gestao-card-head' }, h('h2', null, title))].concat(children));
  }

  // ---- markup -------------------------------------------------------------------

  function build() {
    var root = document.getElementById('mov-comercial-orders');
    if (!root) return false;
    P.clear(root);
    el = {};
    var datalist = h('datalist', { id: 'commercial-suppliers' });
    el.suppliers = datalist;

    // Quotations.
    el.quoteTitle = h('input', { type: 'text', id: 'quote-titulo', maxlength: 150 });
    el.quoteNote = h('input', { type: 'text', id: 'quote-observacao', maxlength: 400 });
    el.quoteLines = lineTable('quote', [
      { key: 'quantidade', label: 'Quantidade', kind: 'quantity', value: '1' },
      { key: 'fornecedor', label: 'Fornecedor', kind: 'supplier' },
      { key: 'preco', label: 'Preço cotado', kind: 'money' },
      { key: 'prazo', label: 'Prazo (dias)', kind: 'count' },
      { key: 'vencedor', label: 'Vencedor', kind: 'check' }
    ]);
    el.quoteAdd = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-quote-add-line' }, 'Adicionar linha');
    el.quoteSave = h('button', { type: 'button', className: 'btn-primary', id: 'btn-quote-save' }, 'Salvar Cotação');
    el.quoteMessage = h('p', { className: 'form-message', id: 'quote-form-message', role: 'alert' });
    el.quoteRows = h('tbody', { id: 'quote-rows' });

    // Purchase orders.
    el.poSupplier = h('input', { type: 'text', id: 'po-fornecedor', maxlength: 150, list: 'commercial-suppliers' });
    el.poDelivery = h('input', { type: 'text', id: 'po-previsao', 'data-date-field': '', placeholder: 'dd/mm/aaaa', maxlength: 10 });
    el.poNote = h('input', { type: 'text', id: 'po-observacao', maxlength: 400 });
    el.poLines = lineTable('po', [
      { key: 'quantidade', label: 'Quantidade', kind: 'quantity', value: '1' },
      { key: 'custo', label: 'Custo unitário', kind: 'money' }
    ], function (line, product) {
      if (!line.inputs.custo.value) line.inputs.custo.value = P.decimal(product.PRECO_CUSTO, 2);
    });
    el.poAdd = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-po-add-line' }, 'Adicionar linha');
    el.poSave = h('button', { type: 'button', className: 'btn-primary', id: 'btn-po-save' }, 'Salvar Pedido de Compra');
    el.poMessage = h('p', { className: 'form-message', id: 'po-form-message', role: 'alert' });
    el.poRows = h('tbody', { id: 'po-rows' });

    // Sales orders.
    el.soCustomer = h('input', { type: 'text', id: 'so-cliente', maxlength: 150, placeholder: 'Consumidor' });
    el.soDiscount = h('input', { type: 'text', id: 'so-desconto', inputmode: 'decimal', 'data-money': '', maxlength: 20 });
    el.soNote = h('input', { type: 'text', id: 'so-observacao', maxlength: 400 });
    el.soReserve = h('input', { type: 'checkbox', id: 'so-reservar' });
    el.soLines = lineTable('so', [
      { key: 'quantidade', label: 'Quantidade', kind: 'quantity', value: '1' },
      { key: 'preco', label: 'Preço unitário', kind: 'money' }
    ], function (line, product) {
      if (!line.inputs.preco.value) line.inputs.preco.value = P.decimal(product.PRECO_VENDA, 2);
    });
    el.soAdd = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-so-add-line' }, 'Adicionar linha');
    el.soSave = h('button', { type: 'button', className: 'btn-primary', id: 'btn-so-save' }, 'Salvar Pedido de Venda');
    el.soMessage = h('p', { className: 'form-message', id: 'so-form-message', role: 'alert' });
    el.soRows = h('tbody', { id: 'so-rows' });

    function head(labels) {
      return h('thead', null, h('tr', null, labels.map(function (t) { return h('th', null, t); })));
    }
    root.appendChild(datalist);
    root.appendChild(card('Cotações de Compra', 'commercial-quotes', [
      h('div', { className: 'form-grid' }, [P.field('Título *', el.quoteTitle, 'wide'), P.field('Observação', el.quoteNote, 'wide')]),
      el.quoteLines.table,
      h('div', { className: 'qv-toolbar' }, [el.quoteAdd, el.quoteSave]),
      el.quoteMessage,
      h('table', { className: 'data-table', id: 'quote-table' }, [head(['ID', 'Título', 'Data', 'Itens', 'Menor preço', 'Status', 'Ações']), el.quoteRows])
    ]));
    root.appendChild(card('Pedidos de Compra', 'commercial-purchase-orders', [
      h('div', { className: 'form-grid' }, [P.field('Fornecedor', el.poSupplier), P.field('Previsão de entrega', el.poDelivery),
        P.field('Observação', el.poNote, 'wide')]),
      el.poLines.table,
      h('div', { className: 'qv-toolbar' }, [el.poAdd, el.poSave]),
      el.poMessage,
      h('table', { className: 'data-table', id: 'po-table' }, [head(['Nº', 'Fornecedor', 'Cotação', 'Previsão', 'Total', 'Status', 'Criado em']), el.poRows])
    ]));
    root.appendChild(card('Pedidos de Venda', 'commercial-sales-orders', [
      h('div', { className: 'form-grid' }, [P.field('Cliente', el.soCustomer), P.field('Desconto (R$)', el.soDiscount),
        P.field('Observação', el.soNote, 'wide'),
        h('label', { className: 'check-field', for: 'so-reservar' }, [el.soReserve, ' Reservar estoque ao salvar'])]),
      el.soLines.table,
      h('div', { className: 'qv-toolbar' }, [el.soAdd, el.soSave]),
      el.soMessage,
      h('table', { className: 'data-table', id: 'so-table' }, [head(['Nº', 'Cliente', 'Total', 'Reserva', 'Status', 'Criado em', 'Ações']), el.soRows])
    ]));

    el.quoteAdd.addEventListener('click', function () { el.quoteLines.add().desc.focus(); });
    el.poAdd.addEventListener('click', function () { el.poLines.add().desc.focus(); });
    el.soAdd.addEventListener('click', function () { el.soLines.add().desc.focus(); });
    el.quoteSave.addEventListener('click', function () { P.busy(el.quoteSave, saveQuote); });
    el.poSave.addEventListener('click', function () { P.busy(el.poSave, savePurchaseOrder); });
    el.soSave.addEventListener('click', function () { P.busy(el.soSave, saveSalesOrder); });
    resetForms();
    return true;
  }

  function resetForms() {
    el.quoteTitle.value = '';
    el.quoteNote.value = '';
    el.quoteLines.reset();
    el.poSupplier.value = '';
    el.poDelivery.value = '';
    el.poNote.value = '';
    el.poLines.reset();
    el.soCustomer.value = '';
    el.soDiscount.value = '';
    el.soNote.value = '';
    el.soReserve.checked = false;
    el.soLines.reset();
  }

  // ---- lists ---------------------------------------------------------------------

  function statusBadge(status) {
    var s = text(status).trim();
    return { cell: h('span', { className: 'status-badge' + (s === 'ABERTA' || s === 'ABERTO' ? ' on' : ''), dataset: { status: s } }, s) };
  }

  function drawQuotes(rows) {
    P.fillTable(el.quoteRows, rows, function (q) {
      var items = Array.isArray(q.ITENS) ? q.ITENS : [];
      var cheapest = items.reduce(function (m, i) { return m === null || P.num(i.PRECO_COTADO) < m ? P.num(i.PRECO_COTADO) : m; }, null);
      var actions = h('div', { className: 'row-actions' });
      if (text(q.STATUS).trim() === 'ABERTA') {
        var convert = h('button', { type: 'button', className: 'btn-primary btn-small', dataset: { action: 'convert', id: String(q.ID) } }, 'Gerar Pedido de Compra');
        convert.addEventListener('click', function () { P.busy(convert, function () { return convertQuote(q.ID); }); });
        actions.appendChild(convert);
      }
      return [String(q.ID), text(q.TITULO), P.date(q.DATA_COTACAO), String(items.length),
        cheapest === null ? '—' : P.money(cheapest), statusBadge(q.STATUS), { cell: actions }];
    }, 'Nenhuma cotação registrada.', 7);
  }

  function drawPurchaseOrders(rows) {
    P.fillTable(el.poRows, rows, function (o) {
      return [String(o.ID), text(o.FORNECEDOR_NOME), o.ID_COTACAO ? '#' + o.ID_COTACAO : '—', P.date(o.PREVISAO_ENTREGA) || '—',
        { cell: P.money(o.VALOR_TOTAL), className: 'num' }, statusBadge(o.STATUS), P.dateTime(o.CRIADO_EM)];
    }, 'Nenhum pedido de compra registrado.', 7);
  }

  function drawSalesOrders(rows) {
    P.fillTable(el.soRows, rows, function (o) {
      var actions = h('div', { className: 'row-actions' });
      if (text(o.STATUS).trim() === 'ABERTO') {
        var cancel = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { action: 'cancel', id: String(o.ID) } }, 'Cancelar');
        cancel.addEventListener('click', function () { cancelSalesOrder(o, cancel); });
        actions.appendChild(cancel);
      }
      return [String(o.ID), text(o.CLIENTE_NOME), { cell: P.money(o.VALOR_TOTAL), className: 'num' },
        Number(o.ESTOQUE_MOVIDO) === 1 ? 'Reservado' : (Number(o.RESERVAR_ESTOQUE) === 1 ? 'Devolvida' : 'Não'),
        statusBadge(o.STATUS), P.dateTime(o.CRIADO_EM), { cell: actions }];
    }, 'Nenhum pedido de venda registrado.', 7);
  }

  function listFailed(tbody, columns, error) {
    P.clear(tbody);
    tbody.appendChild(h('tr', { className: 'empty-row' }, h('td', { colspan: columns }, P.errorText(error, 'Falha ao carregar a lista.'))));
  }

  function loadQuotes() {
    return P.invoke('quotes-list').then(function (r) { drawQuotes(Array.isArray(r) ? r : []); }, function (e) { listFailed(el.quoteRows, 7, e); });
  }
  function loadPurchaseOrders() {
    return P.invoke('purchase-orders-list').then(function (r) { drawPurchaseOrders(Array.isArray(r) ? r : []); }, function (e) { listFailed(el.poRows, 7, e); });
  }
  function loadSalesOrders() {
    return P.invoke('sales-orders-list').then(function (r) { drawSalesOrders(Array.isArray(r) ? r : []); }, function (e) { listFailed(el.soRows, 7, e); });
  }
  function loadSuppliers() {
    return P.invoke('db-get-suppliers').then(function (r) {
      suppliers = Array.isArray(r) ? r : [];
      P.clear(el.suppliers);
      suppliers.forEach(function (s) { el.suppliers.appendChild(h('option', { value: text(s.RAZAO_SOCIAL) })); });
    }, function () { suppliers = []; });
  }

  // ---- actions ----------------------------------------------------------------------

  // A quantity or an amount the reader cannot read (or a fourth decimal of a
  // quantity) is refused under its form before anything is sent, never sent as 0.
  function refused(cardId, message) {
    var bad = window.QvNumber.refusal(document.getElementById(cardId));
    if (!bad) return false;
    message.textContent = bad.error;
    bad.input.focus();
    return true;
  }

  function saveQuote() {
    el.quoteMessage.textContent = '';
    if (refused('commercial-quotes', el.quoteMessage)) return Promise.resolve();
    var itens = el.quoteLines.rows().map(function (l) {
      var s = supplierFields(l.inputs.fornecedor.value);
      return { productId: l.productId, descricao: l.desc.value.trim(), quantidade: numberOf(l.inputs.quantidade),
        fornecedorId: s.id, fornecedorNome: s.nome, precoCotado: numberOf(l.inputs.preco),
        prazoDias: Math.trunc(numberOf(l.inputs.prazo)), vencedor: l.inputs.vencedor.checked };
    });
    return P.invoke('quotes-save', { titulo: el.quoteTitle.value, observacao: el.quoteNote.value, itens: itens }).then(function (r) {
      P.toast('Cotação #' + r.id + ' salva.', 'success');
      el.quoteTitle.value = '';
      el.quoteNote.value = '';
      el.quoteLines.reset();
      return loadQuotes();
    }, function (e) { el.quoteMessage.textContent = P.errorText(e, 'Falha ao salvar a cotação.'); });
  }

  function convertQuote(id) {
    return P.invoke('quotes-convert-po', { id: id }).then(function (r) {
      P.toast('Pedido de compra #' + r.pedidoCompraId + ' gerado (' + P.money(r.valorTotal) + ').', 'success');
      return Promise.all([loadQuotes(), loadPurchaseOrders()]);
    }, function (e) { P.toast(P.errorText(e, 'Falha ao converter a cotação.'), 'error'); });
  }

  function savePurchaseOrder() {
    el.poMessage.textContent = '';
    if (refused('commercial-purchase-orders', el.poMessage)) return Promise.resolve();
    var delivery = window.QvDateField ? window.QvDateField.toIso(el.poDelivery.value) : el.poDelivery.value.trim();
    if (delivery === null) {
      el.poMessage.textContent = window.QvDateField.INVALID;
      return Promise.resolve();
    }
    var s = supplierFields(el.poSupplier.value);
    var itens = el.poLines.rows().map(function (l) {
      return { productId: l.productId, descricao: l.desc.value.trim(), quantidade: numberOf(l.inputs.quantidade), custoUnitario: numberOf(l.inputs.custo) };
    });
    var payload = { fornecedorId: s.id, previsaoEntrega: delivery || null, observacao: el.poNote.value, itens: itens };
    if (s.nome) payload.fornecedorNome = s.nome;
    return P.invoke('purchase-orders-save', payload).then(function (r) {
      P.toast('Pedido de compra #' + r.id + ' salvo (' + P.money(r.valorTotal) + ').', 'success');
      el.poSupplier.value = '';
      el.poDelivery.value = '';
      el.poNote.value = '';
      el.poLines.reset();
      return loadPurchaseOrders();
    }, function (e) { el.poMessage.textContent = P.errorText(e, 'Falha ao salvar o pedido de compra.'); });
  }

  function saveSalesOrder() {
    el.soMessage.textContent = '';
    if (refused('commercial-sales-orders', el.soMessage)) return Promise.resolve();
    var itens = el.soLines.rows().map(function (l) {
      return { productId: l.productId, descricao: l.desc.value.trim(), quantidade: numberOf(l.inputs.quantidade), precoUnitario: numberOf(l.inputs.preco) };
    });
    var payload = { reservarEstoque: el.soReserve.checked, desconto: numberOf(el.soDiscount), observacao: el.soNote.value, itens: itens };
    if (el.soCustomer.value.trim()) payload.clienteNome = el.soCustomer.value;
    return P.invoke('sales-orders-save', payload).then(function (r) {
      P.toast('Pedido de venda #' + r.id + ' salvo (' + P.money(r.valorTotal) + ')' + (r.estoqueReservado ? ', estoque reservado.' : '.'), 'success');
      el.soCustomer.value = '';
      el.soDiscount.value = '';
      el.soNote.value = '';
      el.soReserve.checked = false;
      el.soLines.reset();
      return loadSalesOrders();
    }, function (e) { el.soMessage.textContent = P.errorText(e, 'Falha ao salvar o pedido de venda.'); });
  }

  function cancelSalesOrder(order, button) {
    var reserved = Number(order.ESTOQUE_MOVIDO) === 1;
    P.confirm('Cancelar o Pedido de Venda #' + order.ID + '?' + (reserved ? ' O estoque reservado volta ao saldo.' : ''), 'Cancelar pedido').then(function (yes) {
      if (!yes) return;
      P.busy(button, function () {
        return P.invoke('sales-orders-status', { id: order.ID, status: 'CANCELADO' }).then(function () {
          P.toast('Pedido de venda #' + order.ID + ' cancelado.', 'success');
          return loadSalesOrders();
        }, function (e) { P.toast(P.errorText(e, 'Falha ao cancelar o pedido de venda.'), 'error'); });
      });
    });
  }

  window.GestaoCommercialOrders = {
    show: function () {
      if (!el && !build()) return undefined;
      return Promise.all([loadSuppliers(), loadQuotes(), loadPurchaseOrders(), loadSalesOrders()]);
    }
  };
})();
