#!/usr/bin/env bash
# TEST_JOBS as the test scripts take it: anything but a whole number of one
# or more is refused with status 2 before any stage, build or install runs,
# as no test at once, or no shard, would pass a suite that never ran.
#   tests/scripts/test_jobs_test.sh SOURCE_DIR
set -uo pipefail
src=$1
# As a user without root, for whom no script gets as far as an install
# should the check ever come too late.
unshare --user true 2>/dev/null || { echo "no user namespace here"; exit 77; }
failed=0
for jobs in 0 00 -1 abc " 2" 2x 1.5; do
  for script in "scripts/test.sh --dry-run native" scripts/test-installed.sh; do
    status=0
    # shellcheck disable=SC2086 # the script and its arguments
    err=$(TEST_JOBS=$jobs unshare --user "$src"/$script 2>&1 >/dev/null) || status=$?
    if ((status != 2)) || [[ $err != *"TEST_JOBS is a number of "*", not '$jobs'"* ]]; then
      echo "FAIL: TEST_JOBS='$jobs' $script: status $status: $err"
      failed=1
    fi
  done
done
exit $failed
