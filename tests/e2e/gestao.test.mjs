// The back office frame on the real program and database: which sub-links
// and pills each kind of user gets, the help topic of every tab and pill,
// the drawn icons. Nothing here answers a channel.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { ADMIN_LOGIN, failNextCall, fileChooser, freePort, gestaoBackend, openGestaoAs, writePng } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { held } from './support/shell-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

// The help drawer's topics of the back office: its sub-tab table, the words
// of the pill labels and the main tab's topic when neither applies.
const TAB_TOPICS = {
  clientes: 'clientes', produtos: 'produtos', 'alertas-estoque': 'estoque', fornecedores: 'fornecedores', transportadoras: 'transportadoras',
  'compras-xml': 'compras-xml', 'tabelas-preco': 'tabelas-preco', 'mov-comercial': 'movimentacao-comercial', 'contas-pagar': 'contas-pagar',
  'contas-receber': 'contas-receber', 'fluxo-caixa': 'fluxo-caixa', 'livro-caixa': 'livro-caixa-dre', 'bancos-ofx': 'bancos-ofx',
  cheques: 'controle-cheques', atualizacoes: 'atualizacoes', 'cartoes-taxas': 'cartoes-conciliacao', 'plano-contas': 'plano-contas-acoes',
  operacoes: 'relatorios', 'faturamento-lucro': 'faturamento-lucro', 'mov-caixa-rel': 'mov-caixa-rel', 'estoque-rel': 'estoque-rel',
  'produtos-rel': 'relatorios', 'mov-estoque': 'estoque', 'analise-vendas': 'analise-vendas', 'dados-empresa': 'empresa',
  'taxas-juros': 'taxas-juros', impressora: 'impressora', usuarios: 'usuarios', backup: 'backup-local', perifericos: 'perifericos-busca-preco',
};
const MAIN_TOPICS = { cadastro: 'clientes', financeiro: 'contas-pagar', relatorios: 'relatorios', configuracoes: 'empresa' };
function pillTopic(parent, label) {
  const l = label.toLowerCase();
  const has = (...words) => words.some((w) => l.includes(w));
  if (parent === 'config-pdv') return has('busca', 'perif') ? 'perifericos-busca-preco' : 'configuracao-pdv';
  if (parent === 'mov-comercial') return 'movimentacao-comercial';
  if (has('massa', 'bulk')) return 'alteracao-massa-estoque';
  if (has('kit', 'composi')) return 'kits-composicao';
  if (has('vendedor', 'fidelid', 'promo', 'meta')) return 'vendedores-fidelidade-promocoes';
  if (has('nutric', 'balan', 'etiquet')) return 'nutricional-balancas';
  return 'cadastros-avancados-lotes';
}

const CONFIG_TREE_ONLY_COMPANY = { gestao: { configuracoes: { dados_empresa: true } } };

