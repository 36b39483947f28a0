// The service-order page inside the shell page of the real program, on a
// database of its own: every channel the page calls reaches the back end.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { launchBrowser, spyOnPrints } from './support/browser.mjs';
import { decodePng } from './support/png.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const CADERNO_CODE = '7891000100103';

async function openOsIn(t, browser, shell, { initScripts = [] } = {}) {
  const s = await openShellPage(browser, shell, { initScripts });
  t.after(() => s.close());
  await s.page.setViewportSize({ width: 1366, height: 900 });
  await s.page.click('#btn-tab-os');
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/os/os.html')), { message: 'the os frame' });
  await frame.waitForLoadState('load');
  const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
  const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
  const waitToast = (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` });
  const listRows = () => frame.$$eval('#os-list-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
  const items = () => frame.$$eval('#os-itens-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
  const editorTab = (tab) => frame.click(`#os-modal .modal-nav-link[data-tab="${tab}"]`);
  return { ...s, frame, text, toasts, waitToast, listRows, items, editorTab };
}

describe('service-order page on a real database', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let shell;
  let database;
  const rows = (sql) => queryRows(database.file, sql).map((row) =>
    Object.fromEntries(Object.entries(row).map(([k, v]) => [k, typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v])));
  const count = (table) => rows(`SELECT COUNT(*) AS N FROM ${table}`)[0].N;
  // A cashier made for one walk and logged in; the walk's end logs the operator back in.
  const logInAsNew = async (t, nome, senha, permissoes) => {
    const created = await shell.ipc('create-user', { nome, senha, privilegio: 'Caixa', permissoes });
    assert.ok(created.ok?.id > 0, JSON.stringify(created));
    assert.equal((await shell.ipc('login', { nome, senha })).ok?.success, true);
    t.after(() => shell.ipc('login', { nome: 'Operador', senha: 'caixa123' }));
  };

  // A stand-in browser opener on PATH records the addresses the page opens.
  const work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-os-'));
  const opened = () => (existsSync(path.join(work, 'opened.txt')) ? readFileSync(path.join(work, 'opened.txt'), 'utf8').split('\n').filter(Boolean) : []);

  before(async () => {
    browser = await launchBrowser();
    mkdirSync(path.join(work, 'bin'));
    writeFileSync(path.join(work, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${work}/opened.txt'\n`);
    chmodSync(path.join(work, 'bin', 'xdg-open'), 0o755);
    ({ shell, database } = await provisionedShell('os', {
      firstAdmin: { username: 'Operador', senha: 'caixa123' },
      env: { PATH: `${path.join(work, 'bin')}:${process.env.PATH}` },
    }));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, CONTATO) VALUES (50, 'Oficina <b>Bela</b> Vista', '222.333.444-05', '(11) 5555-6666');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 10.00, 5.00, 20, 'UN', '${CADERNO_CODE}');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (20, 'Alinhamento', 'Serviço', 70.00, 0, 0, 'UN');
COMMIT;
`);
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
    rmSync(work, { recursive: true, force: true });
  });

  // A new order for the workshop customer with `quantity` notebooks, on an equipment.
  async function startNotebookOrder(p, quantity) {
    const { frame } = p;
    await frame.click('.os-tab[data-tab="ordens"]');
    await frame.click('#btn-nova-os');
    await waitUntil(async () => (await p.text('#os-editor-title')).startsWith('Nova Ordem de Serviço Nº: '), { message: 'the new order' });
    await frame.fill('#os-cliente-busca', 'Bela');
    await waitUntil(() => frame.$$eval('#os-cliente-results li', (l) => l.length === 1), { message: 'the customer found' });
    await frame.click('#os-cliente-results li span');
    await p.editorTab('equipamento');
    await frame.fill('#os-equipamento', 'impressora');
    await p.editorTab('produtos');
    await frame.fill('#os-item-busca', `${quantity}*${CADERNO_CODE}`);
    await frame.press('#os-item-busca', 'Enter');
    await waitUntil(async () => (await p.items())[0]?.[2] === String(quantity), { message: 'the notebooks' });
  }

  test('an operator creates an order for a car, lists it, and edits it', async (t) => {
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    await waitUntil(async () => (await p.listRows())[0]?.[0] === 'Nenhuma Ordem de Serviço encontrada.', { message: 'the empty list' });
    assert.deepEqual(await frame.$$eval('.os-tab', (b) => b.filter((x) => !x.hidden).map((x) => x.textContent)),
      ['Ordens de Serviço', 'Agendamentos Técnicos', 'Dashboard', 'Histórico (Finalizadas)', 'Configurações']);

    // Bad input first: no customer, no call, nothing stored.
    await frame.click('#btn-nova-os');
    await waitUntil(async () => (await p.text('#os-editor-title')) === 'Nova Ordem de Serviço Nº: 1', { message: 'the next number' });
    await frame.click('#btn-salvar-os');
    await p.waitToast('Por favor, selecione um cliente para a Ordem de Serviço.');
    assert.equal(p.callsOf('create-ordem-servico').length, 0);
    // Escape closes only the dialog on top.
    await frame.click('#btn-cliente-novo');
    await waitUntil(() => frame.isVisible('#os-customer-modal'), { message: 'the customer dialog' });
    await p.page.keyboard.press('Escape');
    await waitUntil(async () => !(await frame.isVisible('#os-customer-modal')), { message: 'the customer dialog closed' });
    assert.equal(await frame.isVisible('#os-modal'), true);
    await p.editorTab('equipamento');
    await frame.selectOption('#os-tipo-objeto', 'CARRO');
    await frame.fill('#os-placa', 'ab1');
    await frame.click('#btn-buscar-placa');
    await p.waitToast('Digite pelo menos 4 caracteres da placa para buscar.');
    assert.equal(count('ORDENS_SERVICO'), 0);

    await p.editorTab('principais');
    await frame.fill('#os-cliente-busca', 'Bela');
    await waitUntil(() => frame.$$eval('#os-cliente-results li', (l) => l.length === 1), { message: 'the customer found' });
    assert.equal(await p.text('#os-cliente-results li span'), 'Oficina <b>Bela</b> Vista - (11) 5555-6666');
    await frame.click('#os-cliente-results li');
    assert.equal(await frame.inputValue('#os-cliente-nome'), 'Oficina <b>Bela</b> Vista');
    await frame.fill('#os-garantia-dias', '90');
    await p.editorTab('equipamento');
    await frame.fill('#os-placa', 'abc-1d23');
    await frame.fill('#os-equipamento', 'gol');
    await frame.check('#os-checklist input[data-label="Estepe"]');
    await frame.selectOption('#os-combustivel', 'FLEX');
    await frame.selectOption('#os-nivel-combustivel', '1/2');
    await frame.fill('#os-chassi', '9bwzzz377vt004251');
    await frame.fill('#os-renavam', '00123456789');
    await frame.fill('#os-km-entrada', '12,5');
    await p.editorTab('produtos');
    await frame.fill('#os-item-busca', `3*${CADERNO_CODE}`);
    await frame.press('#os-item-busca', 'Enter');
    await waitUntil(async () => (await p.items())[0]?.[2] === '3', { message: 'three notebooks' });
    await frame.fill('#os-item-busca', 'Alinha');
    await waitUntil(() => frame.$$eval('#os-item-results li', (l) => l.length === 1), { message: 'the service suggested' });
    await frame.click('#os-item-results li');
    await waitUntil(async () => (await p.items()).length === 2, { message: 'the service added' });
    await frame.click('#btn-desconto-modo');
    await frame.fill('#os-desconto', '10');
    assert.equal(await p.text('#os-total-geral'), 'R$ 90,00');
    // A mileage that is not a whole count is refused in words, and nothing is sent;
    // typed with a thousands point it is the count.
    await frame.click('#btn-salvar-os');
    await p.waitToast('KM entrada: use um número inteiro a partir de 0.');
    assert.equal(p.callsOf('create-ordem-servico').length, 0);
    assert.deepEqual(await frame.$eval('#os-km-entrada', (e) => [e.type, e.inputMode, e === document.activeElement]), ['text', 'numeric', true]);
    await frame.fill('#os-km-entrada', '12.345');
    await frame.click('#btn-salvar-os');
    await p.waitToast('Ordem de Serviço salva com sucesso!');
    await waitUntil(async () => (await p.listRows())[0]?.[0] === '1', { message: 'the order listed' });
    const [row] = await p.listRows();
    assert.equal(row[2], 'Oficina <b>Bela</b> Vista');
    assert.match(row[5], /ABC1D23\s*GOL$/);
    assert.equal(row[6], 'R$ 90,00');
    await waitUntil(async () => (await p.text('#total-abertas')) === 'R$ 90,00', { message: 'the footer total' });

    const sent = p.callsOf('create-ordem-servico')[0].data;
    assert.match(sent.requestId, /^[0-9a-f-]{36}$/);
    assert.equal(sent.veiculo.placa, 'ABC1D23');
    assert.deepEqual(sent.totais, { desconto: 10, totalGeral: 90 });
    const [stored] = rows('SELECT ID, ID_CLIENTE, PLACA, TIPO_OBJETO, CAST(CHECKLIST_JSON AS VARCHAR(2000)) AS CHECKLIST_JSON, VALOR_TOTAL, VALOR_DESCONTO, EQUIPAMENTO FROM ORDENS_SERVICO');
    assert.deepEqual({ ...stored, CHECKLIST_JSON: JSON.parse(stored.CHECKLIST_JSON) },
      { ID: 1, ID_CLIENTE: 50, PLACA: 'ABC1D23', TIPO_OBJETO: 'CARRO', CHECKLIST_JSON: { Estepe: true }, VALOR_TOTAL: 90, VALOR_DESCONTO: 10, EQUIPAMENTO: 'GOL' });
    assert.deepEqual(rows('SELECT ID_CLIENTE, PLACA FROM CLIENTES_VEICULOS'), [{ ID_CLIENTE: 50, PLACA: 'ABC1D23' }]);
    // The prefix keeps the number a text: its leading zeros must survive.
    const vehicleColumns = "SELECT COMBUSTIVEL, NIVEL_COMBUSTIVEL, CHASSI, 'R' || RENAVAM AS RENAVAM, GARANTIA_DIAS, KM_ENTRADA FROM ORDENS_SERVICO";
    const vehicleStored = { COMBUSTIVEL: 'FLEX', NIVEL_COMBUSTIVEL: '1/2', CHASSI: '9BWZZZ377VT004251', RENAVAM: 'R00123456789', GARANTIA_DIAS: 90, KM_ENTRADA: 12345 };
    assert.deepEqual(rows(vehicleColumns), [vehicleStored]);
    assert.deepEqual(rows('SELECT ID_PRODUTO, QUANTIDADE FROM ORDENS_SERVICO_ITENS ORDER BY ID_PRODUTO'),
      [{ ID_PRODUTO: 10, QUANTIDADE: 3 }, { ID_PRODUTO: 20, QUANTIDADE: 1 }]);

    // Editing reads the order back and sends its revision; the same product twice is one line.
    await frame.click('#os-list-body .btn-visualizar');
    await waitUntil(async () => (await p.text('#os-editor-title')).startsWith('Editando Ordem de Serviço Nº: 1 - '), { message: 'the editor on the order' });
    assert.equal(await frame.inputValue('#os-placa'), 'ABC1D23');
    assert.equal(await frame.isChecked('#os-checklist input[data-label="Estepe"]'), true);
    assert.equal(await frame.isVisible('#btn-cancelar-os'), true);
    assert.deepEqual([await frame.inputValue('#os-combustivel'), await frame.inputValue('#os-chassi'), await frame.inputValue('#os-garantia-dias')],
      ['FLEX', '9BWZZZ377VT004251', '90']);
    await p.editorTab('equipamento');
    await frame.click('#btn-historico-placa');
    await waitUntil(() => frame.isVisible('#os-plate-history-modal'), { message: 'the plate history' });
    assert.equal(await p.text('#os-plate-history-title'), 'Histórico de OS — Placa ABC1D23 (1 registro(s))');
    assert.equal(await p.text('#os-plate-history-body tr td'), '1');
    await p.page.keyboard.press('Escape');
    await waitUntil(async () => !(await frame.isVisible('#os-plate-history-modal')), { message: 'the history closed' });
    await p.editorTab('produtos');
    await frame.fill('#os-item-busca', CADERNO_CODE);
    await frame.press('#os-item-busca', 'Enter');
    await waitUntil(async () => (await p.items())[0]?.[2] === '4', { message: 'a fourth notebook' });
    assert.equal(await p.text('#os-total-geral'), 'R$ 100,00');
    await frame.click('#btn-salvar-os');
    await waitUntil(async () => (await p.listRows())[0]?.[6] === 'R$ 100,00', { message: 'the edited total' });
    const update = p.callsOf('update-ordem-servico')[0].data;
    assert.equal(update.osId, 1);
    assert.equal(update.osData.revision, p.callsOf('create-ordem-servico')[0].reply.ok.revision);
    assert.deepEqual(rows('SELECT VALOR_TOTAL, VALOR_DESCONTO FROM ORDENS_SERVICO'), [{ VALOR_TOTAL: 100, VALOR_DESCONTO: 10 }]);
    assert.equal(count('ORDENS_SERVICO'), 1);
    // The vehicle's fields went back unchanged with the edit.
    assert.deepEqual(rows(vehicleColumns), [vehicleStored]);
    await waitUntil(async () => (await p.text('#total-abertas')) === 'R$ 100,00', { message: 'the footer after the edit' });
  });

  test('the order takes a deposit in the open cash and is finalised in cash and on account; the rows it leaves', async (t) => {
    const p = await openOsIn(t, browser, shell, { initScripts: [[spyOnPrints]] });
    const { frame } = p;
    await waitUntil(async () => (await p.listRows())[0]?.[0] === '1', { message: 'the order listed' });
    const openOrder = async () => {
      await frame.click('#os-list-body .btn-visualizar');
      await waitUntil(async () => (await p.text('#os-editor-title')).startsWith('Editando Ordem de Serviço Nº: 1'), { message: 'the editor' });
    };
    await openOrder();
    // No cash session yet: the order is saved, and no money is asked for.
    assert.equal(await frame.isVisible('#btn-pagar-entrada'), true);
    const saves = p.callsOf('update-ordem-servico').length;
    await frame.click('#btn-pagar-entrada');
    await p.waitToast('Abra o caixa antes de receber valores na OS.');
    assert.equal(p.callsOf('update-ordem-servico').length, saves + 1);
    assert.equal(await frame.isVisible('#os-payment-modal'), false);
    await frame.click('#btn-imprimir-entrada');
    await waitUntil(() => p.callsOf('print-os-comprovante').some((c) => c.reply), { message: 'the entry receipt' });
    assert.notEqual(p.callsOf('print-os-comprovante')[0].reply.ok?.success, false, JSON.stringify(p.callsOf('print-os-comprovante')[0].reply));
    assert.equal(p.callsOf('print-os-comprovante')[0].data.numeroOS, 1);
    const printed = await waitUntil(() => frame.evaluate(() => window.__prints?.at(-1)?.html), { message: 'the entry receipt printed' });
    assert.match(printed, /COMPROVANTE DE ENTRADA - ORDEM DE SERVIÇO/);
    await frame.click('#btn-fechar-editor');

    await frame.click('#btn-cash-toggle');
    // An amount that cannot be read for sure is refused here, not sent as another one.
    for (const typed of ['1.500', '9,4,9', 'abc', '', '-5']) {
      await frame.fill('#os-cash-open-value', typed);
      await frame.press('#os-cash-open-value', 'Enter');
      await p.waitToast('Informe um valor válido, de 0 ou mais.');
    }
    assert.equal(p.callsOf('abrir-caixa').length, 0);
    await frame.fill('#os-cash-open-value', '100,00');
    await frame.check('#os-cash-open-print');
    await frame.press('#os-cash-open-value', 'Enter');
    await p.waitToast('Caixa aberto com sucesso!');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open cash' });
    const [session] = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'");
    await waitUntil(() => p.callsOf('handle-print-movement-receipt').some((c) => c.reply), { message: 'the opening receipt' });
    const receipt = p.callsOf('handle-print-movement-receipt')[0].data;
    assert.deepEqual([receipt.TIPO, receipt.VALOR, receipt.OBSERVACAO], ['ABERTURA DE CAIXA', 100, `Sessão #${session.ID} — Operador: Operador`]);

    await openOrder();
    await frame.click('#btn-pagar-entrada');
    await waitUntil(() => frame.isVisible('#os-payment-modal'), { message: 'the deposit dialog' });
    assert.equal(await p.text('#btn-pay-confirm'), 'Registrar Entrada');
    assert.equal(await frame.isDisabled('#os-pay-aprazo'), true);
    await frame.fill('#os-pay-dinheiro', '150');
    assert.equal(await p.text('#os-pay-missing'), 'Valor acima do saldo');
    assert.equal(await frame.isDisabled('#btn-pay-confirm'), true);
    // "1.500,00" is fifteen hundred, not R$ 1,50; "1.500" could be either and is refused.
    await frame.fill('#os-pay-dinheiro', '1.500,00');
    assert.equal(await p.text('#os-pay-missing'), 'Valor acima do saldo');
    for (const typed of ['1.500', '12abc']) {
      await frame.fill('#os-pay-dinheiro', typed);
      assert.equal(await p.text('#os-pay-missing'), 'R$ 100,00', typed);
      assert.equal(await frame.isDisabled('#btn-pay-confirm'), true, typed);
    }
    await frame.fill('#os-pay-dinheiro', '20,00');
    await frame.click('#btn-pay-confirm');
    await waitUntil(() => frame.isVisible('#os-receipt-modal'), { message: 'the receipt dialog' });
    assert.equal(await p.text('#os-receipt-summary'), 'Entrada de R$ 20,00 registrada. Total pago: R$ 20,00. Saldo restante: R$ 80,00.');
    await frame.click('#btn-receipt-print');
    await waitUntil(() => p.callsOf('imprimir-comprovante-pagamento-os').some((c) => c.reply), { message: 'the payment receipt' });
    assert.notEqual(p.callsOf('imprimir-comprovante-pagamento-os')[0].reply.ok?.success, false);
    await frame.click('#btn-receipt-pdf');
    await p.waitToast('Comprovante salvo em PDF com sucesso.');
    const pdf = p.callsOf('salvar-comprovante-pagamento-os-pdf')[0].reply.ok.path;
    assert.match(execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' }), /COMPROVANTE DE PAGAMENTO - ORDEM DE SERVIÇO/);
    // The saved PDF is opened too; the chat link comes after it.
    await waitUntil(() => opened().includes(pdf), { message: 'the PDF opened' });
    const seen = opened().length;
    await frame.click('#btn-receipt-whatsapp');
    const link = await waitUntil(() => opened()[seen], { message: 'the chat link opened' });
    assert.equal(link.split('?text=')[0], 'https://wa.me/551155556666');
    assert.match(link, /\?text=Comprovante%20de%20pagamento%20da%20OS%20%231%0A%0ACliente%3A%20Oficina%20%3Cb%3EBela%3C%2Fb%3E%20Vista%0A/);
    assert.match(decodeURIComponent(link.split('?text=')[1]), /Valor recebido: R\$ 20,00\nTotal pago: R\$ 20,00\nSaldo restante: R\$ 80,00$/);
    await frame.click('#btn-receipt-back');
    assert.deepEqual(rows('SELECT METODO, VALOR, ID_SESSAO FROM ORDENS_SERVICO_PAGAMENTOS'), [{ METODO: 'DINHEIRO', VALOR: 20, ID_SESSAO: session.ID }]);

    // The rest: 30,00 in cash and 50,00 on account in three instalments.
    await frame.click('#btn-finalizar-os');
    await waitUntil(() => frame.isVisible('#os-payment-modal'), { message: 'the finish dialog' });
    assert.equal(await p.text('#os-pay-total'), 'R$ 80,00');
    assert.equal(await frame.isDisabled('#os-pay-aprazo'), false);
    await frame.fill('#os-pay-dinheiro', '30');
    await frame.fill('#os-pay-aprazo', '50');
    await frame.click('#btn-pay-confirm');
    await waitUntil(() => frame.isVisible('#finance-checkout-modal'), { message: 'the payment conditions' });
    await frame.fill('#finance-count', '3');
    await frame.click('#finance-checkout-confirm');
    await waitUntil(() => frame.isVisible('#os-final-modal'), { message: 'the finalised order' });
    const sent = p.callsOf('finalizar-pagamento-os')[0].data;
    assert.equal(sent.sessionId, session.ID);
    assert.deepEqual(sent.parcelamento.installments.map((i) => i.value), [16.66, 16.66, 16.68]);
    // No label printer here: the A4 sheet comes back for the page to print, said as a warning.
    await frame.click('#btn-final-label');
    await p.waitToast('Nenhuma etiquetadora configurada. Pré-visualização A4 gerada.');
    const label = p.callsOf('labels-print').at(-1);
    assert.equal(label.data.itens[0].OS_ID, 1);
    assert.equal(label.reply.ok.mode, 'A4_HTML_FALLBACK');
    await frame.click('#btn-final-exit');
    await waitUntil(async () => (await p.listRows())[0]?.[0] === 'Nenhuma Ordem de Serviço encontrada.', { message: 'the order left the open list' });

    assert.deepEqual(rows('SELECT METODO, VALOR FROM ORDENS_SERVICO_PAGAMENTOS ORDER BY ID'),
      [{ METODO: 'DINHEIRO', VALOR: 20 }, { METODO: 'DINHEIRO', VALOR: 30 }, { METODO: 'A_PRAZO', VALOR: 50 }]);
    assert.equal(rows('SELECT STATUS FROM ORDENS_SERVICO')[0].STATUS, 'Finalizada');
    assert.equal(count('CONTAS_RECEBER'), 3);
  });

  test('history, dashboard and configuration on the finalised order', async (t) => {
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await frame.click('.os-tab[data-tab="dashboard"]');
    await waitUntil(() => frame.$eval('#tab-dashboard', (e) => e.getAttribute('data-loaded') === '1'), { message: 'the dashboard' });
    assert.deepEqual(await Promise.all(['#dash-os-abertas', '#dash-finalizadas-mes', '#dash-faturamento-mes'].map((s) => p.text(s))), ['0', '1', 'R$ 100,00']);
    // The chart library loads on demand; months without orders are drawn as 0.
    const chartOf = (id) => frame.evaluate((canvas) => {
      const c = window.Chart?.getChart(document.getElementById(canvas));
      return c ? { labels: c.data.labels, sets: c.data.datasets.map((d) => [d.label ?? '', d.data]) } : null;
    }, id);
    const monthly = await waitUntil(() => chartOf('chart-os-mensal'), { message: 'the monthly chart' });
    const now = new Date();
    assert.equal(monthly.labels.length, 6);
    assert.equal(monthly.labels[5], `${['jan', 'fev', 'mar', 'abr', 'mai', 'jun', 'jul', 'ago', 'set', 'out', 'nov', 'dez'][now.getMonth()]}/${String(now.getFullYear()).slice(-2)}`);
    assert.deepEqual(monthly.sets, [['Entraram', [0, 0, 0, 0, 0, 1]], ['Finalizadas', [0, 0, 0, 0, 0, 1]], ['Faturamento', [0, 0, 0, 0, 0, 100]]]);
    assert.deepEqual(await chartOf('chart-os-status'), { labels: ['Finalizada'], sets: [['', [1]]] });
    assert.deepEqual((await chartOf('chart-os-pagamentos')).labels.sort(), ['A prazo', 'Dinheiro']);

    await frame.click('.os-tab[data-tab="configuracoes"]');
    await waitUntil(async () => (await frame.inputValue('#cfg-proximo')) !== '' && !(await frame.isDisabled('#btn-cfg-salvar')), { message: 'the settings' });
    // The next number is a whole number of at least 1: anything else is refused and nothing is saved.
    const next = await frame.inputValue('#cfg-proximo');
    assert.deepEqual(await frame.$eval('#cfg-proximo', (e) => [e.type, e.inputMode]), ['text', 'numeric']);
    for (const typed of ['0', '1,5', 'dez']) {
      await frame.fill('#cfg-proximo', typed);
      await frame.$eval('#os-settings-message', (m) => { m.textContent = ''; });
      await frame.click('#btn-cfg-salvar');
      await waitUntil(async () => (await p.text('#os-settings-message')) === 'Falha ao salvar: informe um número de OS de pelo menos 1.', { message: `the refusal of ${typed}` });
    }
    assert.equal(p.callsOf('save-os-settings').length, 0);
    const artifacts = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
    mkdirSync(artifacts, { recursive: true });
    await p.page.screenshot({ path: path.join(artifacts, 'os-settings-next-number-refused.png') });
    // Typed with a thousands point, it is stored as the digits the numbering reads.
    await frame.fill('#cfg-proximo', '1.500');
    await frame.click('#btn-cfg-salvar');
    await p.waitToast('Configurações de OS salvas com sucesso.');
    const storedNext = () => String(rows("SELECT CAST(VALOR AS VARCHAR(20)) AS VALOR FROM CONFIGURACOES WHERE CHAVE = 'PROXIMO_NUMERO_OS'")[0].VALOR);
    assert.equal(storedNext(), '1500');
    await frame.fill('#cfg-proximo', next);
    await frame.fill('#cfg-rodape', 'Obrigado <b>pela</b> preferência');
    await frame.check('#cfg-ass-saida');
    await waitUntil(async () => !(await frame.isDisabled('#btn-cfg-salvar')), { message: 'the settings saved' });
    await frame.click('#btn-cfg-salvar');
    await waitUntil(() => p.callsOf('save-os-settings').length === 2 && p.callsOf('save-os-settings')[1].reply, { message: 'the second save' });
    await p.waitToast('Configurações de OS salvas com sucesso.');
    assert.equal(storedNext(), next);
    const stored = Object.fromEntries(rows("SELECT CHAVE, CAST(VALOR AS VARCHAR(2000)) AS VALOR FROM CONFIGURACOES WHERE CHAVE IN ('RODAPE_COMPROVANTE', 'OS_ASSINATURA_SAIDA', 'OS_ASSINATURA_ENTRADA')").map((r) => [r.CHAVE.trim(), String(r.VALOR)]));
    assert.deepEqual(stored, { RODAPE_COMPROVANTE: 'Obrigado <b>pela</b> preferência', OS_ASSINATURA_SAIDA: '1', OS_ASSINATURA_ENTRADA: '0' });

    await frame.click('.os-tab[data-tab="historico"]');
    assert.equal(await frame.isVisible('#os-footer'), false);
    await waitUntil(async () => (await frame.$$eval('#hist-body tr', (r) => r.length)) === 1 && (await p.text('#hist-body tr td')) === '1', { message: 'the history row' });
    await frame.fill('#hist-data-inicio', '02/01/2030');
    await frame.fill('#hist-data-fim', '01/01/2030');
    await frame.click('#btn-hist-buscar');
    await p.waitToast('A data inicial deve ser anterior ou igual à data final.');
    await frame.fill('#hist-data-inicio', '');
    await frame.fill('#hist-data-fim', '');
    await frame.click('#btn-hist-buscar');
    await waitUntil(async () => (await p.text('#hist-body tr td')) === '1', { message: 'the history again' });
    await frame.click('#hist-body .btn-hist-view');
    await waitUntil(() => frame.isVisible('#os-details-modal'), { message: 'the details' });
    assert.match(await p.text('#os-details-body'), /A prazo/);
    // The exit receipt from the details: saved as PDF, and shared.
    await frame.click('#btn-details-pdf');
    const saved = await waitUntil(() => p.callsOf('handle-save-os-saida-pdf').find((c) => c.reply), { message: 'the exit receipt saved' });
    assert.equal(saved.reply.ok?.success, true, JSON.stringify(saved.reply));
    assert.match(execFileSync('pdftotext', [saved.reply.ok.path, '-'], { encoding: 'utf8' }), /COMPROVANTE DE SAÍDA - TERMOS DE GARANTIA/);
    await waitUntil(() => opened().includes(saved.reply.ok.path), { message: 'the PDF opened' });
    // The saved notice first: sliding in over the dialog while the next
    // button is clicked, it would take that click.
    await waitUntil(async () => (await p.toasts()).some((x) => x.startsWith('Comprovante salvo em PDF com sucesso.')), { message: 'the saved notice' });
    const seen = opened().length;
    await frame.click('#btn-details-whatsapp');
    const link = await waitUntil(() => opened()[seen], { message: 'the exit message link' });
    assert.match(decodeURIComponent(link.split('?text=')[1]), /^\*Comprovativo de Saída e Garantia - OS Nº 1\*\n\nOlá, \*Oficina <b>Bela<\/b> Vista\*!/);
    await frame.click('#btn-details-close');

    await frame.click('#hist-body .btn-hist-reopen');
    await frame.click('#btn-confirm-yes');
    await waitUntil(() => p.callsOf('reabrir-os').some((c) => c.reply), { message: 'the reopen reply' });
    // Money taken in cash must be reversed first: the order stays as it was,
    // and the screen says so in the back end's words.
    assert.equal(p.callsOf('reabrir-os')[0].reply.ok.success, false);
    await p.waitToast('OS com pagamentos registrados. Efetue o estorno financeiro antes de cancelar ou reabrir.');
    assert.equal(rows('SELECT STATUS FROM ORDENS_SERVICO')[0].STATUS, 'Finalizada');
    assert.equal(count('ORDENS_SERVICO_PAGAMENTOS'), 3);
  });
  test('the agenda: a week by default, an appointment created, started, turned into an order and printed whole', async (t) => {
    const p = await openOsIn(t, browser, shell, { initScripts: [[spyOnPrints]] });
    const { frame } = p;
    p.page.on('dialog', (d) => d.accept());
    const day = (offset) => {
      const d = new Date();
      d.setDate(d.getDate() + offset);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    };
    const br = (iso) => `${iso.slice(8, 10)}/${iso.slice(5, 7)}/${iso.slice(0, 4)}`;
    const agendaRows = () => frame.$$eval('#ag-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
    await frame.click('.os-tab[data-tab="agenda"]');
    await waitUntil(async () => (await agendaRows())[0]?.[0] === 'Nenhum agendamento encontrado para os filtros selecionados.', { message: 'the empty agenda' });
    assert.deepEqual([await frame.inputValue('#ag-data-inicio'), await frame.inputValue('#ag-data-fim')], [br(day(0)), br(day(7))]);
    assert.equal(await p.text('.ag-period.active'), 'Próximos 7 dias');
    assert.deepEqual(p.callsOf('os-agenda-list')[0].data, { dataInicio: day(0), dataFim: day(7), tecnicoId: 0, status: 'TODOS' });

    await frame.click('#btn-ag-novo');
    await waitUntil(() => frame.isVisible('#os-agenda-modal'), { message: 'the appointment form' });
    assert.equal(await p.text('#ag-form-title'), 'Novo Agendamento Técnico');
    assert.match(await frame.inputValue('#ag-form-inicio'), /^\d\d\/\d\d\/\d{4} \d\d:00$/);
    // A customer registered from the form is selected in it.
    await frame.click('#btn-ag-cliente-novo');
    await waitUntil(() => frame.isVisible('#os-customer-modal'), { message: 'the customer dialog' });
    await frame.fill('#cli-nome', "Auto Peças D'Ávila");
    await frame.fill('#cli-contato', '(11) 4444-3333');
    // The number is masked as typed and refused by its check digits before anything is sent.
    await frame.fill('#cli-cpf-cnpj', '11222333000100');
    assert.equal(await frame.inputValue('#cli-cpf-cnpj'), '11.222.333/0001-00');
    await frame.click('#btn-cli-salvar');
    await p.waitToast('CNPJ inválido: confira os dígitos.');
    assert.deepEqual(p.callsOf('db-create-customer'), []);
    const shots = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
    mkdirSync(shots, { recursive: true });
    await p.page.screenshot({ path: path.join(shots, 'os-customer-document-refused.png') });
    await frame.fill('#cli-cpf-cnpj', '11222333000181');
    await frame.click('#btn-cli-salvar');
    await p.waitToast('Cliente cadastrado com sucesso!');
    const [registered] = rows("SELECT ID, CONTATO, CPF_CNPJ FROM CLIENTES WHERE NOME = 'Auto Peças D''Ávila'");
    assert.equal(registered.CONTATO, '(11) 4444-3333');
    assert.equal(registered.CPF_CNPJ, '11.222.333/0001-81');
    await waitUntil(async () => (await frame.inputValue('#ag-form-cliente')) === String(registered.ID), { message: 'the new customer chosen' });
    await frame.fill('#ag-form-titulo', 'Troca de tela <i>urgente</i>');
    await frame.selectOption('#ag-form-cliente', '50');
    await frame.fill('#ag-form-equipamento', 'Notebook');
    await frame.fill('#ag-form-marca', 'Dell');
    await frame.fill('#ag-form-observacao', 'Tela piscando');
    await frame.click('#btn-ag-form-salvar');
    await p.waitToast('Agendamento criado com sucesso!');
    await waitUntil(async () => (await agendaRows()).length === 1 && (await agendaRows())[0]?.[1]?.startsWith('Troca'), { message: 'the appointment listed' });
    const [first] = rows('SELECT ID, ID_CLIENTE, STATUS, EQUIPAMENTO, MARCA, OBSERVACAO FROM OS_AGENDA');
    assert.deepEqual({ ...first, ID: undefined }, { ID: undefined, ID_CLIENTE: 50, STATUS: 'AGENDADO', EQUIPAMENTO: 'Notebook', MARCA: 'Dell', OBSERVACAO: 'Tela piscando' });
    const [row] = await agendaRows();
    assert.equal(row[1], 'Troca de tela <i>urgente</i>Notebook · DellTela piscando');
    assert.equal(row[2], 'Oficina <b>Bela</b> Vista(11) 5555-6666');
    assert.equal(row[4], 'Sem OS');
    await frame.click('#ag-body .btn-ag-iniciar');
    await p.waitToast('Status alterado para Em Atendimento.');
    await waitUntil(async () => (await agendaRows())[0]?.[5] === 'Em Atendimento', { message: 'the started appointment' });
    assert.equal(rows(`SELECT STATUS FROM OS_AGENDA WHERE ID = ${first.ID}`)[0].STATUS, 'EM_ATENDIMENTO');
    // A status change names no order: a row read before a conversion elsewhere must not unlink it.
    assert.equal('osId' in p.callsOf('os-agenda-save').at(-1).data, false);

    // One ending on another day shows the end date; the text filter hides it
    // from the screen but not from the printed agenda.
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO OS_AGENDA (TITULO, DATA_INICIO, DATA_FIM, STATUS) VALUES ('Visita técnica', '${day(2)} 10:00:00', '${day(3)} 12:30:00', 'AGENDADO');
COMMIT;
`);
    await frame.click('#btn-ag-filtrar');
    await waitUntil(async () => (await agendaRows()).length === 2, { message: 'both appointments' });
    assert.equal((await agendaRows())[1][0], `${br(day(2))} 10:00 até ${br(day(3))} 12:30Agend. #${first.ID + 1}`);
    assert.equal(await p.text('#ag-count-periodo'), '2');
    assert.equal(await p.text('#ag-count-atendimento'), '1');
    await frame.fill('#ag-texto', 'visita');
    await waitUntil(async () => (await agendaRows()).length === 1, { message: 'the filtered agenda' });
    await frame.click('#btn-ag-imprimir');
    const printed = await waitUntil(() => frame.evaluate(() => window.__prints?.at(-1)?.html), { message: 'the printed agenda' });
    assert.match(printed, /Agenda de Atendimentos Técnicos — Quintavelor/);
    assert.match(printed, /Total: 2 agendamento\(s\)/);
    assert.match(printed, /Troca de tela &lt;i&gt;urgente&lt;\/i&gt;/);
    assert.match(printed, /Visita técnica/);
    await frame.fill('#ag-texto', '');

    // "Gerar OS" opens a new order with the appointment imported.
    await waitUntil(async () => (await agendaRows()).length === 2, { message: 'the whole agenda again' });
    await frame.click('#ag-body tr:first-child .btn-ag-gerar');
    await waitUntil(() => frame.isVisible('#os-agenda-banner'), { message: 'the import banner' });
    const number = Number((await p.text('#os-editor-title')).replace('Nova Ordem de Serviço Nº: ', ''));
    await p.waitToast(`Agendamento #${first.ID} importado para a Nova OS #${number}. Salve para confirmar.`);
    assert.equal(await p.text('#os-agenda-banner-text'), `Vinculado · Troca de tela <i>urgente</i> · Gerará OS #${number} (status mudará para Em Atendimento ao salvar)`);
    assert.equal(await frame.inputValue('#os-cliente-nome'), 'Oficina <b>Bela</b> Vista');
    assert.deepEqual([await frame.inputValue('#os-equipamento'), await frame.inputValue('#os-marca'), await frame.inputValue('#os-defeito')], ['NOTEBOOK', 'DELL', 'Tela piscando']);
    await frame.click('#btn-salvar-os');
    await p.waitToast(`OS #${number} criada a partir do Agendamento #${first.ID} (Em Atendimento).`);
    assert.deepEqual(rows(`SELECT ID_OS, STATUS FROM OS_AGENDA WHERE ID = ${first.ID}`), [{ ID_OS: number, STATUS: 'EM_ATENDIMENTO' }]);
    assert.equal(rows(`SELECT ID_AGENDAMENTO FROM ORDENS_SERVICO WHERE ID = ${number}`)[0].ID_AGENDAMENTO, first.ID);
    await waitUntil(async () => (await agendaRows())[0]?.[4] === `OS #${number} · NOTEBOOK`, { message: 'the linked order' });
    assert.equal(await frame.$('#ag-body tr:first-child .btn-ag-gerar'), null);
    await frame.click('#ag-body .btn-ag-os');
    await waitUntil(() => frame.isVisible('#os-agenda-origin'), { message: 'the order with its origin' });
    assert.equal(await p.text('#os-agenda-origin'), `Origem: Agendamento #${first.ID}`);
    await frame.click('#btn-fechar-editor');

    // A new order imports the appointment still without one, and lets it go.
    await frame.click('.os-tab[data-tab="ordens"]');
    await frame.click('#btn-nova-os');
    await waitUntil(() => frame.isVisible('#btn-importar-agendamento'), { message: 'the import button' });
    await frame.click('#btn-importar-agendamento');
    await waitUntil(async () => (await frame.$$eval('#ag-import-body .btn-ag-importar', (b) => b.length)) === 1, { message: 'the unlinked appointment' });
    assert.deepEqual(p.callsOf('os-agenda-list').at(-1).data, { onlyUnlinked: true });
    await frame.click('#ag-import-body .btn-ag-importar');
    await waitUntil(() => frame.isVisible('#os-agenda-banner'), { message: 'the banner' });
    assert.equal(await frame.isVisible('#btn-importar-agendamento'), false);
    assert.equal(await frame.inputValue('#os-observacoes'), 'Visita técnica');
    await frame.click('#btn-agenda-desvincular');
    await p.waitToast('Vínculo com o agendamento removido desta nova OS.');
    assert.equal(await frame.isVisible('#btn-importar-agendamento'), true);
    await frame.click('#btn-fechar-editor');

    await frame.click('.os-tab[data-tab="agenda"]');
    await waitUntil(async () => (await agendaRows()).length === 2, { message: 'the agenda kept' });
    assert.deepEqual([await frame.inputValue('#ag-data-inicio'), await frame.inputValue('#ag-data-fim')], [br(day(0)), br(day(7))]);
    await frame.click('#ag-body tr:nth-child(2) .btn-ag-excluir');
    await frame.click('#btn-confirm-yes');
    await p.waitToast('Agendamento removido.');
    await waitUntil(async () => (await agendaRows()).length === 1, { message: 'the appointment gone' });
    assert.equal(count('OS_AGENDA'), 1);
    await frame.click('#btn-ag-novo');
    await waitUntil(() => frame.isVisible('#os-agenda-modal'), { message: 'the form again' });
    await p.page.keyboard.press('Escape');
    await waitUntil(async () => !(await frame.isVisible('#os-agenda-modal')), { message: 'the form closed by Escape' });

    // Editing keeps what the form does not offer: a status set elsewhere, a user who is no technician.
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO OS_AGENDA (TITULO, DATA_INICIO, STATUS, ID_TECNICO) VALUES ('Retorno', '${day(1)} 09:00:00', 'CONFIRMADO', 1);
COMMIT;
`);
    await frame.click('#btn-ag-filtrar');
    await waitUntil(async () => (await agendaRows()).length === 2, { message: 'the appointment set elsewhere' });
    await frame.click('#ag-body tr:has-text("Retorno") .btn-ag-editar');
    await waitUntil(() => frame.isVisible('#os-agenda-modal'), { message: 'its form' });
    await frame.fill('#ag-form-titulo', 'Retorno do cliente');
    await frame.click('#btn-ag-form-salvar');
    await p.waitToast('Agendamento atualizado com sucesso!');
    assert.deepEqual(rows("SELECT STATUS, ID_TECNICO FROM OS_AGENDA WHERE TITULO = 'Retorno do cliente'"), [{ STATUS: 'CONFIRMADO', ID_TECNICO: 1 }]);
    // Turned into an order at another terminal while the form stands open: its status is not set back.
    await waitUntil(async () => !(await frame.isVisible('#os-agenda-modal')), { message: 'the form closed' });
    await frame.click('#ag-body tr:has-text("Retorno") .btn-ag-editar');
    await waitUntil(() => frame.isVisible('#os-agenda-modal'), { message: 'its form again' });
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE OS_AGENDA SET STATUS = 'EM_ATENDIMENTO' WHERE TITULO = 'Retorno do cliente';
COMMIT;
`);
    await frame.fill('#ag-form-observacao', 'Levar o carregador');
    await frame.click('#btn-ag-form-salvar');
    await p.waitToast('Agendamento atualizado com sucesso!');
    assert.equal('status' in p.callsOf('os-agenda-save').at(-1).data, false);
    assert.deepEqual(rows("SELECT STATUS, OBSERVACAO FROM OS_AGENDA WHERE TITULO = 'Retorno do cliente'"),
      [{ STATUS: 'EM_ATENDIMENTO', OBSERVACAO: 'Levar o carregador' }]);

    // The linked order: kept by a save that leaves its field alone, cleared when the field is emptied.
    const linked = () => rows(`SELECT ID_OS FROM OS_AGENDA WHERE ID = ${first.ID}`)[0].ID_OS;
    await frame.click('#ag-body tr:has-text("Troca") .btn-ag-editar');
    await waitUntil(() => frame.isVisible('#os-agenda-modal'), { message: 'the linked appointment form' });
    assert.equal(await frame.inputValue('#ag-form-os'), String(number));
    await frame.fill('#ag-form-observacao', 'Tela piscando muito');
    await frame.click('#btn-ag-form-salvar');
    await p.waitToast('Agendamento atualizado com sucesso!');
    assert.equal(linked(), number);
    await waitUntil(async () => !(await frame.isVisible('#os-agenda-modal')), { message: 'the form closed' });
    await frame.click('#ag-body tr:has-text("Troca") .btn-ag-editar');
    await waitUntil(() => frame.isVisible('#os-agenda-modal'), { message: 'the linked appointment form again' });
    await frame.fill('#ag-form-os', '');
    await frame.click('#btn-ag-form-salvar');
    await waitUntil(() => linked() === null, { message: 'the link cleared' });
  });

  test('the summary of a ten-item order opens its chat link; nothing is stored', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
${Array.from({ length: 10 }, (_, i) => `INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (${101 + i}, 'Peça de reposição número ${i + 1}', 'Produto', ${i + 1}.50, 1, 50, 'UN', '78900000001${String(i).padStart(2, '0')}');`).join('\n')}
COMMIT;
`);
    const orders = count('ORDENS_SERVICO');
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await frame.click('#btn-nova-os');
    await waitUntil(async () => (await p.text('#os-editor-title')).startsWith('Nova Ordem de Serviço Nº: '), { message: 'the new order' });
    await frame.click('#btn-os-whatsapp');
    await p.waitToast('Nenhum cliente selecionado para esta OS.');
    await frame.fill('#os-cliente-busca', 'Bela');
    await waitUntil(() => frame.$$eval('#os-cliente-results li', (l) => l.length === 1), { message: 'the customer found' });
    await frame.click('#os-cliente-results li span');
    await p.editorTab('equipamento');
    await frame.fill('#os-equipamento', 'Trator');
    await p.editorTab('produtos');
    for (let i = 0; i < 10; i++) {
      await frame.fill('#os-item-busca', `78900000001${String(i).padStart(2, '0')}`);
      await frame.press('#os-item-busca', 'Enter');
      await waitUntil(async () => (await p.items()).length === i + 1, { message: `item ${i + 1}` });
    }
    const before = opened().length;
    await frame.click('#btn-os-whatsapp');
    const link = await waitUntil(() => opened()[before], { message: 'the summary link' });
    assert.ok(Buffer.byteLength(link) > 512, `${Buffer.byteLength(link)} bytes`);
    assert.equal(link.split('?text=')[0], 'https://wa.me/551155556666');
    const lines = decodeURIComponent(link.split('?text=')[1]).split('\n');
    assert.equal(lines[0], '*Ordem de Serviço Nº Nova*');
    assert.equal(lines[2], 'Olá, *Oficina <b>Bela</b> Vista*!');
    assert.equal(lines[4], '*Equipamento:* TRATOR - ');
    assert.equal(lines.filter((l) => l.startsWith('- 1x Peça de reposição número ')).length, 10);
    assert.ok(lines.includes('- 1x Peça de reposição número 10 (R$ 10,50)'));
    assert.ok(lines.includes('*Total Geral:* *R$ 60,00*'));
    await frame.click('#btn-fechar-editor');
    await waitUntil(() => p.callsOf('business-draft-delete').some((c) => c.reply), { message: 'the draft dropped' });
    assert.equal(count('ORDENS_SERVICO'), orders);
  });

  test('a draft outlives the page and is restored; a draft of an order changed since is not', async (t) => {
    const first = await openOsIn(t, browser, shell);
    await first.frame.click('#btn-nova-os');
    await waitUntil(async () => (await first.text('#os-editor-title')).startsWith('Nova Ordem de Serviço Nº: '), { message: 'the new order' });
    const title = await first.text('#os-editor-title');
    await first.frame.fill('#os-cliente-busca', 'Bela');
    await waitUntil(() => first.frame.$$eval('#os-cliente-results li', (l) => l.length === 1), { message: 'the customer found' });
    await first.frame.click('#os-cliente-results li span');
    await first.editorTab('equipamento');
    await first.frame.fill('#os-equipamento', 'impressora');
    await waitUntil(() => first.callsOf('business-draft-save').some((c) => c.reply && c.data.data.fields['os-equipamento'] === 'IMPRESSORA'),
      { message: 'the draft saved' });
    await first.close();

    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(() => frame.isVisible('.business-draft-banner'), { message: 'the draft offered' });
    assert.match(await p.text('.business-draft-text'), /^Rascunho salvo em \d\d\/\d\d\/\d{4}/);
    await frame.click('.business-draft-restore');
    await p.waitToast('Rascunho restaurado. Confira os dados antes de salvar.');
    assert.equal(await p.text('#os-editor-title'), title);
    assert.equal(await frame.inputValue('#os-cliente-nome'), 'Oficina <b>Bela</b> Vista');
    assert.equal(await frame.inputValue('#os-equipamento'), 'IMPRESSORA');
    await frame.click('#btn-fechar-editor');
    await waitUntil(() => p.callsOf('business-draft-delete').some((c) => c.reply), { message: 'the draft dropped with the editor' });

    // An edit drafted here while the order changed elsewhere is refused.
    const [{ ID: id }] = rows('SELECT ID FROM ORDENS_SERVICO WHERE ID_AGENDAMENTO IS NOT NULL');
    await waitUntil(async () => (await p.listRows()).some((r) => r[0].startsWith(String(id))), { message: 'the order listed' });
    await frame.click(`#os-list-body .btn-visualizar[data-id="${id}"]`);
    await waitUntil(async () => (await p.text('#os-editor-title')).startsWith(`Editando Ordem de Serviço Nº: ${id}`), { message: 'the order open' });
    await p.editorTab('observacoes');
    await frame.fill('#os-laudo', 'placa oxidada');
    await waitUntil(() => p.callsOf('business-draft-save').some((c) => c.reply && c.data.data.osId === id && c.data.data.fields['os-laudo'] === 'PLACA OXIDADA'),
      { message: 'the edit drafted' });
    await p.close();
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE ORDENS_SERVICO SET OBSERVACOES_GERAIS = 'mudou no outro caixa', ROW_VERSION = ROW_VERSION + 1 WHERE ID = ${id};
COMMIT;
`);
    const again = await openOsIn(t, browser, shell);
    await waitUntil(() => again.frame.isVisible('.business-draft-banner'), { message: 'the edit draft offered' });
    await again.frame.click('.business-draft-restore');
    await again.waitToast('A OS mudou desde o rascunho. Consulte os dados atuais antes de alterar.');
    assert.equal(await again.frame.isVisible('#os-modal'), false);
    await again.frame.click('.business-draft-discard');
    await waitUntil(() => again.callsOf('business-draft-delete').some((c) => c.reply), { message: 'the draft discarded' });
    assert.notEqual(rows(`SELECT CAST(LAUDO_TECNICO AS VARCHAR(500)) AS L FROM ORDENS_SERVICO WHERE ID = ${id}`)[0].L, 'PLACA OXIDADA');
  });

  test('the signature: drawn and cropped, or uploaded and scaled down, and saved in pieces with its switches', async (t) => {
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    const hint = (start) => `${start} Clique em "Salvar Configurações da OS" para confirmar.`;
    const sizeOf = async () => {
      const url = await frame.inputValue('#cfg-assinatura');
      assert.match(url, /^data:image\/png;base64,/);
      const png = decodePng(Buffer.from(url.split(',')[1], 'base64'));
      return [png.width, png.height];
    };
    await frame.click('.os-tab[data-tab="configuracoes"]');
    await waitUntil(async () => !(await frame.isDisabled('#btn-cfg-salvar')), { message: 'the settings' });
    assert.equal(await p.text('#cfg-ass-none'), 'Nenhuma assinatura cadastrada.');
    await frame.uncheck('#cfg-ass-entrada');
    await frame.uncheck('#cfg-ass-saida');

    await frame.click('#btn-ass-desenhar');
    await frame.click('#btn-ass-aplicar');
    await p.waitToast('Desenhe a assinatura no quadro antes de aplicar.');
    const box = await frame.locator('#cfg-ass-pad').boundingBox();
    await p.page.mouse.move(box.x + 100, box.y + 50);
    await p.page.mouse.down();
    await p.page.mouse.move(box.x + 300, box.y + 100, { steps: 12 });
    await p.page.mouse.up();
    await frame.click('#btn-ass-aplicar');
    await p.waitToast(hint('Assinatura aplicada.'));
    // The stroke from (100, 50) to (300, 100), its width and a margin of 12.
    const [w, h] = await sizeOf();
    assert.ok(w >= 224 && w <= 230 && h >= 74 && h <= 80, `${w} x ${h}`);
    assert.equal(await frame.isVisible('#cfg-ass-img'), true);
    assert.deepEqual([await frame.isChecked('#cfg-ass-entrada'), await frame.isChecked('#cfg-ass-saida')], [true, true]);

    // Uploads are scaled down to fit 600 x 200, never up.
    const upload = async (size) => {
      const buffer = execFileSync('convert', ['-size', size, 'gradient:red-blue', 'png:-'], { maxBuffer: 64 << 20 });
      await frame.setInputFiles('#cfg-ass-file', { name: 'assinatura.png', mimeType: 'image/png', buffer });
      await p.waitToast(hint('Assinatura carregada.'));
    };
    await upload('4000x1000');
    await waitUntil(async () => (await sizeOf())[0] === 600, { message: 'the scaled upload' });
    assert.deepEqual(await sizeOf(), [600, 150]);
    await upload('300x100');
    await waitUntil(async () => (await sizeOf())[0] === 300, { message: 'the small upload' });
    assert.deepEqual(await sizeOf(), [300, 100]);
    await frame.setInputFiles('#cfg-ass-file', { name: 'nota.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await p.waitToast('Selecione um arquivo de imagem válido (PNG, JPG ou WebP).');

    await frame.click('#btn-cfg-salvar');
    await p.waitToast('Configurações de OS salvas com sucesso.');
    const url = await frame.inputValue('#cfg-assinatura');
    const pieces = rows("SELECT CHAVE, CAST(VALOR AS VARCHAR(8000)) AS VALOR FROM CONFIGURACOES WHERE CHAVE STARTING WITH 'OS_ASSINATURA_DATA_URL'")
      .map((r) => [Number(r.CHAVE.trim().split('_').pop()), String(r.VALOR)]).sort((a, b) => a[0] - b[0]);
    assert.ok(pieces.length > 1, `${pieces.length} pieces`);
    assert.equal(pieces.map((x) => x[1]).join(''), url);
    const switches = Object.fromEntries(rows("SELECT CHAVE, CAST(VALOR AS VARCHAR(10)) AS VALOR FROM CONFIGURACOES WHERE CHAVE IN ('OS_ASSINATURA_ENTRADA', 'OS_ASSINATURA_SAIDA')")
      .map((r) => [r.CHAVE.trim(), String(r.VALOR)]));
    assert.deepEqual(switches, { OS_ASSINATURA_ENTRADA: '1', OS_ASSINATURA_SAIDA: '1' });

    await frame.click('#btn-ass-remover');
    await p.waitToast(hint('Assinatura removida.'));
    assert.equal(await p.text('#cfg-ass-none'), 'Nenhuma assinatura cadastrada.');
    // Nothing changes until the form is saved.
    assert.ok(count("CONFIGURACOES WHERE CHAVE STARTING WITH 'OS_ASSINATURA_DATA_URL'") > 1);
  });

  test('faults: a save that never arrived, a finalisation whose reply was lost, the cash changed under the dialog; reopen and cancel', async (t) => {
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    const stock = () => rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 10')[0].ESTOQUE_ATUAL;
    const orders = count('ORDENS_SERVICO');
    const startOrder = (quantity) => startNotebookOrder(p, quantity);
    const openListed = async (id) => {
      await waitUntil(async () => (await p.listRows()).some((r) => r[0].startsWith(String(id))), { message: `order ${id} listed` });
      await frame.click(`#os-list-body .btn-visualizar[data-id="${id}"]`);
      await waitUntil(async () => (await p.text('#os-editor-title')).startsWith(`Editando Ordem de Serviço Nº: ${id}`), { message: `order ${id} open` });
    };

    // The first save never reaches the program: its outcome is unknown to the page.
    let lost = null;
    await p.context.route(`${shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== 'create-ordem-servico' || lost) return route.fallback();
      lost = args.data;
      return route.abort('connectionreset');
    });
    await startOrder(2);
    await frame.click('#btn-salvar-os');
    await p.waitToast('Falha grave ao salvar a Ordem de Serviço.');
    assert.equal(count('ORDENS_SERVICO'), orders);
    // Changed data: the page asks about the earlier attempt; "Voltar" sends nothing.
    await frame.fill('#os-item-busca', CADERNO_CODE);
    await frame.press('#os-item-busca', 'Enter');
    await waitUntil(async () => (await p.items())[0]?.[2] === '3', { message: 'a third notebook' });
    await frame.click('#btn-salvar-os');
    await waitUntil(() => frame.isVisible('.business-request-overlay'), { message: 'the recovery question' });
    assert.equal(await p.text('.business-request-title'), 'Operação anterior sem confirmação');
    const asked = p.callsOf('business-operation-status').map((c) => c.data);
    assert.deepEqual(asked, [lost.requestId]);
    await frame.click('.business-request-back');
    await p.waitToast('Tentativa anterior preservada. Nenhuma nova operação enviada.');
    // The lost attempt was cut before the recorder too: no call at all.
    assert.equal(p.callsOf('create-ordem-servico').length, 0);
    assert.equal(count('ORDENS_SERVICO'), orders);
    // Recovering resends the first attempt as it was, under its own id.
    await frame.click('#btn-salvar-os');
    await waitUntil(() => frame.isVisible('.business-request-overlay'), { message: 'the question again' });
    await frame.click('.business-request-recover');
    await p.waitToast('Ordem de Serviço salva com sucesso!');
    const resent = p.callsOf('create-ordem-servico').at(-1);
    assert.equal(resent.data.requestId, lost.requestId);
    const id = resent.reply.ok.newOsId;
    assert.equal(count('ORDENS_SERVICO'), orders + 1);
    assert.deepEqual(rows(`SELECT QUANTIDADE FROM ORDENS_SERVICO_ITENS WHERE ID_OS = ${id}`), [{ QUANTIDADE: 2 }]);

    // The finalisation is carried out but its reply is lost; the retry
    // reuses the request id and the order is finalised once.
    const before = stock();
    let dropped = null;
    await p.context.route(`${shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== 'finalizar-pagamento-os' || dropped) return route.fallback();
      dropped = args.data;
      await route.fetch();
      return route.abort('connectionreset');
    });
    await openListed(id);
    await frame.click('#btn-finalizar-os');
    await waitUntil(() => frame.isVisible('#os-payment-modal'), { message: 'the finish dialog' });
    await frame.fill('#os-pay-dinheiro', '20');
    await frame.click('#btn-pay-confirm');
    await waitUntil(async () => (await p.toasts()).some((x) => x.startsWith('Erro grave: ')), { message: 'the lost reply' });
    assert.equal(rows(`SELECT STATUS FROM ORDENS_SERVICO WHERE ID = ${id}`)[0].STATUS, 'Finalizada');
    await waitUntil(async () => !(await frame.isDisabled('#btn-pay-confirm')), { message: 'the dialog ready again' });
    await frame.click('#btn-pay-confirm');
    await waitUntil(() => frame.isVisible('#os-final-modal'), { message: 'the finalised order' });
    // The retry asks how the kept request ended instead of finalising again.
    assert.equal(p.callsOf('finalizar-pagamento-os').length, 0);
    assert.ok(p.callsOf('business-operation-status').some((c) => c.data === dropped.requestId && c.reply?.ok?.completed === true));
    await p.waitToast('A operação anterior já foi concluída. Confira os dados salvos no histórico.');
    assert.deepEqual(rows(`SELECT METODO, VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS = ${id}`), [{ METODO: 'DINHEIRO', VALOR: 20 }]);
    assert.equal(stock(), before - 2);
    await p.page.keyboard.press('Escape');
    await waitUntil(async () => !(await frame.isVisible('#os-final-modal')), { message: 'the final dialog left by Escape' });

    // The cash closed and opened again while the deposit dialog is open.
    await startOrder(1);
    const creates = p.callsOf('create-ordem-servico').length;
    await frame.click('#btn-salvar-os');
    const created = await waitUntil(() => p.callsOf('create-ordem-servico').slice(creates).find((c) => c.reply), { message: 'the second order saved' });
    const second = created.reply.ok.newOsId;
    await openListed(second);
    await frame.click('#btn-pagar-entrada');
    await waitUntil(() => frame.isVisible('#os-payment-modal'), { message: 'the deposit dialog' });
    const user = (await shell.ipc('get-usuario-logado')).ok;
    const [open] = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'");
    assert.ok((await shell.ipc('fechar-caixa', { sessionId: open.ID, valorInformado: 0, usuarioId: user.id })).ok);
    assert.ok((await shell.ipc('abrir-caixa', { valorAbertura: 0, usuarioId: user.id })).ok);
    await frame.fill('#os-pay-dinheiro', '5');
    await frame.click('#btn-pay-confirm');
    await p.waitToast('A sessão do caixa mudou. Abra novamente o pagamento da OS.');
    assert.equal(await frame.isVisible('#os-payment-modal'), false);
    assert.equal(p.callsOf('registrar-entrada-os').length, 0);
    assert.equal(count(`ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS = ${second}`), 0);

    // Finalised on account, it reopens; then cancelled, its stock and receivable go back.
    const beforeSecond = stock();
    await frame.click('#btn-finalizar-os');
    await waitUntil(() => frame.isVisible('#os-payment-modal'), { message: 'the finish dialog' });
    await frame.fill('#os-pay-aprazo', '10');
    await frame.click('#btn-pay-confirm');
    await waitUntil(() => frame.isVisible('#finance-checkout-modal'), { message: 'the payment conditions' });
    await frame.click('#finance-checkout-confirm');
    await waitUntil(() => frame.isVisible('#os-final-modal'), { message: 'the order finalised on account' });
    await frame.click('#btn-final-exit');
    assert.equal(stock(), beforeSecond - 1);
    await frame.click('.os-tab[data-tab="historico"]');
    await waitUntil(() => frame.$(`#hist-body .btn-hist-reopen[data-id="${second}"]`), { message: 'the order in the history' });
    await frame.click(`#hist-body .btn-hist-reopen[data-id="${second}"]`);
    await frame.click('#btn-confirm-yes');
    await p.waitToast(`OS Nº ${second} reaberta com sucesso!`);
    await frame.click('.os-tab[data-tab="ordens"]');
    await openListed(second);
    await frame.click('#btn-cancelar-os');
    await frame.click('#btn-confirm-yes');
    await p.waitToast(`OS Nº ${second} cancelada com sucesso!`);
    assert.equal(rows(`SELECT STATUS FROM ORDENS_SERVICO WHERE ID = ${second}`)[0].STATUS, 'Cancelada');
    assert.equal(stock(), beforeSecond);
    const receivables = rows(`SELECT STATUS FROM CONTAS_RECEBER WHERE ID_OS = ${second}`);
    assert.ok(receivables.length > 0);
    assert.deepEqual([...new Set(receivables.map((r) => r.STATUS.trim()))], ['CANCELADO']);

    // The footer closes the cash and prints the closing when asked.
    await waitUntil(async () => (await p.text('#btn-cash-toggle')) === 'Fechar Caixa', { message: 'the open cash' });
    await frame.click('#btn-cash-toggle');
    await waitUntil(() => frame.isVisible('#os-cash-close-box'), { message: 'the closing dialog' });
    // Another terminal closes this session and opens the next while the dialog stands open: the
    // count typed against the first is not taken for the second, even after the window's focus read.
    const shown = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")[0].ID;
    const operator = (await shell.ipc('get-usuario-logado')).ok.id;
    assert.ok((await shell.ipc('fechar-caixa', { sessionId: shown, valorInformado: 0, usuarioId: operator })).ok);
    assert.ok((await shell.ipc('abrir-caixa', { valorAbertura: 0, usuarioId: operator })).ok);
    const next = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")[0].ID;
    const reads = p.callsOf('get-ultimo-caixa').length;
    await frame.evaluate(() => window.dispatchEvent(new Event('focus')));
    await waitUntil(() => p.callsOf('get-ultimo-caixa').slice(reads).some((c) => c.reply), { message: 'the focus read' });
    await frame.fill('#os-cash-close-value', '5');
    await frame.click('#btn-cash-confirm');
    await p.waitToast('O estado do caixa mudou. Feche esta janela e consulte novamente.');
    assert.equal(p.callsOf('fechar-caixa').length, 0);
    assert.equal(rows(`SELECT STATUS FROM CAIXA_SESSOES WHERE ID = ${next}`)[0].STATUS.trim(), 'ABERTO');
    await frame.click('#btn-cash-cancel');
    await frame.click('#btn-cash-toggle');
    await waitUntil(() => frame.isVisible('#os-cash-close-box'), { message: 'the closing dialog again' });
    await frame.fill('#os-cash-close-value', '1000000');
    assert.match(await p.text('#os-cash-diff'), /^Sobra: R\$ /);
    await frame.check('#os-cash-close-print');
    await frame.click('#btn-cash-confirm');
    await p.waitToast('Caixa fechado com sucesso!');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed cash' });
    await waitUntil(() => p.callsOf('handle-print-fechamento').some((c) => c.reply), { message: 'the closing receipt' });
    assert.notEqual(p.callsOf('handle-print-fechamento')[0].reply.ok?.success, false);
    assert.ok(p.callsOf('handle-print-fechamento')[0].data.resumo, 'the closing details went with it');
    assert.equal(count("CAIXA_SESSOES WHERE STATUS = 'ABERTO'"), 0);
  });

  test('a percentage discount of half a cent is saved as the total shows it', async (t) => {
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    await startNotebookOrder(p, 1);
    // 1,25 % of R$ 10,00 is R$ 0,125: the discount goes in cents, and the total with it.
    await frame.click('#btn-desconto-modo');
    await frame.fill('#os-desconto', '1,25');
    assert.equal(await p.text('#os-total-geral'), 'R$ 9,87');
    await frame.click('#btn-salvar-os');
    await p.waitToast('Ordem de Serviço salva com sucesso!');
    assert.deepEqual(p.callsOf('create-ordem-servico').at(-1).data.totais, { desconto: 0.13, totalGeral: 9.87 });
    assert.deepEqual(rows('SELECT FIRST 1 VALOR_TOTAL, VALOR_DESCONTO FROM ORDENS_SERVICO ORDER BY ID DESC'),
      [{ VALOR_TOTAL: 9.87, VALOR_DESCONTO: 0.13 }]);
  });

  test('an order whose technician is no longer one, or whose seller left, keeps them when saved unchanged', async (t) => {
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    await startNotebookOrder(p, 1);
    await frame.click('#btn-salvar-os');
    await p.waitToast('Ordem de Serviço salva com sucesso!');
    const id = p.callsOf('create-ordem-servico').at(-1).reply.ok.osId ?? rows('SELECT FIRST 1 ID FROM ORDENS_SERVICO ORDER BY ID DESC')[0].ID;
    // The technician became a seller on the users screen; the seller was made inactive.
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO USUARIOS (ID, NOME, SENHA, PRIVILEGIO) VALUES (77, 'Rita Antiga', 'x', 'Vendedor');
UPDATE ORDENS_SERVICO SET ID_TECNICO = 77 WHERE ID = ${id};
COMMIT;
`);
    const seller = await shell.ipc('sellers-save', { nome: 'Beto Saiu' });
    const sellerId = rows("SELECT ID FROM VENDEDORES WHERE NOME = 'Beto Saiu'")[0]?.ID;
    assert.ok(sellerId, JSON.stringify(seller));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE VENDEDORES SET ATIVO = 0 WHERE ID = ${sellerId};
UPDATE ORDENS_SERVICO SET ID_VENDEDOR = ${sellerId} WHERE ID = ${id};
COMMIT;
`);
    await frame.click('.os-tab[data-tab="ordens"]');
    await waitUntil(() => frame.$(`#os-list-body .btn-visualizar[data-id="${id}"]`), { message: 'the order listed' });
    await frame.click(`#os-list-body .btn-visualizar[data-id="${id}"]`);
    await waitUntil(async () => (await p.text('#os-editor-title')).startsWith(`Editando Ordem de Serviço Nº: ${id} - `), { message: 'the editor on the order' });
    assert.equal(await frame.inputValue('#os-tecnico'), '77');
    assert.equal(await frame.$eval('#os-tecnico', (s) => s.selectedOptions[0].textContent), 'Rita Antiga');
    await frame.click('#btn-salvar-os');
    await waitUntil(() => p.callsOf('update-ordem-servico').some((c) => c.reply), { message: 'the save' });
    assert.deepEqual(rows(`SELECT ID_TECNICO, ID_VENDEDOR FROM ORDENS_SERVICO WHERE ID = ${id}`), [{ ID_TECNICO: 77, ID_VENDEDOR: sellerId }]);
  });

  test('a user without the orders key sees the agenda first, and no list', async (t) => {
    await logInAsNew(t, 'Técnico Agenda', 'agenda123', { os: { gerenciar: false, agendamentos: true, dashboard: true } });
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Técnico Agenda', { message: 'the user' });
    await waitUntil(async () => (await frame.$$eval('.os-tab', (b) => b.filter((x) => !x.hidden).map((x) => x.textContent))).length === 2,
      { message: 'the allowed tabs' });
    assert.deepEqual(await frame.$$eval('.os-tab', (b) => b.filter((x) => !x.hidden).map((x) => x.textContent)),
      ['Agendamentos Técnicos', 'Dashboard']);
    assert.equal(await p.text('.os-tab.active'), 'Agendamentos Técnicos');
    assert.equal(await frame.isVisible('#tab-agenda'), true);
    assert.equal(await frame.isVisible('#os-footer'), false);
    assert.equal(p.callsOf('get-ordens-servico').length, 0);
  });

  test('a cash the user may not open or close is refused in the back end\'s words', async (t) => {
    await logInAsNew(t, 'Técnico Sem Caixa', 'semcaixa123',
      { os: { gerenciar: true, agendamentos: true, dashboard: true }, pdv: { abrir_fechar_caixa: false } });
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#btn-cash-toggle')) === 'Abrir Caixa', { message: 'the closed cash' });
    await frame.click('#btn-cash-toggle');
    // The cash session is not even read for a user without the cash right.
    await waitUntil(async () => (await p.toasts()).some((x) => x.includes('Você não tem permissão para ver o caixa.')),
      { message: 'the refusal in words' });
    assert.equal(count("CAIXA_SESSOES WHERE STATUS = 'ABERTO'"), 0);
  });

  test('prices and discounts typed with thousands dots or a third decimal are refused, not read as other amounts', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (30, 'Mão de obra avulsa', 'Serviço', 0, 0, 0, 'UN', 'MO-AVULSA');
COMMIT;
`);
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    const brl = (n) => `R$ ${n.toFixed(2).replace('.', ',')}`;
    const refused = 'Informe um valor válido, de 0 ou mais.';
    const clearToasts = () => frame.evaluate(() => document.querySelectorAll('.toast').forEach((x) => x.remove()));
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    await startNotebookOrder(p, 1);
    let id = null;
    // Three of a service without a price, each time through its price dialog: "1.500" could be
    // R$ 1,50 or fifteen hundred, and "0,125" a total the back end refused on save; an order
    // over a thousand reais is saved with its exact total.
    for (const [typed, price] of [['1.500', null], ['0,125', null], ['1.012,5', 1012.5], ['10', 10]]) {
      if (id) {
        await frame.click(`#os-list-body .btn-visualizar[data-id="${id}"]`);
        await waitUntil(async () => (await p.items()).length === 2, { message: `order ${id} open` });
        await p.editorTab('produtos');
        await frame.click('#os-itens-body .btn-remove-item[data-id="30"]');
        await waitUntil(async () => (await p.items()).length === 1, { message: 'the service removed' });
      }
      await frame.fill('#os-item-busca', '3*MO-AVULSA');
      await frame.press('#os-item-busca', 'Enter');
      await waitUntil(() => frame.isVisible('#os-price-modal'), { message: `the price dialog for ${typed}` });
      await clearToasts();
      await frame.fill('#os-price-value', typed);
      await frame.press('#os-price-value', 'Enter');
      if (price === null) {
        await p.waitToast(refused);
        assert.equal(await frame.isVisible('#os-price-modal'), true, typed);
        await frame.click('#btn-price-cancel');
        assert.equal((await p.items()).length, 1, typed);
        continue;
      }
      await waitUntil(async () => (await p.items()).length === 2, { message: `the service at ${typed}` });
      const channel = id ? 'update-ordem-servico' : 'create-ordem-servico';
      const saves = p.callsOf(channel).length;
      await frame.click('#btn-salvar-os');
      const saved = await waitUntil(() => p.callsOf(channel).slice(saves).find((c) => c.reply), { message: `the order saved at ${typed}` });
      assert.equal(saved.reply.ok?.success, true, JSON.stringify(saved.reply));
      id ??= saved.reply.ok.newOsId;
      const sent = channel === 'create-ordem-servico' ? saved.data : saved.data.osData;
      assert.deepEqual(sent.itens.find((i) => i.id === 30), { id: 30, nome: 'Mão de obra avulsa', quantidade: 3, preco: price, tipo: 'Serviço' });
      assert.deepEqual(rows(`SELECT PRECO_UNITARIO, QUANTIDADE FROM ORDENS_SERVICO_ITENS WHERE ID_OS = ${id} AND ID_PRODUTO = 30`),
        [{ PRECO_UNITARIO: price, QUANTIDADE: 3 }]);
      await waitUntil(async () => (await p.listRows()).some((r) => r[0].startsWith(String(id))), { message: `order ${id} listed` });
    }

    // The discount on the notebook and the three services at R$ 10,00: a refused text is no discount.
    await frame.click(`#os-list-body .btn-visualizar[data-id="${id}"]`);
    await waitUntil(async () => (await p.text('#os-total-geral')) === 'R$ 40,00', { message: `order ${id} open` });
    await p.editorTab('produtos');
    for (const [typed, off] of [['1.500', 0], ['0,125', 0], ['abc', 0], ['-5', 0], ['10', 10], ['12,5', 12.5]]) {
      await frame.fill('#os-desconto', typed);
      assert.equal(await p.text('#os-total-geral'), brl(40 - off), typed);
    }
    // The switch to a percentage writes four decimals; they still read as the same discount.
    await frame.click('#btn-desconto-modo');
    assert.equal(await frame.inputValue('#os-desconto'), '31,2500');
    assert.equal(await p.text('#os-total-geral'), 'R$ 27,50');
    await frame.click('#btn-desconto-modo');
    assert.equal(await frame.inputValue('#os-desconto'), '12,50');
    const updates = p.callsOf('update-ordem-servico').length;
    await frame.click('#btn-salvar-os');
    const saved = await waitUntil(() => p.callsOf('update-ordem-servico').slice(updates).find((c) => c.reply), { message: 'the discount saved' });
    assert.equal(saved.reply.ok?.success, true, JSON.stringify(saved.reply));
    assert.deepEqual(saved.data.osData.totais, { desconto: 12.5, totalGeral: 27.5 });
    assert.deepEqual(rows(`SELECT VALOR_TOTAL, VALOR_DESCONTO FROM ORDENS_SERVICO WHERE ID = ${id}`), [{ VALOR_TOTAL: 27.5, VALOR_DESCONTO: 12.5 }]);
  });

  test('a deposit taken is closed on its reply even when the read after it fails, and recorded once', async (t) => {
    const operator = (await shell.ipc('get-usuario-logado')).ok.id;
    assert.ok((await shell.ipc('abrir-caixa', { valorAbertura: 0, usuarioId: operator })).ok);
    t.after(async () => {
      const [open] = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'");
      if (open) await shell.ipc('fechar-caixa', { sessionId: open.ID, valorInformado: 0, usuarioId: operator });
    });
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open cash' });
    await startNotebookOrder(p, 2);
    const creates = p.callsOf('create-ordem-servico').length;
    await frame.click('#btn-salvar-os');
    const created = await waitUntil(() => p.callsOf('create-ordem-servico').slice(creates).find((c) => c.reply), { message: 'the order saved' });
    const id = created.reply.ok.newOsId;
    await waitUntil(async () => (await p.listRows()).some((r) => r[0].startsWith(String(id))), { message: `order ${id} listed` });
    await frame.click(`#os-list-body .btn-visualizar[data-id="${id}"]`);
    await frame.click('#btn-pagar-entrada');
    await waitUntil(() => frame.isVisible('#os-payment-modal'), { message: 'the deposit dialog' });

    // Only the order's read that follows the deposit is cut: the program has no way to fail that
    // one read on its own, and the deposit, like every other call, still reaches the database.
    let deposited = false;
    let cut = false;
    await p.context.route(`${shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel === 'registrar-entrada-os') deposited = true;
      if (args.channel !== 'get-os-completa-por-id' || !deposited || cut) return route.fallback();
      cut = true;
      return route.abort('connectionreset');
    });
    await frame.fill('#os-pay-dinheiro', '5');
    await frame.click('#btn-pay-confirm');
    await waitUntil(() => frame.isVisible('#os-receipt-modal'), { message: 'the receipt dialog' });
    assert.equal(cut, true);
    assert.equal(await frame.isVisible('#os-payment-modal'), false);
    assert.equal(await p.text('#os-receipt-summary'), 'Entrada de R$ 5,00 registrada. Total pago: R$ 5,00. Saldo restante: R$ 15,00.');
    await p.waitToast('Pagamento registrado, mas não foi possível atualizar os dados da OS. Reabra a OS.');
    assert.equal((await p.toasts()).some((x) => x.startsWith('Erro grave')), false);
    assert.equal(p.callsOf('registrar-entrada-os').length, 1);
    assert.deepEqual(rows(`SELECT METODO, VALOR FROM ORDENS_SERVICO_PAGAMENTOS WHERE ID_OS = ${id}`), [{ METODO: 'DINHEIRO', VALOR: 5 }]);
  });

  // João has two cars and Marta one, registered before any order names them.
  let fleetMade = null;
  const fleet = () => (fleetMade ??= (async () => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, CONTATO) VALUES (60, 'João Frota', '', '(11) 4444-1111');
INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, CONTATO) VALUES (61, 'Marta Frota', '', '(11) 4444-2222');
COMMIT;
`);
    const register = async (clienteId, placa, marca, modelo) => {
      const saved = await shell.ipc('os-vehicles-save', { clienteId, placa, tipoVeiculo: 'CARRO', marca, modelo });
      assert.ok(saved.ok?.id > 0, JSON.stringify(saved));
      return saved.ok.id;
    };
    return {
      uno: await register(60, 'ABC1D23', 'Fiat', 'Uno'),
      gol: await register(60, 'XYZ9K88', 'VW', 'Gol'),
      ka: await register(61, 'MNO4P56', 'Ford', 'Ka'),
    };
  })());

  async function chooseEditorCustomer(p, name) {
    const { frame } = p;
    await p.editorTab('principais');
    await frame.fill('#os-cliente-busca', name);
    const item = `#os-cliente-results li:has-text("${name}") span`;
    await waitUntil(() => frame.$(item), { message: `${name} found` });
    await frame.click(item);
    await waitUntil(async () => (await frame.inputValue('#os-cliente-nome')) === name, { message: `${name} chosen` });
    await p.editorTab('equipamento');
  }

  const vehicleOptions = (frame) => frame.$$eval('#os-veiculos-cliente option', (os) => os.map((o) => o.textContent));

  // A new order for a car of `name`, with that customer's vehicles listed.
  async function startCarOrder(p, name) {
    const { frame } = p;
    await frame.click('.os-tab[data-tab="ordens"]');
    await frame.click('#btn-nova-os');
    await waitUntil(async () => (await p.text('#os-editor-title')).startsWith('Nova Ordem de Serviço Nº: '), { message: 'the new order' });
    await p.editorTab('equipamento');
    await frame.selectOption('#os-tipo-objeto', 'CARRO');
    await chooseEditorCustomer(p, name);
    await waitUntil(async () => (await vehicleOptions(frame)).length > 1, { message: `the vehicles of ${name}` });
  }

  async function saveNewOrder(p) {
    const creates = p.callsOf('create-ordem-servico').length;
    await p.frame.click('#btn-salvar-os');
    const saved = await waitUntil(() => p.callsOf('create-ordem-servico').slice(creates).find((c) => c.reply), { message: 'the order saved' });
    assert.equal(saved.reply.ok?.success, true, JSON.stringify(saved.reply));
    return { id: saved.reply.ok.newOsId, sent: saved.data };
  }

  test('a plate searched after a listed car was chosen is the car saved; the listed car keeps its plate', async (t) => {
    const { uno, gol, ka } = await fleet();
    const register = `SELECT ID, ID_CLIENTE, PLACA, MARCA, MODELO, ATIVO FROM CLIENTES_VEICULOS WHERE ID IN (${uno}, ${gol}, ${ka}) ORDER BY ID`;
    const before = rows(register);
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    // The Gol is in João's list; Marta's Ka is in no list of his, and becomes a car of his own.
    for (const { typed, found, listed, owner } of [
      { typed: 'xyz9k88', found: 'XYZ9K88 (VW GOL)', listed: String(gol), owner: 60 },
      { typed: 'mno-4p56', found: 'MNO4P56 (FORD KA)', listed: '', owner: 60 },
    ]) {
      await startCarOrder(p, 'João Frota');
      await frame.selectOption('#os-veiculos-cliente', String(uno));
      assert.equal(await frame.inputValue('#os-modelo'), 'UNO', typed);
      await frame.fill('#os-placa', typed);
      await frame.click('#btn-buscar-placa');
      await p.waitToast(`Veículo ${found} carregado!`);
      const shown = await frame.inputValue('#os-veiculos-cliente');
      const { id, sent } = await saveNewOrder(p);
      assert.deepEqual(rows(register), before, typed);
      assert.notEqual(sent.veiculo.veiculoId, uno, typed);
      const plate = found.split(' ')[0];
      assert.deepEqual(rows(`SELECT o.PLACA, v.ID_CLIENTE, v.PLACA AS PLACA_CADASTRO, v.ATIVO FROM ORDENS_SERVICO o
        JOIN CLIENTES_VEICULOS v ON v.ID = o.ID_VEICULO WHERE o.ID = ${id}`), [{ PLACA: plate, ID_CLIENTE: owner, PLACA_CADASTRO: plate, ATIVO: 1 }], typed);
      if (listed) assert.deepEqual(rows(`SELECT ID_VEICULO FROM ORDENS_SERVICO WHERE ID = ${id}`), [{ ID_VEICULO: Number(listed) }], typed);
      assert.equal(count(`CLIENTES_VEICULOS WHERE ID_CLIENTE = ${owner} AND PLACA = '${plate}' AND ATIVO = 1`), 1, typed);
      assert.equal(shown, listed, typed);
    }
  });

  test('a car chosen from the list does not follow the order to another customer, nor to an equipment', async (t) => {
    const { uno } = await fleet();
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    for (const { name, change, customer } of [
      // Without a plate the register is not looked at: the order keeps whatever id is sent.
      { name: 'another customer, plate cleared', customer: 61, change: async () => {
        await chooseEditorCustomer(p, 'Marta Frota');
        await waitUntil(async () => (await vehicleOptions(frame)).some((o) => o.startsWith('MNO4P56')), { message: 'the vehicles of Marta' });
        assert.equal(await frame.inputValue('#os-veiculos-cliente'), '');
        await frame.fill('#os-placa', '');
      } },
      { name: 'equipment', customer: 60, change: async () => {
        await frame.selectOption('#os-tipo-objeto', 'EQUIPAMENTO');
        await frame.fill('#os-equipamento', 'scanner');
      } },
    ]) {
      await startCarOrder(p, 'João Frota');
      await frame.selectOption('#os-veiculos-cliente', String(uno));
      await change();
      const { id, sent } = await saveNewOrder(p);
      assert.equal(sent.veiculo.veiculoId, null, name);
      assert.deepEqual(rows(`SELECT ID_CLIENTE, ID_VEICULO FROM ORDENS_SERVICO WHERE ID = ${id}`), [{ ID_CLIENTE: customer, ID_VEICULO: null }], name);
    }
  });

  test('a car chosen from the list in a draft of an order is the car saved when the draft is restored', async (t) => {
    const { uno, gol } = await fleet();
    const register = `SELECT ID, PLACA, MODELO FROM CLIENTES_VEICULOS WHERE ID IN (${uno}, ${gol}) ORDER BY ID`;
    const before = rows(register);
    // A draft an earlier walk left behind would be offered in place of this one.
    assert.equal((await shell.ipc('business-draft-delete', 'os')).ok?.success, true);
    const first = await openOsIn(t, browser, shell);
    await waitUntil(async () => (await first.text('#operator-name')) === 'Operador', { message: 'the operator' });
    await startCarOrder(first, 'João Frota');
    await first.frame.selectOption('#os-veiculos-cliente', String(uno));
    const { id } = await saveNewOrder(first);
    await waitUntil(async () => (await first.listRows()).some((r) => r[0].startsWith(String(id))), { message: 'the order listed' });
    await first.frame.click(`#os-list-body .btn-visualizar[data-id="${id}"]`);
    await waitUntil(async () => (await first.frame.inputValue('#os-veiculos-cliente')) === String(uno), { message: 'the Uno listed as the order\'s' });
    await first.editorTab('equipamento');
    await first.frame.selectOption('#os-veiculos-cliente', String(gol));
    await waitUntil(() => first.callsOf('business-draft-save').some((c) => c.reply && c.data.data.osId === id && c.data.data.creating === false &&
      c.data.data.fields['os-veiculos-cliente'] === String(gol)), { message: 'the Gol drafted' });
    await first.close();

    const p = await openOsIn(t, browser, shell);
    await waitUntil(() => p.frame.isVisible('.business-draft-banner'), { message: 'the draft offered' });
    await p.frame.click('.business-draft-restore');
    await p.waitToast('Rascunho restaurado. Confira os dados antes de salvar.');
    await waitUntil(async () => (await vehicleOptions(p.frame)).length > 1, { message: 'the vehicles of João' });
    const shown = await p.frame.inputValue('#os-veiculos-cliente');
    const updates = p.callsOf('update-ordem-servico').length;
    await p.frame.click('#btn-salvar-os');
    const saved = await waitUntil(() => p.callsOf('update-ordem-servico').slice(updates).find((c) => c.reply), { message: 'the draft saved' });
    assert.equal(saved.reply.ok?.success, true, JSON.stringify(saved.reply));
    assert.deepEqual(rows(register), before);
    assert.deepEqual(rows(`SELECT ID_VEICULO, PLACA FROM ORDENS_SERVICO WHERE ID = ${id}`), [{ ID_VEICULO: gol, PLACA: 'XYZ9K88' }]);
    assert.equal(shown, String(gol));
  });

  test("a customer's vehicles that arrive after another customer was chosen are not listed", async (t) => {
    await fleet();
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    // João's list is held back until Marta's has been delivered; both come from the program.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await p.context.route(`${shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel === 'os-vehicles-list' && args.data?.clienteId === 60) await held;
      return route.fallback();
    });
    await frame.click('#btn-nova-os');
    await waitUntil(async () => (await p.text('#os-editor-title')).startsWith('Nova Ordem de Serviço Nº: '), { message: 'the new order' });
    await p.editorTab('equipamento');
    await frame.selectOption('#os-tipo-objeto', 'CARRO');
    await chooseEditorCustomer(p, 'João Frota');
    await chooseEditorCustomer(p, 'Marta Frota');
    const marta = ['Novo veículo / digitar manualmente...', 'MNO4P56 — FORD KA'];
    await waitUntil(async () => (await vehicleOptions(frame)).join() === marta.join(), { message: 'the vehicles of Marta' });
    release();
    await waitUntil(() => p.callsOf('os-vehicles-list').find((c) => c.data?.clienteId === 60 && c.reply), { message: "João's late list" });
    // An answer set aside leaves nothing to wait for: give the page time to have drawn it.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.deepEqual(await vehicleOptions(frame), marta);
  });
  test('a busy workshop lists 200 open orders at a time, the next ones as the list scrolls', async (t) => {
    const connect = `CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';`;
    runScript(`${connect}
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 230) DO BEGIN
  INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, STATUS, DATA_ENTRADA, VALOR_TOTAL)
    VALUES (900000 + :i, 50, 'Aberta', TIMESTAMP '2026-11-02 09:00:00', 10);
  i = i + 1; END END^
SET TERM ; ^
COMMIT;
`);
    t.after(() => runScript(`${connect}\nDELETE FROM ORDENS_SERVICO WHERE ID > 900000;\nCOMMIT;\n`));
    const whole = (await shell.ipc('get-ordens-servico', {})).ok;
    assert.ok(whole.length >= 230, String(whole.length));
    const p = await openOsIn(t, browser, shell);
    const { frame } = p;
    await waitUntil(async () => (await p.listRows()).length === 200, { message: 'the first page' });
    assert.equal(await frame.$eval('#btn-os-more', (b) => b.hidden), false);
    // An order opened while the list is read: the next page starts below the
    // last one shown, so no order shows twice.
    await runScript(`${connect}\nINSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, STATUS, DATA_ENTRADA, VALOR_TOTAL) VALUES (900500, 50, 'Aberta', TIMESTAMP '2026-11-02 10:00:00', 10);\nCOMMIT;\n`);
    await frame.$eval('#btn-os-more', (b) => b.scrollIntoView());
    await waitUntil(async () => (await p.listRows()).length === whole.length, { message: 'the next page' });
    assert.deepEqual(await frame.$$eval('#os-list-body tr', (rs) => rs.map((r) => r.dataset.id)), whole.map((o) => String(o.ID)));
    assert.equal(await frame.$eval('#btn-os-more', (b) => b.hidden), true);
  });
});
