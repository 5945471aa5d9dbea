#!/usr/bin/env python3
"""Writes a build time ("YYYY-MM-DD HH:MM") into linked executables: the 16
characters after the marker of src/core/base/identity.cpp, which each
executable holds once. scripts/build_release.sh stamps a release with it; the
objects stay free of the time, so the compiler cache serves every build.

Usage: scripts/stamp_build_time.py "YYYY-MM-DD HH:MM" EXECUTABLE...
"""
import os
import re
import sys

MARKER = b"QVT-BUILD-TIME:"
LENGTH = len("YYYY-MM-DD HH:MM")


def stamp(path, stamp_bytes):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(MARKER)
    if at < 0 or data.find(MARKER, at + 1) >= 0:
        sys.exit(f"{path}: метка времени сборки найдена не один раз" if at >= 0 else f"{path}: нет метки времени сборки")
    start = at + len(MARKER)
    data[start:start + LENGTH] = stamp_bytes
    tmp = path + ".stamp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, os.stat(path).st_mode & 0o7777)
    os.replace(tmp, path)


def main(argv):
    if len(argv) < 2 or not re.fullmatch(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}", argv[0]):
        sys.exit('Использование: stamp_build_time.py "ГГГГ-ММ-ДД ЧЧ:ММ" ИСПОЛНЯЕМЫЙ_ФАЙЛ...')
    for path in argv[1:]:
        stamp(path, argv[0].encode())


if __name__ == "__main__":
    main(sys.argv[1:])
