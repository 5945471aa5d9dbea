#!/usr/bin/env bash
# Checks that executables start on the oldest systems the program supports
# (Astra Linux 1.7, a Debian 10 base): no glibc symbol version above 2.28 and
# none private to glibc, no symbol of the shared C++ runtime, no libgcc version
# above what Debian 10's libgcc_s has, and only the C runtime's own libraries
# in the dependency list (everything else is linked in or opened at run time).
# Usage: scripts/check_portable.sh EXECUTABLE...
# Prints every offending symbol or library and exits 1 when there is one.
set -euo pipefail

GLIBC_CEILING=2.28
GCC_CEILING=7.0.0
ALLOWED_NEEDED="libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libgcc_s.so.1 ld-linux-x86-64.so.2"

if [ $# -eq 0 ]; then
  echo "Использование: $0 ИСПОЛНЯЕМЫЙ_ФАЙЛ..." >&2
  exit 2
fi

# True when version $1 is above $2.
above() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

failed=0
for exe in "$@"; do
  problems=()
  if ! symbols=$(objdump -T "$exe" 2>&1); then
    echo "$exe: objdump не прочитал файл: $symbols"
    failed=1
    continue
  fi
  # Dynamic symbol lines: "... <section> <size> [(]<version>[)] <name>".
  while read -r version name; do
    case "$version" in
      GLIBC_PRIVATE) problems+=("$name@$version: версия, закрытая внутри glibc") ;;
      GLIBC_[0-9]*)
        above "${version#GLIBC_}" "$GLIBC_CEILING" && problems+=("$name@$version: выше GLIBC_$GLIBC_CEILING")
        ;;
      GLIBCXX_* | CXXABI_*) problems+=("$name@$version: символ разделяемой libstdc++") ;;
      GCC_[0-9]*)
        above "${version#GCC_}" "$GCC_CEILING" && problems+=("$name@$version: выше GCC_$GCC_CEILING")
        ;;
    esac
  done < <(printf '%s\n' "$symbols" | awk '/\*UND\*|\.text|\.data|\.bss/ && NF >= 6 {
      v = $(NF - 1); gsub(/[()]/, "", v); print v, $NF }' | sort -u)
  while read -r library; do
    [ -z "$library" ] && continue
    case " $ALLOWED_NEEDED " in
      *" $library "*) ;;
      *) problems+=("$library: библиотека вне списка допустимых ($ALLOWED_NEEDED)") ;;
    esac
  done < <(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if [ ${#problems[@]} -eq 0 ]; then
    echo "$exe: переносим"
  else
    failed=1
    echo "$exe: не переносим:"
    printf '  %s\n' "${problems[@]}"
  fi
done
exit "$failed"
