#!/usr/bin/env bash
# Makes the SMB client tools kit resources/PacketDeps/deps_astra_<build>.tar.gz:
# cifs-utils, smbclient and samba-common-bin with every package they need that
# a workstation of the target build lacks, as a gzip tar with the .deb files at
# its top level (what the program's SMB tools installer unpacks and installs
# with dpkg -i).
#
# Run it as root on a freshly installed Astra Linux of the target build whose
# apt lists reach that build's repositories (network or a mounted disc). apt
# works against a private package cache in /var/tmp and installs nothing. What
# counts as "already there" is this machine's dpkg database, or the one given
# with --status (for instance /var/lib/dpkg/status copied from a fresh
# workstation): a dependency installed there is not put into the kit.
#
#   scripts/make_smb_deps_kit.sh [--build 1-8] [--output-dir DIR] [--status FILE] [--no-update]
#
# --build        the build the kit is for ("1-7", "1-8"); default: this machine's
# --output-dir   where deps_astra_<build>.tar.gz is written; default: resources/PacketDeps
# --status       dpkg status file to resolve against; default: this machine's
# --no-update    use the apt lists as they are (no apt-get update)
set -euo pipefail

PACKAGES=(cifs-utils smbclient samba-common-bin)

usage() {
  echo "Использование: scripts/make_smb_deps_kit.sh [--build 1-8] [--output-dir КАТАЛОГ] [--status ФАЙЛ] [--no-update]" >&2
}

fail() {
  echo "Ошибка: $*" >&2
  exit 1
}

# The build as the program tells it: the first "1.N" of /etc/astra-release,
# else VERSION_ID / VERSION of /etc/os-release.
detect_build() {
  local text version
  if [[ -r /etc/astra-release ]]; then
    text=$(cat /etc/astra-release)
    if [[ $text =~ (^|[^0-9])1\.([0-9]+) ]]; then
      echo "1-${BASH_REMATCH[2]}"
      return
    fi
  fi
  if [[ -r /etc/os-release ]]; then
    version=$(sed -n -e 's/^VERSION_ID=//p' -e 's/^VERSION=//p' /etc/os-release | head -n 1 | tr -d '"')
    if [[ $version =~ ^1\.([0-9]+) ]]; then
      echo "1-${BASH_REMATCH[1]}"
      return
    fi
  fi
}

# %XX sequences of a URI decoded.
uri_decode() {
  printf '%b' "${1//%/\\x}"
}

build=""
output_dir="$(cd "$(dirname "$0")/.." && pwd)/resources/PacketDeps"
status_file=""
update=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) [[ $# -ge 2 ]] || { usage; exit 2; }; build=$2; shift 2 ;;
    --output-dir) [[ $# -ge 2 ]] || { usage; exit 2; }; output_dir=$2; shift 2 ;;
    --status) [[ $# -ge 2 ]] || { usage; exit 2; }; status_file=$2; shift 2 ;;
    --no-update) update=0; shift ;;
    *) echo "Неизвестный параметр: $1" >&2; usage; exit 2 ;;
  esac
done

[[ -n $build ]] || build=$(detect_build)
[[ -n $build ]] || fail "сборка Astra Linux не определена; укажите --build"
[[ $build =~ ^1-[0-9]+$ ]] || fail "недопустимая сборка: $build (ожидается 1-7, 1-8...)"
[[ $(id -u) -eq 0 ]] || fail "запускайте от root"
[[ -z $status_file || -f $status_file ]] || fail "нет файла состояния dpkg: $status_file"
mkdir -p -- "$output_dir"
output="$(cd "$output_dir" && pwd)/deps_astra_${build}.tar.gz"

work=$(mktemp -d /var/tmp/qvt-smbkit-XXXXXX)
trap 'rm -rf -- "$work" "$output.tmp"' EXIT
cache="$work/cache"
mkdir -p "$cache/partial"

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o "Dir::Cache::archives=$cache" -o "Dir::Cache::archives::partial=$cache/partial"
          -o APT::Keep-Downloaded-Packages=true)
[[ -z $status_file ]] || apt_opts+=(-o "Dir::State::status=$status_file")

if [[ $update -eq 1 ]]; then
  echo "apt-get update..."
  apt-get update </dev/null || fail "apt-get update завершился с ошибкой"
fi

if [[ -z $status_file ]]; then
  for package in "${PACKAGES[@]}"; do
    if dpkg-query -W -f='${Status}' -- "$package" 2>/dev/null | grep -q ' installed$'; then
      echo "Внимание: $package уже установлен здесь; его зависимости, установленные на этой машине," \
           "в комплект не попадут (используйте чистую установку или --status)" >&2
    fi
  done
fi

# What apt would fetch: one line per file, 'URI' FILE SIZE HASH.
listing=$(apt-get install --reinstall --print-uris -qq -y "${apt_opts[@]}" -- "${PACKAGES[@]}" </dev/null) ||
  fail "apt-get не смог разрешить зависимости: ${PACKAGES[*]}"
[[ -n $listing ]] || fail "apt-get не назвал ни одного пакета"

echo "Скачивание пакетов в $cache ..."
apt-get install --reinstall --download-only -y "${apt_opts[@]}" -- "${PACKAGES[@]}" </dev/null ||
  fail "apt-get install --download-only завершился с ошибкой"

# apt uses packages of file: repositories in place instead of caching them:
# those are copied here.
files=()
while read -r uri file _; do
  uri=${uri#\'}
  uri=${uri%\'}
  [[ $file =~ ^[A-Za-z0-9][A-Za-z0-9+.~%_:-]*\.deb$ ]] || fail "недопустимое имя файла от apt: $file"
  if [[ ! -f $cache/$file && $uri == file:* ]]; then
    source=$(uri_decode "${uri#file:}")
    [[ $source == /* && -f $source ]] || fail "нет файла локального репозитория: $source"
    cp -- "$source" "$cache/$file"
  fi
  [[ -f $cache/$file ]] || fail "пакет не скачан: $file"
  files+=("$file")
done <<<"$listing"

tar --owner=0 --group=0 --numeric-owner --mode=0644 -C "$cache" -czf "$output.tmp" -- "${files[@]}"
mv -f -- "$output.tmp" "$output"
echo "Комплект записан: $output (${#files[@]} пакетов)"
printf '  %s\n' "${files[@]}"
