#!/usr/bin/env bash
# Installs what is missing, builds, and runs the monitor on the simulated
# board (a lively load unless the board's options, passed through, say
# otherwise) until Ctrl-C, recording every sample; the board then tells what
# the tool wrote and whether every setting was put back, and the trace is
# drawn.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target gpu_utilization_clock_tracing simboard
trace=$build/demo-trace.csv
picture=$build/demo-trace.png
echo "Simulated board mounted over /sys in a private namespace; Ctrl-C stops the monitor."
# Ctrl-C reaches this script too: a trap, unlike an ignored signal, lets
# the board and the monitor take it as ever, and the script go on to draw.
trap : INT
status=0
"$build/tests/simboard" "$@" -- "$build/gpu_utilization_clock_tracing" -o "$trace" || status=$?
trap - INT
if scripts/plot-trace "$trace" -o "$picture" >/dev/null; then
  echo "The run's trace is in $trace, its picture in $picture."
fi
exit $status
