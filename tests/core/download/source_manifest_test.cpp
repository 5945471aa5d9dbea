// Version.txt reading and remote file sizes for every source type, against
// loopback peers (HTTP test server, curl for git-raw, pyftpdlib, smbd, the
// Google Drive fixture pages).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include "core/download/downloader.h"
#include "core/download/source_manifest.h"
#include "core/transfer/smb/smb_query.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/http_test_server.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

using test::HttpRoute;
using test::HttpTestServer;

const std::string VERSION_TEXT = "APP_VERSION = V5.5.400\nBUILD_TIME = 2026-04-30 16:16\n";

// The version decides whether there is a manifest at all: a build time alone gives none. The
// version is one word without spaces, so "V2 beta" gives V2, and it may stand on the line after
// the equals sign. The build time is optional, must begin its line and loses trailing blanks and a
// carriage return.
TEST(VersionManifest, ParsesTheTwoLines) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
    std::optional<std::string> build_time;
  } cases[] = {
      {"APP_VERSION = V5.5.400\nBUILD_TIME = 2026-04-30 16:16\n", "V5.5.400", "2026-04-30 16:16"},
      {"# release\nAPP_VERSION = V5.5.401\n", "V5.5.401", std::nullopt},
      {"BUILD_TIME = 2026-04-30 16:16\n", std::nullopt, std::nullopt},
      {"APP_VERSION =\n  V1\n", "V1", std::nullopt},
      {"APP_VERSION=V2 beta\r\nBUILD_TIME = 2026-01-02 03:04\r\n", "V2", "2026-01-02 03:04"},
      {"APP_VERSION = V3\nBUILD_TIME = 2026-01-02 03:04   \t\n", "V3", "2026-01-02 03:04"},
      {"APP_VERSION = V3\n  BUILD_TIME = 2026-01-02 03:04\n", "V3", std::nullopt},  // indented: not a line start
      {"MY_APP_VERSION = V4", "V4", std::nullopt},                                 // inside a longer word
      {"APP_VERSION =   \n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = _build_manifest_from_content(c.text);
    // Comparing presence first, with an assertion that stops the test, makes it valid to
    // dereference both optionals below.
    ASSERT_EQ(m.has_value(), c.version.has_value()) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->version, *c.version) << c.text;
    EXPECT_EQ(m->build_time, c.build_time) << c.text;
  }
}

// The size has to be taken from the listing line of exactly the requested file, by its column,
// because the date and the summary line also hold numbers.
TEST(VersionManifest, SmbSizeComesFromTheFileLine) {
  // The samples cover a name with a space, an attribute column of two letters and the closing
  // summary line, which describes no file.
  const std::string ls =
      "  qvt_full                            A  1234567  Thu Apr 30 16:16:00 2026\n"
      "  small.bin                           A       42  Mon Jan  5 10:00:00 2026\n"
      "  my file.txt                         AH     900  Mon Jan  5 10:00:00 2026\n"
      "\n\t\t51290592 blocks of size 4096. 1234567 blocks available\n";
  EXPECT_EQ(smb_ls_line_size(ls, "qvt_full"), 1234567u);
  EXPECT_EQ(smb_ls_line_size(ls, "small.bin"), 42u);  // not the year 2026
  EXPECT_EQ(smb_ls_line_size(ls, "my file.txt"), 900u);
  // The whole name has to match: "small" must not pick up the 42 bytes of small.bin.
  EXPECT_FALSE(smb_ls_line_size(ls, "small"));
  EXPECT_FALSE(smb_ls_line_size("", "x"));
}

class SourceManifest : public ::testing::Test {
 protected:
  // Both Google Drive addresses lead to the loopback server, so listing pages and file requests
  // are answered by its routes. The permission callback does nothing, so these tests don't depend
  // on changing modes or owners.
  void SetUp() override {
    settings.real_user_home = [this] { return tmp.path(); };
    settings.fix_permissions = [](const std::filesystem::path&, bool) {};
    settings.gdrive_web_base = http.url("");
    settings.gdrive_content_base = http.url("");
  }
  test::TempDir tmp;
  HttpTestServer http;
  DownloadSettings settings;
};

