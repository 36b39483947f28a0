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
    badEntry: 'Informe histórico e valor maior que zero.',
    badTransfer: 'Valor da transferência deve ser maior que zero.',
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
  function money(v) { return window.QvFormat.money(v); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }

  // A transfer's history names its accounts by their stored codes
  // ("Transferência para CONTA_BANCO - Depósito"): the book shows them in words.
  function historyText(v) {
    return text(v).replace(/^(Transferência (?:para|de|recebida de) )([A-Z0-9_]+)(?= - |$)/, function (all, lead, code) {
      return lead + window.QvFormat.words(code);
    });
  }
  // The back end reads every comma of a text as the decimal point, so
  // "1.250,00" would reach it as nothing: the amount goes as the number read
  // here, or is null when there is none above zero.
  function amount(id) {
    var r = window.QvNumber.read(byId(id));
    return r.ok && r.value > 0 ? r.value : null;
  }
  // A text the reader cannot read ("abc", "9,499") is refused at its own
  // field with the reader's reason; an empty or zero one is the form's own.
  function unreadable(formId) {
    var bad = window.QvNumber.refusal(byId(formId));
    if (!bad) return false;
    bad.input.focus();
    G.toast(bad.error, 'error');
    return true;
  }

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
          textInput('cb-entry-valor', 'Valor', { inputmode: 'decimal', 'data-money': '' }),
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
          textInput('cb-tr-valor', 'Valor', { inputmode: 'decimal', 'data-money': '' }),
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
  // An empty date is wrong too: the book would have no bound where the
  // statement and the export's file take the current month.
  function period() {
    var start = D.toIso(byId('cb-start').value) || null;
    var end = D.toIso(byId('cb-end').value) || null;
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
        el('td', { text: window.QvFormat.words(i.CONTA_ORIGEM) }), el('td', { text: historyText(i.HISTORICO) }),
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
      lines.appendChild(el('tr', {}, [el('td', { text: DRE_GROUPS[text(l.grupo).toUpperCase()] || window.QvFormat.words(l.grupo) }),
        el('td', { text: window.QvFormat.words(l.conta) }),
        el('td', { className: 'num', text: money(l.valor) })]));
    });
  }

  // The income statement's groups, as the chart of accounts names them.
  var DRE_GROUPS = { RECEITA_BRUTA: 'Receita bruta', DEDUCOES: 'Deduções', CUSTO_VARIAVEL: 'Custos variáveis',
    DESPESA_OPERACIONAL: 'Despesas operacionais', RESULTADO_FINANCEIRO: 'Resultado financeiro' };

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
    if (unreadable('cb-entry-form')) return;
    var valor = amount('cb-entry-valor');
    if (valor === null) { G.toast(TEXT.badEntry, 'error'); byId('cb-entry-valor').focus(); return; }
    var data = {
      dataLancamento: date, tipo: byId('cb-entry-tipo').value, valor: valor,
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
    if (unreadable('cb-transfer-form')) return;
    var valor = amount('cb-tr-valor');
    if (valor === null) { G.toast(TEXT.badTransfer, 'error'); byId('cb-tr-valor').focus(); return; }
    var data = {
      dataLancamento: date, contaOrigem: byId('cb-tr-origem').value.trim(), contaDestino: byId('cb-tr-destino').value.trim(),
      valor: valor, historico: byId('cb-tr-historico').value.trim()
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

// Back office, Financeiro > "Bancos & OFX", "Cheques" and "Cartões & Taxas":
// the bank accounts with their transfers, statement import and automatic
// reconciliation; the cheques received and issued; the card acquirers with
// their receivables and the settlement statement. The page calls
// onTabActivated with the tab's id each time one of them is shown; each call
// reads the tab's data again and draws it whole.
(function () {
  'use strict';

  var G = window.Gestao;
  var el = window.GestaoParts.el;
  var D = window.QvDateField;
  var TEXT = {
    accountSaved: 'Conta bancária salva!',
    confirmInactivate: 'Inativar esta conta bancária?',
    transferred: 'Transferência bancária efetuada!',
    imported: function (r) {
      var ignored = r && Array.isArray(r.ignoredTransactions) ? r.ignoredTransactions : [];
      var head = 'OFX importado: ' + num(r && r.imported) + ' novos, ' + num(r && r.skipped) + ' duplicados.';
      if (!ignored.length) return head;
      var first = ignored[0];
      return head + ' ' + ignored.length + (ignored.length === 1 ? ' ignorada: ' : ' ignoradas: ') + text(first.referencia) + ', ' +
        text(first.motivo) + (ignored.length > 1 ? '; veja a lista abaixo.' : '.');
    },
    ignoredTitle: 'Transações não importadas (corrija no arquivo do banco e importe novamente):',
    reconciled: function (r) { return 'Conciliação concluída: ' + num(r && r.reconciledCount) + ' título(s) conciliado(s).'; },
    noAccount: 'Nenhuma conta bancária cadastrada.',
    noStatement: 'Nenhum movimento OFX importado.',
    chequeSaved: 'Cheque cadastrado!',
    chequeStatus: 'Status do cheque atualizado!',
    noCheque: 'Nenhum cheque registrado.',
    acquirerSaved: 'Operadora salva!',
    receivableSaved: 'Recebível de cartão registrado!',
    cardsReconciled: function (r) { return 'Conciliação: ' + num(r && r.matchedCount) + ' encontrado(s), ' + num(r && r.divergentCount) + ' divergência(s).'; },
    noReceivable: 'Nenhum recebível de cartão registrado.',
    noFile: 'Escolha o arquivo CSV da operadora.',
    noNsu: 'Informe o NSU do recebível.'
  };
  var CHEQUE_STATUSES = ['EM_MAOS', 'DEPOSITADO', 'COMPENSADO', 'DEVOLVIDO', 'REPASSADO', 'CANCELADO'];
  var POSITIVE = ['CONCILIADO', 'PAGO', 'LIQUIDADO', 'COMPENSADO', 'ATIVO', 'ENTRADA'];
  var WARNING = ['PENDENTE', 'EMITIDO', 'ABERTO', 'EM_MAOS', 'DEPOSITADO'];
  var DANGER = ['DIVERGENTE', 'DEVOLVIDO', 'CANCELADO', 'INATIVO', 'SAIDA'];
  // The stored codes, shown by their words.
  var LABELS = {
    CREDITO: 'Crédito', DEBITO: 'Débito', EMITIDO: 'Emitido', RECEBIDO: 'Recebido', PENDENTE: 'Pendente',
    CONCILIADO: 'Conciliado', DIVERGENTE: 'Divergente', PAGO: 'Pago', LIQUIDADO: 'Liquidado', ABERTO: 'Aberto',
    EM_MAOS: 'Em mãos', DEPOSITADO: 'Depositado', COMPENSADO: 'Compensado', DEVOLVIDO: 'Devolvido',
    REPASSADO: 'Repassado', CANCELADO: 'Cancelado', ATIVO: 'Ativo', INATIVO: 'Inativo', ENTRADA: 'Entrada', SAIDA: 'Saída'
  };
  function label(code) {
    var s = text(code).toUpperCase();
    if (LABELS[s]) return LABELS[s];
    var words = s.replace(/_/g, ' ').toLowerCase();
    return words.charAt(0).toUpperCase() + words.slice(1);
  }
  function day(v) { return window.QvFormat.date(v); }
  var REFERENCES = { CONTAS_PAGAR: 'Conta a pagar', CONTAS_RECEBER: 'Conta a receber' };

  // The account chosen for the import, kept across redraws of the tab.
  var chosenBank = '';

  function byId(id) { return document.getElementById(id); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function cents(v) { var n = Number(v); return isFinite(n) ? Math.round(n * 100) : 0; }
  function money(v) { return window.QvFormat.money(cents(v) / 100); }
  function rows(v) { return Array.isArray(v) ? v : []; }
  function list(channel, payload) {
    var call = payload === undefined ? window.api.invoke(channel) : window.api.invoke(channel, payload);
    return call.then(rows, function () { return []; });
  }
  function toast(message, kind) {
    G.toast(message, kind || 'success');
  }
  function failed(error) { toast(G.errorText(error), 'error'); }

  function badge(value, positive) {
    var s = text(value).toUpperCase();
    var style = positive !== undefined ? (positive ? ' on' : '')
      : POSITIVE.indexOf(s) >= 0 ? ' on' : WARNING.indexOf(s) >= 0 ? ' warn' : DANGER.indexOf(s) >= 0 ? ' danger' : '';
    return el('span', { className: 'status-badge' + style, text: s ? label(s) : '-' });
  }
  var field = window.GestaoParts.field;
  function input(id, attrs) { return el('input', Object.assign({ id: id, type: 'text' }, attrs || {})); }
  // Money is a text field read by the shared Brazilian reader ("9,49").
  function moneyInput(id, attrs) {
    var a = Object.assign({}, attrs || {});
    delete a.min;
    delete a.required;
    return input(id, Object.assign({ type: 'text', inputmode: 'decimal', 'data-money': '' }, a));
  }
  // A money text the reader cannot read is refused at its field, never sent as 0.
  function refusedMoney(ids) {
    for (var i = 0; i < ids.length; i += 1) {
      var field = byId(ids[i]);
      if (String(field.value).trim() === '') continue;
      var read = window.QvNumber.money(field.value);
      if (!read.ok) {
        field.focus();
        toast(read.error, 'error');
        return true;
      }
    }
    return false;
  }
  function moneyOf(id) {
    var read = window.QvNumber.parse(byId(id).value);
    return read ? read.value : NaN;
  }
  // Dates start on the shop's own calendar day. By the UTC clock a cheque
  // written in a Brazilian evening (from 21:00) would be dated tomorrow.
  function dateInput(id) { var i = D.prepare(el('input', { id: id })); i.value = D.fromDate(new Date()); return i; }
  function figure(id, label, value, className) {
    return el('div', { className: 'finance-figure' }, [el('span', { text: label }),
      el('strong', { id: id, className: className || '', text: value })]);
  }
  function table(id, headers, body) {
    return el('table', { className: 'data-table', id: id }, [
      el('thead', {}, [el('tr', {}, headers.map(function (h) { return el('th', { text: h }); }))]), body]);
  }
  function emptyRow(span, message) { return el('tr', {}, [el('td', { colspan: String(span), className: 'empty', text: message })]); }
  function card(title, children) { return el('section', { className: 'gestao-card' }, [el('h3', { text: title })].concat(children)); }
  function button(id, label, kind) { return el('button', { type: 'button', id: id, className: kind || 'btn-primary', text: label }); }
  function host(id) {
    var node = byId('tab-content-' + id);
    if (node) node.textContent = '';
    return node;
  }

  // ---- Bancos & OFX ------------------------------------------------------

  function accountLabel(a) {
    return text(a.NOME) + ' (' + text(a.BANCO_CODIGO) + ' Ag: ' + text(a.AGENCIA) + ' CC: ' + text(a.CONTA) + ')';
  }
  function accountPicker(id, accounts) {
    return el('select', { id: id }, accounts.map(function (a) { return el('option', { value: text(a.ID), text: accountLabel(a) }); }));
  }
  function pickedId(id) { var n = Number(byId(id).value); return isFinite(n) && byId(id).value !== '' ? n : 0; }

  // The statement as text: UTF-8 when its bytes are valid UTF-8, whatever the
  // header says (exporters write CHARSET:1252 over UTF-8 files too); else the
  // encoding its OFX header or XML declaration names, else windows-1252.
  function decodeStatement(buffer) {
    var bytes = new Uint8Array(buffer);
    try {
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (e) { /* not UTF-8: the header decides */ }
    var head = '';
    for (var i = 0; i < Math.min(bytes.length, 2048); i += 1) head += String.fromCharCode(bytes[i]);
    var named = null;
    var charset = /CHARSET\s*:\s*([A-Za-z0-9_-]+)/i.exec(head);
    var encoding = /ENCODING\s*:\s*([A-Za-z0-9_-]+)/i.exec(head);
    var xml = /<\?xml[^>]*encoding\s*=\s*["']([A-Za-z0-9_.:-]+)["']/i.exec(head);
    if (charset && /^(1252|8859-1|ISO-8859-1|ISO8859-1|LATIN1|WINDOWS-1252)$/i.test(charset[1])) named = 'windows-1252';
    else if (xml) named = xml[1];
    else if (encoding && /^UTF-?8$/i.test(encoding[1])) named = 'utf-8';
    if (named) {
      try { return new TextDecoder(named).decode(bytes); } catch (e) { /* an encoding the browser does not know */ }
    }
    return new TextDecoder('windows-1252').decode(bytes);
  }
  function readFile(file, asBytes) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(reader.result); };
      reader.onerror = function () { reject(reader.error); };
      if (asBytes) reader.readAsArrayBuffer(file); else reader.readAsText(file);
    });
  }

  function fillStatements(lines) {
    var body = byId('ofx-rows');
    if (!body) return;
    body.textContent = '';
    if (!lines.length) body.appendChild(emptyRow(6, TEXT.noStatement));
    lines.forEach(function (l) {
      var done = Number(l.CONCILIADO) === 1;
      var status = done ? el('span', { className: 'status-badge on', text: 'Conciliado (' + (REFERENCES[text(l.REF_TABELA).toUpperCase()] || label(l.REF_TABELA)) + ' #' + text(l.REF_ID) + ')' })
        : el('span', { className: 'status-badge warn', text: 'Pendente' });
      body.appendChild(el('tr', { 'data-id': text(l.ID) }, [
        el('td', { text: day(l.DATA_MOVIMENTO) }), el('td', { text: text(l.CONTA_NOME) }), el('td', {}, [badge(l.TIPO)]),
        el('td', { text: text(l.DESCRICAO) }), el('td', { className: 'num', text: money(l.VALOR) }), el('td', {}, [status])
      ]));
    });
    byId('ofx-table').setAttribute('data-loaded', '1');
  }
  function loadStatements() {
    return list('finance-banks-statements', { bankId: pickedId('ofx-bank') }).then(fillStatements);
  }

  function drawBanks(accounts) {
    var node = host('bancos-ofx');
    if (!node) return;
    var total = accounts.reduce(function (s, a) { return s + cents(a.SALDO_ATUAL); }, 0);
    var accountRows = el('tbody', { id: 'bank-rows' });
    if (!accounts.length) accountRows.appendChild(emptyRow(6, TEXT.noAccount));
    accounts.forEach(function (a) {
      var inactivate = button('', 'Inativar', 'btn-danger');
      inactivate.removeAttribute('id');
      inactivate.addEventListener('click', function () {
        G.confirm(TEXT.confirmInactivate, 'Inativar').then(function (yes) {
          if (!yes) return undefined;
          return window.api.invoke('finance-banks-delete', { id: a.ID }).then(showBanks, function () { /* the tab stays as it was */ });
        });
      });
      accountRows.appendChild(el('tr', { 'data-id': text(a.ID) }, [
        el('td', { text: text(a.NOME) }), el('td', { text: text(a.BANCO_CODIGO) }), el('td', { text: text(a.AGENCIA) }),
        el('td', { text: text(a.CONTA) }), el('td', { className: 'num', text: money(a.SALDO_ATUAL) }), el('td', {}, [inactivate])
      ]));
    });
    var fileField = el('input', { id: 'ofx-file', type: 'file', accept: '.ofx,.OFX,.txt,.xml' });
    node.appendChild(el('div', { className: 'finance-advanced finance-banking' }, [
      el('h2', { text: 'Contas Bancárias & Conciliação OFX' }),
      el('div', { className: 'finance-figures' }, [
        figure('bank-count', 'Contas Ativas', String(accounts.length)),
        figure('bank-total', 'Saldo Consolidado', money(total / 100), total >= 0 ? 'positive' : 'negative')
      ]),
      card('Cadastro de Contas Bancárias', [
        el('form', { id: 'bank-form', className: 'form-grid', novalidate: true }, [
          field('Nome / Apelido *', input('bank-nome', { required: true, maxlength: '100' })),
          field('Cód. Banco', input('bank-codigo', { maxlength: '10' })),
          field('Agência', input('bank-agencia', { maxlength: '20' })),
          field('Conta', input('bank-conta', { maxlength: '30' })),
          field('Saldo Inicial (R$)', moneyInput('bank-saldo', { value: '0' })),
          el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-bank-save', className: 'btn-primary', text: 'Salvar Conta' })])
        ]),
        table('bank-table', ['Nome', 'Banco', 'Agência', 'Conta', 'Saldo Atual', 'Ação'], accountRows)
      ]),
      card('Transferência entre Contas Bancárias', [
        el('form', { id: 'bank-transfer-form', className: 'form-grid', novalidate: true }, [
          field('Conta Origem', accountPicker('transfer-origem', accounts)),
          field('Conta Destino', accountPicker('transfer-destino', accounts)),
          field('Valor (R$)', moneyInput('transfer-valor', { min: '0.01', required: true })),
          field('Observação', input('transfer-obs', { maxlength: '200' })),
          el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-transfer', className: 'btn-primary', text: 'Transferir' })])
        ])
      ]),
      card('Importação de Extrato OFX & Auto-Conciliação', [
        el('div', { className: 'form-grid' }, [
          field('Conta Bancária', accountPicker('ofx-bank', accounts)),
          field('Arquivo OFX', fileField),
          el('label', { className: 'form-field wide' }, [el('span', { text: 'Conteúdo OFX (opcional: cole diretamente)' }),
            el('textarea', { id: 'ofx-content', rows: '6' })])
        ]),
        el('div', { className: 'form-actions' }, [button('btn-ofx-import', 'Importar OFX'), button('btn-ofx-reconcile', 'Auto-Conciliar', 'btn-secondary')]),
        el('div', { id: 'ofx-ignored', className: 'form-message', hidden: true }),
        table('ofx-table', ['Data', 'Conta', 'Tipo', 'Descrição', 'Valor', 'Status'], el('tbody', { id: 'ofx-rows' }))
      ])
    ]));
    if (chosenBank && accounts.some(function (a) { return text(a.ID) === chosenBank; })) byId('ofx-bank').value = chosenBank;
    byId('ofx-bank').addEventListener('change', function () { chosenBank = byId('ofx-bank').value; });
    byId('bank-form').addEventListener('submit', function (e) { e.preventDefault(); saveAccount(); });
    byId('bank-transfer-form').addEventListener('submit', function (e) { e.preventDefault(); transfer(); });
    fileField.addEventListener('change', function () {
      var file = fileField.files && fileField.files[0];
      if (!file) return;
      readFile(file, true).then(function (buffer) {
        byId('ofx-content').value = decodeStatement(buffer);
        byId('ofx-content').setAttribute('data-file', file.name);
      }, failed);
    });
    byId('btn-ofx-import').addEventListener('click', importOfx);
    byId('btn-ofx-reconcile').addEventListener('click', reconcile);
    node.setAttribute('data-loaded', '1');
  }

  function showBanks() {
    return list('finance-banks-list').then(function (accounts) {
      drawBanks(accounts);
      return loadStatements();
    });
  }

  function saveAccount() {
    if (refusedMoney(['bank-saldo'])) return;
    var saldo = moneyOf('bank-saldo');
    var data = {
      nome: byId('bank-nome').value.trim(), bancoCodigo: byId('bank-codigo').value.trim(),
      agencia: byId('bank-agencia').value.trim(), conta: byId('bank-conta').value.trim(), saldoInicial: isFinite(saldo) ? saldo : 0
    };
    G.busy(byId('btn-bank-save'), function () { return window.api.invoke('finance-banks-save', data); }).then(function () {
      toast(TEXT.accountSaved);
      return showBanks();
    }, failed);
  }

  function transfer() {
    if (refusedMoney(['transfer-valor'])) return;
    var valor = moneyOf('transfer-valor');
    var data = {
      origemId: pickedId('transfer-origem'), destinoId: pickedId('transfer-destino'), valor: isFinite(valor) ? valor : 0,
      observacao: byId('transfer-obs').value.trim()
    };
    G.busy(byId('btn-transfer'), function () { return window.api.invoke('finance-banks-transfer', data); }).then(function () {
      toast(TEXT.transferred);
      return showBanks();
    }, failed);
  }

  // Each transaction the file held but the import could not read, as the
  // bank wrote it, so that it can be found in the file.
  function showIgnored(r) {
    var box = byId('ofx-ignored');
    var ignored = r && Array.isArray(r.ignoredTransactions) ? r.ignoredTransactions : [];
    box.textContent = '';
    box.hidden = !ignored.length;
    if (!ignored.length) return;
    box.appendChild(el('p', { text: TEXT.ignoredTitle }));
    box.appendChild(el('ul', { id: 'ofx-ignored-list' }, ignored.map(function (i) {
      var parts = [text(i.referencia), 'data "' + text(i.data) + '"'];
      if (text(i.memo)) parts.push(text(i.memo));
      parts.push(text(i.motivo));
      return el('li', { text: parts.join(' · ') });
    })));
  }

  function importOfx() {
    var data = { bankId: pickedId('ofx-bank'), ofxContent: byId('ofx-content').value };
    G.busy(byId('btn-ofx-import'), function () { return window.api.invoke('finance-banks-import-ofx', data); }).then(function (r) {
      toast(TEXT.imported(r));
      // The tab is drawn again with the new balance; the list goes under it.
      return showBanks().then(function () { showIgnored(r); });
    }, function (e) {
      showIgnored(null);
      failed(e);
    });
  }

  function reconcile() {
    G.busy(byId('btn-ofx-reconcile'), function () { return window.api.invoke('finance-banks-reconcile', { bankId: pickedId('ofx-bank') }); })
      .then(function (r) {
        toast(TEXT.reconciled(r));
        return loadStatements();
      }, failed);
  }

  // ---- Cheques -----------------------------------------------------------

  function drawCheques(cheques) {
    var node = host('cheques');
    if (!node) return;
    var inHand = cheques.reduce(function (s, c) {
      var st = text(c.STATUS).toUpperCase();
      return st === 'EM_MAOS' || st === 'DEPOSITADO' ? s + cents(c.VALOR) : s;
    }, 0);
    var body = el('tbody', { id: 'cheque-rows' });
    if (!cheques.length) body.appendChild(emptyRow(6, TEXT.noCheque));
    cheques.forEach(function (c) {
      var picker = el('select', { className: 'cheque-status', 'data-id': text(c.ID) },
        CHEQUE_STATUSES.map(function (s) { return el('option', { value: s, text: label(s) }); }));
      picker.value = text(c.STATUS);
      // The status last stored, put back when a change is refused.
      var stored = picker.value;
      picker.addEventListener('change', function () {
        var wanted = picker.value;
        window.api.invoke('finance-checks-status', { id: c.ID, status: wanted }).then(function () {
          stored = wanted;
          toast(TEXT.chequeStatus);
        }, function (error) {
          if (picker.value === wanted) picker.value = stored;
          failed(error);
        });
      });
      body.appendChild(el('tr', { 'data-id': text(c.ID) }, [
        el('td', {}, [badge(c.DIRECAO, text(c.DIRECAO).toUpperCase() === 'RECEBIDO')]),
        el('td', { text: text(c.BANCO) + ' #' + text(c.NUMERO) }), el('td', { text: text(c.EMITENTE_FAVORECIDO) }),
        el('td', { text: day(c.DATA_BOM_PARA) }), el('td', { className: 'num', text: money(c.VALOR) }), el('td', {}, [picker])
      ]));
    });
    node.appendChild(el('div', { className: 'finance-advanced finance-cheques' }, [
      el('h2', { text: 'Controle de Cheques' }),
      el('div', { className: 'finance-figures' }, [
        figure('cheque-count', 'Cheques Cadastrados', String(cheques.length)),
        figure('cheque-open', 'Em Mãos / Depositados', money(inHand / 100))
      ]),
      card('Cadastrar Cheque', [
        el('form', { id: 'cheque-form', className: 'form-grid', novalidate: true }, [
          field('Direção', el('select', { id: 'cheque-direcao' }, [el('option', { value: 'RECEBIDO', text: 'Recebido' }),
            el('option', { value: 'EMITIDO', text: 'Emitido' })])),
          field('Banco', input('cheque-banco', { maxlength: '60' })),
          field('Número *', input('cheque-numero', { required: true, maxlength: '30' })),
          field('Emitente / Favorecido *', input('cheque-emitente', { required: true, maxlength: '150' })),
          field('Valor (R$) *', moneyInput('cheque-valor', { min: '0.01', required: true })),
          field('Data Emissão', dateInput('cheque-emissao')),
          field('Bom Para', dateInput('cheque-bom-para')),
          el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-cheque-save', className: 'btn-primary', text: 'Salvar Cheque' })])
        ])
      ]),
      card('Carteira de Cheques', [table('cheque-table', ['Direção', 'Banco / Nº', 'Emitente / Favorecido', 'Bom Para', 'Valor', 'Status'], body)])
    ]));
    byId('cheque-form').addEventListener('submit', function (e) { e.preventDefault(); saveCheque(); });
    node.setAttribute('data-loaded', '1');
  }

  function showCheques() { return list('finance-checks-list', {}).then(drawCheques); }

  function saveCheque() {
    var emissao = D.toIso(byId('cheque-emissao').value);
    var bomPara = D.toIso(byId('cheque-bom-para').value);
    if (emissao === null || bomPara === null) {
      toast(D.INVALID, 'error');
      byId(emissao === null ? 'cheque-emissao' : 'cheque-bom-para').focus();
      return;
    }
    if (refusedMoney(['cheque-valor'])) return;
    var valor = moneyOf('cheque-valor');
    var data = {
      direcao: byId('cheque-direcao').value, banco: byId('cheque-banco').value.trim(), numero: byId('cheque-numero').value.trim(),
      emitenteFavorecido: byId('cheque-emitente').value.trim(), valor: isFinite(valor) ? valor : 0, dataEmissao: emissao, dataBomPara: bomPara
    };
    G.busy(byId('btn-cheque-save'), function () { return window.api.invoke('finance-checks-save', data); }).then(function () {
      toast(TEXT.chequeSaved);
      return showCheques();
    }, failed);
  }

  // ---- Cartões & Taxas ---------------------------------------------------

  function percent(v) { return (cents(v) / 100).toFixed(2).replace('.', ',') + '%'; }

  function drawCards(acquirers, receivables) {
    var node = host('cartoes-taxas');
    if (!node) return;
    var gross = receivables.reduce(function (s, r) { return s + cents(r.VALOR_BRUTO); }, 0);
    var net = receivables.reduce(function (s, r) { return s + cents(r.VALOR_LIQUIDO); }, 0);
    var body = el('tbody', { id: 'card-rows' });
    if (!receivables.length) body.appendChild(emptyRow(9, TEXT.noReceivable));
    receivables.forEach(function (r) {
      var divergence = cents(r.DIVERGENCIA);
      var modality = label(r.MODALIDADE) + (num(r.PARCELAS) > 1 ? ' ' + num(r.PARCELAS) + 'x' : '');
      body.appendChild(el('tr', { 'data-id': text(r.ID) }, [
        el('td', { text: text(r.NSU) }), el('td', { text: text(r.OPERADORA_NOME) }), el('td', { text: modality }),
        el('td', { text: day(r.DATA_VENDA) }), el('td', { text: day(r.DATA_PREV_RECEB) }),
        el('td', { className: 'num', text: money(r.VALOR_BRUTO) }),
        el('td', { className: 'num', text: money(r.VALOR_TAXA) + ' (' + percent(r.TAXA_PCT) + ')' }),
        el('td', { className: 'num', text: money(r.VALOR_LIQUIDO) }),
        el('td', {}, [badge(r.STATUS)].concat(divergence !== 0 ? [' ' + money(divergence / 100)] : []))
      ]));
    });
    // Days and instalments are whole counts, read by QvNumber.whole on save.
    var countField = function (id, label, value) {
      return field(label, input(id, { type: 'text', inputmode: 'numeric', autocomplete: 'off', value: value }));
    };
    // A fee is a percentage, typed the Brazilian way ("1,49").
    var rateField = function (id, label, value) {
      return field(label, input(id, { type: 'text', inputmode: 'decimal', 'data-rate': '', value: value }));
    };
    node.appendChild(el('div', { className: 'finance-advanced finance-cards' }, [
      el('h2', { text: 'Cartões & Taxas' }),
      el('div', { className: 'finance-figures' }, [
        figure('card-acquirers', 'Operadoras', String(acquirers.length)),
        figure('card-gross', 'Total Bruto', money(gross / 100)),
        figure('card-net', 'Total Líquido', money(net / 100))
      ]),
      card('Operadoras / Maquininhas', [
        el('form', { id: 'acquirer-form', className: 'form-grid', novalidate: true }, [
          field('Nome *', input('acq-nome', { required: true, maxlength: '100' })),
          rateField('acq-debito', 'Taxa Débito (%)', '1,49'),
          rateField('acq-credito', 'Taxa Crédito à Vista (%)', '3,19'),
          rateField('acq-parcelado', 'Taxa Crédito Parcelado (%)', '4,89'),
          countField('acq-dias-debito', 'Dias Débito', '1'),
          countField('acq-dias-credito', 'Dias Crédito', '30'),
          el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-acquirer-save', className: 'btn-primary', text: 'Salvar Operadora' })])
        ])
      ]),
      card('Novo Recebível de Cartão', [
        el('form', { id: 'receivable-form', className: 'form-grid', novalidate: true }, [
          field('Operadora', el('select', { id: 'rec-operadora' }, acquirers.map(function (a) { return el('option', { value: text(a.ID), text: text(a.NOME) }); }))),
          field('NSU *', input('rec-nsu', { required: true, maxlength: '40' })),
          field('Bandeira', input('rec-bandeira', { maxlength: '40' })),
          field('Modalidade', el('select', { id: 'rec-modalidade' }, [['DEBITO', 'Débito'], ['CREDITO', 'Crédito à vista'], ['CREDITO_PARC', 'Crédito parcelado']]
            .map(function (m) { return el('option', { value: m[0], text: m[1] }); }))),
          countField('rec-parcelas', 'Parcelas', '1'),
          field('Valor Bruto (R$) *', moneyInput('rec-valor', { min: '0.01', required: true })),
          field('Data da Venda', dateInput('rec-data')),
          el('div', { className: 'form-actions' }, [el('button', { type: 'submit', id: 'btn-receivable-save', className: 'btn-primary', text: 'Registrar Recebível' })])
        ])
      ]),
      card('Conciliação do Extrato da Operadora (CSV)', [
        el('div', { className: 'form-grid' }, [field('Arquivo CSV (NSU;VALOR_BRUTO;VALOR_LIQUIDO)', el('input', { id: 'card-csv', type: 'file', accept: '.csv,.CSV,.txt' }))]),
        el('div', { className: 'form-actions' }, [button('btn-card-reconcile', 'Conciliar Extrato')]),
        table('card-table', ['NSU', 'Operadora', 'Modalidade', 'Venda', 'Previsão', 'Bruto', 'Taxa', 'Líquido', 'Status'], body)
      ])
    ]));
    byId('acquirer-form').addEventListener('submit', function (e) { e.preventDefault(); saveAcquirer(); });
    byId('receivable-form').addEventListener('submit', function (e) { e.preventDefault(); saveReceivable(); });
    byId('btn-card-reconcile').addEventListener('click', reconcileCards);
    node.setAttribute('data-loaded', '1');
  }

  function showCards() {
    return Promise.all([list('finance-cards-acquirers-list'), list('finance-cards-receivables-list', {})]).then(function (r) {
      drawCards(r[0], r[1]);
    });
  }

  function numberOf(id) { var n = moneyOf(id); return byId(id).value.trim() !== '' && isFinite(n) ? n : null; }

  // A whole count from its field: {ok, value}, an empty field null (the
  // back end's default); a bad one is refused in words and focused.
  function countOf(id, min, max, label) {
    var field = byId(id);
    if (field.value.trim() === '') return { ok: true, value: null };
    var r = window.QvNumber.whole(field, min, max, label);
    if (!r.ok) {
      field.focus();
      toast(r.error, 'error');
    }
    return r;
  }

  function saveAcquirer() {
    var bad = window.QvNumber.refusal(byId('acquirer-form'));
    if (bad) {
      bad.input.focus();
      toast(bad.error, 'error');
      return;
    }
    var debitDays = countOf('acq-dias-debito', 0, 3650, 'Dias Débito');
    if (!debitDays.ok) return;
    var creditDays = countOf('acq-dias-credito', 0, 3650, 'Dias Crédito');
    if (!creditDays.ok) return;
    var data = {
      nome: byId('acq-nome').value.trim(), taxaDebito: numberOf('acq-debito') || 0, taxaCreditoAvista: numberOf('acq-credito') || 0,
      taxaCreditoParc: numberOf('acq-parcelado') || 0, diasDebito: debitDays.value, diasCredito: creditDays.value
    };
    G.busy(byId('btn-acquirer-save'), function () { return window.api.invoke('finance-cards-acquirers-save', data); }).then(function () {
      toast(TEXT.acquirerSaved);
      return showCards();
    }, failed);
  }

  function saveReceivable() {
    var day = D.toIso(byId('rec-data').value);
    if (day === null) { toast(D.INVALID, 'error'); byId('rec-data').focus(); return; }
    // The back end stores an empty NSU, and a receivable without one is never met by the statement.
    if (byId('rec-nsu').value.trim() === '') { toast(TEXT.noNsu, 'error'); byId('rec-nsu').focus(); return; }
    var parcelas = countOf('rec-parcelas', 1, 24, 'Parcelas');
    if (!parcelas.ok) return;
    var data = {
      idOperadora: byId('rec-operadora').value === '' ? null : Number(byId('rec-operadora').value), nsu: byId('rec-nsu').value.trim(),
      bandeira: byId('rec-bandeira').value.trim(), modalidade: byId('rec-modalidade').value, parcelas: parcelas.value || 1,
      valorBruto: numberOf('rec-valor') || 0, dataVenda: day
    };
    G.busy(byId('btn-receivable-save'), function () { return window.api.invoke('finance-cards-receivables-create', data); }).then(function () {
      toast(TEXT.receivableSaved);
      return showCards();
    }, failed);
  }

  function reconcileCards() {
    var file = byId('card-csv').files && byId('card-csv').files[0];
    if (!file) { toast(TEXT.noFile, 'error'); return; }
    G.busy(byId('btn-card-reconcile'), function () {
      return readFile(file, false).then(function (content) { return window.api.invoke('finance-cards-reconcile-csv', { csvContent: content }); });
    }).then(function (r) {
      toast(TEXT.cardsReconciled(r));
      return showCards();
    }, failed);
  }

  var TABS = { 'bancos-ofx': showBanks, cheques: showCheques, 'cartoes-taxas': showCards };

  window.FinanceAdvanced = {
    onTabActivated: function (tabId) {
      var show = TABS[tabId];
      return show ? show() : Promise.resolve();
    }
  };
})();
