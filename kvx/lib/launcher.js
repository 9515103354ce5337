'use strict';
// What the launcher carries out today, in one place. kvx maps a page API
// method to a launcher command only when the command is listed here, and
// sends a state query only when its key is answered; everything else is
// refused at once, so that no page is told "done" for something that did
// not happen and no page waits for a reply that never comes. When the
// launcher learns a command, it is added here and its method starts working.

// Command keywords the launcher acts on (the word before the first space or
// "@"). Block lines (ITEM, SEP, SUB ...) travel inside the blocks below.
const COMMANDS = new Set([
  'RET', 'EVAL', 'QUIT',
  'TITLE', 'SIZE', 'WINOPEN', 'WINCLOSE', 'WINOP', 'DRAGWIN', 'RESIZEWIN', 'CHROME',
  'MENUBEGIN', 'MENUEND', 'MENURESET', 'MENUUPD',
  'TRAYBEGIN', 'TRAYEND', 'TRAYREMOVE',
  'CTXBEGIN', 'CTXEND', 'CTXCLEAR', 'CTXSUPPRESS',
  'NAVR', 'POPUPR', 'GET', 'ABOUTHOOK',
  'DLG', 'FIND', 'STOPFIND', 'PDF', 'PRINT', 'RELOAD',
  'CLIPWRITE', 'CLIPWATCH',
  'AUDIOTAP', 'AUDIOFILTERS', 'AUDIOFILTERSET', 'AUDIOBALANCE',
  'NOTIFY', 'HKREG', 'HKUNREG', 'KEYSTROKE', 'PERMCHK', 'PERMREQ', 'SHELL', 'LOGIN',
  'DRAGOUT',
  'BADGE', 'ATTENTION', 'PROGRESS', 'APPICON', 'SHARE', 'SPOTLIGHT', 'WINCTRL',
  'CAPTURE', 'OCR', 'THUMB', 'PICKCOLOR', 'QUICKLOOK', 'RECORD',
  'NOWPLAYING', 'SAY', 'SAYSTOP', 'VOICES', 'SOUND', 'POWER', 'SECRET', 'AUTH', 'OSA',
  'AI', 'AITOOLRESULT',
]);

// Lines that only mean something inside a menu, tray or context block.
const BLOCK_LINES = new Set(['MENU', 'MENUROLE', 'ROLEITEM', 'ITEM', 'SEP', 'SUB', 'SUBEND']);

// "GET" keys with a real answer. The launcher answers every other key with
// null, which says nothing about the state asked for.
const QUERY_KEYS = [/^item:/, /^item@[^:]+:/, /^traypos$/, /^debug:tray$/,
  /^windows$/, /^win(:|$)/, /^battery$/, /^locale$/, /^wifi$/, /^selectedtext$/, /^otherwindows$/,
  /^clipboard(:count)?$/, /^mouse(:|$)/, /^screens$/, /^idle$/, /^frontmost$/,
  /^debug:(trafficpos|activation|icon)$/, /^audiofilters$/];

function keyword(line) {
  const m = /^[A-Z]+/.exec(String(line));
  return m ? m[0] : '';
}

function carriesOut(line, commands = COMMANDS) {
  const kw = keyword(line);
  return commands.has(kw) || BLOCK_LINES.has(kw);
}

function answersQuery(key, keys = QUERY_KEYS) {
  return keys.some((re) => re.test(key));
}

module.exports = { COMMANDS, QUERY_KEYS, BLOCK_LINES, keyword, carriesOut, answersQuery };
