#!/usr/bin/env bash
# Installs what is missing, builds, and runs the monitor on the simulated
# board (an RK3588 on its mainline driver under its kernel's governor, with
# a lively load, unless the board's options say otherwise) until Ctrl-C or
# the end of the tool's -n, recording every sample; the board then tells
# what the tool wrote and whether it ended as it began, and the trace is
# drawn.
#
#   scripts/demo.sh [BOARD OPTION...] [-- TOOL OPTION...]
#
# The board's options go to simboard; whatever follows `--` goes to the tool
# as it is, after the demo's own `-o`, so an `-o` there wins and the records
# go where it says. Standard output carries the tool's output alone (its
# records, with `-o -`); all else, the build's included, goes to standard error.
set -euo pipefail
exec 3>&1 1>&2
here=$PWD
cd "$(dirname "$0")/.."
root=$PWD

board_args=()
tool_args=()
while (($#)); do
  if [[ $1 == -- ]]; then
    shift
    tool_args=("$@")
    break
  fi
  case $1 in
    -h | --help)
      echo "Usage: scripts/demo.sh [BOARD OPTION...] [-- TOOL OPTION...]"
      echo "Runs gpu_utilization_clock_tracing on the simulated board until Ctrl-C (or its -n),"
      echo "records the run to BUILD_DIR/demo-trace.csv and draws it. Unless --board or --platform"
      echo "names another, the board is an RK3588 on its mainline driver (--board rk3588) with a"
      echo "lively load, which other board options change (--busy 30 --idle 70, --thermal). The"
      echo "board's options are simboard's (build/tests/simboard --help); those after -- are the"
      echo "tool's (--help)."
      exit 0
      ;;
  esac
  board_args+=("$1")
  shift
done

# The board as sold, unless the board's options name another: an RK3588 on
# its mainline driver, under the governor its kernel starts with. Other
# board options change it, as they do a --board given first.
named_board=0
for arg in ${board_args[@]+"${board_args[@]}"}; do
  [[ $arg == --board || $arg == --platform ]] && named_board=1
done
((named_board)) || board_args=(--board rk3588 ${board_args[@]+"${board_args[@]}"})
# The last -o and -n among the tool's options, as its parser (getopt_long)
# takes them: where its records go instead, and a count that ends the run
# by itself. A short option that takes a value ends its cluster (-qn5) and
# takes the rest of the word, or else the next word, whatever it is (-m -n5
# names a metrics file); so does a long one, however abbreviated, without
# an =. Nothing after a -- is an option.
own_output=""
count=""
# Their first letters are all different: a prefix names one at most.
long_with_value=(interval count output format metrics device)
for ((k = 0; k < ${#tool_args[@]}; k++)); do
  word=${tool_args[k]}
  name="" value=""
  case $word in
    --) break ;;
    --?*)
      typed=${word%%=*}
      typed=${typed#--}
      for long in "${long_with_value[@]}"; do
        if [[ -n $typed && $long == "$typed"* ]]; then name=$long; fi
      done
      if [[ -n $name && $word == *=* ]]; then
        value=${word#*=}
      elif [[ -n $name ]]; then
        value=${tool_args[k + 1]:-}
        k=$((k + 1))
      fi
      ;;
    -?*)
      for ((c = 1; c < ${#word}; c++)); do
        [[ ${word:c:1} == [inofmd] ]] || continue
        name=${word:c:1}
        value=${word:c+1}
        if [[ -z $value ]]; then
          value=${tool_args[k + 1]:-}
          k=$((k + 1))
        fi
        break
      done
      ;;
  esac
  case $name in
    o | output) own_output=$value ;;
    n | count) count=$value ;;
  esac
done

build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
trace=$build/demo-trace.csv
picture=$build/demo-trace.png
# Whatever is found at these paths afterwards is this run's: an earlier
# run's trace must never pass for this one's, even when this one fails.
rm -f "$trace" "$build/demo-trace.jsonl" "$picture"
# A path as the user would type it from where the demo was started.
show() {
  if [[ $1 == "$here"/* ]]; then echo "${1#"$here"/}"; else echo "$1"; fi
}

scripts/setup.sh --demo
# A build tree the tests configured keeps its tests; a new one needs none.
configure=(-DBUILD_SIMBOARD=ON)
[[ -e $build/CMakeCache.txt ]] || configure+=(-DBUILD_TESTING=OFF)
cmake -S . -B "$build" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build" --target gpu_utilization_clock_tracing simboard

# A count of 0 (or one the tool refuses) leaves the run to Ctrl-C.
ends="Ctrl-C stops it"
if [[ $count =~ ^0*([1-9][0-9]{0,9})$ ]] && ((BASH_REMATCH[1] <= 4294967295)); then
  samples=samples
  ((BASH_REMATCH[1] == 1)) && samples=sample
  ends="it ends by itself after ${BASH_REMATCH[1]} $samples (Ctrl-C stops it sooner)"
fi
echo "Starting the monitor on the simulated board (over /sys, in a private namespace); $ends."
# Ctrl-C reaches this script too: a trap, unlike an ignored signal, lets
# the board and the monitor take it as ever, and the script go on to draw.
trap : INT
status=0
# The tool runs where the demo was started, so that a path among its
# options means what it would mean there.
cd "$here"
"$build/tests/simboard" ${board_args[@]+"${board_args[@]}"} -- \
  "$build/gpu_utilization_clock_tracing" -o "$trace" ${tool_args[@]+"${tool_args[@]}"} >&3 || status=$?
cd "$root"
trap - INT

if ((status == 141)); then
  echo "The reader of the monitor's output went away: it put the settings back and ended as"
  echo "SIGPIPE ends it (status 141). Nothing was drawn."
  exit "$status"
fi
if ((status != 0)); then
  echo "The demo failed: the board or the monitor ended with status $status. Nothing was drawn."
  if ((status == 2)); then
    echo "A command line was refused: the board's options come before --, the tool's after it."
  fi
  exit "$status"
fi
if [[ ! -e $trace ]]; then
  if [[ -n $own_output && $own_output != - ]]; then
    echo "The records went where -o said, so the demo drew nothing; to draw them:"
    echo "  $(show "$root/scripts/plot-trace") $own_output"
  else
    echo "This run left no trace in $(show "$trace") (an -o among the tool's options sends the"
    echo "records elsewhere, and --help or --version records none): nothing was drawn."
  fi
  exit 0
fi
# -f json among the tool's options: the name says what the file holds.
if [[ $(head -c 1 "$trace") == "{" ]]; then
  mv "$trace" "$build/demo-trace.jsonl"
  trace=$build/demo-trace.jsonl
fi
# A second Ctrl-C while drawing stops the drawing, not the script: it says
# what was left.
trap : INT
plot_status=0
scripts/plot-trace "$trace" -o "$picture" >/dev/null || plot_status=$?
trap - INT
if ((plot_status == 130)); then
  echo "Drawing was interrupted (a second Ctrl-C): no picture was made. The run's trace is in"
  echo "$(show "$trace"); to draw it: $(show "$root/scripts/plot-trace") $(show "$trace")"
  exit 130
fi
if ((plot_status != 0)); then
  echo "The run's trace is in $(show "$trace"), but it could not be drawn (above: why)."
  exit 1
fi
echo "The run's trace is in $(show "$trace"), its picture in $(show "$picture")."
