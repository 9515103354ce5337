'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { wireEscape, wireUnescape, rawField, LineSplitter } = require('../lib/wire');

test('escaping round-trips and matches the launcher', () => {
  const cases = [
    ['a\\b\tc\rd\ne', 'a\\\\b\\tc\\rd\\ne'],
    ['plain text', 'plain text'],
    ['ünïcødé', 'ünïcødé'],
  ];
  for (const [raw, escaped] of cases) {
    assert.strictEqual(wireEscape(raw), escaped);
    assert.strictEqual(wireUnescape(escaped), raw);
  }
  assert.strictEqual(wireUnescape('\\q'), 'q');
  assert.strictEqual(wireUnescape('end\\'), 'end\\');
});

test('raw tab fields cannot shift or split a line', () => {
  assert.strictEqual(rawField('a\tb\nc\rd'), 'a b c d');
  assert.strictEqual(rawField(undefined), '');
  assert.strictEqual(rawField(null), '');
  assert.strictEqual(rawField(12), '12');
});

test('lines are cut at LF across chunks, partial lines wait', () => {
  const got = [];
  const s = new LineSplitter((l) => got.push(l));
  s.push(Buffer.from('GOT 1 {}\nCALL ma'));
  assert.deepStrictEqual(got, ['GOT 1 {}']);
  s.push(Buffer.from('in:1 []\n\nTRAY x\r\n'));
  assert.deepStrictEqual(got, ['GOT 1 {}', 'CALL main:1 []', '', 'TRAY x\r']);
  // A multi-byte character split between reads stays whole.
  const bytes = Buffer.from('MENU é\n');
  s.push(bytes.subarray(0, 6));
  s.push(bytes.subarray(6));
  assert.strictEqual(got.at(-1), 'MENU é');
});
