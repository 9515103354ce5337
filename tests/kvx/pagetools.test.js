'use strict';
// Dialogs, find, print and PDF from a page, through kvx and the real
// launcher, the dialogs answered by the launcher's test hook.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const h = require('./helpers');

const skip = h.skipReason() || false;

function privateHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-tools-'));
  fs.mkdirSync(path.join(home, '.config', 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-print-backends=file\n');
  return home;
}

for (const answer of ['1', 'cancel']) {
  test(`dialogs from a page, ${answer === '1' ? 'confirmed' : 'cancelled'}`, { skip, timeout: 120000 }, async (t) => {
    const home = privateHome();
    const app = await h.startApp({ extraEnv: { KIVOJS_TEST_AUTODLG: answer, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
    t.after(async () => { app.backend.quit(); await app.exited; fs.rmSync(home, { recursive: true, force: true }); });
    const yes = answer === '1';
    const cases = [
      ["kivo.dialog.alert('Hi', 'there')", true],
      ["kivo.dialog.confirm('Sure?', { ok: 'Yes', cancel: 'No' })", yes],
      ["kivo.dialog.prompt('Name?', { value: 'Ann' })", yes ? 'Ann' : null],
      ["kivo.dialog.openFile({ types: ['txt'] })", null],  // nothing chosen
      ["kivo.dialog.openFiles()", null],
      ['kivo.dialog.pickFolder()', yes ? home : null],  // the folder it opens in
    ];
    for (const [expr, want] of cases) {
      assert.deepStrictEqual(await app.run('main', expr), { ok: true, value: want }, expr);
    }
    const saved = await app.run('main', "kivo.dialog.saveFile({ name: 'notes.txt' })");
    assert.strictEqual(saved.ok, true);
    if (yes) assert.strictEqual(path.basename(saved.value), 'notes.txt');
    else assert.strictEqual(saved.value, null);
  });
}

test('find, stop find, print and PDF from a page', { skip, timeout: 120000 }, async (t) => {
  const home = privateHome();
  const app = await h.startApp({ extraEnv: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
  t.after(async () => { app.backend.quit(); await app.exited; fs.rmSync(home, { recursive: true, force: true }); });
  const { run } = app;
  assert.deepStrictEqual(await run('main', "kivo.win.find('END')"),
    { ok: true, value: { found: true, matches: 2, activeMatch: 1 } });
  assert.deepStrictEqual(await run('main', "kivo.win.find('END', { matchCase: true })"),
    { ok: true, value: { found: false, matches: 0, activeMatch: 0 } });
  assert.deepStrictEqual(await run('main', "kivo.win.find('end', { forward: false })"),
    { ok: true, value: { found: true, matches: 2, activeMatch: 2 } });
  assert.deepStrictEqual(await run('main', 'kivo.win.stopFind()'), { ok: true, value: true });
  assert.deepStrictEqual(await run('main', 'String(window.getSelection())'), { ok: true, value: '' });

  const out = path.join(home, 'page.pdf');
  assert.deepStrictEqual(await run('main', `kivo.win.printToPDF(${JSON.stringify(out)})`), { ok: true, value: { path: out } });
  assert.match(execFileSync('pdftotext', [out, '-']).toString(), /kvx end-to-end page/);
  const missing = await run('main', `kivo.win.printToPDF(${JSON.stringify(path.join(home, 'no', 'x.pdf'))})`);
  assert.strictEqual(missing.ok, false);
  assert.strictEqual(missing.value.message, 'pdf write failed');
  const relative = await run('main', "kivo.win.printToPDF('x.pdf')");
  assert.strictEqual(relative.value.code, 'bad-request');
});
