#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every
# suite: unit, end-to-end on the simulated board with the native tool and
# with the AArch64 tool under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --cross
build=${BUILD_DIR:-build}

cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DWARNINGS_AS_ERRORS=ON
cmake --build build-arm64

cmake -S . -B "$build" -G Ninja -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=ON \
  -DAARCH64_TOOL="$PWD/build-arm64/gpu_utilization_clock_tracing"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure
