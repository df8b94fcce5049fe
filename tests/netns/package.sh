#!/usr/bin/env bash
# The Debian package from build to purge, on this machine:
#
#   1. cpack builds it from the build tree; lintian finds no error; its files, modes and
#      declared dependencies are what an operator expects; systemd-analyze accepts the unit.
#   2. dpkg -i installs it. The installed daemon, started as the unit starts it (the unit's
#      command line, its file-system restrictions re-created with a private mount namespace),
#      with /etc/veltrane/config.json, reaches the controller stand-in in a namespace of its
#      own and says READY=1 (with its device up) and its status on NOTIFY_SOCKET.
#   3. The installed logrotate snippet rotates the log (its postrotate command reaching the
#      daemon): the daemon's next lines go to the new file. SIGTERM: STOPPING=1, status 0.
#   4. dpkg -r keeps the configuration, dpkg -P removes it and the daemon's state.
#
# Usage: package.sh <build dir> <veltrane-devcontroller>. Run as root. The package must not be
# installed already. What the package owns on the host (/etc/veltrane, /var/lib/veltrane,
# /var/log/veltrane.log*) is set aside first and put back at the end, and the package is
# purged on every exit.
set -uo pipefail
build=$(cd "$1" && pwd)
standin=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

id=$$
ns=vtpkg-$id
dev=vtpkg$id
# Not under /tmp: the daemon runs with a private /tmp, as the unit gives it one.
work=$(mktemp -d /run/veltrane-pkg-XXXXXX)
saved=$work/saved
pids=()
FAILS=0
installed=0

eventually_poll=0.2
source "$here/lib/harness.sh"

abort() {
  echo "ABORT - $*"
  for f in controller.out daemon.out node.log notify.txt; do
    [[ -s $work/$f ]] && { echo "---- $f"; tail -n 30 "$work/$f"; }
  done
  exit 1
}

# What the package owns on the host, moved aside and put back.
OWNED=(/etc/veltrane /var/lib/veltrane)
set_aside() {
  mkdir -p "$saved"
  local p i=0
  for p in "${OWNED[@]}"; do
    [[ -e $p ]] && mv "$p" "$saved/$i"
    i=$((i + 1))
  done
  cp -p /var/log/veltrane.log* "$saved/" 2>/dev/null
}
put_back() {
  local p i=0
  for p in "${OWNED[@]}"; do
    [[ -e $saved/$i ]] && rm -rf "$p" && mv "$saved/$i" "$p"
    i=$((i + 1))
  done
  local f
  for f in "$saved"/veltrane.log*; do [[ -e $f ]] && cp -p "$f" /var/log/; done
}

dpkg_retry() { # dpkg waits for no one: another apt or dpkg on the machine holds its lock a while
  local n
  for n in $(seq 30); do
    dpkg "$@" >"$work/dpkg.out" 2>&1 && return 0
    grep -q "lock" "$work/dpkg.out" || { cat "$work/dpkg.out"; return 1; }
    sleep 2
  done
  cat "$work/dpkg.out"
  return 1
}

cleanup() {
  trap - EXIT INT TERM
  stop_processes
  if ((installed)) || dpkg-query -W -f='${Status}' veltrane 2>/dev/null | grep -qv "not-installed"; then
    dpkg_retry -P veltrane >/dev/null
  fi
  ((set_aside_done)) && put_back
  # The package leaves its system group behind on purge, as Debian packages do; the test does not.
  ((group_made)) && getent group veltrane >/dev/null && groupdel veltrane
  ip netns del "$ns" 2>/dev/null
  rm -f "/var/run/wireguard/$dev.sock"
  rm -rf "$work"
}
set_aside_done=0
group_made=0
getent group veltrane >/dev/null || group_made=1
trap cleanup EXIT
trap 'exit 130' INT TERM

[[ $EUID -eq 0 ]] || { echo "needs root (dpkg, namespaces, TUN devices)"; exit 1; }
for tool in cpack lintian dpkg-deb systemd-analyze logrotate unshare python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
if dpkg-query -W -f='${Status}' veltrane 2>/dev/null | grep -q "install ok"; then
  echo "the veltrane package is installed on this machine: not touching it"
  trap - EXIT
  rm -rf "$work"
  exit 77
fi

# ---------------------------------------------------------------------------------------------
echo "# 1. the package as built"
cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >"$work/cpack.out" 2>&1 ||
  { cat "$work/cpack.out"; abort "cpack failed"; }
deb=$(ls "$work"/pkg/veltrane_*_amd64.deb 2>/dev/null | head -n 1)
[[ -f $deb ]] || abort "no .deb in $work/pkg"
ok "cpack built $(basename "$deb")"

lintian --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1
if grep -q "^E: " "$work/lintian.out"; then
  fail "lintian finds no error"
  sed 's/^/       /' "$work/lintian.out"
