#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from its seed corpus. A finding stops the run with a non-zero
# status; keep the crashing input under tests/fuzz/regressions/TARGET/ (or
# the shared folder the target's source names) so that the ordinary test
# suite replays it.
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
  # The target's own folders and the shared ones its source names in a
  # "// Corpus: SHARED" line.
  dirs="$target $(sed -n -E 's@^// Corpus: ([a-z0-9_-]+).*@\1@p' "$ROOT/tests/fuzz/$name.cpp")"
  regressions=()
  for d in $dirs; do
    cp -n "$ROOT/tests/fuzz/corpus/$d/"* "$corpus/" 2>/dev/null || true
    if [ -d "$ROOT/tests/fuzz/regressions/$d" ]; then regressions+=("$ROOT/tests/fuzz/regressions/$d"); fi
  done
  echo "== $name for ${SECONDS_EACH}s"
  # Run in a scratch directory: whatever a target writes stays there.
  mkdir -p "$BUILD/scratch/$target"
  if ! (cd "$BUILD/scratch/$target" && exec env ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=1024 \
      -max_len=65536 -artifact_prefix="$BUILD/artifacts/$target/" "$corpus" \
      "${regressions[@]}") >"$BUILD/$name.log" 2>&1; then
    echo "   FINDING: see $BUILD/$name.log and $BUILD/artifacts/$target/"
    tail -n 30 "$BUILD/$name.log"
    status=1
  else
    grep -E '^#[0-9]+.*(DONE|pulse)' "$BUILD/$name.log" | tail -n 1 || true
    echo "   no finding"
  fi
done
exit $status
