// The program on a database of its own, the way the screen tests that run on
// the real back end start it: provisioned as a new shop server, its start-up
// finished without error, and (when asked) its first administrator made.

import assert from 'node:assert/strict';
import { isql, privateDatabase } from './database.mjs';
import { startShell, waitUntil } from './shell.mjs';

// The start-up's last status, once it finished; it must carry no error.
export async function startupFinished(shell, { timeoutMs = 150_000 } = {}) {
  const status = await waitUntil(async () => {
    const s = await shell.ipc('get-startup-status');
    return s.ok?.finished ? s.ok : null;
  }, { timeoutMs, intervalMs: 250, message: 'the end of the start-up' });
  assert.equal(status.error, null, `${JSON.stringify(status)}\n${shell.stderr()}`);
  return status;
}

// firstAdmin: { username, senha } of the first access, or null to leave the
// database without users. env is added to the database's own settings.
export async function provisionedShell(label, { firstAdmin = null, env = {} } = {}) {
  const database = privateDatabase(label);
  const shell = await startShell({ env: { ...database.env, ...env }, timeoutMs: 30_000 });
  await startupFinished(shell);
  if (firstAdmin) assert.deepEqual(await shell.ipc('complete-first-access', firstAdmin), { ok: { success: true } });
  return { shell, database };
}

// Runs an isql script as the server administrator; it must run cleanly.
export function runScript(script) {
  const r = isql(script);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.equal(r.stderr.trim(), '', r.stderr);
  return r;
}
