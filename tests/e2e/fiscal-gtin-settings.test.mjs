// The GTIN card of the fiscal settings on the real program and a database of
// its own, as the shop's owner: both switches on for a new shop, the
// contribution switched off and kept, and the NCM tax rules brought from the
// cloud service. The cloud service is a local HTTPS stand-in with a test CA
// made by openssl for this run; it answers as the service would (rules, or a
// 503). No channel is answered here.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { makeCertificates } from './support/fiscal-cloud.mjs';
import { ADMIN_LOGIN, gestaoBackend, recordViolations, VIEWPORT } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const FISCAL_PATH = '/screens/fiscal/fiscal.html';

const RULES = {
  version: 7,
  rules: [
    { ncmPrefixo: '2202', cest: '0301000', categoria: 'MONOFASICO_ST', temSt: true, cstPisCofins: '04', temIs: true,
      descricaoRegra: 'Refrigerantes (regra da nuvem)', versao: 7 },
    { ncmPrefixo: '4901', categoria: 'IMUNE_LIVROS', cstIbsCbs: '410', cClassTrib: '410001', reducaoRtc: 100,
      descricaoRegra: 'Livros (regra da nuvem)', versao: 7 },
  ],
};

// The cloud service: the rules, or a 503 while `mode` says so; every request kept.
async function startCloud(dir) {
  const cloud = { mode: 'rules', requests: [] };
  const server = https.createServer({ key: readFileSync(path.join(dir, 'server.key')), cert: readFileSync(path.join(dir, 'server.pem')) },
    (req, res) => {
      cloud.requests.push({ method: req.method, url: req.url, ua: req.headers['user-agent'] });
      req.resume();
      if (cloud.mode === '503') {
        res.writeHead(503, { 'Content-Type': 'application/json' });
        res.end('{}');
        return;
      }
      if (req.url === '/api/v1/desktop/fiscal/ncm-rules') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(RULES));
        return;
      }
      res.writeHead(404);
      res.end();
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cloud.port = server.address().port;
  cloud.close = () => new Promise((resolve) => server.close(resolve));
  return cloud;
}

async function openFiscalSettings(t, browser, backend) {
  await backend.login(ADMIN_LOGIN);
  const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations]] });
  t.after(() => s.close());
  await s.page.setViewportSize(VIEWPORT);
  await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
    { timeoutMs: 30_000, message: 'the shell user' });
  await s.page.evaluate(() => window.switchModule('fiscal'));
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith(FISCAL_PATH)), { timeoutMs: 30_000, message: 'the fiscal frame' });
  const g = {
    ...s,
    frame,
    async ready() {
      await this.frame.waitForLoadState('load');
      await waitUntil(() => this.frame.evaluate(() => !!window.FiscalConfigUI && !!window.FiscalPage).catch(() => false), { message: 'the fiscal scripts' });
      // The settings are read when the tab opens.
      await this.frame.click('#fiscal-tabs [data-tab="config-fiscal"]');
    },
    boxes: () => g.frame.evaluate(() => [document.getElementById('cfg-gtin-online').checked, document.getElementById('cfg-gtin-contribute').checked]),
    toasts: () => g.frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent)),
    // The sync's reply comes after a call to the cloud service (7 s at most),
    // longer than a page-only notice on a machine running every screen test.
    waitToast: async (message, timeoutMs = 20_000) => {
      const seen = new Set();
      try {
        return await waitUntil(async () => {
          const now = await g.toasts();
          now.forEach((x) => seen.add(x));
          return now.some((x) => x.includes(message));
        }, { timeoutMs, message: `the notice "${message}"` });
      } catch (error) {
        error.message += `; shown: ${JSON.stringify([...seen])}`;
        throw error;
      }
    },
  };
  return g;
}

