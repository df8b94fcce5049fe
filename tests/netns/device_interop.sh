#!/bin/bash
# The embedded WireGuard device (started through main_wireguard by device_runner) on real TUNs
# and UDP, against the wg tool, wireguard-go and a second device of ours.
#
#        ns B: wireguard-go "wgo"                         ns C: ours "vtc"
#        10.77.0.2    veth 192.168.241.2                  10.77.0.3   veth 192.168.242.2 (.3 after roaming)
#                          |                                               |
#                     192.168.241.1 ---- ns A: ours "vta" 10.77.0.1 ---- 192.168.242.1
#
# Usage: device_interop.sh <device_runner> [<veltraned>]. Every namespace, process and socket file is removed
# on exit, whatever happened.
set -u
RUNNER=$1
VELTRANED=${2:-}
source "$(dirname "$0")/lib/harness.sh"
harness_begin device_interop dv
P=$id
TMP=$work
new_ns A B C
DA=vta$P DB=wgo$P DC=vtc$P
# The processes of the checks below, by name (our devices and wireguard-go by device name).
declare -A PIDS
at_exit 'for k in "${!PIDS[@]}"; do interrupt "${PIDS[$k]}"; done'
at_exit "rm -f $SOCK/$DA.sock $SOCK/$DB.sock $SOCK/$DC.sock $SOCK/vtf$P.sock $SOCK/vtq$P.sock $SOCK/vtd$P.sock"

start_ours() {  # start_ours <ns> <dev>
  rm -f "$SOCK/$2.sock"
  ip netns exec "$1" "$RUNNER" "$2" debug >>"$TMP/$2.log" 2>&1 &
  PIDS[$2]=$!
  wait_sock "$2"
}
start_wggo() {  # start_wggo <ns> <dev>
  rm -f "$SOCK/$2.sock"
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$2" >>"$TMP/$2.log" 2>&1 &
  PIDS[$2]=$!
  wait_sock "$2"
}
stop_dev() { interrupt "${PIDS[$1]}" 2>/dev/null; unset "PIDS[$1]"; }

link_veth $A vab$P 192.168.241.1/24 $B vba$P 192.168.241.2/24
link_veth $A vac$P 192.168.242.1/24 $C vca$P 192.168.242.2/24
new_keys a b c
(umask 077 && wg genpsk >"$TMP/psk")
PA=$(cat "$TMP/a.pub") PB=$(cat "$TMP/b.pub") PC=$(cat "$TMP/c.pub")

