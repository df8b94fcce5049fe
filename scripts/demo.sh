#!/usr/bin/env bash
# The demo: a client reaches an application behind a gateway through a tunnel that the
# controller stand-in set up. Run as root after the build: `make demo` (build dir as $1).
#
#                      switch namespace (bridge br0, 10.99.0.0/24)
#             ┌──────────────────────┼─────────────────────────┐
#       controller                gateway                     client
#       10.99.0.1                 10.99.0.2                   10.99.0.3
#  veltrane-devcontroller   veltraned role "S"           veltraned role "U"
#   (wss :8443, topology)   vip 100.64.0.1               vip 100.64.0.2
#                           10.10.0.1 ──── application   route 10.10.0.0/24 via the tunnel
#                                          10.10.0.2
#                                          python3 -m http.server 8080
#
# Environment: DEMO_TLS=0 for a plain WebSocket (USE_TLS=0), DEMO_HOLD=1 to keep everything
# up until Ctrl-C, DEMO_DAEMON=PATH to run another veltraned binary. Everything made here (namespaces, processes, files) goes away on exit.
set -uo pipefail

build=$(realpath "${1:-build}")
daemon=${DEMO_DAEMON:-$build/src/daemon/veltraned}
standin="$build/tools/devcontroller/veltrane-devcontroller"
tls=${DEMO_TLS:-1}
id=$$
source "$(dirname "${BASH_SOURCE[0]}")/lib/topology.sh"
vt_topology_names vtd "$id"
dev_gw=vtdgw$id dev_cli=vtdcli$id
work=$(mktemp -d /tmp/veltrane-demo-XXXXXX)
pids=()
watch=() # daemons that must stay up while we wait
current_step=""

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
step() {
  current_step=$1
  say "$1"
}
fail() {
  printf '\n\033[1;31mDEMO FAILED at step: %s\033[0m\n%s\n' "$current_step" "$*" >&2
  show_logs >&2
  exit 1
}
show_logs() {
  for f in controller.out gateway.log client.log; do
    [[ -s $work/$f ]] || continue
    echo "---- last lines of $f"
    tail -n 25 "$work/$f"
  done
}
# wait_for SECONDS DESCRIPTION COMMAND...: retries COMMAND every half second.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    local w
    for w in "${watch[@]}"; do
      alive "${w%%:*}" || fail "${w#*:} ended while waiting for: $what"
    done
    ((SECONDS < end)) || fail "timed out after ${limit}s waiting for: $what"
    sleep 0.5
  done
}
alive() { kill -0 "$1" 2>/dev/null; }

cleanup() {
  trap - EXIT INT TERM
  say "cleaning up"
  for pid in "${pids[@]}"; do alive "$pid" && kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 20); do
    local left=0
    for pid in "${pids[@]}"; do alive "$pid" && left=1; done
    ((left)) || break
    sleep 0.25
  done
  for pid in "${pids[@]}"; do alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
  vt_topology_down
  rm -f "/var/run/wireguard/$dev_gw.sock" "/var/run/wireguard/$dev_cli.sock"
  rm -rf "$work"
  echo "removed namespaces, processes and $work"
}
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM

[[ $EUID -eq 0 ]] || { echo "the demo needs root (namespaces, TUN devices)" >&2; exit 1; }
for f in "$daemon" "$standin"; do
  [[ -x $f ]] || { echo "missing $f: build first (make build)" >&2; exit 1; }
done

# ---------------------------------------------------------------------------------------------
step "1. namespaces: switch, controller, gateway, client, application network"
vt_topology_up || fail "building the namespaces"
wait_for 10 "the client to reach the controller" ip netns exec "$ns_cli" ping -c1 -W1 10.99.0.1
wait_for 10 "the gateway to reach the client" ip netns exec "$ns_gw" ping -c1 -W1 10.99.0.3
ip -n "$ns_cli" route show | sed 's/^/   client route: /'
echo "   the client has no route to 10.10.0.0/24 yet:"
ip netns exec "$ns_cli" curl -s --max-time 2 http://10.10.0.2:8080/ >/dev/null &&
  fail "the client reaches the application without a tunnel"
