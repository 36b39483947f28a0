// The lots and serial numbers pill of "Cadastros Avançados": the alert of
// the lots within 30 days of their expiry (or past it), the lot form and the
// latest lots, the serial form (numbers separated by line breaks, commas or
// semicolons) and the latest serials with their status. A lot is always
// added here; consumption happens where the goods leave.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;

  var STATUSES = ['EM_ESTOQUE', 'RESERVADO', 'VENDIDO', 'BAIXADO', 'DEVOLVIDO'];
  var SHOWN = 40;
  var ALERT_NAMES = 5;

  var el = null;
  var lotProduct = null;
  var serialProduct = null;

  function text(v) { return v === null || v === undefined ? '' : String(v); }

  function build() {
    var root = document.getElementById('pill-content-lotes-series');
    if (!root) return false;
    P.clear(root);
    el = {};
    el.alert = h('div', { className: 'form-message', id: 'lots-expiry-alert', role: 'status' });

    el.lotProduct = h('input', { type: 'text', id: 'lot-product', placeholder: 'Buscar produto', 'aria-label': 'Produto do lote' });
    el.lotNumber = h('input', { type: 'text', id: 'lot-numero', maxlength: 60 });
    el.lotQty = h('input', { type: 'text', inputmode: 'decimal', 'data-quantity': '', id: 'lot-quantidade' });
    el.lotMade = h('input', { type: 'text', id: 'lot-fabricacao', 'data-date-field': '', placeholder: 'dd/mm/aaaa', maxlength: 10 });
    el.lotExpiry = h('input', { type: 'text', id: 'lot-validade', 'data-date-field': '', placeholder: 'dd/mm/aaaa', maxlength: 10 });
    el.lotSave = h('button', { type: 'button', className: 'btn-primary', id: 'btn-lot-save' }, 'Registrar Lote');
    el.lotMessage = h('p', { className: 'form-message', id: 'lot-form-message', role: 'alert' });
    el.lotRows = h('tbody', { id: 'lot-rows' });

    el.serialProduct = h('input', { type: 'text', id: 'serial-product', placeholder: 'Buscar produto', 'aria-label': 'Produto dos números de série' });
    el.serialText = h('textarea', { id: 'serial-numeros', rows: 4, placeholder: 'Um por linha, ou separados por vírgula ou ponto e vírgula' });
    el.serialSave = h('button', { type: 'button', className: 'btn-primary', id: 'btn-serial-save' }, 'Cadastrar Séries');
    el.serialMessage = h('p', { className: 'form-message', id: 'serial-form-message', role: 'alert' });
    el.serialRows = h('tbody', { id: 'serial-rows' });

    function head(labels) {
      return h('thead', null, h('tr', null, labels.map(function (t) { return h('th', null, t); })));
    }
    root.appendChild(h('div', { className: 'gestao-card', id: 'lots-card' }, [
      h('div', { className: 'gestao-card-head' }, h('h2', null, 'Lotes e Validades')),
      el.alert,
      h('div', { className: 'form-grid' }, [
        P.field('Produto *', el.lotProduct, 'wide'), P.field('Número do lote *', el.lotNumber), P.field('Quantidade *', el.lotQty),
        P.field('Fabricação', el.lotMade), P.field('Validade', el.lotExpiry)
      ]),
      h('div', { className: 'qv-toolbar' }, el.lotSave),
      el.lotMessage,
      h('table', { className: 'data-table', id: 'lot-table' }, [head(['Produto', 'Lote', 'Validade', 'Quantidade']), el.lotRows])
    ]));
    root.appendChild(h('div', { className: 'gestao-card', id: 'serials-card' }, [
      h('div', { className: 'gestao-card-head' }, h('h2', null, 'Números de Série / IMEI')),
      h('div', { className: 'form-grid' }, [P.field('Produto *', el.serialProduct, 'wide'), P.field('Números de série *', el.serialText, 'wide')]),
      h('div', { className: 'qv-toolbar' }, el.serialSave),
      el.serialMessage,
      h('table', { className: 'data-table', id: 'serial-table' }, [head(['Produto', 'Número de série', 'Status']), el.serialRows])
    ]));

    el.lotProduct.addEventListener('input', function () { lotProduct = null; });
    el.serialProduct.addEventListener('input', function () { serialProduct = null; });
    P.productPicker(el.lotProduct, function (p) { lotProduct = p; }, { productsOnly: true });
    P.productPicker(el.serialProduct, function (p) { serialProduct = p; }, { productsOnly: true });
    el.lotSave.addEventListener('click', function () { P.busy(el.lotSave, saveLot); });
    el.serialSave.addEventListener('click', function () { P.busy(el.serialSave, saveSerials); });
    return true;
  }

  function drawAlert(lots) {
    P.clear(el.alert);
    if (!lots.length) {
      el.alert.textContent = 'Nenhum lote vence nos próximos 30 dias.';
      el.alert.className = 'form-message';
      return;
    }
    el.alert.className = 'form-message warning';
    el.alert.appendChild(h('strong', null, lots.length + ' lote(s) vencido(s) ou vencendo em até 30 dias:'));
    var list = h('ul', { id: 'lots-expiry-list' });
    lots.slice(0, ALERT_NAMES).forEach(function (l) {
      list.appendChild(h('li', null, text(l.PRODUTO_NOME) + ' — lote ' + text(l.NUMERO_LOTE) + ' — validade ' + P.date(l.DATA_VALIDADE) +
        ' — ' + P.decimal(l.QUANTIDADE, 3)));
    });
    el.alert.appendChild(list);
  }

  function drawLots(lots) {
    P.fillTable(el.lotRows, lots.slice(0, SHOWN), function (l) {
      return [text(l.PRODUTO_NOME) || '#' + l.ID_PRODUTO, text(l.NUMERO_LOTE), P.date(l.DATA_VALIDADE) || '—',
        { cell: P.decimal(l.QUANTIDADE, 3), className: 'num' }];
    }, 'Nenhum lote registrado.', 4);
  }

  function drawSerials(serials) {
    P.fillTable(el.serialRows, serials.slice(0, SHOWN), function (s) {
      var current = text(s.STATUS).trim();
      var select = h('select', { 'aria-label': 'Status da série ' + text(s.NUMERO_SERIE), dataset: { id: String(s.ID) } },
        STATUSES.map(function (st) { return h('option', { value: st }, st); }));
      select.value = current;
      select.addEventListener('change', function () {
        var chosen = select.value;
        P.invoke('inventory-serials-update-status', { id: s.ID, status: chosen }).then(function () {
          s.STATUS = chosen;
          // A later refusal puts the selector back on what is stored, not on what was first drawn.
          current = chosen;
          P.toast('Status da série atualizado.', 'success');
        }, function (e) {
          select.value = current;
          P.toast(P.errorText(e, 'Falha ao atualizar o status da série.'), 'error');
        });
      });
      return [text(s.PRODUTO_NOME) || '#' + s.ID_PRODUTO, text(s.NUMERO_SERIE), { cell: select }];
    }, 'Nenhum número de série cadastrado.', 3);
  }

  function load() {
    var failed = function (e) { el.lotMessage.textContent = P.errorText(e, 'Falha ao carregar os lotes.'); };
    return Promise.all([
      P.invoke('inventory-lots-list', {}).then(function (r) { drawLots(Array.isArray(r) ? r : []); }, failed),
      P.invoke('inventory-lots-expiring', { dias: 30 }).then(function (r) { drawAlert(Array.isArray(r) ? r : []); }, failed),
      P.invoke('inventory-serials-list', {}).then(function (r) { drawSerials(Array.isArray(r) ? r : []); },
        function (e) { el.serialMessage.textContent = P.errorText(e, 'Falha ao carregar os números de série.'); })
    ]);
  }

  function isoOf(input) {
    return window.QvDateField ? window.QvDateField.toIso(input.value) : input.value.trim();
  }

  function saveLot() {
    el.lotMessage.textContent = '';
    var typed = window.QvNumber.quantity(el.lotQty.value);
    if (el.lotQty.value.trim() !== '' && !typed.ok) {
      el.lotMessage.textContent = typed.error;
      return Promise.resolve();
    }
    var qty = typed.ok ? typed.value : 0;
    if (!lotProduct || !el.lotNumber.value.trim() || !(qty > 0)) {
      el.lotMessage.textContent = 'Preencha produto, número do lote e quantidade.';
      return Promise.resolve();
    }
    var made = isoOf(el.lotMade);
    var expiry = isoOf(el.lotExpiry);
    if (made === null || expiry === null) {
      el.lotMessage.textContent = window.QvDateField.INVALID;
      return Promise.resolve();
    }
    return P.invoke('inventory-lots-save', { productId: lotProduct.ID, numeroLote: el.lotNumber.value.trim(),
      quantidade: Math.round(qty * 1000) / 1000, dataFabricacao: made || null, dataValidade: expiry || null }).then(function () {
      P.toast('Lote registrado!', 'success');
      el.lotNumber.value = '';
      el.lotQty.value = '';
      el.lotMade.value = '';
      el.lotExpiry.value = '';
      return load();
    }, function (e) { el.lotMessage.textContent = P.errorText(e, 'Falha ao registrar o lote.'); });
  }

  function saveSerials() {
    el.serialMessage.textContent = '';
    var series = el.serialText.value.split(/[\r\n,;]+/).map(function (s) { return s.trim(); }).filter(function (s) { return s !== ''; });
    if (!serialProduct || !series.length) {
      el.serialMessage.textContent = 'Selecione o produto e informe ao menos 1 número de série.';
      return Promise.resolve();
    }
    return P.invoke('inventory-serials-add', { productId: serialProduct.ID, series: series }).then(function (r) {
      P.toast(r.inseridos + ' série(s) cadastrada(s)!', 'success');
      el.serialText.value = '';
      return load();
    }, function (e) { el.serialMessage.textContent = P.errorText(e, 'Falha ao cadastrar os números de série.'); });
  }

  window.GestaoLotsSerials = {
    show: function () {
      if (!el && !build()) return undefined;
      return load();
    }
  };
})();