// The base address has no trailing slash, so the file name must be joined with one: "/upd" and
// "Version.txt" become "/upd/Version.txt". Files without a route give an empty result, not an
// exception.
TEST_F(SourceManifest, HttpAndGitRaw) {
  http.set_route("/upd/Version.txt", {.body = VERSION_TEXT});
  http.set_route("/upd/VurIvaviz/qvt_full", {.body = std::string(4321, 'x')});
  UniversalDownloader d(settings);
  const Json web = {{"type", "https"}, {"params", {{"url", http.url("/upd")}}}};
  auto m = get_manifest_from_source(d, SourceRecord(web));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "V5.5.400");
  EXPECT_EQ(m->build_time, "2026-04-30 16:16");
  EXPECT_EQ(get_file_size_from_source(d, SourceRecord(web), "VurIvaviz/qvt_full"), 4321u);
  EXPECT_FALSE(get_file_size_from_source(d, SourceRecord(web), "VurIvaviz/missing"));
  EXPECT_FALSE(get_manifest_from_source(d, SourceRecord(web), "Other.txt"));

  // git-raw serving only the lower-case name: found on the second try.
  http.set_route("/raw/main/version.txt", {.body = "APP_VERSION = V6\n"});
  http.set_route("/raw/main/VurIvaviz/qvt_full", {.body = std::string(777, 'y')});
  const Json git = {{"type", "git"}, {"params", {{"raw_url", http.url("/raw")}, {"branch", "main"}}}};
  // Drops the requests of the HTTP part, so that indexes 0 and 1 below belong to the git lookup.
  http.clear_requests();
  m = get_manifest_from_source(d, SourceRecord(git));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "V6");
  auto reqs = http.requests();
  // Exactly two requests: the given spelling comes first and the lower-case name is tried only
  // after it fails. The assertion also guards the indexing below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/raw/main/Version.txt");
  EXPECT_EQ(reqs[1].path, "/raw/main/version.txt");
  // The added query and the no-cache header both keep a cache on the way from answering with an
  // old version file.
  EXPECT_NE(reqs[1].target.find("?t="), std::string::npos);
  EXPECT_EQ(reqs[1].headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(get_file_size_from_source(d, SourceRecord(git), "VurIvaviz/qvt_full"), 777u);
  EXPECT_FALSE(get_manifest_from_source(d, SourceRecord(git), "Nothing.txt"));
}

// A server may refuse the SIZE command, so the same 5000 bytes must be found by another way. Both
// passes expect identical results.
TEST_F(SourceManifest, FtpWithAndWithoutSize) {
  tmp.write("ftp/upd/Version.txt", VERSION_TEXT);
  tmp.write("ftp/upd/VurIvaviz/qvt_full", std::string(5000, 'z'));
  for (bool refuse_size : {false, true}) {
    SCOPED_TRACE(refuse_size ? "SIZE refused" : "SIZE answered");
    // Each pass starts its own server, so the source record is built inside the loop to take the
    // port of the current one.
    test::FtpTestServer ftp(tmp / "ftp", {.refuse_size = refuse_size});
    ASSERT_TRUE(ftp.ok()) << ftp.error();
    const Json source = {{"type", "ftp"}, {"params", {{"host", "127.0.0.1"}, {"port", ftp.port()}, {"path", "upd"}}}};
    UniversalDownloader d(settings);
    auto m = get_manifest_from_source(d, SourceRecord(source));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "V5.5.400");
    EXPECT_EQ(get_file_size_from_source(d, SourceRecord(source), "VurIvaviz/qvt_full"), 5000u);
    // The path is normalised before use: the backslash becomes a slash, the leading separator and
    // the "." part go away, and "VurIvaviz/qvt_full" remains.
    EXPECT_EQ(get_file_size_from_source(d, SourceRecord(source), "\\VurIvaviz/./qvt_full"), 5000u);
    // A path that climbs above the source folder gives no size.
    EXPECT_FALSE(get_file_size_from_source(d, SourceRecord(source), "../outside"));
    EXPECT_FALSE(get_file_size_from_source(d, SourceRecord(source), "VurIvaviz/missing"));
  }
}

