// A browser started in English (--lang=en-US) must put none of its own
// English on the login, first-access and point-of-sale pages: no validation
// bubble (every form is checked by the page, which shows its Portuguese
// message), no date field that follows the browser's language (dates are
// typed and shown as dd/mm/aaaa) and no number field with its own checks.
// That the browser does speak English is checked first: an input of its own
// reports "Please fill out this field.".
// The login page runs against the program without a database, the test
// answering the user channels as tests/e2e/login.test.mjs does; the point of
// sale runs against the program and a database of the test's, every call
// answered by the program.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openAnsweredWindow } from './support/answered-window.mjs';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, queryRows } from './support/database.mjs';
import { binaryMissing, startShell, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');
const LANG = 'en-US';
const BARCODE = '7891000100103';

// In every frame: each control the browser found invalid, which is when it
// shows its bubble (a form submitted with checks, or reportValidity()).
function watchValidation() {
  window.__invalid = [];
  document.addEventListener('invalid', (e) => window.__invalid.push(e.target.id || e.target.name || e.target.tagName), true);
}

// In the page and its frames: what would let the browser speak for the page.
function browserOwnChecks() {
  const found = [];
  const look = (doc, where) => {
    for (const form of doc.querySelectorAll('form')) {
      if (!form.noValidate) found.push(`${where}: form ${form.id} is checked by the browser`);
      if (!form.checkValidity()) found.push(`${where}: form ${form.id} holds a control the browser finds invalid`);
    }
    for (const input of doc.querySelectorAll('input')) {
      if (!['text', 'password', 'checkbox', 'search', 'hidden'].includes(input.type)) found.push(`${where}: ${input.id} is an input of type ${input.type}`);
    }
    for (const el of doc.querySelectorAll('[required], [pattern], [min], [max], [minlength], [step]')) {
      found.push(`${where}: ${el.id || el.tagName} carries a constraint of the browser`);
    }
    for (const frame of doc.querySelectorAll('iframe')) {
      if (frame.contentDocument && frame.contentDocument.documentElement) look(frame.contentDocument, frame.id);
    }
  };
  look(document, location.pathname);
  const invalid = (doc) => [...(doc.defaultView.__invalid || []),
    ...[...doc.querySelectorAll('iframe')].flatMap((f) => (f.contentDocument ? invalid(f.contentDocument) : []))];
  for (const id of invalid(document)) found.push(`the browser found ${id} invalid`);
  return found;
}

async function englishBrowser() {
  const browser = await launchBrowser({ lang: LANG });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.setContent('<input required id="probe">');
  const spoken = await page.evaluate(() => [navigator.language, document.getElementById('probe').validationMessage]);
  await context.close();
  assert.deepEqual(spoken, ['en-US', 'Please fill out this field.'], 'the browser speaks English');
  return browser;
}

describe('login and first access in an English browser', { skip: missing || false, timeout: 120_000 }, () => {
  let browser;
  let shell;
  before(async () => {
    browser = await englishBrowser();
    shell = await startShell();
  });
  after(async () => {
    await shell?.stop();
    await browser?.close();
  });
  const open = (t, replies) => openAnsweredWindow(t, browser, shell, replies, { initScripts: [[watchValidation]] });
  const text = (page, id) => page.$eval(`#${id}`, (e) => (e.hidden ? null : e.textContent));

  test('login and the password recovery: empty forms get the page\'s own messages', async (t) => {
    const { page, callsOf } = await open(t, {
      'get-login-users': [{ NOME: 'Ana Souza' }, { NOME: 'Bruno Lima' }],
      login: { success: false, message: 'Usuário ou senha inválidos.' },
      'recovery-info': { success: true, message: 'Um código será enviado ao e-mail do administrador.' },
      'recovery-forgot': { success: true, message: 'Código enviado.' },
      'recovery-verify': { success: true },
    });
    await waitUntil(async () => (await page.$$('#nome option')).length === 3, { message: 'the user list' });
    assert.deepEqual(await page.evaluate(browserOwnChecks), []);
    // Five empty submits: the back end's refusal each time, then the recovery entry.
    for (let n = 1; n <= 5; n += 1) {
      await page.click('#btn-entrar');
      await waitUntil(() => callsOf('login').length === n && page.$eval('#btn-entrar', (b) => !b.disabled), { message: `login ${n}` });
    }
    assert.equal(await text(page, 'login-message'), 'Usuário ou senha inválidos.');
    assert.deepEqual(callsOf('login')[0].data, { nome: '', senha: '' });
    // The recovery: the e-mail is a plain text field (no browser check in
    // English), sent trimmed; the code and the new password are judged by the
    // back end (their texts are walked in password-recovery.test.mjs).
    await page.click('#btn-esqueci');
    await page.waitForSelector('#recovery-step-forgot:not([hidden])');
    assert.deepEqual(await page.evaluate(browserOwnChecks), []);
    await page.fill('#recovery-email', ' maria@loja.com.br ');
    await page.click('#recovery-send');
    await page.waitForSelector('#recovery-step-verify:not([hidden])');
    assert.deepEqual(callsOf('recovery-forgot').map((c) => c.data), [{ email: 'maria@loja.com.br' }]);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'english-browser-login.png') });
    assert.deepEqual(await page.evaluate(browserOwnChecks), []);
  });

  test('first access: each bad entry gets its Portuguese message and nothing is sent', async (t) => {
    const { page, callsOf } = await open(t, { 'get-login-users': [] });
    await page.waitForSelector('#first-access:not([hidden])');
    for (const [usuario, senha, confirmar, message] of [
      ['', '', '', 'Informe o usuário.'],
      ['   ', 'segredo1', 'segredo1', 'Informe o usuário.'],
      ['Maria', '', '', 'A senha deve ter de 6 a 72 caracteres.'],
      ['Maria', '12345', '12345', 'A senha deve ter de 6 a 72 caracteres.'],
      ['Maria', 'segredo1', 'segredo2', 'As senhas não conferem.'],
    ]) {
      await page.fill('#fa-usuario', usuario);
      await page.fill('#fa-senha', senha);
      await page.fill('#fa-confirmar', confirmar);
      await page.click('#btn-salvar-acesso');
      assert.equal(await text(page, 'first-access-message'), message, JSON.stringify([usuario, senha, confirmar]));
      assert.equal(await page.$eval('#btn-salvar-acesso', (b) => b.disabled), false);
    }
    assert.deepEqual(callsOf('complete-first-access'), []);
    await page.screenshot({ path: path.join(ARTIFACTS, 'english-browser-first-access.png') });
    assert.deepEqual(await page.evaluate(browserOwnChecks), []);
  });
});

