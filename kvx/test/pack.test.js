'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { loadApp } = require('../lib/appconfig');

const REPO = path.resolve(__dirname, '..', '..');
const PACK = path.join(REPO, 'tools', 'kivo-pack');
const { infoKeys, plist, desktopArg } = require(PACK);

function tmp() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-pack-'));
}

function appFolder(dir, desc) {
  fs.mkdirSync(path.join(dir, 'frontend'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'frontend', 'index.html'), '<p>hi</p>');
  fs.writeFileSync(path.join(dir, 'entry.js'), 'module.exports = () => {};');
  fs.writeFileSync(path.join(dir, 'app.json'), JSON.stringify(desc));
  return dir;
}

test('app descriptions become the bundle keys the launcher reads', () => {
  const dir = appFolder(tmp(), {
    name: 'Tour & <Co>', id: 'org.x.Tour', version: '2.1', window: { width: 700, height: 500 },
    chrome: { frame: false, vibrancy: 'sidebar' }, windowless: true, activation: 'accessory',
    debug: true, popups: 'window', mediaOrigins: ['https://a.example', 'https://b.example'],
  });
  // "debug" reaches the bundle only when packed with --debug.
  const keys = Object.fromEntries(infoKeys(loadApp(dir), { debug: true }));
  assert.deepStrictEqual(keys, {
    CFBundleName: 'Tour & <Co>', CFBundleIdentifier: 'org.x.Tour', CFBundleVersion: '2.1',
    CFBundleShortVersionString: '2.1', CFBundleExecutable: 'kivo-launcher', KivojsWindowSize: '700x500',
    KivojsChrome: '0\t\t\tsidebar', KivojsNoMainWindow: true, KivojsActivation: 'accessory',
    KivojsDebug: '1', KivojsPopups: 'window', KivojsMediaOrigins: 'proxy https://a.example\nproxy https://b.example',
  });
  const shipped = Object.fromEntries(infoKeys(loadApp(dir)));
  assert.ok(!('KivojsDebug' in shipped));
  assert.deepStrictEqual(Object.keys(shipped), Object.keys(keys).filter((k) => k !== 'KivojsDebug'));
  const xml = plist(infoKeys(loadApp(dir)));
  assert.match(xml, /<string>Tour &amp; &lt;Co&gt;<\/string>/);
  assert.match(xml, /<key>KivojsNoMainWindow<\/key>\n {2}<true\/>/);
});

test('the language model\'s settings reach the bundle, the model relative to the app folder', () => {
  const dir = appFolder(tmp(), { name: 'A', ai: { model: 'models/m.gguf', maxTokens: 64 } });
  const keys = Object.fromEntries(infoKeys(loadApp(dir)));
  assert.strictEqual(keys.KivojsAiModel, 'models/m.gguf');
  assert.strictEqual(keys.KivojsAiMaxTokens, '64');
  assert.ok(!('KivojsAiEngine' in keys));
  const server = Object.fromEntries(infoKeys(loadApp(appFolder(tmp(), { ai: { engine: 'http://127.0.0.1:8080' } }))));
  assert.strictEqual(server.KivojsAiEngine, 'http://127.0.0.1:8080');
});

test('desktop entries quote the executable path', () => {
  assert.strictEqual(desktopArg('/a b/$x "q"/100%'), '"/a b/\\$x \\"q\\"/100%%"');
});

