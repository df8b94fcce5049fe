# Sourced by tunnel-throughput.sh: two real veltraned daemons, a gateway in namespace A and a
# client in namespace B, logged in to the controller stand-in (veltrane-devcontroller
# --topology, plain WebSocket, listening in A on the veth address), which gives the client a
# policy through the gateway. The tunnel between them is the whole product's data plane; the
# bench reads the memory and CPU of each whole daemon, idle and under iperf3 load.
#
#   namespace A (10.231.0.1)                      namespace B (10.231.0.2)
#   veltrane-devcontroller :8443  <---- ws ----   veltraned "bcli", role U, vip 100.64.31.2
#   veltraned "bgw", role S, vip 100.64.31.1 <== WireGuard ==>  (route to 100.64.31.1)
#
# The gateway would add ufw rules for its peer; a stand-in `ufw` early in its PATH reports ufw
# inactive, so the bench never touches the host's firewall (the daemon logs that and goes on).
# Each daemon has a control socket of its own in /run/veltrane/ (vtd_gw_sock, vtd_cli_sock),
# never the host's default.
# Needs from the caller: $nsA $nsB $vethA $vethB $under $tmp $id $build. Sets vtd_gw_pid, vtd_cli_pid.

vtd_daemon="$build/src/daemon/veltraned"
vtd_ctl="$build/src/ctl/veltranectl"
vtd_standin="$build/tools/devcontroller/veltrane-devcontroller"
vtd_gw_dev="vgw$id" vtd_cli_dev="vcli$id"
vtd_gw_vip=100.64.31.1 vtd_cli_vip=100.64.31.2
vtd_gw_sock=/run/veltrane/vtb-gw-$id.sock vtd_cli_sock=/run/veltrane/vtb-cli-$id.sock
vtd_port=8443
vtd_pids=()
vtd_gw_pid= vtd_cli_pid=

# vtd_namespaces: $nsA and $nsB joined by the veth pair $vethA/$vethB ($under.1, $under.2),
# loopback up; false when a step fails. inA/inB run a command in either.
vtd_namespaces() {
  ip netns add "$nsA" && ip netns add "$nsB" &&
    ip link add "$vethA" netns "$nsA" type veth peer name "$vethB" netns "$nsB" &&
    ip -n "$nsA" addr add "$under.1/24" dev "$vethA" && ip -n "$nsB" addr add "$under.2/24" dev "$vethB" &&
    ip -n "$nsA" link set lo up && ip -n "$nsB" link set lo up &&
    ip -n "$nsA" link set "$vethA" up && ip -n "$nsB" link set "$vethB" up
}
inA() { ip netns exec "$nsA" "$@"; }
inB() { ip netns exec "$nsB" "$@"; }

vtd_available() { [ -x "$vtd_daemon" ] && [ -x "$vtd_standin" ]; }

vtd_node_config() {  # name password role device log control-socket
  cat <<JSON
{
    "controller": {"address": "$under.1", "port": $vtd_port, "cacert": "",
                   "public_ip_url": "https://$under.1:9/"},
    "client": {"name": "$1", "domain": "bench", "password": "$2", "role": "$3",
               "log_file": "$5", "log_level": "info", "ping_interval": 5},
    "wireguard": {"device": "$4", "port": 51831},
    "webserver": {"enable": false, "control_socket": "$6"}
}
JSON
}

vtd_start() {
  local dir="$tmp/veltraned" gw_pass cli_pass
  mkdir -p "$dir/bin"
  printf '#!/bin/sh\necho "Status: inactive"\n' >"$dir/bin/ufw"
  chmod 755 "$dir/bin/ufw"
  gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
  (umask 077
   cat >"$dir/topology.json" <<JSON
{
  "nodes": [
    {"name": "bgw", "domain": "bench", "password": "$gw_pass", "role": "S",
     "vip": "$vtd_gw_vip", "endpoint": "$under.1"},
    {"name": "bcli", "domain": "bench", "password": "$cli_pass", "role": "U",
     "vip": "$vtd_cli_vip", "endpoint": "$under.2"}
  ],
  "services": [{"name": "bench", "gateway": "bgw"}],
  "policies": [{"name": "bench-all", "service": "bench", "allowed_ips": "10.231.9.0/24",
                "nodes": ["bcli"]}],
  "terminate_peer_timeout": 300
}
JSON
   vtd_node_config bgw "$gw_pass" S "$vtd_gw_dev" "$dir/gateway.log" "$vtd_gw_sock" >"$dir/gateway.json"
   vtd_node_config bcli "$cli_pass" U "$vtd_cli_dev" "$dir/client.log" "$vtd_cli_sock" >"$dir/client.json")
  mkfifo "$dir/control"
  exec {vtd_control_fd}<>"$dir/control"  # held open: the stand-in's input never ends
  ip netns exec "$nsA" "$vtd_standin" --listen "$under.1" --port "$vtd_port" \
    --topology "$dir/topology.json" <"$dir/control" >"$dir/controller.out" 2>&1 &
  vtd_pids+=($!); disown
  for _ in $(seq 50); do grep -q "^listening on" "$dir/controller.out" 2>/dev/null && break; sleep 0.1; done
  ip netns exec "$nsA" env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy \
    PATH="$dir/bin:$PATH" USE_TLS=false \
    "$vtd_daemon" -c "$dir/gateway.json" >"$dir/gateway.out" 2>&1 &
  vtd_gw_pid=$!; vtd_pids+=($!); disown
  ip netns exec "$nsB" env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy \
    PATH="$dir/bin:$PATH" USE_TLS=false \
    "$vtd_daemon" -c "$dir/client.json" >"$dir/client.out" 2>&1 &
  vtd_cli_pid=$!; vtd_pids+=($!); disown
}

# Waits (up to 60 s) until the client reaches the gateway's virtual IP through the tunnel.
vtd_wait_ready() {
  for _ in $(seq 60); do
    kill -0 "$vtd_gw_pid" 2>/dev/null && kill -0 "$vtd_cli_pid" 2>/dev/null || return 1
    ip netns exec "$nsB" ping -c1 -W1 "$vtd_gw_vip" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}

vtd_logs() {
  for f in controller.out gateway.out gateway.log client.out client.log; do
    [ -s "$tmp/veltraned/$f" ] || continue
    echo "---- last lines of $f"
    tail -n 15 "$tmp/veltraned/$f"
  done
}

vtd_stop() {
  local pid
  for pid in "${vtd_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 40); do
    local left=0
    for pid in "${vtd_pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.25
  done
  for pid in "${vtd_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -f "/var/run/wireguard/$vtd_gw_dev.sock" "/var/run/wireguard/$vtd_cli_dev.sock" "$vtd_gw_sock" "$vtd_cli_sock"
}
