#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds a small C
# program against it twice: through the CMake package and through pkg-config.
set -euo pipefail
build=$1; src=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
lib=$(dirname "$(find "$tmp/prefix" -name 'libtessark.so.2' | head -n 1)")
readelf -d "$lib/libtessark.so" | grep -q 'SONAME.*libtessark.so.2' || { echo "SONAME missing"; exit 1; }
cmake -S "$src/tests/install" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
LD_LIBRARY_PATH=$lib "$tmp/consumer/consumer" | grep -q '^CTessark 2.6.0.17$'
export PKG_CONFIG_PATH=$lib/pkgconfig
cc "$src/tests/install/main.c" $(pkg-config --cflags --libs tessark) -o "$tmp/consumer-pc"
LD_LIBRARY_PATH=$lib "$tmp/consumer-pc" | grep -q '^CTessark 2.6.0.17$'
test -x "$tmp/prefix/bin/tessark"
test -s "$(find "$tmp/prefix" -path '*/man1/tessark.1' | head -n 1)"
test -s "$tmp/prefix/share/bash-completion/completions/tessark"
echo "install ok"
