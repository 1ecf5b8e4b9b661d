#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every
# suite: unit and end-to-end on the simulated board, with the native tool and
# with the AArch64 tool under emulation; the same again in an address and
# undefined-behaviour sanitizer build; each fuzz target for FUZZ_SECONDS (60
# by default); then the tool on a real AArch64 kernel under qemu
# (scripts/test-kernel.sh). Each stage prints when it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$SECONDS
stage() { echo "== $1 (at $((SECONDS - t0)) s)"; }
stage "set-up"
scripts/setup.sh --cross
build=${BUILD_DIR:-build}

stage "AArch64 tool"
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DWARNINGS_AS_ERRORS=ON
cmake --build build-arm64

stage "native build, unit and end-to-end suites (native and AArch64 tool)"
cmake -S . -B "$build" -G Ninja -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=ON \
  -DAARCH64_TOOL="$PWD/build-arm64/gpu_utilization_clock_tracing"
cmake --build "$build"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir "$build" --output-on-failure | tee -a "$log"

stage "sanitizer build, unit and end-to-end suites"
cmake -S . -B build-asan -G Ninja -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=ON -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF
cmake --build build-asan
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  ctest --test-dir build-asan --output-on-failure | tee -a "$log"

stage "fuzz targets"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

stage "real kernel"
scripts/test-kernel.sh | tee -a "$log"

# Every stage stops the script on a failure, so reaching here means all passed.
passed=$( (sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log"
           sed -n 's/^kernel stage: \([0-9]*\) passed, 0 failed$/\1/p' "$log") | awk '{ n += $1 } END { print n }')
stage "done"
echo "all suites: $passed passed, 0 failed"
