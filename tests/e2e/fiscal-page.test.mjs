// The fiscal page on the real program and a database of its own: the tabs a
// user may open, the stored documents with their counters and filters, the
// company settings saved and read back, and the certificate card with an A1
// file made by openssl, tested against a loopback mutual-TLS SEFAZ that asks
// for that certificate. No channel is answered here.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, isql, FIREBIRD } from './support/database.mjs';
import { openFiscalAs as openFiscalPage } from './support/fiscal-page.mjs';
import { freePort, gestaoBackend, recordViolations, ADMIN_LOGIN } from './support/gestao.mjs';
import { failNextCall } from './support/gestao.mjs';
import { answerAppDialog } from './support/app-dialog.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const STATUS_HOST = 'homologacao.nfe.fazenda.sp.gov.br';
const CLERK = Object.freeze({ nome: 'Balcao', senha: 'balcao123' });

function openssl(dir, args) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// A CA, the SEFAZ's server certificate for the status host and the company's
// A1 file (key and certificate of that CA, password "senha").
function makePki() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-fiscal-page-'));
  openssl(dir, ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=AC TESTE']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=sefaz-falsa',
    '-addext', `subjectAltName=DNS:${STATUS_HOST}`]);
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '11', '-days', '30',
    '-copy_extensions', 'copy', '-out', 'server.pem']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'a1.key', '-out', 'a1.csr', '-subj', '/C=BR/O=Loja/CN=LOJA TESTE LTDA:12345678000195']);
  openssl(dir, ['x509', '-req', '-in', 'a1.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '12', '-days', '200', '-out', 'a1.pem']);
  openssl(dir, ['pkcs12', '-export', '-inkey', 'a1.key', '-in', 'a1.pem', '-passout', 'pass:senha', '-out', 'empresa.pfx']);
  const end = openssl(dir, ['x509', '-in', 'a1.pem', '-noout', '-enddate']).trim().replace(/^notAfter=/, '');
  writeFileSync(path.join(dir, 'notas.txt'), 'não é um certificado');
  // Over 5 MB, with the right name: refused by its size before it is read.
  writeFileSync(path.join(dir, 'grande.pfx'), Buffer.alloc(5 * 1024 * 1024 + 1, 0x30));
  return { dir, end: new Date(end) };
}

// The status service of the SEFAZ: mutual TLS with the company's certificate required.
function fakeSefaz(pki) {
  const seen = [];
  const server = https.createServer({
    key: readFileSync(path.join(pki.dir, 'server.key')),
    cert: readFileSync(path.join(pki.dir, 'server.pem')),
    ca: readFileSync(path.join(pki.dir, 'ca.pem')),
    requestCert: true,
    rejectUnauthorized: true,
  }, (req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ path: req.url, subject: req.socket.getPeerCertificate().subject?.CN, body });
      const xml = '<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body><retConsStatServ>' +
        '<tpAmb>2</tpAmb><cStat>107</cStat><xMotivo>Servico em Operacao</xMotivo><dhRecbto>2026-12-19T10:00:00-03:00</dhRecbto>' +
        '</retConsStatServ></soap:Body></soap:Envelope>';
      res.writeHead(200, { 'Content-Type': 'application/soap+xml' });
      res.end(xml);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

async function openFiscalAs(t, browser, backend, user) {
  const f = await openFiscalPage(t, browser, backend, user);
  const { frame } = f;
  return {
    ...f,
    visibleTabs: () => frame.$$eval('#fiscal-tabs .fiscal-tab', (ts) => ts.filter((x) => !x.hidden).map((x) => x.dataset.tab)),
    cells: (selector) => frame.$$eval(`${selector} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim()))),
    waitToast: (message) => waitUntil(async () => (await f.toasts()).some((x) => x.includes(message)), { timeoutMs: 20_000, message: `the notice "${message}"` }),
  };
}

describe('the fiscal page on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let pki;
  let sefaz;

  before(async () => {
    pki = makePki();
    sefaz = await fakeSefaz(pki);
    browser = await launchBrowser();
    backend = await gestaoBackend('fpage', {
      env: {
        QUINTAVELOR_FISCAL_CA_FILE: path.join(pki.dir, 'ca.pem'),
        QUINTAVELOR_FISCAL_CONNECT_TO: `${STATUS_HOST}:443:127.0.0.1:${sefaz.port}`,
        QUINTAVELOR_FISCAL_PROXY_PORT: String(await freePort()),
      },
    });
    await backend.createUser({ ...CLERK, privilegio: 'Escriturário', permissoes: { fiscal: {} } });
    // The documents as the emissions leave them: authorised, in contingency,
    // rejected with a code and with the code only in the motive, cancelled.
    const values = [
      "('NFCE', '65', 1, 101, '2026-12-01 10:15:00', 'AUTORIZADO', 'HOMOLOGACAO', 'Autorizado o uso da NF-e', 'ANA', 25.50, '100', '135260000000001')",
      "('NFCE', '65', 1, 102, '2026-12-02 11:00:00', 'CONTINGENCIA', 'HOMOLOGACAO', NULL, NULL, 12.00, NULL, NULL)",
      "('NFE', '55', 1, 103, '2026-12-03 09:30:00', 'REJEITADO', 'HOMOLOGACAO', 'Rejeição: Duplicidade de NF-e', 'JOÃO <b>SILVA</b>', 99.90, '204', NULL)",
      "('NFCE', '65', 1, 104, '2026-12-04 14:45:00', 'ERRO', 'HOMOLOGACAO', 'Rejeicao 539: Duplicidade com diferença na chave', 'BETO', 5.00, NULL, NULL)",
      "('NFCE', '65', 1, 105, '2026-12-05 16:20:00', 'CANCELADO', 'HOMOLOGACAO', 'Cancelamento homologado', 'CARLA', 7.00, '135', '135260000000005')",
    ];
    // The fiscal tables exist once the program has answered a fiscal call.
    await backend.login(ADMIN_LOGIN);
    const warm = await backend.shell.ipc('fiscal-list-documents', {});
    assert.ok(Array.isArray(warm.ok), JSON.stringify(warm));
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      values.map((v) => 'INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, ' +
        `MOTIVO_STATUS, DEST_NOME, VALOR_TOTAL, CSTAT, PROTOCOLO) VALUES ${v};\n`).join('') + 'COMMIT;\n');
    assert.equal(r.status, 0, r.stdout + r.stderr);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    sefaz?.server.close();
    if (pki) rmSync(pki.dir, { recursive: true, force: true });
  });

  test('tabs by permission: everything for the administrator, the shop floor\'s four for an empty fiscal group', async (t) => {
    const admin = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    assert.equal((await admin.visibleTabs()).length, 9);
    await admin.close();
    const clerk = await openFiscalAs(t, browser, backend, CLERK);
    assert.deepEqual(await clerk.visibleTabs(), ['notas-emitidas', 'emitir-nfe', 'calculadora-rtc', 'cfop-naturezas']);
    assert.equal(await clerk.frame.evaluate(() => window.FiscalPage.currentTab()), 'notas-emitidas');
  });

  test('documents: counters, the errors toggle, one call for quick typing, details as text', async (t) => {
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await waitUntil(async () => (await g.cells('#docs-rows')).length === 5, { message: 'the five documents' });
    const rows = await g.cells('#docs-rows');
    assert.deepEqual(rows.map((r) => r[1]), ['105 / 1', '104 / 1', '103 / 1', '102 / 1', '101 / 1'], 'newest first');
    assert.deepEqual(rows[2].slice(0, 5), ['NF-e', '103 / 1', '03/12/2026 09:30', 'JOÃO <b>SILVA</b>', 'R$ 99,90']);
    assert.equal(rows[3][3], 'Consumidor Final');
    assert.match(rows[1][8], /^539 Duplicidade/, 'the code read from the motive, the title from the catalogue');
    assert.deepEqual(await Promise.all(['#count-total', '#count-autorizados', '#count-erros', '#count-contingencia', '#count-cancelados'].map(g.text)),
      ['5', '1', '2', '1', '1']);
    assert.equal(await g.text('#contingencias-count'), '1');
    assert.equal(await f.$$eval('#docs-rows b', (b) => b.length), 0, 'a name is text, not markup');

    await f.click('#count-erros-toggle');
    await waitUntil(async () => (await g.cells('#docs-rows')).length === 1, { message: 'the rejected rows' });
    assert.equal(await f.$eval('#docs-filter-status', (e) => e.value), 'REJEITADO');
    assert.deepEqual((await g.cells('#docs-rows')).map((r) => r[1]), ['103 / 1'], 'STATUS = REJEITADO only');
    await f.click('#count-erros-toggle');
    await waitUntil(async () => (await g.cells('#docs-rows')).length === 5, { message: 'the filter cleared' });

    const before = g.callsOf('fiscal-list-documents').length;
    await f.type('#docs-filter-rejeicao', 'duplicidade joao', { delay: 30 });
    await waitUntil(async () => (await g.cells('#docs-rows')).length === 1, { message: 'the search' });
    await new Promise((r) => setTimeout(r, 400));
    const typed = g.callsOf('fiscal-list-documents').slice(before);
    assert.equal(typed.length, 1, 'one call for the whole word typed quickly');
    assert.deepEqual(typed[0].data, { tipo: '', status: '', rejeicaoQuery: 'duplicidade joao', limit: 200, offset: 0 });

    await f.click('#docs-rows tr .btn-details');
    await waitUntil(() => f.$eval('#doc-details-modal', (e) => !e.hidden), { message: 'the details' });
    assert.equal(await g.text('#doc-details-title'), 'NF-e nº 103 (Série 1)');
    assert.match(await g.text('#doc-details-sub'), /^Modelo 55 • Ambiente: HOMOLOGACAO • Emitido em 03\/12\/2026 09:30$/);
    assert.match(await g.text('#doc-details-cstat'), /^Rejeição 204/);
    await f.press('#doc-details-close', 'Escape');
    await waitUntil(() => f.$eval('#doc-details-modal', (e) => e.hidden), { message: 'the details closed' });
    assert.deepEqual(await f.evaluate(() => [36, 37].map((n) => window.FiscalDocumentsUI.chipTitle('x'.repeat(n)))),
      ['x'.repeat(36), 'x'.repeat(34) + '…']);
  });

  test('settings: a save round trip, MEI and its DAS preview', async (t) => {
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await f.click('#fiscal-tabs [data-tab="config-fiscal"]');
    await waitUntil(() => f.$eval('#cfg-uf', (e) => e.value === 'SP'), { message: 'the form filled' });
    assert.equal(await f.$eval('#cfg-csc-token', (e) => e.placeholder), 'Não configurado');
    // A CNPJ off by its check digits is masked, refused and never sent.
    await f.fill('#cfg-cnpj', '11222333000100');
    assert.equal(await f.inputValue('#cfg-cnpj'), '11.222.333/0001-00');
    await f.click('#btn-save-fiscal-config');
    await g.waitToast('CNPJ inválido: confira os dígitos.');
    assert.deepEqual(g.callsOf('fiscal-save-company'), []);
    const shots = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
    mkdirSync(shots, { recursive: true });
    await g.page.screenshot({ path: path.join(shots, 'fiscal-settings-cnpj-refused.png') });
    await f.fill('#cfg-cnpj', '12.345.678/0001-95');
    await f.fill('#cfg-razao-social', 'LOJA TESTE LTDA');
    await f.fill('#cfg-ie', '110042490114');
    await f.fill('#cfg-csc-id', '000001');
    await f.fill('#cfg-csc-token', 'CSC-SEGREDO-123');
    // Series and numbers are whole numbers within what the documents hold:
    // anything else is refused in words at its field, and nothing is saved.
    for (const [id, bad, message] of [
      ['cfg-serie-nfe', '0', 'Série NF-e: use um número inteiro de 1 a 999.'],
      ['cfg-numero-nfe', '1.000.000.000', 'Próximo nº NF-e: use um número inteiro de 1 a 999999999.'],
      ['cfg-numero-nfce', '57,5', 'Próximo nº NFC-e: use um número inteiro de 1 a 999999999.'],
      ['cfg-serie-nfse', '100000', 'Série NFS-e: use um número inteiro de 1 a 99999.']]) {
      const before = await f.$eval(`#${id}`, (e) => e.value);
      await f.fill(`#${id}`, bad);
      await f.click('#btn-save-fiscal-config');
      await g.waitToast(message);
      assert.equal(await f.evaluate(() => document.activeElement.id), id);
      if (id === 'cfg-serie-nfse') await g.page.screenshot({ path: path.join(shots, 'fiscal-settings-series-refused.png') });
      await f.fill(`#${id}`, before);
    }
    assert.deepEqual(g.callsOf('fiscal-save-company'), []);
    await f.fill('#cfg-numero-nfce', ' 57 ');
    assert.equal(await f.$eval('#cfg-nfse-regime-especial', (e) => e.value), 'NENHUM');
    await f.selectOption('#cfg-regime', 'MEI');
    assert.equal(await f.$eval('#cfg-nfse-regime-especial', (e) => e.value), 'MEI', 'choosing MEI moves the special regime');
    assert.equal(await f.$eval('#cfg-mei-panel', (e) => e.hidden), false);
    assert.equal(await g.text('#mei-das-2026'), 'R$ 87,05 (sem IBS/CBS)');
    assert.match(await g.text('#mei-das-2027'), /^R\$ 88,05 /);
    await f.fill('#cfg-mei-faturamento', '70000');
    assert.equal(await g.text('#mei-status'), 'Atenção: próximo ao limite anual');
    await f.fill('#cfg-nfse-ibs-uf', '0,125');
    await f.click('#btn-save-fiscal-config');
    await g.waitToast('Configurações fiscais salvas com sucesso!');
    const [row] = backend.rows('SELECT CNPJ, RAZAO_SOCIAL, INSCRICAO_ESTADUAL, REGIME_TRIBUTARIO, CSC_ID, CSC_TOKEN, NUMERO_NFCE, ' +
      'NFSE_REGIME_ESPECIAL, MEI_FATURAMENTO_ANUAL FROM EMPRESA_FISCAL WHERE ID = 1');
    assert.equal(row.RAZAO_SOCIAL, 'LOJA TESTE LTDA');
    assert.equal(row.INSCRICAO_ESTADUAL, 110042490114);
    assert.equal(row.REGIME_TRIBUTARIO, 'MEI');
    assert.equal(row.CSC_TOKEN, 'CSC-SEGREDO-123');
    assert.equal(row.NUMERO_NFCE, 57);
    assert.equal(row.NFSE_REGIME_ESPECIAL, 'MEI');
    assert.equal(row.MEI_FATURAMENTO_ANUAL, 70000);
    // Read back: the secret stays out of the page.
    await waitUntil(() => f.$eval('#cfg-csc-token', (e) => e.placeholder.startsWith('CSC configurado')), { message: 'the reload' });
    assert.equal(await f.$eval('#cfg-csc-token', (e) => e.value), '');
    assert.match(await g.text('#fiscal-badges'), /MEI \(CRT 4\)/);
    // A save without typing the code keeps it, and a rate of four places is shown and saved as stored.
    // NFC-e issued at the till meanwhile moved the counter on: the form's 57, untouched, does not wind it back.
    assert.equal(await f.$eval('#cfg-nfse-ibs-uf', (e) => e.value), '0,125');
    assert.equal(await f.$eval('#cfg-numero-nfce', (e) => e.value), '57');
    const moved = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      'UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = 60 WHERE ID = 1;\nCOMMIT;\n');
    assert.equal(moved.status, 0, moved.stderr);
    await f.click('#btn-save-fiscal-config');
    await g.waitToast('Configurações fiscais salvas com sucesso!');
    assert.deepEqual(backend.rows('SELECT CSC_TOKEN, NFSE_ALIQUOTA_IBS_UF, NUMERO_NFCE FROM EMPRESA_FISCAL')[0],
      { CSC_TOKEN: 'CSC-SEGREDO-123', NFSE_ALIQUOTA_IBS_UF: 0.125, NUMERO_NFCE: 60 });
  });

  test('certificate: an A1 file through the file field, refusals, the SEFAZ test and the removal', async (t) => {
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await f.click('#fiscal-tabs [data-tab="config-fiscal"]');
    await waitUntil(() => g.text('#cert-status-pill').then((x) => x === 'Não instalado'), { message: 'no certificate yet' });

    await f.setInputFiles('#cert-file', path.join(pki.dir, 'notas.txt'));
    await g.waitToast('Selecione um certificado digital A1 válido com extensão .pfx ou .p12.');
    await f.setInputFiles('#cert-file', path.join(pki.dir, 'grande.pfx'));
    await g.waitToast('O arquivo selecionado ultrapassa o limite de 5 MB.');
    assert.equal(g.callsOf('fiscal-upload-certificate').length, 0);

    await f.setInputFiles('#cert-file', path.join(pki.dir, 'empresa.pfx'));
    assert.match(await g.text('#cert-file-label'), /^empresa\.pfx \(\d+ KB\)$/);
    await f.click('#btn-cert-upload');
    await g.waitToast('Informe a senha do certificado digital A1.');
    await f.fill('#cert-password', 'senha');
    await f.click('#btn-cert-upload');
    await g.waitToast('validado e instalado com sucesso');
    await waitUntil(() => g.text('#cert-status-pill').then((x) => x === 'Certificado A1 Ativo'), { message: 'the card redrawn' });
    assert.equal(await g.text('#cert-name'), 'empresa.pfx');
    const d = pki.end;
    const day = `${String(d.getUTCDate()).padStart(2, '0')}/${String(d.getUTCMonth() + 1).padStart(2, '0')}/${d.getUTCFullYear()}`;
    assert.ok((await g.text('#cert-validity')).startsWith(`Validade: ${day}`), await g.text('#cert-validity'));
    assert.equal(await f.$eval('#cert-password', (e) => e.value), '');
    assert.match(await g.text('#fiscal-badges'), /Certificado A1 Ativo/);
    const [stored] = backend.rows("SELECT CERTIFICADO_NOME, CERTIFICADO_TIPO FROM EMPRESA_FISCAL WHERE ID = 1");
    assert.deepEqual(stored, { CERTIFICADO_NOME: 'empresa.pfx', CERTIFICADO_TIPO: 'A1' });

    await f.click('#btn-cert-test');
    await g.waitToast('Certificado A1 validado! Assinatura OK e SEFAZ respondeu: Servico em Operacao.');
    assert.equal(sefaz.seen.length, 1);
    assert.equal(sefaz.seen[0].path, '/ws/nfestatusservico4.asmx');
    assert.equal(sefaz.seen[0].subject, 'LOJA TESTE LTDA:12345678000195', 'the company certificate opened the TLS session');

    await f.click('#btn-cert-remove');
    assert.deepEqual((await answerAppDialog(f)).texts, ['Deseja realmente remover o Certificado Digital A1 cadastrado?']);
    await g.waitToast('Certificado Digital removido das configurações fiscais.');
    await waitUntil(() => g.text('#cert-status-pill').then((x) => x === 'Não instalado'), { message: 'the card emptied' });
    assert.equal(backend.rows('SELECT CERTIFICADO_NOME FROM EMPRESA_FISCAL')[0].CERTIFICADO_NOME, null);
  });
  test('rejection dialog: a diagnosis in the reply, the blocking list, the company box, copying, Escape and the action', async (t) => {
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await g.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.shell.origin });
    const diagnosis = {
      codigo: '203', titulo: 'Emissor não habilitado para emissão da NF-e', categoria: 'EMITENTE', categoriaLabel: 'Emitente / Credenciamento',
      severidade: 'CRITICA', explicacao: 'A empresa não está credenciada <i>na SEFAZ</i>.', passosSolucao: ['Confira o credenciamento.'],
      acaoSugerida: 'VERIFICAR_CREDENCIAMENTO', acaoLabel: 'Verificar Credenciamento', podeReemitirMesmoNumero: false, regraMoc: '',
      referencias: [], motivoOficial: 'Rejeicao: Emissor nao habilitado', textoContabilidade: 'RELATÓRIO PARA A CONTABILIDADE\nCódigo [203]',
      itemAfetado: { nItem: 1, codigo: '7', descricao: 'CAFÉ 500G', ncm: '09012100', cest: '', cfop: '5102', cClassTrib: '' },
      mostrarDiagnosticoCredenciamento: true,
    };
    // The page's own start-up reads first.
    await waitUntil(() => g.callsOf('fiscal-gtin-settings-get').some((c) => c.answeredAt), { message: 'the settings read' });
    const before = g.calls.length;
    await f.evaluate((d) => window.FiscalRejectionModal.open({
      rejeicao: d, prevalidationFailed: true,
      bloqueios: [{ codigo: '209', mensagem: 'IE do emitente inválida' }, { codigo: '778', mensagem: 'NCM inexistente' }],
    }), diagnosis);
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal'), { message: 'the dialog' });
    // The shell's own update check (1.8 s after the user is loaded) may fall in
    // this window on a loaded machine; offline it fails and the bridge reports
    // that failure too. Neither is the fiscal page's.
    const shellOwn = (c) => c.channel === 'app-update-check' ||
      (c.channel === 'report-client-error' && c.data?.ipcChannel === 'app-update-check');
    const channels = g.calls.slice(before).filter((c) => !shellOwn(c)).map((c) => c.channel);
    assert.deepEqual(channels, ['fiscal-get-company'], 'only the company, for the credentialing box');
    const text = await g.text('#fiscal-rejection-diag-modal');
    assert.match(text, /Rejeição 203/);
    assert.match(text, /Pré-validação Local/);
    assert.deepEqual(await f.$$eval('.frm-bloqueios li', (l) => l.map((x) => x.textContent)),
      ['[209] IE do emitente inválida', '[778] NCM inexistente']);
    assert.match(await g.text('.frm-item'), /Item #1/);
    assert.match(await g.text('.frm-item'), /CAFÉ 500G/);
    // The company saved by the settings walk; no IE typed there would read "Vazia!".
    assert.match(await g.text('.frm-cred'), /CNPJ: 12\.345\.678\/0001-95/);
    assert.match(await g.text('.frm-numbering'), /Atenção à Numeração Fiscal/);
    assert.equal(await f.$$eval('#fiscal-rejection-diag-modal i', (l) => l.length), 0, 'server text is text');
    await f.click('.frm-copy');
    await waitUntil(() => g.text('.frm-copy').then((x) => x === 'Diagnóstico copiado!'), { message: 'the copy' });
    assert.equal(await f.evaluate(() => navigator.clipboard.readText()), diagnosis.textoContabilidade);
    await f.press('.frm-copy', 'Escape');
    assert.equal(await f.$('#fiscal-rejection-diag-modal'), null, 'Escape removes the dialog');

    // The local dialog when the diagnosis cannot be had (the failure is played here).
    await failNextCall(g, 'fiscal-rejection-diagnose', 'Falha simulada do diagnóstico');
    await f.evaluate(() => window.FiscalRejectionModal.open({ documentId: 103 }));
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal'), { message: 'the local dialog' });
    assert.match(await g.text('#fiscal-rejection-diag-modal .frm-pill'), /^Rejeição ERRO$/);
    assert.equal(await g.text('#fiscal-rejection-diag-modal .frm-title'), 'Rejeição retornada na transmissão fiscal');
    await f.click('.frm-action');
    assert.equal(await f.$('#fiscal-rejection-diag-modal'), null);
    assert.equal(await f.evaluate(() => window.FiscalPage.currentTab()), 'config-fiscal', 'the action opens the settings');
  });

  test('inline banner: the MEI case, the explanation cut at 176 characters', async (t) => {
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    const banner = (reply) => f.evaluate((r) => {
      const box = document.createElement('div');
      box.hidden = true;
      document.body.appendChild(box);
      window.FiscalRejectionModal.renderInlineBanner(box, r);
      const out = { hidden: box.hidden, pill: box.querySelector('.frm-pill').textContent, text: box.querySelector('.frm-banner-text').textContent,
        button: box.querySelector('.frm-banner-open').textContent };
      box.remove();
      return out;
    }, reply);
    const mei = await banner({ cStat: 'mei_nff' });
    assert.deepEqual(mei, { hidden: false, pill: 'Regulamentação MEI',
      text: 'Devido à regulamentação atual, o MEI só pode emitir NFC-e através do aplicativo NFF (Nota Fiscal Fácil).',
      button: 'Ver orientações sobre o NFF' });
    const whole = 'á'.repeat(175);
    assert.equal((await banner({ rejeicao: { codigo: '539', explicacao: whole } })).text, whole);
    assert.equal((await banner({ rejeicao: { codigo: '539', explicacao: 'é'.repeat(176) } })).text, 'é'.repeat(172) + '...');
    assert.equal((await banner({ cStat: '999', motivo: 'Recusada' })).pill, 'Rejeição 999');
  });
  test('rejections on the real back end: chips, the diagnosis of a 204 row, the item box and the dictionary', async (t) => {
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      'INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, MOTIVO_STATUS, DEST_NOME, ' +
      "VALOR_TOTAL, CSTAT, XML_ENVIO) VALUES ('NFCE', '65', 1, 106, '2026-12-06 08:00:00', 'REJEITADO', 'HOMOLOGACAO', " +
      "'Rejeicao: NCM inexistente [nItem:1]', 'DORA', 3.00, '778', " +
      "'<NFe><infNFe><det nItem=\"1\"><prod><cProd>7</cProd><xProd>CAFÉ 500G</xProd><NCM>09012199</NCM><CFOP>5102</CFOP></prod></det></infNFe></NFe>');\nCOMMIT;\n");
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await waitUntil(async () => (await g.cells('#docs-rows')).length === 6, { message: 'the six documents' });
    await waitUntil(() => f.$eval('#docs-rejection-summary', (e) => !e.hidden), { message: 'the summary chips' });
    const chips = await f.$$eval('.fiscal-rejection-chip .fiscal-chip-filter strong', (l) => l.map((x) => x.textContent));
    assert.deepEqual([...chips].sort(), ['204', '539', '778']);

    // Every load draws the rows and the chips anew, and its list and summary
    // answer apart: an element found before a load's drawing is detached by
    // it. So what is drawn is marked before each action, the test waits for
    // the drawing that action brings, and clicks go through locators, found
    // at the moment of the click.
    const markDrawn = () => f.$$eval('#docs-rows tr, .fiscal-chip-filter', (l) => l.forEach((e) => { e.dataset.drawn = 'before'; }));
    const drawnAnew = (selector, message) => waitUntil(() => f.$(`${selector}:not([data-drawn])`), { message });
    const chip = (code) => f.locator(`.fiscal-chip-filter:has(strong:text-is("${code}"))`);
    const diagnoseRow = (numberAndSeries) => f.locator(`#docs-rows tr:has(td:text-is("${numberAndSeries}")) .btn-diagnose`);

    // A chip filters by status and code; the same chip again clears the code only.
    await markDrawn();
    await chip('204').click();
    await drawnAnew('.fiscal-chip-filter', 'the chips of the 204 filter');
    await waitUntil(async () => (await g.cells('#docs-rows')).length === 1, { message: 'the 204 rows' });
    assert.equal(await f.$eval('#docs-filter-rejeicao', (e) => e.value), '204');
    await markDrawn();
    await chip('204').click();
    await drawnAnew('.fiscal-chip-filter', 'the chips of the rejected rows');
    await waitUntil(async () => (await g.cells('#docs-rows')).length === 2, { message: 'the rejected rows' });
    assert.equal(await f.$eval('#docs-filter-rejeicao', (e) => e.value), '');
    assert.equal(await f.$eval('#docs-filter-status', (e) => e.value), 'REJEITADO');

    // The 204 row's diagnosis through the back end.
    await diagnoseRow('103 / 1').click();
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal'), { message: 'the diagnosis' });
    assert.equal(await g.text('#fiscal-rejection-diag-modal .frm-pill'), 'Rejeição 204');
    assert.match(await g.text('.frm-numbering'), /Atenção à Numeração Fiscal/);
    assert.equal(g.callsOf('fiscal-rejection-diagnose').at(-1).data.documentId, backend.rows('SELECT ID FROM DOCUMENTOS_FISCAIS WHERE NUMERO = 103')[0].ID);
    await f.click('.frm-action');
    assert.equal(await f.$('#fiscal-rejection-diag-modal'), null);
    assert.equal(await f.evaluate(() => window.FiscalPage.currentTab()), 'config-fiscal');

    // The item the SEFAZ pointed at, found in the sent XML.
    await markDrawn();
    await f.click('#fiscal-tabs [data-tab="notas-emitidas"]');
    await drawnAnew('#docs-rows tr:has(td:text-is("106 / 1"))', 'the 778 row of the reopened list');
    await diagnoseRow('106 / 1').click();
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal .frm-item'), { message: 'the item box' });
    assert.match(await g.text('.frm-item'), /Item #1/);
    assert.match(await g.text('.frm-item'), /CAFÉ 500G/);
    await f.press('.frm-copy', 'Escape');

    // The dictionary.
    await f.fill('#docs-filter-rejeicao', '');
    assert.equal(await g.text('#btn-rejection-dictionary'), 'Códigos de Rejeição');
    await f.click('#btn-rejection-dictionary');
    await waitUntil(() => f.$$eval('#fiscal-rejection-dict-modal .frm-dict-item', (l) => l.length > 0), { message: 'the dictionary' });
    await f.fill('#fiscal-rejection-dict-modal .frm-dict-search', '781');
    await waitUntil(() => f.$eval('#fiscal-rejection-dict-modal .frm-dict-item .frm-code', (e) => e.textContent === '781').catch(() => false),
      { message: '781 first' });
    await f.fill('#fiscal-rejection-dict-modal .frm-dict-search', '');
    await f.click('#fiscal-rejection-dict-modal [data-categoria="NFSE_ADN"]');
    await waitUntil(() => f.$$eval('#fiscal-rejection-dict-modal .frm-dict-item .frm-code', (l) => l.some((x) => x.textContent === 'E0001') && !l.some((x) => x.textContent === '539')),
      { message: 'the NFS-e codes' });
    await f.fill('#fiscal-rejection-dict-modal .frm-dict-search', 'zzzz-nada');
    await waitUntil(() => f.$eval('#fiscal-rejection-dict-modal .frm-dict-empty', (e) => e.textContent).catch(() => ''), { message: 'no result' });
    assert.equal(await g.text('#fiscal-rejection-dict-modal .frm-dict-empty'), 'Nenhum código encontrado para este filtro.');
    await f.click('#fiscal-rejection-dict-modal [data-categoria=""]');
    await f.fill('#fiscal-rejection-dict-modal .frm-dict-search', '203');
    await waitUntil(() => f.$eval('#fiscal-rejection-dict-modal .frm-dict-item .frm-code', (e) => e.textContent === '203').catch(() => false),
      { message: '203' });
    await f.click('#fiscal-rejection-dict-modal .frm-dict-item');
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal .frm-cred'), { message: 'the credentialing box' });
    assert.equal(await g.text('#fiscal-rejection-diag-modal .frm-pill'), 'Rejeição 203');
  });
  test('point of sale: the shared script gives the MEI banner, the cut explanation and the local dialog', async (t) => {
    await backend.login(ADMIN_LOGIN);
    const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations]] });
    t.after(() => s.close());
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { timeoutMs: 30_000, message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => frame.evaluate(() => !!window.FiscalRejectionModal).catch(() => false), { message: 'the rejection script' });
    const banner = (reply) => frame.evaluate((r) => {
      const box = document.createElement('div');
      document.body.appendChild(box);
      window.FiscalRejectionModal.renderInlineBanner(box, r);
      const out = { pill: box.querySelector('.frm-pill').textContent, text: box.querySelector('.frm-banner-text').textContent };
      box.remove();
      return out;
    }, reply);
    assert.equal((await banner({ success: false, cStat: 'MEI_NFF' })).pill, 'Regulamentação MEI');
    assert.equal((await banner({ rejeicao: { codigo: '778', explicacao: 'x'.repeat(175) } })).text, 'x'.repeat(175));
    assert.equal((await banner({ rejeicao: { codigo: '778', explicacao: 'x'.repeat(176) } })).text, 'x'.repeat(172) + '...');
    // The diagnosis call fails (played here): the local dialog.
    let played = false;
    await s.page.route('**/__qv/ipc', async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== 'fiscal-rejection-diagnose') return route.fallback();
      played = true;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ err: 'Falha simulada' }) });
    });
    await frame.evaluate(() => window.FiscalRejectionModal.openFromError(new Error('Rejeição sem detalhe'), { modelo: '65', tipoDoc: 'NFCE' }));
    await waitUntil(() => frame.$('#fiscal-rejection-diag-modal'), { message: 'the local dialog' });
    assert.ok(played);
    assert.equal(await frame.$eval('#fiscal-rejection-diag-modal .frm-pill', (e) => e.textContent), 'Rejeição ERRO');
    assert.match(await frame.$eval('#fiscal-rejection-diag-modal .frm-tech', (e) => e.textContent), /Motivo Oficial: Rejeição sem detalhe/);
    await frame.click('#fiscal-rejection-diag-modal .frm-close-foot');
    assert.equal(await frame.$('#fiscal-rejection-diag-modal'), null);
  });
  test('documents: the newest 200 with the counters of every document, the rest as the table scrolls', async (t) => {
    const MORE = 250;
    const sql = (text) => isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${text}\nCOMMIT;\n`);
    // A shop's months of NFC-e, written in one block (no screen emits 250).
    const r = sql(`SET TERM ^ ;
EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < ${MORE}) DO BEGIN
  INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, DATA_EMISSAO, STATUS, AMBIENTE, VALOR_TOTAL, CSTAT)
    VALUES ('NFCE', '65', 7, 7000 + :i, DATEADD(:i MINUTE TO TIMESTAMP '2026-12-10 08:00:00'),
            IIF(MOD(:i, 10) = 0, 'CANCELADO', 'AUTORIZADO'), 'HOMOLOGACAO', 1, '100');
  i = i + 1; END END^
