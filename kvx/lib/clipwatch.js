'use strict';
// One clipboard watch in the launcher for every page that watches: the
// launcher keeps one timer, so kvx asks for the shortest interval any page
// wants, and stops it once no page watches (a page that unwatches, closes
// or loads another document stops watching).

// onChange's watch, started without an interval.
const DEFAULT_INTERVAL_MS = 250;

class ClipWatches {
  constructor() {
    this.byWin = new Map();  // window id -> interval in ms
    this.sent = 0;           // the interval the launcher has now (0: none)
  }

  // The "CLIPWATCH" line that brings the launcher in line, or null.
  _line() {
    const want = this.byWin.size ? Math.min(...this.byWin.values()) : 0;
    if (want === this.sent) return null;
    this.sent = want;
    return `CLIPWATCH ${want}`;
  }

  watch(win, intervalMs) {
    let ms = Math.trunc(Number(intervalMs));
    if (intervalMs === undefined || intervalMs === null || !Number.isFinite(ms) || ms < 1) ms = DEFAULT_INTERVAL_MS;
    this.byWin.set(win, ms);
    return this._line();
  }

  unwatch(win) {
    this.byWin.delete(win);
    return this._line();
  }

  watching(win) {
    return this.byWin.has(win);
  }

  windows() {
    return [...this.byWin.keys()];
  }
}

// "CLIPCHANGE N S" -> { changeCount, self }.
function parseClipChange(rest) {
  const m = /^(-?\d+) ([01])$/.exec(String(rest));
  return m ? { changeCount: Number(m[1]), self: m[2] === '1' } : null;
}

module.exports = { ClipWatches, parseClipChange, DEFAULT_INTERVAL_MS };
