// What the desktop tests read back from a page: whether the page policy
// held, and the events this window received.
(function () {
  'use strict';
  var probe = { events: [], evalBlocked: false, shell: typeof window.__QV_SHELL__ };
  try {
    eval('1');
  } catch (e) {
    probe.evalBlocked = e instanceof EvalError;
  }
  if (window.__QV_SHELL__) {
    window.__QV_SHELL__.event.listen('qv-probe', function (e) { probe.events.push(e); });
  }
  window.__probe = probe;
})();
