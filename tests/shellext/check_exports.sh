#!/bin/sh
# The library's face to its hosts: exactly the four exports defined for
# others, and no Qt among the libraries it needs.
set -eu
found=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer "
if [ "$found" != "$expected" ]; then
  echo "defined: $found"
  echo "expected: $expected"
  exit 1
fi
if readelf -d "$1" | grep NEEDED | grep -i qt; then
  echo "the extension needs Qt"
  exit 1
fi