describe('The GTIN card of the fiscal settings on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let cloud;
  let dir;

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'qv-gtin-cloud-'));
    makeCertificates(dir);
    cloud = await startCloud(dir);
    browser = await launchBrowser();
    backend = await gestaoBackend('fgtin', {
      env: { QUINTAVELOR_API_BASE_URL: `https://127.0.0.1:${cloud.port}/`, QUINTAVELOR_FISCAL_CA_FILE: path.join(dir, 'ca.pem') },
    });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await cloud?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('switches saved and kept, rules synchronised, a 503 reported', async (t) => {
    const g = await openFiscalSettings(t, browser, backend);
    // A new shop has no setting stored: the reply ticks both boxes (cleared
    // here first, so that the ticks are the reply's).
    await g.frame.waitForLoadState('load');
    await g.frame.evaluate(() => {
      document.getElementById('cfg-gtin-online').checked = false;
      document.getElementById('cfg-gtin-contribute').checked = false;
    });
    await g.ready();
    await waitUntil(async () => JSON.stringify(await g.boxes()) === '[true,true]', { message: 'both boxes ticked' });

    await g.frame.uncheck('#cfg-gtin-contribute');
    await g.frame.click('#btn-save-fiscal-config');
    await g.waitToast('Configurações fiscais salvas com sucesso!');
    assert.equal(backend.rows("SELECT CAST(VALOR AS VARCHAR(20)) AS VALOR FROM CONFIGURACOES WHERE CHAVE = 'FISCAL_GTIN_CONTRIBUTE_ENABLED'")[0].VALOR, 'false');
    assert.equal(backend.rows("SELECT CAST(VALOR AS VARCHAR(20)) AS VALOR FROM CONFIGURACOES WHERE CHAVE = 'FISCAL_GTIN_ONLINE_ENABLED'")[0].VALOR, 'true');

    // The old document answers until the new one replaces it: wait for a
    // document without the mark set before the reload.
    await g.frame.evaluate(() => { window.__beforeReload = true; location.reload(); });
    g.frame = await waitUntil(async () => {
      const f = g.page.frames().find((x) => x.url().endsWith(FISCAL_PATH));
      const fresh = f && await f.evaluate(() => document.readyState === 'complete' && !window.__beforeReload).catch(() => false);
      return fresh ? f : null;
    }, { timeoutMs: 30_000, message: 'the fiscal frame again' });
    await g.frame.waitForLoadState('load');
    await g.ready();
    await waitUntil(async () => JSON.stringify(await g.boxes()) === '[true,false]', { message: 'the contribution box unticked after the reload' });

    await g.frame.click('#btn-sync-ncm-rules');
    await g.waitToast('Regras tributárias de NCM sincronizadas (2 regras, versão 7).');
    assert.equal(await g.frame.$eval('#btn-sync-ncm-rules', (b) => b.textContent), 'Sincronizar Regras NCM do servidor Quintavelor');
    const rules = backend.rows('SELECT NCM_PREFIXO, CATEGORIA, VERSAO FROM FISCAL_NCM_REGRAS WHERE VERSAO = 7 ORDER BY NCM_PREFIXO');
    assert.deepEqual(rules.map((r) => [String(r.NCM_PREFIXO), r.CATEGORIA, r.VERSAO]),
      [['2202', 'MONOFASICO_ST', 7], ['4901', 'IMUNE_LIVROS', 7]]);
    const asked = cloud.requests.filter((r) => r.url === '/api/v1/desktop/fiscal/ncm-rules');
    assert.equal(asked.length, 1);
    assert.equal(asked[0].method, 'GET');
    assert.equal(asked[0].ua, 'Quintavelor-Desktop/1.0');

    cloud.mode = '503';
    await g.frame.click('#btn-sync-ncm-rules');
    await g.waitToast('Falha ao sincronizar regras NCM: O servidor Quintavelor retornou HTTP 503 ao sincronizar regras NCM.');
    await waitUntil(() => g.frame.$eval('#btn-sync-ncm-rules', (b) => !b.disabled && b.textContent === 'Sincronizar Regras NCM do servidor Quintavelor'),
      { message: 'the button back' });
  });
});
