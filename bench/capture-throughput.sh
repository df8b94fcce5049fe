#!/usr/bin/env bash
# What a packet capture costs the tunnel: two whole veltraned daemons (veltraned_pair.sh), TCP
# with 4 streams from the client to the gateway's virtual IP through their tunnel, run without a
# capture and at once again with `veltranectl capture -w /dev/null` of everything on the client,
# BENCH_ROUNDS times. Each round prints both rates, their ratio, and what the capture reports
# (packets captured and dropped by the daemon), with the load average at the start of the round:
# the machine is shared, and the rounds show its noise. On a busy machine the throughput alone
# spreads too far to show a few percent, so each round also prints the CPU that both daemons (and
# veltranectl, while it captures) spent per Gbit/s carried, without and with the capture, and the
# ratio of the two: what the capture costs per bit, whatever else runs.
# Usage: bench/capture-throughput.sh [build-dir]   (root; BENCH_SECONDS=5 per iperf3 run,
# BENCH_ROUNDS=3). Fails only when the namespaces or the daemons cannot be brought up.
set -uo pipefail

build=${1:-build}
secs=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
id=$$
nsA="vtcA$id" nsB="vtcB$id" vethA="vcA$id" vethB="vcB$id"
under=10.232.0
tmp=$(mktemp -d /tmp/capture-bench.XXXXXX)
iperf_pid= capture_pid=
here=$(cd "$(dirname "$0")" && pwd)
source "$here/veltraned_pair.sh"

cleanup() {
  trap - EXIT INT TERM
  [ -n "$capture_pid" ] && kill -INT "$capture_pid" 2>/dev/null
  [ -n "$iperf_pid" ] && kill "$iperf_pid" 2>/dev/null
  vtd_stop
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! vtd_namespaces; then
  echo "capture bench: cannot build the network namespaces" >&2
  exit 1
fi
vtd_available || { echo "capture bench: veltraned or the controller stand-in is not built in $build" >&2; exit 1; }
[ -x "$vtd_ctl" ] || { echo "capture bench: $vtd_ctl is not built" >&2; exit 1; }
vtd_start
if ! vtd_wait_ready; then
  echo "capture bench: the daemons' tunnel does not come up" >&2
  vtd_logs >&2
  exit 1
fi
# Started with `ip netns exec` itself, not through a function, so that $! is the program (a
# shell in between would ignore SIGINT, as background shells do).
ip netns exec "$nsA" iperf3 -s -p 5202 >"$tmp/iperf-server.log" 2>&1 & iperf_pid=$!; disown
sleep 0.5

# TCP 4 streams B->A through the tunnel, in Gbit/s ("n/a" when iperf3 failed).
tcp_gbits() {
  inB timeout $((secs + 15)) iperf3 -c "$vtd_gw_vip" -p 5202 -t "$secs" --connect-timeout 3000 -J -P 4 \
    >"$tmp/iperf.json" 2>/dev/null
  python3 - "$tmp/iperf.json" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1])).get("end", {}).get("sum_received")
except ValueError:
    r = None
print("%.2f" % (r["bits_per_second"] / 1e9) if r else "n/a")
PY
}
# CPU milliseconds (user + system, every thread) the given processes have used so far.
cpu_ms() {
  local pid total=0 f
  for pid in "$@"; do
    f=$(cut -d' ' -f14,15 "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + ${f% *} + ${f#* }))
  done
  echo $((total * 1000 / $(getconf CLK_TCK)))
}
# CPU ms per Gbit/s over the run: ms gbits
per_gbit() {
  awk -v m="$1" -v g="$2" -v s="$secs" 'BEGIN { if (g !~ /^[0-9.]+$/ || g + 0 == 0) print "-"; else printf "%.0f", m / (g * s) }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
started() { grep -c "Packet capture started" "$tmp/veltraned/client.log"; }

echo
echo "Capture cost: veltraned pair, TCP 4 streams B->A, iperf3 ${secs}s per run, kernel $(uname -r), $(nproc) cores"
printf '%-6s %-16s %10s %10s %8s %10s %9s %16s %6s\n' "round" "load (1/5/15)" "no capture" "capture" "ratio" \
  "captured" "dropped" "ms/Gbit w/o, w" "ratio"
for round in $(seq "$rounds"); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  c0=$(cpu_ms "$vtd_gw_pid" "$vtd_cli_pid")
  without=$(tcp_gbits)
  cpu_without=$(( $(cpu_ms "$vtd_gw_pid" "$vtd_cli_pid") - c0 ))
  sleep 0.3
  before=$(started)
  ip netns exec "$nsB" "$vtd_ctl" capture -w /dev/null --socket "$vtd_cli_sock" >/dev/null 2>"$tmp/capture.err" &
  capture_pid=$!
  for _ in $(seq 50); do [ "$(started)" -gt "$before" ] && break; sleep 0.1; done
  c0=$(cpu_ms "$vtd_gw_pid" "$vtd_cli_pid")
  with=$(tcp_gbits)
  cpu_with=$(( $(cpu_ms "$vtd_gw_pid" "$vtd_cli_pid" "$capture_pid") - c0 ))
  kill -INT "$capture_pid" 2>/dev/null
  wait "$capture_pid" 2>/dev/null
  capture_pid=
  # "Packet capture ended: the caller went away (N packets captured, M dropped)"
  for _ in $(seq 50); do
    [ "$(grep -c "Packet capture ended" "$tmp/veltraned/client.log")" -ge "$round" ] && break
    sleep 0.1
  done
  ended=$(grep "Packet capture ended" "$tmp/veltraned/client.log" | tail -n 1)
  captured=$(grep -o '[0-9]* packets captured' <<<"$ended" | cut -d' ' -f1)
  dropped=$(grep -o '[0-9]* dropped' <<<"$ended" | cut -d' ' -f1)
  w=$(per_gbit "$cpu_without" "$without") c=$(per_gbit "$cpu_with" "$with")
  printf '%-6s %-16s %10s %10s %8s %10s %9s %16s %6s\n' "$round" "$load" "$without" "$with" \
    "$(ratio "$with" "$without")" "${captured:--}" "${dropped:--}" "$w, $c" "$(ratio "$c" "$w")"
  sleep 0.3
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); ratio = with a capture / without (Gbit/s;" \
  "ms of CPU of both daemons and veltranectl per Gbit/s carried)"
exit 0
