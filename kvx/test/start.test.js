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
