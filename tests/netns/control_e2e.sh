#!/usr/bin/env bash
# The root-only control socket on a live gateway and client of the demo's network
# (scripts/lib/topology.sh) with the controller stand-in; each daemon's configuration names a
# socket of this test in /run/veltrane/ (webserver "control_socket"), so that parallel runs
# never meet.
#
#   A real unprivileged user (setpriv) is refused by both commands with a clear line and
#   status 1; with the socket file opened to everyone, its connection is still closed without a
#   byte. The client's socket is opened to a group ("control_socket_group"): the same user is
#   served when it holds that group as its primary or only as a supplementary group, and refused
#   without it. As root: a capture of a ping through the tunnel read back with tcpdump holds exactly
#   the request and the reply; a capture of an HTTP request holds both directions of it and
#   ends cleanly on SIGINT; -s ends a capture; a second capture at the same time is refused;
#   a full disk under -w ends the capture with a clear line and the next one starts; the
#   gateway's bundle holds none of its secrets, and anonymized none of the underlay addresses.
#
# Usage: control_e2e.sh <veltraned> <veltrane-devcontroller> <veltranectl>. Run as root.
# Every namespace, process and file made here is removed on exit.
set -uo pipefail
daemon=$1 standin=$2 ctl=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib/harness.sh"
demo_begin control-e2e vtk
gw_sock=/run/veltrane/vtk-gw-$id.sock cli_sock=/run/veltrane/vtk-cli-$id.sock
ctl_group=users                                    # the client's socket is open to it
nobody_dir=/tmp/vtk-nobody-$id                     # where the unprivileged user writes

cleanup() {
  tear_down ""
  rm -f "$gw_sock" "$cli_sock"
  rm -rf "$nobody_dir"
}
# gw_ctl VELTRANECTL-ARGS...: veltranectl as root against the gateway's control socket.
gw_ctl() { in_gw "$ctl" "$@" --socket "$gw_sock"; }
# as_nobody VELTRANECTL-ARGS...: veltranectl as the unprivileged user, against the gateway.
as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all "$ctl" "$@" --socket "$gw_sock"
}
# with_socket CONFIG PATH [GROUP]: the configuration with its control socket (and group).
with_socket() {
  python3 -c 'import json,sys
c = json.load(open(sys.argv[1])); c["webserver"]["control_socket"] = sys.argv[2]
if len(sys.argv) > 3: c["webserver"]["control_socket_group"] = sys.argv[3]
json.dump(c, open(sys.argv[1], "w"), indent=4)' "$@"
}
# captures_started N / captures_ended N: the client's log shows at least N of them (a function,
# so that `eventually` counts again at each try).
captures_started() { test "$(grep -c 'Packet capture started' "$work/client.log")" -ge "$1"; }
captures_ended() { test "$(grep -c 'Packet capture ended' "$work/client.log")" -ge "$1"; }
dump() { tcpdump -nn -r "$1" 2>/dev/null; }
# grep_bundle DIR TEXT: TEXT is somewhere in the unpacked bundle.
in_bundle() { grep -rqF -- "$2" "$1"; }

# The client's veltranectl as one simple command: started with & it is the background process
# itself (a function would leave a shell in between, which ignores SIGINT).
cli_ctl_cmd=(ip netns exec "$ns_cli" "$ctl")

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices, another user)"; exit 1; }
command -v tcpdump >/dev/null || { echo "needs tcpdump (scripts/install-deps.sh)"; exit 1; }
getent group "$ctl_group" >/dev/null || { echo "needs the group $ctl_group"; exit 1; }

