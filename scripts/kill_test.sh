#!/usr/bin/env bash
# The long kill -9 run: korvex killed at CYCLES moments (default 220) chosen
# by file events (results.txt grew, a checkpoint renamed, the workfile
# renamed) and at random times over a work file with factors, restarted
# each time, then compared line for line with an uninterrupted run. The test
# suite runs the same test with a sample of 8.
#   scripts/kill_test.sh [CYCLES]     (after a build, e.g. scripts/test.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cycles="${1:-220}"
copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
# copies, so that a rebuild during the run does not change the program under test
cp "$KORVEX_BUILD_DIR/korvex" "$KORVEX_BUILD_DIR/tests/test_driver" "$copy/"
KORVEX_BINARY="$copy/korvex" KORVEX_KILL_CYCLES="$cycles" \
  "$copy/test_driver" --gtest_filter=Faults.KillNineAnywhereLosesNothingAndRecordsEachStageOnce
