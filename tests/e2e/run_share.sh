#!/usr/bin/env bash
# Runs one share of the end-to-end tests on an X server and a session bus of
# its own, so that shares running side by side never see each other's
# windows, focus, pointer, clipboard or bus names.
#   run_share.sh INDEX COUNT PROGRAM [ARGS...]
set -euo pipefail
index=$1 count=$2
shift 2

dir=$(mktemp -d)
# The server tells which display it took once it accepts clients; asking it
# avoids the race of picking a free number by hand.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 300); do
  grep -q . "$dir/display" 2>/dev/null && [ "$(wc -l <"$dir/display")" -ge 1 ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then cat "$dir/xvfb.log" >&2; exit 1; fi
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$dir/display")"
export DISPLAY
unset WAYLAND_DISPLAY XAUTHORITY
export GTEST_TOTAL_SHARDS=$count GTEST_SHARD_INDEX=$index NO_AT_BRIDGE=1
dbus-run-session -- "$@"
