// The screens' error reporter (ui/shared/error-reporter.js) in jsdom, with a
// stand-in for the desktop host's invoke interface that records what reaches
// it: the breadcrumbs, the filters, what is sent and that it never throws.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

let JSDOM;
try {
  ({ JSDOM } = await import('jsdom'));
} catch (error) {
  throw new Error(`jsdom is missing: run scripts/setup (npm ci) first (${error.message})`);
}

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SCRIPT = readFileSync(path.join(ROOT, 'ui', 'shared', 'error-reporter.js'), 'utf8');

// A page at `url` with `body`, its clock at `now` (window.__now), the host's
// interface recording into window.__sent (none with host false), and the
// reporter loaded.
function page({ url = 'http://app.local/screens/pdv/pdv.html', body = '', host = true, invoke } = {}) {
  const dom = new JSDOM(`<!doctype html><html><head></head><body>${body}</body></html>`, {
    url,
    runScripts: 'outside-only',
  });
  const { window } = dom;
  window.__now = 1_000_000;
  window.Date.now = () => window.__now;
  window.__sent = [];
  if (host)
    window.__QV_SHELL__ = {
      invoke:
        invoke ||
        ((cmd, args) => {
          window.__sent.push({ cmd, channel: args.channel, data: args.data });
          return Promise.resolve({ success: true, queued: true });
        }),
    };
  window.eval(SCRIPT);
  return window;
}

const reporter = (w) => w.__quintavelorErrorReporter;
const labels = (w) => [...w.__sent.at(-1).data.breadcrumbs].map((b) => b.label);
const click = (w, selector) => w.document.querySelector(selector).dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
function throwInPage(w, error, extra = {}) {
  w.dispatchEvent(new w.ErrorEvent('error', { error, message: error?.message, ...extra }));
}
function reject(w, reason) {
  const event = new w.Event('unhandledrejection');
  event.reason = reason;
  w.dispatchEvent(event);
}

