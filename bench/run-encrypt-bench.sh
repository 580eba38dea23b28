#!/usr/bin/env bash
# run-encrypt-bench.sh BUILD_DIR [SIZE_MIB]
# Encrypts a file of SIZE_MIB MiB (default 1024) of random bytes for one
# recipient (a throwaway RSA 2048 certificate) with streaming file encryption,
# and times `openssl enc -aes-128-cbc -a` over the same file in the same run.
# Reports both times, their ratio (target: at most 1.5) and the peak resident
# memory of the encryption (must stay below 64 MiB whatever the size; the
# script fails otherwise).
set -euo pipefail
BUILD=${1:?usage: run-encrypt-bench.sh BUILD_DIR [SIZE_MIB]}
SIZE_MIB=${2:-1024}
BIN="$BUILD/bench/bench_encrypt_file"
[ -x "$BIN" ] || { echo "missing $BIN (configure with -DTESSARK_BENCH=ON)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tessark-enc-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
DATA="$WORK/data.bin"
export OPENSSL_CONF=/dev/null

echo "== making ${SIZE_MIB} MiB of data and a recipient certificate"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$DATA"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/r.key" -subj "/CN=Bench Recipient" -days 2 \
  -out "$WORK/r.pem" 2>/dev/null
sync

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The machine may be shared: each side runs twice, alternately, and the
# faster run of each counts.
ref=""; e=""; rss=0
for round in 1 2; do
  echo "== round $round: openssl enc -aes-128-cbc -a over the same file"
  t0=$(now)
  openssl enc -aes-128-cbc -a -K 000102030405060708090a0b0c0d0e0f -iv 0f0e0d0c0b0a09080706050403020100 \
    -in "$DATA" -out "$WORK/ref.b64"
  t1=$(now)
  r=$(secs "$t0" "$t1")
  echo "reference_seconds=$r"
  rm -f "$WORK/ref.b64"
  sync
  echo "== round $round: streaming file encryption"
  "$BIN" "$DATA" "$WORK/enc.xml" "$WORK/r.pem" | tee "$WORK/enc.txt"
  echo "document bytes: $(stat -c %s "$WORK/enc.xml")"
  this=$(sed -n 's/^encrypt_seconds=//p' "$WORK/enc.txt")
  this_rss=$(sed -n 's/^encrypt_peak_rss_KiB=//p' "$WORK/enc.txt")
  rm -f "$WORK/enc.xml"
  sync
  ref=$(awk -v a="$ref" -v b="$r" 'BEGIN { print (a == "" || b < a) ? b : a }')
  e=$(awk -v a="$e" -v b="$this" 'BEGIN { print (a == "" || b < a) ? b : a }')
  [ "$this_rss" -gt "$rss" ] && rss=$this_rss
done
echo "best reference_seconds=$ref encrypt_seconds=$e"
awk -v e="$e" -v r="$ref" 'BEGIN { printf "ratio_encrypt_to_reference=%.2f (target 1.50)\n", e / r }'
echo "encrypt_peak_rss_KiB=$rss (limit 65536)"
if [ "$rss" -ge $((64 * 1024)) ]; then echo "PEAK RSS ${rss} KiB IS NOT BELOW 64 MiB"; exit 1; fi
