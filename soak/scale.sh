# One gateway, many client peers (sourced by soak/run.sh).
echo "# scale: the stand-in hands gw1 $peers client peers"
wg_peer_count() { wg show "$dev_gw" peers | wc -l; }
base_peers=$(wg_peer_count)
gw_token=$(token_of gw1)
# The clients: one swarm of identities on the client's address, identity i on port 20000 + i.
# It stays silent (the gateway's first handshakes go unanswered, as with clients that are not
# there yet) until the configuration figures are taken, then answers, so that every peer gets
# a session and the statistics report has an entry for each.
ip netns exec "$ns_cli" "$swarm" --count "$peers" --address 10.99.0.3 --first-port 20000 \
  --gateway-key "$(wg show "$dev_gw" public-key)" --keys-out "$work/scale-keys" >"$work/swarm.out" 2>&1 &
swarm_pid=$!
pids+=("$swarm_pid")
need eventually 120 "the swarm of $peers client identities is ready" grep -q ready "$work/swarm.out"
# PeerInfo as the stand-in sends a gateway for a client: role "U", not initiating, the client's
# key, endpoint and virtual IP.
: >"$work/scale-lines"
i=0
while read -r key; do
  printf 'send gw1 {"cmd":"PeerInfo","msgid":"MSG-SCALE-%d","token":"%s","status":0,"peer_name":"soak-client-%d","eid":"eid-gw1","role":"U","wg_key":"%s","wg_ipaddress":"10.99.0.3","wg_port":%d,"vip":"100.65.%d.%d"}\n' \
    "$i" "$gw_token" "$i" "$key" $((20000 + i)) $((i / 250)) $((i % 250 + 1)) >>"$work/scale-lines"
  i=$((i + 1))
done <"$work/scale-keys"
sleep 2
read -r _ _ rss0 ticks0 < <(proc_figures "$gw_pid")
start=$(now_ms)
cat "$work/scale-lines" >&3
all_there() { (($(wg_peer_count) >= base_peers + peers)); }
if eventually 300 "every peer shows in wg show" all_there; then
  elapsed=$(($(now_ms) - start))
  read -r _ _ rss1 ticks1 < <(proc_figures "$gw_pid")
  cpu_ms=$(ticks_to_ms $((ticks1 - ticks0)))
  row scale "peers configured" "$(($(wg_peer_count) - base_peers)) of $peers"
  row scale "first PeerInfo to last wg show entry" "${elapsed} ms"
  row scale "daemon CPU for it" "${cpu_ms} ms (goal < 1000)"
  row scale "memory per peer" "$(((rss1 - rss0) * 1024 / peers)) bytes (goal < 10240)"
  ((cpu_ms < 1000)) && ok "configuring $peers peers took under 1 s of daemon CPU" ||
    fail "configuring $peers peers took ${cpu_ms} ms of daemon CPU"
  ((((rss1 - rss0) * 1024 / peers) < 10240)) && ok "under 10 KB of memory per peer" ||
    fail "$(((rss1 - rss0) * 1024 / peers)) bytes of memory per peer"
fi
# The gateway's loopback API answers for every peer: how long each page takes, and how many of
# the peers it names.
for path in /api/peers /metrics; do
  t0=$(now_ms)
  if ip netns exec "$ns_gw" curl -sf --max-time 30 "http://localhost:8088$path" >"$work/scale-page"; then
    named=$(grep -o 'soak-client-[0-9]*' "$work/scale-page" | sort -u | wc -l)
    row scale "$path answer" "$(($(now_ms) - t0)) ms, $(wc -c <"$work/scale-page") bytes, $named of $peers peers named"
    ((named == peers)) && ok "$path names every peer" || fail "$path names $named of $peers peers"
  else
    fail "$path did not answer"
  fi
done

