// Chromium for the screen tests (Debian's own build, never a downloaded one),
// the ui/ folder served on a made-up origin through request interception, and
// a stand-in for the shell's injected interface.

import { accessSync, constants, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const UI_ROOT = path.join(REPO_ROOT, 'ui');

// Served only through page.route: nothing ever resolves this name.
export const ORIGIN = 'http://quintavelor.test';

// The policy the shell puts on every page, before its per-page additions.
export const BASE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost";

// Nothing may leave the machine: every name fails to resolve except loopback.
const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function findChromium() {
  if (process.env.QV_CHROMIUM) return process.env.QV_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  throw new Error('chromium is not on PATH (install the Debian package "chromium" or set QV_CHROMIUM).');
}

// launch() gives every run a fresh, temporary profile. executablePath may
// name a wrapper that execs Chromium (findChromium() gives the real one).
// lang starts the browser in that interface language (its own texts, the
// Accept-Language of its requests); env is added to the browser's environment
// (FONTCONFIG_FILE, to choose the fonts it may use).
export function launchBrowser({ executablePath = findChromium(), lang = null, env = null } = {}) {
  const args = lang ? [...CHROMIUM_ARGS, `--lang=${lang}`] : CHROMIUM_ARGS;
  const options = { executablePath, headless: true, args, timeout: 60_000 };
  if (env) options.env = { ...process.env, ...env };
  // On Linux the browser takes its own language from the environment as well.
  if (lang) options.env = { ...(options.env || process.env), LANGUAGE: lang.replace('-', '_') };
  return chromium.launch(options);
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.webp': 'image/webp',
  '.json': 'application/json',
};

function typeOf(file) {
  return TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
}

// Serves ui/ (and the test's own pages) on ORIGIN for one context.
//   pages:     { '/path': html } extra pages, served with the page policy unless csp is false
//   overrides: { '/path': async (route) => {...} } to delay, fail or replace a file
//   csp:       whether pages carry the shell's policy (default true)
export async function serveUi(context, { pages = {}, overrides = {}, csp = true } = {}) {
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const key = decodeURIComponent(url.pathname);
    if (overrides[key]) return overrides[key](route);
    const headers = {};
    let body;
    let type;
    if (Object.prototype.hasOwnProperty.call(pages, key)) {
      body = pages[key];
      type = TYPES['.html'];
    } else {
      const file = path.join(UI_ROOT, key);
      if (!file.startsWith(UI_ROOT + path.sep)) return route.fulfill({ status: 403, body: '' });
      try {
        body = readFileSync(file);
      } catch {
        return route.fulfill({ status: 404, contentType: 'text/plain', body: 'Não encontrado.' });
      }
      type = typeOf(file);
    }
    if (csp && type === TYPES['.html']) headers['Content-Security-Policy'] = BASE_POLICY;
    return route.fulfill({ status: 200, contentType: type, headers, body });
  });
}

// A page whose head loads the given scripts and styles, with a body.
export function testPage({ scripts = [], styles = [], body = '', bodyClass = '' } = {}) {
  const head = [
    '<meta charset="utf-8">',
    ...styles.map((href) => `<link rel="stylesheet" href="${href}">`),
    ...scripts.map((src) => `<script src="${src}"></script>`),
  ].join('\n');
  return `<!DOCTYPE html>\n<html lang="pt-BR"><head>${head}</head><body class="${bodyClass}">${body}</body></html>`;
}

// Stands in for the shell's interface in the top window only, as the shell's
// own client does. Runs in the page (passed to addInitScript): it records
// every command in arrival order, answers from `replies` (a value, or
// { __reject: value } to reject with that value) and lets the test drive
// event subscriptions and deliveries (listenMode "resolve", "hold" until
// releaseListens(), or "reject"; noEvents leaves the event facility out).
export function fakeShell(config) {
  if (window.top !== window) return;
  const replies = (config && config.replies) || {};
  const fake = {
    calls: [],
    handlers: Object.create(null),
    listeners: [],
    listenMode: (config && config.listenMode) || 'resolve',
    heldListens: [],
    // Reaches every handler ever given, unlistened ones too: an event can be
    // on its way while the page unsubscribes.
    deliver(name, payload) {
      for (const entry of fake.listeners) if (entry.name === name) entry.handler({ event: name, payload });
    },
    releaseListens() {
      const held = fake.heldListens.splice(0);
      for (const release of held) release();
    },
  };
  window.__fakeShell = fake;
  const shell = {
    invoke(cmd, args) {
      const channel = args && args.channel;
      fake.calls.push({ cmd, args, channel, at: performance.now() });
      const handler = fake.handlers[channel];
      if (handler) {
        try {
          return Promise.resolve(handler(args.data, channel));
        } catch (error) {
          return Promise.reject(error);
        }
      }
      if (Object.prototype.hasOwnProperty.call(replies, channel)) {
        const reply = replies[channel];
        if (reply && typeof reply === 'object' && '__reject' in reply) return Promise.reject(reply.__reject);
        return Promise.resolve(structuredClone(reply));
      }
      return Promise.resolve({ success: true });
    },
    event: {
      listen(name, handler) {
        const entry = { name, handler, unlistenCalls: 0 };
        fake.listeners.push(entry);
        const unlisten = () => {
          entry.unlistenCalls += 1;
        };
        if (fake.listenMode === 'reject') return Promise.reject(new Error('assinatura recusada'));
        if (fake.listenMode === 'hold') return new Promise((resolve) => fake.heldListens.push(() => resolve(unlisten)));
        return Promise.resolve(unlisten);
      },
    },
  };
  if (config && config.noEvents) delete shell.event;
  window.__QV_SHELL__ = shell;
}

// Every console line of a page, for assertions on the exact texts.
export function collectConsole(page) {
  const lines = [];
  page.on('console', (msg) => lines.push({ type: msg.type(), text: msg.text() }));
  return lines;
}

// Counts the print requests of every frame: print() is replaced as soon as a
// frame appears, well before the bridge's 250 ms delay runs out.
export function spyOnPrints() {
  window.__prints = [];
  const patch = (frame) => {
    const w = frame.contentWindow;
    if (!w || w.__printPatched) return;
    w.__printPatched = true;
    w.print = () => {
      window.__prints.push({
        id: frame.id,
        html: frame.contentDocument ? frame.contentDocument.documentElement.outerHTML : '',
        at: performance.now(),
      });
    };
  };
  new MutationObserver((records) => {
    for (const record of records)
      for (const node of record.addedNodes) if (node.nodeName === 'IFRAME') patch(node);
  }).observe(document, { childList: true, subtree: true });
}
