// Back office, Configurações > Dados da Empresa: name, CNPJ, phone and
// address, the logo, and two switches (the sidebar's help button, the backup
// offer on close). Every value is one settings key saved through
// "save-setting"; the back end keeps a data URL copy of the logo beside its
// path, so that every installation can show it.
(function () {
  'use strict';

  var G = window.Gestao;
  var FIELDS = ['NOME_EMPRESA', 'CNPJ', 'TELEFONE', 'ENDERECO'];
  var HELP_KEY = 'AJUDA_CONTEXTUAL_ATIVA';
  var BACKUP_KEY = 'AUTO_BACKUP_ON_CLOSE';
  var HELP_STORAGE_KEY = 'quintavelor.contextHelpEnabled';
  var HELP_OFF = ['0', 'FALSE', 'NAO', 'NÃO', 'OFF', 'NO'];
  var BACKUP_ON = ['1', 'TRUE', 'SIM'];

  var TEXT = {
    loadFail: 'Não foi possível carregar as configurações da empresa.',
    saved: 'Configurações salvas com sucesso!',
    saveFail: 'Falha ao salvar as configurações.',
    helpOn: 'Botão de Ajuda (?) ativado na barra lateral.',
    helpOff: 'Botão de Ajuda (?) desativado na barra lateral.',
    helpFail: 'Falha ao atualizar a preferência de ajuda contextual.',
    backupOn: 'Backup ao fechar ativado.',
    backupOff: 'Backup ao fechar desativado.',
    backupFail: 'Não foi possível salvar a preferência de backup.'
  };

  var el = {};
  var bound = false;
  // The logo path the next save stores: the stored one until another is
  // chosen, so that saving the other fields keeps the logo and its copy.
  var storedLogo = '';
  var pendingLogo = '';
  var previewRun = null;
  var loadRun = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function helpOn(value) {
    var v = text(value).trim().toUpperCase();
    return v === '' || HELP_OFF.indexOf(v) < 0;
  }

  function backupOn(value) {
    return BACKUP_ON.indexOf(text(value).trim().toUpperCase()) >= 0;
  }

  function showPreview(dataUrl) {
    var ok = typeof dataUrl === 'string' && dataUrl.indexOf('data:image/') === 0;
    el.preview.hidden = !ok;
    el.empty.hidden = ok;
    if (ok) el.preview.src = dataUrl;
    else el.preview.removeAttribute('src');
  }

  function showPath() {
    el.path.textContent = pendingLogo === '' ? '' : 'Arquivo: ' + pendingLogo;
  }

  // The preview of a path as the back end reads it; fallback when it cannot.
  function previewOf(path, fallback) {
    return previewRun(function () {
      return path === '' ? Promise.resolve(null) : window.api.invoke('read-image-data-url', path);
    }).then(
      function (url) { showPreview(typeof url === 'string' && url !== '' ? url : fallback); },
      function () { showPreview(fallback); }
    );
  }

  function load() {
    el.form.removeAttribute('data-loaded');
    return loadRun(function () { return window.api.invoke('get-all-settings'); }).then(
      function (settings) {
        var s = settings && typeof settings === 'object' ? settings : {};
        FIELDS.forEach(function (key) { byId(key).value = text(s[key]); });
        el.help.checked = helpOn(s[HELP_KEY]);
        el.backup.checked = backupOn(s[BACKUP_KEY]);
        storedLogo = text(s.LOGO_PATH).trim();
        pendingLogo = storedLogo;
        showPath();
        return Promise.all([previewOf(storedLogo, text(s.LOGO_DATA_URL)), loadFiscalAddress()]).then(function () {
          el.form.setAttribute('data-loaded', '1');
        });
      },
      function (error) {
        console.error('[Gestão] Configurações da empresa:', error);
        G.toast(TEXT.loadFail, 'error');
      }
    );
  }

  // The emitter's address is the fiscal record's (the same as Fiscal >
  // Configurações), saved on its own after the settings; kept untouched
  // when it could not be read.
  var ADDRESS = [['company-logradouro', 'logradouro'], ['company-numero', 'numero'], ['company-complemento', 'complemento'],
    ['company-bairro', 'bairro'], ['company-cep', 'cep']];
  var fiscalLoaded = false;
  var town = null;

  function loadFiscalAddress() {
    fiscalLoaded = false;
    if (!byId('company-fiscal-address')) return Promise.resolve();
    if (!town) {
      town = window.MunicipalityPicker.attach({
        input: byId('company-municipio-busca'), hidden: byId('company-municipio'), list: byId('company-municipio-lista')
      });
    }
    return window.api.invoke('fiscal-get-company', {}).then(function (c) {
      var r = c && typeof c === 'object' ? c : {};
      ADDRESS.forEach(function (f) { byId(f[0]).value = text(r[f[1]]); });
      town.fill(text(r.codMunicipioIbge).trim(), text(r.municipio).trim(), text(r.uf).trim());
      fiscalLoaded = true;
    }, function (error) {
      console.error('[Gestão] Endereço fiscal:', error);
    });
  }

  function saveFiscalAddress() {
    if (!fiscalLoaded) return Promise.resolve();
    var p = { codMunicipioIbge: byId('company-municipio').value.trim(), telefone: byId('TELEFONE').value };
    ADDRESS.forEach(function (f) { p[f[1]] = byId(f[0]).value; });
    return window.api.invoke('fiscal-save-company-address', p);
  }

  function saveSetting(key, value) {
    return window.api.invoke('save-setting', { key: key, value: value });
  }

  // The shell page hides or shows its help button at once, and remembers
  // the choice for its next start.
  function announceHelp(on) {
    try {
      window.localStorage.setItem(HELP_STORAGE_KEY, on ? '1' : '0');
    } catch (e) {
      // The shell still hears the message below.
    }
    try {
      if (window.parent && window.parent !== window) {
        window.parent.postMessage({ type: 'quintavelor:help-visibility', enabled: on }, window.location.origin);
      }
    } catch (e) {
      // A page opened on its own has no shell to tell.
    }
  }

  function selectLogo() {
    G.busy(el.select, function () { return window.api.invoke('select-logo'); }).then(
      function (path) {
        var chosen = text(path).trim();
        if (chosen === '') return;
        pendingLogo = chosen;
        showPath();
        // A preview that cannot be read is left as it was.
        return previewRun(function () { return window.api.invoke('read-image-data-url', chosen); }).then(
          function (url) { if (typeof url === 'string' && url.indexOf('data:image/') === 0) showPreview(url); },
          function () {}
        );
      },
      function (error) {
        G.toast(G.errorText(error), 'error');
      }
    );
  }

  function save() {
    if (el.save.disabled) return;
    // A CNPJ off by its check digits is refused before anything is written.
    var documentProblem = window.QvDocument.refusal(byId('CNPJ').value);
    if (documentProblem) {
      byId('CNPJ').focus();
      G.toast(documentProblem, 'error');
      return;
    }
    var help = el.help.checked;
    var writes = FIELDS.map(function (key) { return [key, byId(key).value]; });
    // An empty path deletes the stored logo: sent only when there was one.
    if (pendingLogo !== '' || storedLogo !== '') writes.push(['LOGO_PATH', pendingLogo]);
    writes.push([HELP_KEY, help ? '1' : '0']);
    G.busy(el.save, function () {
      return Promise.all(writes.map(function (w) { return saveSetting(w[0], w[1]); })).then(function () {
        storedLogo = pendingLogo;
        announceHelp(help);
        // The address is refused in the back end's words (a CEP, a town not in the list).
        return saveFiscalAddress().then(function () { return true; }, function (error) {
          G.toast(G.errorText(error), 'error');
          return false;
        });
      });
    }).then(
      function (addressSaved) {
        if (addressSaved) G.toast(TEXT.saved, 'success');
      },
      function (error) {
        console.error('[Gestão] Falha ao salvar as configurações:', error);
        G.toast(TEXT.saveFail, 'error');
      }
    );
  }

  // A switch saves its key alone; a failed save puts it back.
  function bindSwitch(input, key, texts, after) {
    input.addEventListener('change', function () {
      var on = input.checked;
      input.disabled = true;
      saveSetting(key, on ? '1' : '0').then(
        function () {
          input.disabled = false;
          if (after) after(on);
          G.toast(on ? texts[0] : texts[1], 'success');
        },
        function (error) {
          console.error('[Gestão] Falha ao salvar ' + key + ':', error);
          input.disabled = false;
          input.checked = !on;
          G.toast(texts[2], 'error');
        }
      );
    });
  }

  function bind() {
    if (bound) return;
    bound = true;
    el.form = byId('company-form');
    el.save = byId('btn-company-save');
    el.select = byId('btn-select-logo');
    el.preview = byId('company-logo-preview');
    el.empty = byId('company-logo-empty');
    el.path = byId('company-logo-path');
    el.help = byId('setting-ajuda-contextual');
    el.backup = byId('setting-auto-backup-close');
    previewRun = G.latestOnly();
    loadRun = G.latestOnly();
    el.form.addEventListener('submit', function (event) {
      event.preventDefault();
      save();
    });
    el.select.addEventListener('click', selectLogo);
    bindSwitch(el.help, HELP_KEY, [TEXT.helpOn, TEXT.helpOff, TEXT.helpFail], announceHelp);
    bindSwitch(el.backup, BACKUP_KEY, [TEXT.backupOn, TEXT.backupOff, TEXT.backupFail]);
  }

  window.GestaoCompany = {
    show: function () {
      bind();
      return load();
    }
  };
})();
