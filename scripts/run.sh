#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled store simulator on loopback and opens the register.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh release
cmake --build --preset release -j "$(nproc)"
if [[ ! -x build/release/runner/tellaro_desktop ]]; then
    echo "The register program is not built yet in this version: only the offline core and its tests exist." >&2
    exit 2
fi
