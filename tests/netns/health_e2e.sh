#!/usr/bin/env bash
# The node's health warnings raised by real causes on the demo's network (a gateway, a client,
# the controller stand-in; scripts/lib/topology.sh), each read back through `veltranectl health`
# and /api/health, and cleared once the cause goes:
#
#   ip-forwarding-off       net.ipv4.ip_forward switched off in the gateway's namespace (error:
#                           health exits 2; the status page's panel in Chromium, /metrics)
#   peer-stale              the client's firewall drops the gateway's UDP: WireGuard still says
#                           "Peer Connected", the warning says nothing comes back
#   peer-send-errors        an "unreachable" route to the gateway's address on the client: every
#                           datagram the client sends toward it fails; `wg show` still reads the
#                           device's listing with its extra keys
#   path-mtu-low            the client's packets to the gateway routed through the controller's
#                           namespace, whose route onward has MTU 1300 and which answers a probe
#                           with DF with ICMP "fragmentation needed": the learnt path MTU shows in
#                           /api/peers, /metrics and explain, and the warning stands until the
#                           direct path is back
#   controller-unreachable  the stand-in killed, new connections to it dropped (a warning: exit
#                           0); systemd's STATUS= line names it; the stand-in back clears it
#   controller-login-refused  the stand-in sends the client refused parameters (an error: exit
#                           2); the next login clears it
#   ufw-port-blocked        ufw enabled in the gateway's namespace with its WireGuard port denied
#   log-file-unwritable     the client's log on a small tmpfs, filled up
#
# The nodes run with short intervals from their configuration ("health_interval",
# "warning_delay", "keepalive", "ping_interval"). Each warning is first seen only after it
# stood the warning delay ("for_secs" of /api/health), which shows the delay is respected.
#
# Usage: health_e2e.sh <veltraned> <veltrane-devcontroller> <veltranectl>. Run as root, holding
# the ufw lock (/etc/ufw is shared with the host; its files are saved and put back). Every
# namespace, process, mount and file made here is removed on exit.
set -uo pipefail
daemon=$1 standin=$2 ctl=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib/harness.sh"

readonly delay=2 # the warning delay of both nodes, seconds

demo_begin health-e2e vth
logfs=$work/logfs

cleanup() {
  stop_processes
  mountpoint -q "$logfs" && umount "$logfs"
  tear_down ""
}

abort() {
  echo "ABORT - $*"
  tail_logs 30 controller.out gateway.log gateway.out client.out notify.txt
  exit 1
}

# health RUNNER: `veltranectl health` in a node's namespace; its table in $work/health.txt and
# its exit status in $work/health.status.
health() {
  $1 "$ctl" health >"$work/health.txt" 2>"$work/health.err"
  echo $? >"$work/health.status"
}
# health_is RUNNER STATUS [CODE]: health exits with STATUS and, with CODE, lists it; without,
# lists no warning of error or warning level.
health_is() {
  health "$1"
  cat "$work/health.txt"
  [[ $(cat "$work/health.status") == "$2" ]] || return 1
  if [[ -n ${3:-} ]]; then
    grep -qE "^[a-z]+ +$3( |$)" "$work/health.txt"
  else
    ! grep -qE "^(error|warning) " "$work/health.txt"
  fi
}
# api_health RUNNER: /api/health of the node, kept in $work/health.json.
api_health() { $1 curl -sf --max-time 5 http://localhost:8088/api/health >"$work/health.json"; }
# warning_field RUNNER CODE EXPRESSION: a Python expression over the warning CODE (as w) in
# /api/health, printed.
warning_field() {
  api_health "$1" || return 1
  /usr/bin/python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))
