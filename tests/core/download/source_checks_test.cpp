// Source reachability and file presence against real loopback peers:
// the HTTP test server, pyftpdlib, smbd in its own namespace and the Google
// Drive fixture pages.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/download/downloader.h"
#include "core/download/source_checks.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/http_test_server.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/peers/loopback_ports.h"

namespace qvt {
namespace {

using test::closed_port;

using test::HttpRoute;
using test::HttpTestServer;

Json request(const std::string& folder, const std::string& file) {
  return Json{{"folder_path", folder}, {"file_name", file}};
}

// Keeps a temporary directory, a loopback HTTP server and the downloader settings for each test.
// The settings hold a callback that captures the fixture, so downloaders built from them must not
// outlive it.
class SourceChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.real_user_home = [this] { return tmp.path(); };
    // Google Drive pages are requested from the loopback server, so the routes set in a test stand
    // in for the Drive site.
    settings.gdrive_web_base = http.url("");
  }
  // Builds a downloader from the current settings for each call, so nothing kept in a downloader
  // carries over from one check to the next.
  bool present(const Json& source, const std::string& folder, const std::string& file) {
    UniversalDownloader d(settings);
    return check_component_file_on_source(d, SourceRecord(source), request(folder, file), nullptr, false);
  }

  test::TempDir tmp;
  HttpTestServer http;
  DownloadSettings settings;
};

TEST_F(SourceChecks, Reachability) {
  const std::string ftp_root = (tmp / "ftp").string();
  std::filesystem::create_directories(ftp_root);
  test::FtpTestServer ftp(ftp_root);
  ASSERT_TRUE(ftp.ok()) << ftp.error();
  const int closed = closed_port();
  // Reachable means that the peer answered, not that the path exists: the HTTP base without a
  // route answers 404 and still counts. The type is matched without regard to case ("HTTPS"), and
  // the address may be under base_url or url.
  struct Case {
    const char* what;
    Json source;
    bool reachable;
  } cases[] = {
      {"http base answering 404", {{"type", "http"}, {"params", {{"base_url", http.url("/nothing/here")}}}}, true},
      {"http url key", {{"type", "HTTPS"}, {"params", {{"url", http.url("/")}}}}, true},
      {"http closed port",
       {{"type", "http"}, {"params", {{"base_url", "http://127.0.0.1:" + std::to_string(closed) + "/"}}}}, false},
      {"http without url", {{"type", "http"}, {"params", Json::object()}}, false},
      {"ftp greeting", {{"type", "ftp"}, {"params", {{"host", "127.0.0.1"}, {"port", ftp.port()}}}}, true},
      {"ftp closed port", {{"type", "ftp"}, {"params", {{"host", "127.0.0.1"}, {"port", closed}}}}, false},
      {"gdrive web host", {{"type", "gdrive"}, {"params", {{"base_folder_id", "x"}}}}, true},
      {"git never", {{"type", "git"}, {"params", {{"raw_url", http.url("/raw")}}}}, false},
      {"unknown type", {{"type", "webdav"}}, false},
  };
  UniversalDownloader d(settings);
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_source_availability(d, SourceRecord(c.source)), c.reachable) << c.what;
    // Bounded by the probe's own 5 s limit (generous margin for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.what;
  }

  // A server error is the limit of that rule: status 500 makes the source unavailable although the
  // server did answer.
  http.set_route("/down", {.status = 500});
  EXPECT_FALSE(check_source_availability(d, SourceRecord(Json{{"type", "http"}, {"params", {{"base_url", http.url("/down")}}}})));

  // Every source with an id, enabled or not; a repeated id takes the later answer.
  const Json list = Json::array({
      {{"id", "web"}, {"type", "http"}, {"enabled", false}, {"params", {{"base_url", http.url("/")}}}},
      {{"type", "http"}, {"params", {{"base_url", http.url("/")}}}},
      {{"id", "dup"}, {"type", "http"}, {"params", {{"base_url", http.url("/")}}}},
      {{"id", "dup"}, {"type", "git"}},
  });
  // The four entries give two keys. The disabled "web" entry is still checked, the entry without
  // an id leaves no key, and "dup" ends as false because its git entry comes after the http one.
  auto all = check_all_sources_availability(d, &list);
  EXPECT_EQ(all, (std::map<std::string, bool>{{"web", true}, {"dup", false}}));
}

