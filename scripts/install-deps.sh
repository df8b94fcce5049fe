#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo and the benchmarks need.
# Idempotent: packages already present are left alone, and apt is only asked when one is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # make fuzz: clang with the libFuzzer, ASan and UBSan runtimes
  clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev libssl-dev libsodium-dev
  libnl-3-dev libnl-route-3-dev libldap-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev
  # real components used by tests, the demo and benchmarks
  slapd ldap-utils wireguard-go wireguard-tools iperf3 iproute2 iputils-ping ufw
  # make test-under-load: a CPU load on every core beside the suite
  stress-ng
  procps psmisc curl openssl python3 ca-certificates
  # the security tests: a spoofing host's SYNs counted, the package's operators group
  iptables adduser
  # packet captures read back the way an operator reads them
  tcpdump
  # make soak: the system calls of the loopback API counted
  strace
  # the web pages in a real browser, and the metrics through a real exposition-format parser
  chromium chromium-driver python3-selenium python3-prometheus-client
  # the Debian package and its test: lintian, the unit check, the log rotation snippet
  lintian systemd logrotate
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# slapd asks questions at install time; answer them with throw-away defaults, tests run their own.
echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
