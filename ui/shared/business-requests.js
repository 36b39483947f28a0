// The screens' keeper of request ids for guarded operations (sales,
// cancellations, cash movements, orders). One attempt per user, channel and
// entity is kept in local storage until its outcome is known, so a reply lost
// on its way never turns into a second sale: the next attempt sends the same
// request id, and the back end answers it from its record of that id.
(function () {
  'use strict';

  var KEY_PREFIX = 'business-request:';
  var CURRENT_ENTITY_CHANNELS = {
    'finalizar-venda': true,
    'create-ordem-servico': true,
    'db-create-product': true,
    'save-finance-settings': true
  };
  var TEXT = {
    noUser: 'Autentique-se novamente.',
    recovered: 'A operação anterior já foi concluída. Confira os dados salvos no histórico.',
    dialogTitle: 'Operação anterior sem confirmação',
    dialogText:
      'Os dados foram alterados após uma tentativa sem resposta. Para evitar duplicidade, recupere a tentativa anterior com os dados originais antes de iniciar outra operação.',
    back: 'Voltar',
    recover: 'Recuperar tentativa anterior',
    canceled: 'Tentativa anterior preservada. Nenhuma nova operação enviada.',
    earlier: 'A operação anterior já havia sido concluída. Esta operação ainda não foi registrada: confirme novamente.',
    notDone: 'Operação não concluída.'
  };

  var running = Object.create(null);

  // The dialog drawn last is on top; overlays go to the end of the page.
  function topModal() {
    var all = document.querySelectorAll('[aria-modal="true"]');
    for (var i = all.length - 1; i >= 0; i -= 1) {
      if (!all[i].hidden && all[i].getClientRects().length) return all[i];
    }
    return null;
  }

  function api() {
    if (!window.api) throw new Error('Interface do aplicativo indisponível.');
    return window.api;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function deepCopy(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  // Keys sorted, "requestId" and undefined members left out, at every depth:
  // the same data always gives the same digest, whatever the key order.
  function canonical(value) {
    if (value === undefined) return undefined;
    if (value === null || typeof value !== 'object') return JSON.stringify(value);
    if (Array.isArray(value)) {
      return '[' + value.map(function (v) {
        var c = canonical(v);
        return c === undefined ? 'null' : c;
      }).join(',') + ']';
    }
    var parts = [];
    Object.keys(value).sort().forEach(function (key) {
      if (key === 'requestId') return;
      var c = canonical(value[key]);
      if (c === undefined) return;
      parts.push(JSON.stringify(key) + ':' + c);
    });
    return '{' + parts.join(',') + '}';
  }

  // SHA-256 of UTF-8 text, for pages outside a secure context where the
  // browser's digest is missing (a custom scheme in the desktop shell).
  var K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
  ];

  function sha256Fallback(bytes) {
    var h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    var bitLength = bytes.length * 8;
    var padded = new Uint8Array(((bytes.length + 9 + 63) >> 6) << 6);
    padded.set(bytes);
    padded[bytes.length] = 0x80;
    var view = new DataView(padded.buffer);
    view.setUint32(padded.length - 4, bitLength >>> 0);
    view.setUint32(padded.length - 8, Math.floor(bitLength / 0x100000000));
    var w = new Array(64);
    for (var offset = 0; offset < padded.length; offset += 64) {
      for (var i = 0; i < 16; i += 1) w[i] = view.getUint32(offset + i * 4);
      for (i = 16; i < 64; i += 1) {
        var x = w[i - 15];
        var y = w[i - 2];
        var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
      for (i = 0; i < 64; i += 1) {
        var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        var ch = (e & f) ^ (~e & g);
        var t1 = (hh + S1 + ch + K[i] + w[i]) | 0;
        var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        var maj = (a & b) ^ (a & c) ^ (b & c);
        var t2 = (S0 + maj) | 0;
        hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
      h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + hh) | 0;
    }
    return h.map(function (n) {
      return ('00000000' + (n >>> 0).toString(16)).slice(-8);
    }).join('');
  }

  function sha256Hex(text) {
    var bytes = new TextEncoder().encode(text);
    var subtle = window.crypto && window.crypto.subtle;
    if (!subtle || typeof subtle.digest !== 'function') return Promise.resolve(sha256Fallback(bytes));
    return subtle.digest('SHA-256', bytes).then(function (buffer) {
      return Array.from(new Uint8Array(buffer)).map(function (b) {
        return ('0' + b.toString(16)).slice(-2);
      }).join('');
    }, function () {
      return sha256Fallback(bytes);
    });
  }

  function newRequestId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var hex = Array.from(b).map(function (x) {
      return ('0' + x.toString(16)).slice(-2);
    }).join('');
    return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' + hex.slice(16, 20) + '-' + hex.slice(20);
  }

  function present(value) {
    return value !== undefined && value !== null && value !== '';
  }

  function entityOf(channel, input) {
    if (CURRENT_ENTITY_CHANNELS[channel]) return 'current';
    if (present(input.osId)) return String(input.osId);
    if (present(input.comandaId)) return String(input.comandaId);
    if (present(input.id)) return String(input.id);
    if (isObject(input.conta)) {
      if (present(input.conta.ID)) return String(input.conta.ID);
      if (present(input.conta.id)) return String(input.conta.id);
    }
    if (present(input.sessionId)) return String(input.sessionId);
    return 'current';
  }

  function readPending(key) {
    try {
      var raw = window.localStorage.getItem(key);
      if (!raw) return null;
      var value = JSON.parse(raw);
      return isObject(value) && typeof value.requestId === 'string' ? value : null;
    } catch (e) {
      return null;
    }
  }

  function writePending(key, pending) {
    try {
      window.localStorage.setItem(key, JSON.stringify(pending));
    } catch (e) {
      // A full or disabled storage loses the memory of the attempt, not the attempt.
    }
  }

  function removePending(key) {
    try {
      window.localStorage.removeItem(key);
    } catch (e) {
      // Nothing to undo.
    }
  }

  function signal(name, detail) {
    try {
      window.dispatchEvent(new CustomEvent(name, { detail: detail }));
    } catch (e) {
      // An old listener that throws must not stop the operation.
    }
  }

  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind || 'info');
  }

  function loggedUserId() {
    return api().invoke('get-usuario-logado').then(function (user) {
      var id = user && user.id;
      if (id === undefined || id === null || id === '' || id === 0) throw new Error(TEXT.noUser);
      return String(id);
    });
  }

  // The modal that keeps an operator from starting a second operation while
  // the first one's outcome is unknown; it answers true to resend the first.
  function askRecovery() {
    return new Promise(function (resolve) {
      var overlay = document.createElement('div');
      overlay.className = 'business-request-overlay';
      overlay.setAttribute('role', 'dialog');
      overlay.setAttribute('aria-modal', 'true');
      var card = document.createElement('div');
      card.className = 'business-request-card';
      var title = document.createElement('h2');
      title.className = 'business-request-title';
      title.textContent = TEXT.dialogTitle;
      var text = document.createElement('p');
      text.className = 'business-request-text';
      text.textContent = TEXT.dialogText;
      var actions = document.createElement('div');
      actions.className = 'business-request-actions';
      var back = document.createElement('button');
      back.type = 'button';
      back.className = 'business-request-back';
      back.textContent = TEXT.back;
      var recover = document.createElement('button');
      recover.type = 'button';
      recover.className = 'business-request-recover';
      recover.textContent = TEXT.recover;
      actions.appendChild(back);
      actions.appendChild(recover);
      card.appendChild(title);
      card.appendChild(text);
      card.appendChild(actions);
      overlay.appendChild(card);
      var done = function (answer) {
        window.removeEventListener('keydown', onKey, true);
        if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
        resolve(answer);
      };
      var onKey = function (event) {
        if (event.key === 'Escape' && topModal() === overlay) {
          event.preventDefault();
          event.stopImmediatePropagation();
          done(false);
        }
      };
      back.addEventListener('click', function () { done(false); });
      recover.addEventListener('click', function () { done(true); });
      window.addEventListener('keydown', onKey, true);
      document.body.appendChild(overlay);
      recover.focus();
    });
  }

  function operationStatus(requestId) {
    return api().invoke('business-operation-status', requestId).then(function (reply) {
      return reply && reply.completed === true ? { completed: true, result: reply.result } : { completed: false };
    });
  }

  // An attempt the status reports done: its entry goes, and its stored result
  // is the answer. With otherData the caller now holds other data than that
  // attempt's: those were never sent, so the answer is a refusal in words
  // with the earlier result beside it ("earlier"), never a success a screen
  // could take for its own.
  function recovered(key, channel, pending, status, otherData) {
    removePending(key);
    signal('business-request-complete', { channel: channel, requestId: pending.requestId });
    var result = isObject(status.result) ? status.result : { success: true, result: status.result };
    if (otherData) return { success: false, recovered: true, otherData: true, message: TEXT.earlier, earlier: result };
    toast(TEXT.recovered, 'info');
    result.recovered = true;
    return result;
  }

  function attempt(channel, data) {
    var input = isObject(data) ? deepCopy(data) : { id: data };
    var userId;
    var key;
    var digest;
    return loggedUserId().then(function (id) {
      userId = id;
      key = KEY_PREFIX + userId + ':' + channel + ':' + entityOf(channel, input);
      return sha256Hex(canonical(input) || '');
    }).then(function (hex) {
      digest = hex;
      var pending = readPending(key);
      if (pending && pending.state === 'uncertain') {
        // Whatever the data now, the earlier attempt's fate is asked first:
        // an operation that went through is never sent again. Its reply says
        // so when the data now differ, as nothing of theirs went.
        return operationStatus(pending.requestId).then(function (status) {
          if (status.completed) return { done: recovered(key, channel, pending, status, pending.digest !== digest) };
          if (pending.digest === digest) return { pending: pending };
          return askRecovery().then(function (again) {
            if (!again) return { done: { success: false, canceled: true, message: TEXT.canceled } };
            if (isObject(pending.input)) input = deepCopy(pending.input);
            return { pending: pending };
          });
        });
      }
      if (pending && pending.digest !== digest) {
        removePending(key);
        pending = null;
      }
      if (!pending) {
        pending = {
          requestId: newRequestId(),
          motivo: typeof input.motivo === 'string' ? input.motivo.trim() : '',
          digest: digest,
          state: 'prepared'
        };
        writePending(key, pending);
      }
      return { pending: pending };
    }).catch(function (error) {
      // Nothing left the page: the caller may say so instead of "no reply".
      var failure = error instanceof Error ? error : new Error(String(error));
      failure.beforeSend = true;
      throw failure;
    }).then(function (step) {
      if (step.done) return step.done;
      var pending = step.pending;
      input.requestId = pending.requestId;
      input.motivo = pending.motivo || (typeof input.motivo === 'string' ? input.motivo : '') || '';
      signal('business-request-start', { channel: channel, requestId: pending.requestId });
      pending.state = 'uncertain';
      pending.input = input;
      writePending(key, pending);
      // The draft holds the request id before the operation leaves; it is a
      // safety net, so its failure does not stop the operation.
      var drafted = Promise.resolve();
      if (typeof window.flushBusinessDraft === 'function') {
        try {
          drafted = Promise.resolve(window.flushBusinessDraft()).catch(function () {});
        } catch (e) {
          drafted = Promise.resolve();
        }
      }
      return drafted.then(function () {
        return api().invoke(channel, input);
      }).then(function (reply) {
        if (reply && reply.success === true) {
          removePending(key);
          signal('business-request-complete', { channel: channel, requestId: pending.requestId });
        } else if (!(reply && reply.uncertain === true)) {
          removePending(key);
        }
        return reply;
      }, function (error) {
        // Writes that refuse with their text alone say nothing of the outcome:
        // the request id's status does. Not done, the attempt is kept for a
        // resend of the same data but no longer bars other data. No answer,
        // a lost database or an unreadable status leave it unconfirmed.
        var lost = typeof window.connectionLostFailure === 'function' && window.connectionLostFailure(error && error.message);
        if (!(error && error.answered === true) || lost) throw error;
        return operationStatus(pending.requestId).then(function (status) {
          if (status.completed) return recovered(key, channel, pending, status);
          pending.state = 'refused';
          writePending(key, pending);
          // Callers may show a refused error's words as the outcome.
          error.refused = true;
          throw error;
        }, function () { throw error; });
      });
    });
  }

  function invoke(channel, data) {
    // One attempt per key at a time; a second caller gets the first's outcome.
    var input = isObject(data) ? data : { id: data };
    var lock = channel + ':' + entityOf(channel, input);
    if (running[lock]) return running[lock];
    var promise = attempt(channel, data);
    running[lock] = promise;
    var clear = function () {
      if (running[lock] === promise) delete running[lock];
    };
    promise.then(clear, clear);
    return promise;
  }

  function invokeRequired(channel, data) {
    return invoke(channel, data).then(function (reply) {
      if (reply && reply.success === true) return reply;
      var message = reply && typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.notDone;
      throw new Error(message);
    });
  }

  window.addEventListener('business-request-resolved', function (event) {
    var requestId = event && event.detail && event.detail.requestId;
    if (!requestId) return;
    try {
      var doomed = [];
      for (var i = 0; i < window.localStorage.length; i += 1) {
        var key = window.localStorage.key(i);
        if (key && key.indexOf(KEY_PREFIX) === 0) {
          var pending = readPending(key);
          if (pending && pending.requestId === requestId) doomed.push(key);
        }
      }
      doomed.forEach(removePending);
    } catch (e) {
      // Storage unavailable: nothing was kept.
    }
  });

  window.BusinessRequests = {
    invoke: invoke, invokeRequired: invokeRequired, canonical: canonical, sha256Hex: sha256Hex, newRequestId: newRequestId
  };
})();
