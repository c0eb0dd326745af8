#!/usr/bin/env python3
"""Fails when a lower layer reaches a higher one, in its includes or in its linked symbols.

Layers, top down: worker, connect, connect/bootstrap, toolkit/api, toolkit/client,
toolkit/session, toolkit/transport, toolkit/xdr, toolkit/vocabulary (with any other toolkit/
folder), platform. A layer may use its own layer and the ones below it.

  check_layers.py [ROOT]
      The include check, run on the sources. Every #include of a product file is resolved
      the way the compiler finds it: a quoted name first beside the including file, then
      against the repository root (the one include folder of the build); a name in angle
      brackets against the repository root alone. Relative names ("../client/core.h") and
      names that walk up inside the path are normalised before the layer is read off. Prints
      each upward include as path:line: text.

  check_layers.py --symbols BUILD_DIR [ROOT]
      The symbol check, run after the build. The layer libraries are the libraries that the
      CMakeLists.txt of a layer folder adds (add_library); each one is read from BUILD_DIR
      (BUILD_DIR/<folder>/lib<name>.a, the place CMake builds it) with nm. A library fails
      when it leaves a symbol undefined that no library of its own layer or a lower one
      defines but a higher layer's library does: a hand-written declaration of a higher
      layer's function links that way without any include. Symbols that only the system
      libraries define are not the check's business, and an upcall through a function
      pointer leaves no undefined symbol. Prints each such symbol with the library and the
      object that use it and the libraries that define it.

Exit code: 0 when the layers hold, 1 on an upward include or symbol, 2 when the check cannot
run (a layer library missing from BUILD_DIR, nm failing).
"""
import argparse
import os
import posixpath
import re
import subprocess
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
PRODUCT_TOPS = ("worker", "connect", "toolkit", "platform")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp", ".tpp",
                   ".c", ".cc", ".cpp", ".cxx")
INCLUDE = re.compile(r'^\s*#\s*include(?:_next)?\s*(?:"([^"]+)"|<([^>]+)>)')


def rank_of(path):
    """The layer rank of a repository-relative path, or None outside the product folders."""
    path = path.replace(os.sep, "/")
    for folder, rank in RANKS:
        if path == folder or path.startswith(folder + "/"):
            return rank
    return None


def product_files(root, suffixes):
    """Repository-relative paths of the files under the product folders, sorted."""
    found = []
    for top in PRODUCT_TOPS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(suffixes):
                    rel = os.path.relpath(os.path.join(folder, name), root)
                    found.append(rel.replace(os.sep, "/"))
    return found


# ---------------------------------------------------------------------------------------
# Include check


def include_candidates(root, including, name, quoted):
    """The repository-relative paths an include may name, in the compiler's search order.

    None stands for a place outside the repository (a system header, or a relative name
    that walks out of the tree).
    """
    name = name.strip().replace("\\", "/")
    real_root = os.path.realpath(root)
    if os.path.isabs(name):
        inside = os.path.relpath(os.path.realpath(name), real_root).replace(os.sep, "/")
        return [None if inside.startswith("../") or inside == ".." else inside]
    spellings = []
    if quoted:
        spellings.append(posixpath.join(posixpath.dirname(including), name))
    spellings.append(name)
    candidates = []
    for spelling in spellings:
        normal = posixpath.normpath(spelling)
        candidates.append(None if normal == ".." or normal.startswith("../") else normal)
    return candidates


def include_rank(root, including, name, quoted):
    """The layer an include reaches: the first place where the header exists, as the
    compiler takes it; for a header that exists nowhere in the tree, the highest layer that
    any of its readings names (a header about to be added still counts)."""
    candidates = include_candidates(root, including, name, quoted)
    for candidate in candidates:
        if candidate is not None and os.path.isfile(os.path.join(root, candidate)):
            return rank_of(candidate)
    ranks = [rank_of(c) for c in candidates if c is not None]
    ranks = [r for r in ranks if r is not None]
    return max(ranks) if ranks else None


def upward_includes(root):
    found = []
    for rel in product_files(root, SOURCE_SUFFIXES):
        own = rank_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quoted = m.group(1) is not None
                target = include_rank(root, rel, m.group(1) if quoted else m.group(2), quoted)
                if target is not None and target > own:
                    found.append(f"{rel}:{number}: {line.strip()}")
    return sorted(found)


# ---------------------------------------------------------------------------------------
# Symbol check

ADD_LIBRARY = re.compile(r"\badd_library\s*\(\s*([A-Za-z0-9_.+-]+)"
                         r"(?:\s+(STATIC|SHARED|MODULE|OBJECT|INTERFACE|ALIAS|IMPORTED|UNKNOWN)\b)?")