describe('back office frame on a real database', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let backend;
  const users = {};

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gestao-frame');
    users.company = { nome: 'Contadora', senha: 'conta123' };
    await backend.createUser({ ...users.company, privilegio: 'Gerente', permissoes: CONFIG_TREE_ONLY_COMPANY });
    users.flag = { nome: 'Supervisor', senha: 'super123' };
    const flagId = await backend.createUser({ ...users.flag, privilegio: 'Gerente', permissoes: {} });
    users.manager = { nome: 'Gerente RH', senha: 'rh123456' };
    await backend.createUser({ ...users.manager, privilegio: 'Gerente', permissoes: { gestao: { configuracoes: { usuarios: true } } } });
    users.payables = { nome: 'Financeiro 1', senha: 'fin12345' };
    await backend.createUser({ ...users.payables, privilegio: 'Gerente', permissoes: { gestao: { financeiro: { contas_pagar: true, cheques: false } } } });
    users.cashier = { nome: 'Caixa 1', senha: 'caixa123' };
    await backend.createUser({ ...users.cashier, privilegio: 'Caixa', permissoes: { pdv: { vendas: true, abrir_fechar_caixa: true } } });
    // A tree without a "gestao" group beside the finance flag: the flag speaks for the back office.
    users.treasury = { nome: 'Tesouraria', senha: 'teso1234' };
    await backend.createUser({ ...users.treasury, privilegio: 'Gerente', permissoes: { pdv: { vendas: true } }, permFinanceiro: true });
    // The settings flag alone, with no tree stored anywhere: the tree comes from the flags at login.
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
UPDATE USUARIOS SET PERMISSOES_JSON = NULL, PERM_CADASTRO = 0, PERM_FINANCEIRO = 0, PERM_RELATORIOS = 0, PERM_CONFIG = 1 WHERE ID = ${flagId};
DELETE FROM CONFIGURACOES WHERE CHAVE = 'USER_PERMS_${flagId}' OR CHAVE STARTING WITH 'USER_PERMS_${flagId}_';
COMMIT;
`);
    assert.deepEqual(backend.rows(`SELECT PERMISSOES_JSON AS P, PERM_CONFIG AS C FROM USUARIOS WHERE ID = ${flagId}`), [{ P: null, C: 1 }]);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  test('each kind of user gets exactly its sub-links; a main tab without one is hidden; icons are drawn', async (t) => {
    let all = null;
    for (const [label, user, expected] of [
      ['the administrator', ADMIN_LOGIN, (rows) => rows],
      ['a tree with only the company data', () => users.company, () => ({ configuracoes: ['dados-empresa'] })],
      ['the settings flag without a tree', () => users.flag,
        (rows) => ({ configuracoes: rows.configuracoes.filter((id) => id !== 'usuarios') })],
      ['a manager with the users leaf', () => users.manager, () => ({ configuracoes: ['usuarios'] })],
      // A tree stored before the bank, cheque and card tabs had keys: the payables key grants them, an explicit false does not.
      ['a tree with payables and no cheques', () => users.payables, () => ({ financeiro: ['contas-pagar', 'bancos-ofx', 'cartoes-taxas'] })],
      ['a cashier', () => users.cashier, () => ({})],
      ['the finance flag with a tree that has no back-office group', () => users.treasury, (rows) => ({ financeiro: rows.financeiro })],
    ]) {
      const g = await openGestaoAs(t, browser, backend, typeof user === 'function' ? user() : user);
      const links = await g.subLinks();
      // The page-wide user and its announcement, for the screens that need it.
      assert.deepEqual(await g.frame.evaluate(() => [window.__gestaoUsuarioLogado.id, window.__userLoaded]), [g.sessionUser.id, [g.sessionUser.nome]]);
      if (!all) {
        // The administrator sees every row of the frame's table that has something to show.
        const rows = await g.frame.evaluate(() => window.Gestao.rows());
        all = {};
        for (const r of rows) if (!r.pill && r.visible) (all[r.main] ??= []).push(r.id);
        assert.deepEqual(links, all, label);
        assert.deepEqual(links.configuracoes, ['dados-empresa', 'impressora', 'perifericos', 'usuarios', 'config-pdv', 'backup', 'atualizacoes']);
        assert.deepEqual(await g.pills('config-pdv'), ['pdv-regras', 'busca-preco', 'pix-local', 'perifericos-pdv']);
        assert.deepEqual(links.financeiro, ['contas-pagar', 'contas-receber', 'fluxo-caixa', 'livro-caixa', 'bancos-ofx', 'cheques', 'cartoes-taxas', 'plano-contas', 'taxas-juros']);
        assert.deepEqual(links.relatorios, ['operacoes', 'faturamento-lucro', 'produtos-rel', 'mov-caixa-rel', 'estoque-rel', 'mov-estoque', 'analise-vendas']);
        assert.equal(await g.frame.$eval('.main-nav-link[data-main-tab="relatorios"]', (l) => l.hidden), false);
        const drawn = await g.frame.$$eval('.main-nav-link:not([hidden]), .sub-nav-link, .mod-pill', (bs) =>
          bs.map((b) => [b.textContent.trim(), !!b.querySelector('svg.qv-icon path[d]')]));
        assert.ok(drawn.length >= 7);
        assert.deepEqual(drawn.filter(([, svg]) => !svg), [], 'every link carries a drawn icon');
        await g.screenshot('gestao-frame-admin');
      } else {
        assert.deepEqual(links, expected(all), label);
      }
      const buttons = await g.frame.$$eval('button', (bs) => bs.map((b) => b.textContent));
      assert.deepEqual(buttons.filter((text) => /\p{Extended_Pictographic}/u.test(text)), [], `${label}: no emoji on a button`);
      const empty = await g.shown('#gestao-empty');
      assert.equal(empty, Object.keys(links).length === 0, `${label}: the empty notice`);
      if (label === 'a cashier') await g.screenshot('gestao-frame-cashier');
      await g.close();
    }
  });

  test('Shift+F1 opens the help topic of every tab and pill shown', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const topicShown = () => g.page.evaluate(() => {
      const c = window.QuintavelorHelpCatalog;
      const title = document.getElementById('context-help-title').textContent;
      const open = !document.getElementById('context-help-overlay').hidden;
      return open && c ? Object.keys(c.topics).find((k) => c.topics[k].title === title) : null;
    });
    // Every sub-tab and pill the administrator sees, against the drawer's
    // rules for the back office: its sub-tab table, the pill labels, the main tab.
    const rows = await g.frame.evaluate(() => window.Gestao.rows().filter((r) => r.visible));
    const parents = new Set(rows.filter((r) => r.pill).map((r) => r.pill));
    const expected = rows.filter((r) => !parents.has(r.id)).map((r) => [r.id, r.pill ? pillTopic(r.pill, r.label) : TAB_TOPICS[r.id] ?? MAIN_TOPICS[r.main]]);
    for (const mine of [['dados-empresa', 'empresa'], ['usuarios', 'usuarios'], ['pdv-regras', 'configuracao-pdv'],
      ['busca-preco', 'perifericos-busca-preco'], ['backup', 'backup-local']]) assert.deepEqual(expected.find(([id]) => id === mine[0]), mine);
    const seen = [];
    for (const [id] of expected) {
      await g.open(id);
      await g.frame.locator('body').press('Shift+F1');
      seen.push([id, await waitUntil(() => topicShown(), { message: `the help of ${id}` })]);
      await g.frame.locator('body').press('Escape');
      await waitUntil(async () => !(await topicShown()), { message: 'the drawer closed' });
    }
    assert.deepEqual(seen, expected);
    // A click on a pill makes it the active one and shows only its panel.
    await g.open('busca-preco');
    await g.click('.mod-pill[data-pill="pdv-regras"]');
    assert.deepEqual(await g.frame.evaluate(() => window.Gestao.current()), { main: 'configuracoes', tab: 'config-pdv', pill: 'pdv-regras' });
    assert.equal(await g.shown('#pill-content-busca-preco'), false);
    // After a walk through every main tab, the shown sub-tab's link is the only active one in the page.
    assert.deepEqual(await g.frame.$$eval('.sub-nav-link.active', (ls) => ls.map((l) => l.dataset.tab)), ['config-pdv']);
    assert.deepEqual(await g.violations(), []);
  });

  describe('users', () => {
    const userRows = (g) => g.frame.$$eval('#users-body tr', (rs) => rs.map((r) => Array.from(r.children).slice(0, 3).map((c) => c.textContent)));
    const openUsers = async (g) => {
      await g.open('usuarios');
      await waitUntil(async () => (await userRows(g)).length > 1, { message: 'the user list' });
    };
    const editUser = async (g, nome) => {
      await g.frame.click(`#users-body tr:has(td:text-is("${nome}")) .user-edit`);
      await waitUntil(() => g.shown('#user-modal'), { message: 'the user dialog' });
    };
    const formMessage = (g) => g.text('#user-form-message');
    const storedTree = (id) => {
      const pieces = backend.rows(`SELECT TRIM(CHAVE) AS K, CAST(VALOR AS VARCHAR(2000)) AS V FROM CONFIGURACOES
        WHERE CHAVE = 'USER_PERMS_${id}' OR CHAVE STARTING WITH 'USER_PERMS_${id}_' ORDER BY CHAVE`);
      return pieces.length ? JSON.parse(pieces.map((p) => p.V).join('')) : null;
    };
    const BOXES = ['pdv.vendas', 'pdv.sangria_suprimento', 'gestao.configuracoes.dados_empresa'];
    let caixa2 = null;

    test('a new "Caixa" with three boxes: the rows it leaves, a kept password, the administrator lock, and what it then sees', async (t) => {
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await openUsers(g);
      assert.deepEqual((await userRows(g)).map((r) => r[1]), ['Admin', 'Caixa 1', 'Contadora', 'Financeiro 1', 'Gerente RH', 'Supervisor', 'Tesouraria']);

      await g.click('#btn-new-user');
      await waitUntil(() => g.shown('#user-modal'), { message: 'the dialog' });
      assert.equal(await g.text('#user-modal-title'), 'Cadastrar Novo Usuário');
      assert.equal(await g.frame.evaluate(() => document.activeElement.id), 'user-nome');
      assert.equal(await g.value('#user-privilegio'), 'Vendedor');
      assert.equal(await g.frame.$eval('#user-senha', (i) => i.required), true, 'a new user needs a password');
      // Tab stays inside, in the order of the form; Shift+Tab from the first field goes to the last button.
      const order = [];
      for (let i = 0; i < 4; i += 1) {
        order.push(await g.frame.evaluate(() => document.activeElement.id));
        await g.page.keyboard.press('Tab');
      }
      assert.deepEqual(order, ['user-nome', 'user-senha', 'user-privilegio', 'perm-pdv-vendas']);
      await g.frame.focus('#user-nome');
      await g.page.keyboard.press('Shift+Tab');
      assert.equal(await g.frame.evaluate(() => document.activeElement.id), 'btn-user-save');
      await g.page.keyboard.press('Tab');
      assert.equal(await g.frame.evaluate(() => document.activeElement.id), 'user-nome');

      await g.frame.fill('#user-nome', 'Caixa 2');
      await g.frame.fill('#user-senha', 'cx2senha');
      await g.frame.selectOption('#user-privilegio', 'Caixa');
      for (const leaf of BOXES) await g.frame.check(`[data-perm="${leaf}"]`);
      await g.screenshot('gestao-users-new');
      await g.frame.press('#user-nome', 'Enter');
      await g.waitToast('Usuário salvo com sucesso!');
      await waitUntil(async () => !(await g.shown('#user-modal')), { message: 'the dialog closed' });
      await waitUntil(async () => (await userRows(g)).some((r) => r[1] === 'Caixa 2'), { message: 'the new row' });

      const [row] = backend.rows(`SELECT ID, NOME, PRIVILEGIO, SENHA, PERM_CADASTRO AS CAD, PERM_FINANCEIRO AS FIN, PERM_RELATORIOS AS REL,
        PERM_CONFIG AS CFG, PERM_OS_ORDERS AS OSO, PERM_OS_CONFIG AS OSC, CAST(PERMISSOES_JSON AS VARCHAR(4000)) AS TREE FROM USUARIOS WHERE NOME = 'Caixa 2'`);
      caixa2 = row.ID;
      assert.deepEqual([row.PRIVILEGIO, row.CAD, row.FIN, row.REL, row.CFG, row.OSO, row.OSC], ['Caixa', 0, 0, 0, 1, 0, 0]);
      assert.match(row.SENHA, /^\$2b\$10\$[./A-Za-z0-9]{53}$/);
      const tree = JSON.parse(row.TREE);
      const granted = [];
      const walk = (node, at) => Object.entries(node).forEach(([k, v]) => (typeof v === 'object' ? walk(v, `${at}${k}.`) : v === true && granted.push(`${at}${k}`)));
      walk(tree, '');
      assert.deepEqual(granted.sort(), [...BOXES].sort());
      assert.equal(Object.keys(tree.gestao.configuracoes).length, 7, 'every leaf is in the tree, granted or not');
      assert.deepEqual(storedTree(caixa2), tree, 'the settings rows hold the same tree');

      // An edit with the password left empty keeps it.
      await editUser(g, 'Caixa 2');
      assert.equal(await g.text('#user-modal-title'), 'Editar Usuário');
      assert.equal(await g.shown('#user-senha-hint'), true);
      assert.equal(await g.frame.$eval('#user-senha', (i) => i.required), false, 'an edit may keep the password');
      assert.deepEqual(await g.frame.$$eval('[data-perm]:checked', (bs) => bs.map((b) => b.dataset.perm)), BOXES);
      // "Administrador" checks and locks every box; another profile gives the boxes back.
      await g.frame.selectOption('#user-privilegio', 'Administrador');
      assert.deepEqual(await g.frame.$$eval('[data-perm]', (bs) => [...new Set(bs.map((b) => `${b.checked}/${b.disabled}`))]), ['true/true']);
      await g.screenshot('gestao-users-admin-lock');
      await g.frame.selectOption('#user-privilegio', 'Caixa');
      assert.deepEqual(await g.frame.$$eval('[data-perm]:checked', (bs) => bs.map((b) => b.dataset.perm)), BOXES);
      await g.frame.press('#user-nome', 'Enter');
      await g.waitToast('Usuário salvo com sucesso!');
      assert.equal(backend.rows(`SELECT SENHA FROM USUARIOS WHERE ID = ${caixa2}`)[0].SENHA, row.SENHA);
      // Esc closes the dialog without a call.
      await editUser(g, 'Caixa 2');
      const before = g.callsOf('update-user').length;
      await g.page.keyboard.press('Escape');
      await waitUntil(async () => !(await g.shown('#user-modal')), { message: 'the dialog closed by Esc' });
      assert.equal(g.callsOf('update-user').length, before);
      await g.close();

      // Logged in, the new cashier sees only the company data.
      const c = await openGestaoAs(t, browser, backend, { nome: 'Caixa 2', senha: 'cx2senha' });
      assert.deepEqual(await c.subLinks(), { configuracoes: ['dados-empresa'] });
      await c.close();
    });

    test('the refusals, each in the back end\'s words, and nothing written', async (t) => {
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await openUsers(g);
      const snapshot = () => backend.rows('SELECT ID, NOME, PRIVILEGIO, SENHA FROM USUARIOS ORDER BY ID');
      const start = snapshot();
      const saveAndRead = async () => {
        await g.press('#btn-user-save');
        return waitUntil(async () => (await formMessage(g)) || null, { message: 'the refusal' });
      };
      await g.click('#btn-new-user');
      await g.frame.fill('#user-nome', '   ');
      await g.frame.fill('#user-senha', 'abc12345');
      assert.equal(await saveAndRead(), 'Falha ao salvar o usuário: Nome de usuário inválido.');
      await g.waitToast('Falha ao salvar o usuário: Nome de usuário inválido.');
      await g.frame.fill('#user-nome', 'Sem Senha');
      await g.frame.fill('#user-senha', '');
      await g.frame.evaluate(() => (document.getElementById('user-form-message').textContent = ''));
      assert.equal(await saveAndRead(), 'Falha ao salvar o usuário: Senha obrigatória para criar usuário.');
      await g.page.keyboard.press('Escape');

      await editUser(g, 'Admin');
      await g.frame.selectOption('#user-privilegio', 'Gerente');
      assert.equal(await saveAndRead(), 'Falha ao salvar o usuário: O administrador inicial não pode ser excluído ou perder seu perfil.');
      await g.frame.selectOption('#user-privilegio', 'Administrador');
      await g.frame.evaluate(() => (document.getElementById('user-form-message').textContent = ''));
      await g.press('#btn-user-delete');
      await waitUntil(() => g.shown('#gestao-confirm-modal'), { message: 'the question' });
      assert.equal(await g.text('#gestao-confirm-text'), 'Tem certeza que deseja excluir este usuário?');
      await g.click('#gestao-confirm-yes');
      assert.equal(await waitUntil(async () => (await formMessage(g)) || null, { message: 'the refusal' }),
        'Não foi possível excluir o usuário. Não é possível excluir o próprio usuário logado.');
      await g.screenshot('gestao-users-refusal');
      await g.page.keyboard.press('Escape');
      await g.close();
      assert.deepEqual(snapshot(), start);

      // A manager holding only the users leaf: its boxes for other leaves are locked, and a
      // user who holds such leaves is saved by it with those leaves kept.
      const m = await openGestaoAs(t, browser, backend, users.manager);
      await openUsers(m);
      await editUser(m, 'Caixa 2');
      const locks = await m.frame.$$eval('[data-perm]', (bs) => bs.filter((b) => !b.disabled).map((b) => b.dataset.perm));
      assert.deepEqual(locks, ['gestao.configuracoes.usuarios']);
      const kept = storedTree(caixa2);
      await m.press('#btn-user-save');
      await m.waitToast('Usuário salvo com sucesso!');
      await waitUntil(async () => !(await m.shown('#user-modal')), { message: 'the dialog closed' });
      assert.deepEqual(storedTree(caixa2), kept);
      // The first administrator cannot be deleted by anyone: the sentence, then the reason.
      await editUser(m, 'Admin');
      await m.press('#btn-user-delete');
      await waitUntil(() => m.shown('#gestao-confirm-modal'), { message: 'the question' });
      await m.click('#gestao-confirm-yes');
      const refusal = 'Não foi possível excluir o usuário. O administrador inicial não pode ser excluído ou perder seu perfil.';
      assert.equal(await waitUntil(async () => (await m.text('#user-form-message')) || null, { message: 'the delete refusal' }), refusal);
      await m.waitToast(refusal);
      await m.close();
      assert.deepEqual(snapshot(), start);
    });

    test('a name made of markup is shown as text; a confirmed delete removes the user and its rows', async (t) => {
      const evil = '<img src=x onerror=alert(1)>';
      const evilId = await backend.createUser({ nome: evil, senha: 'evil1234', privilegio: 'Vendedor' });
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await openUsers(g);
      assert.ok((await userRows(g)).some((r) => r[0] === String(evilId) && r[1] === evil));
      assert.equal(await g.frame.$$eval('#users-body img', (i) => i.length), 0);
      await g.frame.click(`#users-body tr[data-user-id="${evilId}"] .user-edit`);
      assert.equal(await g.value('#user-nome'), evil);
      await g.page.keyboard.press('Escape');

      await editUser(g, 'Caixa 2');
      await g.press('#btn-user-delete');
      await waitUntil(() => g.shown('#gestao-confirm-modal'), { message: 'the question' });
      // Esc answers no: nothing is sent.
      await g.page.keyboard.press('Escape');
      assert.equal(g.callsOf('delete-user').length, 0);
      assert.equal(await g.shown('#user-modal'), true);
      await g.press('#btn-user-delete');
      await g.click('#gestao-confirm-yes');
      await g.waitToast('Usuário excluído com sucesso.');
      await waitUntil(async () => !(await userRows(g)).some((r) => r[1] === 'Caixa 2'), { message: 'the row gone' });
      assert.equal(backend.count('USUARIOS', `WHERE ID = ${caixa2}`), 0);
      assert.equal(storedTree(caixa2), null);
      assert.deepEqual(await g.alerts(), []);
      assert.deepEqual(await g.violations(), []);
      await g.screenshot('gestao-users-list');
    });
  });

  describe('company data', () => {
    const setting = (key) => queryRows(backend.database.file, `SELECT CAST(VALOR AS VARCHAR(8000)) AS V FROM CONFIGURACOES WHERE CHAVE = '${key}'`)[0]?.V ?? null;
    const loaded = (g) => waitUntil(() => g.frame.$eval('#company-form', (f) => f.hasAttribute('data-loaded')), { message: 'the company settings' });
    const logoCopy = () => {
      const rows = queryRows(backend.database.file, `SELECT TRIM(CHAVE) AS K, CAST(VALOR AS VARCHAR(500)) AS V FROM CONFIGURACOES
        WHERE CHAVE = 'LOGO_DATA_URL' OR CHAVE STARTING WITH 'LOGO_DATA_URL_'`);
      rows.sort((a, b) => (a.K === 'LOGO_DATA_URL' ? -1 : Number(a.K.slice(14)) - Number(b.K.slice(14))));
      return rows.map((r) => r.V).join('');
    };
    const TYPED = { NOME_EMPRESA: 'Padaria <b>"&\' Sol', CNPJ: '12.345.678/0001-95', TELEFONE: '(11) 3333-4444', ENDERECO: 'Rua das Flores, 100 - Centro' };

    test('fields and a logo saved as typed, the logo kept by a later save; markup stays text', async (t) => {
      const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-logo-'));
      t.after(() => rmSync(dir, { recursive: true, force: true }));
      const png = writePng(path.join(dir, 'Marca.PNG'));
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await g.open('dados-empresa');
      await loaded(g);
      assert.equal(await g.frame.isChecked('#setting-ajuda-contextual'), true);
      assert.equal(await g.frame.isChecked('#setting-auto-backup-close'), false);
      assert.equal(await g.shown('#company-logo-preview'), false);
      for (const [id, value] of Object.entries(TYPED)) await g.frame.fill(`#${id}`, value);

      // The dialog answers the file the test queued.
      const chooser = fileChooser(backend.shell);
      await chooser.queue(png);
      await g.click('#btn-select-logo');
      await waitUntil(async () => (await g.frame.getAttribute('#company-logo-preview', 'src'))?.startsWith('data:image/png;base64,'),
        { message: 'the preview' });
      const asked = await chooser.asked();
      assert.deepEqual(asked.map((a) => [a.purpose, a.answer]), [['open', png]]);
      assert.ok(asked[0].extensions.includes('.png'), JSON.stringify(asked[0]));
      await g.screenshot('gestao-company-logo');
      // A cancelled dialog, queued or with nothing queued, leaves the chosen logo as it is.
      const chosenPath = await g.text('#company-logo-path');
      await chooser.queue(null);
      for (const n of [2, 3]) {
        await g.click('#btn-select-logo');
        await waitUntil(async () => (await chooser.asked()).length === n, { message: `dialog ${n}` });
        await waitUntil(() => g.frame.$eval('#btn-select-logo', (b) => !b.disabled), { message: 'the button back' });
      }
      assert.deepEqual((await chooser.asked()).map((a) => a.answer), [png, null, null]);
      assert.equal(await g.text('#company-logo-path'), chosenPath);
      await g.frame.press('#ENDERECO', 'Enter');
      await g.waitToast('Configurações salvas com sucesso!');
      for (const [key, value] of Object.entries(TYPED)) assert.equal(setting(key), value, key);
      const logoPath = setting('LOGO_PATH');
      assert.match(logoPath, /company_logo\.png$/);
      assert.notEqual(logoPath, png, 'the logo is a copy in the program\'s folder');
      const copy = logoCopy();
      assert.match(copy, /^data:image\/png;base64,/);
      assert.equal(setting('AJUDA_CONTEXTUAL_ATIVA'), '1');

      // A new visit shows what was stored, the markup as text; a save without a new logo keeps it.
      await g.close();
      const again = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await again.open('dados-empresa');
      await loaded(again);
      await waitUntil(async () => (await again.value('#NOME_EMPRESA')) === TYPED.NOME_EMPRESA, { message: 'the stored name' });
      await waitUntil(async () => (await again.frame.getAttribute('#company-logo-preview', 'src'))?.startsWith('data:image/png'), { message: 'the stored logo' });
      assert.equal(await again.frame.$$eval('#tab-content-dados-empresa b', (b) => b.length), 0);
      await again.frame.fill('#TELEFONE', '(11) 4444-5555');
      await again.click('#btn-company-save');
      await again.waitToast('Configurações salvas com sucesso!');
      assert.equal(setting('TELEFONE'), '(11) 4444-5555');
      assert.equal(setting('LOGO_PATH'), logoPath);
      assert.equal(logoCopy(), copy);
      assert.deepEqual(await again.violations(), []);
    });

    test('the help switch hides the shell\'s button at once and a failed save flips it back; the backup switch', async (t) => {
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await g.open('dados-empresa');
      await loaded(g);
      const helpHidden = () => g.page.$eval('#btn-context-help', (b) => b.classList.contains('is-hidden'));
      await waitUntil(async () => (await g.frame.isChecked('#setting-ajuda-contextual')) && !(await helpHidden()), { message: 'help on' });
      await g.frame.click('#setting-ajuda-contextual');
      await g.waitToast('Botão de Ajuda (?) desativado na barra lateral.');
      assert.equal(await helpHidden(), true);
      assert.equal(setting('AJUDA_CONTEXTUAL_ATIVA'), '0');
      assert.equal(await g.page.evaluate(() => localStorage.getItem('quintavelor.contextHelpEnabled')), '0');
      await g.screenshot('gestao-company-help-off');

      // The database refuses the next save (played here: a lost connection cannot be asked for one call).
      const failed = await failNextCall(g, 'save-setting', 'erro Firebird: connection lost');
      await g.frame.click('#setting-ajuda-contextual');
      await g.waitToast('Falha ao atualizar a preferência de ajuda contextual.');
      assert.equal(failed(), true);
      assert.equal(await g.frame.isChecked('#setting-ajuda-contextual'), false);
      assert.equal(await helpHidden(), true);
      assert.equal(setting('AJUDA_CONTEXTUAL_ATIVA'), '0');
      await g.frame.click('#setting-ajuda-contextual');
      await g.waitToast('Botão de Ajuda (?) ativado na barra lateral.');
      assert.equal(await helpHidden(), false);
      assert.equal(setting('AJUDA_CONTEXTUAL_ATIVA'), '1');

      await g.frame.click('#setting-auto-backup-close');
      await g.waitToast('Backup ao fechar ativado.');
      assert.equal(setting('AUTO_BACKUP_ON_CLOSE'), '1');
      await g.frame.click('#setting-auto-backup-close');
      await g.waitToast('Backup ao fechar desativado.');
      assert.equal(setting('AUTO_BACKUP_ON_CLOSE'), '0');
    });
  });

  describe('point-of-sale settings', () => {
    const rulesLoaded = (g) => waitUntil(() => g.frame.$eval('#pdv-rules-form', (f) => f.hasAttribute('data-loaded')), { message: 'the rules' });
    const shortcutRows = (g) => g.frame.$$eval('#pdv-shortcuts-body tr', (rs) =>
      rs.map((r) => [r.querySelector('.shortcut-key')?.textContent ?? null, r.querySelector('input')?.value ?? r.textContent]));

    test('rules: the defaults, key capture, and a save the point of sale then shows', async (t) => {
      const table = await backend.shell.ipc('price-tables-save', { nome: 'Atacado', percentual: -5 });
      assert.ok(table.ok, JSON.stringify(table));
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await g.open('pdv-regras');
      await rulesLoaded(g);
      assert.equal(backend.count('PDV_CONFIG_TERMINAL'), 0, 'reading writes no row');
      assert.equal(await g.value('#pdv-f2-operacao'), 'PERGUNTAR');
      assert.equal(await g.value('#pdv-desconto-max'), '10');
      assert.equal(await g.value('#pdv-tabela-preco'), '');
      assert.deepEqual(await g.frame.$$eval('#pdv-tabela-preco option', (os) => os.map((o) => o.textContent)), ['Preço Padrão do Produto', 'Atacado']);
      const switches = () => g.frame.$$eval('#pdv-rules-form .switch input', (is) => is.map((i) => [i.id, i.checked]));
      assert.deepEqual(await switches(), [['pdv-modal-nfce', true], ['pdv-troca-f9', true], ['pdv-bloquear-estoque', false],
        ['pdv-bloquear-limite', false], ['pdv-promo-auto', true], ['pdv-recibo-auto', false], ['pdv-exigir-vendedor', false]]);
      assert.deepEqual(await shortcutRows(g), [['F1', 'Associar Cliente'], ['F2', 'DAV / Orçamento'], ['F3', 'Cancelar Venda'],
        ['F4', 'Ir para Pagamento'], ['F5', 'Adicionar Desconto'], ['F9', 'Outros Comandos / Troca']]);

      // The row of F9 takes F6; "A" is refused; F1 belongs to another row; Esc leaves the key as it is.
      await g.frame.click('#pdv-shortcuts-body tr[data-key="F9"] .shortcut-key');
      await g.page.keyboard.press('F6');
      await waitUntil(async () => (await shortcutRows(g))[5][0] === 'F6', { message: 'the captured key' });
      await g.frame.click('#pdv-shortcuts-body tr[data-key="F6"] .shortcut-key');
      await g.page.keyboard.press('a');
      await g.waitToast('Use uma tecla de função (F1–F12), Insert, Delete, Home, End ou Ctrl/Alt + tecla.');
      await g.page.keyboard.press('F1');
      await g.waitToast('A tecla F1 já está vinculada a "Associar Cliente".');
      await g.screenshot('gestao-pdv-rules-capture');
      await g.page.keyboard.press('Escape');
      assert.equal(await g.text('#pdv-shortcut-capture-status'), '');
      assert.equal((await shortcutRows(g))[5][0], 'F6');
      // A row removed while its key is being captured ends the capture: the
      // next key neither lands on another row nor is swallowed.
      const kept = await shortcutRows(g);
      await g.frame.selectOption('#pdv-shortcut-new-key', 'F7');
      await g.frame.fill('#pdv-shortcut-new-label', 'Provisório');
      await g.press('#btn-shortcut-add');
      await waitUntil(() => g.frame.$('#pdv-shortcuts-body tr[data-key="F7"]'), { message: 'the added row' });
      await g.frame.click('#pdv-shortcuts-body tr[data-key="F7"] .shortcut-key');
      await g.frame.click('#pdv-shortcuts-body tr[data-key="F7"] .shortcut-remove');
      await g.page.keyboard.press('F8');
      assert.equal(await g.text('#pdv-shortcut-capture-status'), '');
      assert.deepEqual(await shortcutRows(g), kept);
      // The add bar: no label, then F5 again replaces its label.
      await g.frame.selectOption('#pdv-shortcut-new-key', 'F5');
      await g.press('#btn-shortcut-add');
      await g.waitToast('Informe o nome da função vinculada ao botão.');
      await g.frame.fill('#pdv-shortcut-new-label', 'Desconto Especial');
      await g.press('#btn-shortcut-add');
      await g.waitToast('Função da tecla F5 atualizada para "Desconto Especial".');

      await g.frame.selectOption('#pdv-f2-operacao', 'DAV');
      await g.frame.fill('#pdv-desconto-max', '12,5');
      await g.frame.selectOption('#pdv-tabela-preco', { label: 'Atacado' });
      await g.frame.click('#pdv-bloquear-estoque');
      await g.frame.click('#pdv-promo-auto');
      await g.press('#btn-pdv-save');
      await g.waitToast('Configurações do PDV salvas com sucesso!');
      const [row] = backend.rows(`SELECT MODAL_NFCE_POS_VENDA AS A, F2_OPERACAO_PADRAO AS F2, HABILITAR_TROCA_F9 AS B, BLOQUEAR_ESTOQUE_NEG AS C,
        BLOQUEAR_LIMITE_CRED AS D, APLICAR_PROMO_AUTO AS E, IMPRIMIR_RECIBO_AUTO AS F, EXIGIR_VENDEDOR AS G, DESCONTO_MAX_PCT AS PCT,
        TABELA_PRECO_PADRAO AS TAB, ATALHOS_JSON AS MAP FROM PDV_CONFIG_TERMINAL WHERE ID = 1`);
      assert.deepEqual({ ...row, MAP: JSON.parse(row.MAP) }, {
        A: 1, F2: 'DAV', B: 1, C: 1, D: 0, E: 0, F: 0, G: 0, PCT: 12.5, TAB: table.ok.id ?? row.TAB,
        MAP: { F1: 'Associar Cliente', F2: 'DAV / Orçamento', F3: 'Cancelar Venda', F4: 'Ir para Pagamento', F5: 'Desconto Especial', F6: 'Outros Comandos / Troca' },
      });
      assert.equal(row.TAB, backend.rows("SELECT ID FROM TABELAS_PRECO WHERE NOME = 'Atacado'")[0].ID);
      await g.close();

      // A new visit shows what was stored; the point of sale shows the new label in its footer.
      const again = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      const pdv = await waitUntil(() => again.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
      await waitUntil(async () => (await pdv.$eval('[data-shortcut="F5"]', (b) => b.textContent).catch(() => '')) === 'F5 DESCONTO ESPECIAL',
        { message: 'the new footer label' });
      await again.open('pdv-regras');
      await rulesLoaded(again);
      assert.deepEqual([await again.value('#pdv-f2-operacao'), await again.value('#pdv-desconto-max')], ['DAV', '12,5']);
      assert.equal((await shortcutRows(again))[4][1], 'Desconto Especial');
    });

    test('PIX Local: the key kinds read in words over their stored codes, and the one picked by its text is stored', async (t) => {
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await g.open('pix-local');
      await waitUntil(() => g.frame.$eval('#pix-local-form', (f) => f.hasAttribute('data-loaded')), { message: 'the PIX settings' });
      assert.deepEqual(await g.frame.$$eval('#pix-local-tipo option', (os) => os.map((o) => [o.value, o.textContent])),
        [['CNPJ', 'CNPJ'], ['CPF', 'CPF'], ['EMAIL', 'E-mail'], ['TELEFONE', 'Telefone'], ['ALEATORIA', 'Chave aleatória']]);
      await g.frame.selectOption('#pix-local-tipo', { label: 'Chave aleatória' });
      await g.frame.fill('#pix-local-chave', '123e4567-e89b-42d3-a456-426614174000');
      await g.frame.fill('#pix-local-nome', 'Loja');
      await g.frame.fill('#pix-local-cidade', 'Recife');
      await g.press('#btn-pix-local-save');
      await g.waitToast('Configuração do PIX Local salva!');
      assert.deepEqual(backend.rows('SELECT TIPO_CHAVE, ATIVO FROM PIX_LOCAL_CONFIG WHERE ID = 1'), [{ TIPO_CHAVE: 'ALEATORIA', ATIVO: 0 }]);
      await g.close();
    });

    test('price checker: started on a test port, answered over TCP and in the simulator, then stopped', async (t) => {
      runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 5, 'UN', '7891000100103');
COMMIT;
`);
      // The checker shows the price the checkout accepts: without a default price table, the product's own.
      assert.deepEqual(await backend.shell.ipc('pdv-config-save', { tabelaPrecoPadrao: null }), { ok: { success: true } });
      const port = await freePort();
      const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
      await g.open('busca-preco');
      await waitUntil(() => g.frame.$eval('#busca-preco-form', (f) => f.hasAttribute('data-loaded')), { message: 'the checker settings' });
      assert.equal(await g.text('#busca-preco-status'), 'SERVIDOR PARADO');
      assert.deepEqual([await g.value('#busca-preco-porta'), await g.value('#busca-preco-boas-vindas'), await g.value('#busca-preco-nao-encontrado')],
        ['6500', 'APROXIME O CODIGO DE BARRAS', 'PRODUTO NAO ENCONTRADO']);
      // A port out of the terminals' range, or not a whole number, is refused at the field and nothing is written.
      const stored = backend.rows('SELECT PORTA FROM BUSCA_PRECO_CONFIG');
      for (const typed of ['80', '70000', '65.5']) {
        await g.frame.fill('#busca-preco-porta', typed);
        await g.click('#btn-busca-preco-save');
        await g.waitToast('Porta: use um número inteiro de 1024 a 65535.');
        assert.equal(await g.frame.$eval('#busca-preco-porta', (e) => e === document.activeElement), true, typed);
      }
      assert.deepEqual([g.callsOf('price-checker-config-save').length, backend.rows('SELECT PORTA FROM BUSCA_PRECO_CONFIG')], [0, stored]);
      assert.deepEqual(await g.frame.$eval('#busca-preco-porta', (e) => [e.type, e.inputMode]), ['text', 'numeric']);
      await g.frame.fill('#busca-preco-porta', ` ${port} `);
      await g.click('#btn-busca-preco-save');
      await g.waitToast('Configuração do Busca-Preço salva!');
      assert.deepEqual(backend.rows('SELECT ATIVO, PROTOCOLO, PORTA FROM BUSCA_PRECO_CONFIG WHERE ID = 1'), [{ ATIVO: 1, PROTOCOLO: 'GERTEC_TCP', PORTA: port }]);
      await g.click('#btn-busca-preco-start');
      await g.waitToast(`Servidor Busca-Preço iniciado (GERTEC_TCP porta ${port})!`);
      await waitUntil(async () => (await g.text('#busca-preco-status')) === `ATIVO · GERTEC_TCP :${port}`, { message: 'the running badge' });

      const reply = await new Promise((resolve, reject) => {
        const socket = net.connect({ host: '127.0.0.1', port }, () => socket.write('#7891000100103\r\n'));
        let got = '';
        socket.setTimeout(10_000, () => socket.destroy(new Error('no reply from the price checker')));
        socket.on('data', (d) => {
          got += d.toString('latin1');
          if (got.endsWith('\r\n')) {
            socket.end();
            resolve(got);
          }
        });
        socket.on('error', reject);
      });
      assert.equal(reply, '#Caderno|9,99\r\n');

      await g.frame.fill('#busca-preco-codigo', '7891000100103');
      await g.frame.press('#busca-preco-codigo', 'Enter');
      await waitUntil(async () => (await g.text('#busca-preco-resultado')).startsWith('Caderno'), { message: 'the simulator' });
      assert.equal(await g.text('#busca-preco-resultado'), 'Caderno — R$ 9,99Frame protocolo: #Caderno|9,99');
      assert.equal(await g.frame.$eval('#busca-preco-resultado strong', (b) => b.textContent), 'Caderno');
      await g.frame.fill('#busca-preco-codigo', '0000');
      await g.frame.press('#busca-preco-codigo', 'Enter');
      await waitUntil(async () => (await g.text('#busca-preco-resultado')).startsWith('PRODUTO NAO ENCONTRADO'), { message: 'the not-found reply' });
      await g.screenshot('gestao-price-checker');

      await g.click('#btn-busca-preco-stop');
      await g.waitToast('Servidor Busca-Preço parado.');
      await waitUntil(async () => (await g.text('#busca-preco-status')) === 'SERVIDOR PARADO', { message: 'the stopped badge' });
      assert.equal((await backend.shell.ipc('price-checker-status')).ok.running, false);
    });
  });

  test('terminal pairing: the button waits for the code, which expires on the page clock', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('backup');
    await g.page.clock.install();
    assert.equal(await g.text('#terminal-pairing-card .gestao-hint'),
      'Gere um código temporário de uso único para conectar e autorizar um computador Terminal PDV nesta base de dados.');
    // The reply is held on its way back (the program has answered) so that the button can be seen waiting.
    const gate = held();
    await g.page.route('**/__qv/ipc', async (route) => {
      if (JSON.parse(route.request().postData()).args.channel !== 'create-terminal-pairing') return route.fallback();
      const response = await route.fetch();
      await gate.promise;
      return route.fulfill({ response });
    });
    await g.click('#authorize-terminal');
    await waitUntil(() => g.frame.$eval('#authorize-terminal', (b) => b.disabled), { message: 'the waiting button' });
    gate.ok();
    await waitUntil(async () => (await g.text('#terminal-pairing-message')).startsWith('Código: '), { message: 'the code' });
    assert.equal(await g.frame.$eval('#authorize-terminal', (b) => b.disabled), false);
    const message = await g.text('#terminal-pairing-message');
    assert.match(message, /^Código: \S.* — válido por 2 minutos, para um único terminal\. Digite-o no terminal autorizado\.$/);
    await g.screenshot('gestao-pairing-code');
    // The listener really waits for that code on the program's pairing port.
    assert.equal(await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port: backend.pairingPort }, () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    }), true);
    await g.page.clock.fastForward('01:50');
    assert.equal(await g.text('#terminal-pairing-message'), message);
    await g.page.clock.fastForward('00:15');
    await waitUntil(async () => (await g.text('#terminal-pairing-message')) === 'Código expirado. Gere outro para autorizar um terminal.',
      { message: 'the expired code' });
    await g.screenshot('gestao-pairing-expired');
  });
});
