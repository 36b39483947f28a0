// The error reporter on the real program and database: an uncaught error on
// the point of sale and a failed call reach the queue file, redacted, with
// the breadcrumbs of what the cashier did. Every call goes to the program.

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('error reports from the screens', { skip: noDatabase || false, timeout: 300_000 }, () => {
  let browser;
  let shell;
  let database;
  const local = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-erros-'));
  const queueFile = path.join(local, 'Quintavelor', 'error-queue.jsonl');
  const queued = () =>
    existsSync(queueFile)
      ? readFileSync(queueFile, 'utf8').split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l))
      : [];

  before(async () => {
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('errorreport', {
      firstAdmin: { username: 'Operador', senha: 'caixa123' },
      env: { LOCALAPPDATA: local },
    }));
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
    rmSync(local, { recursive: true, force: true });
  });

  test('an uncaught error and a failed call on the point of sale reach the queue with their breadcrumbs', async (t) => {
    const s = await openShellPage(browser, shell);
    t.after(() => s.close());
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await frame.waitForFunction(() => !!window.__quintavelorErrorReporter);
    await waitUntil(async () => (await frame.$eval('#cash-status', (e) => e.textContent.trim())) === 'CAIXA FECHADO', { message: 'the closed cash' });

    // The cashier opens the cash dialog, then the page fails on its own.
    await frame.click('#btn-open-cash');
    await frame.evaluate(() => {
      setTimeout(() => {
        throw new Error('Falha de teste no caixa: senha=segredo99 de maria.silva@exemplo.com.br');
      }, 0);
    });
    const jsError = await waitUntil(() => queued().find((r) => r.source === 'JS_ERROR'), { message: 'the script error in the queue' });
    assert.equal(jsError.message, 'Falha de teste no caixa: senha=[OMITIDO] de [EMAIL_OMITIDO]');
    assert.equal(jsError.severity, 'ERROR');
    assert.equal(jsError.category, 'UI');
    assert.equal(jsError.exceptionClass, 'Error');
    assert.equal(jsError.screenName, 'pdv.html');
    assert.equal(jsError.ipcChannel, null);
    assert.equal(Object.keys(jsError).length, 20);
    const labels = jsError.breadcrumbs.map((b) => b.label);
    assert.equal(labels[0], 'open:pdv.html');
    assert.ok(labels.includes('click:#btn-open-cash'), labels.join(', '));
    assert.ok(labels.some((l) => l.startsWith('ipc:ok:')), labels.join(', '));
    assert.ok(jsError.breadcrumbs.every((b) => Number.isInteger(b.ts)));
    assert.ok(s.callsOf('report-client-error').length >= 1);

    // A failed call is reported twice: by the back end and by the screen.
    await frame.evaluate(() => window.api.invoke('canal-de-teste-inexistente', { x: 1 }).catch(() => {}));
    const both = await waitUntil(() => {
      const mine = queued().filter((r) => r.ipcChannel === 'canal-de-teste-inexistente');
      return mine.length === 2 ? mine : null;
    }, { message: 'both reports of the failed call' });
    assert.deepEqual(both.map((r) => [r.source, r.exceptionClass]).sort(), [['IPC_ERROR', 'BackendError'], ['IPC_ERROR', 'Error']]);
    assert.notEqual(both[0].fingerprint, both[1].fingerprint);
    const fromScreen = both.find((r) => r.exceptionClass === 'Error');
    assert.equal(fromScreen.message, 'Canal IPC não mapeado: canal-de-teste-inexistente');
    assert.equal(fromScreen.breadcrumbs.at(-1).label, 'ipc:err:canal-de-teste-inexistente');

    // Noise stays in the page.
    await frame.evaluate(() => {
      setTimeout(() => {
        throw new Error('Sem permissão para executar isso.');
      }, 0);
    });
    await frame.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    assert.equal(queued().filter((r) => r.message.includes('Sem permissão')).length, 0);
  });
});
