// Price tables: a named adjustment over every product's sale price plus
// fixed prices for chosen products. The counter prices a sale through the
// same tables, so what is saved here is what the customer is charged.
(function () {
  'use strict';

  var TEXT = {
    name: 'Informe o nome da tabela de preço.',
    item: 'Informe tabela, produto e preço válido (> 0).',
    saved: 'Tabela de preço salva com sucesso!',
    deleted: 'Tabela de preço excluída.',
    deleteAsk: 'Excluir a tabela de preço "{nome}"? Ela deixará de ser usada nas vendas.',
    itemSaved: 'Preço fixo salvo.',
    itemDeleted: 'Preço fixo removido.',
    noTables: 'Nenhuma tabela de preço cadastrada.',
    noItems: 'Nenhum preço fixo nesta tabela.',
    pickTable: 'Selecione uma tabela para ver os preços fixos.'
  };

  var state = { tables: [], items: [], selected: 0, pick: null, timer: null, seq: 0 };

  function $(id) { return document.getElementById(id); }
  function api() { return window.api; }
  function toast(m, k) { if (typeof window.showToast === 'function') window.showToast(m, k || 'info'); }
  function errorText(e) { return (e && (e.message || String(e)) || '').replace(/^Error:\s*/, ''); }
  function textOf(v) { return v === null || v === undefined ? '' : String(v).trim(); }
  var P = function () { return window.ProductPricing; };

  var el = window.GestaoParts.el;

  var field = window.GestaoParts.field;
  function money(v) { return P().money(v); }
  // A "FIXO" table adds its value in reais to the sale price of every product
  // without a price of its own in the table: the form and the list say so.
  var PLACEHOLDER = { PERCENTUAL: 'ex.: -10 para 10% de desconto', FIXO: 'ex.: -2,50 para R$ 2,50 a menos' };
  function percent(v) { var n = Number(v); return (isFinite(n) ? n : 0).toFixed(2).replace('.', ',') + '%'; }

  function confirmAsk(text) {
    return window.GestaoDialog.confirm(text, { title: 'Excluir tabela', yesLabel: 'Excluir' });
  }

  function markup(box) {
    box.textContent = '';
    var form = el('form', { id: 'pt-form', className: 'ca-form', novalidate: true }, [
      el('input', { type: 'hidden', id: 'pt-id', value: '0' }),
      field('Nome *', el('input', { id: 'pt-nome', type: 'text', maxlength: '80', autocomplete: 'off' })),
      field('Descrição', el('input', { id: 'pt-descricao', type: 'text', maxlength: '255', autocomplete: 'off' })),
      field('Ajuste', el('select', { id: 'pt-tipo' }, [el('option', { value: 'PERCENTUAL', text: 'Percentual sobre o preço de venda' }), el('option', { value: 'FIXO', text: 'Valor em R$ sobre o preço de venda' })])),
      field('Percentual (%) ou valor (R$)', el('input', { id: 'pt-percentual', type: 'text', inputmode: 'decimal', placeholder: PLACEHOLDER.PERCENTUAL, autocomplete: 'off' })),
      el('label', { className: 'pm-check' }, [el('input', { id: 'pt-padrao', type: 'checkbox' }), el('span', { text: 'Tabela padrão' })]),
      el('div', { className: 'ca-actions' }, [
        el('button', { type: 'submit', id: 'btn-pt-save', className: 'btn-primary', text: 'Salvar tabela' }),
        el('button', { type: 'button', id: 'btn-pt-new', text: 'Nova' })
      ])
    ]);
    var tables = el('table', { className: 'data-table', id: 'pt-table' }, [
      el('thead', {}, [el('tr', {}, ['Nome', 'Ajuste', 'Percentual', 'Preços fixos', 'Padrão', 'Ações'].map(function (h) { return el('th', { text: h }); }))]),
      el('tbody', { id: 'pt-body' })
    ]);
    var items = el('div', { className: 'gestao-card', id: 'pt-items-card' }, [
      el('h3', { id: 'pt-items-title', text: 'Preços fixos' }),
      el('p', { id: 'pt-items-hint', className: 'ca-sub', text: TEXT.pickTable }),
      el('form', { id: 'pt-item-form', className: 'ca-form', novalidate: true }, [
        field('Produto', el('input', { id: 'pt-item-product', type: 'search', placeholder: 'Buscar produto...', autocomplete: 'off' })),
        field('Preço fixo (R$)', el('input', { id: 'pt-item-preco', type: 'text', inputmode: 'decimal', autocomplete: 'off' })),
        el('div', { className: 'ca-actions' }, [el('button', { type: 'submit', id: 'btn-pt-item-save', className: 'btn-primary', text: 'Salvar preço' })])
      ]),
      el('ul', { id: 'pt-item-results', className: 'pm-results', hidden: true }),
      el('table', { className: 'data-table', id: 'pt-items-table' }, [
        el('thead', {}, [el('tr', {}, ['Produto', 'Código de barras', 'Preço base', 'Preço na tabela', ''].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'pt-items-body' })
      ])
    ]);
    box.appendChild(el('div', { className: 'ca-grid' }, [el('div', { className: 'gestao-card' }, [el('h3', { text: 'Tabelas de preço' }), form, tables]), items]));
  }

  function drawTables() {
    var body = $('pt-body');
    body.textContent = '';
    if (!state.tables.length) body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '6', text: TEXT.noTables })]));
    state.tables.forEach(function (t) {
      var fixo = textOf(t.TIPO_AJUSTE) === 'FIXO';
      body.appendChild(el('tr', { 'data-id': String(t.ID), className: Number(t.ID) === state.selected ? 'selected' : '' }, [
        el('td', { text: textOf(t.NOME) }),
        el('td', { text: fixo ? 'Valor (R$)' : 'Percentual' }),
        el('td', { className: 'col-num', text: fixo ? money(t.PERCENTUAL) : percent(t.PERCENTUAL) }),
        el('td', { className: 'col-num', text: String(Number(t.TOTAL_ITENS) || 0) }),
        el('td', { text: Number(t.PADRAO) === 1 ? 'Sim' : 'Não' }),
        el('td', { className: 'col-actions' }, [
          el('button', { type: 'button', 'data-pt-action': 'items', text: 'Preços fixos' }),
          el('button', { type: 'button', 'data-pt-action': 'edit', text: 'Editar' }),
          el('button', { type: 'button', 'data-pt-action': 'delete', className: 'danger', text: 'Excluir' })
        ])
      ]));
    });
  }

  function drawItems() {
    var body = $('pt-items-body');
    body.textContent = '';
    var t = tableById(state.selected);
    $('pt-items-title').textContent = t ? 'Preços fixos — ' + textOf(t.NOME) : 'Preços fixos';
    $('pt-items-hint').hidden = !!t;
    $('pt-item-form').hidden = !t;
    if (!t) return;
    if (!state.items.length) body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '5', text: TEXT.noItems })]));
    state.items.forEach(function (i) {
      body.appendChild(el('tr', { 'data-id': String(i.ID) }, [
        el('td', { text: textOf(i.PRODUTO_NOME) }),
        el('td', { text: textOf(i.CODIGO_BARRAS) }),
        el('td', { className: 'col-num', text: money(i.PRECO_BASE) }),
        el('td', { className: 'col-num', text: money(i.PRECO_VENDA) }),
        el('td', {}, [el('button', { type: 'button', 'data-pt-item-delete': String(i.ID), className: 'danger', text: 'Remover' })])
      ]));
    });
  }

  function tableById(id) { return state.tables.filter(function (t) { return Number(t.ID) === Number(id); })[0] || null; }

  function loadItems() {
    if (!state.selected) {
      state.items = [];
      drawItems();
      return Promise.resolve();
    }
    return api().invoke('price-table-items-list', { tableId: state.selected }).then(function (rows) {
      state.items = Array.isArray(rows) ? rows : [];
      drawItems();
    }, function (e) { toast(errorText(e), 'error'); });
  }

  function reload() {
    return api().invoke('price-tables-list', {}).then(function (rows) {
      state.tables = Array.isArray(rows) ? rows : [];
    }, function (e) {
      state.tables = [];
      toast(errorText(e), 'error');
    }).then(function () {
      if (!tableById(state.selected)) state.selected = 0;
      drawTables();
      return loadItems();
    });
  }

  function showAdjustKind() {
    $('pt-percentual').placeholder = PLACEHOLDER[$('pt-tipo').value === 'FIXO' ? 'FIXO' : 'PERCENTUAL'];
  }

  function resetForm() {
    $('pt-id').value = '0';
    $('pt-nome').value = '';
    $('pt-descricao').value = '';
    $('pt-tipo').value = 'PERCENTUAL';
    showAdjustKind();
    $('pt-percentual').value = '';
    $('pt-padrao').checked = false;
  }

  function saveTable() {
    var nome = $('pt-nome').value.trim();
    if (!nome) {
      toast(TEXT.name, 'warning');
      $('pt-nome').focus();
      return;
    }
    var pct = P().parseAmount($('pt-percentual').value);
    if (!isFinite(pct)) {
      toast('Percentual inválido.', 'warning');
      $('pt-percentual').focus();
      return;
    }
    var id = Number($('pt-id').value) || 0;
    api().invoke('price-tables-save', {
      id: id, nome: nome, descricao: $('pt-descricao').value.trim(), tipoAjuste: $('pt-tipo').value, percentual: pct, padrao: $('pt-padrao').checked
    }).then(function (reply) {
      toast(TEXT.saved, 'success');
      resetForm();
      if (reply && reply.id) state.selected = Number(reply.id);
      return reload();
    }, function (e) { toast(errorText(e), 'error'); });
  }

  function tableAction(action, id) {
    var t = tableById(id);
    if (!t) return;
    if (action === 'items') {
      state.selected = id;
      drawTables();
      loadItems();
      $('pt-item-product').focus();
    } else if (action === 'edit') {
      $('pt-id').value = String(id);
      $('pt-nome').value = textOf(t.NOME);
      $('pt-descricao').value = textOf(t.DESCRICAO);
      $('pt-tipo').value = textOf(t.TIPO_AJUSTE) === 'FIXO' ? 'FIXO' : 'PERCENTUAL';
      showAdjustKind();
      $('pt-percentual').value = String(Number(t.PERCENTUAL) || 0).replace('.', ',');
      $('pt-padrao').checked = Number(t.PADRAO) === 1;
      $('pt-nome').focus();
    } else if (action === 'delete') {
      confirmAsk(TEXT.deleteAsk.replace('{nome}', textOf(t.NOME))).then(function (yes) {
        if (!yes) return;
        return api().invoke('price-tables-delete', { id: id }).then(function () {
          toast(TEXT.deleted, 'success');
          if (state.selected === id) state.selected = 0;
          return reload();
        });
      }).catch(function (e) { toast(errorText(e), 'error'); });
    }
  }

  function searchProducts() {
    clearTimeout(state.timer);
    state.pick = null;
    var term = $('pt-item-product').value.trim();
    var list = $('pt-item-results');
    if (!term) {
      list.hidden = true;
      return;
    }
    var seq = ++state.seq;
    state.timer = setTimeout(function () {
      api().invoke('pdv-search-products', term).then(function (rows) {
        if (seq !== state.seq) return;
        list.textContent = '';
        list._rows = Array.isArray(rows) ? rows : [];
        list._rows.forEach(function (r) {
          list.appendChild(el('li', { 'data-id': String(r.ID), tabindex: '0', text: textOf(r.DESCRICAO) + ' — ' + money(r.PRECO_VENDA) }));
        });
        list.hidden = !list.children.length;
      }, function () { list.hidden = true; });
    }, 250);
  }

  function pick(li) {
    var list = $('pt-item-results');
    var id = Number(li.getAttribute('data-id'));
    (list._rows || []).forEach(function (r) { if (Number(r.ID) === id) state.pick = { id: id, nome: textOf(r.DESCRICAO) }; });
    $('pt-item-product').value = state.pick ? state.pick.nome : '';
    list.hidden = true;
    $('pt-item-preco').focus();
  }

  function saveItem() {
    var price = P().parseAmount($('pt-item-preco').value);
    var cents = P().toCents(price);
    if (!state.selected || !state.pick || !isFinite(cents) || cents <= 0) {
      toast(TEXT.item, 'warning');
      (state.pick ? $('pt-item-preco') : $('pt-item-product')).focus();
      return;
    }
    api().invoke('price-table-item-save', { tableId: state.selected, productId: state.pick.id, precoVenda: cents / 100 }).then(function () {
      toast(TEXT.itemSaved, 'success');
      state.pick = null;
      $('pt-item-product').value = '';
      $('pt-item-preco').value = '';
      return reload();
    }, function (e) { toast(errorText(e), 'error'); });
  }

  function wire() {
    $('pt-form').addEventListener('submit', function (e) { e.preventDefault(); saveTable(); });
    $('pt-tipo').addEventListener('change', showAdjustKind);
    $('btn-pt-new').addEventListener('click', function () { resetForm(); $('pt-nome').focus(); });
    $('pt-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-pt-action]');
      if (b) tableAction(b.getAttribute('data-pt-action'), Number(b.closest('tr').getAttribute('data-id')));
    });
    $('pt-item-form').addEventListener('submit', function (e) { e.preventDefault(); saveItem(); });
    $('pt-item-product').addEventListener('input', searchProducts);
    $('pt-item-product').addEventListener('keydown', function (e) {
      var list = $('pt-item-results');
      if (e.key === 'Enter' && !list.hidden && list.firstChild) {
        e.preventDefault();
        pick(list.firstChild);
      }
    });
    $('pt-item-results').addEventListener('click', function (e) {
      var li = e.target.closest('li[data-id]');
      if (li) pick(li);
    });
    $('pt-items-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-pt-item-delete]');
      if (!b) return;
      api().invoke('price-table-item-delete', { id: Number(b.getAttribute('data-pt-item-delete')) }).then(function () {
        toast(TEXT.itemDeleted, 'success');
        return reload();
      }, function (err) { toast(errorText(err), 'error'); });
    });
  }

  var show = window.GestaoParts.panel('tab-content-tabelas-preco', function (box) {
    markup(box);
    wire();
  }, reload);

  window.GestaoPriceTables = { TEXT: TEXT, show: show, reload: reload };
})();
