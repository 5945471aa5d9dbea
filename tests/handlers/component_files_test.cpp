/*
 * Checks how a component's files are found, verified and unpacked, from classifying a reference
 * string up to filling a target folder. The first tests are plain tables over free functions; the
 * rest share a fixture that puts every folder, and the temporary directory, under one throwaway
 * test folder. Those tests first write files or start a local server, then build the catalogue
 * tables, and then call a ComponentFiles object. Results are judged by the returned paths, the
 * logged text and what is left in the temporary folder, since a leftover folder there counts as a
 * failure.
 */
#include "handlers/component_files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/config/catalog.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/files/scoped_env.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "support/peers/test_ca.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::HttpRoute;
using test::HttpTestServer;
using test::TempDir;

using test::LogCapture;

// Each snprintf writes two digits and a terminator, and the next round overwrites that terminator,
// so the last one lands in the extra final byte. The digits are lower case, which matters where a
// test compares them with logged text.
std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Lists one level only and in no guaranteed order, so callers should compare the result with an
// empty list or a single name. It throws if the folder does not exist.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Makes the parent folders first, so a test can name an archive in a folder that SetUp did not
// create, such as Kelmora/wt.
void write_tar_at(const std::string& path, const std::vector<test::TarEntry>& entries, bool gzip) {
  fs::create_directories(fs::path(path).parent_path());
  test::write_tar(path, entries, gzip);
}

TEST(FileSourceKinds, KindsAndArchiveMemberPaths) {
  EXPECT_EQ(file_source_kind("https://h/x.exe"), "url");
  EXPECT_EQ(file_source_kind("HTTP://h/x.exe"), "url");
  // Only http and https count as URLs, in either case; another scheme is treated like an ordinary
  // path.
  EXPECT_EQ(file_source_kind("ftp://h/x.exe"), "direct");
  EXPECT_EQ(file_source_kind("wine/pkg.tar.gz/bin/x.exe"), "archive");
  EXPECT_EQ(file_source_kind("wine/pkg.tar/x.exe"), "archive");
  // An archive name with nothing after it is a file in its own right, so it is direct; the archive
  // kind needs a member path behind the suffix.
  EXPECT_EQ(file_source_kind("wine/pkg.tar.gz"), "direct");

  // The split happens at the first archive suffix that is followed by a slash. The later d.tar
  // therefore stays inside the member path and is not opened as a second archive.
  auto split = split_archive_member_path("a/b.tar.gz/c/d.tar/e.exe");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->archive, "a/b.tar.gz");
  EXPECT_EQ(split->member, "c/d.tar/e.exe");
  split = split_archive_member_path("a/b.tar/x");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->archive, "a/b.tar");
  // An empty member gives no split, and .tgz is not among the recognised suffixes.
  EXPECT_FALSE(split_archive_member_path("a/b.tar.gz/"));
  EXPECT_FALSE(split_archive_member_path("a/b.tgz/x"));
}