echo "# a gateway and a client with a working tunnel"
vt_topology_up || abort "building the namespaces"
mkdir -p "$work/www" "$work/full" && echo "hello" >"$work/www/index.html"
vt_serve_application 8080 "$work/www" >"$work/app.out" 2>&1 &
pids+=($!)
gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
mkfifo "$work/control"
exec 3<>"$work/control"
ctl_out=$work/controller.out
need launch_standin "$work/controller.out" --token-file "$work/tokens"
vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.json"
vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" >"$work/laptop.json"
with_socket "$work/gw1.json" "$gw_sock"
with_socket "$work/laptop.json" "$cli_sock" "$ctl_group"
for node in gw1:gateway:$ns_gw laptop:client:$ns_cli; do
  IFS=: read -r name out ns <<<"$node"
  run_node "$ns" "$work/$name.json" >"$work/$out.out" 2>&1 &
  pids+=($!)
  need eventually 30 "$name logs in" has "$work/controller.out" "$name reported itself"
done
need eventually 40 "the client reaches the application through the tunnel" app_reachable
need eventually 10 "both control sockets are up" test -S "$gw_sock" -a -S "$cli_sock"

echo "# only root"
check "the socket file is 0600 root" test "$(stat -c '%a %U' "$gw_sock")" == "600 root"
for cmd in "capture -w /tmp/vt-never-$id.pcap -c 1" "bundle -o /tmp/vt-never-$id.tar.gz"; do
  # shellcheck disable=SC2086
  as_nobody $cmd >"$work/nobody.out" 2>&1
  st=$?
  check "as nobody, ${cmd%% *} exits with status 1" test "$st" == 1
  check "... saying it must be run as root" grep -q "must be run as root" "$work/nobody.out"
done
check "nothing was written for nobody" test ! -e "/tmp/vt-never-$id.pcap" -a ! -e "/tmp/vt-never-$id.tar.gz"
# Past the file's mode: the daemon's own check of the caller.
chmod 0666 "$gw_sock"
nobody_reads() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10)
try:  # a reset or a broken pipe: closed with the request unread, still nothing
    s.sendall(b"{\"command\":\"bundle\"}\n")
    data = s.recv(100)
except (ConnectionResetError, BrokenPipeError):
    data = b""
print(repr(data)); sys.exit(0 if data == b"" else 1)' "$gw_sock"
}
check "a non-root process connecting gets nothing" nobody_reads
check "... and the gateway logs the refusal" has "$work/gateway.log" "Control socket: refused a caller with uid 65534"
chmod 0600 "$gw_sock"

echo "# the client's socket, open to the group $ctl_group"
check "the socket file is 0660 root:$ctl_group" test "$(stat -c '%a %U %G' "$cli_sock")" == "660 root $ctl_group"
mkdir -m 1777 "$nobody_dir"
# nobody holding the group in each way it can, and not at all: served, or refused by name.
for case in "with $ctl_group as a supplementary group:--regid=nogroup --groups=$ctl_group:0" \
  "with $ctl_group as its primary group:--regid=$ctl_group --clear-groups:0" \
  "without $ctl_group:--regid=nogroup --clear-groups:1"; do
  IFS=: read -r how creds want <<<"$case"
  rm -f "$nobody_dir/b.tgz"
  # shellcheck disable=SC2086
  ip netns exec "$ns_cli" setpriv --reuid=nobody $creds --inh-caps=-all \
    "$ctl" bundle -o "$nobody_dir/b.tgz" --socket "$cli_sock" >"$work/group.out" 2>&1
  st=$?
  check "nobody $how: bundle exits with status $want" test "$st" == "$want"
  if [[ $want == 0 ]]; then
    check "... and writes the bundle" tar -tzf "$nobody_dir/b.tgz"
  else
    check "... saying who may" grep -q "must be run as root or as a member of group $ctl_group" "$work/group.out"
  fi
done

