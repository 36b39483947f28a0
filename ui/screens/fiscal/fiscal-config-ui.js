// FiscalConfigUI: the "Configurações & Certificado" tab's settings form and
// its GTIN card (the two GTIN switches and the NCM rules' synchronisation).
//
// The company's configuration is loaded first and saved first; the GTIN
// settings follow it. The company's own fields are drawn into
// #fiscal-company-fields by window.FiscalCompanyForm ({fill(company),
// collect()}) when it is on the page; without it there is nothing of the
// company's to save, and the form saves the GTIN settings alone.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, notify = F.notify, invoke = F.invoke, messageOf = F.messageOf;

  var SYNC_LABEL = 'Sincronizar Regras NCM do servidor Quintavelor';

  function companyForm() {
    var f = window.FiscalCompanyForm;
    return f && typeof f.collect === 'function' ? f : null;
  }

  // Set when the user ticks or clears a GTIN box after the settings were asked for: the page asks for
  // them more than once as it opens, and a late reply must not undo what was just changed.
  var gtinTouched = false;

  function loadGtinSettings() {
    return invoke('fiscal-gtin-settings-get', {}).then(function (r) {
      if (gtinTouched) return;
      var online = byId('cfg-gtin-online');
      var contribute = byId('cfg-gtin-contribute');
      if (online) online.checked = !(r && r.onlineEnabled === false);
      if (contribute) contribute.checked = !(r && r.contributeEnabled === false);
    }, function () {
      // The boxes keep their state: reading the settings never blocks the form.
    });
  }

  // The page reads the settings as it starts and again when the tab opens:
  // only the last read fills the form, or an earlier reply arriving late
  // would overwrite what the user has typed since.
  var loads = 0;

  function load() {
    gtinTouched = false;
    var form = companyForm();
    var mine = ++loads;
    var company = invoke('fiscal-get-company', {}).then(function (c) {
      if (mine !== loads) return;
      if (form && typeof form.fill === 'function') form.fill(c);
    }, function (e) {
      console.error(e);
      notify('Falha ao carregar configurações fiscais.', 'error');
    });
    return company.then(loadGtinSettings);
  }

  function saveGtinSettings() {
    var online = byId('cfg-gtin-online');
    var contribute = byId('cfg-gtin-contribute');
    if (!online && !contribute) return Promise.resolve();
    return invoke('fiscal-gtin-settings-save', {
      onlineEnabled: online ? online.checked : true,
      contributeEnabled: contribute ? contribute.checked : true
    });
  }

  function save(event) {
    if (event) event.preventDefault();
    // A CNPJ off by its check digits is refused before anything is written.
    var cnpj = byId('cfg-cnpj');
    var problem = cnpj ? window.QvDocument.refusal(cnpj.value) : '';
    if (problem) {
      cnpj.focus();
      notify(problem, 'error');
      return Promise.resolve();
    }
    // A rate or an amount the reader cannot read is shown at its field, never saved as 0.
    var form = companyForm();
    var bad = window.QvNumber.refusal(byId('fiscal-company-fields')) || (form && typeof form.refusal === 'function' ? form.refusal() : null);
    if (bad) {
      bad.input.focus();
      notify(bad.error, 'error');
      return Promise.resolve();
    }
    var button = byId('btn-save-fiscal-config');
    if (button) button.disabled = true;
    var company = form ? invoke('fiscal-save-company', form.collect()) : Promise.resolve();
    return company.then(saveGtinSettings).then(function () {
      notify('Configurações fiscais salvas com sucesso!', 'success');
      return load();
    }, function (e) {
      notify('Erro ao salvar: ' + messageOf(e), 'error');
    }).then(function () {
      if (button) button.disabled = false;
    });
  }

  function syncRules() {
    var button = byId('btn-sync-ncm-rules');
    if (!button || button.disabled) return Promise.resolve();
    button.disabled = true;
    button.textContent = 'Sincronizando...';
    return invoke('fiscal-gtin-sync-rules', {}).then(function (r) {
      if (r && r.success === true) {
        var synced = r.synced === undefined || r.synced === null ? 0 : r.synced;
        var version = r.version === undefined || r.version === null ? 1 : r.version;
        notify('Regras tributárias de NCM sincronizadas (' + synced + ' regras, versão ' + version + ').', 'success');
      } else {
        notify((r && r.message) || 'Não foi possível sincronizar regras NCM.', 'warning');
      }
    }, function (e) {
      notify('Falha ao sincronizar regras NCM: ' + messageOf(e), 'error');
    }).then(function () {
      button.disabled = false;
      button.textContent = SYNC_LABEL;
    });
  }

  function start() {
    var form = byId('fiscal-config-form');
    if (form) form.addEventListener('submit', save);
    var sync = byId('btn-sync-ncm-rules');
    if (sync) sync.addEventListener('click', syncRules);
    ['cfg-gtin-online', 'cfg-gtin-contribute'].forEach(function (id) {
      var box = byId(id);
      if (box) box.addEventListener('change', function () { gtinTouched = true; });
    });
  }

  window.FiscalConfigUI = {
    load: load,
    save: save,
    syncRules: syncRules,
    onTabOpen: function (tab) {
      if (tab === 'config-fiscal') load();
    }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
