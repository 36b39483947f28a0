// The start-up as a new shop server meets a database server that refuses
// logins for a while: the real program, its splash and login pages, and a
// relay in front of the tests' Firebird server that takes connections and
// ends them at once until the test lets them through. The status must name
// the cause in Portuguese, the splash must show the failure, and the login
// page must come back by itself once a later cycle reaches the database.
// Also: a server whose Firebird listens on this computer only warns that the
// terminals cannot reach it.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, privateDatabase } from './support/database.mjs';
import { binaryMissing, openWindow, startShell, waitUntil } from './support/shell.mjs';
import { startRelay } from './support/tcp-relay.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');

// System texts the shop must never read: the C library's and the Firebird client's English.
const UNTRANSLATED = /No such file|Connection refused|Error reading|Unable to complete|timed out|Permission denied/;

async function finishedStatus(shell, timeoutMs) {
  return waitUntil(async () => {
    const s = await shell.ipc('get-startup-status');
    return s.ok?.finished ? s.ok : null;
  }, { timeoutMs, intervalMs: 200, message: 'the end of the start-up' });
}

const options = (page) => page.$$eval('#nome option', (os) => os.map((o) => o.textContent));
const message = (page) => page.$eval('#login-message', (m) => (m.hidden ? null : m.textContent));
// A mark that a reload of the page would lose.
const mark = (page) => page.evaluate(() => (window.__notReloaded = true));
const stillMarked = (page) => page.evaluate(() => window.__notReloaded === true);

describe('a start-up whose database refuses logins at first', { skip: noDatabase || false, timeout: 420_000 }, () => {
  let browser;
  let relay;
  let database;
  let shell = null;
  before(async () => {
    browser = await launchBrowser();
    relay = await startRelay(FIREBIRD);
    database = privateDatabase('recovery');
  });
  after(async () => {
    await shell?.stop();
    await relay?.stop();
    await browser?.close();
    database?.drop();
  });

  const start = async () => {
    // A test that failed half-way left its program running: it must not go on
    // (its maintenance cycle would start a Firebird server of its own).
    await shell?.stop();
    shell = null;
    relay.refuse();
    shell = await startShell({ env: { ...database.env, QUINTAVELOR_DB_PORT: String(relay.port) }, timeoutMs: 30_000 });
    const splash = await openWindow(browser, shell, 'splash');
    const main = await openWindow(browser, shell, 'main');
    return { splash, main };
  };

  test('a failed first provisioning: Portuguese cause, a splash that shows it, a login page that recovers', async () => {
    const { splash, main } = await start();
    const status = await finishedStatus(shell, 90_000);
    const port = relay.port;
    assert.match(status.error, new RegExp(
      `^Falha ao criar os usuários restritos do Firebird: o servidor Firebird na porta ${port} não aceitou a conexão ` +
      `\\(SQLSTATE 08\\d{3}\\)\\. Banco de dados indisponível em 127\\.0\\.0\\.1:${port}: `), JSON.stringify(status));
    assert.doesNotMatch(status.error, UNTRANSLATED);
    assert.equal(status.message, 'Não foi possível conectar ao banco de dados.');
    assert.ok(status.percent < 100, `the bar stops where the start-up failed: ${status.percent}`);
    assert.match(shell.stderr(), /\[Quintavelor Startup\] Conexão inicial pendente: Falha ao criar os usuários restritos/);

    // The splash says so, in red, and never reaches 100 %.
    const view = await waitUntil(() => splash.page.evaluate(() => {
      const error = document.getElementById('splash-error');
      if (error.hidden) return null;
      return {
        error: error.textContent,
        failed: document.getElementById('splash-root').classList.contains('splash--failed'),
        status: document.getElementById('splash-status-text').textContent,
        percent: document.getElementById('splash-percent').textContent,
      };
    }), { message: 'the failure on the splash' });
    assert.deepEqual(view, { error: status.error, failed: true, status: status.message, percent: `${status.percent}%` });
    mkdirSync(ARTIFACTS, { recursive: true });
    await splash.page.screenshot({ path: path.join(ARTIFACTS, 'startup-recovery-splash.png') });
    await splash.context.close();

    // The login page cannot list anybody yet, and says why (its own call
    // tries the database once more first: up to 15 s for the pool).
    await waitUntil(async () => (await message(main.page))?.includes(status.error), { timeoutMs: 60_000, intervalMs: 200, message: 'the cause on the login page' });
    assert.ok((await message(main.page)).startsWith('Não foi possível carregar os usuários. A lista aparece sozinha'));
    assert.deepEqual(await options(main.page), ['Lista indisponível']);
    await mark(main.page);

    // The server takes logins again: the maintenance cycle (15 s after the
    // start-up) provisions the database, and the page, never reloaded, leads
    // to the first access of the new, empty database.
    await relay.restore();
    await main.page.waitForSelector('#first-access:not([hidden])', { timeout: 240_000 });
    assert.equal(await stillMarked(main.page), true);
    assert.equal(await message(main.page), null);

    await main.page.fill('#fa-usuario', 'Maria Dias');
    await main.page.fill('#fa-senha', 'segredo1');
    await main.page.fill('#fa-confirmar', 'segredo1');
    await main.page.click('#btn-salvar-acesso');
    await waitUntil(() => main.page.$eval('#nome', (s) => s.value === 'Maria Dias').catch(() => false), { timeoutMs: 30_000, message: 'the new administrator' });
    await main.context.close();
    await shell.stop();
    shell = null;
  });

  test('a pool refused on a later start: the login page lists the users once the database answers', async () => {
    const { splash, main } = await start();
    await splash.context.close();
    const status = await finishedStatus(shell, 60_000);
    assert.match(status.error, new RegExp(
      `^Banco de dados indisponível em 127\\.0\\.0\\.1:${relay.port}: o servidor (recusou a conexão|não respondeu ou encerrou a conexão) \\(código Firebird \\d+\\)\\.$`),
    JSON.stringify(status));
    assert.doesNotMatch(status.error, UNTRANSLATED);
    await waitUntil(async () => (await options(main.page)).includes('Lista indisponível'), { timeoutMs: 60_000, intervalMs: 200, message: 'the unavailable list' });
    await mark(main.page);

    await relay.restore();
    await waitUntil(async () => (await options(main.page)).includes('Maria Dias'), { timeoutMs: 120_000, intervalMs: 250, message: 'the user list after the recovery' });
    assert.deepEqual(await options(main.page), ['Selecione um usuário', 'Maria Dias']);
    assert.equal(await stillMarked(main.page), true);
    assert.equal(await message(main.page), null);
    await main.page.screenshot({ path: path.join(ARTIFACTS, 'startup-recovery-login.png') });
    await main.context.close();
  });
});

