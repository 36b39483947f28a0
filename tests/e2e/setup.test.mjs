// The terminal set-up page served by the real program.
//
// "joining a terminal" runs two programs, a shop server and a terminal, in a
// network namespace of the test's own: a pair of virtual interfaces carries
// the shop's addresses, so the server discovery sweeps a network that exists
// only here and nothing leaves the machine. The server's database port inside the
// namespace is relayed, through a Unix socket, to the Firebird server the
// tests use; the server provisions its own database there, and the terminal
// works on that database once it is paired.
//
// "set-up page" checks the page's own behaviour with the back end's answers
// given by the test (the discovery is always answered here: on the machine's
// own network it would sweep the real one).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openAnsweredWindow, recordViolations } from './support/answered-window.mjs';
import { findChromium, launchBrowser } from './support/browser.mjs';
import { FIREBIRD, adminPassword, portAnswers, privateDatabase } from './support/database.mjs';
import { useShell } from './support/hooks.mjs';
import { binaryMissing, openWindow, startShell, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const SETUP_PATH = '/screens/setup/setup.html';
const LOGIN_PATH = '/screens/login/login.html';
const RED = 'rgb(220, 53, 69)';
const REFUSED =
  'O Servidor não autorizou este terminal. Confira o código de autorização (válido por 2 minutos, para um ' +
  'único terminal) ou gere outro no computador Servidor.';

const status = (page) => page.$eval('#setup-status', (s) => ({ text: s.textContent, color: getComputedStyle(s).color }));
const statusText = (page) => page.$eval('#setup-status', (s) => s.textContent);
const buttonsDisabled = (page) => page.$$eval('#btn-connect, #btn-discover', (bs) => bs.map((b) => b.disabled));

// ---------------------------------------------------------------------------
// The shop's network and database, for the pairing test.

const TERMINAL_ADDRESS = '10.77.0.5';
const SERVER_ADDRESS = '10.77.0.40';

async function shopNetworkMissing() {
  if (missing) return missing;
  if (process.getuid() !== 0) return 'the network namespace and the database need root';
  try {
    execFileSync('unshare', ['--net', 'true'], { stdio: 'ignore' });
  } catch {
    return 'no network namespace can be made here (unshare --net)';
  }
  if (!adminPassword()) return 'no Firebird administrator password (QV_TEST_FB_PASSWORD or Debian\'s SYSDBA.password)';
  if (!(await portAnswers(FIREBIRD.port, FIREBIRD.host))) return `no Firebird server on ${FIREBIRD.host}:${FIREBIRD.port}`;
  return null;
}

// Inside the namespace: the database port on every address, each connection
// carried to the Unix socket named by the first argument.
const RELAY = `
const net = require('net');
const socket = process.argv[1];
net.createServer((inner) => {
  const outer = net.connect(socket);
  for (const [a, b] of [[inner, outer], [outer, inner]]) {
    a.pipe(b);
    a.on('error', () => b.destroy());
    a.on('close', () => b.destroy());
  }
}).listen(3050, '0.0.0.0', () => console.log('READY'));
`;

function splice(a, b) {
  for (const [x, y] of [[a, b], [b, a]]) {
    x.pipe(y);
    x.on('error', () => y.destroy());
    x.on('close', () => y.destroy());
  }
}

// The namespace lives as long as its first process, the relay.
async function startShopNetwork(dir) {
  const socketPath = path.join(dir, 'firebird.sock');
  const bridge = net.createServer((inner) => splice(inner, net.connect(FIREBIRD.port, FIREBIRD.host)));
  await new Promise((resolve, reject) => bridge.once('error', reject).listen(socketPath, resolve));
  const script = [
    'set -e',
    'ip link set lo up',
    // The other end stays unanswered: probes of other hosts time out.
    'ip link add qv0 type veth peer name qv1',
    'ip link set qv1 up',
    'ip link set qv0 up',
    `ip addr add ${TERMINAL_ADDRESS}/24 dev qv0`,
    `ip addr add ${SERVER_ADDRESS}/24 dev qv0`,
    'ip route add default via 10.77.0.1 dev qv0',
    'exec "$0" -e "$1" "$2"',
  ].join('\n');
  const holder = spawn('unshare', ['--net', '--', 'sh', '-c', script, process.execPath, RELAY, socketPath], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  holder.stderr.on('data', (d) => (errors += d));
  try {
    await new Promise((resolve, reject) => {
      holder.stdout.on('data', (d) => String(d).includes('READY') && resolve());
      holder.once('exit', (code) => reject(new Error(`the namespace did not come up (code ${code}): ${errors}`)));
    });
  } catch (error) {
    bridge.close();
    throw error;
  }
  // An aborted run must not leave the namespace behind.
  const kill = () => holder.exitCode === null && holder.kill('SIGKILL');
  process.on('exit', kill);
  const launcher = ['nsenter', `--net=/proc/${holder.pid}/ns/net`, '--'];
  const chromium = path.join(dir, 'chromium-in-namespace');
  writeFileSync(chromium, `#!/bin/sh\nexec ${launcher.join(' ')} '${findChromium()}' "$@"\n`);
  chmodSync(chromium, 0o755);
  return {
    launcher,
    chromium,
    async stop() {
      process.off('exit', kill);
      if (holder.exitCode === null) {
        const gone = new Promise((resolve) => holder.once('exit', resolve));
        holder.kill('SIGTERM');
        await gone;
      }
      await new Promise((resolve) => bridge.close(resolve));
    },
  };
}

// The server's data, made by its own provisioning under names the test
// chose, so that they can be removed afterwards.
function shopDatabase(dir) {
  let folder = process.env.QV_TEST_DB_DIR;
  if (!folder) {
    folder = path.join(dir, 'db');
    mkdirSync(folder, { mode: 0o770 });
    execFileSync('chown', ['firebird:firebird', folder]);
    chmodSync(dir, 0o711);
  }
  const database = privateDatabase('setup', { folder, prefix: 'QVSETUP' });
  // The server reaches the database on its own network's port, relayed to the tests' server.
  const { QUINTAVELOR_DB_HOST, QUINTAVELOR_DB_PORT, ...serverEnv } = database.env;
  return { ...database, serverEnv };
}

// Calls of a page to the back end, with their answers, as the browser saw them.
function recordCalls(page) {
  const calls = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/__qv/ipc')) return;
    const { args } = JSON.parse(request.postData());
    const call = { channel: args.channel, data: args.data };
    calls.push(call);
    request
      .response()
      .then((response) => response && response.json())
      .then((reply) => (call.reply = reply))
      .catch(() => {});
  });
  return (channel) => calls.filter((c) => c.channel === channel);
}

