#!/bin/bash
# Bulk data through our device's TUN offloads, with every byte checked: TCP over IPv4 and IPv6
# (the sender's TUN hands over TSO super-packets that the device cuts; the receiver's device
# merges the segments again) and UDP sent with UDP GSO (USO super-packets), between two of our
# devices and between ours and wireguard-go.
#
#        ns B: wireguard-go "wgo"                 ns C: ours "vtc"
#        10.78.0.2 fd78::2  veth 192.168.243.2     10.78.0.3 fd78::3  veth 192.168.244.2
#                              |                                  |
#                     192.168.243.1 --- ns A: ours "vta" --- 192.168.244.1
#                                       10.78.0.1 fd78::1
#
# Usage: tun_offload_transfer.sh <device_runner> <tun_offload_transfer.py>. Every namespace,
# process and socket file is removed on exit, whatever happened.
set -u
umask 077
RUNNER=$1
PY=$2
CHECK_SHOWS_OUTPUT=1
source "$(dirname "$0")/lib/harness.sh"
harness_begin tun_offload to
P=$id
TMP=$work
new_ns A B C
DA=toa$P DB=tob$P DC=toc$P
PIDS=()
at_exit 'for p in "${PIDS[@]}"; do interrupt "$p"; done'
at_exit "rm -f $SOCK/$DA.sock $SOCK/$DB.sock $SOCK/$DC.sock"

link_veth $A vab$P 192.168.243.1/24 $B vba$P 192.168.243.2/24
link_veth $A vac$P 192.168.244.1/24 $C vca$P 192.168.244.2/24
new_keys a b c
PA=$(cat "$TMP/a.pub") PB=$(cat "$TMP/b.pub") PC=$(cat "$TMP/c.pub")

ip netns exec $A "$RUNNER" $DA >"$TMP/$DA.log" 2>&1 & PIDS+=($!)
ip netns exec $C "$RUNNER" $DC >"$TMP/$DC.log" 2>&1 & PIDS+=($!)
ip netns exec $B env WG_PROCESS_FOREGROUND=1 wireguard-go -f $DB >"$TMP/$DB.log" 2>&1 & PIDS+=($!)
for d in $DA $DB $DC; do wait_sock $d || { echo "$d did not start"; exit 1; }; done

ip netns exec $A wg set $DA private-key "$TMP/a.key" listen-port 51820 \
  peer "$PB" endpoint 192.168.243.2:51821 allowed-ips 10.78.0.2/32,fd78::2/128 \
  peer "$PC" endpoint 192.168.244.2:51822 allowed-ips 10.78.0.3/32,fd78::3/128
ip netns exec $B wg set $DB private-key "$TMP/b.key" listen-port 51821 \
  peer "$PA" endpoint 192.168.243.1:51820 allowed-ips 10.78.0.0/24,fd78::/64
ip netns exec $C wg set $DC private-key "$TMP/c.key" listen-port 51822 \
  peer "$PA" endpoint 192.168.244.1:51820 allowed-ips 10.78.0.0/24,fd78::/64
n=1
for pair in "$A $DA" "$B $DB" "$C $DC"; do
  set -- $pair
  ip -n "$1" addr add 10.78.0.$n/24 dev "$2"
  ip -n "$1" addr add fd78::$n/64 dev "$2" nodad
  ip -n "$1" link set "$2" up
  n=$((n + 1))
done
check "ping ours -> ours" ping_ok $A 10.78.0.3
check "ping ours -> wireguard-go" ping_ok $A 10.78.0.2

