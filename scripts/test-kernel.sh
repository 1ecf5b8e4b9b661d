#!/usr/bin/env bash
# The tool on real kernels: installs what is missing, builds an AArch64
# kernel from each of Debian's source packages, 6.1 and 6.12 (KERNEL_VERSION
# picks one), with the stand-in GPU driver, boots each under
# qemu-system-aarch64 and runs the static AArch64 tool there on each GPU
# layout (the two compiled-in ones and two boards found by what they are),
# then replays the devfreq contract against the simulated board as
# well. Ends with one "N passed, N failed" line. Nothing is loaded into this
# machine's kernel.
set -euo pipefail
cd "$(dirname "$0")/.."
# Run from scripts/test.sh, its clock goes on and these lines sit under its stage.
t0=${TEST_CLOCK_START:-$(date +%s)}
stage() { echo "${TEST_STEP_PREFIX:-==} $1 (at $(($(date +%s) - t0)) s)"; }

stage "set-up"
scripts/setup.sh --kernel

stage "AArch64 tool"
build=${BUILD_DIR:-build}
arm64=$build-arm64
cmake -S . -B "$arm64" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$arm64"

# One kernel at a time: each build takes both cores for several minutes.
read -r -a versions <<<"${KERNEL_VERSION:-6.1 6.12}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
guest_ok=0
for version in "${versions[@]}"; do
  stage "kernel $version and test driver"
  KERNEL_VERSION=$version tests/kernel/build-kernel.sh
  stage "guest on $version: scenarios and devfreq contract on the real kernel"
  KERNEL_VERSION=$version tests/kernel/run-guest.sh "$arm64/gpu_utilization_clock_tracing" | tee -a "$log" ||
    guest_ok=$?
done

stage "the same devfreq contract on the simulated board"
cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target simboard contract_replay
board_ok=0
"$build/tests/simboard" --quiet --platform dt --load fixed -- "$build/tests/contract_replay" \
  tests/kernel/devfreq_contract.txt /sys/devices/platform/soc@0/15000000.gpu/devfreq/15000000.gpu | tee -a "$log" ||
  board_ok=$?

passed=$(sed -n 's/^kernel .*: \([0-9]*\) passed, \([0-9]*\) failed$/\1/p; s/^contract: \([0-9]*\) passed, [0-9]* failed$/\1/p' "$log" |
  awk '{ n += $1 } END { print n + 0 }')
failed=$(sed -n 's/^kernel .*: [0-9]* passed, \([0-9]*\) failed$/\1/p; s/^contract: [0-9]* passed, \([0-9]*\) failed$/\1/p' "$log" |
  awk '{ n += $1 } END { print n + 0 }')
if ((guest_ok != 0 || board_ok != 0)) && ((failed == 0)); then failed=1; fi
stage "done"
echo "kernel stage: $passed passed, $failed failed"
((failed == 0))
