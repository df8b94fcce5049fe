#!/usr/bin/env bash
# Builds every harness in fuzz/ with clang, libFuzzer, ASan and UBSan (every report aborts) in
# build-fuzz, then runs each for FUZZ_SECONDS (default 600), one after another at nice 19. Each
# works on a fresh corpus under build-fuzz/corpus/<harness>, seeded from fuzz/corpus/<harness>,
# and writes crash, leak and timeout inputs to build-fuzz/crashes/<harness>/. Prints one line a
# harness; exits non-zero at the end if any harness found something.
#   scripts/fuzz.sh [harness...]      (default: every harness)
set -euo pipefail

cd "$(dirname "$0")/.."
src=$PWD
out=${FUZZ_BUILD_DIR:-$src/build-fuzz}
seconds=${FUZZ_SECONDS:-600}

# Longest input worth trying, by harness: a datagram up to a large MTU, a few kB of configuration
# text, a policy line of a few hundred entries.
declare -A max_len=(
  [wg_packet]=1600
  [packet_mtu]=1600
  [uapi_set]=4096
  [device_uapi_server]=4096
  [wgctrl_uapi]=4096
  [policy_parse_ip]=1024
  [policy_network_information]=1024
)

# The device harness's device runs threads beside the input (receivers restart on a port
# change). libFuzzer's leak check after an input runs while they do, and LeakSanitizer reports
# buffers that only a running thread still holds. That harness frees its device at exit, and
# the leak check is made then, once, with no thread of it left.
declare -A extra=(
  [device_uapi_server]=-detect_leaks=0
)

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for f in fuzz/*.cpp; do
    h=$(basename "$f" .cpp)
    [ "$h" = replay_main ] || harnesses+=("$h")
  done
fi

# The libraries get coverage instrumentation and the sanitizers; fuzz/CMakeLists.txt adds the
# libFuzzer main to the harnesses when the compiler is clang.
mkdir -p "$out"
san="-fsanitize=address,undefined -fno-sanitize-recover=all"
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $san -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $san -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$out" -j "${JOBS:-2}" --target "${harnesses[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

found=0
for h in "${harnesses[@]}"; do
  corpus=$out/corpus/$h crashes=$out/crashes/$h log=$out/fuzz-$h.log
  rm -rf "$corpus" "$crashes"
  mkdir -p "$corpus" "$crashes"
  cp fuzz/corpus/"$h"/* "$corpus"/
  seeds=$(ls "$corpus" | wc -l)
  args=(-max_total_time="$seconds" -max_len="${max_len[$h]:-4096}" -timeout=25
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/")
  [ -n "${extra[$h]:-}" ] && args+=(${extra[$h]})
  [ -f "fuzz/$h.dict" ] && args+=(-dict="fuzz/$h.dict")
  rc=0
  nice -n 19 "$out/fuzz/fuzz_$h" "${args[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)  # none if a seed crashed
  n_crashes=$(ls "$crashes" | wc -l)
  printf '%-28s runs %-10s %-22s corpus %s -> %s  crashes %s\n' "$h" "${runs:-?}" \
    "${cov:-cov: ?}" "$seeds" "$(ls "$corpus" | wc -l)" "$n_crashes"
  if [ "$rc" -ne 0 ] || [ "$n_crashes" -gt 0 ]; then
    echo "  $h: exit $rc, see $log" >&2
    found=1
  fi
done
exit $found
