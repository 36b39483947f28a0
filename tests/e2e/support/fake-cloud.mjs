// The vendor's cloud service on a loopback port in plain HTTP (which the
// program accepts only for 127.0.0.1 and localhost): the update manifest and
// installer, and the three exchanges of the password recovery, which sends a
// six-digit code the test reads here as the owner would read the e-mail.
// Every request is kept.

import { randomInt } from 'node:crypto';
import http from 'node:http';

export async function startFakeCloud() {
  const cloud = {
    requests: [],
    manifest: null,           // the envelope served at the manifest address
    installer: null,          // Buffer served at /dl/installer
    installerPause: 0,        // ms between 64 KiB pieces
    codes: [],                // the codes "sent by e-mail"
    resets: [],               // the bodies of the accepted resets
  };
  const tokens = new Map();   // requestId -> code
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const body = text ? JSON.parse(text) : null;
      cloud.requests.push({ method: req.method, url: req.url, body });
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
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
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cloud.port = server.address().port;
  cloud.base = `http://127.0.0.1:${cloud.port}`;
  cloud.close = () => new Promise((resolve) => server.close(resolve));
  return cloud;
}
