// What the window asks about Wine: the processes running now, and the
// default Wine prefix the catalog names.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvt {

class Window;

struct WineProcessInfo {
  pid_t pid = 0;
  std::string name;
  std::string cmdline;
  std::string wineprefix;
  double cpu_percent = 0;  // over a 0.1 s sample
  double memory_mb = 0;    // resident
};

// The Wine processes as the first component handler's scan sees them, with
// their CPU share and memory; empty without a component installer. Takes a
// 0.1 s sample: call it from a worker.
std::vector<WineProcessInfo> _get_wine_processes(Window& window);

// The `wineprefix_path` of the catalog's `tovrix_wineprefix`, expanded for
// the real user. Throws std::runtime_error when the record or its path is missing.
std::string _get_wineprefix(Window& window);

}  // namespace qvt
