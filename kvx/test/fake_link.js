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

module.exports = { FakeLink };
