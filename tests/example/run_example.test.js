'use strict';
// The README's first command as a newcomer runs it: scripts/run-example.sh
// without a display runs the example app on a virtual screen of its own and
// saves a screenshot. The screenshot must show the app's windows drawn, the
// run must end cleanly, and nothing it started may outlive it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawn, execFileSync } = require('child_process');

const REPO = path.resolve(__dirname, '..', '..');
const SCRIPT = path.join(REPO, 'scripts', 'run-example.sh');
const SCREEN = { width: 1280, height: 800 };

// Runs the script as from a terminal without a display. Every process it
// starts inherits a marker, so that leftovers can be found afterwards.
function runExample(extraEnv) {
  const marker = crypto.randomBytes(8).toString('hex');
  const env = { ...process.env, ...extraEnv, KIVO_EXAMPLE_TEST_RUN: marker };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[k];
  const child = spawn('bash', [SCRIPT], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  // A hung run is ended the way a user would end it; the script cleans up.
  const timer = setTimeout(() => child.kill('SIGTERM'), 400000);
  return new Promise((resolve) => child.once('close', (code, signal) => {
    clearTimeout(timer);
    resolve({ code, signal, stdout, stderr, marker, log: `stdout:\n${stdout}\nstderr:\n${stderr}` });
  }));
}

function processesWith(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
    } catch {
      continue;   // gone, or not ours
    }
    if (environ.split('\0').includes(`KIVO_EXAMPLE_TEST_RUN=${marker}`)) {
      let cmd = '';
      try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0/g, ' '); } catch { /* gone */ }
      found.push(`${pid} ${cmd}`);
    }
  }
  return found;
}

// Processes end a moment after their parent: wait for them, with a deadline.
async function leftovers(marker) {
  const end = Date.now() + 30000;
  for (;;) {
    const left = processesWith(marker);
    if (left.length === 0 || Date.now() > end) return left;
    await new Promise((r) => setTimeout(r, 200));
  }
}

function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.ok(b.length > 24 && b.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])),
    `${file} is not a PNG`);
  assert.strictEqual(b.toString('latin1', 12, 16), 'IHDR');
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

// The colours of one region of the screenshot, counted.
function regionStats(file, g) {
  const raw = execFileSync('convert', [file, '-crop', `${g.w}x${g.h}+${g.x}+${g.y}`, '+repage',
    '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  assert.strictEqual(raw.length, g.w * g.h * 3, 'the region lies on the screen');
  const counts = new Map();
  for (let i = 0; i < raw.length; i += 3) {
    const c = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    counts.set(c, (counts.get(c) || 0) + 1);
  }
  let top = 0;
  for (const n of counts.values()) top = Math.max(top, n);
  return { colors: counts.size, topShare: top / (g.w * g.h) };
}

function workDir(t) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-example-test-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  return work;
}

test('the example runs without a display and its screenshot shows its windows', { timeout: 450000 }, async (t) => {
  const work = workDir(t);
  const shot = path.join(work, 'example.png');
  const r = await runExample({ KIVO_EXAMPLE_SHOT: shot });
  assert.strictEqual(r.code, 0, r.log);
  const lines = r.stdout.trim().split('\n');
  assert.strictEqual(lines[lines.length - 1], shot, 'the last line names the screenshot\n' + r.log);
  // The session bus and the accessibility bus keep their chatter to themselves.
  assert.doesNotMatch(r.stdout + r.stderr, /dbus-daemon\[|SpiRegistry/, r.log);

  assert.deepStrictEqual(pngSize(shot), SCREEN);
  const windows = {};
  for (const l of lines) {
    const m = /^run-example: window (\S+) (\d+)x(\d+)\+(-?\d+)\+(-?\d+) /.exec(l);
    if (m) windows[m[1]] = { w: +m[2], h: +m[3], x: +m[4], y: +m[5] };
  }
  assert.deepStrictEqual(Object.keys(windows).sort(), ['main', 'notes'], r.log);
  for (const [name, g] of Object.entries(windows)) {
    assert.ok(g.x >= 0 && g.y >= 0 && g.x + g.w <= SCREEN.width && g.y + g.h <= SCREEN.height,
      `${name} lies on the screen: ${JSON.stringify(g)}`);
    assert.ok(g.w >= 300 && g.h >= 200, `${name} has a real size: ${JSON.stringify(g)}`);
    // A window whose page was not drawn is one flat colour under its menu
    // bar; the example's pages have a gradient, cards and text.
    const s = regionStats(shot, g);
    assert.ok(s.colors >= 500 && s.topShare < 0.5, `${name}'s page is drawn: ${JSON.stringify(s)}`);
  }
  // Away from the windows (and their frames) lies the bare screen.
  const corners = [[0, 0], [SCREEN.width - 40, 0], [0, SCREEN.height - 20], [SCREEN.width - 40, SCREEN.height - 20]]
    .map(([x, y]) => ({ x, y, w: 40, h: 20 }))
    .filter((c) => Object.values(windows).every((g) =>
      c.x + c.w <= g.x - 40 || c.x >= g.x + g.w + 40 || c.y + c.h <= g.y - 40 || c.y >= g.y + g.h + 40));
  assert.ok(corners.length > 0, 'the windows leave a corner of the screen free');
  assert.strictEqual(regionStats(shot, corners[0]).colors, 1, 'the screen is bare around the windows');

  assert.deepStrictEqual(await leftovers(r.marker), [], 'nothing the run started is left running');
});

test('an app that does not come up fails the run, plainly and without leftovers', { timeout: 200000 }, async (t) => {
  const work = workDir(t);
  const shot = path.join(work, 'example.png');
  const r = await runExample({ KIVO_EXAMPLE_SHOT: shot, KIVO_LAUNCHER: '/bin/false' });
  assert.notStrictEqual(r.code, 0, r.log);
  assert.strictEqual(r.signal, null, r.log);
  assert.match(r.stderr, /run-example: the app ended \(status 1\) before the main window appeared/, r.log);
  assert.ok(!fs.existsSync(shot), 'no screenshot');
  assert.deepStrictEqual(await leftovers(r.marker), [], 'nothing the run started is left running');
});
