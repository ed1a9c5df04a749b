#!/usr/bin/env python3
"""Lists every wait of the application and the marketplace workspace that does not go through the lifetime
guard (tlr_domain/lifetime.h).

A wait is guarded when it reads `co_await <owner>lifetime<...>.wait(...)` (or `->wait(`), and declared to belong
to no object when it reads `co_await unowned(...)`. Any other `co_await` under tellaro_app/ or tlr_workspace/
(their tests aside) must be listed in scripts/async_allowlist.txt, one line per site:

    <path>: <the awaited expression, white space folded>

The list only shrinks: the check fails on a site that is neither guarded nor listed, and on a listed site that
is gone (converted or removed). `--shrink` rewrites the list without its stale lines; it never adds one.
`--list` prints every unguarded site with its line number.

A dialog's end is awaited through DialogWait (tellaro_app/src/base/dialog_wait.h), never through a signal of the
dialog itself: a dialog deleted with its parent emits no `finished`, and QCoro 0.8 queues an awaited signal to its
sender, so one sent from the dialog's destructor is dropped; the wait (with every coroutine awaiting it) would
stay suspended for ever. `qCoro(<dialog>, &<...Dialog or QMessageBox>::<signal>)` fails the check.
"""

import argparse
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ("tellaro_app", "tlr_workspace")
ALLOWLIST = ROOT / "scripts" / "async_allowlist.txt"
SUFFIXES = {".cpp", ".h"}

GUARDED = re.compile(r"(?:[\w:]+(?:\.|->))*\w*lifetime\w*\s*(?:\.|->)\s*wait\s*\(", re.IGNORECASE)
UNOWNED = re.compile(r"(?:tlr::)?unowned\s*\(")
AWAIT = re.compile(r"\bco_await\b")
DIALOG_FINISHED = re.compile(r"\bqCoro\s*\([^;]*?,\s*&\s*(?:\w+::)*\w*(?:Dialog|MessageBox)\s*::\s*\w+\s*\)")


def strip_comments_and_strings(text):
    """The text with comments and string literals blanked, line breaks kept (so line numbers hold)."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
                out.append(re.sub(r"[^\n]", " ", text[i:j]))
                i = j
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def expression_after(code, original, start):
    """The awaited expression from `start` to the end of its statement, white space folded. `code` (comments and
    strings blanked) finds the end; the text is taken from `original`, at the same offsets."""
    depth = 0
    j = start
    while j < len(code):
        ch = code[j]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif ch == ";" and depth == 0:
            break
        elif ch == "," and depth == 0:
            break
        j += 1
    return " ".join(original[start:j].split())


def source_files(root=ROOT):
    """(relative path, text, text with comments and strings blanked) of every source of the checked folders."""
    for folder in FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root).as_posix()
            if "/tests/" in "/" + relative:
                continue
            original = path.read_text(encoding="utf-8", errors="replace")
            yield relative, original, strip_comments_and_strings(original)


def unguarded_sites(root=ROOT):
    """(path, line, expression) of every wait that is neither guarded nor declared unowned."""
    sites = []
    for relative, original, code in source_files(root):
        for match in AWAIT.finditer(code):
            rest = code[match.end():]
            stripped = rest.lstrip()
            if GUARDED.match(stripped) or UNOWNED.match(stripped):
                continue
            start = match.end() + (len(rest) - len(stripped))
            line = code.count("\n", 0, match.start()) + 1
            sites.append((relative, line, expression_after(code, original, start)))
    return sites


def dialog_signal_waits(root=ROOT):
    """(path, line) of every wait on a signal of a dialog itself."""
    sites = []
    for relative, _, code in source_files(root):
        for match in DIALOG_FINISHED.finditer(code):
            sites.append((relative, code.count("\n", 0, match.start()) + 1))
    return sites


def entry(path, expression):
    return f"{path}: {expression}"


def read_allowlist(path=ALLOWLIST):
    if not path.exists():
        return []
    entries = []
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if line and not line.startswith("#"):
            entries.append(line)
    return entries


HEADER = (
    "# Waits of tellaro_app/ and tlr_workspace/ not yet written through the lifetime guard\n"
    "# (co_await _lifetime.wait(...), or unowned(...) for a wait that belongs to no object).\n"
    "# This list only shrinks: convert a site and run scripts/check_async.py --shrink.\n"
)


def write_allowlist(entries, path=ALLOWLIST):
    path.write_text(HEADER + "".join(e + "\n" for e in sorted(entries)), encoding="utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shrink", action="store_true", help="drop the stale lines of the allow-list")
    parser.add_argument("--list", action="store_true", help="print every unguarded wait")
    parser.add_argument("--root", type=pathlib.Path, default=ROOT, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    root = args.root.resolve()
    allowlist = root / "scripts" / "async_allowlist.txt"

    sites = unguarded_sites(root)
    if args.list:
        for path, line, expression in sites:
            print(f"{path}:{line}: co_await {expression}")
        return 0

    found = collections.Counter(entry(path, expression) for path, _, expression in sites)
    allowed = collections.Counter(read_allowlist(allowlist))
    new = found - allowed
    stale = allowed - found

    if args.shrink:
        kept = allowed & found
        write_allowlist(list(kept.elements()), allowlist)
        print(f"check_async: {sum(stale.values())} stale line(s) dropped, {sum(kept.values())} left")
        stale = collections.Counter()

    status = 0
    if new:
        status = 1
        print("check_async: waits that do not go through the lifetime guard (write co_await _lifetime.wait(...),")
        print("or co_await unowned(...) for a wait that belongs to no object):")
        remaining = collections.Counter(new)
        for path, line, expression in sites:
            key = entry(path, expression)
            if remaining[key] > 0:
                remaining[key] -= 1
                print(f"  {path}:{line}: co_await {expression}")
    if stale:
        status = 1
        print("check_async: allow-list lines whose wait is gone (run scripts/check_async.py --shrink):")
        for key in sorted(stale.elements()):
            print(f"  {key}")
    dialog_waits = dialog_signal_waits(root)
    if dialog_waits:
        status = 1
        print("check_async: dialogs awaited through a signal of their own, which a dialog deleted with its parent")
        print("never delivers (await DialogWait's ended):")
        for path, line in dialog_waits:
            print(f"  {path}:{line}")
    if status == 0:
        print(f"check_async: every wait is guarded or listed ({sum(found.values())} listed)")
    return status


if __name__ == "__main__":
    sys.exit(main())
