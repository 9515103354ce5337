'use strict';
// State queries and the clipboard through kvx and the real launcher.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('child_process');
const h = require('./helpers');

const skip = h.skipReason() || false;

test('machine, other apps and the clipboard from a page', { skip, timeout: 120000 }, async (t) => {
  const app = await h.startApp();
  const { run, backend } = app;
  t.after(async () => { backend.quit(); await app.exited; });

  await t.test('machine and other apps', async () => {
    const idle = await run('main', 'kivo.system.idleTime()');
    assert.strictEqual(idle.ok, true);
    assert.strictEqual(typeof idle.value, 'number');
    // The test session has no UPower or NetworkManager: null, at once.
    assert.deepStrictEqual(await run('main', 'kivo.system.battery()'), { ok: true, value: null });
    assert.deepStrictEqual(await run('main', 'kivo.system.wifi()'), { ok: true, value: null });
    const front = await run('main', 'kivo.app.frontmostApp()');
    assert.strictEqual(front.ok, true);
    assert.ok(front.value === null || typeof front.value.pid === 'number', JSON.stringify(front.value));
    const others = await run('main', 'kivo.macos.otherWindows()');
    assert.strictEqual(others.ok, true);
    assert.ok(Array.isArray(others.value));
    const sel = await run('main', 'kivo.macos.selectedText()');
    assert.strictEqual(sel.ok, true);
    assert.ok(sel.value === null || typeof sel.value === 'string');
  });

  await t.test('write, read back and count', async () => {
    const before = (await run('main', 'kivo.clipboard.changeCount()')).value;
    assert.strictEqual(typeof before, 'number');
    assert.deepStrictEqual(await run('main', "kivo.clipboard.write({ text: 'tab\\there\\nnext', html: '<b>b</b>' })"),
      { ok: true, value: null });
    assert.strictEqual((await run('main', 'kivo.clipboard.changeCount()')).value, before + 1);
    const read = (await run('main', 'kivo.clipboard.read()')).value;
    assert.strictEqual(read.kind, 'text');
    assert.strictEqual(read.text, 'tab\there\nnext');
    assert.strictEqual(read.html, '<b>b</b>');
    assert.strictEqual(read.changeCount, before + 1);
    if (process.env.DISPLAY) {
      try {
        assert.strictEqual(execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'UTF8_STRING']).toString(),
          'tab\there\nnext');
      } catch (e) {
        if (e.code !== 'ENOENT') throw e;  // xclip missing: the read above stands
      }
    }
  });

  await t.test('two pages watch, one stops', async () => {
    assert.deepStrictEqual(await run('main', "kivo.win.open('second', { url: 'index.html', title: 'Second' })"), { ok: true, value: null });
    assert.ok(await h.pollUntil(() => app.hello.some((x) => x.win === 'second')));
    const listen = "(window.__changes = [], kivo.clipboard.onChange((d) => window.__changes.push(d)), true)";
    for (const w of ['main', 'second']) assert.strictEqual((await run(w, listen)).value, true);
    const changes = async (w) => (await run(w, 'window.__changes')).value;
    await run('main', "kivo.clipboard.write({ text: 'one' })");
    assert.ok(await h.pollUntil(async () => (await changes('main')).length === 1 && (await changes('second')).length === 1),
      'both pages heard the write');
    assert.strictEqual((await changes('main'))[0].self, true);
    assert.deepStrictEqual(await run('second', 'kivo.clipboard.unwatch()'), { ok: true, value: null });
    await run('main', "kivo.clipboard.write({ text: 'two' })");
    assert.ok(await h.pollUntil(async () => (await changes('main')).length === 2), 'main heard the second write');
    // The second page stopped before the write: it heard nothing of it,
    // even after main did.
    assert.strictEqual((await changes('second')).length, 1);
  });
});
