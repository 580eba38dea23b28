#!/usr/bin/env bash
# The end-to-end demonstration of the library through the tessark program.
set -euo pipefail
TESSARK=${1:-tessark}
step() { printf '\n== %s\n' "$*"; }
step "library"
"$TESSARK" version
step "supported formats"
"$TESSARK" formats
echo
echo "demo finished: all steps succeeded"