test('packing lays out the bundle', () => {
  const out = tmp();
  const launcherDir = tmp();
  fs.writeFileSync(path.join(launcherDir, 'kivo-launcher'), '#!/bin/sh\n');
  fs.mkdirSync(path.join(launcherDir, 'webext'));
  fs.writeFileSync(path.join(launcherDir, 'webext', 'libkivo-webext.so'), '');
  const dir = appFolder(tmp(), { name: 'Tour', id: 'org.x.Tour', icon: 'i.png', fileTypes: ['text/plain'] });
  fs.writeFileSync(path.join(dir, 'inject.js'), '1');
  fs.writeFileSync(path.join(dir, '.secret'), 'x');
  const printed = execFileSync(process.execPath, [PACK, dir, '--out', out, '--launcher',
    path.join(launcherDir, 'kivo-launcher')]).toString().trim().split('\n');
  const bundle = path.join(out, 'Tour.app');
  assert.deepStrictEqual(printed, [bundle, path.join(out, 'org.x.Tour.desktop')]);
  for (const f of ['Contents/Info.plist', 'Contents/MacOS/kivo-launcher', 'Contents/MacOS/kvx',
    'Contents/MacOS/webext/libkivo-webext.so', 'Contents/Resources/app/entry.js',
    'Contents/Resources/app/inject.js', 'Contents/Resources/app/frontend/index.html',
    'Contents/Resources/kvx/bin/kvx', 'Contents/Resources/kvx/lib/backend.js']) {
    assert.ok(fs.existsSync(path.join(bundle, f)), f);
  }
  assert.ok(!fs.existsSync(path.join(bundle, 'Contents/Resources/app/.secret')));
  assert.ok(fs.statSync(path.join(bundle, 'Contents/MacOS/kvx')).mode & 0o100);
  const desktop = fs.readFileSync(printed[1], 'utf8');
  assert.match(desktop, new RegExp(`^Exec="${bundle}/Contents/MacOS/kivo-launcher" %F$`, 'm'));
  assert.match(desktop, /^MimeType=text\/plain;$/m);

  // Packing again replaces the bundle; a folder that is no bundle is left alone.
  execFileSync(process.execPath, [PACK, dir, '--out', out, '--launcher', path.join(launcherDir, 'kivo-launcher')]);
  fs.rmSync(bundle, { recursive: true });
  fs.mkdirSync(bundle);
  fs.writeFileSync(path.join(bundle, 'keep'), '');
  assert.throws(() => execFileSync(process.execPath, [PACK, dir, '--out', out, '--launcher',
    path.join(launcherDir, 'kivo-launcher')], { stdio: 'pipe' }));
  assert.ok(fs.existsSync(path.join(bundle, 'keep')));
});

test('a folder without entry.js is refused', () => {
  const dir = appFolder(tmp(), { name: 'X' });
  fs.unlinkSync(path.join(dir, 'entry.js'));
  assert.throws(() => execFileSync(process.execPath, [PACK, dir, '--out', tmp()], { stdio: 'pipe' }),
    (e) => /entry\.js: missing/.test(e.stderr.toString()));
});

function fakeLauncher() {
  const dir = tmp();
  fs.writeFileSync(path.join(dir, 'kivo-launcher'), '#!/bin/sh\n');
  fs.mkdirSync(path.join(dir, 'webext'));
  fs.writeFileSync(path.join(dir, 'webext', 'libkivo-webext.so'), '');
  return path.join(dir, 'kivo-launcher');
}

const packed = (dir, ...extra) => execFileSync(process.execPath, [PACK, dir, '--out', tmp(), '--launcher', fakeLauncher(), ...extra],
  { stdio: 'pipe' }).toString().trim().split('\n')[0];

test('an entry.js that does not parse is refused, naming the file and the fault', () => {
  const dir = appFolder(tmp(), { name: 'X' });
  fs.writeFileSync(path.join(dir, 'entry.js'), 'module.exports = function (app) {\n  app.on("hello", () => {\n};\n');
  assert.throws(() => packed(dir), (e) => {
    const err = e.stderr.toString();
    return err.includes(`${path.join(dir, 'entry.js')} does not parse`) && /SyntaxError/.test(err);
  });
});

test('a shipped bundle has no inspector unless packed with --debug', () => {
  const dir = appFolder(tmp(), { name: 'Dbg', debug: 'open' });
  const cases = [
    [[], undefined, false],
    [['--debug'], 'open', true],
  ];
  for (const [flags, debugInAppJson, inPlist] of cases) {
    const bundle = packed(dir, ...flags);
    const desc = JSON.parse(fs.readFileSync(path.join(bundle, 'Contents/Resources/app/app.json'), 'utf8'));
    assert.strictEqual(desc.debug, debugInAppJson, flags.join(' '));
    assert.strictEqual(desc.name, 'Dbg');
    const plistText = fs.readFileSync(path.join(bundle, 'Contents/Info.plist'), 'utf8');
    assert.strictEqual(plistText.includes('KivojsDebug'), inPlist, flags.join(' '));
  }
});

test('the packed kvx says why it cannot start when node is missing', () => {
  const bundle = packed(appFolder(tmp(), { name: 'NoNode' }));
  // A PATH with the shell's tools but no node.
  const bin = tmp();
  for (const tool of ['dirname', 'readlink']) {
    const real = execFileSync('sh', ['-c', `command -v ${tool}`]).toString().trim();
    fs.symlinkSync(real, path.join(bin, tool));
  }
  const r = require('child_process').spawnSync('/bin/sh', [path.join(bundle, 'Contents/MacOS/kvx'), 'run', 'x'],
    { env: { PATH: bin }, encoding: 'utf8' });
  assert.notStrictEqual(r.status, 0);
  assert.match(r.stderr, /needs Node\.js/);
});
