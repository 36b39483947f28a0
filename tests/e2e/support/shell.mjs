// Runs the real program with its windows served as pages
// (--headless-ui=127.0.0.1:0) and opens those windows in the browser.

import { spawn, execFileSync } from 'node:child_process';
import { accessSync, closeSync, constants, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { REPO_ROOT } from './browser.mjs';

// The program runs in a temporary folder: a relative QV_BINARY means the caller's folder.
export const BINARY = process.env.QV_BINARY ? path.resolve(process.env.QV_BINARY) : path.join(REPO_ROOT, 'build', 'quintavelor');

// How long a program may take to end on SIGTERM (it gives its calls in
// flight up to 5 s).
export const STOP_LIMIT_MS = 10_000;

// Programs still running when the test process ends are ended by their pid,
// so an aborted run leaves nothing behind.
const running = new Set();
process.on('exit', () => {
  for (const pid of running) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

// Why the real-shell tests cannot run here, or null when they can.
export function binaryMissing() {
  try {
    accessSync(BINARY, constants.X_OK);
    return null;
  } catch {
    return `${BINARY} does not exist (build the target quintavelor or set QV_BINARY)`;
  }
}

// Standard error as a named pipe that the test fills to the brim before the
// program starts: the program's first line on standard error then blocks the
// thread that writes it until release() drains the pipe. Without a database
// the start-up thread writes such a line before its finished report, so the
// start-up stays open for as long as the test needs.
function heldStderr(dir) {
  const fifo = path.join(dir, 'stderr');
  execFileSync('mkfifo', [fifo]);
  const readFd = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
  // Two open descriptions: the filler one is non-blocking, the program's blocks.
  const fillFd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
  const childFd = openSync(fifo, constants.O_WRONLY);
  const chunk = Buffer.alloc(4096, 0x20);
  for (;;) {
    try {
      writeSync(fillFd, chunk);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      break;
    }
  }
  // Pages of the chunk size may still fit one byte at a time.
  for (;;) {
    try {
      if (writeSync(fillFd, chunk, 0, 1) !== 1) break;
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      break;
    }
  }
  closeSync(fillFd);
  let reader = null;
  const text = [];
  return {
    childFd,
    text,
    release() {
      if (reader) return;
      reader = new net.Socket({ fd: readFd, readable: true, writable: false });
      reader.on('data', (data) => text.push(data.toString('utf8')));
      reader.on('error', () => {});
    },
    close() {
      if (reader) reader.destroy();
      else closeSync(readFd);
    },
  };
}

function waitForLines(child, wanted, timeoutMs) {
  return new Promise((resolve, reject) => {
    let buffer = '';
    const found = {};
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`the program did not announce ${wanted.join(', ')} within ${timeoutMs} ms; output: ${buffer}`));
    }, timeoutMs);
    const onData = (data) => {
      buffer += data.toString('utf8');
      for (const line of buffer.split('\n')) {
        const m = /^(QV_READY|QV_WINDOW) (\S+)(?: (\S+))?\s*$/.exec(line);
        if (!m) continue;
        if (m[1] === 'QV_READY') found.origin = m[2];
        else found[m[2]] = m[3];
      }
      if (found.origin && wanted.every((w) => found[w])) {
        cleanup();
        resolve(found);
      }
    };
    const onExit = (code, signal) => {
      cleanup();
      reject(new Error(`the program ended before it was ready (code ${code}, signal ${signal}); output: ${buffer}`));
    };
    const onError = (error) => {
      cleanup();
      reject(error);
    };
    const cleanup = () => {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      child.off('error', onError);
      // Keep reading so a full pipe never blocks the program.
      child.stdout.resume();
    };
    child.stdout.on('data', onData);
    child.on('exit', onExit);
    child.on('error', onError);
  });
}

