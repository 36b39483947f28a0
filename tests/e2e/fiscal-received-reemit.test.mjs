// The fiscal page's received NF-e and the re-emission of a rejected one, on
// the real program and a database of its own, against a loopback SEFAZ that
// requires the company's A1 and checks every message it gets with xmllint and
// xmlsec1 (and its own distribution replies against their schema): synchronise
// the MD-e tab, give "Ciência", see the full XML arrive and hand it to the
// purchase import; a refused manifestation; then correct a rejected NF-e in
// the review dialog and see it emitted again and the old row replaced. No
// channel is answered here; only the print of the DANFE is caught, since a
// screen test has no printer.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, isql, FIREBIRD } from './support/database.mjs';
import { docZip, fakeSefaz, makePki, resNFe, retDistDFeInt } from './support/fake-sefaz.mjs';
import { openFiscalAs } from './support/fiscal-page.mjs';
import { ARTIFACTS, freePort, gestaoBackend, ADMIN_LOGIN, GESTAO_PATH } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const HOSTS = ['homologacao.nfe.fazenda.sp.gov.br', 'homologacao.nfce.fazenda.sp.gov.br', 'hom1.nfe.fazenda.gov.br'];
const CNPJ = '22222222000191';
const NS = 'xmlns="http://www.portalfiscal.inf.br/nfe"';
const WHEN = '2026-12-19T20:00:00-03:00';

function tag(text, name) {
  const m = new RegExp(`<${name}>([^<]*)</${name}>`).exec(text);
  return m ? m[1] : '';
}

// The authoriser's answer with the document's own key and digest.
function authorisation(cStat, motivo) {
  return (msg) => `<retEnviNFe ${NS} versao="4.00"><tpAmb>2</tpAmb><verAplic>SP_NFE_PL_009_V4</verAplic><cStat>104</cStat>` +
    `<xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>${WHEN}</dhRecbto><protNFe versao="4.00"><infProt><tpAmb>2</tpAmb>` +
    `<verAplic>SP_NFE_PL_009_V4</verAplic><chNFe>${(/Id="NFe(\d{44})"/.exec(msg) || [])[1] || ''}</chNFe><dhRecbto>${WHEN}</dhRecbto>` +
    `<nProt>135260000007002</nProt><digVal>${tag(msg, 'DigestValue')}</digVal><cStat>${cStat}</cStat><xMotivo>${motivo}</xMotivo>` +
    '</infProt></protNFe></retEnviNFe>';
}

function eventAnswer(cStat, motivo) {
  return (msg) => `<retEnvEvento ${NS} versao="1.00"><idLote>${tag(msg, 'idLote')}</idLote><tpAmb>2</tpAmb>` +
    '<verAplic>AN_EVENTOS_PL_100</verAplic><cOrgao>91</cOrgao><cStat>128</cStat><xMotivo>Lote de Evento Processado</xMotivo>' +
    '<retEvento versao="1.00"><infEvento><tpAmb>2</tpAmb><verAplic>AN_EVENTOS_PL_100</verAplic><cOrgao>91</cOrgao>' +
    `<cStat>${cStat}</cStat><xMotivo>${motivo}</xMotivo><chNFe>${tag(msg, 'chNFe')}</chNFe><tpEvento>${tag(msg, 'tpEvento')}</tpEvento>` +
    `<nSeqEvento>1</nSeqEvento><dhRegEvento>${WHEN}</dhRegEvento><nProt>891260000000321</nProt></infEvento></retEvento></retEnvEvento>`;
}

async function openFiscal(t, browser, backend) {
  const f = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
  return {
    ...f,
    waitToast: async (message) => {
      const seen = new Set();
      try {
        return await waitUntil(async () => {
          const now = await f.toasts();
          now.forEach((x) => seen.add(x));
          return now.some((x) => x.includes(message));
        }, { timeoutMs: 30_000, message: `the notice "${message}"` });
      } catch (error) {
        error.message += `; shown: ${JSON.stringify([...seen])}`;
        throw error;
      }
    },
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await f.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
    },
  };
}

