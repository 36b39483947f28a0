// The checkout's documents on the real program and database: the cart saved
// as a DAV (its A4 page printed) and as an estimate (its copy printed), F2 on
// an empty cart, and both loaded back through F9 into a cart that sells as
// any other. Every call goes to the program.

import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, spyOnPrints } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const BARCODE = '7891000100103';
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');

async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file });
  assert.ok(statSync(file).size > 10_000, file);
}

async function openPdv(t, browser, shell, operator = 'Gerente') {
  const s = await openShellPage(browser, shell, { initScripts: [[spyOnPrints]] });
  t.after(() => s.close());
  await s.page.setViewportSize({ width: 1366, height: 768 });
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
  await frame.waitForLoadState('load');
  await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply) && s.callsOf('pdv-config-get').some((c) => c.reply),
    { message: 'the cash session and the checkout settings' });
  const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
  const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
  const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
  const waitToast = (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` });
  const key = (k) => s.page.keyboard.press(k);
  const cart = () => frame.$$eval('#cart-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent)));
  const prints = () => frame.evaluate(() => window.__prints.map((p) => p.html));
  const scan = async (code) => {
    await frame.fill('#product-search', code);
    await frame.press('#product-search', 'Enter');
  };
  const weigh = async (name, weight) => {
    await frame.fill('#product-search', name);
    await waitUntil(() => frame.$$eval('#search-results li', (l) => l.length === 1), { message: 'the suggestion' });
    await frame.press('#product-search', 'Enter');
    await waitUntil(() => shown('quantity-modal'), { message: 'the weight dialog' });
    await frame.fill('#quantity-input', weight);
    await frame.press('#quantity-input', 'Enter');
  };
  const p = { ...s, frame, text, shown, toasts, waitToast, key, cart, prints, scan, weigh };
  await waitUntil(async () => (await text('#operator-name')) === operator, { message: 'the operator' });
  if ((await text('#cash-status')) !== 'CAIXA ABERTO') {
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
  }
  return p;
}

// F9's other commands, then the dialog that loads DAVs, orders and service
// orders, on the tab given (its button's selector), if any.
async function openLoadDialog(p, tab) {
  await p.key('F9');
  await waitUntil(() => p.shown('other-commands-modal'), { message: 'the other commands' });
  await p.frame.click('#btn-load-dav-order');
  await waitUntil(() => p.shown('load-dav-order-modal'), { message: 'the load dialog' });
  if (tab) await p.frame.click(tab);
}

// F4, the cash typed, Enter: the sale made, its id (the post-sale dialog stays open).
async function payCash(p, amount) {
  await p.key('F4');
  await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
  await p.frame.fill('#pay-dinheiro', amount);
  await p.frame.press('#pay-dinheiro', 'Enter');
  await waitUntil(() => p.shown('post-sale-modal'), { message: 'the sale' });
  return p.callsOf('finalizar-venda').at(-1).reply.ok.saleId;
}

describe('checkout documents on a real database', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let shell;
  let database;
  const rows = (sql) => queryRows(database.file, sql).map((row) =>
    Object.fromEntries(Object.entries(row).map(([k, v]) => [k, typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v])));
  const count = (table, where = '') => rows(`SELECT COUNT(*) AS N FROM ${table} ${where}`)[0].N;

  before(async () => {
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('pdv-documents', { firstAdmin: { username: 'Gerente', senha: 'gerente123' } }));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 20, 'UN', '${BARCODE}');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (11, 'Queijo', 'Produto', 20.00, 12.00, 3.000, 'KG');
INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ) VALUES (5, 'Maria Aparecida', '123.456.789-09');
COMMIT;
`);
    assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  test('F2 saves a DAV and an estimate and prints them; F9 loads them back and the DAV sells, staying open', async (t) => {
    const p = await openPdv(t, browser, shell);
    const { frame } = p;
    assert.equal(await p.text('[data-shortcut="F2"]'), 'F2 DAV / ORÇAMENTO');
    assert.equal(await p.text('[data-shortcut="F9"]'), 'F9 OUTROS COMANDOS / TROCA');

    // An empty cart has nothing to save.
    await p.key('F2');
    await p.waitToast('Adicione itens à venda antes de salvar como DAV ou Orçamento.');
    assert.equal(await p.shown('f2-operation-choice-modal'), false);

    // Maria's cart: two notebooks and half a kilo of cheese, saved as a DAV and printed.
    await p.key('F1');
    await frame.fill('#client-search-input', 'maria');
    await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer' });
    await frame.press('#client-search-input', 'Enter');
    await waitUntil(async () => (await p.text('#customer-name')) === 'Maria Aparecida', { message: 'the customer chosen' });
    await p.scan(BARCODE);
    await p.scan(BARCODE);
    await p.weigh('Queijo', '0,500');
    await waitUntil(async () => (await p.cart()).length === 2 && (await p.cart())[0][3] === '2', { message: 'the cart' });
    await p.key('F2');
    await waitUntil(() => p.shown('f2-operation-choice-modal'), { message: 'the F2 dialog' });
    assert.equal(await p.text('#f2-operation-title'), 'Salvar Operação (F2)');
    assert.equal(await p.shown('btn-save-dav'), true);
    assert.equal(await p.shown('btn-save-orcamento'), true);
    await frame.check('#f2-print-after');
    await screenshot(p.page, 'pdv-f2-choice.png');
    await frame.click('#btn-save-dav');
    await p.waitToast('DAV 0000000001 salvo com sucesso!');
    assert.equal(await p.shown('f2-operation-choice-modal'), false);
    assert.deepEqual(await p.cart(), []);
    assert.equal(await p.text('#customer-name'), 'Consumidor final');
    const created = p.callsOf('dav-create')[0];
    assert.deepEqual(created.data.cliente, { id: 5, nome: 'Maria Aparecida' });
    assert.deepEqual(created.data.itens.map((i) => [i.id, i.quantidade, i.preco]), [[10, 2, 9.99], [11, 0.5, 20]]);
    await waitUntil(async () => (await p.prints()).some((h) => h.includes('Nº DAV: 0000000001')), { message: 'the DAV page printed' });
    const page = (await p.prints()).find((h) => h.includes('Nº DAV: 0000000001'));
    assert.match(page, /Maria Aparecida/);
    assert.match(page, /TOTAL DO DAV: R\$ 29,98/);
    assert.deepEqual(rows('SELECT NUMERO_DAV, TIPO, ID_CLIENTE, CLIENTE_NOME, VALOR_TOTAL, STATUS FROM DAV_DOCUMENTOS'),
      [{ NUMERO_DAV: 1, TIPO: 'DAV', ID_CLIENTE: 5, CLIENTE_NOME: 'Maria Aparecida', VALOR_TOTAL: 29.98, STATUS: 'ABERTO' }]);
    assert.deepEqual(rows('SELECT ID_PRODUTO, DESCRICAO, QUANTIDADE, PRECO_UNITARIO, TOTAL_ITEM FROM DAV_ITENS ORDER BY ID'), [
      { ID_PRODUTO: 10, DESCRICAO: 'Caderno', QUANTIDADE: 2, PRECO_UNITARIO: 9.99, TOTAL_ITEM: 19.98 },
      { ID_PRODUTO: 11, DESCRICAO: 'Queijo', QUANTIDADE: 0.5, PRECO_UNITARIO: 20, TOTAL_ITEM: 10 },
    ]);

    // Two notebooks as an estimate, printed from the saved copy.
    await p.scan(BARCODE);
    await p.scan(BARCODE);
    await waitUntil(async () => (await p.cart()).length === 1 && (await p.cart())[0][3] === '2', { message: 'two notebooks' });
    await p.key('F2');
    await waitUntil(() => p.shown('f2-operation-choice-modal'), { message: 'the F2 dialog again' });
    await frame.click('#btn-save-orcamento');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the question' });
    assert.equal(await p.text('#confirm-text'), 'Deseja salvar a venda atual como um orçamento para consulta futura?');
    await frame.click('#btn-confirm-yes');
    await p.waitToast('Orçamento #1 salvo com sucesso!');
    await waitUntil(() => p.shown('orcamento-salvo-modal'), { message: 'the saved estimate' });
    assert.equal(await p.text('#orcamento-salvo-text'), 'Orçamento #1');
    assert.deepEqual(await p.cart(), []);
    const before = (await p.prints()).length;
    await frame.click('#btn-print-orcamento');
    await p.waitToast('Orçamento enviado para impressão.');
    const printed = p.callsOf('handle-print-orcamento')[0].data;
    assert.equal(printed.orcamentoId, 1);
    // The copy carries the time it was saved.
    assert.ok(Math.abs(Date.parse(printed.data) - Date.now()) < 120_000, printed.data);
    await waitUntil(async () => (await p.prints()).length > before, { message: 'the estimate printed' });
    await frame.click('#btn-orcamento-salvo-close');
    assert.equal(await p.shown('orcamento-salvo-modal'), false);
    assert.deepEqual(rows('SELECT ID, ID_CLIENTE, VALOR_TOTAL, STATUS FROM ORCAMENTOS'), [{ ID: 1, ID_CLIENTE: null, VALOR_TOTAL: 19.98, STATUS: 'PENDENTE' }]);
    assert.deepEqual(rows('SELECT ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO FROM ORCAMENTO_ITENS'), [{ ID_PRODUTO: 10, QUANTIDADE: 2, PRECO_UNITARIO: 9.99 }]);

    // An estimate keeps whole quantities: the weighed cheese is refused, nothing is written.
    await p.weigh('Queijo', '0,500');
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the cheese' });
    await p.key('F2');
    await waitUntil(() => p.shown('f2-operation-choice-modal'), { message: 'the F2 dialog for the cheese' });
    await frame.click('#btn-save-orcamento');
    await frame.click('#btn-confirm-yes');
    await waitUntil(async () => (await p.text('#f2-operation-message')).includes('Item de orçamento com quantidade inválida.'),
      { message: 'the refusal' });
    assert.equal(count('ORCAMENTOS'), 1);
    assert.equal((await p.cart()).length, 1);
    await p.key('Escape');
    await p.key('F3');
    await frame.click('#btn-confirm-yes');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the cart emptied' });

    // F9: the open DAV comes back with its customer and is sold; it stays open.
    await openLoadDialog(p);
    await waitUntil(() => frame.$$eval('#load-davs-body tr', (r) => r.length === 1), { message: 'the open DAV' });
    assert.deepEqual(await frame.$$eval('#load-davs-body tr td', (c) => c.slice(0, 4).map((x) => x.textContent)),
      ['0000000001', 'Maria Aparecida', '29,98', 'ABERTO']);
    assert.deepEqual(p.callsOf('dav-list')[0].data, { status: 'ABERTO', limit: 50 });
    await screenshot(p.page, 'pdv-load-dav.png');
    await frame.click('#load-davs-body tr button');
    await waitUntil(async () => (await p.cart()).length === 2, { message: 'the DAV in the cart' });
    assert.equal(await p.shown('load-dav-order-modal'), false);
    assert.equal(await p.text('#customer-name'), 'Maria Aparecida');
    assert.deepEqual((await p.cart()).map((r) => r.slice(2)), [
      ['Caderno', '2', 'R$ 9,99', 'R$ 19,98'],
      ['Queijo', '0,500', 'R$ 20,00', 'R$ 10,00'],
    ]);
    await payCash(p, '29,98');
    await p.key('Enter');
    assert.deepEqual(rows('SELECT ID_CLIENTE, STATUS FROM VENDAS'), [{ ID_CLIENTE: 5, STATUS: 'CONCLUIDA' }]);
    assert.deepEqual(rows('SELECT STATUS, ID_VENDA_ORIGEM FROM DAV_DOCUMENTOS'), [{ STATUS: 'ABERTO', ID_VENDA_ORIGEM: null }]);

    // F9: the estimate typed in by its number fills the cart; it stays pending.
    await p.key('F9');
    await waitUntil(() => p.shown('other-commands-modal'), { message: 'the other commands again' });
    await frame.click('#btn-load-orcamento');
    await waitUntil(() => p.shown('load-orcamento-modal'), { message: 'the estimates' });
    await waitUntil(() => frame.$$eval('#load-orcamento-body tr', (r) => r.length === 1), { message: 'the pending estimate' });
    assert.deepEqual(await frame.$$eval('#load-orcamento-body tr td', (c) => [c[0].textContent, c[2].textContent, c[3].textContent]),
      ['1', 'Diversos', 'R$ 19,98']);
    await frame.fill('#load-orcamento-input', '1');
    await frame.press('#load-orcamento-input', 'Enter');
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the estimate in the cart' });
    assert.deepEqual(p.callsOf('carregar-orcamento-por-id')[0].data, 1);
    assert.deepEqual((await p.cart())[0].slice(1), [BARCODE, 'Caderno', '2', 'R$ 9,99', 'R$ 19,98']);
    assert.equal(await p.text('#customer-name'), 'Consumidor final');
    assert.deepEqual(rows('SELECT STATUS FROM ORCAMENTOS'), [{ STATUS: 'PENDENTE' }]);
  });
  test('the back office lists the DAVs with their counts, prints one again and cancels an open one', async (t) => {
    const s = await openShellPage(browser, shell, { initScripts: [[spyOnPrints]] });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false), { message: 'the shell user' });
    await s.page.evaluate(() => window.switchModule('gestao'));
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/gestao/gestao.html')), { message: 'the back office' });
    await frame.waitForLoadState('load');
    await waitUntil(() => frame.evaluate(() => !!window.Gestao && window.__gestaoUsuarioLogado !== undefined).catch(() => false), { message: 'its user' });
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
    assert.equal(await frame.evaluate(() => window.Gestao.show('mov-comercial')), true);
    await waitUntil(() => frame.$$eval('#dav-body tr[data-id]', (r) => r.length === 1), { message: 'the DAV row' });
    assert.deepEqual(s.callsOf('dav-list').at(-1).data, { limit: 100 });
    assert.deepEqual([await text('#dav-count'), await text('#dav-open-count'), await text('#dav-sum')], ['1', '1', 'R$ 29,98']);
    assert.deepEqual(await frame.$$eval('#dav-body tr td', (c) => [0, 1, 3, 4, 5].map((i) => c[i].textContent)),
      ['0000000001', 'DAV', 'Maria Aparecida', 'R$ 29,98', 'Aberto']);
    await screenshot(s.page, 'gestao-dav-panel.png');

    await frame.click('[data-dav-print]');
    await waitUntil(() => s.callsOf('dav-print').some((c) => c.reply), { message: 'the page' });
    assert.match(s.callsOf('dav-print')[0].reply.ok.html, /Nº DAV: 0000000001/);
    await waitUntil(() => frame.evaluate(() => window.__prints.some((p) => p.html.includes('Nº DAV: 0000000001'))), { message: 'the page printed' });

    await frame.click('[data-dav-cancel]');
    await frame.click('#gestao-confirm-yes');
    await waitUntil(async () => (await toasts()).includes('DAV cancelado.'), { message: 'the cancellation' });
    await waitUntil(async () => (await text('#dav-open-count')) === '0', { message: 'the counts again' });
    assert.equal(await text('#dav-sum'), 'R$ 0,00');
    assert.equal(await frame.$$eval('[data-dav-cancel]', (b) => b.length), 0);
    assert.deepEqual(rows('SELECT STATUS FROM DAV_DOCUMENTOS'), [{ STATUS: 'CANCELADO' }]);
  });
  test('a cashier without the estimate leaf sees only the DAV; F2 set to "DAV" saves at once, without the question', async (t) => {
    const id = (await shell.ipc('create-user', {
      nome: 'Caixa', senha: 'caixa123', privilegio: 'Caixa', permCadastro: false, permFinanceiro: false, permRelatorios: false,
      permConfig: false, permissoes: { pdv: { vendas: true, dav: true, orcamento: false } },
    })).ok?.id;
    assert.ok(id > 0);
    assert.equal((await shell.ipc('login', { nome: 'Caixa', senha: 'caixa123' })).ok?.success, true);
    t.after(async () => {
      assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
      assert.deepEqual(await shell.ipc('pdv-config-save', { f2OperacaoPadrao: 'PERGUNTAR' }), { ok: { success: true } });
    });
    const p = await openPdv(t, browser, shell, 'Caixa');
    await p.scan(BARCODE);
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the notebook' });
    await p.key('F2');
    await waitUntil(() => p.shown('f2-operation-choice-modal'), { message: 'the F2 dialog' });
    assert.equal(await p.shown('btn-save-dav'), true);
    assert.equal(await p.shown('btn-save-orcamento'), false);
    await p.key('Escape');
    await p.key('F9');
    await waitUntil(() => p.shown('other-commands-modal'), { message: 'the other commands' });
    assert.equal(await p.shown('btn-load-orcamento'), false);
    await p.key('Escape');
    assert.equal((await p.cart()).length, 1);

    // The terminal's F2 goes straight to the DAV.
    assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
    assert.deepEqual(await shell.ipc('pdv-config-save', { f2OperacaoPadrao: 'DAV' }), { ok: { success: true } });
    assert.equal((await shell.ipc('login', { nome: 'Caixa', senha: 'caixa123' })).ok?.success, true);
    const direct = await openPdv(t, browser, shell, 'Caixa');
    await direct.scan(BARCODE);
    await waitUntil(async () => (await direct.cart()).length === 1, { message: 'the notebook again' });
    await direct.key('F2');
    await direct.waitToast('DAV 0000000002 salvo com sucesso!');
    assert.equal(await direct.shown('f2-operation-choice-modal'), false);
    assert.deepEqual(await direct.cart(), []);
    assert.deepEqual(rows('SELECT NUMERO_DAV, ID_USUARIO, CLIENTE_NOME, VALOR_TOTAL FROM DAV_DOCUMENTOS WHERE NUMERO_DAV = 2'),
      [{ NUMERO_DAV: 2, ID_USUARIO: id, CLIENTE_NOME: 'Diversos', VALOR_TOTAL: 9.99 }]);
  });
  test('a reserved sales order loaded through F9 and sold ends FATURADO with its sale, its reservation given back', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (12, 'Agenda', 'Produto', 15.00, 8.00, 10, 'UN', '7891000100110');
COMMIT;
`);
    const saved = await shell.ipc('sales-orders-save', {
      clienteId: 5, clienteNome: 'Maria Aparecida', reservarEstoque: true,
      itens: [{ productId: 12, descricao: 'Agenda', quantidade: 3, precoUnitario: 15 }],
    });
    assert.equal(saved.ok?.success, true, JSON.stringify(saved));
    const order = saved.ok.id;
    const stock = () => rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 12')[0].ESTOQUE_ATUAL;
    assert.equal(stock(), 7);

    const p = await openPdv(t, browser, shell);
    const { frame } = p;
    const loadOrder = async () => {
      await openLoadDialog(p, '#tab-pedidos');
      await waitUntil(() => frame.$$eval('#load-pedidos-body tr', (r) => r.length === 1 && !!r[0].querySelector('button')), { message: 'the open order' });
      assert.deepEqual(await frame.$$eval('#load-pedidos-body tr td', (c) => c.slice(0, 4).map((x) => x.textContent)),
        [String(order), 'Maria Aparecida', '45,00', 'ABERTO']);
      await frame.click('#load-pedidos-body tr button');
      await waitUntil(async () => (await p.cart()).length === 1, { message: 'the order in the cart' });
    };
    // The order's lines removed one by one: the sale rung up next is not the order's.
    await loadOrder();
    await p.key('F7');
    await frame.click('#btn-confirm-yes');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the order emptied' });
    await p.scan('7891000100110');
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'another sale' });
    await payCash(p, '15,00');
    await p.key('Enter');
    assert.deepEqual(p.callsOf('sales-orders-status'), []);
    assert.deepEqual(rows(`SELECT STATUS, ID_VENDA FROM PEDIDOS_VENDA WHERE ID = ${order}`), [{ STATUS: 'ABERTO', ID_VENDA: null }]);
    assert.equal(stock(), 6);

    await loadOrder();
    assert.equal(await p.text('#customer-name'), 'Maria Aparecida');
    assert.deepEqual((await p.cart())[0].slice(2), ['Agenda', '3', 'R$ 15,00', 'R$ 45,00']);
    const saleId = await payCash(p, '45,00');
    await waitUntil(() => p.callsOf('sales-orders-status').some((c) => c.reply), { message: 'the order settled' });
    assert.deepEqual(p.callsOf('sales-orders-status')[0].data, { id: order, status: 'FATURADO', saleId });
    await p.key('Enter');
    assert.deepEqual(rows(`SELECT STATUS, ID_VENDA FROM PEDIDOS_VENDA WHERE ID = ${order}`), [{ STATUS: 'FATURADO', ID_VENDA: saleId }]);
    assert.equal(stock(), 6);
  });

  test('F9 sums a sales order\'s repeated product into one line that sells; an order the sale would refuse leaves the cart empty', async (t) => {
    if (rows('SELECT COUNT(*) AS N FROM ESTOQUE WHERE ID = 12')[0].N === 0) {
      runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (12, 'Agenda', 'Produto', 15.00, 8.00, 10, 'UN', '7891000100110');
COMMIT;
`);
    }
    const save = async (itens) => {
      const saved = await shell.ipc('sales-orders-save', { clienteId: 5, clienteNome: 'Maria Aparecida', itens });
      assert.equal(saved.ok?.success, true, JSON.stringify(saved));
      return saved.ok.id;
    };
    const agenda = (quantidade, precoUnitario = 15) => ({ productId: 12, descricao: 'Agenda', quantidade, precoUnitario });
    const twice = await save([agenda(1), agenda(2)]);
    const refused = [
      [await save([agenda(1), { descricao: 'Embrulho para presente', quantidade: 1, precoUnitario: 3 }]),
        'Pedido com item sem produto cadastrado ("Embrulho para presente"): o PDV vende apenas itens do cadastro.'],
      [await save([agenda(1), agenda(1, 14)]),
        'Pedido com o produto "Agenda" em linhas de preços diferentes: o PDV vende cada produto em uma só linha.'],
    ];
    const stock = () => rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 12')[0].ESTOQUE_ATUAL;
    const before = stock();

    const p = await openPdv(t, browser, shell);
    const { frame } = p;
    await openLoadDialog(p, '#tab-pedidos');
    const load = (order) => frame.$$eval('#load-pedidos-body tr', (r, id) => r.find((row) => row.children[0].textContent === id).querySelector('button').click(),
      String(order));
    await waitUntil(() => frame.$$eval('#load-pedidos-body tr', (r, ids) => ids.every((id) => r.some((row) => row.children[0]?.textContent === id && !!row.querySelector('button'))),
      [twice, ...refused.map(([order]) => order)].map(String)), { message: 'the open orders' });
    for (const [order, message] of refused) {
      await load(order);
      await waitUntil(async () => (await p.text('#load-dav-order-message')) === message, { message });
      assert.deepEqual(await p.cart(), []);
      assert.equal(await p.shown('load-dav-order-modal'), true);
    }
    await load(twice);
    await waitUntil(async () => (await p.cart()).length > 0, { message: 'the order in the cart' });
    assert.deepEqual((await p.cart()).map((line) => line.slice(2)), [['Agenda', '3', 'R$ 15,00', 'R$ 45,00']]);
    const saleId = await payCash(p, '45,00');
    await waitUntil(() => p.callsOf('sales-orders-status').some((c) => c.reply), { message: 'the order settled' });
    await p.key('Enter');
    assert.deepEqual(rows(`SELECT ID_PRODUTO, QUANTIDADE FROM VENDA_ITENS WHERE ID_VENDA = ${saleId}`), [{ ID_PRODUTO: 12, QUANTIDADE: 3 }]);
    assert.deepEqual(rows(`SELECT STATUS, ID_VENDA FROM PEDIDOS_VENDA WHERE ID = ${twice}`), [{ STATUS: 'FATURADO', ID_VENDA: saleId }]);
    assert.equal(stock(), before - 3);
  });

  test('the draft of a sales order\'s cart keeps the order: restored on a new page, the sale made from it settles the order', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (13, 'Estojo', 'Produto', 7.50, 4.00, 10, 'UN', '7891000100127');
COMMIT;
`);
    const saved = await shell.ipc('sales-orders-save', {
      clienteId: 5, clienteNome: 'Maria Aparecida',
      itens: [{ productId: 13, descricao: 'Estojo', quantidade: 2, precoUnitario: 7.5 }],
    });
    assert.equal(saved.ok?.success, true, JSON.stringify(saved));
    const order = saved.ok.id;

    const first = await openPdv(t, browser, shell);
    // Drafts are kept once the stored one has been read: a cart filled before
    // that is saved at its next change only. A draft an earlier page of this
    // suite left behind waits in its banner, which pauses the drafts: discarded.
    await waitUntil(() => first.callsOf('business-draft-load').some((c) => c.reply), { message: 'the stored draft read' });
    if (await first.frame.$('.business-draft-banner')) {
      await first.frame.click('.business-draft-discard');
      await waitUntil(async () => !(await first.frame.$('.business-draft-banner')), { message: 'the earlier draft discarded' });
    }
    await openLoadDialog(first, '#tab-pedidos');
    await waitUntil(() => first.frame.$$eval('#load-pedidos-body tr', (r, id) => r.some((row) => row.children[0]?.textContent === id && !!row.querySelector('button')),
      String(order)), { message: 'the open order' });
    await first.frame.$$eval('#load-pedidos-body tr', (r, id) => r.find((row) => row.children[0].textContent === id).querySelector('button').click(),
      String(order));
    await waitUntil(async () => (await first.cart()).length === 1, { message: 'the order in the cart' });
    // The draft the program stored holds the order; the page is left without selling.
    await waitUntil(() => first.callsOf('business-draft-save').some((c) => c.reply && c.data.data.origem?.pedidoId === order),
      { message: 'the draft with the order' });
    await first.close();

    const p = await openPdv(t, browser, shell);
    await waitUntil(() => p.frame.$('.business-draft-banner'), { message: 'the draft banner' });
    await p.frame.click('.business-draft-restore');
    await p.waitToast('Rascunho restaurado. Confira os itens e os pagamentos.');
    assert.deepEqual((await p.cart())[0].slice(2), ['Estojo', '2', 'R$ 7,50', 'R$ 15,00']);
    const saleId = await payCash(p, '15,00');
    await waitUntil(() => p.callsOf('sales-orders-status').some((c) => c.reply), { message: 'the order settled' });
    await p.key('Enter');
    assert.deepEqual(rows(`SELECT STATUS, ID_VENDA FROM PEDIDOS_VENDA WHERE ID = ${order}`), [{ STATUS: 'FATURADO', ID_VENDA: saleId }]);
    assert.deepEqual(rows(`SELECT ID_PRODUTO, QUANTIDADE FROM VENDA_ITENS WHERE ID_VENDA = ${saleId}`), [{ ID_PRODUTO: 13, QUANTIDADE: 2 }]);
    assert.equal(rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 13')[0].ESTOQUE_ATUAL, 8);
  });
  test('F9 imports an open service order into the cart, which sells; a bad number and a closed order are refused', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, STATUS, VALOR_TOTAL, EQUIPAMENTO) VALUES (40, 5, 'Na fila', 19.98, 'NOTEBOOK');
INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, TIPO_ITEM) VALUES (40, 10, 2, 9.99, 'Produto');
INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, STATUS, VALOR_TOTAL, DATA_SAIDA) VALUES (41, 5, 'Finalizada', 9.99, '2025-01-10 10:00:00');
INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, TIPO_ITEM) VALUES (41, 10, 1, 9.99, 'Produto');
COMMIT;
`);
    const stock = () => rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 10')[0].ESTOQUE_ATUAL;
    const before = stock();
    const p = await openPdv(t, browser, shell);
    const { frame } = p;
    await openLoadDialog(p, '#tab-os');
    assert.equal(await p.shown('panel-os'), true);
    assert.equal(await p.shown('panel-davs'), false);
    const typeOrder = async (number, message) => {
      await frame.fill('#load-os-input', number);
      await frame.press('#load-os-input', 'Enter');
      await waitUntil(async () => (await p.text('#load-dav-order-message')) === message, { message });
    };
    await typeOrder('0', 'Informe um número de OS válido.');
    assert.equal(p.callsOf('os-get-for-pdv').length, 0);
    await typeOrder('41', 'Erro ao carregar OS: OS #41 encerrada. Reabra a OS para faturá-la no PDV.');
    await frame.fill('#load-os-input', '40');
    await frame.press('#load-os-input', 'Enter');
    await p.waitToast('OS #40 importada para o carrinho do PDV!');
    assert.equal(await p.shown('load-dav-order-modal'), false);
    assert.equal(await p.text('#customer-name'), 'Maria Aparecida');
    assert.deepEqual((await p.cart()).map((line) => line.slice(2)), [['Caderno', '2', 'R$ 9,99', 'R$ 19,98']]);
    const saleId = await payCash(p, '19,98');
    await p.key('Enter');
    assert.deepEqual(rows(`SELECT ID_CLIENTE, VALOR_TOTAL FROM VENDAS WHERE ID = ${saleId}`), [{ ID_CLIENTE: 5, VALOR_TOTAL: 19.98 }]);
    assert.equal(stock(), before - 2);
  });
});
