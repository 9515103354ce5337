#!/usr/bin/env bash
# Builds kivo-launcher and runs the "hello" example app (examples/hello)
# with kvx, the Node.js reference backend, in development mode.
#
#   bash scripts/run-example.sh [kvx options, e.g. --seconds 10]
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the app runs in a window
# until you quit it (Ctrl-C here). Without one it runs under a virtual X
# server, a screenshot of its window is saved to out/example.png, and the
# app is quit again.
#
# Needs (Debian): cmake ninja-build g++ pkg-config libgtk-3-dev
# libwebkit2gtk-4.1-dev libplist-dev nodejs, and for the no-display run
# xvfb xauth x11-utils imagemagick. scripts/setup.sh installs them.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
LAUNCHER="$ROOT/build/kivo-launcher"
KVX="$ROOT/kvx/bin/kvx"
APP="$ROOT/examples/hello"
OUT_DIR="$ROOT/out"
SHOT="$OUT_DIR/example.png"
WINDOW_TITLE="Hello kivo"   # the app's name (app.json); pages may add a suffix

need() {  # need TOOL PACKAGE
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "run-example: '$1' not found (Debian package: $2; scripts/setup.sh installs it)" >&2
    exit 1
  fi
}

# Prints the X id of the app's main window once it is mapped and has its
# real size; nothing while it is not up yet.
find_window() {
  local id
  id=$(xwininfo -root -tree 2>/dev/null |
    awk -v t="\"$WINDOW_TITLE" 'index($0, t) { print $1; exit }')
  [[ -n "$id" ]] || return 0
  if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    echo "$id"
  fi
}

# Runs inside xvfb-run: start the app, wait for its window, let the page
# render, take the screenshot, quit the app.
headless_capture() {
  local backend_pid wid notes wm_pid="" status=0 i

  # A window manager draws the frames, as on a desktop.
  if command -v openbox >/dev/null 2>&1; then
    openbox >/dev/null 2>&1 &
    wm_pid=$!
  fi

  # --seconds is only a safety net: normally we quit the app ourselves
  # (SIGTERM makes kvx send QUIT) right after the screenshot.
  node "$KVX" dev "$APP" --launcher "$LAUNCHER" --seconds 60 &
  backend_pid=$!
  trap 'kill -TERM "$backend_pid" ${wm_pid:+"$wm_pid"} 2>/dev/null || true' EXIT

  wid=""
  for ((i = 0; i < 150; i++)); do   # up to 30 s
    wid=$(find_window)
    [[ -n "$wid" ]] && break
    if ! kill -0 "$backend_pid" 2>/dev/null; then
      wait "$backend_pid" || status=$?
      echo "run-example: the app exited (status $status) before its window appeared" >&2
      exit 1
    fi
    sleep 0.2
  done
  if [[ -z "$wid" ]]; then
    echo "run-example: no window titled '$WINDOW_TITLE…' appeared" >&2
    exit 1
  fi

  # The window is mapped; give WebKit a moment to load and paint the page.
  sleep 3

  # Open the Notes window the way a user would: its menu's shortcut.
  if command -v xdotool >/dev/null 2>&1; then
    xdotool windowfocus --sync "$wid" key ctrl+n || true
    for ((i = 0; i < 50; i++)); do
      notes=$(xwininfo -root -tree 2>/dev/null | awk 'index($0, "\"Notes\"") { print $1; exit }')
      [[ -n "$notes" ]] && break
      sleep 0.2
    done
    sleep 2
  fi

  mkdir -p "$OUT_DIR"
  import -window root "$SHOT"
  echo "run-example: window $wid: $(xwininfo -id "$wid" | sed -n 's/^xwininfo: Window id: [^ ]* //p')"
  echo "run-example: screenshot saved to $SHOT"

  trap - EXIT
  kill -TERM "$backend_pid"
  wait "$backend_pid" || status=$?
  [[ -n "$wm_pid" ]] && kill -TERM "$wm_pid" 2>/dev/null || true
  if ((status != 0)); then
    echo "run-example: the app exited with status $status" >&2
    exit "$status"
  fi
}

if [[ "${1:-}" == "--headless-capture" ]]; then
  headless_capture
  exit 0
fi

# 1. System packages.
if [[ -f scripts/setup.sh ]]; then
  echo "run-example: running scripts/setup.sh"
  bash scripts/setup.sh
else
  echo "run-example: no scripts/setup.sh; assuming the build dependencies are installed"
fi

# 2. Build.
need cmake cmake
need ninja ninja-build
need node nodejs
cmake -S . -B build -G Ninja
ninja -C build kivo-launcher

# 3. Run.
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run-example: starting the hello app; quit it from its File menu or with Ctrl-C"
  exec node "$KVX" dev "$APP" --launcher "$LAUNCHER" "$@"
fi

echo "run-example: no display; running the app under Xvfb"
need xvfb-run xvfb
need xauth xauth
need xwininfo x11-utils
need import imagemagick
rm -f "$SHOT"
# A private session bus carries the tray icon, when dbus is there.
session=()
command -v dbus-run-session >/dev/null 2>&1 && session=(dbus-run-session --)
xvfb-run -a -s '-screen 0 1280x800x24' "${session[@]}" bash "$ROOT/scripts/run-example.sh" --headless-capture
if [[ ! -s "$SHOT" ]]; then
  echo "run-example: no screenshot was written" >&2
  exit 1
fi
echo "$SHOT"
