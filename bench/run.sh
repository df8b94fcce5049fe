#!/usr/bin/env bash
# Runs the benchmarks of the data plane: the Google Benchmark micro-benchmarks, then the tunnel
# comparison against wireguard-go (tunnel-throughput.sh), the clean vs narrow path ratio
# (pmtu-throughput.sh), the peer monitor pass (health_monitor.sh), a packet capture's cost to the
# tunnel (capture-throughput.sh), whole daemons' idle CPU (idle-cpu.sh) and a gateway's ufw
# reads with 2048 rules (ufw-pass-cost.sh). Usage: bench/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/bench_wireguard"
if [ ! -x "$bin" ]; then
  echo "bench: $bin not built (is Google Benchmark installed?)" >&2
  exit 1
fi
"$bin" --benchmark_counters_tabular=true
bash "$here/tunnel-throughput.sh" "$build"
bash "$here/pmtu-throughput.sh" "$build"
bash "$here/health_monitor.sh" "$build"
bash "$here/capture-throughput.sh" "$build"
# BENCH_REF_BUILD: another build (say, main's) whose daemons idle beside these as the reference.
bash "$here/idle-cpu.sh" "$build" ${BENCH_REF_BUILD:-}
bash "$here/ufw-pass-cost.sh"
