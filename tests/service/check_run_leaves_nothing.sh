#!/bin/sh
# The run command's driver in its PID namespace (scripts/in-namespace --pid,
# as scripts/run starts it): however the run ends, no process of it stays;
# and a person who ends the program from its tray menu ends the run as a
# normal end (exit 0).
#   check_run_leaves_nothing.sh <in-namespace script> <cert dir> <nimbrel-run>
set -u
script=$1
certs=$2
driver=$3
failed=0
top=$(mktemp -d)
# The test build's leak check, with the suppressions of every test.
LSAN_OPTIONS="suppressions=$(dirname "$0")/../support/lsan.supp:print_suppressions=0"
export LSAN_OPTIONS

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

# On the run's screen, as a person at it would: a tool run there.
on_screen() {
  DISPLAY=$screen "$@"
}
visible_windows() {
  on_screen xdotool search --onlyvisible --class '^Nimbrel$' 2>/dev/null | wc -l
}
settings_closed() {
  [ -z "$(on_screen xdotool search --onlyvisible --name '^환경설정$' 2>/dev/null)" ]
}
menu_open() {
  [ "$(visible_windows)" -ge 2 ]
}
staying() {
  grep -q "keeps running" "$run/out"
}
wrapper_gone() {
  ! kill -0 "$wrapper" 2>/dev/null
}
staying_or_ended() {
  staying || wrapper_gone
}

# What the run says of itself: the program's id as the machine knows it
# (its process there, in the run's namespace) and a legend for every status
# letter the status server gives.
run_says_enough() {
  outside=$(sed -n 's/^Nimbrel started (pid \([0-9]*\) on the machine, [0-9]* inside .*/\1/p' "$run/out")
  if [ -z "$outside" ] || [ "$(cat "/proc/$outside/comm" 2>/dev/null)" != Nimbrel ] ||
    [ "$(readlink "/proc/$outside/ns/pid" 2>/dev/null)" != "$ns" ]; then
    echo "FAIL (menu): the run named no pid of Nimbrel on the machine (\"$outside\")"
    return 1
  fi
  legend=$(grep "each entry with its status letter" "$run/out")
  for letter in G T F D U I X S; do
    if ! printf '%s\n' "$legend" | grep -q -e "($letter [a-z]" -e ", $letter [a-z]"; then
      echo "FAIL (menu): the status letters' legend leaves out $letter: $legend"
      return 1
    fi
  done
}

# The person closes the settings window the run left open (it holds the
# tray while it is open), right-clicks the tray icon where the run says it
# is and picks the menu's last item, 끝내기.
quit_from_menu() {
  screen=$(sed -n 's/^display \(:[0-9]*\):.*/\1/p' "$run/out")
  middle=$(sed -n 's/^tray icon: .*its middle at \([0-9]* [0-9]*\)$/\1/p' "$run/out")
  if [ -z "$screen" ] || [ -z "$middle" ]; then
    echo "FAIL (menu): the run named no screen or tray icon"
    sed 's/^/  /' "$run/out"
    return 1
  fi
  on_screen xdotool search --name '^환경설정$' mousemove --window %1 210 309 click 1
  if ! wait_for 60 settings_closed; then
    echo "FAIL (menu): the settings window did not close on its 취소"
    return 1
  fi
  # shellcheck disable=SC2086
  on_screen xdotool mousemove $middle click 3
  if ! wait_for 60 menu_open; then
    echo "FAIL (menu): no menu after a right click on the tray icon at $middle"
    return 1
  fi
  on_screen xdotool key Up Return
}

# how: "driver" kills the driver, "wrapper" kills the process that started
# the namespace (as when scripts/run itself is killed), "menu" quits the
# program from its tray menu.
try() {
  how=$1
  run="$top/$how"
  mkdir -p "$run"
  "$script" --pid --ca "$certs/ca.pem" -- "$driver" --xvfb --stay \
    --dir "$run/session" --shots "$run/shots" >"$run/out" 2>&1 &
  wrapper=$!
  ns=""
  if ! wait_for 60 namespace_known; then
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
  menu)
    wait_for 180 staying_or_ended
    quit=0
    if ! staying; then
      echo "FAIL (menu): the run did not get to stay:"
      sed 's/^/  /' "$run/out"
    elif run_says_enough && quit_from_menu; then
      quit=1
    fi
    if [ "$quit" = 0 ]; then
      failed=1
      kill -KILL "$wrapper"
    fi
    limit=90
    if [ "$quit" = 1 ] && wait_for "$limit" wrapper_gone; then
      status=0
      wait "$wrapper" || status=$?
      if [ "$status" != 0 ] || ! grep -q "closed from its tray menu" "$run/out"; then
        echo "FAIL (menu): the run ended with $status after 끝내기:"
        sed 's/^/  /' "$run/out"
        failed=1
      fi
    fi
    ;;
  driver)
    for p in /proc/[0-9]*; do
      if [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && [ "$(cat "$p/comm" 2>/dev/null)" = nimbrel-run ]; then
        kill -KILL "${p#/proc/}"
      fi
    done
    limit=60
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
try menu
# The folder goes with the test: a failed run's program logs are told here.
if [ "$failed" != 0 ]; then
  find "$top" -name 'log_*.txt' | while read -r log; do
    echo "--- ${log#"$top"/}, its end:"
    tail -n 80 "$log" | sed 's/^/  /'
  done
fi
rm -rf "$top"
exit $failed
