# Processes of the shell tests (source this file). Uses $work, $pids and $daemon of the caller;
# tear_down also needs scripts/lib/topology.sh.

# run_node NAMESPACE CONFIG [VAR=VALUE...]: veltraned with CONFIG over TLS, without the host's
# proxies. Start it in the background (`run_node ... &`): it replaces the subshell, so $! is the
# daemon's process.
run_node() {
  local ns=$1 config=$2
  shift 2
  exec ip netns exec "$ns" env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy USE_TLS=true \
    "$@" "$daemon" -c "$config"
}

# stop_processes: SIGTERM to every process in $pids, up to 5 s to end, then SIGKILL.
stop_processes() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 20); do
    local left=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    ((left)) || break
    sleep 0.25
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
}

# tear_down KEEP_DIR SUFFIX...: everything a test on the demo's network made goes: its processes,
# ufw's state (reset in the gateway's namespace, when saved), the namespaces, the devices' UAPI
# sockets ($dev_gw, $dev_cli) and $work. A non-empty KEEP_DIR gets a copy of the files of $work
# ending in one of SUFFIX first.
tear_down() {
  local keep=$1 suffix
  shift
  trap - EXIT INT TERM
  stop_processes
  declare -F reset_ufw_state >/dev/null && reset_ufw_state "$ns_gw"
  vt_topology_down
  if [[ -n $keep ]]; then
    local files=()
    for suffix in "$@"; do files+=("$work"/*."$suffix"); done
    mkdir -p "$keep" && cp "${files[@]}" "$keep/" 2>/dev/null
  fi
  rm -f "/var/run/wireguard/$dev_gw.sock" "/var/run/wireguard/$dev_cli.sock"
  rm -rf "$work"
}
