// The back office ("Gestão") on the real program and a database of its own:
// a provisioned shop server with its first administrator, users made through
// the program's own channels, the shell page opened as one of them with the
// back office shown, rows read back with isql, screenshots in
// $QV_TEST_ARTIFACTS, and the test file chooser (QV_TEST_FILE_CHOOSER=1) fed
// with the files a screen asks for. Every call of these pages goes to the
// real program: nothing here answers a channel.

import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { mkdirSync, writeFileSync } from 'node:fs';
import zlib from 'node:zlib';
import os from 'node:os';
import path from 'node:path';
import { queryRows } from './database.mjs';
import { provisionedShell } from './provisioned.mjs';
import { waitUntil } from './shell.mjs';
import { openShellPage } from './shell-page.mjs';

export const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
export const GESTAO_PATH = '/screens/gestao/gestao.html';
export const VIEWPORT = Object.freeze({ width: 1366, height: 768 });
export const ADMIN_LOGIN = Object.freeze({ nome: 'Admin', senha: 'admin123' });

// Runs in every frame: the directives of the content policy violations,
// whatever a page opens with alert(), and the users the back office announces.
export function recordViolations() {
  window.__violations = [];
  window.__alerts = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
  window.alert = (text) => window.__alerts.push(String(text));
  // The back office announces each user it loads to the screens in it.
  window.__userLoaded = [];
  window.addEventListener('gestao:user-loaded', (e) => window.__userLoaded.push(e.detail ? e.detail.nome : null));
}

// A TCP port nothing listens on at this moment.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
    probe.on('error', reject);
  });
}

// The program provisioned as a new shop server with its first administrator
// (ADMIN_LOGIN) and the test file chooser on. rows(sql) gives the rows with
// numbers as numbers; close() stops the program and drops the database.
export async function gestaoBackend(label, { env = {} } = {}) {
  // The terminal pairing listener gets a port of its own: the program's
  // default is one port for the whole machine, and test files run side by side.
  const pairingPort = await freePort();
  const { shell, database } = await provisionedShell(label, {
    firstAdmin: { username: ADMIN_LOGIN.nome, senha: ADMIN_LOGIN.senha },
    env: { QV_TEST_FILE_CHOOSER: '1', QUINTAVELOR_PAIRING_PORT: String(pairingPort), ...env },
  });
  const rows = (sql) => queryRows(database.file, sql).map((row) =>
    Object.fromEntries(Object.entries(row).map(([k, v]) => [k, typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v])));
  return {
    shell,
    database,
    pairingPort,
    rows,
    count: (table, where = '') => rows(`SELECT COUNT(*) AS N FROM ${table} ${where}`)[0].N,
    // Logs the program in as this user (the session user is the program's).
    async login(user) {
      const r = await shell.ipc('login', { nome: user.nome, senha: user.senha });
      assert.equal(r.ok?.success, true, `login of ${user.nome}: ${JSON.stringify(r)}`);
      return r.ok.user;
    },
    // Makes a user through the program's own channel, as the administrator;
    // { nome, senha, privilegio, permissoes, ...flags } as the screen sends it.
    async createUser(user) {
      await this.login(ADMIN_LOGIN);
      const r = await shell.ipc('create-user', user);
      assert.ok(r.ok && r.ok.id > 0, `create-user ${user.nome}: ${JSON.stringify(r)}`);
      return r.ok.id;
    },
    async close() {
      await shell?.stop();
      database?.drop();
    },
  };
}

