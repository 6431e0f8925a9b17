#!/bin/sh
# Makes the throw-away certificates of the tests in DIR: a CA that development builds trust, with a
# server certificate for localhost and 127.0.0.1, and a second, untrusted CA with an otherwise
# identical server certificate, which the client must refuse. The keys stay in the build tree.
#
#   make-test-ca.sh OPENSSL DIR
set -eu
openssl=$1
dir=$2
mkdir -p "$dir"
umask 077
work=$(mktemp -d "$dir/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# openssl chatters on success; its words matter only when it fails.
quiet() {
  "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
}

new_ca() {  # name common-name
  quiet "$openssl" req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/$1.key" -out "$work/$1.pem" -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

new_server() {  # ca name
  quiet "$openssl" req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/$2.key" -out "$work/$2.csr" -subj "/CN=localhost" \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext extendedKeyUsage=serverAuth \
    -addext basicConstraints=critical,CA:FALSE -addext keyUsage=critical,digitalSignature
  quiet "$openssl" x509 -req -in "$work/$2.csr" -CA "$work/$1.pem" -CAkey "$work/$1.key" \
    -days 3650 -copy_extensions copyall -out "$work/$2.pem"
}

new_ca ca "Kestrova test CA"
new_server ca server
new_ca untrusted-ca "Kestrova untrusted test CA"
new_server untrusted-ca untrusted-server

for f in ca.pem server.pem server.key untrusted-ca.pem untrusted-server.pem untrusted-server.key; do
  mv "$work/$f" "$dir/$f"
done
