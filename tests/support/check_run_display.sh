#!/bin/sh
# The run command checks the display it is given before it builds: a display
# where no X server answers ends it at once, with a line that says what to do.
# On a private screen (--xvfb) or without DISPLAY it goes on to its build,
# which stand-ins of the build tools end here.
#   check_run_display.sh <scripts/run>
set -eu
run=$1
top=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-rundisplay.XXXXXX")
trap 'rm -rf "$top"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v xdotool >/dev/null 2>&1 || fail "xdotool, which the run checks the display with, is missing"

# Stand-ins for what comes after the check: each says it was reached and
# fails, so a run past the check ends here, building nothing.
mkdir "$top/bin"
for tool in cmake apt-get sudo; do
  printf '#!/bin/sh\necho "%s was run" >&2\nexit 3\n' "$tool" >"$top/bin/$tool"
  chmod +x "$top/bin/$tool"
done

# A display number no X server of this machine holds or answers on.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] ||
  DISPLAY=":$n" timeout 10 xdotool getdisplaygeometry >/dev/null 2>&1; do
  n=$((n + 1))
done
stale=":$n"

# DISPLAY ("-" for none), the run's arguments, whether it stops at the check
while IFS='|' read -r display arguments stops; do
  if [ "$display" = - ]; then
    set -- env -u DISPLAY
  else
    set -- env DISPLAY="$display"
  fi
  status=0
  # shellcheck disable=SC2086
  PATH="$top/bin:$PATH" timeout 60 "$@" sh "$run" $arguments </dev/null >"$top/out" 2>"$top/err" || status=$?
  echo "DISPLAY=$display scripts/run $arguments: exit $status"
  cat "$top/out" "$top/err"
  [ "$status" != 0 ] || fail "it went on"
  if [ "$stops" = yes ]; then
    [ "$(cat "$top/err")" = "scripts/run: cannot open display $display (use --xvfb)" ] ||
      fail "no single line saying the display cannot be opened"
    [ ! -s "$top/out" ] || fail "it went on past the display check"
  else
    grep -q 'cannot open display' "$top/err" && fail "a display it does not use was checked"
    grep -q 'was run$' "$top/err" || fail "it stopped before its build"
  fi
done <<ROWS
$stale||yes
$stale|--stay|yes
$stale|--xvfb|no
-||no
ROWS
echo "the display is checked before the build"
