// The point of sale as a cashier meets it, on the real program and a real
// database: the sale history and its details in the counter's words, the
// customer search that says when nothing matches, and sales during which the
// database cannot be reached. The program reaches Firebird through a relay
// the test controls, so the route is cut for real (the shared server itself
// is never touched) and every call goes to the program.

import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, privateDatabase, queryRows } from './support/database.mjs';
import { binaryMissing, startShell, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { startRelay } from './support/tcp-relay.mjs';
import { runScript, startupFinished } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const BARCODE = '7891000100103';
const CONNECTION_LOST = 'Sem conexão com o banco de dados. Verifique o servidor e tente novamente.';
const MAYBE_DONE = ' A venda pode ter sido registrada; tente finalizar novamente para confirmar.';
// The back end's own texts for a database it cannot reach.
const SERVER_TEXT = /^(Banco de dados indisponível\. Tentando reconectar…|Conexão com o banco interrompida; |(erro Firebird: |falha ao obter conexão Firebird do pool: timed out waiting for connection: )?sql error -\d+: .*(Error reading data from the connection|Error writing data to the connection|no active connection|Unable to complete network request to host))/s;

async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file });
  assert.ok(statSync(file).size > 10_000, file);
}

async function openPdv(t, browser, shell, replies = {}) {
  const s = await openShellPage(browser, shell, { replies });
  t.after(() => s.close());
  await s.page.setViewportSize({ width: 1366, height: 768 });
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
  await frame.waitForLoadState('load');
  await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session read' });
  const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
  const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
  const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
  const waitToast = (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` });
  const key = (k) => s.page.keyboard.press(k);
  const cart = () => frame.$$eval('#cart-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent)));
  // A dialog's message line: its own words, and the detail under them.
  const message = (id) =>
    frame.$eval(`#${id}`, (e) => ({
      text: Array.from(e.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(''),
      detail: e.querySelector('.modal-message-detail')?.textContent ?? null,
    }));
  const scan = async (code) => {
    await frame.fill('#product-search', code);
    await frame.press('#product-search', 'Enter');
  };
  const history = () =>
    frame.$$eval('#sales-history-body tr', (rows) => rows.map((r) => Array.from(r.children).slice(0, 5).map((c) => c.textContent)));
  const pending = () => frame.evaluate(() => JSON.parse(localStorage.getItem('business-request:1:finalizar-venda:current')));
  const p = { ...s, frame, text, shown, toasts, waitToast, key, cart, message, scan, history, pending };
  await waitUntil(async () => (await text('#operator-name')) === 'Operador', { message: 'the operator' });
  if ((await text('#cash-status')) !== 'CAIXA ABERTO') {
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
  }
  return p;
}

// One notebook in the cart and the payment dialog open with `cash` typed in.
async function ringUpAndType(p, cash) {
  await p.scan(BARCODE);
  await waitUntil(async () => (await p.cart()).length === 1, { message: 'the notebook' });
  await p.key('F4');
  await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
  await p.frame.fill('#pay-dinheiro', cash);
}

async function sell(p, cash = '9,99') {
  await ringUpAndType(p, cash);
  await p.frame.press('#pay-dinheiro', 'Enter');
  await waitUntil(() => p.shown('post-sale-modal'), { message: 'the after-sale dialog' });
  await p.key('Enter');
}

