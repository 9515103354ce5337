'use strict';
// What an app author relies on, with the real launcher: settings that
// outlive the app, requests made by the backend for a page, menu choices
// that reach the window they were made in, and calls that say plainly when
// the launcher cannot do what they ask.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const h = require('./helpers');

const skip = h.skipReason() || false;

test('settings written by a page are there after a restart', { skip, timeout: 120000 }, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-store-e2e-'));
  const extraEnv = { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_STATE_HOME: path.join(home, 'state') };
  const values = { text: 'first line\nsecond "line" ✓', list: [1, 2, { three: null }], flag: false };

  const first = await h.startApp({ extraEnv });
  for (const [k, v] of Object.entries(values)) {
    assert.deepStrictEqual(await first.run('main', `kivo.store.set(${JSON.stringify(k)}, ${JSON.stringify(v)})`), { ok: true, value: null }, k);
  }
  assert.deepStrictEqual(await first.run('main', "kivo.store.set('gone', 1).then(() => kivo.store.delete('gone'))"), { ok: true, value: null });
  const paths = (await first.run('main', 'kivo.app.paths()')).value;
  assert.strictEqual(paths.data, path.join(extraEnv.XDG_DATA_HOME, 'app.kivo.kvx_e2e'));
  first.backend.eval('main', 'kivo.quit()');
  assert.strictEqual(await first.exited, 0);
  assert.ok(fs.existsSync(path.join(paths.data, 'store.json')));

  const second = await h.startApp({ extraEnv });
  try {
    assert.deepStrictEqual(await second.run('main', 'kivo.store.all()'), { ok: true, value: values });
    assert.deepStrictEqual(await second.run('main', "kivo.store.get('text')"), { ok: true, value: values.text });
    assert.deepStrictEqual(await second.run('main', "kivo.store.get('gone')"), { ok: true, value: null });
  } finally {
    second.backend.quit();
    await second.exited;
  }
});

