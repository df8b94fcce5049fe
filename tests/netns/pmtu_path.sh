#!/bin/bash
# Two of our devices across a router whose far link has a smaller MTU than the tunnel assumes.
# Over IPv4 outer addresses, first where the router sends no ICMP about it: the path must carry
# full-size tunnel packets anyway (outer IPv4 datagrams leave without DF, so the router fragments
# them), and TCP SYNs crossing the tunnel carry an MSS that fits the tunnel; then where it does
# send ICMP. Then over IPv6 outer addresses (fd30:1::1, fd30:2::1) where the router sends Packet
# Too Big: the path is learnt and listed, inner packets are limited to it, a download crosses.
#
#   ns A: ours "pma" 10.79.0.1      ns R (router, no ICMP)         ns B: ours "pmb" 10.79.0.2
#   veth 172.30.1.1 ------------ 172.30.1.2 | 172.30.2.2 ==MTU 1280== 172.30.2.1 veth
#
# Usage: pmtu_path.sh <device_runner> <pmtu_capture.py>. PMTU_BYTES sets the size of the
# HTTP download (default 100 MB). Every namespace, process and socket file is removed on exit.
set -u
umask 077
RUNNER=$1
CAPTURE=$2
BYTES=${PMTU_BYTES:-100000000}
P=$$
A=pma$P R=pmr$P B=pmb$P
DA=pma$P DB=pmb$P
SOCK=/var/run/wireguard
TMP=$(mktemp -d /tmp/pmtu_path.XXXXXX)
work=$TMP  # the shared checks keep their scratch files here
PIDS=()
FAILS=0

cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  for ns in $A $R $B; do ip netns del "$ns" 2>/dev/null; done
  rm -f "$SOCK/$DA.sock" "$SOCK/$DB.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT

source "$(dirname "$0")/lib/harness.sh"

for ns in $A $R $B; do ip netns add "$ns" || exit 1; ip -n "$ns" link set lo up; done
ip link add par$P netns $A type veth peer name pra$P netns $R || exit 1
ip link add prb$P netns $R type veth peer name pbr$P netns $B || exit 1
ip -n $A addr add 172.30.1.1/24 dev par$P; ip -n $A link set par$P up
ip -n $R addr add 172.30.1.2/24 dev pra$P; ip -n $R link set pra$P up
ip -n $R addr add 172.30.2.2/24 dev prb$P; ip -n $R link set prb$P mtu 1280 up
ip -n $B addr add 172.30.2.1/24 dev pbr$P; ip -n $B link set pbr$P mtu 1280 up
ip -n $A route add default via 172.30.1.2
ip -n $B route add default via 172.30.2.2
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
# The router's own packets (its ICMP errors are the only ones) go nowhere.
ip -n $R rule add from all iif lo lookup 77 pref 100
ip -n $R route add blackhole default table 77

for k in a b; do wg genkey >"$TMP/$k.key"; wg pubkey <"$TMP/$k.key" >"$TMP/$k.pub"; done
PA=$(cat "$TMP/a.pub") PB=$(cat "$TMP/b.pub")
ip netns exec $A "$RUNNER" $DA >"$TMP/$DA.log" 2>&1 & PIDS+=($!)
ip netns exec $B "$RUNNER" $DB >"$TMP/$DB.log" 2>&1 & PIDS+=($!)
for d in $DA $DB; do wait_sock $d || { echo "$d did not start"; exit 1; }; done
ip netns exec $A wg set $DA private-key "$TMP/a.key" listen-port 51820 \
  peer "$PB" endpoint 172.30.2.1:51821 allowed-ips 10.79.0.2/32
ip netns exec $B wg set $DB private-key "$TMP/b.key" listen-port 51821 \
  peer "$PA" endpoint 172.30.1.1:51820 allowed-ips 10.79.0.1/32
ip -n $A addr add 10.79.0.1/24 dev $DA; ip -n $A link set $DA up
ip -n $B addr add 10.79.0.2/24 dev $DB; ip -n $B link set $DB up

