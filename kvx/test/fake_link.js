'use strict';
// The launcher's end of the link, for tests: records what the backend
// writes and feeds it lines.
const { EventEmitter } = require('events');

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

// A backend with the page API installed, on a fresh recording link.
function linkedPageApi(info = { name: 'T', version: '1.0.0', frontendDir: '/app/frontend' }) {
  // Loaded here: the link itself is used by tests of the library's loading.
  const { Backend } = require('../lib/backend');
  const pageapi = require('../lib/pageapi');
  const link = new FakeLink();
  const app = new Backend({ trace: '', info, log: () => {} });
  pageapi.install(app);
  app.attach(link);
  return { app, link };
}

let seq = 0;
// Makes a page call from window `win`; answers the launcher command it
// sends with `got` (when given). Resolves with the call's RET payload, the
// command sent and every line written meanwhile but the RET.
async function pageCall(link, method, params, got, win = 'main') {
  const id = `${win}:${++seq}`;
  const before = link.lines.length;
  link.feed(`CALL ${id} ${JSON.stringify([JSON.stringify({ method, params }), 'file://'])}`);
  let sent = null;
  if (got !== undefined) {
    sent = await link.next((l) => link.lines.indexOf(l) >= before && !l.startsWith('RET ') && !l.startsWith('EVAL'));
    link.feed(`GOT ${sent.split(' ')[1]} ${JSON.stringify(got)}`);
  }
  const ret = await link.next((l) => l.startsWith(`RET ${id} `));
  const [, , flag, ...json] = ret.split(' ');
  return { ok: flag === '0', value: JSON.parse(json.join(' ')), sent, lines: link.lines.slice(before).filter((l) => l !== ret) };
}

module.exports = { FakeLink, linkedPageApi, pageCall };
