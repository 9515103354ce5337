'use strict';
// The backend's end of the launcher link: sends commands, matches "GOT"
// replies to their query ids, answers page calls ("CALL" -> "RET"), answers
// navigation and popup questions before the launcher's deadline, and hands
// launcher events to the app's subscribers and, by default, to its pages.
const fs = require('fs');
const { EventEmitter } = require('events');
const path = require('path');
const commands = require('./commands');
const launcher = require('./launcher');
const { describe } = require('./log');
const { appIdFor, appPaths, ensureDir, PER_APP } = require('./paths');
const { Store } = require('./store');
const { FetchProxy } = require('./fetchproxy');
const { LineSplitter, wireEscape, wireUnescape, rawTail } = require('./wire');
const { ClipWatches, parseClipChange } = require('./clipwatch');
const { Ai } = require('./ai');

// The launcher gives a question 400 ms; answer well inside that.
const QUESTION_BUDGET_MS = 300;
const DEFAULT_QUERY_TIMEOUT_MS = 3000;
// How long clean-up code registered with app.on("exit") may take.
const EXIT_BUDGET_MS = 5000;

// What a page method gives when the launcher answers the page itself (a
// dialog, a find): kvx then sends no "RET" of its own.
const NO_REPLY = Symbol('kvx: the launcher answers this call');

function errorValue(code, message, extra) {
  return { ok: false, code, error: code, message, ...extra };
}

// Splits "KEYWORD rest" into the keyword and its text.
function cut(line) {
  const sp = line.indexOf(' ');
  return sp < 0 ? [line, ''] : [line.slice(0, sp), line.slice(sp + 1)];
}

function parseJson(text) {
  try { return JSON.parse(text); } catch { return undefined; }
}

// Turns one launcher event line into { type, data } for subscribers.
function parseEvent(line) {
  const [kw, rest] = cut(line);
  switch (kw) {
    case 'MENU': case 'TRAY': case 'CTX': return { type: kw, data: { id: rest } };
    case 'TRAYCLICK': return { type: kw, data: {} };
    case 'WINCLOSED': return { type: kw, data: { win: rest } };
    case 'WINSTATE': {
      const [win, json] = cut(rest);
      return { type: kw, data: { win, ...(parseJson(json) || {}) } };
    }
    case 'OPENURL': return { type: kw, data: { url: rest } };
    case 'OPENFILES': case 'DROP': return { type: kw, data: { paths: parseJson(rest) || [] } };
    case 'CLIPCHANGE': return { type: kw, data: parseClipChange(rest) ?? rest };
    case 'NOTIFYCLICK': return { type: kw, data: { id: rest } };
    case 'NOTIFYACTION': {
      // id, action id and the reply text, the last one escaped
      const [id, action = '', reply = ''] = rest.split('\t');
      return { type: kw, data: { id, action, reply: wireUnescape(reply) } };
    }
    case 'MEDIAKEY': {
      // "seek" carries the position in seconds; the other keys nothing.
      const [command, time] = rest.split('\t');
      const t = command === 'seek' ? Number(time) : NaN;
      return { type: kw, data: { command, time: Number.isFinite(t) ? t : null } };
    }
    case 'NAV': case 'SYSLOCALE': case 'DOWNLOAD':
    case 'POPUP':
      return { type: kw, data: parseJson(rest) ?? rest };
    case 'SYS': {
      const [what, arg] = cut(rest);
      return { type: kw, data: what === 'theme' ? { kind: 'theme', dark: arg === 'dark' } : { kind: what } };
    }
    case 'HOTKEY': return { type: kw, data: { id: rest } };
    case 'AUDIOTAP': {
      const f = rest.split('\t');
      return { type: kw, data: { pcm: f[0], sampleRate: Number(f[1]) || 0, channels: Number(f[2]) || 0,
        frames: Number(f[3]) || 0, t: Number(f[4]) || 0 } };
    }
    default: return { type: kw, data: rest };
  }
}

