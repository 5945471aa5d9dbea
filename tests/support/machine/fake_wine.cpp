#include "support/machine/fake_wine.h"

#include <filesystem>
#include <fstream>

namespace qvt::test {

namespace fs = std::filesystem;

namespace {

// wineboot: records each call (user, prefix, wineservers running), then does
// what line n of `plan` says: "hang" starts a wineserver in a session of its
// own and sleeps, "fail" exits 3, anything else makes the prefix.
const char* const FAKE_WINEBOOT = R"SH(#!/bin/sh
d=/opt/qvt-fakewine
n=$(( $(wc -l < "$d/calls") + 1 ))
echo "$n|$(id -un)|$WINEPREFIX|$*|$(pgrep -c -x -r R,S,D wineserver)" >> "$d/calls"
case "$(sed -n "${n}p" "$d/plan")" in
  hang) setsid "$d/bin/wineserver" & echo "$n" >> "$d/hanging"; sleep 100000; exit 0 ;;
  fail) echo "boom" >&2; exit 3 ;;
esac
mkdir -p "$WINEPREFIX/drive_c/windows" "$WINEPREFIX/dosdevices"
echo reg > "$WINEPREFIX/system.reg"
ln -sfn / "$WINEPREFIX/dosdevices/z:"
)SH";

// wineserver: serves until `-k` ends it.
const char* const FAKE_WINESERVER = R"SH(#!/bin/sh
d=/opt/qvt-fakewine
if [ "$1" = "-k" ]; then
  echo "$(id -un)|$WINEPREFIX" >> "$d/kills"
  [ -s "$d/server.pid" ] && kill -9 $(cat "$d/server.pid") 2>/dev/null
  exit 0
fi
[ "$1" = "-w" ] && exit 0
echo $$ > "$d/server.pid"
while :; do sleep 1; done
)SH";

// wine: a test installer is a shell script under a Windows name; it runs
// as Wine would run the program, with the caller's Wine variables.
const char* const FAKE_WINE_SCRIPT = R"SH(#!/bin/sh
case "$1" in
  *.exe) [ "$(head -c 9 "$1" 2>/dev/null)" = '#!/bin/sh' ] && exec /bin/sh "$@" ;;
esac
exit 0
)SH";

void write_wine_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

}  // namespace

void install_fake_wine(const std::string& plan) {
  fs::remove_all(FAKE_WINE_DIR);
  write_wine_file(fs::path(FAKE_WINE_DIR) / "bin/wineboot", FAKE_WINEBOOT, fs::perms(0755));
  write_wine_file(fs::path(FAKE_WINE_DIR) / "bin/wineserver", FAKE_WINESERVER, fs::perms(0755));
  write_wine_file(fs::path(FAKE_WINE_DIR) / "bin/wine", FAKE_WINE_SCRIPT, fs::perms(0755));
  write_wine_file(fs::path(FAKE_WINE_DIR) / "plan", plan);
  for (const char* f : {"calls", "hanging", "kills", "server.pid"}) write_wine_file(fs::path(FAKE_WINE_DIR) / f, "", fs::perms(0666));
  fs::permissions(FAKE_WINE_DIR, fs::perms(01777));
}

}  // namespace qvt::test
