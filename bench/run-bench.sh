#!/usr/bin/env bash
# run-bench.sh BUILD_DIR [SIZE_MIB]
#
# Measures the tessark program and the library against reference commands
# timed in the same run, and prints one line per row: the time, the
# reference's time, the ratio and its target, and the peak resident memory.
#
# Large data (SIZE_MIB MiB of random bytes, default 1024):
#   create    tessark create (Base64 content)   vs  base64 -w 64 FILE | sha1sum
#   list      tessark list (read and digest)    vs  openssl dgst -sha1 CONTAINER
#   list-pull tessark list --reader pull        vs  tessark list (the SAX reader), same output
#   extract   tessark extract (decoded)         vs  base64 -d BODY > FILE
#   encrypt   streaming file encryption         vs  openssl enc -aes-128-cbc -a FILE
#             (best of 2 alternating rounds; peak must stay below 64 MiB)
#   decrypt   streaming decryption of the encrypted document with a key file
#             vs  openssl enc -d -aes-128-cbc -a over its cipher value's text
#             (best of 2 alternating rounds; peak must stay below 64 MiB)
#   sign      tessark sign of that container    vs  cp CONTAINER
# Small signed and confirmed container, in one process:
#   verify-1  read from memory + verifySigDocCERT, microseconds per operation
#   verify-2  the same in 2 threads, each on its own copy: throughput / 1 thread
# Large or hostile inputs read with tessark list (costs must grow linearly;
# each series prints its growth, see below): data files, attributes (refused
# with 16), references, certificate references, EMBEDDED XML (peak < 64 MiB).
# Then, in one process, reading from memory and verifying a signature over
# 5 000 / 10 000 / 20 000 data files (the processor time of that alone,
# with its growth).
#
# A row that fails or runs out of time still prints, with what happened.
# Environment: BENCH_TIMEOUT (seconds per hostile-input row, default 60),
# BENCH_VERIFY_SECONDS (per verify row, default 5), BENCH_HOSTILE=0 to skip
# the hostile-input rows.
set -uo pipefail
BUILD=${1:?usage: run-bench.sh BUILD_DIR [SIZE_MIB]}
SIZE_MIB=${2:-1024}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
TESSARK="$BUILD/tessark"
VERIFY="$BUILD/bench/bench_verify_container"
VMANY="$BUILD/bench/bench_verify_many"
INPUTS="$BUILD/bench/bench_make_inputs"
ENCRYPT="$BUILD/bench/bench_encrypt_file"
DECRYPT="$BUILD/bench/bench_decrypt_file"
TIMEOUT=${BENCH_TIMEOUT:-60}
VSECS=${BENCH_VERIFY_SECONDS:-5}
for b in "$TESSARK" "$VERIFY" "$VMANY" "$INPUTS" "$ENCRYPT" "$DECRYPT"; do
  [ -x "$b" ] || { echo "missing $b (configure with -DTESSARK_BENCH=ON)" >&2; exit 1; }
done
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tessark-bench-XXXXXX)
RESPONDER_PID=
cleanup() {
  if [ -n "$RESPONDER_PID" ]; then kill "$RESPONDER_PID" 2>/dev/null; wait "$RESPONDER_PID" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
STATUS=0

# measure NAME CMD...: runs CMD, sets SECS (wall), CPU (user + system, with
# the children of a pipeline), RSS_KIB (peak, KiB) and OK.
measure() {
  local name=$1 user sys; shift
  OK=1
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time.txt" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" || OK=0
  read -r SECS RSS_KIB user sys < <(tail -n 1 "$WORK/time.txt")
  CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }
meets() { awk -v r="$1" -v t="$2" -v op="$3" 'BEGIN { if (op == "<=" ? r <= t : r >= t) print "ok"; else print "MISSED" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# row NAME SECS REF_SECS REF_NAME TARGET RSS_KIB CPU REF_CPU: the verdict is
# on the wall-clock ratio; the CPU-time ratio is shown next to it (it says
# more when other work shares the machine).
row() {
  local r verdict
  r=$(ratio "$2" "$3")
  verdict=$(meets "$r" "$5" "<=")
  [ "$verdict" = ok ] || STATUS=1
  printf '%-10s %8.2f s  %-30s %8.2f s  ratio %5s  target <= %-4s %-6s  cpu ratio %5s  peak %s\n' \
    "$1" "$2" "$4" "$3" "$r" "$5" "$verdict" "$(ratio "$7" "$8")" "$(mib "$6")"
}
failed() {  # NAME what
  STATUS=1
  printf '%-10s FAILED: %s\n' "$1" "$2"
}

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); data ${SIZE_MIB} MiB"

# ---- set-up: test PKI, OCSP responder, the small signed and confirmed container
PKI="$WORK/pki"
"$ROOT/scripts/make-test-pki.sh" "$PKI" >"$WORK/pki.log" 2>&1 || { cat "$WORK/pki.log"; exit 1; }
port_is_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 40000))
  if ! port_is_open "$p"; then PORT=$p; break; fi
