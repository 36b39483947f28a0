// The version of the running program, asked once per page and kept: it does
// not change while the program runs.
(function () {
  'use strict';

  var asked = null;

  function get() {
    if (!asked) {
      asked = window.api.invoke('get-app-version').then(
        function (v) { return typeof v === 'string' ? v : ''; },
        function () { asked = null; return ''; }
      );
    }
    return asked;
  }

  window.QvAppVersion = { get: get };
})();
