#!/usr/bin/env bash
# The packages as a user gets them. The amd64 package is installed into this
# machine with dpkg -i, its man pages looked up, the end-to-end suite run
# against the installed /usr/bin/gpu_utilization_clock_tracing on the
# simulated board, the command tests of the trace's picture against the
# installed /usr/bin/gpu-trace-plot; the exporter units checked by
# systemd-analyze and their command lines, read from the installed units and
# the options file, run under the units' hardening on the simulated board;
# the shipped Prometheus rules tested by promtool; and the package removed,
# every file it listed gone but the options file, then purged, that file, the
# service's records and the metrics files gone too.
# The arm64 package is checked short of installing: its binary is a static
# AArch64 executable, and under qemu on the simulated board it shows a row.
# Needs root and the packages from scripts/package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# Checked before anything is installed: no shard at all would pass the
# end-to-end suite without a test run.
shards=${TEST_JOBS:-$(nproc)}
[[ $shards =~ ^[1-9][0-9]*$ ]] || { echo "test-installed: TEST_JOBS is a number of shards at once, not '$shards'" >&2; exit 2; }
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
trap 'dpkg --purge "$name" >/dev/null 2>&1 || true' EXIT
man -w gpu_utilization_clock_tracing
man -w gpu-trace-plot
# Files only: directories such as /usr/bin are shared with other packages.
mapfile -t files < <(dpkg -L "$name" | while read -r f; do [[ -d $f ]] || echo "$f"; done)
printf '  %s\n' "${files[@]}"

stage "end-to-end suite against /usr/bin/gpu_utilization_clock_tracing"
# Its tests wait on their ticks far more than they compute: one shard per
# core, each on boards of its own, and each shard's report whole after.
logs=$(mktemp -d)
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i GPU_TOOL_COMMAND=/usr/bin/gpu_utilization_clock_tracing \
    "$build/tests/e2e_tests" --gtest_brief=1 >"$logs/$i" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  wait "${pids[i]}" || failed=1
  echo "-- shard $((i + 1)) of $shards:"
  cat "$logs/$i"
done
rm -rf "$logs"
((failed == 0)) || { echo "test-installed: the end-to-end suite failed against the installed tool"; exit 1; }

stage "the trace's picture with /usr/bin/gpu-trace-plot"
sh tests/plot/plot_test.sh /usr/bin/gpu-trace-plot

stage "the exporter units as installed"
units=(/lib/systemd/system/$name-exporter.service "/lib/systemd/system/$name-exporter@.service")
# systemd-analyze runs no service: it loads the units as the manager would.
systemd-analyze verify "${units[@]}"
echo "systemd-analyze verify: both units clean"
[[ -f /etc/default/$name ]] || { echo "no /etc/default/$name"; exit 1; }
# The options file as an administrator edits it: its period reaches the
# command line, and the removal below keeps the edited conffile.
sed -i 's/^INTERVAL_MS=.*/INTERVAL_MS=500/' "/etc/default/$name"
out=$(python3 tests/packaging/unit_on_board.py "$build/tests/simboard" "${units[0]}" -- --quiet --platform mainline)
printf '%s\n' "$out"
grep -q '^ExecStart: .* --interval=500 ' <<<"$out" || { echo "the options file's period is not on the command line"; exit 1; }
python3 tests/packaging/unit_on_board.py "$build/tests/simboard" "${units[1]}" fb000000.gpu -- --quiet --platform two
python3 tests/packaging/unit_on_board.py "$build/tests/simboard" "${units[1]}" fde60000.gpu -- --quiet --platform two
# A device name with a '-' (and an '@'), as systemd-escape makes it an instance.
python3 tests/packaging/unit_on_board.py "$build/tests/simboard" "${units[1]}" "$(systemd-escape gpu-mali@ff9a0000)" -- \
  --quiet --platform renamed

stage "the shipped Prometheus rules"
PROMETHEUS_TOOLS=$PWD/build-tools/prometheus/usr/bin SIMBOARD_REQUIRED=1 \
  sh tests/rules/rules_test.sh /usr/share/doc/$name/examples/prometheus

stage "removal and purge"
# The metrics files a killed monitor would leave, which the purge removes;
# another writer's file beside them stays.
textdir=/var/lib/prometheus/node-exporter
made=()
for d in /var/lib/prometheus "$textdir"; do
  [[ -d $d ]] || { mkdir "$d"; made=("$d" "${made[@]}"); }
done
leftovers=("$textdir/gpu_utilization_clock_tracing.prom" "$textdir/gpu_utilization_clock_tracing-fb000000.gpu.prom"
           "$textdir/.gpu_utilization_clock_tracing.prom.4242.tmp")
touch "${leftovers[@]}" "$textdir/other-writer.prom"
dpkg -r "$name"
left=0
for f in "${files[@]}"; do
  [[ $f == /etc/* ]] && continue
  if [[ -e $f || -L $f ]]; then echo "left behind: $f"; left=1; fi
done
((left == 0)) || exit 1
grep -q '^INTERVAL_MS=500$' "/etc/default/$name" || { echo "removal took the edited conffile /etc/default/$name"; exit 1; }
echo "removed: all files gone but the conffile"
dpkg --purge "$name"
trap - EXIT
for f in "${files[@]}" "${leftovers[@]}"; do
  if [[ -e $f || -L $f ]]; then echo "left behind by the purge: $f"; left=1; fi
done
for f in /etc/systemd/system/$name-exporter.service \
         /var/lib/systemd/deb-systemd-helper-enabled/$name-exporter.service.dsh-also \
         /var/lib/systemd/deb-systemd-helper-masked/$name-exporter.service; do
  if [[ -e $f ]]; then echo "left behind by the purge: $f"; left=1; fi
done
[[ -e $textdir/other-writer.prom ]] || { echo "the purge took another writer's file"; left=1; }
rm -f "$textdir/other-writer.prom"
((${#made[@]} == 0)) || rmdir "${made[@]}"
((left == 0)) || exit 1
dpkg-query -W "$name" >/dev/null 2>&1 && { echo "dpkg still knows $name after the purge"; exit 1; }
echo "purged: all ${#files[@]} files, the metrics files and the service's records gone"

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
