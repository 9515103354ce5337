'use strict';
// The language model through kvx and the real launcher, on the local engine
// with a tiny random-weight model made by tests/llm/make_gguf.py. The
// engine host decodes greedily and, while a request offers tools and has
// no tool result yet, must call one (its own test options).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const h = require('./helpers');

const ENGINE = path.join(path.dirname(h.LAUNCHER), 'llm-engine');
const skip = h.skipReason() ||
  (!fs.existsSync(path.join(ENGINE, 'node_modules', 'node-llama-cpp')) && 'the inference engine is not installed') ||
  false;

test('availability, text and a backend tool', { skip, timeout: 180000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-ai-'));
  const model = path.join(dir, 'tiny.gguf');
  execFileSync('python3', [path.join(__dirname, '..', 'llm', 'make_gguf.py'), model]);
  const app = await h.startApp({ extraEnv: {
    KIVOJS_AI_MODEL: model, KIVOJS_AI_MAX_TOKENS: '96',
    KIVO_ENGINE_TEMPERATURE: '0', KIVO_ENGINE_THREADS: '1', KIVO_ENGINE_TOOL_CHOICE: 'required',
  } });
  const { run, backend } = app;
  t.after(async () => { backend.quit(); await app.exited; fs.rmSync(dir, { recursive: true, force: true }); });

  await t.test('from a page', async () => {
    assert.deepStrictEqual(await run('main', 'kivo.macos.ai.availability()'), { ok: true, value: 'available' });
    const r = await run('main', "kivo.macos.ai.generate('Say hello.', { instructions: 'Be brief.' })", 60000);
    assert.strictEqual(r.ok, true, JSON.stringify(r));
    assert.strictEqual(typeof r.value, 'string');
  });

  await t.test('from the backend, with a tool', async () => {
    assert.strictEqual(await backend.ai.available(), 'available');
    const calls = [];
    const text = await backend.ai.generate('Add two.', {
      tools: [{
        name: 'add', description: 'Adds to the total.', parameters: { n: 'integer' },
        run: (args) => { calls.push(args); return { total: 7, note: 'a\nb' }; },
      }],
    });
    assert.strictEqual(typeof text, 'string');
    assert.strictEqual(calls.length, 1);
    assert.ok(Number.isInteger(calls[0].n), JSON.stringify(calls[0]));
  });

  await t.test('a failure rejects with the reason', async () => {
    await assert.rejects(backend.ai.generate('x', { tools: [{ name: 'bad' }] }), /needs a "run" function/);
  });
});

test('no model: unavailable, and the page is told why', { skip, timeout: 120000 }, async (t) => {
  const app = await h.startApp({ extraEnv: { KIVOJS_AI_MODEL: '/nonexistent/model.gguf' } });
  const { run, backend } = app;
  t.after(async () => { backend.quit(); await app.exited; });
  assert.deepStrictEqual(await run('main', 'kivo.macos.ai.availability()'), { ok: true, value: 'unavailable' });
  const r = await run('main', "kivo.macos.ai.generate('hi')");
  assert.strictEqual(r.ok, false);
  assert.match(r.value.message, /no model file at \/nonexistent\/model\.gguf/);
});

test('the example asks the model, which calls the backend\'s clock', { skip, timeout: 120000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-ai-example-'));
  const model = path.join(dir, 'tiny.gguf');
  execFileSync('python3', [path.join(__dirname, '..', 'llm', 'make_gguf.py'), model]);
  const app = await h.startApp({
    appDir: path.resolve(__dirname, '..', '..', 'examples', 'hello'), withEntry: true,
    extraEnv: {
      XDG_DATA_HOME: path.join(dir, 'data'), XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_STATE_HOME: path.join(dir, 'state'),
      KIVOJS_AI_MODEL: model, KIVOJS_AI_MAX_TOKENS: '96',
      KIVO_ENGINE_TEMPERATURE: '0', KIVO_ENGINE_THREADS: '1', KIVO_ENGINE_TOOL_CHOICE: 'required',
    },
  });
  const { run, backend } = app;
  t.after(async () => { backend.quit(); await app.exited; fs.rmSync(dir, { recursive: true, force: true }); });
  const lines = [];
  const [line, send] = [backend._line.bind(backend), backend.send.bind(backend)];
  backend._line = (l) => { lines.push('< ' + l); return line(l); };
  backend.send = (l) => { lines.push('> ' + l); return send(l); };
  // The prompt box shows once the model is there.
  assert.ok(await h.pollUntil(async () => (await run('main', "document.getElementById('aiBox').hidden === false")).value),
    'the prompt box came up');
  await run('main', "(document.getElementById('result').textContent = '', document.getElementById('aiAsk').click(), true)");
  const answer = await h.pollUntil(async () => {
    const v = (await run('main', "document.getElementById('result').textContent")).value;
    return v && v.includes('"text"') ? v : null;
  }, 60000);
  assert.ok(answer, 'the answer is shown');
  // The model's call reached the backend's tool, and its answer went back.
  assert.ok(lines.some((l) => /^< AITOOL \d+ currentTime\t/.test(l)), 'the tool was called');
  assert.ok(lines.some((l) => /^> AITOOLRESULT \d+ /.test(l)), 'the tool answered');
});
