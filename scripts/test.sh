#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then an
# AddressSanitizer+UBSan build running the whole suite, then a
# ThreadSanitizer build running the threaded suites (names ending in "Threads").
# The plain build's executables must pass scripts/check_portable.sh.
# First of all, every include must point down the floors of the source tree.
# QVT_QUICK=1 runs only the plain build (for a fast local loop).
# QVT_STRESS=1 runs only the plain build's suite on a busy machine: busy loops
# on twice as many threads as there are cores, ctest with twice the cores in
# parallel. QVT_STRESS_RUNS=N repeats that run N times (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
python3 scripts/check_layers.py

# The compiler cache serves every clone of the tree, wherever it lies: paths
# inside the checkout are hashed relative to it, and the build folder's own
# path is left out of the hash. Objects built on a precompiled header are
# cached too (its defines and time macros are not hashed).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Every tree compiles its sources in batches (unity build), without
# precompiled headers: a batch parses the heavy headers once anyway. A failing
# batch names its files in <tree>/**/unity/<target>_<n>.cpp. QVT_UNITY=0 builds
# one unit per file instead (to tell which file of a batch breaks).
# CMake's own unity build stays off: it would batch the batches (and a tree
# configured with it before keeps it in its cache).
unity_args=(-DQVT_UNITY=ON -DQVT_PCH=OFF -DCMAKE_UNITY_BUILD=OFF)
[ "${QVT_UNITY:-1}" = "0" ] && unity_args=(-DQVT_UNITY=OFF -DCMAKE_UNITY_BUILD=OFF)

# The apt test kit keeps the packages and indexes it built by their digest;
# the three trees share them (each would build the same ones again).
export QVT_TEST_KIT_CACHE="${QVT_TEST_KIT_CACHE:-$PWD/build/tests/apt-kit-cache}"

jobs=$(nproc)
# Most tests wait on child processes, sockets or the display, so the suites
# run twice as many tests as there are cores to keep the cores busy (the
# suite holds at that level even beside a CPU hog: QVT_STRESS=1), but never
# more than six at once: every test starts processes, and on the virtual
# machines measured process starts do not scale with the cores (the plain
# suite on 8 cores: 328 s with 6 tests at once, 345 s with 8, 376 s with 16,
# 391 s with 4).
test_jobs=$((2 * jobs))
[ "$test_jobs" -le 6 ] || test_jobs=6
# Those are the slots for tests that keep a CPU busy. Suites marked "waits"
# in tests/suite_costs.txt (the program's own pauses, time limits, peers) run
# beside them without a slot, as many again at most: on the 8-core machine
# measured the plain suite took 212 s instead of 252, the AddressSanitizer
# suite 318 s instead of 333.

# QVT_STAGE_LOG=<file>: every stage appends "<tree> <stage> <wall s> <CPU s>"
# to it (bench/ci_cost.sh reads it). CPU is that of the stage's processes.
timed() {  # <tree> <stage> <command...>
  local tree=$1 stage=$2; shift 2
  if [ -z "${QVT_STAGE_LOG:-}" ]; then "$@"; return; fi
  local file=${QVT_STAGE_LOG}.times.$BASHPID wall0 cpu rc=0
  wall0=$(date +%s.%N)
  # A shell of its own runs the command and reports its children's CPU: this
  # shell's own count would also take in the jobs it runs in the background.
  bash -c '"$@"; rc=$?; times >"$0"; exit $rc' "$file" "$@" || rc=$?
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/);
                       printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$file")
  rm -f "$file"
  awk -v t="$tree" -v s="$stage" -v w0="$wall0" -v w1="$(date +%s.%N)" -v c="$cpu" \
      'BEGIN { printf "%s %s %.1f %.1f\n", t, s, w1 - w0, c }' >>"$QVT_STAGE_LOG"
  return $rc
}

configure() {  # <build dir> <sanitizer> [cmake args...]
  local dir=$1 san=$2; shift 2
  local tree_args=()
  if [ -n "$san" ]; then
    # Sanitizer trees: no benchmarks, and line tables as the only debug info
    # (enough for the sanitizers' stack traces).
    tree_args=(-DQVT_BUILD_BENCH=OFF
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  fi
  timed "$dir" configure cmake -S . -B "$dir" -G Ninja -DQVT_SANITIZE="$san" \
    "${unity_args[@]}" "${tree_args[@]}" "$@" >/dev/null
}
compile() {  # <build dir>
  timed "$1" build cmake --build "$1" -j "$jobs"
}
build() {  # <build dir> <sanitizer> [cmake args...]
  configure "$@"
  compile "$1"
}
run_tests() {  # <build dir> <parallel runs> [ctest args...]
  local dir=$1 parallel=$2; shift 2
  timed "$dir" tests \
    bash -c 'cd "$1" && shift && ctest "$@"' _ "$dir" -j "$parallel" \
    --output-on-failure --no-tests=error "$@"
}
run_suite() {  # <build dir>: the whole suite, CPU slots and waiting suites beside
  local spec=$1/cpu-slots.json
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$test_jobs" >"$spec"
  run_tests "$1" $((2 * test_jobs)) --resource-spec-file "$PWD/$spec"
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

# The sanitizer trees are configured while the plain tree builds: a configure
# keeps one core busy for some seconds, and a build from the compiler cache
# leaves cores idle.
if [ "${QVT_QUICK:-0}" != "1" ]; then
  configure build-asan address &
  asan_configured=$!
  # Only the test files of the *Threads suites: the stage runs nothing else.
  configure build-tsan thread -DQVT_THREADS_TESTS_ONLY=ON &
  tsan_configured=$!
fi
build build ""
# The shipped executables start on the oldest supported system too.
scripts/check_portable.sh build/bin/QVT-Morvane build/bin/QVT-Morvane-Auto build/bin/QVT-Morvane-Min
run_suite build
# The stages run one after another. Compiling the sanitizer trees (niced)
# during the plain suite saved nothing on the 8-core machine measured: the
# suite took 524 s instead of 332, the AddressSanitizer build 624 s instead
# of 230.
if [ "${QVT_QUICK:-0}" != "1" ]; then
  wait "$asan_configured"
  compile build-asan
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan
  wait "$tsan_configured"
  compile build-tsan
  # One test per core here: a test under ThreadSanitizer is CPU-bound itself.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_tests build-tsan "$jobs" -R 'Threads$'
fi
echo "Все тесты пройдены."
