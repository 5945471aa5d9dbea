#!/usr/bin/env bash
# What the CI costs: runs scripts/test.sh (every stage) in a fresh clone of
# this checkout's commit and prints one table: wall and CPU seconds of each
# stage of each tree, the peak disk of the trees, the peak memory of the run,
# the ten costliest translation units and the ten slowest tests.
#
#   bench/ci_cost.sh [--cores N] [--cache DIR] [--work DIR] [--keep]
#
# --cores N   run on the first N cores only (taskset)
# --cache DIR the compiler cache to use and keep (default: a new, empty one
#             removed afterwards); a second run with the same DIR measures a
#             second clone that finds its objects in the cache
# --work DIR  where the clone and the cache go (default: a new folder under
#             /var/tmp); the clone is removed afterwards unless --keep
# Extra environment (QVT_UNITY=0 and the like) reaches scripts/test.sh.
set -euo pipefail

cores="" cache="" work="" keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cores N] [--cache DIR] [--work DIR] [--keep]" >&2; exit 2 ;;
  esac
done

source_tree=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$source_tree" rev-parse HEAD)
[ -n "$work" ] || work=$(mktemp -d /var/tmp/qvt-ci-cost.XXXXXX)
mkdir -p "$work"
work=$(cd "$work" && pwd)
clone=$(mktemp -d "$work/clone.XXXXXX")
own_cache=0
if [ -z "$cache" ]; then
  cache="$work/ccache"
  rm -rf "$cache"
  own_cache=1
fi
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
cleanup() {
  [ -n "${sampler_pid:-}" ] && kill "$sampler_pid" 2>/dev/null
  if [ "$keep" = "0" ]; then
    rm -rf "$clone"
    [ "$own_cache" = "1" ] && rm -rf "$cache"
  fi
  return 0
}
trap cleanup EXIT

git clone --quiet --no-local --no-checkout "$source_tree" "$clone"
git -C "$clone" checkout --quiet "$commit"

# The cache is this run's own: nothing of the machine's ccache configuration
# or cache is used.
export CCACHE_DIR="$cache" CCACHE_CONFIGPATH="$cache/ccache.conf"
touch "$CCACHE_CONFIGPATH"
ccache --zero-stats >/dev/null

stages="$work/stages.txt"
: >"$stages"
log="$work/test.log"
pin=()
if [ -n "$cores" ]; then
  pin=(taskset -c "0-$((cores - 1))")
fi

# Peak memory: the resident memory of every process of the run's session,
# summed, sampled each second; peak disk is read at the end (trees only grow).
memory_peak="$work/memory_peak"
echo 0 >"$memory_peak"
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s.%N)
set +e
setsid "${pin[@]}" env QVT_STAGE_LOG="$stages" "$clone/.ci/run" >"$log" 2>&1 &
run_pid=$!
(
  peak=0
  while kill -0 "$run_pid" 2>/dev/null; do
    rss=$(ps -o rss= -s "$run_pid" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
    if [ "$rss" -gt "$peak" ]; then peak=$rss; echo "$peak" >"$memory_peak"; fi
    sleep 1
  done
) &
sampler_pid=$!
wait "$run_pid"
rc=$?
set -e
total_wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""

echo "CI cost of $commit on ${cores:-$(nproc)} cores (load at the start: $load_at_start)"
echo "scripts/test.sh: exit $rc, $total_wall s wall; log: $log"
echo
printf '%-12s %-10s %10s %10s\n' tree stage "wall s" "CPU s"
awk '{ printf "%-12s %-10s %10.0f %10.0f\n", $1, $2, $3, $4; w += $3; c += $4 }
     END { printf "%-12s %-10s %10.0f %10.0f\n", "all", "", w, c }' <(sort -s -k1,1 "$stages")
echo
for tree in build build-asan build-tsan; do
  [ -d "$clone/$tree" ] || continue
  # CTest runs a suite per process: the tests are counted by their result lines.
  tests=$(grep -cE '^\[ +(OK|FAILED|SKIPPED) \] [^ ]+ \([0-9]+ ms\)$' \
    "$clone/$tree/Testing/Temporary/LastTest.log" 2>/dev/null || echo 0)
  printf 'disk %-12s %6s   tests run %s\n' "$tree" "$(du -sh "$clone/$tree" | cut -f1)" "$tests"
done
grep -E 'tests passed|tests failed out of' "$log" | sed 's/^/ctest: /'
printf 'disk of the trees together: %s\n' "$(du -shc "$clone"/build* | tail -1 | cut -f1)"
printf 'peak memory of the run: %s MiB\n' "$(($(cat "$memory_peak") / 1024))"
echo "ccache: $(ccache --print-stats | awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit)$/ { h += $2 }
  $1 ~ /^cache_miss$/ { m = $2 } END { printf "%d hits, %d misses", h, m }')"
echo
echo "Ten costliest translation units (seconds of one compile, from .ninja_log):"
for tree in build build-asan build-tsan; do
  [ -f "$clone/$tree/.ninja_log" ] || continue
  awk -v t="$tree" 'NR > 1 && $4 ~ /\.o$/ { last[$4] = ($2 - $1) / 1000 }
    END { for (o in last) printf "%8.1f  %-10s %s\n", last[o], t, o }' "$clone/$tree/.ninja_log"
done | sort -rn | awk 'NR <= 10'  # reads to the end: an early close would end sort with SIGPIPE
echo
echo "Ten slowest CTest tests (suites; the console passes one by one), seconds from ctest's cost data:"
for tree in build build-asan build-tsan; do
  f="$clone/$tree/Testing/Temporary/CTestCostData.txt"
  [ -f "$f" ] || continue
  awk -v t="$tree" '/^---/ { exit } NF == 3 { printf "%8.1f  %-10s %s\n", $3, t, $1 }' "$f"
done | sort -rn | awk 'NR <= 10'  # reads to the end: an early close would end sort with SIGPIPE
exit "$rc"
