// Two pills of the advanced registrations: the promotions the checkout may
// apply (a list, and a form with one participating product or none, which
// means every product), and the loyalty club (its rules, a customer's
// statement, manual credit and the redemption of points). Promotions saved
// here are active and have no hours, weekdays, groups or gift product.
(function () {
  'use strict';

  var TEXT = {
    promoName: 'Informe o nome da promoção.',
    promoSaved: 'Promoção salva!',
    noPromos: 'Nenhuma promoção cadastrada.',
    rulesSaved: 'Regras de fidelidade salvas!',
    wholePoints: 'Informe o mínimo de pontos para resgate em números inteiros.',
    pickCustomerAndValue: 'Selecione cliente e informe valor.',
    pickCustomer: 'Selecione um cliente.',
    creditAdded: 'Crédito adicionado ao cliente!',
    noMovements: 'Sem movimentações.'
  };

  // The kinds the checkout knows, the one this panel is mostly used for first.
  var KINDS = [
    ['LEVE_X_PAGUE_Y', 'Leve X Pague Y'],
    ['PRECO_FIXO', 'Preço Promocional Fixo'],
    ['DESCONTO_PCT', 'Desconto %'],
    ['DESCONTO_VALOR', 'Desconto Fixo (R$/un)'],
    ['DESCONTO_ADICIONAL', 'Desconto na Unidade Adicional (%)'],
    ['BRINDE', 'Compre e Ganhe Brinde']
  ];

  var STATEMENT_ROWS = 15;

  function $(id) { return document.getElementById(id); }
  function api() { return window.api; }
  function toast(m, k) { if (typeof window.showToast === 'function') window.showToast(m, k || 'info'); }
  function errorText(e) { return window.Gestao.errorText(e); }
  function textOf(v) { return v === null || v === undefined ? '' : String(v).trim(); }
  function list(v) { return Array.isArray(v) ? v : []; }

  var el = window.GestaoParts.el;

  var field = window.GestaoParts.field;

  function money(v) { return window.ProductPricing.money(v); }

  // 3 as "3", 2.5 as "2,5": quantities without the column's trailing zeros.
  function quantity(v) {
    var n = Number(v);
    return isFinite(n) ? String(n).replace('.', ',') : '';
  }

  function dateText(v) {
    var iso = textOf(v).slice(0, 10);
    if (!/^\d{4}-\d{2}-\d{2}$/.test(iso)) return '';
    return iso.slice(8, 10) + '/' + iso.slice(5, 7) + '/' + iso.slice(0, 4);
  }

  // A number typed in the form; NaN when empty or unreadable.
  function numberOf(id) { return window.Gestao.parseDecimal($(id).value); }

  // The form's first amount or quantity the reader cannot read is refused
  // at its field, never sent as a default.
  function refused(formId) {
    var bad = window.QvNumber.refusal($(formId));
    if (!bad) return false;
    toast(bad.error, 'warning');
    bad.input.focus();
    return true;
  }

  // ---- Promotions ----------------------------------------------------------

  var promos = { products: [] };

  function promoMarkup(box) {
    box.textContent = '';
    box.setAttribute('data-panel', 'promocoes');
    var form = el('form', { id: 'promo-form', className: 'ca-form', novalidate: true }, [
      el('div', { className: 'form-grid' }, [
        field('Nome da promoção *', el('input', { id: 'promo-nome', type: 'text', maxlength: '140', autocomplete: 'off' })),
        field('Tipo', el('select', { id: 'promo-tipo' }, KINDS.map(function (k) { return el('option', { value: k[0], text: k[1] }); }))),
        field('Produto participante', el('select', { id: 'promo-produto' }, [el('option', { value: '', text: 'Todos os produtos' })])),
        field('Qtd Mín (X)', el('input', { id: 'promo-qtd-min', type: 'text', inputmode: 'decimal', 'data-quantity': '', value: '1' })),
        field('Qtd Paga (Y)', el('input', { id: 'promo-qtd-paga', type: 'text', inputmode: 'decimal', 'data-quantity': '', value: '1' })),
        field('Parâmetro (% ou R$)', el('input', { id: 'promo-param', type: 'text', inputmode: 'decimal', 'data-money': '' })),
        field('Início', window.QvDateField.prepare(el('input', { id: 'promo-inicio' }))),
        field('Fim', window.QvDateField.prepare(el('input', { id: 'promo-fim' })))
      ]),
      el('div', { className: 'ca-actions' }, [el('button', { type: 'submit', id: 'btn-promo-save', className: 'btn-primary', text: 'Salvar Promoção' })])
    ]);
    var formCard = el('div', { className: 'gestao-card', id: 'promo-form-card' }, [el('h3', { text: 'Nova Promoção Programada (PDV)' }), form]);
    box.appendChild(el('div', { className: 'ca-grid' }, [formCard, el('div', { className: 'gestao-card', id: 'promo-list-card' }, [
      el('h3', { text: 'Promoções cadastradas' }),
      el('table', { className: 'data-table', id: 'promo-table' }, [
        el('thead', {}, [el('tr', {}, ['Nome', 'Tipo', 'Regra', 'Período', ''].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'promo-body' })
      ])
    ])]));
  }

  function kindLabel(kind) {
    var k = textOf(kind);
    for (var i = 0; i < KINDS.length; i += 1) if (KINDS[i][0] === k) return KINDS[i][1];
    return k;
  }

  function drawPromos(rows) {
    var body = $('promo-body');
    body.textContent = '';
    if (!rows.length) {
      body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '5', text: TEXT.noPromos })]));
      return;
    }
    rows.forEach(function (p) {
      var products = list(p.ITENS).map(function (i) { return textOf(i.PRODUTO_NOME); }).filter(Boolean);
      var rule = 'Min ' + quantity(p.QTD_MINIMA) + ' | Paga ' + quantity(p.QTD_PAGA) + ' | Param ' + quantity(p.VALOR_PARAM);
      var period = (dateText(p.DATA_INICIO) || 'Sempre') + ' até ' + (dateText(p.DATA_FIM) || 'Indefinido');
      body.appendChild(el('tr', { 'data-id': String(p.ID) }, [
        el('td', {}, [el('strong', { text: textOf(p.NOME) }), products.length ? el('small', { className: 'promo-products', text: ' ' + products.join(', ') }) : null]),
        el('td', { text: kindLabel(p.TIPO) + (Number(p.ATIVO) === 0 ? ' (inativa)' : '') }),
        el('td', { className: 'promo-rule', text: rule }),
        el('td', { className: 'promo-period', text: period }),
        el('td', { className: 'actions' }, [el('button', { type: 'button', className: 'danger', 'data-promo-delete': String(p.ID), text: 'Excluir' })])
      ]));
    });
  }

  function drawProducts() {
    var select = $('promo-produto');
    var chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    promos.products.forEach(function (p) {
      select.appendChild(el('option', { value: String(p.ID), text: textOf(p.DESCRICAO) }));
    });
    select.value = chosen;
  }

  function reloadPromos() {
    return api().invoke('promotions-list', {}).then(function (rows) {
      drawPromos(list(rows));
    }, function (e) { toast(errorText(e), 'error'); });
  }

  function resetPromoForm() {
    $('promo-form').reset();
    $('promo-qtd-min').value = '1';
    $('promo-qtd-paga').value = '1';
  }

  function savePromo() {
    var nome = $('promo-nome').value.trim();
    if (!nome) {
      toast(TEXT.promoName, 'warning');
      $('promo-nome').focus();
      return undefined;
    }
    if (refused('promo-form')) return undefined;
    var start = window.QvDateField.toIso($('promo-inicio').value);
    var end = window.QvDateField.toIso($('promo-fim').value);
    if (start === null || end === null) {
      toast(window.QvDateField.INVALID, 'error');
      $(start === null ? 'promo-inicio' : 'promo-fim').focus();
      return undefined;
    }
    var min = numberOf('promo-qtd-min');
    var paid = numberOf('promo-qtd-paga');
    var param = numberOf('promo-param');
    var product = Number($('promo-produto').value);
    var payload = {
      nome: nome,
      tipo: $('promo-tipo').value,
      qtdMinima: isFinite(min) && min !== 0 ? min : 1,
      qtdPaga: isFinite(paid) && paid !== 0 ? paid : 1,
      valorParam: isFinite(param) ? param : 0,
      dataInicio: start || null,
      dataFim: end || null,
      productIds: product > 0 ? [product] : []
    };
    return window.Gestao.busy($('btn-promo-save'), function () {
      return api().invoke('promotions-save', payload).then(function () {
        toast(TEXT.promoSaved, 'success');
        resetPromoForm();
        return reloadPromos();
      }, function (e) { toast(errorText(e), 'error'); });
    });
  }

  function wirePromos() {
    $('promo-form').addEventListener('submit', function (e) { e.preventDefault(); savePromo(); });
    $('promo-body').addEventListener('click', function (e) {
      var b = e.target.closest('[data-promo-delete]');
      if (!b) return;
      api().invoke('promotions-delete', { id: Number(b.getAttribute('data-promo-delete')) })
        .then(reloadPromos, function (err) { toast(errorText(err), 'error'); });
    });
  }

  var showPromotions = window.GestaoParts.panel('pill-content-promocoes', function (box) {
    promoMarkup(box);
    wirePromos();
  }, function () {
    var products = api().invoke('db-get-products', {}).then(list, function () { return []; }).then(function (rows) {
      promos.products = rows;
      drawProducts();
    });
    return Promise.all([reloadPromos(), products]);
  });

  // ---- Loyalty and credit ---------------------------------------------------

  var loyalty = { customers: [] };

  function loyaltyMarkup(box) {
    box.textContent = '';
    box.setAttribute('data-panel', 'fidelidade');
    var rules = el('div', { className: 'gestao-card', id: 'loy-config-card' }, [
      el('div', { className: 'gestao-card-head' }, [
        el('h3', { text: 'Configuração do Clube de Fidelidade' }),
        el('span', { id: 'loy-status', className: 'badge badge-off', text: 'Inativo' })
      ]),
      el('form', { id: 'loy-config-form', className: 'ca-form', novalidate: true }, [
        el('label', { className: 'pm-check' }, [el('input', { id: 'loy-ativo', type: 'checkbox' }), el('span', { text: 'Programa de Pontos Ativo' })]),
        el('div', { className: 'form-grid' }, [
          field('R$ gastos para 1 ponto', el('input', { id: 'loy-reais-ponto', type: 'text', inputmode: 'decimal', 'data-money': '' })),
          field('Mínimo de pontos p/ resgate', el('input', { id: 'loy-pontos-resgate', type: 'text', inputmode: 'numeric', autocomplete: 'off' })),
          field('Crédito por resgate (R$)', el('input', { id: 'loy-valor-resgate', type: 'text', inputmode: 'decimal', 'data-money': '' }))
        ]),
        el('div', { className: 'ca-actions' }, [el('button', { type: 'submit', id: 'btn-loy-save', className: 'btn-primary', text: 'Salvar Regras' })])
      ])
    ]);
    var statement = el('div', { className: 'gestao-card', id: 'loy-statement-card' }, [
      el('h3', { text: 'Extrato de Crédito & Pontos' }),
      el('div', { className: 'form-grid' }, [
        field('Cliente', el('select', { id: 'loy-cliente' }, [el('option', { value: '', text: 'Selecione um cliente...' })])),
        el('div', { className: 'ca-actions' }, [el('button', { type: 'button', id: 'btn-loy-consultar', className: 'btn-secondary', text: 'Consultar' })])
      ]),
      el('div', { className: 'loy-balances' }, [
        el('div', {}, [el('span', { text: 'Saldo em Crédito' }), el('strong', { id: 'loy-saldo-credito', text: money(0) })]),
        el('div', {}, [el('span', { text: 'Pontos Acumulados' }), el('strong', { id: 'loy-saldo-pontos', text: '0 pts' })])
      ]),
      el('div', { className: 'form-grid' }, [
        field('Valor (R$)', el('input', { id: 'loy-valor', type: 'text', inputmode: 'decimal', 'data-money': '', autocomplete: 'off' })),
        field('Motivo', el('input', { id: 'loy-motivo', type: 'text', maxlength: '300', autocomplete: 'off' }))
      ]),
      el('div', { className: 'ca-actions' }, [
        el('button', { type: 'button', id: 'btn-loy-creditar', className: 'btn-primary', text: '+ Creditar Valor' }),
        el('button', { type: 'button', id: 'btn-loy-resgatar', className: 'btn-secondary', text: 'Resgatar Pontos' })
      ]),
      el('table', { className: 'data-table', id: 'loy-extrato' }, [
        el('thead', {}, [el('tr', {}, ['Movimento', 'Valor', 'Observação'].map(function (h) { return el('th', { text: h }); }))]),
        el('tbody', { id: 'loy-extrato-body' })
      ])
    ]);
    box.appendChild(el('div', { className: 'ca-grid' }, [rules, statement]));
  }

  function orDefault(v, fallback) {
    var n = Number(v);
    return isFinite(n) && n !== 0 ? n : fallback;
  }

  function drawConfig(cfg) {
    cfg = cfg || {};
    var on = Number(cfg.ATIVO) === 1;
    var badge = $('loy-status');
    badge.textContent = on ? 'Ativo' : 'Inativo';
    badge.className = 'badge ' + (on ? 'badge-on' : 'badge-off');
    $('loy-ativo').checked = on;
    $('loy-reais-ponto').value = String(orDefault(cfg.REAIS_POR_PONTO, 10));
    $('loy-pontos-resgate').value = String(orDefault(cfg.PONTOS_PARA_RESGATE, 100));
    $('loy-valor-resgate').value = String(orDefault(cfg.VALOR_RESGATE, 10));
  }

  function drawCustomers() {
    var select = $('loy-cliente');
    var chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    loyalty.customers.forEach(function (c) {
      select.appendChild(el('option', { value: String(c.ID), text: textOf(c.NOME) }));
    });
    select.value = chosen;
  }

  function customerId() { return Number($('loy-cliente').value) || 0; }

  function drawSummary(s) {
    s = s || {};
    $('loy-saldo-credito').textContent = money(s.saldoCredito);
    $('loy-saldo-pontos').textContent = String(Number(s.saldoPontos) || 0) + ' pts';
    var body = $('loy-extrato-body');
    body.textContent = '';
    var rows = list(s.extrato).slice(0, STATEMENT_ROWS);
    if (!rows.length) {
      body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '3', text: TEXT.noMovements })]));
      return;
    }
    rows.forEach(function (m) {
      var value = Number(m.VALOR);
      body.appendChild(el('tr', { 'data-id': String(m.ID) }, [
        el('td', { text: textOf(m.TIPO) + '/' + textOf(m.ORIGEM) }),
        el('td', { className: 'num', text: isFinite(value) && value !== 0 ? money(value) : String(Number(m.PONTOS) || 0) + ' pts' }),
        el('td', { text: textOf(m.OBSERVACAO) })
      ]));
    });
  }

  function clearSummary() { drawSummary({ extrato: [] }); }

  function reloadSummary() {
    var id = customerId();
    if (!id) {
      clearSummary();
      return Promise.resolve();
    }
    return api().invoke('loyalty-customer-summary', { clienteId: id }).then(drawSummary, function (e) { toast(errorText(e), 'error'); });
  }

  function reloadLoyalty() {
    var customers = api().invoke('db-get-customers', {}).then(list, function () { return []; }).then(function (rows) {
      loyalty.customers = rows;
      drawCustomers();
    });
    var config = api().invoke('loyalty-config-get', {}).then(drawConfig, function (e) { toast(errorText(e), 'error'); });
    return Promise.all([customers, config]).then(reloadSummary);
  }

  function saveRules() {
    if (refused('loy-config-form')) return undefined;
    // Points are whole: the program would take 150.5 for no number at all and
    // make every single point a redemption block.
    // An empty field keeps the usual 100; the column holds a 32-bit count.
    var typed = $('loy-pontos-resgate').value.trim();
    var minimum = typed === '' ? null : window.QvNumber.whole(typed, 0, 2147483647);
    if (minimum && !minimum.ok) {
      toast(TEXT.wholePoints, 'warning');
      $('loy-pontos-resgate').focus();
      return undefined;
    }
    var payload = {
      ativo: $('loy-ativo').checked,
      reaisPorPonto: orDefault(numberOf('loy-reais-ponto'), 10),
      pontosParaResgate: orDefault(minimum ? minimum.value : null, 100),
      valorResgate: orDefault(numberOf('loy-valor-resgate'), 10)
    };
    return window.Gestao.busy($('btn-loy-save'), function () {
      return api().invoke('loyalty-config-save', payload).then(function () {
        toast(TEXT.rulesSaved, 'success');
        return reloadLoyalty();
      }, function (e) { toast(errorText(e), 'error'); });
    });
  }

  function addCredit() {
    var id = customerId();
    var typed = window.QvNumber.money($('loy-valor').value);
    if ($('loy-valor').value.trim() !== '' && !typed.ok) {
      toast(typed.error, 'warning');
      $('loy-valor').focus();
      return undefined;
    }
    var value = numberOf('loy-valor');
    if (!id || !(value > 0)) {
      toast(TEXT.pickCustomerAndValue, 'warning');
      return undefined;
    }
    var payload = { clienteId: id, valor: value, observacao: $('loy-motivo').value.trim() };
    return window.Gestao.busy($('btn-loy-creditar'), function () {
      return api().invoke('loyalty-credit-add', payload).then(function () {
        toast(TEXT.creditAdded, 'success');
        $('loy-valor').value = '';
        $('loy-motivo').value = '';
        return reloadSummary();
      }, function (e) { toast(errorText(e), 'error'); });
    });
  }

  function redeem() {
    var id = customerId();
    if (!id) {
      toast(TEXT.pickCustomer, 'warning');
      return undefined;
    }
    // The whole balance is considered: the back end takes as many blocks as it holds.
    return window.Gestao.busy($('btn-loy-resgatar'), function () {
      return api().invoke('loyalty-points-redeem', { clienteId: id }).then(function (r) {
        r = r || {};
        toast('Resgatados ' + (Number(r.pontosResgatados) || 0) + ' pts em ' + money(r.valorCreditado) + ' de crédito!', 'success');
      }, function (e) {
        toast(errorText(e), 'warning');
      }).then(reloadSummary);
    });
  }

  function wireLoyalty() {
    $('loy-config-form').addEventListener('submit', function (e) { e.preventDefault(); saveRules(); });
    $('loy-cliente').addEventListener('change', reloadSummary);
    $('btn-loy-consultar').addEventListener('click', reloadSummary);
    $('btn-loy-creditar').addEventListener('click', addCredit);
    $('btn-loy-resgatar').addEventListener('click', redeem);
  }

  var showLoyalty = window.GestaoParts.panel('pill-content-fidelidade-credito', function (box) {
    loyaltyMarkup(box);
    wireLoyalty();
  }, reloadLoyalty);

  window.GestaoPromotions = { TEXT: TEXT, show: showPromotions, reload: reloadPromos };
  window.GestaoLoyalty = { TEXT: TEXT, show: showLoyalty, reload: reloadLoyalty };
})();
