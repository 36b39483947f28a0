// The back office's finance area on the real program and a database of its
// own: the finance rules ("Taxas e Juros") and the cash book with its
// transfer, text export and income statement ("Livro Caixa"). Every call goes
// to the program; the tables and the exported file are read back.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('finance area of the back office on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  const documents = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-finance-docs-'));

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gfinance', { env: { XDG_DOCUMENTS_DIR: documents } });
    await backend.login(ADMIN_LOGIN);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    fs.rmSync(documents, { recursive: true, force: true });
  });

  test('Taxas e Juros: the save waits for the load, a rate typed "1,5" is stored, five decimals change nothing', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('taxas-juros');
    const f = g.frame;
    await waitUntil(() => f.$eval('#finance-settings-form', (e) => e.getAttribute('data-loaded') === '1').catch(() => false),
      { message: 'the loaded rules' });
    assert.equal(await f.$eval('#btn-finance-settings-save', (b) => b.disabled), false);
    const saveCall = g.callsOf('get-finance-settings')[0];
    assert.ok(saveCall.answeredAt >= saveCall.at, 'the save was enabled only after the load');
    // What is typed reads plain, not in the bold of the caption around it.
    assert.equal(await f.$eval('#fin-debit', (e) => getComputedStyle(e).fontWeight), '400');
    await f.fill('#fin-debit', '1,5');
    await f.fill('#fin-dueDays', '30');
    await f.click('#btn-finance-settings-save');
    await g.waitToast('Taxas e juros salvos.');
    const stored = () => JSON.parse(backend.rows("SELECT CAST(VALOR AS VARCHAR(500)) AS V FROM CONFIGURACOES WHERE CHAVE = 'FIN_RULES'")[0].V);
    assert.deepEqual(stored(), { credit: 0, creditInstallment: 0, debit: 1.5, dueDays: 30, lateRate: 0, lateType: 'simples', purchaseRate: 0 });
    await f.fill('#fin-credit', '1,23456');
    await f.click('#btn-finance-settings-save');
    await g.waitToast('Use até 4 casas decimais.');
    assert.equal(stored().credit, 0);
    // Days are a whole count in a text field: a decimal is refused in words
    // before any call, and "1.000" is a thousand days.
    await f.fill('#fin-credit', '');
    assert.deepEqual(await f.$eval('#fin-dueDays', (e) => [e.type, e.inputMode]), ['text', 'numeric']);
    const saves = g.callsOf('save-finance-settings').length;
    for (const bad of ['30,5', '3651', 'trinta']) {
      await f.fill('#fin-dueDays', bad);
      await f.click('#btn-finance-settings-save');
      await g.waitToast('Informe de 0 a 3650 dias para o vencimento.');
      assert.equal(await f.evaluate(() => document.activeElement.id), 'fin-dueDays');
    }
    assert.equal(g.callsOf('save-finance-settings').length, saves, 'nothing was sent');
    assert.equal(stored().dueDays, 30);
    await f.fill('#fin-dueDays', '1.000');
    await f.click('#btn-finance-settings-save');
    await waitUntil(() => stored().dueDays === 1000, { message: 'a thousand days stored' });
    await g.screenshot('gestao-taxas-juros');
  });

  test('Livro Caixa: two entries, a transfer, the export and the income statement of the same dates', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('livro-caixa');
    const f = g.frame;
    await waitUntil(() => f.$eval('#cb-table', (e) => e.getAttribute('data-loaded') === '1').catch(() => false), { message: 'the book' });
    const today = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const iso = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;

    const entry = async (tipo, valor, historico) => {
      await f.selectOption('#cb-entry-tipo', tipo);
      await f.fill('#cb-entry-valor', valor);
      await f.fill('#cb-entry-historico', historico);
      await f.click('#btn-cb-entry-save');
      await g.waitToast('Lançamento registrado.');
    };
    await entry('ENTRADA', '100,00', 'Venda balcão');
    await entry('SAIDA', '30,00', 'Material de limpeza');
    await f.fill('#cb-tr-destino', 'CONTA_BANCO');
    await f.fill('#cb-tr-valor', '50,00');
    await f.fill('#cb-tr-historico', 'Depósito');
    await f.click('#btn-cb-transfer');
    await g.waitToast('Transferência registrada.');
    assert.deepEqual(backend.rows('SELECT TIPO, VALOR, CONTA_ORIGEM, HISTORICO FROM LIVRO_CAIXA_LANCAMENTOS ORDER BY ID'), [
      { TIPO: 'ENTRADA', VALOR: 100, CONTA_ORIGEM: 'CAIXA_GERAL', HISTORICO: 'Venda balcão' },
      { TIPO: 'SAIDA', VALOR: 30, CONTA_ORIGEM: 'CAIXA_GERAL', HISTORICO: 'Material de limpeza' },
      { TIPO: 'SAIDA', VALOR: 50, CONTA_ORIGEM: 'CAIXA_GERAL', HISTORICO: 'Transferência para CONTA_BANCO - Depósito' },
      { TIPO: 'ENTRADA', VALOR: 50, CONTA_ORIGEM: 'CONTA_BANCO', HISTORICO: 'Transferência de CAIXA_GERAL - Depósito' },
    ]);
    // Each write went with its own request id, kept by the record of operations.
    assert.equal(backend.rows("SELECT COUNT(*) AS N FROM BUSINESS_OPERATIONS WHERE ACTION STARTING WITH 'CASHBOOK_'")[0].N, 3);
    await waitUntil(async () => (await g.text('#cb-balance')) === 'R$ 70,00', { message: 'the balance' });
    assert.equal(await g.text('#cb-total-in'), 'R$ 150,00');
    assert.equal(await g.text('#cb-total-out'), 'R$ 80,00');
    // The book names the transfer's accounts in words, not by their stored codes.
    const shown = await f.$$eval('#cb-rows tr', (rs) => rs.map((r) => [r.children[2].textContent, r.children[3].textContent]));
    for (const row of [['Caixa geral', 'Transferência para Conta banco - Depósito'], ['Conta banco', 'Transferência de Caixa geral - Depósito']])
      assert.ok(shown.some((r) => r[0] === row[0] && r[1] === row[1]), JSON.stringify(shown));
    await f.$eval('#cb-table', (e) => e.scrollIntoView());
    await g.screenshot('gestao-livro-caixa-historico');

    // An emptied date: nothing is asked, the book and its file keep one period.
    const startShown = await g.value('#cb-start');
    await f.fill('#cb-start', '');
    await f.click('#btn-cb-export');
    await g.waitToast('Data inválida. Use o formato dd/mm/aaaa.');
    assert.equal(g.callsOf('finance-cashbook-export-txt').length, 0);
    await f.fill('#cb-start', startShown);
    await f.click('#btn-cb-export');
    await waitUntil(() => g.shown('#cb-export-result'), { message: 'the export note' });
    const note = await g.text('#cb-export-result');
    const start = `${iso.slice(0, 8)}01`.replace(/-/g, '');
    const file = path.join(documents, 'Quintavelor', 'Exportacoes', `livro_caixa_${start}_${iso.replace(/-/g, '')}.txt`);
    assert.equal(note, `4 lançamento(s) exportado(s) para ${file}`);
    const lines = fs.readFileSync(file, 'utf8').split('\r\n');
    assert.equal(lines[2].split(';')[9], '100.00');
    assert.equal(lines[5].split(';')[9], '70.00');

    // The income statement: the transfer is left out, the two entries have no account.
    const dre = (key) => f.$eval(`#dre-rows tr[data-key="${key}"] td.num`, (c) => c.textContent);
    assert.equal(await dre('receitaBruta'), 'R$ 100,00');
    assert.equal(await dre('despesasOperacionais'), 'R$ 30,00');
    assert.equal(await dre('lucroLiquido'), 'R$ 70,00');
    assert.deepEqual(await f.$$eval('#dre-lines tr', (rs) => rs.map((r) => r.children[1].textContent)),
      ['[Livro Caixa] Lançamentos Sem Conta', '[Livro Caixa] Lançamentos Sem Conta']);

    // An amount typed with a thousands separator is stored as typed; a text
    // the reader cannot read, or a zero, is refused on the screen with its
    // reason, and nothing is sent.
    const forms = [
      { channel: 'finance-cashbook-create', box: '#cb-entry-valor', button: '#btn-cb-entry-save',
        refusals: [['doze', 'Valor inválido. Use o formato 1.234,56.'], ['0', 'Informe histórico e valor maior que zero.']],
        fill: async () => { await f.selectOption('#cb-entry-tipo', 'SAIDA'); await f.fill('#cb-entry-historico', 'Aluguel'); },
        stored: [['SAIDA', 1250, 'Aluguel']] },
      { channel: 'finance-cashbook-transfer', box: '#cb-tr-valor', button: '#btn-cb-transfer',
        refusals: [['12,345', 'Use até 2 casas decimais.'], ['0', 'Valor da transferência deve ser maior que zero.']],
        fill: async () => { await f.fill('#cb-tr-destino', 'CONTA_BANCO'); await f.fill('#cb-tr-historico', ''); },
        stored: [['SAIDA', 1250, 'Transferência para CONTA_BANCO'], ['ENTRADA', 1250, 'Transferência recebida de CAIXA_GERAL']] },
    ];
    for (const form of forms) {
      const last = backend.rows('SELECT MAX(ID) AS M FROM LIVRO_CAIXA_LANCAMENTOS')[0].M;
      const sent = g.callsOf(form.channel).length;
      await form.fill();
      for (const [typed, refused] of form.refusals) {
        await f.fill(form.box, typed);
        await f.click(form.button);
        await g.waitToast(refused);
      }
      assert.equal(g.callsOf(form.channel).length, sent, `${form.channel}: nothing sent`);
      await f.fill(form.box, '1.250,00');
      await f.click(form.button);
      const made = () => backend.rows(`SELECT TIPO, VALOR, HISTORICO FROM LIVRO_CAIXA_LANCAMENTOS WHERE ID > ${last} ORDER BY ID`)
        .map((r) => [r.TIPO.trim(), r.VALOR, r.HISTORICO.trim()]);
      await waitUntil(() => made().length === form.stored.length, { message: `${form.channel}: 1.250,00 stored` });
      assert.deepEqual(made(), form.stored);
    }
    await g.screenshot('gestao-livro-caixa');
  });
});
