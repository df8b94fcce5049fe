#!/usr/bin/env bash
# The node keeps its own network state. On the demo's network (scripts/lib/topology.sh) with ufw
# enabled in the gateway's namespace and a short full-check period, the host is disturbed the
# ways other programs and operators do it, and after each the client must reach the application
# again on its own:
#
#   1. client: route flush, address flush, link set down, the route to the gateway's
#      application network deleted: back within 2 s (rtnetlink notifications), one notify line
#      naming what was removed;
#   2. gateway: "ufw --force reset" + enable, "ufw reload", ufw disabled and enabled: back
#      within one period (plus the time ufw itself takes here); while nothing changes, each
#      period runs "ufw status verbose" alone (the gateway's ufw is a real one behind a wrapper
#      that counts its runs), not "ufw show added" again;
#   3. a disturber deleting the route every 100 ms: restored fewer times than the fight limit,
#      one error line, the host-state-fight warning, then left alone at low CPU; the warning
#      clears once the route holds again;
#   4. what the node removes itself stays removed: a peer ended on the client, a
#      DisconnectPeersReq on the gateway, and both daemons' shutdown.
#
# Usage: host_state.sh <veltraned> <veltrane-devcontroller>. Run as root, under the ufw lock
# (/etc/ufw is shared with the host: its files are saved first and put back at the end).
# KEEP_LOGS=DIR copies the logs to DIR at the end.
set -uo pipefail
daemon=$1
standin=$2
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/lib/harness.sh"
demo_begin hoststate vths
period=4 # the daemons' host_check_interval, seconds
app_reachable() { in_cli curl -sf --max-time 1 "http://10.10.0.2:8080/"; }
client_route() { ip -n "$ns_cli" route show 10.10.0.0/24 dev "$dev_cli" | grep -q .; }
fwd_rules_for() { in_gw ufw status | tr -s ' ' | sed 's/ *$//' | grep -E " FWD $(sed 's/\./\\./g' <<<"$1")\$"; }
more_than() { (($(count "$1" "$2") > $3)); } # more_than FILE TEXT N
ctl_out=$work/controller.out
# cpu_ticks PID: user + system time of the process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now_ms() { date +%s%3N; }

# back_within SECONDS DESCRIPTION: the client reaches the application within SECONDS of the
# disturbance (at $t0, milliseconds); prints how long it took.
back_within() {
  local end=$(($(now_ms) + $1 * 1000))
  until app_reachable >/dev/null 2>&1; do
    if (($(now_ms) >= end)); then
      fail "$2: the client did not reach the application within $1 s"
      return 1
    fi
    sleep 0.1
  done
  ok "$2: the client reaches the application again after $(($(now_ms) - t0)) ms (limit ${1} s)"
}

# set_up: the demo's network, the application on 8080, ufw on the gateway, the stand-in with a
# policy of tcp-10.10.0.0/24:8080 for the client, both daemons with a short check period, up to
# the client reaching the application. Everything a case needs comes from here.
set_up() {
  vt_topology_up || abort "building the namespaces"
  mkdir -p "$work/www" && echo "hello from the application" >"$work/www/index.html"
  vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
  pids+=($!)
  need eventually 10 "the application serves on 8080" in_gw curl -sf --max-time 1 "http://10.10.0.2:8080/"
  save_ufw_files
  need check "ufw enabled in the gateway's namespace" in_gw ufw --force enable
  need check "the gateway's WireGuard port opened" in_gw ufw allow 51820/udp

  gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
  vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
  mkfifo "$work/control"
  exec 3<>"$work/control"
  need launch_standin "$ctl_out"
  vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.json"
  vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" >"$work/laptop.json"
  sed -i "s/\"ping_interval\": 5,/\"ping_interval\": 5, \"host_check_interval\": $period,/" "$work/gw1.json" "$work/laptop.json"
  sed -i 's/"port": 8088/"port": 0/; s/"enable": true/"enable": false/' "$work/gw1.json" "$work/laptop.json"
  # The real ufw behind a wrapper that writes down each run of the gateway's.
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "$*" >>"%s"\nexec %s "$@"\n' "$work/ufw-runs" "$(command -v ufw)" >"$work/bin/ufw"
  chmod 755 "$work/bin/ufw"
  run_node "$ns_gw" "$work/gw1.json" STATE_DIRECTORY="$work/state" PATH="$work/bin:$PATH" \
    >"$work/gateway.out" 2>&1 &
  gw_pid=$!
  pids+=("$gw_pid")
  need eventually 30 "the gateway logs in" has "$ctl_out" "gw1 reported itself"
  run_node "$ns_cli" "$work/laptop.json" STATE_DIRECTORY="$work/state" >"$work/client.out" 2>&1 &
  cli_pid=$!
  pids+=("$cli_pid")
  need eventually 30 "the client logs in" has "$ctl_out" "laptop reported itself"
  need eventually 30 "the client reaches the application" app_reachable
}

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, ufw)"; exit 1; }
command -v ufw >/dev/null || { echo "ufw is not installed"; exit 1; }
set_up

