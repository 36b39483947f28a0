// Back office, Configurações > Usuários: the list of operators, and the
// dialog that creates, edits and deletes one with its profile, password and
// one box per permission leaf. The back end checks every rule again (who may
// manage users, administrator accounts, the first administrator, granting
// only what one holds); the page spares the person the round trip where it
// can and shows the back end's words where it cannot. The same tab keeps each
// user's seller commission (the user's seller follows the form after every
// save) and the company's commission rule.
(function () {
  'use strict';

  var G = window.Gestao;

  // Every group and leaf of a user's permission tree, in the order shown.
  var TREE = [
    ['pdv', 'PDV', [
      ['vendas', 'Realizar vendas'], ['abrir_fechar_caixa', 'Abrir e fechar o caixa'], ['sangria_suprimento', 'Sangria e suprimento'],
      ['cancelar_desconto', 'Cancelar vendas e dar desconto'], ['orcamento', 'Orçamentos'], ['dav', 'DAV'],
      ['troca_mercadorias', 'Troca de mercadorias'], ['relatorios', 'Relatórios do caixa']]],
    ['os', 'Ordens de Serviço', [
      ['gerenciar', 'Gerenciar ordens'], ['agendamentos', 'Agendamentos'], ['dashboard', 'Painel'], ['finalizar', 'Finalizar ordens'],
      ['historico', 'Histórico'], ['configuracoes', 'Configurações de OS']]],
    ['food', 'Food / Comandas', [
      ['mesas_comandas', 'Mesas e comandas'], ['fechar_cancelar', 'Fechar e cancelar comandas'], ['delivery', 'Delivery'],
      ['ifood', 'iFood'], ['cadastros', 'Cadastros do food']]],
    ['fiscal', 'Fiscal', [
      ['emitir', 'Emitir notas'], ['mde', 'Manifestação (MD-e)'], ['contingencia', 'Contingência'], ['inutilizar', 'Inutilizar numeração'],
      ['calculadora_rtc', 'Calculadora da reforma tributária'], ['exportacao_contabil', 'Exportação contábil'],
      ['configuracoes', 'Configurações fiscais']]],
    ['gestao.cadastros', 'Gestão — Cadastros', [
      ['clientes', 'Clientes'], ['produtos', 'Produtos'], ['alertas_estoque', 'Alertas de estoque'], ['fornecedores', 'Fornecedores'],
      ['transportadoras', 'Transportadoras'], ['compras_xml', 'Compras por XML'], ['tabelas_preco', 'Tabelas de preço'],
      ['cadastros_avancados', 'Cadastros avançados'], ['mov_comercial', 'Movimentação comercial']]],
    ['gestao.financeiro', 'Gestão — Financeiro', [
      ['contas_pagar', 'Contas a pagar'], ['contas_receber', 'Contas a receber'], ['fluxo_caixa', 'Fluxo de caixa'],
      ['livro_caixa', 'Livro caixa e DRE'], ['bancos_ofx', 'Bancos e OFX'], ['cheques', 'Cheques'], ['cartoes_taxas', 'Cartões e taxas'],
      ['plano_contas', 'Plano de contas'], ['taxas_juros', 'Taxas e juros']]],
    ['gestao.relatorios', 'Gestão — Relatórios', [
      ['operacoes', 'Operações'], ['faturamento_lucro', 'Faturamento e lucro'], ['mov_caixa', 'Movimento de caixa'],
      ['posicao_estoque', 'Posição de estoque'], ['produtos', 'Produtos'], ['mov_estoque', 'Movimento de estoque'],
      ['analise_vendas', 'Análise de vendas']]],
    ['gestao.configuracoes', 'Gestão — Configurações', [
      ['dados_empresa', 'Dados da empresa'], ['impressora', 'Impressora'], ['perifericos', 'Periféricos'], ['config_pdv', 'Configurações do PDV'],
      ['usuarios', 'Usuários'], ['backup', 'Backup'], ['atualizacoes', 'Atualizações']]]
  ];

  var TEXT = {
    empty: 'Nenhum usuário cadastrado encontrado.',
    loadFail: 'Não foi possível carregar os usuários: ',
    titleNew: 'Cadastrar Novo Usuário',
    titleEdit: 'Editar Usuário',
    saved: 'Usuário salvo com sucesso!',
    saveFail: 'Falha ao salvar o usuário: ',
    askDelete: 'Tem certeza que deseja excluir este usuário?',
    deleted: 'Usuário excluído com sucesso.',
    deleteFail: 'Não foi possível excluir o usuário.',
    adminLocked: 'O perfil Administrador tem todas as permissões.',
    limited: 'Você só pode conceder as permissões que possui; as demais ficam bloqueadas.',
    ruleSaved: 'Regra de comissão de vendedores salva com sucesso!',
    ruleFail: 'Erro ao salvar regra de comissão: '
  };

  var el = {};
  var users = [];
  var sellerOf = {};       // user id -> the user's seller (the lowest id)
  var editing = null;      // the row being edited, or null for a new user
  var boxesBeforeAdmin = null;
  var bound = false;
  var listRun = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function leafPath(group, leaf) {
    return group + '.' + leaf;
  }

  function boxId(path) {
    return 'perm-' + path.replace(/\./g, '-');
  }

  function boxes() {
    return Array.prototype.slice.call(el.groups.querySelectorAll('input[type="checkbox"][data-perm]'));
  }

  function buildBoxes() {
    el.groups.textContent = '';
    TREE.forEach(function (group) {
      var box = document.createElement('fieldset');
      box.className = 'perm-group';
      var legend = document.createElement('legend');
      legend.textContent = group[1];
      box.appendChild(legend);
      group[2].forEach(function (leaf) {
        var path = leafPath(group[0], leaf[0]);
        var label = document.createElement('label');
        label.className = 'perm-leaf';
        var input = document.createElement('input');
        input.type = 'checkbox';
        input.id = boxId(path);
        input.setAttribute('data-perm', path);
        var text = document.createElement('span');
        text.textContent = leaf[1];
        label.appendChild(input);
        label.appendChild(text);
        box.appendChild(label);
      });
      el.groups.appendChild(box);
    });
  }

  // The tree the boxes say: every group and leaf, each true or false.
  function treeOfBoxes() {
    var tree = {};
    boxes().forEach(function (input) {
      var parts = input.getAttribute('data-perm').split('.');
      var node = tree;
      for (var i = 0; i < parts.length - 1; i += 1) {
        if (!node[parts[i]] || typeof node[parts[i]] !== 'object') node[parts[i]] = {};
        node = node[parts[i]];
      }
      node[parts[parts.length - 1]] = input.checked;
    });
    return tree;
  }

  function anyChecked(prefix) {
    return boxes().some(function (input) {
      return input.checked && input.getAttribute('data-perm').indexOf(prefix + '.') === 0;
    });
  }

  function editorHolds(path) {
    return G.isAdmin() || G.pathGranted((G.user() || {}).permissoes, path);
  }

  function profileIsAdmin() {
    return G.isAdminPrivilege(el.privilegio.value);
  }

  // "Administrador" checks and locks every box; another profile gives back
  // the boxes as they were and locks only what the editor does not hold.
  function applyProfile() {
    var admin = profileIsAdmin();
    if (admin && !boxesBeforeAdmin) {
      boxesBeforeAdmin = boxes().map(function (input) { return input.checked; });
    } else if (!admin && boxesBeforeAdmin) {
      var before = boxesBeforeAdmin;
      boxes().forEach(function (input, i) { input.checked = before[i]; });
      boxesBeforeAdmin = null;
    }
    var limited = false;
    boxes().forEach(function (input) {
      var held = editorHolds(input.getAttribute('data-perm'));
      if (!held) limited = true;
      if (admin) input.checked = true;
      input.disabled = admin || !held;
    });
    el.permHint.textContent = admin ? TEXT.adminLocked : limited ? TEXT.limited : '';
  }

  function setProfile(value) {
    var text = String(value === undefined || value === null ? '' : value).trim();
    var found = Array.prototype.some.call(el.privilegio.options, function (o) { return o.value === text; });
    // A profile typed elsewhere stays as it is stored.
    Array.prototype.slice.call(el.privilegio.querySelectorAll('option[data-stored]')).forEach(function (o) { o.remove(); });
    if (text !== '' && !found) {
      var option = document.createElement('option');
      option.value = text;
      option.textContent = text;
      option.setAttribute('data-stored', '1');
      el.privilegio.appendChild(option);
    }
    el.privilegio.value = text === '' ? 'Vendedor' : text;
  }

  function openForm(row) {
    editing = row || null;
    boxesBeforeAdmin = null;
    el.title.textContent = row ? TEXT.titleEdit : TEXT.titleNew;
    el.nome.value = row ? String(row.NOME === null || row.NOME === undefined ? '' : row.NOME) : '';
    el.senha.value = '';
    el.senhaHint.hidden = !row;
    // A new user needs a password; an edit may leave it empty to keep it.
    el.senha.required = !row;
    el.senha.setAttribute('aria-required', row ? 'false' : 'true');
    el.message.textContent = '';
    el.remove.hidden = !row;
    setProfile(row ? row.PRIVILEGIO : 'Vendedor');
    var tree = row ? row.permissoes : null;
    boxes().forEach(function (input) {
      input.checked = !!tree && G.pathGranted(tree, input.getAttribute('data-perm'));
    });
    applyProfile();
    fillCommission(row ? sellerOf[row.ID] : null);
    G.openDialog(el.modal, { onSave: save, onClose: closeForm, focus: el.nome });
  }

  function rateText(v) {
    var n = Number(v);
    return isFinite(n) ? n.toFixed(2).replace('.', ',') : '';
  }

  function fillCommission(seller) {
    var active = !!seller && Number(seller.ATIVO) === 1;
    byId('user-comissao-ativo').checked = active;
    byId('user-comissao-pct').value = seller ? rateText(seller.COMISSAO_PCT) : '';
    byId('user-comissao-servico').value = seller ? rateText(seller.COMISSAO_SERVICO_PCT) : '';
    byId('user-comissao-regime').value = seller && seller.REGIME_COMISSAO ? String(seller.REGIME_COMISSAO).trim().toUpperCase() : '';
  }

  // The user's seller follows the form; a failure here leaves the user saved.
  function syncSeller(userId, name) {
    if (!(userId > 0)) return Promise.resolve();
    var pct = G.parseDecimal(byId('user-comissao-pct').value);
    var servicoText = byId('user-comissao-servico').value.trim();
    var servico = servicoText === '' ? pct : G.parseDecimal(servicoText);
    return window.api.invoke('sellers-sync-user', {
      idUsuario: userId,
      nome: name,
      ativo: byId('user-comissao-ativo').checked,
      comissaoPct: isFinite(pct) ? pct : 0,
      comissaoServicoPct: isFinite(servico) ? servico : 0,
      regimeComissao: byId('user-comissao-regime').value
    }).then(null, function () {});
  }

  function closeForm() {
    G.closeDialog(el.modal);
    editing = null;
  }

  function payload() {
    var admin = profileIsAdmin();
    var data = {
      nome: el.nome.value.trim(),
      senha: el.senha.value,
      privilegio: el.privilegio.value,
      permissoes: treeOfBoxes(),
      permCadastro: admin || anyChecked('gestao.cadastros'),
      permFinanceiro: admin || anyChecked('gestao.financeiro'),
      permRelatorios: admin || anyChecked('gestao.relatorios'),
      permConfig: admin || anyChecked('gestao.configuracoes'),
      permOsConfig: admin || byId(boxId('os.configuracoes')).checked
    };
    if (editing) data.id = editing.ID;
    return data;
  }

  function fail(text) {
    el.message.textContent = text;
    G.toast(text, 'error');
  }

  function save() {
    if (el.save.disabled) return;
    // A commission the reader cannot read is refused before the user is saved, never synced as 0.
    var bad = window.QvNumber.refusal(byId('user-comissao-fields'));
    if (bad) {
      bad.input.focus();
      fail(bad.error);
      return;
    }
    // The name and password rules are the back end's; its words are shown.
    var data = payload();
    el.message.textContent = '';
    var editedId = editing ? editing.ID : 0;
    G.busy(el.save, function () {
      return window.api.invoke(editing ? 'update-user' : 'create-user', data).then(function (reply) {
        var id = editedId || Number(reply && reply.id) || 0;
        return syncSeller(id, data.nome);
      });
    }).then(
      function () {
        G.toast(TEXT.saved, 'success');
        closeForm();
        load();
      },
      function (error) {
        fail(TEXT.saveFail + G.errorText(error));
      }
    );
  }

  function removeUser() {
    if (!editing) return;
    var row = editing;
    G.confirm(TEXT.askDelete, 'Excluir').then(function (yes) {
      if (!yes) return;
      G.busy(el.remove, function () {
        return window.api.invoke('delete-user', row.ID);
      }).then(
        function () {
          G.toast(TEXT.deleted, 'success');
          closeForm();
          load();
        },
        function (error) {
          // The refusal's reason (the first administrator, the account in use)
          // follows the sentence: the owner needs it to know what to do.
          var reason = error && typeof error.message === 'string' ? error.message : typeof error === 'string' ? error : '';
          fail(reason ? TEXT.deleteFail + ' ' + reason : TEXT.deleteFail);
        }
      );
    });
  }

  function messageRow(text) {
    el.body.textContent = '';
    var tr = document.createElement('tr');
    tr.className = 'empty-row';
    var td = document.createElement('td');
    td.colSpan = 5;
    td.textContent = text;
    tr.appendChild(td);
    el.body.appendChild(tr);
  }

  function render() {
    if (!users.length) return messageRow(TEXT.empty);
    el.body.textContent = '';
    users.forEach(function (row) {
      var tr = document.createElement('tr');
      tr.setAttribute('data-user-id', String(row.ID));
      [row.ID, row.NOME, row.PRIVILEGIO].forEach(function (value) {
        var td = document.createElement('td');
        td.textContent = value === null || value === undefined ? '' : String(value);
        tr.appendChild(td);
      });
      var seller = sellerOf[row.ID];
      var rate = document.createElement('td');
      rate.className = 'user-commission';
      rate.textContent = seller && Number(seller.ATIVO) === 1
        ? rateText(seller.COMISSAO_PCT) + '% / ' + rateText(seller.COMISSAO_SERVICO_PCT) + '%'
        : '—';
      tr.appendChild(rate);
      var actions = document.createElement('td');
      var edit = document.createElement('button');
      edit.type = 'button';
      edit.className = 'btn-secondary btn-small user-edit';
      edit.appendChild(G.icon('edit'));
      var label = document.createElement('span');
      label.textContent = 'Editar';
      edit.appendChild(label);
      edit.addEventListener('click', function () { openForm(row); });
      actions.appendChild(edit);
      tr.appendChild(actions);
      el.body.appendChild(tr);
    });
  }

  function load() {
    return listRun(function () {
      // Without the sellers the users are still listed, with no commission shown.
      var sellers = window.api.invoke('sellers-by-user', {}).then(null, function () { return []; });
      return Promise.all([window.api.invoke('get-all-users'), sellers]);
    }).then(
      function (r) {
        users = Array.isArray(r[0]) ? r[0] : [];
        sellerOf = {};
        (Array.isArray(r[1]) ? r[1] : []).forEach(function (s) {
          var user = Number(s.ID_USUARIO);
          if (user > 0 && !sellerOf[user]) sellerOf[user] = s;
        });
        render();
      },
      function (error) {
        users = [];
        messageRow(TEXT.loadFail + G.errorText(error));
      }
    );
  }

  function bind() {
    if (bound) return;
    bound = true;
    el.modal = byId('user-modal');
    el.form = byId('user-form');
    el.title = byId('user-modal-title');
    el.nome = byId('user-nome');
    el.senha = byId('user-senha');
    el.senhaHint = byId('user-senha-hint');
    el.privilegio = byId('user-privilegio');
    el.groups = byId('user-perm-groups');
    el.permHint = byId('user-perm-hint');
    el.message = byId('user-form-message');
    el.save = byId('btn-user-save');
    el.remove = byId('btn-user-delete');
    el.body = byId('users-body');
    listRun = G.latestOnly();
    buildBoxes();
    byId('btn-new-user').addEventListener('click', function () { openForm(null); });
    byId('btn-user-cancel').addEventListener('click', closeForm);
    el.remove.addEventListener('click', removeUser);
    el.privilegio.addEventListener('change', applyProfile);
    el.form.addEventListener('submit', function (event) {
      event.preventDefault();
      save();
    });
  }

  function loadRule() {
    return window.api.invoke('commissions-config-get', {}).then(function (c) {
      c = c || {};
      byId('commission-regime').value = c.regime === 'NO_RECEBIMENTO' ? 'NO_RECEBIMENTO' : 'NA_VENDA';
      byId('commission-base').value = c.base === 'LUCRO' ? 'LUCRO' : 'LIQUIDO';
      byId('commission-incluir-os').checked = c.incluirOs !== false;
      byId('commission-usar-produto').checked = c.usarProduto !== false;
    }, function (error) {
      G.toast(G.errorText(error), 'error');
    });
  }

  function saveRule() {
    var button = byId('btn-commission-config-save');
    var data = {
      regime: byId('commission-regime').value,
      base: byId('commission-base').value,
      incluirOs: byId('commission-incluir-os').checked,
      usarProduto: byId('commission-usar-produto').checked
    };
    return G.busy(button, function () { return window.api.invoke('commissions-config-save', data); }).then(
      function () { G.toast(TEXT.ruleSaved, 'success'); },
      function (error) { G.toast(TEXT.ruleFail + G.errorText(error), 'error'); }
    );
  }

  window.GestaoUsers = {
    show: function () {
      if (!bound) byId('btn-commission-config-save').addEventListener('click', saveRule);
      bind();
      loadRule();
      return load();
    }
  };
})();
