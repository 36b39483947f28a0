// Keeps a screen's unsaved work (a sale being rung up, an order being edited)
// in a draft file on this machine, so that a crash or a closed window loses
// nothing. The draft also carries the request id of an operation in flight:
// the back end then tells, on the next visit, whether it went through.
(function () {
  'use strict';

  var SAVE_DELAY_MS = 350;
  var CHANNELS = {
    pdv: ['finalizar-venda', 'receber-pagamento-conta'],
    os: ['create-ordem-servico', 'update-ordem-servico', 'finalizar-pagamento-os', 'registrar-entrada-os']
  };
  var TEXT = {
    notSaved: 'Rascunho não salvo: ',
    completed: 'A operação do rascunho já foi concluída. Consulte o histórico.',
    savedAt: 'Rascunho salvo em ',
    restore: 'Restaurar rascunho',
    discard: 'Descartar'
  };

  function messageOf(error) {
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function warn(message) {
    if (typeof window.showToast === 'function') window.showToast(message, 'warning', 5000);
  }

  function formatSavedAt(text) {
    var date = new Date(text);
    if (isNaN(date.getTime())) return String(text || '');
    return date.toLocaleString('pt-BR');
  }

  function attach(options) {
    var kind = options.kind;
    var capture = options.capture;
    var restore = options.restore;
    var empty = options.empty;
    var scope = options.scope || function () { return true; };

    var state = { ready: false, timer: null, pendingRequestId: null, paused: false, restoring: false };
    // The banner offering the stored draft, while it waits for an answer.
    var banner = null;
    var chain = Promise.resolve();

    function queue(channel, data) {
      var next = chain.then(function () {
        return window.api.invoke(channel, data);
      });
      chain = next.catch(function () {});
      return next;
    }

    function clearTimer() {
      if (state.timer) {
        clearTimeout(state.timer);
        state.timer = null;
      }
    }

    function flush() {
      clearTimer();
      if (!state.ready || state.paused || state.restoring) return Promise.resolve();
      var data;
      try {
        data = capture() || {};
      } catch (error) {
        return Promise.reject(error);
      }
      data.pendingRequestId = state.pendingRequestId;
      if (empty(data)) return queue('business-draft-delete', kind);
      return queue('business-draft-save', { kind: kind, data: data });
    }

    // Leaving the screen keeps the work in progress. While an older draft's
    // banner still waits for an answer nothing is saved as the user goes, so
    // the cart on screen would be lost: being the newer work, it takes the
    // older draft's place, and the banner that offered the older one goes.
    // An empty screen leaves the older draft where it is.
    function keep() {
      if (state.ready) return flush();
      clearTimer();
      if (state.restoring || !banner) return Promise.resolve();
      var data;
      try {
        data = capture() || {};
      } catch (error) {
        return Promise.reject(error);
      }
      if (empty(data)) return Promise.resolve();
      data.pendingRequestId = state.pendingRequestId;
      return queue('business-draft-save', { kind: kind, data: data }).then(function (reply) {
        state.ready = true;
        removeBanner();
        return reply;
      });
    }

    function schedule() {
      clearTimer();
      state.timer = setTimeout(function () {
        state.timer = null;
        flush().catch(function (error) {
          warn(TEXT.notSaved + messageOf(error));
        });
      }, SAVE_DELAY_MS);
    }

    function changed() {
      if (!state.ready || state.paused || state.restoring) return;
      schedule();
    }

    // While the stored draft waits for the user to restore or discard it,
    // nothing here touches it: a sale cancelled or finished meanwhile is not
    // the draft's.
    function reset() {
      state.paused = false;
      state.pendingRequestId = null;
      clearTimer();
      if (!state.ready) return Promise.resolve();
      return queue('business-draft-delete', kind).catch(function (error) {
        warn(TEXT.notSaved + messageOf(error));
      });
    }

    document.addEventListener('input', function (event) {
      if (!state.ready || state.paused || state.restoring) return;
      if (!scope(event)) return;
      state.pendingRequestId = null;
      schedule();
    }, true);

    window.addEventListener('business-request-start', function (event) {
      var detail = (event && event.detail) || {};
      if (!state.ready || CHANNELS[kind].indexOf(detail.channel) < 0) return;
      state.paused = false;
      state.pendingRequestId = detail.requestId || null;
    });

    window.addEventListener('business-request-complete', function (event) {
      var detail = (event && event.detail) || {};
      if (!state.ready || !detail.requestId || detail.requestId !== state.pendingRequestId) return;
      state.pendingRequestId = null;
      clearTimer();
      if (kind === 'pdv' || detail.channel === 'finalizar-pagamento-os') state.paused = true;
      queue('business-draft-delete', kind).catch(function (error) {
        warn(TEXT.notSaved + messageOf(error));
      });
    });

    window.addEventListener('pagehide', function () {
      flush().catch(function () {});
    });

    function removeBanner() {
      if (banner && banner.parentNode) banner.parentNode.removeChild(banner);
      banner = null;
    }

    function showBanner(draft) {
      banner = document.createElement('div');
      banner.className = 'business-draft-banner';
      banner.setAttribute('role', 'status');
      var text = document.createElement('span');
      text.className = 'business-draft-text';
      text.textContent = TEXT.savedAt + formatSavedAt(draft.savedAt) + '.';
      var restoreButton = document.createElement('button');
      restoreButton.type = 'button';
      restoreButton.className = 'business-draft-restore';
      restoreButton.textContent = TEXT.restore;
      var discardButton = document.createElement('button');
      discardButton.type = 'button';
      discardButton.className = 'business-draft-discard';
      discardButton.textContent = TEXT.discard;
      banner.appendChild(text);
      banner.appendChild(restoreButton);
      banner.appendChild(discardButton);
      document.body.insertBefore(banner, document.body.firstChild);
      var remove = removeBanner;
      restoreButton.addEventListener('click', function () {
        restoreButton.disabled = true;
        discardButton.disabled = true;
        state.restoring = true;
        Promise.resolve().then(function () {
          return restore(draft.data || {});
        }).then(function () {
          var pending = draft.data && typeof draft.data.pendingRequestId === 'string' ? draft.data.pendingRequestId : null;
          state.pendingRequestId = pending;
          state.restoring = false;
          state.ready = true;
          remove();
        }, function (error) {
          state.restoring = false;
          warn(messageOf(error));
        }).then(function () {
          restoreButton.disabled = false;
          discardButton.disabled = false;
        });
      });
      discardButton.addEventListener('click', function () {
        state.ready = true;
        reset();
        remove();
      });
    }

    window.api.invoke('get-usuario-logado').then(function (user) {
      if (!user || !user.id) return;
      return window.api.invoke('business-draft-load', kind).then(function (draft) {
        if (draft === null || draft === undefined) {
          state.ready = true;
        } else if (draft.completed === true) {
          state.ready = true;
          window.dispatchEvent(new CustomEvent('business-request-resolved', { detail: { requestId: draft.requestId } }));
          if (typeof window.showToast === 'function') window.showToast(TEXT.completed, 'info', 5000);
        } else {
          showBanner(draft);
        }
      }, function (error) {
        state.ready = true;
        warn(TEXT.notSaved + messageOf(error));
      });
    }).catch(function () {
      // Without a logged user there is nothing to keep.
    });

    window.flushBusinessDraft = flush;
    return { changed: changed, reset: reset, flush: flush, keep: keep };
  }

  window.BusinessDrafts = { attach: attach };
})();