else
  ok "lintian finds no error"
  # Kept on purpose, each explained in packaging/lintian.md: print them for the log.
  sed 's/^/       /' "$work/lintian.out"
fi

dpkg-deb -c "$deb" | awk '{print $1, $6}' | sed 's|^\(.\{10\}\) \./|\1 /|' >"$work/contents"
entry() { grep -qxF -- "$1" "$work/contents"; } # "MODE PATH" exactly as listed
check "/usr/sbin/veltraned, 0755" entry "-rwxr-xr-x /usr/sbin/veltraned"
check "/usr/bin/veltranectl, 0755" entry "-rwxr-xr-x /usr/bin/veltranectl"
check "the systemd unit" entry "-rw-r--r-- /lib/systemd/system/veltraned.service"
check "the logrotate snippet" entry "-rw-r--r-- /etc/logrotate.d/veltrane"
check "/etc/veltrane/, 0700" entry "drwx------ /etc/veltrane/"
check "NetworkManager leaves the device unmanaged" entry "-rw-r--r-- /usr/lib/NetworkManager/conf.d/90-veltrane.conf"
check "systemd-networkd keeps foreign routes" entry "-rw-r--r-- /usr/lib/systemd/networkd.conf.d/90-veltrane.conf"
check "the example configuration" entry "-rw-r--r-- /etc/veltrane/config.json.example"
check "veltraned(8)" entry "-rw-r--r-- /usr/share/man/man8/veltraned.8.gz"
check "veltranectl(1)" entry "-rw-r--r-- /usr/share/man/man1/veltranectl.1.gz"
check "the copyright file" entry "-rw-r--r-- /usr/share/doc/veltrane/copyright"
# Every library the binaries link comes from a package that Depends names.
depends=$(dpkg-deb -f "$deb" Depends)
for bin in "$build/src/daemon/veltraned" "$build/src/ctl/veltranectl"; do
  for soname in $(objdump -p "$bin" | awk '/NEEDED/ {print $2}'); do
    path=$(ldd "$bin" | awk -v s="$soname" '$1 == s {print $3}')
    owner=$( (dpkg-query -S "$path" || dpkg-query -S "$(realpath "$path")") 2>/dev/null | head -n 1 | cut -d: -f1)
    check "Depends names ${owner:-?}, for $soname of $(basename "$bin")" \
      sh -c '[ -n "$1" ] && printf "%s\n" "$2" | grep -qw -- "$1"' _ "$owner" "$depends"
  done
done
check "Depends names libldap's package, which the broker loads when a directory is first used" \
  sh -c 'printf "%s\n" "$1" | grep -q "libldap-[0-9.]*-[0-9]"' _ "$depends"
check "Recommends: ufw" test "$(dpkg-deb -f "$deb" Recommends)" = "ufw"
check "conffiles: the logrotate snippet and the example" \
  sh -c "dpkg-deb -I '$deb' conffiles | sort | tr '\n' ' ' | grep -qx '/etc/logrotate.d/veltrane /etc/veltrane/config.json.example '"

# ---------------------------------------------------------------------------------------------
echo "# 2. installed, started as the unit starts it, against the stand-in"
set_aside
set_aside_done=1
installed=1
dpkg_retry -i "$deb" || abort "dpkg -i failed"
ok "dpkg -i"
check "installed: /usr/sbin/veltraned runs" sh -c "/usr/sbin/veltraned --version | grep -q '^Veltrane v'"
check "installed: /etc/veltrane is 0700 root" test "$(stat -c '%a %U' /etc/veltrane)" = "700 root"
check "installed: the operators' group veltrane exists" getent group veltrane
check "installed: man veltraned finds the page" sh -c "man -w veltraned | grep -q /usr/share/man/man8/veltraned.8.gz"
# Also checks the unit's man page (Documentation=) and its ExecStart binary.
verify_unit() {
  systemd-analyze verify /lib/systemd/system/veltraned.service >"$work/verify.out" 2>&1 || return 1
  ! grep -i 'veltraned' "$work/verify.out"
}
check "systemd-analyze verify: the unit is accepted without a remark" verify_unit ||
  sed 's/^/       /' "$work/verify.out"
check "the unit: ExecStart is the installed daemon" grep -qx "ExecStart=/usr/sbin/veltraned -c /etc/veltrane/config.json" \
  /lib/systemd/system/veltraned.service

ip netns add "$ns" && ip -n "$ns" link set lo up || abort "cannot make namespace $ns"
pass=$(openssl rand -hex 12)
vt_topology_json "$(openssl rand -hex 12)" "$pass" tcp-10.10.0.0/24:8080 >"$work/topology.json"
run_standin "$ns" 127.0.0.1 </dev/null >"$work/controller.out" 2>&1 &
pids+=($!)
eventually 10 "the stand-in listens" grep -q "^listening on" "$work/controller.out" || abort "no stand-in"
cp "$work/ca.pem" /etc/veltrane/ca.pem
# The configuration where the package expects it; "cacert" is taken from /etc/veltrane.
vt_node_config laptop "$pass" U "$dev" "$work/node.log" ca.pem |
  sed 's/"address": "10.99.0.1"/"address": "127.0.0.1"/; s|https://10.99.0.1:9/|https://127.0.0.1:9/|' \
    >/etc/veltrane/config.json
