// The food-service page on the real program and a database of its own: the
// permission rules, the map of tables and the comanda modal from the first
// launch to the close (kitchen tickets on a raw queue of a private CUPS
// scheduler whose capture listener is here, the scale on a socat pty pair
// whose far end a small fake scale holds), the close whose reply is lost, the
// LAN refresh, delivery and the registers. Every call goes to the program,
// and each walk reads the database afterwards.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { cupsMissing, captureListener, privateCups } from './support/cups.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { openFoodAs, visibleFrame } from './support/food.mjs';
import { ADMIN_LOGIN, gestaoBackend } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const noCups = cupsMissing();
const noSocat = existsSync('/usr/bin/socat') ? null : 'socat is not installed (scripts/setup installs it)';

// Every arrival is answered with STX "01.250" ETX.
const FAKE_SCALE = `
import os, select, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
while True:
    ready, _, _ = select.select([fd], [], [], 1.0)
    if ready:
        os.read(fd, 64)
        os.write(fd, b'\\x0201.250\\x03')
`;

const ALL_TABS = ['mesas', 'delivery', 'ifood', 'garcom', 'cadastros'];
const ALL_BUTTONS = ['btn-nova-balcao', 'btn-novo-delivery', 'btn-novo-selfservice'];

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  await ended;
}

