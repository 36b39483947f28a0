// The emission forms of the fiscal page and the NFS-e dialog of a service
// order, on the real program and a database of its own, with a loopback
// SEFAZ and a loopback national NFS-e service that both require the
// company's A1 certificate (made by openssl). The NF-e goes to a recipient of
// another state with one CFOP taken from the picker, and a return NF-e filled
// from a sale puts its goods back and settles the refund; its stored nfeProc is
// checked with xmllint and xmlsec1, the signed DPS of the NFS-e with xmlsec1
// and the national schema. No channel is answered here.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync, gzipSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, isql, FIREBIRD, queryRows } from './support/database.mjs';
import { freePort, gestaoBackend, ADMIN_LOGIN } from './support/gestao.mjs';
import { answerAppDialog } from './support/app-dialog.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openFiscalAs } from './support/fiscal-page.mjs';
import { openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const HERE = path.dirname(fileURLToPath(import.meta.url));
const XSD = path.join(HERE, '..', 'fixtures', 'fiscal', 'xsd');
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const SEFAZ_HOST = 'homologacao.nfe.fazenda.sp.gov.br';
const ADN_HOST = 'sefin.nfse.gov.br';
const NS_NFSE = 'http://www.sped.fazenda.gov.br/nfse';

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

// A CA, one server certificate for both services and the company's A1 file.
function makePki() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-fiscal-emission-'));
  const ssl = (args) => run('openssl', args, { cwd: dir });
  ssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=AC TESTE']);
  ssl(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=servicos-falsos',
    '-addext', `subjectAltName=DNS:${SEFAZ_HOST},DNS:${ADN_HOST}`]);
  ssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '31', '-days', '30',
    '-copy_extensions', 'copy', '-out', 'server.pem']);
  ssl(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'a1.key', '-out', 'a1.csr', '-subj', '/C=BR/O=Loja/CN=LOJA TESTE LTDA:22222222000191']);
  ssl(['x509', '-req', '-in', 'a1.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '32', '-days', '200', '-out', 'a1.pem']);
  ssl(['pkcs12', '-export', '-inkey', 'a1.key', '-in', 'a1.pem', '-passout', 'pass:senha', '-out', 'empresa.pfx']);
  // The national schema with its series pattern corrected: as published its
  // literal "^" and "$" refuse every real series ("00001").
  const nfse = path.join(dir, 'nfse-v1.01');
  mkdirSync(nfse);
  for (const f of readdirSync(path.join(XSD, 'nfse_v1.01'))) copyFileSync(path.join(XSD, 'nfse_v1.01', f), path.join(nfse, f));
  const simple = path.join(nfse, 'tiposSimples_v1.01.xsd');
  const text = readFileSync(simple, 'utf8');
  assert.ok(text.includes('<xs:pattern value="^0{0,4}\\d{1,5}$"/>'));
  writeFileSync(simple, text.replace('<xs:pattern value="^0{0,4}\\d{1,5}$"/>', '<xs:pattern value="0{0,4}\\d{1,5}"/>'));
  return dir;
}

const PROT = (key) =>
  `<protNFe versao="4.00"><infProt><tpAmb>2</tpAmb><verAplic>SP_NFE_PL009_V4</verAplic><chNFe>${key}</chNFe>` +
  '<dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto><nProt>135260000000888</nProt><digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal>' +
  '<cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe>';

// Both services on one port, told apart by the path. The SEFAZ refuses the
// second NF-e and authorises every other; the national service authorises
// every DPS with a key of its own. With `cut` set, the SEFAZ drops every
// connection once it has read the request; the protocol query by key, which
// only a dropped send brings, finds no such NF-e (217).
function fakeServices(dir) {
  const seen = { sefaz: [], adn: [] };
  const fake = { cut: false };
  const server = https.createServer({
    key: readFileSync(path.join(dir, 'server.key')),
    cert: readFileSync(path.join(dir, 'server.pem')),
    ca: readFileSync(path.join(dir, 'ca.pem')),
    requestCert: true,
    rejectUnauthorized: true,
  }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      if (req.url.startsWith('/SefinNacional/nfse')) {
        const dps = gunzipSync(Buffer.from(JSON.parse(body).dpsXmlGZipB64, 'base64')).toString('utf8');
        seen.adn.push(dps);
        const n = seen.adn.length;
        const key = `35503082222222200019100000000000000000000000${String(n).padStart(6, '0')}`;
        const nDps = /<nDPS>(\d+)<\/nDPS>/.exec(dps)?.[1] ?? '';
        const nfse = `<?xml version="1.0" encoding="UTF-8"?><NFSe xmlns="${NS_NFSE}" versao="1.01"><infNFSe Id="NFS${key}">` +
          `<xLocEmi>São Paulo</xLocEmi><nNFSe>${nDps}</nNFSe><dhProc>2026-12-19T21:10:00-03:00</dhProc>` +
          '<emit><CNPJ>22222222000191</CNPJ><xNome>Loja Teste Ltda</xNome></emit></infNFSe></NFSe>';
        res.writeHead(201, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ chaveAcesso: key, nfseXmlGZipB64: gzipSync(nfse).toString('base64') }));
        return;
      }
      if (fake.cut) {
        req.socket.destroy();
        return;
      }
      if (body.includes('<consSitNFe')) {
        const asked = /<chNFe>(\d{44})<\/chNFe>/.exec(body)?.[1] ?? '';
        res.writeHead(200, { 'Content-Type': 'application/soap+xml' });
        res.end('<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>' +
          '<retConsSitNFe xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><tpAmb>2</tpAmb><verAplic>SP</verAplic>' +
          '<cStat>217</cStat><xMotivo>Rejeicao: NF-e nao consta na base de dados da SEFAZ</xMotivo><cUF>35</cUF>' +
          `<dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto><chNFe>${asked}</chNFe></retConsSitNFe></soap:Body></soap:Envelope>`);
        return;
      }
      seen.sefaz.push(body);
      const key = /Id="NFe(\d{44})"/.exec(body)?.[1] ?? '';
      const inner = seen.sefaz.length !== 2
        ? `<cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>${PROT(key)}`
        : '<cStat>204</cStat><xMotivo>Rejeicao: Duplicidade de NF-e</xMotivo><cUF>35</cUF><dhRecbto>2026-12-19T20:00:00-03:00</dhRecbto>';
      res.writeHead(200, { 'Content-Type': 'application/soap+xml' });
      res.end('<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>' +
        `<retEnviNFe xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><tpAmb>2</tpAmb><verAplic>SP</verAplic>${inner}</retEnviNFe>` +
        '</soap:Body></soap:Envelope>');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(Object.assign(fake, { server, seen, port: server.address().port }))));
}