// Over HTTP and FTP a file counts as present unless it is missing or known to be empty, since an
// empty file would be useless as a component.
TEST_F(SourceChecks, FilePresenceOverHttpAndFtp) {
  http.set_route("/base/dir/full.bin", {.body = "data"});
  http.set_route("/base/dir/empty.bin", {.body = ""});
  // Without a length header the size is unknown. That must still count as present, unlike
  // empty.bin, whose size is known to be zero.
  http.set_route("/base/dir/nolength.bin", {.body = "data", .omit_length = true});
  const Json web = {{"type", "http"}, {"params", {{"base_url", http.url("/base/")}}}};
  EXPECT_TRUE(present(web, "dir", "full.bin"));
  EXPECT_TRUE(present(web, "dir", "nolength.bin"));
  EXPECT_FALSE(present(web, "dir", "empty.bin"));
  EXPECT_FALSE(present(web, "dir", "missing.bin"));
  // An empty file name is answered with false even though the folder part is valid.
  EXPECT_FALSE(present(web, "dir", ""));

  tmp.write("ftp/pub/dir/full.bin", "data");
  tmp.write("ftp/pub/dir/empty.bin", "");
  // One server serves both records below: the anonymous one and the one that logs in with this
  // account must see the same files.
  test::FtpTestServer ftp(tmp / "ftp", {.user = "qvt", .password = "secret"});
  ASSERT_TRUE(ftp.ok()) << ftp.error();
  // The path is written "pub" here and "/pub" in the login record; both must lead to the same
  // directory under the server root.
  const Json anon = {{"type", "ftp"}, {"params", {{"host", "127.0.0.1"}, {"port", ftp.port()}, {"path", "pub"}}}};
  const Json login = {{"type", "ftp"},
                      {"params",
                       {{"host", "127.0.0.1"}, {"port", ftp.port()}, {"path", "/pub"}, {"username", "qvt"},
                        {"password", "secret"}}}};
  for (const auto& source : {anon, login}) {
    EXPECT_TRUE(present(source, "dir", "full.bin"));
    EXPECT_FALSE(present(source, "dir", "empty.bin"));
    EXPECT_FALSE(present(source, "dir", "missing.bin"));
  }
  // The raw address points at the HTTP route that serves dir/full.bin, so the false answer comes
  // from the source type and not from a missing file.
  const Json git = {{"type", "git"}, {"params", {{"raw_url", http.url("/base")}}}};
  EXPECT_FALSE(present(git, "dir", "full.bin"));
}

// On Google Drive a name in the folder listing is enough. A listed size of 0 and a missing size
// both count as present, which differs from the HTTP and FTP rule.
TEST_F(SourceChecks, FilePresenceOnGoogleDriveIsListingOnly) {
  const std::string base = "0BaseFolder00000000000001", folder = "0FolderA0000000000000001";
  // Builds one listing entry in the form the folder page carries. The body is inserted as it is,
  // so callers pass either null or a complete bracketed array with its own quotes.
  auto entry = [](const std::string& id, const std::string& mime, const std::string& name, const std::string& body) {
    return "[[null,\"" + id + "\"],null,null,null,\"" + mime + "\"," + body + ",[[[\"" + name + "\",null,true]]]";
  };
  // The lookup takes two steps: the base folder page gives the id of "Kits", and the page of that
  // id lists the files.
  http.set_route("/drive/folders/" + base,
                 {.body = entry(folder, "application/vnd.google-apps.folder", "Kits", "null")});
  http.set_route("/drive/folders/" + folder,
                 {.body = entry("1EmptyFileId000000000001", "text/plain", "empty.txt", "[\"Size: 0 байт\"]") +
                          entry("1NoSizeFileId00000000001", "text/plain", "nosize.bin", "null")});
  // The first id has no route, so the check has to go on to the second base folder instead of
  // giving up.
  const Json drive = {{"type", "gdrive"}, {"params", {{"base_folder_ids", {"0Missing0000000000000001", base}}}}};
  EXPECT_TRUE(present(drive, "Kits", "empty.txt"));
  // Slashes around the folder name are ignored, so "/Kits/" finds the same folder as "Kits".
  EXPECT_TRUE(present(drive, "/Kits/", "nosize.bin"));
  EXPECT_FALSE(present(drive, "Kits", "other.bin"));
  EXPECT_FALSE(present(Json{{"type", "gdrive"}, {"params", Json::object()}}, "Kits", "empty.txt"));
  // No download request was made.
  for (const auto& r : http.requests()) EXPECT_EQ(r.path.rfind("/uc", 0), std::string::npos) << r.target;
}

TEST_F(SourceChecks, FilePresenceOverSmb) {
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  smb.put(smb.guest_dir() / "kits/dir/full.bin", "data");
  smb.put(smb.guest_dir() / "kits/dir/empty.bin", "");
  smb.put(smb.user_dir() / "dir/private.bin", "secret data");
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  const Json guest = {{"type", "smb"}, {"params", {{"server", "127.0.0.1"}, {"share", "guest"}, {"path", "kits/"}}}};
  EXPECT_TRUE(present(guest, "dir", "full.bin"));
  EXPECT_FALSE(present(guest, "dir", "empty.bin"));
  EXPECT_FALSE(present(guest, "dir", "missing.bin"));
  EXPECT_FALSE(present(guest, "dir", "bad\";name"));  // refused, never sent to smbclient

  Json user = {{"type", "smb"},
               {"params",
                {{"server", "127.0.0.1"}, {"share", "user"}, {"username", test::SmbTestServer::USER},
                 {"password", test::SmbTestServer::PASSWORD}}}};
  EXPECT_TRUE(present(user, "dir", "private.bin"));
  // Only the password changes, so the earlier success on the same file shows that the login alone
  // causes the false answer.
  user["params"]["password"] = "wrong-password";
  EXPECT_FALSE(present(user, "dir", "private.bin"));  // a refused login is only "absent" here
}

}  // namespace
}  // namespace qvt
