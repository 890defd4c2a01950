#!/bin/sh
# A private X display for one test: "start DIR" runs Xvfb and leaves its
# display number in DIR/display (run_test.sh reads it), "stop DIR" ends it.
# -displayfd lets the server pick a free display, so tests run in parallel.
set -u
cmd=$1
dir=$2
case "$cmd" in
start)
  rm -rf "$dir"
  mkdir -p "$dir"
  # Its own session and no pipe of ours: the test runner must not wait on it.
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -br -nolisten tcp -noreset \
    3>"$dir/display" >"$dir/log" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  # Up to a minute: a loaded machine starts it late, only a fault that late.
  tries=0
  until grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "Xvfb did not start" >&2
      cat "$dir/log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "display :$(cat "$dir/display")"
  ;;
stop)
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  kill "$pid" 2>/dev/null
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  rm -f "$dir/pid"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