chmod 600 /etc/veltrane/config.json

python3 "$here/notify_listener.py" "$work/notify.sock" "$work/notify.txt" \
  ip -n "$ns" link show "$dev" up >/dev/null 2>&1 &
pids+=($!)
eventually 5 "the notification listener is up" has "$work/notify.txt" LISTENING || abort "no listener"
# StateDirectory=veltrane, as systemd makes it for the unit.
mkdir -p -m 0700 /var/lib/veltrane
# ProtectSystem=true, ProtectHome=read-only and PrivateTmp=yes, as a private mount namespace.
exec_line=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/veltraned.service)
ip netns exec "$ns" unshare --mount --propagation private sh -c '
  mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var/tmp &&
  for d in /usr /boot /home /root; do
    [ -d "$d" ] && { mount --bind "$d" "$d" && mount -o remount,bind,ro "$d" || exit 1; }
  done
  exec env -u USE_TLS NOTIFY_SOCKET="$0" STATE_DIRECTORY=/var/lib/veltrane $1' "$work/notify.sock" "$exec_line" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")

eventually 30 "the daemon logs in to the stand-in" has "$work/controller.out" "laptop reported itself" || abort "no login"
eventually 20 "READY=1 on NOTIFY_SOCKET" has "$work/notify.txt" "READY=1"
check "the device was up when READY=1 came" has "$work/notify.txt" "CHECK=0"
eventually 20 "STATUS=Logged In on NOTIFY_SOCKET" has "$work/notify.txt" "STATUS=Logged In"

# ---------------------------------------------------------------------------------------------
echo "# 3. log rotation with the installed snippet"
# The snippet as installed, on this test's log; its postrotate command reaches this daemon
# through a systemctl that stands in for systemd's.
sed "s|/var/log/veltrane.log|$work/node.log|" /etc/logrotate.d/veltrane >"$work/logrotate.conf"
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$work/systemctl.calls"
[ "\$*" = "kill --kill-whom=main --signal=HUP veltraned.service" ] && kill -HUP $daemon_pid
EOF
chmod 755 "$work/bin/systemctl"
before=$(wc -l <"$work/node.log")
PATH=$work/bin:$PATH logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/out" 2>&1 ||
  fail "logrotate: $(cat "$work/out")"
check "logrotate ran the postrotate command" test -s "$work/systemctl.calls"
check "the daemon created its log 0640 root:adm" test "$(stat -c '%a %U:%G' "$work/node.log.1")" = "640 root:adm"
check "logrotate re-created it 0640 root:adm" test "$(stat -c '%a %U:%G' "$work/node.log")" = "640 root:adm"
check "the old log was moved away whole" test "$(wc -l <"$work/node.log.1")" -ge "$before"
kill -TERM "$daemon_pid"
eventually 20 "SIGTERM: STOPPING=1 on NOTIFY_SOCKET" has "$work/notify.txt" "STOPPING=1"
eventually 30 "the daemon stops" sh -c "! kill -0 $daemon_pid"
wait "$daemon_pid"
st=$?
check "the daemon ended with status 0" test "$st" = 0
check "the lines after the rotation are in the new log" has "$work/node.log" "Veltrane: Shutdown"
check "none of them went to the rotated one" sh -c "! grep -qF 'Veltrane: Shutdown' '$work/node.log.1'"

# ---------------------------------------------------------------------------------------------
echo "# 4. dpkg -r keeps the configuration, dpkg -P removes it"
dpkg_retry -r veltrane || fail "dpkg -r"
check "removed: no /usr/sbin/veltraned" test ! -e /usr/sbin/veltraned
check "removed: no unit" test ! -e /lib/systemd/system/veltraned.service
check "removed: the configuration is kept" test -f /etc/veltrane/config.json
check "removed: the conffiles are kept" test -f /etc/logrotate.d/veltrane
check "removed: dpkg keeps the configuration state" \
  sh -c "dpkg-query -W -f='\${Status}' veltrane | grep -q config-files"
dpkg_retry -P veltrane || fail "dpkg -P"
installed=0
check "purged: /etc/veltrane is gone" test ! -e /etc/veltrane
check "purged: /var/lib/veltrane is gone" test ! -e /var/lib/veltrane
check "purged: the logrotate snippet is gone" test ! -e /etc/logrotate.d/veltrane
check "purged: dpkg no longer knows the package" \
  sh -c "! dpkg-query -W -f='\${Status}' veltrane 2>/dev/null | grep -q 'install\|config-files'"

echo
if ((FAILS)); then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all package checks passed"
