// The bulk product editor ("Alteração em Massa no Estoque"): conditions on
// columns, the fields to change, an obligatory preview ("Antes → Depois")
// and one all-or-nothing apply. The page sends only what the user filled;
// the back end reads it again on the apply and recomputes every product.
(function () {
  'use strict';

  var TEXT = {
    title: 'Alteração em Massa no Estoque',
    needPreview: 'Gere a pré-visualização antes de aplicar.',
    noMatch: 'Nenhum produto corresponde aos filtros.',
    confirmAll: 'Nenhum filtro informado: a alteração valerá para TODOS os produtos. Marque para confirmar.',
    applyAsk: 'Aplicar a alteração a {n} produto(s)? Esta ação não pode ser desfeita.',
    failed: 'Erro ao aplicar alteração em massa (rollback executado): ',
    previewFailed: 'Erro na pré-visualização: ',
    unchanged: '(já está com o valor desejado)',
    skipped: 'Ignorado: ',
    noActions: 'Informe ao menos um campo a alterar.',
    backup: 'Fazer backup local agora',
    backupBusy: 'Gerando backup completo do banco de dados, aguarde...',
    backupFailed: 'Falha ao gerar o backup completo.'
  };
  // Above this many products the editor offers a full backup before applying.
  var LARGE_BATCH = 500;

  var FILTER_FIELDS = [
    ['DESCRICAO', 'Descrição', 'text'], ['CODIGO_BARRAS', 'Código de barras', 'text'], ['COD_FABRICANTE', 'Código do fabricante', 'text'],
    ['TIPO', 'Tipo', 'text'], ['ATIVO', 'Situação (1 ativo, 0 inativo)', 'num'], ['ID_GRUPO', 'Grupo', 'group'],
    ['ID_FORNECEDOR', 'Fornecedor (código)', 'num'], ['FAMILIA', 'Família', 'text'], ['UNIDADE_SAIDA', 'Unidade de saída', 'text'],
    ['PRECO_VENDA', 'Preço de venda', 'num'], ['PRECO_CUSTO', 'Preço de custo', 'num'], ['MARGEM_LUCRO', 'Margem de lucro', 'num'],
    ['ESTOQUE_ATUAL', 'Estoque atual', 'num'], ['NCM', 'NCM', 'text'], ['CEST', 'CEST', 'text'], ['CSOSN', 'CSOSN', 'text'],
    ['CST_ICMS', 'CST ICMS', 'text'], ['CFOP_INTERNO', 'CFOP interno', 'text'], ['CFOP_EXTERNO', 'CFOP externo', 'text'],
    ['CST_PIS', 'CST PIS', 'text'], ['CST_COFINS', 'CST COFINS', 'text'], ['TIPO_ITEM_SPED', 'Tipo SPED', 'text'],
    ['CST_IBS_CBS', 'CST IBS/CBS', 'text'], ['CCLASS_TRIB', 'cClassTrib', 'text'], ['ORIGEM_MERCADORIA', 'Origem', 'num']
  ];

  var OPERATORS = [
    ['eq', 'igual a'], ['neq', 'diferente de'], ['lt', 'menor que'], ['lte', 'menor ou igual a'], ['gt', 'maior que'],
    ['gte', 'maior ou igual a'], ['between', 'entre'], ['contains', 'contém'], ['starts_with', 'começa com'],
    ['is_blank', 'está vazio'], ['is_not_blank', 'não está vazio'], ['below_min', 'abaixo do mínimo'], ['eq_tree', 'grupo e subgrupos']
  ];

  // The change set: key, label, kind, options.
  var ACTION_FIELDS = [
    ['Geral', [
      ['tipo', 'Tipo', 'select', [['Produto', 'Produto'], ['Serviço', 'Serviço']]],
      ['ativo', 'Situação', 'select', [['1', 'Ativo'], ['0', 'Inativo']]],
      ['idGrupo', 'Grupo', 'group'],
      ['idFornecedor', 'Fornecedor', 'supplier'],
      ['familia', 'Família', 'text'],
      ['unidadeSaida', 'Unid. Saída', 'text'],
      ['unidadeEntrada', 'Unid. Entrada', 'text'],
      ['vendaFracionada', 'Venda Fracionada', 'select', [['1', 'Sim'], ['0', 'Não']]],
      ['ehPesavel', 'Pesável', 'select', [['1', 'Sim'], ['0', 'Não']]],
      ['controlaValidade', 'Controla Validade', 'select', [['1', 'Sim'], ['0', 'Não']]],
      ['controlaSerie', 'Controla Série', 'select', [['1', 'Sim'], ['0', 'Não']]]
    ]],
    ['Fiscal', [
      ['ncm', 'NCM', 'text'], ['cest', 'CEST (__CLEAR__ limpa)', 'text'], ['csosn', 'CSOSN', 'text'], ['cstIcms', 'CST ICMS', 'text'],
      ['aliquotaIcms', 'Alíq. ICMS', 'text'], ['origemMercadoria', 'Origem', 'select', [['0', '0'], ['1', '1'], ['2', '2'], ['3', '3'], ['5', '5']]],
      ['cfopInterno', 'CFOP Interno', 'text'], ['cfopExterno', 'CFOP Externo', 'text'], ['unidadeTributavel', 'Unid. Tributável', 'text'],
      ['cstPis', 'CST PIS', 'text'], ['aliquotaPis', 'Alíq. PIS', 'text'], ['cstCofins', 'CST COFINS', 'text'], ['aliquotaCofins', 'Alíq. COFINS', 'text'],
      ['cstIpi', 'CST IPI', 'text'], ['enqIpi', 'Enq. IPI', 'text'], ['aliquotaFcp', 'Alíq. FCP', 'text'],
      ['tipoItemSped', 'Tipo SPED', 'select', [['00', '00'], ['01', '01'], ['04', '04'], ['07', '07'], ['09', '09']]],
      ['cbenef', 'cBenef (__CLEAR__ limpa)', 'text'], ['cstIbsCbs', 'CST IBS/CBS', 'text'], ['cclassTrib', 'cClassTrib', 'text'],
      ['reducaoAliquota', 'Redução RTC', 'text'], ['aliquotaCbs', 'Alíq. CBS', 'text'], ['aliquotaIbsUf', 'Alíq. IBS UF', 'text'],
      ['aliquotaIbsMun', 'Alíq. IBS Mun.', 'text'], ['servicoCtribNac', 'cTribNac', 'text'], ['servicoNbs', 'NBS', 'text'],
      ['servicoAliquotaIss', 'Alíq. ISS', 'text']
    ]],
    ['Preços e estoque', [
      ['precoVenda', 'Preço Venda', 'price', true],
      ['precoCusto', 'Preço Custo', 'price', false],
      ['margemLucro', 'Margem Lucro (%)', 'text'],
      ['recalcularVendaPorMargem', 'Recalcular venda pela margem', 'tick'],
      ['precoAtacadoDescPct', 'Preço Atacado (desconto %)', 'text'],
      ['qtdPrecoAtacado', 'Qtd. Atacado', 'text'],
      ['utilizarPrecoAtacado', 'Usar Atacado', 'select', [['1', 'Sim'], ['0', 'Não']]],
      ['precoIfoodAcrescimoPct', 'Preço iFood (acréscimo %)', 'text'],
      ['comissao', 'Comissão (%)', 'text'],
      ['estoqueMinimo', 'Est. Mínimo', 'text'],
      ['estoqueIdeal', 'Est. Ideal', 'text'],
      ['zerarEstoqueNegativo', 'Zerar estoque negativo', 'tick']
    ]]
  ];

  var SHORTCUTS = [
    ['Sem tipo → Produto', [['TIPO', 'is_blank', '']], { tipo: 'Produto' }],
    ['Sem tipo → Serviço', [['TIPO', 'is_blank', '']], { tipo: 'Serviço' }],
    ['CSOSN 101 → 102', [['CSOSN', 'eq', '101']], { csosn: '102' }],
    ['Ativos: venda +5% (final ,90)', [['ATIVO', 'eq', '1']], { precoVenda: { mode: 'percent', value: '5', rounding: 'end_90' } }],
    ['Sem CFOP → 5102/6102', [['CFOP_INTERNO', 'is_blank', '']], { cfopInterno: '5102', cfopExterno: '6102' }],
    ['Estoque negativo → zerar', [['ESTOQUE_ATUAL', 'lt', '0']], { zerarEstoqueNegativo: 1 }]
  ];

  var state = { groups: [], suppliers: [], preview: null, seq: 0 };

  function $(id) { return document.getElementById(id); }
  function api() { return window.api; }
  function toast(m, k) { if (typeof window.showToast === 'function') window.showToast(m, k || 'info'); }
  function errorText(e) { return (e && (e.message || String(e)) || '').replace(/^Error:\s*/, ''); }
  // The back end's refusals inside the transaction arrive wrapped in the
  // database error's text; the user needs the reason only.
  function reasonOf(e) { return errorText(e).replace(/^erro Firebird:\s*/, '').replace(/^error:\s*/, ''); }
  function textOf(v) { return v === null || v === undefined ? '' : String(v).trim(); }

  var el = window.GestaoParts.el;

  function options(list) { return list.map(function (o) { return el('option', { value: o[0], text: o[1] }); }); }
  function groupOptions() {
    return state.groups.map(function (g) { return [String(g.ID), textOf(g.CAMINHO) || textOf(g.NOME)]; });
  }

  function actionInput(a) {
    var id = 'bulk-action-' + a[0];
    if (a[2] === 'select') return el('select', { id: id }, options([['', '— não alterar —']].concat(a[3])));
    if (a[2] === 'group') return el('select', { id: id, 'data-kind': 'group' }, options([['', '— não alterar —'], ['__CLEAR__', '— Remover grupo —']].concat(groupOptions())));
    if (a[2] === 'supplier') {
      return el('select', { id: id, 'data-kind': 'supplier' }, options([['', '— não alterar —'], ['__CLEAR__', '— Remover fornecedor —']].concat(state.suppliers.map(function (s) {
        return [String(s.ID), textOf(s.NOME_FANTASIA) || textOf(s.RAZAO_SOCIAL) || ('#' + s.ID)];
      }))));
    }
    if (a[2] === 'tick') return el('input', { id: id, type: 'checkbox' });
    if (a[2] === 'price') {
      var modes = [['', '— não alterar —'], ['percent', 'Percentual (%)'], ['fixed_delta', 'Somar valor (R$)'], ['set_value', 'Definir valor (R$)']];
      var roundings = [['none', 'Centavos'], ['integer', 'Inteiro']];
      if (a[3]) {
        modes.push(['from_cost_margin', 'Custo + margem (%)']);
        roundings.push(['end_90', 'Final ,90'], ['end_99', 'Final ,99']);
      }
      return el('span', { className: 'bulk-price' }, [
        el('select', { id: id + '-mode', 'aria-label': a[1] + ' — modo' }, options(modes)),
        el('input', { id: id + '-value', type: 'text', inputmode: 'decimal', 'aria-label': a[1] + ' — valor', autocomplete: 'off' }),
        el('select', { id: id + '-rounding', 'aria-label': a[1] + ' — arredondamento' }, options(roundings))
      ]);
    }
    return el('input', { id: id, type: 'text', autocomplete: 'off' });
  }

  function markup(box) {
    box.textContent = '';
    // The fiscal fields are many and seldom used: their group starts folded.
    var actions = el('div', { className: 'bulk-actions', id: 'bulk-actions' }, ACTION_FIELDS.map(function (group) {
      var fields = group[1].map(function (a) {
        return el('label', { className: a[2] === 'tick' ? 'pm-check' : a[2] === 'price' ? 'form-field bulk-price-field' : 'form-field' }, a[2] === 'tick'
          ? [actionInput(a), el('span', { text: a[1] })]
          : [el('span', { text: a[1] }), actionInput(a)]);
      });
      if (group[0] === 'Fiscal') {
        return el('details', { className: 'bulk-fold', id: 'bulk-fiscal' }, [el('summary', { text: 'Fiscal' }), el('div', { className: 'bulk-group' }, fields)]);
      }
      return el('fieldset', { className: 'bulk-group' }, [el('legend', { text: group[0] })].concat(fields));
    }));
    box.appendChild(el('div', { className: 'bulk-editor', id: 'bulk-editor' }, [
      el('h3', { text: TEXT.title }),
      el('div', { className: 'bulk-shortcuts', id: 'bulk-shortcuts' }, SHORTCUTS.map(function (s, i) {
        return el('button', { type: 'button', 'data-shortcut': String(i), className: 'btn-small', text: s[0] });
      })),
      el('fieldset', { className: 'bulk-group' }, [el('legend', { text: 'Filtros' }), el('div', { id: 'bulk-filters' }),
        el('button', { type: 'button', id: 'btn-bulk-add-filter', className: 'btn-small', text: '+ Filtro' })]),
      actions,
      el('div', { className: 'bulk-buttons' }, [
        el('button', { type: 'button', id: 'btn-bulk-preview', className: 'btn-secondary', text: 'Pré-visualizar' }),
        el('label', { className: 'pm-check', id: 'bulk-confirm-all-box', hidden: true }, [el('input', { id: 'bulk-confirm-all', type: 'checkbox' }), el('span', { text: TEXT.confirmAll })]),
        el('button', { type: 'button', id: 'btn-bulk-apply', className: 'btn-primary', disabled: true, text: 'Aplicar alteração' }),
        el('button', { type: 'button', id: 'btn-bulk-clear', text: 'Limpar' })
      ]),
      el('div', { id: 'bulk-summary', className: 'bulk-summary', role: 'status' }),
      el('ul', { id: 'bulk-warnings', className: 'bulk-warnings' }),
      el('button', { type: 'button', id: 'btn-bulk-backup', className: 'btn-secondary', hidden: true, text: TEXT.backup }),
      el('div', { id: 'bulk-sample', className: 'bulk-sample' }),
      el('div', { id: 'bulk-result', className: 'bulk-result', role: 'status' })
    ]));
  }

  function filterRow(f) {
    var field = el('select', { className: 'bulk-filter-field', 'aria-label': 'Campo' }, options([['', '— campo —']].concat(FILTER_FIELDS.map(function (x) { return [x[0], x[1]]; }))));
    var op = el('select', { className: 'bulk-filter-op', 'aria-label': 'Operador' }, options(OPERATORS));
    var value = el('input', { className: 'bulk-filter-value', type: 'text', 'aria-label': 'Valor', autocomplete: 'off' });
    var group = el('select', { className: 'bulk-filter-group', 'aria-label': 'Grupo', hidden: true }, options([['', '— grupo —']].concat(groupOptions())));
    var valueTo = el('input', { className: 'bulk-filter-value-to', type: 'text', 'aria-label': 'Até', placeholder: 'até', autocomplete: 'off', hidden: true });
    var remove = el('button', { type: 'button', className: 'btn-small danger bulk-filter-remove', 'aria-label': 'Remover filtro', text: '×' });
    var row = el('div', { className: 'bulk-filter' }, [field, op, value, group, valueTo, remove]);
    var sync = function () {
      var isGroup = field.value === 'ID_GRUPO';
      group.hidden = !isGroup;
      value.hidden = isGroup || /^(is_blank|is_not_blank|below_min)$/.test(op.value);
      valueTo.hidden = op.value !== 'between';
    };
    field.addEventListener('change', function () {
      if (field.value === 'ID_GRUPO') op.value = 'eq_tree';
      sync();
    });
    op.addEventListener('change', sync);
    if (f) {
      field.value = f[0];
      op.value = f[1];
      if (f[0] === 'ID_GRUPO') group.value = String(f[2]);
      else value.value = f[2] === undefined || f[2] === null ? '' : String(f[2]);
      if (f[3] !== undefined) valueTo.value = String(f[3]);
    } else op.value = 'eq';
    sync();
    return row;
  }

  function addFilter(f) {
    $('bulk-filters').appendChild(filterRow(f));
    invalidate();
  }

  function filters() {
    var out = [];
    $('bulk-filters').querySelectorAll('.bulk-filter').forEach(function (row) {
      var field = row.querySelector('.bulk-filter-field').value;
      if (!field) return;
      var op = row.querySelector('.bulk-filter-op').value;
      var value = field === 'ID_GRUPO' ? row.querySelector('.bulk-filter-group').value : row.querySelector('.bulk-filter-value').value.trim();
      var to = row.querySelector('.bulk-filter-value-to').value.trim();
      out.push({ field: field, op: op, value: value === '' ? null : value, valueTo: op === 'between' && to !== '' ? to : null });
    });
    return out;
  }

  function actions() {
    var out = {};
    ACTION_FIELDS.forEach(function (group) {
      group[1].forEach(function (a) {
        var id = 'bulk-action-' + a[0];
        if (a[2] === 'tick') {
          if ($(id).checked) out[a[0]] = 1;
        } else if (a[2] === 'price') {
          var mode = $(id + '-mode').value;
          if (mode) out[a[0]] = { mode: mode, value: $(id + '-value').value.trim(), rounding: $(id + '-rounding').value };
        } else {
          var v = $(id).value.trim();
          if (v !== '') out[a[0]] = v;
        }
      });
    });
    return out;
  }

  function setActions(values) {
    ACTION_FIELDS.forEach(function (group) {
      group[1].forEach(function (a) {
        var id = 'bulk-action-' + a[0];
        var v = values[a[0]];
        if (a[2] === 'tick') $(id).checked = !!v;
        else if (a[2] === 'price') {
          $(id + '-mode').value = v ? v.mode : '';
          $(id + '-value').value = v ? v.value : '';
          $(id + '-rounding').value = v ? v.rounding || 'none' : 'none';
        } else $(id).value = v === undefined ? '' : String(v);
      });
    });
  }

  function payload() {
    return { filters: filters(), actions: actions(), confirmAll: !$('bulk-confirm-all-box').hidden && $('bulk-confirm-all').checked };
  }

  // Any change to the request makes the last preview stale.
  function invalidate() {
    state.preview = null;
    state.seq++;
    $('btn-bulk-apply').disabled = true;
  }

  function syncApply() {
    var p = state.preview;
    var box = $('bulk-confirm-all-box');
    box.hidden = !p || p.hasFilter !== false;
    $('btn-bulk-apply').disabled = !p || !(p.totalMatched > 0) || (p.hasFilter === false && !$('bulk-confirm-all').checked);
  }

  function drawPreview(p) {
    $('bulk-summary').textContent = 'Produtos encontrados: ' + (p.totalMatched || 0) + ' · Amostra: ' + (p.sampleSize || 0) +
      (p.skippedInSample ? ' · Ignorados na amostra: ' + p.skippedInSample : '');
    var warnings = $('bulk-warnings');
    warnings.textContent = '';
    (Array.isArray(p.warnings) ? p.warnings : []).forEach(function (w) { warnings.appendChild(el('li', { text: String(w) })); });
    $('btn-bulk-backup').hidden = !(p.totalMatched > LARGE_BATCH);
    var sample = $('bulk-sample');
    sample.textContent = '';
    if (!(p.totalMatched > 0)) sample.appendChild(el('p', { className: 'empty-row', text: TEXT.noMatch }));
    (Array.isArray(p.sample) ? p.sample : []).forEach(function (item) {
      var changes = Array.isArray(item.changes) ? item.changes : [];
      var lines = changes.map(function (c) {
        return el('li', { className: 'bulk-change', 'data-field': textOf(c.field) }, [
          el('strong', { text: textOf(c.label) + ': ' }), el('span', { className: 'before', text: textOf(c.before) }), ' → ',
          el('span', { className: 'after', text: textOf(c.after) })
        ]);
      });
      if (item.skippedReason) lines.push(el('li', { className: 'bulk-skipped', text: TEXT.skipped + textOf(item.skippedReason) }));
      if (!lines.length) lines.push(el('li', { className: 'bulk-same', text: TEXT.unchanged }));
      sample.appendChild(el('div', { className: 'bulk-item', 'data-id': String(item.id) }, [
        el('div', { className: 'bulk-item-head', text: '#' + item.id + ' ' + textOf(item.descricao) + (item.codigoBarras ? ' (' + textOf(item.codigoBarras) + ')' : '') }),
        el('ul', {}, lines)
      ]));
    });
  }

  // keepResult: the preview that follows an apply leaves its counts shown.
  function preview(keepResult) {
    var seq = ++state.seq;
    state.preview = null;
    $('btn-bulk-apply').disabled = true;
    if (keepResult !== true) $('bulk-result').textContent = '';
    return api().invoke('products-bulk-preview', payload()).then(function (p) {
      if (seq !== state.seq) return;
      state.preview = p || {};
      drawPreview(state.preview);
      syncApply();
    }, function (e) {
      if (seq !== state.seq) return;
      $('bulk-summary').textContent = '';
      $('bulk-sample').textContent = '';
      toast(TEXT.previewFailed + reasonOf(e), 'error');
    });
  }

  function confirmAsk(text) {
    return window.GestaoDialog.confirm(text, { title: TEXT.title, yesLabel: 'Aplicar' });
  }

  function apply() {
    var p = state.preview;
    if (!p || !(p.totalMatched > 0)) {
      toast(TEXT.needPreview, 'warning');
      return;
    }
    var body = payload();
    var button = $('btn-bulk-apply');
    confirmAsk(TEXT.applyAsk.replace('{n}', String(p.totalMatched))).then(function (yes) {
      if (!yes) return;
      button.disabled = true;
      return api().invoke('products-bulk-apply', body).then(function (r) {
        r = r || {};
        var text = 'Produtos atualizados: ' + (r.updatedCount || 0) + (r.skippedCount > 0 ? ' · Sem alteração: ' + r.skippedCount : '') +
          ' · Tempo: ' + (r.durationMs || 0) + ' ms';
        $('bulk-result').textContent = text;
        toast(text, 'success');
        if (typeof window.reloadProductsList === 'function') window.reloadProductsList();
        return preview(true);
      }, function (e) {
        var message = TEXT.failed + reasonOf(e);
        $('bulk-result').textContent = message;
        toast(message, 'error');
        syncApply();
      });
    });
  }

  // The full backup of the settings' backup tab, before a large change.
  function backupNow() {
    var button = $('btn-bulk-backup');
    button.disabled = true;
    $('bulk-result').textContent = TEXT.backupBusy;
    Promise.resolve().then(function () { return window.api.invoke('backup-unificado', {}); }).then(
      function (reply) {
        var ok = reply && reply.success === true;
        var message = reply && reply.message ? String(reply.message) : TEXT.backupFailed;
        $('bulk-result').textContent = message;
        toast(message, ok ? 'success' : 'error');
      },
      function (error) {
        var message = error && error.message ? error.message : TEXT.backupFailed;
        $('bulk-result').textContent = message;
        toast(message, 'error');
      }
    ).then(function () { button.disabled = false; });
  }

  function clearAll() {
    $('bulk-filters').textContent = '';
    setActions({});
    $('bulk-confirm-all').checked = false;
    $('bulk-summary').textContent = '';
    $('bulk-warnings').textContent = '';
    $('btn-bulk-backup').hidden = true;
    $('bulk-sample').textContent = '';
    $('bulk-result').textContent = '';
    invalidate();
    syncApply();
  }

  function useShortcut(i) {
    var s = SHORTCUTS[i];
    clearAll();
    s[1].forEach(function (f) { addFilter(f); });
    setActions(s[2]);
    preview();
  }

  function wire() {
    var editor = $('bulk-editor');
    editor.addEventListener('input', function (e) { if (!e.target.closest('#bulk-confirm-all-box')) invalidate(); });
    editor.addEventListener('change', function (e) {
      if (e.target.id === 'bulk-confirm-all') syncApply();
      else invalidate();
    });
    $('bulk-filters').addEventListener('click', function (e) {
      var b = e.target.closest('.bulk-filter-remove');
      if (!b) return;
      b.closest('.bulk-filter').remove();
      invalidate();
    });
    $('btn-bulk-add-filter').addEventListener('click', function () { addFilter(null); });
    $('btn-bulk-backup').addEventListener('click', backupNow);
    $('btn-bulk-preview').addEventListener('click', function () { preview(); });
    $('btn-bulk-apply').addEventListener('click', apply);
    $('btn-bulk-clear').addEventListener('click', clearAll);
    $('bulk-shortcuts').addEventListener('click', function (e) {
      var b = e.target.closest('[data-shortcut]');
      if (b) useShortcut(Number(b.getAttribute('data-shortcut')));
    });
  }

  function loadChoices() {
    var safe = function (p) { return p.then(function (v) { return Array.isArray(v) ? v : []; }, function () { return []; }); };
    return Promise.all([safe(api().invoke('catalog-groups-list', {})), safe(api().invoke('db-get-suppliers', {}))]).then(function (r) {
      state.groups = r[0];
      state.suppliers = r[1];
      var refill = function (select, first) {
        var keep = select.value;
        select.textContent = '';
        options(first).forEach(function (o) { select.appendChild(o); });
        select.value = keep;
      };
      if ($('bulk-action-idGrupo')) refill($('bulk-action-idGrupo'), [['', '— não alterar —'], ['__CLEAR__', '— Remover grupo —']].concat(groupOptions()));
      if ($('bulk-action-idFornecedor')) {
        refill($('bulk-action-idFornecedor'), [['', '— não alterar —'], ['__CLEAR__', '— Remover fornecedor —']].concat(state.suppliers.map(function (s) {
          return [String(s.ID), textOf(s.NOME_FANTASIA) || textOf(s.RAZAO_SOCIAL) || ('#' + s.ID)];
        })));
      }
      document.querySelectorAll('.bulk-filter-group').forEach(function (s) { refill(s, [['', '— grupo —']].concat(groupOptions())); });
    });
  }

  var show = window.GestaoParts.panel('pill-content-alteracao-massa', function (box) {
    markup(box);
    wire();
  }, loadChoices);

  // Opens the editor on one group and its sub-groups (the groups panel's
  // "Massa"): the filter is set, nothing is changed until the user asks.
  function openForGroup(groupId) {
    return showPill().then(function () {
      clearAll();
      addFilter(['ID_GRUPO', 'eq_tree', String(groupId)]);
    });
  }

  // The editor's own pill of the page (which draws it), then its choices.
  function showPill() {
    if (window.Gestao && typeof window.Gestao.show === 'function') window.Gestao.show('alteracao-massa');
    return Promise.resolve(show());
  }

  function open() { return showPill(); }

  window.ProductBulkEdit = { TEXT: TEXT, show: show, open: open, openForGroup: openForGroup, preview: preview, filters: filters, actions: actions };
})();
