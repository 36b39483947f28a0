// Back office, Configurações > Atualizações: the installed and the published
// version, the check of the signed manifest, the download with its progress
// (the "app-update-state" events the program sends while it receives) and the
// start of the installer, after which the program closes itself. The shell
// page's update window uses the same four channels.
(function () {
  'use strict';

  var G = window.Gestao;
  var TEXT = {
    checking: 'Verificando atualizações...',
    idle: 'Clique em Verificar atualizações para procurar uma versão nova.',
    installing: 'Iniciando o instalador...'
  };

  var el = {};
  var bound = false;
  var state = {};
  var running = false;

  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function when(value) {
    var d = new Date(text(value));
    if (text(value) === '' || isNaN(d.getTime())) return '—';
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + two(d.getHours()) + ':' +
      two(d.getMinutes());
  }

  function megabytes(n) {
    return (Number(n) / (1024 * 1024)).toLocaleString('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 }) + ' MB';
  }

  function meta(s) {
    if (s.phase !== 'downloading') return '';
    var parts = [megabytes(s.downloadedBytes || 0) + (s.totalBytes ? ' de ' + megabytes(s.totalBytes) : '')];
    if (s.speedBps) parts.push(megabytes(s.speedBps) + '/s');
    if (s.etaSeconds !== null && s.etaSeconds !== undefined) parts.push('faltam ' + s.etaSeconds + ' s');
    return parts.join(' · ');
  }

  function render() {
    var s = state;
    var phase = text(s.phase) || 'idle';
    if (s.currentVersion) el.current.textContent = s.currentVersion;
    el.available.textContent = text(s.availableVersion) || '—';
    el.checkedAt.textContent = when(s.checkedAt);
    el.status.textContent = text(s.message) || TEXT.idle;
    el.status.classList.toggle('failed', phase === 'error');
    var receiving = phase === 'downloading' || phase === 'verifying';
    el.progress.hidden = !(receiving || phase === 'downloaded');
    el.progress.classList.toggle('indeterminate', receiving && s.indeterminate === true);
    var pct = Math.max(0, Math.min(100, Number(s.progress) || 0));
    el.fill.style.width = pct + '%';
    el.progress.setAttribute('aria-valuenow', String(pct));
    el.meta.textContent = meta(s);
    el.notes.textContent = text(s.notes);
    el.notes.hidden = text(s.notes) === '';
    var busy = running || receiving || phase === 'launched';
    el.check.disabled = busy;
    el.download.disabled = busy || !s.availableVersion || phase === 'downloaded';
    el.install.disabled = busy || phase !== 'downloaded';
  }

  function merge(record) {
    if (!record || typeof record !== 'object') return;
    Object.keys(record).forEach(function (k) { state[k] = record[k]; });
    render();
  }

  function fail(error) {
    merge({ phase: 'error', message: G.errorText(error, 'Não foi possível concluir a atualização.') });
  }

  function run(channel, before) {
    if (running) return Promise.resolve();
    running = true;
    if (before) merge({ message: before });
    render();
    return window.api.invoke(channel).then(merge, fail).then(function () {
      running = false;
      render();
    });
  }

  function bind() {
    el.current = document.getElementById('update-current-version');
    el.available = document.getElementById('update-available-version');
    el.checkedAt = document.getElementById('update-checked-at');
    el.status = document.getElementById('update-status');
    el.progress = document.getElementById('update-progress');
    el.fill = document.getElementById('update-progress-fill');
    el.meta = document.getElementById('update-progress-meta');
    el.notes = document.getElementById('update-notes');
    el.check = document.getElementById('btn-update-check');
    el.download = document.getElementById('btn-update-download');
    el.install = document.getElementById('btn-update-install');
    el.check.addEventListener('click', function () { run('app-update-check', TEXT.checking); });
    el.download.addEventListener('click', function () { run('app-update-download'); });
    el.install.addEventListener('click', function () { run('app-update-install', TEXT.installing); });
    window.api.on('app-update-state', merge);
    bound = true;
  }

  function show() {
    if (!bound) bind();
    window.QvAppVersion.get().then(function (v) {
      if (v && !state.currentVersion) el.current.textContent = v;
    });
    if (!running) window.api.invoke('app-update-status').then(merge, fail);
  }

  window.GestaoUpdates = { show: show };
})();
