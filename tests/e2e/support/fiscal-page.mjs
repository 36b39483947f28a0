// The fiscal page inside the shell page of the real program, logged in as a
// user, once its first tab is drawn: the frame, a text by its selector and
// the notices shown now. initScripts go into the page after the violation
// recorder.

import { recordViolations, VIEWPORT } from './gestao.mjs';
import { openShellPage } from './shell-page.mjs';
import { waitUntil } from './shell.mjs';

export const FISCAL_PATH = '/screens/fiscal/fiscal.html';

export async function openFiscalAs(t, browser, backend, user, { initScripts = [] } = {}) {
  await backend.login(user);
  const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations], ...initScripts] });
  t.after(() => s.close());
  await s.page.setViewportSize(VIEWPORT);
  await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
    { timeoutMs: 30_000, message: 'the shell user' });
  await s.page.evaluate(() => window.switchModule('fiscal'));
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith(FISCAL_PATH)), { timeoutMs: 30_000, message: 'the fiscal frame' });
  await frame.waitForLoadState('load');
  await waitUntil(() => frame.evaluate(() => !!window.FiscalPage && window.FiscalPage.currentTab() !== null).catch(() => false),
    { timeoutMs: 20_000, message: 'the first tab' });
  return {
    ...s,
    frame,
    text: (selector) => frame.$eval(selector, (e) => e.textContent.trim()),
    toasts: () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent)),
  };
}
