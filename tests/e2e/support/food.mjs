// The food-service page inside the shell page of the real program, logged in
// as a user: the frame, its banner, and the browser's own dialogs answered
// from a queue the test fills (every dialog is recorded with its text).

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, recordViolations, VIEWPORT } from './gestao.mjs';
import { answerAppDialog } from './app-dialog.mjs';
import { openShellPage } from './shell-page.mjs';
import { waitUntil } from './shell.mjs';

export const FOOD_PATH = '/screens/food/food.html';

export async function openFoodAs(t, browser, backend, user, { viewport = VIEWPORT, initScripts = [] } = {}) {
  await backend.login(user);
  const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations], ...initScripts] });
  t.after(() => s.close());
  await s.page.setViewportSize(viewport);
  const dialogs = [];
  const answers = [];
  s.page.on('dialog', async (dialog) => {
    const entry = { type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() };
    dialogs.push(entry);
    const answer = answers.shift();
    if (answer === null || answer === false) return dialog.dismiss();
    if (entry.type === 'prompt') return dialog.accept(answer === undefined ? '' : String(answer));
    return dialog.accept();
  });
  await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
    { timeoutMs: 30_000, message: 'the shell user' });
  await s.page.evaluate(() => window.switchModule('food'));
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith(FOOD_PATH)), { timeoutMs: 30_000, message: 'the food frame' });
  await frame.waitForLoadState('load');
  // The page has drawn its first dashboard once the grid holds something.
  await waitUntil(() => frame.$eval('#tables-grid', (g) => g.children.length > 0).catch(() => false), { timeoutMs: 30_000, message: 'the first dashboard' });
  const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
  const toast = () => frame.$eval('#food-toast', (e) => (e.hidden ? '' : e.textContent));
  const p = {
    ...s,
    frame,
    dialogs,
    // Answers for the next dialogs, in order: a text for a prompt, true to
    // accept a confirmation or a message box, null to cancel.
    answer: (...values) => answers.push(...values),
    text,
    value: (selector) => frame.$eval(selector, (e) => e.value),
    // What the cashier sees, whatever the attribute says: a display rule of the page can show a hidden box.
    shown: (selector) => frame.$eval(selector, (e) => e.getClientRects().length > 0).catch(() => false),
    toast,
    async waitToast(message) {
      await waitUntil(async () => (await toast()) === message, { message: `the notice "${message}"` });
    },
    async waitToastMatching(pattern) {
      let seen = '';
      await waitUntil(async () => pattern.test((seen = await toast())), { message: `a notice like ${pattern}` });
      return seen;
    },
    // The visible texts of a table body's rows, cell by cell.
    rows: (selector) => frame.$$eval(`${selector} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim()))),
    async tab(name) {
      await frame.click(`.food-tab-btn[data-tab="${name}"]`);
      await waitUntil(() => frame.$eval(`#tab-${name}`, (e) => e.classList.contains('active')), { message: `the ${name} tab` });
    },
    // The app's own dialog now shown, answered (support/app-dialog.mjs).
    appDialog: (values, options) => answerAppDialog(frame, values, options),
    // The errors the open dialog shows under its fields.
    dialogErrors: () => frame.$$eval('.qv-dialog .qv-dialog-error', (es) => es.map((e) => e.textContent)),
    dialogOpen: () => frame.isVisible('.qv-dialog'),
    async violations() {
      return frame.evaluate(() => window.__violations || []);
    },
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await s.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
    },
  };
  return p;
}

// The tabs and opening buttons shown to the logged-in user.
export async function visibleFrame(p) {
  return p.frame.evaluate(() => ({
    tabs: Array.from(document.querySelectorAll('.food-tab-btn')).filter((b) => !b.hidden).map((b) => b.dataset.tab),
    active: document.querySelector('.food-tab-btn.active')?.dataset.tab,
    buttons: ['btn-nova-balcao', 'btn-novo-delivery', 'btn-novo-selfservice'].filter((id) => !document.getElementById(id).hidden),
  }));
}

export function assertNoDialogsOtherThan(p, count) {
  assert.equal(p.dialogs.length, count, JSON.stringify(p.dialogs));
}
