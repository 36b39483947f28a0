// The fiscal module page: a tab bar over its nine panels. Opening a tab shows
// its panel and tells the panels' scripts which tab opened (the CFOP panel
// and the emission forms load their data then). The panels' own scripts
// fill them; the frame only switches between them.
(function () {
  'use strict';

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
    [window.FiscalCfopUI, window.FiscalConfigUI].forEach(function (ui) {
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

  function start() {
    tabs().forEach(function (t) {
      t.addEventListener('click', function () {
        openTab(t.dataset.tab);
      });
    });
    openTab(FIRST_TAB);
  }

  window.FiscalPage = {
    openTab: openTab,
    currentTab: function () { return current; }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
