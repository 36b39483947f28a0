// The food page's waiter-app tab on the real program and a database of its
// own: the LAN server's status banner, its settings applied on the port
// typed, the pairing code with its countdown on the page's clock, the QR read
// back by zbarimg, the copy buttons, and the paired devices revoked,
// reactivated and removed. The device is a small page of its own
// (support/device-app.mjs) that pairs with the code shown. Every call of the
// food page goes to the program.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './support/browser.mjs';
import { databaseMissing, FIREBIRD } from './support/database.mjs';
import { openEventSocket, startDeviceApp } from './support/device-app.mjs';
import { openFoodAs } from './support/food.mjs';
import { ADMIN_LOGIN, freePort, gestaoBackend } from './support/gestao.mjs';
import { runScript } from './support/provisioned.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());
const noZbar = spawnSync('zbarimg', ['--version']).status === 0 ? null : 'zbarimg is not installed (scripts/setup installs zbar-tools)';
const AMBER = 'rgb(180, 83, 9)';
const GREEN = 'rgb(4, 120, 87)';
const RED = 'rgb(185, 28, 28)';

describe('food page: the waiter app tab', { skip: noDatabase || noZbar || false, timeout: 600_000 }, () => {
  let browser;
  let backend;
  let device;
  let work;
  const rows = (sql) => backend.rows(sql);

  before(async () => {
    browser = await launchBrowser();
    work = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-food-lan-'));
    device = await startDeviceApp();
    backend = await gestaoBackend('food-lan');
    await backend.login(ADMIN_LOGIN);
  });
  after(async () => {
    await backend?.close();
    await browser?.close();
    await device?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  async function openGarcom(t) {
    const p = await openFoodAs(t, browser, backend, ADMIN_LOGIN);
    await p.tab('garcom');
    await waitUntil(() => p.callsOf('food-lan-status').some((c) => c.reply) && p.callsOf('food-lan-terminals-list').some((c) => c.reply),
      { message: 'the garcom tab loaded' });
    return p;
  }
  const banner = (p) => p.frame.evaluate(() => ({
    cls: document.getElementById('lan-status-banner').className,
    title: document.getElementById('lan-status-title').textContent,
    pill: document.getElementById('lan-status-pill').textContent,
    error: document.getElementById('lan-error-box').hidden ? null : document.getElementById('lan-error-box').textContent,
  }));

  test('the status banner, the settings applied on the port typed, and a busy port', async (t) => {
    const p = await openGarcom(t);
    const { frame } = p;
    assert.match(await p.text('#lan-status-subtitle'), /^Estabelecimento: .+ • Protocolo v1\.0 • v\S+$/);
    assert.equal(await p.value('#lan-mdns-type'), '_quintavelor-food._tcp.local.');
    // Each save waits for its own reply: the banner's notice is the same every time.
    const save = async () => {
      const n = p.callsOf('food-lan-config-save').length;
      await frame.click('#btn-lan-save-config');
      await waitUntil(() => p.callsOf('food-lan-config-save')[n]?.reply, { message: 'the settings saved' });
      await p.waitToast('Configuração do servidor LAN salva e aplicada!');
      await waitUntil(() => frame.$eval('#btn-lan-save-config', (b) => !b.disabled), { message: 'the save button back' });
    };

    await frame.uncheck('#lan-enabled');
    await save();
    assert.deepEqual(await banner(p), { cls: 'lan-banner offline', title: 'Servidor LAN desativado nas configurações', pill: 'PARADO', error: null });

    const port = await freePort();
    await frame.check('#lan-enabled');
    await frame.fill('#lan-port', String(port));
    await save();
    const host = p.callsOf('food-lan-config-save').at(-1).reply.ok.host;
    assert.deepEqual(p.callsOf('food-lan-config-save').at(-1).data, { enabled: true, port, autoPrintOnSend: true, kdsEnabled: true, mdnsEnabled: true });
    assert.deepEqual(await banner(p), { cls: 'lan-banner online', title: `Servidor LAN ativo em ${host}:${port}`, pill: 'ONLINE', error: null });
    assert.equal(await p.text('#lan-meta-url'), p.callsOf('food-lan-config-save').at(-1).reply.ok.url);
    assert.match(await p.text('#lan-meta-clients'), /^0 cliente\(s\) WS • mDNS (ativo|inativo)$/);
    const health = await fetch(`http://127.0.0.1:${port}/api/food/v1/health`);
    assert.equal(health.status, 200);
    assert.deepEqual(rows(`SELECT CAST(VALOR AS VARCHAR(20)) AS V FROM CONFIGURACOES WHERE CHAVE = 'FOOD_LAN_PORT'`), [{ V: port }]);

    // A port someone else holds: the save says why, and the status shows
    // the server enabled but stopped, with its reason.
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '0.0.0.0', resolve));
    t.after(() => new Promise((resolve) => holder.close(resolve)));
    const n = p.callsOf('food-lan-config-save').length;
    await frame.fill('#lan-port', String(holder.address().port));
    await frame.click('#btn-lan-save-config');
    await waitUntil(() => p.callsOf('food-lan-config-save')[n]?.reply, { message: 'the refused settings' });
    const refused = p.callsOf('food-lan-config-save')[n].reply.err;
    assert.ok(refused, JSON.stringify(p.callsOf('food-lan-config-save')[n].reply));
    await p.waitToast(refused);
    const statuses = p.callsOf('food-lan-status').length;
    await frame.click('#btn-lan-refresh-status');
    await waitUntil(() => p.callsOf('food-lan-status')[statuses]?.reply, { message: 'the status after the refusal' });
    await waitUntil(async () => (await banner(p)).title === 'Servidor LAN parado', { message: 'the stopped banner' });
    const busy = await banner(p);
    assert.deepEqual({ ...busy, error: undefined }, { cls: 'lan-banner offline', title: 'Servidor LAN parado', pill: 'PARADO', error: undefined });
    assert.match(busy.error, /^\S/);

    // A port out of range or not a whole number is refused in words before anything is sent.
    const asked = p.callsOf('food-lan-config-save').length;
    const storedPort = () => rows(`SELECT CAST(VALOR AS VARCHAR(20)) AS V FROM CONFIGURACOES WHERE CHAVE = 'FOOD_LAN_PORT'`);
    const kept = storedPort();
    for (const typed of ['80', '70000', '8.0']) {
      await frame.fill('#lan-port', typed);
      await frame.$eval('#food-toast', (e) => { e.textContent = ''; });
      await frame.click('#btn-lan-save-config');
      await p.waitToast('Porta TCP: use um número inteiro de 1024 a 65535.');
    }
    assert.equal(p.callsOf('food-lan-config-save').length, asked);
    assert.deepEqual(storedPort(), kept);
    assert.deepEqual(await frame.$eval('#lan-port', (e) => [e.type, e.inputMode]), ['text', 'numeric']);

    await frame.fill('#lan-port', String(port));
    await save();
    assert.equal((await banner(p)).pill, 'ONLINE');
  });

  test('a pairing code: countdown, QR read back, copy buttons; the device pairs; revoke, reactivate, delete', async (t) => {
    const p = await openGarcom(t);
    const { frame } = p;
    const port = Number(await p.value('#lan-port'));
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.shell.origin });
    assert.equal(await p.shown('#lan-pair-box'), false);
    assert.equal(await p.text('#tbody-lan-terminals'), 'Nenhum terminal pareado ainda. Gere um QR Code acima para conectar o App Garçom.');

    await p.page.clock.install();
    await frame.fill('#lan-pair-host', '127.0.0.1');
    await frame.click('#btn-lan-generate-pair');
    const made = await p.waitToastMatching(/^Código \d{6} gerado \(válido por 5 minutos\)\.$/);
    const code = await p.text('#lan-pair-code-display');
    assert.equal(made, `Código ${code} gerado (válido por 5 minutos).`);
    assert.deepEqual(p.callsOf('food-lan-pair-code')[0].data, { host: '127.0.0.1' });
    const payload = await p.value('#lan-pair-payload');
    assert.match(payload, /^QVLR-FOOD-PAIR:/);
    const countdown = () => p.frame.$eval('#lan-pair-countdown', (e) => [e.textContent, getComputedStyle(e).color]);
    const [first, firstColour] = await countdown();
    assert.match(first, /^Expira em 0[45]:\d\d \(uso único\)$/);
    assert.equal(firstColour, GREEN);

    // The QR as the screen draws it, decoded by an independent reader.
    const shot = path.join(work, 'qr.png');
    await frame.locator('#lan-qr-svg').screenshot({ path: shot });
    const decoded = spawnSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8' });
    assert.equal(decoded.status, 0, decoded.stderr);
    assert.equal(decoded.stdout.trim(), payload);

    await frame.click('#btn-lan-copy-code');
    await p.waitToast('Código de pareamento copiado!');
    assert.equal(await frame.evaluate(() => navigator.clipboard.readText()), code);
    await frame.click('#btn-lan-copy-payload');
    await p.waitToast('Payload QR copiado!');
    assert.equal(await frame.evaluate(() => navigator.clipboard.readText()), payload);

    // The device pairs with the code shown; its name comes from outside and shows as text.
    const phone = await p.context.newPage();
    await phone.goto(device.url);
    const NAME = `<img src=x onerror=alert(1)>' onmouseover='alert(2)`;
    const paired = await phone.evaluate(([base, c, name]) => window.device.pair(base, c, 'TAB-01', name), [`http://127.0.0.1:${port}`, code, NAME]);
    assert.equal(paired.status, 200, JSON.stringify(paired));
    const terminal = async () => (await p.rows('#tbody-lan-terminals'))[0];
    await waitUntil(async () => (await terminal())?.[0] === 'TAB-01', { message: 'the paired device listed by the LAN refresh' });
    assert.deepEqual((await terminal()).slice(0, 4), ['TAB-01', NAME, 'Android', 'ATIVO']);
    assert.match((await terminal())[4], /^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);
    await frame.hover('#tbody-lan-terminals tr td:nth-child(2)');
    assert.equal(await frame.$$eval('#tbody-lan-terminals img', (i) => i.length), 0);

    // The countdown on the page's clock: amber at 30 s, expired at 0.
    const remaining = Math.ceil((p.callsOf('food-lan-pair-code')[0].reply.ok.expiresAtMillis - (await frame.evaluate(() => Date.now()))) / 1000);
    // The page ticks once a second from when it drew the code, not from
    // the instant read here (a loaded machine puts seconds between the two):
    // the clock stops a few seconds short and goes a second at a time to the
    // tick that shows 30 s.
    await p.page.clock.runFor((remaining - 34) * 1000);
    for (let step = 0; step < 8 && (await countdown())[0] !== 'Expira em 00:30 (uso único)'; ++step) await p.page.clock.runFor(1000);
    assert.deepEqual(await countdown(), ['Expira em 00:30 (uso único)', AMBER]);
    await p.page.clock.runFor(31_000);
    assert.deepEqual(await countdown(), ['Código expirado. Gere um novo código.', RED]);

    // Revoking asks first; a refusal changes nothing.
    await frame.click('#tbody-lan-terminals [data-terminal-revoke="TAB-01"]');
    const asked = await p.appDialog(null);
    assert.deepEqual(asked.texts, ['Revogar acesso do terminal "TAB-01"? A sessão ativa será encerrada imediatamente.']);
    assert.equal(p.callsOf('food-lan-terminal-revoke').length, 0);
    await frame.click('#tbody-lan-terminals [data-terminal-revoke="TAB-01"]');
    await p.appDialog();
    await p.waitToast('Terminal revogado e desconectado.');
    await waitUntil(async () => (await terminal())?.[3] === 'REVOGADO', { message: 'the revoked device' });
    assert.deepEqual(rows(`SELECT ATIVO FROM FOOD_TERMINAIS WHERE ID = 'TAB-01'`), [{ ATIVO: 0 }]);
    await frame.click('#tbody-lan-terminals [data-terminal-reactivate="TAB-01"]');
    await p.waitToast('Terminal reativado com sucesso.');
    await waitUntil(async () => (await terminal())?.[3] === 'ATIVO', { message: 'the reactivated device' });
    assert.equal(await p.dialogOpen(), false);
    assert.deepEqual(rows(`SELECT ATIVO FROM FOOD_TERMINAIS WHERE ID = 'TAB-01'`), [{ ATIVO: 1 }]);
    await frame.click('#tbody-lan-terminals [data-terminal-delete="TAB-01"]');
    assert.deepEqual((await p.appDialog()).texts, ['Remover permanentemente o terminal "TAB-01"?']);
    await p.waitToast('Terminal removido.');
    assert.deepEqual(p.dialogs, []);
    await waitUntil(async () => (await terminal())?.[0] === 'Nenhum terminal pareado ainda. Gere um QR Code acima para conectar o App Garçom.', { message: 'the device removed' });
    assert.equal(backend.count('FOOD_TERMINAIS'), 0);
    assert.deepEqual(await p.frame.evaluate(() => window.__alerts), []);
    assert.deepEqual(await p.violations(), []);
  });

  test('the device pairs, logs in, opens table 5 and launches an order the desktop shows; revoking it ends its socket', async (t) => {
    runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA) VALUES (301, 'Picanha Grelhada', 'Produto', 79.90, 40.00, 20, 'UN');
COMMIT;
`);
    const p = await openGarcom(t);
    const { frame } = p;
    const port = Number(await p.value('#lan-port'));
    const base = `http://127.0.0.1:${port}`;
    await frame.click('#btn-lan-generate-pair');
    const code = (await p.waitToastMatching(/^Código \d{6} gerado/)).slice(7, 13);
    const phone = await p.context.newPage();
    await phone.goto(device.url);
    const call = (method, route, body, headers) => phone.evaluate(([m, r, b, h]) => window.device.call(m, r, b === null ? undefined : b, h), [method, route, body ?? null, headers ?? {}]);
    assert.equal((await phone.evaluate(([b, c]) => window.device.pair(b, c, 'TAB-05', 'Tablet do Salão'), [base, code])).status, 200);
    const login = await phone.evaluate(([u, s]) => window.device.login(u, s), [ADMIN_LOGIN.nome, ADMIN_LOGIN.senha]);
    assert.equal(login.status, 200, JSON.stringify(login));
    const socket = await openEventSocket(base, login.body.sessionToken);
    t.after(() => socket.close());
    // A read from the device page's own origin with the session's headers:
    // the browser's preflight judges the CORS layer.
    const tables = await call('GET', '/api/food/v1/tables?setor=1');
    assert.equal(tables.status, 200, JSON.stringify(tables));
    assert.deepEqual(tables.body.tables.filter((x) => x.number === '5').map((x) => [x.label, x.status]), [['Mesa 5', 'FREE']]);

    const opened = await call('POST', '/api/food/v1/commands', { channel: 'TABLE', tableNumber: 5, peopleCount: 2 });
    assert.equal(opened.status, 200, JSON.stringify(opened));
    const commandId = String(opened.body.id ?? opened.body.commandId);
    await p.tab('mesas');
    const launched = await call('POST', '/api/food/v1/orders', { commandId, items: [{ productId: '301', quantity: 2, observations: 'ao ponto' }] },
      { 'idempotency-key': 'op-tablet-0001' });
    assert.equal(launched.status, 200, JSON.stringify(launched));
    // The event reaches the desktop at all; how soon is a figure for bench/.
    const tile = `#tables-grid [data-table-id="${rows('SELECT ID FROM FOOD_MESAS WHERE NUMERO = 5')[0].ID}"]`;
    await waitUntil(() => frame.$eval(tile, (e) => e.classList.contains('ocupada') && /1 itens/.test(e.textContent)).catch(() => false),
      { timeoutMs: 30000, intervalMs: 20, message: 'table 5 occupied on the desktop' });
    // Two at 79,90 and the table's 10 % service.
    assert.match(await frame.$eval(tile, (e) => e.textContent), /R\$ 175,78$/);
    const [line] = rows(`SELECT DESCRICAO, QUANTIDADE, TOTAL_ITEM, OBSERVACOES FROM FOOD_COMANDA_ITENS WHERE ID_COMANDA = ${commandId}`);
    assert.deepEqual(line, { DESCRICAO: 'Picanha Grelhada', QUANTIDADE: 2, TOTAL_ITEM: 159.8, OBSERVACOES: 'ao ponto' });
    const [receipt] = rows(`SELECT TERMINAL_ID, COMANDA_ID, CAST(RECEIPT_JSON AS VARCHAR(4000)) AS R FROM FOOD_OPERACOES_IDEMP WHERE OPERATION_ID = 'op-tablet-0001'`);
    assert.deepEqual([receipt.TERMINAL_ID, receipt.COMANDA_ID], ['TAB-05', Number(commandId)]);
    assert.equal(JSON.parse(receipt.R).operationId, 'op-tablet-0001');

    // Revoking on the desktop ends the device's socket with its reason.
    await p.tab('garcom');
    await frame.click('#tbody-lan-terminals [data-terminal-revoke="TAB-05"]');
    await p.appDialog();
    await p.waitToast('Terminal revogado e desconectado.');
    await waitUntil(() => socket.closed, { message: 'the socket closed' });
    const revoked = socket.messages.filter((m) => m.eventType === 'SESSION_REVOKED');
    assert.deepEqual(revoked.map((m) => m.message), ['Este terminal foi revogado pelo operador no Quintavelor Desktop.']);
    assert.equal((await call('GET', '/api/food/v1/operations/op-tablet-0001')).status, 401);
  });
});
