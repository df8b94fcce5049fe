#!/usr/bin/env bash
# A gateway killed with SIGKILL leaves its ufw rules behind; started again, it removes them
# before anything else, and the new session's rules are the only ones in place.
#
#   1. On the demo's network (scripts/lib/topology.sh) with ufw enabled in the gateway's
#      namespace, the gateway opens 8080/tcp for the client; its journal lists that rule.
#   2. The gateway is killed with SIGKILL (the client and the stand-in stop too): the rule
#      stays open.
#   3. The policy changes to 8081/tcp, and the operator's rule for the WireGuard port is
#      removed. The gateway starts again: it removes the 8080 rule (one info line), warns once
#      that ufw does not allow its WireGuard port, and after the client comes back opens 8081
#      and nothing else. A clean stop then leaves no rule and no journal.
#
# Usage: crash_cleanup.sh <veltraned> <veltrane-devcontroller>. Run as root, under the ufw
# lock (/etc/ufw is shared by every namespace): its files are saved first and put back.
# KEEP_LOGS=DIR copies the daemons' logs to DIR at the end.
set -uo pipefail
daemon=$1
standin=$2
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/lib/harness.sh"

demo_begin crash vtc
state=$work/state
journal=$state/ufw-rules-$dev_gw.json

abort() {
  echo "ABORT - $*"
  tail_logs 30 controller.out gateway.log gateway2.log client.log gateway.out gateway2.out
  exit 1
}
fwd_rules_for() { in_gw ufw status | tr -s ' ' | sed 's/ *$//' | grep -E " FWD $(sed 's/\./\\./g' <<<"$1")( on [^ ]+)?\$"; }
fwd_rules_are() { [[ $(fwd_rules_for "$1") == "$2" ]]; }
no_fwd_rules_for() { ! fwd_rules_for "$1"; }

start_standin() { # policy, how many times the stand-in has started with this one
  vt_topology_json "$gw_pass" "$cli_pass" "$1" >"$work/topology.json"
  run_standin "$ns_ctl" 10.99.0.1 </dev/null >>"$work/controller.out" 2>&1 &
  standin_pid=$!
  pids+=("$standin_pid")
  eventually 10 "the stand-in listens" sh -c "grep -c '^listening on' '$work/controller.out' | grep -qx $2"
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

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, ufw)"; exit 1; }
command -v ufw >/dev/null || { echo "ufw is not installed"; exit 1; }

vt_topology_up || abort "building the namespaces"
save_ufw_files
in_gw ufw --force enable >/dev/null || abort "ufw enable in the gateway's namespace"
in_gw ufw allow 51820/udp >/dev/null || abort "ufw allow 51820/udp"

gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.json"
vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" >"$work/laptop.json"

# ---------------------------------------------------------------------------------------------
echo "# 1. the gateway opens 8080 for the client and records the rule"
start_standin tcp-10.10.0.0/24:8080 1 || abort "no stand-in"
start_daemon "$ns_gw" gw1 gateway
gw_pid=${pids[-1]}
eventually 30 "the gateway logs in" has "$work/controller.out" "gw1 reported itself" || abort "no gateway"
start_daemon "$ns_cli" laptop client
cli_pid=${pids[-1]}
eventually 30 "the journal lists the rule for the client" grep -q '"8080"' "$journal" || abort "no rule"
eventually 10 "ufw: 8080 opened for the client" fwd_rules_are 100.64.0.2 "10.10.0.0/24 8080/tcp ALLOW FWD 100.64.0.2 on $dev_gw"
check "no warning about the WireGuard port while ufw allows it" \
  sh -c "! grep -qF 'does not allow udp port' '$work/gateway.log'"

# ---------------------------------------------------------------------------------------------
echo "# 2. SIGKILL: the rule stays behind"
kill -KILL "$gw_pid"
wait "$gw_pid" 2>/dev/null
stop "$cli_pid"
stop "$standin_pid"
check "the killed gateway left its rule open" fwd_rules_are 100.64.0.2 "10.10.0.0/24 8080/tcp ALLOW FWD 100.64.0.2 on $dev_gw"
check "and its journal" grep -q '"8080"' "$journal"

# ---------------------------------------------------------------------------------------------
echo "# 3. started again: the stale rule goes first, then the new session's rule comes"
in_gw ufw delete allow 51820/udp >/dev/null || abort "ufw delete allow 51820/udp"
start_standin tcp-10.10.0.0/24:8081 2 || abort "no second stand-in"
sed -i "s|$work/gateway.log|$work/gateway2.log|" "$work/gw1.json"
start_daemon "$ns_gw" gw1 gateway2
gw_pid=${pids[-1]}
eventually 30 "the restarted gateway logs in" sh -c "test \$(grep -c 'gw1 reported itself' '$work/controller.out') = 2" ||
  abort "no second login"
check "one info line for the stale rule" test "$(count "$work/gateway2.log" "INFO: UFW: removing rule left by an earlier run: ")" = 1
check "it names the rule" has "$work/gateway2.log" \
  "route delete allow in on $dev_gw from 100.64.0.2 to 10.10.0.0/24 port 8080 proto tcp"
check "the stale rule is gone before any peer" no_fwd_rules_for 100.64.0.2
check "one warning: ufw does not allow the WireGuard port" test "$(count "$work/gateway2.log" \
  "ufw is active and does not allow udp port 51820: peers cannot reach this gateway")" = 1
start_daemon "$ns_cli" laptop client
cli_pid=${pids[-1]}
eventually 30 "the new session's rule: 8081 for the client, and only that" \
  fwd_rules_are 100.64.0.2 "10.10.0.0/24 8081/tcp ALLOW FWD 100.64.0.2 on $dev_gw"
check "the journal lists the new rule only" sh -c "grep -q '\"8081\"' '$journal' && ! grep -q '\"8080\"' '$journal'"

echo "#    a clean stop leaves no rule and no journal"
stop "$gw_pid"
check "no rule for the client after the gateway stopped" no_fwd_rules_for 100.64.0.2
check "no journal left" test ! -e "$journal"

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  abort "see above"
fi
echo "all crash clean-up checks passed"
