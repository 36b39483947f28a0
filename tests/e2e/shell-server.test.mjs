// The pages served by the real program in its headless mode: the splash's
// talk with the start-up, and the content security policy as the browser
// enforces it on every page the program serves.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { useBrowser } from './support/hooks.mjs';
import { binaryMissing, openWindow, startShell, waitUntil } from './support/shell.mjs';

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
        return v.version === 'v1.0.37' && v.percent === '100%' && v.status === final.message;
      }, { message: 'the final record on the splash' });

      const polls = (await ipcOf(page, 'get-startup-status')).length;
      await page.waitForTimeout(3 * 220 + 100);
      assert.equal((await ipcOf(page, 'get-startup-status')).length, polls);

      const [ready, ...again] = await ipcOf(page, 'splash-ready');
      assert.equal(again.length, 0);
      assert.equal(ready.windowsAfter.splash.visible, false);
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
    // (replies are applied as they come), so only the percentage is final here.
    assert.equal(finished.percent, 100);
    await waitUntil(async () => (await splashView(page)).percent === '100%', { message: 'the final record on the splash' });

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
