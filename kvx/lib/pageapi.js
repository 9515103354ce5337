'use strict';
// The default answers to page API calls. A method that the launcher carries
// out becomes its command, but only while the launcher has that command
// (./launcher.js); until then it is refused at once with "unsupported".
// kvx answers the rest itself (store, paths, fetch, system facts) or, for
// methods it does not know, the backend refuses them the same way.
const cmd = require('./commands');
const system = require('./system');
const path = require('path');
const { errorValue, resolvePage: resolveIn, NO_REPLY } = require('./backend');
const { rawField, rawTail, wireEscape } = require('./wire');

const KVX_VERSION = require('../package.json').version;

function fail(code, message, extra) {
  const err = new Error(message);
  err.kvxValue = errorValue(code, message, extra);
  return err;
}

// A launcher state query. One the launcher does not answer is refused at
// once; one it should answer but does not is refused after the wait.
async function query(app, method, key, timeout = 5000) {
  try {
    return await app.get(key, { timeout });
  } catch (e) {
    if (e.code === 'timeout' || e.code === 'unsupported') {
      const msg = `${method}: ${e.code === 'timeout' ? `the launcher did not answer "GET ${key}"` : e.message}`;
      app.warnOnce(`method:${method}`, `page call ${msg}`);
      throw fail('unsupported', msg, { method });
    }
    throw e;
  }
}

function resolvePage(app, url) {
  return resolveIn(app.info.frontendDir, url);
}

