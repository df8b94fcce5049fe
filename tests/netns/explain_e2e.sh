#!/usr/bin/env bash
# `veltranectl explain` on the demo's network (scripts/lib/topology.sh): a gateway gw1 serving
# the application "web" at 10.10.0.2 (policy web-http opens port 8080/tcp to the client laptop),
# with ufw enabled in the gateway's namespace, and the controller stand-in. Each verdict is put
# beside what a user meets: curl and ping from the client.
#
#   client: the application (tunnelled), its wrong port, an address outside every policy, the
#           gateway's virtual IP, its own address, input that does not read (exit status 1);
#   gateway: the application forwarded by its ufw rule, the wrong port, the client's virtual IP;
#   then the gateway goes away: the application is behind a peer that is down.
#
# Usage: explain_e2e.sh <veltraned> <veltrane-devcontroller> <veltranectl>. Run as root, under
# the ufw lock (ufw's files in /etc/ufw are saved first and put back at the end). Every
# namespace, process and file made here is removed on exit.
set -uo pipefail
daemon=$1 standin=$2 ctl=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib/harness.sh"
demo_begin explain vtx

# The demo network with a working tunnel: the application on 8080 and 8081, ufw on the
# gateway, the stand-in, then gw1 and laptop logged in until the client reaches 8080.
explain_network_up() {
  vt_topology_up || abort "building the namespaces"
  mkdir -p "$work/www" && echo "hello" >"$work/www/index.html"
  local port
  for port in 8080 8081; do
    vt_serve_application "$port" "$work/www" >"$work/app$port.out" 2>&1 &
    pids+=($!)
    need eventually 10 "the application serves on $port" in_gw curl -sf --max-time 1 "http://10.10.0.2:$port/"
  done
  save_ufw_files
  need check "ufw enabled in the gateway's namespace" in_gw ufw --force enable
  need check "the gateway's WireGuard port opened" in_gw ufw allow 51820/udp
  local gw_pass cli_pass
  gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
  vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
  mkfifo "$work/control"
  exec 3<>"$work/control"
  ctl_out=$work/controller.out
  need launch_standin "$ctl_out"
  vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.json"
  vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" >"$work/laptop.json"
  run_node "$ns_gw" "$work/gw1.json" STATE_DIRECTORY="$work/state" >"$work/gateway.out" 2>&1 &
  pids+=($!)
  gw_pid=$!
  need eventually 30 "gw1 logs in" has "$ctl_out" "gw1 reported itself"
  run_node "$ns_cli" "$work/laptop.json" >"$work/client.out" 2>&1 &
  pids+=($!)
  need eventually 30 "laptop logs in" has "$ctl_out" "laptop reported itself"
  need eventually 40 "the client reaches the application through the tunnel" app_reachable 8080
  need eventually 20 "the client marks web connected" \
    grep -qE "Peer web status changed from .* to Peer Connected" "$work/client.log"
}

# explains RUNNER NAME ARGS...: veltranectl explain ARGS succeeds; its output in $work/NAME.
explains() {
  local runner=$1 name=$2
  shift 2
  $runner "$ctl" explain "$@" >"$work/$name" 2>"$work/$name.err"
}
# verdict_is NAME TEXT: the explanation in $work/NAME ends with "verdict: TEXT".
verdict_is() { [[ $(tail -n 1 "$work/$1") == "verdict: $2" ]] || { cat "$work/$1"; return 1; }; }
verdict_like() { tail -n 1 "$work/$1" | grep -qE -- "^verdict: $2\$" || { cat "$work/$1"; return 1; }; }
step_is() { grep -qxF -- "  $(printf '%-9s' "$2") $3" "$work/$1" || { cat "$work/$1"; return 1; }; } # NAME STEP TEXT
# refused ARGS... -- MESSAGE: explain ARGS exits with status 1 and says MESSAGE on standard error.
refused() {
  local args=()
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  in_cli "$ctl" explain "${args[@]}" >"$work/refused.out" 2>"$work/refused.err"
  local st=$?
  [[ $st == 1 && ! -s $work/refused.out ]] && grep -qF -- "$2" "$work/refused.err" ||
    { echo "status $st"; cat "$work/refused.out" "$work/refused.err"; return 1; }
}

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, ufw)"; exit 1; }
command -v ufw >/dev/null || { echo "ufw is not installed"; exit 1; }

echo "# the demo network with a working tunnel"
explain_network_up

