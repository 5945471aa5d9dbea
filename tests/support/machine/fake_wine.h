// A fake Wine at an absolute path (FAKE_WINE_DIR, readable and writable by
// every user), for tests that make Wine prefixes through the real handler in
// the system sandbox:
// - bin/wineboot records each call as "<n>|<user>|<WINEPREFIX>|<args>|<wineservers
//   running>" in `calls`, then does what line n of `plan` says: "hang" starts a
//   wineserver in a session of its own and sleeps (its number goes to
//   `hanging`), "fail" exits 3, anything else makes the prefix (drive_c/windows,
//   dosdevices with z: -> /, system.reg);
// - bin/wineserver serves until `-k`, which records "<user>|<WINEPREFIX>" in
//   `kills` and ends the server whose pid is in `server.pid`;
// - bin/wine runs a test installer (an .exe that is a shell script) with sh
//   and its arguments; anything else it leaves alone.
#pragma once

#include <string>

namespace qvt::test {

inline constexpr const char* FAKE_WINE_DIR = "/opt/qvt-fakewine";

// Installs the fake afresh (inside a sandbox: /opt is the host's otherwise).
void install_fake_wine(const std::string& plan);

}  // namespace qvt::test
