#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every
# suite, stage by stage; names given on the command line run only those
# stages (--list says what each does). Every stage says when it starts and
# how long it took, on one clock that never restarts; the end lists the
# stage times, every skipped test with its reason, and one line that sums up
# every suite: "all suites: N passed, 0 failed".
set -euo pipefail
cd "$(dirname "$0")/.."

# The other builds sit beside the native one: build-arm64/, build-release/...
build=${BUILD_DIR:-build}
stages=(setup arm64 native release asan fuzz kernel)
declare -A about=(
  [setup]="install what building and the suites need (apt-get; quiet when all is there)"
  [arm64]="the static AArch64 tool in $build-arm64/, warnings as errors"
  [native]="$build/ with warnings as errors; unit and end-to-end suites, with the native tool and with the AArch64 tool under qemu-aarch64-static"
  [release]="$build-release/: a Release (-O3) build of everything, tests included, warnings as errors; its unit tests"
  [asan]="$build-asan/: address and undefined-behaviour sanitizers; unit and end-to-end suites"
  [fuzz]="each libFuzzer target for FUZZ_SECONDS (60 by default), built with clang in $build-fuzz/"
  [kernel]="the AArch64 tool on a real AArch64 kernel under qemu-system-aarch64 on 6.1 and 6.12 (scripts/test-kernel.sh; builds each kernel once)"
)

usage() {
  cat <<USAGE
usage: scripts/test.sh [--dry-run] [--load N] [STAGE...]
       scripts/test.sh --list | --help

Runs the named stages in their usual order, or every stage when none is
named. A stage builds what it needs itself (native builds the AArch64 tool
if it is not there yet), so any one of them runs alone on a fresh clone.
  --list      names every stage, one line each
  --dry-run   says which stages would run and what each would do, runs nothing
  --load N    runs the stages with N busy processes of its own beside them,
              as a machine busy with other work would, and ends them after
Environment: BUILD_DIR (build; the other builds go beside it, into
build-arm64, build-release, build-asan and build-fuzz), FUZZ_SECONDS (60),
TEST_JOBS (tests run at once, one per core by default),
OWNER_STRESS_RUNS (30), KERNEL_VERSION (both 6.1 and 6.12 unless it names
one), SIMBOARD_REQUIRED=1 (a board that cannot be mounted fails instead of
skipping).
USAGE
}

dry=0
load=0
wanted=()
while (($#)); do
  arg=$1
  shift
  case $arg in
    -h | --help) usage; exit 0 ;;
    --load | --load=*)
      if [[ $arg == --load ]]; then
        (($#)) || { echo "test.sh: --load needs a number of busy processes" >&2; exit 2; }
        arg=--load=$1
        shift
      fi
      load=${arg#--load=}
      [[ $load =~ ^[0-9]+$ ]] || { echo "test.sh: --load takes a number of busy processes, not '$load'" >&2; exit 2; }
      ;;
    --list) for s in "${stages[@]}"; do printf '%-8s %s\n' "$s" "${about[$s]}"; done; exit 0 ;;
    -n | --dry-run) dry=1 ;;
    -*) echo "test.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
    *) [[ -v about[$arg] ]] || { echo "test.sh: no stage named $arg (see --list)" >&2; exit 2; }
       wanted+=("$arg") ;;
  esac
