// A Wine prefix made by this host's real Wine (`wineboot -i`, as the first
// run of a prefix does), inside a throwaway sandbox: Wine's server, its
// sockets and whatever it writes outside the prefix go with the sandbox; the
// prefix stays, in a folder the test owns.
#pragma once

#include <filesystem>
#include <string>

namespace qvt::test {

// Empty when a real prefix can be made here; otherwise why not (no Wine, no sandbox).
std::string real_wine_unavailable_reason();

// Makes the prefix at `prefix` (its parent must exist); empty on success,
// else what failed. Takes tens of seconds: share one prefix between cases.
std::string make_real_wine_prefix(const std::filesystem::path& prefix);

}  // namespace qvt::test
