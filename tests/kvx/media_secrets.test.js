'use strict';
// Now Playing and media keys, speech, sounds, staying awake, secrets, the
// password check and scripts from a page, through kvx and the real
// launcher, against services of the test's own: a session bus with
// gnome-keyring on it and a PulseAudio server with a null sink.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const h = require('./helpers');

const inCi = process.env.CI === 'true';
const need = ['/usr/bin/dbus-daemon', '/usr/bin/gnome-keyring-daemon', '/usr/bin/pulseaudio', '/usr/bin/secret-tool']
  .filter((p) => !fs.existsSync(p));
const skip = h.skipReason() || (need.length && !inCi ? `needs ${need.join(', ')}` : false);

function started(child, ready) {
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('exit', (code) => reject(new Error(`${child.spawnfile} ended (${code}) before it was ready`)));
    child.stdout.on('data', (d) => {
      out += d;
      const v = ready(out);
      if (v) resolve(v);
    });
  });
}

async function services(dir) {
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const procs = [];
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  procs.push(bus);
  const address = await started(bus, (out) => (out.includes('\n') ? out.trim() : null));
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: dir, XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: path.join(dir, 'data') };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
    { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('test-password');
  procs.push(keyring);
  const sound = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '--system=false', '-n',
    '--use-pid-file=no', '--disable-shm=yes', '--load=module-null-sink sink_name=kivo_sink',
    '--load=module-native-protocol-unix'], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  procs.push(sound);
  const pulse = `unix:${runtime}/pulse/native`;
  const gdbus = (...args) => execFileSync('gdbus', args, { env, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  const owned = (name) => {
    try {
      return gdbus('call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.NameHasOwner', name).includes('true');
    } catch { return false; }
  };
  const ok = await h.pollUntil(() => owned('org.freedesktop.secrets') && fs.existsSync(`${runtime}/pulse/native`), 20000);
  return { address, pulse, gdbus, ok, stop: () => { for (const p of procs) if (p.exitCode === null) p.kill('SIGTERM'); } };
}

test('media, speech, sounds, power, secrets, authentication and scripts from a page', { skip, timeout: 180000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-media-'));
  const svc = await services(dir);
  t.after(() => { svc.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  assert.ok(svc.ok, 'gnome-keyring and PulseAudio came up');
  const trace = path.join(dir, 'trace');
  // kvx's own checks read this process's environment; the launcher gets the same.
  Object.assign(process.env, { DBUS_SESSION_BUS_ADDRESS: svc.address, PULSE_SERVER: svc.pulse, KVX_TRACE: trace });
  const app = await h.startApp({ extraEnv: {
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${dir}/no-system-bus`, KIVOJS_TEST_AUTODLG: 'cancel',
  } });
  const { run, backend } = app;
  t.after(async () => { backend.quit(); await app.exited; });
  const value = async (expr) => {
    const r = await run('main', expr);
    assert.strictEqual(r.ok, true, `${expr}: ${JSON.stringify(r.value)}`);
    return r.value;
  };
  const rejection = async (expr) => {
    const r = await run('main', expr);
    assert.strictEqual(r.ok, false, expr);
    return r.value.message;
  };

  await t.test('secrets', async () => {
    // The page makes the value itself and compares what it reads back, so
    // that only the secret calls could carry it into the trace.
    const secret = 'tab\there\nnewline é hunter2';
    await value(`(window.__s = 'tab\\there\\nnewline é ' + 'hun' + 'ter2', true)`);
    assert.strictEqual(await value(`kivo.app.secrets.get('token')`), null);
    assert.strictEqual(await value(`kivo.app.secrets.set('token', window.__s)`), null);
    assert.strictEqual(await value(`kivo.app.secrets.get('token').then((v) => v === window.__s)`), true);
    // Kept under the app's id and the key, where other programs find it.
    const found = execFileSync('secret-tool', ['lookup', 'service', backend.info.id, 'account', 'token'],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: svc.address } }).toString();
    assert.strictEqual(found, secret);
    assert.strictEqual(await value(`kivo.app.secrets.delete('token')`), null);
    assert.strictEqual(await value(`kivo.app.secrets.get('token')`), null);
    const traced = fs.readFileSync(trace, 'utf8');
    assert.ok(traced.includes('SECRET ') && !traced.includes('hunter2'), 'the trace keeps no secret');
  });

  await t.test('speech and voices', async () => {
    const voices = await value('kivo.app.voices()');
    assert.ok(voices.some((v) => v.id === 'gmw/en-US' && v.lang === 'en-US' && v.quality === 'default'));
    assert.strictEqual(await value(`kivo.app.say('Hello', { voice: 'en-US', rate: 0.6 })`), true);
    const long = run('main', `kivo.app.say('This goes on long enough to be stopped before it ends, on and on.')`);
    await new Promise((r) => setTimeout(r, 200));
    assert.strictEqual(await value('kivo.app.stopSpeaking()'), null);
    assert.deepStrictEqual(await long, { ok: true, value: false });
  });

  await t.test('sounds', async () => {
    assert.strictEqual(await value(`kivo.app.playSound('info')`), true);
    assert.strictEqual(await value(`kivo.app.playSound('error')`), true);
    assert.strictEqual(await value(`kivo.app.playSound('no-such-sound')`), false);
    assert.strictEqual(await value(`kivo.app.playSound('/no/such/file.wav')`), false);
    assert.strictEqual(await value('kivo.app.beep()'), true);
  });

  await t.test('now playing and media keys', async () => {
    await value(`(window.__keys = [], kivo.app.onMediaKey((k) => window.__keys.push(k)), true)`);
    assert.strictEqual(await value(`kivo.app.nowPlaying.set({ title: 'Song', artist: 'Band', duration: 100, elapsed: 1, playing: true })`), null);
    const name = 'org.mpris.MediaPlayer2.' + backend.info.id;
    const mpris = (method, ...args) => svc.gdbus('call', '--session', '--dest', name, '--object-path',
      '/org/mpris/MediaPlayer2', '--method', method, ...args);
    assert.ok(await h.pollUntil(() => { try { return mpris('org.freedesktop.DBus.Properties.Get', 'org.mpris.MediaPlayer2.Player', 'PlaybackStatus').includes('Playing'); } catch { return false; } }, 20000));
    const meta = mpris('org.freedesktop.DBus.Properties.Get', 'org.mpris.MediaPlayer2.Player', 'Metadata');
    const track = /objectpath '([^']+)'/.exec(meta)[1];
    mpris('org.mpris.MediaPlayer2.Player.PlayPause');
    mpris('org.mpris.MediaPlayer2.Player.SetPosition', track, '12345600');
    assert.ok(await h.pollUntil(async () => (await value('window.__keys')).length === 2));
    assert.deepStrictEqual(await value('window.__keys'), [{ command: 'toggle', time: null }, { command: 'seek', time: 12.346 }]);
    assert.strictEqual(await value('kivo.app.nowPlaying.clear()'), null);
    assert.ok(await h.pollUntil(() => mpris('org.freedesktop.DBus.Properties.Get', 'org.mpris.MediaPlayer2.Player', 'PlaybackStatus').includes('Stopped')));
  });

  await t.test('staying awake without logind, the password, scripts', async () => {
    assert.match(await rejection(`kivo.app.power.preventSleep('Export')`), /cannot be kept awake/);
    assert.strictEqual(await value('kivo.app.power.allowSleep()'), null);
    // The automatic answer cancels the dialog.
    assert.strictEqual(await value(`kivo.app.authenticate('Unlock')`), false);
    assert.strictEqual(await rejection(`kivo.macos.applescript('return 1')`), 'AppleScript is not available on Linux');
  });

  await t.test('requirements tell the truth', async () => {
    const list = await value(`kivo.system.requirements(['speech', 'sounds', 'secrets', 'nowPlaying'])`);
    assert.deepStrictEqual(list.map((e) => [e.id, e.ok]),
      [['speech', true], ['sounds', true], ['secrets', true], ['nowPlaying', true]]);
  });
});
