// The sellers-and-goals panel of the advanced registrations on the real
// program and a database of its own: a seller linked to the cashier, a
// company goal for this month, the cashier's sale measured against it, its
// commission paid with the payable booked, the statement printed and the
// seller inactivated. Every call goes to the program; rows are read back
// with isql. A screenshot of the panel is left at 1366 x 768.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const CASHIER = { nome: 'Carla', senha: 'caixa123' };

describe('sellers and goals panel on the real back end', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let backend;
  let cashierId;
  const sql = (script) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gsel');
    cashierId = await backend.createUser({ nome: CASHIER.nome, senha: CASHIER.senha, privilegio: 'Caixa', permCadastro: false,
      permFinanceiro: true, permRelatorios: false, permConfig: false });
    await backend.login(ADMIN_LOGIN);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  async function openPanel(t, user = ADMIN_LOGIN) {
    const g = await openGestaoAs(t, browser, backend, user);
    await g.open('vendedores-metas');
    await waitUntil(() => g.frame.$('#sg-seller-form').then(Boolean), { message: 'the sellers panel' });
    await waitUntil(() => g.callsOf('sellers-list').some((c) => c.reply), { message: 'the sellers list' });
    return g;
  }
  // The rows of a table body as drawn at one moment (a reload draws it anew).
  const cells = (g, body) => g.frame.$$eval(`#${body} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));

  test('a seller at 5 % for the cashier, a company goal, the sale measured, its commission paid and printed, the seller inactivated', async (t) => {
    const g = await openPanel(t);
    const f = g.frame;
    // Refused on the screen, before any call.
    const saves = () => g.callsOf('sellers-save').length + g.callsOf('goals-save').length;
    await g.press('#btn-sg-seller-save');
    await g.waitToast('Informe o nome do vendedor.');
    await f.fill('#sg-goal-valor', '0');
    await g.press('#btn-sg-goal-save');
    await g.waitToast('Informe o valor da meta.');
    assert.equal(saves(), 0);

    await f.fill('#sg-seller-nome', 'Carla Vendas');
    await f.selectOption('#sg-seller-usuario', String(cashierId));
    // A commission the reader cannot read is refused, never saved as 0.
    await f.fill('#sg-seller-pct', '5,0,0');
    await g.press('#btn-sg-seller-save');
    await g.waitToast('Percentual inválido. Use o formato 8,8.');
    assert.equal(g.callsOf('sellers-save').length, 0);
    await f.fill('#sg-seller-pct', '5');
    await g.press('#btn-sg-seller-save');
    await g.waitToast('Vendedor salvo com sucesso!');
    await waitUntil(async () => { const c = await cells(g, 'sg-sellers-body'); return c.length === 1 && c[0][1]?.startsWith('Carla Vendas'); },
      { message: 'the seller row' });
    const [seller] = backend.rows('SELECT ID, ID_USUARIO, COMISSAO_PCT, COMISSAO_SERVICO_PCT, ATIVO FROM VENDEDORES');
    assert.deepEqual([seller.ID_USUARIO, seller.COMISSAO_PCT, seller.COMISSAO_SERVICO_PCT, seller.ATIVO], [cashierId, 5, 5, 1]);
    assert.deepEqual((await cells(g, 'sg-sellers-body'))[0], [String(seller.ID), 'Carla VendasCarla', '5,00', '5,00', 'EditarInativar']);

    await f.fill('#sg-goal-valor', '1.000,00');
    // The year is a text field read as a whole number: one out of range is
    // refused in words and neither saved nor asked for.
    const now = new Date();
    assert.deepEqual(await f.$eval('#sg-goal-ano', (e) => [e.type, e.inputMode]), ['text', 'numeric']);
    const progress = g.callsOf('goals-progress').length;
    await f.fill('#sg-goal-ano', '2019');
    await g.press('#btn-sg-goal-save');
    await g.waitToast('Ano: use um número inteiro de 2020 a 2100.');
    assert.equal(g.callsOf('goals-save').length, 0);
    assert.equal(g.callsOf('goals-progress').length, progress);
    await f.fill('#sg-goal-ano', ` ${now.getFullYear()} `);
    await g.press('#btn-sg-goal-save');
    await g.waitToast('Meta salva com sucesso!');
    assert.deepEqual(g.callsOf('goals-save').at(-1).data,
      { tipo: 'EMPRESA', idVendedor: null, ano: now.getFullYear(), mes: now.getMonth() + 1, valorMeta: 1000 });

    // The cashier's sale of 250,00 and the pending entry it earned her seller,
    // as the checkout writes them.
    sql(`INSERT INTO VENDAS (ID, VALOR_TOTAL, VALOR_DESCONTO, ID_VENDEDOR) VALUES (900, 250.00, 0, ${seller.ID});
INSERT INTO COMISSOES_LANCAMENTOS (ID_VENDEDOR, ID_VENDA, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, STATUS)
  VALUES (${seller.ID}, 900, 'VENDA', 250.00, 5, 12.50, 'PENDENTE');`);
    await g.press('#btn-sg-filter');
    await waitUntil(async () => { const c = await cells(g, 'sg-entries-body'); return c.length === 1 && c[0][2] === 'Venda #900'; },
      { message: 'the pending entry' });
    assert.deepEqual((await cells(g, 'sg-goals-body'))[0], ['META GERAL EMPRESA', 'R$ 1.000,00', 'R$ 250,00', '25,0%']);
    const entry = (await cells(g, 'sg-entries-body'))[0];
    assert.deepEqual(entry.slice(1), ['Carla Vendas', 'Venda #900', 'R$ 250,00', '5,00', 'R$ 12,50', 'Pendente', 'Pagar']);
    await g.screenshot('gestao-sellers-goals');

    assert.equal(await f.isChecked('#sg-lancar-cp'), true);
    await g.press('#sg-entries-body [data-pay]');
    await g.waitToast('Comissão paga.');
    await waitUntil(async () => (await cells(g, 'sg-entries-body'))[0]?.[6] === 'Pago', { message: 'the paid entry' });
    const [paid] = backend.rows('SELECT STATUS, ID_CONTA_PAGAR FROM COMISSOES_LANCAMENTOS');
    const payables = backend.rows('SELECT ID, DESCRICAO, VALOR, STATUS, CATEGORIA FROM CONTAS_PAGAR');
    assert.deepEqual(payables.map((p) => [p.DESCRICAO, p.VALOR, p.STATUS, p.CATEGORIA]),
      [['Pagamento de Comissões — Carla Vendas', 12.5, 'PAGO', 'COMISSOES']]);
    assert.deepEqual([paid.STATUS, paid.ID_CONTA_PAGAR], ['PAGO', payables[0].ID]);

    await g.press('#btn-sg-print');
    await waitUntil(() => f.evaluate(() => {
      const frame = document.getElementById('__quintavelor_print_iframe');
      const doc = frame && (frame.contentDocument || frame.contentWindow.document);
      return !!doc && doc.body && doc.body.textContent.includes('Extrato e Recibo de Comissões de Vendedores') && doc.body.textContent.includes('Venda #900');
    }).catch(() => false), { message: 'the statement in the print window' });
    assert.deepEqual(g.callsOf('commissions-print-receipt').at(-1).reply.ok.count, 1);

    await g.press('#sg-sellers-body [data-seller-action="inactivate"]');
    await g.waitToast('Vendedor inativado.');
    await waitUntil(async () => (await cells(g, 'sg-sellers-body'))[0]?.[0] === 'Nenhum vendedor cadastrado.', { message: 'the empty seller list' });
    assert.equal(backend.rows('SELECT ATIVO FROM VENDEDORES')[0].ATIVO, 0);
    assert.deepEqual(await g.violations(), []);
  });

  test('the users tab: the commission column, the user\'s seller following the form, and the company rule', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('usuarios');
    const row = `#users-body tr[data-user-id="${cashierId}"]`;
    await waitUntil(() => g.frame.$(row).then(Boolean), { message: 'the cashier row' });
    // The seller of the walk above is inactive: no rate is shown.
    assert.equal(await g.text(`${row} .user-commission`), '—');
    await waitUntil(async () => (await g.value('#commission-regime')) === 'NA_VENDA' && g.callsOf('commissions-config-get').some((c) => c.reply),
      { message: 'the company rule' });
    assert.equal(await g.frame.isChecked('#commission-incluir-os'), true);

    await g.frame.click(`${row} .user-edit`);
    await waitUntil(() => g.shown('#user-modal'), { message: 'the user form' });
    assert.equal(await g.frame.isChecked('#user-comissao-ativo'), false);
    await g.frame.check('#user-comissao-ativo');
    // The form holds the stored rates; an empty service rate takes the product rate.
    assert.equal(await g.value('#user-comissao-servico'), '5,00');
    await g.frame.fill('#user-comissao-pct', '3,5');
    await g.frame.fill('#user-comissao-servico', 'abc');
    const userSaves = g.callsOf('update-user').length;
    await g.press('#btn-user-save');
    await g.waitToast('Percentual inválido. Use o formato 8,8.');
    assert.equal(g.callsOf('update-user').length, userSaves);
    await g.frame.fill('#user-comissao-servico', '');
    await g.press('#btn-user-save');
    await g.waitToast('Usuário salvo com sucesso!');
    await waitUntil(async () => (await g.text(`${row} .user-commission`).catch(() => '')) === '3,50% / 3,50%',
      { message: 'the rate shown', timeoutMs: 10_000 });
    // The lowest seller of the user is switched on again, not a second one made.
    assert.deepEqual(backend.rows('SELECT ID_USUARIO, NOME, COMISSAO_PCT, COMISSAO_SERVICO_PCT, ATIVO FROM VENDEDORES'),
      [{ ID_USUARIO: cashierId, NOME: CASHIER.nome, COMISSAO_PCT: 3.5, COMISSAO_SERVICO_PCT: 3.5, ATIVO: 1 }]);

    await g.frame.selectOption('#commission-regime', 'NO_RECEBIMENTO');
    await g.frame.selectOption('#commission-base', 'LUCRO');
    await g.frame.uncheck('#commission-incluir-os');
    await g.press('#btn-commission-config-save');
    await g.waitToast('Regra de comissão de vendedores salva com sucesso!');
    assert.deepEqual(backend.rows("SELECT CAST(VALOR AS VARCHAR(200)) AS VALOR FROM CONFIGURACOES WHERE CHAVE = 'COMISSAO_CONFIG'"),
      [{ VALOR: '{"base":"LUCRO","incluirOs":false,"regime":"NO_RECEBIMENTO","usarProduto":true}' }]);
    assert.deepEqual(await g.violations(), []);
  });

  test('paying all pending entries pays the seller and period of the list shown, not a seller picked since', async (t) => {
    // The cashier's seller, switched on again by the users tab above.
    const [carla] = backend.rows('SELECT ID FROM VENDEDORES WHERE ATIVO = 1');
    sql(`INSERT INTO VENDEDORES (ID, NOME, COMISSAO_PCT, COMISSAO_SERVICO_PCT, ATIVO) VALUES (950, 'Bruno Vendas', 2, 2, 1);
INSERT INTO COMISSOES_LANCAMENTOS (ID, ID_VENDEDOR, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, STATUS, DATA_LANCAMENTO)
  VALUES (961, ${carla.ID}, 'MANUAL', 200.00, 5, 10.00, 'PENDENTE', '2025-03-05 10:00:00');
INSERT INTO COMISSOES_LANCAMENTOS (ID, ID_VENDEDOR, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, STATUS, DATA_LANCAMENTO)
  VALUES (962, ${carla.ID}, 'MANUAL', 80.00, 5, 4.00, 'PENDENTE', '2025-04-10 10:00:00');
INSERT INTO COMISSOES_LANCAMENTOS (ID, ID_VENDEDOR, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, STATUS, DATA_LANCAMENTO)
  VALUES (963, 950, 'MANUAL', 350.00, 2, 7.00, 'PENDENTE', '2025-03-06 10:00:00');`);
    const g = await openPanel(t);
    const f = g.frame;
    const payAllOff = () => f.$eval('#btn-sg-pay-all', (b) => b.disabled);
    await waitUntil(async () => (await cells(g, 'sg-entries-body')).length >= 3, { message: 'every entry' });
    // Pending entries of all sellers, or a seller only picked: nothing to pay at once.
    assert.equal(await payAllOff(), true);
    await f.selectOption('#sg-f-vendedor', String(carla.ID));
    assert.equal(await payAllOff(), true);

    // A day that does not exist is refused at its field, and nothing is listed for it.
    const lists = g.callsOf('commissions-list').length;
    await f.fill('#sg-f-inicio', '31/02/2025');
    await g.press('#btn-sg-filter');
    await g.waitToast('Data inválida. Use o formato dd/mm/aaaa.');
    assert.equal(g.callsOf('commissions-list').length, lists);
    await f.fill('#sg-f-inicio', '01/03/2025');
    await f.fill('#sg-f-fim', '31/03/2025');
    await g.press('#btn-sg-filter');
    await waitUntil(async () => { const c = await cells(g, 'sg-entries-body'); return c.length === 1 && c[0][0] === '05/03/2025'; },
      { message: 'Carla\'s March entry' });
    await waitUntil(async () => !(await payAllOff()), { message: 'the pay-all button' });
    // Changed after filtering, not filtered: the payment keeps to the list.
    await f.selectOption('#sg-f-vendedor', '950');
    await f.fill('#sg-f-fim', '30/04/2025');
    await g.press('#btn-sg-pay-all');
    await waitUntil(() => f.$eval('#gestao-confirm-modal', (e) => !e.hidden).catch(() => false), { message: 'the question' });
    assert.equal(await g.text('#gestao-confirm-text'), 'Confirmar o pagamento de TODAS as comissões pendentes deste vendedor no período filtrado?');
    await f.click('#gestao-confirm-yes');
    await g.waitToast('Comissões pagas: 1 lançamento(s), total R$ 10,00.');
    const call = g.callsOf('commissions-pay').at(-1).data;
    assert.deepEqual([call.idVendedor, call.dataInicio, call.dataFim, call.lancarContasPagar], [carla.ID, '2025-03-01', '2025-03-31', true]);
    assert.deepEqual(backend.rows('SELECT ID, STATUS FROM COMISSOES_LANCAMENTOS WHERE ID > 960 ORDER BY ID'),
      [{ ID: 961, STATUS: 'PAGO' }, { ID: 962, STATUS: 'PENDENTE' }, { ID: 963, STATUS: 'PENDENTE' }]);
  });

  test('a manager who may not list the users edits a linked seller: the link is offered and kept', async (t) => {
    const manager = { nome: 'Gerente', senha: 'gerente123' };
    await backend.createUser({ nome: manager.nome, senha: manager.senha, privilegio: 'Operador', permCadastro: false, permFinanceiro: false,
      permRelatorios: false, permConfig: false, permissoes: { gestao: { cadastros: { cadastros_avancados: true } } } });
    const [carla] = backend.rows(`SELECT ID FROM VENDEDORES WHERE ATIVO = 1 AND ID_USUARIO = ${cashierId}`);
    const g = await openPanel(t, manager);
    const f = g.frame;
    await waitUntil(() => g.callsOf('get-all-users').some((c) => c.reply), { message: 'the refused users list' });
    assert.ok(g.callsOf('get-all-users').at(-1).reply.err, 'the manager may not list the users');
    await f.click(`#sg-sellers-body tr[data-id="${carla.ID}"] [data-seller-action="edit"]`);
    assert.equal(await f.$eval('#sg-seller-usuario', (s) => s.selectedOptions[0]?.textContent), CASHIER.nome);
    await f.fill('#sg-seller-telefone', '(11) 3333-4444');
    await g.press('#btn-sg-seller-save');
    await g.waitToast('Vendedor salvo com sucesso!');
    assert.equal(g.callsOf('sellers-save').at(-1).data.idUsuario, cashierId);
    assert.deepEqual(backend.rows(`SELECT ID_USUARIO, TELEFONE FROM VENDEDORES WHERE ID = ${carla.ID}`),
      [{ ID_USUARIO: cashierId, TELEFONE: '(11) 3333-4444' }]);
  });
});
