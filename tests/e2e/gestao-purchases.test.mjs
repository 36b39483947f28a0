// The purchases tab of the back office ("Entrada de Compras (XML NF-e /
// CT-e)") on the real program and a database of its own: a supplier's NF-e
// written here is chosen, previewed, adjusted and imported; the same file is
// refused the second time; a CT-e is attached and the purchase cancelled.
// Every call goes to the program (the files go in through the page's own
// file inputs) and the tables are read back after each step.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const KEY = '35261212345678000195550010000077011000077010';
const CNPJ = '12345678000195';

function item(n, { cod, ean = 'SEM GTIN', desc, ncm = '', q, vprod, vfrete = 0 }) {
  return `<det nItem="${n}"><prod><cProd>${cod}</cProd><cEAN>${ean}</cEAN><xProd>${desc}</xProd>${ncm ? `<NCM>${ncm}</NCM>` : ''}`
    + `<CFOP>5102</CFOP><uCom>CX</uCom><qCom>${q.toFixed(4)}</qCom><vUnCom>${(vprod / q).toFixed(4)}</vUnCom><vProd>${vprod.toFixed(2)}</vProd>`
    + `<cEANTrib>${ean}</cEANTrib>${vfrete ? `<vFrete>${vfrete.toFixed(2)}</vFrete>` : ''}</prod><imposto></imposto></det>`;
}

// An NF-e of the supplier `cnpj` (`name` as the XML writes it) with `body`:
// its items and the groups after them.
function nfe({ key, number, cnpj, name }, body) {
  return `<?xml version="1.0" encoding="UTF-8"?><nfeProc xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><NFe>`
    + `<infNFe versao="4.00" Id="NFe${key}"><ide><natOp>VENDA</natOp><mod>55</mod><serie>1</serie><nNF>${number}</nNF>`
    + `<dhEmi>2026-12-18T09:30:00-03:00</dhEmi></ide><emit><CNPJ>${cnpj}</CNPJ><xNome>${name}</xNome>`
    + `<xFant>TELA</xFant><enderEmit><xLgr>RUA A</xLgr><nro>1</nro><xBairro>CENTRO</xBairro><xMun>SAO PAULO</xMun><UF>SP</UF>`
    + `<CEP>01000000</CEP></enderEmit><IE>1</IE></emit>`
    + body + '</infNFe></NFe></nfeProc>';
}

const NFE = nfe({ key: KEY, number: '7701', cnpj: CNPJ, name: 'DISTRIBUIDORA &lt;b&gt;TELA&lt;/b&gt; LTDA' },
  item(1, { cod: 'CX-REFRI', desc: 'REFRIGERANTE LATA', ncm: '22021000', q: 2, vprod: 120, vfrete: 6 })
  + item(2, { cod: 'BISC-1', ean: '7891000077012', desc: 'BISCOITO RECHEADO', q: 10, vprod: 25 })
  + item(3, { cod: 'SUCO-1', desc: 'SUCO DE UVA 1L', q: 4, vprod: 30 })
  + `<total><ICMSTot><vProd>175.00</vProd><vFrete>6.00</vFrete><vNF>181.00</vNF></ICMSTot></total>`
  + `<cobr><dup><nDup>001</nDup><dVenc>2027-01-10</dVenc><vDup>100.00</vDup></dup>`
  + `<dup><nDup>002</nDup><dVenc>2027-02-10</dVenc><vDup>81.00</vDup></dup></cobr>`);

// The first NF-e of another supplier: boxes whose GTIN is no product's.
const BOX_KEY = '35261298765432000198550010000077031000077035';
const BOX_NFE = nfe({ key: BOX_KEY, number: '7703', cnpj: '98765432000198', name: 'ATACADO CAIXAS LTDA' },
  item(1, { cod: 'GUA-CX12', ean: '17891000077039', desc: 'GUARANA LATA 350ML CX C/12', q: 2, vprod: 60 })
  + '<total><ICMSTot><vProd>60.00</vProd><vNF>60.00</vNF></ICMSTot></total>');

// A third supplier's note, for the English browser: one item, a new product.
const EN_KEY = '35261211444777000161550010000077041000077047';
const EN_NFE = nfe({ key: EN_KEY, number: '7704', cnpj: '11444777000161', name: 'HORTIFRUTI SERRA LTDA' },
  item(1, { cod: 'BAN-KG', desc: 'BANANA PRATA KG', q: 30, vprod: 120 })
  + '<total><ICMSTot><vProd>120.00</vProd><vNF>120.00</vNF></ICMSTot></total>');

