#!/usr/bin/env bash
# End to end: two veltraned (a gateway and a client) and the controller stand-in on the demo's
# network (scripts/lib/topology.sh), with ufw enabled in the gateway's namespace. One network is
# built and the cases run one after another on it, each starting from the tunnel the previous
# one left working:
#
#   1. the client reaches the application through the tunnel (curl, ping, wg show, routes, UP
#      scripts); 2. the gateway opens ufw rules for the client's allowed IPs (and only those);
#   4. TerminateEnclave with a wrong "eid" leaves the peer; 5. DisconnectPeersReq on the gateway
#   ends the client's peer there and removes its rules; 3. PeerOffline for the gateway peer makes
#   the client ask for it again and the tunnel comes back; 7. the controller goes away, the
#   daemons retry, log in to the restarted controller with their previous tokens and rebuild the
#   tunnel; 6. DisconnectDevice ends every peer, runs the down and shutdown scripts, removes the
#   gateway's rules and stops each daemon with status 0. 8. (run after 2) health: both peers
#   connected by handshake and the gateway's report of it, probes answered through the tunnel,
#   the gateway's statistics against wg show after iperf3 traffic, the client's keepalives.
#
# Usage: e2e.sh <veltraned> <veltrane-devcontroller>. Run as root. ufw's files in /etc/ufw are
# shared with the host: they are saved first and put back at the end (ctest holds the ufw lock).
# Every namespace, process and file made here is removed on exit, whatever happened
# (KEEP_LOGS=DIR copies the logs to DIR first; E2E_HOLD_ON_ABORT=SECONDS keeps everything up
# that long after an abort, to look around in the namespaces).
set -uo pipefail
daemon=$1
standin=$2
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/lib/harness.sh"
demo_begin e2e vte

# abort MESSAGE: the rest makes no sense (need calls it when a precondition fails): the logs
# are shown and the test stops.
abort() {
  echo "ABORT - $*"
  show_logs
  if [[ -n ${E2E_HOLD_ON_ABORT:-} ]]; then
    sleep "$E2E_HOLD_ON_ABORT" &
    pids+=($!)
    wait $! # a signal ends the wait at once
  fi
  exit 1
}
show_logs() { tail_logs 40 controller.out controller2.out gateway.log client.log gateway.out client.out; }

