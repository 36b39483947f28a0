// The backup tab of the back office on the real program and database: the
// schedule saved by a manager and read back from its file, a full backup, a
// scheduled run and the verification from the buttons, the crontab line, the
// maintenance loop's own backup, and the backup before the program closes.
// gbak and bsdtar run for real; the crontab program is a small script that
// keeps the table in a file (the real one would change the machine's
// crontab). Nothing here answers a channel.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, fileChooser, gestaoBackend, openGestaoAs, recordViolations } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const MANAGER = Object.freeze({ nome: 'Gerente Backup', senha: 'backup123' });

// crontab -l prints <dir>/table, crontab - stores its input there.
function recordingCrontab(dir) {
  const script = path.join(dir, 'crontab');
  writeFileSync(script, [
    '#!/bin/sh',
    'd=$(dirname "$0")',
    'for a in "$@"; do last="$a"; done',
    'if [ "$last" = "-l" ]; then',
    '  if [ -f "$d/table" ]; then cat "$d/table"; exit 0; fi',
    '  echo "no crontab for tester" >&2; exit 1',
    'fi',
    'cat > "$d/table"',
    '',
  ].join('\n'));
  chmodSync(script, 0o755);
  return script;
}

function zipNames(file) {
  return execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
}

function archivesIn(folder) {
  return existsSync(folder) ? readdirSync(folder).filter((n) => n.endsWith('.zip')).sort() : [];
}

// A schedule whose slot came a minute ago, today; null too near midnight.
function dueNow(directory) {
  const d = new Date(Date.now() - 60_000);
  if (d.getHours() === 0 && d.getMinutes() < 1) return null;
  if (d.getHours() === 23 && d.getMinutes() >= 58) return null;
  const two = (n) => String(n).padStart(2, '0');
  return { enabled: true, days: [d.getDay()], time: `${two(d.getHours())}:${two(d.getMinutes())}`, directory, keep: 14 };
}