describe('point of sale in an English browser, on a real database', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let shell;
  let database;
  const rows = (sql) => queryRows(database.file, sql);

  before(async () => {
    browser = await englishBrowser();
    ({ shell, database } = await provisionedShell('pdv-lang', { firstAdmin: { username: 'Operador', senha: 'caixa123' } }));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 5, 'UN', '${BARCODE}');
INSERT INTO CLIENTES (ID, NOME) VALUES (7, 'Cliente Prazo');
COMMIT;
`);
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  test('bad amounts, dates and instalments get the page\'s Portuguese messages; the typed due dates reach the database', async (t) => {
    const s = await openShellPage(browser, shell, { initScripts: [[watchValidation]] });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session read' });
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
    const key = (k) => s.page.keyboard.press(k);
    const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
    assert.deepEqual(await s.page.evaluate(browserOwnChecks), []);

    // The cash session: a value that is no money, then a good one.
    await frame.click('#btn-open-cash');
    for (const typed of ['cem reais', '1.500']) {  // a dot before three digits is no decimal point here
      await frame.fill('#cash-open-value', typed);
      await frame.press('#cash-open-value', 'Enter');
      assert.equal(await text('#cash-session-message'), 'Informe um valor inicial válido (0 ou mais).');
    }
    assert.deepEqual(s.callsOf('abrir-caixa'), []);
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });

    // The sales history: dd/mm/aaaa in and out, a day that does not exist refused.
    await key('F8');
    await waitUntil(() => s.callsOf('get-vendas-por-periodo').some((c) => c.reply), { message: 'the history' });
    const today = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const todayText = `${pad(today.getDate())}/${pad(today.getMonth() + 1)}/${today.getFullYear()}`;
    const todayIso = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
    assert.deepEqual(await frame.$$eval('#sales-history-modal .period input', (l) => l.map((i) => [i.value, i.placeholder])), [[todayText, 'dd/mm/aaaa'], [todayText, 'dd/mm/aaaa']]);
    assert.deepEqual(s.callsOf('get-vendas-por-periodo')[0].data, { dataInicio: todayIso, dataFim: todayIso, limit: 200, offset: 0 });
    // How a field's text reads: the ISO day, '' for no bound, null for no date.
    const reads = await frame.evaluate((texts) => texts.map((x) => window.QvDateField.toIso(x)),
      ['29/02/2028', '29/02/2027', '31/04/2026', '00/01/2026', '01/00/2026', '1/1/2026', '01/01/1899', '', '  ', ' 05/06/2026 ', '2026-06-05', '05-06-2026']);
    assert.deepEqual(reads, ['2028-02-29', null, null, null, null, null, null, '', '', '2026-06-05', null, null]);
    // Typed as digits, the mask puts the slashes in; an ISO date pasted in becomes the same day.
    await frame.fill('#sales-history-end', '2026-12-24');
    assert.equal(await frame.$eval('#sales-history-end', (i) => i.value), '24/12/2026');
    await frame.fill('#sales-history-end', todayText);
    await frame.fill('#sales-history-start', '');
    await frame.type('#sales-history-start', '31022026');
    assert.equal(await frame.$eval('#sales-history-start', (i) => i.value), '31/02/2026');
    await frame.click('#btn-sales-history-search');
    await waitUntil(async () => (await toasts()).includes('Data inválida. Use o formato dd/mm/aaaa.'), { message: 'the date message' });
    assert.equal(s.callsOf('get-vendas-por-periodo').length, 1);
    assert.equal(await frame.evaluate(() => document.activeElement.id), 'sales-history-start');
    await frame.fill('#sales-history-start', '');
    await frame.type('#sales-history-start', '01012026');
    await frame.click('#btn-sales-history-search');
    await waitUntil(() => s.callsOf('get-vendas-por-periodo').length === 2, { message: 'the second search' });
    assert.deepEqual(s.callsOf('get-vendas-por-periodo')[1].data, { dataInicio: '2026-01-01', dataFim: todayIso, limit: 200, offset: 0 });
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'english-browser-pdv-history.png') });
    await key('Escape');

    // A sale on the customer's account, in two instalments.
    await frame.fill('#product-search', BARCODE);
    await frame.press('#product-search', 'Enter');
    await waitUntil(async () => (await text('#total-value')) === 'R$ 9,99', { message: 'the notebook' });
    await key('F1');
    await waitUntil(() => shown('client-search-modal'), { message: 'the customer search' });
    await frame.fill('#client-search-input', 'Cliente');
    await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer' });
    await frame.press('#client-search-input', 'Enter');
    assert.equal(await text('#customer-name'), 'Cliente Prazo');
    await key('F4');
    await waitUntil(() => shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-aprazo', '9,99');
    await frame.press('#pay-aprazo', 'Enter');
    await waitUntil(() => frame.$('#finance-checkout-modal'), { message: 'the conditions dialog' });
    assert.deepEqual(await s.page.evaluate(browserOwnChecks), []);
    const proposed = await frame.$eval('#finance-first-due', (i) => i.value);
    assert.match(proposed, /^\d{2}\/\d{2}\/\d{4}$/);
    const summary = () => frame.$eval('#finance-checkout-summary', (e) => [e.textContent, e.classList.contains('error')]);
    for (const [count, message] of [['dois', 'Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela.'], ['', 'Informe de 1 a 60 parcelas, com pelo menos R$ 0,01 por parcela.']]) {
      await frame.fill('#finance-count', count);
      assert.deepEqual(await summary(), [message, true], `count "${count}"`);
    }
    await frame.fill('#finance-count', '2');
    await frame.fill('#finance-interval', 'trinta');
    assert.deepEqual(await summary(), ['Intervalo inválido.', true]);
    await frame.fill('#finance-interval', '30');
    await frame.fill('#finance-first-due', '');
    await frame.type('#finance-first-due', '15012027');
    const dues = () => frame.$$eval('.finance-checkout-due', (l) => l.map((i) => i.value));
    assert.deepEqual(await dues(), ['15/01/2027', '14/02/2027']);
    await frame.fill('#finance-first-due', '15/13/2027');
    assert.deepEqual(await summary(), ['Data de vencimento inválida.', true]);
    await frame.fill('#finance-first-due', '15/01/2027');
    // A due date of the table that is no day stops the confirmation.
    await frame.fill('.finance-checkout-table tr:nth-child(2) .finance-checkout-due', '30/02/2027');
    await key('Enter');
    assert.deepEqual(await summary(), ['Data de vencimento inválida.', true]);
    assert.ok(await frame.$('#finance-checkout-modal'));
    assert.deepEqual(s.callsOf('finalizar-venda'), []);
    await s.page.screenshot({ path: path.join(ARTIFACTS, 'english-browser-pdv-conditions.png') });
    // A due date cleared takes the usual one, the day the dialog proposed first.
    await frame.fill('.finance-checkout-table tr:nth-child(2) .finance-checkout-due', '');
    await key('Enter');
    await waitUntil(() => shown('post-sale-modal'), { message: 'the sale' });
    const usual = proposed.split('/').reverse().join('-');
    const sent = s.callsOf('finalizar-venda')[0].data.parcelamento;
    assert.deepEqual(sent.installments.map((i) => [i.number, i.value, i.due]), [[1, 4.99, '2027-01-15'], [2, 5, usual]]);
    assert.deepEqual(rows('SELECT PARCELA_NUMERO, VALOR_TOTAL, DATA_VENCIMENTO FROM CONTAS_RECEBER ORDER BY PARCELA_NUMERO')
      .map((r) => [Number(r.PARCELA_NUMERO), Number(r.VALOR_TOTAL), String(r.DATA_VENCIMENTO).slice(0, 10)]),
    [[1, 4.99, '2027-01-15'], [2, 5, usual]]);
    assert.deepEqual(await s.page.evaluate(browserOwnChecks), []);
  });
});
