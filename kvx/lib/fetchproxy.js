'use strict';
// The backend side of kivo.fetch: the page hands over a request, kvx makes
// it with Node's own fetch (so the page's origin rules do not apply) and
// gives back the response head with the whole body, or, for a streaming
// fetch, the head at once and the body one "fetch.pull" at a time.

// Larger bodies go through stream: true, where each pull carries at most
// CHUNK_MAX bytes (base64 inside one RET line).
const BODY_MAX = 32 * 1024 * 1024;
const CHUNK_MAX = 256 * 1024;
const NULL_BODY = new Set([101, 103, 204, 205, 304]);
const REDIRECTS = new Set(['follow', 'manual', 'error']);

function fail(code, message) {
  return Object.assign(new Error(message), { code });
}

// An upstream failure as the page should read it: Node's fetch wraps the
// real reason (refused, unknown host, bad redirect) in its cause.
function upstreamError(e, url) {
  if (e && e.code && !e.cause) return e;
  const cause = e && e.cause;
  const why = cause ? (cause.code ? `${cause.code} ${cause.message || ''}`.trim() : cause.message) : (e && e.message);
  return fail('fetch-failed', `fetch ${url}: ${why || String(e)}`);
}

function headersObject(headers) {
  const out = {};
  headers.forEach((value, name) => {
    out[name] = name in out ? `${out[name]}, ${value}` : value;
  });
  return out;
}

function requestOf(p) {
  if (typeof p.url !== 'string' || !p.url) throw fail('bad-request', 'fetch needs a "url"');
  let url;
  try {
    url = new URL(p.url);
  } catch {
    throw fail('bad-request', `fetch: not a URL: ${p.url}`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw fail('bad-request', `fetch: only http and https URLs, not ${url.protocol}`);
  }
  const redirect = p.redirect === undefined || p.redirect === null ? 'follow' : String(p.redirect);
  if (!REDIRECTS.has(redirect)) throw fail('bad-request', `fetch: redirect is "follow", "manual" or "error", not "${redirect}"`);
  const init = { method: typeof p.method === 'string' && p.method ? p.method : 'GET', redirect };
  if (p.headers && typeof p.headers === 'object') {
    init.headers = Object.entries(p.headers).map(([k, v]) => [String(k), String(v)]);
  }
  if (typeof p.bodyB64 === 'string') init.body = Buffer.from(p.bodyB64, 'base64');
  else if (p.bodyText !== undefined && p.bodyText !== null) init.body = String(p.bodyText);
  return { url: url.href, init };
}

class FetchProxy {
  constructor({ fetchImpl = globalThis.fetch, bodyMax = BODY_MAX, chunkMax = CHUNK_MAX } = {}) {
    if (typeof fetchImpl !== 'function') throw new Error('this Node.js has no fetch (Node 18 or later is needed)');
    this.fetchImpl = fetchImpl;
    this.bodyMax = bodyMax;
    this.chunkMax = chunkMax;
    this.streams = new Map();  // "<window>\n<page's id>" -> open stream
  }

  // "fetch": the head, with the whole body unless streaming.
  async fetch(p, win) {
    const { url, init } = requestOf(p);
    const controller = new AbortController();
    init.signal = controller.signal;
    let res;
    try {
      res = await this.fetchImpl(url, init);
    } catch (e) {
      throw upstreamError(e, url);
    }
    const head = {
      status: res.status,
      statusText: res.statusText,
      headers: headersObject(res.headers),
      url: res.url || url,
      redirected: !!res.redirected,
    };
    const noBody = NULL_BODY.has(res.status) || init.method.toUpperCase() === 'HEAD' || !res.body;
    if (p.stream) {
      if (noBody) controller.abort();
      // 204, 205 and 304 are never read; any other empty body (a HEAD
      // request) is read as a stream that ends at once.
      if (NULL_BODY.has(res.status)) return head;
      const key = `${win}\n${p.id}`;
      // A page that starts again reuses its ids; the old request is over.
      this._drop(key);
      this.streams.set(key, { win, controller, reader: noBody ? null : res.body.getReader(), rest: null, busy: Promise.resolve() });
      return head;
    }
    if (noBody) {
      controller.abort();
      return head;
    }
    const chunks = [];
    let size = 0;
    const reader = res.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        size += value.byteLength;
        if (size > this.bodyMax) {
          controller.abort();
          throw fail('too-large', `fetch ${url}: the body is larger than ${this.bodyMax} bytes; read it with { stream: true }`);
        }
        chunks.push(value);
      }
    } catch (e) {
      throw upstreamError(e, url);
    }
    head.bodyB64 = Buffer.concat(chunks).toString('base64');
    return head;
  }

  // "fetch.pull": the next chunk of a streaming fetch, or { done: true }.
  pull(p, win) {
    const key = `${win}\n${p.id}`;
    const s = this.streams.get(key);
    if (!s) return Promise.reject(fail('not-found', `fetch.pull: no open fetch "${p.id}"`));
    // Pulls of one stream are answered in order, one at a time.
    const next = s.busy.then(() => this._next(key, s));
    s.busy = next.catch(() => {});
    return next;
  }

  async _next(key, s) {
    let bytes = s.rest;
    s.rest = null;
    if (!bytes && !s.reader) {
      this.streams.delete(key);
      return { done: true };
    }
    if (!bytes) {
      let r;
      try {
        r = await s.reader.read();
      } catch (e) {
        this.streams.delete(key);
        throw upstreamError(e, 'stream');
      }
      if (r.done) {
        this.streams.delete(key);
        return { done: true };
      }
      bytes = Buffer.from(r.value.buffer, r.value.byteOffset, r.value.byteLength);
    }
    if (bytes.length > this.chunkMax) {
      s.rest = bytes.subarray(this.chunkMax);
      bytes = bytes.subarray(0, this.chunkMax);
    }
    return { done: false, bodyB64: bytes.toString('base64') };
  }

  // "fetch.cancel": the page stopped reading; the upstream request ends.
  cancel(p, win) {
    this._drop(`${win}\n${p.id}`);
    return null;
  }

  _drop(key) {
    const s = this.streams.get(key);
    if (!s) return;
    this.streams.delete(key);
    s.controller.abort();
    if (s.reader) s.reader.cancel().catch(() => {});
  }

  // A window's page went away (closed, reloaded): its downloads end.
  dropWindow(win) {
    for (const [key, s] of this.streams) if (s.win === win) this._drop(key);
  }

  dropAll() {
    for (const key of [...this.streams.keys()]) this._drop(key);
  }
}

module.exports = { FetchProxy, CHUNK_MAX, BODY_MAX };
