#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then an
# AddressSanitizer+UBSan build running the whole suite, then a
# ThreadSanitizer build running the threaded suites (names ending in "Threads").
# QVT_QUICK=1 runs only the plain build (for a fast local loop).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
run_suite() {  # <build dir> <sanitizer> [ctest args...]
  local dir=$1 san=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DQVT_SANITIZE="$san" \
    $([ -n "$san" ] && echo -DQVT_BUILD_BENCH=OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --no-tests=error "$@")
}

run_suite build ""
if [ "${QVT_QUICK:-0}" != "1" ]; then
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan address
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build-tsan thread -R 'Threads\.'
fi
echo "Все тесты пройдены."
