#!/usr/bin/env bash
# Writes the manual page and the bash completion of the tessark program from
# its option tables: scripts/update-cli-docs.sh [BUILD-DIR] (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build}/tessark
"$bin" --dump-man > "$root/docs/tessark.1"
"$bin" --dump-completion > "$root/docs/tessark.bash-completion"
echo "wrote docs/tessark.1 and docs/tessark.bash-completion"
