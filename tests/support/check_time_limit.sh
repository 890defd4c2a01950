#!/bin/sh
# A test program that hangs ends cleanly and says where: through the entry's
# time limit, which the harness keeps (NIMBREL_TEST_LIMIT), and through
# QtTest's function limit. Either way it names the row, exits 124, crashes
# in no teardown and leaves no child behind.
#   check_time_limit.sh <probe program> <run_test.sh>
set -u
probe=$1
run=$2
top=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-time-limit.XXXXXX") || exit 1
trap 'rm -rf "$top"' EXIT INT TERM
status=0
fail() {
  echo "$name: $1"
  status=1
}
# <name> <what the log says ran out> <environment...>
check() {
  name=$1
  said=$2
  shift 2
  out="$top/$name.log"
  env -u NIMBREL_TEST_LIMIT -u QTEST_FUNCTION_TIMEOUT "$@" NIMBREL_PROBE_PID_FILE="$top/$name.pid" \
    "$run" "$probe" >"$out" 2>&1
  code=$?
  [ "$code" = 124 ] || fail "exit $code, not 124"
  grep -q "=== $said, in hangs(second, which hangs) ===" "$out" || fail "the log names no row where $said"
  grep -q "PASS   : TimeLimitProbe::hangs(first)" "$out" || fail "the first row's verdict is not in the log"
  grep -q "=== the program ends here, without its teardown ===" "$out" || fail "no clean end"
  if grep -q -e "Received signal" -e "AddressSanitizer" -e "runtime error" "$out"; then
    fail "crashed on its way out"
  fi
  pid=$(cat "$top/$name.pid" 2>/dev/null)
  if [ -z "$pid" ]; then
    fail "no child was started"
  else
    # The kill is sent before the end; its delivery takes a moment.
    tries=0
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    kill -0 "$pid" 2>/dev/null && fail "its child $pid runs on"
  fi
  if [ "$status" != 0 ]; then
    echo "--- $name's log:"
    cat "$out"
  fi
}
# A limit of 21 s ends it after 1 s (it keeps 20 s for gdb and the start).
check entry_limit "the entry's time limit ran out after [0-9]* s (that function for [0-9]* s)" NIMBREL_TEST_LIMIT=21
if command -v gdb >/dev/null 2>&1 && ! grep -q "TimeLimitProbe::hangs" "$top/entry_limit.log"; then
  name=entry_limit fail "the stacks do not show the hung function"
fi
check qtest_limit "QtTest's function limit ran out" QTEST_FUNCTION_TIMEOUT=2000
[ "$status" = 0 ] && echo "a hang ends cleanly, naming its row, at either limit"
exit $status
