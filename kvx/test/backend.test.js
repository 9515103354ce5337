'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { EventEmitter } = require('events');
const { Backend } = require('../lib/backend');
const pageapi = require('../lib/pageapi');

// The launcher's end of the link: records what the backend writes.
class FakeLink extends EventEmitter {
  constructor() { super(); this.lines = []; this.waiters = []; }
  write(s) {
    for (const l of s.split('\n').slice(0, -1)) {
      this.lines.push(l);
      this.waiters = this.waiters.filter((w) => !w(l));
    }
  }
  end() { this.emit('close'); }
  feed(line) { this.emit('data', Buffer.from(line + '\n')); }
  next(pred) {
    const seen = this.lines.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => this.waiters.push((l) => (pred(l) ? (resolve(l), true) : false)));
  }
}

function linked(opts) {
  const link = new FakeLink();
  const app = new Backend({ trace: '', info: { name: 'T', version: '2.0.0', frontendDir: '/app/frontend' }, ...opts });
  pageapi.install(app);
  app.attach(link);
  return { app, link };
}

const call = (id, method, params, origin = 'file://') =>
  `CALL ${id} ${JSON.stringify([JSON.stringify({ method, params }), origin])}`;
const retFor = (link, id) => link.next((l) => l.startsWith(`RET ${id} `));
const parseRet = (line) => {
  const [, , flag, ...json] = line.split(' ');
  return { ok: flag === '0', value: JSON.parse(json.join(' ')) };
};

test('queries are matched to their GOT replies by id, in any order', async () => {
  const { app, link } = linked();
  const a = app.get('windows');
  const b = app.request((id) => `DLG q${id} alert\tHi`);
  assert.deepStrictEqual(link.lines, ['GET 1 windows', 'DLG q2 alert\tHi']);
  link.feed('GOT 2 {"ok":true}');
  link.feed('GOT 1 ["main","notes"]');
  link.feed('GOT 9 {"stray":true}');
  assert.deepStrictEqual(await a, ['main', 'notes']);
  assert.deepStrictEqual(await b, { ok: true });
});

test('a query without a reply times out, and the link ending fails the rest', async () => {
  const { app, link } = linked();
  await assert.rejects(app.get('battery', { timeout: 20 }), { code: 'timeout' });
  const pending = app.get('screens', { timeout: 60000 });
  link.end();
  await assert.rejects(pending, { code: 'closed' });
  await app.closed;
  assert.strictEqual(app.send('QUIT'), false);
});

test('commands with a line break are refused', () => {
  const { app } = linked();
  assert.throws(() => app.send('TITLE a\nQUIT'), TypeError);
});

test('page calls: results, own methods, errors, refusals', async () => {
  const { app, link } = linked();
  app.handle('sum', ({ a, b }) => a + b);
  app.handle('boom', () => { throw Object.assign(new Error('nope'), { code: 'denied' }); });
  const cases = [
    [call('main:1', 'sum', { a: 2, b: 3 }), { ok: true, value: 5 }],
    [call('main:2', 'boom'), { ok: false, value: { ok: false, code: 'denied', error: 'denied', message: 'nope' } }],
    [call('main:3', 'clip.read'), { ok: false, code: 'unsupported' }],
    [call('main:4', 'quit', undefined, 'https://evil.example'), { ok: false, code: 'forbidden' }],
    [`CALL main:5 ${JSON.stringify(['not json', 'file://'])}`, { ok: false, code: 'bad-request' }],
    [call('main:6', 'app.info'), { ok: true, value: { version: '2.0.0', kivojs: pageapi.KVX_VERSION, runtime: `node ${process.versions.node}` } }],
  ];
  for (const [line, want] of cases) {
    const id = line.split(' ')[1];
    link.feed(line);
    const got = parseRet(await retFor(link, id));
    assert.strictEqual(got.ok, want.ok, line);
    if ('value' in want) assert.deepStrictEqual(got.value, want.value, line);
    if (want.code) assert.strictEqual(got.value.code, want.code, line);
  }
  assert.ok(!link.lines.includes('QUIT'), 'a call from a foreign origin must not act');
});

