'use strict';
// What an author sees when the app's code fails: the page's rejection, and
// a log line with the stack on standard error and, in a bundle, in the
// app's log file; the app keeps running.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { EventEmitter } = require('events');
const { Backend } = require('../lib/backend');
const pageapi = require('../lib/pageapi');
const { LineSplitter } = require('../lib/wire');

const KVX = path.join(__dirname, '..', 'bin', 'kvx');

function tmp() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-err-'));
}

async function until(fn, what) {
  const end = Date.now() + 30000;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) assert.fail(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a page call whose handler throws: the page gets the rejection, the log one line with the stack', async () => {
  const logged = [];
  const link = Object.assign(new EventEmitter(), { lines: [], write(s) { this.lines.push(...s.split('\n').filter(Boolean)); }, end() {} });
  const app = new Backend({ trace: '', log: (m) => logged.push(m), info: { name: 'E' } });
  pageapi.install(app);
  app.attach(link);
  function saveNote() { throw new TypeError('note is not a string'); }
  app.handle('notes.save', () => saveNote());
  app.handle('notes.load', async () => { await null; throw Object.assign(new Error('gone'), { code: 'missing' }); });
  const cases = [
    ['notes.save', { code: 'failed', message: 'note is not a string' }, /TypeError: note is not a string \| at saveNote \(.*errors\.test\.js:\d+/],
    ['notes.load', { code: 'missing', message: 'gone' }, /Error: gone \| at .*errors\.test\.js:\d+/],
  ];
  let n = 0;
  for (const [method, rejection, stack] of cases) {
    const id = `notes:${++n}`;
    const before = logged.length;
    link.emit('data', Buffer.from(`CALL ${id} ${JSON.stringify([JSON.stringify({ method }), 'file://'])}\n`));
    const ret = await until(() => link.lines.find((l) => l.startsWith(`RET ${id} `)), method);
    const value = JSON.parse(ret.split(' ').slice(3).join(' '));
    assert.strictEqual(ret.split(' ')[2], '1');
    assert.strictEqual(value.code, rejection.code);
    assert.strictEqual(value.message, rejection.message);
    assert.strictEqual(logged.length, before + 1);
    assert.ok(logged.at(-1).includes(`page call ${method} from window notes failed`), logged.at(-1));
    assert.match(logged.at(-1), stack);
    assert.ok(!/\n/.test(logged.at(-1)));
  }
});

