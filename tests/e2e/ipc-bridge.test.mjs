// The IPC bridge in Chromium, against a stand-in for the shell's interface.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { ORIGIN, UI_ROOT, collectConsole, fakeShell, serveUi, spyOnPrints, testPage } from './support/browser.mjs';
import { useBrowser } from './support/hooks.mjs';

const BRIDGE = '/shared/ipc-bridge.js';
const BRIDGE_SOURCE = readFileSync(path.join(UI_ROOT, 'shared', 'ipc-bridge.js'), 'utf8');
const MISSING_INTERFACE = 'Interface do aplicativo não encontrada após aguardar inicialização.';
const PRINT_FRAME = '__quintavelor_print_iframe';

// A stand-in reporter, served where the bridge looks for the real one.
const REPORTER = `window.__reports = [];
window.__quintavelorErrorReporter = {
  reportIpcOk: function (channel) { window.__reports.push(['ok', channel]); },
  reportIpcError: function (channel, error) {
    window.__reports.push(['error', channel, error instanceof Error, error && error.message]);
  },
  addBreadcrumb: function () {}
};`;

const serveScript = (body) => (route) =>
  route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body });

const live = useBrowser();

// A fresh context per test: one page with the bridge in its head.
async function open(t, { shell = true, shellConfig = {}, pages = {}, overrides = {}, csp, url = '/t/page.html', init = [] } = {}) {
  const context = await live.browser.newContext();
  t.after(() => context.close());
  if (shell) await context.addInitScript(fakeShell, shellConfig);
  await context.addInitScript(spyOnPrints);
  for (const [script, arg] of init) await context.addInitScript(script, arg);
  await serveUi(context, {
    pages: { '/t/page.html': testPage({ scripts: [BRIDGE] }), ...pages },
    overrides: { '/shared/error-reporter.js': serveScript(REPORTER), ...overrides },
    csp,
  });
  const page = await context.newPage();
  const consoleLines = collectConsole(page);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.goto(ORIGIN + url);
  return { page, consoleLines, pageErrors };
}

const linesStartingWith = (lines, prefix) => lines.filter((l) => l.text.startsWith(prefix));

