#!/bin/sh
# The symbols the library defines for others: exactly the four exports.
set -eu
found=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer "
if [ "$found" != "$expected" ]; then
  echo "defined: $found"
  echo "expected: $expected"
  exit 1
fi
