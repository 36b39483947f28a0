// The carriers tab of the back office ("Transportadoras e Veículos") on the
// real program and a database of its own: every call goes to the program and
// the tables are read back after each step. No channel is answered here.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing } from './support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from './support/gestao.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('back office carriers on the real back end', { skip: noDatabase || false, timeout: 600_000 }, () => {
  let browser;
  let backend;

  before(async () => {
    browser = await launchBrowser();
    backend = await gestaoBackend('gcarriers');
    await backend.login(ADMIN_LOGIN);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
  });

  test('a carrier and its vehicle saved, found by a piece of its CNPJ, then deactivated after the question', async (t) => {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    await g.open('transportadoras');
    const f = g.frame;
    const modal = (id) => f.$eval(`#${id}`, (e) => !e.hidden).catch(() => false);
    const cells = (selector) => f.$$eval(`${selector} tr`, (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent.trim())));
    const stored = () => backend.rows("SELECT ID, RAZAO_SOCIAL, CNPJ_CPF, CIDADE, ESTADO, CONTATO, ATIVO FROM TRANSPORTADORAS");

    await waitUntil(async () => (await cells('#carrier-rows'))[0]?.[0] === 'Nenhuma transportadora encontrada.', { message: 'the empty list' });
    await f.click('#btn-carrier-add');
    await waitUntil(() => modal('carrier-modal'), { message: 'the carrier dialog' });
    await f.fill('#carrier-cnpj_cpf', '11.222.333/0001-81');
    await f.click('#btn-carrier-save');
    assert.equal(await g.text('#carrier-form-message'), 'Informe a Razão Social da transportadora.');
    assert.deepEqual(stored(), [], 'refused on the page, nothing sent');

    await f.fill('#carrier-razao_social', '  Transportes <b>Rápido</b> Sul  ');
    await f.fill('#carrier-cidade', 'Guarulhos');
    await f.fill('#carrier-estado', 'sp');
    await f.fill('#carrier-contato', '(11) 2222-3333');
    await f.click('#btn-carrier-save');
    await g.waitToast('Transportadora salva com sucesso.');
    const saved = stored();
    assert.deepEqual(saved.map(({ ID, ...r }) => r), [{ RAZAO_SOCIAL: 'Transportes <b>Rápido</b> Sul', CNPJ_CPF: '11.222.333/0001-81',
      CIDADE: 'Guarulhos', ESTADO: 'SP', CONTATO: '(11) 2222-3333', ATIVO: 1 }]);
    const id = saved[0].ID;
    // The name is shown as text, its markup included.
    await waitUntil(async () => (await cells('#carrier-rows'))[0]?.[1] === 'Transportes <b>Rápido</b> Sul', { message: 'the new row' });
    assert.equal(await f.$$eval('#carrier-rows b', (l) => l.length), 0);

    await f.click('#carrier-rows [data-action="vehicles"]');
    await waitUntil(() => modal('vehicle-modal'), { message: 'the vehicles dialog' });
    await f.fill('#vehicle-placa', 'abc-1d23');
    await f.fill('#vehicle-uf_placa', 'sp');
    await f.fill('#vehicle-modelo', 'Baú 3/4');
    await f.click('#btn-vehicle-add');
    await waitUntil(async () => (await cells('#vehicle-rows'))[0]?.[0] === 'ABC1D23', { message: 'the vehicle row' });
    assert.deepEqual(backend.rows(`SELECT ID_TRANSPORTADORA, PLACA, UF_PLACA, MODELO, ATIVO FROM TRANSP_VEICULOS`),
      [{ ID_TRANSPORTADORA: id, PLACA: 'ABC1D23', UF_PLACA: 'SP', MODELO: 'Baú 3/4', ATIVO: 1 }]);
    await f.click('#btn-vehicle-close');
    await waitUntil(async () => !(await modal('vehicle-modal')), { message: 'the closed vehicles dialog' });

    await f.fill('#carrier-search', '333/0001');
    await waitUntil(async () => {
      const r = await cells('#carrier-rows');
      return r.length === 1 && r[0][3] === '11.222.333/0001-81' && r[0][4] === 'Guarulhos / SP';
    }, { message: 'found by a piece of its CNPJ' });
    await f.fill('#carrier-search', '999');
    await waitUntil(async () => (await cells('#carrier-rows'))[0]?.[0] === 'Nenhuma transportadora encontrada.', { message: 'no match' });
    await f.fill('#carrier-search', '');
    await waitUntil(async () => (await cells('#carrier-rows')).length === 1 && (await cells('#carrier-rows'))[0][0] === String(id), { message: 'the full list' });
    await g.screenshot('gestao-transportadoras');

    await f.click('#carrier-rows [data-action="delete"]');
    await waitUntil(() => modal('gestao-confirm-modal'), { message: 'the question' });
    assert.equal(await g.text('#gestao-confirm-text'), 'Desativar a transportadora "Transportes <b>Rápido</b> Sul"?');
    await f.click('#gestao-confirm-yes');
    await g.waitToast('Transportadora desativada.');
    assert.equal(stored()[0].ATIVO, 0);
    await waitUntil(async () => (await cells('#carrier-rows'))[0]?.[0] === 'Nenhuma transportadora encontrada.', { message: 'the row dropped' });
    assert.equal(backend.rows('SELECT ATIVO FROM TRANSP_VEICULOS')[0].ATIVO, 1, 'its vehicles stay as they were');
    assert.deepEqual(await g.violations(), []);
  });
});
