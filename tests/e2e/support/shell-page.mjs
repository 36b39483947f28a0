// Opens the shell page of a running program (see shell.mjs) in its own
// browser context. The channels that the program cannot answer yet (no users,
// updater or backup module) are answered here; every other call goes to the
// real program. Events reach the page through the program's own event socket,
// with the test able to add its own.

import { waitUntil } from './shell.mjs';

export const LOGIN_PATH = '/screens/login/login.html';

// A deferred answer the test settles when it chooses.
export function held() {
  let settle;
  const promise = new Promise((resolve) => (settle = resolve));
  return { promise, ok: (value) => settle({ ok: value }), err: (text) => settle({ err: text }) };
}

// Module pages stand-ins: a bare document and its script, so the shell
// finds the page in the asset set.
export function modulePage(key, body = '') {
  return {
    [`/screens/${key}/${key}.html`]: `<!DOCTYPE html><html lang="pt-BR"><head><meta charset="utf-8">` +
      `<script src="${key}.js"></script></head><body>${body}</body></html>`,
    [`/screens/${key}/${key}.js`]: `window.__modulePage = ${JSON.stringify(key)};`,
  };
}

// replies: { channel: value | { ok } | { err } | promise of those | (data) => any of those, or undefined for the program }
// pages:   { path: text } served in place of the program's files
// absent:  paths answered as the program answers a file its asset set lacks
//          (a module page missing on purpose, whatever the build holds)
// realLogin: the program's own login page is served (a test that logs in
// through it); otherwise a still page stands in for it, so that a shell page
// that leaves for the login stays there.
export async function openShellPage(browser, shell, { replies = {}, pages = {}, absent = [], initScripts = [], path = '/app.html', realLogin = false } = {}) {
  // Until the login page exists the program answers its address with the
  // root page, which reloads itself for ever; a still page stands in.
  if (!realLogin) pages = { [LOGIN_PATH]: '<!DOCTYPE html><html lang="pt-BR"><head><meta charset="utf-8"></head><body>login</body></html>', ...pages };
  const context = await browser.newContext();
  // Console lines outlive the page that wrote them: the shell leaves for the
  // login page right after it writes its error.
  await context.addInitScript(() => {
    for (const type of ['error', 'warn']) {
      const original = console[type].bind(console);
      console[type] = (...args) => {
        try {
          const lines = JSON.parse(sessionStorage.getItem('qv-test-console') || '[]');
          lines.push({ type, text: args.map((a) => (a instanceof Error ? `Error: ${a.message}` : String(a))).join(' ') });
          sessionStorage.setItem('qv-test-console', JSON.stringify(lines));
        } catch {
          // storage may be unavailable; the line still goes to the console
        }
        original(...args);
      };
    }
  });
  await context.addCookies([
    { name: 'qv_token', value: shell.token, url: shell.origin },
    { name: 'qv_window', value: 'main', url: shell.origin },
  ]);
  for (const [script, arg] of initScripts) await context.addInitScript(script, arg);
  const calls = [];
  const requests = [];
  let closed = false;
  const answer = async (route) => {
    const { args } = JSON.parse(route.request().postData());
    const call = { channel: args.channel, data: args.data, at: Date.now() };
    calls.push(call);
    let reply = replies[args.channel];
    if (typeof reply === 'function') reply = await reply(args.data, call);
    // A channel not answered here (or a function that gives nothing) goes to the program.
    if (!Object.prototype.hasOwnProperty.call(replies, args.channel) || reply === undefined) {
      let response;
      try {
        response = await route.fetch();
      } catch (error) {
        if (!/ECONNRESET|ECONNREFUSED|socket hang up/.test(String(error?.message))) throw error;
        // The program closed the connection under the call (it ends itself after
        // "Fazer Backup e Sair"): the page meets the failed request it would meet
        // without this recorder.
        call.failed = String(error.message);
        return route.abort('connectionreset').catch(() => {});
      }
      const body = await response.json();
      // The program is done with it even if the page is gone by now (a save
      // sent as the page leaves may never be handed its reply).
      call.programDone = true;
      await route.fulfill({ response });
      return delivered(call, body);
    }
    reply = await reply;
    if (!reply || typeof reply !== 'object' || !('ok' in reply || 'err' in reply)) reply = { ok: reply ?? null };
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    return delivered(call, reply);
  };
  // Recorded once the page has been handed the reply, not before: a test
  // that waits for it then finds the page at least holding the answer (what
  // the page does with it still takes its own time: wait for that on the page).
  const delivered = (call, reply) => {
    call.reply = reply;
    call.answeredAt = Date.now();
  };
  await context.route(`${shell.origin}/__qv/ipc`, (route) =>
    answer(route).catch((error) => {
      // A call still on its way when the test closes the context (or its
      // browser, which closes it without s.close()) has nobody to answer.
      if (!closed && !/has been (disposed|closed)/.test(String(error?.message))) throw error;
    }));
  await context.route(`${shell.origin}/screens/**`, async (route) => {
    const p = new URL(route.request().url()).pathname;
    requests.push(p);
    if (absent.includes(p)) {
      const response = await route.fetch({ url: `${shell.origin}/screens/__absent__${p}` });
      return route.fulfill({ response });
    }
    if (!Object.prototype.hasOwnProperty.call(pages, p)) return route.fallback();
    const type = p.endsWith('.js') ? 'text/javascript; charset=utf-8' : 'text/html; charset=utf-8';
    return route.fulfill({ status: 200, contentType: type, body: pages[p] });
  });
  let socket = null;
  const page = await context.newPage();
  await page.routeWebSocket(/\/__qv\/events$/, (ws) => {
    ws.connectToServer();
    socket = ws;
  });
  const consoleLines = [];
  page.on('console', (msg) => consoleLines.push({ type: msg.type(), text: msg.text() }));
  await page.goto(`${shell.origin}${path}`, { waitUntil: 'load' });
  return {
    context,
    page,
    calls,
    requests,
    consoleLines,
    callsOf: (channel) => calls.filter((c) => c.channel === channel),
    // Every call this tab made has been dealt with by the program: a test
    // that logs another user in waits for it, since the program answers a
    // late call as whoever is logged in when it arrives.
    settled: () => calls.every((c) => c.reply || c.failed || c.programDone),
    // The error and warning lines of every document of this tab so far.
    storedConsole: () => page.evaluate(() => JSON.parse(sessionStorage.getItem('qv-test-console') || '[]')),
    // An event as the program sends it to the window.
    async emit(event, payload) {
      await waitUntil(() => socket, { message: 'the event socket' });
      socket.send(JSON.stringify({ event, payload }));
    },
    close: () => {
      closed = true;
      return context.close();
    },
  };
}

export const ADMIN = Object.freeze({ id: 1, nome: 'Ana Souza', privilegio: 'Administrador', permConfig: true });
