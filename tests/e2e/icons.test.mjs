// The icons of the shell page, the point of sale and the back office are drawn by the pages
// (inline SVG), never typed as emoji or symbols that need a font the machine
// may lack. The browser here can use no emoji or symbol font at all: its
// fontconfig file rejects every font that draws one of the pictographs, which
// the test checks first with fc-list and then in the browser itself. The
// program runs without a database; the logged user is answered by the test.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { fontsWithoutPictographs, PICTOGRAPHS } from './support/fonts.mjs';
import { drawnPixels } from './support/png.mjs';
import { binaryMissing, openWindow, startShell, waitUntil } from './support/shell.mjs';
import { ADMIN, openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
// Fewer drawn pixels than this in an icon's box means nothing was drawn.
const MIN_DRAWN = 20;

// In the page: the characters of the ranges that hold emoji, dingbats and
// other pictographs, found in any text or in the labels of the document and
// of its frames; and the buttons that say nothing readable and draw nothing.
function pictographsOnPage() {
  const PICTOGRAPHIC = /[\u2190-\u21ff\u2300-\u23ff\u2460-\u27bf\u2900-\u2bff\ufe0f\u{1f000}-\u{1faff}]/u;
  // Plain arrows between words ("Gestão → Cadastro") are typography every text font has.
  const TYPOGRAPHIC = /[\u2190-\u2199]/u;
  const found = [];
  const look = (doc, where) => {
    const walker = doc.createTreeWalker(doc.documentElement, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const ch of node.data) {
        if (PICTOGRAPHIC.test(ch) && !TYPOGRAPHIC.test(ch)) found.push(`${where}: U+${ch.codePointAt(0).toString(16).toUpperCase()} in "${node.data.trim()}"`);
      }
    }
    for (const button of doc.querySelectorAll('button')) {
      const text = button.textContent.trim();
      const readable = /[\p{L}\p{N}]/u.test(text);
      const drawn = button.querySelector('svg') !== null;
      if (!readable && !drawn) found.push(`${where}: button ${button.id || button.className} shows "${text}"`);
      if (drawn && !readable && !button.getAttribute('aria-label')) found.push(`${where}: button ${button.id || button.className} has no name`);
    }
    for (const svg of doc.querySelectorAll('svg')) {
      if (svg.getAttribute('aria-hidden') !== 'true') found.push(`${where}: an svg of ${svg.parentElement.id || svg.parentElement.className} is not hidden`);
    }
    for (const frame of doc.querySelectorAll('iframe')) {
      if (frame.contentDocument && frame.contentDocument.documentElement) look(frame.contentDocument, frame.id);
    }
  };
  look(document, location.pathname);
  return found;
}

