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
