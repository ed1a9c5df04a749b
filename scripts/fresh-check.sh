#!/usr/bin/env bash
# The README's two commands as a newcomer runs them, on a fresh minimal Debian 12: a new root made with
# debootstrap (variant minbase) from the package mirrors this machine's apt uses, git installed there as the
# README says, a clone of this repository at one commit, then `bash scripts/run.sh` (ended after its banner by
# Ctrl+C, as a person would) and `bash scripts/test.sh`, each in a plain environment (env -i: no locale, no
# display, no session bus). It reports the time of each command, the tests counted and failed, the packages
# installed and the disk used. It takes about an hour and a half and 13 GB of disk; it is not part of CI.
#
# Usage (as root, on a Debian or Ubuntu machine with network access to the mirrors):
#   scripts/fresh-check.sh [--keep] [--root <empty or new folder>] [<commit, branch or tag>]
# The commit defaults to this checkout's HEAD (changes not committed are not part of the check). TLR_JOBS is
# passed on to both commands. The reports and the commands' whole output go to build/fresh-check/<time>/; the
# root is removed at the end unless --keep is given. /proc, /sys and /dev are mounted in the root for the
# commands, in a mount namespace of this check only, and unmounted on every way out.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/.." && pwd)"
KEEP=0
ROOT=""
REVISION="HEAD"
while (($# > 0)); do
    case "$1" in
    --keep) KEEP=1 ;;
    --root)
        ROOT="${2:?--root needs a folder}"
        shift
        ;;
    -h | --help)
        sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "fresh-check: unknown option $1" >&2
        exit 2
        ;;
    *) REVISION="$1" ;;
    esac
    shift
done

if [[ "$(id -u)" -ne 0 ]]; then
    echo "fresh-check: run it as root (debootstrap, chroot and mounts need it)" >&2
    exit 1
fi

# Everything below runs in a mount namespace of its own: the root's mounts end with this check whatever ends it
# (even a kill that leaves no time to unmount), and none of them is seen by the rest of the machine.
if [[ -z "${TLR_FRESH_CHECK_NAMESPACE:-}" ]]; then
    if unshare --mount --propagation private true 2>/dev/null; then
        export TLR_FRESH_CHECK_NAMESPACE=1
        args=()
        ((KEEP)) && args+=(--keep)
        [[ -n "$ROOT" ]] && args+=(--root "$ROOT")
        exec unshare --mount --propagation private -- bash "$0" "${args[@]}" "$REVISION"
    fi
    echo "fresh-check: no mount namespace can be made here; the mounts are undone at the end instead" >&2
fi

COMMIT="$(git -C "$REPO" rev-parse --verify "$REVISION^{commit}")"
ORIGIN="$(cd "$REPO" && cd "$(git rev-parse --git-common-dir)" && pwd)"
STAMP="$(date -u +%Y%m%dT%H%M%SZ)"
REPORTS="$REPO/build/fresh-check/$STAMP"
mkdir -p "$REPORTS"
SUMMARY="$REPORTS/summary.txt"
: >"$SUMMARY"
say() {
    echo "fresh-check: $*" | tee -a "$SUMMARY"
}

if [[ -z "$ROOT" ]]; then
    ROOT="$(mktemp -d /var/tmp/tellaro-fresh.XXXXXX)"
else
    mkdir -p "$ROOT"
    if [[ -n "$(ls -A "$ROOT")" ]]; then
        echo "fresh-check: $ROOT is not empty" >&2
        exit 1
    fi
fi
ROOT="$(cd "$ROOT" && pwd)"
# The root's top folder as a machine's is (mktemp makes it 0700): the print filters run as "lp", and nothing
# under a top folder closed to them can run.
chmod 755 "$ROOT"

MOUNTED=()
# Every process still running inside the root (Wine's server waits two minutes after its last program): each
# one ended by its own id, then the mounts undone, innermost first.
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    local pid
    for pid in /proc/[0-9]*; do
        pid="${pid#/proc/}"
        if [[ "$(readlink "/proc/$pid/root" 2>/dev/null || true)" == "$ROOT" ]]; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    local i
    for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
        umount -R "${MOUNTED[$i]}" 2>/dev/null || umount -R -l "${MOUNTED[$i]}" 2>/dev/null || true
    done
    if ((KEEP)); then
        echo "fresh-check: the root is kept in $ROOT" >&2
    elif [[ -d "$ROOT" ]] && ! findmnt -rn -o TARGET | grep -qE "^$ROOT(/|\$)"; then
        rm -rf --one-file-system "$ROOT"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mount_in_root() {
    local what="$1" where="$ROOT$2"
    mkdir -p "$where"
    case "$what" in
    proc) mount -t proc proc "$where" ;;
    *)
        mount --rbind "$what" "$where"
        mount --make-rslave "$where"
        ;;
    esac
    MOUNTED+=("$where")
}

