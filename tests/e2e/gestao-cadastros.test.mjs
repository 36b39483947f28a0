// The customers, suppliers, stock and composition screens of the back office
// on the real program and a database of its own (one for the whole file):
// every call goes to the program, the rows are read back with isql, and each
// walk leaves a screenshot at 1366 x 768. The only call a test touches is the
// CSV export's, whose save dialog it answers (see exportTo).

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const CADERNO = '7891000200108';

describe('back office registers and stock on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let documents;
  const sql = (script) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);

  before(async () => {
    browser = await launchBrowser();
    documents = mkdtempSync(path.join(os.tmpdir(), 'qv-docs-'));
    backend = await gestaoBackend('gcad', { env: { XDG_DOCUMENTS_DIR: documents } });
    await backend.login(ADMIN_LOGIN);
    // The goods and people the walks below use; each walk reads back only its own.
    sql(`INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL, NOME_FANTASIA) VALUES (300, 'Distribuidora Beta Ltda', 'Distribuidora Beta');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, ID_FORNECEDOR)
  VALUES (100, 'Caderno; 10 matérias', 'Produto', 20.00, 10.50, 50, 'UN', '${CADERNO}', 300);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, ID_FORNECEDOR)
  VALUES (101, 'Borracha "Macia" <i>branca</i>', 'Produto', 3.00, 2.00, 20, 'UN', 300);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, CUSTO_MEDIO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (200, 'Caneta Azul', 'Produto', 15.00, 10.00, 10.00, 30, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (201, 'Papel A4', 'Produto', 30.00, 20.00, 40, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, ESTOQUE_MINIMO, ESTOQUE_IDEAL, UNIDADE_SAIDA)
  VALUES (202, 'Grampo 26/6', 'Produto', 8.00, 4.00, 2, 5, 12, 'CX');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (400, 'Kit Escolar', 'Produto', 25.00, 0, 0, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (401, 'Lápis HB', 'Produto', 2.00, 1.00, 100, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (402, 'Régua 30 cm', 'Produto', 5.00, 2.50, 50, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (410, 'Peça de Tecido', 'Produto', 0, 5.00, 100, 'M');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (411, 'Retalho Grande', 'Produto', 0, 0, 0, 'M');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA)
  VALUES (412, 'Retalho Pequeno', 'Produto', 0, 0, 0, 'M');
INSERT INTO CLIENTES (ID, NOME, CPF_CNPJ, CONTATO) VALUES (50, 'Padaria Bela Vista', '222.333.444-05', '(11) 5555-6666');
INSERT INTO CLIENTES (ID, NOME) VALUES (51, 'Cliente Sem Compras');`);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    if (documents) rmSync(documents, { recursive: true, force: true });
  });

  // The CSV export's save dialog is the desktop's own window, which a
  // headless run has none of: the test answers it as the desktop would, by
  // adding the chosen file to the call, and the program writes the file.
  function exportTo(file) {
    mkdirSync(path.dirname(file), { recursive: true });
    return { 'export-report-csv': (data) => backend.shell.ipc('export-report-csv', { ...data, filePath: file }) };
  }

  // The back office as the administrator, on the sub-tab or pill `id`.
  async function openOn(t, id, replies = {}) {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN, { replies });
    await g.open(id);
    const f = g.frame;
    g.fill = (selector, value) => f.fill(selector, value);
    g.press = (selector, key) => f.press(selector, key);
    g.key = (k) => g.page.keyboard.press(k);
    // A dialog is fixed to the window: it has no offset parent to test.
    g.modal = (id) => f.$eval(`#${id}`, (e) => !e.hidden).catch(() => false);
    g.cells = (selector) => f.$$eval(`${selector} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
    g.waitText = (selector, expected, message) =>
      waitUntil(async () => (await g.text(selector).catch(() => null)) === expected, { message: message || `${selector}: ${expected}` });
    g.confirm = async (text) => {
      await waitUntil(() => g.modal('gestao-confirm-modal'), { message: 'the question' });
      if (text !== undefined) assert.equal(await g.text('#gestao-confirm-text'), text);
      await f.click('#gestao-confirm-yes');
    };
    // Types a product in a picker and takes the first suggestion with Enter.
    g.pick = async (selector, term) => {
      await f.fill(selector, term);
      await waitUntil(() => f.$$eval(`${selector} ~ .qv-picker-list:not([hidden]) li[data-id] strong`,
        (l, t) => l.some((x) => x.textContent.includes(t)), term), { message: `the suggestion of ${term}` });
      await f.press(selector, 'Enter');
    };
    return g;
  }

  describe('customers', () => {
    test('the customer road: typed, found three ways, a phone edit that keeps the rest, the duplicate, a custom field', async (t) => {
      const field = await backend.shell.ipc('catalog-custom-fields-save', { entidade: 'CLIENTE', nome: 'Ramo de atividade', tipo: 'TEXTO' });
      assert.equal(field.ok?.success, true, JSON.stringify(field));
      const g = await openOn(t, 'clientes');
      const f = g.frame;
      await waitUntil(() => g.shown('#customer-table'), { message: 'the customer list' });

      await f.click('#btn-customer-add');
      await waitUntil(() => g.modal('customer-modal'), { message: 'the customer dialog' });
      assert.equal(await g.text('#customer-modal-title'), 'Novo Cliente');
      assert.equal(await f.evaluate(() => document.activeElement.id), 'customer-nome');
      await g.fill('#customer-nome', 'Mercearia São João');
      await g.fill('#customer-cpf_cnpj', '11.222.333/0001-81');
      await g.fill('#customer-contato', '(11) 3333-4444');
      await g.fill('#customer-cep', '01310-100');
      await g.fill('#customer-endereco', 'Av. Paulista');
      await g.fill('#customer-numero', '1000');
      await g.fill('#customer-bairro', 'Bela Vista');
      await g.fill('#customer-cidade', 'São Paulo');
      await g.fill('#customer-estado', 'sp');
      await g.fill('#customer-limite_credito', '500,00');
      await f.selectOption('#customer-id_vendedor', { label: ADMIN_LOGIN.nome });
      await waitUntil(() => f.$('#customer-custom-' + field.ok.id), { message: 'the custom field' });
      await g.fill('#customer-custom-' + field.ok.id, 'Varejo <b>alimentar</b>');
      // The birth date is typed dd/mm/aaaa; a day that does not exist, or a
      // credit limit of three decimals, saves nothing.
      for (const [box, typed, refused] of [
        ['#customer-data_nascimento', '31/02/1990', 'Data de nascimento: Data inválida. Use o formato dd/mm/aaaa.'],
        ['#customer-limite_credito', '500,001', 'Limite de crédito: Use até 2 casas decimais.'],
      ]) {
        const kept = await g.value(box);
        await g.fill(box, typed);
        await g.press('#customer-cidade', 'Enter');
        await g.waitText('#customer-form-message', refused);
        await g.fill(box, kept);
      }
      assert.equal(g.callsOf('db-create-customer').length, 0);
      await g.fill('#customer-data_nascimento', '15/03/1990');
      await g.screenshot('gestao-clientes-dialogo');
      // Enter in a field saves, as the dialog's keys say.
      await g.press('#customer-cidade', 'Enter');
      await g.waitToast('Cliente salvo com sucesso!');
      assert.equal(await g.modal('customer-modal'), false);

      const stored = () => backend.rows(`SELECT ID, NOME, CPF_CNPJ, CONTATO, EMAIL, ENDERECO, NUMERO, BAIRRO, CIDADE, ESTADO, CEP, LIMITE_CREDITO,
        ID_VENDEDOR, ATIVO, SITUACAO, IND_IE_DEST, CONSUMIDOR_FINAL, FIDELIDADE, PAIS_NOME, PAIS_BACEN, TELEFONE, DIA_DE_ACERTO
        FROM CLIENTES WHERE NOME = 'Mercearia São João'`);
      const [row] = stored();
      const adminId = backend.rows(`SELECT ID FROM USUARIOS WHERE NOME = '${ADMIN_LOGIN.nome}'`)[0].ID;
      assert.deepEqual(row, {
        ID: row.ID, NOME: 'Mercearia São João', CPF_CNPJ: '11.222.333/0001-81', CONTATO: '(11) 3333-4444', EMAIL: null,
        ENDERECO: 'Av. Paulista', NUMERO: 1000, BAIRRO: 'Bela Vista', CIDADE: 'São Paulo', ESTADO: 'SP', CEP: '01310-100',
        LIMITE_CREDITO: 500, ID_VENDEDOR: adminId, ATIVO: 1, SITUACAO: 'ATIVO', IND_IE_DEST: 9, CONSUMIDOR_FINAL: 1, FIDELIDADE: 1,
        PAIS_NOME: 'BRASIL', PAIS_BACEN: 1058, TELEFONE: null, DIA_DE_ACERTO: 0,
      });
      assert.deepEqual(backend.rows(`SELECT VALOR FROM CAMPOS_PERS_VALORES WHERE ID_REGISTRO = ${row.ID} AND ID_CAMPO = ${field.ok.id}`),
        [{ VALOR: 'Varejo <b>alimentar</b>' }]);
      assert.equal(backend.rows(`SELECT CAST(DATA_NASCIMENTO AS VARCHAR(10)) AS D FROM CLIENTES WHERE ID = ${row.ID}`)[0].D, '1990-03-15');

      // Found by the name without accents, by a word of it, and by the document as typed.
      for (const term of ['sao joao', 'mercearia', '11.222.333/0001-81']) {
        await g.fill('#customer-search', term);
        await waitUntil(async () => {
          const r = await g.cells('#customer-rows');
          return r.length === 1 && r[0][1] === 'Mercearia São João';
        }, { message: `found by ${term}` });
      }
      await g.fill('#customer-search', 'não existe');
      await waitUntil(async () => (await g.cells('#customer-rows'))[0]?.[0] === 'Nenhum cliente encontrado.', { message: 'nothing found' });
      await g.fill('#customer-search', '');
      await waitUntil(async () => (await g.cells('#customer-rows')).length === 3, { message: 'the whole list' });

      // A phone edit: every other column stays as it was.
      await g.fill('#customer-search', 'mercearia');
      await waitUntil(async () => (await g.cells('#customer-rows')).length === 1, { message: 'the customer to edit' });
      const before = backend.rows(`SELECT * FROM CLIENTES WHERE ID = ${row.ID}`)[0];
      await f.click('#customer-rows [data-action="edit"]');
      await waitUntil(() => g.modal('customer-modal'), { message: 'the edit dialog' });
      assert.equal(await g.text('#customer-modal-title'), 'Editar Cliente');
      assert.equal(await g.value('#customer-limite_credito'), '500,00');
      assert.equal(await g.value('#customer-custom-' + field.ok.id), 'Varejo <b>alimentar</b>');
      assert.equal(await g.value('#customer-data_nascimento'), '15/03/1990');
      await g.fill('#customer-contato', '(11) 99999-0000');
      await f.click('#btn-customer-save');
      // The dialog closes once the customer and its custom values are written.
      await waitUntil(async () => !(await g.modal('customer-modal')), { message: 'the saved edit' });
      const afterEdit = backend.rows(`SELECT * FROM CLIENTES WHERE ID = ${row.ID}`)[0];
      assert.deepEqual(afterEdit, { ...before, CONTATO: '(11) 99999-0000' });

      // A photo shows only as an image data URL; anything else in the column is no picture.
      const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
      for (const [url, shown] of [[PNG, true], ['https://exemplo.invalid/foto.png', false]]) {
        sql(`UPDATE CLIENTES SET FOTO_DATA_URL = '${url}' WHERE ID = ${row.ID};`);
        // The list is read again, not the row it showed before the change.
        await g.fill('#customer-search', 'mercearia x');
        await waitUntil(async () => !(await f.$('#customer-rows [data-action="edit"]')), { message: 'no customer' });
        await g.fill('#customer-search', 'mercearia');
        await waitUntil(async () => (await g.cells('#customer-rows')).length === 1, { message: 'the customer again' });
        await f.click('#customer-rows [data-action="edit"]');
        await waitUntil(() => g.modal('customer-modal'), { message: 'the dialog with the photo' });
        assert.deepEqual(await f.$eval('#customer-photo', (i) => [!i.hidden, i.getAttribute('src')]), [shown, shown ? url : null], url);
        await g.key('Escape');
      }

      // A second customer with that CNPJ is stopped before anything is written.
      await f.click('#btn-customer-add');
      await waitUntil(() => g.modal('customer-modal'), { message: 'the second dialog' });
      await g.fill('#customer-nome', 'Outra Mercearia');
      await g.fill('#customer-cpf_cnpj', '11222333000181');
      await f.click('#btn-customer-save');
      await g.waitText('#customer-form-message', 'Já existe um cliente com este CPF/CNPJ ou telefone.');
      await g.screenshot('gestao-clientes-duplicado');
      assert.equal(backend.count('CLIENTES', "WHERE NOME LIKE '%Mercearia%'"), 1);
      await g.key('Escape');
      assert.equal(await g.modal('customer-modal'), false);
      assert.deepEqual(await g.violations(), []);
      assert.deepEqual(await g.alerts(), []);
      await g.screenshot('gestao-clientes');
    });

    test('on account: sold in three instalments at the point of sale, its history, the refused delete, the inactivation; an unsold customer deleted', async (t) => {
      const g = await openOn(t, 'clientes');
      // The sale at the counter, in the same shell page.
      await g.page.evaluate(() => window.switchModule('pdv'));
      const pdv = await waitUntil(() => g.page.frames().find((fr) => fr.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
      await pdv.waitForLoadState('load');
      const text = (selector) => pdv.$eval(selector, (e) => e.textContent.trim());
      const open = (id) => pdv.$eval(`#${id}`, (e) => !e.hidden);
      await waitUntil(async () => /CAIXA/.test(await text('#cash-status')), { message: 'the cash status' });
      await pdv.click('#btn-open-cash');
      await pdv.fill('#cash-open-value', '50,00');
      await pdv.press('#cash-open-value', 'Enter');
      await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });
      await pdv.fill('#product-search', '2*' + CADERNO);
      await pdv.press('#product-search', 'Enter');
      await waitUntil(async () => (await text('#total-value')) === 'R$ 40,00', { message: 'two notebooks' });
      await g.key('F1');
      await waitUntil(() => open('client-search-modal'), { message: 'the customer search' });
      await pdv.fill('#client-search-input', 'Padaria');
      await waitUntil(() => pdv.$$eval('#client-search-results li', (l) => l.length === 1), { message: 'the customer' });
      await pdv.press('#client-search-input', 'Enter');
      await waitUntil(async () => (await text('#customer-name')) === 'Padaria Bela Vista', { message: 'the customer on the sale' });
      await g.key('F4');
      await waitUntil(() => open('payment-modal'), { message: 'the payment dialog' });
      await pdv.fill('#pay-aprazo', '40,00');
      await pdv.press('#pay-aprazo', 'Enter');
      await waitUntil(() => pdv.$('#finance-count'), { message: 'the conditions on account' });
      await pdv.fill('#finance-count', '3');
      await pdv.fill('#finance-interval', '30');
      await pdv.press('#finance-count', 'Enter');
      await waitUntil(() => open('post-sale-modal'), { message: 'the sale on account' });
      const sale = Number(await text('#post-sale-id'));
      await g.key('Escape');
      const instalments = backend.rows(`SELECT VALOR_TOTAL, CAST(DATA_VENCIMENTO AS VARCHAR(10)) AS DUE FROM CONTAS_RECEBER
        WHERE ID_CLIENTE = 50 AND ID_VENDA = ${sale} ORDER BY PARCELA_NUMERO`);
      assert.equal(instalments.length, 3, JSON.stringify(instalments));
      assert.equal(Math.round(instalments.reduce((a, r) => a + r.VALOR_TOTAL, 0) * 100), 4000);

      // Back in the back office: the history lists the sale and the instalments.
      await g.page.evaluate(() => window.switchModule('gestao'));
      await g.fill('#customer-search', 'Padaria');
      await waitUntil(async () => (await g.cells('#customer-rows')).length === 1 && (await g.cells('#customer-rows'))[0][1] === 'Padaria Bela Vista',
        { message: 'the customer found' });
      // Two service orders of the customer, as fixture rows: the history lists them from the program.
      sql("INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, EQUIPAMENTO, STATUS, VALOR_TOTAL, DATA_ENTRADA) VALUES (7001, 50, 'Forno', 'Na fila', 120.5, '2024-03-05 10:00:00');\n" +
        "INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, EQUIPAMENTO, STATUS, VALOR_TOTAL, DATA_ENTRADA, DATA_SAIDA) VALUES (7002, 50, 'Balanca', 'Finalizada', 30, '2024-04-01 09:00:00', '2024-04-02 09:00:00');");
      await g.frame.click('#customer-rows [data-action="history"]');
      await waitUntil(async () => (await g.cells('#customer-history-rows')).length === 4, { message: 'the history' });
      await waitUntil(async () => (await g.cells('#customer-history-os-rows')).length === 2, { message: 'the service orders' });
      assert.deepEqual(await g.cells('#customer-history-os-rows'), [
        ['7002', '01/04/2024', 'Balanca', 'Finalizada', 'R$ 30,00'],
        ['7001', '05/03/2024', 'Forno', 'Na fila', 'R$ 120,50'],
      ]);
      assert.equal(await g.frame.textContent('#customer-history-os-total'), 'Total em ordens de serviço: R$ 150,50');
      const history = await g.cells('#customer-history-rows');
      const dmy = (iso) => iso.split('-').reverse().join('/');
      const today = backend.rows("SELECT CAST(CURRENT_DATE AS VARCHAR(10)) AS D FROM RDB$DATABASE")[0].D;
      const expected = [...instalments.map((r) => [dmy(r.DUE), 'ABERTO']).reverse(), [dmy(today), 'Venda PDV']];
      assert.deepEqual(history.map((r) => [r[0], r[1] === 'Venda PDV' ? 'Venda PDV' : r[2]]), expected, JSON.stringify(history));
      assert.ok(history.every((r) => /^\d{2}\/\d{2}\/\d{4}$/.test(r[0]) && /^R\$ \d+,\d{2}$/.test(r[3])), JSON.stringify(history));
      assert.equal(history[3][3], 'R$ 40,00');
      await g.screenshot('gestao-clientes-historico');
      await g.key('Escape');

      // The delete is refused; the screen offers the inactivation, which
      // writes the stored fields back with only the active flag changed.
      const stored = backend.rows('SELECT * FROM CLIENTES WHERE ID = 50')[0];
      await g.frame.click('#customer-rows [data-action="delete"]');
      await g.confirm('Tem certeza que deseja excluir este cliente?');
      await g.confirm('Este cliente possui vendas ou contas registradas e não pode ser excluído. Inative-o. Deseja inativá-lo agora?');
      await g.waitToast('Cliente inativado.');
      assert.deepEqual(backend.rows('SELECT * FROM CLIENTES WHERE ID = 50'), [{ ...stored, ATIVO: 0 }]);
      assert.deepEqual([stored.NOME, stored.CPF_CNPJ, stored.CONTATO, stored.ATIVO], ['Padaria Bela Vista', '222.333.444-05', '(11) 5555-6666', 1]);
      await waitUntil(async () => (await g.cells('#customer-rows'))[0]?.[5] === 'Inativo', { message: 'listed inactive' });
      await g.frame.selectOption('#customer-status-filter', 'ativos');
      await waitUntil(async () => (await g.cells('#customer-rows'))[0]?.[0] === 'Nenhum cliente encontrado.', { message: 'not among the active' });
      await g.frame.selectOption('#customer-status-filter', 'todos');
      await g.screenshot('gestao-clientes-inativo');

      // A customer without sales goes.
      await g.fill('#customer-search', 'Sem Compras');
      await waitUntil(async () => (await g.cells('#customer-rows'))[0]?.[1] === 'Cliente Sem Compras', { message: 'the unsold customer' });
      await g.frame.click('#customer-rows [data-action="delete"]');
      await g.confirm('Tem certeza que deseja excluir este cliente?');
      await g.waitToast('Cliente excluído com sucesso!');
      assert.equal(backend.count('CLIENTES', 'WHERE ID = 51'), 0);
    });

    test('a search typed while the list reloads after a save leaves the dialog able to save the next customer', async (t) => {
      // The list's reload after the save is held back (it still goes to the
      // program, only later), so the search typed meanwhile answers first and
      // overtakes it, as a quick cashier's typing does on a busy server.
      let holdReload = false;
      const g = await openOn(t, 'clientes', {
        'db-get-customers': async () => {
          if (holdReload) await new Promise((r) => setTimeout(r, 1500));
          return undefined;
        },
      });
      const f = g.frame;
      await waitUntil(() => g.shown('#customer-table'), { message: 'the customer list' });
      const saveOne = async (name) => {
        await f.click('#btn-customer-add');
        await waitUntil(() => g.modal('customer-modal'), { message: `the dialog for ${name}` });
        await waitUntil(async () => !(await f.$eval('#btn-customer-save', (b) => b.disabled)), { message: `a save button for ${name}` });
        await g.fill('#customer-nome', name);
        await f.click('#btn-customer-save');
        await waitUntil(async () => !(await g.modal('customer-modal')), { message: `${name} saved` });
      };
      holdReload = true;
      await saveOne('Quitanda do Largo');
      await g.fill('#customer-search', 'quitanda');
      await waitUntil(async () => (await g.cells('#customer-rows'))[0]?.[1] === 'Quitanda do Largo', { message: 'the search answered first' });
      holdReload = false;
      await saveOne('Quitanda da Praça');
      assert.deepEqual(backend.rows("SELECT NOME FROM CLIENTES WHERE NOME LIKE 'Quitanda%' ORDER BY ID"),
        [{ NOME: 'Quitanda do Largo' }, { NOME: 'Quitanda da Praça' }]);
    });
  });

  describe('suppliers', () => {
    test('created, found by a piece of its CNPJ, its contact edited, deleted after the question; the table follows each step', async (t) => {
      const g = await openOn(t, 'fornecedores');
      const f = g.frame;
      const stored = () => backend.rows("SELECT RAZAO_SOCIAL, NOME_FANTASIA, CNPJ_CPF, CONTATO, EMAIL, OBSERVACAO, CIDADE FROM FORNECEDORES WHERE RAZAO_SOCIAL = 'Papelaria Alfa Ltda'");
      await f.click('#btn-supplier-add');
      await waitUntil(() => g.modal('supplier-modal'), { message: 'the supplier dialog' });
      assert.equal(await g.text('#supplier-modal-title'), 'Cadastrar Novo Fornecedor');
      await g.fill('#supplier-razao_social', 'Papelaria Alfa Ltda');
      await g.fill('#supplier-nome_fantasia', 'Alfa');
      await g.fill('#supplier-cnpj_cpf', '12.345.678/0001-95');
      await g.fill('#supplier-contato', '(11) 4444-5555');
      await g.fill('#supplier-email', 'compras@alfa.com.br');
      await g.press('#supplier-email', 'Enter');
      await g.waitToast('Fornecedor salvo com sucesso!');
      assert.deepEqual(stored(), [{ RAZAO_SOCIAL: 'Papelaria Alfa Ltda', NOME_FANTASIA: 'Alfa', CNPJ_CPF: '12.345.678/0001-95',
        CONTATO: '(11) 4444-5555', EMAIL: 'compras@alfa.com.br', OBSERVACAO: '', CIDADE: null }]);

      await g.fill('#supplier-search', '0001');
      await waitUntil(async () => {
        const r = await g.cells('#supplier-rows');
        return r.length === 1 && r[0][1] === 'Papelaria Alfa Ltda' && r[0][3] === '12.345.678/0001-95';
      }, { message: 'found by 0001' });
      await f.click('#supplier-rows [data-action="edit"]');
      await waitUntil(() => g.modal('supplier-modal'), { message: 'the edit dialog' });
      assert.equal(await g.text('#supplier-modal-title'), 'Editar Fornecedor');
      assert.equal(await g.value('#supplier-cnpj_cpf'), '12.345.678/0001-95');
      await g.fill('#supplier-contato', 'Marta (11) 97777-1234');
      await f.click('#btn-supplier-save');
      // The first save's notice may still be up: the closed dialog tells this one.
      await waitUntil(async () => !(await g.modal('supplier-modal')), { message: 'the saved edit' });
      assert.deepEqual(stored(), [{ RAZAO_SOCIAL: 'Papelaria Alfa Ltda', NOME_FANTASIA: 'Alfa', CNPJ_CPF: '12.345.678/0001-95',
        CONTATO: 'Marta (11) 97777-1234', EMAIL: 'compras@alfa.com.br', OBSERVACAO: '', CIDADE: null }]);
      await waitUntil(async () => (await g.cells('#supplier-rows'))[0]?.[4] === 'Marta (11) 97777-1234', { message: 'the edited row' });
      await g.screenshot('gestao-fornecedores');

      await f.click('#supplier-rows [data-action="delete"]');
      await g.confirm('Tem certeza que deseja excluir este fornecedor?');
      await g.waitToast('Fornecedor excluído com sucesso!');
      assert.deepEqual(stored(), []);
      await waitUntil(async () => (await g.cells('#supplier-rows'))[0]?.[0] === 'Nenhum fornecedor encontrado.', { message: 'the empty list' });
      assert.deepEqual(await g.violations(), []);
    });

    test('a list the program cannot read says so', async (t) => {
      // The program cannot be made to fail this one read without breaking
      // the database the other walks share: the failure is answered here.
      const g = await openOn(t, 'fornecedores', { 'db-get-suppliers': { err: 'falha ao obter conexão Firebird do pool: tempo esgotado' } });
      await g.waitText('#supplier-list-message', 'Falha ao carregar fornecedores.');
      // A box that is not empty searches, even when it holds only a blank (the program's answer clears the message).
      await g.fill('#supplier-search', ' ');
      await waitUntil(() => g.callsOf('db-search-suppliers').some((c) => c.data === ' ' && c.reply), { message: 'the blank search' });
      await g.waitText('#supplier-list-message', '');
    });
  });

  describe('stock', () => {
    test('alerts and manual movements: the average cost, a short note, an exit beyond the stock, then allowed below zero', async (t) => {
      const g = await openOn(t, 'alertas-estoque');
      const f = g.frame;
      await waitUntil(async () => (await g.cells('#stock-alert-rows')).some((r) => r[1] === 'Grampo 26/6'), { message: 'the alert' });
      const alert = (await g.cells('#stock-alert-rows')).find((r) => r[1] === 'Grampo 26/6');
      assert.deepEqual(alert.slice(0, 6), ['202', 'Grampo 26/6', '2', '5', '12', '10']);
      assert.equal((await g.cells('#stock-alert-rows')).some((r) => r[1] === 'Caneta Azul'), false);
      await g.screenshot('gestao-estoque-alertas');

      await f.click('#stock-view-movimentacao');
      const types = await f.$$eval('#mv-type option', (os) => os.map((o) => o.value));
      for (const reserved of ['VENDA_PDV', 'SAIDA_OS', 'CANCELAMENTO_OS', 'ESTOQUE_INICIAL', 'CANCELAMENTO_VENDA']) assert.equal(types.includes(reserved), false);
      assert.equal(await f.$eval('#mv-type option[value="PERDA_AVARIA"]', (o) => o.textContent), 'Perda / Avaria (saída)');
      const movements = (id) => backend.count('MOVIMENTACOES_ESTOQUE', `WHERE ID_PRODUTO = ${id}`);

      // 10 at 12,00 into 30 at 10,00 under the weighted average.
      await f.selectOption('#mv-type', 'ENTRADA_COMPRA');
      await f.selectOption('#mv-cost-policy', 'MEDIO');
      await g.pick('#mv-product', 'Caneta');
      assert.equal(await f.evaluate(() => document.activeElement.id), 'mv-qty');
      await g.key('1'); await g.key('0');
      await g.key('Enter');
      assert.equal(await f.evaluate(() => document.activeElement.id), 'mv-cost');
      await f.fill('#mv-cost', '12,00');
      await g.key('Enter');
      await waitUntil(async () => (await g.cells('#mv-lines'))[0]?.[0] === 'Caneta Azul', { message: 'the line' });
      await f.click('#btn-mv-save');
      await waitUntil(() => g.shown('#mv-result'), { message: 'the result' });
      assert.deepEqual((await g.cells('#mv-result-rows'))[0], ['Caneta Azul', '30', '+10', '40', '12,00', '10,50']);
      assert.deepEqual(backend.rows('SELECT ESTOQUE_ATUAL, PRECO_CUSTO, CUSTO_MEDIO FROM ESTOQUE WHERE ID = 200'),
        [{ ESTOQUE_ATUAL: 40, PRECO_CUSTO: 10.5, CUSTO_MEDIO: 10.5 }]);
      assert.deepEqual(backend.rows('SELECT TIPO_MOVIMENTO, QUANTIDADE, CUSTO_UNITARIO, ORIGEM_TIPO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = 200'),
        [{ TIPO_MOVIMENTO: 'ENTRADA_COMPRA', QUANTIDADE: 10, CUSTO_UNITARIO: 12, ORIGEM_TIPO: 'COMPRA' }]);
      // Each attempt carries an id of its own (the movement keeps no record of it).
      assert.match(g.callsOf('stock-create-movement').at(-1).data.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      await g.screenshot('gestao-estoque-entrada');

      // A loss with a note of two letters.
      await f.selectOption('#mv-type', 'PERDA_AVARIA');
      await g.pick('#mv-product', 'Papel');
      await f.fill('#mv-qty', '5');
      await g.key('Enter');
      await f.fill('#mv-note', 'ok');
      await f.click('#btn-mv-save');
      await g.waitText('#mv-message', 'Falha ao registrar movimentação: Informe uma observação/motivo com pelo menos 3 caracteres.');
      assert.equal(movements(201), 0);

      // An exit of 50 from 40: refused, nothing written; allowed below zero it leaves -10.
      await f.selectOption('#mv-type', 'AJUSTE_SAIDA');
      await f.fill('#mv-note', 'Ajuste de contagem');
      await g.pick('#mv-product', 'Papel');
      await f.fill('#mv-qty', '50');
      await g.key('Enter');
      await f.click('#btn-mv-save');
      await waitUntil(async () => /atual: 40, saída solicitada: 50/.test(await g.text('#mv-message')), { message: 'the stock refusal' });
      assert.equal(await g.text('#mv-message'), "Falha ao registrar movimentação: Estoque insuficiente para 'Papel A4' (atual: 40, saída solicitada: 50).");
      assert.deepEqual([backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 201')[0].ESTOQUE_ATUAL, movements(201)], [40, 0]);
      await g.screenshot('gestao-estoque-insuficiente');
      await f.check('#mv-allow-negative');
      await f.click('#btn-mv-save');
      await waitUntil(async () => (await g.cells('#mv-result-rows'))[0]?.[0] === 'Papel A4', { message: 'the exit below zero' });
      assert.deepEqual(backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 201'), [{ ESTOQUE_ATUAL: -10 }]);
      assert.deepEqual(backend.rows('SELECT TIPO_MOVIMENTO, QUANTIDADE, SALDO_ANTERIOR, SALDO_POSTERIOR, OBSERVACAO FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = 201'),
        [{ TIPO_MOVIMENTO: 'AJUSTE_SAIDA', QUANTIDADE: -50, SALDO_ANTERIOR: 40, SALDO_POSTERIOR: -10, OBSERVACAO: 'Ajuste de contagem' }]);
      // No request id: a double click on the button records one movement.
      await f.selectOption('#mv-type', 'BONIFICACAO');
      await g.pick('#mv-product', 'Caneta');
      await f.fill('#mv-qty', '1');
      await g.key('Enter');
      await f.dblclick('#btn-mv-save');
      await waitUntil(async () => (await g.cells('#mv-result-rows'))[0]?.[0] === 'Caneta Azul', { message: 'the bonus' });
      assert.deepEqual(backend.rows("SELECT COUNT(*) AS N, SUM(QUANTIDADE) AS Q FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = 200 AND TIPO_MOVIMENTO = 'BONIFICACAO'"),
        [{ N: 1, Q: 1 }]);
      assert.deepEqual(backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 200'), [{ ESTOQUE_ATUAL: 41 }]);
      // The staple is still an alert.
      await f.click('#stock-view-alertas');
      await waitUntil(async () => (await g.cells('#stock-alert-rows')).some((r) => r[1] === 'Grampo 26/6'), { message: 'the alerts again' });
      assert.deepEqual(await g.violations(), []);
    });

    test('inventory of one supplier: counts by keyboard, the draft and its summary, the closing, a second closing refused, a cancelled one', async (t) => {
      const g = await openOn(t, 'alertas-estoque');
      const f = g.frame;
      await f.click('#stock-view-inventario');
      await waitUntil(() => f.$$eval('#inv-supplier option', (os) => os.some((o) => o.value === '300')), { message: 'the suppliers' });
      await f.selectOption('#inv-supplier', '300');
      await f.fill('#inv-note', 'Balanço da Beta');
      await f.click('#btn-inv-create');
      await waitUntil(async () => /^Inventário #\d+ — ABERTO/.test(await g.text('#inv-title').catch(() => '')), { message: 'the open inventory' });
      const id = Number((await g.text('#inv-title')).match(/#(\d+)/)[1]);
      const lines = await g.cells('#inv-rows');
      assert.deepEqual(lines.map((r) => [r[1], r[2]]), [['Borracha "Macia" <i>branca</i>', '20'], ['Caderno; 10 matérias', '48']]);
      assert.equal(await f.$$eval('#inv-rows i', (is) => is.length), 0, 'a name with markup shows as text');
      // The first count has the focus; Enter moves to the next.
      assert.equal(await f.evaluate(() => document.activeElement.dataset.produto), '101');
      await g.key('Control+A'); await g.page.keyboard.type('17');
      await g.key('Enter');
      assert.equal(await f.evaluate(() => document.activeElement.dataset.produto), '100');
      await g.page.keyboard.type('99');
      await g.key('Escape');
      assert.equal(await f.evaluate(() => document.activeElement.value), '48', 'Esc puts back the saved count');
      await g.key('Control+A'); await g.page.keyboard.type('50');
      await g.key('Enter');
      assert.equal(await f.evaluate(() => document.activeElement.id), 'btn-inv-save');
      await g.key('Enter');
      await waitUntil(async () => (await g.toasts()).some((x) => x.startsWith('Rascunho salvo')), { message: 'the draft' });
      const summary = (await backend.shell.ipc('stock-inventory-get', { id })).ok.resumo;
      assert.deepEqual([summary.sobrasUnidades, summary.faltasUnidades, summary.impactoFinanceiro], [2, 3, 15]);
      assert.deepEqual([await g.text('#inv-sobras'), await g.text('#inv-faltas'), await g.text('#inv-impacto')], ['2', '3', 'R$ 15,00']);
      await g.screenshot('gestao-inventario-rascunho');

      // The stock as a CSV, cells as shown.
      const file = path.join(documents, 'Quintavelor', `inventario-${id}.csv`);
      const g2 = await openOn(t, 'alertas-estoque', exportTo(file));
      await g2.frame.click('#stock-view-inventario');
      await waitUntil(() => g2.frame.$(`#inv-list-rows button[data-id="${id}"]`), { message: 'the list' });
      await g2.frame.click(`#inv-list-rows button[data-id="${id}"]`);
      await waitUntil(async () => (await g2.cells('#inv-rows')).length === 2, { message: 'the inventory lines' });
      await g2.frame.click('#btn-inv-export');
      await g2.waitToast('Planilha CSV exportada (2 linhas).');
      const csv = readFileSync(file);
      assert.deepEqual([...csv.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      const body = csv.subarray(3).toString('utf8');
      assert.equal(body.split('\r\n')[0], 'Código;Produto;Estoque Sistema;Contado;Diferença;Custo Unit. (R$);Impacto (R$);Observação');
      assert.ok(body.includes(`${CADERNO};"Caderno; 10 matérias";48;50;+2;10,50;21,00;\r\n`), body);
      assert.ok(body.includes(';"Borracha ""Macia"" <i>branca</i>";20;17;-3;2,00;-6,00;\r\n'), body);
      await g2.close();

      // The closing, after its question.
      await f.click('#btn-inv-finalize');
      await g.confirm();
      await waitUntil(async () => /FINALIZADO/.test(await g.text('#inv-title')), { message: 'the closed inventory' });
      assert.deepEqual(backend.rows(`SELECT STATUS FROM INVENTARIOS WHERE ID = ${id}`), [{ STATUS: 'FINALIZADO' }]);
      const closing = g.callsOf('stock-inventory-finalize').at(-1).data;
      assert.equal(Number(closing.idInventario), id);
      assert.match(closing.requestId, /^[0-9a-f-]{36}$/);
      assert.deepEqual(backend.rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE WHERE ID IN (100, 101) ORDER BY ID'),
        [{ ID: 100, ESTOQUE_ATUAL: 50 }, { ID: 101, ESTOQUE_ATUAL: 17 }]);
      assert.deepEqual(backend.rows(`SELECT ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, OBSERVACAO, DOC_EXTERNO FROM MOVIMENTACOES_ESTOQUE
        WHERE ORIGEM_TIPO = 'INVENTARIO' ORDER BY ID_PRODUTO`), [
        { ID_PRODUTO: 100, TIPO_MOVIMENTO: 'INVENTARIO_SOBRA', QUANTIDADE: 2, OBSERVACAO: `Inventário #${id}: Balanço da Beta`, DOC_EXTERNO: `INV-${id}` },
        { ID_PRODUTO: 101, TIPO_MOVIMENTO: 'INVENTARIO_FALTA', QUANTIDADE: -3, OBSERVACAO: `Inventário #${id}: Balanço da Beta`, DOC_EXTERNO: `INV-${id}` },
      ]);
      for (const [product, type] of [[100, 'INVENTARIO_SOBRA'], [101, 'INVENTARIO_FALTA']]) {
        const card = (await backend.shell.ipc('stock-kardex-product', { idProduto: product })).ok;
        assert.ok(card.rows.some((r) => r.TIPO_MOVIMENTO === type), `${product} ${type}`);
      }
      assert.equal(await g.shown('#btn-inv-finalize'), false);
      await g.screenshot('gestao-inventario-finalizado');

      // A second one, closed meanwhile on another terminal: the page's closing is refused in words.
      await f.click('#btn-inv-close');
      await f.click('#btn-inv-create');
      await waitUntil(async () => /^Inventário #\d+ — ABERTO/.test(await g.text('#inv-title').catch(() => '')) && !(await g.text('#inv-title')).includes(`#${id} `),
        { message: 'the second inventory' });
      const second = Number((await g.text('#inv-title')).match(/#(\d+)/)[1]);
      assert.equal((await backend.shell.ipc('stock-inventory-finalize', { idInventario: second })).ok?.success, true);
      await f.click('#btn-inv-finalize');
      await g.confirm();
      await g.waitText('#inv-message', 'Falha ao finalizar inventário: Este inventário já foi finalizado ou cancelado.');

      // A cancelled one changes no stock.
      const stockBefore = backend.rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE ORDER BY ID');
      await f.click('#btn-inv-close');
      await f.selectOption('#inv-supplier', '300');
      await f.check('#inv-preload');
      await f.click('#btn-inv-create');
      await waitUntil(async () => /ABERTO/.test(await g.text('#inv-title').catch(() => '')) && (await g.cells('#inv-rows')).length === 2,
        { message: 'the third inventory' });
      const third = Number((await g.text('#inv-title')).match(/#(\d+)/)[1]);
      await f.fill('#inv-rows input.qv-count >> nth=0', '1');
      await f.click('#btn-inv-save');
      await waitUntil(async () => (await g.toasts()).filter((x) => x.startsWith('Rascunho salvo')).length >= 1 &&
        backend.rows(`SELECT TOTAL_DIVERGENCIAS FROM INVENTARIOS WHERE ID = ${third}`)[0].TOTAL_DIVERGENCIAS === 1, { message: 'the third draft' });
      await f.click('#btn-inv-cancel');
      await g.confirm();
      await waitUntil(async () => /CANCELADO/.test(await g.text('#inv-title')), { message: 'the cancelled inventory' });
      assert.deepEqual(backend.rows(`SELECT STATUS FROM INVENTARIOS WHERE ID = ${third}`), [{ STATUS: 'CANCELADO' }]);
      assert.deepEqual(backend.rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE ORDER BY ID'), stockBefore);
      assert.deepEqual(await g.violations(), []);
    });

    // Weighed goods are counted in kilos and grams: "28,5" is 28,500 kg and
    // the adjustment is the exact difference; a fourth decimal is refused on
    // the page before anything is sent.
    test('a count of "28,5" kg of bananas is stored as 28,500 and adjusts the stock by -1,500', async (t) => {
      sql(`INSERT INTO FORNECEDORES (ID, RAZAO_SOCIAL, NOME_FANTASIA) VALUES (3710, 'Hortifruti Serra Ltda', 'Hortifruti Serra');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, ID_FORNECEDOR)
  VALUES (390, 'Banana Prata kg', 'Produto', 6.99, 4.00, 30, 'KG', 3710);`);
      const g = await openOn(t, 'alertas-estoque');
      const f = g.frame;
      await f.click('#stock-view-inventario');
      await waitUntil(() => f.$$eval('#inv-supplier option', (os) => os.some((o) => o.value === '3710')), { message: 'the suppliers' });
      await f.selectOption('#inv-supplier', '3710');
      await f.check('#inv-preload');
      await f.click('#btn-inv-create');
      await waitUntil(async () => /ABERTO/.test(await g.text('#inv-title').catch(() => '')) && (await g.cells('#inv-rows')).length === 1,
        { message: 'the bananas inventory' });
      const id = Number((await g.text('#inv-title')).match(/#(\d+)/)[1]);
      await f.fill('#inv-rows input.qv-count', '28,1234');
      await f.click('#btn-inv-save');
      await g.waitText('#inv-message', 'Contagem inválida para "Banana Prata kg". Use até 3 casas decimais.');
      assert.equal(g.callsOf('stock-inventory-save-items').length, 0);
      await f.fill('#inv-rows input.qv-count', '28,5');
      assert.match((await g.cells('#inv-rows'))[0][4], /^-1,5(00)?$/);
      await f.click('#btn-inv-save');
      await waitUntil(() => backend.rows(`SELECT ESTOQUE_CONTADO FROM INVENTARIO_ITENS WHERE ID_INVENTARIO = ${id}`)[0]?.ESTOQUE_CONTADO === 28.5,
        { message: 'the count stored' });
      await f.click('#btn-inv-finalize');
      await g.confirm();
      await waitUntil(async () => /FINALIZADO/.test(await g.text('#inv-title')), { message: 'the closed inventory' });
      // Read back as texts (a letter in front), the three decimals the columns keep.
      assert.deepEqual(backend.rows("SELECT 's' || CAST(ESTOQUE_ATUAL AS VARCHAR(20)) AS S FROM ESTOQUE WHERE ID = 390"), [{ S: 's28.500' }]);
      assert.deepEqual(backend.rows(`SELECT TIPO_MOVIMENTO, 'q' || CAST(QUANTIDADE AS VARCHAR(20)) AS Q FROM MOVIMENTACOES_ESTOQUE
        WHERE ID_PRODUTO = 390 AND ORIGEM_TIPO = 'INVENTARIO'`), [{ TIPO_MOVIMENTO: 'INVENTARIO_FALTA', Q: 'q-1.500' }]);
      await g.screenshot('gestao-inventario-pesavel');
    });

    test('stock card: the opening balance, labelled rows, running balance and totals as the ledger computes them; inverted dates; the CSV bytes', async (t) => {
      // A purchase entry of the notebook beside its sale and its inventory surplus.
      const entry = await backend.shell.ipc('stock-create-movement', { tipoMovimento: 'ENTRADA_COMPRA', observacao: 'NF 123; lote B',
        itens: [{ idProduto: 100, quantidade: 5, custoUnitario: 10.5 }] });
      assert.equal(entry.ok?.success, true, JSON.stringify(entry));
      const file = path.join(documents, 'Quintavelor', 'kardex-caderno.csv');
      const g = await openOn(t, 'alertas-estoque', exportTo(file));
      const f = g.frame;
      await f.click('#stock-view-kardex');
      await g.pick('#kx-product', 'Caderno');
      await waitUntil(async () => (await g.text('#kx-product-name').catch(() => '')) === 'Caderno; 10 matérias', { message: 'the card' });
      const rows = await g.cells('#kx-rows');
      assert.deepEqual(rows.map((r) => r[1]), ['Venda PDV', 'Inventário (Sobra)', 'Entrada de Compra']);
      // The oracle: the ledger itself, from the current stock back.
      const ledger = backend.rows('SELECT QUANTIDADE FROM MOVIMENTACOES_ESTOQUE WHERE ID_PRODUTO = 100 ORDER BY DATA_HORA, ID').map((r) => r.QUANTIDADE);
      const current = backend.rows('SELECT ESTOQUE_ATUAL FROM ESTOQUE WHERE ID = 100')[0].ESTOQUE_ATUAL;
      const opening = current - ledger.reduce((a, q) => a + q, 0);
      assert.deepEqual([ledger, opening, current], [[-2, 2, 5], 50, 55]);
      let balance = opening;
      rows.forEach((r, i) => {
        assert.equal(r[5], String(balance), `row ${i} before`);
        balance += ledger[i];
        assert.equal(r[6], String(balance), `row ${i} after`);
      });
      assert.deepEqual([await g.text('#kx-opening'), await g.text('#kx-in'), await g.text('#kx-out'), await g.text('#kx-closing'), await g.text('#kx-current')],
        ['50', '7', '2', '55', '55']);
      assert.deepEqual(rows.map((r) => r[7]), ['10,50', '10,50', '10,50']);
      await g.screenshot('gestao-kardex');

      await f.click('#btn-kx-export');
      await g.waitToast('Planilha CSV exportada (3 linhas).');
      const csv = readFileSync(file);
      assert.deepEqual([...csv.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      const lines = csv.subarray(3).toString('utf8').split('\r\n');
      assert.equal(lines[0], 'Data/Hora;Tipo;Origem;Documento;Quantidade;Saldo Anterior;Saldo;Custo Unit. (R$);Valor (R$);Usuário;Fornecedor;Observação');
      assert.equal(lines.length, 5, 'three rows, every line ended by CR LF');
      assert.match(lines[3], /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2};Entrada de Compra;COMPRA;;5;50;55;10,50;52,50;Admin;;"NF 123; lote B"$/);
      assert.equal(lines[4], '');

      // Dates the wrong way round.
      await f.fill('#kx-start', '01/02/2025');
      await f.fill('#kx-end', '31/01/2025');
      await g.press('#kx-end', 'Enter');
      await g.waitText('#kx-message', 'A data inicial deve ser anterior ou igual à data final.');
      assert.deepEqual(await g.violations(), []);
    });
  });

  describe('composition', () => {
    test('the kit, an assembly of three at the components cost, a cut of 100 into 60 and 30 with its loss, the refusal, a double click', async (t) => {
      const g = await openOn(t, 'kits-composicao');
      const f = g.frame;
      const stock = () => Object.fromEntries(backend.rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE WHERE ID >= 400 ORDER BY ID').map((r) => [r.ID, r.ESTOQUE_ATUAL]));
      // The kit's components, typed in.
      await g.pick('#kit-product', 'Kit Escolar');
      await waitUntil(async () => (await g.cells('#kit-components'))[0]?.[0] === 'Este produto não é um kit.', { message: 'the empty kit' });
      await g.pick('#kit-component', 'Lápis');
      await g.page.keyboard.type('2');
      await g.key('Enter');
      await g.pick('#kit-component', 'Régua');
      await g.key('Enter');
      await f.click('#btn-kit-save');
      await g.waitToast('Composição do kit salva (2 componente(s)).');
      assert.deepEqual(backend.rows('SELECT ID_COMPONENTE, QUANTIDADE FROM PRODUTO_KITS WHERE ID_PRODUTO_KIT = 400 ORDER BY ID_COMPONENTE'),
        [{ ID_COMPONENTE: 401, QUANTIDADE: 2 }, { ID_COMPONENTE: 402, QUANTIDADE: 1 }]);

      // Three kits: the components go out, the kit comes in at their cost.
      await f.selectOption('#comp-type', 'MONTAGEM');
      await g.pick('#comp-base', 'Kit Escolar');
      await g.page.keyboard.type('3');
      await g.key('Enter');
      await g.key('Enter');
      await waitUntil(async () => /^Ordem #\d+ \(MONTAGEM\) executada\. Custo total: R\$ 13,50\.$/.test(await g.text('#comp-result')), { message: 'the assembly' });
      assert.deepEqual(stock(), { 400: 3, 401: 94, 402: 47, 410: 100, 411: 0, 412: 0 });
      assert.deepEqual(backend.rows('SELECT PRECO_CUSTO FROM ESTOQUE WHERE ID = 400'), [{ PRECO_CUSTO: 4.5 }]);
      assert.deepEqual(backend.rows(`SELECT ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE, CUSTO_UNITARIO FROM MOVIMENTACOES_ESTOQUE
        WHERE ORIGEM_TIPO = 'COMPOSICAO' ORDER BY ID`), [
        { ID_PRODUTO: 401, TIPO_MOVIMENTO: 'SAIDA_COMPOSICAO', QUANTIDADE: -6, CUSTO_UNITARIO: 1 },
        { ID_PRODUTO: 402, TIPO_MOVIMENTO: 'SAIDA_COMPOSICAO', QUANTIDADE: -3, CUSTO_UNITARIO: 2.5 },
        { ID_PRODUTO: 400, TIPO_MOVIMENTO: 'ENTRADA_COMPOSICAO', QUANTIDADE: 3, CUSTO_UNITARIO: 4.5 },
      ]);

      // A cut of 100 into 60 and 30: a loss of 10.
      await f.selectOption('#comp-type', 'DESMEMBRAMENTO');
      await g.pick('#comp-base', 'Peça de Tecido');
      await g.page.keyboard.type('100');
      await g.pick('#comp-item', 'Retalho Grande');
      await g.page.keyboard.type('60');
      await g.key('Enter');
      await g.key('Enter');
      await g.pick('#comp-item', 'Retalho Pequeno');
      await g.page.keyboard.type('30');
      await g.key('Enter');
      await g.key('Enter');
      await waitUntil(async () => (await g.cells('#comp-items')).length === 2, { message: 'the two parts' });
      await f.click('#btn-comp-execute');
      await waitUntil(async () => /\(DESMEMBRAMENTO\) executada\..* Perda: 10\.$/.test(await g.text('#comp-result')), { message: 'the cut' });
      assert.deepEqual(stock(), { 400: 3, 401: 94, 402: 47, 410: 0, 411: 60, 412: 30 });
      assert.deepEqual(backend.rows("SELECT QUANTIDADE_BASE, PERDA_QUANTIDADE FROM COMPOSICAO_ORDENS WHERE TIPO = 'DESMEMBRAMENTO'"),
        [{ QUANTIDADE_BASE: 100, PERDA_QUANTIDADE: 10 }]);
      await waitUntil(async () => (await g.cells('#comp-orders')).length === 2, { message: 'the latest orders' });
      assert.deepEqual((await g.cells('#comp-orders')).map((r) => [r[2], r[3], r[6]]), [['DESMEMBRAMENTO', 'Peça de Tecido', '10'], ['MONTAGEM', 'Kit Escolar', '0']]);
      await g.screenshot('gestao-composicao');

      // No base product.
      await f.click('#btn-comp-execute');
      await g.waitText('#comp-message', 'Falha ao executar a ordem: Informe o produto base e uma quantidade maior que zero.');

      // A double click on execute makes one order.
      const orders = backend.count('COMPOSICAO_ORDENS');
      await f.selectOption('#comp-type', 'MONTAGEM');
      await g.pick('#comp-base', 'Kit Escolar');
      await f.fill('#comp-qty', '1');
      await f.dblclick('#btn-comp-execute');
      await waitUntil(async () => /\(MONTAGEM\) executada/.test(await g.text('#comp-result')), { message: 'the single assembly' });
      await waitUntil(async () => (await g.cells('#comp-orders')).length === 3, { message: 'the list' });
      assert.equal(backend.count('COMPOSICAO_ORDENS'), orders + 1);
      assert.deepEqual(stock()[400], 4);
      assert.deepEqual(await g.violations(), []);
    });
  });

  test('Shift+F1 opens the topic of each of these tabs', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const topicShown = () => g.page.evaluate(() => {
      const c = window.QuintavelorHelpCatalog;
      const title = document.getElementById('context-help-title').textContent;
      const open = !document.getElementById('context-help-overlay').hidden;
      return open && c ? Object.keys(c.topics).find((k) => c.topics[k].title === title) : null;
    });
    const seen = [];
    for (const id of ['clientes', 'fornecedores', 'alertas-estoque', 'kits-composicao']) {
      await g.open(id);
      await g.frame.locator('body').press('Shift+F1');
      seen.push([id, await waitUntil(() => topicShown(), { message: `the help of ${id}` })]);
      await g.frame.locator('body').press('Escape');
      await waitUntil(async () => !(await topicShown()), { message: 'the drawer closed' });
    }
    assert.deepEqual(seen, [['clientes', 'clientes'], ['fornecedores', 'fornecedores'], ['alertas-estoque', 'estoque'], ['kits-composicao', 'kits-composicao']]);
  });
});
