#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then an
# AddressSanitizer+UBSan build running the whole suite, then a
# ThreadSanitizer build running the threaded suites (names ending in "Threads").
# First of all, every include must point down the floors of the source tree.
# QVT_QUICK=1 runs only the plain build (for a fast local loop).
# QVT_STRESS=1 runs only the plain build's suite on a busy machine: busy loops
# on twice as many threads as there are cores, ctest with twice the cores in
# parallel. QVT_STRESS_RUNS=N repeats that run N times (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
python3 scripts/check_layers.py

jobs=$(nproc)
build() {  # <build dir> <sanitizer>
  local dir=$1 san=$2
  cmake -S . -B "$dir" -G Ninja -DQVT_SANITIZE="$san" \
    $([ -n "$san" ] && echo -DQVT_BUILD_BENCH=OFF) >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # <build dir> <parallel runs> [ctest args...]
  local dir=$1 parallel=$2; shift 2
  (cd "$dir" && ctest -j "$parallel" --output-on-failure --no-tests=error "$@")
}

# The CPU hog of the load check: busy shell loops, ended by their own ids.
hog_pids=()
start_hog() {  # <number of loops>
  for ((i = 0; i < $1; i++)); do
    (while :; do :; done) &
    hog_pids+=($!)
  done
}
stop_hog() {
  [ ${#hog_pids[@]} -eq 0 ] && return 0
  kill "${hog_pids[@]}" 2>/dev/null || true
  wait "${hog_pids[@]}" 2>/dev/null || true
  hog_pids=()
}
trap stop_hog EXIT

if [ "${QVT_STRESS:-0}" = "1" ]; then
  build build ""
  runs=${QVT_STRESS_RUNS:-1}
  failed=0
  for ((run = 1; run <= runs; run++)); do
    echo "Прогон под нагрузкой $run из $runs: $((2 * jobs)) циклов нагрузки, ctest -j $((2 * jobs))"
    start_hog $((2 * jobs))
    started=$(date +%s)
    if run_tests build $((2 * jobs)); then result="пройден"; else result="есть падения"; failed=$((failed + 1)); fi
    stop_hog
    echo "Прогон $run: $result, $(($(date +%s) - started)) с"
  done
  if [ "$failed" -ne 0 ]; then
    echo "Прогонов с падениями: $failed из $runs."
    exit 1
  fi
  echo "Все тесты пройдены под нагрузкой ($runs из $runs)."
  exit 0
fi

build build ""
run_tests build "$jobs"
if [ "${QVT_QUICK:-0}" != "1" ]; then
  build build-asan address
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-asan "$jobs"
  build build-tsan thread
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_tests build-tsan "$jobs" -R 'Threads\.'
fi
echo "Все тесты пройдены."
