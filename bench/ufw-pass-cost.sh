#!/usr/bin/env bash
# What a gateway's periodic ufw reads cost: the CPU time (user + system of ufw and the programs
# it starts) of each ufw run the host state comparison and the port check make, in a namespace
# whose ufw holds BENCH_RULES route rules of the form the daemon adds, beside a namespace with a
# single rule, measured in the same run. ufw is enabled in each namespace on a copy of /etc/ufw
# and /etc/default (`ip netns exec` mounts /etc/netns/NS/ over /etc), so the host's firewall is
# never touched. Prints the median of BENCH_REPEATS runs of each and the load average.
# Usage: bench/ufw-pass-cost.sh   (root; BENCH_RULES=2048, BENCH_REPEATS=5)
set -uo pipefail
rules=${BENCH_RULES:-2048}
repeats=${BENCH_REPEATS:-5}
id=$$
many=vtufwN$id one=vtufw1$id

cleanup() {
  for ns in "$many" "$one"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# own_ufw NS: a namespace with ufw enabled on copies of the host's files, one route rule added.
own_ufw() {
  local ns=$1
  mkdir -p "/etc/netns/$ns/ufw" "/etc/netns/$ns/default" &&
    cp -a /etc/ufw/. "/etc/netns/$ns/ufw/" && cp -a /etc/default/. "/etc/netns/$ns/default/" &&
    ip netns add "$ns" && ip -n "$ns" link set lo up &&
    ip netns exec "$ns" ufw --force reset >/dev/null &&
    ip netns exec "$ns" ufw --force enable >/dev/null &&
    ip netns exec "$ns" ufw allow 51820/udp >/dev/null &&
    ip netns exec "$ns" ufw route allow in on vtdev from 100.64.0.2 to 10.10.0.0/24 port 8080 proto tcp >/dev/null
}
own_ufw "$one" && own_ufw "$many" || { echo "ufw bench: cannot set up ufw in a namespace" >&2; exit 1; }
# The other rules written into the rules file as ufw writes them (adding them one by one through
# ufw takes about a second each), then loaded with one reload.
python3 - "/etc/netns/$many/ufw/user.rules" "$rules" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
lines = open(path).read().split("\n")
at = [k for k, l in enumerate(lines) if l.startswith("-A ufw-user-forward")][0]
add = []
for n in range(1, count):
    src, dst, port = "100.64.%d.%d" % (1 + n // 250, 2 + n % 250), "10.20.%d.0/24" % (n % 250), 1000 + n
    add += ["", "### tuple ### route:allow tcp %d %s any %s in_vtdev" % (port, dst, src),
            "-A ufw-user-forward -i vtdev -p tcp -d %s --dport %d -s %s -j ACCEPT" % (dst, port, src)]
lines[at + 1:at + 1] = add
open(path, "w").write("\n".join(lines))
PY
ip netns exec "$many" ufw reload >/dev/null || { echo "ufw bench: reload failed" >&2; exit 1; }
listed=$(ip netns exec "$many" ufw show added | grep -c '^ufw route')

echo
echo "ufw run CPU time, median of $repeats, kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$many" "$one" "$repeats" "$listed" <<'PY'
import resource, statistics, subprocess, sys
many, one, repeats, listed = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
runs = [["status", "verbose"], ["status"], ["show", "added"]]
def cpu(ns, args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["ip", "netns", "exec", ns, "ufw"] + args, stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
print("%-22s %12s %10s" % ("ufw run", listed + " rules", "1 rule"))
for args in runs:
    m = [cpu(many, args) for _ in range(repeats)]
    o = [cpu(one, args) for _ in range(repeats)]
    print("%-22s %10.3f s %8.3f s" % ("ufw " + " ".join(args), statistics.median(m), statistics.median(o)))
PY
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
