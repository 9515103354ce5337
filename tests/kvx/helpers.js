'use strict';
// Shared pieces of the end-to-end tests: the real launcher under the
// display the tests run in, driven by kvx.
const fs = require('fs');
const path = require('path');
const kvx = require('../../kvx/lib');

const LAUNCHER = process.env.KIVO_LAUNCHER || path.resolve(__dirname, '../../build/kivo-launcher');
const APP_DIR = path.join(__dirname, 'app');
const KVX_BIN = path.resolve(__dirname, '../../kvx/bin/kvx');

// Why these tests cannot run here, or null.
function skipReason() {
  if (!process.env.DISPLAY) return 'needs a display (run under xvfb-run)';
  if (!fs.existsSync(LAUNCHER)) return `no launcher at ${LAUNCHER}`;
  return null;
}

const env = () => ({ ...process.env, NO_AT_BRIDGE: '1' });

async function pollUntil(fn, timeoutMs = 30000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Starts the test app in development mode and waits for its first page.
// extraEnv: variables for kvx's side and the launcher's (XDG folders...);
// appDir and withEntry: another app, with its entry.js run as kvx dev would.
async function startApp({ extraEnv = {}, appDir = APP_DIR, withEntry = false } = {}) {
  const app = kvx.loadApp(appDir);
  const hello = [];
  const all = { ...env(), ...extraEnv };
  const paths = kvx.paths.appPaths(kvx.paths.appIdFor(app.id, app.name), all);
  const linked = await kvx.startDev(app, { launcher: LAUNCHER, env: all, stdio: ['ignore', 'ignore', 'inherit'],
    backendOpts: { paths } });
  const { backend, launcher } = linked;
  backend.on('hello', (h) => hello.push(h));
  let results = 0;
  const waiting = new Map();
  // Page-side evaluation with the value (or rejection) sent back as a call.
  backend.handle('test.result', ({ id, ok, value }) => {
    const w = waiting.get(id);
    if (w) { waiting.delete(id); w({ ok, value }); }
    return null;
  });
  // A page that never answers gives { ok: false, value: 'no answer' } after
  // `within` ms, so a test fails instead of hanging.
  const run = (win, expr, within = 30000) => new Promise((resolve) => {
    const id = ++results;
    const timer = setTimeout(() => {
      waiting.delete(id);
      resolve({ ok: false, value: 'no answer' });
    }, within);
    waiting.set(id, (r) => { clearTimeout(timer); resolve(r); });
    backend.eval(win, `Promise.resolve().then(() => (${expr})).then(
      (v) => kivo.api.call('test.result', { id: ${id}, ok: true, value: v === undefined ? null : v }),
      (e) => kivo.api.call('test.result', { id: ${id}, ok: false, value: e instanceof Error ? { message: e.message } : e }))`);
  });
  const exited = new Promise((resolve) => launcher.once('exit', (code) => resolve(code)));
  if (withEntry) await kvx.runEntry(backend, app.entry);
  await pollUntil(() => hello.some((h) => h.win === 'main'));
  return { backend, launcher, hello, run, exited };
}

// A screen of the caller's own, for tests that move the keyboard focus:
// test files run side by side, and a window coming up on a shared screen
// can take the focus in the middle of such a test. Resolves with
// { display, stop } or null when Xvfb is not installed.
function privateDisplay() {
  const { spawn } = require('child_process');
  if (!fs.existsSync('/usr/bin/Xvfb')) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const x = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let out = '';
    x.once('error', reject);
    x.once('exit', (code) => reject(new Error(`Xvfb ended (${code}) before it was ready`)));
    x.stdio[3].on('data', (d) => {
      out += d;
      if (!out.includes('\n')) return;
      x.removeAllListeners('exit');
      resolve({
        display: `:${out.trim()}`,
        stop: () => new Promise((done) => {
          if (x.exitCode !== null || x.signalCode !== null) return done();
          x.once('exit', () => done());
          return x.kill('SIGTERM');
        }),
      });
    });
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie has ended too.
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

module.exports = { LAUNCHER, APP_DIR, KVX_BIN, skipReason, env, pollUntil, startApp, alive, privateDisplay };