w = [x for x in j["warnings"] if x["code"] == sys.argv[2]]
print(eval(sys.argv[3], {"w": w[0], "j": j}) if w else "absent")' "$work/health.json" "$2" "$3"
}
# first_seen_after_delay RUNNER CODE: the first time the warning shows in /api/health, it has
# stood at least the configured delay.
first_seen_after_delay() {
  local age
  age=$(warning_field "$1" "$2" 'w["for_secs"]') || return 1
  [[ $age == absent ]] && return 1
  echo "$2 first seen after ${age}s" >"$work/$2.first"
  return 0
}
delay_was_respected() { # CODE
  local age
  age=$(grep -oE '[0-9]+s$' "$work/$1.first" | tr -d s)
  echo "first seen after ${age}s, delay ${delay}s"
  ((age >= delay))
}
# standin_down: the stand-in killed, new connections to it dropped rather than refused (a
# refused connection ends the daemons by design). standin_up OUTPUT: started again, listening
# before the connections may pass again; $ctl_out is its new output.
drop_controller=(OUTPUT -p tcp -d 10.99.0.1 --dport 8443 --syn -j DROP)
standin_down() {
  need in_cli iptables -I "${drop_controller[@]}"
  need in_gw iptables -I "${drop_controller[@]}"
  kill -TERM "$standin_pid"
  wait "$standin_pid" 2>/dev/null
}
standin_up() {
  launch_standin "$1" --token-file "$work/tokens" || return 1
  ctl_out=$1
  in_cli iptables -D "${drop_controller[@]}" && in_gw iptables -D "${drop_controller[@]}"
}
gauge() { # RUNNER CODE: the value of veltrane_health_warnings{code=CODE}
  $1 curl -sf --max-time 5 http://localhost:8088/metrics | /usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
f = {m.name: m for m in text_string_to_metric_families(sys.stdin.read())}
print(int([s.value for s in f["veltrane_health_warnings"].samples if s.labels["code"] == sys.argv[1]][0]))' "$2"
}

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, iptables, ufw, mounts)"; exit 1; }
command -v ufw >/dev/null || { echo "ufw is not installed"; exit 1; }
command -v iptables >/dev/null || { echo "iptables is not installed"; exit 1; }

# ---------------------------------------------------------------------------------------------
# Set-up: the network, the application, the stand-in, both nodes with short health intervals;
# the client's log on its own small file system and the client under a systemd stand-in.
set_up() {
  vt_topology_up || return 1
  mkdir -p "$work/www" "$work/state" "$logfs" && echo "hello" >"$work/www/index.html"
  mount -t tmpfs -o size=4m tmpfs "$logfs" || return 1
  vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
  pids+=($!)
  local gw_pass cli_pass
  gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
  vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
  mkfifo "$work/control"
  exec 3<>"$work/control"
  ctl_out=$work/controller.out
  launch_standin "$ctl_out" --token-file "$work/tokens" || return 1
  vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.base"
  vt_node_config laptop "$cli_pass" U "$dev_cli" "$logfs/client.log" "$work/ca.pem" >"$work/laptop.base"
  local node
  for node in gw1 laptop; do
    /usr/bin/python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))
c["client"]["ping_interval"] = 2
c["client"]["health_interval"] = 1
c["client"]["warning_delay"] = int(sys.argv[3])
c["wireguard"]["keepalive"] = 3
json.dump(c, open(sys.argv[2], "w"), indent=4)' "$work/$node.base" "$work/$node.json" "$delay" || return 1
  done
  run_node "$ns_gw" "$work/gw1.json" STATE_DIRECTORY="$work/state" >"$work/gateway.out" 2>&1 &
  pids+=($!)
  gw_pid=$!
  eventually 30 "gw1 logs in" has "$ctl_out" "gw1 reported itself" || return 1
  /usr/bin/python3 "$here/notify_listener.py" "$work/notify.sock" "$work/notify.txt" &
  pids+=($!)
  eventually 5 "the systemd stand-in listens" has "$work/notify.txt" "LISTENING" || return 1
  run_node "$ns_cli" "$work/laptop.json" STATE_DIRECTORY="$work/state-cli" NOTIFY_SOCKET="$work/notify.sock" \
    >"$work/client.out" 2>&1 &
  pids+=($!)
  cli_pid=$!
  eventually 30 "laptop logs in" has "$ctl_out" "laptop reported itself" || return 1
  eventually 40 "the client reaches the application through the tunnel" app_reachable
}

echo "# a gateway and a client with a working tunnel"
need set_up
eventually 10 "veltranectl health (client): healthy, status 0" health_is in_cli 0
check "veltranectl health (gateway): healthy, status 0" health_is in_gw 0
check "/api/health (gateway): nothing worse than info" \
  sh -c "ip netns exec $ns_gw curl -sf http://localhost:8088/api/health | grep -qE '\"worst\":\"(info)?\"'"
