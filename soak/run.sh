#!/usr/bin/env bash
# Soak and scale runs of the whole daemon (make soak; never part of make test).
#
# Two veltraned, a gateway (gw1) and a client (laptop), and the controller stand-in on the demo's
# network (scripts/lib/topology.sh), each in a namespace of this run:
#
#   flap   the stand-in is restarted every 2-5 s (random) for SOAK_FLAP_SECONDS (300): afterwards
#          both nodes are logged in and the client reaches the application through the tunnel,
#          and each daemon's open descriptors, threads and resident memory are compared with
#          their values after the first login.
#   scale  the stand-in hands the gateway SOAK_PEERS (2048) client peers as PeerInfo messages:
#          time and daemon CPU until the last one shows in `wg show`, memory per peer, the
#          loopback API's /api/peers and /metrics naming every peer, the time, CPU and system
#          calls (strace, when installed) of /api/health against /api/status and /api/peers;
#          then the clients (one veltrane-peer-swarm of identities on the client's address)
#          answer the gateway's handshakes, and one statistics report (every 20 s here) covers
#          them all; then one DisconnectPeersReq per client key, after which the device holds
#          none of them.
#   burst  SOAK_BURST (10000) controller messages of mixed kinds (PeerInfo for the existing
#          peer, notifications, unknown commands, malformed JSON) as fast as the socket takes
#          them: the daemon lives, handles each message once, still answers a ResolveFqdns,
#          and its memory comes back to within a margin.
#
# Usage: soak/run.sh BUILD_DIR [flap|scale|burst ...]   (all three by default). Run as root.
# It prints one result line per figure and a summary table; the exit status is 0 when every
# check held. ufw is never enabled: the gateway's namespace has no ufw chains, so the gateway
# logs once that ufw is inactive and opens no rules (ufw's files in /etc/ufw are shared with
# the host). Controller restarts hold back the stand-in's port with a DROP rule in the
# controller's namespace while the old process ends and the new one starts: a daemon dialling
# in that instant waits for the SYN retry instead of meeting a refused connection, which would
# stop it. Everything made here is removed on exit.
set -uo pipefail
build=${1:?usage: soak/run.sh BUILD_DIR [flap|scale|burst ...]}
shift
parts=("$@")
((${#parts[@]})) || parts=(flap scale burst)
daemon=$build/src/daemon/veltraned
standin=$build/tools/devcontroller/veltrane-devcontroller
swarm=$build/tools/peer_swarm/veltrane-peer-swarm
flap_seconds=${SOAK_FLAP_SECONDS:-300}
peers=${SOAK_PEERS:-2048}
burst=${SOAK_BURST:-10000}
# Margins over the values after the first login.
fd_margin=${SOAK_FD_MARGIN:-2} thread_margin=${SOAK_THREAD_MARGIN:-2} rss_margin_kb=${SOAK_RSS_MARGIN_KB:-4096}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../scripts/lib/topology.sh"
source "$here/lib.sh"

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices)"; exit 1; }
[[ -x $daemon && -x $standin && -x $swarm ]] || { echo "build $daemon, $standin and $swarm first"; exit 1; }

id=$$
vt_topology_names vts "$id"
dev_gw=vtsgw$id dev_cli=vtscli$id
work=$(mktemp -d /tmp/veltrane-soak-XXXXXX)
pids=()
standin_pid=""
FAILS=0
declare -a TABLE=()

cleanup() { tear_down "${SOAK_KEEP_LOGS:-}" out log; }
trap cleanup EXIT
trap 'exit 130' INT TERM

ctl_out=$work/controller.out
start_standin() {
  ctl_out=$work/controller.$((++standin_runs)).out
  launch_standin "$ctl_out" --token-file "$work/tokens" >/dev/null
}
standin_runs=0
# Restart with the port held back (see the header).
restart_standin() {
  ip netns exec "$ns_ctl" iptables -I INPUT -p tcp --dport 8443 --syn -j DROP
  kill -TERM "$standin_pid" 2>/dev/null
  wait "$standin_pid" 2>/dev/null
  start_standin || return 1
  ip netns exec "$ns_ctl" iptables -D INPUT -p tcp --dport 8443 --syn -j DROP
}
start_daemon() { # namespace, node name
  run_node "$1" "$work/$2.json" >"$work/$2.out" 2>&1 &
  pids+=($!)
}
in_cli() { ip netns exec "$ns_cli" "$@"; }
app_reachable() { in_cli curl -sf --max-time 2 "http://10.10.0.2:8080/" >/dev/null; }
logged_in() { grep -qF "$1 reported itself" "$ctl_out"; }
tunnel_up() { logged_in gw1 && logged_in laptop && app_reachable; }
# control LINE: one control line to the stand-in (no wait for its answer, unlike the tests').
control() { printf '%s\n' "$1" >&3; }
token_of() { awk -v n="$1" '$1 == n { print $2 }' "$work/tokens"; }

echo "# the network and the two nodes"
vt_topology_up || abort "building the namespaces"
mkdir -p "$work/www" && echo "hello from the application" >"$work/www/index.html"
vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
pids+=($!)
gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
vt_topology_json "$gw_pass" "$cli_pass" 10.10.0.0/24 >"$work/topology.json"
mkfifo "$work/control"
exec 3<>"$work/control" # held open across stand-in restarts
start_standin || abort "the stand-in does not start"
# The gateway reports statistics every 20 s, the shortest interval it takes.
vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" |
  jq '.client.stats_interval = 20' >"$work/gw1.json"
vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" >"$work/laptop.json"
start_daemon "$ns_gw" gw1
gw_pid=${pids[-1]}
start_daemon "$ns_cli" laptop
cli_pid=${pids[-1]}
eventually 60 "both nodes log in and the client reaches the application" tunnel_up ||
  abort "no working tunnel to start from"

for part in "${parts[@]}"; do
  case $part in
    flap) source "$here/flap.sh" ;;
    scale) source "$here/scale.sh" ;;
    burst) source "$here/burst.sh" ;;
    *) abort "unknown part $part" ;;
  esac
done

echo
echo "| run | figure | value |"
echo "|---|---|---|"
printf '%s\n' "${TABLE[@]}"
echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  show_logs
  exit 1
fi
echo "all soak checks passed"