# The mirror of the host's Debian packages, from its apt configuration: the first source of the suite named
# "bookworm".
host_mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] || continue
        awk '
            /^[[:space:]]*$/ { if (uri != "" && suites ~ /(^| )bookworm( |$)/) { print uri; exit } uri = ""; suites = "" }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { $1 = ""; suites = $0 " " }
            END { if (uri != "" && suites ~ /(^| )bookworm( |$)/) print uri }' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f "$file" ]] || continue
        awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$file"
    done
}

seconds_text() {
    printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
}

installed_packages() {
    chroot "$ROOT" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii'
}

PLAIN_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
plain_env=(env -i HOME=/root TERM=xterm "PATH=$PLAIN_PATH")
# The README's two settings, passed on when given (a shared machine: fewer jobs, another port).
for name in TLR_JOBS TLR_SIMULATOR_PORT; do
    if [[ -n "${!name:-}" ]]; then
        plain_env+=("$name=${!name}")
    fi
done

say "commit $COMMIT ($REVISION) of $ORIGIN"
say "root $ROOT, reports in $REPORTS"

# ---- The root ----
if ! command -v debootstrap >/dev/null 2>&1; then
    say "installing debootstrap (Debian package)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >"$REPORTS/debootstrap-install.log" 2>&1
fi
MIRROR="$(host_mirror | head -n 1)"
MIRROR="${MIRROR:-http://deb.debian.org/debian}"
say "debootstrap --variant=minbase bookworm from $MIRROR"
started=$(date +%s)
if ! debootstrap --variant=minbase bookworm "$ROOT" "$MIRROR" >"$REPORTS/debootstrap.log" 2>&1; then
    tail -n 30 "$REPORTS/debootstrap.log" >&2
    say "debootstrap failed (log: $REPORTS/debootstrap.log)"
    exit 1
fi
say "root made in $(seconds_text $(($(date +%s) - started)))"

# The same package sources and network settings as this machine's apt (its mirrors, a proxy, a snapshot's
# validity rules), and its name resolution.
rm -f "$ROOT/etc/apt/sources.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    mkdir -p "$ROOT$(dirname "$file")"
    cp "$file" "$ROOT$file"
done
apt-config dump | grep -E '^Acquire::' >"$ROOT/etc/apt/apt.conf.d/00host-acquire" || true
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
# The root as a mount of its own, as a machine's top folder is: a mount namespace made inside it (the print
# scheduler's, in scripts/with-services.sh) needs its top folder to be one.
mount --bind "$ROOT" "$ROOT"
MOUNTED+=("$ROOT")
mount_in_root proc /proc
mount_in_root /sys /sys
mount_in_root /dev /dev

BASE_PACKAGES=$(installed_packages)
say "$BASE_PACKAGES packages in the minimal root"

# ---- What the README asks of a newcomer: git, then a clone ----
started=$(date +%s)
if ! chroot "$ROOT" "${plain_env[@]}" bash -c 'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q git' \
    >"$REPORTS/git-install.log" 2>&1; then
    tail -n 30 "$REPORTS/git-install.log" >&2
    say "installing git failed (log: $REPORTS/git-install.log)"
    exit 1
fi
GIT_PACKAGES=$(installed_packages)
say "git installed: $((GIT_PACKAGES - BASE_PACKAGES)) packages, $(seconds_text $(($(date +%s) - started)))"
mkdir -p "$ROOT/mnt/origin.git"
mount --bind -o ro "$ORIGIN" "$ROOT/mnt/origin.git"
MOUNTED+=("$ROOT/mnt/origin.git")
chroot "$ROOT" "${plain_env[@]}" bash -c "git clone -q --no-hardlinks /mnt/origin.git /root/tellaro &&
    git -C /root/tellaro checkout -q --detach $COMMIT" >"$REPORTS/clone.log" 2>&1
umount "$ROOT/mnt/origin.git"
unset 'MOUNTED[-1]'
say "cloned $(chroot "$ROOT" git -C /root/tellaro log -1 --format='%h %s')"

# ---- The run command, ended by Ctrl+C after its banner ----
# In a process group of its own, as a terminal's foreground job is: Ctrl+C is SIGINT to that whole group. The
# group gets SIGINT's default action back: a check started in the background of a script (or by nohup) runs
# with it ignored, which every program it starts would inherit, and the Ctrl+C would then stop nothing.
RUN_LOG="$REPORTS/run.log"
say "bash scripts/run.sh ..."
started=$(date +%s)
set -m
env --default-signal=INT chroot "$ROOT" "${plain_env[@]}" bash -c 'cd /root/tellaro && exec bash scripts/run.sh' \
    </dev/null >"$RUN_LOG" 2>&1 &
