'use strict';
// The taskbar tile, file search and window moving from a page, through kvx
// and the real launcher.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const h = require('./helpers');

const skip = h.skipReason() || false;

test('tile, file search and other windows from a page', { skip, timeout: 120000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-tile-'));
  fs.mkdirSync(path.join(dir, 'Documents'));
  fs.writeFileSync(path.join(dir, 'Documents', 'Résumé.txt'), '');
  fs.writeFileSync(path.join(dir, 'Documents', 'plan.md'), 'lunch at the CAFÉ');
  const app = await h.startApp({ extraEnv: { XDG_DATA_HOME: path.join(dir, 'data'), HOME: dir } });
  const { run, backend } = app;
  const idle = spawn('sleep', ['60'], { stdio: 'ignore' });
  t.after(async () => {
    idle.kill();
    backend.quit();
    await app.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  });

  assert.deepStrictEqual(await run('main', "kivo.app.spotlight('resume')"),
    { ok: true, value: [path.join(dir, 'Documents', 'Résumé.txt')] });
  assert.deepStrictEqual(await run('main', "kivo.app.spotlight('cafe')"),
    { ok: true, value: [path.join(dir, 'Documents', 'plan.md')] });
  assert.deepStrictEqual(await run('main', "kivo.app.spotlight('nothing here')"), { ok: true, value: [] });
  for (const expr of ["kivo.app.badge('2')", 'kivo.app.progress(0.5)', 'kivo.app.progress(null)',
    "kivo.app.attention({ critical: true })", "kivo.app.icon('')"]) {
    assert.deepStrictEqual(await run('main', expr), { ok: true, value: null }, expr);
  }
  const moved = await run('main', `kivo.macos.moveWindow(${idle.pid}, { x: 0, y: 0, width: 300, height: 200 })`);
  assert.strictEqual(moved.ok, false);
  assert.strictEqual(moved.value.code, 'failed');
  assert.match(moved.value.message, /no movable window/);
});
