// The point of sale for an operator whose permission tree turns its checkout
// leaves off, on the real program and database: the page refuses the sale, the
// discount, the deposit and the withdrawal, the closing and the cancellation
// with its own texts, and the same calls made through the page's bridge past
// those checks meet the back end's refusal in the very same words, leaving
// every written table as it was. No channel is answered by the test.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const BARCODE = '7891000100103';

const TEXT = {
  sale: 'Sem permissão para realizar vendas.',
  cash: 'Sem permissão para abrir ou fechar o caixa.',
  movement: 'Sem permissão para registrar sangria ou suprimento.',
  cancel: 'Sem permissão para cancelar vendas.',
  discount: 'Sem permissão para conceder desconto.',
};

describe('checkout permissions on the real back end', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let shell;
  let database;
  let sessionId;
  let saleId;
  const rows = (sql) => queryRows(database.file, sql);
  // Every table the refused writes would touch, row by row.
  const WRITTEN = ['CAIXA_SESSOES', 'CAIXA_MOVIMENTACOES', 'VENDAS', 'VENDA_ITENS', 'VENDAS_PAGAMENTOS',
    'MOVIMENTACOES_ESTOQUE', 'BUSINESS_OPERATIONS', 'FINANCE_TERMS', 'CONTAS_RECEBER', 'COMISSOES_LANCAMENTOS'];
  const snapshot = () => ({
    ...Object.fromEntries(WRITTEN.map((table) => [table, rows(`SELECT * FROM ${table} ORDER BY 1`)])),
    stock: rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE ORDER BY ID'),
  });

  before(async () => {
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('pdvperm', { firstAdmin: { username: 'Gerente', senha: 'gerente123' } }));
    const fixtures = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 20, 'UN', '${BARCODE}');
COMMIT;
`);
    assert.equal(fixtures.status, 0, fixtures.stdout + fixtures.stderr);

    // The manager opens the cash, sells once and makes the operator: the
    // financial rights of the back office (which admit deposits and
    // cancellations at the access gate) but the checkout's leaves off, save
    // the estimate, which keeps the point of sale in the operator's menu.
    assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
    sessionId = (await shell.ipc('abrir-caixa', { valorAbertura: 100 })).ok[0].ID;
    const sold = await shell.ipc('finalizar-venda', {
      requestId: '00000000-0000-4000-8000-000000000001', sessionId,
      venda: { itens: [{ id: 10, quantidade: 1, preco: 9.99 }] }, desconto: 0, pagamentos: { total: 9.99, dinheiro: 9.99 },
    });
    assert.equal(sold.ok?.success, true, JSON.stringify(sold));
    saleId = sold.ok.saleId;
    const created = await shell.ipc('create-user', {
      nome: 'Operador', senha: 'caixa123', privilegio: 'Caixa',
      permissoes: {
        pdv: { vendas: false, abrir_fechar_caixa: false, sangria_suprimento: false, cancelar_desconto: false, orcamento: true },
        gestao: { financeiro: { contas_receber: true } },
      },
    });
    assert.equal(created.err, undefined, JSON.stringify(created));
    await shell.ipc('logout');
    const login = await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' });
    assert.equal(login.ok?.user?.permFinanceiro, true, JSON.stringify(login));
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  test('the page refuses each write with the back end\'s own words, and the back end refuses it too, writing nothing', async (t) => {
    const s = await openShellPage(browser, shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
    const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent.trim()));
    const waitToast = (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` });
    await waitUntil(async () => (await text('#operator-name')) === 'Operador', { message: 'the operator' });
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    const before = snapshot();

    await frame.fill('#product-search', BARCODE);
    await frame.press('#product-search', 'Enter');
    await waitUntil(async () => (await frame.$$('#cart-body tr')).length === 1, { message: 'the notebook in the cart' });

    await s.page.keyboard.press('F4');
    await waitToast(TEXT.sale);
    assert.equal(await shown('payment-modal'), false);
    await s.page.keyboard.press('F5');
    await waitToast(TEXT.discount);
    assert.equal(await shown('discount-modal'), false);
    await frame.click('#btn-suprimento');
    await frame.click('#btn-sangria');
    await waitToast(TEXT.movement);
    assert.equal(await shown('suprimento-modal'), false);
    assert.equal(await shown('sangria-modal'), false);
    await frame.click('#btn-close-cash');
    await waitToast(TEXT.cash);
    assert.equal(await shown('cash-session-modal'), false);
    mkdirSync(ARTIFACTS, { recursive: true });
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-permissions-refused.png') });

    await s.page.keyboard.press('F8');
    await waitUntil(() => frame.$$eval('#sales-history-body button', (b) => b.length === 1), { message: 'the history' });
    await frame.click('#sales-history-body button');
    await waitUntil(() => shown('sale-details-modal'), { message: 'the sale details' });
    await frame.click('#btn-cancel-sale');
    await waitToast(TEXT.cancel);
    assert.equal(await shown('confirm-modal'), false);
    assert.deepEqual(s.callsOf('finalizar-venda').concat(s.callsOf('registrar-suprimento'), s.callsOf('registrar-sangria'),
      s.callsOf('fechar-caixa'), s.callsOf('cancelar-venda')), []);

    // The same writes sent through the page's bridge, as a page without those
    // checks would: the back end answers each with the text the page showed.
    const calls = [
      ['finalizar-venda', {
        requestId: '00000000-0000-4000-8000-000000000002', sessionId,
        venda: { itens: [{ id: 10, quantidade: 1, preco: 9.99 }] }, desconto: 0, pagamentos: { total: 9.99, dinheiro: 9.99 },
      }, TEXT.sale],
      ['registrar-suprimento', { requestId: '00000000-0000-4000-8000-000000000003', sessionId, valor: 10 }, TEXT.movement],
      ['registrar-sangria', { requestId: '00000000-0000-4000-8000-000000000004', sessionId, valor: 10 }, TEXT.movement],
      ['fechar-caixa', { sessionId, valorInformado: 109.99 }, TEXT.cash],
      ['fechar-caixa', { sessionId, modoCego: true, valorInformado: 109.99, conferencia: [{ metodo: 'DINHEIRO', valorInformado: 109.99 }] }, TEXT.cash],
      ['cancelar-venda', { id: String(saleId), requestId: '00000000-0000-4000-8000-000000000005', motivo: '' }, TEXT.cancel],
    ];
    for (const [channel, data, expected] of calls) {
      const answer = await frame.evaluate(([c, d]) => window.api.invoke(c, d).then(
        (reply) => (reply && reply.success === false ? reply.message : JSON.stringify(reply)),
        (error) => error.message), [channel, data]);
      assert.equal(answer, expected, channel);
    }
    assert.deepEqual(snapshot(), before);
    assert.equal(rows(`SELECT STATUS FROM CAIXA_SESSOES WHERE ID = ${sessionId}`)[0].STATUS.trim(), 'ABERTO');
  });
});
