#!/usr/bin/env bash
# run-bench.sh BUILD_DIR [SIZE_MIB]
# Writes a container holding a data file of SIZE_MIB MiB (default 1024) of
# random bytes, embedded in Base64, and reports the throughput and the peak
# resident memory of the write, next to the time of `base64 -w 64 FILE |
# sha1sum` on the same file (the encoding and digest work done by hand).
# Peak memory must not grow with the file: the body is streamed.
set -euo pipefail
BUILD=${1:?usage: run-bench.sh BUILD_DIR [SIZE_MIB]}
SIZE_MIB=${2:-1024}
BIN="$BUILD/bench/bench_write_container"
[ -x "$BIN" ] || { echo "missing $BIN (configure with -DTESSARK_BENCH=ON)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tessark-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
DATA="$WORK/data.bin"
OUT="$WORK/container.xml"

echo "== making ${SIZE_MIB} MiB of data"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$DATA"
sync

now() { date +%s.%N; }

echo "== writing the container"
"$BIN" "$DATA" "$OUT" | tee "$WORK/bench.txt"
write_s=$(sed -n 's/^write_seconds=//p' "$WORK/bench.txt")
rss=$(sed -n 's/^peak_rss_KiB=//p' "$WORK/bench.txt")
echo "container bytes: $(stat -c %s "$OUT")"

echo "== base64 -w 64 | sha1sum on the same file"
t0=$(now)
base64 -w 64 "$DATA" | sha1sum > /dev/null
t1=$(now)
ref_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
printf 'reference_seconds=%.3f\n' "$ref_s"

# A small file for comparison of the peak memory: it must stay the same.
head -c $((8 * 1024 * 1024)) /dev/urandom > "$WORK/small.bin"
small_rss=$("$BIN" "$WORK/small.bin" "$WORK/small.xml" | sed -n 's/^peak_rss_KiB=//p')

awk -v w="$write_s" -v r="$ref_s" 'BEGIN { printf "ratio_write_to_reference=%.2f\n", w / r }'
echo "peak_rss_KiB ${SIZE_MIB}MiB=$rss 8MiB=$small_rss"

# Reading and extracting a container of the same size.
"$(dirname "$0")/run-read-bench.sh" "$BUILD" "$SIZE_MIB"

# Streaming encryption of a file of the same size.
"$(dirname "$0")/run-encrypt-bench.sh" "$BUILD" "$SIZE_MIB"
