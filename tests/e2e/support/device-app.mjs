// A waiter's device for the screen tests: a small page served on a loopback
// port of its own, whose script speaks to the food LAN server the way a
// device app does, with fetch; the test drives it through page.evaluate on
// window.device, and the LAN server answers every call. The device's event
// socket is held here, in the test process: the LAN server takes the session
// token only in the authorization header, which a page's WebSocket cannot send.

import { randomBytes } from 'node:crypto';
import http from 'node:http';

const PAGE = `<!DOCTYPE html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Garçom de teste</title></head>
<body><pre id="log"></pre><script src="device.js"></script></body></html>`;

const SCRIPT = `
'use strict';
(function () {
  var state = { base: '', terminalId: '', token: '', session: '', socket: null, messages: [], closed: null };
  function headers(extra) {
    var h = { 'Content-Type': 'application/json', 'x-quintavelor-protocol': '1.0' };
    if (state.token) { h.Authorization = 'Bearer ' + (state.session || state.token); h['x-terminal-id'] = state.terminalId; }
    for (var k in extra || {}) h[k] = extra[k];
    return h;
  }
  function call(method, path, body, extra) {
    return fetch(state.base + path, { method: method, headers: headers(extra), body: body === undefined ? undefined : JSON.stringify(body) })
      .then(function (r) { return r.text().then(function (t) { var v = null; try { v = t ? JSON.parse(t) : null; } catch (e) { v = t; } return { status: r.status, body: v }; }); });
  }
  window.device = {
    state: state,
    call: call,
    pair: function (base, code, id, name) {
      state.base = base;
      state.terminalId = id;
      return call('POST', '/api/food/v1/pair', { pairingCode: code, deviceId: id, deviceName: name, platform: 'Android', osVersion: '14', clientProtocolVersion: '1.0' })
        .then(function (r) { if (r.body && r.body.terminalToken) state.token = r.body.terminalToken; return r; });
    },
    login: function (username, password) {
      return call('POST', '/api/food/v1/auth/login', { username: username, password: password }).then(function (r) {
        if (r.body && r.body.sessionToken) state.session = r.body.sessionToken;
        return r;
      });
    }
  };
})();
`;

export async function startDeviceApp() {
  const server = http.createServer((req, res) => {
    if (req.url === '/device.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      return res.end(SCRIPT);
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

// The device's WebSocket (RFC 6455, client side): text frames are parsed as
// JSON into messages; a close frame, or the connection's end, sets closed.
export function openEventSocket(base, sessionToken, path = '/ws/food/v1') {
  const url = new URL(path, base);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'GET',
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'), 'x-quintavelor-protocol': '1.0',
        authorization: `Bearer ${sessionToken}`,
      },
    });
    req.on('response', (res) => reject(new Error(`the socket was refused with ${res.statusCode}`)));
    req.on('error', reject);
    req.on('upgrade', (res, socket) => {
      const live = { messages: [], closed: null, close: () => socket.destroy() };
      let buffer = Buffer.alloc(0);
      socket.on('data', (data) => {
        buffer = Buffer.concat([buffer, data]);
        for (;;) {
          if (buffer.length < 2) return;
          const opcode = buffer[0] & 0x0f;
          let length = buffer[1] & 0x7f;
          let at = 2;
          if (length === 126) { if (buffer.length < 4) return; length = buffer.readUInt16BE(2); at = 4; }
          else if (length === 127) { if (buffer.length < 10) return; length = Number(buffer.readBigUInt64BE(2)); at = 10; }
          if (buffer.length < at + length) return;
          const payload = buffer.subarray(at, at + length);
          buffer = buffer.subarray(at + length);
          if (opcode === 1) {
            try { live.messages.push(JSON.parse(payload.toString('utf8'))); } catch { live.messages.push(payload.toString('utf8')); }
          } else if (opcode === 8) {
            live.closed = { code: payload.length >= 2 ? payload.readUInt16BE(0) : 1005, reason: payload.subarray(2).toString('utf8') };
          } else if (opcode === 9) {
            // A ping is answered with a masked pong of the same payload.
            const mask = randomBytes(4);
            const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
            socket.write(Buffer.concat([Buffer.from([0x8a, 0x80 | payload.length]), mask, masked]));
          }
        }
      });
      socket.on('close', () => { live.closed ??= { code: 1006, reason: '' }; });
      resolve(live);
    });
    req.end();
  });
}
