#!/bin/sh
# Starts a test binary the way a developer does, by hand: no run_test.sh, HOME
# the developer's own (a stand-in folder here). The test must pass without
# writing into that home, and leave nothing behind in the temp folder.
#   check_by_hand_run.sh <test binary> [its arguments]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-byhand.XXXXXX")
trap 'rm -rf "$top"' EXIT
mkdir "$top/home" "$top/tmp"
env -u NIMBREL_TEST_TMP -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_RUNTIME_DIR \
  -u QT_QPA_PLATFORM HOME="$top/home" TMPDIR="$top/tmp" \
  LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0" "$@"
status=0
for folder in home tmp; do
  left=$(find "$top/$folder" -mindepth 1 | head -n 5)
  if [ -n "$left" ]; then
    echo "left in the $folder folder:"
    echo "$left"
    status=1
  fi
done
[ "$status" = 0 ] && echo "the home and temp folders stayed untouched"
exit "$status"
