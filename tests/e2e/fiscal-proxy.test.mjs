// The fiscal proxy of a shop server as the program's own start-up leaves it:
// the token stored in CONFIGURACOES opens /v1/health, and nothing else does.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { databaseMissing, queryRows } from './support/database.mjs';
import { freePort } from './support/gestao.mjs';
import { provisionedShell } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const skip = binaryMissing() || (await databaseMissing()) || false;

test('a shop server answers its fiscal proxy with the token it stored', { skip }, async (t) => {
  // Ports of its own: test files run side by side.
  const proxyPort = await freePort();
  const { shell, database } = await provisionedShell('fiscal-proxy', {
    env: { QUINTAVELOR_FISCAL_PROXY_PORT: String(proxyPort), QUINTAVELOR_PAIRING_PORT: String(await freePort()) },
  });
  t.after(async () => {
    await shell.stop();
    database.drop();
  });

  const [row] = queryRows(database.file,
    "SELECT CAST(VALOR AS VARCHAR(200)) AS TOKEN FROM CONFIGURACOES WHERE CHAVE = 'FISCAL_LAN_PROXY_TOKEN'");
  assert.match(row.TOKEN, /^[0-9a-f]{64}$/);

  const health = (token) => fetch(`http://127.0.0.1:${proxyPort}/v1/health`, { headers: { Authorization: `Bearer ${token}` } });
  const answer = await waitUntil(() => health(row.TOKEN).catch(() => null), { timeoutMs: 10_000, intervalMs: 100, message: 'the proxy to listen' });
  assert.equal(answer.status, 200);
  const body = await answer.json();
  assert.deepEqual(Object.keys(body), ['ok', 'mode', 'certTipo', 'activeThumbprint', 'certPresentInWindows', 'hasSessionPin', 'hasDpapiPin']);
  assert.equal(body.ok, true);
  assert.equal(body.mode, 'server');
  assert.equal(body.certTipo, 'A1');  // a new shop's kind, with no certificate yet
  assert.equal(body.certPresentInWindows, false);

  const refused = await health('0'.repeat(64));
  assert.equal(refused.status, 401);
  assert.deepEqual(await refused.json(), { error: 'Token de autenticação do Proxy Fiscal LAN inválido.' });
});
