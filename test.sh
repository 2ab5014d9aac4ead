#!/usr/bin/env bash
# Checks that the source folders include each other in no circle, builds Orvelle and runs every
# test: the unit tests, the D-Bus tests on a private session bus, the desktop tests under a
# private X server, the page tests, the unit and D-Bus tests and the real program again under
# AddressSanitizer with UndefinedBehaviorSanitizer, the unit tests under ThreadSanitizer, and
# the fuzzers.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh test
jobs=$(nproc)
fuzz_seconds=${ORVELLE_FUZZ_SECONDS:-60}
# Line tables only (-g1): failures and sanitizer reports still name file and line, at a fraction
# of the compile and link work full debug information costs. The tests are asked for explicitly:
# ./run.sh configures the same build folder without them.
main_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DORVELLE_TESTS=ON)
debug_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1")
# A compiler cache, where one is installed, makes the builds of a second run nearly free; the
# files compiled with a precompiled header are cached too.
launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=
if command -v ccache >/dev/null; then
  launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
main_flags+=("$launcher")
debug_flags+=("$launcher")

# Each step says how long the one before it took, so a slow step shows in the log.
step() {
  printf '\n=== (%ss) %s\n' "$((SECONDS - ${step_started:-0}))" "$*"
  step_started=$SECONDS
}

step "folders under src/ are layers: no circle of includes between them"
scripts/folder_graph.py

step "build, unit and desktop tests"
cmake -S . -B build "${main_flags[@]}" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

step "page tests (Node, and headless Chromium)"
npm ci --no-audit --no-fund --loglevel=error
node --test tests/page/

step "unit and D-Bus tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan "${debug_flags[@]}" -DORVELLE_SANITIZE=address >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L 'unit|dbus' --output-on-failure -j "$jobs"

step "the real program under AddressSanitizer, its window destroyed again and again while it draws"
# Leaks are not looked for here: GTK and WebKit keep what they allocate until the process ends.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  tests/support/with-display.sh tests/integration/e2e_demo_test.sh build-asan/orvelle \
  build/x_root_snapshot build/x_destroy_window

# Not the D-Bus tests: GLib is not built for ThreadSanitizer, whose reports on its own locks
# would be false.
step "unit tests under ThreadSanitizer"
cmake -S . -B build-tsan "${debug_flags[@]}" -DORVELLE_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs"
# Without address randomisation: TSan's shadow memory needs a fixed layout on newer kernels.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan -L unit --output-on-failure -j "$jobs"

step "fuzzers (${fuzz_seconds}s each)"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVELLE_FUZZ=ON "$launcher" >/dev/null
cmake --build build-fuzz -j "$jobs"
for fuzzer in build-fuzz/fuzz_*; do
  name=$(basename "$fuzzer")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/${name#fuzz_}
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix=build-fuzz/ \
    "$corpus"
done

step "all tests passed"
