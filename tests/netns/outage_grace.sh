#!/usr/bin/env bash
# A controller outage on the demo's network (scripts/lib/topology.sh), with both daemons given
# "controller_outage_grace": 300 and ufw enabled in the gateway's namespace:
#
#   1. The stand-in is killed and its port refuses for $OUTAGE seconds (20 unless set; the
#      daemons' pauses after a lost connection are 5, 10, 20 s, so 20 s already means two
#      refused dials): the client keeps fetching from the application with no gap over 1 s,
#      both say "Controller unreachable since ...; running on the last policy until ..." (status
#      API, /metrics); the stand-in returns, both log in again, and the gateway has exactly the
#      rules and peers it had before.
#   2. Again, and the client daemon is restarted during the outage: its tunnel is back from the
#      saved state within 5 s of its start; at the next login the controller's state replaces
#      it, with nothing duplicated.
#   3. A grace of 10 s on the client: the stand-in goes, and when the grace runs out the client
#      ends its peer and runs its shutdown script once, not before its time.
#   4. The saved state of another node, the stand-in still away: one error line, no tunnel, and
#      the daemon stops at the refusal as without a grace.
#
# Usage: outage_grace.sh <veltraned> <veltrane-devcontroller>. Run as root, under the ufw lock
# (/etc/ufw is shared by every namespace): its files are saved first and put back.
# KEEP_LOGS=DIR copies the logs to DIR at the end.
set -uo pipefail
daemon=$1
standin=$2
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/lib/harness.sh"

OUTAGE=${OUTAGE:-20}
demo_begin grace vto
state=$work/state
cleanup() {
  [[ -n ${fetcher:-} ]] && kill "$fetcher" 2>/dev/null
  tear_down "${KEEP_LOGS:-}" out log txt
}
app_reachable() { in_cli curl -sf --max-time 1 "http://10.10.0.2:8080/"; }
fwd_rules_for() { in_gw ufw status | tr -s ' ' | sed 's/ *$//' | grep -E " FWD $(sed 's/\./\\./g' <<<"$1")\$"; }
gateway_view() { fwd_rules_for 100.64.0.2; wg show "$dev_gw" allowed-ips; } # rules and peers
api() { ip netns exec "$1" curl -sf --max-time 2 "http://127.0.0.1:8088$2"; } # NAMESPACE PATH

start_standin() { # output file
  ctl_out=$1
  launch_standin "$ctl_out" --token-file "$work/tokens"
}
kill_standin() {
  kill -KILL "$standin_pid"
  wait "$standin_pid" 2>/dev/null
}
start_daemon() { # namespace, node name, output name
  run_node "$1" "$work/$2.json" STATE_DIRECTORY="$state" >"$work/$3.out" 2>&1 &
  pids+=($!)
}
stop() { # pid: SIGTERM and wait
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.2; done
  wait "$1" 2>/dev/null
}
write_script() { # file, label, record
  cat >"$1" <<SCRIPT
#!/bin/bash
echo "$2 op=\$VT_OP name=\${VT_REMOTE_NAME:-}" >>"$3"
SCRIPT
  chmod 755 "$1"
}
# The client fetches from the application every 0.2 s, from one shell in its namespace; one
# line per try: "<epoch> ok|fail".
start_fetching() {
  : >"$work/fetch.txt"
  ip netns exec "$ns_cli" bash -c 'while :; do
    t=$(date +%s.%N)
    if curl -sf --max-time 1 -o /dev/null http://10.10.0.2:8080/; then echo "$t ok"; else echo "$t fail"; fi
    sleep 0.2
  done' >>"$work/fetch.txt" 2>/dev/null &
  fetcher=$!
}
stop_fetching() {
  kill "$fetcher" 2>/dev/null
  wait "$fetcher" 2>/dev/null
  fetcher=""
}
# The longest time between two successful fetches, and the number of tries.
longest_gap() { awk '$2 == "ok" { if (last) { g = $1 - last; if (g > max) max = g } last = $1 } END { printf "%.2f s over %d tries\n", max, NR }' "$work/fetch.txt"; }
gap_at_most() { awk -v l="$1" '$2 == "ok" { if (last && $1 - last > l) bad = 1; last = $1 } END { exit bad }' "$work/fetch.txt"; }

