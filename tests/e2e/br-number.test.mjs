// The screens' reader of typed money and quantities (ui/shared/br-number.js)
// and their CPF/CNPJ checker (ui/shared/br-document.js), against the tables
// the back end's readers are held to, and their fields in a page: a number
// field becomes a text field, a bad text is marked, a document is masked.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SCRIPT = readFileSync(path.join(ROOT, 'ui', 'shared', 'br-number.js'), 'utf8');
const DOCUMENT_SCRIPT = readFileSync(path.join(ROOT, 'ui', 'shared', 'br-document.js'), 'utf8');
const TABLE = JSON.parse(readFileSync(path.join(ROOT, 'tests', 'fixtures', 'typed-numbers.json'), 'utf8'));
const DOCUMENTS = JSON.parse(readFileSync(path.join(ROOT, 'tests', 'fixtures', 'documents.json'), 'utf8'));

async function page(body = '') {
  const dom = new JSDOM(`<!doctype html><html><body>${body}</body></html>`, { runScripts: 'outside-only' });
  dom.window.eval(SCRIPT);
  dom.window.eval(DOCUMENT_SCRIPT);
  if (dom.window.document.readyState === 'loading')
    await new Promise((resolve) => dom.window.document.addEventListener('DOMContentLoaded', resolve));
  return dom.window;
}

test('the screens read every text of the shared table as the back end does', async () => {
  const { QvNumber } = await page();
  for (const c of TABLE.cases) {
    const money = QvNumber.money(c.text);
    if ('cents' in c) assert.deepEqual([money.ok, money.cents], [true, c.cents], `money ${JSON.stringify(c.text)}`);
    else assert.deepEqual([money.ok, money.error], [false, c.money_error], `money ${JSON.stringify(c.text)}`);
    const quantity = QvNumber.quantity(c.text);
    if ('quantity' in c) assert.deepEqual([quantity.ok, quantity.value], [true, c.quantity], `quantity ${JSON.stringify(c.text)}`);
    else assert.deepEqual([quantity.ok, quantity.error], [false, c.quantity_error], `quantity ${JSON.stringify(c.text)}`);
  }
});

test('rates and percentages read the same way, to four decimals', async () => {
  const { QvNumber } = await page();
  const cases = [['8,8', 8.8], ['8.80', 8.8], ['0,05', 0.05], ['2,5%', 2.5], ['1.234,5', 1234.5], ['0,0333', 0.0333],
    ['0,12345', 'Use até 4 casas decimais.'], ['8,8,0', 'Percentual inválido. Use o formato 8,8.'], ['', 'Percentual inválido. Use o formato 8,8.']];
  for (const [text, expected] of cases) {
    const r = QvNumber.rate(text);
    if (typeof expected === 'number') assert.deepEqual([r.ok, r.value], [true, expected], text);
    else assert.deepEqual([r.ok, r.error], [false, expected], text);
  }
  assert.equal(QvNumber.format(8.8, 'rate'), '8,8');
  assert.equal(QvNumber.format(0.9, 'rate', 2), '0,90');
});

test('counts and ports read as whole numbers within their bounds, a thousands point allowed, never rounded', async () => {
  const { QvNumber } = await page();
  const cases = [['8091', 8091], [' 8091 ', 8091], ['1.500', 1500], ['+2000', 2000], ['1024', 1024], ['65535', 65535],
    ['1023', false], ['65536', false], ['0', false], ['-3', false], ['1,5', false], ['1.5', false], ['1.5000', false], ['5,0', false],
    ['R$ 5', false], ['1e3', false], ['abc', false], ['', false], ['9007199254740993', false]];
  for (const [text, expected] of cases) {
    const r = QvNumber.whole(text, 1024, 65535, 'Porta');
    if (expected === false) assert.deepEqual([r.ok, r.error], [false, 'Porta: use um número inteiro de 1024 a 65535.'], text);
    else assert.deepEqual([r.ok, r.value], [true, expected], text);
  }
  // With one bound or none the words say so, and a field is read by its text.
  assert.deepEqual([QvNumber.whole('0', 1).error, QvNumber.whole('-1', 0).error, QvNumber.whole('x').error],
    ['Use um número inteiro a partir de 1.', 'Use um número inteiro a partir de 0.', 'Use um número inteiro.']);
  assert.deepEqual([QvNumber.whole('1.500', 1).value, QvNumber.whole('-0').value, QvNumber.whole({ value: ' 12 ' }, 1).value], [1500, 0, 12]);
});