SET TERM ; ^`);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    t.after(() => sql('DELETE FROM DOCUMENTOS_FISCAIS WHERE SERIE = 7;'));
    const count = (where) => String(backend.rows(`SELECT COUNT(*) AS N FROM DOCUMENTOS_FISCAIS ${where}`)[0].N);
    const total = count('');
    const g = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    const attr = (name) => f.$eval('#docs-rows', (b, n) => b.getAttribute(n), name).catch(() => null);
    await waitUntil(async () => (await attr('data-drawn')) === '200', { message: 'the first page' });
    assert.equal((await g.cells('#docs-rows')).length, 200);
    assert.equal((await g.cells('#docs-rows'))[0][1], `${7000 + MORE - 1} / 7`, 'newest first');
    // The counters are the database's, over every document, not the page's.
    assert.deepEqual(await Promise.all(['#count-total', '#count-autorizados', '#count-cancelados'].map(g.text)),
      [total, count("WHERE STATUS IN ('AUTORIZADO', 'HOMOLOG_SIMULADA')"), count("WHERE STATUS = 'CANCELADO'")]);
    assert.equal(await g.text('#docs-more'), 'Role para ver mais...');
    const shots = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
    mkdirSync(shots, { recursive: true });
    await g.page.screenshot({ path: path.join(shots, 'fiscal-documents-first-page.png') });
    await f.$eval('#docs-more', (m) => m.scrollIntoView({ block: 'end' }));
    await waitUntil(async () => (await attr('data-drawn')) === total, { message: 'the next page' });
    assert.deepEqual(g.callsOf('fiscal-list-documents').slice(-2).map((c) => [c.data.limit, c.data.offset]), [[200, 0], [200, 200]]);
    assert.equal(await g.text('#docs-more'), '');
    assert.equal((await g.cells('#docs-rows')).at(-1)[1], '101 / 1', 'the oldest last');
  });
});
