'use strict';
const test = require('node:test');
const assert = require('node:assert');
const c = require('../lib/commands');

test('menu bar blocks: menus, roles, submenus, flags', () => {
  const lines = c.menuBlock([
    { title: 'File', items: [
      { id: 'new', label: 'New', key: 'ctrl+n' },
      { separator: true },
      { id: 'recent', label: 'Recent', submenu: [{ id: 'r1', label: 'One', checked: true }] },
      { id: 'off', label: 'Off', enabled: false },
    ] },
    { role: 'edit', nostd: true, items: [{ role: 'copy' }] },
  ], 'prefs');
  assert.deepStrictEqual(lines, [
    'MENUBEGIN@prefs',
    'MENU File',
    'ITEM new\tNew\tctrl+n\t',
    'SEP',
    'SUB recent\tRecent',
    'ITEM r1\tOne\t\tc',
    'SUBEND',
    'ITEM off\tOff\t\td',
    'MENUROLE edit\tnostd',
    'ROLEITEM copy',
    'MENUEND',
  ]);
  assert.strictEqual(c.menuBlock([])[0], 'MENUBEGIN');
});

test('labels with tabs or line breaks cannot add fields or lines', () => {
  const lines = c.menuBlock([{ title: 'A\nB', items: [{ id: 'x\ty', label: 'l\r\nm' }] }]);
  for (const l of lines) assert.ok(!/[\r\n]/.test(l), l);
  assert.strictEqual(lines[2], 'ITEM x y\tl  m\t\t');
});

test('tray and context blocks', () => {
  assert.deepStrictEqual(c.trayBlock({ title: 'T', icon: '/i.png', tooltip: 'tip', primaryAction: true,
    menu: [{ id: 'a' }] }), ['TRAYBEGIN T\t/i.png\t1\ttip\t1', 'ITEM a\ta\t\t', 'TRAYEND']);
  assert.strictEqual(c.trayBlock({ template: false })[0], 'TRAYBEGIN \t\t0\t\t0');
  assert.deepStrictEqual(c.ctxBlock(null), ['CTXCLEAR']);
  assert.deepStrictEqual(c.ctxBlock([{ id: 'x', label: 'X' }]), ['CTXBEGIN', 'ITEM x\tX\t\t', 'CTXEND']);
});

test('window open lines put each option at its position', () => {
  assert.strictEqual(c.winopenLine('notes', '/a/n.html', {}), 'WINOPEN notes\t/a/n.html');
  const l = c.winopenLine('n', '/p', { title: 'T', width: 500, height: 300, frame: false,
    x: 0, y: 10, windowControlsPos: { x: 12, y: 8 }, parent: 'main' });
  assert.deepStrictEqual(l.slice('WINOPEN '.length).split('\t'),
    ['n', '/p', 'T', '500x300', '0', '', '', '', '', '', '0', '10', '', '12,8', 'main']);
  assert.throws(() => c.winopenLine('bad id', '/p'), /bad window id/);
  assert.throws(() => c.winopenLine("x'y", '/p'), /bad window id/);
});

test('chrome lines leave unset settings empty and skip the unread field', () => {
  assert.strictEqual(c.chromeLine('main', { frame: false }), 'CHROME@main 0\t\t\t\t\t\t\t');
  assert.strictEqual(c.chromeLine('w', { transparent: true, vibrancy: 'sidebar', windowControls: ['close'],
    windowControlsPos: 'default' }), 'CHROME@w \tclose\t1\tsidebar\t\t\t\tdefault');
});

test('window operations and item updates', () => {
  const op = (m, p = {}) => c.WINOPS[m](p);
  assert.strictEqual(op('win.setAlwaysOnTop', { enabled: true }), 'ontop 1');
  assert.strictEqual(op('win.setMinSize', { width: 400.7, height: '300' }), 'minsize 400x300');
  assert.strictEqual(op('win.setPosition', { x: -5, y: 20 }), 'pos -5 20');
  assert.strictEqual(op('win.setLevel', { level: 'float ing\n' }), 'level floating');
  assert.strictEqual(op('win.hide'), 'hidewin');
  assert.strictEqual(op('win.show', { focus: false }), 'show 0');
  assert.strictEqual(c.menuUpdLine('', 'a', { checked: true }), 'MENUUPD a\t\t1\t');
  assert.strictEqual(c.menuUpdLine('notes', 'a', { label: 'L', enabled: false }), 'MENUUPD@notes a\tL\t\t0');
});
