// Card and on-account payments at the point of sale, on the real program and
// database: the finance rules are saved through their channel, the cashier
// sells with debit and credit in card instalments and then on a customer's
// account, and the rows the sales leave are read back. No channel is
// answered by the test.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const BARCODE = '7891000100103';

// The day `days` after today, as the program writes a DATE (local time).
function isoDay(days) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

describe('card and on-account payments on the real back end', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let shell;
  let database;
  const rows = (sql) => queryRows(database.file, sql).map((row) =>
    Object.fromEntries(Object.entries(row).map(([k, v]) => [k, typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v])));
  const RULES = { debit: 1.5, credit: 2.99, creditInstallment: 4.5, purchaseRate: 2.5, dueDays: 30, lateRate: 0.033, lateType: 'simples' };

  before(async () => {
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('pdvcard', { firstAdmin: { username: 'Gerente', senha: 'gerente123' } }));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 20, 'UN', '${BARCODE}');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (11, 'Queijo', 'Produto', 20.00, 12.00, 3.000, 'KG');
INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ) VALUES (7, 'Ana Souza', '123.456.789-09');
COMMIT;
`);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  test('the rules through their channels: defaults, a refusal that changes nothing, the save, and a cashier refused', async () => {
    assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
    assert.deepEqual(await shell.ipc('get-finance-settings'), {
      ok: { credit: 0, creditInstallment: 0, debit: 0, dueDays: 0, lateRate: 0, lateType: 'simples', purchaseRate: 0 },
    });
    // The settings form sends its fields as text.
    const asText = Object.fromEntries(Object.entries(RULES).map(([k, v]) => [k, String(v)]));
    const refused = await shell.ipc('save-finance-settings', { ...asText, credit: '2.99999' });
    assert.equal(refused.err, 'Use até quatro casas decimais nas taxas.');
    assert.equal(rows("SELECT COUNT(*) AS N FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'")[0].N, 0);
    assert.equal((await shell.ipc('save-finance-settings', { ...asText, dueDays: '30.5' })).err, 'Informe de 0 a 3650 dias para o vencimento.');
    assert.deepEqual(await shell.ipc('save-finance-settings', asText), { ok: { success: true } });
    assert.deepEqual((await shell.ipc('get-finance-settings')).ok, RULES);

    // The cashier who sells next may read the rules but not change them.
    const created = await shell.ipc('create-user', {
      nome: 'Operador', senha: 'caixa123', privilegio: 'Caixa', permissoes: { pdv: { sangria_suprimento: true } },
    });
    assert.equal(created.err, undefined, JSON.stringify(created));
    await shell.ipc('logout');
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
    assert.deepEqual((await shell.ipc('get-finance-settings')).ok, RULES);
    const denied = await shell.ipc('save-finance-settings', { ...asText, debit: '0' });
    assert.equal(denied.err, 'Você não tem permissão para alterar as configurações financeiras.');
    assert.deepEqual((await shell.ipc('get-finance-settings')).ok, RULES);
  });

  test('debit and credit in three card instalments, then on account in two instalments at 30 and 60 days', async (t) => {
    const s = await openShellPage(browser, shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
    const scan = async (code) => {
      await frame.fill('#product-search', code);
      await frame.press('#product-search', 'Enter');
    };
    const cart = () => frame.$$eval('#cart-body tr', (r) => r.map((x) => Array.from(x.children).map((c) => c.textContent)));
    await waitUntil(async () => (await text('#operator-name')) === 'Operador', { message: 'the operator' });

    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });

    // The main road's goods: three notebooks and half a kilo of cheese.
    await scan('3*' + BARCODE);
    await waitUntil(async () => (await cart())[0]?.[3] === '3', { message: 'three notebooks' });
    await frame.fill('#product-search', 'Queijo');
    await waitUntil(() => frame.$$eval('#search-results li', (l) => l.length === 1), { message: 'the suggestion' });
    await frame.press('#product-search', 'Enter');
    await waitUntil(() => shown('quantity-modal'), { message: 'the weight dialog' });
    await frame.fill('#quantity-input', '0,500');
    await frame.press('#quantity-input', 'Enter');
    await waitUntil(async () => (await cart()).length === 2, { message: 'the cheese line' });
    assert.equal(await text('#total-value'), 'R$ 39,97');

    await s.page.keyboard.press('F4');
    await waitUntil(() => shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-debito', '20,00');
    await frame.fill('#pay-credito', '19,97');
    await frame.press('#pay-credito', 'Enter');
    await waitUntil(() => frame.$('#finance-checkout-modal'), { message: 'the conditions dialog' });
    assert.equal(await text('.finance-checkout-title'), 'Condições de pagamento');
    assert.equal(await frame.$('#finance-count'), null);
    await frame.fill('#finance-credit-count', '3');
    // 1,5 % of 20,00 and 4,5 % (card instalments) of 19,97, each rounded to a cent.
    await waitUntil(async () => (await text('#finance-checkout-summary')) === 'Taxas de cartão (custo da empresa): R$ 1,20.', { message: 'the card fees of the saved rules' });
    mkdirSync(ARTIFACTS, { recursive: true });
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-card-conditions.png') });
    await frame.press('#finance-credit-count', 'Enter');
    await waitUntil(() => shown('post-sale-modal'), { message: 'the card sale' });
    const cardSale = Number(await text('#post-sale-id'));
    await s.page.keyboard.press('Escape');

    // Two notebooks on Ana's account.
    await scan('2*' + BARCODE);
    await waitUntil(async () => (await cart())[0]?.[3] === '2', { message: 'two notebooks' });
    await s.page.keyboard.press('F1');
    await waitUntil(() => shown('client-search-modal'), { message: 'the customer search' });
    await frame.fill('#client-search-input', 'Ana');
    await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer' });
    await frame.press('#client-search-input', 'Enter');
    await waitUntil(async () => (await text('#customer-name')) === 'Ana Souza', { message: 'the customer on the sale' });
    await s.page.keyboard.press('F4');
    await waitUntil(() => shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-aprazo', '19,98');
    await frame.press('#pay-aprazo', 'Enter');
    await waitUntil(() => frame.$('#finance-checkout-modal'), { message: 'the conditions dialog on account' });
    assert.equal(await frame.$('#finance-credit-count'), null);
    await frame.fill('#finance-count', '2');
    await frame.fill('#finance-interval', '30');
    // 2,5 % once on 19,98: 0,4995 rounds to 0,50.
    await waitUntil(async () => (await text('#finance-checkout-summary')) ===
      'A prazo: R$ 19,98 + R$ 0,50 de acréscimo = R$ 20,48. Taxas de cartão (custo da empresa): R$ 0,00.', { message: 'the surcharge of the saved rules' });
    assert.deepEqual(await frame.$$eval('.finance-checkout-table tr', (r) => r.map((x) => x.children[0].textContent + ' ' + x.children[1].textContent)),
      ['1/2 R$ 10,24', '2/2 R$ 10,24']);
    await frame.press('#finance-count', 'Enter');
    await waitUntil(() => shown('post-sale-modal'), { message: 'the sale on account' });
    const accountSale = Number(await text('#post-sale-id'));
    await s.page.keyboard.press('Escape');

    // What the database holds.
    assert.deepEqual(rows(`SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${cardSale} ORDER BY METODO`),
      [{ METODO: 'CREDITO', VALOR: 19.97 }, { METODO: 'DEBITO', VALOR: 20 }]);
    assert.deepEqual(rows(`SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${accountSale} ORDER BY METODO`),
      [{ METODO: 'A_PRAZO', VALOR: 20.48 }]);
    const plan = (sale) => JSON.parse(rows(`SELECT CAST(DADOS AS VARCHAR(8191)) AS D FROM FINANCE_TERMS WHERE ID_VENDA = ${sale}`)[0].D);
    const card = plan(cardSale);
    assert.deepEqual([card.creditCount, card.cardFees, card.principal, card.installments.length], [3, 1.2, 0, 0]);
    assert.deepEqual(card.rules, RULES);
    const account = plan(accountSale);
    assert.deepEqual([account.principal, account.interest, account.total], [19.98, 0.5, 20.48]);
    assert.deepEqual(account.installments.map((i) => [i.number, i.value, i.due]), [[1, 10.24, isoDay(30)], [2, 10.24, isoDay(60)]]);
    assert.deepEqual(rows(`SELECT COUNT(*) AS N FROM CONTAS_RECEBER WHERE ID_VENDA = ${cardSale}`), [{ N: 0 }]);
    assert.deepEqual(rows(`SELECT ID_CLIENTE, VALOR_TOTAL, CAST(DATA_VENCIMENTO AS VARCHAR(10)) AS DUE, PARCELA_NUMERO, PARCELA_TOTAL,
        JUROS_TAXA, JUROS_TIPO, STATUS FROM CONTAS_RECEBER WHERE ID_VENDA = ${accountSale} ORDER BY PARCELA_NUMERO`), [
      { ID_CLIENTE: 7, VALOR_TOTAL: 10.24, DUE: isoDay(30), PARCELA_NUMERO: 1, PARCELA_TOTAL: 2, JUROS_TAXA: 0.033, JUROS_TIPO: 'simples', STATUS: 'ABERTO' },
      { ID_CLIENTE: 7, VALOR_TOTAL: 10.24, DUE: isoDay(60), PARCELA_NUMERO: 2, PARCELA_TOTAL: 2, JUROS_TAXA: 0.033, JUROS_TIPO: 'simples', STATUS: 'ABERTO' },
    ]);
  });
});
