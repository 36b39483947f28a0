// The product register of the back office on the real program and a
// database of its own, at 1366 x 768: the product road from the dialog to
// the counter, a lost reply, the refusals, the margin fields, deletion and
// activation, variations and kits, the dialog's keys. Every call goes to the
// real program; rows are read back with isql.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, spyOnPrints } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

// The product's fiscal columns, written out here so that the read-back does
// not lean on the page's own list.
const FISCAL_COLUMNS = [
  'NCM', 'CEST', 'GTIN_EAN', 'UNIDADE_TRIBUTAVEL', 'CFOP_INTERNO', 'CFOP_EXTERNO', 'ORIGEM_MERCADORIA', 'CSOSN', 'CST_ICMS',
  'ALIQUOTA_ICMS', 'CST_PIS', 'ALIQUOTA_PIS', 'CST_COFINS', 'ALIQUOTA_COFINS', 'CST_IPI', 'ALIQUOTA_IPI', 'CST_IBS_CBS',
  'CCLASS_TRIB', 'ALIQUOTA_CBS', 'ALIQUOTA_IBS_UF', 'ALIQUOTA_IBS_MUN', 'REDUCAO_ALIQUOTA', 'CREDITO_PRESUMIDO_RTC', 'TEM_IS',
  'CST_IS', 'CCLASS_TRIB_IS', 'ALIQUOTA_IS', 'SERVICO_CTRIB_NAC', 'SERVICO_NBS', 'SERVICO_CINDOP', 'SERVICO_ALIQUOTA_ISS',
  'SERVICO_ISS_RETIDO', 'SERVICO_LOCAL_INCIDENCIA', 'TIPO_ITEM_SPED', 'CBENEF', 'IND_ESCALA', 'CNPJ_FABRICANTE', 'COD_FCI',
  'COD_ANP', 'ALIQUOTA_FCP', 'ENQ_IPI', 'QTD_TRIBUTAVEL', 'ANVISA_CODIGO', 'ANVISA_MOTIVO_ISENCAO', 'ANVISA_PMC',
];
const CADERNO = '7891234500017';

