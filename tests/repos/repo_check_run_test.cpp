// The repository check with its printed statistics: real checker passes over
// a test APT root (a file: repository of the apt kit, a closed loopback port),
// and the ways it refuses or fails.
#include "repos/repo_check_run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/log/dual_stream_logger.h"
#include "support/apt/apt_kit.h"
#include "support/fakes/network_tree.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/peers/loopback_ports.h"

namespace qvt {
namespace {

using test::closed_port;

namespace fs = std::filesystem;
using test::TempDir;

RepoCheckRun with(const RepoCheckEnvironment& env) {
  RepoCheckRun run;
  run.environment = env;
  return run;
}

class RepoCheckRunTest : public ::testing::Test {
 protected:
  RepoCheckRunTest() : root(tmp / "root") {
    set_global_dual_logger(logger);
    up.route(test::DEFAULT_ROUTE);
    up.iface("eth0", "up");
    env.paths = root.repo_paths();
    env.paths.proc_mounts = tmp.write("mounts", "/dev/sda1 / ext4 rw 0 0\n").string();
    env.repository_sources = Json::array();
    env.repository_presets = Json::array();
    env.platform = [] { return std::optional<std::string>("1-7"); };
    env.network_status = [this] { return read_network_status(up.proc(), up.sys()); };
  }
  ~RepoCheckRunTest() override { set_global_dual_logger(nullptr); }

  std::string log_text() const {
    std::string all;
    for (const auto& l : logger->get_analysis_buffer()) all += l + "\n";
    return all;
  }
  std::string file_repository() {
    test::AptRepoSpec spec;
    spec.distribution = "d";
    test::DebSpec deb;
    deb.package = "qvt-check";
    spec.packages = {deb};
    std::string error;
    EXPECT_TRUE(test::make_apt_repository(tmp / "repo", spec, &error)) << error;
    return "deb [trusted=yes] file:" + (tmp / "repo").string() + " d main";
  }
  void write_sources(const std::string& text) const {
    std::ofstream(root.sources_list(), std::ios::binary | std::ios::trunc) << text;
  }

  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(5000);
  TempDir tmp;
  test::AptConfigRoot root;
  test::FakeTree up;
  RepoCheckEnvironment env;
  test::ScopedEnv apt_config{"APT_CONFIG", root.config_file().string()};
};

// One working and one refusing line: the refusing one is commented out, and
// the statistics count one of each.
TEST_F(RepoCheckRunTest, WorkingAndClosedPortLinesAreCounted) {
  const std::string working = file_repository();
  const std::string refused = "deb [trusted=yes] http://127.0.0.1:" + std::to_string(closed_port()) + "/r d main";
  write_sources(working + "\n" + refused + "\n");

  EXPECT_TRUE(run_repo_checker(nullptr, with(env)));
  const std::string log = log_text();
  for (const char* line : {"[START] Запуск автоматизации проверки репозиториев...", "СТАТИСТИКА РЕПОЗИТОРИЕВ:",
                           "=========================\n", "[LIST] Репозитории:", "   • Активировано: 1 рабочих\n",
                           "   • Деактивировано: 1 нерабочих\n", "[OK] Проверка завершена успешно!"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(TempDir::read(root.sources_list()), working + "\n# " + refused + "\n");
}

// Sources only in the deb822 format, beside an empty sources.list or none:
// the check says that no repository was found and names the skipped file,
// with no statistics, and answers false (nothing was set up); the deb822 file
// stays as it was.
TEST_F(RepoCheckRunTest, OnlyDeb822SourcesFindNoRepository) {
  const fs::path deb822 = root.sources_list_d() / "debian.sources";
  const std::string deb822_text = "Types: deb\nURIs: http://127.0.0.1:" + std::to_string(closed_port()) +
                                  "/r\nSuites: d\nComponents: main\n";
  std::ofstream(deb822, std::ios::binary) << deb822_text;
  for (const bool main_file : {true, false}) {
    SCOPED_TRACE(main_file ? "empty sources.list" : "no sources.list");
    if (main_file) write_sources("");
    else fs::remove(root.sources_list());
    const std::size_t before = log_text().size();
    EXPECT_FALSE(run_repo_checker(nullptr, with(env)));
    const std::string log = log_text().substr(before);
    EXPECT_NE(log.find("[REPOS] Репозитории не найдены в " + root.sources_list().string() + " и " +
                       root.sources_list_d().string() + "/*.list"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[REPOS] Файл формата deb822 не проверяется: " + deb822.string()), std::string::npos) << log;
    for (const char* wrong : {"СТАТИСТИКА", "успешно", "недоступн"})
      EXPECT_EQ(log.find(wrong), std::string::npos) << wrong << "\n" << log;
    EXPECT_EQ(fs::exists(root.sources_list()), main_file);
  }
  EXPECT_EQ(TempDir::read(deb822), deb822_text);
}

// Without root the check says so and leaves the list files as they were.
TEST_F(RepoCheckRunTest, NotRootTouchesNoListFile) {
  const std::string text = "deb http://127.0.0.1:" + std::to_string(closed_port()) + "/r d main\n";
  write_sources(text);
  struct stat before {};
  ASSERT_EQ(::stat(root.sources_list().c_str(), &before), 0);
  env.paths.as_root = false;

  EXPECT_FALSE(run_repo_checker(nullptr, with(env)));
  const std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] Требуются права root для работы с /etc/apt/sources.list"), std::string::npos) << log;
  EXPECT_EQ(log.find("СТАТИСТИКА"), std::string::npos) << log;
  struct stat after {};
  ASSERT_EQ(::stat(root.sources_list().c_str(), &after), 0);
  EXPECT_EQ(TempDir::read(root.sources_list()), text);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A pass that fails or throws: false, and for the error its message.
TEST_F(RepoCheckRunTest, FailedOrThrowingPassAnswersFalse) {
  write_sources("");
  RepoCheckRun failing = with(env);
  failing.process_all_repos = [](RepoChecker&) -> std::optional<bool> { return std::nullopt; };
  EXPECT_FALSE(run_repo_checker(nullptr, failing));
  EXPECT_EQ(log_text().find("СТАТИСТИКА"), std::string::npos);

  RepoCheckRun throwing = with(env);
  throwing.process_all_repos = [](RepoChecker&) -> std::optional<bool> {
    throw std::runtime_error("список повреждён");
  };
  EXPECT_FALSE(run_repo_checker(nullptr, throwing));
  const std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] Ошибка запуска проверки репозиториев: список повреждён"), std::string::npos) << log;
  EXPECT_EQ(log.find("СТАТИСТИКА"), std::string::npos) << log;
}

}  // namespace
}  // namespace qvt
