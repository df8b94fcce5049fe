# The shell tests' harness: source this one file (tests/netns/lib/harness.sh) and nothing else.
# It brings the checks (checks.sh), the daemons and the controller stand-in (processes.sh,
# standin.sh), ufw's shared files (ufw_state.sh), the demo network (scripts/lib/topology.sh),
# and owns what a test makes. A new test is a few lines:
#
#   source "$(dirname "$0")/lib/harness.sh"
#   harness_begin my_test mt         # $work (scratch), $id (this PID), FAILS=0, clean-up at exit
#   new_ns A B                       # namespaces $A and $B, named mta<id> and mtb<id>, loopback up
#   link_veth "$A" va 192.168.50.1/24 "$B" vb 192.168.50.2/24
#   start_device "$A" dev$id         # our device (device_runner in $RUNNER), or start_wggo
#   check "ping" ping_ok "$A" 10.0.0.2
#   harness_end                      # prints "N failed", returns non-zero on a failure
#
# At exit, whatever happened: `at_exit` steps (last first), then every process started through
# spawn/start_device/start_wggo is interrupted (killed after 5 s), namespaces deleted, UAPI
# socket files and $work removed ($KEEP_WORK=1 keeps $work for a look).
harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$harness_dir/../../../scripts/lib/topology.sh"
source "$harness_dir/checks.sh"
source "$harness_dir/ufw_state.sh"
source "$harness_dir/processes.sh"
source "$harness_dir/standin.sh"

SOCK=/var/run/wireguard
declare -A harness_procs=()
harness_namespaces=()
harness_sockets=()
harness_steps=()

# harness_begin NAME TAG: $work, $id, FAILS and the clean-up; TAG starts the names of the
# test's namespaces. Tests that keep their own clean-up (the daemon tests' tear_down) set $work
# themselves and skip this.
harness_begin() {
  id=$$
  harness_tag=$2
  work=$(mktemp -d "/tmp/veltrane-$1-XXXXXX")
  FAILS=0
  trap harness_cleanup EXIT
  trap 'exit 130' INT TERM
}

