'use strict';
// Page calls for the taskbar tile, sharing, file search and other apps'
// windows, against a recording link.
const test = require('node:test');
const assert = require('node:assert');
const { linkedPageApi: linked, pageCall } = require('./fake_link');
const system = require('../lib/system');

test('tile, share, search and window calls become one command each', async () => {
  const { link } = linked();
  const cases = [
    // method, params, launcher's answer, command sent, call's result, window
    ['app.badge', { text: 3 }, undefined, 'BADGE 3', null],
    ['app.badge', { text: 'a\tb' }, undefined, 'BADGE a\\tb', null],
    ['app.badge', { text: '' }, undefined, 'BADGE', null],
    ['app.badge', {}, undefined, 'BADGE', null],
    ['app.attention', { critical: true }, undefined, 'ATTENTION 1', null],
    ['app.attention', {}, undefined, 'ATTENTION', null],
    ['app.icon', { path: '/i/a b.png' }, undefined, 'APPICON /i/a b.png', null],
    ['app.icon', {}, undefined, 'APPICON', null],
    ['app.progress', { value: 0.25 }, undefined, 'PROGRESS 0.25', null],
    ['app.progress', { value: null }, undefined, 'PROGRESS', null],
    ['app.progress', { value: 'x' }, undefined, 'PROGRESS', null],
    ['win.share', { text: 'hi\nthere', url: 'https://e.x/', paths: ['/a', '', '/b\tc'], x: 10.7, y: 'q' },
      undefined, 'SHARE@notes 10\t0\thi\\nthere\thttps://e.x/\t/a\t/b\\tc', null, 'notes'],
    ['win.share', {}, undefined, 'SHARE@main 0\t0\t\t', null],
    ['app.spotlight', { query: 'résumé "x"' }, { ok: true, paths: ['/h/a', '/h/b'] },
      'SPOTLIGHT 1 résumé "x"', ['/h/a', '/h/b']],
    ['macos.moveWindow', { pid: 42, x: 1, y: 2, width: 300, height: 200 }, { ok: true, error: null },
      'WINCTRL 2 42\t1\t2\t300\t200', true],
  ];
  for (const [method, params, got, line, want, win] of cases) {
    const r = await pageCall(link, method, params, got, win);
    assert.strictEqual(r.ok, true, `${method}: ${JSON.stringify(r.value)}`);
    assert.deepStrictEqual(r.value, want, method);
    assert.deepStrictEqual(r.lines.filter((l) => !l.startsWith('RET ')), [line], method);
  }
});

test('a window that will not move rejects with the launcher\'s error', async () => {
  const { link } = linked();
  const r = await pageCall(link, 'macos.moveWindow', { pid: 7, x: 0, y: 0, width: 10, height: 10 },
    { ok: false, error: 'no movable window' });
  assert.strictEqual(r.ok, false);
  assert.strictEqual(r.value.code, 'failed');
  assert.match(r.value.message, /no movable window/);
  const bad = await pageCall(link, 'macos.moveWindow', { x: 0 });
  assert.strictEqual(bad.ok, false);
  assert.strictEqual(bad.value.code, 'bad-request');
  assert.deepStrictEqual(bad.lines.filter((l) => !l.startsWith('RET ')), []);
});

test('file search is there without a file index', () => {
  const bare = { env: {}, onPath: () => false, gstPlugin: () => false, onBus: () => false, exists: () => false };
  const [r] = system.requirements(['spotlight.index'], { probe: bare });
  assert.strictEqual(r.ok, true);
  assert.strictEqual(r.install, null);
});
