// The NFC-e a shop hands out, on the real program and database, through the
// screens: in homologation without a certificate the after-sale dialog offers
// the simulated emission, marked on screen and on the page (and production
// never does); then the owner types the shop's address in the fiscal
// settings, sells three items with a discount and a mixed payment with
// change, and emits the NFC-e from the sale's details (F8) against a loopback
// SEFAZ that requires the company's A1. The stored XML carries the typed
// address and passes xmllint and xmlsec1; the DANFE shows each item, the
// discount, the payments and the change, and its QR code reads back as the
// document's URL.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const HERE = path.dirname(fileURLToPath(import.meta.url));
const XSD = path.join(HERE, '..', 'fixtures', 'fiscal', 'xsd', 'nfe', 'procNFe_v4.00.xsd');
const HOST = 'homologacao.nfce.fazenda.sp.gov.br';
const GTIN = '7891234567895';

function openssl(dir, args) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
}

function makePki() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-nfce-details-'));
  openssl(dir, ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=AC TESTE']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=sefaz-falsa',
    '-addext', `subjectAltName=DNS:${HOST}`]);
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '31', '-days', '30',
    '-copy_extensions', 'copy', '-out', 'server.pem']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'a1.key', '-out', 'a1.csr', '-subj', '/C=BR/O=Loja/CN=LOJA TESTE LTDA:22222222000191']);
  openssl(dir, ['x509', '-req', '-in', 'a1.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '32', '-days', '200', '-out', 'a1.pem']);
  openssl(dir, ['pkcs12', '-export', '-inkey', 'a1.key', '-in', 'a1.pem', '-passout', 'pass:senha', '-out', 'empresa.pfx']);
  return dir;
}

// The authorisation service: every batch authorised under its own key.
function fakeSefaz(dir) {
  const seen = [];
  const server = https.createServer({
    key: readFileSync(path.join(dir, 'server.key')),
    cert: readFileSync(path.join(dir, 'server.pem')),
    ca: readFileSync(path.join(dir, 'ca.pem')),
    requestCert: true,
    rejectUnauthorized: true,
  }, (req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push(body);
      const key = /Id="NFe(\d{44})"/.exec(body)?.[1] ?? '';
      const digest = /<DigestValue>([^<]+)<\/DigestValue>/.exec(body)?.[1] ?? '';
      res.writeHead(200, { 'Content-Type': 'application/soap+xml' });
      res.end('<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>' +
        '<retEnviNFe xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><tpAmb>2</tpAmb><verAplic>SP</verAplic>' +
        '<cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>' +
        `<protNFe versao="4.00"><infProt><tpAmb>2</tpAmb><verAplic>SP_NFCE</verAplic><chNFe>${key}</chNFe>` +
        `<dhRecbto>2026-12-19T20:00:05-03:00</dhRecbto><nProt>135260000008001</nProt><digVal>${digest}</digVal>` +
        '<cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe></retEnviNFe></soap:Body></soap:Envelope>');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

async function screenshot(target, name, fullPage = false) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await target.screenshot({ path: file, fullPage });
  assert.ok(statSync(file).size > 5_000, file);
  return file;
}

describe('the NFC-e a shop hands out', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let shell;
  let database;
  let pki;
  let sefaz;
  const sql = (text) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';\n${text}\nCOMMIT;\n`);

  before(async () => {
    pki = makePki();
    sefaz = await fakeSefaz(pki);
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('nfcedetails', {
      firstAdmin: { username: 'Gerente', senha: 'gerente123' },
      env: { QUINTAVELOR_FISCAL_CA_FILE: path.join(pki, 'ca.pem'), QUINTAVELOR_FISCAL_CONNECT_TO: `${HOST}:443:127.0.0.1:${sefaz.port}` },
    }));
    assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
    assert.ok(Array.isArray((await shell.ipc('fiscal-list-documents', {})).ok));
    // The products; the company's identity, not yet its address.
    sql(`INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, NCM)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 50, 'UN', '${GTIN}', '48202000');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, NCM)
  VALUES (11, 'Caneta azul', 'Produto', 2.50, 1.00, 50, 'UN', 'CAN01', '96081000');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, NCM)
  VALUES (12, 'Borracha', 'Produto', 1.40, 0.50, 50, 'UN', 'BOR01', '40169200');
UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', RAZAO_SOCIAL = 'Loja Teste Ltda', NOME_FANTASIA = 'Loja Teste',
  INSCRICAO_ESTADUAL = '110.042.490.114', UF = 'SP', CSC_ID = '000001', CSC_TOKEN = 'A1B2C3D4E5F6G7H8I9J0K1L2M3N4O5P6',
  COD_MUNICIPIO_IBGE = '3550308', ENDERECO_LOGRADOURO = 'Rua das Flores', ENDERECO_NUMERO = '100',
  ENDERECO_BAIRRO = 'Centro', ENDERECO_MUNICIPIO = 'São Paulo', ENDERECO_CEP = '01001000' WHERE ID = 1;`);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
    sefaz?.server.close();
    if (pki) rmSync(pki, { recursive: true, force: true });
  });

  async function pdvOf(s) {
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session read' });
    await frame.evaluate(() => {
      window.__danfes = [];
      if (window.__danfeHooked) return;
      window.__danfeHooked = true;
      const original = window.openPrintHtmlWindow;
      window.openPrintHtmlWindow = (html, title) => { window.__danfes.push({ html, title }); return original(html, title); };
    });
    return frame;
  }

  const textOf = (frame, selector) => frame.$eval(selector, (e) => e.textContent.trim());
  const shown = (frame, id) => frame.$eval(`#${id}`, (e) => !e.hidden);

  async function openCash(frame) {
    if ((await textOf(frame, '#cash-status')) === 'CAIXA ABERTO') return;
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await textOf(frame, '#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
  }

  async function scan(frame, code) {
    await frame.fill('#product-search', code);
    await frame.press('#product-search', 'Enter');
  }

  test('homologation without a certificate: the simulated NFC-e, marked; production offers none', async (t) => {
    const s = await openShellPage(browser, shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 900 });
    const frame = await pdvOf(s);
    await openCash(frame);
    await scan(frame, GTIN);
    await waitUntil(async () => (await textOf(frame, '#total-value')) === 'R$ 9,99', { message: 'the notebook' });
    await s.page.keyboard.press('F4');
    await waitUntil(() => shown(frame, 'payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-dinheiro', '9,99');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => shown(frame, 'post-sale-modal'), { message: 'the after-sale dialog' });
    await waitUntil(async () => (await textOf(frame, '#btn-emit-nfce')) === 'Emitir NFC-e (simulação)', { message: 'the simulation offered' });
    await frame.click('#btn-emit-nfce');
    await waitUntil(async () => (await textOf(frame, '#post-sale-fiscal')).includes('SIMULAÇÃO — sem valor fiscal'), { timeoutMs: 40_000, message: 'the simulated NFC-e' });
    assert.ok((await textOf(frame, '#post-sale-fiscal')).includes('(Simulada)'));
    assert.equal(s.callsOf('fiscal-emit-nfce').at(-1).data.modoSimulado, true);
    assert.equal(sefaz.seen.length, 0, 'nothing sent');
    const [doc] = queryRows(database.file, "SELECT STATUS FROM DOCUMENTOS_FISCAIS");
    assert.equal(doc.STATUS, 'HOMOLOG_SIMULADA');
    await waitUntil(() => frame.evaluate(() => window.__danfes.length === 1), { message: 'the DANFE printed' });
    assert.ok((await frame.evaluate(() => window.__danfes[0].html)).includes('SIMULAÇÃO — sem valor fiscal'));
    await screenshot(s.page, 'nfce-simulated-dialog.png');

    // Production never simulates: the button is the real emission.
    sql("UPDATE EMPRESA_FISCAL SET AMBIENTE = 'PRODUCAO' WHERE ID = 1;");
    t.after(() => sql("UPDATE EMPRESA_FISCAL SET AMBIENTE = 'HOMOLOGACAO' WHERE ID = 1;"));
    await frame.click('#btn-new-sale');
    await scan(frame, GTIN);
    await waitUntil(async () => (await textOf(frame, '#total-value')) === 'R$ 9,99', { message: 'the notebook again' });
    await s.page.keyboard.press('F4');
    await waitUntil(() => shown(frame, 'payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-dinheiro', '9,99');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => shown(frame, 'post-sale-modal'), { message: 'the after-sale dialog' });
    await waitUntil(() => s.callsOf('fiscal-get-company').filter((c) => c.reply).length >= 2, { message: 'the fiscal mode read' });
    assert.equal(await textOf(frame, '#btn-emit-nfce'), 'Emitir NFC-e');
    await frame.click('#btn-new-sale');
  });

  test('the address typed in the fiscal settings, a sale with discount and change, its NFC-e from the sale details', async (t) => {
    // The owner's address: cleared, then typed in the fiscal settings.
    sql("UPDATE EMPRESA_FISCAL SET ENDERECO_LOGRADOURO = NULL, ENDERECO_BAIRRO = NULL, ENDERECO_CEP = NULL, COD_MUNICIPIO_IBGE = NULL WHERE ID = 1;");
    const pfx = readFileSync(path.join(pki, 'empresa.pfx')).toString('base64');
    const up = await shell.ipc('fiscal-upload-certificate', { fileName: 'empresa.pfx', base64Data: pfx, password: 'senha' });
    assert.equal(up.ok?.success, true, JSON.stringify(up));
    const s = await openShellPage(browser, shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 900 });
    await pdvOf(s);

    await s.page.evaluate(() => window.switchModule('fiscal'));
    const f = await waitUntil(() => s.page.frames().find((x) => x.url().endsWith('/screens/fiscal/fiscal.html')), { message: 'the fiscal frame' });
    await waitUntil(() => f.evaluate(() => !!window.FiscalPage && window.FiscalPage.currentTab() !== null).catch(() => false), { message: 'the fiscal page' });
    // The page reads the settings at its start and again when the tab opens:
    // the typing waits for the second fill, which would overwrite it.
    await waitUntil(() => f.$eval('#cfg-cnpj', (e) => e.value !== ''), { message: 'the settings read at the start' });
    await f.$eval('#cfg-cnpj', (e) => { e.value = ''; });
    await f.click('#fiscal-tabs [data-tab="config-fiscal"]');
    await waitUntil(() => f.$eval('#cfg-cnpj', (e) => e.value !== ''), { message: 'the fiscal form filled' });
    for (const [id, value] of [['cfg-logradouro', 'Avenida Brasil'], ['cfg-numero', '1500'], ['cfg-complemento', 'Loja 3'],
      ['cfg-bairro', 'Jardim América'], ['cfg-cep', '13070-000'], ['cfg-uf', 'SP']]) await f.fill(`#${id}`, value);
    await f.fill('#cfg-municipio-busca', 'campinas');
    const town = await waitUntil(() => f.$$eval('#cfg-municipio-lista option', (os) => os.map((o) => o.value).find((v) => v.startsWith('Campinas —'))),
      { message: 'the municipality list' });
    await f.fill('#cfg-municipio-busca', town);
    await f.click('#btn-save-fiscal-config');
    await waitUntil(() => s.callsOf('fiscal-save-company').some((c) => c.reply), { message: 'the settings saved' });
    const saved = s.callsOf('fiscal-save-company').at(-1);
    assert.ok(saved.reply.ok, JSON.stringify({ sent: saved.data, reply: saved.reply }));
    await f.$eval('#cfg-endereco', (e) => e.scrollIntoView({ block: 'center' }));
    await screenshot(s.page, 'nfce-fiscal-address.png');
    const [company] = queryRows(database.file, 'SELECT COD_MUNICIPIO_IBGE AS C, ENDERECO_MUNICIPIO AS M, ENDERECO_CEP AS CEP, ENDERECO_BAIRRO AS B FROM EMPRESA_FISCAL');
    assert.deepEqual(company, { C: '3509502', M: 'Campinas', CEP: '13070000', B: 'Jardim América' });

    // The sale: three items, R$ 1,00 off, a debit card and cash with change.
    await s.page.evaluate(() => window.switchModule('pdv'));
    const frame = await pdvOf(s);
    await openCash(frame);
    for (const code of [GTIN, 'CAN01', 'BOR01']) await scan(frame, code);
    await waitUntil(async () => (await textOf(frame, '#total-value')) === 'R$ 13,89', { message: 'three items' });
    await s.page.keyboard.press('F5');
    await waitUntil(() => shown(frame, 'discount-modal'), { message: 'the discount dialog' });
    await frame.fill('#discount-input', '1,00');
    await frame.press('#discount-input', 'Enter');
    await waitUntil(async () => (await textOf(frame, '#total-value')) === 'R$ 12,89', { message: 'the discount' });
    await s.page.keyboard.press('F4');
    await waitUntil(() => shown(frame, 'payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-debito', '5,00');
    await frame.fill('#pay-dinheiro', '10,00');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => shown(frame, 'post-sale-modal'), { message: 'the after-sale dialog' });
    const saleId = Number(await textOf(frame, '#post-sale-id'));
    await frame.click('#btn-new-sale');

    // F8: the sale's details, then its NFC-e.
    await s.page.keyboard.press('F8');
    await waitUntil(() => shown(frame, 'sales-history-modal'), { message: 'the sales history' });
    const row = await waitUntil(() => frame.$(`#sales-history-body tr[data-sale-id="${saleId}"] button`), { message: 'the sale listed' });
    await row.click();
    await waitUntil(() => shown(frame, 'sale-details-modal'), { message: 'the sale details' });
    await waitUntil(async () => (await textOf(frame, '#btn-sale-details-nfce')) === 'Emitir NFC-e' &&
      !(await frame.$eval('#btn-sale-details-nfce', (b) => b.disabled)), { message: 'the emission offered' });
    await frame.click('#btn-sale-details-nfce');
    await waitUntil(async () => (await textOf(frame, '#sale-details-fiscal')).includes('Protocolo: 135260000008001'), { timeoutMs: 40_000, message: 'the NFC-e' });
    await screenshot(s.page, 'nfce-sale-details.png');

    const [doc] = queryRows(database.file, `SELECT ID, STATUS, QRCODE_URL FROM DOCUMENTOS_FISCAIS WHERE ORIGEM_VENDA_ID = ${saleId}`);
    assert.equal(doc.STATUS, 'AUTORIZADO');
    const stored = await shell.ipc('fiscal-get-xml', { id: Number(doc.ID) });
    const xml = stored.ok?.xmlEnvio;
    assert.equal(typeof xml, 'string', JSON.stringify(stored).slice(0, 300));
    assert.match(xml, /<enderEmit><xLgr>Avenida Brasil<\/xLgr><nro>1500<\/nro><xCpl>Loja 3<\/xCpl><xBairro>Jardim América<\/xBairro><cMun>3509502<\/cMun><xMun>Campinas<\/xMun><UF>SP<\/UF><CEP>13070000<\/CEP>/);
    assert.match(xml, new RegExp(`<cEAN>${GTIN}</cEAN>`));
    assert.match(xml, /<vDesc>1\.00<\/vDesc>/);
    assert.match(xml, /<detPag><tPag>01<\/tPag><vPag>10\.00<\/vPag><\/detPag><detPag><tPag>04<\/tPag><vPag>5\.00<\/vPag>/);
    assert.match(xml, /<vTroco>2\.11<\/vTroco>/);
    const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-nfce-xml-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    writeFileSync(path.join(dir, 'doc.xml'), xml);
    const lint = spawnSync('xmllint', ['--nonet', '--noout', '--schema', XSD, path.join(dir, 'doc.xml')], { encoding: 'utf8' });
    assert.equal(lint.status, 0, lint.stderr);
    const sig = spawnSync('xmlsec1', ['--verify', '--id-attr:Id', 'infNFe', '--trusted-pem', path.join(pki, 'ca.pem'), path.join(dir, 'doc.xml')], { encoding: 'utf8' });
    assert.equal(sig.status, 0, sig.stderr);

    // The DANFE the details printed.
    await waitUntil(() => frame.evaluate(() => window.__danfes.length === 1), { message: 'the DANFE printed' });
    const danfe = await frame.evaluate(() => window.__danfes[0].html);
    const dh = /<dhEmi>(\d{4})-(\d\d)-(\d\d)T/.exec(xml);
    // In homologation the first description is the authority's fixed text.
    for (const part of [`${GTIN} NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO`, 'CAN01 Caneta azul', 'BOR01 Borracha', 'x 9,99', 'x 2,50', 'x 1,40',
      '<span>Descontos R$</span><span>1,00</span>', '<span>Valor a Pagar R$</span><span>12,89</span>',
      '<span>Dinheiro</span><span>10,00</span>', '<span>Cartão de Débito</span><span>5,00</span>', '<span>Troco R$</span><span>2,11</span>',
      `${dh[3]}/${dh[2]}/${dh[1]}`, 'Avenida Brasil, 1500, Loja 3 - Jardim América - Campinas/SP - CEP 13070-000']) {
      assert.ok(danfe.includes(part), part);
    }
    const page = await browser.newPage({ viewport: { width: 330, height: 1400 }, deviceScaleFactor: 2 });
    t.after(() => page.close());
    await page.setContent(danfe);
    const png = await screenshot(page, 'nfce-danfe.png', true);
    const qr = spawnSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' });
    assert.equal(qr.status, 0, qr.stderr);
    assert.equal(qr.stdout.trim(), doc.QRCODE_URL);

    // The fiscal documents list emits the NFC-e of an earlier sale that has
    // none (the production sale of the first test), once.
    await s.page.evaluate(() => window.switchModule('fiscal'));
    await f.click('#fiscal-tabs [data-tab="notas-emitidas"]');
    const [earlier] = queryRows(database.file, 'SELECT MIN(v.ID) AS ID FROM VENDAS v WHERE NOT EXISTS (SELECT 1 FROM DOCUMENTOS_FISCAIS d WHERE d.ORIGEM_VENDA_ID = v.ID)');
    const earlierId = Number(earlier.ID);
    assert.ok(earlierId > 0);
    await f.fill('#docs-sale-id', String(earlierId));
    await f.click('#btn-docs-sale-nfce');
    await waitUntil(async () => (await f.$eval('#docs-sale-result', (e) => e.textContent)).includes(`emitida para a venda nº ${earlierId}`),
      { timeoutMs: 40_000, message: 'the NFC-e of the earlier sale' });
    assert.equal(queryRows(database.file, `SELECT STATUS FROM DOCUMENTOS_FISCAIS WHERE ORIGEM_VENDA_ID = ${earlierId}`)[0].STATUS, 'AUTORIZADO');
    await f.click('#btn-docs-sale-nfce');
    await waitUntil(async () => (await f.$eval('#docs-sale-result', (e) => e.textContent)).includes('Já existe uma NFC-e emitida'),
      { timeoutMs: 40_000, message: 'the second one refused' });
    assert.equal(Number(queryRows(database.file, `SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS WHERE ORIGEM_VENDA_ID = ${earlierId}`)[0].N), 1);
    await screenshot(s.page, 'nfce-documents-sale.png');

    // The company data screen shows the same address and saves it too.
    await s.page.evaluate(() => window.switchModule('gestao'));
    const g = await waitUntil(() => s.page.frames().find((x) => x.url().endsWith('/screens/gestao/gestao.html')), { message: 'the back office' });
    await waitUntil(() => g.evaluate(() => !!window.Gestao && window.__gestaoUsuarioLogado !== undefined).catch(() => false), { message: 'the back office user' });
    assert.equal(await g.evaluate(() => window.Gestao.show('dados-empresa')), true);
    await waitUntil(() => g.$eval('#company-form', (e) => e.hasAttribute('data-loaded')), { message: 'the company data' });
    assert.equal(await g.$eval('#company-logradouro', (e) => e.value), 'Avenida Brasil');
    assert.equal(await g.$eval('#company-municipio-busca', (e) => e.value), 'Campinas — SP (3509502)');
    await g.fill('#company-bairro', 'Cambuí');
    await g.fill('#company-cep', '1302');
    await g.click('#btn-company-save');
    await waitUntil(() => g.$$eval('.toast', (ts) => ts.some((x) => x.textContent.includes('O CEP do emitente deve ter 8 dígitos.'))), { message: 'the CEP refused' });
    await g.fill('#company-cep', '13025-000');
    await g.click('#btn-company-save');
    await waitUntil(() => g.$$eval('.toast', (ts) => ts.some((x) => x.textContent.includes('Configurações salvas com sucesso!'))), { message: 'the company data saved' });
    assert.deepEqual(queryRows(database.file, 'SELECT ENDERECO_BAIRRO AS B, ENDERECO_CEP AS CEP, COD_MUNICIPIO_IBGE AS C FROM EMPRESA_FISCAL')[0],
      { B: 'Cambuí', CEP: '13025000', C: '3509502' });
    await screenshot(s.page, 'nfce-company-data.png');
  });
});
