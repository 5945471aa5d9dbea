// A fake /proc + /sys tree for the network status reader.
#pragma once

#include <filesystem>
#include <string>

#include "support/files/temp_dir.h"

namespace qvt::test {

inline const char* ROUTE_HEAD = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
inline const char* DEFAULT_ROUTE = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
inline const char* LAN_ROUTE = "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";

// A fake /proc + /sys tree. Interfaces live under devices/ and are linked from
// class/net, as on a real system.
struct FakeTree {
  test::TempDir dir;
  std::filesystem::path proc() const { return dir / "proc"; }
  std::filesystem::path sys() const { return dir / "sys"; }
  void route(const std::string& body) const { dir.write("proc/net/route", std::string(ROUTE_HEAD) + body); }
  void iface(const std::string& name, const std::string& operstate, const std::string& carrier = "") const {
    dir.write("sys/devices/" + name + "/operstate", operstate);
    if (!carrier.empty()) dir.write("sys/devices/" + name + "/carrier", carrier);
    std::filesystem::create_directories(dir / "sys/class/net");
    std::filesystem::create_symlink(dir / ("sys/devices/" + name), dir / ("sys/class/net/" + name));
  }
};

}  // namespace qvt::test
