#!/usr/bin/env bash
# Runs the executables in an older system's root, by hand (not in CI): a
# Debian 11 minbase root (glibc 2.31, OpenSSL 1.1.1, libcurl 7.74, Tcl/Tk
# 8.6.11), the nearest to Astra Linux 1.7 that debootstrap can make from the
# Debian package mirror in this machine's apt sources. The root is made once
# and kept in $QVT_OLD_ROOT_CACHE (default /var/cache/qvt-old-root); every run
# works on a throw-away overlay of it, in private mount, PID and network
# namespaces (loopback only), so neither the cached root nor this machine
# changes.
#
#   scripts/try_old_root.sh [build folder]     (default: build; run as root)
#
# Cases: --help and --check-sudo of the three executables, --console to its
# outcome without a network, the main window on Xvfb (a screenshot kept in
# $QVT_OLD_ROOT_OUT, default <build>/old-root), a credential saved and read
# back, an HTTPS download from a loopback server whose certificate a
# throw-away CA signed, and a release signature made with a throw-away key,
# accepted, then refused once the list is tampered with. The last three run
# test-bin/qvt_old_root_probe, the program's own code linked like the
# executables. One line per case; the exit code is non-zero on any failure.
# Also: an offline kit (.tar.gz) unpacked by the probe in the root, which has
# no libisal2, as Astra Linux 1.7 as installed: zlib inflates it.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if [ "${1:-}" != "--inside" ]; then
  build=$(realpath "${1:-build}")
  cache=${QVT_OLD_ROOT_CACHE:-/var/cache/qvt-old-root}
  root=$cache/bullseye
  out=${QVT_OLD_ROOT_OUT:-$build/old-root}
  [ "$(id -u)" = 0 ] || { echo "Нужны права root" >&2; exit 2; }
  for exe in bin/QVT-Morvane bin/QVT-Morvane-Auto bin/QVT-Morvane-Min test-bin/qvt_old_root_probe; do
    [ -x "$build/$exe" ] || { echo "Нет $build/$exe: соберите проект" >&2; exit 2; }
  done
  if [ ! -x "$root/bin/sh" ]; then
    # The Debian mirror of this machine's own apt sources.
    mirror=$(grep -rhoE '^(URIs:|deb)\s+\S+/debian/?(\s|$)' /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null |
      awk '{print $2}' | head -n 1 || true)  # grep fails on a missing sources.list
    [ -n "$mirror" ] || { echo "В источниках apt нет зеркала Debian" >&2; exit 2; }
    command -v debootstrap >/dev/null || apt-get install -y debootstrap
    mkdir -p "$cache"
    rm -rf "$root.tmp"
    echo "Создаю корень Debian 11 в $root (один раз)..."
    debootstrap --variant=minbase --include=xvfb,tk8.6,libcurl4,sudo,ca-certificates,x11-apps,libssl1.1 \
      bullseye "$root.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
      { echo "debootstrap не удался, см. $cache/debootstrap.log" >&2; exit 1; }
    mv "$root.tmp" "$root"
  fi
  if [ ! -e "$root/usr/lib/x86_64-linux-gnu/libcurl-gnutls.so.4" ]; then
    # libcurl's GnuTLS flavour (the one git brings) for the downloads with
    # libcurl.so.4 hidden; added once, also to a root made without it.
    echo "Добавляю libcurl3-gnutls в корень $root (один раз)..."
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      sh -c 'apt-get update && apt-get install -y --no-install-recommends libcurl3-gnutls' >"$cache/gnutls.log" 2>&1 ||
      { echo "libcurl3-gnutls не установлен, см. $cache/gnutls.log" >&2; exit 1; }
  fi
  mkdir -p "$out"
  exec unshare --mount --pid --net --fork --kill-child "$0" --inside "$build" "$root" "$out"
fi