check "the status page's panel (gateway) in Chromium: no warnings" in_gw /usr/bin/python3 "$here/health_panel.py" 8088 -

# ---------------------------------------------------------------------------------------------
echo "# ip-forwarding-off: forwarding switched off on the gateway"
need in_gw sysctl -qw net.ipv4.ip_forward=0
eventually 20 "/api/health (gateway) shows ip-forwarding-off" first_seen_after_delay in_gw ip-forwarding-off
check "... only after it stood the warning delay" delay_was_respected ip-forwarding-off
check "... an error that cuts connectivity" \
  test "$(warning_field in_gw ip-forwarding-off '(w["severity"], w["cuts_connectivity"], j["worst"])')" == \
  "('error', True, 'error')"
check "veltranectl health (gateway) lists it and exits with status 2" health_is in_gw 2 ip-forwarding-off
check "/metrics parses; the gauge for ip-forwarding-off is 1" test "$(gauge in_gw ip-forwarding-off)" == 1
check "the status page's panel (gateway) in Chromium lists it as an error" \
  in_gw /usr/bin/python3 "$here/health_panel.py" 8088 ip-forwarding-off error
check "the gateway logs when it began" has "$work/gateway.log" "Health warning began: ip-forwarding-off (error)"
need in_gw sysctl -qw net.ipv4.ip_forward=1
eventually 20 "forwarding back on: veltranectl health (gateway) exits 0 again" health_is in_gw 0
check "the gauge is back to 0" test "$(gauge in_gw ip-forwarding-off)" == 0
check "the gateway logs that it cleared" has "$work/gateway.log" "Health warning cleared: ip-forwarding-off"

# ---------------------------------------------------------------------------------------------
echo "# peer-stale: the client's firewall drops what the gateway sends"
drop_gateway_udp=(INPUT -p udp -s 10.99.0.2 --sport 51820 -j DROP)
need in_cli iptables -I "${drop_gateway_udp[@]}"
# keepalive 3 s + the 15 s WireGuard waits for an answer, then the monitor pass and the delay.
eventually 60 "/api/health (client) shows peer-stale for web" first_seen_after_delay in_cli peer-stale
check "... only after it stood the warning delay" delay_was_respected peer-stale
check "... about the peer web, at warning level" \
  test "$(warning_field in_cli peer-stale '(w["subject"], w["severity"])')" == "('web', 'warning')"
check "veltranectl health (client) lists it; a warning leaves status 0" health_is in_cli 0 peer-stale
check "meanwhile veltranectl peers still says web is connected" \
  sh -c "ip netns exec $ns_cli $ctl peers | grep -q '\"status\": \"Peer Connected\"'"
need in_cli iptables -D "${drop_gateway_udp[@]}"
eventually 30 "the gateway's packets come through again: peer-stale clears" \
  sh -c "! ip netns exec $ns_cli $ctl health | grep -q peer-stale"
check "the client logs that it cleared" has "$logfs/client.log" "Health warning cleared: peer-stale[web]"

# ---------------------------------------------------------------------------------------------
echo "# peer-send-errors: no route from the client to the gateway's address"
need in_cli ip route add unreachable 10.99.0.2/32
eventually 30 "/api/health (client) shows peer-send-errors for web" first_seen_after_delay in_cli peer-send-errors
check "... only after it stood the warning delay" delay_was_respected peer-send-errors
check "... about the peer web, at warning level, naming its endpoint" \
  test "$(warning_field in_cli peer-send-errors '(w["subject"], w["severity"], "to its endpoint 10.99.0.2:51820" in w["text"])')" == \
  "('web', 'warning', True)"
check "veltranectl health (client) lists it; a warning leaves status 0" health_is in_cli 0 peer-send-errors
check "the device's log (standard error) says why" has "$work/client.out" "Failed to send to 10.99.0.2:51820"
lists_send_failures() {
  uapi_get "$ns_cli" "$dev_cli" | grep -E '^(send_failures|path_mtu)='
  uapi_get "$ns_cli" "$dev_cli" | grep -qE '^send_failures=[1-9]'
}
check "the device lists the peer's failed sends (send_failures)" lists_send_failures
wg_reads_it() { wg show "$dev_cli" && wg show "$dev_cli" | grep -q '^peer: '; }
check "wg show still reads the listing with our extra keys" wg_reads_it
need in_cli ip route del unreachable 10.99.0.2/32
eventually 30 "the route is back: peer-send-errors clears" sh -c "! ip netns exec $ns_cli $ctl health | grep -q peer-send-errors"
check "the client logs that it cleared" has "$logfs/client.log" "Health warning cleared: peer-send-errors[web]"

