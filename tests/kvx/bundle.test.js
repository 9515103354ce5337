'use strict';
// The packaged example: the launcher in the bundle spawns kvx, the first
// page comes up, and a second launch with a file hands it to the running app.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const h = require('./helpers');

const REPO = path.resolve(__dirname, '..', '..');
const skip = h.skipReason() || false;

function trace(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n') : [];
}

test('the packed example starts from its bundle', { skip, timeout: 120000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-bundle-'));
  // The example as it ships, under an app id of this run's own so that a
  // copy running elsewhere on the bus does not take the launch.
  const src = path.join(work, 'hello');
  fs.cpSync(path.join(REPO, 'examples', 'hello'), src, { recursive: true });
  const desc = JSON.parse(fs.readFileSync(path.join(src, 'app.json'), 'utf8'));
  desc.id = `org.kivo.test.Hello${process.pid}`;
  fs.writeFileSync(path.join(src, 'app.json'), JSON.stringify(desc));

  const out = path.join(work, 'out');
  const printed = execFileSync(process.execPath, [path.join(REPO, 'tools', 'kivo-pack'), src, '--out', out,
    '--launcher', h.LAUNCHER]).toString().trim().split('\n');
  const bundle = printed[0];
  assert.strictEqual(bundle, path.join(out, 'Hello kivo.app'));
  const exe = path.join(bundle, 'Contents', 'MacOS', 'kivo-launcher');
  const traceFile = path.join(work, 'trace');
  const env = { ...h.env(), KVX_TRACE: traceFile };
  delete env.KIVOJS_SOCKET;

  const launcher = spawn(exe, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => launcher.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => { if (launcher.exitCode === null) launcher.kill('SIGKILL'); });

  // kvx was spawned by the launcher (only kvx writes the trace) and the
  // example's first page made its first call and got its answer.
  const hello = await h.pollUntil(() => {
    const lines = trace(traceFile);
    return lines.includes('* connected') && lines.find((l) => /^> RET main:1 0 \{"win":"main","name":"Hello kivo"/.test(l));
  });
  assert.ok(hello, trace(traceFile).join('\n'));
  assert.ok(trace(traceFile).some((l) => l.startsWith('< CALL main:1 ') && l.includes('client.hello')));

  await t.test('a second launch with a file reaches the running app', { skip: !process.env.DBUS_SESSION_BUS_ADDRESS && 'needs a session bus' }, async () => {
    const doc = path.join(work, 'a note.txt');
    fs.writeFileSync(doc, 'x');
    const second = spawn(exe, [doc], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    const code = await new Promise((resolve) => second.once('exit', resolve));
    assert.strictEqual(code, 0);
    const want = `< OPENFILES ${JSON.stringify([doc])}`;
    assert.ok(await h.pollUntil(() => trace(traceFile).includes(want)), trace(traceFile).slice(-5).join('\n'));
    // The pages hear of it as well.
    assert.ok(await h.pollUntil(() => trace(traceFile).some((l) => l.startsWith('> EVAL@* ') && l.includes('"open-files"'))));
  });

  // The launcher going away ends kvx.
  launcher.kill('SIGTERM');
  await exited;
  assert.ok(await h.pollUntil(() => trace(traceFile).includes('* closed')), 'kvx saw the link end');
});
