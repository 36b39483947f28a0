// The login page: lists the users, checks the password through the back end
// and hands the window to the shell. With no user at all it becomes the
// first-access page, so a new installation can create its administrator.
(function () {
  'use strict';

  var TEXT = {
    choose: 'Selecione um usuário',
    listUnavailable: 'Lista indisponível',
    listFailed: 'Não foi possível carregar os usuários. Abra a tela novamente para tentar.',
    terminalListFailed:
      'Não foi possível conectar ao servidor. Verifique o endereço do servidor e a chave de pareamento deste terminal.',
    noUsers: 'Nenhum usuário cadastrado. Conclua a configuração inicial.',
    invalid: 'Usuário ou senha inválidos.',
    commFailed: 'Erro ao tentar comunicar com o sistema.',
    mismatch: 'As senhas não conferem.',
    saveFailed: 'Não foi possível salvar o acesso.'
  };
  // From this many wrong passwords in a row the recovery entry point appears.
  var FAILURES_FOR_RECOVERY = 5;
  var LOGIN_PAGE = 'login.html';
  var SETUP_PAGE = '../setup/setup.html';

  var el = {};
  var isTerminal = false;
  var loggingIn = false;
  var failures = 0;
  var savingAccess = false;

  function invoke(channel, data) {
    if (!window.api) return Promise.reject(new Error(TEXT.commFailed));
    return window.api.invoke(channel, data);
  }

  function errorText(error, fallback) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    return fallback;
  }

  function show(node, text) {
    node.textContent = text;
    node.hidden = text === '';
  }

  function openSetup() {
    window.location.href = SETUP_PAGE;
  }

  function fillUsers(rows) {
    el.nome.textContent = '';
    el.nome.appendChild(new Option(TEXT.choose, ''));
    rows.forEach(function (row) {
      var name = row && typeof row.NOME === 'string' ? row.NOME : '';
      if (name !== '') el.nome.appendChild(new Option(name, name));
    });
    if (el.nome.options.length === 2) {
      el.nome.selectedIndex = 1;
      el.senha.focus();
    } else {
      el.nome.focus();
    }
  }

  function showFirstAccess() {
    el.loginSection.hidden = true;
    el.firstAccess.hidden = false;
    show(el.firstAccessNotice, TEXT.noUsers);
    el.faUsuario.focus();
  }

  function loadUsers() {
    return invoke('get-login-users').then(
      function (rows) {
        if (!Array.isArray(rows)) rows = [];
        if (rows.length === 0) {
          if (isTerminal) return openSetup();
          return showFirstAccess();
        }
        fillUsers(rows);
      },
      function (error) {
        console.error('Falha ao carregar usuários:', error);
        el.nome.textContent = '';
        el.nome.appendChild(new Option(TEXT.listUnavailable, ''));
        show(el.message, isTerminal ? TEXT.terminalListFailed : TEXT.listFailed);
      }
    );
  }

  function setLoggingIn(active) {
    loggingIn = active;
    el.entrar.disabled = active;
  }

  function onLogin(event) {
    event.preventDefault();
    if (loggingIn) return;
    setLoggingIn(true);
    show(el.message, '');
    var nome = el.nome.value;
    invoke('login', { nome: nome, senha: el.senha.value }).then(
      function (reply) {
        if (reply && reply.success === true) {
          // The window stays busy: the shell replaces this page.
          return invoke('close-login-window').catch(function (error) {
            console.error('Falha ao abrir a tela principal:', error);
            show(el.message, TEXT.commFailed);
            setLoggingIn(false);
          });
        }
        failures += 1;
        var text = reply && typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.invalid;
        show(el.message, text);
        el.esqueci.hidden = failures < FAILURES_FOR_RECOVERY;
        el.senha.select();
        setLoggingIn(false);
      },
      function (error) {
        console.error('Falha no login:', error);
        show(el.message, TEXT.commFailed);
        setLoggingIn(false);
      }
    );
  }

  function onUserChange() {
    el.senha.value = '';
    failures = 0;
    el.esqueci.hidden = true;
    show(el.message, '');
  }

  // The binding names the first administrator for the password recovery; it
  // can fail without undoing the user, who can log in all the same.
  function bindFirstAdmin(username) {
    return invoke('get-first-admin-recovery-state')
      .then(function () {
        return invoke('list-initial-admins');
      })
      .then(function (rows) {
        var match = Array.isArray(rows)
          ? rows.filter(function (row) { return row && row.NOME === username; })[0]
          : null;
        if (!match || typeof match.ID !== 'number') return null;
        return invoke('mark-first-admin-recovery', { userId: match.ID });
      })
      .catch(function (error) {
        console.error('Falha ao vincular o administrador inicial:', error);
      });
  }

  function onSaveAccess(event) {
    event.preventDefault();
    if (savingAccess) return;
    var senha = el.faSenha.value;
    if (senha !== el.faConfirmar.value) {
      show(el.faMessage, TEXT.mismatch);
      return;
    }
    var username = el.faUsuario.value.trim();
    el.faUsuario.value = username;
    if (!el.faForm.reportValidity()) return;
    savingAccess = true;
    el.salvar.disabled = true;
    show(el.faMessage, '');
    invoke('complete-first-access', { username: username, senha: senha }).then(
      function () {
        return bindFirstAdmin(username).then(function () {
          window.location.href = LOGIN_PAGE;
        });
      },
      function (error) {
        show(el.faMessage, errorText(error, TEXT.saveFailed));
        savingAccess = false;
        el.salvar.disabled = false;
      }
    );
  }

  function start() {
    el.loginSection = document.getElementById('login-section');
    el.form = document.getElementById('login-form');
    el.nome = document.getElementById('nome');
    el.senha = document.getElementById('senha');
    el.message = document.getElementById('login-message');
    el.entrar = document.getElementById('btn-entrar');
    el.esqueci = document.getElementById('btn-esqueci');
    el.configTerminal = document.getElementById('btn-config-terminal');
    el.firstAccess = document.getElementById('first-access');
    el.firstAccessNotice = document.getElementById('first-access-notice');
    el.faForm = document.getElementById('first-access-form');
    el.faUsuario = document.getElementById('fa-usuario');
    el.faSenha = document.getElementById('fa-senha');
    el.faConfirmar = document.getElementById('fa-confirmar');
    el.faMessage = document.getElementById('first-access-message');
    el.salvar = document.getElementById('btn-salvar-acesso');

    el.form.addEventListener('submit', onLogin);
    el.nome.addEventListener('change', onUserChange);
    el.faForm.addEventListener('submit', onSaveAccess);
    el.configTerminal.addEventListener('click', openSetup);
    el.esqueci.addEventListener('click', function () {
      if (window.QvRecovery) window.QvRecovery.open();
    });

    invoke('get-install-config')
      .then(
        function (config) {
          isTerminal = !!(config && config.installRole === 'terminal');
          el.configTerminal.hidden = !isTerminal;
        },
        function (error) {
          console.error('Falha ao ler a configuração da instalação:', error);
        }
      )
      .then(loadUsers);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
