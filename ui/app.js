// The shell page after login: the module sidebar, one frame per module page,
// the logged user, switching user, the backup-on-close prompt and the update
// offer. The back end drives it only through window.switchModule and
// window.openBackupOnCloseModal.
(function () {
  'use strict';

  var SIDEBAR_AUTO_COLLAPSE_DELAY_MS = 160;
  var UPDATE_CHECK_DELAY_MS = 1800;
  var DEFERRED_UPDATE_KEY = 'quintavelor.updateDeferredThisLaunch';
  var LOGIN_PAGE = 'screens/login/login.html';
  var FRAME_BOUND_MARK = '__qvShellFrameBound';
  var MODULE_ORDER = ['pdv', 'os', 'gestao', 'fiscal', 'food'];
  var BACKOFFICE_GROUPS = ['cadastros', 'financeiro', 'relatorios', 'configuracoes'];
  var BACKOFFICE_FLAGS = ['permCadastro', 'permFinanceiro', 'permRelatorios', 'permConfig'];

  var TEXT = {
    closing: 'Encerrando o Quintavelor...',
    closeFailed: 'Não foi possível fechar a janela.',
    backingUp: 'Gerando backup completo do banco de dados, aguarde...',
    backupFailed: 'Falha ao gerar o backup completo.',
    backupUnexpected: 'Erro inesperado ao gerar backup.',
    notesDefault: 'Melhorias de desempenho, correções e novos recursos.',
    adminOnly: 'Apenas um administrador pode instalar atualizações. Solicite ao responsável.',
    updateFailed: 'Falha ao baixar ou iniciar a atualização.',
    leaveSwitch: 'Guardar rascunho e trocar operador',
    leaveClose: 'Guardar rascunho e fechar',
    leaveSaleText: function (items, name) {
      return 'O Ponto de Venda tem uma venda em andamento com ' + items + (items === 1 ? ' produto' : ' produtos') +
        '. Ela fica guardada como rascunho de ' + name + ' e é oferecida quando ' + name + ' voltar ao caixa.';
    },
    draftNotKept: 'Não foi possível guardar o rascunho da venda: '
  };

  var el = {};
  var collapseTimer = null;
  var backupBusy = false;
  var updateState = {};
  var updateBusy = false;
  var mayInstallUpdates = false;

  function byId(id) {
    return document.getElementById(id);
  }

  function messageOf(error, fallback) {
    if (error && typeof error.message === 'string' && error.message !== '') return error.message;
    if (typeof error === 'string' && error !== '') return error;
    return fallback;
  }

  function toLoginPage() {
    // A replacement: going back must not return to a shell without a user.
    window.location.replace(LOGIN_PAGE);
  }

  // ---- Sidebar -----------------------------------------------------------

  function isCollapsed() {
    return el.sidebar.classList.contains('collapsed');
  }

  function cancelCollapse() {
    if (collapseTimer !== null) {
      clearTimeout(collapseTimer);
      collapseTimer = null;
    }
  }

  function setCollapsed(collapsed) {
    cancelCollapse();
    el.sidebar.classList.toggle('collapsed', collapsed);
    var label = collapsed ? 'Expandir menu lateral' : 'Recolher menu lateral';
    el.toggle.title = label;
    el.toggle.setAttribute('aria-label', label);
    el.toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  }

  function scheduleCollapse() {
    if (isCollapsed() || collapseTimer !== null) return;
    collapseTimer = setTimeout(function () {
      collapseTimer = null;
      setCollapsed(true);
    }, SIDEBAR_AUTO_COLLAPSE_DELAY_MS);
  }

  function collapseNow() {
    if (!isCollapsed()) setCollapsed(true);
    else cancelCollapse();
  }

  // Presses inside a frame never reach the shell document, so every frame's
  // document gets its own listeners; a frame that navigates gets a new document.
  function bindFrameDocument(frame) {
    var doc;
    try {
      doc = frame.contentDocument;
    } catch (e) {
      doc = null;
    }
    if (!doc || doc[FRAME_BOUND_MARK]) return;
    doc[FRAME_BOUND_MARK] = true;
    doc.addEventListener('pointerdown', collapseNow, true);
    doc.addEventListener('mousemove', scheduleCollapse, true);
  }

  function bindSidebar() {
    el.toggle.addEventListener('click', function () {
      setCollapsed(!isCollapsed());
    });
    el.userProfile.addEventListener('click', function () {
      if (isCollapsed()) setCollapsed(false);
    });
    el.sidebar.addEventListener('pointerenter', cancelCollapse);
    el.sidebar.addEventListener('pointerleave', function (event) {
      if (event.pointerType !== 'touch') scheduleCollapse();
    });
    document.addEventListener('pointerdown', function (event) {
      if (!el.sidebar.contains(event.target)) collapseNow();
    }, true);
    el.frames.forEach(function (frame) {
      frame.addEventListener('pointerenter', function (event) {
        if (event.pointerType !== 'touch') scheduleCollapse();
      });
      frame.addEventListener('load', function () {
        bindFrameDocument(frame);
      });
      bindFrameDocument(frame);
    });
  }

  // ---- Module frames -----------------------------------------------------

  function frameOf(key) {
    if (typeof key !== 'string' || MODULE_ORDER.indexOf(key) < 0) return null;
    return byId('frame-' + key);
  }

  function buttonOf(key) {
    return el.sidebar.querySelector('.side-tab[data-module="' + key + '"]');
  }

  // Module pages join the asset set as they are built. The asset server
  // answers a missing file with its root page, which would put the login
  // page inside the frame; a page's script (pages carry no inline scripts)
  // comes back as a script only when the page really is there.
  function modulePagePresent(address) {
    var script = address.replace(/\.html$/, '.js');
    return fetch(script, { cache: 'no-store' }).then(
      function (response) {
        var type = response.headers.get('content-type') || '';
        return response.ok && /javascript/i.test(type);
      },
      function () {
        return false;
      }
    );
  }

  function loadFrame(frame) {
    if (frame.getAttribute('src') || frame.__qvLoadStarted) return;
    var address = frame.getAttribute('data-src');
    if (!address) return;
    frame.__qvLoadStarted = true;
    modulePagePresent(address).then(function (present) {
      if (present) frame.setAttribute('src', address);
    });
  }

  function switchModule(key) {
    var frame = frameOf(key);
    if (!frame) return;
    loadFrame(frame);
    MODULE_ORDER.forEach(function (other) {
      var button = buttonOf(other);
      var otherFrame = frameOf(other);
      var active = other === key;
      if (button) {
        button.classList.toggle('active', active);
        if (active) button.setAttribute('aria-current', 'page');
        else button.removeAttribute('aria-current');
      }
      if (otherFrame) {
        otherFrame.classList.toggle('active', active);
        otherFrame.hidden = !active;
      }
    });
    try {
      frame.focus();
      if (frame.contentWindow) frame.contentWindow.focus();
    } catch (e) {
      // Focus is a courtesy; the module is shown either way.
    }
  }

  function bindModuleButtons() {
    el.sidebar.querySelectorAll('.side-tab[data-module]').forEach(function (button) {
      button.addEventListener('click', function () {
        if (isCollapsed()) setCollapsed(false);
        switchModule(button.getAttribute('data-module'));
      });
    });
  }

  // ---- Logged user and permissions ---------------------------------------

  function anyTruthy(group) {
    if (!group || typeof group !== 'object') return false;
    return Object.keys(group).some(function (k) {
      return !!group[k];
    });
  }

  function allowedModules(user) {
    var allowed = { pdv: true, os: true, gestao: true, fiscal: true, food: true };
    var tree = user.permissoes;
    if (user.privilegio === 'Administrador' || !tree || typeof tree !== 'object' || Array.isArray(tree)) return allowed;
    ['pdv', 'os', 'fiscal', 'food'].forEach(function (key) {
      var group = tree[key];
      allowed[key] = group === undefined || group === null || anyTruthy(group);
    });
    var gestao = tree.gestao;
    var viaTree = !!gestao && typeof gestao === 'object' && BACKOFFICE_GROUPS.some(function (g) {
      return anyTruthy(gestao[g]);
    });
    var viaFlags = BACKOFFICE_FLAGS.some(function (f) {
      return !!user[f];
    });
    allowed.gestao = viaTree || viaFlags;
    return allowed;
  }

  function mayInstall(user) {
    var privilege = String(user.privilegio == null ? '' : user.privilegio).trim().toLowerCase();
    if (privilege === 'administrador' || privilege === 'admin') return true;
    if (user.permConfig === true) return true;
    var tree = user.permissoes;
    return !!(tree && tree.gestao && tree.gestao.configuracoes && tree.gestao.configuracoes.atualizacoes === true);
  }

  function showUser(user) {
    var name = String(user.nome);
    var privilege = String(user.privilegio == null ? '' : user.privilegio).trim();
    var role = privilege || 'Operador';
    var initial = Array.from(name.trim())[0] || '';
    el.userName.textContent = name;
    el.userRole.textContent = role;
    el.avatar.textContent = initial.toUpperCase();
    el.userProfile.title = name + ' (' + role + ')';
  }

  function applyPermissions(user) {
    var allowed = allowedModules(user);
    MODULE_ORDER.forEach(function (key) {
      var button = buttonOf(key);
      if (button) button.hidden = !allowed[key];
    });
    var active = el.sidebar.querySelector('.side-tab.active');
    if (active && !active.hidden) return;
    var first = MODULE_ORDER.filter(function (key) {
      var b = buttonOf(key);
      return b && !b.hidden;
    })[0];
    if (first) switchModule(first);
  }

  function loadUser() {
    return window.api.invoke('get-usuario-logado').then(
      function (user) {
        var noName = !user || user.nome === undefined || user.nome === null || String(user.nome) === '';
        if (!user || typeof user !== 'object' || !user.id || noName) return toLoginPage();
        showUser(user);
        applyPermissions(user);
        mayInstallUpdates = mayInstall(user);
        setTimeout(checkForUpdate, UPDATE_CHECK_DELAY_MS);
      },
      function (error) {
        console.error('[Shell] Erro ao carregar usuário:', error);
        toLoginPage();
      }
    );
  }

  // ---- Leaving a sale in progress -------------------------------------------

  // The items of the cart the point of sale holds, 0 when it is not loaded.
  function saleInProgress() {
    var frame = byId('frame-pdv');
    try {
      var w = frame && frame.contentWindow;
      return w && typeof w.pdvCartItems === 'function' ? w.pdvCartItems() : 0;
    } catch (e) {
      return 0;
    }
  }

  function keepSaleDraft() {
    var w = byId('frame-pdv').contentWindow;
    return typeof w.pdvKeepDraft === 'function' ? w.pdvKeepDraft() : Promise.resolve();
  }

  // With a cart in progress the operator is asked first; the cart is then
  // kept as this operator's draft before `leave` runs, so nobody else sees it.
  function leaveCheckout(label, leave) {
    var items = saleInProgress();
    if (!items) {
      leave();
      return;
    }
    var modal = byId('leave-sale-modal');
    var keep = byId('btn-leave-sale-keep');
    var name = el.userName.textContent.trim() || 'este operador';
    byId('leave-sale-text').textContent = TEXT.leaveSaleText(items, name);
    byId('leave-sale-status').textContent = '';
    keep.textContent = label;
    keep.disabled = false;
    modal.hidden = false;
    keep.focus();
    leavePending = function () {
      keep.disabled = true;
      keepSaleDraft().then(function () {
        modal.hidden = true;
        leavePending = null;
        leave();
      }, function (error) {
        keep.disabled = false;
        byId('leave-sale-status').textContent = TEXT.draftNotKept + messageOf(error, '');
      });
    };
  }

  var leavePending = null;

  function cancelLeave() {
    byId('leave-sale-modal').hidden = true;
    leavePending = null;
  }

  function bindLeaveModal() {
    byId('btn-leave-sale-cancel').addEventListener('click', cancelLeave);
    byId('btn-leave-sale-keep').addEventListener('click', function () {
      if (leavePending) leavePending();
    });
  }

  function switchUser() {
    leaveCheckout(TEXT.leaveSwitch, function () {
      window.api.invoke('logout').catch(function (error) {
        console.error('[Shell] Erro ao encerrar sessão:', error);
      }).then(toLoginPage);
    });
  }

  function bindWindowButtons() {
    [['btn-win-minimize', 'minimize'], ['btn-win-fullscreen', 'toggle-fullscreen'], ['btn-win-close', 'close']].forEach(
      function (pair) {
        byId(pair[0]).addEventListener('click', function () {
          var act = function () { window.api.invoke('window-control', pair[1]).catch(function () {}); };
          if (pair[1] === 'close') leaveCheckout(TEXT.leaveClose, act);
          else act();
        });
      }
    );
    byId('btn-switch-user').addEventListener('click', switchUser);
  }

  // ---- Backup on close ---------------------------------------------------

  function backupButtons() {
    return [byId('btn-close-cancel'), byId('btn-close-without-backup'), byId('btn-close-with-backup')];
  }

  function setBackupBusy(busy) {
    backupBusy = busy;
    backupButtons().forEach(function (b) {
      b.disabled = busy;
    });
  }

  function setBackupStatus(text, isError) {
    el.backupStatus.textContent = text;
    el.backupStatus.classList.toggle('error', !!isError);
  }

  function openBackupOnCloseModal() {
    setBackupBusy(false);
    setBackupStatus('', false);
    el.backupModal.hidden = false;
    byId('btn-close-with-backup').focus();
  }

  function cancelBackupModal() {
    if (backupBusy) return;
    el.backupModal.hidden = true;
  }

  function closeWithoutBackup() {
    if (backupBusy) return;
    setBackupBusy(true);
    setBackupStatus(TEXT.closing, false);
    window.api.invoke('confirm-app-close', { runBackup: false }).catch(function (error) {
      setBackupBusy(false);
      setBackupStatus(messageOf(error, TEXT.closeFailed), true);
    });
  }

  function closeWithBackup() {
    if (backupBusy) return;
    setBackupBusy(true);
    setBackupStatus(TEXT.backingUp, false);
    window.api.invoke('confirm-app-close', { runBackup: true }).then(
      function (reply) {
        if (reply && reply.success === false) {
          setBackupBusy(false);
          var text = typeof reply.message === 'string' && reply.message !== '' ? reply.message : TEXT.backupFailed;
          setBackupStatus(text, true);
        }
      },
      function (error) {
        setBackupBusy(false);
        setBackupStatus(messageOf(error, TEXT.backupUnexpected), true);
      }
    );
  }

  function bindBackupModal() {
    byId('btn-close-cancel').addEventListener('click', cancelBackupModal);
    byId('btn-close-without-backup').addEventListener('click', closeWithoutBackup);
    byId('btn-close-with-backup').addEventListener('click', closeWithBackup);
  }

  // ---- Update offer ------------------------------------------------------

  function formatSize(value) {
    var n = Number(value);
    if (value === null || value === undefined || !isFinite(n) || n <= 0) return '';
    if (n >= 1048576) return (n / 1048576).toFixed(1).replace('.', ',') + ' MiB';
    if (n >= 1024) return Math.round(n / 1024) + ' KiB';
    return n + ' B';
  }

  function formatSpeed(value) {
    var n = Number(value);
    if (!(n > 0)) return '';
    if (n >= 1048576) return (n / 1048576).toFixed(1).replace('.', ',') + ' MB/s';
    return Math.round(n / 1024) + ' KB/s';
  }

  function formatEta(value) {
    var n = Number(value);
    if (!(n > 0)) return '';
    if (n < 60) return '~' + Math.ceil(n) + 's restantes';
    var minutes = Math.floor(n / 60);
    return '~' + minutes + 'm ' + Math.ceil(n - minutes * 60) + 's restantes';
  }

  function mergeUpdate(record) {
    if (!record || typeof record !== 'object') return;
    Object.keys(record).forEach(function (k) {
      updateState[k] = record[k];
    });
  }

  function availableVersion() {
    var v = updateState.availableVersion;
    return v === undefined || v === null ? '' : String(v);
  }

  function derived() {
    var s = updateState;
    var phase = s.phase ? String(s.phase) : 'idle';
    var pct = Number(s.progress);
    if (!isFinite(pct)) pct = 0;
    pct = Math.max(0, Math.min(100, pct));
    var downloaded = Number(s.downloadedBytes) || 0;
    var total = Number(s.totalBytes) || Number(s.size) || 0;
    var indeterminate = s.indeterminate === true || (phase === 'downloading' && total === 0 && pct === 0);
    return { avail: availableVersion(), phase: phase, pct: pct, downloaded: downloaded, total: total, indeterminate: indeterminate };
  }

  function appendVersion(parent, version) {
    var strong = document.createElement('strong');
    strong.textContent = version ? 'v' + version : '—';
    parent.appendChild(strong);
  }

  // The finished stages carry a drawn icon beside their text: a pictograph in
  // the text would need an emoji font the machine may not have.
  function setStage(text, icon) {
    el.stage.textContent = text;
    el.stageDone.hidden = icon !== 'done';
    el.stageLaunch.hidden = icon !== 'launch';
  }

  function setUpdateStatus(text, isError) {
    el.updateStatus.textContent = text;
    el.updateStatus.classList.toggle('error', !!isError);
  }

  function renderUpdate() {
    var d = derived();
    var s = updateState;
    var pctText = Math.round(d.pct);
    var finished = d.phase === 'verifying' || d.phase === 'downloaded' || d.phase === 'launched';

    el.updateNotice.hidden = d.avail === '';
    if (d.phase === 'downloading') {
      el.updateNotice.title = 'Baixando atualização v' + d.avail + ' (' + pctText + '%)';
      el.updateLabel.textContent = d.indeterminate ? 'Baixando...' : 'Baixando ' + pctText + '%';
    } else {
      el.updateNotice.title = 'Nova versão ' + d.avail + ' disponível — clique para atualizar';
      el.updateLabel.textContent = d.phase === 'verifying' ? 'Verificando...' : 'v' + d.avail;
    }

    var versions = el.updateVersions;
    versions.textContent = '';
    versions.appendChild(document.createTextNode('Versão instalada: '));
    appendVersion(versions, s.currentVersion === undefined || s.currentVersion === null ? '' : String(s.currentVersion));
    versions.appendChild(document.createTextNode(' → Nova versão: '));
    appendVersion(versions, d.avail);
    var sizeText = formatSize(s.size);
    if (sizeText) versions.appendChild(document.createTextNode(' • ' + sizeText));

    var notes = s.notes === undefined || s.notes === null ? '' : String(s.notes);
    el.updateNotes.textContent = notes.trim() === '' ? TEXT.notesDefault : notes;
    el.terminalWarn.hidden = s.installRole !== 'terminal';

    el.progressWrap.hidden = !(
      d.phase === 'downloading' ||
      d.phase === 'verifying' ||
      (updateBusy && (d.pct > 0 || d.phase === 'downloaded' || d.phase === 'launched'))
    );

    var sliding = d.phase === 'downloading' && d.indeterminate;
    el.progressFill.classList.toggle('indeterminate', sliding);
    el.progressFill.classList.toggle('verifying', d.phase === 'verifying');
    el.progressFill.style.width = finished ? '100%' : sliding ? '' : d.pct + '%';
    el.progressPct.textContent = sliding ? '...' : finished ? '100%' : pctText + '%';

    if (d.phase === 'downloading') {
      setStage(d.downloaded > 0 ? 'Baixando atualização...' : 'Conectando ao servidor...', null);
      var parts = [];
      if (d.total > 0) parts.push((formatSize(d.downloaded) || '0 B') + ' de ' + formatSize(d.total));
      else if (d.downloaded > 0) parts.push(formatSize(d.downloaded) + ' baixados');
      else parts.push('Aguardando transferência...');
      var speed = formatSpeed(s.speedBps);
      if (speed) parts.push(speed);
      var eta = formatEta(s.etaSeconds);
      if (eta) parts.push(eta);
      el.progressMeta.textContent = parts.join('  •  ');
    } else if (d.phase === 'verifying') {
      setStage('Verificando integridade (SHA-256)...', null);
      el.progressMeta.textContent = 'Validando assinatura e hash SHA-256 do pacote...';
    } else if (d.phase === 'downloaded') {
      setStage('Download concluído e verificado', 'done');
      var size = formatSize(d.total);
      el.progressMeta.textContent = size ? size + ' verificados — pronto para instalar.' : 'Pronto para instalar.';
    } else if (d.phase === 'launched') {
      setStage('Iniciando instalador...', 'launch');
      el.progressMeta.textContent = 'Encerrando o Quintavelor para concluir a atualização...';
    }

    var message = typeof s.message === 'string' ? s.message : '';
    if (d.phase === 'downloading' || d.phase === 'verifying') setUpdateStatus('', false);
    else if (d.phase === 'launched') setUpdateStatus(message || 'Instalador iniciado. Encerrando o Quintavelor para concluir...', false);
    else if (d.phase === 'error') setUpdateStatus(message || 'Não foi possível concluir a atualização.', true);
    else if (d.phase === 'downloaded') setUpdateStatus('Instalador já baixado e verificado (SHA-256). Pronto para instalar.', false);
    else if (!mayInstallUpdates) setUpdateStatus(TEXT.adminOnly, false);
    else setUpdateStatus('', false);

    el.updateNow.hidden = !mayInstallUpdates;
    el.updateNow.disabled = updateBusy || d.phase === 'downloading' || d.phase === 'verifying' || d.phase === 'launched';
    el.updateNow.textContent = d.phase === 'downloaded' ? 'Instalar agora' : 'Atualizar agora';
    el.updateLater.disabled = updateBusy || d.phase === 'verifying' || d.phase === 'launched';
  }

  function openUpdateModal() {
    if (availableVersion() === '') return;
    renderUpdate();
    el.updateModal.hidden = false;
    (mayInstallUpdates ? el.updateNow : el.updateLater).focus();
  }

  function deferredVersion() {
    try {
      return window.sessionStorage.getItem(DEFERRED_UPDATE_KEY);
    } catch (e) {
      return null;
    }
  }

  function deferUpdate() {
    if (updateBusy) return;
    el.updateModal.hidden = true;
    try {
      window.sessionStorage.setItem(DEFERRED_UPDATE_KEY, availableVersion());
    } catch (e) {
      // Without storage the offer simply comes back at the next check.
    }
  }

  function checkForUpdate() {
    window.api.invoke('app-update-check').then(
      function (reply) {
        if (!reply || typeof reply !== 'object' || !reply.availableVersion) return;
        mergeUpdate(reply);
        renderUpdate();
        if (deferredVersion() !== String(reply.availableVersion)) openUpdateModal();
      },
      function () {
        // Offline or no update service: nothing to offer, nothing to say.
      }
    );
  }

  function failUpdate(error) {
    updateBusy = false;
    mergeUpdate({ phase: 'error', message: messageOf(error, TEXT.updateFailed) });
    renderUpdate();
  }

  function updateNow() {
    if (updateBusy || !mayInstallUpdates) return;
    updateBusy = true;
    mergeUpdate({ phase: updateState.phase === 'downloaded' ? 'downloaded' : 'downloading' });
    renderUpdate();
    var download = Promise.resolve();
    if (updateState.phase !== 'downloaded') {
      setUpdateStatus('Baixando e verificando integridade (SHA-256)...', false);
      download = window.api.invoke('app-update-download').then(function (reply) {
        mergeUpdate(reply);
        renderUpdate();
        // A download that answers with its error record has nothing to install.
        if (reply && reply.phase === 'error') throw new Error(typeof reply.message === 'string' ? reply.message : '');
      });
    }
    download
      .then(function () {
        setUpdateStatus('Iniciando instalador oficial...', false);
        return window.api.invoke('app-update-install');
      })
      .then(function (reply) {
        // Busy stays set: the application is about to exit.
        mergeUpdate(reply);
        renderUpdate();
      })
      .catch(failUpdate);
  }

  function bindUpdate() {
    el.updateNotice.addEventListener('click', openUpdateModal);
    el.updateLater.addEventListener('click', deferUpdate);
    el.updateNow.addEventListener('click', updateNow);
  }

  // ---- Keys and start ----------------------------------------------------

  function helpDrawerOpen() {
    var overlay = byId('context-help-overlay');
    return !!overlay && !overlay.hidden;
  }

  function onKeyDown(event) {
    if (event.key !== 'Escape' || helpDrawerOpen()) return;
    if (!byId('leave-sale-modal').hidden) {
      event.preventDefault();
      cancelLeave();
    } else if (!el.backupModal.hidden) {
      event.preventDefault();
      cancelBackupModal();
    } else if (!el.updateModal.hidden) {
      event.preventDefault();
      deferUpdate();
    }
  }

  function start() {
    el.sidebar = byId('shell-sidebar');
    el.toggle = byId('btn-toggle-sidebar');
    el.userProfile = byId('user-profile');
    el.avatar = byId('avatar-initial');
    el.userName = byId('label-user-name');
    el.userRole = byId('label-user-role');
    el.frames = Array.prototype.slice.call(document.querySelectorAll('iframe.module-frame'));
    el.backupModal = byId('backup-on-close-modal');
    el.backupStatus = byId('backup-close-status');
    el.updateNotice = byId('btn-sidebar-update-ready');
    el.updateLabel = byId('sidebar-update-label');
    el.updateModal = byId('startup-update-modal');
    el.updateVersions = byId('startup-update-versions');
    el.terminalWarn = byId('startup-update-terminal-warn');
    el.updateNotes = byId('startup-update-notes');
    el.progressWrap = byId('startup-update-progress-wrap');
    el.stage = byId('startup-update-stage');
    el.stageDone = byId('startup-update-stage-done');
    el.stageLaunch = byId('startup-update-stage-launch');
    el.progressPct = byId('startup-update-progress-pct');
    el.progressFill = byId('startup-update-progress-fill');
    el.progressMeta = byId('startup-update-progress-meta');
    el.updateStatus = byId('startup-update-status');
    el.updateLater = byId('btn-startup-update-later');
    el.updateNow = byId('btn-startup-update-now');

    // The point of sale loads with the shell, before the user is known.
    loadFrame(byId('frame-pdv'));
    setCollapsed(true);
    bindSidebar();
    bindModuleButtons();
    bindWindowButtons();
    bindBackupModal();
    bindLeaveModal();
    bindUpdate();
    document.addEventListener('keydown', onKeyDown);
    window.openBackupOnCloseModal = openBackupOnCloseModal;
    window.api.on('app-close-backup-prompt', openBackupOnCloseModal);
    window.api.on('app-update-state', function (record) {
      if (!record || typeof record !== 'object') return;
      mergeUpdate(record);
      renderUpdate();
    });
    window.switchModule = switchModule;
    loadUser();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