test('kivo.fetch from a page, made by the backend', { skip, timeout: 120000 }, async (t) => {
  const bytes = crypto.randomBytes(300000);
  const server = http.createServer((req, res) => {
    if (req.url === '/bytes') return res.end(bytes);
    if (req.url === '/moved') { res.writeHead(301, { location: '/hello' }); return res.end(); }
    if (req.url === '/hello') {
      // No CORS headers: the page's own fetch could not read this.
      res.writeHead(200, { 'content-type': 'text/plain', 'x-from': 'loopback' });
      return res.end('hello from 127.0.0.1');
    }
    if (req.url === '/post') {
      const parts = [];
      req.on('data', (d) => parts.push(d));
      return req.on('end', () => res.end(`${req.method} ${Buffer.concat(parts).toString()}`));
    }
    res.writeHead(404);
    return res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const app = await h.startApp();
  t.after(async () => {
    app.backend.quit();
    await app.exited;
    server.closeAllConnections();
    server.close();
  });
  const { run } = app;
  const sha = crypto.createHash('sha256').update(bytes).digest('hex');
  const digest = "(r) => r.arrayBuffer().then((b) => crypto.subtle.digest('SHA-256', b)).then((d) => Array.from(new Uint8Array(d), (x) => x.toString(16).padStart(2, '0')).join(''))";
  const cases = [
    ['text, headers, final URL after a redirect',
      `kivo.fetch('${base}/moved').then(async (r) => ({ status: r.status, text: await r.text(), from: r.headers.get('x-from'), url: r.url, redirected: r.redirected }))`,
      { status: 200, text: 'hello from 127.0.0.1', from: 'loopback', url: `${base}/hello`, redirected: true }],
    ['a binary body, byte for byte', `kivo.fetch('${base}/bytes').then(${digest})`, sha],
    ['a binary body read as a stream', `kivo.fetch('${base}/bytes', { stream: true }).then(${digest})`, sha],
    ['a request body', `kivo.fetch('${base}/post', { method: 'POST', body: new URLSearchParams({ a: '1', b: 'x y' }) }).then((r) => r.text())`,
      'POST a=1&b=x+y'],
    ['a URL that is not http or https', "kivo.fetch('file:///etc/hostname').then(() => 'fetched', (e) => e.code)", 'bad-request'],
  ];
  for (const [what, expr, want] of cases) {
    assert.deepStrictEqual(await run('main', expr), { ok: true, value: want }, what);
  }
});

function xdotool(display, ...args) {
  // Bounded: without a window manager some of its waits never end.
  return execFileSync('xdotool', args, { stdio: ['ignore', 'pipe', 'ignore'], timeout: 10000, env: { ...process.env, DISPLAY: display } })
    .toString().trim();
}

test('a menu choice reaches the pages of the focused window only', {
  skip: skip || (!fs.existsSync('/usr/bin/xdotool') && 'needs xdotool'), timeout: 120000,
}, async (t) => {
  const screen = await h.privateDisplay();
  if (!screen) return t.skip('needs Xvfb');
  const x = (...args) => xdotool(screen.display, ...args);
  const app = await h.startApp({ extraEnv: { DISPLAY: screen.display } });
  t.after(async () => { app.backend.quit(); await app.exited; await screen.stop(); });
  const { run, backend } = app;
  assert.deepStrictEqual(await run('main', "kivo.win.open('second', { url: 'index.html', title: 'Second', width: 400, height: 300 })"), { ok: true, value: null });
  assert.ok(await h.pollUntil(() => app.hello.some((x) => x.win === 'second')));
  const listen = '(window.__menus = [], kivo.menu.on((id) => window.__menus.push(id)), true)';
  for (const win of ['main', 'second']) assert.deepStrictEqual(await run(win, listen), { ok: true, value: true });
  backend.setMenu([{ title: 'File', items: [{ id: 'doc.save', label: 'Save', key: 'ctrl+s' }] }]);
  const told = [];
  backend.on('MENU', (d) => told.push(d));

  // Each window in turn takes the focus (the launcher reports it) and the
  // user presses the item's shortcut there.
  const rounds = [['kvx e2e', 'main'], ['Second', 'second'], ['kvx e2e', 'main']];
  const want = { main: [], second: [] };
  for (const [title, win] of rounds) {
    // Picked by exact title: the search also matches on the window class.
    const wid = await h.pollUntil(() => {
      try {
        return x('search', '--onlyvisible', '--pid', String(app.launcher.pid), '--name', '.').split('\n')
          .find((id) => x('getwindowname', id) === title);
      } catch { return ''; }
    });
    assert.ok(wid, `the ${win} window is on the screen`);
    x('windowfocus', '--sync', wid);
    assert.ok(await h.pollUntil(() => backend.focusedWin === win), `the launcher reported ${win} focused`);
    const before = told.length;
    x('key', 'ctrl+s');
    assert.ok(await h.pollUntil(() => told.length === before + 1), 'the choice came back from the launcher');
    assert.deepStrictEqual(told.at(-1), { id: 'doc.save', win });
    want[win].push('doc.save');
    assert.ok(await h.pollUntil(async () => (await run(win, 'window.__menus')).value.length === want[win].length),
      `the ${win} page heard of it`);
    for (const w of ['main', 'second']) {
      assert.deepStrictEqual((await run(w, 'window.__menus')).value, want[w], `after the choice in ${win}, ${w}`);
    }
  }
});

test('calls the launcher cannot carry out yet reject at once as unsupported', { skip, timeout: 120000 }, async (t) => {
  const app = await h.startApp();
  t.after(async () => { app.backend.quit(); await app.exited; });
  const cases = [
    ['kivo.audio.sampler.load("kick", "/tmp/kick.wav")', 'sampler.load'],
    ['kivo.app.mouseTracking.start()', 'app.mouseTracking.start'],
  ];
  for (const [expr, method] of cases) {
    const r = await app.run('main', expr);
    assert.strictEqual(r.ok, false, expr);
    assert.strictEqual(r.value.code, 'unsupported', expr);
    assert.ok(r.value.message.startsWith(method), r.value.message);
  }
});