describe('point of sale on a real database reached through a relay', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let relay;
  let shell;
  let database;
  const rows = (sql) => queryRows(database.file, sql).map((row) =>
    Object.fromEntries(Object.entries(row).map(([k, v]) => [k, typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v])));
  const count = (table, where = '') => rows(`SELECT COUNT(*) AS N FROM ${table} ${where}`)[0].N;
  const written = () => ({
    sales: count('VENDAS'),
    items: count('VENDA_ITENS'),
    payments: count('VENDAS_PAGAMENTOS'),
    movements: count('MOVIMENTACOES_ESTOQUE'),
    operations: count('BUSINESS_OPERATIONS'),
    stock: rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 10')[0].ESTOQUE_ATUAL,
  });
  const oneMore = (was) => ({ ...was, sales: was.sales + 1, items: was.items + 1, payments: was.payments + 1, movements: was.movements + 1, operations: was.operations + 1, stock: was.stock - 1 });

  before(async () => {
    browser = await launchBrowser();
    relay = await startRelay(FIREBIRD);
    database = privateDatabase('pdv-counter');
    shell = await startShell({ env: { ...database.env, QUINTAVELOR_DB_PORT: String(relay.port) }, timeoutMs: 30_000 });
    const status = await startupFinished(shell);
    assert.ok(relay.accepted > 0, 'the program reaches the database through the relay');
    assert.deepEqual(await shell.ipc('complete-first-access', { username: 'Operador', senha: 'caixa123' }), { ok: { success: true } });
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 20, 'UN', '${BARCODE}');
INSERT INTO CLIENTES (NOME, CPF_CNPJ, CONTATO) VALUES ('Maria Aparecida', '123.456.789-09', '(11) 98765-4321');
COMMIT;
`);
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    await relay?.stop();
    database?.drop();
    await browser?.close();
  });

  test('F1 says when no customer matches; the history and the details read "Concluída", "Cancelada" and "Consumidor final"', async (t) => {
    const p = await openPdv(t, browser, shell);
    const { frame } = p;
    await sell(p);

    // Nothing matches: the dialog says so; a search that finds her clears it.
    await p.key('F1');
    await waitUntil(() => p.shown('client-search-modal'), { message: 'the customer search' });
    assert.equal(await p.text('#client-search-message'), '');
    await frame.fill('#client-search-input', 'Zuleica');
    await waitUntil(async () => (await p.text('#client-search-message')) === 'Nenhum cliente encontrado.', { message: 'the empty search' });
    assert.deepEqual(p.callsOf('db-search-customers').at(-1).reply, { ok: [] });
    assert.equal(await frame.$$eval('#client-search-results li', (l) => l.length), 0);
    await screenshot(p.page, 'pdv-customer-search-none.png');
    await frame.fill('#client-search-input', 'maria');
    await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer' });
    assert.equal(await p.text('#client-search-message'), '');
    // Nothing again, then fewer than two letters: the line goes with the list.
    await frame.fill('#client-search-input', 'mariaz');
    await waitUntil(async () => (await p.text('#client-search-message')) === 'Nenhum cliente encontrado.', { message: 'no match again' });
    await frame.fill('#client-search-input', 'm');
    await waitUntil(async () => (await p.text('#client-search-message')) === '', { message: 'the cleared line' });
    await frame.fill('#client-search-input', 'Mar');
    await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer again' });
    await frame.press('#client-search-input', 'Enter');
    await waitUntil(async () => (await p.text('#customer-name')) === 'Maria Aparecida', { message: 'the chosen customer' });
    await sell(p);
    assert.equal(await p.text('#customer-name'), 'Consumidor final');

    // Newest first: her sale, then the walk-in one, both concluded.
    await p.key('F8');
    await waitUntil(async () => (await p.history()).length === 2, { message: 'the two sales' });
    const [hers, walkIn] = p.callsOf('get-vendas-por-periodo').at(-1).reply.ok.rows;
    assert.deepEqual([hers.NOME_CLIENTE, hers.STATUS, walkIn.NOME_CLIENTE, walkIn.STATUS], ['Maria Aparecida', 'CONCLUIDA', null, 'CONCLUIDA']);
    assert.deepEqual((await p.history()).map((r) => [r[0], r[2], r[3], r[4]]), [
      [String(hers.ID), 'Maria Aparecida', 'R$ 9,99', 'Concluída'],
      [String(walkIn.ID), 'Consumidor final', 'R$ 9,99', 'Concluída'],
    ]);

    // The details of the walk-in sale: the back end's "Diversos" is the counter's walk-in customer.
    await frame.click('#sales-history-body tr:nth-child(2) button');
    await waitUntil(() => p.shown('sale-details-modal'), { message: 'the details' });
    assert.equal(p.callsOf('get-detalhes-venda').at(-1).reply.ok.saleData.cliente.nome, 'Diversos');
    assert.match(await p.text('#sale-details-head'), /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2} — Cliente: Consumidor final — Concluída$/);
    await p.key('Escape');
    await frame.click('#sales-history-body tr:nth-child(1) button');
    await waitUntil(async () => /Cliente: Maria Aparecida — Concluída$/.test(await p.text('#sale-details-head')), { message: 'her details' });

    // Her sale is cancelled: the history and the details say "Cancelada".
    await frame.click('#btn-cancel-sale');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the confirmation' });
    await frame.click('#btn-confirm-yes');
    await p.waitToast('Venda cancelada com sucesso!');
    await waitUntil(async () => (await p.history())[0]?.[4] === 'Cancelada', { message: 'the reloaded history' });
    assert.deepEqual((await p.history()).map((r) => r[4]), ['Cancelada', 'Concluída']);
    assert.deepEqual(rows(`SELECT STATUS FROM VENDAS WHERE ID = ${hers.ID}`), [{ STATUS: 'CANCELADA' }]);
    await frame.click('#sales-history-body tr:nth-child(1) button');
    await waitUntil(async () => /Cliente: Maria Aparecida — Cancelada$/.test(await p.text('#sale-details-head')), { message: 'the cancelled details' });
    assert.equal(await frame.$eval('#btn-cancel-sale', (b) => b.disabled), true);
    await p.key('Escape');
    await screenshot(p.page, 'pdv-sales-history.png');
    await p.key('Escape');
  });

  test('the commit went through but its reply was lost with the connection: plain words, the id kept, and the retry only asks', async (t) => {
    // The network cannot lose only a commit's reply: the program makes the
    // sale, and the page gets what the back end answers for a commit of
    // unknown outcome on a lost connection.
    let lost = null;
    const p = await openPdv(t, browser, shell, {
      'finalizar-venda': async (data) => {
        if (lost) return undefined;
        lost = { data, reply: await shell.ipc('finalizar-venda', data) };
        return { ok: { message: 'sql error -902: Error reading data from the connection.', success: false, uncertain: true } };
      },
    });
    const was = written();
    await ringUpAndType(p, '10,00');
    await p.frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(async () => (await p.message('payment-message')).text === CONNECTION_LOST + MAYBE_DONE, { message: 'the uncertain sale' });
    assert.deepEqual(await p.message('payment-message'), {
      text: CONNECTION_LOST + MAYBE_DONE,
      detail: 'Detalhe: sql error -902: Error reading data from the connection.',
    });
    assert.equal(lost.reply.ok?.success, true, JSON.stringify(lost.reply));
    const kept = await p.pending();
    assert.deepEqual([kept.state, kept.requestId], ['uncertain', lost.data.requestId]);
    assert.deepEqual(written(), oneMore(was));

    await p.frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the recovered sale' });
    await p.waitToast('A operação anterior já foi concluída. Confira os dados salvos no histórico.');
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [kept.requestId]);
    assert.equal(p.callsOf('finalizar-venda').length, 1);
    assert.equal(await p.text('#post-sale-id'), String(lost.reply.ok.saleId));
    assert.equal(await p.pending(), null);
    assert.deepEqual(written(), oneMore(was));
    await p.key('Enter');
  });

  test('the route to the database is cut mid-sale: the cashier reads it in plain words, and once it is back Enter makes the sale exactly once', async (t) => {
    const p = await openPdv(t, browser, shell);
    const { frame } = p;
    t.after(() => relay.restore());
    const was = written();
    await ringUpAndType(p, '10,00');

    // Cut before Enter: the page's check of the session is the first call to fail.
    await relay.cut();
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(async () => (await p.message('payment-message')).text === CONNECTION_LOST, { timeoutMs: 45_000, message: 'the lost connection' });
    const failed = p.callsOf('get-ultimo-caixa').at(-1).reply;
    assert.match(failed.err, SERVER_TEXT);
    assert.equal((await p.message('payment-message')).detail, `Detalhe: ${failed.err}`);
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    assert.equal(await p.pending(), null);
    assert.equal(await p.shown('payment-modal'), true);
    await screenshot(p.page, 'pdv-connection-lost.png');
    assert.deepEqual(written(), was);

    // Back, and cut again as the sale leaves the page: the sale itself meets
    // the lost route, fails for certain and keeps no attempt.
    await relay.restore();
    let cutOnSale = true;
    await p.page.route('**/__qv/ipc', async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel === 'finalizar-venda' && cutOnSale) {
        cutOnSale = false;
        await relay.cut();
      }
      return route.fallback();
    });
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.callsOf('finalizar-venda')[0]?.reply, { timeoutMs: 45_000, message: 'the reply of the cut sale' });
    const [cutSale] = p.callsOf('finalizar-venda');
    assert.equal(p.callsOf('get-ultimo-caixa').at(-1).reply.ok?.STATUS, 'ABERTO');
    assert.deepEqual({ ...cutSale.reply.ok, message: 'M' }, { message: 'M', success: false, uncertain: false });
    assert.match(cutSale.reply.ok.message, SERVER_TEXT);
    await waitUntil(async () => (await p.message('payment-message')).text === CONNECTION_LOST, { message: 'the failed sale' });
    assert.equal((await p.message('payment-message')).detail, `Detalhe: ${cutSale.reply.ok.message}`);
    assert.equal(await p.pending(), null);
    assert.deepEqual(written(), was);
    assert.equal(count('BUSINESS_OPERATIONS', `WHERE REQUEST_ID = '${cutSale.data.requestId}'`), 0);

    // Back for good: one Enter, one sale.
    await relay.restore();
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { timeoutMs: 45_000, message: 'the sale once the route is back' });
    const sales = p.callsOf('finalizar-venda');
    assert.equal(sales.length, 2);
    assert.equal(sales[1].reply.ok?.success, true, JSON.stringify(sales[1].reply));
    assert.notEqual(sales[1].data.requestId, cutSale.data.requestId);
    assert.deepEqual(written(), oneMore(was));
    const saleId = sales[1].reply.ok.saleId;
    assert.deepEqual(rows(`SELECT ID, STATUS, VALOR_TOTAL FROM VENDAS WHERE ID = ${saleId}`), [{ ID: saleId, STATUS: 'CONCLUIDA', VALOR_TOTAL: 9.99 }]);
    assert.deepEqual(rows(`SELECT QUANTIDADE FROM MOVIMENTACOES_ESTOQUE WHERE ID_DOCUMENTO = ${saleId} AND ORIGEM_TIPO = 'VENDA_PDV'`), [{ QUANTIDADE: -1 }]);
    assert.equal(count('BUSINESS_OPERATIONS', `WHERE REQUEST_ID = '${sales[1].data.requestId}'`), 1);
    assert.equal(await p.text('#post-sale-change'), 'R$ 0,01');
    await p.key('Enter');
  });
  test('the history of a busy day comes 200 sales at a time, the rest as the dialog scrolls', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 250) DO BEGIN
  INSERT INTO VENDAS (DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS)
    VALUES (DATEADD(:i MINUTE TO TIMESTAMP '2026-01-15 08:00:00'), 10, 0, 'CONCLUIDA');
  i = i + 1; END END^
SET TERM ; ^
COMMIT;
`);
    const p = await openPdv(t, browser, shell);
    const { frame } = p;
    await p.key('F8');
    await waitUntil(() => p.shown('sales-history-modal'), { message: 'the history' });
    await frame.fill('#sales-history-start', '15/01/2026');
    await frame.fill('#sales-history-end', '15/01/2026');
    await frame.click('#btn-sales-history-search');
    const drawn = () => frame.$eval('#sales-history-body', (b) => [b.getAttribute('data-drawn'), b.getAttribute('data-total')]);
    await waitUntil(async () => (await drawn())[1] === '250', { message: 'the busy day' });
    assert.deepEqual(await drawn(), ['200', '250']);
    assert.equal(await p.text('#sales-history-more'), 'Role para ver mais vendas...');
    assert.match((await p.history())[0][1], /^15\/01\/2026 12:10$/);
    await frame.$eval('#sales-history-more', (m) => m.scrollIntoView());
    await waitUntil(async () => (await drawn())[0] === '250', { message: 'the next page' });
    const shown = (await p.history()).map((r) => r[1]);
    assert.equal(new Set(shown).size, 250);
    assert.deepEqual(shown, [...shown].sort().reverse());
    assert.equal(await p.text('#sales-history-more'), '');
    await p.key('Escape');
  });
});
