// The point-of-sale page inside the shell page of the real program, driven
// from the keyboard as a cashier does. The program runs without a database
// here, so the test answers the checkout's channels with a small stand-in of
// the back end that keeps the cash session, the movements, the sales and the
// request ids; what the page sends is checked call by call.

import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, privateDatabase } from './support/database.mjs';
import { useShell } from './support/hooks.mjs';
import { binaryMissing, startShell, waitUntil } from './support/shell.mjs';
import { openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const CASHIER = Object.freeze({ id: 1, nome: 'Operador', privilegio: 'Caixa', permFinanceiro: true, permissoes: { pdv: { sangria_suprimento: true } } });
const CADERNO = { ID: 10, DESCRICAO: 'Caderno', TIPO: 'Produto', PRECO_VENDA: 9.99, ESTOQUE_ATUAL: 5, UNIDADE_SAIDA: 'UN', CODIGO_BARRAS: '7891000100103', EH_PESAVEL: 0 };
const QUEIJO = { ID: 11, DESCRICAO: 'Queijo <b>Minas</b>', TIPO: 'Produto', PRECO_VENDA: 20, ESTOQUE_ATUAL: 3, UNIDADE_SAIDA: 'KG', CODIGO_BARRAS: null, EH_PESAVEL: 0 };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const ARTIFACTS = process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts');

const cents = (v) => Math.round(Number(v || 0) * 100);

// The checkout's channels as the back end answers them, with its rules for
// request ids: a known id replays its stored reply and does nothing again.
function checkoutBackend({ user = CASHIER, blind = false, openSession = false } = {}) {
  const db = { sessions: [], movements: [], sales: [], ops: new Map(), blind };
  const last = () => db.sessions.at(-1) ?? null;
  const openRow = () => (last()?.STATUS === 'ABERTO' ? last() : null);
  const idempotent = (input, work) => {
    if (db.ops.has(input.requestId)) return db.ops.get(input.requestId);
    const reply = work();
    if (reply.success) db.ops.set(input.requestId, reply);
    return reply;
  };
  const fail = (message) => ({ success: false, message, uncertain: false });
  const open = (valor) => {
    const row = { ID: db.sessions.length + 1, STATUS: 'ABERTO', DATA_ABERTURA: '2026-12-19T08:00:00.000', VALOR_ABERTURA: valor };
    db.sessions.push(row);
    return row;
  };
  if (openSession) open(100);
  const movement = (tipo) => (input) =>
    idempotent(input, () => {
      const session = openRow();
      if (!session || session.ID !== input.sessionId) return fail('O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.');
      const row = { ID: db.movements.length + 1, ID_SESSAO: session.ID, TIPO: tipo, VALOR: input.valor, OBSERVACAO: input.observacao, success: true };
      db.movements.push(row);
      return row;
    });
  const summary = (id) => {
    const session = db.sessions.find((s) => s.ID === id);
    let cash = 0;
    for (const sale of db.sales.filter((s) => s.sessionId === id && s.status === 'CONCLUIDA')) {
      cash += cents(sale.pagamentos.dinheiro) - cents(sale.troco);
    }
    const sum = (tipo) => db.movements.filter((m) => m.ID_SESSAO === id && m.TIPO === tipo).reduce((n, m) => n + cents(m.VALOR), 0);
    const expected = cents(session.VALOR_ABERTURA) + cash + sum('SUPRIMENTO') - sum('SANGRIA');
    return {
      valorAbertura: session.VALOR_ABERTURA, dinheiro: cash / 100, pix: 0, debito: 0, credito: 0, aPrazo: 0,
      totalVendas: cash / 100, totalRecebimentos: 0, totalSuprimento: sum('SUPRIMENTO') / 100, totalSangria: sum('SANGRIA') / 100,
      totalEsperadoEmCaixa: expected / 100,
    };
  };
  const finalize = (input) =>
    idempotent(input, () => {
      const session = openRow();
      if (!session || session.ID !== input.sessionId) return fail('O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.');
      const subtotal = input.venda.itens.reduce((n, i) => n + Math.round(cents(i.preco) * i.quantidade), 0);
      if (cents(input.pagamentos.total) !== subtotal) return fail('Total divergente dos itens. Atualize o pagamento.');
      const paid = ['dinheiro', 'debito', 'credito', 'pix', 'aPrazo'].reduce((n, k) => n + cents(input.pagamentos[k]), 0);
      const change = paid + cents(input.desconto) - subtotal;
      if (change < 0) return fail('Pagamento insuficiente.');
      if (cents(input.troco) !== change) return fail('Troco divergente. Atualize o pagamento.');
      const sale = { ID: db.sales.length + 1, sessionId: session.ID, status: 'CONCLUIDA', ...input };
      db.sales.push(sale);
      return { finance: { installments: [], principal: 0, total: 0 }, saleId: sale.ID, success: true };
    });
  const replies = {
    'get-usuario-logado': user,
    'pdv-config-get': { ID: 1, ATALHOS_JSON: '{"F1":"Associar Cliente","F4":"Ir para Pagamento","f5":" Dar Desconto "}' },
    'cash-blind-config-get': () => ({ blindCloseEnabled: db.blind }),
    'business-draft-load': null,
    'business-draft-save': { success: true },
    'business-draft-delete': { success: true },
    'get-ultimo-caixa': () => last(),
    'abrir-caixa': (data) => (openRow() ? { err: 'erro Firebird: error: Já existe um caixa aberto.' } : [open(data.valorAbertura)]),
    'fechar-caixa': (data) => {
      const session = openRow();
      if (!session || session.ID !== data.sessionId) return { err: 'erro Firebird: error: Esta sessão de caixa já está fechada.' };
      session.STATUS = 'FECHADO';
      session.VALOR_FECHAMENTO_INFORMADO = data.valorInformado;
      return { ID: session.ID, STATUS: 'FECHADO' };
    },
    'get-caixa-summary': (id) => ({ success: true, resumo: summary(id) }),
    'registrar-suprimento': movement('SUPRIMENTO'),
    'registrar-sangria': movement('SANGRIA'),
    // Slower than a scanner: the next code arrives before this reply.
    'pdv-find-product': async (code) => {
      await new Promise((resolve) => setTimeout(resolve, 80));
      return [CADERNO, QUEIJO].find((p) => p.CODIGO_BARRAS === code) ??
        [CADERNO, QUEIJO].find((p) => p.DESCRICAO.toUpperCase().includes(String(code).toUpperCase())) ?? null;
    },
    'pdv-search-products': (term) => [CADERNO, QUEIJO].filter((p) => p.DESCRICAO.toUpperCase().includes(String(term).toUpperCase())),
    'finalizar-venda': finalize,
    'business-operation-status': (requestId) => (db.ops.has(requestId) ? { completed: true, result: db.ops.get(requestId) } : { completed: false }),
    'get-vendas-por-periodo': () =>
      db.sales.map((s) => ({ ID: s.ID, DATA_VENDA: '2026-12-19T09:15:00.000', VALOR_TOTAL: s.pagamentos.total, STATUS: s.status, NOME_CLIENTE: null })).reverse(),
    'get-detalhes-venda': (id) => {
      const s = db.sales.find((x) => x.ID === id);
      return {
        success: true,
        saleData: {
          cliente: { id: null, nome: 'Diversos' },
          desconto: s.desconto,
          historico: { data_venda: '2026-12-19T09:15:00.000', id: s.ID, status: s.status },
          pagamentos: { dinheiro: (cents(s.pagamentos.dinheiro) - cents(s.troco)) / 100, total: s.pagamentos.total },
          venda: { itens: s.venda.itens.map((i) => ({ codigo: i.codigo, id: i.id, nome: i.nome, preco: i.preco, quantidade: i.quantidade })) },
        },
      };
    },
    'cancelar-venda': (input) =>
      idempotent(input, () => {
        const sale = db.sales.find((s) => String(s.ID) === input.id);
        if (sale.status === 'CANCELADA') return { success: true, alreadyApplied: true };
        sale.status = 'CANCELADA';
        return { success: true };
      }),
  };
  return { db, replies, summary };
}

const lastData = (p, channel) => p.callsOf(channel).at(-1)?.data;

// Runs in every frame: the directives of the policy violations.
function recordViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
}