describe('a server whose Firebird listens on this computer only', { skip: noDatabase || false, timeout: 180_000 }, () => {
  let browser;
  let relay;
  let dir;
  before(async () => {
    browser = await launchBrowser();
    // The program finds a server answering on the configured port (the
    // relay), so it starts none of its own.
    relay = await startRelay(FIREBIRD);
    dir = mkdtempSync(path.join(os.tmpdir(), 'qv-fbconf-'));
  });
  after(async () => {
    await relay?.stop();
    await browser?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const cases = [
    { name: 'Debian\'s own setting', conf: '#RemoteBindAddress =\nRemoteBindAddress = localhost\n', bind: 'localhost' },
    { name: 'a loopback address, later lines winning', conf: 'RemoteBindAddress = 192.168.0.10\nRemoteBindAddress = 127.0.0.1 # só aqui\n', bind: '127.0.0.1' },
    { name: 'every address', conf: 'RemoteBindAddress = localhost\nRemoteBindAddress =\n', bind: null },
    { name: 'the shop\'s network', conf: '# RemoteBindAddress = localhost\nRemoteBindAddress = 0.0.0.0\n', bind: null },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.bind ? 'the status and the pages warn' : 'no warning'}`, async (t) => {
      const conf = path.join(dir, `firebird-${cases.indexOf(c)}.conf`);
      writeFileSync(conf, c.conf);
      // No database for this program: the warning does not depend on one.
      const shell = await startShell({ env: { QUINTAVELOR_FIREBIRD_CONF: conf, QUINTAVELOR_DB_PORT: String(relay.port) } });
      t.after(() => shell.stop());
      const splash = await openWindow(browser, shell, 'splash');
      t.after(() => splash.context.close());
      const main = await openWindow(browser, shell, 'main');
      t.after(() => main.context.close());
      const status = await finishedStatus(shell, 60_000);
      const warningOf = (page, id) => page.$eval(`#${id}`, (w) => (w.hidden ? null : w.textContent));
      if (!c.bind) {
        assert.equal(status.warning, null);
        await waitUntil(async () => (await message(main.page)) !== null, { message: 'the login page settled' });
        assert.equal(await warningOf(main.page, 'login-warning'), null);
        return;
      }
      const expected =
        `O Firebird deste servidor atende só neste computador (RemoteBindAddress = ${c.bind} em ${conf}): os terminais não ` +
        `conseguem conectar na porta ${relay.port}. Altere RemoteBindAddress, reinicie o Firebird e libere a porta ${relay.port} no firewall.`;
      assert.equal(status.warning, expected);
      assert.match(shell.stderr(), /\[Quintavelor Startup\] Aviso: O Firebird deste servidor atende só neste computador/);
      assert.equal(await waitUntil(() => warningOf(splash.page, 'splash-warning'), { message: 'the splash warning' }), expected);
      assert.equal(await waitUntil(() => warningOf(main.page, 'login-warning'), { message: 'the login warning' }), expected);
    });
  }
});
