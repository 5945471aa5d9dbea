#!/bin/sh
# Records anew the apt and dpkg outputs under tests/data/apt_output with real
# apt and dpkg in the tests' sandbox (needs root, unshare and localedef).
# Usage: scripts/record_apt_output.sh [build folder]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}
cmake --build "$build" --target record_apt_output
"$build/tests/record_apt_output" "$here/tests/data/apt_output"
