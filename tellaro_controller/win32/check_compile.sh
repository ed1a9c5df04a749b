#!/usr/bin/env bash
# Builds the controller's Win32 pieces with the mingw-w64 cross compiler and links them into a probe
# program. Compile and link only: nothing is run.
# Usage: check_compile.sh <output folder>
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
OUT="${1:?output folder}"
CXX="${MINGW_CXX:-x86_64-w64-mingw32-g++}"

if ! command -v "$CXX" >/dev/null; then
    echo "missing $CXX (Debian package mingw-w64)" >&2
    exit 1
fi

mkdir -p "$OUT"
FLAGS=(-std=c++20 -municode -DUNICODE -D_UNICODE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Werror -O1)
objects=()
for source in "$HERE"/*.cpp; do
    object="$OUT/$(basename "${source%.cpp}").o"
    echo "compile $(basename "$source")"
    "$CXX" "${FLAGS[@]}" -I"$HERE" -c "$source" -o "$object"
    objects+=("$object")
done

echo "link network_probe.exe"
"$CXX" -municode -mwindows -static -o "$OUT/network_probe.exe" "${objects[@]}" -lkernel32 -lshell32 -ladvapi32 -lwintrust -lcrypt32
echo "ok"
