#!/bin/sh
# Runs one test binary with a private home, so tests never touch the real
# user's files and can run in parallel.
set -u
top=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-test.XXXXXX") || exit 1
trap 'rm -rf "$top"' EXIT INT TERM
mkdir -p "$top/home" "$top/data" "$top/config" "$top/sysconfig" "$top/cache" "$top/runtime" "$top/tmp"
chmod 700 "$top/runtime"
export HOME="$top/home"
export XDG_DATA_HOME="$top/data"
export XDG_CONFIG_HOME="$top/config"
export XDG_CONFIG_DIRS="$top/sysconfig"
export XDG_CACHE_HOME="$top/cache"
export XDG_RUNTIME_DIR="$top/runtime"
# No session bus, and none launched: the bus library would fork a launcher
# from a many-threaded test program (see tests/service/Wiring.cpp).
export DBUS_SESSION_BUS_ADDRESS="unix:path=$top/runtime/no-session-bus"
export NIMBREL_TEST_TMP="$top/tmp"
# Widgets render offscreen, unless the test has an X display of its own
# (the Xvfb fixture, tests/support/xvfb.sh).
# Strict string checks stay off there: the X keyboard library hands counted,
# unterminated strings to strndup, which those checks misread as overflows.
strict=1
if [ -n "${NIMBREL_XVFB_DIR:-}" ]; then
  export DISPLAY=":$(cat "$NIMBREL_XVFB_DIR/display")"
  export QT_QPA_PLATFORM=xcb
  strict=0
else
  export QT_QPA_PLATFORM=offscreen
fi
export QT_LOGGING_RULES="qt.qpa.*=false"
here=$(dirname "$0")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=$strict}"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$@"
