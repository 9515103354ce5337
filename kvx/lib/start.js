'use strict';
// Starting an app: connecting to the launcher that spawned us (bundle
// mode), or listening on a private socket and starting the launcher
// ourselves (development mode); then running the app's entry script.
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { Backend } = require('./backend');
const { chromeLine } = require('./commands');
const pageapi = require('./pageapi');
const { trustedOrigins, mediaRules } = require('./appconfig');
const { appIdFor } = require('./paths');

function makeBackend(app, opts = {}) {
  const backend = new Backend({
    info: {
      name: app.name, version: app.version, dir: app.dir, frontendDir: app.frontendDir, id: app.id,
      updateFeed: typeof app.desc.updateFeed === 'string' ? app.desc.updateFeed : '',
    },
    trustedOrigins: trustedOrigins(app),
    ...opts,
  });
  pageapi.install(backend);
  return backend;
}

// Bundle mode: the launcher listens and gave us its socket.
function connectBundle(app, socketPath, opts) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(socketPath);
    sock.once('connect', () => resolve(makeBackend(app, opts).attach(sock)));
    sock.once('error', reject);
  });
}

// The launcher executable for development runs.
function findLauncher(given) {
  const candidates = [given, process.env.KIVO_LAUNCHER,
    path.join(__dirname, '..', '..', 'build', 'kivo-launcher')];
  for (const c of candidates) if (c && fs.existsSync(c)) return path.resolve(c);
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, 'kivo-launcher');
    if (dir && fs.existsSync(p)) return p;
  }
  throw new Error('no kivo-launcher: build it (cmake + ninja), pass --launcher or set KIVO_LAUNCHER');
}

// The settings a bundle keeps in Info.plist travel as the launcher's
// environment in development runs.
function devEnv(app, base = process.env) {
  const env = { ...base };
  const d = app.desc;
  const set = (k, v) => { if (v !== undefined && v !== null && v !== '') env[k] = String(v); };
  // The app's id names where the launcher keeps its web data, as the
  // bundle's identifier does; kvx's own folders go by the same id.
  set('KIVOJS_APP_ID', appIdFor(app.id, app.name));
  if (fs.existsSync(app.inject)) set('KIVOJS_INJECT', fs.readFileSync(app.inject, 'utf8'));
  if (d.windowless) env.KIVOJS_NO_MAIN_WINDOW = '1';
  if (d.activation === 'accessory') env.KIVOJS_ACTIVATION = 'accessory';
  if (d.debug) set('KIVOJS_DEBUG', d.debug === 'open' ? 'open' : '1');
  set('KIVOJS_UA', d.userAgent);
  set('KIVOJS_READ_ACCESS', d.readAccess);
  set('KIVOJS_DOWNLOADS', d.downloads);
  set('KIVOJS_POPUPS', d.popups);
  set('KIVOJS_MEDIA_ORIGINS', mediaRules(d.mediaOrigins));
  set('KIVOJS_ATTRIBUTION', d.attribution);
  // The language model: "ai": { "model", "engine", "maxTokens" }; the
  // model's path is read from the app's folder. The user's own variables
  // win, as they win over a bundle's Info.plist.
  const ai = d.ai && typeof d.ai === 'object' ? d.ai : {};
  const unlessSet = (k, v) => { if (base[k] === undefined) set(k, v); };
  if (typeof ai.model === 'string' && ai.model) unlessSet('KIVOJS_AI_MODEL', path.resolve(app.dir, ai.model));
  if (typeof ai.engine === 'string') unlessSet('KIVOJS_AI_ENGINE', ai.engine);
  if (Number.isInteger(ai.maxTokens) && ai.maxTokens > 0) unlessSet('KIVOJS_AI_MAX_TOKENS', ai.maxTokens);
  return env;
}

// Development mode: listen on a private socket, start the launcher with the
// first page, the socket, title, size and version, and take its connection.
// Resolves with { backend, launcher } once linked.
function startDev(app, { launcher, env, stdio = 'inherit', connectTimeoutMs = 60000, backendOpts } = {}) {
  const exe = findLauncher(launcher);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-'));
  const sockPath = path.join(dir, 'app.sock');
  const cleanup = () => {
    try { fs.unlinkSync(sockPath); } catch { /* gone */ }
    try { fs.rmdirSync(dir); } catch { /* gone */ }
  };
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    let child = null;
    let timer = null;
    const fail = (err) => {
      clearTimeout(timer);
      server.close();
      cleanup();
      if (child && child.exitCode === null) child.kill('SIGTERM');
      reject(err);
    };
    server.once('error', fail);
    server.once('connection', (sock) => {
      clearTimeout(timer);
      server.close();
      cleanup();
      const backend = makeBackend(app, backendOpts).attach(sock);
      backend.launcher = child;
      resolve({ backend, launcher: child });
    });
    server.listen(sockPath, () => {
      const args = [app.page, sockPath, app.name, `${app.width}x${app.height}`, app.version];
      child = spawn(exe, args, { env: devEnv(app, env || process.env), stdio });
      child.once('error', fail);
      child.once('exit', (code, signal) => {
        if (server.listening) fail(new Error(`kivo-launcher exited (${signal || code}) before it connected`));
      });
      timer = setTimeout(() => fail(new Error('kivo-launcher did not connect')), connectTimeoutMs);
    });
  });
}

// What a development run does once linked and before the entry script:
// the bundle-only settings that have a command.
function applyDevSettings(backend, app) {
  if (app.chrome && !app.desc.windowless) backend.send(chromeLine('main', app.chrome));
}

// Loads the entry script: a module exporting function (app) { ... }.
async function runEntry(backend, entryPath) {
  const mod = require(path.resolve(entryPath));
  const fn = typeof mod === 'function' ? mod : mod && typeof mod.default === 'function' ? mod.default : null;
  if (!fn) throw new Error(`${entryPath} must export a function (app) => { ... }`);
  await fn(backend);
}

module.exports = { connectBundle, startDev, runEntry, findLauncher, devEnv, applyDevSettings, makeBackend };
