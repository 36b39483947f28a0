// The printer panel of the back office (Configurações → Impressora): the
// printers this shop prints on, each with its paper, its dialog mode and the
// kinds of document routed to it. The whole list is one setting,
// PRINTER_ROUTING_JSON, which every print reads anew; each change also
// writes the older single-printer settings (IMPRESSORA_RECIBO and its three
// siblings) from it, for the parts of the program that still read them. A
// kind of document belongs to one printer at a time.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  var GROUPS = [
    ['PDV & Caixa', [
      ['RECIBO_VENDA', 'Recibo / Comprovante de Venda'],
      ['ORCAMENTO', 'Orçamento'],
      ['MOVIMENTACAO_CAIXA', 'Movimentação de Caixa (Abertura, Sangria, Suprimento)'],
      ['FECHAMENTO_CAIXA', 'Relatório / Recibo de Fechamento de Caixa']]],
    ['Ordens de Serviço (OS)', [
      ['OS_ENTRADA', 'Comprovante de Entrada de OS'],
      ['OS_ENTREGA_GARANTIA', 'Comprovante de Entrega e Garantia de OS'],
      ['OS_PAGAMENTO', 'Comprovante de Pagamento de OS']]],
    ['Gestão & Etiquetas', [
      ['ETIQUETA_PRODUTO', 'Etiquetas de Produtos e Código de Barras'],
      ['RELATORIO_GERENCIAL', 'Relatórios Gerenciais e Financeiros']]],
    ['Módulo Fiscal (RTC)', [
      ['DANFCE_NFCE', 'DANFE NFC-e (Cupom Fiscal)'],
      ['DANFE_NFE', 'DANFE NF-e (Modelo 55)'],
      ['DANFSE_NFSE', 'DANFSe Nacional (Serviços de OS)']]]
  ];
  var KIND_LABELS = {};
  GROUPS.forEach(function (g) { g[1].forEach(function (k) { KIND_LABELS[k[0]] = k[1]; }); });

  // The older settings: each stands for one kind, in this order.
  var LEGACY = [
    ['IMPRESSORA_RECIBO', 'RECIBO_VENDA', 'Impressora de Recibos'],
    ['IMPRESSORA_COMPROVANTE', 'OS_ENTREGA_GARANTIA', 'Impressora de Comprovantes'],
    ['IMPRESSORA_CUPOM', 'DANFCE_NFCE', 'Impressora de Cupom Fiscal'],
    ['IMPRESSORA_ETIQUETAS', 'ETIQUETA_PRODUTO', 'Impressora de Etiquetas']
  ];

  var PAPER_CARD = { '80mm': 'Bobina Térmica 80mm', '58mm': 'Bobina Térmica 58mm', a4: 'Padrão A4' };
  var PAPER_OPTIONS = [['80mm', 'Bobina Térmica 80mm'], ['58mm', 'Bobina Térmica 58mm'], ['a4', 'Folha Padrão A4']];

  var TEXT = {
    loadFail: 'Não foi possível carregar as impressoras: ',
    needPrinter: 'Selecione uma impressora instalada no sistema.',
    needAlias: 'Informe um apelido ou nome amigável para a impressora.',
    saved: 'Configurações da impressora salvas com sucesso!',
    saveFail: 'Erro ao salvar as configurações da impressora: ',
    removed: 'Impressora removida com sucesso.',
    removeFail: 'Erro ao remover impressora.',
    testOk: 'Página de teste enviada com sucesso!',
    testFail: 'Falha ao imprimir teste.',
    testError: 'Erro ao testar impressora: ',
    none: 'Nenhuma impressora configurada. Clique em "Adicionar Impressora" para começar.',
    noModule: 'Nenhum módulo atribuído',
    pick: '-- Selecione a impressora instalada no sistema --'
  };

  var el = null;
  var list = [];          // the routing list as stored
  var installed = [];     // the printers of this machine
  var editing = null;     // the entry in the dialog; null: a new one
  var loading = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function text(v) {
    return typeof v === 'string' ? v.trim() : '';
  }

  function same(a, b) {
    return text(a).toLowerCase() === text(b).toLowerCase();
  }

  function labelOf(entry) {
    return text(entry.alias) || text(entry.name);
  }

  function randomBase36(n) {
    var out = '';
    for (var i = 0; i < n; i += 1) out += Math.floor(Math.random() * 36).toString(36);
    return out;
  }

  function modulesOf(entry) {
    return Array.isArray(entry.modules) ? entry.modules.filter(function (m) { return typeof m === 'string'; }) : [];
  }

  // The stored list; without one, the older single-printer settings.
  function listFrom(settings) {
    var raw = settings ? settings.PRINTER_ROUTING_JSON : undefined;
    if (raw !== undefined && raw !== null && String(raw).trim() !== '') {
      try {
        var parsed = JSON.parse(String(raw));
        return Array.isArray(parsed) ? parsed.filter(function (e) { return e && typeof e === 'object'; }) : [];
      } catch (e) {
        return [];
      }
    }
    var built = [];
    LEGACY.forEach(function (l) {
      var name = text(settings ? settings[l[0]] : '');
      if (!name) return;
      var shared = built.filter(function (e) { return same(e.name, name); })[0];
      if (shared) {
        if (shared.modules.indexOf(l[1]) < 0) shared.modules.push(l[1]);
        return;
      }
      built.push({ id: 'printer-' + Date.now().toString(36) + '-' + randomBase36(5), name: name, alias: l[2], paper: '80mm', silent: true, modules: [l[1]] });
    });
    return built;
  }

  // ---- Markup ---------------------------------------------------------------

  function build() {
    var root = byId('tab-content-impressora');
    if (!root) return false;
    P.clear(root);
    el = { kinds: {} };
    el.add = h('button', { type: 'button', className: 'btn-primary', id: 'btn-printer-add' }, 'Adicionar Impressora');
    el.message = h('p', { className: 'form-message', id: 'printer-list-message', role: 'status' });
    el.cards = h('div', { className: 'printer-cards', id: 'printer-cards' });
    root.appendChild(h('div', { className: 'gestao-card' }, [
      h('div', { className: 'gestao-card-head' }, [h('h2', null, 'Impressoras e Roteamento de Impressão'), el.add]),
      h('p', { className: 'printer-intro' }, 'Cada tipo de documento é impresso na impressora a que foi atribuído. Bobinas térmicas recebem o comprovante direto; as demais abrem a página para imprimir.'),
      el.message,
      el.cards
    ]));

    el.modal = h('div', { className: 'gestao-modal', id: 'printer-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'printer-modal-title' });
    el.title = h('h2', { className: 'gestao-modal-title', id: 'printer-modal-title' }, 'Impressora');
    el.printer = h('select', { id: 'printer-name' });
    el.alias = h('input', { type: 'text', id: 'printer-alias', maxlength: 60, placeholder: 'Ex.: Caixa 1' });
    el.paper = h('select', { id: 'printer-paper' }, PAPER_OPTIONS.map(function (o) { return h('option', { value: o[0] }, o[1]); }));
    el.silent = h('input', { type: 'checkbox', id: 'printer-silent' });
    el.error = h('p', { className: 'form-message', id: 'printer-modal-message', role: 'alert' });
    el.save = h('button', { type: 'button', className: 'btn-primary', id: 'btn-printer-save' }, 'Salvar');
    el.cancel = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-printer-cancel' }, 'Cancelar');
    var groups = GROUPS.map(function (g) {
      return h('fieldset', { className: 'printer-kind-group' }, [h('legend', null, g[0])].concat(g[1].map(function (k) {
        var box = h('input', { type: 'checkbox', id: 'printer-kind-' + k[0], value: k[0] });
        var note = h('small', { className: 'printer-kind-owner' });
        el.kinds[k[0]] = { box: box, note: note };
        return h('label', { className: 'printer-kind' }, [box, h('span', null, k[1]), note]);
      })));
    });
    el.modal.appendChild(h('div', { className: 'gestao-modal-card wide' }, [
      el.title,
      h('div', { className: 'form-grid printer-form' }, [
        h('label', { className: 'form-field' }, [h('span', null, 'Impressora instalada'), el.printer]),
        h('label', { className: 'form-field' }, [h('span', null, 'Apelido'), el.alias]),
        h('label', { className: 'form-field' }, [h('span', null, 'Papel'), el.paper]),
        h('div', { className: 'switch-row form-field wide' }, [
          h('span', { className: 'switch-text' }, [h('strong', null, 'Impressão silenciosa'), h('small', null, 'Sem a janela de impressão, quando a impressora permite.')]),
          h('label', { className: 'switch' }, [el.silent, h('span', { className: 'slider' })])
        ])
      ]),
      h('h3', { className: 'printer-kinds-title' }, 'Documentos impressos nesta impressora'),
      h('div', { className: 'printer-kind-groups' }, groups),
      el.error,
      h('div', { className: 'gestao-modal-actions' }, [el.cancel, el.save])
    ]));
    root.appendChild(el.modal);

    el.add.addEventListener('click', function () { openEditor(null); });
    el.save.addEventListener('click', save);
    el.cancel.addEventListener('click', function () { window.Gestao.closeDialog(el.modal); });
    el.printer.addEventListener('change', function () {
      if (!text(el.alias.value)) el.alias.value = el.printer.value;
    });
    return true;
  }

  function renderCards() {
    P.clear(el.cards);
    if (!list.length) {
      el.cards.appendChild(h('p', { className: 'printer-empty' }, TEXT.none));
      return;
    }
    list.forEach(function (entry) {
      var kinds = modulesOf(entry);
      var paper = text(entry.paper).toLowerCase();
      var test = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { action: 'test' } }, 'Testar');
      var edit = h('button', { type: 'button', className: 'btn-secondary btn-small', dataset: { action: 'edit' } }, 'Editar');
      var remove = h('button', { type: 'button', className: 'btn-danger btn-small', dataset: { action: 'remove' } }, 'Remover');
      test.addEventListener('click', function () { testPrinter(entry, test); });
      edit.addEventListener('click', function () { openEditor(entry); });
      remove.addEventListener('click', function () { removePrinter(entry); });
      el.cards.appendChild(h('div', { className: 'printer-card', dataset: { id: String(entry.id || '') } }, [
        h('div', { className: 'printer-card-head' }, [
          window.Gestao.icon ? window.Gestao.icon('printer') : null,
          h('div', null, [h('strong', { className: 'printer-card-alias' }, labelOf(entry)),
            h('small', { className: 'printer-card-name' }, text(entry.name))])
        ]),
        h('div', { className: 'printer-card-tags' }, [
          h('span', { className: 'printer-tag' }, PAPER_CARD[paper] || text(entry.paper) || PAPER_CARD['80mm']),
          h('span', { className: 'printer-tag' }, entry.silent === false ? 'Com Diálogo' : 'Silenciosa')
        ]),
        kinds.length
          ? h('ul', { className: 'printer-card-kinds' }, kinds.map(function (k) { return h('li', null, KIND_LABELS[k] || k); }))
          : h('p', { className: 'printer-card-none' }, TEXT.noModule),
        h('div', { className: 'printer-card-actions' }, [test, edit, remove])
      ]));
    });
  }

  // ---- Editing ---------------------------------------------------------------

  function fillPrinters(current) {
    P.clear(el.printer);
    el.printer.appendChild(h('option', { value: '' }, TEXT.pick));
    var names = installed.map(function (p) { return p.name; });
    installed.forEach(function (p) {
      el.printer.appendChild(h('option', { value: p.name }, p.displayName || p.name));
    });
    // A configured printer this machine does not list stays choosable.
    if (current && names.indexOf(current) < 0) el.printer.appendChild(h('option', { value: current }, current));
    el.printer.value = current || '';
  }

  function openEditor(entry) {
    editing = entry;
    el.title.textContent = entry ? 'Editar Impressora' : 'Adicionar Impressora';
    fillPrinters(entry ? text(entry.name) : '');
    el.alias.value = entry ? text(entry.alias) : '';
    var paper = entry ? text(entry.paper).toLowerCase() : '80mm';
    el.paper.value = PAPER_OPTIONS.some(function (o) { return o[0] === paper; }) ? paper : '80mm';
    el.silent.checked = entry ? entry.silent !== false : true;
    var mine = entry ? modulesOf(entry) : [];
    Object.keys(el.kinds).forEach(function (kind) {
      var owner = list.filter(function (other) { return other !== entry && modulesOf(other).indexOf(kind) >= 0; })[0];
      var k = el.kinds[kind];
      k.box.checked = !owner && mine.indexOf(kind) >= 0;
      k.box.disabled = !!owner;
      P.clear(k.note);
      if (owner) {
        k.note.appendChild(window.Gestao.icon('lock'));
        k.note.appendChild(document.createTextNode('Já em uso por: ' + labelOf(owner)));
      }
    });
    el.error.textContent = '';
    window.Gestao.openDialog(el.modal, { onSave: save, focus: el.printer });
  }

  function save() {
    var name = text(el.printer.value);
    if (!name) {
      el.error.textContent = TEXT.needPrinter;
      el.printer.focus();
      return;
    }
    if (!text(el.alias.value)) el.alias.value = name;
    var alias = text(el.alias.value);
    if (!alias) {
      el.error.textContent = TEXT.needAlias;
      el.alias.focus();
      return;
    }
    var modules = Object.keys(el.kinds).filter(function (k) { return el.kinds[k].box.checked && !el.kinds[k].box.disabled; });
    var entry = {
      id: editing && editing.id ? editing.id : 'printer-' + Date.now().toString(36) + '-' + randomBase36(5),
      name: name,
      alias: alias,
      paper: el.paper.value,
      silent: el.silent.checked,
      modules: modules
    };
    var next = editing ? list.map(function (e) { return e === editing ? entry : e; }) : list.concat([entry]);
    window.Gestao.busy(el.save, function () {
      return store(next).then(function () {
        list = next;
        renderCards();
        window.Gestao.closeDialog(el.modal);
        window.Gestao.toast(TEXT.saved, 'success');
      }, function (error) {
        el.error.textContent = TEXT.saveFail + window.Gestao.errorText(error);
      });
    });
  }

  // The list, then the older settings taken from it (a setting is written
  // only when an entry holds its kind; none is ever cleared).
  function store(next) {
    var writes = [['PRINTER_ROUTING_JSON', JSON.stringify(next)]];
    LEGACY.forEach(function (l) {
      var holder = next.filter(function (e) { return modulesOf(e).indexOf(l[1]) >= 0; })[0];
      if (holder) writes.push([l[0], text(holder.name)]);
    });
    return writes.reduce(function (chain, w) {
      return chain.then(function () {
        return window.api.invoke('save-setting', { key: w[0], value: w[1] });
      });
    }, Promise.resolve());
  }

  function removePrinter(entry) {
    var question = 'Deseja realmente remover a impressora "' + labelOf(entry) + '"?\n' +
      'Os módulos de impressão associados ficarão livres para serem atribuídos a outra impressora.';
    window.Gestao.confirm(question, 'Remover').then(function (yes) {
      if (!yes) return;
      var next = list.filter(function (e) { return e !== entry; });
      return store(next).then(function () {
        list = next;
        renderCards();
        window.Gestao.toast(TEXT.removed, 'success');
      }, function (e) {
        window.Gestao.toast(window.QvFormat.refusal(e, TEXT.removeFail), 'error');
      });
    });
  }

  function testPrinter(entry, button) {
    window.Gestao.toast('Enviando página de teste para ' + labelOf(entry) + '...', 'info');
    window.Gestao.busy(button, function () {
      return window.api.invoke('test-printer', { printerName: text(entry.name), paperFormat: text(entry.paper) || '80mm', alias: labelOf(entry) })
        .then(function (reply) {
          if (reply && reply.success === true) window.Gestao.toast(TEXT.testOk, 'success');
          else window.Gestao.toast(reply && typeof reply.message === 'string' && reply.message ? reply.message : TEXT.testFail, 'error');
        }, function (error) {
          window.Gestao.toast(TEXT.testError + window.Gestao.errorText(error), 'error');
        });
    });
  }

  // ---- Loading ---------------------------------------------------------------

  function show() {
    if (!el || !document.contains(el.cards)) {
      if (!build()) return;
    }
    el.message.textContent = 'Carregando...';
    var mine = loading = Promise.all([
      window.api.invoke('get-system-printers').then(function (r) { return Array.isArray(r) ? r : []; }, function () { return []; }),
      window.api.invoke('get-all-settings')
    ]).then(function (replies) {
      if (mine !== loading) return;
      installed = replies[0].filter(function (p) { return p && typeof p.name === 'string' && p.name.trim() !== ''; });
      list = listFrom(replies[1] && typeof replies[1] === 'object' ? replies[1] : {});
      el.message.textContent = '';
      renderCards();
    }, function (error) {
      if (mine !== loading) return;
      el.message.textContent = TEXT.loadFail + window.Gestao.errorText(error);
    });
    return mine;
  }

  window.GestaoPrinters = { show: show };
})();