# ---- 0. main_wireguard's start-up: fatal set-up errors, inherited descriptors, log lines ----
fatal() {  # fatal <expected text> <env assignments...>: exit status 1 and the message on stdout
  local want=$1; shift
  ip netns exec $A env "$@" "$RUNNER" vtx$P >"$TMP/fatal.out" 2>&1
  local rc=$?
  cat "$TMP/fatal.out"
  [ $rc -eq 1 ] && grep -q "^ERROR: (vtx$P) .*$want" "$TMP/fatal.out"
}
check "WG_TUN_FD not a number is fatal" fatal "Failed to create TUN device: " WG_TUN_FD=abc
check "WG_TUN_FD not a TUN is fatal" fatal "Failed to create TUN device: " WG_TUN_FD=0
check "WG_UAPI_FD not a number is fatal" fatal "UAPI listen error: " WG_UAPI_FD=x1
check "fatal exits leave no interface behind" bash -c "! ip -n $A link show vtx$P 2>/dev/null"
# Both descriptors inherited, as a supervisor hands them over; the TUN name comes from the kernel.
adopted() {
  ip netns exec $A python3 - "$RUNNER" "$SOCK/vtf$P.sock" "vtf$P" <<'PY' >"$TMP/adopt.log" 2>&1 &
import fcntl, os, socket, struct, sys
runner, path, name = sys.argv[1:4]
tun = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tun, 0x400454ca, struct.pack("16sH22x", name.encode(), 0x0001 | 0x1000))  # TUNSETIFF
os.makedirs(os.path.dirname(path), exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen()
os.set_inheritable(tun, True)
os.set_inheritable(s.fileno(), True)
env = dict(os.environ, WG_TUN_FD=str(tun), WG_UAPI_FD=str(s.fileno()), LOG_LEVEL="debug")
os.execve(runner, [runner, "ignored-name"], env)
PY
  local pid=$!
  PIDS[adopt]=$pid
  wait_sock vtf$P || return 1
  for _ in $(seq 50); do ip netns exec $A wg show vtf$P >/dev/null 2>&1 && break; sleep 0.05; done
  ip netns exec $A wg set vtf$P listen-port 51830 || return 1
  ip netns exec $A wg show vtf$P listen-port | grep -qx 51830 || return 1
  ip -n $A link show vtf$P | grep -q "mtu 1420" || return 1
  interrupt $pid; local rc=$?; unset "PIDS[adopt]"
  rm -f "$SOCK/vtf$P.sock"
  cat "$TMP/adopt.log"
  [ $rc -eq 0 ] && grep -q "^DEBUG: (vtf$P) .*Shutting down" "$TMP/adopt.log"
}
check "inherited TUN and UAPI descriptors, SIGINT stops cleanly" adopted
quiet() {  # LOG_LEVEL wins over the configured level: "error" hides the debug lines
  ip netns exec $A env LOG_LEVEL=error "$RUNNER" vtq$P debug >"$TMP/quiet.log" 2>&1 &
  local pid=$!
  wait_sock vtq$P || return 1
  interrupt $pid
  [ ! -s "$TMP/quiet.log" ]
}
check "LOG_LEVEL=error writes no debug lines" quiet

# The daemon itself starts the device on the interface its configuration names.
daemon_device() {
  echo "{\"client\":{\"log_file\":\"$TMP/daemon.log\"},\"wireguard\":{\"device\":\"vtd$P\"}}" \
    >"$TMP/daemon.json"
  (cd "$TMP" && exec ip netns exec $A "$VELTRANED" -c daemon.json >"$TMP/daemon.out" 2>&1) &
  PIDS[daemon]=$!
  wait_sock vtd$P || return 1
  ip netns exec $A wg show vtd$P || return 1
  ip -n $A link show vtd$P | grep -q "mtu 1420" || return 1
  stop_dev daemon
  return 0
}
if [ -n "$VELTRANED" ]; then check "veltraned runs the device (socket, wg show, MTU)" daemon_device; fi

# ---- 1. the wg tool against our socket and against wireguard-go's, same configuration ----
start_ours $A $DA || { fail "our device did not start"; cat "$TMP/$DA.log"; exit 1; }
start_wggo $B $DB || { fail "wireguard-go did not start"; exit 1; }
check "socket is owner-only" test "$(stat -c %a "$SOCK/$DA.sock")" = 600
check "device log line format" grep -Eq \
  "^DEBUG: \($DA\) [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*2\.3\.1" "$TMP/$DA.log"
X1=$(wg genkey | wg pubkey) X2=$(wg genkey | wg pubkey)
same_config() {  # applies the same settings to both devices with wg set
  ip netns exec $A wg set $DA "$@" && ip netns exec $B wg set $DB "$@"
}
cfg=(private-key "$TMP/a.key" listen-port 51820 fwmark 0x1234
     peer "$X1" preshared-key "$TMP/psk" endpoint 192.0.2.7:51820 persistent-keepalive 25
       allowed-ips 10.1.0.0/16,fd00:1::/64
     peer "$X2" endpoint "[2001:db8::9]:1234" allowed-ips 10.2.0.1/32)
