#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled store simulator on loopback and opens the register.
#
# The simulator keeps its shop in build/simulator-data (so a paired register finds its server again on the
# next run) and listens on 127.0.0.1:${TLR_SIMULATOR_PORT:-8765}. Its banner gives what the register's
# pairing and sign-in screens ask for: address, certificate fingerprint, pairing code and demo sign-ins.
# Without a display the register opens on a virtual one (xvfb-run), where nobody can see it; without a Secret
# Service on the session bus it runs inside scripts/with-services.sh, with a keyring of this run only.
# TLR_JOBS limits the parallel compile jobs (default: every core).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh release
echo "run: building the register and the store simulator (Release) with ${TLR_JOBS:-$(nproc)} jobs..."
cmake --build --preset release -j "${TLR_JOBS:-$(nproc)}" --target tellaro_desktop app tellaro_store_simulator

PROGRAM="build/release/runner/tellaro_desktop"
SIMULATOR="build/release/tools/store_simulator/tellaro_store_simulator"
if [[ ! -x "$PROGRAM" || ! -x "$SIMULATOR" ]]; then
    echo "run.sh: the build did not produce $PROGRAM and $SIMULATOR" >&2
    exit 2
fi

PORT="${TLR_SIMULATOR_PORT:-8765}"
DATA="$ROOT/build/simulator-data"
LOG="$ROOT/build/simulator.log"
mkdir -p "$DATA"

"$SIMULATOR" --port "$PORT" --data "$DATA" >"$LOG" 2>&1 &
SIMULATOR_PID=$!
stop_simulator() {
    kill "$SIMULATOR_PID" 2>/dev/null || true
    wait "$SIMULATOR_PID" 2>/dev/null || true
}
trap stop_simulator EXIT

# The banner ends with the line about Ctrl+C.
for _ in $(seq 1 100); do
    if grep -q "Ctrl+C" "$LOG" 2>/dev/null; then
        break
    fi
    if ! kill -0 "$SIMULATOR_PID" 2>/dev/null; then
        cat "$LOG" >&2
        echo "run.sh: the store simulator stopped (is port $PORT in use? set TLR_SIMULATOR_PORT)" >&2
        exit 1
    fi
    sleep 0.1
done
echo
cat "$LOG"
echo "  Saisissez ces valeurs dans l’écran « Connecter cette caisse », puis connectez-vous avec un employé."
echo "  Les e-mails de démonstration (code de réinitialisation du code de retrait) s’inscrivent dans $LOG."
echo

launch=("$PROGRAM")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    cat >&2 <<'NOTE'
run.sh: no display here (DISPLAY and WAYLAND_DISPLAY are unset). The register now runs on a virtual display,
        where nobody can see it; the store simulator above answers it all the same. Press Ctrl+C to stop both.
        To use the register, run this command in a graphical session (or with DISPLAY set to a reachable X
        server); the simulator keeps its shop in build/simulator-data, so a paired register finds it again.
NOTE
    # Large enough for the register's window at its default size and place.
    launch=(xvfb-run -a -s "-screen 0 1920x1080x24" "${launch[@]}")
fi

secret_service_present() {
    [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] || return 1
    command -v dbus-send >/dev/null 2>&1 || return 1
    local owned activatable
    owned="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null || true)"
    [[ "$owned" == *"boolean true"* ]] && return 0
    activatable="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.ListActivatableNames 2>/dev/null || true)"
    [[ "$activatable" == *"org.freedesktop.secrets"* ]]
}
if ! secret_service_present; then
    echo "run.sh: no Secret Service in this session; a keyring of this run only is started." >&2
    launch=(bash scripts/with-services.sh "${launch[@]}")
fi

status=0
"${launch[@]}" || status=$?
exit "$status"
