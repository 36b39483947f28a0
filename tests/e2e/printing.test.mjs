// Printing on the real program and a database of its own, with a private CUPS
// scheduler whose raw queues deliver to capture listeners here: the cashier's
// receipt after a sale (to the thermal printer, as a page the bridge prints
// when nothing is routed, and unasked when the checkout says so) and the
// printer settings of the back office. Every call goes to the program.
// The desktop's file opener is a stand-in on the program's PATH, so that a
// saved PDF opens nothing on this machine.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, spyOnPrints } from './support/browser.mjs';
import { cupsMissing, captureListener, privateCups } from './support/cups.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, ARTIFACTS, gestaoBackend, openGestaoAs, recordViolations } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const noCups = cupsMissing();
const CASHIER = Object.freeze({ nome: 'Marta Caixa', senha: 'caixa123' });
const hex = (buffer) => Array.from(buffer, (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(' ');

describe('printing on the real back end', { skip: noDatabase || noCups || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let cups;
  let receipts;
  let other;
  let work;
  const sql = (script) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);
  const setting = (key) => backend.rows(`SELECT CAST(VALOR AS VARCHAR(8000)) AS V FROM CONFIGURACOES WHERE CHAVE = '${key}'`)[0]?.V;

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-print-'));
    mkdirSync(path.join(work, 'bin'));
    writeFileSync(path.join(work, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${work}/opened.txt'\n`);
    chmodSync(path.join(work, 'bin', 'xdg-open'), 0o755);
    cups = await privateCups();
    receipts = await captureListener();
    other = await captureListener();
    cups.addRawQueue('caixa1', receipts.port, 'Impressora do balcão');
    cups.addRawQueue('escritorio', other.port);
    backend = await gestaoBackend('print', {
      env: { ...cups.env, PATH: `${path.join(work, 'bin')}:${process.env.PATH}`, XDG_DOCUMENTS_DIR: path.join(work, 'docs') },
    });
    await backend.createUser({ ...CASHIER, privilegio: 'Caixa', permFinanceiro: true,
      permissoes: { pdv: { vendas: true, abrir_fechar_caixa: true } } });
    sql(`INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 5, 'UN', '7891000100103');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (11, 'Queijo', 'Produto', 20.00, 12.00, 3.000, 'KG');
INSERT INTO PIX_LOCAL_CONFIG (ID, ATIVO, TIPO_CHAVE, CHAVE_PIX, NOME_RECEBEDOR, CIDADE_RECEBEDOR, TXID_PREFIXO)
  VALUES (1, 1, 'CNPJ', '11222333000181', 'Minha Loja Ltda', 'Sao Paulo', 'QUINTV');`);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await receipts?.close();
    await other?.close();
    await cups?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // The point of sale as the cashier, its prints counted in every frame.
  async function openPdv(t) {
    await backend.login(CASHIER);
    const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations], [spyOnPrints]] });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply) && s.callsOf('pdv-config-get').some((c) => c.reply),
      { message: 'the cash session and the checkout settings' });
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
    const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
    const waitToast = (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` });
    const prints = () => frame.evaluate(() => window.__prints.map((p) => p.html));
    return { ...s, frame, text, shown, toasts, waitToast, prints };
  }

  // The main road's sale: three notebooks and half a kilo of cheese, 50,00 in cash.
  async function sell(p) {
    const { frame } = p;
    if ((await p.text('#cash-status')) !== 'CAIXA ABERTO') {
      await frame.click('#btn-open-cash');
      await frame.fill('#cash-open-value', '100,00');
      await frame.press('#cash-open-value', 'Enter');
      await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    }
    for (let n = 0; n < 3; n += 1) {
      await frame.fill('#product-search', '7891000100103');
      await frame.press('#product-search', 'Enter');
      await waitUntil(() => frame.$$eval('#cart-body tr', (r, want) => r.length === 1 && r[0].children[3].textContent === want, String(n + 1)),
        { message: `notebook ${n + 1}` });
    }
    await frame.fill('#product-search', 'Queijo');
    await waitUntil(() => frame.$$eval('#search-results li', (l) => l.length === 1), { message: 'the suggestion' });
    await frame.press('#product-search', 'Enter');
    await waitUntil(() => p.shown('quantity-modal'), { message: 'the weight dialog' });
    await frame.fill('#quantity-input', '0,500');
    await frame.press('#quantity-input', 'Enter');
    await waitUntil(async () => (await p.text('#total-value')) === 'R$ 39,97', { message: 'the total' });
    await p.page.keyboard.press('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-dinheiro', '50,00');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the after-sale dialog' });
    return p.text('#post-sale-id');
  }

  const saleRows = () => ({
    vendas: backend.rows('SELECT ID, STATUS, VALOR_TOTAL FROM VENDAS ORDER BY ID'),
    itens: backend.count('VENDA_ITENS'),
    estoque: backend.rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE ORDER BY ID'),
  });

  test('a manager routes the receipts to the capture printer, tests it and removes a second one', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('impressora');
    await waitUntil(() => g.callsOf('get-system-printers').some((c) => c.reply) && g.shown('#printer-cards'), { message: 'the printer panel' });
    assert.deepEqual(g.callsOf('get-system-printers')[0].reply.ok.map((p) => p.name), ['caixa1', 'escritorio']);
    // The reply is recorded as it leaves the program; the page draws the cards a moment later.
    await waitUntil(async () => /Nenhuma impressora configurada/.test(await g.text('#printer-cards')), { message: 'the empty printer list' });

    // The first printer: the receipts, on an 80 mm roll.
    await g.click('#btn-printer-add');
    assert.equal(await g.shown('#printer-modal'), true);
    assert.deepEqual(await g.frame.$$eval('#printer-name option', (os) => os.map((o) => o.textContent)),
      ['-- Selecione a impressora instalada no sistema --', 'caixa1', 'escritorio']);
    await g.click('#btn-printer-save');
    assert.equal(await g.text('#printer-modal-message'), 'Selecione uma impressora instalada no sistema.');
    await g.frame.selectOption('#printer-name', 'caixa1');
    assert.equal(await g.value('#printer-alias'), 'caixa1');
    await g.frame.fill('#printer-alias', 'Caixa 1');
    assert.equal(await g.value('#printer-paper'), '80mm');
    assert.equal(await g.frame.$eval('#printer-silent', (c) => c.checked), true);
    await g.frame.check('#printer-kind-RECIBO_VENDA');
    await g.click('#btn-printer-save');
    await g.waitToast('Configurações da impressora salvas com sucesso!');
    assert.equal(await g.shown('#printer-modal'), false);
    const stored = JSON.parse(setting('PRINTER_ROUTING_JSON'));
    assert.equal(stored.length, 1);
    assert.match(stored[0].id, /^printer-[0-9a-z]+-[0-9a-z]{5}$/);
    assert.deepEqual({ ...stored[0], id: undefined },
      { id: undefined, name: 'caixa1', alias: 'Caixa 1', paper: '80mm', silent: true, modules: ['RECIBO_VENDA'] });
    assert.equal(setting('IMPRESSORA_RECIBO'), 'caixa1');
    const card = await g.frame.$eval('.printer-card', (c) => c.innerText);
    for (const piece of ['Caixa 1', 'caixa1', 'Bobina Térmica 80mm', 'Silenciosa', 'Recibo / Comprovante de Venda']) assert.ok(card.includes(piece), piece);

    // A second printer cannot take the receipts any more.
    await g.click('#btn-printer-add');
    assert.equal(await g.frame.$eval('#printer-kind-RECIBO_VENDA', (c) => c.disabled), true);
    // The padlock is drawn, not typed: no font is needed for it.
    assert.deepEqual(await g.frame.$eval('#printer-kind-RECIBO_VENDA', (c) => {
      const owner = c.closest('label').querySelector('.printer-kind-owner');
      return [owner.textContent, owner.querySelectorAll('svg[aria-hidden="true"]').length];
    }), ['Já em uso por: Caixa 1', 1]);
    await g.frame.selectOption('#printer-name', 'escritorio');
    await g.frame.selectOption('#printer-paper', 'a4');
    await g.frame.check('#printer-kind-RELATORIO_GERENCIAL');
    await g.screenshot('gestao-printer-dialog');
    await g.click('#btn-printer-save');
    await waitUntil(async () => (await g.frame.$$('.printer-card')).length === 2, { message: 'the second card' });
    assert.deepEqual(JSON.parse(setting('PRINTER_ROUTING_JSON')).map((e) => [e.name, e.alias, e.paper, e.modules]),
      [['caixa1', 'Caixa 1', '80mm', ['RECIBO_VENDA']], ['escritorio', 'escritorio', 'a4', ['RELATORIO_GERENCIAL']]]);
    assert.match(await g.frame.$eval('.printer-card:nth-child(2)', (c) => c.innerText), /Padrão A4/);
    await g.screenshot('gestao-printers');

    // "Testar" puts the test page on the capture printer.
    receipts.clear();
    await g.click('.printer-card:nth-child(1) [data-action="test"]');
    await g.waitToast('Enviando página de teste para Caixa 1...');
    await g.waitToast('Página de teste enviada com sucesso!');
    await waitUntil(() => receipts.jobs.length === 1, { message: 'the test page at the printer', timeoutMs: 20_000 });
    const page = receipts.jobs[0].toString('utf8');
    assert.ok(page.startsWith(`${'='.repeat(40)}\r\nQUINTAVELOR - TESTE DE IMPRESSAO\r\n`), page);
    assert.match(page, /\r\nImpressora: caixa1\r\nIdentificacao: Caixa 1\r\nFormato: 80mm\r\n/);

    // Removing the second frees its kinds; the older setting stays.
    await g.click('.printer-card:nth-child(2) [data-action="remove"]');
    await waitUntil(() => g.shown('#gestao-confirm-modal'), { message: 'the removal question' });
    assert.equal(await g.frame.$eval('#gestao-confirm-text', (e) => e.textContent),
      'Deseja realmente remover a impressora "escritorio"?\nOs módulos de impressão associados ficarão livres para serem atribuídos a outra impressora.');
    // The second sentence is drawn on a line of its own, not run into the first.
    assert.match(await g.frame.$eval('#gestao-confirm-text', (e) => e.innerText), /"escritorio"\?\nOs módulos/);
    await g.click('#gestao-confirm-yes');
    await g.waitToast('Impressora removida com sucesso.');
    assert.deepEqual(JSON.parse(setting('PRINTER_ROUTING_JSON')).map((e) => e.name), ['caixa1']);
    assert.equal(setting('IMPRESSORA_RECIBO'), 'caixa1');

    // Without a stored list the panel starts from the older settings: one
    // entry per printer (the same name in another case counts as the same).
    sql(`DELETE FROM CONFIGURACOES WHERE CHAVE = 'PRINTER_ROUTING_JSON';
UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('IMPRESSORA_CUPOM', ' CAIXA1 ') MATCHING (CHAVE);
UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('IMPRESSORA_ETIQUETAS', 'escritorio') MATCHING (CHAVE);`);
    await g.open('usuarios');
    await g.open('impressora');
    await waitUntil(async () => (await g.frame.$$eval('.printer-card-alias', (a) => a.map((x) => x.textContent))).join('|') ===
      'Impressora de Recibos|Impressora de Etiquetas', { message: 'the cards of the older settings' });
    assert.deepEqual(await g.frame.$$eval('.printer-card-kinds', (ls) => ls.map((l) => l.innerText.split('\n'))),
      [['Recibo / Comprovante de Venda', 'DANFE NFC-e (Cupom Fiscal)'], ['Etiquetas de Produtos e Código de Barras']]);
    // Editing one stores the whole list for the first time.
    await g.click('.printer-card:nth-child(1) [data-action="edit"]');
    assert.equal(await g.value('#printer-name'), 'caixa1');
    assert.equal(await g.value('#printer-alias'), 'Impressora de Recibos');
    await g.frame.selectOption('#printer-paper', '58mm');
    await g.click('#btn-printer-save');
    await g.waitToast('Configurações da impressora salvas com sucesso!');
    assert.deepEqual(JSON.parse(setting('PRINTER_ROUTING_JSON')).map((e) => [e.name, e.alias, e.paper, e.silent, e.modules]), [
      ['caixa1', 'Impressora de Recibos', '58mm', true, ['RECIBO_VENDA', 'DANFCE_NFCE']],
      ['escritorio', 'Impressora de Etiquetas', '80mm', true, ['ETIQUETA_PRODUTO']],
    ]);
    assert.deepEqual([setting('IMPRESSORA_RECIBO'), setting('IMPRESSORA_CUPOM'), setting('IMPRESSORA_ETIQUETAS')], ['caixa1', 'caixa1', 'escritorio']);
    sql(`DELETE FROM CONFIGURACOES WHERE CHAVE IN ('PRINTER_ROUTING_JSON', 'IMPRESSORA_RECIBO', 'IMPRESSORA_CUPOM', 'IMPRESSORA_ETIQUETAS');`);
    assert.deepEqual(await g.violations(), []);
  });

  test('the cashier prints the receipt of the main road sale: to the thermal printer, as a page without a route, unasked when set', async (t) => {
    // The receipt printer as the settings panel leaves it (the panel's own walk comes next).
    const routing = JSON.stringify([{ id: 'printer-t1', name: 'caixa1', alias: 'Caixa 1', paper: '80mm', silent: true, modules: ['RECIBO_VENDA'] }]);
    sql(`UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('PRINTER_ROUTING_JSON', '${routing}') MATCHING (CHAVE);`);
    receipts.clear();
    const p = await openPdv(t);
    const saleId = await sell(p);
    assert.equal(saleId, '1');
    const before = saleRows();

    await p.frame.click('#btn-print-receipt');
    await p.waitToast('A enviar para a impressora...');
    await waitUntil(() => receipts.jobs.length === 1, { message: 'the receipt at the printer', timeoutMs: 20_000 });
    const job = receipts.jobs[0];
    // The printer may hold the job before the page has the reply.
    await p.waitToast("Comprovante de venda enviado para 'caixa1'.");
    const reply = p.callsOf('handle-print-receipt')[0].reply.ok;
    assert.deepEqual([reply.mode, reply.printed, reply.printerName, reply.bytesSent], ['ESC_POS_RAW', true, 'caixa1', job.length]);
    // What was printed is the sale the database holds, read back for the receipt.
    assert.deepEqual(p.callsOf('handle-print-receipt')[0].data.venda, p.callsOf('get-detalhes-venda')[0].reply.ok.saleData.venda);
    assert.equal(hex(job.subarray(0, 2)), '1B 40');
    assert.equal(hex(job.subarray(job.length - 4)), '1D 56 42 00');
    const text = job.toString('latin1');
    assert.match(text, /COMPROVANTE DE VENDA #1\n/);
    assert.match(text, /\nCaderno\n {9}3 x R\$ {5}9,99 = R\$ {5}29,97\n/);
    assert.match(text, /\nQueijo\n {5}0,500 x R\$ {4}20,00 = R\$ {5}10,00\n/);
    assert.match(text, /TOTAL A PAGAR: {12}R\$ {6}39,97\n/);
    // The cash row is stored net of the change: the receipt shows what was handed over and what went back.
    assert.match(text, / {2}Dinheiro {15}R\$ {6}50,00\nTroco: {20}R\$ {6}10,03\n/);
    assert.deepEqual(await p.prints(), [], 'a thermal print leaves nothing for the screen to print');

    // Saved as a PDF under the sale's number.
    await p.frame.click('#btn-save-receipt-pdf');
    await waitUntil(() => p.callsOf('handle-save-receipt-pdf').some((c) => c.reply), { message: 'the PDF', timeoutMs: 60_000 });
    const saved = p.callsOf('handle-save-receipt-pdf')[0].reply.ok;
    assert.match(saved.path, new RegExp(`^${path.join(work, 'docs', 'Quintavelor', 'PDFs')}/venda_1_\\d{8}_\\d{6}\\.pdf$`));
    assert.ok(existsSync(saved.path));
    await p.waitToast(`Comprovante salvo em: ${saved.path}`);
    await waitUntil(() => existsSync(path.join(work, 'opened.txt')), { message: 'the saved file opened' });
    assert.equal(readFileSync(path.join(work, 'opened.txt'), 'utf8'), `${saved.path}\n`);

    // Nothing routed: the page comes back and the bridge prints it in the point of sale's frame.
    sql(`DELETE FROM CONFIGURACOES WHERE CHAVE IN ('PRINTER_ROUTING_JSON', 'IMPRESSORA_RECIBO');`);
    await p.frame.click('#btn-print-receipt');
    await waitUntil(async () => (await p.prints()).length === 1, { message: 'the page printed by the bridge' });
    const page = (await p.prints())[0];
    assert.match(page, /<td>Caderno<\/td>/);
    assert.match(page, /<td>Queijo<\/td>/);
    assert.match(page, /<span>Total:<\/span><span>R\$ 39,97<\/span>/);
    assert.equal(p.callsOf('handle-print-receipt')[1].reply.ok.mode, 'HTML_PREVIEW');
    assert.equal(receipts.jobs.length, 1);
    mkdirSync(ARTIFACTS, { recursive: true });
    await p.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-after-sale-receipt.png') });

    // The reprint from the history's details.
    await p.frame.click('#btn-new-sale');
    await waitUntil(async () => !(await p.shown('post-sale-modal')), { message: 'the after-sale dialog closed' });
    sql(`UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('PRINTER_ROUTING_JSON', '${routing}') MATCHING (CHAVE);`);
    await p.page.keyboard.press('F8');
    await waitUntil(() => p.frame.$$eval('#sales-history-body tr', (r) => r.length === 1), { message: 'the history row' });
    await p.frame.click('#sales-history-body button');
    await waitUntil(() => p.shown('sale-details-modal'), { message: 'the details' });
    await p.frame.click('#btn-reprint-receipt');
    await waitUntil(() => receipts.jobs.length === 2, { message: 'the reprint at the printer', timeoutMs: 20_000 });
    // The change is known only as the sale ends: a reprint shows the cash the sale kept.
    assert.equal(receipts.jobs[1].toString('latin1'),
      text.replace(/ {2}Dinheiro {15}R\$ {6}50,00\nTroco: {20}R\$ {6}10,03\n/, `  Dinheiro${' '.repeat(15)}R$ ${' '.repeat(5)}39,97\n`));
    assert.deepEqual(saleRows(), before, 'printing changes no sale row');
  });

  test('with IMPRIMIR_RECIBO_AUTO on the receipt prints as the sale ends, unasked', async (t) => {
    await backend.login(ADMIN_LOGIN);
    const saved = await backend.shell.ipc('pdv-config-save', { imprimirReciboAuto: true });
    assert.ok(saved.ok, JSON.stringify(saved));
    receipts.clear();
    const p = await openPdv(t);
    assert.equal(p.callsOf('pdv-config-get')[0].reply.ok.IMPRIMIR_RECIBO_AUTO, 1);
    const saleId = await sell(p);
    await waitUntil(() => receipts.jobs.length === 1, { message: 'the receipt printed unasked', timeoutMs: 20_000 });
    assert.match(receipts.jobs[0].toString('latin1'), new RegExp(`COMPROVANTE DE VENDA #${saleId}\\n`));
    assert.equal(p.callsOf('handle-print-receipt').length, 1);
    await backend.login(ADMIN_LOGIN);
    await backend.shell.ipc('pdv-config-save', { imprimirReciboAuto: false });
  });
  test('an account received at the register prints its receipt: one line "Recebimento: " and the title', async (t) => {
    sql(`INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (31, 'Maria Aparecida', '11988887777');`);
    await backend.login(ADMIN_LOGIN);
    const made = await backend.shell.ipc('db-create-conta-receber', {
      descricao: 'Parcela 2/3', id_cliente: 31, valor_total: 45.5, data_vencimento: '2099-01-10', requestId: '21111111-2222-4333-8444-555555555555', motivo: '',
    });
    assert.equal(made.ok?.success, true, JSON.stringify(made));
    const routing = JSON.stringify([{ id: 'printer-t1', name: 'caixa1', alias: 'Caixa 1', paper: '80mm', silent: true, modules: ['RECIBO_VENDA'] }]);
    sql(`UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('PRINTER_ROUTING_JSON', '${routing}') MATCHING (CHAVE);`);
    receipts.clear();
    const p = await openPdv(t);
    const { frame } = p;
    if ((await p.text('#cash-status')) !== 'CAIXA ABERTO') {
      await frame.click('#btn-open-cash');
      await frame.fill('#cash-open-value', '100,00');
      await frame.press('#cash-open-value', 'Enter');
      await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    }
    await p.page.keyboard.press('F9');
    await waitUntil(() => p.shown('other-commands-modal'), { message: 'the other commands' });
    await frame.click('#btn-receive-account');
    await waitUntil(() => frame.$(`#pdv-cr-rows tr[data-id="${made.ok.ID}"]`).then(Boolean), { message: 'the open title' });
    await frame.click(`#pdv-cr-rows tr[data-id="${made.ok.ID}"] [data-action="receive"]`);
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-dinheiro', '20,00');
    await frame.fill('#pay-pix', '25,50');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the receipt done' });
    assert.equal(await p.text('#post-sale-id'), 'Recebimento: Parcela 2/3');
    const rows = saleRows();

    await frame.click('#btn-print-receipt');
    await waitUntil(() => receipts.jobs.length === 1, { message: 'the receipt at the printer', timeoutMs: 20_000 });
    const text = receipts.jobs[0].toString('latin1');
    assert.match(text, /\nRecebimento: Parcela 2\/3\n {9}1 x R\$ {4}45,50 = R\$ {5}45,50\n/);
    assert.match(text, /TOTAL A PAGAR: {12}R\$ {6}45,50\n/);
    assert.match(text, / {2}Dinheiro {15}R\$ {6}20,00\n/);
    assert.match(text, / {2}PIX {20}R\$ {6}25,50\n/);
    assert.match(text, /Maria Aparecida/);
    await p.waitToast("Comprovante de venda enviado para 'caixa1'.");
    assert.deepEqual(saleRows(), rows, 'the receipt writes no sale');
    assert.equal(p.callsOf('get-detalhes-venda').length, 0, 'no sale is read back for an account receipt');
    sql(`DELETE FROM CONFIGURACOES WHERE CHAVE = 'PRINTER_ROUTING_JSON';`);
  });

  test('the cash session prints its opening, a withdrawal and its closing: to the thermal printer when routed, as pages otherwise', async (t) => {
    const routing = JSON.stringify([{ id: 'printer-t1', name: 'caixa1', alias: 'Caixa 1', paper: '80mm', silent: true,
      modules: ['MOVIMENTACAO_CAIXA', 'FECHAMENTO_CAIXA'] }]);
    sql(`UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('PRINTER_ROUTING_JSON', '${routing}') MATCHING (CHAVE);`);
    receipts.clear();
    const p = await openPdv(t);
    const { frame } = p;
    const cashRows = () => ({
      sessoes: backend.rows('SELECT * FROM CAIXA_SESSOES ORDER BY ID'),
      movimentos: backend.rows('SELECT * FROM CAIXA_MOVIMENTACOES ORDER BY ID'),
    });
    // The earlier walks' sales may have left a session open; the opening is printed when this walk opens one.
    const prior = receipts.jobs.length;
    if ((await p.text('#cash-status')) !== 'CAIXA ABERTO') {
      await frame.click('#btn-open-cash');
      await frame.fill('#cash-open-value', '100,00');
      await frame.check('#cash-open-print');
      await frame.press('#cash-open-value', 'Enter');
      await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
      await waitUntil(() => receipts.jobs.length === prior + 1, { message: 'the opening at the printer', timeoutMs: 20_000 });
      const opening = receipts.jobs[prior].toString('latin1');
      assert.match(opening, /MOVIMENTACAO - ABERTURA DE CAIXA/);
      assert.match(opening, /Valor: R\$ 100,00/);
    }

    // A withdrawal, printed from the after-movement dialog.
    await frame.click('#btn-sangria');
    await waitUntil(() => p.shown('sangria-modal'), { message: 'the withdrawal dialog' });
    await frame.fill('#sangria-value', '20,00');
    await frame.fill('#sangria-note', 'troco do banco');
    await frame.click('#btn-sangria-confirm');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the after-movement dialog' });
    const beforeWithdrawal = receipts.jobs.length;
    await frame.click('#btn-movement-print');
    await waitUntil(() => receipts.jobs.length === beforeWithdrawal + 1, { message: 'the withdrawal at the printer', timeoutMs: 20_000 });
    const withdrawal = receipts.jobs[beforeWithdrawal].toString('latin1');
    assert.match(withdrawal, /SANGRIA/);
    assert.match(withdrawal, /20,00/);
    assert.deepEqual(await p.prints(), [], 'a thermal print leaves nothing for the screen to print');

    // Without a route the same button gives the page, and the screen prints it.
    sql(`DELETE FROM CONFIGURACOES WHERE CHAVE = 'PRINTER_ROUTING_JSON';`);
    const rows = cashRows();
    await frame.click('#btn-movement-print');
    await waitUntil(async () => (await p.prints()).length === 1, { message: 'the withdrawal page printed' });
    assert.match((await p.prints())[0], /SANGRIA/);
    assert.equal(receipts.jobs.length, beforeWithdrawal + 1);
    assert.deepEqual(cashRows(), rows, 'printing changes no cash row');
    mkdirSync(ARTIFACTS, { recursive: true });
    await p.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-cash-receipt-page.png') });
    await frame.click('#btn-movement-close');

    // The closing, routed again, printed as it is confirmed.
    sql(`UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('PRINTER_ROUTING_JSON', '${routing}') MATCHING (CHAVE);`);
    const beforeClosing = receipts.jobs.length;
    await frame.click('#btn-close-cash');
    await waitUntil(() => p.shown('cash-session-modal'), { message: 'the closing dialog' });
    const session = backend.rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")[0].ID;
    const details = await backend.shell.ipc('get-detalhes-fechamento', session);
    // The drawer's expected cash, computed here from the closing details.
    const { resumo } = details.ok;
    const cash = resumo.pagamentos.filter((m) => m.METODO === 'DINHEIRO').reduce((sum, m) => sum + m.TOTAL, 0);
    const expected = Math.round((resumo.sessao.VALOR_ABERTURA + cash + resumo.totalSuprimento - resumo.totalSangria) * 100) / 100;
    await frame.check('#cash-close-print');
    // The expected amount counted: no difference, so no question before the closing.
    await frame.fill('#cash-close-value', expected.toFixed(2).replace('.', ','));
    await frame.press('#cash-close-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) !== 'CAIXA ABERTO', { message: 'the closed session' });
    await waitUntil(() => receipts.jobs.length === beforeClosing + 1, { message: 'the closing at the printer', timeoutMs: 20_000 });
    assert.match(receipts.jobs[beforeClosing].toString('latin1'), new RegExp(`FECHAMENTO DE CAIXA #${session}`));
    sql(`DELETE FROM CONFIGURACOES WHERE CHAVE = 'PRINTER_ROUTING_JSON';`);
  });
});
