// A database of the test's own on the Firebird server that scripts/test
// starts, for the program to provision as it does on a new shop server: the
// test chooses the file and the names of the restricted users (through the
// program's environment settings), so that it can remove them afterwards.

import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const FIREBIRD = Object.freeze({
  host: process.env.QV_TEST_FB_HOST || '127.0.0.1',
  port: Number(process.env.QV_TEST_FB_PORT || 3050),
});

// What the program's provisioning reads as well: the server administrator's password.
export function adminPassword() {
  if (process.env.QV_TEST_FB_PASSWORD) return process.env.QV_TEST_FB_PASSWORD;
  try {
    const m = /^\s*ISC_PASSWORD\s*=\s*(.*?)\s*$/m.exec(readFileSync('/etc/firebird/3.0/SYSDBA.password', 'utf8'));
    return m ? m[1].replace(/^(["'])(.*)\1$/, '$2') : null;
  } catch {
    return null;
  }
}

// Whether something listens on host:port.
export function portAnswers(port, host) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.setTimeout(1000);
    socket.once('connect', () => resolve(socket.destroy() || true));
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => resolve(socket.destroy() && false));
  });
}

// Why the program cannot provision a database here, or null.
export async function databaseMissing() {
  if (!process.env.QV_TEST_DB_DIR) return 'no QV_TEST_DB_DIR (run the tests through scripts/test)';
  // The provisioning reads Debian's password file, which only root may read.
  if (process.getuid() !== 0) return 'the program\'s provisioning needs root to read the Firebird administrator password';
  if (!adminPassword()) return 'no Firebird administrator password';
  if (!(await portAnswers(FIREBIRD.port, FIREBIRD.host))) return `no Firebird server on ${FIREBIRD.host}:${FIREBIRD.port}`;
  return null;
}

// Runs an isql script as the server administrator.
export function isql(script) {
  // The password travels in the environment, never in the arguments.
  return spawnSync('isql-fb', ['-q'], {
    input: script,
    encoding: 'utf8',
    timeout: 60_000,
    env: { ...process.env, ISC_USER: 'SYSDBA', ISC_PASSWORD: adminPassword() },
  });
}

// env: the program's settings for this database; app: its application user;
// drop(): removes the file and the users the program made (the program must
// have ended). folder holds the file; prefix starts the users' names.
export function privateDatabase(label, { folder = process.env.QV_TEST_DB_DIR, prefix = 'QVE2E' } = {}) {
  const tag = `${process.pid}_${randomBytes(3).toString('hex').toUpperCase()}`;
  const app = { user: `${prefix}_APP_${tag}`, password: randomBytes(18).toString('hex') };
  const backup = { user: `${prefix}_BKP_${tag}`, password: randomBytes(18).toString('hex') };
  const file = path.join(folder, `${label}-${tag}.fdb`);
  return {
    file,
    app,
    env: {
      QUINTAVELOR_DB_FILE: file,
      QUINTAVELOR_DB_HOST: FIREBIRD.host,
      QUINTAVELOR_DB_PORT: String(FIREBIRD.port),
      QUINTAVELOR_DB_USER: app.user,
      QUINTAVELOR_DB_PASSWORD: app.password,
      QUINTAVELOR_BACKUP_USER: backup.user,
      QUINTAVELOR_BACKUP_PASSWORD: backup.password,
      QUINTAVELOR_BACKUP_ROLE: 'RDB$ADMIN',
    },
    drop() {
      const users = [app.user, backup.user].map((u) => `DROP USER ${u};\n`).join('');
      // The provisioning makes the users only once the file exists.
      if (!existsSync(file)) return;
      const r = isql(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${file}';\n${users}COMMIT;\nDROP DATABASE;\n`);
      if (existsSync(file)) throw new Error(`the test database was not dropped: ${r.stdout}${r.stderr}`);
    },
  };
}

// The rows of one SELECT on a database file, read as the server
// administrator: [{ COLUMN: text | null }] in the order of the query. Every
// value comes back as isql prints it (numbers as their digits, NULL as null);
// name the columns with plain aliases and cast text blobs to VARCHAR.
export function queryRows(file, sql) {
  const r = isql(`SET NAMES UTF8;\nCONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${file}';\nSET LIST ON;\nSET COUNT ON;\n${sql.replace(/;?\s*$/, ';')}\nEXIT;\n`);
  const out = r.stdout || '';
  const counted = /^Records affected: (\d+)\s*$/m.exec(out);
  if (r.status !== 0 || r.stderr.trim() || !counted) throw new Error(`isql failed for ${sql}: ${out}${r.stderr}`);
  const rows = [];
  let row = null;
  for (const line of out.slice(0, counted.index).split('\n')) {
    // A blank line ends a row; a bare name is an empty text.
    const m = /^(\S+)(?:\s+(.*))?$/.exec(line);
    if (!m) {
      if (row) rows.push(row);
      row = null;
      continue;
    }
    row ??= {};
    const value = (m[2] ?? '').trimEnd();
    row[m[1]] = value === '<null>' ? null : value;
  }
  if (row) rows.push(row);
  if (rows.length !== Number(counted[1])) throw new Error(`isql gave ${rows.length} of ${counted[1]} rows for ${sql}: ${out}`);
  return rows;
}
