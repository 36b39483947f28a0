// Two pills of the advanced registrations: product labels (a template, a
// product and the copies, printed on the label printer or as an A4 sheet)
// and "Nutrição & Balanças" (a product's nutrition table and the load files
// of the label-printing scales). The A4 sheet of "labels-print" is printed
// by the bridge; the preview the back end answers when no label printer is
// configured is a mode the bridge leaves to the page, which prints it here.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  var TEXT = {
    pickTemplate: 'Selecione um modelo de etiqueta.',
    pickProduct: 'Selecione um produto.',
    noTemplates: 'Nenhum modelo de etiqueta cadastrado.',
    noTable: 'Nenhuma tabela nutricional salva para este produto ainda.',
    tableSaved: 'Tabela nutricional salva!',
    tableLoaded: 'Tabela nutricional carregada.',
    filesMade: 'Arquivos de balança gerados!'
  };

  function $(id) { return document.getElementById(id); }

  // A typed number (pt-BR comma or point), or 0.
  function numberOf(id) {
    var n = window.Gestao && window.Gestao.parseDecimal ? window.Gestao.parseDecimal($(id).value) : Number($(id).value);
    return isFinite(n) ? n : 0;
  }
  function shownNumber(v) {
    var n = Number(v);
    if (!isFinite(n) || n === 0) return '';
    return window.Gestao && window.Gestao.formatDecimal ? window.Gestao.formatDecimal(n, Number.isInteger(n) ? 0 : 2) : String(n);
  }

  // ---- labels ---------------------------------------------------------------

  var labels = { templates: [], product: null, picker: null };

  function labelsMarkup(box) {
    box.textContent = '';
    var product = h('input', { id: 'lbl-product', type: 'text', placeholder: 'Nome ou código de barras' });
    box.appendChild(h('div', { className: 'gestao-card', id: 'lbl-card' }, [
      h('h3', null, 'Etiquetas de Produtos'),
      h('p', { className: 'ca-sub' }, 'Etiquetadoras térmicas (ZPL/PPLA) ou folha A4. Sem etiquetadora configurada, a folha A4 é aberta para impressão.'),
      h('form', { id: 'lbl-form', className: 'ca-form', novalidate: true }, [
        P.field('Modelo de etiqueta', h('select', { id: 'lbl-template' })),
        P.field('Produto', product),
        P.field('Cópias', h('input', { id: 'lbl-copias', type: 'text', inputmode: 'numeric', autocomplete: 'off', value: '1' })),
        h('div', { className: 'ca-actions' }, [
          h('button', { type: 'submit', id: 'btn-lbl-print', className: 'btn-primary' }, 'Imprimir Etiquetas')
        ])
      ]),
      h('p', { id: 'lbl-message', className: 'ca-sub', role: 'status' }),
      h('pre', { id: 'lbl-raw-preview', className: 'lbl-raw-preview', hidden: true })
    ]));
    labels.picker = P.productPicker(product, function (row) { labels.product = row; });
    product.addEventListener('input', function () { labels.product = null; });
    $('lbl-form').addEventListener('submit', function (e) {
      e.preventDefault();
      printLabels();
    });
  }

  function drawTemplates() {
    var select = $('lbl-template');
    P.clear(select);
    if (!labels.templates.length) select.appendChild(h('option', { value: '' }, TEXT.noTemplates));
    var chosen = null;
    labels.templates.forEach(function (t) {
      var kind = String(t.TIPO_ENTIDADE || '');
      var text = (t.NOME || ('#' + t.ID)) + ' — ' + kind + ' / ' + (t.LINGUAGEM || '') + (Number(t.PADRAO) === 1 ? ' (padrão)' : '');
      select.appendChild(h('option', { value: String(t.ID) }, text));
      if (chosen === null && kind === 'PRODUTO' && Number(t.PADRAO) === 1) chosen = String(t.ID);
    });
    if (chosen !== null) select.value = chosen;
  }

  function reloadLabels() {
    return P.invoke('labels-templates-list', {}).then(function (reply) {
      labels.templates = Array.isArray(reply) ? reply : [];
      drawTemplates();
    }, function (error) {
      labels.templates = [];
      drawTemplates();
      P.toast(P.errorText(error, 'Falha ao carregar os modelos de etiqueta.'), 'error');
    });
  }

  function templateById(id) {
    return labels.templates.filter(function (t) { return String(t.ID) === String(id); })[0] || null;
  }

  function printLabels() {
    var template = templateById($('lbl-template').value);
    if (!template) return P.toast(TEXT.pickTemplate, 'warning');
    var row = labels.product;
    if (!row) return P.toast(TEXT.pickProduct, 'warning');
    // An empty count prints one label; a bad one is refused, never printed as another count.
    var typed = $('lbl-copias').value.trim();
    var count = typed === '' ? { ok: true, value: 1 } : window.QvNumber.whole(typed, 1, 500, 'Cópias');
    if (!count.ok) {
      $('lbl-copias').focus();
      return P.toast(count.error, 'warning');
    }
    var copies = count.value;
    var item = { ID: row.ID, DESCRICAO: row.DESCRICAO || '', CODIGO_BARRAS: row.CODIGO_BARRAS || '', PRECO_VENDA: row.PRECO_VENDA, copias: copies };
    if (row.VALIDADE) item.VALIDADE = P.date(row.VALIDADE);
    var payload = { templateId: template.ID, tipo: template.TIPO_ENTIDADE || 'PRODUTO', itens: [item] };
    var preview = $('lbl-raw-preview');
    return P.busy($('btn-lbl-print'), function () {
      return P.invoke('labels-print', payload).then(function (reply) {
        var r = reply || {};
        $('lbl-message').textContent = r.message || '';
        preview.hidden = !r.rawPreview;
        preview.textContent = r.rawPreview || '';
        if (r.mode === 'A4_HTML_FALLBACK' && r.html && typeof window.openPrintHtmlWindow === 'function')
          window.openPrintHtmlWindow(r.html, 'Etiquetas');
        P.toast(r.message || 'Etiquetas enviadas.', r.mode === 'A4_HTML_FALLBACK' ? 'warning' : 'success');
      }, function (error) {
        var text = P.errorText(error, 'Falha ao imprimir etiquetas.');
        $('lbl-message').textContent = text;
        P.toast(text, 'error');
      });
    });
  }

  var showLabels = window.GestaoParts.panel('pill-content-etiquetas', labelsMarkup, reloadLabels);

  // ---- nutrition and the scales ---------------------------------------------

  var nutrition = { product: null };

  var NUMBER_FIELDS = [
    ['nut-energia', 'Energia (kcal)', 'valorEnergetico', 'VALOR_ENERGETICO'],
    ['nut-carb', 'Carboidratos (g)', 'carboidratos', 'CARBOIDRATOS'],
    ['nut-prot', 'Proteínas (g)', 'proteinas', 'PROTEINAS'],
    ['nut-gord', 'Gord. Totais (g)', 'gordurasTotais', 'GORDURAS_TOTAIS'],
    ['nut-gord-sat', 'Gord. Saturadas (g)', 'gordurasSat', 'GORDURAS_SAT'],
    ['nut-acucar-adic', 'Açúcares Adic. (g)', 'acucaresAdic', 'ACUCARES_ADIC'],
    ['nut-sodio', 'Sódio (mg)', 'sodio', 'SODIO']
  ];
  var WARNINGS = [
    ['nut-alto-acucar', 'Lupa: Alto em Açúcar', 'altoAcucar', 'ALTO_ACUCAR'],
    ['nut-alto-gord', 'Lupa: Alta Gord. Saturada', 'altoGorduraSat', 'ALTO_GORDURA_SAT'],
    ['nut-alto-sodio', 'Lupa: Alto em Sódio', 'altoSodio', 'ALTO_SODIO']
  ];

  function toggle(id, label) {
    return h('label', { className: 'form-check' }, [h('input', { type: 'checkbox', id: id }), h('span', null, label)]);
  }

  function nutritionMarkup(box) {
    box.textContent = '';
    var product = h('input', { id: 'nut-product', type: 'text', placeholder: 'Nome ou código de barras' });
    var numbers = NUMBER_FIELDS.map(function (f) {
      return P.field(f[1], h('input', { id: f[0], type: 'text', inputmode: 'decimal', 'data-quantity': '', autocomplete: 'off' }));
    });
    box.appendChild(h('div', { className: 'gestao-card', id: 'nut-card' }, [
      h('h3', null, 'Tabela Nutricional (RDC 359/360 & RDC 429)'),
      h('form', { id: 'nut-form', className: 'ca-form', novalidate: true }, [
        P.field('Produto', product),
        h('div', { className: 'ca-actions' }, [h('button', { type: 'button', id: 'btn-nut-load' }, 'Carregar Dados')]),
        P.field('Porção', h('input', { id: 'nut-porcao', type: 'text', maxlength: '80', placeholder: 'Ex.: 50g' })),
        P.field('Dias Validade', h('input', { id: 'nut-dias', type: 'text', inputmode: 'numeric', autocomplete: 'off' }))
      ].concat(numbers, WARNINGS.map(function (w) { return toggle(w[0], w[1]); }), [
        P.field('Ingredientes / Alergênicos', h('textarea', { id: 'nut-info', rows: '3', maxlength: '400' })),
        h('div', { className: 'ca-actions' }, [h('button', { type: 'submit', id: 'btn-nut-save', className: 'btn-primary' }, 'Salvar Tabela Nutricional')])
      ]))
    ]));
    box.appendChild(h('div', { className: 'gestao-card', id: 'scale-card' }, [
      h('h3', null, 'Exportação para Balanças Etiquetadoras'),
      h('form', { id: 'scale-form', className: 'ca-form', novalidate: true }, [
        P.field('Balança', h('select', { id: 'scale-marca' }, [
          h('option', { value: 'TOLEDO' }, 'Toledo Prix / MGV (ITENSMGV.TXT + INFNUTRI.TXT)'),
          h('option', { value: 'FILIZOLA' }, 'Filizola Smart (CADTXT.TXT)'),
          h('option', { value: 'URANO' }, 'Urano Integra (URANO_PROD.TXT)')
        ])),
        h('label', { className: 'form-check' }, [h('input', { type: 'checkbox', id: 'scale-pesaveis', checked: true }), h('span', null, 'Somente produtos Pesáveis')]),
        h('div', { className: 'ca-actions' }, [h('button', { type: 'submit', id: 'btn-scale-export', className: 'btn-primary' }, 'Gerar Arquivos de Carga')])
      ]),
      h('pre', { id: 'scale-result', className: 'scale-result', role: 'status' })
    ]));
    P.productPicker(product, function (row) { nutrition.product = row; });
    product.addEventListener('input', function () { nutrition.product = null; });
    $('btn-nut-load').addEventListener('click', loadTable);
    $('nut-form').addEventListener('submit', function (e) {
      e.preventDefault();
      saveTable();
    });
    $('scale-form').addEventListener('submit', function (e) {
      e.preventDefault();
      exportFiles();
    });
  }

  function fillTable(row) {
    $('nut-porcao').value = row.PORCAO_DESC || '';
    $('nut-dias').value = Number(row.DIAS_VALIDADE) > 0 ? String(row.DIAS_VALIDADE) : '';
    NUMBER_FIELDS.forEach(function (f) { $(f[0]).value = shownNumber(row[f[3]]); });
    WARNINGS.forEach(function (w) { $(w[0]).checked = Number(row[w[3]]) !== 0 && row[w[3]] !== null && row[w[3]] !== undefined; });
    $('nut-info').value = row.INFORMACAO_EXTRA || '';
  }

  function loadTable() {
    var row = nutrition.product;
    if (!row) return P.toast(TEXT.pickProduct, 'warning');
    return P.busy($('btn-nut-load'), function () {
      return P.invoke('nutrition-get', { productId: row.ID }).then(function (reply) {
        if (!reply) {
          fillTable({});
          P.toast(TEXT.noTable, 'info');
          return;
        }
        fillTable(reply);
        P.toast(TEXT.tableLoaded, 'success');
      }, function (error) { P.toast(P.errorText(error, 'Falha ao carregar a tabela nutricional.'), 'error'); });
    });
  }

  function saveTable() {
    var row = nutrition.product;
    if (!row) return P.toast(TEXT.pickProduct, 'warning');
    // A value the reader cannot read is refused at its field, never saved as 0.
    var bad = window.QvNumber.refusal($('nut-form'));
    if (bad) {
      bad.input.focus();
      return P.toast(bad.error, 'warning');
    }
    // The scales carry the shelf life in three digits; an empty field is 0 days.
    var typedDays = $('nut-dias').value.trim();
    var days = typedDays === '' ? { ok: true, value: 0 } : window.QvNumber.whole(typedDays, 0, 999, 'Dias Validade');
    if (!days.ok) {
      $('nut-dias').focus();
      return P.toast(days.error, 'warning');
    }
    var payload = {
      productId: row.ID,
      porcaoDesc: $('nut-porcao').value.trim(),
      diasValidade: days.value,
      informacaoExtra: $('nut-info').value.trim()
    };
    NUMBER_FIELDS.forEach(function (f) { payload[f[2]] = numberOf(f[0]); });
    WARNINGS.forEach(function (w) { payload[w[2]] = $(w[0]).checked; });
    return P.busy($('btn-nut-save'), function () {
      return P.invoke('nutrition-save', payload).then(function () {
        P.toast(TEXT.tableSaved, 'success');
      }, function (error) { P.toast(P.errorText(error, 'Falha ao salvar a tabela nutricional.'), 'error'); });
    });
  }

  function exportFiles() {
    var payload = { marca: $('scale-marca').value, apenasPesaveis: $('scale-pesaveis').checked };
    var result = $('scale-result');
    return P.busy($('btn-scale-export'), function () {
      return P.invoke('scales-export-files', payload).then(function (reply) {
        var r = reply || {};
        var files = Array.isArray(r.arquivos) ? r.arquivos : [];
        result.textContent = ['Exportado com sucesso (' + r.totalProdutos + ' produto(s))!'].concat(files).join('\n');
        P.toast(TEXT.filesMade, 'success');
      }, function (error) {
        var text = P.errorText(error, 'Falha ao gerar os arquivos de balança.');
        result.textContent = text;
        P.toast(text, 'error');
      });
    });
  }

  var showNutrition = window.GestaoParts.panel('pill-content-nutricao-balancas', nutritionMarkup);

  window.GestaoLabels = { TEXT: TEXT, show: showLabels, reload: reloadLabels };
  window.GestaoNutritionScales = { TEXT: TEXT, show: showNutrition };
})();
