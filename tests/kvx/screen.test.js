'use strict';
// Screenshots, thumbnails, text recognition and a recording from a page,
// through kvx and the real launcher.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('./helpers');

const skip = h.skipReason() || false;

test('screen services from a page', { skip, timeout: 240000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-screen-'));
  const app = await h.startApp({ extraEnv: { HOME: dir } });
  const { run, backend } = app;
  t.after(async () => { backend.quit(); await app.exited; fs.rmSync(dir, { recursive: true, force: true }); });

  const shot = await run('main', 'kivo.app.captureScreen(0)');
  assert.strictEqual(shot.ok, true, JSON.stringify(shot));
  assert.deepStrictEqual([shot.value.width, shot.value.height], [1280, 800]);
  assert.ok(fs.existsSync(shot.value.path));

  const thumb = await run('main', `kivo.app.thumbnail(${JSON.stringify(shot.value.path)}, 64)`);
  assert.deepStrictEqual(thumb.ok && [thumb.value.width, thumb.value.height], [128, 80]);
  const missing = await run('main', "kivo.app.thumbnail('/no/such.png', 64)");
  assert.deepStrictEqual([missing.ok, missing.value.message], [false, 'app.thumbnail: no such file: /no/such.png']);
  // Text recognition is slow on a busy machine; kvx itself waits 120 s.
  const ocr = await run('main', `kivo.macos.ocr(${JSON.stringify(shot.value.path)})`, 120000);
  assert.strictEqual(ocr.ok, true, JSON.stringify(ocr));
  assert.ok(Array.isArray(ocr.value.blocks));

  // Without a path the recording goes to ~/Videos.
  assert.deepStrictEqual(await run('main', 'kivo.macos.recorder.start({ screenId: 0 })'), { ok: true, value: null });
  const again = await run('main', 'kivo.macos.recorder.start({ screenId: 0 })');
  assert.deepStrictEqual([again.ok, again.value.message], [false, 'macos.recorder.start: already recording']);
  await new Promise((r) => setTimeout(r, 1000));
  const stopped = await run('main', 'kivo.macos.recorder.stop()');
  assert.strictEqual(stopped.ok, true, JSON.stringify(stopped));
  assert.strictEqual(path.dirname(stopped.value.path), path.join(dir, 'Videos'));
  assert.ok(fs.statSync(stopped.value.path).size > 0);
  assert.ok(stopped.value.duration > 0);
});
