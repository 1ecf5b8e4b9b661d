#!/usr/bin/env bash
# run_for.sh SECONDS OUTFILE COMMAND...: runs COMMAND with its standard output
# in OUTFILE, then sends SIGINT to the tool and waits. Under strace the tool
# is strace's child, so the signal goes to that child.
set -u
seconds=$1 out=$2
shift 2
"$@" >"$out" &
pid=$!
sleep "$seconds"
target=$pid
if [[ $(basename "$1") == strace ]]; then
  target=$(pgrep -P "$pid" | head -n1)
fi
kill -INT "$target"
wait "$pid"
