'use strict';
// Line framing and field escaping of the launcher link. Lines are bytes
// ending in LF; fields that may hold spaces, tabs or line breaks travel
// escaped, and tab-separated fields that the launcher takes raw must not
// hold a tab or a line break at all.

function wireEscape(s) {
  return String(s).replace(/[\\\n\t\r]/g, (c) =>
    c === '\\' ? '\\\\' : c === '\n' ? '\\n' : c === '\t' ? '\\t' : '\\r');
}

function wireUnescape(s) {
  let out = '';
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c !== '\\' || i === s.length - 1) { out += c; continue; }
    const n = s[++i];
    out += n === 'n' ? '\n' : n === 't' ? '\t' : n === 'r' ? '\r' : n;
  }
  return out;
}

function splitTabs(s) {
  return String(s).split('\t');
}

// A field the launcher takes as raw bytes between tabs: a tab or a line
// break inside it would shift or cut the line, so they become spaces.
function rawField(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(/[\t\r\n]/g, ' ');
}

// A whole-line tail taken raw (a title, an id): no line breaks allowed.
function rawTail(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(/[\r\n]/g, ' ');
}

// Cuts a byte stream into lines. Bytes after the last LF wait for more.
class LineSplitter {
  constructor(onLine) {
    this.onLine = onLine;
    this.buf = Buffer.alloc(0);
  }
  push(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    let start = 0;
    for (;;) {
      const nl = this.buf.indexOf(10, start);
      if (nl < 0) break;
      this.onLine(this.buf.toString('utf8', start, nl));
      start = nl + 1;
    }
    this.buf = start ? this.buf.subarray(start) : this.buf;
  }
}

module.exports = { wireEscape, wireUnescape, splitTabs, rawField, rawTail, LineSplitter };
