// The page bridge. Runs at the start of every document in a window's main
// frame, before the page's own scripts.
//
//   window.__invoke(text) -> Promise
//       Sends `text` to the app's backend and settles with what the backend
//       answers (resolved on success, rejected with the answer's value on
//       failure). Calls are numbered 1, 2, 3... within each document.
//   window.__kivoResolve(seq, ok, jsonText)
//       Used by the launcher to settle call `seq`; unknown numbers are
//       ignored, text that is not JSON settles with null.
//   window.__KIVO_WIN
//       The id of the window this page lives in.
(function () {
  if (window.__kivoShim) return;  // already set up in this document
  window.__kivoShim = true;
  window.__KIVO_WIN = __KIVO_WIN_ID__;

  let seq = 0;
  const pending = new Map();

  window.__invoke = function (payload) {
    return new Promise(function (resolve, reject) {
      seq += 1;
      pending.set(seq, { resolve: resolve, reject: reject });
      window.webkit.messageHandlers.kivo.postMessage(seq + ':' + String(payload));
    });
  };

  window.__kivoResolve = function (s, ok, jsonText) {
    const entry = pending.get(s);
    if (!entry) return;
    pending.delete(s);
    let value = null;
    try {
      value = JSON.parse(jsonText);
    } catch (e) {
      value = null;
    }
    (ok ? entry.resolve : entry.reject)(value);
  };
})();
