// The back office's long lists on the real program: receivables, customers
// and the cash movements and operations reports are read a page at a time, the first page shows the count and
// the sums of every row the filter finds, and scrolling to the end of the
// table reads the next page. Every call goes to the program and its database.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const RECEIVABLES = 450;
const CUSTOMERS = 430;
const SUPPLIES = 260;
const SALES = 230;

describe('long lists of the back office, page by page', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let work;

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-pages-'));
    backend = await gestaoBackend('glistpages', { env: { XDG_DOCUMENTS_DIR: path.join(work, 'docs') } });
    await backend.login(ADMIN_LOGIN);
    // A shop's year: more customers and open titles than one page holds,
    // written in one block (no screen makes four hundred customers).
    const seeded = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE i INTEGER = 0;
BEGIN
  WHILE (i < ${CUSTOMERS}) DO BEGIN
    INSERT INTO CLIENTES (NOME, CONTATO) VALUES ('Cliente ' || LPAD(:i, 4, '0'), '1190000' || LPAD(:i, 4, '0'));
    i = i + 1;
  END
  i = 0;
  WHILE (i < ${RECEIVABLES}) DO BEGIN
    INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO, STATUS)
      SELECT MIN(ID), 'Parcela ' || :i, 10.25, 0.5, DATEADD(:i DAY TO DATE '2090-01-01'), 'ABERTO' FROM CLIENTES;
    i = i + 1;
  END
  i = 0;
  WHILE (i < ${SUPPLIES}) DO BEGIN
    INSERT INTO CAIXA_MOVIMENTACOES (TIPO, VALOR, METODO, DATA_HORA)
      VALUES ('SUPRIMENTO', 2.5, 'DINHEIRO', DATEADD(:i MINUTE TO TIMESTAMP '2091-01-10 08:00:00'));
    i = i + 1;
  END
  INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO, PRECO_VENDA)
    VALUES (99001, 'Pacote de café', '7890000099001', 'PRODUTO', 0, 4, 10.5);
  i = 0;
  WHILE (i < ${SALES}) DO BEGIN
    INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS)
      VALUES (9100 + :i, DATEADD(:i MINUTE TO TIMESTAMP '2091-02-10 08:00:00'), 10.5, 0.5, 'CONCLUIDA');
    INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO)
      VALUES (9100 + :i, 99001, 1, 10.5, 4);
    INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (9100 + :i, 'PIX', 10);
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
`);
    assert.equal(seeded.status, 0, seeded.stdout + seeded.stderr);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const drawn = (f, body) => f.$eval(`#${body}`, (b) => b.querySelectorAll('tr[data-id]').length).catch(() => -1);
  const attr = (f, body, name) => f.$eval(`#${body}`, (b, n) => b.getAttribute(n), name).catch(() => null);
  // Scrolling the end of the table into view, as the owner's wheel does.
  const scrollToEnd = (f, body) => f.$eval(`#${body}`, (b) => b.closest('table').nextSibling.scrollIntoView({ block: 'end' }));
  const pagesAsked = (g, channel) => g.callsOf(channel).map((c) => [c.data?.limit, c.data?.offset]);

  test('Contas a Receber: the first 200 titles with the count and sums of all, the rest as the list scrolls', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('contas-receber');
    const f = g.frame;
    await waitUntil(async () => (await drawn(f, 'cr-rows')) === 200, { message: 'the first page' });
    assert.equal(await attr(f, 'cr-rows', 'data-total'), String(RECEIVABLES));
    // 450 × 10,25 and 450 × 0,50, summed by the database over every title.
    assert.equal(await g.text('#tab-content-contas-receber .list-summary'), '450 contas · Total R$ 4.612,50 · Recebido R$ 225,00');
    assert.equal(await g.text('#tab-content-contas-receber .list-more'), 'Role para ver mais...');
    await g.screenshot('list-pages-receivables-first');
    // The earliest due date first.
    assert.equal(await g.text('#cr-rows tr[data-id] td:nth-child(3)'), '01/01/2090');

    await scrollToEnd(f, 'cr-rows');
    await waitUntil(async () => (await drawn(f, 'cr-rows')) === 400, { message: 'the second page' });
    await scrollToEnd(f, 'cr-rows');
    await waitUntil(async () => (await drawn(f, 'cr-rows')) === RECEIVABLES, { message: 'the last page' });
    assert.equal(await g.text('#tab-content-contas-receber .list-more'), '');
    assert.deepEqual(pagesAsked(g, 'db-get-contas-receber').slice(-3), [[200, 0], [200, 200], [200, 400]]);
    // No title twice.
    const ids = await f.$$eval('#cr-rows tr[data-id]', (rs) => rs.map((r) => r.getAttribute('data-id')));
    assert.equal(new Set(ids).size, RECEIVABLES);

    // A filter starts again from its first page, with its own count and sums.
    await f.fill('#cr-search', 'zzz');
    await waitUntil(async () => (await g.text('#tab-content-contas-receber .list-summary')) === '0 contas · Total R$ 0,00 · Recebido R$ 0,00',
      { message: 'the empty filter' });
    assert.equal(await g.text('#cr-rows td.empty'), 'Nenhuma conta a receber encontrada para os filtros selecionados.');
    await f.fill('#cr-search', '');
    await waitUntil(async () => (await drawn(f, 'cr-rows')) === 200, { message: 'the first page again' });
    await g.screenshot('list-pages-receivables-end');
  });

  test('Clientes: the first 200 customers with the count of all, the rest as the list scrolls, the search paged too', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('clientes');
    const f = g.frame;
    await waitUntil(async () => (await drawn(f, 'customer-rows')) === 200, { message: 'the first page' });
    assert.equal(await g.text('#tab-content-clientes .list-summary'), `${CUSTOMERS} clientes`);
    assert.equal(await g.text('#customer-rows tr[data-id] td:nth-child(2)'), 'Cliente 0000');
    await g.screenshot('list-pages-customers-first');
    await scrollToEnd(f, 'customer-rows');
    await waitUntil(async () => (await drawn(f, 'customer-rows')) === 400, { message: 'the second page' });
    await scrollToEnd(f, 'customer-rows');
    await waitUntil(async () => (await drawn(f, 'customer-rows')) === CUSTOMERS, { message: 'the last page' });

    // The search: "cliente 03" finds the hundred customers 0300 to 0399 and
    // the count says so before they are all drawn.
    await f.fill('#customer-search', 'cliente 03');
    await waitUntil(async () => (await g.text('#tab-content-clientes .list-summary')) === '100 clientes', { message: 'the search count' });
    assert.equal(await drawn(f, 'customer-rows'), 100);
    const last = g.callsOf('db-search-customers').at(-1);
    assert.deepEqual([last.data.term, last.data.limit, last.data.offset], ['cliente 03', 200, 0]);
    // The situation filter is the program's: no customer is inactive.
    await f.fill('#customer-search', '');
    await f.selectOption('#customer-status-filter', 'inativos');
    await waitUntil(async () => (await g.text('#tab-content-clientes .list-summary')) === '0 clientes', { message: 'no inactive customer' });
    assert.equal(await g.text('#customer-rows td'), 'Nenhum cliente encontrado.');
  });

  test('Movimento de caixa: the newest 200 movements with the totals of the whole period, the rest as the report scrolls', async (t) => {
    // The export asks where to save: this test names the file the dialog would
    // give (the program writes it), the rest goes to the program as it is.
    const csvFile = path.join(work, 'docs', 'Quintavelor', 'movimento.csv');
    mkdirSync(path.dirname(csvFile), { recursive: true });
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN, {
      replies: { 'export-report-csv': (data) => backend.shell.ipc('export-report-csv', { ...data, filePath: csvFile }) },
    });
    await g.open('mov-caixa-rel');
    const f = g.frame;
    await f.fill('#mc-start', '01/01/2091');
    await f.fill('#mc-end', '31/01/2091');
    await f.click('#btn-mov-caixa-rel-refresh');
    const rows = () => f.$eval('#mc-rows', (b) => b.querySelectorAll('tr[data-doc]').length).catch(() => -1);
    await waitUntil(async () => (await attr(f, 'mc-rows', 'data-drawn')) === '200', { message: 'the first page' });
    assert.equal(await rows(), 200);
    // 260 × 2,50, summed by the database over the whole month.
    assert.equal(await g.text('#mc-entradas'), 'R$ 650,00');
    assert.equal(await g.text('#mc-saldo'), 'R$ 650,00');
    assert.equal(await g.text('#tab-content-mov-caixa-rel .list-summary'), `${SUPPLIES} movimentos`);
    // The newest first: the last supply, 259 minutes after the first.
    assert.equal(await g.text('#mc-rows tr[data-doc] td:first-child'), '10/01/2091 12:19');
    await g.screenshot('list-pages-cash-movements');
    await scrollToEnd(f, 'mc-rows');
    await waitUntil(async () => (await rows()) === SUPPLIES, { message: 'the last page' });
    assert.deepEqual(pagesAsked(g, 'get-cash-movements-report').slice(-2), [[200, 0], [200, 200]]);

    // The export holds the whole period, also the pages not scrolled to yet.
    await f.click('#btn-mov-caixa-rel-refresh');
    await waitUntil(async () => (await rows()) === 200, { message: 'the first page again' });
    await f.click('#btn-mov-caixa-rel-csv');
    await g.waitToast(`Planilha CSV exportada (${SUPPLIES} linhas).`);
    const lines = readFileSync(csvFile, 'utf8').split('\r\n').filter((l) => l.trim() !== '');
    assert.equal(lines.length, SUPPLIES + 1);
  });

  test('Operações: the newest 200 rows with the figures of the whole period, the rest as the report scrolls', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('operacoes');
    const f = g.frame;
    await f.fill('#op-start', '01/02/2091');
    await f.fill('#op-end', '28/02/2091');
    await f.click('#btn-operacoes-refresh');
    const rows = () => f.$eval('#op-rows', (b) => b.querySelectorAll('tr[data-doc]').length).catch(() => -1);
    await waitUntil(async () => (await attr(f, 'op-rows', 'data-drawn')) === '200', { message: 'the first page' });
    assert.equal(await rows(), 200);
    // 230 sales of 10,00 net with 4,00 of cost, summed by the database.
    assert.equal(await g.text('#op-faturamento'), 'R$ 2.300,00');
    assert.equal(await g.text('#op-lucro'), 'R$ 1.380,00');
    assert.equal(await g.text('#op-num-vendas'), String(SALES));
    assert.equal(await g.text('#tab-content-operacoes .list-summary'), `${SALES} operações`);
    assert.equal(await attr(f, 'op-rows', 'data-total'), String(SALES));
    // The newest first: the last sale, 229 minutes after the first.
    assert.equal(await g.text('#op-rows tr[data-doc] td:first-child'), '10/02/2091 11:49');
    assert.equal(await attr(f, 'op-rows tr[data-doc]', 'data-doc'), String(9100 + SALES - 1));
    await g.screenshot('list-pages-operations');
    await scrollToEnd(f, 'op-rows');
    await waitUntil(async () => (await rows()) === SALES, { message: 'the last page' });
    assert.deepEqual(pagesAsked(g, 'get-operacoes-report').slice(-2), [[200, 0], [200, 200]]);
    assert.equal(await f.$eval('#op-rows tr[data-doc]:last-child', (r) => r.getAttribute('data-doc')), '9100');
    assert.equal(await g.text('#tab-content-operacoes .list-more'), '');
  });
});
