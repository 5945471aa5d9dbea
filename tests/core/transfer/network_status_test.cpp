/*
 * Checks how the network state is derived from proc and sys files, and how long a value once read
 * is reused. A fake tree in a temporary directory stands in for the real ones, so the tests do not
 * depend on the machine's network. The table covers routes and interfaces together with the reason
 * text, and the cache test moves a fake clock instead of sleeping.
 */
#include "core/transfer/network_status.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "support/fakes/network_tree.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::DEFAULT_ROUTE;
using test::FakeTree;
using test::LAN_ROUTE;

TEST(NetworkStatus, FactsAndReasons) {
  struct Case {
    const char* name;
    const char* route;  // nullptr: no route file
    // Name, operstate and carrier, in the order iface() takes them. A carrier of 1 makes an
    // interface count even when operstate is "unknown", blanks and case are ignored, and "lo" does
    // not count even when it is up.
    std::vector<std::array<const char*, 3>> ifaces;
    bool ok, has_route, up;
    const char* reason;
  };
  const Case cases[] = {
      {"route and eth0 up", DEFAULT_ROUTE, {{"lo", "unknown\n", ""}, {"eth0", "up\n", ""}}, true, true, true, ""},
      {"only loopback up", DEFAULT_ROUTE, {{"lo", "up\n", "1\n"}, {"eth0", "down\n", "0\n"}}, false, true, false,
       "нет активного сетевого интерфейса"},
      {"carrier counts", DEFAULT_ROUTE, {{"wlan0", "unknown\n", " 1 \n"}}, true, true, true, ""},
      {"operstate case and blanks", DEFAULT_ROUTE, {{"eth1", "  UP \n", ""}}, true, true, true, ""},
      {"no default route", LAN_ROUTE, {{"eth0", "up\n", ""}}, false, false, true, "нет маршрута по умолчанию"},
      {"no route file", nullptr, {{"eth0", "up\n", ""}}, false, false, true, "нет маршрута по умолчанию"},
      {"nothing", LAN_ROUTE, {{"eth0", "dormant\n", ""}}, false, false, false,
       "нет маршрута по умолчанию и нет активного сетевого интерфейса"},
      {"no class/net", DEFAULT_ROUTE, {}, false, true, false, "нет активного сетевого интерфейса"},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so that no interface or route carries over from the one before.
    FakeTree tree;
    if (c.route) tree.route(c.route);
    for (const auto& i : c.ifaces) tree.iface(i[0], i[1], i[2]);
    NetworkStatus s = read_network_status(tree.proc(), tree.sys());
    EXPECT_EQ(s.ok, c.ok) << c.name;
    EXPECT_EQ(s.default_route, c.has_route) << c.name;
    EXPECT_EQ(s.iface_up, c.up) << c.name;
    EXPECT_EQ(s.reason, c.reason) << c.name;
  }
}

TEST(NetworkStatus, PlainFileInClassNetIsNoInterface) {
  FakeTree tree;
  tree.route(DEFAULT_ROUTE);
  tree.dir.write("sys/class/net/bonding_masters", "up\n");
  EXPECT_FALSE(read_network_status(tree.proc(), tree.sys()).iface_up);
}

TEST(NetworkStatus, ValueIsKeptForOneSecondUnlessForced) {
  FakeTree tree;
  tree.route(DEFAULT_ROUTE);
  tree.iface("eth0", "up\n");
  double now = 100.0;
  // The clock is read through a reference, so changing `now` is enough to age the stored value.
  NetworkStatusCache cache(tree.proc(), tree.sys(), [&] { return now; });
  EXPECT_TRUE(cache.get().ok);

  tree.route(LAN_ROUTE);  // the route disappears
  now += 0.9;
  EXPECT_TRUE(cache.get().ok) << "read again within one second";
  EXPECT_FALSE(cache.get(true).ok) << "force_refresh reads afresh";

  tree.route(DEFAULT_ROUTE);
  now += 0.5;
  // The forced read at 100.9 replaced the stored value and restarted its second. At 101.4 that
  // value is 0.5 s old and still served, although the first read was 1.4 s ago; at 102.0 it is 1.1
  // s old and read again.
  EXPECT_FALSE(cache.get().ok);
  now += 0.6;
  EXPECT_TRUE(cache.get().ok) << "older than one second";
}

}  // namespace
}  // namespace qvt
