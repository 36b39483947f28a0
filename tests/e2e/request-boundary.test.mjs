// Hostile IPC bodies against the real program in its headless mode, with no
// database and with a database of its own, before and after a login: each
// gets its answer and the program keeps serving the next call.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { databaseMissing, privateDatabase, queryRows } from './support/database.mjs';
import { binaryMissing, startShell } from './support/shell.mjs';
import { startupFinished } from './support/provisioned.mjs';

const missing = binaryMissing();
const dbMissing = missing || (await databaseMissing());
const INVALID = { err: 'Requisição inválida.' };
const VERSION = { ok: '1.0.37' };
const FFFD = '\ufffd';

const envelope = (channel, dataText) => `{"cmd":"ipc_dispatch","args":{"channel":"${channel}","data":${dataText}}}`;
const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);
// "get-app-version" is answered before login and without a database; its
// data is ignored, so a body that reaches it at all is answered with the version.
const version = (dataText) => envelope('get-app-version', dataText);

// [what, body, answer]. The envelope takes two levels of the 64.
const HOSTILE = [
  ['nesting 64 (the bound itself)', version(nested(62)), VERSION],
  ['nesting 65', version(nested(63)), INVALID],
  ['nesting 10,000', version(nested(10_000)), INVALID],
  ['nesting 100,000 (200 KB)', version(nested(100_000)), INVALID],
  ['nesting 100,000 never closed', version('['.repeat(100_000)), INVALID],
  ['objects nested 100,000 deep', version('{"a":'.repeat(100_000) + '1' + '}'.repeat(100_000)), INVALID],
  ['17 MiB, past the 16 MiB limit', version(`"${'a'.repeat(17 * 1024 * 1024)}"`), INVALID],
  ['20 MiB, beyond what the server reads', version(`"${'a'.repeat(20 * 1024 * 1024)}"`), INVALID],
  ['invalid UTF-8', Buffer.concat([Buffer.from(version('"Jo')), Buffer.from([0xe3]), Buffer.from('o"}}')]), INVALID],
  ['a surrogate written as bytes', Buffer.concat([Buffer.from(version('"')), Buffer.from([0xed, 0xa0, 0x80]), Buffer.from('"}}')]), INVALID],
  ['NaN', version('NaN'), INVALID],
  ['Infinity', version('[Infinity]'), INVALID],
  ['1e400 as a number', version('1e400'), INVALID],
  ['a lone surrogate', version('"\\ud800"'), VERSION],
  ['an empty body', '', INVALID],
  ['a body that is an array', '["ipc_dispatch",{"channel":"get-app-version"}]', INVALID],
  ['a body that is a text', '"ipc_dispatch"', INVALID],
  ['a broken body', '{"cmd":"ipc_dispatch","args":{"channel":"get-app-version"', INVALID],
  ['two bodies in one', `${version('null')}${version('null')}`, INVALID],
  ['a NUL byte after the body', `${version('null')}\u0000${nested(100_000)}`, INVALID],
  ['another command', '{"cmd":"plugin:window|close","args":{"label":"main"}}', { err: 'Comando desconhecido: plugin:window|close' }],
  ['no channel', '{"cmd":"ipc_dispatch","args":{"data":1}}', { err: 'Argumentos inválidos para ipc_dispatch.' }],
];

// Every hostile body of the table, each followed by a call that must answer.
async function runTable(t, shell) {
  const seen = [];
  for (const [what, body, answer] of HOSTILE) {
    const reply = await shell.ipcBody(body);
    seen.push([what, reply]);
    assert.deepEqual(reply, answer, what);
    assert.deepEqual(await shell.ipc('get-app-version'), VERSION, `the call after ${what}`);
  }
  process.kill(shell.pid, 0); // still running
  t.diagnostic(seen.map(([what, reply]) => `${what}: ${JSON.stringify(reply)}`).join('\n'));
}

describe('hostile IPC bodies', { skip: missing || false, timeout: 300_000 }, () => {
  describe('without a database', () => {
    let shell;
    before(async () => {
      shell = await startShell();
    });
    after(async () => {
      await shell?.stop();
    });

    test('each is answered and the program goes on', async (t) => {
      await runTable(t, shell);
      // The program did not report a crash of its own either.
      assert.doesNotMatch(shell.stderr(), /Falha interna|SIGSEGV|terminate called/);
    });

    test('many at once from several clients, and the calls in between still answer', async () => {
      const bodies = [version(nested(100_000)), version(nested(65)), '', version('NaN'), version('"\\udc00"')];
      const replies = await Promise.all(Array.from({ length: 40 }, (_, i) => shell.ipcBody(bodies[i % bodies.length])));
      replies.forEach((reply, i) => assert.deepEqual(reply, i % bodies.length === 4 ? VERSION : INVALID, String(i)));
      assert.deepEqual(await shell.ipc('get-app-version'), VERSION);
    });
  });

  describe('with a database', { skip: dbMissing || false }, () => {
    let shell;
    let database;
    before(async () => {
      database = privateDatabase('boundary');
      shell = await startShell({ env: database.env, timeoutMs: 30_000 });
      const status = await startupFinished(shell);
    });
    after(async () => {
      await shell?.stop();
      database?.drop();
    });

    test('before a login, each is answered and the program goes on', async (t) => {
      await runTable(t, shell);
    });

    test('a lone surrogate reaches the database as U+FFFD and comes back so', async () => {
      // The first administrator's name as JSON.stringify writes a broken string.
      const body = envelope('complete-first-access', '{"username":"Gerente \\ud800","senha":"fronteira1"}');
      assert.deepEqual(await shell.ipcBody(body), { ok: { success: true } });
      assert.deepEqual(queryRows(database.file, 'SELECT NOME FROM USUARIOS'), [{ NOME: `Gerente ${FFFD}` }]);
      const login = await shell.ipc('login', { nome: `Gerente ${FFFD}`, senha: 'fronteira1' });
      assert.equal(login.ok?.success, true, JSON.stringify(login));
      assert.deepEqual(await shell.ipc('list-initial-admins'), { ok: [{ ID: 1, NOME: `Gerente ${FFFD}` }] });
    });

    test('logged in, each is answered, nothing is written and the session goes on', async (t) => {
      const user = (await shell.ipc('get-usuario-logado')).ok;
      assert.ok(user, 'logged in by the test before');
      const customers = () => queryRows(database.file, 'SELECT COUNT(*) AS N FROM CLIENTES')[0].N;
      const before = customers();
      // The same table, now through a channel that writes.
      for (const [what, body] of [
        ['nesting 100,000', envelope('db-create-customer', `{"NOME":"Cliente","x":${nested(100_000)}}`)],
        ['invalid UTF-8', Buffer.concat([Buffer.from(envelope('db-create-customer', '{"NOME":"Jo')), Buffer.from([0xe3]), Buffer.from('o"}}}')])],
        ['NaN', envelope('db-create-customer', '{"NOME":"Cliente","LIMITE_CREDITO":NaN}')],
        ['17 MiB', envelope('db-create-customer', `{"NOME":"${'a'.repeat(17 * 1024 * 1024)}"}`)],
      ]) {
        assert.deepEqual(await shell.ipcBody(body), INVALID, what);
        assert.deepEqual(await shell.ipc('get-usuario-logado'), { ok: user }, `the session after ${what}`);
      }
      assert.equal(customers(), before);
      await runTable(t, shell);
    });
  });
});
