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
  // The PIX code is asked for once the cashier stops typing the amount.
  var PIX_DELAY_MS = 220;
  var PAYMENT_FIELDS = [
    ['dinheiro', 'pay-dinheiro'],
    ['debito', 'pay-debito'],
    ['credito', 'pay-credito'],
    ['pix', 'pay-pix'],
    ['aPrazo', 'pay-aprazo'],
    ['creditoCliente', 'pay-credito-cliente']
  ];
  var BLIND_LABELS = ['Dinheiro', 'PIX', 'Cartão de débito', 'Cartão de crédito', 'A prazo'];
  var BLIND_FIELDS = [
    ['DINHEIRO', 'blind-dinheiro'],
    ['PIX', 'blind-pix'],
    ['DEBITO', 'blind-debito'],
    ['CREDITO', 'blind-credito'],
    ['A_PRAZO', 'blind-aprazo']
  ];
  var NFCE_STATUS_LABELS = {
    AUTORIZADO: 'Autorizada', CONTINGENCIA: 'Contingência', HOMOLOG_SIMULADA: 'Simulada', REJEITADO: 'Rejeitada'
  };
  var METHOD_LABELS = {
    dinheiro: 'Dinheiro', debito: 'Cartão de débito', credito: 'Cartão de crédito', pix: 'PIX', aPrazo: 'A prazo',
    creditoCliente: 'Crédito do cliente'
  };
  var TEXT = {
    nfceEmitting: 'Emitindo NFC-e...',
    nfceButton: 'Emitir NFC-e',
    nfceSimulated: 'Emitir NFC-e (simulação)',
    nfceSimulationMark: 'SIMULAÇÃO — sem valor fiscal: nada foi enviado à SEFAZ (homologação sem certificado).',
    nfceNoReply: 'Sem resposta da emissão da NFC-e. Confira em Módulo Fiscal → Documentos antes de emitir de novo.',
    nfceContingency: 'NFC-e emitida em contingência offline: transmita-a pelo Módulo Fiscal quando a SEFAZ responder.',
    danfeError: 'NFC-e emitida, mas o DANFE não pôde ser impresso: ',
    cashClosed: 'O caixa está fechado. Abra o caixa para vender.',
    pixCopied: 'PIX Copia e Cola copiado!',
    pixNotCopied: 'Não foi possível copiar o código PIX.',
    pixNoKey: 'Configure a chave PIX em Gestão > Configurações > PIX.',
    sessionChanged: 'O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.',
    accountNeedsOpen: 'O caixa está fechado. Abra o caixa antes de receber uma conta.',
    accountClosed: 'O caixa está fechado. Abra o caixa antes de registrar o recebimento.',
    accountNothing: 'Informe um valor para receber.',
    accountAbove: 'O valor recebido não pode ser maior que o saldo da conta.',
    accountsEmpty: 'Nenhuma conta encontrada.',
    accountsFailed: 'Não foi possível carregar as contas a receber.',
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
    earlierSale: 'A venda anterior',
    earlierSaleTail: ' já havia sido concluída. Esta venda ainda não foi registrada: confirme o pagamento novamente.',
    davNotOpen: 'Este DAV não está mais em aberto.',
    orderNotOpen: 'Este pedido não está mais em aberto.',
    earlierReceipt: 'O recebimento anterior deste título já havia sido concluído e este não foi registrado. Confira o saldo em aberto antes de receber novamente.',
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
    printing: 'A enviar para a impressora...',
    printError: 'Erro de impressão: ',
    pdfError: 'Erro ao salvar o PDF: ',
    receiptMissing: 'Venda não encontrada para o comprovante.',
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
    historyMore: 'Role para ver mais vendas...',
    removeAsk: 'Remover da venda o item ',
    closeShortAsk: 'Falta de ',
    closeOverAsk: 'Sobra de ',
    closeDiffAsk: ' no caixa: contado ',
    closeDiffTail: '. Fechar o caixa mesmo assim?',
    closeBlindAsk: 'Fechar o caixa com os valores contados? ',
    closeBlindTail: '. Depois de fechado, os valores não podem ser alterados.',
    customersFail: 'Não foi possível buscar clientes: ',
    tableFail: 'Não foi possível consultar a tabela de preço: ',
    noCustomer: 'Nenhum cliente encontrado.',
    walkIn: 'Consumidor final',
    noSale: 'Sem permissão para realizar vendas.',
    noCashSession: 'Sem permissão para abrir ou fechar o caixa.',
    noMovement: 'Sem permissão para registrar sangria ou suprimento.',
    noCancel: 'Sem permissão para cancelar vendas.',
    noDiscount: 'Sem permissão para conceder desconto.',
    emptyDocument: 'Adicione itens à venda antes de salvar como DAV ou Orçamento.',
    noDocument: 'Sem permissão para salvar DAV ou orçamento.',
    estimateAsk: 'Deseja salvar a venda atual como um orçamento para consulta futura?',
    estimatePrinted: 'Orçamento enviado para impressão.',
    noPage: 'o documento não pôde ser aberto.',
    noOpenDav: 'Nenhum DAV em aberto.',
    davNoItems: 'DAV sem itens.',
    orderNoItems: 'Pedido sem itens.',
    orderFreeLine: 'Pedido com item sem produto cadastrado ("{item}"): o PDV vende apenas itens do cadastro.',
    orderPriceDiffers: 'Pedido com o produto "{item}" em linhas de preços diferentes: o PDV vende cada produto em uma só linha.',
    osBadNumber: 'Informe um número de OS válido.',
    osNoItems: 'OS não possui itens ou serviços para importar.',
    osFailed: 'Erro ao carregar OS: ',
    ordersFail: 'Não foi possível carregar os pedidos: ',
    orderStayedOpen: 'Venda registrada, mas o pedido de venda continua em aberto: ',
    badEstimateNumber: 'Identificador de orçamento inválido.',
    noExchange: 'Sem permissão para realizar trocas de mercadorias.',
    exchangeSaleNumber: 'Informe o número da venda original.',
    exchangeRecentFail: 'Não foi possível carregar as vendas recentes: ',
    exchangeQuantity: 'Quantidade inválida para o item ',
    exchangeReason: 'Troca de mercadoria solicitada pelo cliente',
    exchangeReasonEmpty: 'Troca de mercadoria PDV',
    exchangePrintFail: 'Troca registrada. Falha ao abrir o vale: ',
    creditBalance: 'Saldo disponível: ',
    creditNoCustomer: 'Selecione um cliente para usar crédito ou vale-troca.'
  };
  // A sale's stored status as the cashier reads it; any other is shown as stored.
  var STATUS_LABELS = { CONCLUIDA: 'Concluída', CANCELADA: 'Cancelada' };

  var state = {
    user: null,
    // The peripherals of this computer ("hardware-get-config"); null when
    // they could not be read: no drawer or scale button then.
    peripherals: null,
    // A weight read from the scale, waiting for the product it belongs to.
    pendingWeight: null,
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
    history: { seq: 0, shown: 0, last: null, total: 0, loading: false, period: null, seen: null },
    detailsSale: null,
    detailsClosure: null,
    customers: [],
    customerIndex: -1,
    // The price table of the sale ({ id, nome }) and the checkout's default one.
    table: null,
    defaultTableId: null,
    // The static PIX settings ("pix-local-config-get"), read again for each
    // PIX amount and each sale, so a key saved in the back office is used
    // without a new login; null when they could not be read: no QR code then.
    pix: null,
    pixTimer: null,
    pixSeq: 0,
    pixCode: '',
    // The last finished sale, for its receipt; whether it prints by itself.
    lastSaleId: null,
    lastAccountReceipt: null,  // the receipt of an account received here, printed from the screen's figures
    emittingNfce: false,
    // What F2 starts (F2_OPERACAO_PADRAO): "PERGUNTAR", "DAV" or "ORCAMENTO".
    f2Mode: 'PERGUNTAR',
    // The last estimate saved, for its printed copy.
    savedEstimate: null,
    // The stored document the cart came from, settled once sold ({pedidoId}).
    origin: null,
    autoPrintReceipt: false,
    printing: false,
    // Whether the F9 menu offers exchanges (the terminal's HABILITAR_TROCA_F9).
    exchangeEnabled: true,
    // The sale loaded in the exchange dialog: { venda, itens }, or null.
    exchange: null,
    exchangeBusy: false,
    creditSeq: 0
  };
  var tableSeq = 0;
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

  // A failure of a guarded write that is known not to have gone through:
  // refused before it was sent, or refused by the program in words (a session
  // that expired, a database error) with the attempt's status saying it did
  // not complete. Anything else may have gone through: the cashier is told
  // the sale is checked before a new attempt.
  function refusedInWords(error) {
    return !!error && (error.beforeSend === true || error.refused === true);
  }

  function rawErrorText(error) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    return String(error || '');
  }

  // What the cashier reads of a failure text: a lost database connection in
  // plain words, with the server's own text only as the detail.
  function failureOf(text) {
    var lost = typeof window.connectionLostFailure === 'function' ? window.connectionLostFailure(text) : null;
    return lost || { message: String(text || ''), detail: '' };
  }

  function errorText(error) {
    return failureOf(rawErrorText(error)).message;
  }

  function toast(message, kind, duration) {
    if (typeof window.showToast !== 'function') return null;
    var container = $('toast-container');
    var before = container ? container.lastElementChild : null;
    window.showToast(message, kind || 'info', duration || 3500);
    var shown = container ? container.lastElementChild : null;
    return shown && shown !== before ? shown : null;
  }

  // Notices that hold only while the cash stays as it was when they were
  // given ("the cash is closed", "the cash could not be read"): they go the
  // moment the page learns otherwise, so no notice contradicts the screen.
  var staleNotices = { whileClosed: [], whileUnread: [] };

  function noticeWhile(group, message, kind, duration) {
    var shown = toast(message, kind, duration);
    if (shown) staleNotices[group].push(shown);
  }

  function dropNotices(group) {
    staleNotices[group].forEach(function (node) {
      if (node.parentNode) node.parentNode.removeChild(node);
    });
    staleNotices[group] = [];
  }

  // ---- the operator's checkout permissions ---------------------------------

  // A leaf of the tree's "pdv" group, read as the back end reads it before
  // each write: administrators pass; a leaf the group holds decides (true or
  // 1 grant); a leaf the tree does not hold gives whenAbsent, so trees saved
  // before a leaf existed keep what they had; a group that is no object
  // grants nothing.
  function mayCheckout(leaf, whenAbsent) {
    var user = state.user;
    if (!user) return true;  // unknown here: the back end decides
    var privilege = typeof user.privilegio === 'string' ? user.privilegio.trim().toLowerCase() : '';
    if (privilege === 'admin' || privilege === 'administrador') return true;
    var tree = user.permissoes;
    if (!tree || typeof tree !== 'object' || Array.isArray(tree)) return whenAbsent;
    var group = tree.pdv;
    if (group === undefined || group === null) return whenAbsent;
    if (typeof group !== 'object' || Array.isArray(group)) return false;
    if (!Object.prototype.hasOwnProperty.call(group, leaf) || group[leaf] === null) return whenAbsent;
    return group[leaf] === true || group[leaf] === 1;
  }

  // Refuses at once, with the back end's own text, what it would refuse.
  function allowedOrSay(leaf, whenAbsent, text) {
    if (mayCheckout(leaf, whenAbsent)) return true;
    toast(text, 'error', 5000);
    return false;
  }

  // ---- numbers -------------------------------------------------------------

  // Typed numbers by the shared Brazilian reader: "1.234,56", "50,00", "50"
  // and "50.5" all read; anything else is NaN.
  function parseDecimal(text) {
    var read = window.QvNumber.parse(text);
    return read ? read.value : NaN;
  }

  // An amount of money has two decimals at most: "1.500" is a thousand and
  // five hundred to the cashier, not one real and a half, so it is refused
  // rather than read either way.
  function moneyValue(text) {
    var read = window.QvNumber.money(text);
    return read.ok ? read.value : NaN;
  }

  function toCents(value) {
    return Math.round(value * 100 + (value >= 0 ? 1e-7 : -1e-7));
  }

  // Empty counts as 0; a value that is not money gives null.
  function moneyCents(text) {
    if (String(text || '').trim() === '') return 0;
    var v = moneyValue(text);
    if (!isFinite(v) || v < 0) return null;
    return toCents(v);
  }

  function brl(cents) {
    return window.QvFormat.money(Math.round(cents) / 100);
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

  // The period of a history dialog as the back end takes it (ISO dates, empty
  // for no bound), or null after telling the cashier which field is wrong.
  function periodOf(startId, endId) {
    var start = window.QvDateField.toIso($(startId).value);
    var end = window.QvDateField.toIso($(endId).value);
    if (start === null || end === null) {
      toast(window.QvDateField.INVALID, 'error', 5000);
      $(start === null ? startId : endId).focus();
      return null;
    }
    return { dataInicio: start, dataFim: end };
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

  function setMessage(id, text, detail) {
    var box = $(id);
    box.textContent = text || '';
    if (!detail) return;
    var small = document.createElement('small');
    small.className = 'modal-message-detail';
    small.textContent = 'Detalhe: ' + detail;
    box.appendChild(small);
  }

  // A failure text in a dialog's message line; suffix follows the message.
  function showFailure(id, text, suffix) {
    var failure = failureOf(text);
    setMessage(id, failure.message + (suffix || ''), failure.detail);
    return failure.message;
  }

  // The keyboard goes where the next step is: the search box while selling,
  // the opening button while the cash is closed (Enter then opens it).
  function focusSearch() {
    var target = state.open ? $('product-search') : $('btn-cover-open-cash');
    if (target) target.focus();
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
    if (state.open) dropNotices('whileClosed');
  }

  function refreshSession() {
    return invoke('get-ultimo-caixa').then(function (row) {
      state.session = row && typeof row === 'object' ? row : null;
      state.open = isOpenRow(state.session);
      dropNotices('whileUnread');
      // Without an open session nothing can be sold: a sale in progress goes.
      if (!state.open && (state.cart.length > 0 || state.customer)) clearSale(true);
      showSession();
      return state.session;
    }, function (error) {
      state.session = null;
      state.open = false;
      showSession();
      noticeWhile('whileUnread', 'Não foi possível consultar o caixa: ' + errorText(error), 'error', 5000);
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
    var base = product.PRECO_BASE === undefined ? price : toCents(numberOf(product.PRECO_BASE)) / 100;
    return {
      id: product.ID,
      codigo: product.CODIGO_BARRAS === undefined ? null : product.CODIGO_BARRAS,
      nome: product.DESCRICAO === undefined || product.DESCRICAO === null ? '' : String(product.DESCRICAO),
      quantidade: quantity,
      preco: price,
      precoBase: base,
      tipo: tipo,
      estoqueAtual: product.ESTOQUE_ATUAL === undefined ? null : product.ESTOQUE_ATUAL,
      pesavel: isWeighed(product),
      unidade: String(product.UNIDADE_SAIDA || '').trim().toUpperCase(),
      variacaoId: variationId(product.VARIACAO_ID)
    };
  }

  // A variation's id, or null: only a whole number from 1 names one.
  function variationId(value) {
    return typeof value === 'number' && Number.isInteger(value) && value >= 1 ? value : null;
  }

  // A code no product has may be a variation's barcode or SKU: the line sells
  // the parent product under the variation's name, price, stock and barcode.
  // The price tables do not apply to variations.
  function productOfVariation(row) {
    if (!row || typeof row !== 'object' || variationId(row.VARIACAO_ID) === null) return null;
    var named = [row.VAR_COR, row.VAR_TAMANHO].map(function (v) { return v === null || v === undefined ? '' : String(v).trim(); })
      .filter(function (v) { return v !== ''; });
    if (named.length === 0 && row.VAR_SKU) named.push(String(row.VAR_SKU).trim());
    var own = numberOf(row.VAR_PRECO);
    var price = isFinite(own) && own > 0 ? own : row.PRECO_VENDA;
    return Object.assign({}, row, {
      DESCRICAO: String(row.DESCRICAO || '') + (named.length ? ' (' + named.join(' / ') + ')' : ''),
      PRECO_VENDA: price,
      PRECO_BASE: price,
      ESTOQUE_ATUAL: row.VAR_ESTOQUE === undefined ? null : row.VAR_ESTOQUE,
      CODIGO_BARRAS: row.VAR_BARCODE ? row.VAR_BARCODE : (row.VAR_SKU || row.CODIGO_BARRAS)
    });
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
    // Each variation of a product is a line of its own.
    var index = -1;
    var variation = variationId(product.VARIACAO_ID);
    for (var i = 0; i < state.cart.length; i += 1) {
      if (state.cart[i].id === product.ID && (state.cart[i].variacaoId || null) === variation) index = i;
    }
    if (index >= 0) {
      var merged = checkQuantity(state.cart[index].quantidade + checked.value, weighed);
      if (merged.error) {
        toast(merged.error, 'error', 5000);
        return;
      }
      state.cart[index].quantidade = merged.value;
    } else {
      // The first item starts a new sale: the change of the last one goes.
      if (state.cart.length === 0) state.changeCents = 0;
      state.cart.push(itemFromProduct(product, checked.value));
      index = state.cart.length - 1;
    }
    state.selected = index;
    var item = state.cart[index];
    // A long name may break the line, never an amount from its "R$".
    $('last-item').textContent = item.nome + ' — ' + qtyText(item.quantidade, item.pesavel) + '\u00a0×\u00a0' +
      brl(toCents(item.preco)).replace(' ', '\u00a0');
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
    fitTotals();
  }

  // The amounts stay on one line whatever their size: a long one is drawn
  // smaller until it fits its line instead of breaking under itself.
  var FIT_MIN_PX = 16;

  function fitAmount(el) {
    el.style.fontSize = '';
    if (el.clientWidth === 0) return;
    var size = parseFloat(getComputedStyle(el).fontSize);
    while (el.scrollWidth > el.clientWidth && size > FIT_MIN_PX) {
      size -= 1;
      el.style.fontSize = size + 'px';
    }
  }

  function fitTotals() {
    Array.prototype.forEach.call(document.querySelectorAll('.pdv-totals .total-line strong'), fitAmount);
  }

  function renderCustomer() {
    $('customer-name').textContent = state.customer ? String(state.customer.nome || '') : TEXT.walkIn;
    $('price-table-line').hidden = !state.table;
    $('price-table-name').textContent = state.table ? state.table.nome : '';
    var term = $('pay-aprazo');
    term.disabled = !state.customer;
    if (!state.customer) term.value = '';
    showCreditBalance();
    if (drafts) drafts.changed();
  }

  // The chosen customer's store credit (vouchers included) beside its field.
  function showCreditBalance() {
    var box = $('pay-credit-balance');
    var seq = ++state.creditSeq;
    if (!state.customer || state.customer.id === undefined || state.customer.id === null) {
      box.textContent = TEXT.creditNoCustomer;
      return;
    }
    box.textContent = '';
    invoke('loyalty-customer-summary', { clienteId: state.customer.id }).then(function (reply) {
      if (seq !== state.creditSeq) return;
      var balance = reply && typeof reply.saldoCredito === 'number' ? reply.saldoCredito : 0;
      box.textContent = TEXT.creditBalance + brl(toCents(balance));
    }, function () {
      if (seq === state.creditSeq) box.textContent = '';
    });
  }

  function clearSale(keepChange) {
    var hadCustomer = !!state.customer;
    state.account = null;
    state.cart = [];
    state.origin = null;
    state.selected = -1;
    state.customer = null;
    state.discountCents = 0;
    if (!keepChange) state.changeCents = 0;
    PAYMENT_FIELDS.forEach(function (f) { $(f[1]).value = ''; });
    hidePixQr();
    renderCustomer();
    renderCart();
    if (drafts) drafts.reset();
    if (hadCustomer) applyTable();
  }

  // ---- price table ---------------------------------------------------------
  // The sale is priced under the customer's table, else the checkout's
  // default one, else at the products' own prices. Under a table every price
  // on the page is the back end's answer ("precos" of price-table-resolve),
  // worked out by the rule the sale is checked with: the page has none of
  // its own.

  function tableOf(reply) {
    return reply && typeof reply === 'object' && reply.tableId !== null && reply.tableId !== undefined
      ? { id: reply.tableId, nome: String(reply.nome || '') }
      : null;
  }

  function priceIn(reply, id) {
    var prices = reply && reply.precos && typeof reply.precos === 'object' ? reply.precos : {};
    var p = prices[String(id)];
    return typeof p === 'number' && isFinite(p) ? p : null;
  }

  // The table that applies now, with the prices of `ids` under it (null: none).
  function resolveTable(ids) {
    var customerId = state.customer ? state.customer.id : null;
    var first = customerId !== null && customerId !== undefined
      ? invoke('price-table-resolve', { customerId: customerId, produtos: ids })
      : Promise.resolve(null);
    return first.then(function (reply) {
      if (tableOf(reply) || !state.defaultTableId) return reply;
      return invoke('price-table-resolve', { tableId: state.defaultTableId, produtos: ids });
    });
  }

  // After a change of customer (or of the default table): the table again,
  // and every line repriced under it, in turn with the scans.
  function applyTable() {
    var seq = ++tableSeq;
    scanQueue = scanQueue.then(function () {
      var ids = state.cart.map(function (item) { return item.id; });
      return resolveTable(ids).then(function (reply) {
        if (seq !== tableSeq) return;
        state.table = tableOf(reply);
        state.cart.forEach(function (item) {
          if (item.variacaoId) return;
          var p = priceIn(reply, item.id);
          if (p !== null) item.preco = p;
          else if (!state.table) item.preco = item.precoBase;
        });
        renderCustomer();
        renderCart();
      }, function (error) {
        if (seq === tableSeq) toast(TEXT.tableFail + errorText(error), 'error', 5000);
      });
    });
    return scanQueue;
  }

  // The product with its price under the sale's table (PRECO_VENDA), its own
  // kept as PRECO_BASE; null when the back end does not price it.
  function priced(product) {
    if (!state.table || !product || product.ID === undefined || product.ID === null) return Promise.resolve(product);
    return invoke('price-table-resolve', { tableId: state.table.id, produtos: [product.ID] }).then(function (reply) {
      var p = priceIn(reply, product.ID);
      if (p === null) return null;
      return Object.assign({}, product, { PRECO_VENDA: p, PRECO_BASE: product.PRECO_VENDA });
    });
  }

  function requireOpen() {
    if (state.open) return true;
    noticeWhile('whileClosed', TEXT.cashClosed, 'error', 4000);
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
    if (state.table) {
      var shown = state.results;
      invoke('price-table-resolve', { tableId: state.table.id, produtos: shown.map(function (r) { return r.ID; }) }).then(function (reply) {
        if (state.results !== shown) return;
        Array.from(list.children).forEach(function (li, i) {
          var p = priceIn(reply, shown[i].ID);
          if (p !== null) li.querySelector('strong').textContent = brl(toCents(p));
        });
      }, function () {
        // The suggestions keep the products' own prices; the line added is priced again.
      });
    }
  }

  function highlightResult(delta) {
    if (state.results.length === 0) return;
    var n = state.results.length;
    state.resultIndex = (state.resultIndex + delta + n) % n;
    Array.from($('search-results').children).forEach(function (li, i) {
      li.classList.toggle('active', i === state.resultIndex);
    });
  }

  // The scale's weight, once: the next product sold takes it when the entry
  // names no quantity of its own.
  function takePendingWeight(quantity) {
    if (quantity !== null) return quantity;
    var weight = state.pendingWeight;
    state.pendingWeight = null;
    return weight;
  }

  function pickResult(index, quantity) {
    var row = state.results[index];
    quantity = takePendingWeight(quantity);
    hideResults();
    $('product-search').value = '';
    if (!requireOpen()) return;
    scanQueue = scanQueue.then(function () {
      return priced(row).then(function (product) {
        if (product) addProduct(product, quantity);
        else toast(TEXT.notFound, 'error', 4000);
      }, function (error) {
        toast(TEXT.tableFail + errorText(error), 'error', 5000);
      });
    });
  }

  // "3*789..." sells 3; "0,5*queijo" sells half a kilo. Stock keeps three
  // decimals, so "0,1234*queijo" is refused (`error`), never cut.
  function splitMultiplier(text) {
    var m = /^\s*(\d+(?:[.,]\d+)?)\s*\*\s*(.*)$/.exec(text);
    if (!m) return { quantity: null, term: text.trim(), error: '' };
    var read = window.QvNumber.quantity(m[1]);
    return { quantity: parseDecimal(m[1]), term: m[2].trim(), error: read.ok ? '' : read.error };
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
    if (parts.error) {
      toast(parts.error, 'error', 4000);
      input.select();
      return;
    }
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
    var scale13 = /^\d{13}$/.test(parts.term);
    scanQueue = scanQueue.then(function () {
      // A thirteen-digit code may be a scale label (its product and weight
      // or price); anything else, or a failed call, is an ordinary search.
      if (!scale13) return false;
      return invoke('hardware-parse-scale-barcode', parts.term).then(sellScaleLabel, function () { return false; });
    }).then(function (handled) {
      if (handled) return;
      var quantity = takePendingWeight(parts.quantity);
      return invoke('pdv-find-product', parts.term).then(function (product) {
        if (!product || typeof product !== 'object' || product.ID === undefined) {
          return invoke('product-variations-find', parts.term).then(function (row) {
            var sold = productOfVariation(row);
            if (sold) {
              addProduct(sold, quantity);
              return;
            }
            toast(TEXT.notFound, 'error', 4000);
            if (input.value === '') {
              input.value = parts.term;
              input.select();
            }
          }, function (error) {
            toast(errorText(error), 'error', 5000);
          });
        }
        return priced(product).then(function (inTable) {
          if (inTable) addProduct(inTable, quantity);
          else toast(TEXT.notFound, 'error', 4000);
        }, function (error) {
          toast(TEXT.tableFail + errorText(error), 'error', 5000);
        });
      }, function (error) {
        toast(errorText(error), 'error', 5000);
      });
    });
  }

  // True when the reply was a scale label (sold or warned about).
  function sellScaleLabel(reply) {
    if (!reply || reply.matched !== true) return false;
    var product = reply.product;
    if (!product || typeof product !== 'object' || product.ID === undefined || product.ID === null) {
      toast('Código de balança ' + String(reply.productCode) + ' não vinculado a nenhum produto.', 'warning', 5000);
      return true;
    }
    var quantity = typeof reply.quantity === 'number' && isFinite(reply.quantity) && reply.quantity > 0 ? reply.quantity : 1;
    return priced(product).then(function (inTable) {
      if (!inTable) {
        toast(TEXT.notFound, 'error', 4000);
        return true;
      }
      addProduct(inTable, quantity);
      toast('Etiqueta de balança: ' + String(product.DESCRICAO || '') + ' (' + window.QvFormat.number(quantity, 3) + ')', 'success');
      return true;
    }, function (error) {
      toast(TEXT.tableFail + errorText(error), 'error', 5000);
      return true;
    });
  }

  // ---- company logo --------------------------------------------------------

  // The shop's logo in the header: the copy the settings keep for every
  // terminal (the logo file itself usually lies on the server's disk).
  // Without one, or when it cannot be read, the header goes without.
  function loadLogo() {
    invoke('read-image-data-url', null).then(function (url) {
      if (typeof url !== 'string' || url.indexOf('data:image/') !== 0) return;
      $('pdv-logo').src = url;
      $('pdv-logo').hidden = false;
    }, function () {});
  }

  // ---- drawer and scale ----------------------------------------------------

  function loadPeripherals() {
    return invoke('hardware-get-config').then(function (config) {
      state.peripherals = config && typeof config === 'object' ? config : null;
    }, function () {
      state.peripherals = null;
    }).then(function () {
      var p = state.peripherals;
      $('btn-drawer').hidden = !(p && p.drawerEnabled === true);
      $('btn-scale').hidden = !(p && p.scaleSerialEnabled === true);
    });
  }

  function openDrawer() {
    invoke('hardware-open-drawer', {}).then(function (reply) {
      if (reply && reply.success === true) toast('Comando de abertura enviado para a gaveta.', 'success');
      else toast(reply && typeof reply.message === 'string' && reply.message ? reply.message : 'Não foi possível abrir a gaveta.', 'error', 5000);
    }, function (error) {
      toast('Erro na gaveta: ' + errorText(error), 'error', 5000);
    });
  }

  function readScale() {
    invoke('hardware-read-scale', {}).then(function (reply) {
      var kg = reply && reply.success === true ? reply.weightKg : null;
      if (typeof kg === 'number' && isFinite(kg) && kg > 0) {
        state.pendingWeight = kg;
        toast('Peso lido da balança: ' + window.QvNumber.format(kg, 'quantity', 3) + ' kg. Escaneie ou digite o produto.', 'success', 5000);
        focusSearch();
        return;
      }
      toast(reply && typeof reply.message === 'string' && reply.message ? reply.message : 'Peso zerado ou balança sem leitura.', 'warning', 5000);
    }, function (error) {
      toast('Erro na balança: ' + errorText(error), 'error', 5000);
    });
  }

  // After a sale paid partly in cash, when this computer opens its drawer by
  // itself; the sale is done whatever the drawer answers.
  function autoOpenDrawer(cashCents) {
    var p = state.peripherals;
    if (!(cashCents > 0) || !p || p.drawerEnabled !== true || p.drawerAutoOpenCash !== true) return;
    invoke('hardware-open-drawer', {}).catch(function () {});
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
    var typed = $('quantity-input').value;
    var raw = parseDecimal(typed);
    var weighed = request.mode === 'edit' ? state.cart[request.index].pesavel : isWeighed(request.product);
    // Stock keeps three decimals: a fourth is refused here, never cut.
    var read = window.QvNumber.quantity(typed);
    if (isFinite(raw) && !read.ok) {
      setMessage('quantity-message', read.error);
      $('quantity-input').select();
      return;
    }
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
    var item = state.cart[state.selected];
    // A line of several scans or a weighing is more than one key's worth of
    // work to redo: it goes only after a yes. A single unit goes at once.
    if (!item.pesavel && item.quantidade <= 1) {
      removeItem(item);
      return;
    }
    var amount = item.pesavel
      ? qtyText(item.quantidade, true) + ' ' + (item.unidade || 'KG')
      : item.quantidade + ' unidades';
    confirmBox(TEXT.removeAsk + '"' + item.nome + '" (' + amount + ', ' + brl(lineCents(item)) + ')?').then(function (yes) {
      if (yes) removeItem(item);
      focusSearch();
    });
  }

  function removeItem(item) {
    var index = state.cart.indexOf(item);
    if (index < 0) return;
    state.cart.splice(index, 1);
    state.selected = Math.min(index, state.cart.length - 1);
    // A cart emptied line by line is no longer the loaded order's: the next
    // sale rung up would otherwise settle that order.
    if (state.cart.length === 0) state.origin = null;
    toast('Item removido: ' + item.nome, 'info');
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
    if (!allowedOrSay('cancelar_desconto', true, TEXT.noDiscount)) return;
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
    setMessage('client-search-message', '');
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
      setMessage('client-search-message', '');
      state.customers = [];
      return;
    }
    customerTimer = setTimeout(function () {
      invoke('db-search-customers', term).then(function (rows) {
        if (seq !== customerSeq) return;
        state.customers = Array.isArray(rows) ? rows : [];
        state.customerIndex = state.customers.length ? 0 : -1;
        renderCustomers();
        setMessage('client-search-message', state.customers.length ? '' : TEXT.noCustomer);
      }, function (error) {
        if (seq !== customerSeq) return;
        setMessage('client-search-message', '');
        toast(TEXT.customersFail + errorText(error), 'error', 5000);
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
    applyTable();
  }

  // ---- payment -------------------------------------------------------------

  function openPayment() {
    if (!requireOpen()) return;
    if (state.cart.length === 0) {
      toast(TEXT.emptyCart, 'error');
      return;
    }
    if (!allowedOrSay('vendas', true, TEXT.noSale)) return;
    hideResults();
    $('pay-total').textContent = brl(netCents());
    setMessage('payment-message', '');
    $('pay-aprazo').disabled = !state.customer;
    // A title's receipt here takes no store credit: what it sends has no member for it, and counting
    // the field would pass a part payment off as the whole.
    var credit = $('pay-credito-cliente');
    credit.disabled = !!state.account;
    if (state.account) credit.value = '';
    showCreditBalance();
    updatePayment();
    onPixAmount();
    openModal('payment-modal', leavePayment);
    $('pay-dinheiro').focus();
    $('pay-dinheiro').select();
  }

  // ---- static PIX ------------------------------------------------------------

  function loadPixConfig() {
    return invoke('pix-local-config-get').then(function (config) {
      state.pix = config && typeof config === 'object' ? config : null;
    }, function () {
      state.pix = null;
    });
  }

  // A PIX payment needs a key to show its code: without one the sale is
  // refused before it is sent, and stays open.
  function pixAllowed(amounts) {
    if (!(amounts.pix > 0)) return Promise.resolve(true);
    return loadPixConfig().then(function () {
      if (pixReady()) return true;
      setMessage('payment-message', TEXT.pixNoKey);
      return false;
    });
  }

  function pixReady() {
    var c = state.pix;
    return !!(c && Number(c.ATIVO) === 1 && typeof c.CHAVE_PIX === 'string' && c.CHAVE_PIX.trim() !== '');
  }

  function hidePixQr() {
    if (state.pixTimer) clearTimeout(state.pixTimer);
    state.pixTimer = null;
    state.pixSeq += 1;  // a reply still on its way is no longer wanted
    state.pixCode = '';
    $('pix-qr-box').hidden = true;
    $('pix-qr').textContent = '';
    $('pix-brcode').textContent = '';
  }

  // The PIX amount changed: the code of the new amount after a pause, or no box.
  function onPixAmount() {
    var typed = $('pay-pix').value;
    var amount = String(typed).trim() === '' ? 0 : parseDecimal(typed);
    hidePixQr();
    if (!isFinite(amount) || amount <= 0) return;
    var seq = state.pixSeq;
    state.pixTimer = setTimeout(function () {
      state.pixTimer = null;
      loadPixConfig().then(function () {
        if (seq !== state.pixSeq) return null;
        if (!pixReady()) {
          setMessage('payment-message', TEXT.pixNoKey);
          return null;
        }
        return invoke('pix-local-generate-qr', { valor: toCents(amount) / 100 });
      }).then(function (r) {
        if (seq !== state.pixSeq) return;
        if (!r || typeof r.svg !== 'string' || typeof r.brcode !== 'string') return;
        state.pixCode = r.brcode;
        // The SVG is the program's own drawing of the code; the code itself is text.
        $('pix-qr').innerHTML = r.svg;
        $('pix-brcode').textContent = r.brcode;
        $('pix-qr-box').hidden = false;
      }, function () {
        if (seq === state.pixSeq) hidePixQr();
      });
    }, PIX_DELAY_MS);
  }

  function copyPixCode() {
    var code = state.pixCode;
    if (!code) return;
    window.QvClipboard.copy(code).then(function (ok) {
      if (ok) toast(TEXT.pixCopied, 'success');
      else toast(TEXT.pixNotCopied, 'error');
    });
  }

  // Leaving the payment without a sale leaves no change on display.
  function leavePayment() {
    state.changeCents = 0;
    hidePixQr();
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
          var line = {
            id: item.id,
            codigo: item.codigo,
            nome: item.nome,
            quantidade: item.quantidade,
            preco: item.preco,
            precoBase: item.precoBase,
            tipo: item.tipo,
            estoqueAtual: item.estoqueAtual
          };
          if (item.variacaoId) line.variacaoId = item.variacaoId;
          return line;
        }),
        tabelaPrecoId: state.table ? state.table.id : null
      },
      desconto: state.discountCents / 100,
      pagamentos: pagamentos,
      troco: change / 100,
      cliente: state.customer ? { id: state.customer.id, nome: state.customer.nome } : null,
      parcelamento: plan || null,
      tabelaPrecoId: state.table ? state.table.id : null
    };
  }

  function paymentBusy(on) {
    state.busy = on;
    $('btn-payment-confirm').disabled = on;
  }

  function confirmPayment() {
    if (state.busy) return;
    if (state.account) {
      confirmAccountReceipt();
      return;
    }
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
    pixAllowed(amounts).then(function (allowed) {
      return allowed ? checkSessionUnchanged().then(function (same) { return same ? true : 'changed'; }) : false;
    }).then(function (same) {
      if (same === 'changed') {
        setMessage('payment-message', TEXT.sessionChanged);
        return null;
      }
      if (!same) return null;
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
        // The reply of an earlier sale whose own reply was lost, while this
        // cart differs: it went nowhere, so it stays, with its origin and
        // payments, for a confirmation that sends it under a new id.
        if (reply && reply.otherData === true) {
          var saleId = reply.earlier ? reply.earlier.saleId : undefined;
          var earlier = saleId === undefined || saleId === null || saleId === '' ? '' : ' (#' + saleId + ')';
          setMessage('payment-message', TEXT.earlierSale + earlier + TEXT.earlierSaleTail);
          return;
        }
        if (reply && reply.success === true) {
          saleDone(reply, change);
          autoOpenDrawer(amounts.dinheiro);
          return;
        }
        var message = reply && typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.saleFailed;
        showFailure('payment-message', message, reply && reply.uncertain === true ? TEXT.uncertain : '');
      }, function (error) {
        console.error('[PDV] Falha ao finalizar a venda:', error);
        if (refusedInWords(error)) showFailure('payment-message', rawErrorText(error));
        else setMessage('payment-message', TEXT.noReply);
      });
    }).catch(function (error) {
      showFailure('payment-message', rawErrorText(error) || TEXT.saleFailed);
    }).then(function () {
      paymentBusy(false);
    });
  }

  // ---- receivables received at the register --------------------------------
  // A customer's open title becomes the only cart line, priced at what is
  // still owed, and the payment dialog takes the money; the receipt goes
  // with a request id, so a reply lost on its way never receives twice.

  var accountsRun = null;

  function accountOpenCents(row) {
    return Math.max(0, toCents(row.VALOR_TOTAL) - toCents(row.VALOR_RECEBIDO));
  }

  function openAccounts() {
    closeModal('other-commands-modal');
    $('pdv-cr-search').value = '';
    openModal('contas-receber-modal-pdv');
    $('pdv-cr-search').focus();
    loadAccounts(null);
  }

  function loadAccounts(term) {
    if (!accountsRun) {
      var generation = 0;
      accountsRun = function (work) {
        generation += 1;
        var mine = generation;
        return work().then(function (v) { return mine === generation ? { v: v } : null; },
          function (e) { if (mine === generation) throw e; return null; });
      };
    }
    setMessage('pdv-cr-message', '');
    return accountsRun(function () { return invoke('get-ultimas-contas-receber', term); }).then(function (got) {
      if (!got) return;
      var rows = Array.isArray(got.v) ? got.v : [];
      var body = $('pdv-cr-rows');
      body.textContent = '';
      if (!rows.length) setMessage('pdv-cr-message', TEXT.accountsEmpty);
      rows.forEach(function (r) {
        var tr = document.createElement('tr');
        tr.dataset.id = String(r.ID);
        cell(tr, r.NOME_CLIENTE || '');
        var desc = cell(tr, r.DESCRICAO || '');
        if (Number(r.ID_RECORRENTE) > 0) {
          var small = document.createElement('small');
          small.textContent = ' (Recorrente)';
          desc.appendChild(small);
        }
        var open = cell(tr, brl(accountOpenCents(r)), 'col-num');
        if (Number(r.JUROS_TOTAL) > 0) {
          var interest = document.createElement('small');
          interest.className = 'block';
          interest.textContent = 'Juros por atraso: ' + brl(toCents(r.JUROS_TOTAL));
          open.appendChild(interest);
        }
        cell(tr, r.DATA_VENCIMENTO ? String(r.DATA_VENCIMENTO).slice(8, 10) + '/' + String(r.DATA_VENCIMENTO).slice(5, 7) + '/' +
          String(r.DATA_VENCIMENTO).slice(0, 4) : '');
        var td = document.createElement('td');
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'pdv-btn';
        b.dataset.action = 'receive';
        b.textContent = 'Receber';
        b.addEventListener('click', function () { receiveAccount(r); });
        td.appendChild(b);
        tr.appendChild(td);
        body.appendChild(tr);
      });
    }).catch(function () {
      $('pdv-cr-rows').textContent = '';
      setMessage('pdv-cr-message', TEXT.accountsFailed);
    });
  }

  function receiveAccount(row) {
    if (!state.open) {
      toast(TEXT.accountNeedsOpen, 'error', 4000);
      return;
    }
    closeModal('contas-receber-modal-pdv');
    clearSale(false);
    state.account = row;
    state.cart = [{ codigo: '', nome: 'Pagamento: ' + (row.DESCRICAO || '') + ' - ' + (row.NOME_CLIENTE || ''),
      preco: accountOpenCents(row) / 100, quantidade: 1, pesavel: false }];
    state.selected = 0;
    renderCart();
    openPayment();
  }

  // ---- subscriptions, from the receivables picker --------------------------

  var RR = {
    confirm: function (r) {
      return 'Excluir definitivamente a assinatura de ' + (r.NOME_CLIENTE || '') + ' para ' + (r.DESCRICAO_PRODUTO || '') +
        '? As contas já geradas serão mantidas.';
    },
    notDeleted: 'Não foi possível excluir a assinatura: ',
    deleted: 'Assinatura recorrente excluída definitivamente.',
    allDone: 'Todas as assinaturas ativas já possuem cobrança gerada para este mês.',
    generateFailed: 'Ocorreu um erro ao gerar as cobranças recorrentes.',
    generateRefused: 'Não foi possível gerar as cobranças recorrentes.',
    pick: 'É obrigatório selecionar um cliente e um produto.',
    quantity: 'Informe uma quantidade válida.',
    day: 'Informe um dia de vencimento entre 1 e 31.',
    warned: 'Assinatura salva, mas houve aviso ao gerar a cobrança do mês: ',
    charged: 'Assinatura salva e cobrança do mês gerada em Contas a Receber!',
    saved: 'Nova conta recorrente salva com sucesso!',
    notSaved: 'Ocorreu um erro ao salvar.',
    empty: 'Nenhuma assinatura recorrente cadastrada.',
    loadFailed: 'Não foi possível carregar as assinaturas recorrentes.'
  };

  function isoToBr(v) {
    var t = String(v || '');
    return /^\d{4}-\d{2}-\d{2}/.test(t) ? t.slice(8, 10) + '/' + t.slice(5, 7) + '/' + t.slice(0, 4) : '';
  }

  function openRecurringManager() {
    closeModal('contas-receber-modal-pdv');
    openModal('recorrentes-manager-modal', closeRecurringManager);
    loadRecurringManager();
  }

  function closeRecurringManager() {
    closeModal('recorrentes-manager-modal');
    openModal('contas-receber-modal-pdv');
    loadAccounts(null);
  }

  function loadRecurringManager() {
    var body = $('pdv-rr-rows');
    body.removeAttribute('data-loaded');
    setMessage('pdv-rr-message', '');
    return invoke('get-contas-recorrentes', {}).then(function (rows) {
      rows = Array.isArray(rows) ? rows : [];
      body.textContent = '';
      if (!rows.length) setMessage('pdv-rr-message', RR.empty);
      rows.forEach(function (r) {
        var tr = document.createElement('tr');
        tr.dataset.id = String(r.ID);
        cell(tr, r.NOME_CLIENTE || '');
        cell(tr, r.DESCRICAO_PRODUTO || '');
        cell(tr, r.QUANTIDADE, 'col-num');
        cell(tr, brl(toCents(Number(r.QUANTIDADE || 0) * Number(r.PRECO_VENDA || 0))), 'col-num');
        cell(tr, r.DIA_VENCIMENTO);
        cell(tr, r.ULTIMA_GERACAO ? isoToBr(r.ULTIMA_GERACAO) : 'Pendente');
        cell(tr, window.QvFormat.words(String(r.STATUS || '').trim()));
        var td = document.createElement('td');
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'pdv-btn';
        b.dataset.action = 'delete';
        b.textContent = 'Excluir';
        b.addEventListener('click', function () { deleteRecurring(r); });
        td.appendChild(b);
        tr.appendChild(td);
        body.appendChild(tr);
      });
      body.dataset.loaded = '1';
    }, function () {
      body.textContent = '';
      setMessage('pdv-rr-message', RR.loadFailed);
      body.dataset.loaded = '1';
    });
  }

  function deleteRecurring(r) {
    return confirmBox(RR.confirm(r)).then(function (yes) {
      if (!yes) return undefined;
      return invoke('delete-conta-recorrente', r.ID).then(function (reply) {
        if (!reply || reply.success !== true) {
          toast(RR.notDeleted + ((reply && reply.message) || ''), 'error', 5000);
          return undefined;
        }
        toast(RR.deleted, 'success');
        return loadRecurringManager();
      }, function (error) { toast(RR.notDeleted + errorText(error), 'error', 5000); });
    });
  }

  function generateRecurring() {
    var button = $('btn-pdv-rr-generate');
    button.disabled = true;
    return invoke('gerar-contas-recorrentes', {}).then(function (reply) {
      if (!reply || reply.success !== true) {
        toast(RR.generateRefused, 'error', 5000);
        return undefined;
      }
      var errors = Array.isArray(reply.errors) ? reply.errors : [];
      var count = Number(reply.generated) || 0;
      if (errors.length) toast('Geradas ' + count + ' cobrança(s) com ' + errors.length + ' aviso(s): ' + errors[0], 'warning', 6000);
      else if (count > 0) toast(count + ' cobrança(s) recorrente(s) gerada(s) com sucesso!', 'success');
      else toast(RR.allDone, 'info');
      return loadRecurringManager();
    }, function (e) { toast(window.QvFormat.refusal(e, RR.generateFailed), 'error', 5000); }).then(function () { button.disabled = false; });
  }

  // A search from two characters whose chosen row fills a hidden id.
  function recurringPicker(box, list, hidden, channel, label) {
    var seq = 0;
    $(box).addEventListener('input', function () {
      var term = $(box).value.trim();
      var mine = ++seq;
      $(hidden).value = '';
      $(list).textContent = '';
      if (term.length < 2) return;
      invoke(channel, term).then(function (rows) {
        if (mine !== seq) return;
        $(list).textContent = '';
        (Array.isArray(rows) ? rows : []).slice(0, 20).forEach(function (r) {
          var li = document.createElement('li');
          li.textContent = label(r);
          li.addEventListener('click', function () {
            $(box).value = String(r.NOME || r.DESCRICAO || '');
            $(hidden).value = String(r.ID);
            $(list).textContent = '';
          });
          $(list).appendChild(li);
        });
      }, function () { if (mine === seq) $(list).textContent = ''; });
    });
  }

  function openRecurringForm() {
    ['pdv-rc-cliente', 'pdv-rc-cliente-id', 'pdv-rc-produto', 'pdv-rc-produto-id'].forEach(function (id) { $(id).value = ''; });
    $('pdv-rc-cliente-list').textContent = '';
    $('pdv-rc-produto-list').textContent = '';
    $('pdv-rc-quantidade').value = '1';
    $('pdv-rc-dia').value = '10';
    setMessage('pdv-rc-message', '');
    openModal('recorrente-modal');
    $('pdv-rc-cliente').focus();
  }

  function saveRecurring() {
    var whole = function (id) {
      var t = $(id).value.trim();
      return /^-?\d+$/.test(t) ? Number(t) : NaN;
    };
    var quantidade = whole('pdv-rc-quantidade');
    var dia = whole('pdv-rc-dia');
    var problem = !$('pdv-rc-cliente-id').value || !$('pdv-rc-produto-id').value ? RR.pick
      : !(quantidade >= 1) ? RR.quantity : !(dia >= 1 && dia <= 31) ? RR.day : '';
    if (problem) {
      setMessage('pdv-rc-message', problem);
      return Promise.resolve();
    }
    var button = $('btn-pdv-rc-save');
    button.disabled = true;
    var data = { idCliente: $('pdv-rc-cliente-id').value, idProduto: $('pdv-rc-produto-id').value, quantidade: quantidade, diaVencimento: dia };
    return window.BusinessRequests.invoke('create-conta-recorrente', data).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error((reply && reply.message) || RR.notSaved);
      if (reply.generationError) toast(RR.warned + reply.generationError, 'warning', 6000);
      else if (Number(reply.generated) > 0) toast(RR.charged, 'success');
      else toast(RR.saved, 'success');
      closeModal('recorrente-modal');
      return loadRecurringManager();
    }).catch(function (error) {
      showFailure('pdv-rc-message', rawErrorText(error) || RR.notSaved);
    }).then(function () { button.disabled = false; });
  }

  function confirmAccountReceipt() {
    var account = state.account;
    var amounts = readPayments();
    if (!amounts) {
      setMessage('payment-message', TEXT.money);
      return;
    }
    if (!state.open) {
      setMessage('payment-message', TEXT.accountClosed);
      return;
    }
    var paid = paidOf(amounts);
    if (!(paid > 0)) {
      setMessage('payment-message', TEXT.accountNothing);
      return;
    }
    if (paid + state.discountCents > accountOpenCents(account)) {
      setMessage('payment-message', TEXT.accountAbove);
      return;
    }
    var pagamentos = { total: subtotalCents() / 100 };
    ['dinheiro', 'aPrazo', 'debito', 'credito', 'pix'].forEach(function (k) { pagamentos[k] = amounts[k] / 100; });
    var data = { conta: account, pagamentos: pagamentos, valorDesconto: state.discountCents / 100, sessionId: state.session.ID };
    setMessage('payment-message', '');
    paymentBusy(true);
    pixAllowed(amounts).then(function (allowed) {
      if (!allowed) return null;
      return window.BusinessRequests.invoke('receber-pagamento-conta', data);
    }).then(function (reply) {
      if (reply === null) return;
      // An earlier receipt of this title, whose reply was lost, went through:
      // this one was not sent. The title's balance shown is from before it,
      // so the title goes from the screen to be picked again as it is now;
      // a confirm here could receive the same money twice.
      if (reply && reply.otherData === true) {
        closeModal('payment-modal');
        clearSale(false);
        toast(TEXT.earlierReceipt, 'warning', 8000);
        return;
      }
      if (reply && reply.success === true) {
        autoOpenDrawer(amounts.dinheiro);
        accountDone(account, Math.max(0, paid - accountOpenCents(account)), amounts, state.discountCents);
        return;
      }
      var message = reply && typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.saleFailed;
      showFailure('payment-message', 'Erro: ' + message, reply && reply.uncertain === true ? TEXT.uncertain : '');
    }, function (error) {
      if (refusedInWords(error)) showFailure('payment-message', 'Erro: ' + rawErrorText(error));
      else setMessage('payment-message', TEXT.noReply);
    }).then(function () { paymentBusy(false); });
  }

  // An account receipt has no sale row to read back: its receipt lists one
  // line, "Recebimento: " and the title, with what was paid by each method.
  function accountReceipt(account, amounts, discountCents, change) {
    var pagamentos = {};
    var paid = 0;
    ['dinheiro', 'debito', 'credito', 'pix'].forEach(function (k) {
      if (amounts[k] > 0) pagamentos[k] = amounts[k] / 100;
      paid += amounts[k] > 0 ? amounts[k] : 0;
    });
    pagamentos.total = (paid + discountCents) / 100;
    return {
      cliente: { nome: account.NOME_CLIENTE || 'Diversos' },
      desconto: discountCents / 100,
      troco: change / 100,
      venda: { itens: [{ nome: 'Recebimento: ' + (account.DESCRICAO || ''), quantidade: 1, preco: (paid + discountCents) / 100 }] },
      pagamentos: pagamentos
    };
  }

  function accountDone(account, change, amounts, discountCents) {
    closeModal('payment-modal');
    clearSale(true);
    state.changeCents = change;
    state.lastSaleId = null;
    state.lastAccountReceipt = accountReceipt(account, amounts, discountCents, change);
    $('post-sale-id').textContent = 'Recebimento: ' + (account.DESCRICAO || '');
    $('post-sale-change').textContent = brl(change);
    $('btn-print-receipt').disabled = false;
    $('btn-save-receipt-pdf').disabled = false;
    resetFiscalBox(false);
    openModal('post-sale-modal', newSale);
    $('btn-new-sale').focus();
    if (state.autoPrintReceipt) printAccountReceipt();
  }

  function saleDone(reply, change) {
    closeModal('payment-modal');
    state.changeCents = change;
    var origin = state.origin;
    clearSale(true);
    state.lastSaleId = reply.saleId === undefined || reply.saleId === null ? null : reply.saleId;
    state.lastAccountReceipt = null;
    settleOrigin(origin, state.lastSaleId);
    $('post-sale-id').textContent = state.lastSaleId === null ? '' : String(state.lastSaleId);
    $('post-sale-change').textContent = brl(change);
    $('btn-print-receipt').disabled = state.lastSaleId === null;
    $('btn-save-receipt-pdf').disabled = state.lastSaleId === null;
    resetFiscalBox(state.lastSaleId !== null);
    openModal('post-sale-modal', newSale);
    $('btn-new-sale').focus();
    if (state.autoPrintReceipt && state.lastSaleId !== null) printStoredReceipt(state.lastSaleId);
  }

  // ---- receipts ------------------------------------------------------------
  // The receipt is always printed from the sale as the database stored it
  // ("get-detalhes-venda"), never from what the screen still holds. A page
  // that comes back (no thermal printer routed, or it failed) is printed by
  // the bridge; a thermal print only needs its notice.

  // The one thing the sale row does not keep is the change: its cash row is
  // stored net of it. The receipt of the sale just made shows the cash the
  // customer handed over and the change given back.
  function storedSale(saleId) {
    return invoke('get-detalhes-venda', saleId).then(function (reply) {
      if (!reply || !reply.saleData) throw new Error(TEXT.receiptMissing);
      var saleData = reply.saleData;
      if (saleId === state.lastSaleId && state.changeCents > 0) {
        var pagamentos = saleData.pagamentos && typeof saleData.pagamentos === 'object' ? saleData.pagamentos : {};
        var cashCents = Math.round((Number(pagamentos.dinheiro) || 0) * 100);
        pagamentos.dinheiro = (cashCents + state.changeCents) / 100;
        saleData.pagamentos = pagamentos;
        saleData.troco = state.changeCents / 100;
      }
      return saleData;
    });
  }

  function printReceipt(saleData) {
    toast(TEXT.printing, 'info');
    return invoke('handle-print-receipt', saleData).then(function (reply) {
      if (!reply || reply.success === false) {
        toast(TEXT.printError + (reply && reply.message ? reply.message : ''), 'error', 5000);
        return;
      }
      if (reply.mode === 'ESC_POS_RAW') toast(reply.message, 'success');
      else if (reply.mode === 'HTML_FALLBACK') toast(reply.message, 'warning', 5000);
      else if (typeof reply.message === 'string' && reply.message !== '') toast(reply.message, 'info');
    }, function (error) {
      toast(TEXT.printError + errorText(error), 'error', 5000);
    });
  }

  function printStoredReceipt(saleId) {
    if (state.printing) return Promise.resolve();
    state.printing = true;
    return storedSale(saleId).then(printReceipt, function (error) {
      toast(TEXT.printError + errorText(error), 'error', 5000);
    }).then(function () {
      state.printing = false;
    });
  }

  function printAccountReceipt() {
    if (state.printing || !state.lastAccountReceipt) return Promise.resolve();
    state.printing = true;
    return printReceipt(state.lastAccountReceipt).then(function () {
      state.printing = false;
    });
  }

  // The stored sale's receipt, or with no sale id the account receipt's.
  function saveReceiptPdf(saleId) {
    if (state.printing) return Promise.resolve();
    state.printing = true;
    var record = saleId === null ? Promise.resolve(state.lastAccountReceipt) : storedSale(saleId);
    return record.then(function (saleData) {
      return invoke('handle-save-receipt-pdf', saleData);
    }).then(function (reply) {
      if (reply && reply.success === true) toast(reply.message, 'success', 6000);
      else toast(TEXT.pdfError + (reply && reply.message ? reply.message : ''), 'error', 5000);
    }, function (error) {
      toast(TEXT.pdfError + errorText(error), 'error', 5000);
    }).then(function () {
      state.printing = false;
    });
  }

  // ---- NFC-e of the sale -----------------------------------------------------
  // Only when the cashier asks: the stored sale goes to the emission as it
  // was saved, once per sale (the sale is the request's entity, so a page
  // that lost the reply and asks again gets the same document back).

  // The after-sale dialog's and the sale details' NFC-e button and box.
  var NFCE_TARGETS = {
    postSale: { button: 'btn-emit-nfce', box: 'post-sale-fiscal' },
    details: { button: 'btn-sale-details-nfce', box: 'sale-details-fiscal' }
  };

  // In homologation without a certificate the emission is the simulated one,
  // said on the button; production never simulates.
  function fiscalMode() {
    return invoke('fiscal-get-company', {}).then(function (c) {
      var company = c && typeof c === 'object' ? c : {};
      return { simulate: String(company.ambiente || '').toUpperCase() !== 'PRODUCAO' && company.hasCertificado !== true };
    }, function () {
      return { simulate: false };
    });
  }

  function resetNfceTarget(target, enabled) {
    var box = $(target.box);
    box.textContent = '';
    box.hidden = true;
    var button = $(target.button);
    button.disabled = !enabled;
    button.textContent = TEXT.nfceButton;
    delete button.dataset.simulado;
    if (!enabled) return;
    fiscalMode().then(function (mode) {
      if (!mode.simulate) return;
      button.dataset.simulado = '1';
      button.textContent = TEXT.nfceSimulated;
    });
  }

  function resetFiscalBox(enabled) {
    resetNfceTarget(NFCE_TARGETS.postSale, enabled);
  }

  function fiscalLine(box, text, cls) {
    var p = document.createElement('p');
    p.className = 'post-sale-fiscal-line' + (cls ? ' ' + cls : '');
    p.textContent = text;
    box.appendChild(p);
  }

  function showNfceReply(box, reply) {
    box.textContent = '';
    if (!reply || typeof reply !== 'object') {
      fiscalLine(box, TEXT.nfceNoReply, 'error');
      return;
    }
    if (reply.success !== true) {
      if (window.FiscalRejectionModal && (reply.rejeicao || reply.meiNffRestriction)) {
        window.FiscalRejectionModal.renderInlineBanner(box, reply);
      } else {
        fiscalLine(box, typeof reply.message === 'string' && reply.message ? reply.message : TEXT.nfceNoReply, 'error');
      }
      return;
    }
    var simulated = reply.status === 'HOMOLOG_SIMULADA';
    if (simulated) fiscalLine(box, TEXT.nfceSimulationMark, 'warn');
    fiscalLine(box, 'NFC-e nº ' + reply.numero + ' — Série ' + reply.serie + ' (' +
      (NFCE_STATUS_LABELS[reply.status] || reply.status) + ')', 'ok');
    fiscalLine(box, 'Chave: ' + (reply.chaveAcesso || ''), 'key');
    if (reply.emContingencia === true) fiscalLine(box, TEXT.nfceContingency, 'warn');
    else fiscalLine(box, 'Protocolo: ' + (reply.protocolo || ''));
  }

  function printDanfe(documentId) {
    return invoke('fiscal-get-danfe', { id: documentId }).then(function (reply) {
      if (!reply || typeof reply.html !== 'string' || !window.openPrintHtmlWindow(reply.html, 'DANFE NFC-e')) {
        throw new Error(reply && reply.message ? reply.message : 'página vazia');
      }
    }).catch(function (error) {
      toast(TEXT.danfeError + errorText(error), 'error', 6000);
    });
  }

  function emitNfce(saleId, target) {
    if (state.emittingNfce || saleId === null) return Promise.resolve();
    state.emittingNfce = true;
    var where = target || NFCE_TARGETS.postSale;
    var button = $(where.button);
    var box = $(where.box);
    var simulate = button.dataset.simulado === '1';
    button.disabled = true;
    box.hidden = false;
    box.textContent = '';
    fiscalLine(box, TEXT.nfceEmitting);
    return storedSale(saleId).then(function (saleData) {
      var data = Object.assign({}, saleData, { vendaId: saleId, id: saleId });
      if (simulate) data.modoSimulado = true;
      return window.BusinessRequests.invoke('fiscal-emit-nfce', data);
    }).then(function (reply) {
      showNfceReply(box, reply);
      if (reply && reply.success === true && reply.id !== undefined && reply.id !== null) return printDanfe(reply.id);
      button.disabled = false;
      return undefined;
    }, function (error) {
      box.textContent = '';
      fiscalLine(box, rawErrorText(error) || TEXT.nfceNoReply, 'error');
      button.disabled = false;
    }).then(function () {
      state.emittingNfce = false;
    });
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
    if (!allowedOrSay('abrir_fechar_caixa', true, TEXT.noCashSession)) return;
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
      noticeWhile('whileClosed', TEXT.cashClosed, 'error');
      return;
    }
    if (!allowedOrSay('abrir_fechar_caixa', true, TEXT.noCashSession)) return;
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
      return loadClosingSummary(sessionId).catch(function () {
        // The message is on the dialog.
      });
    });
  }

  // The summary of the session into the closing dialog; rejects (with the
  // message shown) when it cannot be read.
  function loadClosingSummary(sessionId) {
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
      return r;
    }, function (error) {
      setMessage('cash-session-message', TEXT.summaryFail + errorText(error));
      throw error;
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
        printCashReceipt('movement', {
          TIPO: 'ABERTURA DE CAIXA',
          DATA_HORA: row.DATA_ABERTURA,
          VALOR: row.VALOR_ABERTURA,
          OBSERVACAO: 'Sessão #' + row.ID + ' — Operador: ' + (state.user ? state.user.nome : '')
        }, true);
      }
      return refreshSession().then(focusSearch);
    }, function (error) {
      console.error('[PDV] Erro ao abrir o caixa:', error);
      setMessage('cash-session-message', TEXT.openFail);
    }).then(function () {
      state.busy = false;
    });
  }

  // The question asked before a closing, or null when none is needed. With
  // the summary in sight a difference is named with both amounts the
  // cashier already sees. A blind closing never knows the expected amounts
  // (they are not even read), so it always asks the same thing, listing only
  // what was typed: asking only when something is off would tell the count.
  function closingQuestion(payload) {
    if (state.closingBlind) {
      var counts = payload.conferencia.map(function (line, i) {
        return BLIND_LABELS[i] + ' ' + brl(toCents(line.valorInformado));
      });
      return TEXT.closeBlindAsk + counts.join(', ') + TEXT.closeBlindTail;
    }
    if (!state.closingSummary) return null;
    var expected = toCents(numberOf(state.closingSummary.totalEsperadoEmCaixa));
    var counted = toCents(payload.valorInformado);
    if (counted === expected) return null;
    return (counted < expected ? TEXT.closeShortAsk : TEXT.closeOverAsk) + brl(Math.abs(counted - expected)) +
      TEXT.closeDiffAsk + brl(counted) + ', esperado ' + brl(expected) + TEXT.closeDiffTail;
  }

  function confirmClosing() {
    var payload = { sessionId: state.session.ID, usuarioId: state.user ? state.user.id : null };
    if (state.closingBlind) {
      var conferencia = [];
      for (var i = 0; i < BLIND_FIELDS.length; i += 1) {
        var typed = $(BLIND_FIELDS[i][1]).value;
        var value = typed.trim() === '' ? 0 : moneyValue(typed);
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
    // Money may have moved since the dialog opened (another terminal, a
    // service order): the difference is named against the drawer as it is
    // now. Should that read fail, the summary on screen stands.
    var current = state.closingBlind ? Promise.resolve() : loadClosingSummary(payload.sessionId).catch(function () {});
    current.then(function () {
      var question = closingQuestion(payload);
      if (!question) {
        sendClosing(payload);
        return;
      }
      return confirmBox(question).then(function (yes) {
        if (yes) {
          sendClosing(payload);
          return;
        }
        state.busy = false;
        var field = state.closingBlind ? $('blind-dinheiro') : $('cash-close-value');
        field.focus();
        field.select();
      });
    });
  }

  function sendClosing(payload) {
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
        printCashReceipt('fechamento', invoke('get-detalhes-fechamento', row.ID).then(function (details) {
          return { resumo: details && details.resumo };
        }), true);
      }
      return refreshSession().then(focusSearch);
    }, function (error) {
      console.error('[PDV] Erro ao fechar o caixa:', error);
      setMessage('cash-session-message', TEXT.closeFail);
      // Another terminal may have closed it: the page shows what it holds now.
      return checkSessionUnchanged().catch(function () { return false; });
    }).then(function () {
      state.busy = false;
    });
  }

  // A cash receipt (a movement or a closing). Right after an opening or a
  // closing the cash is already confirmed, and the failure says so; from the
  // dialogs it is a print error like any other.
  function printCashReceipt(kind, data, afterConfirm) {
    toast(TEXT.printing, 'info');
    return Promise.resolve(data).then(function (record) {
      return window.CashReceipts.print(kind, record);
    }).catch(function (error) {
      if (afterConfirm) toast(TEXT.printFail + errorText(error), 'warning', 5000);
      else toast(TEXT.printError + errorText(error), 'error', 5000);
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
      noticeWhile('whileClosed', m.needOpen, 'error', 4000);
      return;
    }
    // Without the leaf in the tree the financial flag decides, as it always did.
    if (!allowedOrSay('sangria_suprimento', !!(state.user && state.user.permFinanceiro === true), TEXT.noMovement)) return;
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
      var message = showFailure(m.message, reply && reply.message ? reply.message : m.fail);
      if (message !== TEXT.sessionChanged) {
        toast(message, 'error', 5000);
        return;
      }
      noticeWhile('whileClosed', message, 'error', 5000);
      // The session closed or changed behind the page: it shows the one there is now.
      return checkSessionUnchanged().catch(function () { return false; });
    }, function (error) {
      console.error('[PDV] Falha no movimento de caixa:', error);
      setMessage(m.message, m.fail);
    }).then(function () {
      state.busy = false;
    });
  }

  // ---- history of closings -------------------------------------------------

  function openCashHistory() {
    $('cash-history-start').value = window.QvDateField.fromIso(today());
    $('cash-history-end').value = window.QvDateField.fromIso(today());
    openModal('cash-history-modal');
    loadCashHistory();
  }

  function loadCashHistory() {
    var body = $('cash-history-body');
    var period = periodOf('cash-history-start', 'cash-history-end');
    if (!period) return;
    invoke('get-fechamentos-por-periodo', period).then(function (rows) {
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

  function statusLabel(status) {
    var stored = String(status || '').trim();
    return STATUS_LABELS[stored.toUpperCase()] || stored;
  }

  function openSalesHistory() {
    $('sales-history-start').value = window.QvDateField.fromIso(today());
    $('sales-history-end').value = window.QvDateField.fromIso(today());
    hideResults();
    openModal('sales-history-modal');
    loadSalesHistory();
  }

  // The history is read 200 sales at a time, newest first: the next page
  // when the mark under the table comes into view. A reply to an older
  // search is dropped.
  var HISTORY_PAGE = 200;

  function historyRow(row) {
    var tr = document.createElement('tr');
    tr.dataset.saleId = String(row.ID);
    cell(tr, row.ID);
    cell(tr, dateTimeText(row.DATA_VENDA));
    cell(tr, row.NOME_CLIENTE || TEXT.walkIn);
    cell(tr, brl(toCents(numberOf(row.VALOR_TOTAL))), 'col-num');
    cell(tr, statusLabel(row.STATUS));
    var td = cell(tr, '');
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'pdv-btn';
    button.textContent = 'Detalhes';
    button.addEventListener('click', function () { openSaleDetails(row); });
    td.appendChild(button);
    return tr;
  }

  // The next page starts below the last sale drawn, not a count of rows
  // down: a sale made while the user scrolls would shift a count by one.
  function historyPage(after) {
    var page = after ? { limit: HISTORY_PAGE, after: after } : { limit: HISTORY_PAGE, offset: 0 };
    return invoke('get-vendas-por-periodo', Object.assign({}, state.history.period, page));
  }

  // A page ({ rows, total }), or the whole period as a plain list.
  function historyRows(reply) {
    if (Array.isArray(reply)) return reply;
    return reply && Array.isArray(reply.rows) ? reply.rows : [];
  }

  function drawHistoryPage(reply) {
    var body = $('sales-history-body');
    var rows = historyRows(reply);
    var h = state.history;
    rows.forEach(function (row) { body.appendChild(historyRow(row)); });
    h.shown += rows.length;
    if (rows.length) h.last = rows[rows.length - 1].ID;
    if (!rows.length) h.total = Math.min(h.total, h.shown);
    body.setAttribute('data-total', String(h.total));
    body.setAttribute('data-drawn', String(h.shown));
    $('sales-history-more').textContent = h.shown < h.total ? TEXT.historyMore : '';
  }

  // A page that could not be read, unless a newer search took its place.
  function historyFailed(seq) {
    return function (error) {
      var h = state.history;
      if (seq !== h.seq) return;
      h.loading = false;
      toast(TEXT.historyFail + errorText(error), 'error', 5000);
    };
  }

  function loadMoreHistory() {
    var h = state.history;
    if (h.loading || h.shown >= h.total) return;
    var seq = h.seq;
    h.loading = true;
    historyPage(h.last).then(function (reply) {
      if (seq !== h.seq) return;
      h.loading = false;
      drawHistoryPage(reply);
      watchHistory();
    }, historyFailed(seq));
  }

  // Watched again after each page: a page that does not fill the dialog
  // asks for the next one at once.
  function watchHistory() {
    var h = state.history;
    if (typeof IntersectionObserver !== 'function') return;
    if (h.seen) h.seen.disconnect();
    h.seen = new IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; })) loadMoreHistory();
    }, { rootMargin: '0px 0px 200px 0px' });
    h.seen.observe($('sales-history-more'));
  }

  function loadSalesHistory() {
    var body = $('sales-history-body');
    var period = periodOf('sales-history-start', 'sales-history-end');
    if (!period) return Promise.resolve();
    var h = state.history;
    var seq = ++h.seq;
    h.period = period;
    h.loading = true;
    return historyPage(0).then(function (reply) {
      if (seq !== h.seq) return;
      h.loading = false;
      body.textContent = '';
      h.shown = 0;
      h.last = null;
      h.total = reply && typeof reply.total === 'number' ? reply.total : historyRows(reply).length;
      if (!historyRows(reply).length) {
        var empty = document.createElement('tr');
        cell(empty, TEXT.noHistory).colSpan = 6;
        body.appendChild(empty);
      }
      drawHistoryPage(reply);
      watchHistory();
    }, historyFailed(seq));
  }

  function openSaleDetails(row) {
    invoke('get-detalhes-venda', row.ID).then(function (reply) {
      var sale = (reply && reply.saleData) || {};
      state.detailsSale = { row: row, data: sale };
      var historico = sale.historico || {};
      var cliente = sale.cliente || {};
      $('sale-details-title').textContent = 'Venda nº ' + (historico.id === undefined ? row.ID : historico.id);
      // The back end names a sale without customer "Diversos" (its receipts
      // print that); the counter calls the walk-in customer by its own name.
      var walkIn = cliente.id === undefined || cliente.id === null;
      $('sale-details-head').textContent = dateTimeText(historico.data_venda || row.DATA_VENDA) + ' — Cliente: ' +
        (walkIn ? TEXT.walkIn : String(cliente.nome || TEXT.walkIn)) + ' — ' + statusLabel(historico.status || row.STATUS);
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
      var cancelled = String(row.STATUS || '').trim() === 'CANCELADA';
      $('btn-cancel-sale').disabled = cancelled;
      // Any completed sale may get its NFC-e here; a second one is refused by the emission.
      resetNfceTarget(NFCE_TARGETS.details, !cancelled);
      openModal('sale-details-modal');
      $('btn-sale-details-close').focus();
    }, function (error) {
      toast(TEXT.detailsFail + errorText(error), 'error', 5000);
    });
  }

  function cancelHistorySale() {
    var details = state.detailsSale;
    if (!details || state.busy) return;
    if (!allowedOrSay('cancelar_desconto', true, TEXT.noCancel)) return;
    confirmBox(TEXT.cancelAsk).then(function (yes) {
      if (!yes) return;
      state.busy = true;
      return window.BusinessRequests.invoke('cancelar-venda', String(details.row.ID)).then(function (reply) {
        if (reply && reply.success === true) {
          toast(TEXT.cancelOk, 'success');
          closeModal('sale-details-modal');
          return loadSalesHistory();
        }
        toast('Erro: ' + failureOf(reply && reply.message ? reply.message : '').message, 'error', 5000);
      }, function (error) {
        console.error('[PDV] Falha ao cancelar a venda:', error);
        toast(TEXT.cancelFail, 'error', 5000);
      }).then(function () {
        state.busy = false;
      });
    });
  }

  // ---- DAV and estimates (F2) ----------------------------------------------
  // The cart saved for later: a DAV (numbered pre-sale document, printed as an
  // A4 page) or an estimate. Neither moves stock or money.

  function cartLinesForDocument() {
    return state.cart.map(function (item) {
      return { id: item.id, nome: item.nome, preco: item.preco, quantidade: item.quantidade, tipo: item.tipo };
    });
  }

  function documentChoices() {
    return { dav: mayCheckout('dav', true), orcamento: mayCheckout('orcamento', true) };
  }

  function openSaveOperation() {
    if (state.cart.length === 0) {
      toast(TEXT.emptyDocument, 'error', 5000);
      return;
    }
    var may = documentChoices();
    if (!may.dav && !may.orcamento) {
      toast(TEXT.noDocument, 'error', 5000);
      return;
    }
    if (state.f2Mode === 'DAV' && may.dav) return saveDav();
    if (state.f2Mode === 'ORCAMENTO' && may.orcamento) return saveEstimate();
    $('btn-save-dav').hidden = !may.dav;
    $('btn-save-orcamento').hidden = !may.orcamento;
    setMessage('f2-operation-message', '');
    openModal('f2-operation-choice-modal');
    (may.dav ? $('btn-save-dav') : $('btn-save-orcamento')).focus();
  }

  function documentBusy(on) {
    state.busy = on;
    $('btn-save-dav').disabled = on;
    $('btn-save-orcamento').disabled = on;
  }

  function saveDav() {
    if (state.busy || state.cart.length === 0) return;
    var printAfter = $('f2-print-after').checked;
    var payload = {
      tipo: 'DAV',
      cliente: state.customer ? { id: state.customer.id, nome: state.customer.nome } : { id: null, nome: 'Diversos' },
      desconto: state.discountCents / 100,
      itens: cartLinesForDocument()
    };
    documentBusy(true);
    invoke('dav-create', payload).then(function (reply) {
      closeModal('f2-operation-choice-modal');
      toast('DAV ' + String(reply.numeroFormatado || '') + ' salvo com sucesso!', 'success', 6000);
      clearSale();
      if (printAfter && reply.id !== undefined && reply.id !== null) printDav(reply.id);
    }, function (error) {
      if ($('f2-operation-choice-modal').hidden) toast(errorText(error), 'error', 6000);
      else showFailure('f2-operation-message', errorText(error));
    }).then(function () {
      documentBusy(false);
    });
  }

  function printDav(id) {
    return invoke('dav-print', { id: id }).then(function (reply) {
      if (!reply || typeof reply.html !== 'string' || !window.openPrintHtmlWindow(reply.html, 'DAV')) {
        toast(TEXT.printError + TEXT.noPage, 'error', 5000);
      }
    }, function (error) {
      toast(TEXT.printError + errorText(error), 'error', 5000);
    });
  }

  function saveEstimate() {
    if (state.busy || state.cart.length === 0) return;
    var lines = cartLinesForDocument();
    var totalCents = state.cart.reduce(function (sum, item) { return sum + lineCents(item); }, 0);
    var customer = state.customer ? { id: state.customer.id, nome: state.customer.nome } : null;
    confirmBox(TEXT.estimateAsk).then(function (yes) {
      if (!yes) return;
      documentBusy(true);
      return invoke('salvar-orcamento', { itens: lines, cliente: customer, total: totalCents / 100 }).then(function (reply) {
        closeModal('f2-operation-choice-modal');
        var id = reply && reply.orcamentoId;
        toast('Orçamento #' + id + ' salvo com sucesso!', 'success', 6000);
        state.savedEstimate = {
          orcamentoId: id, numero: id, itens: lines, cliente: customer, total: totalCents / 100, data: new Date().toISOString()
        };
        clearSale();
        showSavedEstimate();
      }, function (error) {
        if ($('f2-operation-choice-modal').hidden) toast(errorText(error), 'error', 6000);
        else showFailure('f2-operation-message', errorText(error));
      }).then(function () {
        documentBusy(false);
      });
    });
  }

  function showSavedEstimate() {
    var saved = state.savedEstimate;
    $('orcamento-salvo-text').textContent = 'Orçamento #' + saved.orcamentoId;
    var grid = $('orcamento-salvo-grid');
    grid.textContent = '';
    gridLine(grid, 'Cliente', saved.cliente && saved.cliente.nome ? String(saved.cliente.nome) : 'Diversos');
    gridLine(grid, 'Itens', String(saved.itens.length));
    gridLine(grid, 'Total', brl(toCents(saved.total)), true);
    openModal('orcamento-salvo-modal');
    $('btn-print-orcamento').focus();
  }

  function printSavedEstimate() {
    var saved = state.savedEstimate;
    if (!saved || state.printing) return;
    state.printing = true;
    invoke('handle-print-orcamento', saved).then(function (reply) {
      if (reply && reply.success === false) throw new Error(reply.message || TEXT.noPage);
      // Without a thermal route (or when it refused the job) the page is printed here.
      if (reply && (reply.mode === 'HTML_PREVIEW' || reply.mode === 'HTML_FALLBACK') && typeof reply.html === 'string') {
        window.openPrintHtmlWindow(reply.html, 'Orçamento');
      }
      toast(TEXT.estimatePrinted, 'success', 4000);
    }).catch(function (error) {
      toast(TEXT.printError + errorText(error), 'error', 5000);
    }).then(function () {
      state.printing = false;
    });
  }

  // ---- other commands (F9): loading a DAV, a sales order or an estimate; the
  // exchange of goods has its own part below -----------------------------------

  function openOtherCommands() {
    $('btn-load-orcamento').hidden = !mayCheckout('orcamento', true);
    $('btn-open-exchange').hidden = !(state.exchangeEnabled && mayExchange());
    openModal('other-commands-modal');
    $('btn-load-dav-order').focus();
  }

  function padNumber(n) {
    var s = String(n === undefined || n === null ? '' : n);
    while (s.length < 10) s = '0' + s;
    return s;
  }

  function decimalComma(value) {
    return (toCents(numberOf(value)) / 100).toFixed(2).replace('.', ',');
  }

  function loadButton(row, onClick) {
    var td = document.createElement('td');
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'pdv-btn';
    button.textContent = 'Carregar';
    button.addEventListener('click', onClick);
    td.appendChild(button);
    row.appendChild(td);
  }

  function loadedItem(line) {
    var id = Number(line.id);
    var quantity = numberOf(line.quantidade);
    var price = toCents(numberOf(line.preco)) / 100;
    return {
      id: isFinite(id) ? id : 0,
      codigo: line.codigo === undefined || line.codigo === null || line.codigo === 'N/A' ? null : line.codigo,
      nome: line.nome === undefined || line.nome === null ? '' : String(line.nome),
      quantidade: quantity > 0 ? quantity : 1,
      preco: price,
      precoBase: price,
      tipo: String(line.tipo || 'Produto').trim().toUpperCase().indexOf('SERV') === 0 ? 'Serviço' : 'Produto',
      estoqueAtual: line.estoque === undefined ? null : line.estoque,
      // A stored line carries no unit: a fraction can only be a weighed product.
      pesavel: !!line.pesavel || Math.round(quantity) !== quantity,
      unidade: ''
    };
  }

  // The cart and the customer replaced by a stored document's; the discount
  // and the payments start again, and the sale is priced as any other.
  function replaceCart(lines, customer, origin) {
    if (!requireOpen()) return false;
    state.cart = lines.map(loadedItem);
    state.selected = state.cart.length - 1;
    state.discountCents = 0;
    state.changeCents = 0;
    state.customer = customer;
    state.origin = origin || null;
    PAYMENT_FIELDS.forEach(function (f) { $(f[1]).value = ''; });
    renderCustomer();
    renderCart();
    applyTable();
    return true;
  }

  function openLoadDavOrder() {
    closeModal('other-commands-modal');
    setMessage('load-dav-order-message', '');
    showLoadTab('davs');
    openModal('load-dav-order-modal');
    var body = $('load-davs-body');
    body.textContent = '';
    invoke('dav-list', { status: 'ABERTO', limit: 50 }).then(function (rows) {
      (Array.isArray(rows) ? rows : []).forEach(function (dav) {
        var row = document.createElement('tr');
        cell(row, padNumber(dav.NUMERO_DAV !== undefined && dav.NUMERO_DAV !== null ? dav.NUMERO_DAV : dav.ID));
        cell(row, dav.CLIENTE_NOME || '');
        cell(row, decimalComma(dav.VALOR_TOTAL), 'col-num');
        cell(row, dav.STATUS || '');
        loadButton(row, function () { loadDav(dav.ID); });
        body.appendChild(row);
      });
      if (!body.children.length) setMessage('load-dav-order-message', TEXT.noOpenDav);
    }, function (error) {
      showFailure('load-dav-order-message', errorText(error));
    });
    var orders = $('load-pedidos-body');
    orders.textContent = '';
    invoke('sales-orders-list', {}).then(function (rows) {
      (Array.isArray(rows) ? rows : []).filter(function (o) { return o && o.STATUS === 'ABERTO'; }).forEach(function (order) {
        var row = document.createElement('tr');
        cell(row, String(order.ID));
        cell(row, order.CLIENTE_NOME || '');
        cell(row, decimalComma(order.VALOR_TOTAL), 'col-num');
        cell(row, order.STATUS || '');
        loadButton(row, function () { loadSalesOrder(order.ID); });
        orders.appendChild(row);
      });
    }, function (error) {
      var row = document.createElement('tr');
      cell(row, TEXT.ordersFail + errorText(error));
      orders.appendChild(row);
    });
  }

  function showLoadTab(which) {
    ['davs', 'pedidos', 'os'].forEach(function (tab) {
      var on = tab === which;
      $('tab-' + tab).classList.toggle('active', on);
      $('tab-' + tab).setAttribute('aria-selected', on ? 'true' : 'false');
      $('panel-' + tab).hidden = !on;
    });
    if (which === 'os') {
      $('load-os-input').value = '';
      $('load-os-input').focus();
    }
  }

  // A service order billed at the counter: its lines and customer replace
  // the cart. The back end refuses a closed order and one already paid into.
  function loadServiceOrder() {
    setMessage('load-dav-order-message', '');
    var text = $('load-os-input').value.trim();
    var number = /^\d+$/.test(text) ? Number(text) : 0;
    if (!(number > 0)) {
      showFailure('load-dav-order-message', TEXT.osBadNumber);
      return Promise.resolve();
    }
    return invoke('os-get-for-pdv', { id: number }).then(function (reply) {
      var items = reply && Array.isArray(reply.itens) ? reply.itens : [];
      if (items.length === 0) {
        showFailure('load-dav-order-message', TEXT.osNoItems);
        return;
      }
      var order = reply.os || {};
      if (!replaceCart(items.map(storedLine), customerOf(order.ID_CLIENTE, order.CLIENTE_NOME), null)) return;
      closeModal('load-dav-order-modal');
      toast('OS #' + number + ' importada para o carrinho do PDV!', 'success', 4000);
    }, function (error) {
      showFailure('load-dav-order-message', TEXT.osFailed + errorText(error));
    });
  }

  function storedLine(row) {
    return {
      id: row.ID_PRODUTO === undefined || row.ID_PRODUTO === null ? 0 : row.ID_PRODUTO,
      codigo: row.CODIGO_BARRAS,
      nome: row.DESCRICAO,
      preco: row.PRECO_UNITARIO,
      quantidade: row.QUANTIDADE === undefined || row.QUANTIDADE === null ? 1 : row.QUANTIDADE,
      tipo: row.TIPO_ITEM || 'Produto',
      estoque: row.ESTOQUE_ATUAL,
      pesavel: Number(row.EH_PESAVEL || 0) !== 0
    };
  }

  function customerOf(id, name) {
    return id === undefined || id === null ? null : { id: id, nome: name || '' };
  }

  // The list was read when the dialog opened: another terminal may have sold
  // or cancelled the document since.
  function noLongerOpen(row) {
    return row.STATUS !== undefined && row.STATUS !== null && String(row.STATUS).trim().toUpperCase() !== 'ABERTO';
  }

  function loadDav(id) {
    invoke('dav-get', { id: id }).then(function (reply) {
      var items = reply && Array.isArray(reply.itens) ? reply.itens : [];
      if (items.length === 0) {
        showFailure('load-dav-order-message', TEXT.davNoItems);
        return;
      }
      var dav = reply.dav || {};
      if (noLongerOpen(dav)) {
        showFailure('load-dav-order-message', TEXT.davNotOpen);
        return;
      }
      if (!replaceCart(items.map(storedLine), customerOf(dav.ID_CLIENTE, dav.CLIENTE_NOME), null)) return;
      closeModal('load-dav-order-modal');
      toast('DAV ' + padNumber(dav.NUMERO_DAV || dav.ID) + ' carregado.', 'success', 4000);
    }, function (error) {
      showFailure('load-dav-order-message', errorText(error));
    });
  }

  // The sale takes only products of the catalogue, each on one line; the
  // back office stores free lines and a product on several lines. A repeated
  // product is summed into its first line; what the sale would refuse anyway
  // is refused here, before the cart is touched. Order lines carry no
  // variation, so the product alone names the line.
  function salesOrderLines(items) {
    var naming = function (text, name) { return text.replace('{item}', function () { return name || ''; }); };
    var lines = [];
    var lineOf = {};
    for (var i = 0; i < items.length; i += 1) {
      var line = storedLine(items[i]);
      var id = Number(line.id);
      if (!(id > 0)) return { error: naming(TEXT.orderFreeLine, line.nome) };
      var at = lineOf[id];
      if (at === undefined) {
        lineOf[id] = lines.length;
        lines.push(line);
        continue;
      }
      var kept = lines[at];
      if (toCents(numberOf(kept.preco)) !== toCents(numberOf(line.preco))) {
        return { error: naming(TEXT.orderPriceDiffers, kept.nome) };
      }
      kept.quantidade = Math.round((numberOf(kept.quantidade) + numberOf(line.quantidade)) * 1000) / 1000;
    }
    return { lines: lines };
  }

  function loadSalesOrder(id) {
    invoke('sales-orders-get', { id: id }).then(function (reply) {
      var items = reply && Array.isArray(reply.itens) ? reply.itens : [];
      if (items.length === 0) {
        showFailure('load-dav-order-message', TEXT.orderNoItems);
        return;
      }
      var order = reply.pedido || {};
      if (noLongerOpen(order)) {
        showFailure('load-dav-order-message', TEXT.orderNotOpen);
        return;
      }
      var lines = salesOrderLines(items);
      if (lines.error) {
        showFailure('load-dav-order-message', lines.error);
        return;
      }
      if (!replaceCart(lines.lines, customerOf(order.ID_CLIENTE, order.CLIENTE_NOME), { pedidoId: order.ID })) return;
      closeModal('load-dav-order-modal');
      toast('Pedido #' + order.ID + ' carregado.', 'success', 4000);
    }, function (error) {
      showFailure('load-dav-order-message', errorText(error));
    });
  }

  // A sold sales order is settled with its sale, which releases its reservation.
  function settleOrigin(origin, saleId) {
    if (!origin || !origin.pedidoId) return;
    invoke('sales-orders-status', { id: origin.pedidoId, status: 'FATURADO', saleId: saleId }).catch(function (error) {
      toast(TEXT.orderStayedOpen + errorText(error), 'error', 8000);
    });
  }

  function openLoadEstimate() {
    closeModal('other-commands-modal');
    if (!allowedOrSay('orcamento', true, TEXT.noDocument)) return;
    setMessage('load-orcamento-message', '');
    $('load-orcamento-input').value = '';
    openModal('load-orcamento-modal');
    $('load-orcamento-input').focus();
    var body = $('load-orcamento-body');
    body.textContent = '';
    invoke('buscar-orcamentos-pendentes', {}).then(function (rows) {
      (Array.isArray(rows) ? rows : []).forEach(function (o) {
        var row = document.createElement('tr');
        cell(row, String(o.ID));
        cell(row, dateTimeText(o.DATA_CRIACAO));
        cell(row, o.NOME_CLIENTE || 'Diversos');
        cell(row, brl(toCents(numberOf(o.VALOR_TOTAL))), 'col-num');
        loadButton(row, function () { loadEstimate(o.ID); });
        body.appendChild(row);
      });
    }, function (error) {
      showFailure('load-orcamento-message', errorText(error));
    });
  }

  function loadEstimate(number) {
    invoke('carregar-orcamento-por-id', number).then(function (reply) {
      var data = reply && reply.dados ? reply.dados : {};
      var items = Array.isArray(data.itens) ? data.itens : [];
      var c = data.cliente || {};
      if (!replaceCart(items, customerOf(c.id, c.nome), null)) return;
      closeModal('load-orcamento-modal');
      toast('Orçamento #' + number + ' carregado.', 'success', 4000);
    }, function (error) {
      showFailure('load-orcamento-message', errorText(error));
    });
  }

  function submitLoadEstimate() {
    var text = String($('load-orcamento-input').value || '').trim();
    if (!/^\d+$/.test(text) || Number(text) < 1) {
      showFailure('load-orcamento-message', TEXT.badEstimateNumber);
      return;
    }
    loadEstimate(Number(text));
  }

  // ---- keyboard ------------------------------------------------------------

  // ---- exchanges (F9) -------------------------------------------------------

  // Administrators, and users whose "troca_mercadorias" is on; a tree saved
  // before that leaf existed falls back to "cancelar_desconto".
  function mayExchange() {
    var tree = state.user && state.user.permissoes;
    var group = tree && typeof tree === 'object' && !Array.isArray(tree) ? tree.pdv : null;
    var hasLeaf = !!group && typeof group === 'object' && !Array.isArray(group) &&
      Object.prototype.hasOwnProperty.call(group, 'troca_mercadorias') && group.troca_mercadorias !== null;
    return hasLeaf ? mayCheckout('troca_mercadorias', false) : mayCheckout('cancelar_desconto', true);
  }

  // A business refusal arrives as the database layer's text; the cashier
  // reads the rule's own sentence.
  function plainRefusal(error) {
    return errorText(error).replace(/^erro Firebird: error: /, '');
  }

  function round3(q) {
    return Math.round(q * 1000 + (q >= 0 ? 1e-7 : -1e-7)) / 1000;
  }

  function qty3(q) {
    return String(round3(q)).replace('.', ',');
  }

  function saleLabel(row) {
    var name = typeof row.NOME_CLIENTE === 'string' && row.NOME_CLIENTE.trim() !== '' ? row.NOME_CLIENTE : 'Consumidor';
    return '#' + row.ID + ' — ' + name + ' — ' + brl(toCents(numberOf(row.VALOR_TOTAL)));
  }

  function resetExchange() {
    state.exchange = null;
    $('exchange-sale-id').value = '';
    $('exchange-sale-head').textContent = '';
    $('exchange-lines').textContent = '';
    $('exchange-resolution').value = 'VALE_CREDITO';
    $('exchange-reason').value = TEXT.exchangeReason;
    $('exchange-result').hidden = true;
    $('exchange-result').textContent = '';
    $('btn-exchange-confirm').disabled = true;
    setMessage('exchange-message', '');
  }

  function openExchange() {
    closeModal('other-commands-modal');
    if (!mayExchange()) {
      toast(TEXT.noExchange, 'error', 5000);
      return;
    }
    resetExchange();
    var picker = $('exchange-recent');
    picker.length = 1;
    openModal('exchange-modal');
    $('exchange-sale-id').focus();
    invoke('exchanges-lookup-sale', {}).then(function (reply) {
      var rows = reply && Array.isArray(reply.recentes) ? reply.recentes : [];
      rows.forEach(function (row) {
        var option = document.createElement('option');
        option.value = String(row.ID);
        option.textContent = saleLabel(row);
        picker.appendChild(option);
      });
    }, function (error) {
      setMessage('exchange-message', TEXT.exchangeRecentFail + plainRefusal(error));
    });
  }

  function lookupTypedExchangeSale() {
    var typed = String($('exchange-sale-id').value).trim();
    if (!/^\d{1,12}$/.test(typed) || Number(typed) < 1) {
      setMessage('exchange-message', TEXT.exchangeSaleNumber);
      return;
    }
    lookupExchangeSale(Number(typed));
  }

  // Loads a sale's lines; keepResult leaves the last exchange's summary shown.
  function lookupExchangeSale(id, keepResult) {
    setMessage('exchange-message', '');
    if (!keepResult) $('exchange-result').hidden = true;
    return invoke('exchanges-lookup-sale', { saleId: id }).then(function (reply) {
      var sale = reply && reply.venda && typeof reply.venda === 'object' ? reply.venda : null;
      if (!sale) throw new Error('Venda não encontrada.');
      state.exchange = { venda: sale, itens: Array.isArray(reply.itens) ? reply.itens : [] };
      $('exchange-sale-id').value = String(sale.ID);
      renderExchange();
    }, function (error) {
      state.exchange = null;
      $('exchange-lines').textContent = '';
      $('exchange-sale-head').textContent = '';
      $('btn-exchange-confirm').disabled = true;
      setMessage('exchange-message', plainRefusal(error));
    });
  }

  function renderExchange() {
    var sale = state.exchange.venda;
    var name = typeof sale.NOME_CLIENTE === 'string' && sale.NOME_CLIENTE.trim() !== '' ? sale.NOME_CLIENTE : 'Consumidor';
    var status = typeof sale.STATUS === 'string' ? sale.STATUS.trim() : '';
    $('exchange-sale-head').textContent = 'Venda #' + sale.ID + ' — ' + dateTimeText(sale.DATA_VENDA) + ' — ' + name +
      ' — ' + brl(toCents(numberOf(sale.VALOR_TOTAL))) + (status ? ' — ' + (STATUS_LABELS[status.toUpperCase()] || status) : '');
    var body = $('exchange-lines');
    body.textContent = '';
    state.exchange.itens.forEach(function (line, index) {
      var sold = numberOf(line.QUANTIDADE);
      var already = numberOf(line.QTD_JA_TROCADA);
      var available = Math.max(0, round3(sold - already));
      var row = document.createElement('tr');
      row.setAttribute('data-line', String(index));
      var pick = document.createElement('input');
      pick.type = 'checkbox';
      pick.className = 'exchange-pick';
      pick.setAttribute('aria-label', 'Trocar ' + String(line.DESCRICAO || 'Produto'));
      var qty = document.createElement('input');
      qty.type = 'text';
      qty.inputMode = 'decimal';
      qty.autocomplete = 'off';
      qty.className = 'exchange-qty';
      qty.setAttribute('data-quantity', '');
      qty.value = qty3(available);
      var back = document.createElement('input');
      back.type = 'checkbox';
      back.className = 'exchange-back';
      back.checked = true;
      back.setAttribute('aria-label', 'Volta Estoque');
      if (available <= 0) {
        pick.disabled = true;
        qty.disabled = true;
        back.disabled = true;
        row.className = 'disabled';
      }
      var c0 = document.createElement('td');
      c0.appendChild(pick);
      row.appendChild(c0);
      cell(row, String(line.DESCRICAO || 'Produto'));
      cell(row, qty3(sold), 'col-num');
      cell(row, qty3(already), 'col-num');
      var c4 = document.createElement('td');
      c4.className = 'col-num';
      c4.appendChild(qty);
      row.appendChild(c4);
      cell(row, brl(toCents(numberOf(line.PRECO_UNITARIO))), 'col-num');
      var c6 = document.createElement('td');
      c6.appendChild(back);
      row.appendChild(c6);
      body.appendChild(row);
    });
    $('btn-exchange-confirm').disabled = false;
  }

  function confirmExchange() {
    if (state.exchangeBusy || !state.exchange) return;
    var sale = state.exchange.venda;
    var itens = [];
    var rows = Array.from($('exchange-lines').querySelectorAll('tr[data-line]'));
    for (var i = 0; i < rows.length; i += 1) {
      var row = rows[i];
      if (!row.querySelector('.exchange-pick').checked) continue;
      var line = state.exchange.itens[Number(row.getAttribute('data-line'))];
      var typed = row.querySelector('.exchange-qty');
      var q = parseDecimal(typed.value);
      if (!isFinite(q) || q < 0) {
        setMessage('exchange-message', TEXT.exchangeQuantity + '"' + String(line.DESCRICAO || 'Produto') + '".');
        return;
      }
      // Stock keeps three decimals: a fourth is refused here, never cut.
      var read = window.QvNumber.quantity(typed.value);
      if (!read.ok) {
        setMessage('exchange-message', read.error);
        typed.focus();
        return;
      }
      if (q <= 0) continue;
      itens.push({ productId: line.ID_PRODUTO, quantidade: q, retornarEstoque: row.querySelector('.exchange-back').checked });
    }
    var saleCustomer = typeof sale.ID_CLIENTE === 'number' && sale.ID_CLIENTE > 0 ? sale.ID_CLIENTE : null;
    var chosen = state.customer && typeof state.customer.id === 'number' ? state.customer.id : null;
    var reason = String($('exchange-reason').value).trim();
    var request = {
      saleId: sale.ID,
      clienteId: saleCustomer !== null ? saleCustomer : chosen,
      tipoResolucao: $('exchange-resolution').value,
      motivo: reason === '' ? TEXT.exchangeReasonEmpty : reason,
      itens: itens,
      user: state.user
    };
    setMessage('exchange-message', '');
    state.exchangeBusy = true;
    $('btn-exchange-confirm').disabled = true;
    invoke('exchanges-create', request).then(function (reply) {
      var code = String(reply && reply.codigoVale || '');
      var result = $('exchange-result');
      result.textContent = 'Troca #' + reply.trocaId + ' registrada. Código do vale: ' + code + ' — Valor: ' +
        brl(toCents(numberOf(reply.valorDevolvido))) + (reply.creditadoCliente ? ' (crédito lançado para o cliente)' : '');
      result.hidden = false;
      var voucher = invoke('exchanges-print-voucher', { id: reply.trocaId }).then(function (printed) {
        if (printed && typeof printed.html === 'string') window.openPrintHtmlWindow(printed.html, 'Vale Troca ' + code);
      }, function (error) {
        toast(TEXT.exchangePrintFail + plainRefusal(error), 'error', 5000);
      });
      // What is left to return changed: the lines again, the summary kept.
      return voucher.then(function () { return lookupExchangeSale(sale.ID, true); });
    }, function (error) {
      setMessage('exchange-message', plainRefusal(error));
      $('btn-exchange-confirm').disabled = false;
    }).then(function () {
      state.exchangeBusy = false;
    });
  }

  var SHORTCUTS = {
    F1: openCustomerSearch,
    F2: openSaveOperation,
    F3: cancelSale,
    F4: openPayment,
    F5: openDiscount,
    F6: editQuantity,
    F7: removeSelected,
    F8: openSalesHistory,
    F9: openOtherCommands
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
    // The shell asks before the operator leaves (switching operator,
    // closing): the cart's items, and the cart kept as this operator's draft.
    window.pdvCartItems = function () { return state.cart.length; };
    window.pdvKeepDraft = function () { return drafts ? drafts.keep() : Promise.resolve(); };
    drafts = window.BusinessDrafts.attach({
      kind: 'pdv',
      capture: function () {
        return {
          itens: state.cart.map(function (item) { return Object.assign({}, item); }),
          cliente: state.customer,
          desconto: state.discountCents / 100,
          conta: state.account || null,
          orcamentoId: null,
          // The sales order the cart came from, settled with the sale.
          origem: state.origin,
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
            unidade: String(item.unidade || ''),
            variacaoId: variationId(item.variacaoId)
          };
        });
        state.customer = data.cliente && data.cliente.id !== undefined && data.cliente.id !== null ? data.cliente : null;
        // A receipt of an account in progress comes back as that receipt, not as a sale of its line.
        state.account = data.conta && typeof data.conta === 'object' && !Array.isArray(data.conta) ? data.conta : null;
        var order = data.origem && typeof data.origem === 'object' ? Number(data.origem.pedidoId) : 0;
        state.origin = isFinite(order) && order > 0 && Math.floor(order) === order ? { pedidoId: order } : null;
        state.changeCents = 0;
        state.discountCents = Math.max(0, toCents(numberOf(data.desconto)));
        var inputs = data.pagamentos && typeof data.pagamentos === 'object' ? data.pagamentos : {};
        PAYMENT_FIELDS.forEach(function (f) {
          $(f[1]).value = typeof inputs[f[1]] === 'string' ? inputs[f[1]] : '';
        });
        state.selected = state.cart.length - 1;
        renderCustomer();
        renderCart();
        applyTable();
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
    $('btn-drawer').addEventListener('click', openDrawer);
    $('btn-scale').addEventListener('click', readScale);

    $('payment-form').addEventListener('submit', function (event) {
      event.preventDefault();
      confirmPayment();
    });
    $('payment-form').addEventListener('input', updatePayment);
    $('pay-pix').addEventListener('input', onPixAmount);
    $('pix-brcode').addEventListener('click', copyPixCode);
    $('btn-payment-back').addEventListener('click', leavePayment);
    $('btn-new-sale').addEventListener('click', newSale);
    $('btn-print-receipt').addEventListener('click', function () {
      if (state.lastSaleId !== null) printStoredReceipt(state.lastSaleId);
      else if (state.lastAccountReceipt) printAccountReceipt();
    });
    $('btn-emit-nfce').addEventListener('click', function () {
      if (state.lastSaleId !== null) emitNfce(state.lastSaleId);
    });
    $('btn-save-receipt-pdf').addEventListener('click', function () {
      if (state.lastSaleId !== null || state.lastAccountReceipt) saveReceiptPdf(state.lastSaleId);
    });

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
      applyTable();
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
      printCashReceipt('movement', state.movementReply, false);
    });

    $('btn-cash-history-search').addEventListener('click', loadCashHistory);
    $('btn-cash-history-close').addEventListener('click', function () { closeModal('cash-history-modal'); });
    $('btn-cash-movement-close').addEventListener('click', function () { closeModal('cash-movement-modal'); });
    $('btn-cash-movement-print').addEventListener('click', function () {
      if (!state.detailsClosure) return;
      printCashReceipt('fechamento', { resumo: state.detailsClosure }, false);
    });

    $('btn-save-dav').addEventListener('click', saveDav);
    $('btn-save-orcamento').addEventListener('click', saveEstimate);
    $('btn-f2-close').addEventListener('click', function () { closeModal('f2-operation-choice-modal'); });
    $('btn-print-orcamento').addEventListener('click', printSavedEstimate);
    $('btn-orcamento-salvo-close').addEventListener('click', function () { closeModal('orcamento-salvo-modal'); });
    $('btn-load-dav-order').addEventListener('click', openLoadDavOrder);
    $('btn-load-orcamento').addEventListener('click', openLoadEstimate);
    $('btn-receive-account').addEventListener('click', openAccounts);
    $('btn-pdv-cr-close').addEventListener('click', function () { closeModal('contas-receber-modal-pdv'); });
    $('btn-pdv-cr-recorrentes').addEventListener('click', openRecurringManager);
    $('btn-pdv-rr-close').addEventListener('click', closeRecurringManager);
    $('btn-pdv-rr-generate').addEventListener('click', generateRecurring);
    $('btn-pdv-rr-new').addEventListener('click', openRecurringForm);
    $('btn-pdv-rc-save').addEventListener('click', saveRecurring);
    $('btn-pdv-rc-cancel').addEventListener('click', function () { closeModal('recorrente-modal'); });
    recurringPicker('pdv-rc-cliente', 'pdv-rc-cliente-list', 'pdv-rc-cliente-id', 'db-search-customers',
      function (r) { return String(r.NOME || ''); });
    recurringPicker('pdv-rc-produto', 'pdv-rc-produto-list', 'pdv-rc-produto-id', 'pdv-search-products',
      function (r) { return String(r.DESCRICAO || '') + ' - ' + brl(toCents(Number(r.PRECO_VENDA || 0))); });
    $('pdv-cr-search').addEventListener('input', function () {
      var term = $('pdv-cr-search').value.trim();
      if (term === '' || term.length >= 2) loadAccounts(term);
    });
    $('btn-other-commands-close').addEventListener('click', function () { closeModal('other-commands-modal'); });
    $('tab-davs').addEventListener('click', function () { showLoadTab('davs'); });
    $('tab-pedidos').addEventListener('click', function () { showLoadTab('pedidos'); });
    $('tab-os').addEventListener('click', function () { showLoadTab('os'); });
    $('load-os-form').addEventListener('submit', function (e) { e.preventDefault(); loadServiceOrder(); });
    $('btn-load-dav-order-close').addEventListener('click', function () { closeModal('load-dav-order-modal'); });
    $('load-orcamento-form').addEventListener('submit', function (event) {
      event.preventDefault();
      submitLoadEstimate();
    });
    $('btn-load-orcamento-close').addEventListener('click', function () { closeModal('load-orcamento-modal'); });
    $('btn-open-exchange').addEventListener('click', openExchange);
    $('btn-exchange-close').addEventListener('click', function () { closeModal('exchange-modal'); });
    $('btn-exchange-lookup').addEventListener('click', lookupTypedExchangeSale);
    $('exchange-sale-id').addEventListener('keydown', function (event) {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      lookupTypedExchangeSale();
    });
    $('exchange-recent').addEventListener('change', function () {
      var id = Number($('exchange-recent').value);
      if (id > 0) lookupExchangeSale(id);
    });
    $('exchange-form').addEventListener('submit', function (event) {
      event.preventDefault();
      confirmExchange();
    });

    $('btn-sales-history-search').addEventListener('click', loadSalesHistory);
    $('btn-sales-history-close').addEventListener('click', function () { closeModal('sales-history-modal'); });
    $('btn-sale-details-close').addEventListener('click', function () { closeModal('sale-details-modal'); });
    $('btn-sale-details-nfce').addEventListener('click', function () {
      if (state.detailsSale) emitNfce(state.detailsSale.row.ID, NFCE_TARGETS.details);
    });
    $('btn-cancel-sale').addEventListener('click', cancelHistorySale);
    $('btn-reprint-receipt').addEventListener('click', function () {
      var details = state.detailsSale;
      if (!details || state.printing) return;
      state.printing = true;
      printReceipt(details.data).then(function () {
        state.printing = false;
      });
    });
  }

  function start() {
    bind();
    // The frame is measured only once shown, and the window can be resized.
    if (typeof ResizeObserver === 'function') new ResizeObserver(fitTotals).observe(document.querySelector('.pdv-totals'));
    renderCustomer();
    renderCart();
    showSession();
    invoke('get-usuario-logado').then(function (user) {
      state.user = user && typeof user === 'object' ? user : null;
      $('operator-name').textContent = state.user && state.user.nome ? String(state.user.nome) : '—';
    }, function () {
      state.user = null;
    });
    loadPeripherals();
    loadLogo();
    loadPixConfig();
    invoke('pdv-config-get').then(function (config) {
      var table = config && config.TABELA_PRECO_PADRAO;
      state.defaultTableId = typeof table === 'number' && table > 0 ? table : null;
      if (state.defaultTableId) applyTable();
      relabelShortcuts(config);
      var f2 = config && typeof config.F2_OPERACAO_PADRAO === 'string' ? config.F2_OPERACAO_PADRAO.trim().toUpperCase() : '';
      state.f2Mode = f2 === 'DAV' || f2 === 'ORCAMENTO' ? f2 : 'PERGUNTAR';
      var exchange = config && config.HABILITAR_TROCA_F9;
      state.exchangeEnabled = !(exchange === 0 || exchange === false || exchange === '0');
      var auto = config && config.IMPRIMIR_RECIBO_AUTO;
      state.autoPrintReceipt = auto === 1 || auto === true || auto === '1';
    }, function () {
      // The buttons keep their built-in labels, and the sale the products' own prices.
    });
    refreshSession().then(function () {
      attachDrafts();
      focusSearch();
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
