// The food-service page: the map of tables and open comandas, the comanda
// modal with its launchers, and the delivery, iFood, waiter-app and registers
// tabs. It keeps no data of its own: every value comes from the back end and
// every write goes back through window.api. Names, addresses and notes reach
// this page from iFood orders and paired devices, and the page can call every
// channel, so every text is escaped (the apostrophe too) and no value is ever
// written into an inline handler: handlers read data attributes.
(function () {
  'use strict';

  var TABS = ['mesas', 'delivery', 'ifood', 'garcom', 'cadastros'];
  var LAN_REFRESH_MS = 350;
  var IFOOD_POLL_MS = 30000;
  var PAIR_LIFETIME_MS = 300000;
  var TOAST_MS = 4200;
  var TOAST_COLORS = { success: '#047857', error: '#b91c1c', warning: '#b45309', info: '#0f172a' };

  var state = {
    tables: [],
    comandas: [],
    sectors: [],
    addonGroups: [],
    pizzaConfig: { REGRA_PRECO: 'MAIOR_VALOR', MAX_SABORES: 4, BORDAS: [] },
    products: [],
    couriers: [],
    deliveries: [],
    activeComandaId: null,
    activeDetail: null,
    // The comanda whose people, fees and discount the fields were last filled from.
    filledComandaId: null,
    selectedPizzaFlavors: [],
    ifoodPollTimer: null,
    lanPairTimer: null,
    lanPairExpiresAt: 0,
    lanRefreshTimer: null
  };

  // ---- Helpers ----------------------------------------------------------

  function $(id) {
    return document.getElementById(id);
  }

  // The bridge's escaping, the apostrophe included: every text placed into markup goes through it.
  var esc = window.escapeHtml;

  function money(value) {
    return window.QvFormat.money(value);
  }

  var toastTimer = null;

  function toast(message, kind) {
    var box = $('food-toast');
    if (!box) return;
    box.textContent = String(message == null ? '' : message);
    box.style.background = TOAST_COLORS[kind] || TOAST_COLORS.success;
    box.dataset.kind = kind || 'success';
    box.hidden = false;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      box.hidden = true;
      toastTimer = null;
    }, TOAST_MS);
  }
  // The request keeper speaks through the page's banner.
  window.showToast = toast;

  function errorText(error) {
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(channel, payload) {
    return window.api.invoke(channel, payload === undefined ? {} : payload);
  }

  function arr(value) {
    return Array.isArray(value) ? value : [];
  }

  // Numbers from the back end, and typed ones read by the shared Brazilian
  // reader ("9,49", "1.234,56"), whatever the browser's language.
  function num(value, fallback) {
    if (value === '' || value === null || value === undefined) return fallback;
    if (typeof value === 'string') {
      var read = window.QvNumber.parse(value);
      return read ? read.value : fallback;
    }
    var n = Number(value);
    return isFinite(n) ? n : fallback;
  }

  // A count or a port typed into a field, as a whole number within its
  // bounds (the back end's own); an empty field is the form's default. A text
  // out of bounds stops the action with the reason before anything is sent.
  function wholeField(id, min, max, empty, label) {
    var field = $(id);
    if (String(field.value || '').trim() === '') return empty;
    var read = window.QvNumber.whole(field.value, min, max, label);
    if (!read.ok) {
      field.focus();
      throw new Error(read.error);
    }
    return read.value;
  }

  // A typed amount, percentage or quantity (a field marked data-money,
  // data-rate or data-quantity) by the shared reader; an empty field is
  // `empty`. A text it cannot read stops the action with the reason, as
  // the checkout does, instead of being sent as another amount.
  function typedNumber(id, empty) {
    var field = $(id);
    var read = window.QvNumber.read(field, empty);
    if (!read.ok) {
      field.focus();
      throw new Error(read.error);
    }
    return read.value;
  }

  // The forms with typed amounts check their own fields (the browser's check
  // would stop a refused amount in a bubble of its own, not in the page's
  // notice), so a required name is checked here too.
  function requiredText(id, message) {
    var text = trimmed(id);
    if (text === '') {
      $(id).focus();
      throw new Error(message);
    }
    return text;
  }

  function trimmed(id) {
    return String($(id).value || '').trim();
  }

  function present(value) {
    return value !== null && value !== undefined && value !== '';
  }

  function setBusy(button, busy) {
    if (button) button.disabled = !!busy;
  }

  // ---- Page frame and permissions ----------------------------------------

  function tabButton(name) {
    return document.querySelector('.food-tab-btn[data-tab="' + name + '"]');
  }

  function activateTab(name) {
    TABS.forEach(function (tab) {
      var on = tab === name;
      tabButton(tab).classList.toggle('active', on);
      $('tab-' + tab).classList.toggle('active', on);
    });
    loadTab(name);
  }

  function activeTab() {
    var button = document.querySelector('.food-tab-btn.active');
    return button ? button.dataset.tab : 'mesas';
  }

  function loadTab(name) {
    if (name === 'mesas') return loadDashboard();
    if (name === 'delivery') return loadDelivery();
    if (name === 'ifood') return loadIfood();
    if (name === 'garcom') return loadGarcom();
    if (name === 'cadastros') return loadCadastros();
    return Promise.resolve();
  }

  function isAdmin(user) {
    var privilege = user.privilegio !== undefined && user.privilegio !== null ? user.privilegio : user.PRIVILEGIO;
    var p = String(privilege == null ? '' : privilege).trim().toLowerCase();
    return p === 'administrador' || p === 'admin';
  }

  function visibleTabs(user) {
    if (isAdmin(user)) return { mesas: true, delivery: true, ifood: true, garcom: true, cadastros: true };
    var tree = user.permissoes && typeof user.permissoes === 'object' ? user.permissoes : {};
    var food = tree.food && typeof tree.food === 'object' && !Array.isArray(tree.food) ? tree.food : {};
    var granular = Object.keys(food).length > 0;
    var permCadastro = user.permCadastro === true;
    // A leaf grants as the back end reads it: true or the integer 1.
    var granted = function (v) { return v === true || v === 1; };
    var shown = {
      mesas: granular ? granted(food.mesas_comandas) : true,
      delivery: granular ? granted(food.delivery) : true,
      ifood: granular ? granted(food.ifood) : false,
      cadastros: granular ? (Object.prototype.hasOwnProperty.call(food, 'cadastros') ? granted(food.cadastros) : permCadastro) : permCadastro
    };
    shown.garcom = shown.cadastros || user.permConfig === true;
    return shown;
  }

  function applyPermissions(user) {
    if (!user || typeof user !== 'object') return;
    var shown = visibleTabs(user);
    TABS.forEach(function (tab) {
      tabButton(tab).hidden = !shown[tab];
    });
    $('btn-nova-balcao').hidden = !shown.mesas;
    $('btn-novo-selfservice').hidden = !shown.mesas;
    $('btn-novo-delivery').hidden = !shown.delivery;
    if (!shown[activeTab()]) {
      var first = TABS.filter(function (tab) { return shown[tab]; })[0];
      if (first) activateTab(first);
    }
  }

  // ---- Reference data ---------------------------------------------------

  function loadReferenceData() {
    return Promise.all([
      invoke('food-sectors-list'),
      invoke('food-addon-groups-list'),
      invoke('food-pizza-config-get'),
      invoke('db-get-products', { status: 'ativos' }).catch(function () { return []; })
    ]).then(function (replies) {
      state.sectors = arr(replies[0]);
      state.addonGroups = arr(replies[1]);
      state.pizzaConfig = replies[2] && typeof replies[2] === 'object' ? replies[2] : { REGRA_PRECO: 'MAIOR_VALOR', MAX_SABORES: 4, BORDAS: [] };
      state.products = arr(replies[3]).filter(function (p) {
        return num(p && p.ATIVO, 1) !== 0;
      });
      fillLaunchers();
      return true;
    }).catch(function (error) {
      console.error('Erro ao carregar referências Food:', error);
      return false;
    });
  }

  function productOptions() {
    var html = '<option value="">-- Selecionar produto do cadastro --</option>';
    state.products.forEach(function (p) {
      html += '<option value="' + esc(p.ID) + '" data-preco="' + esc(num(p.PRECO_VENDA, 0)) + '" data-nome="' + esc(p.DESCRICAO) + '">' +
        esc(p.DESCRICAO) + ' (' + esc(money(p.PRECO_VENDA)) + ')</option>';
    });
    return html;
  }

  function sectorOptions(fallback) {
    if (!state.sectors.length) return '<option value="">' + esc(fallback) + '</option>';
    return state.sectors.map(function (s) {
      return '<option value="' + esc(s.ID) + '">' + esc(s.NOME) + '</option>';
    }).join('');
  }

  function borders() {
    var list = arr(state.pizzaConfig && state.pizzaConfig.BORDAS);
    return list.length ? list : [{ nome: 'Sem Borda', preco: 0 }];
  }

  function pizzaRule() {
    var rule = state.pizzaConfig && state.pizzaConfig.REGRA_PRECO;
    return present(rule) ? String(rule) : 'MAIOR_VALOR';
  }

  function maxFlavours() {
    var n = num(state.pizzaConfig && state.pizzaConfig.MAX_SABORES, 0);
    return n > 0 ? n : 4;
  }

  function fillLaunchers() {
    var options = productOptions();
    $('li-produto').innerHTML = options;
    $('pz-sabor-select').innerHTML = options;
    $('li-setor').innerHTML = sectorOptions('Cozinha Geral');
    $('pz-setor').innerHTML = sectorOptions('Pizzaria');
    $('pz-borda').innerHTML = borders().map(function (b) {
      return '<option value="' + esc(b.nome) + '" data-preco="' + esc(num(b.preco, 0)) + '">' + esc(b.nome) + ' (+ ' + esc(money(num(b.preco, 0))) + ')</option>';
    }).join('');
    $('pz-max-label').textContent = String(maxFlavours());
    $('pz-regra-label').textContent = pizzaRule();
    if (!state.addonGroups.length) {
      $('li-addons-box').innerHTML = '<div class="food-small">Nenhum grupo de adicionais cadastrado (configure na aba Cadastros).</div>';
    } else {
      var html = '';
      state.addonGroups.forEach(function (g) {
        var addons = arr(g.ADICIONAIS);
        if (!addons.length) return;
        html += '<div class="mc-addon-title">' + esc(g.NOME) + '</div>';
        addons.forEach(function (a) {
          html += '<label class="mc-addon-line"><input type="checkbox" class="li-addon" data-nome="' + esc(a.NOME) + '" data-preco="' + esc(num(a.PRECO, 0)) +
            '"><span>' + esc(a.NOME) + '</span><span class="mc-addon-price">+ ' + esc(money(a.PRECO)) + '</span></label>';
        });
      });
      $('li-addons-box').innerHTML = html;
    }
    updatePizzaPreview();
  }

  // ---- Dashboard --------------------------------------------------------

  function loadDashboard() {
    var tipo = $('filtro-tipo-comanda').value || 'TODOS';
    return Promise.all([
      invoke('food-tables-list'),
      invoke('food-comandas-list', { status: 'ABERTAS', tipo: tipo }),
      invoke('food-kitchen-pending')
    ]).then(function (replies) {
      state.tables = arr(replies[0]);
      state.comandas = arr(replies[1]);
      var pending = arr(replies[2]);
      var occupied = state.tables.filter(function (t) { return t.STATUS_EFETIVO !== 'LIVRE'; }).length;
      $('stat-mesas-ocupadas').textContent = String(occupied);
      $('stat-mesas-livres').textContent = String(state.tables.length - occupied);
      $('stat-comandas-abertas').textContent = String(state.comandas.length);
      $('stat-pendentes-cozinha').textContent = String(pending.length);
      renderTables();
      renderComandas();
      return true;
    }).catch(function (error) {
      toast('Erro ao carregar painel Food: ' + errorText(error), 'error');
      return false;
    });
  }

  function renderTables() {
    var grid = $('tables-grid');
    if (!state.tables.length) {
      grid.innerHTML = '<div class="food-empty">Nenhuma mesa cadastrada. Adicione mesas em Cadastros.</div>';
      return;
    }
    grid.innerHTML = state.tables.map(function (t) {
      var status = String(t.STATUS_EFETIVO || 'LIVRE').toLowerCase();
      var badge = status === 'fechamento' ? 'Conta' : (status === 'ocupada' ? 'Ocupada' : 'Livre');
      var name = present(t.NOME) ? t.NOME : 'Mesa ' + t.NUMERO;
      var body;
      if (present(t.COMANDA_ID)) {
        body = '<div class="table-tile-line">Comanda ' + esc(t.COMANDA_CODIGO) + '</div>' +
          '<div class="table-tile-line">' + esc(present(t.GARCOM_NOME) ? t.GARCOM_NOME : 'Garçom') + ' • ' + esc(present(t.PESSOAS) ? t.PESSOAS : 1) +
          ' pess. • ' + esc(present(t.QTD_ITENS) ? t.QTD_ITENS : 0) + ' itens</div>' +
          '<div class="table-tile-total">' + esc(money(t.TOTAL_ATUAL)) + '</div>';
      } else {
        body = '<div class="table-tile-line">Capacidade: ' + esc(present(t.CAPACIDADE) ? t.CAPACIDADE : 4) + ' lugares</div>' +
          '<div class="table-tile-line">' + esc(present(t.SETOR) ? t.SETOR : 'Salão') + '</div>' +
          '<div class="table-tile-line food-small">Toque para abrir</div>';
      }
      return '<div class="table-tile ' + esc(status) + '" data-table-id="' + esc(t.ID) + '">' +
        '<div class="table-tile-head"><span>' + esc(name) + '</span><span class="table-badge">' + badge + '</span></div>' + body + '</div>';
    }).join('');
  }

  function renderComandas() {
    var body = $('tbody-comandas');
    if (!state.comandas.length) {
      body.innerHTML = '<tr><td colspan="8" class="food-empty">Nenhuma comanda aberta no momento.</td></tr>';
      return;
    }
    body.innerHTML = state.comandas.map(function (c) {
      var tipo = present(c.MESA_NOME) ? c.TIPO + ' (' + c.MESA_NOME + ')' : c.TIPO;
      var waiter = present(c.GARCOM_NOME) ? '<div class="food-small">Garçom: ' + esc(c.GARCOM_NOME) + '</div>' : '';
      var pending = num(c.PENDENTES_COZINHA, 0);
      var pendingPill = pending > 0 ? '<span class="pill pill-red">' + esc(pending) + ' pendente(s)</span>' : '<span class="pill pill-green">Enviado</span>';
      var statusPill = c.STATUS === 'FECHAMENTO' ? '<span class="pill pill-purple">FECHAMENTO</span>' : '<span class="pill pill-amber">ABERTA</span>';
      return '<tr><td><strong>' + esc(c.CODIGO) + '</strong></td><td>' + esc(tipo) + '</td><td>' + esc(present(c.CLIENTE_NOME) ? c.CLIENTE_NOME : '—') + waiter +
        '</td><td>' + esc(present(c.QTD_ITENS) ? c.QTD_ITENS : 0) + '</td><td>' + pendingPill + '</td><td><strong>' + esc(money(c.TOTAL_FINAL)) + '</strong></td><td>' +
        statusPill + '</td><td><button type="button" class="food-btn food-btn-sm" data-open-comanda="' + esc(c.ID) + '">Abrir</button></td></tr>';
    }).join('');
  }

  function tableClicked(id) {
    var table = state.tables.filter(function (t) { return String(t.ID) === String(id); })[0];
    if (!table) return;
    if (present(table.COMANDA_ID)) {
      openComanda(table.COMANDA_ID);
      return;
    }
    invoke('food-comanda-open', { tipo: 'MESA', idMesa: table.ID, taxaServicoPct: 10 }).then(function (reply) {
      if (reply && present(reply.id)) {
        toast('Comanda aberta na mesa!', 'success');
        loadDashboard();
        return openComanda(reply.id);
      }
      return undefined;
    }).catch(function (error) {
      toast('Erro ao abrir mesa: ' + errorText(error), 'error');
    });
  }

  // One question with one text field in the app's dialog; null when cancelled.
  function askText(title, label, check) {
    return window.QvDialog.form({ title: title, fields: [{ name: 'text', label: label, check: check }], yesLabel: 'Confirmar' })
      .then(function (values) { return values === null ? null : String(values.text).trim(); });
  }

  // The fee is read by the shared Brazilian reader; an empty field is no fee.
  function typedMoney(text) {
    if (String(text === undefined || text === null ? '' : text).trim() === '') return 0;
    var r = window.QvNumber.money(text);
    return r.ok && r.value >= 0 ? r.value : null;
  }

  var KIND_LABELS = { MESA: 'Mesa', BALCAO: 'Balcão', DELIVERY: 'Delivery', SELF_SERVICE: 'Self-Service', IFOOD: 'iFood' };

  function kindLabel(kind) {
    return KIND_LABELS[String(kind || '').toUpperCase()] || String(kind || '');
  }

  function moneyRefusal(text) {
    if (String(text === undefined || text === null ? '' : text).trim() === '') return '';
    var r = window.QvNumber.money(text);
    if (!r.ok) return r.error;
    return r.value < 0 ? 'A taxa não pode ser negativa.' : '';
  }

  function openNew(payload, message) {
    return invoke('food-comanda-open', payload).then(function (reply) {
      if (reply && present(reply.id)) {
        toast(typeof message === 'function' ? message(reply) : message, 'success');
        loadDashboard();
        return openComanda(reply.id);
      }
      return undefined;
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function newCounter() {
    return askText('Nova comanda de balcão', 'Nome do cliente ou identificador do balcão (opcional)').then(function (name) {
      if (name === null) return undefined;
      return openNew({ tipo: 'BALCAO', clienteNome: name, taxaServicoPct: 0 }, function (reply) {
        return 'Comanda Balcão ' + reply.codigo + ' aberta!';
      });
    });
  }

  // The fee is checked where it is typed: text that is no amount is refused
  // there, never sent as 0.
  function newDelivery() {
    return window.QvDialog.form({
      id: 'food-delivery-dialog',
      title: 'Novo Delivery',
      yesLabel: 'Criar pedido',
      fields: [
        { name: 'nome', label: 'Nome do cliente' },
        { name: 'endereco', label: 'Endereço de entrega (Rua, nº, bairro)' },
        { name: 'taxa', label: 'Taxa de entrega (R$)', value: '7,00', inputMode: 'decimal',
          check: moneyRefusal }
      ]
    }).then(function (values) {
      if (values === null) return undefined;
      return openNew({
        tipo: 'DELIVERY',
        clienteNome: values.nome.trim() || 'Cliente Delivery',
        endereco: values.endereco.trim(),
        taxaEntrega: typedMoney(values.taxa),
        taxaServicoPct: 0
      }, function (reply) {
        return 'Pedido Delivery ' + reply.codigo + ' criado!';
      });
    });
  }

  function newSelfService() {
    return askText('Nova comanda Self-Service', 'Número da ficha / cartão (deixe vazio para gerar automático)').then(function (code) {
      if (code === null) return undefined;
      return openNew({ tipo: 'SELF_SERVICE', codigo: code, taxaServicoPct: 0 },
        'Comanda Self-Service aberta! Use o botão da balança para ler o peso.');
    });
  }

  // Each load reports its own failure (the dashboard in the banner, the
  // reference lists on the console); the banner says the panel was refreshed
  // only when both loads were, so it never covers a failure with a success.
  function refreshAll() {
    return loadReferenceData().then(function (referencesLoaded) {
      return loadDashboard().then(function (dashboardLoaded) {
        if (referencesLoaded && dashboardLoaded) toast('Painel atualizado.', 'success');
      });
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  // ---- Comanda modal ----------------------------------------------------

  function openComanda(id) {
    state.activeComandaId = id;
    state.selectedPizzaFlavors = [];
    // The amounts typed for the last comanda are not this one's: left in
    // place, a cash or PIX amount nobody paid would come back as change.
    ['pay-dinheiro', 'pay-pix', 'pay-debito', 'pay-credito'].forEach(function (f) { $(f).value = '0'; });
    renderFlavourChips();
    $('pz-preview-price').textContent = money(0);
    return loadReferenceData().then(function () {
      return loadComanda();
    }).then(function (loaded) {
      if (loaded) {
        $('modal-comanda').hidden = false;
        return;
      }
      // A comanda that could not be read is not opened: the modal would show
      // the lines and totals of the comanda shown before under this one's
      // payment and actions.
      if (state.activeComandaId === id && $('modal-comanda').hidden) {
        state.activeComandaId = null;
        state.activeDetail = null;
      }
    });
  }

  function closeModal() {
    $('modal-comanda').hidden = true;
    state.activeComandaId = null;
    state.activeDetail = null;
    state.filledComandaId = null;
  }

  // A refresh that another device's write caused (`keepTyped`) leaves the
  // fees and the ticked lines of the comanda shown as the cashier has them:
  // the close reads those fields, and a discount typed but not yet applied
  // must not turn back into the stored one under the cashier's hands.
  function loadComanda(keepTyped) {
    if (state.activeComandaId === null) return Promise.resolve();
    var id = state.activeComandaId;
    return invoke('food-comanda-get', { id: id }).then(function (reply) {
      if (state.activeComandaId !== id) return false;
      state.activeDetail = reply;
      renderComanda(reply || {}, keepTyped === true && state.filledComandaId === id);
      state.filledComandaId = id;
      return true;
    }).catch(function (error) {
      toast('Erro ao carregar comanda: ' + errorText(error), 'error');
      return false;
    });
  }

  function renderComanda(detail, keepTyped) {
    var c = detail.comanda || {};
    var t = detail.totais || {};
    $('mc-title').textContent = String(c.CODIGO == null ? '' : c.CODIGO) + ' — ' + (present(c.MESA_NOME) ? c.MESA_NOME : String(c.TIPO == null ? '' : c.TIPO));
    var sub = 'Cliente: ' + (present(c.CLIENTE_NOME) ? c.CLIENTE_NOME : 'Consumidor') + ' • Garçom: ' + (present(c.GARCOM_NOME) ? c.GARCOM_NOME : '—') +
      ' • Status: ' + (c.STATUS == null ? '' : c.STATUS);
    if (detail.entrega && typeof detail.entrega === 'object') sub += ' • Endereço: ' + (detail.entrega.ENDERECO == null ? '' : detail.entrega.ENDERECO);
    $('mc-subtitle').textContent = sub;
    var storedPeople = String(present(c.PESSOAS) ? c.PESSOAS : 1);
    if (!keepTyped) {
      $('mc-pessoas').value = storedPeople;
      $('mc-taxa-pct').value = window.QvNumber.format(present(c.TAXA_SERVICO_PCT) ? c.TAXA_SERVICO_PCT : 0, 'rate');
      $('mc-desconto').value = window.QvNumber.format(present(c.DESCONTO) ? c.DESCONTO : 0);
    }
    $('mc-subtotal').textContent = money(t.subtotalItens);
    $('mc-taxa-servico').textContent = money(t.taxaServico);
    $('mc-taxa-entrega').textContent = money(t.taxaEntrega);
    $('mc-desconto-view').textContent = '- ' + money(t.desconto);
    $('mc-total').textContent = money(t.totalFinal);
    $('mc-por-pessoa').textContent = money(t.valorPorPessoa) + ' (' + (present(t.pessoas) ? t.pessoas : storedPeople) + 'x)';
    var ticked = {};
    if (keepTyped) {
      document.querySelectorAll('#mc-itens .mc-item-sel:checked').forEach(function (box) { ticked[box.value] = true; });
    }
    var items = arr(detail.itens);
    if (!items.length) {
      $('mc-itens').innerHTML = '<tr><td colspan="6" class="food-empty">Nenhum item lançado ainda.</td></tr>';
      return;
    }
    $('mc-itens').innerHTML = items.map(function (item) {
      var cancelled = item.STATUS === 'CANCELADO';
      var extras = [];
      if (present(item.BORDA_NOME) && String(item.BORDA_NOME).toLowerCase() !== 'sem borda') extras.push('Borda: ' + item.BORDA_NOME);
      var addons = arr(item.ADICIONAIS).map(function (a) { return a && a.nome; }).filter(present);
      if (addons.length) extras.push('+ ' + addons.join(', '));
      if (present(item.OBSERVACOES)) extras.push('Obs: ' + item.OBSERVACOES);
      var pill = cancelled ? '<span class="pill pill-red">Cancelado</span>' :
        (item.IMPRESSO_COZINHA ? '<span class="pill pill-green">Impresso</span>' : '<span class="pill pill-amber">Pendente</span>');
      return '<tr' + (cancelled ? ' class="mc-item-cancelled"' : '') + ' data-item-id="' + esc(item.ID) + '"><td>' +
        (cancelled ? '' : '<input type="checkbox" class="mc-item-sel" value="' + esc(item.ID) + '"' +
          (ticked[String(item.ID)] === true ? ' checked' : '') + '>') + '</td><td><strong>' + esc(item.DESCRICAO) + '</strong>' +
        (extras.length ? '<div class="food-small">' + esc(extras.join(' | ')) + '</div>' : '') + '</td><td>' + esc(window.QvFormat.quantity(num(item.QUANTIDADE, 0))) +
        '</td><td><strong>' + esc(money(item.TOTAL_ITEM)) + '</strong></td><td>' + pill + '</td><td>' +
        (cancelled ? '' : '<button type="button" class="mc-cancel-item" data-cancel-item="' + esc(item.ID) + '">×</button>') + '</td></tr>';
    }).join('');
  }

  function reloadBoth() {
    return Promise.all([loadComanda(), loadDashboard()]);
  }

  function withComanda(action) {
    return function () {
      if (state.activeComandaId === null) return undefined;
      return Promise.resolve().then(action).catch(function (error) {
        toast(errorText(error), 'error');
      });
    };
  }

  // Writes the ticket pages that no printer took into one small window; the
  // operator prints them from there.
  function openKitchenHtmlFallback(reply) {
    var tickets = arr(reply && reply.tickets).filter(function (t) {
      return t && t.sentRaw === false && typeof t.html === 'string' && t.html !== '';
    });
    if (!tickets.length) return;
    var pages = tickets.map(function (t) { return t.html; }).join('<hr style="page-break-after:always;">');
    var win = window.open('', '_blank', 'width=360,height=640');
    if (!win) {
      // The desktop window opens no other windows: the tickets go to the
      // print dialog as every other page's documents do, never nowhere.
      if (typeof window.openPrintHtmlWindow !== 'function' || !window.openPrintHtmlWindow(pages, true))
        toast('Não foi possível abrir os tickets para impressão.', 'error');
      return;
    }
    win.document.open();
    win.document.write(pages);
    win.document.close();
    // The page's content policy reaches the window it opened, so the tickets'
    // own inline print handlers never run: the print buttons get theirs here.
    Array.prototype.forEach.call(win.document.querySelectorAll('button'), function (button) {
      if (button.textContent.trim() !== 'Imprimir Via') return;
      button.removeAttribute('onclick');
      button.addEventListener('click', function () { win.print(); });
    });
  }

  function cancelItem(itemId) {
    var comandaId = state.activeComandaId;
    return askText('Cancelar item', 'Motivo do cancelamento do item (opcional)').then(function (reason) {
      if (reason === null) return undefined;
      return cancelItemFor(comandaId, itemId, reason);
    });
  }

  function cancelItemFor(comandaId, itemId, reason) {
    return invoke('food-comanda-cancel-item', { itemId: Number(itemId), motivo: reason }).then(function (reply) {
      if (reply && reply.wasPrinted === true) {
        return invoke('food-kitchen-print', { comandaId: comandaId, cancelItemId: Number(itemId) }).then(openKitchenHtmlFallback);
      }
      return undefined;
    }).then(function () {
      toast('Item cancelado.', 'warning');
      return reloadBoth();
    });
  }

  function selectedProduct() {
    var option = $('li-produto').selectedOptions[0];
    return option && option.value !== '' ? option : null;
  }

  function productChosen() {
    var option = selectedProduct();
    if (!option) return;
    $('li-desc').value = option.dataset.nome || '';
    $('li-preco').value = window.QvNumber.format(num(option.dataset.preco, 0));
  }

  function readScale() {
    return invoke('hardware-read-scale', {}).then(function (reply) {
      var weight = reply && typeof reply.weightKg === 'number' ? reply.weightKg : NaN;
      if (isFinite(weight) && weight > 0) {
        $('li-qty').value = window.QvNumber.format(weight, 'quantity', 3);
        toast('Peso lido da balança: ' + window.QvNumber.format(weight, 'quantity', 3) + ' kg', 'success');
      } else {
        toast('Peso zerado na balança.', 'warning');
      }
    }).catch(function (error) {
      toast('Balança: ' + errorText(error), 'warning');
    });
  }

  function launchItem() {
    var product = selectedProduct();
    var addons = Array.prototype.slice.call(document.querySelectorAll('#li-addons-box .li-addon:checked')).map(function (box) {
      return { nome: box.dataset.nome, preco: num(box.dataset.preco, 0), quantidade: 1 };
    });
    return invoke('food-comanda-add-item', {
      comandaId: state.activeComandaId,
      produtoId: product ? Number(product.value) : 0,
      descricao: trimmed('li-desc'),
      precoUnitario: typedNumber('li-preco', 0),
      // A quantity of 0 is the usual single item.
      quantidade: typedNumber('li-qty', 1) || 1,
      idSetorImp: num($('li-setor').value, 0),
      observacoes: trimmed('li-obs'),
      adicionais: addons
    }).then(function () {
      $('li-obs').value = '';
      $('li-qty').value = '1';
      document.querySelectorAll('#li-addons-box .li-addon').forEach(function (box) { box.checked = false; });
      toast('Item lançado na comanda!', 'success');
      return reloadBoth();
    });
  }

  function renderFlavourChips() {
    $('pz-sabores-chips').innerHTML = state.selectedPizzaFlavors.map(function (f, i) {
      return '<span class="mc-chip">' + esc(f.nome) + ' (' + esc(money(f.preco)) + ') <button type="button" data-remove-flavour="' + i + '">×</button></span>';
    }).join('');
  }

  function borderPrice() {
    var option = $('pz-borda').selectedOptions[0];
    return option ? num(option.dataset.preco, 0) : 0;
  }

  function updatePizzaPreview() {
    var flavours = state.selectedPizzaFlavors;
    var price = 0;
    if (flavours.length) {
      var prices = flavours.map(function (f) { return num(f.preco, 0); });
      if (pizzaRule().toUpperCase() === 'MEDIA') {
        price = prices.reduce(function (s, p) { return s + p; }, 0) / prices.length;
      } else {
        price = Math.max.apply(null, prices);
      }
      price += borderPrice();
    }
    $('pz-preview-price').textContent = money(price);
  }

  function addFlavour() {
    var max = maxFlavours();
    if (state.selectedPizzaFlavors.length >= max) {
      toast('Máximo de ' + max + ' sabores por pizza.', 'warning');
      return;
    }
    var option = $('pz-sabor-select').selectedOptions[0];
    if (!option || option.value === '') {
      toast('Selecione um sabor no campo acima.', 'warning');
      return;
    }
    state.selectedPizzaFlavors.push({ id: Number(option.value), nome: option.dataset.nome || '', preco: num(option.dataset.preco, 0) });
    renderFlavourChips();
    updatePizzaPreview();
  }

  function launchPizza() {
    var flavours = state.selectedPizzaFlavors;
    if (!flavours.length) {
      toast('Adicione pelo menos 1 sabor para a pizza.', 'warning');
      return Promise.resolve();
    }
    return invoke('food-comanda-add-item', {
      comandaId: state.activeComandaId,
      produtoId: flavours[0].id || 0,
      quantidade: 1,
      pizzaSabores: flavours.slice(),
      bordaNome: $('pz-borda').value || '',
      bordaPreco: borderPrice(),
      idSetorImp: num($('pz-setor').value, 0),
      observacoes: trimmed('pz-obs')
    }).then(function () {
      state.selectedPizzaFlavors = [];
      $('pz-obs').value = '';
      renderFlavourChips();
      updatePizzaPreview();
      toast('Pizza lançada na comanda!', 'success');
      return reloadBoth();
    });
  }

  function printPending() {
    return invoke('food-kitchen-print', { comandaId: state.activeComandaId, reimpressao: false }).then(function (reply) {
      var count = num(reply && reply.ticketsCount, 0);
      if (count === 0) {
        toast(reply && present(reply.message) ? reply.message : 'Nenhum item pendente para impressão.', 'warning');
      } else {
        openKitchenHtmlFallback(reply);
        toast('Enviado para ' + count + ' setor(es) de produção!', 'success');
      }
      return reloadBoth();
    });
  }

  function reprintAll() {
    return invoke('food-kitchen-print', { comandaId: state.activeComandaId, reimpressao: true }).then(function (reply) {
      openKitchenHtmlFallback(reply);
      toast('Reimpressão gerada (' + num(reply && reply.ticketsCount, 0) + ' setor(es)).', 'success');
    });
  }

  function transferTable() {
    var free = state.tables.filter(function (t) { return t.STATUS_EFETIVO === 'LIVRE'; });
    if (!free.length) {
      toast('Não há mesas livres disponíveis para transferência.', 'warning');
      return Promise.resolve();
    }
    var comandaId = state.activeComandaId;
    return window.QvDialog.form({
      id: 'food-transfer-dialog',
      title: 'Transferir Mesa',
      yesLabel: 'Transferir',
      fields: [{ name: 'mesa', label: 'Mesa livre de destino', type: 'select',
        options: free.map(function (t) { return { value: t.ID, label: present(t.NOME) ? t.NOME : 'Mesa ' + t.NUMERO }; }) }]
    }).then(function (values) {
      if (values === null) return undefined;
      return invoke('food-comanda-transfer', { comandaId: comandaId, novaMesaId: Number(values.mesa) }).then(function () {
        toast('Comanda transferida com sucesso!', 'success');
        return reloadBoth();
      });
    });
  }

  function mergeComandas() {
    var others = state.comandas.filter(function (c) { return String(c.ID) !== String(state.activeComandaId); });
    if (!others.length) {
      toast('Não há outra comanda aberta para unificar.', 'warning');
      return Promise.resolve();
    }
    var destino = state.activeComandaId;
    return window.QvDialog.form({
      id: 'food-merge-dialog',
      title: 'Juntar Comandas',
      text: 'A comanda escolhida será absorvida por esta.',
      yesLabel: 'Juntar',
      fields: [{ name: 'origem', label: 'Comanda a absorver', type: 'select', options: others.map(function (c) {
        return { value: c.ID, label: c.CODIGO + ' (' + (present(c.MESA_NOME) ? c.MESA_NOME : kindLabel(c.TIPO)) + ')' };
      }) }]
    }).then(function (values) {
      if (values === null) return undefined;
      return invoke('food-comanda-merge', { origemId: Number(values.origem), destinoId: destino }).then(function () {
        toast('Comandas unificadas!', 'success');
        return reloadBoth();
      });
    });
  }

  function splitBill() {
    var ticked = Array.prototype.slice.call(document.querySelectorAll('#mc-itens .mc-item-sel:checked')).map(function (box) { return Number(box.value); });
    if (ticked.length) {
      return invoke('food-comanda-split', { comandaId: state.activeComandaId, modo: 'ITENS', itemIds: ticked }).then(function (r) {
        r = r || {};
        return window.QvDialog.message(['Subtotal: ' + money(r.subtotalSelecionado),
          'Taxa de Serviço: ' + money(r.taxaServicoSelecionada), 'Total desta parte: ' + money(r.totalSelecionado),
          'Restante na comanda: ' + money(r.restanteComanda)], { id: 'food-split-dialog', title: 'Divisão por Itens Selecionados (' + ticked.length + ' item(ns))' });
      });
    }
    var people = wholeField('mc-pessoas', 1, 99, 1, 'Pessoas');
    return invoke('food-comanda-split', { comandaId: state.activeComandaId, modo: 'PESSOAS', pessoas: people }).then(function (r) {
      r = r || {};
      // The count the bill was divided by: the server keeps it within 1 to 99 whole people.
      return window.QvDialog.message(['Total da Comanda: ' + money(r.totalComanda), 'Valor por pessoa: ' + money(r.valorPorPessoa)],
        { id: 'food-split-dialog', title: 'Divisão Igualitária (' + (present(r.pessoas) ? r.pessoas : people) + ' pessoa(s))' });
    });
  }

  function requestBill() {
    return invoke('food-comanda-update-meta', { id: state.activeComandaId, status: 'FECHAMENTO' }).then(function () {
      toast('Mesa marcada em FECHAMENTO (conta solicitada).', 'success');
      return reloadBoth();
    });
  }

  function applyFees() {
    return invoke('food-comanda-update-meta', {
      id: state.activeComandaId,
      pessoas: wholeField('mc-pessoas', 1, 99, 1, 'Pessoas'),
      taxaServicoPct: typedNumber('mc-taxa-pct', 0),
      desconto: typedNumber('mc-desconto', 0)
    }).then(function () {
      toast('Taxas atualizadas.', 'success');
      return reloadBoth();
    });
  }

  function payAll(kind) {
    var total = num(state.activeDetail && state.activeDetail.totais && state.activeDetail.totais.totalFinal, 0);
    ['dinheiro', 'pix', 'debito', 'credito'].forEach(function (k) {
      $('pay-' + k).value = k === kind ? window.QvNumber.format(total) : '0';
    });
  }

  var closing = false;

  // The close carries a request id: a reply lost on its way is settled by
  // asking for that id on the next attempt, so a comanda is never sold twice.
  function closeComanda() {
    if (state.activeComandaId === null || closing) return Promise.resolve();
    var payload;
    try {
      payload = {
        comandaId: state.activeComandaId,
        pagamentos: {
          dinheiro: typedNumber('pay-dinheiro', 0),
          pix: typedNumber('pay-pix', 0),
          debito: typedNumber('pay-debito', 0),
          credito: typedNumber('pay-credito', 0)
        },
        taxaServicoPct: typedNumber('mc-taxa-pct', 0),
        desconto: typedNumber('mc-desconto', 0)
      };
    } catch (error) {
      toast(errorText(error), 'error');
      return Promise.resolve();
    }
    closing = true;
    return window.BusinessRequests.invoke('food-comanda-close', payload).then(function (reply) {
      if (!reply || reply.success !== true) {
        if (reply && reply.canceled) return;
        throw new Error(reply && present(reply.message) ? reply.message : 'Operação não concluída.');
      }
      toast('Comanda fechada! Venda #' + reply.saleId + ' registrada • Troco: ' + money(reply.troco || 0) + ' • Gorjeta: ' + money(reply.comissaoGarcom || 0), 'success');
      closeModal();
      return loadDashboard();
    }).catch(function (error) {
      toast('Falha ao fechar comanda: ' + errorText(error), 'error');
    }).then(function () {
      closing = false;
    });
  }

  function setMode(mode) {
    document.querySelectorAll('.mc-mode').forEach(function (b) { b.classList.toggle('active', b.dataset.mode === mode); });
    $('launcher-item').hidden = mode !== 'item';
    $('launcher-pizza').hidden = mode !== 'pizza';
  }

  // ---- Delivery ---------------------------------------------------------

  function loadDelivery() {
    return Promise.all([invoke('food-couriers-list'), invoke('food-deliveries-list', { status: 'TODOS' })]).then(function (replies) {
      state.couriers = arr(replies[0]);
      state.deliveries = arr(replies[1]);
      renderCouriers();
      renderDeliveries();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function renderCouriers() {
    if (!state.couriers.length) {
      $('tbody-couriers').innerHTML = '<tr><td colspan="4" class="food-empty">Nenhum entregador cadastrado.</td></tr>';
      return;
    }
    $('tbody-couriers').innerHTML = state.couriers.map(function (c) {
      var second = [c.VEICULO, c.PLACA].filter(present).join(' • ');
      return '<tr><td><strong>' + esc(c.NOME) + '</strong><div class="food-small">' + esc(second) + '</div></td><td>' +
        esc(present(c.TELEFONE) ? c.TELEFONE : '—') + '</td><td>' + esc(money(c.TAXA_PADRAO)) +
        '</td><td><button type="button" class="food-btn food-btn-sm food-btn-red" data-delete-courier="' + esc(c.ID) + '">Excluir</button></td></tr>';
    }).join('');
  }

  function renderDeliveries() {
    if (!state.deliveries.length) {
      $('tbody-deliveries').innerHTML = '<tr><td colspan="6" class="food-empty">Nenhuma entrega registrada.</td></tr>';
      return;
    }
    var courierOptions = '<option value="">Atribuir entregador...</option>' + state.couriers.map(function (c) {
      return '<option value="' + esc(c.ID) + '" data-taxa="' + esc(num(c.TAXA_PADRAO, 0)) + '">' + esc(c.NOME) + '</option>';
    }).join('');
    $('tbody-deliveries').innerHTML = state.deliveries.map(function (d) {
      var courier = present(d.ENTREGADOR_NOME) ? '<strong>' + esc(d.ENTREGADOR_NOME) + '</strong>' :
        '<select class="delivery-assign" data-entrega-id="' + esc(d.ID) + '">' + courierOptions + '</select>';
      var pill = d.STATUS === 'ENTREGUE' ? '<span class="pill pill-green">ENTREGUE</span>' :
        (d.STATUS === 'SAIU_ENTREGA' ? '<span class="pill pill-blue">EM ROTA</span>' : '<span class="pill pill-amber">PREPARO</span>');
      var actions = '<button type="button" class="food-btn food-btn-sm" data-open-comanda="' + esc(d.ID_COMANDA) + '">Comanda</button>';
      if (d.STATUS !== 'ENTREGUE') actions += ' <button type="button" class="food-btn food-btn-sm food-btn-green" data-delivered="' + esc(d.ID) + '">Entregue</button>';
      return '<tr data-entrega-row="' + esc(d.ID) + '"><td><strong>' + esc(d.COMANDA_CODIGO) + '</strong><div class="food-small">' + esc(present(d.ORIGEM) ? d.ORIGEM : 'LOCAL') +
        '</div></td><td>' + esc(present(d.CLIENTE_NOME) ? d.CLIENTE_NOME : 'Cliente') + '<div class="food-small">' + esc(d.ENDERECO) + '</div></td><td>' + courier +
        '</td><td>' + esc(money(d.TAXA_ENTREGA)) + '</td><td>' + pill + '</td><td>' + actions + '</td></tr>';
    }).join('');
  }

  function assignCourier(select) {
    var option = select.selectedOptions[0];
    if (!option || option.value === '') return Promise.resolve();
    return invoke('food-delivery-assign', {
      entregaId: Number(select.dataset.entregaId),
      entregadorId: Number(option.value),
      taxaEntrega: num(option.dataset.taxa, 0)
    }).then(function () {
      toast('Entregador despachado!', 'success');
      return loadDelivery();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function markDelivered(id) {
    return invoke('food-delivery-status', { entregaId: Number(id), status: 'ENTREGUE' }).then(function () {
      toast('Entrega concluída!', 'success');
      return loadDelivery();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function deleteCourier(id) {
    return invoke('food-couriers-delete', { id: Number(id) }).then(loadDelivery).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function saveCourier(event) {
    event.preventDefault();
    return Promise.resolve().then(function () {
      return invoke('food-couriers-save', {
        id: num($('courier-id').value, 0),
        nome: requiredText('courier-nome', 'Informe o nome do entregador.'),
        telefone: trimmed('courier-tel'),
        veiculo: trimmed('courier-veiculo'),
        placa: trimmed('courier-placa'),
        taxaPadrao: typedNumber('courier-taxa', 0)
      });
    }).then(function () {
      $('form-courier').reset();
      $('courier-id').value = '';
      toast('Entregador salvo!', 'success');
      return loadDelivery();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  // ---- iFood ------------------------------------------------------------

  // The credentials form is filled from the database only when the tab opens
  // and after a save or an auth. A poll (the 30 s timer runs while the user
  // types) or an order action changes the token and the orders, not the
  // credentials: refilling the form then would throw away what is being typed
  // and have the next save store the old values.
  function loadIfood() {
    return readIfood(true);
  }

  function refreshIfoodOrders() {
    return readIfood(false);
  }

  function readIfood(fillForm) {
    return Promise.all([invoke('food-ifood-config-get'), invoke('food-ifood-orders-list')]).then(function (replies) {
      var cfg = replies[0] || {};
      if (fillForm) fillIfoodForm(cfg);
      $('ifood-status-msg').textContent = cfg.HAS_TOKEN === true ?
        'Token OAuth2 ativo (expira em: ' + (present(cfg.TOKEN_EXPIRA_EM) ? cfg.TOKEN_EXPIRA_EM : '—') + ').' :
        'Aguardando autenticação OAuth2 com a API iFood Merchant.';
      renderIfoodOrders(arr(replies[1] && replies[1].orders));
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function fillIfoodForm(cfg) {
    $('ifood-client-id').value = present(cfg.CLIENT_ID) ? String(cfg.CLIENT_ID) : '';
    $('ifood-client-secret').value = present(cfg.CLIENT_SECRET) ? String(cfg.CLIENT_SECRET) : '';
    $('ifood-merchant-id').value = present(cfg.MERCHANT_ID) ? String(cfg.MERCHANT_ID) : '';
    $('ifood-ativo').checked = !!num(cfg.ATIVO, cfg.ATIVO ? 1 : 0);
    $('ifood-auto-aceitar').checked = !!num(cfg.AUTO_ACEITAR, cfg.AUTO_ACEITAR ? 1 : 0);
    $('ifood-auto-imprimir').checked = !!num(cfg.AUTO_IMPRIMIR, cfg.AUTO_IMPRIMIR ? 1 : 0);
  }

  var IFOOD_ACTIONS = [['Confirmar', 'confirm'], ['Preparo', 'startPreparation'], ['Despachar', 'dispatch'], ['Cancelar', 'requestCancellation']];

  function renderIfoodOrders(orders) {
    if (!orders.length) {
      $('tbody-ifood-orders').innerHTML = '<tr><td colspan="4" class="food-empty">Nenhum pedido iFood recebido ainda.</td></tr>';
      return;
    }
    $('tbody-ifood-orders').innerHTML = orders.map(function (o) {
      var buttons = '<button type="button" class="food-btn food-btn-sm" data-open-comanda="' + esc(o.ID) + '">Comanda</button>';
      IFOOD_ACTIONS.forEach(function (a) {
        buttons += ' <button type="button" class="food-btn food-btn-sm" data-ifood-order="' + esc(o.IFOOD_ORDER_ID) + '" data-ifood-action="' + a[1] + '">' + a[0] + '</button>';
      });
      return '<tr><td><strong>' + esc(o.CODIGO) + '</strong> <span class="pill pill-red">' + esc(o.STATUS) + '</span></td><td>' +
        esc(present(o.CLIENTE_NOME) ? o.CLIENTE_NOME : 'Cliente iFood') + '<div class="food-small">' + esc(o.ENDERECO) + '</div></td><td>' +
        esc(money(num(o.SUBTOTAL_ITENS, 0) + num(o.TAXA_ENTREGA, 0))) + '</td><td>' + buttons + '</td></tr>';
    }).join('');
  }

  // What each action sent to the marketplace did, in the owner's words.
  var IFOOD_DONE = {
    confirm: 'Pedido confirmado no iFood!',
    startPreparation: 'Preparo do pedido informado ao iFood!',
    dispatch: 'Despacho do pedido informado ao iFood!',
    requestCancellation: 'Cancelamento do pedido solicitado ao iFood!'
  };

  function ifoodAction(orderId, action) {
    return invoke('food-ifood-order-action', { orderId: orderId, action: action }).then(function () {
      toast(IFOOD_DONE[action] || 'Pedido atualizado no iFood!', 'success');
      return refreshIfoodOrders();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function saveIfoodConfig(event) {
    event.preventDefault();
    return invoke('food-ifood-config-save', {
      clientId: trimmed('ifood-client-id'),
      clientSecret: trimmed('ifood-client-secret'),
      merchantId: trimmed('ifood-merchant-id'),
      ativo: $('ifood-ativo').checked,
      autoAceitar: $('ifood-auto-aceitar').checked,
      autoImprimir: $('ifood-auto-imprimir').checked
    }).then(function () {
      toast('Configuração iFood salva!', 'success');
      return loadIfood();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function ifoodAuth() {
    return invoke('food-ifood-auth', {}).then(function (reply) {
      toast(reply && present(reply.message) ? reply.message : 'Autenticado no iFood!', 'success');
      return loadIfood();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function runIfoodPoll(silent) {
    return invoke('food-ifood-poll', {}).then(function (reply) {
      var imported = num(reply && reply.ordersImported, 0);
      if (!silent || imported > 0) toast(reply && present(reply.message) ? reply.message : 'Sincronização iFood concluída.', 'success');
      return Promise.all([refreshIfoodOrders(), loadDashboard()]);
    }).catch(function (error) {
      if (!silent) toast(errorText(error), 'error');
    });
  }

  function autoPollChanged() {
    if (state.ifoodPollTimer) {
      clearInterval(state.ifoodPollTimer);
      state.ifoodPollTimer = null;
    }
    if ($('ifood-auto-poll').checked) {
      state.ifoodPollTimer = setInterval(function () { runIfoodPoll(true); }, IFOOD_POLL_MS);
      toast('Polling automático iFood ativado (a cada 30s).', 'success');
    } else {
      toast('Polling automático desativado.', 'warning');
    }
  }

  function renderCatalog(rows) {
    if (!rows.length) {
      $('tbody-ifood-catalog').innerHTML = '<tr><td colspan="5" class="food-empty">Nenhum item mapeado ainda.</td></tr>';
      return;
    }
    $('tbody-ifood-catalog').innerHTML = rows.map(function (r) {
      var status = present(r.STATUS) ? r.STATUS : 'PENDENTE';
      return '<tr><td><span class="pill ' + (r.TIPO_ITEM === 'ADICIONAL' ? 'pill-yellow' : 'pill-blue') + '">' + esc(r.TIPO_ITEM) + '</span></td><td><strong>' +
        esc(r.NOME_LOCAL) + '</strong></td><td><code>' + esc(r.EXTERNAL_CODE) + '</code></td><td>' + esc(money(r.PRECO_SYNC)) + '</td><td><span class="pill ' +
        (status === 'SINCRONIZADO' ? 'pill-green' : 'pill-gray') + '">' + esc(status) + '</span></td></tr>';
    }).join('');
  }

  function refreshCatalog() {
    return invoke('food-ifood-catalog-list').then(function (rows) {
      renderCatalog(arr(rows));
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function syncCatalog() {
    var button = $('btn-ifood-cat-sync');
    setBusy(button, true);
    return invoke('food-ifood-catalog-sync').then(function (reply) {
      reply = reply || {};
      var text = (present(reply.message) ? reply.message : 'Sincronização concluída.') + ' (' + num(reply.produtosMapeados, 0) + ' produtos, ' +
        num(reply.adicionaisMapeados, 0) + ' adicionais)';
      toast(text, reply.remoteSynced === true ? 'success' : 'info');
      return refreshCatalog();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    }).then(function () {
      setBusy(button, false);
    });
  }

  // ---- Waiter app (LAN) --------------------------------------------------

  function loadGarcom() {
    return Promise.all([loadLanStatus(), loadTerminals()]);
  }

  function showLanStatus(s) {
    s = s && typeof s === 'object' ? s : {};
    var running = s.running === true;
    var banner = $('lan-status-banner');
    banner.classList.toggle('online', running);
    banner.classList.toggle('offline', !running);
    $('lan-status-title').textContent = running ?
      'Servidor LAN ativo em ' + (present(s.host) ? s.host : '127.0.0.1') + ':' + (present(s.port) ? s.port : 8091) :
      (s.enabled ? 'Servidor LAN parado' : 'Servidor LAN desativado nas configurações');
    $('lan-status-subtitle').textContent = 'Estabelecimento: ' + (present(s.establishmentName) ? s.establishmentName : 'Quintavelor') +
      ' • Protocolo v' + (present(s.protocolVersion) ? s.protocolVersion : '1.0') + ' • v' + (present(s.serverVersion) ? s.serverVersion : '');
    var pill = $('lan-status-pill');
    pill.textContent = running ? 'ONLINE' : 'PARADO';
    pill.className = 'pill ' + (running ? 'pill-green' : 'pill-red');
    var errorBox = $('lan-error-box');
    errorBox.textContent = present(s.lastError) ? s.lastError : '';
    errorBox.hidden = !present(s.lastError);
    $('lan-meta-url').textContent = present(s.url) ? s.url : '—';
    $('lan-meta-ws').textContent = present(s.wsUrl) ? s.wsUrl : '—';
    $('lan-meta-server-id').textContent = present(s.serverId) ? s.serverId : '—';
    $('lan-meta-clients').textContent = num(s.connectedClients, 0) + ' cliente(s) WS • ' +
      (s.mdnsActive ? 'mDNS ativo' : (s.mdnsEnabled ? 'mDNS inativo' : 'mDNS desativado'));
    if (present(s.mdnsServiceType)) $('lan-mdns-type').value = s.mdnsServiceType;
    $('lan-port').value = String(present(s.configuredPort) ? s.configuredPort : (present(s.port) ? s.port : 8091));
    $('lan-enabled').checked = !!s.enabled;
    $('lan-auto-print').checked = !!s.autoPrintOnSend;
    $('lan-kds-enabled').checked = !!s.kdsEnabled;
    $('lan-mdns-enabled').checked = !!s.mdnsEnabled;
    if (trimmed('lan-pair-host') === '' && present(s.host)) $('lan-pair-host').value = s.host;
  }

  function loadLanStatus() {
    return invoke('food-lan-status').then(showLanStatus).catch(function (error) {
      toast('Erro ao ler status do App Garçom LAN: ' + errorText(error), 'error');
    });
  }

  function saveLanConfig(event) {
    event.preventDefault();
    var button = $('btn-lan-save-config');
    var port;
    try {
      port = wholeField('lan-port', 1024, 65535, 8091, 'Porta TCP');
    } catch (refused) {
      toast(refused.message, 'error');
      return Promise.resolve();
    }
    setBusy(button, true);
    return invoke('food-lan-config-save', {
      enabled: $('lan-enabled').checked,
      port: port,
      autoPrintOnSend: $('lan-auto-print').checked,
      kdsEnabled: $('lan-kds-enabled').checked,
      mdnsEnabled: $('lan-mdns-enabled').checked
    }).then(function (record) {
      showLanStatus(record);
      toast('Configuração do servidor LAN salva e aplicada!', 'success');
    }).catch(function (error) {
      toast(errorText(error), 'error');
    }).then(function () {
      setBusy(button, false);
    });
  }

  function lanDate(value) {
    if (!present(value)) return '—';
    var text = String(value);
    var date = new Date(text.replace(' ', 'T'));
    if (isNaN(date.getTime())) return text;
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return two(date.getDate()) + '/' + two(date.getMonth() + 1) + '/' + date.getFullYear() + ' ' + two(date.getHours()) + ':' + two(date.getMinutes());
  }

  function loadTerminals() {
    return invoke('food-lan-terminals-list').then(function (rows) {
      rows = arr(rows);
      if (!rows.length) {
        $('tbody-lan-terminals').innerHTML = '<tr><td colspan="7" class="food-empty">Nenhum terminal pareado ainda. Gere um QR Code acima para conectar o App Garçom.</td></tr>';
        return;
      }
      $('tbody-lan-terminals').innerHTML = rows.map(function (t) {
        var active = num(t.ATIVO, 0) !== 0;
        var buttons = active ?
          '<button type="button" class="food-btn food-btn-sm food-btn-amber" data-terminal-revoke="' + esc(t.ID) + '">Revogar</button>' :
          '<button type="button" class="food-btn food-btn-sm food-btn-green" data-terminal-reactivate="' + esc(t.ID) + '">Reativar</button>';
        buttons += ' <button type="button" class="food-btn food-btn-sm food-btn-red" data-terminal-delete="' + esc(t.ID) + '">Excluir</button>';
        return '<tr data-terminal-row="' + esc(t.ID) + '"><td><code>' + esc(t.ID) + '</code></td><td><strong>' + esc(present(t.NOME) ? t.NOME : 'Dispositivo') +
          '</strong></td><td>' + esc(present(t.PLATAFORMA) ? t.PLATAFORMA : '—') + '</td><td>' +
          (active ? '<span class="pill pill-green">ATIVO</span>' : '<span class="pill pill-red">REVOGADO</span>') + '</td><td>' + esc(lanDate(t.CRIADO_EM)) +
          '</td><td>' + esc(lanDate(t.ULTIMO_ACESSO)) + '</td><td>' + buttons + '</td></tr>';
      }).join('');
    }).catch(function (error) {
      $('tbody-lan-terminals').innerHTML = '<tr><td colspan="7" class="food-empty" style="color:#b91c1c">Erro ao carregar terminais: ' + esc(errorText(error)) + '</td></tr>';
    });
  }

  function revokeTerminal(id) {
    return window.QvDialog.confirm('Revogar acesso do terminal "' + id + '"? A sessão ativa será encerrada imediatamente.', { title: 'Revogar terminal', yesLabel: 'Revogar' }).then(function (yes) {
      if (!yes) return undefined;
      return invoke('food-lan-terminal-revoke', { id: id, ativo: false }).then(function () {
        toast('Terminal revogado e desconectado.', 'success');
        return loadGarcom();
      }).catch(function (error) {
        toast(errorText(error), 'error');
      });
    });
  }

  function reactivateTerminal(id) {
    return invoke('food-lan-terminal-revoke', { id: id, ativo: true }).then(function () {
      toast('Terminal reativado com sucesso.', 'success');
      return loadGarcom();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function deleteTerminal(id) {
    return window.QvDialog.confirm('Remover permanentemente o terminal "' + id + '"?', { title: 'Remover terminal', yesLabel: 'Remover' }).then(function (yes) {
      if (!yes) return undefined;
      return invoke('food-lan-terminal-delete', { id: id }).then(function () {
        toast('Terminal removido.', 'success');
        return loadGarcom();
      }).catch(function (error) {
        toast(errorText(error), 'error');
      });
    });
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function tickPairCountdown() {
    var line = $('lan-pair-countdown');
    var remaining = Math.ceil((state.lanPairExpiresAt - Date.now()) / 1000);
    if (remaining <= 0) {
      if (state.lanPairTimer) clearInterval(state.lanPairTimer);
      state.lanPairTimer = null;
      line.textContent = 'Código expirado. Gere um novo código.';
      line.style.color = '#b91c1c';
      return;
    }
    line.textContent = 'Expira em ' + two(Math.floor(remaining / 60)) + ':' + two(remaining % 60) + ' (uso único)';
    line.style.color = remaining <= 30 ? '#b45309' : '#047857';
  }

  function generatePairCode() {
    var button = $('btn-lan-generate-pair');
    setBusy(button, true);
    var host = trimmed('lan-pair-host');
    return invoke('food-lan-pair-code', host ? { host: host } : {}).then(function (reply) {
      if (!reply || !present(reply.code)) throw new Error('Não foi possível gerar o código de pareamento.');
      if (present(reply.host)) $('lan-pair-host').value = reply.host;
      $('lan-pair-code-display').textContent = String(reply.code);
      $('lan-pair-payload').value = present(reply.qrPayload) ? String(reply.qrPayload) : '';
      // The picture is the back end's own drawing of the payload; anything
      // else is not put into the page.
      if (typeof reply.qrSvg === 'string' && reply.qrSvg.trim().indexOf('<svg') === 0) {
        $('lan-qr-svg').innerHTML = reply.qrSvg;
      } else {
        $('lan-qr-svg').innerHTML = '<div class="food-small">Use o código de 6 dígitos ao lado.</div>';
      }
      $('lan-pair-box').hidden = false;
      state.lanPairExpiresAt = typeof reply.expiresAtMillis === 'number' ? reply.expiresAtMillis : Date.now() + PAIR_LIFETIME_MS;
      if (state.lanPairTimer) clearInterval(state.lanPairTimer);
      state.lanPairTimer = setInterval(tickPairCountdown, 1000);
      tickPairCountdown();
      toast('Código ' + reply.code + ' gerado (válido por 5 minutos).', 'success');
      return loadLanStatus();
    }).catch(function (error) {
      toast(errorText(error), 'error');
    }).then(function () {
      setBusy(button, false);
    });
  }

  function copyText(text, done) {
    if (!text) return Promise.resolve();
    return window.QvClipboard.copy(text).then(function (ok) {
      if (ok) toast(done, 'success');
      else toast('Não foi possível copiar automaticamente.', 'warning');
    });
  }

  // ---- Registers --------------------------------------------------------

  function loadCadastros() {
    return loadReferenceData().then(function () {
      return Promise.all([invoke('food-tables-list'), invoke('food-waiter-report')]);
    }).then(function (replies) {
      renderRegisterTables(arr(replies[0]));
      renderSectors();
      renderGroups();
      renderPizzaForm();
      renderWaiters(arr(replies[1]));
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  function renderRegisterTables(tables) {
    $('tbody-cad-mesas').innerHTML = tables.map(function (t) {
      return '<tr><td>' + esc(t.NUMERO) + '</td><td>' + esc(t.NOME) + '</td><td>' + esc(t.CAPACIDADE) + '</td><td>' +
        esc(present(t.STATUS_EFETIVO) ? t.STATUS_EFETIVO : t.STATUS) +
        '</td><td><button type="button" class="food-btn food-btn-sm food-btn-red" data-delete-table="' + esc(t.ID) + '">Remover</button></td></tr>';
    }).join('');
  }

  function renderSectors() {
    $('tbody-sectors').innerHTML = state.sectors.map(function (s) {
      return '<tr><td><strong>' + esc(s.NOME) + '</strong></td><td>' + esc(present(s.IMPRESSORA) ? s.IMPRESSORA : '(HTML/Preview)') + '</td><td>' +
        esc(s.TIPO_ENVIO) + '</td><td><button type="button" class="food-btn food-btn-sm food-btn-red" data-delete-sector="' + esc(s.ID) + '">Excluir</button></td></tr>';
    }).join('');
  }

  function renderGroups() {
    $('ai-grupo').innerHTML = state.addonGroups.map(function (g) {
      return '<option value="' + esc(g.ID) + '">' + esc(g.NOME) + '</option>';
    }).join('');
    $('addon-groups-list').innerHTML = state.addonGroups.map(function (g) {
      var addons = arr(g.ADICIONAIS);
      var pills = addons.length ? addons.map(function (a) {
        return '<span class="pill pill-blue addon-pill">' + esc(a.NOME) + ' (' + esc(money(a.PRECO)) + ')<button type="button" data-delete-addon="' + esc(a.ID) + '">×</button></span>';
      }).join('') : '<span class="food-small">Sem adicionais cadastrados.</span>';
      return '<div class="addon-group-block"><div class="addon-group-head"><strong>' + esc(g.NOME) + ' (mín ' + esc(g.MIN_ESCOLHAS) + ', máx ' + esc(g.MAX_ESCOLHAS) +
        ')</strong><button type="button" class="food-btn food-btn-sm food-btn-red" data-delete-group="' + esc(g.ID) + '">Remover Grupo</button></div>' + pills + '</div>';
    }).join('');
  }

  function renderPizzaForm() {
    var cfg = state.pizzaConfig || {};
    $('pizza-regra').value = present(cfg.REGRA_PRECO) ? cfg.REGRA_PRECO : 'MAIOR_VALOR';
    $('pizza-max-sabores').value = String(present(cfg.MAX_SABORES) ? cfg.MAX_SABORES : 4);
    $('pizza-bordas-text').value = arr(cfg.BORDAS).map(function (b) { return b.nome + ';' + b.preco; }).join('\n');
  }

  function renderWaiters(rows) {
    if (!rows.length) {
      $('tbody-waiters').innerHTML = '<tr><td colspan="4" class="food-empty">Nenhuma comanda fechada ainda.</td></tr>';
      return;
    }
    $('tbody-waiters').innerHTML = rows.map(function (w) {
      return '<tr><td><strong>' + esc(w.GARCOM_NOME) + '</strong></td><td>' + esc(present(w.QTD_COMANDAS) ? w.QTD_COMANDAS : 0) + '</td><td>' +
        esc(money(w.SUBTOTAL_VENDIDO)) + '</td><td><strong style="color:#047857">' + esc(money(w.TOTAL_GORJETA)) + '</strong></td></tr>';
    }).join('');
  }

  // "Nome;Preço" per line, the price by the shared Brazilian reader; blank
  // lines dropped. A line whose price cannot be read is refused in words:
  // sent as 0 it would give the border away.
  function parseBorders(text) {
    return String(text || '').split(/\r?\n/).filter(function (line) {
      return line.trim() !== '';
    }).map(function (line) {
      var pieces = line.split(';');
      var nome = pieces[0].trim();
      var read = window.QvNumber.money(pieces.length > 1 ? pieces.slice(1).join(';') : '');
      var error = !read.ok ? read.error : read.value < 0 ? 'O valor não pode ser negativo.' : '';
      if (error) {
        $('pizza-bordas-text').focus();
        throw new Error('Borda "' + nome + '": ' + (pieces.length > 1 ? error : 'informe o preço depois do ";".'));
      }
      return { nome: nome, preco: read.value };
    });
  }

  function registerSubmit(form, build, message, after) {
    $(form).addEventListener('submit', function (event) {
      event.preventDefault();
      Promise.resolve().then(function () { return invoke(build.channel, build.payload()); }).then(function () {
        if (build.reset) build.reset();
        toast(message, 'success');
        return Promise.all([loadCadastros()].concat(after ? [after()] : []));
      }).catch(function (error) {
        toast(errorText(error), 'error');
      });
    });
  }

  function deleteAnd(channel, id, reloadDashboard) {
    return invoke(channel, { id: Number(id) }).then(function () {
      return Promise.all([loadCadastros()].concat(reloadDashboard ? [loadDashboard()] : []));
    }).catch(function (error) {
      toast(errorText(error), 'error');
    });
  }

  // ---- LAN refresh -----------------------------------------------------

  function lanUpdated() {
    if (state.lanRefreshTimer) clearTimeout(state.lanRefreshTimer);
    state.lanRefreshTimer = setTimeout(function () {
      state.lanRefreshTimer = null;
      loadDashboard().then(function () {
        if (state.activeComandaId !== null) return loadComanda(true);
        return undefined;
      }).then(function () {
        if (activeTab() === 'garcom') return loadGarcom();
        return undefined;
      });
    }, LAN_REFRESH_MS);
  }

  // ---- Wiring ------------------------------------------------------------

  function closest(target, attribute) {
    var node = target && target.closest ? target.closest('[' + attribute + ']') : null;
    return node ? node.getAttribute(attribute) : null;
  }

  function wire() {
    document.querySelectorAll('.food-tab-btn').forEach(function (button) {
      button.addEventListener('click', function () { activateTab(button.dataset.tab); });
    });
    $('btn-nova-balcao').addEventListener('click', newCounter);
    $('btn-novo-delivery').addEventListener('click', newDelivery);
    $('btn-novo-selfservice').addEventListener('click', newSelfService);
    $('btn-refresh-all').addEventListener('click', refreshAll);
    $('filtro-tipo-comanda').addEventListener('change', loadDashboard);
    $('tables-grid').addEventListener('click', function (event) {
      var id = closest(event.target, 'data-table-id');
      if (id !== null) tableClicked(id);
    });
    document.body.addEventListener('click', function (event) {
      var id = closest(event.target, 'data-open-comanda');
      if (id !== null && id !== '') openComanda(Number(id));
    });

    $('mc-close').addEventListener('click', closeModal);
    document.querySelectorAll('.mc-mode').forEach(function (b) {
      b.addEventListener('click', function () { setMode(b.dataset.mode); });
    });
    $('li-produto').addEventListener('change', productChosen);
    $('btn-ler-balanca-food').addEventListener('click', readScale);
    $('btn-lancar-item').addEventListener('click', withComanda(launchItem));
    $('btn-pz-add-sabor').addEventListener('click', addFlavour);
    $('pz-borda').addEventListener('change', updatePizzaPreview);
    $('pz-sabores-chips').addEventListener('click', function (event) {
      var index = closest(event.target, 'data-remove-flavour');
      if (index === null) return;
      state.selectedPizzaFlavors.splice(Number(index), 1);
      renderFlavourChips();
      updatePizzaPreview();
    });
    $('btn-lancar-pizza').addEventListener('click', withComanda(launchPizza));
    $('mc-itens').addEventListener('click', function (event) {
      var id = closest(event.target, 'data-cancel-item');
      if (id !== null) withComanda(function () { return cancelItem(id); })();
    });
    $('btn-mc-print').addEventListener('click', withComanda(printPending));
    $('btn-mc-reprint').addEventListener('click', withComanda(reprintAll));
    $('btn-mc-transfer').addEventListener('click', withComanda(transferTable));
    $('btn-mc-merge').addEventListener('click', withComanda(mergeComandas));
    $('btn-mc-split').addEventListener('click', withComanda(splitBill));
    $('btn-mc-bill').addEventListener('click', withComanda(requestBill));
    $('btn-mc-apply').addEventListener('click', withComanda(applyFees));
    document.querySelectorAll('[data-pay-all]').forEach(function (b) {
      b.addEventListener('click', function () { payAll(b.dataset.payAll); });
    });
    $('btn-mc-close').addEventListener('click', closeComanda);

    $('form-courier').addEventListener('submit', saveCourier);
    $('tbody-couriers').addEventListener('click', function (event) {
      var id = closest(event.target, 'data-delete-courier');
      if (id !== null) deleteCourier(id);
    });
    $('tbody-deliveries').addEventListener('change', function (event) {
      if (event.target.classList.contains('delivery-assign')) assignCourier(event.target);
    });
    $('tbody-deliveries').addEventListener('click', function (event) {
      var id = closest(event.target, 'data-delivered');
      if (id !== null) markDelivered(id);
    });

    $('form-ifood-config').addEventListener('submit', saveIfoodConfig);
    $('btn-ifood-auth').addEventListener('click', ifoodAuth);
    $('btn-ifood-poll').addEventListener('click', function () { runIfoodPoll(false); });
    $('ifood-auto-poll').addEventListener('change', autoPollChanged);
    $('tbody-ifood-orders').addEventListener('click', function (event) {
      var button = event.target.closest ? event.target.closest('[data-ifood-action]') : null;
      if (button) ifoodAction(button.getAttribute('data-ifood-order'), button.getAttribute('data-ifood-action'));
    });
    $('btn-ifood-cat-refresh').addEventListener('click', refreshCatalog);
    $('btn-ifood-cat-sync').addEventListener('click', syncCatalog);

    $('form-lan-config').addEventListener('submit', saveLanConfig);
    $('btn-lan-refresh-status').addEventListener('click', loadLanStatus);
    $('btn-lan-refresh-terminals').addEventListener('click', loadTerminals);
    $('btn-lan-generate-pair').addEventListener('click', generatePairCode);
    $('btn-lan-copy-code').addEventListener('click', function () {
      copyText($('lan-pair-code-display').textContent.trim(), 'Código de pareamento copiado!');
    });
    $('btn-lan-copy-payload').addEventListener('click', function () {
      copyText($('lan-pair-payload').value, 'Payload QR copiado!');
    });
    $('tbody-lan-terminals').addEventListener('click', function (event) {
      var id;
      if ((id = closest(event.target, 'data-terminal-revoke')) !== null) revokeTerminal(id);
      else if ((id = closest(event.target, 'data-terminal-reactivate')) !== null) reactivateTerminal(id);
      else if ((id = closest(event.target, 'data-terminal-delete')) !== null) deleteTerminal(id);
    });

    registerSubmit('form-table', {
      channel: 'food-tables-save',
      payload: function () {
        // The table's number is its label as typed ("09", "10A"), not a quantity.
        return { numero: trimmed('mesa-numero'), nome: trimmed('mesa-nome'), capacidade: wholeField('mesa-cap', 1, 99, 4, 'Lugares') };
      },
      reset: function () { $('form-table').reset(); }
    }, 'Mesa cadastrada!', loadDashboard);
    registerSubmit('form-sector', {
      channel: 'food-sectors-save',
      payload: function () {
        return { nome: trimmed('sector-nome'), impressora: trimmed('sector-printer'), tipoEnvio: $('sector-tipo').value === 'HTML' ? 'HTML' : 'ESCPOS' };
      },
      reset: function () { $('form-sector').reset(); }
    }, 'Setor salvo!');
    registerSubmit('form-addon-group', {
      channel: 'food-addon-groups-save',
      payload: function () {
        return {
          nome: trimmed('ag-nome'),
          minEscolhas: wholeField('ag-min', 0, 50, 0, 'Mínimo de escolhas'),
          maxEscolhas: wholeField('ag-max', 1, 50, 5, 'Máximo de escolhas')
        };
      },
      reset: function () { $('form-addon-group').reset(); }
    }, 'Grupo criado!');
    registerSubmit('form-addon-item', {
      channel: 'food-addons-save',
      payload: function () {
        return { idGrupo: num($('ai-grupo').value, 0), nome: requiredText('ai-nome', 'Informe o nome do adicional.'), preco: typedNumber('ai-preco', 0) };
      },
      reset: function () { $('ai-nome').value = ''; }
    }, 'Adicional cadastrado!');
    registerSubmit('form-pizza-cfg', {
      channel: 'food-pizza-config-save',
      payload: function () {
        return {
          regraPreco: $('pizza-regra').value,
          maxSabores: wholeField('pizza-max-sabores', 1, 6, 4, 'Máximo de sabores por pizza'),
          bordas: parseBorders($('pizza-bordas-text').value)
        };
      }
    }, 'Configuração de pizzas salva!');
    $('tbody-cad-mesas').addEventListener('click', function (event) {
      var id = closest(event.target, 'data-delete-table');
      if (id !== null) deleteAnd('food-tables-delete', id, true);
    });
    $('tbody-sectors').addEventListener('click', function (event) {
      var id = closest(event.target, 'data-delete-sector');
      if (id !== null) deleteAnd('food-sectors-delete', id, false);
    });
    $('addon-groups-list').addEventListener('click', function (event) {
      var id;
      if ((id = closest(event.target, 'data-delete-group')) !== null) deleteAnd('food-addon-groups-delete', id, false);
      else if ((id = closest(event.target, 'data-delete-addon')) !== null) deleteAnd('food-addons-delete', id, false);
    });
  }

  function start() {
    wire();
    if (window.api && typeof window.api.on === 'function') window.api.on('food-lan-updated', lanUpdated);
    invoke('get-usuario-logado').then(applyPermissions, function () {}).then(function () {
      return loadReferenceData();
    }).then(function () {
      return loadDashboard();
    });
  }

  // For the page's tests and the help drawer: the page's own pure helpers.
  window.FoodPage = { escapeHtml: esc, money: money, parseBorders: parseBorders };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