const shopNetwork = await shopNetworkMissing();

describe('joining a terminal to its server', { skip: shopNetwork || false, timeout: 240_000 }, () => {
  let dir;
  let network;
  let database;
  let browser;
  let server;
  let terminal;
  let terminalData;

  const terminalFile = (...parts) => path.join(terminalData, ...parts);
  const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : null);

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'qv-setup-'));
    network = await startShopNetwork(dir);
    database = shopDatabase(dir);
    browser = await launchBrowser({ executablePath: network.chromium });
    server = await startShell({ env: database.serverEnv, launcher: network.launcher, timeoutMs: 30_000 });
    // A computer installed as a terminal that does not know its server yet.
    terminalData = path.join(dir, 'terminal');
    mkdirSync(path.join(terminalData, 'programdata', 'Quintavelor'), { recursive: true });
    writeFileSync(
      terminalFile('programdata', 'Quintavelor', 'install-config.json'),
      '{\n  "installRole": "terminal",\n  "serverHost": "127.0.0.1",\n  "version": 2\n}',
    );
    terminal = await startShell({
      launcher: network.launcher,
      env: {
        QUINTAVELOR_DB_FILE: database.file,
        ProgramData: terminalFile('programdata'),
        APPDATA: terminalFile('appdata'),
        LOCALAPPDATA: terminalFile('localappdata'),
      },
    });
  });
  after(async () => {
    await terminal?.stop();
    await server?.stop();
    await browser?.close();
    try {
      database?.drop();
    } finally {
      await network?.stop();
      if (dir) rmSync(dir, { recursive: true, force: true });
    }
  });

  // The server's administrator creates the first access, logs in and asks
  // for a code, as the back office's card does.
  async function codeShownOnServer() {
    const { context, page } = await openWindow(browser, server, 'main');
    try {
      await page.waitForSelector('#first-access:not([hidden])', { timeout: 150_000 });
      await page.fill('#fa-usuario', 'Gerente Loja');
      await page.fill('#fa-senha', 'segredo123');
      await page.fill('#fa-confirmar', 'segredo123');
      await page.click('#btn-salvar-acesso');
      await waitUntil(() => page.$eval('#nome', (s) => s.value === 'Gerente Loja').catch(() => false), {
        timeoutMs: 30_000,
        message: 'the login page with the new administrator',
      });
      await page.fill('#senha', 'segredo123');
      await page.click('#btn-entrar');
      await page.waitForURL((u) => u.pathname === '/app.html', { timeout: 30_000 });
      return await page.evaluate(() => window.api.invoke('create-terminal-pairing'));
    } finally {
      await context.close();
    }
  }

  test('finds the server, refuses a wrong code without saving, pairs with the right one', async (t) => {
    const { context, page } = await openWindow(browser, terminal, 'main');
    t.after(() => context.close());
    const callsOf = recordCalls(page);

    // The terminal's login page leads to the set-up page.
    await page.waitForSelector('#btn-config-terminal:not([hidden])');
    await page.click('#btn-config-terminal');
    await page.waitForURL((u) => u.pathname === SETUP_PATH);
    // No server known yet: the discovery starts by itself and finds the
    // server in the second batch of the sweep.
    await waitUntil(async () => (await statusText(page)).startsWith('Servidor localizado'), {
      timeoutMs: 20_000,
      message: 'the discovered server',
    });
    assert.equal(await page.$eval('#server-ip', (i) => i.value), SERVER_ADDRESS);
    assert.equal(
      await statusText(page),
      `Servidor localizado na rede (${SERVER_ADDRESS}). Digite o código de autorização gerado no Servidor.`,
    );
    assert.deepEqual(callsOf('discover-server').map((c) => c.reply), [{ ok: SERVER_ADDRESS }]);
    assert.equal(await page.$eval('#btn-back', (b) => b.hidden), true);
    assert.deepEqual(await buttonsDisabled(page), [false, false]);

    const { code, expiresAt } = await codeShownOnServer();
    assert.match(code, /^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);
    assert.ok(expiresAt > Date.now() + 60_000, `the code lives about 2 minutes: ${expiresAt}`);

    // A code the server did not give: nothing is saved, and the page says so.
    const configBefore = read(terminalFile('programdata', 'Quintavelor', 'install-config.json'));
    const wrong = code.replace(/^./, (c) => (c === '2' ? '3' : '2'));
    await page.fill('#pairing-code', wrong);
    await page.click('#btn-connect');
    await waitUntil(async () => (await statusText(page)).startsWith('Falha'), { timeoutMs: 20_000, message: 'the refusal' });
    assert.deepEqual(await status(page), { text: `Falha na autenticação: ${REFUSED}`, color: RED });
    assert.deepEqual(callsOf('test-and-save-connection').map((c) => c.data), [{ ip: SERVER_ADDRESS, pairingCode: wrong }]);
    assert.deepEqual(await buttonsDisabled(page), [false, false]);
    assert.equal(read(terminalFile('programdata', 'Quintavelor', 'install-config.json')), configBefore);
    assert.equal(read(terminalFile('appdata', 'Quintavelor', 'install-config.json')), null);
    for (const where of ['programdata', 'appdata'])
      assert.equal(existsSync(terminalFile(where, 'Quintavelor', 'firebird-app.json')), false, `no credentials in ${where}`);

    // The right code, typed loosely: the terminal is paired and saved, and
    // the login page it opens (the shell may send it there before the reply
    // arrives) lists the server's users.
    await page.fill('#pairing-code', `  ${code.toLowerCase()} `);
    await page.click('#btn-connect');
    await page.waitForURL((u) => u.pathname === LOGIN_PATH, { timeout: 20_000 });
    assert.deepEqual(callsOf('test-and-save-connection')[1].data, { ip: SERVER_ADDRESS, pairingCode: code.toLowerCase() });
    const saved = `{\n  "installRole": "terminal",\n  "serverHost": "${SERVER_ADDRESS}",\n  "version": 2\n}`;
    for (const where of ['programdata', 'appdata']) {
      assert.equal(read(terminalFile(where, 'Quintavelor', 'install-config.json')), saved, `install configuration in ${where}`);
      const credentials = read(terminalFile(where, 'Quintavelor', 'firebird-app.json'));
      assert.ok(credentials, `credentials in ${where}`);
      assert.ok(!credentials.includes(database.app.password), `the password is protected in ${where}`);
    }
    await waitUntil(async () => (await page.$$eval('#nome option', (os) => os.map((o) => o.value))).includes('Gerente Loja'), {
      timeoutMs: 30_000,
      message: "the server's users on the terminal's login page",
    });

    // Back on the set-up page, the saved server is filled in and nothing is searched.
    await page.click('#btn-config-terminal');
    await page.waitForURL((u) => u.pathname === SETUP_PATH);
    await waitUntil(async () => (await page.$eval('#server-ip', (i) => i.value)) === SERVER_ADDRESS, { message: 'the saved address' });
    assert.equal(await page.$eval('#btn-back', (b) => b.hidden), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pairing-code');
    assert.equal(callsOf('discover-server').length, 1);
  });
});

