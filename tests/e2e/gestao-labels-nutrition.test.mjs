// Product labels, nutrition tables and the scales' load files in the back
// office, on the real program, a database of its own and a private CUPS
// scheduler whose raw queue delivers to a capture listener here. Every call
// goes to the program; rows are read back with isql, the load files from the
// documents folder the program was given.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, spyOnPrints } from './support/browser.mjs';
import { cupsMissing, captureListener, privateCups } from './support/cups.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const noCups = cupsMissing();
const MANAGER = Object.freeze({ nome: 'Gerente', senha: 'gerente1' });

// The ZPL shelf label the seed template prints for the notebook.
const NOTEBOOK_LABEL = '^XA\n^PW320\n^LL200\n^FO12,10^A0N,22,22^FDCaderno^FS\n^FO12,38^BY2,2,50^BCN,50,Y,N,N^FD7891000100103^FS\n' +
  '^FO12,125^A0N,30,30^FDR$ 12,50^FS\n^FO180,132^A0N,18,18^FD^FS\n^XZ\n';

describe('labels, nutrition and scale files on the real back end', { skip: noDatabase || noCups || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let cups;
  let labels;
  let work;
  const sql = (script) => runScript(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);
  const labelPrinter = (name) => sql(name
    ? `UPDATE OR INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('IMPRESSORA_ETIQUETAS', '${name}') MATCHING (CHAVE);`
    : "DELETE FROM CONFIGURACOES WHERE CHAVE = 'IMPRESSORA_ETIQUETAS';");

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-labels-'));
    cups = await privateCups();
    labels = await captureListener();
    cups.addRawQueue('etiquetas', labels.port, 'Zebra do balcão');
    backend = await gestaoBackend('labels', { env: { ...cups.env, XDG_DOCUMENTS_DIR: path.join(work, 'docs') } });
    await backend.shell.ipc('login', { nome: ADMIN_LOGIN.nome, senha: ADMIN_LOGIN.senha });
    const r = await backend.shell.ipc('db-get-products', {});
    assert.ok(r.ok, JSON.stringify(r));
    sql(`INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, ATIVO)
  VALUES (10, 'Caderno', 'Produto', 12.50, 6.00, 30, 'UN', '7891000100103', 1);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, EH_PESAVEL, ATIVO)
  VALUES (11, 'Queijo Minas Frescal', 'Produto', 45.90, 20.00, 8, 'KG', 1, 1);`);
    await backend.createUser({
      nome: MANAGER.nome, senha: MANAGER.senha, privilegio: 'Operador', permCadastro: false, permFinanceiro: false, permRelatorios: false, permConfig: false,
      permissoes: { gestao: { cadastros: { cadastros_avancados: true } } },
    });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await labels?.close();
    await cups?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  async function pickProduct(g, input, name) {
    await g.frame.fill(input, name);
    await waitUntil(() => g.frame.$$eval(`${input} ~ .qv-picker-list li[data-id]`, (l) => l.length > 0).catch(() => false),
      { message: `the product ${name} offered` });
    await g.frame.press(input, 'Enter');
  }

  test('a manager prints three notebook labels to the label printer, then an A4 sheet without one', async (t) => {
    const g = await openGestaoAs(t, browser, backend, MANAGER, { initScripts: [[spyOnPrints]] });
    const f = g.frame;
    assert.ok((await g.pills('cadastros-avancados')).includes('etiquetas'));
    await g.open('etiquetas');
    // The reply is recorded as it leaves the program; the page fills the list a moment later.
    await waitUntil(() => g.callsOf('labels-templates-list').some((c) => c.reply), { message: 'the templates' });
    const options = await waitUntil(async () => {
      const texts = await f.$$eval('#lbl-template option', (os) => os.map((o) => o.textContent));
      return texts.length > 0 ? texts : null;
    }, { message: 'the template list drawn' });
    assert.deepEqual(options, [
      'Etiqueta Endereçamento Cliente/Fornecedor (A4) — CLIENTE / A4_HTML (padrão)',
      'Etiqueta Ordem de Serviço 60x40mm (ZPL) — OS / ZPL (padrão)',
      'Produto Gôndola 40x25mm (Zebra ZPL) — PRODUTO / ZPL (padrão)',
      'Produto Gôndola 40x25mm (Argox PPLA) — PRODUTO / PPLA',
      'Produto Folha A4 (Pimaco 3 Colunas) — PRODUTO / A4_HTML',
    ]);
    const zpl = backend.rows("SELECT ID FROM ETIQUETA_MODELOS WHERE NOME = 'Produto Gôndola 40x25mm (Zebra ZPL)'")[0].ID;
    assert.equal(await g.value('#lbl-template'), String(zpl));

    // No product yet: refused here, nothing sent.
    await g.click('#btn-lbl-print');
    await g.waitToast('Selecione um produto.');
    assert.equal(g.callsOf('labels-print').length, 0);

    labelPrinter('etiquetas');
    await pickProduct(g, '#lbl-product', 'Caderno');
    // The count is a whole number in a text field: a decimal or too many is refused, nothing printed.
    assert.deepEqual(await f.$eval('#lbl-copias', (e) => [e.type, e.inputMode]), ['text', 'numeric']);
    for (const bad of ['2,5', '501']) {
      await f.fill('#lbl-copias', bad);
      await g.click('#btn-lbl-print');
      await g.waitToast('Cópias: use um número inteiro de 1 a 500.');
    }
    assert.equal(g.callsOf('labels-print').length, 0);
    await f.fill('#lbl-copias', ' 3 ');
    await g.click('#btn-lbl-print');
    await g.waitToast("Etiqueta(s) enviada(s) em ZPL para 'etiquetas'.");
    await waitUntil(() => labels.jobs.length === 1, { message: 'the label job' });
    assert.equal(labels.jobs[0].toString('latin1'), NOTEBOOK_LABEL.repeat(3));
    const sent = g.callsOf('labels-print').at(-1);
    assert.deepEqual(sent.data, { templateId: zpl, tipo: 'PRODUTO',
      itens: [{ ID: 10, DESCRICAO: 'Caderno', CODIGO_BARRAS: '7891000100103', PRECO_VENDA: 12.5, copias: 3 }] });
    assert.equal(sent.reply.ok.bytesSent, NOTEBOOK_LABEL.length * 3);

    // Without a label printer the A4 preview is printed, once, from the page.
    labelPrinter(null);
    labels.clear();
    await f.fill('#lbl-copias', '1');
    await g.click('#btn-lbl-print');
    await g.waitToast('Nenhuma etiquetadora configurada. Pré-visualização A4 gerada.');
    const prints = await waitUntil(async () => {
      const p = await f.evaluate(() => window.__prints.map((x) => x.html));
      return p.length ? p : null;
    }, { message: 'the A4 sheet printed' });
    assert.equal(prints.length, 1);
    assert.match(prints[0], /<title>Etiquetas Quintavelor<\/title>/);
    assert.match(prints[0], /<div class="lbl-price">R\$ 12,50<\/div>/);
    assert.equal(await g.text('#lbl-raw-preview'), NOTEBOOK_LABEL.trim());
    assert.equal(labels.jobs.length, 0);
    assert.deepEqual(await g.violations(), []);
  });

  test('the product form prints its label with the product template by default', async (t) => {
    labelPrinter('etiquetas');
    labels.clear();
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await g.open('produtos');
    await waitUntil(() => f.$$eval('#products-body tr[data-id="10"]', (r) => r.length === 1), { message: 'the notebook listed' });
    await f.click('#products-body tr[data-id="10"] [data-action="edit"]');
    await waitUntil(async () => (await g.shown('#product-modal')) && (await g.value('#product-id')) === '10', { message: 'the notebook open' });
    await g.click('#btn-product-print-label');
    await g.waitToast("Etiqueta(s) enviada(s) em ZPL para 'etiquetas'.");
    await waitUntil(() => labels.jobs.length === 1, { message: 'the label job' });
    assert.equal(labels.jobs[0].toString('latin1'), NOTEBOOK_LABEL);
    const call = g.callsOf('handle-print-label').at(-1);
    assert.equal(call.data.descricao, 'Caderno');
    assert.equal(call.data.codigo_barras, '7891000100103');
    assert.equal(call.data.unidade_saida, 'UN');
    labelPrinter(null);
  });

  test('"Nutrição & Balanças": a table saved and loaded back, then the Toledo load files', async (t) => {
    const g = await openGestaoAs(t, browser, backend, MANAGER);
    const f = g.frame;
    await g.open('nutricao-balancas');
    await waitUntil(() => g.shown('#nut-card'), { message: 'the nutrition card' });

    await g.click('#btn-nut-save');
    await g.waitToast('Selecione um produto.');
    assert.equal(g.callsOf('nutrition-save').length, 0);

    await pickProduct(g, '#nut-product', 'Queijo');
    await g.click('#btn-nut-load');
    await g.waitToast('Nenhuma tabela nutricional salva para este produto ainda.');
    await f.fill('#nut-porcao', '30g');
    await f.fill('#nut-dias', '7');
    await f.fill('#nut-energia', '98');
    await f.fill('#nut-carb', '0,9');
    await f.fill('#nut-prot', '5,1');
    await f.fill('#nut-gord', '8');
    await f.fill('#nut-gord-sat', '5,2');
    await f.fill('#nut-sodio', '170');
    await f.check('#nut-alto-gord');
    await f.fill('#nut-info', ' Contém lactose. ');
    // A value the reader cannot read is refused at its field, not saved as 0.
    await f.fill('#nut-sodio', '1,7,0');
    await g.click('#btn-nut-save');
    await g.waitToast('Quantidade inválida.');
    assert.equal(g.callsOf('nutrition-save').length, 0);
    await f.fill('#nut-sodio', '170');
    // The scales hold three digits of shelf life: more, or a decimal, is refused in words.
    for (const bad of ['1.000', '7,5']) {
      await f.fill('#nut-dias', bad);
      await g.click('#btn-nut-save');
      await g.waitToast('Dias Validade: use um número inteiro de 0 a 999.');
    }
    assert.equal(g.callsOf('nutrition-save').length, 0);
    await f.fill('#nut-dias', '7');
    await g.click('#btn-nut-save');
    await g.waitToast('Tabela nutricional salva!');
    assert.deepEqual(g.callsOf('nutrition-save').at(-1).data, {
      productId: 11, porcaoDesc: '30g', diasValidade: 7, valorEnergetico: 98, carboidratos: 0.9, proteinas: 5.1,
      gordurasTotais: 8, gordurasSat: 5.2, acucaresAdic: 0, sodio: 170, informacaoExtra: 'Contém lactose.',
      altoAcucar: false, altoGorduraSat: true, altoSodio: false,
    });
    assert.deepEqual(backend.rows('SELECT ID_PRODUTO, PADRAO, PORCAO_DESC, DIAS_VALIDADE, CARBOIDRATOS, SODIO, ALTO_GORDURA_SAT, PORCAO_GRAMAS FROM NUTRICIONAL_TABELAS'),
      [{ ID_PRODUTO: 11, PADRAO: 'RDC429', PORCAO_DESC: '30g', DIAS_VALIDADE: 7, CARBOIDRATOS: 0.9, SODIO: 170, ALTO_GORDURA_SAT: 1, PORCAO_GRAMAS: 0 }]);

    // Loaded back into a cleared card.
    for (const id of ['#nut-porcao', '#nut-dias', '#nut-carb', '#nut-sodio', '#nut-info']) await f.fill(id, '');
    await f.uncheck('#nut-alto-gord');
    await g.click('#btn-nut-load');
    await g.waitToast('Tabela nutricional carregada.');
    assert.equal(await g.value('#nut-porcao'), '30g');
    assert.equal(await g.value('#nut-dias'), '7');
    assert.equal(await g.value('#nut-carb'), '0,90');
    assert.equal(await g.value('#nut-sodio'), '170');
    assert.equal(await g.value('#nut-info'), 'Contém lactose.');
    assert.equal(await f.$eval('#nut-alto-gord', (c) => c.checked), true);

    // The load files of a Toledo scale: only the weighable cheese.
    assert.equal(await g.value('#scale-marca'), 'TOLEDO');
    await g.click('#btn-scale-export');
    await g.waitToast('Arquivos de balança gerados!');
    const folder = path.join(work, 'docs', 'Quintavelor', 'Balancas');
    const items = path.join(folder, 'ITENSMGV.TXT');
    const nutri = path.join(folder, 'INFNUTRI.TXT');
    assert.equal(await g.text('#scale-result'), ['Exportado com sucesso (1 produto(s))!', items, nutri].join('\n'));
    assert.deepEqual(g.callsOf('scales-export-files').at(-1).data, { marca: 'TOLEDO', apenasPesaveis: true });
    assert.equal(readFileSync(items, 'latin1'), `010000011004590007Queijo Minas Frescal${' '.repeat(30)}\r\n`);
    assert.equal(readFileSync(nutri, 'latin1'), 'N00001100000009800090051008000520000000001700|010\r\n');
    assert.deepEqual(await g.violations(), []);
  });
});
