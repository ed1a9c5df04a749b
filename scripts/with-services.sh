#!/usr/bin/env bash
# Runs a command with the desktop services the register relies on: a session bus of its own with an unlocked
# Secret Service (gnome-keyring), a sound server whose one output plays to nothing and, when run as root where
# cupsd and cups-pdf are installed, a private CUPS scheduler with one cups-pdf queue.
#
# The command also gets an environment of its own, so that what the tests see never depends on who runs them or
# where: a UTF-8 locale (C.UTF-8: a minimal system or a container sets none, and Wine cannot name a file with an
# accent without one), a home and XDG folders of this run only (nothing read from, or left in, the caller's),
# the offscreen Qt platform and no display, none of the caller's Qt, print or sound settings, no Python byte
# code written. The time zone is the caller's: the tests give their own clocks and zones where a rule needs one.
# scripts/run.sh, which opens the register for a person, sets TLR_SERVICES_KEEP_ENVIRONMENT to keep the
# caller's environment and session bus.
set -euo pipefail

if [[ -z "${TLR_SERVICES_STARTED:-}" ]]; then
    export TLR_SERVICES_STARTED=1
    if [[ -z "${TLR_SERVICES_KEEP_ENVIRONMENT:-}" ]]; then
        while IFS= read -r name; do
            case "$name" in
            LC_* | QT_* | QTWEBENGINE_* | XDG_*) unset "$name" ;;
            esac
        done < <(compgen -e)
        unset LANGUAGE DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS CUPS_SERVER PULSE_SERVER \
            TLR_CUPS_PDF_QUEUE TLR_CUPS_PDF_OUT
        export LANG=C.UTF-8
        export QT_QPA_PLATFORM=offscreen
        export PYTHONDONTWRITEBYTECODE=1
        HOME="$(mktemp -d /tmp/tlr-home.XXXXXX)"
        chmod 700 "$HOME"
        export HOME
        export TLR_OWN_HOME="$HOME"
    fi
    # Qt and the keyring want a private runtime folder (mode 0700); a root shell without a login session has
    # none, so this run gets its own, removed at the end.
    if [[ -z "${XDG_RUNTIME_DIR:-}" || ! -d "${XDG_RUNTIME_DIR:-}" ]]; then
        XDG_RUNTIME_DIR="$(mktemp -d /tmp/tlr-runtime.XXXXXX)"
        chmod 700 "$XDG_RUNTIME_DIR"
        export XDG_RUNTIME_DIR
        export TLR_OWN_RUNTIME_DIR="$XDG_RUNTIME_DIR"
    fi
    if command -v dbus-run-session >/dev/null 2>&1 && [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
        exec dbus-run-session --dbus-daemon="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/quiet-dbus-daemon.sh" -- bash "$0" "$@"
    fi
fi

keyring_home=""
cups_home=""
cups_pid=""
cups_pdf_conf=""
pulse_home=""
pulse_pid=""
cleanup() {
    if [[ -n "$pulse_pid" ]]; then
        kill "$pulse_pid" 2>/dev/null || true
        wait "$pulse_pid" 2>/dev/null || true
    fi
    if [[ -n "$pulse_home" ]]; then
        rm -rf "$pulse_home"
    fi
    if [[ -n "${TLR_OWN_RUNTIME_DIR:-}" ]]; then
        rm -rf "$TLR_OWN_RUNTIME_DIR"
    fi
    if [[ -n "${TLR_OWN_HOME:-}" ]]; then
        rm -rf "$TLR_OWN_HOME"
    fi
    if [[ -n "$keyring_home" ]]; then
        rm -rf "$keyring_home"
    fi
    if [[ -n "$cups_pid" ]]; then
        kill "$cups_pid" 2>/dev/null || true
        wait "$cups_pid" 2>/dev/null || true
    fi
    if [[ -n "$cups_pdf_conf" ]]; then
        rm -f "$cups_pdf_conf"
    fi
    if [[ -n "$cups_home" ]]; then
        rm -rf "$cups_home"
    fi
}
trap cleanup EXIT

if command -v gnome-keyring-daemon >/dev/null 2>&1 && [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    # A throw-away keyring of this run only, never the user's own. The daemon alone keeps its files there: the
    # command's own data folder stays what it was (the register's journal must not go with the keyring).
    keyring_home="$(mktemp -d /tmp/tlr-keyring.XXXXXX)"
    # One daemon, started by --unlock: it reads the password on standard input and creates and unlocks the
    # "login" collection headless. (A second "--start" would race it for the bus name and then ask for a
    # password through a prompter that cannot open without a display.)
    eval "$(echo -n "tellaro-test" |
        XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    # Wait until that daemon owns the Secret Service name and its default collection is there. Asking the
    # service itself before it has an owner would make the bus start another daemon, without the unlocked
    # collection, so ownership is polled through the bus first.
    if command -v dbus-send >/dev/null 2>&1; then
        for _ in $(seq 1 100); do
            owned="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null || true)"
            if [[ "$owned" == *"boolean true"* ]]; then
                alias_path="$(dbus-send --session --print-reply --dest=org.freedesktop.secrets \
                    /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
                    grep 'object path' || true)"
                if [[ -n "$alias_path" && "$alias_path" != *'"/"'* ]]; then
                    break
                fi
            fi
            sleep 0.1
        done
    fi
fi

# A private print scheduler of this run only: its own configuration, spool and state under a temporary
# folder, reached through its own socket (CUPS_SERVER), never the system's scheduler or queues. Its one
# queue is backed by cups-pdf, which writes each job as a PDF into TLR_CUPS_PDF_OUT. cups-pdf reads a queue's
# settings only from /etc/cups/cups-pdf-<queue>.conf (a path built into it), so the scheduler runs in a mount
# namespace of its own where /etc/cups is this run's folder: the system's /etc/cups is never written. Where no
# namespace can be made (a container without the right to mount), that one file is written in /etc/cups under
# a name of this run, removed at the end, and by the next run should this one be killed.
start_print_service() {
    local ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
    [[ "$(id -u)" == 0 ]] || return 0
    command -v cupsd >/dev/null 2>&1 && command -v lpadmin >/dev/null 2>&1 || return 0
    [[ -x /usr/lib/cups/backend/cups-pdf && -f "$ppd" && -d /etc/cups ]] || return 0
    getent passwd lp >/dev/null 2>&1 || return 0

    cups_home="$(mktemp -d /tmp/tlr-cups.XXXXXX)"
    chmod 755 "$cups_home"
    mkdir -p "$cups_home"/{spool,cache,state,logs,tmp,out,pdf-spool}
    # Filters run as "lp" and write their scratch files here.
    chmod 1777 "$cups_home/tmp"
    printf '%s\n' "ServerRoot $cups_home" "RequestRoot $cups_home/spool" "CacheDir $cups_home/cache" \
        "StateDir $cups_home/state" "TempDir $cups_home/tmp" "AccessLog $cups_home/logs/access_log" \
        "ErrorLog $cups_home/logs/error_log" "PageLog $cups_home/logs/page_log" "User lp" "Group lp" \
        "SystemGroup root" "Sandboxing Relaxed" >"$cups_home/cups-files.conf"
    printf '%s\n' "LogLevel warn" "Listen $cups_home/cups.sock" "Browsing No" "DefaultAuthType None" \
        "WebInterface No" "<Location />" "  Order allow,deny" "  Allow all" "</Location>" \
        "<Policy default>" "  <Limit All>" "    Order deny,allow" "  </Limit>" "</Policy>" >"$cups_home/cupsd.conf"
    local queue="tellaro-pdf-$$"
    local settings
    settings="$(printf '%s\n' "Out $cups_home/out" "AnonDirName $cups_home/out" "Spool $cups_home/pdf-spool" \
        "Log $cups_home/logs" "Grp root")"
    local scheduler=(cupsd -f -c "$cups_home/cupsd.conf" -s "$cups_home/cups-files.conf")
    if unshare --mount --propagation private true 2>/dev/null; then
        mkdir -p "$cups_home/etc-cups"
        printf '%s\n' "$settings" >"$cups_home/etc-cups/cups-pdf-$queue.conf"
        # Filters run as "lp" and read nothing else there; the backend runs as root.
        chmod 755 "$cups_home/etc-cups"
        unshare --mount --propagation private -- sh -c 'mount --bind "$1" /etc/cups && shift && exec "$@"' sh \
            "$cups_home/etc-cups" "${scheduler[@]}" >"$cups_home/logs/cupsd.out" 2>&1 &
    else
        # Files of runs that were killed before their end (their shell is gone).
        local stale
        for stale in /etc/cups/cups-pdf-tellaro-pdf-*.conf; do
            [[ -f "$stale" ]] || continue
            local owner="${stale##*/cups-pdf-tellaro-pdf-}"
            owner="${owner%.conf}"
            if [[ "$owner" =~ ^[0-9]+$ ]] && ! kill -0 "$owner" 2>/dev/null; then
                rm -f "$stale"
            fi
        done
        cups_pdf_conf="/etc/cups/cups-pdf-$queue.conf"
        printf '%s\n' "$settings" >"$cups_pdf_conf"
        "${scheduler[@]}" >"$cups_home/logs/cupsd.out" 2>&1 &
    fi
    cups_pid=$!
    export CUPS_SERVER="$cups_home/cups.sock"
    for _ in $(seq 1 100); do
        if [[ -S "$CUPS_SERVER" ]] && lpstat -r >/dev/null 2>&1; then
            break
        fi
        sleep 0.1
    done
    if ! lpstat -r >/dev/null 2>&1; then
        echo "with-services: the print scheduler did not start; printing tests will be skipped" >&2
        unset CUPS_SERVER
        return 0
    fi

    # cups-pdf takes PostScript only, so the scheduler converts each PDF on its way to the queue; its Cairo
    # renderer keeps the text extractable, so what was printed can be read back.
    if lpadmin -p "$queue" -E -v "cups-pdf:/$queue" -P "$ppd" -D "Tellaro test queue" \
        -o pdftops-renderer-default=pdftocairo >/dev/null 2>&1; then
        export TLR_CUPS_PDF_QUEUE="$queue"
        export TLR_CUPS_PDF_OUT="$cups_home/out"
    else
        echo "with-services: the cups-pdf queue could not be added; printing tests will be skipped" >&2
    fi
}
start_print_service

# A private sound server of this run only, whose one sink plays to nothing (module-null-sink): the voice
# player's tests play through it. Its sockets, cookie and state live under a temporary folder and the
# clients reach it through PULSE_SERVER, never the machine's own sound server.
start_audio_service() {
    command -v pulseaudio >/dev/null 2>&1 || return 0
    pulse_home="$(mktemp -d /tmp/tlr-pulse.XXXXXX)"
    mkdir -p "$pulse_home/run" "$pulse_home/state"
    HOME="$pulse_home" PULSE_RUNTIME_PATH="$pulse_home/run" PULSE_STATE_PATH="$pulse_home/state" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
        --log-target=stderr -L "module-null-sink sink_name=tlr_null" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_home/native" \
        >"$pulse_home/pulse.log" 2>&1 &
    pulse_pid=$!
    for _ in $(seq 1 50); do
        [[ -S "$pulse_home/native" ]] && break
        sleep 0.1
    done
    if [[ -S "$pulse_home/native" ]]; then
        export PULSE_SERVER="unix:$pulse_home/native"
    else
        echo "with-services: the sound server did not start; audio playback tests will be skipped" >&2
    fi
}
start_audio_service

"$@"
