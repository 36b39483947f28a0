// The back office's payables and receivables on the real program and a
// database of its own: a payable for a supplier found by name, filtered, paid
// and deleted; a receivable created, edited and then part received with the
// punctuality discount and store credit. Every call goes to the program; the
// tables are read back.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('payables and receivables of the back office on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let customerId;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gaccounts');
    await backend.login(ADMIN_LOGIN);
    const supplier = await backend.shell.ipc('db-create-supplier', { razao_social: 'Atacado Central Ltda', nome_fantasia: 'Atacadão do Bairro', contato: '3133332222' });
    assert.ok(supplier.ok, JSON.stringify(supplier));
    const customer = await backend.shell.ipc('db-create-customer', { nome: 'Maria Silva', contato: '11988887777' });
    assert.ok(customer.ok, JSON.stringify(customer));
    customerId = backend.rows("SELECT ID FROM CLIENTES WHERE NOME = 'Maria Silva'")[0].ID;
    // Store credit the receipt will use.
    // The customer's store credit balance (CLIENTES.SALDO_CREDITO) is set by
    // no screen of this build: a fixture written directly.
    const credit = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
UPDATE CLIENTES SET SALDO_CREDITO = 20 WHERE ID = ${customerId};
COMMIT;
`);
    assert.equal(credit.status, 0, credit.stdout + credit.stderr);
    const open = await backend.shell.ipc('abrir-caixa', { valorAbertura: 0 });
    assert.ok(open.ok, JSON.stringify(open));
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  const modalShown = (f, id) => f.$eval(`#${id}`, (e) => !e.hidden).catch(() => false);
  const confirmYes = async (g, text) => {
    await waitUntil(() => modalShown(g.frame, 'gestao-confirm-modal'), { message: 'the question' });
    assert.equal(await g.text('#gestao-confirm-text'), text);
    await g.frame.click('#gestao-confirm-yes');
  };
  const rowsOf = (f, body) => f.$$eval(`#${body} tr[data-id]`, (rs) => rs.map((r) => [r.getAttribute('data-id'), r.getAttribute('data-status')]));

  test('Contas a Pagar: a payable for a supplier found by name, filtered, paid and deleted', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('contas-pagar');
    const f = g.frame;
    await waitUntil(() => f.$eval('#cp-table', (e) => e.getAttribute('data-loaded') === '1').catch(() => false), { message: 'the list' });
    for (const [n, [descricao, valor]] of [['Mercadoria', '250,40'], ['Frete', '30,00']].entries()) {
      await f.click('#btn-cp-new');
      await f.fill('#cp-descricao', descricao);
      await f.fill('#cp-valor', valor);
      await f.fill('#cp-vencimento', '10/03/2025');
      await f.fill('#cp-pessoa', 'atac');
      await waitUntil(() => f.$$eval('#cp-pessoa-list button', (bs) => bs.length > 0), { message: 'the payee suggestions' });
      if (n === 0) {
        // A name typed but not picked from the list saves nothing and says why.
        await f.click('#btn-cp-save');
        await g.waitToast('Selecione o favorecido na lista de resultados ou apague o nome digitado.');
        assert.equal(backend.count('CONTAS_PAGAR'), 0);
      }
      await f.click('#cp-pessoa-list button');
      if (n === 0) {
        // An amount the reader cannot read, or a negative one, is refused at
        // its field in words, never sent as 0.
        for (const [typed, why] of [['abc', 'Valor inválido. Use o formato 1.234,56.'], ['-50,00', 'O valor não pode ser negativo.']]) {
          await f.fill('#cp-valor', typed);
          await f.click('#btn-cp-save');
          await g.waitToast(why);
          assert.equal(await g.text('#cp-form-message'), why);
          assert.equal(await f.evaluate(() => document.activeElement.id), 'cp-valor');
        }
        await g.screenshot('gestao-conta-pagar-negativa');
        assert.equal(g.callsOf('db-create-conta-pagar').length, 0);
        await f.fill('#cp-valor', valor);
      }
      await f.click('#btn-cp-save');
      await g.waitToast('Conta salva com sucesso!');
      await waitUntil(() => backend.count('CONTAS_PAGAR') === n + 1, { message: `payable ${n + 1} stored` });
      await waitUntil(() => modalShown(f, 'cp-modal').then((v) => !v), { message: 'the form closed' });
    }
    const stored = backend.rows('SELECT ID, DESCRICAO, VALOR, ID_FORNECEDOR, ID_CLIENTE, STATUS FROM CONTAS_PAGAR ORDER BY ID');
    assert.equal(stored.length, 2);
    assert.deepEqual(stored.map((r) => [r.DESCRICAO.trim(), r.VALOR, r.ID_CLIENTE, r.STATUS.trim()]),
      [['Mercadoria', 250.4, null, 'PENDENTE'], ['Frete', 30, null, 'PENDENTE']]);
    assert.ok(stored.every((r) => r.ID_FORNECEDOR > 0));
    // The search by name filters; the pay button shows only for pending ones.
    await f.fill('#cp-search', 'zzz');
    await waitUntil(async () => (await rowsOf(f, 'cp-rows')).length === 0, { message: 'nothing found' });
    await f.fill('#cp-search', 'atacad');
    await waitUntil(async () => (await rowsOf(f, 'cp-rows')).length === 2, { message: 'two payables of the supplier' });
    assert.equal(await g.text(`#cp-rows tr[data-id="${stored[0].ID}"] td:nth-child(3)`), 'Atacadão do Bairro');
    await f.click(`#cp-rows tr[data-id="${stored[0].ID}"] [data-action="pay"]`);
    await confirmYes(g, 'Confirmar pagamento de R$ 250,40 para Mercadoria?');
    await g.waitToast('Conta marcada como paga!');
    assert.equal(backend.rows(`SELECT STATUS FROM CONTAS_PAGAR WHERE ID = ${stored[0].ID}`)[0].STATUS.trim(), 'PAGO');
    await waitUntil(async () => (await rowsOf(f, 'cp-rows')).length === 1, { message: 'the pending list without it' });
    await f.click(`#cp-rows tr[data-id="${stored[1].ID}"] [data-action="delete"]`);
    await confirmYes(g, 'Tem certeza que deseja excluir este lançamento?');
    await g.waitToast('Lançamento excluído.');
    assert.equal(backend.rows(`SELECT STATUS FROM CONTAS_PAGAR WHERE ID = ${stored[1].ID}`)[0].STATUS.trim(), 'CANCELADO');
    await f.click('#cp-status [data-status="TODOS"]');
    await waitUntil(async () => (await rowsOf(f, 'cp-rows')).length === 2, { message: 'every payable' });
  });

  test('Contas a Pagar: a parts bill filed under a cost account and centre, paid, moves its line of the income statement', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('contas-pagar');
    const f = g.frame;
    await waitUntil(() => f.$eval('#cp-table', (e) => e.getAttribute('data-loaded') === '1').catch(() => false), { message: 'the list' });
    await f.click('#btn-cp-new');
    const labels = (id) => f.$$eval(`#${id} option`, (os) => os.map((o) => o.textContent));
    await waitUntil(async () => (await labels('cp-plano-conta')).length > 1, { message: 'the chart of accounts' });
    // Expense and cost accounts only: a bill is no revenue.
    const offered = await labels('cp-plano-conta');
    assert.ok(offered.includes('3.01 - Custo das Mercadorias Vendidas (CMV)'), offered.join(' | '));
    assert.ok(!offered.some((l) => l.startsWith('1.')), offered.join(' | '));
    assert.ok((await labels('cp-centro-custo')).includes('CC-03 - Oficina / Serviços'));
    await f.fill('#cp-descricao', 'Peças de freio');
    await f.fill('#cp-valor', '80,00');
    await f.fill('#cp-vencimento', '10/03/2025');
    await f.selectOption('#cp-plano-conta', { label: '3.01 - Custo das Mercadorias Vendidas (CMV)' });
    await f.selectOption('#cp-centro-custo', { label: 'CC-03 - Oficina / Serviços' });
    await g.screenshot('gestao-conta-pagar-plano');
    await f.click('#btn-cp-save');
    await g.waitToast('Conta salva com sucesso!');
    const saved = () => backend.rows(`SELECT cp.ID, p.CODIGO AS PLANO, c.CODIGO AS CENTRO FROM CONTAS_PAGAR cp
      JOIN PLANO_CONTAS p ON p.ID = cp.ID_PLANO_CONTA JOIN CENTROS_CUSTO c ON c.ID = cp.ID_CENTRO_CUSTO WHERE cp.DESCRICAO = 'Peças de freio'`);
    await waitUntil(() => saved().length === 1, { message: 'the bill stored' });
    const [bill] = saved();
    assert.deepEqual([String(bill.PLANO).trim(), String(bill.CENTRO).trim()], ['3.01', 'CC-03']);

    // The edit form shows them again and keeps them.
    await waitUntil(() => modalShown(f, 'cp-modal').then((v) => !v), { message: 'the form closed' });
    await waitUntil(async () => (await rowsOf(f, 'cp-rows')).some(([id]) => Number(id) === bill.ID), { message: 'the bill listed' });
    await f.click(`#cp-rows tr[data-id="${bill.ID}"] [data-action="edit"]`);
    await waitUntil(async () => (await f.$eval('#cp-plano-conta', (e) => e.selectedOptions[0]?.textContent)) === '3.01 - Custo das Mercadorias Vendidas (CMV)',
      { message: 'the account shown' });
    assert.equal(await f.$eval('#cp-centro-custo', (e) => e.selectedOptions[0]?.textContent), 'CC-03 - Oficina / Serviços');
    await f.fill('#cp-observacao', 'nota 123');
    await f.click('#btn-cp-save');
    await g.waitToast('Conta salva com sucesso!');
    await waitUntil(() => backend.rows(`SELECT OBSERVACAO FROM CONTAS_PAGAR WHERE ID = ${bill.ID}`)[0].OBSERVACAO === 'nota 123', { message: 'the edit stored' });
    assert.equal(saved().length, 1);

    await waitUntil(() => modalShown(f, 'cp-modal').then((v) => !v), { message: 'the form closed' });
    await f.click(`#cp-rows tr[data-id="${bill.ID}"] [data-action="pay"]`);
    await confirmYes(g, 'Confirmar pagamento de R$ 80,00 para Peças de freio?');
    await g.waitToast('Conta marcada como paga!');

    // Paid today, it is this month's cost of goods, under its account's name.
    await g.open('livro-caixa');
    const dre = (key) => g.frame.$eval(`#dre-rows tr[data-key="${key}"] td.num`, (c) => c.textContent).catch(() => '');
    await waitUntil(async () => (await dre('custosVariaveis')) === 'R$ 80,00', { message: 'the cost of goods' });
    const lines = await g.frame.$$eval('#dre-lines tr', (rs) => rs.map((r) => [r.children[1].textContent, r.children[2].textContent]));
    assert.ok(lines.some(([conta, valor]) => conta === '[Contas a Pagar] Custo das Mercadorias Vendidas (CMV)' && valor === 'R$ 80,00'),
      JSON.stringify(lines));
    await g.frame.$eval('#dre-summary', (e) => e.scrollIntoView());
    await g.screenshot('gestao-dre-conta-pagar');
  });

  test('Contas a Receber: created, edited, then part received with the discount and store credit', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('contas-receber');
    const f = g.frame;
    await waitUntil(() => f.$eval('#cr-table', (e) => e.getAttribute('data-loaded') === '1').catch(() => false), { message: 'the list' });
    assert.equal(await g.text('#cr-rows td.empty'), 'Nenhuma conta a receber encontrada para os filtros selecionados.');
    await f.click('#btn-cr-new');
    await f.click('#btn-cr-save');
    await g.waitToast('É obrigatório selecionar um cliente.');
    await f.fill('#cr-cliente', 'mar');
    await waitUntil(() => f.$$eval('#cr-cliente-list button', (bs) => bs.length > 0), { message: 'the customer suggestions' });
    await f.click('#cr-cliente-list button');
    await f.fill('#cr-descricao', 'Serviço de instalação');
    await f.fill('#cr-valor', '100,00');
    await f.fill('#cr-vencimento', '31/12/2099');
    await f.fill('#cr-numero-documento', 'DOC-77');
    await f.click('#cr-details summary');
    await f.fill('#cr-desconto', '5,00');
    // A fee rate that is no number, in the folded part of the form: refused
    // there (the part opened again to show it), and nothing is sent.
    await f.fill('#cr-perc-taxa', 'abc');
    await f.click('#cr-details summary');
    await f.click('#btn-cr-save');
    await g.waitToast('Percentual inválido. Use o formato 8,8.');
    assert.equal(await f.$eval('#cr-details', (e) => e.open), true);
    assert.equal(g.callsOf('db-create-conta-receber').length, 0);
    await f.fill('#cr-perc-taxa', '');
    await f.click('#btn-cr-save');
    await g.waitToast('Conta salva com sucesso!');
    const [made] = backend.rows('SELECT ID, ID_CLIENTE, VALOR_TOTAL, DESCONTO_ATE_DATA, NUMERO_DOCUMENTO FROM CONTAS_RECEBER');
    assert.deepEqual([made.ID_CLIENTE, made.VALOR_TOTAL, made.DESCONTO_ATE_DATA, made.NUMERO_DOCUMENTO.trim()], [customerId, 100, 5, 'DOC-77']);

    // A fee rate of four places and a bank account since removed: an edit
    // of the description keeps both.
    const linked = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO CONTAS_BANCARIAS (ID, NOME, BANCO_CODIGO, AGENCIA, CONTA, SALDO_INICIAL, SALDO_ATUAL, ATIVO) VALUES (77, 'Banco Antigo', '001', '1', '2', 0, 0, 0);
UPDATE CONTAS_RECEBER SET PERC_TAXA = 2.5375, ID_CONTA_BANCARIA = 77 WHERE ID = ${made.ID};
COMMIT;
`);
    assert.equal(linked.status, 0, linked.stdout + linked.stderr);
    const lists = g.callsOf('db-get-contas-receber').length;
    await f.click('#cr-status [data-status="ABERTO"]');
    await waitUntil(() => g.callsOf('db-get-contas-receber')[lists]?.reply, { message: 'the list read again' });
    // Edit: the value and the customer are read-only.
    await waitUntil(async () => (await rowsOf(f, 'cr-rows')).length === 1, { message: 'the new receivable' });
    await f.click(`#cr-rows tr[data-id="${made.ID}"] [data-action="edit"]`);
    assert.deepEqual(await f.$eval('#cr-valor', (e) => e.readOnly), true);
    assert.deepEqual(await f.$eval('#cr-cliente', (e) => e.readOnly), true);
    assert.equal(await f.$eval('#cr-details', (e) => e.open), true);
    await f.fill('#cr-descricao', 'Serviço de instalação e ajuste');
    // Late interest already posted on the title, which the receipt names:
    // a title made by hand carries no interest rate, so the posted amount
    // is written directly (it changes no amount the receipt settles).
    const posted = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
UPDATE CONTAS_RECEBER SET JUROS_TOTAL = 1.5 WHERE ID = ${made.ID};
COMMIT;
`);
    assert.equal(posted.status, 0, posted.stdout + posted.stderr);
    await f.click('#btn-cr-save');
    // The notice of the create may still be up: the table tells.
    await waitUntil(() => backend.rows(`SELECT DESCRICAO FROM CONTAS_RECEBER WHERE ID = ${made.ID}`)[0].DESCRICAO.trim() ===
      'Serviço de instalação e ajuste', { message: 'the edited description' });
    await waitUntil(() => modalShown(f, 'cr-modal').then((v) => !v), { message: 'the form closed' });
    assert.deepEqual(backend.rows(`SELECT PERC_TAXA, ID_CONTA_BANCARIA FROM CONTAS_RECEBER WHERE ID = ${made.ID}`),
      [{ PERC_TAXA: 2.5375, ID_CONTA_BANCARIA: 77 }]);

    // Receipt: the discount comes pre-filled; 40 in cash and 20 of credit leave 35.
    await waitUntil(() => f.$eval(`#cr-rows tr[data-id="${made.ID}"] td:nth-child(4)`, (c) => c.textContent.includes('Juros por atraso: R$ 1,50'))
      .catch(() => false), { message: 'the list again, with the posted interest' });
    await f.click(`#cr-rows tr[data-id="${made.ID}"] [data-action="receive"]`);
    await waitUntil(() => modalShown(f, 'rc-modal'), { message: 'the receipt dialog' });
    assert.equal(await f.$eval('#rc-open', (e) => e.title), 'Inclui R$ 1,50 de juros por atraso.');
    assert.equal(await g.value('#rc-desconto'), '5,00');
    assert.equal(await g.text('#rc-desconto-hint'), 'Desconto por pontualidade (até o vencimento) pré-preenchido.');
    await f.fill('#rc-dinheiro', '40');
    await f.fill('#rc-credito-cliente', '25');
    assert.equal(await g.text('#rc-state'), 'Crédito acima do disponível');
    assert.equal(await f.$eval('#btn-rc-confirm', (b) => b.disabled), true);
    await f.fill('#rc-credito-cliente', '20');
    for (const [typed, why] of [['abc', 'Valor inválido. Use o formato 1.234,56.'], ['-50,00', 'O valor não pode ser negativo.']]) {
      await f.fill('#rc-debito', typed);
      await f.click('#btn-rc-confirm');
      await g.waitToast(why);
      assert.equal(await g.text('#rc-state'), why);
    }
    await g.screenshot('gestao-recebimento-negativo');
    assert.equal(g.callsOf('registrar-pagamento-conta').length, 0);
    await f.fill('#rc-debito', '');
    await f.click('#btn-rc-confirm');
    await g.waitToast('Pagamento parcial registado. Saldo restante: R$ 35,00.');
    const after = backend.rows(`SELECT STATUS, VALOR_TOTAL, VALOR_RECEBIDO, VALOR_DESCONTO, VALOR_PAGO_CREDITO FROM CONTAS_RECEBER WHERE ID = ${made.ID}`)[0];
    assert.deepEqual([after.STATUS.trim(), after.VALOR_TOTAL, after.VALOR_RECEBIDO, after.VALOR_DESCONTO, after.VALOR_PAGO_CREDITO],
      ['PAGO_PARCIAL', 95, 60, 5, 20]);
    assert.equal(backend.count('CAIXA_MOVIMENTACOES', `WHERE TIPO = 'RECEBIMENTO' AND ID_CONTA_RECEBER = ${made.ID}`), 1);
    assert.equal(backend.rows(`SELECT SALDO_CREDITO FROM CLIENTES WHERE ID = ${customerId}`)[0].SALDO_CREDITO, 0);
    // The list moved to "Parcial".
    assert.equal(await f.$eval('#cr-status .active', (b) => b.getAttribute('data-status')), 'PAGO_PARCIAL');
    await waitUntil(async () => JSON.stringify(await rowsOf(f, 'cr-rows')) === JSON.stringify([[String(made.ID), 'PAGO_PARCIAL']]),
      { message: 'the partly received title under Parcial' });
    await g.screenshot('gestao-contas-receber');

    // The next receipt of the title: the punctuality discount was all taken
    // by the first one, so none comes pre-filled again.
    await f.click(`#cr-rows tr[data-id="${made.ID}"] [data-action="receive"]`);
    await waitUntil(() => modalShown(f, 'rc-modal'), { message: 'the second receipt dialog' });
    assert.equal(await g.text('#rc-open'), 'R$ 35,00');
    assert.equal(await g.value('#rc-desconto'), '');
    assert.equal(await f.$eval('#rc-desconto-hint', (e) => e.hidden), true);
    assert.equal(await g.text('#rc-state'), 'Restante: R$ 35,00');
    await f.click('#btn-rc-cancel');
  });

  test('Contas a Receber: a receipt made with its reply lost, then other amounts: the page says the first went through, sends nothing, and the title opened again is received under a new id', async (t) => {
    const made = await backend.shell.ipc('db-create-conta-receber', {
      descricao: 'Mensalidade', id_cliente: customerId, valor_total: 100, data_vencimento: '2099-12-31', requestId: randomUUID(), motivo: '',
    });
    assert.equal(made.ok?.success, true, JSON.stringify(made));
    const id = made.ok.ID;
    const title = () => {
      const [r] = backend.rows(`SELECT STATUS, VALOR_RECEBIDO FROM CONTAS_RECEBER WHERE ID = ${id}`);
      return [r.STATUS.trim(), r.VALOR_RECEBIDO];
    };
    const moves = () => backend.count('CAIXA_MOVIMENTACOES', `WHERE TIPO = 'RECEBIMENTO' AND ID_CONTA_RECEBER = ${id}`);
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('contas-receber');
    const f = g.frame;
    await waitUntil(() => f.$(`#cr-rows tr[data-id="${id}"]`).then(Boolean), { message: 'the new title' });

    // The first receipt reaches the program, which makes it; only its reply
    // is lost on the way back, as a dropped connection loses it, which no
    // answer of the program can play: the page is left uncertain of a
    // receipt that exists.
    let dropped = null;
    await g.context.route(`${backend.shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== 'registrar-pagamento-conta' || dropped) return route.fallback();
      dropped = args.data;
      await route.fetch();
      return route.abort('connectionreset');
    });
    await f.click(`#cr-rows tr[data-id="${id}"] [data-action="receive"]`);
    await waitUntil(() => modalShown(f, 'rc-modal'), { message: 'the receipt dialog' });
    await f.fill('#rc-dinheiro', '30,00');
    await f.click('#btn-rc-confirm');
    await waitUntil(async () => (await g.toasts()).some((x) => x.startsWith('Erro:')), { message: 'the lost reply' });
    assert.ok(dropped?.requestId, 'the receipt left with a request id');
    assert.deepEqual(title(), ['PAGO_PARCIAL', 30]);

    // Other amounts: the earlier receipt's status is asked, and these go nowhere.
    await f.fill('#rc-dinheiro', '20,00');
    await f.click('#btn-rc-confirm');
    // The dialog's balance was from before the first receipt: it closes, to
    // be opened again on the title as it is now.
    await g.waitToast('O recebimento anterior deste título já havia sido concluído e este não foi registrado. Confira o saldo em aberto antes de receber novamente.');
    assert.deepEqual(g.callsOf('business-operation-status').map((c) => c.data), [dropped.requestId]);
    assert.deepEqual(g.callsOf('registrar-pagamento-conta'), []);
    await waitUntil(async () => !(await modalShown(f, 'rc-modal')), { message: 'the receipt dialog closed' });
    assert.ok(!(await g.toasts()).some((x) => x.startsWith('Pagamento')), JSON.stringify(await g.toasts()));
    assert.deepEqual(title(), ['PAGO_PARCIAL', 30]);
    assert.equal(moves(), 1);

    // Opened again, 70,00 open, the 20,00 go as a receipt of their own.
    await f.click(`#cr-rows tr[data-id="${id}"] [data-action="receive"]`);
    await waitUntil(() => modalShown(f, 'rc-modal'), { message: 'the receipt dialog again' });
    await waitUntil(async () => (await g.text('#rc-open')) === 'R$ 70,00', { message: 'the balance as it is now' });
    await f.fill('#rc-dinheiro', '20,00');
    await f.click('#btn-rc-confirm');
    await g.waitToast('Pagamento parcial registado. Saldo restante: R$ 50,00.');
    const [again] = g.callsOf('registrar-pagamento-conta');
    assert.notEqual(again.data.requestId, dropped.requestId);
    assert.deepEqual(title(), ['PAGO_PARCIAL', 50]);
    assert.equal(moves(), 2);
  });
});
