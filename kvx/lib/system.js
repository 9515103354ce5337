'use strict';
// What this machine offers the app: facts gathered from the system, and
// for each optional feature whether it works here and, when it needs a
// Debian package, which one and how to install it.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

function defaultProbe() {
  const env = process.env;
  return {
    env,
    onPath(cmd) {
      for (const dir of (env.PATH || '').split(':')) {
        if (!dir) continue;
        try {
          fs.accessSync(path.join(dir, cmd), fs.constants.X_OK);
          return true;
        } catch { /* next */ }
      }
      return false;
    },
    gstPlugin(name) {
      const dirs = [];
      for (const base of ['/usr/lib', '/usr/lib64']) {
        dirs.push(path.join(base, 'gstreamer-1.0'));
        try {
          for (const d of fs.readdirSync(base)) {
            if (d.includes('-linux-')) dirs.push(path.join(base, d, 'gstreamer-1.0'));
          }
        } catch { /* no such base */ }
      }
      return dirs.some((d) => fs.existsSync(path.join(d, `libgst${name}.so`)));
    },
    exists: (p) => fs.existsSync(p),
    // Whether a well-known name has an owner on the session bus.
    busName(name) {
      if (!env.DBUS_SESSION_BUS_ADDRESS) return false;
      try {
        const out = execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
          '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', name],
        { timeout: 2000, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
        return out.includes('true');
      } catch {
        return false;
      }
    },
  };
}

function session(env) {
  const t = (env.XDG_SESSION_TYPE || '').toLowerCase();
  if (t === 'wayland' || t === 'x11') return t;
  if (env.WAYLAND_DISPLAY) return 'wayland';
  if (env.DISPLAY) return 'x11';
  return t || 'none';
}

// WebKitGTK runs on X11 here unless GDK picks Wayland.
function onX11(env) {
  const backend = (env.GDK_BACKEND || '').toLowerCase();
  if (backend.startsWith('x11')) return !!env.DISPLAY;
  return session(env) === 'x11' || (!!env.DISPLAY && !env.WAYLAND_DISPLAY);
}

function info(probe = defaultProbe()) {
  const arch = { x64: 'x86_64', arm64: 'arm64' }[process.arch] || process.arch;
  return {
    os: 'linux',
    arch,
    session: session(probe.env),
    desktop: probe.env.XDG_CURRENT_DESKTOP || null,
  };
}

function apt(...packages) {
  return { manager: 'apt', packages, command: `sudo apt install ${packages.join(' ')}` };
}

function soundServer(probe) {
  const rt = probe.env.XDG_RUNTIME_DIR;
  return !!probe.env.PULSE_SERVER ||
    (!!rt && (probe.exists(path.join(rt, 'pulse', 'native')) || probe.exists(path.join(rt, 'pipewire-0'))));
}

// eSpeak NG's voice data, where Debian puts it.
const MULTIARCH = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu' }[process.arch] || `${process.arch}-linux-gnu`;
const ESPEAK_DATA = [`/usr/lib/${MULTIARCH}/espeak-ng-data/phontab`, '/usr/share/espeak-ng-data/phontab'];