# grace_network_up: the demo's network, the application, ufw on the gateway, the stand-in and
# both daemons with a grace of 300 s, up to a working tunnel.
grace_network_up() {
  vt_topology_up || abort "building the namespaces"
  mkdir -p "$work/www" && echo "hello from the application" >"$work/www/index.html"
  vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
  pids+=($!)
  need eventually 10 "the application serves" in_gw curl -sf --max-time 1 http://10.10.0.2:8080/
  save_ufw_files
  in_gw ufw --force enable >/dev/null || abort "ufw enable in the gateway's namespace"
  in_gw ufw allow 51820/udp >/dev/null || abort "ufw allow 51820/udp"

  gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
  vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
  mkfifo "$work/control"
  exec 3<>"$work/control"
  need start_standin "$work/controller.out"
  for node in gw1 laptop; do write_script "$work/$node-script.sh" "$node" "$work/$node-scripts.txt"; done
  vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" \
    "$work/gw1-script.sh" "$work/gw1-script.sh" >"$work/gw1.json"
  vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" \
    "$work/laptop-script.sh" "$work/laptop-script.sh" >"$work/laptop.json"
  sed -i 's/"ping_interval": 5,/"ping_interval": 5, "controller_outage_grace": 300,/' "$work/gw1.json" "$work/laptop.json"
  start_daemon "$ns_gw" gw1 gateway
  gw_pid=${pids[-1]}
  need eventually 30 "the gateway logs in" has "$ctl_out" "gw1 reported itself"
  start_daemon "$ns_cli" laptop client
  cli_pid=${pids[-1]}
  need eventually 30 "the client logs in" has "$ctl_out" "laptop reported itself"
  need eventually 30 "the client reaches the application through the tunnel" app_reachable
  need eventually 10 "the client's saved state is written" test -s "$state/node-state-$dev_cli.json"
}

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, ufw)"; exit 1; }
command -v ufw >/dev/null || { echo "ufw is not installed"; exit 1; }
grace_network_up
cli_state=$state/node-state-$dev_cli.json
check "the saved state is root's, mode 0600" test "$(stat -c '%U %a' "$cli_state")" == "root 600"
check "the gateway's saved state names the client's peer" grep -q '"name": "laptop"' "$state/node-state-$dev_gw.json"

# ---------------------------------------------------------------------------------------------
echo "# 1. the stand-in is killed and refuses for $OUTAGE s: the tunnel carries on"
before=$(gateway_view)
start_fetching
kill_standin
down_at=$SECONDS
eventually 20 "the client holds on after a refused dial" has "$work/client.log" "Controller unreachable since"
eventually 20 "so does the gateway" has "$work/gateway.log" "Controller unreachable since"
check "the client's status says so" sh -c "ip netns exec $ns_cli curl -sf http://127.0.0.1:8088/api/status | grep -q 'running on the last policy until'"
check "/metrics: the grace's time left" sh -c "ip netns exec $ns_cli curl -sf http://127.0.0.1:8088/metrics | grep -qE '^veltrane_controller_outage_grace_seconds_left (2[0-9][0-9]|300)\$'"
check "the client ended no peer" not has "$work/client.log" "to Peer Terminated"
sleep $((OUTAGE - (SECONDS - down_at) > 0 ? OUTAGE - (SECONDS - down_at) : 0)) # the outage itself
check "both daemons still run" kill -0 "$gw_pid" "$cli_pid"
need start_standin "$work/controller2.out"
eventually 60 "the client logs in again" has "$ctl_out" "laptop logged in (role U) with its previous token"
eventually 60 "the gateway logs in again" has "$ctl_out" "gw1 logged in (role S) with its previous token"
eventually 30 "the stand-in gives both ends their peer" has "$ctl_out" "PeerInfo web: laptop <-> gw1"
eventually 10 "the client is Logged In" sh -c "ip netns exec $ns_cli curl -sf http://127.0.0.1:8088/api/status | grep -q '\"Logged In\"'"
sleep 1 # one more second of fetching after the login
stop_fetching
echo "       longest gap between fetches: $(longest_gap)"
check "no fetch failed" not grep -q ' fail$' "$work/fetch.txt"
check "no gap over 1 s in the client's fetches" gap_at_most 1.0
check "the fetches ran through the whole outage" test "$(grep -c ' ok$' "$work/fetch.txt")" -gt "$OUTAGE"
eventually 10 "the gateway has exactly the rules and peers it had before" test "$(gateway_view)" == "$before"
check "one peer on the client" test "$(wg show "$dev_cli" peers | wc -l)" -eq 1
check "no shutdown script ran" not grep -q "op=SHUTDOWN" "$work/laptop-scripts.txt" "$work/gw1-scripts.txt"