describe('set-up page', { skip: missing || false, timeout: 120_000 }, () => {
  let dir;
  before(() => {
    // A terminal that knows no server yet: it provisions nothing and starts no listener.
    dir = mkdtempSync(path.join(os.tmpdir(), 'qv-setup-page-'));
    mkdirSync(path.join(dir, 'programdata', 'Quintavelor'), { recursive: true });
    writeFileSync(
      path.join(dir, 'programdata', 'Quintavelor', 'install-config.json'),
      '{\n  "installRole": "terminal",\n  "serverHost": "127.0.0.1",\n  "version": 2\n}',
    );
  });
  const live = useShell(() => ({ env: { ProgramData: path.join(dir, 'programdata') } }));
  after(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // replies: { channel: value | { err } | (data) => either | promise }. Other
  // channels go to the program, except the discovery, which must be answered here.
  async function open(t, replies = {}, { fromLogin = false } = {}) {
    const consoleLines = [];
    const { page, context, calls, callsOf } = await openAnsweredWindow(t, live.browser, live.shell, replies, {
      initScripts: [[recordViolations]],
      beforeGoto: (p) => {
        p.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text(), script: m.location().url }));
      },
      unanswered: ['discover-server'],
    });
    t.after(() => {
      assert.deepEqual(calls.filter((c) => c.unanswered), [], 'every discovery is answered by the test');
    });
    if (fromLogin) {
      await page.waitForSelector('#btn-config-terminal:not([hidden])');
      await page.click('#btn-config-terminal');
      await page.waitForURL((u) => u.pathname === SETUP_PATH);
    } else {
      await page.goto(`${live.shell.origin}${SETUP_PATH}`);
    }
    return { page, context, calls, callsOf, consoleLines };
  }

  const nonces = (text) => [...text.matchAll(/'nonce-(\d+)'/g)].map((m) => m[1]);

  test('as the program serves it: a fresh style nonce each time, styles that apply, no policy violation', async (t) => {
    const { page, context, callsOf } = await open(t, { 'discover-server': null }, { fromLogin: true });
    const deliveries = [];
    for (let i = 0; i < 2; i += 1) {
      const response = await context.request.get(`${live.shell.origin}${SETUP_PATH}`);
      assert.equal(response.status(), 200);
      const policy = response.headers()['content-security-policy'];
      const body = await response.text();
      const styleSrc = policy.split(';').find((d) => d.trim().startsWith('style-src'));
      assert.equal(nonces(styleSrc).length, 1, styleSrc);
      assert.deepEqual([...body.matchAll(/<style nonce="(\d+)">/g)].map((m) => m[1]), nonces(styleSrc));
      deliveries.push(nonces(styleSrc)[0]);
    }
    assert.notEqual(deliveries[0], deliveries[1]);

    assert.equal(await page.title(), 'Autenticação de Terminal PDV');
    assert.deepEqual(
      await page.$$eval('#server-ip, #pairing-code', (is) => is.map((i) => [i.type, i.placeholder])),
      [['text', 'Ex: 192.168.1.100'], ['password', 'XXXX-XXXX-XXXX-XXXX']],
    );
    // The program's own configuration names no server: the search starts by itself.
    assert.deepEqual(callsOf('get-install-config').at(-1).reply, {
      ok: { installRole: 'terminal', serverHost: '127.0.0.1', version: 1 },
    });
    await waitUntil(async () => (await statusText(page)).startsWith('Nenhum'), { message: 'the empty search' });
    assert.deepEqual(await status(page), {
      text: 'Nenhum servidor encontrado automaticamente. Digite o IP do Servidor manualmente.',
      color: RED,
    });
    assert.equal(callsOf('discover-server').length, 1);
    assert.equal(callsOf('discover-server')[0].data, null);
    assert.equal(await page.$eval('#btn-back', (b) => b.hidden), true);
    assert.equal(await page.$eval('.app-window-bar', (b) => getComputedStyle(b).display), 'flex');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  test('the saved configuration decides the address, the search and the way back to the login', async (t) => {
    // [label, get-install-config reply, address filled in, searches, offers the way back]
    const cases = [
      ['a server', { installRole: 'server', serverHost: '127.0.0.1', version: 1 }, '', true, true],
      ['a terminal with its server', { installRole: 'terminal', serverHost: ' 10.0.0.9 ', version: 1 }, '10.0.0.9', false, true],
      ['an unreadable configuration', { err: 'configuração ilegível' }, '', true, false],
    ];
    for (const [label, config, address, searches, back] of cases) {
      const { page, callsOf, consoleLines } = await open(t, { 'get-install-config': config, 'discover-server': null });
      // Settled: the search told its empty result, or the code field waits.
      const settled = async () =>
        searches
          ? (await statusText(page)).startsWith('Nenhum servidor')
          : (await page.evaluate(() => document.activeElement.id)) === 'pairing-code';
      await waitUntil(settled, { message: `${label}: the page settled` });
      assert.equal(await page.$eval('#server-ip', (i) => i.value), address, label);
      assert.equal(callsOf('discover-server').length, searches ? 1 : 0, label);
      assert.equal(await page.$eval('#btn-back', (b) => !b.hidden && b.offsetParent !== null), back, label);
      const logged = consoleLines.filter(
        (l) => l.script.endsWith('/screens/setup/setup.js') && l.text.startsWith('Falha ao ler a configuração da instalação:'),
      );
      assert.deepEqual(logged.map((l) => l.type), 'err' in config ? ['error'] : [], label);
      if (back) {
        await page.click('#btn-back');
        await page.waitForURL((u) => u.pathname === LOGIN_PATH);
      }
    }
  });

  test('the search: buttons held while it runs, then the address, the refusal text or the fallback', async (t) => {
    const pending = [];
    const { page, callsOf } = await open(t, {
      'get-install-config': { installRole: 'terminal', serverHost: '127.0.0.1', version: 1 },
      'discover-server': () => new Promise((resolve) => pending.push(resolve)),
    });
    // [discover-server reply, status text, its colour, address field afterwards]
    const cases = [
      [' 192.168.1.40 ', 'Servidor localizado na rede (192.168.1.40). Digite o código de autorização gerado no Servidor.', 'rgb(0, 132, 67)', '192.168.1.40'],
      [null, 'Nenhum servidor encontrado automaticamente. Digite o IP do Servidor manualmente.', RED, '192.168.1.40'],
      [{ err: 'Rede indisponível.' }, 'Rede indisponível.', RED, '192.168.1.40'],
      [{ err: '' }, 'Falha ao procurar servidor na rede.', RED, '192.168.1.40'],
    ];
    for (const [n, [reply, text, color, address]] of cases.entries()) {
      // The first search starts by itself; the others from the button.
      if (n > 0) await page.click('#btn-discover');
      await waitUntil(() => pending.length === 1, { message: `search ${n + 1}` });
      assert.deepEqual(await status(page), { text: 'Procurando computador Servidor na rede local...', color: 'rgb(8, 72, 107)' });
      assert.deepEqual(await buttonsDisabled(page), [true, true]);
      // A submit meanwhile sends nothing.
      await page.$eval('#setup-form', (f) => f.requestSubmit());
      pending.shift()(reply);
      await waitUntil(async () => (await statusText(page)) === text, { message: `search ${n + 1}: ${text}` });
      assert.deepEqual(await status(page), { text, color });
      assert.deepEqual(await buttonsDisabled(page), [false, false]);
      assert.equal(await page.$eval('#server-ip', (i) => i.value), address);
    }
    assert.equal(callsOf('discover-server').length, cases.length);
    assert.deepEqual(callsOf('test-and-save-connection'), []);
  });

  test('connecting: the address is required, the reply is told, and success opens the login page', async (t) => {
    const pending = [];
    const { page, callsOf } = await open(t, {
      'get-install-config': { installRole: 'terminal', serverHost: '10.0.0.9', version: 1 },
      'test-and-save-connection': () => new Promise((resolve) => pending.push(resolve)),
    });
    await waitUntil(async () => (await page.$eval('#server-ip', (i) => i.value)) === '10.0.0.9', { message: 'the address' });

    await page.fill('#server-ip', '   ');
    await page.click('#btn-connect');
    assert.deepEqual(await status(page), { text: 'Por favor, informe o endereço IP do computador Servidor.', color: RED });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server-ip');
    assert.deepEqual(callsOf('test-and-save-connection'), []);

    await page.fill('#server-ip', ' 10.0.0.9 ');
    await page.fill('#pairing-code', ' abcd-efgh ');
    const refusals = [
      [{ success: false, message: 'Não foi possível resolver o endereço \'x\'.' }, "Falha na autenticação: Não foi possível resolver o endereço 'x'."],
      [{ success: false }, 'Falha na autenticação: verifique o endereço IP do Servidor e o código de autorização.'],
      [{ err: 'Falha ao gravar \'/x\': Permission denied' }, "Erro: Falha ao gravar '/x': Permission denied"],
      [{ err: '' }, 'Erro: Falha ao comunicar com o servidor.'],
    ];
    for (const [n, [reply, text]] of refusals.entries()) {
      await page.click('#btn-connect');
      await waitUntil(() => pending.length === 1, { message: `connection ${n + 1}` });
      assert.deepEqual(await status(page), {
        text: 'Testando a conexão com o Servidor e autorizando este terminal...',
        color: 'rgb(8, 72, 107)',
      });
      assert.deepEqual(await buttonsDisabled(page), [true, true]);
      await page.$eval('#setup-form', (f) => f.requestSubmit());
      pending.shift()(reply);
      await waitUntil(async () => (await statusText(page)) === text, { message: text });
      assert.deepEqual(await status(page), { text, color: RED });
      assert.deepEqual(await buttonsDisabled(page), [false, false]);
    }
    assert.deepEqual(
      callsOf('test-and-save-connection').map((c) => c.data),
      refusals.map(() => ({ ip: '10.0.0.9', pairingCode: 'abcd-efgh' })),
    );

    await page.click('#btn-connect');
    await waitUntil(() => pending.length === 1, { message: 'the last connection' });
    pending.shift()({ success: true, installRole: 'terminal', serverHost: '10.0.0.9' });
    await waitUntil(async () => (await statusText(page).catch(() => '')).startsWith('Terminal'), { message: 'the success text' });
    assert.deepEqual(await status(page), {
      text: 'Terminal autenticado e conectado com sucesso! Abrindo tela de login...',
      color: 'rgb(0, 132, 67)',
    });
    assert.deepEqual(await buttonsDisabled(page), [true, true]);
    // The success was on screen before the login page took its place.
    await page.waitForURL((u) => u.pathname === LOGIN_PATH);
    assert.equal(callsOf('test-and-save-connection').length, refusals.length + 1);
  });
});
