// The checkout's drawer and scale on the real program and a database of its
// own: a manager sets the peripherals up in the back office (the drawer on a
// raw queue of a private CUPS scheduler whose capture listener is here, the
// scale on a socat pty pair whose far end a small fake scale holds), and a
// cashier weighs, scans a scale label and pays. Every call goes to the program.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { cupsMissing, captureListener, privateCups } from './support/cups.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { gestaoBackend, openGestaoAs, recordViolations } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { openShellPage } from './support/shell-page.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const noCups = cupsMissing();
const noSocat = existsSync('/usr/bin/socat') ? null : 'socat is not installed (scripts/setup installs it)';
const MANAGER = Object.freeze({ nome: 'Gerente Loja', senha: 'gerente123' });
const CASHIER = Object.freeze({ nome: 'Rita Caixa', senha: 'caixa123' });
const PULSE = Buffer.from([0x1b, 0x70, 0x00, 0x19, 0xfa]);

// The fake scale: every byte it receives goes to the record file, and every
// arrival is answered with STX "01.250" ETX.
const FAKE_SCALE = `
import os, select, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
record = open(sys.argv[2], 'ab', 0)
while True:
    ready, _, _ = select.select([fd], [], [], 1.0)
    if ready:
        data = os.read(fd, 64)
        record.write(data)
        os.write(fd, b'\\x0201.250\\x03')
`;

function ean13(twelve) {
  const sum = [...twelve].reduce((s, d, i) => s + Number(d) * (i % 2 ? 3 : 1), 0);
  return twelve + String((10 - (sum % 10)) % 10);
}

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  await ended;
}