check "wg set (full configuration)" same_config "${cfg[@]}"
# wireguard-go lists peers in no fixed order: compare the interface part as it is and the
# peers (blank-line separated blocks, or dump lines after the first) as sorted sets.
norm() {
  python3 -c '
import sys
t = sys.stdin.read()
sep = "\n" if "\t" in t else "\n\n"
parts = t.rstrip("\n").split(sep)
print(sep.join(parts[:1] + sorted(parts[1:])))'
}
compare() {  # compare <wg subcommand...>: the same output from both devices
  diff <(ip netns exec $A wg "$1" $DA "${@:2}" | sed "s/$DA/DEV/" | norm) \
       <(ip netns exec $B wg "$1" $DB "${@:2}" | sed "s/$DB/DEV/" | norm)
}
check "wg showconf matches wireguard-go" compare showconf
check "wg show dump matches wireguard-go" compare show dump
check "wg show matches wireguard-go" compare show
check "wg set (peer removal, allowed-ips replace, fwmark off)" \
  same_config fwmark 0 peer "$X1" remove peer "$X2" allowed-ips 10.3.0.0/24
check "wg showconf matches after changes" compare showconf
bad_key() { ! ip netns exec $A wg set $DA peer "AAAA" 2>&1; }
check "wg set with a bad key is refused" bad_key
check "device still serves after bad input" ip netns exec $A wg show $DA dump
stop_dev $DB

# ---- 2. ours (A) against wireguard-go (B) over the veth ----
conf_a_b() {
  ip netns exec $A wg set $DA private-key "$TMP/a.key" listen-port 51820 \
    peer "$PB" endpoint 192.168.241.2:51821 allowed-ips 10.77.0.2/32 &&
  ip -n $A addr replace 10.77.0.1/24 dev $DA && ip -n $A link set $DA up
}
conf_b() {
  ip netns exec $B wg set $DB private-key "$TMP/b.key" listen-port 51821 \
    peer "$PA" endpoint 192.168.241.1:51820 allowed-ips 10.77.0.0/24 &&
  ip -n $B addr replace 10.77.0.2/24 dev $DB && ip -n $B link set $DB up
}
start_wggo $B $DB || exit 1
ip netns exec $A wg set $DA peer "$X2" remove
check "configure ours for wireguard-go" conf_a_b
check "configure wireguard-go" conf_b
check "ping ours -> wireguard-go" ping_ok $A 10.77.0.2
check "ping wireguard-go -> ours" ping_ok $B 10.77.0.1
hs() { ip netns exec "$1" wg show "$2" latest-handshakes | awk -v p="$3" '$1==p {print $2}'; }
check "handshake recorded by ours" test "$(hs $A $DA "$PB")" -gt 0
check "handshake recorded by wireguard-go" test "$(hs $B $DB "$PA")" -gt 0
iperf() {  # iperf <server ns> <client ns> <server addr> <label>
  ip netns exec "$1" iperf3 -s -1 -B "$3" >/dev/null 2>&1 &
  local s=$!
  wait_listen "$1" tcp 5201
  ip netns exec "$2" timeout 15 iperf3 -c "$3" -t 2 -J >"$TMP/iperf.json" 2>&1
  local rc=$?
  wait $s
  [ $rc -eq 0 ] || return 1
  local bps
  bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$TMP/iperf.json") || return 1
  echo "iperf3 one stream, 2 s, $4: $((bps / 1000000)) Mbit/s" >>"$TMP/rates"
  [ "$bps" -gt 0 ]
}
check "iperf3 ours -> wireguard-go" iperf $B $A 10.77.0.2 "ours -> wireguard-go"
check "iperf3 wireguard-go -> ours" iperf $A $B 10.77.0.1 "wireguard-go -> ours"

# Rekey: dropping and re-adding the peer forgets every session; traffic needs a new handshake.
before=$(hs $A $DA "$PB")
sleep 1.1
rekey() {
  ip netns exec $A wg set $DA peer "$PB" remove &&
  ip netns exec $A wg set $DA peer "$PB" endpoint 192.168.241.2:51821 allowed-ips 10.77.0.2/32
}
check "re-add the peer (forced rekey)" rekey
check "ping after rekey" ping_ok $A 10.77.0.2
check "a new handshake after the rekey" test "$(hs $A $DA "$PB")" -gt "$before"

