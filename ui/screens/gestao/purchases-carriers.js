// The purchases entered from suppliers' XML ("Entrada de Compras (XML NF-e /
// CT-e)") and the carriers with their vehicles.
//
// The carriers and their vehicles ("Transportadoras e Veículos"): the list
// with its search (220 ms after the last key, only the latest reply shown),
// the carrier dialog, the removal after its question, and the vehicles
// dialog of a carrier, which lists, adds and removes its vehicles. Names come
// from suppliers' files: every text goes in as text, never as markup.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  var FORM = [
    { key: 'razao_social', label: 'Razão Social *', wide: true, max: 150 },
    { key: 'nome_fantasia', label: 'Nome Fantasia', max: 150 },
    { key: 'cnpj_cpf', label: 'CNPJ / CPF', max: 20 },
    { key: 'inscricao_estadual', label: 'Inscrição Estadual', max: 30 },
    { key: 'rntrc', label: 'RNTRC', max: 20 },
    { key: 'contato', label: 'Contato (Telefone)', max: 60 },
    { key: 'email', label: 'Email', type: 'email', max: 120 },
    { key: 'endereco', label: 'Endereço', wide: true, max: 150 },
    { key: 'numero', label: 'Número', max: 20 },
    { key: 'bairro', label: 'Bairro', max: 80 },
    { key: 'cidade', label: 'Cidade', max: 80 },
    { key: 'estado', label: 'UF', max: 2 },
    { key: 'cep', label: 'CEP', max: 12 },
    { key: 'observacao', label: 'Observação', wide: true, textarea: true, max: 500 }
  ];
  var SEARCH_DELAY_MS = 220;

  var el = null;
  var rows = [];
  var latest = null;
  var timer = null;
  var vehiclesOf = null;   // the carrier whose vehicles the dialog shows

  function build() {
    var root = document.getElementById('tab-content-transportadoras');
    if (!root) return false;
    P.clear(root);
    el = P.listCard(root, {
      prefix: 'carrier', title: 'Transportadoras e Veículos', addLabel: 'Nova Transportadora',
      placeholder: 'Buscar por razão social, fantasia ou CNPJ/CPF...', searchLabel: 'Buscar transportadoras',
      headers: ['ID', 'Razão Social', 'Nome Fantasia', 'CNPJ / CPF', 'Cidade / UF', 'RNTRC', 'Contato', 'Ações']
    });
    Object.assign(el, P.formDialog('carrier', FORM));

    el.vmodal = h('div', { className: 'gestao-modal', id: 'vehicle-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'vehicle-modal-title' });
    el.vtitle = h('h2', { className: 'gestao-modal-title', id: 'vehicle-modal-title' });
    el.vbody = h('tbody', { id: 'vehicle-rows' });
    el.vinputs = {
      placa: h('input', { type: 'text', id: 'vehicle-placa', maxlength: 12, placeholder: 'ABC1D23' }),
      uf_placa: h('input', { type: 'text', id: 'vehicle-uf_placa', maxlength: 2 }),
      rntrc: h('input', { type: 'text', id: 'vehicle-rntrc', maxlength: 20 }),
      modelo: h('input', { type: 'text', id: 'vehicle-modelo', maxlength: 80 })
    };
    el.vmessage = h('p', { className: 'form-message', id: 'vehicle-form-message', role: 'alert' });
    el.vadd = h('button', { type: 'button', className: 'btn-primary', id: 'btn-vehicle-add' }, 'Adicionar Veículo');
    el.vclose = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-vehicle-close' }, 'Fechar');
    el.vmodal.appendChild(h('div', { className: 'gestao-modal-card' }, [el.vtitle,
      h('table', { className: 'data-table', id: 'vehicle-table' }, [
        h('thead', null, h('tr', null, ['Placa', 'UF', 'RNTRC', 'Modelo', 'Ações'].map(function (t) { return h('th', null, t); }))),
        el.vbody
      ]),
      h('div', { className: 'form-grid' }, [
        P.field('Placa *', el.vinputs.placa), P.field('UF da Placa', el.vinputs.uf_placa),
        P.field('RNTRC', el.vinputs.rntrc), P.field('Modelo', el.vinputs.modelo)
      ]),
      el.vmessage,
      h('div', { className: 'gestao-modal-actions' }, [el.vclose, el.vadd])]));
    document.body.appendChild(el.vmodal);

    el.search.addEventListener('input', function () {
      if (timer) clearTimeout(timer);
      timer = setTimeout(function () { timer = null; load(); }, SEARCH_DELAY_MS);
    });
    el.add.addEventListener('click', function () { openForm(null); });
    el.save.addEventListener('click', save);
    el.cancel.addEventListener('click', closeForm);
    el.vadd.addEventListener('click', addVehicle);
    el.vclose.addEventListener('click', closeVehicles);
    latest = P.latestOnly();
    return true;
  }

  function text(v) { return v === null || v === undefined ? '' : String(v); }

  function load() {
    var term = el.search.value.trim();
    return latest(function () {
      return term ? P.invoke('carriers-search', term) : P.invoke('carriers-list');
    }).then(function (reply) {
      rows = Array.isArray(reply) ? reply : [];
      el.message.textContent = '';
      draw();
    }, function (error) {
      console.error('[Transportadoras] Falha ao carregar:', error);
      rows = [];
      draw();
      el.message.textContent = P.errorText(error, 'Falha ao carregar transportadoras.');
    });
  }

  function draw() {
    P.fillTable(el.body, rows, function (row) {
      var vehicles = P.rowButton('Veículos', 'vehicles', function () { openVehicles(row); });
      var edit = P.rowButton('Editar', 'edit', function () { openForm(row); });
      var remove = P.rowButton('Excluir', 'delete', function (b) { removeRow(row, b); }, true);
      var place = [text(row.CIDADE), text(row.ESTADO)].filter(Boolean).join(' / ');
      return [row.ID, text(row.RAZAO_SOCIAL), text(row.NOME_FANTASIA), text(row.CNPJ_CPF), place, text(row.RNTRC),
        text(row.CONTATO) || text(row.EMAIL), { cell: [vehicles, ' ', edit, ' ', remove], className: 'actions' }];
    }, 'Nenhuma transportadora encontrada.', 8);
  }

  function openForm(row) {
    el.title.textContent = row ? 'Editar Transportadora' : 'Nova Transportadora';
    el.id.value = row ? String(row.ID) : '0';
    FORM.forEach(function (f) { el.inputs[f.key].value = row ? text(row[f.key.toUpperCase()]) : ''; });
    // Masked as typed and checked by its digits when left (ui/shared/br-document.js).
    el.inputs.cnpj_cpf.setAttribute('data-document', '');
    el.formMessage.textContent = '';
    window.Gestao.openDialog(el.modal, { onSave: save, onClose: closeForm, focus: el.inputs.razao_social });
  }

  function closeForm() { window.Gestao.closeDialog(el.modal); }

  function save() {
    if (el.save.disabled) return;
    var data = { id: Number(el.id.value) || 0 };
    FORM.forEach(function (f) { data[f.key] = el.inputs[f.key].value.trim(); });
    data.estado = data.estado.toUpperCase();
    if (!data.razao_social) {
      el.formMessage.textContent = 'Informe a Razão Social da transportadora.';
      el.inputs.razao_social.focus();
      return;
    }
    P.busy(el.save, function () {
      return P.invoke('carriers-save', data).then(function () {
        closeForm();
        P.toast('Transportadora salva com sucesso.', 'success');
        // Not waited on: a search typed meanwhile overtakes this reload,
        // whose promise then never settles, and the button would stay off.
        load();
      }, function (error) {
        el.formMessage.textContent = P.errorText(error, 'Não foi possível salvar a transportadora.');
      });
    });
  }

  function removeRow(row, button) {
    P.confirm('Desativar a transportadora "' + text(row.RAZAO_SOCIAL) + '"?', 'Desativar').then(function (yes) {
      if (!yes) return null;
      return P.busy(button, function () {
        return P.invoke('carriers-delete', { id: row.ID }).then(function () {
          P.toast('Transportadora desativada.', 'success');
          return load();
        }, function (error) {
          P.toast(P.errorText(error, 'Não foi possível desativar a transportadora.'), 'error');
        });
      });
    });
  }

  function openVehicles(row) {
    vehiclesOf = row;
    el.vtitle.textContent = 'Veículos — ' + text(row.RAZAO_SOCIAL);
    Object.keys(el.vinputs).forEach(function (k) { el.vinputs[k].value = ''; });
    el.vmessage.textContent = '';
    P.clear(el.vbody);
    window.Gestao.openDialog(el.vmodal, { onSave: addVehicle, onClose: closeVehicles, focus: el.vinputs.placa });
    return loadVehicles();
  }

  function closeVehicles() {
    vehiclesOf = null;
    window.Gestao.closeDialog(el.vmodal);
  }

  function loadVehicles() {
    var carrier = vehiclesOf;
    if (!carrier) return Promise.resolve();
    return P.invoke('carrier-vehicles-list', { id_transportadora: carrier.ID }).then(function (reply) {
      if (vehiclesOf !== carrier) return;
      P.fillTable(el.vbody, Array.isArray(reply) ? reply : [], function (v) {
        var remove = P.rowButton('Remover', 'delete-vehicle', function (b) { removeVehicle(v, b); }, true);
        return [text(v.PLACA), text(v.UF_PLACA), text(v.RNTRC), text(v.MODELO), { cell: [remove], className: 'actions' }];
      }, 'Nenhum veículo cadastrado.', 5);
    }, function (error) {
      el.vmessage.textContent = P.errorText(error, 'Falha ao carregar os veículos.');
    });
  }

  function addVehicle() {
    if (el.vadd.disabled || !vehiclesOf) return;
    var data = {
      id_transportadora: vehiclesOf.ID,
      placa: el.vinputs.placa.value.trim().toUpperCase(),
      uf_placa: el.vinputs.uf_placa.value.trim().toUpperCase(),
      rntrc: el.vinputs.rntrc.value.trim(),
      modelo: el.vinputs.modelo.value.trim()
    };
    P.busy(el.vadd, function () {
      return P.invoke('carrier-vehicles-save', data).then(function () {
        Object.keys(el.vinputs).forEach(function (k) { el.vinputs[k].value = ''; });
        el.vmessage.textContent = '';
        P.toast('Veículo salvo com sucesso.', 'success');
        return loadVehicles();
      }, function (error) {
        el.vmessage.textContent = P.errorText(error, 'Não foi possível salvar o veículo.');
      });
    });
  }

  function removeVehicle(v, button) {
    P.busy(button, function () {
      return P.invoke('carrier-vehicles-delete', { id: v.ID }).then(loadVehicles, function (error) {
        el.vmessage.textContent = P.errorText(error, 'Não foi possível remover o veículo.');
      });
    });
  }

  window.GestaoCarriers = {
    show: function () {
      if (!el && !build()) return;
      load();
    },
    reload: function () { return el ? load() : Promise.resolve(); }
  };
})();

