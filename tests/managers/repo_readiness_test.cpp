// Repository readiness over a test APT root: the real checker and list model,
// real apt-get probes against the apt kit's repositories, with the network
// status, the offline deployment and the kit download injected; the SMB mirror
// with a fake pkexec/mount that bind-mounts a test folder inside the sandbox;
// the package count and the quick check on real apt.
#include "managers/repo_readiness.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log/dual_stream_logger.h"
#include "support/apt/apt_kit.h"
#include "support/fakes/system_checks_fakes.h"
#include "support/machine/fake_tools.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/peers/loopback_ports.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const NetworkStatus NETWORK_UP{true, "", true, true};
// The reason text reappears in the readiness answer when the missing network rules out a download.
const NetworkStatus NO_DEFAULT_ROUTE{false, "нет маршрута по умолчанию", false, true};

// Joins the analysis log into one string, so that a test can search it and print it whole when a
// check fails.
std::string log_text(const DualStreamLogger& logger) {
  std::string all;
  for (const auto& line : logger.get_analysis_buffer()) all += line + "\n";
  return all;
}

// Runs readiness against list files under a temporary root. Tests queue the answers of the offline
// deployment and the download, then check the returned pair, the rewritten list files and how
// often each fallback was asked.
class RepoReadinessTest : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration: the root lies inside tmp and the list
  // model takes its paths from the root, so tmp, root and lists must stay in that order.
  RepoReadinessTest() : root(tmp / "root"), lists(root.repo_paths()) {
    set_global_dual_logger(logger);
    env.check.paths = root.repo_paths();
    // A fixed mount table with just the root filesystem keeps the machine's real mounts out of the
    // result.
    env.check.paths.proc_mounts = tmp.write("mounts", "/dev/sda1 / ext4 rw 0 0\n").string();
    fs::create_directories(env.check.paths.temp_dir);
    // With no sources and no presets the mirror step has nothing to mount; the mirror tests fill
    // both in.
    env.check.repository_sources = Json::array();
    env.check.repository_presets = Json::array();
    env.check.platform = [] { return std::optional<std::string>("1-7"); };
    network(NETWORK_UP);
    env.ensure_offline_repo_ready = [this] {
      ++offline_calls;
      // An empty queue answers with a failure, so an unexpected deployment cannot pass for a
      // success. The check also protects next_offline_answer, which takes the front element
      // without testing for one.
      return offline_answers.empty() ? std::pair<bool, std::string>{false, "не задано"} : next_offline_answer();
    };
    env.download_archives = [this](const std::vector<std::string>& ids) {
      // The request is recorded before the possible exception, so a download that throws is
      // counted too.
      downloads.push_back(ids);
      if (download_error) throw std::runtime_error(download_error);
      return download_results;
    };
  }
  // The logger is a member of the fixture, so the global pointer is reset at the end to keep later
  // tests from writing into this one's log.
  ~RepoReadinessTest() override { set_global_dual_logger(nullptr); }

  void network(const NetworkStatus& status) {
    env.check.network_status = [status] { return status; };
  }
  // Answers are used up in order, one for each deployment attempt. A successful one also creates
  // the folders and the list line, because the code under test goes on to work with them.
  std::pair<bool, std::string> next_offline_answer() {
    auto answer = offline_answers.front();
    offline_answers.erase(offline_answers.begin());
    if (answer.first) enter_offline_line();
    return answer;
  }
  // What a successful deployment leaves: the repository's folders and its line.
  void enter_offline_line() {
    fs::create_directories(fs::path(env.check.paths.offline_repo) / "pool");
    fs::create_directories(fs::path(env.check.paths.offline_repo) / "dists");
    lists.ensure_offline_repo_in_list("1.7_x86-64");
  }
  // The file is truncated, so each call sets the complete content. This also removes a line that
  // enter_offline_line has just added, and the tests use that to start with the offline line
  // disabled.
  void write_list(const std::string& content) const {
    fs::create_directories(root.sources_list().parent_path());
    std::ofstream(root.sources_list(), std::ios::binary | std::ios::trunc) << content;
  }
  std::string main_list() const { return TempDir::read(root.sources_list()); }
  fs::path repository(const std::string& name) {
    test::AptRepoSpec spec;
    spec.distribution = "d";
    spec.packages = {{.package = "qvt-" + name}};
    std::string error;
    // This is EXPECT because ASSERT returns without a value and cannot be used in a function that
    // returns a path. After a failure the caller still gets the path, of a repository that may be
    // incomplete.
    EXPECT_TRUE(test::make_apt_repository(tmp / name, spec, &error)) << error;
    return tmp / name;
  }

  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(5000);
  TempDir tmp;
  test::AptConfigRoot root;
  AptSourcesList lists;
  RepoReadinessEnvironment env;
  // Makes apt processes started by the test read the configuration of the test root instead of the
  // system's. It is declared after root because it needs the path of root's config file.
  test::ScopedEnv apt_config{"APT_CONFIG", root.config_file().string()};
  int offline_calls = 0;
  std::vector<std::pair<bool, std::string>> offline_answers;
  std::vector<std::vector<std::string>> downloads;
  std::vector<ArchiveResult> download_results;
  const char* download_error = nullptr;
};

