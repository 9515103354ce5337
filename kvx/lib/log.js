'use strict';
// kvx's diagnostics: one record per problem on standard error, prefixed
// "kvx: ". In a bundle nobody reads standard error, so the same records
// also go to a log file in the app's logs folder.
const fs = require('fs');
const path = require('path');

// A log file past this size is moved to "<file>.1" when kvx starts.
const ROTATE_AT = 1024 * 1024;

// An error as one line: the stack (or the value), its frames joined.
function describe(err) {
  let text;
  if (err instanceof Error) text = err.stack || `${err.name}: ${err.message}`;
  else if (typeof err === 'string') text = err;
  else {
    try { text = JSON.stringify(err); } catch { text = String(err); }
    if (text === undefined) text = String(err);
  }
  return text.split('\n').map((s) => s.trim()).filter(Boolean).join(' | ');
}

function makeLog({ stream = process.stderr, file = null } = {}) {
  let fd = null;
  if (file) {
    try {
      fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
      try {
        if (fs.statSync(file).size > ROTATE_AT) fs.renameSync(file, file + '.1');
      } catch { /* no old log */ }
      fd = fs.openSync(file, 'a', 0o600);
    } catch (e) {
      stream.write(`kvx: cannot write the log file ${file}: ${e.message}\n`);
    }
  }
  const write = (text) => {
    const line = `${String(text).replace(/[\r\n]+/g, ' | ')}\n`;
    try { stream.write(line); } catch { /* nobody listens */ }
    if (fd !== null) {
      try { fs.writeSync(fd, `${new Date().toISOString()} ${line}`); } catch { /* disk full */ }
    }
  };
  const log = (msg) => write(`kvx: ${msg}`);
  // A page's kivo.log line, as "[window] text".
  log.page = (win, msg) => write(`[${win}] ${msg}`);
  log.file = fd !== null ? file : null;
  return log;
}

module.exports = { makeLog, describe };
