// The fiscal module page: a tab bar over its nine panels. Opening a tab shows
// its panel and tells the panels' scripts which tab opened (the documents
// list, the settings, the calculator, the CFOP panel and the emission forms
// load their data then). The panels' own scripts fill them; the frame
// switches between them and shows only the tabs the user may open.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var notify = F.notify;

  var FIRST_TAB = 'notas-emitidas';
  var current = null;

  function tabs() {
    return Array.prototype.slice.call(document.querySelectorAll('#fiscal-tabs .fiscal-tab'));
  }

  function visible(tab) {
    return !tab.hidden;
  }

  function openTab(id) {
    var button = tabs().filter(function (t) { return t.dataset.tab === id; })[0];
    var panel = document.getElementById('tab-' + id);
    if (!button || !panel || !visible(button)) return false;
    tabs().forEach(function (t) {
      var on = t === button;
      t.classList.toggle('active', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    Array.prototype.forEach.call(document.querySelectorAll('.fiscal-panel'), function (p) {
      p.hidden = p !== panel;
    });
    current = id;
    // Every opening, not only the first: the panels reload what may have changed.
    [window.FiscalDocumentsUI, window.FiscalConfigUI, window.FiscalCalculator, window.FiscalCfopUI,
      window.FiscalNativeUI, window.FiscalEmissionUI, window.FiscalEventsUI, window.FiscalMdeUI].forEach(function (ui) {
      if (ui && typeof ui.onTabOpen === 'function') {
        try {
          ui.onTabOpen(id);
        } catch (e) {
          console.error(e);
        }
      }
    });
    return true;
  }

  // Which tabs the user sees. An administrator sees them all; otherwise the
  // "fiscal" permission group decides when it holds any key, and the coarse
  // flags (configuration, reports) when it does not.
  function allowedTabs(user) {
    var u = user || {};
    var privilege = String(u.privilegio || '').toLowerCase();
    var all = {};
    if (privilege === 'admin' || privilege === 'administrador') {
      tabs().forEach(function (t) { all[t.dataset.tab] = true; });
      return all;
    }
    var perms = u.permissoes && typeof u.permissoes === 'object' ? u.permissoes : {};
    var g = perms.fiscal && typeof perms.fiscal === 'object' ? perms.fiscal : {};
    var granular = Object.keys(g).length > 0;
    function key(name, fallback) {
      return Object.prototype.hasOwnProperty.call(g, name) ? g[name] === true : fallback;
    }
    var coarseConfig = u.permConfig === true || u.permConfig === 1;
    var coarseReports = u.permRelatorios === true || u.permRelatorios === 1;
    var emit = granular ? key('emitir', false) : true;
    var mde = granular && key('mde', false);
    var contingency = granular && key('contingencia', false);
    var voiding = granular && key('inutilizar', false);
    var calculator = granular ? key('calculadora_rtc', emit) : true;
    var exporting = granular ? key('exportacao_contabil', coarseReports || coarseConfig) : coarseReports || coarseConfig;
    var settings = granular ? key('configuracoes', coarseConfig) : coarseConfig;
    return {
      'notas-emitidas': emit || contingency || voiding || exporting || settings,
      'emitir-nfe': emit,
      'mde-recebidas': mde,
      'eventos-inut': voiding,
      'contingencias': contingency,
      'calculadora-rtc': calculator,
      'cfop-naturezas': settings || emit,
      'config-fiscal': settings,
      'exportacao-contabil': exporting
    };
  }

  function applyPermissions(user) {
    var allowed = allowedTabs(user);
    tabs().forEach(function (t) { t.hidden = allowed[t.dataset.tab] !== true; });
    if (current && allowed[current] === true) return;
    var first = tabs().filter(visible)[0];
    if (first) openTab(first.dataset.tab);
    else Array.prototype.forEach.call(document.querySelectorAll('.fiscal-panel'), function (p) { p.hidden = true; });
  }

  var MONTHS = ['Janeiro', 'Fevereiro', 'Março', 'Abril', 'Maio', 'Junho', 'Julho', 'Agosto', 'Setembro', 'Outubro',
    'Novembro', 'Dezembro'];

  // The accounting export: one month's XML files and summary, written by the back end.
  function startExport() {
    var month = document.getElementById('export-mes');
    var year = document.getElementById('export-ano');
    var button = document.getElementById('btn-export');
    if (!month || !year || !button) return;
    MONTHS.forEach(function (name, i) {
      var o = document.createElement('option');
      o.value = String(i + 1);
      o.textContent = name;
      month.appendChild(o);
    });
    month.value = String(new Date().getMonth() + 1);
    button.addEventListener('click', function () {
      var mes = Math.min(12, Math.max(1, Number(month.value) || 1));
      // The year as typed, within what the export takes; an empty one is this year.
      var typed = year.value.trim() === '' ? { ok: true, value: new Date().getFullYear() } : window.QvNumber.whole(year, 2000, 2100, 'Ano');
      if (!typed.ok) {
        year.focus();
        notify(typed.error, 'error');
        return;
      }
      var ano = typed.value;
      notify('Gerando pacote fiscal de ' + mes + '/' + ano + '...', 'info');
      button.disabled = true;
      window.api.invoke('fiscal-export-accounting', { mes: mes, ano: ano }).then(function (r) {
        notify((r && r.message) || 'Pacote fiscal gerado.', 'success');
      }, function (e) {
        notify('Erro ao exportar: ' + (e && e.message ? e.message : String(e)), 'error');
      }).then(function () {
        button.disabled = false;
      });
    });
  }

  function start() {
    startExport();
    tabs().forEach(function (t) {
      t.addEventListener('click', function () {
        openTab(t.dataset.tab);
      });
    });
    var who = window.api && typeof window.api.invoke === 'function'
      ? window.api.invoke('get-usuario-logado', {}) : Promise.reject(new Error('Ponte IPC indisponível.'));
    who.then(function (user) {
      applyPermissions(user);
    }, function () {
      // Without the session nothing is shown that a permission guards.
      applyPermissions({});
    }).then(function () {
      if (current !== FIRST_TAB && window.FiscalDocumentsUI) window.FiscalDocumentsUI.load();
      // The header's badges and the certificate card come from the settings.
      if (current !== 'config-fiscal' && window.FiscalConfigUI) window.FiscalConfigUI.load();
    });
  }

  window.FiscalPage = {
    openTab: openTab,
    allowedTabs: allowedTabs,
    currentTab: function () { return current; }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
