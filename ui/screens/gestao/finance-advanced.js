// Back office, Financeiro > "Livro Caixa": the cash book of the period with
// its totals, a new entry, a transfer between two money accounts, the
// accountant's text export, and the income statement (DRE) of the same two
// dates. Entries and transfers go with a request id, so a reply lost on its
// way never writes them twice.
(function () {
  'use strict';

  var G = window.Gestao;
  var el = window.GestaoParts.el;
  var D = window.QvDateField;
  var TEXT = {
    badDate: D.INVALID,
    saved: 'Lançamento registrado.',
    transferred: 'Transferência registrada.',
    exported: function (n, path) { return n + ' lançamento(s) exportado(s) para ' + path; },
    noDetail: 'Sem detalhamento de contas no período.',
    empty: 'Nenhum lançamento no período.'
  };
  var DRE_ROWS = [
    ['(+) Receita Operacional Bruta', 'receitaBruta'],
    ['(-) Deduções e Descontos', 'deducoes'],
    ['(=) Receita Operacional Líquida', 'receitaLiquida'],
    ['(-) Custos Variáveis / CMV', 'custosVariaveis'],
    ['(=) Margem de Contribuição', 'margemContribuicao'],
    ['(-) Despesas Operacionais', 'despesasOperacionais'],
    ['(=) EBITDA / Resultado Operacional', 'ebitda'],
    ['(+) Receitas Financeiras', 'receitasFinanceiras'],
    ['(-) Despesas Financeiras', 'despesasFinanceiras'],
    ['(=) Resultado Financeiro', 'resultadoFinanceiro']
  ];

  var ui = null;
  var listRun = null;

  function byId(id) { return document.getElementById(id); }
  function money(v) { return 'R$ ' + G.formatDecimal(v, 2); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }

  function dateInput(id, label) {
    return el('label', { className: 'form-field' }, [el('span', { text: label }), D.prepare(el('input', { id: id }))]);
  }
  function textInput(id, label, attrs) {
    var a = Object.assign({ id: id, type: 'text' }, attrs || {});
    return el('label', { className: 'form-field' }, [el('span', { text: label }), el('input', a)]);
  }

  function build(host) {
    ui = {};
    host.appendChild(el('div', { className: 'finance-advanced' }, [
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Período' }),
        el('div', { className: 'form-grid' }, [
          dateInput('cb-start', 'De'), dateInput('cb-end', 'Até'),
          textInput('cb-conta', 'Conta', { placeholder: 'TODAS' }),
          el('label', { className: 'form-field' }, [el('span', { text: 'Tipo' }), el('select', { id: 'cb-tipo' }, [
            el('option', { value: 'TODOS', text: 'Todos' }), el('option', { value: 'ENTRADA', text: 'Entradas' }),
            el('option', { value: 'SAIDA', text: 'Saídas' })])]),
        ]),
        el('div', { className: 'form-actions' }, [
          el('button', { type: 'button', id: 'btn-cb-refresh', className: 'btn-primary', text: 'Atualizar' }),
          el('button', { type: 'button', id: 'btn-cb-export', className: 'btn-secondary', text: 'Exportar TXT' })
        ]),
        el('p', { id: 'cb-export-result', className: 'form-note', hidden: true })
      ]),
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Livro Caixa' }),
        el('table', { className: 'data-table', id: 'cb-table' }, [
          el('thead', {}, [el('tr', {}, ['Data', 'Tipo', 'Conta', 'Histórico', 'Plano de contas', 'Centro de custo', 'Valor']
            .map(function (h) { return el('th', { text: h }); }))]),
          el('tbody', { id: 'cb-rows' })
        ]),
        el('p', { className: 'totals' }, [
          'Entradas: ', el('strong', { id: 'cb-total-in', text: money(0) }), ' · Saídas: ',
          el('strong', { id: 'cb-total-out', text: money(0) }), ' · Saldo: ', el('strong', { id: 'cb-balance', text: money(0) })
        ])
      ]),
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Novo lançamento' }),
        el('form', { id: 'cb-entry-form', className: 'form-grid', novalidate: true }, [
          dateInput('cb-entry-date', 'Data'),
          el('label', { className: 'form-field' }, [el('span', { text: 'Tipo' }), el('select', { id: 'cb-entry-tipo' }, [
            el('option', { value: 'ENTRADA', text: 'Entrada' }), el('option', { value: 'SAIDA', text: 'Saída' })])]),
          textInput('cb-entry-valor', 'Valor', { inputmode: 'decimal' }),
          textInput('cb-entry-historico', 'Histórico', { maxlength: '250' }),
          textInput('cb-entry-conta', 'Conta', { placeholder: 'CAIXA_GERAL', maxlength: '80' }),
          textInput('cb-entry-forma', 'Forma de pagamento', { maxlength: '40' }),
          el('label', { className: 'form-field' }, [el('span', { text: 'Plano de contas' }), el('select', { id: 'cb-entry-plano' })]),
          el('label', { className: 'form-field' }, [el('span', { text: 'Centro de custo' }), el('select', { id: 'cb-entry-centro' })]),
          textInput('cb-entry-doc', 'Documento', { maxlength: '60' }),
          el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-cb-entry-save', className: 'btn-primary', text: 'Lançar' })])
        ])
      ]),
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'Transferência entre contas' }),
        el('form', { id: 'cb-transfer-form', className: 'form-grid', novalidate: true }, [
          dateInput('cb-tr-date', 'Data'),
          textInput('cb-tr-origem', 'De (conta)', { value: 'CAIXA_GERAL', maxlength: '80' }),
          textInput('cb-tr-destino', 'Para (conta)', { maxlength: '80' }),
          textInput('cb-tr-valor', 'Valor', { inputmode: 'decimal' }),
          textInput('cb-tr-historico', 'Histórico', { maxlength: '250' }),
          el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-cb-transfer', className: 'btn-primary', text: 'Transferir' })])
        ])
      ]),
      el('section', { className: 'gestao-card' }, [
        el('h3', { text: 'DRE — Demonstrativo de Resultado' }),
        el('table', { className: 'data-table', id: 'dre-summary' }, [el('tbody', { id: 'dre-rows' })]),
        el('table', { className: 'data-table', id: 'dre-breakdown' }, [
          el('thead', {}, [el('tr', {}, ['Grupo', 'Conta / origem', 'Valor'].map(function (h) { return el('th', { text: h }); }))]),
          el('tbody', { id: 'dre-lines' })
        ])
      ])
    ]));
    var now = new Date();
    byId('cb-start').value = D.fromDate(new Date(now.getFullYear(), now.getMonth(), 1));
    byId('cb-end').value = D.fromDate(now);
    byId('cb-entry-date').value = D.fromDate(now);
    byId('cb-tr-date').value = D.fromDate(now);
    byId('btn-cb-refresh').addEventListener('click', refresh);
    byId('btn-cb-export').addEventListener('click', exportTxt);
    byId('cb-entry-form').addEventListener('submit', function (e) { e.preventDefault(); saveEntry(); });
    byId('cb-transfer-form').addEventListener('submit', function (e) { e.preventDefault(); transfer(); });
    listRun = G.latestOnly();
  }

  // The two dates of the period, or null after telling which one is wrong.
  function period() {
    var start = D.toIso(byId('cb-start').value);
    var end = D.toIso(byId('cb-end').value);
    if (start === null || end === null) {
      G.toast(TEXT.badDate, 'error');
      byId(start === null ? 'cb-start' : 'cb-end').focus();
      return null;
    }
    return { startDate: start, endDate: end };
  }

  function fillList(r) {
    var body = byId('cb-rows');
    body.textContent = '';
    var items = r && Array.isArray(r.items) ? r.items : [];
    if (!items.length) body.appendChild(el('tr', {}, [el('td', { colspan: '7', className: 'empty', text: TEXT.empty })]));
    items.forEach(function (i) {
      var out = String(i.TIPO).toUpperCase() !== 'ENTRADA';
      body.appendChild(el('tr', { 'data-id': text(i.ID) }, [
        el('td', { text: D.fromIso(i.DATA_LANCAMENTO) }), el('td', { text: out ? 'Saída' : 'Entrada' }),
        el('td', { text: text(i.CONTA_ORIGEM) }), el('td', { text: text(i.HISTORICO) }),
        el('td', { text: text(i.PLANO_NOME) }), el('td', { text: text(i.CENTRO_NOME) }),
        el('td', { className: out ? 'num negative' : 'num', text: (out ? '- ' : '') + money(i.VALOR) })
      ]));
    });
    byId('cb-total-in').textContent = money(r && r.totalEntradas);
    byId('cb-total-out').textContent = money(r && r.totalSaidas);
    byId('cb-balance').textContent = money(r && r.saldo);
  }

  function fillDre(r) {
    var s = (r && r.summary) || {};
    var rows = byId('dre-rows');
    rows.textContent = '';
    DRE_ROWS.forEach(function (d) {
      rows.appendChild(el('tr', { 'data-key': d[1] }, [el('td', { text: d[0] }), el('td', { className: 'num', text: money(s[d[1]]) })]));
    });
    rows.appendChild(el('tr', { 'data-key': 'lucroLiquido', className: 'total' }, [
      el('td', { text: '(=) LUCRO / PREJUÍZO LÍQUIDO (' + G.formatDecimal(s.margemLiquidaPct, 2) + '%)' }),
      el('td', { className: 'num', text: money(s.lucroLiquido) })
    ]));
    var lines = byId('dre-lines');
    lines.textContent = '';
    var breakdown = r && Array.isArray(r.breakdown) ? r.breakdown : [];
    if (!breakdown.length) lines.appendChild(el('tr', {}, [el('td', { colspan: '3', className: 'empty', text: TEXT.noDetail })]));
    breakdown.forEach(function (l) {
      lines.appendChild(el('tr', {}, [el('td', { text: text(l.grupo) }), el('td', { text: text(l.conta) }),
        el('td', { className: 'num', text: money(l.valor) })]));
    });
  }

  function options(select, rows, label) {
    var keep = select.value;
    select.textContent = '';
    select.appendChild(el('option', { value: '', text: '—' }));
    rows.forEach(function (r) {
      if (Number(r.ATIVO) === 1) select.appendChild(el('option', { value: text(r.ID), text: label(r) }));
    });
    select.value = keep;
  }

  function loadLists() {
    return Promise.all([
      window.api.invoke('finance-accounts-plan-list').catch(function () { return []; }),
      window.api.invoke('finance-cost-centers-list').catch(function () { return []; })
    ]).then(function (r) {
      options(byId('cb-entry-plano'), Array.isArray(r[0]) ? r[0] : [], function (a) { return a.CODIGO + ' - ' + a.NOME; });
      options(byId('cb-entry-centro'), Array.isArray(r[1]) ? r[1] : [], function (c) { return c.CODIGO + ' - ' + c.NOME; });
    });
  }

  // The book and the statement always on the same two dates.
  function refresh() {
    var p = period();
    if (!p) return Promise.resolve();
    var filter = Object.assign({ conta: byId('cb-conta').value.trim(), tipo: byId('cb-tipo').value }, p);
    return listRun(function () {
      return Promise.all([window.api.invoke('finance-cashbook-list', filter), window.api.invoke('finance-dre-report', p)]);
    }).then(function (r) {
      fillList(r[0]);
      fillDre(r[1]);
      byId('cb-table').setAttribute('data-loaded', '1');
    }, function (error) { G.toast(G.errorText(error), 'error'); });
  }

  function guarded(channel, data, button, done) {
    return G.busy(button, function () { return window.BusinessRequests.invoke(channel, data); }).then(function (reply) {
      if (!reply || reply.success !== true) throw new Error((reply && reply.message) || G.errorText(null));
      done();
      return refresh();
    }).catch(function (error) { G.toast(G.errorText(error), 'error'); });
  }

  function saveEntry() {
    var date = D.toIso(byId('cb-entry-date').value);
    if (date === null) { G.toast(TEXT.badDate, 'error'); byId('cb-entry-date').focus(); return; }
    var data = {
      dataLancamento: date, tipo: byId('cb-entry-tipo').value, valor: byId('cb-entry-valor').value.trim(),
      historico: byId('cb-entry-historico').value.trim(), contaOrigem: byId('cb-entry-conta').value.trim(),
      formaPagamento: byId('cb-entry-forma').value.trim(), idPlanoConta: byId('cb-entry-plano').value || null,
      idCentroCusto: byId('cb-entry-centro').value || null, documentoRef: byId('cb-entry-doc').value.trim()
    };
    guarded('finance-cashbook-create', data, byId('btn-cb-entry-save'), function () {
      G.toast(TEXT.saved, 'success');
      byId('cb-entry-valor').value = '';
      byId('cb-entry-historico').value = '';
      byId('cb-entry-doc').value = '';
    });
  }

  function transfer() {
    var date = D.toIso(byId('cb-tr-date').value);
    if (date === null) { G.toast(TEXT.badDate, 'error'); byId('cb-tr-date').focus(); return; }
    var data = {
      dataLancamento: date, contaOrigem: byId('cb-tr-origem').value.trim(), contaDestino: byId('cb-tr-destino').value.trim(),
      valor: byId('cb-tr-valor').value.trim(), historico: byId('cb-tr-historico').value.trim()
    };
    guarded('finance-cashbook-transfer', data, byId('btn-cb-transfer'), function () {
      G.toast(TEXT.transferred, 'success');
      byId('cb-tr-valor').value = '';
      byId('cb-tr-historico').value = '';
    });
  }

  function exportTxt() {
    var p = period();
    if (!p) return;
    var filter = Object.assign({ conta: byId('cb-conta').value.trim(), tipo: byId('cb-tipo').value }, p);
    G.busy(byId('btn-cb-export'), function () { return window.api.invoke('finance-cashbook-export-txt', filter); }).then(
      function (r) {
        var note = byId('cb-export-result');
        note.textContent = TEXT.exported(r.rowsCount, r.filePath);
        note.hidden = false;
        G.toast(note.textContent, 'success');
      },
      function (error) { G.toast(G.errorText(error), 'error'); }
    );
  }

  window.GestaoFinanceAdvanced = {
    show: function () {
      if (!ui) build(document.getElementById('tab-content-livro-caixa'));
      return loadLists().then(refresh);
    }
  };
})();
