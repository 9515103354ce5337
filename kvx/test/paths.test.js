'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { appIdFor, appPaths } = require('../lib/paths');
const { Backend } = require('../lib/backend');

function tmp() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-paths-'));
}

test('the app id is app.json\'s when valid, else made from the name as the launcher makes it', () => {
  const cases = [
    ['org.example.Notes', 'Notes', 'org.example.Notes'],
    ['', 'My Notes!', 'app.kivo.My_Notes_'],
    ['not an id', 'Notes', 'app.kivo.Notes'],
    ['org.1bad', 'Notes', 'app.kivo.Notes'],
    ['single', '2048', 'app.kivo.app2048'],
    [undefined, '', 'app.kivo.app'],
  ];
  for (const [id, name, want] of cases) assert.strictEqual(appIdFor(id, name), want, `${id} / ${name}`);
});

test('folders follow the XDG variables, with the app id for the app\'s own', () => {
  const home = tmp();
  const env = {
    HOME: home, XDG_DATA_HOME: '/x/data', XDG_CACHE_HOME: '/x/cache', XDG_STATE_HOME: '/x/state',
    XDG_CONFIG_HOME: path.join(home, 'cfg'), TMPDIR: '/x/tmp',
  };
  assert.deepStrictEqual(appPaths('org.ex.App', env), {
    home, data: '/x/data/org.ex.App', cache: '/x/cache/org.ex.App', logs: '/x/state/org.ex.App/logs',
    temp: '/x/tmp', downloads: path.join(home, 'Downloads'), desktop: path.join(home, 'Desktop'),
    documents: path.join(home, 'Documents'),
  });
  // Unset or relative variables fall back to the defaults under HOME.
  assert.deepStrictEqual(appPaths('org.ex.App', { HOME: home, XDG_DATA_HOME: 'relative' }), {
    ...appPaths('org.ex.App', { HOME: home }),
  });
  const d = appPaths('org.ex.App', { HOME: home });
  assert.strictEqual(d.data, path.join(home, '.local/share/org.ex.App'));
  assert.strictEqual(d.cache, path.join(home, '.cache/org.ex.App'));
  assert.strictEqual(d.logs, path.join(home, '.local/state/org.ex.App/logs'));
});

test('the user\'s folders come from xdg-user-dirs where present', () => {
  const home = tmp();
  fs.mkdirSync(path.join(home, '.config'));
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), [
    '# This file is written by xdg-user-dirs-update',
    'XDG_DESKTOP_DIR="$HOME/Schreibtisch"',
    'XDG_DOWNLOAD_DIR="/srv/dl/with \\"quote\\""',
    'XDG_DOCUMENTS_DIR="$HOME/"',
    'XDG_MUSIC_DIR="relative/ignored"',
    '',
  ].join('\n'));
  const d = appPaths('a.b', { HOME: home });
  assert.strictEqual(d.desktop, path.join(home, 'Schreibtisch'));
  assert.strictEqual(d.downloads, '/srv/dl/with "quote"');
  assert.strictEqual(d.documents, home, 'a disabled folder is the home folder');
});

test('app.paths and app.info give the folders, making the app\'s own on first use', async () => {
  const root = tmp();
  const env = { HOME: root, XDG_DATA_HOME: path.join(root, 'd'), XDG_CACHE_HOME: path.join(root, 'c'), XDG_STATE_HOME: path.join(root, 's') };
  const paths = appPaths('org.ex.Paths', env);
  const app = new Backend({ trace: '', log: () => {}, info: { name: 'P', id: 'org.ex.Paths' }, paths });
  assert.strictEqual(app.info.id, 'org.ex.Paths');
  assert.ok(!fs.existsSync(paths.data));
  assert.strictEqual(app.info.dataDir, paths.data);
  assert.ok(fs.statSync(paths.data).isDirectory());
  assert.ok(!fs.existsSync(paths.cache), 'only what is used is made');
  const got = app.paths();
  assert.deepStrictEqual(got, paths);
  for (const k of ['data', 'cache', 'logs']) assert.ok(fs.statSync(got[k]).isDirectory(), k);
  assert.strictEqual(fs.statSync(got.logs).mode & 0o777, 0o700);
  // The backend's store lives in the data folder, beside the launcher's web data.
  await app.store.set('k', 1);
  assert.ok(fs.existsSync(path.join(paths.data, 'store.json')));
});
