// A shop's first day, through the screens alone, on the real program and a
// fresh database of its own: the first access makes the administrator, who
// logs in; the back office gets the company data, the fiscal settings with
// the A1 certificate, the receipt printer (a raw queue of a private CUPS
// scheduler whose capture listener is here) and a product; the checkout
// opens the cash, sells the product by its barcode for cash, prints the
// receipt and emits the NFC-e, authorised by a loopback SEFAZ. Nothing is
// written to the database but by the program; isql only reads it back.

import assert from 'node:assert/strict';
import path from 'node:path';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { cupsMissing, captureListener, privateCups } from './support/cups.mjs';
import { databaseMissing, queryRows } from './support/database.mjs';
import { fakeSefaz, makePki } from './support/fake-sefaz.mjs';
import { FISCAL_PATH } from './support/fiscal-page.mjs';
import { freePort, GESTAO_PATH, VIEWPORT } from './support/gestao.mjs';
import { provisionedShell } from './support/provisioned.mjs';
import { binaryMissing, openWindow, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const noCups = cupsMissing();
const HOSTS = ['homologacao.nfe.fazenda.sp.gov.br', 'homologacao.nfce.fazenda.sp.gov.br'];
const CNPJ = '22222222000191';
const OWNER = Object.freeze({ nome: 'Dona Lucia', senha: 'loja2026' });
const BARCODE = '7891000100103';

describe('the first day: from a fresh install to an authorised NFC-e', { skip: noDatabase || noCups || false, timeout: 600_000 }, () => {
  let browser;
  let shell;
  let database;
  let cups;
  let receipts;
  let pki;
  let sefaz;

  before(async () => {
    pki = makePki(HOSTS, CNPJ);
    sefaz = await fakeSefaz(pki);
    cups = await privateCups();
    receipts = await captureListener();
    cups.addRawQueue('caixa1', receipts.port, 'Impressora do balcão');
    browser = await launchBrowser();
    // No first administrator: the program starts on an unprovisioned database with no user.
    ({ shell, database } = await provisionedShell('firstday', {
      env: {
        ...cups.env,
        QUINTAVELOR_PAIRING_PORT: String(await freePort()),
        QUINTAVELOR_FISCAL_PROXY_PORT: String(await freePort()),
        // The SEFAZ hosts lead to the loopback service, whose CA the program trusts.
        QUINTAVELOR_FISCAL_CA_FILE: path.join(pki, 'ca.pem'),
        QUINTAVELOR_FISCAL_CONNECT_TO: HOSTS.map((h) => `${h}:443:127.0.0.1:${sefaz.port}`).join(','),
      },
    }));
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
    await receipts?.close();
    await cups?.stop();
    sefaz?.server.close();
    if (pki) rmSync(pki, { recursive: true, force: true });
  });

  test('first access, back office set up, a cash sale with its receipt and its NFC-e', async (t) => {
    const { context, page } = await openWindow(browser, shell, 'main');
    t.after(() => context.close());
    await page.setViewportSize(VIEWPORT);

    // 1. No user yet: the login page leads to the first access.
    await page.waitForSelector('#first-access:not([hidden])', { timeout: 15_000 });
    await page.fill('#fa-usuario', OWNER.nome);
    await page.fill('#fa-senha', OWNER.senha);
    await page.fill('#fa-confirmar', OWNER.senha);
    await page.click('#btn-salvar-acesso');
    await waitUntil(() => page.$eval('#nome', (s, n) => s.value === n, OWNER.nome).catch(() => false), { timeoutMs: 15_000, message: 'the login with the owner' });
    await page.fill('#senha', OWNER.senha);
    await page.click('#btn-entrar');
    await page.waitForURL((u) => u.pathname === '/app.html', { timeout: 15_000 });
    await waitUntil(() => page.$eval('#label-user-name', (e, n) => e.textContent.trim() === n, OWNER.nome).catch(() => false), { message: 'the owner logged in' });

    // A module's frame, once shown from the side bar's own switch.
    const moduleFrame = async (key, file) => {
      await page.evaluate((k) => window.switchModule(k), key);
      const frame = await waitUntil(() => page.frames().find((f) => f.url().endsWith(file)), { timeoutMs: 30_000, message: `the ${key} frame` });
      await frame.waitForLoadState('load');
      return frame;
    };
    const toastIn = (frame, message) => waitUntil(() => frame.$$eval('.toast', (ts, m) => ts.some((x) => x.textContent.includes(m)), message),
      { timeoutMs: 30_000, message: `the notice "${message}"` });

    // 2. The back office.
    const g = await moduleFrame('gestao', GESTAO_PATH);
    await waitUntil(() => g.evaluate(() => !!window.Gestao && window.__gestaoUsuarioLogado !== undefined).catch(() => false),
      { timeoutMs: 30_000, message: 'the back office user' });
    const show = async (id) => assert.equal(await g.evaluate((i) => window.Gestao.show(i), id), true, id);

    // Company data: the name, CNPJ, phone and the one-line address of the receipts.
    await show('dados-empresa');
    await waitUntil(() => g.$eval('#company-form', (f) => f.hasAttribute('data-loaded')), { message: 'the company settings' });
    for (const [id, value] of [['NOME_EMPRESA', 'Loja Teste'], ['CNPJ', '22.222.222/0001-91'], ['TELEFONE', '(11) 3333-4444'],
      ['ENDERECO', 'Rua das Flores']]) await g.fill(`#${id}`, value);
    await g.click('#btn-company-save');
    await toastIn(g, 'Configurações salvas com sucesso!');

    // The receipt printer: the private scheduler's raw queue takes the sale receipts.
    await show('impressora');
    await waitUntil(() => g.$eval('#printer-cards', (c) => /Nenhuma impressora configurada/.test(c.textContent)).catch(() => false),
      { message: 'the printer panel' });
    await g.click('#btn-printer-add');
    await g.selectOption('#printer-name', 'caixa1');
    await g.fill('#printer-alias', 'Caixa 1');
    await g.check('#printer-kind-RECIBO_VENDA');
    await g.click('#btn-printer-save');
    await toastIn(g, 'Configurações da impressora salvas com sucesso!');

    // The product, in Cadastros → Produtos.
    await show('produtos');
    await waitUntil(() => g.$eval('#products-table', (e) => e.getClientRects().length > 0).catch(() => false), { message: 'the product list' });
    await g.click('#btn-new-product');
    await g.waitForSelector('#product-modal #product-descricao', { state: 'visible' });
    await g.fill('#product-descricao', 'Caderno Espiral');
    await g.fill('#product-codigo-barras', BARCODE);
    await g.fill('#product-estoque-atual', '10');
    await g.click('#product-modal [data-product-tab="comercial"]');
    await g.fill('#product-preco-custo', '5,00');
    await g.fill('#product-preco-venda', '9,99');
    await g.click('#product-modal [data-product-tab="fiscal"]');
    // Put in as a paste would: a focus on the field opens its code picker,
    // which takes the typing (its own walk is in gestao-product-fiscal).
    await g.$eval('#fiscal-ncm', (e) => {
      e.value = '48202000';
      e.dispatchEvent(new Event('input', { bubbles: true }));
      e.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await g.click('#btn-product-save');
    await toastIn(g, 'Produto/serviço e dados fiscais salvos com sucesso!');

    // The fiscal settings: issuer, CSC, homologation, then the A1 certificate.
    const f = await moduleFrame('fiscal', FISCAL_PATH);
    await waitUntil(() => f.evaluate(() => !!window.FiscalPage && window.FiscalPage.currentTab() !== null).catch(() => false),
      { timeoutMs: 20_000, message: 'the fiscal page' });
    // The page reads the settings at its start and again when the tab opens:
    // the typing waits for the second fill, which would overwrite it.
    await waitUntil(() => f.$eval('#cfg-uf', (e) => e.value === 'SP'), { message: 'the settings read at the start' });
    await f.$eval('#cfg-uf', (e) => { e.value = ''; });
    await f.click('#fiscal-tabs [data-tab="config-fiscal"]');
    await waitUntil(() => f.$eval('#cfg-uf', (e) => e.value === 'SP'), { message: 'the fiscal form filled' });
    for (const [id, value] of [['cfg-cnpj', '22.222.222/0001-91'], ['cfg-razao-social', 'LOJA TESTE LTDA'], ['cfg-nome-fantasia', 'Loja Teste'],
      ['cfg-ie', '110.042.490.114'], ['cfg-csc-id', '000001'], ['cfg-csc-token', 'A1B2C3D4E5F6G7H8I9J0K1L2M3N4O5P6'],
      ['cfg-logradouro', 'Rua das Flores'], ['cfg-numero', '100'], ['cfg-bairro', 'Centro'], ['cfg-cep', '01001-000']]) {
      await f.fill(`#${id}`, value);
    }
    // The town is one of the IBGE list's, chosen by its name.
    await f.fill('#cfg-municipio-busca', 'são paulo');
    const town = await waitUntil(() => f.$$eval('#cfg-municipio-lista option', (os) => os.map((o) => o.value).find((v) => v.startsWith('São Paulo —'))),
      { message: 'the municipality list' });
    await f.fill('#cfg-municipio-busca', town);
    await f.selectOption('#cfg-ambiente', 'HOMOLOGACAO');
    await f.click('#btn-save-fiscal-config');
    await toastIn(f, 'Configurações fiscais salvas com sucesso!');
    // The certificate field is the page's own file input: the browser's file
    // dialog cannot be clicked through headless, so the test hands it the file.
    await f.setInputFiles('#cert-file', path.join(pki, 'empresa.pfx'));
    await f.fill('#cert-password', 'senha');
    await f.click('#btn-cert-upload');
    await toastIn(f, 'validado e instalado com sucesso');
    await waitUntil(() => f.$eval('#cert-status-pill', (e) => e.textContent.trim() === 'Certificado A1 Ativo'), { message: 'the certificate card' });

    const [company] = queryRows(database.file, 'SELECT CNPJ, INSCRICAO_ESTADUAL AS IE, AMBIENTE, CSC_ID, CERTIFICADO_TIPO FROM EMPRESA_FISCAL WHERE ID = 1');
    assert.deepEqual({ ...company, CNPJ: company.CNPJ.replace(/\D/g, ''), IE: company.IE.replace(/\D/g, '') },
      { CNPJ, IE: '110042490114', AMBIENTE: 'HOMOLOGACAO', CSC_ID: '000001', CERTIFICADO_TIPO: 'A1' });

    // 3. The checkout: open the cash, two notebooks by their barcode, paid in cash.
    const p = await moduleFrame('pdv', '/screens/pdv/pdv.html');
    const text = (selector) => p.$eval(selector, (e) => e.textContent.trim());
    await waitUntil(async () => ['CAIXA FECHADO', 'CAIXA ABERTO'].includes(await text('#cash-status').catch(() => '')), { message: 'the cash state' });
    await p.click('#btn-open-cash');
    await p.fill('#cash-open-value', '100,00');
    await p.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open cash' });
    for (let n = 0; n < 2; n += 1) {
      await p.fill('#product-search', BARCODE);
      await p.press('#product-search', 'Enter');
    }
    await waitUntil(async () => (await text('#total-value')) === 'R$ 19,98', { message: 'two notebooks' });
    await page.keyboard.press('F4');
    await waitUntil(() => p.$eval('#payment-modal', (e) => !e.hidden), { message: 'the payment dialog' });
    await p.fill('#pay-dinheiro', '20,00');
    await p.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.$eval('#post-sale-modal', (e) => !e.hidden), { message: 'the after-sale dialog' });
    const saleId = Number(await text('#post-sale-id'));

    // The receipt, on the thermal printer the back office routed it to.
    await p.click('#btn-print-receipt');
    await waitUntil(() => receipts.jobs.length === 1, { timeoutMs: 20_000, message: 'the receipt at the printer' });
    const receipt = receipts.jobs[0].toString('latin1');
    assert.match(receipt, new RegExp(`COMPROVANTE DE VENDA #${saleId}\\n`));
    assert.match(receipt, /\nCaderno Espiral\n +2 x R\$ +9,99 = R\$ +19,98\n/);
    assert.match(receipt, /TOTAL A PAGAR: +R\$ +19,98\n/);

    // The NFC-e, authorised by the loopback SEFAZ.
    await p.click('#btn-emit-nfce');
    await waitUntil(async () => (await text('#post-sale-fiscal')).includes('Protocolo: 135260000007001'), { timeoutMs: 40_000, message: 'the NFC-e' });
    assert.deepEqual(sefaz.invalid, [], 'the message kept to the schema and its signature held');
    const [doc] = queryRows(database.file, 'SELECT NUMERO, CHAVE_ACESSO, PROTOCOLO, STATUS, AMBIENTE, MODELO, ORIGEM_VENDA_ID, VALOR_TOTAL FROM DOCUMENTOS_FISCAIS');
    assert.deepEqual([doc.STATUS, doc.AMBIENTE, doc.MODELO, Number(doc.ORIGEM_VENDA_ID), Number(doc.VALOR_TOTAL), doc.PROTOCOLO],
      ['AUTORIZADO', 'HOMOLOGACAO', '65', saleId, 19.98, '135260000007001']);
    // UF 35, year and month, the company, model 65, series 1, the number, emission type, code and check digit.
    assert.match(doc.CHAVE_ACESSO, new RegExp(`^35\\d{4}${CNPJ}65001${doc.NUMERO.padStart(9, '0')}\\d{10}$`));
    const shown = await text('#post-sale-fiscal');
    assert.ok(shown.includes(`NFC-e nº ${doc.NUMERO} — Série 1 (Autorizada)`), shown);
    assert.ok(shown.includes(`Chave: ${doc.CHAVE_ACESSO}`), shown);
    const sent = sefaz.seen.filter((s) => s.service === 'NFeAutorizacao4');
    assert.equal(sent.length, 1);
    // The issuer as the back office's two screens left it.
    assert.match(sent[0].message, /<emit><CNPJ>22222222000191<\/CNPJ><xNome>LOJA TESTE LTDA<\/xNome>.*<xLgr>Rua das Flores<\/xLgr><nro>100<\/nro><xBairro>Centro<\/xBairro><cMun>3550308<\/cMun><xMun>São Paulo<\/xMun><UF>SP<\/UF><CEP>01001000<\/CEP>.*<IE>110042490114<\/IE>/);
  });
});