# capture_start <ns> <interface> <name>: captures until capture_stop; lines land in $TMP/<name>
capture_start() {
  rm -f "$TMP/$3.stop" "$TMP/$3.ready"
  ip netns exec "$1" python3 "$CAPTURE" "$2" 60 "$TMP/$3.stop" "$TMP/$3.ready" >"$TMP/$3" 2>&1 &
  CAPTURE_PID=$!
  for _ in $(seq 100); do [ -e "$TMP/$3.ready" ] && return 0; sleep 0.05; done
  return 1
}
capture_stop() { touch "$TMP/$1.stop"; wait "$CAPTURE_PID"; }

check "ping through the tunnel (small)" ping_ok $A 10.79.0.2

# A full-size inner packet with DF: its outer datagram (1480 bytes) is larger than the far link.
full_ping() {
  capture_start $R pra$P outer || return 1
  ip netns exec $A ping -c 3 -W 2 -M do -s 1392 10.79.0.2
  local rc=$?
  capture_stop outer
  echo "outer datagrams from A seen by the router:"; sort "$TMP/outer" | uniq -c
  [ $rc -eq 0 ]
}
check "ping -M do at the tunnel MTU (1420) through the 1280 link" full_ping
# Only the device's path MTU probes (message type 0, junk to any receiver) may carry DF.
check "outer IPv4 datagrams leave without DF" bash -c "grep -q '^in udp .* wg=4' '$TMP/outer' && ! grep '^in udp .* df=1' '$TMP/outer' | grep -qv 'wg=0'"

