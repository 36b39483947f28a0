// Short notices at the bottom right corner of a page: showToast(message,
// kind, duration). The message is always plain text, never markup, so a
// back-end error text can be shown as it came.
(function () {
  'use strict';

  var DEFAULT_KIND = 'info';
  var DEFAULT_DURATION_MS = 3000;
  var ENTER_DELAY_MS = 10;
  // The exit transition takes 0.5 s; a toast whose transition never ends
  // (a page in the background, reduced motion) still goes away.
  var REMOVE_FALLBACK_MS = 1000;

  function showToast(message, kind, duration) {
    var container = document.getElementById('toast-container');
    if (!container) {
      console.error('Elemento #toast-container não encontrado no DOM.');
      return;
    }
    var type = typeof kind === 'string' && kind !== '' ? kind : DEFAULT_KIND;
    var lifetime = typeof duration === 'number' && isFinite(duration) ? duration : DEFAULT_DURATION_MS;

    var toast = document.createElement('div');
    toast.className = 'toast toast-' + type;
    toast.setAttribute('role', type === 'error' ? 'alert' : 'status');
    toast.textContent = message === null || message === undefined ? '' : String(message);
    container.appendChild(toast);

    // A class added in the same frame as the element would skip the transition.
    setTimeout(function () {
      toast.classList.add('show');
    }, ENTER_DELAY_MS);

    setTimeout(function () {
      var removed = false;
      var remove = function () {
        if (removed) return;
        removed = true;
        if (toast.parentNode) toast.parentNode.removeChild(toast);
      };
      // The slide decides: opacity can settle earlier on the overshooting curve.
      toast.addEventListener('transitionend', function (event) {
        if (event.target === toast && event.propertyName === 'transform') remove();
      });
      setTimeout(remove, REMOVE_FALLBACK_MS);
      toast.classList.remove('show');
    }, lifetime);
  }

  window.showToast = showToast;
})();
