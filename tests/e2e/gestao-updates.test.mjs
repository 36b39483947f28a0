// Configurações → Atualizações on the real program and a database of its
// own, as the shop's administrator: the check of a manifest signed with a key
// the test makes with openssl, the download with its progress bar moving on
// the "app-update-state" events, and the install, after which the program
// exits by itself and the installer (a shell script) leaves its marker. The
// cloud service is the loopback stand-in of support/fake-cloud.mjs. No
// channel is answered here.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { startFakeCloud } from './support/fake-cloud.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

// An envelope of the payload signed with the key in dir (openssl, raw Ed25519).
function signedEnvelope(dir, payload) {
  const bytes = Buffer.from(JSON.stringify(payload), 'utf8');
  writeFileSync(path.join(dir, 'payload.json'), bytes);
  const signature = execFileSync('openssl', ['pkeyutl', '-sign', '-rawin', '-inkey', path.join(dir, 'update.key'),
    '-in', path.join(dir, 'payload.json')]);
  return { schema: 1, algorithm: 'Ed25519', payload: bytes.toString('base64'), signature: signature.toString('base64') };
}

describe('the update tab of the settings on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let cloud;
  let dir;

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'qv-updates-'));
    execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', path.join(dir, 'update.key')]);
    const pem = execFileSync('openssl', ['pkey', '-in', path.join(dir, 'update.key'), '-pubout']).toString();
    cloud = await startFakeCloud();
    browser = await launchBrowser();
    backend = await gestaoBackend('updates', {
      env: { QUINTAVELOR_API_BASE_URL: cloud.base, QUINTAVELOR_UPDATE_PUBLIC_KEY: pem, QUINTAVELOR_UPDATES_DIR: path.join(dir, 'updates') },
    });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await cloud?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('check, download with a moving progress bar, install: the program exits and the installer ran', async (t) => {
    const marker = path.join(dir, 'instalador-executou');
    // Padding makes the transfer long enough for several progress events.
    const script = `#!/bin/sh\necho "$0" > '${marker}'\nexit 0\n#${'x'.repeat(4 * 1024 * 1024)}\n`;
    cloud.installer = Buffer.from(script);
    cloud.installerPause = 15;
    const manifest = signedEnvelope(dir, {
      version: '1.0.38',
      url: `${cloud.base}/dl/installer`,
      sha256: createHash('sha256').update(cloud.installer).digest('hex').toUpperCase(),
      size: cloud.installer.length,
      notes: 'Correções no caixa.',
    });

    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    // The shell page looks for a version once the user is in; that look
    // finds nothing yet, so its own update window stays closed and the tab
    // is the one that finds the version.
    const manifestAsked = () => cloud.requests.some((r) => r.url === '/updates/desktop/stable/latest.json');
    await waitUntil(manifestAsked, { timeoutMs: 30_000, message: "the shell page's own check" });
    cloud.manifest = manifest;
    // Events are recorded as the page receives them, to see the bar move.
    await g.frame.evaluate(() => {
      window.__updateWidths = [];
      window.api.on('app-update-state', () => {
        setTimeout(() => window.__updateWidths.push(document.getElementById('update-progress-fill').style.width), 0);
      });
    });
    await g.open('atualizacoes');
    await waitUntil(async () => (await g.text('#update-current-version')) === '1.0.37', { message: 'the installed version' });

    await g.click('#btn-update-check');
    await waitUntil(async () => (await g.text('#update-status')) === 'Nova versão 1.0.38 disponível para download.', { message: 'the check' });
    assert.equal(await g.text('#update-available-version'), '1.0.38');
    assert.equal(await g.text('#update-notes'), 'Correções no caixa.');
    assert.ok(existsSync(path.join(dir, 'updates', 'verified-manifest.json')));

    await g.click('#btn-update-download');
    await waitUntil(async () => (await g.text('#update-status')) === 'Versão 1.0.38 baixada e verificada com SHA-256. Clique em Instalar.',
      { timeoutMs: 120_000, message: 'the download' });
    const widths = await g.frame.evaluate(() => window.__updateWidths.slice());
    const moving = [...new Set(widths.map((w) => parseFloat(w)).filter((w) => w > 0 && w < 100))];
    assert.ok(moving.length >= 3, `the bar moved through ${JSON.stringify(widths)}`);
    assert.equal(await g.frame.$eval('#update-progress-fill', (f) => f.style.width), '100%');
    assert.equal(readFileSync(path.join(dir, 'updates', 'Quintavelor-Setup-1.0.38.run')).equals(cloud.installer), true);
    await g.screenshot('gestao-updates-downloaded');

    await g.click('#btn-update-install');
    const end = await backend.shell.ended;
    assert.deepEqual(end, { code: 0, signal: null });
    // The program waited for its answer to reach the screen before it exited.
    assert.equal(await g.text('#update-status'), 'Instalador da versão 1.0.38 iniciado. Conclua a instalação para atualizar.');
    await waitUntil(() => existsSync(marker), { message: 'the installer marker' });
  });
});