async function openPdvIn(t, browser, shell, replies, { viewport } = {}) {
  const s = await openShellPage(browser, shell, { replies, initScripts: [[recordViolations]] });
  t.after(() => s.close());
  if (viewport) await s.page.setViewportSize(viewport);
  const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
  await frame.waitForLoadState('load');
  await waitUntil(() => s.callsOf('get-ultimo-caixa').some((c) => c.reply), { message: 'the cash session read' });
  const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
  const shown = (id) => frame.$eval(`#${id}`, (e) => !e.hidden);
  const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
  const waitToast = (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` });
  const key = (k) => s.page.keyboard.press(k);
  const cart = () =>
    frame.$$eval('#cart-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent)));
  // The search box as a scanner or the cashier fills it: text, then Enter.
  const scan = async (code) => {
    await frame.fill('#product-search', code);
    await frame.press('#product-search', 'Enter');
  };
  return { ...s, frame, text, shown, toasts, waitToast, key, cart, scan };
}

// Drops the replies of a channel on their way back, as a lost connection
// does; with reachBackend the back end (answer) does the work all the same.
async function dropReplies(p, shell, channel, answer) {
  const dropped = [];
  const plan = { count: 0, reachBackend: true };
  await p.context.route(`${shell.origin}/__qv/ipc`, async (route) => {
    const { args } = JSON.parse(route.request().postData());
    if (args.channel !== channel || plan.count === 0) return route.fallback();
    plan.count -= 1;
    dropped.push(args.data);
    if (plan.reachBackend) await answer(route, args.data);
    return route.abort('connectionreset');
  });
  return { dropped, plan };
}

// One scan of the notebook; the line then holds `expected` of them.
async function ringUpNotebook(p, expected = 1) {
  await p.scan(CADERNO.CODIGO_BARRAS);
  await waitUntil(async () => (await p.cart())[0]?.[3] === String(expected), { message: `${expected} notebook(s)` });
}

async function pay(p, field, amount) {
  if (!(await p.shown('payment-modal'))) {
    await p.key('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
  }
  await p.frame.fill(field, amount);
  await p.frame.press(field, 'Enter');
}

const pendingAttempt = (p) => p.frame.evaluate(() => JSON.parse(localStorage.getItem('business-request:1:finalizar-venda:current')));

describe('point-of-sale page', { skip: missing || false, timeout: 180_000 }, () => {
  const live = useShell();
  const openPdv = (t, backend, options) => openPdvIn(t, live.browser, live.shell, backend.replies, options);
  const dropSaleReplies = (p, backend) =>
    dropReplies(p, live.shell, 'finalizar-venda', (route, data) => backend.replies['finalizar-venda'](data));

  test('the main road: open, deposit, sell with change, history, withdraw, close with the difference, then no more selling', async (t) => {
    const backend = checkoutBackend();
    const p = await openPdv(t, backend, { viewport: { width: 1366, height: 768 } });
    const { frame } = p;

    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    assert.equal(await p.text('#cash-status'), 'CAIXA FECHADO');
    assert.equal(await p.shown('cash-closed-cover'), true);
    // The configured labels replace the built-in ones, keys upper-cased.
    assert.equal(await p.text('[data-shortcut="F5"]'), 'F5 DAR DESCONTO');
    assert.equal(await frame.$eval('[data-shortcut="F5"] b', (b) => b.textContent), 'F5');

    // A withdrawal needs an open session: nothing is sent.
    await frame.click('#btn-sangria');
    await p.waitToast('É necessário abrir o caixa antes de fazer uma sangria.');
    assert.equal(await p.shown('sangria-modal'), false);
    assert.deepEqual(p.callsOf('registrar-sangria'), []);

    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    assert.deepEqual(lastData(p, 'abrir-caixa'), { valorAbertura: 100, usuarioId: 1 });
    assert.match(await p.text('#session-info'), /^Sessão #1 — aberta em 19\/12\/2026 08:00$/);
    assert.equal(await p.shown('cash-closed-cover'), false);
    await p.waitToast('Caixa aberto com sucesso!');

    await frame.click('#btn-suprimento');
    await frame.fill('#suprimento-value', '50,00');
    await frame.fill('#suprimento-note', 'troco');
    await frame.press('#suprimento-note', 'Enter');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the deposit receipt dialog' });
    assert.equal(await p.text('#post-movement-title'), 'Suprimento Registrado!');
    const deposit = lastData(p, 'registrar-suprimento');
    assert.match(deposit.requestId, UUID);
    assert.deepEqual({ ...deposit, requestId: 'U' }, { sessionId: 1, valor: 50, usuarioId: 1, observacao: 'troco', requestId: 'U', motivo: '' });
    await p.key('Escape');
    assert.equal(await p.shown('post-movement-modal'), false);

    // Three scans of the notebook make one line; an unknown code adds nothing.
    for (let n = 0; n < 3; n += 1) await p.scan(CADERNO.CODIGO_BARRAS);
    await waitUntil(async () => (await p.cart()).length === 1 && (await p.cart())[0][3] === '3', { message: 'three notebooks' });
    await p.scan('0000000000000');
    await p.waitToast('Produto não encontrado.');
    assert.equal((await p.cart()).length, 1);

    // The cheese is weighed: its name and Enter ask for the weight.
    await frame.fill('#product-search', 'Queijo');
    await waitUntil(() => frame.$$eval('#search-results li', (l) => l.length === 1), { message: 'the suggestion' });
    await frame.press('#product-search', 'Enter');
    await waitUntil(() => p.shown('quantity-modal'), { message: 'the weight dialog' });
    assert.equal(await p.text('#quantity-label'), 'Quantidade (KG)');
    await frame.fill('#quantity-input', '0');
    await frame.press('#quantity-input', 'Enter');
    assert.equal(await p.text('#quantity-message'), 'A quantidade deve ser maior que zero.');
    await frame.fill('#quantity-input', '0,500');
    await frame.press('#quantity-input', 'Enter');
    await waitUntil(async () => (await p.cart()).length === 2, { message: 'the cheese line' });
    assert.deepEqual(await p.cart(), [
      ['1', CADERNO.CODIGO_BARRAS, 'Caderno', '3', 'R$ 9,99', 'R$ 29,97'],
      ['2', '', 'Queijo <b>Minas</b>', '0,500 KG', 'R$ 20,00', 'R$ 10,00'],
    ]);
    // A name from the catalogue is text, never markup.
    assert.equal(await frame.$$eval('#cart-body b', (b) => b.length), 0);
    assert.equal(await p.text('#total-value'), 'R$ 39,97');
    assert.equal(await p.text('#customer-name'), 'Consumidor final');

    // Mid-sale at 1366 x 768: search, lines, totals and keys all in sight.
    mkdirSync(ARTIFACTS, { recursive: true });
    const shot = path.join(ARTIFACTS, 'pdv-mid-sale.png');
    await p.page.screenshot({ path: shot });
    assert.ok(statSync(shot).size > 10_000);
    for (const selector of ['#product-search', '#cart-body tr:last-child', '#total-value', '#change-value', '[data-shortcut="F8"]']) {
      const box = await frame.locator(selector).boundingBox();
      const frameBox = await p.page.locator('#frame-pdv').boundingBox();
      assert.ok(box && box.x >= frameBox.x && box.y >= 0 && box.x + box.width <= 1366 && box.y + box.height <= 768, `${selector} in sight: ${JSON.stringify(box)}`);
    }
    assert.ok(Number.parseFloat(await frame.$eval('#total-value', (e) => getComputedStyle(e).fontSize)) >= 32);

    await p.key('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    assert.equal(await p.text('#pay-total'), 'R$ 39,97');
    await frame.fill('#pay-dinheiro', '30,00');
    await frame.press('#pay-dinheiro', 'Enter');
    assert.equal(await p.text('#payment-message'), 'Pagamento insuficiente.');
    assert.equal(await p.text('#pay-missing-label') + ' ' + await p.text('#pay-missing'), 'Falta R$ 9,97');
    await frame.fill('#pay-dinheiro', '50,00');
    assert.equal(await p.text('#pay-missing-label') + ' ' + await p.text('#pay-missing'), 'Troco R$ 10,03');
    assert.equal(await p.text('#change-value'), 'R$ 10,03');
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the after-sale dialog' });
    assert.equal(await p.text('#post-sale-change'), 'R$ 10,03');
    assert.equal(await p.text('#post-sale-id'), '1');
    assert.equal(p.callsOf('finalizar-venda').length, 1);
    const sale = lastData(p, 'finalizar-venda');
    assert.match(sale.requestId, UUID);
    assert.deepEqual(sale, {
      sessionId: 1,
      venda: {
        itens: [
          { id: 10, codigo: CADERNO.CODIGO_BARRAS, nome: 'Caderno', quantidade: 3, preco: 9.99, precoBase: 9.99, tipo: 'Produto', estoqueAtual: 5 },
          { id: 11, codigo: null, nome: 'Queijo <b>Minas</b>', quantidade: 0.5, preco: 20, precoBase: 20, tipo: 'Produto', estoqueAtual: 3 },
        ],
        tabelaPrecoId: null,
      },
      desconto: 0,
      pagamentos: { total: 39.97, dinheiro: 50 },
      troco: 10.03,
      cliente: null,
      parcelamento: null,
      tabelaPrecoId: null,
      requestId: sale.requestId,
      motivo: '',
    });
    await p.key('Enter');
    assert.equal(await p.shown('post-sale-modal'), false);
    assert.deepEqual(await p.cart(), []);
    assert.equal(await p.text('#total-value'), 'R$ 0,00');
    assert.equal(await p.text('#change-value'), 'R$ 10,03');
    assert.equal(await frame.evaluate(() => document.activeElement.id), 'product-search');
    // The finished sale left no pending attempt behind.
    assert.equal(await frame.evaluate(() => localStorage.getItem('business-request:1:finalizar-venda:current')), null);

    await p.key('F8');
    await waitUntil(() => frame.$$eval('#sales-history-body tr', (r) => r.length === 1), { message: 'the history row' });
    assert.deepEqual(lastData(p, 'get-vendas-por-periodo'), { dataInicio: await frame.$eval('#sales-history-start', (i) => i.value), dataFim: await frame.$eval('#sales-history-end', (i) => i.value) });
    await frame.click('#sales-history-body button');
    await waitUntil(() => p.shown('sale-details-modal'), { message: 'the details' });
    assert.deepEqual(await frame.$$eval('#sale-details-items tr', (rows) => rows.map((r) => r.children[0].textContent + ' ' + r.children[3].textContent)), [
      'Caderno R$ 29,97',
      'Queijo <b>Minas</b> R$ 10,00',
    ]);
    assert.equal(await frame.$eval('#btn-cancel-sale', (b) => b.disabled), false);
    await p.key('Escape');
    await p.key('Escape');
    assert.equal(await p.shown('sales-history-modal'), false);

    await frame.click('#btn-sangria');
    await frame.fill('#sangria-value', '20,00');
    await frame.press('#sangria-value', 'Enter');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the withdrawal receipt dialog' });
    assert.equal(await p.text('#post-movement-title'), 'Sangria Registrada!');
    await p.key('Enter');

    await frame.click('#btn-close-cash');
    await waitUntil(async () => (await frame.$$eval('#cash-summary-grid div', (d) => d.length)) === 10, { message: 'the summary' });
    assert.deepEqual(
      await frame.$$eval('#cash-summary-grid div', (d) => d.map((x) => x.textContent)).then((l) => l.filter((x) => /Esperado|Sangrias|Suprimentos|dinheiro/.test(x))),
      ['Vendas em dinheiroR$ 39,97', 'SangriasR$ 20,00', 'SuprimentosR$ 50,00', 'Esperado em caixaR$ 169,97'],
    );
    await frame.fill('#cash-close-value', '170,00');
    assert.equal(await p.text('#cash-close-difference'), 'Sobra: R$ 0,03');
    await frame.fill('#cash-close-value', '169,97');
    assert.equal(await p.text('#cash-close-difference'), 'Valores corretos!');
    await frame.fill('#cash-close-value', '170,00');
    await frame.press('#cash-close-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed session' });
    assert.deepEqual(lastData(p, 'fechar-caixa'), { sessionId: 1, usuarioId: 1, valorInformado: 170 });
    await p.waitToast('Caixa fechado com sucesso!');

    // Closed: the sale entry is covered and the keys refuse to sell.
    assert.equal(await p.shown('cash-closed-cover'), true);
    await p.key('F4');
    await p.waitToast('O caixa está fechado. Abra o caixa para vender.');
    assert.equal(await p.shown('payment-modal'), false);
    assert.equal(backend.db.sales.length, 1);
    assert.deepEqual(backend.db.movements.map((m) => [m.TIPO, m.VALOR]), [['SUPRIMENTO', 50], ['SANGRIA', 20]]);
    assert.deepEqual(await frame.evaluate(() => window.__violations), []);
  });

  test('a reply lost after the sale went through: the retry asks the status with the kept id and makes no second sale', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    const p = await openPdv(t, backend);
    const drop = await dropSaleReplies(p, backend);
    drop.plan.count = 1;
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '10,00');
    await waitUntil(async () => (await p.text('#payment-message')).startsWith('Sem resposta do sistema.'), { message: 'the lost reply' });
    assert.equal(backend.db.sales.length, 1);
    const kept = await pendingAttempt(p);
    assert.equal(kept.state, 'uncertain');
    assert.equal(kept.requestId, drop.dropped[0].requestId);
    assert.equal(await p.shown('payment-modal'), true);

    await p.frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the recovered sale' });
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [kept.requestId]);
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    assert.equal(backend.db.sales.length, 1);
    assert.equal(await p.text('#post-sale-id'), '1');
    assert.equal(await p.text('#post-sale-change'), 'R$ 0,01');
    await p.waitToast('A operação anterior já foi concluída. Confira os dados salvos no histórico.');
    assert.equal(await pendingAttempt(p), null);
  });

  test('a reply lost before the back end, then other data: the page offers the earlier attempt, never a second id', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    const p = await openPdv(t, backend);
    const drop = await dropSaleReplies(p, backend);
    drop.plan.count = 1;
    drop.plan.reachBackend = false;
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '10,00');
    await waitUntil(async () => (await p.text('#payment-message')).startsWith('Sem resposta do sistema.'), { message: 'the lost reply' });
    const first = drop.dropped[0];

    // The cashier adds a second notebook and pays again: the data differ.
    await p.key('Escape');
    await ringUpNotebook(p, 2);
    await pay(p, '#pay-dinheiro', '20,00');
    await waitUntil(() => p.frame.$('.business-request-overlay'), { message: 'the dialog of the earlier attempt' });
    assert.equal(await p.text('.business-request-title'), 'Operação anterior sem confirmação');
    await p.frame.click('.business-request-back');
    await waitUntil(async () => (await p.text('#payment-message')) === 'Tentativa anterior preservada. Nenhuma nova operação enviada.', { message: 'the kept attempt' });
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    assert.equal(backend.db.sales.length, 0);

    await p.frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.frame.$('.business-request-overlay'), { message: 'the dialog again' });
    await p.frame.click('.business-request-recover');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the recovered attempt' });
    // The earlier attempt goes again, as it was, under its own id.
    assert.deepEqual(p.callsOf('finalizar-venda').map((c) => c.data), [first]);
    assert.equal(backend.db.sales.length, 1);
    assert.equal(backend.db.sales[0].venda.itens[0].quantidade, 1);
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [first.requestId, first.requestId]);
  });

  test('bad input is refused on the page with the messages of the rules, and nothing is sent', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    const p = await openPdv(t, backend);
    const refusals = [
      ['0*' + CADERNO.CODIGO_BARRAS, 'A quantidade deve ser maior que zero.'],
      ['2,5*' + CADERNO.CODIGO_BARRAS, 'A quantidade deve ser um inteiro positivo (marque o produto como pesável para vender fracionado).'],
      ['123', 'Produto não encontrado.'],
    ];
    for (const [typed, message] of refusals) {
      await p.scan(typed);
      await p.waitToast(message);
    }
    for (const [k, message] of [['F5', 'Adicione itens à venda antes de aplicar um desconto.'], ['F4', 'Adicione itens à venda antes do pagamento.']]) {
      await p.key(k);
      await p.waitToast(message);
    }
    assert.deepEqual(await p.cart(), []);

    await ringUpNotebook(p);
    await p.key('F5');
    await p.frame.fill('#discount-input', '20,00');
    await p.frame.press('#discount-input', 'Enter');
    assert.equal(await p.text('#discount-message'), 'Desconto maior que o subtotal.');
    await p.frame.fill('#discount-input', '1,00');
    await p.frame.press('#discount-input', 'Enter');
    assert.equal(await p.text('#total-value'), 'R$ 8,99');

    for (const [field, amount, message] of [
      ['#pay-dinheiro', 'abc', 'Valor monetário inválido.'],
      ['#pay-dinheiro', '8,98', 'Pagamento insuficiente.'],
      ['#pay-debito', '10,00', 'Troco permitido somente sobre dinheiro.'],
    ]) {
      await pay(p, field, amount);
      assert.equal(await p.text('#payment-message'), message, `${field} ${amount}`);
      await p.frame.fill(field, '');
    }
    assert.equal(await p.frame.$eval('#pay-aprazo', (i) => i.disabled), true);
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    await p.key('Escape');

    await p.frame.click('#btn-sangria');
    await p.frame.fill('#sangria-value', '0');
    await p.frame.press('#sangria-value', 'Enter');
    assert.equal(await p.text('#sangria-message'), 'Por favor, insira um valor válido para a sangria.');
    await p.key('Escape');
    assert.deepEqual(p.callsOf('registrar-sangria'), []);

    // Another terminal closes the session: the payment stops before sending.
    backend.db.sessions[0].STATUS = 'FECHADO';
    await pay(p, '#pay-dinheiro', '10,00');
    await waitUntil(async () => (await p.text('#payment-message')) === 'O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.', { message: 'the refusal' });
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    assert.equal(await p.text('#cash-status'), 'CAIXA FECHADO');
    await p.key('Escape');
    await p.frame.click('#btn-suprimento');
    await p.waitToast('É necessário abrir o caixa antes de fazer um suprimento.');
  });

  test('a sale is cancelled from its details after the confirmation; a cancelled sale cannot be cancelled again', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    const p = await openPdv(t, backend);
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '9,99');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the sale' });
    await p.key('Enter');

    await p.key('F8');
    await waitUntil(() => p.frame.$$eval('#sales-history-body button', (b) => b.length === 1), { message: 'the history' });
    await p.frame.click('#sales-history-body button');
    await waitUntil(() => p.shown('sale-details-modal'), { message: 'the details' });
    await p.frame.click('#btn-cancel-sale');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the confirmation' });
    assert.equal(await p.text('#confirm-text'), 'Tem a certeza que deseja cancelar esta venda? O estoque dos produtos será devolvido. Esta ação não pode ser desfeita.');
    // Esc answers no.
    await p.key('Escape');
    assert.deepEqual(p.callsOf('cancelar-venda'), []);
    await p.frame.click('#btn-cancel-sale');
    await p.frame.click('#btn-confirm-yes');
    await p.waitToast('Venda cancelada com sucesso!');
    const data = p.callsOf('cancelar-venda')[0].data;
    assert.match(data.requestId, UUID);
    assert.deepEqual(data, { id: '1', requestId: data.requestId, motivo: '' });
    assert.equal(await p.shown('sale-details-modal'), false);
    await waitUntil(async () => (await p.text('#sales-history-body tr td:nth-child(5)')) === 'CANCELADA', { message: 'the reloaded history' });
    await p.frame.click('#sales-history-body button');
    await waitUntil(() => p.shown('sale-details-modal'), { message: 'the details again' });
    assert.equal(await p.frame.$eval('#btn-cancel-sale', (b) => b.disabled), true);
  });

  test('the blind closing asks the five counts, a negative count going as 0, and shows no expected amount', async (t) => {
    const backend = checkoutBackend({ openSession: true, blind: true });
    const p = await openPdv(t, backend);
    await p.frame.click('#btn-close-cash');
    await waitUntil(() => p.shown('cash-close-blind'), { message: 'the blind form' });
    assert.equal(await p.shown('cash-close-summary'), false);
    assert.match(await p.text('.blind-notice'), /^Fechamento Cego Ativo:/);
    assert.deepEqual(p.callsOf('get-caixa-summary'), []);
    await p.frame.fill('#blind-dinheiro', '170,00');
    await p.frame.fill('#blind-pix', '5,5');
    await p.frame.fill('#blind-debito', '-3');
    await p.frame.press('#blind-pix', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed session' });
    assert.deepEqual(lastData(p, 'fechar-caixa'), {
      sessionId: 1,
      usuarioId: 1,
      modoCego: true,
      valorInformado: 170,
      conferencia: [
        { metodo: 'DINHEIRO', valorInformado: 170 },
        { metodo: 'PIX', valorInformado: 5.5 },
        { metodo: 'DEBITO', valorInformado: 0 },
        { metodo: 'CREDITO', valorInformado: 0 },
        { metodo: 'A_PRAZO', valorInformado: 0 },
      ],
    });
  });

  test('the keys edit the sale: quantity, removal and cancellation; Shift+F1 is left to the help', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    const p = await openPdv(t, backend);
    await ringUpNotebook(p);
    await p.scan('0,5*Queijo');
    await waitUntil(async () => (await p.cart()).length === 2, { message: 'the weighed line by multiplier' });
    assert.equal((await p.cart())[1][3], '0,500 KG');
    assert.equal(await p.shown('quantity-modal'), false);

    await p.frame.press('#product-search', 'ArrowUp');
    await p.key('F6');
    await waitUntil(() => p.shown('quantity-modal'), { message: 'the quantity dialog' });
    assert.equal(await p.frame.$eval('#quantity-input', (i) => i.value), '1');
    await p.frame.fill('#quantity-input', '2');
    await p.frame.press('#quantity-input', 'Enter');
    await waitUntil(async () => (await p.cart())[0][3] === '2', { message: 'the new quantity' });
    assert.equal(await p.text('#total-value'), 'R$ 29,98');

    await p.key('F7');
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the removal' });
    assert.equal((await p.cart())[0][2], 'Queijo <b>Minas</b>');

    await p.key('Shift+F1');
    assert.equal(await p.shown('client-search-modal'), false);

    await p.key('F3');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the confirmation' });
    await p.key('Escape');
    assert.equal((await p.cart()).length, 1);
    await p.key('F3');
    await p.frame.click('#btn-confirm-yes');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the cancelled sale' });
    assert.equal(await p.text('#total-value'), 'R$ 0,00');
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
  });

  test('a customer, several methods and instalments on account: the plan confirmed in the conditions dialog goes with the sale', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    backend.replies['db-search-customers'] = [{ ID: 7, NOME: 'Ana <i>Souza</i>', CPF_CNPJ: '123.456.789-09', CONTATO: null }];
    backend.replies['get-finance-settings'] = { debit: 0, credit: 0, creditInstallment: 0, purchaseRate: 2.5, lateRate: 0.033, dueDays: 30, lateType: 'simples' };
    const p = await openPdv(t, backend);
    const { frame } = p;
    await p.scan('4*' + CADERNO.CODIGO_BARRAS);
    await waitUntil(async () => (await p.cart())[0]?.[3] === '4', { message: 'four notebooks' });
    assert.equal(await p.text('#total-value'), 'R$ 39,96');

    await p.key('F1');
    await waitUntil(() => p.shown('client-search-modal'), { message: 'the customer search' });
    await frame.fill('#client-search-input', 'an');
    await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer' });
    await frame.press('#client-search-input', 'Enter');
    assert.equal(await p.text('#customer-name'), 'Ana <i>Souza</i>');
    assert.equal(await frame.$$eval('#customer-name i, #client-search-results i', (l) => l.length), 0);

    await p.key('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    assert.equal(await frame.$eval('#pay-aprazo', (i) => i.disabled), false);
    await frame.fill('#pay-pix', '10,00');
    await frame.fill('#pay-aprazo', '20,00');
    await frame.fill('#pay-dinheiro', '10,00');
    assert.equal(await p.text('#pay-missing-label') + ' ' + await p.text('#pay-missing'), 'Troco R$ 0,04');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => frame.$('#finance-checkout-modal'), { message: 'the conditions dialog' });
    assert.equal(await p.text('.finance-checkout-title'), 'Condições de pagamento');
    assert.equal(await frame.$('#finance-credit-count'), null);
    // Esc leaves without a plan: nothing is sent and the payment stays open.
    await p.key('Escape');
    assert.equal(await frame.$('#finance-checkout-modal'), null);
    assert.equal(await p.shown('payment-modal'), true);
    assert.deepEqual(p.callsOf('finalizar-venda'), []);

    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => frame.$('#finance-checkout-modal'), { message: 'the conditions dialog again' });
    await frame.fill('#finance-count', '3');
    assert.equal(await p.text('#finance-checkout-summary'), 'A prazo: R$ 20,00 + R$ 0,50 de acréscimo = R$ 20,50. Taxas de cartão (custo da empresa): R$ 0,00.');
    assert.deepEqual(await frame.$$eval('.finance-checkout-table tr', (rows) => rows.map((r) => r.children[0].textContent + ' ' + r.children[1].textContent)), [
      '1/3 R$ 6,83', '2/3 R$ 6,83', '3/3 R$ 6,84',
    ]);
    // The page's keys do not reach through the dialog.
    await p.key('F3');
    assert.equal(await p.shown('confirm-modal'), false);
    await frame.press('#finance-count', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the sale' });
    const sale = lastData(p, 'finalizar-venda');
    assert.deepEqual(sale.pagamentos, { total: 39.96, dinheiro: 10, pix: 10, aPrazo: 20 });
    assert.equal(sale.troco, 0.04);
    assert.deepEqual(sale.cliente, { id: 7, nome: 'Ana <i>Souza</i>' });
    const plan = sale.parcelamento;
    assert.deepEqual({ ...plan, installments: plan.installments.map((i) => [i.number, i.value]) }, {
      principal: 20, interest: 0.5, total: 20.5, creditCount: 1, cardFees: 0,
      rules: { debit: 0, credit: 0, creditInstallment: 0, purchaseRate: 2.5, lateRate: 0.033, dueDays: 30, lateType: 'simples' },
      installments: [[1, 6.83], [2, 6.83], [3, 6.84]],
    });
    assert.ok(plan.installments.every((i) => /^\d{4}-\d{2}-\d{2}$/.test(i.due)));
    assert.equal(await p.text('#post-sale-change'), 'R$ 0,04');
  });

  test('the draft of a sale is restored, kept while typing, holds the request id in flight and goes with the sale', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    const item = { id: 10, codigo: CADERNO.CODIGO_BARRAS, nome: 'Caderno', quantidade: 2, preco: 9.99, precoBase: 9.99, tipo: 'Produto', estoqueAtual: 5, pesavel: false, unidade: 'UN' };
    backend.replies['business-draft-load'] = {
      data: { itens: [item], cliente: null, desconto: 0, conta: null, orcamentoId: null, pagamentos: {}, pendingRequestId: null },
      kind: 'pdv', savedAt: '2026-12-19T08:30:00.000+00:00', userId: 1, version: 1,
    };
    const p = await openPdv(t, backend);
    await waitUntil(() => p.frame.$('.business-draft-banner'), { message: 'the draft banner' });
    assert.match(await p.text('.business-draft-text'), /^Rascunho salvo em .+\.$/);
    await p.frame.click('.business-draft-restore');
    await p.waitToast('Rascunho restaurado. Confira os itens e os pagamentos.');
    assert.equal((await p.cart())[0][3], '2');
    assert.equal(await p.frame.$('.business-draft-banner'), null);

    await ringUpNotebook(p, 3);
    await waitUntil(() => p.callsOf('business-draft-save').some((c) => c.data.data.itens[0]?.quantidade === 3), { message: 'the saved draft' });
    await pay(p, '#pay-dinheiro', '30,00');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the sale' });
    const sale = lastData(p, 'finalizar-venda');
    const saves = p.callsOf('business-draft-save');
    const before = saves.filter((c) => c.at <= p.callsOf('finalizar-venda')[0].at).at(-1);
    assert.equal(before.data.data.pendingRequestId, sale.requestId);
    await waitUntil(() => p.callsOf('business-draft-delete').some((c) => c.at >= p.callsOf('finalizar-venda')[0].at), { message: 'the draft removed' });
    assert.equal(p.callsOf('business-draft-delete').at(-1).data, 'pdv');
  });
});

// The same page against the program's own back end on a database of the
// test's: the cash session, its movements, its summary, the catalogue, the
// drafts and the status of a request id are the real ones. Until the sale
// finalisation exists the test answers "finalizar-venda" and the sales
// history itself, and the drawer then holds no cash from the sale.
describe('point-of-sale page on a real database', { skip: noDatabase || false, timeout: 300_000 }, () => {
  let browser;
  let shell;
  let database;
  let salesBuilt = false;
  before(async () => {
    browser = await launchBrowser();
    database = privateDatabase('pdv');
    shell = await startShell({ env: database.env, timeoutMs: 30_000 });
    const status = await waitUntil(async () => {
      const s = await shell.ipc('get-startup-status');
      return s.ok?.finished ? s.ok : null;
    }, { timeoutMs: 150_000, intervalMs: 250, message: 'the end of the start-up' });
    assert.equal(status.error, null, `${JSON.stringify(status)}\n${shell.stderr()}`);
    assert.deepEqual(await shell.ipc('complete-first-access', { username: 'Operador', senha: 'caixa123' }), { ok: { success: true } });
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
    for (const product of [
      { descricao: 'Caderno', codigo_barras: CADERNO.CODIGO_BARRAS, preco_venda: 9.99, preco_custo: 5, estoque_atual: 5, tipo: 'Produto', unidade_saida: 'UN' },
      { descricao: 'Queijo', preco_venda: 20, preco_custo: 12, estoque_atual: 3, tipo: 'Produto', unidade_saida: 'KG' },
    ]) {
      const created = await shell.ipc('db-create-product', { ...product, requestId: randomUUID() });
      assert.equal(created.ok?.success, true, JSON.stringify(created));
    }
    salesBuilt = !('err' in (await shell.ipc('get-vendas-por-periodo', { dataInicio: '2000-01-01', dataFim: '2000-01-01' })));
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  test('the main road with the real cash session, and a deposit whose reply is lost', async (t) => {
    const sale = { saleId: 1, success: true, finance: { installments: [], principal: 0, total: 0 } };
    const replies = salesBuilt ? {} : {
      'finalizar-venda': sale,
      'get-vendas-por-periodo': [],
    };
    const p = await openPdvIn(t, browser, shell, replies, { viewport: { width: 1366, height: 768 } });
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    assert.equal(await p.text('#cash-status'), 'CAIXA FECHADO');
    assert.deepEqual(p.callsOf('get-ultimo-caixa')[0].reply, { ok: null });

    await frame.click('#btn-sangria');
    await p.waitToast('É necessário abrir o caixa antes de fazer uma sangria.');

    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    assert.equal(p.callsOf('abrir-caixa')[0].reply.ok[0].VALOR_ABERTURA, 100);

    // The deposit's reply is lost after the program stored it: the retry
    // learns from the request id that it went through, and sends nothing again.
    const drop = await dropReplies(p, shell, 'registrar-suprimento', async (route) => {
      await route.fetch();
    });
    drop.plan.count = 1;
    await frame.click('#btn-suprimento');
    await frame.fill('#suprimento-value', '50,00');
    await frame.fill('#suprimento-note', 'troco');
    await frame.press('#suprimento-note', 'Enter');
    await waitUntil(async () => (await p.text('#suprimento-message')) === 'Não foi possível registrar o suprimento.', { message: 'the lost reply' });
    await frame.press('#suprimento-note', 'Enter');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the recovered deposit' });
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [drop.dropped[0].requestId]);
    assert.equal(p.callsOf('business-operation-status')[0].reply.ok.completed, true);
    assert.deepEqual(p.callsOf('registrar-suprimento'), []);
    await p.key('Escape');

    for (let n = 0; n < 3; n += 1) await p.scan(CADERNO.CODIGO_BARRAS);
    await waitUntil(async () => (await p.cart())[0]?.[3] === '3', { message: 'three notebooks' });
    await p.scan('0000000000000');
    await p.waitToast('Produto não encontrado.');
    await p.scan('Queijo');
    await waitUntil(() => p.shown('quantity-modal'), { message: 'the weight dialog' });
    await frame.fill('#quantity-input', '0,500');
    await frame.press('#quantity-input', 'Enter');
    await waitUntil(async () => (await p.text('#total-value')) === 'R$ 39,97', { message: 'the total' });

    await pay(p, '#pay-dinheiro', '50,00');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the after-sale dialog' });
    assert.equal(await p.text('#post-sale-change'), 'R$ 10,03');
    const sent = p.callsOf('finalizar-venda')[0].data;
    assert.deepEqual(sent.venda.itens.map((i) => [i.id, i.quantidade, i.preco, i.tipo]), [[1, 3, 9.99, 'Produto'], [2, 0.5, 20, 'Produto']]);
    assert.deepEqual(sent.pagamentos, { total: 39.97, dinheiro: 50 });
    assert.equal(sent.troco, 10.03);
    assert.equal(sent.sessionId, 1);
    await p.key('Enter');

    await frame.click('#btn-sangria');
    await frame.fill('#sangria-value', '20,00');
    await frame.press('#sangria-value', 'Enter');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the withdrawal' });
    await p.key('Escape');

    const [expected, counted] = salesBuilt ? ['R$ 169,97', '170,00'] : ['R$ 130,00', '130,03'];
    await frame.click('#btn-close-cash');
    await waitUntil(async () => (await frame.$$eval('#cash-summary-grid div', (d) => d.length)) === 10, { message: 'the summary' });
    const lines = await frame.$$eval('#cash-summary-grid div', (d) => d.map((x) => x.textContent));
    assert.ok(lines.includes(`Esperado em caixa${expected}`), lines.join(' | '));
    assert.ok(lines.includes('SuprimentosR$ 50,00') && lines.includes('SangriasR$ 20,00'), lines.join(' | '));
    await frame.fill('#cash-close-value', counted);
    assert.equal(await p.text('#cash-close-difference'), 'Sobra: R$ 0,03');
    await frame.press('#cash-close-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed session' });
    assert.deepEqual(p.callsOf('fechar-caixa')[0].reply, { ok: { ID: 1, STATUS: 'FECHADO' } });

    const details = await shell.ipc('get-detalhes-fechamento', 1);
    assert.equal(details.ok.resumo.totalSuprimento, 50);
    assert.equal(details.ok.resumo.totalSangria, 20);
    assert.equal(details.ok.resumo.sessao.VALOR_FECHAMENTO_INFORMADO, Number(counted.replace(',', '.')));

    // The closing in the history of closings, with its details.
    await frame.click('#btn-cash-history');
    await waitUntil(() => frame.$$eval('#cash-history-body button', (b) => b.length === 1), { message: 'the closings' });
    assert.equal(await p.text('#cash-history-body td:nth-child(3)'), 'Operador');
    await frame.click('#cash-history-body button');
    await waitUntil(() => p.shown('cash-movement-modal'), { message: 'the closing details' });
    const grid = await frame.$$eval('#cash-movement-grid div', (d) => d.map((x) => x.textContent));
    assert.ok(grid.includes(`Esperado em caixa${expected}`) && grid.includes('DiferençaR$ 0,03'), grid.join(' | '));
    await p.key('Escape');
    await p.key('Escape');

    // After the close nothing more is sold or moved, on the page or behind it.
    await p.key('F4');
    await p.waitToast('O caixa está fechado. Abra o caixa para vender.');
    await frame.click('#btn-sangria');
    await p.waitToast('É necessário abrir o caixa antes de fazer uma sangria.');
    const late = await shell.ipc('registrar-sangria', { requestId: randomUUID(), sessionId: 1, valor: 5, observacao: '' });
    assert.deepEqual(late, { ok: { message: 'O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.', success: false, uncertain: false } });
  });
});
