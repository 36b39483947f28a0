// The first administrator's password recovery reached from "Esqueci minha
// senha": a code sent to the registered e-mail, the code checked, the new
// password saved. Every step is a call of the recovery channels; a refusal
// shows the back end's own text, since only it knows why the recovery cannot
// go on.
(function () {
  'use strict';

  var TEXT = {
    intro: 'Recuperação exclusiva do administrador inicial: ',
    wait: 'Aguarde…',
    resend: 'Aguarde 60 segundos antes de reenviar.',
    rules: 'Use ao menos 8 caracteres e no máximo 72 bytes.',
    done: 'Senha alterada. Entre com a nova senha.',
    fallback: 'Não foi possível continuar.',
  };
  var RESEND_MS = 60000;

  var el = {};
  var busy = false;
  var requestId = '';
  var lastSent = null;

  function errorText(error) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    return TEXT.fallback;
  }

  function say(text) {
    el.message.textContent = text;
    el.message.hidden = text === '';
  }

  function stage(name) {
    el.forgot.hidden = name !== 'forgot';
    el.verify.hidden = name !== 'verify';
    el.reset.hidden = name !== 'reset';
    el.again.hidden = name === 'forgot';
    var focus = { forgot: el.email, verify: el.code, reset: el.senha }[name];
    if (focus) focus.focus();
  }

  // A reply with "success" false is a refusal as well as a rejected call;
  // presses while a call runs are ignored.
  function call(channel, data, showIn) {
    if (busy) return Promise.reject(null);
    busy = true;
    var line = showIn || say;
    line(TEXT.wait);
    return window.api.invoke(channel, data).then(
      function (reply) {
        busy = false;
        if (reply && reply.success === false) {
          line(typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.fallback);
          return Promise.reject(null);
        }
        line('');
        return reply;
      },
      function (error) {
        busy = false;
        line(errorText(error));
        return Promise.reject(null);
      }
    );
  }

  function ignore() {}

  function clearSecrets() {
    el.code.value = '';
    el.senha.value = '';
    el.confirmar.value = '';
  }

  function showLogin(visible) {
    el.loginForm.hidden = !visible;
    el.panel.hidden = visible;
  }

  // The failure of the first call belongs to the login page's own line.
  function open() {
    call('recovery-info', undefined, window.QvLoginMessage).then(function (info) {
      el.text.textContent = TEXT.intro + (info && typeof info.name === 'string' ? info.name : '');
      el.esqueci.hidden = true;
      showLogin(false);
      say('');
      stage(info && info.pending === true ? 'reset' : 'forgot');
    }, ignore);
  }

  function close() {
    if (busy) return;
    clearSecrets();
    say('');
    showLogin(true);
    el.esqueci.hidden = false;
  }

  function onForgot(event) {
    event.preventDefault();
    if (busy) return;
    if (lastSent !== null && Date.now() - lastSent < RESEND_MS) {
      say(TEXT.resend);
      return;
    }
    call('recovery-forgot', { email: el.email.value.trim() }).then(function (reply) {
      lastSent = Date.now();
      requestId = reply && typeof reply.requestId === 'string' ? reply.requestId : '';
      stage('verify');
      say(reply && typeof reply.message === 'string' ? reply.message : '');
    }, ignore);
  }

  function onVerify(event) {
    event.preventDefault();
    call('recovery-verify', { requestId: requestId, code: el.code.value }).then(function () {
      stage('reset');
      say(TEXT.rules);
    }, ignore);
  }

  function onReset(event) {
    event.preventDefault();
    call('recovery-reset', { password: el.senha.value, confirmPassword: el.confirmar.value }).then(function () {
      clearSecrets();
      el.loginSenha.value = '';
      say('');
      showLogin(true);
      if (window.QvLoginMessage) window.QvLoginMessage(TEXT.done);
      el.loginSenha.focus();
    }, ignore);
  }

  function start() {
    el.panel = document.getElementById('recovery-panel');
    el.text = document.getElementById('recovery-text');
    el.forgot = document.getElementById('recovery-step-forgot');
    el.verify = document.getElementById('recovery-step-verify');
    el.reset = document.getElementById('recovery-step-reset');
    el.email = document.getElementById('recovery-email');
    el.code = document.getElementById('recovery-code');
    el.senha = document.getElementById('recovery-senha');
    el.confirmar = document.getElementById('recovery-confirmar');
    el.message = document.getElementById('recovery-message');
    el.again = document.getElementById('recovery-again');
    el.loginForm = document.getElementById('login-form');
    el.loginSenha = document.getElementById('senha');
    el.esqueci = document.getElementById('btn-esqueci');

    el.forgot.addEventListener('submit', onForgot);
    el.verify.addEventListener('submit', onVerify);
    el.reset.addEventListener('submit', onReset);
    el.again.addEventListener('click', function () {
      if (busy) return;
      say('');
      stage('forgot');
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
