// The page's error reporter: uncaught script errors, unhandled promise
// rejections and failed IPC calls go to the back end on
// "report-client-error", with the short trail of what the user did just
// before (breadcrumbs). Expected user errors and repetitions within two
// minutes stay here. It never shows anything and never throws into the page.
(function () {
  'use strict';

  if (window.__quintavelorErrorReporter) return;

  var MAX_BREADCRUMBS = 20;
  var MAX_LABEL = 120;
  var DEDUP_MS = 120000;
  var MAX_MESSAGE = 2000;
  var MAX_STACK = 12000;
  var REPORT_CHANNEL = 'report-client-error';
  var NOISE_PATTERNS = [
    'acesso negado',
    'sem permissão',
    'sem permissao',
    'autenticação obrigatória',
    'usuário ou senha incorretos',
    'senha incorreta',
    'estoque insuficiente',
    'caixa fechado',
    'cpf inválido',
    'cnpj inválido',
    'informe pelo menos',
    'selecione pelo menos',
    'campo obrigatório'
  ];

  var breadcrumbs = [];
  // Deduplication key -> when it was first sent.
  var recentlySent = new Map();

  // The first `n` characters, never splitting a character in two.
  function firstChars(text, n) {
    if (text.length <= n) return text;
    return Array.from(text).slice(0, n).join('');
  }

  function screenName() {
    try {
      var segments = String(window.location.pathname || '').split('/').filter(function (s) {
        return s !== '';
      });
      var name = segments.length ? segments[segments.length - 1] : 'unknown';
      var tab = document.querySelector('.sub-nav-link.active[data-tab], .nav-link.active[data-tab]');
      if (tab) name += ':' + tab.getAttribute('data-tab');
      return name;
    } catch (e) {
      return 'unknown';
    }
  }

  function addBreadcrumb(label) {
    try {
      if (label === undefined || label === null || label === '') return;
      var text = firstChars(String(label).trim(), MAX_LABEL);
      if (text === '') return;
      breadcrumbs.push({ ts: Date.now(), label: text });
      while (breadcrumbs.length > MAX_BREADCRUMBS) breadcrumbs.shift();
    } catch (e) {
      // A label that cannot be read is no breadcrumb.
    }
  }

  function shellOf(win) {
    try {
      return (win && win.__QV_SHELL__) || null;
    } catch (e) {
      return null;
    }
  }

  // The desktop host's invoke interface, of this window or of its parent.
  function invokeFacility() {
    var own = shellOf(window);
    if (own && typeof own.invoke === 'function') return own;
    var parent = window.parent && window.parent !== window ? window.parent : null;
    var parentShell = shellOf(parent);
    if (parentShell && typeof parentShell.invoke === 'function') return parentShell;
    return null;
  }

  function isNoise(message) {
    var lower = message.toLowerCase();
    for (var i = 0; i < NOISE_PATTERNS.length; i += 1) if (lower.indexOf(NOISE_PATTERNS[i]) !== -1) return true;
    return false;
  }

  function send(report) {
    try {
      var message = report.message === undefined || report.message === null ? '' : String(report.message);
      if (message === '' || isNoise(message)) return;
      var key = (report.source || '') + '|' + (report.ipcChannel || '') + '|' + firstChars(message, 120);
      var now = Date.now();
      recentlySent.forEach(function (at, k) {
        if (now - at > DEDUP_MS) recentlySent.delete(k);
      });
      if (recentlySent.has(key)) return;
      recentlySent.set(key, now);
      var shell = invokeFacility();
      if (!shell) return;
      var stack = report.stackTrace === undefined || report.stackTrace === null ? '' : String(report.stackTrace);
      // Straight to the host, not through window.api: a failing report must
      // not report itself.
      var pending = shell.invoke('ipc_dispatch', {
        channel: REPORT_CHANNEL,
        data: {
          severity: report.severity || 'ERROR',
          source: report.source || 'JS_ERROR',
          exceptionClass: report.exceptionClass || 'Error',
          message: firstChars(message, MAX_MESSAGE),
          stackTrace: firstChars(stack, MAX_STACK),
          screenName: report.screenName || screenName(),
          ipcChannel: report.ipcChannel || null,
          breadcrumbs: breadcrumbs.slice()
        }
      });
      if (pending && typeof pending.then === 'function') pending.then(null, function () {});
    } catch (e) {
      // Reporting is never the page's problem.
    }
  }

  function textOf(value) {
    try {
      return String(value);
    } catch (e) {
      return Object.prototype.toString.call(value);
    }
  }

  function reportIpcOk(channel) {
    try {
      if (!channel || channel === REPORT_CHANNEL) return;
      addBreadcrumb('ipc:ok:' + channel);
    } catch (e) {
      // Nothing to record.
    }
  }

  function reportIpcError(channel, error) {
    try {
      if (!channel || channel === REPORT_CHANNEL) return;
      addBreadcrumb('ipc:err:' + channel);
      send({
        severity: 'ERROR',
        source: 'IPC_ERROR',
        exceptionClass: (error && error.name) || 'IpcError',
        message: (error && error.message) || textOf(error),
        stackTrace: (error && error.stack) || '',
        ipcChannel: channel
      });
    } catch (e) {
      // Nothing to report.
    }
  }

  function onClick(event) {
    try {
      var target = event.target;
      if (target && target.nodeType !== 1) target = target.parentElement;
      if (!target || typeof target.closest !== 'function') return;
      var marked = target.closest('button, a, [data-tab], [data-action]');
      if (!marked) return;
      if (marked.hasAttribute('data-tab')) addBreadcrumb('tab:' + marked.getAttribute('data-tab'));
      else if (marked.hasAttribute('data-action')) addBreadcrumb('action:' + marked.getAttribute('data-action'));
      else if (marked.id) addBreadcrumb('click:#' + marked.id);
    } catch (e) {
      // A click is not worth a failure.
    }
  }

  function onError(event) {
    try {
      var error = event && event.error;
      var message = (error && error.message) || (event && event.message) || 'Erro de script não tratado';
      var stack =
        (error && error.stack) ||
        [(event && event.filename) || '', (event && event.lineno) || 0, (event && event.colno) || 0].join(':');
      send({
        severity: 'ERROR',
        source: 'JS_ERROR',
        exceptionClass: (error && error.name) || 'Error',
        message: message,
        stackTrace: stack
      });
    } catch (e) {
      // Nothing to report.
    }
  }

  function onRejection(event) {
    try {
      var reason = event ? event.reason : undefined;
      var message =
        reason && reason.message
          ? reason.message
          : typeof reason === 'string'
            ? reason
            : 'Promise rejeitada sem tratamento';
      send({
        severity: 'ERROR',
        source: 'UNHANDLED_REJECTION',
        exceptionClass: (reason && reason.name) || 'UnhandledRejection',
        message: message,
        stackTrace: (reason && reason.stack) || ''
      });
    } catch (e) {
      // Nothing to report.
    }
  }

  try {
    window.__quintavelorErrorReporter = {
      addBreadcrumb: addBreadcrumb,
      reportIpcError: reportIpcError,
      reportIpcOk: reportIpcOk
    };
    addBreadcrumb('open:' + screenName());
    document.addEventListener('click', onClick, true);
    window.addEventListener('error', onError);
    window.addEventListener('unhandledrejection', onRejection);
  } catch (e) {
    // The page works without its reporter.
  }
})();
