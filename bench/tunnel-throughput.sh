#!/usr/bin/env bash
# Tunnel throughput, side by side on this machine: raw veth, a plaintext TUN<->UDP forwarder,
# wireguard-go and our device, each between two network namespaces joined by one veth pair,
# measured in one run with the same iperf3 settings. Prints one table with the ratio of ours to
# wireguard-go on each line. Then the whole product: two veltraned daemons (gateway and client,
# logged in to the controller stand-in, veltraned_pair.sh) whose idle and peak resident memory
# under iperf3 load are set against the 16 MB / 64 MB targets. The numbers are for reading: the
# script fails only when the namespaces cannot be built.
# Usage: bench/tunnel-throughput.sh [build-dir]   (root; BENCH_SECONDS=5 per iperf3 run,
# BENCH_UDP_RATE=2G (offered; the line reports what arrives and what is lost), BENCH_PINGS=100,
# BENCH_PING_ROUNDS=5 (the pings of all kinds interleaved), BENCH_KINDS="raw plain wggo ours",
# BENCH_VELTRANED=0 to leave the daemons out)
# Datagram lines: UDP offered at 1 and 2 Gbit/s in 1400-byte and 200-byte datagrams (the size
# of the IP packet the tunnel carries: iperf3 -l 1372 and -l 172, so nothing is fragmented at
# MTU 1420), and 8 flows (-P 8) sharing 2 Gbit/s in 1400-byte datagrams; each gives what
# arrives (Gbit/s), the loss, the part of the loss that the receiving application's socket
# dropped (its receive buffer was full), and for 200 bytes the received thousands of packets
# per second.
set -uo pipefail

build=${1:-build}
secs=${BENCH_SECONDS:-5}
udp_rate=${BENCH_UDP_RATE:-2G}
pings=${BENCH_PINGS:-100}
idle_secs=10
forwarder="$build/bench/plain_forwarder"
ourdev="$build/bench/bench_wgdevice"

id=$$
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
nsA="vtbA$id" nsB="vtbB$id"
vethA="vbA$id" vethB="vbB$id"
pfA="pfA$id" pfB="pfB$id"        # plaintext forwarder
goA="wgoA$id" goB="wgoB$id"      # wireguard-go
vtA="vtA$id" vtB="vtB$id"        # ours
under=10.231.0                   # veth underlay
declare -A net=([raw]=10.231.0 [plain]=10.231.1 [wggo]=10.231.2 [ours]=10.231.3)
declare -A pidA pidB
tmp=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
iperf_pid= iperf_pid_a=
here=$(cd "$(dirname "$0")" && pwd)
source "$here/veltraned_pair.sh"
source "$here/tunnel_kinds.sh"

