#!/bin/sh
# Makes the TLS material of the loopback test server into $1 (the build tree):
# a test CA, a server certificate for 127.0.0.1 signed by it, and a second,
# self-signed certificate that nothing trusts. No key ever enters the sources.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
umask 077
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -sha256 -days 3650 -subj "/CN=Nimbrel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem

key server.key
openssl req -new -key server.key -subj "/CN=127.0.0.1" -out server.csr
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null

key untrusted.key
openssl req -x509 -new -key untrusted.key -sha256 -days 3650 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -out untrusted.pem

rm -f server.csr server.ext ca.srl
chmod 644 ca.pem server.pem untrusted.pem
