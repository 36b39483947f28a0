// Back office, Configurações > Backup & Rede, card "Backup do Banco de
// Dados": the weekly schedule, the state of the backups (next run, last
// success, error, warning, verification, history) and the buttons that make
// a backup now. The state is read again every 15 s while the tab is shown and
// none of the card's own calls is running.
(function () {
  'use strict';

  var G = window.Gestao;
  var REFRESH_MS = 15000;
  var TEXT = {
    saved: 'Agendamento de backup salvo.',
    loadFail: 'Não foi possível ler o estado dos backups.',
    fullBusy: 'Gerando backup completo do banco de dados, aguarde...',
    runBusy: 'Executando o backup agendado, aguarde...',
    verifyBusy: 'Verificando o banco de dados, aguarde...',
    runDone: 'Backup agendado concluído.',
    fullFail: 'Falha ao gerar o backup completo.',
    restoreAsk: 'O banco de dados atual será substituído pelo backup escolhido (o atual fica guardado na pasta do banco). ' +
      'Os outros computadores perdem a conexão durante a restauração. Continuar?',
    restoreBusy: 'Restaurando o backup, aguarde...',
    restoreDone: 'Backup restaurado com sucesso.'
  };

  var el = {};
  var bound = false;
  var timer = null;
  var running = 0;
  var formDirty = false;
  var status = latest();

  function latest() {
    return G.latestOnly();
  }

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // dd/mm/aaaa hh:mm on this computer's clock; the text itself when it is not a time.
  function when(value) {
    var t = text(value);
    if (t === '') return '';
    var d = new Date(t);
    if (isNaN(d.getTime())) return t;
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + two(d.getHours()) + ':' +
      two(d.getMinutes());
  }

  function dayOnly(value) {
    return when(value).slice(0, 10);
  }

  function setMessage(message, kind) {
    el.message.textContent = message;
    el.message.classList.toggle('failed', kind === 'failed');
  }

  function shown() {
    var tab = document.getElementById('tab-content-backup');
    return !!tab && !tab.hidden && tab.getClientRects().length > 0 && !document.hidden;
  }

  function fillForm(settings) {
    var s = settings || {};
    el.enabled.checked = s.enabled === true;
    el.runClosed.checked = s.runWhenClosed === true;
    el.verify.checked = s.verifyEnabled !== false;
    var days = Array.isArray(s.days) ? s.days : [];
    el.days.forEach(function (box) { box.checked = days.indexOf(Number(box.value)) >= 0; });
    el.time.value = text(s.time);
    el.keep.value = s.keep === undefined || s.keep === null ? '14' : String(s.keep);
    el.directory.value = text(s.directory);
    formDirty = false;
  }

  function historyRow(entry) {
    var tr = document.createElement('tr');
    var ok = entry && entry.success === true;
    var cells = [
      when(entry && entry.at),
      entry && entry.manual === true ? 'Manual' : 'Agendado',
      ok ? 'Sucesso' : 'Falha',
      text(ok ? entry.filePath : entry && entry.message)
    ];
    cells.forEach(function (c) {
      var td = document.createElement('td');
      td.textContent = c;
      tr.appendChild(td);
    });
    tr.className = ok ? 'backup-ok' : 'backup-failed';
    return tr;
  }

  function verificationText(v) {
    if (!v || typeof v !== 'object') return 'Nenhuma verificação registrada.';
    if (v.success === false) return 'Falha na verificação: ' + text(v.message);
    return 'Restauração verificada em ' + dayOnly(v.verifiedAt) + ', estrutura v' + text(v.schemaVersion);
  }

  function showAlert(node, message) {
    node.textContent = message;
    node.hidden = message === '';
  }

  function showStatus(reply, withForm) {
    var r = reply && typeof reply === 'object' ? reply : {};
    var st = r.state && typeof r.state === 'object' ? r.state : {};
    if (withForm) fillForm(r.settings);
    el.nextRun.textContent = r.nextRun ? when(r.nextRun) : 'Backup automático desligado.';
    el.lastSuccess.textContent = st.lastSuccess ? when(st.lastSuccess) : 'Nenhum backup registrado.';
    el.verification.textContent = verificationText(st.verification);
    showAlert(el.lastError, st.lastError ? 'Último erro: ' + text(st.lastError) : '');
    showAlert(el.lastWarning, st.lastWarning ? text(st.lastWarning) : '');
    var body = el.history.tBodies[0];
    body.textContent = '';
    (Array.isArray(st.history) ? st.history : []).forEach(function (e) { body.appendChild(historyRow(e)); });
    el.card.setAttribute('data-loaded', '1');
  }

  function load(withForm) {
    return status(function () { return window.api.invoke('backup-schedule-status'); }).then(
      function (reply) { showStatus(reply, withForm && !formDirty); },
      function (error) {
        console.error('[Gestão] Backup:', error);
        setMessage(TEXT.loadFail + ' ' + G.errorText(error, ''), 'failed');
      }
    );
  }

  // One of the card's own calls: the periodic read waits for it.
  function own(button, busyText, work) {
    running += 1;
    setMessage(busyText || '', '');
    return G.busy(button, work).then(
      function (v) { running -= 1; return v; },
      function (e) { running -= 1; throw e; }
    );
  }

  // The copies kept as typed; an empty field leaves the count to the back end.
  function keptCopies() {
    var keepText = el.keep.value.trim();
    return keepText === '' ? { ok: true, value: null } : window.QvNumber.whole(keepText, 1, 365, 'Cópias mantidas');
  }

  function schedulePayload(keep) {
    var days = el.days.filter(function (b) { return b.checked; }).map(function (b) { return Number(b.value); });
    return {
      enabled: el.enabled.checked,
      runWhenClosed: el.runClosed.checked,
      verifyEnabled: el.verify.checked,
      days: days,
      time: el.time.value,
      keep: keep,
      directory: el.directory.value
    };
  }

  function save(event) {
    if (event) event.preventDefault();
    var keep = keptCopies();
    if (!keep.ok) {
      el.keep.focus();
      setMessage(keep.error, 'failed');
      G.toast(keep.error, 'error');
      return;
    }
    own(el.save, '', function () { return window.api.invoke('backup-schedule-save', schedulePayload(keep.value)); }).then(
      function (reply) {
        formDirty = false;
        showStatus(reply, true);
        var warning = reply && reply.state && reply.state.lastWarning;
        if (warning) {
          setMessage(text(warning), 'failed');
          G.toast(text(warning), 'warning');
        } else {
          setMessage(TEXT.saved, '');
          G.toast(TEXT.saved, 'success');
        }
      },
      function (error) {
        setMessage(G.errorText(error), 'failed');
        G.toast(G.errorText(error), 'error');
      }
    );
  }

  function chooseDirectory() {
    own(el.choose, '', function () { return window.api.invoke('backup-select-directory', {}); }).then(
      function (folder) {
        if (typeof folder === 'string' && folder !== '') {
          el.directory.value = folder;
          formDirty = true;
        }
        setMessage('', '');
      },
      function (error) { setMessage(G.errorText(error), 'failed'); }
    );
  }

  function fullBackup() {
    own(el.full, TEXT.fullBusy, function () { return window.api.invoke('backup-unificado', {}); }).then(
      function (reply) {
        if (reply && reply.success === true) {
          setMessage(text(reply.message), '');
          G.toast(text(reply.message), 'success');
        } else {
          var m = reply && reply.message ? text(reply.message) : TEXT.fullFail;
          setMessage(m, 'failed');
          G.toast(m, 'error');
        }
        return load(false);
      },
      function (error) { setMessage(G.errorText(error, TEXT.fullFail), 'failed'); }
    );
  }

  function runNow() {
    own(el.runNow, TEXT.runBusy, function () { return window.api.invoke('backup-schedule-run', {}); }).then(
      function (reply) {
        showStatus(reply, !formDirty);
        setMessage(TEXT.runDone, '');
        G.toast(TEXT.runDone, 'success');
      },
      function (error) {
        setMessage(G.errorText(error), 'failed');
        G.toast(G.errorText(error), 'error');
        return load(false);
      }
    );
  }

  function testRestore() {
    own(el.verifyNow, TEXT.verifyBusy, function () { return window.api.invoke('backup-verify', {}); }).then(
      function (reply) {
        showStatus(reply, !formDirty);
        setMessage(verificationText(reply && reply.state && reply.state.verification), '');
      },
      function (error) {
        setMessage(G.errorText(error), 'failed');
        G.toast(G.errorText(error), 'error');
      }
    );
  }

  // The file is chosen in the program's own dialog, after the question.
  function restoreBackup() {
    G.confirm(TEXT.restoreAsk, 'Restaurar').then(function (yes) {
      if (!yes) return undefined;
      return own(el.restore, TEXT.restoreBusy, function () { return window.api.invoke('restore-unificado', {}); }).then(
        function (reply) {
          if (reply && reply.canceled === true) {
            setMessage('', '');
            return undefined;
          }
          var m = reply && reply.message ? text(reply.message) : TEXT.restoreDone;
          setMessage(m, '');
          G.toast(m, 'success');
          return load(false);
        },
        function (error) {
          setMessage(G.errorText(error), 'failed');
          G.toast(G.errorText(error), 'error');
        }
      );
    });
  }

  function tick() {
    timer = null;
    if (!shown()) return;
    timer = setTimeout(tick, REFRESH_MS);
    if (running === 0) load(true);
  }

  function bind() {
    if (bound) return;
    bound = true;
    var byId = function (id) { return document.getElementById(id); };
    el.card = byId('backup-card');
    el.form = byId('backup-schedule-form');
    el.enabled = byId('backup-enabled');
    el.runClosed = byId('backup-run-closed');
    el.verify = byId('backup-verify-enabled');
    el.days = Array.prototype.slice.call(document.querySelectorAll('#backup-days input[type="checkbox"]'));
    el.time = byId('backup-time');
    el.keep = byId('backup-keep');
    el.directory = byId('backup-directory');
    el.choose = byId('backup-choose-directory');
    el.save = byId('backup-save');
    el.nextRun = byId('backup-next-run');
    el.lastSuccess = byId('backup-last-success');
    el.verification = byId('backup-verification');
    el.lastError = byId('backup-last-error');
    el.lastWarning = byId('backup-last-warning');
    el.full = byId('backup-full');
    el.runNow = byId('backup-run-now');
    el.verifyNow = byId('backup-test-restore');
    el.restore = byId('backup-restore');
    el.message = byId('backup-message');
    el.history = byId('backup-history');
    el.form.addEventListener('submit', save);
    el.form.addEventListener('input', function () { formDirty = true; });
    el.form.addEventListener('change', function () { formDirty = true; });
    el.choose.addEventListener('click', chooseDirectory);
    el.full.addEventListener('click', fullBackup);
    el.runNow.addEventListener('click', runNow);
    el.verifyNow.addEventListener('click', testRestore);
    el.restore.addEventListener('click', restoreBackup);
  }

  window.GestaoBackup = {
    show: function () {
      bind();
      formDirty = false;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(tick, REFRESH_MS);
      load(true);
    }
  };
})();
