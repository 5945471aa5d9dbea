// The quick source probe: network gate, TCP probes, the git HEAD probe and
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// the Google Drive id check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "core/download/downloader.h"
#include "core/download/source_probe.h"
#include "core/transfer/network_status.h"
#include "support/peers/http_test_server.h"
#include "support/fakes/network_tree.h"
#include "support/peers/loopback_ports.h"

namespace qvt {
namespace {

using test::closed_port;

using json = Json;

// Runs the probe against a fake network tree and a loopback server, so that the state of the
// machine's own network does not affect the results.
class DownloadProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gate reads the network facts from a fake /proc + /sys tree.
    tree.route(test::DEFAULT_ROUTE);
    tree.iface("eth0", "up\n");
    // A new status cache is built for each query, so a change to the fake tree in the middle of a
    // test is seen by the next probe. A cache kept between calls could go on answering with the
    // old state.
    settings.network_available = [this] { return NetworkStatusCache(tree.proc(), tree.sys()).get().ok; };
    server.set_route("/raw/main/README.md", {.body = "readme"});
  }
  bool probe(const std::string& type, const json& params) {
    json record = {{"id", "s"}, {"type", type}, {"params", params}};
    return check_source_available(SourceRecord(record), settings);
  }
  // Gives valid parameters for each type, keyed by its lower-case name. The port matters only to
  // ftp, http, https and git; the smb and gdrive entries ignore it.
  json sources_on(int port) const {
    return {{"smb", {{"server", "127.0.0.1"}}},
            {"ftp", {{"host", "127.0.0.1"}, {"port", port}}},
            {"http", {{"base_url", "http://127.0.0.1:" + std::to_string(port) + "/x"}}},
            {"https", {{"url", "https://127.0.0.1:" + std::to_string(port) + "/"}}},
            {"git", {{"raw_url", "http://127.0.0.1:" + std::to_string(port) + "/raw"}, {"branch", "main"}}},
            {"gdrive", {{"base_folder_id", "abc"}}}};
  }

  test::FakeTree tree;
  DownloadSettings settings;
  test::HttpTestServer server;
};

TEST_F(DownloadProbe, NetworkDownGivesFalseWithoutConnecting) {
  // The port is a live one, so a false answer for the types that use it must come from the network
  // gate and not from a refused connection.
  const json sources = sources_on(server.port());
  // No default route; then a default route but the only interface down.
  tree.route(test::LAN_ROUTE);
  for (const auto& [type, params] : sources.items()) EXPECT_FALSE(probe(type, params)) << "no route: " << type;
  tree.route(test::DEFAULT_ROUTE);
  tree.dir.write("sys/devices/eth0/operstate", "down\n");
  for (const auto& [type, params] : sources.items()) EXPECT_FALSE(probe(type, params)) << "iface down: " << type;
  // The result alone could hide a connection that was tried and ignored; the zero count proves
  // that the gate is asked first.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(DownloadProbe, ListeningPortIsReachable) {
  // The https probe succeeds against a plain HTTP server and the ftp one without an FTP greeting,
  // so for these types an accepted TCP connection is enough. "GIT" shows that the type is matched
  // without regard to case.
  for (const char* type : {"ftp", "http", "https", "git", "gdrive", "GIT"}) {
    // The comparison goes through std::string because two char pointers would compare addresses.
    // The parameters are stored under "git", hence the change of key.
    std::string key = type == std::string("GIT") ? "git" : type;
    EXPECT_TRUE(probe(type, sources_on(server.port())[key])) << type;
  }
  // The git probe is a HEAD of README.md with a unique query.
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  // The ftp, http and https probes ran earlier but sent no HTTP request, so the first recorded one
  // belongs to git.
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/raw/main/README.md");
  EXPECT_NE(reqs[0].target.find("?t="), std::string::npos);
  EXPECT_NE(reqs[0].target.find("&r="), std::string::npos);
  EXPECT_EQ(reqs[0].headers["pragma"], "no-cache");
}

TEST_F(DownloadProbe, ClosedPortAndMissingParametersAreUnreachable) {
  const int port = closed_port();
  auto start = std::chrono::steady_clock::now();
  for (const char* type : {"ftp", "http", "https", "git"}) EXPECT_FALSE(probe(type, sources_on(port)[type])) << type;
  // The limit covers all four probes together: a refused connection has to end each one at once
  // instead of using up a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  EXPECT_FALSE(probe("smb", json::object()));
  EXPECT_FALSE(probe("ftp", json::object()));
  EXPECT_FALSE(probe("http", {{"base_url", ""}}));
  EXPECT_FALSE(probe("git", json::object()));
  // Here the server does answer, but with 404. For git an open port is not enough; the README.md
  // of the branch has to exist.
  EXPECT_FALSE(probe("git", {{"raw_url", server.url("/raw")}, {"branch", "missing"}}));  // 404
  // Blank ids do not count, so this list is as good as empty; in the next check a single usable id
  // is enough.
  EXPECT_FALSE(probe("gdrive", {{"base_folder_ids", json::array({" ", ""})}}));
  EXPECT_TRUE(probe("gdrive", {{"base_folder_ids", json::array({"", "id2"})}}));
  EXPECT_FALSE(probe("scp", {{"host", "127.0.0.1"}}));
  EXPECT_FALSE(probe("local", json::object()));
}

TEST(DownloadProbeIds, GdriveBaseFolderIds) {
  // The single id comes first, then the list in its order: " a " is trimmed to "a", the second "a"
  // is a duplicate, the blank is dropped and the number 5 is skipped because it is not a string.
  json source = {{"params", {{"base_folder_id", " a "}, {"base_folder_ids", {"b", "a", " ", "c", 5}}}}};
  EXPECT_EQ(_get_gdrive_base_folder_ids_from_source(source),
            (std::vector<std::string>{"a", "b", "c"}));
  // A record that is not an object gives an empty list instead of an exception.
  EXPECT_TRUE(_get_gdrive_base_folder_ids_from_source(json::array()).empty());
}

}  // namespace
}  // namespace qvt
