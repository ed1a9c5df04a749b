#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled store simulator on loopback and opens the register.
#
# The simulator keeps its shop in build/simulator-data (so a paired register finds its server again on the
# next run) and listens on 127.0.0.1:${TLR_SIMULATOR_PORT:-8765}. Its banner gives what the register's
# pairing and sign-in screens ask for: address, certificate fingerprint, pairing code and demo sign-ins.
# The demo shop's payment page is served by the simulator too; the register's web view is told where to find
# it (QTWEBENGINE_CHROMIUM_FLAGS), so a subscription can be paid on it. jq reads the start-up line.
#
# The register keeps its journal and preferences in its data folder and its connection record (the pairing)
# in the session's Secret Service. In a session that has one, both are the user's own, as for the installed
# program. Without one the register runs inside scripts/with-services.sh, with a keyring of this run only, and
# keeps its data in build/register-data: the journal stays there, but the connection record goes with the
# keyring at the end of the run, so the next run pairs the register again (the banner says so).
# Without a display the register opens on a virtual one (Xvfb), where nobody can see it. Ctrl+C stops the
# register first, then its display and the simulator.
# TLR_JOBS limits the parallel compile jobs (default: every core).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh release
echo "run: building the register and the store simulator (preset release, RelWithDebInfo) with ${TLR_JOBS:-$(nproc)} jobs..."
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
REGISTER_DATA="$ROOT/build/register-data"
mkdir -p "$DATA"

# A minimal system or a container sets no locale: the register and Qt want a UTF-8 one. A UTF-8 locale the
# caller set is kept (the register chooses its own language either way).
if [[ "$(locale charmap 2>/dev/null || true)" != "UTF-8" ]]; then
    unset LC_ALL LC_CTYPE
    export LANG=C.UTF-8
fi

