// The promotions and loyalty pills of the advanced registrations, walked by a
// manager who holds only the advanced-registrations right, on the real
// program and a database of its own. Every call goes to the real program;
// rows are read back with isql.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const MANAGER = { nome: 'Gerente', senha: 'gerente1' };

describe('promotions and the loyalty club on a real database', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let caderno;
  let ana;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('promotions');
    await backend.shell.ipc('login', { nome: ADMIN_LOGIN.nome, senha: ADMIN_LOGIN.senha });
    // The tables the script fills are made by the program's own schema steps.
    for (const channel of ['db-get-products', 'db-get-customers', 'promotions-list', 'loyalty-config-get']) {
      const r = await backend.shell.ipc(channel, {});
      assert.ok(r.ok, `${channel}: ${JSON.stringify(r)}`);
    }
    runScript(`SET NAMES UTF8;
CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Caderno', 'Produto', 12.00, 6.00, 30, 1);
INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Caneta', 'Produto', 2.00, 0.80, 100, 1);
INSERT INTO CLIENTES (NOME) VALUES ('Ana');
INSERT INTO CLIENTES (NOME) VALUES ('Bruno');
COMMIT;
`);
    caderno = backend.rows("SELECT ID FROM ESTOQUE WHERE DESCRICAO = 'Caderno'")[0].ID;
    ana = backend.rows("SELECT ID FROM CLIENTES WHERE NOME = 'Ana'")[0].ID;
    await backend.createUser({
      nome: MANAGER.nome, senha: MANAGER.senha, privilegio: 'Operador', permCadastro: false, permFinanceiro: false, permRelatorios: false, permConfig: false,
      permissoes: { gestao: { cadastros: { cadastros_avancados: true } } },
    });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  test('promotions: an empty name refused without a call, "Leve 3 Pague 2 Caderno" saved, listed and deleted', async (t) => {
    const g = await openGestaoAs(t, browser, backend, MANAGER);
    const f = g.frame;
    await g.open('promocoes');
    await waitUntil(() => g.callsOf('promotions-list').some((c) => c.reply), { message: 'the promotions read' });
    await waitUntil(() => f.$$eval('#promo-produto option', (os) => os.length > 2), { message: 'the products offered' });
    assert.equal(await g.text('#promo-form-card h3'), 'Nova Promoção Programada (PDV)');
    await waitUntil(async () => (await g.text('#promo-body')) === 'Nenhuma promoção cadastrada.', { message: 'the empty list drawn' });
    assert.deepEqual(await f.$$eval('#promo-tipo option', (os) => os.map((o) => o.value)),
      ['LEVE_X_PAGUE_Y', 'PRECO_FIXO', 'DESCONTO_PCT', 'DESCONTO_VALOR', 'DESCONTO_ADICIONAL', 'BRINDE']);

    await f.fill('#promo-nome', '   ');
    await f.click('#btn-promo-save');
    await g.waitToast('Informe o nome da promoção.');
    assert.equal(g.callsOf('promotions-save').length, 0);

    await f.fill('#promo-nome', 'Leve 3 Pague 2 Caderno');
    await f.selectOption('#promo-tipo', 'LEVE_X_PAGUE_Y');
    await f.selectOption('#promo-produto', { label: 'Caderno' });
    // A quantity the reader cannot read is refused at its field, not taken for 1.
    await f.fill('#promo-qtd-min', '3,,');
    await f.click('#btn-promo-save');
    await g.waitToast('Quantidade inválida.');
    assert.equal(g.callsOf('promotions-save').length, 0);
    await f.fill('#promo-qtd-min', '3');
    await f.fill('#promo-qtd-paga', '2');
    await f.click('#btn-promo-save');
    await g.waitToast('Promoção salva!');
    assert.deepEqual(g.callsOf('promotions-save').at(-1).data, {
      nome: 'Leve 3 Pague 2 Caderno', tipo: 'LEVE_X_PAGUE_Y', qtdMinima: 3, qtdPaga: 2, valorParam: 0, dataInicio: null, dataFim: null, productIds: [caderno],
    });
    const row = () => f.$eval('#promo-body tr[data-id]', (r) => Array.from(r.children).map((c) => c.textContent)).catch(() => null);
    await waitUntil(async () => (await row()) !== null, { message: 'the promotion listed' });
    const [name, kind, rule, period] = await row();
    assert.equal(name, 'Leve 3 Pague 2 Caderno Caderno');
    assert.equal(kind, 'Leve X Pague Y');
    assert.match(rule, /Min 3 .*Paga 2/);
    assert.match(period, /^Sempre .*Indefinido$/);
    const [promo] = backend.rows('SELECT ID, NOME, TIPO, QTD_MINIMA, QTD_PAGA, VALOR_PARAM, ATIVO, DATA_INICIO, DATA_FIM FROM PROMOCOES');
    assert.deepEqual({ ...promo, ID: undefined }, {
      ID: undefined, NOME: 'Leve 3 Pague 2 Caderno', TIPO: 'LEVE_X_PAGUE_Y', QTD_MINIMA: 3, QTD_PAGA: 2, VALOR_PARAM: 0, ATIVO: 1, DATA_INICIO: null, DATA_FIM: null,
    });
    assert.deepEqual(backend.rows('SELECT ID_PROMOCAO, ID_PRODUTO, ID_GRUPO FROM PROMOCAO_ITENS'), [{ ID_PROMOCAO: promo.ID, ID_PRODUTO: caderno, ID_GRUPO: null }]);
    // The form starts over for the next promotion.
    assert.equal(await g.value('#promo-nome'), '');
    assert.equal(await g.value('#promo-qtd-min'), '1');
    await g.screenshot('gestao-promotions');

    // Deleted at once, without a question.
    await f.click(`#promo-body [data-promo-delete="${promo.ID}"]`);
    await waitUntil(async () => (await g.text('#promo-body')) === 'Nenhuma promoção cadastrada.', { message: 'the promotion gone' });
    assert.deepEqual(g.callsOf('promotions-delete').at(-1).data, { id: promo.ID });
    assert.equal(backend.count('PROMOCOES'), 0);
    assert.equal(backend.count('PROMOCAO_ITENS'), 0);
  });

  test('loyalty: the rules saved, a manual credit in the statement, a redemption below the minimum refused', async (t) => {
    const g = await openGestaoAs(t, browser, backend, MANAGER);
    const f = g.frame;
    await g.open('fidelidade-credito');
    await waitUntil(() => g.callsOf('loyalty-config-get').some((c) => c.reply), { message: 'the rules read' });
    // The reply is recorded as it leaves the program; the page fills the form a moment later.
    await waitUntil(async () => (await g.text('#loy-status')) === 'Inativo', { message: 'the rules shown' });
    assert.deepEqual([await g.value('#loy-reais-ponto'), await g.value('#loy-pontos-resgate'), await g.value('#loy-valor-resgate')], ['10', '100', '10']);

    await f.check('#loy-ativo');
    await f.fill('#loy-reais-ponto', '5');
    // A minimum of points that is no whole number is refused before anything is sent.
    assert.deepEqual(await f.$eval('#loy-pontos-resgate', (e) => [e.type, e.inputMode]), ['text', 'numeric']);
    for (const bad of ['150.5', '150,5', 'cem']) {
      await f.fill('#loy-pontos-resgate', bad);
      await f.click('#btn-loy-save');
      await g.waitToast('Informe o mínimo de pontos para resgate em números inteiros.');
    }
    assert.equal(g.callsOf('loyalty-config-save').length, 0);
    await f.fill('#loy-pontos-resgate', ' 100 ');
    await f.click('#btn-loy-save');
    await g.waitToast('Regras de fidelidade salvas!');
    assert.deepEqual(g.callsOf('loyalty-config-save').at(-1).data, { ativo: true, reaisPorPonto: 5, pontosParaResgate: 100, valorResgate: 10 });
    assert.deepEqual(backend.rows('SELECT ATIVO, REAIS_POR_PONTO, PONTOS_PARA_RESGATE, VALOR_RESGATE FROM FIDELIDADE_CONFIG'),
      [{ ATIVO: 1, REAIS_POR_PONTO: 5, PONTOS_PARA_RESGATE: 100, VALOR_RESGATE: 10 }]);
    await waitUntil(async () => (await g.text('#loy-status')) === 'Ativo', { message: 'the club shown on' });

    await f.click('#btn-loy-creditar');
    await g.waitToast('Selecione cliente e informe valor.');
    await f.click('#btn-loy-resgatar');
    await g.waitToast('Selecione um cliente.');
    await f.selectOption('#loy-cliente', { label: 'Ana' });
    await waitUntil(() => g.callsOf('loyalty-customer-summary').some((c) => c.reply), { message: 'the statement read' });
    await waitUntil(async () => (await g.text('#loy-extrato-body')) === 'Sem movimentações.', { message: 'the empty statement' });

    await f.fill('#loy-valor', '20,00');
    await f.fill('#loy-motivo', ' Troca de mercadoria ');
    await f.click('#btn-loy-creditar');
    await g.waitToast('Crédito adicionado ao cliente!');
    assert.deepEqual(g.callsOf('loyalty-credit-add').at(-1).data, { clienteId: ana, valor: 20, observacao: 'Troca de mercadoria' });
    const statement = () => f.$$eval('#loy-extrato-body tr[data-id]', (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent)));
    await waitUntil(async () => (await statement()).length === 1, { message: 'the credit in the statement' });
    assert.deepEqual(await statement(), [['CREDITO/MANUAL', 'R$ 20,00', 'Troca de mercadoria']]);
    assert.equal(await g.text('#loy-saldo-credito'), 'R$ 20,00');

    // 80 points earned elsewhere: below the block of 100, nothing is redeemed.
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO CLIENTE_CREDITOS_MOV (ID_CLIENTE, TIPO, ORIGEM, PONTOS, OBSERVACAO) VALUES (${ana}, 'PONTO_GANHO', 'VENDA', 80, 'Venda');
COMMIT;`);
    await f.click('#btn-loy-consultar');
    await waitUntil(async () => (await g.text('#loy-saldo-pontos')) === '80 pts', { message: 'the points shown' });
    assert.deepEqual((await statement())[0], ['PONTO_GANHO/VENDA', '80 pts', 'Venda']);
    await f.click('#btn-loy-resgatar');
    await g.waitToast('Pontos insuficientes para resgate (Mínimo: 100 pts | Atual: 80 pts).');
    assert.deepEqual(g.callsOf('loyalty-points-redeem').at(-1).data, { clienteId: ana });
    assert.equal(backend.count('CLIENTE_CREDITOS_MOV'), 2);
    await g.screenshot('gestao-loyalty');
  });
});