# Restart of wireguard-go: it comes back with its configuration and reaches us.
stop_dev $DB
start_wggo $B $DB && conf_b
check "ping wireguard-go (restarted) -> ours" ping_ok $B 10.77.0.1
check "ping ours -> wireguard-go (restarted)" ping_ok $A 10.77.0.2
# Restart of ours.
stop_dev $DA
check "our socket file removed on stop" test ! -e "$SOCK/$DA.sock"
start_ours $A $DA && conf_a_b
check "ping ours (restarted) -> wireguard-go" ping_ok $A 10.77.0.2
check "ping wireguard-go -> ours (restarted)" ping_ok $B 10.77.0.1

# ---- 3. two of ours (A and C), with roaming ----
start_ours $C $DC || exit 1
conf_a_c() {
  ip netns exec $A wg set $DA peer "$PC" allowed-ips 10.77.0.3/32 &&
  ip netns exec $C wg set $DC private-key "$TMP/c.key" listen-port 51822 \
    peer "$PA" endpoint 192.168.242.1:51820 allowed-ips 10.77.0.0/24 &&
  ip -n $C addr add 10.77.0.3/24 dev $DC && ip -n $C link set $DC up
}
check "configure two of ours" conf_a_c
check "ping ours (C) -> ours (A), A learns C's endpoint" ping_ok $C 10.77.0.1
check "ping ours (A) -> ours (C)" ping_ok $A 10.77.0.3
ep() { ip netns exec "$1" wg show "$2" endpoints | awk -v p="$3" '$1==p {print $2}'; }
check "A knows C at 192.168.242.2:51822" test "$(ep $A $DA "$PC")" = 192.168.242.2:51822
check "iperf3 ours -> ours" iperf $C $A 10.77.0.3 "ours -> ours"
# C moves to another address; its next packets teach A the new endpoint.
ip -n $C addr del 192.168.242.2/24 dev vca$P
ip -n $C addr add 192.168.242.3/24 dev vca$P
check "ping after C roamed" ping_ok $C 10.77.0.1
check "A follows C to 192.168.242.3:51822" test "$(ep $A $DA "$PC")" = 192.168.242.3:51822
check "ping A -> C at its new address" ping_ok $A 10.77.0.3
# Restart of the other one of ours.
stop_dev $DC
start_ours $C $DC && ip netns exec $C wg set $DC private-key "$TMP/c.key" listen-port 51822 \
  peer "$PA" endpoint 192.168.242.1:51820 allowed-ips 10.77.0.0/24 &&
  ip -n $C addr replace 10.77.0.3/24 dev $DC && ip -n $C link set $DC up
check "ping C (restarted) -> A" ping_ok $C 10.77.0.1

# ---- 4. down and up: the device closes its port while its interface is down ----
port_open() { ip netns exec $A ss -Hlun "sport = :51820" | grep -q .; }
port_closed() { ! port_open; }
ip -n $A link set $DA down
check "port closed while the interface is down" until_ok port_closed
ip -n $A link set $DA up; ip -n $A addr replace 10.77.0.1/24 dev $DA
check "port open again once up" until_ok port_open
check "ping after down and up" ping_ok $A 10.77.0.3

# ---- 5. the interface deleted under the device stops it, and its socket file goes ----
ip -n $C link del $DC
gone_c() { for _ in $(seq 50); do kill -0 "${PIDS[$DC]}" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
check "device stops when its interface is deleted" gone_c
check "and removes its socket file" test ! -e "$SOCK/$DC.sock"

# ---- 6. removing the socket file stops the device ----
rm -f "$SOCK/$DA.sock"
gone() { for _ in $(seq 50); do kill -0 "${PIDS[$DA]}" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
check "device stops when its socket file is removed" gone
check "shutdown lines logged" grep -q "Shutting down" "$TMP/$DA.log"

check "no sanitizer reports from our devices" bash -c "! grep -h -A30 'Sanitizer' $TMP/vt*.log"
cat "$TMP/rates" 2>/dev/null
if [ $FAILS -ne 0 ]; then
  echo "---- logs"; for f in "$TMP"/*.log; do echo "== $f"; tail -20 "$f"; done
  echo "$FAILS check(s) failed"; exit 1
fi
echo "all checks passed"
