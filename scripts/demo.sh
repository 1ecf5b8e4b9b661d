#!/usr/bin/env bash
# Installs what is missing, builds, and runs the monitor on the simulated
# board (a lively load unless the board's options, passed through, say
# otherwise) until Ctrl-C; the board then tells what the tool wrote and
# whether every setting was put back.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target gpu_utilization_clock_tracing simboard
echo "Simulated board mounted over /sys in a private namespace; Ctrl-C stops the monitor."
exec "$build/tests/simboard" "$@" -- "$build/gpu_utilization_clock_tracing"
