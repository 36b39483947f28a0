// Static PIX on the real program and database: a manager fills the PIX Local
// panel of the back office, makes the test code and saves; a cashier then
// sells with PIX and the payment dialog shows the QR code, read back from a
// screenshot by zbarimg (a test oracle only). No channel is answered by the
// test.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, ARTIFACTS, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { runScript } from './support/provisioned.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const BARCODE = '7891000100103';
const CASHIER = { nome: 'Operador', senha: 'caixa123' };

// The fields of an EMV payload: { '00': '01', '26': '...', ... }.
function tlv(text) {
  const out = {};
  for (let i = 0; i < text.length;) {
    const len = Number(text.slice(i + 2, i + 4));
    out[text.slice(i, i + 2)] = text.slice(i + 4, i + 4 + len);
    i += 4 + len;
  }
  return out;
}

function decodeQr(file) {
  return execFileSync('/usr/bin/zbarimg', ['--raw', '-q', '-Sbinary', file]).toString('latin1').replace(/\n$/, '');
}

describe('static PIX on the real back end', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let backend;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('pdvpix');
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 20, 'UN', '${BARCODE}');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (11, 'Queijo', 'Produto', 20.00, 12.00, 3.000, 'KG');
COMMIT;
`);
    await backend.createUser({ ...CASHIER, privilegio: 'Caixa', permissoes: { pdv: { sangria_suprimento: true } } });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  // The point of sale as the cashier, with the clipboard open to the page.
  async function openPdv(t) {
    await backend.login(CASHIER);
    const s = await openShellPage(browser, backend.shell, {});
    t.after(() => s.close());
    await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.shell.origin });
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    const p = {
      ...s,
      frame,
      text: (selector) => frame.$eval(selector, (e) => e.textContent.trim()),
      shown: (id) => frame.$eval(`#${id}`, (e) => !e.hidden),
      cart: () => frame.$$eval('#cart-body tr', (r) => r.map((x) => Array.from(x.children).map((c) => c.textContent))),
      async scan(code) {
        await frame.fill('#product-search', code);
        await frame.press('#product-search', 'Enter');
      },
    };
    await waitUntil(async () => (await p.text('#operator-name')) === CASHIER.nome, { message: 'the operator' });
    await waitUntil(() => s.callsOf('pix-local-config-get').some((c) => c.reply), { message: 'the PIX settings read' });
    return p;
  }

  test('the manager fills the PIX Local panel, makes the test code and saves', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    assert.deepEqual(await g.pills('config-pdv'), ['pdv-regras', 'busca-preco', 'pix-local', 'perifericos-pdv']);
    await g.open('pix-local');
    await waitUntil(() => g.frame.$eval('#pix-local-form', (f) => f.hasAttribute('data-loaded')), { message: 'the PIX settings' });
    assert.equal(backend.count('PIX_LOCAL_CONFIG'), 0, 'reading writes no row');
    assert.deepEqual([await g.value('#pix-local-tipo'), await g.value('#pix-local-prefixo'),
      await g.frame.$eval('#pix-local-ativo', (i) => i.checked)], ['CNPJ', 'QUINTV', false]);

    await g.press('#btn-pix-local-save');
    await g.waitToast('Informe a chave PIX.');
    assert.equal(backend.count('PIX_LOCAL_CONFIG'), 0);
    await g.frame.fill('#pix-local-chave', '11222333000181');
    await g.frame.fill('#pix-local-nome', 'Minha Loja Ltda');
    await g.frame.fill('#pix-local-cidade', 'São Paulo');
    await g.frame.click('#pix-local-ativo');
    await g.press('#btn-pix-local-test');
    await waitUntil(() => g.shown('#pix-local-preview'), { message: 'the test code' });
    const code = await g.text('#pix-local-brcode');
    const f = tlv(code);
    assert.deepEqual([f['26'], f['54'], f['59'], f['60']],
      ['0014br.gov.bcb.pix011411222333000181', '10.00', 'MINHA LOJA LTDA', 'SAO PAULO']);
    // 136 bytes with the txid of the clock: version 7, (45 + 8) × 4 units.
    assert.equal(code.length, 136);
    assert.equal(await g.frame.$eval('#pix-local-qr svg', (svg) => svg.getAttribute('viewBox')), '0 0 212 212');
    const shot = await g.screenshot('gestao-pix-local');
    assert.ok(shot);
    mkdirSync(ARTIFACTS, { recursive: true });
    const qrFile = path.join(ARTIFACTS, 'gestao-pix-local-qr.png');
    await (await g.frame.$('#pix-local-qr')).screenshot({ path: qrFile });
    assert.equal(decodeQr(qrFile), code);
    assert.equal(backend.count('PIX_LOCAL_CONFIG'), 0, 'the test code saves nothing');

    await g.press('#btn-pix-local-save');
    await g.waitToast('Configuração do PIX Local salva!');
    assert.deepEqual(backend.rows('SELECT ID, ATIVO, TIPO_CHAVE, CHAVE_PIX, NOME_RECEBEDOR, CIDADE_RECEBEDOR, TXID_PREFIXO FROM PIX_LOCAL_CONFIG'), [{
      ID: 1, ATIVO: 1, TIPO_CHAVE: 'CNPJ', CHAVE_PIX: 11222333000181, NOME_RECEBEDOR: 'Minha Loja Ltda', CIDADE_RECEBEDOR: 'São Paulo', TXID_PREFIXO: 'QUINTV',
    }]);
    assert.deepEqual(await g.violations(), []);
  });

  test('the cashier sells 39,97 in PIX: the QR code of the amount, the copy, and the payment row', async (t) => {
    const p = await openPdv(t);
    const { frame } = p;
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });

    await p.scan('3*' + BARCODE);
    await waitUntil(async () => (await p.cart())[0]?.[3] === '3', { message: 'three notebooks' });
    await frame.fill('#product-search', 'Queijo');
    await waitUntil(() => frame.$$eval('#search-results li', (l) => l.length === 1), { message: 'the suggestion' });
    await frame.press('#product-search', 'Enter');
    await waitUntil(() => p.shown('quantity-modal'), { message: 'the weight dialog' });
    await frame.fill('#quantity-input', '0,500');
    await frame.press('#quantity-input', 'Enter');
    await waitUntil(async () => (await p.cart()).length === 2, { message: 'the cheese line' });
    assert.equal(await p.text('#total-value'), 'R$ 39,97');

    await p.page.keyboard.press('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    assert.equal(await p.shown('pix-qr-box'), false);
    await frame.fill('#pay-pix', '39,97');
    await waitUntil(() => p.shown('pix-qr-box'), { message: 'the PIX QR box' });
    const asked = p.callsOf('pix-local-generate-qr');
    assert.equal(asked.length, 1, 'one request after the pause');
    assert.deepEqual(asked[0].data, { valor: 39.97 });
    const code = await p.text('#pix-brcode');
    assert.equal(tlv(code)['54'], '39.97');
    assert.match(tlv(code)['62'], /^05\d\dQUINTV\d{6}$/);
    mkdirSync(ARTIFACTS, { recursive: true });
    await p.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-pix-payment.png') });
    const qrFile = path.join(ARTIFACTS, 'pdv-pix-qr.png');
    await (await frame.$('#pix-qr')).screenshot({ path: qrFile });
    assert.equal(decodeQr(qrFile), code);

    await frame.click('#pix-brcode');
    await waitUntil(() => frame.$$eval('.toast', (ts) => ts.some((x) => x.textContent === 'PIX Copia e Cola copiado!')), { message: 'the copy notice' });
    assert.equal(await frame.evaluate(() => navigator.clipboard.readText()), code);

    await frame.fill('#pay-pix', '0');
    await waitUntil(async () => !(await p.shown('pix-qr-box')), { message: 'the box hidden at 0' });
    await frame.fill('#pay-pix', '39,97');
    await waitUntil(() => p.shown('pix-qr-box'), { message: 'the box again' });
    await frame.press('#pay-pix', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the PIX sale' });
    const sale = Number(await p.text('#post-sale-id'));
    assert.deepEqual(backend.rows(`SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${sale}`), [{ METODO: 'PIX', VALOR: 39.97 }]);
  });

  // Whether a box appears is decided before any request: none is sent.
  for (const [label, change] of [['with "ativo" off', { ativo: false }], ['without a key', { ativo: true, chavePix: '' }]]) {
    test(`no QR box ${label}`, async (t) => {
      await backend.login(ADMIN_LOGIN);
      const saved = await backend.shell.ipc('pix-local-config-save', {
        ativo: true, tipoChave: 'CNPJ', chavePix: '11222333000181', nomeRecebedor: 'Minha Loja Ltda', cidadeRecebedor: 'São Paulo', txidPrefixo: '', ...change,
      });
      assert.deepEqual(saved, { ok: { success: true } });
      const p = await openPdv(t);
      await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
      await p.scan(BARCODE);
      await waitUntil(async () => (await p.cart()).length === 1, { message: 'the notebook' });
      await p.page.keyboard.press('F4');
      await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
      await p.frame.fill('#pay-pix', '9,99');
      // Absence has no event to wait for: well past the pause, nothing was asked.
      await new Promise((resolve) => setTimeout(resolve, 800));
      assert.equal(await p.shown('pix-qr-box'), false);
      assert.equal(p.callsOf('pix-local-generate-qr').length, 0);
    });
  }

  // The settings left by the loop above have no key: the sale is refused
  // before it is sent and stays; the manager then saves the key in the back
  // office in another window, and the same checkout, never reloaded, sells.
  test('a PIX sale without a key is refused and kept; the key saved in another window is used by the next PIX sale', async (t) => {
    const p = await openPdv(t);
    const { frame } = p;
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    await p.scan(BARCODE);
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the notebook' });
    await p.page.keyboard.press('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-pix', '9,99');
    await frame.press('#pay-pix', 'Enter');
    const refusal = 'Configure a chave PIX em Gestão > Configurações > PIX.';
    await waitUntil(async () => (await p.text('#payment-message')) === refusal, { message: 'the refusal' });
    assert.equal(await p.shown('payment-modal'), true);
    assert.equal((await p.cart()).length, 1);
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    await p.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-pix-no-key.png') });

    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('pix-local');
    await waitUntil(() => g.frame.$eval('#pix-local-form', (f) => f.hasAttribute('data-loaded')), { message: 'the PIX settings' });
    await g.frame.fill('#pix-local-chave', '11222333000181');
    await g.press('#btn-pix-local-save');
    await g.waitToast('Configuração do PIX Local salva!');

    await frame.fill('#pay-pix', '');
    await frame.fill('#pay-pix', '9,99');
    await waitUntil(() => p.shown('pix-qr-box'), { message: 'the QR box with the new key' });
    assert.equal(tlv(tlv(await p.text('#pix-brcode'))['26'])['01'], '11222333000181');
    await frame.press('#pay-pix', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the PIX sale' });
    const sale = Number(await p.text('#post-sale-id'));
    assert.deepEqual(backend.rows(`SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${sale}`), [{ METODO: 'PIX', VALOR: 9.99 }]);
  });

  // Switching operator with a cart asks first; the cart is kept as the
  // cashier's draft, offered to her on her return and to nobody else.
  test('"Trocar Operador" with a cart asks and keeps it as the operator\'s draft', async (t) => {
    const p = await openPdv(t);
    const { frame } = p;
    const banner = () => frame.$('.business-draft-banner').then(Boolean);
    if (await waitUntil(banner, { timeoutMs: 3000 }).catch(() => false)) await frame.click('.business-draft-discard');
    await p.scan('2*' + BARCODE);
    await waitUntil(async () => (await p.cart())[0]?.[3] === '2', { message: 'two notebooks' });
    await p.page.click('#btn-switch-user');
    await waitUntil(() => p.page.$eval('#leave-sale-modal', (m) => !m.hidden), { message: 'the question' });
    assert.match(await p.page.$eval('#leave-sale-text', (e) => e.textContent), /venda em andamento com 1 produto\. Ela fica guardada como rascunho de Operador/);
    await p.page.screenshot({ path: path.join(ARTIFACTS, 'shell-leave-sale.png') });
    await p.page.click('#btn-leave-sale-cancel');
    assert.equal(await p.page.$eval('#leave-sale-modal', (m) => m.hidden), true);
    assert.equal((await p.cart()).length, 1, 'the sale goes on');
    assert.deepEqual(p.callsOf('logout'), []);

    await p.page.click('#btn-switch-user');
    await waitUntil(() => p.page.$eval('#leave-sale-modal', (m) => !m.hidden), { message: 'the question again' });
    await p.page.click('#btn-leave-sale-keep');
    await waitUntil(() => p.callsOf('logout').length === 1, { message: 'the logout' });
    const saved = p.callsOf('business-draft-save');
    assert.ok(saved.length > 0 && saved.at(-1).data.data.itens.length === 1, 'the cart kept');
    // The checkout saves its cart once more as the shell leaves for the login
    // page; that save must reach the program before the manager logs in.
    await waitUntil(() => p.page.url().endsWith('/screens/login/login.html'), { message: 'the login page' });
    await waitUntil(() => p.settled(), { message: 'the cashier\'s last calls' });

    // The manager at the checkout is offered nothing.
    await backend.login(ADMIN_LOGIN);
    const m = await openShellPage(browser, backend.shell, {});
    t.after(() => m.close());
    const mframe = await waitUntil(() => m.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the manager pdv' });
    await mframe.waitForLoadState('load');
    await waitUntil(() => m.callsOf('business-draft-load').some((c) => c.reply), { message: 'the manager draft read' });
    assert.equal(await mframe.$('.business-draft-banner'), null);

    // The cashier back at her checkout gets her cart.
    const back = await openPdv(t);
    await waitUntil(() => back.frame.$('.business-draft-banner').then(Boolean), { message: 'her draft' });
    await back.frame.click('.business-draft-restore');
    await waitUntil(async () => (await back.cart())[0]?.[3] === '2', { message: 'her two notebooks' });
  });

  // Her older draft is still offered when she rings up another sale without
  // answering the banner: leaving keeps the sale on screen in its place.
  test('leaving with a cart while an older draft is still offered keeps the cart', async (t) => {
    // The older draft is made here: the pages the test above closes at its
    // end save and delete drafts of whoever is logged in by then.
    const first = await openPdv(t);
    const offered = () => first.frame.$('.business-draft-banner').then(Boolean);
    if (await waitUntil(offered, { timeoutMs: 3000 }).catch(() => false)) await first.frame.click('.business-draft-discard');
    await first.scan('2*' + BARCODE);
    await waitUntil(async () => (await first.cart())[0]?.[3] === '2', { message: 'two notebooks' });
    await first.page.click('#btn-switch-user');
    await waitUntil(() => first.page.$eval('#leave-sale-modal', (m) => !m.hidden), { message: 'the first question' });
    await first.page.click('#btn-leave-sale-keep');
    await waitUntil(() => first.callsOf('logout').length === 1, { message: 'the first logout' });

    const p = await openPdv(t);
    await waitUntil(() => p.frame.$('.business-draft-banner').then(Boolean), { message: 'the older draft offered' });
    await p.scan('5*' + BARCODE);
    await waitUntil(async () => (await p.cart())[0]?.[3] === '5', { message: 'five notebooks' });
    await p.page.click('#btn-switch-user');
    await waitUntil(() => p.page.$eval('#leave-sale-modal', (m) => !m.hidden), { message: 'the question' });
    await p.page.click('#btn-leave-sale-keep');
    await waitUntil(() => p.callsOf('logout').length === 1, { message: 'the logout' });
    assert.equal(p.callsOf('business-draft-save').at(-1)?.data.data.itens[0].quantidade, 5);

    const back = await openPdv(t);
    await waitUntil(() => back.frame.$('.business-draft-banner').then(Boolean), { message: 'her draft' });
    await back.frame.click('.business-draft-restore');
    await waitUntil(async () => (await back.cart())[0]?.[3] === '5', { message: 'her five notebooks' });
    assert.equal((await back.cart()).length, 1);
    await back.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-draft-kept-over-older.png') });
  });
});