test('a form tells its first field that cannot be read, skipping empty and disabled ones', async () => {
  const window = await page('<form id="f"><input id="a" data-money value="1.234,56"><input id="b" data-rate value="">' +
    '<input id="c" data-quantity value="0,1234" disabled><input id="d" data-rate value="8,8,0"><input id="e" data-money value="abc"></form>');
  const bad = window.QvNumber.refusal(window.document.getElementById('f'));
  assert.deepEqual([bad.input.id, bad.error], ['d', 'Percentual inválido. Use o formato 8,8.']);
  window.document.getElementById('d').value = '8,8';
  window.document.getElementById('e').value = '';
  assert.equal(window.QvNumber.refusal(window.document.getElementById('f')), null);
});

test('an amount marked unsigned refuses a negative in words; an unmarked field keeps its sign', async () => {
  const window = await page('<form id="f"><input id="m" data-money value="-50,00"><input id="u" data-money data-unsigned value="0,00">' +
    '<input id="q" data-quantity data-unsigned value="2,5"></form>');
  const byId = (id) => window.document.getElementById(id);
  const form = byId('f');
  assert.equal(window.QvNumber.read(byId('m')).value, -50);
  assert.equal(window.QvNumber.refusal(form), null, 'zero and a signed field pass');
  byId('u').value = '-50,00';
  assert.deepEqual([window.QvNumber.refusal(form).input.id, window.QvNumber.refusal(form).error], ['u', 'O valor não pode ser negativo.']);
  byId('u').dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.equal(byId('u').getAttribute('aria-invalid'), 'true');
  assert.equal(window.QvNumber.read(byId('u'), 0).ok, false, 'an optional field refuses it too');
  byId('u').value = '';
  byId('q').value = '-1';
  assert.equal(window.QvNumber.refusal(form).error, 'A quantidade não pode ser negativa.');
});

test('a field marked for money or quantity is a text field that says why a text is refused', async () => {
  const window = await page('<input id="q" type="number" data-quantity><input id="m" data-money>');
  const q = window.document.getElementById('q');
  const m = window.document.getElementById('m');
  assert.equal(q.getAttribute('type'), 'text');
  assert.equal(q.getAttribute('inputmode'), 'decimal');
  q.value = '0,1234';
  q.dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.equal(q.getAttribute('aria-invalid'), 'true');
  assert.equal(q.validationMessage, 'Use até 3 casas decimais.');
  assert.equal(window.QvNumber.read(q).error, 'Use até 3 casas decimais.');
  q.value = '28,5';
  q.dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.equal(q.hasAttribute('aria-invalid'), false);
  assert.equal(window.QvNumber.read(q).value, 28.5);
  m.value = '';
  assert.equal(window.QvNumber.read(m).ok, false);
  assert.equal(window.QvNumber.read(m, 0).value, 0);
  assert.equal(window.QvNumber.format(28.5, 'quantity'), '28,5');
  assert.equal(window.QvNumber.format(9.49), '9,49');
});

test('CPF and CNPJ are checked by their digits and masked as the back end does', async () => {
  const window = await page('<input id="d" data-document><input id="r" data-document="do destinatário">');
  for (const c of DOCUMENTS.cases) {
    assert.equal(window.QvDocument.refusal(c.text, c.whose), c.refusal, `refusal ${JSON.stringify(c.text)}`);
    assert.equal(window.QvDocument.mask(c.text), c.mask, `mask ${JSON.stringify(c.text)}`);
  }
  const d = window.document.getElementById('d');
  d.value = '11222333000100';
  d.dispatchEvent(new window.Event('input', { bubbles: true }));
  d.dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.equal(d.value, '11.222.333/0001-00');
  assert.equal(d.validationMessage, 'CNPJ inválido: confira os dígitos.');
  const r = window.document.getElementById('r');
  r.value = '52998224724';
  r.dispatchEvent(new window.Event('input', { bubbles: true }));
  r.dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.equal(r.value, '529.982.247-24');
  assert.equal(r.validationMessage, 'CPF do destinatário inválido: confira os dígitos.');
});
