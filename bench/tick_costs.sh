#!/usr/bin/env bash
# Reports what one tick of the tool costs on the simulated board: system
# calls (strace), user-space instructions (callgrind, by the difference of a
# short and a long run, so start-up and shutdown cancel out), heap
# allocations after start-up (memcheck, same method) and the peak resident
# memory of the binary. Needs root or user namespaces, strace and valgrind.
#   bench/tick_costs.sh [BUILD_DIR] [TOOL_BINARY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
tool=${2:-$build/gpu_utilization_clock_tracing}
board="$build/tests/simboard --quiet --load fixed --"
run_for=$here/run_for.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rows() { tr -cd '\r' <"$1" | wc -c; }

# System calls: everything between the first and the last sleep, per sleep.
$board "$run_for" 2 "$work/st.txt" strace -o "$work/st.log" "$tool"
syscalls=$(awk '/^ppoll\(/ { if (first == "") first = NR; last = NR; sleeps++ }
                { line[NR] = $0 }
                END { n = 0; for (i = first + 1; i <= last; i++) n++;
                      printf "%.2f", n / (sleeps - 1) }' "$work/st.log")

# Instructions: two runs of different length; start-up and shutdown cancel.
for s in 2 6; do
  $board "$run_for" $s "$work/cg$s.txt" \
    valgrind --tool=callgrind --callgrind-out-file="$work/cg$s.out" "$tool" 2>/dev/null
done
ir() { grep -m1 '^summary:' "$1" | awk '{print $2}'; }
instructions=$(( ($(ir "$work/cg6.out") - $(ir "$work/cg2.out")) / ($(rows "$work/cg6.txt") - $(rows "$work/cg2.txt")) ))

# Heap: allocation counts after a short and a long run. memcheck sees the
# allocator only where it can replace it, in a dynamically linked binary.
allocs() { grep -m1 'total heap usage' "$1" | sed 's/.*usage: \([0-9,]*\) allocs.*/\1/' | tr -d ,; }
heap="not measurable in a static binary; measure the dynamic build"
if ! file -b "$tool" | grep -q 'statically linked'; then
  for s in 1 3; do
    $board "$run_for" $s "$work/mc$s.txt" valgrind --log-file="$work/mc$s.log" "$tool"
  done
  heap="$(allocs "$work/mc1.log") after $(rows "$work/mc1.txt") ticks, $(allocs "$work/mc3.log") after $(rows "$work/mc3.txt") ticks"
fi

# Peak resident memory, as the board's wait4 sees it.
rss=$( { timeout -s INT 1 $build/tests/simboard --load fixed -- "$tool" >/dev/null || true; } 2>&1 |
       sed -n 's/.*peak resident memory of the command: \([0-9]*\) KiB.*/\1/p')

echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "binary: $tool ($(file -b "$tool" | grep -o '^[^,]*, [^,]*' | head -n1), $(file -b "$tool" | grep -o 'statically linked\|dynamically linked'))"
echo "system calls per tick: $syscalls"
echo "user-space instructions per tick: $instructions"
echo "heap allocations: $heap"
echo "peak resident memory: ${rss} KiB"