# The TUN counts what it hands to the device as tx and what the device writes as rx; a super-
# packet counts once, so an average above the MTU shows that offloads carried the traffic.
declare -A BASE
stat() { ip netns exec "$1" cat /sys/class/net/"$2"/statistics/"$3"; }
mark() {  # mark <ns> <dev> tx|rx: start counting
  BASE[$2$3]="$(stat "$1" "$2" "$3"_bytes) $(stat "$1" "$2" "$3"_packets)"
}
avg() {  # avg <ns> <dev> tx|rx: bytes per packet since mark
  local b0 p0 b p
  read -r b0 p0 <<<"${BASE[$2$3]}"
  b=$(($(stat "$1" "$2" "$3"_bytes) - b0)) p=$(($(stat "$1" "$2" "$3"_packets) - p0))
  echo "average $((b / (p > 0 ? p : 1))) bytes per packet over $p packets"
  [ $p -gt 0 ] && [ $((b / p)) -gt "$4" ]
}
tcp() {  # tcp <server ns> <client ns> <server addr> <MiB>
  ip netns exec "$1" python3 "$PY" tcp-recv "$3" 5001 >"$TMP/recv" 2>&1 &
  local s=$!
  wait_listen "$1" tcp 5001
  ip netns exec "$2" timeout 60 python3 "$PY" tcp-send "$3" 5001 "$4" >"$TMP/send" 2>&1
  local rc=$?
  wait $s
  echo "sent $(cat "$TMP/send"), received $(cat "$TMP/recv")"
  [ $rc -eq 0 ] && [ -s "$TMP/send" ] && diff -q "$TMP/send" "$TMP/recv"
}
udp() {  # udp <server ns> <client ns> <server addr> <count> <size>
  ip netns exec "$1" python3 "$PY" udp-recv "$3" 5002 10 >"$TMP/urecv" 2>&1 &
  local s=$!
  wait_listen "$1" udp 5002
  ip netns exec "$2" timeout 60 python3 "$PY" udp-send "$3" 5002 "$4" "$5" >"$TMP/usend" 2>&1
  wait $s
  local good bad
  read -r good bad <"$TMP/urecv"
  echo "sent $(cat "$TMP/usend"), intact $good, damaged $bad"
  [ "${bad:-1}" -eq 0 ] && [ "${good:-0}" -ge $(($4 / 2)) ]
}

mark $A $DA tx; mark $C $DC rx
check "TCP/IPv4 64 MiB ours -> ours, every byte" tcp $C $A 10.78.0.3 64
check "  the sender's TUN handed over TSO super-packets" avg $A $DA tx 1420
check "  the receiver's device wrote TCP super-packets" avg $C $DC rx 1420
check "TCP/IPv4 64 MiB ours <- ours, every byte" tcp $A $C 10.78.0.1 64
check "TCP/IPv6 32 MiB ours -> ours, every byte" tcp $C $A fd78::3 32
check "TCP/IPv6 32 MiB ours <- ours, every byte" tcp $A $C fd78::1 32
check "TCP/IPv4 32 MiB ours -> wireguard-go, every byte" tcp $B $A 10.78.0.2 32
check "TCP/IPv4 32 MiB wireguard-go -> ours, every byte" tcp $A $B 10.78.0.1 32
check "TCP/IPv6 16 MiB wireguard-go -> ours, every byte" tcp $A $B fd78::1 16
mark $A $DA tx; mark $C $DC rx
check "UDP/IPv4 GSO 1200-byte datagrams ours -> ours" udp $C $A 10.78.0.3 4000 1200
check "  the sender's TUN handed over USO super-packets" avg $A $DA tx 1420
check "  the receiver's device wrote UDP super-packets" avg $C $DC rx 1420
check "UDP/IPv6 GSO 1000-byte datagrams ours -> ours" udp $C $A fd78::3 4000 1000
check "UDP/IPv4 GSO datagrams ours -> wireguard-go" udp $B $A 10.78.0.2 4000 1200
check "UDP/IPv4 GSO datagrams wireguard-go -> ours" udp $A $B 10.78.0.1 4000 1200
check "no sanitizer reports from our devices" bash -c "! grep -h -A30 'Sanitizer' $TMP/$DA.log $TMP/$DC.log"

if [ $FAILS -ne 0 ]; then
  echo "---- logs"; for f in "$TMP"/*.log; do echo "== $f"; tail -20 "$f"; done
  echo "$FAILS check(s) failed"; exit 1
fi
echo "all checks passed"
