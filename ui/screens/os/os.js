// The service-order page: the open orders, the footer totals and the order
// editor. Every write goes through BusinessRequests so a lost reply is
// recovered under the same request id instead of saving an order twice.
(function () {
  'use strict';

  var TEXT = {
    listFailed: 'Falha ao carregar as Ordens de Serviço.',
    listEmpty: 'Nenhuma Ordem de Serviço encontrada.',
    nextNumberFailed: 'Não foi possível obter o número da nova OS.',
    techniciansFailed: 'Não foi possível carregar a lista de técnicos.',
    noCustomer: 'Por favor, selecione um cliente para a Ordem de Serviço.',
    saved: 'Ordem de Serviço salva com sucesso!',
    saveFailed: 'Falha grave ao salvar a Ordem de Serviço.',
    cancelFailed: 'Falha grave ao cancelar a OS.',
    plateShort: 'Digite pelo menos 4 caracteres da placa para buscar.',
    plateFailed: 'Falha ao buscar placa.',
    productNotFound: 'Nenhum produto encontrado.',
    noItems: 'Nenhum item adicionado.',
    // The cash dialog's own words for an amount it refuses.
    badAmount: 'Informe um valor válido, de 0 ou mais.',
    refreshFailed: 'Pagamento registrado, mas não foi possível atualizar os dados da OS. Reabra a OS.'
  };

  var STATUSES = ['Na fila', 'Aprovado, na fila', 'Aguardando Aprovação', 'Aguardando Peças', 'Entregue, Aguardando Pag.',
    'Em Andamento', 'Entrega Pendente', 'Entrega pendente sem rep.', 'Entrega pendente, não apro.', 'Pago, entrega pendente',
    'Finalizada', 'Cancelada', 'Abandono', 'Entregue, não aprov.', 'Entregue, sem reparo'];
  var NOT_SELECTABLE = ['Finalizada', 'Cancelada'];
  var CLOSED_FILTER = ['FINALIZADA', 'ENTREGUE', 'CANCELADA', 'ABANDONO'];

  var CHECKLISTS = {
    MOTO: ['Capacete', 'Retrovisores OK', 'Painel / Luzes OK', 'Baú / Bagageiro', 'Documentos', 'Chave Reserva',
      'Carenagem / Tanque c/ Avarias', 'Pneus em Bom Estado'],
    CARRO: ['Estepe', 'Macaco / Chave Roda', 'Triângulo', 'Documentos', 'Som / Multimídia', 'Tapetes', 'Chave Reserva',
      'Faróis / Lanternas OK', 'Riscos / Avarias Lataria', 'Luz de Injeção Acesa']
  };

  var TABS = [
    { key: 'ordens', flag: 'permOsOrders', fine: 'gerenciar' },
    { key: 'agenda', flag: 'permOsOrders', fine: 'agendamentos' },
    { key: 'dashboard', flag: 'permOsDashboard', fine: 'dashboard' },
    { key: 'historico', flag: 'permOsHistory', fine: 'historico' },
    { key: 'configuracoes', flag: 'permOsConfig', fine: 'configuracoes' }
  ];

  // The list is read 200 orders at a time, newest first: the next page when
  // "Mostrar mais" is pressed or scrolls into view.
  var PAGE = 200;
  // The click-to-chat address; the shell's outside-link list admits it.
  var WHATSAPP_BASE = 'https://wa.me';

  var page = { user: null, tab: 'ordens', listSeq: 0, filters: null, drawn: 0, last: null, total: 0, loading: false, seen: null };
  var editor = {
    open: false, creating: true, number: null, revision: 0, customer: null, items: [], mode: 'valor',
    payments: [], checked: {}, saving: false
  };

  function $(id) { return document.getElementById(id); }

  function invoke(channel, data) {
    if (!window.api) return Promise.reject(new Error('Interface do aplicativo indisponível.'));
    return data === undefined ? window.api.invoke(channel) : window.api.invoke(channel, data);
  }

  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind || 'info');
  }

  function escapeHtml(value) {
    return String(value === null || value === undefined ? '' : value)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function numberOf(value) {
    if (typeof value === 'number') return isFinite(value) ? value : 0;
    var n = parseFloat(String(value === null || value === undefined ? '' : value).trim().replace(/\s/g, '').replace(',', '.'));
    return isFinite(n) ? n : 0;
  }

  function money(value) {
    return window.QvFormat.money(numberOf(value));
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  function parseDate(text) {
    if (!text) return null;
    var d = new Date(String(text).replace(' ', 'T'));
    return isNaN(d.getTime()) ? null : d;
  }

  function brDate(d) { return pad(d.getDate()) + '/' + pad(d.getMonth() + 1) + '/' + d.getFullYear(); }
  function brTime(d) { return pad(d.getHours()) + ':' + pad(d.getMinutes()); }

  function rowsOf(reply) {
    if (Array.isArray(reply)) return reply;
    if (reply && Array.isArray(reply.data)) return reply.data;
    return null;
  }

  function firstRow(reply) {
    if (Array.isArray(reply)) return reply[0] || null;
    return reply && typeof reply === 'object' ? reply : null;
  }

  function normalisePlate(text) {
    return String(text || '').toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 10);
  }

  function statusClass(status) {
    return String(status).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/[^a-z0-9]+/g, '-');
  }

  // ---- permissions ----

  function isOsAdmin(user) {
    var p = String((user && (user.privilegio || user.PRIVILEGIO)) || '').trim().toLowerCase();
    return p === 'administrador' || p === 'admin';
  }

  function checkOsPermission(user, flag, fine) {
    if (!user) return true;
    if (isOsAdmin(user)) return true;
    var tree = user.permissoes;
    var os = tree && typeof tree === 'object' ? tree.os : null;
    if (os && typeof os === 'object' && Object.prototype.hasOwnProperty.call(os, fine)) return os[fine] === true;
    if (user[flag] === true) return true;
    if (!tree || typeof tree !== 'object' || Object.keys(tree).length === 0) return true;
    return false;
  }

  function allowed(key) {
    var tab = TABS.filter(function (t) { return t.key === key; })[0];
    return !!tab && checkOsPermission(page.user, tab.flag, tab.fine);
  }

  function applyPermissions() {
    TABS.forEach(function (t) {
      var button = document.querySelector('.os-tab[data-tab="' + t.key + '"]');
      if (button) button.hidden = !allowed(t.key);
    });
    if (!allowed('configuracoes')) { settings.loaded = false; lockSettings(true); }
    if (!allowed(page.tab)) {
      var first = TABS.filter(function (t) { return allowed(t.key); })[0];
      if (first) showTab(first.key);
    }
  }

  function showTab(key) {
    page.tab = key;
    Array.prototype.forEach.call(document.querySelectorAll('.os-tab'), function (b) {
      b.classList.toggle('active', b.getAttribute('data-tab') === key);
    });
    TABS.forEach(function (t) { $('tab-' + t.key).hidden = t.key !== key; });
    $('os-footer').hidden = key !== 'ordens';
    if (key === 'historico') searchHistory();
    if (key === 'dashboard') loadDashboard();
    if (key === 'agenda') openAgendaTab();
    if (key === 'configuracoes') loadSettings();
  }

  // ---- list ----

  // Drawn, never typed: the machine may have no emoji font.
  var VEHICLE_ICONS = {
    MOTO: '<circle cx="5" cy="17" r="3"/><circle cx="19" cy="17" r="3"/><path d="M5 17l4-7h5l5 7M12 10l-2-4h-2"/>',
    CAMINHAO: '<path d="M2 6h11v10H2zM13 10h5l3 3v3h-8"/><circle cx="6" cy="18" r="2"/><circle cx="17" cy="18" r="2"/>',
    UTILITARIO: '<path d="M2 7h14l5 5v5H2z"/><circle cx="7" cy="18" r="2"/><circle cx="17" cy="18" r="2"/>',
    CARRO: '<path d="M3 16v-4l2-5h14l2 5v4z"/><circle cx="7" cy="17" r="2"/><circle cx="17" cy="17" r="2"/>'
  };

  function svgIcon(paths) {
    return '<svg class="qv-icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + paths + '</svg>';
  }

  function vehicleBadge(row) {
    var plate = String(row.PLACA || '').trim();
    var type = String(row.TIPO_OBJETO || '').trim().toUpperCase();
    if (!plate && (!type || type === 'EQUIPAMENTO')) return '';
    var icon = VEHICLE_ICONS[type] || VEHICLE_ICONS.CARRO;
    return '<span class="os-vehicle" data-type="' + escapeHtml(type || 'CARRO') + '">' + svgIcon(icon) + ' ' + escapeHtml(plate || type) + '</span>';
  }

  function listRowHtml(row) {
    var number = escapeHtml(row.ID);
    var agenda = Number(row.ID_AGENDAMENTO) > 0
      ? ' <span class="os-badge" title="Convertida do Agendamento #' + escapeHtml(row.ID_AGENDAMENTO) + '">Ag. #' + escapeHtml(row.ID_AGENDAMENTO) + '</span>'
      : '';
    var d = parseDate(row.DATA_ENTRADA);
    var status = row.STATUS || 'Aberta';
    return '<tr data-id="' + number + '">' +
      '<td>' + number + agenda + '</td>' +
      '<td>' + (d ? brDate(d) + ' ' + brTime(d) : '-') + '</td>' +
      '<td>' + escapeHtml(row.NOME_CLIENTE || 'Cliente não identificado') + '</td>' +
      '<td>' + escapeHtml(row.TELEFONE || '') + '</td>' +
      '<td>' + escapeHtml(row.NOME_TECNICO || 'Não definido') + '</td>' +
      '<td>' + vehicleBadge(row) + escapeHtml(row.EQUIPAMENTO || 'Não especificado') + '</td>' +
      '<td>' + money(row.VALOR_TOTAL) + '</td>' +
      '<td><span class="os-badge status-' + statusClass(status) + '">' + escapeHtml(status) + '</span></td>' +
      '<td><button type="button" class="btn-visualizar" data-id="' + number + '">Visualizar</button></td></tr>';
  }

  // The next page starts below the last order drawn, not a count of rows
  // down: an order opened while the user scrolls would shift a count by one.
  function ordersPage(after) {
    var at = after ? { limit: PAGE, after: after } : { limit: PAGE, offset: 0 };
    return invoke('get-ordens-servico', Object.assign({}, page.filters, at));
  }

  // A page ({ rows, total }), or every order as a plain list.
  function pageRows(reply) {
    if (reply && !Array.isArray(reply) && Array.isArray(reply.rows)) return reply.rows;
    return rowsOf(reply);
  }

  function drawPage(rows) {
    var body = $('os-list-body');
    body.insertAdjacentHTML('beforeend', rows.map(listRowHtml).join(''));
    page.drawn += rows.length;
    if (rows.length) page.last = rows[rows.length - 1].ID;
    if (!rows.length) page.total = Math.min(page.total, page.drawn);
    $('btn-os-more').hidden = page.drawn >= page.total;
  }

  function loadMoreOrders() {
    if (page.loading || page.drawn >= page.total) return;
    var seq = page.listSeq;
    page.loading = true;
    ordersPage(page.last).then(function (reply) {
      if (seq !== page.listSeq) return;
      page.loading = false;
      var rows = pageRows(reply);
      if (!rows) throw new Error(reply && reply.message ? reply.message : TEXT.listFailed);
      drawPage(rows);
    }).catch(function (e) {
      if (seq !== page.listSeq) return;
      page.loading = false;
      toast(window.QvFormat.refusal(e, TEXT.listFailed), 'error');
    });
  }

  // The button is watched: a page that does not fill the list asks for the
  // next one as soon as the button shows.
  function watchMore() {
    if (page.seen || typeof IntersectionObserver !== 'function') return;
    page.seen = new IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; })) loadMoreOrders();
    }, { rootMargin: '0px 0px 300px 0px' });
    page.seen.observe($('btn-os-more'));
  }

  function searchOrders() {
    if (!allowed('ordens')) return Promise.resolve();
    var seq = ++page.listSeq;
    var status = $('os-status-filter').value;
    page.filters = {
      searchTerm: $('os-search').value.trim(),
      dataInicio: dateOf('os-data-inicio') || '',
      dataFim: dateOf('os-data-fim') || '',
      statuses: status ? [status] : []
    };
    page.loading = true;
    return ordersPage(0).then(function (reply) {
      if (seq !== page.listSeq) return;
      page.loading = false;
      var rows = pageRows(reply);
      if (!rows) throw new Error(reply && reply.message ? reply.message : TEXT.listFailed);
      page.drawn = 0;
      page.last = null;
      page.total = reply && typeof reply.total === 'number' ? reply.total : rows.length;
      var body = $('os-list-body');
      body.innerHTML = '';
      if (rows.length === 0) {
        body.innerHTML = '<tr class="os-empty"><td colspan="9">' + TEXT.listEmpty + '</td></tr>';
        $('btn-os-more').hidden = true;
      } else {
        drawPage(rows);
      }
      body.setAttribute('data-loaded', String(seq));
      watchMore();
    }).catch(function (e) {
      if (seq !== page.listSeq) return;
      page.loading = false;
      toast(window.QvFormat.refusal(e, TEXT.listFailed), 'error');
    });
  }

  function loadTotals() {
    return invoke('get-total-os-abertas').then(function (reply) {
      var t = firstRow(reply) || {};
      var delivered = t.TOTAL_ENTREGUE_AGUARDANDO_PAGAMENTO;
      if (delivered === undefined || delivered === null) delivered = t.TOTAL_ENTREGUE_AGUARD_PAG;
      if (delivered === undefined || delivered === null) delivered = t.TOTAL_ENTREGUE_AGUARDANDO_PAGAM;
      $('total-entrega-pendente').textContent = money(t.TOTAL_ENTREGA_PENDENTE);
      $('total-aguardando-aprovacao').textContent = money(t.TOTAL_AGUARDANDO_APROVACAO);
      $('total-aguardando-pecas').textContent = money(t.TOTAL_AGUARDANDO_PECAS);
      $('total-entregue-aguardando-pag').textContent = money(delivered || 0);
      $('total-abertas').textContent = money(t.TOTAL);
    }).catch(function () { /* the footer keeps the last amounts */ });
  }

  function refreshAfterChange() {
    return Promise.all([searchOrders(), loadTotals()]);
  }

  function fillStatusFilter() {
    var select = $('os-status-filter');
    select.innerHTML = '<option value="">Todos</option>' + STATUSES.filter(function (s) {
      return CLOSED_FILTER.indexOf(s.trim().toUpperCase()) < 0;
    }).map(function (s) { return '<option value="' + escapeHtml(s) + '">' + escapeHtml(s) + '</option>'; }).join('');
  }

  // ---- editor ----

  function fillEditorStatus(current) {
    $('os-status').innerHTML = STATUSES.map(function (s) {
      var fixed = NOT_SELECTABLE.indexOf(s) >= 0 && s !== current;
      return '<option value="' + escapeHtml(s) + '"' + (fixed ? ' disabled' : '') + '>' + escapeHtml(s) + '</option>';
    }).join('');
    if (current && STATUSES.indexOf(current) < 0) {
      $('os-status').insertAdjacentHTML('beforeend', '<option value="' + escapeHtml(current) + '">' + escapeHtml(current) + '</option>');
    }
    $('os-status').value = current || STATUSES[0];
  }

  function loadPeople() {
    var techs = invoke('get-tecnicos').then(function (rows) {
      $('os-tecnico').innerHTML = '<option value="">Não definido</option>' + (rowsOf(rows) || []).map(function (r) {
        return '<option value="' + escapeHtml(r.ID) + '">' + escapeHtml(r.NOME) + '</option>';
      }).join('');
    }).catch(function (e) {
      $('os-tecnico').innerHTML = '<option value="">Não definido</option>';
      toast(window.QvFormat.refusal(e, TEXT.techniciansFailed), 'error');
    });
    var sellers = invoke('sellers-list', {}).then(function (rows) {
      $('os-vendedor').innerHTML = '<option value="">Sem vendedor</option>' + (rowsOf(rows) || []).filter(function (r) {
        return r.ATIVO === undefined || r.ATIVO === null || Number(r.ATIVO) === 1;
      }).map(function (r) {
        var rate = numberOf(r.COMISSAO_SERVICO_PCT) > 0 ? numberOf(r.COMISSAO_SERVICO_PCT) : numberOf(r.COMISSAO_PCT);
        return '<option value="' + escapeHtml(r.ID) + '">' + escapeHtml(r.NOME) + (rate > 0 ? ' (' + window.QvFormat.number(rate, 1) + '%)' : '') + '</option>';
      }).join('');
    }).catch(function () {
      $('os-vendedor').innerHTML = '<option value="">Sem vendedor</option>';
    });
    return Promise.all([techs, sellers]);
  }

  function resetEditor() {
    Array.prototype.forEach.call($('os-modal').querySelectorAll('input, textarea'), function (el) {
      if (el.type === 'checkbox') el.checked = false; else el.value = '';
    });
    $('os-desconto').value = '0';
    editor.mode = 'valor';
    editor.customer = null;
    editor.items = [];
    editor.payments = [];
    editor.checked = {};
    editor.revision = 0;
    $('os-tipo-objeto').value = 'EQUIPAMENTO';
    $('os-combustivel').value = '';
    $('os-nivel-combustivel').value = '';
    showEditorTab('principais');
    $('os-veiculos-cliente').innerHTML = '<option value="">Novo veículo / digitar manualmente...</option>';
    $('os-veiculos-cliente').removeAttribute('data-veiculo-id');
    $('os-cliente-results').innerHTML = '';
    $('os-item-results').innerHTML = '';
    $('btn-cancelar-os').hidden = true;
    $('btn-pagar-entrada').hidden = true;
    $('os-agenda-origin').hidden = true;
    agenda.imported = null;
    editor.lastRead = null;
    fillEditorStatus(null);
    applyObjectType();
    drawCustomer();
    drawItems();
  }

  function showEditorTab(key) {
    Array.prototype.forEach.call($('os-modal').querySelectorAll('.modal-nav-link'), function (b) {
      b.classList.toggle('active', b.getAttribute('data-tab') === key);
    });
    Array.prototype.forEach.call($('os-modal').querySelectorAll('[data-panel]'), function (panel) {
      panel.hidden = panel.getAttribute('data-panel') !== key;
    });
  }

  function showEditor(title) {
    $('os-editor-title').textContent = title;
    $('os-modal').hidden = false;
    editor.open = true;
    drawAgendaLink();
  }

  function closeEditor() {
    $('os-modal').hidden = true;
    $('os-import-agenda-modal').hidden = true;
    editor.open = false;
    agenda.imported = null;
    // A closed editor keeps no draft: "Sair" is the operator's own discard.
    if (drafts) drafts.flush().catch(function () { /* the next change tries again */ });
  }

  // ---- drafts ----

  var drafts = null;
  var DRAFT_CHANGED = 'A OS mudou desde o rascunho. Consulte os dados atuais antes de alterar.';

  function draftFields() {
    var out = {};
    Array.prototype.forEach.call($('os-modal').querySelectorAll('input[id], select[id], textarea[id]'), function (el) {
      if (el.type === 'file') return;
      out[el.id] = el.type === 'checkbox' ? el.checked : el.value;
    });
    return out;
  }

  function captureDraft() {
    if (!editor.open) return {};
    return {
      osId: editor.number, revision: editor.revision, creating: editor.creating,
      cliente: editor.customer ? Object.assign({}, editor.customer) : null,
      itens: editor.items.map(function (i) { return Object.assign({}, i); }),
      descontoModo: editor.mode, checklist: Object.assign({}, editor.checked), fields: draftFields(),
      veiculoId: chosenVehicleId()
    };
  }

  function draftEmpty(data) {
    var customer = data.cliente && data.cliente.ID;
    var items = Array.isArray(data.itens) && data.itens.length > 0;
    var equipment = data.fields && String(data.fields['os-equipamento'] || '').trim();
    return !customer && !items && !equipment;
  }

  function restoreDraft(data) {
    var number = Number(data.osId);
    var open;
    if (data.creating !== false) {
      open = (number > 0 ? Promise.resolve(number) : nextOrderNumber()).then(openCreating);
    } else {
      open = invoke('get-os-completa-por-id', number).then(function (reply) {
        var os = reply && reply.success === true ? reply.os || {} : null;
        if (!os || Number(os.ROW_VERSION) !== Number(data.revision)) throw new Error(DRAFT_CHANGED);
        return openOrder(number);
      }, function () { throw new Error(DRAFT_CHANGED); });
    }
    return open.then(function () {
      if (!editor.open) throw new Error(DRAFT_CHANGED);
      var fields = data.fields && typeof data.fields === 'object' ? data.fields : {};
      if (fields['os-tipo-objeto']) $('os-tipo-objeto').value = fields['os-tipo-objeto'];
      editor.checked = data.checklist && typeof data.checklist === 'object' ? data.checklist : {};
      applyObjectType();
      Object.keys(fields).forEach(function (id) {
        var el = $(id);
        if (!el || !$('os-modal').contains(el) || el.type === 'file') return;
        if (el.type === 'checkbox') el.checked = fields[id] === true;
        else el.value = fields[id] === null || fields[id] === undefined ? '' : String(fields[id]);
      });
      editor.customer = data.cliente && data.cliente.ID ? data.cliente : null;
      // The list's field alone loses a vehicle found by plate outside it; drafts
      // written before the id was kept have only that field.
      setChosenVehicle(data.veiculoId !== undefined && data.veiculoId !== null ? data.veiculoId : fields['os-veiculos-cliente']);
      if (editor.customer) loadCustomerVehicles(editor.customer.ID);
      editor.items = (Array.isArray(data.itens) ? data.itens : []).filter(function (i) { return i && typeof i === 'object'; }).map(function (i) {
        return { id: i.id, nome: String(i.nome || ''), quantidade: numberOf(i.quantidade), preco: numberOf(i.preco), tipo: i.tipo };
      });
      if (data.revision !== undefined && data.revision !== null) editor.revision = Number(data.revision) || 0;
      editor.mode = data.descontoModo === 'percentual' ? 'percentual' : 'valor';
      drawCustomer();
      drawItems();
      recompute();
      toast('Rascunho restaurado. Confira os dados antes de salvar.', 'info');
    });
  }

  function attachDrafts() {
    if (!window.BusinessDrafts) return;
    drafts = window.BusinessDrafts.attach({
      kind: 'os',
      scope: function (event) { return !!(event.target && event.target.closest && event.target.closest('#os-modal')); },
      capture: captureDraft,
      empty: draftEmpty,
      restore: restoreDraft
    });
  }

  function nextOrderNumber() {
    return invoke('get-proximo-numero-os').then(function (reply) {
      var number = typeof reply === 'object' && reply !== null ? (reply.proximoNumero || reply.numero || reply.ID) : reply;
      if (!(Number(number) > 0)) throw new Error(TEXT.nextNumberFailed);
      return Number(number);
    });
  }

  function openCreating(number) {
    return loadPeople().then(function () {
      resetEditor();
      editor.creating = true;
      editor.number = number;
      showEditor('Nova Ordem de Serviço Nº: ' + editor.number);
    });
  }

  function newOrder() {
    return nextOrderNumber().then(openCreating).catch(function (e) { toast(failure(e, TEXT.nextNumberFailed), 'error'); });
  }

  function parseChecklist(value) {
    if (value && typeof value === 'object') return value;
    try {
      var parsed = JSON.parse(String(value || ''));
      return parsed && typeof parsed === 'object' ? parsed : {};
    } catch (e) {
      return {};
    }
  }

  function openOrder(id) {
    return invoke('get-os-completa-por-id', Number(id)).then(function (reply) {
      if (!reply || reply.success !== true) {
        toast('Erro ao carregar OS: ' + ((reply && reply.message) || ''), 'error');
        return;
      }
      return loadPeople().then(function () {
        resetEditor();
        var os = reply.os || {};
        editor.creating = false;
        editor.number = Number(os.ID);
        editor.revision = Number(os.ROW_VERSION) || 0;
        editor.customer = os.ID_CLIENTE ? {
          ID: os.ID_CLIENTE, NOME: os.NOME || os.NOME_CLIENTE, CPF_CNPJ: os.CPF_CNPJ, CONTATO: os.CONTATO,
          ENDERECO: os.ENDERECO, BAIRRO: os.BAIRRO, CIDADE: os.CIDADE, ESTADO: os.ESTADO
        } : null;
        // A technician no longer offered (another privilege now) or a seller
        // made inactive keeps the order: a blank select would save NULL.
        if (os.ID_TECNICO) selectStored('os-tecnico', os.ID_TECNICO, os.NOME_TECNICO);
        else $('os-tecnico').value = '';
        if (os.ID_VENDEDOR) selectStored('os-vendedor', os.ID_VENDEDOR, os.NOME_VENDEDOR);
        else $('os-vendedor').value = '';
        fillEditorStatus(os.STATUS || STATUSES[0]);
        $('os-equipamento').value = os.EQUIPAMENTO || '';
        $('os-marca').value = os.MARCA || '';
        $('os-modelo').value = os.MODELO || '';
        $('os-cor').value = os.COR || '';
        $('os-numero-serie').value = os.NUMERO_SERIE || '';
        $('os-acessorios').value = os.ACESSORIOS || '';
        var type = String(os.TIPO_OBJETO || '').trim().toUpperCase() || (os.PLACA ? 'CARRO' : 'EQUIPAMENTO');
        $('os-tipo-objeto').value = type;
        editor.checked = parseChecklist(os.CHECKLIST_JSON);
        $('os-placa').value = os.PLACA || '';
        $('os-ano-veiculo').value = os.ANO_VEICULO || '';
        $('os-km-entrada').value = os.KM_ENTRADA === null || os.KM_ENTRADA === undefined ? '' : os.KM_ENTRADA;
        $('os-km-saida').value = os.KM_SAIDA === null || os.KM_SAIDA === undefined ? '' : os.KM_SAIDA;
        $('os-veiculos-cliente').setAttribute('data-veiculo-id', os.ID_VEICULO ? String(os.ID_VEICULO) : '');
        $('os-defeito').value = os.DEFEITO_RELATADO || '';
        $('os-laudo').value = os.LAUDO_TECNICO || '';
        $('os-servico').value = os.SERVICO_EXECUTADO || '';
        $('os-observacoes').value = os.OBSERVACOES_GERAIS || '';
        var orNothing = function (v) { return v === null || v === undefined ? '' : String(v); };
        $('os-motor').value = orNothing(os.MOTOR_CILINDRADA);
        $('os-chassi').value = orNothing(os.CHASSI);
        $('os-renavam').value = orNothing(os.RENAVAM);
        $('os-combustivel').value = orNothing(os.COMBUSTIVEL).toUpperCase();
        $('os-nivel-combustivel').value = orNothing(os.NIVEL_COMBUSTIVEL).toUpperCase();
        setDate('os-previsao-entrega', os.PREVISAO_ENTREGA ? String(os.PREVISAO_ENTREGA).slice(0, 16).replace(' ', 'T') : '');
        $('os-garantia-dias').value = orNothing(os.GARANTIA_DIAS);
        $('os-garantia-km').value = orNothing(os.GARANTIA_KM);
        $('os-desconto').value = window.QvNumber.format(numberOf(os.VALOR_DESCONTO));
        editor.items = (reply.itens || []).map(function (i) {
          return { id: i.ID_PRODUTO, nome: i.DESCRICAO, quantidade: numberOf(i.QUANTIDADE), preco: numberOf(i.PRECO_UNITARIO), tipo: i.TIPO };
        });
        editor.payments = reply.pagamentos || [];
        $('btn-cancelar-os').hidden = false;
        editor.lastRead = reply;
        $('btn-pagar-entrada').hidden = window.OsStatus.closed(os.STATUS, os.DATA_SAIDA) || balanceOf(reply) <= 0.001;
        applyObjectType();
        drawCustomer();
        drawItems();
        if (editor.customer) loadCustomerVehicles(editor.customer.ID);
        $('os-agenda-origin').hidden = !(Number(os.ID_AGENDAMENTO) > 0);
        $('os-agenda-origin-id').textContent = 'Agendamento #' + os.ID_AGENDAMENTO;
        var d = parseDate(os.DATA_ENTRADA);
        showEditor('Editando Ordem de Serviço Nº: ' + os.ID + (d ? ' - ' + brDate(d) + ' ' + brTime(d) : ''));
      });
    }).catch(function (error) {
      toast('Erro ao carregar OS: ' + (error && error.message ? error.message : ''), 'error');
    });
  }

  // ---- customer ----

  function drawCustomer() {
    var c = editor.customer;
    $('os-cliente-nome').value = c ? (c.NOME || '') : '';
    $('os-cliente-contato').value = c ? (c.CONTATO || '') : '';
  }

  var customerSeq = 0;
  function searchCustomers() {
    var term = $('os-cliente-busca').value.trim();
    var list = $('os-cliente-results');
    var seq = ++customerSeq;
    if (term.length < 2) { list.innerHTML = ''; return; }
    invoke('db-search-customers', term).then(function (reply) {
      if (seq !== customerSeq) return;
      var rows = rowsOf(reply) || [];
      list.innerHTML = rows.map(function (r, i) {
        return '<li data-index="' + i + '"><span>' + escapeHtml(r.NOME) + ' - ' + escapeHtml(r.CONTATO || 'N/A') + '</span>' +
          '<button type="button" class="btn-cliente-editar" title="Editar cliente">Editar</button></li>';
      }).join('');
      list._rows = rows;
    }).catch(function () { list.innerHTML = ''; });
  }

  var CUSTOMER_FIELDS = [['nome', 'cli-nome', 'NOME'], ['cpf_cnpj', 'cli-cpf-cnpj', 'CPF_CNPJ'], ['contato', 'cli-contato', 'CONTATO'],
    ['email', 'cli-email', 'EMAIL'], ['endereco', 'cli-endereco', 'ENDERECO'], ['numero', 'cli-numero', 'NUMERO'],
    ['bairro', 'cli-bairro', 'BAIRRO'], ['cidade', 'cli-cidade', 'CIDADE'], ['estado', 'cli-estado', 'ESTADO'], ['cep', 'cli-cep', 'CEP']];
  var customerForm = { id: null, context: 'editor', busy: false };

  // From the editor the saved customer becomes the order's; from the agenda
  // it is selected in the appointment form.
  function openCustomerDialog(row, context) {
    customerForm.id = row && row.ID ? Number(row.ID) : null;
    customerForm.context = context;
    $('os-customer-title').textContent = customerForm.id ? 'Editar Cliente' : 'Cadastrar Novo Cliente';
    CUSTOMER_FIELDS.forEach(function (f) { $(f[1]).value = row && row[f[2]] !== null && row[f[2]] !== undefined ? String(row[f[2]]) : ''; });
    $('cli-cpf-cnpj').value = window.QvDocument.mask($('cli-cpf-cnpj').value);
    $('os-customer-modal').hidden = false;
    $('cli-nome').focus();
  }

  function saveCustomerDialog(event) {
    if (event) event.preventDefault();
    if (customerForm.busy) return Promise.resolve();
    var data = {};
    CUSTOMER_FIELDS.forEach(function (f) { data[f[0]] = $(f[1]).value.trim(); });
    if (!data.nome) { toast('Informe o nome do cliente.', 'warning'); return Promise.resolve(); }
    var documentProblem = window.QvDocument.refusal(data.cpf_cnpj);
    if (documentProblem) {
      $('cli-cpf-cnpj').focus();
      toast(documentProblem, 'error');
      return Promise.resolve();
    }
    var id = customerForm.id;
    if (id) data.id = id;
    customerForm.busy = true;
    return invoke(id ? 'db-update-customer' : 'db-create-customer', data).then(function (reply) {
      // An update answers no row: the id is the one sent.
      var row = firstRow(reply);
      var savedId = id || (row && Number(row.ID));
      if (!(savedId > 0)) throw new Error('');
      var saved = { ID: savedId };
      CUSTOMER_FIELDS.forEach(function (f) { saved[f[2]] = data[f[0]]; });
      $('os-customer-modal').hidden = true;
      toast(id ? 'Cliente atualizado com sucesso!' : 'Cliente cadastrado com sucesso!', 'success');
      if (customerForm.context === 'agenda') {
        return fillAgendaLookups().then(function () {
          var select = $('ag-form-cliente');
          if (!Array.prototype.some.call(select.options, function (o) { return o.value === String(savedId); })) {
            agenda.customers.push(saved);
            select.insertAdjacentHTML('beforeend', '<option value="' + escapeHtml(savedId) + '">' + escapeHtml(saved.NOME) +
              (saved.CONTATO ? ' — ' + escapeHtml(saved.CONTATO) : '') + '</option>');
          }
          select.value = String(savedId);
        });
      }
      chooseCustomer(saved);
    }).catch(function (e) {
      toast(failure(e, 'Falha ao salvar cliente.'), 'error');
    }).then(function () { customerForm.busy = false; });
  }

  // Changes made by clicks, not typing, also reach the draft.
  function draftChanged() { if (drafts) drafts.changed(); }

  function chooseCustomer(row) {
    // A vehicle of the previous customer must not ride along to this one's order.
    if (!editor.customer || String(editor.customer.ID) !== String(row.ID)) {
      var select = $('os-veiculos-cliente');
      select.innerHTML = '<option value="">Novo veículo / digitar manualmente...</option>';
      select._rows = [];
      setChosenVehicle('');
    }
    editor.customer = row;
    draftChanged();
    $('os-cliente-busca').value = '';
    $('os-cliente-results').innerHTML = '';
    drawCustomer();
    loadCustomerVehicles(row.ID);
  }

  // ---- vehicle ----

  function isVehicle() { return $('os-tipo-objeto').value !== 'EQUIPAMENTO'; }

  function applyObjectType() {
    var type = $('os-tipo-objeto').value;
    var vehicle = type !== 'EQUIPAMENTO';
    $('os-vehicle-box').hidden = !vehicle;
    $('os-equipamento-label').textContent = vehicle ? 'Descrição do Veículo (automático se vazio)' : 'Equipamento';
    $('os-serie-label').textContent = vehicle ? 'Nº do Motor / Série' : 'Nº de Série / IMEI';
    var labels = vehicle ? (CHECKLISTS[type] || CHECKLISTS.CARRO) : [];
    $('os-checklist').innerHTML = labels.map(function (label, i) {
      return '<label><input type="checkbox" id="os-check-' + i + '" data-label="' + escapeHtml(label) + '"' +
        (editor.checked[label] ? ' checked' : '') + '> ' + escapeHtml(label) + '</label>';
    }).join('');
  }

  function vehicleYears(v) {
    return [v.ANO_FAB || v.ANO_FABRICACAO, v.ANO_MOD || v.ANO_MODELO].filter(function (y) { return y; }).join('/');
  }

  function vehicleLabel(v) {
    var years = vehicleYears(v);
    return (v.PLACA || 'SEM PLACA') + ' — ' + [v.MARCA, v.MODELO].filter(Boolean).join(' ') + (years ? ' (' + years + ')' : '');
  }

  // The data-veiculo-id attribute is the vehicle the order points to; the list
  // only shows it when it is one of the customer's listed vehicles.
  function chosenVehicleId() { return $('os-veiculos-cliente').getAttribute('data-veiculo-id') || ''; }

  function setChosenVehicle(id) {
    var select = $('os-veiculos-cliente');
    var value = id ? String(id) : '';
    select.setAttribute('data-veiculo-id', value);
    select.value = Array.prototype.some.call(select.options, function (o) { return o.value === value; }) ? value : '';
  }

  var vehicleListSeq = 0;
  function loadCustomerVehicles(customerId) {
    // Counted before the early return too: an answer still on its way for an
    // earlier customer must not fill the list of this one.
    var seq = ++vehicleListSeq;
    if (!customerId || !isVehicle()) return Promise.resolve();
    var select = $('os-veiculos-cliente');
    return invoke('os-vehicles-list', { clienteId: Number(customerId) }).then(function (reply) {
      if (seq !== vehicleListSeq) return;
      var rows = rowsOf(reply) || [];
      var chosen = chosenVehicleId();
      select._rows = rows;
      select.innerHTML = '<option value="">Novo veículo / digitar manualmente...</option>' + rows.map(function (v) {
        return '<option value="' + escapeHtml(v.ID) + '">' + escapeHtml(vehicleLabel(v)) + '</option>';
      }).join('');
      select.value = rows.some(function (v) { return String(v.ID) === chosen; }) ? chosen : '';
    }).catch(function () { /* the vehicle can still be typed in */ });
  }

  function applyVehicle(v) {
    $('os-tipo-objeto').value = String(v.TIPO_VEICULO || 'CARRO').toUpperCase();
    applyObjectType();
    setChosenVehicle(v.ID);
    $('os-placa').value = v.PLACA || '';
    $('os-marca').value = v.MARCA || '';
    $('os-modelo').value = v.MODELO || '';
    $('os-cor').value = v.COR || '';
    $('os-ano-veiculo').value = vehicleYears(v);
    $('os-motor').value = v.MOTOR_CILINDRADA || '';
    $('os-combustivel').value = String(v.COMBUSTIVEL || '').toUpperCase();
    $('os-chassi').value = v.CHASSI || '';
    $('os-renavam').value = v.RENAVAM || '';
    if (!$('os-km-entrada').value && Number(v.KM_ULTIMO) > 0) $('os-km-entrada').value = v.KM_ULTIMO;
  }

  function searchPlate() {
    var plate = normalisePlate($('os-placa').value);
    if (plate.length < 4) { toast(TEXT.plateShort, 'warning'); return Promise.resolve(); }
    return invoke('os-vehicles-list', { placa: plate }).then(function (reply) {
      var rows = rowsOf(reply) || [];
      if (rows.length === 0) {
        toast('Nenhum veículo cadastrado encontrado com a placa ' + plate + '. Ele será cadastrado automaticamente ao salvar a OS.', 'info');
        return;
      }
      var v = rows[0];
      applyVehicle(v);
      if (!editor.customer && Number(v.ID_CLIENTE) > 0) {
        editor.customer = { ID: v.ID_CLIENTE, NOME: v.NOME_CLIENTE, CPF_CNPJ: v.CPF_CNPJ, CONTATO: v.CONTATO,
          ENDERECO: v.ENDERECO, BAIRRO: v.BAIRRO, CIDADE: v.CIDADE, ESTADO: v.ESTADO };
        drawCustomer();
        loadCustomerVehicles(v.ID_CLIENTE);
      }
      toast('Veículo ' + plate + ' (' + [v.MARCA, v.MODELO].filter(Boolean).join(' ') + ') carregado!', 'success');
    }).catch(function (e) { toast(failure(e, TEXT.plateFailed), 'error'); });
  }

  function plateHistory() {
    var plate = normalisePlate($('os-placa').value);
    var vehicleId = Number(chosenVehicleId() || 0);
    if (!plate && !(vehicleId > 0)) { toast('Informe a placa do veículo para consultar o histórico.', 'warning'); return Promise.resolve(); }
    return invoke('os-vehicles-history', { placa: plate, veiculoId: vehicleId > 0 ? vehicleId : null }).then(function (reply) {
      var rows = rowsOf(reply) || [];
      $('os-plate-history-title').textContent = 'Histórico de OS — Placa ' + (plate || '#' + vehicleId) + ' (' + rows.length + ' registro(s))';
      $('os-plate-history-body').innerHTML = rows.length ? rows.map(function (r) {
        var d = parseDate(r.DATA_ENTRADA);
        var km = [r.KM_ENTRADA !== null && r.KM_ENTRADA !== undefined && r.KM_ENTRADA !== '' ? 'Ent: ' + r.KM_ENTRADA : '',
          r.KM_SAIDA !== null && r.KM_SAIDA !== undefined && r.KM_SAIDA !== '' ? 'Saí: ' + r.KM_SAIDA : ''].filter(Boolean).join(' / ');
        var work = [r.DEFEITO_RELATADO, r.SERVICO_EXECUTADO].filter(function (x) { return x; }).join(' — ');
        return '<tr><td>' + escapeHtml(r.ID) + '</td><td>' + (d ? brDate(d) : '-') + '</td><td>' + escapeHtml(km || '-') + '</td><td>' +
          escapeHtml(work) + '</td><td>' + escapeHtml(r.STATUS || '') + '</td><td>' + money(r.VALOR_TOTAL) + '</td></tr>';
      }).join('') : '<tr><td colspan="6">Nenhuma OS anterior encontrada para este veículo.</td></tr>';
      $('os-plate-history-modal').hidden = false;
    }).catch(function (e) { toast(failure(e, 'Falha ao consultar histórico da placa.'), 'error'); });
  }

  function summaryWhatsapp() {
    var c = editor.customer;
    if (!c) { toast('Nenhum cliente selecionado para esta OS.', 'warning'); return Promise.resolve(); }
    var digits = String(c.CONTATO || '').replace(/\D/g, '');
    if (!digits) { toast('O cliente selecionado não tem um número de contato válido.', 'warning'); return Promise.resolve(); }
    var lines = ['*Ordem de Serviço Nº ' + (editor.creating ? 'Nova' : editor.number) + '*', '', 'Olá, *' + (c.NOME || '') + '*!', '',
      '*Equipamento:* ' + $('os-equipamento').value + ' - ' + $('os-marca').value, '*Defeito Informado:* ' + $('os-defeito').value, ''];
    if (editor.items.length) {
      lines.push('*Itens/Serviços Adicionados:*');
      editor.items.forEach(function (i) { lines.push('- ' + i.quantidade + 'x ' + i.nome + ' (R$ ' + twoDecimals(i.preco) + ')'); });
      lines.push('');
    }
    lines.push('*Total Geral:* *' + $('os-total-geral').textContent + '*', '', '_Mensagem enviada pelo sistema ' + brDate(new Date()) + '._');
    return openWhatsapp(digits, lines.join('\n'));
  }

  // ---- items ----

  function drawItems() {
    var body = $('os-itens-body');
    if (editor.items.length === 0) {
      body.innerHTML = '<tr class="os-empty"><td colspan="6">' + TEXT.noItems + '</td></tr>';
    } else {
      body.innerHTML = editor.items.map(function (item, i) {
        return '<tr><td>' + (i + 1) + '</td><td>' + escapeHtml(item.nome) + '</td><td>' + escapeHtml(item.quantidade) +
          '</td><td>' + money(item.preco) + '</td><td>' + money(item.quantidade * item.preco) +
          '</td><td><button type="button" class="btn-remove-item" data-id="' + escapeHtml(item.id) + '">X</button></td></tr>';
      }).join('');
    }
    recompute();
  }

  function sums() {
    var products = 0;
    var services = 0;
    editor.items.forEach(function (item) {
      var line = numberOf(item.quantidade) * numberOf(item.preco);
      if (item.tipo === 'Produto') products += line;
      else if (item.tipo === 'Serviço') services += line;
    });
    var field = discountTyped();
    var discount = editor.mode === 'percentual' ? (products + services) * field / 100 : field;
    // In cents, as it is stored: the total shown and sent is then exactly the subtotal less it.
    discount = Math.round(discount * 100) / 100;
    return { products: products, services: services, discount: discount, total: products + services - discount };
  }

  // The discount is read by the shared Brazilian reader ("1.234,56", "12,5"); an amount with a
  // third decimal or a text that is no number is refused, and a refused text is no discount. A
  // percentage keeps the four decimals the mode switch writes, so that switching back gives the
  // same amount.
  function discountReading() {
    var field = $('os-desconto');
    if (String(field.value).trim() === '') return { ok: true, value: 0 };
    return editor.mode === 'percentual' ? window.QvNumber.rate(field.value) : window.QvNumber.money(field.value);
  }

  function discountTyped() {
    var r = discountReading();
    return r.ok && r.value >= 0 ? r.value : 0;
  }

  // The field says why its text counts as no discount, beside it, while it is typed.
  function markDiscount() {
    var field = $('os-desconto');
    var r = discountReading();
    var error = !r.ok ? r.error : r.value < 0 ? 'Informe um desconto de 0 ou mais.' : '';
    if (error) {
      field.setAttribute('aria-invalid', 'true');
      field.setAttribute('title', error);
    } else {
      field.removeAttribute('aria-invalid');
      field.removeAttribute('title');
    }
  }

  // A typed amount as the cash dialog reads it (the shared Brazilian reader,
  // two decimals at most), or null when it refuses the text.
  function amountTyped(text) {
    return window.OsCash && typeof window.OsCash.amountOf === 'function' ? window.OsCash.amountOf(text) : null;
  }

  function recompute() {
    var s = sums();
    markDiscount();
    $('os-total-produtos').textContent = money(s.products);
    $('os-total-servicos').textContent = money(s.services);
    $('os-total-geral').textContent = money(s.total);
    var b = $('btn-desconto-modo');
    b.textContent = editor.mode === 'percentual' ? '%' : 'R$';
    b.title = editor.mode === 'percentual' ? 'Alternar para valor em reais' : 'Alternar para percentual';
  }

  function toggleDiscountMode() {
    var s = sums();
    var subtotal = s.products + s.services;
    if (editor.mode === 'valor') {
      $('os-desconto').value = subtotal === 0 ? '0' : window.QvNumber.format(discountTyped() / subtotal * 100, 'rate', 4);
      editor.mode = 'percentual';
    } else {
      $('os-desconto').value = window.QvNumber.format(s.discount);
      editor.mode = 'valor';
    }
    recompute();
    draftChanged();
  }

  function addItem(product, quantity) {
    var price = numberOf(product.PRECO_VENDA);
    var add = function (p) {
      var existing = editor.items.filter(function (i) { return i.id === product.ID; })[0];
      if (existing) existing.quantidade = numberOf(existing.quantidade) + quantity;
      else editor.items.push({ id: product.ID, nome: product.DESCRICAO, quantidade: quantity, preco: p, tipo: product.TIPO });
      drawItems();
      draftChanged();
    };
    if (price > 0) { add(price); return Promise.resolve(); }
    return askPrice(product.DESCRICAO).then(function (p) { if (p !== null) add(p); });
  }

  function askPrice(description) {
    return new Promise(function (resolve) {
      var modal = $('os-price-modal');
      $('os-price-title').textContent = 'Definir Preço para: ' + description;
      $('os-price-value').value = '';
      modal.hidden = false;
      $('os-price-value').focus();
      var done = function (value) {
        modal.hidden = true;
        $('btn-price-ok').onclick = null;
        $('btn-price-cancel').onclick = null;
        modal.onclick = null;
        $('os-price-value').onkeydown = null;
        resolve(value);
      };
      // Read as the cash reads amounts: "1.500,00" would otherwise be a price of R$ 1,50, and a
      // third decimal a total the back end refuses on save.
      var accept = function () {
        var p = amountTyped($('os-price-value').value);
        if (p === null || p < 0) {
          toast(TEXT.badAmount, 'warning');
          $('os-price-value').focus();
          return;
        }
        done(p);
      };
      $('btn-price-ok').onclick = accept;
      $('btn-price-cancel').onclick = function () { done(null); };
      modal.onclick = function (e) { if (e.target === modal) done(null); };
      $('os-price-value').onkeydown = function (e) {
        if (e.key === 'Enter') accept();
        if (e.key === 'Escape') { e.preventDefault(); done(null); }
      };
    });
  }

  function splitMultiplier(text) {
    var star = text.indexOf('*');
    if (star > 0) {
      var head = text.slice(0, star);
      if (/^\d+$/.test(head) && Number(head) > 0) return { quantity: Number(head), term: text.slice(star + 1).trim() };
    }
    return { quantity: 1, term: text };
  }

  var itemSeq = 0;
  var itemHighlight = -1;
  function searchItems() {
    var text = $('os-item-busca').value.trim();
    var list = $('os-item-results');
    var seq = ++itemSeq;
    itemHighlight = -1;
    if (text.length < 2 || text.indexOf('*') >= 0) { list.innerHTML = ''; list._rows = []; return; }
    invoke('pdv-search-products', text).then(function (reply) {
      if (seq !== itemSeq) return;
      var rows = rowsOf(reply) || [];
      list._rows = rows;
      list.innerHTML = rows.map(function (r, i) {
        return '<li data-index="' + i + '">' + escapeHtml(r.DESCRICAO) + ' (' + money(r.PRECO_VENDA) + ')</li>';
      }).join('');
    }).catch(function () { list.innerHTML = ''; });
  }

  function highlight(step) {
    var items = $('os-item-results').querySelectorAll('li');
    if (items.length === 0) return;
    itemHighlight = (itemHighlight + step + items.length) % items.length;
    Array.prototype.forEach.call(items, function (li, i) { li.classList.toggle('active', i === itemHighlight); });
  }

  function closeItemResults() {
    itemSeq += 1;
    $('os-item-results').innerHTML = '';
    $('os-item-results')._rows = [];
    itemHighlight = -1;
  }

  function enterItem() {
    var text = $('os-item-busca').value.trim();
    if (!text) return Promise.resolve();
    var parts = splitMultiplier(text);
    var rows = $('os-item-results')._rows || [];
    var chosen = itemHighlight >= 0 ? rows[itemHighlight] : null;
    $('os-item-busca').value = '';
    closeItemResults();
    if (chosen) return addItem(chosen, parts.quantity);
    return invoke('pdv-find-product', parts.term).then(function (reply) {
      var product = firstRow(reply);
      if (!product || !product.ID) { toast(TEXT.productNotFound, 'warning'); return; }
      return addItem(product, parts.quantity);
    }).catch(function (e) { toast(failure(e, TEXT.productNotFound), 'warning'); });
  }

  // ---- save ----

  function upperEquipment() {
    Array.prototype.forEach.call($('os-modal').querySelectorAll('.os-upper'), function (el) {
      el.value = el.value.toUpperCase();
    });
  }

  // The mileages and the warranty are counts: a text that is not one is
  // refused at its field, where the order would otherwise store nothing.
  var COUNTS = [['os-km-entrada', 'KM entrada'], ['os-km-saida', 'KM saída'],
    ['os-garantia-dias', 'Garantia (dias)'], ['os-garantia-km', 'Garantia (km)']];

  function countOrNull(id) {
    var t = $(id).value.trim();
    return t === '' ? null : window.QvNumber.whole(t, 0).value;
  }

  function countRefusal() {
    for (var i = 0; i < COUNTS.length; i += 1) {
      var field = $(COUNTS[i][0]);
      if (field.value.trim() === '') continue;
      var read = window.QvNumber.whole(field.value, 0, null, COUNTS[i][1]);
      if (!read.ok) return { field: field, error: read.error };
    }
    return null;
  }

  function buildPayload() {
    upperEquipment();
    $('os-placa').value = normalisePlate($('os-placa').value);
    var type = $('os-tipo-objeto').value;
    var checklist = null;
    if (type !== 'EQUIPAMENTO') {
      Array.prototype.forEach.call($('os-checklist').querySelectorAll('input[type=checkbox]'), function (box) {
        if (box.checked) { checklist = checklist || {}; checklist[box.getAttribute('data-label')] = true; }
      });
    }
    // An equipment order points to no vehicle, whatever was chosen before the type changed.
    var vehicleId = type !== 'EQUIPAMENTO' ? chosenVehicleId() : '';
    var s = sums();
    return {
      id: editor.number,
      revision: editor.revision,
      agendaId: editor.creating && agenda.imported ? Number(agenda.imported.ID) : null,
      cliente: { id: editor.customer.ID },
      tecnicoId: $('os-tecnico').value || null,
      vendedorId: $('os-vendedor').value ? Number($('os-vendedor').value) : null,
      status: $('os-status').value,
      finalizeWithoutPayment: editor.finalizeWithoutPayment === true,
      equipamento: {
        nome: $('os-equipamento').value, marca: $('os-marca').value, modelo: $('os-modelo').value,
        cor: $('os-cor').value.trim(), numeroSerie: $('os-numero-serie').value, acessorios: $('os-acessorios').value
      },
      veiculo: {
        tipoObjeto: type,
        veiculoId: vehicleId ? Number(vehicleId) : null,
        placa: $('os-placa').value,
        anoVeiculo: $('os-ano-veiculo').value.trim(),
        kmEntrada: countOrNull('os-km-entrada'),
        kmSaida: countOrNull('os-km-saida'),
        motorCilindrada: $('os-motor').value.trim(), chassi: $('os-chassi').value.trim(), renavam: $('os-renavam').value.trim(),
        combustivel: $('os-combustivel').value, nivelCombustivel: $('os-nivel-combustivel').value,
        previsaoEntrega: dateOf('os-previsao-entrega') || '',
        garantiaDias: countOrNull('os-garantia-dias'), garantiaKm: countOrNull('os-garantia-km'),
        checklist: checklist
      },
      observacoes: {
        defeitoInformado: $('os-defeito').value, laudoTecnico: $('os-laudo').value,
        servicoExecutado: $('os-servico').value, gerais: $('os-observacoes').value
      },
      itens: editor.items.map(function (i) { return { id: i.id, nome: i.nome, quantidade: i.quantidade, preco: i.preco, tipo: i.tipo }; }),
      // The total as computed, in cents: the one on the screen groups thousands ("R$ 1.012,50").
      totais: { desconto: s.discount, totalGeral: Math.round(s.total * 100) / 100 }
    };
  }

  // Resolves true when the order is stored.
  function salvarOSAtual() {
    if (!editor.customer) { toast(TEXT.noCustomer, 'warning'); return Promise.resolve(false); }
    if (dateOf('os-previsao-entrega') === null) { toast(window.QvDateField.INVALID_TIME, 'warning'); $('os-previsao-entrega').focus(); return Promise.resolve(false); }
    var badCount = countRefusal();
    if (badCount) {
      // The field may sit on another tab of the editor: that tab is shown first.
      var panel = badCount.field.closest('[data-panel]');
      if (panel) showEditorTab(panel.getAttribute('data-panel'));
      toast(badCount.error, 'warning');
      badCount.field.focus();
      return Promise.resolve(false);
    }
    var payload = buildPayload();
    var creating = editor.creating;
    var call = creating
      ? window.BusinessRequests.invoke('create-ordem-servico', payload)
      : window.BusinessRequests.invoke('update-ordem-servico', { osId: editor.number, osData: payload });
    return call.then(function (reply) {
      if (!reply || reply.success !== true) {
        if (reply && reply.canceled) { toast(reply.message, 'warning'); return false; }
        toast('Erro ao salvar: ' + ((reply && reply.message) || ''), 'error');
        return false;
      }
      if (reply.revision !== undefined && reply.revision !== null) editor.revision = Number(reply.revision);
      if (creating && Number(reply.agendaId) > 0) {
        toast('OS #' + reply.newOsId + ' criada a partir do Agendamento #' + reply.agendaId + ' (Em Atendimento).', 'success');
        if (agenda.opened) loadAgenda();
      } else {
        toast(TEXT.saved, 'success');
      }
      if (creating) {
        editor.creating = false;
        editor.number = Number(reply.newOsId);
        $('btn-cancelar-os').hidden = false;
        agenda.imported = null;
        drawAgendaLink();
      }
      return true;
    }).catch(function (e) {
      toast(window.QvFormat.refusal(e, TEXT.saveFailed), 'error');
      return false;
    });
  }

  function saveAndClose() {
    if (editor.saving) return Promise.resolve();
    editor.saving = true;
    return salvarOSAtual().then(function (ok) {
      editor.saving = false;
      if (!ok) return;
      closeEditor();
      return refreshAfterChange();
    });
  }

  function cancelOrder() {
    var number = editor.number;
    return askConfirm('Tem certeza que deseja cancelar a OS Nº ' + number + '? Os produtos serão devolvidos ao estoque.').then(function (yes) {
      if (!yes) return;
      return window.BusinessRequests.invoke('cancelar-os', number).then(cancelled);
    }).catch(function (e) { toast(failure(e, TEXT.cancelFailed), 'error'); });
    function cancelled(reply) {
      if (!reply || reply.success !== true) {
        toast('Erro ao cancelar: ' + ((reply && reply.message) || ''), 'error');
        return;
      }
      toast('OS Nº ' + number + ' cancelada com sucesso!', 'success');
      closeEditor();
      return refreshAfterChange();
    }
  }

  // Keeps the caret where it was while turning the typed text to upper case.
  function upperWhileTyping(event) {
    var el = event.target;
    if (!el.classList || !el.classList.contains('os-upper') || event.isComposing) return;
    var start = el.selectionStart;
    var end = el.selectionEnd;
    var upper = el.value.toUpperCase();
    if (upper !== el.value) {
      el.value = upper;
      try { el.setSelectionRange(start, end); } catch (e) { /* not a text field */ }
    }
  }

  // ---- payments ----

  var pay = { mode: 'finalizacao', sessionId: null, busy: false, receipt: null, checkout: false };
  var NO_CASH = 'Abra o caixa antes de receber valores na OS.';
  var CASH_CHANGED = 'A sessão do caixa mudou. Abra novamente o pagamento da OS.';

  // Money is only taken in the session the dialog was opened in.
  function cashCheck(noted) {
    return window.OsCash.lastSession().then(function (row) {
      if (!window.OsCash.sessionOpen(row)) { toast(NO_CASH, 'warning'); return null; }
      if (noted !== null && noted !== undefined && Number(row.ID) !== Number(noted)) { toast(CASH_CHANGED, 'warning'); return null; }
      return Number(row.ID);
    }, function (e) {
      toast(window.QvFormat.refusal(e, 'Não foi possível verificar o caixa. Tente novamente antes de receber.'), 'error');
      return null;
    });
  }

  function paidSoFar() {
    return editor.payments.reduce(function (sum, p) { return sum + numberOf(p.VALOR); }, 0);
  }

  function balanceOf(reply) {
    return numberOf(reply.os && reply.os.VALOR_TOTAL) - (reply.pagamentos || []).reduce(function (s, p) { return s + numberOf(p.VALOR); }, 0);
  }

  function readBack() {
    return invoke('get-os-completa-por-id', editor.number).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error((reply && reply.message) || '');
      editor.lastRead = reply;
      editor.payments = reply.pagamentos || [];
      if (reply.os && reply.os.ROW_VERSION !== undefined) editor.revision = Number(reply.os.ROW_VERSION) || editor.revision;
      var os = reply.os || {};
      $('btn-pagar-entrada').hidden = window.OsStatus.closed(os.STATUS, os.DATA_SAIDA) || balanceOf(reply) <= 0.001;
      return reply;
    });
  }

  function startPayment(mode) {
    var status = $('os-status').value;
    var noRepairClose = mode === 'finalizacao' && window.OsStatus.noRepairStatus(status) && editor.items.length === 0;
    if (!editor.customer) { toast(TEXT.noCustomer, 'warning'); return Promise.resolve(); }
    // The order is saved first; a close that takes no money asks nothing of
    // the cash, the payment dialog opens only in an open session.
    editor.finalizeWithoutPayment = noRepairClose;
    return salvarOSAtual().then(function (ok) {
      editor.finalizeWithoutPayment = false;
      if (!ok) return;
      if (status.trim().toUpperCase() === 'ABANDONO' || noRepairClose) {
        closeEditor();
        return refreshAfterChange();
      }
      return readBack().then(function () {
        return cashCheck(null).then(function (sessionId) {
          if (sessionId !== null) openPaymentDialog(mode, sessionId);
        });
      }, function (error) {
        toast('Erro ao carregar os pagamentos da OS: ' + error.message, 'error');
      });
    });
  }

  function openPaymentDialog(mode, sessionId) {
    pay.mode = mode;
    pay.sessionId = sessionId;
    Array.prototype.forEach.call(document.querySelectorAll('.os-pay-input'), function (el) { el.value = ''; });
    var credit = $('os-pay-aprazo');
    credit.disabled = !(mode === 'finalizacao' && editor.customer);
    $('os-payment-title').textContent = mode === 'entrada' ? 'Entrada da OS Nº ' + editor.number : 'Finalizar OS Nº ' + editor.number;
    $('btn-pay-confirm').textContent = mode === 'entrada' ? 'Registrar Entrada' : 'Finalizar OS';
    $('os-pay-paid').textContent = money(paidSoFar());
    $('os-pay-total').textContent = money(dueNow());
    drawPayment();
    $('os-payment-modal').hidden = false;
    $('os-pay-dinheiro').focus();
  }

  function dueNow() { return Math.max(0, sums().total - paidSoFar()); }

  // A payment field read as the cash dialog reads amounts: "1.500,00" or "1.500" would otherwise read
  // as 1.5 and record a deposit a thousand times smaller; a text it refuses counts as no amount.
  function payAmount(id) {
    var n = amountTyped($(id).value);
    return n === null || n < 0 ? 0 : n;
  }

  function paymentsObject() {
    return {
      total: Math.round(sums().total * 100) / 100,
      dinheiro: payAmount('os-pay-dinheiro'), aPrazo: payAmount('os-pay-aprazo'),
      debito: payAmount('os-pay-debito'), credito: payAmount('os-pay-credito'), pix: payAmount('os-pay-pix')
    };
  }

  function drawPayment() {
    var p = paymentsObject();
    var paid = p.dinheiro + p.aPrazo + p.debito + p.credito + p.pix;
    var missing = dueNow() - paid;
    var deposit = pay.mode === 'entrada';
    var ok;
    $('os-pay-change').textContent = '';
    if (missing > 0.001) {
      $('os-pay-missing').textContent = money(missing);
      ok = deposit && paid > 0;
    } else if (missing < -0.001 && deposit) {
      $('os-pay-missing').textContent = 'Valor acima do saldo';
      ok = false;
    } else {
      $('os-pay-missing').textContent = money(0);
      ok = deposit ? paid > 0 : true;
      if (!deposit && missing < -0.001) $('os-pay-change').textContent = 'Troco: ' + money(-missing);
    }
    $('btn-pay-confirm').disabled = !ok || pay.busy;
  }

  function twoDecimals(v) { return window.QvFormat.number(numberOf(v), 2); }

  function confirmPayment() {
    if (pay.busy || pay.checkout || $('btn-pay-confirm').disabled) return Promise.resolve();
    pay.busy = true;
    $('btn-pay-confirm').disabled = true;
    var payments = paymentsObject();
    var finish = function () { pay.busy = false; drawPayment(); };
    return cashCheck(pay.sessionId).then(function (sessionId) {
      if (sessionId === null) { $('os-payment-modal').hidden = true; return; }
      if (pay.mode === 'entrada') {
        return window.BusinessRequests.invoke('registrar-entrada-os', { sessionId: sessionId, osId: editor.number, pagamentos: payments }).then(function (reply) {
          if (!reply || reply.success !== true) { toast('Erro ao registrar entrada: ' + ((reply && reply.message) || ''), 'error'); return; }
          // The money is taken: the dialog closes on the reply alone. Its request record is gone, so a
          // Confirm left open after a failed read below would record the same deposit a second time.
          pay.receipt = reply.comprovante;
          var r = pay.receipt || {};
          $('os-receipt-summary').textContent = 'Entrada de R$ ' + twoDecimals(r.valorPago) + ' registrada. Total pago: R$ ' +
            twoDecimals(r.totalPago) + '. Saldo restante: R$ ' + twoDecimals(r.saldoRestante) + '.';
          $('os-payment-modal').hidden = true;
          $('os-receipt-modal').hidden = false;
          return readBack().catch(function (e) {
            console.error(e);
            toast(TEXT.refreshFailed, 'warning');
          }).then(refreshAfterChange);
        });
      }
      var plan = Promise.resolve(null);
      if (payments.aPrazo > 0 || payments.credito > 0) {
        if (payments.aPrazo > 0 && !editor.customer) { toast('Selecione um cliente para a venda a prazo.', 'warning'); return; }
        pay.checkout = true;
        plan = window.FinanceCheckout.open(payments).then(function (p) { pay.checkout = false; return p || false; },
          function (e) { pay.checkout = false; throw e; });
      }
      return plan.then(function (parcelamento) {
        if (parcelamento === false) return;
        return window.BusinessRequests.invoke('finalizar-pagamento-os', {
          sessionId: sessionId, osId: editor.number, cliente: editor.customer, parcelamento: parcelamento, pagamentos: payments
        }).then(function (reply) {
          if (!reply || reply.success !== true) { toast('Erro: ' + ((reply && reply.message) || ''), 'error'); return; }
          return readBack().catch(function (e) {
            console.error(e);
            toast(TEXT.refreshFailed, 'warning');
          }).then(function () {
            $('os-payment-modal').hidden = true;
            $('os-final-modal').hidden = false;
          });
        });
      });
    }).catch(function (error) {
      toast('Erro grave: ' + (error && error.message ? error.message : String(error)), 'error');
    }).then(finish, finish);
  }

  // ---- receipts and documents ----

  function whatsappLink(digits, text) {
    // The shell refuses a raw apostrophe in an outside address.
    var encoded = encodeURIComponent(text).replace(/'/g, '%27').replace(/[!()*]/g, function (c) {
      return '%' + c.charCodeAt(0).toString(16).toUpperCase();
    });
    return WHATSAPP_BASE + '/55' + digits + '?text=' + encoded;
  }

  function openWhatsapp(digits, text) {
    return invoke('open-external-url', { url: whatsappLink(digits, text) }).then(function () {
      toast('A abrir o WhatsApp...', 'info');
    }).catch(function (e) { toast(e && e.message ? e.message : String(e), 'error'); });
  }

  function printReceipt() {
    return invoke('imprimir-comprovante-pagamento-os', pay.receipt).then(function (reply) {
      if (reply && reply.success === false) toast('Erro ao imprimir: ' + (reply.message || ''), 'error');
    }).catch(function (e) { toast(failure(e, 'Não foi possível imprimir o comprovante de pagamento.'), 'error'); });
  }

  function receiptPdf() {
    return invoke('salvar-comprovante-pagamento-os-pdf', pay.receipt).then(function (reply) {
      if (reply && reply.canceled) return;
      if (reply && reply.success) toast('Comprovante salvo em PDF com sucesso.', 'success');
      else toast('Erro ao salvar o PDF: ' + ((reply && reply.message) || ''), 'error');
    }).catch(function (e) { toast(failure(e, 'Não foi possível salvar o comprovante em PDF.'), 'error'); });
  }

  function receiptWhatsapp() {
    var r = pay.receipt || {};
    var digits = String(r.telefone || '').replace(/\D/g, '');
    if (!digits) { toast('O cliente não possui um número de contato válido.', 'warning'); return Promise.resolve(); }
    return openWhatsapp(digits, ['Comprovante de pagamento da OS #' + r.osId, '', 'Cliente: ' + (r.cliente || ''),
      'Equipamento: ' + (r.equipamento || ''), 'Valor recebido: R$ ' + twoDecimals(r.valorPago),
      'Total pago: R$ ' + twoDecimals(r.totalPago), 'Saldo restante: R$ ' + twoDecimals(r.saldoRestante)].join('\n'));
  }

  function printEntry() {
    if (editor.creating || !editor.number) { toast('Não há uma OS carregada para imprimir.', 'warning'); return Promise.resolve(); }
    toast('A preparar a impressão...', 'info');
    return readBack().then(function (reply) {
      var os = reply.os || {};
      var data = Object.assign({}, os, {
        numeroOS: os.ID, dataEntrada: os.DATA_ENTRADA, clienteNome: os.NOME, clienteCpfCnpj: os.CPF_CNPJ, clienteTelefone: os.CONTATO,
        equipamento: os.EQUIPAMENTO, marca: os.MARCA, modelo: os.MODELO, numeroSerie: os.NUMERO_SERIE,
        problemaInformado: os.DEFEITO_RELATADO, problemaConstatado: os.LAUDO_TECNICO, servicoExecutado: os.SERVICO_EXECUTADO
      });
      return invoke('print-os-comprovante', data).then(function (r) {
        if (r && r.success === false) toast('Erro de Impressão: ' + (r.message || ''), 'error');
      });
    }).catch(function (e) { toast('Erro de Impressão: ' + (e && e.message ? e.message : ''), 'error'); });
  }

  // The exit documents come from a full read: the editor's last one after a
  // finalisation, or the history's details.
  function printExit(read) {
    if (!read) { toast('Não há dados da OS para imprimir.', 'warning'); return Promise.resolve(); }
    toast('A enviar para a impressora...', 'info');
    return invoke('handle-print-os-saida', read).then(function (r) {
      if (r && r.success === false) toast('Erro de impressão: ' + (r.message || ''), 'error');
    }).catch(function (e) { toast(failure(e, 'Falha ao comunicar com o processo de impressão.'), 'error'); });
  }

  function saveExitPdf(read) {
    if (!read) { toast('Não há dados da OS para salvar.', 'warning'); return Promise.resolve(); }
    return invoke('handle-save-os-saida-pdf', read).then(function (r) {
      if (r && r.canceled) return;
      if (r && r.success) toast('Comprovante salvo em PDF com sucesso.' + (r.path ? ' (' + r.path + ')' : ''), 'success');
      else toast('Erro ao salvar PDF: ' + ((r && r.message) || ''), 'error');
    }).catch(function (e) { toast('Falha ao salvar o comprovante em PDF: ' + (e && e.message ? e.message : ''), 'error'); });
  }

  function exitMessage(os, emptyService) {
    return ['*Comprovativo de Saída e Garantia - OS Nº ' + os.ID + '*', '', 'Olá, *' + (os.NOME || 'Cliente') + '*!', '',
      'O seu equipamento *' + (os.EQUIPAMENTO || '') + '* está pronto.', '', '*Serviço Executado:*',
      os.SERVICO_EXECUTADO || emptyService, '', '*Total Pago:* R$ ' + twoDecimals(os.VALOR_TOTAL), '',
      '_Garantia de 90 dias para o serviço executado._'].join('\n');
  }

  function finalPrint() { return printExit(editor.lastRead); }
  function finalPdf() { return saveExitPdf(editor.lastRead); }

  function finalWhatsapp() {
    var os = (editor.lastRead && editor.lastRead.os) || {};
    var digits = String(os.CONTATO || '').replace(/\D/g, '');
    if (!digits) { toast('O cliente selecionado não tem um número de contato válido.', 'warning'); return Promise.resolve(); }
    return openWhatsapp(digits, exitMessage(os, ''));
  }

  function finalLabel() {
    var os = (editor.lastRead && editor.lastRead.os) || {};
    return invoke('labels-templates-list', { tipo: 'OS' }).then(function (templates) {
      var list = rowsOf(templates) || [];
      return invoke('labels-print', {
        templateId: list[0] ? list[0].ID : null, tipo: 'OS',
        itens: [{ CODIGO: 'OS-' + os.ID, CODIGO_BARRAS: String(os.ID), DESCRICAO: (os.EQUIPAMENTO || 'OS') + ' - ' + (os.NOME || ''),
          NOME: os.NOME || '', PRECO_VENDA: numberOf(os.VALOR_TOTAL), OBSERVACAO: os.DEFEITO_RELATADO || os.MODELO || '', copias: 1,
          // What the service-order templates print: the number, the customer and the equipment.
          OS_ID: os.ID, CLIENTE_NOME: os.NOME || '', EQUIPAMENTO: [os.EQUIPAMENTO, os.MARCA, os.MODELO].filter(Boolean).join(' '),
          NUMERO_SERIE: os.NUMERO_SERIE || '', DEFEITO_RELATADO: os.DEFEITO_RELATADO || '', CPF_CNPJ: os.CPF_CNPJ || '',
          TELEFONE: os.CONTATO || '' }]
      });
    }).then(function (r) {
      if (r && r.success === false) throw new Error(r.message || '');
      // Without a label printer the reply is a sheet that only this page prints.
      if (r && r.mode === 'A4_HTML_FALLBACK' && typeof r.html === 'string' && r.html.trim() !== '') {
        if (typeof window.openPrintHtmlWindow === 'function') window.openPrintHtmlWindow(r.html, 'Etiquetas');
        toast(r.message || 'Nenhuma etiquetadora configurada. Pré-visualização A4 gerada.', 'warning');
        return;
      }
      toast('Etiqueta de OS enviada para impressão!', 'success');
    }).catch(function (e) { toast('Erro ao imprimir etiqueta da OS: ' + (e && e.message ? e.message : ''), 'error'); });
  }

  function finalNfse() { return nfseFor(editor.lastRead); }

  function objectOf(reply) {
    if (reply && typeof reply === 'object' && reply.data && typeof reply.data === 'object') return reply.data;
    return reply && typeof reply === 'object' ? reply : {};
  }

  function firstSet() {
    for (var i = 0; i < arguments.length; i++) {
      var v = arguments[i];
      if (v !== undefined && v !== null && String(v).trim() !== '') return v;
    }
    return '';
  }

  // The IBS rate is the state's and the municipality's parts together, with
  // two decimals, when either part is known; empty otherwise.
  function ibsRate(uf, mun) {
    var set = [uf, mun].filter(function (v) { return v !== undefined && v !== null && String(v).trim() !== ''; });
    if (!set.length) return '';
    var sum = set.reduce(function (a, v) { return a + numberOf(v); }, 0);
    return sum.toFixed(2);
  }

  // The invoice's defaults: the service line's own fiscal data when it is
  // configured, else the company's, else the settings.
  function nfseDefaults(items) {
    var withId = items.filter(function (i) { return Number(i.ID_PRODUTO) > 0; });
    var service = withId.filter(function (i) { return String(i.TIPO || i.TIPO_ITEM || '').trim().toLowerCase().indexOf('serv') === 0; })[0] || withId[0];
    var quiet = function (promise) { return promise.then(objectOf, function () { return {}; }); };
    return Promise.all([
      quiet(invoke('fiscal-get-company')),
      service ? quiet(invoke('fiscal-get-product', { produtoId: Number(service.ID_PRODUTO) })) : Promise.resolve({}),
      quiet(invoke('get-all-settings'))
    ]).then(function (found) {
      var company = found[0];
      var product = found[1].configured === true ? found[1] : {};
      var settingsRow = found[2];
      var codes = [firstSet(product.servicoCtribNac, company.nfseCtribNac), firstSet(product.servicoNbs, company.nfseNbs)]
        .filter(function (x) { return String(x).trim() !== ''; }).join(' / ');
      return {
        cTribNac: codes || String(firstSet(settingsRow.NFSE_CODIGO_SERVICO)),
        aliquotaIss: firstSet(product.servicoAliquotaIss, company.nfseAliquotaIss, settingsRow.NFSE_ALIQUOTA_ISS),
        municipio: firstSet(company.nfseCodigoMunicipio, company.codMunicipioIbge, settingsRow.NFSE_CODIGO_MUNICIPIO),
        aliquotaIbs: ibsRate(product.aliquotaIbsUf, product.aliquotaIbsMun) ||
          ibsRate(company.nfseAliquotaIbsUf, company.nfseAliquotaIbsMun) || firstSet(settingsRow.NFSE_ALIQUOTA_IBS),
        aliquotaCbs: firstSet(product.aliquotaCbs, company.nfseAliquotaCbs, settingsRow.NFSE_ALIQUOTA_CBS)
      };
    });
  }

  function nfseFor(read) {
    var reply = read || {};
    var os = reply.os || {};
    if (!window.NfseOsDialog) return Promise.resolve();
    var items = reply.itens || [];
    return nfseDefaults(items).then(function (d) {
      return window.NfseOsDialog.open({
        id: os.ID, numero: os.ID, descricao: os.SERVICO_EXECUTADO || 'Serviços da OS #' + os.ID, valor: numberOf(os.VALOR_TOTAL).toFixed(2),
        cTribNac: d.cTribNac, aliquotaIss: d.aliquotaIss, municipio: d.municipio, aliquotaIbs: d.aliquotaIbs, aliquotaCbs: d.aliquotaCbs,
        itens: items, clienteNome: os.NOME, clienteDocumento: os.CPF_CNPJ, clienteEmail: os.EMAIL
      });
    });
  }

  function finalExit() {
    $('os-final-modal').hidden = true;
    closeEditor();
    return refreshAfterChange();
  }


  // ---- Escape ----

  // Escape answers the dialog on top as its way out would; a shared dialog
  // (payment conditions, service invoice, request recovery) answers its own.
  var ESCAPE_BUTTONS = {
    'os-confirm-modal': 'btn-confirm-no', 'os-customer-modal': 'btn-cli-cancelar', 'os-plate-history-modal': 'btn-plate-history-close',
    'os-price-modal': 'btn-price-cancel', 'os-import-agenda-modal': 'btn-ag-import-fechar', 'os-agenda-modal': 'btn-ag-form-cancelar',
    'os-cash-modal': 'btn-cash-cancel', 'os-payment-modal': 'btn-pay-back', 'os-receipt-modal': 'btn-receipt-back',
    'os-final-modal': 'btn-final-exit', 'os-details-modal': 'btn-details-close', 'os-modal': 'btn-fechar-editor'
  };

  function topDialog() {
    var shown = Array.prototype.filter.call(document.querySelectorAll('[role="dialog"], .os-modal'), function (el) {
      return !el.hidden && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    });
    var best = null;
    var bestZ = -Infinity;
    shown.forEach(function (el) {
      var z = parseInt(getComputedStyle(el).zIndex, 10);
      z = isFinite(z) ? z : 0;
      if (z >= bestZ) { best = el; bestZ = z; }
    });
    return best;
  }

  function escapeTopDialog(event) {
    var top = topDialog();
    var button = top && ESCAPE_BUTTONS[top.id] ? $(ESCAPE_BUTTONS[top.id]) : null;
    if (!button) return;
    event.preventDefault();
    button.click();
  }

  // ---- confirmation ----

  function askConfirm(message) {
    return new Promise(function (resolve) {
      var modal = $('os-confirm-modal');
      if (!modal) { resolve(false); return; }
      $('os-confirm-text').textContent = message;
      modal.hidden = false;
      var done = function (answer) {
        modal.hidden = true;
        $('btn-confirm-yes').onclick = null;
        $('btn-confirm-no').onclick = null;
        resolve(answer);
      };
      $('btn-confirm-yes').onclick = function () { done(true); };
      $('btn-confirm-no').onclick = function () { done(false); };
      $('btn-confirm-yes').focus();
    });
  }

  // ---- history ----

  var historySeq = 0;

  function searchHistory() {
    if (!allowed('historico')) return Promise.resolve();
    var from = dateOf('hist-data-inicio');
    var to = dateOf('hist-data-fim');
    if (from === null || to === null) { toast(window.QvDateField.INVALID, 'warning'); return Promise.resolve(); }
    if (from && to && from > to) { toast('A data inicial deve ser anterior ou igual à data final.', 'warning'); return Promise.resolve(); }
    var seq = ++historySeq;
    return invoke('get-os-finalizadas', { searchTerm: $('hist-search').value.trim(), dataInicio: from || '', dataFim: to || '' }).then(function (reply) {
      if (seq !== historySeq) return;
      var rows = rowsOf(reply);
      if (!rows) throw new Error('Resposta inválida do sistema.');
      var body = $('hist-body');
      if (rows.length === 0) {
        body.innerHTML = '<tr class="os-empty"><td colspan="9">Nenhuma OS finalizada encontrada.</td></tr>';
      } else {
        body.innerHTML = rows.map(function (r) {
          var d = parseDate(r.DATA_FINALIZACAO);
          var id = escapeHtml(r.ID);
          return '<tr data-id="' + id + '"><td>' + id + '</td><td>' + (d ? brDate(d) + ' ' + brTime(d) : 'N/A') + '</td><td>' +
            escapeHtml(r.CLIENTE || '') + '</td><td>' + escapeHtml(r.TELEFONE || '') + '</td><td>' + vehicleBadge(r) + escapeHtml(r.EQUIPAMENTO || '') +
            '</td><td>' + escapeHtml(r.TECNICO || 'Não definido') + '</td><td>' + escapeHtml(r.STATUS || '') + '</td><td>' + money(r.VALOR_TOTAL) +
            '</td><td><button type="button" class="btn-hist-view" data-id="' + id + '">Visualizar</button>' +
            (r.STATUS === 'Cancelada' ? '' : ' <button type="button" class="btn-hist-reopen" data-id="' + id + '">Reabrir</button>') + '</td></tr>';
        }).join('');
      }
      body.setAttribute('data-loaded', String(seq));
    }).catch(function (e) {
      if (seq === historySeq) toast(failure(e, 'Falha ao carregar o histórico de OS.'), 'error');
    });
  }

  function reopenOrder(id) {
    return askConfirm('Tem a certeza que deseja reabrir a OS Nº ' + id + '? Ela voltará para a lista de Ordens de Serviço em andamento.').then(function (yes) {
      if (!yes) return;
      return window.BusinessRequests.invoke('reabrir-os', Number(id)).then(function (reply) {
        if (!reply || reply.success !== true) { toast(failure(reply, 'Falha ao reabrir a OS.'), 'error'); return; }
        toast('OS Nº ' + id + ' reaberta com sucesso!', 'success');
        return Promise.all([searchHistory(), searchOrders(), loadTotals()]);
      }, function (e) { toast(failure(e, 'Falha ao reabrir a OS.'), 'error'); });
    });
  }

  var METHOD_NAMES = { DINHEIRO: 'Dinheiro', A_PRAZO: 'A prazo', DEBITO: 'Cartão de débito', CREDITO: 'Cartão de crédito', PIX: 'Pix' };

  function viewOrder(id) {
    return invoke('get-os-completa-por-id', Number(id)).then(function (reply) {
      if (!reply || reply.success !== true) { toast((reply && reply.message) || '', 'error'); return; }
      var os = reply.os || {};
      var na = function (v) { return escapeHtml(v === null || v === undefined || v === '' ? 'N/A' : v); };
      var when = function (v) { var d = parseDate(v); return d ? brDate(d) + ' ' + brTime(d) : 'N/A'; };
      var address = [os.ENDERECO, os.BAIRRO, os.CIDADE, os.ESTADO].filter(function (x) { return x; }).join(', ');
      var items = (reply.itens || []).map(function (i) {
        return '<tr><td>' + escapeHtml(i.DESCRICAO) + '</td><td>' + escapeHtml(i.TIPO || '') + '</td><td>' + escapeHtml(i.QUANTIDADE) + '</td><td>' +
          money(i.PRECO_UNITARIO) + '</td><td>' + money(numberOf(i.QUANTIDADE) * numberOf(i.PRECO_UNITARIO)) + '</td></tr>';
      }).join('') || '<tr><td colspan="5">Nenhum item registrado.</td></tr>';
      var payments = (reply.pagamentos || []).map(function (p) {
        return '<tr><td>' + escapeHtml(METHOD_NAMES[p.METODO] || p.METODO) + '</td><td>' + money(p.VALOR) + '</td></tr>';
      }).join('') || '<tr><td colspan="2">Nenhum pagamento registrado.</td></tr>';
      $('os-details-title').textContent = 'OS Nº ' + os.ID;
      $('os-details-body').innerHTML =
        '<h4>Identificação</h4><p>Status: ' + na(os.STATUS) + ' — Técnico: ' + escapeHtml(os.NOME_TECNICO || 'Não definido') +
        ' — Entrada: ' + when(os.DATA_ENTRADA) + ' — Saída: ' + when(os.DATA_SAIDA) + '</p>' +
        '<h4>Cliente</h4><p>' + na(os.NOME) + ' — ' + na(os.CPF_CNPJ) + ' — ' + na(os.CONTATO) + ' — ' + na(address) + '</p>' +
        '<h4>Equipamento</h4><p>' + na(os.EQUIPAMENTO) + ' — ' + na([os.MARCA, os.MODELO].filter(Boolean).join(' / ')) + ' — ' + na(os.COR) +
        ' — ' + na(os.NUMERO_SERIE) + ' — ' + na(os.ACESSORIOS) + '</p>' +
        '<h4>Serviço</h4><p>' + na(os.DEFEITO_RELATADO) + '<br>' + na(os.LAUDO_TECNICO) + '<br>' + na(os.SERVICO_EXECUTADO) + '<br>' + na(os.OBSERVACOES_GERAIS) + '</p>' +
        '<table class="os-table"><tbody>' + items + '</tbody></table>' +
        '<p>Desconto: ' + money(os.VALOR_DESCONTO) + ' — Valor total: ' + money(os.VALOR_TOTAL) + '</p>' +
        '<table class="os-table"><tbody>' + payments + '</tbody></table>';
      details.read = reply;
      $('os-details-modal').hidden = false;
    }).catch(function (e) { toast(e && e.message ? e.message : String(e), 'error'); });
  }

  var details = { read: null };

  function detailsWhatsapp() {
    var os = (details.read && details.read.os) || {};
    var digits = String(os.CONTATO || '').replace(/\D/g, '');
    if (!digits) { toast('O cliente não tem um número de contato válido.', 'warning'); return Promise.resolve(); }
    return openWhatsapp(digits, exitMessage(os, 'Nenhum serviço descrito.'));
  }

  // ---- dashboard ----

  function loadDashboard() {
    if (!allowed('dashboard')) return Promise.resolve();
    return invoke('get-os-dashboard-data').then(function (reply) {
      if (!reply || reply.success !== true) { toast((reply && reply.message) || 'Falha ao carregar os dados do dashboard.', 'error'); return; }
      var d = reply.data || {};
      $('dash-os-abertas').textContent = String(numberOf(d.osAbertas));
      $('dash-entrega-pendente').textContent = String(numberOf(d.entregaPendente));
      $('dash-finalizadas-mes').textContent = String(numberOf(d.osFinalizadasMes));
      $('dash-faturamento-mes').textContent = money(d.faturamentoMes);
      $('tab-dashboard').setAttribute('data-loaded', '1');
      return drawDashboardCharts(d);
    }).catch(function (e) { toast(failure(e, 'Falha ao carregar os dados do dashboard.'), 'error'); });
  }

  var STATUS_COLOURS = {
    'NA FILA': '#64748b', 'APROVADO, NA FILA': '#0ea5e9', 'AGUARDANDO APROVACAO': '#f59e0b', 'AGUARDANDO PECAS': '#d97706',
    'ENTREGUE, AGUARDANDO PAG.': '#a855f7', 'EM ANDAMENTO': '#2563eb', 'ENTREGA PENDENTE': '#14b8a6',
    'ENTREGA PENDENTE SEM REP.': '#0d9488', 'ENTREGA PENDENTE, NAO APRO.': '#0f766e', 'PAGO, ENTREGA PENDENTE': '#22c55e',
    'FINALIZADA': '#16a34a', 'CANCELADA': '#dc2626', 'ABANDONO': '#7f1d1d', 'ENTREGUE, NAO APROV.': '#9333ea',
    'ENTREGUE, SEM REPARO': '#6b21a8'
  };
  var NEUTRAL_COLOUR = '#9ca3af';
  var PAYMENT_LABELS = { DINHEIRO: 'Dinheiro', PIX: 'Pix', DEBITO: 'Débito', CREDITO: 'Crédito', A_PRAZO: 'A prazo' };
  var PAYMENT_COLOURS = ['#16a34a', '#0ea5e9', '#f59e0b', '#a855f7', '#dc2626', '#64748b', '#14b8a6'];
  var SHORT_MONTHS = ['jan', 'fev', 'mar', 'abr', 'mai', 'jun', 'jul', 'ago', 'set', 'out', 'nov', 'dez'];
  var charts = [];

  function foldStatus(text) {
    return String(text == null ? '' : text).trim().normalize('NFD').replace(/[\u0300-\u036f]/g, '').toUpperCase();
  }

  function listOf(value) { return Array.isArray(value) ? value : []; }

  function statusRing(rows) {
    rows = listOf(rows);
    return {
      labels: rows.map(function (r) { return r.STATUS ? String(r.STATUS) : 'Não definido'; }),
      datasets: [{
        data: rows.map(function (r) { return numberOf(r.TOTAL); }),
        backgroundColor: rows.map(function (r) { return STATUS_COLOURS[foldStatus(r.STATUS)] || NEUTRAL_COLOUR; })
      }]
    };
  }

  // The last six calendar months, the current one last; a month without a row is 0.
  function lastSixMonths(entered, finished) {
    var now = new Date();
    var months = [];
    for (var back = 5; back >= 0; back--) {
      var d = new Date(now.getFullYear(), now.getMonth() - back, 1);
      months.push({ year: d.getFullYear(), month: d.getMonth() + 1 });
    }
    function find(rows, m) {
      return listOf(rows).filter(function (r) { return numberOf(r.ANO) === m.year && numberOf(r.MES) === m.month; })[0];
    }
    return {
      labels: months.map(function (m) { return SHORT_MONTHS[m.month - 1] + '/' + String(m.year).slice(-2); }),
      entered: months.map(function (m) { var r = find(entered, m); return r ? numberOf(r.TOTAL) : 0; }),
      finished: months.map(function (m) { var r = find(finished, m); return r ? numberOf(r.TOTAL) : 0; }),
      revenue: months.map(function (m) { var r = find(finished, m); return r ? Math.round(numberOf(r.FATURAMENTO)) : 0; })
    };
  }

  function drawDashboardCharts(d) {
    charts.forEach(function (c) { c.destroy(); });
    charts = [];
    if (typeof window.ensureChartJsLoaded !== 'function') return;
    return window.ensureChartJsLoaded().then(function (Chart) {
      charts.forEach(function (c) { c.destroy(); });
      charts = [];
      var ring = { animation: false, responsive: true, maintainAspectRatio: false, plugins: { legend: { position: 'right' } } };
      charts.push(new Chart($('chart-os-status'), { type: 'doughnut', data: statusRing(d.ordensPorStatus), options: ring }));
      charts.push(new Chart($('chart-os-status-mes'), { type: 'doughnut', data: statusRing(d.ordensPorStatusMes), options: ring }));
      var six = lastSixMonths(d.entradasMensais, d.finalizacoesMensais);
      charts.push(new Chart($('chart-os-mensal'), {
        type: 'bar',
        data: {
          labels: six.labels,
          datasets: [
            { label: 'Entraram', data: six.entered, backgroundColor: '#2563eb', yAxisID: 'y' },
            { label: 'Finalizadas', data: six.finished, backgroundColor: '#16a34a', yAxisID: 'y' },
            { label: 'Faturamento', type: 'line', data: six.revenue, borderColor: '#f59e0b', backgroundColor: '#f59e0b', yAxisID: 'y1' }
          ]
        },
        options: {
          animation: false, responsive: true, maintainAspectRatio: false,
          scales: {
            y: { beginAtZero: true, ticks: { precision: 0 } },
            y1: { beginAtZero: true, position: 'right', grid: { drawOnChartArea: false } }
          }
        }
      }));
      var techs = listOf(d.osAbertasPorTecnico).slice(0, 8);
      charts.push(new Chart($('chart-os-tecnicos'), {
        type: 'bar',
        data: {
          labels: techs.map(function (r) { return String(r.TECNICO == null ? 'Não definido' : r.TECNICO); }),
          datasets: [{ label: 'OS abertas', data: techs.map(function (r) { return numberOf(r.TOTAL); }), backgroundColor: '#0ea5e9' }]
        },
        options: { indexAxis: 'y', animation: false, responsive: true, maintainAspectRatio: false, scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } }
      }));
      var methods = listOf(d.pagamentosPorMetodo);
      charts.push(new Chart($('chart-os-pagamentos'), {
        type: 'doughnut',
        data: {
          labels: methods.map(function (r) { return r.METODO ? (PAYMENT_LABELS[r.METODO] || String(r.METODO)) : 'Outro'; }),
          datasets: [{
            data: methods.map(function (r) { return numberOf(r.TOTAL); }),
            backgroundColor: methods.map(function (r, i) { return PAYMENT_COLOURS[i % PAYMENT_COLOURS.length]; })
          }]
        },
        options: {
          animation: false, responsive: true, maintainAspectRatio: false, plugins: {
            legend: { position: 'right' },
            tooltip: { callbacks: { label: function (c) { return c.label + ': ' + money(c.parsed); } } }
          }
        }
      }));
      $('tab-dashboard').setAttribute('data-charts', '1');
    }, function (e) { console.warn(e && e.message); });
  }

  // ---- agenda ----

  var AGENDA_LABELS = { AGENDADO: 'Agendado', EM_ATENDIMENTO: 'Em Atendimento', CONCLUIDO: 'Concluído', CANCELADO: 'Cancelado' };
  var agenda = { rows: [], technicians: [], customers: [], opened: false, seq: 0, importRows: [], imported: null, editing: null };

  function errorMessage(e) { return e && e.message ? e.message : String(e || ''); }

  // The back end's own words for a refusal, the screen's text when it gave none.
  function failure(e, fallback) { return window.QvFormat.refusal(e, fallback); }

  function isoDay(d) { return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }

  // The app's date fields hold dd/mm/aaaa (hh:mm); the back end takes ISO.
  function dateOf(id) { return window.QvDateField.valueOf($(id)); }
  function setDate(id, iso) { window.QvDateField.setValue($(id), iso); }

  function localDateTime(d) { return isoDay(d) + 'T' + pad(d.getHours()) + ':' + pad(d.getMinutes()); }

  function agendaLabel(status) {
    var s = String(status || 'AGENDADO');
    return AGENDA_LABELS[s] || s;
  }

  function idOrNull(value) {
    var n = Number(value);
    return isFinite(n) && n >= 1 && Math.floor(n) === n ? n : null;
  }

  function equipmentSummary(r) {
    return [r.EQUIPAMENTO, r.MARCA, r.MODELO].map(function (x) { return String(x || '').trim(); })
      .filter(function (x) { return x; }).join(' · ');
  }

  function agendaMatches(r, text, withOrder) {
    if (!text) return true;
    var parts = ['#' + r.ID, r.ID, r.TITULO, r.EQUIPAMENTO, r.MARCA, r.MODELO, r.OBSERVACAO, r.NOME_CLIENTE, r.CONTATO_CLIENTE, r.NOME_TECNICO];
    if (withOrder) parts.push(r.ID_OS, r.OS_EQUIPAMENTO);
    return parts.map(function (x) { return x === null || x === undefined ? '' : String(x); }).join(' ').toLowerCase().indexOf(text) >= 0;
  }

  // Stored as "YYYY-MM-DDTHH:MM:SS": read as written, never shifted by a zone.
  function storedDay(text) { return String(text || '').slice(0, 10); }
  function storedTime(text) { return String(text || '').slice(11, 16); }
  function storedBr(text) {
    var s = String(text || '');
    return s.slice(8, 10) + '/' + s.slice(5, 7) + '/' + s.slice(0, 4);
  }

  function agendaWhen(r) {
    var start = String(r.DATA_INICIO || '');
    if (start.length < 10) return '—';
    var text = storedBr(start) + ' ' + storedTime(start);
    var end = String(r.DATA_FIM || '');
    if (end.length >= 10) text += ' até ' + (storedDay(end) === storedDay(start) ? storedTime(end) : storedBr(end) + ' ' + storedTime(end));
    return text;
  }

  function fillAgendaLookups() {
    var techs = invoke('get-tecnicos').then(function (r) { return rowsOf(r) || []; }, function () { return []; });
    var people = invoke('db-get-customers', '').then(function (r) { return rowsOf(r) || []; }, function () { return []; });
    return Promise.all([techs, people]).then(function (lists) {
      agenda.technicians = lists[0];
      agenda.customers = lists[1];
      var techOptions = agenda.technicians.map(function (t) {
        return '<option value="' + escapeHtml(t.ID) + '">' + escapeHtml(t.NOME) + '</option>';
      }).join('');
      var keep = function (id, html) {
        var select = $(id);
        var value = select.value;
        select.innerHTML = html;
        if (Array.prototype.some.call(select.options, function (o) { return o.value === value; })) select.value = value;
      };
      keep('ag-tecnico', '<option value="0">Todos os técnicos</option>' + techOptions);
      keep('ag-form-tecnico', '<option value="">Não definido</option>' + techOptions);
      keep('ag-form-cliente', '<option value="">Sem cliente vinculado</option>' + agenda.customers.map(function (c) {
        return '<option value="' + escapeHtml(c.ID) + '">' + escapeHtml(c.NOME) + (c.CONTATO ? ' — ' + escapeHtml(c.CONTATO) : '') + '</option>';
      }).join(''));
    });
  }

  function openAgendaTab() {
    if (!allowed('agenda')) return Promise.resolve();
    return fillAgendaLookups().then(function () {
      if (!agenda.opened) {
        agenda.opened = true;
        setAgendaPeriod('semana');
      }
      return loadAgenda();
    });
  }

  function setAgendaPeriod(kind) {
    var today = new Date();
    var from = '';
    var to = '';
    if (kind === 'hoje') { from = to = isoDay(today); }
    else if (kind === 'semana') { from = isoDay(today); to = isoDay(new Date(today.getFullYear(), today.getMonth(), today.getDate() + 7)); }
    else if (kind === 'mes') {
      from = isoDay(new Date(today.getFullYear(), today.getMonth(), 1));
      to = isoDay(new Date(today.getFullYear(), today.getMonth() + 1, 0));
    }
    setDate('ag-data-inicio', from);
    setDate('ag-data-fim', to);
    Array.prototype.forEach.call(document.querySelectorAll('.ag-period'), function (b) {
      b.classList.toggle('active', b.getAttribute('data-period') === kind);
    });
  }

  function loadAgenda() {
    var seq = ++agenda.seq;
    var body = $('ag-body');
    body.setAttribute('data-loading', '1');
    return invoke('os-agenda-list', {
      dataInicio: dateOf('ag-data-inicio') || '', dataFim: dateOf('ag-data-fim') || '',
      tecnicoId: Number($('ag-tecnico').value) || 0, status: $('ag-status').value || 'TODOS'
    }).then(function (reply) {
      if (seq !== agenda.seq) return;
      agenda.rows = rowsOf(reply) || [];
      body.removeAttribute('data-loading');
      drawAgenda();
    }, function (e) {
      if (seq !== agenda.seq) return;
      body.removeAttribute('data-loading');
      toast('Erro ao carregar agendamentos: ' + errorMessage(e), 'error');
    });
  }

  function drawAgenda() {
    var text = $('ag-texto').value.trim().toLowerCase();
    var rows = agenda.rows.filter(function (r) { return agendaMatches(r, text, true); });
    var today = isoDay(new Date());
    $('ag-count-periodo').textContent = String(rows.length);
    $('ag-count-hoje').textContent = String(rows.filter(function (r) { return storedDay(r.DATA_INICIO) === today; }).length);
    $('ag-count-atendimento').textContent = String(rows.filter(function (r) { return r.STATUS === 'EM_ATENDIMENTO'; }).length);
    $('ag-count-concluidos').textContent = String(rows.filter(function (r) { return r.STATUS === 'CONCLUIDO'; }).length);
    var body = $('ag-body');
    if (!rows.length) {
      body.innerHTML = '<tr><td colspan="7">Nenhum agendamento encontrado para os filtros selecionados.</td></tr>';
      return;
    }
    body.innerHTML = rows.map(function (r) {
      var status = String(r.STATUS || 'AGENDADO');
      var linked = Number(r.ID_OS) > 0;
      var summary = equipmentSummary(r);
      var actions = [];
      if (status === 'AGENDADO') actions.push('<button type="button" class="btn-ag-iniciar">Iniciar</button>');
      if (status === 'AGENDADO' || status === 'EM_ATENDIMENTO') actions.push('<button type="button" class="btn-ag-concluir">Concluir</button>');
      if (!linked && status !== 'CANCELADO') actions.push('<button type="button" class="btn-ag-gerar">Gerar OS</button>');
      actions.push('<button type="button" class="btn-ag-editar">Editar</button>', '<button type="button" class="btn-ag-excluir">Excluir</button>');
      return '<tr data-id="' + escapeHtml(r.ID) + '">' +
        '<td>' + escapeHtml(agendaWhen(r)) + '<span class="ag-sub">Agend. #' + escapeHtml(r.ID) + '</span></td>' +
        '<td>' + escapeHtml(r.TITULO) + (summary ? '<span class="ag-sub">' + escapeHtml(summary) + '</span>' : '') +
          (r.OBSERVACAO ? '<span class="ag-sub">' + escapeHtml(r.OBSERVACAO) + '</span>' : '') + '</td>' +
        '<td>' + escapeHtml(r.NOME_CLIENTE || 'Não informado') + (r.CONTATO_CLIENTE ? '<span class="ag-sub">' + escapeHtml(r.CONTATO_CLIENTE) + '</span>' : '') + '</td>' +
        '<td>' + escapeHtml(r.NOME_TECNICO || 'Não definido') + '</td>' +
        '<td>' + (linked ? '<button type="button" class="btn-ag-os" data-os="' + escapeHtml(r.ID_OS) + '">OS #' + escapeHtml(r.ID_OS) +
          ((r.OS_EQUIPAMENTO || r.EQUIPAMENTO) ? ' · ' + escapeHtml(r.OS_EQUIPAMENTO || r.EQUIPAMENTO) : '') + '</button>' : 'Sem OS') + '</td>' +
        '<td><span class="os-badge ag-status-' + escapeHtml(status.toLowerCase()) + '">' + escapeHtml(agendaLabel(status)) + '</span></td>' +
        '<td class="ag-actions">' + actions.join('') + '</td></tr>';
    }).join('');
  }

  function agendaRow(id) {
    return agenda.rows.filter(function (r) { return String(r.ID) === String(id); })[0] || null;
  }

  function agendaPayload(r, status) {
    return {
      id: Number(r.ID), titulo: r.TITULO || '', equipamento: r.EQUIPAMENTO || '', marca: r.MARCA || '', modelo: r.MODELO || '',
      // No "osId": the row may have been read before the appointment became an
      // order, and the back end keeps the link a save does not name.
      clienteId: idOrNull(r.ID_CLIENTE), tecnicoId: idOrNull(r.ID_TECNICO),
      dataInicio: String(r.DATA_INICIO || '').slice(0, 19), dataFim: r.DATA_FIM ? String(r.DATA_FIM).slice(0, 19) : '',
      status: status, observacao: r.OBSERVACAO || ''
    };
  }

  function setAgendaStatus(r, status) {
    return invoke('os-agenda-save', agendaPayload(r, status)).then(function () {
      toast('Status alterado para ' + agendaLabel(status) + '.', 'success');
      return loadAgenda();
    }, function (e) { toast('Erro ao atualizar status: ' + errorMessage(e), 'error'); });
  }

  function deleteAppointment(r) {
    return askConfirm('Excluir o agendamento "' + (r.TITULO || '') + '"?').then(function (yes) {
      if (!yes) return;
      return invoke('os-agenda-delete', { id: Number(r.ID) }).then(function () {
        toast('Agendamento removido.', 'success');
        return loadAgenda();
      }, function (e) { toast('Erro ao excluir agendamento: ' + errorMessage(e), 'error'); });
    });
  }

  function formDateTime(text) {
    var s = String(text || '');
    return s.length < 16 ? '' : s.slice(0, 16).replace(' ', 'T');
  }

  // Editing keeps what is stored: a value the form does not offer (a status
  // set elsewhere, a customer the lookups did not bring, a user no longer a
  // technician) gets an option of its own instead of turning blank on save.
  function selectStored(id, value, label) {
    var select = $(id);
    var v = String(value);
    var offered = Array.prototype.some.call(select.options, function (o) { return o.value === v; });
    if (!offered) {
      var o = document.createElement('option');
      o.value = v;
      o.textContent = label || v;
      o.setAttribute('data-stored', '1');
      select.appendChild(o);
    }
    select.value = v;
  }

  function openAgendaForm(r) {
    var prepare = r ? Promise.resolve() : fillAgendaLookups();
    return prepare.then(function () {
      Array.prototype.forEach.call(document.querySelectorAll('#os-agenda-modal option[data-stored]'), function (o) { o.remove(); });
      agenda.editing = r ? Number(r.ID) : 0;
      $('ag-form-title').textContent = r ? 'Editar Agendamento #' + r.ID : 'Novo Agendamento Técnico';
      $('ag-form-titulo').value = r ? (r.TITULO || '') : '';
      if (r && r.ID_CLIENTE) selectStored('ag-form-cliente', r.ID_CLIENTE, r.NOME_CLIENTE);
      else $('ag-form-cliente').value = '';
      if (r && r.ID_TECNICO) selectStored('ag-form-tecnico', r.ID_TECNICO, r.NOME_TECNICO);
      else $('ag-form-tecnico').value = '';
      $('ag-form-equipamento').value = r ? (r.EQUIPAMENTO || '') : '';
      $('ag-form-marca').value = r ? (r.MARCA || '') : '';
      $('ag-form-modelo').value = r ? (r.MODELO || '') : '';
      $('ag-form-os').value = r && Number(r.ID_OS) > 0 ? String(r.ID_OS) : '';
      agenda.loadedOs = $('ag-form-os').value;
      $('ag-form-observacao').value = r ? (r.OBSERVACAO || '') : '';
      if (r) {
        setDate('ag-form-inicio', formDateTime(r.DATA_INICIO));
        setDate('ag-form-fim', formDateTime(r.DATA_FIM));
        if (r.STATUS) selectStored('ag-form-status', r.STATUS, r.STATUS);
        else $('ag-form-status').value = 'AGENDADO';
      } else {
        var now = new Date();
        var start = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 1, 0, 0);
        setDate('ag-form-inicio', localDateTime(start));
        setDate('ag-form-fim', localDateTime(new Date(start.getTime() + 3600 * 1000)));
        $('ag-form-status').value = 'AGENDADO';
      }
      agenda.loadedStatus = $('ag-form-status').value;
      $('os-agenda-modal').hidden = false;
      $('ag-form-titulo').focus();
    });
  }

  function saveAgendaForm(event) {
    if (event) event.preventDefault();
    var title = $('ag-form-titulo').value.trim();
    if (!title) { toast('Informe o título do agendamento.', 'warning'); return Promise.resolve(); }
    if (!dateOf('ag-form-inicio')) { toast('Informe a data/hora de início do agendamento.', 'warning'); return Promise.resolve(); }
    if (dateOf('ag-form-fim') === null) { toast(window.QvDateField.INVALID_TIME, 'warning'); return Promise.resolve(); }
    var osText = $('ag-form-os').value.trim();
    var osNumber = osText ? window.QvNumber.whole(osText, 1) : { ok: true, value: null };
    if (!osNumber.ok) { toast('Informe um número de OS válido.', 'warning'); return Promise.resolve(); }
    var id = agenda.editing || 0;
    var data = {
      id: id, titulo: title, equipamento: $('ag-form-equipamento').value.trim(), marca: $('ag-form-marca').value.trim(),
      modelo: $('ag-form-modelo').value.trim(), clienteId: idOrNull($('ag-form-cliente').value),
      tecnicoId: idOrNull($('ag-form-tecnico').value), dataInicio: dateOf('ag-form-inicio'), dataFim: dateOf('ag-form-fim'),
      observacao: $('ag-form-observacao').value.trim()
    };
    // The linked order and the status go only when typed or changed here: a
    // form opened before the appointment became an order must neither unlink
    // it nor set it back from "Em Atendimento".
    if (!id || osText !== (agenda.loadedOs || '')) data.osId = osNumber.value;
    var status = $('ag-form-status').value || 'AGENDADO';
    if (!id || status !== agenda.loadedStatus) data.status = status;
    return invoke('os-agenda-save', data).then(function () {
      $('os-agenda-modal').hidden = true;
      toast(id ? 'Agendamento atualizado com sucesso!' : 'Agendamento criado com sucesso!', 'success');
      return loadAgenda();
    }, function (e) { toast('Erro ao salvar agendamento: ' + errorMessage(e), 'error'); });
  }

  function printAgenda() {
    var rows = agenda.rows;
    var from = dateOf('ag-data-inicio') || '';
    var to = dateOf('ag-data-fim') || '';
    var lines = rows.map(function (r) {
      var summary = equipmentSummary(r);
      return '<tr><td>' + escapeHtml(agendaWhen(r)) + '</td><td><b>' + escapeHtml(r.TITULO) + '</b>' +
        (summary ? '<br>' + escapeHtml(summary) : '') + (r.OBSERVACAO ? '<br><small>' + escapeHtml(r.OBSERVACAO) + '</small>' : '') + '</td>' +
        '<td>' + escapeHtml(r.NOME_CLIENTE || 'Não informado') + (r.CONTATO_CLIENTE ? '<br>' + escapeHtml(r.CONTATO_CLIENTE) : '') + '</td>' +
        '<td>' + escapeHtml(r.NOME_TECNICO || 'Não definido') + '</td>' +
        '<td>' + (Number(r.ID_OS) > 0 ? '#' + escapeHtml(r.ID_OS) : '-') + '</td>' +
        '<td>' + escapeHtml(agendaLabel(r.STATUS)) + '</td></tr>';
    }).join('');
    var html = '<!DOCTYPE html><html lang="pt-BR"><head><meta charset="utf-8"><title>Agenda Técnica</title>' +
      '<style>body{font-family:sans-serif;font-size:12px}table{width:100%;border-collapse:collapse}th,td{border:1px solid #999;padding:4px;text-align:left;vertical-align:top}</style>' +
      '</head><body><h1>Agenda de Atendimentos Técnicos — Quintavelor</h1>' +
      '<p>Período: ' + escapeHtml(from ? storedBr(from) : 'Início') + ' até ' + escapeHtml(to ? storedBr(to) : 'Atual') +
      ' · Total: ' + rows.length + ' agendamento(s)</p>' +
      (rows.length ? '<table><thead><tr><th>Data / Hora</th><th>Atendimento</th><th>Cliente</th><th>Técnico</th><th>OS</th><th>Status</th></tr></thead><tbody>' +
        lines + '</tbody></table>' : '<p>Sem agendamentos no período.</p>') + '</body></html>';
    if (typeof window.openPrintHtmlWindow === 'function') { window.openPrintHtmlWindow(html, true); return; }
    var w = window.open('', '_blank');
    if (!w) return;
    w.document.write(html + '<script>window.print();<\/script>');
    w.document.close();
  }

  function generateOs(r) {
    if (Number(r.ID_OS) > 0) return openOrder(r.ID_OS);
    return nextOrderNumber().then(function (number) {
      return openCreating(number).then(function () {
        importAppointment(r);
        toast('Agendamento #' + r.ID + ' importado para a Nova OS #' + number + '. Salve para confirmar.', 'success');
      });
    }).catch(function (e) { toast('Erro ao gerar OS do agendamento: ' + errorMessage(e), 'error'); });
  }

  // ---- appointment imported into a new order ----

  function drawAgendaLink() {
    var r = agenda.imported;
    $('os-agenda-banner').hidden = !r;
    if (r) {
      $('os-agenda-banner-id').textContent = 'Agendamento #' + r.ID;
      $('os-agenda-banner-text').textContent = 'Vinculado' + (r.TITULO ? ' · ' + r.TITULO : '') +
        (editor.number ? ' · Gerará OS #' + editor.number : '') + ' (status mudará para Em Atendimento ao salvar)';
    }
    $('btn-importar-agendamento').hidden = !(editor.open && editor.creating && !r && allowed('agenda'));
  }

  function importAppointment(r) {
    agenda.imported = r;
    if (Number(r.ID_CLIENTE) > 0) {
      var known = agenda.customers.filter(function (c) { return String(c.ID) === String(r.ID_CLIENTE); })[0] || {};
      var pick = function (own, other) { return own !== undefined && own !== null && own !== '' ? own : other; };
      chooseCustomer({
        ID: Number(r.ID_CLIENTE), NOME: pick(r.NOME_CLIENTE, known.NOME), CPF_CNPJ: pick(r.CPF_CNPJ_CLIENTE, known.CPF_CNPJ),
        CONTATO: pick(r.CONTATO_CLIENTE, known.CONTATO), ENDERECO: pick(r.ENDERECO_CLIENTE, known.ENDERECO),
        BAIRRO: pick(r.BAIRRO_CLIENTE, known.BAIRRO), CIDADE: pick(r.CIDADE_CLIENTE, known.CIDADE), ESTADO: pick(r.ESTADO_CLIENTE, known.ESTADO)
      });
    }
    if (Number(r.ID_TECNICO) > 0) $('os-tecnico').value = String(r.ID_TECNICO);
    $('os-equipamento').value = String(r.EQUIPAMENTO || '').toUpperCase();
    $('os-marca').value = String(r.MARCA || '').toUpperCase();
    $('os-modelo').value = String(r.MODELO || '').toUpperCase();
    if (String(r.OBSERVACAO || '').trim()) $('os-defeito').value = String(r.OBSERVACAO);
    if (String(r.TITULO || '').trim()) $('os-observacoes').value = String(r.TITULO);
    drawAgendaLink();
  }

  function drawImportList() {
    var text = $('ag-import-texto').value.trim().toLowerCase();
    var rows = agenda.importRows.filter(function (r) { return agendaMatches(r, text, false); });
    var body = $('ag-import-body');
    if (!rows.length) { body.innerHTML = '<tr><td colspan="7">Nenhum agendamento disponível para importação.</td></tr>'; return; }
    body.innerHTML = rows.map(function (r) {
      var summary = equipmentSummary(r);
      return '<tr data-id="' + escapeHtml(r.ID) + '"><td>#' + escapeHtml(r.ID) + '</td><td>' + escapeHtml(agendaWhen(r)) + '</td>' +
        '<td>' + escapeHtml(r.NOME_CLIENTE || 'Sem cliente') + (r.CONTATO_CLIENTE ? '<span class="ag-sub">' + escapeHtml(r.CONTATO_CLIENTE) + '</span>' : '') + '</td>' +
        '<td>' + escapeHtml(r.NOME_TECNICO || 'Não atribuído') + '</td>' +
        '<td>' + escapeHtml(r.TITULO) + (summary ? '<span class="ag-sub">' + escapeHtml(summary) + '</span>' : '') +
          (r.OBSERVACAO ? '<span class="ag-sub">' + escapeHtml(r.OBSERVACAO) + '</span>' : '') + '</td>' +
        '<td>' + escapeHtml(agendaLabel(r.STATUS)) + '</td><td><button type="button" class="btn-ag-importar">Importar</button></td></tr>';
    }).join('');
  }

  function openImportDialog() {
    $('ag-import-texto').value = '';
    $('ag-import-body').innerHTML = '<tr><td colspan="7">Carregando agendamentos disponíveis...</td></tr>';
    $('os-import-agenda-modal').hidden = false;
    var lookups = agenda.customers.length ? Promise.resolve() : fillAgendaLookups();
    return lookups.then(function () { return invoke('os-agenda-list', { onlyUnlinked: true }); }).then(function (reply) {
      agenda.importRows = rowsOf(reply) || [];
      drawImportList();
    }, function (e) {
      $('ag-import-body').innerHTML = '<tr><td colspan="7">' + escapeHtml('Erro ao carregar agendamentos: ' + errorMessage(e)) + '</td></tr>';
    });
  }

  function chooseImport(id) {
    var r = agenda.importRows.filter(function (x) { return String(x.ID) === String(id); })[0];
    if (!r) return;
    $('os-import-agenda-modal').hidden = true;
    importAppointment(r);
    toast('Agendamento #' + r.ID + ' importado. Confira os dados e clique em Salvar para gerar a OS #' + editor.number + '.', 'success');
  }

  function unlinkAppointment() {
    agenda.imported = null;
    drawAgendaLink();
    toast('Vínculo com o agendamento removido desta nova OS.', 'info');
  }

  // ---- configuration ----

  var settings = { loaded: false, busy: false };
  var SAVE_BUTTON = 'Salvar Configurações da OS';

  function settingsFields() { return Array.prototype.slice.call($('os-settings-form').querySelectorAll('[data-key]')); }

  function lockSettings(locked) {
    settingsFields().concat([$('btn-cfg-salvar')], Array.prototype.slice.call(document.querySelectorAll('.cfg-ass-control')))
      .forEach(function (el) { el.disabled = locked; });
  }

  function loadSettings() {
    if (!allowed('configuracoes')) { settings.loaded = false; lockSettings(true); return Promise.resolve(); }
    if (settings.loaded || settings.busy) return Promise.resolve();
    settings.busy = true;
    lockSettings(true);
    $('os-settings-message').textContent = 'Carregando configurações...';
    return invoke('get-os-settings').then(function (reply) {
      if (!reply || typeof reply !== 'object' || reply.success === false) throw new Error((reply && reply.message) || '');
      settingsFields().forEach(function (el) {
        var key = el.getAttribute('data-key');
        var value = reply[key];
        if (el.getAttribute('data-switch')) el.checked = ['1', 'true', 'sim'].indexOf(String(value || '').trim().toLowerCase()) >= 0;
        else el.value = value === undefined || value === null ? (key === 'PROXIMO_NUMERO_OS' ? '1' : '') : String(value);
      });
      settings.loaded = true;
      drawSignature();
      $('os-settings-message').textContent = '';
    }).catch(function (e) {
      $('os-settings-message').textContent = 'Não foi possível carregar: ' + (e && e.message ? e.message : '') + ' Tente novamente.';
    }).then(function () {
      settings.busy = false;
      lockSettings(!settings.loaded);
    });
  }

  function saveSettings(event) {
    if (event) event.preventDefault();
    if (!allowed('configuracoes') || !settings.loaded || settings.busy) return Promise.resolve();
    var next = $('cfg-proximo');
    var number = window.QvNumber.whole(next.value, 1);
    if (!number.ok) {
      next.focus();
      $('os-settings-message').textContent = 'Falha ao salvar: informe um número de OS de pelo menos 1.';
      return Promise.resolve();
    }
    var values = {};
    settingsFields().forEach(function (el) {
      values[el.getAttribute('data-key')] = el.getAttribute('data-switch') ? (el.checked ? '1' : '0') : el.value;
    });
    // Stored as digits: the numbering reads only those ("1.500" is 1500).
    values.PROXIMO_NUMERO_OS = String(number.value);
    settings.busy = true;
    lockSettings(true);
    return invoke('save-os-settings', values).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error((reply && reply.message) || '');
      $('os-settings-message').textContent = 'Configurações de OS salvas com sucesso.';
      toast('Configurações de OS salvas com sucesso.', 'success');
      $('cfg-ass-pad-box').hidden = true;
    }).catch(function (e) {
      $('os-settings-message').textContent = 'Falha ao salvar: ' + (e && e.message ? e.message : '');
    }).then(function () {
      settings.busy = false;
      lockSettings(false);
    });
  }

  // ---- signature ----

  var SIGNATURE_MAX = 2097152;
  var sketch = { drawing: false, strokes: 0, last: null };

  function confirmHint(start) { return start + ' Clique em "' + SAVE_BUTTON + '" para confirmar.'; }

  function drawSignature() {
    var value = $('cfg-assinatura').value.trim();
    var shown = value.indexOf('data:image/') === 0;
    $('cfg-ass-img').hidden = !shown;
    if (shown) $('cfg-ass-img').src = value; else $('cfg-ass-img').removeAttribute('src');
    $('cfg-ass-none').hidden = shown;
    $('btn-ass-remover').hidden = !shown;
  }

  // A new signature nobody would see is shown on both receipts.
  function applySignature(dataUrl) {
    $('cfg-assinatura').value = dataUrl;
    if (dataUrl && !$('cfg-ass-entrada').checked && !$('cfg-ass-saida').checked) {
      $('cfg-ass-entrada').checked = true;
      $('cfg-ass-saida').checked = true;
    }
    drawSignature();
  }

  function fitSize(width, height) {
    var scale = Math.min(1, 600 / width, 200 / height);
    return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
  }

  function uploadSignature() {
    var input = $('cfg-ass-file');
    var file = input.files && input.files[0];
    input.value = '';
    if (!file) return Promise.resolve();
    if (!/^image\//.test(file.type || '')) { toast('Selecione um arquivo de imagem válido (PNG, JPG ou WebP).', 'warning'); return Promise.resolve(); }
    return new Promise(function (resolve) {
      var reader = new FileReader();
      reader.onerror = function () { toast('Falha ao carregar o arquivo da assinatura.', 'error'); resolve(); };
      reader.onload = function () {
        var source = String(reader.result || '');
        var image = new Image();
        image.onerror = function () { toast('Não foi possível ler a imagem selecionada.', 'error'); resolve(); };
        image.onload = function () {
          var url = source;
          var canvas = document.createElement('canvas');
          var context = canvas.getContext && canvas.getContext('2d');
          if (context) {
            var size = fitSize(image.naturalWidth || image.width, image.naturalHeight || image.height);
            canvas.width = size.width;
            canvas.height = size.height;
            context.clearRect(0, 0, size.width, size.height);
            context.drawImage(image, 0, 0, size.width, size.height);
            url = canvas.toDataURL('image/png');
          }
          if (url.length > SIGNATURE_MAX) toast('A imagem da assinatura é muito grande. Use um arquivo menor.', 'error');
          else {
            applySignature(url);
            toast(confirmHint('Assinatura carregada.'), 'success');
          }
          resolve();
        };
        image.src = source;
      };
      reader.readAsDataURL(file);
    });
  }

  function padContext() {
    var c = $('cfg-ass-pad').getContext('2d');
    c.strokeStyle = '#111827';
    c.fillStyle = '#111827';
    c.lineWidth = 2.6;
    c.lineCap = 'round';
    c.lineJoin = 'round';
    return c;
  }

  function clearPad() {
    var canvas = $('cfg-ass-pad');
    canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
    sketch.strokes = 0;
    sketch.drawing = false;
  }

  function togglePad() {
    var box = $('cfg-ass-pad-box');
    box.hidden = !box.hidden;
    if (!box.hidden) clearPad();
  }

  function padPoint(event) {
    var canvas = $('cfg-ass-pad');
    var rect = canvas.getBoundingClientRect();
    return {
      x: (event.clientX - rect.left) * (canvas.width / (rect.width || canvas.width)),
      y: (event.clientY - rect.top) * (canvas.height / (rect.height || canvas.height))
    };
  }

  function padDown(event) {
    if (!allowed('configuracoes') || !settings.loaded) return;
    event.preventDefault();
    var canvas = $('cfg-ass-pad');
    if (canvas.setPointerCapture) { try { canvas.setPointerCapture(event.pointerId); } catch (e) { /* no capture: the stroke still draws */ } }
    var point = padPoint(event);
    var c = padContext();
    // A press alone leaves a dot.
    c.beginPath();
    c.arc(point.x, point.y, c.lineWidth / 2, 0, Math.PI * 2);
    c.fill();
    sketch.drawing = true;
    sketch.last = point;
    sketch.strokes += 1;
  }

  function padMove(event) {
    if (!sketch.drawing) return;
    var point = padPoint(event);
    var c = padContext();
    c.beginPath();
    c.moveTo(sketch.last.x, sketch.last.y);
    c.lineTo(point.x, point.y);
    c.stroke();
    sketch.last = point;
  }

  function padUp() { sketch.drawing = false; }

  // The drawing cut to its inked pixels, with a margin of 12 that never
  // passes the canvas border.
  function croppedDrawing() {
    var canvas = $('cfg-ass-pad');
    var w = canvas.width;
    var h = canvas.height;
    var data = canvas.getContext('2d').getImageData(0, 0, w, h).data;
    var minX = w, minY = h, maxX = -1, maxY = -1;
    for (var y = 0; y < h; y++) {
      for (var x = 0; x < w; x++) {
        if (data[(y * w + x) * 4 + 3] > 8) {
          if (x < minX) minX = x;
          if (x > maxX) maxX = x;
          if (y < minY) minY = y;
          if (y > maxY) maxY = y;
        }
      }
    }
    if (maxX < 0) return null;
    var left = Math.max(0, minX - 12);
    var top = Math.max(0, minY - 12);
    var right = Math.min(w - 1, maxX + 12);
    var bottom = Math.min(h - 1, maxY + 12);
    var out = document.createElement('canvas');
    out.width = right - left + 1;
    out.height = bottom - top + 1;
    out.getContext('2d').drawImage(canvas, left, top, out.width, out.height, 0, 0, out.width, out.height);
    return out.toDataURL('image/png');
  }

  function applyDrawing() {
    var url = sketch.strokes > 0 ? croppedDrawing() : null;
    if (!url) { toast('Desenhe a assinatura no quadro antes de aplicar.', 'warning'); return; }
    applySignature(url);
    toast(confirmHint('Assinatura aplicada.'), 'success');
  }

  function removeSignature() {
    applySignature('');
    toast(confirmHint('Assinatura removida.'), 'info');
  }

  // ---- wiring ----

  function wire() {
    Array.prototype.forEach.call(document.querySelectorAll('.os-tab'), function (b) {
      b.addEventListener('click', function () { showTab(b.getAttribute('data-tab')); });
    });
    $('btn-os-buscar').addEventListener('click', searchOrders);
    $('os-status-filter').addEventListener('change', searchOrders);
    $('os-search').addEventListener('keydown', function (e) { if (e.key === 'Enter') searchOrders(); });
    $('btn-os-more').addEventListener('click', loadMoreOrders);
    $('os-list-body').addEventListener('click', function (e) {
      var b = e.target.closest('.btn-visualizar');
      if (b) openOrder(b.getAttribute('data-id'));
    });
    $('btn-nova-os').addEventListener('click', newOrder);
    $('btn-fechar-editor').addEventListener('click', closeEditor);
    $('btn-salvar-os').addEventListener('click', saveAndClose);
    $('btn-cancelar-os').addEventListener('click', cancelOrder);
    $('os-cliente-busca').addEventListener('input', searchCustomers);
    $('os-cliente-results').addEventListener('click', function (e) {
      var li = e.target.closest('li');
      var rows = $('os-cliente-results')._rows || [];
      var row = li ? rows[Number(li.getAttribute('data-index'))] : null;
      if (!row) return;
      if (e.target.closest('.btn-cliente-editar')) openCustomerDialog(row, 'editor');
      else chooseCustomer(row);
    });
    $('btn-cliente-novo').addEventListener('click', function () { openCustomerDialog(null, 'editor'); });
    $('btn-ag-cliente-novo').addEventListener('click', function () { openCustomerDialog(null, 'agenda'); });
    $('os-customer-form').addEventListener('submit', saveCustomerDialog);
    $('btn-cli-cancelar').addEventListener('click', function () { $('os-customer-modal').hidden = true; });
    $('os-tipo-objeto').addEventListener('change', function () {
      Array.prototype.forEach.call($('os-checklist').querySelectorAll('input[type=checkbox]'), function (box) {
        editor.checked[box.getAttribute('data-label')] = box.checked;
      });
      applyObjectType();
      if (editor.customer) loadCustomerVehicles(editor.customer.ID);
    });
    $('os-checklist').addEventListener('change', function (e) {
      var box = e.target;
      if (box && box.getAttribute('data-label')) editor.checked[box.getAttribute('data-label')] = box.checked;
    });
    $('os-veiculos-cliente').addEventListener('change', function () {
      var select = $('os-veiculos-cliente');
      var v = (select._rows || []).filter(function (r) { return String(r.ID) === select.value; })[0];
      if (v) applyVehicle(v); else setChosenVehicle('');
    });
    $('btn-buscar-placa').addEventListener('click', searchPlate);
    $('btn-historico-placa').addEventListener('click', plateHistory);
    $('btn-plate-history-close').addEventListener('click', function () { $('os-plate-history-modal').hidden = true; });
    $('btn-os-whatsapp').addEventListener('click', summaryWhatsapp);
    Array.prototype.forEach.call($('os-modal').querySelectorAll('.modal-nav-link'), function (b) {
      b.addEventListener('click', function () { showEditorTab(b.getAttribute('data-tab')); });
    });
    $('os-modal').addEventListener('input', upperWhileTyping);
    $('os-item-busca').addEventListener('input', searchItems);
    $('os-item-busca').addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); enterItem(); }
      else if (e.key === 'ArrowDown') { e.preventDefault(); highlight(1); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); highlight(-1); }
      else if (e.key === 'Escape' && $('os-item-results').children.length) { e.preventDefault(); closeItemResults(); }
    });
    $('os-item-results').addEventListener('click', function (e) {
      var li = e.target.closest('li');
      var rows = $('os-item-results')._rows || [];
      var row = li ? rows[Number(li.getAttribute('data-index'))] : null;
      $('os-item-busca').value = '';
      closeItemResults();
      if (row) addItem(row, 1);
    });
    document.addEventListener('click', function (e) {
      if (!e.target.closest('.os-item-search')) closeItemResults();
    });
    $('os-itens-body').addEventListener('click', function (e) {
      var b = e.target.closest('.btn-remove-item');
      if (!b) return;
      var id = b.getAttribute('data-id');
      editor.items = editor.items.filter(function (i) { return String(i.id) !== id; });
      drawItems();
      draftChanged();
    });
    $('os-desconto').addEventListener('input', recompute);
    $('btn-desconto-modo').addEventListener('click', toggleDiscountMode);
    $('btn-pagar-entrada').addEventListener('click', function () { startPayment('entrada'); });
    $('btn-finalizar-os').addEventListener('click', function () { startPayment('finalizacao'); });
    $('btn-imprimir-entrada').addEventListener('click', printEntry);
    Array.prototype.forEach.call(document.querySelectorAll('.os-pay-input'), function (el) { el.addEventListener('input', drawPayment); });
    $('btn-pay-back').addEventListener('click', function () { $('os-payment-modal').hidden = true; });
    $('btn-pay-confirm').addEventListener('click', confirmPayment);
    $('btn-receipt-print').addEventListener('click', printReceipt);
    $('btn-receipt-pdf').addEventListener('click', receiptPdf);
    $('btn-receipt-whatsapp').addEventListener('click', receiptWhatsapp);
    $('btn-receipt-back').addEventListener('click', function () { $('os-receipt-modal').hidden = true; });
    $('btn-final-print').addEventListener('click', finalPrint);
    $('btn-final-pdf').addEventListener('click', finalPdf);
    $('btn-final-whatsapp').addEventListener('click', finalWhatsapp);
    $('btn-final-label').addEventListener('click', finalLabel);
    $('btn-final-nfse').addEventListener('click', finalNfse);
    $('btn-final-exit').addEventListener('click', finalExit);
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !e.defaultPrevented) escapeTopDialog(e);
    });
    $('btn-hist-buscar').addEventListener('click', searchHistory);
    $('hist-data-inicio').addEventListener('change', searchHistory);
    $('hist-data-fim').addEventListener('change', searchHistory);
    $('hist-search').addEventListener('keydown', function (e) { if (e.key === 'Enter') searchHistory(); });
    $('hist-search').addEventListener('input', function () { if ($('hist-search').value === '') searchHistory(); });
    $('hist-body').addEventListener('click', function (e) {
      var view = e.target.closest('.btn-hist-view');
      var reopen = e.target.closest('.btn-hist-reopen');
      if (view) viewOrder(view.getAttribute('data-id'));
      if (reopen) reopenOrder(reopen.getAttribute('data-id'));
    });
    $('btn-details-close').addEventListener('click', function () { $('os-details-modal').hidden = true; });
    $('btn-details-print').addEventListener('click', function () { printExit(details.read); });
    $('btn-details-pdf').addEventListener('click', function () { saveExitPdf(details.read); });
    $('btn-details-whatsapp').addEventListener('click', detailsWhatsapp);
    $('btn-details-nfse').addEventListener('click', function () { nfseFor(details.read); });
    $('os-settings-form').addEventListener('submit', saveSettings);
    $('cfg-ass-file').addEventListener('change', uploadSignature);
    $('btn-ass-desenhar').addEventListener('click', togglePad);
    $('btn-ass-limpar').addEventListener('click', clearPad);
    $('btn-ass-fechar').addEventListener('click', function () { $('cfg-ass-pad-box').hidden = true; });
    $('btn-ass-aplicar').addEventListener('click', applyDrawing);
    $('btn-ass-remover').addEventListener('click', removeSignature);
    $('cfg-ass-pad').addEventListener('pointerdown', padDown);
    $('cfg-ass-pad').addEventListener('pointermove', padMove);
    $('cfg-ass-pad').addEventListener('pointerup', padUp);
    $('cfg-ass-pad').addEventListener('pointercancel', padUp);
    Array.prototype.forEach.call(document.querySelectorAll('.ag-period'), function (b) {
      b.addEventListener('click', function () { setAgendaPeriod(b.getAttribute('data-period')); loadAgenda(); });
    });
    $('ag-tecnico').addEventListener('change', loadAgenda);
    $('ag-status').addEventListener('change', loadAgenda);
    $('btn-ag-filtrar').addEventListener('click', loadAgenda);
    $('ag-texto').addEventListener('input', drawAgenda);
    $('btn-ag-novo').addEventListener('click', function () { openAgendaForm(null); });
    $('btn-ag-imprimir').addEventListener('click', printAgenda);
    $('ag-body').addEventListener('click', function (e) {
      var b = e.target.closest('button');
      var tr = e.target.closest('tr');
      var r = b && tr ? agendaRow(tr.getAttribute('data-id')) : null;
      if (!r) return;
      if (b.classList.contains('btn-ag-iniciar')) setAgendaStatus(r, 'EM_ATENDIMENTO');
      else if (b.classList.contains('btn-ag-concluir')) setAgendaStatus(r, 'CONCLUIDO');
      else if (b.classList.contains('btn-ag-gerar')) generateOs(r);
      else if (b.classList.contains('btn-ag-editar')) openAgendaForm(r);
      else if (b.classList.contains('btn-ag-excluir')) deleteAppointment(r);
      else if (b.classList.contains('btn-ag-os')) openOrder(b.getAttribute('data-os'));
    });
    $('ag-form').addEventListener('submit', saveAgendaForm);
    $('btn-ag-form-cancelar').addEventListener('click', function () { $('os-agenda-modal').hidden = true; });
    $('btn-importar-agendamento').addEventListener('click', openImportDialog);
    $('btn-agenda-trocar').addEventListener('click', openImportDialog);
    $('btn-agenda-desvincular').addEventListener('click', unlinkAppointment);
    $('btn-ag-import-fechar').addEventListener('click', function () { $('os-import-agenda-modal').hidden = true; });
    $('ag-import-texto').addEventListener('input', drawImportList);
    $('ag-import-body').addEventListener('click', function (e) {
      var tr = e.target.closest('.btn-ag-importar') && e.target.closest('tr');
      if (tr) chooseImport(tr.getAttribute('data-id'));
    });
  }

  function start() {
    fillStatusFilter();
    wire();
    attachDrafts();
    showTab('ordens');
    invoke('get-usuario-logado').then(function (user) {
      page.user = user && typeof user === 'object' ? user : null;
      $('operator-name').textContent = (page.user && page.user.nome) || 'N/A';
      applyPermissions();
    }, function () {
      $('operator-name').textContent = 'Erro';
    }).then(function () {
      searchOrders();
      loadTotals();
    });
  }

  window.OsPage = { checkOsPermission: checkOsPermission, normalisePlate: normalisePlate, splitMultiplier: splitMultiplier };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