# /api/health reads the daemon's warning list and never walks the peers: with every peer in the
# table it costs what /api/status costs (the reference, which walks none either), while
# /api/peers asks WireGuard for its listing. 200 requests of each on one kept-alive connection;
# wall time and the gateway's CPU for each batch (the CPU figure also holds whatever the
# daemon's own tasks did meanwhile), then the system calls of the web server's threads for
# another 200 of each, counted with strace (soak/web_syscalls.py picks those threads out).
batch_figures() { # PATH: "WALL_MS CPU_MS" for 200 answers
  local t0 ticks0 ticks1
  read -r _ _ _ ticks0 < <(proc_figures "$gw_pid")
  t0=$(now_ms)
  ip netns exec "$ns_gw" curl -sf --max-time 60 "http://localhost:8088$1?n=[1-200]" >/dev/null || return 1
  read -r _ _ _ ticks1 < <(proc_figures "$gw_pid")
  echo "$(($(now_ms) - t0)) $(ticks_to_ms $((ticks1 - ticks0)))"
}
syscalls_per_request() { # PATH: system calls of the web server's threads per answer, "N.N"
  local dir=$work/strace${1//\//-} tracer calls rc=0
  mkdir -p "$dir"
  # In the gateway's namespace, so that -yy can name the API's sockets. Its output must not
  # reach this function's: the caller reads that until every writer has closed it.
  ip netns exec "$ns_gw" strace -qq -f -ff -yy -o "$dir/t" -p "$gw_pid" >/dev/null 2>"$dir/err" &
  tracer=$!
  # Attached once every thread of the daemon has a file.
  attached() { (($(find "$dir" -name 't.*' | wc -l) >= $(find "/proc/$gw_pid/task" -mindepth 1 -maxdepth 1 | wc -l))); }
  eventually 120 "strace follows the gateway's threads" attached >&2 || rc=1
  if ((rc == 0)); then
    ip netns exec "$ns_gw" curl -sf --max-time 300 "http://localhost:8088$1?n=[1-200]" >/dev/null || rc=1
  fi
  # SIGTERM: a job started with & in a script ignores SIGINT.
  kill -TERM "$tracer" 2>/dev/null
  wait "$tracer" 2>/dev/null
  ((rc == 0)) && read -r calls _ < <(/usr/bin/python3 "$here/web_syscalls.py" "$dir/t" 8088)
  rm -rf "$dir"
  ((rc == 0)) || return 1
  awk -v c="$calls" 'BEGIN { printf "%.1f\n", c / 200 }'
}
if health=$(batch_figures /api/health) && status=$(batch_figures /api/status) &&
  peers_batch=$(batch_figures /api/peers); then
  read -r health_wall health_cpu <<<"$health"
  read -r status_wall status_cpu <<<"$status"
  read -r peers_wall peers_cpu <<<"$peers_batch"
  row scale "200 x /api/health / /api/status / /api/peers with $peers peers" \
    "${health_wall} / ${status_wall} / ${peers_wall} ms wall, ${health_cpu} / ${status_cpu} / ${peers_cpu} ms daemon CPU"
else
  fail "/api/health, /api/status or /api/peers did not answer 200 requests"
fi
if command -v strace >/dev/null; then
  if health_calls=$(syscalls_per_request /api/health) && status_calls=$(syscalls_per_request /api/status) &&
    peers_calls=$(syscalls_per_request /api/peers); then
    row scale "system calls per answer of /api/health / /api/status / /api/peers with $peers peers" \
      "$health_calls / $status_calls / $peers_calls"
    # Nothing per peer: within two calls of the reference, which walks no peer either.
    awk -v h="$health_calls" -v s="$status_calls" 'BEGIN { exit !(h <= s + 2) }' &&
      ok "/api/health costs no more system calls than /api/status" ||
      fail "/api/health costs $health_calls system calls an answer against $status_calls for /api/status"
  else
    fail "the system calls of the API could not be counted"
  fi
fi

# One statistics report of the gateway covering every client: 100 entries a message, the totals
# in the last one. The stand-in prints a line per Stats message ("gw1: Stats num_tunnels=N
# rx=.. tx=.. NAME=RX/TX ..."); num_tunnels is set on the last message of a report only.
# stats_reports: one line per complete report so far, "MESSAGES ENTRIES CLIENT_ENTRIES".
stats_reports() {
  awk '$1 == "gw1:" && $2 == "Stats" {
         msgs++
         for (i = 6; i <= NF; i++) { entries++; if ($i ~ /^soak-client-/) clients++ }
         split($3, t, "=")
         if (t[2] > 0) { print msgs, entries, clients; msgs = entries = clients = 0 }
       }' "$ctl_out"
}
full_report() { stats_reports | awk -v n="$peers" '$3 == n { found = 1 } END { exit !found }'; }
kill -USR1 "$swarm_pid"
if eventually 240 "one statistics report covers all $peers clients" full_report; then
  read -r msgs entries _ < <(stats_reports | awk -v n="$peers" '$3 == n' | head -1)
  row scale "statistics report for $peers clients" "$msgs messages, $entries entries (goal: 21 messages for 2048)"
  (((entries + 99) / 100 == msgs)) && ok "the report has 100 entries a message" ||
    fail "$entries entries in $msgs messages"
fi

echo "#        one DisconnectPeersReq per client key"
i=0
: >"$work/scale-disconnect"
while read -r key; do
  printf 'send gw1 {"cmd":"DisconnectPeersReq","msgid":"MSG-SCALE-D-%d","token":"%s","wg_key":"%s"}\n' \
    "$i" "$gw_token" "$key" >>"$work/scale-disconnect"
  i=$((i + 1))
done <"$work/scale-keys"
start=$(now_ms)
cat "$work/scale-disconnect" >&3
none_left() { (($(wg_peer_count) <= base_peers)); }
if eventually 900 "the device holds none of the $peers peers any more" none_left; then
  row scale "DisconnectPeersReq for every key, until the device is clear" "$(($(now_ms) - start)) ms"
fi
gone=$(grep -c "Peerinfo: peer soak-client-[0-9]* terminated." "$work/gateway.log")
row scale "peers ended in the peer table" "$gone of $peers"
((gone == peers)) && ok "every peer left the peer table" || fail "only $gone of $peers peers were ended"
kill -TERM "$swarm_pid" 2>/dev/null
wait "$swarm_pid" 2>/dev/null
row scale "client identities with an answered handshake" "$(tail -n 1 "$work/swarm.out")"
