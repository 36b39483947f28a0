// The vendor's cloud service on a loopback port in plain HTTP (which the
// program accepts only for 127.0.0.1 and localhost): the update manifest and
// installer, the three exchanges of the password recovery, which sends a
// six-digit code the test reads here as the owner would read the e-mail, the
// backups (a session token, uploads checked against their declared hash and
// size, the list, the downloads) and the error reports. Every request is kept, without the
// bodies of uploads; `fail` answers a route (method and path) with the given
// status and body instead.

import { createHash, randomInt } from 'node:crypto';
import http from 'node:http';

export async function startFakeCloud() {
  const cloud = {
    requests: [],
    manifest: null,           // the envelope served at the manifest address
    installer: null,          // Buffer served at /dl/installer
    installerPause: 0,        // ms between 64 KiB pieces
    codes: [],                // the codes "sent by e-mail"
    resets: [],               // the bodies of the accepted resets
    backupToken: `sessao-${randomInt(1e9)}`,
    backups: [],              // { id, sha256, createdAt, bytes, databaseId, content }, newest first
    keep: 2,
    fail: new Map(),          // 'POST /api/v1/desktop/backups' -> { status, body }
    errorReports: [],         // the events received
  };
  const tokens = new Map();   // requestId -> code
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks);
      const isJson = (req.headers['content-type'] || '').startsWith('application/json');
      const body = isJson && raw.length ? JSON.parse(raw.toString('utf8')) : null;
      cloud.requests.push({ method: req.method, url: req.url, body, headers: req.headers, bytes: raw.length });
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      const route = `${req.method} ${req.url.split('?')[0]}`;
      if (cloud.fail.has(route)) {
        const f = cloud.fail.get(route);
        return json(f.status, f.body);
      }
      if (req.url.startsWith('/api/v1/desktop/backups')) return backups(req, res, raw, body, json);
      if (req.method === 'POST' && req.url === '/api/v1/desktop/errors/report') {
        if (!Array.isArray(body?.events)) return json(400, { error: 'events ausente.' });
        cloud.errorReports.push(...body.events);
        return json(200, { received: body.events.length });
      }
      if (req.url === '/updates/desktop/stable/latest.json' && cloud.manifest) return json(200, cloud.manifest);
      if (req.url === '/dl/installer' && cloud.installer) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': cloud.installer.length });
        for (let at = 0; at < cloud.installer.length; at += 65536) {
          if (!res.write(cloud.installer.subarray(at, at + 65536))) await new Promise((r) => res.once('drain', r));
          if (cloud.installerPause) await new Promise((r) => setTimeout(r, cloud.installerPause));
        }
        return res.end();
      }
      if (req.url === '/api/v1/recovery/desktop/forgot') {
        const requestId = `req-${cloud.codes.length + 1}`;
        const code = String(randomInt(0, 1_000_000)).padStart(6, '0');
        tokens.set(requestId, code);
        cloud.codes.push({ requestId, code, email: body.email });
        return json(200, { requestId, message: 'Enviamos um código para o e-mail cadastrado.' });
      }
      if (req.url === '/api/v1/recovery/desktop/verify') {
        if (tokens.get(body.requestId) !== body.code) return json(400, { error: 'Código inválido ou expirado.' });
        return json(200, { resetToken: `token-${body.requestId}` });
      }
      if (req.url === '/api/v1/recovery/desktop/reset') {
        if (body.resetToken !== `token-${body.requestId}`) return json(401, { error: 'Token inválido.' });
        cloud.resets.push(body);
        return json(200, { success: true });
      }
      return json(404, { error: 'Não encontrado.' });
    });
  });
  const entry = (b) => ({ id: b.id, sha256: b.sha256, createdAt: b.createdAt, bytes: b.bytes });
  function backups(req, res, raw, body, json) {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST' && url.pathname === '/api/v1/desktop/backups/session') {
      if (!body?.databaseId) return json(400, { error: 'databaseId ausente.' });
      return json(200, { token: cloud.backupToken });
    }
    if (req.headers.authorization !== `Bearer ${cloud.backupToken}`) return json(401, { error: 'Sessão de backup inválida.' });
    if (req.method === 'POST' && url.pathname === '/api/v1/desktop/backups') {
      const sha256 = createHash('sha256').update(raw).digest('hex');
      if (req.headers['x-backup-sha256'] !== sha256 || req.headers['x-backup-bytes'] !== String(raw.length)) {
        return json(400, { error: 'Backup corrompido no envio.' });
      }
      const b = { id: req.headers['x-backup-id'], sha256, createdAt: new Date().toISOString(), bytes: raw.length,
        databaseId: req.headers['x-database-id'], content: raw };
      cloud.backups.unshift(b);
      cloud.backups.length = Math.min(cloud.backups.length, cloud.keep);
      return json(200, { backup: entry(b), keep: cloud.keep });
    }
    if (req.method === 'GET' && url.pathname === '/api/v1/desktop/backups') {
      return json(200, { backups: cloud.backups.map(entry), keep: cloud.keep, maxBytes: 268435456 });
    }
    const id = url.pathname.slice('/api/v1/desktop/backups/'.length);
    const b = req.method === 'GET' && cloud.backups.find((x) => x.id === id && x.databaseId === url.searchParams.get('databaseId'));
    if (!b) return json(404, { error: 'Backup não encontrado.' });
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': b.content.length, 'X-Backup-SHA256': b.sha256 });
    return res.end(b.content);
  }
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cloud.port = server.address().port;
  cloud.base = `http://127.0.0.1:${cloud.port}`;
  cloud.close = () => new Promise((resolve) => server.close(resolve));
  return cloud;
}
