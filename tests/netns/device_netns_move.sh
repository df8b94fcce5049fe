#!/bin/bash
# Our device follows its interface into other network namespaces, as kernel WireGuard users and
# container set-ups move it: both devices start in ns0, where their UDP sockets stay and meet
# over ns0's loopback; their interfaces are moved to ns1 and ns2, one later on to ns3 and back.
#
#      ns1: d1 192.168.241.1 fd00::1      ns2: d2 192.168.241.2 fd00::2      ns3: (d1 later)
#                 \                               /
#             ns0: both devices' UDP sockets, 127.0.0.1 / ::1, ports 10001 and 10002
#
# Checked: traffic (ping, TCP, UDP) over IPv4 and IPv6 outer addresses, an endpoint that roams,
# the allowed-IPs filter, and that the sockets stay in ns0 and close while the interface is down.
# Usage: device_netns_move.sh <device_runner>. Everything it makes is removed on exit.
set -u
RUNNER=$1
source "$(dirname "$0")/lib/harness.sh"
harness_begin device_netns_move dmv
new_ns N0 N1 N2 N3
D1=vmv1$id D2=vmv2$id
for d in $D1 $D2; do
  start_device "$N0" "$d" debug || { echo "ABORT - device $d did not start"; cat "$work/$d.log"; exit 1; }
done
new_keys 1 2
P1=$(cat "$work/1.pub") P2=$(cat "$work/2.pub")

ip -n "$N0" link set "$D1" netns "$N1" || exit 1
ip -n "$N0" link set "$D2" netns "$N2" || exit 1
wg set "$D1" private-key "$work/1.key" listen-port 10001 \
  peer "$P2" allowed-ips 192.168.241.2/32,fd00::2/128 endpoint 127.0.0.1:10002
wg set "$D2" private-key "$work/2.key" listen-port 10002 \
  peer "$P1" allowed-ips 192.168.241.1/32,fd00::1/128 endpoint 127.0.0.1:10001
addresses() {  # addresses <ns> <dev> <host number>
  ip -n "$1" addr add "192.168.241.$3/24" dev "$2"
  ip -n "$1" addr add "fd00::$3/112" dev "$2" nodad
  ip -n "$1" link set "$2" up
}
addresses $N1 $D1 1
addresses $N2 $D2 2

# listening <port>: a UDP socket on the port in ns0, and none in the interfaces' namespaces.
listening() {
  ip netns exec $N0 ss -Huln "sport = :$1" | grep -q . || return 1
  for ns in $N1 $N2 $N3; do ! ip netns exec "$ns" ss -Huln "sport = :$1" | grep -q . || return 1; done
}
# transfer <tcp|udp> <server ns> <client ns> <server address>: 1 MB through iperf3.
transfer() {
  local flag=
  [ "$1" = udp ] && flag="-u -b 50M"
  ip netns exec "$2" iperf3 -s -1 -B "$4" -p 5201 >"$work/iperf-server.log" 2>&1 &
  local s=$!
  until_ok bash -c "ip netns exec $2 ss -Htln 'sport = :5201' | grep -q ."
  # shellcheck disable=SC2086
  ip netns exec "$3" timeout 20 iperf3 -c "$4" -p 5201 -n 1M $flag >"$work/iperf.log" 2>&1
  local rc=$?
  kill "$s" 2>/dev/null
  wait "$s" 2>/dev/null
  [ $rc -eq 0 ] || cat "$work/iperf.log"
  return $rc
}
endpoint_of() {  # endpoint_of <dev> <peer key>: the endpoint the device holds for the peer
  wg show "$1" endpoints | awk -v p="$2" '$1==p {print $2}'
}

check "the sockets stay in ns0 after the move" until_ok listening 10001
check "both devices listen in ns0" until_ok listening 10002
check "ping ns1 -> ns2 over IPv4 outer addresses" ping_ok $N1 192.168.241.2
check "ping ns2 -> ns1" ping_ok $N2 192.168.241.1
check "ping6 ns1 -> ns2" ping_ok $N1 fd00::2
check "TCP ns1 -> ns2" transfer tcp $N2 $N1 192.168.241.2
check "UDP ns2 -> ns1" transfer udp $N1 $N2 192.168.241.1
check "TCP over IPv6 inside" transfer tcp $N1 $N2 fd00::1

# IPv6 outer addresses.
wg set $D1 peer "$P2" endpoint "[::1]:10002"
wg set $D2 peer "$P1" endpoint "[::1]:10001"
check "ping ns1 -> ns2 over IPv6 outer addresses" ping_ok $N1 192.168.241.2
check "TCP over IPv6 outer addresses" transfer tcp $N2 $N1 192.168.241.2
check "d2 sees d1 at [::1]:10001" test "$(endpoint_of $D2 "$P1")" = "[::1]:10001"

# Roaming: d2 moves to another port and address family; d1 learns it from d2's next packet.
wg set $D1 peer "$P2" endpoint 127.0.0.1:10002
wg set $D2 listen-port 10003 peer "$P1" endpoint 127.0.0.1:10001
check "ping ns2 -> ns1 after d2 moved its port" ping_ok $N2 192.168.241.1
check "d1 follows d2 to 127.0.0.1:10003" test "$(endpoint_of $D1 "$P2")" = "127.0.0.1:10003"
check "d2 listens on its new port in ns0" until_ok listening 10003

# The allowed-IPs filter: d1 stops taking d2's address, then takes it again.
wg set $D1 peer "$P2" allowed-ips 192.168.99.0/24
refuse "without its allowed IP, ns2 cannot reach ns1" ip netns exec $N2 ping -c 2 -W 1 192.168.241.1
wg set $D1 peer "$P2" allowed-ips 192.168.241.2/32,fd00::2/128
check "with it again, ns2 reaches ns1" ping_ok $N2 192.168.241.1

# d1 moves on from ns1 to ns3: it arrives down (sockets closed), and works once set up there.
ip -n $N1 link set $D1 netns $N3 || fail "moving d1 to ns3"
check "moved on and down: d1 has no socket" until_ok not listening 10001
addresses $N3 $D1 1
check "set up in ns3: d1 listens in ns0 again" until_ok listening 10001
check "ping ns3 -> ns2" ping_ok $N3 192.168.241.2
check "TCP ns2 -> ns3" transfer tcp $N3 $N2 192.168.241.1
ip -n $N3 link set $D1 down
check "down in ns3: d1 closes its socket" until_ok not listening 10001
ip -n $N3 link set $D1 up
check "up in ns3: ping ns2 -> ns3" ping_ok $N2 192.168.241.1

# Back home: d1 returns to ns0, the namespace of its sockets.
ip -n $N3 link set $D1 netns $N0 || fail "moving d1 back to ns0"
addresses $N0 $D1 1
check "back in ns0: ping ns0 -> ns2" ping_ok $N0 192.168.241.2
check "back in ns0: ping ns2 -> ns0" ping_ok $N2 192.168.241.1

[ "$FAILS" -eq 0 ] || tail_logs 40 "$D1.log" "$D2.log"
harness_end
