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
    el = {};
    el.search = h('input', { type: 'search', id: 'carrier-search', placeholder: 'Buscar por razão social, fantasia ou CNPJ/CPF...', 'aria-label': 'Buscar transportadoras' });
    el.add = h('button', { type: 'button', className: 'btn-primary', id: 'btn-carrier-add' }, 'Nova Transportadora');
    el.message = h('p', { className: 'form-message', id: 'carrier-list-message', role: 'status' });
    el.body = h('tbody', { id: 'carrier-rows' });
    root.appendChild(h('div', { className: 'gestao-card' }, [
      h('div', { className: 'gestao-card-head' }, [h('h2', null, 'Transportadoras e Veículos'), el.add]),
      h('div', { className: 'qv-toolbar' }, el.search),
      el.message,
      h('table', { className: 'data-table', id: 'carrier-table' }, [
        h('thead', null, h('tr', null, ['ID', 'Razão Social', 'Nome Fantasia', 'CNPJ / CPF', 'Cidade / UF', 'RNTRC', 'Contato', 'Ações'].map(function (t) { return h('th', null, t); }))),
        el.body
      ])
    ]));

    el.modal = h('div', { className: 'gestao-modal', id: 'carrier-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'carrier-modal-title' });
    el.title = h('h2', { className: 'gestao-modal-title', id: 'carrier-modal-title' });
    el.id = h('input', { type: 'hidden', id: 'carrier-id' });
    el.inputs = {};
    var grid = h('div', { className: 'form-grid' });
    FORM.forEach(function (f) {
      var input = f.textarea ? h('textarea', { id: 'carrier-' + f.key, rows: 3, maxlength: f.max })
        : h('input', { type: f.type || 'text', id: 'carrier-' + f.key, maxlength: f.max });
      el.inputs[f.key] = input;
      grid.appendChild(P.field(f.label, input, f.wide ? 'wide' : ''));
    });
    el.formMessage = h('p', { className: 'form-message', id: 'carrier-form-message', role: 'alert' });
    el.save = h('button', { type: 'button', className: 'btn-primary', id: 'btn-carrier-save' }, 'Salvar');
    el.cancel = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-carrier-cancel' }, 'Cancelar');
    el.modal.appendChild(h('div', { className: 'gestao-modal-card' }, [el.title, el.id, grid, el.formMessage,
      h('div', { className: 'gestao-modal-actions' }, [el.cancel, el.save])]));
    document.body.appendChild(el.modal);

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
    latest = window.Gestao && window.Gestao.latestOnly ? window.Gestao.latestOnly() : function (work) { return Promise.resolve().then(work); };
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
      var vehicles = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { action: 'vehicles' } }, 'Veículos');
      var edit = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { action: 'edit' } }, 'Editar');
      var remove = h('button', { type: 'button', className: 'btn-danger btn-small', dataset: { action: 'delete' } }, 'Excluir');
      vehicles.addEventListener('click', function () { openVehicles(row); });
      edit.addEventListener('click', function () { openForm(row); });
      remove.addEventListener('click', function () { removeRow(row, remove); });
      var place = [text(row.CIDADE), text(row.ESTADO)].filter(Boolean).join(' / ');
      return [row.ID, text(row.RAZAO_SOCIAL), text(row.NOME_FANTASIA), text(row.CNPJ_CPF), place, text(row.RNTRC),
        text(row.CONTATO) || text(row.EMAIL), { cell: [vehicles, ' ', edit, ' ', remove], className: 'actions' }];
    }, 'Nenhuma transportadora encontrada.', 8);
  }

  function openForm(row) {
    el.title.textContent = row ? 'Editar Transportadora' : 'Nova Transportadora';
    el.id.value = row ? String(row.ID) : '0';
    FORM.forEach(function (f) { el.inputs[f.key].value = row ? text(row[f.key.toUpperCase()]) : ''; });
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
        return load();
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
        var remove = h('button', { type: 'button', className: 'btn-danger btn-small', dataset: { action: 'delete-vehicle' } }, 'Remover');
        remove.addEventListener('click', function () { removeVehicle(v, remove); });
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