echo "# a ping through the tunnel, -c"
"${cli_ctl_cmd[@]}" capture --socket "$cli_sock" --peer web --host 10.10.0.2 -c 2 -w "$work/ping.pcap" >"$work/cap1.out" 2>&1 &
cap=$!
need eventually 10 "the capture runs" captures_started 1
check "one ping to the application" in_cli ping -c 1 -W 3 10.10.0.2
eventually 10 "-c 2 ends the capture by itself" sh -c "! kill -0 $cap" || kill -INT "$cap"
wait "$cap"
check "... with status 0" test $? == 0
check "... and says so" grep -q "capture: 2 packets captured, 0 dropped (count reached)" "$work/cap1.out"
dump "$work/ping.pcap" >"$work/ping.txt"
check "tcpdump reads exactly the request and the reply" test "$(wc -l <"$work/ping.txt")" == 2
check "... the request from the client's tunnel address" grep -q "IP 100.64.0.2 > 10.10.0.2: ICMP echo request" "$work/ping.txt"
check "... the reply back to it" grep -q "IP 10.10.0.2 > 100.64.0.2: ICMP echo reply" "$work/ping.txt"

echo "# an HTTP request, ended by SIGINT (the caller goes away)"
"${cli_ctl_cmd[@]}" capture --socket "$cli_sock" --port 8080 -w "$work/http.pcap" >"$work/cap2.out" 2>&1 &
cap=$!
need eventually 10 "the capture runs" captures_started 2
check "an HTTP request to the application" app_reachable
answer_written() { tcpdump -nn -A -r "$work/http.pcap" 2>/dev/null | grep -q 'HTTP/1.0 200 OK'; }
until_ok answer_written
kill -INT "$cap"
wait "$cap"
check "SIGINT stops veltranectl with status 0" test $? == 0
check "... saying how many packets it wrote" grep -q "capture: stopped: [0-9]* packets written" "$work/cap2.out"
dump "$work/http.pcap" >"$work/http.txt"
check "every packet is of the HTTP connection" sh -c "! grep -v '\.8080[ :]' $work/http.txt"
check "the client's SYN" grep -q "IP 100.64.0.2.[0-9]* > 10.10.0.2.8080: Flags \[S\]" "$work/http.txt"
check "the server's SYN-ACK" grep -q "IP 10.10.0.2.8080 > 100.64.0.2.[0-9]*: Flags \[S\.\]" "$work/http.txt"
tcpdump -nn -A -r "$work/http.pcap" 2>/dev/null >"$work/http.ascii"
check "the request and the answer in full" sh -c "grep -q 'GET / HTTP/1.1' $work/http.ascii && grep -q 'HTTP/1.0 200 OK' $work/http.ascii"
eventually 5 "the daemon ends the capture when its caller goes" has "$work/client.log" "Packet capture ended: the caller went away"

echo "# -s, and one capture at a time"
timeout 20 "${cli_ctl_cmd[@]}" capture --socket "$cli_sock" -s 1 -w "$work/timed.pcap" >"$work/cap3.out" 2>&1
check "-s 1 ends the capture with status 0" test $? == 0
check "... and says why" grep -q "(time is up)" "$work/cap3.out"
"${cli_ctl_cmd[@]}" capture --socket "$cli_sock" -s 30 -w "$work/first.pcap" >"$work/cap4.out" 2>&1 &
cap=$!
need eventually 10 "a first capture runs" captures_started 4
timeout 20 "${cli_ctl_cmd[@]}" capture --socket "$cli_sock" -w "$work/second.pcap" >"$work/cap5.out" 2>&1
check "a second capture exits with status 1" test $? == 1
check "... saying one runs already" grep -q "capture: a capture is already running; only one at a time" "$work/cap5.out"
kill -INT "$cap"
wait "$cap"

echo "# a full disk under -w"
# In a mount namespace of its own: the tiny disk goes with the process.
ip netns exec "$ns_cli" unshare -m sh -c \
  'mount -t tmpfs -o size=8k tmpfs "$1" && exec "$2" capture -w "$1/full.pcap" --snaplen 2048 --socket "$3"' \
  sh "$work/full" "$ctl" "$cli_sock" >"$work/cap6.out" 2>&1 &
