#!/usr/bin/env bash
# The node against local users, a hostile controller and its own children, on the demo's network
# (scripts/lib/topology.sh): a gateway with ufw of its own (a copy of /etc/ufw under
# /etc/netns/<gateway namespace>/, so the host's firewall is never touched), a client, and the
# controller stand-in, which here also plays the hostile controller ("send NODE JSON").
#
#   controller 10.99.0.1 ── switch ── gateway 10.99.0.2 ── application 10.10.0.2:8080
#   (also "the LAN host")      └───── client 10.99.0.3 (API on 127.0.0.1:8088 in its namespace)
#
#   1. A local user holds the API port first: the client runs on, says why, and takes the port
#      once it is free. Its log file is 0640 root:adm.
#   2. Local callers: uid nobody gets 403 on disconnect, logout and set (veltranectl says why)
#      and leaves the node connected and its log level alone; a request without the control
#      header is refused even for root; a member of the operators' group may change the node.
#   3. A PeerInfo whose "vip" is "any": the gateway refuses the peer, opens no rule, and a LAN
#      host still cannot reach the application.
#   4. A LAN host that spoofs the client's virtual IP as source: its SYN never reaches the
#      application (the rule admits traffic from the tunnel device only).
#   5. Allowed IPs 0.0.0.0/1 + 128.0.0.0/1, and a route over the controller's address: refused;
#      the client keeps its default route and its controller connection.
#   6. Hostile values for the scripts' environment ("100.64.0.9 table 7", "$(reboot)"): refused
#      before the up script; the up script runs for the good peer only.
#   7. The up script leaves a process behind: it holds standard input, output and error only
#      (and the daemon goes on once the script itself has ended);
#      every descriptor of the daemon is close-on-exec; the restarted client serves its API.
#   8. A group member's headless Chromium uses the pages and their buttons; veltranectl
#      disconnect by a group member (client) and by root (gateway) still work.
#
# Usage: security_e2e.sh <veltraned> <veltrane-devcontroller> <veltranectl>. Run as root. Every
# namespace, process, file, user and group made here is removed on exit.
set -uo pipefail
daemon=$1 standin=$2 ctl=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib/harness.sh"

demo_begin security vts
group=vtsec$id user=vtsecu$id
chmod 755 "$work"  # the unprivileged callers run veltranectl and read nothing else here
ctl_out=$work/controller.out
made_user=0

cleanup() {
  local ns=$ns_gw
  [[ -s $work/left.pid ]] && kill "$(cat "$work/left.pid")" 2>/dev/null
  tear_down "" >/dev/null 2>&1
  rm -rf "/etc/netns/$ns"
  ((made_user)) && { userdel "$user" 2>/dev/null; groupdel "$group" 2>/dev/null; }
}
in_lan() { ip netns exec "$ns_ctl" "$@"; }
nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
member=(setpriv --reuid="$user" --regid=nogroup --init-groups)
logged_in() { in_cli "$ctl" status 2>/dev/null | grep -q '"state": "Logged In"'; }
# http_status URL [RUNNER...]: the status of one GET from the client's namespace, with the
# headers in $curl_args; the body goes to $work/body.
http_status() {
  local url=$1
  shift
  in_cli "$@" curl -s -w '%{http_code}' --max-time 5 "${curl_args[@]}" "$url" -o - >"$work/answer" 2>/dev/null
  tail -c 3 "$work/answer"
  head -c -3 "$work/answer" >"$work/body"
}
# The peer description a hostile controller sends: peer NAME with members changed by KEY=JSON.
peer_info() {
  python3 - "$@" <<'PY'
import json, sys
m = {"cmd": "PeerInfo", "msgid": "MSG-evil", "peer_name": sys.argv[1], "eid": "eid-evil", "role": "U",
     "wg_key": "OF7aFbYvqySbs2t2hB+U6VNGvmFfUb1i+8F4E2LIIxM=", "wg_ipaddress": "10.99.0.9",
     "wg_port": 51820, "vip": "100.64.0.9", "allowed_ips": ["tcp-10.10.0.0/24:8080"]}
for kv in sys.argv[2:]:
    k, v = kv.split("=", 1)
    m[k] = json.loads(v)
print(json.dumps(m))
PY
}
# syn_count: SYNs from 100.64.0.2 (ports 20000-20009) to the application's port that reached its
# namespace.
syn_count() {
  ip netns exec "$ns_app" iptables -nvxL INPUT | awk '/vtsec-syn/ {print $1}'
}

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, ufw, users)"; exit 1; }
for tool in ufw setpriv iptables useradd; do command -v "$tool" >/dev/null || { echo "no $tool"; exit 1; }; done

echo "# the network, ufw of the gateway's own, the operators' group and a member of it"
vt_topology_up || abort "building the namespaces"
mkdir -p "/etc/netns/$ns_gw/ufw" "/etc/netns/$ns_gw/default"
cp -a /etc/ufw/. "/etc/netns/$ns_gw/ufw/" && cp -a /etc/default/. "/etc/netns/$ns_gw/default/" ||
  abort "copying ufw's files"