# ---------------------------------------------------------------------------------------------
echo "# path-mtu-low: the client's datagrams to the gateway cross a hop with MTU 1300"
# (Before ufw goes on in the gateway's namespace: its forward policy would stop the traffic to
# the application, which this part checks still passes.)
# The controller's namespace forwards them, onward through a route of MTU 1300, and answers a
# datagram with DF that does not fit with ICMP "fragmentation needed" (the device's probe; its
# tunnel packets carry no DF and are fragmented there).
path_mtu_of_web() { # the "path_mtu" of web in /api/peers (client), or "absent"
  in_cli curl -sf --max-time 5 http://localhost:8088/api/peers | /usr/bin/python3 -c '
import json, sys
print([p.get("path_mtu", "absent") for p in json.load(sys.stdin) if p["name"] == "web"][0])'
}
path_mtu_is() { [[ $(path_mtu_of_web) == "$1" ]]; }
path_mtu_gauge() { # veltrane_peer_path_mtu_bytes of web (client)
  in_cli curl -sf --max-time 5 http://localhost:8088/metrics | /usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
f = {m.name: m for m in text_string_to_metric_families(sys.stdin.read())}
print(int([s.value for s in f["veltrane_peer_path_mtu_bytes"].samples if s.labels["name"] == "web"][0]))'
}
# Full-size tunnel packets, so that the device's probe is as large as what it sends.
big_packets() { in_cli ping -q -c 3 -i 0.3 -W 1 -s 1392 10.10.0.2 >/dev/null 2>&1; return 0; }
learnt() { big_packets; path_mtu_is "$1"; }
eventually 20 "the direct path: web's path MTU is 1500 in /api/peers" learnt 1500
need ip netns exec "$ns_ctl" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=0 \
  net.ipv4.conf.eth0.send_redirects=0
need ip -n "$ns_ctl" route add 10.99.0.2/32 dev eth0 mtu 1300
need in_cli ip route add 10.99.0.2/32 via 10.99.0.1
eventually 20 "after a round of full-size packets, /api/peers shows path_mtu 1300 for web" learnt 1300
check "/metrics parses; veltrane_peer_path_mtu_bytes of web is 1300" test "$(path_mtu_gauge)" == 1300
check "veltranectl explain shows the learnt path MTU" \
  sh -c "ip netns exec $ns_cli $ctl explain 10.10.0.2 8080/tcp | grep -qE '^ +path-mtu +1300 bytes\$'"
eventually 20 "/api/health (client) shows path-mtu-low for web" first_seen_after_delay in_cli path-mtu-low
check "... only after it stood the warning delay" delay_was_respected path-mtu-low
check "... about the peer web, at warning level, saying what the tunnel needs" \
  test "$(warning_field in_cli path-mtu-low '(w["subject"], w["severity"], "is 1300 bytes, below the 1480 bytes a 1420-byte" in w["text"])')" == \
  "('web', 'warning', True)"
check "veltranectl health (client) lists it; status 0" health_is in_cli 0 path-mtu-low
eventually 15 "the application is still reachable through the small path" app_reachable
need in_cli ip route del 10.99.0.2/32 via 10.99.0.1
need ip -n "$ns_ctl" route del 10.99.0.2/32
eventually 20 "the direct path is back: path_mtu 1500 again" learnt 1500
eventually 20 "path-mtu-low clears" sh -c "! ip netns exec $ns_cli $ctl health | grep -q path-mtu-low"
check "the client logs that it cleared" has "$logfs/client.log" "Health warning cleared: path-mtu-low[web]"

# ---------------------------------------------------------------------------------------------
echo "# controller-unreachable: the stand-in killed, new connections to it dropped"
standin_down
eventually 20 "/api/health (client) shows controller-unreachable" first_seen_after_delay in_cli controller-unreachable
check "... only after it stood the warning delay" delay_was_respected controller-unreachable
check "... saying which controller and when it tries next" \
  sh -c "ip netns exec $ns_cli $ctl health | grep -E 'controller 10\.99\.0\.1:8443 unreachable since [0-9:]+ UTC .*next attempt at [0-9:]+ UTC'"
