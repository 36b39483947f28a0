// The back office's bank, cheque and card tabs on the real program and a
// database of its own: two accounts and a transfer, the Latin-1 statement
// chosen in the file field and imported twice, the automatic reconciliation
// against a pending payable, the XML form, a UTF-8 file whose header also
// names windows-1252 and a file without a header whose bytes are
// windows-1252; a cheque, its status and a status change refused; an
// acquirer, a card receivable and the acquirer's statement. Every call goes
// to the program; the tables are read back.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const OFX = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'ofx');

describe('bank, cheque and card tabs of the back office on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-banking-'));

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gbanking');
    await backend.login(ADMIN_LOGIN);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  const loaded = (f, id) => waitUntil(() => f.$eval(`#tab-content-${id}`, (e) => e.getAttribute('data-loaded') === '1').catch(() => false),
    { message: `the ${id} tab` });
  // Waits for the tab drawn again after a write: its rows, not only the reply.
  const rowsOf = (f, body) => f.$$eval(`#${body} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));

  test('Bancos & OFX: accounts, a transfer, the Latin-1 statement twice, the reconciliation', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('bancos-ofx');
    const f = g.frame;
    await loaded(f, 'bancos-ofx');
    assert.deepEqual(await rowsOf(f, 'bank-rows'), [['Nenhuma conta bancária cadastrada.']]);

    // Without an account the import has nowhere to go.
    await f.fill('#ofx-content', fs.readFileSync(path.join(OFX, 'statement-v2.ofx'), 'utf8'));
    await g.press('#btn-ofx-import');
    await g.waitToast('Selecione a conta bancária.');

    const account = async (nome, codigo, saldo) => {
      await f.fill('#bank-nome', nome);
      await f.fill('#bank-codigo', codigo);
      await f.fill('#bank-agencia', '0001');
      await f.fill('#bank-conta', `${codigo}-9`);
      await f.fill('#bank-saldo', saldo);
      await f.click('#btn-bank-save');
      await g.waitToast('Conta bancária salva!');
      await waitUntil(async () => (await rowsOf(f, 'bank-rows')).some((r) => r[0] === nome), { message: `the account ${nome}` });
    };
    await account('Banco Ágil', '341', '500.00');
    await account('Caixa Econômica', '104', '20.5');
    assert.equal(await g.text('#bank-count'), '2');
    assert.equal(await g.text('#bank-total'), 'R$ 520,50');

    // Both pickers on one account: refused before anything is written.
    await f.selectOption('#transfer-origem', { label: 'Banco Ágil (341 Ag: 0001 CC: 341-9)' });
    await f.selectOption('#transfer-destino', { label: 'Banco Ágil (341 Ag: 0001 CC: 341-9)' });
    await f.fill('#transfer-valor', '100.00');
    await g.press('#btn-transfer');
    await g.waitToast('Selecione contas bancárias diferentes.');
    await f.selectOption('#transfer-destino', { label: 'Caixa Econômica (104 Ag: 0001 CC: 104-9)' });
    await f.fill('#transfer-obs', 'Reserva');
    await g.press('#btn-transfer');
    await g.waitToast('Transferência bancária efetuada!');
    await waitUntil(async () => (await g.text('#bank-total')) === 'R$ 520,50' &&
      (await rowsOf(f, 'bank-rows')).some((r) => r[0] === 'Caixa Econômica' && r[4] === 'R$ 120,50'), { message: 'the moved balances' });
    assert.deepEqual(backend.rows('SELECT NOME, SALDO_ATUAL FROM CONTAS_BANCARIAS ORDER BY ID'),
      [{ NOME: 'Banco Ágil', SALDO_ATUAL: 400 }, { NOME: 'Caixa Econômica', SALDO_ATUAL: 120.5 }]);
    assert.deepEqual(backend.rows('SELECT VALOR, OBSERVACAO FROM BANCO_TRANSFERENCIAS'), [{ VALOR: 100, OBSERVACAO: 'Reserva' }]);

    // A pending payable of the statement's debit.
    const created = await backend.shell.ipc('db-create-conta-pagar', { descricao: 'Distribuidora', valor: 150.01, data_vencimento: '2025-01-10', requestId: 'banking-walk-payable-0001' });
    assert.equal(created.ok?.success, true, JSON.stringify(created));
    const payable = backend.rows('SELECT ID FROM CONTAS_PAGAR')[0].ID;

    // The Latin-1 statement into the second account, chosen in the file field
    // (pasted text is replaced by the file's).
    await f.selectOption('#ofx-bank', { label: 'Caixa Econômica (104 Ag: 0001 CC: 104-9)' });
    const importFile = async () => {
      await f.fill('#ofx-content', 'texto colado');
      await f.setInputFiles('#ofx-file', path.join(OFX, 'statement-latin1.ofx'));
      await waitUntil(() => f.$eval('#ofx-content', (e) => e.value.includes('<STMTTRN>')), { message: 'the file in the text box' });
      await g.press('#btn-ofx-import');
    };
    await importFile();
    await g.waitToast('OFX importado: 2 novos, 0 duplicados.');
    await waitUntil(async () => (await rowsOf(f, 'ofx-rows')).length === 2 && (await f.$eval('#ofx-bank', (s) => s.selectedOptions[0].text)).startsWith('Caixa'),
      { message: 'the statement lines' });
    assert.deepEqual(await rowsOf(f, 'ofx-rows'), [
      ['12/01/2025', 'Caixa Econômica', 'Crédito', 'Depósito Açougue Pão', 'R$ 200,00', 'Pendente'],
      ['10/01/2025', 'Caixa Econômica', 'Débito', 'Pagamento à Distribuidora São João', 'R$ 150,00', 'Pendente'],
    ]);
    await importFile();
    await g.waitToast('OFX importado: 0 novos, 2 duplicados.');
    // 120.50 + 200 - 150 = 170.50
    assert.deepEqual(backend.rows('SELECT SALDO_ATUAL FROM CONTAS_BANCARIAS ORDER BY ID'), [{ SALDO_ATUAL: 400 }, { SALDO_ATUAL: 170.5 }]);
    assert.deepEqual(backend.rows('SELECT DESCRICAO FROM BANCO_EXTRATOS ORDER BY ID'),
      [{ DESCRICAO: 'Pagamento à Distribuidora São João' }, { DESCRICAO: 'Depósito Açougue Pão' }]);

    await waitUntil(async () => (await rowsOf(f, 'ofx-rows')).length === 2, { message: 'the redrawn statement' });
    await g.press('#btn-ofx-reconcile');
    await g.waitToast('Conciliação concluída: 1 título(s) conciliado(s).');
    await waitUntil(async () => (await rowsOf(f, 'ofx-rows'))[1]?.[5] === `Conciliado (Conta a pagar #${payable})`,
      { message: 'the reconciled line' });
    assert.deepEqual(backend.rows(`SELECT STATUS FROM CONTAS_PAGAR WHERE ID = ${payable}`), [{ STATUS: 'PAGO' }]);
    assert.deepEqual(backend.rows('SELECT SALDO_ATUAL FROM CONTAS_BANCARIAS ORDER BY ID'), [{ SALDO_ATUAL: 400 }, { SALDO_ATUAL: 170.5 }]);
    await g.screenshot('gestao-bancos-ofx');

    // The XML form in UTF-8 by its declaration, a file whose header names
    // UTF-8 and windows-1252 over UTF-8 bytes (the bytes decide), and a file
    // without a header whose bytes are not UTF-8, read as windows-1252, into
    // the first account.
    await f.selectOption('#ofx-bank', { label: 'Banco Ágil (341 Ag: 0001 CC: 341-9)' });
    const mixed = path.join(scratch, 'utf8-charset-1252.ofx');
    fs.writeFileSync(mixed, 'OFXHEADER:100\r\nDATA:OFXSGML\r\nVERSION:102\r\nSECURITY:NONE\r\nENCODING:UTF-8\r\nCHARSET:1252\r\n' +
      'COMPRESSION:NONE\r\nOLDFILEUID:NONE\r\nNEWFILEUID:NONE\r\n\r\n<OFX><STMTTRN><TRNAMT>-10,00<DTPOSTED>20250302<FITID>U1' +
      '<MEMO>PAGAMENTO CONCESSIONÁRIA ÁGUA</STMTTRN></OFX>\r\n');
    const bare = path.join(scratch, 'sem-cabecalho.ofx');
    fs.writeFileSync(bare, Buffer.concat([Buffer.from('<STMTTRN><TRNAMT>-5,00<DTPOSTED>20250301<FITID>W1<MEMO>P'),
      Buffer.from([0xe3]), Buffer.from('o de queijo '), Buffer.from([0x96]), Buffer.from(' caf'), Buffer.from([0xe9]), Buffer.from('</STMTTRN>')]));
    for (const [file, toast] of [[path.join(OFX, 'statement-v2.ofx'), 'OFX importado: 2 novos, 0 duplicados.'],
      [mixed, 'OFX importado: 1 novos, 0 duplicados.'], [bare, 'OFX importado: 1 novos, 0 duplicados.']]) {
      await f.setInputFiles('#ofx-file', file);
      await waitUntil(() => f.$eval('#ofx-content', (e) => e.value.includes('<STMTTRN>')), { message: 'the file in the text box' });
      await g.press('#btn-ofx-import');
      await g.waitToast(toast);
      await waitUntil(() => f.$eval('#ofx-content', (e) => e.value === ''), { message: 'the redrawn tab' });
    }
    assert.deepEqual(backend.rows("SELECT FITID, DESCRICAO FROM BANCO_EXTRATOS WHERE FITID STARTING WITH 'X-' OR FITID IN ('U1', 'W1') ORDER BY ID"), [
      { FITID: 'X-2025-0203-1', DESCRICAO: 'Mercado Irmãos & Cia' }, { FITID: 'X-2025-0204-2', DESCRICAO: 'PIX recebido' },
      { FITID: 'U1', DESCRICAO: 'PAGAMENTO CONCESSIONÁRIA ÁGUA' }, { FITID: 'W1', DESCRICAO: 'Pão de queijo – café' }]);
    // 400 - 89.90 + 1250.75 - 10 - 5 = 1545.85
    assert.deepEqual(backend.rows('SELECT SALDO_ATUAL FROM CONTAS_BANCARIAS ORDER BY ID'), [{ SALDO_ATUAL: 1545.85 }, { SALDO_ATUAL: 170.5 }]);

    // A bank's file with an amount in the Brazilian form and one that reads
    // as none: the first imported, the second named under the import.
    const brazilian = path.join(scratch, 'valor-brasileiro.ofx');
    fs.writeFileSync(brazilian, '<OFX><STMTTRN><TRNAMT>1.234,56<DTPOSTED>20250305<FITID>BR1<MEMO>TED recebida</STMTTRN>' +
      '<STMTTRN><TRNAMT>12 reais<DTPOSTED>20261229<FITID>202612290002<MEMO>Tarifa</STMTTRN></OFX>');
    await f.setInputFiles('#ofx-file', brazilian);
    await waitUntil(() => f.$eval('#ofx-content', (e) => e.value.includes('<STMTTRN>')), { message: 'the file in the text box' });
    await g.press('#btn-ofx-import');
    await g.waitToast('OFX importado: 1 novos, 0 duplicados. 1 ignorada: FITID 202612290002, valor ilegível.');
    await waitUntil(() => g.shown('#ofx-ignored'), { message: 'the list of what was left out' });
    assert.deepEqual(await f.$$eval('#ofx-ignored-list li', (ls) => ls.map((l) => l.textContent)),
      ['FITID 202612290002 · data "20261229" · Tarifa · valor ilegível']);
    assert.deepEqual(backend.rows("SELECT TIPO, VALOR FROM BANCO_EXTRATOS WHERE FITID IN ('BR1', '202612290002')"), [{ TIPO: 'CREDITO', VALOR: 1234.56 }]);
    await f.$eval('#ofx-ignored', (e) => e.scrollIntoView());
    await g.screenshot('gestao-ofx-ignoradas');

    // Inactivating asks first, then the account leaves the tab.
    await f.click('#bank-rows tr:first-child button');
    await f.click('#gestao-confirm-yes');
    await waitUntil(async () => (await g.text('#bank-count')) === '1', { message: 'one account left' });
    assert.deepEqual(backend.rows('SELECT ATIVO FROM CONTAS_BANCARIAS ORDER BY ID'), [{ ATIVO: 0 }, { ATIVO: 1 }]);
  });

  test('Cheques: one registered, its status changed', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    // The page's clock in a zone whose calendar day is not the UTC one at
    // this hour (UTC+14 from noon UTC, UTC-12 before): both dates start on
    // the page's own calendar day, not on the UTC one.
    const now = new Date();
    const zone = now.getUTCHours() >= 12 ? 'Pacific/Kiritimati' : 'Etc/GMT+12';
    const cdp = await g.page.context().newCDPSession(g.page);
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: zone });
    assert.notEqual(await g.frame.evaluate(() => new Date().getDate()), now.getUTCDate(), 'the page is on another day');
    await g.open('cheques');
    const f = g.frame;
    await loaded(f, 'cheques');
    assert.deepEqual(await rowsOf(f, 'cheque-rows'), [['Nenhum cheque registrado.']]);
    const local = await g.frame.evaluate(() => {
      const d = new Date();
      const pad = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
    });
    const localShown = `${local.slice(8, 10)}/${local.slice(5, 7)}/${local.slice(0, 4)}`;
    assert.equal(await g.value('#cheque-emissao'), localShown);
    assert.equal(await g.value('#cheque-bom-para'), localShown);
    await f.selectOption('#cheque-direcao', 'EMITIDO');
    await f.fill('#cheque-banco', 'Itaú');
    await f.fill('#cheque-numero', '000451');
    await f.fill('#cheque-emitente', 'Fornecedora Ótima');
    await f.fill('#cheque-valor', '1234.56');
    await f.fill('#cheque-bom-para', '15/03/2030');
    await f.click('#btn-cheque-save');
    await g.waitToast('Cheque cadastrado!');
    await waitUntil(async () => (await rowsOf(f, 'cheque-rows')).length === 1 && (await g.text('#cheque-count')) === '1', { message: 'the cheque' });
    assert.deepEqual((await rowsOf(f, 'cheque-rows'))[0].slice(0, 5), ['Emitido', 'Itaú #000451', 'Fornecedora Ótima', '15/03/2030', 'R$ 1.234,56']);
    assert.equal(await g.text('#cheque-open'), 'R$ 1.234,56');
    // A change the database refuses: the error shown, the picker back on the
    // stored status. The constraint comes before the program's first status
    // change, which it would not see in a statement the program already holds.
    const ddl = (sql) => {
      const r = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${sql};\nCOMMIT;\n`);
      assert.equal(`${r.stdout}${r.stderr}`.trim(), '', sql);
    };
    ddl("ALTER TABLE CHEQUES ADD CONSTRAINT CK_TESTE_SEM_DEVOLUCAO CHECK (STATUS <> 'DEVOLVIDO')");
    try {
      await f.selectOption('#cheque-rows select', 'DEVOLVIDO');
      await waitUntil(async () => (await g.toasts()).some((x) => x.includes('Um valor informado não é aceito pelas regras do cadastro')), { message: 'the refusal' });
      assert.equal(await g.value('#cheque-rows select'), 'EM_MAOS');
      assert.deepEqual(backend.rows('SELECT STATUS FROM CHEQUES'), [{ STATUS: 'EM_MAOS' }]);
    } finally {
      ddl('ALTER TABLE CHEQUES DROP CONSTRAINT CK_TESTE_SEM_DEVOLUCAO');
    }
    await f.selectOption('#cheque-rows select', 'COMPENSADO');
    await g.waitToast('Status do cheque atualizado!');
    assert.deepEqual(backend.rows('SELECT DIRECAO, STATUS, VALOR, CAST(DATA_EMISSAO AS VARCHAR(10)) AS E, CAST(DATA_BOM_PARA AS VARCHAR(10)) AS B FROM CHEQUES'),
      [{ DIRECAO: 'EMITIDO', STATUS: 'COMPENSADO', VALOR: 1234.56, E: local, B: '2030-03-15' }]);
    // The figure keeps its value until the tab is opened again.
    assert.equal(await g.text('#cheque-open'), 'R$ 1.234,56');
    await g.screenshot('gestao-cheques');
  });

  test('Cartões & Taxas: an acquirer, a receivable, the statement reconciliation', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('cartoes-taxas');
    const f = g.frame;
    await loaded(f, 'cartoes-taxas');
    assert.equal(await g.value('#acq-debito'), '1,49');
    await f.fill('#acq-nome', 'Maquininha Sul');
    await f.fill('#acq-credito', '3,2');
    // Days are whole counts in text fields: a decimal is refused in words and nothing is saved.
    assert.deepEqual(await f.$eval('#acq-dias-credito', (e) => [e.type, e.inputMode]), ['text', 'numeric']);
    await f.fill('#acq-dias-credito', '30,5');
    await f.click('#btn-acquirer-save');
    await g.waitToast('Dias Crédito: use um número inteiro de 0 a 3650.');
    assert.equal(await f.evaluate(() => document.activeElement && document.activeElement.id), 'acq-dias-credito');
    assert.equal(g.callsOf('finance-cards-acquirers-save').length, 0);
    await f.fill('#acq-dias-credito', ' 30 ');
    await f.click('#btn-acquirer-save');
    await g.waitToast('Operadora salva!');
    assert.deepEqual(backend.rows('SELECT DIAS_DEBITO, DIAS_CREDITO FROM CARTAO_OPERADORAS'), [{ DIAS_DEBITO: 1, DIAS_CREDITO: 30 }]);
    await waitUntil(async () => (await g.text('#card-acquirers')) === '1', { message: 'the acquirer' });
    // The NSU is the statement's key: the form asks for it before anything is sent.
    await f.fill('#rec-nsu', '  ');
    await f.fill('#rec-valor', '100');
    await f.click('#btn-receivable-save');
    await g.waitToast('Informe o NSU do recebível.');
    assert.equal(await f.evaluate(() => document.activeElement && document.activeElement.id), 'rec-nsu');
    assert.deepEqual(backend.rows('SELECT COUNT(*) AS N FROM CARTAO_RECEBIVEIS'), [{ N: 0 }]);
    await f.fill('#rec-nsu', 'NSU-77');
    await f.selectOption('#rec-modalidade', 'CREDITO');
    await f.fill('#rec-valor', '100');
    await f.fill('#rec-data', '31/01/2024');
    await f.fill('#rec-parcelas', '25');
    await f.click('#btn-receivable-save');
    await g.waitToast('Parcelas: use um número inteiro de 1 a 24.');
    assert.deepEqual(backend.rows('SELECT COUNT(*) AS N FROM CARTAO_RECEBIVEIS'), [{ N: 0 }]);
    await f.fill('#rec-parcelas', '1');
    await f.click('#btn-receivable-save');
    await g.waitToast('Recebível de cartão registrado!');
    await waitUntil(async () => (await rowsOf(f, 'card-rows')).length === 1 && (await g.text('#card-net')) === 'R$ 96,80', { message: 'the receivable' });
    // 100 x 3.2 % = 3.20; 30 days after 2024-01-31 is 2024-03-01.
    assert.deepEqual((await rowsOf(f, 'card-rows'))[0],
      ['NSU-77', 'Maquininha Sul', 'Crédito', '31/01/2024', '01/03/2024', 'R$ 100,00', 'R$ 3,20 (3,20%)', 'R$ 96,80', 'Pendente']);
    const csv = path.join(scratch, 'extrato.csv');
    fs.writeFileSync(csv, 'NSU;VALOR_BRUTO;VALOR_LIQUIDO\r\nNSU-77;100,00;96,86\r\n');
    await f.setInputFiles('#card-csv', csv);
    // The button sits at the bottom right, under the notices still sliding
    // there: a pointer would hit a notice, the keyboard reaches the button.
    await g.press('#btn-card-reconcile');
    await g.waitToast('Conciliação: 1 encontrado(s), 1 divergência(s).');
    await waitUntil(async () => (await rowsOf(f, 'card-rows'))[0]?.[8] === 'Divergente R$ 0,06', { message: 'the divergence' });
    assert.deepEqual(backend.rows('SELECT STATUS, DIVERGENCIA FROM CARTAO_RECEBIVEIS'), [{ STATUS: 'DIVERGENTE', DIVERGENCIA: 0.06 }]);
    await g.screenshot('gestao-cartoes-taxas');
  });
});
