// The splash shows how far the back end's start-up has come, and asks for its
// own window once it has something painted: a hidden window that appears
// blank would look broken. The back end closes the window at the hand-over.
(function () {
  'use strict';

  var POLL_INTERVAL_MS = 220;
  var REVEAL_FALLBACK_MS = 250;
  var BACKGROUND = '../../assets/splash-bg.webp';

  var shownPercent = 5;
  var finished = false;
  var failureShown = false;
  var pollTimer = null;
  var revealRequested = false;

  var el = {};

  function api() {
    return window.api || null;
  }

  function renderPercent() {
    el.fill.style.width = shownPercent + '%';
    el.percent.textContent = shownPercent + '%';
    el.bar.setAttribute('aria-valuenow', String(shownPercent));
  }

  // Events and polls arrive in any order: the percentage only grows and the
  // finished flag is set once, so a late, older report changes nothing.
  function applyProgress(progress) {
    if (!progress || typeof progress !== 'object') return;

    if (typeof progress.version === 'string' && progress.version.trim() !== '') {
      el.version.textContent = 'v' + progress.version.trim();
    }

    if (typeof progress.percent === 'number' && isFinite(progress.percent)) {
      var value = Math.min(100, Math.round(progress.percent));
      if (value > shownPercent) shownPercent = value;
      renderPercent();
    }

    var failing = typeof progress.error === 'string' && progress.error.trim() !== '';
    // Once a failure is shown, its own words stay: an older report that
    // arrives late still carries the step that was running before it.
    if (typeof progress.message === 'string' && progress.message.trim() !== '' && (failing || !failureShown)) {
      el.status.textContent = progress.message;
    }

    // A failure is shown as one: the text says what failed, the bar stops
    // and turns red, instead of running on as if all were well.
    if (failing) {
      failureShown = true;
      el.root.classList.add('splash--failed');
      el.error.textContent = progress.error;
      el.error.hidden = false;
    }

    if (typeof progress.warning === 'string' && progress.warning.trim() !== '') {
      el.warning.textContent = progress.warning;
      el.warning.hidden = false;
    }

    if (progress.finished === true) {
      finished = true;
      if (pollTimer !== null) {
        clearInterval(pollTimer);
        pollTimer = null;
      }
    }
  }

  function poll() {
    var bridge = api();
    if (finished || !bridge) return;
    // The bridge may still be waiting for the shell: the next poll tries again.
    bridge.invoke('get-startup-status').then(applyProgress, function () {});
  }

  function requestReveal() {
    if (revealRequested) return;
    revealRequested = true;
    // Two frames: the first is laid out, the second is on screen.
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        var bridge = api();
        if (bridge) bridge.invoke('splash-ready').catch(function () {});
      });
    });
  }

  function startReveal() {
    var fallback = setTimeout(requestReveal, REVEAL_FALLBACK_MS);
    var settle = function () {
      clearTimeout(fallback);
      requestReveal();
    };
    var picture = new Image();
    picture.fetchPriority = 'high';
    if (typeof picture.decode === 'function') {
      picture.src = BACKGROUND;
      picture.decode().then(settle, settle);
    } else {
      picture.onload = settle;
      picture.onerror = settle;
      picture.src = BACKGROUND;
    }
  }

  function start() {
    el.root = document.getElementById('splash-root');
    el.error = document.getElementById('splash-error');
    el.warning = document.getElementById('splash-warning');
    el.version = document.getElementById('splash-version');
    el.status = document.getElementById('splash-status-text');
    el.percent = document.getElementById('splash-percent');
    el.bar = document.getElementById('splash-progress-bar');
    el.fill = document.getElementById('splash-progress-fill');
    renderPercent();

    var bridge = api();
    if (bridge) bridge.on('startup-progress', applyProgress);

    startReveal();

    poll();
    pollTimer = setInterval(poll, POLL_INTERVAL_MS);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
