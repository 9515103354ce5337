'use strict';
// Builders of launcher command lines from page API parameters. Pure
// functions: they only format, the backend sends.
const { rawField, rawTail, wireEscape } = require('./wire');

const flag = (v) => (v ? '1' : '0');
const int = (v) => {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : 0;
};
// Window ids end at the first space on the wire and name a page bootstrap;
// keep them to plain words.
function winId(id) {
  const s = id === undefined || id === null || id === '' ? 'main' : String(id);
  if (!/^[A-Za-z0-9_.-]{1,64}$/.test(s)) throw new TypeError(`bad window id: ${JSON.stringify(s)}`);
  return s;
}

// Chrome options of the page API to the seven wire settings, in record order:
// frame, windowControls, transparent, vibrancy, squareCorners,
// acceptsFirstMouse, windowControlsPos. Unset options stay empty (unchanged).
function chromeSettings(o = {}) {
  const b = (v) => (v === undefined || v === null ? '' : flag(v));
  let controls = o.windowControls;
  if (controls === true) controls = 'all';
  else if (controls === false) controls = 'none';
  else if (Array.isArray(controls)) controls = controls.join(',');
  let pos = o.windowControlsPos;
  if (pos && typeof pos === 'object') pos = `${Number(pos.x) || 0},${Number(pos.y) || 0}`;
  let vib = o.vibrancy;
  if (vib === false || vib === null) vib = 'none';
  return [b(o.frame), controls, b(o.transparent), vib, b(o.squareCorners),
    b(o.acceptsFirstMouse), pos].map(rawField);
}

function chromeLine(win, o) {
  const s = chromeSettings(o);
  return `CHROME@${winId(win)} ${[...s.slice(0, 6), '', s[6]].join('\t')}`;
}

// "WINOPEN" fields by position: id, url, title, WxH, six chrome settings,
// x, y, (reserved), windowControlsPos, parent.
function winopenLine(id, url, o = {}) {
  const c = chromeSettings(o.chrome || o);
  const size = o.width || o.height ? `${int(o.width) || 600}x${int(o.height) || 400}` : '';
  const hasPos = o.x !== undefined && o.x !== null && o.y !== undefined && o.y !== null;
  const fields = [winId(id), url, o.title, size, ...c.slice(0, 6),
    hasPos ? int(o.x) : '', hasPos ? int(o.y) : '', '', c[6], o.parent ? winId(o.parent) : ''];
  return 'WINOPEN ' + fields.map(rawField).join('\t').replace(/\t+$/, '');
}

// Item lines of a menu, tray or context block.
function itemLines(items, out = []) {
  for (const it of items || []) {
    if (!it) continue;
    if (it.separator) { out.push('SEP'); continue; }
    if (it.role) { out.push(`ROLEITEM ${rawTail(it.role)}`); continue; }
    const id = rawField(it.id ?? it.label ?? '');
    const label = rawField(it.label ?? it.id ?? '');
    if (Array.isArray(it.submenu) && it.submenu.length) {
      out.push(`SUB ${id}\t${label}`);
      itemLines(it.submenu, out);
      out.push('SUBEND');
      continue;
    }
    const flags = (it.checked ? 'c' : '') + (it.enabled === false || it.disabled ? 'd' : '');
    out.push(`ITEM ${id}\t${label}\t${rawField(it.key)}\t${flags}`);
  }
  return out;
}

// A whole menu bar: menus are { title, items } or { role, items, nostd }.
function menuBlock(menus, win) {
  const out = [win ? `MENUBEGIN@${winId(win)}` : 'MENUBEGIN'];
  for (const m of menus || []) {
    if (!m) continue;
    if (m.role) out.push(`MENUROLE ${rawField(m.role)}${m.nostd ? '\tnostd' : ''}`);
    else out.push(`MENU ${rawTail(m.title ?? '')}`);
    itemLines(m.items, out);
  }
  out.push('MENUEND');
  return out;
}

function trayBlock(spec = {}) {
  const head = [spec.title, spec.icon, spec.template === false ? '0' : '1', spec.tooltip,
    spec.primaryAction ? '1' : '0'].map(rawField).join('\t');
  return [`TRAYBEGIN ${head}`, ...itemLines(spec.menu || spec.items), 'TRAYEND'];
}

function ctxBlock(items) {
  if (items === null || items === undefined) return ['CTXCLEAR'];
  return ['CTXBEGIN', ...itemLines(items), 'CTXEND'];
}

function menuUpdLine(win, id, patch = {}) {
  const tri = (v) => (v === undefined || v === null ? '' : flag(v));
  const fields = [rawField(id), rawField(patch.label ?? ''), tri(patch.checked), tri(patch.enabled)];
  return `MENUUPD${win ? '@' + winId(win) : ''} ${fields.join('\t')}`;
}

