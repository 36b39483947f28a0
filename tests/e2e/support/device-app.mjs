// A waiter's device for the screen tests: a small page served on a loopback
// port of its own, whose script speaks to the food LAN server the way a
// device app does, with fetch and a WebSocket. The test drives it through
// page.evaluate on window.device; the LAN server answers every call.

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
        var b = r.body || {};
        var token = b.accessToken || b.sessionToken || b.token || (b.session && (b.session.accessToken || b.session.token));
        if (token) state.session = token;
        return r;
      });
    },
    listen: function (path) {
      return new Promise(function (resolve, reject) {
        var url = state.base.replace(/^http/, 'ws') + (path || '/ws/food/v1') + '?token=' + encodeURIComponent(state.session || state.token);
        var socket = new WebSocket(url);
        state.socket = socket;
        socket.onmessage = function (e) { try { state.messages.push(JSON.parse(e.data)); } catch (x) { state.messages.push(e.data); } };
        socket.onclose = function (e) { state.closed = { code: e.code, reason: e.reason }; };
        socket.onopen = function () { resolve(true); };
        socket.onerror = function () { reject(new Error('WebSocket recusado')); };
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
