'use strict';
// Where an app keeps its files: the XDG base directories (data, cache,
// state) with the app id as the app's own folder, and the user's folders
// from xdg-user-dirs. The launcher keeps the app's web data in the same
// data and cache folders, so both ends must name the app the same way.
const fs = require('fs');
const os = require('os');
const path = require('path');

// A GApplication id: dot-separated elements of letters, digits, "_" and
// "-", at least two, none empty or starting with a digit, at most 255 bytes.
function validAppId(id) {
  if (typeof id !== 'string' || !id || id.length > 255) return false;
  const parts = id.split('.');
  return parts.length >= 2 && parts.every((p) => /^[A-Za-z_-][A-Za-z0-9_-]*$/.test(p));
}

// The app id the launcher goes by: app.json's id when it is a valid one,
// otherwise one made from the name, the same way the launcher makes it.
function appIdFor(id, name) {
  if (validAppId(id)) return id;
  const n = String(name || '');
  let word = n.replace(/[^A-Za-z0-9]/g, '_');
  if (!n || /^[0-9]/.test(n)) word = 'app' + word;
  return 'app.kivo.' + word;
}

function absOr(value, fallback) {
  return typeof value === 'string' && path.isAbsolute(value) ? value : fallback;
}

// xdg-user-dirs' file: lines XDG_<NAME>_DIR="$HOME/..." or an absolute
// path. Gives { DOWNLOAD: '/home/u/Downloads', ... }.
function readUserDirs(file, home) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return {};
  }
  const out = {};
  for (const raw of text.split('\n')) {
    const m = /^\s*XDG_([A-Z]+)_DIR\s*=\s*"((?:[^"\\]|\\.)*)"\s*$/.exec(raw);
    if (!m) continue;
    let v = m[2].replace(/\\(.)/g, '$1');
    if (v === '$HOME' || v === '$HOME/') v = home;
    else if (v.startsWith('$HOME/')) v = path.join(home, v.slice(6));
    else if (!path.isAbsolute(v)) continue;
    out[m[1]] = v;
  }
  return out;
}

// The app's directories. Nothing is created here; see ensureDir.
function appPaths(appId, env = process.env) {
  const home = absOr(env.HOME, os.homedir());
  const dataHome = absOr(env.XDG_DATA_HOME, path.join(home, '.local', 'share'));
  const cacheHome = absOr(env.XDG_CACHE_HOME, path.join(home, '.cache'));
  const stateHome = absOr(env.XDG_STATE_HOME, path.join(home, '.local', 'state'));
  const configHome = absOr(env.XDG_CONFIG_HOME, path.join(home, '.config'));
  const user = readUserDirs(path.join(configHome, 'user-dirs.dirs'), home);
  return {
    home,
    data: path.join(dataHome, appId),
    cache: path.join(cacheHome, appId),
    logs: path.join(stateHome, appId, 'logs'),
    temp: absOr(env.TMPDIR, os.tmpdir()),
    downloads: user.DOWNLOAD || path.join(home, 'Downloads'),
    desktop: user.DESKTOP || path.join(home, 'Desktop'),
    documents: user.DOCUMENTS || path.join(home, 'Documents'),
  };
}

// The app's own folders are made on first use, private to the user.
const PER_APP = ['data', 'cache', 'logs'];

function ensureDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

module.exports = { validAppId, appIdFor, readUserDirs, appPaths, ensureDir, PER_APP };