describe('invoke and send', () => {
  test('send the command "ipc_dispatch" with the data formed from the extra arguments', async (t) => {
    const { page } = await open(t);
    const sent = await page.evaluate(async () => {
      const U = undefined;
      const table = [[], [U], ['minimize'], [0], [false], [null], [{ id: 7 }], [[1, U]], ['a', U, 'b'], [U, U]];
      for (const args of table) {
        await window.api.invoke('canal-teste', ...args);
        await window.api.send('canal-teste', ...args);
      }
      // JSON alone would turn an undefined into null and hide the fault.
      const shown = (v) => JSON.stringify(v, (_k, x) => (x === undefined ? '<undefined>' : x));
      return window.__fakeShell.calls.map((c) => [c.cmd, Object.keys(c.args).join(','), c.args.channel, shown(c.args.data)]);
    });
    const expected = [null, null, 'minimize', 0, false, null, { id: 7 }, [1, '<undefined>'], ['a', null, 'b'], [null, null]];
    assert.deepEqual(
      sent,
      expected.flatMap((data) => {
        const call = ['ipc_dispatch', 'channel,data', 'canal-teste', JSON.stringify(data)];
        return [call, call];
      })
    );
  });

  test('without an interface, reject after 30 waits of 50 ms; send logs and resolves', async (t) => {
    const init = [[() => {
      window.__waits = 0;
      const realSetTimeout = window.setTimeout;
      window.setTimeout = function (fn, ms, ...rest) {
        if (ms === 50) window.__waits += 1;
        return realSetTimeout.call(window, fn, ms, ...rest);
      };
    }]];
    const { page, consoleLines } = await open(t, { shell: false, init });
    const outcome = await page.evaluate(async () => {
      const [invoked, sent] = await Promise.all([
        window.api.invoke('canal-teste').then(
          () => ({ rejected: false }),
          (e) => ({ rejected: true, isError: e instanceof Error, message: e.message })
        ),
        window.api.send('canal-teste'),
      ]);
      return { invoked, sent, waits: window.__waits };
    });
    assert.equal(outcome.invoked.rejected, true);
    assert.equal(outcome.invoked.isError, true);
    assert.equal(outcome.invoked.message, MISSING_INTERFACE);
    assert.equal(outcome.sent, undefined);
    assert.equal(outcome.waits, 2 * 30, 'each call waits 30 times');
    assert.equal(linesStartingWith(consoleLines, '[Ponte IPC] Erro no invoke("canal-teste"):').length, 1);
    assert.equal(linesStartingWith(consoleLines, '[Ponte IPC] Erro no send("canal-teste"):').length, 1);
    assert.ok(consoleLines.some((l) => l.type === 'error' && l.text.includes(MISSING_INTERFACE)));
  });

  test('find an interface that appears while they wait, and the parent window\'s from a frame', async (t) => {
    const frameOnly = testPage({ scripts: [BRIDGE] });
    const top = testPage({ body: '<iframe id="modulo" src="/t/frame.html"></iframe>' });
    const { page } = await open(t, { shell: false, pages: { '/t/frame.html': frameOnly, '/t/top.html': top }, url: '/t/top.html' });

    // The top page gets its interface 300 ms after the frame's call began.
    const frame = page.frame({ url: /\/t\/frame\.html$/ });
    await frame.waitForFunction(() => !!window.api);
    const late = frame.evaluate(() => window.api.invoke('canal-teste', 'x'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    // The stand-in as the shell injects it, into the top window only.
    await page.evaluate(fakeShell, { replies: { 'canal-teste': { success: true, from: 'top' } } });
    assert.deepEqual(await late, { success: true, from: 'top' });
    assert.equal(await frame.evaluate(() => window.__QV_SHELL__), undefined);
    assert.deepEqual(await page.evaluate(() => window.__fakeShell.calls.map((c) => c.args)), [
      { channel: 'canal-teste', data: 'x' },
    ]);
  });
});

describe('replies and failures', () => {
  test('a back-end rejection arrives as an Error with the back end\'s text, logged and reported', async (t) => {
    const { page, consoleLines } = await open(t);
    const results = await page.evaluate(async () => {
      const thrown = new Error('Erro próprio.');
      const table = [
        ['texto', 'Caixa fechado.'],
        ['objeto com message', { message: 'Sem permissão.' }],
        ['número', 42],
        ['nulo', null],
        ['Error', thrown],
      ];
      const out = [];
      for (const [name, value] of table) {
        window.__fakeShell.handlers['abrir-caixa'] = () => Promise.reject(value);
        const e = await window.api.invoke('abrir-caixa').then(() => null, (err) => err);
        out.push([name, e instanceof Error, e && e.message, e === thrown]);
      }
      return out;
    });
    assert.deepEqual(results, [
      ['texto', true, 'Caixa fechado.', false],
      ['objeto com message', true, 'Sem permissão.', false],
      ['número', true, '42', false],
      ['nulo', true, 'null', false],
      ['Error', true, 'Erro próprio.', true],
    ]);
    const logged = linesStartingWith(consoleLines, '[Ponte IPC] Erro no invoke("abrir-caixa"):');
    assert.equal(logged.length, 5);
    assert.ok(logged.every((l) => l.type === 'error'));
    assert.ok(logged[0].text.includes('Caixa fechado.'));
    assert.deepEqual(
      await page.evaluate(() => window.__reports),
      results.map(([, , message]) => ['error', 'abrir-caixa', true, message])
    );
  });

  test('a reply, "success": false included, resolves unchanged and is reported as a success; send reports nothing', async (t) => {
    const reply = { success: false, message: 'Produto sem estoque.' };
    const { page } = await open(t, { shellConfig: { replies: { 'finalizar-venda': reply, 'falha': { __reject: 'Falhou.' } } } });
    const outcome = await page.evaluate(async () => ({
      invoked: await window.api.invoke('finalizar-venda', { id: 1 }),
      sent: await window.api.send('finalizar-venda', { id: 1 }),
      sentFailure: await window.api.send('falha'),
      reports: window.__reports,
    }));
    assert.deepEqual(outcome, { invoked: reply, sent: undefined, sentFailure: undefined, reports: [['ok', 'finalizar-venda']] });
  });
});

describe('printing', () => {
  const html = '<!DOCTYPE html><html><body><p id="doc">Cupom 123</p></body></html>';
  const LIST = [
    'handle-print-receipt',
    'handle-print-os-saida',
    'handle-print-os-entrada',
    'print-os-comprovante',
    'handle-print-os-payment-receipt',
    'imprimir-comprovante-pagamento-os',
    'handle-print-report',
    'labels-print',
    'print-financial-doc',
  ];
  const cases = [
    ...LIST.map((channel) => ({ via: 'invoke', channel, reply: { html, mode: 'A4_HTML' }, printed: true })),
    { via: 'invoke', channel: 'handle-print-receipt', reply: { success: true, html, mode: 'HTML_PREVIEW' }, printed: true },
    { via: 'invoke', channel: 'handle-print-receipt', reply: { html, mode: 'HTML_FALLBACK' }, printed: true },
    { via: 'invoke', channel: 'handle-print-receipt', reply: { success: false, html, mode: 'HTML_FALLBACK' }, printed: false },
    { via: 'invoke', channel: 'handle-print-receipt', reply: { html, mode: 'A4_HTML_FALLBACK' }, printed: false },
    { via: 'invoke', channel: 'handle-print-receipt', reply: { html, mode: 'html_preview' }, printed: false },
    { via: 'invoke', channel: 'handle-print-receipt', reply: { success: true, html }, printed: false },
    { via: 'invoke', channel: 'handle-print-receipt', reply: { html: ' \n\t ', mode: 'A4_HTML' }, printed: false },
    { via: 'invoke', channel: 'handle-print-receipt', reply: { html: 42, mode: 'A4_HTML' }, printed: false },
    { via: 'invoke', channel: 'handle-print-receipt', reply: null, printed: false },
    { via: 'invoke', channel: 'handle-print-label', reply: { html, mode: 'A4_HTML' }, printed: false },
    { via: 'invoke', channel: 'gerar-dav', reply: { html, mode: 'HTML_PREVIEW' }, printed: false },
    { via: 'send', channel: 'print-os-comprovante', reply: { html, mode: 'A4_HTML' }, printed: false },
    { via: 'send', channel: 'handle-print-receipt', reply: { success: true, html, mode: 'HTML_PREVIEW' }, printed: false },
  ];

  test('replies are printed only for the print list, the three modes and a real document, and only by invoke', async (t) => {
    const { page } = await open(t);
    const seen = await page.evaluate(async ({ cases, id }) => {
      const out = [];
      for (const c of cases) {
        document.querySelectorAll('iframe').forEach((f) => f.remove());
        window.__fakeShell.handlers[c.channel] = () => c.reply;
        const result = await window.api[c.via](c.channel);
        // Checked as soon as the caller has the reply: the frame is written before.
        const frame = document.getElementById(id);
        out.push({ result, printed: !!frame, holdsDocument: !!frame && !!frame.contentDocument.getElementById('doc') });
      }
      return out;
    }, { cases, id: PRINT_FRAME });
    seen.forEach((s, i) => {
      const c = cases[i];
      assert.deepEqual([s.printed, s.holdsDocument], [c.printed, c.printed], `${c.via}(${c.channel}) ${JSON.stringify(c.reply)}`);
      assert.deepEqual(s.result, c.via === 'invoke' ? c.reply : undefined);
    });
  });

  test('openPrintHtmlWindow writes the hidden frame and prints 250 ms later unless told false', async (t) => {
    const { page } = await open(t);
    const refused = await page.evaluate(() => [
      window.openPrintHtmlWindow(''),
      window.openPrintHtmlWindow(null),
      window.openPrintHtmlWindow(5),
      document.querySelectorAll('iframe').length,
    ]);
    assert.deepEqual(refused, [false, false, false, 0]);

    const placed = await page.evaluate(({ html, id }) => {
      // The print's timer, seen from the page: its delay, and the prints before and after it ran.
      window.__printTimers = [];
      const realSetTimeout = window.setTimeout;
      window.setTimeout = function (fn, ms, ...rest) {
        if (ms !== 250) return realSetTimeout.call(window, fn, ms, ...rest);
        const timer = { before: null, after: null };
        window.__printTimers.push(timer);
        return realSetTimeout.call(window, () => {
          timer.before = window.__prints.length;
          fn(...rest);
          timer.after = window.__prints.length;
        }, ms);
      };
      const ok = window.openPrintHtmlWindow(html, 'DAV');
      window.setTimeout = realSetTimeout;
      const frame = document.getElementById(id);
      const style = getComputedStyle(frame);
      return {
        ok,
        printedAtOnce: window.__prints.length,
        text: frame.contentDocument.getElementById('doc').textContent,
        look: [style.position, style.right, style.bottom, style.width, style.height, style.visibility, style.borderTopWidth],
        inBody: frame.parentNode === document.body,
      };
    }, { html, id: PRINT_FRAME });
    assert.deepEqual(placed, {
      ok: true,
      printedAtOnce: 0,
      text: 'Cupom 123',
      look: ['fixed', '0px', '0px', '0px', '0px', 'hidden', '0px'],
      inBody: true,
    });
    await page.waitForFunction(() => window.__prints.length === 1);
    // Printed by the one 250 ms timer, not before it ran.
    assert.deepEqual(await page.evaluate(() => window.__printTimers), [{ before: 0, after: 1 }]);
    // The frame goes once its print has ended.
    await page.evaluate((id) => document.getElementById(id).contentWindow.dispatchEvent(new Event('afterprint')), PRINT_FRAME);
    assert.equal(await page.evaluate((id) => document.getElementById(id), PRINT_FRAME), null);

    // false: written, kept hidden, never printed.
    await page.evaluate((html) => window.openPrintHtmlWindow(html, false), html);
    await page.waitForTimeout(500);
    assert.deepEqual(
      await page.evaluate((id) => [window.__prints.length, !!document.getElementById(id)], PRINT_FRAME),
      [1, true]
    );
  });

  test('a second document within 250 ms replaces the first, which is never printed', async (t) => {
    const { page } = await open(t);
    await page.evaluate(() => {
      window.openPrintHtmlWindow('<p>primeiro</p>');
      window.openPrintHtmlWindow('<p>segundo</p>');
    });
    await page.waitForFunction(() => window.__prints.length >= 1);
    await page.waitForTimeout(300);
    const prints = await page.evaluate(() => window.__prints.map((p) => p.html));
    assert.equal(prints.length, 1);
    assert.match(prints[0], /segundo/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('iframe').length), 1);
  });

  test('outside the shell a new window is opened, and the hidden frame serves when it is refused', async (t) => {
    const init = [[() => {
      window.__opened = [];
      const realOpen = window.open;
      window.open = function (...args) {
        window.__opened.push(args);
        if (window.__refusePopups) return null;
        const w = realOpen.apply(window, args);
        if (w) w.print = () => window.__opened.push(['print', w.document.body.textContent]);
        return w;
      };
    }]];
    const { page } = await open(t, { shell: false, init });
    const popup = page.waitForEvent('popup');
    assert.equal(await page.evaluate(() => window.openPrintHtmlWindow('<p>Agenda</p>', 'Agenda Técnica')), true);
    await popup;
    await page.waitForFunction(() => window.__opened.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__opened), [['', '_blank', 'width=880,height=720'], ['print', 'Agenda']]);
    assert.equal(await page.evaluate((id) => document.getElementById(id), PRINT_FRAME), null);

    const refused = await page.evaluate((id) => {
      window.__refusePopups = true;
      const ok = window.openPrintHtmlWindow('<p>Etiquetas</p>', false);
      return [ok, document.getElementById(id).contentDocument.body.textContent];
    }, PRINT_FRAME);
    assert.deepEqual(refused, [true, 'Etiquetas']);
  });

  test('a print that cannot be placed yields false with its console line', async (t) => {
    const { page, consoleLines } = await open(t);
    const ok = await page.evaluate(() => {
      document.body.appendChild = () => {
        throw new Error('sem espaço');
      };
      return window.openPrintHtmlWindow('<p>x</p>');
    });
    assert.equal(ok, false);
    const logged = linesStartingWith(consoleLines, '[Ponte IPC] Erro ao abrir janela de impressão HTML:');
    assert.equal(logged.length, 1);
    assert.match(logged[0].text, /sem espaço/);
  });
});

