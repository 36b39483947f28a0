// The bulk fiscal classification dialog of the back office on the real
// program and a database of its own: who sees its buttons, the catalogue
// banner, back-end texts shown as text, a CEST left out, the quick
// selection, the apply and the preview that follows it, and the apply
// without the tax suggestion. Every call goes to the real program; rows are
// read back with isql.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const CLERK = Object.freeze({ nome: 'cadastro', senha: 'cadastro123' });
const HOSTILE = '<img src=x onerror=alert(1)>';

describe('the bulk fiscal classification dialog', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  const sql = (script) => runScript(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);
  const product = (id) => backend.rows(`SELECT NCM, CEST, CFOP_INTERNO, CSOSN, CST_PIS FROM ESTOQUE WHERE ID = ${id}`)[0];

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('fiscal-enrich');
    await backend.shell.ipc('login', { nome: ADMIN_LOGIN.nome, senha: ADMIN_LOGIN.senha });
    assert.ok((await backend.shell.ipc('db-get-products', {})).ok);
    // The fiscal tables, among them the GTIN cache, as the product form makes them.
    assert.ok((await backend.shell.ipc('fiscal-suggest-by-description', { descricao: 'refrigerante' })).ok);
    sql(`INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, NCM, CEST, ATIVO) VALUES (10, 'Refrigerante Coca Cola 2L', 'Produto', 9, '22021000', '0301002', 1);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, CODIGO_BARRAS, ATIVO) VALUES (11, 'Refrigerante coca cola lata', 'Produto', 5, '7891000315507', 1);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, CODIGO_BARRAS, ATIVO) VALUES (12, '${HOSTILE}', 'Produto', 1, '036000291452', 1);
INSERT INTO FISCAL_GTIN_CACHE (GTIN, DESCRICAO, NCM, CEST, FONTE, CONFIANCA) VALUES ('036000291452', 'Biscoito', '19053100', '0100100', 'CADASTRO_LOCAL', 88);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, ATIVO) VALUES (13, 'Zzqx wvkj', 'Produto', 1, 1);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, ATIVO, CFOP_INTERNO, CSOSN, CST_PIS) VALUES (14, 'Refrigerante guarana 2L', 'Produto', 7, 1, '5405', '500', '04');`);
    await backend.createUser({
      nome: CLERK.nome, senha: CLERK.senha, privilegio: 'Operador', permCadastro: true, permFinanceiro: false, permRelatorios: false, permConfig: false,
    });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  const count = (g, selector) => g.frame.$$eval(selector, (l) => l.length);
  const rowIds = (g) => g.frame.$$eval('#fiscal-enrich-table tbody tr', (rs) => rs.map((r) => Number(r.dataset.id)));
  async function previewDone(g, n) {
    await waitUntil(() => g.callsOf('fiscal-bulk-enrich-preview').filter((c) => c.reply).length >= n,
      { message: `preview ${n}` });
    await waitUntil(() => g.frame.$eval('#fiscal-enrich-scan', (b) => !b.disabled), { message: 'the scan button back' });
  }

  test('a registration clerk without the settings permission sees no button', async (t) => {
    const g = await openGestaoAs(t, browser, backend, CLERK);
    await g.open('produtos');
    await waitUntil(() => g.shown('#products-toolbar'), { message: 'the product toolbar' });
    assert.equal(await count(g, '#fiscal-enrich-prod-btn, #fiscal-enrich-adv-btn'), 0);
  });

  test('an administrator classifies the pending products, leaving one CEST out', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await g.open('cadastros-avancados');
    await waitUntil(async () => (await count(g, '#fiscal-enrich-adv-btn')) === 1, { message: 'the header button' });
    await g.open('produtos');
    await waitUntil(async () => (await count(g, '#products-toolbar > #fiscal-enrich-prod-btn:first-child')) === 1,
      { message: 'the toolbar button' });
    // The product list redrawn: still one of each.
    await f.evaluate(() => window.reloadProductsList());
    await g.open('cadastros-avancados');
    await g.open('produtos');
    assert.equal(await count(g, '#fiscal-enrich-prod-btn'), 1);
    assert.equal(await count(g, '#fiscal-enrich-adv-btn'), 1);
    assert.equal(await f.$eval('#fiscal-enrich-prod-btn', (b) => b.textContent), 'Auto-preencher NCM/CEST');

    await f.click('#fiscal-enrich-prod-btn');
    await previewDone(g, 1);
    const info = await waitUntil(() => g.callsOf('fiscal-catalog-info').find((c) => c.reply), { message: 'the catalogue info' });
    const c = info.reply.ok.counts;
    const grouped = (n) => n.toLocaleString('pt-BR');
    await waitUntil(async () => (await g.text('#fiscal-enrich-banner')) ===
      `Offline Oficial: ${grouped(c.ncm)} NCMs · ${grouped(c.cest)} CESTs · ${c.cClassTrib} cClassTrib · ${c.nbsLc116} Serviços NBS`,
      { message: 'the banner' });
    assert.match(await g.text('#fiscal-enrich-banner'), /^Offline Oficial: 10\.\d{3} NCMs · 996 CESTs · 164 cClassTrib · \d+ Serviços NBS$/);

    const ids = await rowIds(g);
    assert.deepEqual(ids, [11, 12, 14]);
    assert.ok(!ids.includes(13) && !ids.includes(10));
    assert.ok(ids.includes(12), JSON.stringify(ids));
    assert.equal(await f.$eval('tr[data-id="12"] .fiscal-enrich-desc', (e) => e.textContent), HOSTILE);
    assert.equal(await count(g, '#fiscal-enrich-table img'), 0);
    assert.deepEqual(await g.alerts(), []);

    // Product 11 offers several CESTs: none chosen.
    const options = await f.$$eval('tr[data-id="11"] .fiscal-enrich-cest select option', (os) => os.map((o) => o.textContent));
    assert.ok(options.length > 2, JSON.stringify(options));
    assert.equal(options[0], '— Não preencher CEST —');
    await f.selectOption('tr[data-id="11"] .fiscal-enrich-cest select', '');
    // Product 12's cached CEST is none of its NCM's: it is shown as the one chosen, since the apply writes it.
    assert.deepEqual(await f.$eval('tr[data-id="12"] .fiscal-enrich-cest select', (s) => [s.value, s.selectedOptions[0].textContent]),
      ['0100100', '01.001.00']);

    await f.click('[data-quick="75"]');
    const preview = g.callsOf("fiscal-bulk-enrich-preview").at(-1).reply.ok;
    const chosen = preview.items.filter((i) => i.confianca >= 75).map((i) => i.id);
    assert.ok(chosen.includes(11), JSON.stringify(preview.items.map((i) => [i.id, i.confianca])));
    const checked = await f.$$eval('#fiscal-enrich-table tbody tr', (rs) =>
      rs.filter((r) => r.querySelector('input[type=checkbox]').checked).map((r) => Number(r.dataset.id)));
    assert.deepEqual(checked, chosen);
    assert.equal(await g.text('#fiscal-enrich-apply'), `Aplicar em ${chosen.length} Item(ns)`);

    await f.click('#fiscal-enrich-apply');
    await g.waitToast(`${chosen.length} item(ns) classificados e salvos com sucesso.`);
    await previewDone(g, 2);
    const sent = g.callsOf('fiscal-bulk-enrich-apply').at(-1).data;
    assert.equal(sent.applyTax, true);
    assert.deepEqual(sent.items.map((i) => i.id), chosen);
    assert.equal(sent.items.find((i) => i.id === 11).cest, '');
    assert.equal(sent.items.find((i) => i.id === 12).cest, '0100100');
    for (const item of preview.items) {
      const row = product(item.id);
      if (chosen.includes(item.id)) {
        assert.equal(String(row.NCM).padStart(8, "0"), item.suggested.ncm, `product ${item.id}`);
        assert.equal(String(row.CFOP_INTERNO).trim(), item.suggested.taxSuggestion.cfopInterno, `product ${item.id}`);
      } else {
        assert.equal(row.NCM, null, `product ${item.id}`);
      }
    }
    assert.equal(product(11).CEST, null);  // the skipped CEST stays as stored
    // The cache learnt the barcodes of exactly the applied products that have one.
    const barcodes = { 11: '7891000315507', 12: '036000291452' };
    assert.deepEqual(backend.rows("SELECT GTIN FROM FISCAL_GTIN_CACHE WHERE FONTE = 'LOTE_LOCAL' ORDER BY GTIN")
      .map((r) => String(r.GTIN).padStart(12, '0')).sort(),
    chosen.filter((id) => barcodes[id]).map((id) => barcodes[id]).sort());
    // The preview after the apply runs by itself and no longer lists them.
    const after = await rowIds(g).catch(() => []);
    for (const id of chosen) assert.ok(!after.includes(id), `${id} still listed`);
  });

  test('with the tax box unticked the table keeps the taxation and the apply leaves it alone', async (t) => {
    sql("UPDATE ESTOQUE SET NCM = NULL, CEST = NULL, CFOP_INTERNO = '5405', CSOSN = '500', CST_PIS = '04' WHERE ID = 14;");
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await f.evaluate(() => window.openFiscalEnrichDialog());
    await previewDone(g, 1);
    await f.uncheck('#fiscal-enrich-tax');
    await waitUntil(async () => (await g.text('tr[data-id="14"] .fiscal-enrich-taxcell')) === 'Manter tributação atual',
      { message: 'the kept taxation' });
    await f.click('[data-quick="none"]');
    await f.check('tr[data-id="14"] input[type=checkbox]');
    await f.click('#fiscal-enrich-apply');
    await g.waitToast('1 item(ns) classificados e salvos com sucesso.');
    assert.equal(g.callsOf('fiscal-bulk-enrich-apply').at(-1).data.applyTax, false);
    const row = product(14);
    assert.match(String(row.NCM), /^\d{8}$/);
    assert.equal(String(row.CFOP_INTERNO).trim(), '5405');
    assert.equal(String(row.CSOSN).trim(), '500');
    assert.equal(String(row.CST_PIS).trim().padStart(2, '0'), '04');
  });

  test('the dialog draws its signs and counts an empty preview as none of none', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await f.evaluate(() => window.openFiscalEnrichDialog());
    await previewDone(g, 1);
    // No pictograph characters: the title is words, the close cross and the tick heading are drawn.
    assert.equal(await g.text('#fiscal-enrich-title'), 'Auto-preencher NCM, CEST e Tributação em Lote');
    assert.equal(await count(g, '#fiscal-enrich-x[aria-label="Fechar"] svg[aria-hidden="true"]'), 1);
    const rows = await rowIds(g);
    if (rows.length) assert.equal(await count(g, '#fiscal-enrich-table thead th:first-child svg'), 1);
    const pictographs = await f.$eval('#fiscal-enrich-modal', (m) =>
      [...m.textContent].filter((ch) => /[\u2460-\u27bf\u{1f000}-\u{1faff}\ufe0f]/u.test(ch)));
    assert.deepEqual(pictographs, []);
    // A scope with nothing pending: the count still tells the items of the preview.
    await f.selectOption('#fiscal-enrich-mode', 'missing_service');
    await f.click('#fiscal-enrich-scan');
    await previewDone(g, 2);
    const items = g.callsOf('fiscal-bulk-enrich-preview').at(-1).reply.ok.items;
    const picked = items.filter((i) => i.selected === true).length;
    assert.equal(await g.text('#fiscal-enrich-count'), `${picked} de ${items.length} selecionado(s)`);
    assert.equal(await f.$eval('#fiscal-enrich-apply', (b) => b.disabled), picked === 0);
  });
});
