#!/bin/sh
# The Prometheus rules the packages ship: promtool finds nothing to say about
# them, and their unit tests pass.
#   rules_test.sh DIR   (DIR holds the rules and their tests)
# promtool comes from PROMETHEUS_TOOLS (where scripts/setup.sh unpacks
# Debian's prometheus) or else from PATH; without one the test is skipped
# (77), unless SIMBOARD_REQUIRED is set (CI), where that is a failure.
set -eu
dir=$1
promtool=${PROMETHEUS_TOOLS:+$PROMETHEUS_TOOLS/promtool}
[ -n "$promtool" ] && [ -x "$promtool" ] || promtool=$(command -v promtool || true)
if [ -z "$promtool" ]; then
  echo "no promtool: scripts/setup.sh unpacks Debian's into build-tools/prometheus"
  [ -n "${SIMBOARD_REQUIRED:-}" ] && exit 1
  exit 77
fi
cd "$dir"
"$promtool" check rules gpu-utilization-clock-tracing.rules.yml
"$promtool" test rules gpu-utilization-clock-tracing.rules.test.yml
