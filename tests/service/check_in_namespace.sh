#!/bin/sh
# scripts/in-namespace: the test CA is trusted inside, as root and through a
# user namespace, and nothing outside changes.
#   check_in_namespace.sh <in-namespace script> <cert dir>
set -u
script=$1
certs=$2
failed=0
check() { # what, then the command that must succeed
  what=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    echo "FAIL: $what"
    failed=1
  fi
}
verify="openssl verify -CApath /etc/ssl/certs $certs/server.pem"
before=$(ls -l /etc/ssl/certs | md5sum; md5sum /etc/ssl/certs/ca-certificates.crt 2>/dev/null)

check "trusted in a mount namespace" "$script" --ca "$certs/ca.pem" $verify
check "trusted in a user namespace" env NIMBREL_NS_USER=1 "$script" --ca "$certs/ca.pem" $verify
check "the CA given by the environment" env NIMBREL_TEST_CA="$certs/ca.pem" "$script" -- $verify
check "the bundle holds the CA" "$script" --ca "$certs/ca.pem" \
  openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt "$certs/server.pem"
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null \
   && $nobody sh -c "test -r '$script' && test -r '$certs/ca.pem' && test -r '$certs/server.pem'" 2>/dev/null; then
  check "trusted for a user without root" $nobody \
    "$script" --ca "$certs/ca.pem" $verify
fi
if $verify >/dev/null 2>&1; then
  echo "FAIL: the CA is trusted outside"
  failed=1
fi
check "the untrusted certificate stays untrusted inside" sh -c \
  "! '$script' --ca '$certs/ca.pem' openssl verify -CApath /etc/ssl/certs '$certs/untrusted.pem'"
after=$(ls -l /etc/ssl/certs | md5sum; md5sum /etc/ssl/certs/ca-certificates.crt 2>/dev/null)
if [ "$before" != "$after" ]; then
  echo "FAIL: /etc/ssl/certs changed outside"
  failed=1
fi
# A bundle that is a link to a file elsewhere (as on other systems) is
# replaced inside, never appended to through the link. Tried in a throw-away
# namespace whose /etc/ssl/certs has such a link.
if [ "$(id -u)" = 0 ]; then
  outside=$(mktemp -d)
  if ! unshare --mount --propagation private sh -c '
      set -e
      certs=$1; script=$2; outside=$3
      cp /etc/ssl/certs/ca-certificates.crt "$outside/bundle.crt"
      keep=$(mktemp -d); cp -RP /etc/ssl/certs/. "$keep"
      mount -t tmpfs none /etc/ssl/certs
      cp -RP "$keep"/. /etc/ssl/certs/
      ln -sf "$outside/bundle.crt" /etc/ssl/certs/ca-certificates.crt
      before=$(md5sum <"$outside/bundle.crt")
      "$script" --ca "$certs/ca.pem" openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt "$certs/server.pem"
      [ "$(md5sum <"$outside/bundle.crt")" = "$before" ]
    ' sh "$certs" "$script" "$outside" >/dev/null 2>&1; then
    echo "FAIL: a linked bundle was written through, or the CA not trusted"
    failed=1
  fi
  rm -rf "$outside"
fi

# --inside refuses to run in the namespace it was started from, before it
# mounts anything; tried inside a throw-away namespace all the same.
if [ "$(id -u)" = 0 ]; then
  mark=$(mktemp -u)
  if unshare --mount --propagation private sh -c \
      'sh "$1" --inside "$(readlink /proc/self/ns/mnt)" "$2" 0 touch "$3"' \
      sh "$script" "$certs/ca.pem" "$mark" 2>/dev/null || [ -e "$mark" ]; then
    echo "FAIL: --inside ran in the namespace it was started from"
    failed=1
  fi
  rm -f "$mark"
fi

# Nor does it run in PID 1's mount namespace, whatever it is told: another
# namespace named as outer, with --pid or without. Tried where PID 1 is a
# throw-away namespace's first process, sharing its mount namespace with the
# script; the same call in a namespace of its own runs, so the refusal is
# the check's.
if [ "$(id -u)" = 0 ]; then
  try_inside() { # mark, pidns, then unshare's options
    mark=$1
    pidns=$2
    shift 2
    unshare --mount --propagation private "$@" sh -c 'sh "$1" --inside "mnt:[1]" "$2" "$3" touch "$4"' \
      sh "$script" "$certs/ca.pem" "$pidns" "$mark" 2>/dev/null
  }
  for pidns in 0 1; do
    mark=$(mktemp -u)
    status=0
    try_inside "$mark" "$pidns" --pid --fork --mount-proc || status=$?
    if [ "$status" != 2 ] || [ -e "$mark" ]; then
      echo "FAIL: --inside ran in PID 1's mount namespace (told pid namespace $pidns; exit $status)"
      failed=1
    fi
    rm -f "$mark"
    if ! try_inside "$mark" "$pidns" || [ ! -e "$mark" ]; then
      echo "FAIL: --inside refused a namespace of its own (told pid namespace $pidns)"
      failed=1
    fi
    rm -f "$mark"
  done
fi

# With --pid, what the command leaves running ends with it.
# (Namespace ids are reused, so the leftover is known by a name of its own.)
left=$(mktemp)
tag="nimbrel-left-$$"
"$script" --pid --ca "$certs/ca.pem" sh -c \
  'sh -c "sleep 300" "$2" & echo $(readlink /proc/self/ns/pid) >"$1"' sh "$left" "$tag" >/dev/null 2>&1
# The kernel ends the namespace's processes on its own time: a minute is
# far longer than that takes on a loaded machine.
tries=0
while pgrep -f "$tag" >/dev/null && [ "$tries" -lt 300 ]; do
  tries=$((tries + 1))
  sleep 0.2
done
ns=$(cat "$left")
rm -f "$left"
if [ -z "$ns" ] || [ "$ns" = "$(readlink /proc/self/ns/pid)" ]; then
  echo "FAIL: --pid gave no PID namespace of its own"
  failed=1
elif pgrep -f "$tag" >/dev/null; then
  echo "FAIL: a process of the --pid namespace outlived its command"
  pkill -f "$tag"
  failed=1
fi

if "$script" true 2>/dev/null && [ -z "${NIMBREL_TEST_CA:-}" ]; then
  echo "FAIL: ran without a CA"
  failed=1
fi
exit $failed