# ---------------------------------------------------------------------------------------------
echo "# 1. disturbances on the client, repaired from rtnetlink notifications"
route_item="route 10.10.0.0/24 via 100.64.0.1 dev $dev_cli"
# name | command run in the client's namespace | what the notify line names
disturbances=(
  "route flush|ip route flush dev $dev_cli|$route_item was removed; restored"
  "address flush|ip addr flush dev $dev_cli|address 100.64.0.2/24 on $dev_cli was removed; restored"
  "link set down|ip link set dev $dev_cli down|link $dev_cli up was removed; restored"
  "the route to the application network deleted|ip route del 10.10.0.0/24 dev $dev_cli|$route_item was removed; restored"
)
for row in "${disturbances[@]}"; do
  IFS='|' read -r name cmd line <<<"$row"
  before=$(count "$work/client.log" "$line")
  # shellcheck disable=SC2086 # the command's words
  in_cli $cmd || fail "$name: the disturbance itself failed"
  t0=$(now_ms)
  # (Whether the application was lost in between is not asked: the repair may come before
  # curl does. The notify line below says the item was found removed.)
  back_within 2 "$name"
  eventually 2 "$name: one notify line names what was removed" more_than "$work/client.log" "NOTIFY: Host state: $line" "$before"
done
check "the client's route is the tunnel's again" client_route

# ---------------------------------------------------------------------------------------------
echo "# 2. disturbances of the gateway's ufw, repaired by the full check every $period s"
rule_line="ufw rule \"ufw route allow in on $dev_gw from 100.64.0.2 to 10.10.0.0/24 port 8080 proto tcp\" was removed; restored"
# ufw itself takes a second or more here: one period plus that much.
ufw_limit=$((period + 4))
before=$(count "$work/gateway.log" "$rule_line")
in_gw ufw --force reset >/dev/null && in_gw ufw allow 51820/udp >/dev/null && in_gw ufw --force enable >/dev/null ||
  fail "ufw reset and enable in the gateway's namespace"
t0=$(now_ms)
refuse "ufw reset: the client lost the application" app_reachable
back_within "$ufw_limit" "ufw --force reset + enable"
eventually 2 "ufw reset: one notify line for the rule" more_than "$work/gateway.log" "NOTIFY: Host state: $rule_line" "$before"

in_gw ufw reload >/dev/null || fail "ufw reload"
t0=$(now_ms)
back_within "$ufw_limit" "ufw reload"

inactive_before=$(count "$work/gateway.log" "ERROR: Host state: ufw is inactive")
active_before=$(count "$work/gateway.log" "NOTIFY: Host state: ufw is active again")
began_before=$(count "$work/gateway.log" "Health warning began: ufw-inactive")
cleared_before=$(count "$work/gateway.log" "Health warning cleared: ufw-inactive")
in_gw ufw disable >/dev/null || fail "ufw disable"
eventually $((period + 3)) "ufw disabled: one error line, rules not enforced" more_than "$work/gateway.log" \
  "ERROR: Host state: ufw is inactive: 1 forwarding rules of this gateway are not enforced" "$inactive_before"
eventually 5 "ufw disabled: the ufw-inactive warning" more_than "$work/gateway.log" "Health warning began: ufw-inactive" "$began_before"
in_gw ufw --force enable >/dev/null || fail "ufw enable"
t0=$(now_ms)
eventually $((period + 3)) "ufw enabled again: said once" \
  more_than "$work/gateway.log" "NOTIFY: Host state: ufw is active again" "$active_before"
eventually 5 "the ufw-inactive warning clears" \
  more_than "$work/gateway.log" "Health warning cleared: ufw-inactive" "$cleared_before"
check "the inactive ufw was said once" \
  test "$(count "$work/gateway.log" "ERROR: Host state: ufw is inactive")" = $((inactive_before + 1))
back_within 2 "ufw enabled again"
# Nothing changes now: three more periods run "ufw status verbose" and never "ufw show added".
lines_before=$(wc -l <"$work/ufw-runs")
new_runs() { tail -n +$((lines_before + 1)) "$work/ufw-runs"; }
three_more() { test "$(new_runs | grep -cxF 'status verbose')" -ge 3; }
eventually $((3 * period + 6)) "three more periods of ufw status verbose" three_more
check "... and no other ufw run (ufw show added) while ufw's rules files stay as they are" \
  test -z "$(new_runs | grep -vxF 'status verbose')"
# What one full comparison runs on a gateway with rules, once per period.
cost_start=$(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat)
in_gw ufw status verbose >/dev/null
cost_ticks=$(($(awk '{print $14 + $15 + $16 + $17}' /proc/$$/stat) - cost_start))
echo "     one full ufw comparison with ufw's rules unchanged (ufw status verbose, 1 rule): $cost_ticks CPU ticks of $(getconf CLK_TCK) per second"

