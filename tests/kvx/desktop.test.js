'use strict';
// Hot keys, keystrokes, permissions, shell actions and the login item from
// a page, through kvx and the real launcher; their events reach the pages.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const h = require('./helpers');

const skip = h.skipReason() || false;

test('desktop services from a page', { skip, timeout: 120000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-services-'));
  const app = await h.startApp({ extraEnv: { XDG_DATA_HOME: path.join(dir, 'data'), HOME: dir } });
  const { run, backend } = app;
  t.after(async () => { backend.quit(); await app.exited; fs.rmSync(dir, { recursive: true, force: true }); });

  await t.test('permissions and the login item', async () => {
    assert.deepStrictEqual(await run('main', "kivo.app.permissions.check('screen')"), { ok: true, value: 'granted' });
    assert.deepStrictEqual(await run('main', "kivo.app.permissions.request('automation')"), { ok: true, value: 'unsupported' });
    // Development mode has no bundle to start at login.
    assert.deepStrictEqual(await run('main', 'kivo.app.launchAtLogin.get()'), { ok: true, value: 'unsupported' });
    assert.deepStrictEqual(await run('main', 'kivo.app.launchAtLogin.set(true)'), { ok: true, value: 'unsupported' });
  });

  await t.test('shell actions', async () => {
    const file = path.join(dir, 'old note.txt');
    fs.writeFileSync(file, 'x');
    assert.deepStrictEqual(await run('main', `kivo.app.shell.trash(${JSON.stringify(file)})`), { ok: true, value: true });
    assert.ok(fs.existsSync(path.join(dir, 'data', 'Trash', 'files', 'old note.txt')));
    const again = await run('main', `kivo.app.shell.trash(${JSON.stringify(file)})`);
    assert.strictEqual(again.ok, false);
    assert.strictEqual(again.value.code, 'failed');
    const missing = await run('main', "kivo.app.shell.reveal('~/not there')");
    assert.strictEqual(missing.value.message, 'shell.reveal: no such file');
    const bad = await run('main', 'kivo.app.shell.open()');
    assert.strictEqual(bad.value.code, 'bad-request');
  });

  await t.test('keystrokes', async () => {
    assert.deepStrictEqual(await run('main', "kivo.app.keystroke('shift+f13')"), { ok: true, value: { ok: false, trusted: true } });
    const bad = await run('main', "kivo.app.keystroke('v\\nQUIT')");
    assert.strictEqual(bad.value.code, 'bad-request');
  });

  await t.test('hot keys fire in the page', { skip: !fs.existsSync('/usr/bin/xdotool') && 'needs xdotool' }, async () => {
    assert.deepStrictEqual(await run('main', "kivo.hotkey.register('pageKey', 'ctrl+alt+shift+y')"), { ok: true, value: null });
    const fired = run('main', "new Promise((resolve) => { const off = kivo.hotkey.on((id) => { off(); resolve(id); }); })");
    await run('main', 'true');
    execFileSync('/usr/bin/xdotool', ['key', 'ctrl+alt+shift+y']);
    assert.deepStrictEqual(await fired, { ok: true, value: 'pageKey' });
    assert.deepStrictEqual(await run('main', "kivo.hotkey.unregister('pageKey')"), { ok: true, value: null });
    const tab = await run('main', "kivo.hotkey.register('a\\tb', 'ctrl+k')");
    assert.strictEqual(tab.value.code, 'bad-request');
  });

  await t.test('notification events reach the pages', async () => {
    const click = run('main', 'new Promise((resolve) => kivo.app.onNotificationClick(resolve))');
    const action = run('main', 'new Promise((resolve) => kivo.app.onNotificationAction(resolve))');
    await run('main', 'true');
    backend._line('NOTIFYCLICK n1');
    backend._line('NOTIFYACTION n1\treply\ttwo\\nlines');
    assert.deepStrictEqual(await click, { ok: true, value: 'n1' });
    assert.deepStrictEqual(await action, { ok: true, value: { id: 'n1', action: 'reply', reply: 'two\nlines' } });
  });
});