done
openssl ocsp -index "$PKI/index.txt" -CA "$PKI/interca.pem" -rsigner "$PKI/ocsp.pem" -rkey "$PKI/ocsp.key" \
  -port "$PORT" -nmin 5 -ignore_err >"$WORK/ocsp.log" 2>&1 &
RESPONDER_PID=$!
for _ in $(seq 1 50); do
  grep -q "waiting for OCSP client connections" "$WORK/ocsp.log" 2>/dev/null && break
  sleep 0.1
done
TRUST=(--ca "$PKI/rootca.pem" --ca "$PKI/interca.pem" --responder "$PKI/ocsp.pem")
SIGN=(--key "$PKI/signer2048.key" --cert "$PKI/signer2048.pem" --pass test1234)
SMALL="$WORK/small.tsrk"
head -c 5000 /dev/urandom > "$WORK/small.bin"
if "$TESSARK" create -o "$SMALL" "$WORK/small.bin" >/dev/null &&
   "$TESSARK" sign "$SMALL" "${SIGN[@]}" >/dev/null &&
   "$TESSARK" notarize "$SMALL" --url "http://127.0.0.1:$PORT/" "${TRUST[@]}" >/dev/null &&
   "$TESSARK" verify "$SMALL" "${TRUST[@]}" >/dev/null; then
  SMALL_OK=1
else
  SMALL_OK=0
fi
kill "$RESPONDER_PID" 2>/dev/null; wait "$RESPONDER_PID" 2>/dev/null; RESPONDER_PID=

# ---- large data
DATA="$WORK/data.bin"
C="$WORK/container.tsrk"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$DATA"
base64 -w 64 "$DATA" > "$WORK/body.b64"
sync
echo "== rows (time, reference, ratio, peak resident memory of the tessark process)"

measure create-ref bash -c "base64 -w 64 '$DATA' | sha1sum"; REF=$SECS; REFCPU=$CPU
measure create "$TESSARK" create -o "$C" "$DATA"
if [ "$OK" = 1 ]; then row create "$SECS" "$REF" "base64 -w 64 | sha1sum" 1.3 "$RSS_KIB" "$CPU" "$REFCPU"
else failed create "$(head -c 300 "$WORK/create.err")"; fi

measure list-ref openssl dgst -sha1 "$C"; REF=$SECS; REFCPU=$CPU
measure list "$TESSARK" list "$C"
if [ "$OK" = 1 ]; then row list "$SECS" "$REF" "openssl dgst -sha1 CONTAINER" 1.5 "$RSS_KIB" "$CPU" "$REFCPU"
else failed list "$(head -c 300 "$WORK/list.err")"; fi

# The pull reader on the same container, as a ratio to the SAX reader's
# time; both must list the same.
if [ "$OK" = 1 ]; then
  SAX_SECS=$SECS; SAX_CPU=$CPU
  measure list-pull "$TESSARK" list --reader pull "$C"
  if [ "$OK" = 1 ] && cmp -s "$WORK/list.out" "$WORK/list-pull.out"; then
    printf '%-10s %8.2f s  %-30s %8.2f s  ratio %5s  target  -   %-6s  cpu ratio %5s  peak %s\n' \
      list-pull "$SECS" "tessark list (SAX reader)" "$SAX_SECS" "$(ratio "$SECS" "$SAX_SECS")" "" \
      "$(ratio "$CPU" "$SAX_CPU")" "$(mib "$RSS_KIB")"
  else failed list-pull "$(head -c 300 "$WORK/list-pull.err") (or the readers list differently)"; fi
