// Window buttons of the pages that run as the top page of a window. Every
// element with data-window-action asks the back end to act on the window:
// pages never change windows themselves.
(function () {
  'use strict';

  var FAILURE_TEXT = 'Não foi possível controlar a janela.';

  function isDisabled(button) {
    return button.disabled === true || button.hasAttribute('disabled') || button.getAttribute('aria-disabled') === 'true';
  }

  // Works for <button> and for any other element used as a button.
  function setDisabled(button, disabled) {
    if ('disabled' in button) button.disabled = disabled;
    else if (disabled) button.setAttribute('disabled', '');
    else button.removeAttribute('disabled');
    if (disabled) button.setAttribute('aria-disabled', 'true');
    else button.removeAttribute('aria-disabled');
  }

  function messageOf(error) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    return FAILURE_TEXT;
  }

  function runAction(button, action) {
    if (isDisabled(button)) return;
    // One request at a time per button: a double click must not close twice.
    setDisabled(button, true);
    Promise.resolve()
      .then(function () {
        if (!window.api) throw new Error(FAILURE_TEXT);
        return window.api.invoke('window-control', action);
      })
      .then(function (reply) {
        if (!reply || reply.success !== true) {
          var text = reply && typeof reply.message === 'string' && reply.message !== '' ? reply.message : FAILURE_TEXT;
          throw new Error(text);
        }
      })
      .catch(function (error) {
        console.error('Não foi possível controlar a janela:', error);
        if (typeof window.showToast === 'function') window.showToast(messageOf(error), 'error');
      })
      .then(function () {
        setDisabled(button, false);
      });
  }

  function start() {
    // Inside the shell page the sidebar carries the window buttons; a second
    // bar in the frame would steal the module's space.
    if (window.top !== window) {
      document.body.classList.remove('has-window-controls');
      Array.prototype.forEach.call(document.querySelectorAll('.app-window-bar'), function (bar) {
        bar.hidden = true;
        bar.style.display = 'none';
      });
    }

    Array.prototype.forEach.call(document.querySelectorAll('[data-window-action]'), function (button) {
      button.addEventListener('click', function (event) {
        event.preventDefault();
        runAction(button, button.getAttribute('data-window-action'));
      });
    });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
