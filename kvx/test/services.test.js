'use strict';
// Page calls that become the launcher's desktop-service commands, and the
// events those services send back, against a recording link.
const test = require('node:test');
const assert = require('node:assert');
const { linkedPageApi: linked, pageCall } = require('./fake_link');
const { parseEvent } = require('../lib/backend');

test('service events as subscribers and pages get them', () => {
  const cases = [
    ['NOTIFYCLICK 5F0C-AB', { type: 'NOTIFYCLICK', data: { id: '5F0C-AB' } }],
    ['NOTIFYACTION n1\treply\ttwo\\nlines \\\\ \\t', { type: 'NOTIFYACTION', data: { id: 'n1', action: 'reply', reply: 'two\nlines \\ \t' } }],
    ['NOTIFYACTION n1\tok\t', { type: 'NOTIFYACTION', data: { id: 'n1', action: 'ok', reply: '' } }],
    ['NOTIFYACTION n1', { type: 'NOTIFYACTION', data: { id: 'n1', action: '', reply: '' } }],
    ['HOTKEY k 1', { type: 'HOTKEY', data: { id: 'k 1' } }],
  ];
  for (const [line, want] of cases) assert.deepStrictEqual(parseEvent(line), want, line);

  const { link } = linked();
  link.feed('NOTIFYACTION n1\tr\ta\\nb');
  link.feed('HOTKEY k1');
  link.feed('NOTIFYCLICK n2');
  const evals = link.lines.filter((l) => l.startsWith('EVAL@*'));
  assert.strictEqual(evals.length, 3);
  assert.match(evals[0], /"event":"notification-action","data":\{"id":"n1","action":"r","reply":"a\\\\nb"\}/);
  assert.match(evals[1], /"event":"hotkey","data":\{"id":"k1"\}/);
  assert.match(evals[2], /"event":"notification-click","data":\{"id":"n2"\}/);
});

test('page calls become one command each, answered with what the launcher says', async () => {
  const { link } = linked();
  const cases = [
    // method, params, launcher's answer, command sent, call's result
    ['hotkey.register', { id: 'k1', combo: 'cmd+shift+k' }, undefined, 'HKREG k1\tcmd+shift+k', null],
    ['hotkey.unregister', { id: 'k1' }, undefined, 'HKUNREG k1', null],
    ['app.keystroke', { combo: 'shift+a' }, { ok: true, trusted: true }, 'KEYSTROKE 1 shift+a', { ok: true, trusted: true }],
    ['app.paste', {}, { ok: false, trusted: false }, 'KEYSTROKE 2 cmd+v', { ok: false, trusted: false }],
    ['perm.check', { name: 'camera' }, { status: 'granted' }, 'PERMCHK 3 camera', 'granted'],
    ['perm.request', { name: 'notifications' }, { status: 'denied' }, 'PERMREQ 4 notifications', 'denied'],
    ['login.get', {}, { status: 'disabled', ok: true, error: null }, 'LOGIN 5 get', 'disabled'],
    ['login.set', { enabled: true }, { status: 'enabled', ok: true, error: null }, 'LOGIN 6 set 1', 'enabled'],
    ['login.set', { enabled: false }, { status: 'unsupported', ok: false, error: null }, 'LOGIN 7 set 0', 'unsupported'],
    ['shell.open', { target: 'https://example.com/a b' }, { ok: true, error: null }, 'SHELL 8 open\thttps://example.com/a b', true],
    ['shell.reveal', { path: '/tmp/a\tb' }, { ok: true, error: null }, 'SHELL 9 reveal\t/tmp/a\\tb', true],
    ['shell.trash', { path: '/tmp/x\\y' }, { ok: true, error: null }, 'SHELL 10 trash\t/tmp/x\\\\y', true],
    ['win.dragOut', { files: ['/a b', '/c\td'], image: '/i.png' }, undefined, 'DRAGOUT@main /i.png\t/a b\t/c\\td', null],
    ['win.dragOut', { files: '/one' }, undefined, 'DRAGOUT@main \t/one', null],
  ];
  for (const [method, params, got, line, want] of cases) {
    const r = await pageCall(link, method, params, got);
    assert.strictEqual(r.ok, true, `${method}: ${JSON.stringify(r.value)}`);
    assert.deepStrictEqual(r.value, want, method);
    assert.deepStrictEqual(r.lines.filter((l) => !l.startsWith('RET ')), [line], method);
  }
});

test('failures are rejections, and bad parameters send nothing', async () => {
  const { link } = linked();
  const failed = [
    ['shell.trash', { path: '/gone' }, { ok: false, error: 'No such file' }, 'failed', /shell.trash: No such file/],
    ['login.set', { enabled: true }, { status: 'disabled', ok: false, error: 'cannot create x' }, 'failed', /cannot create x/],
  ];
  for (const [method, params, got, code, message] of failed) {
    const r = await pageCall(link, method, params, got);
    assert.strictEqual(r.ok, false, method);
    assert.strictEqual(r.value.code, code, method);
    assert.match(r.value.message, message);
  }
  const bad = [
    ['hotkey.register', { id: 'a\tb', combo: 'cmd+k' }],
    ['hotkey.register', { id: 'a', combo: 'cmd+k\nQUIT' }],
    ['hotkey.register', { id: 'a' }],
    ['hotkey.unregister', { id: 'a\nb' }],
    ['app.keystroke', { combo: 'v\nQUIT' }],
    ['perm.check', { name: 'camera\r' }],
    ['shell.open', {}],
    ['win.dragOut', { files: [] }],
    ['win.dragOut', { files: ['/a', 5] }],
  ];
  for (const [method, params] of bad) {
    const r = await pageCall(link, method, params);
    assert.strictEqual(r.ok, false, method);
    assert.strictEqual(r.value.code, 'bad-request', method);
    assert.deepStrictEqual(r.lines, [], method);
  }
});