// An unreachable repository: the connection to this loopback port is expected to be refused, so
// the checker comments the line out. The trusted option lets apt accept a repository without a
// signature.
const char* REFUSED_LINE = "deb [trusted=yes] http://127.0.0.1:9/r d main";

// One working line is enough for readiness. The refused one is commented out in place, and neither
// the deployment, the download nor the list refresh is asked for.
TEST_F(RepoReadinessTest, ReachableRepositoryLeavesTheFallbackAlone) {
  const fs::path repo = repository("repo");
  test::HttpTestServer server;
  test::serve_folder(server, "/repo", repo);
  const std::string working = "deb [trusted=yes] " + server.url("/repo") + " d main";
  write_list(working + "\n" + REFUSED_LINE + "\n");
  int apt_updates = 0;
  // The callback counts its calls and answers true each time, since the incremented counter is
  // above zero.
  const auto result = ensure_repos_ready_for_install(nullptr, [&] { return ++apt_updates > 0; }, 3, env);
  EXPECT_EQ(result, (std::pair<bool, std::string>{true, "Репозитории доступны"})) << log_text(*logger);
  EXPECT_EQ(main_list(), working + "\n# " + REFUSED_LINE + "\n");
  EXPECT_EQ(offline_calls, 0);
  EXPECT_TRUE(downloads.empty());
  EXPECT_EQ(apt_updates, 0);
}

// With no default route the pass swaps the two lines: the disabled offline line is switched on and
// the network line is commented out. The repository is already deployed, so no new deployment is
// asked for.
TEST_F(RepoReadinessTest, WithoutNetworkTheDeployedOfflineRepositoryIsEnabled) {
  network(NO_DEFAULT_ROUTE);
  enter_offline_line();
  const std::string offline = entry_to_line(offline_repo_entry("1.7_x86-64"));
  // Overwrites the active line that enter_offline_line has just written with a disabled one.
  write_list("# " + offline + "\n" + REFUSED_LINE + "\n");
  const auto result = ensure_repos_ready_for_install(nullptr, {}, 3, env);
  EXPECT_EQ(result, (std::pair<bool, std::string>{true, "Репозитории доступны"})) << log_text(*logger);
  EXPECT_EQ(main_list(), offline + "\n# " + REFUSED_LINE + "\n");
  EXPECT_EQ(offline_calls, 0);
}

