// A frame has no client of its own; it calls and listens through the top
// window's.
(function () {
  'use strict';
  var parentShell = window.parent.__QV_SHELL__;
  var probe = { shell: typeof window.__QV_SHELL__, events: [], version: null };
  parentShell.event.listen('qv-probe', function (e) { probe.events.push(e); });
  parentShell.invoke('ipc_dispatch', { channel: 'get-app-version' }).then(function (v) { probe.version = v; });
  window.__frameProbe = probe;
})();