done
selected=()
for s in "${stages[@]}"; do
  if ((${#wanted[@]} == 0)) || [[ " ${wanted[*]} " == *" $s "* ]]; then selected+=("$s"); fi
done

# One clock for this script and the scripts it calls, whose own step lines
# are indented under the stage that runs them.
export TEST_CLOCK_START=${TEST_CLOCK_START:-$(date +%s)}
clock() { echo $(($(date +%s) - TEST_CLOCK_START)); }
arm64_tool=$(realpath -m "$build-arm64")/gpu_utilization_clock_tracing
jobs=${TEST_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: TEST_JOBS is a number of tests at once, not '$jobs'" >&2; exit 2; }
work=$(mktemp -d)
touch "$work/passed" "$work/skipped"

run() {
  if ((dry)); then
    echo "    \$ $*"
  else
    "$@"
  fi
}

# ctest's JUnit report is the one place that keeps why a test was skipped:
# a GoogleTest skip's message, or what a test that exits 77 printed.
suite=0
run_ctest() {
  local dir=$1
  shift
  suite=$((suite + 1))
  local junit=$work/suite$suite.xml
  # The end-to-end tests spend most of their time waiting on their ticks,
  # each on its own board in its own mount namespace: one per core at once.
  run ${1+env "$@"} ctest --test-dir "$dir" --output-on-failure --output-junit "$junit" -j "$jobs" ${CTEST_ARGS:-}
  ((dry)) && return
  grep -c '<testcase .*status="run"' "$junit" >>"$work/passed" || true
  awk -v where="$dir" '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s); return s
    }
    /<testcase / { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
                   skipped = /status="notrun"/; reason = ""; first = ""; after_skip = 0; next }
    !skipped { next }
    /<\/testcase>/ { r = reason != "" ? reason : first; if (r == "") r = "no reason given"
                     print where "\t" unescape(r) "\t" unescape(name); skipped = 0; next }
    { line = $0; sub(/^[ \t]*<system-out>/, "", line); sub(/<\/system-out>$/, "", line) }
    /^\[  SKIPPED \]/ { if (after_skip && reason == "") reason = "no reason given"; after_skip = 0; next }
    after_skip && reason == "" && line != "" { reason = line }
    / Skipped$/ { after_skip = 1 }
    first == "" && line != "" && line !~ /^[ \t]*</ { first = line }
  ' "$junit" >>"$work/skipped"
}

stage_setup() {
  run scripts/setup.sh --cross
}

stage_arm64() {
  run scripts/setup.sh --cross
  run cmake -S . -B "$build-arm64" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DWARNINGS_AS_ERRORS=ON
  run cmake --build "$build-arm64"
}

stage_native() {
  run scripts/setup.sh --cross
  if [[ ! -x $arm64_tool ]]; then
    echo "    the AArch64 tool first: $build-arm64/ has none yet"
    stage_arm64
  fi
  run cmake -S . -B "$build" -G Ninja -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=ON -DAARCH64_TOOL="$arm64_tool"
  run cmake --build "$build"
  run_ctest "$build"
}

stage_release() {
  run scripts/setup.sh
  run cmake -S . -B "$build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=ON
  run cmake --build "$build-release"
  CTEST_ARGS="-L unit" run_ctest "$build-release"
}

stage_asan() {
  run scripts/setup.sh
  run cmake -S . -B "$build-asan" -G Ninja -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=ON -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF
  run cmake --build "$build-asan"
  run_ctest "$build-asan" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
}

stage_fuzz() {
  run scripts/setup.sh
  run env FUZZ_BUILD_DIR="$build-fuzz" scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
}

# A kernel build takes both cores for many minutes, while the suites of the
# stages before spend much of theirs waiting on their ticks: where the
# kernel stage comes after others, the kernels are built beside those, at
# the lowest priority, and the kernel stage waits for them.
# A caller that started them earlier still (CI, beside its own stages)
# names their process in TEST_KERNELS_BUILDING.
kernels_pid=""
start_kernel_builds() {
  [[ " ${selected[*]} " == *" kernel "* && ${selected[-1]} == kernel ]] && ((${#selected[@]} > 1)) || return 0
  [[ -z ${TEST_KERNELS_BUILDING:-} ]] || return 0
  if ((dry)); then
    echo "    the test kernels built beside the stages, at nice 19 (tests/kernel/build-kernel.sh)"
    return
  fi
  # Everything installed first: no two apt-get at once.
  scripts/setup.sh --kernel
  setsid bash -c 'read -r -a versions <<<"${KERNEL_VERSION:-6.1 6.12}"
    for v in "${versions[@]}"; do KERNEL_VERSION=$v nice -n 19 tests/kernel/build-kernel.sh || exit 1; done' \
    </dev/null >"$work/kernel-builds.log" 2>&1 &
  kernels_pid=$!
  echo "== the test kernels build beside the stages at the lowest priority (process group $kernels_pid) (at $(clock) s)"
}

stage_kernel() {
  if ((dry)); then
    run scripts/test-kernel.sh
    return
  fi
  if [[ -n $kernels_pid ]]; then
    local built=0
    wait "$kernels_pid" || built=$?
    kernels_pid=""
    # A failed build is tried again below, where its log is shown.
    echo "   -- kernel: built beside the stages before: $(grep -h 'built in\|reusing\|FAILED\|error' "$work/kernel-builds.log" | tr '\n' ';') (exit $built)"
  elif [[ -n ${TEST_KERNELS_BUILDING:-} ]]; then
    echo "   -- kernel: waiting for the builds begun before (pid $TEST_KERNELS_BUILDING) (at $(clock) s)"
    while kill -0 "$TEST_KERNELS_BUILDING" 2>/dev/null; do sleep 2; done
  fi
  TEST_STEP_PREFIX="   -- kernel:" scripts/test-kernel.sh | tee "$work/kernel.log"
  sed -n 's/^kernel stage: \([0-9]*\) passed, 0 failed$/\1/p' "$work/kernel.log" >>"$work/passed"
}

# Busy processes, each spinning until this script is gone: a kill of the
# script that skips its trap still ends them within moments.
busy=()
start_load() {
  local i
  for ((i = 0; i < load; i++)); do
    (
      trap - EXIT
      while kill -0 $$ 2>/dev/null; do
        for _ in {1..20000}; do :; done
      done
    ) </dev/null >/dev/null 2>&1 &
    busy+=($!)
  done
  echo "== $load busy processes beside the stages: ${busy[*]}"
}

current=""
kernels_started=0
began=0
times=()
total=0
finish() {
  local status=$?
  if ((${#busy[@]})); then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  if [[ -n $kernels_pid ]]; then
    kill -- "-$kernels_pid" 2>/dev/null || true
    wait "$kernels_pid" 2>/dev/null || true
  fi
  if [[ -n $current ]]; then
    echo "== $current FAILED after $(($(clock) - began)) s (at $(clock) s)"
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
((dry || load == 0)) || start_load

n=0
for s in "${selected[@]}"; do
  n=$((n + 1))
  current=$s
  began=$(clock)
  echo "== [$n/${#selected[@]}] $s: ${about[$s]} (at $began s)"
  "stage_$s"
  # Once what the builds need is installed, and before the first stage that
  # could use the time.
  if [[ $s == setup || ($n == 1 && $s != kernel) ]] && [[ -z $kernels_pid ]] && ((!kernels_started)); then
    kernels_started=1
    start_kernel_builds
  fi
  took=$(($(clock) - began))
  times+=("$s $took s")
  total=$((total + took))
  echo "== $s done in $took s (at $(clock) s)"
  current=""
done

((dry)) && exit 0
echo "== stage times: $(IFS=,; echo "${times[*]}" | sed 's/,/, /g'); $total s in all (at $(clock) s)"
skipped=0
if [[ -s $work/skipped ]]; then
  skipped=$(wc -l <"$work/skipped")
  echo "== skipped tests, by reason:"
  sort "$work/skipped" | awk -F'\t' '
    { key = $1 "\t" $2; if (!(key in count)) order[++n] = key; count[key]++
      if (count[key] <= 3) names[key] = names[key] (count[key] > 1 ? ", " : "") $3 }
    END { for (i = 1; i <= n; i++) { k = order[i]; split(k, part, "\t")
            more = count[k] > 3 ? ", and " count[k] - 3 " more" : ""
            printf "  %d in %s: %s (%s%s)\n", count[k], part[1], part[2], names[k], more } }'
fi
# Every stage stops the script on a failure, so reaching here means all passed.
passed=$(awk '{ n += $1 } END { print n + 0 }' "$work/passed")
echo "all suites: $passed passed, 0 failed$( ((skipped == 0)) || echo ", $skipped skipped (listed above)")"
