#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and end-to-end tests (real
# launcher under Xvfb with a private session bus), the same again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and a bounded fuzzing run of
# the wire reader.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
fuzz_runs=${KIVO_FUZZ_RUNS:-300000}

# The accessibility bus is left out: its activation on a fresh session bus
# can stall a start-up for far longer than any test waits.
run_under_display() {
  NO_AT_BRIDGE=1 xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- "$@"
}

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build

echo "== tests"
run_under_display ctest --test-dir build --output-on-failure -j "$jobs"

echo "== tests under ASan+UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON \
  -DKIVO_BENCH=OFF >/dev/null
ninja -C build-asan
# GTK and WebKit keep process-lifetime allocations; leaks are not checked.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_under_display ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzing the wire reader ($fuzz_runs runs)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKIVO_FUZZ=ON -DKIVO_SANITIZE=ON \
  >/dev/null
ninja -C build-fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/* "$corpus"/
./build-fuzz/fuzz_reader -runs="$fuzz_runs" -max_len=8192 "$corpus" 2>&1 | tail -n 2
echo "fuzz: $fuzz_runs runs, nothing found"
