#!/bin/sh
# The run command's driver in its PID namespace (scripts/in-namespace --pid,
# as scripts/run starts it): however the run ends, no process of it stays.
#   check_run_leaves_nothing.sh <in-namespace script> <cert dir> <nimbrel-run>
set -u
script=$1
certs=$2
driver=$3
failed=0
top=$(mktemp -d)

# Sets ns to the PID namespace of the run once the wrapper has become
# unshare and forked the namespace's first process (before that, its
# children are the script's own command substitutions).
namespace_known() {
  [ "$(cat "/proc/$wrapper/comm" 2>/dev/null)" = unshare ] || return 1
  init=$(pgrep -P "$wrapper" | head -n 1)
  [ -n "$init" ] || return 1
  ns=$(readlink "/proc/$init/ns/pid") && [ "$ns" != "$(readlink /proc/self/ns/pid)" ]
}
# Command names of the processes in a PID namespace, one a line.
members() {
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$1" ]; then
      cat "$p/comm" 2>/dev/null
    fi
  done
}
wait_for() { # seconds, then a command that must succeed
  n=$(($1 * 5))
  shift
  while [ "$n" -gt 0 ]; do
    "$@" && return 0
    sleep 0.2
    n=$((n - 1))
  done
  return 1
}
whole_run_up() {
  m=$(members "$ns")
  for name in Xvfb trayer nimbrel-cloud Nimbrel nimbrel-run; do
    printf '%s\n' "$m" | grep -qx "$name" || return 1
  done
}
# The host pids in a PID namespace, one a line.
member_pids() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
}
# Namespace ids are reused once a namespace is gone, so "empty" is told by
# the processes known to be the run's: its first process (whose end takes
# every later one along) and all those running before the kill.
namespace_empty() {
  for p in $init $before; do
    [ "$(readlink "/proc/$p/ns/pid" 2>/dev/null)" = "$ns" ] && return 1
  done
  return 0
}

# how: "driver" kills the driver, "wrapper" kills the process that started
# the namespace (as when scripts/run itself is killed).
try() {
  how=$1
  run="$top/$how"
  mkdir -p "$run"
  "$script" --pid --ca "$certs/ca.pem" -- "$driver" --xvfb --stay \
    --dir "$run/session" --shots "$run/shots" >"$run/out" 2>&1 &
  wrapper=$!
  ns=""
  if ! wait_for 20 namespace_known; then
    echo "FAIL ($how): the run has no PID namespace of its own"
    failed=1
    kill -KILL "$wrapper" 2>/dev/null
    return
  fi
  if ! wait_for 180 whole_run_up; then
    echo "FAIL ($how): the run did not come up; it has: $(members "$ns" | tr '\n' ' ')"
    sed 's/^/  /' "$run/out"
    failed=1
  fi
  before=$(member_pids "$ns")
  case "$how" in
  driver)
    for p in /proc/[0-9]*; do
      if [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && [ "$(cat "$p/comm" 2>/dev/null)" = nimbrel-run ]; then
        kill -KILL "${p#/proc/}"
      fi
    done
    limit=10
    ;;
  wrapper)
    kill -KILL "$wrapper"
    limit=90 # the driver closes the program in order first
    ;;
  esac
  if ! wait_for "$limit" namespace_empty; then
    echo "FAIL ($how): left running $limit s after the kill: $(members "$ns" | tr '\n' ' ')"
    failed=1
    for p in $init $before; do
      [ "$(readlink "/proc/$p/ns/pid" 2>/dev/null)" = "$ns" ] && kill -KILL "$p" 2>/dev/null
    done
  fi
  wait "$wrapper" 2>/dev/null
}

try driver
try wrapper
rm -rf "$top"
exit $failed
