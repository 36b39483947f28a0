// The counter's searches on the real program and database, typed as a
// cashier types them: without accents, in capitals, with "3*" before a code
// or a name. Every call goes to the real back end.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const FEIJAO = '7891000100103';

describe('point-of-sale searches on a real database', { skip: noDatabase || false, timeout: 300_000 }, () => {
  let browser;
  let shell;
  let database;

  before(async () => {
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('pdvsearch', { firstAdmin: { username: 'Operador', senha: 'caixa123' } }));
    runScript(`SET NAMES UTF8;
CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE USUARIOS SET PRIVILEGIO = 'Caixa', PERM_CADASTRO = 0, PERM_FINANCEIRO = 1, PERM_RELATORIOS = 0, PERM_CONFIG = 0 WHERE ID = 1;
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (1, 'Feijão Carioca 1kg', 'Produto', 8.90, 50, 'UN', '${FEIJAO}');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (2, 'Café Torrado 500g', 'Produto', 15.00, 50, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (3, 'Pão de Açúcar', 'Produto', 1.00, 50, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (4, 'AÇÚCAR CRISTAL', 'Produto', 4.50, 50, 'UN');
INSERT INTO CLIENTES (NOME, CPF_CNPJ) VALUES ('João da Silva', '123.456.789-00');
INSERT INTO CLIENTES (NOME) VALUES ('Maria Souza');
COMMIT;
`);
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  test('names typed without accents or in capitals are suggested, looked up with "3*" and chosen with F1', async (t) => {
    const s = await openShellPage(browser, shell);
    t.after(() => s.close());
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const suggestions = () => frame.$$eval('#search-results li span', (l) => l.map((x) => x.textContent));
    const cart = () => frame.$$eval('#cart-body tr', (rows) => rows.map((r) => [r.children[2].textContent, r.children[3].textContent]));

    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed cash' });
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });

    // Suggestions while typing, one term after the other.
    const cases = [
      ['acucar', ['AÇÚCAR CRISTAL', 'Pão de Açúcar']],
      ['FEIJAO', [`Feijão Carioca 1kg (${FEIJAO})`]],
      ['feijão', [`Feijão Carioca 1kg (${FEIJAO})`]],
      ['cafe', ['Café Torrado 500g']],
      ['PAO DE', ['Pão de Açúcar']],
    ];
    for (const [typed, expected] of cases) {
      await frame.fill('#product-search', '');
      await waitUntil(() => frame.$eval('#search-results', (e) => e.hidden), { message: 'no suggestions' });
      await frame.fill('#product-search', typed);
      await waitUntil(() => s.callsOf('pdv-search-products').some((c) => c.data === typed && c.reply), { message: `the search of "${typed}"` });
      await waitUntil(async () => JSON.stringify(await suggestions()) === JSON.stringify(expected),
        { message: `the suggestions of "${typed}": ${JSON.stringify(expected)}` });
    }

    // "3*" before the barcode, then before a name without its accent: the
    // look-up gets the code or the name, the line the quantity.
    await frame.fill('#product-search', `3*${FEIJAO}`);
    await frame.press('#product-search', 'Enter');
    await waitUntil(async () => (await cart()).length === 1, { message: 'the line of beans' });
    await frame.fill('#product-search', '2*cafe');
    await frame.press('#product-search', 'Enter');
    await waitUntil(async () => (await cart()).length === 2, { message: 'the line of coffee' });
    await frame.fill('#product-search', 'açucar cristal');
    await frame.press('#product-search', 'Enter');
    await waitUntil(async () => (await cart()).length === 3, { message: 'the line of sugar' });
    assert.deepEqual(await cart(), [['Feijão Carioca 1kg', '3'], ['Café Torrado 500g', '2'], ['AÇÚCAR CRISTAL', '1']]);
    assert.deepEqual(s.callsOf('pdv-find-product').map((c) => [c.data, c.reply.ok?.ID]), [[FEIJAO, 1], ['cafe', 2], ['açucar cristal', 4]]);

    // F1: the customer typed without the accent.
    await s.page.keyboard.press('F1');
    await waitUntil(() => frame.$eval('#client-search-modal', (e) => !e.hidden), { message: 'the customer search' });
    await frame.fill('#client-search-input', 'joao');
    await waitUntil(async () => (await frame.$$eval('#client-search-results li span:first-child', (l) => l.map((x) => x.textContent))).join() === 'João da Silva',
      { message: 'João in the customer list' });
    await frame.press('#client-search-input', 'Enter');
    await waitUntil(async () => (await text('#customer-name')) === 'João da Silva', { message: 'the chosen customer' });
    assert.deepEqual(s.callsOf('db-search-customers').at(-1).data, 'joao');
  });

  test('a code only a variation has sells its parent under the variation\'s name, price and stock, each variation a line of its own', async (t) => {
    runScript(`SET NAMES UTF8;
CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (5, 'Camiseta Básica', 'Produto', 30.00, 10, 'UN');
INSERT INTO PRODUTO_VARIACOES (ID, ID_PRODUTO, COR, TAMANHO, SKU, CODIGO_BARRAS, PRECO_VENDA, ESTOQUE_ATUAL, ATIVO)
  VALUES (1, 5, 'Azul', 'M', NULL, '7899999000012', 35.00, 4, 1);
INSERT INTO PRODUTO_VARIACOES (ID, ID_PRODUTO, COR, TAMANHO, SKU, CODIGO_BARRAS, PRECO_VENDA, ESTOQUE_ATUAL, ATIVO)
  VALUES (2, 5, 'Azul', 'G', 'CAM-AZ-G', NULL, NULL, 3, 1);
COMMIT;
`);
    const s = await openShellPage(browser, shell);
    t.after(() => s.close());
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const cart = () => frame.$$eval('#cart-body tr', (rows) => rows.map((r) => [r.children[1].textContent, r.children[2].textContent, r.children[3].textContent]));
    const scan = async (code) => {
      await frame.fill('#product-search', code);
      await frame.press('#product-search', 'Enter');
    };
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the session opened by the walk above' });

    await scan('7899999000012');
    await waitUntil(async () => (await cart()).length === 1, { message: 'the blue M line' });
    await scan('2*cam-az-g');
    await waitUntil(async () => (await cart()).length === 2, { message: 'the blue G line' });
    await scan('7899999000012');
    await waitUntil(async () => (await cart())[0]?.[2] === '2', { message: 'the second blue M on its line' });
    assert.deepEqual(await cart(), [['7899999000012', 'Camiseta Básica (Azul / M)', '2'], ['CAM-AZ-G', 'Camiseta Básica (Azul / G)', '2']]);
    assert.deepEqual(s.callsOf('product-variations-find').map((c) => [c.data, c.reply.ok?.VARIACAO_ID]),
      [['7899999000012', 1], ['cam-az-g', 2], ['7899999000012', 1]]);
    // The parent's price where the variation has none of its own.
    assert.equal(await text('#total-value'), 'R$ 130,00');

    await s.page.keyboard.press('F4');
    await waitUntil(() => frame.$eval('#payment-modal', (e) => !e.hidden), { message: 'the payment dialog' });
    await frame.fill('#pay-dinheiro', '130,00');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => frame.$eval('#post-sale-modal', (e) => !e.hidden), { message: 'the after-sale dialog' });
    const sale = s.callsOf('finalizar-venda').at(-1);
    assert.deepEqual(sale.data.venda.itens.map((i) => [i.id, i.variacaoId, i.quantidade, i.preco]), [[5, 1, 2, 35], [5, 2, 2, 30]]);
    const id = sale.reply.ok.saleId;
    const rows = (sql) => queryRows(database.file, sql);
    assert.deepEqual(rows(`SELECT ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO FROM VENDA_ITENS WHERE ID_VENDA = ${id} ORDER BY PRECO_UNITARIO DESC`),
      [{ ID_PRODUTO: '5', QUANTIDADE: '2.000', PRECO_UNITARIO: '35.00' }, { ID_PRODUTO: '5', QUANTIDADE: '2.000', PRECO_UNITARIO: '30.00' }]);
    assert.deepEqual(rows('SELECT ID, ESTOQUE_ATUAL FROM PRODUTO_VARIACOES ORDER BY ID'), [{ ID: '1', ESTOQUE_ATUAL: '2.000' }, { ID: '2', ESTOQUE_ATUAL: '1.000' }]);
    assert.deepEqual(rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 5'), [{ ESTOQUE_ATUAL: '6.000' }]);
    assert.deepEqual(rows('SELECT SALDO_ANTERIOR, SALDO_POSTERIOR FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = 5 ORDER BY ID'),
      [{ SALDO_ANTERIOR: '10.000', SALDO_POSTERIOR: '8.000' }, { SALDO_ANTERIOR: '8.000', SALDO_POSTERIOR: '6.000' }]);
  });
});
