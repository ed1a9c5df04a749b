#!/usr/bin/env bash
# Builds the Windows pieces and their tests with mingw-w64, and runs them under Wine in a private prefix, without a
# display (Wine's null graphics driver), as the CTest tests of label "windows" do.
# Usage: wine.sh build <source folder> <build folder> <jobs>
#        wine.sh prefix <prefix folder>          creates the prefix when missing, then starts its server
#        wine.sh run <prefix folder> <program> [arguments...]
#        wine.sh stop <prefix folder>            ends the server and every program still running in the prefix, and
#                                                removes the prefix (700 MB) unless TLR_KEEP_WINE_PREFIX is set
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
COMMAND="${1:?command}"
shift

# Debian's wine64 package holds the loader and the server; the wine package adds the commands on the PATH. The
# server is called directly: Debian's wrapper passes "-p0", which ends it (and restarts Wine's services, two
# seconds) whenever no program runs.
WINE="$(command -v wine || echo /usr/lib/wine/wine64)"
WINESERVER=/usr/lib/wine/wineserver64
[[ -x "$WINESERVER" ]] || WINESERVER="$(command -v wineserver || echo wineserver)"
export WINESERVER

use_prefix() {
    export WINEPREFIX="$1"
    export WINEARCH=win64
    # Wine's own traces only when asked for (TLR_WINEDEBUG=err+all, for instance).
    export WINEDEBUG="${TLR_WINEDEBUG:--all}"
    # No Mono or Gecko install prompt: nothing here needs .NET or a web engine.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    # Wine turns the Windows names of files into Unix ones through the locale's character set: without a UTF-8
    # locale (a minimal system, or a container, sets none) a folder named with an accent cannot be made. The
    # caller's language settings are dropped so that every run sees the same.
    while IFS= read -r name; do
        unset "$name"
    done < <(compgen -e | grep -E '^LC_' || true)
    unset LANGUAGE
    export LANG=C.UTF-8
    # Wine's server keeps its socket in a folder it makes in TMPDIR and leaves behind, empty, when it ends: the
    # prefix's own one is removed with the prefix. Every command of a prefix must name the same folder, or it would
    # not find the server already running.
    export TMPDIR="$WINEPREFIX.tmp"
    mkdir -p "$TMPDIR"
    if [[ ! -x "$WINE" ]]; then
        echo "missing Wine (Debian packages wine and wine64)" >&2
        exit 1
    fi
}

case "$COMMAND" in
build)
    SOURCE="${1:?source folder}"
    BUILD="${2:?build folder}"
    JOBS="${3:-4}"
    if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
        echo "missing x86_64-w64-mingw32-g++-posix (Debian package mingw-w64)" >&2
        exit 1
    fi
    mkdir -p "$BUILD"
    cmake -S "$SOURCE" -B "$BUILD" -G Ninja --toolchain "$HERE/mingw-w64-x86_64.cmake" >"$BUILD/configure.log" 2>&1 || {
        cat "$BUILD/configure.log" >&2
        exit 1
    }
    cmake --build "$BUILD" -j "$JOBS"
    ;;
prefix)
    use_prefix "${1:?prefix folder}"
    started=$(date +%s%N)
    if [[ -d "$WINEPREFIX" && ! -f "$WINEPREFIX/.tlr-ready" ]]; then
        # A creation that was interrupted: start again from nothing.
        "$WINESERVER" -k 2>/dev/null || true
        rm -rf "$WINEPREFIX"
    fi
    if [[ ! -f "$WINEPREFIX/.tlr-ready" ]]; then
        mkdir -p "$WINEPREFIX"
        log="$WINEPREFIX.log"
        # Windows get the null graphics driver: they exist and take messages, nothing is drawn, no X server needed.
        if ! { "$WINE" wineboot --init &&
            "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f &&
            "$WINESERVER" -w; } </dev/null >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            echo "wine: the prefix could not be made; the whole output is in $log" >&2
            exit 1
        fi
        touch "$WINEPREFIX/.tlr-ready"
        elapsed=$((($(date +%s%N) - started) / 1000000))
        printf 'wine: prefix created in %d.%03d s\n' $((elapsed / 1000)) $((elapsed % 1000))
    fi
    # One server for the whole run, and Wine's services started now, so that each test program starts in a fraction
    # of a second; they end by themselves two minutes after the last program, should the run stop before "stop".
    # Neither may keep this script's output open: CTest would wait for them.
    # A server still running from an earlier run refuses to start again, and serves as well.
    "$WINESERVER" -p120 </dev/null >/dev/null 2>&1 || true
    "$WINE" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
run)
    use_prefix "${1:?prefix folder}"
    shift
    # The program's output goes through a file: Wine's services, when this program is the one that starts them,
    # inherit its output, and a pipe they hold would keep CTest waiting until they end.
    output="$(mktemp "${TMPDIR:-/tmp}/tlr-wine.XXXXXX")"
    trap 'rm -f "$output"' EXIT
    status=0
    "$WINE" "$@" </dev/null >"$output" 2>&1 || status=$?
    cat "$output"
    exit "$status"
    ;;
stop)
    use_prefix "${1:?prefix folder}"
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    # Made again in 15 to 25 seconds, while the Windows build runs: not worth its disk space between runs.
    if [[ -z "${TLR_KEEP_WINE_PREFIX:-}" ]]; then
        rm -rf "$WINEPREFIX" "$WINEPREFIX.log"
    fi
    # The server has ended: its folder goes too, a kept prefix's included (the next server makes its own).
    rm -rf "$TMPDIR"
    ;;
*)
    echo "unknown command $COMMAND" >&2
    exit 2
    ;;
esac
