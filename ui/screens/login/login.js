// The login page: lists the users, checks the password through the back end
// and hands the window to the shell. With no user at all it becomes the
// first-access page, so a new installation can create its administrator.
(function () {
  'use strict';

  var TEXT = {
    choose: 'Selecione um usuário',
    listUnavailable: 'Lista indisponível',
    listFailed: 'Não foi possível carregar os usuários. A lista aparece sozinha assim que o banco de dados responder.',
    terminalListFailed:
      'Não foi possível conectar ao servidor. Verifique o endereço do servidor e a chave de pareamento deste terminal.',
    noUsers: 'Nenhum usuário cadastrado. Conclua a configuração inicial.',
    invalid: 'Usuário ou senha inválidos.',
    commFailed: 'Erro ao tentar comunicar com o sistema.',
    mismatch: 'As senhas não conferem.',
    nameMissing: 'Informe o usuário.',
    passwordLength: 'A senha deve ter de 6 a 72 caracteres.',
    saveFailed: 'Não foi possível salvar o acesso.'
  };
  // From this many wrong passwords in a row the recovery entry point appears.
  var FAILURES_FOR_RECOVERY = 5;
  var LOGIN_PAGE = 'login.html';
  var PASSWORD_MIN = 6;
  var PASSWORD_MAX = 72;
  var SETUP_PAGE = '../setup/setup.html';

  var el = {};
  var isTerminal = false;
  var loggingIn = false;
  var failures = 0;
  var savingAccess = false;
  var listFailed = false;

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
        var text = isTerminal ? TEXT.terminalListFailed : TEXT.listFailed;
        show(el.message, text);
        listFailed = true;
        // The start-up recorded why it could not reach the database.
        return readStartupStatus().then(function (status) {
          if (listFailed && status && typeof status.error === 'string' && status.error !== '') {
            show(el.message, text + ' ' + status.error);
          }
        });
      }
    );
  }

  // The start-up's status: its failure's cause and its warning (a server
  // that the terminals cannot reach).
  function readStartupStatus() {
    return invoke('get-startup-status').then(
      function (status) {
        show(el.warning, status && typeof status.warning === 'string' ? status.warning : '');
        return status;
      },
      function () {
        return null;
      }
    );
  }

  // The database became reachable after the start-up could not reach it:
  // the list loads again without the page being reopened.
  function onDatabaseReady() {
    if (!listFailed) return;
    listFailed = false;
    show(el.message, '');
    loadUsers();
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
    // The page checks the form itself: the browser's own bubbles would speak
    // the browser's language, not the shop's.
    var senha = el.faSenha.value;
    var refusal = null;
    var field = null;
    var username = el.faUsuario.value.trim();
    el.faUsuario.value = username;
    if (senha !== el.faConfirmar.value) {
      refusal = TEXT.mismatch;
      field = el.faConfirmar;
    } else if (username === '') {
      refusal = TEXT.nameMissing;
      field = el.faUsuario;
    } else if (senha.length < PASSWORD_MIN || senha.length > PASSWORD_MAX) {
      refusal = TEXT.passwordLength;
      field = el.faSenha;
    }
    if (refusal) {
      show(el.faMessage, refusal);
      field.focus();
      return;
    }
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
    el.warning = document.getElementById('login-warning');

    el.form.addEventListener('submit', onLogin);
    el.nome.addEventListener('change', onUserChange);
    el.faForm.addEventListener('submit', onSaveAccess);
    el.configTerminal.addEventListener('click', openSetup);
    // The recovery shows its first failure and its last word here.
    window.QvLoginMessage = function (text) {
      show(el.message, text);
    };
    el.esqueci.addEventListener('click', function () {
      if (window.QvRecovery) window.QvRecovery.open();
    });

    if (window.api && typeof window.api.on === 'function') window.api.on('database-ready', onDatabaseReady);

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
      .then(loadUsers)
      // The list waited for the start-up: its status is final by now.
      .then(readStartupStatus);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
