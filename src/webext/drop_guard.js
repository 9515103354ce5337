// Runs in the launcher's own script world of every frame, before the
// page's scripts. Files dropped where the page takes no drop would make
// WebKit load the first file in place of the app's page; the window takes
// them instead (the backend hears of them either way). A page's own drop
// zone, a file input and an editable area keep their drops: this runs
// last, and only when nothing before it took the drop.
(function () {
  'use strict';
  // WebKitGTK shows dragged files as a uri-list (whose URIs a page may
  // not read before the drop), so any dragged URI counts: a dropped link
  // does not take the window away from the app either.
  function carriesFiles(e) {
    const types = e.dataTransfer && e.dataTransfer.types;
    if (!types) return false;
    const has = t => Array.prototype.indexOf.call(types, t) >= 0;
    return has('Files') || has('text/uri-list');
  }
  function takesFilesItself(target) {
    return (target instanceof HTMLInputElement && target.type === 'file') ||
      (target instanceof HTMLElement && target.isContentEditable);
  }
  function guard(e) {
    if (e.defaultPrevented || !carriesFiles(e) || takesFilesItself(e.target)) return;
    e.preventDefault();
    if (e.type === 'dragover' && e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  }
  addEventListener('dragenter', guard);
  addEventListener('dragover', guard);
  addEventListener('drop', guard);
})();
