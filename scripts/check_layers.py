#!/usr/bin/env python3
"""Checks that every include under src/ points to its own folder or a lower floor.

The floor table below lists the source folders from the bottom up. A file may
include files of its own folder and of any folder on a lower floor; folders that
share a floor do not include each other. A folder not in the table (other than
a sub-folder of a listed one, which belongs to it) is an offence too, so a new
folder has to be placed on a floor before code goes into it.
"""
import os
import re
import sys

FLOORS = [
    ["core/text"],
    ["core/base"],
    ["core/platform"],
    ["core/log"],
    ["core/config", "core/progress"],
    ["core/process"],
    ["core/transfer"],
    ["core/download"],
    ["utils/components", "utils/kits"],
    ["utils/credentials", "repos", "updater"],
    ["handlers"],
    ["managers"],
    ["monitoring", "interactive"],
    # The window: Tk below, then the widgets, the window's face (what a tab
    # may ask of the window) with the shared dialogs, the tabs (no tab sees
    # another) and on top the application that builds and joins them.
    ["gui/tk"],
    ["gui/widgets", "gui/managers"],
    ["gui"],
    ["gui/update"],
    ["gui/tabs"],
    ["gui/tabs/os_update", "gui/tabs/packages", "gui/tabs/programs", "gui/tabs/repos", "gui/tabs/system",
     "gui/tabs/terminal"],
    ["gui/application"],
    ["runtime"],
    ["app"],
]

FLOOR_OF = {folder: level for level, folders in enumerate(FLOORS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The table folder a path (relative to src/) belongs to, or None."""
    parts = path.split("/")[:-1]
    while parts:
        candidate = "/".join(parts)
        if candidate in FLOOR_OF:
            return candidate
        parts.pop()
    return None


def check(src_root):
    offences = []
    for root, _, files in os.walk(src_root):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src_root)
            own = folder_of(rel)
            if own is None:
                offences.append(f"{rel}: lies in no folder of the floor table")
                continue
            with open(full, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if not os.path.exists(os.path.join(src_root, target)):
                        continue  # generated or system-relative: not ours to judge
                    other = folder_of(target)
                    if other == own:
                        continue
                    if other is None or FLOOR_OF[other] >= FLOOR_OF[own]:
                        offences.append(f'{rel}:{number}: includes "{target}" ({other or "no floor"} is not below {own})')
    return offences


def main():
    src_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    offences = check(os.path.normpath(src_root))
    for line in offences:
        print(line)
    if offences:
        return 1
    print("every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
