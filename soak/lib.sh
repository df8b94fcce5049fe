# Helpers of soak/run.sh (source this file). Uses $work, $pids, $FAILS and $TABLE of the caller;
# the checks and process helpers shared with the tests come from tests/netns/lib.

source "$(dirname "${BASH_SOURCE[0]}")/../tests/netns/lib/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../tests/netns/lib/processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../tests/netns/lib/standin.sh"

abort() {
  echo "ABORT - $*"
  show_logs
  exit 1
}
show_logs() {
  local f
  for f in "$work"/controller.*.out "$work"/gateway.log "$work"/client.log "$work"/gw1.out "$work"/laptop.out; do
    [[ -s $f ]] || continue
    echo "---- last lines of $(basename "$f")"
    tail -n 30 "$f"
  done
}
# row RUN FIGURE VALUE: one line of the summary table, also printed now.
row() {
  echo "     $1: $2 = $3"
  TABLE+=("| $1 | $2 | $3 |")
}

# What /proc says of a process: "FDS THREADS RSS_KB CPU_TICKS".
proc_figures() {
  local pid=$1 fds threads rss ticks
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  # utime and stime: fields 14 and 15, counted after the command name in parentheses.
  ticks=$(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')
  echo "$fds $threads $rss $ticks"
}
clk_tck=$(getconf CLK_TCK)
ticks_to_ms() { echo $(($1 * 1000 / clk_tck)); }
now_ms() { date +%s%3N; }
# within AFTER BEFORE MARGIN: AFTER is at most MARGIN above BEFORE.
within() { (($1 <= $2 + $3)); }
# A random WireGuard public key text (any 32 bytes are a key to configure).
random_key() { head -c 32 /dev/urandom | base64; }