// Starts the program. With holdStartup the start-up cannot finish until
// shell.releaseStartup() is called (see heldStderr). env adds to or replaces
// the private settings; launcher is a command that execs the program in its
// place (its pid stays the program's), e.g. nsenter into a network namespace.
export async function startShell({ holdStartup = false, timeoutMs = 20_000, env: extraEnv = {}, launcher = [] } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-'));
  const stderrPipe = holdStartup ? heldStderr(dir) : null;
  // Private data folders: the program must neither find this machine's
  // credentials nor touch its database, so it runs without one.
  const env = { ...process.env };
  for (const name of ['QUINTAVELOR_DB_HOST', 'QUINTAVELOR_DB_PORT', 'QUINTAVELOR_DB_FILE']) delete env[name];
  Object.assign(env, {
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    ProgramData: path.join(dir, 'programdata'),
    APPDATA: path.join(dir, 'appdata'),
    LOCALAPPDATA: path.join(dir, 'localappdata'),
    QUINTAVELOR_DB_DIR: path.join(dir, 'db'),
    // Not this machine's firebird.conf either: a test that wants the
    // loopback-only warning writes its own.
    QUINTAVELOR_FIREBIRD_CONF: path.join(dir, 'firebird.conf'),
  }, extraEnv);
  const startedAt = Date.now();
  const argv = [...launcher, BINARY, '--headless-ui=127.0.0.1:0'];
  const child = spawn(argv[0], argv.slice(1), {
    cwd: dir,
    env,
    stdio: ['ignore', 'pipe', stderrPipe ? stderrPipe.childFd : 'pipe'],
  });
  if (stderrPipe) closeSync(stderrPipe.childFd);
  const stderrText = stderrPipe ? stderrPipe.text : [];
  // The filler comes out first; it is spaces only.
  const stderr = () => stderrText.join('').replace(/^ +/, '');
  if (!stderrPipe) child.stderr.on('data', (d) => stderrText.push(d.toString('utf8')));

  let exited = false;
  running.add(child.pid);
  // { code, signal } once the program has ended.
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.on('exit', () => {
    exited = true;
    running.delete(child.pid);
  });
  child.on('error', () => {
    exited = true;
  });

  let found;
  try {
    found = await waitForLines(child, ['splash', 'main'], timeoutMs);
  } catch (error) {
    if (!exited) process.kill(child.pid, 'SIGKILL');
    if (stderrPipe) stderrPipe.close();
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  const readyAt = Date.now();
  const token = new URL(found.splash).searchParams.get('token');

  return {
    pid: child.pid,
    // The program's own folder (home, data folders, database folder); removed by stop().
    dir,
    startedAt,
    // When the program announced itself; its own timers start about then.
    readyAt,
    origin: found.origin,
    token,
    windowUrl: { splash: found.splash, main: found.main },
    stderr,
    releaseStartup() {
      if (stderrPipe) stderrPipe.release();
    },
    // The virtual windows' state, read with the run's token.
    windows() {
      return request('GET', `${found.origin}/__qv/windows`, token);
    },
    // One call of the IPC command, as a page would make it: { ok } or { err }.
    ipc(channel, data = null) {
      const body = JSON.stringify({ cmd: 'ipc_dispatch', args: { channel, data } });
      return request('POST', `${found.origin}/__qv/ipc`, token, body);
    },
    // One IPC request whose body is exactly these bytes (a text or a Buffer),
    // as a page that went around the client could send it: { ok } or { err }.
    ipcBody(body) {
      return request('POST', `${found.origin}/__qv/ipc`, token, body);
    },
    // Sends a signal to the program (by its pid).
    signal(name) {
      process.kill(child.pid, name);
    },
    // Settles with { code, signal } when the program ends.
    ended,
    // Stops the program as the system does, with SIGTERM, and fails when it
    // does not end by itself with status 0 within STOP_LIMIT_MS. Only then is
    // it killed, so that a hang cannot hold the run; the failure says so.
    async stop() {
      let failure = null;
      if (!exited) {
        // A stopping program may still write to standard error.
        if (stderrPipe) stderrPipe.release();
        const sentAt = Date.now();
        process.kill(child.pid, 'SIGTERM');
        let timer;
        const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), STOP_LIMIT_MS)));
        const result = await Promise.race([ended, late]);
        clearTimeout(timer);
        if (!result) {
          process.kill(child.pid, 'SIGKILL');
          await ended;
          failure = `the program did not end within ${STOP_LIMIT_MS} ms of SIGTERM and was killed`;
        } else if (result.code !== 0) {
          failure = `the program ended on SIGTERM with code ${result.code}, signal ${result.signal} after ${Date.now() - sentAt} ms`;
        }
      }
      if (stderrPipe) stderrPipe.close();
      rmSync(dir, { recursive: true, force: true });
      if (failure) throw new Error(`${failure}; standard error: ${stderr()}`);
    },
  };
}

function request(method, url, token, body) {
  return new Promise((resolve, reject) => {
    const headers = { Cookie: `qv_token=${token}` };
    if (body !== undefined) Object.assign(headers, { 'Content-Type': 'application/json', 'X-QV-IPC': '1' });
    const req = http.request(url, { method, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`${method} ${url}: ${res.statusCode} ${text}`));
        try {
          resolve(JSON.parse(text));
        } catch (error) {
          reject(error);
        }
      });
    });
    req.on('error', reject);
    req.setTimeout(10_000, () => req.destroy(new Error(`${method} ${url}: no answer`)));
    req.end(body);
  });
}

// Each window gets its own context: the shell's cookies name the window.
export async function openWindow(browser, shell, label, { initScripts = [], beforeGoto } = {}) {
  const context = await browser.newContext();
  for (const [script, arg] of initScripts) await context.addInitScript(script, arg);
  const page = await context.newPage();
  if (beforeGoto) await beforeGoto(page, context);
  const response = await page.goto(shell.windowUrl[label], { waitUntil: 'load', timeout: 30_000 });
  return { context, page, response };
}

// Polls until check() gives a truthy value; no fixed sleeps.
export async function waitUntil(check, { timeoutMs = 10_000, intervalMs = 25, message = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}
