'use strict';
// Screenshots, text recognition, thumbnails, colour picks, previews and
// screen recording from a page, against a recording link.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { linkedPageApi: linked, pageCall } = require('./fake_link');
const pageapi = require('../lib/pageapi');
const system = require('../lib/system');

// The launcher commands a call wrote, query ids made alike.
async function imagingCall(link, method, params, got) {
  const r = await pageCall(link, method, params, got);
  const lines = r.lines.filter((l) => !l.startsWith('EVAL')).map((l) => l.replace(/^(\w+) \d+/, '$1 Q'));
  return { ...r, lines };
}

test('image and recording calls become one command each', async () => {
  const { link } = linked();
  const file = { ok: true, path: '/tmp/kivojs-x/s.png', width: 1280, height: 800 };
  const blocks = [{ text: 'Hi', confidence: 0.9, box: { x: 0, y: 0, width: 0.1, height: 0.05 } }];
  const cases = [
    // method, params, launcher's answer, command sent, call's result
    ['app.captureScreen', { screenId: 725 }, file, 'CAPTURE Q 725', { path: file.path, width: 1280, height: 800 }],
    ['app.captureScreen', {}, file, 'CAPTURE Q 0', { path: file.path, width: 1280, height: 800 }],
    ['app.captureScreen', { screenId: 'x\nQUIT' }, file, 'CAPTURE Q 0', { path: file.path, width: 1280, height: 800 }],
    ['macos.ocr', { path: '/a\tb.png' }, { ok: true, text: 'Hi', blocks }, 'OCR Q /a\\tb.png', { text: 'Hi', blocks }],
    ['app.thumbnail', { path: '/x y.pdf', size: 64 }, file, 'THUMB Q /x y.pdf\t64', { path: file.path, width: 1280, height: 800 }],
    ['app.thumbnail', { path: '/x.pdf' }, file, 'THUMB Q /x.pdf\t0', { path: file.path, width: 1280, height: 800 }],
    ['app.pickColor', {}, { ok: true, color: '#3a7bd5' }, 'PICKCOLOR Q', '#3a7bd5'],
    ['app.pickColor', {}, { ok: true, color: null }, 'PICKCOLOR Q', null],
    ['macos.quickLook', { paths: ['/a.png', '/b\tc.txt'] }, undefined, 'QUICKLOOK /a.png\t/b\\tc.txt', null],
    ['macos.quickLook', { paths: [] }, undefined, 'QUICKLOOK', null],
    ['macos.recorder.start', { screenId: 0, path: '/v "1".mp4' }, { ok: true, error: null }, 'RECORD Q start 0\t/v "1".mp4', null],
    ['macos.recorder.stop', {}, { ok: true, path: '/v.mp4', duration: 2.5, error: null }, 'RECORD Q stop', { path: '/v.mp4', duration: 2.5 }],
  ];
  for (const [method, params, got, line, want] of cases) {
    const r = await imagingCall(link, method, params, got);
    assert.strictEqual(r.ok, true, `${method}: ${JSON.stringify(r.value)}`);
    assert.deepStrictEqual(r.value, want, method);
    assert.deepStrictEqual(r.lines, [line], method);
  }
});

test('failures reject with the launcher\'s text; a path is required', async () => {
  const { link } = linked();
  const failed = [
    ['app.captureScreen', { screenId: 9 }, { ok: false, error: 'no such display' }, /app.captureScreen: no such display/],
    ['app.thumbnail', { path: '/gone' }, { ok: false, error: 'no such file: /gone' }, /no such file: \/gone/],
    ['macos.ocr', { path: '/t.txt' }, { ok: false, error: 'not an image: /t.txt' }, /not an image/],
    ['macos.recorder.start', { path: '/v.mp4' }, { ok: false, error: 'already recording' }, /already recording/],
    ['macos.recorder.stop', {}, { ok: false, error: 'not recording' }, /macos.recorder.stop: not recording/],
  ];
  for (const [method, params, got, message] of failed) {
    const r = await imagingCall(link, method, params, got);
    assert.strictEqual(r.ok, false, method);
    assert.strictEqual(r.value.code, 'failed', method);
    assert.match(r.value.message, message);
  }
  for (const method of ['macos.ocr', 'app.thumbnail']) {
    const r = await imagingCall(link, method, { path: '' });
    assert.strictEqual(r.ok, false, method);
    assert.strictEqual(r.value.code, 'bad-request', method);
    assert.deepStrictEqual(r.lines, [], method);
  }
});

test('a recording without a path goes to a dated file in the videos folder', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-home-'));
  const saved = { HOME: process.env.HOME, XDG_CONFIG_HOME: process.env.XDG_CONFIG_HOME };
  process.env.HOME = home;
  delete process.env.XDG_CONFIG_HOME;
  try {
    assert.strictEqual(pageapi.recordingsDir(home), path.join(home, 'Videos'));
    fs.mkdirSync(path.join(home, '.config'));
    fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_VIDEOS_DIR="$HOME/Filme"\n');
    assert.strictEqual(pageapi.recordingsDir(home), path.join(home, 'Filme'));
    assert.strictEqual(pageapi.recordingName(new Date(2026, 11, 18, 8, 5, 9)), 'Recording 2026-12-18 at 08.05.09.mp4');

    const { link } = linked();
    const r = await imagingCall(link, 'macos.recorder.start', { screenId: 3 }, { ok: true, error: null });
    assert.strictEqual(r.ok, true);
    assert.match(r.lines[0], /^RECORD Q start 3\t.*\/Filme\/Recording \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.mp4$/);
    assert.ok(fs.statSync(path.join(home, 'Filme')).isDirectory());
  } finally {
    for (const [k, v] of Object.entries(saved)) if (v === undefined) delete process.env[k]; else process.env[k] = v;
  }
});

test('text recognition and recording are requirements with their packages', () => {
  const probe = (over) => ({ env: {}, onPath: () => false, gstPlugin: () => false, busName: () => false,
    exists: () => false, ...over });
  const none = Object.fromEntries(system.requirements(['ocr', 'recording'], { probe: probe({}) }).map((e) => [e.id, e]));
  assert.strictEqual(none.ocr.ok, false);
  assert.deepStrictEqual(none.ocr.install.packages, ['tesseract-ocr-eng']);
  assert.strictEqual(none.recording.ok, false);
  assert.ok(none.recording.install.packages.includes('gstreamer1.0-plugins-ugly'));
  const all = probe({ env: { DISPLAY: ':0', XDG_SESSION_TYPE: 'x11' }, gstPlugin: () => true,
    exists: (p) => p === '/usr/share/tesseract-ocr/5/tessdata/eng.traineddata' });
  const ok = system.requirements(['ocr', 'recording'], { probe: all });
  assert.deepStrictEqual(ok.map((e) => e.ok), [true, true]);
  // On Wayland the recorder has no screen to read.
  const wayland = probe({ env: { WAYLAND_DISPLAY: 'wayland-0' }, gstPlugin: () => true });
  assert.strictEqual(system.requirements(['recording'], { probe: wayland })[0].ok, false);
});
