#!/usr/bin/env bash
# Builds kivo-launcher and runs the "hello" example app (examples/hello)
# with kvx, the Node.js reference backend, in development mode.
#
#   bash scripts/run-example.sh [kvx options, e.g. --seconds 10]
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the app runs in a window
# until you quit it (Ctrl-C here); the options go to kvx. Without one it runs
# on a virtual X server of its own: the Notes window is opened with its
# shortcut, a screenshot of the whole screen is saved to out/example.png
# (its path is the last line printed, after one "window" line per window
# with its place on the screen), and the app is quit again. The status is
# non-zero when the app or its windows do not come up.
#
#   KIVO_LAUNCHER=path     run this launcher instead of building build/
#   KIVO_EXAMPLE_SHOT=path save the screenshot there instead
#
# Needs (Debian): cmake ninja-build g++ pkg-config libgtk-3-dev
# libwebkit2gtk-4.1-dev libplist-dev nodejs, and for the run without a display
# xvfb xauth dbus-daemon xdotool x11-utils imagemagick (openbox for window
# frames). scripts/setup.sh installs them.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
KVX="$ROOT/kvx/bin/kvx"
APP="$ROOT/examples/hello"
SHOT="${KIVO_EXAMPLE_SHOT:-$ROOT/out/example.png}"
SCREEN_SIZE=1280x800
MAIN_TITLE='^Hello kivo'   # the app's name (app.json); pages may add a suffix
NOTES_TITLE='^Notes$'
# Generous: a first start on a busy machine (or a sanitizer build) is slow.
WAIT_SECONDS=90

say() { echo "run-example: $*"; }
fail() {
  echo "run-example: $*" >&2
  exit 1
}

need() {  # need TOOL PACKAGE
  command -v "$1" >/dev/null 2>&1 ||
    fail "'$1' not found (Debian package: $2; scripts/setup.sh installs it)"
}

# What the run without a display started. Globals, not locals: the EXIT trap
# runs after the function that set them has returned. Each runs in a session
# of its own (setsid), so that Ctrl-C reaches this script alone, which then
# quits the app before taking its screen and bus away.
work="" xvfb_pid="" bus_pid="" wm_pid="" app_pid=""

# Asks a process to end, waits for it, and ends it if it will not.
stop() {  # stop PID SECONDS
  local pid=$1 end=$((SECONDS + $2))
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n "$app_pid" ]]; then
    stop "$app_pid" 20
    # Whatever kvx left in its process group (the launcher, its web
    # processes) goes with it.
    kill -KILL -- "-$app_pid" 2>/dev/null || true
  fi
  stop "$wm_pid" 5
  stop "$bus_pid" 5
  stop "$xvfb_pid" 5
  [[ -z "$work" ]] || rm -rf "$work"
  exit "$status"
}

# Reads a line that a server started in the background writes to a file
# once it is ready (its display number, its bus address).
await_file_line() {  # await_file_line FILE PID NAME
  local end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    if [[ -s "$1" && $(<"$1") == *[![:space:]]* ]]; then
      return 0
    fi
    kill -0 "$2" 2>/dev/null || fail "$3 did not start: $(cat "$work/$3.log" 2>/dev/null)"
    sleep 0.1
  done
  fail "$3 did not start within 30 s"
}

