#!/usr/bin/env bash
# run-read-bench.sh BUILD_DIR [SIZE_MIB]
# Makes a container holding a data file of SIZE_MIB MiB (default 1024) of
# random bytes in Base64, then reads it (with the SAX reader and with the
# pull reader) and extracts the data file decoded to a file, each in its own
# process. The pull reader's time is also given as a ratio to the SAX
# reader's, timed in the same run. Reports the time, the throughput, the peak
# resident memory (which must stay below 64 MiB whatever the size) and the
# ratio to `base64 -d | sha1sum` over the same Base64 text, timed in the same
# run. The extracted file must equal the data.
set -euo pipefail
BUILD=${1:?usage: run-read-bench.sh BUILD_DIR [SIZE_MIB]}
SIZE_MIB=${2:-1024}
WRITE="$BUILD/bench/bench_write_container"
READ="$BUILD/bench/bench_read_container"
for b in "$WRITE" "$READ"; do
  [ -x "$b" ] || { echo "missing $b (configure with -DTESSARK_BENCH=ON)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/tessark-read-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
DATA="$WORK/data.bin"
C="$WORK/container.xml"

echo "== making a container with ${SIZE_MIB} MiB of data"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$DATA"
"$WRITE" "$DATA" "$C" > /dev/null
echo "container bytes: $(stat -c %s "$C")"
base64 -w 64 "$DATA" > "$WORK/body.b64"
sync

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

echo "== base64 -d | sha1sum over the same Base64 text"
t0=$(now)
base64 -d "$WORK/body.b64" | sha1sum > /dev/null
t1=$(now)
ref=$(secs "$t0" "$t1")
echo "reference_seconds=$ref"
rm -f "$WORK/body.b64"

echo "== reading the container"
"$READ" read "$C" | tee "$WORK/read.txt"
echo "== reading the container with the pull reader"
"$READ" read-pull "$C" | tee "$WORK/pull.txt"
if [ "$(grep '^digest=' "$WORK/read.txt")" != "$(grep '^digest=' "$WORK/pull.txt")" ]; then
  echo "THE READERS DISAGREE ON THE DIGEST"; exit 1
fi
echo "== extracting the data file, decoded, to a file"
"$READ" extract "$C" D0 "$WORK/out.bin" | tee "$WORK/extract.txt"
cmp -s "$DATA" "$WORK/out.bin" && echo "extracted file equals the data" || { echo "EXTRACTED FILE DIFFERS"; exit 1; }

r=$(sed -n 's/^read_seconds=//p' "$WORK/read.txt")
e=$(sed -n 's/^extract_seconds=//p' "$WORK/extract.txt")
p=$(sed -n 's/^pull_read_seconds=//p' "$WORK/pull.txt")
rr=$(sed -n 's/^read_peak_rss_KiB=//p' "$WORK/read.txt")
pr=$(sed -n 's/^pull_read_peak_rss_KiB=//p' "$WORK/pull.txt")
er=$(sed -n 's/^extract_peak_rss_KiB=//p' "$WORK/extract.txt")
awk -v r="$r" -v e="$e" -v p="$p" -v ref="$ref" 'BEGIN {
  printf "ratio_read_to_reference=%.2f\nratio_extract_to_reference=%.2f\n", r / ref, e / ref
  printf "ratio_pull_read_to_sax_read=%.2f\n", p / r }'
status=0
for v in "$rr" "$pr" "$er"; do
  if [ "$v" -ge $((64 * 1024)) ]; then echo "PEAK RSS ${v} KiB IS NOT BELOW 64 MiB"; status=1; fi
done
echo "peak_rss_KiB read=$rr pull_read=$pr extract=$er (limit 65536)"
exit $status