describe('received NF-e and the re-emission from the fiscal page', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let pki;
  let sefaz;
  let ipc;
  let sale;
  const answers = {};
  const ids = {};

  before(async () => {
    pki = makePki(HOSTS, CNPJ);
    sefaz = await fakeSefaz(pki, answers);
    browser = await launchBrowser();
    backend = await gestaoBackend('freceived', {
      env: {
        QUINTAVELOR_FISCAL_CA_FILE: path.join(pki, 'ca.pem'),
        QUINTAVELOR_FISCAL_CONNECT_TO: HOSTS.map((h) => `${h}:443:127.0.0.1:${sefaz.port}`).join(','),
        QUINTAVELOR_FISCAL_PROXY_PORT: String(await freePort()),
      },
    });
    await backend.login(ADMIN_LOGIN);
    ipc = async (channel, data) => {
      const r = await backend.shell.ipc(channel, data);
      assert.ok(r.ok !== undefined && !r.error, `${channel}: ${JSON.stringify(r).slice(0, 400)}`);
      return r.ok;
    };
    assert.ok(Array.isArray(await ipc('fiscal-list-documents', {})));
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM) " +
      "VALUES (10, 'Caderno', 'Produto', 9.99, 5.00, 50, 'UN', '48202000');\n" +
      "UPDATE EMPRESA_FISCAL SET CNPJ = '22.222.222/0001-91', RAZAO_SOCIAL = 'Loja Teste Ltda', NOME_FANTASIA = 'Loja Teste', " +
      "INSCRICAO_ESTADUAL = '110.042.490.114', UF = 'SP', COD_MUNICIPIO_IBGE = '3550308', CSC_ID = '000001', " +
      "CSC_TOKEN = 'A1B2C3D4E5F6G7H8I9J0K1L2M3N4O5P6', NUMERO_NFE = 500, " +
      "ENDERECO_LOGRADOURO = 'Rua das Flores', ENDERECO_NUMERO = '100', ENDERECO_BAIRRO = 'Centro', ENDERECO_MUNICIPIO = 'São Paulo', ENDERECO_CEP = '01001000' WHERE ID = 1;\nCOMMIT;\n");
    assert.equal(r.status, 0, r.stdout + r.stderr);
    const pfx = readFileSync(path.join(pki, 'empresa.pfx')).toString('base64');
    assert.equal((await ipc('fiscal-upload-certificate', { fileName: 'empresa.pfx', base64Data: pfx, password: 'senha' })).success, true);
    const session = (await ipc('abrir-caixa', { valorAbertura: 100 }))[0].ID;
    sale = async () => {
      const done = await ipc('finalizar-venda', {
        requestId: randomUUID(), sessionId: session, venda: { itens: [{ id: 10, quantidade: 2, preco: 9.99 }] },
        desconto: 0, pagamentos: { total: 19.98, dinheiro: 19.98 },
      });
      return { ...(await ipc('get-detalhes-venda', { saleId: done.saleId })).saleData, vendaId: done.saleId };
    };
    // A supplier's NF-e as the distribution hands it over: an authorised
    // document signed with the test CA's certificate, with its protocol.
    const supplied = await ipc('fiscal-emit-nfe', await sale());
    assert.equal(supplied.status, 'AUTORIZADO', JSON.stringify(supplied).slice(0, 300));
    ids.key = supplied.chaveAcesso;
    ids.proc = (await ipc('fiscal-get-xml', { id: supplied.id })).xmlEnvio;
    assert.match(ids.proc, /<nfeProc /);
    // And an NF-e the authoriser refused.
    answers.NFeAutorizacao4 = authorisation('232', 'Rejeicao: IE do destinatario nao informada');
    const refused = await ipc('fiscal-emit-nfe', await sale());
    assert.equal(refused.status, 'REJEITADO', JSON.stringify(refused).slice(0, 300));
    ids.rejected = refused.id;
    answers.NFeAutorizacao4 = authorisation('100', 'Autorizado o uso da NF-e');
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    sefaz?.server.close();
    if (pki) rmSync(pki, { recursive: true, force: true });
  });

  test('MD-e: synchronise, give awareness, import the full XML; a refused manifestation', async (t) => {
    const other = '41261211111111000191550010000012341000012345';
    answers.NFeDistribuicaoDFe = (msg) => (tag(msg, 'chNFe')
      ? retDistDFeInt({ cStat: '138', ultNSU: 0, zips: docZip(3, 'procNFe_v4.00.xsd', ids.proc) })
      : retDistDFeInt({ cStat: '138', ultNSU: 2, zips: docZip(1, 'resNFe_v1.01.xsd', resNFe(ids.key)) +
        docZip(2, 'resNFe_v1.01.xsd', resNFe(other, { nome: 'Atacado Norte SA', vNF: '99.90' })) +
        // Neither a content that is no gzip nor one past the reader's 16 MiB is kept.
        `<docZip NSU="000000000000003" schema="resNFe_v1.01.xsd">${Buffer.from('isto nao e gzip').toString('base64')}</docZip>` +
        docZip(4, 'resNFe_v1.01.xsd', `<resNFe><chNFe>${other.slice(0, 43)}9</chNFe>${' '.repeat(17 << 20)}</resNFe>`) }));
    const g = await openFiscal(t, browser, backend);
    const f = g.frame;
    const row = (key) => `#mde-rows tr[data-chave="${key}"]`;
    await f.click('#fiscal-tabs [data-tab="mde-recebidas"]');
    await waitUntil(() => f.$eval('#mde-empty', (e) => !e.hidden), { message: 'the empty list' });
    await f.click('#btn-mde-sync');
    await waitUntil(() => f.$$eval('#mde-rows tr', (rs) => rs.length === 2), { message: 'the two summaries' });
    assert.equal(await g.text('#mde-sync-result'), 'SEFAZ [138] Documento localizado — 2 nota(s) nova(s) ou completada(s).');
    assert.equal(await g.text(`${row(ids.key)} .mde-state`), 'Sem manifestação');
    assert.equal(await g.text(`${row(ids.key)} .mde-xml`), 'Resumo');
    assert.equal(await f.$(`${row(ids.key)} .btn-mde-importar`), null);
    await g.screenshot('fiscal-mde-resumos');

    await f.click(`${row(ids.key)} .btn-mde-ciencia`);
    await g.waitToast('Ciencia da Operacao registrada na SEFAZ (135 - Evento registrado e vinculado a NF-e). XML completo baixado.');
    await waitUntil(() => f.$(`${row(ids.key)} .btn-mde-importar`), { message: 'the import button' });
    assert.equal(await g.text(`${row(ids.key)} .mde-state`), 'Ciência');
    assert.equal(await g.text(`${row(ids.key)} .mde-xml`), 'Completo');
    await g.screenshot('fiscal-mde-xml-completo');

    // A refused manifestation shows its text and stores nothing.
    answers.NFeRecepcaoEvento4 = eventAnswer('650', 'Rejeicao: Evento de Desconhecimento para NF-e Cancelada');
    await f.click(`${row(other)} .btn-mde-desconhecer`);
    await g.waitToast('Erro na manifestação: Ambiente Nacional rejeitou a manifestação [650]: Rejeicao: Evento de Desconhecimento para NF-e Cancelada');
    delete answers.NFeRecepcaoEvento4;

    // The full XML goes to the purchase import of the back office.
    await f.click(`${row(ids.key)} .btn-mde-importar`);
    await g.waitToast('XML da NF-e enviado à Entrada de Compras');
    await g.page.evaluate(() => window.switchModule('gestao'));
    const gf = await waitUntil(() => g.page.frames().find((x) => x.url().endsWith(GESTAO_PATH)), { timeoutMs: 30_000, message: 'the back office' });
    await gf.waitForLoadState('load');
    await waitUntil(() => gf.evaluate(() => !!window.Gestao && window.__gestaoUsuarioLogado !== undefined).catch(() => false),
      { timeoutMs: 30_000, message: 'the back office user' });
    assert.equal(await gf.evaluate(() => window.Gestao.show('compras-xml')), true);
    await waitUntil(() => gf.$eval('#purchase-parse-status', (e) => e.textContent.trim() === 'XML carregado: NF-e 500 (1 itens)').catch(() => false),
      { message: 'the purchase preview of the received NF-e' });
    assert.match(await gf.$eval('#purchase-preview-header', (e) => e.textContent), new RegExp(ids.key));
    await g.page.screenshot({ path: path.join(ARTIFACTS, 'fiscal-mde-compra-xml.png') });

    assert.deepEqual(sefaz.invalid.map((x) => `${x.service}: ${x.problem}`), []);
    const manifested = sefaz.seen.filter((x) => x.service === 'NFeRecepcaoEvento4');
    assert.equal(manifested.length, 2);
    for (const m of manifested) {
      assert.match(m.path, /^\/NFeRecepcaoEvento4\/NFeRecepcaoEvento4\.asmx/);
      assert.equal(tag(m.message, 'cOrgao'), '91');
    }
    const dist = sefaz.seen.filter((x) => x.service === 'NFeDistribuicaoDFe').map((x) => [tag(x.message, 'ultNSU'), tag(x.message, 'chNFe')]);
    assert.deepEqual(dist, [['000000000000000', ''], ['', ids.key]]);
    // Keys and NSU read as text ("#" keeps the reader from taking them for numbers).
    assert.deepEqual(backend.rows("SELECT '#' || CHAVE_ACESSO AS K, MANIFESTACAO, '#' || NSU AS NSU, CHAR_LENGTH(XML_COMPLETO) AS N " +
      'FROM MDE_NOTAS_RECEBIDAS ORDER BY ID'), [
      { K: `#${ids.key}`, MANIFESTACAO: 'CIENCIA', NSU: '#000000000000003', N: ids.proc.length },
      { K: `#${other}`, MANIFESTACAO: 'SEM_MANIFESTACAO', NSU: '#000000000000002', N: 0 },
    ]);
    assert.deepEqual(backend.rows("SELECT '#' || CHAVE_ACESSO AS K, TIPO_EVENTO, STATUS, PROTOCOLO FROM FISCAL_EVENTOS " +
      "WHERE TIPO_EVENTO STARTING WITH '2102'"), [{ K: `#${ids.key}`, TIPO_EVENTO: 210210, STATUS: 'HOMOLOGADO', PROTOCOLO: 135260000008001 }]);
    assert.equal(backend.rows("SELECT '#' || MDE_ULTIMO_NSU AS N FROM EMPRESA_FISCAL WHERE ID = 1")[0].N, '#000000000000002');
    assert.deepEqual(await f.evaluate(() => window.__violations), []);
  });

  test('review dialog: a rejected NF-e corrected and emitted again', async (t) => {
    const g = await openFiscal(t, browser, backend);
    const f = g.frame;
    const row = (id) => `#docs-rows tr[data-id="${id}"]`;
    await waitUntil(() => f.$(`${row(ids.rejected)} .btn-reemit`), { message: 'the rejected row with its button' });
    assert.equal(await f.$eval(`${row(ids.rejected)} .btn-reemit`, (b) => b.title), 'Corrigir e reemitir nota rejeitada');
    // No printer here: the DANFE handed to the print is kept instead.
    await f.evaluate(() => {
      window.__printed = [];
      window.openPrintHtmlWindow = (html) => { window.__printed.push(html); return true; };
      window.__reemitStatus = [];
      new MutationObserver(() => {
        const s = document.getElementById('reemit-status');
        if (s && s.textContent) window.__reemitStatus.push(s.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await f.click(`${row(ids.rejected)} .btn-reemit`);
    await waitUntil(() => f.$('#reemit-card'), { message: 'the rejection card' });
    const number = backend.rows(`SELECT NUMERO FROM DOCUMENTOS_FISCAIS WHERE ID = ${ids.rejected}`)[0].NUMERO;
    assert.equal(await g.text('#reemit-title'), `Reemitir NF-e nº ${number} (Série 1)`);
    assert.match(await g.text('#reemit-card'), /^Rejeição 232: /);
    assert.match(await g.text('#reemit-items'), /^Itens preservados do XML original: 1 item\(ns\) • Valor total: R\$ 19,98$/);
    await f.fill('#reemit-dest-nome', 'Papelaria Central Ltda');
    // The recipient's number is checked by its digits before anything is sent.
    await f.fill('#reemit-dest-doc', '11222333000100');
    await f.click('#reemit-confirm');
    await g.waitToast('CNPJ do destinatário inválido: confira os dígitos.');
    assert.deepEqual(g.callsOf('fiscal-reemit-document'), []);
    await f.fill('#reemit-dest-doc', '11222333000181');
    assert.equal(await f.inputValue('#reemit-dest-doc'), '11.222.333/0001-81');
    await g.screenshot('fiscal-reemissao-revisao');
    await f.click('#reemit-confirm');
    const fresh = () => backend.rows(`SELECT ID, NUMERO, '#' || CHAVE_ACESSO AS K FROM DOCUMENTOS_FISCAIS WHERE ID > ${ids.rejected} AND STATUS = 'AUTORIZADO'`)[0];
    await waitUntil(() => fresh(), { message: 'the new document' });
    const doc = fresh();
    doc.CHAVE_ACESSO = doc.K.slice(1);
    await g.waitToast(`Nota #${doc.NUMERO} reemitida e autorizada! Chave: ${doc.CHAVE_ACESSO}`);
    assert.ok((await f.evaluate(() => window.__reemitStatus)).includes('Assinando e retransmitindo nota fiscal...'));
    await waitUntil(() => f.$eval(`${row(ids.rejected)} .fiscal-status`, (e) => e.textContent === 'Substituído').catch(() => false),
      { message: 'the old row replaced' });
    await waitUntil(() => f.evaluate(() => window.__printed.length === 1), { message: 'the DANFE printed' });
    assert.match(await f.evaluate(() => window.__printed[0]), new RegExp(doc.CHAVE_ACESSO.replace(/(\d{4})/g, '$1 ?').slice(0, 20)));
    assert.equal(await f.$eval('#reemit-modal', (e) => e.hidden), true);
    await g.screenshot('fiscal-reemissao-substituido');

    assert.deepEqual(sefaz.invalid.map((x) => `${x.service}: ${x.problem}`), []);
    const sent = sefaz.seen.filter((x) => x.service === 'NFeAutorizacao4').at(-1).message;
    assert.equal(tag(sent, 'CNPJ').length, 14);
    assert.match(sent, /<dest><CNPJ>11222333000181<\/CNPJ>/);
    const old = backend.rows(`SELECT STATUS, MOTIVO_STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = ${ids.rejected}`)[0];
    assert.deepEqual(old, { STATUS: 'SUBSTITUIDO', MOTIVO_STATUS: `Substituído pela reemissão #${doc.NUMERO} (chave ${doc.CHAVE_ACESSO})` });
    assert.equal(doc.NUMERO, number + 1);
    assert.deepEqual(await f.evaluate(() => window.__violations), []);
  });

  test('details: the stored XML saved under the key; a re-emission stopped locally opens its block', async (t) => {
    answers.NFeAutorizacao4 = authorisation('232', 'Rejeicao: IE do destinatario nao informada');
    const refused = await ipc('fiscal-emit-nfe', await sale());
    answers.NFeAutorizacao4 = authorisation('100', 'Autorizado o uso da NF-e');
    assert.equal(refused.status, 'REJEITADO');
    const g = await openFiscal(t, browser, backend);
    const f = g.frame;
    const row = (id) => `#docs-rows tr[data-id="${id}"]`;
    const supplied = backend.rows(`SELECT ID FROM DOCUMENTOS_FISCAIS WHERE CHAVE_ACESSO = '${ids.key}'`)[0].ID;
    await waitUntil(() => f.$(`${row(refused.id)} .btn-reemit`), { message: 'the new rejected row' });

    await f.click(`${row(supplied)} .btn-details`);
    await waitUntil(() => f.$eval('#doc-details-modal', (e) => !e.hidden), { message: 'the details' });
    const [download] = await Promise.all([g.page.waitForEvent('download'), f.click('#doc-details-xml')]);
    assert.equal(download.suggestedFilename(), `${ids.key}.xml`);
    assert.equal(readFileSync(await download.path(), 'utf8'), ids.proc);
    await f.click('#doc-details-close');

    // A company CNPJ of 13 digits stops the new attempt before any signature.
    const cnpj = (value) => assert.equal(isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n` +
      `UPDATE EMPRESA_FISCAL SET CNPJ = '${value}' WHERE ID = 1;\nCOMMIT;\n`).status, 0);
    cnpj('2222222200019');
    t.after(() => cnpj('22.222.222/0001-91'));
    const sent = sefaz.seen.length;
    await f.click(`${row(refused.id)} .btn-reemit`);
    await waitUntil(() => f.$('#reemit-card'), { message: 'the review dialog' });
    await f.click('#reemit-confirm');
    await waitUntil(() => f.$('#fiscal-rejection-diag-modal'), { message: 'the rejection dialog' });
    const dialog = await f.$eval('#fiscal-rejection-diag-modal', (m) => ({
      pill: m.querySelector('.frm-pill').textContent,
      tags: Array.from(m.querySelectorAll('.frm-tag')).map((x) => x.textContent),
      block: (m.querySelector('.frm-preval h3') || {}).textContent,
    }));
    assert.equal(dialog.pill, 'Rejeição 207');
    assert.ok(dialog.tags.includes('Pré-validação Local'), JSON.stringify(dialog.tags));
    assert.equal(dialog.block, 'Bloqueado antes de enviar à SEFAZ');
    await g.waitToast('Reemissão rejeitada: Pré-validação [207]');
    assert.equal(sefaz.seen.length, sent, 'nothing reached the SEFAZ');
    assert.equal(backend.rows(`SELECT STATUS FROM DOCUMENTOS_FISCAIS WHERE ID = ${refused.id}`)[0].STATUS, 'REJEITADO');
    assert.deepEqual(await f.evaluate(() => window.__violations), []);
  });
});
