'use strict';
// Link, popup and download events reach app.on() as the objects the
// launcher wrote, whatever their text holds.
const test = require('node:test');
const assert = require('node:assert');
const { Backend } = require('../lib/backend');
const { FakeLink } = require('./fake_link');

test('NAV, POPUP and DOWNLOAD events arrive parsed', () => {
  const link = new FakeLink();
  const app = new Backend({ trace: '', info: { name: 'T' }, log: () => {} });
  app.attach(link);
  const seen = [];
  for (const type of ['NAV', 'POPUP', 'DOWNLOAD']) app.on(type, (d) => seen.push([type, d]));
  const cases = [
    ['NAV {"window":"main","kind":"start","url":"https://x.org/a b"}',
      ['NAV', { window: 'main', kind: 'start', url: 'https://x.org/a b' }]],
    ['NAV {"window":"w2","kind":"fail","url":"http://127.0.0.1:9/","error":"Could not \\"connect\\""}',
      ['NAV', { window: 'w2', kind: 'fail', url: 'http://127.0.0.1:9/', error: 'Could not "connect"' }]],
    ['POPUP {"window":null,"url":"https://x.org/","action":"external"}',
      ['POPUP', { window: null, url: 'https://x.org/', action: 'external' }]],
    // A popup setting of the app's own, with a quote in it.
    ['POPUP {"window":"popup1","url":"","action":"tabs \\"later\\""}',
      ['POPUP', { window: 'popup1', url: '', action: 'tabs "later"' }]],
    ['DOWNLOAD {"id":3,"url":"http://h/r","filename":"report (2).pdf","path":"/d/report (2).pdf","state":"progress","bytes":10,"total":-1}',
      ['DOWNLOAD', { id: 3, url: 'http://h/r', filename: 'report (2).pdf', path: '/d/report (2).pdf', state: 'progress', bytes: 10, total: -1 }]],
    ['DOWNLOAD {"id":4,"url":"http://h/x","filename":"x","path":null,"state":"denied"}',
      ['DOWNLOAD', { id: 4, url: 'http://h/x', filename: 'x', path: null, state: 'denied' }]],
  ];
  for (const [line] of cases) link.feed(line);
  assert.deepStrictEqual(seen, cases.map(([, want]) => want));
});
