#!/usr/bin/env bash
# Installs every Debian 12 package the project needs (only those missing) and configures a build.
# Usage: scripts/setup.sh [preset]   (preset: dev, ci or release; default dev)
set -euo pipefail

PRESET="${1:-dev}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
    # toolchain
    build-essential g++ cmake ninja-build git pkg-config ca-certificates file
    # libraries
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-multimedia-dev qt6-webengine-dev qt6-pdf-dev
    qt6-tools-dev qt6-l10n-tools qt6-qpa-plugins libgl-dev libxkbcommon-dev libvulkan-dev
    qcoro-qt6-dev libsqlitecpp-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev openssl
    qtkeychain-qt6-dev libqrencode-dev libcpp-httplib-dev libcups2-dev qt6-translations-l10n
    qt6-image-formats-plugins
    # tests and tools
    libgtest-dev libgmock-dev libbenchmark-dev
    cups cups-client cups-bsd printer-driver-cups-pdf poppler-utils zbar-tools
    gnome-keyring dbus libsecret-tools xvfb xauth
    mingw-w64 clang libclang-rt-14-dev procps psmisc jq
    # the Windows pieces' tests: GoogleTest's sources for the cross build, test signatures, Wine to run them (its
    # signature checks use GnuTLS, only recommended by the Wine packages)
    googletest osslsigncode wine wine64 libgnutls30
    # the payment window's web view: its helper process and resources (also pulled in by qt6-webengine-dev)
    libqt6webenginecore6-bin libqt6webengine6-data
    fonts-noto-core
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio pulseaudio
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]} > 0)); then
    cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
    if [[ "$(id -u)" -ne 0 ]]; then
        echo "These packages are missing. Install them as root with:" >&2
        echo "  apt-get update && ${cmd[*]}" >&2
        exit 1
    fi
    # The package output (thousands of lines, with harmless complaints of services that cannot start where no
    # init system runs) goes to a log; its tail is shown only when the install fails.
    mkdir -p "$ROOT/build"
    LOG="$ROOT/build/setup-packages.log"
    : >"$LOG"
    export DEBIAN_FRONTEND=noninteractive
    echo "setup: installing ${#missing[@]} missing Debian packages with their dependencies (log: $LOG)..."
    if ! apt-get update -q >>"$LOG" 2>&1; then
        tail -n 40 "$LOG" >&2
        echo "setup: 'apt-get update' failed; the whole output is in $LOG" >&2
        exit 1
    fi
    if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$LOG" 2>&1; then
        tail -n 40 "$LOG" >&2
        echo "setup: the package install failed; the whole output is in $LOG" >&2
        exit 1
    fi
    echo "setup: packages installed."
fi

cd "$ROOT"
echo "setup: configuring the '$PRESET' build in build/$PRESET..."
CONFIGURE_LOG="$ROOT/build/configure-$PRESET.log"
mkdir -p "$ROOT/build"
if ! cmake --preset "$PRESET" >"$CONFIGURE_LOG" 2>&1; then
    tail -n 40 "$CONFIGURE_LOG" >&2
    echo "setup: configuring failed; the whole output is in $CONFIGURE_LOG" >&2
    exit 1
fi
echo "setup: configured."
