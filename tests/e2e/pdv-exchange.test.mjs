// Exchanges at the point of sale on the real program and database: a cashier
// sells three notebooks to Ana, takes one back through F9 as a credit
// voucher (the voucher page opens), is refused more than is left, and Ana
// spends the voucher on the next sale; without a customer the credit field
// gets the sale's refusal; the back office lists the exchange and prints its
// voucher again. No channel is answered by the test.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const BARCODE = '7891000100103';
const CASHIER = { nome: 'Operador', senha: 'caixa123' };
const PRINT_FRAME = '__quintavelor_print_iframe';

describe('exchanges at the point of sale on the real back end', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let backend;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('pdvtroca');
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 20, 'UN', '${BARCODE}');
INSERT INTO CLIENTES (ID, NOME) VALUES (7, 'Ana');
COMMIT;
`);
    await backend.createUser({
      ...CASHIER, privilegio: 'Caixa', permissoes: { pdv: { sangria_suprimento: true, troca_mercadorias: true } },
    });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  async function openPdv(t) {
    await backend.login(CASHIER);
    const s = await openShellPage(browser, backend.shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    const p = {
      ...s,
      frame,
      text: (selector) => frame.$eval(selector, (e) => e.textContent.trim()),
      shown: (id) => frame.$eval(`#${id}`, (e) => !e.hidden),
      key: (k) => s.page.keyboard.press(k),
      cart: () => frame.$$eval('#cart-body tr', (r) => r.map((x) => Array.from(x.children).map((c) => c.textContent))),
      lines: () => frame.$$eval('#exchange-lines tr', (rows) => rows.map((r) => ({
        cells: Array.from(r.children).map((c) => c.textContent),
        qty: r.querySelector('.exchange-qty').value,
        back: r.querySelector('.exchange-back').checked,
      }))),
      async scan(code) {
        await frame.fill('#product-search', code);
        await frame.press('#product-search', 'Enter');
      },
      async chooseAna() {
        await p.key('F1');
        await waitUntil(() => p.shown('client-search-modal'), { message: 'the customer search' });
        await frame.fill('#client-search-input', 'Ana');
        await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'Ana' });
        await frame.press('#client-search-input', 'Enter');
        await waitUntil(async () => (await p.text('#customer-name')) === 'Ana', { message: 'Ana on the sale' });
      },
      async sell() {
        await waitUntil(() => p.shown('post-sale-modal'), { message: 'the sale' });
        const id = Number(await p.text('#post-sale-id'));
        await p.key('Enter');
        await waitUntil(async () => !(await p.shown('post-sale-modal')), { message: 'the next sale' });
        return id;
      },
    };
    await waitUntil(async () => (await p.text('#operator-name')) === CASHIER.nome, { message: 'the operator' });
    await waitUntil(() => s.callsOf('pdv-config-get').some((c) => c.reply), { message: 'the checkout settings' });
    return p;
  }

  const written = () => ['TROCAS_PDV', 'TROCA_PDV_ITENS', 'MOVIMENTACOES_ESTOQUE', 'CLIENTE_CREDITOS_MOV'].map((t) => backend.count(t));

  test('a notebook comes back as a credit voucher and Ana spends it', async (t) => {
    const p = await openPdv(t);
    const { frame } = p;
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });

    await p.chooseAna();
    await p.scan('3*' + BARCODE);
    await waitUntil(async () => (await p.cart())[0]?.[3] === '3', { message: 'three notebooks' });
    await p.key('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-dinheiro', '29,97');
    await frame.press('#pay-dinheiro', 'Enter');
    const sale = await p.sell();
    assert.equal(backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 10')[0].ESTOQUE_ATUAL, 17);

    // F9, the exchange, the sale from the recent ones.
    await p.key('F9');
    await waitUntil(() => p.shown('other-commands-modal'), { message: 'the other commands' });
    assert.equal(await p.shown('btn-open-exchange'), true);
    await frame.click('#btn-open-exchange');
    await waitUntil(() => p.shown('exchange-modal'), { message: 'the exchange dialog' });
    assert.equal(await p.text('#exchange-title'), 'Troca de Mercadorias (F9)');
    await waitUntil(() => frame.$$eval('#exchange-recent option', (o) => o.length > 1), { message: 'the recent sales' });
    assert.equal(await frame.$eval('#exchange-recent option:nth-child(2)', (o) => o.textContent), `#${sale} — Ana — R$ 29,97`);
    await frame.selectOption('#exchange-recent', String(sale));
    await waitUntil(async () => (await p.lines()).length === 1, { message: 'the sale lines' });
    assert.deepEqual(await p.lines(), [{ cells: ['', 'Caderno', '3', '0', '', 'R$ 9,99', ''], qty: '3', back: true }]);
    assert.equal(await frame.$eval('#exchange-reason', (i) => i.value), 'Troca de mercadoria solicitada pelo cliente');
    assert.equal(await frame.$eval('#exchange-resolution', (s) => s.value), 'VALE_CREDITO');
    await frame.check('#exchange-lines .exchange-pick');
    // Stock keeps three decimals: a fourth is refused before anything is sent.
    await frame.fill('#exchange-lines .exchange-qty', '1,0001');
    await frame.click('#btn-exchange-confirm');
    await waitUntil(async () => (await p.text('#exchange-message')) === 'Use até 3 casas decimais.', { message: 'the refusal of a fourth decimal' });
    assert.deepEqual(p.callsOf('exchanges-create'), []);
    await frame.fill('#exchange-lines .exchange-qty', '1');
    await frame.click('#btn-exchange-confirm');
    await waitUntil(() => p.shown('exchange-result'), { message: 'the recorded exchange' });
    const exchange = backend.rows('SELECT * FROM TROCAS_PDV');
    assert.equal(exchange.length, 1);
    const code = exchange[0].CODIGO_VALE;
    assert.match(code, /^VT-\d{8}-00001$/);
    assert.equal(await p.text('#exchange-result'),
      `Troca #1 registrada. Código do vale: ${code} — Valor: R$ 9,99 (crédito lançado para o cliente)`);
    assert.deepEqual(p.callsOf('exchanges-create')[0].data, {
      saleId: sale, clienteId: 7, tipoResolucao: 'VALE_CREDITO', motivo: 'Troca de mercadoria solicitada pelo cliente',
      itens: [{ productId: 10, quantidade: 1, retornarEstoque: true }], user: p.callsOf('exchanges-create')[0].data.user,
    });
    // The voucher page in the print frame.
    const voucher = await waitUntil(() => frame.evaluate((id) => {
      const f = document.getElementById(id);
      return f && f.contentDocument ? f.contentDocument.body.textContent : '';
    }, PRINT_FRAME), { message: 'the voucher page' });
    assert.match(voucher, new RegExp(`Código Vale: ${code}`));
    assert.match(voucher, /VALOR TOTAL: R\$ 9,99/);
    assert.deepEqual(p.callsOf('exchanges-print-voucher')[0].data, { id: 1 });

    assert.deepEqual(backend.rows('SELECT ID_VENDA_ORIGEM, ID_CLIENTE, CLIENTE_NOME, TIPO_RESOLUCAO, VALOR_DEVOLVIDO FROM TROCAS_PDV'),
      [{ ID_VENDA_ORIGEM: sale, ID_CLIENTE: 7, CLIENTE_NOME: 'Ana', TIPO_RESOLUCAO: 'VALE_CREDITO', VALOR_DEVOLVIDO: 9.99 }]);
    assert.deepEqual(backend.rows('SELECT ID_PRODUTO, QUANTIDADE, TOTAL_ITEM, RETORNAR_ESTOQUE FROM TROCA_PDV_ITENS'),
      [{ ID_PRODUTO: 10, QUANTIDADE: 1, TOTAL_ITEM: 9.99, RETORNAR_ESTOQUE: 1 }]);
    assert.equal(backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 10')[0].ESTOQUE_ATUAL, 18);
    assert.deepEqual(backend.rows("SELECT QUANTIDADE, DOC_EXTERNO FROM MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'DEVOLUCAO_CLIENTE'"),
      [{ QUANTIDADE: 1, DOC_EXTERNO: code }]);
    assert.deepEqual(backend.rows("SELECT ID_CLIENTE, TIPO, VALOR FROM CLIENTE_CREDITOS_MOV WHERE ORIGEM = 'TROCA'"),
      [{ ID_CLIENTE: 7, TIPO: 'CREDITO', VALOR: 9.99 }]);

    // The lines again: one taken back, two left; three more are refused.
    await waitUntil(async () => (await p.lines())[0]?.cells[3] === '1', { message: 'the lines after the exchange' });
    assert.equal((await p.lines())[0].qty, '2');
    const before = written();
    await frame.check('#exchange-lines .exchange-pick');
    await frame.fill('#exchange-lines .exchange-qty', '3');
    await frame.click('#btn-exchange-confirm');
    await waitUntil(async () => (await p.text('#exchange-message')) !== '', { message: 'the refusal' });
    assert.equal(await p.text('#exchange-message'),
      "Quantidade de troca (3.000) excede saldo disponível do item 'Caderno' (Vendido: 3.000 | Já trocado: 1.000).");
    assert.deepEqual(written(), before);
    await p.key('Escape');
    await waitUntil(async () => !(await p.shown('exchange-modal')), { message: 'the dialog closed' });

    // Ana pays the next notebook with her voucher.
    await p.chooseAna();
    await p.scan(BARCODE);
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'one notebook' });
    await p.key('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    await waitUntil(async () => (await p.text('#pay-credit-balance')) === 'Saldo disponível: R$ 9,99', { message: 'the balance' });
    await frame.fill('#pay-credito-cliente', '9,99');
    await frame.press('#pay-credito-cliente', 'Enter');
    const paid = await p.sell();
    assert.deepEqual(backend.rows(`SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${paid}`), [{ METODO: 'CREDITO_CLIENTE', VALOR: 9.99 }]);
    assert.equal(backend.rows("SELECT SUM(CASE WHEN TIPO = 'CREDITO' THEN VALOR ELSE -VALOR END) AS S FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = 7 AND TIPO IN ('CREDITO', 'DEBITO')")[0].S, 0);

    // Without a customer the field gets the sale's own refusal.
    await p.scan(BARCODE);
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'another notebook' });
    await p.key('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog again' });
    assert.equal(await p.text('#pay-credit-balance'), 'Selecione um cliente para usar crédito ou vale-troca.');
    await frame.fill('#pay-credito-cliente', '9,99');
    await frame.press('#pay-credito-cliente', 'Enter');
    await waitUntil(async () => (await p.text('#payment-message')) !== '', { message: 'the refusal' });
    assert.equal(await p.text('#payment-message'), 'Selecione um cliente para utilizar crédito / vale-troca.');
    assert.equal(backend.count('VENDAS'), 2);
  });

  test('the back office lists the exchange with its count and sum, and prints its voucher again', async (t) => {
    const [exchange] = backend.rows('SELECT ID, ID_VENDA_ORIGEM, CODIGO_VALE FROM TROCAS_PDV');
    assert.ok(exchange, 'the exchange of the walk above');
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    assert.deepEqual(await g.pills('mov-comercial'), ['dav-documentos', 'trocas-vales', 'cotacoes-pedidos']);
    await g.open('trocas-vales');
    await waitUntil(() => g.frame.$eval('#trocas-table', (tb) => tb.hasAttribute('data-loaded')), { message: 'the history' });
    assert.equal(await g.text('#pill-content-trocas-vales h2'), 'Histórico de Trocas & Vales Emitidos no PDV');
    assert.equal(await g.text('#trocas-resumo'), '1 troca — Total devolvido: R$ 9,99');
    assert.deepEqual(g.callsOf('exchanges-list')[0].data, { limit: 100 });
    assert.deepEqual(await g.frame.$$eval('#trocas-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent))),
      [[`#${exchange.ID}`, `#${exchange.ID_VENDA_ORIGEM}`, 'Ana', exchange.CODIGO_VALE, 'Vale-crédito', 'R$ 9,99', 'Reimprimir']]);
    await g.press('#trocas-body button');
    const voucher = await waitUntil(() => g.frame.evaluate((id) => {
      const f = document.getElementById(id);
      return f && f.contentDocument ? f.contentDocument.body.textContent : '';
    }, PRINT_FRAME), { message: 'the voucher again' });
    assert.match(voucher, new RegExp(`Código Vale: ${exchange.CODIGO_VALE}`));
    assert.deepEqual(g.callsOf('exchanges-print-voucher').map((c) => c.data), [{ id: exchange.ID }]);
    assert.deepEqual(await g.violations(), []);
  });

  test('F9 offers no exchange without the right, nor when the terminal turns it off', async (t) => {
    const clerk = { nome: 'Balconista', senha: 'balcao123' };
    await backend.createUser({ ...clerk, privilegio: 'Caixa', permissoes: { pdv: { troca_mercadorias: false, cancelar_desconto: true } } });
    for (const [label, setup] of [
      ['a clerk whose "troca_mercadorias" is off', async () => clerk],
      ['the cashier on a terminal with exchanges off', async () => {
        await backend.login(ADMIN_LOGIN);
        const saved = await backend.shell.ipc('pdv-config-save', { habilitarTrocaF9: false });
        assert.equal(saved.ok?.success, true, JSON.stringify(saved));
        return CASHIER;
      }],
    ]) {
      const user = await setup();
      await backend.login(user);
      const s = await openShellPage(browser, backend.shell, {});
      t.after(() => s.close());
      const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
      await frame.waitForLoadState('load');
      await waitUntil(async () => (await frame.$eval('#operator-name', (e) => e.textContent.trim())) === user.nome, { message: 'the operator' });
      await waitUntil(() => s.callsOf('pdv-config-get').some((c) => c.reply), { message: 'the checkout settings' });
      await s.page.keyboard.press('F9');
      await waitUntil(() => frame.$eval('#other-commands-modal', (e) => !e.hidden), { message: `the menu for ${label}` });
      assert.equal(await frame.$eval('#btn-open-exchange', (e) => e.hidden), true, label);
      assert.equal(await frame.$eval('#btn-load-dav-order', (e) => e.hidden), false, label);
      await s.close();
    }
  });
});
