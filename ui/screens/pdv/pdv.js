// The point of sale. Keyboard first: the search box takes a barcode or a
// name and adds with Enter, the function keys run the sale, Esc closes the
// topmost dialog. Amounts are typed with a decimal comma and kept in cents;
// the back end checks everything again, so the page only spares the cashier
// a round trip with the same rules and messages.
(function () {
  'use strict';

  var WEIGHED_UNITS = ['G', 'L', 'M', 'KG', 'GR', 'LT', 'ML', 'MT', 'M2', 'M3', 'CM'];
  var MAX_QUANTITY = 1000000;
  var SEARCH_DELAY_MS = 250;
  var PAYMENT_FIELDS = [
    ['dinheiro', 'pay-dinheiro'],
    ['debito', 'pay-debito'],
    ['credito', 'pay-credito'],
    ['pix', 'pay-pix'],
    ['aPrazo', 'pay-aprazo']
  ];
  var BLIND_FIELDS = [
    ['DINHEIRO', 'blind-dinheiro'],
    ['PIX', 'blind-pix'],
    ['DEBITO', 'blind-debito'],
    ['CREDITO', 'blind-credito'],
    ['A_PRAZO', 'blind-aprazo']
  ];
  var METHOD_LABELS = {
    dinheiro: 'Dinheiro', debito: 'Cartão de débito', credito: 'Cartão de crédito', pix: 'PIX', aPrazo: 'A prazo',
    creditoCliente: 'Crédito do cliente'
  };
  var TEXT = {
    cashClosed: 'O caixa está fechado. Abra o caixa para vender.',
    sessionChanged: 'O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.',
    notFound: 'Produto não encontrado.',
    qtyZero: 'A quantidade deve ser maior que zero.',
    qtyWeighed: 'A quantidade pesável deve ser maior que zero (mín. 0,001).',
    qtyWhole: 'A quantidade deve ser um inteiro positivo (marque o produto como pesável para vender fracionado).',
    noPrice: 'Produto sem preço de venda cadastrado. Atualize o cadastro antes de vender.',
    emptyCart: 'Adicione itens à venda antes do pagamento.',
    emptyDiscount: 'Adicione itens à venda antes de aplicar um desconto.',
    noSelection: 'Selecione um item da venda.',
    discountTooBig: 'Desconto maior que o subtotal.',
    money: 'Valor monetário inválido.',
    short: 'Pagamento insuficiente.',
    changeCashOnly: 'Troco permitido somente sobre dinheiro.',
    termNeedsCustomer: 'Selecione um cliente para a venda a prazo.',
    saleFailed: 'Não foi possível finalizar a venda.',
    noReply: 'Sem resposta do sistema. Tente finalizar novamente: a venda anterior é conferida antes de qualquer novo envio.',
    uncertain: ' A venda pode ter sido registrada; tente finalizar novamente para confirmar.',
    cancelSaleAsk: 'Cancelar a venda em andamento? Os itens serão removidos.',
    alreadyOpen: 'O caixa já está aberto.',
    openValue: 'Informe um valor inicial válido (0 ou mais).',
    openOk: 'Caixa aberto com sucesso!',
    openBad: 'Ocorreu um erro ao abrir o caixa. Resposta inválida do backend.',
    openFail: 'Erro ao abrir o caixa.',
    closeValue: 'Informe um valor contado válido (0 ou mais).',
    closeOk: 'Caixa fechado com sucesso!',
    closeBad: 'Ocorreu um erro ao fechar o caixa. Resposta inválida do backend.',
    closeFail: 'Erro ao fechar o caixa.',
    summaryFail: 'Não foi possível carregar o resumo do caixa: ',
    printFail: 'Caixa confirmado. Falha ao imprimir: ',
    needOpenSangria: 'É necessário abrir o caixa antes de fazer uma sangria.',
    needOpenSuprimento: 'É necessário abrir o caixa antes de fazer um suprimento.',
    badSangria: 'Por favor, insira um valor válido para a sangria.',
    badSuprimento: 'Por favor, insira um valor válido para o suprimento.',
    failSangria: 'Não foi possível registrar a sangria.',
    failSuprimento: 'Não foi possível registrar o suprimento.',
    doneSangria: 'Sangria Registrada!',
    doneSuprimento: 'Suprimento Registrado!',
    cancelAsk: 'Tem a certeza que deseja cancelar esta venda? O estoque dos produtos será devolvido. Esta ação não pode ser desfeita.',
    cancelOk: 'Venda cancelada com sucesso!',
    cancelFail: 'Falha grave ao cancelar a venda.',
    historyFail: 'Não foi possível carregar o histórico: ',
    detailsFail: 'Não foi possível carregar a venda: ',
    restoreNeedsCash: 'Abra o caixa antes de restaurar o rascunho.',
    badDraft: 'Rascunho inválido.',
    restored: 'Rascunho restaurado. Confira os itens e os pagamentos.',
    noHistory: 'Nenhum registro no período.',
    customersFail: 'Não foi possível buscar clientes: '
  };

  var state = {
    user: null,
    session: null,
    open: false,
    cart: [],
    selected: -1,
    customer: null,
    discountCents: 0,
    changeCents: 0,
    busy: false,
    searchSeq: 0,
    searchTimer: null,
    results: [],
    resultIndex: -1,
    quantityMode: null,
    closingSummary: null,
    closingBlind: false,
    movementReply: null,
    historyRows: [],
    detailsSale: null,
    detailsClosure: null,
    customers: [],
    customerIndex: -1
  };
  var modalStack = [];
  var drafts = null;
  var scanQueue = Promise.resolve();

  function $(id) {
    return document.getElementById(id);
  }

  function invoke(channel, data) {
    if (!window.api) return Promise.reject(new Error('Interface do aplicativo indisponível.'));
    return data === undefined ? window.api.invoke(channel) : window.api.invoke(channel, data);
  }

  function errorText(error) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    return String(error || '');
  }

  function toast(message, kind, duration) {
    if (typeof window.showToast === 'function') window.showToast(message, kind || 'info', duration || 3500);
  }

  // ---- numbers -------------------------------------------------------------

  // "1.234,56", "50,00", "50" and "50.5" all read; anything else is NaN.
  function parseDecimal(text) {
    var s = String(text === undefined || text === null ? '' : text).replace(/R\$/g, '').replace(/\s+/g, '');
    if (s === '') return NaN;
    if (s.indexOf(',') >= 0) s = s.replace(/\./g, '').replace(',', '.');
    if (!/^[-+]?(\d+\.?\d*|\.\d+)$/.test(s)) return NaN;
    return Number(s);
  }

  function toCents(value) {
    return Math.round(value * 100 + (value >= 0 ? 1e-7 : -1e-7));
  }

  // Empty counts as 0; a value that is not money gives null.
  function moneyCents(text) {
    if (String(text || '').trim() === '') return 0;
    var v = parseDecimal(text);
    if (!isFinite(v) || v < 0) return null;
    return toCents(v);
  }

  function brl(cents) {
    var negative = cents < 0;
    var abs = Math.abs(Math.round(cents));
    var whole = String(Math.floor(abs / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
    var frac = ('0' + (abs % 100)).slice(-2);
    return (negative ? '-' : '') + 'R$ ' + whole + ',' + frac;
  }

  function qtyText(q, weighed) {
    return weighed ? q.toFixed(3).replace('.', ',') : String(q);
  }

  function numberOf(value) {
    if (typeof value === 'number') return value;
    if (typeof value === 'string') {
      var v = parseDecimal(value);
      return isFinite(v) ? v : 0;
    }
    return 0;
  }

  function lineCents(item) {
    return Math.round(toCents(item.preco) * item.quantidade);
  }

  function subtotalCents() {
    return state.cart.reduce(function (sum, item) {
      return sum + lineCents(item);
    }, 0);
  }

  function netCents() {
    return subtotalCents() - state.discountCents;
  }

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function today() {
    var d = new Date();
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }

  function dateTimeText(value) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(String(value || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] + ' ' + m[4] + ':' + m[5] : String(value || '');
  }

  function cell(row, text, className) {
    var td = document.createElement('td');
    td.textContent = text === undefined || text === null ? '' : String(text);
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  function gridLine(grid, label, value, strong) {
    var div = document.createElement('div');
    if (strong) div.className = 'strong';
    var a = document.createElement('span');
    a.textContent = label;
    var b = document.createElement('span');
    b.textContent = value;
    div.appendChild(a);
    div.appendChild(b);
    grid.appendChild(div);
  }

  // ---- dialogs -------------------------------------------------------------

  function openModal(id, onClose) {
    var modal = $(id);
    modal.hidden = false;
    modalStack = modalStack.filter(function (m) { return m.id !== id; });
    modalStack.push({ id: id, onClose: onClose || null });
  }

  function closeModal(id) {
    var modal = $(id);
    if (modal) modal.hidden = true;
    modalStack = modalStack.filter(function (m) { return m.id !== id; });
    if (modalStack.length === 0) focusSearch();
  }

  function escapeTop() {
    var top = modalStack[modalStack.length - 1];
    if (!top) return false;
    if (top.onClose) top.onClose();
    else closeModal(top.id);
    return true;
  }

  function confirmBox(text) {
    return new Promise(function (resolve) {
      $('confirm-text').textContent = text;
      var done = function (answer) {
        $('btn-confirm-yes').onclick = null;
        $('btn-confirm-no').onclick = null;
        closeModal('confirm-modal');
        resolve(answer);
      };
      $('btn-confirm-yes').onclick = function () { done(true); };
      $('btn-confirm-no').onclick = function () { done(false); };
      openModal('confirm-modal', function () { done(false); });
      $('btn-confirm-yes').focus();
    });
  }

  function setMessage(id, text) {
    $(id).textContent = text || '';
  }

  function focusSearch() {
    var input = $('product-search');
    if (input && state.open) input.focus();
  }

  // ---- session -------------------------------------------------------------

  function isOpenRow(row) {
    return !!row && typeof row === 'object' && String(row.STATUS || '').trim() === 'ABERTO';
  }

  function showSession() {
    var status = $('cash-status');
    status.textContent = state.open ? 'CAIXA ABERTO' : 'CAIXA FECHADO';
    status.classList.toggle('open', state.open);
    status.classList.toggle('closed', !state.open);
    $('session-info').textContent = state.open
      ? 'Sessão #' + state.session.ID + ' — aberta em ' + dateTimeText(state.session.DATA_ABERTURA)
      : '';
    $('cash-closed-cover').hidden = state.open;
    $('btn-open-cash').disabled = state.open;
    $('btn-close-cash').disabled = !state.open;
  }

  function refreshSession() {
    return invoke('get-ultimo-caixa').then(function (row) {
      state.session = row && typeof row === 'object' ? row : null;
      state.open = isOpenRow(state.session);
      // Without an open session nothing can be sold: a sale in progress goes.
      if (!state.open && (state.cart.length > 0 || state.customer)) clearSale(true);
      showSession();
      return state.session;
    }, function (error) {
      state.session = null;
      state.open = false;
      showSession();
      toast('Não foi possível consultar o caixa: ' + errorText(error), 'error', 5000);
      return null;
    });
  }

  // ---- cart ----------------------------------------------------------------

  function isWeighed(product) {
    var flag = Number(product.EH_PESAVEL || 0);
    var unit = String(product.UNIDADE_SAIDA || '').trim().toUpperCase();
    return (isFinite(flag) && flag !== 0) || WEIGHED_UNITS.indexOf(unit) >= 0;
  }

  // The normalised quantity, or the message that refuses it.
  function checkQuantity(raw, weighed) {
    if (!isFinite(raw) || raw <= 0 || raw > MAX_QUANTITY) return { error: TEXT.qtyZero };
    if (weighed) {
      var q = Math.round(raw * 1000) / 1000;
      if (q <= 0) return { error: TEXT.qtyWeighed };
      return { value: q };
    }
    var whole = Math.round(raw);
    if (Math.abs(raw - whole) > 0.000001) return { error: TEXT.qtyWhole };
    return { value: whole };
  }

  function itemFromProduct(product, quantity) {
    var tipo = String(product.TIPO || 'Produto').trim().toUpperCase().indexOf('SERV') === 0 ? 'Serviço' : 'Produto';
    var price = toCents(numberOf(product.PRECO_VENDA)) / 100;
    return {
      id: product.ID,
      codigo: product.CODIGO_BARRAS === undefined ? null : product.CODIGO_BARRAS,
      nome: product.DESCRICAO === undefined || product.DESCRICAO === null ? '' : String(product.DESCRICAO),
      quantidade: quantity,
      preco: price,
      precoBase: price,
      tipo: tipo,
      estoqueAtual: product.ESTOQUE_ATUAL === undefined ? null : product.ESTOQUE_ATUAL,
      pesavel: isWeighed(product),
      unidade: String(product.UNIDADE_SAIDA || '').trim().toUpperCase()
    };
  }

  function addProduct(product, rawQuantity) {
    if (!product || product.ID === undefined || product.ID === null) {
      toast(TEXT.notFound, 'error');
      return;
    }
    if (toCents(numberOf(product.PRECO_VENDA)) <= 0) {
      toast(TEXT.noPrice, 'error', 5000);
      return;
    }
    var weighed = isWeighed(product);
    if (rawQuantity === null && weighed) {
      askQuantity({ mode: 'add', product: product });
      return;
    }
    var checked = checkQuantity(rawQuantity === null ? 1 : rawQuantity, weighed);
    if (checked.error) {
      toast(checked.error, 'error', 5000);
      return;
    }
    // The back end refuses a product twice in one sale: quantities add up.
    var index = -1;
    for (var i = 0; i < state.cart.length; i += 1) if (state.cart[i].id === product.ID) index = i;
    if (index >= 0) {
      var merged = checkQuantity(state.cart[index].quantidade + checked.value, weighed);
      if (merged.error) {
        toast(merged.error, 'error', 5000);
        return;
      }
      state.cart[index].quantidade = merged.value;
    } else {
      state.cart.push(itemFromProduct(product, checked.value));
      index = state.cart.length - 1;
    }
    state.selected = index;
    var item = state.cart[index];
    $('last-item').textContent = item.nome + ' — ' + qtyText(item.quantidade, item.pesavel) + ' × ' + brl(toCents(item.preco));
    renderCart();
  }

  function renderCart() {
    var body = $('cart-body');
    body.textContent = '';
    state.cart.forEach(function (item, index) {
      var row = document.createElement('tr');
      if (index === state.selected) row.className = 'selected';
      row.dataset.index = String(index);
      cell(row, index + 1, 'col-n');
      cell(row, item.codigo || '', 'col-code');
      cell(row, item.nome);
      cell(row, qtyText(item.quantidade, item.pesavel) + (item.pesavel && item.unidade ? ' ' + item.unidade : ''), 'col-num');
      cell(row, brl(toCents(item.preco)), 'col-num');
      cell(row, brl(lineCents(item)), 'col-num');
      row.addEventListener('click', function () {
        state.selected = index;
        renderCart();
        focusSearch();
      });
      body.appendChild(row);
    });
    $('cart-empty').hidden = state.cart.length > 0;
    if (state.cart.length === 0) $('last-item').textContent = '\u00a0';
    if (state.discountCents > subtotalCents()) state.discountCents = 0;
    renderTotals();
    var selectedRow = body.querySelector('tr.selected');
    if (selectedRow && typeof selectedRow.scrollIntoView === 'function') selectedRow.scrollIntoView({ block: 'nearest' });
    if (drafts) drafts.changed();
  }

  function renderTotals() {
    var count = state.cart.reduce(function (n, item) { return n + (item.pesavel ? 1 : item.quantidade); }, 0);
    $('items-count').textContent = String(count);
    $('subtotal-value').textContent = brl(subtotalCents());
    $('discount-value').textContent = brl(state.discountCents);
    $('total-value').textContent = brl(netCents());
    $('change-value').textContent = brl(state.changeCents);
  }

  function renderCustomer() {
    $('customer-name').textContent = state.customer ? String(state.customer.nome || '') : 'Consumidor final';
    var term = $('pay-aprazo');
    term.disabled = !state.customer;
    if (!state.customer) term.value = '';
    if (drafts) drafts.changed();
  }

  function clearSale(keepChange) {
    state.cart = [];
    state.selected = -1;
    state.customer = null;
    state.discountCents = 0;
    if (!keepChange) state.changeCents = 0;
    PAYMENT_FIELDS.forEach(function (f) { $(f[1]).value = ''; });
    renderCustomer();
    renderCart();
    if (drafts) drafts.reset();
  }

  function requireOpen() {
    if (state.open) return true;
    toast(TEXT.cashClosed, 'error', 4000);
    return false;
  }

  // ---- search --------------------------------------------------------------

  function hideResults() {
    state.results = [];
    state.resultIndex = -1;
    var list = $('search-results');
    list.hidden = true;
    list.textContent = '';
  }

  function showResults(rows) {
    var list = $('search-results');
    list.textContent = '';
    state.results = Array.isArray(rows) ? rows : [];
    state.resultIndex = -1;
    if (state.results.length === 0) {
      list.hidden = true;
      return;
    }
    state.results.forEach(function (row, index) {
      var li = document.createElement('li');
      li.setAttribute('role', 'option');
      var name = document.createElement('span');
      name.textContent = String(row.DESCRICAO || '') + (row.CODIGO_BARRAS ? ' (' + row.CODIGO_BARRAS + ')' : '');
      var price = document.createElement('strong');
      price.textContent = brl(toCents(numberOf(row.PRECO_VENDA)));
      li.appendChild(name);
      li.appendChild(price);
      li.addEventListener('mousedown', function (event) {
        event.preventDefault();
        pickResult(index, null);
      });
      list.appendChild(li);
    });
    list.hidden = false;
  }

  function highlightResult(delta) {
    if (state.results.length === 0) return;
    var n = state.results.length;
    state.resultIndex = (state.resultIndex + delta + n) % n;
    Array.from($('search-results').children).forEach(function (li, i) {
      li.classList.toggle('active', i === state.resultIndex);
    });
  }

  function pickResult(index, quantity) {
    var row = state.results[index];
    hideResults();
    $('product-search').value = '';
    if (requireOpen()) addProduct(row, quantity);
  }

  // "3*789..." sells 3; "0,5*queijo" sells half a kilo.
  function splitMultiplier(text) {
    var m = /^\s*(\d+(?:[.,]\d+)?)\s*\*\s*(.*)$/.exec(text);
    if (!m) return { quantity: null, term: text.trim() };
    return { quantity: parseDecimal(m[1]), term: m[2].trim() };
  }

  function onSearchInput() {
    var text = $('product-search').value;
    clearTimeout(state.searchTimer);
    var term = text.trim();
    if (term.length < 2 || term.indexOf('*') >= 0 || /^\d+$/.test(term)) {
      state.searchSeq += 1;
      hideResults();
      return;
    }
    var seq = ++state.searchSeq;
    state.searchTimer = setTimeout(function () {
      invoke('pdv-search-products', term).then(function (rows) {
        if (seq === state.searchSeq) showResults(rows);
      }, function () {
        if (seq === state.searchSeq) hideResults();
      });
    }, SEARCH_DELAY_MS);
  }

  function onSearchEnter() {
    clearTimeout(state.searchTimer);
    state.searchSeq += 1;
    var input = $('product-search');
    var parts = splitMultiplier(input.value);
    if (state.resultIndex >= 0) {
      pickResult(state.resultIndex, parts.quantity);
      return;
    }
    hideResults();
    if (parts.term === '') return;
    if (!requireOpen()) return;
    if (parts.quantity !== null && (!isFinite(parts.quantity) || parts.quantity <= 0)) {
      toast(TEXT.qtyZero, 'error', 4000);
      input.select();
      return;
    }
    // A scanner sends the next code before this one's reply: the box is
    // cleared at once and the look-ups run in the order of the scans.
    input.value = '';
    scanQueue = scanQueue.then(function () {
      return invoke('pdv-find-product', parts.term).then(function (product) {
        if (!product || typeof product !== 'object' || product.ID === undefined) {
          toast(TEXT.notFound, 'error', 4000);
          if (input.value === '') {
            input.value = parts.term;
            input.select();
          }
          return;
        }
        addProduct(product, parts.quantity);
      }, function (error) {
        toast(errorText(error), 'error', 5000);
      });
    });
  }

  // ---- quantity, removal, discount, customer -------------------------------

  function askQuantity(request) {
    state.quantityMode = request;
    var item = request.mode === 'edit' ? state.cart[request.index] : itemFromProduct(request.product, 1);
    $('quantity-title').textContent = request.mode === 'edit' ? 'Alterar quantidade' : 'Quantidade';
    $('quantity-product').textContent = item.nome + ' — ' + brl(toCents(item.preco)) + (item.unidade ? ' / ' + item.unidade : '');
    $('quantity-label').textContent = item.pesavel ? 'Quantidade (' + (item.unidade || 'KG') + ')' : 'Quantidade';
    $('quantity-input').value = request.mode === 'edit' ? qtyText(item.quantidade, item.pesavel) : '';
    setMessage('quantity-message', '');
    openModal('quantity-modal');
    $('quantity-input').focus();
    $('quantity-input').select();
  }

  function confirmQuantity() {
    var request = state.quantityMode;
    if (!request) return;
    var raw = parseDecimal($('quantity-input').value);
    var weighed = request.mode === 'edit' ? state.cart[request.index].pesavel : isWeighed(request.product);
    var checked = checkQuantity(isFinite(raw) ? raw : 0, weighed);
    if (checked.error) {
      setMessage('quantity-message', checked.error);
      $('quantity-input').select();
      return;
    }
    state.quantityMode = null;
    closeModal('quantity-modal');
    if (request.mode === 'edit') {
      state.cart[request.index].quantidade = checked.value;
      state.selected = request.index;
      renderCart();
    } else {
      addProduct(request.product, checked.value);
    }
  }

  function editQuantity() {
    if (!requireOpen()) return;
    if (state.selected < 0 || !state.cart[state.selected]) {
      toast(state.cart.length ? TEXT.noSelection : TEXT.emptyCart, 'error');
      return;
    }
    askQuantity({ mode: 'edit', index: state.selected });
  }

  function removeSelected() {
    if (state.selected < 0 || !state.cart[state.selected]) {
      toast(state.cart.length ? TEXT.noSelection : 'Nenhum item na venda.', 'error');
      return;
    }
    var removed = state.cart.splice(state.selected, 1)[0];
    state.selected = Math.min(state.selected, state.cart.length - 1);
    toast('Item removido: ' + removed.nome, 'info');
    renderCart();
  }

  function cancelSale() {
    if (state.cart.length === 0 && !state.customer) {
      focusSearch();
      return;
    }
    confirmBox(TEXT.cancelSaleAsk).then(function (yes) {
      if (yes) {
        clearSale(false);
        toast('Venda cancelada.', 'info');
      }
      focusSearch();
    });
  }

  function openDiscount() {
    if (!requireOpen()) return;
    if (state.cart.length === 0) {
      toast(TEXT.emptyDiscount, 'error');
      return;
    }
    $('discount-input').value = state.discountCents ? brl(state.discountCents).replace('R$ ', '') : '';
    setMessage('discount-message', '');
    openModal('discount-modal');
    $('discount-input').focus();
    $('discount-input').select();
  }

  function confirmDiscount() {
    var cents = moneyCents($('discount-input').value);
    if (cents === null) {
      setMessage('discount-message', TEXT.money);
      return;
    }
    if (cents > subtotalCents()) {
      setMessage('discount-message', TEXT.discountTooBig);
      return;
    }
    state.discountCents = cents;
    closeModal('discount-modal');
    renderCart();
  }

  function openCustomerSearch() {
    if (!requireOpen()) return;
    $('client-search-input').value = '';
    $('client-search-results').textContent = '';
    state.customers = [];
    state.customerIndex = -1;
    openModal('client-search-modal');
    $('client-search-input').focus();
  }

  var customerTimer = null;
  var customerSeq = 0;

  function searchCustomers() {
    clearTimeout(customerTimer);
    var term = $('client-search-input').value.trim();
    var seq = ++customerSeq;
    if (term.length < 2) {
      $('client-search-results').textContent = '';
      state.customers = [];
      return;
    }
    customerTimer = setTimeout(function () {
      invoke('db-search-customers', term).then(function (rows) {
        if (seq !== customerSeq) return;
        state.customers = Array.isArray(rows) ? rows : [];
        state.customerIndex = state.customers.length ? 0 : -1;
        renderCustomers();
      }, function (error) {
        if (seq === customerSeq) toast(TEXT.customersFail + errorText(error), 'error', 5000);
      });
    }, SEARCH_DELAY_MS);
  }

  function renderCustomers() {
    var list = $('client-search-results');
    list.textContent = '';
    state.customers.forEach(function (row, index) {
      var li = document.createElement('li');
      if (index === state.customerIndex) li.className = 'active';
      var name = document.createElement('span');
      name.textContent = String(row.NOME || '');
      var doc = document.createElement('span');
      doc.textContent = String(row.CPF_CNPJ || row.CONTATO || '');
      li.appendChild(name);
      li.appendChild(doc);
      li.addEventListener('click', function () { chooseCustomer(index); });
      list.appendChild(li);
    });
  }

  function chooseCustomer(index) {
    var row = state.customers[index];
    if (!row) return;
    state.customer = {
      id: row.ID,
      nome: row.NOME,
      documento: row.CPF_CNPJ === undefined ? null : row.CPF_CNPJ,
      contato: row.CONTATO === undefined ? null : row.CONTATO
    };
    closeModal('client-search-modal');
    renderCustomer();
  }

  // ---- payment -------------------------------------------------------------

  function openPayment() {
    if (!requireOpen()) return;
    if (state.cart.length === 0) {
      toast(TEXT.emptyCart, 'error');
      return;
    }
    hideResults();
    $('pay-total').textContent = brl(netCents());
    setMessage('payment-message', '');
    $('pay-aprazo').disabled = !state.customer;
    updatePayment();
    openModal('payment-modal', leavePayment);
    $('pay-dinheiro').focus();
    $('pay-dinheiro').select();
  }

  // Leaving the payment without a sale leaves no change on display.
  function leavePayment() {
    state.changeCents = 0;
    closeModal('payment-modal');
    renderTotals();
  }

  function readPayments() {
    var amounts = {};
    for (var i = 0; i < PAYMENT_FIELDS.length; i += 1) {
      var cents = moneyCents($(PAYMENT_FIELDS[i][1]).value);
      if (cents === null) return null;
      amounts[PAYMENT_FIELDS[i][0]] = cents;
    }
    return amounts;
  }

  function paidOf(amounts) {
    return PAYMENT_FIELDS.reduce(function (sum, f) { return sum + amounts[f[0]]; }, 0);
  }

  function updatePayment() {
    var amounts = readPayments();
    if (!amounts) {
      $('pay-paid').textContent = '—';
      return;
    }
    var paid = paidOf(amounts);
    var missing = netCents() - paid;
    $('pay-paid').textContent = brl(paid);
    if (missing > 0) {
      $('pay-missing-label').textContent = 'Falta';
      $('pay-missing').textContent = brl(missing);
      state.changeCents = 0;
    } else {
      $('pay-missing-label').textContent = 'Troco';
      $('pay-missing').textContent = brl(-missing);
      state.changeCents = -missing;
    }
    renderTotals();
  }

  function checkSessionUnchanged() {
    var noted = state.session && state.session.ID;
    return invoke('get-ultimo-caixa').then(function (row) {
      if (!isOpenRow(row) || row.ID !== noted) {
        state.session = row && typeof row === 'object' ? row : null;
        state.open = isOpenRow(state.session);
        showSession();
        return false;
      }
      return true;
    });
  }

  function saleRequest(amounts, change, plan) {
    var pagamentos = { total: subtotalCents() / 100 };
    PAYMENT_FIELDS.forEach(function (f) {
      if (amounts[f[0]] > 0) pagamentos[f[0]] = amounts[f[0]] / 100;
    });
    return {
      sessionId: state.session.ID,
      venda: {
        itens: state.cart.map(function (item) {
          return {
            id: item.id,
            codigo: item.codigo,
            nome: item.nome,
            quantidade: item.quantidade,
            preco: item.preco,
            precoBase: item.precoBase,
            tipo: item.tipo,
            estoqueAtual: item.estoqueAtual
          };
        }),
        tabelaPrecoId: null
      },
      desconto: state.discountCents / 100,
      pagamentos: pagamentos,
      troco: change / 100,
      cliente: state.customer ? { id: state.customer.id, nome: state.customer.nome } : null,
      parcelamento: plan || null,
      tabelaPrecoId: null
    };
  }

  function paymentBusy(on) {
    state.busy = on;
    $('btn-payment-confirm').disabled = on;
  }

  function confirmPayment() {
    if (state.busy) return;
    var amounts = readPayments();
    if (!amounts) {
      setMessage('payment-message', TEXT.money);
      return;
    }
    var net = netCents();
    var paid = paidOf(amounts);
    var change = paid - net;
    if (change < 0) {
      setMessage('payment-message', TEXT.short);
      return;
    }
    if (change > amounts.dinheiro) {
      setMessage('payment-message', TEXT.changeCashOnly);
      return;
    }
    if (amounts.aPrazo > 0 && !state.customer) {
      setMessage('payment-message', TEXT.termNeedsCustomer);
      return;
    }
    setMessage('payment-message', '');
    paymentBusy(true);
    checkSessionUnchanged().then(function (same) {
      if (!same) {
        setMessage('payment-message', TEXT.sessionChanged);
        return null;
      }
      if (amounts.aPrazo > 0 || amounts.credito > 0) {
        var forPlan = {};
        PAYMENT_FIELDS.forEach(function (f) { forPlan[f[0]] = amounts[f[0]] / 100; });
        forPlan.total = subtotalCents() / 100;
        return window.FinanceCheckout.open(forPlan).then(function (plan) {
          return plan ? { plan: plan } : null;
        });
      }
      return { plan: null };
    }).then(function (step) {
      if (!step) return;
      return window.BusinessRequests.invoke('finalizar-venda', saleRequest(amounts, change, step.plan)).then(function (reply) {
        if (reply && reply.success === true) {
          saleDone(reply, change);
          return;
        }
        var message = reply && typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.saleFailed;
        if (reply && reply.uncertain === true) message += TEXT.uncertain;
        setMessage('payment-message', message);
      }, function (error) {
        console.error('[PDV] Falha ao finalizar a venda:', error);
        setMessage('payment-message', error && error.beforeSend ? errorText(error) : TEXT.noReply);
      });
    }).catch(function (error) {
      setMessage('payment-message', errorText(error) || TEXT.saleFailed);
    }).then(function () {
      paymentBusy(false);
    });
  }

  function saleDone(reply, change) {
    closeModal('payment-modal');
    state.changeCents = change;
    clearSale(true);
    $('post-sale-id').textContent = reply.saleId === undefined || reply.saleId === null ? '' : String(reply.saleId);
    $('post-sale-change').textContent = brl(change);
    openModal('post-sale-modal', newSale);
    $('btn-new-sale').focus();
  }

  function newSale() {
    closeModal('post-sale-modal');
    focusSearch();
  }

  // ---- cash session dialogs ------------------------------------------------

  function openCashOpening() {
    if (state.open) {
      toast(TEXT.alreadyOpen, 'info');
      return;
    }
    $('cash-session-title').textContent = 'Abertura de Caixa';
    $('cash-open-fields').hidden = false;
    $('cash-close-fields').hidden = true;
    $('btn-cash-session-confirm').textContent = 'Abrir Caixa';
    $('cash-open-value').value = '';
    setMessage('cash-session-message', '');
    state.cashMode = 'open';
    openModal('cash-session-modal');
    $('cash-open-value').focus();
  }

  function openCashClosing() {
    if (!state.open) {
      toast(TEXT.cashClosed, 'error');
      return;
    }
    $('cash-session-title').textContent = 'Fechamento de Caixa';
    $('cash-open-fields').hidden = true;
    $('cash-close-fields').hidden = false;
    $('btn-cash-session-confirm').textContent = 'Fechar Caixa';
    $('cash-close-value').value = '';
    BLIND_FIELDS.forEach(function (f) { $(f[1]).value = ''; });
    $('cash-close-difference').textContent = '';
    $('cash-summary-grid').textContent = '';
    setMessage('cash-session-message', '');
    state.cashMode = 'close';
    state.closingSummary = null;
    var sessionId = state.session.ID;
    invoke('cash-blind-config-get').then(function (reply) {
      return !!(reply && reply.blindCloseEnabled === true);
    }, function () {
      return false;
    }).then(function (blind) {
      state.closingBlind = blind;
      $('cash-close-summary').hidden = blind;
      $('cash-close-blind').hidden = !blind;
      openModal('cash-session-modal');
      if (blind) {
        $('blind-dinheiro').focus();
        return;
      }
      $('cash-close-value').focus();
      return invoke('get-caixa-summary', sessionId).then(function (reply) {
        var r = (reply && reply.resumo) || {};
        state.closingSummary = r;
        var grid = $('cash-summary-grid');
        grid.textContent = '';
        var c = function (v) { return brl(toCents(numberOf(v))); };
        gridLine(grid, 'Abertura', c(r.valorAbertura));
        gridLine(grid, 'Vendas em dinheiro', c(r.dinheiro));
        gridLine(grid, 'Sangrias', c(r.totalSangria));
        gridLine(grid, 'Suprimentos', c(r.totalSuprimento));
        gridLine(grid, 'PIX', c(r.pix));
        gridLine(grid, 'Cartão de débito', c(r.debito));
        gridLine(grid, 'Cartão de crédito', c(r.credito));
        gridLine(grid, 'A prazo', c(r.aPrazo));
        gridLine(grid, 'Total de vendas', c(r.totalVendas));
        gridLine(grid, 'Esperado em caixa', c(r.totalEsperadoEmCaixa), true);
        updateClosingDifference();
      }, function (error) {
        setMessage('cash-session-message', TEXT.summaryFail + errorText(error));
      });
    });
  }

  function updateClosingDifference() {
    var out = $('cash-close-difference');
    if (!state.closingSummary || state.closingBlind) {
      out.textContent = '';
      return;
    }
    var counted = moneyCents($('cash-close-value').value);
    if (counted === null || $('cash-close-value').value.trim() === '') {
      out.textContent = '';
      return;
    }
    var diff = counted - toCents(numberOf(state.closingSummary.totalEsperadoEmCaixa));
    if (diff > 0) out.textContent = 'Sobra: ' + brl(diff);
    else if (diff < 0) out.textContent = 'Falta: ' + brl(-diff);
    else out.textContent = 'Valores corretos!';
  }

  function confirmCashSession() {
    if (state.busy) return;
    if (state.cashMode === 'open') confirmOpening();
    else confirmClosing();
  }

  function firstRow(reply) {
    var row = Array.isArray(reply) ? reply[0] : reply;
    return row && typeof row === 'object' && row.ID !== undefined && row.ID !== null ? row : null;
  }

  function confirmOpening() {
    var cents = moneyCents($('cash-open-value').value);
    if (cents === null) {
      setMessage('cash-session-message', TEXT.openValue);
      return;
    }
    state.busy = true;
    invoke('abrir-caixa', { valorAbertura: cents / 100, usuarioId: state.user ? state.user.id : null }).then(function (reply) {
      var row = firstRow(reply);
      if (!row) {
        setMessage('cash-session-message', TEXT.openBad);
        return;
      }
      closeModal('cash-session-modal');
      toast(TEXT.openOk, 'success');
      if ($('cash-open-print').checked) {
        window.CashReceipts.print('movement', {
          TIPO: 'ABERTURA DE CAIXA',
          DATA_HORA: row.DATA_ABERTURA,
          VALOR: row.VALOR_ABERTURA,
          OBSERVACAO: 'Sessão #' + row.ID + ' — Operador: ' + (state.user ? state.user.nome : '')
        }).catch(function (error) {
          toast(TEXT.printFail + errorText(error), 'warning', 5000);
        });
      }
      return refreshSession().then(focusSearch);
    }, function (error) {
      console.error('[PDV] Erro ao abrir o caixa:', error);
      setMessage('cash-session-message', TEXT.openFail);
    }).then(function () {
      state.busy = false;
    });
  }

  function confirmClosing() {
    var payload = { sessionId: state.session.ID, usuarioId: state.user ? state.user.id : null };
    if (state.closingBlind) {
      var conferencia = [];
      for (var i = 0; i < BLIND_FIELDS.length; i += 1) {
        var typed = $(BLIND_FIELDS[i][1]).value;
        var value = typed.trim() === '' ? 0 : parseDecimal(typed);
        if (!isFinite(value)) {
          setMessage('cash-session-message', TEXT.closeValue);
          return;
        }
        // Empty or negative counts go as 0, as the closing reads them.
        conferencia.push({ metodo: BLIND_FIELDS[i][0], valorInformado: Math.max(0, toCents(value)) / 100 });
      }
      payload.modoCego = true;
      payload.valorInformado = conferencia[0].valorInformado;
      payload.conferencia = conferencia;
    } else {
      var counted = moneyCents($('cash-close-value').value);
      if (counted === null || $('cash-close-value').value.trim() === '') {
        setMessage('cash-session-message', TEXT.closeValue);
        return;
      }
      payload.valorInformado = counted / 100;
    }
    state.busy = true;
    invoke('fechar-caixa', payload).then(function (reply) {
      var row = firstRow(reply);
      if (!row) {
        setMessage('cash-session-message', TEXT.closeBad);
        return;
      }
      closeModal('cash-session-modal');
      toast(TEXT.closeOk, 'success');
      if ($('cash-close-print').checked) {
        invoke('get-detalhes-fechamento', row.ID).then(function (details) {
          return window.CashReceipts.print('fechamento', { resumo: details && details.resumo });
        }).catch(function (error) {
          toast(TEXT.printFail + errorText(error), 'warning', 5000);
        });
      }
      return refreshSession();
    }, function (error) {
      console.error('[PDV] Erro ao fechar o caixa:', error);
      setMessage('cash-session-message', TEXT.closeFail);
    }).then(function () {
      state.busy = false;
    });
  }

  // ---- deposits and withdrawals --------------------------------------------

  var MOVEMENTS = {
    sangria: {
      channel: 'registrar-sangria', modal: 'sangria-modal', value: 'sangria-value', note: 'sangria-note', message: 'sangria-message',
      needOpen: TEXT.needOpenSangria, bad: TEXT.badSangria, fail: TEXT.failSangria, done: TEXT.doneSangria
    },
    suprimento: {
      channel: 'registrar-suprimento', modal: 'suprimento-modal', value: 'suprimento-value', note: 'suprimento-note', message: 'suprimento-message',
      needOpen: TEXT.needOpenSuprimento, bad: TEXT.badSuprimento, fail: TEXT.failSuprimento, done: TEXT.doneSuprimento
    }
  };

  function openMovement(kind) {
    var m = MOVEMENTS[kind];
    if (!state.open) {
      toast(m.needOpen, 'error', 4000);
      return;
    }
    $(m.value).value = '';
    $(m.note).value = '';
    setMessage(m.message, '');
    openModal(m.modal);
    $(m.value).focus();
  }

  function confirmMovement(kind) {
    var m = MOVEMENTS[kind];
    if (state.busy) return;
    var cents = moneyCents($(m.value).value);
    if (cents === null || cents <= 0) {
      setMessage(m.message, m.bad);
      return;
    }
    if (!state.open) {
      setMessage(m.message, m.needOpen);
      return;
    }
    state.busy = true;
    var data = {
      sessionId: state.session.ID,
      valor: cents / 100,
      usuarioId: state.user ? state.user.id : null,
      observacao: $(m.note).value.trim()
    };
    window.BusinessRequests.invoke(m.channel, data).then(function (reply) {
      if (reply && reply.success === true) {
        closeModal(m.modal);
        state.movementReply = reply;
        $('post-movement-title').textContent = m.done;
        $('post-movement-text').textContent = 'Valor: ' + brl(toCents(numberOf(reply.VALOR))) +
          (reply.OBSERVACAO ? ' — ' + reply.OBSERVACAO : '');
        openModal('post-movement-modal');
        $('btn-movement-close').focus();
        return;
      }
      var message = reply && reply.message ? reply.message : m.fail;
      setMessage(m.message, message);
      toast(message, 'error', 5000);
    }, function (error) {
      console.error('[PDV] Falha no movimento de caixa:', error);
      setMessage(m.message, m.fail);
    }).then(function () {
      state.busy = false;
    });
  }

  // ---- history of closings -------------------------------------------------

  function openCashHistory() {
    $('cash-history-start').value = today();
    $('cash-history-end').value = today();
    openModal('cash-history-modal');
    loadCashHistory();
  }

  function loadCashHistory() {
    var body = $('cash-history-body');
    invoke('get-fechamentos-por-periodo', { dataInicio: $('cash-history-start').value, dataFim: $('cash-history-end').value }).then(function (rows) {
      body.textContent = '';
      rows = Array.isArray(rows) ? rows : [];
      if (rows.length === 0) {
        var empty = document.createElement('tr');
        cell(empty, TEXT.noHistory).colSpan = 5;
        body.appendChild(empty);
      }
      rows.forEach(function (row) {
        var tr = document.createElement('tr');
        cell(tr, row.ID);
        cell(tr, dateTimeText(row.DATA_FECHAMENTO));
        cell(tr, row.NOME_USUARIO || 'N/A');
        cell(tr, brl(toCents(numberOf(row.VALOR_FECHAMENTO_INFORMADO))), 'col-num');
        var td = cell(tr, '');
        var button = document.createElement('button');
        button.type = 'button';
        button.className = 'pdv-btn';
        button.textContent = 'Ver Movimentações';
        button.addEventListener('click', function () { openClosureDetails(row.ID); });
        td.appendChild(button);
        body.appendChild(tr);
      });
    }, function (error) {
      toast(TEXT.historyFail + errorText(error), 'error', 5000);
    });
  }

  function camelMethod(text) {
    var s = String(text || '').toLowerCase();
    return s.replace(/_(.)/g, function (all, c) { return c.toUpperCase(); });
  }

  function openClosureDetails(id) {
    invoke('get-detalhes-fechamento', id).then(function (reply) {
      var r = (reply && reply.resumo) || {};
      state.detailsClosure = r;
      var s = r.sessao || {};
      var totals = {};
      (Array.isArray(r.pagamentos) ? r.pagamentos : []).forEach(function (p) {
        var key = camelMethod(p.METODO);
        totals[key] = (totals[key] || 0) + toCents(numberOf(p.TOTAL));
      });
      var grid = $('cash-movement-grid');
      grid.textContent = '';
      var opening = toCents(numberOf(s.VALOR_ABERTURA));
      var expected = opening + (totals.dinheiro || 0) + toCents(numberOf(r.totalSuprimento)) - toCents(numberOf(r.totalSangria));
      var stated = toCents(numberOf(s.VALOR_FECHAMENTO_INFORMADO));
      $('cash-movement-title').textContent = 'Movimentações do Caixa #' + (s.ID === undefined ? id : s.ID);
      gridLine(grid, 'Abertura', brl(opening));
      Object.keys(totals).sort().forEach(function (key) { gridLine(grid, METHOD_LABELS[key] || key, brl(totals[key])); });
      gridLine(grid, 'Suprimentos', brl(toCents(numberOf(r.totalSuprimento))));
      gridLine(grid, 'Sangrias', brl(toCents(numberOf(r.totalSangria))));
      gridLine(grid, 'Esperado em caixa', brl(expected), true);
      gridLine(grid, 'Informado', brl(stated), true);
      gridLine(grid, 'Diferença', brl(stated - expected), true);
      openModal('cash-movement-modal');
    }, function (error) {
      toast(TEXT.historyFail + errorText(error), 'error', 5000);
    });
  }

  // ---- sales history, details and cancellation -----------------------------

  function openSalesHistory() {
    $('sales-history-start').value = today();
    $('sales-history-end').value = today();
    hideResults();
    openModal('sales-history-modal');
    loadSalesHistory();
  }

  function loadSalesHistory() {
    var body = $('sales-history-body');
    return invoke('get-vendas-por-periodo', { dataInicio: $('sales-history-start').value, dataFim: $('sales-history-end').value }).then(function (rows) {
      body.textContent = '';
      state.historyRows = Array.isArray(rows) ? rows : [];
      if (state.historyRows.length === 0) {
        var empty = document.createElement('tr');
        cell(empty, TEXT.noHistory).colSpan = 6;
        body.appendChild(empty);
      }
      state.historyRows.forEach(function (row) {
        var tr = document.createElement('tr');
        tr.dataset.saleId = String(row.ID);
        cell(tr, row.ID);
        cell(tr, dateTimeText(row.DATA_VENDA));
        cell(tr, row.NOME_CLIENTE || 'Diversos');
        cell(tr, brl(toCents(numberOf(row.VALOR_TOTAL))), 'col-num');
        cell(tr, row.STATUS || '');
        var td = cell(tr, '');
        var button = document.createElement('button');
        button.type = 'button';
        button.className = 'pdv-btn';
        button.textContent = 'Detalhes';
        button.addEventListener('click', function () { openSaleDetails(row); });
        td.appendChild(button);
        body.appendChild(tr);
      });
    }, function (error) {
      toast(TEXT.historyFail + errorText(error), 'error', 5000);
    });
  }

  function openSaleDetails(row) {
    invoke('get-detalhes-venda', row.ID).then(function (reply) {
      var sale = (reply && reply.saleData) || {};
      state.detailsSale = { row: row, data: sale };
      var historico = sale.historico || {};
      var cliente = sale.cliente || {};
      $('sale-details-title').textContent = 'Venda nº ' + (historico.id === undefined ? row.ID : historico.id);
      $('sale-details-head').textContent = dateTimeText(historico.data_venda || row.DATA_VENDA) + ' — Cliente: ' +
        (cliente.nome || 'Diversos') + ' — ' + (historico.status || row.STATUS || '');
      var body = $('sale-details-items');
      body.textContent = '';
      var items = sale.venda && Array.isArray(sale.venda.itens) ? sale.venda.itens : [];
      items.forEach(function (item) {
        var tr = document.createElement('tr');
        var q = numberOf(item.quantidade);
        cell(tr, item.nome || '');
        cell(tr, String(q).replace('.', ','), 'col-num');
        cell(tr, brl(toCents(numberOf(item.preco))), 'col-num');
        cell(tr, brl(Math.round(toCents(numberOf(item.preco)) * q)), 'col-num');
        body.appendChild(tr);
      });
      var grid = $('sale-details-payments');
      grid.textContent = '';
      var pagamentos = sale.pagamentos || {};
      Object.keys(pagamentos).forEach(function (key) {
        if (key === 'total') return;
        gridLine(grid, METHOD_LABELS[key] || key, brl(toCents(numberOf(pagamentos[key]))));
      });
      var desconto = toCents(numberOf(sale.desconto));
      if (desconto > 0) gridLine(grid, 'Desconto', brl(desconto));
      gridLine(grid, 'Total', brl(toCents(numberOf(pagamentos.total)) - desconto), true);
      $('btn-cancel-sale').disabled = String(row.STATUS || '').trim() === 'CANCELADA';
      openModal('sale-details-modal');
      $('btn-sale-details-close').focus();
    }, function (error) {
      toast(TEXT.detailsFail + errorText(error), 'error', 5000);
    });
  }

  function cancelHistorySale() {
    var details = state.detailsSale;
    if (!details || state.busy) return;
    confirmBox(TEXT.cancelAsk).then(function (yes) {
      if (!yes) return;
      state.busy = true;
      return window.BusinessRequests.invoke('cancelar-venda', String(details.row.ID)).then(function (reply) {
        if (reply && reply.success === true) {
          toast(TEXT.cancelOk, 'success');
          closeModal('sale-details-modal');
          return loadSalesHistory();
        }
        toast('Erro: ' + (reply && reply.message ? reply.message : ''), 'error', 5000);
      }, function (error) {
        console.error('[PDV] Falha ao cancelar a venda:', error);
        toast(TEXT.cancelFail, 'error', 5000);
      }).then(function () {
        state.busy = false;
      });
    });
  }

  // ---- keyboard ------------------------------------------------------------

  var SHORTCUTS = {
    F1: openCustomerSearch,
    F3: cancelSale,
    F4: openPayment,
    F5: openDiscount,
    F6: editQuantity,
    F7: removeSelected,
    F8: openSalesHistory
  };

  function overlayOwnsKeyboard() {
    return !!document.querySelector('.finance-checkout-overlay, .business-request-overlay');
  }

  function onKeyDown(event) {
    if (overlayOwnsKeyboard()) return;
    var key = event.key;
    if (modalStack.length > 0) {
      if (key === 'Escape') {
        event.preventDefault();
        escapeTop();
        return;
      }
      var top = modalStack[modalStack.length - 1].id;
      if (key === 'Enter' && (top === 'post-sale-modal' || top === 'post-movement-modal')) {
        event.preventDefault();
        escapeTop();
        return;
      }
      if (top === 'client-search-modal' && (key === 'ArrowDown' || key === 'ArrowUp' || key === 'Enter')) {
        event.preventDefault();
        if (key === 'Enter') chooseCustomer(state.customerIndex);
        else if (state.customers.length) {
          var n = state.customers.length;
          state.customerIndex = (state.customerIndex + (key === 'ArrowDown' ? 1 : -1) + n) % n;
          renderCustomers();
        }
        return;
      }
      if (/^F([1-9]|10)$/.test(key)) event.preventDefault();
      return;
    }
    // Shift+F1 belongs to the help drawer; other combinations to the browser.
    if (SHORTCUTS[key] && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
      event.preventDefault();
      SHORTCUTS[key]();
      return;
    }
    var inSearch = event.target === $('product-search');
    if (key === 'Escape') {
      if (inSearch) {
        $('product-search').value = '';
        hideResults();
      }
      return;
    }
    if (inSearch && (key === 'ArrowDown' || key === 'ArrowUp')) {
      event.preventDefault();
      if (!$('search-results').hidden) highlightResult(key === 'ArrowDown' ? 1 : -1);
      else if (state.cart.length) {
        var len = state.cart.length;
        state.selected = ((state.selected < 0 ? len : state.selected) + (key === 'ArrowDown' ? 1 : -1) + len) % len;
        renderCart();
      }
      return;
    }
    if (inSearch && key === 'Enter') {
      event.preventDefault();
      onSearchEnter();
    }
  }

  // ---- start ---------------------------------------------------------------

  function relabelShortcuts(config) {
    var raw = config && config.ATALHOS_JSON;
    var map = raw;
    if (typeof raw === 'string') {
      try {
        map = JSON.parse(raw);
      } catch (e) {
        return;
      }
    }
    if (!map || typeof map !== 'object' || Array.isArray(map)) return;
    var labels = {};
    Object.keys(map).forEach(function (key) {
      var k = String(key).trim().toUpperCase();
      var label = typeof map[key] === 'string' ? map[key].trim() : '';
      if (k && label) labels[k] = label;
    });
    Array.from(document.querySelectorAll('[data-shortcut]')).forEach(function (button) {
      var k = button.getAttribute('data-shortcut');
      if (!labels[k]) return;
      button.textContent = '';
      var b = document.createElement('b');
      b.textContent = k;
      button.appendChild(b);
      button.appendChild(document.createTextNode(' ' + labels[k].toUpperCase()));
    });
  }

  function paymentInputs() {
    var out = {};
    PAYMENT_FIELDS.forEach(function (f) { out[f[1]] = $(f[1]).value; });
    return out;
  }

  function attachDrafts() {
    if (!window.BusinessDrafts) return;
    drafts = window.BusinessDrafts.attach({
      kind: 'pdv',
      capture: function () {
        return {
          itens: state.cart.map(function (item) { return Object.assign({}, item); }),
          cliente: state.customer,
          desconto: state.discountCents / 100,
          conta: null,
          orcamentoId: null,
          pagamentos: paymentInputs()
        };
      },
      empty: function (data) {
        var noItems = !Array.isArray(data.itens) || data.itens.length === 0;
        var noCustomer = !data.cliente || data.cliente.id === undefined || data.cliente.id === null;
        return noItems && noCustomer;
      },
      restore: function (data) {
        if (!state.open) throw new Error(TEXT.restoreNeedsCash);
        if (!Array.isArray(data.itens)) throw new Error(TEXT.badDraft);
        state.cart = data.itens.filter(function (item) { return item && typeof item === 'object'; }).map(function (item) {
          return {
            id: item.id,
            codigo: item.codigo === undefined ? null : item.codigo,
            nome: String(item.nome || ''),
            quantidade: numberOf(item.quantidade),
            preco: numberOf(item.preco),
            precoBase: numberOf(item.precoBase === undefined ? item.preco : item.precoBase),
            tipo: item.tipo === 'Serviço' ? 'Serviço' : 'Produto',
            estoqueAtual: item.estoqueAtual === undefined ? null : item.estoqueAtual,
            pesavel: !!item.pesavel,
            unidade: String(item.unidade || '')
          };
        });
        state.customer = data.cliente && data.cliente.id !== undefined && data.cliente.id !== null ? data.cliente : null;
        state.discountCents = Math.max(0, toCents(numberOf(data.desconto)));
        var inputs = data.pagamentos && typeof data.pagamentos === 'object' ? data.pagamentos : {};
        PAYMENT_FIELDS.forEach(function (f) {
          $(f[1]).value = typeof inputs[f[1]] === 'string' ? inputs[f[1]] : '';
        });
        state.selected = state.cart.length - 1;
        renderCustomer();
        renderCart();
        toast(TEXT.restored, 'info', 5000);
      },
      scope: function (event) {
        var t = event.target;
        return !!(t && t.closest && t.closest('.pdv-sale, #payment-modal, #discount-modal'));
      }
    });
  }

  function bind() {
    $('product-search').addEventListener('input', onSearchInput);
    $('product-search').addEventListener('blur', function () {
      setTimeout(hideResults, 150);
    });
    document.addEventListener('keydown', onKeyDown);
    Array.from(document.querySelectorAll('[data-shortcut]')).forEach(function (button) {
      button.addEventListener('click', function () {
        var action = SHORTCUTS[button.getAttribute('data-shortcut')];
        if (action) action();
      });
    });
    $('btn-open-cash').addEventListener('click', openCashOpening);
    $('btn-cover-open-cash').addEventListener('click', openCashOpening);
    $('btn-close-cash').addEventListener('click', openCashClosing);
    $('btn-sangria').addEventListener('click', function () { openMovement('sangria'); });
    $('btn-suprimento').addEventListener('click', function () { openMovement('suprimento'); });
    $('btn-cash-history').addEventListener('click', openCashHistory);

    $('payment-form').addEventListener('submit', function (event) {
      event.preventDefault();
      confirmPayment();
    });
    $('payment-form').addEventListener('input', updatePayment);
    $('btn-payment-back').addEventListener('click', leavePayment);
    $('btn-new-sale').addEventListener('click', newSale);

    $('quantity-form').addEventListener('submit', function (event) {
      event.preventDefault();
      confirmQuantity();
    });
    $('btn-quantity-cancel').addEventListener('click', function () {
      state.quantityMode = null;
      closeModal('quantity-modal');
    });
    $('discount-form').addEventListener('submit', function (event) {
      event.preventDefault();
      confirmDiscount();
    });
    $('btn-discount-cancel').addEventListener('click', function () { closeModal('discount-modal'); });

    $('client-search-input').addEventListener('input', searchCustomers);
    $('btn-client-close').addEventListener('click', function () { closeModal('client-search-modal'); });
    $('btn-client-remove').addEventListener('click', function () {
      state.customer = null;
      closeModal('client-search-modal');
      renderCustomer();
    });

    $('cash-session-form').addEventListener('submit', function (event) {
      event.preventDefault();
      confirmCashSession();
    });
    $('cash-close-value').addEventListener('input', updateClosingDifference);
    $('btn-cash-session-cancel').addEventListener('click', function () { closeModal('cash-session-modal'); });

    Object.keys(MOVEMENTS).forEach(function (kind) {
      var m = MOVEMENTS[kind];
      $(kind + '-form').addEventListener('submit', function (event) {
        event.preventDefault();
        confirmMovement(kind);
      });
      $('btn-' + kind + '-cancel').addEventListener('click', function () { closeModal(m.modal); });
    });
    $('btn-movement-close').addEventListener('click', function () { closeModal('post-movement-modal'); });
    $('btn-movement-print').addEventListener('click', function () {
      if (!state.movementReply) return;
      window.CashReceipts.print('movement', state.movementReply).catch(function (error) {
        toast('Falha ao imprimir: ' + errorText(error), 'error', 5000);
      });
    });

    $('btn-cash-history-search').addEventListener('click', loadCashHistory);
    $('btn-cash-history-close').addEventListener('click', function () { closeModal('cash-history-modal'); });
    $('btn-cash-movement-close').addEventListener('click', function () { closeModal('cash-movement-modal'); });
    $('btn-cash-movement-print').addEventListener('click', function () {
      if (!state.detailsClosure) return;
      window.CashReceipts.print('fechamento', { resumo: state.detailsClosure }).catch(function (error) {
        toast('Falha ao imprimir: ' + errorText(error), 'error', 5000);
      });
    });

    $('btn-sales-history-search').addEventListener('click', loadSalesHistory);
    $('btn-sales-history-close').addEventListener('click', function () { closeModal('sales-history-modal'); });
    $('btn-sale-details-close').addEventListener('click', function () { closeModal('sale-details-modal'); });
    $('btn-cancel-sale').addEventListener('click', cancelHistorySale);
  }

  function start() {
    bind();
    renderCustomer();
    renderCart();
    showSession();
    invoke('get-usuario-logado').then(function (user) {
      state.user = user && typeof user === 'object' ? user : null;
      $('operator-name').textContent = state.user && state.user.nome ? String(state.user.nome) : '—';
    }, function () {
      state.user = null;
    });
    invoke('pdv-config-get').then(relabelShortcuts, function () {
      // The buttons keep their built-in labels.
    });
    refreshSession().then(function () {
      attachDrafts();
      focusSearch();
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