describe('drawer and scale on the real back end', { skip: noDatabase || noCups || noSocat || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let cups;
  let drawer;
  let work;
  let socat;
  let scale;
  const sql = (script) => runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';\n${script}\nCOMMIT;\n`);
  const received = () => (existsSync(path.join(work, 'scale.bin')) ? readFileSync(path.join(work, 'scale.bin')) : Buffer.alloc(0));

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-hardware-'));
    socat = spawn('/usr/bin/socat', [`pty,raw,echo=0,link=${work}/com1`, `pty,raw,echo=0,link=${work}/scale`], { stdio: 'ignore' });
    await waitUntil(() => existsSync(`${work}/com1`) && existsSync(`${work}/scale`), { message: 'the pty pair' });
    writeFileSync(path.join(work, 'fake-scale.py'), FAKE_SCALE);
    scale = spawn('/usr/bin/python3', [path.join(work, 'fake-scale.py'), `${work}/scale`, `${work}/scale.bin`], { stdio: 'ignore' });
    cups = await privateCups();
    drawer = await captureListener();
    cups.addRawQueue('gaveta', drawer.port, 'Gaveta do Caixa');
    // A second queue the drawer is not on: the choice must keep offering it.
    cups.addRawQueue('etiquetas', drawer.port, 'Etiquetas');
    backend = await gestaoBackend('hardware', {
      env: { ...cups.env, QUINTAVELOR_SERIAL_PORTS: `COM1=${work}/com1`,
        QUINTAVELOR_DB_CREDENTIALS_FILE: path.join(work, 'cfg', 'db-credentials.json') },
    });
    await backend.createUser({ ...MANAGER, privilegio: 'Gerente',
      permissoes: { gestao: { configuracoes: { perifericos: true, config_pdv: true } } } });
    await backend.createUser({ ...CASHIER, privilegio: 'Caixa', permissoes: { pdv: { vendas: true, abrir_fechar_caixa: true } } });
    sql(`INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (11, 'Queijo', 'Produto', 20.00, 12.00, 5.000, 'KG', '7890000000116');
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS)
  VALUES (12, 'Caderno', 'Produto', 9.99, 5.00, 5, 'UN', '7891000100103');`);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await drawer?.close();
    await cups?.stop();
    await stop(scale);
    await stop(socat);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('a manager sets the drawer and the scale up; the cashier weighs, scans a label and pays', async (t) => {
    // Settings of an older version name the port COM1: the panel shows the device it opens.
    const device = `${work}/com1`;
    mkdirSync(path.join(work, 'cfg'), { recursive: true });
    writeFileSync(path.join(work, 'cfg', 'peripherals.json'), JSON.stringify({ scaleSerialPort: 'COM1' }));
    const g = await openGestaoAs(t, browser, backend, MANAGER);
    await g.open('perifericos');
    await waitUntil(() => g.frame.$eval('#perifericos-form', (f) => f.hasAttribute('data-loaded')), { message: 'the peripherals panel' });
    assert.equal(await g.frame.$eval('#perifericos-ean', (b) => b.checked), true);
    assert.equal(await g.value('#perifericos-comando'), '1B 70 00 19 FA');
    assert.equal(await g.value('#perifericos-porta'), device);
    assert.ok((await g.frame.$$eval('#perifericos-impressora option', (os) => os.map((o) => o.value))).includes('gaveta'));

    await g.frame.check('#perifericos-gaveta');
    await g.frame.check('#perifericos-gaveta-auto');
    await g.frame.selectOption('#perifericos-impressora', 'gaveta');
    await g.press('#btn-perifericos-testar-gaveta');
    await g.waitToast('Pulso ESC/POS enviado para a gaveta!');
    await waitUntil(() => drawer.jobs.length === 1, { message: 'the test pulse' });
    assert.deepEqual(drawer.jobs[0], PULSE);

    await g.frame.check('#perifericos-balanca');
    await g.press('#btn-perifericos-detectar');
    await waitUntil(async () => (await g.text('#perifericos-resultado')) === `Portas detectadas: ${device}`, { message: 'the detected ports' });
    await g.press('#btn-perifericos-ler-peso');
    await waitUntil(async () => (await g.text('#perifericos-resultado')) === 'Peso lido: 1,250 kg', { message: 'the test weight' });
    assert.deepEqual(received(), Buffer.from([0x05]));
    await g.screenshot('hardware-peripherals-panel');
    const choices = () => g.frame.$$eval('#perifericos-impressora option, #perifericos-velocidade option', (os) => os.map((o) => o.value));
    const offered = await choices();
    assert.ok(offered.includes('etiquetas'));
    await g.press('#btn-perifericos-salvar');
    await g.waitToast('Configurações de periféricos salvas com sucesso!');
    // Drawn again from the saved record: every printer still offered, no speed twice.
    assert.deepEqual(await choices(), offered);
    assert.deepEqual(JSON.parse(readFileSync(path.join(work, 'cfg', 'peripherals.json'), 'utf8')), {
      drawerAutoOpenCash: true, drawerCommandHex: '1B 70 00 19 FA', drawerEnabled: true, drawerPrinterName: 'gaveta',
      scaleEanCodeLen: 6, scaleEanEnabled: true, scaleEanMode: 'weight', scaleEanPrefix: '2', scaleSerialBaud: 9600,
      scaleSerialEnabled: true, scaleSerialPort: device, scaleSerialProtocol: 'toledo',
    });
    // The blind-closing rule is saved by its own button, for every terminal's cash sessions.
    const blindRule = () => sql("SELECT 'regra=' || VALOR FROM CONFIGURACOES WHERE CHAVE = 'CAIXA_FECHAMENTO_CEGO';").stdout;
    assert.equal(await g.frame.$eval('#perifericos-fechamento-cego', (b) => b.checked), false);
    await g.frame.check('#perifericos-fechamento-cego');
    assert.doesNotMatch(blindRule(), /regra=/, 'ticking the box alone saves nothing');
    for (const [tick, toast, stored] of [[true, 'Fechamento de Caixa Cego ativado!', /regra=1/],
      [false, 'Fechamento de Caixa Cego desativado.', /regra=0/]]) {
      await g.frame.setChecked('#perifericos-fechamento-cego', tick);
      await g.press('#btn-perifericos-salvar-cego');
      await g.waitToast(toast);
      assert.match(blindRule(), stored);
    }
    // The shorter pill shows the same record.
    await g.open('perifericos-pdv');
    await waitUntil(() => g.frame.$eval('#pdv-perifericos-form', (f) => f.hasAttribute('data-loaded')), { message: 'the pill' });
    assert.deepEqual([await g.value('#pdv-perifericos-porta'), await g.value('#pdv-perifericos-impressora'),
      await g.text('#pdv-perifericos-portas-badge')], [device, 'gaveta', '1 porta']);
    // The speed is a whole number in a text field: a decimal is refused in
    // words with nothing sent, and "9.600" groups thousands.
    assert.deepEqual(await g.frame.$eval('#pdv-perifericos-velocidade', (e) => [e.type, e.inputMode, e.value]), ['text', 'numeric', '9600']);
    const pillSaves = g.callsOf('hardware-save-config').length;
    await g.frame.fill('#pdv-perifericos-velocidade', '9600,5');
    await g.press('#btn-pdv-perifericos-salvar');
    await g.waitToast('Velocidade: use um número inteiro de 0 a 4294967295.');
    assert.equal(g.callsOf('hardware-save-config').length, pillSaves);
    await g.frame.fill('#pdv-perifericos-velocidade', '9.600');
    await g.press('#btn-pdv-perifericos-salvar');
    await g.waitToast('Configurações de periféricos salvas!');
    assert.equal(g.callsOf('hardware-save-config').at(-1).data.scaleSerialBaud, 9600);
    assert.deepEqual(await g.violations(), []);
    await g.close();

    // The checkout, as the cashier.
    await backend.login(CASHIER);
    const s = await openShellPage(browser, backend.shell, { initScripts: [[recordViolations]] });
    t.after(() => s.close());
    await s.page.setViewportSize({ width: 1366, height: 768 });
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/pdv/pdv.html')), { message: 'the pdv frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => s.callsOf('hardware-get-config').some((c) => c.reply) && s.callsOf('get-ultimo-caixa').some((c) => c.reply),
      { message: 'the peripherals and the cash session' });
    const text = (selector) => frame.$eval(selector, (e) => e.textContent.trim());
    const toasts = () => frame.$$eval('.toast', (ts) => ts.map((x) => x.textContent));
    const waitToast = (message) => waitUntil(async () => (await toasts()).includes(message), { message: `the notice "${message}"` });
    await waitUntil(() => frame.$eval('#btn-drawer', (b) => !b.hidden) && frame.$eval('#btn-scale', (b) => !b.hidden), { message: 'the buttons' });
    await frame.click('#btn-open-cash');
    await frame.fill('#cash-open-value', '100,00');
    await frame.press('#cash-open-value', 'Enter');
    await waitUntil(async () => (await text('#cash-status')) === 'CAIXA ABERTO', { message: 'the open session' });

    await frame.click('#btn-scale');
    await waitToast('Peso lido da balança: 1,250 kg. Escaneie ou digite o produto.');
    await frame.fill('#product-search', '7890000000116');
    await frame.press('#product-search', 'Enter');
    const lines = () => frame.$$eval('#cart-body tr', (rs) => rs.map((r) => [r.children[2].textContent, r.children[3].textContent]));
    await waitUntil(async () => JSON.stringify(await lines()) === JSON.stringify([['Queijo', '1,250 KG']]), { message: 'the weighed cheese' });
    // A scale label of the cheese (its id 11, 500 g).
    await frame.fill('#product-search', ean13('200001100500'));
    await frame.press('#product-search', 'Enter');
    await waitToast('Etiqueta de balança: Queijo (0,500)');
    await waitUntil(async () => JSON.stringify(await lines()) === JSON.stringify([['Queijo', '1,750 KG']]), { message: 'the label added' });
    assert.ok(s.callsOf('hardware-parse-scale-barcode').length === 2, 'both 13-digit entries asked the scale labels first');
    await waitUntil(async () => (await text('#total-value')) === 'R$ 35,00', { message: 'the total' });
    await s.page.keyboard.press('F4');
    await frame.fill('#pay-dinheiro', '50,00');
    await frame.press('#pay-dinheiro', 'Enter');
    await waitUntil(() => frame.$eval('#post-sale-modal', (m) => !m.hidden), { message: 'the after-sale dialog' });
    await waitUntil(() => drawer.jobs.length === 2, { message: 'the pulse after the cash sale' });
    assert.deepEqual(drawer.jobs[1], PULSE);
    await s.page.screenshot({ path: path.join(process.env.QV_TEST_ARTIFACTS || path.join(os.tmpdir(), 'qv-test-artifacts'), 'hardware-pdv-sale.png') });
    await frame.press('#btn-new-sale', 'Enter');

    // A card-only sale opens nothing.
    await waitUntil(() => frame.$eval('#post-sale-modal', (m) => m.hidden), { message: 'a new sale' });
    await frame.fill('#product-search', '7891000100103');
    await frame.press('#product-search', 'Enter');
    await waitUntil(async () => (await text('#total-value')) === 'R$ 9,99', { message: 'the notebook' });
    await s.page.keyboard.press('F4');
    await frame.fill('#pay-debito', '9,99');
    await frame.press('#pay-debito', 'Enter');
    await waitUntil(() => frame.$eval('#post-sale-modal', (m) => !m.hidden), { message: 'the card sale' });
    // The drawer request would have left with the sale's reply.
    assert.equal(s.callsOf('hardware-open-drawer').length, 1);
    assert.equal(drawer.jobs.length, 2);

    assert.deepEqual(backend.rows('SELECT ID_PRODUTO, QUANTIDADE FROM VENDA_ITENS ORDER BY ID'),
      [{ ID_PRODUTO: 11, QUANTIDADE: 1.75 }, { ID_PRODUTO: 12, QUANTIDADE: 1 }]);
    assert.deepEqual(await frame.evaluate(() => window.__violations.slice()), []);
  });
});
