// The program stopped as the system stops it (SIGTERM from the service
// manager, SIGINT from Ctrl+C) while a screen's call is in flight on a real
// database: the call still gets its answer, a call made after the signal is
// refused in words a cashier reads, the process ends with status 0 within
// 6 s, and the server keeps no attachment of it. The program reaches
// Firebird through a relay the test controls, which holds the server's
// answer to the call for a while: a slow route, not a switch of the program.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { databaseMissing, FIREBIRD, privateDatabase, queryRows } from './support/database.mjs';
import { binaryMissing, startShell, waitUntil } from './support/shell.mjs';
import { startRelay } from './support/tcp-relay.mjs';
import { startupFinished } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const REFUSAL = 'O Quintavelor está sendo encerrado; a operação não foi executada.';
const HOLD_MS = 2500;

describe('stopping the program with a call in flight, on a real database', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let relay;
  let database;
  let shell = null;

  // Every attachment of the test's database but the query's own and the server's.
  const attachments = () =>
    queryRows(database.file, `SELECT MON$ATTACHMENT_ID AS ID, TRIM(MON$USER) AS USR, TRIM(MON$REMOTE_PROCESS) AS PROCESS
      FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0`);

  before(async () => {
    relay = await startRelay(FIREBIRD);
    database = privateDatabase('stop');
  });

  after(async () => {
    // Reached only when a case failed before its own stop.
    if (shell) await shell.stop().catch(() => {});
    await relay?.stop();
    database?.drop();
  });

  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal}: the call in flight answers, new calls are refused, the process ends with 0 and detaches`, async () => {
      shell = await startShell({ env: { ...database.env, QUINTAVELOR_DB_PORT: String(relay.port) }, timeoutMs: 30_000 });
      const status = await startupFinished(shell);
      const users = await shell.ipc('get-login-users');
      assert.ok(Array.isArray(users.ok), JSON.stringify(users));
      assert.ok(attachments().length > 0, 'the running program is attached');

      // The login list's read reaches the server; its answer is held on the way back.
      const held = relay.holdNextAnswer(HOLD_MS);
      const inFlight = shell.ipc('get-login-users').then((reply) => ({ reply, at: Date.now() }));
      await held;
      shell.signal(signal);
      const signalledAt = Date.now();

      // The program takes no new call while it stops.
      const refused = await waitUntil(async () => {
        const r = await shell.ipc('get-startup-status');
        return r.err ? r : null;
      }, { timeoutMs: 2000, message: 'a refused call' });
      assert.deepEqual(refused, { err: REFUSAL });

      const answered = await inFlight;
      assert.deepEqual(answered.reply, users, 'the call in flight gets its own answer');
      assert.ok(answered.at >= signalledAt, 'the held answer came after the stop began');

      const end = await Promise.race([shell.ended, new Promise((resolve) => setTimeout(() => resolve(null), 6000))]);
      assert.ok(end, `the program did not end within 6 s of ${signal}\n${shell.stderr()}`);
      assert.deepEqual(end, { code: 0, signal: null }, shell.stderr());
      assert.deepEqual(attachments(), [], 'no attachment outlives the program');
      await shell.stop();
      shell = null;
    });
  }
});
