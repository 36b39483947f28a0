// The pages served by the real program in its headless mode: the splash's
// talk with the start-up, and the content security policy as the browser
// enforces it on every page the program serves.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { BASE_POLICY, UI_ROOT } from './support/browser.mjs';
import { useBrowser } from './support/hooks.mjs';
import { BINARY, binaryMissing, openWindow, startShell, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const SPLASH_TIMER_MS = 450;

// In the page: records every IPC call the shell's client makes, and reads the
// windows' state just before and just after "splash-ready" is answered, so the
// test can tell what that one request changed.
function recordIpc() {
  window.__ipc = [];
  const realFetch = window.fetch.bind(window);
  const now = () => performance.timeOrigin + performance.now();
  const windows = () => realFetch('/__qv/windows').then((r) => r.json());
  window.fetch = async function (input, init) {
    let channel = null;
    try {
      channel = JSON.parse(init && init.body).args.channel;
    } catch {
      return realFetch(input, init);
    }
    const entry = { channel, sentAt: now() };
    window.__ipc.push(entry);
    if (channel === 'splash-ready') entry.windowsBefore = await windows();
    const response = await realFetch(input, init);
    entry.reply = await response.clone().json();
    if (channel === 'splash-ready') {
      entry.windowsAfter = await windows();
      entry.answeredAt = now();
    }
    return response;
  };
}

function splashView(page) {
  return page.evaluate(() => ({
    version: document.getElementById('splash-version').textContent,
    percent: document.getElementById('splash-percent').textContent,
    status: document.getElementById('splash-status-text').textContent,
  }));
}

const ipcOf = (page, channel) =>
  page.evaluate((c) => window.__ipc.filter((e) => e.channel === c), channel);

// One raw request with exactly these headers (no cookie jar, no browser rules).
function raw(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.request({ host: u.hostname, port: u.port, method, path: u.pathname + u.search + u.hash, headers, setHost: !('Host' in headers) }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(10_000, () => req.destroy(new Error(`${method} ${url}: no answer`)));
    req.end(body);
  });
}

// The browser's hash source of every script file of ui/, worked out here
// from the files themselves.
function scriptHashes() {
  const out = new Set();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.name.endsWith('.js')) {
        const text = readFileSync(file, 'utf8').replace(/\r\n/g, '\n');
        out.add(`'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`);
      }
    }
  };
  walk(UI_ROOT);
  return out;
}

const nonces = (text) => [...text.matchAll(/'nonce-(\d+)'/g)].map((m) => m[1]);

