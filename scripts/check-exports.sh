#!/usr/bin/env bash
# Checks that a shared library exports exactly what the public headers
# declare with TESSARK_API: every declared name is defined, nothing else is.
set -euo pipefail
lib=$1; incdir=$2
declared=$(mktemp); exported=$(mktemp)
trap 'rm -f "$declared" "$exported"' EXIT
# The declared name is the identifier just before the first "(" or "[" of a
# TESSARK_API declaration (declarations may span several lines).
grep -hv "^#define" "$incdir"/*.h | tr '\n' ' ' | grep -o 'TESSARK_API[^;{]*' \
  | sed -E 's/TESSARK_API//; s/\(\*[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)\).*/\1(/; s/[[(].*//; s/[[:space:]]+$//; s/.*[^A-Za-z0-9_]//' \
  | sort -u > "$declared"
nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sed 's/@.*//' | sort -u > "$exported"
status=0
missing=$(comm -23 "$declared" "$exported")
extra=$(comm -13 "$declared" "$exported")
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "exported but not declared:"; echo "$extra"; status=1; fi
echo "$(wc -l < "$declared") declared, $(wc -l < "$exported") exported"
exit $status
