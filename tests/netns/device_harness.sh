# Checks and waits shared by the device scripts (device_interop.sh, tun_offload_transfer.sh).
# Source it after setting TMP (scratch directory), SOCK (the UAPI socket directory) and FAILS=0.
# CHECK_SHOWS_OUTPUT=1 prints a passing check's output too (measurements worth reading).

ok() { echo "ok   - $*"; }
fail() { echo "FAIL - $*"; FAILS=$((FAILS + 1)); }
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@" >"$TMP/out" 2>&1; then
    ok "$what"
    [ "${CHECK_SHOWS_OUTPUT:-0}" = 1 ] && sed 's/^/       /' "$TMP/out"
  else
    fail "$what"
    sed 's/^/       /' "$TMP/out"
  fi
  return 0
}
wait_sock() { for _ in $(seq 100); do [ -S "$SOCK/$1.sock" ] && return 0; sleep 0.05; done; return 1; }
# ping_ok <ns> <addr>: a few tries, so a handshake in between does not fail it
ping_ok() { for _ in 1 2 3 4 5; do ip netns exec "$1" ping -c 1 -W 1 "$2" >/dev/null && return 0; done; return 1; }
