// Each module's screen on the real program and database at 1366 x 768, as a
// new user first meets it: a screenshot kept, no console error, every visible
// text legible against what is behind it, no pictograph, no program value
// ("undefined", "NaN"), no ISO timestamp, no money with a decimal point and
// no date input of the browser's own. Amounts above a thousand are in the
// data so that the thousands dots show.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ARTIFACTS, gestaoBackend, ADMIN_LOGIN, recordViolations, VIEWPORT } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { auditFrame } from './support/screen-audit.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

// Each module: its page, what shows it has loaded, and the views inside it
// a user opens first (a click, then what shows that view has loaded).
const MODULES = [
  { key: 'pdv', page: '/screens/pdv/pdv.html', ready: '#product-search, #pdv-search, input' },
  { key: 'gestao', page: '/screens/gestao/gestao.html', ready: '#customer-rows tr',
    views: [
      { name: 'reports', open: (f) => f.evaluate(() => window.Gestao.show('relatorios')), ready: '#main-tab-content-relatorios .tab-content:not([hidden])' },
      { name: 'finance', open: (f) => f.evaluate(() => window.Gestao.show('financeiro')), ready: '#main-tab-content-financeiro .tab-content:not([hidden])' },
    ] },
  { key: 'os', page: '/screens/os/os.html', ready: '#os-list-body tr',
    views: [
      { name: 'editor', open: (f) => f.click('#btn-nova-os'), ready: '#os-modal:not([hidden])' },
    ] },
  { key: 'food', page: '/screens/food/food.html', ready: '#tables-grid > *' },
  { key: 'fiscal', page: '/screens/fiscal/fiscal.html', ready: 'body' },
];

describe('every module looks finished at 1366 x 768', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let backend;
  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('look');
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, CONTATO) VALUES (70, 'Oficina Bela Vista', '222.333.444-05', '(11) 5555-6666');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (71, 'Furadeira de Impacto', 'Produto', 1234.56, 800.00, 3, 'UN');
COMMIT;
`);
    mkdirSync(ARTIFACTS, { recursive: true });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  for (const module of MODULES) {
    test(module.key, async (t) => {
      await backend.login(ADMIN_LOGIN);
      const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations]] });
      t.after(() => s.close());
      await s.page.setViewportSize(VIEWPORT);
      const pageErrors = [];
      s.page.on('pageerror', (e) => pageErrors.push(String(e.message)));
      await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
        { timeoutMs: 30_000, message: 'the shell user' });
      await s.page.evaluate((key) => window.switchModule(key), module.key);
      const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith(module.page)), { timeoutMs: 30_000, message: `the ${module.key} frame` });
      await frame.waitForLoadState('load');
      await waitUntil(() => frame.$(module.ready).then(Boolean).catch(() => false), { timeoutMs: 30_000, message: `the ${module.key} screen loaded` })
        .catch(async (error) => {
          await s.page.screenshot({ path: path.join(ARTIFACTS, `look-${module.key}-not-loaded.png`) });
          throw new Error(`${error.message}; calls: ${s.calls.map((c) => c.channel).join(', ')}`);
        });
      // Whatever the screens ask on opening has been answered.
      await waitUntil(() => s.calls.every((c) => c.reply || c.failed), { timeoutMs: 30_000, message: 'the opening calls answered' });
      await new Promise((r) => setTimeout(r, 400));
      const views = [{ name: 'first', open: null }, ...(module.views || [])];
      const problems = [];
      for (const view of views) {
        if (view.open) {
          await view.open(frame);
          await waitUntil(() => frame.$(view.ready).then(Boolean).catch(() => false), { timeoutMs: 30_000, message: `the ${module.key} ${view.name} view` });
          await waitUntil(() => s.calls.every((c) => c.reply || c.failed), { timeoutMs: 30_000, message: 'the calls answered' });
          await new Promise((r) => setTimeout(r, 400));
        }
        await s.page.screenshot({ path: path.join(ARTIFACTS, `look-${module.key}-${view.name}.png`) });
        for (const p of await auditFrame(s.page, frame)) problems.push(`${view.name}: ${p}`);
      }
      // The update check asks a server the test environment points nowhere on
      // purpose (the shell's own tests cover it); every other error counts.
      const consoleErrors = (await s.storedConsole()).filter((l) => l.type === 'error' && !/invoke\("app-update-check"\)/.test(l.text)).map((l) => l.text);
      assert.deepEqual({ problems, consoleErrors, pageErrors }, { problems: [], consoleErrors: [], pageErrors: [] });
    });
  }

  test('the back office opens on its customer list, loaded, even when its screens arrive after the user', async (t) => {
    await backend.login(ADMIN_LOGIN);
    const s = await openShellPage(browser, backend.shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize(VIEWPORT);
    // A slow machine: the customers' script comes well after the user's reply
    // (the file is delayed, not answered: it still comes from the program).
    await s.context.route('**/screens/gestao/clientes.js', async (route) => {
      await new Promise((r) => setTimeout(r, 1500));
      return route.fallback();
    });
    await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
      { timeoutMs: 30_000, message: 'the shell user' });
    await s.page.evaluate(() => window.switchModule('gestao'));
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/gestao/gestao.html')), { timeoutMs: 30_000, message: 'the back office' });
    await waitUntil(() => frame.$eval('#tab-content-clientes', (e) => !e.hidden && /Oficina Bela Vista/.test(e.textContent)).catch(() => false),
      { timeoutMs: 30_000, message: 'the customer list on first open' });
    assert.equal(s.callsOf('db-get-customers').length >= 1, true);
  });
});
