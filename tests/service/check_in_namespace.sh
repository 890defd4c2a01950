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
if "$script" true 2>/dev/null && [ -z "${NIMBREL_TEST_CA:-}" ]; then
  echo "FAIL: ran without a CA"
  failed=1
fi
exit $failed