# --- Inside the namespaces ---------------------------------------------------
build=$2 root=$3 out=$4
mount --make-rprivate /
work=$(mktemp -d /tmp/qvt-old-root.XXXXXX)
mount -t tmpfs tmpfs "$work"
mkdir -p "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/work" "$work/root"
r=$work/root
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs tmpfs "$r/tmp"
ip link set lo up
mkdir -p "$r/opt/qvt"
cp "$build"/bin/QVT-Morvane* "$build/test-bin/qvt_old_root_probe" "$r/opt/qvt/"

failures=0
pass() { echo "ОК    $1"; }
fail() { echo "СБОЙ  $1${2:+: $2}"; failures=$((failures + 1)); }
# Runs a command in the root as root in a clean environment.
in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LANG=C.UTF-8 "$@"; }

echo "Корень: $(in_root sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), $(in_root ldd --version | head -n 1)"
echo "Библиотеки: $(cd "$r/usr/lib/x86_64-linux-gnu" && ls libcrypto.so.* libcurl.so.4 libtcl8.6.so libtk8.6.so | tr '\n' ' ')"

for name in QVT-Morvane QVT-Morvane-Auto QVT-Morvane-Min; do
  if text=$(in_root "/opt/qvt/$name" --help 2>&1) && grep -q "Использование" <<<"$text"; then
    pass "$name --help"
  else
    fail "$name --help" "$(tail -n 2 <<<"$text")"
  fi
  if text=$(in_root "/opt/qvt/$name" --check-sudo 2>&1); then
    pass "$name --check-sudo"
  else
    fail "$name --check-sudo" "$(tail -n 2 <<<"$text")"
  fi
done

# --console without a network: it must reach its own end, not crash or hang.
code=0
timeout 900 chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LANG=C.UTF-8 \
  /opt/qvt/QVT-Morvane --console </dev/null >"$out/console.log" 2>&1 || code=$?
if [ "$code" -lt 124 ]; then
  pass "QVT-Morvane --console без сети (код $code): $(grep -v '^\s*$' "$out/console.log" | tail -n 1 | cut -c1-120)"
else
  fail "QVT-Morvane --console без сети" "код $code, журнал $out/console.log"
fi

# The main window on Xvfb: waits until it is mapped, keeps a screenshot.
in_root Xvfb :42 -screen 0 1280x900x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
export DISPLAY=:42
for _ in $(seq 300); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LANG=C.UTF-8 DISPLAY=:42 \
  /opt/qvt/QVT-Morvane >"$out/window.log" 2>&1 &
window=$!
shown=""
for _ in $(seq 600); do  # up to 60 s; the window maps within a few seconds
  if xdotool search --onlyvisible --name "QVT-Morvane" >/dev/null 2>&1; then shown=1; break; fi
  kill -0 "$window" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$shown" ]; then
  sleep 3  # the first fact pass fills the tabs
  xwd -root -silent -out "$out/window.xwd"
  pass "главное окно на Xvfb (снимок $out/window.xwd)"
else
  fail "главное окно на Xvfb" "окно не появилось, журнал $out/window.log"
fi
kill "$window" 2>/dev/null || true
wait "$window" 2>/dev/null || true
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true