// The shell page of the program, logged in as user ({ nome, senha }), with
// the back office shown at 1366 x 768 and its user loaded. Answers nothing,
// except the channels in replies (as openShellPage takes them), which a test
// names only where the program cannot answer for itself (a file dialog).
export async function openGestaoAs(t, browser, backend, user, { viewport = VIEWPORT, replies = {}, initScripts = [] } = {}) {
  const sessionUser = await backend.login(user);
  const s = await openShellPage(browser, backend.shell, { replies, initScripts: [[recordViolations], ...initScripts] });
  t.after(() => s.close());
  await s.page.setViewportSize(viewport);
  // Loaded machines (screen tests run side by side) take their time over the first page.
  // The reply alone is not enough: the shell applies the user's modules when
  // the page takes it, and moves a user without the back office to the first
  // module allowed, which would hide the frame opened before that.
  await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
    { timeoutMs: 30_000, message: 'the shell user' });
  await s.page.evaluate(() => window.switchModule('gestao'));
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith(GESTAO_PATH)), { timeoutMs: 30_000, message: 'the back office frame' });
  await frame.waitForLoadState('load');
  await waitUntil(() => frame.evaluate(() => !!window.Gestao && window.__gestaoUsuarioLogado !== undefined).catch(() => false),
    { timeoutMs: 30_000, message: 'the back office user' });
  const g = {
    ...s,
    frame,
    sessionUser,
    text: (selector) => frame.$eval(selector, (e) => e.textContent.trim()),
    value: (selector) => frame.$eval(selector, (e) => e.value),
    // What the cashier sees, whatever the attribute says: a display rule of the page can show a hidden box.
    shown: (selector) => frame.$eval(selector, (e) => e.getClientRects().length > 0).catch(() => false),
    // The sub-links drawn, by main tab: { configuracoes: ['dados-empresa', ...] }.
    subLinks: () => frame.evaluate(() => Object.fromEntries(
      Array.from(document.querySelectorAll('.main-nav-link:not([hidden])')).map((m) => [m.dataset.mainTab,
        Array.from(document.querySelectorAll(`#main-tab-content-${m.dataset.mainTab} .sub-nav-link`)).map((l) => l.dataset.tab)]))),
    pills: (tab) => frame.$$eval(`#tab-content-${tab} .mod-pill`, (ps) => ps.map((p) => p.dataset.pill)),
    // Shows a main tab, sub-tab or pill as a click on it does.
    async open(id) {
      const shown = await frame.evaluate((i) => window.Gestao.show(i), id);
      assert.equal(shown, true, `${id} is not shown to ${user.nome}`);
    },
    async click(selector) {
      await frame.click(selector);
    },
    // A button pressed from the keyboard (focus, Enter): for buttons the
    // notices may be sliding over at the bottom right, where a pointer
    // would hit the notice.
    async press(selector) {
      await frame.focus(selector);
      await s.page.keyboard.press('Enter');
    },
    toasts: () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent)),
    // Fails naming the notices that were shown instead.
    waitToast: async (message, timeoutMs = 10_000) => {
      const seen = new Set();
      try {
        return await waitUntil(async () => {
          const now = await g.toasts();
          now.forEach((x) => seen.add(x));
          return now.includes(message);
        }, { timeoutMs, message: `the notice "${message}"` });
      } catch (error) {
        // The calls the page made last tell a click that never arrived from
        // a reply that never came.
        const now = Date.now();
        const last = s.calls.slice(-3).map((c) => `${c.channel} ${c.answeredAt ? `answered after ${c.answeredAt - c.at} ms` : `unanswered for ${now - c.at} ms`}`);
        error.message += `; shown: ${JSON.stringify([...seen])}; last calls: ${JSON.stringify(last)}`;
        throw error;
      }
    },
    violations: () => frame.evaluate(() => window.__violations.slice()),
    alerts: () => frame.evaluate(() => window.__alerts.slice()),
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, `${name}.png`);
      await s.page.screenshot({ path: file });
      return file;
    },
  };
  return g;
}

function testEndpoint(shell, method, body) {
  return new Promise((resolve, reject) => {
    const headers = { Cookie: `qv_token=${shell.token}` };
    if (body !== undefined) Object.assign(headers, { 'Content-Type': 'application/json', 'X-QV-IPC': '1' });
    const req = http.request(`${shell.origin}/__qv/test/file-chooser`, { method, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text, json: () => JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The test file chooser of a program started with QV_TEST_FILE_CHOOSER=1:
// queue(path) makes the next "choose a file" dialog answer that file,
// queue(null) makes it answer cancelled; asked() lists the dialogs answered
// so far ({ title, purpose, extensions, answer }). With the queue empty a
// dialog answers cancelled.
export function fileChooser(shell) {
  return {
    async queue(file) {
      const r = await testEndpoint(shell, 'POST', JSON.stringify(file === null ? { canceled: true } : { path: file }));
      assert.equal(r.status, 200, r.text);
    },
    async asked() {
      const r = await testEndpoint(shell, 'GET');
      assert.equal(r.status, 200, r.text);
      return r.json().asked;
    },
    raw: (method, body) => testEndpoint(shell, method, body),
  };
}

// A real PNG file of width x height pixels in one colour ([r, g, b]), written
// to file: what a person picks as the company logo.
export function writePng(file, { width = 24, height = 16, rgb = [0, 132, 67] } = {}) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) for (let x = 0; x < width; x += 1) raw.set(rgb, y * (width * 3 + 1) + 1 + x * 3);
  writeFileSync(file, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]));
  return file;
}

// Makes the next call of channel fail with text before it reaches the
// program: how a test plays a save that the database refused.
export async function failNextCall(g, channel, text) {
  let pending = true;
  await g.page.route('**/__qv/ipc', async (route) => {
    const { args } = JSON.parse(route.request().postData());
    if (!pending || args.channel !== channel) return route.fallback();
    pending = false;
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ err: text }) });
  });
  return () => !pending;
}
