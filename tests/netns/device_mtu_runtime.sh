#!/bin/bash
# Our device follows its interface's MTU once it runs: after `ip link set <dev> mtu N` on every
# tunnel interface, full-size packets with DF and 100 MB TCP transfers cross, both ways, between
# two of ours and between ours and wireguard-go. The underlay veths keep MTU 1500, so every
# full-size outer datagram is fragmented by the kernel (outer IPv4 without DF) and reassembled
# on the far side. Then a packet too big for a device whose MTU went back down is dropped and
# counted (UAPI dropped_too_big, and a log line).
#
#        ns B: wireguard-go "mtb"  10.78.0.2   veth 192.168.243.2
#                                                   |
#        ns A: ours "mta" 10.78.0.1   veth 192.168.243.1, veth 192.168.244.1
#                                                                 |
#        ns C: ours "mtc" 10.78.0.3                       veth 192.168.244.2
#
# Usage: device_mtu_runtime.sh <device_runner> <tcp_transfer.py>. MTU_BYTES sets the size of each TCP transfer
# (default 100 MB). Every namespace, process and socket file is removed on exit.
set -u
RUNNER=$1
HELPER=$2
BYTES=${MTU_BYTES:-100000000}
source "$(dirname "$0")/lib/harness.sh"
harness_begin device_mtu_runtime mtu
new_ns A B C
DA=mta$id DB=mtb$id DC=mtc$id
link_veth "$A" vab$id 192.168.243.1/24 "$B" vba$id 192.168.243.2/24
link_veth "$A" vac$id 192.168.244.1/24 "$C" vca$id 192.168.244.2/24
new_keys a b c
PA=$(cat "$work/a.pub") PB=$(cat "$work/b.pub") PC=$(cat "$work/c.pub")

start_device "$A" "$DA" debug || { echo "ABORT - our device did not start"; cat "$work/$DA.log"; exit 1; }
start_device "$C" "$DC" debug || { echo "ABORT - our device did not start"; cat "$work/$DC.log"; exit 1; }
start_wggo "$B" "$DB" || { echo "ABORT - wireguard-go did not start"; exit 1; }
ip netns exec "$A" wg set "$DA" private-key "$work/a.key" listen-port 51840 \
  peer "$PB" endpoint 192.168.243.2:51841 allowed-ips 10.78.0.2/32 \
  peer "$PC" endpoint 192.168.244.2:51842 allowed-ips 10.78.0.3/32
ip netns exec "$B" wg set "$DB" private-key "$work/b.key" listen-port 51841 \
  peer "$PA" endpoint 192.168.243.1:51840 allowed-ips 10.78.0.1/32
ip netns exec "$C" wg set "$DC" private-key "$work/c.key" listen-port 51842 \
  peer "$PA" endpoint 192.168.244.1:51840 allowed-ips 10.78.0.1/32
for nd in "$A $DA 1" "$B $DB 2" "$C $DC 3"; do
  set -- $nd
  ip -n "$1" addr add "10.78.0.$3/24" dev "$2" && ip -n "$1" link set "$2" up
done
check "the tunnels carry small pings first (ours)" ping_ok "$A" 10.78.0.3
check "the tunnels carry small pings first (wireguard-go)" ping_ok "$A" 10.78.0.2

# set_mtu MTU: every tunnel interface, as an operator does after start.
set_mtu() { ip -n "$A" link set "$DA" mtu "$1" && ip -n "$B" link set "$DB" mtu "$1" && ip -n "$C" link set "$DC" mtu "$1"; }
# full_ping FROM-NS TO-ADDRESS MTU: a whole-MTU packet with DF, answered.
full_ping() {
  local i
  for i in 1 2 3; do
    ip netns exec "$1" ping -c 1 -W 2 -M do -s $(($3 - 28)) "$2" && return 0
  done
  return 1
}
# transfer SERVER-NS CLIENT-NS SERVER-ADDRESS: $BYTES over one TCP connection, the same bytes
# (count and SHA-256) on both ends.
transfer() {
  rm -f "$work/sink.ready"
  ip netns exec "$1" timeout 120 python3 "$HELPER" sink "$3" 5211 "$work/sink.ready" >"$work/sink.out" 2>&1 &
  local s=$!
  for _ in $(seq 100); do [ -e "$work/sink.ready" ] && break; sleep 0.05; done
  local start=$SECONDS
  ip netns exec "$2" timeout 120 python3 "$HELPER" source "$3" 5211 "$BYTES" >"$work/source.out" 2>&1
  local rc=$?
  wait "$s"
  echo "sent $(cat "$work/source.out"), received $(cat "$work/sink.out") in about $((SECONDS - start)) s"
  [ $rc -eq 0 ] && [ "$(cat "$work/source.out")" = "$(cat "$work/sink.out")" ]
}
no_drops() { ! uapi_get "$1" "$2" | grep "^dropped_too_big="; }

# One row per MTU and peer kind: pings both ways, 100 MB each way.
for mtu in 9000 34736; do
  check "ip link set mtu $mtu on all three interfaces" set_mtu $mtu
  for row in "C(ours) $C 10.78.0.3" "B(wireguard-go) $B 10.78.0.2"; do
    set -- $row
    kind=$1 peer_ns=$2 peer_addr=$3
    check "MTU $mtu, A(ours) -> $kind: ping -M do -s $((mtu - 28))" full_ping "$A" "$peer_addr" $mtu
    check "MTU $mtu, $kind -> A(ours): ping -M do -s $((mtu - 28))" full_ping "$peer_ns" 10.78.0.1 $mtu
    check "MTU $mtu, A(ours) -> $kind: TCP $BYTES bytes" transfer "$peer_ns" "$A" "$peer_addr"
    check "MTU $mtu, $kind -> A(ours): TCP $BYTES bytes" transfer "$A" "$peer_ns" 10.78.0.1
  done
  check "MTU $mtu: no packet dropped for size by ours (A)" no_drops "$A" "$DA"
  check "MTU $mtu: no packet dropped for size by ours (C)" no_drops "$C" "$DC"
done

# A's MTU back to 1420 while C stays at 34736: C's 3000-byte packets no longer fit A's buffers.
ip -n "$A" link set "$DA" mtu 1420
counted() {
  ip netns exec "$C" ping -c 2 -W 1 -s 3000 10.78.0.1 >/dev/null 2>&1
  uapi_get "$A" "$DA" | grep -E "^dropped_too_big=[1-9]" && grep -q "too big for the device" "$work/$DA.log"
}
eventually 20 "packets too big for A's buffers are counted in its listing and logged" counted
check "wg show reads the listing with the count" ip netns exec "$A" wg show "$DA"
check "A still carries packets that fit" ping_ok "$C" 10.78.0.1
check "no sanitizer reports from our devices" bash -c "! grep -h -A30 'Sanitizer' $work/$DA.log $work/$DC.log"
[ "$FAILS" -eq 0 ] || { echo "---- logs"; for f in "$work"/*.log; do echo "== $f"; tail -15 "$f"; done; }
harness_end
