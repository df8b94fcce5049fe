#!/bin/bash
# veltraned at the verbose level traces a handshake and a ping with wireguard-go, line by line;
# at the info level it traces nothing.
#
#   ns A: veltraned "vtp" 10.78.0.1   veth 192.168.243.1 ---- 192.168.243.2   ns B: wireguard-go "wgp" 10.78.0.2
#
# Usage: packettrace_daemon.sh <veltraned>. Namespaces, processes and socket files are removed on
# exit, whatever happened.
set -u
VELTRANED=$(realpath "$1")
source "$(dirname "$0")/lib/harness.sh"
harness_begin packettrace_daemon pt
P=$id
TMP=$work
new_ns A B
DA=vtp$P DB=wgp$P
declare -A PIDS
at_exit 'for k in "${!PIDS[@]}"; do interrupt "${PIDS[$k]}"; done'
at_exit "rm -f $SOCK/$DA.sock $SOCK/$DB.sock"

link_veth $A vpa$P 192.168.243.1/24 $B vpb$P 192.168.243.2/24
new_keys a b
PA=$(cat "$TMP/a.pub") PB=$(cat "$TMP/b.pub")

# start_daemon <level>: veltraned in A with its device, configured once the daemon has set it up.
start_daemon() {
  local log="$TMP/daemon-$1.log"
  cat >"$TMP/daemon.json" <<JSON
{"client": {"log_file": "$log", "log_level": "$1"},
 "wireguard": {"device": "$DA", "private_key": "$(cat "$TMP/a.key")", "port": 51820}}
JSON
  (cd "$TMP" && exec ip netns exec $A "$VELTRANED" -c daemon.json >"$TMP/daemon-$1.out" 2>&1) &
  PIDS[daemon]=$!
  wait_sock $DA || return 1
  for _ in $(seq 200); do grep -q "Configured wireguard device" "$log" 2>/dev/null && break; sleep 0.05; done
  grep -q "Configured wireguard device" "$log" || return 1
  ip netns exec $A wg set $DA peer "$PB" allowed-ips 10.78.0.2/32 endpoint 192.168.243.2:51820 || return 1
  ip -n $A addr add 10.78.0.1/24 dev $DA && ip -n $A link set $DA up
}
stop_daemon() { interrupt "${PIDS[daemon]}" >/dev/null 2>&1; unset "PIDS[daemon]"; rm -f "$SOCK/$DA.sock"; }

rm -f "$SOCK/$DB.sock"
ip netns exec $B env WG_PROCESS_FOREGROUND=1 wireguard-go -f $DB >"$TMP/wggo.log" 2>&1 &
PIDS[wggo]=$!
wait_sock $DB || { echo "wireguard-go did not start"; exit 1; }
ip netns exec $B wg set $DB private-key "$TMP/b.key" listen-port 51820 \
  peer "$PA" allowed-ips 10.78.0.1/32
ip -n $B addr add 10.78.0.2/24 dev $DB; ip -n $B link set $DB up

# has <log> <extended regex of the text after the date and time>
has() {
  if grep -Eq "^[0-9/]+ [0-9:.]+ $2\$" "$1"; then return 0; fi
  echo "missing: $2"
  return 1
}

verbose() {
  start_daemon verbose || return 1
  ip netns exec $A ping -c 1 -W 2 10.78.0.2 || return 1
  local log="$TMP/daemon-verbose.log" ok=0 ep='192\.168\.243\.2:51820'
  # The reply's line is the last one the ping makes the device write.
  until_ok has "$log" "96 bytes Recv from $ep IPv4 84 bytes (DF )? 10\.78\.0\.2 -> 10\.78\.0\.1 ICMP Ping Reply 1"
  has "$log" "148 bytes Send Handshake Initiation to $ep " || ok=1
  has "$log" "92 bytes Recv Handshake Response from $ep " || ok=1
  has "$log" "84 bytes Read from TUN  IPv4 84 bytes (DF )? 10\.78\.0\.1 -> 10\.78\.0\.2 ICMP Ping Request 1" || ok=1
  has "$log" "128 bytes Send Encrypted Packet to   $ep " || ok=1
  has "$log" "128 bytes Recv Encrypted Packet from $ep " || ok=1
  has "$log" "96 bytes Recv from $ep IPv4 84 bytes (DF )? 10\.78\.0\.2 -> 10\.78\.0\.1 ICMP Ping Reply 1" || ok=1
  grep -E ' bytes ' "$log" | head -12
  stop_daemon
  [ $ok = 0 ]
}
check "verbose: handshake and ping traced line by line" verbose

info() {
  ip -n $A link del $DA 2>/dev/null
  start_daemon info || return 1
  ip netns exec $A ping -c 1 -W 2 10.78.0.2 || return 1
  ! grep -E ' bytes (Send|Recv|Read from TUN)' "$TMP/daemon-info.log"
  local rc=$?
  stop_daemon
  return $rc
}
check "info: nothing traced" info

[ $FAILS -eq 0 ] && echo "all checks passed" || echo "$FAILS check(s) failed"
exit $((FAILS > 0))