harness_cleanup() {
  local i name
  trap - EXIT INT TERM
  for ((i = ${#harness_steps[@]} - 1; i >= 0; i--)); do eval "${harness_steps[$i]}" >/dev/null 2>&1; done
  for name in "${!harness_procs[@]}"; do interrupt "${harness_procs[$name]}" >/dev/null 2>&1; done
  for name in "${harness_namespaces[@]}"; do ip netns del "$name" 2>/dev/null; done
  for name in "${harness_sockets[@]}"; do rm -f "$SOCK/$name.sock"; done
  if [[ ${KEEP_WORK:-0} == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}

# demo_begin NAME TAG: the opening of a test on the demo's network (scripts/lib/topology.sh)
# with daemons of its own, which keeps its own clean-up (tear_down) instead of harness_begin's:
# $id, the network's names (vt_topology_names TAG), the devices $dev_gw and $dev_cli, $work
# (/tmp/veltrane-NAME-*), pids=(), ufw_saved="", FAILS=0, and `cleanup` at exit. cleanup,
# abort, control_refused and app_reachable get the defaults below; a test redefines any of
# them after this call.
# KEEP_LOGS=DIR keeps the test's logs in DIR.
demo_begin() {
  id=$$
  vt_topology_names "$2" "$id"
  dev_gw=$2gw$id dev_cli=$2cli$id
  work=$(mktemp -d "/tmp/veltrane-$1-XXXXXX")
  pids=()
  ufw_saved=""
  FAILS=0
  cleanup() { tear_down "${KEEP_LOGS:-}" out log txt; }
  # abort MESSAGE: the rest makes no sense (need calls it when a precondition fails).
  abort() {
    echo "ABORT - $*"
    tail_logs 40 controller.out gateway.log client.log gateway.out client.out
    exit 1
  }
  # control_refused LINE ANSWER: the stand-in refused a control line (see standin.sh).
  control_refused() { fail "the stand-in refused \"$1\": $2"; }
  # app_reachable [PORT]: the client fetches from the application behind the gateway.
  app_reachable() { in_cli curl -sf --max-time 2 "http://10.10.0.2:${1:-8080}/"; }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# uapi_get NS DEV: the UAPI listing (get=1) of device DEV, as wg and our client read it, from
# within namespace NS.
uapi_get() {
  ip netns exec "$1" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1]); s.sendall(b"get=1\n\n")
out = b""
while not out.endswith(b"\n\n"):
    d = s.recv(65536)
    if not d: break
    out += d
sys.stdout.write(out.decode())' "$SOCK/$2.sock"
}

# at_exit COMMAND-TEXT: one more clean-up step (evaluated at exit, last registered first).
at_exit() { harness_steps+=("$*"); }

# new_ns VAR...: for each VAR a namespace "<TAG><var><id>" (lower case), loopback up; VAR holds
# its name.
new_ns() {
  local var name
  for var in "$@"; do
    name="$harness_tag$(tr '[:upper:]' '[:lower:]' <<<"$var")$id"
    ip netns add "$name" || { echo "ABORT - cannot make namespace $name"; exit 1; }
    harness_namespaces+=("$name")
    ip -n "$name" link set lo up
    printf -v "$var" '%s' "$name"
  done
}

# link_veth NS1 DEV1 CIDR1 NS2 DEV2 CIDR2: a veth pair between two namespaces, addressed and up.
link_veth() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || { echo "ABORT - veth $2"; exit 1; }
  ip -n "$1" addr add "$3" dev "$2" && ip -n "$1" link set "$2" up
  ip -n "$4" addr add "$6" dev "$5" && ip -n "$4" link set "$5" up
}

# spawn NAME COMMAND...: COMMAND in the background, its output in $work/NAME.log; $! is kept
# under NAME (proc_pid NAME) and the process is stopped at exit.
spawn() {
  local name=$1
  shift
  "$@" >>"$work/$name.log" 2>&1 &
  harness_procs[$name]=$!
}
proc_pid() { echo "${harness_procs[$1]}"; }
# stop_proc NAME: interrupts the process now (interrupt's exit status).
stop_proc() {
  local pid=${harness_procs[$1]:-}
  unset "harness_procs[$1]"
  [[ -n $pid ]] && interrupt "$pid"
}

# start_device NS DEV [LEVEL]: our device (device_runner in $RUNNER) on DEV in NS, logging to
# $work/DEV.log; succeeds once its UAPI socket is there.
start_device() {
  rm -f "$SOCK/$2.sock"
  harness_sockets+=("$2")
  spawn "$2" ip netns exec "$1" "$RUNNER" "$2" ${3:+"$3"}
  wait_sock "$2"
}
# start_wggo NS DEV: wireguard-go on DEV in NS, the same way.
start_wggo() {
  rm -f "$SOCK/$2.sock"
  harness_sockets+=("$2")
  spawn "$2" ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$2"
  wait_sock "$2"
}
# new_keys NAME...: $work/NAME.key and $work/NAME.pub for each.
new_keys() {
  local k
  for k in "$@"; do (umask 077 && wg genkey >"$work/$k.key") && wg pubkey <"$work/$k.key" >"$work/$k.pub"; done
}

wait_sock() { for _ in $(seq 100); do [ -S "$SOCK/$1.sock" ] && return 0; sleep 0.05; done; return 1; }
# ping_ok NS ADDRESS: a few tries, so a handshake in between does not fail it.
ping_ok() { for _ in 1 2 3 4 5; do ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null && return 0; done; return 1; }
# until_ok COMMAND...: true once COMMAND succeeds, tried for up to 10 s.
until_ok() { for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; "$@"; }
# wait_listen NS tcp|udp PORT: until a socket in NS listens on (TCP) or is bound to (UDP) PORT.
wait_listen() {
  local flag=-t
  [ "$2" = udp ] && flag=-u
  until_ok bash -c "ip netns exec '$1' ss -Hln $flag 'sport = :$3' | grep -q ."
}

# interrupt PID: SIGINT, the interrupt both device implementations stop on (removing their
# socket files), repeated until the process is gone: a background job starts with SIGINT
# ignored until the device subscribes to it, so an early one would be lost. Returns the exit
# status.
interrupt() {
  for _ in $(seq 100); do
    kill -INT "$1" 2>/dev/null || break
    sleep 0.05
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ] && break
  done
  kill -KILL "$1" 2>/dev/null  # still running after 5 s: never left behind
  wait "$1"
}

harness_end() {
  echo "$FAILS failed"
  [ "$FAILS" -eq 0 ]
}
