// Entry script for the lifecycle tests; KVX_E2E_MODE picks what it does
// once the first page has said hello.
'use strict';
const fs = require('fs');

module.exports = function (app) {
  const mode = process.env.KVX_E2E_MODE || '';
  if (process.env.KVX_E2E_EXITFILE) {
    app.on('exit', ({ reason }) => fs.appendFileSync(process.env.KVX_E2E_EXITFILE, `exit ${reason}\n`));
  }
  app.on('hello', ({ win }) => {
    if (win !== 'main') return;
    if (process.env.KVX_E2E_PIDFILE) fs.writeFileSync(process.env.KVX_E2E_PIDFILE, String(app.launcher.pid));
    if (mode === 'page-quits') app.eval('main', 'kivo.quit()');
    if (mode === 'backend-exits') setTimeout(() => process.exit(0), 100);
  });
};