class Backend extends EventEmitter {
  constructor(opts = {}) {
    super();
    // name, version, dir, frontendDir, id, updateFeed; the app's folders
    // are added below.
    this.info = opts.info || {};
    this.trusted = opts.trustedOrigins || ['file://'];
    this.forwardEvents = opts.forwardEvents !== false;
    this.log = opts.log || ((msg) => process.stderr.write(`kvx: ${msg}\n`));
    // Where kivo.log from pages goes: the same place as kvx's own lines.
    this.pageLog = (this.log && this.log.page) || ((win, msg) => process.stderr.write(`[${win}] ${msg}\n`));
    this.methods = new Map();
    this.pending = new Map();                    // query digits -> { resolve, reject, timer }
    this.nextQuery = 0;
    this.windows = new Set(['main']);
    this.pages = new Map();                      // window id -> documents seen
    this.tapWindows = new Set();                 // windows whose pages started the audio tap
    this.audioFilters = [];                      // the pages' filter chain, as last sent
    this.navHandler = null;
    this.popupHandler = null;
    this.sock = null;
    this.isClosed = false;
    this.trace = opts.trace ?? process.env.KVX_TRACE ?? '';
    // Secret queries and page calls whose answers the trace leaves out.
    this.secretQueries = new Set();
    this.secretCalls = new Set();
    // What the launcher carries out (./launcher.js); a newer launcher can
    // be given its own table.
    this.launcherCommands = opts.launcherCommands || launcher.COMMANDS;
    this.queryKeys = opts.queryKeys || launcher.QUERY_KEYS;
    this.warned = new Set();
    // The window that has the focus, or had it last: the one a menu bar
    // choice belongs to. null until some window has been focused.
    this.focusedWin = null;
    this.exitRun = null;
    this.fetchProxy = opts.fetchProxy || new FetchProxy();
    // Which pages watch the clipboard.
    this.clipWatches = new ClipWatches();
    this._store = null;
    this._addFolders(opts.paths);
    // The language model: app.ai.available(), app.ai.generate(); the page
    // shim's warning about tools names it app.macos.ai.
    this.ai = new Ai(this);
    this.macos = { ai: this.ai };
    this.closed = new Promise((resolve) => this.once('close', resolve));
  }

  // app.info.id and the app's folders: app.info.dataDir, cacheDir and
  // logsDir (made when first read), tempDir, homeDir.
  _addFolders(given) {
    const info = this.info;
    info.id = appIdFor(info.id, info.name);
    const dirs = given || appPaths(info.id);
    this.dirs = dirs;
    const own = (name) => ({ get: () => ensureDir(dirs[name]), enumerable: true, configurable: true });
    Object.defineProperties(info, {
      dataDir: own('data'),
      cacheDir: own('cache'),
      logsDir: own('logs'),
      tempDir: { value: dirs.temp, enumerable: true, configurable: true },
      homeDir: { value: dirs.home, enumerable: true, configurable: true },
    });
  }

  // { home, data, cache, logs, temp, downloads, desktop, documents }; the
  // app's own three are made on the way.
  paths() {
    for (const name of PER_APP) ensureDir(this.dirs[name]);
    return { ...this.dirs };
  }

  // The app's settings (store.json in its data folder), shared by the
  // pages (kivo.store) and the backend script.
  get store() {
    if (!this._store) {
      this._store = new Store(path.join(this.dirs.data, 'store.json'), { log: (m) => this.log(`store: ${m}`) });
    }
    return this._store;
  }

  // Logs a message once per key (an unsupported method, a dropped command).
  warnOnce(key, msg) {
    if (this.warned.has(key)) return;
    this.warned.add(key);
    this.log(msg);
  }

  // Whether the launcher acts on this command line.
  carriesOut(line) {
    return launcher.carriesOut(line, this.launcherCommands);
  }

  // Whether a "GET" key gets a real answer from the launcher.
  answersQuery(key) {
    return launcher.answersQuery(key, this.queryKeys);
  }

  attach(sock) {
    this.sock = sock;
    const splitter = new LineSplitter((line) => this._line(line));
    sock.on('data', (chunk) => splitter.push(chunk));
    sock.on('error', () => {});
    sock.on('close', () => this._closed());
    this._trace('* connected');
    return this;
  }

