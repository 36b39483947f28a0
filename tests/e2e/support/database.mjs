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