// A launcher stand-in for "kvx run": listens where KIVOJS_SOCKET says and
// talks the line protocol with the kvx it starts.
async function runBundle(entrySource) {
  const dir = tmp();
  const appDir = path.join(dir, 'app');
  fs.mkdirSync(path.join(appDir, 'frontend'), { recursive: true });
  fs.writeFileSync(path.join(appDir, 'app.json'), JSON.stringify({ name: 'Errs', id: 'org.kivo.test.Errs' }));
  fs.writeFileSync(path.join(appDir, 'entry.js'), entrySource);
  const sockPath = path.join(dir, 'l.sock');
  const lines = [];
  let sock = null;
  const server = net.createServer((s) => {
    sock = s;
    const split = new LineSplitter((l) => lines.push(l));
    s.on('data', (d) => split.push(d));
  });
  await new Promise((r) => server.listen(sockPath, r));
  const state = path.join(dir, 'state');
  const kvx = spawn(process.execPath, [KVX, 'run', path.join(appDir, 'entry.js')], {
    env: { ...process.env, KIVOJS_SOCKET: sockPath, XDG_STATE_HOME: state, XDG_DATA_HOME: path.join(dir, 'data') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  kvx.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => kvx.once('exit', (code, signal) => r({ code, signal })));
  await until(() => sock, 'kvx to connect');
  const logFile = path.join(state, 'org.kivo.test.Errs', 'logs', 'kvx.log');
  return {
    dir, lines, exited, logFile, stderr: () => stderr,
    log: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : ''),
    send: (l) => sock.write(l + '\n'),
    close: () => { sock.end(); server.close(); },
    kill: () => { kvx.kill('SIGKILL'); sock.destroy(); server.close(); },
  };
}

test('an exception in a timer or a forgotten promise is logged with its stack and the app lives on', async (t) => {
  const b = await runBundle(`
    module.exports = function (app) {
      app.handle('ping', () => 'pong');
      setTimeout(function tick() { null.boom(); }, 1);
      Promise.reject(new RangeError('nobody awaited me'));
      app.on('exit', () => require('fs').writeFileSync(require('path').join(__dirname, 'exited'), 'once'));
    };`);
  t.after(() => b.kill());
  const entry = path.join(b.dir, 'app', 'entry.js');
  const faults = [
    ['uncaught exception: TypeError', /TypeError: .*boom.* \| at (Timeout\.)?tick\b/],
    ['unhandled promise rejection: RangeError: nobody awaited me', /RangeError: nobody awaited me \| at /],
  ];
  for (const [head, stack] of faults) {
    // In the bundle's log file and on standard error alike.
    for (const [where, text] of [['log file', b.log], ['standard error', b.stderr]]) {
      const line = await until(() => text().split('\n').find((l) => l.includes(head)), `${head} in the ${where}`);
      assert.match(line, stack, where);
      assert.ok(line.includes(entry), `${where}: ${line}`);
    }
  }
  // Still answering.
  b.send(`CALL main:1 ${JSON.stringify([JSON.stringify({ method: 'ping' }), 'file://'])}`);
  assert.strictEqual(await until(() => b.lines.find((l) => l.startsWith('RET main:1 ')), 'the answer'), 'RET main:1 0 "pong"');
  // A page's own log lines reach the bundle's log file too.
  b.send(`CALL main:2 ${JSON.stringify([JSON.stringify({ method: 'log', params: { msg: 'saved 3 notes' } }), 'file://'])}`);
  await until(() => b.log().includes('[main] saved 3 notes'), 'the page\'s line in the log file');
  // The launcher ending runs the app's clean-up once, then kvx ends.
  b.close();
  assert.deepStrictEqual(await b.exited, { code: 0, signal: null });
  assert.strictEqual(fs.readFileSync(path.join(b.dir, 'app', 'exited'), 'utf8'), 'once');
});

test('an entry.js that fails to load is logged and ends kvx with status 1', async (t) => {
  const b = await runBundle('module.exports = function () { throw new Error("cannot start"); };');
  t.after(() => b.kill());
  assert.deepStrictEqual(await b.exited, { code: 1, signal: null });
  assert.match(b.log(), /entry\.js: Error: cannot start \| at /);
});

test('kvx dev without entry.js says so once and serves the default methods', async () => {
  const dir = tmp();
  fs.mkdirSync(path.join(dir, 'frontend'));
  fs.writeFileSync(path.join(dir, 'app.json'), JSON.stringify({ name: 'Bare' }));
  // A launcher stand-in: connects, makes one page call, and quits when answered.
  const fake = path.join(dir, 'fake-launcher');
  fs.writeFileSync(fake, `#!${process.execPath}
    const s = require('net').connect(process.argv[3]);
    let got = '';
    s.on('data', (d) => { got += d; if (got.includes('RET main:1 ')) { process.stdout.write(got); s.end(); } });
    s.write('CALL main:1 ' + JSON.stringify([JSON.stringify({ method: 'app.info' }), 'file://']) + '\\n');
    s.on('close', () => process.exit(0));`, { mode: 0o755 });
  const kvx = spawn(process.execPath, [KVX, 'dev', dir, '--launcher', fake], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  kvx.stdout.on('data', (d) => { out += d; });
  kvx.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((r) => kvx.once('exit', r));
  assert.strictEqual(code, 0, err);
  assert.strictEqual(err.split('\n').filter((l) => l.includes('no entry.js')).length, 1, err);
  assert.match(out, /RET main:1 0 \{"version":"0\.0\.0"/);
});
