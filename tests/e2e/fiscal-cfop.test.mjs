// The "CFOP & Naturezas" tab of the fiscal page and the CFOP picker, on the
// real program and a database of its own, as a fiscal clerk: natures saved
// and removed through the dialog, the official table searched, and the
// pieces of the NF-e emission form that the tab drives. That form belongs to
// the fiscal documents and is not built yet: a stand-in with its fields and
// FiscalNativeUI goes into the page. No channel is answered here.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, gestaoBackend } from './support/gestao.mjs';
import { answerAppDialog } from './support/app-dialog.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { openFiscalAs } from './support/fiscal-page.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

const CLERK = Object.freeze({ nome: 'Escrita', senha: 'fiscal123' });

async function openCfopAs(t, browser, backend, user) {
  const g = await openFiscalAs(t, browser, backend, user);
  const frame = g.frame;
  await waitUntil(() => frame.evaluate(() => !!window.FiscalCfopUI).catch(() => false), { message: 'the fiscal scripts' });
  const toasts = g.toasts;
  return {
    ...g,
    cells: (selector) => frame.$$eval(`${selector} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim()))),
    waitToast: (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` }),
    picker: () => frame.evaluate(() => {
      const p = document.querySelector('.cfop-picker');
      if (!p) return null;
      return {
        header: p.querySelector('.cfop-picker-header').textContent,
        toggle: p.querySelector('.cfop-picker-toggle').hidden ? null : p.querySelector('.cfop-picker-toggle').textContent,
        codes: Array.from(p.querySelectorAll('.cfop-picker-item')).map((i) => i.dataset.codigo),
      };
    }),
    caption: (id) => frame.$eval(`#${id}`, (e) => e.nextElementSibling.textContent),
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await g.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
    },
  };
}

