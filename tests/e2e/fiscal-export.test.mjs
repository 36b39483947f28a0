// The accounting export tab on the real program and a database of its own:
// March 2025 chosen on the page, the package written under the documents
// folder and checked by unzip. No channel is answered here.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, isql, FIREBIRD } from './support/database.mjs';
import { freePort, gestaoBackend, ADMIN_LOGIN } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openFiscalAs } from './support/fiscal-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const KEY = '35250312345678000199550010000000421000000042';

describe('the accounting export tab on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let documents;

  before(async () => {
    documents = mkdtempSync(path.join(os.tmpdir(), 'qv-fiscal-export-'));
    browser = await launchBrowser();
    backend = await gestaoBackend('fexport', {
      env: { XDG_DOCUMENTS_DIR: documents, QUINTAVELOR_FISCAL_PROXY_PORT: String(await freePort()) },
    });
    await backend.login(ADMIN_LOGIN);
    // The fiscal tables exist once the program has answered a fiscal call.
    const warm = await backend.shell.ipc('fiscal-list-documents', {});
    assert.ok(Array.isArray(warm.ok), JSON.stringify(warm));
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      'INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, STATUS, AMBIENTE, ' +
      `VALOR_TOTAL, XML_ENVIO) VALUES ('NFE', '55', 1, 42, '${KEY}', '2025-03-14 10:00:00', 'AUTORIZADO', 'HOMOLOGACAO', ` +
      "42.10, '<nfeProc>42</nfeProc>');\nCOMMIT;\n");
    assert.equal(r.status, 0, r.stdout + r.stderr);
  });

  after(async () => {
    await backend?.close();
    await browser?.close();
    if (documents) rmSync(documents, { recursive: true, force: true });
  });

  test('March 2025 is packed and the file passes unzip -t', async (t) => {
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const { frame } = g;

    await frame.click('#fiscal-tabs .fiscal-tab[data-tab="exportacao-contabil"]');
    await frame.waitForSelector('#tab-exportacao-contabil:not([hidden]) #btn-export');
    await frame.selectOption('#export-mes', '3');
    // A year the export does not take is refused in words, not moved to another year.
    for (const bad of ['1999', '2025,5']) {
      await frame.fill('#export-ano', bad);
      await frame.click('#btn-export');
      await waitUntil(async () => (await g.toasts()).some((x) => x.includes('Ano: use um número inteiro de 2000 a 2100.')), { message: 'the year refused' });
      await frame.$$eval('.toast', (ts) => ts.forEach((x) => x.remove()));
    }
    assert.equal(g.callsOf('fiscal-export-accounting').length, 0);
    await frame.fill('#export-ano', '2025');
    await frame.click('#btn-export');

    const file = path.join(documents, 'Quintavelor', 'Contabilidade', 'pacote_fiscal_2025_03.zip');
    const message = `Pacote fiscal 03/2025 (1 emitidos, 0 compras) salvo em: ${file}`;
    await waitUntil(async () => (await frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent))).some((x) => x.includes(message)),
      { timeoutMs: 30_000, message: `the notice "${message}"` });
    const check = spawnSync('unzip', ['-t', file], { encoding: 'utf8' });
    assert.equal(check.status, 0, check.stdout + check.stderr);
    assert.match(check.stdout, new RegExp(`testing: NF-e/Autorizadas/${KEY}\\.xml +OK`));
    assert.match(check.stdout, /testing: resumo_mensal\.csv +OK/);
    const list = spawnSync('unzip', ['-p', file, `NF-e/Autorizadas/${KEY}.xml`], { encoding: 'utf8' });
    assert.equal(list.stdout, '<nfeProc>42</nfeProc>');
  });
});