function install(app) {
  const h = (m, fn) => app.handle(m, fn);
  const target = (p, ctx) => cmd.winId(p.id || ctx.win);

  // A method carried out by launcher commands: answered only while the
  // launcher has every one of them.
  const launcherMethod = (method, keywords, fn) => {
    const missing = keywords.filter((k) => !app.launcherCommands.has(k));
    if (!missing.length) return h(method, fn);
    return h(method, () => {
      const msg = `${method}: the launcher cannot do this yet (no ${missing.join(', ')} command)`;
      app.warnOnce(`method:${method}`, `page call ${msg}`);
      throw fail('unsupported', msg, { method });
    });
  };

  h('client.hello', (p, ctx) => {
    app.pages.set(ctx.win, (app.pages.get(ctx.win) || 0) + 1);
    app.windows.add(ctx.win);
    // A new document in the window: the old one's downloads are over, and
    // so is its clipboard watch.
    app.fetchProxy.dropWindow(ctx.win);
    app.clipUnwatch(ctx.win);
    app.emit('hello', { win: ctx.win, origin: ctx.origin });
    return { win: ctx.win, name: app.info.name || '', version: app.info.version || '0.0.0', kivojs: KVX_VERSION };
  });
  h('log', (p, ctx) => {
    const msg = typeof p.msg === 'string' ? p.msg : JSON.stringify(p.msg);
    app.pageLog(ctx.win, String(msg).replace(/[\r\n]+/g, ' '));
    return null;
  });
  launcherMethod('quit', ['QUIT'], () => {
    // Answered first: the page's promise settles before the launcher ends.
    setImmediate(() => app.quit());
    return null;
  });

  h('app.info', () => ({
    version: app.info.version || '0.0.0',
    kivojs: KVX_VERSION,
    runtime: `node ${process.versions.node}`,
  }));
  h('app.paths', () => app.paths());
  h('system.info', () => system.info());
  h('system.capabilities', () => system.capabilities());
  h('system.requirements', (p) => system.requirements(p.ids, { refresh: !!p.refresh }));
  h('system.locale', () => query(app, 'system.locale', 'locale'));

  // Settings, kept by kvx in the app's data folder.
  const key = (p, method) => {
    if (typeof p.key !== 'string' || !p.key) throw fail('bad-request', `${method} needs a "key" (a string)`);
    return p.key;
  };
  h('store.get', (p) => app.store.get(key(p, 'store.get')));
  h('store.set', async (p) => { await app.store.set(key(p, 'store.set'), p.value); return null; });
  h('store.delete', async (p) => { await app.store.delete(key(p, 'store.delete')); return null; });
  h('store.all', () => app.store.all());

  // Requests the page cannot make itself, made by kvx.
  // A failed request is the page's answer (as with its own fetch), not a
  // fault of the app's code.
  const answer = (method, fn) => h(method, async (p, ctx) => {
    try {
      return await fn(p, ctx.win);
    } catch (e) {
      throw fail(e.code || 'fetch-failed', e.message || String(e));
    }
  });
  answer('fetch', (p, win) => app.fetchProxy.fetch(p, win));
  answer('fetch.pull', (p, win) => app.fetchProxy.pull(p, win));
  answer('fetch.cancel', (p, win) => app.fetchProxy.cancel(p, win));

  // kvx has no updater: with no feed there is nothing to install; a feed
  // named in app.json is not read yet, and saying "no update" would be a lie.
  h('update.check', () => {
    if (app.info.updateFeed) throw fail('unsupported', 'update.check: kvx cannot read update feeds yet', { method: 'update.check' });
    return { available: false, current: app.info.version || '0.0.0', latest: null, notes: null };
  });
  h('update.install', () => {
    throw fail('unsupported', app.info.updateFeed ? 'update.install: kvx cannot install updates yet'
      : 'update.install: the app names no update feed', { method: 'update.install' });
  });

  // Windows.
  launcherMethod('win.open', ['WINOPEN'], (p) => {
    const id = cmd.winId(p.id);
    if (id === 'main') throw fail('bad-request', 'the first window is "main"; pick another id');
    app.send(cmd.winopenLine(id, resolvePage(app, p.url), { ...p, parent: p.parent }));
    app.windows.add(id);
    return null;
  });
  launcherMethod('win.setHideOnClose', ['WINOP'], (p) => {
    app.hideOnClose = !!p.enabled;
    app.send(cmd.winopLine('main', `hideonclose ${p.enabled ? 1 : 0}`));
    return null;
  });
  launcherMethod('win.close', ['WINCLOSE', 'WINOP', 'QUIT'], (p, ctx) => {
    const id = target(p, ctx);
    // Closing the first window ends the app, unless it only hides.
    if (id === 'main') app.hideOnClose ? app.send(cmd.winopLine('main', 'hidewin')) : app.quit();
    else app.send(`WINCLOSE ${id}`);
    return null;
  });
  // kvx's own list (windows it opened, less those the launcher reported
  // closed) until the launcher answers "GET windows".
  h('win.windows', () => {
    if (app.answersQuery('windows')) return query(app, 'win.windows', 'windows');
    return [...app.windows].sort((a, b) => (a === 'main' ? -1 : b === 'main' ? 1 : a < b ? -1 : 1));
  });
  launcherMethod('win.setTitle', ['TITLE'], (p, ctx) => {
    app.send(`TITLE@${target(p, ctx)} ${rawTail(p.title)}`);
    return null;
  });
  launcherMethod('win.setSize', ['SIZE'], (p, ctx) => {
    app.send(`SIZE@${target(p, ctx)} ${Math.trunc(Number(p.width)) || 0} ${Math.trunc(Number(p.height)) || 0}`);
    return null;
  });
  for (const [method, op] of Object.entries(cmd.WINOPS)) {
    launcherMethod(method, ['WINOP'], (p, ctx) => {
      app.send(cmd.winopLine(target(p, ctx), op(p)));
      return null;
    });
  }
  launcherMethod('win.startDrag', ['DRAGWIN'], (p, ctx) => { app.send(`DRAGWIN@${cmd.winId(ctx.win)}`); return null; });
  launcherMethod('win.startResize', ['RESIZEWIN'], (p, ctx) => {
    const edge = String(p.edge || '').replace(/[^nsew]/g, '');
    if (!edge) throw fail('bad-request', 'edge is one of n, ne, e, se, s, sw, w, nw');
    app.send(`RESIZEWIN@${cmd.winId(ctx.win)} ${edge}`);
    return null;
  });
  h('win.getState', (p, ctx) => query(app, 'win.getState', `win:${target(p, ctx)}`));
  launcherMethod('win.setChrome', ['CHROME'], (p, ctx) => { app.send(cmd.chromeLine(target(p, ctx), p)); return null; });
  launcherMethod('win.print', ['PRINT'], (p, ctx) => {
    app.send(ctx.win === 'main' ? 'PRINT' : `PRINT@${cmd.winId(ctx.win)}`);
    return null;
  });
  // A page's own bar: "id" in these params names a menu item, never a
  // window, so the window is always the caller's.
  const own = (ctx) => cmd.winId(ctx.win);
  launcherMethod('win.menu.set', ['MENUBEGIN', 'MENUEND'], (p, ctx) => { app.sendAll(cmd.menuBlock(p.menus, own(ctx))); return null; });
  launcherMethod('win.menu.reset', ['MENURESET'], (p, ctx) => { app.send(`MENURESET@${own(ctx)}`); return null; });
  launcherMethod('win.menu.update', ['MENUUPD'], (p, ctx) => { app.send(cmd.menuUpdLine(own(ctx), p.id, p)); return null; });
  h('win.menu.get', (p, ctx) => query(app, 'win.menu.get', `item@${own(ctx)}:${rawTail(p.id)}`));

  // Application menu, context menu, tray.
  launcherMethod('menu.set', ['MENUBEGIN', 'MENUEND'], (p) => { app.sendAll(cmd.menuBlock(p.menus)); return null; });
  launcherMethod('menu.update', ['MENUUPD'], (p) => { app.send(cmd.menuUpdLine('', p.id, p)); return null; });
  h('menu.get', (p) => query(app, 'menu.get', `item:${rawTail(p.id)}`));
  launcherMethod('menu.setContext', ['CTXBEGIN', 'CTXEND', 'CTXCLEAR'], (p) => { app.sendAll(cmd.ctxBlock(p.items)); return null; });
  launcherMethod('tray.set', ['TRAYBEGIN', 'TRAYEND'], (p) => { app.sendAll(cmd.trayBlock(p)); return null; });
  launcherMethod('tray.remove', ['TRAYREMOVE'], () => { app.send('TRAYREMOVE'); return null; });
  h('tray.position', () => query(app, 'tray.position', 'traypos'));

  launcherMethod('notify', ['NOTIFY'], (p) => { app.send(cmd.notifyLine(p)); return null; });
  launcherMethod('app.presence', ['WINOP'], (p) => {
    app.send(cmd.winopLine('main', p.mode === 'menubar' ? 'presence 0' : 'presence 1'));
    return null;
  });
  // Dialogs and find: the launcher answers the page's call itself. Page
  // text travels in raw fields, where a line break would end the command.
  const answeredByLauncher = (method, keyword, build) =>
    launcherMethod(method, [keyword], (p, ctx) => {
      app.send(build(p || {}, ctx));
      return NO_REPLY;
    });
  const types = (t) => rawField(Array.isArray(t) ? t.join(',') : t);
  const dlg = (ctx, kind, ...args) => {
    const fields = [kind, ...args.map(rawField)].join('\t').replace(/\t+$/, '');
    return `DLG ${ctx.callId} ${fields}`;
  };
  answeredByLauncher('dialog.openFile', 'DLG', (p, ctx) => dlg(ctx, 'open', types(p.types)));
  answeredByLauncher('dialog.openFiles', 'DLG', (p, ctx) => dlg(ctx, 'openmulti', types(p.types)));
  answeredByLauncher('dialog.pickFolder', 'DLG', (p, ctx) => dlg(ctx, 'dir'));
  answeredByLauncher('dialog.saveFile', 'DLG', (p, ctx) => dlg(ctx, 'save', types(p.types), p.name));
  answeredByLauncher('dialog.alert', 'DLG', (p, ctx) => dlg(ctx, 'alert', p.message, p.detail));
  answeredByLauncher('dialog.confirm', 'DLG', (p, ctx) => dlg(ctx, 'confirm', p.message, p.detail, p.ok, p.cancel));
  answeredByLauncher('dialog.prompt', 'DLG', (p, ctx) => dlg(ctx, 'prompt', p.message, p.value, p.ok, p.cancel));
  answeredByLauncher('win.find', 'FIND', (p, ctx) =>
    `FIND ${ctx.callId} ${rawField(p.term)}\t${p.forward === false ? 0 : 1}\t${p.matchCase ? 1 : 0}`);
  answeredByLauncher('win.stopFind', 'STOPFIND', (p, ctx) => `STOPFIND ${ctx.callId}`);
  launcherMethod('win.printToPDF', ['PDF'], async (p, ctx) => {
    if (typeof p.path !== 'string' || !path.isAbsolute(p.path)) {
      throw fail('bad-request', 'win.printToPDF needs an absolute "path"');
    }
    const win = cmd.winId(ctx.win);
    const res = await app.request((id) => `PDF@${win} ${id} ${wireEscape(p.path)}`, { timeout: 120000 });
    if (!res || res.ok !== true) throw fail('failed', String((res && res.error) || 'pdf write failed'));
    return { path: res.path };
  });
  // The audio tap: its reply is the launcher's, as is; its chunks go to the
  // windows whose pages started it.
  launcherMethod('audioTap.start', ['AUDIOTAP'], async (p, ctx) => {
    const r = await app.request((id) => cmd.audioTapLine(`q${id}`, p || {}), { timeout: 15000 });
    if (r && r.ok === true) app.tapWindows.add(ctx.win);
    return r;
  });
  launcherMethod('audioTap.stop', ['AUDIOTAP'], () => {
    app.tapWindows.clear();
    app.send('AUDIOTAP STOP');
    return null;
  });
  // Filters and balance on the app's sound. kvx keeps the chain as sent, so
  // that a patch can be merged into it; a patch that changes a type or the
  // right channel's own gain changes the chain's shape and is sent whole.
  launcherMethod('audio.filters', ['AUDIOFILTERS'], (p) => {
    app.audioFilters = (Array.isArray(p.filters) ? p.filters : []).filter((f) => f && typeof f === 'object')
      .slice(0, 32).map((f) => ({ ...f }));
    app.send(cmd.audioFiltersLine(app.audioFilters));
    return null;
  });
  launcherMethod('audio.filterSet', ['AUDIOFILTERSET', 'AUDIOFILTERS'], (p) => {
    const i = Math.trunc(Number(p.index));
    const old = app.audioFilters[i];
    if (!Number.isInteger(i) || !old) return null;
    const patch = p.filter && typeof p.filter === 'object' ? p.filter : {};
    const merged = { ...old, ...patch };
    app.audioFilters[i] = merged;
    const before = cmd.filterNumbers(old), after = cmd.filterNumbers(merged);
    if (before.type !== after.type || before.gainR !== after.gainR) app.send(cmd.audioFiltersLine(app.audioFilters));
    else app.send(cmd.audioFilterSetLine(i, merged));
    return null;
  });
  launcherMethod('audio.balance', ['AUDIOBALANCE'], (p) => { app.send(cmd.audioBalanceLine(p.value)); return null; });

  h('app.screens', () => query(app, 'app.screens', 'screens'));
  h('app.frontmost', () => query(app, 'app.frontmost', 'frontmost'));

  // The machine and other apps.
  h('system.battery', () => query(app, 'system.battery', 'battery'));
  h('system.wifi', () => query(app, 'system.wifi', 'wifi'));
  h('system.idleTime', async () => {
    const idle = await query(app, 'system.idleTime', 'idle');
    return idle && typeof idle.seconds === 'number' ? idle.seconds : null;
  });
  h('macos.selectedText', () => query(app, 'macos.selectedText', 'selectedtext'));
  // The language model: plain generation only; tools are the backend's.
  launcherMethod('macos.ai.availability', ['AI'], () => app.ai.available());
  launcherMethod('macos.ai.generate', ['AI'], async (p) => {
    try {
      return await app.ai.generate(typeof p.prompt === 'string' ? p.prompt : String(p.prompt ?? ''),
        { instructions: typeof p.instructions === 'string' ? p.instructions : '' });
    } catch (e) {
      throw fail(e.code === 'timeout' ? 'timeout' : 'failed', `macos.ai.generate: ${e.message}`);
    }
  });
  h('macos.otherWindows', () => query(app, 'macos.otherWindows', 'otherwindows'));

  // The clipboard.
  h('clip.read', () => query(app, 'clip.read', 'clipboard'));
  h('clip.changeCount', async () => {
    const c = await query(app, 'clip.changeCount', 'clipboard:count');
    return c && typeof c.changeCount === 'number' ? c.changeCount : null;
  });
  launcherMethod('clip.write', ['CLIPWRITE'], (p) => { app.send(cmd.clipWriteLine(p)); return null; });
  launcherMethod('clip.watch', ['CLIPWATCH'], (p, ctx) => { app.clipWatch(ctx.win, p.intervalMs); return null; });
  launcherMethod('clip.unwatch', ['CLIPWATCH'], (p, ctx) => { app.clipUnwatch(ctx.win); return null; });
  h('app.mouse', () => query(app, 'app.mouse', 'mouse'));
  // Hot keys, keystrokes, permissions, shell actions and the login item.
  // Ids and combinations travel in tab-separated fields of one line.
  const field = (p, name, method) => {
    const v = p[name];
    if (typeof v !== 'string' || /[\t\r\n]/.test(v)) {
      throw fail('bad-request', `${method} needs "${name}": a string without tabs or line breaks`);
    }
    return v;
  };
  launcherMethod('hotkey.register', ['HKREG'], (p) => {
    app.send(`HKREG ${field(p, 'id', 'hotkey.register')}\t${field(p, 'combo', 'hotkey.register')}`);
    return null;
  });
  launcherMethod('hotkey.unregister', ['HKUNREG'], (p) => {
    app.send(`HKUNREG ${field(p, 'id', 'hotkey.unregister')}`);
    return null;
  });
  // The launcher's own deadlines are shorter than these: its answer always
  // comes first.
  const KEYS_WAIT_MS = 5000;
  const SERVICE_WAIT_MS = 10000;
  const keystroke = (combo) => app.request((q) => `KEYSTROKE ${q} ${combo}`, { timeout: KEYS_WAIT_MS });
  launcherMethod('app.keystroke', ['KEYSTROKE'], (p) => keystroke(field(p, 'combo', 'app.keystroke')));
  launcherMethod('app.paste', ['KEYSTROKE'], () => keystroke('cmd+v'));
  const perm = (kw) => async (p) => {
    const name = field(p, 'name', kw === 'PERMREQ' ? 'perm.request' : 'perm.check');
    return (await app.request((q) => `${kw} ${q} ${name}`, { timeout: SERVICE_WAIT_MS })).status;
  };
  launcherMethod('perm.check', ['PERMCHK'], perm('PERMCHK'));
  launcherMethod('perm.request', ['PERMREQ'], perm('PERMREQ'));
  const login = async (verb) => {
    const r = await app.request((q) => `LOGIN ${q} ${verb}`, { timeout: SERVICE_WAIT_MS });
    if (r && r.error) throw fail('failed', `launch at login: ${r.error}`, { status: r.status });
    return r.status;
  };
  launcherMethod('login.get', ['LOGIN'], () => login('get'));
  launcherMethod('login.set', ['LOGIN'], (p) => login(p.enabled ? 'set 1' : 'set 0'));
  for (const [method, op, name] of [['shell.open', 'open', 'target'], ['shell.reveal', 'reveal', 'path'],
    ['shell.trash', 'trash', 'path']]) {
    launcherMethod(method, ['SHELL'], async (p) => {
      if (typeof p[name] !== 'string' || !p[name]) throw fail('bad-request', `${method} needs "${name}" (a string)`);
      const r = await app.request((q) => `SHELL ${q} ${op}\t${wireEscape(p[name])}`, { timeout: SERVICE_WAIT_MS });
      if (!r || r.ok !== true) throw fail('failed', `${method}: ${(r && r.error) || 'failed'}`);
      return true;
    });
  }

  // Files dragged out of the page, from the press the page is handling.
  launcherMethod('win.dragOut', ['DRAGOUT'], (p, ctx) => {
    const files = Array.isArray(p.files) ? p.files : typeof p.files === 'string' ? [p.files] : null;
    if (!files || !files.length || files.some((f) => typeof f !== 'string' || !f)) {
      throw fail('bad-request', 'win.dragOut needs "files": paths (strings)');
    }
    const image = typeof p.image === 'string' ? p.image : '';
    app.send(`DRAGOUT@${cmd.winId(ctx.win)} ${[image, ...files].map(wireEscape).join('\t')}`);
    return null;
  });

  // Screenshots, text recognition, thumbnails, colour picks, previews and
  // screen recording. kvx waits longer than the launcher may work on each
  // (its thumbnail helper, recorder start and file finishing have limits
  // of their own); a colour pick waits for the person, however long.
  const IMAGE_WAIT_MS = 30000;
  const OCR_WAIT_MS = 120000;
  const PICK_WAIT_MS = 2 ** 31 - 1;
  const imageAnswer = async (method, build, timeout = IMAGE_WAIT_MS) => {
    const r = await app.request(build, { timeout });
    if (!r || r.ok !== true) throw fail('failed', `${method}: ${(r && r.error) || 'failed'}`);
    return r;
  };
  const pathField = (p, name, method) => {
    if (typeof p[name] !== 'string' || !p[name]) throw fail('bad-request', `${method} needs "${name}" (a string)`);
    return wireEscape(p[name]);
  };
  const screenId = (v) => (Number.isSafeInteger(Number(v)) && Number(v) > 0 ? String(Number(v)) : '0');
  launcherMethod('app.captureScreen', ['CAPTURE'], async (p) => {
    const r = await imageAnswer('app.captureScreen', (q) => `CAPTURE ${q} ${screenId(p.screenId)}`);
    return { path: r.path, width: r.width, height: r.height };
  });
  launcherMethod('macos.ocr', ['OCR'], async (p) => {
    const file = pathField(p, 'path', 'macos.ocr');
    const r = await imageAnswer('macos.ocr', (q) => `OCR ${q} ${file}`, OCR_WAIT_MS);
    return { text: r.text, blocks: r.blocks };
  });
  launcherMethod('app.thumbnail', ['THUMB'], async (p) => {
    const file = pathField(p, 'path', 'app.thumbnail');
    const size = Math.max(0, Math.min(4096, Math.trunc(Number(p.size)) || 0));
    const r = await imageAnswer('app.thumbnail', (q) => `THUMB ${q} ${file}\t${size}`);
    return { path: r.path, width: r.width, height: r.height };
  });
  launcherMethod('app.pickColor', ['PICKCOLOR'], async () => {
    const r = await imageAnswer('app.pickColor', (q) => `PICKCOLOR ${q}`, PICK_WAIT_MS);
    return typeof r.color === 'string' ? r.color : null;
  });
  launcherMethod('macos.quickLook', ['QUICKLOOK'], (p) => {
    const list = Array.isArray(p.paths) ? p.paths : typeof p.paths === 'string' ? [p.paths] : [];
    const paths = list.filter((f) => typeof f === 'string' && f).map(wireEscape);
    app.send(paths.length ? `QUICKLOOK ${paths.join('\t')}` : 'QUICKLOOK');
    return null;
  });
  launcherMethod('macos.recorder.start', ['RECORD'], async (p) => {
    let file = typeof p.path === 'string' && p.path ? p.path : null;
    if (!file) {
      // No path: a dated file in the user's videos folder.
      const dir = recordingsDir(app.dirs.home);
      require('fs').mkdirSync(dir, { recursive: true });
      file = path.join(dir, recordingName(new Date()));
    }
    await imageAnswer('macos.recorder.start', (q) => `RECORD ${q} start ${screenId(p.screenId)}\t${wireEscape(file)}`);
    return null;
  });
  launcherMethod('macos.recorder.stop', ['RECORD'], async () => {
    const r = await imageAnswer('macos.recorder.stop', (q) => `RECORD ${q} stop`);
    return { path: r.path, duration: r.duration };
  });

  // The launcher reports the theme at start and on every change.
  h('theme.get', () => (app.theme === undefined ? null : { dark: app.theme }));

  // The taskbar tile, sharing, file search and other apps' windows.
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  launcherMethod('app.badge', ['BADGE'], (p) => {
    const t = text(p.text);
    app.send(t ? `BADGE ${wireEscape(t)}` : 'BADGE');
    return null;
  });
  launcherMethod('app.attention', ['ATTENTION'], (p) => {
    app.send(p && p.critical ? 'ATTENTION 1' : 'ATTENTION');
    return null;
  });
  launcherMethod('app.icon', ['APPICON'], (p) => {
    const t = text(p.path);
    app.send(t ? `APPICON ${wireEscape(t)}` : 'APPICON');
    return null;
  });
  launcherMethod('app.progress', ['PROGRESS'], (p) => {
    const v = p.value === null || p.value === undefined ? NaN : Number(p.value);
    app.send(Number.isFinite(v) ? `PROGRESS ${v}` : 'PROGRESS');
    return null;
  });
  launcherMethod('win.share', ['SHARE'], (p, ctx) => {
    const o = p || {};
    const paths = Array.isArray(o.paths) ? o.paths.filter((f) => typeof f === 'string' && f) : [];
    const num = (v) => (Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : 0);
    const fields = [num(o.x), num(o.y), wireEscape(text(o.text)), wireEscape(text(o.url)),
      ...paths.map(wireEscape)];
    app.send(`SHARE@${cmd.winId(ctx.win)} ${fields.join('\t')}`);
    return null;
  });
  // The launcher's walk stops itself after 8 s and then answers what it found.
  const SPOTLIGHT_WAIT_MS = 30000;
  launcherMethod('app.spotlight', ['SPOTLIGHT'], async (p) => {
    const q = text(p.query);
    const r = await app.request((id) => `SPOTLIGHT ${id} ${wireEscape(q)}`, { timeout: SPOTLIGHT_WAIT_MS });
    return r && Array.isArray(r.paths) ? r.paths : [];
  });
  launcherMethod('macos.moveWindow', ['WINCTRL'], async (p) => {
    const pid = Math.trunc(Number(p.pid));
    if (!Number.isFinite(pid) || pid <= 0) throw fail('bad-request', 'macos.moveWindow needs "pid" (a process id)');
    const n = (v) => (Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : 0);
    const r = await app.request((id) => `WINCTRL ${id} ${pid}\t${n(p.x)}\t${n(p.y)}\t${n(p.width)}\t${n(p.height)}`,
      { timeout: SERVICE_WAIT_MS });
    if (!r || r.ok !== true) throw fail('failed', `macos.moveWindow: ${(r && r.error) || 'failed'}`);
    return true;
  });

  // Now Playing, speech, sounds, staying awake, secrets, the password
  // check and scripts. Speaking and asking a person wait as long as they
  // take: no deadline of kvx's own cuts them short.
  launcherMethod('nowplaying.set', ['NOWPLAYING'], (p) => {
    app.send(`NOWPLAYING ${wireEscape(JSON.stringify(p && typeof p === 'object' ? p : {}))}`);
    return null;
  });
  launcherMethod('nowplaying.clear', ['NOWPLAYING'], () => { app.send('NOWPLAYING clear'); return null; });
  launcherMethod('app.say', ['SAY'], async (p) => {
    const text = typeof p.text === 'string' ? p.text : String(p.text ?? '');
    const voice = typeof p.voice === 'string' ? p.voice : '';
    const rate = Number.isFinite(Number(p.rate)) && p.rate !== null ? Number(p.rate) : 0;
    const r = await app.request((q) => `SAY ${q} ${wireEscape(text)}\t${wireEscape(voice)}\t${rate}`,
      { timeout: Infinity });
    return !!(r && r.ok === true);
  });
  launcherMethod('app.stopSpeaking', ['SAYSTOP'], () => { app.send('SAYSTOP'); return null; });
  launcherMethod('app.voices', ['VOICES'], async () => {
    const r = await app.request((q) => `VOICES ${q}`, { timeout: SERVICE_WAIT_MS });
    return r && Array.isArray(r.voices) ? r.voices : [];
  });
  // The four portable names of sounds, as the desktop's sound theme calls them.
  const SOUNDS = { info: 'dialog-information', success: 'complete', alert: 'dialog-warning', error: 'dialog-error' };
  launcherMethod('sound.play', ['SOUND'], async (p) => {
    const t = typeof p.target === 'string' ? p.target : '';
    const target = Object.prototype.hasOwnProperty.call(SOUNDS, t) ? SOUNDS[t] : t;
    const r = await app.request((q) => (target ? `SOUND ${q} ${wireEscape(target)}` : `SOUND ${q}`),
      { timeout: SERVICE_WAIT_MS });
    return !!(r && r.ok === true);
  });
  const power = async (method, fields) => {
    const r = await app.request((q) => `POWER ${q} ${fields}`, { timeout: SERVICE_WAIT_MS });
    if (!r || r.ok !== true) throw fail('failed', `${method}: the system cannot be kept awake here`);
    return null;
  };
  launcherMethod('power.prevent', ['POWER'], (p) =>
    power('power.prevent', `on\t${p.display ? 1 : 0}\t${wireEscape(typeof p.reason === 'string' ? p.reason : '')}`));
  launcherMethod('power.allow', ['POWER'], () => power('power.allow', 'off\t0\t'));
  // Secrets: the app's id names the service, the key the account.
  const secret = async (method, op, p, value) => {
    if (typeof p.key !== 'string' || !p.key) throw fail('bad-request', `${method} needs a "key" (a string)`);
    const fields = [op, wireEscape(app.info.id || ''), wireEscape(p.key)];
    if (value !== undefined) fields.push(wireEscape(value));
    const r = await app.request((q) => `SECRET ${q} ${fields.join('\t')}`, { timeout: Infinity });
    if (!r || r.ok !== true) throw fail('failed', `${method}: ${(r && r.error) || 'failed'}`);
    return r;
  };
  launcherMethod('secrets.get', ['SECRET'], async (p) => {
    const r = await secret('secrets.get', 'get', p);
    return typeof r.value === 'string' ? r.value : null;
  });
  launcherMethod('secrets.set', ['SECRET'], async (p) => {
    if (typeof p.value !== 'string') throw fail('bad-request', 'secrets.set needs a "value" (a string)');
    await secret('secrets.set', 'set', p, p.value);
    return null;
  });
  launcherMethod('secrets.delete', ['SECRET'], async (p) => { await secret('secrets.delete', 'del', p); return null; });
  launcherMethod('app.authenticate', ['AUTH'], async (p) => {
    const reason = typeof p.reason === 'string' ? p.reason : '';
    const r = await app.request((q) => `AUTH ${q} ${wireEscape(reason)}`, { timeout: Infinity });
    return !!(r && r.ok === true);
  });
  launcherMethod('macos.applescript', ['OSA'], async (p) => {
    const source = typeof p.source === 'string' ? p.source : '';
    const r = await app.request((q) => `OSA ${q} ${wireEscape(source)}`, { timeout: SERVICE_WAIT_MS });
    if (!r || r.ok !== true) throw fail('failed', String((r && r.error) || 'script error'));
    return typeof r.result === 'string' ? r.result : null;
  });
}

// The user's videos folder (xdg-user-dirs), else ~/Videos, for the app's
// home folder.
function recordingsDir(home, env = process.env) {
  const { readUserDirs } = require('./paths');
  const config = env.XDG_CONFIG_HOME && path.isAbsolute(env.XDG_CONFIG_HOME) ? env.XDG_CONFIG_HOME
    : path.join(home, '.config');
  return readUserDirs(path.join(config, 'user-dirs.dirs'), home).VIDEOS || path.join(home, 'Videos');
}

// "Recording 2026-12-18 at 08.15.02.mp4", in local time.
function recordingName(d) {
  const two = (n) => String(n).padStart(2, '0');
  return `Recording ${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} at ` +
    `${two(d.getHours())}.${two(d.getMinutes())}.${two(d.getSeconds())}.mp4`;
}

module.exports = { install, resolvePage, KVX_VERSION, recordingsDir, recordingName };
