#!/usr/bin/env bash
# Builds the Win32 pieces of the host, its resource script and manifest with the mingw-w64 cross compiler,
# then links them into a probe program. Compile and link only: nothing is run.
# Usage: check_compile.sh <output folder>
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
OUT="${1:?output folder}"
CXX="${MINGW_CXX:-x86_64-w64-mingw32-g++}"
WINDRES="${MINGW_WINDRES:-x86_64-w64-mingw32-windres}"

for tool in "$CXX" "$WINDRES"; do
    if ! command -v "$tool" >/dev/null; then
        echo "missing $tool (Debian package mingw-w64)" >&2
        exit 1
    fi
done

mkdir -p "$OUT"
FLAGS=(-std=c++20 -municode -DUNICODE -D_UNICODE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Werror -O1)
objects=()
for source in "$HERE"/*.cpp; do
    object="$OUT/$(basename "${source%.cpp}").o"
    echo "compile $(basename "$source")"
    "$CXX" "${FLAGS[@]}" -I"$HERE" -c "$source" -o "$object"
    objects+=("$object")
done

# The installer start of the update client: Win32 calls kept free of Qt, compiled here alone.
INSTALLER="$HERE/../../tlr_pos_offline/src/win32"
for source in "$INSTALLER"/*.cpp; do
    object="$OUT/$(basename "${source%.cpp}").o"
    echo "compile $(basename "$source")"
    "$CXX" "${FLAGS[@]}" -I"$INSTALLER" -c "$source" -o "$object"
    objects+=("$object")
done

echo "compile tellaro_desktop.rc"
"$WINDRES" --input-format=rc --output-format=coff -I"$HERE" "$HERE/tellaro_desktop.rc" -o "$OUT/tellaro_desktop_rc.o"

echo "link win32_probe.exe"
"$CXX" -municode -mwindows -static -o "$OUT/win32_probe.exe" "${objects[@]}" "$OUT/tellaro_desktop_rc.o" \
    -lshell32 -ldwmapi -lole32 -ladvapi32 -luser32
echo "ok"
