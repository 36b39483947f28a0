// The product register of the back office: the list with its search and
// filters, and the product dialog ("product-modal") with its tabs. Every
// write goes through the back end's product operations; the page checks
// the same rules first only so that the bad field can be shown in its tab.
// Texts from the database are always put in as text, never as markup.
(function () {
  'use strict';

  var PAGE_ROWS = 200;
  var SEARCH_DELAY_MS = 180;
  var MAX_IMAGE_BYTES = 358400;

  var TEXT = {
    noDescription: 'Informe o Nome / Descrição do produto ou serviço.',
    barcodeTaken: 'Este código de barras já está cadastrado em outro produto.',
    descriptionTaken: 'Já existe um produto ou serviço com esta descrição e tipo.',
    money: 'Valor monetário inválido.',
    stock: 'Tipo ou estoque inválido.',
    stockPlaces: 'Use até 3 casas decimais.',
    validity: 'Validade inválida.',
    imageFormat: 'Formato de imagem inválido. Use apenas PNG, JPG ou WebP.',
    imageSize: 'Imagem do produto muito grande (máximo 350 KB após otimização).',
    ncm: 'NCM deve ter 8 dígitos.',
    cest: 'CEST deve ter 7 dígitos.',
    saved: 'Produto/serviço e dados fiscais salvos com sucesso!',
    savedWithoutCustom: 'Produto salvo, mas os campos personalizados não foram gravados: ',
    editFailed: 'Produto não salvo.',
    createFailed: 'Cadastro cancelado.',
    deleteAsk: 'Tem certeza que deseja excluir este item definitivamente?',
    deleted: 'Item excluído com sucesso.',
    historyAsk: 'Este produto já possui vendas ou movimentações registradas e não pode ser excluído para preservar os relatórios. Deseja inativá-lo agora?',
    deactivateAsk: 'Deseja inativar este item? Ele deixará de aparecer nas vendas, mas todo o histórico nos relatórios será preservado.',
    reactivateAsk: 'Deseja reativar este item para voltar a vendê-lo normalmente?',
    deactivated: 'Item inativado com sucesso. Histórico de relatórios preservado.',
    reactivated: 'Item reativado com sucesso.',
    saveFirst: 'Salve o produto para cadastrar kit ou variações.',
    empty: 'Nenhum produto encontrado.',
    loading: 'Carregando produtos...',
    listFailed: 'Não foi possível carregar os produtos: ',
    reasonTitle: 'Motivo do ajuste de estoque',
    reasonText: 'O estoque foi alterado de {de} para {para}. Informe o motivo do ajuste (opcional).',
    groupName: 'Nome do novo grupo',
    groupMissing: 'Informe o nome do grupo.',
    variationNeeds: 'Informe ao menos Cor, Tamanho ou SKU para a variação.',
    variationSaved: 'Variação salva.',
    variationStock: 'Informe o estoque da variação como número inteiro.',
    variationRemoved: 'Variação removida.',
    noVariations: 'Nenhuma variação cadastrada.',
    noComponents: 'Nenhum componente no kit.',
    kitSaved: 'Kit salvo com sucesso!',
    kitQuantity: 'Informe uma quantidade maior que zero para o componente.',
    kitSelf: 'Um kit não pode conter a si mesmo como componente.',
    kitPick: 'Escolha o componente na lista.'
  };

  // The 45 fiscal columns of a product with their keys in the fiscal object.
  // The dialog always sends every key, filled from the product row, because
  // the back end writes all of them on every save: a key left out would be
  // written as its default and wipe what the product had. The ICMS rates that
  // only some tax situations need (marked "kept") are the exception: the back
  // end keeps a stored rate the object leaves out, so a blank one (a rate of
  // 0 is shown blank) is not sent; typing 0 clears it.
  var FISCAL_FIELDS = [
    ['gtinEan', 'GTIN_EAN', 'GTIN / EAN', 'text', 20],
    ['ncm', 'NCM', 'NCM (8 dígitos) *', 'text', 8],
    ['cest', 'CEST', 'CEST (7 dígitos)', 'text', 7],
    ['codAnp', 'COD_ANP', 'Código ANP', 'text', 9],
    ['cfopInterno', 'CFOP_INTERNO', 'CFOP interno', 'text', 4, '5102'],
    ['cfopExterno', 'CFOP_EXTERNO', 'CFOP interestadual', 'text', 4, '6102'],
    ['origemMercadoria', 'ORIGEM_MERCADORIA', 'Origem da mercadoria', 'origin'],
    ['csosn', 'CSOSN', 'CSOSN', 'text', 5, '102'],
    ['cstIcms', 'CST_ICMS', 'CST ICMS', 'text', 5, '00'],
    ['aliquotaIcms', 'ALIQUOTA_ICMS', 'Alíquota ICMS (%)', 'rate'],
    ['aliquotaFcp', 'ALIQUOTA_FCP', 'Alíquota FCP (%)', 'rate'],
    ['reducaoBcIcms', 'REDUCAO_BC_ICMS', 'Redução da base ICMS (%)', 'rate', 0, undefined, 'kept'],
    ['diferimentoIcms', 'DIFERIMENTO_ICMS', 'Diferimento ICMS (%)', 'rate', 0, undefined, 'kept'],
    ['mvaSt', 'MVA_ICMS_ST', 'MVA do ICMS-ST (%)', 'rate', 0, undefined, 'kept'],
    ['aliquotaIcmsSt', 'ALIQUOTA_ICMS_ST', 'Alíquota do ICMS-ST (%)', 'rate', 0, undefined, 'kept'],
    ['reducaoBcIcmsSt', 'REDUCAO_BC_ICMS_ST', 'Redução da base ICMS-ST (%)', 'rate', 0, undefined, 'kept'],
    ['aliquotaCreditoSn', 'ALIQUOTA_CREDITO_SN', 'Crédito ICMS Simples (%)', 'rate', 0, undefined, 'kept'],
    ['cstPis', 'CST_PIS', 'CST PIS', 'text', 5, '49'],
    ['aliquotaPis', 'ALIQUOTA_PIS', 'Alíquota PIS (%)', 'rate'],
    ['cstCofins', 'CST_COFINS', 'CST COFINS', 'text', 5, '49'],
    ['aliquotaCofins', 'ALIQUOTA_COFINS', 'Alíquota COFINS (%)', 'rate'],
    ['cstIpi', 'CST_IPI', 'CST IPI', 'text', 5, '99'],
    ['aliquotaIpi', 'ALIQUOTA_IPI', 'Alíquota IPI (%)', 'rate'],
    ['enqIpi', 'ENQ_IPI', 'Enquadramento IPI', 'text', 5, '999'],
    ['cstIbsCbs', 'CST_IBS_CBS', 'CST IBS/CBS', 'text', 10, '000'],
    ['cclassTrib', 'CCLASS_TRIB', 'cClassTrib', 'text', 20, '000001'],
    ['aliquotaCbs', 'ALIQUOTA_CBS', 'Alíquota CBS (%)', 'rate', 0, 0.9],
    ['aliquotaIbsUf', 'ALIQUOTA_IBS_UF', 'Alíquota IBS UF (%)', 'rate', 0, 0.05],
    ['aliquotaIbsMun', 'ALIQUOTA_IBS_MUN', 'Alíquota IBS municipal (%)', 'rate', 0, 0.05],
    ['reducaoAliquota', 'REDUCAO_ALIQUOTA', 'Redução de alíquota (reforma)', 'reduction'],
    ['creditoPresumidoRtc', 'CREDITO_PRESUMIDO_RTC', 'Crédito presumido', 'text', 20],
    ['temIs', 'TEM_IS', 'Sujeito ao Imposto Seletivo', 'flag'],
    ['cstIs', 'CST_IS', 'CST IS', 'text', 10],
    ['cclassTribIs', 'CCLASS_TRIB_IS', 'cClassTrib IS', 'text', 20],
    ['aliquotaIs', 'ALIQUOTA_IS', 'Alíquota IS (%)', 'rate'],
    ['servicoCtribNac', 'SERVICO_CTRIB_NAC', 'Código do serviço (cTribNac)', 'text', 30],
    ['servicoNbs', 'SERVICO_NBS', 'NBS', 'text', 30],
    ['servicoCindop', 'SERVICO_CINDOP', 'cIndOp', 'text', 20],
    ['servicoAliquotaIss', 'SERVICO_ALIQUOTA_ISS', 'Alíquota ISS (%)', 'rate', 0, 2],
    ['servicoIssRetido', 'SERVICO_ISS_RETIDO', 'ISS retido', 'flag'],
    ['servicoLocalIncidencia', 'SERVICO_LOCAL_INCIDENCIA', 'Local de incidência', 'text', 30, 'ESTABELECIMENTO_PRESTADOR'],
    ['unidadeTributavel', 'UNIDADE_TRIBUTAVEL', 'Unid. Tributável (uTrib)', 'text', 10, 'UN'],
    ['qtdTributavel', 'QTD_TRIBUTAVEL', 'Qtd. tributável por unidade', 'rate', 0, 1],
    ['tipoItemSped', 'TIPO_ITEM_SPED', 'Tipo do item (SPED)', 'text', 2, '00'],
    ['cbenef', 'CBENEF', 'cBenef', 'text', 30],
    ['indEscala', 'IND_ESCALA', 'Escala relevante', 'scale'],
    ['cnpjFabricante', 'CNPJ_FABRICANTE', 'CNPJ do fabricante', 'text', 14],
    ['codFci', 'COD_FCI', 'Código FCI', 'text', 36],
    ['anvisaCodigo', 'ANVISA_CODIGO', 'Código ANVISA', 'text', 13],
    ['anvisaMotivoIsencao', 'ANVISA_MOTIVO_ISENCAO', 'Motivo da isenção ANVISA', 'text', 255],
    ['anvisaPmc', 'ANVISA_PMC', 'Preço máximo ao consumidor (R$)', 'rate']
  ];

  var state = {
    rows: [],
    shown: 0,
    more: false,
    loadingMore: false,
    seq: 0,
    groups: [],
    suppliers: [],
    editing: null,
    image: '',
    imageTouched: false,
    customFields: [],
    kit: [],
    kitPick: null,
    variations: [],
    pricing: null,
    searchTimer: null,
    mounted: false
  };

  function $(id) { return document.getElementById(id); }

  function api() { return window.api; }

  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind || 'info');
  }

  function errorText(error) {
    if (!error) return '';
    var text = typeof error === 'string' ? error : (error.message || String(error));
    return text.replace(/^Error:\s*/, '');
  }

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  var el = window.GestaoParts.el;

  function brl(value) { return window.ProductPricing.money(value); }

  function moneyField(value) {
    var n = Number(value);
    if (value === null || value === undefined || value === '' || !isFinite(n)) return '';
    return window.ProductPricing.centsText(window.ProductPricing.toCents(n));
  }

  // "28,5" for 28.5 and "3" for 3, the way a count is typed.
  function stockText(value) {
    return window.QvNumber.format(Number(value) || 0, 'quantity');
  }

  function numberField(value) {
    if (value === null || value === undefined || value === '') return '';
    var n = Number(value);
    return isFinite(n) ? String(n).replace('.', ',') : '';
  }

  function textOf(v) { return v === null || v === undefined ? '' : String(v).trim(); }

  function flagOf(v) { return v === true || v === 1 || v === '1' || v === 'true'; }

  function utf8Bytes(text) {
    return new TextEncoder().encode(text).length;
  }

  // ---- small dialogs: a question, and a question with a text ----
  // They go through the page's dialog keeper when it is there (Esc, Tab kept
  // inside, Enter answers yes), so a question over the product dialog never
  // lets a key reach the dialog below it.

  function frame() { return window.Gestao && typeof window.Gestao.openDialog === 'function' ? window.Gestao : null; }

  function ask(options) {
    return new Promise(function (resolve) {
      var overlay = el('div', { className: 'gestao-modal gestao-ask', role: 'dialog', 'aria-modal': 'true' });
      var card = el('div', { className: 'gestao-modal-card small' });
      if (options.title) card.appendChild(el('h3', { className: 'gestao-modal-title', text: options.title }));
      card.appendChild(el('p', { className: 'gestao-confirm-text', text: options.text }));
      var input = null;
      if (options.input) {
        input = el('input', { type: 'text', className: 'gestao-ask-input', maxlength: '500', 'aria-label': options.title || options.text });
        card.appendChild(el('div', { className: 'form-field' }, [input]));
      }
      var no = el('button', { type: 'button', className: 'btn-secondary gestao-ask-no', text: options.noLabel || 'Cancelar' });
      var yes = el('button', { type: 'button', className: 'btn-primary gestao-ask-yes', text: options.yesLabel || 'Confirmar' });
      card.appendChild(el('div', { className: 'gestao-modal-actions' }, [no, yes]));
      overlay.appendChild(card);
      document.body.appendChild(overlay);
      var G = frame();
      var settled = false;
      var yesValue = function () { return input ? input.value.trim() : true; };
      var noValue = input ? null : false;
      var onKey = function (event) {
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          finish(noValue);
        } else if (event.key === 'Enter' && event.target !== no) {
          event.preventDefault();
          event.stopPropagation();
          finish(yesValue());
        }
      };
      function finish(answer) {
        if (settled) return;
        settled = true;
        if (G) G.closeDialog(overlay);
        else document.removeEventListener('keydown', onKey, true);
        overlay.remove();
        resolve(answer);
      }
      no.addEventListener('click', function () { finish(noValue); });
      yes.addEventListener('click', function () { finish(yesValue()); });
      if (G) {
        G.openDialog(overlay, { onSave: function () { finish(yesValue()); }, onClose: function () { finish(noValue); }, focus: input || yes });
      } else {
        document.addEventListener('keydown', onKey, true);
        (input || yes).focus();
      }
    });
  }

  var dialog = {
    confirm: function (text, options) {
      var G = frame();
      if (G && typeof G.confirm === 'function') return G.confirm(text, options && options.yesLabel);
      return ask(Object.assign({ text: text }, options || {}));
    },
    prompt: function (text, options) { return ask(Object.assign({ text: text, input: true }, options || {})); }
  };
  window.GestaoDialog = dialog;

  // ---- the list ----

  function listMarkup(container) {
    container.textContent = '';
    var toolbar = el('div', { className: 'products-toolbar', id: 'products-toolbar' }, [
      el('button', { type: 'button', id: 'btn-new-product', className: 'btn-primary', text: '+ Novo produto/serviço' }),
      el('input', { type: 'search', id: 'product-search', className: 'products-search', placeholder: 'Buscar por descrição, código de barras ou código...', 'aria-label': 'Buscar produtos', autocomplete: 'off' }),
      el('select', { id: 'product-status-filter', 'aria-label': 'Status' }, [
        el('option', { value: 'ativos', text: 'Ativos' }),
        el('option', { value: 'inativos', text: 'Inativos' }),
        el('option', { value: '', text: 'Todos' })
      ]),
      el('select', { id: 'product-group-filter', 'aria-label': 'Grupo' }, [el('option', { value: '', text: 'Todos os grupos' })]),
      el('button', { type: 'button', id: 'btn-product-bulk-edit', className: 'btn-secondary', text: 'Alteração em massa' }),
      el('span', { id: 'products-count', className: 'products-count', role: 'status' })
    ]);
    var table = el('table', { className: 'data-table products-table', id: 'products-table' }, [
      el('thead', {}, [el('tr', {}, ['Cód.', 'Descrição', 'Código de barras', 'Grupo', 'Tipo', 'Preço', 'Estoque', 'Status', 'Ações'].map(function (h) {
        return el('th', { text: h });
      }))]),
      el('tbody', { id: 'products-body' })
    ]);
    var wrap = el('div', { className: 'products-table-wrap', id: 'products-table-wrap' }, [table,
      el('div', { id: 'products-more', className: 'products-more' })]);
    container.appendChild(toolbar);
    container.appendChild(wrap);
  }

  function rowOf(p) {
    var active = Number(p.ATIVO === undefined || p.ATIVO === null ? 1 : p.ATIVO) !== 0;
    var tr = el('tr', { 'data-id': String(p.ID), className: active ? '' : 'inactive' }, [
      el('td', { text: String(p.ID) }),
      el('td', { className: 'col-desc', text: textOf(p.DESCRICAO) }),
      el('td', { text: textOf(p.CODIGO_BARRAS) }),
      el('td', { text: groupLabel(p.ID_GRUPO) || textOf(p.GRUPO_NOME) }),
      el('td', { text: textOf(p.TIPO) || 'Produto' }),
      el('td', { className: 'col-num', text: brl(p.PRECO_VENDA) }),
      el('td', { className: 'col-num', text: textOf(p.TIPO) === 'Serviço' ? '—' : window.QvFormat.quantity(p.ESTOQUE_ATUAL) }),
      el('td', {}, [el('span', { className: 'badge ' + (active ? 'badge-on' : 'badge-off'), text: active ? 'Ativo' : 'Inativo' })]),
      el('td', { className: 'col-actions' }, [
        el('button', { type: 'button', 'data-action': 'edit', text: 'Editar' }),
        el('button', { type: 'button', 'data-action': 'toggle', text: active ? 'Inativar' : 'Reativar' }),
        el('button', { type: 'button', 'data-action': 'delete', className: 'danger', text: 'Excluir' })
      ])
    ]);
    return tr;
  }

  // Large catalogues are read and drawn a page at a time as the list is
  // scrolled: the first rows never wait for the whole register.
  function countText() {
    var n = state.rows.length;
    if (state.more) return n + '+ itens';
    return n === 1 ? '1 item' : n + ' itens';
  }

  function drawMore() {
    var body = $('products-body');
    if (!body) return;
    var end = Math.min(state.rows.length, state.shown + PAGE_ROWS);
    var frag = document.createDocumentFragment();
    for (var i = state.shown; i < end; i++) frag.appendChild(rowOf(state.rows[i]));
    body.appendChild(frag);
    state.shown = end;
    $('products-count').textContent = countText();
    $('products-more').textContent = state.more || state.shown < state.rows.length ? 'Role para ver mais itens...' : '';
  }

  function drawRows(rows) {
    state.rows = rows;
    state.shown = 0;
    var body = $('products-body');
    body.textContent = '';
    if (rows.length === 0) {
      $('products-count').textContent = '0 itens';
      body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '9', text: TEXT.empty })]));
      $('products-more').textContent = '';
      return;
    }
    drawMore();
  }

  function filters() {
    var status = $('product-status-filter').value;
    var group = $('product-group-filter').value;
    var f = {};
    if (status) f.status = status;
    if (group) f.groupId = group === '__none__' ? '__none__' : Number(group);
    return f;
  }

  // One page of the list or of the search, as the toolbar asks for now.
  function fetchPage(offset) {
    var term = $('product-search').value.trim();
    var f = Object.assign(filters(), { limit: PAGE_ROWS, offset: offset });
    return term ? api().invoke('db-search-products', Object.assign({ term: term }, f)) : api().invoke('db-get-products', f);
  }

  function reloadList() {
    if (!state.mounted) return Promise.resolve();
    var seq = ++state.seq;
    state.loadingMore = false;
    return fetchPage(0).then(function (rows) {
      if (seq !== state.seq) return;
      rows = Array.isArray(rows) ? rows : [];
      state.more = rows.length === PAGE_ROWS;
      drawRows(rows);
    }, function (error) {
      if (seq !== state.seq) return;
      state.more = false;
      drawRows([]);
      toast(TEXT.listFailed + errorText(error), 'error');
    });
  }

  function loadMore() {
    if (state.shown < state.rows.length) {
      drawMore();
      return;
    }
    if (!state.more || state.loadingMore) return;
    var seq = state.seq;
    state.loadingMore = true;
    fetchPage(state.rows.length).then(function (rows) {
      if (seq !== state.seq) return;
      state.loadingMore = false;
      rows = Array.isArray(rows) ? rows : [];
      state.more = rows.length === PAGE_ROWS;
      state.rows = state.rows.concat(rows);
      drawMore();
    }, function (error) {
      if (seq !== state.seq) return;
      state.loadingMore = false;
      toast(TEXT.listFailed + errorText(error), 'error');
    });
  }

  function scheduleSearch() {
    clearTimeout(state.searchTimer);
    state.searchTimer = setTimeout(reloadList, SEARCH_DELAY_MS);
  }

  function rowById(id) {
    for (var i = 0; i < state.rows.length; i++) if (Number(state.rows[i].ID) === Number(id)) return state.rows[i];
    return null;
  }

  // ---- groups and suppliers for the selects ----

  function groupLabel(id) {
    if (id === null || id === undefined || id === '') return '';
    for (var i = 0; i < state.groups.length; i++) {
      var g = state.groups[i];
      if (Number(g.ID) === Number(id)) return textOf(g.CAMINHO) || textOf(g.NOME);
    }
    return '';
  }

  function fillGroupSelect(select, first, extra) {
    var keep = select.value;
    select.textContent = '';
    first.forEach(function (o) { select.appendChild(el('option', { value: o[0], text: o[1] })); });
    state.groups.forEach(function (g) {
      select.appendChild(el('option', { value: String(g.ID), text: textOf(g.CAMINHO) || textOf(g.NOME) }));
    });
    (extra || []).forEach(function (o) { select.appendChild(el('option', { value: o[0], text: o[1] })); });
    select.value = keep;
    if (select.value !== keep) select.value = first.length ? first[0][0] : '';
  }

  function loadGroups() {
    return api().invoke('catalog-groups-list', {}).then(function (rows) {
      state.groups = Array.isArray(rows) ? rows : [];
    }, function () {
      state.groups = [];
    }).then(function () {
      if ($('product-group-filter')) fillGroupSelect($('product-group-filter'), [['', 'Todos os grupos'], ['__none__', '(sem grupo)']]);
      if ($('product-grupo')) fillGroupSelect($('product-grupo'), [['', '(sem grupo)']]);
    });
  }

  function loadSuppliers() {
    return api().invoke('db-get-suppliers', {}).then(function (rows) {
      state.suppliers = Array.isArray(rows) ? rows : [];
    }, function () {
      state.suppliers = [];
    }).then(function () {
      var select = $('product-fornecedor');
      var keep = select.value;
      select.textContent = '';
      select.appendChild(el('option', { value: '', text: '(sem fornecedor)' }));
      state.suppliers.forEach(function (s) {
        select.appendChild(el('option', { value: String(s.ID), text: textOf(s.NOME_FANTASIA) || textOf(s.RAZAO_SOCIAL) || ('#' + s.ID) }));
      });
      select.value = keep;
    });
  }

  function newGroup() {
    return dialog.prompt(TEXT.groupName, { title: 'Novo grupo', yesLabel: 'Criar' }).then(function (name) {
      if (name === null) return;
      if (!name) {
        toast(TEXT.groupMissing, 'warning');
        return;
      }
      return api().invoke('catalog-groups-save', { nome: name, idPai: null }).then(function (reply) {
        return loadGroups().then(function () {
          if (reply && reply.id) $('product-grupo').value = String(reply.id);
        });
      }, function (error) { toast(errorText(error), 'error'); });
    });
  }

  // ---- the dialog ----

  function field(label, input, cls) {
    return el('label', { className: 'form-field' + (cls ? ' ' + cls : '') }, [el('span', { text: label }), input]);
  }

  function input(id, attrs) {
    return el('input', Object.assign({ id: id, type: 'text', autocomplete: 'off' }, attrs || {}));
  }

  function check(id, label) {
    return el('label', { className: 'pm-check' }, [el('input', { id: id, type: 'checkbox' }), el('span', { text: label })]);
  }

  function fiscalInput(f) {
    var id = 'fiscal-' + f[0];
    if (f[3] === 'origin') {
      return el('select', { id: id }, ['0 - Nacional', '1 - Estrangeira (importação direta)', '2 - Estrangeira (mercado interno)',
        '3 - Nacional, importação entre 40% e 70%', '4 - Nacional, processos básicos', '5 - Nacional, importação até 40%',
        '6 - Estrangeira sem similar (importação direta)', '7 - Estrangeira sem similar (mercado interno)', '8 - Nacional, importação acima de 70%'
      ].map(function (t, i) { return el('option', { value: String(i), text: t }); }));
    }
    if (f[3] === 'reduction') {
      return el('select', { id: id }, [['0', 'Sem redução'], ['30', '30%'], ['60', '60%'], ['100', '100%']].map(function (o) {
        return el('option', { value: o[0], text: o[1] });
      }));
    }
    if (f[3] === 'scale') {
      return el('select', { id: id }, [['', '—'], ['S', 'S - Relevante'], ['N', 'N - Não relevante']].map(function (o) {
        return el('option', { value: o[0], text: o[1] });
      }));
    }
    if (f[3] === 'flag') return el('input', { id: id, type: 'checkbox' });
    return input(id, f[4] ? { maxlength: String(f[4]) } : { inputmode: 'decimal' });
  }

  function modalMarkup() {
    var tabs = [['geral', 'Geral'], ['comercial', 'Comercial'], ['fiscal', 'Fiscal'], ['kit', 'Kit'], ['variacoes', 'Grade / Variações']];
    var nav = el('nav', { className: 'product-tabs', role: 'tablist' }, tabs.map(function (t, i) {
      return el('button', { type: 'button', role: 'tab', className: 'product-tab-link' + (i === 0 ? ' active' : ''), 'data-product-tab': t[0], text: t[1] });
    }));

    var geral = el('section', { className: 'product-panel active', 'data-product-panel': 'geral' }, [
      el('div', { className: 'form-grid' }, [
        field('Nome / Descrição *', input('product-descricao', { maxlength: '255' }), 'wide'),
        field('Tipo', el('select', { id: 'product-tipo' }, [el('option', { value: 'Produto', text: 'Produto' }), el('option', { value: 'Serviço', text: 'Serviço' })])),
        field('Código de Barras (GTIN/EAN)', input('product-codigo-barras', { maxlength: '60' })),
        el('div', { className: 'form-field pm-group' }, [el('span', { text: 'Grupo' }), el('div', { className: 'pm-inline' }, [
          el('select', { id: 'product-grupo' }, [el('option', { value: '', text: '(sem grupo)' })]),
          el('button', { type: 'button', id: 'btn-product-new-group', className: 'btn-small', text: '+ Grupo' })
        ])]),
        field('Fornecedor', el('select', { id: 'product-fornecedor' }, [el('option', { value: '', text: '(sem fornecedor)' })])),
        field('Estoque atual', input('product-estoque-atual', { inputmode: 'decimal', 'data-quantity': '' })),
        field('Estoque mínimo', input('product-estoque-minimo', { inputmode: 'decimal', 'data-quantity': '' })),
        field('Estoque ideal', input('product-estoque-ideal', { inputmode: 'decimal' })),
        field('Qtd. reservada', input('product-qtd-reservada', { inputmode: 'decimal' })),
        field('Unidade de entrada', input('product-unidade-entrada', { maxlength: '10' })),
        field('Unidade de saída', input('product-unidade-saida', { maxlength: '10' })),
        field('Fator de conversão', input('product-fator-conversao', { inputmode: 'decimal' })),
        field('Validade', input('product-validade', { 'data-date-field': '', placeholder: 'dd/mm/aaaa', maxlength: '10' })),
        field('Validade (dias)', input('product-validade-dias', { inputmode: 'numeric' })),
        field('Cor', input('product-cor')),
        field('Tamanho', input('product-tamanho')),
        field('Peso (kg)', input('product-peso', { inputmode: 'decimal' })),
        field('Código do Fabricante', input('product-cod-fabricante')),
        field('Família', input('product-familia')),
        field('Características', input('product-caracteristicas')),
        field('Qtd. por m²', input('product-qtd-por-m2', { inputmode: 'decimal' })),
        el('div', { className: 'pm-checks wide' }, [
          check('product-eh-pesavel', 'Pesável'), check('product-venda-fracionada', 'Venda fracionada'), check('product-m2', 'Vendido por m²'),
          check('product-controla-serie', 'Controla série'), check('product-controla-validade', 'Controla validade')
        ]),
        field('Observações', el('textarea', { id: 'product-observacoes', rows: '2' }), 'wide'),
        el('div', { className: 'form-field pm-image wide' }, [el('span', { text: 'Imagem (PNG, JPG ou WebP)' }), el('div', { className: 'pm-inline' }, [
          el('input', { type: 'file', id: 'product-imagem', accept: 'image/png,image/jpeg,image/webp' }),
          el('img', { id: 'product-imagem-preview', alt: '', hidden: true }),
          el('button', { type: 'button', id: 'btn-product-image-clear', className: 'btn-small', text: 'Remover imagem', hidden: true })
        ])]),
        el('div', { id: 'product-custom-fields', className: 'form-grid wide', hidden: true })
      ])
    ]);

    var comercial = el('section', { className: 'product-panel', 'data-product-panel': 'comercial' }, [
      el('div', { className: 'form-grid' }, [
        field('Preço de compra (R$)', input('product-preco-custo', { inputmode: 'decimal' })),
        field('Margem (%)', input('product-margem-pct', { inputmode: 'decimal' })),
        field('Margem (R$)', input('product-margem-valor', { inputmode: 'decimal' })),
        field('Preço de venda (R$)', input('product-preco-venda', { inputmode: 'decimal' })),
        el('p', { id: 'product-pricing-hint', className: 'pricing-hint wide', role: 'status' }),
        field('Custo médio (R$)', input('product-custo-medio', { inputmode: 'decimal' })),
        field('Preço de atacado (R$)', input('product-preco-atacado', { inputmode: 'decimal' })),
        field('Qtd. mínima para atacado', input('product-qtd-preco-atacado', { inputmode: 'decimal' })),
        el('div', { className: 'pm-checks' }, [check('product-utilizar-preco-atacado', 'Usar preço de atacado')]),
        field('Preço iFood (R$)', input('product-preco-ifood', { inputmode: 'decimal' })),
        field('Comissão (%)', input('product-comissao', { inputmode: 'decimal' }))
      ])
    ]);

    var fiscal = el('section', { className: 'product-panel', 'data-product-panel': 'fiscal' }, [
      el('div', { className: 'form-grid pm-fiscal' }, FISCAL_FIELDS.map(function (f) {
        if (f[3] === 'flag') return el('label', { className: 'pm-check' }, [fiscalInput(f), el('span', { text: f[2] })]);
        return field(f[2], fiscalInput(f));
      }))
    ]);

    var kit = el('section', { className: 'product-panel', 'data-product-panel': 'kit' }, [
      el('p', { className: 'pm-save-first', text: TEXT.saveFirst }),
      el('div', { className: 'pm-when-saved' }, [
        el('div', { className: 'pm-inline' }, [
          el('input', { id: 'kit-component-search', type: 'search', placeholder: 'Buscar componente...', autocomplete: 'off', 'data-own-enter': '' }),
          el('input', { id: 'kit-component-qty', type: 'text', inputmode: 'decimal', 'data-quantity': '', placeholder: 'Qtd.', value: '1', 'data-own-enter': '' }),
          el('button', { type: 'button', id: 'btn-kit-add', className: 'btn-small', text: 'Adicionar' })
        ]),
        el('ul', { id: 'kit-component-results', className: 'pm-results', hidden: true }),
        el('table', { className: 'data-table' }, [el('thead', {}, [el('tr', {}, ['Componente', 'Quantidade', ''].map(function (h) { return el('th', { text: h }); }))]),
          el('tbody', { id: 'kit-components-body' })]),
        el('button', { type: 'button', id: 'btn-kit-save', className: 'btn-primary', text: 'Salvar kit' })
      ])
    ]);

    var variacoes = el('section', { className: 'product-panel', 'data-product-panel': 'variacoes' }, [
      el('p', { className: 'pm-save-first', text: TEXT.saveFirst }),
      el('div', { className: 'pm-when-saved' }, [
        el('div', { className: 'form-grid' }, [
          field('Cor', input('variation-cor', { 'data-own-enter': '' })), field('Tamanho', input('variation-tamanho', { 'data-own-enter': '' })), field('SKU', input('variation-sku', { 'data-own-enter': '' })),
          field('Código de barras', input('variation-codigo-barras', { 'data-own-enter': '' })),
          field('Preço (R$, vazio usa o do produto)', input('variation-preco', { inputmode: 'decimal', 'data-own-enter': '' })),
          field('Estoque', input('variation-estoque', { inputmode: 'numeric', 'data-own-enter': '' }))
        ]),
        el('button', { type: 'button', id: 'btn-variation-add', className: 'btn-small', text: 'Adicionar variação' }),
        el('table', { className: 'data-table' }, [el('thead', {}, [el('tr', {}, ['Cor', 'Tamanho', 'SKU', 'Código de barras', 'Preço', 'Estoque', ''].map(function (h) { return el('th', { text: h }); }))]),
          el('tbody', { id: 'variations-body' })])
      ])
    ]);

    var form = el('form', { id: 'product-form', className: 'product-form', novalidate: true }, [
      el('input', { type: 'hidden', id: 'product-id' }),
      nav, geral, comercial, fiscal, kit, variacoes,
      el('div', { className: 'pm-actions' }, [
        el('button', { type: 'button', id: 'btn-product-print-label', className: 'btn-secondary', text: 'Imprimir etiqueta' }),
        el('button', { type: 'button', id: 'btn-product-cancel', text: 'Cancelar' }),
        el('button', { type: 'submit', id: 'btn-product-save', className: 'btn-primary', text: 'Salvar' })
      ])
    ]);
    var modal = el('div', { id: 'product-modal', className: 'gestao-modal product-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'product-modal-title' }, [
      el('div', { className: 'gestao-modal-card product-modal-card' }, [
        el('header', { className: 'gestao-modal-header' }, [
          el('h2', { id: 'product-modal-title', text: 'Novo produto/serviço' }),
          el('button', { type: 'button', id: 'btn-product-close', className: 'gestao-modal-close', 'aria-label': 'Fechar', text: '×' })
        ]),
        form
      ])
    ]);
    document.body.appendChild(modal);
  }

  function showTab(name) {
    var modal = $('product-modal');
    modal.querySelectorAll('[data-product-tab]').forEach(function (b) {
      var on = b.getAttribute('data-product-tab') === name;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    modal.querySelectorAll('[data-product-panel]').forEach(function (p) {
      p.classList.toggle('active', p.getAttribute('data-product-panel') === name);
    });
  }

  function setValue(id, value) { $(id).value = value === null || value === undefined ? '' : String(value); }

  function fiscalFromRow(row) {
    FISCAL_FIELDS.forEach(function (f) {
      var node = $('fiscal-' + f[0]);
      var v = row ? row[f[1]] : undefined;
      if (f[3] === 'flag') node.checked = flagOf(v);
      else if (f[3] === 'origin') node.value = String(v === null || v === undefined ? 0 : Number(v) || 0);
      else if (f[3] === 'reduction') {
        var r = String(v === null || v === undefined ? 0 : Number(v) || 0);
        if (!node.querySelector('option[value="' + r + '"]')) node.appendChild(el('option', { value: r, text: r + '%' }));
        node.value = r;
      } else if (f[3] === 'scale') node.value = textOf(v).toUpperCase();
      else if (f[6] === 'kept') node.value = v === null || v === undefined || Number(v) === 0 ? '' : numberField(v);
      else if (f[3] === 'rate') node.value = v === null || v === undefined ? (row ? '' : (f[5] !== undefined ? numberField(f[5]) : '')) : numberField(v);
      else node.value = v === null || v === undefined ? (row ? '' : (f[5] || '')) : String(v);
    });
    syncSelectiveTax();
  }

  // Every key, always: the back end writes all 45 columns (a blank kept rate
  // aside, which the back end leaves as stored).
  function fiscalObject() {
    var out = {};
    FISCAL_FIELDS.forEach(function (f) {
      var node = $('fiscal-' + f[0]);
      if (f[6] === 'kept' && node.value.trim() === '') return;
      if (f[3] === 'flag') out[f[0]] = node.checked;
      else if (f[3] === 'origin') out[f[0]] = Number(node.value) || 0;
      else if (f[3] === 'reduction') out[f[0]] = Number(node.value) || 0;
      else out[f[0]] = node.value.trim();
    });
    return out;
  }

  function syncSelectiveTax() {
    var on = $('fiscal-temIs').checked;
    ['cstIs', 'cclassTribIs', 'aliquotaIs'].forEach(function (k) { $('fiscal-' + k).disabled = !on; });
  }

  function fillForm(row) {
    var p = row || {};
    state.editing = row || null;
    setValue('product-id', row ? row.ID : '');
    $('product-modal-title').textContent = row ? 'Editar produto/serviço #' + row.ID : 'Novo produto/serviço';
    setValue('product-descricao', p.DESCRICAO);
    // Rows from older versions may hold the type in other cases or without the cedilla.
    var tipo = textOf(p.TIPO).trim().toUpperCase();
    $('product-tipo').value = tipo === 'SERVIÇO' || tipo === 'SERVICO' ? 'Serviço' : 'Produto';
    setValue('product-codigo-barras', p.CODIGO_BARRAS);
    $('product-grupo').value = p.ID_GRUPO ? String(p.ID_GRUPO) : '';
    $('product-fornecedor').value = p.ID_FORNECEDOR ? String(p.ID_FORNECEDOR) : '';
    setValue('product-estoque-atual', row ? stockText(p.ESTOQUE_ATUAL) : '');
    // The stock as the form showed it: left as it was, the product keeps what it holds when saved.
    state.loadedStock = row ? $('product-estoque-atual').value : null;
    setValue('product-estoque-minimo', row ? stockText(p.ESTOQUE_MINIMO) : '');
    setValue('product-estoque-ideal', numberField(p.ESTOQUE_IDEAL));
    setValue('product-qtd-reservada', numberField(p.QTD_RESERVADA));
    setValue('product-unidade-entrada', p.UNIDADE_ENTRADA);
    setValue('product-unidade-saida', row ? p.UNIDADE_SAIDA : 'UN');
    setValue('product-fator-conversao', row ? numberField(p.FATOR_CONVERSAO) : '1');
    var validade = textOf(p.VALIDADE).slice(0, 10);
    setValue('product-validade', /^\d{4}-\d{2}-\d{2}$/.test(validade) ? window.QvDateField.fromIso(validade) : '');
    setValue('product-validade-dias', p.VALIDADE_DIAS);
    setValue('product-cor', p.COR);
    setValue('product-tamanho', p.TAMANHO);
    setValue('product-peso', numberField(p.PESO));
    setValue('product-cod-fabricante', p.COD_FABRICANTE);
    setValue('product-familia', p.FAMILIA);
    setValue('product-caracteristicas', p.CARACTERISTICAS);
    setValue('product-qtd-por-m2', numberField(p.QTD_POR_M2));
    $('product-eh-pesavel').checked = flagOf(p.EH_PESAVEL);
    $('product-venda-fracionada').checked = row ? flagOf(p.VENDA_FRACIONADA === null || p.VENDA_FRACIONADA === undefined ? 1 : p.VENDA_FRACIONADA) : true;
    $('product-m2').checked = flagOf(p.M2);
    $('product-controla-serie').checked = flagOf(p.CONTROLA_SERIE);
    $('product-controla-validade').checked = flagOf(p.CONTROLA_VALIDADE);
    setValue('product-observacoes', p.OBSERVACOES);
    setValue('product-preco-custo', moneyField(p.PRECO_CUSTO));
    setValue('product-preco-venda', moneyField(p.PRECO_VENDA));
    setValue('product-custo-medio', moneyField(p.CUSTO_MEDIO));
    setValue('product-preco-atacado', moneyField(p.PRECO_ATACADO));
    setValue('product-qtd-preco-atacado', numberField(p.QTD_PRECO_ATACADO));
    $('product-utilizar-preco-atacado').checked = flagOf(p.UTILIZAR_PRECO_ATACADO);
    setValue('product-preco-ifood', moneyField(p.PRECO_IFOOD));
    setValue('product-comissao', numberField(p.COMISSAO));
    state.image = textOf(p.IMAGEM_DATA_URL);
    state.imageTouched = false;
    $('product-imagem').value = '';
    showImage();
    fiscalFromRow(row);
    state.pricing.refresh();
    // What a purchase, a stock entry or an assembly may change while the
    // form stands open, as the form showed it: left as it was, the save
    // keeps what the product holds then.
    state.loaded = null;
    if (row) {
      var shown = formInput();
      state.loaded = {};
      KEPT_AS_LOADED.forEach(function (k) { state.loaded[k] = shown[k]; });
    }
    $('product-modal').classList.toggle('is-new', !row);
    state.kit = [];
    state.variations = [];
    drawKit();
    drawVariations();
    loadCustomFields(row ? row.ID : 0);
    if (row) {
      loadKit(row.ID);
      loadVariations(row.ID);
    }
  }

  function showImage() {
    var img = $('product-imagem-preview');
    img.hidden = !state.image;
    if (state.image) img.src = state.image;
    else img.removeAttribute('src');
    $('btn-product-image-clear').hidden = !state.image;
  }

  function openDialog(row) {
    Promise.all([loadGroups(), loadSuppliers()]).then(function () {
      fillForm(row);
      showTab('geral');
      if (window.ProductFiscalAssist) window.ProductFiscalAssist.opened();
      var G = frame();
      if (G) G.openDialog($('product-modal'), { onSave: save, onClose: closeDialog, focus: '#product-descricao' });
      else {
        $('product-modal').hidden = false;
        $('product-descricao').focus();
      }
    });
  }

  function closeDialog() {
    // A code picker's list floats over the page: it goes with the dialog.
    if (window.FiscalCodePicker) window.FiscalCodePicker.close();
    if (window.CfopPicker) window.CfopPicker.close();
    var G = frame();
    if (G) G.closeDialog($('product-modal'));
    else $('product-modal').hidden = true;
    state.editing = null;
    $('kit-component-results').hidden = true;
  }

  function isOpen() { var m = $('product-modal'); return !!m && !m.hidden; }

  // ---- checks before saving: the first bad field, with its tab ----

  function moneyOk(text) {
    var n = window.ProductPricing.parseAmount(text);
    return isFinite(n) && n >= 0 && n <= 1e10;
  }

  // Stock keeps three decimals: a weighed product holds "28,5" kg.
  function stockOk(text, allowNegative) {
    var s = String(text).trim();
    if (s === '') return true;
    var read = window.QvNumber.quantity(s);
    return read.ok && Math.abs(read.value) <= 1e9 && (allowNegative || read.value >= 0);
  }

  // A fourth decimal is refused in the words every quantity field uses.
  function stockRefusal(text) {
    var read = window.QvNumber.quantity(String(text).trim());
    return !read.ok && read.error === TEXT.stockPlaces ? read.error : TEXT.stock;
  }

  function firstInvalid() {
    var editing = !!$('product-id').value;
    var checks = [
      ['geral', 'product-descricao', function (v) { return v.trim() !== ''; }, TEXT.noDescription],
      ['geral', 'product-estoque-atual', function (v) {
        return (editing && v.trim() === state.loadedStock) || stockOk(v, editing);
      }, stockRefusal],
      ['geral', 'product-estoque-minimo', function (v) { return stockOk(v, false); }, stockRefusal],
      ['geral', 'product-validade', function (v) { return window.QvDateField.toIso(v) !== null; }, TEXT.validity],
      ['geral', 'product-cor', function (v) { return utf8Bytes(v.trim()) <= 60; }, 'Cor inválido.'],
      ['geral', 'product-tamanho', function (v) { return utf8Bytes(v.trim()) <= 40; }, 'Tamanho inválido.'],
      ['geral', 'product-cod-fabricante', function (v) { return utf8Bytes(v.trim()) <= 60; }, 'Código do Fabricante inválido.'],
      ['geral', 'product-familia', function (v) { return utf8Bytes(v.trim()) <= 60; }, 'Família inválido.'],
      ['geral', 'product-caracteristicas', function (v) { return utf8Bytes(v.trim()) <= 100; }, 'Características inválido.'],
      ['geral', 'product-observacoes', function (v) { return utf8Bytes(v.trim()) <= 4000; }, 'Observações inválido.'],
      ['comercial', 'product-preco-custo', moneyOk, TEXT.money],
      ['comercial', 'product-preco-venda', moneyOk, TEXT.money],
      ['fiscal', 'fiscal-ncm', function (v) { var d = v.replace(/\D/g, ''); return v.trim() === '' || (d.length === 8 && /^[\d.\s]+$/.test(v.trim())); }, TEXT.ncm],
      ['fiscal', 'fiscal-cest', function (v) { var d = v.replace(/\D/g, ''); return v.trim() === '' || (d.length === 7 && /^[\d.\s]+$/.test(v.trim())); }, TEXT.cest]
    ];
    for (var i = 0; i < checks.length; i++) {
      var c = checks[i];
      var typed = $(c[1]).value;
      if (!c[2](typed)) return { tab: c[0], id: c[1], message: typeof c[3] === 'function' ? c[3](typed) : c[3] };
    }
    return null;
  }

  function refuse(problem) {
    showTab(problem.tab);
    var node = $(problem.id);
    node.focus();
    if (typeof node.select === 'function') node.select();
    toast(problem.message, 'error');
  }

  function num(id) {
    var read = window.QvNumber.parse($(id).value);
    return read && read.value >= 0 ? read.value : 0;
  }

  // One label of the product as the form shows it, with the default
  // product template. An A4 template, or no label printer, answers with a
  // sheet that only this page can print.
  function printLabel() {
    var data = {
      descricao: $('product-descricao').value.trim(),
      codigo_barras: $('product-codigo-barras').value.trim(),
      preco_venda: $('product-preco-venda').value.trim(),
      unidade_saida: $('product-unidade-saida').value
    };
    var button = $('btn-product-print-label');
    button.disabled = true;
    return api().invoke('handle-print-label', data).then(function (reply) {
      var ok = !reply || reply.success !== false;
      var sheet = ok && reply && (reply.mode === 'A4_HTML' || reply.mode === 'A4_HTML_FALLBACK') &&
        typeof reply.html === 'string' && reply.html.trim() !== '';
      if (sheet && typeof window.openPrintHtmlWindow === 'function') window.openPrintHtmlWindow(reply.html, 'Etiquetas');
      var fallback = sheet && reply.mode === 'A4_HTML_FALLBACK';
      toast((reply && reply.message) || (ok ? 'Etiqueta enviada.' : 'Falha ao imprimir etiqueta.'), !ok ? 'error' : fallback ? 'warning' : 'success');
    }, function (error) {
      toast(errorText(error), 'error');
    }).finally(function () { button.disabled = false; });
  }

  var KEPT_AS_LOADED = ['preco_custo', 'preco_venda', 'custo_medio', 'fator_conversao', 'unidade_entrada', 'id_fornecedor'];

  function formInput() {
    var factor = num('product-fator-conversao');
    var days = $('product-validade-dias').value.trim();
    var input = {
      descricao: $('product-descricao').value.trim(),
      codigo_barras: $('product-codigo-barras').value.trim(),
      tipo: $('product-tipo').value,
      preco_custo: $('product-preco-custo').value.trim(),
      preco_venda: $('product-preco-venda').value.trim(),
      estoque_atual: $('product-estoque-atual').value.trim(),
      estoque_minimo: $('product-estoque-minimo').value.trim(),
      id_fornecedor: $('product-fornecedor').value,
      id_grupo: $('product-grupo').value,
      validade: window.QvDateField.toIso($('product-validade').value) || '',
      cor: $('product-cor').value,
      tamanho: $('product-tamanho').value,
      unidade_entrada: $('product-unidade-entrada').value,
      unidade_saida: $('product-unidade-saida').value,
      fator_conversao: factor > 0 ? factor : 1,
      eh_pesavel: $('product-eh-pesavel').checked,
      utilizar_preco_atacado: $('product-utilizar-preco-atacado').checked,
      venda_fracionada: $('product-venda-fracionada').checked,
      m2: $('product-m2').checked,
      controla_serie: $('product-controla-serie').checked,
      controla_validade: $('product-controla-validade').checked,
      custo_medio: num('product-custo-medio'),
      margem_lucro: num('product-margem-pct'),
      comissao: num('product-comissao'),
      preco_ifood: num('product-preco-ifood'),
      preco_atacado: num('product-preco-atacado'),
      qtd_preco_atacado: num('product-qtd-preco-atacado'),
      estoque_ideal: num('product-estoque-ideal'),
      qtd_reservada: num('product-qtd-reservada'),
      peso: num('product-peso'),
      qtd_por_m2: num('product-qtd-por-m2'),
      cod_fabricante: $('product-cod-fabricante').value.trim(),
      familia: $('product-familia').value.trim(),
      caracteristicas: $('product-caracteristicas').value.trim(),
      observacoes: $('product-observacoes').value.trim(),
      validade_dias: /^\d+$/.test(days) ? Number(days) : null,
      imagem_data_url: state.image || '',
      fiscal: fiscalObject()
    };
    var id = $('product-id').value;
    if (id) input.id = Number(id);
    if (id && state.loadedStock !== null && state.loadedStock !== undefined) input.estoque_original = state.loadedStock;
    if (id && state.loaded) KEPT_AS_LOADED.forEach(function (k) { input[k + '_original'] = state.loaded[k]; });
    return input;
  }

  function stockReason(input) {
    var row = state.editing;
    if (!row || input.tipo !== 'Produto') return Promise.resolve('');
    var before = Number(row.ESTOQUE_ATUAL) || 0;
    var typed = window.QvNumber.quantity(input.estoque_atual || '0');
    var after = typed.ok ? typed.value : before;
    if (before === after) return Promise.resolve('');
    var text = TEXT.reasonText.replace('{de}', stockText(before)).replace('{para}', stockText(after));
    return dialog.prompt(text, { title: TEXT.reasonTitle, yesLabel: 'Salvar' });
  }

  // Whether the request keeper holds an attempt of this save whose outcome
  // is unknown (kept per user, channel and product in local storage).
  function uncertainAttempt(channel, entity) {
    try {
      var suffix = ':' + channel + ':' + entity;
      for (var i = 0; i < window.localStorage.length; i += 1) {
        var key = window.localStorage.key(i);
        if (!key || key.indexOf('business-request:') !== 0 || key.slice(-suffix.length) !== suffix) continue;
        var pending = JSON.parse(window.localStorage.getItem(key) || 'null');
        if (pending && pending.state === 'uncertain') return true;
      }
    } catch (e) {
      return false;
    }
    return false;
  }

  var saving = false;

  function save() {
    if (saving) return;
    var problem = firstInvalid();
    if (problem) {
      refuse(problem);
      return;
    }
    var input = formInput();
    var editing = !!input.id;
    saving = true;
    $('btn-product-save').disabled = true;
    var done = function () {
      saving = false;
      $('btn-product-save').disabled = false;
    };
    var channel = editing ? 'db-update-product' : 'db-create-product';
    // After a lost reply the product may already be saved: the duplicate
    // check would then refuse the retry that must only ask for its outcome.
    var check = uncertainAttempt(channel, editing ? String(input.id) : 'current') ? Promise.resolve(false)
      : api().invoke('db-check-product', { barcode: input.codigo_barras, descricao: input.descricao, tipo: input.tipo, id: input.id || 0 });
    check.then(function (taken) {
      if (taken === true) {
        var barcode = !!input.codigo_barras;
        refuse({ tab: 'geral', id: barcode ? 'product-codigo-barras' : 'product-descricao', message: barcode ? TEXT.barcodeTaken : TEXT.descriptionTaken });
        return null;
      }
      return stockReason(input).then(function (reason) {
        if (reason === null) return null;
        if (reason) input.motivo = reason;
        return window.BusinessRequests.invoke(channel, input).then(function (reply) {
          if (!reply || reply.success !== true) throw new Error((reply && reply.message) || (editing ? TEXT.editFailed : TEXT.createFailed));
          var id = editing ? input.id : reply.ID;
          return saveCustomValues(id).then(function (customError) {
            closeDialog();
            if (customError) toast(TEXT.savedWithoutCustom + customError, 'warning');
            else toast(TEXT.saved, 'success');
            return reloadList();
          });
        });
      });
    }).catch(function (error) {
      var message = errorText(error);
      toast(message, 'error');
      if (/configuração/.test(message)) showTab('comercial');
    }).then(done, done);
  }

  // ---- the image ----

  function readImage(file) {
    if (!file) return;
    var okType = /^image\/(png|jpeg|webp)$/.test(file.type);
    if (!okType) {
      $('product-imagem').value = '';
      refuse({ tab: 'geral', id: 'product-imagem', message: TEXT.imageFormat });
      return;
    }
    var reader = new FileReader();
    reader.onload = function () {
      var url = String(reader.result || '');
      if (!/^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/=]+$/.test(url)) {
        $('product-imagem').value = '';
        refuse({ tab: 'geral', id: 'product-imagem', message: TEXT.imageFormat });
        return;
      }
      if (url.length > MAX_IMAGE_BYTES) {
        $('product-imagem').value = '';
        refuse({ tab: 'geral', id: 'product-imagem', message: TEXT.imageSize });
        return;
      }
      state.image = url;
      state.imageTouched = true;
      showImage();
    };
    reader.readAsDataURL(file);
  }

  // ---- custom fields of products ----

  function loadCustomFields(id) {
    var box = $('product-custom-fields');
    box.textContent = '';
    box.hidden = true;
    state.customFields = [];
    return api().invoke('catalog-custom-values-get', { entidade: 'PRODUTO', idRegistro: Number(id) || 0 }).then(function (rows) {
      state.customFields = Array.isArray(rows) ? rows : [];
      state.customFields.forEach(function (f) {
        var id2 = 'product-custom-' + f.ID_CAMPO;
        var tipo = textOf(f.TIPO).toUpperCase();
        var node;
        if (tipo === 'LISTA') {
          var options = [];
          try { options = JSON.parse(f.OPCOES_JSON || '[]'); } catch (e) { options = []; }
          node = el('select', { id: id2 }, [el('option', { value: '', text: '' })].concat((Array.isArray(options) ? options : []).map(function (o) {
            return el('option', { value: String(o), text: String(o) });
          })));
        } else {
          node = input(id2, { maxlength: '500', inputmode: tipo === 'NUMERO' ? 'decimal' : null, placeholder: tipo === 'DATA' ? 'dd/mm/aaaa' : null });
        }
        node.value = textOf(f.VALOR);
        box.appendChild(field(textOf(f.NOME) + (flagOf(f.OBRIGATORIO) ? ' *' : ''), node));
      });
      box.hidden = state.customFields.length === 0;
    }, function () {});
  }

  function saveCustomValues(id) {
    if (!state.customFields.length || !id) return Promise.resolve();
    var valores = state.customFields.map(function (f) {
      var node = $('product-custom-' + f.ID_CAMPO);
      return { idCampo: Number(f.ID_CAMPO), valor: node ? node.value.trim() : '' };
    });
    // Resolves with the failure's text: the product itself is saved by then.
    return api().invoke('catalog-custom-values-save', { idRegistro: Number(id), valores: valores }).then(function () {
      return '';
    }, function (error) {
      return errorText(error);
    });
  }

  // ---- kit ----

  function drawKit() {
    var body = $('kit-components-body');
    body.textContent = '';
    if (!state.kit.length) {
      body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '3', text: TEXT.noComponents })]));
      return;
    }
    state.kit.forEach(function (c, i) {
      body.appendChild(el('tr', { 'data-index': String(i) }, [
        el('td', { text: c.nome }),
        el('td', { className: 'col-num', text: numberField(c.quantidade) }),
        el('td', {}, [el('button', { type: 'button', 'data-kit-remove': String(i), className: 'btn-small danger', text: 'Remover' })])
      ]));
    });
  }

  function loadKit(id) {
    return api().invoke('product-kit-get', Number(id)).then(function (rows) {
      state.kit = (Array.isArray(rows) ? rows : []).map(function (r) {
        return { id: Number(r.ID_COMPONENTE), nome: textOf(r.COMPONENTE_NOME), quantidade: Number(r.QUANTIDADE) || 0 };
      });
      drawKit();
    }, function (error) { toast(errorText(error), 'error'); });
  }

  var kitTimer = null;
  function searchComponents() {
    clearTimeout(kitTimer);
    var term = $('kit-component-search').value.trim();
    state.kitPick = null;
    var list = $('kit-component-results');
    if (!term) {
      list.hidden = true;
      return;
    }
    kitTimer = setTimeout(function () {
      api().invoke('pdv-search-products', term).then(function (rows) {
        list.textContent = '';
        (Array.isArray(rows) ? rows : []).forEach(function (r) {
          list.appendChild(el('li', { 'data-id': String(r.ID), tabindex: '0', 'data-own-enter': '', text: textOf(r.DESCRICAO) + (r.CODIGO_BARRAS ? ' (' + textOf(r.CODIGO_BARRAS) + ')' : '') }));
        });
        list.hidden = !list.children.length;
        list._rows = rows;
      }, function () { list.hidden = true; });
    }, SEARCH_DELAY_MS);
  }

  function pickComponent(li) {
    var rows = $('kit-component-results')._rows || [];
    var id = Number(li.getAttribute('data-id'));
    rows.forEach(function (r) { if (Number(r.ID) === id) state.kitPick = { id: id, nome: textOf(r.DESCRICAO) }; });
    $('kit-component-search').value = state.kitPick ? state.kitPick.nome : '';
    $('kit-component-results').hidden = true;
    $('kit-component-qty').focus();
    $('kit-component-qty').select();
  }

  function addComponent() {
    if (!state.kitPick) {
      toast(TEXT.kitPick, 'warning');
      $('kit-component-search').focus();
      return;
    }
    var q = window.ProductPricing.parseAmount($('kit-component-qty').value);
    if (!isFinite(q) || q <= 0) {
      toast(TEXT.kitQuantity, 'warning');
      $('kit-component-qty').focus();
      return;
    }
    // Stock keeps three decimals: a fourth is refused, never cut.
    var typed = window.QvNumber.quantity($('kit-component-qty').value);
    if (!typed.ok) {
      toast(typed.error, 'warning');
      $('kit-component-qty').focus();
      return;
    }
    if (Number($('product-id').value) === state.kitPick.id) {
      toast(TEXT.kitSelf, 'error');
      return;
    }
    var found = state.kit.filter(function (c) { return c.id === state.kitPick.id; })[0];
    if (found) found.quantidade = q;
    else state.kit.push({ id: state.kitPick.id, nome: state.kitPick.nome, quantidade: q });
    state.kitPick = null;
    $('kit-component-search').value = '';
    $('kit-component-qty').value = '1';
    drawKit();
  }

  function saveKit() {
    var id = Number($('product-id').value);
    if (!id) return;
    api().invoke('product-kit-save', {
      productId: id,
      componentes: state.kit.map(function (c) { return { componentId: c.id, quantidade: c.quantidade }; })
    }).then(function () {
      toast(TEXT.kitSaved, 'success');
      loadKit(id);
      reloadList();
    }, function (error) { toast(errorText(error), 'error'); });
  }

  // ---- variations ----

  function drawVariations() {
    var body = $('variations-body');
    body.textContent = '';
    if (!state.variations.length) {
      body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '7', text: TEXT.noVariations })]));
      return;
    }
    state.variations.forEach(function (v) {
      body.appendChild(el('tr', { 'data-id': String(v.ID) }, [
        el('td', { text: textOf(v.COR) }), el('td', { text: textOf(v.TAMANHO) }), el('td', { text: textOf(v.SKU) }),
        el('td', { text: textOf(v.CODIGO_BARRAS) }),
        el('td', { className: 'col-num', text: v.PRECO_VENDA === null || v.PRECO_VENDA === undefined ? '(do produto)' : brl(v.PRECO_VENDA) }),
        el('td', { className: 'col-num', text: window.QvFormat.quantity(v.ESTOQUE_ATUAL) }),
        el('td', {}, [el('button', { type: 'button', 'data-variation-remove': String(v.ID), className: 'btn-small danger', text: 'Remover' })])
      ]));
    });
  }

  function loadVariations(id) {
    return api().invoke('product-variations-list', Number(id)).then(function (rows) {
      state.variations = Array.isArray(rows) ? rows : [];
      drawVariations();
    }, function (error) { toast(errorText(error), 'error'); });
  }

  function addVariation() {
    var id = Number($('product-id').value);
    if (!id) return;
    var v = {
      productId: id,
      cor: $('variation-cor').value.trim(),
      tamanho: $('variation-tamanho').value.trim(),
      sku: $('variation-sku').value.trim(),
      codigo_barras: $('variation-codigo-barras').value.trim(),
      preco_venda: $('variation-preco').value.trim(),
      estoque_atual: 0
    };
    if (!v.cor && !v.tamanho && !v.sku) {
      toast(TEXT.variationNeeds, 'warning');
      $('variation-cor').focus();
      return;
    }
    var stock = $('variation-estoque').value.trim();
    if (stock !== '' && !/^-?\d+$/.test(stock)) {
      toast(TEXT.variationStock, 'warning');
      $('variation-estoque').focus();
      return;
    }
    if (stock !== '') v.estoque_atual = Number(stock);
    var price = $('variation-preco').value.trim();
    if (price !== '' && !isFinite(window.ProductPricing.parseAmount(price))) {
      toast(TEXT.money, 'warning');
      $('variation-preco').focus();
      return;
    }
    api().invoke('product-variations-save', v).then(function () {
      ['variation-cor', 'variation-tamanho', 'variation-sku', 'variation-codigo-barras', 'variation-preco', 'variation-estoque'].forEach(function (k) { $(k).value = ''; });
      toast(TEXT.variationSaved, 'success');
      loadVariations(id);
      $('variation-cor').focus();
    }, function (error) { toast(errorText(error), 'error'); });
  }

  // ---- delete and activation ----

  function setActive(row, active) {
    return api().invoke('db-set-product-active', { id: Number(row.ID), ativo: active ? 1 : 0 }).then(function () {
      toast(active ? TEXT.reactivated : TEXT.deactivated, 'success');
      return reloadList();
    });
  }

  function removeProduct(row) {
    dialog.confirm(TEXT.deleteAsk, { title: 'Excluir item', yesLabel: 'Excluir' }).then(function (yes) {
      if (!yes) return;
      return api().invoke('db-delete-product', Number(row.ID)).then(function () {
        toast(TEXT.deleted, 'success');
        return reloadList();
      }, function (error) {
        var message = errorText(error);
        if (message.indexOf('PRODUTO_COM_HISTORICO') < 0) throw error;
        return dialog.confirm(TEXT.historyAsk, { title: 'Produto com histórico', yesLabel: 'Inativar' }).then(function (again) {
          if (again) return setActive(row, false);
        });
      });
    }).catch(function (error) { toast(errorText(error), 'error'); });
  }

  function toggleProduct(row) {
    var active = Number(row.ATIVO === undefined || row.ATIVO === null ? 1 : row.ATIVO) !== 0;
    dialog.confirm(active ? TEXT.deactivateAsk : TEXT.reactivateAsk, { title: active ? 'Inativar item' : 'Reativar item', yesLabel: active ? 'Inativar' : 'Reativar' }).then(function (yes) {
      if (yes) return setActive(row, !active);
    }).catch(function (error) { toast(errorText(error), 'error'); });
  }

  // ---- wiring ----

  function wire() {
    $('btn-new-product').addEventListener('click', function () { openDialog(null); });
    $('product-search').addEventListener('input', scheduleSearch);
    $('product-search').addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        clearTimeout(state.searchTimer);
        reloadList();
      }
    });
    $('product-status-filter').addEventListener('change', reloadList);
    $('product-group-filter').addEventListener('change', reloadList);
    $('btn-product-bulk-edit').addEventListener('click', function () {
      if (window.ProductBulkEdit && typeof window.ProductBulkEdit.open === 'function') window.ProductBulkEdit.open();
    });
    $('products-body').addEventListener('click', function (e) {
      var button = e.target.closest('button[data-action]');
      if (!button) return;
      var row = rowById(button.closest('tr').getAttribute('data-id'));
      if (!row) return;
      var action = button.getAttribute('data-action');
      if (action === 'edit') openDialog(row);
      else if (action === 'toggle') toggleProduct(row);
      else if (action === 'delete') removeProduct(row);
    });
    $('products-body').addEventListener('dblclick', function (e) {
      var tr = e.target.closest('tr[data-id]');
      if (tr && !e.target.closest('button')) openDialog(rowById(tr.getAttribute('data-id')));
    });
    var wrap = $('products-table-wrap');
    wrap.addEventListener('scroll', function () {
      if (wrap.scrollTop + wrap.clientHeight >= wrap.scrollHeight - 400) loadMore();
    });

    var modal = $('product-modal');
    modal.querySelector('.product-tabs').addEventListener('click', function (e) {
      var b = e.target.closest('[data-product-tab]');
      if (b) showTab(b.getAttribute('data-product-tab'));
    });
    $('product-form').addEventListener('submit', function (e) {
      e.preventDefault();
      save();
    });
    // Enter saves from any field but the notes and the pickers (the page's
    // dialog keeper does the same when it is there).
    $('product-form').addEventListener('keydown', function (e) {
      if (frame() || e.key !== 'Enter' || e.defaultPrevented) return;
      var t = e.target;
      if (t.tagName === 'TEXTAREA' || t.tagName === 'BUTTON' || t.closest('.pm-when-saved') || t.type === 'file') return;
      e.preventDefault();
      save();
    });
    modal.addEventListener('keydown', function (e) {
      if (!frame() && e.key === 'Escape' && isOpen() && !document.querySelector('.gestao-ask')) {
        e.preventDefault();
        closeDialog();
      }
    });
    $('btn-product-cancel').addEventListener('click', closeDialog);
    $('btn-product-print-label').addEventListener('click', printLabel);
    $('btn-product-close').addEventListener('click', closeDialog);
    $('btn-product-new-group').addEventListener('click', newGroup);
    $('product-imagem').addEventListener('change', function () { readImage(this.files && this.files[0]); });
    $('btn-product-image-clear').addEventListener('click', function () {
      state.image = '';
      state.imageTouched = true;
      $('product-imagem').value = '';
      showImage();
    });
    $('fiscal-temIs').addEventListener('change', syncSelectiveTax);
    $('kit-component-search').addEventListener('input', searchComponents);
    $('kit-component-search').addEventListener('keydown', function (e) {
      var list = $('kit-component-results');
      if (e.key === 'Enter') {
        e.preventDefault();
        if (!list.hidden && list.firstChild) pickComponent(list.firstChild);
      } else if (e.key === 'ArrowDown' && !list.hidden && list.firstChild) {
        e.preventDefault();
        list.firstChild.focus();
      }
    });
    $('kit-component-results').addEventListener('click', function (e) {
      var li = e.target.closest('li[data-id]');
      if (li) pickComponent(li);
    });
    $('kit-component-results').addEventListener('keydown', function (e) {
      var li = e.target.closest('li[data-id]');
      if (!li) return;
      if (e.key === 'Enter') { e.preventDefault(); pickComponent(li); }
      else if (e.key === 'ArrowDown' && li.nextSibling) { e.preventDefault(); li.nextSibling.focus(); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); (li.previousSibling || $('kit-component-search')).focus(); }
    });
    $('kit-component-qty').addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); addComponent(); }
    });
    $('btn-kit-add').addEventListener('click', addComponent);
    $('btn-kit-save').addEventListener('click', saveKit);
    $('kit-components-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-kit-remove]');
      if (!b) return;
      state.kit.splice(Number(b.getAttribute('data-kit-remove')), 1);
      drawKit();
    });
    $('btn-variation-add').addEventListener('click', addVariation);
    ['variation-cor', 'variation-tamanho', 'variation-sku', 'variation-codigo-barras', 'variation-preco', 'variation-estoque'].forEach(function (k) {
      $(k).addEventListener('keydown', function (e) {
        if (e.key === 'Enter') { e.preventDefault(); addVariation(); }
      });
    });
    $('variations-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-variation-remove]');
      if (!b) return;
      api().invoke('product-variations-delete', Number(b.getAttribute('data-variation-remove'))).then(function () {
        toast(TEXT.variationRemoved, 'success');
        loadVariations(Number($('product-id').value));
      }, function (error) { toast(errorText(error), 'error'); });
    });
  }

  // Builds the register in its container (the product sub-tab of the page)
  // and draws the list; later calls only reload it.
  function mount(container) {
    var box = container && container.nodeType === 1 ? container : $('tab-content-produtos');
    if (!box) return;
    if (!state.mounted) {
      listMarkup(box);
      modalMarkup();
      state.pricing = window.ProductPricing.attach({
        cost: 'product-preco-custo', sale: 'product-preco-venda', percent: 'product-margem-pct', amount: 'product-margem-valor', hint: 'product-pricing-hint'
      });
      state.mounted = true;
      wire();
      if (window.ProductFiscalAssist) window.ProductFiscalAssist.attach();
      $('product-status-filter').value = 'ativos';
    }
    loadGroups();
    return reloadList();
  }

  window.reloadProductsList = function () { return reloadList(); };

  window.GestaoProducts = {
    TEXT: TEXT,
    FISCAL_FIELDS: FISCAL_FIELDS,
    mount: mount,
    show: mount,
    reload: reloadList,
    openNew: function () { openDialog(null); },
    openEdit: function (id) {
      var row = rowById(id);
      if (row) openDialog(row);
    },
    isOpen: isOpen,
    fiscalFromRow: fiscalFromRow,
    fiscalObject: fiscalObject
  };
})();