TEST_F(SourceManifest, GoogleDriveMirrorsListingAndHeaders) {
  const std::string base1 = "0FirstMirror000000000001", base2 = "0SecondMirror00000000001";
  const std::string vur = "0VurIvavizFolder00000001", exe_id = "1ExecutableFileId0000001",
                    ver_id = "1VersionFileId0000000001", tool_id = "1ToolFileId_00000000001";
  // Makes one listing entry; the body argument carries the size text, or null for a file whose
  // size the listing does not show.
  auto entry = [](const std::string& id, const std::string& mime, const std::string& name, const std::string& body) {
    return "[[null,\"" + id + "\"],null,null,null,\"" + mime + "\"," + body + ",[[[\"" + name + "\",null,true]]]";
  };
  // The first mirror answers, but its page holds no entries. The lookup must therefore move on
  // when the file is not found, not only when a request fails.
  http.set_route("/drive/folders/" + base1, {.body = "<html>nothing</html>"});
  http.set_route("/drive/folders/" + base2,
                 {.body = entry(vur, "application/vnd.google-apps.folder", "VurIvaviz", "null") +
                          entry(ver_id, "text/plain", "Version.txt", "[\"Size: 54 байт\"]")});
  http.set_route("/drive/folders/" + vur, {.body = entry(exe_id, "application/octet-stream", "qvt_full",
                                                         "[\"Size: 14,1 МБ\"]") +
                                                   entry(tool_id, "application/octet-stream", "tool", "null")});
  http.set_route("/uc?export=download&id=" + ver_id, {.body = VERSION_TEXT, .content_type = "text/plain"});
  // The listing has no size for this file, so it must be asked for by a download request. The
  // first answer is an HTML page instead of the file; the confirmed address below then gives the
  // real 3000 bytes.
  http.set_route("/uc?export=download&id=" + tool_id,
                 {.body = "<html>virus scan</html>", .content_type = "text/html"});
  http.set_route("/uc?id=" + tool_id + "&confirm=1", {.body = std::string(3000, 'q')});
  const Json drive = {{"type", "gdrive"}, {"params", {{"base_folder_ids", {base1, base2}}}}};
  UniversalDownloader d(settings);
  auto m = get_manifest_from_source(d, SourceRecord(drive));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "V5.5.400");

  // Reading the manifest has already requested "/uc", so the record is cleared before checking
  // that a listed size needs no such request.
  http.clear_requests();
  // The listed "14,1 МБ" has a decimal comma and counts in units of 1024 * 1024: 14.1 * 1048576 =
  // 14784921.6, cut to 14784921. The result is only as exact as the rounded listing text.
  EXPECT_EQ(get_file_size_from_source(d, SourceRecord(drive), "VurIvaviz/qvt_full"), 14784921u);
  for (const auto& r : http.requests()) EXPECT_EQ(r.path.rfind("/uc", 0), std::string::npos) << r.target;
  EXPECT_EQ(get_file_size_from_source(d, SourceRecord(drive), "/VurIvaviz\\tool"), 3000u);
  // The folder path comes with blanks and a trailing slash that have to be trimmed. It is searched
  // below the base folder, so the file is then named without "VurIvaviz/".
  const Json with_folder = {{"type", "gdrive"},
                            {"params", {{"base_folder_id", base2}, {"folder_path", " VurIvaviz/ "}}}};
  EXPECT_EQ(get_file_size_from_source(d, SourceRecord(with_folder), "qvt_full"), 14784921u);
  EXPECT_FALSE(get_file_size_from_source(d, SourceRecord(drive), "VurIvaviz/missing"));
}

// A missing file gives an empty result, but a refused login throws, so callers can tell the two
// apart. The presence check, by contrast, answers false for both.
TEST_F(SourceManifest, SmbReadsAndRefusedLogin) {
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  smb.put(smb.guest_dir() / "upd/Version.txt", VERSION_TEXT);
  smb.put(smb.guest_dir() / "upd/VurIvaviz/qvt_full", std::string(2345678, 'w'));
  smb.put(smb.guest_dir() / "upd/VurIvaviz/small", std::string(42, 'w'));
  smb.put(smb.user_dir() / "Version.txt", "APP_VERSION = V9\n");
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  UniversalDownloader d(settings);
  const Json guest = {{"type", "smb"}, {"params", {{"server", "127.0.0.1"}, {"share", "guest"}, {"path", "upd"}}}};
  auto m = get_manifest_from_source(d, SourceRecord(guest));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->build_time, "2026-04-30 16:16");
  EXPECT_EQ(get_file_size_from_source(d, SourceRecord(guest), "VurIvaviz/qvt_full"), 2345678u);
  EXPECT_EQ(get_file_size_from_source(d, SourceRecord(guest), "VurIvaviz/small"), 42u);
  EXPECT_FALSE(get_file_size_from_source(d, SourceRecord(guest), "VurIvaviz/missing"));

  Json user = {{"type", "smb"},
               {"name", "Сервер обновлений"},
               {"params",
                {{"server", "127.0.0.1"}, {"share", "user"}, {"username", test::SmbTestServer::USER},
                 {"password", test::SmbTestServer::PASSWORD}}}};
  m = get_manifest_from_source(d, SourceRecord(user));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "V9");
  user["params"]["password"] = "wrong-password";
  // A plain try block is used because the test also looks into the exception: it has to carry the
  // name from the source record.
  try {
    get_manifest_from_source(d, SourceRecord(user));
    ADD_FAILURE() << "no SmbLoginError";
  } catch (const SmbLoginError& e) {
    EXPECT_EQ(e.source_name, "Сервер обновлений");
  }
  // Version.txt exists on this share and was read with the right password, so the exception comes
  // from the login alone.
  EXPECT_THROW(get_file_size_from_source(d, SourceRecord(user), "Version.txt"), SmbLoginError);
}

}  // namespace
}  // namespace qvt
