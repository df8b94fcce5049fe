#!/usr/bin/env bash
# TCP throughput through two of our devices across a router, once over a clean path and once
# where the router's far link has MTU 1280 and the router sends no ICMP (a black-hole hop),
# measured in one run with the same iperf3 settings; prints both and their ratio. The machine
# may be shared: the load average at start and end is printed beside the figures.
# Usage: bench/pmtu-throughput.sh [build-dir]   (root; BENCH_SECONDS=5 per iperf3 run)
set -uo pipefail
umask 077

build=${1:-build}
secs=${BENCH_SECONDS:-5}
ourdev="$build/bench/bench_wgdevice"
id=$$
A="pta$id" R="ptr$id" B="ptb$id"
tmp=$(mktemp -d /tmp/pmtu-bench.XXXXXX)
pids=()
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for ns in $A $R $B; do ip netns del "$ns" 2>/dev/null; done
  rm -f /var/run/wireguard/pta$id.sock /var/run/wireguard/ptb$id.sock
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ns in $A $R $B; do ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1; done
ip link add pa$id netns $A type veth peer name ra$id netns $R || exit 1
ip link add rb$id netns $R type veth peer name br$id netns $B || exit 1
ip -n $A addr add 172.30.11.1/24 dev pa$id && ip -n $A link set pa$id up
ip -n $R addr add 172.30.11.2/24 dev ra$id && ip -n $R link set ra$id up
ip -n $R addr add 172.30.12.2/24 dev rb$id && ip -n $R link set rb$id up
ip -n $B addr add 172.30.12.1/24 dev br$id && ip -n $B link set br$id up
ip -n $A route add default via 172.30.11.2
ip -n $B route add default via 172.30.12.2
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
ip -n $R rule add from all iif lo lookup 77 pref 100  # the router's ICMP goes nowhere
ip -n $R route add blackhole default table 77

wg genkey >"$tmp/a.key"; wg genkey >"$tmp/b.key"
ip netns exec $A "$ourdev" pta$id >"$tmp/a.log" 2>&1 & pids+=($!)
ip netns exec $B "$ourdev" ptb$id >"$tmp/b.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do
  [ -S /var/run/wireguard/pta$id.sock ] && [ -S /var/run/wireguard/ptb$id.sock ] && break
  sleep 0.05
done
ip netns exec $A wg set pta$id private-key "$tmp/a.key" listen-port 41001 \
  peer "$(wg pubkey <"$tmp/b.key")" endpoint 172.30.12.1:41002 allowed-ips 10.80.0.2/32 || exit 1
ip netns exec $B wg set ptb$id private-key "$tmp/b.key" listen-port 41002 \
  peer "$(wg pubkey <"$tmp/a.key")" endpoint 172.30.11.1:41001 allowed-ips 10.80.0.1/32 || exit 1
ip -n $A addr add 10.80.0.1/24 dev pta$id && ip -n $A link set pta$id up
ip -n $B addr add 10.80.0.2/24 dev ptb$id && ip -n $B link set ptb$id up
ip netns exec $B iperf3 -s -p 5201 >"$tmp/iperf-server.log" 2>&1 & pids+=($!)
sleep 0.5

# iperf3 from A to B through the tunnel: Gbit/s, or n/a.
measure() {
  local out="$tmp/iperf.json"
  if ! ip netns exec $A timeout $((secs + 15)) iperf3 -c 10.80.0.2 -p 5201 -t "$secs" \
      --connect-timeout 3000 -J >"$out" 2>/dev/null; then
    echo n/a; return
  fi
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' "$out" 2>/dev/null || echo n/a
}
ip netns exec $A ping -c 1 -W 2 10.80.0.2 >/dev/null 2>&1  # the handshake
clean=$(measure)
ip -n $R link set rb$id mtu 1280
ip -n $B link set br$id mtu 1280
narrow=$(measure)
ratio=n/a
if [ "$clean" != n/a ] && [ "$narrow" != n/a ]; then
  ratio=$(python3 -c "import sys; c, n = map(float, sys.argv[1:]); print('%.2f' % (n / c) if c else 'n/a')" "$clean" "$narrow")
fi
printf '%-46s %10s\n' "TCP through our tunnel, clean path (Gbit/s)" "$clean"
printf '%-46s %10s\n' "same, far link MTU 1280, no ICMP (Gbit/s)" "$narrow"
printf '%-46s %10s\n' "ratio 1280-path / clean path" "$ratio"
echo "load average at start: $load_start; at end: $(cut -d' ' -f1-3 /proc/loadavg) (2 shared cores)"
