#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and end-to-end tests (real
# launcher under Xvfb with a private session bus), the same again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and bounded fuzzing runs of
# the wire reader, deep and long menu blocks, and the start-up readers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

# Everything the tests leave in the temporary folder goes with the run: a
# private one, removed at the end. (Its size matters too: file choosers
# list the folder a test types into.)
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kivo-tests.XXXXXX")
# Passable (not readable) by others: the password test runs the launcher
# as a user of its own, which must reach its test folder inside.
chmod 711 "$run_tmp"
export TMPDIR=$run_tmp
cleanup() { rm -rf "$run_tmp"; }
trap cleanup EXIT
fuzz_runs=${KIVO_FUZZ_RUNS:-300000}
fuzz_menu_runs=${KIVO_FUZZ_MENU_RUNS:-5000}
fuzz_config_runs=${KIVO_FUZZ_CONFIG_RUNS:-200000}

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

echo "== fuzzing (reader $fuzz_runs, menus $fuzz_menu_runs, config $fuzz_config_runs runs)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKIVO_FUZZ=ON -DKIVO_SANITIZE=ON \
  >/dev/null
ninja -C build-fuzz
corpus=$(mktemp -d)
# One bounded run per target, each from its seeds; a finding stops the script.
fuzz() {
  local target=$1 runs=$2
  shift 2
  mkdir -p "$corpus/$target"
  if [ -d "fuzz/corpus/${target#fuzz_}" ]; then cp "fuzz/corpus/${target#fuzz_}"/* "$corpus/$target"/; fi
  local log="$corpus/$target.log"
  if ! ./build-fuzz/"$target" -runs="$runs" "$@" "$corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log"
    return 1
  fi
  tail -n 1 "$log"
}
fuzz fuzz_reader "$fuzz_runs" -max_len=8192
# Each input is a program whose wire text runs up to 256 KiB.
fuzz fuzz_menus "$fuzz_menu_runs" -max_len=512 -len_control=0
fuzz fuzz_config "$fuzz_config_runs" -max_len=8192
echo "fuzz: $fuzz_runs + $fuzz_menu_runs + $fuzz_config_runs runs, nothing found"
