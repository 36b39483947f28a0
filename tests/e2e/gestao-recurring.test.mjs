// Subscriptions and the actions on titles on the real program and a database
// of its own: a subscription added in the receivables tab's modal charges its
// month at once and shows in the list, "Gerar Cobranças do Mês" then has
// nothing to do, and the register's manager deletes it; in "Plano de Contas"
// an account is added and inactivated, two titles are received in batch, two
// are renegotiated into three and their booklet is printed. Every call goes
// to the program; the tables are read back.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

// Dates and amounts from python3, never from the code under test.
const python = (program) => execFileSync('python3', ['-c', program], { encoding: 'utf8' }).trim();

describe('subscriptions and title actions of the back office on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let maria;
  let joao;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('grecurring');
    await backend.login(ADMIN_LOGIN);
    for (const nome of ['Maria Silva', 'João Souza']) {
      const r = await backend.shell.ipc('db-create-customer', { nome, contato: '11988887777' });
      assert.ok(r.ok, JSON.stringify(r));
    }
    maria = backend.rows("SELECT ID FROM CLIENTES WHERE NOME = 'Maria Silva'")[0].ID;
    joao = backend.rows("SELECT ID FROM CLIENTES WHERE NOME = 'João Souza'")[0].ID;
    // A service with a price: the product form of this build asks for far
    // more than the subscription needs, so the row is written directly.
    const product = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (DESCRICAO, PRECO_VENDA, PRECO_CUSTO) VALUES ('Plano Mensal', 49.90, 10);
COMMIT;
`);
    assert.equal(product.status, 0, product.stdout + product.stderr);
    const open = await backend.shell.ipc('abrir-caixa', { valorAbertura: 0 });
    assert.ok(open.ok, JSON.stringify(open));
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  const shownIn = (f, id) => f.$eval(`#${id}`, (e) => !e.hidden).catch(() => false);
  const confirmYes = async (g, question) => {
    await waitUntil(() => shownIn(g.frame, 'gestao-confirm-modal'), { message: 'the question' });
    assert.equal(await g.text('#gestao-confirm-text'), question);
    await g.frame.click('#gestao-confirm-yes');
  };
  const loaded = (f, selector) => waitUntil(() => f.$eval(selector, (e) => e.getAttribute('data-loaded') === '1').catch(() => false),
    { message: `${selector} drawn` });
  const cellsOf = (f, body) => f.$$eval(`#${body} tr[data-id]`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
  const pick = async (f, box, term, list) => {
    await f.fill(box, term);
    await waitUntil(() => f.$$eval(`${list} button`, (bs) => bs.length > 0), { message: `suggestions for ${term}` });
    await f.click(`${list} button`);
  };

  test('Assinaturas: added in the modal it charges its month, the month is then done, and the register deletes it', async (t) => {
    const month = python('import datetime\nprint(datetime.date.today().strftime("%m/%Y"))');
    const firstOfMonth = python('import datetime\nprint(datetime.date.today().replace(day=1).strftime("%d/%m/%Y"))');
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('contas-receber');
    const f = g.frame;
    await loaded(f, '#cr-table');
    await f.click('#btn-cr-recorrentes');
    await waitUntil(() => shownIn(f, 'rr-modal'), { message: 'the subscriptions modal' });
    await loaded(f, '#rr-rows');
    assert.equal(await g.text('#rr-rows'), 'Nenhuma assinatura recorrente cadastrada.');
    assert.deepEqual(await f.$$eval('#rr-table th', (hs) => hs.map((h) => h.textContent)),
      ['Cliente', 'Produto / Serviço', 'Qtd.', 'Valor Mensal', 'Dia Venc.', 'Última Geração', 'Status', 'Ação']);
    assert.equal(await g.value('#rr-quantidade'), '1');
    assert.equal(await g.value('#rr-dia'), '10');

    await f.click('#btn-rr-add');
    assert.equal(await g.text('#rr-message'), 'Selecione um cliente e um produto/serviço da lista.');
    await pick(f, '#rr-cliente', 'Mar', '#rr-cliente-list');
    await pick(f, '#rr-produto', 'Plano', '#rr-produto-list');
    assert.equal(await g.value('#rr-produto'), 'Plano Mensal');
    await f.fill('#rr-quantidade', '2');
    await f.fill('#rr-dia', '32');
    await f.click('#btn-rr-add');
    assert.equal(await g.text('#rr-message'), 'Informe um dia de vencimento entre 1 e 31.');
    await f.fill('#rr-dia', '1');
    await f.click('#btn-rr-add');
    await g.waitToast('Assinatura cadastrada e cobrança do mês gerada em Contas a Receber!');
    await waitUntil(async () => (await cellsOf(f, 'rr-rows')).length === 1, { message: 'the subscription listed' });
    // Decimal: 2 x 49.90 = 99.80.
    assert.deepEqual((await cellsOf(f, 'rr-rows'))[0],
      ['Maria Silva', 'Plano Mensal', '2', 'R$ 99,80', 'Dia 1', firstOfMonth, 'Ativa', 'Excluir']);
    const account = backend.rows('SELECT ID, ID_CLIENTE, QUANTIDADE, DIA_VENCIMENTO, STATUS FROM CONTAS_RECORRENTES');
    assert.deepEqual(account.map((a) => [a.ID_CLIENTE, a.QUANTIDADE, a.DIA_VENCIMENTO, a.STATUS.trim()]), [[maria, 2, 1, 'ATIVA']]);
    const charged = backend.rows('SELECT DESCRICAO, VALOR_TOTAL, ID_RECORRENTE, TIPO_DOCUMENTO FROM CONTAS_RECEBER');
    assert.deepEqual(charged.map((c) => [c.DESCRICAO.trim(), c.VALOR_TOTAL, c.ID_RECORRENTE, c.TIPO_DOCUMENTO.trim()]),
      [[`2x Plano Mensal - Ref. ${month}`, 99.8, account[0].ID, 'ASSINATURA']]);

    await f.click('#btn-rr-generate');
    await g.waitToast('Todas as assinaturas ativas já possuem cobrança gerada para este mês.');
    assert.equal(backend.count('CONTAS_RECEBER'), 1);
    await f.click('#btn-rr-close');
    await waitUntil(() => shownIn(f, 'rr-modal').then((v) => !v), { message: 'the modal closed' });
    await waitUntil(async () => (await cellsOf(f, 'cr-rows')).some((r) => r[1].includes(`2x Plano Mensal - Ref. ${month}`) &&
      r[1].includes(`Assinatura #${account[0].ID}`)), { message: 'the charge in the receivables list' });

    // The register: F9, Receber Conta, Gerenciar Assinaturas.
    const s = await openShellPage(browser, backend.shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const p = await waitUntil(() => s.page.frames().find((x) => x.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await p.waitForLoadState('load');
    await waitUntil(async () => (await p.$eval('#cash-status', (e) => e.textContent.trim()).catch(() => '')) === 'CAIXA ABERTO',
      { timeoutMs: 30_000, message: 'the open session' });
    await s.page.keyboard.press('F9');
    await waitUntil(() => shownIn(p, 'other-commands-modal'), { message: 'the other commands' });
    await p.click('#btn-receive-account');
    await waitUntil(() => shownIn(p, 'contas-receber-modal-pdv'), { message: 'the receivables picker' });
    await p.click('#btn-pdv-cr-recorrentes');
    await waitUntil(() => shownIn(p, 'recorrentes-manager-modal'), { message: 'the manager' });
    await loaded(p, '#pdv-rr-rows');
    assert.deepEqual(await p.$$eval('#pdv-rr-table th', (hs) => hs.map((h) => h.textContent)),
      ['Cliente', 'Produto / Serviço', 'Qtd.', 'Valor Mensal', 'Dia Venc.', 'Última Geração', 'Status', 'Ação']);
    assert.deepEqual(await cellsOf(p, 'pdv-rr-rows'), [['Maria Silva', 'Plano Mensal', '2', 'R$ 99,80', '1', firstOfMonth, 'Ativa', 'Excluir']]);
    await p.click('#pdv-rr-rows [data-action="delete"]');
    await waitUntil(() => shownIn(p, 'confirm-modal'), { message: 'the question' });
    assert.equal(await p.$eval('#confirm-text', (e) => e.textContent),
      'Excluir definitivamente a assinatura de Maria Silva para Plano Mensal? As contas já geradas serão mantidas.');
    await p.click('#btn-confirm-yes');
    await waitUntil(() => p.$$eval('.toast', (ts) => ts.some((x) => x.textContent === 'Assinatura recorrente excluída definitivamente.')),
      { message: 'the deletion notice' });
    await waitUntil(async () => (await cellsOf(p, 'pdv-rr-rows')).length === 0, { message: 'the emptied manager' });
    assert.equal(backend.count('CONTAS_RECORRENTES'), 0);
    assert.equal(backend.count('CONTAS_RECEBER'), 1, 'the charge already made stays');
    await p.click('#btn-pdv-rr-close');
    await waitUntil(() => shownIn(p, 'contas-receber-modal-pdv'), { message: 'back in the picker' });
  });

  test('Plano de Contas: an account added and inactivated, two titles received in batch, two renegotiated into three, their booklet printed', async (t) => {
    const titles = [['Parcela A', 100], ['Parcela B', 50.5], ['Parcela C', 80], ['Parcela D', 20.01]];
    for (const [n, [descricao, valor]] of titles.entries()) {
      const r = await backend.shell.ipc('db-create-conta-receber', { descricao, id_cliente: joao, valor_total: valor, data_vencimento: '2030-01-10',
        requestId: `00000000-0000-4000-8000-00000000006${n}`, motivo: '' });
      assert.equal(r.ok?.success, true, JSON.stringify(r));
    }
    const idOf = (d) => backend.rows(`SELECT ID FROM CONTAS_RECEBER WHERE DESCRICAO = '${d}'`)[0].ID;
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('plano-contas');
    const f = g.frame;
    await loaded(f, '#pc-table');
    assert.ok((await cellsOf(f, 'pc-rows')).some((r) => r[0] === '1.01'), 'the seeded chart is listed');

    await f.fill('#pc-codigo', '4.90');
    await f.fill('#pc-nome', 'Assinaturas de Software');
    await f.selectOption('#pc-tipo', 'DESPESA');
    await f.selectOption('#pc-grupo', 'DESPESA_OPERACIONAL');
    await g.press('#btn-pc-save');
    await g.waitToast('Conta do plano salva.');
    const made = () => backend.rows("SELECT ID, TIPO, GRUPO_DRE, ATIVO FROM PLANO_CONTAS WHERE CODIGO = '4.90'");
    assert.deepEqual(made().map((r) => [r.TIPO.trim(), r.GRUPO_DRE.trim(), r.ATIVO]), [['DESPESA', 'DESPESA_OPERACIONAL', 1]]);
    const accountId = made()[0].ID;
    await waitUntil(() => f.$(`#pc-rows tr[data-id="${accountId}"]`), { message: 'the new account listed' });
    await f.click(`#pc-rows tr[data-id="${accountId}"] [data-action="inactivate"]`);
    await confirmYes(g, 'Inativar "Assinaturas de Software"? Os lançamentos que a usam continuam ligados a ela.');
    await g.waitToast('Conta do plano inativada.');
    await waitUntil(() => f.$eval(`#pc-rows tr[data-id="${accountId}"]`, (r) => r.getAttribute('data-active') === '0').catch(() => false),
      { message: 'the account shown inactive' });
    assert.equal(made()[0].ATIVO, 0);

    // The customer's open titles, with the batch receipt and the renegotiation.
    assert.deepEqual([await g.text('#ta-lote-title'), await g.text('#ta-reneg-title')],
      ['Recebimento em Lote / Convênios', 'Renegociação de Parcelas']);
    await pick(f, '#ta-cliente', 'João', '#ta-cliente-list');
    await waitUntil(async () => (await cellsOf(f, 'ta-rows')).length === 4, { message: 'the four open titles' });
    const check = (id) => f.check(`#ta-rows tr[data-id="${id}"] input[type=checkbox]`);
    // A refusal first: it must not hold back the batch that follows.
    await g.press('#btn-ta-batch');
    await g.waitToast('Selecione ao menos um título para baixar em lote.');
    await check(idOf('Parcela A'));
    await check(idOf('Parcela B'));
    await g.press('#btn-ta-batch');
    await confirmYes(g, 'Baixar 2 título(s) como recebidos em lote?');
    // Decimal: 100 + 50.50 = 150.50.
    await g.waitToast('Recebimento em lote registrado: 2 título(s), R$ 150,50.');
    const book = backend.rows("SELECT TIPO, HISTORICO, VALOR, FORMA_PAGAMENTO, DOCUMENTO_REF FROM LIVRO_CAIXA_LANCAMENTOS WHERE DOCUMENTO_REF = 'LOTE_CONV'");
    assert.deepEqual(book.map((b) => [b.TIPO.trim(), b.HISTORICO.trim(), b.VALOR, b.FORMA_PAGAMENTO.trim()]),
      [['ENTRADA', 'Recebimento em lote / Convênio (2 títulos)', 150.5, 'CONVENIO_LOTE']]);
    assert.deepEqual(backend.rows(`SELECT STATUS FROM CONTAS_RECEBER WHERE ID IN (${idOf('Parcela A')}, ${idOf('Parcela B')})`).map((r) => r.STATUS.trim()),
      ['PAGO', 'PAGO']);
    await waitUntil(async () => (await cellsOf(f, 'ta-rows')).length === 2, { message: 'two titles left open' });

    await check(idOf('Parcela C'));
    await check(idOf('Parcela D'));
    await f.fill('#ta-parcelas', '3');
    await f.fill('#ta-primeiro', '31/01/2030');
    // A surcharge or a discount that is no amount, or a negative one, is
    // refused at its field before anything is asked or sent.
    for (const [field, typed, why] of [['#ta-acrescimo', 'abc', 'Valor inválido. Use o formato 1.234,56.'],
      ['#ta-desconto', '-50,00', 'O valor não pode ser negativo.']]) {
      await f.fill(field, typed);
      await g.press('#btn-ta-reneg');
      await g.waitToast(why);
      await f.fill(field, '');
    }
    assert.equal(g.callsOf('finance-receivables-renegotiate').length, 0);
    await g.press('#btn-ta-reneg');
    await confirmYes(g, 'Cancelar 2 título(s) e gerar 3 nova(s) parcela(s)?');
    // python3: Decimal 80 + 20.01 = 100.01 in 3: 33.33, 33.33, 33.35 due
    // 2030-01-31, 2030-02-28, 2030-03-31 (relativedelta).
    const due = python('import datetime\nfrom dateutil.relativedelta import relativedelta\n' +
      'print(" ".join((datetime.date(2030,1,31)+relativedelta(months=k)).isoformat() for k in range(3)))');
    await g.waitToast('Renegociação registrada: 3 parcela(s), total R$ 100,01.');
    const news = backend.rows("SELECT ID, VALOR_TOTAL, CAST(DATA_VENCIMENTO AS VARCHAR(10)) AS VENC FROM CONTAS_RECEBER WHERE ESPECIE = 'RENEGOCIACAO' ORDER BY ID");
    assert.deepEqual(news.map((n) => [n.VALOR_TOTAL, n.VENC.trim()]), [[33.33, due.split(' ')[0]], [33.33, due.split(' ')[1]], [33.35, due.split(' ')[2]]]);
    assert.deepEqual(backend.rows(`SELECT STATUS FROM CONTAS_RECEBER WHERE ID IN (${idOf('Parcela C')}, ${idOf('Parcela D')})`).map((r) => r.STATUS.trim()),
      ['CANCELADO', 'CANCELADO']);
    await waitUntil(async () => (await cellsOf(f, 'ta-rows')).length === 3, { message: 'the three new instalments' });

    for (const n of news) await check(n.ID);
    await f.selectOption('#ta-doc', 'CARNE');
    await g.press('#btn-ta-print');
    const printed = await waitUntil(() => f.evaluate(() => {
      const frame = document.getElementById('__quintavelor_print_iframe');
      const doc = frame && (frame.contentDocument || frame.contentWindow.document);
      return doc && doc.body && doc.body.textContent.includes('CARNÊ DE PAGAMENTO') ? doc.body.textContent : null;
    }).catch(() => null), { message: 'the booklet in the print window' });
    for (const part of ['Parc: 1/3', 'Parc: 2/3', 'Parc: 3/3', 'R$ 33,35', 'João Souza', `Doc: #${news[2].ID}`]) assert.ok(printed.includes(part), part);
  });
});
