// The page API shim: window.kivo and its helpers. It runs at the start of
// every document in a window's main frame, right after the bridge (which
// gives window.__invoke) and before the app's own injected script.
//
// This file is the reference of the page API. Every method below sends one
// call to the app's backend and returns a Promise that resolves with the
// backend's answer or rejects with the error value the backend sent. A call
// travels as the JSON text {"method": <name>, "params": {...}}; "params" is
// left out when a method takes none, and so is every member whose value is
// undefined.
//
// Conventions used in the notes below:
//   ...opts     every member of your options object is copied into the
//               params after the named ones (so an option of the same name
//               wins).
//   opts as is  your options object itself is sent as the params.
//
// Events: the backend pushes events into the page; subscribe with
// kivo.api.on(name, fn) or with the shortcuts of each namespace. Every
// subscription gives back a function that removes it. Event names:
//   "window-state", "drop", "menu", "contextmenu", "hotkey", "audio-tap",
//   "clipboard-change", "theme", "open-url", "open-files",
//   "notification-click", "notification-action", "media-key", "tray",
//   "trayclick", and "sleep" / "wake" (when the machine goes to sleep and
//   wakes up; only through kivo.api.on).
//
// Every reload or navigation starts afresh: no subscriptions, no fetches in
// flight, no loaded sampler sounds. The backend hears of each new document
// through a "client.hello" call.
(function () {
  'use strict';

  // ---- Internals ---------------------------------------------------------

  const handlers = Object.create(null);  // event name -> [fn, ...]
  let clipWatching = false;
  const fetchCounter = new Uint32Array(1);  // wraps after 4294967295
  const pageFetch = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;

  // The one way out: every API method goes through here.
  function call(method, params) {
    return window.__invoke(JSON.stringify({ method: method, params: params }));
  }

  function on(event, fn) {
    const list = handlers[event] || (handlers[event] = []);
    list.push(fn);
    return function unsubscribe() { off(event, fn); };
  }

  function off(event, fn) {
    const list = handlers[event];
    if (!list) return;
    const i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  }

  // A subscription that hands `fn` only part of the event data.
  function onPart(event, fn, pick) {
    return on(event, function (data) { return fn(pick(data)); });
  }
  const pickId = function (d) { return d == null ? undefined : d.id; };

  // The caller's object, or an empty one when nothing was passed.
  function asIs(opts) {
    return opts == null ? {} : opts;
  }

  function swallow() {}

  function bytesToB64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function b64ToBytes(b64) {
    const s = atob(b64);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function viewBytes(view) {
    return new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  }

  function headersObject(h) {
    if (h == null) return undefined;
    if (typeof Headers !== 'undefined' && h instanceof Headers) {
      const o = {};
      h.forEach(function (value, name) { o[name] = value; });
      return o;
    }
    if (Array.isArray(h)) {
      const o = {};
      for (const pair of h) o[pair[0]] = pair[1];
      return o;
    }
    return h;
  }

  // Request body -> { bodyText } or { bodyB64 } (or nothing).
  async function bodyMembers(body) {
    if (body == null) return {};
    if (typeof body === 'string') return { bodyText: body };
    if (typeof URLSearchParams !== 'undefined' && body instanceof URLSearchParams) {
      return { bodyText: body.toString() };
    }
    if (body instanceof ArrayBuffer) return { bodyB64: bytesToB64(new Uint8Array(body)) };
    if (ArrayBuffer.isView(body)) return { bodyB64: bytesToB64(viewBytes(body)) };
    if (typeof Blob !== 'undefined' && body instanceof Blob) {
      return { bodyB64: bytesToB64(new Uint8Array(await body.arrayBuffer())) };
    }
    return { bodyText: String(body) };
  }

  // Statuses whose responses never carry a body.
  function nullBodyStatus(status) {
    return status === 204 || status === 205 || status === 304;
  }

  // kivo.fetch(url, init) -> Promise<Response>
  //   Like the page's fetch, but the request is made by the backend, so the
  //   page's origin rules do not apply. init takes method, headers (a
  //   Headers object, a plain object or a list of [name, value] pairs),
  //   body (string, URLSearchParams, ArrayBuffer, typed array, DataView or
  //   Blob), redirect, and stream: true to read the body in chunks as the
  //   page consumes it (cancelling the reader stops the download). The
  //   response's url and redirected report the final URL after redirects.
  async function kivoFetch(url, init) {
    init = init || {};
    fetchCounter[0] += 1;
    const id = 'f' + fetchCounter[0];
    const streaming = !!init.stream;
    const body = await bodyMembers(init.body);
    const head = (await call('fetch', {
      url: String(url),
      id: id,
      stream: streaming,
      method: init.method,
      headers: headersObject(init.headers),
      redirect: init.redirect,
      bodyText: body.bodyText,
      bodyB64: body.bodyB64,
    })) || {};
    const meta = { status: head.status, statusText: head.statusText, headers: head.headers };
    let response;
    if (!streaming) {
      const bytes = head.bodyB64 ? b64ToBytes(head.bodyB64) : null;
      response = new Response(nullBodyStatus(head.status) ? null : bytes, meta);
    } else if (nullBodyStatus(head.status)) {
      response = new Response(null, meta);
    } else {
      const stream = new ReadableStream({
        pull: function (controller) {
          return call('fetch.pull', { id: id }).then(function (chunk) {
            if (chunk && chunk.done) controller.close();
            else controller.enqueue(b64ToBytes((chunk && chunk.bodyB64) || ''));
          });
        },
        cancel: function () {
          return call('fetch.cancel', { id: id });
        },
      }, { highWaterMark: 0 });  // one "fetch.pull" per chunk the page reads
      response = new Response(stream, meta);
    }
    try {
      Object.defineProperty(response, 'url', { value: head.url, configurable: true, enumerable: true });
      Object.defineProperty(response, 'redirected', { value: head.redirected, configurable: true, enumerable: true });
    } catch (e) {
      // keep the response as the engine made it
    }
    return response;
  }

  // kivo.proxyURL(url) -> string
  //   A URL that plays remote audio or video through the launcher's media
  //   proxy, with cross-origin headers that let Web Audio and canvases use
  //   it: "kivo-media://proxy/?u=" + the URL, encoded.
  function proxyURL(url) {
    return 'kivo-media://proxy/?u=' + encodeURIComponent(String(url));
  }

  // kivo.fileURL(path) -> string
  //   The file URL of a disk path of any platform: "/home/me/a b.wav",
  //   "C:\\Users\\me\\a.wav" (a drive path) or "\\\\server\\share\\a.wav"
  //   (a network path, whose server becomes the URL's host).
  function fileURL(path) {
    let p = String(path);
    if (/^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\')) p = p.replace(/\\/g, '/');
    const unc = p.startsWith('//');
    if (!unc && !p.startsWith('/')) p = '/' + p;
    const encoded = p.split('/').map(encodeURIComponent).join('/').replace(/%3A/gi, ':');
    return (unc ? 'file:' : 'file://') + encoded;
  }

  function osName() {
    const ua = String((navigator && navigator.userAgent) || '');
    if (/windows/i.test(ua)) return 'windows';
    if (/linux|x11/i.test(ua)) return 'linux';
    return 'macos';
  }

  function idsOrNull(ids) {
    return ids === undefined ? null : ids;
  }

  // kivo.system.promptMissing(ids, opts) -> Promise<{ missing, copied }>
  async function promptMissing(ids, opts) {
    opts = opts || {};
    const list = await call('system.requirements', { ids: idsOrNull(ids) });
    const missing = (Array.isArray(list) ? list : []).filter(function (e) {
      return e != null && e.ok !== true;
    });
    if (missing.length === 0) return { missing: [], copied: false };

    let installer = null;
    const packages = [];
    for (const e of missing) {
      if (!e.install) continue;
      if (!installer) installer = e.install;
      const pkgs = e.install.packages;
      if (!Array.isArray(pkgs)) continue;
      for (const name of pkgs) if (packages.indexOf(name) < 0) packages.push(name);
    }

    let command = null;
    if (installer && packages.length > 0) {
      const text = installer.command;
      const first = Array.isArray(installer.packages) ? installer.packages[0] : undefined;
      const at = typeof text === 'string' && first !== undefined ? text.indexOf(String(first)) : -1;
      command = at >= 0 ? text.slice(0, at) + packages.join(' ') : text;
    }

    let detail = missing.map(function (e) {
      return '\u2022 ' + e.feature + ' \u2014 ' + e.detail;
    }).join('\n\n');
    if (command) detail += '\n\n' + command;

    let title;
    if (opts.title != null) title = opts.title;
    else if (missing.length === 1) title = missing[0].feature + ' needs a system package';
    else title = 'Some features need system packages';

    if (!command) {
      await call('dialog.alert', { message: title, detail: detail });
      return { missing: missing, copied: false };
    }
    const answer = await call('dialog.confirm', {
      message: title,
      detail: detail,
      ok: opts.ok != null ? opts.ok : 'Copy install command',
      cancel: opts.cancel != null ? opts.cancel : 'Not now',
    });
    if (answer !== true) return { missing: missing, copied: false };
    try {
      await call('clip.write', { text: command });
    } catch (e) {
      return { missing: missing, copied: false };
    }
    return { missing: missing, copied: true };
  }

  // An Error carrying a "code" from a { ok, code, message } result.
  function codedError(result, prefix) {
    const code = (result && result.code) || 'failed';
    const err = new Error((result && result.message) || prefix + code);
    err.code = code;
    return err;
  }

  // kivo.audio.pageChain(ctx) -> { input, output, filters, filter, balance, clear }
  //   The same filters and balance as kivo.audio, built from Web Audio nodes
  //   in your own audio context, for audio the page routes itself:
  //     const chain = kivo.audio.pageChain(ctx);
  //     source.connect(chain.input); chain.output.connect(ctx.destination);
  //   filters(list) replaces the chain (filters described as for kivo.audio),
  //   filter(i, patch) changes filter i (smoothly, unless its type changes),
  //   balance(v) pans from -1 (left only) to 1 (right only), clear() removes
  //   all filters and centres the balance. Shelf filters use the engine's
  //   fixed slope, and "gainR" (a separate right-channel gain) is not
  //   supported here.
  function pageChain(ctx) {
    const TIME_CONSTANT = 0.015;
    const input = ctx.createGain();
    const stereo = ctx.createGain();
    stereo.channelCount = 2;
    stereo.channelCountMode = 'explicit';
    const splitter = ctx.createChannelSplitter(2);
    const left = ctx.createGain();
    const right = ctx.createGain();
    const merger = ctx.createChannelMerger(2);
    const output = ctx.createGain();
    stereo.connect(splitter);
    splitter.connect(left, 0);
    splitter.connect(right, 1);
    left.connect(merger, 0, 0);
    right.connect(merger, 0, 1);
    merger.connect(output);

    let descs = [];
    let nodes = [];

    function setParam(param, value, ramp) {
      if (ramp) param.setTargetAtTime(value, ctx.currentTime, TIME_CONSTANT);
      else param.value = value;
    }

    function orDefault(v, d) {
      return Number(v == null ? d : v);
    }

    function apply(node, desc, ramp) {
      if (typeof BiquadFilterNode !== 'undefined' && node instanceof BiquadFilterNode) {
        setParam(node.frequency, orDefault(desc.freq, 1000), ramp);
        setParam(node.Q, orDefault(desc.q, 1), ramp);
        setParam(node.gain, orDefault(desc.gain, 0), ramp);
      } else {
        setParam(node.gain, orDefault(desc.gain, 1), ramp);
      }
    }

    function filters(list) {
      input.disconnect();
      for (const n of nodes) n.disconnect();
      descs = (list || []).map(function (s) { return { ...s }; });
      nodes = descs.map(function (desc) {
        let node;
        if (desc.type === 'gain') {
          node = ctx.createGain();
        } else {
          node = ctx.createBiquadFilter();
          node.type = desc.type || 'peaking';
        }
        apply(node, desc, false);
        return node;
      });
      let prev = input;
      for (const n of nodes) {
        prev.connect(n);
        prev = n;
      }
      prev.connect(stereo);
      return true;
    }

    function filter(i, patch) {
      const node = nodes[i];
      if (!node) return true;
      const oldType = descs[i].type;
      const merged = { ...descs[i], ...patch };
      descs[i] = merged;
      if (patch && patch.type !== undefined && patch.type !== oldType) return filters(descs);
      apply(node, merged, true);
      return true;
    }

    function balance(v) {
      let b = Number(v);
      if (Number.isNaN(b)) b = 0;
      b = Math.max(-1, Math.min(1, b));
      setParam(left.gain, b > 0 ? 1 - b : 1, true);
      setParam(right.gain, b < 0 ? 1 + b : 1, true);
      return true;
    }

    function clear() {
      filters([]);
      balance(0);
      return true;
    }

    filters([]);
    return { input: input, output: output, filters: filters, filter: filter, balance: balance, clear: clear };
  }

  // ---- window.kivo -------------------------------------------------------

  const system = {
    // os() -> "macos" | "windows" | "linux", from the user agent; no call.
    os: osName,
    isMacOS: function () { return osName() === 'macos'; },
    isWindows: function () { return osName() === 'windows'; },
    isLinux: function () { return osName() === 'linux'; },
    // info() -> { os, arch ("arm64" | "x86_64"), session, desktop }
    info: function () { return call('system.info'); },
    // architecture() -> the "arch" of info()
    architecture: function () {
      return call('system.info').then(function (r) { return r == null ? undefined : r.arch; });
    },
    // capabilities() -> { os, and one boolean per feature }
    capabilities: function () { return call('system.capabilities'); },
    // locale() -> { language, languages, system, region, timeZone }
    locale: function () { return call('system.locale'); },
    // battery() -> { percent, charging, plugged, minutesRemaining } or null
    battery: function () { return call('system.battery'); },
    // wifi() -> { ssid, bssid, rssi, noise, txRate } or null
    wifi: function () { return call('system.wifi'); },
    // idleTime() -> seconds since the user's last input
    idleTime: function () { return call('system.idleTime'); },
    // requirements(ids, { refresh }) -> [{ id, ok, feature, detail, install }]
    //   install is { manager, packages, command } or null. ids (omit for
    //   all): "media.aac", "media.h264", "media.mp3", "speech",
    //   "spotlight.index", "audioTap", "mouseTracking", "tray",
    //   "windowPosition".
    requirements: function (ids, opts) {
      return call('system.requirements', { ids: idsOrNull(ids), refresh: !!(opts && opts.refresh) });
    },
    // missing(ids) -> the requirements whose "ok" is false
    missing: function (ids) {
      return call('system.requirements', { ids: idsOrNull(ids) }).then(function (list) {
        return (Array.isArray(list) ? list : []).filter(function (e) { return e != null && e.ok === false; });
      });
    },
    // promptMissing(ids, { title, ok, cancel }) -> { missing, copied }
    //   Tells the user which features lack a system package. When the
    //   packages can be installed with one command, offers to copy it (the
    //   packages of every missing feature merged into that command);
    //   otherwise just shows an alert. copied tells whether the command
    //   went to the clipboard.
    promptMissing: promptMissing,
  };

  const win = {
    // id: this window's id ("main" for the first window); read on each access.
    get id() { return window.__KIVO_WIN || 'main'; },
    // open(id, { url, title, width, height, ... }): opens a new window (...opts)
    open: function (id, opts) { return call('win.open', { id: id, ...opts }); },
    // close(id): closes window id, or this window when none is given
    close: function (id) { return call('win.close', id == null ? {} : { id: id }); },
    // windows() -> list of window ids, "main" first
    windows: function () { return call('win.windows'); },
    setTitle: function (title) { return call('win.setTitle', { title: title }); },
    setSize: function (width, height) { return call('win.setSize', { width: width, height: height }); },
    hide: function (opts) { return call('win.hide', asIs(opts)); },
    show: function (opts) { return call('win.show', asIs(opts)); },
    center: function () { return call('win.center'); },
    minimize: function () { return call('win.minimize'); },
    // fullscreen(): toggles full screen
    fullscreen: function () { return call('win.fullscreen'); },
    setAlwaysOnTop: function (enabled) { return call('win.setAlwaysOnTop', { enabled: enabled }); },
    setResizable: function (enabled) { return call('win.setResizable', { enabled: enabled }); },
    setMinSize: function (width, height) { return call('win.setMinSize', { width: width, height: height }); },
    setZoom: function (factor) { return call('win.setZoom', { factor: factor }); },
    setClickThrough: function (enabled) { return call('win.setClickThrough', { enabled: enabled }); },
    // setLevel(level): "normal", "floating", "overlay" or "desktop"
    setLevel: function (level) { return call('win.setLevel', { level: level }); },
    setAllSpaces: function (enabled) { return call('win.setAllSpaces', { enabled: enabled }); },
    setPosition: function (x, y) { return call('win.setPosition', { x: x, y: y }); },
    ensureOnScreen: function () { return call('win.ensureOnScreen'); },
    restore: function () { return call('win.restore'); },
    setFullscreen: function (enabled) { return call('win.setFullscreen', { enabled: enabled }); },
    // getState() -> { x, y, width, height, outer: { width, height },
    //   fullscreen, minimized, visible, focused, alwaysOnTop, resizable,
    //   screen: { width, height, scale } }
    getState: function () { return call('win.getState'); },
    // onState(fn): fn({ win, fullscreen, maximized, minimized, focused })
    onState: function (fn) { return on('window-state', fn); },
    setHideOnClose: function (enabled) { return call('win.setHideOnClose', { enabled: enabled }); },
    // setChrome({ frame, windowControls, windowControlsPos, transparent,
    //   vibrancy, menu }) (opts as is)
    setChrome: function (opts) { return call('win.setChrome', opts); },
    // startDrag(): moves the window with the mouse (call it from a
    // mousedown). startDrag({ files, image }) drags files out instead.
    startDrag: function (opts) {
      if (opts && opts.files !== undefined) return call('win.dragOut', opts);
      return call('win.startDrag');
    },
    // startResize(edge): "n", "ne", "e", "se", "s", "sw", "w" or "nw"
    startResize: function (edge) { return call('win.startResize', { edge: edge }); },
    // dragOut({ files, image }): drags files out of the window
    dragOut: function (opts) { return call('win.dragOut', opts); },
    // zoom(): maximises or restores the window, as a title bar double click
    zoom: function () { return call('win.zoom'); },
    print: function () { return call('win.print'); },
    // printToPDF(path) -> { path }
    printToPDF: function (path) { return call('win.printToPDF', { path: path }); },
    // find(term, { forward, matchCase }) -> { found, matches, activeMatch }
    find: function (term, opts) {
      return call('win.find', {
        term: term,
        forward: !(opts && opts.forward === false),
        matchCase: !!(opts && opts.matchCase),
      });
    },
    stopFind: function () { return call('win.stopFind'); },
    // onDrop(fn): fn(paths) when files are dropped on the window
    onDrop: function (fn) { return onPart('drop', fn, function (d) { return d == null ? undefined : d.paths; }); },
    // share({ text, url, paths, x, y }): the system share picker
    share: function (opts) { return call('win.share', asIs(opts)); },
    // This window's own menu bar (menus as for kivo.menu.set).
    menu: {
      set: function (menus) { return call('win.menu.set', { menus: menus }); },
      reset: function () { return call('win.menu.reset'); },
      update: function (id, patch) { return call('win.menu.update', { id: id, ...patch }); },
      get: function (id) { return call('win.menu.get', { id: id }); },
    },
  };

  const menu = {
    // set(menus): the application menu for every window. menus is a list of
    //   { title, items }; an item is { id, label, key, checked, enabled,
    //   submenu } or { separator: true }.
    set: function (menus) { return call('menu.set', { menus: menus }); },
    // on(fn): fn(id) when a menu item is chosen
    on: function (fn) { return onPart('menu', fn, pickId); },
    // update(id, { label, checked, enabled, ... })
    update: function (id, patch) { return call('menu.update', { id: id, ...patch }); },
    // get(id) -> { exists, label, checked, enabled }
    get: function (id) { return call('menu.get', { id: id }); },
    // setContext(items): the page's context menu; null restores the default
    setContext: function (items) { return call('menu.setContext', { items: items }); },
    // onContext(fn): fn(id) when a context menu item is chosen
    onContext: function (fn) { return onPart('contextmenu', fn, pickId); },
  };

  // Persistent settings kept by the backend.
  const store = {
    // get(key) -> the value, or null
    get: function (key) { return call('store.get', { key: key }); },
    set: function (key, value) { return call('store.set', { key: key, value: value }); },
    delete: function (key) { return call('store.delete', { key: key }); },
    all: function () { return call('store.all'); },
  };

  // System-wide hot keys.
  const hotkey = {
    register: function (id, combo) { return call('hotkey.register', { id: id, combo: combo }); },
    unregister: function (id) { return call('hotkey.unregister', { id: id }); },
    // on(fn): fn(id) when a registered combination is pressed
    on: function (fn) { return onPart('hotkey', fn, pickId); },
  };

  // Filters and balance on the app's own audio output. A filter is described by
  // { type, freq, q, gain, gainR }: type is "peaking", "lowshelf",
  // "highshelf", "lowpass", "highpass", "bandpass", "notch", "allpass" or
  // "gain"; gain is in decibels, or a linear factor for "gain"; gainR is the
  // right channel's gain when it differs.
  const audio = {
    filters: function (list) { return call('audio.filters', { filters: list == null ? [] : list }); },
    // filter(index, patch): changes one filter of the list
    filter: function (index, patch) { return call('audio.filterSet', { index: index, filter: asIs(patch) }); },
    // balance(v): -1 (left only) to 1 (right only)
    balance: function (v) { return call('audio.balance', { value: v }); },
    // clear(): centres the balance, then removes every filter
    clear: function () {
      return call('audio.balance', { value: 0 }).then(function () {
        return call('audio.filters', { filters: [] });
      });
    },
    pageChain: pageChain,
    // One mixer of short sounds per app, shared by every window and the
    // backend.
    sampler: {
      // load(name, source): source is a file path, or the file's bytes (an
      // ArrayBuffer, a view of one, or a Blob)
      load: function (name, source) {
        const params = { name: String(name) };
        if (typeof source === 'string') {
          params.path = source;
        } else if (source instanceof ArrayBuffer) {
          params.bytesB64 = bytesToB64(new Uint8Array(source));
        } else if (ArrayBuffer.isView(source)) {
          params.bytesB64 = bytesToB64(viewBytes(source));
        } else if (typeof Blob !== 'undefined' && source instanceof Blob) {
          return source.arrayBuffer().then(function (buf) {
            params.bytesB64 = bytesToB64(new Uint8Array(buf));
            return call('sampler.load', params);
          });
        } else {
          throw new Error('sampler.load: pass a path or an ArrayBuffer');
        }
        return call('sampler.load', params);
      },
      // play(name, { vol, pan, rate, loop }) -> a voice { id, set(patch), stop() }
      play: function (name, opts) {
        return call('sampler.play', { name: name, ...opts }).then(function (r) {
          const id = r !== null && typeof r === 'object' ? r.id : r;
          return {
            id: id,
            // set({ vol, pan, rate })
            set: function (patch) { return call('sampler.set', { id: id, ...patch }); },
            stop: function () { return call('sampler.stop', { id: id }); },
          };
        });
      },
      stopAll: function () { return call('sampler.stopAll'); },
      // master(v): the volume of the whole mixer
      master: function (v) { return call('sampler.master', { value: v }); },
      unload: function (name) { return call('sampler.unload', { name: String(name) }); },
    },
  };

  // Capture of the app's (or the whole system's) sound output.
  const audioTap = {
    // start({ scope: "app" | "system", excludeSelf, interval }) -> true
    //   Throws an Error whose code is "unsupported", "not-declared",
    //   "denied" or "failed".
    start: function (opts) {
      return call('audioTap.start', asIs(opts)).then(function (r) {
        if (!r || r.ok !== true) throw codedError(r, 'audioTap: ');
        return true;
      });
    },
    stop: function () { return call('audioTap.stop'); },
    // on(fn): fn({ pcm, sampleRate, channels, frames, t }); pcm is base64 of
    //   interleaved little-endian signed 16-bit samples
    on: function (fn) { return on('audio-tap', fn); },
  };

  const clipboard = {
    // read() -> { kind ("files" | "image" | "color" | "text" | "empty"),
    //   changeCount, text, html, paths, image, imageSize, color, concealed,
    //   sourceApp, sourceURL }
    read: function () { return call('clip.read'); },
    // write({ text, html, paths, image, color })
    write: function (data) { return call('clip.write', data); },
    changeCount: function () { return call('clip.changeCount'); },
    // watch(intervalMs): starts "clipboard-change" events
    watch: function (intervalMs) {
      clipWatching = true;
      return call('clip.watch', { intervalMs: intervalMs });
    },
    unwatch: function () {
      clipWatching = false;
      return call('clip.unwatch');
    },
    // onChange(fn): fn({ changeCount, self }); starts a watch when this page
    //   has none
    onChange: function (fn) {
      if (!clipWatching) clipboard.watch().catch(swallow);
      return on('clipboard-change', fn);
    },
  };

  const macos = {
    // applescript(source) -> the result text, or null
    applescript: function (source) { return call('macos.applescript', { source: source }); },
    quickLook: function (paths) { return call('macos.quickLook', { paths: paths }); },
    // ocr(path) -> { text, blocks: [{ text, confidence, box }] }
    ocr: function (path) { return call('macos.ocr', { path: path }); },
    recorder: {
      // start({ screenId, path })
      start: function (opts) { return call('macos.recorder.start', asIs(opts)); },
      // stop() -> { path, duration }
      stop: function () { return call('macos.recorder.stop'); },
    },
    ai: {
      // availability() -> "available", "unavailable" or "unsupported"
      availability: function () { return call('macos.ai.availability'); },
      // generate(prompt, { instructions }) -> the completion text. Tools
      //   can only be given from the backend.
      generate: function (prompt, opts) {
        if (opts && opts.tools != null) {
          console.warn('kivo.macos.ai.generate: `tools` only works from the backend (app.macos.ai.generate) \u2014 ignored here');
        }
        return call('macos.ai.generate', { prompt: prompt, instructions: opts ? opts.instructions : undefined });
      },
    },
    // selectedText() -> the text selected in the frontmost app, or null
    selectedText: function () { return call('macos.selectedText'); },
    // otherWindows() -> [{ app, bundleId, pid, title, index, x, y, width, height }] or null
    otherWindows: function () { return call('macos.otherWindows'); },
    // moveWindow(pid, { x, y, width, height })
    moveWindow: function (pid, rect) { return call('macos.moveWindow', { pid: pid, ...rect }); },
  };

  // Native dialogs. types are file extensions without dots.
  const dialog = {
    // openFile({ types }) -> a path or null
    openFile: function (opts) { return call('dialog.openFile', { types: opts ? opts.types : undefined }); },
    // openFiles({ types }) -> a list of paths or null
    openFiles: function (opts) { return call('dialog.openFiles', { types: opts ? opts.types : undefined }); },
    // pickFolder() -> a path or null
    pickFolder: function () { return call('dialog.pickFolder'); },
    // saveFile({ types, name }) -> a path or null
    saveFile: function (opts) {
      return call('dialog.saveFile', { types: opts ? opts.types : undefined, name: opts ? opts.name : undefined });
    },
    alert: function (message, detail) { return call('dialog.alert', { message: message, detail: detail }); },
    // confirm(message, { detail, ok, cancel }) -> true or false
    confirm: function (message, opts) { return call('dialog.confirm', { message: message, ...opts }); },
    // prompt(message, { detail, value, ... }) -> a string or null
    prompt: function (message, opts) { return call('dialog.prompt', { message: message, ...opts }); },
  };

  const theme = {
    // get() -> { dark } or null
    get: function () { return call('theme.get'); },
    // on(fn): fn(dark) when the system switches between light and dark
    on: function (fn) { return onPart('theme', fn, function (d) { return d == null ? undefined : d.dark; }); },
  };

  const app = {
    // info() -> { version, kivojs, runtime }
    info: function () { return call('app.info'); },
    // onOpenUrl(fn): fn(url) when the app is asked to open a URL
    onOpenUrl: function (fn) { return onPart('open-url', fn, function (d) { return d == null ? undefined : d.url; }); },
    // onOpenFiles(fn): fn(paths) when the app is asked to open files
    onOpenFiles: function (fn) { return onPart('open-files', fn, function (d) { return d == null ? undefined : d.paths; }); },
    // onNotificationClick(fn): fn(id)
    onNotificationClick: function (fn) { return onPart('notification-click', fn, pickId); },
    // onNotificationAction(fn): fn({ id, action, reply })
    onNotificationAction: function (fn) { return on('notification-action', fn); },
    update: {
      // check() -> { available, current, latest, notes }
      check: function () { return call('update.check'); },
      install: function () { return call('update.install'); },
    },
    // keystroke(combo) -> { ok, trusted }
    keystroke: function (combo) { return call('app.keystroke', { combo: combo }); },
    paste: function () { return call('app.paste'); },
    permissions: {
      // check(name) -> "granted", "denied", "undetermined" or "unsupported";
      //   name is "accessibility", "screen", "notifications" or
      //   "automation" (optionally ":" and an app id)
      check: function (name) { return call('perm.check', { name: name }); },
      request: function (name) { return call('perm.request', { name: name }); },
    },
    // mousePosition() -> { x, y, window: { x, y, inside },
    //   screen: { x, y, width, height, scale } }
    mousePosition: function () { return call('app.mouse'); },
    mouseTracking: {
      // start() -> { ok: true }; throws an Error with a code on failure
      start: function () {
        return call('app.mouseTracking.start').then(function (r) {
          if (!r || r.ok !== true) throw codedError(r, 'mouseTracking: ');
          return { ok: true };
        });
      },
      stop: function () { return call('app.mouseTracking.stop'); },
    },
    // screens() -> [{ id, name, x, y, width, height,
    //   visible: { x, y, width, height }, scale, primary }]
    screens: function () { return call('app.screens'); },
    // paths() -> { home, data, cache, logs, temp, downloads, desktop, documents }
    paths: function () { return call('app.paths'); },
    // setAsDefaultHandler(ext) -> "ok", "unsupported" or "failed"
    setAsDefaultHandler: function (ext) { return call('app.setAsDefaultHandler', { ext: ext }); },
    shell: {
      // open(target) -> true, or rejects with the reason
      open: function (target) { return call('shell.open', { target: target }); },
      reveal: function (path) { return call('shell.reveal', { path: path }); },
      trash: function (path) { return call('shell.trash', { path: path }); },
    },
    launchAtLogin: {
      // get() -> "enabled", "disabled", "requires-approval" or "unsupported"
      get: function () { return call('login.get'); },
      set: function (enabled) { return call('login.set', { enabled: enabled }); },
    },
    badge: function (text) { return call('app.badge', { text: text }); },
    // attention({ critical })
    attention: function (opts) { return call('app.attention', asIs(opts)); },
    icon: function (path) { return call('app.icon', { path: path }); },
    // progress(value): 0 to 1; null clears
    progress: function (value) { return call('app.progress', { value: value }); },
    // presence(mode): "normal" or "menubar"
    presence: function (mode) { return call('app.presence', { mode: mode }); },
    power: {
      // preventSleep(reason, { display })
      preventSleep: function (reason, opts) { return call('power.prevent', { reason: reason, ...opts }); },
      allowSleep: function () { return call('power.allow'); },
    },
    // frontmostApp() -> { name, bundleId, pid } or null
    frontmostApp: function () { return call('app.frontmost'); },
    // spotlight(query) -> up to 100 paths
    spotlight: function (query) { return call('app.spotlight', { query: query }); },
    beep: function () { return call('sound.play', {}); },
    // playSound(target): "info", "success", "alert", "error", a system sound
    //   name or an absolute file path -> false when it did not load
    playSound: function (target) { return call('sound.play', { target: target }); },
    // captureScreen(screenId) -> { path, width, height }
    captureScreen: function (screenId) { return call('app.captureScreen', { screenId: screenId }); },
    // pickColor() -> "#rrggbb" or null
    pickColor: function () { return call('app.pickColor'); },
    // thumbnail(path, size) -> { path, width, height }
    thumbnail: function (path, size) { return call('app.thumbnail', { path: path, size: size }); },
    secrets: {
      // get(key) -> a string or null
      get: function (key) { return call('secrets.get', { key: key }); },
      set: function (key, value) { return call('secrets.set', { key: key, value: value }); },
      delete: function (key) { return call('secrets.delete', { key: key }); },
    },
    // authenticate(reason) -> true or false
    authenticate: function (reason) { return call('app.authenticate', { reason: reason }); },
    nowPlaying: {
      // set({ title, artist, album, duration, elapsed, playing })
      set: function (info) { return call('nowplaying.set', asIs(info)); },
      clear: function () { return call('nowplaying.clear'); },
    },
    // onMediaKey(fn): fn({ command, time }); command is "play", "pause",
    //   "toggle", "next", "previous" or "seek"
    onMediaKey: function (fn) { return on('media-key', fn); },
    // say(text, { voice, rate }): settles when speaking ends
    say: function (text, opts) { return call('app.say', { text: text, ...opts }); },
    stopSpeaking: function () { return call('app.stopSpeaking'); },
    // voices() -> [{ id, name, lang, quality }]
    voices: function () { return call('app.voices'); },
  };

  const tray = {
    // set({ title, icon, template, tooltip, primaryAction, menu })
    set: function (options) { return call('tray.set', options); },
    remove: function () { return call('tray.remove'); },
    // position() -> { x, y, width, height } or null
    position: function () { return call('tray.position'); },
    // on(fn): fn(id) when a tray menu item is chosen
    on: function (fn) { return onPart('tray', fn, pickId); },
    // onClick(fn): fn() when the tray icon itself is clicked
    onClick: function (fn) { return on('trayclick', function () { return fn(); }); },
  };

  window.kivo = {
    // api.call(method, params): any backend method, also those without a
    //   wrapper here. api.on(event, fn) -> unsubscribe; api.off(event, fn)
    //   removes the first subscription of fn.
    api: { call: call, on: on, off: off },
    fetch: kivoFetch,
    proxyURL: proxyURL,
    fileURL: fileURL,
    // log(msg): a line in the backend's log
    log: function (msg) { return call('log', { msg: msg }); },
    quit: function () { return call('quit'); },
    system: system,
    // notify(title, body, { id, subtitle, sound, actions })
    notify: function (title, body, opts) {
      return call('notify', { title: title, body: body, ...opts });
    },
    win: win,
    menu: menu,
    store: store,
    hotkey: hotkey,
    audio: audio,
    audioTap: audioTap,
    clipboard: clipboard,
    macos: macos,
    dialog: dialog,
    theme: theme,
    app: app,
    tray: tray,
  };

  // ---- Events from the backend -------------------------------------------

  // window.__emit({ event, data }): calls every subscriber of the event, in
  // the order they subscribed. Subscribing or unsubscribing during the
  // dispatch does not change who is called this time.
  window.__emit = function (message) {
    if (message == null) return;
    const list = handlers[message.event];
    if (!list || list.length === 0) return;
    const copy = list.slice();
    for (const fn of copy) {
      try {
        fn(message.data);
      } catch (e) {
        console.error(e);
      }
    }
  };

  // ---- Sampler host --------------------------------------------------------

  // window.__kivoSampler: the mixer behind kivo.audio.sampler, driven by the
  // backend in the first window's page. Pages do not call it themselves.
  window.__kivoSampler = (function () {
    const MAX_VOICES = 32;
    let ctx = null;
    let masterNode = null;
    let masterVolume = 1;
    let voiceCounter = 1;
    const buffers = Object.create(null);
    const voices = Object.create(null);

    function wake() {
      if (ctx && ctx.state === 'suspended') {
        try {
          const p = ctx.resume();
          if (p && p.catch) p.catch(swallow);
        } catch (e) {
          // stays suspended
        }
      }
    }

    function ensure() {
      if (!ctx) {
        ctx = new (window.AudioContext || window.webkitAudioContext)();
        masterNode = ctx.createGain();
        masterNode.gain.value = masterVolume;
        masterNode.connect(ctx.destination);
      }
      wake();
      return ctx;
    }

    function glide(param, value) {
      param.setTargetAtTime(value, ctx.currentTime, 0.005);
    }

    function kill(id, fade) {
      const v = voices[id];
      if (!v) return;
      delete voices[id];
      try {
        if (fade) {
          glide(v.gain.gain, 0);
          v.source.stop(ctx.currentTime + 0.05);
        } else {
          v.source.stop();
        }
      } catch (e) {
        // already stopped
      }
    }

    async function load(name, path) {
      try {
        ensure();
        let bytes = null;
        try {
          const r = await pageFetch(fileURL(path));
          if (r.ok) bytes = await r.arrayBuffer();
        } catch (e) {
          bytes = null;
        }
        if (!bytes) {
          const r = await call('sampler.bytes', { name: name });
          bytes = b64ToBytes(r.b64).buffer;
        }
        buffers[name] = await ctx.decodeAudioData(bytes);
      } catch (e) {
        call('sampler.hostResult', {
          name: name, ok: false, error: (e && e.message) || String(e),
        }).catch(swallow);
        return;
      }
      call('sampler.hostResult', { name: name, ok: true }).catch(swallow);
    }

    function play(id, name, vol, pan, rate, loop) {
      wake();
      const buffer = buffers[name];
      if (!buffer) return;
      ensure();
      const ids = Object.keys(voices);
      if (ids.length >= MAX_VOICES) {
        let oldest = ids[0];
        for (const k of ids) if (voices[k].start < voices[oldest].start) oldest = k;
        kill(oldest, true);
      }
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.playbackRate.value = rate == null ? 1 : rate;
      source.loop = !!loop;
      const gain = ctx.createGain();
      gain.gain.value = vol == null ? 1 : vol;
      const panner = ctx.createStereoPanner();
      panner.pan.value = pan == null ? 0 : pan;
      source.connect(gain);
      gain.connect(panner);
      panner.connect(masterNode);
      source.onended = function () {
        delete voices[id];
        try {
          source.disconnect();
          gain.disconnect();
          panner.disconnect();
        } catch (e) {
          // already disconnected
        }
      };
      voices[id] = { source: source, gain: gain, panner: panner, name: name, start: voiceCounter++ };
      source.start();
    }

    function set(id, vol, pan, rate) {
      wake();
      const v = voices[id];
      if (!v) return;
      if (vol != null) glide(v.gain.gain, vol);
      if (pan != null) glide(v.panner.pan, pan);
      if (rate != null) v.source.playbackRate.value = rate;
    }

    function stop(id) {
      wake();
      kill(id, true);
    }

    function stopAll() {
      wake();
      for (const id of Object.keys(voices)) kill(id, true);
    }

    function master(v) {
      wake();
      masterVolume = v;
      if (masterNode) glide(masterNode.gain, v);
    }

    function unload(name) {
      wake();
      delete buffers[name];
      for (const id of Object.keys(voices)) if (voices[id].name === name) kill(id, false);
    }

    return { load: load, play: play, set: set, stop: stop, stopAll: stopAll, master: master, unload: unload };
  })();

  // ---- Hello -------------------------------------------------------------

  call('client.hello').catch(swallow);

  // ---- Drag regions --------------------------------------------------------

  // Mark an element with data-kivo-drag to move the window by it (a double
  // click maximises or restores). Buttons, links, form fields, editable
  // text and elements marked data-kivo-nodrag inside it keep their clicks.
  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    const t = e.target;
    if (!t || typeof t.closest !== 'function') return;
    if (!t.closest('[data-kivo-drag]')) return;
    if (t.isContentEditable ||
        t.closest('button, a, input, textarea, select, [contenteditable]:not([contenteditable="false"]), [data-kivo-nodrag]')) {
      return;
    }
    call(e.detail === 2 ? 'win.zoom' : 'win.startDrag').catch(swallow);
  });

  // ---- Resize grips --------------------------------------------------------

  // A frameless window (setChrome({ frame: false })) has no resize borders
  // of its own where the host says so; thin grips along the edges of the
  // page then resize it. Put data-kivo-noresize on <html> or <body> to do
  // without them.
  if (typeof window.__KIVO_FRAMELESS === 'boolean') {
    const T = 5;
    const grips = [
      ['nw', 'nwse-resize', 'left:0;top:0;width:' + T + 'px;height:' + T + 'px'],
      ['ne', 'nesw-resize', 'right:0;top:0;width:' + T + 'px;height:' + T + 'px'],
      ['sw', 'nesw-resize', 'left:0;bottom:0;width:' + T + 'px;height:' + T + 'px'],
      ['se', 'nwse-resize', 'right:0;bottom:0;width:' + T + 'px;height:' + T + 'px'],
      ['n', 'ns-resize', 'left:' + T + 'px;right:' + T + 'px;top:0;height:' + T + 'px'],
      ['s', 'ns-resize', 'left:' + T + 'px;right:' + T + 'px;bottom:0;height:' + T + 'px'],
      ['w', 'ew-resize', 'top:' + T + 'px;bottom:' + T + 'px;left:0;width:' + T + 'px'],
      ['e', 'ew-resize', 'top:' + T + 'px;bottom:' + T + 'px;right:0;width:' + T + 'px'],
    ];
    const optedOut = function () {
      const root = document.documentElement;
      return (root && root.hasAttribute('data-kivo-noresize')) ||
             (document.body && document.body.hasAttribute('data-kivo-noresize'));
    };
    const mount = function () {
      if (!document.body || optedOut() || document.getElementById('__kivoGrips')) return;
      const host = document.createElement('div');
      host.id = '__kivoGrips';
      host.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;' +
                           'z-index:2147483647;pointer-events:none;';
      for (const g of grips) {
        const edge = g[0];
        const strip = document.createElement('div');
        strip.setAttribute('data-edge', edge);
        strip.style.cssText = 'position:absolute;pointer-events:auto;cursor:' + g[1] + ';' + g[2];
        strip.addEventListener('mousedown', function (e) {
          if (e.button !== 0) return;
          e.preventDefault();
          e.stopPropagation();
          call('win.startResize', { edge: edge }).catch(swallow);
        });
        host.appendChild(strip);
      }
      document.body.appendChild(host);
    };
    call('win.getState').then(function (state) {
      if (!state || !state.chrome || state.chrome.frame !== false || state.resizable === false) return;
      if (optedOut()) return;
      if (document.body) mount();
      else document.addEventListener('DOMContentLoaded', mount, { once: true });
    }, swallow);
  }
})();
