#!/usr/bin/env bash
# scripts/demo.sh as a user runs it, against an already built tree: a run's
# trace and picture are that run's or none, a demo that failed says so and
# draws nothing, and whatever follows -- reaches the tool as it is.
#   tests/demo/demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
export BUILD_DIR=$2
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || { echo "python3-matplotlib is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

header=utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_freq_hz,cores,max_cores,core_mask,temp_c,cooling_state
csv=$BUILD_DIR/demo-trace.csv
jsonl=$BUILD_DIR/demo-trace.jsonl
png=$BUILD_DIR/demo-trace.png

# An earlier run's files, which no later run may pass off as its own.
plant_old() { for f in "$csv" "$jsonl" "$png"; do echo "an earlier run" >"$f"; done; }
# The demo from the directory $work, its status in $status, its output in
# $work/out and $work/err.
demo() {
  status=0
  (cd "$work" && "$src/scripts/demo.sh" "$@" >"$work/out" 2>"$work/err") || status=$?
  if ((status == 77)); then
    echo "the simulated board cannot run here: $(grep simboard "$work/err")"
    exit 77
  fi
}
is_png() { [[ $(head -c 8 "$1" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]]; }
no_demo_files() { for f in "$csv" "$jsonl" "$png"; do [[ ! -e $f ]] || fail "$1: $f is left"; done; }
records() { tail -n +2 "$1" | grep -c '^2[0-9-]*T.*,\(0x[0-9a-f]*\)\?$'; }

# A board option the board does not know; then a tool option the tool does not.
for refused in "-i 20" "-- --bogus"; do
  plant_old
  # shellcheck disable=SC2086 # the words are the case
  demo $refused
  ((status == 2)) || fail "$refused: status $status"
  grep -q "^The demo failed: .* status 2. Nothing was drawn.$" "$work/err" || fail "$refused: no failure said"
  grep -q "its picture in" "$work/err" && fail "$refused: a picture claimed"
  no_demo_files "$refused"
done
grep -q "unknown option '--bogus'" "$work/err" || fail "the tool's complaint is not shown"
# No count: the run is the user's to end.
grep -q "^Starting the monitor .*; Ctrl-C stops it.$" "$work/err" || fail "no count: Ctrl-C is not said to stop it"
grep -q "^simboard: no write to the board$" "$work/err" || fail "a refused run: the board's writes miscounted"

# The tool's options after --: five samples, a fresh trace and its picture.
plant_old
demo --platform dt --load fixed -- -n 5 -i 10
((status == 0)) || fail "fixed: status $status: $(cat "$work/err")"
[[ $(head -n 1 "$csv") == "$header" ]] || fail "fixed: no CSV header"
[[ $(records "$csv") == 5 ]] || fail "fixed: $(records "$csv") records, not 5"
grep -q ',375,625,37.50,' "$csv" || fail "fixed: the board's counters are not in the trace"
is_png "$png" || fail "fixed: no picture"
[[ ! -e $jsonl ]] || fail "fixed: an old JSON trace is left"
[[ $(grep -o $'\r' "$work/out" | wc -l) == 5 ]] || fail "fixed: not five live rows on standard output"
grep -q "^The run's trace is in .*demo-trace.csv, its picture in .*demo-trace.png.$" "$work/err" ||
  fail "fixed: where the trace went is not said"
grep -q "board at the end is exactly as it began" "$work/err" || fail "fixed: the board's report is missing"
grep -q "^Starting the monitor .*; it ends by itself after 5 samples (Ctrl-C stops it sooner).$" "$work/err" ||
  fail "fixed: the run is not said to end after its five samples"
grep -q "^simboard: [2-9][0-9]* writes to the board, in order:$" "$work/err" || fail "fixed: the board's writes miscounted"

# JSON Lines, quiet: the trace is named for what it holds; standard output
# carries the tool's output alone, here nothing.
plant_old
demo -- -q -f json -n 3 -i 10
((status == 0)) || fail "json: status $status: $(cat "$work/err")"
[[ $(grep -c '^{"utc":' "$jsonl") == 3 ]] || fail "json: not three JSON records"
[[ ! -e $csv ]] || fail "json: a CSV trace is left"
is_png "$png" || fail "json: no picture"
[[ ! -s $work/out ]] || fail "json: standard output is not empty: $(head -c 200 "$work/out")"

# An -o of the user's own wins, relative to where the demo was started.
plant_old
demo -- --count 3 -i 10 -o mine.csv
((status == 0)) || fail "own output: status $status: $(cat "$work/err")"
grep -q "; it ends by itself after 3 samples (Ctrl-C stops it sooner).$" "$work/err" ||
  fail "own output: the run is not said to end after its three samples"
[[ $(records "$work/mine.csv") == 3 ]] || fail "own output: $work/mine.csv lacks its three records"
no_demo_files "own output"
grep -q "^  .*scripts/plot-trace mine.csv$" "$work/err" || fail "own output: the command that draws it is not given"

# A count as the tool's parser takes it: inside a cluster of short options,
# and never a word that another option takes as its value (a metrics file
# named -n9). Each run ends by itself after its count.
while read -r count words; do
  plant_old
  # shellcheck disable=SC2086 # the words are the case
  demo --load fixed -- $words
  ((status == 0)) || fail "$words: status $status: $(cat "$work/err")"
  [[ $(records "$csv") == "$count" ]] || fail "$words: $(records "$csv") records, not $count"
  grep -q "; it ends by itself after $count samples (Ctrl-C stops it sooner).$" "$work/err" ||
    fail "$words: the run is not said to end after its $count samples: $(grep '^Starting' "$work/err")"
done <<'CASES'
3 -qn 3 -i 10
2 -n 2 -i 10 -m -n9
4 -i 10 --count 4 --metrics --count=9
CASES

# A mainline board: no core mask, the load through the devfreq core's trace
# event (none in the first record); the picture is drawn all the same.
plant_old
demo --platform mainline --load fixed -- -n 5 -i 100
((status == 0)) || fail "mainline: status $status: $(cat "$work/err")"
[[ $(tail -n +2 "$csv" | grep -c ',800,800000000,,,,,$') == 5 ]] || fail "mainline: records with cores"
grep -q ',37.50,37.50,800,' "$csv" || fail "mainline: the traced load is not in the trace"
is_png "$png" || fail "mainline: no picture"

# Without board options: an RK3588 on panthor, under its own governor,
# found and named at start; the watch-only run changed no setting.
plant_old
demo -- -n 5 -i 50 -w
((status == 0)) || fail "rk3588: status $status: $(cat "$work/err")"
grep -q "^fb000000.gpu (panthor), the one Mali GPU among the devfreq devices; load from the devfreq core's events; watch only: nothing changed$" "$work/err" ||
  fail "rk3588: no start-up line naming the GPU: $(head -c 400 "$work/err")"
grep -q "board at the end is exactly as it began: no setting was written" "$work/err" ||
  fail "rk3588: a watch-only run is said to have put settings back"
is_png "$png" || fail "rk3588: no picture"

# Records on standard output: nothing of the demo's own among them.
demo -- -n 4 -i 10 -o -
((status == 0)) || fail "stdout: status $status: $(cat "$work/err")"
[[ $(head -n 1 "$work/out") == "$header" && $(records "$work/out") == 4 && $(wc -l <"$work/out") == 5 ]] ||
  fail "stdout: not the header and four records alone: $(head -c 300 "$work/out")"

exit $failed
