// The backend of "Hello kivo". kvx runs this file and hands it `app`, the
// link to the launcher: menus, the tray and the context menu are set from
// here, the pages' own calls (window.kivo) are answered by kvx, and the
// "greet" call below is this app's own.
'use strict';

// Three seconds of a 440 Hz tone that swells and fades, 16-bit mono WAV.
const TONE = (() => {
  const rate = 22050, n = rate * 3;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const swell = Math.sin(Math.PI * i / n);
    b.writeInt16LE(Math.round(24000 * swell * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + i * 2);
  }
  return b;
})();

module.exports = function (app) {
  // The application menu bar, shown by every window without its own.
  app.setMenu([
    { title: 'File', items: [
      { id: 'notes.open', label: 'Open Notes Window', key: 'ctrl+n' },
      { separator: true },
      { id: 'app.quit', label: 'Quit', key: 'ctrl+q' },
    ] },
    { title: 'View', items: [
      { id: 'view.ontop', label: 'Keep Main Window on Top', checked: false },
      { id: 'view.center', label: 'Center Main Window' },
    ] },
    { title: 'Help', items: [{ id: 'help.about', label: 'About Hello kivo' }] },
  ]);

  // A tray icon with its own menu.
  app.setTray({
    icon: require('path').join(app.info.dir, 'icon.png'),
    tooltip: 'Hello kivo',
    menu: [
      { id: 'tray.show', label: 'Show Hello kivo' },
      { id: 'notes.open', label: 'Open Notes' },
      { separator: true },
      { id: 'app.quit', label: 'Quit' },
    ],
  });

  // The right-click menu of every page.
  app.setContextMenu([
    { id: 'ctx.greet', label: 'Say Hello from the Backend' },
    { id: 'notes.open', label: 'Open Notes' },
    { separator: true },
    { role: 'copy' },
  ]);

  let onTop = false;
  const openNotes = () => app.openWindow('notes', 'notes.html', {
    title: 'Notes', width: 460, height: 380,
    // A window without the system title bar: notes.html draws its own.
    frame: false,
  });

  const choose = (id) => {
    switch (id) {
      case 'notes.open': return openNotes();
      case 'app.quit': return app.quit();
      case 'tray.show': return app.winop('main', 'show');
      case 'view.center': return app.winop('main', 'center');
      case 'view.ontop':
        onTop = !onTop;
        app.winop('main', `ontop ${onTop ? 1 : 0}`);
        return app.updateMenuItem('view.ontop', { checked: onTop });
      case 'help.about':
        return app.store.get('hello.lastExit').then((lastExit) =>
          app.emitToPage('main', 'about', { name: app.info.name, version: app.info.version, lastExit }));
      case 'ctx.greet':
        return app.emitToPage('*', 'greeting', { text: `Hello from the backend at ${new Date().toLocaleTimeString()}` });
      default: return undefined;
    }
  };
  // Items of the menu bar, the tray and the context menu; kvx also passes
  // each choice to the pages as "menu" (to the window it was made in),
  // "tray" and "contextmenu" events.
  app.on('MENU', ({ id }) => choose(id));
  app.on('TRAY', ({ id }) => choose(id));
  app.on('CTX', ({ id }) => choose(id));
  app.on('TRAYCLICK', () => app.winop('main', 'show'));

  // The notes window gets a menu bar of its own once its page is up.
  app.on('hello', ({ win }) => {
    if (win !== 'notes') return;
    app.setMenu([
      { title: 'Notes', items: [
        { id: 'notes.clear', label: 'Clear Notes' },
        { id: 'notes.close', label: 'Close Notes', key: 'ctrl+w' },
      ] },
    ], 'notes');
  });
  app.on('MENU', ({ id }) => {
    if (id === 'notes.clear') app.emitToPage('notes', 'notes-clear', {});
    if (id === 'notes.close') app.closeWindow('notes');
  });

  // Files handed to the app (a second launch of the bundle with files);
  // kvx passes them on to the pages as "open-files" too.
  app.on('OPENFILES', ({ paths }) => {
    process.stderr.write(`hello: asked to open ${paths.join(', ')}\n`);
    app.winop('main', 'show');
  });

  // Downloads the pages started: the page lists them as they go.
  app.on('DOWNLOAD', (d) => {
    if (d.state !== 'progress') app.emitToPage('*', 'download', d);
  });

  // An event pushed into every page once a second.
  const started = Date.now();
  setInterval(() => {
    app.emitToPage('*', 'clock', { uptime: Math.round((Date.now() - started) / 1000) });
  }, 1000).unref();

  // Clean-up when the app ends, however it ends (the last window closed,
  // Quit, the launcher killed): kvx waits for it before it exits.
  app.on('exit', () => app.store.set('hello.lastExit', new Date().toISOString()));

  // A sound of the app's own, served on the loopback interface: the page
  // plays it through kivo.proxyURL, as it would a stream on the web, and
  // its audio graph reads the samples for a level meter.
  const toneServer = require('http').createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': TONE.length });
    res.end(req.method === 'HEAD' ? undefined : TONE);
  });
  const toneURL = new Promise((resolve) => toneServer.listen(0, '127.0.0.1', () =>
    resolve(`http://127.0.0.1:${toneServer.address().port}/tone.wav`)));
  toneServer.unref();
  app.handle('toneURL', () => toneURL);

  // This app's own call: kivo.api.call('greet', { name }).
  app.handle('greet', ({ name }, { win }) => {
    const who = String(name || '').trim() || 'stranger';
    return { text: `Hello, ${who}! (answered by the backend for the ${win} window)` };
  });

  // A question for the on-device model, which may call a tool of ours.
  app.handle('ask', async ({ prompt }) => {
    const text = await app.ai.generate(String(prompt || ''), {
      instructions: 'Answer in one short sentence.',
      tools: [{
        name: 'currentTime',
        description: 'The local time now.',
        parameters: { format: { type: 'string', description: '"time" or "date"' } },
        run: ({ format }) => (format === 'date' ? new Date().toDateString() : new Date().toLocaleTimeString()),
      }],
    });
    return { text };
  });

  // The page API has no reload of its own: the backend does it.
  app.handle('reload', () => {
    app.reload();
    return null;
  });
};
