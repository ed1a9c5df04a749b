#!/usr/bin/env bash
# The session bus of scripts/with-services.sh: dbus-daemon with its one harmless complaint dropped (it cannot
# raise its file limit to 65 536 where the hard limit is lower; the limit it has is ample for a test run).
# The filter closes every inherited descriptor but the standard ones: dbus-run-session reads the bus address
# from a pipe until its end, which a filter holding that pipe open would never let come.
exec 2> >(
    for fd in /proc/self/fd/*; do
        n="${fd##*/}"
        if ((n > 2)); then eval "exec $n>&-" 2>/dev/null || true; fi
    done
    exec grep --line-buffered -v "Failed to set fd limit" >&2
)
exec dbus-daemon "$@"