# Tag colours of a tree view: a row tagged green on yellow, shot by xwd, the
# tag's pixels counted. Tk 8.6.9 (Astra Linux 1.7) maps the tree's colours for
# {!disabled !selected}, which hides them; the probe sets that map or keeps the
# root's own (Tk 8.6.11), with or without the window's fix-up.
tag_pixels() {  # prints "<yellow fill pixels> <green text pixels>" of an xwd file
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
header, width, height, order, bpp, bpl, masks, ncolors = f[0], f[4], f[5], f[7], f[11], f[12], f[14:17], f[19]
shifts = [(m & -m).bit_length() - 1 for m in masks]
step, at = bpp // 8, header + ncolors * 12
fill = text = 0
for y in range(height):
    row = data[at + y * bpl:at + y * bpl + width * step]
    for x in range(0, width * step, step):
        v = int.from_bytes(row[x:x + step], "little" if order == 0 else "big")
        r, g, b = ((v & m) >> s for m, s in zip(masks, shifts))
        if (r, g, b) == (0xff, 0xe0, 0x00):
            fill += 1
        elif r < 0x50 and 0x60 <= g <= 0xa0 and b < 0x50:
            text += 1
print(fill, text)
PY
}
in_root Xvfb :43 -screen 0 1280x900x24 -nolisten tcp >"$out/xvfb-tags.log" 2>&1 &
xvfb=$!
for _ in $(seq 300); do DISPLAY=:43 xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
for run in "tk869 as-is" "tk869 fix" "own fix"; do
  set -- $run
  shot=/tmp/tags-$1-$2.xwd
  if ! text=$(chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LANG=C.UTF-8 \
    DISPLAY=:43 /opt/qvt/qvt_old_root_probe treeview "$shot" "$1" "$2" 2>&1); then
    fail "цвета тегов ($run)" "$text"
    continue
  fi
  cp "$r$shot" "$out/"
  read -r fill green < <(tag_pixels "$r$shot")
  case "$run" in
    "tk869 as-is")
      if [ "$fill" -eq 0 ]; then pass "карта Tk 8.6.9 без исправления прячет цвета тегов (сбой воспроизведён)"
      else fail "карта Tk 8.6.9 без исправления" "цвета тегов видны ($fill), сбой не воспроизводится"; fi ;;
    *)
      if [ "$fill" -gt 1000 ] && [ "$green" -gt 10 ]; then
        pass "цвета тегов с исправлением ($([ "$1" = own ] && echo "карта Tk корня" || echo "карта Tk 8.6.9"))"
      else
        fail "цвета тегов с исправлением ($run)" "жёлтых точек $fill, зелёных $green; снимок $out/$(basename "$shot")"
      fi ;;
  esac
done
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true

# A credential saved and read back: PBKDF2 and AES through the root's libcrypto.
if text=$(in_root /opt/qvt/qvt_old_root_probe credential /root/credentials.json 2>&1); then
  pass "учётные данные сохранены и прочитаны ($(ls "$r"/usr/lib/x86_64-linux-gnu/libcrypto.so.* | xargs -n1 basename | tr '\n' ' '))"
else
  fail "учётные данные" "$text"
fi

