// The screens' twin of the service-order status rules, under node: the same
// table the back end's tests run on its C++ functions and over real rows.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const context = { window: {} };
vm.runInNewContext(readFileSync(path.join(ROOT, 'ui', 'shared', 'os', 'status.js'), 'utf8'), context);
const OsStatus = context.window.OsStatus;
const cases = JSON.parse(readFileSync(path.join(ROOT, 'tests', 'fixtures', 'os_status_cases.json'), 'utf8'));

test('closed and no-repair agree with the shared table', () => {
  for (const c of cases) {
    const exit = c.exit ? '2024-05-01T10:00:00.000' : null;
    assert.equal(OsStatus.closed(c.status, exit), c.closed, JSON.stringify(c));
    assert.equal(OsStatus.noRepairStatus(c.status), c.noRepair, JSON.stringify(c));
  }
  assert.deepEqual([...OsStatus.noRepair], ['Entregue, não aprov.', 'Entregue, sem reparo']);
  assert.equal(OsStatus.closed('Entregue, sem reparo', ''), false);
});

test('the SQL builders prefix the alias and leave it out without one', () => {
  const closed = OsStatus.closedSql('os');
  assert.match(closed, /^\(UPPER\(TRIM\(os\.STATUS\)\) IN \('FINALIZADA','ENTREGUE','CANCELADA','ABANDONO'\) OR/);
  assert.match(closed, /AND os\.DATA_SAIDA IS NOT NULL\)\)$/);
  assert.ok(!OsStatus.closedSql().includes('.STATUS'));
  assert.match(OsStatus.completedSql('x'), /^\(UPPER\(TRIM\(x\.STATUS\)\) IN \('FINALIZADA','ENTREGUE'\) OR/);
  const active = OsStatus.activeSql();
  assert.ok(active.includes("UPPER(TRIM(STATUS)) NOT IN ('FINALIZADA','ENTREGUE','CANCELADA','ABANDONO')"));
  assert.ok(active.endsWith('OR DATA_SAIDA IS NULL))'));
  assert.ok(!active.includes('COALESCE'));
});