cap=$!
need eventually 10 "the capture onto a tiny disk runs" captures_started 5
in_cli ping -c 12 -i 0.2 -s 1000 -W 2 10.10.0.2 >/dev/null  # some 24 kB of packets for 8 kB
eventually 10 "the capture stops once the disk is full" sh -c "! kill -0 $cap" || kill -INT "$cap"
wait "$cap"
check "... with status 1" test $? == 1
check "... saying the disk is full" grep -q "capture: writing $work/full/full.pcap: No space left on device" "$work/cap6.out"
eventually 5 "the daemon's capture ended with it" captures_ended 5
"${cli_ctl_cmd[@]}" capture --socket "$cli_sock" -c 1 -w "$work/after.pcap" >"$work/cap7.out" 2>&1 &
cap=$!
need eventually 10 "the next capture starts" captures_started 6
app_reachable >/dev/null
eventually 10 "... and ends by its count" sh -c "! kill -0 $cap" || kill -INT "$cap"
wait "$cap"

echo "# the gateway's bundle"
# A broker configuration with a bind password, taken in while the log is verbose.
bind_pass=bindpw-$(openssl rand -hex 8)
token=$(awk '$1 == "gw1" {print $2}' "$work/tokens")
in_gw "$ctl" set log=verbose >/dev/null
control "send gw1 {\"cmd\":\"AuthBrokerEnable\",\"msgid\":\"MSG-broker\",\"token\":\"$token\",\"type\":\"ldap\",\"parameters\":[[{\"key\":\"ds_address\",\"value\":\"10.99.0.1\"},{\"key\":\"user\",\"value\":\"cn=reader\"},{\"key\":\"password\",\"value\":\"$bind_pass\"}]]}"
eventually 10 "the gateway answers the broker request" grep -q "AuthBrokerEnable" "$work/controller.out"
ip netns exec "$ns_gw" "$ctl" set log=info >/dev/null
gw_ctl bundle -o "$work/gw.tar.gz" >"$work/bundle.out" 2>&1
check "bundle exits with status 0" test $? == 0
mkdir -p "$work/gwb" && tar -xzf "$work/gw.tar.gz" -C "$work/gwb"
b=$work/gwb/veltrane-bundle
for f in status.json peers.json health.json config.json wg.txt ip-addr.txt ip-route.txt ip-rule.txt ufw.txt veltrane.log build.txt; do
  check "the bundle holds $f" test -s "$b/$f"
done
check "the listing names the client's key" in_bundle "$b/wg.txt" "$(wg show "$dev_gw" peers | head -n 1)"
check "the offloads are reported" grep -q "^tun offloads: " "$b/build.txt"
check "the log part is there" in_bundle "$b/veltrane.log" "Control socket on $gw_sock"
private_key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["wireguard"]["private_key"])' "$work/gw1.json")
psk=$(wg show "$dev_gw" preshared-keys | awk '$2 != "(none)" {print $2}' | head -n 1)
check "the test knows the secrets it looks for" test -n "$private_key" -a -n "$token"
for secret in "gw_pass:$gw_pass" "private key:$private_key" "login token:$token" "bind password:$bind_pass" \
  ${psk:+"preshared key:$psk"}; do
  check "no ${secret%%:*} in the bundle" not in_bundle "$b" "${secret#*:}"
done
[[ -z $psk ]] && echo "     (no preshared key is configured on this tunnel)"
gw_ctl bundle --anonymize -o "$work/gwa.tar.gz" >/dev/null 2>&1
mkdir -p "$work/gwa" && tar -xzf "$work/gwa.tar.gz" -C "$work/gwa"
check "anonymized: no underlay address" not grep -rqE '10\.99\.0\.[0-9]+' "$work/gwa"
check "anonymized: no node or peer name" not grep -rqwE 'gw1|laptop' "$work/gwa"
check "anonymized: no WireGuard key" not in_bundle "$work/gwa" "$(wg show "$dev_gw" public-key)"
check "anonymized: placeholders instead" sh -c "grep -rq 'ip-[0-9]' $work/gwa && grep -rq 'key-[0-9]' $work/gwa"
for secret in "$gw_pass" "$private_key" "$token" "$bind_pass"; do
  in_bundle "$work/gwa" "$secret" && fail "anonymized bundle holds a secret"
done

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all control socket end-to-end checks passed"
