// The service-order page's own rules, under node: the page script is loaded
// into an empty document (it waits for the document, which never comes) and
// its exported rules are called directly.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const context = { window: {}, document: { readyState: 'loading', addEventListener() {} } };
vm.runInNewContext(readFileSync(path.join(ROOT, 'ui', 'screens', 'os', 'os.js'), 'utf8'), context);
const { checkOsPermission } = context.window.OsPage;

test('the tab permission rule, in its order', () => {
  const cases = [
    ['nobody logged in', null, true],
    ['an administrator, whatever the tree', { privilegio: ' Administrador ', permissoes: { os: { gerenciar: false } } }, true],
    ['"admin" in the upper-case member', { PRIVILEGIO: 'ADMIN', permissoes: { os: { gerenciar: false } } }, true],
    ['the fine key false beats the legacy flag', { privilegio: 'Caixa', permOsOrders: true, permissoes: { os: { gerenciar: false } } }, false],
    ['the fine key true beats a false flag', { privilegio: 'Caixa', permOsOrders: false, permissoes: { os: { gerenciar: true } } }, true],
    ['the legacy flag when the key is absent', { privilegio: 'Caixa', permOsOrders: true, permissoes: { os: { dashboard: true } } }, true],
    ['no tree at all', { privilegio: 'Caixa' }, true],
    ['an empty tree', { privilegio: 'Caixa', permissoes: {} }, true],
    ['a tree without the key nor the flag', { privilegio: 'Caixa', permissoes: { os: { dashboard: true } } }, false],
    ['a key inherited, not its own', { privilegio: 'Caixa', permissoes: { os: Object.create({ gerenciar: true }) } }, false],
  ];
  for (const [what, user, allowed] of cases) assert.equal(checkOsPermission(user, 'permOsOrders', 'gerenciar'), allowed, what);
});
