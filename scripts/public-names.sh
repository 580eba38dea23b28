#!/usr/bin/env bash
# Prints, one a line and sorted, the names that the public headers in
# INCLUDE_DIR declare with TESSARK_API: functions and exported data.
#
#   public-names.sh INCLUDE_DIR
#
# The declared name is the identifier just before the first "(" or "[" of a
# TESSARK_API declaration (declarations may span several lines; a function
# pointer's name is the one in "(*name)").
set -euo pipefail
incdir=$1
grep -hv "^#define" "$incdir"/*.h | tr '\n' ' ' | grep -o 'TESSARK_API[^;{]*' \
  | sed -E 's/TESSARK_API//; s/\(\*[[:space:]]*([A-Za-z_][A-Za-z0-9_]*)\).*/\1(/; s/[[(].*//; s/[[:space:]]+$//; s/.*[^A-Za-z0-9_]//' \
  | LC_ALL=C sort -u
