#!/usr/bin/env bash
# The whole suite with every core busy: stress-ng keeps one CPU worker per core running beside
# ctest, as on a loaded CI runner. A test that passes only on an idle machine fails here.
# Usage: scripts/test-under-load.sh BUILD_DIR [ctest flags...]; prints the suite's wall time.
set -euo pipefail
build_dir=${1:?build directory}
shift
workers=${LOAD_WORKERS:-$(nproc)}

stress-ng --cpu "$workers" --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT

start=$(date +%s)
status=0
(cd "$build_dir" && ctest "$@") || status=$?
echo "test-under-load: ctest exit $status, $(( $(date +%s) - start )) s wall time beside stress-ng --cpu $workers"
exit "$status"