describe('events', () => {
  test('a back-end event reaches the callback with its payload until unsubscribed', async (t) => {
    const { page } = await open(t);
    const outcome = await page.evaluate(async () => {
      const got = [];
      const off = window.api.on('startup-progress', (p) => got.push(p));
      await new Promise((r) => setTimeout(r, 0));
      window.__fakeShell.deliver('startup-progress', { percent: 40 });
      window.__fakeShell.deliver('outro-evento', { percent: 99 });
      window.__fakeShell.deliver('startup-progress');
      off();
      off();
      window.__fakeShell.deliver('startup-progress', { percent: 80 });
      window.api.emit('startup-progress', { percent: 90 });
      const [entry] = window.__fakeShell.listeners;
      return { got, subscribed: window.__fakeShell.listeners.map((l) => l.name), unlistenCalls: entry.unlistenCalls };
    });
    assert.deepEqual(outcome, { got: [{ percent: 40 }, undefined], subscribed: ['startup-progress'], unlistenCalls: 1 });
  });

  test('unsubscribing before the subscription resolves unlistens at once and the callback is never called', async (t) => {
    const { page } = await open(t, { shellConfig: { listenMode: 'hold' } });
    const outcome = await page.evaluate(async () => {
      const fake = window.__fakeShell;
      let calls = 0;
      const off = window.api.on('food-lan-updated', () => (calls += 1));
      off();
      fake.deliver('food-lan-updated', { reason: 'antes' });
      fake.releaseListens();
      await new Promise((r) => setTimeout(r, 0));
      const unlistenedOnArrival = fake.listeners[0].unlistenCalls;
      fake.deliver('food-lan-updated', { reason: 'depois' });
      window.api.emit('food-lan-updated', { reason: 'local' });
      return { calls, unlistenedOnArrival };
    });
    assert.deepEqual(outcome, { calls: 0, unlistenedOnArrival: 1 });
  });

  test('emit calls the local callbacks in order with its arguments spread, isolating exceptions', async (t) => {
    const { page, consoleLines } = await open(t);
    const outcome = await page.evaluate(() => {
      const order = [];
      window.api.on('venda-alterada', (...args) => order.push(['a', ...args]));
      window.api.on('venda-alterada', () => {
        order.push(['b']);
        throw new Error('ouvinte quebrado');
      });
      const offC = window.api.on('venda-alterada', (...args) => order.push(['c', ...args]));
      window.api.on('venda-alterada', (...args) => order.push(['d', ...args]));
      offC();
      window.api.emit('venda-alterada', 1, 'dois', { tres: 3 });
      window.api.emit('ninguem-ouve', 1);
      return { order, commands: window.__fakeShell.calls.length };
    });
    assert.deepEqual(outcome, {
      order: [['a', 1, 'dois', { tres: 3 }], ['b'], ['d', 1, 'dois', { tres: 3 }]],
      commands: 0,
    });
    const logged = linesStartingWith(consoleLines, '[Ponte IPC] Erro no ouvinte de "venda-alterada":');
    assert.equal(logged.length, 1);
    assert.match(logged[0].text, /ouvinte quebrado/);
  });

  test('failures around subscriptions are logged and leave the local registration working', async (t) => {
    const cases = [
      { name: 'subscription refused', shellConfig: { listenMode: 'reject' }, line: '[Ponte IPC] Falha ao assinar evento "app-update-state":', type: 'warning' },
      { name: 'no event facility', shellConfig: { noEvents: true }, line: null },
    ];
    for (const c of cases) {
      const { page, consoleLines } = await open(t, { shellConfig: c.shellConfig });
      const got = await page.evaluate(async () => {
        const got = [];
        window.api.on('app-update-state', (p) => got.push(p));
        await new Promise((r) => setTimeout(r, 0));
        window.api.emit('app-update-state', 'local');
        return got;
      });
      assert.deepEqual(got, ['local'], c.name);
      const bridgeLines = consoleLines.filter((l) => l.text.startsWith('[Ponte IPC]') && !l.text.includes('Compatibilidade'));
      assert.deepEqual(bridgeLines.map((l) => [l.type, l.text.slice(0, c.line ? c.line.length : 0)]),
        c.line ? [[c.type, c.line]] : [], c.name);
    }

    const { page, consoleLines } = await open(t);
    await page.evaluate(async () => {
      window.api.on('app-update-state', () => {
        throw new Error('tela quebrada');
      });
      await new Promise((r) => setTimeout(r, 0));
      window.__fakeShell.deliver('app-update-state', { state: 'idle' });
    });
    const logged = linesStartingWith(consoleLines, '[Ponte IPC] Erro no ouvinte de evento de "app-update-state":');
    assert.equal(logged.length, 1);
    assert.match(logged[0].text, /tela quebrada/);
  });
});

