#!/usr/bin/env bash
# End to end: the authentication broker of a real veltraned gateway, driven by the controller
# stand-in, against a real slapd in the gateway's namespace (on its loopback, clear text: the
# TLS paths are covered by test_broker with a CA of its own).
#
#   1. enable (the log masks the service account's password), a good login (reply without
#      status), a wrong password (status 3), an unknown user (status 3, "disable" true), a user
#      list with the users changed since a time and a fresh timestamp, disable;
#   2. a directory that accepts connections and never answers holds a login, and meanwhile the
#      gateway still handles the PeerInfo for a client that comes up; the login is answered
#      later by the next directory.
#
# Usage: e2e_broker.sh <veltraned> <veltrane-devcontroller>. Run as root. A gateway's PeerInfo
# writes ufw rules, and ufw's files in /etc/ufw are shared with the host: they are saved first
# and put back at the end (ctest holds the ufw lock). Everything made here is removed on exit.
set -uo pipefail
daemon=$1
standin=$2
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/../netns/lib/harness.sh"

id=$$
vt_topology_names vtb "$id"
dev_gw=vtbgw$id dev_cli=vtbcli$id
work=$(mktemp -d /tmp/veltrane-e2e-broker-XXXXXX)
pids=()
ufw_saved=""
FAILS=0

cleanup() { tear_down "${E2E_KEEP_LOGS:-}" out log; }
trap cleanup EXIT
trap 'exit 130' INT TERM

abort() {
  echo "ABORT - $*"
  tail_logs 30 controller.out gateway.log gateway.out client.log slapd.log
  exit 1
}
ctl_out=$work/controller.out

control_refused() { fail "refused: $1"; } # for control LINE
# The gateway's answer to the request with this msgid, as the stand-in printed it.
reply() { grep -F "gw1: {" "$ctl_out" | grep -F "\"msgid\":\"$1\"" | tail -n 1 | sed 's/^gw1: //'; }
reply_is() { [[ $(reply "$1") == "$2" ]]; } # MSGID EXPECTED-JSON
answered() { [[ -n $(reply "$1") ]]; }

[[ $EUID -eq 0 ]] || { echo "needs root (namespaces, TUN devices)"; exit 1; }

# ---------------------------------------------------------------------------------------------
echo "# the network, a directory and a silent listener on the gateway's loopback"
vt_topology_up || abort "building the namespaces"
mkdir -p "$work/db"
cat >"$work/slapd.conf" <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $work/slapd.pid
argsfile $work/slapd.args
database mdb
suffix "dc=corp,dc=test"
directory $work/db
EOF
{
  printf 'dn: dc=corp,dc=test\nobjectClass: dcObject\nobjectClass: organization\no: corp\ndc: corp\n\n'
  printf 'dn: cn=reader,dc=corp,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n'
  printf 'cn: reader\nuserPassword: reader-secret\n\n'
  for u in alice:20240110000000Z bob:20240210000000Z carl:20240215000000Z; do
    printf 'dn: uid=%s,dc=corp,dc=test\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: %s\n' \
      "${u%%:*}" "${u%%:*}" "${u%%:*}" "${u%%:*}"
    printf 'userPassword: %s-secret\nmodifyTimestamp: %s\n\n' "${u%%:*}" "${u#*:}"
  done
} >"$work/users.ldif"
need check "slapadd loads the users" slapadd -q -f "$work/slapd.conf" -l "$work/users.ldif"
ip netns exec "$ns_gw" slapd -d 0 -f "$work/slapd.conf" -h "ldap://127.0.0.1:3389/" >"$work/slapd.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_gw" python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 3390)); s.listen(16); time.sleep(3600)' >"$work/silent.out" 2>&1 &
pids+=($!)
need eventually 10 "slapd answers in the gateway's namespace" \
  in_gw ldapsearch -x -H ldap://127.0.0.1:3389 -D cn=reader,dc=corp,dc=test -w reader-secret -b dc=corp,dc=test uid=alice
save_ufw_files

gw_pass=$(openssl rand -hex 12) cli_pass=$(openssl rand -hex 12)
vt_topology_json "$gw_pass" "$cli_pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
mkfifo "$work/control"
exec 3<>"$work/control"
need launch_standin "$ctl_out"
vt_node_config gw1 "$gw_pass" S "$dev_gw" "$work/gateway.log" "$work/ca.pem" >"$work/gw1.json"
vt_node_config laptop "$cli_pass" U "$dev_cli" "$work/client.log" "$work/ca.pem" >"$work/laptop.json"
start_daemon() { # namespace, node, output name
  run_node "$1" "$work/$2.json" >"$work/$3.out" 2>&1 &
  pids+=($!)
}
start_daemon "$ns_gw" gw1 gateway
need eventually 30 "the gateway logs in and reports itself" has "$ctl_out" "gw1 reported itself"

