#!/bin/sh
# Every QtTest program's main must be the harness's (support/QtTestDefaults.h),
# which ends the program's threads before QtTest's clean-up: a program that
# fell back to QtTest's own main links no runTestObject.
#   check_test_mains.sh <nm> <file listing the programs, one a line>
set -eu
nm=$1
status=0
count=0
while IFS= read -r program; do
  [ -n "$program" ] || continue
  count=$((count + 1))
  if ! "$nm" -C --defined-only "$program" | grep -q ' runTestObject(QObject\*, int, char\*\*)$'; then
    echo "$program: its main is not the harness's (no runTestObject)"
    status=1
  fi
done <"$2"
if [ "$count" = 0 ]; then
  echo "no programs listed in $2"
  exit 1
fi
[ "$status" = 0 ] && echo "$count programs run their tests through runTestObject"
exit $status
