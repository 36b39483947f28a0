// The peripherals of this computer in the back office: the tab "Periféricos &
// Caixa" (drawer, scale labels, the serial scale, and the blind cash-closing
// switch of the cash sessions) and the shorter pill "Periféricos (Balança &
// Gaveta)" of the checkout settings. Both edit the one record kept in
// peripherals.json on this computer; a save replaces the whole record, so
// each form sends every member it knows and the rest go back to defaults.
(function () {
  'use strict';

  var P = window.GestaoParts;
  var h = P.h;
  var G = window.Gestao;

  var DEFAULT_COMMAND = '1B 70 00 19 FA';
  // The first on-board serial port; the back end reads a COM name of older settings too.
  var DEFAULT_PORT = '/dev/ttyS0';
  var BAUDS = [2400, 4800, 9600, 19200];

  function invoke(channel, data) {
    return window.api.invoke(channel, data);
  }
  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }
  function configOf(reply) {
    return reply && typeof reply === 'object' && !Array.isArray(reply) ? reply : {};
  }
  function options(select, list, chosen) {
    P.clear(select);
    list.forEach(function (o) {
      select.appendChild(h('option', { value: o[0] }, o[1]));
    });
    select.value = chosen;
    if (select.value !== String(chosen) && list.length) select.value = list[0][0];
  }
  function switchRow(id, title, hint) {
    var box = h('input', { type: 'checkbox', id: id, 'aria-label': title });
    var row = h('div', { className: 'switch-row' }, [
      h('span', { className: 'switch-text' }, [h('strong', null, title), hint ? h('small', null, hint) : null]),
      h('label', { className: 'switch' }, [box, h('span', { className: 'slider' })])
    ]);
    return { row: row, box: box };
  }
  function weightText(kg) {
    return typeof kg === 'number' && isFinite(kg) ? window.QvNumber.format(kg, 'quantity', 3) : '—';
  }

  // ---- Tab "Periféricos & Caixa" -----------------------------------------

  var tab = null;
  var tabRun = null;

  function buildTab() {
    var root = document.getElementById('tab-content-perifericos');
    if (!root) return false;
    P.clear(root);
    tab = {};
    tab.blind = switchRow('perifericos-fechamento-cego', 'Exigir Fechamento de Caixa Cego',
      'O operador informa os valores contados sem ver o esperado pelo sistema.');
    tab.saveBlind = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-perifericos-salvar-cego' },
      'Salvar Regra de Fechamento Cego');
    tab.drawer = switchRow('perifericos-gaveta', 'Habilitar acionamento de gaveta no PDV');
    tab.autoOpen = switchRow('perifericos-gaveta-auto', 'Abrir gaveta automaticamente em pagamentos em Dinheiro');
    tab.printer = h('select', { id: 'perifericos-impressora' });
    tab.command = h('input', { type: 'text', id: 'perifericos-comando', maxlength: 120, placeholder: DEFAULT_COMMAND });
    tab.testDrawer = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-perifericos-testar-gaveta' }, 'Testar Abertura da Gaveta');
    tab.ean = switchRow('perifericos-ean', 'Reconhecer automaticamente etiquetas EAN-13 de balança no PDV');
    tab.prefix = h('input', { type: 'text', id: 'perifericos-prefixo', maxlength: 2 });
    tab.codeLen = h('select', { id: 'perifericos-digitos' });
    tab.mode = h('select', { id: 'perifericos-modo' });
    tab.serial = switchRow('perifericos-balanca', 'Habilitar botão de leitura da balança no PDV');
    tab.port = h('input', { type: 'text', id: 'perifericos-porta', maxlength: 120, list: 'perifericos-portas' });
    tab.portList = h('datalist', { id: 'perifericos-portas' });
    tab.baud = h('select', { id: 'perifericos-velocidade' });
    tab.protocol = h('select', { id: 'perifericos-protocolo' });
    tab.detect = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-perifericos-detectar' }, 'Detectar Portas Seriais');
    tab.readTest = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-perifericos-ler-peso' }, 'Ler Peso Teste');
    tab.result = h('p', { className: 'simulator-result', id: 'perifericos-resultado', role: 'status', 'aria-live': 'polite' });
    tab.save = h('button', { type: 'submit', className: 'btn-primary', id: 'btn-perifericos-salvar' }, 'Salvar Periféricos');
    tab.form = h('form', { id: 'perifericos-form', novalidate: true, autocomplete: 'off' }, [
      h('div', { className: 'gestao-card' }, [
        h('h2', null, 'Controle de Caixa'), tab.blind.row, h('div', { className: 'form-actions' }, [tab.saveBlind])
      ]),
      h('div', { className: 'gestao-card' }, [
        h('h2', null, 'Gaveta de Dinheiro'),
        tab.drawer.row, tab.autoOpen.row,
        h('div', { className: 'form-grid' }, [
          P.field('Impressora da gaveta', tab.printer),
          P.field('Comando ESC/POS (hexadecimal)', tab.command)
        ]),
        h('div', { className: 'form-actions' }, [tab.testDrawer])
      ]),
      h('div', { className: 'gestao-card' }, [
        h('h2', null, 'Etiquetas de Balança (EAN-13)'),
        tab.ean.row,
        h('div', { className: 'form-grid' }, [
          P.field('Prefixo', tab.prefix),
          P.field('Dígitos do código do produto', tab.codeLen),
          P.field('Valor da etiqueta', tab.mode)
        ])
      ]),
      h('div', { className: 'gestao-card' }, [
        h('h2', null, 'Balança Serial'),
        tab.serial.row,
        h('div', { className: 'form-grid' }, [
          P.field('Porta', tab.port),
          P.field('Velocidade', tab.baud),
          P.field('Protocolo', tab.protocol)
        ]),
        tab.portList,
        h('div', { className: 'form-actions' }, [tab.detect, tab.readTest]),
        tab.result
      ]),
      h('div', { className: 'form-actions' }, [tab.save])
    ]);
    root.appendChild(tab.form);
    options(tab.codeLen, [['4', '4'], ['5', '5'], ['6', '6']], '6');
    options(tab.mode, [['weight', 'Peso (em gramas ÷ 1000)'], ['price', 'Preço Total (em centavos ÷ 100)']], 'weight');
    options(tab.baud, BAUDS.map(function (b) { return [String(b), String(b)]; }), '9600');
    options(tab.protocol, [['toledo', 'Toledo Prix 3 / 4 / 5'], ['filizola', 'Filizola (CS / Platina)'], ['urano', 'Urano (Pop / US)']], 'toledo');
    tabRun = G.latestOnly();

    tab.form.addEventListener('submit', function (event) {
      event.preventDefault();
      saveTab();
    });
    tab.saveBlind.addEventListener('click', saveBlind);
    tab.testDrawer.addEventListener('click', function () {
      G.busy(tab.testDrawer, function () {
        return invoke('hardware-open-drawer', { printerName: tab.printer.value, commandHex: tab.command.value });
      }).then(function () { G.toast('Pulso ESC/POS enviado para a gaveta!', 'success'); },
        function (error) { G.toast(G.errorText(error), 'error'); });
    });
    tab.detect.addEventListener('click', function () {
      G.busy(tab.detect, function () { return invoke('hardware-list-serial-ports', {}); }).then(function (reply) {
        var ports = reply && Array.isArray(reply.ports) ? reply.ports : [];
        offerPorts(ports);
        tab.result.textContent = ports.length ? 'Portas detectadas: ' + ports.join(', ') : 'Nenhuma porta serial encontrada.';
      }, function (error) { G.toast(G.errorText(error), 'error'); });
    });
    tab.readTest.addEventListener('click', function () {
      tab.result.textContent = '';
      G.busy(tab.readTest, function () {
        return invoke('hardware-read-scale', {
          port: tab.port.value, baud: Number(tab.baud.value) || 9600, protocol: tab.protocol.value
        });
      }).then(function (reply) {
        tab.result.textContent = 'Peso lido: ' + weightText(reply && reply.weightKg) + ' kg';
      }, function (error) {
        tab.result.textContent = G.errorText(error);
        G.toast(G.errorText(error), 'error');
      });
    });
    return true;
  }

  function offerPorts(ports) {
    P.clear(tab.portList);
    ports.forEach(function (p) { tab.portList.appendChild(h('option', { value: p })); });
  }

  function fillTab(config, blind, printers) {
    tab.blind.box.checked = !!(blind && blind.blindCloseEnabled === true);
    tab.drawer.box.checked = config.drawerEnabled === true;
    tab.autoOpen.box.checked = config.drawerAutoOpenCash === true;
    // A save draws the form again with the printers read when the tab opened.
    if (Array.isArray(printers)) tab.printers = printers;
    var names = (tab.printers || []).map(function (p) { return text(p && p.name).trim(); })
      .filter(function (n) { return n !== ''; });
    var stored = text(config.drawerPrinterName).trim();
    if (stored !== '' && names.indexOf(stored) < 0) names.push(stored);
    options(tab.printer, [['', '— Selecione —']].concat(names.map(function (n) { return [n, n]; })), stored);
    tab.command.value = text(config.drawerCommandHex).trim() || DEFAULT_COMMAND;
    tab.ean.box.checked = config.scaleEanEnabled !== false;
    tab.prefix.value = text(config.scaleEanPrefix).trim() || '2';
    options(tab.codeLen, [['4', '4'], ['5', '5'], ['6', '6']], String(config.scaleEanCodeLen || 6));
    tab.mode.value = config.scaleEanMode === 'price' ? 'price' : 'weight';
    tab.serial.box.checked = config.scaleSerialEnabled === true;
    tab.port.value = text(config.scaleSerialPort).trim() || DEFAULT_PORT;
    var baud = String(config.scaleSerialBaud || 9600);
    var offered = Array.prototype.some.call(tab.baud.options, function (o) { return o.value === baud; });
    if (!offered) tab.baud.appendChild(h('option', { value: baud }, baud));
    tab.baud.value = baud;
    tab.protocol.value = ['toledo', 'filizola', 'urano'].indexOf(config.scaleSerialProtocol) >= 0 ? config.scaleSerialProtocol : 'toledo';
  }

  function showTab() {
    if (!tab || !document.contains(tab.form)) {
      if (!buildTab()) return undefined;
    }
    tab.form.removeAttribute('data-loaded');
    return tabRun(function () {
      return Promise.all([
        invoke('hardware-get-config').catch(function () { return {}; }),
        invoke('cash-blind-config-get').catch(function () { return {}; }),
        invoke('get-system-printers').catch(function () { return []; })
      ]);
    }).then(function (replies) {
      if (!replies) return;
      fillTab(configOf(replies[0]), replies[1], replies[2]);
      tab.form.setAttribute('data-loaded', 'true');
    });
  }

  function tabPayload() {
    return {
      drawerEnabled: tab.drawer.box.checked,
      drawerAutoOpenCash: tab.autoOpen.box.checked,
      drawerPrinterName: tab.printer.value,
      drawerCommandHex: tab.command.value.trim() || DEFAULT_COMMAND,
      scaleEanEnabled: tab.ean.box.checked,
      scaleEanPrefix: tab.prefix.value.trim() || '2',
      scaleEanCodeLen: Number(tab.codeLen.value) || 6,
      scaleEanMode: tab.mode.value,
      scaleSerialEnabled: tab.serial.box.checked,
      scaleSerialPort: tab.port.value.trim() || DEFAULT_PORT,
      scaleSerialBaud: Number(tab.baud.value) || 9600,
      scaleSerialProtocol: tab.protocol.value
    };
  }

  function saveTab() {
    G.busy(tab.save, function () { return invoke('hardware-save-config', tabPayload()); }).then(function (reply) {
      if (reply && reply.config) fillTab(configOf(reply.config), { blindCloseEnabled: tab.blind.box.checked }, null);
      G.toast('Configurações de periféricos salvas com sucesso!', 'success');
    }, function (error) { G.toast(G.errorText(error), 'error'); });
  }

  // The rule is saved by its own button, apart from the peripherals record:
  // it belongs to the cash sessions of every terminal, not to this computer.
  function saveBlind() {
    var on = tab.blind.box.checked;
    G.busy(tab.saveBlind, function () { return invoke('cash-blind-config-save', { blindCloseEnabled: on }); }).then(function () {
      G.toast(on ? 'Fechamento de Caixa Cego ativado!' : 'Fechamento de Caixa Cego desativado.', 'success');
    }, function (error) { G.toast(G.errorText(error), 'error'); });
  }

  // ---- Pill "Periféricos (Balança & Gaveta)" ------------------------------

  var pill = null;
  var pillRun = null;

  function buildPill() {
    var root = document.getElementById('pill-content-perifericos-pdv');
    if (!root) return false;
    P.clear(root);
    pill = {};
    pill.badge = h('span', { className: 'status-badge', id: 'pdv-perifericos-portas-badge' }, '0 portas');
    pill.port = h('select', { id: 'pdv-perifericos-porta' });
    pill.protocol = h('select', { id: 'pdv-perifericos-protocolo' });
    pill.baud = h('input', { type: 'text', id: 'pdv-perifericos-velocidade', inputmode: 'numeric', autocomplete: 'off', maxlength: 13 });
    pill.prefix = h('input', { type: 'text', id: 'pdv-perifericos-prefixo', maxlength: 2 });
    pill.mode = h('select', { id: 'pdv-perifericos-modo' });
    pill.printer = h('input', { type: 'text', id: 'pdv-perifericos-impressora', maxlength: 120 });
    pill.command = h('input', { type: 'text', id: 'pdv-perifericos-comando', maxlength: 120 });
    pill.autoOpen = switchRow('pdv-perifericos-gaveta-auto', 'Abrir gaveta automaticamente em pagamentos em Dinheiro');
    pill.save = h('button', { type: 'submit', className: 'btn-primary', id: 'btn-pdv-perifericos-salvar' }, 'Salvar Periféricos');
    pill.read = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-pdv-perifericos-ler' }, 'Ler Balança');
    pill.drawer = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-pdv-perifericos-gaveta' }, 'Abrir Gaveta');
    pill.result = h('p', { className: 'simulator-result', id: 'pdv-perifericos-resultado', role: 'status', 'aria-live': 'polite' });
    pill.form = h('form', { id: 'pdv-perifericos-form', novalidate: true, autocomplete: 'off' }, [
      h('div', { className: 'gestao-card' }, [
        h('div', { className: 'gestao-card-head' }, [h('h2', null, 'Balança & Gaveta'), pill.badge]),
        h('div', { className: 'form-grid' }, [
          P.field('Porta da balança', pill.port),
          P.field('Protocolo', pill.protocol),
          P.field('Velocidade', pill.baud),
          P.field('Prefixo da etiqueta', pill.prefix),
          P.field('Valor da etiqueta', pill.mode),
          P.field('Impressora da gaveta', pill.printer),
          P.field('Comando da gaveta', pill.command)
        ]),
        pill.autoOpen.row,
        h('div', { className: 'form-actions' }, [pill.read, pill.drawer, pill.save]),
        pill.result
      ])
    ]);
    root.appendChild(pill.form);
    options(pill.protocol, [['toledo', 'Toledo Prix (ENQ 0x05)'], ['filizola', 'Filizola'], ['urano', 'Urano']], 'toledo');
    options(pill.mode, [['weight', 'Peso (kg)'], ['price', 'Preço Total (R$)']], 'weight');
    pillRun = G.latestOnly();
    pill.form.addEventListener('submit', function (event) {
      event.preventDefault();
      savePill();
    });
    pill.read.addEventListener('click', function () {
      G.busy(pill.read, function () { return invoke('hardware-read-scale', {}); }).then(function (reply) {
        pill.result.textContent = 'Leitura recebida: ' + JSON.stringify(reply);
      }, function (error) { pill.result.textContent = 'Erro na leitura: ' + G.errorText(error); });
    });
    pill.drawer.addEventListener('click', function () {
      G.busy(pill.drawer, function () { return invoke('hardware-open-drawer', {}); }).then(function () {
        G.toast('Pulso de abertura enviado à gaveta!', 'success');
      }, function (error) { G.toast(G.errorText(error), 'error'); });
    });
    return true;
  }

  // Kept from the stored record for the members this form does not show,
  // so that saving here does not switch them off.
  var pillHidden = {};

  function fillPill(config, ports) {
    var stored = text(config.scaleSerialPort).trim();
    var list = ports.slice();
    if (stored !== '' && list.indexOf(stored) < 0) list.push(stored);
    options(pill.port, list.length ? list.map(function (p) { return [p, p]; }) : [['', 'Nenhuma']], stored);
    pill.badge.textContent = ports.length + (ports.length === 1 ? ' porta' : ' portas');
    pill.protocol.value = ['toledo', 'filizola', 'urano'].indexOf(config.scaleSerialProtocol) >= 0 ? config.scaleSerialProtocol : 'toledo';
    pill.baud.value = String(config.scaleSerialBaud || 9600);
    pill.prefix.value = text(config.scaleEanPrefix).trim() || '2';
    pill.mode.value = config.scaleEanMode === 'price' ? 'price' : 'weight';
    pill.printer.value = text(config.drawerPrinterName);
    pill.command.value = text(config.drawerCommandHex).trim() || DEFAULT_COMMAND;
    pill.autoOpen.box.checked = config.drawerAutoOpenCash === true;
    pillHidden = {
      drawerEnabled: config.drawerEnabled === true,
      scaleEanEnabled: config.scaleEanEnabled !== false,
      scaleEanCodeLen: Number(config.scaleEanCodeLen) || 6,
      scaleSerialEnabled: config.scaleSerialEnabled === true
    };
  }

  function showPill() {
    if (!pill || !document.contains(pill.form)) {
      if (!buildPill()) return undefined;
    }
    pill.form.removeAttribute('data-loaded');
    return pillRun(function () {
      return Promise.all([
        invoke('hardware-get-config').catch(function () { return {}; }),
        invoke('hardware-list-serial-ports', {}).catch(function () { return {}; })
      ]);
    }).then(function (replies) {
      if (!replies) return;
      fillPill(configOf(replies[0]), replies[1] && Array.isArray(replies[1].ports) ? replies[1].ports : []);
      pill.form.setAttribute('data-loaded', 'true');
    });
  }

  function savePill() {
    // The speed is a 32-bit count; empty or 0 keeps the usual 9600, anything
    // else unreadable is refused rather than saved as that default.
    var typedBaud = pill.baud.value.trim();
    var baud = typedBaud === '' ? { ok: true, value: 0 } : window.QvNumber.whole(typedBaud, 0, 4294967295, 'Velocidade');
    if (!baud.ok) {
      pill.baud.focus();
      G.toast(baud.error, 'error');
      return;
    }
    var data = {
      drawerEnabled: pillHidden.drawerEnabled,
      drawerAutoOpenCash: pill.autoOpen.box.checked,
      drawerPrinterName: pill.printer.value.trim(),
      drawerCommandHex: pill.command.value.trim() || DEFAULT_COMMAND,
      scaleEanEnabled: pillHidden.scaleEanEnabled,
      scaleEanPrefix: pill.prefix.value.trim() || '2',
      scaleEanCodeLen: pillHidden.scaleEanCodeLen,
      scaleEanMode: pill.mode.value,
      scaleSerialEnabled: pillHidden.scaleSerialEnabled,
      scaleSerialPort: text(pill.port.value).trim() || DEFAULT_PORT,
      scaleSerialBaud: baud.value || 9600,
      scaleSerialProtocol: pill.protocol.value
    };
    G.busy(pill.save, function () { return invoke('hardware-save-config', data); }).then(function () {
      G.toast('Configurações de periféricos salvas!', 'success');
    }, function (error) { G.toast(G.errorText(error), 'error'); });
  }

  window.GestaoPeripherals = { show: showTab, showPill: showPill };
})();