# A bulk TCP transfer from A to B: A's outer datagrams are the ones the far link cuts. The
# routes toward the tunnel ask for an MSS of 1460 (as a host on an Ethernet LAN behind the
# tunnel would): the SYN and SYN-ACK must cross with at most 1420 - 40.
ip -n $A route replace 10.79.0.0/24 dev $DA advmss 1460
ip -n $B route replace 10.79.0.0/24 dev $DB advmss 1460
download() {
  head -c "$BYTES" /dev/urandom >"$TMP/www/blob" || return 1
  # A plain socketserver: http.server's HTTPServer looks its own address up in DNS at bind,
  # which in these namespaces waits for a resolver that cannot be reached.
  (cd "$TMP/www" && exec ip netns exec $A python3 -c '
import http.server, socketserver
socketserver.ThreadingTCPServer.allow_reuse_address = True  # the port again, for the next row
socketserver.ThreadingTCPServer(("10.79.0.1", 8079), http.server.SimpleHTTPRequestHandler).serve_forever()') \
    >"$TMP/http.log" 2>&1 &
  local srv=$!
  PIDS+=($srv)
  for _ in $(seq 100); do ip netns exec $A bash -c 'exec 3<>/dev/tcp/10.79.0.1/8079' 2>/dev/null && break; sleep 0.05; done
  capture_start $A $DA syn_a || return 1
  local cap_a=$CAPTURE_PID
  capture_start $B $DB syn_b || return 1
  ip netns exec $B curl -sS --max-time 120 -o "$TMP/got" -w '%{size_download} bytes in %{time_total} s\n' \
    http://10.79.0.1:8079/blob
  local rc=$?
  kill $srv 2>/dev/null
  capture_stop syn_b
  CAPTURE_PID=$cap_a capture_stop syn_a
  [ $rc -eq 0 ] && cmp "$TMP/www/blob" "$TMP/got"
}
mkdir -p "$TMP/www"
check "HTTP download of $BYTES bytes through the 1280 link" download
rm -f "$TMP/www/blob" "$TMP/got"
# What the devices wrote into the TUNs: B's SYN as A's host gets it, A's SYN-ACK as B's gets it.
mss_ok() {  # mss_ok <capture> <ack 0|1>
  cat "$TMP/$1"
  grep -q "^in syn v4 ack=$2 mss=" "$TMP/$1" &&
    ! grep "^in syn v4 ack=$2 mss=" "$TMP/$1" | awk -F'mss=' '$2 > 1380 {bad=1} END {exit !bad}'
}
check "SYN crossing B -> A carries MSS <= 1380" mss_ok syn_a 0
check "SYN-ACK crossing A -> B carries MSS <= 1380" mss_ok syn_b 1

# ---- the router now sends ICMP: A learns the path, and a DF sender hears about it ----
ip -n $R rule del pref 100
learnt() {
  for _ in $(seq 40); do
    ip netns exec $A ping -c 1 -W 1 -s 1392 10.79.0.2 >/dev/null 2>&1
    uapi_get $A $DA | grep -qx "path_mtu=1280" && { uapi_get $A $DA | grep path_mtu; return 0; }
    sleep 0.25
  done
  uapi_get $A $DA
  return 1
}
check "the learnt path MTU (1280) shows in the listing" learnt
check "wg show still reads the listing" ip netns exec $A wg show $DA
frag_needed() {
  ip netns exec $A ping -c 2 -W 2 -M do -s 1392 10.79.0.2 2>&1 | tee "$TMP/fn"
  grep -Eq "mtu ?= ?1220" "$TMP/fn"
}
check "ping -M do over the learnt path gets Frag Needed with mtu 1220" frag_needed
check "ping -M do at the path's inner MTU (1220) is answered" ip netns exec $A ping -c 3 -W 2 -M do -s 1192 10.79.0.2

# ---- the same path with IPv6 outer addresses; the router sends Packet Too Big ----
# Routers never fragment IPv6: A's kernel fragments its datagrams at the source once it has
# learnt the path from the router's Packet Too Big, and the device lists that path and limits
# inner packets to it. The far link is 1320 here, so what is learnt cannot be the IPv4 row's.
ip -n $R link set prb$P mtu 1320; ip -n $B link set pbr$P mtu 1320
ip -n $A addr add fd30:1::1/64 dev par$P nodad
ip -n $R addr add fd30:1::2/64 dev pra$P nodad
ip -n $R addr add fd30:2::2/64 dev prb$P nodad
ip -n $B addr add fd30:2::1/64 dev pbr$P nodad
ip -n $A -6 route add default via fd30:1::2
ip -n $B -6 route add default via fd30:2::2
ip netns exec $R sysctl -qw net.ipv6.conf.all.forwarding=1
ip -n $A route flush cache  # the inner path A's host learnt from the IPv4 row's answers
ip netns exec $A wg set $DA peer "$PB" endpoint "[fd30:2::1]:51821"
ip netns exec $B wg set $DB peer "$PA" endpoint "[fd30:1::1]:51820"
check "IPv6 outer: ping through the tunnel (small)" ping_ok $A 10.79.0.2
endpoint_v6() { ip netns exec $B wg show $DB endpoints | grep -q "\[fd30:1::1\]:51820"; }
check "IPv6 outer: B hears A from its IPv6 address" until_ok endpoint_v6
learnt_v6() {
  for _ in $(seq 40); do
    # Without DF: neither A's host nor the device hold it back on what they learnt before.
    ip netns exec $A ping -c 1 -W 1 -M dont -s 1392 10.79.0.2 >/dev/null 2>&1
    uapi_get $A $DA | grep -qx "path_mtu=1320" && { uapi_get $A $DA | grep path_mtu; return 0; }
    sleep 0.25
  done
  uapi_get $A $DA
  return 1
}
check "IPv6 outer: the learnt path MTU (1320) shows in the listing" learnt_v6
frag_needed_v6() {
  ip -n $A route flush cache
  ip netns exec $A ping -c 2 -W 2 -M do -s 1392 10.79.0.2 2>&1 | tee "$TMP/fn6"
  grep -Eq "mtu ?= ?1240" "$TMP/fn6"
}
check "IPv6 outer: ping -M do gets Frag Needed with the inner MTU of the path (1240)" frag_needed_v6
check "IPv6 outer: ping -M do at that inner MTU is answered" ip netns exec $A ping -c 3 -W 2 -M do -s 1212 10.79.0.2
check "IPv6 outer: HTTP download of $BYTES bytes through the 1320 link" download

echo "$FAILS failure(s)"
[ $FAILS -eq 0 ]
