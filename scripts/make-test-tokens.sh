#!/usr/bin/env bash
# make-test-tokens.sh PKI_DIR OUTDIR
#
# Provisions the SoftHSM2 tokens that the smart-card tests use: wipes OUTDIR
# and creates it afresh. Run once per test run after the test PKI is made
# (the CTest fixture "make_test_tokens"); the tests find the directory through
# TESSARK_TEST_TOKENS and the driver's configuration through SOFTHSM2_CONF.
#
# Tokens are made with `softhsm2-util --init-token`; keys and certificates of
# the test PKI are imported with `pkcs11-tool` (opensc). The driver is
# Debian's libsofthsm2.so; its path is written to module.txt.
#
# User PIN of every token: "pin-97531" (also in pin.txt); SO PIN "12345678".
#
# Files:
#   softhsm2.conf     the driver's configuration (token directory tokens/)
#   module.txt        the path of libsofthsm2.so
#   pin.txt           the user PIN
#   tokens/           the token store
#
# Tokens, by label (each key is a private key with CKA_ID as given, its
# public key and its certificate with the same CKA_ID):
#   signer1024        signer1024 key and certificate, ID 01
#   signer2048        signer2048, ID 01
#   signer4096        signer4096, ID 01
#   twokeys           signer1024 (ID 11) and signer2048 (ID 22)
#   keynocert         signer1024 key alone (ID 0a, no certificate with that
#                     ID) and signer2048 key and certificate (ID 0b)
#   longid            signer2048 with a 32-byte ID (00 01 02 ... 1f)
#   empty             no objects
#   wrongpin          signer1024, ID 01: for the tests of refused PINs (a
#                     refused login changes the token's state)
#   expired           the expired signer (valid 2000 to 2001 only), ID 01
# SoftHSM2 adds one uninitialised token after the last initialised one.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PKI_DIR OUTDIR" >&2
  exit 2
fi
PKI=$(cd "$1" && pwd)
mkdir -p "$2"
OUT=$(cd "$2" && pwd)
PIN=pin-97531
SOPIN=12345678

module=""
for m in /usr/lib/softhsm/libsofthsm2.so \
         "/usr/lib/$(uname -m)-linux-gnu/softhsm/libsofthsm2.so" \
         /usr/lib64/softhsm/libsofthsm2.so \
         /usr/local/lib/softhsm/libsofthsm2.so; do
  if [ -f "$m" ]; then module=$m; break; fi
done
if [ -z "$module" ]; then
  echo "libsofthsm2.so not found: install the Debian package softhsm2" >&2
  exit 1
fi
command -v softhsm2-util >/dev/null || { echo "softhsm2-util not found (package softhsm2)" >&2; exit 1; }
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool not found (package opensc)" >&2; exit 1; }

rm -rf "$OUT/tokens" "$OUT/work"
mkdir -p "$OUT/tokens" "$OUT/work"
cat > "$OUT/softhsm2.conf" <<EOF
directories.tokendir = $OUT/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
slots.mechanisms = ALL
library.reset_on_fork = false
EOF
export SOFTHSM2_CONF=$OUT/softhsm2.conf
echo "$module" > "$OUT/module.txt"
echo "$PIN" > "$OUT/pin.txt"

p11() {  # token-label, pkcs11-tool arguments...
  local label=$1; shift
  pkcs11-tool --module "$module" --token-label "$label" --login --pin "$PIN" "$@" >/dev/null 2>"$OUT/work/p11.err" || {
    cat "$OUT/work/p11.err" >&2
    exit 1
  }
}

# import LABEL SIGNER HEX-ID [cert]: the signer's private and public key
# (and, with "cert", its certificate) under the given CKA_ID.
import() {
  local label=$1 signer=$2 id=$3 withCert=${4:-cert}
  openssl pkey -in "$PKI/$signer.key" -outform DER -out "$OUT/work/$signer.key.der"
  openssl pkey -in "$PKI/$signer.key" -pubout -outform DER -out "$OUT/work/$signer.pub.der"
  p11 "$label" --write-object "$OUT/work/$signer.key.der" --type privkey --id "$id" --label "$signer" \
    --usage-sign --usage-decrypt
  p11 "$label" --write-object "$OUT/work/$signer.pub.der" --type pubkey --id "$id" --label "$signer"
  if [ "$withCert" = cert ]; then
    p11 "$label" --write-object "$PKI/$signer.der" --type cert --id "$id" --label "$signer"
  fi
}

token() {  # LABEL
  softhsm2-util --init-token --free --label "$1" --so-pin "$SOPIN" --pin "$PIN" >/dev/null
}

token signer1024; import signer1024 signer1024 01
token signer2048; import signer2048 signer2048 01
token signer4096; import signer4096 signer4096 01
token twokeys;    import twokeys signer1024 11; import twokeys signer2048 22
token keynocert;  import keynocert signer1024 0a nocert; import keynocert signer2048 0b
token longid;     import longid signer2048 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
token empty
token wrongpin;   import wrongpin signer1024 01
token expired;    import expired expired 01

rm -rf "$OUT/work"
echo "test tokens ready in $OUT"
