// The food page's iFood tab on the real program and a database of its own,
// against a loopback merchant API over TLS (support/fake-ifood.mjs): the
// credentials with their secret kept protected, the OAuth test, the
// catalogue sync, the automatic polling's one timer on the page's clock, and
// the orders a poll imports, whose names from outside show as text. Every
// call goes to the program.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { startFakeIfood } from './support/fake-ifood.mjs';
import { openFoodAs } from './support/food.mjs';
import { ADMIN_LOGIN, gestaoBackend } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const SECRET = 'segredo+muito/secreto&=ç';

describe('food page: the iFood tab against a loopback merchant API', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let fake;
  const rows = (sql) => backend.rows(sql);

  before(async () => {
    browser = await launchBrowser();
    fake = await startFakeIfood();
    backend = await gestaoBackend('food-ifood', { env: fake.env });
    await backend.login(ADMIN_LOGIN);
    // The food tables and a product for the catalogue.
    const r = await backend.shell.ipc('food-sectors-list');
    assert.ok(r.ok, JSON.stringify(r));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (201, 'X-Salada', 'Produto', 22.50, 9.00, 10, 'UN');
COMMIT;
`);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await fake?.close();
  });

  test('credentials saved with the secret kept protected, the OAuth test, the catalogue sync and one polling timer', async (t) => {
    const p = await openFoodAs(t, browser, backend, ADMIN_LOGIN);
    const { frame } = p;
    await p.tab('ifood');
    await waitUntil(async () => (await p.text('#ifood-status-msg')) === 'Aguardando autenticação OAuth2 com a API iFood Merchant.', { message: 'the status line' });
    assert.equal(await p.text('#tbody-ifood-orders'), 'Nenhum pedido iFood recebido ainda.');
    assert.equal(await p.text('#tbody-ifood-catalog'), 'Clique em "Sincronizar Cardápio & Preços" para mapear os itens.');

    await frame.fill('#ifood-client-id', ' cliente-teste ');
    await frame.fill('#ifood-client-secret', SECRET);
    await frame.fill('#ifood-merchant-id', 'loja-42');
    await frame.check('#ifood-ativo');
    await frame.click('#form-ifood-config button[type="submit"]');
    await p.waitToast('Configuração iFood salva!');
    await waitUntil(() => p.callsOf('food-ifood-config-get').length === 2 && p.callsOf('food-ifood-config-get')[1].reply, { message: 'the tab reloaded' });
    assert.deepEqual(p.callsOf('food-ifood-config-save')[0].data,
      { clientId: 'cliente-teste', clientSecret: SECRET, merchantId: 'loja-42', ativo: true, autoAceitar: false, autoImprimir: false });
    // The reply is recorded before the page has filled the form with it.
    const shown = () => Promise.all(['#ifood-client-id', '#ifood-client-secret', '#ifood-merchant-id'].map((s) => p.value(s)));
    await waitUntil(async () => JSON.stringify(await shown()) === JSON.stringify(['cliente-teste', '', 'loja-42']),
      { message: 'the form filled from the stored settings' });
    assert.equal(await frame.isChecked('#ifood-ativo'), true);
    const [stored] = rows('SELECT CLIENT_ID, CLIENT_SECRET, ATIVO FROM FOOD_IFOOD_CONFIG');
    assert.equal(stored.CLIENT_ID, 'cliente-teste');
    assert.match(stored.CLIENT_SECRET, /^enc:v1:/);
    assert.ok(!stored.CLIENT_SECRET.includes('segredo'), stored.CLIENT_SECRET);

    await frame.click('#btn-ifood-auth');
    await p.waitToast('Autenticado com sucesso na API iFood Merchant v1.0!');
    const [token] = fake.ofPath(/oauth\/token$/);
    assert.equal(new URLSearchParams(token.body).get('clientSecret'), SECRET);
    await waitUntil(async () => (await p.text('#ifood-status-msg')).startsWith('Token OAuth2 ativo (expira em: '), { message: 'the token line' });

    await frame.click('#btn-ifood-cat-refresh');
    await waitUntil(async () => (await p.text('#tbody-ifood-catalog')) === 'Nenhum item mapeado ainda.', { message: 'the empty map' });
    await frame.click('#btn-ifood-cat-sync');
    const synced = await p.waitToastMatching(/ \(\d+ produtos, \d+ adicionais\)$/);
    assert.match(synced, / \(1 produtos, 0 adicionais\)$/);
    await waitUntil(async () => (await p.rows('#tbody-ifood-catalog')).length === 1 && (await p.rows('#tbody-ifood-catalog'))[0][0] === 'PRODUTO',
      { message: 'the map filled' });
    assert.deepEqual(await p.rows('#tbody-ifood-catalog'), [['PRODUTO', 'X-Salada', 'PROD-201', 'R$ 22,50', 'SINCRONIZADO']]);
    assert.equal(await frame.$eval('#tbody-ifood-catalog .pill', (e) => e.className), 'pill pill-blue');
    assert.equal(await frame.isEnabled('#btn-ifood-cat-sync'), true);
    assert.equal(fake.ofPath(/\/catalog\/v2\.0\/merchants\/loja-42\/items\/price$/).length, 1);

    // The box ticked and unticked five times, ending ticked: one timer, one poll per 30 s.
    await p.page.clock.install();
    for (let i = 0; i < 5; i += 1) {
      await frame.check('#ifood-auto-poll');
      await frame.uncheck('#ifood-auto-poll');
    }
    await p.waitToast('Polling automático desativado.');
    await frame.check('#ifood-auto-poll');
    await p.waitToast('Polling automático iFood ativado (a cada 30s).');
    const polls = () => p.callsOf('food-ifood-poll');
    await p.page.clock.runFor(29_000);
    assert.equal(polls().length, 0);
    await p.page.clock.runFor(1_500);
    await waitUntil(() => polls().length === 1 && polls()[0].reply, { message: 'the first silent poll' });
    await p.page.clock.runFor(30_000);
    await waitUntil(() => polls().length === 2 && polls()[1].reply, { message: 'the second silent poll' });
    await p.page.clock.runFor(5_000);
    assert.equal(polls().length, 2);
    // A silent poll that imports nothing shows nothing (the banner has long hidden).
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await p.toast(), '');
    await frame.uncheck('#ifood-auto-poll');
    await p.page.clock.runFor(60_000);
    assert.equal(polls().length, 2);
    assert.deepEqual(p.dialogs, []);
  });

  test('a poll imports the orders, whose names and addresses from outside show as text; the action buttons reach the merchant API', async (t) => {
    const HOSTILE_IMG = '<img src=x onerror=alert(1)>';
    const HOSTILE_ATTR = "' onmouseover='alert(1)";
    fake.batches.push([
      { id: 'evt-1', orderId: 'ord-0001', code: 'PLC', fullCode: 'PLACED' },
      { id: 'evt-2', orderId: 'ord-0002', code: 'PLC', fullCode: 'PLACED' },
    ]);
    fake.orders['ord-0001'] = {
      id: 'ord-0001', displayId: '4821', customer: { name: HOSTILE_IMG },
      delivery: { deliveryAddress: { formattedAddress: 'Rua B, 20 - Centro' } }, total: { deliveryFee: 6 },
      items: [{ name: 'X-Salada', quantity: 2, unitPrice: 22.5, observations: 'sem tomate' }],
    };
    fake.orders['ord-0002'] = {
      id: 'ord-0002', displayId: '4822', customer: { name: HOSTILE_ATTR },
      delivery: { deliveryAddress: { streetName: 'Rua A', streetNumber: '10', neighborhood: `Vila "<b>'` } }, total: { deliveryFee: 0 },
      items: [{ name: 'Refrigerante', quantity: 1, unitPrice: 6 }],
    };
    const p = await openFoodAs(t, browser, backend, ADMIN_LOGIN);
    const { frame } = p;
    await p.tab('ifood');
    await waitUntil(async () => (await p.text('#tbody-ifood-orders')) === 'Nenhum pedido iFood recebido ainda.', { message: 'no order yet' });
    await frame.click('#btn-ifood-poll');
    await p.waitToast('Sincronização concluída: 2 evento(s), 2 pedido(s) importado(s).');
    const orders = () => p.rows('#tbody-ifood-orders');
    await waitUntil(async () => (await orders()).length === 2, { message: 'the imported orders' });
    const subtotal = (order) => rows(`SELECT SUM(i.TOTAL_ITEM) AS S FROM FOOD_COMANDA_ITENS i JOIN FOOD_COMANDAS c ON c.ID = i.ID_COMANDA WHERE c.IFOOD_ORDER_ID = '${order}'`)[0].S;
    assert.deepEqual(await orders(), [
      ['IFOOD-#4822 ABERTA', `${HOSTILE_ATTR}Rua A, 10 - Vila "<b>'`, 'R$ 6,00', 'Comanda Confirmar Preparo Despachar Cancelar'],
      ['IFOOD-#4821 ABERTA', `${HOSTILE_IMG}Rua B, 20 - Centro`, `R$ ${(subtotal('ord-0001') + 6).toFixed(2).replace('.', ',')}`, 'Comanda Confirmar Preparo Despachar Cancelar'],
    ]);
    // Nothing from outside became markup: no image, no handler, no dialog.
    for (const cell of await frame.$$('#tbody-ifood-orders td')) await cell.hover();
    assert.equal(await frame.$$eval('#tbody-ifood-orders img, #tbody-ifood-orders b', (e) => e.length), 0);
    assert.equal(await frame.$$eval('#tbody-ifood-orders *', (es) => es.filter((e) => e.hasAttribute('onmouseover') || e.hasAttribute('onerror')).length), 0);

    // Each action button reaches the merchant API for its order.
    for (const [label, action, done] of [['Confirmar', 'confirm', 'Pedido confirmado no iFood!'], ['Preparo', 'startPreparation', 'Preparo do pedido informado ao iFood!'],
      ['Despachar', 'dispatch', 'Despacho do pedido informado ao iFood!'], ['Cancelar', 'requestCancellation', 'Cancelamento do pedido solicitado ao iFood!']]) {
      await frame.click(`#tbody-ifood-orders tr:nth-child(2) [data-ifood-action="${action}"]`);
      await p.waitToast(done);
      await waitUntil(() => fake.ofPath(new RegExp(`^/order/v1\\.0/orders/ord-0001/${action}$`)).length === 1, { message: `the ${label} request` });
    }

    // The dashboard lists both; a later poll finds nothing new and imports nothing.
    await p.tab('mesas');
    await waitUntil(async () => (await p.rows('#tbody-comandas')).filter((r) => r[1] === 'IFOOD').length === 2, { message: 'the orders on the dashboard' });
    assert.deepEqual((await p.rows('#tbody-comandas')).map((r) => r[2]).sort(), [HOSTILE_ATTR, HOSTILE_IMG].sort());
    await p.tab('ifood');
    await frame.click('#btn-ifood-poll');
    await p.waitToast('Nenhum novo evento no iFood.');
    assert.equal(backend.count('FOOD_COMANDAS', "WHERE TIPO = 'IFOOD'"), 2);
    assert.deepEqual(await frame.evaluate(() => window.__alerts), []);
    assert.deepEqual(p.dialogs, []);
    assert.deepEqual(await p.violations(), []);
  });

  test('a poll, from the button or the 30 s timer, leaves the credentials being typed alone, and the save then stores what was typed', async (t) => {
    const cases = [
      { trigger: 'button', merchant: 'loja-77', secret: 'segredo-novo-botao' },
      { trigger: 'timer', merchant: 'loja-88', secret: 'segredo-novo-relogio' },
    ];
    for (const c of cases) {
      const stored = await backend.shell.ipc('food-ifood-config-save',
        { clientId: 'cliente-teste', clientSecret: SECRET, merchantId: 'loja-42', ativo: true, autoAceitar: true, autoImprimir: false });
      assert.ok(stored.ok, JSON.stringify(stored));
      const p = await openFoodAs(t, browser, backend, ADMIN_LOGIN);
      const { frame } = p;
      if (c.trigger === 'timer') await p.page.clock.install();
      await p.tab('ifood');
      await waitUntil(async () => (await p.value('#ifood-merchant-id')) === 'loja-42', { message: `${c.trigger}: the stored settings` });
      assert.equal(await frame.isChecked('#ifood-auto-aceitar'), true);
      if (c.trigger === 'timer') {
        await frame.check('#ifood-auto-poll');
        await p.waitToast('Polling automático iFood ativado (a cada 30s).');
      }
      await frame.fill('#ifood-merchant-id', c.merchant);
      await frame.fill('#ifood-client-secret', c.secret);
      await frame.uncheck('#ifood-auto-aceitar');

      // Blanked here, so that their redrawing shows the poll's reload has landed.
      await frame.$eval('#ifood-status-msg', (e) => { e.textContent = ''; });
      await frame.$eval('#tbody-ifood-orders', (e) => { e.innerHTML = ''; });
      if (c.trigger === 'button') {
        await frame.click('#btn-ifood-poll');
        await p.waitToast('Nenhum novo evento no iFood.');
      } else {
        await p.page.clock.runFor(30_500);
      }
      await waitUntil(() => p.callsOf('food-ifood-poll').length === 1 && p.callsOf('food-ifood-poll')[0].reply, { message: `${c.trigger}: the poll` });
      await waitUntil(async () => (await p.text('#ifood-status-msg')).startsWith('Token OAuth2 ativo') && (await p.rows('#tbody-ifood-orders')).length > 0,
        { message: `${c.trigger}: the status line and the orders redrawn` });
      assert.equal(await p.value('#ifood-merchant-id'), c.merchant, c.trigger);
      assert.equal(await p.value('#ifood-client-secret'), c.secret, c.trigger);
      assert.equal(await frame.isChecked('#ifood-auto-aceitar'), false, c.trigger);
      if (c.trigger === 'timer') await frame.uncheck('#ifood-auto-poll');

      await frame.click('#form-ifood-config button[type="submit"]');
      await p.waitToast('Configuração iFood salva!');
      const [row] = rows('SELECT MERCHANT_ID, AUTO_ACEITAR FROM FOOD_IFOOD_CONFIG');
      assert.deepEqual({ ...row }, { MERCHANT_ID: c.merchant, AUTO_ACEITAR: 0 }, c.trigger);
      // The stored secret is the typed one: it is what the next token request sends.
      const tokens = fake.ofPath(/oauth\/token$/).length;
      await frame.click('#btn-ifood-auth');
      await p.waitToast('Autenticado com sucesso na API iFood Merchant v1.0!');
      const sent = fake.ofPath(/oauth\/token$/);
      assert.equal(sent.length, tokens + 1);
      assert.equal(new URLSearchParams(sent[tokens].body).get('clientSecret'), c.secret, c.trigger);
      assert.deepEqual(p.dialogs, []);
    }
  });
});