describe('backup tab', { skip: noDatabase || false, timeout: 500_000 }, () => {
  let browser;
  let backend;
  let cronDir;
  let backups;

  before(async () => {
    cronDir = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-cron-'));
    backend = await gestaoBackend('backup', { env: { QUINTAVELOR_CRONTAB: recordingCrontab(cronDir) } });
    await backend.createUser({ ...MANAGER, privilegio: 'Gerente', permissoes: { gestao: { configuracoes: { backup: true } } } });
    backups = path.join(backend.shell.dir, 'db', 'Backups');
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.close();
    if (cronDir) rmSync(cronDir, { recursive: true, force: true });
  });

  test('a manager saves the schedule, makes a full backup, runs the schedule and verifies the database', async (t) => {
    const today = new Date().getDay();
    const DAYS = [0, 1, 2, 3, 4, 5, 6].filter((d) => d !== today);
    const g = await openGestaoAs(t, browser, backend, MANAGER);
    await g.open('backup');
    await waitUntil(() => g.frame.$eval('#backup-card', (c) => c.dataset.loaded === '1'), { message: 'the backup state' });
    assert.equal(await g.text('#backup-next-run'), 'Backup automático desligado.');

    // Every day but today at 18:00, 14 copies, in the database folder's
    // Backups. Today stays out: after 18:00 the maintenance loop would make
    // today's slot in the middle of the walks below.
    await g.frame.check('#backup-enabled');
    for (const day of [0, 1, 2, 3, 4, 5, 6]) {
      const box = `#backup-days input[value="${day}"]`;
      if (DAYS.includes(day)) await g.frame.check(box);
      else await g.frame.uncheck(box);
    }
    await g.frame.fill('#backup-time', '18:00');
    // The copies kept are a whole number from 1 to 365: anything else is refused in words and nothing is saved.
    for (const typed of ['0', '366', '2,5']) {
      await g.frame.fill('#backup-keep', typed);
      await g.frame.$eval('#backup-message', (m) => { m.textContent = ''; });
      await g.click('#backup-save');
      await waitUntil(async () => (await g.text('#backup-message')) === 'Cópias mantidas: use um número inteiro de 1 a 365.', { message: `the refusal of ${typed}` });
    }
    await g.waitToast('Cópias mantidas: use um número inteiro de 1 a 365.');
    assert.equal(g.callsOf('backup-schedule-save').length, 0);
    await g.frame.fill('#backup-keep', '14');
    // The folder from the dialog (the test file chooser answers it).
    const chooser = fileChooser(backend.shell);
    await chooser.queue(backups);
    await g.click('#backup-choose-directory');
    await waitUntil(async () => (await g.value('#backup-directory')) === backups, { message: 'the chosen folder' });
    const asked = await chooser.asked();
    assert.equal(asked.at(-1).purpose, 'folder');
    assert.equal(asked.at(-1).title, 'Selecione a pasta para salvar os backups do Quintavelor');
    await g.click('#backup-save');
    await g.waitToast('Agendamento de backup salvo.');
    const file = JSON.parse(readFileSync(path.join(backend.shell.dir, 'appdata', 'Quintavelor', 'backup-schedule.json'), 'utf8'));
    assert.deepEqual({ ...file, id: undefined }, {
      version: 1, enabled: true, runWhenClosed: false, days: DAYS, time: '18:00', directory: backups,
      keep: 14, verifyEnabled: true, cloudEnabled: true, id: undefined,
    });
    await waitUntil(async () => /^\d\d\/\d\d\/\d{4} 18:00$/.test(await g.text('#backup-next-run')), { message: 'the next run' });
    assert.equal(existsSync(path.join(cronDir, 'table')), false, 'runWhenClosed off writes no crontab');

    // A full backup: the archive of exactly the two entries, and its history row.
    await g.click('#backup-full');
    await waitUntil(async () => (await g.text('#backup-message')).startsWith('Backup completo salvo em '), { timeoutMs: 60_000, message: 'the full backup' });
    const full = archivesIn(backups);
    assert.equal(full.length, 1);
    assert.match(full[0], /^backup_completo_Quintavelor_\d{4}-\d\d-\d\d_\d{6}\.zip$/);
    assert.deepEqual(zipNames(path.join(backups, full[0])), ['Quintavelor.fbk', 'backup-info.json']);
    await waitUntil(async () => (await g.frame.$$eval('#backup-history tbody tr', (rs) => rs.length)) === 1, { message: 'the history row' });
    assert.deepEqual(await g.frame.$$eval('#backup-history tbody td', (tds) => tds.slice(1).map((td) => td.textContent)),
      ['Manual', 'Sucesso', path.join(backups, full[0])]);
    assert.notEqual(await g.text('#backup-last-success'), 'Nenhum backup registrado.');

    // The schedule run now: a scheduled archive, retention, and the weekly verification.
    await g.click('#backup-run-now');
    await g.waitToast('Backup agendado concluído.', 60_000);
    const after = archivesIn(backups);
    assert.equal(after.length, 2);
    assert.ok(after.some((n) => n.startsWith(`quintavelor-agendado-${file.id}-`)), after.join(', '));
    await waitUntil(async () => (await g.frame.$$eval('#backup-history tbody tr', (rs) => rs.length)) === 2, { message: 'two history rows' });

    // "Testar restauração" inspects the live database and shows the record.
    await g.click('#backup-test-restore');
    const verified = /^Restauração verificada em \d\d\/\d\d\/\d{4}, estrutura v\d+$/;
    await waitUntil(async () => verified.test(await g.text('#backup-message')), { timeoutMs: 30_000, message: 'the verification' });
    assert.match(await g.text('#backup-verification'), verified);
    await g.screenshot('gestao-backup');

    // With the program closed too: the crontab line of the saved days and time.
    await g.frame.check('#backup-run-closed');
    await g.click('#backup-save');
    // The first save's notice may still be up: this save's own line says it is done.
    await waitUntil(async () => (await g.text('#backup-message')) === 'Agendamento de backup salvo.', { message: 'the second save' });
    const table = readFileSync(path.join(cronDir, 'table'), 'utf8');
    assert.match(table, new RegExp(`^00 18 \\* \\* ${DAYS.join(',')} .*' --run-scheduled-backup # Quintavelor-Backup-Automatico\\n$`));

    // No day: the rule's text, and the file keeps the last good schedule.
    for (const day of DAYS) await g.frame.uncheck(`#backup-days input[value="${day}"]`);
    await g.click('#backup-save');
    await waitUntil(async () => (await g.text('#backup-message')) === 'Selecione pelo menos um dia para o backup.', { message: 'the days rule' });
    assert.deepEqual(JSON.parse(readFileSync(path.join(backend.shell.dir, 'appdata', 'Quintavelor', 'backup-schedule.json'), 'utf8')).days, DAYS);
    assert.deepEqual(await g.violations(), []);
  });

  test('the bulk editor offers the full backup before changing more than 500 products', async (t) => {
    runScript(`SET NAMES UTF8;
CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN
  WHILE (I < 501) DO BEGIN
    INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Lote ' || :I, 'Produto', 10.00, 4.00, 5, 1);
    I = I + 1;
  END
END^
SET TERM ; ^
COMMIT;
`);
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await g.open('alteracao-massa');
    await waitUntil(() => f.$('#btn-bulk-add-filter'), { message: 'the bulk editor' });
    await f.click('#btn-bulk-add-filter');
    const first = '#bulk-filters .bulk-filter:nth-child(1)';
    await f.selectOption(`${first} .bulk-filter-field`, 'ATIVO');
    await f.selectOption(`${first} .bulk-filter-op`, 'eq');
    await f.fill(`${first} .bulk-filter-value`, '1');
    await f.selectOption('#bulk-action-precoVenda-mode', 'percent');
    await f.fill('#bulk-action-precoVenda-value', '5');
    await f.click('#btn-bulk-preview');
    await waitUntil(async () => (await g.text('#bulk-summary')).startsWith('Produtos encontrados: 501'), { timeoutMs: 30_000, message: 'the preview' });
    assert.ok((await f.$$eval('#bulk-warnings li', (ls) => ls.map((l) => l.textContent)))
      .includes('Lote grande (mais de 500 itens). Recomendamos criar um backup local antes de aplicar.'));
    const before = archivesIn(backups).filter((n) => n.startsWith('backup_completo_'));
    await waitUntil(() => g.shown('#btn-bulk-backup'), { message: 'the backup offer' });
    await f.click('#btn-bulk-backup');
    await waitUntil(async () => (await g.text('#bulk-result')).startsWith('Backup completo salvo em '), { timeoutMs: 60_000, message: 'the quick backup' });
    const made = archivesIn(backups).filter((n) => n.startsWith('backup_completo_'));
    assert.equal(made.length, before.length + 1, made.join(', '));
    // Nothing was applied: the prices are as they were.
    assert.equal(backend.count('ESTOQUE', "WHERE DESCRICAO STARTING WITH 'Lote ' AND PRECO_VENDA = 10"), 501);
  });

  test('the maintenance loop makes the due backup once', async () => {
    const schedule = dueNow(backups);
    if (!schedule) return;
    await backend.login(ADMIN_LOGIN);
    const saved = await backend.shell.ipc('backup-schedule-save', schedule);
    assert.ok(saved.ok, JSON.stringify(saved));
    const before = archivesIn(backups).filter((n) => n.startsWith('quintavelor-agendado-'));
    // The loop checks once a minute.
    const state = await waitUntil(async () => {
      const r = await backend.shell.ipc('backup-schedule-status');
      return r.ok?.state?.lastSlot ? r.ok.state : null;
    }, { timeoutMs: 150_000, intervalMs: 2_000, message: 'the due slot done' });
    assert.match(state.lastSlot, new RegExp(`T${schedule.time}$`));
    assert.equal(state.history[0].manual, false);
    assert.equal(state.history[0].slot, state.lastSlot);
    const made = archivesIn(backups).filter((n) => n.startsWith('quintavelor-agendado-'));
    assert.equal(made.length, before.length + 1, made.join(', '));
  });
});

