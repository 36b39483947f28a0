// The point-of-sale page inside the shell page of the real program, driven
// from the keyboard as a cashier does. In the first part the program runs
// without a database, so the test answers the checkout's channels with a
// small stand-in of the back end that keeps the cash session, the movements,
// the sales and the request ids: what the page sends is checked call by call,
// and the set-ups the database part does not make (a configured blind
// closing, a customer with instalments, a draft to restore) are played.
// The second part runs the same roads against the real back end and database.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD, isql, queryRows } from './support/database.mjs';
import { useShell } from './support/hooks.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { LOGIN_PATH, openShellPage } from './support/shell-page.mjs';
import { provisionedShell, runScript } from './support/provisioned.mjs';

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
    // No product here has variations.
    'product-variations-find': () => null,
    // This checkout's shop takes PIX: the sale asks for the key before it goes.
    'pix-local-config-get': () => ({ ID: 1, ATIVO: 1, TIPO_CHAVE: 'CNPJ', CHAVE_PIX: '11222333000181', NOME_RECEBEDOR: 'Minha Loja Ltda', CIDADE_RECEBEDOR: 'Sao Paulo', TXID_PREFIXO: 'QUINTV' }),
    // No customer here has a price table.
    'price-table-resolve': () => ({ tableId: null, percentual: 0, overrides: {} }),
    'finalizar-venda': finalize,
    'business-operation-status': (requestId) => (db.ops.has(requestId) ? { completed: true, result: db.ops.get(requestId) } : { completed: false }),
    'get-vendas-por-periodo': (data) => {
      const rows = db.sales.map((s) => ({ ID: s.ID, DATA_VENDA: '2026-12-19T09:15:00.000', VALOR_TOTAL: s.pagamentos.total, STATUS: s.status, NOME_CLIENTE: null })).reverse();
      return { rows: rows.slice(data.offset, data.offset + data.limit), total: rows.length, offset: data.offset, limit: data.limit, sums: {} };
    },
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

// With login ({ nome, senha }) the page is reached as the cashier reaches
// it: the program's login page, her name, her password and Enter.
async function openPdvIn(t, browser, shell, replies, { viewport, login } = {}) {
  const s = await openShellPage(browser, shell, {
    replies,
    initScripts: [[recordViolations]],
    ...(login ? { path: LOGIN_PATH, realLogin: true } : {}),
  });
  t.after(() => s.close());
  if (viewport) await s.page.setViewportSize(viewport);
  if (login) {
    await waitUntil(() => s.page.$$eval('#nome option', (os, nome) => os.some((o) => o.value === nome), login.nome).catch(() => false),
      { message: 'the login page with the user' });
    await s.page.selectOption('#nome', login.nome);
    await s.page.fill('#senha', login.senha);
    await s.page.press('#senha', 'Enter');
    await s.page.waitForURL((u) => u.pathname === '/app.html', { timeout: 15_000 });
  }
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

describe('point-of-sale page', { skip: missing || false, timeout: 300_000 }, () => {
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
    // The fields show dd/mm/aaaa; the back end gets the same days as ISO dates.
    const shownPeriod = [await frame.$eval('#sales-history-start', (i) => i.value), await frame.$eval('#sales-history-end', (i) => i.value)];
    assert.ok(shownPeriod.every((v) => /^\d{2}\/\d{2}\/\d{4}$/.test(v)), shownPeriod.join(' '));
    const iso = (v) => v.split('/').reverse().join('-');
    assert.deepEqual(lastData(p, 'get-vendas-por-periodo'), { dataInicio: iso(shownPeriod[0]), dataFim: iso(shownPeriod[1]), limit: 200, offset: 0 });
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
    // A count that differs from the expected amount is confirmed first.
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the difference confirmation' });
    assert.equal(await p.text('#confirm-text'), 'Sobra de R$ 0,03 no caixa: contado R$ 170,00, esperado R$ 169,97. Fechar o caixa mesmo assim?');
    assert.deepEqual(p.callsOf('fechar-caixa'), []);
    await p.key('Enter');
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
      ['0,1234*' + CADERNO.CODIGO_BARRAS, 'Use até 3 casas decimais.'],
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
    await waitUntil(async () => (await p.text('#sales-history-body tr td:nth-child(5)')) === 'Cancelada', { message: 'the reloaded history' });
    await p.frame.click('#sales-history-body button');
    await waitUntil(() => p.shown('sale-details-modal'), { message: 'the details again' });
    assert.equal(await p.frame.$eval('#btn-cancel-sale', (b) => b.disabled), true);
  });

  test('the cash receipts are announced; a refused print names the print error, after an opening or a closing that the cash is confirmed', async (t) => {
    const backend = checkoutBackend();
    // A printer that refuses the job cannot be had here: the receipt channels
    // answer the refusal the program gives for one, and the closing read its
    // details (the stand-in keeps no movements of its own to list).
    const refusal = { success: false, message: 'Impressora desligada.' };
    backend.replies['handle-print-movement-receipt'] = refusal;
    backend.replies['handle-print-fechamento'] = refusal;
    const closed = () => backend.db.sessions.filter((x) => x.STATUS === 'FECHADO');
    backend.replies['get-fechamentos-por-periodo'] = () =>
      closed().map((x) => ({ ID: x.ID, DATA_FECHAMENTO: '2026-12-19T18:00:00.000', VALOR_FECHAMENTO_INFORMADO: x.VALOR_FECHAMENTO_INFORMADO, NOME_USUARIO: 'Operador' }));
    backend.replies['get-detalhes-fechamento'] = (id) => ({
      success: true,
      resumo: { sessao: backend.db.sessions.find((x) => x.ID === id), pagamentos: [], totalSangria: 0, totalSuprimento: 10, conferencia: [] },
    });
    const p = await openPdv(t, backend);
    const { frame } = p;
    await frame.evaluate(() => {
      window.__toasts = [];
      new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => window.__toasts.push(n.textContent))))
        .observe(document.getElementById('toast-container'), { childList: true });
    });
    const cases = [
      ['the opening', 'Caixa confirmado. Falha ao imprimir: Impressora desligada.', async () => {
        await frame.click('#btn-open-cash');
        await frame.fill('#cash-open-value', '100,00');
        await frame.check('#cash-open-print');
        await frame.press('#cash-open-value', 'Enter');
      }],
      ['a deposit, from its dialog', 'Erro de impressão: Impressora desligada.', async () => {
        await frame.click('#btn-suprimento');
        await frame.fill('#suprimento-value', '10,00');
        await frame.press('#suprimento-value', 'Enter');
        await waitUntil(() => p.shown('post-movement-modal'), { message: 'the after-movement dialog' });
        await frame.click('#btn-movement-print');
      }],
      ['the closing', 'Caixa confirmado. Falha ao imprimir: Impressora desligada.', async () => {
        await p.key('Escape');
        await frame.click('#btn-close-cash');
        await waitUntil(async () => /R\$ 110,00/.test(await p.text('#cash-summary-grid')), { message: 'the summary' });
        await frame.fill('#cash-close-value', '110,00');
        await frame.check('#cash-close-print');
        await frame.press('#cash-close-value', 'Enter');
      }],
      ['the closing again, from its details', 'Erro de impressão: Impressora desligada.', async () => {
        await frame.click('#btn-cash-history');
        await frame.click('#cash-history-body button');
        await waitUntil(() => p.shown('cash-movement-modal'), { message: 'the closing details' });
        await frame.click('#btn-cash-movement-print');
      }],
    ];
    for (const [name, failure, act] of cases) {
      await frame.evaluate(() => { window.__toasts = []; });
      await act();
      await waitUntil(async () => (await frame.evaluate(() => window.__toasts)).includes(failure), { message: `the failure of ${name}` });
      const shown = await frame.evaluate(() => window.__toasts);
      assert.ok(shown.indexOf('A enviar para a impressora...') >= 0 && shown.indexOf('A enviar para a impressora...') < shown.indexOf(failure),
        `${name}: ${shown.join(' | ')}`);
    }
    assert.deepEqual(p.callsOf('handle-print-movement-receipt').map((c) => c.data.TIPO), ['ABERTURA DE CAIXA', 'SUPRIMENTO']);
    assert.deepEqual(p.callsOf('handle-print-fechamento').map((c) => c.data.resumo.sessao.ID), [1, 1]);
    assert.equal(await p.text('#cash-status'), 'CAIXA FECHADO');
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
    // Always the same question, with the counts typed and nothing expected.
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the confirmation of the counts' });
    assert.equal(await p.text('#confirm-text'), 'Fechar o caixa com os valores contados? Dinheiro R$ 170,00, PIX R$ 5,50, ' +
      'Cartão de débito R$ 0,00, Cartão de crédito R$ 0,00, A prazo R$ 0,00. Depois de fechado, os valores não podem ser alterados.');
    await p.frame.click('#btn-confirm-yes');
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

    // Two notebooks on the line: the removal is asked first.
    await p.key('F7');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the removal question' });
    assert.equal(await p.text('#confirm-text'), 'Remover da venda o item "Caderno" (2 unidades, R$ 19,98)?');
    await p.key('Enter');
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
    // Played here to check what the page sends call by call; the same walk on the
    // real back end, with the rules saved through their channel, is in pdv-card-account.test.mjs.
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
    // A sale rung up and cancelled while the banner waits leaves the stored draft alone.
    await ringUpNotebook(p, 1);
    await p.key('F3');
    await p.frame.click('#btn-confirm-yes');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the cancelled sale' });
    assert.deepEqual(p.callsOf('business-draft-delete'), []);
    assert.ok(await p.frame.$('.business-draft-banner'), 'the banner stays');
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

  test('the draft of an account being received keeps the account and comes back as that receipt, not as a sale of its line', async (t) => {
    const backend = checkoutBackend({ openSession: true });
    const conta = { ID: 7, DESCRICAO: 'Parcela 1/2', NOME_CLIENTE: 'Maria', VALOR_TOTAL: 80, VALOR_RECEBIDO: 0, STATUS: 'PENDENTE' };
    backend.replies['receber-pagamento-conta'] = (input) => ({ success: true, status: 'PAGO', requestId: input.requestId });
    backend.replies['get-ultimas-contas-receber'] = [conta];
    const p = await openPdv(t, backend);
    // The receipt started: its draft holds the account.
    await p.frame.click('[data-shortcut="F9"]');
    await p.frame.click('#btn-receive-account');
    await p.frame.click('#pdv-cr-rows [data-action="receive"]');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment of the account' });
    await p.frame.fill('#pay-dinheiro', '8');
    await waitUntil(() => p.callsOf('business-draft-save').some((c) => c.data.data.conta?.ID === 7), { message: 'the draft with the account' });
    const draft = p.callsOf('business-draft-save').at(-1).data.data;
    assert.deepEqual(draft.itens.map((i) => i.nome), ['Pagamento: Parcela 1/2 - Maria']);

    // The page again, the draft restored: the receipt goes on as the receipt.
    backend.replies['business-draft-load'] = { data: draft, kind: 'pdv', savedAt: '2026-12-19T08:30:00.000+00:00', userId: 1, version: 1 };
    const again = await openPdv(t, backend);
    await waitUntil(() => again.frame.$('.business-draft-banner'), { message: 'the draft banner' });
    await again.frame.click('.business-draft-restore');
    await again.waitToast('Rascunho restaurado. Confira os itens e os pagamentos.');
    await pay(again, '#pay-dinheiro', '80,00');
    await waitUntil(() => again.shown('post-sale-modal'), { message: 'the account received' });
    assert.equal(await again.text('#post-sale-id'), 'Recebimento: Parcela 1/2');
    assert.deepEqual(lastData(again, 'receber-pagamento-conta').conta, conta);
    assert.deepEqual(again.callsOf('finalizar-venda'), []);
  });
});

