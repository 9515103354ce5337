'use strict';
// Now Playing, speech, sounds, staying awake, secrets, the password check
// and scripts: the lines kvx sends for each page method, what it makes of
// the launcher's answers, and what its trace file keeps of them.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { FakeLink } = require('./fake_link');
const { Backend } = require('../lib/backend');
const pageapi = require('../lib/pageapi');

function linked(opts = {}) {
  const link = new FakeLink();
  const app = new Backend({ trace: '', info: { name: 'T', id: 'org.example.T', frontendDir: '/app/frontend' },
    log: () => {}, ...opts });
  pageapi.install(app);
  app.attach(link);
  return { app, link };
}

let seq = 0;
const call = (link, method, params) => {
  const id = `main:${++seq}`;
  link.feed(`CALL ${id} ${JSON.stringify([JSON.stringify({ method, params }), 'file://'])}`);
  return link.next((l) => l.startsWith(`RET ${id} `)).then((line) => {
    const [, , flag, ...json] = line.split(' ');
    return { ok: flag === '0', value: JSON.parse(json.join(' ')) };
  });
};
// Answers the next line starting with `prefix` with `json`; gives the line.
const answer = async (link, prefix, json) => {
  const line = await link.next((l) => l.startsWith(prefix) && !link.answered?.has(l));
  (link.answered = link.answered || new Set()).add(line);
  const id = line.slice(prefix.length).split(/[ \t]/)[0];
  link.feed(`GOT ${id} ${json}`);
  return line;
};

test('each method sends its line and gives the answer the page expects', async () => {
  const { link } = linked();
  const cases = [
    // method, params, line sent, launcher's answer, page's result
    ['nowplaying.set', { title: 'A\\B', playing: true }, 'NOWPLAYING {"title":"A\\\\\\\\B","playing":true}', null, null],
    ['nowplaying.set', undefined, 'NOWPLAYING {}', null, null],
    ['nowplaying.clear', undefined, 'NOWPLAYING clear', null, null],
    ['app.say', { text: 'Hi\tthere\n', voice: 'en-US', rate: 0.5 }, 'SAY 1 Hi\\tthere\\n\ten-US\t0.5', '{"ok":true}', true],
    ['app.say', { text: 'Cut' }, 'SAY 2 Cut\t\t0', '{"ok":false}', false],
    ['app.stopSpeaking', undefined, 'SAYSTOP', null, null],
    ['app.voices', undefined, 'VOICES 3', '{"ok":true,"voices":[{"id":"gmw/en"}]}', [{ id: 'gmw/en' }]],
    ['sound.play', {}, 'SOUND 4', '{"ok":true}', true],
    ['sound.play', { target: 'info' }, 'SOUND 5 dialog-information', '{"ok":true}', true],
    ['sound.play', { target: 'success' }, 'SOUND 6 complete', '{"ok":true}', true],
    ['sound.play', { target: 'alert' }, 'SOUND 7 dialog-warning', '{"ok":true}', true],
    ['sound.play', { target: 'error' }, 'SOUND 8 dialog-error', '{"ok":false}', false],
    ['sound.play', { target: '/a b\\c.wav' }, 'SOUND 9 /a b\\\\c.wav', '{"ok":true}', true],
    ['power.prevent', { reason: 'Export', display: true }, 'POWER 10 on\t1\tExport', '{"ok":true,"active":true}', null],
    ['power.allow', undefined, 'POWER 11 off\t0\t', '{"ok":true,"active":false}', null],
    ['secrets.set', { key: 'tok', value: 'v\t1' }, 'SECRET 12 set\torg.example.T\ttok\tv\\t1', '{"ok":true}', null],
    ['secrets.get', { key: 'tok' }, 'SECRET 13 get\torg.example.T\ttok', '{"ok":true,"value":"v\\t1"}', 'v\t1'],
    ['secrets.get', { key: 'none' }, 'SECRET 14 get\torg.example.T\tnone', '{"ok":true,"value":null}', null],
    ['secrets.delete', { key: 'tok' }, 'SECRET 15 del\torg.example.T\ttok', '{"ok":true}', null],
    ['app.authenticate', { reason: 'Unlock\nnow' }, 'AUTH 16 Unlock\\nnow', '{"ok":true,"error":null}', true],
    ['app.authenticate', {}, 'AUTH 17 ', '{"ok":false,"error":"authentication cancelled"}', false],
  ];
  for (const [method, params, line, reply, result] of cases) {
    const r = call(link, method, params);
    const sent = reply === null ? await link.next((l) => l === line) : await answer(link, line.split(' ').slice(0, 1)[0] + ' ', reply);
    assert.strictEqual(sent, line, method);
    assert.deepStrictEqual(await r, { ok: true, value: result }, `${method} ${JSON.stringify(params)}`);
  }
});

