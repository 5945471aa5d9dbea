#!/usr/bin/env bash
# Builds the three executables for publishing (Release, portable), checks them
# with scripts/check_portable.sh and lays out a release folder as the
# self-updater reads it:
#
#   <folder>/Version.txt          APP_VERSION and BUILD_TIME of this build
#   <folder>/VurIvaviz/<name>     the executables, debug sections stripped
#
# The build time (local, "%Y-%m-%d %H:%M", taken when the build starts) is
# stamped into the executables after the link (scripts/stamp_build_time.py),
# so the window title and the self-update's comparison tell two builds of one
# version apart, while every object stays as the compiler cache keeps it.
#
# then sign it: scripts/sign-release <folder> <private key file>.
# The build tree is build-release/ (QVT_RELEASE_BUILD_DIR to change it).
#
#   scripts/build_release.sh <folder>
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "Использование: $0 ПАПКА_ВЫПУСКА" >&2
  exit 2
fi
folder=$1
cd "$(dirname "$0")/.."
build=${QVT_RELEASE_BUILD_DIR:-build-release}
names=(QVT-Morvane QVT-Morvane-Auto QVT-Morvane-Min)

build_time=$(date '+%Y-%m-%d %H:%M')
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVT_SANITIZE= -DQVT_PCH=OFF \
  -DQVT_BUILD_TESTS=OFF -DQVT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target programs
scripts/check_portable.sh "${names[@]/#/$build/bin/}"

version=$(sed -n 's/.*APP_VERSION = "\(.*\)";.*/\1/p' src/core/base/identity.h)
[ -n "$version" ] || { echo "APP_VERSION не найден в src/core/base/identity.h" >&2; exit 1; }

mkdir -p "$folder/VurIvaviz"
for name in "${names[@]}"; do
  objcopy --strip-debug "$build/bin/$name" "$folder/VurIvaviz/.$name.new"
  scripts/stamp_build_time.py "$build_time" "$folder/VurIvaviz/.$name.new"
  chmod 0755 "$folder/VurIvaviz/.$name.new"
  mv -f "$folder/VurIvaviz/.$name.new" "$folder/VurIvaviz/$name"
done
{
  echo "APP_VERSION = $version"
  echo "BUILD_TIME = $build_time"
} >"$folder/Version.txt"
echo "Выпуск $version собран в $folder; подпишите: scripts/sign-release $folder <закрытый ключ>"