more_than() { (($(count "$1" "$2") > $3)); }            # more_than FILE TEXT N
# A peer of DEVICE whose key is KEY, as the stock wg tool reads it from our device.
wg_has_peer() { wg show "$1" peers | grep -qxF -- "$2"; }
wg_field_has() { wg show "$1" "$2" | grep -F -- "$3" | grep -qF -- "$4"; } # DEVICE FIELD KEY TEXT
# The gateway's forwarding rules from ADDRESS as "ufw status" shows them, blanks squeezed.
fwd_rules_for() { in_gw ufw status | tr -s ' ' | sed 's/ *$//' | grep -E " FWD $(sed 's/\./\\./g' <<<"$1")( on [^ ]+)?\$"; }
fwd_rules_are() { [[ $(fwd_rules_for "$1") == "$2" ]]; } # ADDRESS EXPECTED-LINES
no_fwd_rules_for() { ! fwd_rules_for "$1"; }
# last_lines FILE LINE...: the file ends with exactly these lines.
last_lines() {
  local file=$1
  shift
  [[ $(tail -n $# "$file") == "$(printf '%s\n' "$@")" ]]
}
# ended_with SECONDS NAME PID STATUS: the process ends within SECONDS with STATUS.
ended_with() {
  eventually "$1" "$2 stops" not kill -0 "$3" || return 1
  wait "$3"
  local st=$?
  if [[ $st == "$4" ]]; then ok "$2 ended with status $4"; else fail "$2 ended with status $st, not $4"; fi
}
# log_time FILE REGEX: the time of day, in seconds, of the first log line that matches.
log_time() { grep -m1 -E -- "$2" "$1" | awk '{split($2, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3]}'; }
# connected_within FILE FIRST-REGEX THEN-REGEX SECONDS: THEN follows FIRST within SECONDS.
connected_within() {
  local a c
  a=$(log_time "$1" "$2") c=$(log_time "$1" "$3")
  echo "first at $a, then at $c"
  [[ -n $a && -n $c ]] && awk -v a="$a" -v c="$c" -v l="$4" 'BEGIN { exit !(c >= a && c - a <= l) }'
}
ctl_out=$work/controller.out


start_standin() { # output file
  ctl_out=$1
  launch_standin "$ctl_out" --token-file "$work/tokens"
}
start_daemon() { # namespace, node name, output name
  run_node "$1" "$work/$2.json" STATE_DIRECTORY="$work/state" >"$work/$3.out" 2>&1 &
  pids+=($!)
}
# An operator script that records what it was told, one line per run.
write_script() { # file, label, record
  cat >"$1" <<SCRIPT
#!/bin/bash
echo "$2 op=\$VT_OP name=\${VT_REMOTE_NAME:-} ip=\${VT_REMOTE_IP:-} allowed=\${VT_ALLOWEDIP1:-}/\${VT_ALLOWEDIP1_BITS:-} local=\${VT_LOCAL_IP:-}" >>"$3"
SCRIPT
  chmod 755 "$1"
}

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, ufw)"; exit 1; }
command -v ufw >/dev/null || { echo "ufw is not installed"; exit 1; }

# ---------------------------------------------------------------------------------------------
echo "# the network, the application (8080 allowed by the policy, 8081 not), ufw on the gateway"
vt_topology_up || abort "building the namespaces"
mkdir -p "$work/www" && echo "hello from the application" >"$work/www/index.html"
for port in 8080 8081; do
  vt_serve_application "$port" "$work/www" >"$work/app$port.out" 2>&1 &
  pids+=($!)
  need eventually 10 "the application serves on $port" in_gw curl -sf --max-time 1 "http://10.10.0.2:$port/"
done
save_ufw_files
need check "ufw enabled in the gateway's namespace" in_gw ufw --force enable
# What an operator opens on a gateway: its WireGuard port.
need check "the gateway's WireGuard port opened" in_gw ufw allow 51820/udp

gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
mkfifo "$work/control"
exec 3<>"$work/control" # held open, so the stand-in's standard input never ends
need start_standin "$work/controller.out"

for node in gw1 laptop; do
  write_script "$work/$node-up.sh" up "$work/$node-scripts.txt"
  write_script "$work/$node-down.sh" down "$work/$node-scripts.txt"
done
vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" \
  "$work/gw1-up.sh" "$work/gw1-down.sh" >"$work/gw1.json"
vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" \
  "$work/laptop-up.sh" "$work/laptop-down.sh" >"$work/laptop.json"
# Statistics every 20 s (the shortest interval) instead of the gateway's default 50 s.
sed -i 's/"ping_interval": 5,/"ping_interval": 5, "stats_interval": 20,/' "$work/gw1.json"
start_daemon "$ns_gw" gw1 gateway
gw_pid=${pids[-1]}
need eventually 30 "the gateway logs in and reports itself" has "$ctl_out" "gw1 reported itself"
start_daemon "$ns_cli" laptop client
cli_pid=${pids[-1]}
need eventually 30 "the client logs in and reports itself" has "$ctl_out" "laptop reported itself"
need eventually 20 "the stand-in gives both ends their peer" has "$ctl_out" "PeerInfo web: laptop <-> gw1"
gw_key=$(wg show "$dev_gw" public-key) cli_key=$(wg show "$dev_cli" public-key)

# ---------------------------------------------------------------------------------------------
echo "# 1. the client reaches the application through the tunnel"
need eventually 30 "curl http://10.10.0.2:8080/ from the client" app_reachable 8080
check "ping 10.10.0.2 from the client" in_cli ping -c 2 -i 0.3 -W 2 10.10.0.2
check "the client's route to 10.10.0.0/24 is the tunnel" \
  sh -c "ip -n $ns_cli route show 10.10.0.0/24 | grep -qw $dev_cli"
check "wg show (client): the gateway is the peer, at 10.99.0.2:51820" \
  wg_field_has "$dev_cli" endpoints "$gw_key" "10.99.0.2:51820"
check "wg show (client): the gateway's allowed IPs are its VIP and the policy's network" \
  sh -c "wg show $dev_cli allowed-ips | grep -F '$gw_key' | grep -F 100.64.0.1/32 | grep -qF 10.10.0.0/24"
check "wg show (client): a handshake took place" \
  sh -c "wg show $dev_cli latest-handshakes | grep -F '$gw_key' | awk '{exit !(\$2 > 0)}'"
check "wg show (gateway): the client is the peer, with its VIP" \
  wg_field_has "$dev_gw" allowed-ips "$cli_key" "100.64.0.2/32"
check "the client's scripts: START, then UP for web" \
  grep -qxF "up op=UP name=web ip=100.64.0.1 allowed=10.10.0.0/24 local=100.64.0.2" "$work/laptop-scripts.txt"
check "the client's START ran before UP" sh -c "head -n1 $work/laptop-scripts.txt | grep -q '^up op=START '"
check "the gateway's UP script ran for laptop" \
  grep -qxF "up op=UP name=laptop ip=100.64.0.2 allowed=10.10.0.0/24 local=100.64.0.1" "$work/gw1-scripts.txt"

echo "# 2. ufw on the gateway: the policy's port is opened for the client, nothing else"
check "ufw status (gateway): 8080/tcp forwarded from 100.64.0.2 to 10.10.0.0/24, the one rule for it" \
  fwd_rules_are 100.64.0.2 "10.10.0.0/24 8080/tcp ALLOW FWD 100.64.0.2 on $dev_gw"
refuse "the application's port 8081 (not in the policy) stays closed to the client" app_reachable 8081
check "the gateway itself reaches 8081 (the firewall closed it, not the application)" \
  in_gw curl -sf --max-time 2 http://10.10.0.2:8081/

# ---------------------------------------------------------------------------------------------
echo "# 8. health: peers connected by handshake, probes through the tunnel, statistics, keepalives"
# Both ends pass every 5 s (ping_interval): connected within one interval of the handshake.
eventually 10 "the client marks web connected" \
  grep -qE "Peer web status changed from .* to Peer Connected" "$work/client.log"
eventually 10 "the gateway marks laptop connected" \
  grep -qE "Peer laptop status changed from .* to Peer Connected" "$work/gateway.log"
# The first "Connected" of each end within one monitor interval (5 s, 1 s of slack) of the
# first configuration of its peer, which starts the handshake at once.
check "the client's web connected within one monitor interval of its configuration" \
  connected_within "$work/client.log" "Added peer web " "Peer web status changed from .* to Peer Connected" 6
check "the gateway's laptop connected within one monitor interval of its configuration" \
  connected_within "$work/gateway.log" "Added peer laptop " \
  "Peer laptop status changed from .* to Peer Connected" 6
eventually 10 "the gateway reports it to the stand-in" \
  has "$ctl_out" "gw1: PeerStatusChanged gw1 eid-gw1 Peer Connected"
eventually 10 "the client's probe of the gateway's VIP is answered through the tunnel" \
  has "$work/client.log" "Ping Success to web 100.64.0.1 - Tx:1 Rx:1"
eventually 10 "the gateway's probe of the client's VIP is answered" \
  has "$work/gateway.log" "Ping Success to laptop 100.64.0.2 - Tx:1 Rx:1"
for log in client gateway; do
  check "the $log answers UDP probes on its WireGuard device" \
    grep -q "UdpPing Listener started on :3001" "$work/$log.log"
done
# 20,000,000 bytes from the client through the tunnel to a second address of the application's
# host, on the port the policy opens. The gateway's reports must count what the client's device
# sent it and agree with what wg show reads from the gateway's device. Reports come every 20 s
# from counters the monitor copies every 5 s.
ip -n "$ns_app" addr add 10.10.0.3/24 dev eth0
ip netns exec "$ns_app" iperf3 -s -1 -B 10.10.0.3 -p 8080 >"$work/iperf3-server.out" 2>&1 &
pids+=($!)
wait_listen "$ns_app" tcp 8080
laptop_bytes() { grep -F "gw1: Stats " "$ctl_out" | tail -n 1 | grep -oE ' laptop=[0-9]+/[0-9]+' | cut -d= -f2; }
laptop_rx_at_least() { local b; b=$(laptop_bytes); (( ${b%/*} >= $1 )); }
rx_before=$(wg show "$dev_gw" transfer | grep -F "$cli_key" | awk '{print $2}')
check "iperf3: 20 MB from the client through the tunnel" in_cli iperf3 -c 10.10.0.3 -p 8080 -n 20000000
cli_tx=$(wg show "$dev_cli" transfer | grep -F "$gw_key" | awk '{print $3}')
echo "       wg show: the gateway had $rx_before bytes from laptop before iperf3;" \
  "the client has sent it $cli_tx"
eventually 45 "a Stats report of the gateway counts what the client's device sent it ($cli_tx)" \
  laptop_rx_at_least $((cli_tx - 65536))
stats_rx=$(laptop_bytes | cut -d/ -f1)
wg_rx=$(wg show "$dev_gw" transfer | grep -F "$cli_key" | awk '{print $2}')
check "Stats: laptop's received bytes agree with wg show ($stats_rx vs $wg_rx)" \
  test $(( ${wg_rx:-0} - ${stats_rx:-0} )) -ge 0 -a $(( ${wg_rx:-0} - ${stats_rx:-0} )) -le 65536
check "Stats: one tunnel on the gateway" sh -c "grep -F 'gw1: Stats ' $ctl_out | tail -n 1 | grep -q 'num_tunnels=1 '"
eventually 60 "the client sends keepalives (statistics are off on a client)" has "$ctl_out" "laptop: Keepalive"
check "the client sends no statistics" not has "$ctl_out" "laptop: Stats"
ip -n "$ns_app" addr del 10.10.0.3/24 dev eth0

# ---------------------------------------------------------------------------------------------
echo "# 4. TerminateEnclave with a wrong eid leaves the peer"
control "notify laptop TerminateEnclave web eid-wrong"
eventually 5 "the client ignores it: enclave not connected" has "$work/client.log" \
  "Ignore TerminateEnclave Notification: web eid-wrong - Enclave not connected"
control "notify laptop TerminateEnclave nosuchservice eid-gw1"
eventually 5 "one for a service without a peer: peer not connected" has "$work/client.log" \
  "Ignore TerminateEnclave Notification: nosuchservice eid-gw1 - Peer not connected"
refuse "the client did not terminate web" has "$work/client.log" "Peer web terminated"
check "wg show (client): the gateway is still a peer" wg_has_peer "$dev_cli" "$gw_key"
check "the client still reaches the application" app_reachable 8080

echo "#    with the right eid it ends the peer, with no new request; ServiceOnline brings it back"
requests=$(count "$ctl_out" "PeerInfo web: laptop <-> gw1")
added=$(count "$work/client.log" "Added peer web ")
control "notify laptop TerminateEnclave web eid-gw1"
eventually 10 "the client ends its peer web" has "$work/client.log" "Peer web terminated. Sending message to controller..."
check "wg show (client): the gateway is no peer any more" not wg_has_peer "$dev_cli" "$gw_key"
check "the client's down script ran for web" \
  grep -qxF "down op=DOWN name=web ip=100.64.0.1 allowed=10.10.0.0/24 local=100.64.0.2" "$work/laptop-scripts.txt"
sleep 1
check "the client does not ask for the peer again by itself" \
  test "$(count "$ctl_out" "PeerInfo web: laptop <-> gw1")" -eq "$requests"
control "notify laptop ServiceOnline web"
eventually 10 "ServiceOnline: the client asks for web" has "$work/client.log" "ServiceOnline: web Send PeerInfoReq"
eventually 10 "the client configures the peer again" more_than "$work/client.log" "Added peer web " "$added"
eventually 30 "the client reaches the application again" app_reachable 8080

# ---------------------------------------------------------------------------------------------
echo "# 5. DisconnectPeersReq on the gateway ends the client's peer there"
control "disconnect-peers gw1 laptop"
eventually 10 "the gateway logs the request for the client's key" has "$work/gateway.log" \
  "Peerinfo: peers from adapter WGKey:$cli_key requested to be shut down...."
eventually 10 "the gateway terminates laptop" has "$work/gateway.log" "Peerinfo: peer laptop terminated."
check "wg show (gateway): the client is no peer any more" not wg_has_peer "$dev_gw" "$cli_key"
check "the gateway's down script ran for laptop" \
  grep -qxF "down op=DOWN name=laptop ip=100.64.0.2 allowed=10.10.0.0/24 local=100.64.0.1" "$work/gw1-scripts.txt"
eventually 10 "2. the client's ufw rules are removed with its peer" no_fwd_rules_for 100.64.0.2
check "the gateway's own ufw rule (51820/udp) stays" sh -c "ip netns exec $ns_gw ufw status | grep -q '^51820/udp'"
refuse "the client no longer reaches the application" app_reachable 8080
check "the client's peer is untouched (only the gateway was told)" wg_has_peer "$dev_cli" "$gw_key"

# ---------------------------------------------------------------------------------------------
echo "# 3. PeerOffline for the gateway peer: the client asks again and the tunnel comes back"
requests=$(count "$ctl_out" "PeerInfo web: laptop <-> gw1")
added=$(count "$work/client.log" "Added peer web ")
ended=$(count "$work/client.log" "Peer web terminated. Sending message to controller...")
downs=$(count "$work/laptop-scripts.txt" "down op=DOWN name=web ip=100.64.0.1 allowed=10.10.0.0/24 local=100.64.0.2")
control "notify laptop PeerOffline web eid-gw1"
eventually 10 "the client takes the notification" has "$work/client.log" "PeerOffline Notification: web eid-gw1"
eventually 10 "the client ends its peer web" \
  more_than "$work/client.log" "Peer web terminated. Sending message to controller..." "$ended"
check "the client's down script ran for web" more_than "$work/laptop-scripts.txt" \
  "down op=DOWN name=web ip=100.64.0.1 allowed=10.10.0.0/24 local=100.64.0.2" "$downs"
check "the client retries" has "$work/client.log" "PeerOffline: Retry PeerInfoReq for web"
eventually 10 "the stand-in gets a new PeerInfoReq and answers both ends" \
  more_than "$ctl_out" "PeerInfo web: laptop <-> gw1" "$requests"
eventually 10 "the client configures the peer again" more_than "$work/client.log" "Added peer web " "$added"
eventually 10 "wg show (gateway): the client is a peer again" wg_has_peer "$dev_gw" "$cli_key"
eventually 10 "ufw: the client's rule is back" fwd_rules_are 100.64.0.2 "10.10.0.0/24 8080/tcp ALLOW FWD 100.64.0.2 on $dev_gw"
eventually 30 "the client reaches the application again" app_reachable 8080
control "notify laptop PeerOffline web eid-wrong"
eventually 5 "a PeerOffline for another enclave is ignored" has "$work/client.log" \
  "Ignore PeerOffline Notification: web eid-wrong - Enclave not connected"

# ---------------------------------------------------------------------------------------------
echo "# 7. the controller goes away and comes back: retry, login with the previous token, tunnel rebuilt"
added=$(count "$work/client.log" "Added peer web ")
retries=$(count "$work/client.log" "Retry connection to controller after 5 seconds")
kill -TERM "$standin_pid"
wait "$standin_pid" 2>/dev/null
# Back within the daemons' first pause of 5 s: a refused connection would stop them.
need start_standin "$work/controller2.out"
eventually 15 "the client retries after 5 s" \
  more_than "$work/client.log" "Retry connection to controller after 5 seconds" "$retries"
eventually 15 "the gateway retries after 5 s" has "$work/gateway.log" "Retry connection to controller after 5 seconds"
eventually 20 "the client logs in again with the token of the previous run" \
  has "$ctl_out" "laptop logged in (role U) with its previous token"
eventually 20 "so does the gateway" has "$ctl_out" "gw1 logged in (role S) with its previous token"
eventually 30 "the restarted stand-in gives both ends their peer" has "$ctl_out" "PeerInfo web: laptop <-> gw1"
eventually 10 "the client configures the peer again" more_than "$work/client.log" "Added peer web " "$added"
check "wg show (client): the gateway is the peer" wg_has_peer "$dev_cli" "$gw_key"
check "wg show (gateway): the client is the peer" wg_has_peer "$dev_gw" "$cli_key"
eventually 30 "the client reaches the application through the rebuilt tunnel" app_reachable 8080
check "ufw: still the one rule for the client" fwd_rules_are 100.64.0.2 "10.10.0.0/24 8080/tcp ALLOW FWD 100.64.0.2 on $dev_gw"
check "both daemons are still running" kill -0 "$gw_pid" "$cli_pid"

# ---------------------------------------------------------------------------------------------
echo "# 6. DisconnectDevice: all peers end, down and shutdown scripts run, the daemon stops"
control "disconnect laptop"
ended_with 20 "the client daemon" "$cli_pid" 0
check "the client ended its peer web" \
  test "$(grep -cE 'Peer web status changed from .* to Peer Terminated' "$work/client.log")" -eq 3
check "the client logs its shutdown" has "$work/client.log" "Veltrane: Shutdown"
check "the client's scripts: DOWN for web, then SHUTDOWN, last" last_lines "$work/laptop-scripts.txt" \
  "down op=DOWN name=web ip=100.64.0.1 allowed=10.10.0.0/24 local=100.64.0.2" \
  "down op=SHUTDOWN name= ip= allowed=/ local=100.64.0.2"
refuse "the client no longer reaches the application" app_reachable 8080
control "disconnect gw1"
ended_with 20 "the gateway daemon" "$gw_pid" 0
check "the gateway's scripts: DOWN for laptop, then SHUTDOWN, last" last_lines "$work/gw1-scripts.txt" \
  "down op=DOWN name=laptop ip=100.64.0.2 allowed=10.10.0.0/24 local=100.64.0.1" \
  "down op=SHUTDOWN name= ip= allowed=/ local=100.64.0.1"
check "2. ufw: no rule for the client is left at the end" no_fwd_rules_for 100.64.0.2

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  show_logs
  exit 1
fi
echo "all end-to-end checks passed"
