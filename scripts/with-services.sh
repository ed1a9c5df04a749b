#!/usr/bin/env bash
# Runs a command with the desktop services the register relies on: a session bus with an unlocked
# Secret Service (gnome-keyring). Already inside a session bus, the command runs as it is.
set -euo pipefail

if [[ -z "${TLR_SERVICES_STARTED:-}" ]]; then
    export TLR_SERVICES_STARTED=1
    if command -v dbus-run-session >/dev/null 2>&1 && [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
        exec dbus-run-session -- bash "$0" "$@"
    fi
fi

if command -v gnome-keyring-daemon >/dev/null 2>&1 && [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    export XDG_DATA_HOME="${XDG_DATA_HOME:-$(mktemp -d)}"
    # The keyring asks for its password on standard input; a throw-away one unlocks it headless.
    eval "$(echo -n "tellaro-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
fi

"$@"
