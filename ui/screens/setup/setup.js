// The terminal's connection page: finds the shop's server (or takes its
// address), and with the code the server shows, tests the connection, pairs
// and saves this computer as a terminal of that server.
(function () {
  'use strict';

  var TEXT = {
    searching: 'Procurando computador Servidor na rede local...',
    found: function (address) {
      return 'Servidor localizado na rede (' + address + '). Digite o código de autorização gerado no Servidor.';
    },
    notFound: 'Nenhum servidor encontrado automaticamente. Digite o IP do Servidor manualmente.',
    searchFailed: 'Falha ao procurar servidor na rede.',
    needsAddress: 'Por favor, informe o endereço IP do computador Servidor.',
    connecting: 'Testando a conexão com o Servidor e autorizando este terminal...',
    connected: 'Terminal autenticado e conectado com sucesso! Abrindo tela de login...',
    refusedPrefix: 'Falha na autenticação: ',
    refusedFallback: 'verifique o endereço IP do Servidor e o código de autorização.',
    errorPrefix: 'Erro: ',
    commFailed: 'Falha ao comunicar com o servidor.'
  };
  var LOGIN_PAGE = '../login/login.html';
  // Long enough to read the success line before the page goes.
  var LOGIN_DELAY_MS = 400;
  // A fresh installation's address: it names no server.
  var NO_SERVER = '127.0.0.1';

  var el = {};
  var busy = false;

  function invoke(channel, data) {
    if (!window.api) return Promise.reject(new Error(TEXT.commFailed));
    return data === undefined ? window.api.invoke(channel) : window.api.invoke(channel, data);
  }

  function errorText(error) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    return '';
  }

  // kind: progress, success or error; the colour comes from the class.
  function setStatus(kind, text) {
    el.status.className = 'setup-status is-' + kind;
    el.status.textContent = text;
  }

  function setBusy(active) {
    busy = active;
    el.connect.disabled = active;
    el.discover.disabled = active;
  }

  function configuredHost(config) {
    var host = config && typeof config.serverHost === 'string' ? config.serverHost.trim() : '';
    return host === NO_SERVER ? '' : host;
  }

  // There is a login to go back to on a server, and on a terminal that
  // already knows its server; a terminal without one would only come back here.
  function offersLogin(config) {
    if (!config || typeof config !== 'object') return false;
    return config.installRole !== 'terminal' || configuredHost(config) !== '';
  }

  function discover() {
    if (busy) return Promise.resolve();
    setStatus('progress', TEXT.searching);
    setBusy(true);
    return invoke('discover-server').then(
      function (address) {
        var found = typeof address === 'string' ? address.trim() : '';
        if (found !== '') {
          el.ip.value = found;
          setStatus('success', TEXT.found(found));
          el.code.focus();
        } else {
          setStatus('error', TEXT.notFound);
          el.ip.focus();
        }
        setBusy(false);
      },
      function (error) {
        setStatus('error', errorText(error) || TEXT.searchFailed);
        setBusy(false);
      }
    );
  }

  function connect(event) {
    if (event) event.preventDefault();
    if (busy) return;
    var address = el.ip.value.trim();
    if (address === '') {
      setStatus('error', TEXT.needsAddress);
      el.ip.focus();
      return;
    }
    el.ip.value = address;
    setStatus('progress', TEXT.connecting);
    setBusy(true);
    invoke('test-and-save-connection', { ip: address, pairingCode: el.code.value.trim() }).then(
      function (reply) {
        if (reply && reply.success === true) {
          // The buttons stay off: the page is on its way out.
          setStatus('success', TEXT.connected);
          setTimeout(function () {
            window.location.replace(LOGIN_PAGE);
          }, LOGIN_DELAY_MS);
          return;
        }
        var reason = reply && typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.refusedFallback;
        setStatus('error', TEXT.refusedPrefix + reason);
        setBusy(false);
        el.code.select();
      },
      function (error) {
        setStatus('error', TEXT.errorPrefix + (errorText(error) || TEXT.commFailed));
        setBusy(false);
      }
    );
  }

  function start() {
    el.form = document.getElementById('setup-form');
    el.ip = document.getElementById('server-ip');
    el.code = document.getElementById('pairing-code');
    el.connect = document.getElementById('btn-connect');
    el.discover = document.getElementById('btn-discover');
    el.back = document.getElementById('btn-back');
    el.status = document.getElementById('setup-status');

    el.form.addEventListener('submit', connect);
    el.discover.addEventListener('click', function () {
      discover();
    });
    el.back.addEventListener('click', function () {
      window.location.href = LOGIN_PAGE;
    });

    invoke('get-install-config')
      .then(
        function (config) {
          var host = configuredHost(config);
          if (host !== '') el.ip.value = host;
          el.back.hidden = !offersLogin(config);
        },
        function (error) {
          console.error('Falha ao ler a configuração da instalação:', error);
        }
      )
      .then(function () {
        if (el.ip.value.trim() === '') return discover();
        el.code.focus();
      });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
