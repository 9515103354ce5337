'use strict';
// kivo.fetch's backend side against a loopback HTTP server, through the
// page calls a page makes ("fetch", "fetch.pull", "fetch.cancel").
const test = require('node:test');
const assert = require('node:assert');
const http = require('http');
const crypto = require('crypto');
const { Backend } = require('../lib/backend');
const { FetchProxy } = require('../lib/fetchproxy');
const pageapi = require('../lib/pageapi');
const { FakeLink } = require('./fake_link');

const CHUNK = 1000;
const BINARY = crypto.randomBytes(70000);
// Every byte value, in both orders, so no byte is lost or re-encoded.
BINARY.set(Buffer.from(Array.from({ length: 256 }, (_, i) => i)), 0);
BINARY.set(Buffer.from(Array.from({ length: 256 }, (_, i) => 255 - i)), 256);

let server;
let base;
const closedUpstream = new Set();

test.before(async () => {
  server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const body = [];
    req.on('data', (d) => body.push(d));
    req.on('end', () => {
      switch (u.pathname) {
        case '/binary':
          res.writeHead(200, { 'content-type': 'application/octet-stream' });
          return res.end(BINARY);
        case '/chunks':
          res.writeHead(200, { 'content-type': 'text/plain' });
          res.write('a'.repeat(2500));
          return setImmediate(() => res.end('b'.repeat(1700)));
        case '/endless':
          // Sends one chunk and holds the request open until the client goes.
          res.writeHead(200, { 'content-type': 'text/plain' });
          res.write('first');
          res.on('close', () => closedUpstream.add(u.searchParams.get('n')));
          return undefined;
        case '/redirect':
          res.writeHead(302, { location: '/final' });
          return res.end('moved');
        case '/final':
          return res.end('arrived');
        case '/empty':
          res.writeHead(204, { 'x-note': 'none' });
          return res.end();
        case '/echo':
          res.writeHead(201, { 'content-type': 'application/json', 'set-cookie': ['a=1', 'b=2'] });
          return res.end(JSON.stringify({
            method: req.method, header: req.headers['x-kivo'] || null,
            body: Buffer.concat(body).toString('base64'),
          }));
        default:
          res.writeHead(404);
          return res.end('no');
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});
test.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));

// A page in window `win` calling the backend.
function page(win = 'main', origin = 'file://') {
  const link = new FakeLink();
  const app = new Backend({ trace: '', log: () => {}, info: { name: 'F' }, fetchProxy: new FetchProxy({ chunkMax: CHUNK, bodyMax: 100000 }) });
  pageapi.install(app);
  app.attach(link);
  let n = 0;
  const call = async (method, params, w = win) => {
    const id = `${w}:${++n}`;
    const reply = link.next((l) => l.startsWith(`RET ${id} `));
    link.feed(`CALL ${id} ${JSON.stringify([JSON.stringify({ method, params }), origin])}`);
    const [, status, value] = /^RET \S+ ([01]) (.*)$/.exec(await reply);
    return { ok: status === '0', value: JSON.parse(value) };
  };
  return { app, call };
}

test('a whole body arrives byte for byte, with the head', async () => {
  const { call } = page();
  const r = await call('fetch', { url: `${base}/binary`, id: 'f1', stream: false });
  assert.strictEqual(r.ok, true, JSON.stringify(r.value));
  assert.strictEqual(r.value.status, 200);
  assert.strictEqual(r.value.headers['content-type'], 'application/octet-stream');
  assert.strictEqual(r.value.url, `${base}/binary`);
  assert.strictEqual(r.value.redirected, false);
  assert.ok(Buffer.from(r.value.bodyB64, 'base64').equals(BINARY));
});

test('request bodies, methods and headers reach the server as sent', async () => {
  const { call } = page();
  const bytes = Buffer.from([0, 255, 10, 13, 128, 7]);
  const cases = [
    [{ method: 'POST', bodyText: 'héllo' }, { method: 'POST', body: Buffer.from('héllo').toString('base64') }],
    [{ method: 'PUT', bodyB64: bytes.toString('base64') }, { method: 'PUT', body: bytes.toString('base64') }],
    [{ headers: { 'X-Kivo': 'yes' } }, { method: 'GET', header: 'yes', body: '' }],
  ];
  for (const [req, want] of cases) {
    const r = await call('fetch', { url: `${base}/echo`, id: 'f1', stream: false, ...req });
    assert.strictEqual(r.ok, true, JSON.stringify(r.value));
    assert.strictEqual(r.value.status, 201);
    const got = JSON.parse(Buffer.from(r.value.bodyB64, 'base64').toString());
    for (const [k, v] of Object.entries(want)) assert.deepStrictEqual(got[k], v, `${JSON.stringify(req)}: ${k}`);
  }
  const r = await call('fetch', { url: `${base}/echo`, id: 'f1' });
  assert.strictEqual(r.value.headers['set-cookie'], 'a=1, b=2');
});

test('a streamed body comes in several pulls of at most one chunk, then done', async () => {
  const { call } = page();
  const head = await call('fetch', { url: `${base}/chunks`, id: 'f7', stream: true });
  assert.strictEqual(head.ok, true, JSON.stringify(head.value));
  assert.strictEqual(head.value.status, 200);
  assert.ok(!('bodyB64' in head.value));
  const parts = [];
  for (;;) {
    const r = await call('fetch.pull', { id: 'f7' });
    assert.strictEqual(r.ok, true, JSON.stringify(r.value));
    if (r.value.done) break;
    parts.push(Buffer.from(r.value.bodyB64, 'base64'));
  }
  assert.ok(parts.length >= 5, `${parts.length} pulls`);
  assert.ok(parts.every((p) => p.length <= CHUNK && p.length > 0));
  assert.strictEqual(Buffer.concat(parts).toString(), 'a'.repeat(2500) + 'b'.repeat(1700));
  // The finished fetch is gone.
  assert.strictEqual((await call('fetch.pull', { id: 'f7' })).ok, false);
});

test('streams of two windows with the same fetch id stay apart', async () => {
  const { call } = page();
  await call('fetch', { url: `${base}/chunks`, id: 'f1', stream: true }, 'main');
  await call('fetch', { url: `${base}/binary`, id: 'f1', stream: true }, 'notes');
  const a = await call('fetch.pull', { id: 'f1' }, 'main');
  const b = await call('fetch.pull', { id: 'f1' }, 'notes');
  assert.ok(Buffer.from(a.value.bodyB64, 'base64').toString().startsWith('aaa'));
  assert.ok(Buffer.from(b.value.bodyB64, 'base64').equals(BINARY.subarray(0, CHUNK)));
});

test('ending a stream ends the upstream request', async (t) => {
  const waysToEnd = [
    ['the page cancels', (call) => call('fetch.cancel', { id: 'f1' })],
    ['the page reloads', (call) => call('client.hello')],
    ['the window closes', (call, app) => app._line('WINCLOSED main')],
    ['the launcher goes away', (call, app) => app._closed()],
  ];
  let n = 0;
  for (const [name, end] of waysToEnd) {
    await t.test(name, async () => {
      const tag = String(++n);
      const { app, call } = page();
      const head = await call('fetch', { url: `${base}/endless?n=${tag}`, id: 'f1', stream: true });
      assert.strictEqual(head.ok, true);
      const first = await call('fetch.pull', { id: 'f1' });
      assert.strictEqual(Buffer.from(first.value.bodyB64, 'base64').toString(), 'first');
      assert.ok(!closedUpstream.has(tag));
      await end(call, app);
      while (!closedUpstream.has(tag)) await new Promise((r) => setTimeout(r, 10));
    });
  }
});

test('redirect modes', async () => {
  const { call } = page();
  const follow = await call('fetch', { url: `${base}/redirect`, id: 'f1' });
  assert.strictEqual(follow.value.status, 200);
  assert.strictEqual(follow.value.url, `${base}/final`);
  assert.strictEqual(follow.value.redirected, true);
  assert.strictEqual(Buffer.from(follow.value.bodyB64, 'base64').toString(), 'arrived');
  const manual = await call('fetch', { url: `${base}/redirect`, id: 'f2', redirect: 'manual' });
  assert.strictEqual(manual.value.status, 302);
  assert.strictEqual(manual.value.headers.location, '/final');
  assert.strictEqual(manual.value.redirected, false);
  const error = await call('fetch', { url: `${base}/redirect`, id: 'f3', redirect: 'error' });
  assert.strictEqual(error.ok, false);
  assert.match(error.value.message, /redirect/i);
});

test('204 comes without a body, streamed or not', async () => {
  const { app, call } = page();
  for (const stream of [false, true]) {
    const r = await call('fetch', { url: `${base}/empty`, id: 'f9', stream });
    assert.strictEqual(r.value.status, 204);
    assert.strictEqual(r.value.headers['x-note'], 'none');
    assert.ok(!r.value.bodyB64, 'no body');
  }
  assert.strictEqual(app.fetchProxy.streams.size, 0, 'nothing left to pull');
});

test('a streamed HEAD request ends at the first pull', async () => {
  const { app, call } = page();
  const head = await call('fetch', { url: `${base}/binary`, id: 'h1', method: 'HEAD', stream: true });
  assert.strictEqual(head.value.status, 200);
  assert.deepStrictEqual((await call('fetch.pull', { id: 'h1' })).value, { done: true });
  assert.strictEqual(app.fetchProxy.streams.size, 0);
});

test('refusals and upstream failures reject with a message', async () => {
  const { call } = page();
  const deadPort = await new Promise((resolve) => {
    const s = http.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  const cases = [
    [{ url: 'file:///etc/passwd' }, 'bad-request', /only http and https/],
    [{ url: 'not a url' }, 'bad-request', /not a URL/],
    [{ url: `${base}/final`, redirect: 'sideways' }, 'bad-request', /redirect/],
    [{ url: `http://127.0.0.1:${deadPort}/` }, 'fetch-failed', /ECONNREFUSED/],
    [{ url: `${base}/binary`, method: 'GET', bodyText: 'x' }, 'fetch-failed', /body/i],
    [{ url: `${base}/binary` }, 'too-large', /stream: true/, 'a body over the cap'],
  ];
  const small = page();
  small.app.fetchProxy.bodyMax = 1000;
  for (const [params, code, message, via] of cases) {
    const r = await (via ? small.call : call)('fetch', { id: 'f1', ...params });
    assert.strictEqual(r.ok, false, JSON.stringify(params));
    assert.strictEqual(r.value.code, code, JSON.stringify(r.value));
    assert.match(r.value.message, message);
  }
  const foreign = page('main', 'https://evil.example');
  const r = await foreign.call('fetch', { url: `${base}/final`, id: 'f1' });
  assert.strictEqual(r.value.code, 'forbidden');
});