group() { # address, port: one parameter group for the directory
  printf '[{"key":"user","value":"cn=reader,dc=corp,dc=test"},{"key":"password","value":"reader-secret"},'
  printf '{"key":"ds_address","value":"%s"},{"key":"ds_port","value":"%s"},' "$1" "$2"
  printf '{"key":"secure_connection","value":"false"},{"key":"search_path","value":"dc=corp,dc=test"},'
  printf '{"key":"user_rdn","value":"uid"}]'
}
login() { # msgid, user, password
  printf '{"cmd":"AuthBrokerLogin","msgid":"%s","domain":"corp","user":"%s","password":"%s"}' "$1" "$2" "$3"
}

# ---------------------------------------------------------------------------------------------
echo "# 1. enable, logins, user list, disable"
control "send gw1 {\"cmd\":\"AuthBrokerEnable\",\"msgid\":\"E1\",\"type\":\"LDAP\",\"parameters\":[$(group 127.0.0.1 3389)]}"
eventually 10 "enable: status 0 under its msgid" reply_is E1 '{"cmd":"AuthBrokerEnable","msgid":"E1"}'
check "the enable log line masks the password" has "$work/gateway.log" \
  "Parameters received: [{[{user cn=reader,dc=corp,dc=test} {password *****} {ds_address 127.0.0.1}"

control "send gw1 $(login L1 alice alice-secret)"
eventually 10 "a good login: a reply without status" reply_is L1 \
  '{"cmd":"AuthBrokerLoginResp","msgid":"L1","token":"*****","domain":"corp","name":"alice","role":"U"}'
control "send gw1 $(login L2 alice bob-secret)"
eventually 10 "a wrong password: status 3" reply_is L2 \
  '{"cmd":"AuthBrokerLoginResp","msgid":"L2","token":"*****","status":3,"domain":"corp","name":"alice","role":"U"}'
control "send gw1 $(login L3 mallory x)"
eventually 10 "an unknown user: status 3 and disable" reply_is L3 \
  '{"cmd":"AuthBrokerLoginResp","msgid":"L3","token":"*****","status":3,"domain":"corp","name":"mallory","role":"U","disable":true}'

before=$(date -u +%Y%m%d%H%M%SZ)
control 'send gw1 {"cmd":"AuthBrokerGetUserList","msgid":"U1","domainId":42,"timestamp":"20240201000000Z"}'
eventually 10 "the user list is answered" answered U1
after=$(date -u +%Y%m%d%H%M%SZ)
listed=$(reply U1)
stamp=$(sed -n 's/.*"timestamp":"\([0-9]\{14\}Z\)".*/\1/p' <<<"$listed")
check "the users changed since the time, in directory order" test "$(sed 's/"timestamp":"[^"]*"/"timestamp":"T"/' <<<"$listed")" \
  = '{"cmd":"AuthBrokerGetUserList","msgid":"U1","token":"*****","domainId":42,"timestamp":"T","userlist":[{"user":"bob","id":"bob"},{"user":"carl","id":"carl"}]}'
check "the timestamp is the time of the request, UTC ($stamp)" \
  bash -c "[[ -n '$stamp' && ! '$stamp' < '$before' && ! '$stamp' > '$after' ]]"

control 'send gw1 {"cmd":"AuthBrokerDisable","msgid":"D1"}'
eventually 10 "disable: status 0" reply_is D1 '{"cmd":"AuthBrokerDisable","msgid":"D1"}'
control "send gw1 $(login L4 alice alice-secret)"
eventually 10 "a login after disable: status 4, not a broker, no msgid" reply_is "" \
  '{"cmd":"AuthBrokerLoginResp","msgid":"","status":4,"text":"Authentication broker: this cryptonode is not an Authentication broker.","domain":"","name":"","role":"U"}'

# ---------------------------------------------------------------------------------------------
echo "# 2. a stalled directory holds a login, not the gateway's other controller messages"
control "send gw1 {\"cmd\":\"AuthBrokerEnable\",\"msgid\":\"E2\",\"type\":\"LDAP\",\"parameters\":[$(group 127.0.0.1 3390),$(group 127.0.0.1 3389)]}"
eventually 10 "enable with the silent listener first" answered E2
control "send gw1 $(login L5 bob bob-secret)"
eventually 5 "the gateway's broker waits on the silent listener" \
  bash -c "ip netns exec $ns_gw ss -tn state established '( dport = :3390 )' | grep -q 3390"
start_daemon "$ns_cli" laptop client
need eventually 30 "the client logs in and reports itself" has "$ctl_out" "laptop reported itself"
eventually 20 "the stand-in gives both ends their peer" has "$ctl_out" "PeerInfo web: laptop <-> gw1"
cli_key=$(wg show "$dev_cli" public-key)
eventually 10 "the gateway handles its PeerInfo meanwhile: the client is its WireGuard peer" \
  bash -c "wg show $dev_gw peers | grep -qxF -- '$cli_key'"
check "the login is still waiting" not answered L5
eventually 45 "the login is answered after the directory's time limit, by the next directory" reply_is L5 \
  '{"cmd":"AuthBrokerLoginResp","msgid":"L5","token":"*****","domain":"corp","name":"bob","role":"U"}'

check "no password in the gateway's log" \
  not grep -qE 'reader-secret|alice-secret|bob-secret' "$work/gateway.log" "$work/gateway.out"

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all checks passed"
