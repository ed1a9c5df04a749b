#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled store simulator on loopback and opens the register.
#
# The simulator keeps its shop in build/simulator-data (so a paired register finds its server again on the
# next run) and listens on 127.0.0.1:${TLR_SIMULATOR_PORT:-8765}. Its banner gives what the register's
# pairing and sign-in screens ask for: address, certificate fingerprint, pairing code and demo sign-ins.
# The demo shop's payment page is served by the simulator too; the register's web view is told where to find
# it (QTWEBENGINE_CHROMIUM_FLAGS), so a subscription can be paid on it. jq reads the start-up line.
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

# --shop-site: the demo shop's site is https://shop.tellaro.test/, and its payment page
# https://pay.tellaro.test/pay/<order> is served on the simulator's site listener (a free port). The start-up
# line (--print-json) gives that port and the listener's key, which the register's web view is told below.
"$SIMULATOR" --port "$PORT" --data "$DATA" --shop-site --print-json >"$LOG" 2>&1 &
SIMULATOR_PID=$!
# The virtual display's authority file lives here (xvfb-run makes no folder of its own then), removed on the
# way out even when Ctrl+C ends the run before xvfb-run could clean up after itself.
RUN_TMP="$(mktemp -d "${TMPDIR:-/tmp}/tellaro-run.XXXXXX")"
LAUNCHED=0
stop_simulator() {
    kill "$SIMULATOR_PID" 2>/dev/null || true
    wait "$SIMULATOR_PID" 2>/dev/null || true
    rm -rf "$RUN_TMP"
    if [[ "$LAUNCHED" -eq 1 ]]; then
        echo "run.sh: the register and the store simulator have stopped." >&2
    fi
}
trap stop_simulator EXIT

INFO=""
for _ in $(seq 1 100); do
    INFO="$(grep -m1 '^{' "$LOG" 2>/dev/null || true)"
    if [[ -n "$INFO" ]]; then
        break
    fi
    if ! kill -0 "$SIMULATOR_PID" 2>/dev/null; then
        cat "$LOG" >&2
        echo "run.sh: the store simulator stopped (is port $PORT in use? set TLR_SIMULATOR_PORT)" >&2
        exit 1
    fi
    sleep 0.1
done
if [[ -z "$INFO" ]]; then
    cat "$LOG" >&2
    echo "run.sh: the store simulator gave no start-up line" >&2
    exit 1
fi
echo
jq -r '
    "Tellaro store simulator" + (if .created then " (a new demo shop)" else "" end),
    "  Server address: " + .url,
    "  Certificate SHA-256 fingerprint: " + .certificate_pin,
    "  Temporary pairing code: " + (.pairing_codes | join(", ")) + " (valid 24 h, one register per code)",
    "  Demo employees (identifier / password):",
    (.employees[] | "    " + .username + " / " + .password + "  — " + .display_name + ", " + .role),
    "  Demo Solbury connection key: " + .solbury_key,
    "    (links the demo shop to the marketplace: in the register, Solbury → « Connexion et synchronisation »,",
    "    paste it into « Clé de connexion de la boutique »; the simulator plays the marketplace, no site is contacted)",
    "  Payment site (demo): https://pay.tellaro.test/ (127.0.0.1:" + (.updates.port | tostring) + ")",
    "  Data: " + .data_dir,
    "Ctrl+C stops the register and the simulator."' <<<"$INFO"
echo "  Type these values into the register's « Connecter cette caisse » screen, then sign in as an employee."
echo "  The demo e-mails (the withdrawal code's reset code) are written to $LOG."
echo

# The payment window's web view: the demo's two host names go to the site listener and every other name to
# nothing, and the listener's own key is accepted (its certificate is the simulator's, trusted by nobody).
SITE_PORT="$(jq -r '.updates.port' <<<"$INFO")"
SITE_KEY="$(jq -r '.updates.spki_sha256' <<<"$INFO")"
RULES="MAP pay.tellaro.test 127.0.0.1:$SITE_PORT, MAP shop.tellaro.test 127.0.0.1:$SITE_PORT, MAP * ~NOTFOUND"
export QTWEBENGINE_CHROMIUM_FLAGS="--host-resolver-rules=\"$RULES\" --ignore-certificate-errors-spki-list=$SITE_KEY"
if [[ "$(id -u)" -eq 0 ]]; then
    # Chromium refuses to start its sandbox as root.
    echo "run.sh: running as root: the web view of the payment window runs without Chromium's sandbox." >&2
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi

launch=("$PROGRAM")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    cat >&2 <<'NOTE'
run.sh: no display here (DISPLAY and WAYLAND_DISPLAY are unset). The register now runs on a virtual display,
        where nobody can see it; the store simulator above answers it all the same. Press Ctrl+C to stop both.
        To use the register, run this command in a graphical session (or with DISPLAY set to a reachable X
        server); the simulator keeps its shop in build/simulator-data, so a paired register finds it again.
NOTE
    # Large enough for the register's window at its default size and place.
    touch "$RUN_TMP/Xauthority"
    launch=(xvfb-run -a -f "$RUN_TMP/Xauthority" -s "-screen 0 1920x1080x24" "${launch[@]}")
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
LAUNCHED=1
"${launch[@]}" || status=$?
exit "$status"
