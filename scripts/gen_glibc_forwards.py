#!/usr/bin/env python3
"""Adds to compat/glibc_forwards.S every glibc function that the given
executables ask for at a version above 2.28, bound to the newest version of
the same function at or below 2.28 in this machine's C runtime libraries.

Run it on the linked executables when scripts/check_portable.sh names a new
symbol, rebuild, and check again. Functions without an older version are
written by hand in compat/glibc_compat.c; the list keeps what it had, so the
file only grows and stays sorted.

Usage: scripts/gen_glibc_forwards.py EXECUTABLE...
"""
import os
import re
import subprocess
import sys

CEILING = (2, 28)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, "compat", "glibc_forwards.S")
HAND_WRITTEN = os.path.join(ROOT, "compat", "glibc_compat.c")
LIBRARY_DIR = "/lib/x86_64-linux-gnu"
LIBRARIES = ["libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1"]
LINE = re.compile(r"^\S+\s+(?:\S+\s+)?(\S+)\s+(\*UND\*|\S+)\s+[0-9a-f]+\s+(?:\((\S+)\)|(\S+))\s+(\S+)$")


def version_tuple(version):
    match = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)*)", version)
    return tuple(int(p) for p in match.group(1).split(".")) if match else None


def dynamic_symbols(path):
    """(name, version, section, kind) of each dynamic symbol of `path`."""
    out = subprocess.run(["objdump", "-T", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 6 or not re.fullmatch(r"[0-9a-f]{16}", parts[0]):
            continue
        name = parts[-1]
        version = parts[-2].strip("()")
        section = parts[-4]
        kind = parts[-5] if len(parts) >= 7 else ""
        yield name, version, section, kind


def main(executables):
    hand_written = set(re.findall(r"^HIDDEN [^(=;]*?\b(\w+)\s*[(=;]", open(HAND_WRITTEN).read(), re.M))
    forwards = {}
    if os.path.exists(OUTPUT):
        forwards = dict(re.findall(r"^FORWARD (\S+), (\S+)$", open(OUTPUT).read(), re.M))

    wanted = set()
    for exe in executables:
        for name, version, section, _ in dynamic_symbols(exe):
            numbers = version_tuple(version)
            if section == "*UND*" and numbers and numbers > CEILING and name not in hand_written:
                wanted.add(name)

    available = {}
    for library in LIBRARIES:
        for name, version, section, kind in dynamic_symbols(os.path.join(LIBRARY_DIR, library)):
            numbers = version_tuple(version)
            if section != "*UND*" and numbers and numbers <= CEILING:
                available.setdefault(name, []).append((numbers, version, kind))

    missing = []
    for name in sorted(wanted - forwards.keys()):
        if name not in available:
            missing.append(name)
            continue
        numbers, version, kind = max(available[name])
        if "F" not in kind:
            missing.append(name + " (not a function)")
            continue
        forwards[name] = version
    if missing:
        sys.exit("No version at or below GLIBC_2.28; write these in compat/glibc_compat.c: " + ", ".join(missing))

    with open(OUTPUT, "w") as out:
        out.write("// Written by scripts/gen_glibc_forwards.py: each function the executables\n"
                  "// ask for at a glibc version above 2.28, bound to its newest version at or\n"
                  "// below 2.28. A hidden local definition catches every call in the\n"
                  "// executable and jumps to the old version through the GOT.\n"
                  ".macro FORWARD name, version\n"
                  "  .globl \\name\n"
                  "  .hidden \\name\n"
                  "  .type \\name, @function\n"
                  "\\name:\n"
                  "  jmp *qvt_old_\\name@GOTPCREL(%rip)\n"
                  "  .symver qvt_old_\\name, \\name\\()@\\version\n"
                  ".endm\n"
                  "  .text\n")
        for name in sorted(forwards):
            out.write(f"FORWARD {name}, {forwards[name]}\n")
        out.write('  .section .note.GNU-stack,"",@progbits\n')
    print(f"{OUTPUT}: {len(forwards)} functions")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
