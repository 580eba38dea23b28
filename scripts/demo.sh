#!/usr/bin/env bash
# The end-to-end demonstration of the library through the tessark program:
# a demo PKI, a local OCSP responder, a "1.3" container of two documents,
# signed with a 2048-bit PEM key, confirmed, written, read back, verified,
# and its documents extracted and compared with the originals.
#
# usage: scripts/demo.sh [PATH-OF-TESSARK]
set -uo pipefail
TESSARK=${1:-tessark}
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/tessark-demo.XXXXXX)
RESPONDER_PID=

cleanup() {
  if [ -n "$RESPONDER_PID" ] && kill -0 "$RESPONDER_PID" 2>/dev/null; then
    kill "$RESPONDER_PID" 2>/dev/null
    wait "$RESPONDER_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

STEP=0
step() {  # title command...
  local title=$1; shift
  STEP=$((STEP + 1))
  printf '\n== %d. %s\n' "$STEP" "$title"
  if "$@"; then
    printf -- '-> ok\n'
  else
    printf -- '-> FAILED (step %d: %s)\n' "$STEP" "$title"
    exit 1
  fi
}

port_is_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! port_is_open "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

PKI=$WORK/pki
DOCS=$WORK/docs
OUT=$WORK/out
C=$WORK/demo.tsrk
mkdir -p "$DOCS" "$OUT"

make_pki() { "$HERE/make-test-pki.sh" "$PKI" && ls "$PKI"/{rootca,interca,ocsp,signer2048}.pem >/dev/null; }

start_responder() {
  PORT=$(free_port) || return 1
  openssl ocsp -index "$PKI/index.txt" -CA "$PKI/interca.pem" -rsigner "$PKI/ocsp.pem" -rkey "$PKI/ocsp.key" \
    -port "$PORT" -nmin 5 -ignore_err >"$WORK/ocsp.log" 2>&1 &
  RESPONDER_PID=$!
  # Ready once it says so (a probing connection would hold up the
  # single-connection responder).
  for _ in $(seq 1 50); do
    if grep -q "waiting for OCSP client connections" "$WORK/ocsp.log" 2>/dev/null; then
      URL="http://127.0.0.1:$PORT/"
      echo "openssl ocsp (pid $RESPONDER_PID) answers at $URL"
      return 0
    fi
    kill -0 "$RESPONDER_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$WORK/ocsp.log"
  return 1
}

make_documents() {
  printf 'Contract\n\nThe parties agree on everything written here.\n' >"$DOCS/contract.txt"
  printf '<?xml version="1.0"?>\n<annex><item n="1">Deliveries: weekly</item></annex>\n' >"$DOCS/annex.xml"
  ls -l "$DOCS"
}

TRUST=(--ca "$PKI/rootca.pem" --ca "$PKI/interca.pem" --responder "$PKI/ocsp.pem")

extract_and_compare() {
  "$TESSARK" extract "$C" D0 -o "$OUT/contract.txt" &&
    "$TESSARK" extract "$C" D1 -o "$OUT/annex.xml" &&
    cmp "$DOCS/contract.txt" "$OUT/contract.txt" && echo "contract.txt: identical" &&
    cmp "$DOCS/annex.xml" "$OUT/annex.xml" && echo "annex.xml: identical"
}

stop_responder() {
  kill "$RESPONDER_PID" && wait "$RESPONDER_PID" 2>/dev/null
  RESPONDER_PID=
  return 0
}

step "library" "$TESSARK" version
step "demo PKI (root CA, intermediate CA, signer, OCSP responder)" make_pki
step "local OCSP responder on 127.0.0.1" start_responder
step "two sample documents" make_documents
step "create a TESSARK-XML 1.3 container" "$TESSARK" create --version 1.3 -o "$C" "$DOCS/contract.txt" "$DOCS/annex.xml"
step "sign it with a 2048-bit PEM key" "$TESSARK" sign "$C" --key "$PKI/signer2048.key" --cert "$PKI/signer2048.pem" \
  --pass test1234 --role Demo --city Riverton --country XX
step "obtain the OCSP confirmation and write it into the container" \
  "$TESSARK" notarize "$C" --url "$URL" "${TRUST[@]}"
step "read the container back" "$TESSARK" list "$C"
step "verify signatures and confirmations" "$TESSARK" verify "$C" "${TRUST[@]}"
step "extract the documents and compare them with the originals" extract_and_compare
step "ask the responder about the signer's certificate" \
  "$TESSARK" ocsp-check "$PKI/signer2048.pem" --issuer "$PKI/interca.pem" --url "$URL" --responder "$PKI/ocsp.pem"
step "stop the responder" stop_responder

echo
echo "demo finished: all steps succeeded"
