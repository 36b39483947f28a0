// The back office's reports on the real program and a database of its own:
// a month of sales and cash movements written by plain SQL (the reports only
// read), then a manager walks Operações, Faturamento e lucro, Produtos,
// Movimento de caixa, Análise de vendas and Financeiro's Fluxo de caixa, and
// exports PDFs and CSVs (Faturamento e lucro, all cards, exports its cards).
// Expected figures come from SQL this test runs, never from the program's
// replies; every call goes to the program but the
// CSV's save dialog (answered below), and the desktop's file opener is a
// stand-in on the program's PATH so that a saved PDF opens nothing here.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const brl = (v) => 'R$ ' + Number(v).toLocaleString('pt-BR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

describe('reports of the back office on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let work;
  const manager = { nome: 'Gerente Relatórios', senha: 'rel12345' };
  const clerk = { nome: 'Atendente Cadastro', senha: 'cad12345' };

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-reports-'));
    mkdirSync(path.join(work, 'bin'));
    writeFileSync(path.join(work, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${work}/opened.txt'\n`);
    chmodSync(path.join(work, 'bin', 'xdg-open'), 0o755);
    backend = await gestaoBackend('greports', {
      env: { PATH: `${path.join(work, 'bin')}:${process.env.PATH}`, XDG_DOCUMENTS_DIR: path.join(work, 'docs') },
    });
    await backend.createUser({ ...manager, privilegio: 'Gerente', permissoes: { gestao: {
      relatorios: { operacoes: true, faturamento_lucro: true, produtos: true, analise_vendas: true, mov_caixa: true },
      financeiro: { fluxo_caixa: true, bancos_ofx: false, cheques: false, cartoes_taxas: false } } } });
    await backend.createUser({ ...clerk, privilegio: 'Gerente', permissoes: { gestao: { cadastros: { clientes: true } } } });
    // March 2025: two concluded sales, a cancelled one and one in April that
    // the period leaves out; Açúcar has stock and no sale (idle).
    const fixture = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (501, 'Maria Silva', '11988887777');
INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO, PRECO_VENDA) VALUES (601, 'Café 500g', '7890000000601', 'PRODUTO', 0, 20, 50);
INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO, PRECO_VENDA) VALUES (602, 'Queijo minas kg', '7890000000602', 'PRODUTO', 0, 18, 30);
INSERT INTO ESTOQUE (ID, DESCRICAO, CODIGO_BARRAS, TIPO, ESTOQUE_ATUAL, PRECO_CUSTO, PRECO_VENDA) VALUES (603, 'Açúcar 1kg', '7890000000603', 'PRODUTO', 5, 3, 6);
INSERT INTO VENDAS (ID, ID_CLIENTE, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (701, 501, '2025-03-05 10:00:00', 100, 10, 'CONCLUIDA');
INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (701, 601, 2, 50, 20);
INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (701, 'DINHEIRO', 90);
INSERT INTO VENDAS (ID, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (702, '2025-03-20 15:30:00', 45, 0, 'CONCLUIDA');
INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (702, 602, 1.5, 30, 18);
INSERT INTO VENDAS_PAGAMENTOS (ID_VENDA, METODO, VALOR) VALUES (702, 'PIX', 45);
INSERT INTO VENDAS (ID, ID_CLIENTE, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (703, 501, '2025-03-21 09:00:00', 70, 0, 'CANCELADA');
INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (703, 601, 1, 70, 20);
INSERT INTO VENDAS (ID, ID_CLIENTE, DATA_VENDA, VALOR_TOTAL, VALOR_DESCONTO, STATUS) VALUES (704, 501, '2025-04-01 00:00:00', 40, 0, 'CONCLUIDA');
INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO) VALUES (704, 601, 1, 40, 20);
INSERT INTO CAIXA_MOVIMENTACOES (ID, TIPO, VALOR, METODO, DATA_HORA) VALUES (801, 'SUPRIMENTO', 20, NULL, '2025-03-05 08:00:00');
INSERT INTO CAIXA_MOVIMENTACOES (ID, TIPO, VALOR, METODO, DATA_HORA) VALUES (802, 'SANGRIA', 15, 'DINHEIRO', '2025-03-20 18:00:00');
INSERT INTO CONTAS_PAGAR (ID, DESCRICAO, VALOR, DATA_VENCIMENTO, STATUS, DATA_PAGAMENTO) VALUES (901, 'Energia', 80, '2025-03-25', 'PAGO', '2025-03-25 14:00:00');
COMMIT;
`);
    assert.equal(fixture.status, 0, fixture.stdout + fixture.stderr);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // What the month must show, from the tables.
  const MONTH = "v.STATUS = 'CONCLUIDA' AND v.DATA_VENDA >= '2025-03-01' AND v.DATA_VENDA < '2025-04-01'";
  const expected = () => {
    const [net] = backend.rows(`SELECT SUM(v.VALOR_TOTAL - v.VALOR_DESCONTO) AS N, COUNT(*) AS C FROM VENDAS v WHERE ${MONTH}`);
    const [cost] = backend.rows(`SELECT SUM(i.QUANTIDADE * i.CUSTO_UNITARIO) AS K FROM VENDA_ITENS i JOIN VENDAS v ON v.ID = i.ID_VENDA WHERE ${MONTH}`);
    return { revenue: net.N, sales: net.C, cost: cost.K, profit: Math.round((net.N - cost.K) * 100) / 100 };
  };
  const setPeriod = async (f, prefix) => {
    await f.fill(`#${prefix}-start`, '01/03/2025');
    await f.fill(`#${prefix}-end`, '31/03/2025');
  };
  const drawn = (f, body) => waitUntil(() => f.$eval(`#${body}`, (b) => b.getAttribute('data-drawn')).catch(() => null), { message: body });
  const cellsOf = (f, body) => f.$$eval(`#${body} tr`, (rs) => rs.map((r) => Array.from(r.cells).map((c) => c.textContent.trim())));

  test('Operações: the month\'s cards and rows, newest first, and a sale\'s details', async (t) => {
    const g = await openGestaoAs(t, browser, backend, manager);
    assert.deepEqual((await g.subLinks()).relatorios, ['operacoes', 'faturamento-lucro', 'produtos-rel', 'mov-caixa-rel', 'analise-vendas']);
    assert.deepEqual((await g.subLinks()).financeiro, ['fluxo-caixa']);
    await g.open('operacoes');
    const f = g.frame;
    await drawn(f, 'op-rows');
    await setPeriod(f, 'op');
    await f.click('#btn-operacoes-refresh');
    const e = expected();
    await waitUntil(async () => (await g.text('#op-faturamento')) === brl(e.revenue), { message: 'the revenue card' });
    assert.equal(await g.text('#op-lucro'), brl(e.profit));
    assert.equal(await g.text('#op-num-vendas'), String(e.sales));
    assert.equal(await g.text('#op-recebimentos'), brl(0));
    await waitUntil(async () => (await f.$eval('#op-rows', (b) => b.getAttribute('data-drawn'))) === '2', { message: 'the two rows' });
    const rows = await cellsOf(f, 'op-rows');
    assert.deepEqual(rows.map((r) => r.slice(0, 6)), [
      ['20/03/2025 15:30', 'Venda PDV', '#702', 'Diversos', brl(45), brl(45 - 27)],
      ['05/03/2025 10:00', 'Venda PDV', '#701', 'Maria Silva', brl(90), brl(50)],
    ]);
    await f.click('#op-rows tr[data-doc="701"] button');
    await waitUntil(() => f.$('#report-details-payments').then(Boolean), { message: 'the details' });
    assert.equal(await g.text('#report-details-customer strong'), 'Maria Silva');
    assert.deepEqual(await cellsOf(f, 'report-details-items tbody'), [['2,000', 'Café 500g', brl(50)]]);
    assert.deepEqual(await cellsOf(f, 'report-details-payments tbody'), [['DINHEIRO', brl(90)]]);
    await f.click('#report-details-close');
    // Only PIX: the cash sale leaves.
    await f.selectOption('#op-meio', 'PIX');
    await f.click('#btn-operacoes-refresh');
    await waitUntil(async () => (await g.text('#op-faturamento')) === brl(45), { message: 'the PIX revenue' });
    await waitUntil(async () => (await cellsOf(f, 'op-rows')).length === 1, { message: 'one PIX row' });
    assert.deepEqual(await g.violations(), []);
    await g.screenshot('gestao-reports-operacoes');
  });

  test('Faturamento e lucro, Produtos and Análise de vendas list the month', async (t) => {
    const g = await openGestaoAs(t, browser, backend, manager);
    const f = g.frame;
    const e = expected();

    await g.open('faturamento-lucro');
    await setPeriod(f, 'fl');
    await f.click('#btn-faturamento-lucro-refresh');
    await waitUntil(async () => (await g.text('#fl-faturamento')) === brl(e.revenue), { message: 'the revenue' });
    assert.equal(await g.text('#fl-custo'), brl(e.cost));
    assert.equal(await g.text('#fl-lucro-bruto'), brl(e.profit));
    assert.equal(await g.text('#fl-margem'), (e.profit / e.revenue * 100).toLocaleString('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 }) + ' %');

    await g.open('produtos-rel');
    await setPeriod(f, 'pr');
    await f.click('#btn-produtos-rel-refresh');
    await waitUntil(async () => (await cellsOf(f, 'pr-rows')).length === 2 && (await cellsOf(f, 'pr-rows'))[0][0] === 'Café 500g',
      { message: 'the products' });
    // Sale 701's net 90,00 all goes to its only item.
    assert.deepEqual(await cellsOf(f, 'pr-rows'), [
      ['Café 500g', 'PRODUTO', '2,000', brl(90), brl(40), brl(50)],
      ['Queijo minas kg', 'PRODUTO', '1,500', brl(45), brl(27), brl(18)],
    ]);

    await g.open('analise-vendas');
    await setPeriod(f, 'av');
    await f.click('#btn-analise-vendas-refresh');
    await waitUntil(async () => (await cellsOf(f, 'av-ranking-rows'))[0]?.[1] === 'Maria Silva', { message: 'the ranking' });
    // The ranking adds the stored totals: the discount stays in.
    const [stored] = backend.rows(`SELECT SUM(v.VALOR_TOTAL) AS T FROM VENDAS v WHERE v.ID_CLIENTE = 501 AND ${MONTH}`);
    assert.deepEqual(await cellsOf(f, 'av-ranking-rows'), [['1º', 'Maria Silva', '11988887777', '1', brl(stored.T)]]);
    await waitUntil(async () => (await cellsOf(f, 'av-products-rows')).length === 2, { message: 'the profitable products' });
    assert.equal((await cellsOf(f, 'av-products-rows'))[0][0], 'Café 500g');
    await waitUntil(async () => (await cellsOf(f, 'av-idle-rows'))[0]?.[0] === 'Açúcar 1kg', { message: 'the idle products' });
    assert.deepEqual(await cellsOf(f, 'av-idle-rows'), [['Açúcar 1kg', '5,000', brl(3), brl(15)]]);
    assert.deepEqual(await g.violations(), []);
    await g.screenshot('gestao-reports-analise');
  });

  // Each day's money in and out, from the tables.
  const cashByDay = () => {
    const days = {};
    const add = (rows, kind) => rows.forEach((r) => {
      const d = (days[r.D] ??= { in: 0, out: 0 });
      d[kind] = Math.round((d[kind] + r.V) * 100) / 100;
    });
    add(backend.rows(`SELECT CAST(v.DATA_VENDA AS DATE) AS D, SUM(p.VALOR) AS V FROM VENDAS v JOIN VENDAS_PAGAMENTOS p ON p.ID_VENDA = v.ID
      WHERE ${MONTH} GROUP BY 1`), 'in');
    add(backend.rows("SELECT CAST(DATA_HORA AS DATE) AS D, SUM(VALOR) AS V FROM CAIXA_MOVIMENTACOES WHERE TIPO = 'SUPRIMENTO' GROUP BY 1"), 'in');
    add(backend.rows("SELECT CAST(DATA_HORA AS DATE) AS D, SUM(VALOR) AS V FROM CAIXA_MOVIMENTACOES WHERE TIPO = 'SANGRIA' GROUP BY 1"), 'out');
    add(backend.rows("SELECT CAST(DATA_PAGAMENTO AS DATE) AS D, SUM(VALOR) AS V FROM CONTAS_PAGAR WHERE STATUS = 'PAGO' GROUP BY 1"), 'out');
    return days;
  };

  test('Movimento de caixa and Fluxo de caixa: the cards, "Não informado", and the chart of each day', async (t) => {
    const g = await openGestaoAs(t, browser, backend, manager);
    const f = g.frame;
    const days = cashByDay();
    const totalIn = Object.values(days).reduce((s, d) => s + d.in, 0);
    const totalOut = Object.values(days).reduce((s, d) => s + d.out, 0);

    await g.open('mov-caixa-rel');
    await setPeriod(f, 'mc');
    await f.click('#btn-mov-caixa-rel-refresh');
    await waitUntil(async () => (await f.$eval('#mc-rows', (b) => b.getAttribute('data-drawn')).catch(() => null)) === '5', { message: 'the five movements' });
    assert.equal(await g.text('#mc-entradas'), brl(totalIn));
    assert.equal(await g.text('#mc-saidas'), brl(totalOut));
    assert.equal(await g.text('#mc-saldo'), brl(totalIn - totalOut));
    assert.deepEqual(await cellsOf(f, 'mc-rows'), [
      ['25/03/2025 14:00', 'Conta paga', '#901', 'Não informado', '', brl(80)],
      ['20/03/2025 18:00', 'SANGRIA', '#802', 'DINHEIRO', '', brl(15)],
      ['20/03/2025 15:30', 'Venda PDV', '#702', 'PIX', brl(45), ''],
      ['05/03/2025 10:00', 'Venda PDV', '#701', 'DINHEIRO', brl(90), ''],
      ['05/03/2025 08:00', 'SUPRIMENTO', '#801', 'Não informado', brl(20), ''],
    ]);

    await g.open('fluxo-caixa');
    await setPeriod(f, 'fc');
    await f.click('#btn-fluxo-caixa-refresh');
    await waitUntil(async () => (await g.text('#fc-entradas')) === brl(totalIn), { message: 'the cash flow cards' });
    assert.equal(await g.text('#fc-saldo'), brl(totalIn - totalOut));
    // The chart library loads on the first chart: wait for the chart itself.
    await waitUntil(() => f.evaluate(() => Boolean(window.Chart?.getChart(document.getElementById('fc-chart')))), { message: 'the cash flow chart' });
    const chart = await f.evaluate(() => {
      const c = window.Chart.getChart(document.getElementById('fc-chart'));
      return { labels: c.data.labels, sets: c.data.datasets.map((d) => [d.label, d.data]) };
    });
    const keys = Object.keys(days).sort();
    assert.deepEqual(chart.labels, keys.map((k) => `${k.slice(8, 10)}/${k.slice(5, 7)}`));
    assert.deepEqual(chart.sets, [['Entradas', keys.map((k) => days[k].in)], ['Saídas', keys.map((k) => days[k].out)]]);
    assert.deepEqual(await g.violations(), []);
    await g.screenshot('gestao-reports-fluxo-caixa');
  });

  test('a refresh that fails after a good one leaves no figure of the earlier period: Operações, Faturamento e lucro, Fluxo de caixa', async (t) => {
    const g = await openGestaoAs(t, browser, backend, manager);
    const f = g.frame;
    const chartBars = () => f.evaluate(() => window.Chart?.getChart(document.getElementById('fc-chart'))?.data.labels.length ?? 0);
    const tabs = [
      { tab: 'operacoes', prefix: 'op', failed: () => f.$eval('#op-rows', (b) => b.getAttribute('data-drawn') === 'erro'),
        cards: ['op-faturamento', 'op-lucro', 'op-lucro-bruto', 'op-receita-financeira', 'op-taxas', 'op-resultado', 'op-recebimentos',
          'op-num-vendas', 'op-num-os', 'op-estimados'] },
      { tab: 'faturamento-lucro', prefix: 'fl', failed: () => f.$eval('#fl-cards', (c) => c.getAttribute('data-loaded') === 'erro'),
        cards: ['fl-faturamento', 'fl-custo', 'fl-lucro-bruto', 'fl-margem', 'fl-receita-financeira', 'fl-taxas', 'fl-resultado'] },
      { tab: 'fluxo-caixa', prefix: 'fc', failed: () => f.$eval('#fc-rows', (b) => b.getAttribute('data-drawn') === 'erro'),
        cards: ['fc-entradas', 'fc-saidas', 'fc-saldo'], drawn: async () => (await chartBars()) > 0 },
    ];
    for (const { tab, prefix, failed, cards, drawn = async () => true } of tabs) {
      const shown = () => Promise.all(cards.map((id) => g.text(`#${id}`)));
      await g.open(tab);
      await setPeriod(f, prefix);
      await f.click(`#btn-${tab}-refresh`);
      await waitUntil(async () => (await shown()).every((v) => v !== '—') && (await drawn()), { message: `${tab}: the month` });
      // "Até" before "De": the back end refuses the period.
      await f.fill(`#${prefix}-start`, '31/03/2025');
      await f.fill(`#${prefix}-end`, '01/03/2025');
      await f.click(`#btn-${tab}-refresh`);
      await waitUntil(failed, { message: `${tab}: the refused period` });
      assert.deepEqual(await shown(), cards.map(() => '—'), tab);
    }
    assert.equal(await chartBars(), 0);
  });

  test('Exportar PDF of Operações, Exportar CSV of Movimento de caixa and both of Faturamento e lucro hold what the tab shows', async (t) => {
    const csvFile = path.join(work, 'docs', 'Quintavelor', 'movimento.csv');
    mkdirSync(path.dirname(csvFile), { recursive: true });
    // The CSV's save dialog is the desktop's own window, which a headless run
    // has none of: the test answers it as the desktop would, with the file.
    const g = await openGestaoAs(t, browser, backend, manager, {
      replies: { 'export-report-csv': (data) => backend.shell.ipc('export-report-csv', { ...data, filePath: csvFile }) },
    });
    const f = g.frame;
    await g.open('operacoes');
    await setPeriod(f, 'op');
    await f.click('#btn-operacoes-refresh');
    await waitUntil(async () => (await f.$eval('#op-rows', (b) => b.getAttribute('data-drawn')).catch(() => null)) === '2', { message: 'the rows' });
    await f.click('#btn-operacoes-pdf');
    const saved = await waitUntil(async () => (await g.toasts()).find((x) => x.startsWith('Relatório PDF salvo em: ')), { message: 'the PDF notice', timeoutMs: 60_000 });
    const file = saved.slice('Relatório PDF salvo em: '.length);
    assert.ok(file.startsWith(path.join(work, 'docs', 'Quintavelor', 'PDFs')), file);
    assert.match(execFileSync('pdfinfo', [file], { encoding: 'utf8' }), /Page size:\s+59\d(\.\d+)? x 84\d(\.\d+)? pts \(A4\)/);
    const pdfText = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
    for (const piece of ['Relatório de Operações', 'Maria Silva', 'R$ 90,00', 'Período: 01/03/2025 a 31/03/2025']) assert.ok(pdfText.includes(piece), piece);
    await waitUntil(() => existsSync(path.join(work, 'opened.txt')), { message: 'the saved file opened' });

    await g.open('mov-caixa-rel');
    await setPeriod(f, 'mc');
    await f.click('#btn-mov-caixa-rel-refresh');
    await waitUntil(async () => (await f.$eval('#mc-rows', (b) => b.getAttribute('data-drawn')).catch(() => null)) === '5', { message: 'the movements' });
    await f.click('#btn-mov-caixa-rel-csv');
    await g.waitToast('Planilha CSV exportada (5 linhas).');
    const raw = readFileSync(csvFile);
    assert.deepEqual([...raw.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const csvRows = () => JSON.parse(execFileSync('python3', ['-c',
      "import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline=''), delimiter=';'))))", csvFile],
      { encoding: 'utf8' }));
    assert.ok(raw.toString('utf8').includes('\r\n'));
    assert.deepEqual(csvRows(), [['Data', 'Origem', 'Documento', 'Método', 'Entrada', 'Saída'], ...(await cellsOf(f, 'mc-rows'))]);

    // Faturamento e lucro has figure cards and no table: the cards are what
    // both exports hold.
    await g.open('faturamento-lucro');
    await setPeriod(f, 'fl');
    await f.click('#btn-faturamento-lucro-refresh');
    await waitUntil(async () => (await f.$eval('#fl-cards', (c) => c.getAttribute('data-loaded'))) === '1', { message: 'the revenue cards' });
    const cards = await f.$$eval('#fl-cards .report-card', (cs) => cs.map((c) =>
      [c.querySelector('.report-card-label').textContent.trim(), c.querySelector('.report-card-value').textContent.trim()]));
    assert.equal(cards[0][1], brl(expected().revenue));
    await f.click('#btn-faturamento-lucro-csv');
    await g.waitToast(`Planilha CSV exportada (${cards.length} linhas).`);
    assert.deepEqual(csvRows(), [['Indicador', 'Valor'], ...cards]);
    await f.click('#btn-faturamento-lucro-pdf');
    const revenueSaved = await waitUntil(async () => (await g.toasts()).find((x) => x.startsWith('Relatório PDF salvo em: ') && x.includes('faturamento_e_lucro')),
      { message: 'the revenue PDF notice', timeoutMs: 60_000 });
    const revenueText = execFileSync('pdftotext', ['-layout', revenueSaved.slice('Relatório PDF salvo em: '.length), '-'], { encoding: 'utf8' });
    for (const piece of ['Faturamento e lucro', 'Indicador', 'Margem bruta', cards[3][1], 'Período: 01/03/2025 a 31/03/2025']) {
      assert.ok(revenueText.includes(piece), piece);
    }
  });

  test('the printable document parses as strict HTML and loads nothing: an image in a cell is text', async () => {
    let requests = 0;
    const listener = http.createServer((req, res) => { requests += 1; res.end('x'); });
    await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
    const { port } = listener.address();
    try {
      await backend.login(manager);
      const reply = await backend.shell.ipc('export-operations-report-pdf', {
        report: { title: 'Teste <b>', summary: [{ label: 'Saldo', value: 'R$ 1,00' }], headers: ['Célula'],
          rows: [[`<img src=http://127.0.0.1:${port}/x>`]] },
        company: 'Padaria Pão & Cia',
      });
      const html = reply.ok.html;
      execFileSync('/usr/bin/python3', ['-c', 'import html5lib,sys; html5lib.HTMLParser(strict=True).parse(sys.stdin.read())'],
        { input: html, encoding: 'utf8' });
      const page = await browser.newPage();
      try {
        await page.setContent(html, { waitUntil: 'load' });
        assert.equal(await page.$eval('td', (td) => td.textContent), `<img src=http://127.0.0.1:${port}/x>`);
        assert.equal(await page.$eval('h1', (h) => h.textContent), 'Padaria Pão & Cia');
        assert.equal(await page.$$eval('img', (i) => i.length), 0);
      } finally {
        await page.close();
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(requests, 0);
    } finally {
      listener.close();
    }
  });

  test('a user without a report leaf sees no Relatórios and the channel refuses; nothing was written', async (t) => {
    const tables = 'SELECT (SELECT COUNT(*) FROM VENDAS) AS V, (SELECT COUNT(*) FROM VENDA_ITENS) AS I, (SELECT COUNT(*) FROM ESTOQUE) AS E FROM RDB$DATABASE';
    const before = backend.rows(tables);
    const g = await openGestaoAs(t, browser, backend, clerk);
    assert.deepEqual(await g.subLinks(), { cadastro: ['clientes'] });
    assert.equal(await g.frame.$eval('.main-nav-link[data-main-tab="relatorios"]', (l) => l.hidden), true);
    for (const channel of ['get-operacoes-report', 'get-product-report', 'get-ranking-clientes-report', 'get-detalhes-operacao']) {
      const denied = await backend.shell.ipc(channel, { dataInicio: '2025-03-01', dataFim: '2025-03-31', id: 701, tipo: 'Venda PDV' });
      assert.equal(denied.err, 'Você não tem permissão para ver os relatórios.');
    }
    assert.deepEqual(backend.rows(tables), before);
  });
});
