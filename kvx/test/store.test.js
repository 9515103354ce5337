'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { Store } = require('../lib/store');

const STORE = path.join(__dirname, '..', 'lib', 'store.js');

function tmp() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-store-'));
}

function child(script, args) {
  const p = spawn(process.execPath, ['-e', script, STORE, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  p.stdout.on('data', (d) => { out += d; });
  p.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => p.once('exit', (code, signal) => resolve({ code, signal })));
  return { p, exited, out: () => out, err: () => err };
}

test('values come back as JSON gives them, under any key', async () => {
  const s = new Store(path.join(tmp(), 'data', 'store.json'));
  const cases = [
    ['text', 'héllo\nwörld "q"'],
    ['number', 3.25],
    ['nested', { a: [1, { b: null }], c: true }],
    ['null', null],
    ['__proto__', { polluted: true }],
    ['with spaces and.dots', 'x'],
  ];
  for (const [k, v] of cases) await s.set(k, v);
  for (const [k, v] of cases) assert.deepStrictEqual(await s.get(k), v, k);
  assert.strictEqual({}.polluted, undefined);
  assert.strictEqual(await s.get('missing'), null);
  await s.delete('number');
  const all = await new Store(s.file).all();
  assert.deepStrictEqual(Object.keys(all), cases.map(([k]) => k).filter((k) => k !== 'number'));
});

test('a writer killed between writing and renaming leaves the old settings whole', async () => {
  const dir = tmp();
  const file = path.join(dir, 'store.json');
  const before = new Store(file);
  await before.set('a', 'old');
  await before.set('big', 'x'.repeat(100000));
  // The child flushes its new file, says so, and is killed before renaming.
  const c = child(`
    const { Store } = require(process.argv[1]);
    const s = new Store(process.argv[2], { hooks: { beforeRename: () => {
      process.stdout.write('flushed\\n');
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
    } } });
    s.set('a', 'new');`, [file]);
  await new Promise((resolve) => c.p.stdout.on('data', () => { if (c.out().includes('flushed')) resolve(); }));
  c.p.kill('SIGKILL');
  await c.exited;
  const text = fs.readFileSync(file, 'utf8');
  assert.deepStrictEqual(JSON.parse(text), { a: 'old', big: 'x'.repeat(100000) });
  // The dead writer's lock does not block the next one.
  const after = new Store(file);
  await after.set('b', 2);
  assert.deepStrictEqual(Object.keys(await after.all()), ['a', 'big', 'b']);
  assert.strictEqual(await after.get('a'), 'old');
});

test('concurrent writers keep every key', async (t) => {
  const writers = [
    ['one store, many calls at once (several windows)', async (file) => {
      const s = new Store(file);
      await Promise.all(Array.from({ length: 40 }, (_, i) => s.set(`k${i}`, i)));
    }],
    ['two stores in one process', async (file) => {
      const a = new Store(file);
      const b = new Store(file);
      await Promise.all(Array.from({ length: 20 }, (_, i) => [a.set(`k${i}`, i), b.set(`k${i + 20}`, i + 20)]).flat());
    }],
    ['two processes', async (file) => {
      const script = `
        const { Store } = require(process.argv[1]);
        const s = new Store(process.argv[2]);
        (async () => { for (let i = +process.argv[3]; i < +process.argv[3] + 20; i++) await s.set('k' + i, i); })();`;
      const runs = [child(script, [file, '0']), child(script, [file, '20'])];
      for (const r of runs) assert.deepStrictEqual(await r.exited, { code: 0, signal: null }, r.err());
    }],
  ];
  for (const [name, write] of writers) {
    await t.test(name, async () => {
      const file = path.join(tmp(), 'store.json');
      await write(file);
      const all = await new Store(file).all();
      assert.deepStrictEqual(Object.keys(all).sort(), Array.from({ length: 40 }, (_, i) => `k${i}`).sort());
      for (let i = 0; i < 40; i++) assert.strictEqual(all[`k${i}`], i);
      assert.deepStrictEqual(fs.readdirSync(path.dirname(file)), ['store.json'], 'no lock or temporary file left');
    });
  }
});

test('a broken store file is kept aside and reported once, never emptied', async (t) => {
  const broken = [
    ['not JSON', (f) => fs.writeFileSync(f, '{"a": 1,'), 'is not valid JSON'],
    ['JSON but no object', (f) => fs.writeFileSync(f, '[1, 2]'), 'does not hold a JSON object'],
    ['unreadable', (f) => fs.mkdirSync(f), 'cannot be read'],
  ];
  for (const [name, make, why] of broken) {
    await t.test(name, async () => {
      const dir = tmp();
      const file = path.join(dir, 'store.json');
      make(file);
      const original = fs.statSync(file).isDirectory() ? null : fs.readFileSync(file, 'utf8');
      const logged = [];
      const s = new Store(file, { log: (m) => logged.push(m) });
      assert.strictEqual(await s.get('a'), null);
      const aside = fs.readdirSync(dir).filter((n) => n.startsWith('store.json.broken-'));
      assert.strictEqual(aside.length, 1);
      if (original !== null) assert.strictEqual(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), original);
      assert.strictEqual(logged.length, 1);
      assert.ok(logged[0].includes(why) && logged[0].includes(aside[0]), logged[0]);
      await s.set('a', 1);
      assert.deepStrictEqual(await s.all(), { a: 1 });
      assert.strictEqual(logged.length, 1, 'reported once');
    });
  }
});
