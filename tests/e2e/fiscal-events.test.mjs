// The fiscal page's work on documents already emitted, on the real program
// and a database of its own, against a loopback SEFAZ that requires the
// company's A1 and checks every message it gets with xmllint and xmlsec1:
// cancel an authorised NFC-e from the documents list (its dialog refuses a
// short justification), send a correction letter for an NF-e, void a range
// and see it listed, ask the SEFAZ status, and transmit the NFC-e left in
// offline contingency until the tab's counter is gone. No channel is
// answered here.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, isql, FIREBIRD } from './support/database.mjs';
import { fakeSefaz, makePki } from './support/fake-sefaz.mjs';
import { openFiscalAs } from './support/fiscal-page.mjs';
import { freePort, gestaoBackend, ADMIN_LOGIN } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const HOSTS = ['homologacao.nfe.fazenda.sp.gov.br', 'homologacao.nfce.fazenda.sp.gov.br'];
const CNPJ = '22222222000191';

// A 44-digit access key with its modulo-11 check digit.
function accessKey(modelo, numero) {
  const body = `352612${CNPJ}${modelo}001${String(numero).padStart(9, '0')}1${String(numero).padStart(8, '0')}`;
  let sum = 0;
  let weight = 2;
  for (let i = body.length - 1; i >= 0; i--) {
    sum += Number(body[i]) * weight;
    weight = weight === 9 ? 2 : weight + 1;
  }
  const rest = sum % 11;
  return body + String(rest < 2 ? 0 : 11 - rest);
}

async function openFiscal(t, browser, backend) {
  const f = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
  return {
    ...f,
    waitToast: (message) => waitUntil(async () => (await f.toasts()).some((x) => x.includes(message)),
      { timeoutMs: 30_000, message: `the notice "${message}"` }),
  };
}

