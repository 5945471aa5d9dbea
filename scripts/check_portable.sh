#!/usr/bin/env bash
# Checks that executables start on the oldest systems the program supports
# (Astra Linux 1.7, a Debian 10 base): no glibc symbol version above 2.28 and
# none private to glibc, no symbol of the shared C++ runtime, no libgcc version
# above what Debian 10's libgcc_s has, and only the C runtime's own libraries
# in the dependency list (everything else is linked in or opened at run time).
# The version needs are read as well as the symbols: a need may come without
# any symbol (GLIBC_ABI_DT_RELR, from -z pack-relative-relocs), and the loader
# refuses a file whose need its libraries do not define.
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

failed=0
for exe in "$@"; do
  problems=()
  if ! symbols=$(objdump -T "$exe" 2>&1); then
    echo "$exe: objdump не прочитал файл: $symbols"
    failed=1
    continue
  fi
  # Dynamic symbol lines: "... <section> <size> [(]<version>[)] <name>".
  # Versions are compared in awk, part by part: a sort per symbol forked
  # thousands of processes per executable.
  while IFS= read -r problem; do
    problems+=("$problem")
  done < <(printf '%s\n' "$symbols" | awk -v glibc="$GLIBC_CEILING" -v gcc="$GCC_CEILING" '
      function above(a, b,   x, y, n, m, i, p, q) {
        n = split(a, x, "."); m = split(b, y, ".")
        for (i = 1; i <= n || i <= m; i++) {
          p = i <= n ? x[i] + 0 : 0; q = i <= m ? y[i] + 0 : 0
          if (p != q) return p > q
        }
        return 0
      }
      /\*UND\*|\.text|\.data|\.bss/ && NF >= 6 {
        v = $(NF - 1); gsub(/[()]/, "", v); s = $NF
        if (seen[v, s]++) next
        if (v == "GLIBC_PRIVATE") print s "@" v ": версия, закрытая внутри glibc"
        else if (v ~ /^GLIBC_[0-9]/ && above(substr(v, 7), glibc)) print s "@" v ": выше GLIBC_" glibc
        else if (v ~ /^(GLIBCXX|CXXABI)_/) print s "@" v ": символ разделяемой libstdc++"
        else if (v ~ /^GCC_[0-9]/ && above(substr(v, 5), gcc)) print s "@" v ": выше GCC_" gcc
      }' | sort)
  # Version needs (readelf -V): "File: <library>" heads the names it must define.
  if ! needs=$(readelf -V -W "$exe" 2>&1); then
    echo "$exe: readelf не прочитал файл: $needs"
    failed=1
    continue
  fi
  while IFS= read -r problem; do
    problems+=("$problem")
  done < <(printf '%s\n' "$needs" | awk -v glibc="$GLIBC_CEILING" -v gcc="$GCC_CEILING" -v named="$(printf '%s\n' "${problems[@]}")" '
      function above(a, b,   x, y, n, m, i, p, q) {
        n = split(a, x, "."); m = split(b, y, ".")
        for (i = 1; i <= n || i <= m; i++) {
          p = i <= n ? x[i] + 0 : 0; q = i <= m ? y[i] + 0 : 0
          if (p != q) return p > q
        }
        return 0
      }
      BEGIN { n = split(named, lines, "\n"); for (i = 1; i <= n; i++) if (split(lines[i], at, "[@:]") >= 2) shown[at[2]] = 1 }
      /Version needs section/ { inside = 1; next }
      /^Version (symbols|definition) section/ { inside = 0 }
      !inside { next }
      / File: / { for (i = 1; i <= NF; i++) if ($i == "File:") file = $(i + 1); next }
      / Name: / {
        for (i = 1; i <= NF; i++) if ($i == "Name:") v = $(i + 1)
        if (v in shown || seen[file, v]++) next
        if (v == "GLIBC_PRIVATE") print v " (" file "): версия, закрытая внутри glibc"
        else if (v ~ /^GLIBC_[0-9]/) { if (above(substr(v, 7), glibc)) print v " (" file "): выше GLIBC_" glibc }
        else if (v ~ /^GLIBC_/) print v " (" file "): требование без символа, которого нет в glibc " glibc
        else if (v ~ /^(GLIBCXX|CXXABI)_/) print v " (" file "): версия разделяемой libstdc++"
        else if (v ~ /^GCC_[0-9]/ && above(substr(v, 5), gcc)) print v " (" file "): выше GCC_" gcc
      }' | sort)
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
