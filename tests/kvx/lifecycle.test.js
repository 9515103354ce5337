'use strict';
// kvx and the launcher end together, whichever ends first.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const h = require('./helpers');

const skip = h.skipReason() || false;

function runKvx(mode) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-life-'));
  const pidfile = path.join(dir, 'launcher.pid');
  const exitfile = path.join(dir, 'exit');
  const child = spawn(process.execPath, [h.KVX_BIN, 'dev', h.APP_DIR, '--launcher', h.LAUNCHER],
    { env: { ...h.env(), KVX_E2E_MODE: mode, KVX_E2E_PIDFILE: pidfile, KVX_E2E_EXITFILE: exitfile }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const launcherPid = () => h.pollUntil(() => fs.existsSync(pidfile) && Number(fs.readFileSync(pidfile, 'utf8')));
  // What the app's exit handler saw, one line per call.
  const exitLog = () => (fs.existsSync(exitfile) ? fs.readFileSync(exitfile, 'utf8') : '');
  return { child, exited, launcherPid, exitLog, stderr: () => stderr };
}

test('the launcher ending ends kvx, with its status', { skip, timeout: 90000 }, async () => {
  const k = runKvx('page-quits');
  const pid = await k.launcherPid();
  assert.ok(pid, k.stderr());
  assert.deepStrictEqual(await k.exited, { code: 0, signal: null }, k.stderr());
  assert.ok(await h.pollUntil(() => !h.alive(pid)));
  assert.strictEqual(k.exitLog(), 'exit closed\n', 'the app cleaned up once');
});

test('a launcher killed from outside ends kvx too', { skip, timeout: 90000 }, async () => {
  const k = runKvx('');
  const pid = await k.launcherPid();
  assert.ok(pid, k.stderr());
  process.kill(pid, 'SIGKILL');
  const { code } = await k.exited;
  assert.notStrictEqual(code, null, 'kvx ended by itself, not by a signal');
  assert.strictEqual(k.exitLog(), 'exit closed\n', 'the app cleaned up once');
});

test('kvx asked to stop ends the launcher and cleans up once', { skip, timeout: 90000 }, async () => {
  const k = runKvx('');
  const pid = await k.launcherPid();
  assert.ok(pid, k.stderr());
  k.child.kill('SIGTERM');
  assert.deepStrictEqual(await k.exited, { code: 0, signal: null }, k.stderr());
  assert.ok(await h.pollUntil(() => !h.alive(pid)));
  assert.strictEqual(k.exitLog(), 'exit closed\n');
});

test('kvx ending ends the launcher', { skip, timeout: 90000 }, async () => {
  const k = runKvx('backend-exits');
  const pid = await k.launcherPid();
  assert.ok(pid, k.stderr());
  await k.exited;
  assert.ok(await h.pollUntil(() => !h.alive(pid)), 'the launcher went away with its backend');
  // The app ended itself with process.exit: its exit handler still ran.
  assert.strictEqual(k.exitLog(), 'exit exit\n');
});

test('kvx run without a launcher socket explains itself', async () => {
  const env = { ...process.env };
  delete env.KIVOJS_SOCKET;
  const child = spawn(process.execPath, [h.KVX_BIN, 'run', path.join(h.APP_DIR, 'entry.js')], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((resolve) => child.once('exit', resolve));
  assert.strictEqual(code, 1);
  assert.match(err, /KIVOJS_SOCKET is not set/);
});
