#!/usr/bin/env bash
# Idle CPU of whole daemons: a connected veltraned pair (gateway and client logged in to the
# controller stand-in, their tunnel up; veltraned_pair.sh) from BUILD, and the same pair from
# REF_BUILD (say, main's code) as the reference, both up at once in namespaces of their own and
# measured over the same BENCH_IDLE_SECONDS, so that the shared machine's load weighs on both
# alike. Prints CPU milliseconds of each pair (user + system, both daemons) and their ratio;
# BENCH_ROUNDS windows one after another show the noise. With no REF_BUILD, BUILD's pair alone.
# Usage: bench/idle-cpu.sh BUILD [REF_BUILD]   (root; BENCH_IDLE_SECONDS=60, BENCH_ROUNDS=3)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# ---- one pair, run as a child of the main script: up, report, wait for the stop file ----
if [ "${1:-}" = "--pair" ]; then
  build=$2 tag=$3 dir=$4 id=$$
  nsA="vtiA$id" nsB="vtiB$id" vethA="vi$id" vethB="vj$id"
  under=10.233.0
  tmp=$(mktemp -d /tmp/idle-bench.XXXXXX)
  source "$here/veltraned_pair.sh"
  down() { vtd_stop; ip netns del "$nsA" 2>/dev/null; ip netns del "$nsB" 2>/dev/null; rm -rf "$tmp"; }
  trap down EXIT
  trap 'exit 130' INT TERM
  vtd_namespaces || exit 1
  vtd_start
  if ! vtd_wait_ready; then
    vtd_logs >"$dir/$tag.failed"
    exit 1
  fi
  echo "$vtd_gw_pid $vtd_cli_pid" >"$dir/$tag.pids"
  while [ ! -e "$dir/stop" ]; do sleep 0.5; done
  exit 0
fi

build=${1:?usage: bench/idle-cpu.sh BUILD [REF_BUILD]}
ref=${2:-}
secs=${BENCH_IDLE_SECONDS:-60}
rounds=${BENCH_ROUNDS:-3}
dir=$(mktemp -d /tmp/idle-cpu.XXXXXX)
children=()
cleanup() {
  trap - EXIT INT TERM
  touch "$dir/stop"
  for c in "${children[@]}"; do wait "$c" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash "$0" --pair "$build" this "$dir" >"$dir/this.out" 2>&1 &
children+=($!)
if [ -n "$ref" ]; then
  bash "$0" --pair "$ref" ref "$dir" >"$dir/ref.out" 2>&1 &
  children+=($!)
fi
tags=(this) && [ -n "$ref" ] && tags+=(ref)
for tag in "${tags[@]}"; do
  for _ in $(seq 120); do [ -e "$dir/$tag.pids" ] || [ -e "$dir/$tag.failed" ] && break; sleep 0.5; done
  if [ ! -e "$dir/$tag.pids" ]; then
    echo "idle bench: the $tag pair does not come up" >&2
    cat "$dir/$tag.failed" "$dir/$tag.out" 2>/dev/null | tail -n 30 >&2
    exit 1
  fi
done
sleep 5  # past the log-in and the first probes

ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)
echo
echo "Idle CPU of a connected veltraned pair (gateway + client, one tunnel), ${secs}s per window," \
  "kernel $(uname -r), $(nproc) cores"
echo "this: $build${ref:+; reference: $ref}"
printf '%-6s %-16s %14s %14s %8s\n' "round" "load (1/5/15)" "this ms" "${ref:+reference ms}" "${ref:+ratio}"
for round in $(seq "$rounds"); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r -a this_pids <"$dir/this.pids"
  t0=$(ticks "${this_pids[@]}")
  if [ -n "$ref" ]; then read -r -a ref_pids <"$dir/ref.pids"; r0=$(ticks "${ref_pids[@]}"); fi
  sleep "$secs"
  this_ms=$(( ($(ticks "${this_pids[@]}") - t0) * 1000 / hz ))
  ref_ms= ratio=
  if [ -n "$ref" ]; then
    ref_ms=$(( ($(ticks "${ref_pids[@]}") - r0) * 1000 / hz ))
    ratio=$(awk -v a="$this_ms" -v b="$ref_ms" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }')
  fi
  printf '%-6s %-16s %14s %14s %8s\n' "$round" "$load" "$this_ms" "$ref_ms" "$ratio"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); ms of CPU per ${secs}s window, both daemons"
exit 0
