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
    noItems: 'Nenhum item adicionado.'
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

  // The list reply has no limit: a first slice is drawn at once, the rest on request.
  var SLICE = 100;

  var page = { user: null, tab: 'ordens', listSeq: 0, rows: [], drawn: 0 };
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
    return 'R$ ' + numberOf(value).toFixed(2).replace('.', ',');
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

  function drawMore() {
    var body = $('os-list-body');
    var slice = page.rows.slice(page.drawn, page.drawn + SLICE);
    body.insertAdjacentHTML('beforeend', slice.map(listRowHtml).join(''));
    page.drawn += slice.length;
    $('btn-os-more').hidden = page.drawn >= page.rows.length;
  }

  function searchOrders() {
    if (!allowed('ordens')) return Promise.resolve();
    var seq = ++page.listSeq;
    var status = $('os-status-filter').value;
    var filters = {
      searchTerm: $('os-search').value.trim(),
      dataInicio: $('os-data-inicio').value || '',
      dataFim: $('os-data-fim').value || '',
      statuses: status ? [status] : []
    };
    return invoke('get-ordens-servico', filters).then(function (reply) {
      if (seq !== page.listSeq) return;
      var rows = rowsOf(reply);
      if (!rows) throw new Error(reply && reply.message ? reply.message : TEXT.listFailed);
      page.rows = rows;
      page.drawn = 0;
      var body = $('os-list-body');
      body.innerHTML = '';
      if (rows.length === 0) {
        body.innerHTML = '<tr class="os-empty"><td colspan="9">' + TEXT.listEmpty + '</td></tr>';
        $('btn-os-more').hidden = true;
      } else {
        drawMore();
      }
      body.setAttribute('data-loaded', String(seq));
    }).catch(function () {
      if (seq === page.listSeq) toast(TEXT.listFailed, 'error');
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

  function loadCashState() {
    return invoke('get-ultimo-caixa').then(function (reply) {
      var row = firstRow(reply);
      var open = !!row && row.STATUS === 'ABERTO';
      var el = $('cash-status');
      el.textContent = open ? 'CAIXA ABERTO' : 'CAIXA FECHADO';
      el.classList.toggle('closed', !open);
      el.classList.toggle('open', open);
    }).catch(function () {
      $('cash-status').textContent = 'CAIXA FECHADO';
    });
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
    }).catch(function () {
      $('os-tecnico').innerHTML = '<option value="">Não definido</option>';
      toast(TEXT.techniciansFailed, 'error');
    });
    var sellers = invoke('sellers-list', {}).then(function (rows) {
      $('os-vendedor').innerHTML = '<option value="">Sem vendedor</option>' + (rowsOf(rows) || []).filter(function (r) {
        return r.ATIVO === undefined || r.ATIVO === null || Number(r.ATIVO) === 1;
      }).map(function (r) {
        var rate = numberOf(r.COMISSAO_SERVICO_PCT) > 0 ? numberOf(r.COMISSAO_SERVICO_PCT) : numberOf(r.COMISSAO_PCT);
        return '<option value="' + escapeHtml(r.ID) + '">' + escapeHtml(r.NOME) + (rate > 0 ? ' (' + rate.toFixed(1) + '%)' : '') + '</option>';
      }).join('');
    }).catch(function () {
      $('os-vendedor').innerHTML = '<option value="">Sem vendedor</option>';
    });
    return Promise.all([techs, sellers]);
  }

  function resetEditor() {
    Array.prototype.forEach.call($('os-editor').querySelectorAll('input, textarea'), function (el) {
      if (el.type === 'checkbox') el.checked = false; else el.value = '';
    });
    $('os-desconto').value = '0';
    editor.mode = 'valor';
    editor.customer = null;
    editor.items = [];
    editor.payments = [];
    editor.checked = {};
    editor.revision = 0;
    editor.keep = {};
    $('os-tipo-objeto').value = 'EQUIPAMENTO';
    $('os-veiculos-cliente').innerHTML = '<option value="">Novo veículo / digitar manualmente...</option>';
    $('os-veiculos-cliente').removeAttribute('data-veiculo-id');
    $('os-cliente-results').innerHTML = '';
    $('os-item-results').innerHTML = '';
    $('btn-cancelar-os').hidden = true;
    fillEditorStatus(null);
    applyObjectType();
    drawCustomer();
    drawItems();
  }

  function showEditor(title) {
    $('os-editor-title').textContent = title;
    $('os-editor').hidden = false;
    editor.open = true;
  }

  function closeEditor() {
    $('os-editor').hidden = true;
    editor.open = false;
  }

  function newOrder() {
    return invoke('get-proximo-numero-os').then(function (reply) {
      var number = typeof reply === 'object' && reply !== null ? (reply.proximoNumero || reply.numero || reply.ID) : reply;
      if (!(Number(number) > 0)) throw new Error('no number');
      return loadPeople().then(function () {
        resetEditor();
        editor.creating = true;
        editor.number = Number(number);
        showEditor('Nova Ordem de Serviço Nº: ' + editor.number);
      });
    }).catch(function () { toast(TEXT.nextNumberFailed, 'error'); });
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
        $('os-tecnico').value = os.ID_TECNICO ? String(os.ID_TECNICO) : '';
        $('os-vendedor').value = os.ID_VENDEDOR ? String(os.ID_VENDEDOR) : '';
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
        editor.keep = { motorCilindrada: os.MOTOR_CILINDRADA || '', chassi: os.CHASSI || '', renavam: os.RENAVAM || '',
          combustivel: os.COMBUSTIVEL || '', nivelCombustivel: os.NIVEL_COMBUSTIVEL || '',
          previsaoEntrega: os.PREVISAO_ENTREGA ? String(os.PREVISAO_ENTREGA).slice(0, 16).replace(' ', 'T') : '',
          garantiaDias: os.GARANTIA_DIAS === undefined ? null : os.GARANTIA_DIAS, garantiaKm: os.GARANTIA_KM === undefined ? null : os.GARANTIA_KM };
        $('os-desconto').value = String(numberOf(os.VALOR_DESCONTO));
        editor.items = (reply.itens || []).map(function (i) {
          return { id: i.ID_PRODUTO, nome: i.DESCRICAO, quantidade: numberOf(i.QUANTIDADE), preco: numberOf(i.PRECO_UNITARIO), tipo: i.TIPO };
        });
        editor.payments = reply.pagamentos || [];
        $('btn-cancelar-os').hidden = false;
        applyObjectType();
        drawCustomer();
        drawItems();
        if (editor.customer) loadCustomerVehicles(editor.customer.ID);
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
        return '<li data-index="' + i + '">' + escapeHtml(r.NOME) + ' - ' + escapeHtml(r.CONTATO || 'N/A') + '</li>';
      }).join('');
      list._rows = rows;
    }).catch(function () { list.innerHTML = ''; });
  }

  function chooseCustomer(row) {
    editor.customer = row;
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

  function vehicleLabel(v) {
    var years = [v.ANO_FABRICACAO, v.ANO_MODELO].filter(function (y) { return y; }).join('/');
    return (v.PLACA || 'SEM PLACA') + ' — ' + [v.MARCA, v.MODELO].filter(Boolean).join(' ') + (years ? ' (' + years + ')' : '');
  }

  function loadCustomerVehicles(customerId) {
    if (!customerId || !isVehicle()) return Promise.resolve();
    var select = $('os-veiculos-cliente');
    return invoke('os-vehicles-list', { clienteId: Number(customerId) }).then(function (reply) {
      var rows = rowsOf(reply) || [];
      var chosen = select.getAttribute('data-veiculo-id') || '';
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
    $('os-veiculos-cliente').setAttribute('data-veiculo-id', String(v.ID || ''));
    $('os-placa').value = v.PLACA || '';
    $('os-marca').value = v.MARCA || '';
    $('os-modelo').value = v.MODELO || '';
    $('os-cor').value = v.COR || '';
    var years = [v.ANO_FABRICACAO, v.ANO_MODELO].filter(function (y) { return y; }).join('/');
    $('os-ano-veiculo').value = years;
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
    }).catch(function () { toast(TEXT.plateFailed, 'error'); });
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
    var field = numberOf($('os-desconto').value);
    var discount = editor.mode === 'percentual' ? (products + services) * field / 100 : field;
    return { products: products, services: services, discount: discount, total: products + services - discount };
  }

  function recompute() {
    var s = sums();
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
      $('os-desconto').value = subtotal === 0 ? '0' : (numberOf($('os-desconto').value) / subtotal * 100).toFixed(4);
      editor.mode = 'percentual';
    } else {
      $('os-desconto').value = s.discount.toFixed(2);
      editor.mode = 'valor';
    }
    recompute();
  }

  function addItem(product, quantity) {
    var price = numberOf(product.PRECO_VENDA);
    var add = function (p) {
      var existing = editor.items.filter(function (i) { return i.id === product.ID; })[0];
      if (existing) existing.quantidade = numberOf(existing.quantidade) + quantity;
      else editor.items.push({ id: product.ID, nome: product.DESCRICAO, quantidade: quantity, preco: p, tipo: product.TIPO });
      drawItems();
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
      var confirm = function () {
        var text = $('os-price-value').value.trim().replace(',', '.');
        var p = parseFloat(text);
        if (!isFinite(p) || p < 0 || text === '') return;
        done(p);
      };
      $('btn-price-ok').onclick = confirm;
      $('btn-price-cancel').onclick = function () { done(null); };
      modal.onclick = function (e) { if (e.target === modal) done(null); };
      $('os-price-value').onkeydown = function (e) { if (e.key === 'Enter') confirm(); if (e.key === 'Escape') done(null); };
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
        return '<li data-index="' + i + '">' + escapeHtml(r.DESCRICAO) + ' (R$ ' + numberOf(r.PRECO_VENDA).toFixed(2) + ')</li>';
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
    }).catch(function () { toast(TEXT.productNotFound, 'warning'); });
  }

  // ---- save ----

  function upperEquipment() {
    Array.prototype.forEach.call($('os-editor').querySelectorAll('.os-upper'), function (el) {
      el.value = el.value.toUpperCase();
    });
  }

  function numberOrNull(text) {
    var t = String(text === null || text === undefined ? '' : text).trim();
    if (t === '') return null;
    var n = numberOf(t);
    return isFinite(n) ? n : null;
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
    var vehicleId = $('os-veiculos-cliente').value || $('os-veiculos-cliente').getAttribute('data-veiculo-id') || '';
    var s = sums();
    // Fields this editor does not show yet travel back as they were read.
    var keep = editor.keep || {};
    return {
      id: editor.number,
      revision: editor.revision,
      agendaId: null,
      cliente: { id: editor.customer.ID },
      tecnicoId: $('os-tecnico').value || null,
      vendedorId: $('os-vendedor').value ? Number($('os-vendedor').value) : null,
      status: $('os-status').value,
      finalizeWithoutPayment: false,
      equipamento: {
        nome: $('os-equipamento').value, marca: $('os-marca').value, modelo: $('os-modelo').value,
        cor: $('os-cor').value.trim(), numeroSerie: $('os-numero-serie').value, acessorios: $('os-acessorios').value
      },
      veiculo: {
        tipoObjeto: type,
        veiculoId: vehicleId ? Number(vehicleId) : null,
        placa: $('os-placa').value,
        anoVeiculo: $('os-ano-veiculo').value.trim(),
        kmEntrada: numberOrNull($('os-km-entrada').value),
        kmSaida: numberOrNull($('os-km-saida').value),
        motorCilindrada: keep.motorCilindrada, chassi: keep.chassi, renavam: keep.renavam,
        combustivel: keep.combustivel, nivelCombustivel: keep.nivelCombustivel, previsaoEntrega: keep.previsaoEntrega,
        garantiaDias: keep.garantiaDias, garantiaKm: keep.garantiaKm,
        checklist: checklist
      },
      observacoes: {
        defeitoInformado: $('os-defeito').value, laudoTecnico: $('os-laudo').value,
        servicoExecutado: $('os-servico').value, gerais: $('os-observacoes').value
      },
      itens: editor.items.map(function (i) { return { id: i.id, nome: i.nome, quantidade: i.quantidade, preco: i.preco, tipo: i.tipo }; }),
      totais: { desconto: s.discount, totalGeral: numberOf($('os-total-geral').textContent.replace('R$', '').trim()) }
    };
  }

  // Resolves true when the order is stored.
  function salvarOSAtual() {
    if (!editor.customer) { toast(TEXT.noCustomer, 'warning'); return Promise.resolve(false); }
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
      } else {
        toast(TEXT.saved, 'success');
      }
      if (creating) {
        editor.creating = false;
        editor.number = Number(reply.newOsId);
        $('btn-cancelar-os').hidden = false;
      }
      return true;
    }).catch(function () {
      toast(TEXT.saveFailed, 'error');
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
    if (!window.confirm('Tem certeza que deseja cancelar a OS Nº ' + number + '? Os produtos serão devolvidos ao estoque.')) return Promise.resolve();
    return window.BusinessRequests.invoke('cancelar-os', number).then(function (reply) {
      if (!reply || reply.success !== true) {
        toast('Erro ao cancelar: ' + ((reply && reply.message) || ''), 'error');
        return;
      }
      toast('OS Nº ' + number + ' cancelada com sucesso!', 'success');
      closeEditor();
      return refreshAfterChange();
    }).catch(function () { toast(TEXT.cancelFailed, 'error'); });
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

  // ---- wiring ----

  function wire() {
    Array.prototype.forEach.call(document.querySelectorAll('.os-tab'), function (b) {
      b.addEventListener('click', function () { showTab(b.getAttribute('data-tab')); });
    });
    $('btn-os-buscar').addEventListener('click', searchOrders);
    $('os-status-filter').addEventListener('change', searchOrders);
    $('os-search').addEventListener('keydown', function (e) { if (e.key === 'Enter') searchOrders(); });
    $('btn-os-more').addEventListener('click', drawMore);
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
      if (li && rows[Number(li.getAttribute('data-index'))]) chooseCustomer(rows[Number(li.getAttribute('data-index'))]);
    });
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
      if (v) applyVehicle(v); else select.setAttribute('data-veiculo-id', '');
    });
    $('btn-buscar-placa').addEventListener('click', searchPlate);
    $('os-editor').addEventListener('input', upperWhileTyping);
    $('os-item-busca').addEventListener('input', searchItems);
    $('os-item-busca').addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); enterItem(); }
      else if (e.key === 'ArrowDown') { e.preventDefault(); highlight(1); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); highlight(-1); }
      else if (e.key === 'Escape') closeItemResults();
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
    });
    $('os-desconto').addEventListener('input', recompute);
    $('btn-desconto-modo').addEventListener('click', toggleDiscountMode);
    window.addEventListener('focus', loadCashState);
  }

  function start() {
    fillStatusFilter();
    wire();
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
      loadCashState();
    });
  }

  window.OsPage = { checkOsPermission: checkOsPermission, normalisePlate: normalisePlate, splitMultiplier: splitMultiplier };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