function xmllint(dir, xml, xsd) {
  const file = path.join(dir, 'check.xml');
  writeFileSync(file, xml);
  return spawnSync('xmllint', ['--nonet', '--noout', '--schema', xsd, file], { encoding: 'utf8' });
}

function xmlsec(dir, xml, id) {
  const file = path.join(dir, 'signed.xml');
  writeFileSync(file, xml);
  return spawnSync('xmlsec1', ['--verify', '--id-attr:Id', id, '--trusted-pem', path.join(dir, 'ca.pem'), file], { encoding: 'utf8' });
}

async function screenshot(target, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await target.screenshot({ path: file, fullPage: true });
  assert.ok(statSync(file).size > 5_000, file);
}

// The page as printed, at a readable size.
async function pageShot(browser, html, name) {
  const page = await browser.newPage({ viewport: { width: 820, height: 1100 }, deviceScaleFactor: 1.5 });
  await page.setContent(html);
  await screenshot(page, name);
  await page.close();
}

// Every page a print was asked for, as the bridge got it.
function capturePrints() {
  window.__prints = [];
  const wrap = () => {
    if (typeof window.openPrintHtmlWindow !== 'function' || window.openPrintHtmlWindow.__captured) return false;
    const original = window.openPrintHtmlWindow;
    const captured = (html, title) => { window.__prints.push({ html, title }); return original(html, title); };
    captured.__captured = true;
    window.openPrintHtmlWindow = captured;
    return true;
  };
  if (!wrap()) document.addEventListener('DOMContentLoaded', wrap);
}