# ---------------------------------------------------------------------------------------------
echo "# 3. a disturber deletes the client's route every 100 ms"
# The route was already removed 4 times above, within the fight window of 60 s: the fight
# limit (5) counts those too, so it may be given up at once.
restored_before=$(count "$work/client.log" "$route_item was removed; restored")
ticks_before=$(cpu_ticks "$cli_pid")
t0=$(now_ms)
# ip netns exec replaces itself with bash, so $! is the loop itself.
ip netns exec "$ns_cli" bash -c "while :; do ip route del 10.10.0.0/24 dev $dev_cli 2>/dev/null; sleep 0.1; done" &
disturber=$!
pids+=("$disturber")
eventually 10 "the client gives the route up with one error line" \
  has "$work/client.log" "ERROR: Host state: $route_item removed 5 times within 60s: no longer restoring it; likely another network manager"
# Let the disturber run on for 4 s more: nothing more may be restored or said.
sleep_until=$(($(now_ms) + 4000))
while (($(now_ms) < sleep_until)); do app_reachable >/dev/null 2>&1; sleep 0.5; done
ticks_after=$(cpu_ticks "$cli_pid")
elapsed_ms=$(($(now_ms) - t0))
kill "$disturber" 2>/dev/null
wait "$disturber" 2>/dev/null
restores=$(($(count "$work/client.log" "$route_item was removed; restored") - restored_before))
check "restored $restores times, fewer than the fight limit of 5" test "$restores" -lt 5
check "the error line once" test "$(count "$work/client.log" "ERROR: Host state: $route_item removed 5 times")" = 1
eventually 5 "the host-state-fight warning names the route" has "$work/client.log" "Health warning began: host-state-fight"
hz=$(getconf CLK_TCK)
cpu_pct=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v ms="$elapsed_ms" 'BEGIN { printf "%.1f", 100 * t / hz / (ms / 1000) }')
echo "     client daemon CPU during the fight: ${cpu_pct}% of one core over ${elapsed_ms} ms ($((ticks_after - ticks_before)) ticks)"
check "CPU stays low during the fight (under 10% of one core)" awk -v p="$cpu_pct" 'BEGIN { exit !(p < 10) }'
check "the given-up route stays away" not client_route
in_cli ip route add 10.10.0.0/24 via 100.64.0.1 dev "$dev_cli" || fail "the operator puts the route back"
t0=$(now_ms)
back_within 2 "the route put back by hand"
eventually $((period + 3)) "the route holds again: said once" has "$work/client.log" "NOTIFY: Host state: $route_item holds again"
eventually 5 "the host-state-fight warning clears" has "$work/client.log" "Health warning cleared: host-state-fight"

# ---------------------------------------------------------------------------------------------
echo "# 4. what the node removes itself is not put back"
gw_key=$(wg show "$dev_gw" public-key)
restored_cli=$(count "$work/client.log" "was removed; restored")
restored_gw=$(count "$work/gateway.log" "was removed; restored")
control "notify laptop TerminateEnclave web eid-gw1"
eventually 10 "the client ends its peer web" has "$work/client.log" "Peer web terminated."
in_cli ip route del 10.10.0.0/24 dev "$dev_cli" 2>/dev/null
t_end=$((SECONDS + period + 2))
while ((SECONDS < t_end)); do sleep 0.5; done
check "the ended peer's route is not restored" not client_route
check "no repair on the client after the peer ended" test "$(count "$work/client.log" "was removed; restored")" = "$restored_cli"
control "notify laptop ServiceOnline web"
eventually 30 "ServiceOnline: the client reaches the application again" app_reachable
t0=$(now_ms)
in_cli ip route flush dev "$dev_cli"
back_within 2 "the peer's route, recorded again with the peer, is kept again"
restored_cli=$(count "$work/client.log" "was removed; restored")

control "disconnect-peers gw1 laptop"
eventually 10 "DisconnectPeersReq: the gateway ends laptop" has "$work/gateway.log" "Peerinfo: peer laptop terminated."
eventually 10 "its rule is removed" not fwd_rules_for 100.64.0.2
t_end=$((SECONDS + period + 2))
while ((SECONDS < t_end)); do sleep 0.5; done
check "the removed rule is not put back after a full check" not fwd_rules_for 100.64.0.2
check "no repair on the gateway after DisconnectPeersReq" test "$(count "$work/gateway.log" "was removed; restored")" = "$restored_gw"

control "disconnect laptop"
control "disconnect gw1"
eventually 20 "both daemons stop" not kill -0 "$cli_pid" "$gw_pid"
check "the client did not repair anything while stopping" test "$(count "$work/client.log" "was removed; restored")" = "$restored_cli"
check "the gateway did not repair anything while stopping" test "$(count "$work/gateway.log" "was removed; restored")" = "$restored_gw"
check "no rule for the client is left" not fwd_rules_for 100.64.0.2
check "no journal left" sh -c "! ls '$work/state'/ufw-rules-* 2>/dev/null"

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  abort "see above"
fi
echo "all host state checks passed"