describe('page services', () => {
  test('escapeHtml', async (t) => {
    const { page } = await open(t);
    const table = await page.evaluate(() => {
      const cases = [null, undefined, 0, false, '<b>', 'a & b', '&lt;', `"duplas" e 'simples'`, 12.5, { toString: () => '<x>' }];
      return cases.map((v) => window.escapeHtml(v));
    });
    assert.deepEqual(table, ['', '', '0', 'false', '&lt;b&gt;', 'a &amp; b', '&amp;lt;', '&quot;duplas&quot; e &#39;simples&#39;', '12.5', '&lt;x&gt;']);
  });

  test('connectionLostFailure names a database out of reach in plain words and keeps the server\'s text as the detail', async (t) => {
    const { page } = await open(t);
    const cases = [
      // The back end's texts for a lost or refused route: rejections, failure replies, a pool that found no server.
      ['erro Firebird: sql error -902: Error reading data from the connection.', true],
      ['sql error -902: Error writing data to the connection.', true],
      ['erro Firebird: sql error -904: invalid database handle (no active connection)', true],
      ['falha ao obter conexão Firebird do pool: timed out waiting for connection: sql error -902: Unable to complete network request to host "127.0.0.1".\nFailed to establish a connection.', true],
      ['a operação falhou (sql error -902: Error reading data from the connection.) e o rollback também falhou (sql error -902: Error writing data to the connection.)', true],
      ['erro Firebird: sql error -902: connection shutdown', true],
      // Opening the database says the same in Portuguese.
      ['Erro ao conectar com o banco Firebird: Banco de dados indisponível em 127.0.0.1:3050: o servidor recusou a conexão (código Firebird 335544721).', true],
      ['Erro ao conectar com o banco Firebird: Banco de dados indisponível em loja-servidor:3050: o servidor não respondeu a tempo.', true],
      // Everything else stays as it came: a refused login shares the code -902, a busy pool has no client error.
      ['falha ao obter conexão Firebird do pool: timed out waiting for connection: sql error -902: Your user name and password are not defined. Ask your database administrator to set up a Firebird login.', false],
      ['falha ao obter conexão Firebird do pool: timed out waiting for connection', false],
      ['Erro ao conectar com o banco Firebird: Não foi possível conectar ao banco de dados em 127.0.0.1:3050: o servidor recusou o usuário ou a senha do banco (código Firebird 335544472).', false],
      ['erro Firebird: error: Já existe um caixa aberto.', false],
      ['Pagamento insuficiente.', false],
      ['Error reading data from the connection.', false],
      [null, false],
      [undefined, false],
      [902, false],
    ];
    const got = await page.evaluate((texts) => texts.map((text) => window.connectionLostFailure(text)), cases.map(([text]) => text));
    assert.deepEqual(got, cases.map(([text, lost]) =>
      (lost ? { message: 'Sem conexão com o banco de dados. Verifique o servidor e tente novamente.', detail: text } : null)));
  });

  test('F11 held down toggles full screen once per press, in whichever frame has the focus', async (t) => {
    const top = testPage({ scripts: [BRIDGE], body: '<input id="campo"><iframe id="modulo" src="/t/frame.html"></iframe>' });
    const frame = testPage({ scripts: [BRIDGE], body: '<input id="campo-modulo">' });
    const { page, pageErrors } = await open(t, {
      pages: { '/t/top.html': top, '/t/frame.html': frame },
      url: '/t/top.html',
      shellConfig: { replies: { 'window-control': { __reject: 'Janela indisponível.' } } },
    });
    await page.evaluate(() => {
      window.__prevented = [];
      window.addEventListener('keydown', (e) => window.__prevented.push([e.repeat, e.defaultPrevented]));
    });
    const toggles = () =>
      page.evaluate(() => window.__fakeShell.calls.filter((c) => c.channel === 'window-control').map((c) => c.args.data));

    await page.focus('#campo');
    await page.keyboard.down('F11');
    await page.keyboard.down('F11');
    await page.keyboard.down('F11');
    await page.keyboard.up('F11');
    await page.waitForFunction(() => window.__fakeShell.calls.length >= 1);
    assert.deepEqual(await toggles(), ['toggle-fullscreen']);
    assert.deepEqual((await page.evaluate(() => window.__prevented))[0], [false, true]);

    // The frame's own bridge handles the key; the top's sees nothing.
    const moduleFrame = page.frame({ url: /\/t\/frame\.html$/ });
    await moduleFrame.focus('#campo-modulo');
    await page.keyboard.press('F11');
    await page.waitForFunction(() => window.__fakeShell.calls.length >= 2);
    assert.deepEqual(await toggles(), ['toggle-fullscreen', 'toggle-fullscreen']);
    await page.waitForTimeout(100);
    assert.deepEqual(pageErrors, [], 'the back end\'s failure is ignored');
  });

  test('the error reporter is loaded from the bridge\'s own folder', async (t) => {
    const bridgeFile = (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: BRIDGE_SOURCE });
    const cases = [
      { src: '/shared/ipc-bridge.js', reporter: `${ORIGIN}/shared/error-reporter.js` },
      { src: '/shared/ipc-bridge.js?v=1.0.37', reporter: `${ORIGIN}/shared/error-reporter.js` },
      { src: '/modulos/pdv/ipc-bridge.js?v=2#x', reporter: `${ORIGIN}/modulos/pdv/error-reporter.js` },
      // Without an address of its own (an inline copy) the root-relative one serves.
      { inline: true, reporter: `${ORIGIN}/shared/error-reporter.js` },
    ];
    for (const c of cases) {
      const html = c.inline
        ? `<!DOCTYPE html><html><head><script>${BRIDGE_SOURCE}</script></head><body></body></html>`
        : testPage({ scripts: [c.src] });
      const { page } = await open(t, {
        pages: { '/t/reporter.html': html },
        url: '/t/reporter.html',
        csp: !c.inline,
        overrides: { '/modulos/pdv/ipc-bridge.js': bridgeFile, '/modulos/pdv/error-reporter.js': serveScript(REPORTER) },
      });
      await page.waitForFunction(() => !!window.__quintavelorErrorReporter);
      const added = await page.evaluate(() =>
        [...document.querySelectorAll('script')]
          .filter((s) => /error-reporter/.test(s.src))
          .map((s) => ({ src: s.src, async: s.async, inHead: s.parentNode === document.head }))
      );
      assert.deepEqual(added, [{ src: c.reporter, async: false, inHead: true }], c.src || 'inline');
    }

    // A page that already has its reporter gets no second one.
    const { page } = await open(t, { init: [[() => (window.__quintavelorErrorReporter = { reportIpcOk() {} })]] });
    assert.equal(await page.evaluate(() => document.querySelectorAll('script[src*="error-reporter"]').length), 0);
  });

  test('running the bridge again adds nothing but a missing escapeHtml', async (t) => {
    const { page, consoleLines } = await open(t);
    await page.evaluate(() => {
      window.__before = { api: window.api, print: window.openPrintHtmlWindow };
      delete window.escapeHtml;
    });
    // A script element at the end of the head, as a page would add it.
    await page.addScriptTag({ url: '/shared/ipc-bridge.js?de-novo' });
    const again = await page.evaluate(() => {
      const before = window.__before;
      return {
        sameApi: window.api === before.api,
        samePrint: window.openPrintHtmlWindow === before.print,
        escape: typeof window.escapeHtml,
        reporters: document.querySelectorAll('script[src*="error-reporter"]').length,
      };
    });
    assert.deepEqual(again, { sameApi: true, samePrint: true, escape: 'function', reporters: 1 });
    assert.equal(linesStartingWith(consoleLines, '[Ponte IPC] Compatibilidade window.api ativa para Quintavelor.').length, 1);

    // Even a page that lost its window.api binds F11 only once.
    await page.evaluate(() => delete window.api);
    await page.addScriptTag({ url: '/shared/ipc-bridge.js?sem-api' });
    await page.keyboard.press('F11');
    await page.waitForFunction(() => window.__fakeShell.calls.length >= 1);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => window.__fakeShell.calls.length), 1);

    // A page whose window.api came from elsewhere keeps it and gets escapeHtml only.
    const other = await open(t, { init: [[() => (window.api = { propria: true })]] });
    assert.deepEqual(
      await other.page.evaluate(() => ({
        api: window.api,
        escape: typeof window.escapeHtml,
        print: typeof window.openPrintHtmlWindow,
        lost: typeof window.connectionLostFailure,
        reporters: document.querySelectorAll('script[src*="error-reporter"]').length,
        f11: window.__quintavelorF11Bound,
      })),
      { api: { propria: true }, escape: 'function', print: 'undefined', lost: 'undefined', reporters: 0, f11: undefined }
    );
    assert.equal(linesStartingWith(other.consoleLines, '[Ponte IPC]').length, 0);
  });
});
