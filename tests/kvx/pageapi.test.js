'use strict';
// The reference backend against the real launcher: page calls of every
// namespace kvx carries out, and what happens to the ones it does not.
const test = require('node:test');
const assert = require('node:assert');
const h = require('./helpers');

const skip = h.skipReason() || false;

test('page calls through kvx and the real launcher', { skip, timeout: 120000 }, async (t) => {
  const app = await h.startApp();
  const { run, backend } = app;
  t.after(() => { backend.quit(); });

  await t.test('client, app and log', async () => {
    assert.deepStrictEqual(await run('main', "kivo.api.call('client.hello')"),
      { ok: true, value: { win: 'main', name: 'kvx e2e', version: '3.2.1', kivojs: require('../../kvx/package.json').version } });
    const info = await run('main', 'kivo.app.info()');
    assert.strictEqual(info.ok, true);
    assert.deepStrictEqual(Object.keys(info.value), ['version', 'kivojs', 'runtime']);
    assert.strictEqual(info.value.version, '3.2.1');
    assert.deepStrictEqual(await run('main', "kivo.log('from the page')"), { ok: true, value: null });
  });

  await t.test('system', async () => {
    const info = (await run('main', 'kivo.system.info()')).value;
    assert.strictEqual(info.os, 'linux');
    assert.ok(['x86_64', 'arm64'].includes(info.arch), info.arch);
    assert.strictEqual(typeof info.session, 'string');
    assert.ok('desktop' in info);
    assert.strictEqual((await run('main', 'kivo.system.architecture()')).value, info.arch);
    const caps = (await run('main', 'kivo.system.capabilities()')).value;
    assert.strictEqual(caps.os, 'linux');
    assert.strictEqual(caps.windows, true);
    const reqs = (await run('main', "kivo.system.requirements(['media.mp3', 'tray'])")).value;
    assert.deepStrictEqual(reqs.map((r) => r.id), ['media.mp3', 'tray']);
    for (const r of reqs) {
      assert.deepStrictEqual(Object.keys(r), ['id', 'ok', 'feature', 'detail', 'install']);
      assert.strictEqual(typeof r.ok, 'boolean');
    }
    const missing = (await run('main', 'kivo.system.missing()')).value;
    assert.ok(missing.every((r) => r.ok === false));
  });

  await t.test('windows', async () => {
    assert.deepStrictEqual(await run('main', "kivo.win.setTitle('retitled')"), { ok: true, value: null });
    assert.deepStrictEqual(await run('main', 'kivo.win.setSize(700, 450)'), { ok: true, value: null });
    assert.deepStrictEqual(await run('main', 'kivo.win.center()'), { ok: true, value: null });
    const opened = await run('main', "kivo.win.open('second', { url: 'index.html', title: 'Second', width: 400, height: 300 })");
    assert.deepStrictEqual(opened, { ok: true, value: null });
    assert.ok(await h.pollUntil(() => app.hello.some((x) => x.win === 'second')), 'the second window said hello');
    // Calls from the second window are answered in the second window.
    assert.deepStrictEqual((await run('second', 'kivo.win.id')).value, 'second');
    const list = (await run('second', 'kivo.win.windows()')).value;
    assert.deepStrictEqual(list, ['main', 'second']);
    const state = await run('main', 'kivo.win.getState()');
    if (state.ok) assert.deepStrictEqual(typeof state.value.width, 'number');
    else assert.strictEqual(state.value.code, 'unsupported');
    const closed = new Promise((resolve) => backend.once('WINCLOSED', resolve));
    assert.deepStrictEqual(await run('main', "kivo.win.close('second')"), { ok: true, value: null });
    assert.deepStrictEqual(await closed, { win: 'second' });
    assert.deepStrictEqual((await run('main', 'kivo.win.windows()')).value, ['main']);
  });

  await t.test('menus, tray and context menu', async () => {
    const menus = "[{ title: 'File', items: [{ id: 'a', label: 'A', key: 'ctrl+a' }, { separator: true }, { id: 'b', submenu: [{ id: 'c' }] }] }]";
    for (const expr of [`kivo.menu.set(${menus})`, `kivo.win.menu.set(${menus})`, 'kivo.win.menu.reset()',
      "kivo.menu.update('a', { checked: true })", "kivo.menu.setContext([{ id: 'x', label: 'X' }])",
      'kivo.menu.setContext(null)', "kivo.tray.set({ title: 'T', menu: [{ id: 't' }] })", 'kivo.tray.remove()']) {
      assert.deepStrictEqual(await run('main', expr), { ok: true, value: null }, expr);
    }
    for (const expr of ["kivo.menu.get('a')", 'kivo.tray.position()']) {
      const r = await run('main', expr);
      assert.ok(r.ok || r.value.code === 'unsupported', `${expr}: ${JSON.stringify(r)}`);
    }
  });

  await t.test('events pushed into pages', async () => {
    const got = run('main', "new Promise((resolve) => { const off = kivo.api.on('ping', (d) => { off(); resolve(d); }); })");
    // The subscription is made before the event is pushed.
    await run('main', 'true');
    backend.emitToPage('main', 'ping', { n: 1, text: 'line1\nline2 \\ "q"' });
    assert.deepStrictEqual(await got, { ok: true, value: { n: 1, text: 'line1\nline2 \\ "q"' } });
    const menu = run('main', 'new Promise((resolve) => kivo.menu.on(resolve))');
    await run('main', 'true');
    backend._line('MENU file.open');  // as if the launcher reported a menu click
    assert.deepStrictEqual(await menu, { ok: true, value: 'file.open' });
  });

  await t.test('unimplemented methods reject with unsupported', async () => {
    for (const expr of ["kivo.api.call('sampler.load', { name: 'kick', path: '/tmp/kick.wav' })", "kivo.api.call('app.mouseTracking.start')"]) {
      const r = await run('main', expr);
      assert.strictEqual(r.ok, false, expr);
      assert.strictEqual(r.value.code, 'unsupported', expr);
    }
  });

  await t.test('quit from the page ends the launcher and the link', async () => {
    backend.eval('main', 'kivo.quit()');
    assert.strictEqual(await app.exited, 0);
    await backend.closed;
  });
});