// id -> check(probe) giving { ok, feature, detail, install }.
const CHECKS = {
  'media.aac': (p) => ({
    ok: p.gstPlugin('libav') || p.gstPlugin('faad') || p.gstPlugin('fdkaac'),
    feature: 'AAC audio in pages',
    detail: 'Pages play AAC audio (and the sound of MP4 video) through GStreamer\'s libav plugin.',
    install: apt('gstreamer1.0-libav'),
  }),
  'media.h264': (p) => ({
    ok: p.gstPlugin('libav') || p.gstPlugin('openh264'),
    feature: 'H.264 video in pages',
    detail: 'Pages play H.264 (MP4) video through GStreamer\'s libav plugin.',
    install: apt('gstreamer1.0-libav'),
  }),
  'media.mp3': (p) => ({
    ok: p.gstPlugin('mpg123'),
    feature: 'MP3 audio in pages',
    detail: 'Pages play MP3 audio through GStreamer\'s mpg123 plugin.',
    install: apt('gstreamer1.0-plugins-good'),
  }),
  speech: (p) => ({
    ok: ESPEAK_DATA.some((d) => p.exists(d)) && soundServer(p),
    feature: 'Speech',
    detail: 'Text is spoken by the launcher with eSpeak NG voices, through the session\'s sound server.',
    install: apt('espeak-ng-data', 'pulseaudio'),
  }),
  // The launcher walks the home folder itself: nothing to install.
  'spotlight.index': () => ({
    ok: true,
    feature: 'File search',
    detail: 'File search looks through the home folder by name and through the text of small text files.',
    install: null,
  }),
  // The launcher talks to the sound server itself (libpulse); only the
  // server has to be there.
  audioTap: (p) => ({
    ok: soundServer(p),
    feature: 'Audio capture',
    detail: 'Capturing and filtering the app\'s audio needs a running PulseAudio or PipeWire sound server in this session.',
    install: apt('pulseaudio'),
  }),
  mouseTracking: (p) => ({
    ok: onX11(p.env),
    feature: 'Pointer tracking',
    detail: 'Following the pointer outside the app\'s windows needs an X11 session; Wayland does not allow it.',
    install: null,
  }),
  windowPosition: (p) => ({
    ok: onX11(p.env),
    feature: 'Window positions',
    detail: 'Placing windows at given positions needs an X11 session; on Wayland the compositor places them.',
    install: null,
  }),
  tray: (p) => {
    const ok = p.busName('org.kde.StatusNotifierWatcher');
    const gnome = /gnome/i.test(p.env.XDG_CURRENT_DESKTOP || '');
    return {
      ok,
      feature: 'Tray icon',
      detail: gnome
        ? 'GNOME shows tray icons only with the AppIndicator extension enabled.'
        : 'The desktop panel must host StatusNotifierItem icons (a status notifier watcher on the session bus).',
      install: gnome ? apt('gnome-shell-extension-appindicator') : null,
    };
  },
  ocr: (p) => ({
    ok: ['/usr/share/tesseract-ocr/5/tessdata', '/usr/share/tesseract-ocr/4.00/tessdata']
      .some((d) => p.exists(path.join(d, 'eng.traineddata'))),
    feature: 'Text recognition',
    detail: 'Text in images is read by tesseract with its English data (and that of the user\'s language, when installed).',
    install: apt('tesseract-ocr-eng'),
  }),
  recording: (p) => ({
    ok: onX11(p.env) && p.gstPlugin('x264') && p.gstPlugin('ximagesrc'),
    feature: 'Screen recording',
    detail: 'Screens are recorded on X11 through GStreamer\'s ximagesrc and the x264 encoder.',
    install: apt('gstreamer1.0-plugins-ugly', 'gstreamer1.0-plugins-good'),
  }),
  sounds: (p) => ({
    ok: soundServer(p) && p.exists('/usr/share/sounds/freedesktop/index.theme'),
    feature: 'Sounds',
    detail: 'Named sounds come from the freedesktop sound theme and play through the session\'s sound server.',
    install: apt('sound-theme-freedesktop', 'pulseaudio'),
  }),
  secrets: (p) => ({
    ok: p.busName('org.freedesktop.secrets') ||
      (!!p.env.DBUS_SESSION_BUS_ADDRESS && p.exists('/usr/share/dbus-1/services/org.freedesktop.secrets.service')),
    feature: 'Secrets',
    detail: 'Secrets are kept by the session\'s Secret Service (GNOME Keyring or KWallet), unlocked at login.',
    install: apt('gnome-keyring'),
  }),
  nowPlaying: (p) => ({
    ok: !!p.env.DBUS_SESSION_BUS_ADDRESS,
    feature: 'Now Playing and media keys',
    detail: 'What the app plays is shown, and media keys reach it, through the desktop\'s MPRIS support on the session bus.',
    install: null,
  }),
  keepAwake: (p) => ({
    ok: p.exists('/run/systemd/seats') || p.exists('/run/dbus/system_bus_socket'),
    feature: 'Keeping the system awake',
    detail: 'The system is kept awake through logind on the system bus; the display also through the session\'s screen saver.',
    install: null,
  }),
  authenticate: (p) => ({
    ok: p.exists('/etc/pam.d/other') || p.exists('/usr/lib/pam.d/other'),
    feature: 'Password check',
    detail: 'The account\'s password is checked by PAM with the system\'s default authentication.',
    install: apt('libpam-runtime'),
  }),
};

// The language model's engine: a loopback URL, or the engine host's folder
// (beside the launcher; in a source tree, build/llm-engine).
function aiEngine(p) {
  const given = p.env.KIVOJS_AI_ENGINE;
  if (given && /^https?:\/\//.test(given)) return { ok: true, where: given };
  const dirs = given ? [given] : [
    p.env.KIVO_LAUNCHER && path.join(path.dirname(p.env.KIVO_LAUNCHER), 'llm-engine'),
    path.join(__dirname, '..', '..', 'build', 'llm-engine'),
  ].filter(Boolean);
  for (const d of dirs) {
    if (p.exists(path.join(d, 'host.mjs')) && p.exists(path.join(d, 'node_modules', 'node-llama-cpp'))) {
      return { ok: true, where: d };
    }
  }
  return { ok: false, where: dirs[0] };
}

CHECKS.ai = (p) => {
  const engine = aiEngine(p);
  const model = p.env.KIVOJS_AI_MODEL || '';
  const hasModel = !!model && p.exists(model);
  return {
    ok: engine.ok && hasModel,
    feature: 'On-device language model',
    detail: !engine.ok
      ? 'The local inference engine is not installed (scripts/setup.sh installs it; it needs Node.js 20).'
      : !hasModel
        ? (model ? `No model file at ${model}.` : 'No model file is set: give a GGUF model in app.json ("ai": { "model" }) or KIVOJS_AI_MODEL.')
        : 'Text is generated on this machine by the local inference engine.',
    install: null,
  };
};

let cache = null;

function requirements(ids, { refresh = false, probe } = {}) {
  const pr = probe || defaultProbe();
  if (refresh || probe) cache = null;
  const want = Array.isArray(ids) && ids.length ? ids.map(String) : Object.keys(CHECKS);
  const out = [];
  for (const id of want) {
    const check = CHECKS[id];
    if (!check) {
      out.push({ id, ok: false, feature: id, detail: 'Unknown feature.', install: null });
      continue;
    }
    if (!probe && cache && cache[id]) { out.push(cache[id]); continue; }
    const r = { id, ...check(pr) };
    r.ok = !!r.ok;
    if (!probe) (cache = cache || {})[id] = r;
    out.push(r);
  }
  return out;
}

function capabilities(probe) {
  const r = Object.fromEntries(requirements(null, { probe }).map((e) => [e.id, e.ok]));
  return {
    os: 'linux',
    windows: true,
    menus: true,
    contextMenu: true,
    tray: r.tray,
    notifications: (probe || defaultProbe()).busName('org.freedesktop.Notifications'),
    speech: r.speech,
    audioTap: r.audioTap,
    mouseTracking: r.mouseTracking,
    windowPosition: r.windowPosition,
    fileSearch: r['spotlight.index'],
    mediaAac: r['media.aac'],
    mediaH264: r['media.h264'],
    mediaMp3: r['media.mp3'],
  };
}

module.exports = { info, capabilities, requirements, defaultProbe, CHECKS };
