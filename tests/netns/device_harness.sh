# Checks, waits and the interrupt shared by the device scripts (device_interop.sh,
# tun_offload_transfer.sh, packettrace_daemon.sh).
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

# interrupt <pid>: SIGINT, the interrupt both implementations stop on (removing their socket
# files), repeated until the process is gone: a background job starts with SIGINT ignored until
# the device subscribes to it, so an early one would be lost. Returns the exit status.
interrupt() {
  for _ in $(seq 100); do
    kill -INT "$1" 2>/dev/null || break
    sleep 0.05
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ] && break
  done
  kill -KILL "$1" 2>/dev/null  # still running after 5 s: never left behind
  wait "$1"
}
