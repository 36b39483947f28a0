// The marketplace's merchant API on a loopback port over TLS, for the screen
// tests: a certificate of a test CA (the program trusts it through
// QUINTAVELOR_IFOOD_CA_FILE), the OAuth token, the events polling (each batch
// the test queues is served once, then 204), the order details the test
// gives, the acknowledgement, the order actions and the catalogue's price
// update. Every request is kept.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

function openssl(dir, args) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
}

export async function startFakeIfood() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-fake-ifood-'));
  openssl(dir, ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=AC TESTE IFOOD']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=ifood-falso',
    '-addext', 'subjectAltName=IP:127.0.0.1']);
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '71', '-days', '2',
    '-copy_extensions', 'copy', '-out', 'server.pem']);
  const fake = {
    requests: [],
    // Batches of events, each served by one polling request.
    batches: [],
    // Order details by id.
    orders: {},
    ofPath: (pattern) => fake.requests.filter((r) => pattern.test(r.path)),
  };
  const server = https.createServer({ key: readFileSync(path.join(dir, 'server.key')), cert: readFileSync(path.join(dir, 'server.pem')) }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'https://127.0.0.1');
      fake.requests.push({ method: req.method, path: decodeURIComponent(url.pathname), headers: req.headers, body });
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(value === undefined ? '' : JSON.stringify(value));
      };
      const p = url.pathname;
      if (req.method === 'POST' && p === '/authentication/v1.0/oauth/token') return json(200, { accessToken: 'tok-teste-1', type: 'bearer', expiresIn: 21600 });
      if (req.method === 'GET' && p === '/order/v1.0/events:polling') {
        const batch = fake.batches.shift();
        if (!batch) return json(204);
        return json(200, batch);
      }
      if (req.method === 'POST' && p === '/order/v1.0/events/acknowledgment') return json(202);
      const order = /^\/order\/v1\.0\/orders\/([^/]+)$/.exec(p);
      if (req.method === 'GET' && order) {
        const detail = fake.orders[decodeURIComponent(order[1])];
        return detail ? json(200, detail) : json(404, { message: 'not found' });
      }
      if (req.method === 'POST' && /^\/order\/v1\.0\/orders\/[^/]+\/[A-Za-z]+$/.test(p)) return json(202);
      if (req.method === 'PATCH' && /^\/catalog\/v2\.0\/merchants\/[^/]+\/items\/price$/.test(p)) return json(200, {});
      return json(404, { message: 'not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.env = {
    QUINTAVELOR_IFOOD_BASE_URL: `https://127.0.0.1:${server.address().port}`,
    QUINTAVELOR_IFOOD_CA_FILE: path.join(dir, 'ca.pem'),
  };
  fake.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => {
      rmSync(dir, { recursive: true, force: true });
      resolve();
    });
  });
  return fake;
}