test('calls from embedded frames are not carried out', async () => {
  const { app, link } = linked();
  let ran = false;
  app.handle('x', () => { ran = true; });
  link.feed(`CALL main:s1 ${JSON.stringify([JSON.stringify({ method: 'x' }), 'kivo:subframe', 'file://'])}`);
  await new Promise((r) => setTimeout(r, 20));
  assert.strictEqual(ran, false);
  assert.ok(!link.lines.some((l) => l.startsWith('RET')));
});

test('page calls become launcher commands', async () => {
  const { link } = linked();
  const cases = [
    ['win.setTitle', { title: 'New\ntitle' }, 'TITLE@main New title'],
    ['win.setSize', { width: 800, height: 500 }, 'SIZE@main 800 500'],
    ['win.setAlwaysOnTop', { enabled: true, id: 'notes' }, 'WINOP@notes ontop 1'],
    ['win.open', { id: 'notes', url: 'notes.html', title: 'N' }, 'WINOPEN notes\t/app/frontend/notes.html\tN'],
    ['win.close', { id: 'notes' }, 'WINCLOSE notes'],
    ['win.startResize', { edge: 'se' }, 'RESIZEWIN@main se'],
    ['win.menu.reset', {}, 'MENURESET@main'],
    ['tray.remove', undefined, 'TRAYREMOVE'],
    ['menu.setContext', { items: null }, 'CTXCLEAR'],
  ];
  let n = 0;
  for (const [method, params, line] of cases) {
    const id = `main:${++n}`;
    link.feed(call(id, method, params));
    assert.deepStrictEqual(parseRet(await retFor(link, id)), { ok: true, value: null }, method);
    assert.ok(link.lines.includes(line), `${method}: ${JSON.stringify(link.lines.slice(-3))}`);
  }
  link.feed(call('main:90', 'win.open', { id: 'x', url: '../../etc/passwd' }));
  assert.strictEqual(parseRet(await retFor(link, 'main:90')).value.code, 'bad-request');
  link.feed(call('main:91', 'win.open', { id: 'a b', url: 'x.html' }));
  assert.strictEqual(parseRet(await retFor(link, 'main:91')).ok, false);
});

test('closing the first window quits, unless it hides on close', async () => {
  const { link } = linked();
  link.feed(call('main:1', 'win.setHideOnClose', { enabled: true }));
  await retFor(link, 'main:1');
  link.feed(call('main:2', 'win.close', {}));
  await retFor(link, 'main:2');
  assert.deepStrictEqual(link.lines.filter((l) => !l.startsWith('RET')),
    ['WINOP@main hideonclose 1', 'WINOP@main hidewin']);
  link.feed(call('main:3', 'win.setHideOnClose', { enabled: false }));
  link.feed(call('main:4', 'win.close', {}));
  await link.next((l) => l === 'QUIT');
});

test('quit is answered before the launcher is told to quit', async () => {
  const { link } = linked();
  link.feed(call('main:1', 'quit'));
  await link.next((l) => l === 'QUIT');
  assert.ok(link.lines.indexOf('RET main:1 0 null') < link.lines.indexOf('QUIT'));
});

test('launcher queries that get no answer reject as unsupported', async () => {
  const { link } = linked();
  link.feed(call('main:1', 'win.getState'));
  const get = await link.next((l) => l.startsWith('GET '));
  assert.match(get, /^GET \d+ win:main$/);
  const got = parseRet(await retFor(link, 'main:1'));
  assert.strictEqual(got.ok, false);
  assert.strictEqual(got.value.code, 'unsupported');
  link.feed(call('main:2', 'menu.get', { id: 'a' }));
  const q = (await link.next((l) => l.startsWith('GET ') && l.endsWith('item:a'))).split(' ')[1];
  link.feed(`GOT ${q} {"exists":false}`);
  assert.deepStrictEqual(parseRet(await retFor(link, 'main:2')), { ok: true, value: { exists: false } });
});

