// The NFC-e of a sale from the checkout's after-sale dialog, on the real
// program and database, with a loopback SEFAZ that requires the company's
// A1 certificate: sell, "Emitir NFC-e", the number and key in the dialog, the
// DANFE written into the print frame; then a sale the SEFAZ rejects.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const HOST = 'homologacao.nfce.fazenda.sp.gov.br';
const BARCODE = '7891000100103';

function openssl(dir, args) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
}

function makePki() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-pdv-nfce-'));
  openssl(dir, ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=AC TESTE']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=sefaz-falsa',
    '-addext', `subjectAltName=DNS:${HOST}`]);
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '21', '-days', '30',
    '-copy_extensions', 'copy', '-out', 'server.pem']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'a1.key', '-out', 'a1.csr', '-subj', '/C=BR/O=Loja/CN=LOJA TESTE LTDA:22222222000191']);
  openssl(dir, ['x509', '-req', '-in', 'a1.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '22', '-days', '200', '-out', 'a1.pem']);
  openssl(dir, ['pkcs12', '-export', '-inkey', 'a1.key', '-in', 'a1.pem', '-passout', 'pass:senha', '-out', 'empresa.pfx']);
  return dir;
}

const PROT = (cstat, motivo) =>
  '<protNFe versao="4.00"><infProt><tpAmb>2</tpAmb><verAplic>SP_NFCE</verAplic><chNFe>35261222222222000191650010000000011000000010</chNFe>' +
  `<dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto><nProt>135260000000777</nProt><digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal><cStat>${cstat}</cStat>` +
  `<xMotivo>${motivo}</xMotivo></infProt></protNFe>`;

// The authorisation service: the next scripted answer for each request.
function fakeSefaz(dir, answers) {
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
      seen.push({ path: req.url, body });
      const inner = answers[Math.min(seen.length - 1, answers.length - 1)];
      res.writeHead(200, { 'Content-Type': 'application/soap+xml' });
      res.end('<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>' +
        `<retEnviNFe xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><tpAmb>2</tpAmb><verAplic>SP</verAplic>${inner}</retEnviNFe>` +
        '</soap:Body></soap:Envelope>');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

async function screenshot(target, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await target.screenshot({ path: file });
  assert.ok(statSync(file).size > 5_000, file);
}

describe('the NFC-e of a sale from the checkout', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let shell;
  let database;
  let pki;
  let sefaz;

  before(async () => {
    pki = makePki();
    sefaz = await fakeSefaz(pki, [
      `<cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>${PROT('100', 'Autorizado o uso da NF-e')}`,
      '<cStat>204</cStat><xMotivo>Rejeicao: Duplicidade de NF-e</xMotivo><cUF>35</cUF><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>',
    ]);
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('pdvnfce', {
      firstAdmin: { username: 'Gerente', senha: 'gerente123' },
      env: { QUINTAVELOR_FISCAL_CA_FILE: path.join(pki, 'ca.pem'), QUINTAVELOR_FISCAL_CONNECT_TO: `${HOST}:443:127.0.0.1:${sefaz.port}` },
    }));
    assert.equal((await shell.ipc('login', { nome: 'Gerente', senha: 'gerente123' })).ok?.success, true);
    // The fiscal tables exist once the program has answered a fiscal call.
    assert.ok(Array.isArray((await shell.ipc('fiscal-list-documents', {})).ok));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, NCM)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 50, 'UN', '${BARCODE}', '48202000');
UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', RAZAO_SOCIAL = 'Loja Teste Ltda', NOME_FANTASIA = 'Loja Teste',
  INSCRICAO_ESTADUAL = '110.042.490.114', UF = 'SP', COD_MUNICIPIO_IBGE = '3550308', CSC_ID = '000001',
  CSC_TOKEN = 'A1B2C3D4E5F6G7H8I9J0K1L2M3N4O5P6', ENDERECO_LOGRADOURO = 'Rua das Flores', ENDERECO_NUMERO = '100', ENDERECO_BAIRRO = 'Centro', ENDERECO_MUNICIPIO = 'São Paulo', ENDERECO_CEP = '01001000' WHERE ID = 1;
COMMIT;
`);
    const pfx = readFileSync(path.join(pki, 'empresa.pfx')).toString('base64');
    const up = await shell.ipc('fiscal-upload-certificate', { fileName: 'empresa.pfx', base64Data: pfx, password: 'senha' });
    assert.equal(up.ok?.success, true, JSON.stringify(up));
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
    sefaz?.server.close();
    if (pki) rmSync(pki, { recursive: true, force: true });
  });

  test('sell, "Emitir NFC-e": number, key and protocol in the dialog, the DANFE in the print frame; a rejection shows its message', async (t) => {
    const s = await openShellPage(browser, shell, {});
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 900 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session read' });
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
    // The DANFE as the bridge leaves it in the hidden frame before printing.
    await frame.evaluate(() => {
      window.__danfes = [];
      const original = window.openPrintHtmlWindow;
      window.openPrintHtmlWindow = (html, title) => { window.__danfes.push({ html, title }); return original(html, title); };
    });

    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });

    const sell = async () => {
      for (let n = 0; n < 3; n += 1) {
        await frame.fill('#product-search', BARCODE);
        await frame.press('#product-search', 'Enter');
      }
      await waitUntil(async () => (await text('#total-value')) === 'R$ 29,97', { message: 'three notebooks' });
      await s.page.keyboard.press('F4');
      await waitUntil(() => shown('payment-modal'), { message: 'the payment dialog' });
      await frame.fill('#pay-dinheiro', '50,00');
      await frame.press('#pay-dinheiro', 'Enter');
      await waitUntil(() => shown('post-sale-modal'), { message: 'the after-sale dialog' });
      return Number(await text('#post-sale-id'));
    };

    const saleId = await sell();
    assert.equal(await frame.$eval('#btn-emit-nfce', (b) => b.disabled), false);
    await frame.click('#btn-emit-nfce');
    await waitUntil(async () => (await text('#post-sale-fiscal')).includes('Protocolo: 135260000000777'), { timeoutMs: 40_000, message: 'the NFC-e' });
    const [doc] = queryRows(database.file, 'SELECT ID, NUMERO, CHAVE_ACESSO, STATUS, ORIGEM_VENDA_ID FROM DOCUMENTOS_FISCAIS');
    assert.equal(doc.STATUS, 'AUTORIZADO');
    assert.equal(Number(doc.ORIGEM_VENDA_ID), saleId);
    const shownText = await text('#post-sale-fiscal');
    assert.ok(shownText.includes(`NFC-e nº ${doc.NUMERO} — Série 1 (Autorizada)`), shownText);
    assert.ok(shownText.includes(`Chave: ${doc.CHAVE_ACESSO}`), shownText);
    assert.equal(await frame.$eval('#btn-emit-nfce', (b) => b.disabled), true, 'one NFC-e per sale');
    const emitted = s.callsOf('fiscal-emit-nfce');
    assert.equal(emitted.length, 1);
    assert.equal(emitted[0].data.vendaId, saleId);
    assert.match(emitted[0].data.requestId, /^[0-9a-f-]{36}$/);
    await waitUntil(() => frame.evaluate(() => window.__danfes.length === 1), { message: 'the DANFE printed' });
    const danfe = await frame.evaluate(() => window.__danfes[0].html);
    assert.ok(danfe.includes(`NFC-e nº ${String(doc.NUMERO).padStart(9, '0')}`), 'the DANFE of this document');
    await waitUntil(() => frame.evaluate(() => {
      const f = document.getElementById('__quintavelor_print_iframe');
      return !!f && !!f.contentDocument && f.contentDocument.body.innerHTML.includes('DANFE NFC-e');
    }), { message: 'the print frame' });
    assert.equal(sefaz.seen.length, 1);
    await screenshot(s.page, 'pdv-nfce-dialog.png');
    // The DANFE at readable size, as printed.
    const page = await browser.newPage({ viewport: { width: 360, height: 900 }, deviceScaleFactor: 2 });
    await page.setContent(danfe);
    await screenshot(page, 'pdv-nfce-danfe.png');
    await page.close();

    await frame.click('#btn-new-sale');
    await sell();
    await frame.click('#btn-emit-nfce');
    await waitUntil(async () => (await text('#post-sale-fiscal')).includes('204'), { timeoutMs: 40_000, message: 'the rejection' });
    assert.ok((await text('#post-sale-fiscal')).includes('Duplicidade de NF-e'), await text('#post-sale-fiscal'));
    assert.equal(await frame.$eval('#btn-emit-nfce', (b) => b.disabled), false, 'a rejected sale may be emitted again');
    await screenshot(s.page, 'pdv-nfce-rejected.png');
    assert.equal(Number(queryRows(database.file, "SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS WHERE STATUS = 'REJEITADO'")[0].N), 1);
  });
});
