// The back office ("Gestão"): four main tabs (cadastro, financeiro,
// relatorios, configuracoes), each with its sub-tabs; the sub-tabs
// "cadastros-avancados", "mov-comercial" and "config-pdv" hold panels chosen by pill buttons.
// Every sub-tab and pill is one row of SCREENS below, and nothing else decides
// what is shown: a row the user may not see is not drawn, a sub-tab with pills
// but no visible pill is not drawn, and a main tab without a visible sub-tab
// is hidden.
//
// Adding a screen (nothing else in this file changes):
//  1. A row in SCREENS: a sub-tab is { id, main, label, leaf, icon, activate };
//     a pill is { id, pill: 'config-pdv' | 'cadastros-avancados' | 'mov-comercial', label, leaf,
//     icon, activate }. leaf is the path of its permission below "gestao"
//     ('cadastros.produtos'); an optional fallback lists the leaves that grant
//     the row when a stored tree lacks its own leaf; icon a key of ICONS (add a drawn SVG path there
//     if none fits; never an emoji or a font); activate is called every time
//     the row is shown, the first time included: use screen('GestaoProducts',
//     'show'), which calls window.GestaoProducts.show() when the script exists.
//  2. Its container in gestao.html, inside its main tab's ".tab-panels":
//     <section class="tab-content" id="tab-content-<id>" hidden>...</section>
//     (a pill: <section class="pill-content" id="pill-content-<id>" hidden>
//     inside the ".pill-panels" of "tab-content-<pill>"). A missing container
//     is made empty here, so a screen may also build its markup itself.
//  3. Its script ui/screens/gestao/<name>.js, loaded in gestao.html with
//     <script src="<name>.js" defer> after gestao.js, defining the object
//     that activate names. Its styles go to gestao.css or its own sheet
//     (<link>); never a style element (the pages' nonce rule).
// A screen reaches the back end only through window.api and uses the helpers
// of window.Gestao (the logged user and its permissions, dialogs with the
// keyboard rules, the confirm question, busy buttons, latest-reply searches,
// pt-BR numbers). Its topic in the help drawer follows from its id (see
// shared/help/context-help.js); its help text lives in shared/help/help-catalog.js.
(function () {
  'use strict';

  var MAIN_TABS = ['cadastro', 'financeiro', 'relatorios', 'configuracoes'];
  // The coarse flag that stands for a main tab when the user has no back-office tree.
  var MAIN_FLAGS = { cadastro: 'permCadastro', financeiro: 'permFinanceiro', relatorios: 'permRelatorios', configuracoes: 'permConfig' };
  var USER_EVENT = 'gestao:user-loaded';

  function screen(objectName, method) {
    return function () {
      var target = window[objectName];
      if (target && typeof target[method] === 'function') return target[method].apply(target, arguments);
      return undefined;
    };
  }

  // Trees stored before a finance tab had its own key grant it through the
  // finance keys they did have.
  var FINANCE_FALLBACK = ['financeiro.contas_pagar', 'financeiro.contas_receber', 'financeiro.fluxo_caixa', 'financeiro.taxas_juros'];

  var SCREENS = [
    { id: 'dados-empresa', main: 'configuracoes', label: 'Dados da Empresa', leaf: 'configuracoes.dados_empresa', icon: 'building',
      activate: screen('GestaoCompany', 'show') },
    { id: 'impressora', main: 'configuracoes', label: 'Impressora', leaf: 'configuracoes.impressora', icon: 'printer',
      activate: screen('GestaoPrinters', 'show') },
    { id: 'perifericos', main: 'configuracoes', label: 'Periféricos & Caixa', leaf: 'configuracoes.perifericos', icon: 'plug',
      activate: screen('GestaoPeripherals', 'show') },
    { id: 'usuarios', main: 'configuracoes', label: 'Usuários', leaf: 'configuracoes.usuarios', icon: 'users',
      activate: screen('GestaoUsers', 'show') },
    { id: 'config-pdv', main: 'configuracoes', label: 'Configurações do PDV', leaf: 'configuracoes.config_pdv', icon: 'register' },
    { id: 'pdv-regras', pill: 'config-pdv', label: 'Regras & Atalhos do PDV', leaf: 'configuracoes.config_pdv', icon: 'keyboard',
      activate: screen('GestaoPdvSettings', 'showRules') },
    { id: 'busca-preco', pill: 'config-pdv', label: 'Busca-Preço (Terminal)', leaf: 'configuracoes.config_pdv', icon: 'barcode',
      activate: screen('GestaoPdvSettings', 'showPriceChecker') },
    { id: 'pix-local', pill: 'config-pdv', label: 'PIX Local (QR Offline)', leaf: 'configuracoes.config_pdv', icon: 'qr',
      activate: screen('GestaoPixLocal', 'show') },
    { id: 'perifericos-pdv', pill: 'config-pdv', label: 'Periféricos (Balança & Gaveta)', leaf: 'configuracoes.config_pdv', icon: 'plug',
      activate: screen('GestaoPeripherals', 'showPill') },
    { id: 'backup', main: 'configuracoes', label: 'Backup & Rede', leaf: 'configuracoes.backup', icon: 'database',
      activate: function () { screen('GestaoPairing', 'show')(); screen('GestaoBackup', 'show')(); screen('GestaoCloudBackup', 'show')(); } },
    { id: 'atualizacoes', main: 'configuracoes', label: 'Atualizações', leaf: 'configuracoes.atualizacoes', icon: 'refresh',
      activate: screen('GestaoUpdates', 'show') },
    { id: 'clientes', main: 'cadastro', label: 'Clientes', leaf: 'cadastros.clientes', icon: 'person',
      activate: screen('GestaoCustomers', 'show') },
    { id: 'produtos', main: 'cadastro', label: 'Produtos', leaf: 'cadastros.produtos', icon: 'box',
      activate: screen('GestaoProducts', 'show') },
    { id: 'fornecedores', main: 'cadastro', label: 'Fornecedores', leaf: 'cadastros.fornecedores', icon: 'truck',
      activate: screen('GestaoSuppliers', 'show') },
    { id: 'transportadoras', main: 'cadastro', label: 'Transportadoras e Veículos', leaf: 'cadastros.transportadoras', icon: 'truck',
      activate: screen('GestaoCarriers', 'show') },
    { id: 'compras-xml', main: 'cadastro', label: 'Entrada de Compras (XML NF-e / CT-e)', leaf: 'cadastros.compras_xml', icon: 'document',
      activate: screen('GestaoPurchases', 'show') },
    { id: 'alertas-estoque', main: 'cadastro', label: 'Estoque', leaf: 'cadastros.alertas_estoque', icon: 'alert',
      activate: screen('GestaoStock', 'show') },
    { id: 'tabelas-preco', main: 'cadastro', label: 'Tabelas de Preço', leaf: 'cadastros.tabelas_preco', icon: 'tag',
      activate: screen('GestaoPriceTables', 'show') },
    { id: 'mov-comercial', main: 'cadastro', label: 'Movimentação Comercial', leaf: 'cadastros.mov_comercial', icon: 'document' },
    { id: 'dav-documentos', pill: 'mov-comercial', label: 'DAV / DAV-OS', leaf: 'cadastros.mov_comercial', icon: 'document',
      activate: screen('GestaoDavPanel', 'show') },
    { id: 'trocas-vales', pill: 'mov-comercial', label: 'Trocas & Vales', leaf: 'cadastros.mov_comercial', icon: 'refresh',
      activate: screen('GestaoExchanges', 'show') },
    { id: 'cotacoes-pedidos', pill: 'mov-comercial', label: 'Cotações & Pedidos', leaf: 'cadastros.mov_comercial', icon: 'truck',
      activate: screen('GestaoCommercialOrders', 'show') },
    { id: 'cadastros-avancados', main: 'cadastro', label: 'Cadastros Avançados', leaf: 'cadastros.cadastros_avancados', icon: 'layers' },
    { id: 'grupos-campos', pill: 'cadastros-avancados', label: 'Grupos & Campos', leaf: 'cadastros.cadastros_avancados', icon: 'layers',
      activate: screen('GestaoCatalogAdvanced', 'show') },
    { id: 'kits-composicao', pill: 'cadastros-avancados', label: 'Kits & Composição', leaf: 'cadastros.cadastros_avancados', icon: 'box',
      activate: screen('GestaoComposition', 'show') },
    { id: 'alteracao-massa', pill: 'cadastros-avancados', label: 'Alteração em Massa', leaf: 'cadastros.cadastros_avancados', icon: 'edit',
      activate: screen('ProductBulkEdit', 'show') },
    { id: 'vendedores-metas', pill: 'cadastros-avancados', label: 'Vendedores & Metas', leaf: 'cadastros.cadastros_avancados', icon: 'users',
      activate: screen('GestaoSellersGoals', 'show') },
    { id: 'promocoes', pill: 'cadastros-avancados', label: 'Promoções', leaf: 'cadastros.cadastros_avancados', icon: 'percent',
      activate: screen('GestaoPromotions', 'show') },
    { id: 'fidelidade-credito', pill: 'cadastros-avancados', label: 'Fidelidade & Crédito', leaf: 'cadastros.cadastros_avancados', icon: 'star',
      activate: screen('GestaoLoyalty', 'show') },
    { id: 'etiquetas', pill: 'cadastros-avancados', label: 'Etiquetas', leaf: 'cadastros.cadastros_avancados', icon: 'tag',
      activate: screen('GestaoLabels', 'show') },
    { id: 'nutricao-balancas', pill: 'cadastros-avancados', label: 'Nutrição & Balanças', leaf: 'cadastros.cadastros_avancados', icon: 'scale',
      activate: screen('GestaoNutritionScales', 'show') },
    { id: 'lotes-series', pill: 'cadastros-avancados', label: 'Lotes & Séries', leaf: 'cadastros.cadastros_avancados', icon: 'barcode',
      activate: screen('GestaoLotsSerials', 'show') },
    { id: 'contas-pagar', main: 'financeiro', label: 'Contas a Pagar', leaf: 'financeiro.contas_pagar', icon: 'document',
      activate: screen('GestaoFinancialAccounts', 'showPayables') },
    { id: 'contas-receber', main: 'financeiro', label: 'Contas a Receber', leaf: 'financeiro.contas_receber', icon: 'financeiro',
      activate: screen('GestaoFinancialAccounts', 'showReceivables') },
    { id: 'fluxo-caixa', main: 'financeiro', label: 'Fluxo de Caixa', leaf: 'financeiro.fluxo_caixa', icon: 'relatorios',
      activate: screen('GestaoReports', 'showCashFlow') },
    { id: 'livro-caixa', main: 'financeiro', label: 'Livro Caixa', leaf: 'financeiro.livro_caixa', icon: 'financeiro',
      activate: screen('GestaoFinanceAdvanced', 'show') },
    { id: 'bancos-ofx', main: 'financeiro', label: 'Bancos & OFX', leaf: 'financeiro.bancos_ofx', fallback: FINANCE_FALLBACK, icon: 'bank',
      activate: screen('FinanceAdvanced', 'onTabActivated') },
    { id: 'cheques', main: 'financeiro', label: 'Cheques', leaf: 'financeiro.cheques', fallback: FINANCE_FALLBACK, icon: 'document',
      activate: screen('FinanceAdvanced', 'onTabActivated') },
    { id: 'cartoes-taxas', main: 'financeiro', label: 'Cartões & Taxas', leaf: 'financeiro.cartoes_taxas', fallback: FINANCE_FALLBACK, icon: 'card',
      activate: screen('FinanceAdvanced', 'onTabActivated') },
    { id: 'plano-contas', main: 'financeiro', label: 'Plano de Contas', leaf: 'financeiro.plano_contas', icon: 'document',
      activate: screen('GestaoChartOfAccounts', 'show') },
    { id: 'taxas-juros', main: 'financeiro', label: 'Taxas e Juros', leaf: 'financeiro.taxas_juros', icon: 'percent',
      activate: screen('GestaoFinanceSettings', 'show') },
    { id: 'operacoes', main: 'relatorios', label: 'Operações', leaf: 'relatorios.operacoes', icon: 'relatorios',
      activate: screen('GestaoReports', 'showOperations') },
    { id: 'faturamento-lucro', main: 'relatorios', label: 'Faturamento e lucro', leaf: 'relatorios.faturamento_lucro', icon: 'financeiro',
      activate: screen('GestaoReports', 'showRevenue') },
    { id: 'produtos-rel', main: 'relatorios', label: 'Produtos', leaf: 'relatorios.produtos', icon: 'box',
      activate: screen('GestaoReports', 'showProducts') },
    { id: 'mov-caixa-rel', main: 'relatorios', label: 'Movimento de caixa', leaf: 'relatorios.mov_caixa', icon: 'register',
      activate: screen('GestaoReports', 'showCashMovements') },
    { id: 'estoque-rel', main: 'relatorios', label: 'Estoque', leaf: 'relatorios.posicao_estoque', icon: 'box',
      activate: screen('GestaoStockReports', 'show') },
    { id: 'mov-estoque', main: 'relatorios', label: 'Movimentação de estoque', leaf: 'relatorios.mov_estoque', icon: 'refresh',
      activate: screen('GestaoStockReports', 'showMovements') },
    { id: 'analise-vendas', main: 'relatorios', label: 'Análise de vendas', leaf: 'relatorios.analise_vendas', icon: 'relatorios',
      activate: screen('GestaoReports', 'showAnalysis') }
  ];

  // Drawn icons, 24 x 24 strokes in the text colour.
  var ICONS = {
    cadastro: 'M4 4h16v16H4zM8 9h8M8 13h8M8 17h5',
    financeiro: 'M3 7h18v12H3zM3 11h18M7 15h3',
    relatorios: 'M3 3v18h18M8 17v-5M13 17V7M18 17v-8',
    configuracoes: 'M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
    building: 'M4 21V4h10v17M14 9h6v12M2 21h20M7 8h1M10 8h1M7 12h1M10 12h1M7 16h1M10 16h1M17 13h1M17 17h1',
    users: 'M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM22 21v-2a4 4 0 0 0-3-3.9M16 3.1a4 4 0 0 1 0 7.8',
    register: 'M4 10h16v10H4zM7 10V4h10v6M8 14h2M12 14h2M16 14h.01M8 17h8',
    keyboard: 'M2 6h20v12H2zM6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10',
    lock: 'M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4',
    close: 'M18 6L6 18M6 6l12 12',
    qr: 'M3 3h7v7H3zM14 3h7v7h-7zM3 14h7v7H3zM14 14h3v3h-3zM18 18h3v3h-3zM6 6h1v1H6zM17 6h1v1h-1zM6 17h1v1H6z',
    barcode: 'M3 5v14M6 5v14M10 5v14M13 5v14M17 5v14M21 5v14M8 5v14M19 5v14',
    database: 'M12 3c4.4 0 8 1.3 8 3s-3.6 3-8 3-8-1.3-8-3 3.6-3 8-3zM4 6v6c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12v6c0 1.7 3.6 3 8 3s8-1.3 8-3v-6',
    layers: 'M12 2l10 5-10 5L2 7zM2 12l10 5 10-5M2 17l10 5 10-5',
    box: 'M21 8l-9-5-9 5v8l9 5 9-5zM3 8l9 5 9-5M12 13v8',
    person: 'M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2M12 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z',
    truck: 'M1 4h14v12H1zM15 9h4l3 3v4h-7M5.5 19a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3zM18.5 19a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3z',
    tag: 'M20.6 13.4l-7.2 7.2a2 2 0 0 1-2.8 0L2 12V2h10l8.6 8.6a2 2 0 0 1 0 2.8zM7 7h.01',
    scale: 'M12 3v18M6 21h12M4 7h16M6 7l-3 7h6zM18 7l-3 7h6zM3 14a3 3 0 0 0 6 0M15 14a3 3 0 0 0 6 0',
    alert: 'M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0zM12 9v4M12 17h.01',
    document: 'M6 2h9l5 5v15H6zM14 2v6h6M9 13h8M9 17h8',
    edit: 'M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z',
    bolt: 'M13 2L4 14h7l-1 8 9-12h-7z',
    printer: 'M6 9V2h12v7M6 18H4a2 2 0 0 1-2-2v-5a2 2 0 0 1 2-2h16a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2h-2M6 14h12v8H6z',
    plug: 'M9 2v6M15 2v6M6 8h12v4a6 6 0 0 1-12 0zM12 18v4',
    link: 'M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7',
    refresh: 'M23 4v6h-6M1 20v-6h6M3.5 9a9 9 0 0 1 14.9-3.4L23 10M1 14l4.6 4.4A9 9 0 0 0 20.5 15',
    trash: 'M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6M10 11v6M14 11v6',
    plus: 'M12 5v14M5 12h14',
    check: 'M20 6L9 17l-5-5',
    percent: 'M19 5L5 19M6.5 9a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5zM17.5 20a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z',
    star: 'M12 2l3.1 6.3 6.9 1-5 4.9 1.2 6.8L12 17.8 5.8 21l1.2-6.8-5-4.9 6.9-1z',
    bank: 'M3 10l9-6 9 6M5 10v8M9.5 10v8M14.5 10v8M19 10v8M3 20h18',
    card: 'M2 5h20v14H2zM2 10h20M6 15h4'
  };

  var state = {
    user: null,
    mainTab: null,
    subTab: {},       // main tab -> shown sub-tab id
    pillOf: {},       // pill sub-tab -> shown pill id
    visible: {}       // row id -> shown to this user
  };
  var dialogs = [];   // open dialogs, topmost last

  function byId(id) {
    return document.getElementById(id);
  }

  // ---- Permissions -------------------------------------------------------

  function isAdmin(user) {
    var p = String(user && user.privilegio !== undefined && user.privilegio !== null ? user.privilegio : '').trim().toLowerCase();
    return p === 'administrador' || p === 'admin';
  }

  // A leaf counts when it is true or the integer 1, as the back end reads it.
  function pathGranted(tree, path) {
    var node = tree;
    var parts = String(path).split('.');
    for (var i = 0; i < parts.length; i += 1) {
      if (!node || typeof node !== 'object' || Array.isArray(node) || !Object.prototype.hasOwnProperty.call(node, parts[i])) return false;
      node = node[parts[i]];
    }
    return node === true || node === 1;
  }

  function pathPresent(tree, path) {
    var node = tree;
    var parts = String(path).split('.');
    for (var i = 0; i < parts.length; i += 1) {
      if (!node || typeof node !== 'object' || Array.isArray(node) || !Object.prototype.hasOwnProperty.call(node, parts[i])) return false;
      node = node[parts[i]];
    }
    return true;
  }

  // A tree without a "gestao" group says nothing about the back office (a
  // cashier's tree holds only its checkout leaves): the coarse flags decide.
  function hasGestaoTree(user) {
    var tree = user ? user.permissoes : null;
    if (!tree || typeof tree !== 'object' || Array.isArray(tree) || !Object.prototype.hasOwnProperty.call(tree, 'gestao')) return false;
    return !!tree.gestao && typeof tree.gestao === 'object' && !Array.isArray(tree.gestao);
  }

  function mainOf(row) {
    if (row.main) return row.main;
    var parent = rowById(row.pill);
    return parent ? parent.main : null;
  }

  function rowById(id) {
    for (var i = 0; i < SCREENS.length; i += 1) if (SCREENS[i].id === id) return SCREENS[i];
    return null;
  }

  function rowAllowed(row, user) {
    if (!user) return false;
    if (isAdmin(user)) return true;
    // Managing users is never a consequence of the coarse settings flag. The
    // tab follows its own leaf, not the administrator profile alone: the leaf
    // exists so that an administrator can hand user management to someone
    // else, and the user operations let that holder through.
    if (row.leaf === 'configuracoes.usuarios') return pathGranted(user.permissoes, 'gestao.configuracoes.usuarios');
    if (hasGestaoTree(user)) {
      if (row.fallback && !pathPresent(user.permissoes, 'gestao.' + row.leaf)) {
        return row.fallback.some(function (leaf) { return pathGranted(user.permissoes, 'gestao.' + leaf); });
      }
      return pathGranted(user.permissoes, 'gestao.' + row.leaf);
    }
    return user[MAIN_FLAGS[mainOf(row)]] === true;
  }

  function pillsOf(id) {
    return SCREENS.filter(function (r) { return r.pill === id; });
  }

  function computeVisibility(user) {
    var visible = {};
    SCREENS.forEach(function (row) {
      if (row.pill) visible[row.id] = rowAllowed(row, user);
    });
    SCREENS.forEach(function (row) {
      if (row.pill) return;
      var pills = pillsOf(row.id);
      var pillTab = !!byId('tab-content-' + row.id) && byId('tab-content-' + row.id).classList.contains('pill-tab');
      if (pills.length || pillTab) visible[row.id] = rowAllowed(row, user) && pills.some(function (p) { return visible[p.id]; });
      else visible[row.id] = rowAllowed(row, user);
    });
    return visible;
  }

  // ---- Drawing -----------------------------------------------------------

  function icon(name) {
    var svgNs = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('class', 'qv-icon');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', '20');
    svg.setAttribute('height', '20');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '2');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    svg.setAttribute('aria-hidden', 'true');
    var path = document.createElementNS(svgNs, 'path');
    path.setAttribute('d', ICONS[name] || ICONS.layers);
    svg.appendChild(path);
    return svg;
  }

  function labelled(button, row) {
    button.appendChild(icon(row.icon));
    var text = document.createElement('span');
    text.textContent = row.label;
    button.appendChild(text);
    return button;
  }

  function ensureContainer(row) {
    var id = row.pill ? 'pill-content-' + row.id : 'tab-content-' + row.id;
    var node = byId(id);
    if (node) return node;
    var parent = row.pill ? byId('tab-content-' + row.pill) : byId('main-tab-content-' + row.main);
    if (!parent) return null;
    var holder = parent.querySelector(row.pill ? '.pill-panels' : '.tab-panels') || parent;
    node = document.createElement('section');
    node.className = row.pill ? 'pill-content' : 'tab-content';
    node.id = id;
    node.hidden = true;
    holder.appendChild(node);
    return node;
  }

  function build() {
    MAIN_TABS.forEach(function (main) {
      var nav = byId('main-tab-content-' + main).querySelector('.sub-nav');
      nav.textContent = '';
      SCREENS.forEach(function (row) {
        if (row.main !== main || !state.visible[row.id]) return;
        ensureContainer(row);
        var link = document.createElement('button');
        link.type = 'button';
        link.className = 'sub-nav-link';
        link.setAttribute('data-tab', row.id);
        labelled(link, row);
        link.addEventListener('click', function () { show(row.id); });
        nav.appendChild(link);
      });
      var link = document.querySelector('.main-nav-link[data-main-tab="' + main + '"]');
      var any = !!nav.querySelector('.sub-nav-link');
      link.hidden = !any;
      var holder = link.querySelector('.main-nav-icon');
      if (holder && !holder.firstChild) holder.appendChild(icon(main));
    });
    SCREENS.forEach(function (row) {
      if (row.pill) return;
      var bar = byId('tab-content-' + row.id) ? byId('tab-content-' + row.id).querySelector('.mod-pill-bar') : null;
      if (!bar) return;
      bar.textContent = '';
      pillsOf(row.id).forEach(function (pill) {
        if (!state.visible[pill.id]) return;
        ensureContainer(pill);
        var button = document.createElement('button');
        button.type = 'button';
        button.className = 'mod-pill';
        button.setAttribute('data-pill', pill.id);
        button.setAttribute('role', 'tab');
        labelled(button, pill);
        button.addEventListener('click', function () { show(pill.id); });
        bar.appendChild(button);
      });
    });
    byId('gestao-empty').hidden = MAIN_TABS.some(function (m) {
      return !document.querySelector('.main-nav-link[data-main-tab="' + m + '"]').hidden;
    });
  }

  function firstVisible(predicate) {
    for (var i = 0; i < SCREENS.length; i += 1) if (state.visible[SCREENS[i].id] && predicate(SCREENS[i])) return SCREENS[i];
    return null;
  }

  function setActive(nodes, attribute, value) {
    nodes.forEach(function (n) {
      var on = n.getAttribute(attribute) === value;
      n.classList.toggle('active', on);
      if (on) n.setAttribute('aria-current', 'page');
      else n.removeAttribute('aria-current');
    });
  }

  function runActivation(row) {
    if (typeof row.activate !== 'function') return;
    try {
      row.activate(row.id);
    } catch (error) {
      console.error('[Gestão] Falha ao abrir "' + row.label + '":', error);
    }
  }

  // Shows a main tab, a sub-tab or a pill by its id; false when the user
  // may not see it. The row shown (and its shown pill) is activated.
  function show(id) {
    var main = MAIN_TABS.indexOf(id) >= 0 ? id : null;
    var row = main ? null : rowById(id);
    if (row && !state.visible[row.id]) return false;
    if (main) {
      var remembered = state.subTab[main] && state.visible[state.subTab[main]] ? rowById(state.subTab[main]) : null;
      row = remembered || firstVisible(function (r) { return r.main === main; });
      if (!row) return false;
    }
    if (!row) return false;
    var pill = null;
    if (row.pill) {
      pill = row;
      row = rowById(row.pill);
    } else if (pillsOf(row.id).length) {
      var kept = state.pillOf[row.id];
      pill = kept && state.visible[kept] ? rowById(kept) : firstVisible(function (r) { return r.pill === row.id; });
    }
    main = row.main;
    state.mainTab = main;
    state.subTab[main] = row.id;
    if (pill) state.pillOf[row.id] = pill.id;

    setActive(document.querySelectorAll('.main-nav-link'), 'data-main-tab', main);
    MAIN_TABS.forEach(function (m) { byId('main-tab-content-' + m).hidden = m !== main; });
    var container = byId('main-tab-content-' + main);
    // Only the shown sub-tab's link is active, across the hidden main tabs
    // too: the error reports name the screen by the first active link.
    setActive(document.querySelectorAll('.sub-nav-link'), 'data-tab', row.id);
    container.querySelectorAll('.tab-panels > .tab-content').forEach(function (panel) {
      panel.hidden = panel.id !== 'tab-content-' + row.id;
    });
    if (pill) {
      var holder = byId('tab-content-' + row.id);
      setActive(holder.querySelectorAll('.mod-pill'), 'data-pill', pill.id);
      holder.querySelectorAll('.pill-panels > .pill-content').forEach(function (panel) {
        panel.hidden = panel.id !== 'pill-content-' + pill.id;
      });
    }
    runActivation(row);
    if (pill) runActivation(pill);
    return true;
  }

  function bindMainLinks() {
    document.querySelectorAll('.main-nav-link').forEach(function (link) {
      link.addEventListener('click', function () { show(link.getAttribute('data-main-tab')); });
    });
  }

  // ---- Dialogs and keys --------------------------------------------------

  var FOCUSABLE = 'input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), [tabindex]:not([tabindex="-1"])';

  function focusables(dialog) {
    return Array.prototype.filter.call(dialog.querySelectorAll(FOCUSABLE), function (n) {
      return !n.hidden && n.offsetParent !== null;
    });
  }

  // Opens a dialog (an element with the class "gestao-modal"): focus on its
  // first field, Tab and Shift+Tab stay inside, Enter calls onSave (not in
  // a text area or on a button, which keep their own Enter), Esc calls
  // onClose or closes it. Dialogs stack; the keys act on the topmost.
  function openDialog(dialog, options) {
    if (typeof dialog === 'string') dialog = byId(dialog);
    if (!dialog) return;
    options = options || {};
    dialogs = dialogs.filter(function (d) { return d.node !== dialog; });
    dialogs.push({ node: dialog, onSave: options.onSave || null, onClose: options.onClose || null, back: document.activeElement });
    dialog.hidden = false;
    var first = options.focus ? (typeof options.focus === 'string' ? dialog.querySelector(options.focus) : options.focus) : null;
    first = first || focusables(dialog)[0];
    if (first) first.focus();
  }

  function closeDialog(dialog) {
    if (typeof dialog === 'string') dialog = byId(dialog);
    if (!dialog) return;
    var entry = null;
    dialogs = dialogs.filter(function (d) {
      if (d.node === dialog) entry = d;
      return d.node !== dialog;
    });
    dialog.hidden = true;
    if (entry && entry.back && typeof entry.back.focus === 'function' && document.contains(entry.back)) entry.back.focus();
  }

  function topDialog() {
    for (var i = dialogs.length - 1; i >= 0; i -= 1) {
      if (!dialogs[i].node.hidden) return dialogs[i];
    }
    return null;
  }

  function onKey(event) {
    var top = topDialog();
    if (!top) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      if (top.onClose) top.onClose();
      else closeDialog(top.node);
    } else if (event.key === 'Tab') {
      var list = focusables(top.node);
      if (!list.length) return event.preventDefault();
      var at = list.indexOf(document.activeElement);
      var next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
      event.preventDefault();
      list[next].focus();
    } else if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      var target = event.target;
      var tag = target && target.tagName ? target.tagName.toLowerCase() : '';
      if (tag === 'textarea' || tag === 'button' || tag === 'a' || target.hasAttribute('data-own-enter')) return;
      if (!top.onSave) return;
      event.preventDefault();
      top.onSave();
    }
  }

  var confirmState = null;

  // Asks a yes-or-no question in the page's own dialog: a promise of true
  // (confirmed) or false.
  function confirmAsk(text, confirmLabel) {
    var modal = byId('gestao-confirm-modal');
    byId('gestao-confirm-text').textContent = text;
    byId('gestao-confirm-yes').textContent = confirmLabel || 'Confirmar';
    if (confirmState) confirmState(false);
    return new Promise(function (resolve) {
      var settle = function (answer) {
        confirmState = null;
        closeDialog(modal);
        resolve(answer);
      };
      confirmState = settle;
      openDialog(modal, { onSave: function () { settle(true); }, onClose: function () { settle(false); }, focus: '#gestao-confirm-no' });
    });
  }

  function bindConfirm() {
    byId('gestao-confirm-yes').addEventListener('click', function () { if (confirmState) confirmState(true); });
    byId('gestao-confirm-no').addEventListener('click', function () { if (confirmState) confirmState(false); });
  }

  // ---- Helpers for the screens --------------------------------------------

  // Runs work() (a promise) with the button disabled until it settles.
  function busy(button, work) {
    if (button) button.disabled = true;
    var release = function () { if (button) button.disabled = false; };
    var p;
    try {
      p = Promise.resolve(work());
    } catch (error) {
      p = Promise.reject(error);
    }
    return p.then(function (v) { release(); return v; }, function (e) { release(); throw e; });
  }

  // A search that shows only its latest reply: run(fn) gives a promise that
  // never settles for a reply overtaken by a later run. So nothing that must
  // end (a busy button, a dialog's save) may wait on it.
  function latestOnly() {
    var generation = 0;
    return function (work) {
      generation += 1;
      var mine = generation;
      return new Promise(function (resolve, reject) {
        Promise.resolve().then(work).then(
          function (v) { if (mine === generation) resolve(v); },
          function (e) { if (mine === generation) reject(e); }
        );
      });
    };
  }

  // Typed numbers by the shared Brazilian reader: "1.234,56", "12,5", "12.5".
  function parseDecimal(text) {
    var read = window.QvNumber.parse(text);
    return read ? read.value : NaN;
  }

  function formatDecimal(value, places) {
    var n = Number(value);
    if (!isFinite(n)) return '';
    return n.toFixed(places === undefined ? 2 : places).replace('.', ',');
  }

  function errorText(error, fallback) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    return fallback || 'Erro desconhecido.';
  }

  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind || 'info');
  }

  // ---- Start ---------------------------------------------------------------

  function setUser(user) {
    state.user = user && typeof user === 'object' ? user : null;
    window.__gestaoUsuarioLogado = state.user;
    state.visible = computeVisibility(state.user);
    build();
    var start = state.mainTab && !byId('main-tab-content-' + state.mainTab).querySelector('.sub-nav-link') ? null : state.mainTab;
    var main = start || MAIN_TABS.filter(function (m) {
      return !document.querySelector('.main-nav-link[data-main-tab="' + m + '"]').hidden;
    })[0];
    MAIN_TABS.forEach(function (m) { byId('main-tab-content-' + m).hidden = true; });
    if (main) show(main);
    try {
      window.dispatchEvent(new CustomEvent(USER_EVENT, { detail: state.user }));
    } catch (e) {
      // Listeners fail on their own; the page goes on.
    }
  }

  function loadUser() {
    return window.api.invoke('get-usuario-logado').then(
      function (user) { setUser(user); },
      function (error) {
        console.error('[Gestão] Erro ao carregar usuário:', error);
        setUser(null);
      }
    );
  }

  window.Gestao = {
    show: show,
    reloadUser: loadUser,
    user: function () { return state.user; },
    isAdmin: function () { return isAdmin(state.user); },
    granted: function (path) { return isAdmin(state.user) || pathGranted(state.user && state.user.permissoes, path); },
    pathGranted: pathGranted,
    isAdminPrivilege: function (text) { return isAdmin({ privilegio: text }); },
    // What is shown now: { main, tab, pill }.
    current: function () {
      var tab = state.mainTab ? state.subTab[state.mainTab] || null : null;
      return { main: state.mainTab, tab: tab, pill: tab ? state.pillOf[tab] || null : null };
    },
    rows: function () {
      return SCREENS.map(function (r) {
        return { id: r.id, main: mainOf(r), pill: r.pill || null, label: r.label, leaf: r.leaf, visible: !!state.visible[r.id] };
      });
    },
    icon: icon,
    openDialog: openDialog,
    closeDialog: closeDialog,
    confirm: confirmAsk,
    busy: busy,
    latestOnly: latestOnly,
    parseDecimal: parseDecimal,
    formatDecimal: formatDecimal,
    errorText: errorText,
    toast: toast
  };

  function start() {
    bindMainLinks();
    bindConfirm();
    document.querySelectorAll('[data-icon]').forEach(function (holder) {
      if (!holder.firstChild && ICONS[holder.getAttribute('data-icon')]) holder.appendChild(icon(holder.getAttribute('data-icon')));
    });
    document.addEventListener('keydown', onKey, true);
    loadUser();
  }

  // The screens' scripts come after this one and run in their turn: the
  // user's reply may arrive before they have, and the first panel shown would
  // find no screen to load its list. Starting once every script of the page
  // has run (DOMContentLoaded follows the deferred scripts) avoids that.
  var started = false;
  function startOnce() {
    if (started) return;
    started = true;
    start();
  }
  if (document.readyState === 'complete') startOnce();
  else {
    document.addEventListener('DOMContentLoaded', startOnce);
    window.addEventListener('load', startOnce);
  }
})();
