// The customer file: the list with its search (names without accents or
// case, documents and phones as typed), the customer dialog in groups, the
// customer's history of sales and instalments, and the delete that, for a
// customer with history, offers to inactivate instead.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  var DUPLICATE = 'Já existe um cliente com este CPF/CNPJ ou telefone.';
  var HAS_HISTORY = 'não pode ser excluído';
  var PHOTO_LIMIT = 2 * 1024 * 1024;

  var GROUPS = [
    { id: 'principal', label: 'Principal' },
    { id: 'endereco', label: 'Endereço' },
    { id: 'cobranca', label: 'Cobrança' },
    { id: 'comercial', label: 'Comercial' },
    { id: 'fiscal', label: 'Fiscal' },
    { id: 'pessoal', label: 'Pessoal' },
    { id: 'extras', label: 'Campos Personalizados' }
  ];

  // key: the payload member; col: the CLIENTES column; kind: text (the
  // default), upper, money, count, date, flag (def: the value of a new
  // customer), select, textarea. base: one of the ten fields every save sends.
  var FIELDS = [
    { key: 'nome', col: 'NOME', label: 'Nome / Razão Social *', group: 'principal', base: true, wide: true, max: 150 },
    { key: 'fantasia', col: 'FANTASIA', label: 'Nome Fantasia', group: 'principal', max: 80 },
    { key: 'codigo', col: 'CODIGO', label: 'Código', group: 'principal', max: 20 },
    { key: 'cpf_cnpj', col: 'CPF_CNPJ', label: 'CPF / CNPJ', group: 'principal', base: true, max: 18 },
    { key: 'contato', col: 'CONTATO', label: 'Contato (Telefone / WhatsApp)', group: 'principal', base: true, max: 40 },
    { key: 'telefone', col: 'TELEFONE', label: 'Telefone', group: 'principal', max: 20 },
    { key: 'celular', col: 'CELULAR', label: 'Celular', group: 'principal', max: 20 },
    { key: 'email', col: 'EMAIL', label: 'E-mail', group: 'principal', base: true, max: 100, type: 'email' },
    { key: 'ativo', col: 'ATIVO', label: 'Cliente ativo', group: 'principal', kind: 'flag', def: 1 },
    { key: 'situacao', col: 'SITUACAO', label: 'Situação', group: 'principal', kind: 'select', def: 'ATIVO',
      options: [['ATIVO', 'Ativo'], ['BLOQUEADO', 'Bloqueado'], ['INATIVO', 'Inativo']] },

    { key: 'cep', col: 'CEP', label: 'CEP', group: 'endereco', base: true, max: 10 },
    { key: 'endereco', col: 'ENDERECO', label: 'Endereço', group: 'endereco', base: true, max: 150, wide: true },
    { key: 'numero', col: 'NUMERO', label: 'Número', group: 'endereco', base: true, max: 10 },
    { key: 'complemento', col: 'COMPLEMENTO', label: 'Complemento', group: 'endereco', max: 60 },
    { key: 'bairro', col: 'BAIRRO', label: 'Bairro', group: 'endereco', base: true, max: 50 },
    { key: 'cidade', col: 'CIDADE', label: 'Cidade', group: 'endereco', base: true, max: 50 },
    { key: 'estado', col: 'ESTADO', label: 'UF', group: 'endereco', base: true, max: 2, kind: 'upper' },
    { key: 'codigo_municipio', col: 'CODIGO_MUNICIPIO', label: 'Código do município (IBGE)', group: 'endereco', kind: 'count' },
    { key: 'regiao', col: 'REGIAO', label: 'Região', group: 'endereco', max: 60 },
    { key: 'pais_nome', col: 'PAIS_NOME', label: 'País', group: 'endereco', max: 40, def: 'BRASIL' },
    { key: 'pais_bacen', col: 'PAIS_BACEN', label: 'Código do país (BACEN)', group: 'endereco', max: 4, def: '1058' },

    { key: 'cob_cep', col: 'COB_CEP', label: 'CEP de cobrança', group: 'cobranca', max: 10 },
    { key: 'cob_endereco', col: 'COB_ENDERECO', label: 'Endereço de cobrança', group: 'cobranca', max: 150, wide: true },
    { key: 'cob_numero', col: 'COB_NUMERO', label: 'Número', group: 'cobranca', max: 10 },
    { key: 'cob_complemento', col: 'COB_COMPLEMENTO', label: 'Complemento', group: 'cobranca', max: 60 },
    { key: 'cob_bairro', col: 'COB_BAIRRO', label: 'Bairro', group: 'cobranca', max: 50 },
    { key: 'cob_cidade', col: 'COB_CIDADE', label: 'Cidade', group: 'cobranca', max: 50 },
    { key: 'cob_uf', col: 'COB_UF', label: 'UF', group: 'cobranca', max: 2, kind: 'upper' },
    { key: 'cob_email', col: 'COB_EMAIL', label: 'E-mail de cobrança', group: 'cobranca', max: 100, type: 'email' },
    { key: 'cobranca_local', col: 'COBRANCA_LOCAL', label: 'Local de cobrança', group: 'cobranca', max: 20 },

    { key: 'id_tabela_preco', col: 'ID_TABELA_PRECO', label: 'Tabela de preço', group: 'comercial', kind: 'select', source: 'tables' },
    { key: 'id_vendedor', col: 'ID_VENDEDOR', label: 'Vendedor', group: 'comercial', kind: 'select', source: 'users' },
    { key: 'limite_credito', col: 'LIMITE_CREDITO', label: 'Limite de crédito (R$)', group: 'comercial', kind: 'money' },
    { key: 'bloquear_inadimplente', col: 'BLOQUEAR_INADIMPLENTE', label: 'Bloquear venda a prazo se inadimplente', group: 'comercial', kind: 'flag', def: 0 },
    { key: 'dia_de_acerto', col: 'DIA_DE_ACERTO', label: 'Dia de acerto', group: 'comercial', kind: 'count' },
    { key: 'prazo_carencia', col: 'PRAZO_CARENCIA', label: 'Carência (dias)', group: 'comercial', kind: 'count' },
    { key: 'convenio', col: 'CONVENIO', label: 'Convênio', group: 'comercial', max: 30 },
    { key: 'fidelidade', col: 'FIDELIDADE', label: 'Participa do programa de fidelidade', group: 'comercial', kind: 'flag', def: 1 },

    { key: 'inscricao_estadual', col: 'INSCRICAO_ESTADUAL', label: 'Inscrição estadual', group: 'fiscal', max: 30 },
    { key: 'inscricao_municipal', col: 'INSCRICAO_MUNICIPAL', label: 'Inscrição municipal', group: 'fiscal', max: 20 },
    { key: 'ind_ie_dest', col: 'IND_IE_DEST', label: 'Indicador de IE', group: 'fiscal', kind: 'select', def: '9',
      options: [['1', '1 - Contribuinte ICMS'], ['2', '2 - Contribuinte isento'], ['9', '9 - Não contribuinte']] },
    { key: 'regime_tributario', col: 'REGIME_TRIBUTARIO', label: 'Regime tributário', group: 'fiscal', max: 20 },
    { key: 'suframa', col: 'SUFRAMA', label: 'SUFRAMA', group: 'fiscal', max: 9 },
    { key: 'id_estrangeiro', col: 'ID_ESTRANGEIRO', label: 'Documento de estrangeiro', group: 'fiscal', max: 20 },
    { key: 'consumidor_final', col: 'CONSUMIDOR_FINAL', label: 'Consumidor final', group: 'fiscal', kind: 'flag', def: 1 },
    { key: 'orgao_publico', col: 'ORGAO_PUBLICO', label: 'Órgão público', group: 'fiscal', kind: 'flag', def: 0 },
    { key: 'produtor_rural', col: 'PRODUTOR_RURAL', label: 'Produtor rural', group: 'fiscal', kind: 'flag', def: 0 },

    { key: 'data_nascimento', col: 'DATA_NASCIMENTO', label: 'Data de nascimento', group: 'pessoal', kind: 'date' },
    { key: 'sexo', col: 'SEXO', label: 'Sexo', group: 'pessoal', kind: 'select', options: [['', '—'], ['F', 'Feminino'], ['M', 'Masculino']] },
    { key: 'estado_civil', col: 'ESTADO_CIVIL', label: 'Estado civil', group: 'pessoal', max: 20 },
    { key: 'conjuge', col: 'CONJUGE', label: 'Cônjuge', group: 'pessoal', max: 60 },
    { key: 'pai', col: 'PAI', label: 'Pai', group: 'pessoal', max: 60 },
    { key: 'mae', col: 'MAE', label: 'Mãe', group: 'pessoal', max: 60 },
    { key: 'naturalidade', col: 'NATURALIDADE', label: 'Naturalidade', group: 'pessoal', max: 40 },
    { key: 'profissao', col: 'PROFISSAO', label: 'Profissão', group: 'pessoal', max: 40 },
    { key: 'local_trabalho', col: 'LOCAL_TRABALHO', label: 'Local de trabalho', group: 'pessoal', max: 60 },
    { key: 'renda', col: 'RENDA', label: 'Renda (R$)', group: 'pessoal', kind: 'money' },
    { key: 'observacoes', col: 'OBSERVACOES', label: 'Observações', group: 'pessoal', kind: 'textarea', max: 2000, wide: true }
  ];

  var el = null;
  var editing = null;      // the stored row of the customer in the dialog
  var photo = null;        // the chosen photo's data URL, null for no change
  var customFields = [];   // the custom fields shown in the dialog
  var sources = { tables: [], users: [] };
  var latest = null;

  function byId(id) {
    return document.getElementById(id);
  }

  // ---- Markup ---------------------------------------------------------------

  function control(f) {
    var id = 'customer-' + f.key;
    if (f.kind === 'flag') return h('input', { type: 'checkbox', id: id });
    if (f.kind === 'textarea') return h('textarea', { id: id, rows: 3, maxlength: f.max });
    if (f.kind === 'date') return window.QvDateField.prepare(h('input', { id: id }));
    if (f.kind === 'select') {
      var select = h('select', { id: id });
      (f.options || [['', 'Carregando...']]).forEach(function (o) { select.appendChild(h('option', { value: o[0] }, o[1])); });
      return select;
    }
    if (f.kind === 'money') return h('input', { type: 'text', id: id, inputmode: 'decimal', 'data-money': '', placeholder: '0,00' });
    if (f.key === 'cpf_cnpj') return h('input', { type: 'text', id: id, maxlength: f.max, inputmode: 'numeric', 'data-document': '' });
    if (f.kind === 'count') return h('input', { type: 'text', id: id, inputmode: 'numeric' });
    return h('input', { type: f.type || 'text', id: id, maxlength: f.max });
  }

  function build() {
    var root = byId('tab-content-clientes');
    if (!root) return false;
    P.clear(root);
    el = { inputs: {} };
    el.status = h('select', { id: 'customer-status-filter', 'aria-label': 'Situação' }, [
      h('option', { value: 'todos' }, 'Todos'), h('option', { value: 'ativos' }, 'Ativos'), h('option', { value: 'inativos' }, 'Inativos')]);
    Object.assign(el, P.listCard(root, {
      prefix: 'customer', title: 'Clientes', addLabel: 'Novo Cliente', filters: [el.status],
      placeholder: 'Buscar por nome, fantasia, código, CPF/CNPJ ou telefone...', searchLabel: 'Buscar clientes',
      headers: ['ID', 'Nome', 'CPF / CNPJ', 'Contato', 'Cidade / UF', 'Situação', 'Ações']
    }));

    // The dialog: one fieldset per group, the photo beside the main group.
    el.modal = h('div', { className: 'gestao-modal', id: 'customer-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'customer-modal-title' });
    el.title = h('h2', { className: 'gestao-modal-title', id: 'customer-modal-title' });
    var card = h('div', { className: 'gestao-modal-card wide qv-customer-card' }, el.title);
    el.groups = {};
    GROUPS.forEach(function (g) {
      var grid = h('div', { className: 'form-grid', id: 'customer-group-' + g.id });
      el.groups[g.id] = grid;
      card.appendChild(h('fieldset', { className: 'qv-fieldset' }, [h('legend', null, g.label), grid]));
    });
    FIELDS.forEach(function (f) {
      var input = control(f);
      el.inputs[f.key] = input;
      if (f.kind === 'flag') {
        el.groups[f.group].appendChild(h('label', { className: 'qv-check' }, [input, h('span', null, f.label)]));
      } else {
        el.groups[f.group].appendChild(P.field(f.label, input, f.wide ? 'wide' : ''));
      }
    });
    el.photoInput = h('input', { type: 'file', id: 'customer-photo-file', accept: 'image/*' });
    el.photoImg = h('img', { id: 'customer-photo', className: 'qv-photo', alt: 'Foto do cliente', hidden: true });
    el.groups.pessoal.appendChild(P.field('Foto', h('span', { className: 'qv-photo-box' }, [el.photoImg, el.photoInput]), 'wide'));
    el.groups.extras.appendChild(h('p', { className: 'gestao-hint', id: 'customer-custom-empty' }, 'Nenhum campo personalizado.'));
    el.formMessage = h('p', { className: 'form-message', id: 'customer-form-message', role: 'alert' });
    el.save = h('button', { type: 'button', className: 'btn-primary', id: 'btn-customer-save' }, 'Salvar Cliente');
    el.cancel = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-customer-cancel' }, 'Cancelar');
    card.appendChild(el.formMessage);
    card.appendChild(h('div', { className: 'gestao-modal-actions' }, [el.cancel, el.save]));
    el.modal.appendChild(card);
    document.body.appendChild(el.modal);

    // The history dialog.
    el.historyModal = h('div', { className: 'gestao-modal', id: 'customer-history-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'customer-history-title' });
    el.historyTitle = h('h2', { className: 'gestao-modal-title', id: 'customer-history-title' });
    el.historyBody = h('tbody', { id: 'customer-history-rows' });
    el.historyClose = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-customer-history-close' }, 'Fechar');
    el.historyModal.appendChild(h('div', { className: 'gestao-modal-card' }, [el.historyTitle,
      h('table', { className: 'data-table' }, [
        h('thead', null, h('tr', null, ['Data', 'Tipo', 'Status', 'Valor'].map(function (t) { return h('th', null, t); }))),
        el.historyBody]),
      h('h3', { className: 'gestao-modal-subtitle' }, 'Ordens de serviço'),
      h('table', { className: 'data-table' }, [
        h('thead', null, h('tr', null, ['OS Nº', 'Entrada', 'Equipamento', 'Status', 'Valor'].map(function (t) { return h('th', null, t); }))),
        el.historyOs = h('tbody', { id: 'customer-history-os-rows' })]),
      el.historyOsTotal = h('p', { className: 'gestao-modal-total', id: 'customer-history-os-total' }),
      h('div', { className: 'gestao-modal-actions' }, el.historyClose)]));
    document.body.appendChild(el.historyModal);

    el.search.addEventListener('input', load);
    el.status.addEventListener('change', load);
    el.add.addEventListener('click', function () { openForm(null); });
    el.save.addEventListener('click', save);
    el.cancel.addEventListener('click', closeForm);
    el.historyClose.addEventListener('click', function () { window.Gestao.closeDialog(el.historyModal); });
    el.photoInput.addEventListener('change', readPhoto);
    latest = P.latestOnly();
    return true;
  }

  // ---- List -------------------------------------------------------------------

  function active(row) {
    return row.ATIVO === null || row.ATIVO === undefined || Number(row.ATIVO) !== 0;
  }

  // The register is read a page at a time (the first 200 customers, the
  // next ones as the list is scrolled), narrowed by the search and the
  // situation in the program, with the count of every customer found.
  function cells(row) {
    var edit = P.rowButton('Editar', 'edit', function () { openForm(row); });
    var history = P.rowButton('Histórico', 'history', function () { openHistory(row); });
    var remove = P.rowButton('Excluir', 'delete', function (b) { removeRow(row, b); }, true);
    var name = [h('span', { className: 'qv-name' }, row.NOME || '')];
    if (row.FANTASIA) name.push(h('small', { className: 'qv-sub' }, row.FANTASIA));
    var place = [row.CIDADE || '', row.ESTADO || ''].filter(Boolean).join(' / ');
    var badge = h('span', { className: 'status-badge' + (active(row) ? ' on' : '') }, active(row) ? 'Ativo' : 'Inativo');
    return [row.ID, { cell: name }, row.CPF_CNPJ || '', row.CONTATO || row.TELEFONE || row.CELULAR || '', place,
      { cell: badge }, { cell: [edit, ' ', history, ' ', remove], className: 'actions' }];
  }

  function rowOf(row) {
    var tr = h('tr', { 'data-id': String(row.ID) });
    cells(row).forEach(function (c) {
      if (c && c.cell) tr.appendChild(h('td', { className: c.className }, c.cell));
      else tr.appendChild(h('td', null, c === undefined || c === null ? '' : String(c)));
    });
    return tr;
  }

  function listFilter() {
    var term = el.search.value.trim();
    var f = { status: el.status.value };
    if (term) f.term = term;
    return f;
  }

  function pages() {
    if (el.pages) return el.pages;
    el.pages = P.pagedRows({
      channel: function () { return el.search.value.trim() ? 'db-search-customers' : 'db-get-customers'; },
      filter: listFilter,
      makeRow: rowOf,
      emptyText: 'Nenhum cliente encontrado.',
      columns: 7,
      body: el.body,
      summary: function (reply) {
        var n = typeof reply.total === 'number' ? reply.total : 0;
        return n === 1 ? '1 cliente' : n + ' clientes';
      },
      failed: function (error) {
        console.error('[Clientes] Falha ao carregar:', error);
        P.clear(el.body);
        el.message.textContent = 'Falha ao carregar clientes: ' + P.errorText(error);
      }
    });
    return el.pages;
  }

  function load() {
    el.message.textContent = '';
    return pages().reload();
  }

  // ---- Dialog -------------------------------------------------------------------

  function fillSelect(f, list, emptyLabel) {
    var select = el.inputs[f.key];
    var keep = select.value;
    P.clear(select);
    select.appendChild(h('option', { value: '' }, emptyLabel));
    list.forEach(function (r) { select.appendChild(h('option', { value: String(r.ID) }, r.NOME || ('#' + r.ID))); });
    select.value = keep;
  }

  function loadSources() {
    return Promise.all([
      P.invoke('price-tables-list').then(function (r) { sources.tables = Array.isArray(r) ? r : []; }, function () { sources.tables = []; }),
      P.invoke('db-get-users').then(function (r) { sources.users = Array.isArray(r) ? r : []; }, function () { sources.users = []; })
    ]).then(function () {
      FIELDS.forEach(function (f) {
        if (f.source === 'tables') fillSelect(f, sources.tables, 'Padrão (preço de venda)');
        if (f.source === 'users') fillSelect(f, sources.users, 'Nenhum');
      });
    });
  }

  // A stored value as its field shows it.
  // A new customer starts from the defaults of the table; a stored row
  // shows what it holds.
  function shownValue(f, v, isNew) {
    if (f.kind === 'flag') return v === null || v === undefined ? f.def === 1 : Number(v) !== 0;
    if (v === null || v === undefined) return f.def !== undefined && (isNew || f.kind === 'select') ? f.def : '';
    if (f.kind === 'money') return P.decimal(v, 2);
    if (f.kind === 'date') return window.QvDateField.fromIso(P.isoDay(v));
    return String(v);
  }

  function setValue(f, v) {
    var input = el.inputs[f.key];
    if (f.kind === 'flag') input.checked = v;
    else {
      if (f.kind === 'select' && v !== '' && !Array.prototype.some.call(input.options, function (o) { return o.value === v; })) {
        // A stored choice this list does not know (a removed table or user) stays.
        input.appendChild(h('option', { value: v }, '#' + v));
      }
      input.value = v;
    }
  }

  function openForm(row) {
    editing = row;
    photo = null;
    el.title.textContent = row ? 'Editar Cliente' : 'Novo Cliente';
    el.formMessage.textContent = '';
    el.photoInput.value = '';
    // The choices first, so that the stored table and seller are selected
    // before anyone types.
    return Promise.all([loadSources(), loadCustomFields(row ? row.ID : 0)]).then(function () {
      FIELDS.forEach(function (f) { setValue(f, shownValue(f, row ? row[f.col] : undefined, !row)); });
      showPhoto(row ? row.FOTO_DATA_URL : null);
      window.Gestao.openDialog(el.modal, { onSave: save, onClose: closeForm, focus: el.inputs.nome });
    });
  }

  function closeForm() {
    editing = null;
    window.Gestao.closeDialog(el.modal);
  }

  // Only an image data URL is ever shown: anything else stored in the
  // column is no picture.
  function showPhoto(url) {
    var ok = typeof url === 'string' && url.indexOf('data:image/') === 0;
    el.photoImg.hidden = !ok;
    if (ok) el.photoImg.src = url;
    else el.photoImg.removeAttribute('src');
  }

  function readPhoto() {
    var file = el.photoInput.files && el.photoInput.files[0];
    if (!file) return;
    if (!/^image\//.test(file.type) || file.size > PHOTO_LIMIT * 0.74) {
      el.formMessage.textContent = 'Escolha uma imagem de até 1,5 MB.';
      el.photoInput.value = '';
      return;
    }
    var reader = new FileReader();
    reader.onload = function () {
      if (typeof reader.result === 'string' && reader.result.indexOf('data:image/') === 0 && reader.result.length <= PHOTO_LIMIT) {
        photo = reader.result;
        showPhoto(photo);
      }
    };
    reader.readAsDataURL(file);
  }

  function loadCustomFields(id) {
    customFields = [];
    var grid = el.groups.extras;
    Array.prototype.slice.call(grid.querySelectorAll('.qv-custom')).forEach(function (n) { n.remove(); });
    byId('customer-custom-empty').hidden = false;
    // A customer not yet saved has no values: the fields alone, empty.
    var read = id
      ? P.invoke('catalog-custom-values-get', { entidade: 'CLIENTE', idRegistro: id })
      : P.invoke('catalog-custom-fields-list', { entidade: 'CLIENTE' }).then(function (list) {
        return (Array.isArray(list) ? list : []).map(function (c) {
          return { ID_CAMPO: c.ID, NOME: c.NOME, TIPO: c.TIPO, OBRIGATORIO: c.OBRIGATORIO, OPCOES_JSON: c.OPCOES_JSON, VALOR: '' };
        });
      });
    return read.then(function (reply) {
      customFields = Array.isArray(reply) ? reply : [];
      byId('customer-custom-empty').hidden = customFields.length > 0;
      customFields.forEach(function (c) {
        var input = customControl(c);
        var stored = c.VALOR === null || c.VALOR === undefined ? '' : String(c.VALOR);
        // A date is kept as aaaa-mm-dd and shown as dd/mm/aaaa.
        input.value = isDateField(c) ? window.QvDateField.fromIso(stored) || stored : stored;
        c.input = input;
        grid.appendChild(P.field(c.NOME + (Number(c.OBRIGATORIO) === 1 ? ' *' : ''), input, 'qv-custom'));
      });
    }, function (error) {
      console.error('[Clientes] Campos personalizados:', error);
    });
  }

  function listOptions(text) {
    var s = String(text || '').trim();
    if (!s) return [];
    try {
      var parsed = JSON.parse(s);
      if (Array.isArray(parsed)) return parsed.map(String);
    } catch (e) {
      // not JSON: the choices separated by commas or semicolons
    }
    return s.split(/[;,]/).map(function (x) { return x.trim(); }).filter(Boolean);
  }

  function isDateField(c) { return String(c.TIPO || '').toUpperCase() === 'DATA'; }

  function customControl(c) {
    var id = 'customer-custom-' + c.ID_CAMPO;
    var kind = String(c.TIPO || 'TEXTO').toUpperCase();
    if (kind === 'DATA') return window.QvDateField.prepare(h('input', { id: id, dataset: { campo: String(c.ID_CAMPO) } }));
    if (kind === 'LISTA') {
      var select = h('select', { id: id, dataset: { campo: String(c.ID_CAMPO) } }, h('option', { value: '' }, '—'));
      listOptions(c.OPCOES_JSON).concat(c.VALOR && listOptions(c.OPCOES_JSON).indexOf(c.VALOR) < 0 ? [c.VALOR] : []).forEach(function (o) {
        select.appendChild(h('option', { value: o }, o));
      });
      return select;
    }
    return h('input', { type: 'text', id: id, maxlength: 500, inputmode: kind === 'NUMERO' ? 'decimal' : null, dataset: { campo: String(c.ID_CAMPO) } });
  }

  // What a field sends. Texts go as typed; an empty one goes as the stored
  // empty text when that is what the row holds, else as nothing (NULL).
  function fieldValue(f) {
    var input = el.inputs[f.key];
    if (f.kind === 'flag') return input.checked ? 1 : 0;
    if (f.kind === 'money') {
      var r = window.QvNumber.read(input, 0);
      return r.ok ? r.value : 0;
    }
    var v = input.value;
    if (f.kind === 'date') v = window.QvDateField.toIso(v) || '';
    if (f.kind === 'upper') v = v.toUpperCase();
    if (v.trim() === '') return editing && editing[f.col] === '' ? '' : null;
    return v;
  }

  function formPayload() {
    var data = {};
    FIELDS.forEach(function (f) { data[f.key] = fieldValue(f); });
    if (editing) data.id = editing.ID;
    if (photo) data.fotoDataUrl = photo;
    return data;
  }

  // The stored row as the dialog would send it, for the inactivation.
  function rowPayload(row) {
    var data = { id: row.ID };
    FIELDS.forEach(function (f) {
      var v = row[f.col];
      if (f.kind === 'flag' || f.kind === 'select' || f.kind === 'count') {
        if (v !== null && v !== undefined) data[f.key] = v;
      } else if (f.kind === 'money') {
        data[f.key] = v === null || v === undefined ? 0 : P.num(v);
      } else if (f.kind === 'date') {
        data[f.key] = P.isoDay(v) || null;
      } else {
        data[f.key] = v === undefined ? null : v;
      }
    });
    return data;
  }

  function check(data) {
    var problems = [];
    if (!String(data.nome || '').trim()) problems.push('Informe o nome do cliente.');
    FIELDS.forEach(function (f) {
      // Money the shared reader refuses ("abc", three decimals) is named with the reader's reason.
      var amount = f.kind === 'money' ? window.QvNumber.read(el.inputs[f.key], 0) : null;
      if (amount && !amount.ok) problems.push(f.label.replace(' (R$)', '') + ': ' + amount.error);
      if (f.kind === 'date' && window.QvDateField.toIso(el.inputs[f.key].value) === null) {
        problems.push(f.label + ': ' + window.QvDateField.INVALID);
      }
    });
    customFields.forEach(function (c) {
      if (isDateField(c) && window.QvDateField.toIso(c.input.value) === null) problems.push(c.NOME + ': ' + window.QvDateField.INVALID);
    });
    return problems[0] || '';
  }

  function save() {
    if (el.save.disabled) return;
    var data = formPayload();
    var problem = check(data);
    if (problem) {
      el.formMessage.textContent = problem;
      return;
    }
    el.formMessage.textContent = '';
    P.busy(el.save, function () {
      return P.invoke('db-check-customer', { cpfCnpj: data.cpf_cnpj, contato: data.contato, id: data.id || 0 }).then(function (duplicate) {
        if (duplicate === true) {
          el.formMessage.textContent = DUPLICATE;
          P.toast(DUPLICATE, 'warning');
          return null;
        }
        var creating = !data.id;
        return P.invoke(creating ? 'db-create-customer' : 'db-update-customer', data).then(function (reply) {
          var id = creating ? (Array.isArray(reply) && reply[0] ? reply[0].ID : null) : data.id;
          return saveCustomValues(id).then(function (customError) {
            closeForm();
            if (customError) P.toast('Cliente salvo, mas os campos personalizados não foram gravados: ' + customError, 'warning');
            else P.toast('Cliente salvo com sucesso!', 'success');
            // Not waited on: a search typed meanwhile overtakes this reload,
            // whose promise then never settles, and the button would stay off.
            load();
          });
        });
      }).catch(function (error) {
        el.formMessage.textContent = 'Não foi possível salvar o cliente: ' + P.errorText(error);
      });
    });
  }

  // The custom values after the customer exists; a failure is told, the
  // customer stays saved.
  function saveCustomValues(id) {
    if (!id || !customFields.length) return Promise.resolve('');
    var valores = customFields.map(function (c) {
      return { idCampo: c.ID_CAMPO, valor: isDateField(c) ? window.QvDateField.toIso(c.input.value) || '' : c.input.value };
    });
    return P.invoke('catalog-custom-values-save', { idRegistro: id, valores: valores }).then(function () { return ''; },
      function (error) { return P.errorText(error); });
  }

  // ---- History and delete ----------------------------------------------------

  function openHistory(row) {
    el.historyTitle.textContent = 'Histórico — ' + (row.NOME || '');
    P.fillTable(el.historyBody, [], null, 'Carregando...', 4);
    window.Gestao.openDialog(el.historyModal, { focus: el.historyClose });
    P.invoke('get-sales-by-customer', row.ID).then(function (reply) {
      var list = Array.isArray(reply) ? reply : [];
      P.fillTable(el.historyBody, list, function (r) {
        return [P.date(r.DATA), r.TIPO || '', r.STATUS || '', { cell: P.money(r.VALOR_TOTAL), className: 'num' }];
      }, 'Nenhuma venda ou conta registrada para este cliente.', 4);
    }, function (error) {
      P.fillTable(el.historyBody, [], null, 'Falha ao carregar o histórico: ' + P.errorText(error), 4);
    });
    P.fillTable(el.historyOs, [], null, 'Carregando...', 5);
    el.historyOsTotal.textContent = '';
    P.invoke('get-os-by-customer', row.ID).then(function (reply) {
      var list = Array.isArray(reply) ? reply : [];
      var cents = 0;
      list.forEach(function (r) { cents += Math.round(Number(r.VALOR_TOTAL || 0) * 100); });
      P.fillTable(el.historyOs, list, function (r) {
        return [String(r.ID), P.date(r.DATA_ENTRADA), r.EQUIPAMENTO || '', r.STATUS || '', { cell: P.money(r.VALOR_TOTAL), className: 'num' }];
      }, 'Nenhuma ordem de serviço registrada para este cliente.', 5);
      el.historyOsTotal.textContent = 'Total em ordens de serviço: ' + P.money(cents / 100);
    }, function (error) {
      P.fillTable(el.historyOs, [], null, 'Falha ao carregar as ordens de serviço: ' + P.errorText(error), 5);
    });
  }

  function removeRow(row, button) {
    P.confirm('Tem certeza que deseja excluir este cliente?', 'Excluir').then(function (yes) {
      if (!yes) return null;
      return P.busy(button, function () {
        return P.invoke('db-delete-customer', row.ID).then(function () {
          P.toast('Cliente excluído com sucesso!', 'success');
          return load();
        }, function (error) {
          var text = P.errorText(error, 'Não foi possível excluir o cliente.');
          if (text.indexOf(HAS_HISTORY) < 0) {
            P.toast(text, 'error');
            return null;
          }
          return offerInactivation(row, text);
        });
      });
    });
  }

  function offerInactivation(row, refusal) {
    if (!active(row)) {
      P.toast(refusal, 'warning');
      return null;
    }
    return P.confirm(refusal + ' Deseja inativá-lo agora?', 'Inativar').then(function (yes) {
      if (!yes) return null;
      var data = rowPayload(row);
      data.ativo = 0;
      return P.invoke('db-update-customer', data).then(function () {
        P.toast('Cliente inativado.', 'success');
        return load();
      }, function (error) {
        P.toast('Não foi possível inativar o cliente: ' + P.errorText(error), 'error');
      });
    });
  }

  window.GestaoCustomers = {
    show: function () {
      if (!el && !build()) return;
      load();
    },
    reload: function () { return el ? load() : Promise.resolve(); }
  };
})();