check "veltranectl health (client): a warning, status 0" health_is in_cli 0 controller-unreachable
eventually 10 "systemd's STATUS= line names it" grep -q "^STATUS=.*; warning controller-unreachable: controller 10.99.0.1:8443" \
  "$work/notify.txt"
need standin_up "$work/controller2.out"
eventually 60 "the client logs in to the stand-in again" has "$ctl_out" "laptop logged in"
eventually 20 "controller-unreachable clears (client)" sh -c "! ip netns exec $ns_cli $ctl health | grep -q controller-unreachable"
plain_status_again() { grep '^STATUS=' "$work/notify.txt" | tail -n 1 | grep -x 'STATUS=[A-Za-z ]*'; }
eventually 10 "systemd's STATUS= line is the plain status again" plain_status_again

# ---------------------------------------------------------------------------------------------
echo "# controller-login-refused: the controller answers the client with refused parameters"
# After the client's own parameters of this login, which would clear it again.
need eventually 30 "the client reported itself and has its parameters" has "$ctl_out" "laptop reported itself"
need control 'send laptop {"cmd": "ClientParams", "msgid": "MSG-refused", "status": 5, "text": "Login failed"}'
eventually 10 "/api/health (client) shows controller-login-refused" \
  first_seen_after_delay in_cli controller-login-refused
check "... only after it stood the warning delay" delay_was_respected controller-login-refused
check "veltranectl health (client): an error, status 2" health_is in_cli 2 controller-login-refused
check "... saying what the controller said" \
  sh -c "ip netns exec $ns_cli $ctl health | grep -F 'the controller refused the node: Login failed (status 5)'"
# The next login clears it.
standin_down
need standin_up "$work/controller3.out"
eventually 60 "the client logs in again" has "$ctl_out" "laptop logged in"
eventually 20 "controller-login-refused clears at the login" \
  sh -c "! ip netns exec $ns_cli $ctl health | grep -q controller-login-refused"

# ---------------------------------------------------------------------------------------------
echo "# ufw-port-blocked: ufw on the gateway denies its WireGuard port"
save_ufw_files
need check "ufw enabled in the gateway's namespace" in_gw ufw --force enable
need check "the WireGuard port denied" in_gw ufw deny 51820/udp
eventually 30 "veltranectl health (gateway) lists ufw-port-blocked, status 2" health_is in_gw 2 ufw-port-blocked
check "/api/health (gateway): an error about udp port 51820" \
  test "$(warning_field in_gw ufw-port-blocked '(w["severity"], "udp port 51820" in w["text"])')" == "('error', True)"
need check "the deny rule removed" in_gw ufw delete deny 51820/udp
need check "the port allowed" in_gw ufw allow 51820/udp
eventually 30 "ufw-port-blocked clears (gateway)" sh -c "! ip netns exec $ns_gw $ctl health | grep -q ufw-port-blocked"

# ---------------------------------------------------------------------------------------------
echo "# log-file-unwritable: the client's log file system full"
dd if=/dev/zero of="$logfs/filler" bs=64k >/dev/null 2>&1 # stops at ENOSPC
# A log line must be tried: a change of level logs one. The file's last page may still have
# room after the file system is full, so each try writes a long line (an unknown level name is
# logged and changes nothing) and the page fills within a few tries.
long_level=$(printf 'x%.0s' {1..1500})
write_a_log_line() { in_cli "$ctl" set "log=$long_level" >/dev/null; }
log_warning_shows() { write_a_log_line && health_is in_cli 2 log-file-unwritable; }
eventually 20 "veltranectl health (client) lists log-file-unwritable, status 2" log_warning_shows
check "/api/health (client) says why" \
  test "$(warning_field in_cli log-file-unwritable '"No space left on device" in w["text"]')" == True
rm -f "$logfs/filler"
log_warning_cleared() { write_a_log_line && ! in_cli "$ctl" health | grep -q log-file-unwritable; }
eventually 20 "room again: log-file-unwritable clears" log_warning_cleared

echo
check "both daemons are still running" kill -0 "$gw_pid" "$cli_pid"
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  tail_logs 20 gateway.out client.out
  exit 1
fi
echo "all health end-to-end checks passed"