# HTTPS from a loopback server with a throw-away CA.
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 -subj "/CN=QVT test CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$pki/server.key" -out "$pki/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$pki/ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext" -out "$pki/server.pem" 2>/dev/null
mkdir -p "$pki/www"
head -c 3000000 /dev/urandom >"$pki/www/payload.bin"
sha=$(sha256sum "$pki/www/payload.bin" | cut -d' ' -f1)
/usr/bin/python3 - "$pki" >"$pki/server.log" 2>&1 <<'PY' &
import http.server, ssl, sys, os
pki = sys.argv[1]
os.chdir(os.path.join(pki, "www"))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
open(os.path.join(pki, "ready"), "w").close()
server.serve_forever()
PY
server=$!
for _ in $(seq 300); do [ -e "$pki/ready" ] && break; sleep 0.1; done
cp "$pki/ca.pem" "$r/tmp/ca.pem"
if text=$(in_root /opt/qvt/qvt_old_root_probe download https://127.0.0.1:8443/payload.bin /tmp/ca.pem /tmp/payload.bin "$sha" 2>&1) &&
  [ "$(sha256sum "$r/tmp/payload.bin" | cut -d' ' -f1)" = "$sha" ]; then
  pass "загрузка по HTTPS с loopback-сервера, сертификат от временного центра"
else
  fail "загрузка по HTTPS" "$text"
fi
# The same server without its CA must be refused.
if text=$(in_root /opt/qvt/qvt_old_root_probe download https://127.0.0.1:8443/payload.bin /etc/ssl/certs/ca-certificates.crt /tmp/other.bin "$sha" 2>&1); then
  fail "загрузка по HTTPS с чужим сертификатом" "принята"
else
  pass "загрузка по HTTPS с чужим сертификатом отвергнута"
fi
# The same two with only libcurl's GnuTLS flavour: libcurl.so.4 moved aside in
# the overlay, the program falls back to libcurl-gnutls.so.4.
lib=$r/usr/lib/x86_64-linux-gnu
mv "$lib/libcurl.so.4" "$work/libcurl.so.4.hidden"
if text=$(in_root /opt/qvt/qvt_old_root_probe download https://127.0.0.1:8443/payload.bin /tmp/ca.pem /tmp/payload-gnutls.bin "$sha" 2>&1) &&
  [ "$(sha256sum "$r/tmp/payload-gnutls.bin" | cut -d' ' -f1)" = "$sha" ]; then
  pass "загрузка по HTTPS через libcurl-gnutls.so.4 (libcurl.so.4 скрыта)"
else
  fail "загрузка по HTTPS через libcurl-gnutls.so.4" "$text"
fi
if text=$(in_root /opt/qvt/qvt_old_root_probe download https://127.0.0.1:8443/payload.bin /etc/ssl/certs/ca-certificates.crt /tmp/other-gnutls.bin "$sha" 2>&1); then
  fail "загрузка через libcurl-gnutls.so.4 с чужим сертификатом" "принята"
else
  pass "загрузка через libcurl-gnutls.so.4 с чужим сертификатом отвергнута"
fi
mv "$work/libcurl.so.4.hidden" "$lib/libcurl.so.4"
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true

# A release list signed with a throw-away Ed25519 key, then tampered with.
openssl genpkey -algorithm ed25519 -out "$pki/release.key" 2>/dev/null
openssl pkey -in "$pki/release.key" -pubout -out "$r/tmp/release.pem"
printf '# APP_VERSION=V9.9.999\n%s  QVT-Morvane\n' "$sha" >"$r/tmp/SHA256SUMS"
openssl pkeyutl -sign -rawin -inkey "$pki/release.key" -in "$r/tmp/SHA256SUMS" -out "$r/tmp/SHA256SUMS.sig"
if text=$(in_root /opt/qvt/qvt_old_root_probe verify /tmp/SHA256SUMS /tmp/SHA256SUMS.sig /tmp/release.pem 2>&1); then
  pass "подпись выпуска принята"
else
  fail "подпись выпуска" "$text"
fi
sed -i 's/V9.9.999/V9.9.998/' "$r/tmp/SHA256SUMS"
if text=$(in_root /opt/qvt/qvt_old_root_probe verify /tmp/SHA256SUMS /tmp/SHA256SUMS.sig /tmp/release.pem 2>&1); then
  fail "изменённый список выпуска" "принят"
else
  pass "изменённый список выпуска отвергнут ($text)"
fi

# An offline kit where libisal2 is not installed: gzip falls back to zlib.
kit=$work/kit
mkdir -p "$kit/common/pool" "$r/tmp/kit-out"
head -c 5000000 /dev/urandom >"$kit/common/pool/payload_1.0_all.deb"
printf 'common\n' >"$kit/manifest.txt"
tar -czf "$r/tmp/Update_Astra_1-7.tar.gz" -C "$kit" manifest.txt common
rm -f "$r"/usr/lib/x86_64-linux-gnu/libisal.so.2* "$r"/lib/x86_64-linux-gnu/libisal.so.2*
if text=$(in_root /opt/qvt/qvt_old_root_probe kit /tmp/Update_Astra_1-7.tar.gz /tmp/kit-out 2>&1) &&
  cmp -s "$kit/common/pool/payload_1.0_all.deb" "$r/tmp/kit-out/common/pool/payload_1.0_all.deb" &&
  cmp -s "$kit/manifest.txt" "$r/tmp/kit-out/manifest.txt"; then
  pass "набор .tar.gz распакован без libisal.so.2 ($text)"
else
  fail "набор .tar.gz без libisal.so.2" "$text"
fi

if [ "$failures" -ne 0 ]; then
  echo "Сбоев: $failures"
  exit 1
fi
echo "Все случаи пройдены."
