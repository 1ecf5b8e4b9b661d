#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure
