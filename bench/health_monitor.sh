#!/usr/bin/env bash
# One peer status monitor pass over 2048 peers (bench_health_monitor): half of them answer
# echo requests from a second namespace over veth, half are silent. Usage:
# bench/health_monitor.sh [build-dir]
set -uo pipefail
build=${1:-build}
bin="$build/bench/bench_health_monitor"
[ -x "$bin" ] || { echo "bench: $bin not built" >&2; exit 1; }
P=$$
A=hma$P B=hmb$P
cleanup() { ip netns del $A 2>/dev/null; ip netns del $B 2>/dev/null; }
trap cleanup EXIT
ip netns add $A && ip netns add $B || exit 1
ip link add hva$P netns $A type veth peer name hvb$P netns $B || exit 1
# Every peer address lies behind B's one address, so the pass needs one neighbour entry, not
# one per peer (the kernel's neighbour table is shared by every namespace of the machine).
ip -n $A addr add 10.210.0.1/24 dev hva$P
ip -n $A link set hva$P up
ip -n $A route add 10.210.0.0/20 via 10.210.0.2 dev hva$P
ip -n $B addr add 10.210.0.2/24 dev hvb$P
ip -n $B link set hvb$P up
{
  for i in $(seq 0 1023); do echo "addr add 10.210.$((1 + i / 256)).$((i % 256))/32 dev hvb$P"; done
} | ip -n $B -batch -
echo "Peer monitor pass: 2048 peers (1024 answering, 1024 silent), 1 s probe limit, $(nproc) cores"
ip netns exec $A "$bin" hva$P 1024 1024