describe('CFOP & Naturezas on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('fcfop');
    await backend.createUser({ ...CLERK, privilegio: 'Escriturário', permissoes: { fiscal: { configuracoes: true, emitir: true } } });
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  test('natures saved with the picker and removed, the CFOP table searched, text kept as text', async (t) => {
    const g = await openCfopAs(t, browser, backend, CLERK);
    const f = g.frame;
    await f.click('#fiscal-tabs [data-tab="cfop-naturezas"]');
    await waitUntil(async () => (await g.cells('#naturezas-rows')).length === 11, { message: 'the eleven natures' });
    const first = (await g.cells('#naturezas-rows'))[0];
    assert.deepEqual(first.slice(0, 4), ['Venda de Mercadoria (Revenda)', 'VENDA DE MERCADORIA', 'SaídaNormal', '5102 / 6102Ext.: 7102']);

    await f.click('#btn-nova-natureza');
    assert.equal(await g.text('#natureza-modal-title'), 'Nova Natureza de Operação');
    await f.fill('#nat-nome', 'Venda balcão');
    // The internal CFOP: a typed code first, the field's constraints in the header, "Ver todos" lifts them.
    await f.fill('#nat-cfop-interno', '');
    await f.focus('#nat-cfop-interno');
    await f.type('#nat-cfop-interno', '5405');
    await waitUntil(async () => (await g.picker())?.codes[0] === '5405', { message: '5405 first' });
    let p = await g.picker();
    assert.equal(p.header, 'CFOPs sugeridos (Saída · Interno)');
    assert.equal(p.toggle, 'Ver todos');
    assert.ok(p.codes.length > 1 && p.codes.every((c) => c.startsWith('5')), JSON.stringify(p.codes));
    assert.deepEqual(p.codes.slice(1, 4), ['5101', '5102', '5103']);
    await f.dispatchEvent('.cfop-picker-toggle', 'mousedown');
    await g.screenshot('fiscal-cfop-picker');
    p = await g.picker();
    assert.equal(p.header, 'Tabela Oficial CFOP (SINIEF + RTC)');
    assert.equal(p.toggle, 'Aplicar filtro');
    assert.equal(p.codes[0], '5405');
    assert.ok(p.codes.some((c) => c.startsWith('1')), JSON.stringify(p.codes));
    await f.press('#nat-cfop-interno', 'Enter');
    assert.equal(await g.picker(), null);
    assert.equal(await f.inputValue('#nat-cfop-interno'), '5405');
    assert.equal(await g.caption('nat-cfop-interno'), 'Venda de mercadoria adquirida de terceiros sujeita a ICMS-ST (substituído) · NFC-e OK');

    await f.fill('#nat-cfop-externo', '');
    await f.focus('#nat-cfop-externo');
    await f.type('#nat-cfop-externo', '6404');
    await waitUntil(async () => (await g.picker())?.codes[0] === '6404', { message: '6404 first' });
    assert.equal((await g.picker()).header, 'CFOPs sugeridos (Saída · Interestadual)');
    await f.press('#nat-cfop-externo', 'Escape');
    assert.equal(await g.picker(), null);
    await f.check('#nat-padrao-venda');
    await f.click('#natureza-save');
    await g.waitToast('Natureza de Operação salva com sucesso!');
    await waitUntil(async () => (await g.cells('#naturezas-rows'))[0]?.[0] === 'Venda balcão', { message: 'the new nature listed first' });
    assert.equal(await f.$eval('#natureza-modal', (e) => e.hidden), true);
    const stored = backend.rows("SELECT ID, NAT_OP_TEXTO, CFOP_INTERNO || '/' || CFOP_EXTERNO AS CFOPS, CFOP_EXTERIOR, " +
      "'c' || CST_IBS_CBS_PADRAO AS CST FROM FISCAL_NATUREZAS_OP WHERE NOME = 'Venda balcão'");
    assert.equal(stored.length, 1);
    const { ID: _id, ...saved } = stored[0];
    assert.deepEqual(saved, { NAT_OP_TEXTO: 'VENDA BALCÃO', CFOPS: '5405/6404', CFOP_EXTERIOR: null, CST: 'c000' });
    assert.deepEqual(backend.rows('SELECT ID FROM FISCAL_NATUREZAS_OP WHERE PADRAO_VENDA = 1'), [{ ID: stored[0].ID }]);

    // Removal after the question.
    await f.click(`#naturezas-rows tr[data-id="${stored[0].ID}"] [data-action="delete"]`);
    const question = await answerAppDialog(f);
    await g.waitToast('Natureza de Operação removida.');
    assert.deepEqual(question.texts, ['Deseja desativar a Natureza de Operação "Venda balcão"?']);
    assert.deepEqual(backend.rows(`SELECT ATIVO FROM FISCAL_NATUREZAS_OP WHERE ID = ${stored[0].ID}`), [{ ATIVO: 0 }]);
    await waitUntil(async () => (await g.cells('#naturezas-rows')).length === 11, { message: 'the list without it' });

    // The official table: accents folded, chips counted.
    await waitUntil(async () => (await g.text('#cfop-counter')) === '114 de 114 códigos', { message: 'the CFOP table' });
    const codes = () => f.$$eval('#cfop-rows tr', (rs) => rs.map((r) => r.dataset.codigo));
    await f.fill('#cfop-search', 'devolucao');
    const plain = await codes();
    await f.fill('#cfop-search', 'devolução');
    assert.deepEqual(await codes(), plain);
    assert.ok(plain.length > 20 && plain.includes('1202') && plain.includes('5411'), JSON.stringify(plain));
    await f.fill('#cfop-search', 'xyzzy');
    assert.deepEqual(await g.cells('#cfop-rows'), [['Nenhum CFOP encontrado para o filtro atual.']]);
    await f.fill('#cfop-search', '');
    await f.click('#cfop-chips [data-filter="ibscbs"]');
    assert.equal(await g.text('#cfop-counter'), '86 de 114 códigos');
    await g.screenshot('fiscal-cfop-naturezas');
    await f.click('#cfop-chips [data-filter="nfce"]');
    assert.equal(await g.text('#cfop-counter'), '9 de 114 códigos');

    // Captions of the picker for codes that are not on the list.
    await f.click('#btn-nova-natureza');
    await f.fill('#nat-cfop-interno', '1234');
    assert.equal(await g.caption('nat-cfop-interno'), 'CFOP não localizado na tabela oficial curada.');
    assert.equal(await f.getAttribute('#nat-cfop-interno', 'title'), 'CFOP 1234 (não encontrado na tabela padrão)');
    await f.fill('#nat-cfop-interno', '51');
    assert.equal(await g.caption('nat-cfop-interno'), 'Digite 4 dígitos ou pesquise por palavra-chave.');
    await f.fill('#nat-cfop-interno', '');
    assert.equal(await g.caption('nat-cfop-interno'), '');

    // A name with markup is shown as text.
    await f.fill('#nat-nome', '<img src=x onerror=alert(1)>');
    await f.fill('#nat-cfop-interno', '5102');
    await f.click('#natureza-save');
    await g.waitToast('Natureza de Operação salva com sucesso!');
    await waitUntil(async () => (await g.cells('#naturezas-rows')).some((r) => r[0] === '<img src=x onerror=alert(1)>'), { message: 'the name as text' });
    assert.equal(await f.$$eval('#naturezas-rows img, #nfe55-natureza img', (l) => l.length), 0);
    assert.deepEqual(await f.evaluate(() => window.__alerts.slice()), []);
    assert.deepEqual(await f.evaluate(() => window.__violations.slice()), []);

    // An entry nature edited: its values in the dialog, the picker offering entry codes.
    const compra = backend.rows("SELECT ID FROM FISCAL_NATUREZAS_OP WHERE NOME = 'Compra para Comercialização (Entrada)'")[0].ID;
    await f.click(`#naturezas-rows tr[data-id="${compra}"] [data-action="edit"]`);
    assert.equal(await g.text('#natureza-modal-title'), 'Editar Natureza: Compra para Comercialização (Entrada)');
    assert.deepEqual(await Promise.all(['#nat-tpnf', '#nat-finnfe', '#nat-cfop-interno', '#nat-cfop-st-externo', '#nat-cfop-exterior']
      .map((id) => f.inputValue(id))), ['0', '1', '1102', '2403', '3102']);
    await f.focus('#nat-cfop-interno');
    await waitUntil(async () => (await g.picker())?.header === 'CFOPs sugeridos (Entrada · Interno)', { message: 'the entry codes' });
    assert.ok((await g.picker()).codes.slice(1).every((c) => c.startsWith('1')));
    await f.click('#natureza-cancel');
    assert.equal(await f.$eval('#natureza-modal', (e) => e.hidden), true);
    assert.equal(await g.picker(), null);
  });

  test('the emission form stand-in: automatic CFOP, default CFOP and the banner', async (t) => {
    const g = await openCfopAs(t, browser, backend, CLERK);
    const f = g.frame;
    // The NF-e form of the fiscal documents, as far as this tab drives it.
    await f.evaluate(() => {
      const panel = document.getElementById('tab-emitir-nfe');
      panel.innerHTML = '<select id="nfe55-natureza"></select><div id="nfe55-natureza-info"></div>' +
        '<select id="nfe55-tpnf"><option value="1">1</option><option value="0">0</option></select>' +
        '<select id="nfe55-finnfe"><option value="1">1</option><option value="2">2</option><option value="3">3</option><option value="4">4</option></select>' +
        '<input id="nfe55-natop"><input id="nfe55-dest-uf"><div id="nfe55-cfop-banner" hidden></div>';
      window.FiscalNativeUI = {
        items: [{ cfop: '', csosn: '102', cstIcms: '00' }, { cfop: '', csosn: '500', cstIcms: '00' }],
        getNfeItems() { return this.items; },
        async applyCfopToNfeItems(resolver) {
          for (const item of this.items) {
            const cfop = await resolver(item);
            if (cfop) item.cfop = cfop;
          }
          await window.FiscalCfopUI.refreshNfe55Validation();
        },
      };
      window.FiscalPage.openTab('emitir-nfe');
    });
    const options = () => f.$$eval('#nfe55-natureza option', (os) => os.map((o) => o.textContent));
    const active = backend.count('FISCAL_NATUREZAS_OP', 'WHERE ATIVO = 1');
    await waitUntil(async () => (await options()).length === active + 1, { message: 'the natures in the selector' });
    assert.equal((await options())[0], 'Personalizada / Manual');
    // The default sale nature went with its removal in the test before: no star is left.
    assert.ok((await options()).includes('Venda de Mercadoria (Revenda) (Saída · 5102/6102)'), JSON.stringify(await options()));
    const banner = () => f.$eval('#nfe55-cfop-banner', (e) => (e.hidden ? null : e.textContent));
    const setField = (id, value) => f.evaluate(([i, v]) => {
      const e = document.getElementById(i);
      e.value = v;
      e.dispatchEvent(new Event('change', { bubbles: true }));
    }, [id, value]);

    // A nature with an abroad destination: each item resolved with idDest 3 and no abroad CFOP.
    await setField('nfe55-dest-uf', 'EX');
    const venda = await f.$eval('#nfe55-natureza', (s) => Array.from(s.options).find((o) => o.textContent.startsWith('Venda de Mercadoria (Revenda)')).value);
    await setField('nfe55-natureza', venda);
    await waitUntil(async () => (await banner())?.startsWith('Validação Pré-SEFAZ OK:'), { message: 'the items resolved and checked' });
    const resolves = g.callsOf('fiscal-cfop-resolve').map((c) => c.data);
    assert.equal(resolves.length, 2);
    for (const r of resolves) {
      assert.equal(r.idDest, 3);
      assert.equal('cfopExterior' in r, false);
      assert.equal(r.cfopInterno, '5102');
      assert.equal(r.cfopExterno, '6102');
      assert.equal(r.cfopStInterno, '5405');
    }
    assert.deepEqual(resolves.map((r) => r.isSt), [false, true]);
    assert.deepEqual(await f.evaluate(() => window.FiscalNativeUI.items.map((i) => i.cfop)), ['7102', '7102']);
    assert.equal(await banner(), 'Validação Pré-SEFAZ OK: Todos os 2 item(ns) com CFOP compatível para operação Exterior.');
    assert.equal(await f.inputValue('#nfe55-natop'), 'VENDA DE MERCADORIA');
    assert.equal(await g.text('#nfe55-natureza-info'), 'Destino Exterior (Emitente SP) · CFOP Base: 5102/6102 · ST: 5405/6404 · RTC: CST 000 / 000001');

    // No nature: the default CFOP by tpNF, finNFe and destination.
    await setField('nfe55-natureza', '');
    assert.match(await g.text('#nfe55-natureza-info'), /^Modo manual: os CFOPs de cada item serão validados contra tpNF, finNFe e a UF de destino\.$/);
    await setField('nfe55-tpnf', '0');
    await setField('nfe55-finnfe', '4');
    await setField('nfe55-dest-uf', 'RJ');
    assert.equal(await f.evaluate(() => window.FiscalCfopUI.getDefaultCfopForCurrentNfe55()), '2202');
    await setField('nfe55-dest-uf', 'EX');
    assert.equal(await f.evaluate(() => window.FiscalCfopUI.getDefaultCfopForCurrentNfe55()), '1202');

    // The banner: an interstate CFOP sold in-state, then every item right.
    await setField('nfe55-tpnf', '1');
    await setField('nfe55-finnfe', '1');
    await setField('nfe55-dest-uf', '');
    const check = await f.evaluate(async () => {
      window.FiscalNativeUI.items = [{ cfop: '6102', csosn: '102', cstIcms: '00' }];
      return window.FiscalCfopUI.validateNfe55BeforeSubmit(window.FiscalNativeUI.getNfeItems());
    });
    assert.deepEqual(check, { ok: false, warnings: [], errors: ['Item #1 (6102): Operação interna (mesma UF) exige CFOP iniciado por 1 ou 5 (informado: 6102).'] });
    assert.equal(await banner(), 'Inconsistência Pré-SEFAZ (CFOP):Item #1 (6102): Operação interna (mesma UF) exige CFOP iniciado por 1 ou 5 (informado: 6102).');
    await f.evaluate(async () => {
      window.FiscalNativeUI.items[0].cfop = '5102';
      await window.FiscalCfopUI.refreshNfe55Validation();
    });
    assert.equal(await banner(), 'Validação Pré-SEFAZ OK: Todos os 1 item(ns) com CFOP compatível para operação Interno.');
    await f.evaluate(async () => {
      window.FiscalNativeUI.items = [];
      await window.FiscalCfopUI.refreshNfe55Validation();
    });
    assert.equal(await banner(), null);
  });
});
