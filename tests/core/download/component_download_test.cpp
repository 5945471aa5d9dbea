#include "core/download/component_download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_ports.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "utils/credentials/credential_manager.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::closed_port;
using test::count_of;
using test::HttpRoute;
using test::HttpTestServer;
using test::TempDir;

using test::LogCapture;

std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}


Json src(const std::string& id, const std::string& type, int priority, Json params = Json::object(),
         bool enabled = true) {
  return test::LoopbackDownloads::source(id, type, priority, std::move(params), enabled);
}

std::vector<std::string> ids_of(const std::vector<Json>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.value("name", ""));
  return out;
}

TEST(ComponentSources, OrderingTable) {
  const Json globals = Json::array({src("g1", "http", 1), src("g2", "ftp", 7), src("dup", "smb", 1),
                                    src("off", "ftp", 2, Json::object(), false), src("git", "git", 0)});
  struct Case {
    const char* what;
    Json record;
    std::optional<EnabledSources> enabled;
    std::vector<std::string> expected;  // source names, in order
    std::vector<std::string> logged;    // lines that must appear
    std::vector<std::string> not_logged;
  };
  const Json c5 = src("c1", "http", 5);
  std::vector<Case> cases = {
      {"no sources key: sorted by priority over custom and global",
       {{"file_name", "f"}, {"custom_sources", {c5}}},
       std::nullopt,
       {"Источник git", "Источник g1", "Источник dup", "Источник c1", "Источник g2"},
       {"[WARNING] Источник 'off' отключен, пропускаем"},
       {}},
      {"sources key: custom first, then the listed order",
       {{"file_name", "f"}, {"custom_sources", {c5}}, {"sources", {"g2", "g1"}}},
       std::nullopt,
       {"Источник c1", "Источник g2", "Источник g1"},
       {},
       {}},
      {"a global id equal to a custom id is the custom source",
       {{"file_name", "f"}, {"custom_sources", {{{"id", "dup"}, {"name", "своя"}, {"type", "http"}, {"priority", 5}}}},
        {"sources", {"dup"}}},
       std::nullopt,
       {"своя"},
       {},
       {}},
      {"disabled custom source hides the global one of the same id",
       {{"file_name", "f"},
        {"custom_sources", {{{"id", "dup"}, {"name", "своя"}, {"type", "http"}, {"enabled", false}}}},
        {"sources", {"dup", "g1"}}},
       std::nullopt,
       {"Источник g1"},
       {"[WARNING] Источник 'dup' отключен, пропускаем"},
       {}},
      {"unknown id disabled by the user: INFO only",
       {{"file_name", "f"}, {"sources", {"ghost", "g1"}}},
       EnabledSources{{"ghost", false}},
       {"Источник g1"},
       {"[INFO] Источник 'ghost' отключен пользователем, пропускаем"},
       {"не найден в COMPONENT_SOURCES_CONFIG"}},
      {"unknown id: ERROR",
       {{"file_name", "f"}, {"sources", {"ghost", "", "g1"}}},
       std::nullopt,
       {"Источник g1"},
       {"[ERROR] Источник 'ghost' не найден в COMPONENT_SOURCES_CONFIG"},
       {}},
      {"enable map and equal priorities: custom ahead of global",
       {{"file_name", "f"}, {"custom_sources", {src("c1", "http", 1), {{"name", "без id"}}}}},
       EnabledSources{{"dup", false}, {"git", false}, {"g2", true}},
       {"Источник c1", "Источник g1", "Источник g2"},
       {"[INFO] Источник 'dup' отключен пользователем, пропускаем"},
       {"без id"}},
      {"no global sources",
       {{"file_name", "f"}, {"custom_sources", {c5}}, {"use_global_sources", false}},
       std::nullopt,
       {"Источник c1"},
       {},
       {"'off'"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto got = collect_component_sources(c.record, c.enabled, globals);
    const std::string out = log.finish();
    EXPECT_EQ(ids_of(got), c.expected) << c.what;
    for (const auto& l : c.logged) EXPECT_NE(out.find(l), std::string::npos) << c.what << ": " << l;
    for (const auto& l : c.not_logged) EXPECT_EQ(out.find(l), std::string::npos) << c.what << ": " << l;
  }
}

TEST(ComponentSources, UrlsAndLogins) {
  struct Case { Json source; const char* folder; const char* file; std::optional<std::string> url; };
  const Case cases[] = {
      {src("s", "smb", 1, {{"server", "fs"}, {"share", "dist"}, {"path", "base/"}}), "a/b/", "f.tgz",
       "smb://fs/dist/base/a/b/f.tgz"},
      {src("s", "SMB", 1, {{"server", "fs"}, {"share", "dist"}}), "", "f.tgz", "smb://fs/dist/f.tgz"},
      {src("s", "smb", 1, {{"server", "fs"}}), "", "f", std::nullopt},
      {src("f", "ftp", 1, {{"host", "h"}}), "pub", "f", "ftp://h:21/pub/f"},
      {src("f", "ftp", 1, {{"host", "h"}, {"port", 990}, {"path", "x/"}}), "", "f", "ftp://h:990/x/f"},
      {src("f", "ftp", 1, Json::object()), "", "f", std::nullopt},
      {src("h", "https", 1, {{"base_url", "https://w/files/"}}), "d", "f", "https://w/files/d/f"},
      {src("h", "http", 1, {{"url", "http://w"}}), "", "f", "http://w/f"},
      {src("h", "http", 1, Json::object()), "", "f", std::nullopt},
      {src("g", "gdrive", 1, {{"base_folder_id", " A "}, {"base_folder_ids", {"B", "A"}}}), "Dir", "f",
       "gdrive://A/Dir/f"},
      {src("g", "gdrive", 1, {{"base_folder_ids", {"B"}}}), "", "f", "gdrive://B/f"},
      {src("g", "gdrive", 1, Json::object()), "", "f", std::nullopt},
      {src("x", "git", 1, {{"raw_url", "http://r"}}), "", "f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_url_from_source(c.source, c.folder, c.file), c.url) << c.source.dump();

  const auto auth = get_auth_from_source(src("s", "smb", 1, {{"username", "u"}, {"password", ""}, {"domain", "D"}}));
  EXPECT_EQ(auth.username, "u");
  EXPECT_FALSE(auth.password);
  EXPECT_EQ(auth.domain, "D");
}

TEST(ComponentSources, GitRawUrlDefeatsCaches) {
  const Json git = src("git", "git", 1, {{"raw_url", "https://git.example/raw"}});
  const std::regex shape(R"(https://git\.example/raw/master/Version\.txt\?t=(\d{13})&r=(\d{4}))");
  std::set<std::string> randoms;
  for (int i = 0; i < 200; ++i) {
    const std::string url = build_git_raw_url(git, "Version.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
    const int r = std::stoi(m[2]);
    EXPECT_GE(r, 1000);
    EXPECT_LE(r, 9999);
    randoms.insert(m[2]);
  }
  EXPECT_GT(randoms.size(), 1u);
}

// A downloader and a component download with everything pointed at a test folder.
class ComponentDownloadTest : public testing::Test {
 protected:
  ComponentDownloadTest() : downloader_(net_.settings()) {
    set_cancel_operation(false);
    options_.hooks = net_.hooks();
    options_.component_id = "tovrix";
  }
  ~ComponentDownloadTest() override { set_cancel_operation(false); }

  Json http_source(const std::string& id, int priority, int port) {
    return test::LoopbackDownloads::http_source(id, priority, port);
  }

  ComponentDownloadResult run(const Json& record, std::string* log = nullptr) {
    LogCapture capture;
    auto r = download_component(downloader_, record, options_);
    const std::string out = capture.finish();
    if (log) *log = out;
    return r;
  }

  TempDir dir_;
  test::LoopbackDownloads net_{dir_.path()};
  CredentialManager& store_ = net_.store;
  UniversalDownloader downloader_;
  ComponentDownloadOptions options_;
  Json& globals_ = net_.globals;
  int& sleeps_ = net_.sleeps;
};

TEST_F(ComponentDownloadTest, LocalPathRules) {
  HttpTestServer server;
  server.set_route("/files/pkg/f.tgz", {.body = "payload"});
  globals_ = Json::array({http_source("web", 1, server.port())});
  std::string log;

  Json record = {{"folder_path", "pkg"}, {"file_name", "f.tgz"}, {"local_path", "f.tgz"}};
  EXPECT_FALSE(run(record, &log).ok);
  EXPECT_NE(log.find("[ERROR] В remote_source для компонента tovrix должен быть указан local_path с подпапкой"),
            std::string::npos);
  EXPECT_TRUE(server.requests().empty());

  record["local_path"] = "Pkg/f.tgz";
  auto r = run(record, &log);
  ASSERT_TRUE(r.ok) << log;
  EXPECT_EQ(*r.path, dir_ / "Kelmora/Pkg/f.tgz");
  EXPECT_EQ(TempDir::read(*r.path), "payload");

  record.erase("local_path");
  options_.local_path = dir_ / "plain.bin";
  r = run(record, &log);
  ASSERT_TRUE(r.ok) << log;
  EXPECT_EQ(*r.path, dir_ / "plain.bin");

  record["file_name"] = "";
  EXPECT_FALSE(run(record, &log).ok);
  EXPECT_NE(log.find("[ERROR] Имя файла не указано в remote_source для компонента tovrix"), std::string::npos);
}

TEST_F(ComponentDownloadTest, ClosedSourceSkippedThenDigestChecked) {
  const std::string payload(100000, 'x');
  HttpTestServer server;
  server.set_route("/files/f.tgz", {.body = payload});
  globals_ = Json::array({http_source("dead", 1, closed_port()), http_source("live", 2, server.port()),
                          src("repo", "git", 0, {{"raw_url", server.url("/raw")}})});
  options_.local_path = dir_ / "out/f.tgz";
  std::string log;

  auto r = run({{"file_name", "f.tgz"}, {"sha256", sha256_hex(payload)}}, &log);
  ASSERT_TRUE(r.ok) << log;
  EXPECT_NE(log.find("[WARNING] Источник Источник dead недоступен, пробуем следующий"), std::string::npos);
  EXPECT_NE(log.find("[OK] Файл успешно скачан из Источник live: " + (dir_ / "out/f.tgz").string()),
            std::string::npos);
  EXPECT_EQ(log.find("Источник repo"), std::string::npos) << "git sources are never tried for components";
  EXPECT_EQ(TempDir::read(dir_ / "out/f.tgz"), payload);

  // A wrong digest: the good file stays byte-identical and the PartFile is gone.
  server.set_route("/files/f.tgz", {.body = "tampered"});
  r = run({{"file_name", "f.tgz"}, {"sha256", std::string(64, 'a')}}, &log);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(log.find("[ERROR] Проверка целостности не пройдена для Источник live, пробуем следующий источник"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] Не удалось скачать файл после 1 попыток из всех источников"), std::string::npos);
  EXPECT_EQ(TempDir::read(dir_ / "out/f.tgz"), payload);
  for (const auto& e : fs::directory_iterator(dir_ / "out"))
    EXPECT_EQ(e.path().filename(), "f.tgz") << "left behind: " << e.path();
}

TEST_F(ComponentDownloadTest, RetriesPauseAndCancel) {
  const int port = closed_port();
  globals_ = Json::array({http_source("a", 1, port), src("b", "ftp", 2, {{"host", "127.0.0.1"}, {"port", port}})});
  options_.local_path = dir_ / "f";
  const Json record = {{"file_name", "f"}, {"retry", {{"max_attempts", 3}, {"delay_seconds", 5}}}};
  std::string log;

  EXPECT_FALSE(run(record, &log).ok);
  EXPECT_EQ(count_of(log, "[INFO] Попытка скачивания "), 6u);
  EXPECT_NE(log.find("Попытка скачивания 3/3 из Источник b (ftp) для компонента tovrix"), std::string::npos);
  EXPECT_EQ(count_of(log, "[WARNING] Все источники не сработали, повторная попытка через 5 секунд..."), 2u);
  EXPECT_EQ(sleeps_, 10);
  EXPECT_NE(log.find("[ERROR] Не удалось скачать файл после 3 попыток из всех источников"), std::string::npos);

  // A cancel during the pause ends the call before the next second starts.
  sleeps_ = 0;
  options_.hooks.sleep_one_second = [this] {
    ++sleeps_;
    set_cancel_operation(true);
  };
  EXPECT_FALSE(run(record, &log).ok);
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(count_of(log, "[INFO] Попытка скачивания "), 2u);
  EXPECT_EQ(log.find("[ERROR] Не удалось скачать файл"), std::string::npos);

  // With real one-second sleeps, a cancel from another thread is seen at the next second.
  set_cancel_operation(false);
  options_.hooks.sleep_one_second = nullptr;
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_cancel_operation(true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run({{"file_name", "f"}, {"retry", {{"max_attempts", 2}, {"delay_seconds", 60}}}}).ok);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // No attempt at all below 1.
  set_cancel_operation(false);
  EXPECT_FALSE(run({{"file_name", "f"}, {"retry", {{"max_attempts", 0}}}}, &log).ok);
  EXPECT_EQ(log.find("Попытка"), std::string::npos);
}

TEST_F(ComponentDownloadTest, StoredLoginOverlaysTheSource) {
  HttpTestServer server;
  server.set_route("/files/f", {.body = "secret file", .basic_auth = "reader:s3cret"});
  globals_ = Json::array({src("web", "http", 1,
                              {{"base_url", server.url("/files")}, {"username", "reader"}, {"password", "wrong"}})});
  options_.local_path = dir_ / "f";
  std::string log;
  EXPECT_FALSE(run({{"file_name", "f"}}, &log).ok);

  ASSERT_TRUE(store_.save_credentials_for_source(server.url("/files/f"), std::nullopt, "s3cret"));
  auto r = run({{"file_name", "f"}}, &log);
  ASSERT_TRUE(r.ok) << log;
  EXPECT_EQ(TempDir::read(dir_ / "f"), "secret file");
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ComponentDownloadTest, NoUsableSource) {
  globals_ = Json::array({src("off", "http", 1, Json::object(), false)});
  options_.local_path = dir_ / "f";
  std::string log;
  EXPECT_FALSE(run({{"file_name", "f"}}, &log).ok);
  EXPECT_NE(log.find("[ERROR] Нет доступных источников для компонента tovrix"), std::string::npos);
}

TEST_F(ComponentDownloadTest, SourceConfigFetches) {
  HttpTestServer server;
  server.set_route("/raw/master/Version.txt", {.body = "5.5.401\n"});
  server.set_route("/upd/Version.txt", {.body = "5.5.402\n"});
  const Json git = src("repo", "git", 1, {{"raw_url", server.url("/raw")}});

  LogCapture capture;
  auto r = download_from_source_config(downloader_, git, "Version.txt", dir_ / "v/Version.txt");
  const std::string out = capture.finish();
  ASSERT_TRUE(r.ok) << r.text << out;
  EXPECT_EQ(r.text, (dir_ / "v/Version.txt").string());
  EXPECT_EQ(TempDir::read(dir_ / "v/Version.txt"), "5.5.401\n");
  EXPECT_FALSE(fs::exists(dir_ / "v/Version.txt.git.part"));
  const auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(std::regex_match(reqs.back().target, std::regex(R"(/raw/master/Version\.txt\?t=\d+&r=\d{4})")))
      << reqs.back().target;

  r = download_from_source_config(downloader_, src("u", "http", 1, {{"base_url", server.url("/upd")}}),
                                  "Version.txt", dir_ / "v/V2.txt");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(TempDir::read(dir_ / "v/V2.txt"), "5.5.402\n");

  // A digest is checked before the file takes its name, over git-raw and HTTP alike.
  for (const Json& source : {git, src("u", "http", 1, {{"base_url", server.url("/upd")}})}) {
    const fs::path out = dir_ / "sum" / source.value("type", "");
    r = download_from_source_config(downloader_, source, "Version.txt", out, std::nullopt, std::nullopt,
                                    std::string(64, '0'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text.rfind("Проверка целостности не пройдена", 0), 0u) << r.text;
    EXPECT_FALSE(fs::exists(out));
    const std::string body = source.value("type", "") == "git" ? "5.5.401\n" : "5.5.402\n";
    r = download_from_source_config(downloader_, source, "Version.txt", out, std::nullopt, std::nullopt,
                                    sha256_hex(body));
    EXPECT_TRUE(r.ok) << r.text;
  }

  struct Case { Json source; const char* text; };
  const Case failures[] = {
      {src("g", "gdrive", 1), "Для GDrive не указан base_folder_id"},
      {src("x", "webdav", 1), "Неподдерживаемый тип источника: webdav"},
  };
  for (const auto& c : failures) {
    r = download_from_source_config(downloader_, c.source, "f", dir_ / "x/f");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST_F(ComponentDownloadTest, SmbLoginRefusals) {
  test::SmbTestServer server;
  if (!server.ok()) GTEST_SKIP() << "smbd test server unavailable: " << server.error();
  server.put(server.user_dir() / "dist/f.tgz", "user share file");
  server.put(server.guest_dir() / "dist/f.tgz", "guest share file");
  auto smb = [](const std::string& id, const std::string& share, int priority, Json login) {
    Json params = {{"server", "127.0.0.1"}, {"share", share}, {"path", "dist"}};
    params.update(login);
    return src(id, "smb", priority, params);
  };
  const Json wrong = {{"username", test::SmbTestServer::USER}, {"password", "wrong"}};
  globals_ = Json::array({smb("user", "user", 1, wrong), smb("guest", "guest", 2, Json::object())});
  options_.local_path = dir_ / "out/f.tgz";
  test::SmbTestServer::NetnsScope in_ns(server);
  ASSERT_TRUE(in_ns.ok());
  std::string log;

  // Without interactive_auth the refusing source is passed over in the same attempt.
  auto r = run({{"file_name", "f.tgz"}}, &log);
  ASSERT_TRUE(r.ok) << log;
  EXPECT_EQ(TempDir::read(*r.path), "guest share file");
  EXPECT_NE(log.find("[WARNING] Ошибка авторизации при скачивании из Источник user: Ошибка авторизации SMB"),
            std::string::npos);

  // With it, the refusal leaves the call carrying the source.
  options_.interactive_auth = true;
  LogCapture quiet;
  try {
    download_component(downloader_, {{"file_name", "f.tgz"}}, options_);
    ADD_FAILURE() << "SmbLoginError expected";
  } catch (const SmbLoginError& e) {
    EXPECT_EQ(e.source_url, "smb://127.0.0.1/user/dist/f.tgz");
    EXPECT_EQ(e.source_name, "Источник user");
  }
  log = quiet.finish();
  EXPECT_EQ(log.find("Источник guest"), std::string::npos) << "the pass stops at the refusing source";

  // The self-updater's fetch turns the refusal into a failure pair.
  const Json update_source = smb("upd", "user", 1, wrong);
  SourceFetchResult f;
  EXPECT_NO_THROW(f = download_from_source_config(downloader_, update_source, "f.tgz", dir_ / "upd/f.tgz"));
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.text, "Ошибка скачивания из источника: Ошибка авторизации SMB");
  f = download_from_source_config(downloader_, src("upd", "smb", 1, {{"server", "127.0.0.1"}, {"share", "user"}}),
                                  "dist/f.tgz", dir_ / "upd/f.tgz", test::SmbTestServer::USER,
                                  test::SmbTestServer::PASSWORD);
  ASSERT_TRUE(f.ok) << f.text;
  EXPECT_EQ(TempDir::read(dir_ / "upd/f.tgz"), "user share file");
  EXPECT_TRUE(fs::exists(dir_ / "home/.smbcredentials"));
}

}  // namespace
}  // namespace qvt