fi

measure extract-ref bash -c "base64 -d '$WORK/body.b64' > '$WORK/ref.bin'"; REF=$SECS; REFCPU=$CPU
rm -f "$WORK/ref.bin" "$WORK/body.b64"
measure extract "$TESSARK" extract "$C" D0 -o "$WORK/out.bin"
if [ "$OK" = 1 ] && cmp -s "$DATA" "$WORK/out.bin"; then
  row extract "$SECS" "$REF" "base64 -d BODY > FILE" 0.6 "$RSS_KIB" "$CPU" "$REFCPU"
else failed extract "$(head -c 300 "$WORK/extract.err") (or the extracted file differs)"; fi
rm -f "$WORK/out.bin"

# Streaming file encryption for one recipient (a throwaway RSA 2048
# certificate). The machine may be shared: each side runs twice, alternately,
# and the faster run of each counts; the peak is the larger one.
if OPENSSL_CONF=/dev/null openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/r.key" \
     -subj "/CN=Bench Recipient" -days 2 -out "$WORK/r.pem" >/dev/null 2>&1; then
  EREF=; EREFCPU=; ESECS=; ECPU=; ERSS=0; EOK=1
  for _ in 1 2; do
    measure encrypt-ref openssl enc -aes-128-cbc -a -K 000102030405060708090a0b0c0d0e0f \
      -iv 0f0e0d0c0b0a09080706050403020100 -in "$DATA" -out "$WORK/ref.b64"
    rm -f "$WORK/ref.b64"
    if [ -z "$EREF" ] || awk -v a="$SECS" -v b="$EREF" 'BEGIN { exit !(a < b) }'; then EREF=$SECS; EREFCPU=$CPU; fi
    measure encrypt "$ENCRYPT" "$DATA" "$WORK/enc.xml" "$WORK/r.pem"
    rm -f "$WORK/enc.xml"
    [ "$OK" = 1 ] || { EOK=0; break; }
    if [ -z "$ESECS" ] || awk -v a="$SECS" -v b="$ESECS" 'BEGIN { exit !(a < b) }'; then ESECS=$SECS; ECPU=$CPU; fi
    [ "$RSS_KIB" -gt "$ERSS" ] && ERSS=$RSS_KIB
  done
  if [ "$EOK" = 1 ]; then
    row encrypt "$ESECS" "$EREF" "openssl enc -aes-128-cbc -a" 1.5 "$ERSS" "$ECPU" "$EREFCPU"
    if [ "$ERSS" -ge $((64 * 1024)) ]; then STATUS=1; echo "encrypt    PEAK $(mib "$ERSS") IS NOT BELOW 64 MiB"; fi
  else failed encrypt "$(head -c 300 "$WORK/encrypt.err")"; fi
else
  failed encrypt "could not make the recipient certificate"
fi