describe('the emission forms and the service-order NFS-e', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let pki;
  let services;

  // Rows as stored: keys and numbers stay texts, line ends of the XML are carried through isql as markers.
  const raw = (q) => queryRows(backend.database.file, q);
  const stored = (column, where) => {
    const [r] = raw(`SELECT CAST(REPLACE(REPLACE(${column}, ASCII_CHAR(13), '~CR~'), ASCII_CHAR(10), '~LF~') AS VARCHAR(8000)) AS X ` +
      `FROM DOCUMENTOS_FISCAIS WHERE ${where}`);
    return r.X.replace(/~LF~/g, '\n').replace(/~CR~/g, '\r');
  };
  const sql = (text) => {
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${text}\nCOMMIT;\n`);
    assert.equal(r.status, 0, r.stdout + r.stderr);
  };

  before(async () => {
    pki = makePki();
    services = await fakeServices(pki);
    browser = await launchBrowser();
    backend = await gestaoBackend('femit', {
      env: {
        QUINTAVELOR_FISCAL_CA_FILE: path.join(pki, 'ca.pem'),
        QUINTAVELOR_FISCAL_CONNECT_TO: `${SEFAZ_HOST}:443:127.0.0.1:${services.port},${ADN_HOST}:443:127.0.0.1:${services.port}`,
        QUINTAVELOR_FISCAL_PROXY_PORT: String(await freePort()),
      },
    });
    await backend.login(ADMIN_LOGIN);
    // The fiscal tables exist once the program has answered a fiscal call.
    assert.ok(Array.isArray((await backend.shell.ipc('fiscal-list-documents', {})).ok));
    sql("UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', RAZAO_SOCIAL = 'Loja Teste Ltda', NOME_FANTASIA = 'Loja Teste', " +
      "INSCRICAO_ESTADUAL = '110.042.490.114', INSCRICAO_MUNICIPAL = '12345', UF = 'SP', COD_MUNICIPIO_IBGE = '3550308', " +
      "AMBIENTE = 'HOMOLOGACAO', NUMERO_NFE = 57, NUMERO_NFSE = 7, " +
      "ENDERECO_LOGRADOURO = 'Rua das Flores', ENDERECO_NUMERO = '100', ENDERECO_BAIRRO = 'Centro', ENDERECO_MUNICIPIO = 'São Paulo', ENDERECO_CEP = '01001000' WHERE ID = 1;");
    const pfx = readFileSync(path.join(pki, 'empresa.pfx')).toString('base64');
    const up = await backend.shell.ipc('fiscal-upload-certificate', { fileName: 'empresa.pfx', base64Data: pfx, password: 'senha' });
    assert.equal(up.ok?.success, true, JSON.stringify(up));
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    services?.server.close();
    if (pki) rmSync(pki, { recursive: true, force: true });
  });

  async function openFiscal(t) {
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN, { initScripts: [[capturePrints]] });
    return {
      ...g,
      prints: () => g.frame.evaluate(() => window.__prints.slice()),
      waitToast: (message) => waitUntil(async () => (await g.toasts()).some((x) => x.includes(message)), { timeoutMs: 20_000, message: `the notice "${message}"` }),
    };
  }

  test('NF-e: a recipient of another state, two items, one CFOP from the picker; authorised, printed and listed; then a rejection', async (t) => {
    const g = await openFiscal(t);
    const f = g.frame;
    await f.click('[data-tab="emitir-nfe"]');
    await waitUntil(async () => (await f.$$eval('#nfe55-natureza option', (o) => o.length)) > 1, { message: 'the natures' });
    await f.fill('#nfe55-dest-nome', 'Cliente Rio Ltda');
    await f.fill('#nfe55-dest-doc', '11.222.333/0001-81');
    await f.fill('#nfe55-dest-ie', '');
    await f.fill('#nfe55-dest-logradouro', 'Avenida Rio Branco');
    await f.fill('#nfe55-dest-numero', '100');
    await f.fill('#nfe55-dest-bairro', 'Centro');
    await f.fill('#nfe55-dest-municipio', 'Rio de Janeiro');
    await f.fill('#nfe55-dest-cmun', '3304557');
    await f.fill('#nfe55-dest-uf', 'RJ');
    await f.dispatchEvent('#nfe55-dest-uf', 'change');
    await f.fill('#nfe55-dest-cep', '20040020');
    await f.fill('#nfe55-infcpl', 'Pedido 77');
    // The carrier from the register: its registration and city travel with it.
    sql("INSERT INTO TRANSPORTADORAS (RAZAO_SOCIAL, CNPJ_CPF, INSCRICAO_ESTADUAL, CIDADE, ESTADO) " +
      "VALUES ('Rodo Rápido Ltda', '33.333.333/0001-91', '110042490114', 'Campinas', 'SP');");
    await f.click('[data-tab="emitir-nfe"]');
    await waitUntil(() => f.$$eval('#nfe55-transp-cadastro option', (o) => o.length === 2), { message: 'the registered carrier' });
    await f.selectOption('#nfe55-transp-cadastro', { label: 'Rodo Rápido Ltda — 33.333.333/0001-91' });
    assert.deepEqual(await Promise.all(['#nfe55-transp-nome', '#nfe55-transp-doc', '#nfe55-transp-uf'].map((x) => f.inputValue(x))),
      ['Rodo Rápido Ltda', '33.333.333/0001-91', 'SP']);

    const row = (n) => `#nfe55-items tr:nth-child(${n})`;
    await f.click('#nfe55-add-item');
    await f.fill(`${row(1)} [data-field="codigo"]`, '10');
    await f.fill(`${row(1)} [data-field="descricao"]`, 'Caderno universitário');
    await f.fill(`${row(1)} [data-field="ncm"]`, '48202000');
    await f.fill(`${row(1)} [data-field="quantidade"]`, '2');
    await f.fill(`${row(1)} [data-field="valorUnitario"]`, '10,50');
    // The CFOP from the picker: the interstate sale.
    await f.fill(`${row(1)} [data-field="cfop"]`, '');
    await f.focus(`${row(1)} [data-field="cfop"]`);
    await waitUntil(() => f.$('.cfop-picker-item[data-codigo="6102"]'), { message: 'the picker with 6102' });
    await f.dispatchEvent('.cfop-picker-item[data-codigo="6102"]', 'mousedown');
    assert.equal(await f.inputValue(`${row(1)} [data-field="cfop"]`), '6102');

    await f.click('#nfe55-add-item');
    await f.fill(`${row(2)} [data-field="codigo"]`, '11');
    await f.fill(`${row(2)} [data-field="descricao"]`, 'Caneta azul');
    await f.fill(`${row(2)} [data-field="ncm"]`, '96081000');
    await f.fill(`${row(2)} [data-field="cfop"]`, '6102');
    await f.dispatchEvent(`${row(2)} [data-field="cfop"]`, 'change');
    await f.fill(`${row(2)} [data-field="quantidade"]`, '3');
    await f.fill(`${row(2)} [data-field="valorUnitario"]`, '2.50');
    await f.dispatchEvent(`${row(2)} [data-field="valorUnitario"]`, 'change');
    // Each number cell shows what was read, in the Brazilian form.
    await f.fill(`${row(1)} [data-field="quantidade"]`, '2.000');
    await f.dispatchEvent(`${row(1)} [data-field="quantidade"]`, 'change');
    await f.fill(`${row(2)} [data-field="quantidade"]`, '1.5');
    await f.dispatchEvent(`${row(2)} [data-field="quantidade"]`, 'change');
    assert.deepEqual(await f.$$eval('#nfe55-items tr', (trs) => trs.map((tr) =>
      ['quantidade', 'valorUnitario'].map((k) => tr.querySelector(`[data-field="${k}"]`).value))),
    [['2', '10,50'], ['1,5', '2,50']]);
    await f.fill(`${row(2)} [data-field="quantidade"]`, '3');
    await f.dispatchEvent(`${row(2)} [data-field="quantidade"]`, 'change');
    const items = await f.evaluate(() => window.FiscalNativeUI.getNfeItems().map((i) => [i.cfop, i.csosn, i.cstIcms]));
    assert.deepEqual(items, [['6102', '102', '00'], ['6102', '102', '00']]);
    // The banner is redrawn as each item is completed: the two-item text is waited for.
    const banner = 'Validação Pré-SEFAZ OK: Todos os 2 item(ns) com CFOP compatível para operação Interestadual.';
    await waitUntil(async () => (await g.text('#nfe55-cfop-banner')) === banner, { message: 'the CFOP banner of both items' });
    await f.click('#nfe55-items-table thead');
    await screenshot(f.page(), 'fiscal-nfe-form.png');

    // The recipient's number is checked by its digits before anything is sent.
    await f.fill('#nfe55-dest-doc', '11222333000100');
    assert.equal(await f.inputValue('#nfe55-dest-doc'), '11.222.333/0001-00');
    await f.click('#btn-emit-nfe');
    await g.waitToast('CNPJ do destinatário inválido: confira os dígitos.');
    assert.equal(await f.evaluate(() => document.activeElement.id), 'nfe55-dest-doc');
    await screenshot(f.page(), 'fiscal-nfe-recipient-refused.png');
    assert.deepEqual(g.callsOf('fiscal-emit-nfe'), []);
    await f.fill('#nfe55-dest-doc', '11.222.333/0001-81');

    await f.click('#btn-emit-nfe');
    await waitUntil(async () => (await g.text('#nfe55-result')).includes('(Autorizada)'), { timeoutMs: 60_000, message: 'the authorised NF-e' });
    const [doc] = raw("SELECT ID, NUMERO, CHAVE_ACESSO, STATUS, DEST_NOME FROM DOCUMENTOS_FISCAIS WHERE MODELO = '55'");
    assert.equal(doc.STATUS, 'AUTORIZADO');
    assert.equal(doc.NUMERO, '57');
    const shown = await g.text('#nfe55-result');
    assert.ok(shown.includes('NF-e nº 57 — Série 1 (Autorizada)'), shown);
    assert.ok(shown.includes(`Chave: ${doc.CHAVE_ACESSO}`), shown);
    const sent = g.callsOf('fiscal-emit-nfe');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].data.destinatario.uf, 'RJ');
    assert.deepEqual(sent[0].data.itens.map((i) => [i.cfop, i.quantidade, i.valorUnitario]), [['6102', 2, 10.5], ['6102', 3, 2.5]]);
    assert.equal(sent[0].data.informacoesComplementares, 'Pedido 77');
    assert.deepEqual(sent[0].data.transporte, { modFrete: 9, nome: 'Rodo Rápido Ltda', cnpj: '33.333.333/0001-91', uf: 'SP',
      ie: '110042490114', municipio: 'Campinas' });
    // The stored nfeProc: the published schema and the signature.
    const proc = stored('XML_ENVIO', `ID = ${doc.ID}`);
    assert.ok(proc.includes('<nfeProc'), proc.slice(0, 200));
    const lint = xmllint(pki, proc, path.join(XSD, 'nfe', 'procNFe_v4.00.xsd'));
    assert.equal(lint.status, 0, lint.stderr);
    const sig = xmlsec(pki, proc, 'http://www.portalfiscal.inf.br/nfe:infNFe');
    assert.equal(sig.status, 0, sig.stderr);
    assert.ok(proc.includes('<idDest>2</idDest>') && proc.includes('<UF>RJ</UF>'));
    assert.ok(proc.includes('<transporta><CNPJ>33333333000191</CNPJ><xNome>Rodo Rápido Ltda</xNome><IE>110042490114</IE>' +
      '<xMun>Campinas</xMun><UF>SP</UF></transporta>'), proc);
    // The DANFE of the new document in the print frame.
    await waitUntil(async () => (await g.prints()).length === 1, { message: 'the DANFE printed' });
    const danfe = (await g.prints())[0];
    assert.equal(danfe.title, 'DANFE NF-e');
    assert.ok(danfe.html.includes('<title>DANFE NF-e nº 000000057</title>'), danfe.html.slice(0, 300));
    // In homologation the first item carries the environment's notice instead of its name.
    assert.ok(danfe.html.includes('<td>Caneta azul</td><td>96081000</td><td>6102</td>'), danfe.html);
    assert.ok(danfe.html.includes('Pedido 77') && danfe.html.includes('<div>Cliente Rio Ltda</div>'));
    await waitUntil(() => f.evaluate(() => {
      const p = document.getElementById('__quintavelor_print_iframe');
      return !!p && !!p.contentDocument && p.contentDocument.body.innerHTML.includes('DANFE');
    }), { message: 'the print frame' });
    await pageShot(browser, danfe.html, 'fiscal-danfe-nfe.png');
    await screenshot(f.page(), 'fiscal-nfe-authorised.png');
    // The documents list shows it.
    await f.click('#nfe55-result button:has-text("Ver Notas Emitidas")');
    await waitUntil(async () => (await f.$$eval('#docs-rows tr', (rs) => rs.map((r) => r.textContent))).some((x) => x.includes('57') && x.includes('Cliente Rio Ltda')),
      { message: 'the NF-e in the list' });
    // A second copy from the list, the stored document's page again.
    const listed = await f.$$eval('#docs-rows tr', (rs) => rs.map((r) => [r.dataset.id, r.textContent]));
    const [listedId] = listed.find(([, x]) => x.includes('Cliente Rio Ltda'));
    await f.click(`#docs-rows tr[data-id="${listedId}"] .btn-danfe`);
    await waitUntil(async () => (await g.prints()).length === 2, { message: 'the DANFE printed again' });
    const again = (await g.prints())[1];
    assert.equal(again.title, 'DANFE NF-e');
    assert.ok(again.html.includes('<title>DANFE NF-e nº 000000057</title>'));
    assert.deepEqual(g.callsOf('fiscal-get-danfe').at(-1).data, { id: Number(listedId) });

    // The same form again: the SEFAZ refuses it, the rejection dialog opens.
    await f.click('[data-tab="emitir-nfe"]');
    await f.click('#btn-emit-nfe');
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal'), { timeoutMs: 60_000, message: 'the rejection dialog' });
    await waitUntil(async () => (await f.$eval('#fiscal-rejection-diag-modal', (e) => e.textContent)).includes('204'), { message: 'the code in the dialog' });
    assert.ok((await g.text('#nfe55-result')).startsWith('Retorno SEFAZ: '), await g.text('#nfe55-result'));
    await screenshot(f.page(), 'fiscal-nfe-rejected.png');
    assert.equal(backend.count('DOCUMENTOS_FISCAIS', "WHERE MODELO = '55' AND STATUS = 'REJEITADO'"), 1);
    assert.equal(backend.rows('SELECT NUMERO_NFE FROM EMPRESA_FISCAL WHERE ID = 1')[0].NUMERO_NFE, 59);
    assert.equal((await g.prints()).length, 2, 'a refused NF-e prints nothing');

    // The connection dropped after the send, the query unanswered too: the
    // NF-e waits for its result, shown as such, and its row is listed so.
    services.cut = true;
    t.after(() => { services.cut = false; });
    await f.click('#fiscal-rejection-diag-modal .frm-close-foot');
    assert.equal(await f.$('#fiscal-rejection-diag-modal'), null);
    await f.click('#btn-emit-nfe');
    await waitUntil(async () => (await g.text('#nfe55-result')).includes('(Aguardando consulta)'), { timeoutMs: 60_000, message: 'the pending NF-e' });
    const waiting = await g.text('#nfe55-result');
    assert.match(waiting, /NF-e nº 59 transmitida sem resposta da SEFAZ: o resultado está sendo confirmado\./);
    assert.ok(!waiting.includes('Retorno SEFAZ'), waiting);
    assert.equal(await f.$('#fiscal-rejection-diag-modal'), null, 'no rejection to explain');
    const [pending] = raw("SELECT ID, STATUS FROM DOCUMENTOS_FISCAIS WHERE MODELO = '55' AND NUMERO = 59");
    assert.equal(pending.STATUS, 'PENDENTE_CONSULTA');
    const first = stored('XML_ENVIO', `ID = ${pending.ID}`);
    const signed = xmlsec(pki, first, 'http://www.portalfiscal.inf.br/nfe:infNFe');
    assert.equal(signed.status, 0, signed.stderr);
    const schema = xmllint(pki, first, path.join(XSD, 'nfe', 'nfe_v4.00.xsd'));
    assert.equal(schema.status, 0, schema.stderr);
    await screenshot(f.page(), 'fiscal-nfe-pending.png');
    await f.click('#nfe55-result button:has-text("Ver Notas Emitidas")');
    await waitUntil(async () => (await f.$$eval('#docs-rows tr', (rs) => rs.map((r) => r.textContent))).some((x) => x.includes('59') && x.includes('Aguardando consulta')),
      { message: 'the pending NF-e in the list' });
    services.cut = false;
  });

  test('NFS-e: an empty description is refused; emitted, the DANFSe printed', async (t) => {
    // The national v1.01 layout that the schema checks is the production one.
    sql("UPDATE EMPRESA_FISCAL SET AMBIENTE = 'PRODUCAO' WHERE ID = 1;");
    t.after(() => sql("UPDATE EMPRESA_FISCAL SET AMBIENTE = 'HOMOLOGACAO' WHERE ID = 1;"));
    const g = await openFiscal(t);
    const f = g.frame;
    await f.click('[data-tab="emitir-nfe"]');
    await f.click('#emit-kind [data-kind="nfse"]');
    assert.equal(await f.$eval('#nfse-form', (e) => e.hidden), false);
    assert.equal(await f.$eval('#nfe55-form', (e) => e.hidden), true);
    await f.fill('#nfse-valor', '350');
    await f.click('#btn-emit-nfse');
    await g.waitToast('Informe a descrição e o valor do serviço.');
    assert.equal(g.callsOf('fiscal-emit-nfse').length, 0);

    await f.fill('#nfse-tomador-nome', 'Bruno Lima');
    await f.fill('#nfse-tomador-doc', '123.456.789-09');
    await f.fill('#nfse-tomador-email', 'bruno@example.com');
    await f.fill('#nfse-descricao', 'Instalação de rede & configuração');
    await f.fill('#nfse-ctrib', '140101');
    // The value is typed the Brazilian way; a text the reader cannot read is refused at the field.
    await f.fill('#nfse-valor', '9,4,9');
    await f.click('#btn-emit-nfse');
    await g.waitToast('Valor inválido. Use o formato 1.234,56.');
    assert.equal(g.callsOf('fiscal-emit-nfse').length, 0);
    await f.fill('#nfse-valor', '1.234,56');
    // The taker's number is checked by its digits before anything is sent.
    await f.fill('#nfse-tomador-doc', '12345678900');
    assert.equal(await f.inputValue('#nfse-tomador-doc'), '123.456.789-00');
    await f.click('#btn-emit-nfse');
    await g.waitToast('CPF do tomador inválido: confira os dígitos.');
    assert.equal(await f.evaluate(() => document.activeElement.id), 'nfse-tomador-doc');
    await screenshot(f.page(), 'fiscal-nfse-taker-refused.png');
    assert.equal(g.callsOf('fiscal-emit-nfse').length, 0);
    await f.fill('#nfse-tomador-doc', '123.456.789-09');
    await f.click('#btn-emit-nfse');
    await waitUntil(async () => (await g.text('#nfse-result')).includes('autorizada!'), { timeoutMs: 60_000, message: 'the NFS-e' });
    const [doc] = raw("SELECT ID, NUMERO, PROTOCOLO, CHAVE_ACESSO, STATUS FROM DOCUMENTOS_FISCAIS WHERE MODELO = 'NFSE'");
    assert.equal(doc.STATUS, 'AUTORIZADO');
    assert.equal(doc.NUMERO, '7');
    assert.equal(doc.CHAVE_ACESSO, doc.PROTOCOLO.slice(0, 44));
    doc.XML_ENVIO = stored('XML_ENVIO', `ID = ${doc.ID}`);
    assert.ok((await g.text('#nfse-result')).startsWith(`NFS-e Nacional #7 autorizada! Chave: ${doc.PROTOCOLO}`));
    const sent = g.callsOf('fiscal-emit-nfse')[0].data;
    assert.equal(sent.aliquotaIss, 2, 'an empty rate goes as 2');
    assert.equal(sent.valorServico, 1234.56);
    assert.equal(sent.issRetido, false);
    assert.deepEqual(sent.tomador, { nome: 'Bruno Lima', documento: '123.456.789-09', email: 'bruno@example.com' });
    // The signed DPS as stored: the national schema and its RSA-SHA256 signature.
    assert.equal(services.seen.adn.at(-1), doc.XML_ENVIO);
    assert.ok(doc.XML_ENVIO.includes('<vServ>1234.56</vServ>'), doc.XML_ENVIO);
    const lint = xmllint(pki, doc.XML_ENVIO, path.join(pki, 'nfse-v1.01', 'DPS_v1.01.xsd'));
    assert.equal(lint.status, 0, lint.stderr);
    const sig = xmlsec(pki, doc.XML_ENVIO, `${NS_NFSE}:infDPS`);
    assert.equal(sig.status, 0, sig.stderr);
    await waitUntil(async () => (await g.prints()).length === 1, { message: 'the DANFSe printed' });
    const page = (await g.prints())[0];
    assert.equal(page.title, 'DANFSe');
    assert.ok(page.html.includes('<title>DANFSe Nacional nº 7</title>'));
    assert.ok(page.html.includes('Instalação de rede &amp; configuração'));
    assert.ok(page.html.includes(`https://www.nfse.gov.br/ConsultaPublica/?tpc=1&amp;chave=${doc.PROTOCOLO}`));
    await pageShot(browser, page.html, 'fiscal-danfse.png');
    await screenshot(f.page(), 'fiscal-nfse-authorised.png');
    assert.equal(backend.rows('SELECT NUMERO_NFSE FROM EMPRESA_FISCAL WHERE ID = 1')[0].NUMERO_NFSE, 8);
  });

  test('service-order dialog: its defaults, a refused call in the rejection banner, emitted, then locked when opened again', async (t) => {
    sql("UPDATE EMPRESA_FISCAL SET AMBIENTE = 'PRODUCAO' WHERE ID = 1;");
    t.after(() => sql("UPDATE EMPRESA_FISCAL SET AMBIENTE = 'HOMOLOGACAO' WHERE ID = 1;"));
    // A finalised order of the service-order screen, its dialog opened from the history details.
    sql("INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, EMAIL) VALUES (9321, 'Carla Dias', '123.456.789-09', 'carla@example.com');");
    sql("INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, STATUS, EQUIPAMENTO, VALOR_TOTAL, DATA_ENTRADA, DATA_SAIDA) " +
      "VALUES (321, 9321, 'Finalizada', 'NOTEBOOK', 480, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);\n" +
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) " +
      "VALUES (9301, 'Formatação', 'Serviço', 480, 0, 0, 'UN');\n" +
      "INSERT INTO ORDENS_SERVICO_ITENS (ID_OS, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (321, 9301, 1, 480);");
    // The service line's own fiscal data come before the company's.
    const fiscal = await backend.shell.ipc('fiscal-save-product', { produtoId: 9301, servicoCtribNac: '010701', servicoNbs: '115011000',
      servicoAliquotaIss: 3.5, aliquotaIbsUf: 0.1, aliquotaIbsMun: 0.15, aliquotaCbs: 0.8 });
    assert.equal(fiscal.ok?.configured, true, JSON.stringify(fiscal));
    await backend.login(ADMIN_LOGIN);
    const s = await openShellPage(browser, backend.shell, { initScripts: [[capturePrints]] });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1000, height: 800 });
    await waitUntil(() => s.page.$eval('#label-user-name', (e) => e.textContent.trim() !== '').catch(() => false),
      { timeoutMs: 30_000, message: 'the shell user' });
    await s.page.evaluate(() => window.switchModule('os'));
    const p = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/os/os.html')), { timeoutMs: 30_000, message: 'the os frame' });
    await p.waitForLoadState('load');
    await p.click('.os-tab[data-tab="historico"]');
    await waitUntil(() => p.$('#hist-body .btn-hist-view[data-id="321"]'), { message: 'the order in the history' });
    const openDialog = async () => {
      await p.click('#hist-body .btn-hist-view[data-id="321"]');
      await waitUntil(() => p.isVisible('#os-details-modal'), { message: 'the details' });
      await p.click('#btn-details-nfse');
      await waitUntil(() => p.$('.nod-submit'), { message: 'the dialog' });
    };
    await openDialog();
    assert.deepEqual(s.callsOf('fiscal-nfse-by-os').map((c) => c.data.osId), [321]);
    await waitUntil(() => p.$eval('.nod-submit', (b) => !b.disabled), { message: 'the form ready' });
    assert.equal(await p.$eval('.nod-submit', (b) => b.textContent), 'Emitir NFS-e');
    assert.equal(await p.$eval('#nfse-os-dialog h2', (e) => e.textContent), 'Emitir NFS-e da OS #321');
    // The customer's document and e-mail, the company's municipality, the
    // service line's codes, ISS, IBS (state and municipal parts together) and
    // CBS rates; the municipality, IBS and CBS only shown.
    const values = () => p.$$eval('#nfse-os-dialog .nod-body input, #nfse-os-dialog .nod-body textarea',
      (es) => Object.fromEntries(es.map((e) => [e.id, [e.value, e.readOnly]])));
    assert.deepEqual(await values(), {
      'nod-documento': ['123.456.789-09', false], 'nod-email': ['carla@example.com', false], 'nod-descricao': ['Serviços da OS #321', false],
      'nod-municipio': ['3550308', true], 'nod-ctrib': ['010701 / 115011000', false], 'nod-valor': ['480.00', false],
      'nod-aliquota': ['3.5', false], 'nod-ibs': ['0.25', true], 'nod-cbs': ['0.8', true],
    });
    assert.equal(await p.isVisible('.nod-print'), false, 'no DANFSe to print before an invoice');

    // A service of no value: the program refuses the call before anything is
    // sent, and the dialog says so in the program's words, not as the
    // authority's rejection.
    await p.fill('#nod-valor', '0');
    await p.click('.nod-submit');
    await waitUntil(() => p.isVisible('.nod-banner .nod-status.err'), { timeoutMs: 30_000, message: 'the local refusal' });
    assert.equal(await p.$eval('.nod-banner .nod-status.err', (e) => e.textContent), 'Informe um valor de serviço maior que zero para emitir a NFS-e.');
    assert.equal(await p.$('.nod-banner .frm-banner'), null, 'no rejection banner');
    const banner = await p.$eval('.nod-banner', (e) => e.textContent);
    assert.ok(!/SEFAZ|ADN|DESCONHECIDO/.test(banner), banner);
    assert.equal(await p.$eval('.nod-submit', (b) => b.disabled), false, 'the button enabled again');
    assert.ok(await p.$('#nfse-os-dialog'), 'the invoice dialog stays');
    assert.equal(backend.count('DOCUMENTOS_FISCAIS', 'WHERE ORIGEM_OS_ID = 321'), 0);

    // The e-mail as corrected in the form is the taker's; an ISS rate left
    // empty is sent as 2; the service code goes without the NBS shown beside it.
    await p.fill('#nod-valor', '480.00');
    await p.fill('#nod-email', '  carla.dias@example.com ');
    await p.fill('#nod-aliquota', '');
    await p.click('.nod-submit');
    await waitUntil(async () => (await p.$eval('.nod-submit', (b) => b.textContent)) === 'NFS-e Emitida', { timeoutMs: 60_000, message: 'the NFS-e of the order' });
    await waitUntil(async () => (await p.$$eval('.toast', (ts) => ts.map((x) => x.textContent))).includes('NFS-e emitida com sucesso! Abrindo impressão do DANFSe...'),
      { message: 'the emitted notice' });
    assert.equal(await p.isVisible('.nod-banner'), false, 'the earlier refusal is gone');
    const emitted = s.callsOf('fiscal-emit-nfse');
    assert.equal(emitted.length, 2);
    const sent = emitted[1].data;
    assert.equal(sent.osId, 321);
    assert.equal(sent.descricaoServico, 'Serviços da OS #321');
    assert.equal(sent.cTribNac, '010701');
    assert.equal(sent.aliquotaIss, 2);
    assert.equal(sent.issRetido, false);
    assert.deepEqual(sent.tomador, { nome: 'Carla Dias', documento: '123.456.789-09', email: 'carla.dias@example.com' });
    for (const key of ['municipio', 'aliquotaIbs', 'aliquotaCbs', 'codigoMunicipio']) assert.equal(key in sent, false, key);
    const [doc] = raw('SELECT ID, NUMERO, PROTOCOLO FROM DOCUMENTOS_FISCAIS WHERE ORIGEM_OS_ID = 321');
    assert.equal(await p.$eval('.nod-issued', (e) => e.textContent), `NFS-e nº ${doc.NUMERO} — Chave: ${doc.PROTOCOLO}`);
    assert.equal(await p.$eval('.nod-print', (b) => b.textContent), 'Imprimir NFS-e (DANFSe)');
    await waitUntil(() => p.evaluate(() => window.__prints.length === 1), { message: 'the DANFSe printed' });
    assert.ok((await p.evaluate(() => window.__prints[0].html)).includes(`<title>DANFSe Nacional nº ${doc.NUMERO}</title>`));
    await screenshot(s.page, 'os-nfse-emitted.png');

    // Escape leaves the invoice, the details stay. Opened again: locked on
    // the invoice, a second submission refused on the screen.
    // The key goes where the focus is: put it in the dialog first (printing may have taken it elsewhere).
    await p.focus('#nfse-os-dialog .nod-print');
    await s.page.keyboard.press('Escape');
    await waitUntil(async () => !(await p.$('#nfse-os-dialog')), { message: 'the dialog closed by Escape' });
    assert.equal(await p.isVisible('#os-details-modal'), true);
    await p.click('#btn-details-close');
    await openDialog();
    await waitUntil(async () => (await p.$eval('.nod-submit', (b) => b.textContent)) === 'NFS-e já emitida', { message: 'the lock' });
    assert.equal(await p.$eval('.nod-issued', (e) => e.textContent), `NFS-e nº ${doc.NUMERO} — Chave: ${doc.PROTOCOLO}`);
    assert.equal(await p.$eval('#nod-descricao', (e) => e.disabled), true);
    await p.click('.nod-submit');
    assert.equal(await p.$eval('.nod-status', (e) => e.textContent), 'Esta OS já possui NFS-e autorizada. Use o botão Imprimir NFS-e.');
    assert.equal(s.callsOf('fiscal-emit-nfse').length, 2);
    await p.click('.nod-print');
    await waitUntil(() => p.evaluate(() => window.__prints.length === 2), { message: 'the DANFSe of the stored invoice' });
    await screenshot(s.page, 'os-nfse-locked.png');
    assert.equal(backend.count('DOCUMENTOS_FISCAIS', "WHERE TIPO_DOC = 'NFSE' AND STATUS = 'AUTORIZADO'"), 2);
    assert.equal(backend.rows('SELECT NUMERO_NFSE FROM EMPRESA_FISCAL WHERE ID = 1')[0].NUMERO_NFSE, 9);
  });
  test('return NF-e from a sale: imported, authorised, its effects applied by cash withdrawal and by credit', async (t) => {
    sql("INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, ENDERECO, NUMERO, BAIRRO, CIDADE, ESTADO, CEP, SALDO_CREDITO) " +
      "VALUES (9201, 'Dora Prado', '123.456.789-09', 'Rua das Flores', '12', 'Centro', 'São Paulo', 'SP', '01001000', 0);\n" +
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) " +
      "VALUES (9101, 'Agenda 2027', 'Produto', 25, 10, 5, 'UN', '48201000');\n" +
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) " +
      "VALUES (9102, 'Marca-texto', 'Produto', 4, 1, 8, 'UN', '96082000');\n" +
      "INSERT INTO VENDAS (ID, ID_CLIENTE, VALOR_TOTAL) VALUES (9001, 9201, 58);\n" +
      "INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9001, 9101, 2, 25);\n" +
      "INSERT INTO VENDA_ITENS (ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO) VALUES (9001, 9102, 2, 4);\n" +
      "UPDATE CAIXA_SESSOES SET STATUS = 'FECHADO';");
    const [first] = raw("SELECT FIRST 1 CHAVE_ACESSO FROM DOCUMENTOS_FISCAIS WHERE MODELO = '55' AND STATUS = 'AUTORIZADO' ORDER BY ID");
    const stock = () => backend.rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE WHERE ID IN (9101, 9102) ORDER BY ID')
      .map((r) => Number(r.ESTOQUE_ATUAL));
    const g = await openFiscal(t);
    const f = g.frame;
    // The question after the authorisation, in the app's dialog: apply now, and which money action.
    const asked = [];
    const browserDialogs = [];
    g.page.on('dialog', (d) => { browserDialogs.push(d.message()); d.dismiss(); });
    await f.click('[data-tab="emitir-nfe"]');
    await waitUntil(async () => (await f.$$eval('#nfe55-natureza option', (o) => o.length)) > 1, { message: 'the natures' });

    await f.fill('#nfe55-origem-id', '0');
    await f.click('#btn-nfe55-importar-origem');
    await g.waitToast('Informe o número / ID do documento de origem para importar.');
    assert.equal(g.callsOf('fiscal-nfe-import-source').length, 0);

    await f.fill('#nfe55-dest-ie', 'ISENTO');
    await f.selectOption('#nfe55-origem-tipo', 'VENDA');
    await f.fill('#nfe55-origem-id', '9001');
    await f.click('#btn-nfe55-importar-origem');
    await g.waitToast('Dados de VENDA #9001 carregados na NF-e!');
    assert.deepEqual(g.callsOf('fiscal-nfe-import-source').map((c) => c.data), [{ tipo: 'VENDA', id: 9001 }]);
    assert.equal(await f.inputValue('#nfe55-dest-nome'), 'Dora Prado');
    assert.equal(await f.inputValue('#nfe55-dest-doc'), '123.456.789-09');
    assert.equal(await f.inputValue('#nfe55-dest-municipio'), 'São Paulo');
    assert.equal(await f.inputValue('#nfe55-dest-cep'), '01001000');
    assert.equal(await f.inputValue('#nfe55-dest-ie'), 'ISENTO', 'a customer without IE leaves the field as it was');
    assert.equal(await f.inputValue('#nfe55-natop'), 'VENDA DE MERCADORIA');
    const rows = await f.$$eval('#nfe55-items tr', (trs) => trs.map((tr) =>
      ['codigo', 'descricao', 'ncm', 'cfop', 'csosn', 'unidade', 'quantidade', 'valorUnitario']
        .map((k) => tr.querySelector(`[data-field="${k}"]`).value)));
    assert.deepEqual(rows, [['9101', 'Agenda 2027', '48201000', '5102', '102', 'UN', '2', '25,00'],
      ['9102', 'Marca-texto', '96082000', '5102', '102', 'UN', '2', '4,00']]);
    await screenshot(f.page(), 'fiscal-nfe-imported.png');

    // The customer's return: an incoming NF-e of return referencing the sale's note.
    await f.fill('#nfe55-dest-ie', '');
    await f.fill('#nfe55-dest-bairro', 'Centro');
    await f.fill('#nfe55-dest-numero', '12');
    await f.fill('#nfe55-dest-cmun', '3550308');
    await f.selectOption('#nfe55-tpnf', '0');
    await f.selectOption('#nfe55-finnfe', '4');
    await f.fill('#nfe55-natop', 'DEVOLUCAO DE VENDA');
    await f.fill('#nfe55-chave-ref', first.CHAVE_ACESSO);
    for (const n of [1, 2]) {
      await f.fill(`#nfe55-items tr:nth-child(${n}) [data-field="cfop"]`, '1202');
      await f.dispatchEvent(`#nfe55-items tr:nth-child(${n}) [data-field="cfop"]`, 'change');
    }

    // Answer 3 with no open cash session: the goods go back, the withdrawal is declined as a success.
    await f.click('#btn-emit-nfe');
    asked.push(await answerAppDialog(f, ['RETIRAR_CAIXA']));
    await g.waitToast('Nenhum caixa aberto para registrar retirada.');
    assert.deepEqual(asked[0].texts, ['Deseja aplicar os efeitos de estoque e financeiro desta NF-e de Devolução agora?']);
    assert.deepEqual(asked[0].fields[0].options.map((o) => o[1]), ['Gerar conta a pagar (reembolso)', 'Cancelar parcelas da venda',
      'Retirar do caixa (sangria)', 'Gerar crédito ao cliente', 'Pular (somente estoque)']);
    const [ret] = raw("SELECT FIRST 1 STATUS FROM DOCUMENTOS_FISCAIS WHERE MODELO = '55' ORDER BY ID DESC");
    assert.equal(ret.STATUS, 'AUTORIZADO');
    const sent = g.callsOf('fiscal-nfe-devolucao-effects');
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].data.itens, [{ idProduto: 9101, quantidade: 2, valorUnitario: 25 }, { idProduto: 9102, quantidade: 2, valorUnitario: 4 }]);
    assert.equal(sent[0].data.acaoFinanceira, 'RETIRAR_CAIXA');
    assert.equal(sent[0].data.valorTotal, 58);
    assert.equal(sent[0].data.clienteId, 9201);
    assert.equal(sent[0].data.vendaId, 9001);
    assert.ok(/^[A-Za-z0-9-]{16,64}$/.test(sent[0].data.requestId), 'the request id of the write');
    await waitUntil(() => f.evaluate(() => window.FiscalPage.currentTab() === 'notas-emitidas'), { message: 'the documents tab' });
    assert.deepEqual(stock(), [7, 10]);
    assert.equal(backend.count('MOVIMENTACOES_ESTOQUE', "WHERE TIPO_MOVIMENTO = 'DEVOLUCAO_VENDA' AND ID_PRODUTO IN (9101, 9102)"), 2);
    assert.equal(backend.count('CAIXA_MOVIMENTACOES', "WHERE TIPO = 'SANGRIA'"), 0);

    // The same note once more, answered 4: the customer's credit.
    await f.click('[data-tab="emitir-nfe"]');
    await f.click('#btn-emit-nfe');
    asked.push(await answerAppDialog(f, ['GERAR_CREDITO']));
    const credit = 'Crédito de R$ 58,00 adicionado ao cliente #9201.';
    await g.waitToast(credit);
    assert.equal(g.callsOf('fiscal-nfe-devolucao-effects').at(-1).data.acaoFinanceira, 'GERAR_CREDITO');
    assert.equal(Number(backend.rows('SELECT SALDO_CREDITO FROM CLIENTES WHERE ID = 9201')[0].SALDO_CREDITO), 58);
    const [mov] = backend.rows('SELECT TIPO, ORIGEM, VALOR FROM CLIENTE_CREDITOS_MOV WHERE ID_CLIENTE = 9201');
    assert.deepEqual([mov.TIPO, mov.ORIGEM, Number(mov.VALOR)], ['CREDITO', 'DEVOLUCAO_NFE', 58]);
    assert.deepEqual(stock(), [9, 12]);
    await screenshot(f.page(), 'fiscal-nfe-return-effects.png');

    // Goods sent back to a supplier: an outgoing return, authorised without the question,
    // since putting them back into stock would count them twice.
    const questions = asked.length;
    const emitted = g.callsOf('fiscal-emit-nfe').length;
    await f.click('[data-tab="emitir-nfe"]');
    await f.selectOption('#nfe55-tpnf', '1');
    await f.fill('#nfe55-natop', 'DEVOLUCAO DE COMPRA');
    for (const n of [1, 2]) {
      await f.fill(`#nfe55-items tr:nth-child(${n}) [data-field="cfop"]`, '5202');
      await f.dispatchEvent(`#nfe55-items tr:nth-child(${n}) [data-field="cfop"]`, 'change');
    }
    await f.click('#btn-emit-nfe');
    await waitUntil(() => g.callsOf('fiscal-emit-nfe').length > emitted && g.callsOf('fiscal-emit-nfe').at(-1).reply,
      { message: 'the outgoing return' });
    assert.equal(g.callsOf('fiscal-emit-nfe').at(-1).reply.ok?.success, true, JSON.stringify(g.callsOf('fiscal-emit-nfe').at(-1).reply));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await f.isVisible('.qv-dialog'), false);
    assert.equal(asked.length, questions);
    assert.deepEqual(browserDialogs, []);
    assert.equal(g.callsOf('fiscal-nfe-devolucao-effects').length, 2);
    assert.deepEqual(stock(), [9, 12]);
  });
});
