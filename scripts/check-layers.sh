#!/usr/bin/env bash
# Checks that every layer of the library uses only the layers below it.
#
#   check-layers.sh SOURCE_DIR [STATIC_LIBRARY]
#
# The layers, lowest first (docs/CONVENTIONS.md says what each holds):
#   frame < cert < model < write < read < verify < ocsp < card < trust < enc
# Certificates sit below the model: the certificate utilities need nothing
# of the model but its record types, while the model fills certificate
# references and confirmations from certificates (serial numbers, names).
#
# 1. Includes: a file under libtessark/<layer>/ includes no header of a
#    higher layer. The layer of a header under libtessark/ is its folder
#    (libtessark/internal/ is the toolkit, usable by every layer, and counts
#    as frame); the layer of a public header is given in PUBLIC below.
#    A public header that declares functions a lower layer defines may be
#    included by their file when the include line says so with the comment
#    "// declares what this file defines" (the definitions need the
#    declarations to be exported); the symbol check keeps such a file honest.
# 2. Symbols (with STATIC_LIBRARY, the archive of the library's objects): no
#    object of a layer refers to a symbol that an object of a higher layer
#    defines. This catches calls that an include of a mixed public header
#    (one declaring functions of several layers) would let through.
set -euo pipefail
src=$1
lib=${2:-}

LAYERS="frame cert model write read verify ocsp card trust enc"
declare -A PUBLIC=(
  [TessarkExport.h]=frame [TessarkError.h]=frame [TessarkDebug.h]=frame [TessarkConfig.h]=frame
  [TessarkLib.h]=frame [TessarkMem.h]=frame [TessarkConvert.h]=frame
  [TessarkCert.h]=cert
  [TessarkObj.h]=model
  [TessarkGen.h]=write
  [TessarkSAXParser.h]=read [TessarkDfExtract.h]=read [TessarkStack.h]=read [TessarkParser.h]=read
  [TessarkVerify.h]=verify
  [TessarkOCSP.h]=ocsp
  [TessarkPKCS11.h]=card
  [TessarkEnc.h]=enc [TessarkEncGen.h]=enc [TessarkEncSAXParser.h]=enc
  [tessark.h]=enc
)

rank() {
  local i=0 l
  for l in $LAYERS; do
    if [ "$l" = "$1" ]; then echo $i; return; fi
    i=$((i + 1))
  done
  echo -1
}

status=0
fail() { echo "$1"; status=1; }

# Every folder of libtessark/ is a layer or the toolkit.
for d in "$src"/libtessark/*/; do
  name=$(basename "$d")
  [ "$name" = internal ] && continue
  [ "$(rank "$name")" -ge 0 ] || fail "libtessark/$name/: not a layer (known: $LAYERS)"
done
# Every public header has a layer.
for h in "$src"/include/tessark/*.h; do
  [ -n "${PUBLIC[$(basename "$h")]:-}" ] || fail "include/tessark/$(basename "$h"): no layer given in scripts/check-layers.sh"
done

# 1. Includes.
while IFS= read -r file; do
  rel=${file#"$src"/}
  layer=$(echo "$rel" | cut -d/ -f2)
  [ "$layer" = internal ] && layer=frame
  own=$(rank "$layer")
  [ "$own" -ge 0 ] || continue
  while IFS= read -r line; do
    num=${line%%:*}
    text=${line#*:}
    header=$(echo "$text" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/')
    case "$header" in
      tessark/*)
        hl=${PUBLIC[${header#tessark/}]:-}
        [ -n "$hl" ] || { fail "$rel:$num: $header has no layer"; continue; }
        if [ "$(rank "$hl")" -gt "$own" ]; then
          case "$text" in
            *"// declares what this file defines"*) ;;
            *) fail "$rel:$num: $layer includes $header ($hl)" ;;
          esac
        fi
        ;;
      internal/*) ;;
      */*)
        hl=${header%%/*}
        if [ -f "$src/libtessark/$header" ] && [ "$(rank "$hl")" -gt "$own" ]; then
          fail "$rel:$num: $layer includes $header ($hl)"
        fi
        ;;
    esac
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find "$src/libtessark" -name '*.cpp' -o -name '*.h' | sort)

# 2. Symbols.
if [ -n "$lib" ]; then
  map=$(mktemp)
  trap 'rm -f "$map"' EXIT
  # member object -> layer, from the source tree (module names are unique).
  find "$src/libtessark" -name '*.cpp' | sed -E 's@.*/libtessark/([^/]+)/(.*)$@\2.o \1@' | sort > "$map"
  dups=$(cut -d' ' -f1 "$map" | uniq -d)
  [ -z "$dups" ] || fail "module names must be unique across layers: $dups"
  found=$( { nm -A --defined-only "$lib"; echo "==REFS=="; nm -A -u "$lib"; } 2>/dev/null | awk -v layers="$LAYERS" -v map="$map" '
    BEGIN {
      n = split(layers, L, " "); for (i = 1; i <= n; i++) rank[L[i]] = i
      while ((getline line < map) > 0) { split(line, f, " "); layerOf[f[1]] = f[2] }
    }
    $0 == "==REFS==" { refs = 1; next }
    {
      k = split($1, a, ":"); member = a[k - 1]
      if (!(member in layerOf)) next
      if (!refs) {
        if ($2 ~ /^[TDBRVWu]$/) { defLayer[$3] = layerOf[member]; defObj[$3] = member }
      } else if ($2 == "U" && ($3 in defLayer)) {
        if (rank[defLayer[$3]] > rank[layerOf[member]])
          print layerOf[member] "/" member " uses " $3 " of " defLayer[$3] "/" defObj[$3]
      }
    }' | c++filt | sed 's/\.cpp\.o//g' | sort -u)
  [ -z "$found" ] || fail "$found"
fi

if [ $status -eq 0 ]; then echo "layers: every module uses only its own and lower layers"; fi
exit $status
