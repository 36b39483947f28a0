// The shell page after login, served by the real program: the logged user and
// the module filter, the module frames, the sidebar, the window and session
// buttons, the backup-on-close prompt and the update offer. The channels the
// program cannot answer yet (users, updater, backup) are answered by the test.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { useShell } from './support/hooks.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { ADMIN, LOGIN_PATH, held, modulePage, openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const MODULES = ['pdv', 'os', 'gestao', 'fiscal', 'food'];

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const visibleModules = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll('.side-tab')).filter((b) => !b.hidden).map((b) => b.dataset.module));
const activeModule = (page) =>
  page.evaluate(() => ({
    button: document.querySelector('.side-tab.active').dataset.module,
    frames: Array.from(document.querySelectorAll('.module-frame')).filter((f) => !f.hidden).map((f) => f.id),
  }));

describe('shell page', { skip: missing || false, timeout: 300_000 }, () => {
  const live = useShell();

  const open = async (t, options) => {
    const s = await openShellPage(live.browser, live.shell, options);
    t.after(() => s.close());
    return s;
  };
  const shown = (s) => waitUntil(() => s.callsOf('get-usuario-logado').some((c) => c.reply), { message: 'the user call' });

  describe('logged user', () => {
    for (const [label, reply] of [
      ['no user', { ok: null }],
      ['id 0', { ok: { id: 0, nome: 'Ana' } }],
      ['no id', { ok: { nome: 'Ana' } }],
      ['empty name', { ok: { id: 7, nome: '' } }],
      ['a failed call', { err: 'Banco indisponível.' }],
    ]) {
      test(`${label} puts the login page in place of the shell`, async (t) => {
        const s = await open(t, { replies: { 'get-usuario-logado': reply } });
        await s.page.waitForURL((u) => u.pathname === LOGIN_PATH);
        const logged = (await s.storedConsole()).filter((l) => l.text.startsWith('[Shell] Erro ao carregar usuário:'));
        assert.deepEqual(logged.map((l) => l.type), 'err' in reply ? ['error'] : []);
      });
    }

    test('the badge shows name, privilege (or "Operador") and the initial', async (t) => {
      for (const [user, role, initial] of [
        [{ id: 3, nome: '  élida Prado', privilegio: 'Gerente' }, 'Gerente', 'É'],
        [{ id: 4, nome: 'bruno', privilegio: '' }, 'Operador', 'B'],
        [{ id: 5, nome: 'Caio' }, 'Operador', 'C'],
      ]) {
        const s = await open(t, { replies: { 'get-usuario-logado': user } });
        await waitUntil(async () => (await text(s.page, 'label-user-name')) === user.nome, { message: 'the name' });
        assert.equal(await text(s.page, 'label-user-role'), role);
        assert.equal(await text(s.page, 'avatar-initial'), initial);
        assert.equal(await s.page.getAttribute('#user-profile', 'title'), `${user.nome} (${role})`);
        await s.close();
      }
    });
  });

  describe('module filter', () => {
    const pdvOff = { pdv: { vender: false, cancelar: false } };
    for (const [label, user, visible, active] of [
      ['an administrator whatever the tree', { ...ADMIN, permConfig: false, permissoes: pdvOff }, MODULES, 'pdv'],
      ['a tree whose pdv group is all false', { id: 2, nome: 'Rui', privilegio: 'Caixa', permissoes: pdvOff }, ['os', 'fiscal', 'food'], 'os'],
      ['a user without a tree', { id: 2, nome: 'Rui', privilegio: 'Caixa' }, MODULES, 'pdv'],
      ['"administrador" in lower case is not the administrator here',
        { id: 2, nome: 'Rui', privilegio: 'administrador', permissoes: { ...pdvOff, os: { abrir: false } } }, ['fiscal', 'food'], 'fiscal'],
      ['a back-office leaf', { id: 2, nome: 'Rui', privilegio: 'Caixa', permissoes: { gestao: { financeiro: { cheques: true } } } }, MODULES, 'pdv'],
      ['a back-office flag without a gestao group', { id: 2, nome: 'Rui', privilegio: 'Caixa', permRelatorios: true, permissoes: pdvOff },
        ['os', 'gestao', 'fiscal', 'food'], 'os'],
    ]) {
      test(label, async (t) => {
        const s = await open(t, { replies: { 'get-usuario-logado': user } });
        await shown(s);
        await waitUntil(async () => (await activeModule(s.page)).button === active, { message: `the module ${active}` });
        assert.deepEqual(await visibleModules(s.page), visible);
        assert.deepEqual(await activeModule(s.page), { button: active, frames: [`frame-${active}`] });
      });
    }
  });

  describe('module frames', () => {
    test('the point of sale loads at once; fiscal loads on first use only; unknown keys do nothing', async (t) => {
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN }, pages: { ...modulePage('pdv'), ...modulePage('fiscal') } });
      await waitUntil(() => s.page.frame({ url: /pdv\.html$/ })?.evaluate(() => window.__modulePage), { message: 'the pdv page' });
      const sources = () => s.page.evaluate(() => Array.from(document.querySelectorAll('.module-frame')).map((f) => f.getAttribute('src')));
      assert.deepEqual(await sources(), ['screens/pdv/pdv.html', null, null, null, null]);

      await s.page.evaluate(() => window.switchModule('fiscal'));
      await waitUntil(() => s.page.frame({ url: /fiscal\.html$/ })?.evaluate(() => window.__modulePage), { message: 'the fiscal page' });
      await s.page.evaluate(() => {
        window.switchModule('pdv');
        window.switchModule('fiscal');
      });
      assert.deepEqual(await activeModule(s.page), { button: 'fiscal', frames: ['frame-fiscal'] });
      assert.equal(s.requests.filter((p) => p === '/screens/fiscal/fiscal.html').length, 1);

      for (const key of ['caixa', 'FISCAL', '', null]) await s.page.evaluate((k) => window.switchModule(k), key);
      assert.deepEqual(await activeModule(s.page), { button: 'fiscal', frames: ['frame-fiscal'] });
    });

    test('a module page missing from the build leaves its frame empty', async (t) => {
      // The back office's page is taken out of the served set, whatever the build holds.
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN }, absent: ['/screens/gestao/gestao.html', '/screens/gestao/gestao.js'] });
      await shown(s);
      await s.page.evaluate(() => window.switchModule('gestao'));
      // The probe of its script is answered with the root page, not a script.
      await waitUntil(() => s.requests.includes('/screens/gestao/gestao.js'), { message: 'the probe' });
      await s.page.waitForTimeout(200);
      assert.deepEqual(await activeModule(s.page), { button: 'gestao', frames: ['frame-gestao'] });
      assert.equal(await s.page.getAttribute('#frame-gestao', 'src'), null);
      assert.equal(s.page.url().endsWith('/app.html'), true);
    });
  });

  describe('sidebar and window', () => {
    const collapsed = (page) => page.evaluate(() => document.getElementById('shell-sidebar').classList.contains('collapsed'));

    test('starts collapsed; collapses 160 ms after the pointer leaves, at once on a press outside or in a frame', async (t) => {
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN }, pages: modulePage('pdv') });
      await shown(s);
      assert.equal(await collapsed(s.page), true);
      assert.equal(await s.page.getAttribute('#btn-toggle-sidebar', 'title'), 'Expandir menu lateral');
      await s.page.click('#btn-toggle-sidebar');
      assert.equal(await collapsed(s.page), false);
      assert.equal(await s.page.getAttribute('#btn-toggle-sidebar', 'aria-expanded'), 'true');
      assert.equal(await s.page.getAttribute('#btn-toggle-sidebar', 'title'), 'Recolher menu lateral');

      // Seen from the page: the leave sets a timer of 160 ms, and the collapse
      // comes from it, not from the leave itself.
      await s.page.evaluate(() => {
        const bar = document.getElementById('shell-sidebar');
        window.__collapseTimers = [];
        const realSetTimeout = window.setTimeout;
        bar.addEventListener('pointerleave', () => (window.__collapsedAtLeave = bar.classList.contains('collapsed')), { once: true });
        window.setTimeout = function (fn, ms, ...rest) {
          if (ms !== 160) return realSetTimeout.call(window, fn, ms, ...rest);
          const timer = { before: null, after: null };
          window.__collapseTimers.push(timer);
          return realSetTimeout.call(window, () => {
            timer.before = bar.classList.contains('collapsed');
            fn(...rest);
            timer.after = bar.classList.contains('collapsed');
            window.setTimeout = realSetTimeout;
          }, ms);
        };
      });
      await s.page.mouse.move(900, 300);
      await waitUntil(() => collapsed(s.page), { message: 'the delayed collapse' });
      assert.deepEqual(await s.page.evaluate(() => [window.__collapsedAtLeave, window.__collapseTimers]), [
        false,
        [{ before: false, after: true }],
      ]);

      // Coming back in cancels a pending collapse.
      await s.page.click('#btn-toggle-sidebar');
      await s.page.mouse.move(900, 300);
      await s.page.mouse.move(30, 300);
      await s.page.waitForTimeout(300);
      assert.equal(await collapsed(s.page), false);

      await s.page.evaluate(() => document.getElementById('shell-main').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
      assert.equal(await collapsed(s.page), true);

      await s.page.click('#btn-toggle-sidebar');
      const frame = await waitUntil(() => s.page.frame({ url: /pdv\.html$/ }), { message: 'the pdv frame' });
      await frame.evaluate(() => document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
      assert.equal(await collapsed(s.page), true);
    });

    test('the window buttons send "window-control" to the program', async (t) => {
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'window-control': (data) => (data === 'close' ? { ok: { success: true } } : undefined) } });
      // Only "close" is answered here: the real one would end the program.
      const { page } = s;
      await shown(s);
      const before = (await live.shell.windows()).main.fullscreen;
      for (const id of ['btn-win-minimize', 'btn-win-fullscreen', 'btn-win-close']) await page.click(`#${id}`);
      await waitUntil(() => s.callsOf('window-control').length === 3 && s.callsOf('window-control').every((c) => c.reply), { message: 'three calls' });
      assert.deepEqual(s.callsOf('window-control').map((c) => c.data), ['minimize', 'toggle-fullscreen', 'close']);
      // The program acted on its window: the toggle reports the flipped state.
      const [minimize, toggle] = s.callsOf('window-control');
      assert.equal(minimize.reply.ok.success, true);
      assert.equal(toggle.reply.ok.fullscreen, !before);
      assert.equal((await live.shell.windows()).main.fullscreen, !before);
    });

    test('switch user sends "logout" and loads the login page, also when the call fails', async (t) => {
      for (const replies of [{}, { logout: { err: 'Sem conexão.' } }]) {
        const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, ...replies } });
        await shown(s);
        await s.page.click('#btn-switch-user');
        await s.page.waitForURL((u) => u.pathname === LOGIN_PATH);
        assert.equal(s.callsOf('logout').length, 1);
        if (replies.logout) assert.ok((await s.storedConsole()).some((l) => l.text === '[Shell] Erro ao encerrar sessão: Error: Sem conexão.'));
        else assert.deepEqual(s.callsOf('logout')[0].reply, { ok: { success: true } });
        await s.close();
      }
    });

    test('the page loads without a policy violation, help drawer included', async (t) => {
      const s = await open(t, {
        replies: { 'get-usuario-logado': ADMIN },
        initScripts: [[() => {
          window.__violations = [];
          document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
        }]],
      });
      await shown(s);
      await s.page.keyboard.press('Shift+F1');
      await waitUntil(async () => (await text(s.page, 'context-help-title')) !== 'Ajuda do Quintavelor', { message: 'the catalogue' });
      assert.deepEqual(await s.page.evaluate(() => window.__violations), []);
    });
  });

  describe('backup on close', () => {
    const status = (page) => page.evaluate(() => {
      const n = document.getElementById('backup-close-status');
      return { text: n.textContent, error: n.classList.contains('error') };
    });
    const disabled = (page) => page.evaluate(() =>
      ['btn-close-cancel', 'btn-close-without-backup', 'btn-close-with-backup'].map((i) => document.getElementById(i).disabled));

    test('opens idle; "Cancelar" and Escape are ignored while the backup runs', async (t) => {
      const reply = held();
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'confirm-app-close': () => reply.promise } });
      await shown(s);
      await s.emit('app-close-backup-prompt', {});
      await waitUntil(async () => !(await isHidden(s.page, 'backup-on-close-modal')), { message: 'the modal' });
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'btn-close-with-backup');
      assert.deepEqual(await status(s.page), { text: '', error: false });

      await s.page.click('#btn-close-with-backup');
      assert.deepEqual(await status(s.page), { text: 'Gerando backup completo do banco de dados, aguarde...', error: false });
      assert.deepEqual(await disabled(s.page), [true, true, true]);
      await s.page.keyboard.press('Escape');
      await s.page.evaluate(() => document.getElementById('btn-close-cancel').click());
      assert.equal(await isHidden(s.page, 'backup-on-close-modal'), false);
      await waitUntil(() => s.callsOf('confirm-app-close').length === 1, { message: 'the close call' });
      assert.deepEqual(s.callsOf('confirm-app-close')[0].data, { runBackup: true });

      reply.ok({ success: false });
      await waitUntil(async () => (await status(s.page)).error, { message: 'the failure' });
      assert.deepEqual(await status(s.page), { text: 'Falha ao gerar o backup completo.', error: true });
      assert.deepEqual(await disabled(s.page), [false, false, false]);

      // Opening again resets it; idle, Escape closes it and nothing is sent.
      await s.page.evaluate(() => window.openBackupOnCloseModal());
      assert.deepEqual(await status(s.page), { text: '', error: false });
      await s.page.keyboard.press('Escape');
      assert.equal(await isHidden(s.page, 'backup-on-close-modal'), true);
      assert.equal(s.callsOf('confirm-app-close').length, 1);
    });

    for (const [button, reply, expected] of [
      ['btn-close-without-backup', { err: '' }, 'Não foi possível fechar a janela.'],
      ['btn-close-without-backup', { err: 'Janela ocupada.' }, 'Janela ocupada.'],
      ['btn-close-with-backup', { err: '' }, 'Erro inesperado ao gerar backup.'],
      ['btn-close-with-backup', { ok: { success: false, message: 'Já existe uma rotina de backup em andamento. Aguarde a conclusão.' } },
        'Já existe uma rotina de backup em andamento. Aguarde a conclusão.'],
    ]) {
      test(`${button} answered ${JSON.stringify(reply)} shows "${expected}"`, async (t) => {
        const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'confirm-app-close': reply } });
        await shown(s);
        await s.page.evaluate(() => window.openBackupOnCloseModal());
        await s.page.click(`#${button}`);
        await waitUntil(async () => (await status(s.page)).error, { message: 'the failure' });
        assert.deepEqual(await status(s.page), { text: expected, error: true });
        assert.deepEqual(await disabled(s.page), [false, false, false]);
        assert.deepEqual(s.callsOf('confirm-app-close')[0].data, { runBackup: button === 'btn-close-with-backup' });
      });
    }
  });

  describe('update offer', () => {
    const OFFER = { availableVersion: '1.0.38', currentVersion: '1.0.37', notes: 'Linha 1\nLinha 2', size: 2048, phase: 'idle', installRole: 'server' };
    const view = (page) => page.evaluate(() => {
      const g = (i) => document.getElementById(i);
      return {
        modal: !g('startup-update-modal').hidden,
        notice: g('btn-sidebar-update-ready').hidden ? null : g('sidebar-update-label').textContent,
        noticeTitle: g('btn-sidebar-update-ready').title,
        versions: g('startup-update-versions').textContent,
        notes: g('startup-update-notes').textContent,
        progress: !g('startup-update-progress-wrap').hidden,
        stage: g('startup-update-stage').textContent,
        // The drawn icon beside the stage text: 'done', 'launch' or null.
        stageIcon: !g('startup-update-stage-done').hidden ? 'done' : !g('startup-update-stage-launch').hidden ? 'launch' : null,
        pct: g('startup-update-progress-pct').textContent,
        meta: g('startup-update-progress-meta').textContent,
        sliding: g('startup-update-progress-fill').classList.contains('indeterminate'),
        status: g('startup-update-status').textContent,
        statusError: g('startup-update-status').classList.contains('error'),
        now: g('btn-startup-update-now').hidden ? null : { label: g('btn-startup-update-now').textContent, disabled: g('btn-startup-update-now').disabled },
        later: g('btn-startup-update-later').disabled,
      };
    });

    test('the check runs 1,800 ms after the user is loaded and opens the offer', async (t) => {
      // The page's timers of 1,800 ms, and whether each has run.
      const timers = () => {
        window.__checkTimers = [];
        const realSetTimeout = window.setTimeout;
        window.setTimeout = function (fn, ms, ...rest) {
          if (ms !== 1800) return realSetTimeout.call(window, fn, ms, ...rest);
          const timer = { fired: false };
          window.__checkTimers.push(timer);
          return realSetTimeout.call(window, () => {
            timer.fired = true;
            fn(...rest);
          }, ms);
        };
      };
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'app-update-check': OFFER }, initScripts: [[timers]] });
      await waitUntil(() => s.callsOf('app-update-check').length, { timeoutMs: 5000, message: 'the check' });
      assert.ok(s.callsOf('get-usuario-logado')[0].answeredAt <= s.callsOf('app-update-check')[0].at, 'checked once the user was loaded');
      assert.deepEqual(await s.page.evaluate(() => window.__checkTimers), [{ fired: true }]);
      assert.equal(s.callsOf('app-update-check').length, 1);
      await waitUntil(async () => (await view(s.page)).modal, { message: 'the modal' });
      const v = await view(s.page);
      assert.equal(v.versions, 'Versão instalada: v1.0.37 → Nova versão: v1.0.38 • 2 KiB');
      assert.equal(v.notes, 'Linha 1\nLinha 2');
      assert.equal(v.notice, 'v1.0.38');
      assert.equal(v.noticeTitle, 'Nova versão 1.0.38 disponível — clique para atualizar');
      assert.deepEqual(v.now, { label: 'Atualizar agora', disabled: false });
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'btn-startup-update-now');

      await s.page.keyboard.press('Escape');
      assert.equal((await view(s.page)).modal, false);
      assert.equal(await s.page.evaluate(() => sessionStorage.getItem('quintavelor.updateDeferredThisLaunch')), '1.0.38');
    });

    test('no text of the page can be selected, the offer\'s notes and the help topic included', async (t) => {
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'app-update-check': OFFER } });
      await waitUntil(async () => (await view(s.page)).modal, { timeoutMs: 5000, message: 'the modal' });
      const selectedAfterDoubleClick = async (selector) => {
        await s.page.evaluate(() => window.getSelection().removeAllRanges());
        await s.page.dblclick(selector, { position: { x: 14, y: 10 } });
        return s.page.evaluate(() => window.getSelection().toString());
      };
      for (const selector of ['#startup-update-notes', '#startup-update-title']) {
        assert.equal(await selectedAfterDoubleClick(selector), '', selector);
      }
      await s.page.evaluate(() => window.openContextHelp('caixa'));
      await s.page.waitForSelector('#context-help-body .context-help-lead', { timeout: 5000 });
      await s.page.waitForTimeout(300);
      for (const selector of ['#context-help-body .context-help-lead', '#context-help-title']) {
        assert.equal(await selectedAfterDoubleClick(selector), '', selector);
      }
    });

    for (const [label, stored, opens] of [
      ['a version put off in this run updates the notice only', '1.0.38', false],
      ['another version put off earlier still opens the offer', '1.0.37', true],
    ]) {
      test(label, async (t) => {
        const s = await open(t, {
          replies: { 'get-usuario-logado': ADMIN, 'app-update-check': OFFER },
          initScripts: [[(v) => sessionStorage.setItem('quintavelor.updateDeferredThisLaunch', v), stored]],
        });
        await waitUntil(async () => (await view(s.page)).notice === 'v1.0.38', { timeoutMs: 5000, message: 'the notice' });
        await s.page.waitForTimeout(100);
        assert.equal((await view(s.page)).modal, opens);
      });
    }

    test('a check without a version or a failed check shows nothing', async (t) => {
      for (const reply of [{ ok: { availableVersion: null, currentVersion: '1.0.37' } }, { err: 'offline' }]) {
        const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'app-update-check': reply } });
        await waitUntil(() => s.callsOf('app-update-check').some((c) => c.reply), { timeoutMs: 5000, message: 'the check' });
        await s.page.waitForTimeout(100);
        const v = await view(s.page);
        assert.equal(v.modal, false);
        assert.equal(v.notice, null);
        await s.close();
      }
    });

    test('phases as the events bring them', async (t) => {
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'app-update-check': OFFER } });
      await waitUntil(async () => (await view(s.page)).modal, { timeoutMs: 5000, message: 'the modal' });
      const steps = [
        [{ phase: 'downloading', totalBytes: 0, size: null, progress: 0, downloadedBytes: 0 },
          { notice: 'Baixando...', progress: true, sliding: true, pct: '...', stage: 'Conectando ao servidor...', stageIcon: null, meta: 'Aguardando transferência...' }],
        [{ downloadedBytes: 512, totalBytes: 1572864, progress: 0.03, speedBps: 2048, etaSeconds: 75 },
          { notice: 'Baixando 0%', sliding: false, pct: '0%', stage: 'Baixando atualização...', meta: '512 B de 1,5 MiB  •  2 KB/s  •  ~1m 15s restantes' }],
        [{ downloadedBytes: 1048576, progress: 66.6, speedBps: 1572864, etaSeconds: 12.2 },
          { notice: 'Baixando 67%', pct: '67%', meta: '1,0 MiB de 1,5 MiB  •  1,5 MB/s  •  ~13s restantes' }],
        [{ phase: 'verifying', progress: 100 },
          { notice: 'Verificando...', pct: '100%', stage: 'Verificando integridade (SHA-256)...', later: true, now: { label: 'Atualizar agora', disabled: true } }],
        [{ phase: 'downloaded' },
          { notice: 'v1.0.38', progress: false, stage: 'Download concluído e verificado', stageIcon: 'done', status: 'Instalador já baixado e verificado (SHA-256). Pronto para instalar.',
            now: { label: 'Instalar agora', disabled: false }, later: false }],
        // Another phase leaves the stage, its icon included, as it was.
        [{ phase: 'error', message: '' }, { status: 'Não foi possível concluir a atualização.', statusError: true, stage: 'Download concluído e verificado', stageIcon: 'done' }],
      ];
      for (const [record, expected] of steps) {
        await s.emit('app-update-state', record);
        const picked = async () => {
          const v = await view(s.page);
          return Object.fromEntries(Object.keys(expected).map((k) => [k, v[k]]));
        };
        await waitUntil(async () => JSON.stringify(await picked()) === JSON.stringify(expected),
          { timeoutMs: 3000, message: JSON.stringify(record) }).catch(() => {});
        assert.deepEqual(await picked(), expected, JSON.stringify(record));
      }
    });

    test('sizes at the unit boundaries', async (t) => {
      const s = await open(t, { replies: { 'get-usuario-logado': ADMIN, 'app-update-check': OFFER } });
      await waitUntil(async () => (await view(s.page)).modal, { timeoutMs: 5000, message: 'the modal' });
      const base = 'Versão instalada: v1.0.37 → Nova versão: v1.0.38';
      for (const [size, shown] of [[1023, ' • 1023 B'], [1024, ' • 1 KiB'], [1048575, ' • 1024 KiB'], [1048576, ' • 1,0 MiB'], [0, ''], ['x', '']]) {
        await s.emit('app-update-state', { size });
        await waitUntil(async () => (await view(s.page)).versions === base + shown, { timeoutMs: 3000, message: `size ${size}` }).catch(() => {});
        assert.equal((await view(s.page)).versions, base + shown, `size ${size}`);
      }
      await s.emit('app-update-state', { phase: 'downloading', downloadedBytes: 1023, totalBytes: 1024, progress: 99.9 });
      await waitUntil(async () => (await view(s.page)).meta === '1023 B de 1 KiB', { timeoutMs: 3000, message: 'the details' }).catch(() => {});
      assert.equal((await view(s.page)).meta, '1023 B de 1 KiB');
    });

    test('"launched": full bar, its own texts, both buttons off; the bar shows only while busy', async (t) => {
      const download = held();
      const s = await open(t, {
        replies: { 'get-usuario-logado': ADMIN, 'app-update-check': OFFER, 'app-update-download': () => download.promise },
      });
      await waitUntil(async () => (await view(s.page)).modal, { timeoutMs: 5000, message: 'the modal' });
      const width = () => s.page.$eval('#startup-update-progress-fill', (f) => f.style.width);
      const picked = async (expected) => {
        const v = await view(s.page);
        return Object.fromEntries(Object.keys(expected).map((k) => [k, v[k]]));
      };
      const launched = {
        stage: 'Iniciando instalador...',
        stageIcon: 'launch',
        meta: 'Encerrando o Quintavelor para concluir a atualização...',
        pct: '100%',
        now: { label: 'Atualizar agora', disabled: true },
        later: true,
      };
      for (const [record, expected] of [
        [{ phase: 'launched', progress: 40 }, { ...launched, progress: false, status: 'Instalador iniciado. Encerrando o Quintavelor para concluir...', statusError: false }],
        [{ message: 'Fechando em 3 s' }, { status: 'Fechando em 3 s' }],
      ]) {
        await s.emit('app-update-state', record);
        await waitUntil(async () => JSON.stringify(await picked(expected)) === JSON.stringify(expected),
          { timeoutMs: 3000, message: JSON.stringify(record) }).catch(() => {});
        assert.deepEqual(await picked(expected), expected, JSON.stringify(record));
      }
      assert.equal(await width(), '100%');
      // While the download call is under way the same phase shows the bar.
      await s.emit('app-update-state', { phase: 'idle', message: '' });
      await waitUntil(async () => !(await view(s.page)).now.disabled, { timeoutMs: 3000, message: 'the button back' });
      await s.page.click('#btn-startup-update-now');
      await s.emit('app-update-state', { phase: 'launched' });
      await waitUntil(async () => (await view(s.page)).progress, { timeoutMs: 3000, message: 'the bar' }).catch(() => {});
      assert.deepEqual(await picked({ ...launched, progress: true }), { ...launched, progress: true });
      download.ok({ ...OFFER, phase: 'launched' });
    });

    describe('who may install', () => {
      for (const [label, user, may] of [
        ['"admin" in any case', { id: 9, nome: 'Lia', privilegio: ' ADMIN ' }, true],
        ['permConfig true', { id: 9, nome: 'Lia', privilegio: 'Caixa', permConfig: true }, true],
        ['the updates leaf', { id: 9, nome: 'Lia', privilegio: 'Caixa', permissoes: { gestao: { configuracoes: { atualizacoes: true } } } }, true],
        ['permConfig 1 is not true', { id: 9, nome: 'Lia', privilegio: 'Caixa', permConfig: 1 }, false],
        ['a cashier', { id: 9, nome: 'Lia', privilegio: 'Caixa', permissoes: { gestao: { configuracoes: { empresa: true } } } }, false],
      ]) {
        test(label, async (t) => {
          const s = await open(t, { replies: { 'get-usuario-logado': user, 'app-update-check': OFFER } });
          await waitUntil(async () => (await view(s.page)).modal, { timeoutMs: 5000, message: 'the modal' });
          const v = await view(s.page);
          assert.equal(v.now !== null, may);
          assert.equal(v.status, may ? '' : 'Apenas um administrador pode instalar atualizações. Solicite ao responsável.');
          assert.equal(await s.page.evaluate(() => document.activeElement.id), may ? 'btn-startup-update-now' : 'btn-startup-update-later');
        });
      }
    });

    test('"Atualizar agora" downloads, then installs; a failure shows its text and frees the buttons', async (t) => {
      const download = held();
      const s = await open(t, {
        replies: {
          'get-usuario-logado': ADMIN,
          'app-update-check': OFFER,
          'app-update-download': () => download.promise,
          'app-update-install': { err: '' },
        },
      });
      await waitUntil(async () => (await view(s.page)).modal, { timeoutMs: 5000, message: 'the modal' });
      await s.page.click('#btn-startup-update-now');
      let v = await view(s.page);
      assert.equal(v.status, 'Baixando e verificando integridade (SHA-256)...');
      assert.deepEqual(v.now, { label: 'Atualizar agora', disabled: true });
      assert.equal(v.later, true);
      await s.page.keyboard.press('Escape');
      assert.equal((await view(s.page)).modal, true);

      download.ok({ ...OFFER, phase: 'downloaded', totalBytes: 1572864 });
      await waitUntil(() => s.callsOf('app-update-install').some((c) => c.reply), { message: 'the install call' });
      await waitUntil(async () => (await view(s.page)).statusError, { message: 'the failure' });
      v = await view(s.page);
      assert.equal(v.status, 'Falha ao baixar ou iniciar a atualização.');
      assert.deepEqual(v.now, { label: 'Atualizar agora', disabled: false });
      assert.equal(v.later, false);
    });
  });
});
