#!/usr/bin/env bash
# Builds the program and starts it. The first argument may name the variant
# (full, auto, light; default full); the rest go to the program.
set -euo pipefail
variant=full
case "${1:-}" in
  full|auto|light) variant=$1; shift ;;
  ""|-*) ;;
  *)
    # A mistyped variant must not start the default one with it as an argument.
    echo "Неизвестный вариант сборки: $1 (допустимы full, auto, light)" >&2
    echo "Использование: scripts/run.sh [full|auto|light] [параметры программы]" >&2
    exit 2 ;;
esac
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target "qvt_$variant"
case $variant in
  full) name=QVT-Morvane ;; auto) name=QVT-Morvane-Auto ;; light) name=QVT-Morvane-Min ;;
esac
exec "build/bin/$name" "$@"
