# Result lines and checks of the shell tests (source this file). Uses $work (scratch directory)
# and $FAILS (failed checks) of the caller; `need` calls the caller's abort.

ok() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  FAILS=$((FAILS + 1))
}
# check DESCRIPTION COMMAND...: COMMAND must succeed now. CHECK_SHOWS_OUTPUT=1 prints a passing
# check's output too (measurements worth reading).
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    ok "$what"
    [[ ${CHECK_SHOWS_OUTPUT:-0} == 1 ]] && sed 's/^/       /' "$work/out"
  else
    fail "$what" && sed 's/^/       /' "$work/out"
  fi
  return 0
}
# refuse DESCRIPTION COMMAND...: COMMAND must fail now.
refuse() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then fail "$what" && sed 's/^/       /' "$work/out"; else ok "$what"; fi
}
# eventually SECONDS DESCRIPTION COMMAND...: COMMAND must succeed within SECONDS, tried every
# $eventually_poll seconds (0.3 unless the caller sets it).
eventually() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@" >"$work/out" 2>&1; do
    if ((SECONDS >= end)); then
      fail "$what (not within ${limit}s)"
      sed 's/^/       /' "$work/out"
      return 1
    fi
    sleep "${eventually_poll:-0.3}"
  done
  ok "$what"
}
# The rest makes no sense without this: stop here.
need() { "$@" || abort "a precondition failed"; }

has() { grep -qF -- "$2" "$1"; }   # has FILE TEXT
not() { ! "$@"; }
count() { grep -cF -- "$2" "$1"; } # count FILE TEXT

# tail_logs LINES NAME...: the last LINES lines of each non-empty file NAME of $work.
tail_logs() {
  local lines=$1 f
  shift
  for f in "$@"; do
    [[ -s $work/$f ]] || continue
    echo "---- last lines of $f"
    tail -n "$lines" "$work/$f"
  done
}
