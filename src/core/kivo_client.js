// The page API shim: window.kivo and its helpers. It runs at the start of
// every document in a window's main frame, right after the bridge.
