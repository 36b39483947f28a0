// "Backup na Nuvem" on the backup tab of the real program and database,
// against a loopback cloud service: the switch saved, a local backup made
// and sent, the remote copies listed, one brought back and restored with
// "Restaurar Backup". Nothing here answers a channel; the cloud service is
// the local fake every cloud test uses.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { startFakeCloud } from './support/fake-cloud.mjs';
import { ADMIN_LOGIN, fileChooser, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

// Every file under dir, for the search of a leaked token.
function filesUnder(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

function two(n) {
  return String(n).padStart(2, '0');
}

describe('cloud backups from the backup tab', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let backend;
  let cloud;

  before(async () => {
    cloud = await startFakeCloud();
    backend = await gestaoBackend('cloud', { env: { QUINTAVELOR_API_BASE_URL: cloud.base } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    const file = backend?.database?.file;
    await backend?.close();
    await cloud?.close();
    if (file) {
      const { rmSync } = await import('node:fs');
      for (const n of readdirSync(path.dirname(file))) {
        if (n.startsWith(`${path.basename(file)}.before-restore-`)) rmSync(path.join(path.dirname(file), n), { force: true });
      }
    }
  });

  test('the switch, a backup sent, the copies listed, one brought back and restored', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('backup');
    await waitUntil(() => g.frame.$eval('#cloud-backup-card', (c) => c.dataset.loaded === '1'), { message: 'the cloud card' });
    assert.equal(await g.frame.$eval('#cloud-backup-enabled', (b) => b.checked), true, 'on until switched off');
    const prefsFile = path.join(backend.shell.dir, 'appdata', 'Quintavelor', 'cloud-backup-prefs.json');

    await g.click('#cloud-backup-enabled');
    await waitUntil(async () => (await g.text('#cloud-backup-status')) === 'Preferência salva.', { message: 'the switch saved' });
    assert.equal(JSON.parse(readFileSync(prefsFile, 'utf8')).cloudBackupEnabled, false);
    await g.frame.$eval('#cloud-backup-status', (s) => { s.textContent = ''; });
    await g.click('#cloud-backup-enabled');
    await waitUntil(async () => (await g.text('#cloud-backup-status')) === 'Preferência salva.', { message: 'the switch saved again' });
    assert.equal(JSON.parse(readFileSync(prefsFile, 'utf8')).cloudBackupEnabled, true);

    // A refusal of the service is the status line's, and the buttons come back.
    cloud.fail.set('POST /api/v1/desktop/backups', { status: 507, body: { error: 'Espaço da conta esgotado.' } });
    await g.click('#cloud-backup-send');
    await waitUntil(async () => (await g.text('#cloud-backup-status')) === 'Espaço da conta esgotado.',
      { timeoutMs: 60_000, message: 'the refusal' });
    assert.equal(await g.frame.$eval('#cloud-backup-send', (b) => b.disabled), false);
    cloud.fail.clear();

    await g.click('#cloud-backup-send');
    await waitUntil(async () => ['Preparando backup...', 'Backup concluído.'].includes(await g.text('#cloud-backup-status')),
      { message: 'the backup under way' });
    await waitUntil(async () => (await g.text('#cloud-backup-status')) === 'Backup concluído.', { timeoutMs: 60_000, message: 'the backup sent' });
    assert.equal(cloud.backups.length, 1);
    const sent = cloud.backups[0];
    const backups = path.join(backend.shell.dir, 'db', 'Backups');
    // The archive made for this send (the refused one made its own before).
    const local = readdirSync(backups).filter((n) => /^quintavelor-cloud-\d{8}T\d{6}\.zip$/.test(n));
    assert.ok(local.some((n) => createHash('sha256').update(readFileSync(path.join(backups, n))).digest('hex') === sent.sha256),
      readdirSync(backups).join(', '));
    assert.match(sent.databaseId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const session = cloud.requests.filter((r) => r.url === '/api/v1/desktop/backups/session').at(-1);
    assert.equal(session.body.databaseId, sent.databaseId);
    assert.equal(session.body.appVersion, '1.0.37');
    // The list was drawn again after the upload.
    await waitUntil(async () => (await g.frame.$$('#cloud-backup-copies li')).length === 1, { message: 'the refreshed list' });

    // A copy of a known size and time, as the service lists it.
    const at = '2025-03-10T21:07:00Z';
    cloud.backups.push({ id: 'antiga-1', sha256: '0'.repeat(64), createdAt: at, bytes: 12939428, databaseId: sent.databaseId, content: Buffer.from('x') });
    await g.click('#cloud-backup-query');
    await waitUntil(async () => (await g.text('#cloud-backup-status')) === 'Cópias remotas verificadas.', { message: 'the list' });
    const rows = await g.frame.$$eval('#cloud-backup-copies li .cloud-copy-label', (ls) => ls.map((l) => l.textContent));
    const d = await g.frame.evaluate((x) => { const v = new Date(x); return [v.getDate(), v.getMonth() + 1, v.getFullYear(), v.getHours(), v.getMinutes()]; }, at);
    assert.equal(rows.length, 2);
    assert.equal(rows[1], `${two(d[0])}/${two(d[1])}/${d[2]} ${two(d[3])}:${two(d[4])} — 12,34 MB`);
    assert.match(rows[0], /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2} — \d+,\d{2} MB$/);

    // Brought back into the backup folder, then restored over a later change.
    const users = backend.count('USUARIOS');
    await backend.createUser({ nome: 'Depois da Nuvem', senha: 'depois123', privilegio: 'Gerente' });
    await g.click('#cloud-backup-copies li:first-child button');
    await waitUntil(async () => (await g.text('#cloud-backup-status')) === 'Arquivo baixado. Use Restaurar backup para validar e recuperar os dados.',
      { timeoutMs: 60_000, message: 'the download' });
    const downloaded = path.join(backups, `cloud-backup-${sent.id}.zip`);
    assert.equal(statSync(downloaded).size, sent.bytes);

    const chooser = fileChooser(backend.shell);
    await chooser.queue(downloaded);
    await g.click('#backup-restore');
    await g.click('#gestao-confirm-yes');
    await g.waitToast('Backup restaurado com sucesso.', 120_000);
    assert.equal(backend.count('USUARIOS'), users);

    // The session token reached neither the program's output nor its files.
    assert.ok(!backend.shell.stderr().includes(cloud.backupToken));
    for (const f of filesUnder(backend.shell.dir)) {
      if (statSync(f).size < 64 << 20) assert.ok(!readFileSync(f).includes(cloud.backupToken), f);
    }
    await g.screenshot('gestao-cloud-backup');
  });
});