need check "ufw enabled in the gateway's namespace" in_gw ufw --force enable
need check "the gateway's WireGuard port opened" in_gw ufw allow 51820/udp
# The attack of 4. needs a gateway that does not drop sources it would route elsewhere.
in_gw sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.rp_filter=0
groupadd "$group" && useradd -M -N -g nogroup -G "$group" -s /usr/sbin/nologin "$user" && made_user=1 ||
  abort "cannot make the test user"
mkdir -p "$work/www" && echo "hello" >"$work/www/index.html"
vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
pids+=($!)
# The spoofing host of 4. sends from ports below the ephemeral range, so the client's own
# connections from the same address are never counted.
ip netns exec "$ns_app" iptables -I INPUT -p tcp --syn --dport 8080 -s 100.64.0.2 --sport 20000:20009 \
  -m comment --comment vtsec-syn

# The client's up script: its environment per peer, its descriptors, and a process it leaves.
cat >"$work/up.sh" <<EOF
#!/bin/sh
[ "\$VT_OP" = UP ] || exit 0
env | grep '^VT_' | sort >"$work/up-\$VT_REMOTE_NAME.env"
sleep 600 &
echo \$! >"$work/left.pid"
EOF
chmod 755 "$work/up.sh"

gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
mkfifo "$work/control"
exec 3<>"$work/control"
need launch_standin "$ctl_out"
vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.json"
vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" "$work/up.sh" |
  python3 -c "import json,sys; c=json.load(sys.stdin); c['webserver']['control_group']='$group'; print(json.dumps(c))" \
    >"$work/laptop.json"

echo "# 1. the API port is held by another local user when the client starts"
ip netns exec "$ns_cli" "${nobody[@]}" /usr/bin/python3 -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 8088)); s.listen(); time.sleep(600)' &
squatter=$!
pids+=("$squatter")
need eventually 5 "uid nobody listens on 127.0.0.1:8088" sh -c "ip netns exec $ns_cli ss -Hltn 'sport = :8088' | grep -q ."
run_node "$ns_gw" "$work/gw1.json" >"$work/gateway.out" 2>&1 3>&- &
gw_pid=$!
pids+=("$gw_pid")
run_node "$ns_cli" "$work/laptop.json" >"$work/client.out" 2>&1 3>&- &
cli_pid=$!
pids+=("$cli_pid")
need eventually 30 "gw1 logs in" has "$ctl_out" "gw1 reported itself"
need eventually 30 "laptop logs in although its API port is taken" has "$ctl_out" "laptop reported itself"
need eventually 40 "the client reaches the application through the tunnel" app_reachable
check "the client says once why its API is off" \
  test "$(count "$work/client.log" "ERROR: Web server: listen tcp 127.0.0.1:8088: bind: Address already in use; the API is off")" = 1
check "the client daemon still runs" kill -0 "$cli_pid"
kill "$squatter"
eventually 40 "the API answers once the port is free (retried every 30 s)" logged_in
check "the log file is 0640 root:adm" test "$(stat -c '%a %U:%G' "$work/client.log")" = "640 root:adm"

echo "# 2. local callers"
curl_args=(-H "X-Veltrane-Request: test")
for route in disconnect logout "set?log=verbose"; do
  check "nobody: /api/$route is refused with 403" test "$(http_status "http://127.0.0.1:8088/api/$route" "${nobody[@]}")" = 403
  check "... saying why" grep -qx "permission denied: run as root or as a member of group $group" "$work/body"
done
check "nobody may still read: veltranectl status" in_cli "${nobody[@]}" "$ctl" status
in_cli "${nobody[@]}" "$ctl" disconnect >"$work/ctl.out" 2>"$work/ctl.err"
check "veltranectl disconnect as nobody fails" test $? = 1
check "... with the refusal on standard error" \
  grep -qx "permission denied: run as root or as a member of group $group" "$work/ctl.err"
curl_args=()
check "root without the control header (a plain form or image request) gets 403" \
  test "$(http_status "http://127.0.0.1:8088/api/disconnect")" = 403
check "the client is still connected" sh -c "kill -0 $cli_pid && ip netns exec $ns_cli curl -sf --max-time 2 http://10.10.0.2:8080/"
check "no disconnect, logout or level change was made" \
  sh -c "! grep -qE 'Disconnect Called|Set log=|Logged Out' $work/client.log"
check "a group member may change the level: veltranectl set log=debug" in_cli "${member[@]}" "$ctl" set log=debug
check "... and it is changed" has "$work/client.log" "INFO: Set log=debug"
check "root may too: veltranectl set log=info" in_cli "$ctl" set log=info

echo "# 3. a PeerInfo whose vip is \"any\""
app_from_lan() { in_lan curl -sf --max-time 3 "http://10.10.0.2:8080/"; }
in_lan ip route add 10.10.0.0/24 via 10.99.0.2
refuse "before: the LAN host cannot reach the application" app_from_lan
control "send gw1 $(peer_info evil-any 'vip="any"')"
eventually 10 "the gateway refuses the peer" has "$work/gateway.log" 'refusing peer "evil-any": vip "any" is not a single IPv4 address'
check "no ufw rule names any source" sh -c "! ip netns exec $ns_gw ufw status | grep -E 'FWD +Anywhere|FWD +any'"
refuse "after: the LAN host still cannot reach the application" app_from_lan

