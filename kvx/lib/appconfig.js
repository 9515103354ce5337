'use strict';
// An app folder: frontend/ (the pages, first page frontend/index.html),
// entry.js (the backend script), optional inject.js (script injected into
// every page), and app.json describing the app.
const fs = require('fs');
const path = require('path');

function loadApp(dir) {
  const root = path.resolve(dir);
  const file = path.join(root, 'app.json');
  let desc = {};
  if (fs.existsSync(file)) {
    try {
      desc = JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch (e) {
      throw new Error(`${file}: ${e.message}`);
    }
    if (!desc || typeof desc !== 'object' || Array.isArray(desc)) throw new Error(`${file}: not an object`);
  }
  const win = desc.window || {};
  const int = (v, d) => (Number.isInteger(v) && v > 0 ? v : d);
  const name = typeof desc.name === 'string' && desc.name ? desc.name : path.basename(root);
  const app = {
    dir: root,
    name,
    id: typeof desc.id === 'string' ? desc.id : '',
    version: typeof desc.version === 'string' && desc.version ? desc.version : '0.0.0',
    width: int(win.width, 960),
    height: int(win.height, 640),
    chrome: desc.chrome && typeof desc.chrome === 'object' ? desc.chrome : null,
    url: typeof desc.url === 'string' ? desc.url : '',
    frontendDir: path.join(root, 'frontend'),
    entry: path.join(root, 'entry.js'),
    inject: path.join(root, 'inject.js'),
    origins: Array.isArray(desc.origins) ? desc.origins.map(String) : [],
    desc,
  };
  app.page = app.url || path.join(app.frontendDir, 'index.html');
  return app;
}

// The origins whose pages may call the backend: local app pages, the first
// page's own origin when it is a web URL, and any the app lists.
function trustedOrigins(app) {
  const list = ['file://', ...app.origins];
  if (/^https?:\/\//.test(app.url)) list.push(new URL(app.url).origin);
  return list;
}

// app.json's "mediaOrigins" as the launcher reads it: one
// "capability pattern" line per entry. An entry that is only an origin
// pattern ("https://radio.example", "http://localhost:*") may use the media
// proxy; "camera <pattern>" and "microphone <pattern>" entries grant those
// without asking. A single string is one entry.
function mediaRules(value) {
  if (value === undefined || value === null || value === '') return '';
  const entries = Array.isArray(value) ? value : [value];
  return entries
    .map((e) => String(e).trim())
    .filter((e) => e !== '' && !e.includes('\n'))
    .map((e) => (e.includes(' ') ? e : `proxy ${e}`))
    .join('\n');
}

module.exports = { loadApp, trustedOrigins, mediaRules };
