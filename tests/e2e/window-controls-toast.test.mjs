// The window bar, the window buttons and the toasts in Chromium.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ORIGIN, collectConsole, fakeShell, serveUi, testPage } from './support/browser.mjs';
import { useBrowser } from './support/hooks.mjs';

const live = useBrowser();

const SCRIPTS = ['/shared/ipc-bridge.js', '/shared/toast/toast.js', '/shared/window-controls/window-controls.js'];
const STYLES = ['/shared/css/theme.css', '/shared/window-controls/window-controls.css', '/shared/toast/toast.css'];
const BAR = `
  <div class="app-window-bar">
    <span class="app-window-title">Quintavelor — Ponto de Venda</span>
    <div class="app-window-actions">
      <button type="button" id="min" data-window-action="minimize">_</button>
      <button type="button" id="close" class="app-window-close" data-window-action="close">×</button>
    </div>
  </div>
  <div class="pdv-container"></div>
  <div id="toast-container"></div>`;

const PAGES = {
  '/t/pdv.html': testPage({ scripts: SCRIPTS, styles: STYLES, bodyClass: 'has-window-controls', body: BAR }),
  '/t/shell.html': testPage({ body: '<iframe id="modulo" src="/t/pdv.html" width="800" height="500"></iframe>' }),
  '/t/no-theme.html': testPage({ scripts: SCRIPTS, styles: STYLES.slice(1), body: '<div id="toast-container"></div>' }),
  '/t/no-container.html': testPage({ scripts: SCRIPTS, styles: STYLES }),
};

async function open(t, url, { shellConfig = {}, init = [] } = {}) {
  const context = await live.browser.newContext({ viewport: { width: 1024, height: 640 } });
  t.after(() => context.close());
  await context.addInitScript(fakeShell, shellConfig);
  for (const [script, arg] of init) await context.addInitScript(script, arg);
  // The error reporter is not part of these pages' behaviour: a quiet stand-in.
  const reporter = (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' });
  await serveUi(context, { pages: PAGES, overrides: { '/shared/error-reporter.js': reporter } });
  const page = await context.newPage();
  const consoleLines = collectConsole(page);
  await page.goto(ORIGIN + url);
  return { page, consoleLines };
}

const layoutOf = (frame) =>
  frame.evaluate(() => {
    const bar = document.querySelector('.app-window-bar');
    const box = bar.getBoundingClientRect();
    return {
      barShown: getComputedStyle(bar).display !== 'none',
      barBox: [box.top, box.height, box.width],
      bodyClass: document.body.classList.contains('has-window-controls'),
      paddingTop: getComputedStyle(document.body).paddingTop,
      containerHeight: document.querySelector('.pdv-container').getBoundingClientRect().height,
    };
  });

describe('window controls', () => {
  test('the bar stands at the top of a window and is gone inside a frame, with its space', async (t) => {
    const top = await open(t, '/t/pdv.html');
    assert.deepEqual(await layoutOf(top.page), {
      barShown: true,
      barBox: [0, 34, 1024],
      bodyClass: true,
      paddingTop: '34px',
      containerHeight: 640 - 34,
    });

    const framed = await open(t, '/t/shell.html');
    const frame = framed.page.frame({ url: /\/t\/pdv\.html$/ });
    await frame.waitForFunction(() => document.readyState === 'complete');
    const inFrame = await layoutOf(frame);
    assert.deepEqual(
      { barShown: inFrame.barShown, bodyClass: inFrame.bodyClass, paddingTop: inFrame.paddingTop },
      { barShown: false, bodyClass: false, paddingTop: '0px' }
    );
  });

  test('a window button sends its action and stays disabled until the reply', async (t) => {
    const init = [[() => {
      window.__fakeShell.handlers['window-control'] = () => new Promise((resolve) => (window.__answer = resolve));
    }]];
    const { page } = await open(t, '/t/pdv.html', { init });
    await page.click('#min');
    await page.waitForFunction(() => typeof window.__answer === 'function');
    assert.equal(await page.isDisabled('#min'), true);
    await page.evaluate(() => document.getElementById('min').click());
    await page.dispatchEvent('#min', 'click');
    assert.deepEqual(await page.evaluate(() => window.__fakeShell.calls.map((c) => c.args)), [
      { channel: 'window-control', data: 'minimize' },
    ]);
    await page.evaluate(() => window.__answer({ success: true, fullscreen: false }));
    await page.waitForFunction(() => !document.getElementById('min').disabled);
    assert.equal(await page.locator('.toast').count(), 0);
  });

  test('a failed or unsuccessful call is logged, shown as an error toast and frees the button', async (t) => {
    const cases = [
      { reply: { success: false, message: 'Janela ocupada.' }, toast: 'Janela ocupada.' },
      { reply: { fullscreen: true }, toast: 'Não foi possível controlar a janela.' },
      { reply: { __reject: 'janela inexistente' }, toast: 'janela inexistente' },
    ];
    for (const c of cases) {
      const { page, consoleLines } = await open(t, '/t/pdv.html', { shellConfig: { replies: { 'window-control': c.reply } } });
      await page.click('#close');
      const toast = page.locator('.toast.toast-error');
      await toast.waitFor();
      assert.equal(await toast.textContent(), c.toast, JSON.stringify(c.reply));
      await page.waitForFunction(() => !document.getElementById('close').disabled);
      assert.equal(consoleLines.filter((l) => l.type === 'error' && l.text.startsWith('Não foi possível controlar a janela:')).length, 1);
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.calls.map((x) => x.args.data)), ['close']);
    }
  });
});

