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
      rm -rf "$keep"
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

# --inside refuses to run in the namespace of the process that started it,
# before it mounts anything; tried inside a throw-away namespace all the
# same.
if [ "$(id -u)" = 0 ]; then
  mark=$(mktemp -u)
  if unshare --mount --propagation private sh -c 'sh "$1" --inside "$2" 0 touch "$3"' \
      sh "$script" "$certs/ca.pem" "$mark" 2>/dev/null || [ -e "$mark" ]; then
    echo "FAIL: --inside ran in the namespace it was started from"
    failed=1
  fi
  rm -f "$mark"
fi

# Nor does it run in PID 1's mount namespace, with --pid or without. Tried
# where PID 1 is a throw-away namespace's first process, sharing its mount
# namespace with the script; the script started straight into a namespace
# of its own runs, so the refusal is the checks'.
if [ "$(id -u)" = 0 ]; then
  for pidns in 0 1; do
    mark=$(mktemp -u)
    status=0
    unshare --mount --propagation private --pid --fork --mount-proc \
      sh -c 'sh "$1" --inside "$2" "$3" touch "$4"' sh "$script" "$certs/ca.pem" "$pidns" "$mark" \
      2>/dev/null || status=$?
    if [ "$status" != 2 ] || [ -e "$mark" ]; then
      echo "FAIL: --inside ran in PID 1's mount namespace (told pid namespace $pidns; exit $status)"
      failed=1
    fi
    rm -f "$mark"
    if ! unshare --mount --propagation private sh "$script" --inside "$certs/ca.pem" "$pidns" touch "$mark" \
        2>/dev/null || [ ! -e "$mark" ]; then
      echo "FAIL: --inside refused a namespace of its own (told pid namespace $pidns)"
      failed=1
    fi
    rm -f "$mark"
  done
fi

# Nor from a chroot: in PID 1's namespace (where the first mount a chroot
# shows is not PID 1's), or in a namespace of its own entered from outside
# the chroot, its root a plain folder or a mount of its own. All in a
# throw-away namespace whose PID 1 is the chroot's maker; the chroot sees
# the system's programs through bind mounts.
if [ "$(id -u)" = 0 ] && command -v chroot >/dev/null; then
  for how in "pid 1's namespace" "own namespace" "own namespace, mounted root"; do
    jail=$(mktemp -d)
    status=0
    unshare --mount --propagation private --pid --fork --mount-proc sh -c '
      set -e
      jail=$1; script=$2; ca=$3; how=$4
      if [ "$how" = "own namespace, mounted root" ]; then mount --bind "$jail" "$jail"; fi
      mkdir -p "$jail/usr" "$jail/etc" "$jail/proc" "$jail/dev" "$jail/tmp"
      for d in bin lib lib32 lib64 libx32 sbin; do
        if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$jail/$d"; fi
      done
      for d in usr etc proc dev; do mount --bind "/$d" "$jail/$d"; done
      cp "$script" "$jail/tmp/in-namespace"
      cp "$ca" "$jail/tmp/ca.pem"
      set -- chroot "$jail" sh /tmp/in-namespace --inside /tmp/ca.pem 0 touch /tmp/mark
      # A child of PID 1, as a caller would be.
      if [ "$how" = "pid 1'"'"'s namespace" ]; then "$@"; else unshare --mount --propagation private "$@"; fi
    ' sh "$jail" "$script" "$certs/ca.pem" "$how" 2>/dev/null || status=$?
    if [ "$status" != 2 ] || [ -e "$jail/tmp/mark" ]; then
      echo "FAIL: --inside ran from a chroot ($how; exit $status)"
      failed=1
    fi
    # Only what was made here: never anything through a mount left behind.
    rm -f "$jail/tmp/in-namespace" "$jail/tmp/ca.pem" "$jail/tmp/mark"
    for d in bin lib lib32 lib64 libx32 sbin; do
      if [ -L "$jail/$d" ]; then rm -f "$jail/$d"; fi
    done
    rmdir "$jail/usr" "$jail/etc" "$jail/proc" "$jail/dev" "$jail/tmp" "$jail" 2>/dev/null || :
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