describe('real headless shell', { skip: missing || false, timeout: 60_000 }, () => {
  const live = useBrowser();

  describe('with a start-up that ended at once (no database)', () => {
    let shell;
    before(async () => {
      shell = await startShell();
      await waitUntil(async () => (await shell.ipc('get-startup-status')).ok.finished, { message: 'the end of the start-up' });
    });
    after(async () => {
      await shell?.stop();
    });

    test('the splash shows the final record, polls no more and is not shown', async (t) => {
      const { context, page } = await openWindow(live.browser, shell, 'splash', { initScripts: [[recordIpc]] });
      t.after(() => context.close());
      const final = (await shell.ipc('get-startup-status')).ok;

      await waitUntil(async () => (await ipcOf(page, 'splash-ready')).some((e) => e.windowsAfter),
        { message: 'the answer to "splash-ready"' });
      await waitUntil(async () => {
        const v = await splashView(page);
        // Without a database the start-up failed: the bar stops where it did.
        return v.version === 'v1.0.37' && v.percent === `${final.percent}%` && v.status === final.message;
      }, { message: 'the final record on the splash' });
      assert.ok(final.percent < 100, JSON.stringify(final));
      assert.equal(await page.$eval('#splash-error', (e) => (e.hidden ? null : e.textContent)), final.error);

      const polls = (await ipcOf(page, 'get-startup-status')).length;
      await page.waitForTimeout(3 * 220 + 100);
      assert.equal((await ipcOf(page, 'get-startup-status')).length, polls);

      const [ready, ...again] = await ipcOf(page, 'splash-ready');
      assert.equal(again.length, 0);
      // "splash-ready" after the end of the start-up shows nothing. A failed start-up's
      // splash may still be up for its cause (when the failure came after the 450 ms
      // timer, as on a loaded machine); that is not the answer's doing.
      assert.ok(!(ready.windowsAfter.splash?.visible && !ready.windowsBefore.splash?.visible), JSON.stringify(ready));
    });

    test('paths, fallbacks and types of the asset set as the program serves them', async () => {
      const cookie = { Cookie: `qv_token=${shell.token}` };
      const file = (rel) => readFileSync(path.join(UI_ROOT, rel));
      // [requested, file served, content type]
      const cases = [
        ['/', 'index.html', 'text/html; charset=utf-8'],
        ['/app.html?x=1#top', 'app.html', 'text/html; charset=utf-8'],
        ['/screens/login/login', 'screens/login/login.html', 'text/html; charset=utf-8'],
        ['/nao/existe', 'index.html', 'text/html; charset=utf-8'],
        ['/nao/existe.js', 'index.html', 'text/html; charset=utf-8'],
        ['/shared/ipc-bridge.js', 'shared/ipc-bridge.js', 'text/javascript; charset=utf-8'],
        ['/shared/css/theme.css', 'shared/css/theme.css', 'text/css; charset=utf-8'],
        ['/assets/logo.webp', 'assets/logo.webp', 'image/webp'],
        ['/assets/splash-bg.webp', 'assets/splash-bg.webp', 'image/webp'],
      ];
      const hashes = scriptHashes();
      for (const [requested, served, type] of cases) {
        const r = await raw(shell.origin + requested, { headers: cookie });
        assert.equal(r.status, 200, requested);
        assert.equal(r.headers['content-type'], type, requested);
        const policy = r.headers['content-security-policy'];
        if (!served.endsWith('.html')) {
          assert.deepEqual(r.body, file(served), requested);
          assert.equal(policy, undefined, requested);
          continue;
        }
        // A page: the shell's client first in the head, one nonce per style
        // element, the same in the markup and the header.
        const body = r.body.toString('utf8');
        const styles = (file(served).toString('utf8').match(/<style[\s>]/gi) || []).length;
        const marked = [...body.matchAll(/<style nonce="(\d+)"/g)].map((m) => m[1]);
        assert.equal(marked.length, styles, requested);
        assert.deepEqual(nonces(policy), marked, requested);
        assert.equal(body.replace('<script src="/__qv/client.js"></script>', '').replace(/ nonce="\d+"/g, ''),
          file(served).toString('utf8'), requested);
        // The configured policy, with the hash of every script file and the nonces.
        const directives = policy.split('; ');
        const scriptSrc = directives.find((d) => d.startsWith('script-src ')).split(' ');
        assert.deepEqual(scriptSrc.slice(0, 2), ['script-src', "'self'"], requested);
        assert.deepEqual(new Set(scriptSrc.slice(2)), hashes, requested);
        const configured = directives
          .map((d) => d.split(' ').filter((s) => !/^'(sha256|nonce)-/.test(s)).join(' '))
          .join('; ');
        assert.equal(configured, BASE_POLICY, requested);
      }
      assert.equal(BASE_POLICY.length, 190);

      // Two deliveries of a page with one style element: fresh nonces.
      const twice = [];
      for (let i = 0; i < 2; i += 1) {
        const r = await raw(`${shell.origin}/screens/setup/setup.html`, { headers: cookie });
        const [n] = nonces(r.headers['content-security-policy']);
        assert.deepEqual([...r.body.toString('utf8').matchAll(/<style nonce="(\d+)"/g)].map((m) => m[1]), [n]);
        twice.push(n);
      }
      assert.notEqual(twice[0], twice[1]);
    });

    test('refuses requests without the run\'s token or from a foreign host or origin', async () => {
      const port = new URL(shell.origin).port;
      const good = `qv_token=${shell.token}`;
      const ipcBody = JSON.stringify({ cmd: 'ipc_dispatch', args: { channel: 'get-app-version', data: null } });
      const ipc = (headers) => ({ method: 'POST', headers: { 'Content-Type': 'application/json', 'X-QV-IPC': '1', ...headers }, body: ipcBody });
      // [what, path, request, status]
      const cases = [
        ['no token', '/', { headers: {} }, 403],
        ['a wrong token', '/', { headers: { Cookie: `qv_token=${'0'.repeat(shell.token.length)}` } }, 403],
        ['a window address without its token', '/__qv/window/main', { headers: {} }, 403],
        ['a window address with a wrong token', `/__qv/window/main?token=${'f'.repeat(shell.token.length)}`, { headers: {} }, 403],
        ['a foreign host', '/', { headers: { Cookie: good, Host: `example.com:${port}` } }, 403],
        ['a foreign port in the host', '/', { headers: { Cookie: good, Host: '127.0.0.1:1' } }, 403],
        ['a foreign origin', '/__qv/ipc', ipc({ Cookie: good, Origin: 'http://example.com' }), 403],
        ['a command without its header', '/__qv/ipc', { method: 'POST', headers: { Cookie: good }, body: ipcBody }, 403],
        ['a command without the token', '/__qv/ipc', ipc({}), 403],
        ['the events without the token', '/__qv/events', { headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } }, 403],
        ['the window state without the token', '/__qv/windows', { headers: {} }, 403],
        ['the own origin', '/', { headers: { Cookie: good } }, 200],
        ['the own origin by name', '/', { headers: { Cookie: good, Host: `localhost:${port}` } }, 200],
        ['a command of the own origin', '/__qv/ipc', ipc({ Cookie: good, Origin: shell.origin }), 200],
      ];
      for (const [what, target, request, status] of cases) {
        const r = await raw(shell.origin + target, request);
        assert.equal(r.status, status, what);
        if (status === 403) assert.equal(r.body.toString('utf8'), 'Acesso negado.', what);
      }
      const opened = await raw(shell.windowUrl.main);
      assert.equal(opened.status, 302);
      assert.equal(opened.headers.location, '/screens/login/login.html');
      assert.ok(opened.headers['set-cookie'].some((c) => c.startsWith(`${good};`) && /HttpOnly/.test(c)));
      assert.deepEqual(JSON.parse((await raw(shell.origin + '/__qv/ipc', ipc({ Cookie: good }))).body), { ok: '1.0.37' });
    });

    test('the test file chooser does not exist without QV_TEST_FILE_CHOOSER=1; with it, it takes the token rules of a command', async () => {
      const good = `qv_token=${shell.token}`;
      const post = (headers, body = JSON.stringify({ path: '/tmp/logo.png' })) =>
        ({ method: 'POST', headers: { 'Content-Type': 'application/json', 'X-QV-IPC': '1', ...headers }, body });
      const off = await raw(`${shell.origin}/__qv/test/file-chooser`, post({ Cookie: good }));
      assert.deepEqual([off.status, off.body.toString('utf8')], [403, 'Acesso negado.']);

      const on = await startShell({ env: { QV_TEST_FILE_CHOOSER: '1' } });
      try {
        const at = `${on.origin}/__qv/test/file-chooser`;
        const cookie = `qv_token=${on.token}`;
        // [what, request, status, body]
        const cases = [
          ['no token', post({}), 403, 'Acesso negado.'],
          ['a wrong token', post({ Cookie: `qv_token=${'0'.repeat(on.token.length)}` }), 403, 'Acesso negado.'],
          ['a foreign origin', post({ Cookie: cookie, Origin: 'http://example.com' }), 403, 'Acesso negado.'],
          ['no command header', { method: 'POST', headers: { Cookie: cookie }, body: '{"path":"/tmp/a.png"}' }, 403, 'Acesso negado.'],
          ['neither a path nor a cancel', post({ Cookie: cookie }, '{"path":""}'), 400, null],
          ['a file', post({ Cookie: cookie }), 200, '{"queued":1}'],
          ['a cancel', post({ Cookie: cookie }, '{"canceled":true}'), 200, '{"queued":2}'],
          ['the state', { headers: { Cookie: cookie } }, 200, '{"asked":[],"queued":2}'],
        ];
        for (const [what, request, status, body] of cases) {
          const r = await raw(at, request);
          assert.equal(r.status, status, what);
          if (body !== null) assert.equal(r.body.toString('utf8'), body, what);
        }
      } finally {
        await on.stop();
      }
    });

    test('the bridge of a real page reaches the back end and brings back its text on a rejection', async (t) => {
      const { context, page } = await openWindow(live.browser, shell, 'main');
      t.after(() => context.close());
      const sent = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/__qv/ipc')) sent.push(JSON.parse(r.postData()).args);
      });
      const outcome = await page.evaluate(async () => ({
        version: await window.api.invoke('get-app-version'),
        spread: await window.api.invoke('get-app-version', 'a', undefined, 'b'),
        rejected: await window.api.invoke('abrir-caixa').then(() => null, (e) => [e instanceof Error, e.message]),
      }));
      assert.deepEqual(outcome, { version: '1.0.37', spread: '1.0.37', rejected: [true, 'Autenticação obrigatória.'] });
      assert.deepEqual(sent.filter((a) => ['get-app-version', 'abrir-caixa'].includes(a.channel)), [
        { channel: 'get-app-version', data: null },
        { channel: 'get-app-version', data: ['a', null, 'b'] },
        { channel: 'abrir-caixa', data: null },
      ]);
    });

    // Counts the policy violations of every document the context loads,
    // reported to the test as they happen (the index page reloads itself).
    async function openCounting() {
      const violations = [];
      const documents = [];
      const context = await live.browser.newContext();
      await context.exposeBinding('__qvViolation', (_source, v) => violations.push(v));
      await context.exposeBinding('__qvLoaded', (_source, d) => documents.push(d));
      await context.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () =>
          window.__qvLoaded({ page: location.pathname, text: document.body.textContent.trim() }));
        window.__violations = 0;
        document.addEventListener('securitypolicyviolation', (e) => {
          window.__violations += 1;
          window.__qvViolation({ directive: e.effectiveDirective, blocked: e.blockedURI, page: location.pathname });
        });
      });
      const page = await context.newPage();
      return { context, page, violations, documents };
    }

    test('the index page loads without a policy violation and forwards to the login page', async (t) => {
      const { context, page, violations, documents } = await openCounting();
      t.after(() => context.close());
      let loads = 0;
      page.on('load', () => (loads += 1));
      // The window address sets the token and opens the login page; the
      // index page itself forwards there at once.
      await page.goto(shell.windowUrl.main, { waitUntil: 'load' });
      const response = await page.goto(new URL('/', shell.windowUrl.main).href, { waitUntil: 'load' });
      assert.match(response.headers()['content-security-policy'] || '', /script-src 'self'/);
      await waitUntil(() => new URL(page.url()).pathname === '/screens/login/login.html' && loads >= 3,
        { message: 'the forward' });
      assert.deepEqual(violations, []);
    });

    test('the splash loads without a policy violation and refuses an inline script', async (t) => {
      const { context, page, violations } = await openCounting();
      t.after(() => context.close());
      await page.goto(shell.windowUrl.splash, { waitUntil: 'load' });
      await waitUntil(() => page.evaluate(() => document.getElementById('splash-version').textContent === 'v1.0.37'),
        { message: 'the splash to load' });
      assert.deepEqual(violations, []);

      await page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
      });
      await waitUntil(() => violations.length > 0, { message: 'the inline script\'s violation' });
      assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
      assert.equal(await page.evaluate(() => window.__violations), 1);
      assert.deepEqual(violations.map((v) => [v.directive, v.blocked]), [['script-src-elem', 'inline']]);
    });
  });

  test('serves on loopback only', () => {
    for (const address of ['0.0.0.0:0', '192.0.2.1:0', '[::1]:0', '127.0.0.2:0']) {
      const r = spawnSync(BINARY, [`--headless-ui=${address}`], { encoding: 'utf8', timeout: 15_000, stdio: ['ignore', 'pipe', 'pipe'] });
      assert.equal(r.status, 1, address);
      assert.equal(r.stdout, '', address);
      assert.match(r.stderr, /só atende no endereço local 127\.0\.0\.1/, address);
    }
  });

  // The page is ready before the program starts, so that its request can
  // beat the back end's own 450 ms splash timer.
  async function heldSplash() {
    const context = await live.browser.newContext();
    await context.addInitScript(recordIpc);
    const page = await context.newPage();
    const shell = await startShell({ holdStartup: true });
    const close = async () => {
      await context.close();
      await shell.stop();
    };
    try {
      await page.goto(shell.windowUrl.splash, { waitUntil: 'load' });
      const [ready] = await waitUntil(async () => {
        const calls = await ipcOf(page, 'splash-ready');
        return calls.length && calls[0].windowsAfter ? calls : null;
      }, { message: 'the answer to "splash-ready"' });
      return { context, page, shell, ready, close };
    } catch (error) {
      await close();
      throw error;
    }
  }

  test('the splash follows a start-up that is still running and asks for its window once', async (t) => {
    // On a busy machine the timer may show the window first; a few tries
    // give the page's own request its chance.
    let run;
    for (let attempt = 1; ; attempt += 1) {
      run = await heldSplash();
      const { ready, shell } = run;
      const answeredAfterMs = Math.round(ready.answeredAt - shell.readyAt);
      // Hidden just before the request and shown just after it: the request did it.
      if (!ready.windowsBefore.splash.visible) {
        if (answeredAfterMs >= SPLASH_TIMER_MS)
          t.diagnostic(`"splash-ready" answered ${answeredAfterMs} ms after the program announced itself`);
        break;
      }
      t.diagnostic(`try ${attempt}: the back end's timer showed the splash before the page asked (${answeredAfterMs} ms)`);
      if (attempt === 3) break;
      await run.close();
    }
    const { page, shell, ready } = run;
    t.after(run.close);

    assert.equal(new URL(page.url()).pathname, '/screens/splash/splash.html');
    const status = await shell.ipc('get-startup-status');
    assert.equal(status.ok.finished, false,
      'the start-up finished although the test held the program\'s standard error: that no longer holds it');
    assert.deepEqual(ready.reply, { ok: { success: true } });
    assert.equal(ready.windowsAfter.splash.visible, true);

    // What the page shows is the back end's own record.
    await waitUntil(async () => (await splashView(page)).version === 'v1.0.37', { message: 'the version v1.0.37' });
    const held = (await shell.ipc('get-startup-status')).ok;
    assert.deepEqual(await splashView(page), {
      version: 'v1.0.37',
      percent: `${Math.max(5, Math.round(held.percent))}%`,
      status: held.message,
    });

    shell.releaseStartup();
    const finished = await waitUntil(async () => {
      const s = (await shell.ipc('get-startup-status')).ok;
      return s.finished ? s : null;
    }, { message: 'the end of the start-up' });
    // A poll answered just before the finished event may still land after it
    // (replies are applied as they come), so only the percentage and the
    // failure are final here. Without a database the start-up failed: the
    // bar stops short of 100 % and the failure is shown.
    assert.ok(finished.percent < 100 && typeof finished.error === 'string', JSON.stringify(finished));
    await waitUntil(async () => (await splashView(page)).percent === `${finished.percent}%`
      && (await page.$eval('#splash-error', (e) => (e.hidden ? null : e.textContent))) === finished.error,
    { message: 'the final record on the splash' });

    // The finished record ends the polling: no poll for three more periods.
    const polls = (await ipcOf(page, 'get-startup-status')).length;
    await page.waitForTimeout(3 * 220 + 100);
    assert.equal((await ipcOf(page, 'get-startup-status')).length, polls);
    assert.equal((await ipcOf(page, 'splash-ready')).length, 1);

    // The hand-over closes the splash and shows the main window.
    const windows = await waitUntil(async () => {
      const w = await shell.windows();
      return !w.splash.exists && w.main.visible ? w : null;
    }, { message: 'the hand-over from the splash to the main window' });
    assert.equal(windows.splash.visible, false);
  });
});
