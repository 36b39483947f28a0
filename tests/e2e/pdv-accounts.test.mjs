// A receivable received at the register on the real program and a database
// of its own: the picker of F9, "Receber", the payment dialog in cash. The
// title ends PAGO with one RECEBIMENTO movement; with the first reply lost on
// its way back (after the program did the work), the retry asks the status
// under the kept request id and receives nothing twice.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('receivables at the register on a real database', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let shell;
  let database;
  const rows = (sql) => queryRows(database.file, sql).map((row) =>
    Object.fromEntries(Object.entries(row).map(([k, v]) => [k, typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v])));

  before(async () => {
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('pdv-accounts', { firstAdmin: { username: 'Gerente', senha: 'gerente123' } }));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (5, 'Maria Aparecida', '11988887777');
COMMIT;
`);
    assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  async function openPdv(t) {
    const s = await openShellPage(browser, shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
    return { s, frame, text, shown };
  }

  // The first call of the channel reaches the program, which does the work;
  // its reply never arrives. What it sent is kept in `lost.data`.
  async function loseFirstReply(s, channel) {
    const lost = { data: null };
    await s.context.route(`${shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== channel || lost.data) return route.fallback();
      lost.data = args.data;
      await route.fetch();
      return route.abort('connectionreset');
    });
    return lost;
  }

  test('F9, Receber Conta: an instalment received in cash is PAGO with one movement, and a lost reply receives nothing twice', async (t) => {
    const made = await shell.ipc('db-create-conta-receber', {
      descricao: 'Parcela 1/2', id_cliente: 5, valor_total: 80, data_vencimento: '2099-01-10', requestId: '11111111-2222-4333-8444-555555555555', motivo: '',
    });
    assert.equal(made.ok?.success, true, JSON.stringify(made));
    const id = made.ok.ID;

    const { s, frame, text, shown } = await openPdv(t);
    await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session' });
    if ((await text('#cash-status')) !== 'CAIXA ABERTO') {
      await frame.click('#btn-open-cash');
      await frame.fill('#cash-open-value', '0,00');
      await frame.press('#cash-open-value', 'Enter');
      await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    }

    // The first receipt's reply is lost after the program received it.
    const lost = await loseFirstReply(s, 'receber-pagamento-conta');

    await s.page.keyboard.press('F9');
    await waitUntil(() => shown('other-commands-modal'), { message: 'the other commands' });
    await frame.click('#btn-receive-account');
    await waitUntil(() => frame.$$eval('#pdv-cr-rows tr', (r) => r.length === 1), { message: 'the open title' });
    await frame.fill('#pdv-cr-search', 'maria');
    await waitUntil(() => s.callsOf('get-ultimas-contas-receber').some((c) => c.data === 'maria' && c.reply), { message: 'the search' });
    // Opened with no text, searched again with the box's trimmed text, emptied one included; one letter asks nothing.
    await frame.fill('#pdv-cr-search', 'm');
    await frame.fill('#pdv-cr-search', '  ');
    await waitUntil(() => s.callsOf('get-ultimas-contas-receber').some((c) => c.data === '' && c.reply), { message: 'the emptied search' });
    assert.deepEqual(s.callsOf('get-ultimas-contas-receber').map((c) => c.data), [null, 'maria', '']);
    await waitUntil(() => frame.$$eval('#pdv-cr-rows tr', (r) => r.length === 1), { message: 'the open title again' });
    await frame.click(`#pdv-cr-rows tr[data-id="${id}"] [data-action="receive"]`);
    await waitUntil(() => shown('payment-modal'), { message: 'the payment dialog' });
    const line = await frame.$$eval('#cart-body tr', (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent)));
    assert.equal(line.length, 1);
    assert.equal(line[0][2], 'Pagamento: Parcela 1/2 - Maria Aparecida');
    assert.equal(await frame.$eval('#pay-credito-cliente', (e) => e.disabled), true, 'no store credit on a title');
    await frame.fill('#pay-dinheiro', '80,00');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(async () => (await text('#payment-message')).startsWith('Sem resposta do sistema.'), { message: 'the lost reply' });
    assert.ok(lost.data && lost.data.requestId, 'the receipt left with a request id');
    assert.equal(rows(`SELECT STATUS FROM CONTAS_RECEBER WHERE ID = ${id}`)[0].STATUS.trim(), 'PAGO');

    // The retry: the status of the kept id, no second receipt.
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => shown('post-sale-modal'), { message: 'the receipt done' });
    assert.deepEqual(s.callsOf('business-operation-status').map((c) => c.data), [lost.data.requestId]);
    assert.equal(await text('#post-sale-id'), 'Recebimento: Parcela 1/2');
    const moves = rows(`SELECT TIPO, METODO, VALOR, ID_SESSAO FROM CAIXA_MOVIMENTACOES WHERE ID_CONTA_RECEBER = ${id}`);
    assert.deepEqual(moves.map((m) => [m.TIPO.trim(), m.METODO.trim(), m.VALOR]), [['RECEBIMENTO', 'DINHEIRO', 80]]);
    const title = rows(`SELECT STATUS, VALOR_RECEBIDO FROM CONTAS_RECEBER WHERE ID = ${id}`)[0];
    assert.deepEqual([title.STATUS.trim(), title.VALOR_RECEBIDO], ['PAGO', 80]);
  });

  // The kept attempt went through, but the cashier has typed another amount
  // since: the earlier withdrawal's reply must not be shown as this one's.
  test('a withdrawal whose reply was lost, then another amount: refused in words, nothing sent, the next confirm withdraws it', async (t) => {
    const { s, frame, text, shown } = await openPdv(t);
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the session the first test opened' });
    const withdrawals = () => rows("SELECT VALOR FROM CAIXA_MOVIMENTACOES WHERE TIPO = 'SANGRIA' ORDER BY ID").map((r) => r.VALOR);

    const lost = await loseFirstReply(s, 'registrar-sangria');
    await frame.click('#btn-sangria');
    await waitUntil(() => shown('sangria-modal'), { message: 'the withdrawal dialog' });
    await frame.fill('#sangria-value', '10,00');
    await frame.click('#btn-sangria-confirm');
    await waitUntil(async () => (await text('#sangria-message')) !== '', { message: 'the lost reply' });
    assert.deepEqual(withdrawals(), [10]);

    await frame.fill('#sangria-value', '15,00');
    await frame.click('#btn-sangria-confirm');
    const told = 'A operação anterior já havia sido concluída. Esta operação ainda não foi registrada: confirme novamente.';
    await waitUntil(async () => (await text('#sangria-message')).includes(told), { message: 'the earlier attempt named' });
    assert.equal(await shown('post-movement-modal'), false, 'no receipt of the earlier withdrawal as this one');
    assert.equal(await shown('sangria-modal'), true);
    assert.deepEqual(s.callsOf('business-operation-status').map((c) => c.data), [lost.data.requestId]);
    assert.equal(s.callsOf('registrar-sangria').length, 0, 'the lost one is not counted, and none other went');
    assert.deepEqual(withdrawals(), [10]);

    await frame.click('#btn-sangria-confirm');
    await waitUntil(() => shown('post-movement-modal'), { message: 'the withdrawal done' });
    assert.equal(await text('#post-movement-text'), 'Valor: R$ 15,00');
    assert.deepEqual(withdrawals(), [10, 15]);
  });
});