  _trace(text) {
    if (!this.trace) return;
    try { fs.appendFileSync(this.trace, text + '\n'); } catch { /* tracing is best effort */ }
  }

  // A line as the trace file gets it: every secret value, on its way to
  // the launcher or back to a page, is left out.
  _traceLine(dir, line) {
    if (!this.trace) return;
    const [kw, rest] = cut(line);
    const [id, tail] = cut(rest);
    let text = line;
    if (dir === '>' && kw === 'SECRET') {
      this.secretQueries.add(id);
      const f = line.split('\t');
      if (f.length > 3) text = [...f.slice(0, 3), '<secret>'].join('\t');
    } else if (dir === '<' && kw === 'GOT') {
      const q = this.secretQueries.has(id) ? id : /^q\d+$/.test(id) && this.secretQueries.has(id.slice(1)) ? id.slice(1) : null;
      if (q !== null) {
        this.secretQueries.delete(q);
        text = `GOT ${id} <secret>`;
      }
    } else if (dir === '<' && kw === 'CALL') {
      const arr = parseJson(tail);
      const payload = Array.isArray(arr) ? parseJson(String(arr[0])) : null;
      const method = payload && typeof payload.method === 'string' ? payload.method : '';
      if (method === 'secrets.get') this.secretCalls.add(id);
      if (method === 'secrets.set') text = `CALL ${id} <secrets.set>`;
    } else if (dir === '>' && kw === 'RET' && this.secretCalls.has(id)) {
      this.secretCalls.delete(id);
      text = `RET ${id} <secret>`;
    }
    this._trace(`${dir} ${text}`);
  }

  _closed() {
    if (this.isClosed) return;
    this.isClosed = true;
    this._trace('* closed');
    for (const [, p] of this.pending) {
      clearTimeout(p.timer);
      p.reject(Object.assign(new Error('the launcher went away'), { code: 'closed' }));
    }
    this.pending.clear();
    this.fetchProxy.dropAll();
    this.emit('close');
  }

  // Sends one command line. A line break would split it into two commands.
  send(line) {
    if (/[\r\n]/.test(line)) throw new TypeError('a command is one line without CR or LF');
    if (this.isClosed || !this.sock) return false;
    if (!this.carriesOut(line)) {
      const kw = launcher.keyword(line) || line.slice(0, 20);
      this.warnOnce(`cmd:${kw}`, `the launcher does not carry out "${kw}" yet; it will ignore such lines`);
    }
    this._traceLine('>', line);
    this.sock.write(line + '\n');
    return true;
  }

  sendAll(lines) {
    for (const l of lines) this.send(l);
  }

  // Sends a command carrying a query id and resolves with its "GOT" JSON.
  // `build` gets the id's digits; commands that take a q id (DLG, FIND) are
  // built with "q" + digits, since their reply carries the digits only.
  // A query the launcher would not answer fails at once ("unsupported")
  // instead of waiting for its time-out.
  request(build, { timeout = DEFAULT_QUERY_TIMEOUT_MS } = {}) {
    const id = String(++this.nextQuery);
    return new Promise((resolve, reject) => {
      if (this.isClosed) {
        reject(Object.assign(new Error('the launcher went away'), { code: 'closed' }));
        return;
      }
      let line;
      try {
        line = build(id);
      } catch (e) {
        reject(e);
        return;
      }
      const unanswered = !this.carriesOut(line) ? `"${launcher.keyword(line)}"`
        : line.startsWith('GET ') && !this.answersQuery(line.slice(5 + id.length))
          ? `"GET ${line.slice(5 + id.length)}"` : null;
      if (unanswered) {
        reject(Object.assign(new Error(`the launcher does not answer ${unanswered} yet`), { code: 'unsupported' }));
        return;
      }
      // Infinity: the answer waits for a person (a password, speech).
      const timer = Number.isFinite(timeout) ? setTimeout(() => {
        this.pending.delete(id);
        reject(Object.assign(new Error(`no reply to query ${id}`), { code: 'timeout' }));
      }, timeout) : null;
      this.pending.set(id, { resolve, reject, timer });
      try {
        this.send(line);
      } catch (e) {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(e);
      }
    });
  }

