// The splash page in Chromium, against a stand-in for the shell's interface.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ORIGIN, fakeShell, serveUi } from './support/browser.mjs';
import { useBrowser } from './support/hooks.mjs';

const SPLASH = `${ORIGIN}/screens/splash/splash.html`;

const live = useBrowser();

// In the page: when the reveal's fallback timer was set and fired, when the
// picture's decoding settled, the time of every animation frame, and the
// periods of the intervals set with the ticks they have run.
function recordReveal() {
  window.__reveal = { frames: [], periods: [], ticks: 0 };
  const realSetInterval = window.setInterval;
  window.setInterval = function (fn, ms, ...rest) {
    window.__reveal.periods.push(ms);
    return realSetInterval.call(window, () => {
      window.__reveal.ticks += 1;
      fn(...rest);
    }, ms);
  };
  const realSetTimeout = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (ms === 250 && window.__reveal.timerSetAt === undefined) {
      window.__reveal.timerSetAt = performance.now();
      return realSetTimeout.call(window, () => {
        window.__reveal.timerFiredAt = performance.now();
        fn(...rest);
      }, ms);
    }
    return realSetTimeout.call(window, fn, ms, ...rest);
  };
  const realFrame = window.requestAnimationFrame;
  window.requestAnimationFrame = (cb) =>
    realFrame.call(window, (ts) => {
      window.__reveal.frames.push(performance.now());
      cb(ts);
    });
  const realDecode = HTMLImageElement.prototype.decode;
  HTMLImageElement.prototype.decode = function () {
    const settled = () => (window.__reveal.decodedAt = performance.now());
    return realDecode.call(this).then(
      (v) => (settled(), v),
      (e) => {
        settled();
        throw e;
      }
    );
  };
}

async function openSplash(t, { shellConfig = {}, overrides = {}, init = [], shell = true } = {}) {
  const context = await live.browser.newContext();
  t.after(() => context.close());
  if (shell) await context.addInitScript(fakeShell, shellConfig);
  for (const [script, arg] of init) await context.addInitScript(script, arg);
  await serveUi(context, { overrides });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(SPLASH, { waitUntil: 'domcontentloaded' });
  return { page, pageErrors };
}

const view = (page) =>
  page.evaluate(() => ({
    version: document.getElementById('splash-version').textContent,
    status: document.getElementById('splash-status-text').textContent,
    percent: document.getElementById('splash-percent').textContent,
    bar: document.getElementById('splash-progress-bar').getAttribute('aria-valuenow'),
    fill: document.getElementById('splash-progress-fill').style.width,
  }));

const shown = (percent, status, version) => ({ version, status, percent: `${percent}%`, bar: String(percent), fill: `${percent}%` });

const callsOf = (page, channel) =>
  page.evaluate((c) => window.__fakeShell.calls.filter((x) => x.channel === c).map((x) => x.at), channel);

// The polls answer with an empty record unless a test says otherwise.
const quietPolls = { replies: { 'get-startup-status': {} } };

