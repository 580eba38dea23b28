#!/usr/bin/env bash
# Checks that a shared library exports exactly what the public headers
# declare with TESSARK_API: every declared name is defined, nothing else is:
# no C++ (mangled) symbol, no weak or unique symbol, no stray C name.
#
#   check-exports.sh LIBRARY INCLUDE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$1; incdir=$2
declared=$(mktemp); exported=$(mktemp); table=$(mktemp)
trap 'rm -f "$declared" "$exported" "$table"' EXIT
"$here/public-names.sh" "$incdir" > "$declared"
# Every defined dynamic symbol with its type; the version node of a
# versioned name ("name@@NODE") is dropped.
nm -D --defined-only "$lib" | awk 'NF >= 3 {print $2, $3}' | sed 's/@.*//' > "$table"
awk '{print $2}' "$table" | LC_ALL=C sort -u > "$exported"
status=0
report() { echo "$1:"; echo "$2" | sed 's/^/  /'; status=1; }
missing=$(LC_ALL=C comm -23 "$declared" "$exported")
extra=$(LC_ALL=C comm -13 "$declared" "$exported")
mangled=$(awk '$2 ~ /^_Z/ {print $2}' "$table" | c++filt)
weak=$(awk '$1 ~ /^[wWvV]$/ {print $1, $2}' "$table")
unique=$(awk '$1 == "u" {print $2}' "$table")
[ -z "$missing" ] || report "declared but not exported" "$missing"
[ -z "$extra" ] || report "exported but not declared" "$extra"
[ -z "$mangled" ] || report "C++ symbols exported" "$mangled"
[ -z "$weak" ] || report "weak symbols exported" "$weak"
[ -z "$unique" ] || report "unique symbols exported" "$unique"
echo "$(wc -l < "$declared") declared, $(wc -l < "$exported") exported"
exit $status