// The same page against the program's own back end on a database of the
// test's, provisioned by the program itself: the cash session, its movements
// and summary, the catalogue, the sale, its history and details and the status
// of a request id are the real ones, and the rows they leave are read back
// from the database. The fixtures of the sale's main road are written there by
// SQL: the cashier (user 1), her seller (commission 5 %) and products 10 and 11.
describe('point-of-sale page on a real database', { skip: noDatabase || false, timeout: 400_000 }, () => {
  let browser;
  let shell;
  let database;
  // The rows of a query, numbers as numbers.
  const rows = (sql) => queryRows(database.file, sql).map((row) =>
    Object.fromEntries(Object.entries(row).map(([k, v]) => [k, typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : v])));
  const count = (table, where = '') => rows(`SELECT COUNT(*) AS N FROM ${table} ${where}`)[0].N;
  const WRITTEN = ['VENDAS', 'VENDA_ITENS', 'VENDAS_PAGAMENTOS', 'MOVIMENTACOES_ESTOQUE', 'FINANCE_TERMS', 'CONTAS_RECEBER',
    'COMISSOES_LANCAMENTOS', 'BUSINESS_OPERATIONS', 'CAIXA_MOVIMENTACOES', 'CAIXA_SESSOES'];
  const snapshot = () => ({
    ...Object.fromEntries(WRITTEN.map((table) => [table, count(table)])),
    stock: rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE ORDER BY ID'),
  });
  const stock = (id) => rows(`SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = ${id}`)[0].ESTOQUE_ATUAL;
  const CLOSED = 'O caixa está fechado ou a sessão mudou. Abra novamente o pagamento.';

  before(async () => {
    browser = await launchBrowser();
    ({ shell, database } = await provisionedShell('pdv', { firstAdmin: { username: 'Operador', senha: 'caixa123' } }));
    // The first user becomes the cashier of the main road before she logs in.
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE USUARIOS SET PRIVILEGIO = 'Caixa', PERM_CADASTRO = 0, PERM_FINANCEIRO = 1, PERM_RELATORIOS = 0, PERM_CONFIG = 0,
  PERMISSOES_JSON = '{"pdv":{"sangria_suprimento":true}}' WHERE ID = 1;
INSERT INTO VENDEDORES (ID, ID_USUARIO, NOME, COMISSAO_PCT, ATIVO) VALUES (1, 1, 'Operador', 5, 1);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 5, 'UN', '${CADERNO.CODIGO_BARRAS}');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (11, 'Queijo', 'Produto', 20.00, 12.00, 3.000, 'KG');
INSERT INTO PIX_LOCAL_CONFIG (ID, ATIVO, TIPO_CHAVE, CHAVE_PIX, NOME_RECEBEDOR, CIDADE_RECEBEDOR, TXID_PREFIXO)
  VALUES (1, 1, 'CNPJ', '11222333000181', 'Minha Loja Ltda', 'Sao Paulo', 'QUINTV');
COMMIT;
`);
    assert.deepEqual(rows('SELECT ID, PRIVILEGIO FROM USUARIOS'), [{ ID: 1, PRIVILEGIO: 'Caixa' }]);
    assert.equal((await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success, true);
  });
  after(async () => {
    await shell?.stop();
    database?.drop();
    await browser?.close();
  });

  test('the main road: open, deposit, scan and weigh, pay with change, history, withdraw, close with the difference; the rows it leaves', async (t) => {
    const p = await openPdvIn(t, browser, shell, {}, { viewport: { width: 1366, height: 768 } });
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    assert.equal(await p.text('#cash-status'), 'CAIXA FECHADO');
    assert.deepEqual(p.callsOf('get-ultimo-caixa')[0].reply, { ok: null });
    // No session yet: the withdrawal is refused before anything is sent.
    await frame.click('#btn-sangria');
    await p.waitToast('É necessário abrir o caixa antes de fazer uma sangria.');
    assert.equal(await p.shown('sangria-modal'), false);

    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    const opened = p.callsOf('abrir-caixa')[0].reply.ok;
    assert.deepEqual(opened.map((r) => [r.ID, r.STATUS, r.VALOR_ABERTURA]), [[1, 'ABERTO', 100]]);
    assert.match(opened[0].DATA_ABERTURA, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}$/);
    assert.match(await p.text('#session-info'), /^Sessão #1 — aberta em \d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/);
    await p.waitToast('Caixa aberto com sucesso!');

    await frame.click('#btn-suprimento');
    await frame.fill('#suprimento-value', '50,00');
    await frame.fill('#suprimento-note', 'troco');
    await frame.press('#suprimento-note', 'Enter');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the deposit' });
    assert.equal(await p.text('#post-movement-title'), 'Suprimento Registrado!');
    const deposit = p.callsOf('registrar-suprimento')[0];
    assert.deepEqual([deposit.reply.ok.success, deposit.reply.ok.TIPO, deposit.reply.ok.VALOR, deposit.reply.ok.ID_SESSAO], [true, 'SUPRIMENTO', 50, 1]);
    await p.key('Escape');

    // Three scans of the barcode make one line of three; the cheese is found by its name and weighed.
    for (let n = 0; n < 3; n += 1) await p.scan(CADERNO.CODIGO_BARRAS);
    await waitUntil(async () => (await p.cart()).length === 1 && (await p.cart())[0][3] === '3', { message: 'three notebooks' });
    await frame.fill('#product-search', 'Queijo');
    await waitUntil(() => frame.$$eval('#search-results li', (l) => l.length === 1), { message: 'the suggestion' });
    await frame.press('#product-search', 'Enter');
    await waitUntil(() => p.shown('quantity-modal'), { message: 'the weight dialog' });
    assert.equal(await p.text('#quantity-label'), 'Quantidade (KG)');
    await frame.fill('#quantity-input', '0,500');
    await frame.press('#quantity-input', 'Enter');
    await waitUntil(async () => (await p.cart()).length === 2, { message: 'the cheese line' });
    assert.deepEqual(await p.cart(), [
      ['1', CADERNO.CODIGO_BARRAS, 'Caderno', '3', 'R$ 9,99', 'R$ 29,97'],
      ['2', '', 'Queijo', '0,500 KG', 'R$ 20,00', 'R$ 10,00'],
    ]);
    assert.equal(await p.text('#total-value'), 'R$ 39,97');

    await p.key('F4');
    await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    await frame.fill('#pay-dinheiro', '50,00');
    assert.equal(await p.text('#pay-missing-label') + ' ' + await p.text('#pay-missing'), 'Troco R$ 10,03');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the after-sale dialog' });
    assert.equal(await p.text('#post-sale-change'), 'R$ 10,03');
    assert.equal(await p.text('#post-sale-id'), '1');
    const [saleCall] = p.callsOf('finalizar-venda');
    const sent = saleCall.data;
    assert.deepEqual(sent.venda.itens.map((i) => [i.id, i.quantidade, i.preco, i.tipo]), [[10, 3, 9.99, 'Produto'], [11, 0.5, 20, 'Produto']]);
    assert.deepEqual([sent.sessionId, sent.pagamentos, sent.troco], [1, { total: 39.97, dinheiro: 50 }, 10.03]);
    const reply = {
      finance: {
        cardFees: 0, creditCount: 1, installments: [], interest: 0, principal: 0,
        rules: { credit: 0, creditInstallment: 0, debit: 0, dueDays: 0, lateRate: 0, lateType: 'simples', purchaseRate: 0 },
        total: 0,
      },
      saleId: 1,
      success: true,
    };
    assert.deepEqual(saleCall.reply, { ok: reply });
    await p.key('Enter');
    assert.deepEqual(await p.cart(), []);

    // The sale in the history, with its details from the back end.
    await p.key('F8');
    await waitUntil(() => frame.$$eval('#sales-history-body tr', (r) => r.length === 1), { message: 'the history row' });
    assert.equal(await p.text('#sales-history-body tr td:nth-child(5)'), 'Concluída');
    await frame.click('#sales-history-body button');
    await waitUntil(() => p.shown('sale-details-modal'), { message: 'the details' });
    assert.deepEqual(await frame.$$eval('#sale-details-items tr', (r) => r.map((x) => x.children[0].textContent + ' ' + x.children[3].textContent)), [
      'Caderno R$ 29,97',
      'Queijo R$ 10,00',
    ]);
    const details = p.callsOf('get-detalhes-venda')[0].reply.ok.saleData;
    assert.deepEqual([details.cliente.nome, details.pagamentos, details.historico.status], ['Diversos', { dinheiro: 39.97, total: 39.97 }, 'CONCLUIDA']);
    await p.key('Escape');
    await p.key('Escape');

    await frame.click('#btn-sangria');
    await frame.fill('#sangria-value', '20,00');
    await frame.press('#sangria-value', 'Enter');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the withdrawal' });
    assert.equal(await p.text('#post-movement-title'), 'Sangria Registrada!');
    await p.key('Escape');

    await frame.click('#btn-close-cash');
    await waitUntil(async () => (await frame.$$eval('#cash-summary-grid div', (d) => d.length)) === 10, { message: 'the summary' });
    assert.deepEqual(
      await frame.$$eval('#cash-summary-grid div', (d) => d.map((x) => x.textContent)).then((l) => l.filter((x) => /Esperado|Sangrias|Suprimentos|dinheiro/.test(x))),
      ['Vendas em dinheiroR$ 39,97', 'SangriasR$ 20,00', 'SuprimentosR$ 50,00', 'Esperado em caixaR$ 169,97'],
    );
    assert.equal(p.callsOf('get-caixa-summary').at(-1).reply.ok.resumo.totalEsperadoEmCaixa, 169.97);
    await frame.fill('#cash-close-value', '170,00');
    assert.equal(await p.text('#cash-close-difference'), 'Sobra: R$ 0,03');
    await frame.press('#cash-close-value', 'Enter');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the difference confirmation' });
    assert.equal(await p.text('#confirm-text'), 'Sobra de R$ 0,03 no caixa: contado R$ 170,00, esperado R$ 169,97. Fechar o caixa mesmo assim?');
    await p.key('Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed session' });
    assert.deepEqual(p.callsOf('fechar-caixa')[0].reply, { ok: { ID: 1, STATUS: 'FECHADO' } });
    await p.waitToast('Caixa fechado com sucesso!');

    // The closing in the history of closings, with its difference.
    await frame.click('#btn-cash-history');
    await waitUntil(() => frame.$$eval('#cash-history-body button', (b) => b.length === 1), { message: 'the closings' });
    assert.equal(await p.text('#cash-history-body td:nth-child(3)'), 'Operador');
    await frame.click('#cash-history-body button');
    await waitUntil(() => p.shown('cash-movement-modal'), { message: 'the closing details' });
    const grid = await frame.$$eval('#cash-movement-grid div', (d) => d.map((x) => x.textContent));
    assert.ok(grid.includes('Esperado em caixaR$ 169,97') && grid.includes('DiferençaR$ 0,03'), grid.join(' | '));
    await p.key('Escape');
    await p.key('Escape');

    // Closed: the page refuses to sell, and so does the back end behind it.
    await p.key('F4');
    await p.waitToast('O caixa está fechado. Abra o caixa para vender.');
    assert.equal(await p.shown('payment-modal'), false);
    assert.equal(p.callsOf('finalizar-venda').length, 1);
    await frame.click('#btn-sangria');
    await p.waitToast('É necessário abrir o caixa antes de fazer uma sangria.');
    assert.equal(p.callsOf('registrar-sangria').length, 1);
    const late = await shell.ipc('finalizar-venda', { ...sent, requestId: randomUUID() });
    assert.deepEqual(late, { ok: { message: CLOSED, success: false, uncertain: false } });
    assert.deepEqual(await shell.ipc('registrar-sangria', { requestId: randomUUID(), sessionId: 1, valor: 5, observacao: '' }),
      { ok: { message: CLOSED, success: false, uncertain: false } });
    assert.deepEqual(await frame.evaluate(() => window.__violations), []);

    // What the database holds.
    assert.deepEqual(rows('SELECT ID, STATUS, ID_SESSAO, VALOR_TOTAL, VALOR_DESCONTO, ID_VENDEDOR FROM VENDAS'),
      [{ ID: 1, STATUS: 'CONCLUIDA', ID_SESSAO: 1, VALOR_TOTAL: 39.97, VALOR_DESCONTO: 0, ID_VENDEDOR: 1 }]);
    assert.deepEqual(rows('SELECT ID_VENDA, ID_PRODUTO, QUANTIDADE, PRECO_UNITARIO, CUSTO_UNITARIO, TIPO_ITEM FROM VENDA_ITENS ORDER BY ID'), [
      { ID_VENDA: 1, ID_PRODUTO: 10, QUANTIDADE: 3, PRECO_UNITARIO: 9.99, CUSTO_UNITARIO: 5, TIPO_ITEM: 'Produto' },
      { ID_VENDA: 1, ID_PRODUTO: 11, QUANTIDADE: 0.5, PRECO_UNITARIO: 20, CUSTO_UNITARIO: 12, TIPO_ITEM: 'Produto' },
    ]);
    assert.deepEqual(rows('SELECT ID_VENDA, METODO, VALOR FROM VENDAS_PAGAMENTOS'), [{ ID_VENDA: 1, METODO: 'DINHEIRO', VALOR: 39.97 }]);
    assert.deepEqual([stock(10), stock(11)], [2, 2.5]);
    assert.deepEqual(rows('SELECT ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, ORIGEM_TIPO, OBSERVACAO, ID_DOCUMENTO FROM MOVIMENTACOES_ESTOQUE ORDER BY ID'), [
      { ID_PRODUTO: 10, TIPO_MOVIMENTO: 'VENDA_PDV', QUANTIDADE: -3, SALDO_ANTERIOR: 5, SALDO_POSTERIOR: 2, ORIGEM_TIPO: 'VENDA_PDV', OBSERVACAO: 'Venda PDV #1', ID_DOCUMENTO: 1 },
      { ID_PRODUTO: 11, TIPO_MOVIMENTO: 'VENDA_PDV', QUANTIDADE: -0.5, SALDO_ANTERIOR: 3, SALDO_POSTERIOR: 2.5, ORIGEM_TIPO: 'VENDA_PDV', OBSERVACAO: 'Venda PDV #1', ID_DOCUMENTO: 1 },
    ]);
    assert.deepEqual(rows('SELECT REQUEST_ID, ID_VENDA FROM FINANCE_TERMS'), [{ REQUEST_ID: sent.requestId, ID_VENDA: 1 }]);
    assert.equal(count('CONTAS_RECEBER'), 0);
    assert.deepEqual(rows('SELECT ID_VENDA, ORIGEM, VALOR_BASE, PERCENTUAL, VALOR_COMISSAO, OBSERVACAO FROM COMISSOES_LANCAMENTOS'),
      [{ ID_VENDA: 1, ORIGEM: 'VENDA', VALOR_BASE: 39.97, PERCENTUAL: 5, VALOR_COMISSAO: 2, OBSERVACAO: 'Venda PDV #1' }]);
    const withdrawal = p.callsOf('registrar-sangria')[0].data;
    assert.deepEqual(rows('SELECT ID_SESSAO, TIPO, VALOR, OBSERVACAO FROM CAIXA_MOVIMENTACOES ORDER BY ID').map((r) => [r.ID_SESSAO, r.TIPO, r.VALOR, r.OBSERVACAO || '']),
      [[1, 'SUPRIMENTO', 50, 'troco'], [1, 'SANGRIA', 20, '']]);
    assert.deepEqual(rows('SELECT ID, STATUS, VALOR_ABERTURA, VALOR_FECHAMENTO_INFORMADO, ID_USUARIO_FECHAMENTO, ' +
      "CASE WHEN DATA_FECHAMENTO IS NULL THEN 'nao' ELSE 'sim' END AS FECHADA_EM FROM CAIXA_SESSOES"),
    [{ ID: 1, STATUS: 'FECHADO', VALOR_ABERTURA: 100, VALOR_FECHAMENTO_INFORMADO: 170, ID_USUARIO_FECHAMENTO: 1, FECHADA_EM: 'sim' }]);
    // One stored reply per request id: the sale's is its reply, compact and key-sorted.
    const ops = rows('SELECT REQUEST_ID, ACTOR_ID, CAST(RESULT_JSON AS VARCHAR(8000)) AS RESULT FROM BUSINESS_OPERATIONS ORDER BY CREATED_AT, REQUEST_ID');
    assert.deepEqual(ops.map((o) => o.REQUEST_ID).sort(), [deposit.data.requestId, sent.requestId, withdrawal.requestId].sort());
    assert.ok(ops.every((o) => o.ACTOR_ID === 1), JSON.stringify(ops));
    const stored = ops.find((o) => o.REQUEST_ID === sent.requestId).RESULT;
    const sorted = (v) => (Array.isArray(v) ? v.map(sorted) : v && typeof v === 'object'
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v);
    assert.deepEqual(JSON.parse(stored), reply);
    // Compact and key-sorted (decimals keep their ".0").
    assert.equal(stored.replace(/\.0(?=[,}\]])/g, ''), JSON.stringify(sorted(reply)));
  });

  test('replies lost on their way back: a deposit and a sale the program made are recovered by their kept ids, never made twice', async (t) => {
    const p = await openPdvIn(t, browser, shell, {});
    const { frame } = p;
    await waitUntil(async () => (await p.text('#operator-name')) === 'Operador', { message: 'the operator' });
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    const session = p.callsOf('abrir-caixa')[0].reply.ok[0].ID;

    // The request reaches the program, which does the work; its reply never reaches the page.
    const lose = async (channel) => {
      const drop = await dropReplies(p, shell, channel, async (route) => {
        await route.fetch();
      });
      drop.plan.count = 1;
      return drop;
    };
    const depositDrop = await lose('registrar-suprimento');
    await frame.click('#btn-suprimento');
    await frame.fill('#suprimento-value', '50,00');
    await frame.fill('#suprimento-note', 'troco');
    await frame.press('#suprimento-note', 'Enter');
    await waitUntil(async () => (await p.text('#suprimento-message')) === 'Não foi possível registrar o suprimento.', { message: 'the lost deposit reply' });
    assert.equal(count('CAIXA_MOVIMENTACOES', `WHERE ID_SESSAO = ${session}`), 1);
    await frame.press('#suprimento-note', 'Enter');
    await waitUntil(() => p.shown('post-movement-modal'), { message: 'the recovered deposit' });
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [depositDrop.dropped[0].requestId]);
    assert.equal(p.callsOf('business-operation-status')[0].reply.ok.completed, true);
    assert.deepEqual(p.callsOf('registrar-suprimento'), []);
    assert.equal(count('CAIXA_MOVIMENTACOES', `WHERE ID_SESSAO = ${session}`), 1);
    await p.key('Escape');

    const before = stock(10);
    const saleDrop = await lose('finalizar-venda');
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '10,00');
    await waitUntil(async () => (await p.text('#payment-message')).startsWith('Sem resposta do sistema.'), { message: 'the lost sale reply' });
    const kept = await pendingAttempt(p);
    assert.equal(kept.state, 'uncertain');
    assert.equal(kept.requestId, saleDrop.dropped[0].requestId);
    // The program made the sale all the same.
    assert.equal(count('VENDAS', `WHERE ID_SESSAO = ${session}`), 1);

    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the recovered sale' });
    await p.waitToast('A operação anterior já foi concluída. Confira os dados salvos no histórico.');
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [depositDrop.dropped[0].requestId, kept.requestId]);
    const status = p.callsOf('business-operation-status')[1].reply.ok;
    assert.equal(status.completed, true);
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    assert.equal(await p.text('#post-sale-id'), String(status.result.saleId));
    assert.equal(await p.text('#post-sale-change'), 'R$ 0,01');
    assert.equal(await pendingAttempt(p), null);
    assert.deepEqual(rows(`SELECT ID FROM VENDAS WHERE ID_SESSAO = ${session}`), [{ ID: status.result.saleId }]);
    assert.equal(count('BUSINESS_OPERATIONS', `WHERE REQUEST_ID = '${kept.requestId}'`), 1);
    assert.equal(stock(10), before - 1);
    await p.key('Enter');
  });

  test('price tables: the lines show the back end\'s price, the checkout\'s default table for a walk-in customer as on the price checker, the customer\'s own table once chosen, and the sale accepts them', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (60, 'Café', 'Produto', 10.00, 6.00, 10, 'UN', '7891000106001');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (61, 'Brinde', 'Produto', 0, 0, 10, 'UN', '7891000106018');
INSERT INTO TABELAS_PRECO (ID, NOME, TIPO_AJUSTE, PERCENTUAL) VALUES (30, 'Loja', 'FIXO', 0.5);
INSERT INTO TABELAS_PRECO (ID, NOME, TIPO_AJUSTE, PERCENTUAL) VALUES (31, 'Atacado', 'PERCENTUAL', -10);
INSERT INTO TABELA_PRECO_ITENS (ID_TABELA, ID_PRODUTO, PRECO_VENDA) VALUES (31, 61, 2.50);
INSERT INTO CLIENTES (ID, NOME, ID_TABELA_PRECO) VALUES (40, 'Mercadinho Central', 31);
UPDATE OR INSERT INTO PDV_CONFIG_TERMINAL (ID, TABELA_PRECO_PADRAO) VALUES (1, 30) MATCHING (ID);
COMMIT;
`);
    t.after(() => isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE PDV_CONFIG_TERMINAL SET TABELA_PRECO_PADRAO = NULL WHERE ID = 1;
COMMIT;
`));
    // Sold in the session the earlier tests left open, or in a new one.
    if (count('CAIXA_SESSOES', "WHERE STATUS = 'ABERTO'") === 0) {
      const opened = await shell.ipc('abrir-caixa', { valorAbertura: 0, usuarioId: 1 });
      assert.equal(opened.ok?.[0]?.STATUS, 'ABERTO', JSON.stringify(opened));
    }
    const p = await openPdvIn(t, browser, shell, {});
    const { frame } = p;
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    await waitUntil(async () => (await p.text('#price-table-name')) === 'Loja', { message: 'the default table' });

    // A walk-in customer pays the default table's price, which the price checker shows too.
    await p.scan('7891000106001');
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the coffee' });
    assert.deepEqual(await p.cart(), [['1', '7891000106001', 'Café', '1', 'R$ 10,50', 'R$ 10,50']]);
    const checker = (await shell.ipc('price-checker-lookup', { barcode: '7891000106001' })).ok;
    assert.deepEqual([checker.preco, checker.protocolFrame], [10.5, '#Cafe|10,50\r\n']);

    // The customer's table reprices the line; a product without its own price sells at the table's.
    await p.key('F1');
    await waitUntil(() => p.shown('client-search-modal'), { message: 'the customer search' });
    await frame.fill('#client-search-input', 'Mercadinho');
    await waitUntil(() => frame.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer' });
    await frame.press('#client-search-input', 'Enter');
    await waitUntil(async () => (await p.text('#price-table-name')) === 'Atacado', { message: 'the customer\'s table' });
    await waitUntil(async () => (await p.cart())[0]?.[4] === 'R$ 9,00', { message: 'the coffee repriced' });
    // The suggestions show the table's prices too; the one picked is added at it.
    await frame.fill('#product-search', 'Brinde');
    await waitUntil(() => frame.$$eval('#search-results li strong', (l) => l.map((x) => x.textContent).join() === 'R$ 2,50'), { message: 'the suggestion at the table\'s price' });
    await frame.press('#product-search', 'ArrowDown');
    await frame.press('#product-search', 'Enter');
    await waitUntil(async () => (await p.cart()).length === 2, { message: 'the gift' });
    assert.deepEqual(await p.cart(), [
      ['1', '7891000106001', 'Café', '1', 'R$ 9,00', 'R$ 9,00'],
      ['2', '7891000106018', 'Brinde', '1', 'R$ 2,50', 'R$ 2,50'],
    ]);
    assert.ok(p.callsOf('price-table-resolve').every((c) => c.reply.ok), JSON.stringify(p.callsOf('price-table-resolve')));

    await pay(p, '#pay-dinheiro', '11,50');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the after-sale dialog' });
    const [saleCall] = p.callsOf('finalizar-venda');
    assert.equal(saleCall.reply.ok.success, true, JSON.stringify(saleCall.reply));
    assert.deepEqual([saleCall.data.venda.tabelaPrecoId, saleCall.data.venda.itens.map((i) => [i.id, i.preco])], [31, [[60, 9], [61, 2.5]]]);
    assert.deepEqual(rows(`SELECT ID_PRODUTO, PRECO_UNITARIO FROM VENDA_ITENS WHERE ID_VENDA = ${saleCall.reply.ok.saleId} ORDER BY ID_PRODUTO`),
      [{ ID_PRODUTO: 60, PRECO_UNITARIO: 9 }, { ID_PRODUTO: 61, PRECO_UNITARIO: 2.5 }]);
    // The next sale is a walk-in one again, under the default table.
    await p.key('Enter');
    await waitUntil(async () => (await p.text('#price-table-name')) === 'Loja', { message: 'the default table again' });
    assert.equal(await p.text('#customer-name'), 'Consumidor final');
  });

  test('bad input on the real back end shows its message and changes nothing', async (t) => {
    const p = await openPdvIn(t, browser, shell, {});
    const { frame } = p;
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the session left open' });
    const unchanged = snapshot();

    // The catalogue knows no such code.
    await p.scan('0000000000000');
    await p.waitToast('Produto não encontrado.');
    assert.equal(p.callsOf('pdv-find-product').at(-1).reply.ok, null);
    // A quantity of 0, by multiplier and in the weight dialog.
    await p.scan('0*' + CADERNO.CODIGO_BARRAS);
    await p.waitToast('A quantidade deve ser maior que zero.');
    await p.scan('Queijo');
    await waitUntil(() => p.shown('quantity-modal'), { message: 'the weight dialog' });
    await frame.fill('#quantity-input', '0');
    await frame.press('#quantity-input', 'Enter');
    assert.equal(await p.text('#quantity-message'), 'A quantidade deve ser maior que zero.');
    await p.key('Escape');
    assert.deepEqual(await p.cart(), []);

    // A payment short of the total goes nowhere.
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '9,98');
    assert.equal(await p.text('#payment-message'), 'Pagamento insuficiente.');
    assert.equal(await p.text('#pay-missing-label') + ' ' + await p.text('#pay-missing'), 'Falta R$ 0,01');
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    await p.key('Escape');
    assert.deepEqual(snapshot(), unchanged);

    // Another terminal closes the session behind the page: the withdrawal
    // the page still offers is refused by the back end, with its message.
    const session = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")[0].ID;
    assert.deepEqual((await shell.ipc('fechar-caixa', { sessionId: session, valorInformado: 109.99 })).ok, { ID: session, STATUS: 'FECHADO' });
    const closed = snapshot();
    await frame.click('#btn-sangria');
    await frame.fill('#sangria-value', '20,00');
    await frame.press('#sangria-value', 'Enter');
    await waitUntil(async () => (await p.text('#sangria-message')) === CLOSED, { message: 'the refused withdrawal' });
    await p.waitToast(CLOSED);
    assert.deepEqual(p.callsOf('registrar-sangria')[0].reply, { ok: { message: CLOSED, success: false, uncertain: false } });
    assert.deepEqual(snapshot(), closed);
    assert.equal(count('BUSINESS_OPERATIONS', `WHERE REQUEST_ID = '${p.callsOf('registrar-sangria')[0].data.requestId}'`), 0);
    // The page now shows the session closed and offers to open one.
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed session shown' });
    assert.equal(await frame.$eval('#btn-open-cash', (b) => b.disabled), false);
    await p.key('Escape');
    // And the sale the page still holds is kept, but goes no further.
    assert.equal(await frame.$$eval('#cart-body tr', (r) => r.length), 1);
    await p.key('F4');
    await p.waitToast('O caixa está fechado. Abra o caixa para vender.');
    assert.equal(await p.shown('payment-modal'), false);
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    assert.deepEqual(snapshot(), closed);
  });

  // The cash as the next test wants it, whatever the one before left.
  const closeOpenSession = async () => {
    for (const { ID } of rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")) {
      assert.equal((await shell.ipc('fechar-caixa', { sessionId: ID, valorInformado: 0 })).ok?.STATUS, 'FECHADO');
    }
  };
  const openCash = async (p, amount = '100,00') => {
    await p.frame.click('#btn-open-cash');
    await p.frame.fill('#cash-open-value', amount);
    await p.frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
  };
  const focused = (p) => p.frame.evaluate(() => (document.hasFocus() ? document.activeElement?.id ?? '' : ''));
  // A sale an earlier test left on the page comes back as a draft offer,
  // which floats over the header: the cashier discards it.
  const discardDraft = async (p) => {
    await waitUntil(() => p.callsOf('business-draft-load').some((c) => c.reply), { message: 'the draft read' });
    const discard = await p.frame.$('.business-draft-discard');
    if (discard) await discard.click();
  };

  test('after the login with the cash closed, Enter opens it; the notice that it is closed goes when it opens', async (t) => {
    await closeOpenSession();
    const p = await openPdvIn(t, browser, shell, {}, { login: { nome: 'Operador', senha: 'caixa123' } });
    assert.equal(p.callsOf('login')[0].reply.ok.success, true);
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed cash' });
    // The keyboard is on the button of the cover, the only thing to do.
    await waitUntil(async () => (await focused(p)) === 'btn-cover-open-cash', { message: 'the focus on Abrir Caixa' });
    assert.equal(await p.text('#btn-cover-open-cash'), 'Abrir Caixa');
    mkdirSync(ARTIFACTS, { recursive: true });
    await p.page.screenshot({ path: path.join(ARTIFACTS, 'pdv-closed-cash-focus.png') });

    // A key that needs an open cash says so, and the keyboard stays put.
    await p.key('F4');
    await p.waitToast('O caixa está fechado. Abra o caixa para vender.');
    // Whether the notice ever hides by its own time before it goes.
    await p.frame.evaluate((text) => {
      const el = [...document.querySelectorAll('.toast')].find((x) => x.textContent === text);
      window.__noticeExpired = false;
      new MutationObserver(() => {
        if (!el.classList.contains('show')) window.__noticeExpired = true;
      }).observe(el, { attributeFilter: ['class'] });
    }, 'O caixa está fechado. Abra o caixa para vender.');
    assert.equal(await focused(p), 'btn-cover-open-cash');

    await p.key('Enter');
    await waitUntil(() => p.shown('cash-session-modal'), { message: 'the opening dialog' });
    assert.equal(await p.text('#cash-session-title'), 'Abertura de Caixa');
    assert.equal(await focused(p), 'cash-open-value');
    await p.page.keyboard.type('100,00');
    await p.key('Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
    await p.waitToast('Caixa aberto com sucesso!');
    // Gone with the opening, not by its own time running out.
    assert.ok(!(await p.toasts()).includes('O caixa está fechado. Abra o caixa para vender.'), (await p.toasts()).join(' | '));
    assert.equal(await p.frame.evaluate(() => window.__noticeExpired), false, 'the notice was taken away by the opening');
    assert.deepEqual(rows("SELECT VALOR_ABERTURA, ID_USUARIO_ABERTURA FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'"), [{ VALOR_ABERTURA: 100, ID_USUARIO_ABERTURA: 1 }]);
    await waitUntil(async () => (await focused(p)) === 'product-search', { message: 'the focus on the search' });
    assert.deepEqual(await p.frame.evaluate(() => window.__violations), []);
  });

  test('F7 asks before a line of several scans or a weighing, the change goes with the next first item, and big totals stay on one line', async (t) => {
    await closeOpenSession();
    const added = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE OR INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (12, 'Violino', 'Produto', 1234.56, 800.00, 2, 'UN', '7891000100202') MATCHING (ID);
UPDATE OR INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (13, 'Piano de cauda', 'Produto', 99999.99, 60000.00, 1, 'UN', '7891000100301') MATCHING (ID);
COMMIT;
`);
    assert.equal(added.status, 0, added.stdout + added.stderr);
    const p = await openPdvIn(t, browser, shell, {}, { viewport: { width: 1366, height: 768 } });
    const { frame } = p;
    await discardDraft(p);
    await openCash(p);
    const cheeseBefore = stock(11);

    // Three scans on one line: F7 asks, Esc keeps it, yes removes it.
    for (let n = 0; n < 3; n += 1) await p.scan(CADERNO.CODIGO_BARRAS);
    await waitUntil(async () => (await p.cart())[0]?.[3] === '3', { message: 'three notebooks' });
    await p.key('F7');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the removal question' });
    assert.equal(await p.text('#confirm-text'), 'Remover da venda o item "Caderno" (3 unidades, R$ 29,97)?');
    await p.key('Escape');
    assert.equal(await p.shown('confirm-modal'), false);
    assert.deepEqual((await p.cart()).map((r) => r[3]), ['3']);
    await p.key('F7');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the removal question again' });
    await p.key('Enter');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the removed line' });
    // A weighing is asked for too, with its weight.
    await p.scan('0,5*Queijo');
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the weighed line' });
    await p.key('F7');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the weighing question' });
    assert.equal(await p.text('#confirm-text'), 'Remover da venda o item "Queijo" (0,500 KG, R$ 10,00)?');
    await frame.click('#btn-confirm-no');
    assert.equal((await p.cart()).length, 1);
    await p.key('F7');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the weighing question again' });
    await frame.click('#btn-confirm-yes');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the removed weighing' });
    // A single scan goes at once.
    await ringUpNotebook(p);
    await p.key('F7');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the single item removed' });
    assert.equal(await p.shown('confirm-modal'), false);
    await p.waitToast('Item removido: Caderno');

    // A sale with change; the change stays in sight until the next sale starts.
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '10,00');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the after-sale dialog' });
    await p.key('Enter');
    assert.equal(await p.text('#change-value'), 'R$ 0,01');
    await p.scan('7891000100202');
    await waitUntil(async () => (await p.cart()).length === 1, { message: 'the first item of the next sale' });
    assert.equal(await p.text('#change-value'), 'R$ 0,00');

    // The total on one line at 1366 x 768, the largest drawn smaller to fit.
    const oneLine = () => frame.$eval('#total-value', (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
      const box = el.getBoundingClientRect();
      const panel = el.closest('.pdv-totals').getBoundingClientRect();
      return {
        text: el.textContent,
        lines: lines.size,
        fits: el.scrollWidth <= el.clientWidth,
        inPanel: box.left >= panel.left && box.right <= panel.right,
        oneLineHigh: box.height < 2 * parseFloat(getComputedStyle(el).fontSize),
        fontSize: parseFloat(getComputedStyle(el).fontSize),
      };
    });
    mkdirSync(ARTIFACTS, { recursive: true });
    const shots = [];
    for (const [code, total, file] of [['7891000100202', 'R$ 1.234,56', 'pdv-total-1234-56.png'], ['7891000100301', 'R$ 99.999,99', 'pdv-total-99999-99.png']]) {
      if ((await p.cart()).length === 0 || (await p.cart())[0][1] !== code) {
        await p.key('F3');
        await waitUntil(() => p.shown('confirm-modal'), { message: 'the cancel question' });
        await p.key('Enter');
        await waitUntil(async () => (await p.cart()).length === 0, { message: 'the cancelled sale' });
        await p.scan(code);
        await waitUntil(async () => (await p.cart()).length === 1, { message: `the line of ${total}` });
      }
      const shown = await oneLine();
      assert.deepEqual({ ...shown, fontSize: undefined }, { text: total, lines: 1, fits: true, inPanel: true, oneLineHigh: true, fontSize: undefined });
      assert.ok(shown.fontSize >= 24, `${total} still large: ${shown.fontSize}px`);
      const shot = path.join(ARTIFACTS, file);
      await p.page.screenshot({ path: shot });
      assert.ok(statSync(shot).size > 10_000);
      shots.push(shot);
    }
    // The two goods were never sold; only the notebook was.
    assert.deepEqual(rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE WHERE ID IN (11, 12, 13) ORDER BY ID'),
      [{ ID: 11, ESTOQUE_ATUAL: cheeseBefore }, { ID: 12, ESTOQUE_ATUAL: 2 }, { ID: 13, ESTOQUE_ATUAL: 1 }]);
    t.diagnostic(`screenshots: ${shots.join(', ')}`);
    await p.key('F3');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the last cancel question' });
    await p.key('Enter');
  });

  test('a closing that differs names the shortage or the surplus and closes only after a yes; a blind closing asks without telling the count', async (t) => {
    await closeOpenSession();
    const p = await openPdvIn(t, browser, shell, {});
    const { frame } = p;
    await discardDraft(p);
    await openCash(p);
    const session = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")[0].ID;
    const state = () => rows(`SELECT STATUS, VALOR_FECHAMENTO_INFORMADO FROM CAIXA_SESSOES WHERE ID = ${session}`)[0];
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '9,99');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the sale' });
    await p.key('Enter');

    await frame.click('#btn-close-cash');
    await waitUntil(async () => (await frame.$$eval('#cash-summary-grid div', (d) => d.length)) === 10, { message: 'the summary' });
    assert.equal(p.callsOf('get-caixa-summary').at(-1).reply.ok.resumo.totalEsperadoEmCaixa, 109.99);
    // Another terminal puts 10,00 into the drawer while the dialog is open:
    // the question is asked against the drawer as it is when Enter is pressed.
    const deposit = await shell.ipc('registrar-suprimento', { requestId: randomUUID(), sessionId: session, valor: 10, observacao: 'outro terminal' });
    assert.equal(deposit.ok?.success, true, JSON.stringify(deposit));
    const cases = [
      { counted: '104,99', question: 'Falta de R$ 15,00 no caixa: contado R$ 104,99, esperado R$ 119,99. Fechar o caixa mesmo assim?', answer: 'Escape' },
      { counted: '121,99', question: 'Sobra de R$ 2,00 no caixa: contado R$ 121,99, esperado R$ 119,99. Fechar o caixa mesmo assim?', answer: '#btn-confirm-no' },
    ];
    for (const c of cases) {
      await frame.fill('#cash-close-value', c.counted);
      await frame.press('#cash-close-value', 'Enter');
      await waitUntil(() => p.shown('confirm-modal'), { message: `the question for ${c.counted}` });
      assert.equal(await p.text('#confirm-text'), c.question);
      assert.ok((await frame.$$eval('#cash-summary-grid div', (d) => d.map((x) => x.textContent))).includes('Esperado em caixaR$ 119,99'));
      if (c.answer === 'Escape') await p.key('Escape');
      else await frame.click(c.answer);
      // No: nothing is sent, the closing dialog waits with the count selected.
      assert.equal(await p.shown('confirm-modal'), false);
      assert.equal(await p.shown('cash-session-modal'), true);
      assert.equal(await focused(p), 'cash-close-value');
      assert.deepEqual(p.callsOf('fechar-caixa'), []);
      assert.deepEqual(state(), { STATUS: 'ABERTO', VALOR_FECHAMENTO_INFORMADO: null });
      assert.equal(await p.text('#cash-status'), 'CAIXA ABERTO');
    }
    await frame.press('#cash-close-value', 'Enter');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the question once more' });
    await p.key('Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the closed session' });
    assert.deepEqual(state(), { STATUS: 'FECHADO', VALOR_FECHAMENTO_INFORMADO: 121.99 });
    assert.equal(p.callsOf('fechar-caixa').length, 1);
    await waitUntil(async () => (await focused(p)) === 'btn-cover-open-cash', { message: 'the focus back on Abrir Caixa' });

    // The exact count closes without a question.
    await openCash(p);
    await frame.click('#btn-close-cash');
    await waitUntil(async () => (await frame.$$eval('#cash-summary-grid div', (d) => d.length)) === 10, { message: 'the second summary' });
    await frame.fill('#cash-close-value', '100,00');
    assert.equal(await p.text('#cash-close-difference'), 'Valores corretos!');
    await frame.press('#cash-close-value', 'Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the exact closing' });
    assert.equal(await p.shown('confirm-modal'), false);
    assert.equal(p.callsOf('fechar-caixa').length, 2);

    // Blind: the screen never reads the expected amounts, so its question
    // is the same whatever the count and names only what was typed.
    const blind = (value) => {
      const r = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('CAIXA_FECHAMENTO_CEGO', '${value}') MATCHING (CHAVE);
COMMIT;
`);
      assert.equal(r.status, 0, r.stdout + r.stderr);
    };
    blind('1');
    t.after(() => blind('0'));
    await openCash(p);
    const blindSession = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")[0].ID;
    const summaries = p.callsOf('get-caixa-summary').length;
    await frame.click('#btn-close-cash');
    await waitUntil(() => p.shown('cash-close-blind'), { message: 'the blind form' });
    await frame.fill('#blind-dinheiro', '95,00');
    await frame.fill('#blind-pix', '3,00');
    await frame.press('#blind-pix', 'Enter');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the blind question' });
    const question = await p.text('#confirm-text');
    assert.equal(question, 'Fechar o caixa com os valores contados? Dinheiro R$ 95,00, PIX R$ 3,00, Cartão de débito R$ 0,00, ' +
      'Cartão de crédito R$ 0,00, A prazo R$ 0,00. Depois de fechado, os valores não podem ser alterados.');
    assert.doesNotMatch(question, /esperado|Falta|Sobra|R\$ 100,00|R\$ 5,00/);
    assert.equal(p.callsOf('get-caixa-summary').length, summaries);
    await p.key('Escape');
    assert.equal(await focused(p), 'blind-dinheiro');
    assert.equal(p.callsOf('fechar-caixa').length, 2);
    assert.equal(rows(`SELECT STATUS FROM CAIXA_SESSOES WHERE ID = ${blindSession}`)[0].STATUS, 'ABERTO');
    await frame.press('#blind-pix', 'Enter');
    await waitUntil(() => p.shown('confirm-modal'), { message: 'the blind question again' });
    await p.key('Enter');
    await waitUntil(async () => (await p.text('#cash-status')) === 'CAIXA FECHADO', { message: 'the blind closing' });
    // The server counted the differences; the screen showed none of them.
    assert.deepEqual(rows(`SELECT METODO, VALOR_ESPERADO, VALOR_INFORMADO, DIFERENCA, MODO_CEGO FROM CAIXA_FECH_CONF WHERE ID_SESSAO = ${blindSession} ORDER BY ID`), [
      { METODO: 'DINHEIRO', VALOR_ESPERADO: 100, VALOR_INFORMADO: 95, DIFERENCA: -5, MODO_CEGO: 1 },
      { METODO: 'PIX', VALOR_ESPERADO: 0, VALOR_INFORMADO: 3, DIFERENCA: 3, MODO_CEGO: 1 },
      { METODO: 'DEBITO', VALOR_ESPERADO: 0, VALOR_INFORMADO: 0, DIFERENCA: 0, MODO_CEGO: 1 },
      { METODO: 'CREDITO', VALOR_ESPERADO: 0, VALOR_INFORMADO: 0, DIFERENCA: 0, MODO_CEGO: 1 },
      { METODO: 'A_PRAZO', VALOR_ESPERADO: 0, VALOR_INFORMADO: 0, DIFERENCA: 0, MODO_CEGO: 1 },
    ]);
    assert.ok(!(await p.toasts()).some((x) => /Falta|Sobra|esperado/.test(x)), (await p.toasts()).join(' | '));
  });

  test('a sale made with its reply lost, then another cart: the page keeps the cart, says so, opens no drawer, and the next confirm sends it under a new id', async (t) => {
    await closeOpenSession();
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE OR INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (70, 'Agenda', 'Produto', 25.00, 15.00, 10, 'UN', '7891000107005') MATCHING (ID);
COMMIT;
`);
    // The drawer opens by itself after a cash sale: a sale taken for done shows as its call.
    const peripherals = path.join(shell.dir, 'programdata', 'Quintavelor', 'peripherals.json');
    mkdirSync(path.dirname(peripherals), { recursive: true });
    writeFileSync(peripherals, JSON.stringify({ drawerEnabled: true, drawerAutoOpenCash: true }));
    t.after(() => rmSync(peripherals, { force: true }));
    assert.equal((await shell.ipc('hardware-get-config')).ok?.drawerAutoOpenCash, true);
    const p = await openPdvIn(t, browser, shell, {});
    const { frame } = p;
    await discardDraft(p);
    await openCash(p);
    const session = rows("SELECT ID FROM CAIXA_SESSOES WHERE STATUS = 'ABERTO'")[0].ID;

    // Sale A reaches the program, which makes it; only its reply is lost on
    // the way back, as a dropped connection loses it: the page is left
    // uncertain of a sale that exists.
    const drop = await dropReplies(p, shell, 'finalizar-venda', async (route) => {
      await route.fetch();
    });
    drop.plan.count = 1;
    await ringUpNotebook(p);
    await pay(p, '#pay-dinheiro', '10,00');
    await waitUntil(async () => (await p.text('#payment-message')).startsWith('Sem resposta do sistema.'), { message: 'the lost sale reply' });
    const first = drop.dropped[0];
    const [saleA] = rows(`SELECT ID FROM VENDAS WHERE ID_SESSAO = ${session}`);
    assert.ok(saleA, 'the program made sale A');

    // The cashier drops that cart and rings up another one, paid in cash.
    await p.key('Escape');
    await p.key('F3');
    await p.frame.click('#btn-confirm-yes');
    await waitUntil(async () => (await p.cart()).length === 0, { message: 'the dropped cart' });
    await p.scan('2*7891000107005');
    await waitUntil(async () => (await p.cart())[0]?.[3] === '2', { message: 'two diaries' });
    const cartB = await p.cart();
    await pay(p, '#pay-dinheiro', '100,00');
    const told = `A venda anterior (#${saleA.ID}) já havia sido concluída. Esta venda ainda não foi registrada: confirme o pagamento novamente.`;
    await waitUntil(async () => (await p.text('#payment-message')) === told, { message: 'the notice of the earlier sale' });
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [first.requestId]);
    assert.equal(await p.shown('post-sale-modal'), false);
    assert.equal(await p.shown('payment-modal'), true);
    assert.deepEqual(await p.cart(), cartB);
    assert.equal(await frame.$eval('#pay-dinheiro', (i) => i.value), '100,00');
    assert.deepEqual(p.callsOf('finalizar-venda'), []);
    assert.deepEqual(p.callsOf('hardware-open-drawer'), []);
    assert.equal(await pendingAttempt(p), null);
    assert.equal(count('VENDAS', `WHERE ID_SESSAO = ${session}`), 1);

    // Confirmed again, cart B goes as a sale of its own.
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'sale B' });
    const [saleB] = p.callsOf('finalizar-venda');
    assert.match(saleB.data.requestId, UUID);
    assert.notEqual(saleB.data.requestId, first.requestId);
    assert.equal(saleB.reply.ok.success, true, JSON.stringify(saleB.reply));
    assert.equal(await p.text('#post-sale-id'), String(saleB.reply.ok.saleId));
    assert.equal(await p.text('#post-sale-change'), 'R$ 50,00');
    await waitUntil(() => p.callsOf('hardware-open-drawer').length === 1, { message: 'the drawer after sale B' });
    assert.deepEqual(rows(`SELECT ID, VALOR_TOTAL FROM VENDAS WHERE ID_SESSAO = ${session} ORDER BY ID`),
      [{ ID: saleA.ID, VALOR_TOTAL: 9.99 }, { ID: saleB.reply.ok.saleId, VALOR_TOTAL: 50 }]);
    await p.key('Enter');
  });

  test('part of a title received with its reply lost, then another amount of it: the page says the first went through, sends nothing, opens no drawer, and the title picked again is received under a new id', async (t) => {
    await closeOpenSession();
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
UPDATE OR INSERT INTO CLIENTES (ID, NOME) VALUES (41, 'Dona Celina') MATCHING (ID);
COMMIT;
`);
    const made = await shell.ipc('db-create-conta-receber', {
      descricao: 'Parcela 1/2', id_cliente: 41, valor_total: 80, data_vencimento: '2099-01-10', requestId: randomUUID(), motivo: '',
    });
    assert.equal(made.ok?.success, true, JSON.stringify(made));
    const id = made.ok.ID;
    const title = () => rows(`SELECT TRIM(STATUS) AS STATUS, VALOR_RECEBIDO FROM CONTAS_RECEBER WHERE ID = ${id}`)[0];
    const moves = () => rows(`SELECT VALOR FROM CAIXA_MOVIMENTACOES WHERE ID_CONTA_RECEBER = ${id} ORDER BY ID`).map((m) => m.VALOR);
    // The drawer opens by itself after cash comes in: a receipt taken for done shows as its call.
    const peripherals = path.join(shell.dir, 'programdata', 'Quintavelor', 'peripherals.json');
    mkdirSync(path.dirname(peripherals), { recursive: true });
    writeFileSync(peripherals, JSON.stringify({ drawerEnabled: true, drawerAutoOpenCash: true }));
    t.after(() => rmSync(peripherals, { force: true }));
    const p = await openPdvIn(t, browser, shell, {});
    const { frame } = p;
    await discardDraft(p);
    await openCash(p);
    const pickTitle = async (open) => {
      await p.key('F9');
      await waitUntil(() => p.shown('other-commands-modal'), { message: 'the other commands' });
      await frame.click('#btn-receive-account');
      const row = `#pdv-cr-rows tr[data-id="${id}"]`;
      await waitUntil(async () => (await frame.$(row)) && (await frame.$eval(row, (r) => r.children[2].textContent)) === open,
        { message: `the title listed with ${open} open` });
      await frame.click(`${row} [data-action="receive"]`);
      await waitUntil(() => p.shown('payment-modal'), { message: 'the payment dialog' });
    };

    // The first part, 30,00, reaches the program, which receives it; only
    // that one reply is lost on the way back, as a dropped connection loses
    // it: the page is left uncertain of a receipt that exists, and every
    // later call goes through.
    const drop = await dropReplies(p, shell, 'receber-pagamento-conta', async (route) => {
      await route.fetch();
    });
    drop.plan.count = 1;
    await pickTitle('R$ 80,00');
    await frame.fill('#pay-dinheiro', '30,00');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(async () => (await p.text('#payment-message')).startsWith('Sem resposta do sistema.'), { message: 'the lost receipt reply' });
    const [first] = drop.dropped;
    assert.deepEqual(title(), { STATUS: 'PAGO_PARCIAL', VALOR_RECEBIDO: 30 });

    // The cashier leaves the dialog, picks the title again, now 50,00 open,
    // and takes another amount of it.
    await p.key('Escape');
    await pickTitle('R$ 50,00');
    await frame.fill('#pay-dinheiro', '20,00');
    await frame.press('#pay-dinheiro', 'Enter');
    // The balance the dialog held was from before the first part: the title
    // leaves the screen, to be picked again as it is now.
    await p.waitToast('O recebimento anterior deste título já havia sido concluído e este não foi registrado. Confira o saldo em aberto antes de receber novamente.');
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [first.requestId]);
    await waitUntil(async () => !(await p.shown('payment-modal')), { message: 'the payment dialog closed' });
    assert.equal(await p.shown('post-sale-modal'), false);
    assert.deepEqual(await p.cart(), []);
    assert.deepEqual(p.callsOf('receber-pagamento-conta'), []);
    assert.deepEqual(p.callsOf('hardware-open-drawer'), []);
    assert.deepEqual(title(), { STATUS: 'PAGO_PARCIAL', VALOR_RECEBIDO: 30 });
    assert.deepEqual(moves(), [30]);

    // Picked again, 50,00 open, the 20,00 go as a receipt of their own.
    await pickTitle('R$ 50,00');
    await frame.fill('#pay-dinheiro', '20,00');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => p.shown('post-sale-modal'), { message: 'the second receipt' });
    const [second] = p.callsOf('receber-pagamento-conta');
    assert.match(second.data.requestId, UUID);
    assert.notEqual(second.data.requestId, first.requestId);
    assert.equal(second.reply.ok.success, true, JSON.stringify(second.reply));
    assert.equal(await p.text('#post-sale-id'), 'Recebimento: Parcela 1/2');
    await waitUntil(() => p.callsOf('hardware-open-drawer').length === 1, { message: 'the drawer after the second receipt' });
    assert.deepEqual(title(), { STATUS: 'PAGO_PARCIAL', VALOR_RECEBIDO: 50 });
    assert.deepEqual(moves(), [30, 20]);
    assert.equal(count('BUSINESS_OPERATIONS', `WHERE REQUEST_ID IN ('${first.requestId}', '${second.data.requestId}')`), 2);
    await p.key('Enter');
  });

  test('the header shows the shop\'s logo from the copy the settings keep, and goes without one when there is none', async (t) => {
    // A 1x1 PNG, as the settings store a chosen logo for the terminals.
    const logo = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const setLogo = (value) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
${value ? `UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('LOGO_DATA_URL', '${value}') MATCHING (CHAVE);` : "DELETE FROM CONFIGURACOES WHERE CHAVE = 'LOGO_DATA_URL';"}
COMMIT;
`);
    t.after(() => setLogo(null));
    const logoOf = (p) => p.frame.$eval('#pdv-logo', (img) => ({ hidden: img.hidden, src: img.getAttribute('src') }));
    const bare = await openPdvIn(t, browser, shell, {});
    await waitUntil(() => bare.callsOf('read-image-data-url').some((c) => c.reply), { message: 'the logo asked for' });
    assert.deepEqual(await logoOf(bare), { hidden: true, src: null });
    setLogo(logo);
    const p = await openPdvIn(t, browser, shell, {});
    await waitUntil(async () => !(await logoOf(p)).hidden, { message: 'the logo' });
    assert.deepEqual(await logoOf(p), { hidden: false, src: logo });
    assert.equal(p.callsOf('read-image-data-url')[0].data, null);
  });
});