# ---------------------------------------------------------------------------------------------
echo "# 2. the client daemon restarts during an outage: its tunnel comes back from the saved state"
kill_standin
eventually 20 "the client holds on" sh -c "test \$(grep -c 'Controller unreachable since' $work/client.log) -ge 2"
stop "$cli_pid"
check "the saved state stays" test -s "$cli_state"
started=$(date +%s.%N)
start_daemon "$ns_cli" laptop client2
cli_pid=${pids[-1]}
eventually 10 "the client reaches the application again" app_reachable
back=$(date +%s.%N)
echo "       the tunnel was back $(awk -v a="$started" -v b="$back" 'BEGIN { printf "%.1f", b - a }') s after the start"
check "within 5 s of its start" awk -v a="$started" -v b="$back" 'BEGIN { exit !(b - a <= 5) }'
check "from the saved state" has "$work/client.log" "starting from the saved node state"
check "the client logged nothing about a bad saved state" not has "$work/client.log" "Saved node state"
peer_infos=$(count "$work/client.log" "RCVD PeerInfo")
need start_standin "$work/controller3.out"
eventually 60 "the restarted client logs in" has "$ctl_out" "laptop logged in (role U)"
# The controller's own peer is configured and removed before its peer information comes.
eventually 30 "the controller's peer information reaches it" \
  sh -c "test \$(grep -cF 'RCVD PeerInfo' $work/client.log) -gt $peer_infos"
check "nothing duplicated: one peer on the client" test "$(wg show "$dev_cli" peers | wc -l)" -eq 1
check "one route to the application" test "$(ip -n "$ns_cli" route show 10.10.0.0/24 | wc -l)" -eq 1
check "the gateway still has exactly its rules and peers" test "$(gateway_view)" == "$before"
check "the client reaches the application" app_reachable

# ---------------------------------------------------------------------------------------------
echo "# 3. a grace of 10 s runs out: every peer ended, the shutdown script once"
stop "$cli_pid"
sed -i 's/"controller_outage_grace": 300/"controller_outage_grace": 10/' "$work/laptop.json"
start_daemon "$ns_cli" laptop client3
cli_pid=${pids[-1]}
eventually 30 "the client logs in" sh -c "test \$(grep -c 'laptop logged in' $ctl_out) -ge 2"
need eventually 30 "the client reaches the application" app_reachable
shutdowns=$(grep -c "laptop op=SHUTDOWN" "$work/laptop-scripts.txt")
kill_standin
eventually 40 "the grace runs out" has "$work/client.log" "the grace on the last policy ran out at"
eventually 10 "the client daemon stops" not kill -0 "$cli_pid"
# "<date> <time> ERROR: Controller unreachable since S: the grace ... ran out at U; ending all peers"
ran_out=$(grep -m1 "the grace on the last policy ran out at" "$work/client.log")
since=$(date -d "$(sed -E 's/.* since ([0-9-]+ [0-9:]+ [A-Z]+): .*/\1/' <<<"$ran_out")" +%s)
until=$(date -d "$(sed -E 's/.* ran out at ([0-9-]+ [0-9:]+ [A-Z]+);.*/\1/' <<<"$ran_out")" +%s)
ended=$(date -d "$(awk '{print $1" "$2}' <<<"$ran_out" | tr / -)" +%s.%N)
check "the grace ends 10 s after the controller was last heard" test $((until - since)) -eq 10
check "the peers are ended at that time, not before ($(awk -v e="$ended" -v u="$until" 'BEGIN { printf "%+.2f", e - u }') s)" \
  awk -v e="$ended" -v u="$until" 'BEGIN { exit !(e >= u && e - u <= 2) }'
check "the client ended its peer" has "$work/client.log" "Peer web status changed from Peer Connected to Peer Terminated"
check "the shutdown script ran once" test "$(grep -c "laptop op=SHUTDOWN" "$work/laptop-scripts.txt")" -eq $((shutdowns + 1))
check "no WireGuard peer is left on the client" test -z "$(wg show "$dev_cli" peers 2>/dev/null)"

# ---------------------------------------------------------------------------------------------
echo "# 4. the saved state of another node: ignored with one line, no tunnel"
sed -i 's/"controller_outage_grace": 10/"controller_outage_grace": 300/' "$work/laptop.json"
need check "a saved state is left" test -s "$cli_state"
sed -i 's/"node_name": "laptop"/"node_name": "laptop2"/' "$cli_state"
: >"$work/client.log"
start_daemon "$ns_cli" laptop client4
cli_pid=${pids[-1]}
eventually 20 "the daemon stops at the refusal, as without a grace" not kill -0 "$cli_pid"
check "one line says why" test "$(grep -c 'ERROR: Saved node state .* ignored: it is the state of node "laptop2", not of "laptop"' "$work/client.log")" -eq 1
check "no other error about it" test "$(grep -c 'Saved node state' "$work/client.log")" -eq 1
check "no peer was started" not has "$work/client.log" "started from the saved node state"
refuse "no tunnel" app_reachable

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  tail_logs 40 controller.out gateway.log client.log client2.out
  exit 1
fi
echo "all outage grace checks passed"
