// Back office, Configurações > Configurações do PDV: the panel "Regras &
// Atalhos do PDV" (the checkout's rules and the labels of its footer keys,
// one row for the whole shop) and the panel "Busca-Preço (Terminal)" (the
// server the shop-floor price checkers ask, and a simulator of its replies).
(function () {
  'use strict';

  var G = window.Gestao;

  var DEFAULT_SHORTCUTS = [
    ['F1', 'Associar Cliente'], ['F2', 'DAV / Orçamento'], ['F3', 'Cancelar Venda'],
    ['F4', 'Ir para Pagamento'], ['F5', 'Adicionar Desconto'], ['F9', 'Outros Comandos / Troca']
  ];
  // [element id, payload member, column, on when the column is absent]
  var SWITCHES = [
    ['pdv-modal-nfce', 'modalNfcePosVenda', 'MODAL_NFCE_POS_VENDA', true],
    ['pdv-troca-f9', 'habilitarTrocaF9', 'HABILITAR_TROCA_F9', true],
    ['pdv-bloquear-estoque', 'bloquearEstoqueNeg', 'BLOQUEAR_ESTOQUE_NEG', false],
    ['pdv-bloquear-limite', 'bloquearLimiteCred', 'BLOQUEAR_LIMITE_CRED', false],
    ['pdv-promo-auto', 'aplicarPromoAuto', 'APLICAR_PROMO_AUTO', true],
    ['pdv-recibo-auto', 'imprimirReciboAuto', 'IMPRIMIR_RECIBO_AUTO', false],
    ['pdv-exigir-vendedor', 'exigirVendedor', 'EXIGIR_VENDEDOR', false]
  ];
  var NAMED_KEYS = ['Insert', 'Delete', 'Home', 'End', 'PageUp', 'PageDown'];
  var MODIFIERS = ['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'CapsLock'];

  var TEXT = {
    badKey: 'Use uma tecla de função (F1–F12), Insert, Delete, Home, End ou Ctrl/Alt + tecla.',
    noKey: 'Selecione ou capture uma tecla de atalho.',
    noLabel: 'Informe o nome da função vinculada ao botão.',
    restored: 'Atalhos restaurados para o padrão. Clique em Salvar para confirmar.',
    emptyList: 'Nenhum atalho configurado. Adicione um atalho abaixo ou restaure o padrão.',
    capturing: 'Pressione a nova tecla para ',
    saved: 'Configurações do PDV salvas com sucesso!',
    checkerSaved: 'Configuração do Busca-Preço salva!',
    checkerStopped: 'Servidor Busca-Preço parado.',
    stoppedBadge: 'SERVIDOR PARADO'
  };

  var el = {};
  var bound = false;
  var shortcuts = [];   // [{ key, label }] in their order
  var capture = null;   // { target: row index or 'new', button }
  var rulesRun = null;
  var checkerRun = null;
  var simulateRun = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  // ---- Rules -------------------------------------------------------------

  // The stored map (text or object) as rows; the defaults when nothing usable is left.
  function shortcutsOf(value) {
    var map = value;
    if (typeof map === 'string') {
      try {
        map = JSON.parse(map);
      } catch (e) {
        map = null;
      }
    }
    var rows = [];
    if (map && typeof map === 'object' && !Array.isArray(map)) {
      Object.keys(map).forEach(function (k) {
        var key = String(k).trim();
        var label = text(map[k]).trim();
        if (key !== '' && label !== '') rows.push({ key: key, label: label });
      });
    }
    return rows.length ? rows : DEFAULT_SHORTCUTS.map(function (d) { return { key: d[0], label: d[1] }; });
  }

  function sameKey(a, b) {
    return String(a).toLowerCase() === String(b).toLowerCase();
  }

  function keyName(event) {
    var k = event.key;
    if (/^F([1-9]|1[0-2])$/i.test(k)) return k.toUpperCase();
    if (NAMED_KEYS.indexOf(k) >= 0) return k;
    if (event.ctrlKey || event.altKey) {
      var m = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(event.code || '');
      var ch = m ? m[1] || m[2] : /^[a-z0-9]$/i.test(k) ? k.toUpperCase() : null;
      if (ch) return (event.ctrlKey ? 'Ctrl+' : '') + (event.altKey ? 'Alt+' : '') + ch;
    }
    return null;
  }

  function renderShortcuts() {
    el.shortcuts.textContent = '';
    if (!shortcuts.length) {
      var tr = document.createElement('tr');
      tr.className = 'empty-row';
      var td = document.createElement('td');
      td.colSpan = 3;
      td.textContent = TEXT.emptyList;
      tr.appendChild(td);
      el.shortcuts.appendChild(tr);
      return;
    }
    shortcuts.forEach(function (row, index) {
      var tr = document.createElement('tr');
      tr.setAttribute('data-key', row.key);
      var keyCell = document.createElement('td');
      var keyButton = document.createElement('button');
      keyButton.type = 'button';
      keyButton.className = 'btn-secondary btn-small shortcut-key';
      keyButton.setAttribute('data-own-enter', '');
      keyButton.title = 'Clique e pressione a nova tecla';
      keyButton.textContent = row.key;
      keyButton.addEventListener('click', function () { startCapture(index, keyButton); });
      keyCell.appendChild(keyButton);
      var labelCell = document.createElement('td');
      var input = document.createElement('input');
      input.type = 'text';
      input.maxLength = 60;
      input.value = row.label;
      input.setAttribute('aria-label', 'Função da tecla ' + row.key);
      input.addEventListener('input', function () { row.label = input.value; });
      labelCell.appendChild(input);
      var actions = document.createElement('td');
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn-secondary btn-small shortcut-remove';
      remove.title = 'Remover atalho';
      remove.setAttribute('aria-label', 'Remover atalho ' + row.key);
      remove.appendChild(G.icon('trash'));
      remove.addEventListener('click', function () {
        // A capture under way names a row by its place: the places move.
        if (capture && capture.target !== 'new') stopCapture();
        shortcuts.splice(index, 1);
        renderShortcuts();
      });
      actions.appendChild(remove);
      tr.appendChild(keyCell);
      tr.appendChild(labelCell);
      tr.appendChild(actions);
      el.shortcuts.appendChild(tr);
    });
  }

  function startCapture(target, button) {
    stopCapture();
    capture = { target: target, button: button };
    button.classList.add('capturing');
    el.captureStatus.textContent = TEXT.capturing + (target === 'new' ? 'o novo atalho' : shortcuts[target].key) + ' (Esc cancela).';
  }

  function stopCapture() {
    if (capture && capture.button) capture.button.classList.remove('capturing');
    capture = null;
    el.captureStatus.textContent = '';
  }

  function setNewKey(key) {
    var found = Array.prototype.some.call(el.newKey.options, function (o) { return o.value === key; });
    if (!found) {
      var option = document.createElement('option');
      option.value = key;
      option.textContent = key;
      el.newKey.appendChild(option);
    }
    el.newKey.value = key;
  }

  // While a key is being captured, every key press is the answer: nothing
  // else on the page sees it.
  function onCaptureKey(event) {
    if (!capture) return;
    // A panel left behind (another one opened) takes no keys any more.
    if (!capture.button.isConnected || capture.button.getClientRects().length === 0) return stopCapture();
    if (MODIFIERS.indexOf(event.key) >= 0) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.stopImmediatePropagation) event.stopImmediatePropagation();
    if (event.key === 'Escape') return stopCapture();
    var key = keyName(event);
    if (!key) return G.toast(TEXT.badKey, 'warning');
    var target = capture.target;
    if (target === 'new') {
      setNewKey(key);
      stopCapture();
      return;
    }
    var other = null;
    shortcuts.forEach(function (row, i) { if (i !== target && sameKey(row.key, key)) other = row; });
    if (other) return G.toast('A tecla ' + key + ' já está vinculada a "' + other.label + '".', 'warning');
    shortcuts[target].key = key;
    stopCapture();
    renderShortcuts();
  }

  function addShortcut() {
    var key = text(el.newKey.value).trim();
    var label = el.newLabel.value.trim();
    if (key === '') return G.toast(TEXT.noKey, 'warning');
    if (label === '') {
      el.newLabel.focus();
      return G.toast(TEXT.noLabel, 'warning');
    }
    var existing = null;
    shortcuts.forEach(function (row) { if (sameKey(row.key, key)) existing = row; });
    if (existing) {
      existing.label = label;
      G.toast('Função da tecla ' + existing.key + ' atualizada para "' + label + '".', 'info');
    } else {
      shortcuts.push({ key: key, label: label });
    }
    el.newLabel.value = '';
    renderShortcuts();
  }

  function fillTables(tables, chosen) {
    el.table.textContent = '';
    var none = document.createElement('option');
    none.value = '';
    none.textContent = 'Preço Padrão do Produto';
    el.table.appendChild(none);
    (Array.isArray(tables) ? tables : []).forEach(function (t) {
      if (!t || t.ID === undefined || t.ID === null) return;
      var option = document.createElement('option');
      option.value = String(t.ID);
      option.textContent = text(t.NOME);
      el.table.appendChild(option);
    });
    el.table.value = chosen === null || chosen === undefined ? '' : String(chosen);
    if (el.table.value !== String(chosen === null || chosen === undefined ? '' : chosen)) el.table.value = '';
  }

  function loadRules() {
    el.rulesForm.removeAttribute('data-loaded');
    return rulesRun(function () {
      return Promise.all([
        window.api.invoke('pdv-config-get').catch(function () { return {}; }),
        window.api.invoke('price-tables-list').catch(function () { return []; })
      ]);
    }).then(function (both) {
      var c = both[0] && typeof both[0] === 'object' ? both[0] : {};
      var f2 = text(c.F2_OPERACAO_PADRAO).trim().toUpperCase();
      el.f2.value = ['PERGUNTAR', 'DAV', 'ORCAMENTO'].indexOf(f2) >= 0 ? f2 : 'PERGUNTAR';
      var pct = c.DESCONTO_MAX_PCT === undefined || c.DESCONTO_MAX_PCT === null ? 10 : Number(c.DESCONTO_MAX_PCT);
      el.discount.value = window.QvNumber.format(isFinite(pct) ? pct : 10, 'rate');
      fillTables(both[1], c.TABELA_PRECO_PADRAO);
      SWITCHES.forEach(function (s) {
        var v = c[s[2]];
        var absent = v === undefined || v === null;
        byId(s[0]).checked = s[3] ? absent || Number(v) !== 0 : !absent && Number(v) !== 0;
      });
      shortcuts = shortcutsOf(c.ATALHOS_JSON);
      stopCapture();
      renderShortcuts();
      el.rulesForm.setAttribute('data-loaded', '1');
    });
  }

  function saveRules() {
    if (el.rulesSave.disabled) return;
    var typed = window.QvNumber.read(el.discount, 0);
    if (!typed.ok) {
      el.discount.focus();
      G.toast(typed.error, 'error');
      return;
    }
    var pct = typed.value;
    var map = {};
    shortcuts.forEach(function (row) {
      var key = String(row.key).trim();
      var label = String(row.label).trim();
      if (key !== '' && label !== '') map[key] = label;
    });
    var data = {
      f2OperacaoPadrao: el.f2.value,
      descontoMaxPct: isFinite(pct) ? pct : 0,
      tabelaPrecoPadrao: el.table.value === '' ? null : Number(el.table.value),
      atalhosJson: JSON.stringify(map)
    };
    SWITCHES.forEach(function (s) { data[s[1]] = byId(s[0]).checked; });
    G.busy(el.rulesSave, function () { return window.api.invoke('pdv-config-save', data); }).then(
      function () { G.toast(TEXT.saved, 'success'); },
      function (error) { G.toast(G.errorText(error), 'error'); }
    );
  }

  // ---- Price checker ------------------------------------------------------

  function showStatus(status) {
    var running = !!(status && status.running);
    el.badge.textContent = running ? 'ATIVO · ' + text(status.protocol) + ' :' + text(status.port) : TEXT.stoppedBadge;
    el.badge.classList.toggle('on', running);
  }

  function loadChecker() {
    el.checkerForm.removeAttribute('data-loaded');
    return checkerRun(function () {
      return Promise.all([
        window.api.invoke('price-checker-config-get').catch(function () { return {}; }),
        window.api.invoke('price-checker-status').catch(function () { return { running: false }; })
      ]);
    }).then(function (both) {
      var c = both[0] && typeof both[0] === 'object' ? both[0] : {};
      var protocol = text(c.PROTOCOLO).trim().toUpperCase();
      el.protocol.value = ['GERTEC_TCP', 'SWEDA_UDP', 'KIOSK'].indexOf(protocol) >= 0 ? protocol : 'GERTEC_TCP';
      el.port.value = c.PORTA ? String(c.PORTA) : '6500';
      el.welcome.value = text(c.MSG_BOAS_VINDAS) || 'APROXIME O CODIGO DE BARRAS';
      el.notFound.value = text(c.MSG_NAO_ENCONTRADO) || 'PRODUTO NAO ENCONTRADO';
      showStatus(both[1]);
      el.checkerForm.setAttribute('data-loaded', '1');
    });
  }

  function saveChecker() {
    // An empty port (or 0) is the terminals' usual 6500.
    var typed = el.port.value.trim();
    var port = typed === '' || typed === '0' ? { ok: true, value: 6500 } : window.QvNumber.whole(typed, 1024, 65535, 'Porta');
    if (!port.ok) {
      el.port.focus();
      G.toast(port.error, 'error');
      return Promise.resolve();
    }
    var data = {
      ativo: true,
      protocolo: el.protocol.value,
      porta: port.value,
      msgBoasVindas: el.welcome.value,
      msgNaoEncontrado: el.notFound.value
    };
    return G.busy(el.checkerSave, function () { return window.api.invoke('price-checker-config-save', data); }).then(
      function () { G.toast(TEXT.checkerSaved, 'success'); },
      function (error) { G.toast(G.errorText(error), 'error'); }
    );
  }

  function startChecker() {
    G.busy(el.start, function () { return window.api.invoke('price-checker-start', {}); }).then(
      function (r) {
        G.toast('Servidor Busca-Preço iniciado (' + text(r && r.protocol) + ' porta ' + text(r && r.port) + ')!', 'success');
        return loadChecker();
      },
      function (error) { G.toast(G.errorText(error), 'error'); }
    );
  }

  function stopChecker() {
    G.busy(el.stop, function () { return window.api.invoke('price-checker-stop'); }).then(
      function () {
        G.toast(TEXT.checkerStopped, 'info');
        return loadChecker();
      },
      function (error) { G.toast(G.errorText(error), 'error'); }
    );
  }

  function line(parts) {
    el.result.textContent = '';
    parts.forEach(function (p) {
      var node = document.createElement(p[0]);
      node.textContent = p[1];
      el.result.appendChild(node);
    });
  }

  function simulate() {
    var code = el.code.value;
    simulateRun(function () { return window.api.invoke('price-checker-lookup', { barcode: code }); }).then(
      function (r) {
        r = r || {};
        if (r.found) {
          var price = typeof r.preco === 'number' && isFinite(r.preco) ? G.formatDecimal(r.preco, 2) : '';
          line([['strong', text(r.nome)], ['span', ' — R$ ' + price], ['br', ''], ['span', 'Frame protocolo: '], ['code', text(r.protocolFrame)]]);
        } else {
          line([['span', text(r.message) || 'Não encontrado'], ['br', ''], ['span', 'Frame: '], ['code', text(r.protocolFrame)]]);
        }
      },
      function (error) { line([['span', 'Erro: ' + G.errorText(error)]]); }
    );
  }

  // ---- Start --------------------------------------------------------------

  function bind() {
    if (bound) return;
    bound = true;
    el.rulesForm = byId('pdv-rules-form');
    el.f2 = byId('pdv-f2-operacao');
    el.discount = byId('pdv-desconto-max');
    el.table = byId('pdv-tabela-preco');
    el.shortcuts = byId('pdv-shortcuts-body');
    el.captureStatus = byId('pdv-shortcut-capture-status');
    el.newKey = byId('pdv-shortcut-new-key');
    el.newLabel = byId('pdv-shortcut-new-label');
    el.rulesSave = byId('btn-pdv-save');
    el.checkerForm = byId('busca-preco-form');
    el.badge = byId('busca-preco-status');
    el.protocol = byId('busca-preco-protocolo');
    el.port = byId('busca-preco-porta');
    el.welcome = byId('busca-preco-boas-vindas');
    el.notFound = byId('busca-preco-nao-encontrado');
    el.checkerSave = byId('btn-busca-preco-save');
    el.start = byId('btn-busca-preco-start');
    el.stop = byId('btn-busca-preco-stop');
    el.code = byId('busca-preco-codigo');
    el.result = byId('busca-preco-resultado');
    rulesRun = G.latestOnly();
    checkerRun = G.latestOnly();
    simulateRun = G.latestOnly();
    // Ahead of every other key handler of the page.
    window.addEventListener('keydown', onCaptureKey, true);
    el.rulesForm.addEventListener('submit', function (event) {
      event.preventDefault();
      saveRules();
    });
    byId('btn-shortcut-capture').addEventListener('click', function (event) { startCapture('new', event.currentTarget); });
    byId('btn-shortcut-add').addEventListener('click', addShortcut);
    byId('btn-shortcut-restore').addEventListener('click', function () {
      shortcuts = DEFAULT_SHORTCUTS.map(function (d) { return { key: d[0], label: d[1] }; });
      stopCapture();
      renderShortcuts();
      G.toast(TEXT.restored, 'info');
    });
    el.newLabel.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') {
        event.preventDefault();
        addShortcut();
      }
    });
    el.checkerForm.addEventListener('submit', function (event) {
      event.preventDefault();
      saveChecker();
    });
    el.start.addEventListener('click', startChecker);
    el.stop.addEventListener('click', stopChecker);
    byId('busca-preco-sim-form').addEventListener('submit', function (event) {
      event.preventDefault();
      simulate();
    });
  }

  window.GestaoPdvSettings = {
    showRules: function () {
      bind();
      return loadRules();
    },
    showPriceChecker: function () {
      bind();
      stopCapture();
      return loadChecker();
    }
  };
})();
