// The counter's searches on the real program and database, typed as a
// cashier types them: without accents, in capitals, with "3*" before a code
// or a name. Every call goes to the real back end.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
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
});
