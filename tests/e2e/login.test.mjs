// The login page served by the real program. In "login page" the program runs
// without a database: the channels that need one fail with the program's own
// text, and the test answers them itself (page.route on the IPC address) where
// a database reply is wanted. In "from the first access to the shell page" the
// program provisions a database of its own on the tests' Firebird server and
// answers every call itself.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openAnsweredWindow, recordViolations } from './support/answered-window.mjs';
import { databaseMissing, privateDatabase } from './support/database.mjs';
import { useShell } from './support/hooks.mjs';
import { binaryMissing, openWindow, waitUntil } from './support/shell.mjs';
import { startupFinished } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const USERS = [{ NOME: 'Ana Souza' }, { NOME: 'Bruno Lima' }];
const SESSION = { id: 3, nome: 'Bruno Lima', privilegio: 'Vendedor', permConfig: false };

describe('login page', { skip: missing || false, timeout: 120_000 }, () => {
  const live = useShell();

  // replies: { channel: value | { err } | (data) => either | promise }; other channels go to the program.
  const open = (t, replies = {}) =>
    openAnsweredWindow(t, live.browser, live.shell, replies, { initScripts: [[recordViolations]] });

  const options = (page) => page.$$eval('#nome option', (os) => os.map((o) => [o.textContent, o.value]));
  const message = (page) => page.$eval('#login-message', (m) => (m.hidden ? null : m.textContent));

  test('a failed user list, as the program gives it, leaves the list unavailable and no policy violation', async (t) => {
    const real = await live.shell.ipc('get-login-users');
    assert.ok(typeof real.err === 'string' && real.err !== '', `the program answers without a database: ${JSON.stringify(real)}`);
    const { page, callsOf } = await open(t);
    await waitUntil(() => message(page), { message: 'the failure text' });
    // The list comes back by itself once the database answers; until then
    // the page says so, followed by the start-up's own cause once it is read.
    const status = (await live.shell.ipc('get-startup-status')).ok;
    const unavailable = 'Não foi possível carregar os usuários. A lista aparece sozinha assim que o banco de dados responder.';
    await waitUntil(async () => (await message(page)) === `${unavailable} ${status.error}`, { message: 'the start-up cause' });
    assert.deepEqual(await options(page), [['Lista indisponível', '']]);
    assert.deepEqual(callsOf('get-login-users').map((c) => c.reply), [{ err: real.err }]);
    // The program's install configuration is a server's: no terminal button.
    assert.equal(await page.$eval('#btn-config-terminal', (b) => b.hidden), true);
    assert.equal(await page.$eval('.app-window-bar', (b) => getComputedStyle(b).display), 'flex');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  test('logs in: wrong passwords counted per user, one login at a time, then close-login-window', async (t) => {
    let pending = null;
    const { page, callsOf } = await open(t, {
      'get-login-users': USERS,
      login: (data) => {
        if (data.senha === 'certa') {
          let resolve;
          const promise = new Promise((r) => (resolve = r));
          pending = { resolve };
          return promise;
        }
        return data.senha === 'sem-texto' ? { success: false } : { success: false, message: 'Usuário ou senha inválidos.' };
      },
      'close-login-window': { success: true },
    });
    await waitUntil(async () => (await options(page)).length === 3, { message: 'the user list' });
    assert.deepEqual(await options(page), [['Selecione um usuário', ''], ['Ana Souza', 'Ana Souza'], ['Bruno Lima', 'Bruno Lima']]);
    assert.equal(await page.$eval('#nome', (s) => s.value), '');

    await page.selectOption('#nome', 'Ana Souza');
    const esqueci = () => page.$eval('#btn-esqueci', (b) => !b.hidden && b.offsetParent !== null);
    for (let n = 1; n <= 5; n += 1) {
      await page.fill('#senha', n === 2 ? 'sem-texto' : 'errada');
      await page.click('#btn-entrar');
      await waitUntil(() => callsOf('login').length === n && callsOf('login')[n - 1].reply, { message: `login ${n}` });
      await waitUntil(async () => !(await page.$eval('#btn-entrar', (b) => b.disabled)), { message: 'the button back' });
      assert.equal(await message(page), 'Usuário ou senha inválidos.');
      assert.equal(await esqueci(), n >= 5, `recovery entry point after ${n} failures`);
    }
    assert.deepEqual(callsOf('login')[0].data, { nome: 'Ana Souza', senha: 'errada' });

    // Another user starts from nothing.
    await page.selectOption('#nome', 'Bruno Lima');
    assert.equal(await page.$eval('#senha', (i) => i.value), '');
    assert.equal(await message(page), null);
    assert.equal(await esqueci(), false);

    await page.fill('#senha', 'certa');
    await page.click('#btn-entrar');
    await waitUntil(() => pending, { message: 'the held login' });
    assert.equal(await page.$eval('#btn-entrar', (b) => b.disabled), true);
    // A second submit while the first is under way sends nothing.
    await page.$eval('#login-form', (f) => f.requestSubmit());
    assert.equal(callsOf('login').length, 6);
    assert.deepEqual(callsOf('close-login-window'), []);
    pending.resolve({ success: true, user: SESSION });
    await waitUntil(() => callsOf('close-login-window').length === 1, { message: 'close-login-window' });
    assert.deepEqual(callsOf('login')[5].data, { nome: 'Bruno Lima', senha: 'certa' });
    assert.equal(callsOf('login').length, 6);
  });

  test('a failed login call shows the communication error; a single user is preselected', async (t) => {
    const { page } = await open(t, { 'get-login-users': [{ NOME: 'Ana Souza' }], login: { err: 'falha ao obter conexão' } });
    await waitUntil(async () => (await page.$eval('#nome', (s) => s.value)) === 'Ana Souza', { message: 'the preselection' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'senha');
    await page.fill('#senha', 'x');
    await page.click('#btn-entrar');
    await waitUntil(() => message(page), { message: 'the failure text' });
    assert.equal(await message(page), 'Erro ao tentar comunicar com o sistema.');
    assert.equal(await page.$eval('#btn-entrar', (b) => b.disabled), false);
  });

  test('the recovery entry point shows the text of its failed call in the login line', async (t) => {
    const real = await live.shell.ipc('recovery-info');
    assert.ok(typeof real.err === 'string' && real.err !== '', `recovery-info fails here: ${JSON.stringify(real)}`);
    const { page, callsOf } = await open(t, { 'get-login-users': USERS, login: { success: false } });
    await waitUntil(async () => (await options(page)).length === 3, { message: 'the user list' });
    await page.selectOption('#nome', 'Ana Souza');
    for (let n = 1; n <= 5; n += 1) {
      await page.fill('#senha', 'errada');
      await page.click('#btn-entrar');
      await waitUntil(() => callsOf('login').length === n && callsOf('login')[n - 1].reply, { message: `login ${n}` });
    }
    await page.click('#btn-esqueci');
    await waitUntil(async () => (await message(page)) === real.err, { message: 'the recovery failure' });
    assert.equal(await page.$eval('#recovery-panel', (p) => p.hidden), true);
    assert.equal(await page.$eval('#login-form', (f) => f.hidden), false);
    assert.deepEqual(callsOf('recovery-info').map((c) => c.reply), [{ err: real.err }]);
  });

  test('an empty list leads to the first access, which creates and binds the administrator', async (t) => {
    let saveReply = null;
    const replies = {
      'get-login-users': [],
      'complete-first-access': () => saveReply,
      'get-first-admin-recovery-state': null,
      'list-initial-admins': [{ ID: 1, NOME: 'Outro' }, { ID: 4, NOME: 'Maria Dias' }],
      'mark-first-admin-recovery': { success: true },
    };
    const { page, callsOf } = await open(t, replies);
    await page.waitForSelector('#first-access:not([hidden])');
    assert.equal(await page.$eval('#login-section', (s) => s.hidden), true);
    assert.equal(await page.$eval('#first-access-notice', (n) => n.textContent), 'Nenhum usuário cadastrado. Conclua a configuração inicial.');

    await page.fill('#fa-usuario', '  Maria Dias  ');
    await page.fill('#fa-senha', 'segredo1');
    await page.fill('#fa-confirmar', 'segredo2');
    await page.click('#btn-salvar-acesso');
    assert.equal(await page.$eval('#first-access-message', (m) => m.textContent), 'As senhas não conferem.');
    assert.deepEqual(callsOf('complete-first-access'), []);

    // The program's own refusal comes through as it is and the button comes back.
    delete replies['complete-first-access'];
    await page.fill('#fa-confirmar', 'segredo1');
    await page.click('#btn-salvar-acesso');
    await waitUntil(() => callsOf('complete-first-access')[0]?.reply, { message: 'the real save' });
    const realError = callsOf('complete-first-access')[0].reply.err;
    assert.ok(typeof realError === 'string' && realError !== '');
    await waitUntil(async () => (await page.$eval('#first-access-message', (m) => m.textContent)) === realError, { message: 'the failure text' });
    assert.equal(await page.$eval('#btn-salvar-acesso', (b) => b.disabled), false);
    assert.deepEqual(callsOf('complete-first-access')[0].data, { username: 'Maria Dias', senha: 'segredo1' });
    // A refusal without a text gets the page's own words.
    replies['complete-first-access'] = { err: '' };
    await page.click('#btn-salvar-acesso');
    await waitUntil(async () => (await page.$eval('#first-access-message', (m) => m.textContent)) === 'Não foi possível salvar o acesso.',
      { message: 'the fallback text' });
    assert.equal(await page.$eval('#btn-salvar-acesso', (b) => b.disabled), false);

    replies['complete-first-access'] = { success: true };
    replies['get-login-users'] = [{ NOME: 'Maria Dias' }];
    await page.click('#btn-salvar-acesso');
    // The page reloads itself: reads during the navigation simply try again.
    await waitUntil(() => page.$eval('#nome', (s) => s.value === 'Maria Dias').catch(() => false), { message: 'the login page again' });
    assert.deepEqual(
      callsOf('mark-first-admin-recovery').map((c) => c.data),
      [{ userId: 4 }],
    );
    const order = ['get-first-admin-recovery-state', 'list-initial-admins', 'mark-first-admin-recovery'].map((c) => callsOf(c).length);
    assert.deepEqual(order, [1, 1, 1]);
    assert.equal(await page.$eval('#first-access', (s) => s.hidden), true);
  });

  // Last: the close button closes the program's main window.
  test('the window bar drives the real window through window-control', async (t) => {
    const { page, callsOf } = await open(t);
    const before = (await live.shell.windows()).main;
    assert.equal(before.fullscreen, true);
    await page.click('[data-window-action="toggle-fullscreen"]');
    await waitUntil(async () => (await live.shell.windows()).main.fullscreen === false, { message: 'fullscreen off' });
    await page.click('[data-window-action="minimize"]');
    await waitUntil(async () => (await live.shell.windows()).main.minimized === true, { message: 'minimized' });
    await waitUntil(() => callsOf('window-control').filter((c) => c.reply).length === 2, { message: 'both replies' });
    assert.deepEqual(callsOf('window-control').map((c) => [c.data, c.reply.ok?.success]), [
      ['toggle-fullscreen', true],
      ['minimize', true],
    ]);
    // Closing the main window ends the program, so its answer may never come.
    await page.click('[data-window-action="close"]');
    await waitUntil(() => callsOf('window-control').length === 3, { message: 'the close request' });
    assert.equal(callsOf('window-control')[2].data, 'close');
  });
});

describe('from the first access to the shell page, on a real database', { skip: noDatabase || false, timeout: 240_000 }, () => {
  let database;
  const live = useShell(() => {
    database = privateDatabase('login');
    return { env: database.env, timeoutMs: 30_000 };
  });
  after(() => database?.drop());
  before(async () => {
    const { shell } = live;
    // Provisioning and the schema upgrade come first, as on a new shop server.
    const status = await startupFinished(shell);
    assert.equal(status.percent, 100);
  });

  const message = (page) => page.$eval('#login-message', (m) => (m.hidden ? null : m.textContent));
  const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent, id);
  const badge = async (page) => [await text(page, 'label-user-name'), await text(page, 'label-user-role'), await text(page, 'avatar-initial')];
  const visibleModules = (page) =>
    page.evaluate(() => Array.from(document.querySelectorAll('.side-tab')).filter((b) => !b.hidden).map((b) => b.dataset.module));
  const activeModule = (page) => page.evaluate(() => document.querySelector('.side-tab.active')?.dataset.module);

  test('the first access creates the administrator, who logs in to the shell; a second user sees only its modules', async (t) => {
    const calls = [];
    const { context, page } = await openWindow(live.browser, live.shell, 'main', {
      beforeGoto: (p) =>
        p.context().route(`${live.shell.origin}/__qv/ipc`, async (route) => {
          const { args } = JSON.parse(route.request().postData());
          const call = { channel: args.channel };
          calls.push(call);
          try {
            const response = await route.fetch();
            call.reply = await response.json();
            return await route.fulfill({ response });
          } catch {
            // A call still on its way when its document goes (the login
            // page navigating to the shell, or the test closing the window)
            // has nobody to answer; what the page needed from it, the
            // assertions below check.
          }
        }).then(() => {}),
    });
    t.after(() => context.close());
    const callsOf = (channel) => calls.filter((c) => c.channel === channel);

    // An empty database: the login page leads to the first access.
    await page.waitForSelector('#first-access:not([hidden])', { timeout: 15_000 });
    await page.fill('#fa-usuario', 'Maria Dias');
    await page.fill('#fa-senha', 'segredo1');
    await page.fill('#fa-confirmar', 'segredo1');
    await page.click('#btn-salvar-acesso');
    await waitUntil(() => page.$eval('#nome', (s) => s.value === 'Maria Dias').catch(() => false), { message: 'the login page with the new administrator' });
    assert.deepEqual(callsOf('mark-first-admin-recovery').map((c) => c.reply), [{ ok: { success: true } }]);

    await page.fill('#senha', 'errada');
    await page.click('#btn-entrar');
    await waitUntil(() => message(page), { message: 'the refusal' });
    assert.equal(await message(page), 'Usuário ou senha inválidos.');

    await page.fill('#senha', 'segredo1');
    await page.click('#btn-entrar');
    await page.waitForURL((u) => u.pathname === '/app.html', { timeout: 15_000 });
    await waitUntil(async () => (await text(page, 'label-user-name')) === 'Maria Dias', { message: 'the badge' });
    assert.deepEqual(await badge(page), ['Maria Dias', 'Administrador', 'M']);
    assert.deepEqual(await visibleModules(page), ['pdv', 'os', 'gestao', 'fiscal', 'food']);
    assert.equal(await activeModule(page), 'pdv');
    assert.deepEqual(callsOf('close-login-window').map((c) => 'ok' in c.reply), [true]);

    // The administrator makes a user without the checkout and without back-office rights.
    const created = await live.shell.ipc('create-user', {
      nome: 'Caio Prado',
      senha: 'caixa123',
      privilegio: 'Vendedor',
      permissoes: {
        pdv: { vendas: false, abrir_fechar_caixa: false },
        os: { gerenciar: true },
        fiscal: { emitir: true },
        food: { delivery: true },
        gestao: { cadastros: { clientes: false } },
      },
    });
    assert.deepEqual(created, { ok: { id: 2 } });

    await page.click('#btn-switch-user');
    await page.waitForURL((u) => u.pathname === '/screens/login/login.html', { timeout: 15_000 });
    assert.equal(callsOf('logout').length, 1);
    await waitUntil(() => page.$$eval('#nome option', (os) => os.length === 3).catch(() => false), { message: 'both users' });
    await page.selectOption('#nome', 'Caio Prado');
    await page.fill('#senha', 'caixa123');
    await page.click('#btn-entrar');
    await page.waitForURL((u) => u.pathname === '/app.html', { timeout: 15_000 });
    await waitUntil(async () => (await text(page, 'label-user-name')) === 'Caio Prado', { message: 'the second badge' });
    assert.deepEqual(await badge(page), ['Caio Prado', 'Vendedor', 'C']);
    assert.deepEqual(await visibleModules(page), ['os', 'fiscal', 'food']);
    await waitUntil(async () => (await activeModule(page)) === 'os', { message: 'the first module it may use' });
  });

  test('five wrong passwords: the page tells the wait the program answers, and after it the right one logs in', async (t) => {
    const { shell } = live;
    // The administrator of the first test makes the user; a password longer
    // than bcrypt reads is refused before that.
    assert.equal((await shell.ipc('login', { nome: 'Maria Dias', senha: 'segredo1' })).ok?.success, true);
    assert.deepEqual(await shell.ipc('create-user', { nome: 'Dora Reis', senha: 'x'.repeat(73) }), {
      err: 'A senha pode ter no máximo 72 bytes (cada letra acentuada conta como 2).',
    });
    assert.ok((await shell.ipc('create-user', { nome: 'Dora Reis', senha: 'balcao1' })).ok?.id > 0);
    await shell.ipc('logout');

    const { context, page } = await openWindow(live.browser, shell, 'main');
    t.after(() => context.close());
    await waitUntil(() => page.$$eval('#nome option', (os) => os.some((o) => o.value === 'Dora Reis')).catch(() => false), {
      message: 'the new user in the list',
    });
    await page.selectOption('#nome', 'Dora Reis');
    const attempt = async (senha) => {
      await page.fill('#senha', senha);
      await page.click('#btn-entrar');
      await waitUntil(async () => !(await page.$eval('#btn-entrar', (b) => b.disabled)) && (await message(page)), {
        message: `the reply to ${senha}`,
      });
      return message(page);
    };
    for (let n = 1; n <= 5; n += 1) assert.equal(await attempt('errada'), 'Usuário ou senha inválidos.', `attempt ${n}`);
    const fifth = Date.now();
    // The 6th waits, and so does the right password typed at once.
    assert.equal(await attempt('errada'), 'Muitas tentativas. Aguarde 2 segundos.');
    assert.equal(await attempt('balcao1'), 'Muitas tentativas. Aguarde 2 segundos.');
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'login-too-many-attempts.png') });
    assert.equal(page.url().endsWith('/screens/login/login.html'), true);

    // The wait is the behaviour under test: it has to pass for real.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, fifth + 2_100 - Date.now())));
    await page.fill('#senha', 'balcao1');
    await page.click('#btn-entrar');
    await page.waitForURL((u) => u.pathname === '/app.html', { timeout: 15_000 });
    await waitUntil(async () => (await text(page, 'label-user-name')) === 'Dora Reis', { message: 'the badge' });
  });
});