run_pid=$!
set +m
banner=0
window=0
# The build comes first: up to three hours for the banner, then up to five minutes for the window.
for _ in $(seq 1 10800); do
    if ! kill -0 "$run_pid" 2>/dev/null; then
        break
    fi
    if grep -q '^Ctrl+C stops the register and the simulator' "$RUN_LOG"; then
        banner=1
        break
    fi
    sleep 1
done
banner_seconds=$(($(date +%s) - started))
if ((banner)); then
    for _ in $(seq 1 300); do
        if grep -q "^run.sh: the register's window is open" "$RUN_LOG" || ! kill -0 "$run_pid" 2>/dev/null; then
            break
        fi
        sleep 1
    done
    grep -q "^run.sh: the register's window is open" "$RUN_LOG" && window=1
    # A person reads the banner and looks at the window for a moment.
    sleep 5
fi
interrupted_at=$(wc -l <"$RUN_LOG")
kill -INT -- "-$run_pid" 2>/dev/null || true
run_status=0
for _ in $(seq 1 120); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 1
done
if kill -0 "$run_pid" 2>/dev/null; then
    say "the run command was still running 120 s after Ctrl+C: ended"
    kill -KILL -- "-$run_pid" 2>/dev/null || true
fi
wait "$run_pid" || run_status=$?
RUN_PACKAGES=$(installed_packages)
say "run command: banner after $(seconds_text "$banner_seconds"), window $( ((window)) && echo opened || echo "NOT opened"), exit status $run_status after Ctrl+C"
say "  its first line after Ctrl+C: $(tail -n +"$((interrupted_at + 1))" "$RUN_LOG" | head -n 1)"
say "  its last line: $(tail -n 1 "$RUN_LOG")"
say "  packages installed by its set-up: $((RUN_PACKAGES - GIT_PACKAGES))"

# ---- The test command ----
TEST_LOG="$REPORTS/test.log"
say "bash scripts/test.sh ..."
started=$(date +%s)
test_status=0
chroot "$ROOT" "${plain_env[@]}" bash -c 'cd /root/tellaro && exec bash scripts/test.sh' </dev/null >"$TEST_LOG" 2>&1 ||
    test_status=$?
test_seconds=$(($(date +%s) - started))
TEST_PACKAGES=$(installed_packages)
say "test command: $(seconds_text "$test_seconds"), exit status $test_status"
say "  $(grep -E '^[0-9]+% tests passed' "$TEST_LOG" | tail -n 1 || echo 'no test summary (see the log)')"
sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$TEST_LOG" | grep -E ' - ' |
    sed 's/^[[:space:]]*/  failed: /' | tee -a "$SUMMARY" || true
sed -n '/^The following tests did not run:/,/^$/p' "$TEST_LOG" | grep -E ' - ' >"$REPORTS/skipped.txt" || true
say "  skipped: $(wc -l <"$REPORTS/skipped.txt") (listed in $REPORTS/skipped.txt)"
say "  packages installed by its set-up: $((TEST_PACKAGES - RUN_PACKAGES))"

# ---- What is left ----
say "packages: $BASE_PACKAGES in the minimal root, $((TEST_PACKAGES - BASE_PACKAGES)) installed on top ($((GIT_PACKAGES - BASE_PACKAGES)) for git)"
du_of() {
    du -sh --one-file-system "$1" 2>/dev/null | cut -f1
}
for folder in build/release build/ci build/simulator-data build/register-data; do
    if [[ -d "$ROOT/root/tellaro/$folder" ]]; then
        say "disk: $folder $(du_of "$ROOT/root/tellaro/$folder")"
    fi
done
say "disk: the clone $(du_of "$ROOT/root/tellaro"), the whole root $(du_of "$ROOT")"
leftovers="$(chroot "$ROOT" git -C /root/tellaro status --porcelain --ignored=no)"
say "clone's git status: ${leftovers:-clean}"
say "left in /tmp: $(find "$ROOT/tmp" -mindepth 1 -maxdepth 1 -printf '%f ')"
say "left in /etc/cups: $(find "$ROOT/etc/cups" -mindepth 1 -maxdepth 1 -name '*tellaro*' -printf '%f ' 2>/dev/null)"
say "done: run command status $run_status, test command status $test_status"
((banner && window && test_status == 0))
