// Price tables, the groups panel (groups, custom fields, a customer's credit
// policy, the credit consultation, birthdays) and the bulk product editor on
// the real program and a database of its own, at 1366 x 768. Every call goes
// to the real program; rows are read back with isql.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const pad = (n) => String(n).padStart(2, '0');
const today = new Date();
const thisMonthBirth = `1990-${pad(today.getMonth() + 1)}-15`;
const otherMonthBirth = `1985-${pad(((today.getMonth() + 6) % 12) + 1)}-03`;
const daysAgo = (n) => {
  const d = new Date(Date.now() - n * 86_400_000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

// The bulk editor's arithmetic worked out here, in cents: a percentage over
// the current price, then the ",90" ending (up to ,95 stays in the same real).
function percentEnd90(priceCents, pct) {
  const x = (priceCents * (100 + pct)) / 10000;
  const f = Math.floor(x);
  const rounded = x - 0.05 <= f + 0.9 + 1e-9 ? f + 0.9 : f + 1.9;
  return Math.round(rounded * 100);
}
const brl = (cents) => `R$ ${Math.floor(cents / 100)},${pad(cents % 100)}`;

describe('price tables, groups and the bulk editor on a real database', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let ids;
  let ana;
  let bruno;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('catalog');
    // The tables the script fills are made by the program's own schema steps.
    await backend.shell.ipc('login', { nome: ADMIN_LOGIN.nome, senha: ADMIN_LOGIN.senha });
    for (const channel of ['catalog-groups-list', 'price-tables-list', 'db-get-products']) {
      const r = await backend.shell.ipc(channel, {});
      assert.ok(r.ok, `${channel}: ${JSON.stringify(r)}`);
    }
    const promos = Array.from({ length: 55 }, (_, i) =>
      `INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Promo ${pad(i + 1)}', 'Produto', ${i < 52 ? '20.00' : '3.00'}, 1.00, 10, 1);`).join('\n');
    runScript(`SET NAMES UTF8;
CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Suco de Laranja', '7890000000011', 'Produto', 10.00, 4.00, 10, 1);
INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Suco de Uva', '7890000000028', 'Produto', 4.35, 2.00, 10, 1);
INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Água Mineral', '7890000000035', 'Produto', 2.00, 0.80, 10, 1);
INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Suco Antigo', '7890000000042', 'Produto', 6.00, 2.00, 0, 0);
INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ATIVO) VALUES ('Biscoito Quebrado', '7890000000059', 'Produto', 3.00, 1.00, -3, 1);
${promos}
INSERT INTO CLIENTES (NOME, LIMITE_CREDITO, DATA_NASCIMENTO, BLOQUEAR_INADIMPLENTE) VALUES ('Ana Ribeiro', 500, '${thisMonthBirth}', 1);
INSERT INTO CLIENTES (NOME, LIMITE_CREDITO, DATA_NASCIMENTO, BLOQUEAR_INADIMPLENTE) VALUES ('Bruno Lima', 0, '${otherMonthBirth}', 1);
INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO, STATUS) VALUES ((SELECT ID FROM CLIENTES WHERE NOME = 'Ana Ribeiro'), 'Venda a prazo', 100.00, 0, '${daysAgo(-10)}', 'ABERTO');
INSERT INTO CONTAS_RECEBER (ID_CLIENTE, DESCRICAO, VALOR_TOTAL, VALOR_RECEBIDO, DATA_VENCIMENTO, STATUS) VALUES ((SELECT ID FROM CLIENTES WHERE NOME = 'Bruno Lima'), 'Venda a prazo', 80.00, 30.00, '${daysAgo(20)}', 'ABERTO');
COMMIT;
`);
    ids = Object.fromEntries(backend.rows('SELECT CODIGO_BARRAS, ID FROM ESTOQUE WHERE CODIGO_BARRAS IS NOT NULL').map((r) => [r.CODIGO_BARRAS, r.ID]));
    ana = backend.rows("SELECT ID FROM CLIENTES WHERE NOME = 'Ana Ribeiro'")[0].ID;
    bruno = backend.rows("SELECT ID FROM CLIENTES WHERE NOME = 'Bruno Lima'")[0].ID;
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  const open = async (t, id) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open(id);
    // Drawn on the screen (a fixed dialog has no offset parent).
    g.shown = (selector) => g.frame.$eval(selector, (e) => !e.closest('[hidden]') && e.getClientRects().length > 0).catch(() => false);
    return g;
  };
  const confirmYes = async (g, expected) => {
    await waitUntil(() => g.shown('#gestao-confirm-modal'), { message: 'the confirmation' });
    if (expected) assert.equal(await g.text('#gestao-confirm-text'), expected);
    await g.frame.click('#gestao-confirm-yes');
  };

  test('price tables: a default wholesale table at -10 % with a fixed price, its refusals, and its removal', async (t) => {
    const g = await open(t, 'tabelas-preco');
    const f = g.frame;
    await waitUntil(() => g.callsOf('price-tables-list').some((c) => c.reply), { message: 'the tables read' });
    await f.click('#btn-pt-save');
    await g.waitToast('Informe o nome da tabela de preço.');
    assert.equal(await f.evaluate(() => document.activeElement.id), 'pt-nome');
    assert.equal(backend.count('TABELAS_PRECO'), 0);

    await f.fill('#pt-nome', 'Atacado');
    await f.fill('#pt-percentual', '-10');
    await f.check('#pt-padrao');
    await f.press('#pt-nome', 'Enter');
    await g.waitToast('Tabela de preço salva com sucesso!');
    const table = backend.rows("SELECT ID, NOME, TIPO_AJUSTE, PERCENTUAL, PADRAO, ATIVO FROM TABELAS_PRECO")[0];
    assert.deepEqual({ ...table, ID: undefined }, { ID: undefined, NOME: 'Atacado', TIPO_AJUSTE: 'PERCENTUAL', PERCENTUAL: -10, PADRAO: 1, ATIVO: 1 });

    // The fixed price: a product and a price above zero are required.
    await waitUntil(() => g.shown('#pt-item-form'), { message: 'the fixed prices of the table' });
    await f.fill('#pt-item-preco', '8,50');
    await f.click('#btn-pt-item-save');
    await g.waitToast('Informe tabela, produto e preço válido (> 0).');
    await f.fill('#pt-item-product', 'laranja');
    await waitUntil(() => f.$eval('#pt-item-results', (e) => !e.hidden), { message: 'the product found' });
    await f.press('#pt-item-product', 'Enter');
    assert.equal(await g.value('#pt-item-product'), 'Suco de Laranja');
    await f.fill('#pt-item-preco', '0');
    await f.click('#btn-pt-item-save');
    await waitUntil(async () => (await g.toasts()).filter((x) => x === 'Informe tabela, produto e preço válido (> 0).').length >= 1, { message: 'the zero price refused' });
    assert.equal(backend.count('TABELA_PRECO_ITENS'), 0);
    await f.fill('#pt-item-preco', '8,50');
    await f.press('#pt-item-preco', 'Enter');
    await g.waitToast('Preço fixo salvo.');
    assert.deepEqual(backend.rows('SELECT ID_TABELA, ID_PRODUTO, PRECO_VENDA FROM TABELA_PRECO_ITENS'), [{ ID_TABELA: table.ID, ID_PRODUTO: ids['7890000000011'], PRECO_VENDA: 8.5 }]);
    await waitUntil(async () => (await f.$$eval('#pt-items-body tr[data-id] td', (c) => c.map((x) => x.textContent))).join('|') === 'Suco de Laranja|7890000000011|R$ 10,00|R$ 8,50|Remover',
      { message: 'the fixed price listed' });
    await waitUntil(async () => (await f.$$eval('#pt-body tr[data-id] td', (c) => c.slice(0, 5).map((x) => x.textContent))).join('|') === 'Atacado|Percentual|-10,00%|1|Sim',
      { message: 'the table listed' });
    await g.screenshot('gestao-price-tables');
    const resolved = await backend.shell.ipc('price-table-resolve', { tableId: table.ID });
    assert.equal(resolved.ok.percentual, -10);
    assert.deepEqual(resolved.ok.overrides, { [ids['7890000000011']]: 8.5 });

    // A table of the other kind adds its value in reais to each price it does not fix, and says so.
    await f.click(`#pt-body tr[data-id="${table.ID}"] [data-pt-action="edit"]`);
    await f.selectOption('#pt-tipo', 'FIXO');
    assert.equal(await f.$eval('#pt-tipo', (s) => s.selectedOptions[0].textContent), 'Valor em R$ sobre o preço de venda');
    await f.fill('#pt-percentual', '-2,50');
    await f.click('#btn-pt-save');
    await waitUntil(async () => (await f.$$eval('#pt-body tr[data-id] td', (c) => c.slice(0, 3).map((x) => x.textContent))).join('|') === 'Atacado|Valor (R$)|-R$ 2,50',
      { message: 'the table listed with its value' });
    assert.deepEqual(backend.rows('SELECT TIPO_AJUSTE, PERCENTUAL FROM TABELAS_PRECO'), [{ TIPO_AJUSTE: 'FIXO', PERCENTUAL: -2.5 }]);

    // The checkout rules offer the table as the counter's default ...
    const offered = async () => {
      await g.open('pdv-regras');
      await waitUntil(() => f.$eval('#pdv-config-form, #pdv-tabela-preco', () => true).catch(() => false), { message: 'the checkout rules' });
      await waitUntil(() => g.callsOf('price-tables-list').filter((c) => c.reply).length > listsBefore, { message: 'the tables read by the rules' });
      return f.$$eval('#pdv-tabela-preco option', (os) => os.map((o) => o.textContent));
    };
    let listsBefore = g.callsOf('price-tables-list').filter((c) => c.reply).length;
    // The price tables tab may still be re-reading its list when the rules open, so the reply counted above can
    // be that one: the choice is waited for rather than read once.
    await offered();
    await waitUntil(async () => (await f.$$eval('#pdv-tabela-preco option', (os) => os.map((o) => o.textContent))).includes('Atacado'),
      { message: 'the table offered by the checkout rules' });
    await g.open('tabelas-preco');
    await waitUntil(() => f.$(`#pt-body tr[data-id="${table.ID}"]`), { message: 'the table listed again' });
    await f.click(`#pt-body tr[data-id="${table.ID}"] [data-pt-action="delete"]`);
    await confirmYes(g);
    await g.waitToast('Tabela de preço excluída.');
    await waitUntil(async () => (await f.$$('#pt-body tr[data-id]')).length === 0, { message: 'the table gone from the list' });
    assert.deepEqual(backend.rows('SELECT ATIVO, PADRAO FROM TABELAS_PRECO'), [{ ATIVO: 0, PADRAO: 0 }]);
    assert.deepEqual((await backend.shell.ipc('price-tables-list', {})).ok, []);
    // ... and no more once it is deleted.
    listsBefore = g.callsOf('price-tables-list').filter((c) => c.reply).length;
    // The reply counted may again be the tab's own re-read: the page is waited for.
    await offered();
    await waitUntil(async () => !(await f.$$eval('#pdv-tabela-preco option', (os) => os.map((o) => o.textContent))).includes('Atacado'),
      { message: 'the deleted table no longer offered' });
  });

  test('groups panel: three levels as paths, custom fields in the product dialog, a customer policy and its credit', async (t) => {
    const g = await open(t, 'grupos-campos');
    const f = g.frame;
    await waitUntil(() => g.callsOf('catalog-customers-birthdays').some((c) => c.reply), { message: 'the panel read' });
    // Replies are recorded as they leave the program; the page draws them a moment later.
    await waitUntil(async () => (await g.text('#ca-groups-body')) === 'Nenhum grupo cadastrado.', { message: 'the empty groups' });
    await waitUntil(async () => (await g.text('#ca-fields-body')) === 'Nenhum campo personalizado.', { message: 'the empty fields' });
    assert.deepEqual(g.callsOf('catalog-customers-birthdays').at(-1).data.mes, today.getMonth() + 1);
    assert.equal(await g.text('#ca-birthdays'), `Aniversariantes do mês atual (1): Ana Ribeiro (15/${pad(today.getMonth() + 1)}/1990)`);

    await f.click('#btn-ca-group-save');
    await g.waitToast('Informe o nome do grupo.');
    const paths = () => f.$$eval('#ca-groups-body tr[data-id]', (rows) => rows.map((r) => [r.children[1].textContent, r.children[2].textContent]));
    // The commission is typed the Brazilian way; a text the reader cannot read is refused before the save.
    await f.fill('#ca-group-nome', 'Bebidas');
    await f.fill('#ca-group-comissao', '2,5,0');
    await f.press('#ca-group-nome', 'Enter');
    await g.waitToast('Percentual inválido. Use o formato 8,8.');
    assert.equal(g.callsOf('catalog-groups-save').length, 0);
    for (const [name, parent, expected, commission] of [['Bebidas', '', 1, '2,5'], ['Sucos', 'Bebidas', 2, ''], ['Naturais', 'Bebidas › Sucos', 3, ''], ['Limpeza', '', 4, '']]) {
      await f.fill('#ca-group-nome', name);
      await f.fill('#ca-group-comissao', commission);
      if (parent) await f.selectOption('#ca-group-pai', { label: `Nível ${parent.split(' › ').length}: ${parent}` });
      await f.press('#ca-group-nome', 'Enter');
      await g.waitToast('Grupo salvo com sucesso!');
      await waitUntil(async () => (await paths()).length === expected, { message: `${name} listed` });
    }
    assert.deepEqual(await paths(), [['N1', 'Bebidas'], ['N2', 'Bebidas › Sucos'], ['N3', 'Bebidas › Sucos › Naturais'], ['N1', 'Limpeza']]);
    const parents = await f.$$eval('#ca-group-pai option', (os) => os.map((o) => o.textContent));
    assert.deepEqual(parents, ['(Nível 1 - Principal)', 'Nível 1: Bebidas', 'Nível 2: Bebidas › Sucos', 'Nível 1: Limpeza']);
    assert.deepEqual(backend.rows("SELECT COMISSAO_PCT FROM PRODUTO_GRUPOS WHERE NOME = 'Bebidas'"), [{ COMISSAO_PCT: 2.5 }]);
    const groups = Object.fromEntries(backend.rows('SELECT ID, NOME FROM PRODUTO_GRUPOS').map((r) => [r.NOME, r.ID]));
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
UPDATE ESTOQUE SET ID_GRUPO = ${groups.Bebidas} WHERE CODIGO_BARRAS IN ('7890000000011', '7890000000042');
UPDATE ESTOQUE SET ID_GRUPO = ${groups.Naturais} WHERE CODIGO_BARRAS = '7890000000028';
COMMIT;`);
    await f.click(`#ca-groups-body tr[data-id="${groups.Limpeza}"] [data-group-action="delete"]`);
    await g.waitToast('Grupo removido.');
    await waitUntil(async () => (await paths()).length === 3, { message: 'the group removed' });
    await g.screenshot('gestao-groups-panel');

    // A product field, filled in the product dialog and stored with the product.
    await f.click('#btn-ca-field-add');
    await g.waitToast('Informe o rótulo do campo.');
    assert.deepEqual(await f.$$eval('#ca-field-entidade option', (os) => os.map((o) => o.textContent)), ['Produto', 'Cliente']);
    await f.fill('#ca-field-nome', 'Cor da capa');
    await f.click('#btn-ca-field-add');
    await g.waitToast('Campo personalizado adicionado!');
    await waitUntil(async () => (await g.text('#ca-fields-body')).startsWith('ProdutoCor da capaTEXTO'), { message: 'the field listed' });
    await g.open('produtos');
    const juice = ids['7890000000011'];
    await waitUntil(() => f.$(`#products-body tr[data-id="${juice}"]`), { message: 'the product list' });
    // The group filter takes the group's whole tree; the inactive one shows with "Todos".
    const listed = () => f.$$eval('#products-body tr[data-id] .col-desc', (cells) => cells.map((c) => c.textContent));
    await f.selectOption('#product-group-filter', { label: 'Bebidas' });
    await waitUntil(async () => JSON.stringify(await listed()) === JSON.stringify(['Suco de Laranja', 'Suco de Uva']), { message: 'the Bebidas tree' });
    await f.selectOption('#product-status-filter', '');
    await waitUntil(async () => JSON.stringify(await listed()) === JSON.stringify(['Suco Antigo', 'Suco de Laranja', 'Suco de Uva']), { message: 'with the inactive one' });
    await f.fill('#product-search', 'uva');
    await waitUntil(async () => JSON.stringify(await listed()) === JSON.stringify(['Suco de Uva']), { message: 'the search in the group' });
    await f.fill('#product-search', '');
    await f.selectOption('#product-group-filter', '');
    await f.selectOption('#product-status-filter', 'ativos');
    await waitUntil(async () => (await listed()).length === 59, { message: 'the whole active list' });
    await f.click(`#products-body tr[data-id="${juice}"] [data-action="edit"]`);
    await waitUntil(() => g.shown('#product-custom-fields'), { message: 'the custom field in the dialog' });
    const fieldId = backend.rows("SELECT ID FROM CAMPOS_PERSONALIZADOS WHERE NOME = 'Cor da capa'")[0].ID;
    await f.fill(`#product-custom-${fieldId}`, 'Azul');
    await f.click('#btn-product-save');
    await g.waitToast('Produto/serviço e dados fiscais salvos com sucesso!');
    assert.deepEqual(backend.rows(`SELECT ID_REGISTRO, VALOR FROM CAMPOS_PERS_VALORES WHERE ID_CAMPO = ${fieldId}`), [{ ID_REGISTRO: juice, VALOR: 'Azul' }]);

    // The policy form fills from what the customer has; saving the limit keeps the rest.
    await g.open('grupos-campos');
    await f.click('#btn-ca-customer-save');
    await g.waitToast('Selecione um cliente.');
    await f.selectOption('#ca-customer', String(ana));
    assert.equal(await g.value('#ca-customer-limite'), '500,00');
    assert.equal(await g.value('#ca-customer-nascimento'), `15/${pad(today.getMonth() + 1)}/1990`);
    assert.equal(await f.isChecked('#ca-customer-bloquear'), true);
    await f.fill('#ca-customer-limite', '800');
    await f.click('#btn-ca-customer-save');
    await g.waitToast('Dados extras do cliente salvos!');
    assert.deepEqual(backend.rows(`SELECT LIMITE_CREDITO, CAST(DATA_NASCIMENTO AS DATE) AS NASC, BLOQUEAR_INADIMPLENTE FROM CLIENTES WHERE ID = ${ana}`),
      [{ LIMITE_CREDITO: 800, NASC: thisMonthBirth, BLOQUEAR_INADIMPLENTE: 1 }]);

    await f.click('#btn-ca-credit-check');
    await waitUntil(() => g.shown('#ca-credit-result'), { message: 'the credit of Ana' });
    assert.equal(await g.text('#ca-credit-result'), 'LIBERADO Limite: R$ 800,00 · Em aberto: R$ 100,00 · Vencido: R$ 0,00 · Disponível: R$ 700,00');
    await f.selectOption('#ca-customer', String(bruno));
    await f.click('#btn-ca-credit-check');
    await waitUntil(async () => (await g.text('#ca-credit-result')).startsWith('BLOQUEADO'), { message: 'the credit of Bruno' });
    const blocked = await g.text('#ca-credit-result');
    assert.ok(blocked.startsWith('BLOQUEADO Limite: R$ 0,00 · Em aberto: R$ 50,00 · Vencido: R$ 50,00 · Disponível: R$ '), blocked);
    assert.ok(blocked.endsWith(' — Cliente bloqueado por inadimplência (R$ 50,00 vencido).'), blocked);
    await g.screenshot('gestao-customer-credit');
  });

  test('bulk edit: a group tree with +5 % ending in ,90, the confirmation without a filter, a rollback, the negative stock', async (t) => {
    const g = await open(t, 'grupos-campos');
    const f = g.frame;
    const bebidas = backend.rows("SELECT ID FROM PRODUTO_GRUPOS WHERE NOME = 'Bebidas'")[0].ID;
    await waitUntil(() => f.$(`#ca-groups-body tr[data-id="${bebidas}"]`), { message: 'the groups' });
    await f.click(`#ca-groups-body tr[data-id="${bebidas}"] [data-group-action="bulk"]`);
    await waitUntil(() => g.shown('#bulk-editor'), { message: 'the bulk editor' });
    await waitUntil(() => f.$('#bulk-filters .bulk-filter'), { message: 'the group filter' });
    assert.deepEqual(await f.evaluate(() => window.ProductBulkEdit.filters()), [{ field: 'ID_GRUPO', op: 'eq_tree', value: String(bebidas), valueTo: null }]);
    await f.click('#btn-bulk-add-filter');
    const second = '#bulk-filters .bulk-filter:nth-child(2)';
    await f.selectOption(`${second} .bulk-filter-field`, 'ATIVO');
    await f.selectOption(`${second} .bulk-filter-op`, 'eq');
    await f.fill(`${second} .bulk-filter-value`, '1');
    await f.selectOption('#bulk-action-precoVenda-mode', 'percent');
    await f.fill('#bulk-action-precoVenda-value', '5');
    await f.selectOption('#bulk-action-precoVenda-rounding', 'end_90');
    assert.equal(await f.$eval('#btn-bulk-apply', (e) => e.disabled), true);
    await f.click('#btn-bulk-preview');
    await waitUntil(async () => (await g.text('#bulk-summary')).startsWith('Produtos encontrados: 2'), { message: 'the preview' });
    const sample = await f.$$eval('#bulk-sample .bulk-item', (items) => items.map((i) => [i.dataset.id, Array.from(i.querySelectorAll('.bulk-change')).map((c) => c.textContent)]));
    // Orange juice (group) and grape juice (sub-sub-group); the inactive one is left out.
    assert.deepEqual(sample, [
      [String(ids['7890000000011']), [`Preço Venda: R$ 10,00 → ${brl(percentEnd90(1000, 5))}`]],
      [String(ids['7890000000028']), [`Preço Venda: R$ 4,35 → ${brl(percentEnd90(435, 5))}`]],
    ]);
    assert.equal(await f.$eval('#btn-bulk-apply', (e) => e.disabled), false);
    await g.screenshot('gestao-bulk-preview');
    await f.click('#btn-bulk-apply');
    await confirmYes(g);
    await waitUntil(async () => (await g.text('#bulk-result')).startsWith('Produtos atualizados: 2'), { message: 'the apply' });
    assert.deepEqual(backend.rows("SELECT CODIGO_BARRAS, PRECO_VENDA FROM ESTOQUE WHERE CODIGO_BARRAS IN ('7890000000011', '7890000000028', '7890000000035', '7890000000042') ORDER BY CODIGO_BARRAS"), [
      { CODIGO_BARRAS: 7890000000011, PRECO_VENDA: percentEnd90(1000, 5) / 100 }, { CODIGO_BARRAS: 7890000000028, PRECO_VENDA: percentEnd90(435, 5) / 100 },
      { CODIGO_BARRAS: 7890000000035, PRECO_VENDA: 2 }, { CODIGO_BARRAS: 7890000000042, PRECO_VENDA: 6 },
    ]);

    // No filter: the tick box is required before the apply.
    await f.click('#btn-bulk-clear');
    await f.fill('#bulk-action-comissao', '5');
    await f.click('#btn-bulk-preview');
    await waitUntil(() => g.shown('#bulk-confirm-all-box'), { message: 'the confirmation box' });
    assert.equal(await f.$eval('#btn-bulk-apply', (e) => e.disabled), true);
    await f.check('#bulk-confirm-all');
    assert.equal(await f.$eval('#btn-bulk-apply', (e) => e.disabled), false);

    // A price that would turn negative on a product beyond the preview's
    // sample: the apply is refused and changes nothing.
    await f.click('#btn-bulk-clear');
    await f.click('#btn-bulk-add-filter');
    await f.selectOption('#bulk-filters .bulk-filter .bulk-filter-field', 'DESCRICAO');
    await f.selectOption('#bulk-filters .bulk-filter .bulk-filter-op', 'starts_with');
    await f.fill('#bulk-filters .bulk-filter .bulk-filter-value', 'Promo');
    await f.selectOption('#bulk-action-precoVenda-mode', 'fixed_delta');
    await f.fill('#bulk-action-precoVenda-value', '-5');
    await f.click('#btn-bulk-preview');
    await waitUntil(async () => (await g.text('#bulk-summary')).startsWith('Produtos encontrados: 55 · Amostra: 50'), { message: 'the promo preview' });
    const promoBefore = backend.rows("SELECT ID, PRECO_VENDA FROM ESTOQUE WHERE DESCRICAO STARTING WITH 'Promo' ORDER BY ID");
    await f.click('#btn-bulk-apply');
    await confirmYes(g);
    const refusal = 'Erro ao aplicar alteração em massa (rollback executado): A operação resultaria em preço negativo. Ajuste o percentual ou valor.';
    await waitUntil(async () => (await g.text('#bulk-result')) === refusal, { message: 'the rollback' });
    assert.deepEqual(backend.rows("SELECT ID, PRECO_VENDA FROM ESTOQUE WHERE DESCRICAO STARTING WITH 'Promo' ORDER BY ID"), promoBefore);
    await g.screenshot('gestao-bulk-rollback');

    // The negative-stock shortcut.
    await f.click('#bulk-shortcuts [data-shortcut="5"]');
    await waitUntil(async () => (await g.text('#bulk-summary')).startsWith('Produtos encontrados: 1'), { message: 'the negative stock' });
    await f.click('#btn-bulk-apply');
    await confirmYes(g);
    await waitUntil(async () => (await g.text('#bulk-result')).startsWith('Produtos atualizados: 1'), { message: 'the zeroing' });
    assert.equal(backend.rows("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE CODIGO_BARRAS = '7890000000059'")[0].ESTOQUE_ATUAL, 0);
    assert.deepEqual(backend.rows(`SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, DOC_EXTERNO, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ${ids['7890000000059']}`),
      [{ TIPO_MOVIMENTO: 'AJUSTE_ENTRADA', QUANTIDADE: 3, SALDO_ANTERIOR: -3, SALDO_POSTERIOR: 0, DOC_EXTERNO: 'BULK_EDIT', OBSERVACAO: 'Ajuste em massa — zeragem de estoque negativo' }]);
  });
});
