'use strict';
// The default answers to page API calls: each method whose launcher command
// exists becomes that command; the rest reject with "unsupported" (the
// backend answers unknown methods so).
const path = require('path');
const cmd = require('./commands');
const system = require('./system');
const { errorValue } = require('./backend');
const { rawTail } = require('./wire');

const KVX_VERSION = require('../package.json').version;

// A launcher query the launcher does not answer means it does not have the
// feature; the page gets "unsupported" rather than a hang.
async function query(app, key, timeout = 2000) {
  try {
    return await app.get(key, { timeout });
  } catch (e) {
    if (e.code === 'timeout') {
      const err = new Error(`the launcher does not answer "${key}"`);
      err.kvxValue = errorValue('unsupported', err.message);
      throw err;
    }
    throw e;
  }
}

// The same for keys that a launcher which knows them never answers with
// null: a launcher that answers every query but not yet these says null.
async function queryKnown(app, key, timeout) {
  const value = await query(app, key, timeout);
  if (value === null) {
    const err = new Error(`the launcher does not know "${key}"`);
    err.kvxValue = errorValue('unsupported', err.message);
    throw err;
  }
  return value;
}

function fail(code, message) {
  const err = new Error(message);
  err.kvxValue = errorValue(code, message);
  return err;
}

// A page named by a window opener: a web URL, an absolute path, or a path
// inside the app's frontend folder.
function resolvePage(app, url) {
  if (typeof url !== 'string' || !url) throw fail('bad-request', 'win.open needs a "url"');
  if (/^https?:\/\//.test(url)) return url;
  if (url.startsWith('file://')) return decodeURIComponent(new URL(url).pathname);
  if (path.isAbsolute(url)) return url;
  const root = app.info.frontendDir || process.cwd();
  const full = path.resolve(root, url);
  if (full !== root && !full.startsWith(root + path.sep)) throw fail('bad-request', 'page outside the app');
  return full;
}

function install(app) {
  const h = (m, fn) => app.handle(m, fn);
  const target = (p, ctx) => cmd.winId(p.id || ctx.win);

  h('client.hello', (p, ctx) => {
    app.pages.set(ctx.win, (app.pages.get(ctx.win) || 0) + 1);
    app.windows.add(ctx.win);
    app.emit('hello', { win: ctx.win, origin: ctx.origin });
    return { win: ctx.win, name: app.info.name || '', version: app.info.version || '0.0.0', kivojs: KVX_VERSION };
  });
  h('log', (p, ctx) => {
    const msg = typeof p.msg === 'string' ? p.msg : JSON.stringify(p.msg);
    process.stderr.write(`[${ctx.win}] ${String(msg).replace(/[\r\n]+/g, ' ')}\n`);
    return null;
  });
  h('quit', () => {
    // Answered first: the page's promise settles before the launcher ends.
    setImmediate(() => app.quit());
    return null;
  });

  h('app.info', () => ({
    version: app.info.version || '0.0.0',
    kivojs: KVX_VERSION,
    runtime: `node ${process.versions.node}`,
  }));
  h('system.info', () => system.info());
  h('system.capabilities', () => system.capabilities());
  h('system.requirements', (p) => system.requirements(p.ids, { refresh: !!p.refresh }));
  h('system.locale', () => queryKnown(app, 'locale'));

  // Windows.
  h('win.open', (p, ctx) => {
    const id = cmd.winId(p.id);
    if (id === 'main') throw fail('bad-request', 'the first window is "main"; pick another id');
    app.send(cmd.winopenLine(id, resolvePage(app, p.url), { ...p, parent: p.parent }));
    app.windows.add(id);
    return null;
  });
  h('win.setHideOnClose', (p) => {
    app.hideOnClose = !!p.enabled;
    app.send(cmd.winopLine('main', `hideonclose ${p.enabled ? 1 : 0}`));
    return null;
  });
  h('win.close', (p, ctx) => {
    const id = target(p, ctx);
    // Closing the first window ends the app, unless it only hides.
    if (id === 'main') app.hideOnClose ? app.send(cmd.winopLine('main', 'hidewin')) : app.quit();
    else app.send(`WINCLOSE ${id}`);
    return null;
  });
  h('win.windows', async () => {
    try {
      const list = await app.get('windows', { timeout: 1500 });
      if (Array.isArray(list)) return list;
    } catch (e) {
      if (e.code !== 'timeout') throw e;
    }
    return [...app.windows].sort((a, b) => (a === 'main' ? -1 : b === 'main' ? 1 : a < b ? -1 : 1));
  });
  h('win.setTitle', (p, ctx) => {
    app.send(`TITLE@${target(p, ctx)} ${rawTail(p.title)}`);
    return null;
  });
  h('win.setSize', (p, ctx) => {
    app.send(`SIZE@${target(p, ctx)} ${Math.trunc(Number(p.width)) || 0} ${Math.trunc(Number(p.height)) || 0}`);
    return null;
  });
  for (const [method, op] of Object.entries(cmd.WINOPS)) {
    h(method, (p, ctx) => {
      app.send(cmd.winopLine(target(p, ctx), op(p)));
      return null;
    });
  }
  h('win.startDrag', (p, ctx) => { app.send(`DRAGWIN@${cmd.winId(ctx.win)}`); return null; });
  h('win.startResize', (p, ctx) => {
    const edge = String(p.edge || '').replace(/[^nsew]/g, '');
    if (!edge) throw fail('bad-request', 'edge is one of n, ne, e, se, s, sw, w, nw');
    app.send(`RESIZEWIN@${cmd.winId(ctx.win)} ${edge}`);
    return null;
  });
  // The asking page's own window always exists; another may not (null).
  h('win.getState', (p, ctx) => {
    const id = target(p, ctx);
    return (id === cmd.winId(ctx.win) ? queryKnown : query)(app, `win:${id}`);
  });
  h('win.setChrome', (p, ctx) => { app.send(cmd.chromeLine(target(p, ctx), p)); return null; });
  h('win.print', (p, ctx) => { app.send(ctx.win === 'main' ? 'PRINT' : `PRINT@${cmd.winId(ctx.win)}`); return null; });
  h('win.menu.set', (p, ctx) => { app.sendAll(cmd.menuBlock(p.menus, target(p, ctx))); return null; });
  h('win.menu.reset', (p, ctx) => { app.send(`MENURESET@${target(p, ctx)}`); return null; });
  h('win.menu.update', (p, ctx) => { app.send(cmd.menuUpdLine(target(p, ctx), p.id, p)); return null; });
  h('win.menu.get', (p, ctx) => query(app, `item@${target(p, ctx)}:${rawTail(p.id)}`));

  // Application menu, context menu, tray.
  h('menu.set', (p) => { app.sendAll(cmd.menuBlock(p.menus)); return null; });
  h('menu.update', (p) => { app.send(cmd.menuUpdLine('', p.id, p)); return null; });
  h('menu.get', (p) => query(app, `item:${rawTail(p.id)}`));
  h('menu.setContext', (p) => { app.sendAll(cmd.ctxBlock(p.items)); return null; });
  h('tray.set', (p) => { app.sendAll(cmd.trayBlock(p)); return null; });
  h('tray.remove', () => { app.send('TRAYREMOVE'); return null; });
  h('tray.position', () => query(app, 'traypos'));

  h('notify', (p) => { app.send(cmd.notifyLine(p)); return null; });
  h('app.presence', (p) => {
    app.send(cmd.winopLine('main', p.mode === 'menubar' ? 'presence 0' : 'presence 1'));
    return null;
  });
  h('app.screens', () => queryKnown(app, 'screens'));
  h('app.mouse', () => queryKnown(app, 'mouse'));
  // The launcher reports the theme at start and on every change.
  h('theme.get', () => (app.theme === undefined ? null : { dark: app.theme }));
}

module.exports = { install, resolvePage, KVX_VERSION };