describe('food page on a real database', { skip: noDatabase || noCups || noSocat || false, timeout: 900_000 }, () => {
  let browser;
  let backend;
  let cups;
  let kitchen;
  let work;
  let socat;
  let scale;
  const rows = (sql) => backend.rows(sql);
  const sql = (script) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);
  const ipc = async (channel, data) => {
    const r = await backend.shell.ipc(channel, data);
    assert.ok(!('err' in r), `${channel}: ${JSON.stringify(r)}`);
    return r.ok;
  };
  const admin = (t) => openFoodAs(t, browser, backend, ADMIN_LOGIN);
  const ticketText = (job) => job.toString('latin1');

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-food-'));
    socat = spawn('/usr/bin/socat', [`pty,raw,echo=0,link=${work}/com1`, `pty,raw,echo=0,link=${work}/scale`], { stdio: 'ignore' });
    await waitUntil(() => existsSync(`${work}/com1`) && existsSync(`${work}/scale`), { message: 'the pty pair' });
    writeFileSync(path.join(work, 'fake-scale.py'), FAKE_SCALE);
    scale = spawn('/usr/bin/python3', [path.join(work, 'fake-scale.py'), `${work}/scale`], { stdio: 'ignore' });
    cups = await privateCups();
    kitchen = await captureListener();
    cups.addRawQueue('cozinha', kitchen.port, 'Impressora da Cozinha');
    backend = await gestaoBackend('food', {
      env: { ...cups.env, QUINTAVELOR_SERIAL_PORTS: `COM1=${work}/com1`,
        QUINTAVELOR_DB_CREDENTIALS_FILE: path.join(work, 'cfg', 'db-credentials.json') },
    });
    await backend.login(ADMIN_LOGIN);
    await ipc('hardware-save-config', { scaleSerialEnabled: true, scaleSerialPort: 'COM1', scaleSerialBaud: 9600, scaleSerialProtocol: 'toledo' });
    // The food tables, with their seeded sectors and eight tables.
    await ipc('food-sectors-list');
    sql(`INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (101, 'X-Burger', 'Produto', 25.00, 10.00, 50, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (102, 'Calabresa', 'Produto', 40.00, 15.00, 30, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (103, 'Quatro Queijos', 'Produto', 50.00, 18.00, 30, 'UN');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, EH_PESAVEL) VALUES (104, 'Salada no Peso', 'Produto', 40.00, 12.00, 20, 'KG', 1);
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (105, 'Água', 'Produto', 4.00, 1.00, 100, 'UN');
UPDATE FOOD_SETORES_IMP SET IMPRESSORA = 'cozinha', TIPO_ENVIO = 'ESCPOS' WHERE NOME IN ('Cozinha', 'Pizzaria');
UPDATE FOOD_SETORES_IMP SET IMPRESSORA = '', TIPO_ENVIO = 'HTML' WHERE NOME = 'Bar / Bebidas';`);
    const group = await ipc('food-addon-groups-save', { nome: 'Extras', minEscolhas: 0, maxEscolhas: 3 });
    const groupId = group.id ?? rows('SELECT ID FROM FOOD_GRUPOS_ADIC')[0].ID;
    await ipc('food-addons-save', { idGrupo: groupId, nome: 'Bacon', preco: 5 });
    assert.ok((await ipc('abrir-caixa', { valorAbertura: 0 })));
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await kitchen?.close();
    await cups?.stop();
    await stop(scale);
    await stop(socat);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const sectorId = (name) => rows(`SELECT ID FROM FOOD_SETORES_IMP WHERE NOME = '${name}'`)[0].ID;
  const tableId = (numero) => rows(`SELECT ID FROM FOOD_MESAS WHERE NUMERO = ${numero}`)[0].ID;

  test('who sees which tabs and opening buttons', async (t) => {
    const users = [
      // [user, tabs, buttons, active tab]
      [{ nome: 'Iara Ifood', senha: 'ifood123', privilegio: 'Operador', permissoes: { food: { ifood: true } } },
        ['ifood'], [], 'ifood'],
      [{ nome: 'Caio Cadastro', senha: 'cadastro123', privilegio: 'Operador', permCadastro: true, permissoes: { food: { ifood: true } } },
        ['ifood', 'garcom', 'cadastros'], [], 'ifood'],
      [{ nome: 'Paula Pdv', senha: 'pdv12345', privilegio: 'Operador', permissoes: { pdv: { vendas: true } } },
        ['mesas', 'delivery'], ALL_BUTTONS, 'mesas'],
      [{ nome: 'Otto Config', senha: 'config123', privilegio: 'Operador', permConfig: true, permissoes: { pdv: { vendas: true } } },
        ['mesas', 'delivery', 'garcom'], ALL_BUTTONS, 'mesas'],
      // Leaves stored as 1 grant as true does.
      [{ nome: 'Uno Um', senha: 'umum1234', privilegio: 'Operador', permissoes: { food: { mesas_comandas: 1, delivery: 1 } } },
        ['mesas', 'delivery'], ALL_BUTTONS, 'mesas'],
    ];
    for (const [user] of users) await backend.createUser(user);
    const seen = [];
    for (const [user, tabs, buttons, active] of users) {
      const p = await openFoodAs(t, browser, backend, user);
      await waitUntil(() => p.callsOf('get-usuario-logado').some((c) => c.reply), { message: `the user ${user.nome}` });
      await waitUntil(async () => (await visibleFrame(p)).active === active, { message: `the first tab of ${user.nome}` });
      seen.push([user.nome, await visibleFrame(p)]);
      assert.deepEqual(await visibleFrame(p), { tabs, active, buttons }, user.nome);
      if (active === 'ifood') await waitUntil(() => p.callsOf('food-ifood-config-get').some((c) => c.reply), { message: 'the ifood tab loaded' });
      await p.close();
    }
    const p = await admin(t);
    assert.deepEqual(await visibleFrame(p), { tabs: ALL_TABS, active: 'mesas', buttons: ALL_BUTTONS });
  });

  test('a table opens a comanda; launches, pizza, scale, kitchen tickets, cancels, transfer, merge, split, bill, fees and the close', async (t) => {
    const p = await admin(t);
    const { frame } = p;
    const counters = () => Promise.all(['livres', 'ocupadas'].map((k) => p.text(`#stat-mesas-${k}`))
      .concat([p.text('#stat-comandas-abertas'), p.text('#stat-pendentes-cozinha')]));
    await waitUntil(async () => JSON.stringify(await counters()) === JSON.stringify(['8', '0', '0', '0']), { message: 'the first counters' });
    assert.equal(await frame.$$eval('#tables-grid .table-tile', (ts) => ts.length), 8);
    assert.equal(await p.text('#tbody-comandas'), 'Nenhuma comanda aberta no momento.');
    await p.screenshot('food-dashboard');

    // Table 3 is free: a click opens a MESA comanda at 10 % and the modal on it.
    await frame.click(`#tables-grid [data-table-id="${tableId(3)}"]`);
    await p.waitToast('Comanda aberta na mesa!');
    await waitUntil(() => p.shown('#modal-comanda'), { message: 'the modal' });
    const [comanda] = rows(`SELECT ID, CODIGO, TIPO, ID_MESA, TAXA_SERVICO_PCT, STATUS FROM FOOD_COMANDAS`);
    assert.deepEqual({ ...comanda, CODIGO: undefined }, { ID: comanda.ID, CODIGO: undefined, TIPO: 'MESA', ID_MESA: tableId(3), TAXA_SERVICO_PCT: 10, STATUS: 'ABERTA' });
    await waitUntil(async () => (await p.text('#mc-title')) === `${comanda.CODIGO} — Mesa 3`, { message: 'the title' });
    assert.equal(await p.value('#mc-taxa-pct'), '10');
    assert.equal(await p.text('#mc-itens'), 'Nenhum item lançado ainda.');
    await waitUntil(async () => JSON.stringify(await counters()) === JSON.stringify(['7', '1', '1', '0']), { message: 'the counters with one table taken' });

    // A product with an add-on and a note, to the raw-printing kitchen.
    await frame.selectOption('#li-produto', '101');
    assert.equal(await p.value('#li-desc'), 'X-Burger');
    assert.equal(await p.value('#li-preco'), '25,00');
    await frame.selectOption('#li-setor', String(sectorId('Cozinha')));
    await frame.check('#li-addons-box .li-addon[data-nome="Bacon"]');
    await frame.fill('#li-obs', 'sem cebola');
    await frame.click('#btn-lancar-item');
    await p.waitToast('Item lançado na comanda!');
    const items = () => p.rows('#mc-itens');
    await waitUntil(async () => (await items())[0]?.[1] === 'X-Burger+ Bacon | Obs: sem cebola', { message: 'the burger line' });
    assert.deepEqual((await items())[0].slice(2, 5), ['1', 'R$ 30,00', 'Pendente']);
    assert.equal(await p.value('#li-obs'), '');
    assert.equal(await frame.isChecked('#li-addons-box .li-addon[data-nome="Bacon"]'), false);

    // The pizza preview under either rule; the pizza is priced by the back end.
    await ipc('food-pizza-config-save', { regraPreco: 'MEDIA', maxSabores: 2, bordas: [{ nome: 'Sem Borda', preco: 0 }, { nome: 'Catupiry', preco: 10 }] });
    const pizzaPreview = async () => {
      await frame.click('#mc-close');
      await frame.click('#tbody-comandas [data-open-comanda]');
      await waitUntil(() => p.shown('#modal-comanda'), { message: 'the modal again' });
      await frame.click('#mc-mode-pizza');
      for (const id of ['102', '103']) {
        await frame.selectOption('#pz-sabor-select', id);
        await frame.click('#btn-pz-add-sabor');
      }
      await frame.selectOption('#pz-borda', 'Catupiry');
      return p.text('#pz-preview-price');
    };
    await waitUntil(async () => (await p.text('#pz-regra-label')) === 'MAIOR_VALOR', { message: 'the seeded rule' });
    assert.equal(await pizzaPreview(), 'R$ 55,00');
    assert.deepEqual([await p.text('#pz-max-label'), await p.text('#pz-regra-label')], ['2', 'MEDIA']);
    await frame.selectOption('#pz-sabor-select', '101');
    await frame.click('#btn-pz-add-sabor');
    await p.waitToast('Máximo de 2 sabores por pizza.');
    await ipc('food-pizza-config-save', { regraPreco: 'MAIOR_VALOR', maxSabores: 4, bordas: [{ nome: 'Sem Borda', preco: 0 }, { nome: 'Catupiry', preco: 10 }] });
    assert.equal(await pizzaPreview(), 'R$ 60,00');
    assert.equal(await p.text('#pz-sabores-chips'), 'Calabresa (R$ 40,00) ×Quatro Queijos (R$ 50,00) ×');
    await frame.selectOption('#pz-setor', String(sectorId('Pizzaria')));
    await frame.click('#btn-lancar-pizza');
    await p.waitToast('Pizza lançada na comanda!');
    await waitUntil(async () => (await items()).length === 2, { message: 'the pizza line' });
    assert.deepEqual((await items())[1].slice(1, 4), ['Pizza (1/2 Calabresa / Quatro Queijos) + Borda CatupiryBorda: Catupiry', '1', 'R$ 60,00']);
    assert.equal(await p.text('#pz-sabores-chips'), '');
    assert.equal(await p.text('#pz-preview-price'), 'R$ 0,00');

    // Printing the pending lines: both sectors print raw, no window opens.
    let popups = 0;
    p.context.on('page', () => { popups += 1; });
    await frame.click('#btn-mc-print');
    await p.waitToast('Enviado para 2 setor(es) de produção!');
    await waitUntil(() => kitchen.jobs.length === 2, { message: 'two kitchen tickets' });
    const printed = kitchen.jobs.map(ticketText).join('\n');
    assert.match(printed, /PEDIDO - /);
    assert.match(printed, /X-Burger/);
    assert.match(printed, /Pizza \(1\/2 Calabresa \/ Quatro Queijos\)/);
    await waitUntil(async () => (await items()).every((r) => r[4] === 'Impresso'), { message: 'the lines printed' });
    assert.equal(popups, 0);

    // Nothing pending: the back end's own words, nothing printed.
    await frame.click('#btn-mc-print');
    await p.waitToast('Não há itens pendentes para impressão na cozinha/bar.');
    assert.equal(kitchen.jobs.length, 2);

    // The weighed salad to the HTML bar: one small window holds its ticket.
    await frame.click('#mc-mode-item');
    await frame.selectOption('#li-produto', '104');
    await frame.click('#btn-ler-balanca-food');
    await p.waitToast('Peso lido da balança: 1,250 kg');
    assert.equal(await p.value('#li-qty'), '1,250');
    await frame.selectOption('#li-setor', String(sectorId('Bar / Bebidas')));
    await frame.click('#btn-lancar-item');
    await waitUntil(async () => (await items()).length === 3, { message: 'the salad line' });
    assert.deepEqual((await items())[2].slice(1, 4), ['Salada no Peso', '1,25', 'R$ 50,00']);
    const popup = p.context.waitForEvent('page');
    await frame.click('#btn-mc-print');
    const ticket = await popup;
    await p.waitToast('Enviado para 1 setor(es) de produção!');
    await ticket.waitForLoadState();
    assert.deepEqual(await ticket.evaluate(() => [window.innerWidth, window.innerHeight, document.body.innerText]).then(([w, h, body]) => [w, h, /Salada no Peso/.test(body)]),
      [360, 640, true]);
    assert.equal(popups, 1);
    assert.equal(kitchen.jobs.length, 2);
    await ticket.close();

    // Cancelling the printed burger prints its cancellation; an unprinted water asks nothing of the kitchen.
    await frame.click(`#mc-itens tr:nth-child(1) [data-cancel-item]`);
    const reason = await p.appDialog(['cliente desistiu']);
    assert.deepEqual(reason.fields.map((f) => f.label), ['Motivo do cancelamento do item (opcional)']);
    await p.waitToast('Item cancelado.');
    await waitUntil(() => kitchen.jobs.length === 3, { message: 'the cancellation ticket' });
    assert.match(ticketText(kitchen.jobs[2]), /CANCELAMENTO/);
    assert.match(ticketText(kitchen.jobs[2]), /X-Burger/);
    await waitUntil(async () => (await items())[0]?.[4] === 'Cancelado', { message: 'the burger cancelled' });
    assert.equal(await frame.$eval('#mc-itens tr:nth-child(1)', (r) => r.classList.contains('mc-item-cancelled')), true);
    await frame.selectOption('#li-produto', '105');
    await frame.click('#btn-lancar-item');
    await waitUntil(async () => (await items()).length === 4, { message: 'the water line' });
    const kitchenCalls = p.callsOf('food-kitchen-print').length;
    await frame.click(`#mc-itens tr:nth-child(4) [data-cancel-item]`);
    await p.appDialog([]);
    await waitUntil(async () => (await items())[3]?.[4] === 'Cancelado', { message: 'the water cancelled' });
    assert.equal(p.callsOf('food-kitchen-print').length, kitchenCalls);
    assert.equal(kitchen.jobs.length, 3);
    assert.deepEqual(p.dialogs, []);
    assert.deepEqual(rows(`SELECT DESCRICAO, STATUS FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ${comanda.ID} ORDER BY ID`).map((r) => r.STATUS),
      ['CANCELADO', 'ATIVO', 'ATIVO', 'CANCELADO']);

    // Transfer to table 5, chosen by its name among the free tables.
    await frame.click('#btn-mc-transfer');
    const transfer = await p.appDialog([tableId(5)]);
    await p.waitToast('Comanda transferida com sucesso!');
    assert.equal(transfer.title, 'Transferir Mesa');
    const offered = transfer.fields[0].options.map((o) => o[1]);
    assert.ok(offered.includes('Mesa 5') && !offered.includes('Mesa 3'), offered.join('|'));
    assert.equal(rows(`SELECT ID_MESA FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`)[0].ID_MESA, tableId(5));
    await waitUntil(async () => (await p.text('#mc-title')) === `${comanda.CODIGO} — Mesa 5`, { message: 'the new table' });

    // A counter comanda with a water is absorbed by this one.
    await frame.click('#mc-close');
    await frame.click('#btn-nova-balcao');
    await p.appDialog(['Maria <b>Balcão</b>']);
    const counterToast = await p.waitToastMatching(/^Comanda Balcão \S+ aberta!$/);
    await waitUntil(() => p.shown('#modal-comanda'), { message: 'the counter comanda' });
    const [counter] = rows(`SELECT ID, CODIGO, CLIENTE_NOME, TAXA_SERVICO_PCT FROM FOOD_COMANDAS WHERE TIPO = 'BALCAO'`);
    assert.equal(counterToast, `Comanda Balcão ${counter.CODIGO} aberta!`);
    assert.deepEqual([counter.CLIENTE_NOME, counter.TAXA_SERVICO_PCT], ['Maria <b>Balcão</b>', 0]);
    assert.match(await p.text('#mc-subtitle'), /^Cliente: Maria <b>Balcão<\/b> • Garçom: /);
    await frame.selectOption('#li-produto', '105');
    await frame.click('#btn-lancar-item');
    await waitUntil(async () => (await items()).length === 1, { message: 'the counter water' });
    await frame.click('#mc-close');
    await waitUntil(async () => (await p.rows('#tbody-comandas')).length === 2, { message: 'two open comandas' });
    assert.equal((await p.rows('#tbody-comandas')).find((r) => r[0] === counter.CODIGO)[2], 'Maria <b>Balcão</b>Garçom: Admin');
    await frame.click(`#tables-grid [data-table-id="${tableId(5)}"]`);
    await waitUntil(async () => (await p.text('#mc-title')) === `${comanda.CODIGO} — Mesa 5`, { message: 'the table comanda again' });
    await frame.click('#btn-mc-merge');
    const merge = await p.appDialog([counter.ID]);
    await p.waitToast('Comandas unificadas!');
    assert.deepEqual(merge.fields[0].options, [[String(counter.ID), `${counter.CODIGO} (Balcão)`]]);
    await waitUntil(async () => (await items()).length === 5, { message: 'the absorbed water' });
    assert.equal(rows(`SELECT COUNT(*) AS N FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ${counter.ID}`)[0].N, 0);

    // Splitting writes nothing: ticked lines, then people, each shown in the app's dialog.
    const before = rows(`SELECT STATUS, PESSOAS FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`);
    await frame.check('#mc-itens tr:nth-child(2) .mc-item-sel');
    await frame.click('#btn-mc-split');
    const byItems = await p.appDialog();
    await frame.uncheck('#mc-itens tr:nth-child(2) .mc-item-sel');
    await frame.fill('#mc-pessoas', '3');
    await frame.click('#btn-mc-split');
    const byPeople = await p.appDialog();
    assert.deepEqual([byItems, byPeople].map((d) => [d.title, ...d.texts]), [
      ['Divisão por Itens Selecionados (1 item(ns))', 'Subtotal: R$ 60,00', 'Taxa de Serviço: R$ 6,00', 'Total desta parte: R$ 66,00', 'Restante na comanda: R$ 59,40'],
      ['Divisão Igualitária (3 pessoa(s))', 'Total da Comanda: R$ 125,40', 'Valor por pessoa: R$ 41,80']]);
    assert.deepEqual(p.dialogs, []);
    assert.deepEqual(rows(`SELECT STATUS, PESSOAS FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`), before);

    // The bill asked for: the tile turns purple.
    await frame.click('#btn-mc-bill');
    await p.waitToast('Mesa marcada em FECHAMENTO (conta solicitada).');
    await waitUntil(() => frame.$eval(`#tables-grid [data-table-id="${tableId(5)}"]`, (e) => e.className === 'table-tile fechamento'), { message: 'the purple tile' });
    assert.equal(await frame.$eval(`#tables-grid [data-table-id="${tableId(5)}"] .table-badge`, (e) => e.textContent), 'Conta');
    assert.equal(await frame.$eval(`#tables-grid [data-table-id="${tableId(5)}"]`, (e) => getComputedStyle(e).borderTopColor), 'rgb(124, 58, 237)');
    assert.equal(rows(`SELECT STATUS FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`)[0].STATUS, 'FECHAMENTO');

    // A count of people that is not a whole number from 1 to 99 is refused, and nothing is written.
    const meta = p.callsOf('food-comanda-update-meta').length;
    const splits = p.callsOf('food-comanda-split').length;
    await frame.fill('#mc-pessoas', '1,5');
    await frame.click('#btn-mc-apply');
    await p.waitToast('Pessoas: use um número inteiro de 1 a 99.');
    await frame.fill('#mc-pessoas', '100');
    await frame.$eval('#food-toast', (e) => { e.textContent = ''; });
    await frame.click('#btn-mc-split');
    await p.waitToast('Pessoas: use um número inteiro de 1 a 99.');
    assert.deepEqual([p.callsOf('food-comanda-update-meta').length, p.callsOf('food-comanda-split').length], [meta, splits]);
    assert.deepEqual(rows(`SELECT STATUS, PESSOAS FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`), [{ STATUS: 'FECHAMENTO', PESSOAS: before[0].PESSOAS }]);

    // A fee or a discount the reader cannot read is refused in words, never applied as 0.
    await frame.fill('#mc-pessoas', '2');
    const fees = rows(`SELECT TAXA_SERVICO_PCT, DESCONTO FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`);
    for (const [pct, off, message] of [['dez', '5', 'Percentual inválido. Use o formato 8,8.'], ['10', '5,0,0', 'Valor inválido. Use o formato 1.234,56.']]) {
      await frame.fill('#mc-taxa-pct', pct);
      await frame.fill('#mc-desconto', off);
      await frame.$eval('#food-toast', (e) => { e.textContent = ''; });
      await frame.click('#btn-mc-apply');
      await p.waitToast(message);
    }
    assert.equal(p.callsOf('food-comanda-update-meta').length, meta);
    assert.deepEqual(rows(`SELECT TAXA_SERVICO_PCT, DESCONTO FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`), fees);

    // Fees: two people, 10 %, R$ 5,00 off, typed the Brazilian way.
    await frame.fill('#mc-taxa-pct', '10,0');
    await frame.fill('#mc-desconto', '5,00');
    await frame.click('#btn-mc-apply');
    await p.waitToast('Taxas atualizadas.');
    await waitUntil(async () => (await p.text('#mc-total')) === 'R$ 120,40', { message: 'the total after the fees' });
    assert.deepEqual([await p.text('#mc-subtotal'), await p.text('#mc-taxa-servico'), await p.text('#mc-desconto-view'), await p.text('#mc-por-pessoa')],
      ['R$ 114,00', 'R$ 11,40', '- R$ 5,00', 'R$ 60,20 (2x)']);
    assert.deepEqual(rows(`SELECT PESSOAS, TAXA_SERVICO_PCT, DESCONTO FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`), [{ PESSOAS: 2, TAXA_SERVICO_PCT: 10, DESCONTO: 5 }]);
    await p.screenshot('food-modal');

    // All in cash, and the close.
    await frame.click('[data-pay-all="pix"]');
    await frame.click('[data-pay-all="dinheiro"]');
    assert.deepEqual(await Promise.all(['dinheiro', 'pix', 'debito', 'credito'].map((k) => p.value(`#pay-${k}`))), ['120,40', '0', '0', '0']);
    const stockBefore = rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE WHERE ID IN (102, 104, 105) ORDER BY ID');
    await frame.click('#btn-mc-close');
    const closed = await p.waitToastMatching(/^Comanda fechada! /);
    const [sale] = rows('SELECT ID, VALOR_TOTAL, VALOR_DESCONTO FROM VENDAS');
    assert.equal(closed, `Comanda fechada! Venda #${sale.ID} registrada • Troco: R$ 0,00 • Gorjeta: R$ 11,40`);
    await waitUntil(async () => !(await p.shown('#modal-comanda')), { message: 'the modal closed' });
    // The sale keeps the amount before the discount beside the discount.
    assert.deepEqual([sale.VALOR_TOTAL, sale.VALOR_DESCONTO], [125.4, 5]);
    assert.deepEqual(rows(`SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${sale.ID}`).map((r) => r.VALOR), [120.4]);
    assert.deepEqual(rows(`SELECT STATUS, ID_VENDA FROM FOOD_COMANDAS WHERE ID = ${comanda.ID}`), [{ STATUS: 'FECHADA', ID_VENDA: sale.ID }]);
    assert.equal(rows(`SELECT STATUS FROM FOOD_MESAS WHERE ID = ${tableId(5)}`)[0].STATUS, 'LIVRE');
    const moves = rows(`SELECT ID_PRODUTO, TIPO_MOVIMENTO, QUANTIDADE FROM MOVIMENTACOES_ESTOQUE WHERE TIPO_MOVIMENTO = 'VENDA_FOOD' ORDER BY ID_PRODUTO`);
    assert.deepEqual(moves.map((m) => [m.ID_PRODUTO, m.QUANTIDADE]), [[102, -1], [104, -1.25], [105, -1]]);
    const stockAfter = rows('SELECT ID, ESTOQUE_ATUAL FROM ESTOQUE WHERE ID IN (102, 104, 105) ORDER BY ID');
    assert.deepEqual(stockAfter.map((r, i) => Math.round((stockBefore[i].ESTOQUE_ATUAL - r.ESTOQUE_ATUAL) * 1000) / 1000), [1, 1.25, 1]);
    await waitUntil(async () => JSON.stringify(await counters()) === JSON.stringify(['8', '0', '0', '0']), { message: 'the counters after the close' });
    assert.deepEqual(await p.violations(), []);

    // The next table's bill starts with no payment: the last one's cash would come back as change.
    await frame.click(`#tables-grid [data-table-id="${tableId(6)}"]`);
    await waitUntil(() => p.shown('#modal-comanda'), { message: 'the next comanda' });
    assert.deepEqual(await Promise.all(['dinheiro', 'pix', 'debito', 'credito'].map((k) => p.value(`#pay-${k}`))), ['0', '0', '0', '0']);
    const [next] = rows(`SELECT ID FROM FOOD_COMANDAS WHERE ID_MESA = ${tableId(6)} AND STATUS = 'ABERTA'`);
    await ipc('food-comanda-update-meta', { id: next.ID, status: 'CANCELADA' });
  });

  test('the close whose reply is lost on its way is asked for on the next attempt and never made twice', async (t) => {
    const opened = await ipc('food-comanda-open', { tipo: 'MESA', idMesa: tableId(2), taxaServicoPct: 0 });
    await ipc('food-comanda-add-item', { comandaId: opened.id, produtoId: 105, descricao: 'Água', precoUnitario: 4, quantidade: 2, idSetorImp: 0, observacoes: '', adicionais: [] });
    const p = await admin(t);
    const { frame } = p;
    // The program makes the sale; its reply never reaches the page.
    const lost = [];
    await p.page.route(`${backend.shell.origin}/__qv/ipc`, async (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== 'food-comanda-close' || lost.length) return route.fallback();
      const response = await route.fetch();
      lost.push({ data: args.data, reply: await response.json() });
      return route.abort('connectionreset');
    });
    const sales = () => backend.count('VENDAS');
    const was = sales();
    await frame.click(`#tables-grid [data-table-id="${tableId(2)}"]`);
    await waitUntil(async () => (await p.text('#mc-total')) === 'R$ 8,00', { message: 'the comanda on table 2' });
    await frame.click('[data-pay-all="pix"]');
    await frame.click('#btn-mc-close');
    await p.waitToastMatching(/^Falha ao fechar comanda: ./);
    assert.equal(lost[0].reply.ok?.success, true, JSON.stringify(lost[0].reply));
    assert.match(lost[0].data.requestId, /^[0-9a-f-]{36}$/);
    assert.equal(sales(), was + 1);
    assert.equal(await p.shown('#modal-comanda'), true);

    await frame.click('#btn-mc-close');
    const saleId = rows(`SELECT ID_VENDA FROM FOOD_COMANDAS WHERE ID = ${opened.id}`)[0].ID_VENDA;
    await p.waitToast(`Comanda fechada! Venda #${saleId} registrada • Troco: R$ 0,00 • Gorjeta: R$ 0,00`);
    assert.deepEqual(p.callsOf('business-operation-status').map((c) => c.data), [lost[0].data.requestId]);
    assert.equal(p.callsOf('food-comanda-close').length, 0);
    assert.equal(sales(), was + 1);
    assert.deepEqual(rows(`SELECT METODO, VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${saleId}`).map((r) => r.VALOR), [8]);
    assert.equal(rows(`SELECT STATUS FROM FOOD_MESAS WHERE ID = ${tableId(2)}`)[0].STATUS, 'LIVRE');
  });

  test('a burst of LAN events reloads the dashboard once, its three calls side by side', async (t) => {
    const p = await admin(t);
    await waitUntil(() => p.callsOf('food-kitchen-pending').some((c) => c.reply), { message: 'the first dashboard' });
    const channels = ['food-tables-list', 'food-comandas-list', 'food-kitchen-pending'];
    const counts = () => channels.map((c) => p.callsOf(c).length);
    const was = counts();
    for (let i = 0; i < 3; i += 1) {
      await p.emit('food-lan-updated', { reason: 'TABLE_UPDATED' });
      await new Promise((resolve) => setTimeout(resolve, 90));
    }
    await waitUntil(() => channels.every((c) => p.callsOf(c).length > 0 && p.callsOf(c).at(-1).answeredAt) &&
      JSON.stringify(counts()) === JSON.stringify(was.map((n) => n + 1)), { message: 'one reload' });
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.deepEqual(counts(), was.map((n) => n + 1));
    const reload = channels.map((c) => p.callsOf(c).at(-1));
    // Side by side: every call of the reload left before the first answer came.
    const lastSent = Math.max(...reload.map((c) => c.at));
    const firstAnswer = Math.min(...reload.map((c) => c.answeredAt));
    assert.ok(lastSent <= firstAnswer, 'the reload\'s three calls went one after another');
  });

  test('"Atualizar" says the panel was refreshed only when the lists and the dashboard both loaded', async (t) => {
    const p = await admin(t);
    const { frame } = p;
    // Every text the banner takes, in order (also a text replacing the same
    // text), and each drawing of the tables grid. The page draws the grid and
    // then says what it says in one turn of its script, so once the test sees
    // either, everything the click will say has been said.
    await frame.evaluate(() => {
      window.__toasts = [];
      window.__grids = 0;
      new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => window.__toasts.push(n.textContent))))
        .observe(document.getElementById('food-toast'), { childList: true });
      new MutationObserver(() => { window.__grids += 1; }).observe(document.getElementById('tables-grid'), { childList: true });
    });
    const FAILURE = 'Banco de dados indisponível.';
    const referenceErrors = () => p.consoleLines.filter((l) => l.type === 'error' && l.text.startsWith('Erro ao carregar referências Food:')).length;
    const cases = [
      // [the call that fails, the banner's texts, lines on the console for the reference lists]
      [null, ['Painel atualizado.'], 0],
      ['food-tables-list', [`Erro ao carregar painel Food: ${FAILURE}`], 0],
      ['food-sectors-list', [], 1],
    ];
    // The test answers the one failing call itself: the program offers no
    // way to make a single list fail while its database serves the rest.
    let failing = null;
    let failed = 0;
    await p.page.route(`${backend.shell.origin}/__qv/ipc`, (route) => {
      const { args } = JSON.parse(route.request().postData());
      if (args.channel !== failing) return route.fallback();
      failing = null;
      failed += 1;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ err: FAILURE }) });
    });
    for (const [channel, shown, consoleErrors] of cases) {
      const errorsBefore = referenceErrors();
      const failedBefore = failed;
      await frame.evaluate(() => { window.__toasts = []; window.__grids = 0; });
      failing = channel;
      await frame.click('#btn-refresh-all');
      await waitUntil(() => frame.evaluate(() => window.__toasts.length > 0 || window.__grids > 0), { message: `the refresh done (${channel})` });
      assert.equal(failed - failedBefore, channel ? 1 : 0, String(channel));
      assert.deepEqual(await frame.evaluate(() => window.__toasts), shown, String(channel));
      await waitUntil(() => referenceErrors() - errorsBefore >= consoleErrors, { message: `the console line (${channel})` });
      assert.equal(referenceErrors() - errorsBefore, consoleErrors, String(channel));
    }
  });

  test('a listed comanda that can no longer be read says why and is not opened', async (t) => {
    const opened = await ipc('food-comanda-open', { tipo: 'BALCAO', clienteNome: 'Some Daqui', taxaServicoPct: 0 });
    const p = await admin(t);
    const { frame } = p;
    const open = `#tbody-comandas [data-open-comanda="${opened.id}"]`;
    await waitUntil(() => frame.$(open), { message: 'the comanda listed' });
    // Gone from the database after the page listed it.
    sql(`DELETE FROM FOOD_COMANDAS WHERE ID = ${opened.id};`);
    await frame.click(open);
    // The program's refusal comes in its database error's wording, shown unchanged.
    await p.waitToast('Erro ao carregar comanda: erro Firebird: error: Comanda não encontrada.');
    assert.equal(await p.shown('#modal-comanda'), false);
  });

  test('a delivery: the fee typed with a comma, a courier sent out, delivered', async (t) => {
    const p = await admin(t);
    const { frame } = p;
    // A fee that is no amount is refused at its field, and nothing is opened.
    await frame.click('#btn-novo-delivery');
    const asked = await p.appDialog(['Rita <i>Entrega</i>', 'Rua A, 10', 'abc']);
    assert.deepEqual(asked.fields.map((f) => [f.label, f.value]), [['Nome do cliente', ''],
      ['Endereço de entrega (Rua, nº, bairro)', ''], ['Taxa de entrega (R$)', '7,00']]);
    assert.deepEqual(await p.dialogErrors(), ['', '', 'Valor inválido. Use o formato 1.234,56.']);
    assert.equal(await p.dialogOpen(), true);
    assert.equal(p.callsOf('food-comanda-open').length, 0);
    await p.appDialog([undefined, undefined, '7,50']);
    const created = await p.waitToastMatching(/^Pedido Delivery \S+ criado!$/);
    assert.deepEqual(p.dialogs, []);
    const sent = p.callsOf('food-comanda-open').at(-1).data;
    assert.deepEqual(sent, { tipo: 'DELIVERY', clienteNome: 'Rita <i>Entrega</i>', endereco: 'Rua A, 10', taxaEntrega: 7.5, taxaServicoPct: 0 });
    const [comanda] = rows(`SELECT ID, CODIGO, TAXA_ENTREGA FROM FOOD_COMANDAS WHERE TIPO = 'DELIVERY'`);
    assert.equal(created, `Pedido Delivery ${comanda.CODIGO} criado!`);
    assert.equal(comanda.TAXA_ENTREGA, 7.5);
    await waitUntil(async () => (await p.text('#mc-subtitle')).endsWith(' • Endereço: Rua A, 10'), { message: 'the address in the modal' });
    // The fee is on the bill.
    await waitUntil(async () => (await p.text('#mc-taxa-entrega')) === 'R$ 7,50', { message: 'the fee on the bill' });
    await frame.click('#mc-close');

    await p.tab('delivery');
    await waitUntil(async () => (await p.rows('#tbody-couriers'))[0]?.[0] === 'Nenhum entregador cadastrado.', { message: 'no courier yet' });
    await frame.fill('#courier-nome', ' João Moto ');
    await frame.fill('#courier-tel', '(11) 98888-7777');
    await frame.fill('#courier-veiculo', 'Moto');
    await frame.fill('#courier-placa', 'ABC1D23');
    // A fee the reader cannot read, or no name, is refused in words before any call.
    for (const [name, fee, message] of [[' João Moto ', '8,0,0', 'Valor inválido. Use o formato 1.234,56.'], ['  ', '8.00', 'Informe o nome do entregador.']]) {
      await frame.fill('#courier-nome', name);
      await frame.fill('#courier-taxa', fee);
      await frame.click('#form-courier button[type="submit"]');
      await p.waitToast(message);
    }
    assert.equal(p.callsOf('food-couriers-save').length, 0);
    await frame.fill('#courier-nome', ' João Moto ');
    await frame.click('#form-courier button[type="submit"]');
    await p.waitToast('Entregador salvo!');
    await waitUntil(async () => (await p.rows('#tbody-couriers'))[0]?.[0] === 'João MotoMoto • ABC1D23', { message: 'the courier listed' });
    assert.deepEqual((await p.rows('#tbody-couriers'))[0].slice(1), ['(11) 98888-7777', 'R$ 8,00', 'Excluir']);
    assert.equal(await p.value('#courier-nome'), '');
    const [courier] = rows('SELECT ID, NOME, TAXA_PADRAO FROM FOOD_ENTREGADORES');
    assert.deepEqual([courier.NOME, courier.TAXA_PADRAO], ['João Moto', 8]);

    const row = () => p.rows('#tbody-deliveries').then((rs) => rs[0]);
    await waitUntil(async () => (await row())?.[0] === `${comanda.CODIGO}LOCAL`, { message: 'the delivery listed' });
    assert.deepEqual((await row()).slice(1, 5), ['Rita <i>Entrega</i>Rua A, 10', 'Atribuir entregador...João Moto', 'R$ 7,50', 'PREPARO']);
    await frame.selectOption('#tbody-deliveries select.delivery-assign', String(courier.ID));
    await p.waitToast('Entregador despachado!');
    await waitUntil(async () => (await row())?.[4] === 'EM ROTA', { message: 'the delivery on its way' });
    assert.deepEqual((await row()).slice(2, 4), ['João Moto', 'R$ 8,00']);
    const delivery = () => rows(`SELECT ID_ENTREGADOR, TAXA_ENTREGA, STATUS, ENTREGUE_EM FROM FOOD_ENTREGAS WHERE ID_COMANDA = ${comanda.ID}`)[0];
    assert.deepEqual(delivery(), { ID_ENTREGADOR: courier.ID, TAXA_ENTREGA: 8, STATUS: 'SAIU_ENTREGA', ENTREGUE_EM: null });
    await frame.click('#tbody-deliveries [data-delivered]');
    await p.waitToast('Entrega concluída!');
    await waitUntil(async () => (await row())?.[4] === 'ENTREGUE', { message: 'the delivery done' });
    assert.equal((await row())[5], 'Comanda');
    assert.equal(delivery().STATUS, 'ENTREGUE');
    assert.notEqual(delivery().ENTREGUE_EM, null);
  });

  test('registers: tables, sectors, add-on groups and add-ons, pizza borders, and the waiter report', async (t) => {
    const p = await admin(t);
    const { frame } = p;
    await p.tab('cadastros');
    await waitUntil(async () => (await p.rows('#tbody-cad-mesas')).length === 8, { message: 'the tables' });
    // The two closes of the walks above, both by the logged-in waiter.
    await waitUntil(async () => (await p.rows('#tbody-waiters'))[0]?.[0] === 'Admin', { message: 'the waiter report' });
    assert.deepEqual(await p.rows('#tbody-waiters'), [['Admin', '2', 'R$ 122,00', 'R$ 11,40']]);
    assert.equal((await p.rows('#tbody-sectors')).find((r) => r[0] === 'Bar / Bebidas')[1], '(HTML/Preview)');

    // Counts are whole numbers within the bounds the back end keeps: a text
    // out of them is refused in words at its field, and nothing is sent.
    await frame.fill('#mesa-numero', '77');
    await frame.fill('#ag-nome', 'Recusado');
    const refused = [
      ['#form-table', '#mesa-cap', '0', 'Lugares: use um número inteiro de 1 a 99.'],
      ['#form-addon-group', '#ag-min', '-1', 'Mínimo de escolhas: use um número inteiro de 0 a 50.'],
      ['#form-addon-group', '#ag-max', '2,5', 'Máximo de escolhas: use um número inteiro de 1 a 50.'],
      ['#form-pizza-cfg', '#pizza-max-sabores', '7', 'Máximo de sabores por pizza: use um número inteiro de 1 a 6.'],
    ];
    for (const [form, field, typed, message] of refused) {
      const kept = await p.value(field);
      await frame.fill(field, typed);
      await frame.click(`${form} button[type="submit"]`);
      await p.waitToast(message);
      assert.equal(await frame.$eval(field, (e) => e === document.activeElement), true, field);
      if (field === '#pizza-max-sabores') await p.screenshot('food-registers-count-refused');
      await frame.fill(field, kept);
    }
    assert.deepEqual(['food-tables-save', 'food-addon-groups-save', 'food-pizza-config-save'].map((c) => p.callsOf(c).length), [0, 0, 0]);
    assert.deepEqual(rows("SELECT COUNT(*) AS N FROM FOOD_MESAS WHERE NUMERO = '77'"), [{ N: 0 }]);
    assert.deepEqual(rows("SELECT COUNT(*) AS N FROM FOOD_GRUPOS_ADIC WHERE NOME = 'Recusado'"), [{ N: 0 }]);
    assert.deepEqual(await frame.$$eval('#mesa-cap, #ag-min, #ag-max, #pizza-max-sabores', (es) => es.map((e) => `${e.type} ${e.inputMode}`)),
      ['text numeric', 'text numeric', 'text numeric', 'text numeric']);

    // The number as typed, its leading zero kept; the name made from it.
    await frame.fill('#mesa-numero', ' 09 ');
    await frame.fill('#mesa-nome', '');
    await frame.fill('#mesa-cap', ' 6 ');
    await frame.click('#form-table button[type="submit"]');
    await p.waitToast('Mesa cadastrada!');
    await waitUntil(async () => (await p.rows('#tbody-cad-mesas')).length === 9, { message: 'the new table' });
    assert.deepEqual(rows("SELECT '#' || NUMERO AS NUMERO, NOME, CAPACIDADE FROM FOOD_MESAS WHERE NUMERO = '09'"),
      [{ NUMERO: '#09', NOME: 'Mesa 09', CAPACIDADE: 6 }]);
    await waitUntil(() => frame.$$eval('#tables-grid .table-tile', (ts) => ts.length === 9), { message: 'the new tile' });
    assert.equal(await p.value('#mesa-cap'), '4');

    await frame.fill('#sector-nome', 'Churrasqueira');
    await frame.selectOption('#sector-tipo', 'HTML');
    await frame.click('#form-sector button[type="submit"]');
    await p.waitToast('Setor salvo!');
    await waitUntil(async () => (await p.rows('#tbody-sectors')).some((r) => r[0] === 'Churrasqueira'), { message: 'the new sector' });
    assert.deepEqual((await p.rows('#tbody-sectors')).find((r) => r[0] === 'Churrasqueira'), ['Churrasqueira', '(HTML/Preview)', 'HTML', 'Excluir']);

    await frame.fill('#ag-nome', ' Molhos ');
    await frame.fill('#ag-max', '2');
    await frame.click('#form-addon-group button[type="submit"]');
    await p.waitToast('Grupo criado!');
    await waitUntil(() => frame.$$eval('#addon-groups-list .addon-group-block', (bs) => bs.length === 2), { message: 'the new group' });
    assert.equal(await frame.$eval('#addon-groups-list .addon-group-block:nth-child(2)', (b) => b.textContent), 'Molhos (mín 0, máx 2)Remover GrupoSem adicionais cadastrados.');
    const [molhos] = rows(`SELECT ID, MIN_ESCOLHAS, MAX_ESCOLHAS FROM FOOD_GRUPOS_ADIC WHERE NOME = 'Molhos'`);
    assert.deepEqual([molhos.MIN_ESCOLHAS, molhos.MAX_ESCOLHAS], [0, 2]);
    await frame.selectOption('#ai-grupo', String(molhos.ID));
    await frame.fill('#ai-nome', 'Barbecue');
    // A price the reader cannot read is refused in words, not saved as R$ 0,00.
    const addons = p.callsOf('food-addons-save').length;
    await frame.fill('#ai-preco', 'R$ 3,5,0');
    await frame.click('#form-addon-item button[type="submit"]');
    await p.waitToast('Valor inválido. Use o formato 1.234,56.');
    assert.equal(await frame.evaluate(() => document.activeElement.id), 'ai-preco');
    assert.equal(p.callsOf('food-addons-save').length, addons);
    await frame.fill('#ai-preco', '3.50');
    await frame.click('#form-addon-item button[type="submit"]');
    await p.waitToast('Adicional cadastrado!');
    await waitUntil(async () => (await frame.$eval('#addon-groups-list .addon-group-block:nth-child(2)', (b) => b.textContent)).includes('Barbecue (R$ 3,50)×'), { message: 'the new add-on' });
    assert.deepEqual([await p.value('#ai-nome'), await p.value('#ai-preco')], ['', '3.50']);
    assert.deepEqual(rows(`SELECT NOME, PRECO FROM FOOD_ADICIONAIS WHERE ID_GRUPO = ${molhos.ID}`), [{ NOME: 'Barbecue', PRECO: 3.5 }]);

    // A border whose price cannot be read is refused in words, not sent as R$ 0,00.
    const configs = p.callsOf('food-pizza-config-save').length;
    for (const [typed, message] of [
      ['Catupiry;10,50\nCheddar;dez', 'Borda "Cheddar": Valor inválido. Use o formato 1.234,56.'],
      ['Cheddar', 'Borda "Cheddar": informe o preço depois do ";".'],
      ['Cheddar;-2', 'Borda "Cheddar": O valor não pode ser negativo.'],
    ]) {
      await frame.fill('#pizza-bordas-text', typed);
      await frame.click('#form-pizza-cfg button[type="submit"]');
      await p.waitToast(message);
      assert.equal(await frame.evaluate(() => document.activeElement.id), 'pizza-bordas-text');
    }
    await p.screenshot('food-registers-border-refused');
    assert.equal(p.callsOf('food-pizza-config-save').length, configs);

    // One border from a line with a decimal comma and a blank line.
    await frame.fill('#pizza-bordas-text', 'Catupiry;10,50\r\n\n');
    await frame.selectOption('#pizza-regra', 'MEDIA');
    await frame.click('#form-pizza-cfg button[type="submit"]');
    await p.waitToast('Configuração de pizzas salva!');
    assert.deepEqual(p.callsOf('food-pizza-config-save').at(-1).data, { regraPreco: 'MEDIA', maxSabores: 4, bordas: [{ nome: 'Catupiry', preco: 10.5 }] });
    const [cfg] = rows('SELECT REGRA_PRECO, MAX_SABORES, CAST(BORDAS_JSON AS VARCHAR(2000)) AS BORDAS FROM FOOD_PIZZA_CONFIG');
    assert.deepEqual({ ...cfg, BORDAS: JSON.parse(cfg.BORDAS) }, { REGRA_PRECO: 'MEDIA', MAX_SABORES: 4, BORDAS: [{ nome: 'Catupiry', preco: 10.5 }] });
    await waitUntil(async () => (await p.value('#pizza-bordas-text')) === 'Catupiry;10.5', { message: 'the borders read back' });

    // A question over a form answers Escape alone: the form stays open with
    // what was typed, and the next Escape closes the form.
    await frame.evaluate(() => {
      window.__asked = {};
      window.QvDialog.form({ id: 'stack-form', title: 'Formulário', fields: [{ name: 'nome', label: 'Nome' }] })
        .then((v) => { window.__asked.form = v; });
    });
    await frame.fill('#stack-form-nome', 'Digitado');
    await frame.evaluate(() => {
      window.QvDialog.confirm('Descartar?', { id: 'stack-ask', title: 'Confirmação' }).then((v) => { window.__asked.confirm = v; });
    });
    await frame.waitForSelector('#stack-ask');
    await p.screenshot('food-dialog-question-over-form');
    await frame.press('#stack-ask button.primary', 'Tab');
    assert.equal(await frame.evaluate(() => !!document.activeElement.closest('#stack-ask')), true);
    await frame.press('#stack-ask button.primary', 'Escape');
    await waitUntil(() => frame.evaluate(() => 'confirm' in window.__asked), { message: 'the question closed' });
    assert.deepEqual(await frame.evaluate(() => [!!document.getElementById('stack-ask'), window.__asked,
      document.getElementById('stack-form-nome')?.value, document.activeElement.id]), [false, { confirm: false }, 'Digitado', 'stack-form-nome']);
    await frame.press('#stack-form-nome', 'Escape');
    await waitUntil(() => frame.evaluate(() => 'form' in window.__asked), { message: 'the form closed' });
    assert.deepEqual(await frame.evaluate(() => [!!document.getElementById('stack-form'), window.__asked.form]), [false, null]);

    // The deletes show no notice of their own: every notice shown from here
    // on is recorded (the pizza notice before them may run out meanwhile).
    await frame.evaluate(() => {
      const t = document.getElementById('food-toast');
      window.__toasts = [];
      new MutationObserver(() => { if (!t.hidden) window.__toasts.push(t.textContent); })
        .observe(t, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    const barbecue = rows(`SELECT ID FROM FOOD_ADICIONAIS WHERE NOME = 'Barbecue'`)[0].ID;
    await frame.click(`#addon-groups-list [data-delete-addon="${barbecue}"]`);
    await waitUntil(async () => (await frame.$eval('#addon-groups-list .addon-group-block:nth-child(2)', (b) => b.textContent)).endsWith('Sem adicionais cadastrados.'),
      { message: 'the add-on removed' });
    assert.deepEqual(rows(`SELECT ATIVO FROM FOOD_ADICIONAIS WHERE ID = ${barbecue}`), [{ ATIVO: 0 }]);
    const churrasqueira = rows(`SELECT ID FROM FOOD_SETORES_IMP WHERE NOME = 'Churrasqueira'`)[0].ID;
    await frame.click(`#tbody-sectors [data-delete-sector="${churrasqueira}"]`);
    await waitUntil(async () => !(await p.rows('#tbody-sectors')).some((r) => r[0] === 'Churrasqueira'), { message: 'the sector removed' });
    assert.deepEqual(await frame.evaluate(() => window.__toasts), []);
    assert.deepEqual(await p.violations(), []);
  });

  test('a refresh after another device wrote keeps the fees typed and the lines ticked, and the close takes the fees', async (t) => {
    const opened = await ipc('food-comanda-open', { tipo: 'MESA', idMesa: tableId(4), taxaServicoPct: 0 });
    const water = { comandaId: opened.id, produtoId: 105, descricao: 'Água', precoUnitario: 4, quantidade: 2, idSetorImp: 0, observacoes: '', adicionais: [] };
    await ipc('food-comanda-add-item', water);
    const p = await admin(t);
    const { frame } = p;
    await frame.click(`#tables-grid [data-table-id="${tableId(4)}"]`);
    await waitUntil(async () => (await p.text('#mc-total')) === 'R$ 8,00', { message: 'the comanda on table 4' });
    // Typed and ticked, not applied.
    await frame.fill('#mc-pessoas', '2');
    await frame.fill('#mc-taxa-pct', '10');
    await frame.fill('#mc-desconto', '5');
    await frame.check('#mc-itens tr:nth-child(1) .mc-item-sel');
    // A waiter adds a line from another device, and the program tells the page.
    await ipc('food-comanda-add-item', { ...water, quantidade: 1 });
    await p.emit('food-lan-updated', { reason: 'COMMAND_UPDATED' });
    // The totals box shows what is stored; the fields keep what was typed.
    await waitUntil(async () => (await p.text('#mc-total')) === 'R$ 12,00', { message: 'the comanda refreshed' });
    assert.deepEqual(await Promise.all(['#mc-pessoas', '#mc-taxa-pct', '#mc-desconto'].map((f) => p.value(f))), ['2', '10', '5']);
    assert.deepEqual(await frame.$$eval('#mc-itens .mc-item-sel', (boxes) => boxes.map((b) => b.checked)), [true, false]);

    // R$ 12,00 with 10 % and R$ 5,00 off is R$ 8,20.
    await frame.fill('#pay-dinheiro', '8.20');
    await frame.click('#btn-mc-close');
    const closed = await p.waitToastMatching(/^(Comanda fechada! |Falha ao fechar comanda: )/);
    const [{ ID_VENDA: saleId }] = rows(`SELECT ID_VENDA FROM FOOD_COMANDAS WHERE ID = ${opened.id}`);
    assert.equal(closed, `Comanda fechada! Venda #${saleId} registrada • Troco: R$ 0,00 • Gorjeta: R$ 1,20`);
    assert.deepEqual(rows(`SELECT VALOR_TOTAL, VALOR_DESCONTO FROM VENDAS WHERE ID = ${saleId}`), [{ VALOR_TOTAL: 13.2, VALOR_DESCONTO: 5 }]);
    assert.deepEqual(rows(`SELECT VALOR FROM VENDAS_PAGAMENTOS WHERE ID_VENDA = ${saleId}`), [{ VALOR: 8.2 }]);
  });
});
