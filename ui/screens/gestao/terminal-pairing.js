// Back office, Configurações > Backup & Rede, card "Autorizar Terminal na
// Rede": a one-time code, valid for two minutes, that a point-of-sale
// terminal types in its set-up page to receive this database's credentials.
(function () {
  'use strict';

  var G = window.Gestao;
  var TEXT = {
    valid: ' — válido por 2 minutos, para um único terminal. Digite-o no terminal autorizado.',
    expired: 'Código expirado. Gere outro para autorizar um terminal.'
  };

  var el = {};
  var bound = false;
  var timer = null;
  var shownCode = 0;

  function setMessage(text, kind) {
    el.message.textContent = text;
    el.message.classList.toggle('expired', kind === 'expired');
    el.message.classList.toggle('failed', kind === 'failed');
  }

  // The code is replaced once the clock passes its end, whenever the page
  // gets to run again (a page in the background fires its timers late).
  function watchExpiry(expiresAt, mine) {
    if (timer !== null) clearTimeout(timer);
    var check = function () {
      timer = null;
      if (mine !== shownCode) return;
      var left = expiresAt - Date.now();
      if (left <= 0) return setMessage(TEXT.expired, 'expired');
      timer = setTimeout(check, Math.min(left, 1000));
    };
    check();
  }

  function authorize() {
    G.busy(el.button, function () { return window.api.invoke('create-terminal-pairing'); }).then(
      function (reply) {
        var code = reply && typeof reply.code === 'string' ? reply.code : '';
        var expiresAt = reply ? Number(reply.expiresAt) : NaN;
        shownCode += 1;
        if (code === '' || !isFinite(expiresAt)) return setMessage('Resposta inválida ao gerar o código.', 'failed');
        setMessage('Código: ' + code + TEXT.valid, '');
        watchExpiry(expiresAt, shownCode);
      },
      function (error) {
        shownCode += 1;
        setMessage(G.errorText(error), 'failed');
      }
    );
  }

  function bind() {
    if (bound) return;
    bound = true;
    el.button = document.getElementById('authorize-terminal');
    el.message = document.getElementById('terminal-pairing-message');
    el.button.addEventListener('click', authorize);
  }

  window.GestaoPairing = {
    show: function () {
      bind();
    }
  };
})();