describe('splash', () => {
  test('starts with its first contents', async (t) => {
    const { page } = await openSplash(t, { shellConfig: quietPolls });
    const first = await page.evaluate(() => {
      const root = document.getElementById('splash-version').closest('[role="status"]');
      const bar = document.getElementById('splash-progress-bar');
      const fill = document.getElementById('splash-progress-fill');
      return {
        live: root && root.getAttribute('aria-live'),
        bar: [bar.getAttribute('role'), bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax')],
        fillShare: Math.round((fill.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 100),
        background: getComputedStyle(root).backgroundImage,
      };
    });
    assert.deepEqual({ ...first, background: /splash-bg\.webp/.test(first.background) }, {
      live: 'polite',
      bar: ['progressbar', '0', '100'],
      fillShare: 5,
      background: true,
    });
    assert.deepEqual(await view(page), shown(5, 'Inicializando Quintavelor...', 'Quintavelor'));
  });

  test('applies each progress report by its rules', async (t) => {
    const { page } = await openSplash(t, { shellConfig: quietPolls });
    await page.waitForFunction(() => window.__fakeShell.listeners.some((l) => l.name === 'startup-progress'));
    const start = 'Inicializando Quintavelor...';
    const connecting = 'Conectando ao banco de dados...';
    const steps = [
      [null, shown(5, start, 'Quintavelor')],
      ['texto', shown(5, start, 'Quintavelor')],
      [{ percent: 3 }, shown(5, start, 'Quintavelor')],
      [{ percent: '50' }, shown(5, start, 'Quintavelor')],
      [{ percent: Infinity }, shown(5, start, 'Quintavelor')],
      [{ percent: NaN }, shown(5, start, 'Quintavelor')],
      [{ percent: 67.6, message: connecting }, shown(68, connecting, 'Quintavelor')],
      [{ percent: 40, message: '   ' }, shown(68, connecting, 'Quintavelor')],
      [{ version: '  1.0.37 ' }, shown(68, connecting, 'v1.0.37')],
      [{ version: ' ', message: '' }, shown(68, connecting, 'v1.0.37')],
      [{ percent: 150 }, shown(100, connecting, 'v1.0.37')],
    ];
    for (const [payload, expected] of steps) {
      await page.evaluate((p) => window.__fakeShell.deliver('startup-progress', p), payload);
      assert.deepEqual(await view(page), expected, JSON.stringify(payload));
    }
  });

  test('polls at once and every 220 ms, goes on after a failed poll and stops at the finished report', async (t) => {
    const init = [[recordReveal], [() => {
      let n = 0;
      window.__pollTicks = [];
      window.__fakeShell.handlers['get-startup-status'] = () => {
        n += 1;
        window.__pollTicks.push(window.__reveal.ticks);
        if (n === 2) return Promise.reject('Aplicativo iniciando.');
        return { percent: 10 * n, message: `Passo ${n}`, finished: n === 4, version: '1.0.37' };
      };
    }]];
    const { page } = await openSplash(t, { init });
    await page.waitForFunction(() => window.__fakeShell.calls.filter((c) => c.channel === 'get-startup-status').length >= 4);
    await page.waitForTimeout(3 * 220 + 100);
    const polls = await callsOf(page, 'get-startup-status');
    assert.equal(polls.length, 4, 'no poll after the finished record');
    // One interval of 220 ms; the first poll before its first tick, then one poll a tick.
    assert.deepEqual(await page.evaluate(() => [window.__reveal.periods, window.__pollTicks]), [[220], [0, 1, 2, 3]]);
    assert.deepEqual(await view(page), shown(40, 'Passo 4', 'v1.0.37'));

    // Events still count after the end.
    await page.evaluate(() => window.__fakeShell.deliver('startup-progress', { percent: 100, message: 'Pronto! Abrindo Quintavelor...' }));
    assert.deepEqual(await view(page), shown(100, 'Pronto! Abrindo Quintavelor...', 'v1.0.37'));
  });

  const slow = (ms) => async (route) => {
    await new Promise((r) => setTimeout(r, ms));
    await route.fulfill({ status: 200, contentType: 'image/webp', path: new URL('../../ui/assets/splash-bg.webp', import.meta.url).pathname });
  };
  const pictures = [
    { name: 'a picture slower than the fallback timer', overrides: { '/assets/splash-bg.webp': slow(1500) }, byTimer: true },
    { name: 'a picture that decodes', overrides: {} },
    { name: 'a picture that fails', overrides: { '/assets/splash-bg.webp': (route) => route.abort() } },
  ];
  for (const picture of pictures) {
    test(`asks for its window exactly once, two frames after the first of picture and timer: ${picture.name}`, async (t) => {
      const { page } = await openSplash(t, { shellConfig: quietPolls, overrides: picture.overrides, init: [[recordReveal]] });
      // Polled by timer: the default polling would add animation frames of its own.
      const wait = (fn, arg, options) => page.waitForFunction(fn, arg, { polling: 20, ...options });
      await wait(() => window.__fakeShell.calls.some((c) => c.channel === 'splash-ready'));
      const [readyAt] = await callsOf(page, 'splash-ready');
      const r = await page.evaluate(() => window.__reveal);

      const trigger = Math.min(r.timerFiredAt ?? Infinity, r.decodedAt ?? Infinity);
      assert.ok(Number.isFinite(trigger), 'neither the picture nor the timer triggered');
      assert.equal(r.frames.filter((f) => f >= trigger && f <= readyAt).length, 2, 'two animation frames');
      if (picture.byTimer) {
        assert.ok(r.decodedAt === undefined || r.decodedAt > readyAt, 'the picture came before the timer');
        assert.ok(r.timerFiredAt !== undefined && r.timerFiredAt <= readyAt, 'asked once the fallback timer had fired');
      }

      // Whatever comes second asks for nothing.
      if (picture.byTimer) await wait(() => window.__reveal.decodedAt !== undefined, null, { timeout: 10_000 });
      else await wait(() => performance.now() > window.__reveal.timerSetAt + 400);
      await page.waitForTimeout(100);
      assert.equal((await callsOf(page, 'splash-ready')).length, 1);
    });
  }

  test('without the bridge it neither polls nor subscribes', async (t) => {
    const overrides = { '/shared/ipc-bridge.js': (route) => route.fulfill({ status: 404, body: '' }) };
    const { page, pageErrors } = await openSplash(t, { overrides });
    await page.waitForTimeout(3 * 220 + 100);
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(await page.evaluate(() => [window.__fakeShell.calls.length, window.__fakeShell.listeners.length]), [0, 0]);
    assert.equal((await view(page)).percent, '5%');
  });
});
