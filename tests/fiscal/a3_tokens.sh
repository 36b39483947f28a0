#!/usr/bin/env bash
# Builds the A3 cards of one test run in DIR: a test CA, the holders'
# certificates and keys, and SoftHSM2 tokens holding them, in a SoftHSM2
# configuration of DIR's own (SOFTHSM2_CONF=DIR/softhsm2.conf).
#   token A3TEST (PIN 1234): 01 expired, 02 valid without CNPJ, 03 CNPJ in
#   the alternative name ending sooner, 04 CNPJ in the subject ending later,
#   05 a certificate without any key object.
#   token A3OUTRO (PIN 4321): 06, the holder of the mutual-TLS tests.
set -euo pipefail
DIR=$1
SOFTHSM_MODULE=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$DIR/tokens"
cd "$DIR"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n' "$DIR" >softhsm2.conf
export SOFTHSM2_CONF=$DIR/softhsm2.conf

q() { "$@" >/dev/null 2>&1; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/C=BR/O=Teste/CN=AC TESTE" 2>/dev/null

leaf() {  # name days subject [extra -addext args...]
  local name=$1 days=$2 subj=$3; shift 3
  openssl req -new -utf8 -multivalue-rdn -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subj" "$@" 2>/dev/null
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8 | sed 's/^./8/')" \
    -days "$days" -copy_extensions copy -out "$name.pem" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
  openssl pkcs8 -topk8 -nocrypt -in "$name.key" -out "$name.p8"
}

# Expired: made with explicit dates, which openssl x509 cannot set.
openssl req -new -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/C=BR/CN=EXPIRADO LTDA:11111111000191" 2>/dev/null
/usr/bin/python3 - <<'PY'
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
ca_key = serialization.load_pem_private_key(open("ca.key", "rb").read(), None)
ca = x509.load_pem_x509_certificate(open("ca.pem", "rb").read())
csr = x509.load_pem_x509_csr(open("expired.csr", "rb").read())
now = datetime.datetime.utcnow()
cert = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(ca.subject).public_key(csr.public_key())
        .serial_number(0x00ff).not_valid_before(now - datetime.timedelta(days=800))
        .not_valid_after(now - datetime.timedelta(days=400)).sign(ca_key, hashes.SHA256()))
open("expired.pem", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
open("expired.der", "wb").write(cert.public_bytes(serialization.Encoding.DER))
PY
openssl pkcs8 -topk8 -nocrypt -in expired.key -out expired.p8

leaf nocnpj 300 "/C=BR/O=Teste/CN=FULANO 12345678901 REF 123456789012345"
leaf sooner 30 "/C=BR/O=ICP-Brasil/CN=EMPRESA TESTE\, LTDA:99999999000191" \
  -addext "subjectAltName=otherName:2.16.76.1.3.3;PRINTABLESTRING:12345678000195"
leaf later 400 "/C=BR/ST=SP/L=São Paulo/O=ICP-Brasil/OU=#Setor; <a>+UID=u1/CN=OUTRA \"EMPRESA\" :22222222000122 "
leaf nokey 300 "/C=BR/CN=SEM CHAVE:33333333000133"
leaf holder 300 "/C=BR/O=ICP-Brasil/CN=HOLDER TLS:44444444000144"
# The fake SEFAZ of the mutual-TLS tests (not on a token).
leaf server 300 "/CN=sefaz.test" -addext "subjectAltName=DNS:sefaz.test,IP:127.0.0.1"

q softhsm2-util --init-token --free --label A3TEST --pin 1234 --so-pin 5678
q softhsm2-util --init-token --free --label A3OUTRO --pin 4321 --so-pin 8765
put() {  # token pin id name [nokey]
  if [ "${5:-}" != nokey ]; then
    q softhsm2-util --import "$4.p8" --token "$1" --label "$4" --id "$3" --pin "$2"
  fi
  q pkcs11-tool --module "$SOFTHSM_MODULE" --token-label "$1" --login --pin "$2" --write-object "$4.der" --type cert --id "$3" --label "$4"
}
put A3TEST 1234 01 expired
put A3TEST 1234 02 nocnpj
put A3TEST 1234 03 sooner
put A3TEST 1234 04 later
put A3TEST 1234 05 nokey nokey
put A3OUTRO 4321 06 holder
for n in expired nocnpj sooner later nokey holder; do
  printf '%s %s\n' "$n" "$(openssl x509 -in $n.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')"
done >thumbprints.txt
