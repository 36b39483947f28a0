// The vendor's cloud service for the fiscal features, over HTTPS on 127.0.0.1, with
// a test CA made by openssl for the run. The program trusts it through
// QUINTAVELOR_FISCAL_CA_FILE and reaches it through QUINTAVELOR_API_BASE_URL
// (see env()).

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

// A test CA and a certificate for 127.0.0.1 in dir.
export function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=qv-teste-ca']);
  run(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=nuvem-falsa',
    '-addext', 'subjectAltName=IP:127.0.0.1']);
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '46', '-days', '2',
    '-copy_extensions', 'copy', '-out', 'server.pem']);
}

// Starts the stand-in; handler(req, body) answers { status, json } or
// nothing for a 404. Every request is kept in cloud.requests.
export async function startFiscalCloud(handler) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-fiscal-cloud-'));
  makeCertificates(dir);
  const cloud = { requests: [], dir };
  const server = https.createServer({ key: readFileSync(path.join(dir, 'server.key')), cert: readFileSync(path.join(dir, 'server.pem')) },
    (req, res) => {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        cloud.requests.push({ method: req.method, url: req.url, body });
        const answer = handler(req, body);
        if (!answer) {
          res.writeHead(404);
          res.end();
          return;
        }
        res.writeHead(answer.status || 200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer.json ?? {}));
      });
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cloud.port = server.address().port;
  cloud.env = () => ({ QUINTAVELOR_API_BASE_URL: `https://127.0.0.1:${cloud.port}/`, QUINTAVELOR_FISCAL_CA_FILE: path.join(dir, 'ca.pem') });
  cloud.close = async () => {
    await new Promise((resolve) => server.close(resolve));
    rmSync(dir, { recursive: true, force: true });
  };
  return cloud;
}