// The purchase entry: the history of imported NF-e (details, the freight
// CT-e, the cancellation with its reason), and the import of a supplier's
// NF-e, shown first as a preview in which each item gets its product, its
// conversion factor and an optional sale price. Every text from the files
// goes in as text, never as markup.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;
  var SEARCH_DELAY_MS = 220;
  var NEW_PRODUCT = '+ Criar novo produto automaticamente';

  var el = null;
  var history = [];
  var preview = null;     // the reply of purchase-parse-xml
  var xmlText = '';       // the chosen file as read
  var products = [];
  var lines = [];         // per preview item: its inputs and cells
  var timer = null;
  var cteFor = null;      // the purchase a chosen CT-e goes to, or null

  function text(v) { return v === null || v === undefined ? '' : String(v); }

  function readFile(file) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(String(reader.result || '')); };
      reader.onerror = function () { reject(reader.error || new Error('Falha ao ler o arquivo.')); };
      reader.readAsText(file);
    });
  }

  function build() {
    var root = document.getElementById('tab-content-compras-xml');
    if (!root) return false;
    P.clear(root);
    el = {};
    el.tabHistory = h('button', { type: 'button', className: 'btn-primary', id: 'purchase-tab-history' }, 'Histórico de Compras');
    el.tabImport = h('button', { type: 'button', className: 'btn-secondary', id: 'purchase-tab-import' }, 'Importar XML NF-e');

    // History
    el.search = h('input', { type: 'search', id: 'purchase-search', placeholder: 'Buscar por número, chave, fornecedor ou CNPJ...', 'aria-label': 'Buscar compras' });
    el.refresh = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-purchase-refresh' }, 'Atualizar');
    el.cteButton = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-purchase-cte' }, 'Vincular XML CT-e (Frete)');
    el.cteFile = h('input', { type: 'file', id: 'purchase-cte-file', accept: '.xml,text/xml,application/xml', hidden: true });
    el.count = h('p', { className: 'form-message', id: 'purchase-count', role: 'status' });
    el.rows = h('tbody', { id: 'purchase-rows' });
    el.history = h('div', { id: 'purchase-history' }, [
      h('div', { className: 'qv-toolbar' }, [el.search, el.refresh, el.cteButton, el.cteFile]),
      el.count,
      h('table', { className: 'data-table', id: 'purchase-table' }, [
        h('thead', null, h('tr', null, ['ID', 'Emissão', 'NF-e / Série', 'Fornecedor', 'Total', 'CT-e', 'Situação', 'Ações'].map(function (t) { return h('th', null, t); }))),
        el.rows
      ])
    ]);

    // Import
    el.file = h('input', { type: 'file', id: 'purchase-xml-file', accept: '.xml,text/xml,application/xml' });
    el.parse = h('button', { type: 'button', className: 'btn-primary', id: 'btn-purchase-parse' }, 'Carregar e Analisar XML');
    el.status = h('p', { className: 'form-message', id: 'purchase-parse-status', role: 'status' });
    el.header = h('div', { id: 'purchase-preview-header' });
    el.items = h('tbody', { id: 'purchase-preview-items' });
    el.costPolicy = h('select', { id: 'purchase-cost-policy' }, [
      h('option', { value: 'average' }, 'Custo médio ponderado'),
      h('option', { value: 'last' }, 'Último custo de compra')
    ]);
    el.generatePayables = h('input', { type: 'checkbox', id: 'purchase-generate-payables', checked: true });
    el.autoSupplier = h('input', { type: 'checkbox', id: 'purchase-auto-supplier', checked: true });
    el.autoCarrier = h('input', { type: 'checkbox', id: 'purchase-auto-carrier', checked: true });
    el.note = h('input', { type: 'text', id: 'purchase-note', maxlength: 500 });
    el.confirm = h('button', { type: 'button', className: 'btn-primary', id: 'btn-purchase-import' }, 'Confirmar Importação da NF-e');
    el.previewBox = h('div', { id: 'purchase-preview', hidden: true }, [
      el.header,
      h('table', { className: 'data-table', id: 'purchase-preview-table' }, [
        h('thead', null, h('tr', null, ['#', 'Vínculo', 'Item do fornecedor', 'Qtd. XML', 'Fator', 'Qtd. estoque', 'Custo unit.', 'Produto', 'Novo preço de venda'].map(function (t) { return h('th', null, t); }))),
        el.items
      ]),
      h('div', { className: 'form-grid' }, [
        P.field('Política de custo', el.costPolicy),
        P.field('Observação', el.note, 'wide'),
        h('label', { className: 'form-check' }, [el.generatePayables, ' Gerar contas a pagar das duplicatas']),
        h('label', { className: 'form-check' }, [el.autoSupplier, ' Cadastrar fornecedor automaticamente']),
        h('label', { className: 'form-check' }, [el.autoCarrier, ' Cadastrar transportadora automaticamente'])
      ]),
      h('div', { className: 'gestao-modal-actions' }, [el.confirm])
    ]);
    el.importBox = h('div', { id: 'purchase-import', hidden: true }, [
      h('div', { className: 'qv-toolbar' }, [el.file, el.parse]), el.status, el.previewBox
    ]);

    root.appendChild(h('div', { className: 'gestao-card' }, [
      h('div', { className: 'gestao-card-head' }, [h('h2', null, 'Entrada de Compras (XML NF-e / CT-e)')]),
      h('div', { className: 'qv-toolbar' }, [el.tabHistory, el.tabImport]),
      el.history, el.importBox
    ]));

    // Details
    el.dmodal = h('div', { className: 'gestao-modal', id: 'purchase-details-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'purchase-details-title' });
    el.dtitle = h('h2', { className: 'gestao-modal-title', id: 'purchase-details-title' });
    el.dhead = h('div', { id: 'purchase-details-head' });
    el.drows = h('tbody', { id: 'purchase-details-items' });
    el.dclose = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-purchase-details-close' }, 'Fechar');
    el.dmodal.appendChild(h('div', { className: 'gestao-modal-card wide' }, [el.dtitle, el.dhead,
      h('table', { className: 'data-table' }, [
        h('thead', null, h('tr', null, ['#', 'Descrição', 'Qtd. XML', 'Fator', 'Qtd. estoque', 'Custo final unit.', 'Total'].map(function (t) { return h('th', null, t); }))),
        el.drows
      ]),
      h('div', { className: 'gestao-modal-actions' }, [el.dclose])]));
    document.body.appendChild(el.dmodal);

    el.tabHistory.addEventListener('click', function () { showPart('history'); });
    el.tabImport.addEventListener('click', function () { showPart('import'); });
    el.search.addEventListener('input', function () {
      if (timer) clearTimeout(timer);
      timer = setTimeout(function () { timer = null; load(); }, SEARCH_DELAY_MS);
    });
    el.refresh.addEventListener('click', load);
    el.cteButton.addEventListener('click', function () { chooseCte(null); });
    el.cteFile.addEventListener('change', attachCte);
    el.parse.addEventListener('click', parse);
    el.file.addEventListener('change', parse);
    el.confirm.addEventListener('click', importPurchase);
    el.dclose.addEventListener('click', function () { window.Gestao.closeDialog(el.dmodal); });
    return true;
  }

  function showPart(which) {
    el.history.hidden = which !== 'history';
    el.importBox.hidden = which !== 'import';
    el.tabHistory.className = which === 'history' ? 'btn-primary' : 'btn-secondary';
    el.tabImport.className = which === 'import' ? 'btn-primary' : 'btn-secondary';
    if (which === 'history') load();
  }

  // ---- history ----

  function load() {
    return P.invoke('purchase-list', { limit: 150 }).then(function (reply) {
      history = Array.isArray(reply) ? reply : [];
      drawHistory();
    }, function (error) {
      history = [];
      drawHistory();
      el.count.textContent = P.errorText(error, 'Falha ao carregar compras.');
    });
  }

  function drawHistory() {
    var term = el.search.value.trim().toLowerCase();
    var shown = history.filter(function (r) {
      if (!term) return true;
      return [r.NUMERO, r.CHAVE_ACESSO, r.FORNECEDOR_NOME, r.FORNECEDOR_CNPJ].some(function (v) { return text(v).toLowerCase().indexOf(term) >= 0; });
    });
    el.count.textContent = shown.length ? shown.length + ' compra(s) encontrada(s)' : '';
    P.fillTable(el.rows, shown, function (r) {
      var cancelled = text(r.STATUS).trim() === 'CANCELADA';
      var details = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { action: 'details' } }, 'Detalhes');
      details.addEventListener('click', function () { openDetails(r); });
      var actions = [details];
      if (!cancelled) {
        var cte = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { action: 'cte' } }, '+ CT-e');
        var undo = h('button', { type: 'button', className: 'btn-danger btn-small', dataset: { action: 'cancel' } }, 'Estornar');
        cte.addEventListener('click', function () { chooseCte(r); });
        undo.addEventListener('click', function () { cancelPurchase(r, undo); });
        actions.push(' ', cte, ' ', undo);
      }
      return [r.ID, window.QvFormat.dateTime(r.DATA_EMISSAO), text(r.NUMERO) + ' / ' + text(r.SERIE),
        { cell: [h('div', null, text(r.FORNECEDOR_NOME)), h('small', null, text(r.FORNECEDOR_CNPJ))] },
        P.money(r.VALOR_TOTAL), r.CHAVE_CTE ? P.money(r.VALOR_CTE) : '',
        { cell: [h('span', { className: 'status-badge' + (cancelled ? '' : ' on') }, cancelled ? 'CANCELADA' : 'IMPORTADA')] },
        { cell: actions, className: 'actions' }];
    }, 'Nenhuma compra XML registrada.', 8);
  }

  function openDetails(row) {
    return P.invoke('purchase-details', { id: row.ID }).then(function (reply) {
      var c = reply.compra || {};
      el.dtitle.textContent = 'Compra #' + c.ID + ' — NF-e ' + text(c.NUMERO) + ' / ' + text(c.SERIE);
      P.clear(el.dhead);
      P.append(el.dhead, [
        h('p', null, 'Fornecedor: ' + text(c.FORNECEDOR_NOME) + ' (' + text(c.FORNECEDOR_CNPJ) + ')'),
        h('p', null, 'Total: ' + P.money(c.VALOR_TOTAL) + ' · CT-e: ' + (c.CHAVE_CTE ? P.money(c.VALOR_CTE) : 'Nenhum')),
        h('p', null, 'Chave NF-e: ' + text(c.CHAVE_ACESSO)),
        h('p', null, 'Chave CT-e: ' + text(c.CHAVE_CTE))
      ]);
      P.fillTable(el.drows, Array.isArray(reply.itens) ? reply.itens : [], function (i) {
        return [i.NUM_ITEM, { cell: [h('div', null, text(i.DESCRICAO_XML)), h('small', null, 'NCM ' + text(i.NCM) + ' · CFOP ' + text(i.CFOP))] },
          P.quantity(i.QTD_XML) + ' ' + text(i.UNIDADE_XML), P.decimal(i.FATOR_CONVERSAO, 4), P.quantity(i.QTD_ESTOQUE),
          P.decimal(i.CUSTO_FINAL_UNIT, 4), P.money(i.VALOR_TOTAL_XML)];
      }, 'Nenhum item.', 7);
      window.Gestao.openDialog(el.dmodal, { onClose: function () { window.Gestao.closeDialog(el.dmodal); }, focus: el.dclose });
    }, function (error) {
      P.toast(P.errorText(error, 'Falha ao carregar a compra.'), 'error');
    });
  }

  function ask(question) {
    return window.GestaoDialog.prompt(question, { title: 'Estornar compra', yesLabel: 'Estornar' });
  }

  function cancelPurchase(row, button) {
    ask('Informe o motivo do estorno da Compra #' + row.ID + ' (o estoque dos itens será revertido):').then(function (answer) {
      var reason = text(answer).trim();
      if (!reason) return null;
      var user = window.Gestao && window.Gestao.user ? window.Gestao.user() : null;
      return P.busy(button, function () {
        return P.invoke('purchase-cancel', { id: row.ID, motivo: reason, user: user }).then(function () {
          P.toast('Compra #' + row.ID + ' estornada com reversão de estoque.', 'success');
          return load();
        }, function (error) {
          P.toast(P.errorText(error, 'Erro ao estornar compra.'), 'error');
        });
      });
    });
  }

  function chooseCte(row) {
    cteFor = row;
    el.cteFile.value = '';
    el.cteFile.click();
  }

  function attachCte() {
    var file = el.cteFile.files && el.cteFile.files[0];
    if (!file) return null;
    var row = cteFor;
    return readFile(file).then(function (xml) {
      return P.confirm('Deseja gerar automaticamente uma Conta a Pagar com o valor do frete deste CT-e?', 'Gerar').then(function (yes) {
        var data = { xml: xml, generatePayable: !!yes };
        if (row) data.purchaseId = row.ID;
        return P.invoke('purchase-attach-cte', data);
      });
    }).then(function (reply) {
      P.toast('CT-e vinculado à Compra #' + reply.purchaseId + ' (' + P.money(reply.valorCte) + ').', 'success');
      return load();
    }, function (error) {
      P.toast(P.errorText(error, 'Falha ao vincular CT-e.'), 'error');
    });
  }

  // ---- import ----

  function parse() {
    var file = el.file.files && el.file.files[0];
    if (!file) {
      P.toast('Selecione um arquivo XML de NF-e primeiro.', 'error');
      return null;
    }
    el.status.textContent = 'Analisando XML...';
    return readFile(file).then(parseText, parseFailed);
  }

  function parseFailed(error) {
    preview = null;
    el.previewBox.hidden = true;
    el.status.textContent = 'Falha ao analisar XML.';
    P.toast(P.errorText(error, 'Erro ao analisar XML da NF-e.'), 'error');
  }

  // The preview of an XML already in hand: a file read, or the received NF-e
  // the fiscal page's MD-e tab handed over.
  function parseText(xml) {
    xmlText = xml;
    el.status.textContent = 'Analisando XML...';
    return Promise.all([
      P.invoke('purchase-parse-xml', { xml: xml }),
      P.invoke('db-get-products').then(function (r) { return Array.isArray(r) ? r : []; }, function () { return []; })
    ]).then(function (replies) {
      preview = replies[0];
      products = replies[1];
      drawPreview();
      el.status.textContent = 'XML carregado: NF-e ' + text(preview.numero) + ' (' + preview.itens.length + ' itens)';
    }, parseFailed);
  }

  function drawPreview() {
    var pv = preview;
    var e = pv.emitente || {};
    var t = pv.totais || {};
    var c = pv.transportadora;
    var dups = Array.isArray(pv.duplicatas) ? pv.duplicatas : [];
    P.clear(el.header);
    P.append(el.header, [
      h('h3', null, 'NF-e ' + text(pv.numero) + ' / Série ' + (text(pv.serie) || '1')),
      h('p', null, 'Chave: ' + text(pv.chaveAcesso)),
      h('span', { className: 'status-badge' + (pv.alreadyImported ? '' : ' on'), id: 'purchase-key-badge' },
        pv.alreadyImported ? 'CHAVE JÁ IMPORTADA' : 'Pronta para Importar'),
      h('p', { id: 'purchase-issuer' }, 'Emitente: ' + text(e.razaoSocial) + ' · ' + text(e.cnpjCpf) + ' ' + (e.matchedSupplier ? 'Vinculado' : 'Novo')),
      h('p', null, 'Emissão: ' + text(pv.dataEmissao) + ' · ' + text(pv.naturezaOperacao)),
      h('p', null, 'Produtos ' + P.money(t.valorProdutos) + ' · Frete ' + P.money(t.valorFrete) + ' · IPI ' + P.money(t.valorIpi) +
        ' · ICMS-ST ' + P.money(t.valorIcmsSt) + ' · Desconto ' + P.money(t.valorDesconto) + ' · Total ' + P.money(t.valorTotal)),
      h('p', null, 'Transportadora: ' + (c ? text(c.razaoSocial) + ' · ' + (c.placa ? text(c.placa) + '/' + text(c.ufPlaca) : text(c.cnpjCpf)) : 'Não informada')),
      h('p', null, dups.length ? 'Duplicatas: ' + dups.map(function (d) { return text(d.numero) + ' ' + text(d.vencimento) + ' ' + P.money(d.valor); }).join(' · ')
        : 'Sem duplicatas explícitas (usará total da NF-e se habilitado)')
    ]);
    P.clear(el.items);
    lines = pv.itens.map(function (it, i) {
      var factor = h('input', { type: 'text', inputmode: 'decimal', value: factorText(it.fatorConversao || 1), className: 'purchase-factor', 'aria-label': 'Fator do item ' + it.numItem });
      var qty = h('td', { className: 'purchase-qty' });
      var cost = h('td', { className: 'purchase-cost' });
      var choice = h('select', { className: 'purchase-product', 'aria-label': 'Produto do item ' + it.numItem }, [h('option', { value: '' }, NEW_PRODUCT)]);
      products.forEach(function (p) {
        choice.appendChild(h('option', { value: String(p.ID) }, p.ID + ' - ' + text(p.DESCRICAO)));
      });
      if (it.matchedProductId !== null && it.matchedProductId !== undefined) {
        choice.value = String(it.matchedProductId);
        if (choice.value !== String(it.matchedProductId)) {
          choice.appendChild(h('option', { value: String(it.matchedProductId) }, it.matchedProductId + ' - ' + text(it.matchedProductName)));
          choice.value = String(it.matchedProductId);
        }
      }
      var price = h('input', { type: 'text', inputmode: 'decimal', 'data-money': '', className: 'purchase-price',
        placeholder: it.currentSalePrice > 0 ? P.decimal(it.currentSalePrice, 2) : 'Auto +35%', 'aria-label': 'Novo preço do item ' + it.numItem });
      var line = { item: it, factor: factor, qty: qty, cost: cost, choice: choice, price: price };
      factor.addEventListener('input', function () { redraw(line); });
      // The NF-e's unit says nothing about the product picked by hand: its own
      // factor is the best guess, still open to a change by hand.
      choice.addEventListener('change', function () {
        var chosen = products.filter(function (p) { return String(p.ID) === choice.value; })[0];
        var f = chosen ? Number(chosen.FATOR_CONVERSAO) : 0;
        if (!(isFinite(f) && f > 0)) return;
        factor.value = factorText(f);
        redraw(line);
      });
      redraw(line);
      el.items.appendChild(h('tr', { dataset: { item: String(i) } }, [
        h('td', null, String(it.numItem)),
        h('td', null, h('span', { className: 'status-badge' }, text(it.matchedSource) || 'Novo')),
        h('td', null, [h('div', null, text(it.descricao)),
          h('small', null, 'Cód. ' + text(it.codFornecedor) + ' · GTIN ' + text(it.ean) + ' · NCM ' + text(it.ncm) + ' · CFOP ' + text(it.cfop) + ' → ' + text(it.cfopEntradaSugerido))]),
        h('td', null, P.quantity(it.quantidade) + ' ' + text(it.unidade)),
        h('td', null, factor), qty, cost, h('td', null, choice), h('td', null, price)
      ]));
      return line;
    });
    el.previewBox.hidden = false;
  }

  function factorText(f) {
    return Number(f).toFixed(4).replace(/\.?0+$/, '').replace('.', ',');
  }

  // The conversion factor keeps four decimals ("0,0833" of a box of twelve).
  function factorOf(line) {
    var p = window.QvNumber.parse(line.factor.value);
    return p && p.places <= 4 && p.value > 0 ? p.value : 1;
  }

  // The same figures the import computes, without its clamp and rounding.
  function redraw(line) {
    var it = line.item;
    var q = P.num(it.quantidade) * factorOf(line);
    var total = P.num(it.valorFrete) + P.num(it.valorTotal) + P.num(it.valorSeguro) + P.num(it.valorOutro) +
      P.num(it.valorIpi) + P.num(it.valorIcmsSt) - P.num(it.valorDesconto);
    line.qty.textContent = P.quantity(Math.round(q * 10000) / 10000);
    line.cost.textContent = P.decimal(q > 0 ? Math.max(total, 0) / q : 0, 4);
  }

  function importPurchase() {
    if (!preview || el.confirm.disabled) return;
    if (preview.alreadyImported) {
      P.toast('Esta NF-e já foi importada anteriormente.', 'error');
      return;
    }
    var pv = preview;
    var supplier = pv.emitente && pv.emitente.matchedSupplier;
    var carrier = pv.transportadora && pv.transportadora.matchedCarrier;
    var user = window.Gestao && window.Gestao.user ? window.Gestao.user() : null;
    // A price the reader cannot read is refused here, never sent as 0 or
    // read another way.
    for (var i = 0; i < lines.length; i += 1) {
      var typed = lines[i].price.value.trim() === '' ? { ok: true } : window.QvNumber.money(lines[i].price.value);
      var factorTyped = lines[i].factor.value.trim();
      var factor = window.QvNumber.parse(factorTyped);
      if (!typed.ok || !(factorTyped === '' || (factor && factor.places <= 4 && factor.value > 0))) {
        lines[i].price.setAttribute('aria-invalid', typed.ok ? 'false' : 'true');
        P.toast('Item ' + lines[i].item.numItem + ': ' + (typed.ok ? 'fator de conversão inválido.' : typed.error), 'error');
        (typed.ok ? lines[i].factor : lines[i].price).focus();
        return;
      }
    }
    var data = {
      user: user,
      chaveAcesso: pv.chaveAcesso, modelo: pv.modelo, serie: pv.serie, numero: pv.numero, dataEmissao: pv.dataEmissao,
      emitente: pv.emitente, supplierId: supplier ? supplier.ID : null,
      transportadora: pv.transportadora, carrierId: carrier ? carrier.ID : null,
      totais: pv.totais, duplicatas: pv.duplicatas,
      itens: lines.map(function (line) {
        var chosen = line.choice.value;
        var typed = line.price.value.trim() === '' ? null : window.QvNumber.money(line.price.value);
        var price = typed ? typed.value : NaN;
        var item = Object.assign({}, line.item);
        item.fatorConversao = factorOf(line);
        item.createNewProduct = chosen === '';
        item.productId = chosen === '' ? null : Number(chosen);
        item.precoVenda = isFinite(price) && price > 0 ? price : 0;
        item.updateSalePrice = isFinite(price) && price > 0;
        return item;
      }),
      costPolicy: el.costPolicy.value,
      generatePayables: el.generatePayables.checked,
      autoCreateSupplier: el.autoSupplier.checked,
      autoCreateCarrier: el.autoCarrier.checked,
      observacao: el.note.value.trim().slice(0, 500),
      xmlOriginal: xmlText
    };
    P.busy(el.confirm, function () {
      return P.invoke('purchase-import', data).then(function (r) {
        P.toast('Compra #' + r.purchaseId + ' importada: ' + r.createdProducts + ' produto(s) criado(s), ' + r.updatedProducts +
          ' atualizado(s), ' + r.payablesCreated + ' conta(s) a pagar.', 'success');
        preview = null;
        el.previewBox.hidden = true;
        el.status.textContent = '';
        el.file.value = '';
        showPart('history');
      }, function (error) {
        P.toast(P.errorText(error, 'Falha ao importar a compra.'), 'error');
      });
    });
  }

  var PENDING_XML_KEY = 'quintavelor.compras.xmlPendente';

  // An XML the MD-e tab left for this screen, taken once.
  function takePendingXml() {
    var pending = null;
    try {
      pending = JSON.parse(window.localStorage.getItem(PENDING_XML_KEY) || 'null');
      window.localStorage.removeItem(PENDING_XML_KEY);
    } catch (e) {
      pending = null;
    }
    if (!pending || typeof pending.xml !== 'string' || !pending.xml) return;
    showPart('import');
    parseText(pending.xml);
  }

  window.GestaoPurchases = {
    show: function () {
      if (!el && !build()) return;
      load();
      takePendingXml();
    },
    loadXml: function (xml) {
      if (!el && !build()) return Promise.resolve();
      showPart('import');
      return parseText(xml);
    },
    reload: function () { return el ? load() : Promise.resolve(); }
  };
})();
