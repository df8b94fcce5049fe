# Sourced by tunnel-throughput.sh and ab-rounds.sh: bringing a tunnel's interfaces up in the two
# namespaces, and where the datagrams of a run were dropped.

# Waits (up to 5 s) for an interface to appear in a namespace, and for a file when one is given.
wait_for() {
  local ns=$1 ifname=$2 file=${3:-}
  for _ in $(seq 50); do
    if ip -n "$ns" link show "$ifname" >/dev/null 2>&1 && { [ -z "$file" ] || [ -S "$file" ]; }; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

addr_up() {  # ns ifname address
  ip -n "$1" link set "$2" mtu 1420 && ip -n "$1" addr add "$3/24" dev "$2" && ip -n "$1" link set "$2" up
}

# Prints two counts of a namespace: the drops of its UDP sockets bound to port (a tunnel's own;
# 0 without a port), then its other UDP receive-buffer overflows, IPv4 and IPv6 (the receiving
# application's). Both count what the kernel queued: a merged (GRO) packet counts once.
udp_socket_drops() {  # ns [port]
  local ns=$1 port=${2:-} tunnel=0
  [ -n "$port" ] && tunnel=$(ip netns exec "$ns" cat /proc/net/udp /proc/net/udp6 |
    awk -v p="$(printf ':%04X' "$port")" 'substr($2, length($2) - 4) == p { s += $NF } END { print s + 0 }')
  ip netns exec "$ns" cat /proc/net/snmp /proc/net/snmp6 | awk -v t="$tunnel" '
    $1 == "Udp:" && !seen { for (i = 2; i <= NF; i++) col[$i] = i; seen = 1; next }
    $1 == "Udp:" && seen { s += $col["RcvbufErrors"] }
    $1 == "Udp6RcvbufErrors" { s += $2 }
    END { print t, s - t }'
}
