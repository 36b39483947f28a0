// The stock reports of the back office on the real program and a database of
// its own: products, sales and stock movements written by plain SQL, then a
// manager looks at the position on an earlier day, the ABC curve by revenue,
// launches the suggested entry of a critical product from Reposição (the
// stock screen's own form saves it), and pages and exports the movement
// history. Expected figures come from SQL this test runs; every call goes to
// the program but the CSV's save dialog (answered below).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql } from './support/database.mjs';
import { gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const brl = (v) => 'R$ ' + Number(v).toLocaleString('pt-BR', { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: false });

describe('stock reports of the back office on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let work;
  const manager = { nome: 'Gerente Estoque', senha: 'est12345' };

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-stock-reports-'));
    backend = await gestaoBackend('gstockrep', { env: { XDG_DOCUMENTS_DIR: path.join(work, 'docs') } });
    await backend.createUser({ ...manager, privilegio: 'Gerente', permissoes: { gestao: {
      relatorios: { posicao_estoque: true, mov_estoque: true },
      cadastros: { alertas_estoque: true, produtos: true }, estoque: { movimentar: true } } } });
    // Arroz moved +5 and -2 on 1 February (rolled back at 31 January);
    // Feijão is below its minimum and has not sold lately (critical);
    // Farinha has 130 adjustments in March for the history's pages.
    const farinha = [];
    for (let i = 0; i < 130; i += 1) {
      const day = String(1 + (i % 28)).padStart(2, '0');
      const minute = String(i % 60).padStart(2, '0');
      farinha.push(`INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, DATA_HORA, CUSTO_UNITARIO, VALOR_TOTAL) VALUES (613, 'AJUSTE_ENTRADA', 0.5, '2025-03-${day} 10:${minute}:00', 4, 2);`);
    }
    const fixture = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL, NOME_FANTASIA) VALUES (401, 'Distribuidora Sul Ltda', 'Distribuidora Sul');
INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, PRECO_CUSTO, PRECO_VENDA, ID_FORNECEDOR) VALUES (611, 'Arroz 5kg', '7890000000611', 'PRODUTO', 10, 2, 20, 30, 401);
INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, PRECO_CUSTO, PRECO_VENDA, ID_FORNECEDOR) VALUES (612, 'Feijão 1kg', '7890000000612', 'PRODUTO', 2, 5, 7.5, 10, 401);
INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, PRECO_CUSTO, PRECO_VENDA) VALUES (613, 'Farinha kg', '7890000000613', 'PRODUTO', 2.5, 0, 4, 6);
INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, DATA_HORA) VALUES (611, 'ENTRADA_COMPRA', 5, '2025-02-01 09:00:00');
INSERT INTO MOVIMENTACOES_ESTOQUE (ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, DATA_HORA) VALUES (611, 'PERDA_AVARIA', -2, '2025-02-01 15:00:00');
INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (701, '2025-03-10 10:00:00', 150, 0, 'CONCLUIDA');
INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (701, 611, 4, 30);
INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (701, 612, 3, 10);
${farinha.join('\n')}
COMMIT;
`);
    assert.equal(fixture.status, 0, fixture.stdout + fixture.stderr);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const drawn = (f, body) => waitUntil(() => f.$eval(`#${body}`, (b) => b.getAttribute('data-drawn')).catch(() => null), { message: body });
  const drawnAs = (f, body, n) => waitUntil(async () => (await f.$eval(`#${body}`, (b) => b.getAttribute('data-drawn')).catch(() => null)) === String(n),
    { message: `${body} with ${n} rows` });
  const cellsOf = (f, body) => f.$$eval(`#${body} tr`, (rs) => rs.map((r) => Array.from(r.cells).map((c) => c.textContent.trim())));

  test('Posição de Estoque on an earlier day and the Curva ABC by revenue', async (t) => {
    const g = await openGestaoAs(t, browser, backend, manager);
    assert.deepEqual((await g.subLinks()).relatorios, ['estoque-rel', 'mov-estoque']);
    await g.open('estoque-rel');
    const f = g.frame;
    await drawn(f, 'pos-table-rows');

    // The position at 31 January rolls back what moved after that day.
    const [later] = backend.rows("SELECT SUM(QUANTIDADE) AS Q FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = 611 AND DATA_HORA >= '2025-02-01'");
    const [arroz] = backend.rows('SELECT ESTOQUE_ATUAL AS E, PRECO_CUSTO AS C FROM ESTOQUE WHERE ID = 611');
    const position = arroz.E - later.Q;
    await f.fill('#pos-data', '31/01/2025');
    await f.fill('#pos-busca', 'arroz');
    await f.click('#btn-pos-refresh');
    await waitUntil(async () => (await g.text('#pos-produtos')) === '1', { message: 'the one product' });
    const [row] = await cellsOf(f, 'pos-table-rows');
    assert.equal(row[0], 'Arroz 5kg');
    assert.equal(row[2], 'Distribuidora Sul');
    assert.equal(row[3], String(position));
    assert.equal(await g.text('#pos-custo'), brl(position * arroz.C));
    assert.equal(row[10], '01/02/2025 15:00');
    assert.equal(await f.$eval('#estoque-rel-posicao .list-summary', (e) => e.textContent.trim()), '1 produto');
    await g.screenshot('gestao-stock-reports-position');

    // Curva ABC by revenue over March.
    await f.click('#estoque-rel-view-abc');
    await drawn(f, 'abc-table-rows');
    await f.selectOption('#abc-criterio', 'FATURAMENTO');
    await f.fill('#abc-start', '01/03/2025');
    await f.fill('#abc-end', '31/03/2025');
    await f.click('#btn-abc-refresh');
    const revenue = backend.rows(`SELECT p.DESCRICAO AS D, COALESCE(SUM(vi.QUANTIDADE * vi.PRECO_UNITARIO), 0) AS F FROM ESTOQUE p
      LEFT JOIN VENDA_ITENS vi ON vi.ID_PRODUTO = p.ID LEFT JOIN VENDAS v ON v.ID = vi.ID_VENDA AND v.STATUS = 'CONCLUIDA'
      GROUP BY p.DESCRICAO ORDER BY 2 DESC, 1`);
    const total = revenue.reduce((s, r) => s + r.F, 0);
    await waitUntil(async () => (await g.text('#abc-total')) === brl(total), { message: 'the ABC total' });
    await drawnAs(f, 'abc-table-rows', revenue.length);
    let acc = 0;
    const expected = revenue.map((r) => {
      const cls = acc / total * 100 < 80 ? 'A' : acc / total * 100 < 95 ? 'B' : 'C';
      acc += r.F;
      return [cls, r.D, brl(r.F)];
    });
    assert.deepEqual((await cellsOf(f, 'abc-table-rows')).map((c) => [c[0], c[1], c[6]]), expected);
    assert.equal(await g.text('#abc-classe-a'), `1 itens · ${brl(revenue[0].F)}`);
    assert.deepEqual(await g.violations(), []);
    await g.screenshot('gestao-stock-reports-abc');
  });

  test('Reposição: "Lançar entrada" of a critical product writes one entry and raises its stock', async (t) => {
    const g = await openGestaoAs(t, browser, backend, manager);
    const f = g.frame;
    await g.open('estoque-rel');
    await f.click('#estoque-rel-view-reposicao');
    await drawn(f, 'rep-table-rows');
    const [feijao] = backend.rows('SELECT ESTOQUE_ATUAL AS E, ESTOQUE_MINIMO AS M, PRECO_CUSTO AS C FROM ESTOQUE WHERE ID = 612');
    const suggested = feijao.M - feijao.E;  // nothing sold in the last 30 days: the minimum is the ideal stock
    const entriesBefore = backend.count('MOVIMENTACOES_ESTOQUE', "WHERE ID_PRODUTO = 612 AND TIPO_MOVIMENTO = 'ENTRADA_COMPRA'");
    const critical = await cellsOf(f, 'rep-table-rows');
    const mine = critical.find((c) => c[1] === 'Feijão 1kg');
    assert.equal(mine[0], 'Crítico');
    assert.equal(mine[8], String(suggested));
    assert.equal(mine[9], brl(suggested * feijao.C));

    await f.click('#rep-table-rows tr[data-id="612"] .btn-rep-entry');
    await waitUntil(() => g.shown('#mv-qty'), { message: 'the entry form' });
    assert.equal(await g.value('#mv-type'), 'ENTRADA_COMPRA');
    assert.equal(await g.value('#mv-product'), 'Feijão 1kg');
    assert.equal(await g.value('#mv-qty'), String(suggested));
    assert.equal(await g.value('#mv-cost'), '7,50');
    await f.click('#btn-mv-save');
    await waitUntil(() => g.shown('#mv-result'), { message: 'the saved entry' });
    assert.equal(backend.count('MOVIMENTACOES_ESTOQUE', "WHERE ID_PRODUTO = 612 AND TIPO_MOVIMENTO = 'ENTRADA_COMPRA'"), entriesBefore + 1);
    assert.equal(backend.rows('SELECT ESTOQUE_ATUAL AS E FROM ESTOQUE WHERE ID = 612')[0].E, feijao.E + suggested);
  });

  test('Movimentação de estoque: the second page and the CSV of every matching row', async (t) => {
    const csvFile = path.join(work, 'docs', 'Quintavelor', 'movimentacao.csv');
    mkdirSync(path.dirname(csvFile), { recursive: true });
    // The CSV's save dialog is the desktop's own window, which a headless run
    // has none of: the test answers it as the desktop would, with the file.
    const g = await openGestaoAs(t, browser, backend, manager, {
      replies: { 'export-report-csv': (data) => backend.shell.ipc('export-report-csv', { ...data, filePath: csvFile }) },
    });
    const f = g.frame;
    await g.open('mov-estoque');
    await drawn(f, 'me-table-rows');
    await f.fill('#me-start', '01/03/2025');
    await f.fill('#me-end', '31/03/2025');
    await f.click('#btn-mov-estoque-refresh');
    const [{ N: total }] = backend.rows("SELECT COUNT(*) AS N FROM MOVIMENTACOES_ESTOQUE WHERE DATA_HORA >= '2025-03-01' AND DATA_HORA < '2025-04-01'");
    await waitUntil(async () => (await g.text('#me-total')) === String(total), { message: 'the month total' });
    await drawnAs(f, 'me-table-rows', 100);
    assert.equal(await g.text('#me-page'), `Página 1 de ${Math.ceil(total / 100)}`);
    await f.click('#me-next');
    await waitUntil(async () => (await g.text('#me-page')) === `Página 2 de ${Math.ceil(total / 100)}`, { message: 'page 2' });
    await drawnAs(f, 'me-table-rows', total - 100);
    const [oldest] = backend.rows("SELECT FIRST 1 DATA_HORA AS D FROM MOVIMENTACOES_ESTOQUE WHERE DATA_HORA >= '2025-03-01' ORDER BY DATA_HORA, ID");
    const last = (await cellsOf(f, 'me-table-rows')).at(-1);
    assert.equal(last[0], String(oldest.D).replace(/^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}).*$/, '$3/$2/$1 $4:$5'));
    assert.equal(last[1], 'Farinha kg');

    await f.click('#btn-mov-estoque-csv');
    await g.waitToast(`Planilha CSV exportada (${total} linhas).`, 30_000);
    const parsed = JSON.parse(execFileSync('python3', ['-c',
      "import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline=''), delimiter=';'))))", csvFile],
      { encoding: 'utf8' }));
    assert.equal(parsed.length, total + 1);
    assert.equal(parsed[0][0], 'Data/Hora');
    assert.ok(readFileSync(csvFile).length > 0);
    assert.deepEqual(await g.violations(), []);
  });

  test('Curva ABC: the first 200 products with the classes of all, the rest as the curve scrolls', async (t) => {
    // 250 products of one supplier at values 1 to 50 in stock (five of each
    // value), so ties in value are ordered by description across the pages.
    const many = [];
    for (let i = 0; i < 250; i += 1) {
      many.push(`INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO, PRECO_VENDA, ID_FORNECEDOR) VALUES (${2000 + i}, 'Item ${String(i).padStart(3, '0')}', '78911${String(i).padStart(8, '0')}', 'PRODUTO', 1, ${1 + (i % 50)}, 99, 402);`);
    }
    const seeded = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL, NOME_FANTASIA) VALUES (402, 'Atacado Curva Ltda', 'Atacado Curva');
${many.join('\n')}
COMMIT;
`);
    assert.equal(seeded.status, 0, seeded.stdout + seeded.stderr);
    const g = await openGestaoAs(t, browser, backend, manager);
    await g.open('estoque-rel');
    const f = g.frame;
    await drawn(f, 'pos-table-rows');
    await f.click('#estoque-rel-view-abc');
    await drawn(f, 'abc-table-rows');
    await waitUntil(async () => (await f.$$eval('#abc-fornecedor option', (os) => os.map((o) => o.value))).includes('402'),
      { message: 'the supplier to choose' });
    await f.selectOption('#abc-fornecedor', '402');
    await f.click('#btn-abc-refresh');
    // The whole shop's curve (253 products) was drawn first; this one has 250.
    await waitUntil(async () => (await f.$eval('#abc-table-rows', (b) => b.getAttribute('data-total'))) === '250',
      { message: "the supplier's curve" });
    await drawnAs(f, 'abc-table-rows', 200);
    assert.equal(await g.text('#estoque-rel-abc .list-summary'), '250 produtos');

    const values = backend.rows(`SELECT DESCRICAO AS D, ESTOQUE_ATUAL * PRECO_CUSTO AS V FROM ESTOQUE WHERE ID_FORNECEDOR = 402
      ORDER BY 2 DESC, 1`);
    const total = values.reduce((s, r) => s + r.V, 0);
    let acc = 0;
    const expected = values.map((r, i) => {
      const cls = i === 0 || acc / total * 100 < 80 ? 'A' : acc / total * 100 < 95 ? 'B' : 'C';
      acc += r.V;
      return [cls, r.D, brl(r.V)];
    });
    const grouped = (v) => 'R$ ' + Number(v).toLocaleString('pt-BR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    const count = (c) => expected.filter((e) => e[0] === c).length;
    const sum = (c) => values.filter((r, i) => expected[i][0] === c).reduce((s, r) => s + r.V, 0);
    // The cards are over all 250, before the rest is read.
    assert.equal(await g.text('#abc-total'), grouped(total));
    for (const c of ['A', 'B', 'C'])
      assert.equal(await g.text(`#abc-classe-${c.toLowerCase()}`), `${count(c)} itens · ${grouped(sum(c))}`);
    await g.screenshot('gestao-stock-reports-abc-first-page');
    await f.$eval('#abc-table-rows', (b) => b.closest('table').nextSibling.scrollIntoView({ block: 'end' }));
    await drawnAs(f, 'abc-table-rows', 250);
    assert.deepEqual((await cellsOf(f, 'abc-table-rows')).map((c) => [c[0], c[1], c[4]]), expected);
    assert.deepEqual(g.callsOf('stock-abc-report').slice(-2).map((c) => [c.data?.limit, c.data?.offset]), [[200, 0], [200, 200]]);
    assert.equal(await g.text('#estoque-rel-abc .list-more'), '');
  });
});