// Page API window methods that are one "WINOP" operation.
const WINOPS = {
  'win.center': () => 'center',
  'win.minimize': () => 'minimize',
  'win.restore': () => 'restore',
  'win.zoom': () => 'zoom',
  'win.fullscreen': () => 'fullscreen',
  'win.ensureOnScreen': () => 'onscreen',
  'win.setFullscreen': (p) => `fullscreen ${flag(p.enabled)}`,
  'win.setAlwaysOnTop': (p) => `ontop ${flag(p.enabled)}`,
  'win.setResizable': (p) => `resizable ${flag(p.enabled)}`,
  'win.setClickThrough': (p) => `clickthrough ${flag(p.enabled)}`,
  'win.setAllSpaces': (p) => `allspaces ${flag(p.enabled)}`,
  'win.setLevel': (p) => `level ${rawTail(p.level || 'normal').replace(/ /g, '')}`,
  'win.setMinSize': (p) => `minsize ${int(p.width)}x${int(p.height)}`,
  'win.setZoom': (p) => `zoomfactor ${Number(p.factor) || 0}`,
  'win.setPosition': (p) => `pos ${int(p.x)} ${int(p.y)}`,
  'win.hide': (p) => (p && p.app ? 'hide' : 'hidewin'),
  'win.show': (p) => (p && p.focus === false ? 'show 0' : 'show'),
};

function winopLine(win, op) {
  return `WINOP@${winId(win)} ${op}`;
}

function notifyLine(p) {
  const { wireEscape } = require('./wire');
  const actions = p.actions ? wireEscape(JSON.stringify(p.actions)) : '';
  return 'NOTIFY ' + [p.id ?? '', p.title ?? '', p.body ?? '', p.subtitle ?? '',
    p.sound ? '1' : '0'].map(rawField).join('\t') + '\t' + actions;
}

// clip.write's data: text, html, image, color and the paths, each
// escaped, since the launcher unescapes every field.
function clipWriteLine(d = {}) {
  const str = (v) => (typeof v === 'string' ? v : '');
  const paths = Array.isArray(d.paths) ? d.paths.filter((p) => typeof p === 'string' && p) : [];
  return `CLIPWRITE ${[str(d.text), str(d.html), str(d.image), str(d.color), ...paths].map(wireEscape).join('\t')}`;
}

// "AUDIOTAP": fields the page did not give are left out (the launcher
// fills them in); an interval given as empty is the shortest, 20 ms.
function audioTapLine(qid, o = {}) {
  const given = (v) => v !== undefined && v !== null;
  const fields = [
    given(o.scope) ? rawField(String(o.scope)) : undefined,
    given(o.excludeSelf) ? flag(o.excludeSelf) : undefined,
    given(o.interval) ? (o.interval === '' ? '' : String(int(o.interval))) : undefined,
  ];
  let n = fields.length;
  while (n > 0 && fields[n - 1] === undefined) n--;
  const out = fields.slice(0, n).map((f) => f ?? '');
  return `AUDIOTAP ${qid}${out.length ? ' ' + out.join('\t') : ''}`;
}

// Page filter types to the launcher's; anything else is a peaking filter.
// Only these fixed words reach the wire, never the page's text.
const FILTER_TYPES = {
  peaking: 'peaking', lowshelf: 'bq_lowshelf', highshelf: 'bq_highshelf', lowpass: 'bq_lowpass',
  highpass: 'bq_highpass', bandpass: 'bq_bandpass', notch: 'bq_notch', allpass: 'bq_allpass',
  gain: 'linear',
};
const filterType = (t) => (Object.prototype.hasOwnProperty.call(FILTER_TYPES, t) ? FILTER_TYPES[t] : 'peaking');
const num = (v, dflt) => {
  const n = Number(v);
  return v === undefined || v === null || v === '' || !Number.isFinite(n) ? dflt : n;
};

// One filter's numbers with the page chain's defaults: 1000 Hz, Q 1, 0 dB
// (a factor of 1 for "gain").
function filterNumbers(f = {}) {
  const type = filterType(f.type);
  const out = { type, freq: num(f.freq, 1000), q: num(f.q, 1), gain: num(f.gain, type === 'linear' ? 1 : 0) };
  if (f.gainR !== undefined && f.gainR !== null && f.gainR !== '') out.gainR = num(f.gainR, out.gain);
  return out;
}

function audioFiltersLine(list) {
  const entries = (Array.isArray(list) ? list : []).filter((f) => f && typeof f === 'object').map((f) => {
    const n = filterNumbers(f);
    return [n.type, n.freq, n.q, n.gain, ...(n.gainR !== undefined ? [n.gainR] : [])].join(',');
  });
  return entries.length ? `AUDIOFILTERS ${entries.join('\t')}` : 'AUDIOFILTERS';
}

function audioFilterSetLine(index, f) {
  const n = filterNumbers(f);
  return `AUDIOFILTERSET ${int(index)}\t${n.freq}\t${n.q}\t${n.gain}`;
}

function audioBalanceLine(v) {
  return `AUDIOBALANCE ${num(v, 0)}`;
}

module.exports = {
  clipWriteLine,
  winId, chromeSettings, chromeLine, winopenLine, itemLines, menuBlock, trayBlock, ctxBlock,
  menuUpdLine, WINOPS, winopLine, notifyLine, audioTapLine, FILTER_TYPES, filterNumbers,
  audioFiltersLine, audioFilterSetLine, audioBalanceLine,
};