describe('toasts', () => {
  test('stack upwards from the bottom right corner, the first lowest', async (t) => {
    const { page } = await open(t, '/t/pdv.html');
    await page.evaluate(() => {
      window.showToast('primeiro', 'success');
      window.showToast('segundo');
      window.showToast('terceiro', 'error');
    });
    // Measured once the slide-in has ended.
    await page.waitForFunction(() => [...document.querySelectorAll('.toast')].every((el) => el.classList.contains('show')));
    await page.waitForFunction(() => document.getAnimations().length === 0);
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('.toast')].map((el) => {
        const r = el.getBoundingClientRect();
        return { text: el.textContent, top: r.top, bottom: r.bottom, right: r.right };
      })
    );
    assert.deepEqual(boxes.map((b) => b.text), ['primeiro', 'segundo', 'terceiro']);
    assert.equal(boxes[0].bottom, 640 - 20);
    assert.equal(boxes[1].bottom, boxes[0].top - 10);
    assert.equal(boxes[2].bottom, boxes[1].top - 10);
    boxes.forEach((b) => assert.equal(b.right, 1024 - 20));
  });

  test('kinds have their colours, warning with dark text', async (t) => {
    const kinds = [
      ['success', 'rgb(40, 167, 69)', 'rgb(255, 255, 255)'],
      ['error', 'rgb(220, 53, 69)', 'rgb(255, 255, 255)'],
      ['info', 'rgb(23, 162, 184)', 'rgb(255, 255, 255)'],
      [undefined, 'rgb(23, 162, 184)', 'rgb(255, 255, 255)'],
      ['warning', 'rgb(255, 193, 7)', 'rgb(24, 56, 75)'],
    ];
    const colours = async (page) =>
      page.evaluate((kinds) => kinds.map(([kind]) => {
        window.showToast('aviso', kind);
        const el = document.querySelector('#toast-container').lastElementChild;
        const s = getComputedStyle(el);
        return [el.className, s.backgroundColor, s.color, s.fontWeight];
      }), kinds);
    const themed = await open(t, '/t/pdv.html');
    assert.deepEqual(await colours(themed.page), kinds.map(([kind, bg, fg]) => [`toast toast-${kind || 'info'}`, bg, fg, '700']));

    // Without the theme the warning keeps a dark text of its own.
    const plain = await open(t, '/t/no-theme.html');
    assert.deepEqual((await colours(plain.page))[4].slice(1, 3), ['rgb(255, 193, 7)', 'rgb(33, 37, 41)']);
  });

  test('show the message as text, slide in after 10 ms and go after their duration', async (t) => {
    const init = [[() => {
      window.__delays = [];
      const real = window.setTimeout;
      window.setTimeout = function (fn, ms, ...rest) {
        window.__delays.push(ms);
        return real.call(window, fn, ms, ...rest);
      };
    }]];
    const { page } = await open(t, '/t/pdv.html', { init });
    const delays = await page.evaluate(() => {
      window.__delays.length = 0;
      window.showToast('<b>Venda</b> concluída');
      return window.__delays.slice();
    });
    assert.deepEqual(delays, [10, 3000]);
    assert.deepEqual(await page.evaluate(() => {
      const el = document.querySelector('.toast');
      return [el.textContent, el.children.length];
    }), ['<b>Venda</b> concluída', 0]);

    // Watched from inside the page: a round trip per step could miss a short toast.
    const life = await page.evaluate(() => new Promise((resolve) => {
      const container = document.getElementById('toast-container');
      window.__delays.length = 0;
      window.showToast('rápido', 'info', 700);
      const el = container.lastElementChild;
      const shows = [];
      new MutationObserver(() => shows.push([el.classList.contains('show'), el.isConnected])).observe(el, {
        attributeFilter: ['class'],
      });
      new MutationObserver(() => {
        if (!el.isConnected) resolve({ shows, delays: window.__delays.slice(), left: container.children.length });
      }).observe(container, { childList: true });
    }));
    // Shown, hidden after its own 700 ms while still in the page, and removed
    // only after that (the slide-out, or the 1 s fallback when it never ends).
    assert.deepEqual(life.shows, [[true, true], [false, true]]);
    assert.deepEqual(life.delays, [10, 700, 1000]);
    assert.equal(life.left, 1);
  });

  test('a page without the container logs the error and shows nothing', async (t) => {
    const { page, consoleLines } = await open(t, '/t/no-container.html');
    await page.evaluate(() => window.showToast('Sem lugar', 'info'));
    assert.equal(await page.locator('.toast').count(), 0);
    assert.deepEqual(
      consoleLines.filter((l) => l.type === 'error').map((l) => l.text),
      ['Elemento #toast-container não encontrado no DOM.']
    );
  });
});