describe('the product register on a real database', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('products');
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  const product = (where) => backend.rows(`SELECT * FROM ESTOQUE WHERE ${where}`)[0];

  async function openProducts(t, user = ADMIN_LOGIN, options = {}) {
    const g = await openGestaoAs(t, browser, backend, user, options);
    await g.open('produtos');
    await waitUntil(() => g.shown('#products-table'), { message: 'the product list' });
    await waitUntil(() => g.callsOf('db-get-products').some((c) => c.reply), { message: 'the list read' });
    const f = g.frame;
    return {
      ...g,
      // Drawn on the screen (a fixed dialog has no offset parent).
      shown: (selector) => f.$eval(selector, (e) => !e.closest('[hidden]') && e.getClientRects().length > 0).catch(() => false),
      listed: () => f.$$eval('#products-body tr[data-id] .col-desc', (cells) => cells.map((c) => c.textContent)),
      activeTab: () => f.$eval('#product-modal [data-product-tab].active', (e) => e.dataset.productTab),
      focused: () => f.evaluate(() => document.activeElement && document.activeElement.id),
      async tab(name) {
        await f.click(`#product-modal [data-product-tab="${name}"]`);
      },
      // Fills a field of the dialog, on its own tab.
      async put(selector, value) {
        const tab = await f.$eval(selector, (e) => e.closest('[data-product-panel]').dataset.productPanel);
        await this.tab(tab);
        await f.fill(selector, value);
      },
      async newProduct() {
        await f.click('#btn-new-product');
        await waitUntil(() => this.shown('#product-modal'), { message: 'the product dialog' });
      },
      async edit(id) {
        await f.click(`#products-body tr[data-id="${id}"] [data-action="edit"]`);
        await waitUntil(async () => (await this.shown('#product-modal')) && (await f.$eval('#product-id', (e) => e.value)) === String(id),
          { message: `the dialog of product ${id}` });
      },
      async search(term, expected) {
        await f.fill('#product-search', term);
        await waitUntil(async () => JSON.stringify(await this.listed()) === JSON.stringify(expected),
          { message: `the rows of "${term}": ${JSON.stringify(expected)}` });
      },
      // The question with a text (reason, group name): typed and confirmed.
      async answer(text) {
        await waitUntil(() => this.shown('.gestao-ask'), { message: 'the question' });
        await f.fill('.gestao-ask-input', text);
        await f.click('.gestao-ask-yes');
      },
      // A save that went through: the dialog closes and says so.
      async saved() {
        await waitUntil(async () => !(await this.shown('#product-modal')), { message: 'the dialog closed by its save' });
        await g.waitToast('Produto/serviço e dados fiscais salvos com sucesso!');
      },
      async confirm(expected) {
        await waitUntil(() => this.shown('#gestao-confirm-modal'), { message: 'the confirmation' });
        assert.equal(await g.text('#gestao-confirm-text'), expected);
        await f.click('#gestao-confirm-yes');
      },
    };
  }

  // Sells one unit of each barcode at the counter of the same shell page and
  // answers the cart's prices; the cash is opened first when it is closed.
  async function sellAtCounter(p, barcodes) {
    await p.page.evaluate(() => window.switchModule('pdv'));
    const pdv = await waitUntil(() => p.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await pdv.waitForLoadState('load');
    const status = () => pdv.$eval('#cash-status', (e) => e.textContent.trim()).catch(() => '');
    await waitUntil(async () => ['CAIXA FECHADO', 'CAIXA ABERTO'].includes(await status()), { message: 'the cash state' });
    if ((await status()) === 'CAIXA FECHADO') {
      await pdv.click('#btn-open-cash');
      await pdv.fill('#cash-open-value', '100,00');
      await pdv.press('#cash-open-value', 'Enter');
      await waitUntil(async () => (await status()) === 'CAIXA ABERTO', { message: 'the open cash' });
    }
    for (const [i, code] of barcodes.entries()) {
      await pdv.fill('#product-search', code);
      await pdv.press('#product-search', 'Enter');
      await waitUntil(async () => (await pdv.$$('#cart-body tr')).length === i + 1, { message: `the line of ${code}` });
    }
    const lines = await pdv.$$eval('#cart-body tr', (rows) => rows.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
    await p.page.keyboard.press('F4');
    await waitUntil(() => pdv.$eval('#payment-modal', (e) => !e.hidden), { message: 'the payment dialog' });
    await pdv.fill('#pay-dinheiro', '500,00');
    await pdv.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => pdv.$eval('#post-sale-modal', (e) => !e.hidden), { message: 'the sale' });
    await p.page.keyboard.press('Enter');
    await p.page.evaluate(() => window.switchModule('gestao'));
    return lines;
  }

  test('the product road: created with its group, margin and fiscal data, found, repriced, restocked and sold', async (t) => {
    const p = await openProducts(t);
    const f = p.frame;
    await p.newProduct();
    assert.equal(await p.focused(), 'product-descricao');
    await f.fill('#product-descricao', 'Caderno Universitário');
    await f.fill('#product-codigo-barras', CADERNO);
    await f.fill('#product-estoque-atual', '5');
    await f.click('#btn-product-new-group');
    await p.answer('Papelaria');
    await waitUntil(async () => (await f.$eval('#product-grupo', (e) => e.selectedOptions[0]?.textContent)) === 'Papelaria', { message: 'the new group chosen' });
    await p.tab('comercial');
    await f.fill('#product-preco-custo', '5,00');
    await f.fill('#product-margem-pct', '99,8');
    assert.equal(await p.value('#product-preco-venda'), '9,99');
    assert.equal(await p.value('#product-margem-valor'), '4,99');
    await p.tab('fiscal');
    // The codes put in as a paste would: a focus on these fields opens their
    // code picker, which takes the typing (its own walk is gestao-product-fiscal).
    for (const [id, code] of [['#fiscal-ncm', '48202000'], ['#fiscal-cest', '1904800']]) {
      await f.$eval(id, (e, v) => { e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true })); }, code);
    }
    await f.click('#btn-product-save');
    await p.saved();
    await p.screenshot('gestao-product-road-created');

    const row = product(`CODIGO_BARRAS = '${CADERNO}'`);
    assert.deepEqual([row.PRECO_CUSTO, row.PRECO_VENDA, row.ESTOQUE_ATUAL, row.NCM, row.CEST, row.TIPO, row.ATIVO],
      [5, 9.99, 5, 48202000, 1904800, 'Produto', 1]);
    assert.equal(backend.rows(`SELECT NOME FROM PRODUTO_GRUPOS WHERE ID = ${row.ID_GRUPO}`)[0].NOME, 'Papelaria');
    assert.deepEqual(backend.rows(`SELECT TIPO_MOVIMENTO, QUANTIDADE, CUSTO_UNITARIO, SALDO_ANTERIOR, SALDO_POSTERIOR FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ${row.ID}`),
      [{ TIPO_MOVIMENTO: 'ESTOQUE_INICIAL', QUANTIDADE: 5, CUSTO_UNITARIO: 5, SALDO_ANTERIOR: 0, SALDO_POSTERIOR: 5 }]);
    assert.equal(backend.count('BUSINESS_OPERATIONS', "WHERE ACTION = 'PRODUCT_CREATE'"), 1);

    // Found by a word without its capital and by a piece of the barcode.
    await p.search('caderno', ['Caderno Universitário']);
    await p.search('nada assim', []);
    await p.search('34500', ['Caderno Universitário']);

    // A new price: the fiscal columns stay as they were, the date of the change is set.
    const fiscalBefore = backend.rows(`SELECT ${FISCAL_COLUMNS.join(', ')} FROM ESTOQUE WHERE ID = ${row.ID}`)[0];
    await p.edit(row.ID);
    // Half a unit leaves the shelf while the form stands open: the stock it shows, left as it was, is not written back.
    const stockSql = (n) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\nUPDATE ESTOQUE SET ESTOQUE_ATUAL = ${n} WHERE ID = ${row.ID};\nCOMMIT;\n`);
    stockSql(4.5);
    await p.tab('comercial');
    assert.equal(await p.value('#product-preco-venda'), '9,99');
    await f.fill('#product-preco-venda', '10,50');
    await f.press('#product-preco-venda', 'Enter');
    await p.saved();
    const repriced = product(`ID = ${row.ID}`);
    assert.equal(repriced.PRECO_VENDA, 10.5);
    assert.equal(repriced.ESTOQUE_ATUAL, 4.5);
    stockSql(5);
    assert.notEqual(repriced.ALTERACAO_PRECO, null);
    assert.deepEqual(backend.rows(`SELECT ${FISCAL_COLUMNS.join(', ')} FROM ESTOQUE WHERE ID = ${row.ID}`)[0], fiscalBefore);
    // The edit sends the whole fiscal object, filled from the product's row.
    const sent = p.callsOf('db-update-product').at(-1).data.fiscal;
    assert.equal(Object.keys(sent).length, 45);
    assert.deepEqual([sent.ncm, sent.cest, sent.cfopInterno, sent.unidadeTributavel], ['48202000', '1904800', '5102', 'UN']);
    assert.equal(fiscalBefore.NCM, 48202000);

    // A tax-substitution margin typed on the fiscal tab is stored; the next
    // save, which leaves the field as shown, keeps it.
    await p.edit(row.ID);
    await p.tab('fiscal');
    await f.fill('#fiscal-mvaSt', '40,5');
    await p.screenshot('gestao-product-fiscal-icms-rates');
    await f.click('#btn-product-save');
    await p.saved();
    assert.equal(backend.rows(`SELECT MVA_ICMS_ST FROM ESTOQUE WHERE ID = ${row.ID}`)[0].MVA_ICMS_ST, 40.5);
    await p.edit(row.ID);
    await p.tab('fiscal');
    assert.equal(await p.value('#fiscal-mvaSt'), '40,5');
    assert.equal(await p.value('#fiscal-aliquotaIcmsSt'), '');
    await f.click('#btn-product-save');
    await p.saved();
    assert.equal(backend.rows(`SELECT MVA_ICMS_ST FROM ESTOQUE WHERE ID = ${row.ID}`)[0].MVA_ICMS_ST, 40.5);

    // Stock 5 → 8,5 (stock keeps three decimals; a fourth is refused at the
    // field): the dialog asks the reason, the movement carries it.
    await p.edit(row.ID);
    await f.fill('#product-estoque-atual', '8,5001');
    const updates = p.callsOf('db-update-product').length;
    await f.click('#btn-product-save');
    await p.waitToast('Use até 3 casas decimais.');
    assert.equal(p.callsOf('db-update-product').length, updates);
    await f.fill('#product-estoque-atual', '8,5');
    await f.click('#btn-product-save');
    await waitUntil(() => p.shown('.gestao-ask'), { message: 'the question' });
    assert.ok((await f.$eval('.gestao-ask', (e) => e.textContent)).includes('de 5 para 8,5'));
    await p.answer('Contagem da prateleira');
    await p.saved();
    assert.deepEqual(backend.rows(`SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = ${row.ID} AND TIPO_MOVIMENTO = 'AJUSTE_MANUAL'`),
      [{ TIPO_MOVIMENTO: 'AJUSTE_MANUAL', QUANTIDADE: 3.5, SALDO_ANTERIOR: 5, SALDO_POSTERIOR: 8.5, OBSERVACAO: 'Contagem da prateleira' }]);
    // The list shows the weighed stock the Brazilian way.
    await waitUntil(() => f.$eval(`#products-body tr[data-id="${row.ID}"] td:nth-child(7)`, (c) => c.textContent === '8,5').catch(() => false),
      { message: 'the list showing 8,5' });
    await p.edit(row.ID);
    assert.equal(await p.value('#product-estoque-atual'), '8,5');
    await f.click('#btn-product-cancel');
    await waitUntil(async () => !(await p.shown('#product-modal')), { message: 'the dialog closed' });
    await p.screenshot('gestao-product-road-edited');

    // The counter finds it by its barcode at the new price and sells it.
    const lines = await sellAtCounter(p, [CADERNO]);
    assert.ok(lines[0].some((cell) => cell.includes('10,50')), JSON.stringify(lines));
    assert.deepEqual(backend.rows(`SELECT QUANTIDADE, PRECO_UNITARIO FROM VENDA_ITENS WHERE ID_PRODUTO = ${row.ID}`), [{ QUANTIDADE: 1, PRECO_UNITARIO: 10.5 }]);
    assert.equal(product(`ID = ${row.ID}`).ESTOQUE_ATUAL, 7.5);
  });

  // A new product saved once, whose create the program carries out while its
  // answer never reaches the page; resolves when the form can be saved again.
  async function createWithLostReply(p, name, barcode, price) {
    const lost = { dropped: 0 };
    await p.context.route(`${backend.shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== 'db-create-product' || lost.dropped > 0) return route.fallback();
      lost.dropped += 1;
      await route.fetch(); // the program does the work; its answer never arrives
      return route.abort('connectionreset');
    });
    await p.newProduct();
    await p.frame.fill('#product-descricao', name);
    await p.frame.fill('#product-codigo-barras', barcode);
    await p.put('#product-preco-venda', price);
    await p.frame.click('#btn-product-save');
    await waitUntil(async () => !(await p.frame.$eval('#btn-product-save', (e) => e.disabled)), { message: 'the save button back' });
    return lost;
  }

  test('a lost reply of the create: the second save asks for its outcome and one product is made', async (t) => {
    const p = await openProducts(t);
    const f = p.frame;
    const lost = await createWithLostReply(p, 'Lápis Preto', '7891234500024', '1,50');
    await waitUntil(async () => (await p.toasts()).some((x) => x !== ''), { message: 'the failure notice' });
    assert.equal(lost.dropped, 1);
    assert.equal(backend.count('ESTOQUE', "WHERE CODIGO_BARRAS = '7891234500024'"), 1);
    assert.equal(await p.shown('#product-modal'), true);

    await f.click('#btn-product-save');
    await p.saved();
    assert.equal(p.callsOf('business-operation-status').length, 1);
    assert.equal(p.callsOf('db-create-product').length, 0);
    assert.equal(backend.count('ESTOQUE', "WHERE CODIGO_BARRAS = '7891234500024'"), 1);
    assert.equal(backend.count('BUSINESS_OPERATIONS', "WHERE ACTION = 'PRODUCT_CREATE'"), 2);
  });

  test('a lost reply of the create, then other data: the form keeps them, nothing else is written, the next save makes the new product', async (t) => {
    const p = await openProducts(t);
    const f = p.frame;
    await createWithLostReply(p, 'Borracha Branca', '7891234509109', '2,00');
    assert.equal(backend.count('ESTOQUE', "WHERE CODIGO_BARRAS = '7891234509109'"), 1);

    // Another product typed over the first: the earlier one is found done,
    // and this one, never sent, stays in the form.
    await p.tab('geral');
    await f.fill('#product-descricao', 'Borracha Azul');
    await f.fill('#product-codigo-barras', '7891234509116');
    await f.click('#btn-product-save');
    await p.waitToast('A operação anterior já havia sido concluída. Esta operação ainda não foi registrada: confirme novamente.');
    assert.equal(await p.shown('#product-modal'), true);
    assert.equal(await f.$eval('#product-descricao', (e) => e.value), 'Borracha Azul');
    assert.equal(p.callsOf('business-operation-status').length, 1);
    assert.equal(p.callsOf('db-create-product').length, 0, 'the lost create is not counted, and no other was sent');
    assert.equal(backend.count('ESTOQUE', "WHERE CODIGO_BARRAS = '7891234509116'"), 0);

    await waitUntil(async () => !(await f.$eval('#btn-product-save', (e) => e.disabled)), { message: 'the save button back' });
    await f.click('#btn-product-save');
    await p.saved();
    assert.equal(backend.count('ESTOQUE', "WHERE CODIGO_BARRAS = '7891234509116' AND DESCRICAO = 'Borracha Azul'"), 1);
    assert.equal(backend.count('ESTOQUE', "WHERE CODIGO_BARRAS = '7891234509109' AND DESCRICAO = 'Borracha Branca'"), 1);
  });

  test('refusals: nothing is written, the bad field is shown in its tab with the reason', async (t) => {
    const p = await openProducts(t);
    const f = p.frame;
    const cases = [
      ['empty description', {}, 'Informe o Nome / Descrição do produto ou serviço.', 'geral', 'product-descricao'],
      ['barcode of another product', { '#product-descricao': 'Outro caderno', '#product-codigo-barras': CADERNO }, 'Este código de barras já está cadastrado em outro produto.', 'geral', 'product-codigo-barras'],
      ['same description and type', { '#product-descricao': 'caderno universitário' }, 'Já existe um produto ou serviço com esta descrição e tipo.', 'geral', 'product-descricao'],
      ['price that is no amount', { '#product-descricao': 'Borracha', '#product-preco-venda': 'abc' }, 'Valor monetário inválido.', 'comercial', 'product-preco-venda'],
      ['a day that does not exist', { '#product-descricao': 'Borracha', '#product-validade': '30/02/2025' }, 'Validade inválida.', 'geral', 'product-validade'],
    ];
    const before = backend.count('ESTOQUE');
    for (const [name, fields, message, tab, focused] of cases) {
      await p.newProduct();
      for (const [selector, value] of Object.entries(fields)) await p.put(selector, value);
      await p.tab('fiscal');
      await f.click('#btn-product-save');
      await p.waitToast(message);
      assert.equal(await p.activeTab(), tab, name);
      assert.equal(await p.focused(), focused, name);
      assert.equal(backend.count('ESTOQUE'), before, name);
      // From the keyboard: the notice of the refusal slides in over the button.
      await p.press('#btn-product-cancel');
      await waitUntil(async () => !(await p.shown('#product-modal')), { message: 'the closed dialog' });
    }

    // A real PNG is taken and stored as its data URL.
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    await p.newProduct();
    await f.fill('#product-descricao', 'Apontador');
    await f.setInputFiles('#product-imagem', { name: 'foto.png', mimeType: 'image/png', buffer: png });
    await waitUntil(() => p.shown('#product-imagem-preview'), { message: 'the photo preview' });
    await f.click('#btn-product-save');
    await p.saved();
    assert.equal(backend.rows("SELECT CAST(IMAGEM_DATA_URL AS VARCHAR(8000)) AS IMG FROM ESTOQUE WHERE DESCRICAO = 'Apontador'")[0].IMG,
      `data:image/png;base64,${png.toString('base64')}`);
    const withPhoto = backend.count('ESTOQUE');

    await p.newProduct();
    await f.setInputFiles('#product-imagem', { name: 'foto.png', mimeType: 'text/plain', buffer: Buffer.from('texto') });
    await p.waitToast('Formato de imagem inválido. Use apenas PNG, JPG ou WebP.');
    assert.equal(await p.activeTab(), 'geral');
    assert.equal(await p.focused(), 'product-imagem');
    assert.equal(await f.$eval('#product-imagem-preview', (e) => e.hidden), true);
    await p.screenshot('gestao-product-refusal');
    await f.click('#btn-product-cancel');
    assert.equal(backend.count('ESTOQUE'), withPhoto);
    assert.equal(withPhoto, before + 1);
  });

  test('a price change needs the configuration right: refused for a product-only user, nothing changed', async (t) => {
    const seller = { nome: 'Cadastro', senha: 'cadastro1' };
    await backend.createUser({
      nome: seller.nome, senha: seller.senha, privilegio: 'Operador', permCadastro: false, permFinanceiro: false, permRelatorios: false, permConfig: false,
      permissoes: { gestao: { cadastros: { produtos: true } } },
    });
    const id = product(`CODIGO_BARRAS = '${CADERNO}'`).ID;
    const before = product(`ID = ${id}`);
    const p = await openProducts(t, seller);
    const f = p.frame;
    await p.edit(id);
    await p.tab('comercial');
    await f.fill('#product-preco-venda', '11,00');
    await p.tab('geral');
    await f.click('#btn-product-save');
    await p.waitToast('Alteração de preço, custo, tipo ou estoque exige permissão de configuração.');
    assert.equal(await p.activeTab(), 'comercial');
    assert.deepEqual(product(`ID = ${id}`), before);
    // The description alone is no sensitive change.
    await f.fill('#product-preco-venda', '10,50');
    await p.tab('geral');
    await f.fill('#product-observacoes', 'Capa dura');
    await f.click('#btn-product-save');
    await p.saved();
    assert.equal(backend.rows(`SELECT CAST(OBSERVACOES AS VARCHAR(4000)) AS OBS FROM ESTOQUE WHERE ID = ${id}`)[0].OBS, 'Capa dura');
  });

  test('a purchase writes the costs while the form stands open: a description fixed by a product-only user keeps them', async (t) => {
    const seller = { nome: 'Cadastro2', senha: 'cadastro2' };
    await backend.createUser({
      nome: seller.nome, senha: seller.senha, privilegio: 'Operador', permCadastro: false, permFinanceiro: false, permRelatorios: false, permConfig: false,
      permissoes: { gestao: { cadastros: { produtos: true } } },
    });
    const id = product(`CODIGO_BARRAS = '${CADERNO}'`).ID;
    const p = await openProducts(t, seller);
    const f = p.frame;
    await p.edit(id);
    // The purchase import at another terminal, with its new average cost and price.
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
UPDATE ESTOQUE SET PRECO_CUSTO = 7.25, CUSTO_MEDIO = 6.40, PRECO_VENDA = 14.90 WHERE ID = ${id};
COMMIT;
`);
    await p.tab('geral');
    await f.fill('#product-observacoes', 'Capa dura, 96 folhas');
    await f.click('#btn-product-save');
    await p.saved();
    const after = product(`ID = ${id}`);
    assert.deepEqual([after.PRECO_CUSTO, after.CUSTO_MEDIO, after.PRECO_VENDA], [7.25, 6.4, 14.9]);
    assert.equal(backend.rows(`SELECT CAST(OBSERVACOES AS VARCHAR(4000)) AS OBS FROM ESTOQUE WHERE ID = ${id}`)[0].OBS, 'Capa dura, 96 folhas');
  });

  test('margin fields: percentage and amount set the sale price, with the warnings of the form', async (t) => {
    const p = await openProducts(t);
    const f = p.frame;
    await p.newProduct();
    await p.tab('comercial');
    const hint = () => p.text('#product-pricing-hint');
    await f.fill('#product-margem-pct', '50');
    assert.equal(await hint(), 'Informe a compra');
    await f.fill('#product-preco-custo', '5,00');
    const cases = [
      ['#product-margem-pct', '50', '7,50', '2,50', ''],
      ['#product-margem-valor', '2,50', '7,50', '50', ''],
      ['#product-preco-venda', '4,00', '4,00', '-20', 'Venda abaixo do valor de compra.'],
      ['#product-margem-pct', '99,8', '9,99', '4,99', ''],
    ];
    for (const [field, typed, sale, other, warning] of cases) {
      await f.fill(field, typed);
      assert.equal(await p.value('#product-preco-venda'), sale, `${field} ${typed}`);
      const otherField = field === '#product-margem-valor' ? '#product-margem-pct' : '#product-margem-valor';
      if (field !== '#product-preco-venda') assert.equal(await p.value(otherField), other, `${field} ${typed}`);
      else assert.equal(await p.value('#product-margem-pct'), other);
      assert.equal(await hint(), warning, `${field} ${typed}`);
    }
    await f.fill('#product-margem-valor', '-6,00');
    assert.equal(await hint(), 'O valor de venda não pode ser negativo.');
    assert.equal(await p.value('#product-preco-venda'), '9,99');
    await p.screenshot('gestao-product-margins');
    // 6,50 x 1,15 is exactly 7,475: the half cent rounds up.
    await f.fill('#product-preco-custo', '6,50');
    await f.fill('#product-margem-pct', '15');
    assert.equal(await p.value('#product-preco-venda'), '7,48');
    assert.equal(await p.value('#product-margem-valor'), '0,98');
    await f.press('#product-preco-custo', 'Escape');
    await waitUntil(async () => !(await p.shown('#product-modal')), { message: 'closed by Esc' });
  });

  test('delete and activation: a sold product is offered for inactivation, an unsold one is deleted', async (t) => {
    const p = await openProducts(t);
    const id = product(`CODIGO_BARRAS = '${CADERNO}'`).ID;
    await p.frame.click(`#products-body tr[data-id="${id}"] [data-action="delete"]`);
    await p.confirm('Tem certeza que deseja excluir este item definitivamente?');
    await p.confirm('Este produto já possui vendas ou movimentações registradas e não pode ser excluído para preservar os relatórios. Deseja inativá-lo agora?');
    await p.waitToast('Item inativado com sucesso. Histórico de relatórios preservado.');
    assert.equal(product(`ID = ${id}`).ATIVO, 0);
    await waitUntil(async () => !(await p.listed()).includes('Caderno Universitário'), { message: 'gone from the active list' });
    await p.frame.selectOption('#product-status-filter', 'inativos');
    await waitUntil(async () => JSON.stringify(await p.listed()) === JSON.stringify(['Caderno Universitário']), { message: 'the inactive list' });
    await p.screenshot('gestao-product-inactive');
    const found = await backend.shell.ipc('pdv-find-product', CADERNO);
    assert.equal(found.ok ?? null, null, JSON.stringify(found));

    await p.frame.click(`#products-body tr[data-id="${id}"] [data-action="toggle"]`);
    await p.confirm('Deseja reativar este item para voltar a vendê-lo normalmente?');
    await p.waitToast('Item reativado com sucesso.');
    assert.equal(product(`ID = ${id}`).ATIVO, 1);

    const lapis = product("CODIGO_BARRAS = '7891234500024'").ID;
    await p.frame.selectOption('#product-status-filter', 'ativos');
    await waitUntil(async () => (await p.listed()).includes('Lápis Preto'), { message: 'the pencil listed' });
    await p.frame.click(`#products-body tr[data-id="${lapis}"] [data-action="delete"]`);
    await p.confirm('Tem certeza que deseja excluir este item definitivamente?');
    await p.waitToast('Item excluído com sucesso.');
    assert.equal(backend.count('ESTOQUE', `WHERE ID = ${lapis}`), 0);
  });

  test('variations and a kit: sizes with their barcodes, a kit of two components that the counter takes apart', async (t) => {
    const p = await openProducts(t);
    const f = p.frame;
    // A new product offers neither tab's work until it is saved.
    await p.newProduct();
    await p.tab('variacoes');
    assert.equal(await p.text('[data-product-panel="variacoes"] .pm-save-first'), 'Salve o produto para cadastrar kit ou variações.');
    await p.tab('kit');
    assert.equal(await p.shown('[data-product-panel="kit"] .pm-save-first'), true);
    await f.click('#btn-product-cancel');

    for (const [name, code, price] of [['Camiseta Básica', '7891234500031', '10,00'], ['Caneta Azul', '7891234500048', '2,00'], ['Régua 30cm', '7891234500055', '3,00'], ['Kit Escolar', '7891234500062', '15,00']]) {
      await p.newProduct();
      await f.fill('#product-descricao', name);
      await f.fill('#product-codigo-barras', code);
      await f.fill('#product-estoque-atual', '20');
      await p.put('#product-preco-venda', price);
      await f.click('#btn-product-save');
      await p.saved();
    }
    const shirt = product("CODIGO_BARRAS = '7891234500031'").ID;
    await waitUntil(async () => (await p.listed()).includes('Camiseta Básica'), { message: 'the shirt listed' });
    await p.edit(shirt);
    await p.tab('variacoes');
    await f.fill('#variation-codigo-barras', '7891234599999');
    await f.click('#btn-variation-add');
    await p.waitToast('Informe ao menos Cor, Tamanho ou SKU para a variação.');
    for (const [size, code, price] of [['P', '7891234500079', ''], ['M', '7891234500086', '12,5'], ['G', '7891234500093', '']]) {
      await f.fill('#variation-tamanho', size);
      await f.fill('#variation-codigo-barras', code);
      await f.fill('#variation-preco', price);
      await f.fill('#variation-estoque', '4');
      await f.press('#variation-estoque', 'Enter');
      await waitUntil(async () => (await f.$$('#variations-body tr[data-id]')).length === ['P', 'M', 'G'].indexOf(size) + 1, { message: `size ${size}` });
    }
    assert.equal(await p.shown('#product-modal'), true, 'Enter in a variation field adds it, it does not save the product');
    assert.deepEqual(backend.rows(`SELECT TAMANHO, CODIGO_BARRAS, PRECO_VENDA, ESTOQUE_ATUAL FROM PRODUTO_VARIACOES WHERE ID_PRODUTO = ${shirt} ORDER BY ID`), [
      { TAMANHO: 'P', CODIGO_BARRAS: 7891234500079, PRECO_VENDA: null, ESTOQUE_ATUAL: 4 },
      { TAMANHO: 'M', CODIGO_BARRAS: 7891234500086, PRECO_VENDA: 12.5, ESTOQUE_ATUAL: 4 },
      { TAMANHO: 'G', CODIGO_BARRAS: 7891234500093, PRECO_VENDA: null, ESTOQUE_ATUAL: 4 },
    ]);
    await p.screenshot('gestao-product-variations');
    await f.click('#btn-product-cancel');

    const kit = product("CODIGO_BARRAS = '7891234500062'").ID;
    const pen = product("CODIGO_BARRAS = '7891234500048'").ID;
    const ruler = product("CODIGO_BARRAS = '7891234500055'").ID;
    await p.edit(kit);
    await p.tab('kit');
    // A fourth decimal of a component's quantity is refused, not cut.
    for (const [term, qty, count] of [['caneta azul', '1,5', 1], ['regua', '2,0005', 1], ['regua', '2', 2], ['kit escolar', '1', 2]]) {
      await f.fill('#kit-component-search', term);
      await waitUntil(() => f.$eval('#kit-component-results', (e) => !e.hidden && e.children.length > 0), { message: `the results of ${term}` });
      await f.press('#kit-component-search', 'Enter');
      await f.fill('#kit-component-qty', qty);
      await f.press('#kit-component-qty', 'Enter');
      if (term === 'kit escolar') await p.waitToast('Um kit não pode conter a si mesmo como componente.');
      if (qty === '2,0005') await p.waitToast('Use até 3 casas decimais.');
      await waitUntil(async () => (await f.$$('#kit-components-body tr[data-index]')).length === count, { message: `${count} component(s)` });
    }
    await f.click('#btn-kit-save');
    await p.waitToast('Kit salvo com sucesso!');
    assert.equal(product(`ID = ${kit}`).EH_KIT, 1);
    assert.deepEqual(backend.rows(`SELECT ID_COMPONENTE, QUANTIDADE FROM PRODUTO_KITS WHERE ID_PRODUTO_KIT = ${kit} ORDER BY ID_COMPONENTE`),
      [{ ID_COMPONENTE: pen, QUANTIDADE: 1.5 }, { ID_COMPONENTE: ruler, QUANTIDADE: 2 }].sort((a, b) => a.ID_COMPONENTE - b.ID_COMPONENTE));
    await p.screenshot('gestao-product-kit');
    await f.click('#btn-product-cancel');

    await sellAtCounter(p, ['7891234500062']);
    const moves = backend.rows(`SELECT ID_PRODUTO, QUANTIDADE, ORIGEM_TIPO FROM MOVIMENTACOES_ESTOQUE WHERE ORIGEM_TIPO = 'VENDA_KIT' ORDER BY ID_PRODUTO`);
    assert.deepEqual(moves.map((m) => [m.ID_PRODUTO, m.QUANTIDADE]).sort((a, b) => a[0] - b[0]), [[pen, -1.5], [ruler, -2]].sort((a, b) => a[0] - b[0]));
    assert.equal(product(`ID = ${pen}`).ESTOQUE_ATUAL, 18.5);
    assert.equal(product(`ID = ${ruler}`).ESTOQUE_ATUAL, 18);
  });

  test('the label of the form without a label printer: the A4 sheet is printed, with a warning', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES ('Etiqueta teste', 'Produto', 3.25, 1, 0, 'UN', '7891234500123');
INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES ('Instalação antiga', 'SERVICO', 40, 0, 0, 'UN');
COMMIT;
`);
    const p = await openProducts(t, ADMIN_LOGIN, { initScripts: [[spyOnPrints]] });
    const f = p.frame;
    // A service written by an older version keeps its type in the form.
    await p.search('Instalação antiga', ['Instalação antiga']);
    await p.edit(product("DESCRICAO = 'Instalação antiga'").ID);
    assert.equal(await f.$eval('#product-tipo', (e) => e.value), 'Serviço');
    await p.page.keyboard.press('Escape');
    await waitUntil(async () => !(await p.shown('#product-modal')), { message: 'the dialog closed' });

    await p.search('Etiqueta teste', ['Etiqueta teste']);
    await p.edit(product("DESCRICAO = 'Etiqueta teste'").ID);
    await f.click('#btn-product-print-label');
    await waitUntil(() => p.callsOf('handle-print-label').some((c) => c.reply), { message: 'the label reply' });
    const reply = p.callsOf('handle-print-label')[0].reply.ok;
    assert.match(reply.mode, /^A4_HTML/);
    const prints = await waitUntil(async () => {
      const list = await f.evaluate(() => window.__prints.map((x) => x.html));
      return list.length ? list : null;
    }, { message: 'the sheet printed' });
    assert.equal(prints.length, 1);
    assert.match(prints[0], /Etiqueta teste/);
    assert.match(prints[0], /3,25/);
    if (reply.mode === 'A4_HTML_FALLBACK') await p.waitToast('Nenhuma etiquetadora configurada. Pré-visualização A4 gerada.');
  });

  test('the dialog by keyboard, markup shown as text, and the fiscal help topic', async (t) => {
    const p = await openProducts(t);
    const f = p.frame;
    await p.newProduct();
    await f.fill('#product-descricao', '<b>Cola</b> <img src=x onerror=alert(1)>');
    // Tab walks the general tab in its order, the fiscal help buttons beside their fields.
    const order = [];
    for (let i = 0; i < 6; i += 1) {
      await p.page.keyboard.press('Tab');
      order.push(await p.focused());
    }
    assert.deepEqual(order, ['btn-suggest-fiscal', 'product-tipo', 'product-codigo-barras', 'btn-gtin-lookup', 'product-grupo', 'btn-product-new-group']);
    await f.focus('#product-descricao');
    await p.page.keyboard.press('Enter');
    await p.saved();
    await waitUntil(async () => (await p.listed()).includes('<b>Cola</b> <img src=x onerror=alert(1)>'), { message: 'the name as text' });
    assert.equal(await f.$$eval('#products-body b, #products-body img', (x) => x.length), 0);
    assert.deepEqual(await p.alerts(), []);

    await p.newProduct();
    await p.tab('fiscal');
    await f.focus('#fiscal-ncm');
    await p.page.keyboard.press('Shift+F1');
    // The drawer loads its catalogue on its first opening, then shows the topic.
    await waitUntil(() => p.page.evaluate(() => !document.getElementById('context-help-overlay').hidden &&
      document.getElementById('context-help-title').textContent === 'Busca por GTIN e sugestão fiscal'), { message: 'the fiscal help topic' });
    await p.page.keyboard.press('Shift+F1');
    await waitUntil(() => p.page.evaluate(() => document.getElementById('context-help-overlay').hidden), { message: 'the drawer closed' });
    // The first Escape closes the NCM picker that the focus opened, the next one the dialog.
    await p.page.keyboard.press('Escape');
    await waitUntil(async () => !(await f.$('.fcp-drop')), { message: 'the picker closed' });
    await p.page.keyboard.press('Escape');
    await waitUntil(async () => !(await p.shown('#product-modal')), { message: 'closed by Esc' });
  });
});
