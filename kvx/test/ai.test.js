'use strict';
// app.ai against a recording link: the lines it sends, and its answers to
// the model's tool calls.
const test = require('node:test');
const assert = require('node:assert');
const { FakeLink } = require('./fake_link');
const { Backend } = require('../lib/backend');

function linked() {
  const link = new FakeLink();
  const app = new Backend({ trace: '', info: { name: 'T' }, log: () => {},
    paths: { data: '/nonexistent', cache: '/nonexistent', logs: '/nonexistent', temp: '/tmp', home: '/tmp' } });
  app.attach(link);
  return { app, link };
}

test('generate sends the fields escaped, and answers each tool call', async () => {
  const { app, link } = linked();
  const ran = [];
  const tools = [
    { name: 'add', description: 'Adds.', parameters: { n: 'integer' }, run: (a) => { ran.push(a); return 'line\none'; } },
    { name: 'obj', run: () => ({ ok: true }) },
    { name: 'boom', run: () => { throw new Error('it\tbroke'); } },
    { name: 'slowish', run: async () => 'later' },
  ];
  const done = app.ai.generate('two\nlines', { instructions: 'be\tbrief', tools });
  const line = await link.next((l) => l.startsWith('AI '));
  const [, op, q, ...rest] = line.split(' ');
  assert.strictEqual(op, 'generate');
  const fields = rest.join(' ').split('\t');
  assert.deepStrictEqual(fields.slice(0, 2), ['two\\nlines', 'be\\tbrief']);
  assert.deepStrictEqual(JSON.parse(fields[2]), [
    { name: 'add', description: 'Adds.', parameters: { n: 'integer' } }, { name: 'obj' }, { name: 'boom' }, { name: 'slowish' }]);

  const answer = async (id, name, args) => {
    link.feed(`AITOOL ${id} ${name}\t${args}`);
    return link.next((l) => l.startsWith(`AITOOLRESULT ${id} `));
  };
  assert.strictEqual(await answer(1, 'add', '{"n":3}'), 'AITOOLRESULT 1 line\\none');
  assert.deepStrictEqual(ran, [{ n: 3 }]);
  assert.strictEqual(await answer(2, 'obj', '{}'), 'AITOOLRESULT 2 {"ok":true}');
  assert.strictEqual(await answer(3, 'boom', '{}'), 'AITOOLRESULT 3 {"error":"it\\\\tbroke"}');
  assert.strictEqual(await answer(4, 'missing', '{}'), 'AITOOLRESULT 4 {"error":"no tool named missing"}');
  assert.strictEqual(await answer(5, 'slowish', 'not json'), 'AITOOLRESULT 5 later');

  link.feed(`GOT ${q} {"ok":true,"text":"done"}`);
  assert.strictEqual(await done, 'done');
  // The generation is over: its tools are gone.
  assert.strictEqual(await answer(6, 'add', '{}'), 'AITOOLRESULT 6 {"error":"no tool named add"}');
});

test('available gives the status word; a failed generation rejects with the reason', async () => {
  const { app, link } = linked();
  const a = app.ai.available();
  const line = await link.next((l) => l.startsWith('AI available '));
  assert.match(line, /^AI available \d+$/);
  link.feed(`GOT ${line.split(' ')[2]} {"ok":true,"status":"unavailable"}`);
  assert.strictEqual(await a, 'unavailable');

  const g = app.ai.generate('hi');
  const gl = await link.next((l) => l.startsWith('AI generate '));
  assert.match(gl, /^AI generate \d+ hi\t$/);
  link.feed(`GOT ${gl.split(' ')[2]} {"ok":false,"error":"no model file at /m.gguf"}`);
  await assert.rejects(g, { code: 'failed', message: 'no model file at /m.gguf' });
  await assert.rejects(app.ai.generate('x', { tools: {} }), /must be an array/);
});
