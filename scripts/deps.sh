#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and runs with.
# Only packages that are missing are installed; a machine that has them all
# is left alone.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  mold  # the fast linker (lld or ld when it is missing)
  tcl8.6-dev tk8.6-dev libcurl4-openssl-dev nlohmann-json3-dev
  libcurl3-gnutls  # libcurl's GnuTLS flavour, which the program falls back to (usually there through git)
  libarchive-dev libisal-dev libssl-dev libpcre2-dev
  openssl  # release signing (scripts/sign-release) and the tests' throw-away release key
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  nettle-dev liblzma-dev libbz2-dev  # static archives linked with libarchive into the executables
  python3  # also generates the HTML5 character reference table at build time
  # tools the program runs
  curl tar gzip psmisc procps sudo util-linux
  # test peers and tools
  xvfb xauth x11-utils x11-apps xdotool python3 python3-pyftpdlib python3-cryptography  # x11-apps: xwd shots
  samba smbclient iproute2 dpkg-dev fakeroot uidmap
  cifs-utils  # installed, so a test that counts mount.cifs missing must hide it from its own search path
  gpg locales python3-fusepy  # apt test kit: signed repositories, ru_RU sources, a hung FUSE mount
  isal  # igzip: the inflate floor the archive benchmarks compare with
  wine wine64  # one test makes a real prefix with wineboot (about 100 MB)
  rsync  # prefix copies (the program runs it; tests use it too)
  icoutils desktop-file-utils libglib2.0-bin  # shortcut icons, the .desktop validator, gio launch
  binutils-mingw-w64-x86-64  # tiny Windows programs with icons for the icon tests
  pciutils lsb-release  # the system tab reads lspci and lsb_release
  xdg-utils file  # the terminal tab opens its log with xdg-open, which asks file for the type
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Устанавливаются пакеты: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
