// "Restaurar Backup" on the backup tab of the real program and database: a
// full backup from its own button, a change made after it, then the archive
// chosen in the file dialog (the test file chooser answers it) and restored
// by gbak beside the live file. Nothing here answers a channel.

import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { ADMIN_LOGIN, fileChooser, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('restore from the backup tab', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let backend;

  before(async () => {
    backend = await gestaoBackend('restore');
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    const file = backend?.database?.file;
    await backend?.close();
    // The previous file a restore keeps beside the database.
    if (file) {
      for (const n of readdirSync(path.dirname(file))) {
        if (n.startsWith(`${path.basename(file)}.before-restore-`)) rmSync(path.join(path.dirname(file), n), { force: true });
      }
    }
  });

  test('an administrator restores the archive of the full backup and the later change is gone', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('backup');
    await waitUntil(() => g.frame.$eval('#backup-card', (c) => c.dataset.loaded === '1'), { message: 'the backup state' });

    await g.click('#backup-full');
    await waitUntil(async () => (await g.text('#backup-message')).startsWith('Backup completo salvo em '),
      { timeoutMs: 60_000, message: 'the full backup' });
    const archive = (await g.text('#backup-message')).slice('Backup completo salvo em '.length);
    const users = backend.count('USUARIOS');
    await backend.createUser({ nome: 'Depois do Backup', senha: 'depois123', privilegio: 'Gerente' });
    assert.equal(backend.count('USUARIOS'), users + 1);

    // A cancelled dialog restores nothing.
    const chooser = fileChooser(backend.shell);
    await chooser.queue(null);
    await g.click('#backup-restore');
    await g.click('#gestao-confirm-yes');
    await waitUntil(async () => (await chooser.asked()).length === 1, { message: 'the cancelled dialog' });
    await waitUntil(async () => (await g.text('#backup-message')) === '', { message: 'no message after the cancel' });
    assert.equal(backend.count('USUARIOS'), users + 1);

    await chooser.queue(archive);
    await g.click('#backup-restore');
    await g.click('#gestao-confirm-yes');
    await g.waitToast('Backup restaurado com sucesso.', 120_000);
    const asked = await chooser.asked();
    assert.equal(asked.at(-1).title, 'Selecione o arquivo de backup do Quintavelor para restaurar');
    assert.deepEqual(asked.at(-1).extensions, ['.zip', '.fbk', '.fdb']);
    assert.equal(backend.count('USUARIOS'), users);
    const file = backend.database.file;
    const beside = readdirSync(path.dirname(file)).filter((n) => n.startsWith(`${path.basename(file)}.`));
    assert.equal(beside.length, 1, beside.join(', '));
    assert.match(beside[0], /\.before-restore-[0-9a-f]{32}$/);

    // The program goes on over the restored database: the tab reads its state again.
    await g.click('#backup-test-restore');
    await waitUntil(async () => /^Restauração verificada em /.test(await g.text('#backup-message')),
      { timeoutMs: 30_000, message: 'the verification after the restore' });
    await g.screenshot('gestao-restore');
  });
});
