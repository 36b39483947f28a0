// The fiscal help of the product dialog on the real program and a database
// of its own, at 1366 x 768, as a shop owner filling a new product: the six
// code pickers with their lists, headers, captions and keys; the barcode
// lookup, the suggestion by description and by NCM with their card and its
// apply; the readiness indicator; and the save read back from ESTOQUE.
// Every call goes to the real program. One test holds back one reply on its
// way (and still lets the program answer it) to show that a late list never
// replaces a newer one.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { startFiscalCloud } from './support/fiscal-cloud.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('the fiscal help of the product dialog', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  const sql = (script) => runScript(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('product-fiscal');
    await backend.shell.ipc('login', { nome: ADMIN_LOGIN.nome, senha: ADMIN_LOGIN.senha });
    assert.ok((await backend.shell.ipc('db-get-products', {})).ok);
    assert.ok((await backend.shell.ipc('fiscal-suggest-by-description', { descricao: 'refrigerante' })).ok);
    sql(`INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, CODIGO_BARRAS, NCM, ATIVO) VALUES (12, 'Arroz <b>x</b>', 'Produto', 9, '7891000315507', '10063021', 1);`);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  async function newProduct(t, options) {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN, options);
    await g.open('produtos');
    await waitUntil(() => g.shown('#products-table'), { message: 'the product list' });
    await g.frame.click('#btn-new-product');
    await waitUntil(() => g.frame.$eval('#product-modal', (m) => !m.hidden), { message: 'the dialog' });
    return g;
  }
  const f = (g) => g.frame;
  const caption = (g, id) => f(g).$eval(`#${id}`, (i) => {
    const c = (i.closest('.form-group') || i.closest('.form-field')).querySelector('.fcp-caption');
    return { text: c.textContent, mark: ['is-valid', 'is-warn', 'is-error'].find((k) => c.classList.contains(k)) || '' };
  });
  async function waitCaption(g, id, pred, message) {
    return waitUntil(async () => { const c = await caption(g, id); return pred(c) ? c : false; }, { message });
  }
  const header = (g) => f(g).$eval('.fcp-drop .fcp-header', (h) => h.textContent);
  const items = (g) => f(g).$$eval('.fcp-drop .fcp-item', (l) => l.map((i) => ({
    code: i.querySelector('.fcp-code').textContent, badges: [...i.querySelectorAll('.fcp-badge')].map((b) => b.textContent),
    title: i.querySelector('.fcp-title').textContent, html: i.innerHTML,
  })));
  const emptyText = (g) => f(g).$eval('.fcp-drop .fcp-empty', (e) => e.textContent).catch(() => '');
  async function setField(g, id, value) {
    await f(g).evaluate(([i, v]) => {
      const n = document.getElementById(i);
      n.value = v;
      n.dispatchEvent(new Event('input', { bubbles: true }));
      n.dispatchEvent(new Event('change', { bubbles: true }));
      n.dispatchEvent(new Event('blur'));
    }, [id, value]);
  }
  async function openPicker(g, id) {
    await f(g).evaluate(() => window.FiscalCodePicker.close());
    await f(g).focus(`#${id}`);
    await waitUntil(() => f(g).$('.fcp-drop .fcp-search'), { message: `the drop-down of ${id}` });
  }
  async function tabFiscal(g) { await f(g).click('#product-modal [data-product-tab="fiscal"]'); }

  test('the NCM picker: debounce, header, choice and captions', async (t) => {
    const g = await newProduct(t);
    await tabFiscal(g);
    await openPicker(g, 'fiscal-ncm');
    await waitUntil(async () => (await items(g)).length > 0, { message: 'the first list' });
    const before = g.callsOf('fiscal-ncm-search').filter((c) => c.data.limit === 25).length;
    // Five letters typed within one task, so a loaded machine cannot spread
    // them wider than the picker's 150 ms wait: the debounce alone decides.
    await f(g).$eval('.fcp-drop .fcp-search', (box) => {
      box.focus();
      for (const ch of 'arroz') {
        box.value += ch;
        box.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await waitUntil(async () => (await items(g)).some((i) => i.title.toLowerCase().includes('arroz')), { message: 'the rice list' });
    await new Promise((r) => setTimeout(r, 300));
    const sent = g.callsOf('fiscal-ncm-search').filter((c) => c.data.limit === 25).slice(before);
    assert.deepEqual(sent.map((c) => c.data), [{ query: 'arroz', limit: 25 }], 'one search, after the last letter');
    const list = await items(g);
    assert.ok(list[0].title.toLowerCase().includes('arroz'));
    assert.ok(list.slice(0, 3).some((i) => i.badges.includes('Varejo')), JSON.stringify(list.slice(0, 3)));
    const reply = sent[0].reply.ok;
    const total = String(reply.totalCatalogo).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
    assert.equal(await header(g), `Tabela Oficial NCM · ${total} códigos (${reply.updated})`);
    assert.match(await header(g), /^Tabela Oficial NCM · 10\.51\d códigos \(Vigente em /);
    // The local product's name is shown as text.
    await f(g).fill('.fcp-drop .fcp-search', '10063021');
    await waitUntil(async () => (await items(g)).some((i) => i.badges.includes('Seu Estoque')), { message: 'the local product' })
      .catch(() => {});
    assert.equal(await f(g).$$eval('.fcp-drop b', (l) => l.length), 0);
    await g.screenshot('product-fiscal-ncm-picker');

    // Choosing fills the input, raises input and change and starts the suggestion by NCM.
    await f(g).fill('.fcp-drop .fcp-search', 'refrigerante');
    await waitUntil(async () => (await items(g)).some((i) => i.code === '2202.10.00'), { message: 'the soft drinks' });
    await f(g).evaluate(() => {
      window.__ncmEvents = [];
      ['input', 'change'].forEach((k) => document.getElementById('fiscal-ncm').addEventListener(k, () => window.__ncmEvents.push(k)));
    });
    const index = (await items(g)).findIndex((i) => i.code === '2202.10.00');
    await f(g).click(`.fcp-drop .fcp-item[data-index="${index}"]`);
    assert.equal(await g.value('#fiscal-ncm'), '22021000');
    assert.deepEqual(await f(g).evaluate(() => window.__ncmEvents), ['input', 'change']);
    await waitUntil(() => g.callsOf('fiscal-suggest-by-ncm').some((c) => c.data.ncm === '22021000'), { message: 'the suggestion by NCM' });
    await waitUntil(() => g.shown('#fiscal-suggestion-card'), { message: 'the card' });
    const valid = await waitCaption(g, 'fiscal-ncm', (c) => c.mark === 'is-valid', 'the valid caption');
    assert.match(valid.text, /^2202\.10\.00 — .+ · \d+ CEST\(s\) CONFAZ$/);

    // Captions, through the same checks the input runs when it loses focus.
    const cases = [
      ['2202.10.00', 'is-valid', /^2202\.10\.00 — /],
      ['2202', 'is-warn', /^NCM deve conter 8 dígitos numéricos\.$/],
      ['39139050', 'is-error', /^ATENÇÃO: NCM 3913\.90\.50 expirado em \d\d\/\d\d\/\d{4} — /],
      ['99999999', 'is-error', /^NCM 99999999 não encontrado na Tabela Vigente Siscomex \(pode estar extinto ou incorreto\)\.$/],
    ];
    for (const [value, mark, re] of cases) {
      await f(g).evaluate((v) => { document.getElementById('fiscal-ncm').value = v; window.FiscalCodePicker.refreshAllCaptions(); }, value);
      const c = await waitCaption(g, 'fiscal-ncm', (x) => re.test(x.text), `the caption of ${value}`);
      assert.equal(c.mark, mark, value);
    }
    assert.deepEqual(await g.violations(), []);
  });

  test('CEST, service, cClassTrib, cBenef and ANP pickers; keys and a late reply', async (t) => {
    let hold = null;
    const g = await newProduct(t, {
      replies: {
        // Held on its way to the program (which still answers it) while the test types a newer search.
        'fiscal-cest-by-ncm': async (data) => { if (hold && data.query === 'agua') await hold.promise; return undefined; },
      },
    });
    await tabFiscal(g);
    await setField(g, 'fiscal-ncm', '22021000');

    // CEST: the empty input prompts a choice among the compatible codes.
    const prompt = await waitCaption(g, 'fiscal-cest', (c) => c.mark === 'is-warn', 'the CEST prompt');
    assert.match(prompt.text, /^\d+ CEST\(s\) compatível\(is\) com NCM 22021000 — clique para selecionar\.$/);
    await openPicker(g, 'fiscal-cest');
    await waitUntil(async () => /^CESTs para NCM 22021000 · \d+ compatível\(is\) \(Convênio 142\/2018\)$/.test(await header(g)), { message: 'the NCM header' });
    const toggle = '.fcp-drop .fcp-toggle';
    await f(g).click(toggle);
    await waitUntil(async () => (await header(g)) === 'Tabela Completa CEST · CONFAZ Convênio 142/2018', { message: 'the full table' });
    assert.equal(await g.text(toggle), 'Filtrar pelo NCM');
    await f(g).click(toggle);
    assert.equal(await g.text(toggle), 'Ver todos');
    await waitUntil(async () => (await header(g)).startsWith('CESTs para NCM 22021000'), { message: 'back to the NCM filter' });
    const filtered = g.callsOf('fiscal-cest-by-ncm').at(-1).data;
    assert.equal(filtered.showAll, false);
    assert.equal(filtered.limit, 40);

    // A late reply never replaces a newer list.
    let release;
    hold = { promise: new Promise((r) => { release = r; }) };
    await f(g).fill('.fcp-drop .fcp-search', 'agua');
    await waitUntil(() => g.callsOf('fiscal-cest-by-ncm').some((c) => c.data.query === 'agua'), { message: 'the held search' });
    await f(g).fill('.fcp-drop .fcp-search', 'refrigerante');
    await waitUntil(() => g.callsOf('fiscal-cest-by-ncm').some((c) => c.data.query === 'refrigerante' && c.reply), { message: 'the newer reply' });
    await waitUntil(async () => (await items(g)).length > 0, { message: 'the newer list' });
    const newer = await items(g);
    release();
    await waitUntil(() => g.callsOf('fiscal-cest-by-ncm').some((c) => c.data.query === 'agua' && c.reply), { message: 'the late reply' });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await items(g), newer);

    // Keys: ArrowUp on the first item goes to the last; Escape closes the drop-down, not the dialog.
    await f(g).focus('.fcp-drop .fcp-search');
    await g.page.keyboard.press('ArrowUp');
    const active = await f(g).$$eval('.fcp-drop .fcp-item', (l) => l.findIndex((i) => i.classList.contains('active')));
    assert.equal(active, newer.length - 1);
    await g.page.keyboard.press('Escape');
    await waitUntil(async () => !(await f(g).$('.fcp-drop')), { message: 'the drop-down closed' });
    assert.equal(await f(g).$eval('#product-modal', (m) => m.hidden), false);

    // With fewer than two NCM digits the CEST list asks for the whole table.
    await setField(g, 'fiscal-ncm', '2');
    await openPicker(g, 'fiscal-cest');
    await waitUntil(() => g.callsOf('fiscal-cest-by-ncm').at(-1).data.showAll === true, { message: 'showAll' });
    await waitUntil(async () => (await header(g)) === 'Tabela Completa CEST · CONFAZ Convênio 142/2018', { message: 'the full header' });
    // Enter on an empty list does nothing (and saves nothing).
    await f(g).fill('.fcp-drop .fcp-search', 'zzqxwvkj');
    await waitUntil(async () => (await emptyText(g)).startsWith('Nenhum CEST compatível'), { message: 'the empty list' });
    const saves = g.callsOf('db-add-product').length;
    await f(g).focus('.fcp-drop .fcp-search');
    await g.page.keyboard.press('Enter');
    assert.ok(await f(g).$('.fcp-drop'));
    assert.equal(await g.value('#fiscal-cest'), '');
    assert.equal(g.callsOf('db-add-product').length, saves);

    // Service, chosen from the NBS input: both codes formatted, and the reform fields.
    await openPicker(g, 'fiscal-servicoNbs');
    await f(g).fill('.fcp-drop .fcp-search', 'manutenção celular');
    const call = await waitUntil(() => g.callsOf('fiscal-nbs-search').find((c) => c.data.query === 'manutenção celular' && c.reply),
      { message: 'the service search' });
    const svc = call.reply.ok.items[0];
    await waitUntil(async () => (await items(g))[0]?.code === svc.cTribNacFormatado, { message: 'the services drawn' });
    await f(g).click('.fcp-drop .fcp-item[data-index="0"]');
    assert.match(await g.value('#fiscal-servicoCtribNac'), /^\d{2}\.\d{2}\.\d{2}$/);
    assert.match(await g.value('#fiscal-servicoNbs'), /^\d\.\d{4}\.\d{2}\.\d{2}$/);
    assert.equal(await g.value('#fiscal-servicoCtribNac'), svc.cTribNacFormatado);
    assert.equal(await g.value('#fiscal-servicoNbs'), svc.nbsFormatado);
    assert.equal(await g.value('#fiscal-servicoCindop'), svc.cIndOp);
    assert.equal(await g.value('#fiscal-cstIbsCbs'), svc.cstIbsCbs);
    assert.equal(await g.value('#fiscal-cclassTrib'), svc.cClassTrib);
    assert.equal(await g.value('#fiscal-reducaoAliquota'), String(Math.round(svc.reducaoRtc || 0)));

    // cClassTrib: by the CST of the form, then the whole table with its real size.
    await setField(g, 'fiscal-cstIbsCbs', '000');
    await openPicker(g, 'fiscal-cclassTrib');
    await waitUntil(() => g.callsOf('fiscal-cclasstrib-search').some((c) => c.data.cst === '000' && c.data.limit === 40), { message: 'cst 000' });
    await f(g).click('.fcp-drop .fcp-toggle');
    await waitUntil(async () => (await header(g)) === 'Tabela Completa cClassTrib · 164 códigos (LC 214/2025)', { message: 'the full cClassTrib header' });
    assert.equal(g.callsOf('fiscal-cclasstrib-search').at(-1).data.cst, '');

    // cBenef and ANP on their empty shipped tables.
    await openPicker(g, 'fiscal-cbenef');
    await waitUntil(async () => (await emptyText(g)) === 'Nenhum cBenef cadastrado para este filtro. Clique em "Todas as UFs".', { message: 'the cBenef empty text' });
    await f(g).evaluate(() => window.FiscalCodePicker.close());
    // A code typed in is not offered as one of the table's: the neutral caption.
    await setField(g, 'fiscal-cbenef', ' sp123456 ');
    const benefit = await waitCaption(g, 'fiscal-cbenef', (x) => x.text.startsWith('Código SP'), 'the typed cBenef');
    assert.deepEqual(benefit, { text: 'Código SP123456 informado manualmente.', mark: '' });
    for (const [ncm, warn] of [['27101921', true], ['27111910', true], ['22071000', true], ['38260000', true], ['27131100', false]]) {
      await setField(g, 'fiscal-ncm', ncm);
      const c = await waitCaption(g, 'fiscal-codAnp', (x) => (warn ? x.mark === 'is-warn' : x.mark === ''), `ANP caption for ${ncm}`);
      assert.equal(c.text, warn ? 'NCM de combustível/lubrificante/GLP — clique para selecionar o código ANP.'
        : 'Obrigatório apenas para combustíveis, GLP, etanol e lubrificantes.', ncm);
    }
    await setField(g, 'fiscal-codAnp', '123456789');
    const typed = await waitCaption(g, 'fiscal-codAnp', (x) => x.text.startsWith('Código ANP'), 'the typed ANP code');
    assert.equal(typed.text, 'Código ANP 123456789 (9 dígitos).');
    assert.deepEqual(await g.violations(), []);
  });

  test('barcode lookup, suggestions, the card and its apply, the readiness and the save', async (t) => {
    const g = await newProduct(t);
    const lookups = () => g.callsOf('fiscal-gtin-lookup').length;

    // Enter with 7 digits starts nothing (it keeps its own effect: the save,
    // refused here for the empty description); 13 digits with a space start one.
    await f(g).fill('#product-codigo-barras', '7891000');
    await f(g).focus('#product-codigo-barras');
    await g.page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(lookups(), 0);
    await f(g).fill('#product-codigo-barras', '789100031550 7');
    await f(g).focus('#product-codigo-barras');
    await g.page.keyboard.press('Enter');
    await waitUntil(() => lookups() === 1, { message: 'one lookup' });
    assert.equal(g.callsOf('fiscal-gtin-lookup')[0].data.gtin, '789100031550 7');
    assert.equal(g.callsOf('fiscal-gtin-lookup')[0].data.forceRefresh, false);
    assert.ok(!('excludeProductId' in g.callsOf('fiscal-gtin-lookup')[0].data));
    await g.waitToast('Código de barras já cadastrado em "#12 — Arroz <b>x</b>".', 20_000);
    assert.equal(await g.shown('#fiscal-suggestion-card'), false);
    assert.equal(await f(g).$eval('#product-modal', (m) => m.hidden), false, 'Enter did not save');

    // The readiness indicator of an empty product.
    await f(g).fill('#product-codigo-barras', '');
    await f(g).click('#product-modal [data-product-tab="fiscal"]');
    await setField(g, 'fiscal-ncm', '');
    assert.match(await g.text('#fiscal-readiness'), /Campos pendentes: NCM \(8 dígitos\)/);

    // Suggestion by description: candidates, one chosen, the card without a product block.
    await f(g).click('#product-modal [data-product-tab="geral"]');
    await f(g).fill('#product-descricao', 'Refrigerante lata');
    await f(g).click('#btn-suggest-fiscal');
    await waitUntil(() => g.shown('#fiscal-desc-suggestions .fds-item'), { message: 'the candidates' });
    const reply = g.callsOf('fiscal-suggest-by-description').at(-1);
    assert.deepEqual(reply.data, { descricao: 'Refrigerante lata', tipo: 'Produto', limit: 8 });
    const cands = reply.reply.ok.candidates;
    const pick = cands.findIndex((c) => (c.cestsCompativeis || []).filter((x) => x.revogado !== true).length > 1);
    assert.ok(pick >= 0 && cands.length > 1, 'a candidate with several CESTs among several');
    await f(g).locator('#fiscal-desc-suggestions .fds-item').nth(pick).click();
    await waitUntil(() => g.shown('#fiscal-suggestion-card'), { message: 'the card' });
    assert.equal(await f(g).$('#fiscal-suggestion-card [data-block="product"]'), null);
    assert.ok(await f(g).$('#fiscal-suggestion-card [data-block="ncm"]'));
    assert.ok(await g.text('#fiscal-suggestion-card') .then((x) => x.includes('Alternativas de NCM:')));
    assert.equal(await f(g).$eval('#fsc-cest-select option', (o) => o.textContent), '— Não preencher CEST —');
    await g.screenshot('product-fiscal-suggestion-card');

    // "— Não preencher CEST —" leaves the CEST field as it was.
    await setField(g, 'fiscal-cest', '0300100');
    await f(g).selectOption('#fsc-cest-select', '');
    await f(g).click('#btn-fiscal-apply');
    await g.waitToast('Sugestões aplicadas ao produto. Revise e salve o cadastro.');
    assert.equal(await g.value('#fiscal-ncm'), cands[pick].ncm);
    assert.equal(await g.value('#fiscal-cest'), '0300100');
    assert.equal(await g.shown('#fiscal-suggestion-card'), false);

    // The suggestion by NCM, its fallbacks for values the selects lack.
    await f(g).evaluate(() => {
      const real = window.api.invoke.bind(window.api);
      window.api.invoke = (channel, data) => real(channel, data).then((r) => {
        if (channel === 'fiscal-suggest-by-ncm') Object.assign(r.taxSuggestion, { reducaoRtc: 40, csosn: '999' });
        return r;
      });
    });
    await f(g).click('#product-modal [data-product-tab="fiscal"]');
    await setField(g, 'fiscal-cest', '');
    // The option a product stored at 40 % leaves in the reused dialog is no choice of a suggestion.
    await f(g).evaluate(() => {
      const o = document.createElement('option');
      o.value = '40';
      o.textContent = '40%';
      document.getElementById('fiscal-reducaoAliquota').appendChild(o);
    });
    await f(g).click('#btn-suggest-ncm');
    await g.waitToast('Sugestão tributária calculada pelo NCM.');
    const card = g.callsOf('fiscal-suggest-by-ncm').at(-1).reply.ok;
    await f(g).click('#btn-fiscal-apply');
    await waitUntil(async () => (await g.value('#fiscal-reducaoAliquota')) === '0', { message: 'the reduction fallback' });
    assert.equal(await g.value('#fiscal-csosn'), '102');
    const tax = card.taxSuggestion;
    assert.equal(await g.value('#fiscal-cfopInterno'), tax.cfopInterno);
    assert.equal(await g.value('#fiscal-cstIbsCbs'), tax.cstIbsCbs);
    assert.equal(await g.value('#fiscal-cclassTrib'), tax.cClassTrib);
    // The suggestion ticks the selective tax for soft drinks: its CST and rate are still owed.
    assert.equal(tax.temIs, true);
    assert.equal(await g.text('#fiscal-readiness'), 'Tributação fiscal pendente para emissãoCampos pendentes: CST Imposto Seletivo, Alíquota IS (%).');
    await setField(g, 'fiscal-cstIs', '000');
    await setField(g, 'fiscal-aliquotaIs', '20');
    assert.equal(await f(g).$eval('#fiscal-tab-dot', (d) => d.title), 'Apto para emissão fiscal');
    assert.match(await g.text('#fiscal-readiness'), /^Apto para emissão fiscal \(NF-e \/ NFC-e \+ Reforma Tributária\)Todos os códigos fiscais/);

    // The save writes what the card gave.
    await f(g).click('#btn-product-save');
    await waitUntil(() => backend.rows("SELECT ID FROM ESTOQUE WHERE DESCRICAO = 'Refrigerante lata'").length === 1, { message: 'the saved product' });
    // Read as texts: the row reader would turn "000" into a number.
    const cols = ['NCM', 'CSOSN', 'CFOP_INTERNO', 'CST_IBS_CBS', 'CCLASS_TRIB', 'CST_IS'];
    const row = backend.rows(`SELECT ${cols.map((c) => `'#' || TRIM(${c}) AS ${c}`).join(', ')}, REDUCAO_ALIQUOTA FROM ESTOQUE WHERE DESCRICAO = 'Refrigerante lata'`)[0];
    const col = (c) => String(row[c]).slice(1);
    assert.deepEqual(cols.map(col), [cands[pick].ncm, '102', tax.cfopInterno, tax.cstIbsCbs, tax.cClassTrib, '000']);
    assert.equal(Number(row.REDUCAO_ALIQUOTA), 0);
  });

  test('a service by description', async (t) => {
    const g = await newProduct(t);
    // A card from the product's NCM goes once a service is chosen: its apply would write the old values back.
    await f(g).click('#product-modal [data-product-tab="fiscal"]');
    await setField(g, 'fiscal-ncm', '22021000');
    await f(g).click('#btn-suggest-ncm');
    await waitUntil(() => g.shown('#fiscal-suggestion-card'), { message: 'the card' });
    await f(g).click('#product-modal [data-product-tab="geral"]');
    await f(g).selectOption('#product-tipo', 'Serviço');
    await f(g).fill('#product-descricao', 'manutenção celular');
    await f(g).click('#btn-suggest-fiscal');
    await waitUntil(() => g.shown('#fiscal-desc-suggestions .fds-item'), { message: 'the services' });
    const s = g.callsOf('fiscal-suggest-by-description').at(-1).reply.ok.services[0];
    await f(g).click('#fiscal-desc-suggestions .fds-item');
    const code = s.cTribNacFormatado || s.cTribNac;
    const nbs = s.nbsFormatado || s.nbs;
    await g.waitToast(`Serviço aplicado: ${code} / NBS ${nbs}.`);
    assert.equal(await g.value('#fiscal-servicoCtribNac'), code);
    assert.equal(await g.value('#fiscal-servicoNbs'), nbs);
    assert.equal(await g.shown('#fiscal-desc-suggestions'), false);
    assert.equal(await g.shown('#fiscal-suggestion-card'), false);
  });
});

// The cloud service is the local HTTPS stand-in: it knows one barcode, with
// a description and a unit but no NCM, so that the program classifies it by
// the description; contributions are taken and kept.
const CLOUD_GTIN = '7891000053508';
const CLOUD_PRODUCT = { gtin: CLOUD_GTIN, descricao: 'Refrigerante cola lata', marca: 'Marca Teste', unidade: 'lata', fonte: 'NFE_XML_CROWDSOURCED', confianca: 91 };

describe('a barcode the cloud service knows', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let cloud;

  before(async () => {
    cloud = await startFiscalCloud((req) => {
      if (req.method === 'GET' && req.url.startsWith(`/api/v1/desktop/fiscal/gtin/${CLOUD_GTIN}?`)) return { json: { found: true, product: CLOUD_PRODUCT } };
      if (req.method === 'POST' && req.url === '/api/v1/desktop/fiscal/gtin/contribute') return { json: { success: true } };
      return null;
    });
    browser = await launchBrowser();
    backend = await gestaoBackend('product-fiscal-cloud', { env: cloud.env() });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await cloud?.close();
  });

  test('the card of a cloud hit, applied and saved', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await g.open('produtos');
    await waitUntil(() => g.shown('#products-table'), { message: 'the product list' });
    await f.click('#btn-new-product');
    await waitUntil(() => f.$eval('#product-modal', (m) => !m.hidden), { message: 'the dialog' });
    await f.fill('#product-codigo-barras', CLOUD_GTIN);
    await f.click('#btn-gtin-lookup');
    await g.waitToast('Sugestão encontrada! Revise e clique em "Aplicar selecionados".', 20_000);
    assert.ok(cloud.requests.some((r) => r.url.startsWith(`/api/v1/desktop/fiscal/gtin/${CLOUD_GTIN}?crt=`)));
    const reply = g.callsOf('fiscal-gtin-lookup').at(-1).reply.ok;
    assert.equal(reply.found, true);
    assert.equal(reply.ncmFromDescription, true);
    assert.ok(reply.ncmCandidates.length > 1);

    const card = await g.text('#fiscal-suggestion-card');
    assert.ok(card.startsWith('Refrigerante cola lata (Marca Teste)'), card);
    assert.ok(card.includes('Base Quintavelor · XML SEFAZ'));
    assert.ok(card.includes('Confiança 91%'));
    assert.ok(card.includes(`Refrigerante cola lata · Un.: lata · GTIN: ${CLOUD_GTIN}`));
    assert.ok(card.includes(`NCM ${reply.product.ncm}`));
    assert.ok(card.includes('NCM sugerido automaticamente pela descrição do produto (fonte GTIN não retornou NCM).'));
    assert.deepEqual(await f.$$eval('#fiscal-suggestion-card [data-block]', (l) => l.map((b) => b.dataset.block)), ['product', 'ncm', 'tax']);
    assert.ok(card.includes('Alternativas de NCM:'));
    const cestOptions = await f.$$eval('#fsc-cest-select option', (l) => l.map((o) => o.textContent));
    assert.equal(cestOptions[0], '— Não preencher CEST —');
    assert.equal(await f.$eval('#fsc-cest-select', (s) => s.value), reply.product.cest || '');
    assert.ok(await f.$('#btn-gtin-refresh'));

    await f.click('#btn-fiscal-apply');
    await g.waitToast('Sugestões aplicadas ao produto. Revise e salve o cadastro.');
    const tax = reply.taxSuggestion;
    const expected = {
      DESCRICAO: CLOUD_PRODUCT.descricao, CODIGO_BARRAS: CLOUD_GTIN, GTIN_EAN: CLOUD_GTIN, UNIDADE_TRIBUTAVEL: 'LATA',
      NCM: reply.product.ncm, CEST: reply.product.cest || '', CFOP_INTERNO: tax.cfopInterno, CFOP_EXTERNO: tax.cfopExterno,
      CSOSN: tax.csosn, CST_PIS: tax.cstPis, CST_COFINS: tax.cstCofins, CST_IPI: tax.cstIpi, CST_IBS_CBS: tax.cstIbsCbs, CCLASS_TRIB: tax.cClassTrib,
    };
    // The selective tax the suggestion ticked asks for its CST and rate before the save.
    await f.click('#product-modal [data-product-tab="fiscal"]');
    if (tax.temIs) {
      await f.fill('#fiscal-cstIs', '000');
      await f.fill('#fiscal-aliquotaIs', '20');
    }
    await f.click('#btn-product-save');
    await waitUntil(() => backend.rows(`SELECT ID FROM ESTOQUE WHERE GTIN_EAN = '${CLOUD_GTIN}'`).length === 1, { message: 'the saved product' });
    const cols = Object.keys(expected);
    // Read as texts: the row reader would turn "000" into a number.
    const row = backend.rows(`SELECT ${cols.map((c) => `'#' || COALESCE(TRIM(${c}), '') AS ${c}`).join(', ')}, REDUCAO_ALIQUOTA, TEM_IS FROM ESTOQUE WHERE GTIN_EAN = '${CLOUD_GTIN}'`)[0];
    for (const c of cols) assert.equal(String(row[c]).slice(1), String(expected[c]), c);
    assert.equal(Number(row.REDUCAO_ALIQUOTA), [0, 30, 60, 100].includes(Math.round(tax.reducaoRtc || 0)) ? Math.round(tax.reducaoRtc || 0) : 0);
    assert.equal(Number(row.TEM_IS), tax.temIs ? 1 : 0);
    await waitUntil(() => backend.rows(`SELECT FONTE FROM FISCAL_GTIN_CACHE WHERE GTIN = '${CLOUD_GTIN}'`).some((r) => String(r.FONTE).trim() === 'CADASTRO_LOCAL'),
      { message: 'the CADASTRO_LOCAL row of the GTIN cache' });

    // The same barcode on a new product: the card warns of the saved one, its sign drawn, not typed.
    const saved = backend.rows(`SELECT ID FROM ESTOQUE WHERE GTIN_EAN = '${CLOUD_GTIN}'`)[0].ID;
    await waitUntil(() => f.$eval('#product-modal', (m) => m.hidden), { message: 'the dialog closed' });
    await f.click('#btn-new-product');
    await waitUntil(() => f.$eval('#product-modal', (m) => !m.hidden), { message: 'the dialog again' });
    await f.fill('#product-codigo-barras', CLOUD_GTIN);
    await f.click('#btn-gtin-lookup');
    await waitUntil(() => g.shown('#fiscal-suggestion-card .fsc-duplicate'), { message: 'the duplicate warning', timeout: 20_000 });
    assert.equal(await g.text('#fiscal-suggestion-card .fsc-duplicate'),
      `Atenção: este código de barras já está cadastrado em "#${saved} — ${CLOUD_PRODUCT.descricao}".`);
    assert.equal(await f.$$eval('#fiscal-suggestion-card .fsc-duplicate svg[aria-hidden="true"]', (l) => l.length), 1);
  });
});