cleanup() {
  trap - EXIT INT TERM
  [ -n "$iperf_pid" ] && kill "$iperf_pid" 2>/dev/null
  [ -n "$iperf_pid_a" ] && kill "$iperf_pid_a" 2>/dev/null
  vtd_stop
  for kind in "${!pidA[@]}"; do kill -INT "${pidA[$kind]}" 2>/dev/null; done
  for kind in "${!pidB[@]}"; do kill -INT "${pidB[$kind]}" 2>/dev/null; done
  sleep 0.5
  for kind in "${!pidA[@]}"; do kill -KILL "${pidA[$kind]}" 2>/dev/null; done
  for kind in "${!pidB[@]}"; do kill -KILL "${pidB[$kind]}" 2>/dev/null; done
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  rm -f /var/run/wireguard/{$goA,$goB,$vtA,$vtB}.sock
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the namespaces and the veth pair: the one part whose failure fails the script ----
if ! vtd_namespaces; then
  echo "tunnel bench: cannot build the network namespaces" >&2
  exit 1
fi

declare -A ready=([raw]=1)

# Daemons start with `ip netns exec` directly (not through a shell function) so that $! is the
# daemon's own pid: ip execs the program in place.

# ---- plaintext forwarder ----
if [ -x "$forwarder" ]; then
  ip netns exec "$nsA" "$forwarder" "$pfA" 40001 "$under.2" 40001 >"$tmp/pfA.log" 2>&1 & pidA[plain]=$!; disown
  ip netns exec "$nsB" "$forwarder" "$pfB" 40001 "$under.1" 40001 >"$tmp/pfB.log" 2>&1 & pidB[plain]=$!; disown
  if wait_for "$nsA" "$pfA" && wait_for "$nsB" "$pfB" &&
     addr_up "$nsA" "$pfA" "${net[plain]}.1" && addr_up "$nsB" "$pfB" "${net[plain]}.2"; then
    ready[plain]=1
  fi
fi

# ---- the two WireGuard implementations, configured the same way through `wg set` ----
(umask 077; wg genkey >"$tmp/keyA"; wg genkey >"$tmp/keyB")
pubA=$(wg pubkey <"$tmp/keyA"); pubB=$(wg pubkey <"$tmp/keyB")

configure_wg() {  # kind ifA ifB port
  local kind=$1 ifA=$2 ifB=$3 port=$4
  wait_for "$nsA" "$ifA" "/var/run/wireguard/$ifA.sock" && wait_for "$nsB" "$ifB" "/var/run/wireguard/$ifB.sock" &&
  inA wg set "$ifA" private-key "$tmp/keyA" listen-port "$port" \
      peer "$pubB" allowed-ips "${net[$kind]}.2/32" endpoint "$under.2:$port" &&
  inB wg set "$ifB" private-key "$tmp/keyB" listen-port "$port" \
      peer "$pubA" allowed-ips "${net[$kind]}.1/32" endpoint "$under.1:$port" &&
  addr_up "$nsA" "$ifA" "${net[$kind]}.1" && addr_up "$nsB" "$ifB" "${net[$kind]}.2"
}

export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
ip netns exec "$nsA" wireguard-go -f "$goA" >"$tmp/goA.log" 2>&1 & pidA[wggo]=$!; disown
ip netns exec "$nsB" wireguard-go -f "$goB" >"$tmp/goB.log" 2>&1 & pidB[wggo]=$!; disown
configure_wg wggo "$goA" "$goB" 40002 && ready[wggo]=1

if [ -x "$ourdev" ]; then
  ip netns exec "$nsA" "$ourdev" "$vtA" >"$tmp/vtA.log" 2>&1 & pidA[ours]=$!; disown
  ip netns exec "$nsB" "$ourdev" "$vtB" >"$tmp/vtB.log" 2>&1 & pidB[ours]=$!; disown
  configure_wg ours "$vtA" "$vtB" 40003 && ready[ours]=1
fi

# The whole daemons come up meanwhile (login, policy, peer: about ten seconds).
if [ "${BENCH_VELTRANED:-1}" = 1 ] && vtd_available; then vtd_start; fi

for kind in plain wggo ours; do
  if [ -z "${ready[$kind]:-}" ]; then
    echo "tunnel bench: $kind did not come up; its column reads n/a" >&2
    cat "$tmp"/*.log >&2 2>/dev/null
  fi
done

ip netns exec "$nsB" iperf3 -s -p 5201 >"$tmp/iperf-server.log" 2>&1 & iperf_pid=$!; disown
sleep 0.5

# Resident memory in MB of a process (field VmRSS or VmHWM); the larger of the two ends.
mem_mb() {  # kind field
  local kind=$1 field=$2 a b
  [ -n "${pidA[$kind]:-}" ] || { echo "-"; return; }
  a=$(awk -v f="$field:" '$1==f {print $2}' "/proc/${pidA[$kind]}/status" 2>/dev/null)
  b=$(awk -v f="$field:" '$1==f {print $2}' "/proc/${pidB[$kind]}/status" 2>/dev/null)
  [ -n "$a" ] && [ -n "$b" ] || { echo "n/a"; return; }
  awk -v a="$a" -v b="$b" 'BEGIN {m = a > b ? a : b; printf "%.1f", m / 1024}'
}

# CPU clock ticks (user + system) of a process, all threads.
ticks() {
  [ -r "/proc/$1/stat" ] || { echo 0; return; }
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}

declare -A result
for kind in plain wggo ours; do result["rss idle MB (max of ends)",$kind]=$(mem_mb "$kind" VmRSS); done

# Reads iperf3's JSON: prints the received Gbit/s, and for UDP also the loss in percent.
iperf_result() {  # json-file
  python3 - "$1" <<'PY'
import json, sys
try:
    end = json.load(open(sys.argv[1])).get("end", {})
except ValueError:
    end = {}
r = end.get("sum_received")
if not r:
    print("n/a n/a n/a 0")
elif "lost_percent" in r:
    got = r.get("packets", 0) - r.get("lost_packets", 0)
    kpps = got / r["seconds"] / 1e3 if r.get("seconds") else 0
    print("%.2f %.2f %.0f %d" % (r["bits_per_second"] / 1e9, r["lost_percent"], kpps, r.get("packets", 0)))
else:
    print("%.2f" % (r["bits_per_second"] / 1e9))
PY
}

# iperf3 from A to B's tunnel address: "Gbit/s" (TCP) or "Gbit/s loss%" (UDP), n/a on failure.
run_iperf() {  # kind args...
  local kind=$1; shift
  local out="$tmp/iperf.json"
  if ! inA timeout $((secs + 15)) iperf3 -c "${net[$kind]}.2" -p 5201 -t "$secs" --connect-timeout 3000 -J "$@" >"$out" 2>/dev/null; then
    echo "n/a n/a n/a 0"; sleep 0.5; return
  fi
  iperf_result "$out"
  sleep 0.3
}

# What the receiving application's socket (iperf3's) dropped so far: B's UDP receive-buffer
# overflows less those of the tunnel's own socket there.
declare -A tunnel_port=([plain]=40001 [wggo]=40002 [ours]=40003)
receiver_drops() {  # kind
  local app
  read -r _ app <<<"$(udp_socket_drops "$nsB" "${tunnel_port[$1]:-}")"
  echo "$app"
}

# The pings of every kind, one at a time, in ping_rounds rounds that take the kinds in turn: the
# machine's other work then falls on all kinds alike (a single run of 100 per kind moved the
# ratio of two kinds between 0.9 and 1.7 on a quiet 2-core machine). Round trips in ms land in
# $tmp/ping.<kind>.
ping_rounds=${BENCH_PING_ROUNDS:-5}
ping_all() {  # kinds...
  local r kind
  for kind in "$@"; do : >"$tmp/ping.$kind"; done
  for ((r = 0; r < ping_rounds; r++)); do
    for kind in "$@"; do
      inA ping -c $(((pings + ping_rounds - 1) / ping_rounds)) -i 0.05 -W 1 "${net[$kind]}.2" 2>/dev/null |
        sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' >>"$tmp/ping.$kind"
    done
  done
}
# Prints the average and the median round trip of a kind's pings ("n/a n/a" when none came back).
# The median leaves out the odd ping that waited on other work of the machine.
ping_stats() {  # kind
  sort -n "$tmp/ping.$1" |
    awk '{t[NR] = $1; sum += $1}
         END {if (!NR) {print "n/a n/a"; exit}
              m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
              printf "%.3f %.3f\n", sum / NR, m}'
}

udp_loss_line="UDP $udp_rate A->B loss %"
ping_median_line="ping median ms ($pings)"
lines=("TCP 1 stream A->B Gbit/s" "TCP 1 stream B->A Gbit/s" "TCP 4 streams A->B Gbit/s"
       "TCP 4 streams B->A Gbit/s" "UDP $udp_rate A->B received Gbit/s" "ping avg ms ($pings)")
# The datagram lines: label, offered rate per stream, iperf3 payload, streams.
dgram_runs=("1G 1400B|1G|1372|1" "2G 1400B|2G|1372|1" "1G 200B|1G|172|1" "2G 200B|2G|172|1"
            "2G 1400B 8 flows|250M|1372|8")
for r in "${dgram_runs[@]}"; do lines+=("UDP ${r%%|*} Gbit/s"); done
read -ra kinds <<<"${BENCH_KINDS:-raw plain wggo ours}"  # a subset helps when profiling one
pair_ticks() {  # kind: CPU ticks of both ends so far (0 for raw veth)
  [ -n "${pidA[$1]:-}" ] || { echo 0; return; }
  echo $(( $(ticks "${pidA[$1]}") + $(ticks "${pidB[$1]}") ))
}
cost_line="daemon CPU ms per GB (TCP 1 A->B)"
# Line by line, every kind back to back, so that load from other work on this machine falls on
# the compared tunnels alike.
for i in "${!lines[@]}"; do
  l=${lines[$i]}
  echo "tunnel bench: $l" >&2
  for kind in "${kinds[@]}"; do
    if [ -z "${ready[$kind]:-}" ]; then result[$l,$kind]="n/a" result[$udp_loss_line,$kind]="n/a"; continue; fi
    case $i in
      0) c0=$(pair_ticks "$kind")
         read -r "result[$l,$kind]" _ <<<"$(run_iperf "$kind")"
         c1=$(pair_ticks "$kind")
         [ "$kind" = raw ] || result[$cost_line,$kind]=$(awk -v t=$((c1 - c0)) -v g="${result[$l,$kind]}" -v s="$secs" \
             -v hz="$(getconf CLK_TCK)" 'BEGIN { if (g !~ /^[0-9.]+$/ || g == 0) print "n/a"; else printf "%.0f", t * 1000 / hz / (g * s / 8) }') ;;
      1) read -r "result[$l,$kind]" _ <<<"$(run_iperf "$kind" -R)" ;;
      2) read -r "result[$l,$kind]" _ <<<"$(run_iperf "$kind" -P 4)" ;;
      3) read -r "result[$l,$kind]" _ <<<"$(run_iperf "$kind" -P 4 -R)" ;;
      4) read -r "result[$l,$kind]" "result[$udp_loss_line,$kind]" _ <<<"$(run_iperf "$kind" -u -b "$udp_rate" -l 1280)" ;;
      5) if [ ! -e "$tmp/ping.$kind" ]; then
           ping_ready=()
           for k in "${kinds[@]}"; do [ -n "${ready[$k]:-}" ] && ping_ready+=("$k"); done
           ping_all "${ping_ready[@]}"
         fi
         read -r "result[$l,$kind]" "result[$ping_median_line,$kind]" <<<"$(ping_stats "$kind")" ;;
      *) IFS='|' read -r label rate len streams <<<"${dgram_runs[$((i - 6))]}"
         d0=$(receiver_drops "$kind")
         read -r "result[$l,$kind]" "result[UDP $label loss %,$kind]" "result[UDP $label kpps,$kind]" sent \
           <<<"$(run_iperf "$kind" -u -b "$rate" -l "$len" -P "$streams")"
         result[UDP $label app socket drops %,$kind]=$(awk -v d=$(( $(receiver_drops "$kind") - d0 )) \
           -v n="$sent" 'BEGIN { if (n > 0) printf "%.2f", 100 * d / n; else print "n/a" }') ;;
    esac
  done
done
dgram_lines=()
for r in "${dgram_runs[@]}"; do
  label=${r%%|*}
  dgram_lines+=("UDP $label Gbit/s" "UDP $label loss %" "UDP $label app socket drops %")
  case $label in *200B*) dgram_lines+=("UDP $label kpps") ;; esac
done
lines=("${lines[@]:0:5}" "$udp_loss_line" "${lines[@]:5:1}" "$ping_median_line" "$cost_line"
       "${dgram_lines[@]}")

vtd_ready=
if [ -n "$vtd_gw_pid" ]; then
  if vtd_wait_ready; then
    vtd_ready=1
  else
    echo "tunnel bench: the veltraned pair did not bring its tunnel up; its lines read n/a" >&2
    vtd_logs >&2
  fi
fi
# Resident memory in MB of the two whole daemons (field VmRSS or VmHWM); the larger one.
vtd_mem() {
  [ -n "$vtd_ready" ] || { echo "n/a"; return; }
  pidA[veltraned]=$vtd_gw_pid pidB[veltraned]=$vtd_cli_pid
  mem_mb veltraned "$1"
}

# Idle CPU: all daemons at once, no traffic, no keepalives configured (the veltraned pair keeps
# its controller connection, probes and statistics going, as it does in use).
echo "tunnel bench: idle CPU over ${idle_secs}s" >&2
idle_line="idle CPU ticks/${idle_secs}s (both ends)"
vtd_idle_line="veltraned idle CPU ticks/${idle_secs}s (both)"
vtd_rss_line="veltraned RSS idle MB (target 16)"
vtd_hwm_line="veltraned peak RSS MB, load (target 64)"
vtd_tcp_line="veltraned TCP 4 streams B->A Gbit/s"
result[$vtd_rss_line,ours]=$(vtd_mem VmRSS)
declare -A t0
for kind in plain wggo ours; do
  [ -n "${pidA[$kind]:-}" ] && t0[$kind]=$(( $(ticks "${pidA[$kind]}") + $(ticks "${pidB[$kind]}") ))
done
[ -n "$vtd_ready" ] && t0[veltraned]=$(( $(ticks "$vtd_gw_pid") + $(ticks "$vtd_cli_pid") ))
sleep "$idle_secs"
for kind in plain wggo ours; do
  if [ -n "${pidA[$kind]:-}" ]; then
    result[$idle_line,$kind]=$(( $(ticks "${pidA[$kind]}") + $(ticks "${pidB[$kind]}") - ${t0[$kind]} ))
  fi
  result["peak RSS MB VmHWM (max of ends)",$kind]=$(mem_mb "$kind" VmHWM)
done
result[$vtd_idle_line,ours]=n/a
[ -n "$vtd_ready" ] && result[$vtd_idle_line,ours]=$(( $(ticks "$vtd_gw_pid") + $(ticks "$vtd_cli_pid") - ${t0[veltraned]} ))
lines+=("$idle_line" "rss idle MB (max of ends)" "peak RSS MB VmHWM (max of ends)")

# The whole daemons under load: TCP both ways and UDP at the offered rate through their tunnel
# (client in B to the gateway's virtual IP in A), then the peak resident size of each.
if [ -n "$vtd_ready" ]; then
  echo "tunnel bench: veltraned pair under iperf3 load" >&2
  ip netns exec "$nsA" iperf3 -s -p 5202 >"$tmp/iperf-server-a.log" 2>&1 & iperf_pid_a=$!; disown
  sleep 0.5
  for args in "-P 4" "-P 4 -R" "-u -b $udp_rate -l 1280"; do
    # shellcheck disable=SC2086
    if inB timeout $((secs + 15)) iperf3 -c "$vtd_gw_vip" -p 5202 -t "$secs" --connect-timeout 3000 -J $args \
         >"$tmp/iperf-vtd.json" 2>/dev/null; then
      [ "$args" = "-P 4" ] && read -r "result[$vtd_tcp_line,ours]" _ <<<"$(iperf_result "$tmp/iperf-vtd.json")"
    fi
    sleep 0.3
  done
  # The same TCP run with a packet capture of everything on the client, written to /dev/null.
  if [ -x "$vtd_ctl" ]; then
    # ip itself, so that $! is veltranectl: a shell in between would ignore the SIGINT.
    ip netns exec "$nsB" "$vtd_ctl" capture -w /dev/null --socket "$vtd_cli_sock" \
      >/dev/null 2>"$tmp/capture.err" &
    capture_pid=$!
    for _ in $(seq 50); do grep -q "Packet capture started" "$tmp/veltraned/client.log" && break; sleep 0.1; done
    if inB timeout $((secs + 15)) iperf3 -c "$vtd_gw_vip" -p 5202 -t "$secs" --connect-timeout 3000 -J -P 4 \
         >"$tmp/iperf-vtd.json" 2>/dev/null; then
      read -r vtd_capture_tcp _ <<<"$(iperf_result "$tmp/iperf-vtd.json")"
    fi
    kill -INT "$capture_pid" 2>/dev/null
    wait "$capture_pid" 2>/dev/null
    vtd_capture_drops=$(grep -o "[0-9]* dropped" "$tmp/veltraned/client.log" | tail -n 1)
  fi
fi
result[$vtd_hwm_line,ours]=$(vtd_mem VmHWM)
# Against wireguard-go's own figures: its tunnel, its idle CPU and its memory.
result[$vtd_tcp_line,wggo]=${result["TCP 4 streams B->A Gbit/s",wggo]:--}
result[$vtd_idle_line,wggo]=${result[$idle_line,wggo]:--}
result[$vtd_rss_line,wggo]=${result["rss idle MB (max of ends)",wggo]:--}
result[$vtd_hwm_line,wggo]=${result["peak RSS MB VmHWM (max of ends)",wggo]:--}
lines+=("$vtd_tcp_line" "$vtd_idle_line" "$vtd_rss_line" "$vtd_hwm_line")

ratio() {
  awk -v o="$1" -v g="$2" 'BEGIN {
    if (o !~ /^[0-9.]+$/ || g !~ /^[0-9.]+$/) { print "-"; exit }
    if (g + 0 == 0) { print (o + 0 == 0 ? "1.00" : "-"); exit }
    printf "%.2f", o / g }'
}

echo
echo "Tunnel comparison: iperf3 ${secs}s per run, MTU 1420, kernel $(uname -r), $(nproc) cores"
echo "load average: $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (shared machine)"
printf '%-40s %10s %10s %12s %10s %12s\n' "line" "raw veth" "plain fwd" "wireguard-go" "ours" "ours/wg-go"
for l in "${lines[@]}"; do
  printf '%-40s %10s %10s %12s %10s %12s\n' "$l" "${result[$l,raw]:--}" "${result[$l,plain]:--}" \
    "${result[$l,wggo]:--}" "${result[$l,ours]:--}" "$(ratio "${result[$l,ours]:--}" "${result[$l,wggo]:--}")"
done
if [ -n "${vtd_capture_tcp:-}" ]; then
  echo "veltraned TCP 4 streams B->A with a capture running: ${vtd_capture_tcp} Gbit/s," \
    "with/without $(ratio "$vtd_capture_tcp" "${result[$vtd_tcp_line,ours]:--}"), ${vtd_capture_drops:-0 dropped}"
fi
dgram_ratios=
for r in "${dgram_runs[@]}"; do
  label=${r%%|*}
  dgram_ratios+=" $label $(ratio "${result[UDP $label Gbit/s,ours]:--}" "${result[UDP $label Gbit/s,raw]:--}"),"
done
echo "UDP received ours/raw veth:${dgram_ratios%,}"
echo "ping ours/plain fwd: $(ratio "${result["ping avg ms ($pings)",ours]:--}" "${result["ping avg ms ($pings)",plain]:--}") (avg)," \
  "$(ratio "${result[$ping_median_line,ours]:--}" "${result[$ping_median_line,plain]:--}") (median)"
exit 0
