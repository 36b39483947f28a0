// The tax calculator tab on the real program and a database of its own: the
// four forms with their replies, the item cards, the product import, the
// DANFSe preview, and the local calculator service, here a loopback fake
// that records what it receives (the tax authority's service is outside the
// system). No channel is answered here.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, isql, FIREBIRD } from './support/database.mjs';
import { ARTIFACTS, freePort, gestaoBackend, ADMIN_LOGIN } from './support/gestao.mjs';
import { openFiscalAs } from './support/fiscal-page.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const PDF = '%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n';

async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(statSync(file).size > 5_000, file);
}

// The local service: JSON for the calculators, a PDF for the DANFSe generator.
function fakeService() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      seen.push({ method: req.method, url: req.url, type: req.headers['content-type'], body });
      if (req.url.startsWith('/danfse')) {
        res.writeHead(200, { 'Content-Type': 'application/pdf' });
        res.end(PDF);
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ situacao: 'VALIDADO', recebido: req.url }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

describe('the tax calculator tab on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let service;

  const sql = (text) => {
    const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${text}\nCOMMIT;\n`);
    assert.equal(r.status, 0, r.stdout + r.stderr);
  };

  before(async () => {
    service = await fakeService();
    // An English browser: a number field there would read "8,8" as nothing and "1.234,56" not at all.
    browser = await launchBrowser({ lang: 'en-US' });
    backend = await gestaoBackend('fcalc', { env: { QUINTAVELOR_FISCAL_PROXY_PORT: String(await freePort()) } });
    await backend.login(ADMIN_LOGIN);
    // The fiscal tables exist once the program has answered a fiscal call.
    assert.ok(Array.isArray((await backend.shell.ipc('fiscal-list-documents', {})).ok));
    sql("UPDATE EMPRESA_FISCAL SET UF = 'RJ', COD_MUNICIPIO_IBGE = '3304557', REGIME_TRIBUTARIO = 'REGIME_REGULAR' WHERE ID = 1;\n" +
      'INSERT INTO ESTOQUE (DESCRICAO, TIPO, PRECO_VENDA, UNIDADE_SAIDA, NCM, CST_IBS_CBS, CCLASS_TRIB, ALIQUOTA_CBS, ' +
      "ALIQUOTA_IBS_UF, ALIQUOTA_IBS_MUN, TEM_IS, ALIQUOTA_IS) VALUES ('Refrigerante 2L', 'Produto', 9.90, 'UN', '22021000', " +
      "'000', '000001', 1.23, 0.11, 0.07, 1, 4);");
  });

  after(async () => {
    await backend?.close();
    await browser?.close();
    service?.server.close();
  });

  async function openCalculator(t) {
    const s = await openFiscalAs(t, browser, backend, ADMIN_LOGIN);
    const f = s.frame;
    await f.click('#fiscal-tabs .fiscal-tab[data-tab="calculadora-rtc"]');
    await f.waitForSelector('#tab-calculadora-rtc:not([hidden]) #calc-reg-form');
    const { toasts, text } = s;
    return {
      ...s,
      f,
      text,
      waitText: (selector, expected) => waitUntil(async () => (await text(selector).catch(() => '')) === expected,
        { timeoutMs: 20_000, message: `${selector} = "${expected}"` }),
      waitToast: (match) => waitUntil(async () => (await toasts()).some((x) => (typeof match === 'string' ? x.includes(match) : match.test(x))),
        { timeoutMs: 20_000, message: `the notice ${match}` }),
      cardRates: () => f.$$eval('#calc-reg-itens .calc-item', (cards) => cards.map((c) =>
        ['aliquotaCbs', 'aliquotaIbsUf', 'aliquotaIbsMun'].map((k) => c.querySelector(`[data-field="${k}"]`).value))),
    };
  }

  // Amounts as the page writes them: "R$ 1.092,00", with the currency's no-break space.
  const brl = (s) => s.replace(/\u00a0/g, ' ');

  test('the four forms offline: cards, sample, year, import, Simples, MEI, base and the DANFSe preview', async (t) => {
    const g = await openCalculator(t);
    const f = g.f;
    assert.equal(await g.text('#calc-status-pill'), 'Motor Nativo Offline');
    // The company's state, municipality and regime fill the form once.
    assert.equal(await f.inputValue('#calc-reg-uf'), 'RJ');
    assert.equal(await f.inputValue('#calc-reg-municipio'), '3304557');
    assert.equal(await f.inputValue('#calc-reg-regime'), 'REGIME_REGULAR');
    assert.equal(await f.inputValue('#calc-reg-itens .calc-item [data-field="descricao"]'), 'Produto / Serviço Exemplo RTC');
    assert.deepEqual(await g.cardRates(), [['0,90', '0,05', '0,05']]);

    // The MEI tab calculates on its first opening only; a submit calculates again.
    await f.click('#calc-subtabs [data-sub="mei"]');
    await waitUntil(async () => (await g.text('#calc-mei-gauge-text').catch(() => '')) !== '', { message: 'the MEI gauge' });
    await f.click('#calc-subtabs [data-sub="regular"]');
    await f.click('#calc-subtabs [data-sub="mei"]');
    assert.equal(g.callsOf('fiscal-calc-mei').length, 1);
    await screenshot(g.page, 'fiscal-calculator-mei.png');
    assert.equal(brl(await g.text('#calc-mei-gauge-text')), '59,3% de R$ 81.000,00');
    assert.equal(await g.text('#calc-mei-inss-label'), 'INSS (5%)');
    assert.equal(await f.$eval('#calc-mei-linhas tr.calc-row-current td', (td) => td.textContent), '2026');
    await f.click('#calc-mei-calcular');
    await waitUntil(() => g.callsOf('fiscal-calc-mei').length === 2, { message: 'the MEI submit' });

    // The official sample: base 165,00, CBS 1,49, IS 15,00, total 16,65.
    await f.click('#calc-subtabs [data-sub="regular"]');
    await f.click('#calc-reg-exemplo');
    await waitUntil(async () => brl(await g.text('#calc-reg-base').catch(() => '')) === 'R$ 165,00', { message: 'the sample base' });
    assert.equal(brl(await g.text('#calc-reg-cbs')), 'R$ 1,49');
    assert.equal(brl(await g.text('#calc-reg-is')), 'R$ 15,00');
    assert.equal(brl(await g.text('#calc-reg-total')), 'R$ 16,65');
    assert.equal(await g.text('#calc-reg-carga'), 'Carga Efetiva: 11,10%');
    assert.equal(await g.text('#calc-reg-linhas .calc-badge'), 'CALCULADO');
    const sent = g.callsOf('fiscal-calc-regime-regular').at(-1).data;
    assert.equal(sent.itens.length, 1);
    assert.deepEqual([sent.itens[0].descricao, sent.itens[0].ncm, sent.itens[0].unidade, sent.itens[0].valorUnitario,
      sent.itens[0].temIs, sent.itens[0].aliquotaIsAdValorem], ['Bebida Sujeita a Imposto Seletivo (Exemplo Oficial RFB)',
      '22030000', 'L', 150, true, 10]);
    assert.ok((await g.text('#calc-reg-code .calc-code-text')).includes('<IBSCBS>'));
    await screenshot(g.page, 'fiscal-calculator-regular.png');
    await f.click('#calc-reg-code [data-code="json"]');
    assert.equal(JSON.parse(await g.text('#calc-reg-code .calc-code-text')).itens[0].impostoSeletivo.aliquotaAdValorem, 10);
    await f.click('#calc-reg-code [data-code="rfb-resp"]');
    assert.equal(await g.text('#calc-reg-code .calc-code-text'), 'Nenhuma validação executada ainda.');

    // A year change rewrites every card's rates; the last card stays.
    await f.selectOption('#calc-reg-ano', '2029');
    assert.deepEqual(await g.cardRates(), [['8,80', '1,10', '0,67']]);
    await f.click('#calc-reg-itens .calc-item-remove');
    await g.waitToast('A simulação precisa de pelo menos 1 item.');
    assert.equal(await f.$$eval('#calc-reg-itens .calc-item', (c) => c.length), 1);

    // A product imported in 2027 gets 2027's rates, not its own.
    await f.selectOption('#calc-reg-ano', '2027');
    await f.click('#calc-reg-importar');
    await g.waitToast('Selecione um produto ou serviço do cadastro para importar.');
    const option = await f.$$eval('#calc-reg-produto option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.equal(option[0][1], 'Carregar produto/serviço do cadastro...');
    const soda = option.find((o) => o[1].includes('Refrigerante 2L'));
    assert.equal(brl(soda[1]), '[Produto] Refrigerante 2L — R$ 9,90 (NCM 22021000)');
    await f.selectOption('#calc-reg-produto', soda[0]);
    await f.click('#calc-reg-importar');
    await g.waitToast('Item "Refrigerante 2L" importado para a calculadora.');
    assert.deepEqual(await g.cardRates(), [['8,80', '0,05', '0,05'], ['8,80', '0,05', '0,05']]);
    assert.deepEqual(await f.$$eval('#calc-reg-itens .calc-item-title', (h) => h.map((x) => x.textContent)), ['Item #1', 'Item #2']);
    const card = '#calc-reg-itens .calc-item:nth-child(2)';
    assert.equal(await f.inputValue(`${card} [data-field="codigo"]`), '22021000');
    assert.equal(await f.$eval(`${card} [data-field="temIs"]`, (c) => c.checked), true);
    assert.equal(await f.inputValue(`${card} [data-field="aliquotaIsAdValorem"]`), '4');
    await f.click('#calc-reg-itens .calc-item:nth-child(1) .calc-item-remove');
    assert.deepEqual(await f.$$eval('#calc-reg-itens .calc-item-title', (h) => h.map((x) => x.textContent)), ['Item #1']);

    // Simples Nacional, Annex I: 180,000 a year, no payroll, 10,000 sold.
    await f.click('#calc-subtabs [data-sub="simples"]');
    await f.fill('#calc-sn-rbt12', '180000');
    await f.fill('#calc-sn-folha', '0');
    await f.fill('#calc-sn-valor', '10000');
    await f.click('#calc-sn-calcular');
    await waitUntil(async () => brl(await g.text('#calc-sn-das-total').catch(() => '')) === 'R$ 400,00', { message: 'the DAS' });
    assert.equal(brl(await g.text('#calc-sn-fora-total')), 'R$ 1.092,00');
    assert.ok((await g.text('#calc-sn-das-linha')).startsWith('Alíquota efetiva DAS: 4,00%'));
    const split = await f.$$eval('#calc-sn-das-reparticao li', (li) => li.map((x) => x.textContent.split(':')[0]));
    assert.deepEqual(split, ['IRPJ', 'CSLL', 'CPP', 'COFINS→CBS', 'PIS→CBS', 'ICMS→IBS']);
    await screenshot(g.page, 'fiscal-calculator-simples.png');
    // Typed the Brazilian way, in any browser language: 4 % of 1.234,56 and a reference CBS of 8,8 %.
    await f.fill('#calc-sn-valor', '1.234,56');
    await f.fill('#calc-sn-cbs', '8,8');
    await f.click('#calc-sn-calcular');
    await waitUntil(async () => brl(await g.text('#calc-sn-das-total').catch(() => '')) === 'R$ 49,38', { message: 'the typed DAS' });
    const typed = g.callsOf('fiscal-calc-simples').at(-1).data;
    assert.deepEqual([typed.valorOperacao, typed.aliquotaCbsRef], [1234.56, 8.8]);
    // A text the reader cannot read is refused at its field and nothing is sent.
    await f.fill('#calc-sn-valor', '9,4,9');
    await f.click('#calc-sn-calcular');
    await g.waitToast('Valor inválido. Use o formato 1.234,56.');
    assert.equal(await f.evaluate(() => document.activeElement.id), 'calc-sn-valor');
    assert.equal(g.callsOf('fiscal-calc-simples').length, 2);
    await f.fill('#calc-sn-valor', '10000');
    await f.fill('#calc-sn-cbs', '8,80');
    // Annex V with 30 % of payroll moves to annex III; the reply's percentage is shown as it is.
    await f.selectOption('#calc-sn-anexo', 'V');
    await f.fill('#calc-sn-rbt12', '300000');
    await f.fill('#calc-sn-folha', '90000');
    await f.click('#calc-sn-calcular');
    await waitUntil(async () => (await g.text('#calc-sn-resumo')).includes('Fator R'), { message: 'the Fator R badge' });
    assert.ok((await g.text('#calc-sn-resumo')).includes('Fator R 30,00%'), await g.text('#calc-sn-resumo'));
    await f.selectOption('#calc-sn-ano', '2030');
    assert.deepEqual([await f.inputValue('#calc-sn-cbs'), await f.inputValue('#calc-sn-ibs-uf'), await f.inputValue('#calc-sn-ibs-mun')],
      ['8,80', '2,20', '1,34']);
    // A reference rate emptied is not sent, and the year's own rate applies instead of zero.
    const foraTotal = async () => {
      await f.$eval('#calc-sn-fora-total', (e) => { e.textContent = ''; });
      await f.click('#calc-sn-calcular');
      await waitUntil(async () => (await g.text('#calc-sn-fora-total')) !== '', { message: 'the Simples reply' });
      return g.text('#calc-sn-fora-total');
    };
    const withRates = await foraTotal();
    await f.fill('#calc-sn-cbs', '');
    const withBlank = await foraTotal();
    assert.equal(withBlank, withRates);
    const blank = g.callsOf('fiscal-calc-simples').at(-1).data;
    assert.equal('aliquotaCbsRef' in blank, false, JSON.stringify(blank));
    assert.equal(blank.aliquotaIbsUfRef, 2.2);

    // The unified base sample, with the warnings of its year.
    await f.click('#calc-subtabs [data-sub="base-danfse"]');
    await f.click('#calc-base-exemplo');
    await waitUntil(async () => brl(await g.text('#calc-base-rg').catch(() => '')) === 'R$ 870,00', { message: 'the base' });
    assert.ok((await g.text('#calc-base-avisos')).startsWith('Avisos de Vigência (LC 214/2025):'));
    assert.equal(g.callsOf('fiscal-calc-base-unificada').at(-1).data.vCOFINS, 76);

    // No address: the service is not called.
    await f.click('#calc-base-rfb');
    await g.waitToast('Configure a URL da API local da Receita Federal em Configurações Fiscais');

    // The DANFSe preview in its frame; the print, copy and PDF buttons open up.
    assert.equal(await f.$eval('#calc-danfse-pdf', (b) => b.disabled), true);
    await f.fill('#calc-danfse-tomador', ' Cliente <Teste> & Filhos');
    await f.fill('#calc-danfse-descricao', 'Consultoria tributária');
    await f.click('#calc-danfse-gerar');
    await g.waitToast('Prévia DANFSe Nacional gerada com sucesso!');
    const framed = await f.$eval('#calc-danfse-frame', (fr) => fr.contentDocument && fr.contentDocument.body ? fr.contentDocument.body.textContent : '');
    assert.ok(framed.includes('Cliente <Teste> & Filhos'), framed.slice(0, 300));
    assert.equal(await f.$eval('#calc-danfse-pdf', (b) => b.disabled), false);
    await screenshot(g.page, 'fiscal-calculator-danfse.png');
    assert.equal(g.callsOf('fiscal-render-danfse-preview').at(-1).data.valorServico, 1500);
    // Only the document is trimmed; the name goes as typed.
    assert.equal(g.callsOf('fiscal-render-danfse-preview').at(-1).data.tomadorNome, ' Cliente <Teste> & Filhos');
    assert.equal(service.seen.length, 0);
    assert.deepEqual(await f.evaluate(() => window.__violations), [], 'nothing the page policy refuses');
  });

  test('with the local service configured: the pill, a validation and the official PDF', async (t) => {
    const base = `http://127.0.0.1:${service.port}`;
    sql(`UPDATE EMPRESA_FISCAL SET RFB_API_REGULAR_URL = '${base}/', RFB_API_DANFSE_URL = '${base}/danfse' WHERE ID = 1;`);
    const g = await openCalculator(t);
    const f = g.f;
    await g.waitText('#calc-status-pill', 'Motor Nativo + API Local RFB');

    // No result yet: the button calculates first, then sends the request body.
    await f.click('#calc-reg-rfb');
    await g.waitToast(/^API Local RFB respondeu HTTP 200 em \d+ms\.$/);
    const reply = g.callsOf('fiscal-calc-regime-regular').at(-1);
    const [call] = g.callsOf('fiscal-validate-rfb-api');
    assert.equal(call.data.target, 'regime_regular');
    assert.equal(service.seen.length, 1);
    assert.equal(service.seen[0].url, '/observabilidade/regime-geral');
    assert.ok(reply, 'the calculation went first');
    assert.deepEqual(JSON.parse(service.seen[0].body), call.data.payload);
    assert.equal(call.data.payload.itens[0].ncm, '84713012');
    const shown = JSON.parse(await g.text('#calc-reg-code .calc-code-text'));
    assert.equal(shown.ok, true);
    assert.deepEqual(shown.responseJson, { situacao: 'VALIDADO', recebido: '/observabilidade/regime-geral' });

    // The official DANFSe from the generator, offered as a download.
    await f.click('#calc-subtabs [data-sub="base-danfse"]');
    await f.click('#calc-danfse-gerar');
    await g.waitToast('Prévia DANFSe Nacional gerada com sucesso!');
    const [download] = await Promise.all([g.page.waitForEvent('download'), f.click('#calc-danfse-pdf')]);
    assert.match(download.suggestedFilename(), /^DANFSe_Simulacao_\d+\.pdf$/);
    const file = await download.path();
    assert.ok(readFileSync(file, 'latin1').startsWith('%PDF'));
    const danfse = service.seen.at(-1);
    assert.equal(danfse.url, '/danfse');
    assert.ok(danfse.type.startsWith('application/xml'));
    const preview = g.callsOf('fiscal-render-danfse-preview').at(-1).reply.ok;
    assert.ok(preview.xmlNfse.length > 0);
    assert.equal(danfse.body, preview.xmlNfse.trim(), 'the preview XML went to the generator');

    // A later save of the settings moves the pill but leaves what the user typed here.
    await f.click('#calc-subtabs [data-sub="regular"]');
    await f.fill('#calc-reg-uf', 'MG');
    await f.click('#fiscal-tabs .fiscal-tab[data-tab="config-fiscal"]');
    await f.waitForSelector('#tab-config-fiscal:not([hidden]) #cfg-rfb-regular');
    await waitUntil(async () => (await f.inputValue('#cfg-rfb-regular')) !== '', { message: 'the settings form filled' });
    await f.fill('#cfg-rfb-regular', '');
    await f.fill('#cfg-rfb-danfse', '');
    await f.click('#btn-save-fiscal-config');
    await g.waitToast('Configurações fiscais salvas com sucesso!');
    await f.click('#fiscal-tabs .fiscal-tab[data-tab="calculadora-rtc"]');
    await g.waitText('#calc-status-pill', 'Motor Nativo Offline');
    assert.equal(await f.inputValue('#calc-reg-uf'), 'MG');
  });
});
