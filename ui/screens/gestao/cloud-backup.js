// Back office, Configurações > Backup & Rede, card "Backup na Nuvem": the
// switch that sends every scheduled backup to the cloud service, a local
// backup sent now, the remote copies listed and one of them brought back
// into the backup folder, where "Restaurar Backup" takes it like any other
// archive. While one of its actions runs, every button of the card waits.
(function () {
  'use strict';

  var G = window.Gestao;
  var TEXT = {
    intro: 'São mantidas as duas cópias remotas mais recentes por banco, além do backup local. ' +
      'Arquivos acima de 256 MB precisam de atendimento do suporte.',
    auto: 'Enviar automaticamente para a nuvem após o backup local',
    autoNote: 'Guarda uma cópia remota e segura dos dados da empresa.',
    run: 'Fazer backup local e enviar',
    list: 'Consultar cópias na nuvem',
    download: 'Baixar para restaurar',
    saved: 'Preferência salva.',
    preparing: 'Preparando backup...',
    done: 'Backup concluído.',
    listing: 'Consultando cópias na nuvem...',
    listed: 'Cópias remotas verificadas.',
    none: 'Nenhum backup enviado ainda.',
    downloading: 'Baixando cópia da nuvem...',
    downloaded: 'Arquivo baixado. Use Restaurar backup para validar e recuperar os dados.',
    failed: 'Falha na operação de backup em nuvem.'
  };

  var el = null;
  var running = false;

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // dd/mm/aaaa HH:MM on this computer's clock; the text itself when it is not a time.
  function when(value) {
    var t = text(value);
    var d = new Date(t);
    if (t === '' || isNaN(d.getTime())) return t;
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + two(d.getHours()) + ':' +
      two(d.getMinutes());
  }

  function megabytes(bytes) {
    var n = Number(bytes);
    if (!isFinite(n) || n < 0) n = 0;
    return (n / 1048576).toFixed(2).replace('.', ',') + ' MB';
  }

  function node(tag, props, children) {
    var n = document.createElement(tag);
    Object.keys(props || {}).forEach(function (k) {
      if (k === 'className' || k === 'textContent' || k === 'type' || k === 'id') n[k] = props[k];
      else n.setAttribute(k, props[k]);
    });
    (children || []).forEach(function (c) { n.appendChild(typeof c === 'string' ? document.createTextNode(c) : c); });
    return n;
  }

  function setStatus(message, failed) {
    el.status.textContent = message;
    el.status.classList.toggle('failed', failed === true);
  }

  function buttons() {
    return Array.prototype.slice.call(el.card.querySelectorAll('button'));
  }

  // One action at a time; its failure text goes to the status line.
  function action(busyText, work) {
    if (running) return Promise.resolve();
    running = true;
    buttons().forEach(function (b) { b.disabled = true; });
    el.box.disabled = true;
    if (busyText) setStatus(busyText, false);
    return Promise.resolve().then(work).then(
      function () {},
      function (error) { setStatus(G.errorText(error, TEXT.failed), true); }
    ).then(function () {
      running = false;
      buttons().forEach(function (b) { b.disabled = false; });
      el.box.disabled = false;
    });
  }

  function readStatus() {
    return window.api.invoke('backup-schedule-status').then(function (reply) {
      var r = reply && typeof reply === 'object' ? reply : {};
      return { settings: r.settings || {}, state: r.state || {} };
    });
  }

  function showCopies(backups) {
    el.copies.textContent = '';
    backups.forEach(function (entry) {
      var get = node('button', { type: 'button', className: 'btn-secondary', textContent: TEXT.download });
      get.addEventListener('click', function () {
        action(TEXT.downloading, function () {
          return window.api.invoke('cloud-backup-download', entry).then(function () { setStatus(TEXT.downloaded, false); });
        });
      });
      var label = node('span', { className: 'cloud-copy-label', textContent: when(entry && entry.createdAt) + ' — ' + megabytes(entry && entry.bytes) });
      el.copies.appendChild(node('li', { className: 'cloud-copy' }, [label, get]));
    });
  }

  function listCopies() {
    return window.api.invoke('cloud-backup-list').then(function (reply) {
      var backups = reply && Array.isArray(reply.backups) ? reply.backups : [];
      showCopies(backups);
      setStatus(backups.length ? TEXT.listed : TEXT.none, false);
    });
  }

  function runAndSend() {
    action(TEXT.preparing, function () {
      return window.api.invoke('cloud-backup-run').then(readStatus).then(function (s) {
        if (s.state.cloudError) {
          setStatus(text(s.state.cloudError), true);
          return undefined;
        }
        setStatus(TEXT.done, false);
        return listCopies().then(function () { setStatus(TEXT.done, false); });
      });
    });
  }

  function switchChanged() {
    var enabled = el.box.checked;
    action('', function () {
      return window.api.invoke('cloud-backup-enable', { enabled: enabled }).then(function () { setStatus(TEXT.saved, false); });
    });
  }

  function build() {
    var mount = document.getElementById('backup-cloud-mount');
    if (!mount) {
      var tab = document.getElementById('tab-content-backup');
      if (!tab) return false;
      mount = node('div');
      tab.insertBefore(mount, tab.firstChild);
    }
    el = {};
    el.box = node('input', { type: 'checkbox', id: 'cloud-backup-enabled', 'aria-label': TEXT.auto });
    el.run = node('button', { type: 'button', className: 'btn-primary', id: 'cloud-backup-send', textContent: TEXT.run });
    el.list = node('button', { type: 'button', className: 'btn-secondary', id: 'cloud-backup-query', textContent: TEXT.list });
    el.status = node('p', { className: 'backup-message', id: 'cloud-backup-status', role: 'status', 'aria-live': 'polite' });
    el.copies = node('ul', { className: 'cloud-copies', id: 'cloud-backup-copies' });
    el.card = node('div', { className: 'gestao-card backup-card cloud-backup-card', id: 'cloud-backup-card' }, [
      node('h2', { textContent: 'Backup na Nuvem' }),
      node('p', { className: 'gestao-hint', textContent: TEXT.intro }),
      node('div', { className: 'switch-row' }, [
        node('span', { className: 'switch-text' }, [node('strong', { textContent: TEXT.auto }), node('small', { textContent: TEXT.autoNote })]),
        node('label', { className: 'switch' }, [el.box, node('span', { className: 'slider' })])
      ]),
      node('div', { className: 'backup-actions' }, [el.run, el.list]),
      el.status,
      el.copies
    ]);
    mount.appendChild(el.card);
    el.box.addEventListener('change', switchChanged);
    el.run.addEventListener('click', runAndSend);
    el.list.addEventListener('click', function () { action(TEXT.listing, listCopies); });
    return true;
  }

  window.GestaoCloudBackup = {
    show: function () {
      if (!el && !build()) return;
      el.card.removeAttribute('data-loaded');
      readStatus().then(
        function (s) {
          el.box.checked = s.settings.cloudEnabled !== false;
          if (!running) setStatus(s.state.cloudError ? text(s.state.cloudError) : '', !!s.state.cloudError);
          el.card.setAttribute('data-loaded', '1');
        },
        function (error) {
          setStatus(G.errorText(error, TEXT.failed), true);
          el.card.setAttribute('data-loaded', '1');
        }
      );
    }
  };
})();