// The pass enabled the deployed offline repository, but another kit lies in
// its place now: the kit is deployed before the answer, the caller's list
// refresh follows, and a kit that cannot be deployed fails readiness when the
// offline repository is all apt has.
TEST_F(RepoReadinessTest, AnotherKitInPlaceOfTheDeployedOneIsDeployedFirst) {
  const fs::path repo = repository("repo");
  test::HttpTestServer server;
  test::serve_folder(server, "/repo", repo);
  const std::string working = "deb [trusted=yes] " + server.url("/repo") + " d main";
  const std::string offline = entry_to_line(offline_repo_entry("1.7_x86-64"));
  const std::pair<bool, std::string> kernel_refused{false, "Текущее ядро K не входит в список ядер архива: A"};
  struct Case {
    const char* name;
    bool kit_changed, with_network_line;
    // The network line decides what a refused kit means: beside a working repository it is only
    // logged and readiness succeeds, while alone it makes the refusal the answer.
    std::vector<std::pair<bool, std::string>> offline;
    bool apt_update_ok;
    std::pair<bool, std::string> want;
    int apt_updates;
    const char* logged;
  } cases[] = {
      {"the deployed kit", false, false, {}, true, {true, "Репозитории доступны"}, 0, nullptr},
      {"another kit deployed", true, false, {{true, "Офлайн-репозиторий уже добавлен"}}, true,
       {true, "Репозитории доступны"}, 1,
       "[REPOS] Архив офлайн-обновления отличается от развёрнутого — обновляю офлайн-репозиторий..."},
      {"another kit refused, only the offline line", true, false, {kernel_refused}, true, {false, kernel_refused.second},
       0, "[ERROR] Итог: новый offline-архив не развёрнут, офлайн-репозиторий содержит пакеты прежнего архива."},
      {"another kit refused beside a working line", true, true, {kernel_refused}, true, {true, "Репозитории доступны"},
       0, "[REPOS] Новый offline-архив не развёрнут: Текущее ядро K не входит в список ядер архива: A"},
      {"list refresh after the deployment failed", true, false, {{true, "Офлайн-репозиторий уже добавлен"}}, false,
       {false, "Ошибка apt-get update после переключения на офлайн"}, 1,
       "[ERROR] Итог: репозиторий активирован, но обновление пакетов завершилось ошибкой."},
  };
  // A refresh is expected only after a successful deployment. In the last case the deployment
  // succeeds and the refresh fails, so one call is counted and the answer is still a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger for each case, so that a message logged by an earlier case cannot satisfy the
    // search below.
    logger = std::make_shared<DualStreamLogger>(5000);
    set_global_dual_logger(logger);
    network(c.with_network_line ? NETWORK_UP : NO_DEFAULT_ROUTE);
    enter_offline_line();
    // Each case starts with the offline line disabled again, because the previous one left it
    // enabled.
    write_list("# " + offline + "\n" + (c.with_network_line ? working + "\n" : std::string()));
    env.offline_kit_changed = [&c] { return c.kit_changed; };
    offline_answers = c.offline;
    offline_calls = 0;
    int apt_updates = 0;
    // The comma operator counts the call first and then returns the result chosen by the case.
    const auto result = ensure_repos_ready_for_install(nullptr, [&] { return ++apt_updates, c.apt_update_ok; }, 3, env);
    const std::string log = log_text(*logger);
    EXPECT_EQ(result, c.want) << log;
    EXPECT_EQ(offline_calls, c.kit_changed ? 1 : 0);
    EXPECT_EQ(apt_updates, c.apt_updates);
    if (c.logged) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_TRUE(downloads.empty());
  }
}