echo "# the client"
need check "explain 10.10.0.2 8080/tcp" explains in_cli app.txt 10.10.0.2 8080/tcp
check "the application is tunnelled" verdict_is app.txt "tunnelled to gateway web for application web-http"
check "... its route enters the tunnel device" \
  step_is app.txt tunnel "enters the tunnel device $dev_cli"
check "... WireGuard's peer web takes it" \
  step_is app.txt peer "gateway web (virtual IP 100.64.0.1) takes it: WireGuard allows it 10.10.0.0/24"
check "... the peer is connected, with a handshake" \
  grep -qE "^  status    Peer Connected since [0-9]{2}:[0-9]{2}; last handshake [0-9]+:[0-9]{2}:[0-9]{2} ago$" "$work/app.txt"
check "... the policy and its port" step_is app.txt policy \
  "web-http (service web) covers it with tcp-10.10.0.0/24:8080, for 8080/tcp: 8080/tcp in it"
check "... and curl gets through" app_reachable 8080

check "explain 10.10.0.2 8081/tcp" explains in_cli wrongport.txt 10.10.0.2 8081/tcp
check "the application's other port is not in the policy" \
  verdict_is wrongport.txt "port 8081/tcp not in the policy for 10.10.0.2"
refuse "... and curl does not get through" app_reachable 8081

check "explain 10.1.2.3" explains in_cli outside.txt 10.1.2.3
check "an address outside every policy is not tunnelled" verdict_is outside.txt "not tunnelled: no policy covers 10.1.2.3"

check "explain 100.64.0.1" explains in_cli gwvip.txt 100.64.0.1
check "the gateway's virtual IP is tunnelled" verdict_is gwvip.txt "tunnelled to gateway web: its virtual IP"
check "... and answers ping" in_cli ping -c 1 -W 2 100.64.0.1

check "explain 100.64.0.2" explains in_cli own.txt 100.64.0.2
check "the client's own virtual IP is local" verdict_is own.txt "local: 100.64.0.2 is an address of this node"

check "/api/explain answers JSON with the outcome" sh -c \
  "ip netns exec $ns_cli curl -sf 'http://localhost:8088/api/explain?dest=10.10.0.2&port=8081/tcp' | grep -qF '\"outcome\":\"port-not-allowed\"'"

check "input that is not an address: exit 1" refused wiki.example.com -- "explain: not an address: \"wiki.example.com\""
check "a port out of range: exit 1" refused 10.10.0.2 70000/tcp -- "explain: port out of range: \"70000\" (1 to 65535)"
check "a protocol other than tcp and udp: exit 1" refused 10.10.0.2 22/icmp -- "explain: bad protocol: \"icmp\""
check "no destination: exit 1" refused -- "explain needs a destination"

echo "# the gateway"
check "explain 10.10.0.2 8080/tcp (gateway)" explains in_gw gwapp.txt 10.10.0.2 8080/tcp
check "the application is forwarded for laptop by its ufw rule" verdict_like gwapp.txt \
  "forwarded 8080/tcp from client laptop \(100\.64\.0\.2\) by the rule ufw route allow .*from 100\.64\.0\.2 to 10\.10\.0\.0/24 port 8080 proto tcp"
check "... which ufw holds" sh -c "ip netns exec $ns_gw ufw status | tr -s ' ' | sed 's/ *\$//' | grep -qxF '10.10.0.0/24 8080/tcp ALLOW FWD 100.64.0.2 on $dev_gw'"
check "explain 10.10.0.2 8081/tcp (gateway)" explains in_gw gwwrong.txt 10.10.0.2 8081/tcp
check "the other port is not in the policy" verdict_is gwwrong.txt "port 8081/tcp not in the policy for 10.10.0.2"
check "explain 100.64.0.2 (gateway)" explains in_gw gwcli.txt 100.64.0.2
check "the client's virtual IP is tunnelled" verdict_is gwcli.txt "tunnelled to client laptop: its virtual IP"

echo "# the gateway goes away: the application is behind a peer that is down"
control "disconnect gw1"
eventually 20 "the gateway daemon stops" not kill -0 "$gw_pid"
control "notify laptop PeerOffline web eid-gw1"
eventually 10 "the client asks for web again and is told the gateway is offline" \
  grep -qE "Peer web status changed from .* to Peer Offline" "$work/client.log"
check "explain 10.10.0.2 8080/tcp" explains in_cli down.txt 10.10.0.2 8080/tcp
check "the application is blocked: peer web offline" verdict_like down.txt "blocked: peer web offline since [0-9]{2}:[0-9]{2}"
refuse "... and curl does not get through" app_reachable 8080

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  tail_logs 30 controller.out gateway.log client.log
  exit 1
fi
echo "all explain checks passed"
