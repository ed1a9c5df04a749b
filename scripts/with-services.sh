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

keyring_home=""
cleanup() {
    if [[ -n "$keyring_home" ]]; then
        rm -rf "$keyring_home"
    fi
}
trap cleanup EXIT

if command -v gnome-keyring-daemon >/dev/null 2>&1 && [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    # A throw-away keyring of this run only, never the user's own.
    keyring_home="$(mktemp -d)"
    export XDG_DATA_HOME="$keyring_home"
    # One daemon, started by --unlock: it reads the password on standard input and creates and unlocks the
    # "login" collection headless. (A second "--start" would race it for the bus name and then ask for a
    # password through a prompter that cannot open without a display.)
    eval "$(echo -n "tellaro-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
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

"$@"
