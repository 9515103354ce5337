'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { FakeLink } = require('./fake_link');
const { Backend } = require('../lib/backend');
const pageapi = require('../lib/pageapi');
const launcher = require('../lib/launcher');

function linked(opts) {
  const link = new FakeLink();
  const app = new Backend({ trace: '', info: { name: 'T', version: '2.0.0', frontendDir: '/app/frontend' },
    log: () => {}, ...opts });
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
  // A launcher that also has dialogs, whose replies name the q id's digits.
  const { app, link } = linked({ launcherCommands: new Set([...launcher.COMMANDS, 'DLG']) });
  const a = app.get('item:file.open');
  const b = app.request((id) => `DLG q${id} alert\tHi`);
  assert.deepStrictEqual(link.lines, ['GET 1 item:file.open', 'DLG q2 alert\tHi']);
  link.feed('GOT 2 {"ok":true}');
  link.feed('GOT 1 ["main","notes"]');
  link.feed('GOT 9 {"stray":true}');
  assert.deepStrictEqual(await a, ['main', 'notes']);
  assert.deepStrictEqual(await b, { ok: true });
});

test('a query without a reply times out, and the link ending fails the rest', async () => {
  const { app, link } = linked();
  await assert.rejects(app.get('traypos', { timeout: 20 }), { code: 'timeout' });
  const pending = app.get('item:x', { timeout: 60000 });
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
    [call('main:3', 'sampler.load'), { ok: false, code: 'unsupported' }],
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
    // A query or fragment stays on the page, inside the app's folder.
    ['win.open', { id: 'doc', url: 'sub/doc.html?id=3&x=a%20b#top' }, 'WINOPEN doc\t/app/frontend/sub/doc.html?id=3&x=a%20b#top'],
    ['win.open', { id: 'frag', url: 'notes.html#/list' }, 'WINOPEN frag\t/app/frontend/notes.html#/list'],
    ['win.open', { id: 'file', url: 'file:///app/frontend/a%20b.html?q=1' }, 'WINOPEN file\t/app/frontend/a b.html?q=1'],
    ['win.close', { id: 'notes' }, 'WINCLOSE notes'],
    ['win.startResize', { edge: 'se' }, 'RESIZEWIN@main se'],
    ['win.menu.reset', {}, 'MENURESET@main'],
    ['tray.remove', undefined, 'TRAYREMOVE'],
    ['menu.setContext', { items: null }, 'CTXCLEAR'],
    // "id" names the item; the bar is the calling window's.
    ['win.menu.update', { id: 'save', enabled: false }, 'MENUUPD@main save\t\t\t0'],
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
  link.feed(call('main:92', 'win.open', { id: 'x', url: '../../etc/passwd?x=notes.html' }));
  assert.strictEqual(parseRet(await retFor(link, 'main:92')).value.code, 'bad-request');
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

test('queries and commands the launcher lacks fail at once, without a line sent', async () => {
  const { app, link } = linked();
  const cases = [
    ['GET of a key the launcher answers only with null', () => app.get('no-such-key')],
    ['a command the launcher drops', () => app.request((id) => `NOSUCH q${id}`)],
  ];
  for (const [what, run] of cases) {
    await assert.rejects(run(), { code: 'unsupported' }, what);
  }
  assert.deepStrictEqual(link.lines, []);
});

test('page methods on launcher queries: unanswered keys refused at once, answered ones relayed', async () => {
  // A launcher that answers only the menu keys.
  const { link } = linked({ queryKeys: [/^item:/, /^item@[^:]+:/, /^traypos$/] });
  const refused = [['win.getState', undefined], ['app.screens', undefined], ['app.mouse', undefined],
    ['system.locale', undefined], ['clip.read', undefined], ['system.battery', undefined]];
  let n = 0;
  for (const [method, params] of refused) {
    const id = `main:${++n}`;
    link.feed(call(id, method, params));
    const got = parseRet(await retFor(link, id));
    assert.strictEqual(got.ok, false, method);
    assert.strictEqual(got.value.code, 'unsupported', method);
    assert.match(got.value.message, new RegExp(method.replace('.', '\\.')), method);
  }
  assert.ok(!link.lines.some((l) => l.startsWith('GET ')), link.lines.join('\n'));
});

test('page methods on launcher queries relay the launcher\'s answer', async () => {
  const { link } = linked();
  const relayed = [
    ['menu.get', { id: 'a' }, 'item:a', { exists: false }, null],
    ['win.menu.get', { id: 'b' }, 'item@main:b', { exists: true, label: 'B', checked: false, enabled: true }, null],
    ['tray.position', undefined, 'traypos', null, null],
    ['win.getState', { id: 'prefs' }, 'win:prefs', { width: 3 }, null],
    ['app.screens', undefined, 'screens', [], null],
    ['app.mouse', undefined, 'mouse', { x: 1 }, null],
    ['app.frontmost', undefined, 'frontmost', null, null],
    ['system.locale', undefined, 'locale', { language: 'en' }, null],
    ['system.battery', undefined, 'battery', null, null],
    ['system.wifi', undefined, 'wifi', { ssid: 'x' }, null],
    // Plain numbers where the launcher answers an object.
    ['system.idleTime', undefined, 'idle', { seconds: 1.5 }, 1.5],
    ['clip.changeCount', undefined, 'clipboard:count', { changeCount: 7 }, 7],
    ['clip.read', undefined, 'clipboard', { kind: 'empty' }, null],
    ['macos.selectedText', undefined, 'selectedtext', 'hi', null],
    ['macos.otherWindows', undefined, 'otherwindows', [], null],
  ];
  let n = 0;
  for (const [method, params, key, reply, value] of relayed) {
    const id = `main:${++n}`;
    link.feed(call(id, method, params));
    const q = (await link.next((l) => l.startsWith('GET ') && l.endsWith(' ' + key))).split(' ')[1];
    link.feed(`GOT ${q} ${JSON.stringify(reply)}`);
    assert.deepStrictEqual(parseRet(await retFor(link, id)), { ok: true, value: value ?? reply }, method);
  }
});

test('clip.write escapes every field; clip.watch keeps one launcher watch for all pages', async () => {
  const { app, link } = linked();
  let n = 0;
  const send = async (win, method, params) => {
    const id = `${win}:${++n}`;
    link.feed(call(id, method, params));
    return parseRet(await retFor(link, id));
  };
  const sent = () => link.lines.filter((l) => l.startsWith('CLIP'));
  assert.deepStrictEqual(await send('main', 'clip.write', { text: 'a\tb\nc\\', html: '<b>', paths: ['/x y', 3, ''], color: '#fff' }),
    { ok: true, value: null });
  assert.deepStrictEqual(sent(), ['CLIPWRITE a\\tb\\nc\\\\\t<b>\t\t#fff\t/x y']);
  link.lines.length = 0;
  // onChange watches without an interval: 250 ms, never 0.
  await send('main', 'clip.watch', {});
  await send('second', 'clip.watch', { intervalMs: 100 });
  await send('main', 'clip.watch', { intervalMs: 500 });
  await send('second', 'clip.unwatch');
  // The pages that watch hear of changes; the others do not.
  link.feed('CLIPCHANGE 9 1');
  await link.next((l) => l.includes('clipboard-change'));
  const evals = link.lines.filter((l) => l.includes('clipboard-change'));
  assert.deepStrictEqual(evals.map((l) => l.split(' ')[0]), ['EVAL@main']);
  assert.match(evals[0], /"changeCount":9,"self":true/);
  // The last watching page loads another document.
  await send('main', 'client.hello');
  assert.deepStrictEqual(sent(), ['CLIPWATCH 250', 'CLIPWATCH 100', 'CLIPWATCH 500', 'CLIPWATCH 0']);
  // A closed window stops its watch too.
  link.lines.length = 0;
  await send('third', 'clip.watch', { intervalMs: 40 });
  link.feed('WINCLOSED third');
  await link.next((l) => l === 'CLIPWATCH 0');
  assert.deepStrictEqual(sent(), ['CLIPWATCH 40', 'CLIPWATCH 0']);
  assert.ok(app);
});

test('methods whose launcher command is missing reject at once and send nothing', async () => {
  const { link } = linked({ launcherCommands: new Set([...launcher.COMMANDS].filter((k) => k !== 'PRINT' && k !== 'NOTIFY')) });
  const cases = [
    ['notify', { title: 'T', body: 'B' }],
    ['win.print', undefined],
  ];
  let n = 0;
  for (const [method, params] of cases) {
    const id = `main:${++n}`;
    link.feed(call(id, method, params));
    const got = parseRet(await retFor(link, id));
    assert.strictEqual(got.ok, false, method);
    assert.strictEqual(got.value.code, 'unsupported', method);
    assert.ok(got.value.message.startsWith(method + ':'), got.value.message);
  }
  assert.deepStrictEqual(link.lines.filter((l) => !l.startsWith('RET ')), []);
});

test('a launcher that has a command gets its method carried out', async () => {
  const { link } = linked({ launcherCommands: new Set([...launcher.COMMANDS, 'NOTIFY']) });
  link.feed(call('main:1', 'notify', { title: 'T', body: 'B' }));
  assert.deepStrictEqual(parseRet(await retFor(link, 'main:1')), { ok: true, value: null });
  assert.ok(link.lines.some((l) => l.startsWith('NOTIFY ')));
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
  app.on('DROP', (d) => seen.push(['DROP', d]));
  link.feed('MENU file.new');
  link.feed('WINSTATE main {"fullscreen":false,"maximized":true,"minimized":false,"focused":true}');
  link.feed('OPENFILES ["/a b.txt"]');
  link.feed('SYS theme dark');
  link.feed('DROP ["/x/\\"q\\".txt","/y"]');
  assert.deepStrictEqual(seen, [
    ['MENU', { id: 'file.new', win: null }],
    ['WINSTATE', { win: 'main', fullscreen: false, maximized: true, minimized: false, focused: true }],
    ['OPENFILES', { paths: ['/a b.txt'] }],
    ['DROP', { paths: ['/x/"q".txt', '/y'] }],
  ]);
  const evals = link.lines.filter((l) => l.startsWith('EVAL@'));
  // No window has had the focus yet: the menu choice goes to the first window.
  assert.deepStrictEqual(evals.map((l) => l.slice(0, l.indexOf(' '))), ['EVAL@main', 'EVAL@main', 'EVAL@*', 'EVAL@*', 'EVAL@*']);
  assert.match(evals[0], /"event":"menu","data":\{"id":"file.new"/);
  assert.match(evals[3], /"event":"theme","data":\{"dark":true\}/);
  assert.match(evals[4], /"event":"drop","data":\{"paths":\["\/x\/\\\\"q\\\\".txt","\/y"\]\}/);
  assert.strictEqual(app.theme, true);
});

test('a menu choice goes to the window that has, or last had, the focus', () => {
  const { app, link } = linked();
  const seen = [];
  app.on('MENU', (d) => seen.push(d.win));
  const state = (win, focused) => `WINSTATE ${win} {"fullscreen":false,"maximized":false,"minimized":false,"focused":${focused}}`;
  // Events before each menu choice, the window the app is told of, and the
  // window whose pages hear of it.
  const cases = [
    [[], null, 'main'],
    [[state('a', true)], 'a', 'a'],
    [[state('a', false), state('b', true)], 'b', 'b'],
    // Opening a menu can take the focus from the window for a moment.
    [[state('b', false)], 'b', 'b'],
    [[state('a', true), 'WINCLOSED a'], null, 'main'],
  ];
  for (const [events, win, page] of cases) {
    for (const e of events) link.feed(e);
    const before = link.lines.length;
    link.feed('MENU doc.save');
    assert.strictEqual(seen.at(-1), win, JSON.stringify(events));
    const evals = link.lines.slice(before).filter((l) => l.startsWith('EVAL@'));
    assert.deepStrictEqual(evals.map((l) => l.slice(5, l.indexOf(' '))), [page], JSON.stringify(events));
    assert.match(evals[0], /"event":"menu","data":\{"id":"doc.save"/);
  }
});

test('scripts pushed into pages travel escaped on one line', () => {
  const { app, link } = linked();
  app.eval('notes', 'a\n\tb\\');
  assert.strictEqual(link.lines.at(-1), 'EVAL@notes a\\n\\tb\\\\');
  app.emitToPage('main', 'x', { text: 'line1\nline2' });
  assert.ok(!/[\r\n]/.test(link.lines.at(-1)));
});

test('updates: no feed means no update and nothing to install; a feed is not pretended to be read', async () => {
  const cases = [
    ['', 'update.check', { ok: true, value: { available: false, current: '2.0.0', latest: null, notes: null } }],
    ['', 'update.install', { ok: false, code: 'unsupported' }],
    ['https://example.invalid/feed.json', 'update.check', { ok: false, code: 'unsupported' }],
    ['https://example.invalid/feed.json', 'update.install', { ok: false, code: 'unsupported' }],
  ];
  for (const [updateFeed, method, want] of cases) {
    const { link } = linked({ info: { name: 'T', version: '2.0.0', updateFeed } });
    link.feed(call('main:1', method));
    const got = parseRet(await retFor(link, 'main:1'));
    assert.strictEqual(got.ok, want.ok, `${method} ${updateFeed}`);
    if ('value' in want) assert.deepStrictEqual(got.value, want.value);
    else assert.strictEqual(got.value.code, want.code);
    assert.ok(!link.lines.some((l) => !l.startsWith('RET ')), 'nothing sent to the launcher');
  }
});

test('dialogs and find are answered by the launcher, straight into the page', async () => {
  const { link } = linked();
  const cases = [
    ['dialog.openFile', { types: ['png', 'jpg'] }, 'DLG main:1 open\tpng,jpg'],
    ['dialog.openFiles', { types: 'txt' }, 'DLG main:2 openmulti\ttxt'],
    ['dialog.pickFolder', undefined, 'DLG main:3 dir'],
    ['dialog.saveFile', { name: 'a.txt' }, 'DLG main:4 save\t\ta.txt'],
    ['dialog.alert', { message: 'Hi' }, 'DLG main:5 alert\tHi'],
    // A line break would end the command: page text becomes one line.
    ['dialog.confirm', { message: 'Sure?', detail: 'a\nb\tc', ok: 'Yes', cancel: 'No' },
      'DLG main:6 confirm\tSure?\ta b c\tYes\tNo'],
    ['dialog.prompt', { message: 'Name?', value: 'Ann', cancel: 'Stop' }, 'DLG main:7 prompt\tName?\tAnn\t\tStop'],
    ['win.find', { term: 'apple\tpie', forward: false, matchCase: true }, 'FIND main:8 apple pie\t0\t1'],
    ['win.find', { term: 'apple' }, 'FIND main:9 apple\t1\t0'],
    ['win.stopFind', undefined, 'STOPFIND main:10'],
  ];
  let n = 0;
  for (const [method, params, line] of cases) {
    link.feed(call(`main:${++n}`, method, params));
    assert.strictEqual(await link.next((l) => l.startsWith('DLG ') || l.startsWith('FIND ') || l.startsWith('STOPFIND ')
      ? l.includes(`main:${n} `) || l === `STOPFIND main:${n}` : false), line, method);
  }
  // kvx itself answers none of them.
  await new Promise((r) => setImmediate(r));
  assert.deepStrictEqual(link.lines.filter((l) => l.startsWith('RET ')), []);
});

test('printToPDF waits for the launcher and settles the page with the path or the error', async () => {
  const { link } = linked();
  link.feed(call('notes:1', 'win.printToPDF', { path: '/tmp/a\tb.pdf' }));
  const pdf = await link.next((l) => l.startsWith('PDF@'));
  assert.match(pdf, /^PDF@notes \d+ \/tmp\/a\\tb\.pdf$/);
  link.feed(`GOT ${pdf.split(' ')[1]} {"ok":true,"path":"/tmp/a\\tb.pdf","error":null}`);
  assert.deepStrictEqual(parseRet(await retFor(link, 'notes:1')), { ok: true, value: { path: '/tmp/a\tb.pdf' } });

  link.feed(call('notes:2', 'win.printToPDF', { path: '/nowhere/x.pdf' }));
  const second = await link.next((l) => l.startsWith('PDF@') && l.endsWith('/nowhere/x.pdf'));
  link.feed(`GOT ${second.split(' ')[1]} {"ok":false,"error":"pdf write failed"}`);
  const failed = parseRet(await retFor(link, 'notes:2'));
  assert.strictEqual(failed.ok, false);
  assert.strictEqual(failed.value.message, 'pdf write failed');

  for (const path of ['relative.pdf', undefined, 42]) {
    link.feed(call('notes:3', 'win.printToPDF', { path }));
    const refused = parseRet(await retFor(link, 'notes:3'));
    assert.strictEqual(refused.value.code, 'bad-request', String(path));
    link.lines = link.lines.filter((l) => !l.startsWith('RET notes:3 '));
  }
});

test('app.reload reloads the pages; print goes to the calling window', async () => {
  const { app, link } = linked();
  app.reload();
  assert.strictEqual(link.lines.at(-1), 'RELOAD');
  link.feed(call('main:1', 'win.print'));
  link.feed(call('side:1', 'win.print'));
  await retFor(link, 'side:1');
  assert.ok(link.lines.includes('PRINT') && link.lines.includes('PRINT@side'));
});

test('audio tap: the launcher\'s reply as is, chunks to the windows that started it', async () => {
  const { link } = linked();
  link.feed(call('main:1', 'audioTap.start', { scope: 'app', interval: 50 }));
  const line = await link.next((l) => l.startsWith('AUDIOTAP '));
  assert.strictEqual(line, 'AUDIOTAP q1 app\t\t50');
  link.feed('GOT q1 {"ok":true,"sampleRate":48000,"channels":2}');
  assert.deepStrictEqual(parseRet(await retFor(link, 'main:1')),
    { ok: true, value: { ok: true, sampleRate: 48000, channels: 2 } });
  link.feed(call('notes:1', 'audioTap.start', {}));
  await link.next((l) => l === 'AUDIOTAP q2');
  link.feed('GOT q2 {"ok":false,"code":"failed","status":560947818}');
  assert.deepStrictEqual(parseRet(await retFor(link, 'notes:1')).value,
    { ok: false, code: 'failed', status: 560947818 });

  link.feed('AUDIOTAP AAE=\t48000\t2\t0\t12.5');
  const evals = link.lines.filter((l) => l.startsWith('EVAL@'));
  assert.strictEqual(evals.length, 1, 'only the window whose start succeeded');
  assert.ok(evals[0].startsWith('EVAL@main '), evals[0]);
  assert.ok(evals[0].includes('"event":"audio-tap"'), evals[0]);
  assert.ok(evals[0].includes('"pcm":"AAE=","sampleRate":48000,"channels":2,"frames":0,"t":12.5'), evals[0]);

  link.feed(call('main:2', 'audioTap.stop'));
  await link.next((l) => l === 'AUDIOTAP STOP');
  link.feed('AUDIOTAP AAE=\t48000\t2\t0\t20.5');
  assert.strictEqual(link.lines.filter((l) => l.startsWith('EVAL@')).length, 1);
});

test('audio filters: fixed types, the page chain\'s defaults, patches merged into kvx\'s copy', async () => {
  const { link } = linked();
  let n = 0;
  const send = async (method, params) => {
    const id = `main:${++n}`;
    const before = link.lines.length;
    link.feed(call(id, method, params));
    await retFor(link, id);
    return link.lines.slice(before).filter((l) => !l.startsWith('RET '));
  };
  assert.deepStrictEqual(await send('audio.filters', { filters: [
    { type: 'lowshelf', freq: 120, gain: 4 },
    { type: 'gain', gain: 0.5, gainR: 0 },
    { type: 'x\tAUDIOBALANCE 1', freq: 'loud', q: -1 },
    { type: 'notch' },
  ] }), ['AUDIOFILTERS bq_lowshelf,120,1,4\tlinear,1000,1,0.5,0\tpeaking,1000,-1,0\tbq_notch,1000,1,0']);
  // Same shape: a retune of one filter.
  assert.deepStrictEqual(await send('audio.filterSet', { index: 0, filter: { gain: -2 } }),
    ['AUDIOFILTERSET 0\t120\t1\t-2']);
  // A new type or right gain: the chain again, with the patch.
  assert.deepStrictEqual(await send('audio.filterSet', { index: 3, filter: { type: 'allpass', q: 2 } }),
    ['AUDIOFILTERS bq_lowshelf,120,1,-2\tlinear,1000,1,0.5,0\tpeaking,1000,-1,0\tbq_allpass,1000,2,0']);
  assert.deepStrictEqual(await send('audio.filterSet', { index: 1, filter: { gainR: 1 } }),
    ['AUDIOFILTERS bq_lowshelf,120,1,-2\tlinear,1000,1,0.5,1\tpeaking,1000,-1,0\tbq_allpass,1000,2,0']);
  // No filter there: nothing sent.
  assert.deepStrictEqual(await send('audio.filterSet', { index: 7, filter: { gain: 1 } }), []);
  assert.deepStrictEqual(await send('audio.balance', { value: -0.25 }), ['AUDIOBALANCE -0.25']);
  assert.deepStrictEqual(await send('audio.balance', { value: 'left' }), ['AUDIOBALANCE 0']);
  assert.deepStrictEqual(await send('audio.filters', {}), ['AUDIOFILTERS']);
});
