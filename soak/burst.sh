# A burst of controller messages at the client (sourced by soak/run.sh).
echo "# burst: $burst controller messages of mixed kinds at the client"
cli_token=$(token_of laptop)
gw_key=$(wg show "$dev_gw" public-key)
# Four kinds in turn, each message marked with its number so that a message handled twice shows:
#   0 PeerInfo for the existing peer "web"      "RCVD PeerInfo: ... MSG-BURST-<n> ..."
#   1 a notification for a service without peer  "Ignore PeerAlreadyConnected Notification: burst-<n> ..."
#   2 an unknown command                         "Unknown Request Type BurstUnknown-<n>"
#   3 malformed JSON                             "processTextMessage: Error unmarshalling RpcCommon"
: >"$work/burst-lines"
for ((i = 0; i < burst; i++)); do
  case $((i % 4)) in
    0) printf 'send laptop {"cmd":"PeerInfo","msgid":"MSG-BURST-%d","token":"%s","status":0,"peer_name":"web","eid":"eid-gw1","role":"S","initiate":true,"wg_key":"%s","wg_ipaddress":"10.99.0.2","wg_port":51820,"vip":"100.64.0.1","allowed_ips":["10.10.0.0/24"]}\n' "$i" "$cli_token" "$gw_key" ;;
    1) printf 'send laptop {"cmd":"ClientNotify","msgid":"MSG-BURST-%d","token":"%s","notify_type":"PeerAlreadyConnected","service_name":"burst-%d","eid":"eid-x"}\n' "$i" "$cli_token" "$i" ;;
    2) printf 'send laptop {"cmd":"BurstUnknown-%d","msgid":"MSG-BURST-%d"}\n' "$i" "$i" ;;
    3) printf 'send laptop {"cmd":"Burst","msgid":%d\n' "$i" ;;
  esac
done >>"$work/burst-lines"
sent_of() { echo $(((burst - $1 + 3) / 4)); } # messages of kind $1
sleep 2
read -r _ _ rss0 ticks0 < <(proc_figures "$cli_pid")
start=$(now_ms)
cat "$work/burst-lines" >&3
handled() { # kind -> how many the client's log shows
  case $1 in
    0) grep -o 'MSG-BURST-[0-9]*' "$work/client.log" | grep -c . ;;
    1) grep -c "Ignore PeerAlreadyConnected Notification: burst-" "$work/client.log" ;;
    2) grep -c "Unknown Request Type BurstUnknown-" "$work/client.log" ;;
    3) grep -c "processTextMessage: Error unmarshalling RpcCommon" "$work/client.log" ;;
  esac
}
all_handled() { for k in 0 1 2 3; do (($(handled $k) >= $(sent_of $k))) || return 1; done; }
eventually 600 "the client took every message of the burst" all_handled
elapsed=$(($(now_ms) - start))
read -r _ _ rss1 ticks1 < <(proc_figures "$cli_pid")
kill -0 "$cli_pid" 2>/dev/null && ok "the client daemon lives" || fail "the client daemon ended in the burst"
row burst "messages sent" "$burst"
row burst "messages per second handled" "$((burst * 1000 / (elapsed > 0 ? elapsed : 1)))"
row burst "daemon CPU per message" "$(($(ticks_to_ms $((ticks1 - ticks0))) * 1000 / burst)) µs"
for k in 0 1 2 3; do
  got=$(handled $k)
  [[ $got == "$(sent_of $k)" ]] && ok "kind $k handled $got times for $(sent_of $k) sent" ||
    fail "kind $k handled $got times for $(sent_of $k) sent"
done
dups=$( (
  grep -o 'MSG-BURST-[0-9]*' "$work/client.log"
  grep -o 'Ignore PeerAlreadyConnected Notification: burst-[0-9]*' "$work/client.log"
  grep -o 'BurstUnknown-[0-9]*' "$work/client.log"
) | sort | uniq -d | wc -l)
row burst "messages handled twice" "$dups"
((dups == 0)) && ok "no message handled twice" || fail "$dups messages handled twice"

control "send laptop {\"cmd\":\"ResolveFqdns\",\"msgid\":\"MSG-BURST-FQDN\",\"token\":\"$cli_token\",\"fqdns\":[\"localhost\"]}"
eventually 30 "the client still answers a ResolveFqdns" grep -qF 'laptop: {"cmd":"FqndResolResp","msgid":"MSG-BURST-FQDN"' "$ctl_out"
sleep 10
read -r _ _ rss2 _ < <(proc_figures "$cli_pid")
row burst "client RSS kB before/peak/after" "$rss0 / $rss1 / $rss2"
within "$rss2" "$rss0" "$rss_margin_kb" && ok "the client's memory came back to within ${rss_margin_kb} kB" ||
  fail "the client's memory stayed at $rss2 kB after $rss0 kB"
