#!/usr/bin/env bash
# The packages as a user gets them. The amd64 package is installed into this
# machine with dpkg -i, its man pages looked up, the end-to-end suite run
# against the installed /usr/bin/gpu_utilization_clock_tracing on the
# simulated board, the command tests of the trace's picture against the
# installed /usr/bin/gpu-trace-plot, and the package removed again, every
# file it listed gone.
# The arm64 package is checked short of installing: its binary is a static
# AArch64 executable, and under qemu on the simulated board it shows a row.
# Needs root and the packages from scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$SECONDS
stage() { echo "== $1 (at $((SECONDS - t0)) s)"; }
[[ $(id -u) -eq 0 ]] || { echo "test-installed: needs root, as it installs a package"; exit 1; }
scripts/setup.sh --cross
version=$(sed -n 's/^project(gpu_utilization_clock_tracing VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=gpu-utilization-clock-tracing
amd64=packages/${name}_${version}_amd64.deb
arm64=packages/${name}_${version}_arm64.deb
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target e2e_tests simboard

stage "amd64 package installed"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
  echo "test-installed: $name is installed already; remove it first"
  exit 1
fi
dpkg -i "$amd64"
trap 'dpkg -r "$name" >/dev/null 2>&1 || true' EXIT
man -w gpu_utilization_clock_tracing
man -w gpu-trace-plot
# Files only: directories such as /usr/bin are shared with other packages.
mapfile -t files < <(dpkg -L "$name" | while read -r f; do [[ -d $f ]] || echo "$f"; done)
printf '  %s\n' "${files[@]}"

stage "end-to-end suite against /usr/bin/gpu_utilization_clock_tracing"
GPU_TOOL_COMMAND=/usr/bin/gpu_utilization_clock_tracing "$build/tests/e2e_tests" --gtest_brief=1

stage "the trace's picture with /usr/bin/gpu-trace-plot"
sh tests/plot/plot_test.sh /usr/bin/gpu-trace-plot

stage "removal"
dpkg -r "$name"
trap - EXIT
left=0
for f in "${files[@]}"; do
  if [[ -e $f || -L $f ]]; then echo "left behind: $f"; left=1; fi
done
((left == 0)) || exit 1
echo "removed: all ${#files[@]} files gone"

stage "arm64 package contents"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
dpkg-deb -x "$arm64" "$dir"
kind=$(file -b "$dir/usr/bin/gpu_utilization_clock_tracing")
echo "usr/bin/gpu_utilization_clock_tracing: $kind"
[[ $kind == *"ARM aarch64"*"statically linked"* ]] || { echo "not a static AArch64 executable"; exit 1; }
cmp -s scripts/plot-trace "$dir/usr/bin/gpu-trace-plot" || { echo "usr/bin/gpu-trace-plot is not scripts/plot-trace"; exit 1; }
echo "usr/bin/gpu-trace-plot: scripts/plot-trace"
out=$("$build/tests/simboard" --quiet --load fixed -- \
  timeout -s INT 2 qemu-aarch64-static "$dir/usr/bin/gpu_utilization_clock_tracing" || true)
row=$(printf '%s' "$out" | tr '\r' '\n' | grep -c '^      37.50% |    15.00% |    800 MHz |     4 |       10 | 0xf   $' || true)
((row > 0)) || { echo "the arm64 binary showed no row:"; printf '%s\n' "$out"; exit 1; }
echo "arm64 binary under qemu on the simulated board: $row rows"
stage "done"
