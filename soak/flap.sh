# Flapping controller (sourced by soak/run.sh).
echo "# flap: the stand-in restarted every 2-5 s for ${flap_seconds}s"
sleep 5 # the status tasks settle after the first login
read -r gw_fds0 gw_thr0 gw_rss0 _ < <(proc_figures "$gw_pid")
read -r cli_fds0 cli_thr0 cli_rss0 _ < <(proc_figures "$cli_pid")
restarts=0
logins0=$(grep -c "Login Successful" "$work/client.log")
end=$((SECONDS + flap_seconds))
while ((SECONDS < end)); do
  sleep "$((2 + RANDOM % 4)).$((RANDOM % 10))"
  restart_standin || abort "the stand-in did not come back"
  restarts=$((restarts + 1))
  kill -0 "$gw_pid" "$cli_pid" 2>/dev/null || break
done
kill -0 "$gw_pid" 2>/dev/null && ok "the gateway daemon lives" || fail "the gateway daemon ended during the flapping"
kill -0 "$cli_pid" 2>/dev/null && ok "the client daemon lives" || fail "the client daemon ended during the flapping"
# After the last restart: at most one retry pause (5 s after a login, longer after a loss that
# came before the login) and the tunnel again.
eventually 330 "both nodes log in again and the client reaches the application" tunnel_up
sleep 5
read -r gw_fds1 gw_thr1 gw_rss1 _ < <(proc_figures "$gw_pid")
read -r cli_fds1 cli_thr1 cli_rss1 _ < <(proc_figures "$cli_pid")
logins=$(($(grep -c "Login Successful" "$work/client.log") - logins0))
row flap "controller restarts" "$restarts in ${flap_seconds}s"
row flap "client logins during the run" "$logins"
for node in gw cli; do
  name=$([[ $node == gw ]] && echo gateway || echo client)
  eval "f0=\$${node}_fds0 f1=\$${node}_fds1 t0=\$${node}_thr0 t1=\$${node}_thr1 r0=\$${node}_rss0 r1=\$${node}_rss1"
  row flap "$name descriptors before/after" "$f0 / $f1"
  row flap "$name threads before/after" "$t0 / $t1"
  row flap "$name RSS kB before/after" "$r0 / $r1"
  within "$f1" "$f0" "$fd_margin" && ok "$name descriptors within +$fd_margin" ||
    fail "$name descriptors grew from $f0 to $f1"
  within "$t1" "$t0" "$thread_margin" && ok "$name threads within +$thread_margin" ||
    fail "$name threads grew from $t0 to $t1"
  within "$r1" "$r0" "$rss_margin_kb" && ok "$name RSS within +${rss_margin_kb} kB" ||
    fail "$name RSS grew from $r0 kB to $r1 kB"
done
