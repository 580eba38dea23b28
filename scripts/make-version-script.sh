#!/usr/bin/env bash
# Writes the linker version script of libtessark.so: the names the public
# headers declare with TESSARK_API are global, every other symbol is local
# (no template instance or inline function of the C++ library leaks out).
#
#   make-version-script.sh INCLUDE_DIR OUTPUT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$2
names=$("$here/public-names.sh" "$1")
[ -n "$names" ] || { echo "no TESSARK_API declarations in $1" >&2; exit 1; }
tmp="$out.tmp.$$"
{
  echo "/* Generated from the public headers by scripts/make-version-script.sh. */"
  echo "{"
  echo "  global:"
  echo "$names" | sed 's/.*/    &;/'
  echo "  local:"
  echo "    *;"
  echo "};"
} > "$tmp"
# Unchanged content keeps the old file, so that nothing relinks for nothing.
if [ -f "$out" ] && cmp -s "$tmp" "$out"; then rm -f "$tmp"; else mv "$tmp" "$out"; fi
