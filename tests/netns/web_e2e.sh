#!/usr/bin/env bash
# The operator's view of a live node: a gateway and a client on the demo's network
# (scripts/lib/topology.sh) with the controller stand-in, each daemon serving its loopback API
# on port 8088 inside its own namespace. Once the tunnel carries traffic:
#
#   veltranectl status / peers show the node and its peer with live byte counters; set changes
#   the log level; /metrics parses with Prometheus' own parser; cross-site and rebound requests
#   get 403 and leave the node connected; a headless Chromium shows the three pages (the peers
#   page is saved as a screenshot); veltranectl disconnect stops the daemon with status 0, after
#   which veltranectl fails with status 1.
#
# Usage: web_e2e.sh <veltraned> <veltrane-devcontroller> <veltranectl> [screenshot.png].
# Run as root. Every namespace, process and file made here is removed on exit.
set -uo pipefail
daemon=$1 standin=$2 ctl=$3 screenshot=${4:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib/harness.sh"
demo_begin web-e2e vtw
# ctl_ok NAMESPACE-RUNNER OUTFILE ARGS...: veltranectl succeeds, its output kept in OUTFILE.
ctl_ok() {
  local runner=$1 out=$2
  shift 2
  $runner "$ctl" "$@" >"$out" 2>"$out.err"
}
# json_get FILE EXPRESSION: evaluates a Python expression over the JSON in FILE (as j).
json_get() { /usr/bin/python3 -c "import json,sys; j=json.load(open(sys.argv[1])); print($2)" "$1"; }
# http_status NAMESPACE-RUNNER URL CURL-ARGS...: the HTTP status of one GET.
http_status() {
  local runner=$1 url=$2
  shift 2
  $runner curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" "$url"
}

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices)"; exit 1; }

echo "# a gateway and a client with a working tunnel"
vt_topology_up || abort "building the namespaces"
mkdir -p "$work/www" && echo "hello" >"$work/www/index.html"
vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
pids+=($!)
gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
mkfifo "$work/control"
exec 3<>"$work/control"
need launch_standin "$work/controller.out"
vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.json"
vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" >"$work/laptop.json"
for node in gw1:gateway:$ns_gw laptop:client:$ns_cli; do
  IFS=: read -r name out ns <<<"$node"
  run_node "$ns" "$work/$name.json" >"$work/$out.out" 2>&1 &
  pids+=($!)
  [[ $name == gw1 ]] && gw_pid=$! || cli_pid=$!
  need eventually 30 "$name logs in" has "$work/controller.out" "$name reported itself"
done
need eventually 40 "the client reaches the application through the tunnel" app_reachable
check "the client logs the start of its web server" has "$work/client.log" "Starting web server on localhost:8088"

echo "# veltranectl status and peers"
need check "veltranectl status (client)" ctl_ok in_cli "$work/status.json" status
check "status: name, Client role, Logged In, virtual IP" \
  test "$(json_get "$work/status.json" '(j["name"], j["role"], j["state"], j["virtual_ip"])')" == \
  "('laptop', 'Client', 'Logged In', '100.64.0.2')"
check "status: printed with four-space indentation and an empty last line" \
  sh -c "grep -q '^    \"name\": \"laptop\",\$' $work/status.json && tail -c 2 $work/status.json | od -c | grep -q '\\\\n  \\\\n'"
check "status: the node's own WireGuard key" test "$(json_get "$work/status.json" 'j["public_key"]')" == \
  "$(wg show "$dev_cli" public-key)"
need check "veltranectl peers (client)" ctl_ok in_cli "$work/peers1.json" peers
check "peers: the gateway's peer web, with its enclave and WireGuard key" \
  test "$(json_get "$work/peers1.json" '(j[0]["name"], j[0]["enclaveId"], j[0]["public_key"])')" == \
  "('web', 'eid-gw1', '$(wg show "$dev_gw" public-key)')"
for _ in 1 2 3; do app_reachable >/dev/null; done
ctl_ok in_cli "$work/peers2.json" peers
check "peers: the byte counters are live (rx grows with traffic)" test \
  "$(json_get "$work/peers2.json" 'j[0]["rx_bytes"]')" -gt "$(json_get "$work/peers1.json" 'j[0]["rx_bytes"]')"
