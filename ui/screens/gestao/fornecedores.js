// The suppliers' register: the list with its search (every key press asks
// again and only the latest reply is shown), the dialog that creates or
// edits a supplier, and the delete after its question.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  // The twelve supplier fields, in the order the program binds them.
  var FIELDS = ['razao_social', 'nome_fantasia', 'cnpj_cpf', 'contato', 'email', 'endereco', 'numero', 'bairro', 'cidade',
    'estado', 'cep', 'observacao'];
  var FORM = [
    { key: 'razao_social', label: 'Razão Social / Nome *', required: true, wide: true, max: 150 },
    { key: 'nome_fantasia', label: 'Nome Fantasia', max: 150 },
    { key: 'cnpj_cpf', label: 'CNPJ / CPF', max: 20 },
    { key: 'contato', label: 'Contato (Telefone)', max: 40 },
    { key: 'email', label: 'Email', type: 'email', max: 100 },
    { key: 'observacao', label: 'Observação', wide: true, textarea: true }
  ];

  var el = null;
  var rows = [];
  var editing = null;   // the row being edited, null for a new supplier
  var latest = null;

  function build() {
    var root = document.getElementById('tab-content-fornecedores');
    if (!root) return false;
    P.clear(root);
    el = P.listCard(root, {
      prefix: 'supplier', title: 'Fornecedores', addLabel: 'Adicionar Novo Fornecedor',
      placeholder: 'Buscar por razão social, fantasia ou CNPJ/CPF...', searchLabel: 'Buscar fornecedores',
      headers: ['ID', 'Razão Social', 'Nome Fantasia', 'CNPJ / CPF', 'Contato', 'Ações']
    });
    Object.assign(el, P.formDialog('supplier', FORM));

    el.search.addEventListener('input', load);
    el.add.addEventListener('click', function () { openForm(null); });
    el.save.addEventListener('click', save);
    el.cancel.addEventListener('click', closeForm);
    latest = P.latestOnly();
    return true;
  }

  function load() {
    var term = el.search.value;
    return latest(function () {
      return term !== '' ? P.invoke('db-search-suppliers', term) : P.invoke('db-get-suppliers');
    }).then(function (reply) {
      rows = Array.isArray(reply) ? reply : [];
      el.message.textContent = '';
      draw();
    }, function (error) {
      console.error('[Fornecedores] Falha ao carregar:', error);
      rows = [];
      draw();
      el.message.textContent = 'Falha ao carregar fornecedores.';
    });
  }

  function draw() {
    P.fillTable(el.body, rows, function (row) {
      var edit = P.rowButton('Editar', 'edit', function () { openForm(row); });
      var remove = P.rowButton('Excluir', 'delete', function (b) { removeRow(row, b); }, true);
      return [row.ID, row.RAZAO_SOCIAL || '', row.NOME_FANTASIA || '', row.CNPJ_CPF || '', row.CONTATO || '',
        { cell: [edit, ' ', remove], className: 'actions' }];
    }, 'Nenhum fornecedor encontrado.', 6);
  }

  function openForm(row) {
    editing = row;
    el.title.textContent = row ? 'Editar Fornecedor' : 'Cadastrar Novo Fornecedor';
    el.id.value = row ? String(row.ID) : '';
    FORM.forEach(function (f) {
      var v = row ? row[f.key.toUpperCase()] : '';
      el.inputs[f.key].value = v === null || v === undefined ? '' : String(v);
    });
    // Masked as typed and checked by its digits when left (ui/shared/br-document.js).
    el.inputs.cnpj_cpf.setAttribute('data-document', '');
    el.formMessage.textContent = '';
    window.Gestao.openDialog(el.modal, { onSave: save, onClose: closeForm, focus: el.inputs.razao_social });
  }

  function closeForm() {
    editing = null;
    window.Gestao.closeDialog(el.modal);
  }

  // Every field goes: those of the dialog as typed, the address fields the
  // dialog does not show as they are stored (the update writes all twelve).
  function payload() {
    var data = { id: el.id.value };
    FIELDS.forEach(function (key) {
      if (el.inputs[key]) data[key] = el.inputs[key].value;
      else if (editing) data[key] = editing[key.toUpperCase()] === undefined ? null : editing[key.toUpperCase()];
      else data[key] = null;
    });
    return data;
  }

  function save() {
    if (el.save.disabled) return;
    if (!el.inputs.razao_social.value.trim()) {
      el.formMessage.textContent = 'Informe a razão social ou o nome do fornecedor.';
      el.inputs.razao_social.focus();
      return;
    }
    var data = payload();
    P.busy(el.save, function () {
      return P.invoke(data.id ? 'db-update-supplier' : 'db-create-supplier', data).then(function () {
        closeForm();
        P.toast('Fornecedor salvo com sucesso!', 'success');
        // Not waited on: a search typed meanwhile overtakes this reload,
        // whose promise then never settles, and the button would stay off.
        load();
      }, function (error) {
        console.error('[Fornecedores] Falha ao salvar:', error);
        el.formMessage.textContent = 'Não foi possível salvar o fornecedor.';
        P.toast('Não foi possível salvar o fornecedor.', 'error');
      });
    });
  }

  function removeRow(row, button) {
    P.confirm('Tem certeza que deseja excluir este fornecedor?', 'Excluir').then(function (yes) {
      if (!yes) return null;
      return P.busy(button, function () {
        return P.invoke('db-delete-supplier', String(row.ID)).then(function () {
          P.toast('Fornecedor excluído com sucesso!', 'success');
          return load();
        }, function (error) {
          P.toast(P.errorText(error, 'Não foi possível excluir o fornecedor.'), 'error');
        });
      });
    });
  }

  window.GestaoSuppliers = {
    show: function () {
      if (!el && !build()) return;
      load();
    },
    reload: function () { return el ? load() : Promise.resolve(); }
  };
})();
