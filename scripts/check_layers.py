#!/usr/bin/env python3
"""Fails on an upward include: a product file that includes a header of a higher layer.

Layers, top down: worker, connect, connect/bootstrap, toolkit/api, toolkit/client,
toolkit/session, toolkit/transport, toolkit/xdr, the other toolkit/ folders (shared
vocabulary), platform. A file may include headers of its own layer or of lower ones.
Prints each upward include as path:line: text and exits 1 when there is one.
"""
import os
import re
import sys

RANKS = [
    ("worker", 9),
    ("connect/bootstrap", 7),
    ("connect", 8),
    ("toolkit/api", 6),
    ("toolkit/client", 5),
    ("toolkit/session", 4),
    ("toolkit/transport", 3),
    ("toolkit/xdr", 2),
    ("toolkit", 1),
    ("platform", 0),
]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rank_of(path):
    """The layer rank of a repository-relative path, or None outside the product folders."""
    path = path.replace(os.sep, "/")
    for folder, rank in RANKS:
        if path == folder or path.startswith(folder + "/"):
            return rank
    return None


def upward_includes(root):
    found = []
    for top in ("worker", "connect", "toolkit", "platform"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                own = rank_of(rel)
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = rank_of(m.group(1))
                        if target is not None and target > own:
                            found.append(f"{rel}:{number}: {line.strip()}")
    return sorted(found)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = upward_includes(root)
    for entry in found:
        print(entry)
    if found:
        print(f"{len(found)} upward include(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
