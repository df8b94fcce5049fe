# The demo's network, shared by scripts/demo.sh and tests/netns/e2e.sh (source this file).
#
#                      switch namespace (bridge br0, 10.99.0.0/24)
#             ┌──────────────────────┼─────────────────────────┐
#       controller                gateway                     client
#       10.99.0.1                 10.99.0.2                   10.99.0.3
#                                 10.10.0.1 ──── application
#                                                10.10.0.2
#
# vt_topology_names PREFIX ID   sets ns_sw ns_ctl ns_gw ns_cli ns_app to PREFIX-<kind>-ID
# vt_topology_up                builds them; returns non-zero after saying what failed
# vt_topology_down              removes them (also half-built ones)
# vt_topology_json GW_PASS CLI_PASS ALLOWED_IPS
#                               prints the stand-in's topology: gateway gw1 serving "web", client
#                               laptop allowed ALLOWED_IPS of it
# vt_node_config NAME PASS ROLE DEVICE LOG_FILE CACERT [UP_SCRIPT [DOWN_SCRIPT]]
#                               prints a veltraned configuration for a node of this network
# vt_serve_application PORT DIR serves DIR over HTTP at 10.10.0.2:PORT; start it in the
#                               background (`vt_serve_application ... &`): $! is the server
#
# in_cli CMD... / in_gw CMD...  runs CMD in the client's / the gateway's namespace
#
# Callers own everything else (processes, files, traps) and call vt_topology_down on exit.

vt_topology_names() {
  ns_sw=$1-sw-$2 ns_ctl=$1-ctl-$2 ns_gw=$1-gw-$2 ns_cli=$1-cli-$2 ns_app=$1-app-$2
}

in_cli() { ip netns exec "$ns_cli" "$@"; }
in_gw() { ip netns exec "$ns_gw" "$@"; }

vt_topology_up() {
  local ns
  for ns in "$ns_sw" "$ns_ctl" "$ns_gw" "$ns_cli" "$ns_app"; do
    ip netns add "$ns" && ip -n "$ns" link set lo up || { echo "cannot create namespace $ns" >&2; return 1; }
  done
  ip -n "$ns_sw" link add br0 type bridge && ip -n "$ns_sw" link set br0 up ||
    { echo "cannot make the bridge" >&2; return 1; }
  _vt_join_switch "$ns_ctl" p-ctl 10.99.0.1 || { echo "controller link failed" >&2; return 1; }
  _vt_join_switch "$ns_gw" p-gw 10.99.0.2 || { echo "gateway link failed" >&2; return 1; }
  _vt_join_switch "$ns_cli" p-cli 10.99.0.3 || { echo "client link failed" >&2; return 1; }
  ip -n "$ns_gw" link add app0 type veth peer name eth0 netns "$ns_app" &&
    ip -n "$ns_gw" addr add 10.10.0.1/24 dev app0 && ip -n "$ns_gw" link set app0 up &&
    ip -n "$ns_app" addr add 10.10.0.2/24 dev eth0 && ip -n "$ns_app" link set eth0 up &&
    ip -n "$ns_app" route add default via 10.10.0.1 || { echo "application network failed" >&2; return 1; }
  ip netns exec "$ns_gw" sysctl -qw net.ipv4.ip_forward=1 || { echo "no forwarding on the gateway" >&2; return 1; }
}

_vt_join_switch() { # namespace, port name, address
  ip -n "$ns_sw" link add "$2" type veth peer name eth0 netns "$1" &&
    ip -n "$ns_sw" link set "$2" master br0 && ip -n "$ns_sw" link set "$2" up &&
    ip -n "$1" addr add "$3/24" dev eth0 && ip -n "$1" link set eth0 up
}

vt_topology_down() {
  local ns
  for ns in "$ns_cli" "$ns_gw" "$ns_app" "$ns_ctl" "$ns_sw"; do
    [[ -n $ns ]] && ip netns del "$ns" 2>/dev/null
  done
  return 0
}

vt_topology_json() {
  cat <<JSON
{
  "nodes": [
    {"name": "gw1", "domain": "demo", "password": "$1", "role": "S",
     "vip": "100.64.0.1", "endpoint": "10.99.0.2"},
    {"name": "laptop", "domain": "demo", "password": "$2", "role": "U",
     "vip": "100.64.0.2", "endpoint": "10.99.0.3"}
  ],
  "services": [{"name": "web", "gateway": "gw1"}],
  "policies": [{"name": "web-http", "service": "web", "allowed_ips": "$3", "nodes": ["laptop"]}],
  "terminate_peer_timeout": 300
}
JSON
}

vt_node_config() {
  # The echo service for the public address is a closed port on the controller, so that the
  # lookup fails at once and never leaves the namespaces.
  cat <<JSON
{
    "controller": {"address": "10.99.0.1", "port": 8443, "cacert": "$6",
                   "public_ip_url": "https://10.99.0.1:9/"},
    "client": {"name": "$1", "domain": "demo", "password": "$2", "role": "$3",
               "log_file": "$5", "log_level": "info", "ping_interval": 5,
               "up_script": "${7:-}", "down_script": "${8:-}"},
    "wireguard": {"device": "$4", "port": 51820},
    "webserver": {"enable": true, "port": 8088}
}
JSON
}

vt_serve_application() {
  exec ip netns exec "$ns_app" python3 -m http.server "$1" --bind 10.10.0.2 --directory "$2"
}
