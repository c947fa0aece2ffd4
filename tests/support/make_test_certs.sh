#!/usr/bin/env bash
# Makes the certificates the TLS tests verify, fresh in DIR (GnuTLS's
# certtool; ECDSA P-256 keys, which take milliseconds):
#   ca.pem                the CA the servers' certificates are issued by
#   other-ca.pem          a CA that issued none of them
#   server.pem/.key       DNS localhost and IP 127.0.0.1
#   dns-only.pem/.key     DNS localhost alone
#   ip-only.pem/.key      IP 127.0.0.1 alone
#   cn-only.pem/.key      common name localhost and no alternative names
#   other-name.pem/.key   DNS elsewhere.example and IP 192.0.2.1
#   expired.pem/.key      as server.pem, valid 2020-01-01 to 2021-01-01
#   client-ca.pem         the CA of the client certificate
#   client.pem/.key       a client certificate (DNS workstation) issued by client-ca.pem
#   rogue-client.pem/.key the same, issued by other-ca.pem
# Keys are mode 0600.
#   make_test_certs.sh DIR
set -euo pipefail
dir=${1:?usage: make_test_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

key() { certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile "$1.key" 2>/dev/null; }

# $1 name, $2 issuer (empty: self-signed), template lines on standard input.
cert() {
  local name=$1 issuer=$2
  cat >"$name.tmpl"
  key "$name"
  if [ -z "$issuer" ]; then
    certtool --generate-self-signed --load-privkey "$name.key" --template "$name.tmpl" \
      --outfile "$name.pem" 2>/dev/null
  else
    certtool --generate-certificate --load-privkey "$name.key" --load-ca-certificate "$issuer.pem" \
      --load-ca-privkey "$issuer.key" --template "$name.tmpl" --outfile "$name.pem" 2>/dev/null
  fi
  rm -f "$name.tmpl"
  chmod 0644 "$name.pem"
}

for ca in ca other-ca client-ca; do
  printf 'cn = "varenta test %s"\nca\ncert_signing_key\nexpiration_days = 3650\n' "$ca" | cert "$ca" ""
done

server() { printf 'tls_www_server\nsigning_key\nencryption_key\n'; }
{ server; printf 'cn = "localhost"\ndns_name = "localhost"\nip_address = "127.0.0.1"\nexpiration_days = 365\n'; } |
  cert server ca
{ server; printf 'cn = "localhost"\ndns_name = "localhost"\nexpiration_days = 365\n'; } | cert dns-only ca
{ server; printf 'cn = "127.0.0.1"\nip_address = "127.0.0.1"\nexpiration_days = 365\n'; } | cert ip-only ca
{ server; printf 'cn = "localhost"\nexpiration_days = 365\n'; } | cert cn-only ca
{ server; printf 'cn = "elsewhere.example"\ndns_name = "elsewhere.example"\nip_address = "192.0.2.1"\nexpiration_days = 365\n'; } |
  cert other-name ca
{ server; printf 'cn = "localhost"\ndns_name = "localhost"\nip_address = "127.0.0.1"\n'
  printf 'activation_date = "2020-01-01 00:00:00"\nexpiration_date = "2021-01-01 00:00:00"\n'; } |
  cert expired ca
client() { printf 'tls_www_client\nsigning_key\ncn = "workstation"\ndns_name = "workstation"\nexpiration_days = 365\n'; }
client | cert client client-ca
client | cert rogue-client other-ca