  get(key, opts) {
    if (/[\r\n]/.test(key)) return Promise.reject(new TypeError('bad key'));
    return this.request((id) => `GET ${id} ${key}`, opts);
  }

  // Reloads the first window's page (windowless: every window's), from the
  // network rather than the cache.
  reload() {
    return this.send('RELOAD');
  }

  // Runs script in a window's page ("*": every window).
  eval(win, script) {
    return this.send(`EVAL@${win || 'main'} ${wireEscape(script)}`);
  }

  // A page starts or stops watching the clipboard; the launcher's one
  // watch follows.
  clipWatch(win, intervalMs) {
    const line = this.clipWatches.watch(win, intervalMs);
    if (line) this.send(line);
  }

  clipUnwatch(win) {
    const line = this.clipWatches.unwatch(win);
    if (line) this.send(line);
  }

  // Pushes an event into pages through window.__emit.
  emitToPage(win, event, data) {
    const msg = JSON.stringify({ event, data: data === undefined ? null : data });
    return this.eval(win, `window.__emit&&window.__emit(${msg})`);
  }

  quit() {
    return this.send('QUIT');
  }

  // Conveniences for entry scripts over the command builders.
  setMenu(menus, win) { this.sendAll(commands.menuBlock(menus, win)); }
  updateMenuItem(id, patch, win) { this.send(commands.menuUpdLine(win || '', id, patch)); }
  resetMenu(win) { this.send(`MENURESET@${commands.winId(win)}`); }
  setTray(spec) { this.sendAll(commands.trayBlock(spec)); }
  removeTray() { this.send('TRAYREMOVE'); }
  setContextMenu(items) { this.sendAll(commands.ctxBlock(items)); }
  setChrome(win, opts) { this.send(commands.chromeLine(win, opts)); }
  setTitle(win, title) { this.send(`TITLE@${commands.winId(win)} ${rawTail(title)}`); }
  winop(win, op) { this.send(commands.winopLine(win, op)); }
  openWindow(id, page, opts = {}) {
    this.send(commands.winopenLine(id, resolvePage(this.info.frontendDir, page), opts));
    this.windows.add(commands.winId(id));
  }
  closeWindow(id) { this.send(`WINCLOSE ${commands.winId(id)}`); }

  close() {
    if (this.sock) this.sock.end();
  }