TEST(FileSourceKinds, KindOrderTable) {
  using Order = std::vector<std::string>;
  struct Case {
    std::optional<std::string> priority;
    bool fallback;
    Order order;
  };
  // Without a priority the fallback flag makes no difference. A known priority without fallback
  // leaves just that kind. With direct first, archive comes before url, the reverse of the
  // default. An unknown name such as smb gives the default order with fallback, but without it the
  // name stands alone, so no real kind is tried.
  const Case cases[] = {
      {std::nullopt, true, {"url", "archive", "direct"}}, {std::nullopt, false, {"url", "archive", "direct"}},
      {"url", true, {"url", "archive", "direct"}},        {"url", false, {"url"}},
      {"archive", true, {"archive", "url", "direct"}},    {"archive", false, {"archive"}},
      {"direct", true, {"direct", "archive", "url"}},     {"direct", false, {"direct"}},
      {"smb", true, {"url", "archive", "direct"}},        {"smb", false, {"smb"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source_kind_order(c.priority, c.fallback), c.order) << c.priority.value_or("-") << " " << c.fallback;
}

TEST(FileSourceKinds, ExtractInfoRules) {
  struct Case {
    Json record;
    std::string mode;
    std::vector<std::string> content;
  };
  // The rows show precedence: a folder key beats file names, download_folder beats download_path,
  // and a filled download_filenames beats download_filename, while an empty list falls through to
  // it. Pairs give the 32-bit name first. When nothing usable is left, the mode is folder and the
  // component's id serves as the folder name.
  const Case cases[] = {
      {{{"download_folder", "f"}, {"download_path", "p"}, {"download_filename", "x"}}, "folder", {"f"}},
      {{{"download_path", "p"}, {"download_filenames", {"a"}}}, "folder", {"p"}},
      {{{"download_filenames", {"a", "b"}}, {"download_filename", "x"}}, "files", {"a", "b"}},
      {{{"download_filenames", Json::array()}, {"download_filename", "x"}}, "files", {"x"}},
      {{{"download_filename_x86", "a32"}, {"download_filename_x64", "a64"}}, "files", {"a32", "a64"}},
      {{{"download_filename_32", "b32"}, {"download_filename_64", "b64"}}, "files", {"b32", "b64"}},
      {{{"installer_file", "setup.exe"}}, "files", {"setup.exe"}},
      // An x86 name without its partner is no pair.
      {{{"download_filename_x86", "a32"}}, "folder", {"vcrun"}},
  };
  for (const auto& c : cases) {
    ComponentExtractInfo info = get_component_extract_info(c.record, "vcrun");
    EXPECT_EQ(info.extract_mode, c.mode) << c.record.dump();
    EXPECT_EQ(c.mode == "files" ? info.files : info.folders, c.content) << c.record.dump();
    // The list that does not belong to the mode must stay empty, so a caller can't pick up names
    // from both.
    EXPECT_TRUE((c.mode == "files" ? info.folders : info.files).empty());
  }
}

// Component files whose Kelmora and Dunvale folders, temporary folder and HTTP
// server all live in one test folder.
class ComponentFilesTest : public ::testing::Test {
 protected:
  // TMPDIR must point into the test folder before any file is resolved, because temp_entries()
  // looks only there for leftovers. The Dunvale folder is deliberately not created, so its getter
  // names a path that does not exist.
  void SetUp() override {
    fs::create_directories(dir / "Kelmora");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "start");
    tmp_env.set("TMPDIR", (dir / "tmp").string());
  }
  // The catalogue tables are shared by the whole process and outlive the fixture, so they are
  // emptied here to keep one test's components out of the next.
  void TearDown() override { build_catalog_tables(Json::parse(R"({"components": [], "archives": []})"), std::nullopt); }

  void catalog(const Json& components) {
    build_catalog_tables(Json{{"components", components}, {"archives", Json::array()}}, std::nullopt);
  }

  // Only the stalled download test shortens the direct download's time-out.
  ComponentFiles make_files(std::optional<std::chrono::seconds> direct_http_timeout = std::nullopt) {
    FileSourceSettings s;
    // The folder getters capture this, and the picker below is passed by address, so the returned
    // object must not outlive the fixture. Objects local to a test body meet this, as they are
    // destroyed first.
    s.kelmora_folder = [this] { return (dir / "Kelmora").string(); };
    s.dunvale_folder = [this] { return (dir / "Dunvale").string(); };
    if (direct_http_timeout) s.direct_http_timeout = *direct_http_timeout;
    s.file_picker = &no_window;
    return ComponentFiles((dir / "Kelmora").string(), std::move(s));
  }

  fs::path kelmora(const std::string& rel) const { return dir / "Kelmora" / rel; }
  std::vector<std::string> temp_entries() const { return entries_of(dir / "tmp"); }

  // No dialog is ever offered.
  struct NoWindow : FilePicker {
    bool available() override { return false; }
    FileDialogAnswer pick_file(const FileDialogRequest&) override { return std::nullopt; }
  } no_window;
  // Members are destroyed in reverse order, so tmp_env goes first, while the folder that TMPDIR
  // was set to still exists.
  TempDir dir;
  test::ScopedEnv tmp_env;
};

// One component with a reference of every kind; the priority and fallback
// decide which kind answers, and the others are never touched.
TEST_F(ComponentFilesTest, SingleFileFollowsTheKindOrder) {
  HttpTestServer server;
  server.set_route("/x.exe", {.body = "from-url"});
  write_tar_at(kelmora("tools/tools.tar.gz").string(), {test::tar_file("bin/x.exe", "from-archive")}, true);
  dir.write("Kelmora/local/x.exe", "from-direct");
  catalog(Json::array({{{"id", "tools"}, {"source_dir", "tools"}}}));
  ComponentFiles files = make_files();
  // The references are listed direct, archive, url, the reverse of the default kind order. A url
  // answer in the first case therefore proves that the kind decides and not the position in the
  // list.
  const Json refs = {"local/x.exe", "tools/tools.tar.gz/bin/x.exe", server.url("/x.exe")};

  struct Case {
    std::optional<std::string> priority;
    bool fallback;
    std::string kind;  // empty: nothing found
    std::string content;
  };
  // In the last row ftp without fallback leaves an order with no known kind, so nothing is found
  // although all three references would work.
  const Case cases[] = {
      {std::nullopt, true, "url", "from-url"},
      {"direct", true, "direct", "from-direct"},
      {"archive", false, "archive", "from-archive"},
      {"url", false, "url", "from-url"},
      {"ftp", false, "", ""},
  };
  for (const auto& c : cases) {
    // Requests are counted per case; without this, the first case's download would make the later
    // direct and archive cases look as if they had used the server.
    server.clear_requests();
    ResolvedFile file = files._resolve_single_file(refs, Json::object(), "", true, c.priority, c.fallback, "tools");
    SCOPED_TRACE(c.priority.value_or("-"));
    EXPECT_EQ(file.source, c.kind);
    EXPECT_EQ(server.requests().empty(), c.kind != "url");
    if (c.kind.empty()) continue;
    EXPECT_EQ(TempDir::read(file.path), c.content);
    // A direct file is returned where it lies, so it has no temporary folder. Downloaded and
    // extracted files each come with one, which the caller has to remove.
    EXPECT_EQ(file.temp_dir.empty(), c.kind == "direct");
    if (!file.temp_dir.empty()) {
      EXPECT_EQ(fs::path(file.temp_dir).parent_path(), dir / "tmp");
      // rfind with start position 0 can match only at the beginning, so a result of 0 means the
      // name starts with the prefix for that kind.
      EXPECT_EQ(fs::path(file.temp_dir).filename().string().rfind(c.kind == "url" ? "astra_download_" : "astra_extract_", 0), 0u);
      fs::remove_all(file.temp_dir);
    }
  }
  // Each case removed the folder it was given, so anything still here would be a folder that the
  // result did not report.
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ComponentFilesTest, RelativeDirectReferenceLiesUnderKelmora) {
  dir.write("start/only-here.txt", "start");
  dir.write("Kelmora/sub/file.txt", "kelmora");
  catalog(Json::array());
  ComponentFiles files = make_files();
  ResolvedFile file = files._resolve_single_file("sub/file.txt");
  EXPECT_EQ(file.path, kelmora("sub/file.txt").string());
  EXPECT_EQ(file.source, "direct");
  // The file exists in the test folder but outside Kelmora, so its relative name finds nothing,
  // while its absolute path below is accepted and returned unchanged.
  EXPECT_FALSE(files._resolve_single_file("only-here.txt").found());
  const std::string absolute = (dir / "start/only-here.txt").string();
  EXPECT_EQ(files._resolve_single_file(absolute).path, absolute);
}

// A wrong checksum refuses the file and removes its folder; the next
// reference (with the matching content) is used.
TEST_F(ComponentFilesTest, ChecksumMismatchFallsThroughToTheNextReference) {
  HttpTestServer server;
  server.set_route("/bad.bin", {.body = "tampered"});
  server.set_route("/good.bin", {.body = "genuine"});
  catalog(Json::array());
  ComponentFiles files = make_files();
  // Digits 10 to 15 of the right digest are replaced with ABCDEF. The value keeps its 64 digits
  // and looks well formed, so it is refused for its content and not for its shape.
  const Json config = {{"download_sha256", sha256_hex("genuine").substr(0, 10) + "ABCDEF" +
                                               sha256_hex("genuine").substr(16)},
                       {"download_filename", "payload.bin"}};
  Json upper = config;
  upper["download_sha256"] = sha256_hex("genuine");
  // The reference returned by get_ref edits the digest inside the record itself. The right digest
  // in capitals must still match, which shows that the comparison ignores case.
  for (auto& c : upper["download_sha256"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));

  LogCapture capture;
  ResolvedFile file = files._resolve_single_file(Json{server.url("/bad.bin"), server.url("/good.bin")}, upper);
  const std::string log = capture.finish();
  ASSERT_TRUE(file.found()) << log;
  EXPECT_EQ(TempDir::read(file.path), "genuine");
  // The saved name comes from download_filename, not from the last part of the URL, which would be
  // good.bin.
  EXPECT_EQ(fs::path(file.path).filename(), "payload.bin");
  // The expected digest is logged as the record spells it, here in capitals, and the received one
  // in lower case.
  EXPECT_NE(log.find("SHA256 не совпадает! Ожидался: " + upper["download_sha256"].get<std::string>() +
                     ", получен: " + sha256_hex("tampered")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SHA256 проверка пройдена: " + sha256_hex("genuine")), std::string::npos);
  // Only the returned file's folder is left.
  EXPECT_EQ(temp_entries(), std::vector<std::string>{fs::path(file.temp_dir).filename().string()});
  fs::remove_all(file.temp_dir);

  // A digest that matches neither leaves nothing behind.
  EXPECT_FALSE(files._resolve_single_file(Json{server.url("/bad.bin"), server.url("/good.bin")}, config).found());
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ComponentFilesTest, FailedDownloadsEndWithoutFileOrFolder) {
  std::string error;
  // The TLS server uses a certificate from a test authority that is never handed to the component
  // files, so the download has to fail during the certificate check.
  auto ca = test::TestCa::create(dir / "ca", &error);
  ASSERT_TRUE(ca) << error;
  HttpTestServer tls(ca->server_cert, ca->server_key);
  tls.set_route("/x.bin", {.body = "secret"});
  HttpTestServer plain;
  // The server stops after 100 of 4096 bytes, so the transfer starts normally and only the
  // time-out can end it. This covers a partly written file, which must be removed too.
  plain.set_route("/stall.bin", {.body = std::string(4096, 'x'), .stall_after = 100});
  plain.set_route("/missing.bin", {.status = 404});
  catalog(Json::array());
  ComponentFiles files = make_files(std::chrono::seconds(1));  // only the stalled download waits for it

  // The server's certificate is not trusted here: certificate checks are on.
  const std::string urls[] = {tls.url("/x.bin", "localhost"), plain.url("/stall.bin"), plain.url("/missing.bin")};
  for (const auto& url : urls) {
    // A new capture for each URL makes sure the logged error belongs to this download and not to
    // an earlier one.
    LogCapture capture;
    ResolvedFile file = files._resolve_single_file(url);
    const std::string log = capture.finish();
    EXPECT_FALSE(file.found()) << url;
    EXPECT_NE(log.find("Ошибка загрузки файла из " + url + ": "), std::string::npos) << log;
    EXPECT_TRUE(temp_entries().empty()) << url;
  }
}

TEST_F(ComponentFilesTest, ComponentFilesGroupsAndPairs) {
  HttpTestServer server;
  server.set_route("/a32.exe", {.body = "x86"});
  dir.write("Kelmora/x64/setup.exe", "x64");
  dir.write("Kelmora/pkg/main.deb", "deb");
  // In pair, x86 is downloaded and checked against its own digest, while x64 has a list whose
  // first entry is missing, so the second is used. In single, the empty package_file list must be
  // passed over in favour of download_url. In none, the only reference leads nowhere.
  catalog(Json::array({
      {{"id", "pair"},
       {"download_url_x86", server.url("/a32.exe")},
       {"download_url_x64", Json::array({"missing.exe", "x64/setup.exe"})},
       {"download_filename_x86", "vc_x86.exe"},
       {"download_sha256_x86", sha256_hex("x86")}},
      {{"id", "single"}, {"package_file", Json::array()}, {"download_url", "pkg/main.deb"}},
      {{"id", "none"}, {"download_url_32", "nothing/here"}},
  }));
  ComponentFiles files = make_files();

  auto pair = files._resolve_component_files("pair");
  ASSERT_TRUE(pair);
  EXPECT_EQ(fs::path(pair->files.at("x86")).filename(), "vc_x86.exe");
  EXPECT_EQ(pair->files.at("x64"), kelmora("x64/setup.exe").string());
  EXPECT_EQ(pair->sources, (std::map<std::string, std::string>{{"x86", "url"}, {"x64", "direct"}}));
  // With mixed origins the overall source reads url even though x64 is direct; the
  // per-architecture map above has the exact answer.
  EXPECT_EQ(pair->source, "url");
  // Downloaded with clean-up on, the folder is still named for the caller.
  EXPECT_TRUE(pair->cleanup);
  // The x64 file lies in Kelmora and needs no clean-up, so the named folder is the one holding the
  // downloaded x86 file.
  EXPECT_EQ(pair->temp_dir, fs::path(pair->files.at("x86")).parent_path().string());
  fs::remove_all(pair->temp_dir);

  auto single = files._resolve_component_files("single", false);
  ASSERT_TRUE(single);
  // A component without an architecture pair gets one entry under the key default, and its sources
  // map stays empty.
  EXPECT_EQ(single->files, (std::map<std::string, std::string>{{"default", kelmora("pkg/main.deb").string()}}));
  EXPECT_EQ(single->source, "direct");
  EXPECT_FALSE(single->cleanup);
  EXPECT_TRUE(single->sources.empty());

  // A known component whose references all fail and an id absent from the catalogue both give an
  // empty result; the log line tells the second case apart.
  EXPECT_FALSE(files._resolve_component_files("none"));
  LogCapture capture;
  EXPECT_FALSE(files._resolve_component_files("unknown"));
  EXPECT_NE(capture.finish().find("Компонент unknown не найден в конфигурации"), std::string::npos);
}

TEST_F(ComponentFilesTest, PrepareFilesFromTheArchive) {
  // Folder mode under winetricks-cache/: the folder's contents land in the target.
  write_tar_at(kelmora("wt/vcrun.tar.gz").string(),
                  {test::tar_file("winetricks-cache/vcrun/vc_redist.x86.exe", "a"),
                   test::tar_file("winetricks-cache/vcrun/sub/readme.txt", "b"),
                   test::tar_file("winetricks-cache/other/x.exe", "c")},
                  true);
  // Files mode with the files in a folder named after the component.
  write_tar_at(kelmora("wt/fonts.tar").string(),
                  {test::tar_file("fonts/arial.ttf", "f1"), test::tar_file("fonts/times.ttf", "f2")}, false);
  // Files mode with the files at the archive's root.
  write_tar_at(kelmora("wt/root.tar.gz").string(), {test::tar_file("tool.exe", "t")}, true);
  // The spaces and slashes around vcrun's download_path must be trimmed, since archive members are
  // stored without them; the log line checked below shows the trimmed form. The fonts are listed
  // in a different order from the archive's, so order must not matter.
  catalog(Json::array({
      {{"id", "vcrun"}, {"archive_group", "wt"}, {"archive_name", "vcrun.tar.gz"},
       {"download_path", " /winetricks-cache/vcrun/ "}},
      {{"id", "fonts"}, {"archive_group", "wt"}, {"archive_name", "fonts.tar"},
       {"download_filenames", {"times.ttf", "arial.ttf"}}},
      {{"id", "root"}, {"archive_group", "wt"}, {"archive_name", "root.tar.gz"}, {"download_filename", "tool.exe"}},
  }));
  ComponentFiles files = make_files();

  LogCapture capture;
  // The third argument names a subfolder of the target. Two leading parts are stripped, so
  // winetricks-cache/vcrun/sub/readme.txt becomes sub/readme.txt and lands in
  // out/vcrun/sub/readme.txt.
  ASSERT_TRUE(files._prepare_component_files("vcrun", (dir / "out").string(), "vcrun"));
  EXPECT_EQ(TempDir::read(dir / "out/vcrun/vc_redist.x86.exe"), "a");
  EXPECT_EQ(TempDir::read(dir / "out/vcrun/sub/readme.txt"), "b");
  // The sibling folder winetricks-cache/other is in the same archive and must not be unpacked
  // along with the wanted one.
  EXPECT_FALSE(fs::exists(dir / "out/vcrun/x.exe"));

  // The record gives bare names, but the archive holds them under fonts/, so one level is stripped
  // and the files land directly in the target.
  ASSERT_TRUE(files._prepare_component_files("fonts", (dir / "fonts-out").string()));
  EXPECT_EQ(TempDir::read(dir / "fonts-out/arial.ttf"), "f1");
  EXPECT_EQ(TempDir::read(dir / "fonts-out/times.ttf"), "f2");

  ASSERT_TRUE(files._prepare_component_files("root", (dir / "root-out").string()));
  EXPECT_EQ(TempDir::read(dir / "root-out/tool.exe"), "t");
  const std::string log = capture.finish();
  EXPECT_NE(log.find("[PREPARE FILES] Извлечение папки: winetricks-cache/vcrun (strip_components=2)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[PREPARE FILES] Файлы в папке fonts/, strip_components=1"), std::string::npos);
  EXPECT_NE(log.find("[PREPARE FILES] Файлы в корне архива, strip_components=0"), std::string::npos);
}

TEST_F(ComponentFilesTest, PrepareFilesFallsBackToFileReferences) {
  dir.write("Kelmora/files/v2.bin", "payload");
  // Neither component has an archive, as the folder absent does not exist. The first may go on to
  // its download_url; the second has the same working reference but is barred from the fallback
  // step, so it must fail.
  catalog(Json::array({
      {{"id", "fb"}, {"source_dir", "absent"}, {"download_url", "files/v2.bin"}, {"download_filename", "app.bin"}},
      {{"id", "nofallback"}, {"source_dir", "absent"}, {"download_url", "files/v2.bin"},
       {"source_priority", "direct"}, {"source_fallback", false}},
  }));
  ComponentFiles files = make_files();

  LogCapture capture;
  EXPECT_TRUE(files._prepare_component_files("fb", (dir / "target").string()));
  EXPECT_EQ(TempDir::read(dir / "target/app.bin"), "payload");
  // The copy gets a new name, app.bin instead of v2.bin, but keeps the modification time of its
  // source.
  EXPECT_EQ(fs::last_write_time(dir / "target/app.bin"), fs::last_write_time(kelmora("files/v2.bin")));
  // Neither an archive step (not archive priority, no fallback) nor a fallback step.
  EXPECT_FALSE(files._prepare_component_files("nofallback", (dir / "target2").string()));
  const std::string log = capture.finish();
  EXPECT_NE(log.find("[PREPARE FILES] [FAIL] Архив не найден"), std::string::npos);
  EXPECT_NE(log.find("[PREPARE FILES] Скопирован app.bin (7 байт) из direct"), std::string::npos) << log;
  EXPECT_NE(log.find("[PREPARE FILES] [FAIL] НЕУДАЧА: Файлы не получены из всех источников"), std::string::npos);
  // The target folder is created before any source is tried, so a failed call leaves it behind
  // empty; is_empty would throw if it were missing.
  EXPECT_TRUE(fs::is_empty(dir / "target2"));

  // A target that cannot be created fails the call.
  dir.write("blocker", "file");
  // blocker is a regular file, so no folder can be made beneath it. This error reaches the caller
  // as an exception, unlike a missing source, which only returns false.
  EXPECT_THROW(files._prepare_component_files("fb", (dir / "blocker/sub").string()), fs::filesystem_error);
}

TEST_F(ComponentFilesTest, ExtractIntoTheUserCache) {
  test::write_tar((dir / "wt.tar.gz").string(),
                  {test::tar_file("winetricks-cache/dotnet/ndp.exe", "n"),
                   test::tar_file("winetricks-cache/dotnet/extra.txt", "e"), test::tar_file("loose.exe", "l"),
                   test::tar_file("dotnet48/inner/a.txt", "a")},
                  true);
  catalog(Json::array({{{"id", "dotnet"}}}));
  ComponentFiles files = make_files();
  const std::string cache = (dir / "cache").string();

  // The braces hold the file names, the folder names and the mode, in that order, and the result
  // is the number of items extracted. The bare name ndp.exe is found under
  // winetricks-cache/dotnet/ and stored in the cache folder named after the component.
  EXPECT_EQ(files._extract_from_archive((dir / "wt.tar.gz").string(), {{"ndp.exe"}, {}, "files"}, "dotnet", cache), 1);
  EXPECT_EQ(TempDir::read(dir / "cache/dotnet/ndp.exe"), "n");
  // A file at the archive's root ends up in the same component folder, although it has no leading
  // folder to strip.
  EXPECT_EQ(files._extract_from_archive((dir / "wt.tar.gz").string(), {{"loose.exe"}, {}, "files"}, "dotnet", cache), 1);
  EXPECT_EQ(TempDir::read(dir / "cache/dotnet/loose.exe"), "l");
  // Folder mode: the last part of winetricks-cache/<id>/<folder>, one level stripped.
  EXPECT_GT(files._extract_from_archive((dir / "wt.tar.gz").string(), {{}, {"dotnet48"}, "folder"}, "dotnet", cache), 0);
  // The top folder dotnet48 is replaced by the component's id: dotnet48/inner/a.txt becomes
  // dotnet/inner/a.txt in the cache.
  EXPECT_EQ(TempDir::read(dir / "cache/dotnet/inner/a.txt"), "a");

  LogCapture capture;
  // A name absent from the archive and an archive absent from the disk both return 0 without
  // throwing, so callers can treat 0 as nothing extracted.
  EXPECT_EQ(files._extract_from_archive((dir / "wt.tar.gz").string(), {{"absent.exe"}, {}, "files"}, "dotnet", cache), 0);
  EXPECT_EQ(files._extract_from_archive((dir / "missing.tar").string(), {{"x"}, {}, "files"}, "dotnet", cache), 0);
  EXPECT_NE(capture.finish().find("Ошибка распаковки: Не найдено элементов для извлечения"), std::string::npos);
}

}  // namespace
}  // namespace qvt
