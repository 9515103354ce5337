'use strict';
const test = require('node:test');
const assert = require('node:assert');
const system = require('../lib/system');

function probe({ env = {}, path = [], plugins = [], bus = [], files = [] } = {}) {
  return {
    env,
    onPath: (c) => path.includes(c),
    gstPlugin: (n) => plugins.includes(n),
    busName: (n) => bus.includes(n),
    exists: (p) => files.includes(p),
  };
}

test('requirements report what is missing and the apt command for it', () => {
  const bare = probe({ env: { WAYLAND_DISPLAY: 'wayland-0', XDG_CURRENT_DESKTOP: 'GNOME' } });
  const list = system.requirements(null, { probe: bare });
  assert.deepStrictEqual(list.map((e) => e.id).sort(), Object.keys(system.CHECKS).sort());
  for (const e of list) {
    assert.deepStrictEqual(Object.keys(e), ['id', 'ok', 'feature', 'detail', 'install']);
    // File search needs nothing beyond the launcher.
    assert.strictEqual(e.ok, e.id === 'spotlight.index', e.id);
    if (e.install) {
      assert.strictEqual(e.install.manager, 'apt');
      assert.strictEqual(e.install.command, `sudo apt install ${e.install.packages.join(' ')}`);
    }
  }
  const by = Object.fromEntries(list.map((e) => [e.id, e]));
  assert.deepStrictEqual(by['media.h264'].install.packages, ['gstreamer1.0-libav']);
  assert.deepStrictEqual(by.tray.install.packages, ['gnome-shell-extension-appindicator']);
  assert.strictEqual(by.windowPosition.install, null);
});

test('requirements are met by what is installed and running', () => {
  const full = probe({
    env: { DISPLAY: ':0', XDG_SESSION_TYPE: 'x11', XDG_RUNTIME_DIR: '/run/user/1' },
    path: ['espeak-ng', 'tracker3', 'parec'],
    plugins: ['libav', 'mpg123'],
    bus: ['org.kde.StatusNotifierWatcher', 'org.freedesktop.Notifications'],
    files: ['/run/user/1/pulse/native'],
  });
  const list = system.requirements(['media.aac', 'audioTap', 'tray', 'windowPosition', 'nope'], { probe: full });
  assert.deepStrictEqual(list.map((e) => [e.id, e.ok]),
    [['media.aac', true], ['audioTap', true], ['tray', true], ['windowPosition', true], ['nope', false]]);
  const caps = system.capabilities(full);
  assert.strictEqual(caps.os, 'linux');
  assert.strictEqual(caps.notifications, true);
  for (const [k, v] of Object.entries(caps)) if (k !== 'os') assert.strictEqual(typeof v, 'boolean', k);
});

test('audio capture needs a sound server, not its command-line tools', () => {
  const r = system.requirements(['audioTap'], { probe: probe({ path: ['parec'] }) })[0];
  assert.strictEqual(r.ok, false);
  assert.match(r.detail, /sound server/);
  const server = probe({ env: { XDG_RUNTIME_DIR: '/run/user/1' }, files: ['/run/user/1/pulse/native'] });
  assert.strictEqual(system.requirements(['audioTap'], { probe: server })[0].ok, true);
  const pipewire = probe({ env: { XDG_RUNTIME_DIR: '/r' }, files: ['/r/pipewire-0'] });
  assert.strictEqual(system.requirements(['audioTap'], { probe: pipewire })[0].ok, true);
});

test('system info describes this machine', () => {
  const i = system.info(probe({ env: { DISPLAY: ':1', XDG_CURRENT_DESKTOP: 'XFCE' } }));
  assert.deepStrictEqual(i, { os: 'linux', arch: i.arch, session: 'x11', desktop: 'XFCE' });
  assert.ok(['x86_64', 'arm64'].includes(i.arch) || i.arch === process.arch);
});
