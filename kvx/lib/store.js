'use strict';
// The app's settings: one JSON object per app in one file. Every change is
// a read-modify-write of the whole file under a lock file, written to a
// temporary file, flushed and renamed over the old one, so a crash at any
// point leaves either the old file or the new one, and two writers (two
// windows, or two kvx processes) never lose each other's keys. A file that
// does not parse is moved aside and reported, never overwritten.
const fs = require('fs');
const path = require('path');

const LOCK_WAIT_MS = 10000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function alive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

class Store {
  // file: the store's path. log(msg): where problems are reported.
  // hooks.beforeRename: called with the temporary file once it is flushed.
  constructor(file, { log = () => {}, hooks = {} } = {}) {
    this.file = file;
    this.lockFile = file + '.lock';
    this.log = log;
    this.hooks = hooks;
    this.queue = Promise.resolve();
  }

  // One operation at a time within this process; the lock file orders
  // them against other processes.
  _serial(fn) {
    const run = this.queue.then(fn, fn);
    this.queue = run.catch(() => {});
    return run;
  }

  // Reads the object. A missing file is an empty store; one that cannot be
  // read or is not a JSON object is renamed aside and reported.
  _read() {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return {};
      return this._setAside(`cannot be read (${e.code || e.message})`);
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return this._setAside(`is not valid JSON (${e.message})`);
    }
    if (!value || typeof value !== 'object' || Array.isArray(value)) return this._setAside('does not hold a JSON object');
    return value;
  }

  _setAside(why) {
    const stamp = new Date().toISOString().replace(/[:.]/g, '-');
    const aside = `${this.file}.broken-${stamp}`;
    try {
      fs.renameSync(this.file, aside);
    } catch (e) {
      // Left where it is, the file would be overwritten by the next write.
      const err = new Error(`${this.file} ${why} and could not be moved aside: ${e.message}`);
      err.code = 'store-unreadable';
      this.log(err.message);
      throw err;
    }
    this.log(`${this.file} ${why}; kept as ${aside}, starting with empty settings`);
    return {};
  }

  async _lock() {
    fs.mkdirSync(path.dirname(this.file), { recursive: true, mode: 0o700 });
    const deadline = Date.now() + LOCK_WAIT_MS;
    for (let delay = 2; ; delay = Math.min(delay * 2, 50)) {
      try {
        const fd = fs.openSync(this.lockFile, 'wx', 0o600);
        fs.writeSync(fd, String(process.pid));
        fs.closeSync(fd);
        return;
      } catch (e) {
        if (e.code !== 'EEXIST') throw e;
      }
      // A lock whose writer has died is taken over.
      let holder = NaN;
      try { holder = Number(fs.readFileSync(this.lockFile, 'utf8')); } catch { /* just released */ }
      if (holder && !alive(holder)) {
        try { fs.unlinkSync(this.lockFile); } catch { /* someone else took it over */ }
        continue;
      }
      if (Date.now() > deadline) {
        const err = new Error(`${this.lockFile}: held by process ${holder || '?'} for too long`);
        err.code = 'store-locked';
        throw err;
      }
      await sleep(delay);
    }
  }

  _unlock() {
    try { fs.unlinkSync(this.lockFile); } catch { /* already gone */ }
  }

  _write(obj) {
    const dir = path.dirname(this.file);
    const tmp = `${this.file}.${process.pid}.${Date.now()}.tmp`;
    const fd = fs.openSync(tmp, 'w', 0o600);
    try {
      fs.writeSync(fd, JSON.stringify(obj, null, 2) + '\n');
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    if (this.hooks.beforeRename) this.hooks.beforeRename(tmp);
    try {
      fs.renameSync(tmp, this.file);
    } catch (e) {
      try { fs.unlinkSync(tmp); } catch { /* gone */ }
      throw e;
    }
    // The rename itself reaches the disk with the folder's entry.
    try {
      const dfd = fs.openSync(dir, 'r');
      try { fs.fsyncSync(dfd); } finally { fs.closeSync(dfd); }
    } catch { /* not every file system syncs folders */ }
  }

  _locked(fn) {
    return this._serial(async () => {
      await this._lock();
      try {
        return fn();
      } finally {
        this._unlock();
      }
    });
  }

  _change(fn) {
    return this._locked(() => {
      const obj = this._read();
      fn(obj);
      this._write(obj);
    });
  }

  // Reads take the lock too: a file found broken is moved aside only while
  // no other writer can be replacing it.
  all() {
    return this._locked(() => this._read());
  }

  async get(key) {
    const obj = await this.all();
    return Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : null;
  }

  set(key, value) {
    // Stored as JSON, so what comes back equals what a JSON round trip gives.
    const json = JSON.stringify(value === undefined ? null : value);
    return this._change((obj) => {
      // defineProperty: a key such as "__proto__" is stored as a key.
      Object.defineProperty(obj, key, { value: JSON.parse(json), enumerable: true, writable: true, configurable: true });
    });
  }

  delete(key) {
    return this._change((obj) => { delete obj[key]; });
  }
}

module.exports = { Store };