// Walks the whole fallback: the only repositories are refused, the first deployment finds no
// archive, the download delivers one, the second deployment succeeds, and a single list refresh
// completes the switch.
TEST_F(RepoReadinessTest, OfflineFallbackAfterADownloadLeavesOnlyTheOfflineLine) {
  write_list(std::string(REFUSED_LINE) + "\n");
  fs::create_directories(root.sources_list_d());
  std::ofstream(root.sources_list_d() / "extra.list") << "deb [trusted=yes] http://127.0.0.1:9/x d main\n";
  // The first answer must say that the archive was not found, because that wording leads to a
  // download. A different failure would be returned as it stands.
  offline_answers = {{false, "Архив не найден: /k/Update/kit.tar.gz"}, {true, "готово"}};
  download_results = {{"offline_system_update", true, "/k/Update/kit.tar.gz"}};
  int apt_updates = 0;
  const auto result = ensure_repos_ready_for_install(nullptr, [&] { return ++apt_updates > 0; }, 3, env);
  EXPECT_EQ(result, (std::pair<bool, std::string>{true, "Офлайн-репозиторий подключён"})) << log_text(*logger);
  EXPECT_EQ(downloads, (std::vector<std::vector<std::string>>{{"offline_system_update"}}));
  EXPECT_EQ(offline_calls, 2);
  EXPECT_EQ(apt_updates, 1);
  const std::string offline = entry_to_line(offline_repo_entry("1.7_x86-64"));
  EXPECT_EQ(main_list(), offline + "\n# " + REFUSED_LINE + "\n");
  // Lines in the additional list files are switched off as well, not just those of the main list.
  EXPECT_EQ(TempDir::read(root.sources_list_d() / "extra.list"), "# deb [trusted=yes] http://127.0.0.1:9/x d main\n");
  const std::string log = log_text(*logger);
  EXPECT_NE(log.find("[REPOS] Локальный офлайн-архив отсутствует, пробую автозагрузку offline_system_update..."),
            std::string::npos);
  EXPECT_NE(log.find("[REPOS] offline_system_update загружен, повторяю активацию офлайн-репозитория..."),
            std::string::npos);
  // The switch names the line it brought in; the pass named those it switched off.
  EXPECT_NE(log.find("[REPOS] Репозиторий добавлен (переход на офлайн-репозиторий): " + offline), std::string::npos)
      << log;
  EXPECT_NE(log.find("[REPOS] Репозиторий отключён (хост недоступен): " + std::string(REFUSED_LINE)),
            std::string::npos)
      << log;
}

// After readiness the repositories tab reloads its table when a step changed
// a list file, and only then.
TEST_F(RepoReadinessTest, TheRepositoriesTabReloadsWhenAListChanged) {
  test::RecordingReposTab tab;
  network(NO_DEFAULT_ROUTE);
  enter_offline_line();
  const std::string offline = entry_to_line(offline_repo_entry("1.7_x86-64"));
  const std::string lists_before = offline + "\n" + REFUSED_LINE + "\n";
  write_list(lists_before);
  // The refused line is commented out in this run, which changes the file and so posts one reload.
  EXPECT_TRUE(ensure_repos_ready_for_install(&tab, {}, 3, env).first) << log_text(*logger);
  EXPECT_EQ(tab.run_posted(), 1);
  EXPECT_EQ(tab.reloads, 1);
  // Again: the pass writes the files as they already are.
  EXPECT_TRUE(ensure_repos_ready_for_install(&tab, {}, 3, env).first);
  EXPECT_EQ(tab.run_posted(), 0);
  // A window without the table gets nothing.
  tab.repos_tree = false;
  // The original content is restored so that the pass changes the file again; nothing is posted
  // this time because the table is missing, not because the file is unchanged.
  write_list(lists_before);
  EXPECT_TRUE(ensure_repos_ready_for_install(&tab, {}, 3, env).first);
  EXPECT_EQ(tab.run_posted(), 0);
  EXPECT_EQ(main_list(), offline + "\n# " + REFUSED_LINE + "\n");
}

