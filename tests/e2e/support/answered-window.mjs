// A window of a running program (see openWindow in shell.mjs) whose IPC calls
// the test records and may answer itself, closed when the test ends.

import { openWindow } from './shell.mjs';

// In the page: the directive of every policy violation, in window.__violations.
export function recordViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
}

// replies:    { channel: value | { err } | (data) => either | promise }; other
//             channels go to the program
// unanswered: channels the test must answer: a call to one of them not in
//             replies gets an error and is marked unanswered
// beforeGoto: (page, context) => ..., run before the calls are routed
// Each call: { channel, data, at, reply }, and unanswered where so.
export async function openAnsweredWindow(t, browser, shell, replies = {}, { label = 'main', initScripts = [], beforeGoto, unanswered = [] } = {}) {
  const calls = [];
  let closed = false;
  const { context, page } = await openWindow(browser, shell, label, {
    initScripts,
    beforeGoto: async (p, c) => {
      if (beforeGoto) await beforeGoto(p, c);
      return p.route(`${shell.origin}/__qv/ipc`, async (route) => {
        try {
          const { args } = JSON.parse(route.request().postData());
          const call = { channel: args.channel, data: args.data, at: Date.now() };
          calls.push(call);
          let reply;
          if (Object.prototype.hasOwnProperty.call(replies, args.channel)) {
            reply = replies[args.channel];
            if (typeof reply === 'function') reply = reply(args.data);
            reply = await reply;
            if (!reply || typeof reply !== 'object' || !('err' in reply)) reply = { ok: reply };
          } else if (unanswered.includes(args.channel)) {
            call.unanswered = true;
            reply = { err: `the test did not answer ${args.channel}` };
          } else {
            let response;
            try {
              response = await route.fetch();
            } catch (error) {
              // The program ends when its main window closes, answering nothing.
              if (args.channel === 'window-control' && args.data === 'close') return route.abort().catch(() => {});
              // The program closed the connection under the call (it was stopped at the
              // end of the file): the page meets the failed request it would meet
              // without this recorder.
              if (!/ECONNRESET|ECONNREFUSED|socket hang up/.test(String(error?.message))) throw error;
              call.failed = String(error.message);
              return route.abort('connectionreset').catch(() => {});
            }
            // Recorded once the page has been handed the reply.
            const body = await response.json();
            await route.fulfill({ response });
            call.reply = body;
            return;
          }
          await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
          call.reply = reply;
        } catch (error) {
          // A call still on its way when the test closes the window has nobody to answer.
          if (!closed) throw error;
        }
      });
    },
  });
  t.after(() => {
    closed = true;
    return context.close();
  });
  const callsOf = (channel) => calls.filter((c) => c.channel === channel);
  return { context, page, calls, callsOf };
}