test('failures reject with the reason', async () => {
  const { link } = linked();
  const cases = [
    ['macos.applescript', { source: 'return 1' }, 'OSA ', '{"ok":false,"error":"AppleScript is not available on Linux"}',
      'AppleScript is not available on Linux'],
    ['secrets.get', { key: 'k' }, 'SECRET ', '{"ok":false,"error":"keychain error -25291"}', 'secrets.get: keychain error -25291'],
    ['power.prevent', {}, 'POWER ', '{"ok":false,"active":false}', 'power.prevent: the system cannot be kept awake here'],
  ];
  for (const [method, params, prefix, reply, message] of cases) {
    const r = call(link, method, params);
    await answer(link, prefix, reply);
    const got = await r;
    assert.strictEqual(got.ok, false, method);
    assert.strictEqual(got.value.message, message, method);
  }
  // Without a key nothing is sent.
  for (const [method, params] of [['secrets.get', {}], ['secrets.set', { key: 'k' }], ['secrets.delete', { key: 5 }]]) {
    const before = link.lines.length;
    const got = await call(link, method, params);
    assert.strictEqual(got.value.code, 'bad-request', method);
    assert.strictEqual(link.lines.filter((l) => !l.startsWith('RET ')).length,
      link.lines.slice(0, before).filter((l) => !l.startsWith('RET ')).length, method);
  }
});

test('media keys reach the pages as media-key events', () => {
  const { app, link } = linked();
  const seen = [];
  app.emitToPage = (win, event, data) => seen.push([win, event, data]);
  for (const l of ['MEDIAKEY toggle', 'MEDIAKEY next', 'MEDIAKEY seek\t12.346', 'MEDIAKEY seek\tjunk']) link.feed(l);
  assert.deepStrictEqual(seen, [
    ['*', 'media-key', { command: 'toggle', time: null }],
    ['*', 'media-key', { command: 'next', time: null }],
    ['*', 'media-key', { command: 'seek', time: 12.346 }],
    ['*', 'media-key', { command: 'seek', time: null }],
  ]);
});

test('speech and the password check wait as long as a person takes', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { link } = linked();
  const said = call(link, 'app.say', { text: 'long' });
  const auth = call(link, 'app.authenticate', { reason: 'r' });
  await link.next((l) => l.startsWith('AUTH '));
  t.mock.timers.tick(24 * 3600 * 1000);
  let settled = false;
  said.then(() => { settled = true; });
  await new Promise((r) => setImmediate(r));
  assert.strictEqual(settled, false);
  link.feed(`GOT ${link.lines.find((l) => l.startsWith('SAY ')).split(' ')[1]} {"ok":true}`);
  link.feed(`GOT ${link.lines.find((l) => l.startsWith('AUTH ')).split(' ')[1]} {"ok":false,"error":"x"}`);
  assert.deepStrictEqual(await said, { ok: true, value: true });
  assert.deepStrictEqual(await auth, { ok: true, value: false });
});

test('the trace file keeps no secret value', async () => {
  const trace = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-trace-')), 'trace');
  const { link } = linked({ trace });
  const set = call(link, 'secrets.set', { key: 'tok', value: 'hunter2-set' });
  await answer(link, 'SECRET ', '{"ok":true}');
  await set;
  const get = call(link, 'secrets.get', { key: 'tok' });
  await answer(link, 'SECRET ', '{"ok":true,"value":"hunter2-got"}');
  assert.deepStrictEqual((await get).value, 'hunter2-got');
  // Other lines are traced as they are.
  const said = call(link, 'app.say', { text: 'plain words' });
  await answer(link, 'SAY ', '{"ok":true}');
  await said;
  const text = fs.readFileSync(trace, 'utf8');
  assert.ok(!text.includes('hunter2'), text);
  assert.match(text, /> SECRET 1 set\torg\.example\.T\ttok\t<secret>/);
  assert.match(text, /< GOT 2 <secret>/);
  assert.match(text, /> RET main:\d+ <secret>/);
  assert.match(text, /< CALL main:\d+ <secrets\.set>/);
  assert.match(text, /> SAY 3 plain words/);
});
