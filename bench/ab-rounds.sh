#!/usr/bin/env bash
# Builds of our device compared in turns: raw veth, the plaintext forwarder and each given device
# binary between two namespaces joined by one veth pair, taken one after another in every round,
# so that the machine's other work falls on all of them alike. On a shared 2-core machine a
# single run of one build spreads more than most changes move it; rounds in turns do not.
#
# Usage: bench/ab-rounds.sh ROUNDS NAME=DEVICE-BINARY [NAME=DEVICE-BINARY...]   (root)
#   A device binary is a copy of build/bench/bench_wgdevice, kept from the build it stands for.
#   AB_TEST=ping (default)      ping median per kind, and its ratio to the plaintext forwarder
#   AB_TEST="udp RATE LEN [N]"  iperf3 -u -b RATE -l LEN -P N: received Gbit/s, the loss and
#                               where it happened (the receiving application's socket, the
#                               sending TUN, the tunnel's own socket at the receiving end), and
#                               the machine's idle share during the run. A socket's drops count
#                               what the kernel queued: a merged (GRO) packet of many datagrams
#                               counts once, so the tunnel socket's share is a lower bound.
#   AB_TEST="tcp N"             iperf3 -P N: received Gbit/s
#   AB_SECONDS=4 per iperf3 run, AB_PINGS=100 per kind and round, AB_BUILD=build (the forwarder)
set -uo pipefail