# The virtual display's authority file and log live here, removed on the way out.
RUN_TMP="$(mktemp -d "${TMPDIR:-/tmp}/tellaro-run.XXXXXX")"
SIMULATOR_PID=""
XVFB_PID=""
LAUNCHED=0
# The register has ended by now (Ctrl+C reached it, or its window was closed): its display goes after it, so
# that it never sees its display vanish, then the simulator.
stop_all() {
    if [[ -n "$XVFB_PID" ]]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    if [[ -n "$SIMULATOR_PID" ]]; then
        kill "$SIMULATOR_PID" 2>/dev/null || true
        wait "$SIMULATOR_PID" 2>/dev/null || true
    fi
    rm -rf "$RUN_TMP"
    if [[ "$LAUNCHED" -eq 1 ]]; then
        echo "run.sh: the register and the store simulator have stopped." >&2
    fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# --shop-site: the demo shop's site is https://shop.tellaro.test/, and its payment page
# https://pay.tellaro.test/pay/<order> is served on the simulator's site listener (a free port). The start-up
# line (--print-json) gives that port and the listener's key, which the register's web view is told below.
"$SIMULATOR" --port "$PORT" --data "$DATA" --shop-site --print-json >"$LOG" 2>&1 &
SIMULATOR_PID=$!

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

# Where the register keeps what: its journal (cash_register.sqlite), preferences and caches in its data folder
# (<data home>/tellaro_desktop), its connection record in the Secret Service.
KEYRING=session
if ! secret_service_present; then
    KEYRING=run
    export XDG_DATA_HOME="$REGISTER_DATA"
    # A journal of an earlier run without a keyring that was paired belongs to a register whose connection
    # record is gone: opened again it would lock the register ("vault missing"). It is set aside, never deleted,
    # and this run pairs the register afresh. A journal never paired is opened again as it is.
    folder="$REGISTER_DATA/tellaro_desktop"
    paired_journal() {
        local journal bound
        for journal in "$folder"/*.sqlite; do
            [[ -f "$journal" ]] || continue
            bound="$(sqlite3 -readonly "$journal" "SELECT 1 FROM device_state WHERE key = 'device_id'" 2>/dev/null ||
                echo unknown)"
            [[ -n "$bound" ]] && return 0
        done
        return 1
    }
    if [[ -d "$folder" ]] && paired_journal; then
        aside="$REGISTER_DATA/earlier/$(date +%Y%m%d-%H%M%S)"
        mkdir -p "$(dirname "$aside")"
        mv "$folder" "$aside"
        SET_ASIDE="${aside#"$ROOT"/}"
    fi
fi
REGISTER_FOLDER="${XDG_DATA_HOME:-${HOME:-}/.local/share}/tellaro_desktop"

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
    "  Data: " + .data_dir'  <<<"$INFO"
echo "Tellaro register"
echo "  Data (journal, preferences): ${REGISTER_FOLDER#"$ROOT"/}"
if [[ "$KEYRING" == session ]]; then
    echo "  Connection record (pairing): this session's Secret Service; a paired register opens paired next time."
else
    echo "  Connection record (pairing): a keyring of this run only, as this session has no Secret Service. It goes"
    echo "    at Ctrl+C: the next run sets this run's journal aside (under build/register-data/earlier) and pairs"
    echo "    the register again. Run in a desktop session with a keyring to keep the pairing."
    if [[ -n "${SET_ASIDE:-}" ]]; then
        echo "  The last run's journal, whose pairing went with its keyring, was set aside in $SET_ASIDE."
    fi
fi
echo "  Type the simulator's values into the register's « Connecter cette caisse » screen, then sign in as an"
echo "  employee. The demo e-mails (the withdrawal code's reset code) are written to ${LOG#"$ROOT"/}."
echo "Ctrl+C stops the register and the simulator."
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

# A virtual display of this run: a free display number, an authority file of its own, and a session of its own,
# so that Ctrl+C reaches the register and not its display (which stop_all ends after the register).
start_virtual_display() {
    local auth="$RUN_TMP/Xauthority" cookie number
    cookie="$(mcookie)"
    for number in $(seq 99 199); do
        if [[ -e "/tmp/.X$number-lock" || -e "/tmp/.X11-unix/X$number" ]]; then
            continue
        fi
        : >"$auth"
        xauth -f "$auth" add ":$number" . "$cookie" >/dev/null 2>&1
        : >"$RUN_TMP/display"
        # Xvfb writes its display number on descriptor 3 once it takes connections.
        setsid Xvfb ":$number" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -auth "$auth" \
            3>"$RUN_TMP/display" </dev/null >>"$RUN_TMP/xvfb.log" 2>&1 &
        XVFB_PID=$!
        for _ in $(seq 1 100); do
            if [[ -s "$RUN_TMP/display" ]] || ! kill -0 "$XVFB_PID" 2>/dev/null; then
                break
            fi
            sleep 0.1
        done
        if [[ -s "$RUN_TMP/display" ]]; then
            export DISPLAY=":$number" XAUTHORITY="$auth"
            return 0
        fi
        # Taken meanwhile, or seen taken through the network (another system's display of that number).
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        XVFB_PID=""
    done
    cat "$RUN_TMP/xvfb.log" >&2
    return 1
}

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    cat >&2 <<'NOTE'
run.sh: no display here (DISPLAY and WAYLAND_DISPLAY are unset). The register now runs on a virtual display,
        where nobody can see it; the store simulator above answers it all the same. Press Ctrl+C to stop both.
        To use the register, run this command in a graphical session (or with DISPLAY set to a reachable X
        server).
NOTE
    if ! start_virtual_display; then
        echo "run.sh: the virtual display (Xvfb) did not start" >&2
        exit 1
    fi
fi

launch=("$PROGRAM")
if [[ "$KEYRING" == run ]]; then
    echo "run.sh: no Secret Service in this session; a keyring of this run only is started." >&2
    export TLR_SERVICES_KEEP_ENVIRONMENT=1
    launch=(bash scripts/with-services.sh "${launch[@]}")
fi

# The register says when its window's first frame is on screen; that line becomes run.sh's own. The reader
# outlives Ctrl+C so that it reads the register's last lines to the end.
export TLR_FIRST_FRAME_REPORT=host-window
relay_output() {
    trap '' INT
    local line
    while IFS= read -r line; do
        if [[ "$line" == "first-frame host-window" ]]; then
            if [[ -n "$XVFB_PID" ]]; then
                echo "run.sh: the register's window is open (on the virtual display $DISPLAY)." >&2
            else
                echo "run.sh: the register's window is open." >&2
            fi
        else
            printf '%s\n' "$line"
        fi
    done
}

LAUNCHED=1
set +e
"${launch[@]}" | relay_output
status=${PIPESTATUS[0]}
set -e
exit "$status"
