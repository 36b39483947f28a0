// The one way a page reaches the back end: window.api turns a channel call
// into the shell command "ipc_dispatch", hands back-end events to the page's
// callbacks and prints the HTML of the print replies it knows. It also gives
// every page escapeHtml, the F11 full-screen key and the error reporter.
(function () {
  'use strict';

  // Only readable while this file runs: later it is null.
  var ownScript = document.currentScript;
  var ownAddress = ownScript && typeof ownScript.src === 'string' ? ownScript.src : '';

  var LOOKUP_WAITS = 30;
  var LOOKUP_WAIT_MS = 50;
  var MISSING_INTERFACE = 'Interface do aplicativo não encontrada após aguardar inicialização.';
  var PRINT_FRAME_ID = '__quintavelor_print_iframe';
  var PRINT_DELAY_FRAME_MS = 250;
  var PRINT_DELAY_WINDOW_MS = 300;
  var PRINT_FRAME_LIFETIME_MS = 60000;

  // Replies of these channels are printed here, so the pages that ask for
  // them never print on their own.
  var AUTO_PRINT_HTML_CHANNELS = new Set([
    'handle-print-receipt',
    'handle-print-os-saida',
    'handle-print-os-entrada',
    'print-os-comprovante',
    'handle-print-os-payment-receipt',
    'imprimir-comprovante-pagamento-os',
    'handle-print-report',
    'labels-print',
    'print-financial-doc'
  ]);
  var AUTO_PRINT_MODES = new Set(['HTML_PREVIEW', 'HTML_FALLBACK', 'A4_HTML']);

  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  if (typeof window.escapeHtml !== 'function') window.escapeHtml = escapeHtml;

  // A page that already has its bridge keeps it: a second copy would split
  // the listener registry in two.
  if (window.api) return;

  // A database the back end cannot reach arrives as one of its fixed texts
  // (a failure reply's "message", or the text a call is rejected with) that
  // carry the Firebird client's error, "sql error <code>: ...", in the words
  // the client uses for a lost or refused route to the server: reading or
  // writing the connection, no active connection, the network request to the
  // host, an attachment shut down. Those texts are the contract between the back end and every page,
  // so they stay as they are; a page that shows them to an operator names the
  // failure in plain words and keeps the server's text as the detail.
  var CONNECTION_LOST = 'Sem conexão com o banco de dados. Verifique o servidor e tente novamente.';
  var LOST_ROUTE = /sql error -?\d+: [\s\S]*?(?:Error reading data from the connection|Error writing data to the connection|no active connection|Unable to complete network request to host|Connection lost to database|connection shutdown)/i;
  // Opening the database names its cause in Portuguese instead, behind the
  // words for a server out of reach (a refused login is no lost route).
  var UNREACHABLE = /Banco de dados indisponível em [^\s:]*:\d+: /;

  // The back end's own words for a route it lost or a commit it could not
  // confirm.
  var LOST_WORDS = /^(?:Banco de dados indisponível\.|Conexão com o banco interrompida;)/;

  // { message, detail } for a lost database connection, else null.
  function connectionLostFailure(text) {
    if (typeof text !== 'string' || !(LOST_ROUTE.test(text) || UNREACHABLE.test(text) || LOST_WORDS.test(text))) return null;
    return { message: CONNECTION_LOST, detail: text };
  }

  function quoted(channel) {
    return '"' + String(channel) + '"';
  }

  // The parent may be a page of another origin; reading it then throws.
  function shellOf(win) {
    try {
      return (win && win.__QV_SHELL__) || null;
    } catch (e) {
      return null;
    }
  }

  function parentWindow() {
    return window.parent && window.parent !== window ? window.parent : null;
  }

  function invokeFacility() {
    var own = shellOf(window);
    if (own && typeof own.invoke === 'function') return own;
    var parentShell = shellOf(parentWindow());
    if (parentShell && typeof parentShell.invoke === 'function') return parentShell;
    return null;
  }

  function eventFacility() {
    var own = shellOf(window);
    if (own && own.event) return own.event;
    var parentShell = shellOf(parentWindow());
    if (parentShell && parentShell.event) return parentShell.event;
    return null;
  }

  // Looked up afresh on every call: the shell may inject its interface after
  // the page's first scripts ran, and a frame may outlive its parent's.
  function findShell() {
    return new Promise(function (resolve, reject) {
      var waits = 0;
      (function attempt() {
        var shell = invokeFacility();
        if (shell) return resolve(shell);
        if (waits >= LOOKUP_WAITS) return reject(new Error(MISSING_INTERFACE));
        waits += 1;
        setTimeout(attempt, LOOKUP_WAIT_MS);
      })();
    });
  }

  function normalizeInvokeArgs(args) {
    if (args.length === 0) return null;
    if (args.length === 1) return args[0] === undefined ? null : args[0];
    var data = [];
    for (var i = 0; i < args.length; i += 1) data.push(args[i] === undefined ? null : args[i]);
    return data;
  }

  // The back end rejects with its error text; pages read it in .message.
  function normalizeError(error) {
    // Errors from a parent frame's realm fail instanceof but are Errors all the same.
    if (error instanceof Error || Object.prototype.toString.call(error) === '[object Error]') return error;
    if (typeof error === 'string') return new Error(error);
    if (error && typeof error === 'object' && typeof error.message === 'string') return new Error(error.message);
    var text;
    try {
      text = String(error);
    } catch (e) {
      text = Object.prototype.toString.call(error);
    }
    return new Error(text);
  }

  function dispatch(channel, data) {
    return findShell().then(function (shell) {
      return shell.invoke('ipc_dispatch', { channel: channel, data: data });
    });
  }

  function reporter() {
    var r = window.__quintavelorErrorReporter;
    return r && typeof r === 'object' ? r : null;
  }

  function shouldAutoPrint(channel, reply) {
    return (
      AUTO_PRINT_HTML_CHANNELS.has(channel) &&
      !!reply &&
      typeof reply === 'object' &&
      reply.success !== false &&
      typeof reply.html === 'string' &&
      reply.html.trim() !== '' &&
      AUTO_PRINT_MODES.has(reply.mode)
    );
  }

  function invoke(channel) {
    var data = normalizeInvokeArgs(Array.prototype.slice.call(arguments, 1));
    return dispatch(channel, data).then(
      function (reply) {
        var r = reporter();
        if (r && typeof r.reportIpcOk === 'function') {
          try {
            r.reportIpcOk(channel);
          } catch (e) {
            // The reply matters more than its breadcrumb.
          }
        }
        if (shouldAutoPrint(channel, reply)) openPrintHtmlWindow(reply.html, true);
        return reply;
      },
      function (failure) {
        var error = normalizeError(failure);
        // The shell rejects with the back end's own text when the call was
        // answered; anything else (a broken route to the shell) is no answer.
        if (typeof failure === 'string') error.answered = true;
        console.error('[Ponte IPC] Erro no invoke(' + quoted(channel) + '):', error);
        var r = reporter();
        if (r && typeof r.reportIpcError === 'function') {
          try {
            r.reportIpcError(channel, error);
          } catch (e) {
            // A broken reporter must not hide the caller's own error.
          }
        }
        throw error;
      }
    );
  }

  function send(channel) {
    var data = normalizeInvokeArgs(Array.prototype.slice.call(arguments, 1));
    return dispatch(channel, data).then(
      function () {},
      function (failure) {
        console.error('[Ponte IPC] Erro no send(' + quoted(channel) + '):', normalizeError(failure));
      }
    );
  }

  var listeners = new Map();

  function on(channel, callback) {
    var registered = listeners.get(channel);
    if (!registered) {
      registered = new Set();
      listeners.set(channel, registered);
    }
    registered.add(callback);

    var disposed = false;
    var unlisten = null;

    var events = eventFacility();
    if (events && typeof events.listen === 'function') {
      var subscribed;
      try {
        subscribed = Promise.resolve(
          events.listen(channel, function (event) {
            if (disposed) return;
            try {
              callback(event ? event.payload : undefined);
            } catch (error) {
              console.error('[Ponte IPC] Erro no ouvinte de evento de ' + quoted(channel) + ':', error);
            }
          })
        );
      } catch (error) {
        subscribed = Promise.reject(error);
      }
      subscribed.then(
        function (stop) {
          if (typeof stop !== 'function') return;
          if (disposed) {
            // Unsubscribed while the subscription was still on its way.
            try {
              stop();
            } catch (e) {
              // Nothing left to undo.
            }
          } else {
            unlisten = stop;
          }
        },
        function (error) {
          console.warn('[Ponte IPC] Falha ao assinar evento ' + quoted(channel) + ':', error);
        }
      );
    }

    return function unsubscribe() {
      if (disposed) return;
      disposed = true;
      registered.delete(callback);
      if (unlisten) {
        var stop = unlisten;
        unlisten = null;
        try {
          stop();
        } catch (e) {
          // The back end's subscription is gone either way for this page.
        }
      }
    };
  }

  function emit(channel) {
    var registered = listeners.get(channel);
    if (!registered || registered.size === 0) return;
    var args = Array.prototype.slice.call(arguments, 1);
    // A callback may unsubscribe itself or others while we run them.
    Array.from(registered).forEach(function (callback) {
      try {
        callback.apply(null, args);
      } catch (error) {
        console.error('[Ponte IPC] Erro no ouvinte de ' + quoted(channel) + ':', error);
      }
    });
  }

  function removePrintFrames() {
    var old = document.getElementById(PRINT_FRAME_ID);
    while (old) {
      if (old.parentNode) old.parentNode.removeChild(old);
      else break;
      old = document.getElementById(PRINT_FRAME_ID);
    }
  }

  function printInHiddenFrame(html, wantPrint) {
    // A print asked for within the last 250 ms loses its frame here, so only
    // the newest document is printed.
    removePrintFrames();
    var frame = document.createElement('iframe');
    frame.id = PRINT_FRAME_ID;
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    // Set through the style object: the pages' policy may refuse style attributes.
    frame.style.position = 'fixed';
    frame.style.right = '0';
    frame.style.bottom = '0';
    frame.style.width = '0';
    frame.style.height = '0';
    frame.style.border = '0';
    frame.style.visibility = 'hidden';
    (document.body || document.documentElement).appendChild(frame);

    var doc = frame.contentDocument || (frame.contentWindow && frame.contentWindow.document);
    if (!doc) {
      if (frame.parentNode) frame.parentNode.removeChild(frame);
      return false;
    }
    doc.open();
    doc.write(html);
    doc.close();

    if (wantPrint) {
      var removed = false;
      var removeFrame = function () {
        if (removed) return;
        removed = true;
        if (frame.parentNode) frame.parentNode.removeChild(frame);
      };
      var frameWindow = frame.contentWindow;
      if (frameWindow) frameWindow.addEventListener('afterprint', removeFrame, { once: true });
      setTimeout(function () {
        // A replaced frame has no window any more and is not printed.
        var w = frame.contentWindow;
        if (!w) return;
        // The frame takes the focus to print; the page gets it back, or its
        // keys (Escape, the checkout's shortcuts) would reach the hidden frame
        // until it is removed.
        var before = document.activeElement;
        try {
          w.focus();
          w.print();
        } catch (e) {
          // Printing is best effort; the reply already reached the page.
        }
        try {
          if (before && before !== frame && document.contains(before) && typeof before.focus === 'function') before.focus();
          // What had the focus may take none (the page itself, a button
          // disabled meanwhile): the frame lets it go all the same.
          if (document.activeElement === frame) frame.blur();
        } catch (e) {
          // Nothing to give back.
        }
      }, PRINT_DELAY_FRAME_MS);
      setTimeout(removeFrame, PRINT_FRAME_LIFETIME_MS);
    }
    return true;
  }

  function printInNewWindow(html, wantPrint) {
    var win = window.open('', '_blank', 'width=880,height=720');
    if (!win) return false;
    win.document.open();
    win.document.write(html);
    win.document.close();
    if (wantPrint) {
      setTimeout(function () {
        try {
          win.focus();
          win.print();
        } catch (e) {
          // The user may have closed the window already.
        }
      }, PRINT_DELAY_WINDOW_MS);
    }
    return true;
  }

  // The second argument is only "false or not": pages pass a document title
  // there ("DAV", "Etiquetas"), which asks for printing like true does.
  function openPrintHtmlWindow(html, autoPrint) {
    if (typeof html !== 'string' || html === '') return false;
    var wantPrint = autoPrint !== false;
    try {
      // In an ordinary browser a new window is friendlier; it may be refused.
      if (!invokeFacility() && printInNewWindow(html, wantPrint)) return true;
      return printInHiddenFrame(html, wantPrint);
    } catch (error) {
      console.error('[Ponte IPC] Erro ao abrir janela de impressão HTML:', error);
      return false;
    }
  }

  // The reporter lives beside this file, wherever the page loaded it from.
  function errorReporterAddress() {
    if (ownAddress) {
      try {
        var url = new URL(ownAddress, document.baseURI);
        url.search = '';
        url.hash = '';
        url.pathname = url.pathname.replace(/[^/]*$/, 'error-reporter.js');
        return url.href;
      } catch (e) {
        // Fall through to the root-relative address.
      }
    }
    return '/shared/error-reporter.js';
  }

  function loadErrorReporter() {
    if (window.__quintavelorErrorReporter) return;
    try {
      var script = document.createElement('script');
      script.src = errorReporterAddress();
      script.async = false;
      (document.head || document.documentElement).appendChild(script);
    } catch (e) {
      // The page works without its reporter.
    }
  }

  function bindFullScreenKey() {
    if (window.__quintavelorF11Bound) return;
    window.__quintavelorF11Bound = true;
    window.addEventListener('keydown', function (event) {
      if (event.key !== 'F11' || event.repeat) return;
      event.preventDefault();
      invoke('window-control', 'toggle-fullscreen').catch(function () {});
    });
  }

  window.openPrintHtmlWindow = openPrintHtmlWindow;
  window.connectionLostFailure = connectionLostFailure;
  loadErrorReporter();
  window.api = { invoke: invoke, send: send, on: on, emit: emit };
  bindFullScreenKey();
  console.log('[Ponte IPC] Compatibilidade window.api ativa para Quintavelor.');
})();