check "veltranectl peers (gateway) lists laptop" \
  sh -c "ip netns exec $ns_gw $ctl peers | grep -q '\"name\": \"laptop\"'"

echo "# veltranectl set"
# A refused request is logged at debug level: it shows which level is in force.
refuse() {
  http_status in_cli "http://localhost:8088/api/status?probe=$1" -H 'Sec-Fetch-Site: cross-site' >/dev/null
}
refused_logged() {
  refuse "$1"
  until_ok has "$work/client.log" "DEBUG: Web request for /api/status?probe=$1 refused"
}
# A line that is not written cannot be waited for: the log is read a moment after the request.
refused_not_logged() {
  refuse "$1"
  sleep 0.3
  ! has "$work/client.log" "DEBUG: Web request for /api/status?probe=$1 refused"
}
check "at level info a refused request is not logged" refused_not_logged 1
check "set log=debug" ctl_ok in_cli /dev/null set log=debug
check "at level debug it is" refused_logged 2
check "set log=verbose" ctl_ok in_cli /dev/null set log=verbose
check "the change is logged" has "$work/client.log" "INFO: Set log=verbose"
check "set log=info" ctl_ok in_cli /dev/null set log=info
check "back at level info" refused_not_logged 3

echo "# /metrics"
in_cli curl -sf --max-time 5 http://localhost:8088/metrics >"$work/metrics.txt"
check "/metrics parses, with the peer web labelled and counted" /usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
f = {m.name: m for m in text_string_to_metric_families(open(sys.argv[1]).read())}
rx = [s for s in f["veltrane_peer_received_bytes"].samples if s.labels["name"] == "web"]
assert rx and rx[0].value > 0 and rx[0].labels["enclave_id"] == "eid-gw1", rx
assert f["veltrane_tunnels"].samples[0].value == 1
assert [s.labels["state"] for s in f["veltrane_client_state"].samples] == ["Logged In"]
' "$work/metrics.txt"

echo "# requests from other web sites"
check "Sec-Fetch-Site: cross-site on /api/disconnect gets 403" \
  test "$(http_status in_cli http://localhost:8088/api/disconnect -H 'Sec-Fetch-Site: cross-site')" == 403
check "a foreign Origin gets 403" \
  test "$(http_status in_cli http://localhost:8088/api/disconnect -H 'Origin: http://evil.example')" == 403
check "a rebound Host gets 403 (status not readable)" \
  test "$(http_status in_cli http://localhost:8088/api/status -H 'Host: evil.example:8088')" == 403
check "curl from the node itself is served" test "$(http_status in_cli http://127.0.0.1:8088/api/status)" == 200
sleep 1
check "the client is still connected" sh -c "kill -0 $cli_pid && app_ok=\$(ip netns exec $ns_cli curl -sf --max-time 2 http://10.10.0.2:8080/)"
check "no disconnect was logged" sh -c "! grep -q 'Disconnect Called' $work/client.log"

echo "# the pages in a headless Chromium"
check "status, peers and WireGuard pages" in_cli /usr/bin/python3 "$here/web_pages.py" 8088 "$work/peers.png"
[[ -n $screenshot && -s $work/peers.png ]] && cp "$work/peers.png" "$screenshot"

echo "# veltranectl disconnect"
check "veltranectl disconnect answers" ctl_ok in_cli /dev/null disconnect
check "the client logs it" has "$work/client.log" "Disconnect Called"
eventually 20 "the client daemon stops" sh -c "! kill -0 $cli_pid"
wait "$cli_pid"
st=$?
[[ $st == 0 ]] && ok "the client daemon ended with status 0" || fail "the client daemon ended with status $st"
in_cli "$ctl" status >"$work/gone.out" 2>"$work/gone.err"
st=$?
check "veltranectl status without a daemon exits with status 1" test "$st" == 1
check "... and says why" grep -q "Error reading response.  " "$work/gone.err"

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all web end-to-end checks passed"
