# The controller stand-in of the shell tests (source this file). Uses $work, $pids, $standin and
# $ns_ctl of the caller, and its checks (tests/netns/lib/checks.sh).

# run_standin NAMESPACE ADDRESS ARGS...: the stand-in over TLS on ADDRESS:8443 with
# $work/topology.json and its certificates in $work. Start it in the background
# (`run_standin ... &`): it replaces the subshell, so $! is the stand-in's process.
run_standin() {
  local ns=$1 address=$2
  shift 2
  exec ip netns exec "$ns" "$standin" --listen "$address" --port 8443 --tls --cert-dir "$work" \
    --topology "$work/topology.json" "$@"
}

# launch_standin OUTPUT ARGS...: the stand-in in the controller's namespace at 10.99.0.1, taking
# control lines from the fifo $work/control and writing OUTPUT; sets $standin_pid and succeeds
# once it listens.
launch_standin() {
  local output=$1
  shift
  run_standin "$ns_ctl" 10.99.0.1 "$@" <"$work/control" >"$output" 2>&1 &
  standin_pid=$!
  pids+=("$standin_pid")
  eventually 10 "the stand-in listens" grep -q "^listening on" "$output"
}

# control LINE: one control line to the stand-in (on descriptor 3), which must act on it within
# 5 s; its answer in $ctl_out must be "control: done: LINE". A refusal is reported by the
# caller's control_refused LINE ANSWER.
control() {
  local before
  before=$(grep -c "^control: " "$ctl_out")
  echo "$1" >&3
  local end=$((SECONDS + 5))
  until (($(grep -c "^control: " "$ctl_out") > before)); do
    ((SECONDS < end)) || { fail "the stand-in did not take: $1"; return 1; }
    sleep 0.1
  done
  local answer
  answer=$(grep "^control: " "$ctl_out" | tail -n 1)
  [[ $answer == "control: done: $1" ]] || { control_refused "$1" "$answer"; return 1; }
}
