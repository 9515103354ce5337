'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { loadApp } = require('../lib/appconfig');
const { devEnv } = require('../lib/start');

function appWith(desc) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-start-'));
  fs.writeFileSync(path.join(dir, 'app.json'), JSON.stringify(desc));
  return { app: loadApp(dir), done: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// The launcher's web data and kvx's own files share the app's folder, so
// an app without a usable id gets the one kvx goes by.
test('development runs pass the app id for the launcher to keep its web data by', () => {
  const cases = [
    { desc: { id: 'com.example.notes' }, want: 'com.example.notes' },
    { desc: { name: 'Notes' }, want: 'app.kivo.Notes' },
    { desc: { name: 'Notes', id: '' }, want: 'app.kivo.Notes' },
    { desc: { name: 'Notes', id: 42 }, want: 'app.kivo.Notes' },
    { desc: { name: 'Notes', id: 'not an id' }, want: 'app.kivo.Notes' },
  ];
  for (const c of cases) {
    const { app, done } = appWith(c.desc);
    try {
      assert.strictEqual(devEnv(app, {}).KIVOJS_APP_ID, c.want, JSON.stringify(c.desc));
    } finally {
      done();
    }
  }
});

// The launcher reads media rules as "capability pattern" lines: an origin
// alone may use the media proxy, camera and microphone entries say so.
test('mediaOrigins reach the launcher as rule lines', () => {
  const cases = [
    { v: ['https://a.example', 'http://localhost:*'],
      want: 'proxy https://a.example\nproxy http://localhost:*' },
    { v: ['camera https://cam.example', 'microphone *', 'https://b.example'],
      want: 'camera https://cam.example\nmicrophone *\nproxy https://b.example' },
    { v: 'https://one.example', want: 'proxy https://one.example' },
    { v: [' https://x.example ', '', 'bad\nline'], want: 'proxy https://x.example' },
    { v: [], want: undefined },
    { v: undefined, want: undefined },
  ];
  for (const c of cases) {
    const { app, done } = appWith({ name: 'M', mediaOrigins: c.v });
    try {
      assert.strictEqual(devEnv(app, {}).KIVOJS_MEDIA_ORIGINS, c.want, JSON.stringify(c.v));
    } finally {
      done();
    }
  }
});