# nm -A -P: "archive[member]: name type [value size]"
NM_LINE = re.compile(r"^(.*)\[([^\]]*)\]:\s+(\S+)\s+(\S)")
# Defined and visible to other objects: every upper-case type but U (undefined) and N
# (debugging), and the GNU unique (u) and indirect (i) globals.
GLOBAL_DEFINED = set("ABCDGRSTVWui")
UNDEFINED = set("Uvw")


class CheckError(Exception):
    pass


def strip_cmake_comments(text):
    return "\n".join(re.sub(r"(^|\s)#.*$", "", line) for line in text.splitlines())


def layer_libraries(root):
    """(name, folder) of each static library that the CMakeLists.txt of a layer folder adds;
    interface libraries and aliases build nothing to read."""
    libraries = []
    for rel in product_files(root, ("CMakeLists.txt",)):
        folder = posixpath.dirname(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = strip_cmake_comments(f.read())
        for m in ADD_LIBRARY.finditer(text):
            kind = m.group(2) or "STATIC"
            if kind == "STATIC":
                libraries.append((m.group(1), folder))
            elif kind not in ("INTERFACE", "ALIAS", "IMPORTED"):
                raise CheckError(f"{rel}: {m.group(1)} is a {kind} library; "
                                 "the symbol check reads static libraries only")
    return libraries


def archive_path(build_dir, name, folder):
    expected = os.path.join(build_dir, folder, f"lib{name}.a")
    if os.path.isfile(expected):
        return expected
    for where, _, files in os.walk(build_dir):
        if f"lib{name}.a" in files:
            return os.path.join(where, f"lib{name}.a")
    raise CheckError(f"no lib{name}.a (the library of {folder}/) under {build_dir}: "
                     "build the tree before the symbol check")


def nm_symbols(archive, nm, undefined):
    """{symbol: set of members} of an archive's global definitions or undefined symbols."""
    command = [nm, "-A", "-P", "-u" if undefined else "--defined-only", archive]
    try:
        run = subprocess.run(command, capture_output=True, text=True, errors="replace")
    except OSError as e:
        raise CheckError(f"cannot run {nm}: {e}") from e
    if run.returncode != 0:
        raise CheckError(f"{' '.join(command)} failed: {run.stderr.strip()}")
    wanted = UNDEFINED if undefined else GLOBAL_DEFINED
    symbols = {}
    for line in run.stdout.splitlines():
        m = NM_LINE.match(line)
        if m and m.group(4) in wanted:
            symbols.setdefault(m.group(3), set()).add(m.group(2))
    return symbols


def demangled(symbols):
    """{mangled: readable} through c++filt; the mangled names where it is missing."""
    symbols = list(symbols)
    try:
        run = subprocess.run(["c++filt"], input="\n".join(symbols) + "\n",
                             capture_output=True, text=True, errors="replace")
        lines = run.stdout.splitlines()
        if run.returncode == 0 and len(lines) == len(symbols):
            return dict(zip(symbols, lines))
    except OSError:
        pass
    return {s: s for s in symbols}


def upward_symbols(root, build_dir, nm="nm"):
    libraries = []
    for name, folder in layer_libraries(root):
        archive = archive_path(build_dir, name, folder)
        libraries.append({
            "name": name,
            "folder": folder,
            "rank": rank_of(folder),
            "defined": set(nm_symbols(archive, nm, undefined=False)),
            "undefined": nm_symbols(archive, nm, undefined=True),
        })
    if not libraries:
        raise CheckError(f"no layer library found in the CMakeLists.txt files under {root}")
    definers = {}
    for library in libraries:
        for symbol in library["defined"]:
            definers.setdefault(symbol, []).append(library)
    found = []
    for library in libraries:
        for symbol, members in library["undefined"].items():
            owners = definers.get(symbol, [])
            if owners and all(owner["rank"] > library["rank"] for owner in owners):
                found.append((library, symbol, sorted(members), owners))
    names = demangled({symbol for _, symbol, _, _ in found})
    lines = []
    for library, symbol, members, owners in found:
        above = ", ".join(f"{o['name']} ({o['folder']}/)" for o in owners)
        lines.append(f"{library['name']} ({library['folder']}/, in {', '.join(members)}) "
                     f"uses {names[symbol]}, defined only above it by {above}")
    return sorted(lines)


def main(argv=None):
    default_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(
        description="Fails when a lower layer includes or links a higher one.")
    parser.add_argument("root", nargs="?", default=default_root,
                        help="the repository (default: the one holding this script)")
    parser.add_argument("--symbols", metavar="BUILD_DIR",
                        help="check the built layer libraries of BUILD_DIR instead of the includes")
    parser.add_argument("--nm", default="nm", help="the nm program (default: nm)")
    args = parser.parse_args(argv)
    try:
        if args.symbols:
            found = upward_symbols(args.root, args.symbols, args.nm)
            what = "upward symbol reference(s)"
        else:
            found = upward_includes(args.root)
            what = "upward include(s)"
    except CheckError as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    for entry in found:
        print(entry)
    if found:
        print(f"{len(found)} {what}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