echo "   (curl fails, as it should)"

# ---------------------------------------------------------------------------------------------
step "2. the application: an HTTP server at 10.10.0.2:8080 behind the gateway"
mkdir -p "$work/www"
echo "hello from the application network behind gw1" >"$work/www/index.html"
vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
pids+=($!)
wait_for 10 "the HTTP server" ip netns exec "$ns_gw" curl -sf --max-time 1 http://10.10.0.2:8080/
echo "   the gateway reaches it: $(ip netns exec "$ns_gw" curl -s http://10.10.0.2:8080/)"

# ---------------------------------------------------------------------------------------------
step "3. the controller stand-in at 10.99.0.1:8443 ($([[ $tls == 1 ]] && echo wss || echo ws))"
gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12) # fresh for every run
vt_topology_json "$gw_pass" "$cli_pass" 10.10.0.0/24 >"$work/topology.json"
sed -e 's/"password": "[^"]*"/"password": "*****"/' -e 's/^/   /' "$work/topology.json"
mkfifo "$work/control"
exec 3<>"$work/control" # held open, so the stand-in's standard input never ends
tls_args=()
[[ $tls == 1 ]] && tls_args=(--tls --cert-dir "$work")
ip netns exec "$ns_ctl" "$standin" --listen 10.99.0.1 --port 8443 "${tls_args[@]}" \
  --topology "$work/topology.json" <"$work/control" >"$work/controller.out" 2>&1 &
pids+=($!)
wait_for 10 "the stand-in to listen" grep -q "^listening on" "$work/controller.out"
sed 's/^/   /' "$work/controller.out"

# ---------------------------------------------------------------------------------------------
node_config() { # name, password, role, device, log file
  vt_node_config "$1" "$2" "$3" "$4" "$5" "$([[ $tls == 1 ]] && echo "$work/ca.pem")"
}
start_daemon() { # namespace, config, output
  ip netns exec "$1" env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy \
    USE_TLS="$([[ $tls == 1 ]] && echo true || echo false)" "$daemon" -c "$2" >"$3" 2>&1 &
  pids+=($!)
}

step "4. the gateway: veltraned role \"S\", device $dev_gw"
node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" >"$work/gateway.json"
start_daemon "$ns_gw" "$work/gateway.json" "$work/gateway.out"
gw_pid=${pids[-1]}
watch+=("$gw_pid:the gateway daemon")
wait_for 15 "the gateway's WireGuard device" ip -n "$ns_gw" link show "$dev_gw"
wait_for 30 "the gateway to log in and report itself (controller: \"gw1 reported itself\")" \
  grep -q "gw1 reported itself" "$work/controller.out"
alive "$gw_pid" || fail "the gateway daemon ended: $(tail -n 5 "$work/gateway.out")"

step "5. the client: veltraned role \"U\", device $dev_cli"
node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" >"$work/client.json"
start_daemon "$ns_cli" "$work/client.json" "$work/client.out"
cli_pid=${pids[-1]}
watch+=("$cli_pid:the client daemon")
wait_for 15 "the client's WireGuard device" ip -n "$ns_cli" link show "$dev_cli"
wait_for 30 "the client to log in and report itself" grep -q "laptop reported itself" "$work/controller.out"
wait_for 20 "the client's request for the web service (controller: \"PeerInfo web\")" \
  grep -q "PeerInfo web: laptop <-> gw1" "$work/controller.out"
alive "$cli_pid" || fail "the client daemon ended: $(tail -n 5 "$work/client.out")"
say "what the stand-in saw (secrets masked)"
grep -E -v '^recv \{"cmd":"(Keepalive|Stats|ControllerNotify)"' "$work/controller.out" | sed 's/^/   /'