describe('icons on a machine without emoji or symbol fonts', { skip: missing || false, timeout: 180_000 }, () => {
  let fonts;
  let browser;
  let shell;
  before(async () => {
    fonts = fontsWithoutPictographs();
    browser = await launchBrowser({ env: fonts.env });
    shell = await startShell();
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, 'icons-fonts.txt'),
      `rejected:\n${fonts.rejected.join('\n')}\n\nthe browser's fonts:\n${fonts.remaining.join('\n')}\n`);
  });
  after(async () => {
    await shell?.stop();
    await browser?.close();
    fonts?.dispose();
  });

  // Each element's own screenshot: how many of its pixels are not its background.
  const drawnIn = async (locator) => drawnPixels(await locator.screenshot()).drawn;

  test('the browser has no font for the pictographs: each draws as the box of a missing character', async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    // U+0378 is no character at all, so no font has it.
    const spans = [0x378, ...PICTOGRAPHS].map((c) => `<span style="font: 40px sans-serif">${String.fromCodePoint(c)}</span>`);
    await page.setContent(`<!DOCTYPE html><html><body style="background:#fff">${spans.map((s) => `<div>${s}</div>`).join('')}</body></html>`);
    const shots = [];
    for (const span of await page.$$('span')) shots.push((await span.screenshot()).toString('base64'));
    for (const [i, code] of PICTOGRAPHS.entries()) {
      assert.equal(shots[i + 1], shots[0], `U+${code.toString(16).toUpperCase()} is drawn by some font`);
    }
  });

  test('the sidebar: every icon is an svg, hidden from assistive technology, beside its label, and it draws', async (t) => {
    const s = await openShellPage(browser, shell, { replies: { 'get-usuario-logado': ADMIN } });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    await waitUntil(() => s.callsOf('get-usuario-logado').some((c) => c.reply), { message: 'the user' });
    // An update on offer shows the last icon of the sidebar.
    await s.emit('app-update-state', { availableVersion: '1.0.38', currentVersion: '1.0.37', phase: 'idle' });
    await waitUntil(() => s.page.$eval('#btn-sidebar-update-ready', (b) => !b.hidden), { message: 'the update notice' });

    const icons = await s.page.$$eval('#shell-sidebar .side-icon', (spans) => spans.map((span) => ({
      button: span.closest('button').id,
      svg: span.querySelectorAll(':scope > svg').length,
      hidden: span.getAttribute('aria-hidden') === 'true' && span.querySelector('svg')?.getAttribute('aria-hidden') === 'true',
      text: span.textContent.trim(),
      label: span.parentElement.querySelector('.side-label')?.textContent.trim() ?? '',
    })));
    assert.deepEqual(icons.map((i) => i.button), ['btn-tab-pdv', 'btn-tab-os', 'btn-tab-gestao', 'btn-tab-fiscal', 'btn-tab-food',
      'btn-switch-user', 'btn-sidebar-update-ready', 'btn-context-help']);
    for (const icon of icons) {
      assert.deepEqual({ svg: icon.svg, hidden: icon.hidden, text: icon.text }, { svg: 1, hidden: true, text: '' }, icon.button);
      assert.notEqual(icon.label, '', `${icon.button} has its label`);
    }

    // Collapsed (icons only) and expanded (icons and labels), for the eye.
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'icons-shell-collapsed.png') });
    for (const icon of icons) {
      const drawn = await drawnIn(s.page.locator(`#${icon.button} .side-icon`));
      assert.ok(drawn >= MIN_DRAWN, `${icon.button}: ${drawn} pixels drawn`);
    }
    for (const id of ['btn-toggle-sidebar', 'btn-win-minimize', 'btn-win-fullscreen', 'btn-win-close']) {
      assert.equal(await s.page.$eval(`#${id}`, (b) => b.textContent.trim() === '' && b.querySelectorAll('svg[aria-hidden="true"]').length), 1, id);
      const drawn = await drawnIn(s.page.locator(`#${id} svg`));
      assert.ok(drawn >= MIN_DRAWN, `${id}: ${drawn} pixels drawn`);
    }
    await s.page.click('#btn-toggle-sidebar');
    // The width changes in 0.2 s; the labels show once it is done.
    await waitUntil(() => s.page.$eval('#shell-sidebar', (e) => !e.classList.contains('collapsed') && e.clientWidth >= 219), { message: 'the expanded sidebar' });
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'icons-shell-expanded.png') });
    for (const icon of icons) {
      const drawn = await drawnIn(s.page.locator(`#${icon.button} .side-icon`));
      assert.ok(drawn >= MIN_DRAWN, `${icon.button} expanded: ${drawn} pixels drawn`);
    }

    // The help drawer's buttons are drawn the same way.
    await s.page.click('#btn-context-help');
    await waitUntil(() => s.page.$eval('#context-help-overlay', (o) => !o.hidden), { message: 'the help drawer' });
    await s.page.fill('#context-help-search', 'caixa');
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'icons-help-drawer.png') });
    for (const id of ['context-help-close', 'context-help-search-clear', 'context-help-online-btn']) {
      const drawn = await drawnIn(s.page.locator(`#${id} svg`));
      assert.ok(drawn >= MIN_DRAWN, `${id}: ${drawn} pixels drawn`);
    }
    assert.deepEqual(await s.page.evaluate(pictographsOnPage), []);
  });

  test('the point of sale, in the shell and as the top page with its window bar', async (t) => {
    const s = await openShellPage(browser, shell, { replies: { 'get-usuario-logado': ADMIN } });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session read' });
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'icons-pdv-in-shell.png') });
    assert.deepEqual(await s.page.evaluate(pictographsOnPage), []);

    const top = await openShellPage(browser, shell, { replies: { 'get-usuario-logado': ADMIN }, path: '/screens/pdv/pdv.html' });
    t.after(() => top.close());
    await top.page.setViewportSize({ width: 1366, height: 768 });
    await waitUntil(() => top.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session read' });
    await top.page.screenshot({ path: path.join(ARTIFACTS, 'icons-pdv-window.png') });
    const actions = await top.page.$$eval('.app-window-actions button', (bs) => bs.map((b) => b.dataset.windowAction));
    // The counter's bar has no full-screen button: F11 does that.
    assert.deepEqual(actions, ['minimize', 'close']);
    for (const action of actions) {
      const drawn = await drawnIn(top.page.locator(`[data-window-action="${action}"] svg`));
      assert.ok(drawn >= MIN_DRAWN, `${action}: ${drawn} pixels drawn`);
    }
    assert.deepEqual(await top.page.evaluate(pictographsOnPage), []);
  });

  test('the back office: every main link, sub-link and pill draws its icon beside its label', async (t) => {
    const s = await openShellPage(browser, shell, { replies: { 'get-usuario-logado': ADMIN } });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    await waitUntil(() => s.callsOf('get-usuario-logado').some((c) => c.reply), { message: 'the user' });
    await s.page.evaluate(() => window.switchModule('gestao'));
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/gestao/gestao.html')), { message: 'the back office frame' });
    await waitUntil(() => frame.evaluate(() => document.querySelectorAll('.sub-nav-link').length > 0).catch(() => false), { message: 'the sub-links' });
    const rows = await frame.evaluate(() => window.Gestao.rows().filter((r) => r.visible));
    for (const main of [...new Set(rows.map((r) => r.main))]) {
      await frame.evaluate((m) => window.Gestao.show(m), main);
      const links = frame.locator(`.main-nav-link[data-main-tab="${main}"], #main-tab-content-${main} .sub-nav-link:visible`);
      for (let i = 0; i < (await links.count()); i += 1) {
        const link = links.nth(i);
        assert.notEqual((await link.textContent()).trim(), '', `${main} link ${i} has its label`);
        const drawn = await drawnIn(link.locator('svg'));
        assert.ok(drawn >= MIN_DRAWN, `${main} link ${i}: ${drawn} pixels drawn`);
      }
    }
    for (const pill of rows.filter((r) => r.pill)) {
      await frame.evaluate((id) => window.Gestao.show(id), pill.id);
      const drawn = await drawnIn(frame.locator(`.mod-pill[data-pill="${pill.id}"] svg`));
      assert.ok(drawn >= MIN_DRAWN, `${pill.id}: ${drawn} pixels drawn`);
    }
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'icons-gestao.png') });
    assert.deepEqual(await s.page.evaluate(pictographsOnPage), []);
  });

  test('the login, first-access, set-up and splash pages show no pictograph either', async (t) => {
    const pages = [];
    for (const label of ['main', 'splash']) {
      const w = await openWindow(browser, shell, label);
      t.after(() => w.context.close());
      pages.push([label, w.page]);
    }
    const [, login] = pages[0];
    // Without a database the login page shows its failure; the first-access
    // form is part of the same page.
    await waitUntil(() => login.$eval('#login-message', (m) => !m.hidden), { message: 'the login page' });
    await login.screenshot({ path: path.join(ARTIFACTS, 'icons-login.png') });
    for (const [label, page] of pages) assert.deepEqual(await page.evaluate(pictographsOnPage), [], label);
    for (const action of ['minimize', 'toggle-fullscreen', 'close']) {
      const drawn = await drawnIn(login.locator(`[data-window-action="${action}"] svg`));
      assert.ok(drawn >= MIN_DRAWN, `login ${action}: ${drawn} pixels drawn`);
    }
    await login.goto(new URL('/screens/setup/setup.html', shell.origin).href, { waitUntil: 'load' });
    await login.screenshot({ path: path.join(ARTIFACTS, 'icons-setup.png') });
    assert.deepEqual(await login.evaluate(pictographsOnPage), [], 'setup');
    for (const action of ['minimize', 'toggle-fullscreen', 'close']) {
      const drawn = await drawnIn(login.locator(`[data-window-action="${action}"] svg`));
      assert.ok(drawn >= MIN_DRAWN, `setup ${action}: ${drawn} pixels drawn`);
    }
  });
});