rounds=${1:?rounds}
shift
[ $# -gt 0 ] || { echo "usage: $0 ROUNDS NAME=DEVICE-BINARY..." >&2; exit 2; }
read -ra test <<<"${AB_TEST:-ping}"
secs=${AB_SECONDS:-4}
pings=${AB_PINGS:-100}
build=${AB_BUILD:-build}
forwarder=$build/bench/plain_forwarder
[ -x "$forwarder" ] || { echo "ab-rounds: $forwarder is missing (make build)" >&2; exit 1; }

id=$$ nsA=abA$$ nsB=abB$$ vethA=abvA$$ vethB=abvB$$ under=10.234.0
tmp=$(mktemp -d /tmp/ab-rounds.XXXXXX)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/veltraned_pair.sh"  # vtd_namespaces, inA, inB
source "$here/tunnel_kinds.sh"
pids=()
cleanup() {
  trap - EXIT
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null; done
  sleep 0.3
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  rm -f /var/run/wireguard/ab*"$id".sock
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

vtd_namespaces || { echo "ab-rounds: cannot build the namespaces" >&2; exit 1; }

declare -A net ifA port
kinds=(raw plain)
net[raw]=$under
# ip execs the program in place, so $! is the forwarder's or the device's own pid.
ip netns exec "$nsA" "$forwarder" "abfA$id" 42001 "$under.2" 42001 >/dev/null 2>&1 & pids+=($!); disown
ip netns exec "$nsB" "$forwarder" "abfB$id" 42001 "$under.1" 42001 >/dev/null 2>&1 & pids+=($!); disown
wait_for "$nsA" "abfA$id" && wait_for "$nsB" "abfB$id" &&
  addr_up "$nsA" "abfA$id" 10.235.1.1 && addr_up "$nsB" "abfB$id" 10.235.1.2 ||
  { echo "ab-rounds: the forwarder did not come up" >&2; exit 1; }
net[plain]=10.235.1 ifA[plain]=abfA$id port[plain]=42001

(umask 077; wg genkey >"$tmp/keyA"; wg genkey >"$tmp/keyB")
pubA=$(wg pubkey <"$tmp/keyA") pubB=$(wg pubkey <"$tmp/keyB")
k=2
for spec in "$@"; do
  name=${spec%%=*} bin=${spec#*=}
  [ -x "$bin" ] && [ "$name" != "$spec" ] || { echo "ab-rounds: bad device $spec" >&2; exit 2; }
  a=ab${k}A$id b=ab${k}B$id p=$((42000 + k))
  ip netns exec "$nsA" "$bin" "$a" >"$tmp/$a.log" 2>&1 & pids+=($!); disown
  ip netns exec "$nsB" "$bin" "$b" >"$tmp/$b.log" 2>&1 & pids+=($!); disown
  if ! { wait_for "$nsA" "$a" "/var/run/wireguard/$a.sock" && wait_for "$nsB" "$b" "/var/run/wireguard/$b.sock" &&
         inA wg set "$a" private-key "$tmp/keyA" listen-port "$p" \
           peer "$pubB" allowed-ips "10.235.$k.2/32" endpoint "$under.2:$p" &&
         inB wg set "$b" private-key "$tmp/keyB" listen-port "$p" \
           peer "$pubA" allowed-ips "10.235.$k.1/32" endpoint "$under.1:$p" &&
         addr_up "$nsA" "$a" "10.235.$k.1" && addr_up "$nsB" "$b" "10.235.$k.2"; }; then
    echo "ab-rounds: $name did not come up" >&2
    cat "$tmp/$a.log" "$tmp/$b.log" >&2
    exit 1
  fi
  net[$name]=10.235.$k ifA[$name]=$a port[$name]=$p
  kinds+=("$name")
  k=$((k + 1))
done
for kind in "${kinds[@]}"; do inA ping -c 3 -i 0.05 -W 1 "${net[$kind]}.2" >/dev/null; done
ip netns exec "$nsB" iperf3 -s -p 5301 >/dev/null 2>&1 & pids+=($!); disown
for _ in $(seq 50); do inB ss -Hltn "sport = :5301" | grep -q . && break; sleep 0.1; done

median() { sort -n | awk '{t[NR] = $1} END {if (!NR) print "n/a"; else print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2)}'; }
# The tunnel's own socket's drops in B, then the receiving application's (tunnel_kinds.sh).
socket_drops() { udp_socket_drops "$nsB" "${port[$1]:-}"; }  # kind
tun_drops() {  # kind: TX drops of A's tunnel interface (0 for raw veth)
  [ -n "${ifA[$1]:-}" ] || { echo 0; return; }
  ip -n "$nsA" -s -s link show dev "${ifA[$1]}" | awk '/TX:/ {getline; print $4; exit}'
}
cpu_idle() { awk '/^cpu / {print $5, $2 + $3 + $4 + $5 + $6 + $7 + $8}' /proc/stat; }

for ((r = 1; r <= rounds; r++)); do
  line="round $r:"
  declare -A med=()
  for kind in "${kinds[@]}"; do
    dst=${net[$kind]}.2
    case ${test[0]} in
      ping)
        med[$kind]=$(inA ping -c "$pings" -i 0.02 -W 1 "$dst" 2>/dev/null | sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | median)
        line+=" $kind ${med[$kind]} ms" ;;
      udp)
        read -r s0 a0 <<<"$(socket_drops "$kind")"; t0=$(tun_drops "$kind"); read -r i0 all0 <<<"$(cpu_idle)"
        inA iperf3 -c "$dst" -p 5301 -t "$secs" -J -u -b "${test[1]}" -l "${test[2]}" -P "${test[3]:-1}" >"$tmp/i.json" 2>/dev/null
        read -r i1 all1 <<<"$(cpu_idle)"
        read -r s1 a1 <<<"$(socket_drops "$kind")"; t1=$(tun_drops "$kind")
        line+=$(python3 - "$tmp/i.json" $((a1 - a0)) $((t1 - t0)) $(( (i1 - i0) * 100 / (all1 - all0 + 1) )) "$kind" \
                  $((s1 - s0)) <<'PY'
import json, sys
try:
    s = json.load(open(sys.argv[1]))["end"]["sum"]
except (ValueError, KeyError):
    print(" %s n/a;" % sys.argv[5]); sys.exit()
n = max(s["packets"], 1)
print(" %s %.3f Gbit/s loss %.1f%% (app socket %.1f%%, sending TUN %.1f%%, tunnel socket %.1f%%) idle %s%%;"
      % (sys.argv[5], s["bits_per_second"] * (1 - s["lost_percent"] / 100) / 1e9, s["lost_percent"],
         100 * int(sys.argv[2]) / n, 100 * int(sys.argv[3]) / n, 100 * int(sys.argv[6]) / n, sys.argv[4]))
PY
) ;;
      tcp)
        inA iperf3 -c "$dst" -p 5301 -t "$secs" -J -P "${test[1]:-1}" >"$tmp/i.json" 2>/dev/null
        line+=" $kind $(python3 -c 'import json, sys; print("%.2f" % (json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e9))' "$tmp/i.json" 2>/dev/null || echo n/a) Gbit/s;" ;;
      *) echo "ab-rounds: unknown AB_TEST ${test[0]}" >&2; exit 2 ;;
    esac
  done
  if [ "${test[0]}" = ping ]; then
    for kind in "${kinds[@]:2}"; do
      line+=" $kind/plain $(awk -v a="${med[$kind]}" -v b="${med[plain]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
    done
  fi
  echo "$line"
done
