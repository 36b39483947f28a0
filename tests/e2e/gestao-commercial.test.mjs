// "Movimentação Comercial" (quotations, their conversion, purchase orders,
// sales orders with the stock reservation) and the lots and serials pill of
// the back office, on the real program and a database of its own: every call
// goes to the program and the tables are read back with isql. No channel is
// answered here.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('back office commercial orders and lots on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  const sql = (script) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gcommercial');
    await backend.login(ADMIN_LOGIN);
    sql(`INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL) VALUES (300, 'Distribuidora Beta Ltda');
INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL) VALUES (301, 'Papelaria Central');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (501, 'Papel A4 Resma', 'Produto', 32, 25, 40, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (502, 'Caneta Azul', 'Produto', 2.5, 1.1, 200, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (503, 'Grampeador Metal', 'Produto', 18.9, 4.5, 10, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (504, 'Leite Integral', 'Produto', 6, 4, 30, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (505, 'Celular Modelo X', 'Produto', 999, 700, 3, 'UN');`);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  async function openOn(t, id) {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open(id);
    const f = g.frame;
    g.cells = (selector) => f.$$eval(`${selector} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
    g.waitText = (selector, expected) =>
      waitUntil(async () => (await g.text(selector).catch(() => null)) === expected, { message: `${selector}: ${expected}` });
    // Types a product in a picker and takes the first suggestion with Enter.
    g.pick = async (selector, term) => {
      await f.fill(selector, term);
      await waitUntil(() => f.$$eval(`${selector} ~ .qv-picker-list:not([hidden]) li[data-id] strong`,
        (l, x) => l.some((e) => e.textContent.includes(x)), term), { message: `the suggestion of ${term}` });
      await f.press(selector, 'Enter');
    };
    g.line = (table, n, cls) => `#${table}-lines tr:nth-child(${n}) .${cls}`;
    return g;
  }

  test('a quotation of three lines converted under its cheapest supplier, a sales order reserved and cancelled, and the refusals', async (t) => {
    const g = await openOn(t, 'cotacoes-pedidos');
    const f = g.frame;
    await waitUntil(async () => (await g.cells('#quote-rows'))[0]?.[0] === 'Nenhuma cotação registrada.', { message: 'the empty quotations' });

    // Without a title the program refuses and nothing is stored.
    await g.pick(g.line('quote', 1, 'line-desc'), 'Papel A4');
    await f.click('#btn-quote-save');
    await g.waitText('#quote-form-message', 'Informe o título da cotação.');
    assert.equal(backend.count('COTACOES_COMPRA'), 0);

    await f.fill('#quote-titulo', 'Reposição papelaria');
    await f.fill(g.line('quote', 1, 'line-quantidade'), '10');
    await f.fill(g.line('quote', 1, 'line-fornecedor'), 'Distribuidora Beta Ltda');
    await f.fill(g.line('quote', 1, 'line-preco'), '25,90');
    await f.click('#btn-quote-add-line');
    await g.pick(g.line('quote', 2, 'line-desc'), 'Papel A4');
    await f.fill(g.line('quote', 2, 'line-quantidade'), '10');
    await f.fill(g.line('quote', 2, 'line-fornecedor'), 'Papelaria Central');
    await f.fill(g.line('quote', 2, 'line-preco'), '24,50');
    await f.click('#btn-quote-add-line');
    await g.pick(g.line('quote', 3, 'line-desc'), 'Caneta');
    await f.fill(g.line('quote', 3, 'line-quantidade'), '50');
    await f.fill(g.line('quote', 3, 'line-fornecedor'), 'Papelaria Central');
    await f.fill(g.line('quote', 3, 'line-preco'), '1,20');
    await f.fill(g.line('quote', 3, 'line-prazo'), '5');
    await f.click('#btn-quote-save');
    await waitUntil(async () => (await g.cells('#quote-rows'))[0]?.[1] === 'Reposição papelaria', { message: 'the saved quotation' });
    const [quote] = backend.rows('SELECT ID, TITULO, STATUS FROM COTACOES_COMPRA');
    assert.deepEqual(quote, { ID: quote.ID, TITULO: 'Reposição papelaria', STATUS: 'ABERTA' });
    assert.deepEqual(backend.rows('SELECT ID_PRODUTO, QUANTIDADE, ID_FORNECEDOR, FORNECEDOR_NOME, PRECO_COTADO, PRAZO_DIAS, VENCEDOR FROM COTACAO_COMPRA_ITENS ORDER BY ID'), [
      { ID_PRODUTO: 501, QUANTIDADE: 10, ID_FORNECEDOR: 300, FORNECEDOR_NOME: 'Distribuidora Beta Ltda', PRECO_COTADO: 25.9, PRAZO_DIAS: 0, VENCEDOR: 1 },
      { ID_PRODUTO: 501, QUANTIDADE: 10, ID_FORNECEDOR: 301, FORNECEDOR_NOME: 'Papelaria Central', PRECO_COTADO: 24.5, PRAZO_DIAS: 0, VENCEDOR: 1 },
      { ID_PRODUTO: 502, QUANTIDADE: 50, ID_FORNECEDOR: 301, FORNECEDOR_NOME: 'Papelaria Central', PRECO_COTADO: 1.2, PRAZO_DIAS: 5, VENCEDOR: 1 },
    ]);

    await f.click(`#quote-rows [data-action="convert"][data-id="${quote.ID}"]`);
    await waitUntil(async () => (await g.cells('#po-rows'))[0]?.[1] === 'Papelaria Central', { message: 'the purchase order in its list' });
    const orders = backend.rows('SELECT ID, ID_FORNECEDOR, FORNECEDOR_NOME, ID_COTACAO, VALOR_TOTAL, STATUS FROM PEDIDOS_COMPRA');
    assert.deepEqual(orders, [{ ID: orders[0].ID, ID_FORNECEDOR: 301, FORNECEDOR_NOME: 'Papelaria Central', ID_COTACAO: quote.ID, VALOR_TOTAL: 564, STATUS: 'ABERTO' }]);
    assert.equal(backend.count('PEDIDO_COMPRA_ITENS'), 3);
    assert.equal(backend.rows('SELECT STATUS FROM COTACOES_COMPRA')[0].STATUS, 'CONVERTIDA');
    await waitUntil(async () => (await f.$$('#quote-rows [data-action="convert"]')).length === 0, { message: 'no conversion of a converted quotation' });

    // A purchase order and a sales order without lines are refused by the program.
    await f.click('#btn-po-save');
    await g.waitText('#po-form-message', 'Informe ao menos um item no pedido de compra.');
    assert.equal(backend.count('PEDIDOS_COMPRA'), 1);
    await f.click('#btn-so-save');
    await g.waitText('#so-form-message', 'Informe ao menos um item no pedido de venda.');
    assert.equal(backend.count('PEDIDOS_VENDA'), 0);

    // A reserved sales order lowers the stock; its cancellation gives it back.
    await f.fill('#so-cliente', 'Escola Aurora');
    await f.check('#so-reservar');
    await g.pick(g.line('so', 1, 'line-desc'), 'Grampeador');
    assert.equal(await g.value(g.line('so', 1, 'line-preco')), '18,90');
    // A fourth decimal of a quantity, or a price the reader cannot read, is refused before the save.
    for (const [field, typed, message] of [['line-quantidade', '3,0001', 'Use até 3 casas decimais.'],
      ['line-preco', '18,9,0', 'Valor inválido. Use o formato 1.234,56.']]) {
      await f.fill(g.line('so', 1, field), typed);
      await f.click('#btn-so-save');
      await g.waitText('#so-form-message', message);
      await f.fill(g.line('so', 1, field), field === 'line-preco' ? '18,90' : '3');
    }
    assert.equal(g.callsOf('sales-orders-save').length, 1);
    await f.click('#btn-so-save');
    await waitUntil(async () => (await g.cells('#so-rows'))[0]?.[1] === 'Escola Aurora', { message: 'the saved sales order' });
    const [order] = backend.rows('SELECT ID, CLIENTE_NOME, VALOR_TOTAL, RESERVAR_ESTOQUE, ESTOQUE_MOVIDO, STATUS FROM PEDIDOS_VENDA');
    assert.deepEqual(order, { ID: order.ID, CLIENTE_NOME: 'Escola Aurora', VALOR_TOTAL: 56.7, RESERVAR_ESTOQUE: 1, ESTOQUE_MOVIDO: 1, STATUS: 'ABERTO' });
    assert.equal(backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 503')[0].ESTOQUE_ATUAL, 7);
    assert.deepEqual((await g.cells('#so-rows'))[0].slice(3, 5), ['Reservado', 'ABERTO']);
    await g.screenshot('gestao-movimentacao-comercial');

    await f.click(`#so-rows [data-action="cancel"][data-id="${order.ID}"]`);
    await waitUntil(() => f.$eval('#gestao-confirm-modal', (e) => !e.hidden).catch(() => false), { message: 'the question' });
    await f.click('#gestao-confirm-yes');
    await waitUntil(async () => (await g.cells('#so-rows'))[0]?.[4] === 'CANCELADO', { message: 'the cancelled order' });
    assert.equal(backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 503')[0].ESTOQUE_ATUAL, 10);
    assert.deepEqual(backend.rows('SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, ID_DOCUMENTO, ORIGEM_TIPO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = 503 ORDER BY ID'), [
      { TIPO_MOVIMENTO: 'RESERVA_PEDIDO', QUANTIDADE: -3, SALDO_ANTERIOR: 10, SALDO_POSTERIOR: 7, ID_DOCUMENTO: order.ID, ORIGEM_TIPO: 'PEDIDO_VENDA' },
      { TIPO_MOVIMENTO: 'ESTORNO_RESERVA', QUANTIDADE: 3, SALDO_ANTERIOR: 7, SALDO_POSTERIOR: 10, ID_DOCUMENTO: order.ID, ORIGEM_TIPO: 'PEDIDO_VENDA' },
    ]);
    assert.equal(await f.$$eval('#so-rows [data-action="cancel"]', (l) => l.length), 0);
    assert.deepEqual(await g.violations(), []);
  });

  test('a lot of 2.5 units named by the expiry alert and three serial numbers with a status change', async (t) => {
    const g = await openOn(t, 'lotes-series');
    const f = g.frame;
    await waitUntil(async () => (await g.cells('#lot-rows'))[0]?.[0] === 'Nenhum lote registrado.', { message: 'the empty lots' });
    await g.waitText('#lots-expiry-alert', 'Nenhum lote vence nos próximos 30 dias.');

    await f.click('#btn-lot-save');
    await g.waitText('#lot-form-message', 'Preencha produto, número do lote e quantidade.');
    const soon = new Date(Date.now() + 10 * 86_400_000);
    const pad = (n) => String(n).padStart(2, '0');
    const typed = `${pad(soon.getDate())}/${pad(soon.getMonth() + 1)}/${soon.getFullYear()}`;
    await g.pick('#lot-product', 'Leite');
    await f.fill('#lot-numero', 'L2025-07');
    await f.fill('#lot-quantidade', '2.5');
    await f.fill('#lot-validade', typed);
    await f.click('#btn-lot-save');
    await g.waitToast('Lote registrado!');
    assert.deepEqual(backend.rows('SELECT ID_PRODUTO, NUMERO_LOTE, QUANTIDADE FROM PRODUTO_LOTES'), [{ ID_PRODUTO: 504, NUMERO_LOTE: 'L2025-07', QUANTIDADE: 2.5 }]);
    await waitUntil(async () => (await g.text('#lots-expiry-alert')).includes('Leite Integral — lote L2025-07 — validade ' + typed + ' — 2,500'),
      { message: 'the lot named by the alert' });
    assert.match(await g.text('#lots-expiry-alert'), /^1 lote\(s\) vencido\(s\) ou vencendo em até 30 dias:/);
    assert.deepEqual((await g.cells('#lot-rows'))[0], ['Leite Integral', 'L2025-07', typed, '2,500']);

    await f.click('#btn-serial-save');
    await g.waitText('#serial-form-message', 'Selecione o produto e informe ao menos 1 número de série.');
    await g.pick('#serial-product', 'Celular');
    await f.fill('#serial-numeros', 'IMEI-001\nIMEI-002, IMEI-003;');
    await f.click('#btn-serial-save');
    await g.waitToast('3 série(s) cadastrada(s)!');
    assert.deepEqual(backend.rows('SELECT NUMERO_SERIE, STATUS FROM PRODUTO_SERIES ORDER BY ID'),
      ['IMEI-001', 'IMEI-002', 'IMEI-003'].map((n) => ({ NUMERO_SERIE: n, STATUS: 'EM_ESTOQUE' })));
    await waitUntil(async () => (await g.cells('#serial-rows')).length === 3, { message: 'the serial rows' });
    const first = backend.rows("SELECT ID FROM PRODUTO_SERIES WHERE NUMERO_SERIE = 'IMEI-001'")[0].ID;
    await f.selectOption(`#serial-rows select[data-id="${first}"]`, 'VENDIDO');
    await g.waitToast('Status da série atualizado.');
    assert.equal(backend.rows(`SELECT STATUS FROM PRODUTO_SERIES WHERE ID = ${first}`)[0].STATUS, 'VENDIDO');
    // A change the back end refuses puts the selector back on the status stored by the change
    // before, not on the one first drawn. The refusal is the program's own: the test adds a status
    // the screen does not offer.
    const selector = `#serial-rows select[data-id="${first}"]`;
    await f.$eval(selector, (s) => s.appendChild(new Option('EXTRAVIADO', 'EXTRAVIADO')));
    await f.selectOption(selector, 'EXTRAVIADO');
    await g.waitToast('ID ou status de número de série inválido.');
    assert.equal(await f.inputValue(selector), 'VENDIDO');
    assert.equal(backend.rows(`SELECT STATUS FROM PRODUTO_SERIES WHERE ID = ${first}`)[0].STATUS, 'VENDIDO');
    await g.screenshot('gestao-lotes-series');
    assert.deepEqual(await g.violations(), []);
  });
});
