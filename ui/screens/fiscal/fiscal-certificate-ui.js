// FiscalCertificateUI: the certificate card of the settings tab. The A1 file
// with its password, the A3 cards of this server (or, on a terminal, the
// state of the server's signing proxy), the PIN, the test against the SEFAZ
// and the removal. Every operation answers the company record, from which
// the card is drawn again; server texts go in as text, never as markup.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, notify = F.notify, invoke = F.invoke, messageOf = F.messageOf;

  var MAX_FILE_BYTES = 5 * 1024 * 1024;
  var DEFAULT_PORT = 3052;

  var company = {};
  var mode = 'A1';
  var listed = false;
  var chosen = '';

  function isTerminal() {
    return String(company.installRole || '').toLowerCase() === 'terminal';
  }

  function kind() {
    return String(company.certificadoTipo || '').toUpperCase() === 'A3' ? 'A3' : 'A1';
  }

  // "2027-05-31T23:59:59" (or with a blank) as "31/05/2027 23:59"; a date alone without the time.
  function formatValidity(text) {
    var m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(String(text || ''));
    if (!m) return String(text || '');
    return m[3] + '/' + m[2] + '/' + m[1] + (m[4] ? ' ' + m[4] + ':' + m[5] : '');
  }

  function commonName(dn) {
    var m = /(?:^|,)\s*CN=([^,]*)/i.exec(String(dn || ''));
    return m && m[1].trim() ? m[1].trim() : '';
  }

  function formatCnpj(c) {
    var d = String(c || '').replace(/\D/g, '');
    return d.length === 14 ? d.replace(/^(\d{2})(\d{3})(\d{3})(\d{4})(\d{2})$/, '$1.$2.$3/$4-$5') : String(c || '');
  }

  function render(record) {
    company = record || {};
    var installed = company.hasCertificado === true && !!company.certificadoNome;
    byId('cert-status-pill').textContent = installed ? 'Certificado ' + kind() + ' Ativo' : 'Não instalado';
    byId('cert-status-pill').className = 'fiscal-pill ' + (installed ? 'fiscal-pill-ok' : 'fiscal-pill-warn');
    byId('cert-installed').hidden = !installed;
    if (installed) {
      byId('cert-type-badge').textContent = kind() === 'A3' && isTerminal() ? 'A3 • LAN' : kind();
      byId('cert-name').textContent = company.certificadoNome;
      byId('cert-validity').textContent = company.certificadoValidade ? 'Validade: ' + formatValidity(company.certificadoValidade) : '';
    }
    if (window.FiscalCompanyForm && typeof window.FiscalCompanyForm.renderBadges === 'function') window.FiscalCompanyForm.renderBadges(company);
  }

  function setMode(m) {
    mode = m === 'A3' ? 'A3' : 'A1';
    Array.prototype.forEach.call(document.querySelectorAll('#cert-mode .fiscal-chip'), function (c) {
      c.classList.toggle('active', c.dataset.mode === mode);
    });
    byId('cert-a1-box').hidden = mode !== 'A1';
    byId('cert-a3-box').hidden = mode !== 'A3';
    if (mode === 'A3' && !listed) {
      listed = true;
      return loadStore();
    }
    return Promise.resolve();
  }

  // ---------------------------------------------------------------- A1

  function onFile() {
    var input = byId('cert-file');
    var file = input.files && input.files[0];
    var label = byId('cert-file-label');
    label.textContent = '';
    if (!file) return;
    var name = file.name.toLowerCase();
    if (!/\.(pfx|p12)$/.test(name)) {
      input.value = '';
      notify('Selecione um certificado digital A1 válido com extensão .pfx ou .p12.', 'warning');
      return;
    }
    if (file.size > MAX_FILE_BYTES) {
      input.value = '';
      notify('O arquivo selecionado ultrapassa o limite de 5 MB.', 'warning');
      return;
    }
    label.textContent = file.name + ' (' + Math.max(1, Math.round(file.size / 1024)) + ' KB)';
  }

  function readDataUrl(file) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(String(reader.result)); };
      reader.onerror = function () { reject(reader.error || new Error('Falha ao ler o arquivo.')); };
      reader.readAsDataURL(file);
    });
  }

  function upload() {
    var input = byId('cert-file');
    var file = input.files && input.files[0];
    if (!file) {
      notify('Selecione primeiro o arquivo do certificado (.pfx ou .p12).', 'warning');
      return Promise.resolve();
    }
    var password = byId('cert-password').value;
    if (!password) {
      notify('Informe a senha do certificado digital A1.', 'warning');
      return Promise.resolve();
    }
    var button = byId('btn-cert-upload');
    button.disabled = true;
    return readDataUrl(file).then(function (data) {
      return invoke('fiscal-upload-certificate', { fileName: file.name, base64Data: data, password: password });
    }).then(function (r) {
      input.value = '';
      byId('cert-password').value = '';
      byId('cert-file-label').textContent = '';
      if (r && r.company) render(r.company);
      notify((r && r.message) || 'Certificado Digital A1 importado com sucesso!', 'success');
    }, function (e) {
      notify(messageOf(e) || 'Não foi possível importar o certificado.', 'error');
    }).then(function () {
      button.disabled = false;
    });
  }

  // ---------------------------------------------------------------- A3

  function pill(id, text, ok) {
    var e = byId(id);
    e.textContent = text;
    e.className = 'fiscal-pill ' + (ok ? 'fiscal-pill-ok' : 'fiscal-pill-warn');
  }

  function renderServerStore(r) {
    byId('cert-a3-server').hidden = false;
    byId('cert-a3-terminal').hidden = true;
    var port = r.proxyPort || DEFAULT_PORT;
    pill('cert-proxy-pill', r.proxyRunning ? 'Proxy Fiscal LAN ativo (porta ' + port + ') — Terminais PDV prontos'
      : 'Proxy Fiscal LAN aguardando ativação (porta ' + port + ')', r.proxyRunning === true);
    pill('cert-pin-pill', r.hasDpapiPin ? 'PIN salvo cifrado neste computador' : r.hasSessionPin ? 'PIN ativo nesta sessão (RAM)'
      : 'Sem PIN salvo (informe o PIN antes de assinar)', r.hasDpapiPin || r.hasSessionPin);
    var list = byId('cert-a3-list');
    list.textContent = '';
    var certs = Array.isArray(r.certificates) ? r.certificates : [];
    if (!certs.length) {
      var p = document.createElement('p');
      p.className = 'fiscal-empty';
      p.textContent = 'Nenhum certificado com chave privada foi encontrado nos tokens e cartões deste computador. ' +
        'Conecte o token ou a leitora do cartão e abra esta opção de novo.';
      list.appendChild(p);
      return;
    }
    certs.forEach(function (c) {
      var item = document.createElement('label');
      item.className = 'fiscal-cert-item';
      var radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = 'cert-a3-choice';
      radio.value = c.thumbprint;
      radio.checked = c.thumbprint === chosen;
      radio.addEventListener('change', function () { chosen = c.thumbprint; });
      item.appendChild(radio);
      var text = document.createElement('span');
      var lines = [commonName(c.subject) || c.subject || 'Certificado Digital',
        'Emissor: ' + (commonName(c.issuer) || c.issuer || ''),
        'Validade: ' + formatValidity(c.validTo),
        c.cnpj ? 'CNPJ: ' + formatCnpj(c.cnpj) : '',
        c.providerName || 'Provedor PKCS#11'];
      lines.filter(Boolean).forEach(function (l, i) {
        var s = document.createElement(i === 0 ? 'strong' : 'small');
        s.textContent = l;
        text.appendChild(s);
      });
      if (kind() === 'A3' && String(company.certificadoThumbprint || '').toUpperCase() === String(c.thumbprint).toUpperCase()) {
        var active = document.createElement('span');
        active.className = 'fiscal-pill fiscal-pill-ok';
        active.textContent = 'Ativo';
        text.appendChild(active);
      }
      item.appendChild(text);
      list.appendChild(item);
    });
  }

  function renderTerminalProxy(r) {
    byId('cert-a3-server').hidden = true;
    byId('cert-a3-terminal').hidden = false;
    var h = r.proxyHealth;
    byId('cert-proxy-server').textContent = (r.serverHost || 'localhost') + ':' + (r.proxyPort || DEFAULT_PORT);
    if (r.proxyOnline && h) {
      byId('cert-proxy-state').textContent = 'Online e autenticado';
      byId('cert-proxy-cert').textContent = String(h.certTipo).toUpperCase() === 'A1' ? 'Servidor usando Certificado A1'
        : h.certPresentInWindows ? 'Conectado e pronto no Servidor' : 'Token A3 não detectado no Servidor';
      byId('cert-proxy-pin').textContent = h.hasDpapiPin ? 'Salvo cifrado no Servidor' : h.hasSessionPin ? 'Ativo na sessão (RAM)'
        : 'Sem PIN salvo (informe-o no Servidor)';
    } else {
      byId('cert-proxy-state').textContent = 'Offline / Inacessível';
      byId('cert-proxy-cert').textContent = 'Indisponível';
      byId('cert-proxy-pin').textContent = r.proxyError ||
        'Verifique se o Quintavelor está aberto no Servidor e se a porta TCP do Proxy Fiscal está liberada no firewall.';
    }
  }

  function loadStore() {
    return invoke('fiscal-list-windows-certificates', {}).then(function (r) {
      if (r && r.isTerminal) renderTerminalProxy(r);
      else renderServerStore(r || {});
    }, function (e) {
      listed = false;
      notify(messageOf(e), 'error');
    });
  }

  function afterA3(r) {
    if (r && r.company) render(r.company);
    notify((r && r.message) || '', 'success');
    return loadStore();
  }

  function savePin() {
    var pin = byId('cert-a3-pin').value;
    if (!pin.trim()) {
      notify('Digite o PIN do Certificado A3 antes de salvar.', 'warning');
      return Promise.resolve();
    }
    return invoke('fiscal-set-a3-pin', { pin: pin, persistDpapi: byId('cert-a3-persist').checked }).then(function (r) {
      byId('cert-a3-pin').value = '';
      return afterA3(r);
    }, function (e) { notify(messageOf(e), 'error'); });
  }

  function clearPin() {
    return invoke('fiscal-set-a3-pin', { clear: true }).then(afterA3, function (e) { notify(messageOf(e), 'error'); });
  }

  function activate() {
    if (!chosen) {
      notify('Selecione um certificado digital A3 na lista do Windows primeiro.', 'warning');
      return Promise.resolve();
    }
    var payload = { thumbprint: chosen };
    var pin = byId('cert-a3-pin').value;
    if (pin) {
      payload.pin = pin;
      payload.persistPinDpapi = byId('cert-a3-persist').checked;
    }
    return invoke('fiscal-select-certificate-a3', payload).then(function (r) {
      byId('cert-a3-pin').value = '';
      return afterA3(r);
    }, function (e) { notify(messageOf(e), 'error'); });
  }

  // ---------------------------------------------------------------- test and removal

  function test() {
    var button = byId('btn-cert-test');
    button.disabled = true;
    return invoke('fiscal-test-certificate', { testSefaz: true }).then(function (r) {
      notify((r && r.message) || '', r && r.sefazOk ? 'success' : 'warning');
    }, function (e) {
      notify(messageOf(e), 'error');
      // A refused PIN may have changed what the card panel shows.
      if (window.FiscalConfigUI && typeof window.FiscalConfigUI.load === 'function') return window.FiscalConfigUI.load();
    }).then(function () {
      button.disabled = false;
    });
  }

  function remove() {
    return window.QvDialog.confirm('Deseja realmente remover o Certificado Digital ' + kind() + ' cadastrado?',
      { title: 'Remover certificado', yesLabel: 'Remover' }).then(function (yes) {
      if (!yes) return undefined;
      return invoke('fiscal-remove-certificate', {}).then(function (r) {
        chosen = '';
        byId('cert-a3-pin').value = '';
        byId('cert-password').value = '';
        if (r && r.company) render(r.company);
        notify((r && r.message) || '', 'success');
      }, function (e) { notify(messageOf(e), 'error'); });
    });
  }

  function start() {
    if (!byId('fiscal-cert-card')) return;
    byId('cert-file').addEventListener('change', onFile);
    byId('btn-cert-upload').addEventListener('click', upload);
    Array.prototype.forEach.call(document.querySelectorAll('#cert-mode .fiscal-chip'), function (c) {
      c.addEventListener('click', function () { setMode(c.dataset.mode); });
    });
    byId('btn-a3-save-pin').addEventListener('click', savePin);
    byId('btn-a3-clear-pin').addEventListener('click', clearPin);
    byId('btn-a3-activate').addEventListener('click', activate);
    byId('btn-cert-test').addEventListener('click', test);
    byId('btn-cert-remove').addEventListener('click', remove);
  }

  window.FiscalCertificateUI = { render: render, setMode: setMode, upload: upload, test: test, remove: remove };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