const CTE_KEY = '35261211222333000181570010000077021000077029';
const CTE = `<?xml version="1.0" encoding="UTF-8"?><cteProc xmlns="http://www.portalfiscal.inf.br/cte" versao="4.00"><CTe>`
  + `<infCte versao="4.00" Id="CTe${CTE_KEY}"><ide><mod>57</mod><serie>1</serie><nCT>7702</nCT>`
  + `<dhEmi>2026-12-18T14:00:00-03:00</dhEmi></ide><emit><CNPJ>11222333000181</CNPJ><xNome>TRANSPORTES TELA LTDA</xNome></emit>`
  + `<vPrest><vTPrest>42.50</vTPrest></vPrest><infCTeNorm><infDoc><infNFe><chave>${KEY}</chave></infNFe></infDoc></infCTeNorm>`
  + `</infCte></CTe></cteProc>`;

describe('back office purchase entry on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  const sql = (script) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gpurchases');
    await backend.login(ADMIN_LOGIN);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  test('an NF-e previewed, adjusted and imported; refused again; a CT-e attached; cancelled with its reason', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('compras-xml');
    const f = g.frame;
    const cells = (selector) => f.$$eval(`${selector} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
    const xmlFile = { name: 'nfe-7701.xml', mimeType: 'text/xml', buffer: Buffer.from(NFE) };

    await waitUntil(async () => (await cells('#purchase-rows'))[0]?.[0] === 'Nenhuma compra XML registrada.', { message: 'the empty history' });
    await f.click('#purchase-tab-import');
    await f.setInputFiles('#purchase-xml-file', xmlFile);
    await waitUntil(async () => (await g.text('#purchase-parse-status')) === 'XML carregado: NF-e 7701 (3 itens)', { message: 'the preview' });
    assert.equal(await g.text('#purchase-key-badge'), 'Pronta para Importar');
    assert.match(await g.text('#purchase-issuer'), /DISTRIBUIDORA <b>TELA<\/b> LTDA · 12345678000195 Novo/);
    assert.equal(await f.$$eval('#purchase-preview-header b', (l) => l.length), 0, 'names are text, not markup');

    // Factor 12 on the boxes: stock quantity and unit cost redrawn.
    const first = '#purchase-preview-items tr[data-item="0"]';
    assert.equal(await g.text(`${first} .purchase-qty`), '2');
    await f.fill(`${first} .purchase-factor`, '12');
    await waitUntil(async () => (await g.text(`${first} .purchase-qty`)) === '24', { message: 'the redrawn quantity' });
    assert.equal(await g.text(`${first} .purchase-cost`), '5,2500');
    const choices = await f.$$eval('#purchase-preview-items .purchase-product', (ss) => ss.map((s) => s.options[s.selectedIndex].textContent));
    assert.deepEqual(choices, Array(3).fill('+ Criar novo produto automaticamente'));
    await f.fill('#purchase-preview-items tr[data-item="2"] .purchase-price', '12.90');
    await g.screenshot('gestao-compras-preview');
    await f.click('#btn-purchase-import');
    await g.waitToast('Compra #1 importada: 3 produto(s) criado(s), 0 atualizado(s), 2 conta(s) a pagar.');

    // Texts of digits are read back with a letter in front, so they stay texts.
    const purchase = backend.rows("SELECT ID, 'k' || CHAVE_ACESSO AS CHAVE, 'n' || NUMERO AS NUMERO, ID_FORNECEDOR, "
      + "'c' || FORNECEDOR_CNPJ AS CNPJ, STATUS, VALOR_TOTAL FROM COMPRAS_NOTAS");
    assert.equal(purchase.length, 1);
    assert.deepEqual({ ...purchase[0], ID_FORNECEDOR: purchase[0].ID_FORNECEDOR > 0 },
      { ID: 1, CHAVE: `k${KEY}`, NUMERO: 'n7701', ID_FORNECEDOR: true, CNPJ: `c${CNPJ}`, STATUS: 'IMPORTADA', VALOR_TOTAL: 181 });
    assert.deepEqual(backend.rows(`SELECT RAZAO_SOCIAL, 'c' || CNPJ_CPF AS CNPJ FROM FORNECEDORES WHERE ID = ${purchase[0].ID_FORNECEDOR}`),
      [{ RAZAO_SOCIAL: 'DISTRIBUIDORA <b>TELA</b> LTDA', CNPJ: `c${CNPJ}` }]);
    assert.deepEqual(backend.rows('SELECT NUM_ITEM, FATOR_CONVERSAO, QTD_ESTOQUE, CUSTO_FINAL_UNIT FROM COMPRAS_ITENS ORDER BY NUM_ITEM'), [
      { NUM_ITEM: 1, FATOR_CONVERSAO: 12, QTD_ESTOQUE: 24, CUSTO_FINAL_UNIT: 5.25 },
      { NUM_ITEM: 2, FATOR_CONVERSAO: 1, QTD_ESTOQUE: 10, CUSTO_FINAL_UNIT: 2.5 },
      { NUM_ITEM: 3, FATOR_CONVERSAO: 1, QTD_ESTOQUE: 4, CUSTO_FINAL_UNIT: 7.5 },
    ]);
    assert.deepEqual(backend.rows("SELECT DESCRICAO, ESTOQUE_ATUAL, PRECO_VENDA FROM ESTOQUE WHERE DESCRICAO IN ('REFRIGERANTE LATA', 'BISCOITO RECHEADO', 'SUCO DE UVA 1L') ORDER BY DESCRICAO"), [
      { DESCRICAO: 'BISCOITO RECHEADO', ESTOQUE_ATUAL: 10, PRECO_VENDA: 3.38 },
      { DESCRICAO: 'REFRIGERANTE LATA', ESTOQUE_ATUAL: 24, PRECO_VENDA: 7.09 },
      { DESCRICAO: 'SUCO DE UVA 1L', ESTOQUE_ATUAL: 4, PRECO_VENDA: 12.9 },
    ]);
    assert.equal(backend.count('MOVIMENTACOES_ESTOQUE', "WHERE TIPO_MOVIMENTO = 'ENTRADA_COMPRA'"), 3);
    assert.deepEqual(backend.rows('SELECT DESCRICAO, VALOR FROM CONTAS_PAGAR ORDER BY ID'), [
      { DESCRICAO: 'NF-e 7701 (DISTRIBUIDORA <b>TELA</b> LTDA) - Dup 001', VALOR: 100 },
      { DESCRICAO: 'NF-e 7701 (DISTRIBUIDORA <b>TELA</b> LTDA) - Dup 002', VALOR: 81 },
    ]);
    assert.deepEqual(backend.rows('SELECT COD_FORNECEDOR, FATOR_CONVERSAO FROM PRODUTO_FORNEC_DEPARA ORDER BY COD_FORNECEDOR'), [
      { COD_FORNECEDOR: 'BISC-1', FATOR_CONVERSAO: 1 }, { COD_FORNECEDOR: 'CX-REFRI', FATOR_CONVERSAO: 12 }, { COD_FORNECEDOR: 'SUCO-1', FATOR_CONVERSAO: 1 },
    ]);
    await waitUntil(async () => (await cells('#purchase-rows'))[0]?.[0] === '1', { message: 'the history row' });

    // The same file again: marked, and refused on the page.
    await f.click('#purchase-tab-import');
    await f.setInputFiles('#purchase-xml-file', xmlFile);
    await waitUntil(async () => (await g.text('#purchase-key-badge').catch(() => '')) === 'CHAVE JÁ IMPORTADA', { message: 'the imported key' });
    await waitUntil(async () => (await cells('#purchase-preview-items')).length === 3 && (await cells('#purchase-preview-items'))[0][1] === 'depara',
      { message: 'the mapping found' });
    await f.click('#btn-purchase-import');
    await g.waitToast('Esta NF-e já foi importada anteriormente.');
    assert.equal(backend.count('COMPRAS_NOTAS'), 1);

    // A file that cannot be read once chosen (moved away, no access) ends the
    // analysis with its failure instead of leaving "Analisando XML..." on.
    // The browser's file reader is made to fail: no channel is answered here.
    await f.evaluate(() => {
      window.realReadAsText = FileReader.prototype.readAsText;
      FileReader.prototype.readAsText = function () {
        setTimeout(() => this.onerror && this.onerror(new Event('error')), 0);
      };
    });
    await f.setInputFiles('#purchase-xml-file', { ...xmlFile, name: 'sumiu.xml' });
    await waitUntil(async () => (await g.text('#purchase-parse-status')) === 'Falha ao analisar XML.', { message: 'the read failure' });
    await g.waitToast('Falha ao ler o arquivo.');
    await f.evaluate(() => { FileReader.prototype.readAsText = window.realReadAsText; });

    // "+ CT-e" on the purchase, with its payable.
    await f.click('#purchase-tab-history');
    await waitUntil(async () => (await cells('#purchase-rows'))[0]?.[0] === '1', { message: 'the history again' });
    const [chooser] = await Promise.all([g.page.waitForEvent('filechooser'), f.click('#purchase-rows [data-action="cte"]')]);
    await chooser.setFiles({ name: 'cte.xml', mimeType: 'text/xml', buffer: Buffer.from(CTE) });
    await waitUntil(async () => !(await f.$eval('#gestao-confirm-modal', (e) => e.hidden)), { message: 'the payable question' });
    assert.equal(await g.text('#gestao-confirm-text'), 'Deseja gerar automaticamente uma Conta a Pagar com o valor do frete deste CT-e?');
    await f.click('#gestao-confirm-yes');
    await g.waitToast('CT-e vinculado à Compra #1 (R$ 42,50).');
    assert.deepEqual(backend.rows("SELECT 'k' || CHAVE_CTE AS CHAVE, VALOR_CTE FROM COMPRAS_NOTAS"), [{ CHAVE: `k${CTE_KEY}`, VALOR_CTE: 42.5 }]);
    assert.deepEqual(backend.rows("SELECT DESCRICAO, VALOR FROM CONTAS_PAGAR WHERE DESCRICAO LIKE 'Frete%'"),
      [{ DESCRICAO: 'Frete CT-e 7702 - TRANSPORTES TELA LTDA', VALOR: 42.5 }]);

    // "Estornar" with a reason: cancelled, the stock reversed.
    await waitUntil(async () => (await cells('#purchase-rows'))[0]?.[5] === 'R$ 42,50', { message: 'the CT-e value in the row' });
    await f.click('#purchase-rows [data-action="cancel"]');
    await waitUntil(() => f.$('.gestao-ask-input'), { message: 'the reason question' });
    await f.fill('.gestao-ask-input', '  Mercadoria devolvida  ');
    await f.click('.gestao-ask-yes');
    await g.waitToast('Compra #1 estornada com reversão de estoque.');
    assert.deepEqual(backend.rows('SELECT STATUS, OBSERVACAO FROM COMPRAS_NOTAS'), [{ STATUS: 'CANCELADA', OBSERVACAO: 'Mercadoria devolvida' }]);
    assert.deepEqual(backend.rows("SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE DESCRICAO IN ('REFRIGERANTE LATA', 'BISCOITO RECHEADO', 'SUCO DE UVA 1L')")
      .map((r) => r.ESTOQUE_ATUAL), [0, 0, 0]);
    assert.equal(backend.count('MOVIMENTACOES_ESTOQUE', "WHERE TIPO_MOVIMENTO = 'ESTORNO_COMPRA'"), 3);
    await waitUntil(async () => (await cells('#purchase-rows'))[0]?.[6] === 'CANCELADA', { message: 'the cancelled row' });
    assert.equal(await f.$$eval('#purchase-rows [data-action="cancel"]', (l) => l.length), 0);
    await g.screenshot('gestao-compras-historico');
  });

  // Picking the unit product sold by the box brings its factor: 2 boxes enter
  // as 24 units at the unit cost, and the product keeps its factor.
  test('a product picked on the preview brings its own conversion factor', async (t) => {
    sql(`INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, CUSTO_MEDIO, ESTOQUE_ATUAL, UNIDADE_SAIDA, FATOR_CONVERSAO)
  VALUES ('GUARANA 350ML UNIDADE', 'Produto', 4.00, 2.40, 2.40, 6, 'UN', 12);`);
    const [{ ID: unit }] = backend.rows("SELECT ID FROM ESTOQUE WHERE DESCRICAO = 'GUARANA 350ML UNIDADE'");
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('compras-xml');
    const f = g.frame;
    await f.click('#purchase-tab-import');
    await f.setInputFiles('#purchase-xml-file', { name: 'nfe-7703.xml', mimeType: 'text/xml', buffer: Buffer.from(BOX_NFE) });
    await waitUntil(async () => (await g.text('#purchase-parse-status')) === 'XML carregado: NF-e 7703 (1 itens)', { message: 'the preview' });
    const line = '#purchase-preview-items tr[data-item="0"]';
    assert.equal(await f.inputValue(`${line} .purchase-factor`), '1');
    await f.selectOption(`${line} .purchase-product`, String(unit));
    assert.equal(await f.inputValue(`${line} .purchase-factor`), '12');
    assert.equal(await g.text(`${line} .purchase-qty`), '24');
    assert.equal(await g.text(`${line} .purchase-cost`), '2,5000');
    await f.click('#btn-purchase-import');
    await waitUntil(() => backend.count('COMPRAS_NOTAS', `WHERE CHAVE_ACESSO = '${BOX_KEY}'`) === 1, { message: 'the purchase' });
    const [{ ID: purchase }] = backend.rows(`SELECT ID FROM COMPRAS_NOTAS WHERE CHAVE_ACESSO = '${BOX_KEY}'`);
    await g.waitToast(`Compra #${purchase} importada: 0 produto(s) criado(s), 1 atualizado(s), 1 conta(s) a pagar.`);
    assert.deepEqual(backend.rows(`SELECT ID_PRODUTO, FATOR_CONVERSAO, QTD_ESTOQUE, CUSTO_FINAL_UNIT FROM COMPRAS_ITENS WHERE ID_COMPRA = ${purchase}`),
      [{ ID_PRODUTO: unit, FATOR_CONVERSAO: 12, QTD_ESTOQUE: 24, CUSTO_FINAL_UNIT: 2.5 }]);
    // 6 at 2.40 and 24 at 2.50.
    assert.deepEqual(backend.rows(`SELECT ESTOQUE_ATUAL, FATOR_CONVERSAO, CUSTO_MEDIO FROM ESTOQUE WHERE ID = ${unit}`),
      [{ ESTOQUE_ATUAL: 30, FATOR_CONVERSAO: 12, CUSTO_MEDIO: 2.48 }]);
  });

  // A browser in English reads a number input its own way ("9,49" as 949):
  // the price fields are text fields read by the Brazilian reader, so the
  // same typing stores 9,49 in the purchase entry and in the product form.
  test('"9,49" typed as a new product\'s price in an English browser stores 9.49, in the purchase entry and in the product form', async (t) => {
    const english = await launchBrowser({ lang: 'en-US' });
    t.after(() => english.close());
    const g = await openGestaoAs(t, english, backend, ADMIN_LOGIN);
    assert.equal(await g.frame.evaluate(() => navigator.language), 'en-US');
    await g.open('compras-xml');
    const f = g.frame;
    await f.click('#purchase-tab-import');
    await f.setInputFiles('#purchase-xml-file', { name: 'nfe-7704.xml', mimeType: 'text/xml', buffer: Buffer.from(EN_NFE) });
    await waitUntil(async () => (await g.text('#purchase-parse-status')) === 'XML carregado: NF-e 7704 (1 itens)', { message: 'the preview' });
    const price = '#purchase-preview-items tr[data-item="0"] .purchase-price';
    assert.equal(await f.$eval(price, (i) => i.type), 'text');
    // A text the reader cannot read is refused at the field, nothing imported.
    await f.fill(price, '9,4,9');
    await f.click('#btn-purchase-import');
    await g.waitToast('Item 1: Valor inválido. Use o formato 1.234,56.');
    assert.equal(backend.count('COMPRAS_NOTAS', `WHERE CHAVE_ACESSO = '${EN_KEY}'`), 0);
    await f.fill(price, '9,49');
    await f.click('#btn-purchase-import');
    await waitUntil(async () => (await g.toasts()).some((x) => /^Compra #\d+ importada: 1 produto\(s\) criado\(s\)/.test(x)), { message: 'the import' });
    assert.deepEqual(backend.rows("SELECT PRECO_VENDA FROM ESTOQUE WHERE DESCRICAO = 'BANANA PRATA KG'"), [{ PRECO_VENDA: 9.49 }]);

    await g.open('produtos');
    await waitUntil(() => g.callsOf('db-get-products').some((c) => c.reply), { message: 'the product list' });
    await f.click('#btn-new-product');
    await waitUntil(() => f.$eval('#product-modal', (m) => !m.hidden), { message: 'the product dialog' });
    await f.fill('#product-descricao', 'Banana Nanica kg');
    await f.click('#product-modal [data-product-tab="comercial"]');
    await f.fill('#product-preco-venda', '9,49');
    await f.click('#btn-product-save');
    await g.waitToast('Produto/serviço e dados fiscais salvos com sucesso!');
    assert.deepEqual(backend.rows("SELECT PRECO_VENDA FROM ESTOQUE WHERE DESCRICAO = 'Banana Nanica kg'"), [{ PRECO_VENDA: 9.49 }]);
    await g.screenshot('gestao-english-browser-price');
  });
});
