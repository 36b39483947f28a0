// Kits and composition orders: the components of a kit, and the orders that
// assemble a kit from its components ("MONTAGEM"), take it apart
// ("DESMONTAGEM") or cut a product into parts ("DESMEMBRAMENTO"), with the
// latest orders below.
//
// An order carries no request id: a second call would move the stock a
// second time, so the execute button stays disabled while its call runs.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  var TYPES = [
    ['MONTAGEM', 'Montagem (componentes → produto)'],
    ['DESMONTAGEM', 'Desmontagem (produto → componentes)'],
    ['DESMEMBRAMENTO', 'Desmembramento (produto → partes)']
  ];

  var el = null;
  var kit = { product: null, lines: [], pick: null };
  var order = { base: null, lines: [], pick: null };

  function byId(id) {
    return document.getElementById(id);
  }

  function plain(error, fallback) {
    return P.errorText(error, fallback).replace(/^erro Firebird: error: /, '');
  }

  function th(list) {
    return h('thead', null, h('tr', null, list.map(function (t) { return h('th', null, t); })));
  }

  // Enter in a field runs next() instead of the dialog's or the form's own.
  function onEnter(input, next) {
    input.setAttribute('data-own-enter', '');
    input.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      next();
    });
  }

  function build() {
    var root = byId('pill-content-kits-composicao') || byId('tab-content-kits-composicao');
    if (!root) return false;
    P.clear(root);
    el = {};
    buildOrders(root);
    buildKit(root);
    return true;
  }

  // ---- Orders ---------------------------------------------------------------

  function buildOrders(root) {
    el.type = h('select', { id: 'comp-type' });
    TYPES.forEach(function (t) { el.type.appendChild(h('option', { value: t[0] }, t[1])); });
    el.base = h('input', { type: 'text', id: 'comp-base', placeholder: 'Produto base' });
    el.qty = h('input', { type: 'text', id: 'comp-qty', inputmode: 'decimal', placeholder: '0' });
    el.note = h('input', { type: 'text', id: 'comp-note', maxlength: 250 });
    el.item = h('input', { type: 'text', id: 'comp-item', placeholder: 'Componente / parte' });
    el.itemQty = h('input', { type: 'text', id: 'comp-item-qty', inputmode: 'decimal', 'data-quantity': '', placeholder: '0' });
    el.itemPct = h('input', { type: 'text', id: 'comp-item-pct', inputmode: 'decimal', placeholder: '0' });
    el.itemAdd = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-comp-item-add' }, 'Adicionar item');
    el.itemsBody = h('tbody', { id: 'comp-items' });
    el.itemsHint = h('p', { className: 'gestao-hint', id: 'comp-items-hint' });
    el.execute = h('button', { type: 'button', className: 'btn-primary', id: 'btn-comp-execute' }, 'Executar Ordem');
    el.message = h('p', { className: 'form-message', id: 'comp-message', role: 'alert' });
    el.result = h('p', { className: 'qv-result', id: 'comp-result', role: 'status' });
    el.ordersBody = h('tbody', { id: 'comp-orders' });
    el.pctField = P.field('% do custo', el.itemPct);
    root.appendChild(h('div', { className: 'gestao-card' }, [
      h('h2', null, 'Ordem de Montagem / Desmontagem / Desmembramento'),
      h('div', { className: 'qv-line-entry' }, [P.field('Tipo', el.type), P.field('Produto base', el.base, 'qv-grow'),
        P.field('Quantidade', el.qty), P.field('Observação', el.note)]),
      el.itemsHint,
      h('div', { className: 'qv-line-entry' }, [P.field('Item', el.item, 'qv-grow'), P.field('Quantidade', el.itemQty), el.pctField, el.itemAdd]),
      h('table', { className: 'data-table', id: 'comp-items-table' }, [th(['Item', 'Quantidade', '% do custo', '']), el.itemsBody]),
      el.message,
      el.result,
      h('div', { className: 'form-actions' }, el.execute)
    ]));
    root.appendChild(h('div', { className: 'gestao-card' }, [
      h('h2', null, 'Últimas ordens'),
      h('table', { className: 'data-table', id: 'comp-orders-table' }, [th(['Nº', 'Data', 'Tipo', 'Produto base', 'Quantidade',
        'Custo total (R$)', 'Perda', 'Itens', 'Observação']), el.ordersBody])
    ]));

    order.pick = P.productPicker(el.base, function (row) {
      order.base = row;
      el.qty.focus();
    });
    P.productPicker(el.item, function (row) {
      order.itemProduct = row;
      el.itemQty.focus();
    });
    onEnter(el.qty, function () { el.note.focus(); });
    onEnter(el.note, function () { if (el.type.value === 'DESMEMBRAMENTO') el.item.focus(); else execute(); });
    onEnter(el.itemQty, function () { if (el.pctField.hidden) addItem(); else el.itemPct.focus(); });
    onEnter(el.itemPct, addItem);
    el.itemAdd.addEventListener('click', addItem);
    el.type.addEventListener('change', typeChanged);
    el.execute.addEventListener('click', execute);
    typeChanged();
    drawItems();
  }

  function typeChanged() {
    var cut = el.type.value === 'DESMEMBRAMENTO';
    el.pctField.hidden = el.type.value === 'MONTAGEM';
    el.itemsHint.textContent = cut
      ? 'Informe as partes que resultam do produto base; o que faltar para a quantidade base é a perda.'
      : 'Sem itens informados, a ordem usa a composição cadastrada do produto (kit).';
  }

  function addItem() {
    el.message.textContent = '';
    if (!order.itemProduct) {
      el.message.textContent = 'Escolha o item na lista da busca.';
      el.item.focus();
      return;
    }
    var q = window.Gestao.parseDecimal(el.itemQty.value);
    // Stock keeps three decimals: a fourth is refused, never cut.
    var typed = window.QvNumber.quantity(el.itemQty.value);
    if (q > 0 && !typed.ok) {
      el.message.textContent = typed.error;
      el.itemQty.focus();
      return;
    }
    if (!(q > 0)) {
      el.message.textContent = 'Informe uma quantidade maior que zero para o item.';
      el.itemQty.focus();
      return;
    }
    var pct = el.pctField.hidden || el.itemPct.value.trim() === '' ? 0 : window.Gestao.parseDecimal(el.itemPct.value);
    if (!(pct >= 0)) {
      el.message.textContent = 'Percentual de custo inválido.';
      el.itemPct.focus();
      return;
    }
    order.lines.push({ product: order.itemProduct, quantidade: q, pct: pct });
    order.itemProduct = null;
    el.item.value = '';
    el.itemQty.value = '';
    el.itemPct.value = '';
    drawItems();
    el.item.focus();
  }

  function drawItems() {
    P.fillTable(el.itemsBody, order.lines, function (line, i) {
      var remove = h('button', { type: 'button', className: 'btn-secondary btn-small' }, 'Remover');
      remove.addEventListener('click', function () {
        order.lines.splice(i, 1);
        drawItems();
      });
      return [line.product.DESCRICAO || '', { cell: P.quantity(line.quantidade), className: 'num' },
        { cell: P.decimal(line.pct, 2), className: 'num' }, { cell: remove }];
    }, 'Nenhum item informado.', 4);
  }

  function execute() {
    if (el.execute.disabled) return;
    el.message.textContent = '';
    el.result.textContent = '';
    var data = {
      tipo: el.type.value,
      productId: order.base ? order.base.ID : 0,
      quantidade: el.qty.value.trim(),
      observacao: el.note.value,
      itens: order.lines.map(function (l) { return { productId: l.product.ID, quantidade: l.quantidade, pctCusto: l.pct }; })
    };
    P.busy(el.execute, function () {
      return P.invoke('product-composition-execute', data).then(function (reply) {
        var text = 'Ordem #' + reply.ordemId + ' (' + reply.tipo + ') executada. Custo total: ' + P.money(reply.custoTotalBase) + '.';
        if (P.num(reply.perdaQuantidade) > 0) text += ' Perda: ' + P.quantity(reply.perdaQuantidade) + '.';
        el.result.textContent = text;
        P.toast(text, 'success');
        order.base = null;
        order.lines = [];
        order.pick.clear();
        el.qty.value = '';
        el.note.value = '';
        drawItems();
        return loadOrders();
      }, function (error) {
        var text = plain(error, 'erro desconhecido.');
        el.message.textContent = 'Falha ao executar a ordem: ' + text +
          (/desconhecido/i.test(text) ? ' Confira a lista de ordens e o estoque antes de repetir.' : '');
      });
    });
  }

  function loadOrders() {
    return P.invoke('product-composition-list', { limit: 20 }).then(function (reply) {
      var list = Array.isArray(reply) ? reply : [];
      P.fillTable(el.ordersBody, list, function (o) {
        var items = (Array.isArray(o.ITENS) ? o.ITENS : []).map(function (it) {
          return (it.DIRECAO === 'SAIDA' ? '− ' : '+ ') + P.quantity(it.QUANTIDADE) + ' ' + (it.PRODUTO_NOME || ('#' + it.ID_PRODUTO));
        });
        return ['#' + o.ID, P.dateTime(o.DATA_HORA), o.TIPO || '', o.PRODUTO_BASE_NOME || ('#' + o.ID_PRODUTO_BASE),
          { cell: P.quantity(o.QUANTIDADE_BASE), className: 'num' }, { cell: P.decimal(o.CUSTO_TOTAL_BASE, 2), className: 'num' },
          { cell: P.quantity(o.PERDA_QUANTIDADE), className: 'num' },
          { cell: items.map(function (t) { return h('div', null, t); }) }, o.OBSERVACAO || ''];
      }, 'Nenhuma ordem executada.', 9);
    }, function (error) {
      P.fillTable(el.ordersBody, [], null, 'Falha ao carregar ordens: ' + plain(error), 9);
    });
  }

  // ---- Kit components ---------------------------------------------------------

  function buildKit(root) {
    el.kit = h('input', { type: 'text', id: 'kit-product', placeholder: 'Produto vendido como kit' });
    el.kitItem = h('input', { type: 'text', id: 'kit-component', placeholder: 'Componente' });
    el.kitQty = h('input', { type: 'text', id: 'kit-component-qty', inputmode: 'decimal', 'data-quantity': '', placeholder: '1' });
    el.kitAdd = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-kit-add' }, 'Adicionar componente');
    el.kitBody = h('tbody', { id: 'kit-components' });
    el.kitSave = h('button', { type: 'button', className: 'btn-primary', id: 'btn-kit-save', disabled: true }, 'Salvar Composição do Kit');
    el.kitMessage = h('p', { className: 'form-message', id: 'kit-message', role: 'alert' });
    root.appendChild(h('div', { className: 'gestao-card' }, [
      h('h2', null, 'Composição do Kit'),
      h('p', { className: 'gestao-hint' }, 'Um kit vendido no PDV baixa o estoque dos seus componentes; a montagem usa esta composição.'),
      h('div', { className: 'qv-line-entry' }, P.field('Kit', el.kit, 'qv-grow')),
      h('div', { className: 'qv-line-entry' }, [P.field('Componente', el.kitItem, 'qv-grow'), P.field('Quantidade por kit', el.kitQty), el.kitAdd]),
      h('table', { className: 'data-table', id: 'kit-table' }, [th(['Componente', 'Quantidade por kit', 'Custo (R$)', '']), el.kitBody]),
      el.kitMessage,
      h('div', { className: 'form-actions' }, el.kitSave)
    ]));
    kit.pick = P.productPicker(el.kit, loadKit);
    P.productPicker(el.kitItem, function (row) {
      kit.item = row;
      el.kitQty.focus();
    });
    onEnter(el.kitQty, addKitLine);
    el.kitAdd.addEventListener('click', addKitLine);
    el.kitSave.addEventListener('click', saveKit);
    drawKit();
  }

  function loadKit(row) {
    kit.product = row;
    el.kitMessage.textContent = '';
    return P.invoke('product-kit-get', { productId: row.ID }).then(function (reply) {
      kit.lines = (Array.isArray(reply) ? reply : []).map(function (r) {
        return { id: r.ID_COMPONENTE, nome: r.COMPONENTE_NOME || ('#' + r.ID_COMPONENTE), quantidade: P.num(r.QUANTIDADE), custo: P.num(r.PRECO_CUSTO) };
      });
      el.kitSave.disabled = false;
      drawKit();
      el.kitItem.focus();
    }, function (error) {
      el.kitMessage.textContent = 'Falha ao carregar a composição: ' + plain(error);
    });
  }

  function addKitLine() {
    el.kitMessage.textContent = '';
    if (!kit.product) {
      el.kitMessage.textContent = 'Escolha primeiro o kit.';
      el.kit.focus();
      return;
    }
    if (!kit.item) {
      el.kitMessage.textContent = 'Escolha o componente na lista da busca.';
      el.kitItem.focus();
      return;
    }
    var q = el.kitQty.value.trim() === '' ? 1 : window.Gestao.parseDecimal(el.kitQty.value);
    var typed = el.kitQty.value.trim() === '' ? { ok: true } : window.QvNumber.quantity(el.kitQty.value);
    if (q > 0 && !typed.ok) {
      el.kitMessage.textContent = typed.error;
      el.kitQty.focus();
      return;
    }
    if (!(q > 0)) {
      el.kitMessage.textContent = 'Informe uma quantidade maior que zero.';
      el.kitQty.focus();
      return;
    }
    if (kit.item.ID === kit.product.ID) {
      el.kitMessage.textContent = 'Um kit não pode conter a si mesmo como componente.';
      return;
    }
    kit.lines.push({ id: kit.item.ID, nome: kit.item.DESCRICAO || '', quantidade: q, custo: P.num(kit.item.PRECO_CUSTO) });
    kit.item = null;
    el.kitItem.value = '';
    el.kitQty.value = '';
    drawKit();
    el.kitItem.focus();
  }

  function drawKit() {
    P.fillTable(el.kitBody, kit.lines, function (line, i) {
      var remove = h('button', { type: 'button', className: 'btn-secondary btn-small' }, 'Remover');
      remove.addEventListener('click', function () {
        kit.lines.splice(i, 1);
        drawKit();
      });
      return [line.nome, { cell: P.quantity(line.quantidade), className: 'num' }, { cell: P.decimal(line.custo, 2), className: 'num' }, { cell: remove }];
    }, kit.product ? 'Este produto não é um kit.' : 'Escolha um kit.', 4);
  }

  function saveKit() {
    if (!kit.product || el.kitSave.disabled) return;
    var data = { productId: kit.product.ID, componentes: kit.lines.map(function (l) { return { componentId: l.id, quantidade: l.quantidade }; }) };
    P.busy(el.kitSave, function () {
      return P.invoke('product-kit-save', data).then(function (reply) {
        P.toast(reply.ehKit ? 'Composição do kit salva (' + reply.totalComponentes + ' componente(s)).' : 'O produto deixou de ser um kit.', 'success');
      }, function (error) {
        el.kitMessage.textContent = 'Falha ao salvar a composição: ' + plain(error);
      });
    });
  }

  window.GestaoComposition = {
    show: function () {
      if (!el && !build()) return;
      loadOrders();
    }
  };
})();