describe('events on emitted documents from the fiscal page', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let pki;
  let sefaz;
  const ids = {};

  before(async () => {
    pki = makePki(HOSTS, CNPJ);
    sefaz = await fakeSefaz(pki);
    browser = await launchBrowser();
    backend = await gestaoBackend('fevents', {
      env: {
        QUINTAVELOR_FISCAL_CA_FILE: path.join(pki, 'ca.pem'),
        QUINTAVELOR_FISCAL_CONNECT_TO: HOSTS.map((h) => `${h}:443:127.0.0.1:${sefaz.port}`).join(','),
        QUINTAVELOR_FISCAL_PROXY_PORT: String(await freePort()),
      },
    });
    await backend.login(ADMIN_LOGIN);
    const ipc = async (channel, data) => {
      const r = await backend.shell.ipc(channel, data);
      assert.ok(r.ok !== undefined && !r.error, `${channel}: ${JSON.stringify(r).slice(0, 400)}`);
      return r.ok;
    };
    // The fiscal tables exist once the program has answered a fiscal call.
    assert.ok(Array.isArray(await ipc('fiscal-list-documents', {})));
    const doc = (tipo, modelo, numero) => 'INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, ' +
      "DATA_EMISSAO, STATUS, AMBIENTE, PROTOCOLO, MOTIVO_STATUS, DEST_NOME, VALOR_TOTAL, CSTAT) VALUES " +
      `('${tipo}', '${modelo}', 1, ${numero}, '${accessKey(modelo, numero)}', CURRENT_TIMESTAMP, 'AUTORIZADO', 'HOMOLOGACAO', ` +
      `'13526000000${String(numero).padStart(4, '0')}', '100 - Autorizado o uso da NF-e', 'ANA', 25.50, '100');\n`;
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) " +
      "VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 50, 'UN', '48202000');\n" +
      "UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', RAZAO_SOCIAL = 'Loja Teste Ltda', NOME_FANTASIA = 'Loja Teste', " +
      "INSCRICAO_ESTADUAL = '110.042.490.114', UF = 'SP', COD_MUNICIPIO_IBGE = '3550308', CSC_ID = '000001', " +
      "CSC_TOKEN = 'A1B2C3D4E5F6G7H8I9J0K1L2M3N4O5P6', NUMERO_NFCE = 300, " +
      "ENDERECO_LOGRADOURO = 'Rua das Flores', ENDERECO_NUMERO = '100', ENDERECO_BAIRRO = 'Centro', ENDERECO_MUNICIPIO = 'São Paulo', ENDERECO_CEP = '01001000' WHERE ID = 1;\n" +
      doc('NFCE', '65', 201) + doc('NFE', '55', 202) + 'COMMIT;\n');
    assert.equal(r.status, 0, r.stdout + r.stderr);
    [ids.nfce, ids.nfe] = backend.rows('SELECT ID FROM DOCUMENTOS_FISCAIS ORDER BY NUMERO').map((x) => x.ID);
    const pfx = readFileSync(path.join(pki, 'empresa.pfx')).toString('base64');
    assert.equal((await ipc('fiscal-upload-certificate', { fileName: 'empresa.pfx', base64Data: pfx, password: 'senha' })).success, true);
    // Two NFC-e of the checkout emitted while the SEFAZ was out of reach.
    const session = (await ipc('abrir-caixa', { valorAbertura: 100 }))[0].ID;
    ids.pending = [];
    for (let i = 0; i < 2; i++) {
      const done = await ipc('finalizar-venda', {
        requestId: randomUUID(), sessionId: session, venda: { itens: [{ id: 10, quantidade: 1, preco: 9.99 }] },
        desconto: 0, pagamentos: { total: 9.99, dinheiro: 9.99 },
      });
      const data = (await ipc('get-detalhes-venda', { saleId: done.saleId })).saleData;
      const emitted = await ipc('fiscal-emit-nfce', { ...data, vendaId: done.saleId, offline: true });
      assert.equal(emitted.status, 'CONTINGENCIA', JSON.stringify(emitted).slice(0, 300));
      ids.pending.push(emitted.id);
    }
    assert.equal(sefaz.seen.length, 0);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    sefaz?.server.close();
    if (pki) rmSync(pki, { recursive: true, force: true });
  });

  test('cancel, correction letter, voiding, SEFAZ status and the contingency transmission', async (t) => {
    const g = await openFiscal(t, browser, backend);
    const f = g.frame;
    const row = (id) => `#docs-rows tr[data-id="${id}"]`;
    await waitUntil(() => f.$(`${row(ids.nfce)} .btn-cancel-doc`), { message: 'the authorised NFC-e with its cancel button' });
    assert.equal(await f.$(`${row(ids.nfce)} .btn-cce`), null, 'no correction letter for an NFC-e');
    assert.equal(await f.$(`${row(ids.pending[0])} .btn-cancel-doc`), null, 'a pending document is not cancelled');

    // Cancellation: the dialog refuses 14 characters without asking.
    await f.click(`${row(ids.nfce)} .btn-cancel-doc`);
    await waitUntil(() => f.$eval('#doc-event-modal', (e) => !e.hidden), { message: 'the cancellation dialog' });
    assert.match(await g.text('#doc-event-title'), /^Cancelar NFC-e nº 201 \(Série 1\)$/);
    await f.fill('#doc-event-text', 'abcdefghijklmn');
    await f.click('#doc-event-confirm');
    await waitUntil(() => f.$eval('#doc-event-error', (e) => !e.hidden), { message: 'the refusal' });
    assert.equal(await g.text('#doc-event-error-text'), 'A justificativa de cancelamento deve ter no mínimo 15 caracteres.');
    assert.equal(g.callsOf('fiscal-cancel-document').length, 0);
    await f.fill('#doc-event-text', 'Cliente desistiu da compra');
    await f.click('#doc-event-confirm');
    await g.waitToast('Documento cancelado.');
    await waitUntil(() => f.$eval(`${row(ids.nfce)} .fiscal-status`, (e) => e.textContent === 'Cancelado').catch(() => false),
      { message: 'the row cancelled' });
    assert.equal(await f.$(`${row(ids.nfce)} .btn-cancel-doc`), null);

    // Correction letter of the NF-e.
    await f.click(`${row(ids.nfe)} .btn-cce`);
    await waitUntil(() => f.$eval('#doc-event-modal', (e) => !e.hidden), { message: 'the CC-e dialog' });
    await f.fill('#doc-event-text', 'Complemento do endereço: fundos & loja 2');
    await f.click('#doc-event-confirm');
    await g.waitToast('CC-e #1 registrada na SEFAZ. Protocolo: 135260000008001');
    assert.equal(await f.$eval('#doc-event-modal', (e) => e.hidden), true);

    // Voiding of a range, listed after the answer; then the status service.
    await f.click('#fiscal-tabs [data-tab="eventos-inut"]');
    await waitUntil(() => f.$eval('#inut-empty', (e) => !e.hidden), { message: 'the empty voiding list' });
    await f.selectOption('#inut-modelo', '65');
    await f.fill('#inut-numero-inicial', '290');
    await f.fill('#inut-numero-final', '292');
    await f.fill('#inut-justificativa', 'Numeração pulada por falha do terminal');
    await f.click('#btn-inutilizar');
    await g.waitToast('Faixa inutilizada na SEFAZ.');
    await waitUntil(() => f.$$eval('#inut-rows tr', (rs) => rs.length === 1), { message: 'the voiding listed' });
    const cells = await f.$$eval('#inut-rows tr td', (cs) => cs.map((c) => c.textContent.trim()));
    assert.deepEqual(cells.slice(1, 6), ['NFC-e', '1', '290 a 292', 'Homologada', 'Prot: 135260000009001']);
    await f.click('#btn-sefaz-status-nfce');
    await waitUntil(() => g.text('#sefaz-status-result').then((x) => x.includes('[107]')), { message: 'the status answer' });
    assert.equal(await g.text('#sefaz-status-result'), 'NFC-e — SEFAZ [107]: Servico em Operacao');

    // The contingency tab: its counter, then the transmission of both.
    await f.click('#fiscal-tabs [data-tab="contingencias"]');
    await waitUntil(() => f.$$eval('#cont-rows tr', (rs) => rs.length === 2), { message: 'the two pending NFC-e' });
    assert.equal(await g.text('#contingencias-count'), '2');
    await f.click('#btn-transmit-contingency');
    await g.waitToast('2 contingência(s) autorizada(s) na SEFAZ (0 rejeitada(s)).');
    await waitUntil(() => f.$eval('#cont-empty', (e) => !e.hidden), { message: 'nothing left pending' });
    await waitUntil(() => f.$eval('#contingencias-count', (e) => e.hidden), { message: 'the counter gone' });
    assert.equal((await f.$$eval('#cont-details li', (ls) => ls.map((l) => l.textContent))).filter((x) => x.includes('AUTORIZADO')).length, 2);

    // What the database holds, and what the SEFAZ received (each message valid).
    assert.deepEqual(sefaz.invalid.map((x) => `${x.service}: ${x.problem}`), []);
    assert.deepEqual(sefaz.seen.map((x) => x.service).sort(),
      ['NFeAutorizacao4', 'NFeAutorizacao4', 'NFeInutilizacao4', 'NFeRecepcaoEvento4', 'NFeRecepcaoEvento4', 'NFeStatusServico4']);
    const events = backend.rows('SELECT ID_DOCUMENTO, TIPO_EVENTO, SEQUENCIA, STATUS, PROTOCOLO FROM FISCAL_EVENTOS ORDER BY ID');
    assert.deepEqual(events, [
      { ID_DOCUMENTO: ids.nfce, TIPO_EVENTO: 110111, SEQUENCIA: 1, STATUS: 'HOMOLOGADO', PROTOCOLO: 135260000008001 },
      { ID_DOCUMENTO: ids.nfe, TIPO_EVENTO: 110110, SEQUENCIA: 1, STATUS: 'HOMOLOGADO', PROTOCOLO: 135260000008001 },
    ]);
    assert.deepEqual(backend.rows('SELECT MODELO, SERIE, NUMERO_INICIAL, NUMERO_FINAL, STATUS FROM FISCAL_INUTILIZACOES'),
      [{ MODELO: 65, SERIE: 1, NUMERO_INICIAL: 290, NUMERO_FINAL: 292, STATUS: 'HOMOLOGADA' }]);
    const statuses = Object.fromEntries(backend.rows('SELECT ID, STATUS FROM DOCUMENTOS_FISCAIS').map((x) => [x.ID, x.STATUS]));
    assert.equal(statuses[ids.nfce], 'CANCELADO');
    assert.equal(statuses[ids.nfe], 'AUTORIZADO');
    for (const id of ids.pending) assert.equal(statuses[id], 'AUTORIZADO');
    assert.deepEqual(await f.evaluate(() => window.__violations), []);
  });

  test('voiding attempts refused in any wording offer the diagnosis; its SEFAZ action asks the status service', async (t) => {
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      [['REJEITADO', '108 - Servico Paralisado Momentaneamente (curto prazo)', 300], ['ERRO', 'Falha de comunicação com a SEFAZ', 310]]
        .map(([status, motivo, n]) => 'INSERT INTO FISCAL_INUTILIZACOES (MODELO, SERIE, NUMERO_INICIAL, NUMERO_FINAL, ANO, AMBIENTE, ' +
          `JUSTIFICATIVA, STATUS, MOTIVO) VALUES ('65', 1, ${n}, ${n}, '26', 'HOMOLOGACAO', 'Numeração pulada por falha do terminal', ` +
          `'${status}', '${motivo}');\n`).join('') + 'COMMIT;\n');
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const g = await openFiscal(t, browser, backend);
    const f = g.frame;
    await f.click('#fiscal-tabs [data-tab="eventos-inut"]');
    await waitUntil(() => f.$$eval('#inut-rows tr', (rs) => rs.length === 3), { message: 'the three attempts' });
    const listed = await f.$$eval('#inut-rows tr', (rs) => rs.map((x) => [x.children[3].textContent, x.children[4].textContent,
      !!x.querySelector('.btn-diagnose')]));
    assert.deepEqual(listed, [['310', 'Erro', true], ['300', 'Rejeitada', true], ['290 a 292', 'Homologada', false]]);

    // The diagnosis of the paralysed service suggests asking the status of the NFC-e service.
    const asked = g.callsOf('fiscal-sefaz-status').length;
    await f.click('#inut-rows tr:nth-child(2) .btn-diagnose');
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal .frm-action'), { message: 'the diagnosis with its action' });
    assert.equal(await g.text('#fiscal-rejection-diag-modal .frm-pill'), 'Rejeição 108');
    await f.click('#fiscal-rejection-diag-modal .frm-action');
    await waitUntil(() => g.text('#sefaz-status-result').then((x) => x.includes('[107]')), { message: 'the status answer' });
    assert.equal(await g.text('#sefaz-status-result'), 'NFC-e — SEFAZ [107]: Servico em Operacao');
    assert.deepEqual(g.callsOf('fiscal-sefaz-status').slice(asked).map((c) => c.data), [{ modelo: '65' }]);
    assert.equal(await f.$('#fiscal-rejection-diag-modal'), null);
    assert.deepEqual(await f.evaluate(() => window.__violations), []);
  });
});
