#!/usr/bin/env python3
"""Fails on an include that runs up the layers of the application's folders, or across two folders of one tier.

tellaro_app's sources (src/<folder>/ and include/tellaro_app/<folder>/) sit in tiers, lowest first:

    base                 theme, localisations, page seams, host providers, shared widgets, documents, printing,
                         the network and update windows
    screens, workspace   the register's screens and the marketplace's screens, side by side: neither includes the
                         other (the shell hands each what it needs of the other)
    shell                the application root and the store's frame, the only ones that create screens

A file may include its own folder and the folders of lower tiers only. A file outside every folder of the table
fails too, so that a new folder is placed in a tier when it is made. The tests sit above everything and are not
read. `--list` prints each folder's tier.
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SUFFIXES = {".cpp", ".h"}

# Library -> its tiers, lowest first; the folders of one tier may not include one another.
TIERS = {
    "tellaro_app": [("base",), ("screens", "workspace"), ("shell",)],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def folder_of(library_root, library, path):
    """The top folder of a source or public header of the library (None outside src/ and include/<library>/)."""
    relative = path.relative_to(library_root).parts
    if relative[:2] == ("include", library):
        inner = relative[2:]
    elif relative[:1] == ("src",):
        inner = relative[1:]
    else:
        return None
    return inner[0] if len(inner) > 1 else ""


def resolve(library_root, library, source, included):
    """The file of the library an include names, or None when it names another library's or a system file."""
    if included.startswith(library + "/"):
        candidate = library_root / "include" / included
        return candidate if candidate.exists() else None
    for base in (source.parent, library_root / "src"):
        candidate = (base / included).resolve()
        if candidate.exists() and library_root.resolve() in candidate.parents:
            return candidate
    return None


def violations(root):
    """Every include that breaks the tiers, as (file, line, message)."""
    found = []
    for library, tiers in TIERS.items():
        library_root = (root / library).resolve()
        tier_of = {folder: index for index, tier in enumerate(tiers) for folder in tier}
        sources = sorted(
            p
            for part in ("src", "include")
            for p in (library_root / part).rglob("*")
            if p.suffix in SUFFIXES and p.is_file()
        )
        for source in sources:
            name = source.relative_to(root.resolve()).as_posix()
            own = folder_of(library_root, library, source)
            if own not in tier_of:
                found.append((name, 0, f"folder '{own}' is in no tier of {library} (scripts/check_layers.py)"))
                continue
            text = source.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                target = resolve(library_root, library, source, match.group(1))
                if target is None:
                    continue
                other = folder_of(library_root, library, target)
                if other == own or other not in tier_of:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                if tier_of[other] > tier_of[own]:
                    found.append((name, line, f"'{own}' includes '{match.group(1)}' from the higher '{other}'"))
                elif tier_of[other] == tier_of[own]:
                    found.append((name, line, f"'{own}' includes '{match.group(1)}' from its sibling '{other}'"))
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", type=pathlib.Path, default=ROOT)
    parser.add_argument("--list", action="store_true", help="print each folder's tier")
    args = parser.parse_args(argv)
    if args.list:
        for library, tiers in TIERS.items():
            for index, tier in enumerate(tiers):
                print(f"{library} tier {index}: {', '.join(tier)}")
        return 0
    found = violations(args.root)
    for name, line, message in found:
        print(f"{name}:{line}: {message}")
    if found:
        print(f"{len(found)} include(s) break the layers of the application's folders", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
