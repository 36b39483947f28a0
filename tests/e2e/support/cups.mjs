// A CUPS scheduler of the test's own (a private configuration in a temporary
// folder, a Unix socket only) with raw queues to capture listeners on
// 127.0.0.1, as a receipt printer on port 9100 takes its jobs. The program
// under test reaches it through CUPS_SERVER. It runs as root with its jobs as
// "lp"; cupsMissing() says why it cannot run here. Stopped by its pid.

import { execFileSync, spawn } from 'node:child_process';
import { chownSync, chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function cupsMissing() {
  if (typeof process.geteuid === 'function' && process.geteuid() !== 0) return 'the private CUPS scheduler needs root (run through scripts/test)';
  if (!existsSync('/usr/sbin/cupsd')) return 'cupsd is not installed (scripts/setup installs cups)';
  return null;
}

// Keeps what every connection sent, one entry per connection.
export async function captureListener() {
  const jobs = [];
  let connections = 0;
  const server = net.createServer((socket) => {
    connections += 1;
    const parts = [];
    socket.on('data', (d) => parts.push(d));
    // The sender shuts its side when the job is sent; closing ours ends its wait.
    socket.on('end', () => {
      jobs.push(Buffer.concat(parts));
      socket.end();
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    jobs,
    connections: () => connections,
    clear() {
      jobs.length = 0;
      connections = 0;
    },
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export async function privateCups() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-cups-'));
  chmodSync(dir, 0o755);
  for (const d of ['conf/ppd', 'conf/ssl', 'spool/tmp', 'cache', 'state', 'log']) mkdirSync(path.join(dir, d), { recursive: true });
  const lp = Number(execFileSync('getent', ['group', 'lp']).toString().split(':')[2]);
  for (const d of ['spool', 'spool/tmp', 'cache', 'state', 'log']) chownSync(path.join(dir, d), 0, lp);
  chmodSync(path.join(dir, 'spool'), 0o710);
  chmodSync(path.join(dir, 'spool/tmp'), 0o1770);
  const socket = path.join(dir, 'cups.sock');
  writeFileSync(path.join(dir, 'conf/cups-files.conf'), [
    `ServerRoot ${dir}/conf`, `RequestRoot ${dir}/spool`, `TempDir ${dir}/spool/tmp`, `CacheDir ${dir}/cache`,
    `StateDir ${dir}/state`, `ErrorLog ${dir}/log/error_log`, `AccessLog ${dir}/log/access_log`,
    `PageLog ${dir}/log/page_log`, 'User lp', 'Group lp', 'SystemGroup root', ''].join('\n'));
  writeFileSync(path.join(dir, 'conf/cupsd.conf'), [
    'LogLevel info', `Listen ${socket}`, 'Browsing No', 'WebInterface No',
    '<Location />', '  Order allow,deny', '  Allow localhost', '</Location>',
    '<Policy default>', '  <Limit All>', '    Order deny,allow', '  </Limit>', '</Policy>', ''].join('\n'));
  const env = { ...process.env, CUPS_SERVER: socket };
  const child = spawn('/usr/sbin/cupsd', ['-f', '-c', `${dir}/conf/cupsd.conf`, '-s', `${dir}/conf/cups-files.conf`],
    { stdio: 'ignore' });
  const tool = (program, args) => execFileSync(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  const deadline = Date.now() + 10_000;
  for (;;) {
    try {
      if (existsSync(socket) && tool('/usr/bin/lpstat', ['-r']).includes('is running')) break;
    } catch {
      // not yet
    }
    if (Date.now() > deadline) throw new Error(`the private cupsd did not start; see ${dir}/log/error_log`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    socket,
    env: { CUPS_SERVER: socket },
    // A raw queue to socket://127.0.0.1:port, with a description when given.
    addRawQueue(name, port, info) {
      tool('/usr/sbin/lpadmin', ['-p', name, '-E', '-v', `socket://127.0.0.1:${port}`, '-m', 'raw', ...(info ? ['-D', info] : [])]);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        // A scheduler that does not end within 20 s is killed; it is ours, by its pid.
        const killer = setTimeout(() => child.kill('SIGKILL'), 20_000);
        await gone;
        clearTimeout(killer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