// Every way the fallback can fail, with what it answers and whether the
// summary line of a missing kit is logged.
TEST_F(RepoReadinessTest, FallbackFailuresAnswerWithTheirReason) {
  struct Case {
    const char* name;
    NetworkStatus network;
    std::vector<std::pair<bool, std::string>> offline;
    std::vector<ArchiveResult> download;
    const char* download_error;
    bool apt_update_ok;
    std::string want;
    bool summary_logged;
  };
  const ArchiveResult failed{"offline_system_update", false, "Файл не найден ни в одном источнике"};
  const ArchiveResult done{"offline_system_update", true, "/k/kit.tar.gz"};
  // The first answer decides the path. Texts about a missing archive or its expected path lead to
  // a download if the network is up; a checksum failure is returned at once. Surrounding spaces
  // and the line break do not hide the match, an empty download result gets a generic reason, and
  // an empty second answer is replaced by a default text.
  const std::vector<Case> cases = {
      {"no network, no kit", NO_DEFAULT_ROUTE, {{false, "Архив не найден: /k/kit.tar.gz"}}, {}, nullptr, true,
       "Локальный офлайн-архив отсутствует, сеть недоступна (нет маршрута по умолчанию) — автозагрузка невозможна",
       false},
      {"download failed", NETWORK_UP, {{false, "  Архив не найден: /k/kit.tar.gz\n"}}, {failed}, nullptr, true,
       "Архив не найден локально и не скачан из источников: Файл не найден ни в одном источнике", true},
      {"download gave nothing", NETWORK_UP, {{false, "Ожидаемый путь: /k"}}, {}, nullptr, true,
       "Архив не найден локально и не скачан из источников: неизвестная ошибка загрузки", true},
      {"download threw", NETWORK_UP, {{false, "Архив не найден: /k"}}, {}, "обрыв", true,
       "Ошибка автозагрузки offline_system_update: обрыв", true},
      {"second attempt failed", NETWORK_UP, {{false, "Архив не найден: /k"}, {false, ""}}, {done}, nullptr, true,
       "Не удалось подготовить офлайн-репозиторий", true},
      {"another failure", NETWORK_UP, {{false, "Контрольная сумма не совпадает"}}, {}, nullptr, true,
       "Контрольная сумма не совпадает", false},
      {"apt-get update failed", NETWORK_UP, {{true, "готово"}}, {}, nullptr, false,
       "Ошибка apt-get update после переключения на офлайн", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case commented this line out, so it is written anew to make the checker fail
    // again.
    write_list(std::string(REFUSED_LINE) + "\n");
    logger = std::make_shared<DualStreamLogger>(5000);
    set_global_dual_logger(logger);
    network(c.network);
    offline_answers = c.offline;
    offline_calls = 0;
    download_results = c.download;
    download_error = c.download_error;
    // Requests from the previous case are dropped, because the check below expects an empty list
    // when there is no network.
    downloads.clear();
    const auto result = ensure_repos_ready_for_install(nullptr, [&] { return c.apt_update_ok; }, 3, env);
    EXPECT_EQ(result, (std::pair<bool, std::string>{false, c.want}));
    const std::string log = log_text(*logger);
    EXPECT_EQ(log.find("[ERROR] Итог: локальный offline-архив отсутствует и загрузка из источников не удалась.") !=
                  std::string::npos,
              c.summary_logged)
        << log;
    if (!c.apt_update_ok)
      EXPECT_NE(log.find("[ERROR] Итог: репозиторий активирован, но обновление пакетов завершилось ошибкой."),
                std::string::npos);
    if (c.network.ok == false) EXPECT_TRUE(downloads.empty());
  }
}

// Sources only in the deb822 format and no offline kit to fall back on: the
// answer says that no repository was found and names the skipped file before
// the fallback's reason; the deb822 file stays as it was.
TEST_F(RepoReadinessTest, OnlyDeb822SourcesAnswerThatNoRepositoryWasFound) {
  // The main list exists but is empty, so the deb822 file is the only source on this root.
  write_list("");
  const fs::path deb822 = root.sources_list_d() / "debian.sources";
  const std::string deb822_text = "Types: deb\nURIs: http://127.0.0.1:9/r\nSuites: d\nComponents: main\n";
  std::ofstream(deb822, std::ios::binary) << deb822_text;
  network(NO_DEFAULT_ROUTE);
  offline_answers = {{false, "Архив не найден: /k/kit.tar.gz"}};
  const auto result = ensure_repos_ready_for_install(nullptr, {}, 3, env);
  EXPECT_EQ(result, (std::pair<bool, std::string>{false,
                                                  "Репозитории не найдены (пропущен файл deb822: debian.sources). "
                                                  "Локальный офлайн-архив отсутствует, сеть недоступна (нет маршрута "
                                                  "по умолчанию) — автозагрузка невозможна"}));
  const std::string log = log_text(*logger);
  EXPECT_NE(log.find("[REPOS] Репозитории не найдены в " + root.sources_list().string()), std::string::npos) << log;
  const std::string skipped = "[REPOS] Файл формата deb822 не проверяется: " + deb822.string();
  EXPECT_NE(log.find(skipped), std::string::npos) << log;
  // The first and the last occurrence coincide only if the message was logged once.
  EXPECT_EQ(log.find(skipped), log.rfind(skipped)) << "named once\n" << log;
  EXPECT_EQ(TempDir::read(deb822), deb822_text);
}

// The kit is deployed, but the other lines cannot be switched off. Readiness must fail here, since
// apt would still be using the unreachable repositories, and the summary separates this from a
// missing archive.
TEST_F(RepoReadinessTest, FailingDisableOfTheOtherLines) {
  write_list(std::string(REFUSED_LINE) + "\n");
  offline_answers = {{true, "готово"}};
  env.disable_all_repos_except_offline = [] { return std::pair<bool, std::string>{false, "только чтение"}; };
  const auto result = ensure_repos_ready_for_install(nullptr, {}, 3, env);
  EXPECT_EQ(result, (std::pair<bool, std::string>{false, "Не удалось отключить остальные репозитории"}));
  EXPECT_NE(log_text(*logger).find("[ERROR] Итог: offline-архив получен, но активация локального репозитория не выполнена."),
            std::string::npos);
}

// ---- the mirror step --------------------------------------------------------

class MirrorTest : public RepoReadinessTest {
 protected:
  MirrorTest() {
    mount_point = tmp / "mnt";
    share = tmp / "share";
    fs::create_directories(share);
    // Only the third source can serve as the mirror: the first has another type and the second is
    // disabled. Finding the third shows that the search does not stop at an unsuitable entry.
    env.check.repository_sources = Json::parse(R"([
      {"id": "local_one", "type": "local", "params": {"path": "/nowhere"}},
      {"id": "smb_off", "type": "smb", "enabled": false, "params": {"server": "x", "share": "y"}},
      {"id": "smb_astra", "type": "smb", "params": {"server": "srv", "share": "repo", "path": "astra",
                                                   "mount_point": ")" + mount_point.string() + R"("}}])");
    // The file does not exist, so the source has no stored login.
    env.smb_credentials_file = (tmp / "no-credentials").string();
  }
  // Gives each relative path a preset for the platform that the fixture reports, 1-7. The paths
  // are taken below the source's own "astra" folder, and an empty one means that folder itself.
  void presets(const std::vector<std::string>& relative_paths) {
    Json list = Json::array();
    for (const auto& rel : relative_paths)
      list.push_back({{"source_id", "smb_astra"}, {"platform", "1-7"}, {"relative_path", rel},
                      {"distribution", "1.7_x86-64"}, {"components", "main contrib"}});
    env.check.repository_presets = list;
  }
  void tree(const std::string& rel, const char* sub) { fs::create_directories(share / "astra" / rel / sub); }
  // pkexec runs its command; mount bind-mounts the share folder at the mount point.
  void fake_mount() {
    test::FakeToolBehaviour pk;
    // Replaces the shell with the requested command, so the arguments of pkexec reach the fake
    // mount unchanged.
    pk.extra_script = "exec \"$@\"";
    fakes.add("pkexec", pk);
    test::FakeToolBehaviour mount;
    // The fourth argument of the mount command is the mount point; the remote address and the
    // options are ignored. The real tool is called by its full path, because the plain name would
    // find this fake again.
    mount.extra_script = "exec /usr/bin/mount --bind " + share.string() + " \"$4\"";
    fakes.add("mount", mount);
    fakes.add("mount.cifs");
    fakes.use_on_path();
  }
  // Builds the line expected for a preset. Joining an empty relative path leaves a trailing slash,
  // as in "mnt/astra/", which is cut off so that the line ends its path with "mnt/astra".
  std::string mirror_line(const std::string& rel) const {
    const std::string folder = (mount_point / "astra" / rel).lexically_normal().string();
    return "deb [trusted=yes check-valid-until=no] file://" +
           (folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder) + " 1.7_x86-64 main contrib";
  }

  fs::path mount_point, share;
  test::FakeTools fakes{tmp / "fakes"};
};