echo "# 4. a LAN host spoofing the client's virtual IP"
in_lan ip addr add 100.64.0.2/32 dev eth0
before=$(syn_count)
in_lan curl -s --max-time 3 --interface 100.64.0.2 --local-port 20000-20009 "http://10.10.0.2:8080/" >/dev/null 2>&1
check "its SYN never reaches the application" test "$(syn_count)" = "$before"
in_lan ip addr del 100.64.0.2/32 dev eth0
check "the client itself still reaches it through the tunnel" app_reachable

echo "# 5. routes that would take the client's own traffic"
control "send laptop $(peer_info wide 'allowed_ips=["0.0.0.0/1","128.0.0.0/1"]')"
eventually 10 "the /1 routes are refused" has "$work/client.log" 'refusing peer "wide": allowed_ips "0.0.0.0/1": a /1 route is wider than /8'
control "send laptop $(peer_info ctlroute 'allowed_ips=["10.99.0.0/24"]')"
eventually 10 "a route over the controller's address is refused, naming both" has "$work/client.log" \
  'refusing peer "ctlroute": allowed_ips "10.99.0.0/24" would route the controller'"'"'s address 10.99.0.1 into the tunnel'
check "no such route on the client" sh -c "! ip -n $ns_cli route | grep -E '^(0\.0\.0\.0/1|128\.0\.0\.0/1|10\.99\.0\.0/24 via)'"
check "the client is still logged in" logged_in

echo "# 6. hostile values for the scripts' environment"
control "send laptop $(peer_info table 'vip="100.64.0.9 table 7"')"
control "send laptop $(peer_info cmd 'allowed_ips=["$(reboot)"]')"
eventually 10 "both are refused" sh -c "grep -q 'refusing peer \"table\"' $work/client.log && grep -q 'refusing peer \"cmd\"' $work/client.log"
check "the up script ran for the gateway's peer" test -s "$work/up-web.env"
check "... with its virtual IP as one address" grep -qx "VT_REMOTE_IP=100.64.0.1" "$work/up-web.env"
check "the up script never ran for a refused peer" sh -c "! ls $work/up-table.env $work/up-cmd.env 2>/dev/null"

echo "# 7. what a script leaves behind"
left=$(cat "$work/left.pid")
check "the process the up script left holds standard input, output and error only" \
  test "$(ls /proc/"$left"/fd | sort -n | tr '\n' ' ')" = "0 1 2 "
cloexec_all() { # every descriptor the daemon opened carries O_CLOEXEC (02000000)
  local f flags n
  for f in /proc/"$cli_pid"/fdinfo/*; do
    n=${f##*/}
    [[ $n -le 2 ]] && continue
    # One it inherited from this shell (or from ctest) is not its own.
    [[ -e /proc/$$/fd/$n && $(readlink /proc/$$/fd/$n) == "$(readlink /proc/$cli_pid/fd/$n)" ]] && continue
    flags=$(awk '/^flags:/ {print $2}' "$f" 2>/dev/null) || continue
    [[ -z $flags ]] && continue
    (( (8#$flags & 8#2000000) != 0 )) || { echo "fd $n flags $flags: $(readlink /proc/$cli_pid/fd/$n)"; return 1; }
  done
}
check "every descriptor of the client daemon is close-on-exec" cloexec_all

echo "# 8. a group member's headless Chromium uses the pages and their buttons; veltranectl"
echo "#    disconnect by a group member and by root"
# The browser runs as the member, with a home and a copy of the page script it can read.
browser=$(mktemp -d /tmp/veltrane-browser-XXXXXX)
cp "$here/web_pages.py" "$browser/" && chown -R "$user" "$browser"
check "the status page and its Peers button in a group member's browser" \
  in_cli "${member[@]}" env HOME="$browser" TMPDIR="$browser" /usr/bin/python3 "$browser/web_pages.py" 8088 "$browser/peers.png"
rm -rf "$browser"
check "veltranectl disconnect as a group member (client)" in_cli "${member[@]}" "$ctl" disconnect
eventually 20 "the client daemon stops" sh -c "! kill -0 $cli_pid"
check "the process the script left still runs" kill -0 "$left"
run_node "$ns_cli" "$work/laptop.json" >"$work/client2.out" 2>&1 3>&- &
cli_pid=$!
pids+=("$cli_pid")
eventually 30 "the restarted client serves its API at once" logged_in
check "... without a listen error" test "$(count "$work/client.log" "the API is off")" = 1
kill "$left" 2>/dev/null
check "veltranectl disconnect as root (gateway)" in_gw "$ctl" disconnect
eventually 20 "the gateway daemon stops" sh -c "! kill -0 $gw_pid"

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all security checks passed"
