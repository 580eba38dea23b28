#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from its seed corpus. A finding stops the run with a non-zero
# status; keep the crashing input under tests/fuzz/regressions/TARGET/ so
# that the ordinary test suite replays it.
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}
SECONDS_EACH=${FUZZ_SECONDS:-60}
BUILD=$ROOT/build-fuzz
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DTESSARK_FUZZ=ON -DTESSARK_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
status=0
for bin in "$BUILD"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); target=${name#fuzz_}
  corpus=$BUILD/corpus/$target
  mkdir -p "$corpus" "$BUILD/artifacts/$target"
  cp -n "$ROOT/tests/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
  echo "== $name for ${SECONDS_EACH}s"
  # Run in a scratch directory: whatever a target writes stays there.
  mkdir -p "$BUILD/scratch/$target"
  if ! (cd "$BUILD/scratch/$target" && exec env ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=1024 \
      -max_len=65536 -artifact_prefix="$BUILD/artifacts/$target/" "$corpus" \
      "$ROOT/tests/fuzz/regressions/$target") >"$BUILD/$name.log" 2>&1; then
    echo "   FINDING: see $BUILD/$name.log and $BUILD/artifacts/$target/"
    tail -n 30 "$BUILD/$name.log"
    status=1
  else
    grep -E '^#[0-9]+.*(DONE|pulse)' "$BUILD/$name.log" | tail -n 1 || true
    echo "   no finding"
  fi
done
exit $status
