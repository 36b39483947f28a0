// The administrator password recovery reached from "Esqueci minha senha":
// ask for a code, check it, set the new password. Every step is a call of the
// recovery channels; a failed call shows its own text, since only the back
// end knows why the recovery cannot go on.
(function () {
  'use strict';

  var FALLBACK = 'Erro ao tentar comunicar com o sistema.';
  var MISMATCH = 'As senhas não conferem.';
  var CODE_MISSING = 'Informe o código recebido.';
  var PASSWORD_LENGTH = 'A senha deve ter de 6 a 72 caracteres.';

  var el = {};
  var code = '';
  var busy = false;

  function errorText(error) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    return FALLBACK;
  }

  function replyText(reply) {
    return reply && typeof reply.message === 'string' ? reply.message : '';
  }

  function say(text) {
    el.message.textContent = text;
    el.message.hidden = text === '';
  }

  function step(name) {
    el.forgot.hidden = name !== 'forgot';
    el.verify.hidden = name !== 'verify';
    el.reset.hidden = name !== 'reset';
  }

  // A reply with "success" false is a refusal as well as a rejected call.
  function call(channel, data) {
    if (busy) return Promise.reject(null);
    busy = true;
    say('');
    return window.api.invoke(channel, data).then(
      function (reply) {
        busy = false;
        if (reply && reply.success === false) {
          say(replyText(reply) || FALLBACK);
          return Promise.reject(null);
        }
        return reply;
      },
      function (error) {
        busy = false;
        say(errorText(error));
        return Promise.reject(null);
      }
    );
  }

  function ignore() {}

  function open() {
    el.panel.hidden = false;
    el.text.textContent = '';
    step('');
    call('recovery-info').then(function (info) {
      el.text.textContent = replyText(info);
      step('forgot');
    }, ignore);
  }

  function close() {
    el.panel.hidden = true;
    code = '';
    say('');
  }

  function start() {
    el.panel = document.getElementById('recovery-panel');
    el.text = document.getElementById('recovery-text');
    el.forgot = document.getElementById('recovery-step-forgot');
    el.verify = document.getElementById('recovery-step-verify');
    el.reset = document.getElementById('recovery-step-reset');
    el.code = document.getElementById('recovery-code');
    el.senha = document.getElementById('recovery-senha');
    el.confirmar = document.getElementById('recovery-confirmar');
    el.message = document.getElementById('recovery-message');

    document.getElementById('recovery-forgot').addEventListener('click', function () {
      call('recovery-forgot').then(function (reply) {
        if (replyText(reply)) el.text.textContent = replyText(reply);
        step('verify');
        el.code.focus();
      }, ignore);
    });
    el.verify.addEventListener('submit', function (event) {
      event.preventDefault();
      var typed = el.code.value.trim();
      if (typed === '') {
        say(CODE_MISSING);
        el.code.focus();
        return;
      }
      call('recovery-verify', { code: typed }).then(function () {
        code = typed;
        step('reset');
        el.senha.focus();
      }, ignore);
    });
    el.reset.addEventListener('submit', function (event) {
      event.preventDefault();
      if (el.senha.value.length < 6 || el.senha.value.length > 72) {
        say(PASSWORD_LENGTH);
        el.senha.focus();
        return;
      }
      if (el.senha.value !== el.confirmar.value) {
        say(MISMATCH);
        return;
      }
      call('recovery-reset', { code: code, senha: el.senha.value }).then(function () {
        window.location.reload();
      }, ignore);
    });
    document.getElementById('recovery-close').addEventListener('click', close);
  }

  window.QvRecovery = { open: open };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