# ---------------------------------------------------------------------------------------------
step "6. the client reaches the application through the tunnel"
wait_for 20 "the client's route to 10.10.0.0/24 over $dev_cli" \
  sh -c "ip -n $ns_cli route show 10.10.0.0/24 | grep -q $dev_cli"
ip -n "$ns_cli" route show | sed 's/^/   client route: /'
wait_for 30 "curl http://10.10.0.2:8080/ from the client" \
  ip netns exec "$ns_cli" curl -sf --max-time 2 http://10.10.0.2:8080/
echo "   curl from the client: $(ip netns exec "$ns_cli" curl -s --max-time 2 http://10.10.0.2:8080/)"
ip netns exec "$ns_cli" ping -c 3 -i 0.3 -W 2 10.10.0.2 | sed 's/^/   /' ||
  fail "ping 10.10.0.2 from the client"
ip netns exec "$ns_cli" ping -c 2 -i 0.3 -W 2 100.64.0.1 | sed 's/^/   /' ||
  fail "ping of the gateway's virtual IP from the client"

step "7. wg show on both nodes (our embedded device, read with the stock tool)"
echo "-- gateway"
wg show "$dev_gw" || fail "wg show $dev_gw"
echo "-- client"
wg show "$dev_cli" || fail "wg show $dev_cli"

step "8. the relevant log lines"
relevant='Login Successful|Logged In|ClientReady|RCVD PeerInfo|Added peer|status changed|==== |Removed peer|ERROR|FATAL'
for side in gateway client; do
  echo "-- $side ($work/$side.log)"
  grep -E "$relevant" "$work/$side.log" | sed 's/^/   /'
done
if grep -q "enable UFW" "$work/gateway.log"; then
  echo "(ufw is not enabled on this machine: the gateway logs that and leaves its firewall rules out)"
fi

step "9. the operator's view on the client: veltranectl status, peers and explain (loopback API, port 8088)"
ctl="$build/src/ctl/veltranectl"
if [[ -x $ctl ]]; then
  echo "-- veltranectl status"
  ip netns exec "$ns_cli" "$ctl" status | sed 's/^/   /' || fail "veltranectl status"
  echo "-- veltranectl peers"
  ip netns exec "$ns_cli" "$ctl" peers | sed 's/^/   /' || fail "veltranectl peers"
  echo "-- veltranectl explain: the application, and an address outside the policy"
  for dest in 10.10.0.2 10.1.2.3; do
    ip netns exec "$ns_cli" "$ctl" explain "$dest" 80/tcp | sed 's/^/   /' || fail "veltranectl explain $dest"
  done
else
  echo "   ($ctl is not built)"
fi

if [[ ${DEMO_HOLD:-0} != 1 ]]; then
  step "10. the controller disconnects the client (control line \"disconnect laptop\")"
  watch=("$gw_pid:the gateway daemon")
  echo "disconnect laptop" >&3
  wait_for 20 "the client daemon to end its peers and stop" sh -c "! kill -0 $cli_pid"
  grep -E "DisconnectDevice|Peer web status changed|Removed peer web|Shutdown" "$work/client.log" | sed 's/^/   /'
  ip netns exec "$ns_cli" curl -s --max-time 2 http://10.10.0.2:8080/ >/dev/null &&
    fail "the client still reaches the application after its disconnection"
  echo "   the client's daemon has stopped and the application is out of reach again"
fi

say "the demo worked: the client reached 10.10.0.2 through the tunnel"
if [[ ${DEMO_HOLD:-0} == 1 ]]; then
  echo "holding everything up; the stand-in takes control lines, e.g.:"
  echo "   echo 'notify laptop PeerOffline web eid-gw1' > $work/control"
  echo "   ip netns exec $ns_cli curl http://10.10.0.2:8080/"
  echo "Ctrl-C ends the demo and removes everything."
  while :; do sleep 1; done
fi
exit 0
