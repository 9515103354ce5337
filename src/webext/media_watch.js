// Runs in the launcher's own script world of every frame, before the
// page's scripts. WebKit's media player cannot fetch kivo-media: URLs, so
// a media element given one (as its src, or a <source> child's) has it
// taken off before loading starts and gets the launcher's loopback URL for
// it instead. Page script cannot see or change anything here: this world
// shares only the document with it.
(function (mint) {
  'use strict';
  // The URL that was refused for an element, set back so the element fails
  // as it would have: it is not asked about again.
  const refused = new WeakMap();

  function isProxied(url) {
    return typeof url === 'string' && url.slice(0, 11).toLowerCase() === 'kivo-media:';
  }

  // Anonymous mode, unless the page chose one: the route answers every
  // origin, and only then can an audio graph read the real samples.
  function allowSamples(media) {
    if (!media.hasAttribute('crossorigin')) media.setAttribute('crossorigin', 'anonymous');
  }

  // The <source> children this world added in place of a src.
  const ours = new WeakSet();

  // Any new src restarts the element's load, and WebKit rejects a play()
  // the page made meanwhile. With its src taken off, the element settles
  // on "no source" after its own pending task; a <source> child added
  // then continues that choice without a restart, so the page's play()
  // holds. Without a pending play() the element just gets its new src.
  function whenSettled(media, then) {
    let tries = 0;
    (function check() {
      if (media.networkState === HTMLMediaElement.NETWORK_EMPTY || ++tries > 200) then();
      else setTimeout(check, 0);
    })();
  }

  function setRoute(media, route) {
    if (media.paused) {
      media.setAttribute('src', route);
      return;
    }
    const source = document.createElement('source');
    ours.add(source);
    source.setAttribute('src', route);
    media.appendChild(source);
  }

  function rerouteMedia(media) {
    const url = media.getAttribute('src');
    if (!isProxied(url) || refused.get(media) === url) return;
    media.removeAttribute('src');
    for (const child of Array.from(media.children)) if (ours.has(child)) child.remove();
    mint(url, function (route) {
      whenSettled(media, function () {
        if (media.hasAttribute('src')) return;  // the page moved on meanwhile
        if (route) {
          allowSamples(media);
          setRoute(media, route);
        } else {
          refused.set(media, url);
          media.setAttribute('src', url);
        }
      });
    });
  }

  // A changed src does not restart the player's choice among <source>
  // children, a new child does: each proxied one is replaced by a fresh
  // copy carrying the loopback URL.
  function rerouteSource(source) {
    const url = source.getAttribute('src');
    const media = source.parentNode;
    if (!isProxied(url) || refused.get(source) === url) return;
    if (!(media instanceof HTMLMediaElement)) return;
    source.removeAttribute('src');
    mint(url, function (route) {
      if (source.parentNode !== media || source.hasAttribute('src')) return;
      const fresh = source.cloneNode(false);
      if (route) {
        allowSamples(media);
        fresh.setAttribute('src', route);
      } else {
        refused.set(fresh, url);
        fresh.setAttribute('src', url);
      }
      media.replaceChild(fresh, source);
    });
  }

  function visit(node) {
    if (node instanceof HTMLMediaElement) rerouteMedia(node);
    else if (node instanceof HTMLSourceElement) rerouteSource(node);
  }

  function visitTree(node) {
    if (node.nodeType !== 1) return;
    visit(node);
    for (const el of node.querySelectorAll('audio, video, source')) visit(el);
  }

  new MutationObserver(function (records) {
    for (const r of records) {
      if (r.type === 'attributes') visit(r.target);
      else for (const n of r.addedNodes) visitTree(n);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['src'] });
})