# ---- streaming decryption
# The document encrypted for the throwaway recipient, decrypted with its
# key file; the reference deciphers the same cipher text (the cipher
# value's Base64 lines, cut out of the document) with openssl. Best of 2
# alternating rounds each; the peak is the larger one.
if [ -s "$WORK/r.key" ] && "$ENCRYPT" "$DATA" "$WORK/dec.xml" "$WORK/r.pem" >/dev/null 2>"$WORK/dec-prep.err" &&
   sed -n -e '/<\/tenc:EncryptedKey><\/ds:KeyInfo><tenc:CipherData><tenc:CipherValue>/,/^<\/tenc:CipherValue>/{
       s/^.*<tenc:CipherValue>//; /^<\/tenc:CipherValue>/d; p; }' "$WORK/dec.xml" > "$WORK/dec.b64"; then
  DREF=; DREFCPU=; DSECS=; DCPU=; DRSS=0; DOK=1
  for _ in 1 2; do
    measure decrypt-ref openssl enc -d -aes-128-cbc -a -nopad -K 000102030405060708090a0b0c0d0e0f \
      -iv 0f0e0d0c0b0a09080706050403020100 -in "$WORK/dec.b64" -out "$WORK/ref.bin"
    rm -f "$WORK/ref.bin"
    [ "$OK" = 1 ] || { DOK=0; echo "decrypt-ref $(head -c 300 "$WORK/decrypt-ref.err")" > "$WORK/decrypt.err"; break; }
    if [ -z "$DREF" ] || awk -v a="$SECS" -v b="$DREF" 'BEGIN { exit !(a < b) }'; then DREF=$SECS; DREFCPU=$CPU; fi
    measure decrypt "$DECRYPT" "$WORK/dec.xml" "$WORK/dec.bin" "$WORK/r.key" "$WORK/r.pem"
    [ "$OK" = 1 ] && cmp -s "$DATA" "$WORK/dec.bin" || { DOK=0; break; }
    rm -f "$WORK/dec.bin"
    if [ -z "$DSECS" ] || awk -v a="$SECS" -v b="$DSECS" 'BEGIN { exit !(a < b) }'; then DSECS=$SECS; DCPU=$CPU; fi
    [ "$RSS_KIB" -gt "$DRSS" ] && DRSS=$RSS_KIB
  done
  if [ "$DOK" = 1 ]; then
    row decrypt "$DSECS" "$DREF" "openssl enc -d -aes-128-cbc -a" 1.5 "$DRSS" "$DCPU" "$DREFCPU"
    if [ "$DRSS" -ge $((64 * 1024)) ]; then STATUS=1; echo "decrypt    PEAK $(mib "$DRSS") IS NOT BELOW 64 MiB"; fi
  else failed decrypt "$(head -c 300 "$WORK/decrypt.err") (or the decrypted file differs)"; fi
else
  failed decrypt "could not encrypt the document: $(head -c 300 "$WORK/dec-prep.err")"
fi
rm -f "$WORK/dec.xml" "$WORK/dec.b64" "$WORK/dec.bin"
rm -f "$DATA"

# Both write a container as large as the one read: each starts with no
# dirty pages left by the rows before it.
sync
measure sign-ref cp "$C" "$WORK/copy.tsrk"; REF=$SECS; REFCPU=$CPU
rm -f "$WORK/copy.tsrk"
sync
measure sign "$TESSARK" sign "$C" "${SIGN[@]}" -o "$WORK/signed.tsrk"
if [ "$OK" = 1 ]; then row sign "$SECS" "$REF" "cp CONTAINER" 1.5 "$RSS_KIB" "$CPU" "$REFCPU"
else failed sign "$(head -c 300 "$WORK/sign.err")"; fi
rm -f "$WORK/signed.tsrk" "$C"

# ---- small container, in-process verification
if [ "$SMALL_OK" = 1 ]; then
  V=("$VERIFY" "$SMALL" "$PKI/interca.pem" "$PKI/rootca.pem" "$PKI/ocsp.pem" "$VSECS")
  measure verify-1 "${V[@]}" 1
  if [ "$OK" = 1 ]; then
    us1=$(sed -n 's/^us_per_op=//p' "$WORK/verify-1.out")
    ops1=$(sed -n 's/^ops_per_second=//p' "$WORK/verify-1.out")
    r=$(ratio "$us1" 400)
    v=$(meets "$us1" 400 "<="); [ "$v" = ok ] || STATUS=1
    cpu1=$(sed -n 's/^cpu_us_per_op=//p' "$WORK/verify-1.out")
    printf '%-10s %8.1f us per read+verify of %s bytes  ratio to 400 us %5s  target <= 1    %-6s  cpu %s us  peak %s\n' \
      verify-1 "$us1" "$(stat -c %s "$SMALL")" "$r" "$v" "$cpu1" "$(mib "$RSS_KIB")"
    measure verify-2 "${V[@]}" 2
    if [ "$OK" = 1 ]; then
      ops2=$(sed -n 's/^ops_per_second=//p' "$WORK/verify-2.out")
      r=$(ratio "$ops2" "$ops1")
      v=$(meets "$r" 1.7 ">="); [ "$v" = ok ] || STATUS=1
      cpu2=$(sed -n 's/^cpu_us_per_op=//p' "$WORK/verify-2.out")
      # Processor time per operation with 2 threads against 1: near 1 when
      # the threads do not wait for each other (locks, shared caches), which
      # is what the throughput ratio shows on an otherwise idle machine.
      printf '%-10s %8.1f ops/s with 2 threads, %.1f with 1     throughput ratio %5s  target >= 1.7  %-6s  cpu %s us (x%s of 1 thread), load %s  peak %s\n' \
        verify-2 "$ops2" "$ops1" "$r" "$v" "$cpu2" "$(ratio "$cpu2" "$cpu1")" "$(cut -d' ' -f1 /proc/loadavg)" "$(mib "$RSS_KIB")"
    else failed verify-2 "$(head -c 300 "$WORK/verify-2.err")"; fi
  else failed verify-1 "$(head -c 300 "$WORK/verify-1.err")"; fi
