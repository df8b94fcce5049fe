#!/usr/bin/env bash
# Runs the micro-benchmarks of the data plane. Usage: bench/run.sh [build-dir]
# (The tunnel throughput comparison against wireguard-go lives beside this script once written.)
set -euo pipefail
build=${1:-build}
bin="$build/bench/bench_wireguard"
if [ ! -x "$bin" ]; then
  echo "bench: $bin not built (is Google Benchmark installed?)" >&2
  exit 1
fi
"$bin" --benchmark_counters_tabular=true