describe('error reporter script', () => {
  test('clicks leave breadcrumbs by the nearest marked element', () => {
    const w = page({
      body: `<nav><a class="nav-link active" data-tab="vendas" href="#">Vendas</a></nav>
        <div data-tab="estoque"><button data-action="salvar"><span id="rotulo">Salvar</span></button>
          <span id="solto">texto</span></div>
        <p>texto <b id="b">solto</b></p><button id="limpar">Limpar</button><a id="ajuda" href="#">?</a>
        <input id="campo" value="segredo">`,
    });
    click(w, '#rotulo');
    click(w, '#solto');
    click(w, '#b');
    click(w, '#limpar');
    click(w, '#ajuda');
    click(w, '#campo');
    w.document.getElementById('campo').value = 'digitado';
    throwInPage(w, new w.Error('falhou'));
    assert.deepEqual(labels(w), ['open:pdv.html:vendas', 'action:salvar', 'tab:estoque', 'click:#limpar', 'click:#ajuda']);
    assert.equal(w.__sent[0].data.screenName, 'pdv.html:vendas');
  });

  test('a trail of 20 labels of at most 120 characters', () => {
    const w = page();
    for (let i = 1; i <= 21; i += 1) reporter(w).addBreadcrumb(i === 21 ? 'x'.repeat(200) : `passo ${i}`);
    for (const ignored of ['', null, undefined, '   ']) reporter(w).addBreadcrumb(ignored);
    reporter(w).addBreadcrumb({ toString: () => '  objeto  ' });
    throwInPage(w, new w.Error('falhou'));
    const crumbs = w.__sent[0].data.breadcrumbs;
    assert.equal(crumbs.length, 20);
    assert.equal(crumbs[0].label, 'passo 3');
    assert.equal(crumbs[18].label, 'x'.repeat(120));
    assert.equal(crumbs[19].label, 'objeto');
    assert.equal(crumbs[19].ts, 1_000_000);
  });

  test('the same error is sent once in two minutes, then again', () => {
    const w = page();
    throwInPage(w, new w.TypeError('a is undefined'));
    w.__now += 60_000;
    throwInPage(w, new w.TypeError('a is undefined'));
    w.__now += 60_000;
    throwInPage(w, new w.TypeError('a is undefined'));
    assert.equal(w.__sent.length, 1);
    w.__now += 1;
    throwInPage(w, new w.TypeError('a is undefined'));
    assert.equal(w.__sent.length, 2);
    const d = w.__sent[0].data;
    assert.deepEqual(
      { channel: w.__sent[0].channel, cmd: w.__sent[0].cmd, severity: d.severity, source: d.source, cls: d.exceptionClass, ipc: d.ipcChannel },
      { channel: 'report-client-error', cmd: 'ipc_dispatch', severity: 'ERROR', source: 'JS_ERROR', cls: 'TypeError', ipc: null }
    );
    assert.match(d.stackTrace, /TypeError: a is undefined/);
  });

  test('noise and the reporter\'s own channel are not sent', () => {
    const w = page();
    throwInPage(w, new w.Error('Sem permissão para executar \'x\'.'));
    throwInPage(w, new w.Error('ESTOQUE INSUFICIENTE para Coca'));
    reporter(w).reportIpcError('finalizar-venda', new w.Error('Caixa fechado.'));
    reporter(w).reportIpcError('report-client-error', new w.Error('falhou'));
    reporter(w).reportIpcOk('report-client-error');
    assert.equal(w.__sent.length, 0);
    reporter(w).reportIpcOk('get-produtos');
    throwInPage(w, new w.Error('outra'));
    assert.deepEqual(labels(w), ['open:pdv.html', 'ipc:err:finalizar-venda', 'ipc:ok:get-produtos']);
  });

  test('a failed IPC call, an error without error object, rejections', () => {
    const w = page({ url: 'http://app.local/' });
    const e = new w.Error('Falha ao gravar');
    reporter(w).reportIpcError('salvar-produto', e);
    reporter(w).reportIpcError('outro', 'texto cru');
    throwInPage(w, null, { message: 'Script error.', filename: 'http://app.local/x.js', lineno: 3, colno: 9 });
    throwInPage(w, null, {});
    reject(w, 'recusada como texto');
    reject(w, new w.RangeError('fora'));
    reject(w, 42);
    const data = w.__sent.map((s) => s.data);
    assert.deepEqual(
      data.map((d) => [d.source, d.exceptionClass, d.message, d.ipcChannel, d.screenName]),
      [
        ['IPC_ERROR', 'Error', 'Falha ao gravar', 'salvar-produto', 'unknown'],
        ['IPC_ERROR', 'IpcError', 'texto cru', 'outro', 'unknown'],
        ['JS_ERROR', 'Error', 'Script error.', null, 'unknown'],
        ['JS_ERROR', 'Error', 'Erro de script não tratado', null, 'unknown'],
        ['UNHANDLED_REJECTION', 'UnhandledRejection', 'recusada como texto', null, 'unknown'],
        ['UNHANDLED_REJECTION', 'RangeError', 'fora', null, 'unknown'],
        ['UNHANDLED_REJECTION', 'UnhandledRejection', 'Promise rejeitada sem tratamento', null, 'unknown'],
      ]
    );
    assert.equal(data[2].stackTrace, 'http://app.local/x.js:3:9');
    assert.equal(data[3].stackTrace, ':0:0');
    assert.equal(data[0].stackTrace, e.stack);
    assert.equal(data[1].stackTrace, '');
  });

  test('long texts are cut; a frame reports through its parent\'s host', () => {
    const w = page();
    throwInPage(w, Object.assign(new w.Error('m'.repeat(2500)), { stack: 's'.repeat(13000) }));
    assert.equal(w.__sent[0].data.message.length, 2000);
    assert.equal(w.__sent[0].data.stackTrace.length, 12000);

    const parent = page({ body: '<iframe src="about:blank"></iframe>' });
    const frame = parent.document.querySelector('iframe').contentWindow;
    frame.eval(SCRIPT);
    frame.dispatchEvent(new frame.ErrorEvent('error', { error: new frame.Error('no quadro') }));
    assert.equal(parent.__sent.at(-1).data.message, 'no quadro');
  });

  test('it never throws into the page', async () => {
    const broken = [
      () => { throw new Error('host quebrado'); },
      () => Promise.reject(new Error('recusado')),
      () => undefined,
    ];
    for (const invoke of broken) {
      const w = page({ invoke });
      throwInPage(w, new w.Error('x'));
      reporter(w).reportIpcError('y', { get message() { throw new Error('sem mensagem'); } });
      reporter(w).addBreadcrumb({ toString() { throw new Error('sem texto'); } });
      reject(w, Object.create(null));
    }
    // No host at all, and a document whose queries fail.
    const lonely = page({ host: false });
    throwInPage(lonely, new lonely.Error('sem host'));
    lonely.document.querySelector = () => { throw new Error('consulta quebrada'); };
    lonely.__QV_SHELL__ = { invoke: (cmd, args) => { lonely.__sent.push(args); return Promise.resolve(); } };
    throwInPage(lonely, new lonely.Error('depois'));
    assert.equal(lonely.__sent[0].data.screenName, 'unknown');
    // A second copy leaves the first in place.
    const w = page();
    const first = reporter(w);
    w.eval(SCRIPT);
    assert.equal(reporter(w), first);
    await new Promise((resolve) => setTimeout(resolve, 10));
  });
});