// Four presets give three lines: "main" and the empty path have dists, "pooled" has pool, and
// "empty" has neither and is left out. The second call finds the share mounted, so it mounts
// nothing and adds no duplicates.
TEST_F(MirrorTest, MountsOnceAndAddsThePresetsWithATreeOnce) {
  QVT_REQUIRE_SANDBOX();
  fake_mount();
  presets({"main", "", "empty", "pooled"});
  tree("main", "dists");
  tree("", "dists");
  tree("pooled", "pool");
  fs::create_directories(share / "astra" / "empty");
  write_list("");
  // The real mount table is needed here: the fixture's fixed file would not show the bind mount,
  // and the second call could not tell that the share is already mounted.
  env.check.paths.proc_mounts = "/proc/mounts";
  test::SandboxOptions options;
  // Shares the temporary folder, which holds the share, the mount point, the fake tools and the
  // list files used by the code in the sandbox.
  options.share = {tmp.path().string()};
  auto r = test::run_in_sandbox(
      [&]() -> int {
        // The body runs in a child process, so its checks are collected here and reach the test
        // through the exit code.
        test::ChildChecks checks;
        const auto first = try_mount_mirror_and_add_repos(std::nullopt, std::nullopt, env);
        checks.expect(first == std::pair<bool, std::string>{true, "Зеркало подключено"}, "first: " + first.second);
        const auto second = try_mount_mirror_and_add_repos(std::nullopt, std::nullopt, env);
        checks.expect(second == std::pair<bool, std::string>{true, "Зеркало доступно"}, "second: " + second.second);
        checks.expect(fakes.calls("pkexec").size() == 1, "one mount");
        const std::string want = mirror_line("main") + "\n" + mirror_line("") + "\n" + mirror_line("pooled") + "\n";
        checks.expect(main_list() == want, "lines:\n" + main_list() + "want:\n" + want);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// The share mounts and is not empty, but "a" holds neither dists nor pool and "b" does not exist.
// That fails the mirror step alone: readiness still judges the list, comments out the refused line
// and ends with the fallback's own reason.
TEST_F(MirrorTest, AMirrorWithoutDistsOrPoolFailsAndReadinessGoesOn) {
  QVT_REQUIRE_SANDBOX();
  fake_mount();
  presets({"a", "b"});
  fs::create_directories(share / "astra" / "a" / "other");
  write_list(std::string(REFUSED_LINE) + "\n");
  env.check.paths.proc_mounts = "/proc/mounts";
  // One answer is enough, because a checksum failure does not lead to a download and a second
  // attempt.
  offline_answers = {{false, "Контрольная сумма не совпадает"}};
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  auto r = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks checks;
        const auto mirror = try_mount_mirror_and_add_repos(std::nullopt, std::nullopt, env);
        checks.expect(mirror == std::pair<bool, std::string>{false, "Ресурс зеркала недоступен или пуст (нет dists/pool)"},
                      "mirror: " + mirror.second);
        const auto ready = ensure_repos_ready_for_install(nullptr, {}, 3, env);
        checks.expect(ready == std::pair<bool, std::string>{false, "Контрольная сумма не совпадает"},
                      "readiness went on to the checker and the fallback: " + ready.second);
        checks.expect(main_list() == "# " + std::string(REFUSED_LINE) + "\n", "checker judged: " + main_list());
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// The deadline is a point on the injected clock, which stands at 100: 101.5 leaves 1.5 seconds,
// too few for SMB, 100.04 counts as used up, and 110 leaves enough time for the network to decide.
// Each skip answers true, because leaving the mirror out is not an error.
TEST_F(MirrorTest, BudgetAndNetworkDecideBeforeAnyMount) {
  fake_mount();
  presets({"main"});
  tree("main", "dists");
  double now = 100;
  env.check.clock = [&now] { return now; };
  struct Case {
    const char* name;
    double deadline;
    NetworkStatus network;
    std::pair<bool, std::string> want;
  };
  const std::vector<Case> cases = {
      {"1.5 s left", 101.5, NETWORK_UP, {true, "Недостаточно времени для SMB"}},
      {"budget gone", 100.04, NETWORK_UP, {true, "Бюджет подготовки репозиториев исчерпан"}},
      {"no network", 110, NO_DEFAULT_ROUTE, {true, "Сеть недоступна — SMB не монтируем"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    network(c.network);
    EXPECT_EQ(try_mount_mirror_and_add_repos(std::nullopt, c.deadline, env), c.want);
  }
  EXPECT_TRUE(fakes.calls("pkexec").empty());
  // The last case left the network down, so this answer also shows that a missing SMB source is
  // noticed before the network is considered.
  env.check.repository_sources = Json::array();
  EXPECT_EQ(try_mount_mirror_and_add_repos(std::nullopt, 110, env),
            (std::pair<bool, std::string>{true, "Нет SMB-источника для зеркала"}));
}

// A refused mount must come back as a failure with a reason, and the log must carry that same
// reason. The exact wording is left open here.
TEST_F(MirrorTest, AFailedMountIsTheStepsAnswer) {
  test::FakeToolBehaviour pk;
  pk.exit_code = 32;
  pk.stderr_text = "mount error(2): No such file or directory\n";
  fakes.add("pkexec", pk);
  fakes.add("mount.cifs");
  fakes.use_on_path();
  presets({"main"});
  const auto [ok, message] = try_mount_mirror_and_add_repos(std::nullopt, std::nullopt, env);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(message.empty());
  EXPECT_NE(log_text(*logger).find("[REPOS] Попытка примонтировать зеркало: " + message), std::string::npos);
  // This is ASSERT because the next statement takes the first recorded call, which must exist.
  ASSERT_EQ(fakes.calls("pkexec").size(), 1u);
  // The login: no user, no credentials file of the source, none of the real user.
  const auto args = fakes.calls("pkexec")[0].args;
  // The mount options are the last argument. Without any login they have to end in guest access
  // and name no credentials file.
  EXPECT_TRUE(args.back().ends_with(",guest")) << args.back();
  EXPECT_EQ(args.back().find("credentials="), std::string::npos) << args.back();
}

// ---- the package count and the quick check, on real apt ---------------------

TEST_F(RepoReadinessTest, PackageCountAndQuickCheckOnRealApt) {
  test::AptRepoSpec spec;
  spec.distribution = "d";
  spec.packages = {{.package = "qvt-one"}, {.package = "qvt-two"}, {.package = "qvt-three"}};
  std::string error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo", spec, &error)) << error;
  // A file: address lets apt read the repository straight from the folder, so no server is needed.
  const std::string working = "deb [trusted=yes] file:" + (tmp / "repo").string() + " d main\n";

  write_list(working);
  EXPECT_EQ(check_availability_quick(), (std::pair<bool, std::string>{true, "Все репозитории доступны"}));
  // Three packages; apt's "Listing..." header is not one of them.
  EXPECT_EQ(get_apt_package_count(), 3);

  // The working line stays in place: a single unavailable repository is enough to make the quick
  // check fail.
  write_list(working + "deb [trusted=yes] file:" + (tmp / "missing").string() + " d main\n");
  EXPECT_EQ(check_availability_quick(), (std::pair<bool, std::string>{false, "Есть недоступные репозитории"}));
  // A refused HTTP repository: apt-get update only warns and exits 0.
  write_list(working + "deb [trusted=yes] http://127.0.0.1:" + std::to_string(test::closed_port()) + "/r d main\n");
  // Since apt-get exits with 0 here, the exit code alone would report success; the verdict has to
  // take its warnings into account.
  EXPECT_EQ(check_availability_quick(), (std::pair<bool, std::string>{false, "Есть недоступные репозитории"}));

  test::FakeTools fakes;
  test::FakeToolBehaviour failing;
  failing.exit_code = 100;
  // The output names one package, but the command fails with 100, so the count must be 0: a
  // partial listing is not trusted.
  failing.stdout_text = "Listing...\nqvt-one/d 1.0 all\n";
  fakes.add("apt", failing);
  // From here on the fake hides the real apt, so this step has to follow the checks that need the
  // real one.
  fakes.use_on_path();
  EXPECT_EQ(get_apt_package_count(), 0);
}

}  // namespace
}  // namespace qvt