test('a null answer from a launcher that does not know the key yet', async () => {
  const { link } = linked();
  const asked = new Set();
  const answer = async (callId, method, params, key, value) => {
    link.feed(call(callId, method, params));
    const get = await link.next((l) => l.startsWith('GET ') && l.endsWith(' ' + key) && !asked.has(l));
    asked.add(get);
    const q = get.split(' ')[1];
    link.feed(`GOT ${q} ${value}`);
    return parseRet(await retFor(link, callId));
  };
  // Keys that always have an answer: null means the launcher lacks them.
  for (const [n, method, key] of [[1, 'win.getState', 'win:main'], [2, 'app.screens', 'screens'],
    [3, 'app.mouse', 'mouse'], [4, 'system.locale', 'locale']]) {
    const got = await answer(`main:${n}`, method, {}, key, 'null');
    assert.strictEqual(got.ok, false, method);
    assert.strictEqual(got.value.code, 'unsupported', method);
  }
  // Another window may simply not exist.
  assert.deepStrictEqual(await answer('main:5', 'win.getState', { id: 'gone' }, 'win:gone', 'null'),
    { ok: true, value: null });
  // The window list falls back on the windows kvx knows of.
  const list = await answer('main:6', 'win.windows', {}, 'windows', 'null');
  assert.deepStrictEqual(list, { ok: true, value: ['main'] });
  assert.deepStrictEqual(await answer('main:7', 'win.windows', {}, 'windows', '["main","b"]'),
    { ok: true, value: ['main', 'b'] });
});

test('navigation and popup questions are answered inside the deadline', async () => {
  const { app, link } = linked();
  link.feed('NAVQ n1 main\thttps://example.com/\tmain');
  link.feed('NAVQ n2 main\tmailto:a@b.c\tmain');
  assert.strictEqual(await link.next((l) => l.startsWith('NAVR n1 ')), 'NAVR n1 allow');
  assert.strictEqual(await link.next((l) => l.startsWith('NAVR n2 ')), 'NAVR n2 deny');
  link.feed('POPUPQ p1 -\tmain\thttps://x.org/\texternal');
  assert.strictEqual(await link.next((l) => l.startsWith('POPUPR p1 ')), 'POPUPR p1 external');

  app.onNavigate(({ url }) => (url.startsWith('mailto:') ? 'external' : new Promise(() => {})));
  link.feed('NAVQ n3 main\tmailto:a@b.c\tmain');
  assert.strictEqual(await link.next((l) => l.startsWith('NAVR n3 ')), 'NAVR n3 external');
  // A handler that never answers: the default goes out before the launcher gives up.
  link.feed('NAVQ n4 notes\thttps://slow.example/\tmain');
  assert.strictEqual(await link.next((l) => l.startsWith('NAVR n4 ')), 'NAVR n4 allow');
});

test('launcher events reach subscribers and the pages', async () => {
  const { app, link } = linked();
  const seen = [];
  app.on('MENU', (d) => seen.push(['MENU', d]));
  app.on('WINSTATE', (d) => seen.push(['WINSTATE', d]));
  app.on('OPENFILES', (d) => seen.push(['OPENFILES', d]));
  link.feed('MENU file.new');
  link.feed('WINSTATE main {"fullscreen":false,"maximized":true,"minimized":false,"focused":true}');
  link.feed('OPENFILES ["/a b.txt"]');
  link.feed('SYS theme dark');
  assert.deepStrictEqual(seen, [
    ['MENU', { id: 'file.new' }],
    ['WINSTATE', { win: 'main', fullscreen: false, maximized: true, minimized: false, focused: true }],
    ['OPENFILES', { paths: ['/a b.txt'] }],
  ]);
  const evals = link.lines.filter((l) => l.startsWith('EVAL@'));
  assert.deepStrictEqual(evals.map((l) => l.slice(0, l.indexOf(' '))), ['EVAL@*', 'EVAL@main', 'EVAL@*', 'EVAL@*']);
  assert.match(evals[0], /"event":"menu","data":\{"id":"file.new"\}/);
  assert.match(evals[3], /"event":"theme","data":\{"dark":true\}/);
  assert.strictEqual(app.theme, true);
});

test('scripts pushed into pages travel escaped on one line', () => {
  const { app, link } = linked();
  app.eval('notes', 'a\n\tb\\');
  assert.strictEqual(link.lines.at(-1), 'EVAL@notes a\\n\\tb\\\\');
  app.emitToPage('main', 'x', { text: 'line1\nline2' });
  assert.ok(!/[\r\n]/.test(link.lines.at(-1)));
});