  // Runs the app's clean-up (app.on("exit", fn)) once, whatever ends the
  // app: each function is awaited, within EXIT_BUDGET_MS in all, and a
  // failing one is logged without stopping the others.
  runExit(reason = 'closed') {
    if (this.exitRun) return this.exitRun;
    const fns = this.listeners('exit');
    this.removeAllListeners('exit');
    const all = (async () => {
      for (const fn of fns) {
        try {
          await fn({ reason });
        } catch (e) {
          this.log(`exit handler failed: ${describe(e)}`);
        }
      }
    })();
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, EXIT_BUDGET_MS); });
    this.exitRun = Promise.race([all, late]).finally(() => clearTimeout(timer));
    return this.exitRun;
  }

  // Last resort when the process ends by itself (process.exit in the app):
  // only the synchronous part of each function can still run.
  runExitSync(reason = 'exit') {
    if (this.exitRun) return;
    this.exitRun = Promise.resolve();
    for (const fn of this.listeners('exit')) {
      try { fn({ reason }); } catch (e) { this.log(`exit handler failed: ${describe(e)}`); }
    }
    this.removeAllListeners('exit');
  }

  // A page API method of the app's own, or a replacement for a default one.
  // fn(params, ctx) returns the result (or a promise); a throw rejects the
  // page's promise.
  handle(method, fn) {
    this.methods.set(method, fn);
    return this;
  }

  // fn({ win, url, frame }) -> "allow" | "deny" | "external" (or a promise).
  onNavigate(fn) { this.navHandler = fn; return this; }

  // fn({ popup, opener, url, action }) -> decision text (or a promise).
  onPopup(fn) { this.popupHandler = fn; return this; }

  _line(line) {
    this._traceLine('<', line);
    const [kw, rest] = cut(line);
    if (kw === 'GOT') {
      let [id, json] = cut(rest);
      // Commands that echo their query id as sent carry it as "q" + digits.
      if (!this.pending.has(id) && /^q\d+$/.test(id)) id = id.slice(1);
      const p = this.pending.get(id);
      if (!p) return;
      this.pending.delete(id);
      clearTimeout(p.timer);
      p.resolve(parseJson(json) ?? null);
      return;
    }
    if (kw === 'CALL') return void this._call(rest);
    if (kw === 'NAVQ') return void this._navq(rest);
    if (kw === 'POPUPQ') return void this._popupq(rest);
    if (kw === 'AITOOL') return void this.ai.onToolLine(rest);
    const ev = parseEvent(line);
    if (ev.type === 'SYS' && ev.data.kind === 'theme') this.theme = ev.data.dark;
    if (ev.type === 'WINSTATE' && ev.data.focused === true) this.focusedWin = ev.data.win;
    if (ev.type === 'WINCLOSED') {
      this.windows.delete(ev.data.win);
      this.pages.delete(ev.data.win);
      if (this.focusedWin === ev.data.win) this.focusedWin = null;
      this.fetchProxy.dropWindow(ev.data.win);
      this.clipUnwatch(ev.data.win);
      this.tapWindows.delete(ev.data.win);
    }
    // A menu bar choice belongs to the window it was made in: the focused
    // one. A window losing the focus keeps it here, since opening a menu
    // can take the focus from the window for a moment.
    if (ev.type === 'MENU') ev.data.win = this.focusedWin;
    this.emit(ev.type, ev.data);
    this.emit('event', ev.type, ev.data);
    if (this.forwardEvents) this._forward(ev);
  }

  // The page-side names of launcher events (window.kivo subscriptions).
  _forward({ type, data }) {
    const all = (event, d) => this.emitToPage('*', event, d);
    switch (type) {
      // To the pages of the window the choice was made in; with no window
      // focused yet, to the first window.
      case 'MENU': return this.emitToPage(data.win || 'main', 'menu', data);
      case 'TRAY': return all('tray', data);
      case 'TRAYCLICK': return all('trayclick', data);
      case 'CTX': return all('contextmenu', data);
      case 'OPENFILES': return all('open-files', data);
      case 'OPENURL': return all('open-url', data);
      // The line does not say which window took the drop.
      case 'DROP': return all('drop', data);
      case 'NOTIFYCLICK': return all('notification-click', data);
      case 'NOTIFYACTION': return all('notification-action', data);
      case 'HOTKEY': return all('hotkey', data);
      case 'MEDIAKEY': return all('media-key', data);
      case 'WINSTATE':
        if (this.windows.has(data.win)) this.emitToPage(data.win, 'window-state', data);
        return undefined;
      case 'CLIPCHANGE':
        for (const win of this.clipWatches.windows()) this.emitToPage(win, 'clipboard-change', data);
      // Tap chunks go to the windows whose pages started the tap.
      case 'AUDIOTAP':
        for (const win of this.tapWindows) this.emitToPage(win, 'audio-tap', data);
        return undefined;
      case 'SYS':
        if (data.kind === 'theme') return all('theme', { dark: data.dark });
        if (data.kind === 'sleep' || data.kind === 'wake') return all(data.kind, {});
        return undefined;
      default: return undefined;
    }
  }

  async _decide(handler, q, fallback) {
    if (!handler) return fallback;
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), QUESTION_BUDGET_MS); });
    try {
      const answer = await Promise.race([Promise.resolve().then(() => handler(q)), late]);
      return typeof answer === 'string' && answer ? answer : fallback;
    } catch (e) {
      this.log(`navigation handler failed: ${e && e.message}`);
      return fallback;
    } finally {
      clearTimeout(timer);
    }
  }

  async _navq(rest) {
    const [qid, fields] = cut(rest);
    const [winPart, url = '', frame = ''] = fields.split('\t');
    // Same defaults as the launcher's own, given at once instead of after
    // its deadline: web pages load, other schemes are refused.
    const fallback = /^https?:\/\//.test(url) ? 'allow' : 'deny';
    const decision = await this._decide(this.navHandler, { win: winPart, url, frame }, fallback);
    this.send(`NAVR ${qid} ${decision.replace(/[\r\n]/g, '')}`);
  }

  async _popupq(rest) {
    const [qid, fields] = cut(rest);
    const [popup, opener, url = '', action = 'external'] = fields.split('\t');
    const decision = await this._decide(this.popupHandler, { popup, opener, url, action }, action || 'external');
    this.send(`POPUPR ${qid} ${decision.replace(/[\r\n]/g, '')}`);
  }

  _ret(callId, ok, value) {
    const json = JSON.stringify(value === undefined ? null : value) ?? 'null';
    this.send(`RET ${callId} ${ok ? 0 : 1} ${json}`);
  }

  async _call(rest) {
    const [callId, arrText] = cut(rest);
    const colon = callId.indexOf(':');
    if (colon < 0) return;
    const win = callId.slice(0, colon);
    const arr = parseJson(arrText);
    if (!Array.isArray(arr) || arr.length < 2) return;
    // Calls from embedded frames cannot be answered through the bridge and
    // come from content the app did not write; they are not carried out.
    if (callId[colon + 1] === 's' || arr[1] === 'kivo:subframe') return;
    const origin = String(arr[arr.length - 1]);
    const payload = parseJson(String(arr[0]));
    if (!payload || typeof payload.method !== 'string') {
      this._ret(callId, false, errorValue('bad-request', 'a call is {"method":..., "params":...}'));
      return;
    }
    const { method } = payload;
    const params = payload.params && typeof payload.params === 'object' ? payload.params : {};
    if (!this.trusted.includes(origin)) {
      this.log(`refused ${method} from ${origin} (not one of the app's origins)`);
      this._ret(callId, false, errorValue('forbidden', `calls from ${origin} are not allowed`));
      return;
    }
    const fn = this.methods.get(method);
    if (!fn) {
      const msg = `${method} is not supported by this backend`;
      this.warnOnce(`method:${method}`, `page call ${method}: unsupported (no handler; app.handle("${method}", fn) adds one)`);
      this._ret(callId, false, errorValue('unsupported', msg, { method }));
      return;
    }
    const ctx = { win, callId, origin, app: this };
    try {
      const result = await fn(params, ctx);
      if (result === NO_REPLY) return;
      this._ret(callId, true, result);
    } catch (e) {
      // Answers that kvx itself gives as refusals carry their value; any
      // other throw is a fault the author needs to see.
      if (e && e.kvxValue !== undefined) {
        this._ret(callId, false, e.kvxValue);
        return;
      }
      this.log(`page call ${method} from window ${win} failed: ${describe(e)}`);
      this._ret(callId, false, errorValue((e && typeof e.code === 'string' && e.code) || 'failed',
        String((e && e.message) || e)));
    }
  }
}

// A page named by a window opener: a web URL, an absolute path or file://
// URL, or a path inside the app's frontend folder. A query or fragment
// stays on the page it belongs to.
function resolvePage(frontendDir, url) {
  const bad = (msg) => Object.assign(new Error(msg), { kvxValue: errorValue('bad-request', msg) });
  if (typeof url !== 'string' || !url) throw bad('win.open needs a "url"');
  if (/^https?:\/\//i.test(url)) return url;
  if (/^file:\/\//i.test(url)) {
    const u = new URL(url);
    return decodeURIComponent(u.pathname) + u.search + u.hash;
  }
  const cut = url.search(/[?#]/);
  const file = cut < 0 ? url : url.slice(0, cut);
  const suffix = cut < 0 ? '' : url.slice(cut);
  if (path.isAbsolute(file)) return file + suffix;
  const root = path.resolve(frontendDir || process.cwd());
  const full = path.resolve(root, file);
  if (full !== root && !full.startsWith(root + path.sep)) throw bad(`page outside the app: ${url}`);
  return full + suffix;
}

module.exports = { Backend, parseEvent, errorValue, wireUnescape, resolvePage, NO_REPLY };