else
  failed verify-1 "could not make the small signed and confirmed container"
fi

# ---- large or hostile inputs, read with tessark list
# Each series grows its input; a row after the first prints its growth: the
# ratio of CPU times (user + system, steadier than the wall clock on a
# shared machine) divided by the ratio of input sizes, 1.0 when the cost is
# linear (target <= 1.5, room for noise). A row that may be refused (the
# attributes) passes when the reader refuses it with error 16.
# hostile NAME NOTE INPUT UNITS [MAX_SECS] [MAX_PEAK_MIB] [REFUSE]: one line
# with the time (or the time-out), the growth and the peak.
H_UNITS=; H_CPU=
hostile() {
  local name=$1 note=$2 input=$3 units=$4 maxSecs=${5:-} maxPeak=${6:-} refuse=${7:-} status g="" verdict=ok
  measure "$name" timeout "$TIMEOUT" "$TESSARK" list "$input"
  status=$(tail -c 200 "$WORK/$name.err" | tr '\n' ' ')
  if [ "$OK" = 1 ] || { [ -n "$refuse" ] && grep -q "error 16" "$WORK/$name.err"; }; then
    if [ -n "$H_UNITS" ]; then
      g=$(awk -v c="$CPU" -v pc="$H_CPU" -v u="$units" -v pu="$H_UNITS" \
        'BEGIN { if (pc > 0.02) printf "%.2f", (c / pc) / (u / pu); else print "-" }')
      [ "$g" != "-" ] && [ "$(meets "$g" 1.5 "<=")" != ok ] && verdict=MISSED
    fi
    H_UNITS=$units; H_CPU=$CPU
    if [ -n "$maxSecs" ] && [ "$(meets "$CPU" "$maxSecs" "<=")" != ok ]; then verdict=MISSED; fi
    if [ -n "$maxPeak" ] && [ "$RSS_KIB" -ge $((maxPeak * 1024)) ]; then verdict=MISSED; fi
    [ "$verdict" = ok ] || STATUS=1
    if [ "$OK" = 1 ]; then what="$note ($(stat -c %s "$input") bytes)"; else what="$note: refused with 16"; fi
    printf '%-10s %8.2f s  %-52s cpu %6.2f s  growth %5s  %-6s  peak %s\n' "$name" "$SECS" "$what" "$CPU" \
      "${g:--}" "$verdict" "$(mib "$RSS_KIB")"
  elif awk -v s="$SECS" -v t="$TIMEOUT" 'BEGIN { exit !(s >= t) }'; then
    STATUS=1
    printf '%-10s > %6s s  %-52s TIMED OUT  peak %s\n' "$name" "$TIMEOUT" "$note" "$(mib "$RSS_KIB")"
  else
    STATUS=1
    printf '%-10s %8.2f s  %-52s FAILED: %s  peak %s\n' "$name" "$SECS" "$note" "$status" "$(mib "$RSS_KIB")"
  fi
  rm -f "$input"
}
series() { H_UNITS=; H_CPU=; }
if [ "${BENCH_HOSTILE:-1}" = 1 ]; then
  echo "== large or hostile inputs (tessark list; growth = cpu ratio / size ratio, linear = 1.0, target <= 1.5;"
  echo "   143 000 data files in under 5 s of cpu; EMBEDDED XML under 64 MiB; time-out ${TIMEOUT} s)"
  series
  for n in 10000 20000 40000 143000; do
    max=; [ "$n" = 143000 ] && max=5
    "$INPUTS" datafiles "$n" "$WORK/df.tsrk" && hostile "df-$n" "$n data files" "$WORK/df.tsrk" "$n" "$max"
  done
  series
  for n in 40000 160000 400000; do
    "$INPUTS" attributes "$n" "$WORK/att.tsrk" &&
      hostile "att-$n" "$n attributes on one element" "$WORK/att.tsrk" "$n" "" "" refuse
  done
  if [ "$SMALL_OK" = 1 ]; then
    series
    for n in 10000 20000; do
      "$INPUTS" references "$n" "$SMALL" "$WORK/refs.tsrk" &&
        hostile "refs-$n" "SignedInfo with $n references" "$WORK/refs.tsrk" "$n"
    done
    series
    for n in 2000 8000; do
      "$INPUTS" certrefs "$n" "$SMALL" "$WORK/certrefs.tsrk" &&
        hostile "cref-$n" "$n certificate references" "$WORK/certrefs.tsrk" "$n"
    done
  fi
  series
  for m in 25 100; do
    "$INPUTS" embedded "$m" "$WORK/emb.tsrk" || continue
    # Its extraction into a file: the body as the container holds it, in
    # memory that does not grow with it.
    measure "xml-x-${m}M" "$TESSARK" extract "$WORK/emb.tsrk" D0 -o "$WORK/emb.xml"
    if [ "$OK" = 1 ] && [ "$(stat -c %s "$WORK/emb.xml")" -gt $((m * 1024 * 1024)) ]; then
      v=ok; [ "$RSS_KIB" -lt $((64 * 1024)) ] || { v=MISSED; STATUS=1; }
      printf '%-10s %8.2f s  %-52s cpu %6.2f s  growth     -  %-6s  peak %s\n' "xml-x-${m}M" "$SECS" \
        "tessark extract of that body ($(stat -c %s "$WORK/emb.xml") bytes)" "$CPU" "$v" "$(mib "$RSS_KIB")"
    else failed "xml-x-${m}M" "$(head -c 300 "$WORK/xml-x-${m}M.err") (or the body is short)"; fi
    rm -f "$WORK/emb.xml"
    hostile "xml-${m}M" "EMBEDDED XML data file of $m MiB" "$WORK/emb.tsrk" "$m" "" 64
  done
  # A signature over many data files, read from memory and verified in one
  # process (the container is built in memory first; that is not timed):
  # growth of the processor time of the read and verification.
  series
  for n in 5000 10000 20000; do
    name="vfy-$n"
    measure "$name" timeout "$TIMEOUT" "$VMANY" "$n" "$PKI/signer2048.key" "$PKI/signer2048.pem" test1234 \
      "$PKI/interca.pem" 3
    if [ "$OK" = 1 ]; then
      secs=$(sed -n 's/^verify_seconds=//p' "$WORK/$name.out")
      cpu=$(sed -n 's/^verify_cpu_seconds=//p' "$WORK/$name.out")
      bytes=$(sed -n 's/^container_bytes=//p' "$WORK/$name.out")
      g=- verdict=ok
      if [ -n "$H_UNITS" ]; then
        g=$(awk -v c="$cpu" -v pc="$H_CPU" -v u="$n" -v pu="$H_UNITS" \
          'BEGIN { if (pc > 0.002) printf "%.2f", (c / pc) / (u / pu); else print "-" }')
        [ "$g" != "-" ] && [ "$(meets "$g" 1.5 "<=")" != ok ] && verdict=MISSED
      fi
      H_UNITS=$n; H_CPU=$cpu
      [ "$verdict" = ok ] || STATUS=1
      printf '%-10s %8.2f s  %-52s cpu %6.2f s  growth %5s  %-6s  peak %s\n' "$name" "$secs" \
        "read+verify, $n data files ($bytes bytes)" "$cpu" "$g" "$verdict" "$(mib "$RSS_KIB")"
    else failed "$name" "$(head -c 300 "$WORK/$name.err")"; fi
  done
fi
exit $STATUS