# A private X server. It picks a free display number itself (-displayfd),
# so runs side by side never race for one, and admits only our cookie.
start_display() {
  local cookie display
  cookie=$(mcookie)
  export XAUTHORITY="$work/Xauthority"
  # The server reads the cookie at start-up, before the display is known;
  # the entry's display number does not matter to it.
  : >"$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
  setsid Xvfb -displayfd 3 -screen 0 "${SCREEN_SIZE}x24" -nolisten tcp -auth "$XAUTHORITY" \
    3>"$work/display" 2>"$work/Xvfb.log" &
  xvfb_pid=$!
  await_file_line "$work/display" "$xvfb_pid" Xvfb
  display=$(<"$work/display")
  display=${display//[![:digit:]]/}
  xauth -q -f "$XAUTHORITY" add ":$display" . "$cookie"
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
}

# A private session bus for the tray icon and the single-instance check.
# Its own messages (service activation) go to a log, not the terminal.
start_bus() {
  setsid dbus-daemon --session --nofork --print-address=3 3>"$work/bus" >"$work/dbus-daemon.log" 2>&1 &
  bus_pid=$!
  await_file_line "$work/bus" "$bus_pid" dbus-daemon
  DBUS_SESSION_BUS_ADDRESS=$(<"$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
}

# The X id of the first viewable window whose name matches, or nothing.
window_named() {  # window_named REGEX
  local ids
  ids=$(xdotool search --onlyvisible --name "$1" 2>/dev/null) || return 0
  echo "${ids%%$'\n'*}"
}

# WxH+X+Y of a viewable window on the screen, or nothing.
geometry() {  # geometry WINDOW
  local info x y w h
  info=$(xwininfo -id "$1" 2>/dev/null) || return 0
  [[ $info == *"Map State: IsViewable"* ]] || return 0
  [[ $info =~ Absolute\ upper-left\ X:\ *(-?[0-9]+) ]] && x=${BASH_REMATCH[1]} || return 0
  [[ $info =~ Absolute\ upper-left\ Y:\ *(-?[0-9]+) ]] && y=${BASH_REMATCH[1]} || return 0
  [[ $info =~ Width:\ *([0-9]+) ]] && w=${BASH_REMATCH[1]} || return 0
  [[ $info =~ Height:\ *([0-9]+) ]] && h=${BASH_REMATCH[1]} || return 0
  echo "${w}x${h}+${x}+${y}"
}

# True when a window's place in a screenshot shows a drawn page. Before
# WebKit paints, a window is one flat colour with a menu bar (a couple of
# hundred colours); a drawn page, with its gradient and text, has thousands.
painted() {  # painted PNG GEOMETRY
  local colors
  colors=$(convert "$1" -crop "$2" +repage -format %k info: 2>/dev/null) || return 1
  [[ $colors =~ ^[0-9]+$ ]] && ((colors >= 500))
}

traced() {  # traced TEXT: kvx has logged a line holding TEXT
  grep -q -F -e "$1" "$work/trace" 2>/dev/null
}

# Fails when kvx, and so the app, has ended.
check_app() {  # check_app WHAT
  local status=0
  kill -0 "$app_pid" 2>/dev/null && return 0
  wait "$app_pid" || status=$?
  app_pid=""
  fail "the app ended (status $status) before $1"
}

# Waits until the window named REGEX is up and its page drawn, and kvx has
# logged the line READY; sets `found` to the window's id. (Not a command
# substitution: a failure has to end the script, not a subshell.)
found=""
await_window() {  # await_window REGEX READY WHAT
  local end=$((SECONDS + WAIT_SECONDS)) wid geom
  found=""
  while ((SECONDS < end)); do
    check_app "$3 appeared"
    wid=$(window_named "$1")
    if [[ -n "$wid" ]] && traced "$2"; then
      geom=$(geometry "$wid")
      if [[ -n "$geom" ]] && import -window root "$work/frame.png" 2>/dev/null &&
        painted "$work/frame.png" "$geom"; then
        found=$wid
        return 0
      fi
    fi
    sleep 0.2
  done
  fail "$3 did not come up within $WAIT_SECONDS s"
}

run_headless() {
  local main notes geoms after main_geom notes_geom status=0 end pressed=-100

  need Xvfb xvfb
  need xauth xauth
  need mcookie util-linux
  need setsid util-linux
  need dbus-daemon dbus-daemon
  need xdotool xdotool
  need xwininfo x11-utils
  need import imagemagick

  work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-example.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -p "$(dirname "$SHOT")"
  rm -f "$SHOT"

  start_display
  start_bus
  # Without the accessibility bridge, as in the tests: nothing listens to it.
  export NO_AT_BRIDGE=1
  # A window manager draws the frames, as on a desktop.
  if command -v openbox >/dev/null 2>&1; then
    setsid openbox >"$work/openbox.log" 2>&1 &
    wm_pid=$!
  fi
  say "no display; running the app on a virtual screen ($DISPLAY)"

  # --seconds is only a safety net: the app is quit (SIGTERM makes kvx send
  # QUIT) right after the screenshot.
  KVX_TRACE="$work/trace" setsid node "$KVX" dev "$APP" --launcher "$LAUNCHER" --seconds 600 &
  app_pid=$!

  # The main window, once its page has had a call answered and is drawn.
  await_window "$MAIN_TITLE" '> RET main:' 'the main window'
  main=$found

  # Open the Notes window the way a user would: the shortcut of its menu
  # item. The key is sent again only if the app never saw it.
  end=$((SECONDS + WAIT_SECONDS))
  while ((SECONDS < end)) && [[ -z "$(window_named "$NOTES_TITLE")" ]]; do
    check_app 'the Notes window appeared'
    if ! traced '< MENU notes.open' && ((SECONDS - pressed >= 5)); then
      timeout 10 xdotool windowfocus --sync "$main" key ctrl+n 2>/dev/null || true
      pressed=$SECONDS
    fi
    sleep 0.2
  done
  # Notes gets its own menu bar once its page is up.
  await_window "$NOTES_TITLE" '> MENUBEGIN@notes' 'the Notes window'
  notes=$found

  # The screenshot counts when both windows are drawn in it and neither
  # moved or changed size while it was taken.
  end=$((SECONDS + WAIT_SECONDS))
  while :; do
    check_app 'the screenshot was taken'
    geoms="$(geometry "$main") $(geometry "$notes")"
    if import -window root "$work/shot.png" 2>/dev/null; then
      after="$(geometry "$main") $(geometry "$notes")"
      main_geom=${geoms% *} notes_geom=${geoms#* }
      if [[ $geoms == "$after" && -n "$main_geom" && -n "$notes_geom" ]] &&
        painted "$work/shot.png" "$main_geom" && painted "$work/shot.png" "$notes_geom"; then
        break
      fi
    fi
    ((SECONDS < end)) || fail "the windows did not settle within $WAIT_SECONDS s"
    sleep 0.2
  done
  mv "$work/shot.png" "$SHOT"
  say "window main $main_geom $(printf %#x "$main")"
  say "window notes $notes_geom $(printf %#x "$notes")"

  # Quit the app; it must end cleanly.
  kill -TERM "$app_pid" 2>/dev/null || true
  end=$((SECONDS + 30))
  while kill -0 "$app_pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    fail "the app did not quit within 30 s"
  fi
  wait "$app_pid" || status=$?
  kill -KILL -- "-$app_pid" 2>/dev/null || true
  app_pid=""
  ((status == 0)) || fail "the app exited with status $status"
  echo "$SHOT"
}

# 1. System packages.
if [[ -f scripts/setup.sh ]]; then
  say "running scripts/setup.sh"
  bash scripts/setup.sh
else
  say "no scripts/setup.sh; assuming the build dependencies are installed"
fi

# 2. Build, unless a launcher is given.
need node nodejs
if [[ -n "${KIVO_LAUNCHER:-}" ]]; then
  [[ -x "$KIVO_LAUNCHER" ]] || fail "KIVO_LAUNCHER=$KIVO_LAUNCHER is not an executable"
  LAUNCHER=$KIVO_LAUNCHER
else
  need cmake cmake
  need ninja ninja-build
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ninja -C build kivo-launcher
  LAUNCHER="$ROOT/build/kivo-launcher"
fi

# 3. Run.
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  say "starting the hello app; quit it from its File menu or with Ctrl-C"
  exec node "$KVX" dev "$APP" --launcher "$LAUNCHER" "$@"
fi
run_headless
