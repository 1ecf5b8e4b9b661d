#!/usr/bin/env bash
# Reports what one tick of the tool costs on the simulated board: system
# calls, user-space instructions (by the difference of a short and a long
# run, so start-up and shutdown cancel out), each without a trace and with
# one (-o FILE), with the metrics (-m FILE, amortised over the ticks), heap allocations after start-up and peak resident memory. A native binary is measured with strace,
# callgrind and memcheck; an AArch64 one under qemu-aarch64-static, its
# instructions counted one per translation block (-singlestep) and its
# system calls from qemu's own -strace.
#   bench/tick_costs.sh [BUILD_DIR] [TOOL_BINARY]
# Needs root or user namespaces, strace, valgrind (and qemu for AArch64).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
tool=${2:-$build/gpu_utilization_clock_tracing}
# BOARD_ARGS: more of simboard's options, e.g. "--platform mainline" for a GPU whose load
# comes from the devfreq core's trace event.
board="$build/tests/simboard --quiet --load fixed ${BOARD_ARGS:-} --"
run_for=$here/run_for.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rows() { tr -cd '\r' <"$1" | wc -c; }
# System calls between the first and the last sleep, per sleep.
per_sleep() {
  awk '/ppoll\(/ { if (first == "") first = NR; last = NR; sleeps++ }
       END { printf "%.2f", (last - first) / (sleeps - 1) }' "$1"
}
# The count most gaps between two sleeps have: a tick that writes no metrics.
per_sleep_mode() {
  awk '/ppoll\(/ { if (prev != "") n[NR - prev]++; prev = NR }
       END { for (k in n) if (n[k] > best) { best = n[k]; mode = k }; printf "%d", mode }' "$1"
}
# $1: a file holding one count per run length, "ticks count".
per_tick() { awk 'NR == 1 { t = $1; c = $2 } NR == 2 { printf "%d", ($2 - c) / ($1 - t) }' "$1"; }

# Each measure runs the tool with the arguments given: none, a trace, or a
# summary (which reads the upper limit once a second: its system calls per
# tick are an average over the run).
trace_args=(-o "$work/trace.csv")
# The metrics file is written once a second: its cost shows amortised over
# the ticks, and apart on the ticks between.
metrics_args=(-m "$work/gpu.prom")
summary_args=(-s)
if file -b "$tool" | grep -q 'ARM aarch64'; then
  emulated=1
  syscalls_of() {
    $board "$run_for" "${seconds:-2}" "$work/st.txt" qemu-aarch64-static -strace -D "$work/st.log" "$tool" "$@"
    per_sleep "$work/st.log"
  }
  syscalls_between_writes() {
    $board "$run_for" 3 "$work/st.txt" qemu-aarch64-static -strace -D "$work/st.log" "$tool" "$@"
    per_sleep_mode "$work/st.log"
  }
  instructions_of() {
    rm -f "$work/counts"
    for s in 1 3; do
      $board "$run_for" $s "$work/q$s.txt" qemu-aarch64-static -singlestep -d exec,nochain -D "$work/q$s.log" "$tool" "$@"
      echo "$(rows "$work/q$s.txt") $(grep -c '^Trace' "$work/q$s.log")" >>"$work/counts"
    done
    per_tick "$work/counts"
  }
  heap="not measurable under emulation; measure the native dynamic build"
  rss="not meaningful under emulation"
else
  emulated=0
  syscalls_of() {
    $board "$run_for" "${seconds:-2}" "$work/st.txt" strace -o "$work/st.log" "$tool" "$@"
    per_sleep "$work/st.log"
  }
  syscalls_between_writes() {
    $board "$run_for" 3 "$work/st.txt" strace -o "$work/st.log" "$tool" "$@"
    per_sleep_mode "$work/st.log"
  }
  instructions_of() {
    rm -f "$work/counts"
    for s in 2 6; do
      $board "$run_for" $s "$work/cg$s.txt" \
        valgrind --tool=callgrind --callgrind-out-file="$work/cg$s.out" "$tool" "$@" 2>/dev/null
      echo "$(rows "$work/cg$s.txt") $(grep -m1 '^summary:' "$work/cg$s.out" | awk '{print $2}')" >>"$work/counts"
    done
    per_tick "$work/counts"
  }

  # memcheck sees the allocator only where it can replace it: in a
  # dynamically linked binary.
  allocs() { grep -m1 'total heap usage' "$1" | sed 's/.*usage: \([0-9,]*\) allocs.*/\1/' | tr -d ,; }
  heap="not measurable in a static binary; measure the dynamic build"
  if ! file -b "$tool" | grep -q 'statically linked'; then
    for s in 1 3; do
      $board "$run_for" $s "$work/mc$s.txt" valgrind --log-file="$work/mc$s.log" "$tool"
    done
    heap="$(allocs "$work/mc1.log") after $(rows "$work/mc1.txt") ticks, $(allocs "$work/mc3.log") after $(rows "$work/mc3.txt") ticks"
  fi
  # Peak resident memory, as the board's wait4 sees its direct child.
  rss=$( { timeout -s INT 1 "$build/tests/simboard" --load fixed -- "$tool" >/dev/null || true; } 2>&1 |
         sed -n 's/.*peak resident memory of the command: \([0-9]*\) KiB.*/\1 KiB/p')
fi

echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "binary: $tool ($(file -b "$tool" | grep -o '^[^,]*, [^,]*' | head -n1), $(file -b "$tool" | grep -o 'statically linked\|dynamically linked'))$([[ $emulated == 1 ]] && echo ', under qemu-aarch64-static')"
echo "system calls per tick: $(syscalls_of), with -o FILE: $(syscalls_of "${trace_args[@]}"), with -s: $(syscalls_of "${summary_args[@]}")"
# Ten seconds: the one write a second weighs the same in every run.
echo "with -m FILE: $(seconds=10 syscalls_of "${metrics_args[@]}") per tick amortised, $(syscalls_between_writes "${metrics_args[@]}") on a tick that writes no metrics"
echo "user-space instructions per tick: $(instructions_of), with -o FILE: $(instructions_of "${trace_args[@]}"), with -s: $(instructions_of "${summary_args[@]}"), with -m FILE (amortised): $(instructions_of "${metrics_args[@]}")"
echo "heap allocations: $heap"
echo "peak resident memory: $rss"
