'use strict';
// The example app as a user meets it: what is typed into the Notes window
// is there again when the app is started the next time.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('./helpers');

const skip = h.skipReason() || false;
const EXAMPLE = path.resolve(__dirname, '..', '..', 'examples', 'hello');

test('the Notes window keeps its text across restarts', { skip, timeout: 120000 }, async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-notes-'));
  const extraEnv = { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_STATE_HOME: path.join(home, 'state') };
  const text = 'buy milk\nand bread — ✓';

  const openNotes = async (app) => {
    const before = app.hello.filter((x) => x.win === 'notes').length;
    // As the File menu does.
    app.backend._line('MENU notes.open');
    assert.ok(await h.pollUntil(() => app.hello.filter((x) => x.win === 'notes').length > before), 'the Notes window came up');
  };

  const first = await h.startApp({ extraEnv, appDir: EXAMPLE, withEntry: true });
  try {
    await openNotes(first);
    // The bridge says hello before the page's own script has run; a person
    // types into a page that is there.
    assert.ok(await h.pollUntil(async () => (await first.run('notes', 'document.readyState')).value === 'complete'),
      'the Notes page loaded');
    // Typing, as the page sees it.
    await first.run('notes', `(() => { const t = document.getElementById('text'); t.value = ${JSON.stringify(text)};
      t.dispatchEvent(new Event('input')); return true; })()`);
    const storeFile = path.join(first.backend.dirs.data, 'store.json');
    assert.ok(await h.pollUntil(() => fs.existsSync(storeFile) && JSON.parse(fs.readFileSync(storeFile, 'utf8'))['notes.text'] === text),
      'the note was saved');
  } finally {
    first.backend.quit();
    await first.exited;
  }

  const second = await h.startApp({ extraEnv, appDir: EXAMPLE, withEntry: true });
  try {
    await openNotes(second);
    const shown = await h.pollUntil(async () => {
      const r = await second.run('notes', "document.getElementById('text').value");
      return r.value === text ? r : null;
    });
    assert.ok(shown, 'the note is back');
  } finally {
    second.backend.quit();
    await second.exited;
  }
});