describe('backup before the program closes', { skip: noDatabase || false, timeout: 300_000 }, () => {
  let browser;
  let backend;

  before(async () => {
    backend = await gestaoBackend('backup-close');
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.close();
  });

  test('"Fazer Backup e Sair" leaves an archive and ends the program', async (t) => {
    await backend.login(ADMIN_LOGIN);
    const set = await backend.shell.ipc('save-setting', { key: 'AUTO_BACKUP_ON_CLOSE', value: '1' });
    assert.ok(set.ok, JSON.stringify(set));
    const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations]] });
    t.after(() => s.close().catch(() => {}));
    await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
      { timeoutMs: 30_000, message: 'the shell user' });
    await s.page.click('#btn-win-close');
    await waitUntil(() => s.page.$eval('#btn-close-with-backup', (b) => b.getClientRects().length > 0).catch(() => false),
      { message: 'the close prompt' });
    const backups = path.join(backend.shell.dir, 'db', 'Backups');
    const ended = backend.shell.ended;
    await s.page.click('#btn-close-with-backup');
    const result = await Promise.race([ended, new Promise((r) => setTimeout(() => r(null), 90_000))]);
    assert.ok(result, 'the program ended after its backup');
    assert.equal(result.code, 0);
    const made = archivesIn(backups);
    assert.equal(made.length, 1, made.join(', '));
    assert.deepEqual(zipNames(path.join(backups, made[0])), ['Quintavelor.fbk', 'backup-info.json']);
  });
});
