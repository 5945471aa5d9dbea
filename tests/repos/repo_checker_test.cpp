// The repository checker against real peers: repositories of the apt kit as
// file: folders and over the tests' HTTP server, real apt-get probes under a
// test APT root, and injected network status, budgets and clock.
#include "repos/repo_checker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/peers/http_test_server.h"
#include "support/fakes/network_tree.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"
#include "support/peers/loopback_ports.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs whole checker passes over list files in a temporary APT root and compares the rewritten
// lists, the statistics and the log with what each line deserved. A test writes its lists and
// adjusts env (network, mounts, clock) before it builds a RepoChecker from it, then calls
// process_all_repos and reads the results back from disk. The lists, the APT_CONFIG setting and
// env.paths come from the same root, so the checker, the offline switch and a real apt-get work on
// one tree. The global logger is shared too: its buffer grows over the passes of a test, so a
// message found in it may come from an earlier pass.
class RepoCheckerTest : public ::testing::Test {
 protected:
  RepoCheckerTest() : root(tmp / "root"), lists(root.repo_paths()) {
    set_global_dual_logger(logger);
    up.route(test::DEFAULT_ROUTE);
    up.iface("eth0", "up");
    down.route("");
    down.iface("eth0", "down");
    env.paths = root.repo_paths();
    env.paths.proc_mounts = tmp.write("mounts", "/dev/sda1 / ext4 rw 0 0\n").string();
    env.repository_sources = Json::array();
    env.repository_presets = Json::array();
    env.platform = [] { return std::optional<std::string>("1-7"); };
    network(true);
  }
  ~RepoCheckerTest() override { set_global_dual_logger(nullptr); }

  // Swaps the callback, not the trees: on is captured by value and the chosen tree is read again
  // at each call. The tests call this before they build the checker from env.
  void network(bool on) {
    env.network_status = [this, on] { return read_network_status((on ? up : down).proc(), (on ? up : down).sys()); };
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so a pass
  // started on the next line reads the full text. Binary mode keeps bytes as given, which the
  // non-UTF-8 list needs.
  void write_list(const fs::path& file, const std::string& content) const {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  std::string main_list() const { return TempDir::read(root.sources_list()); }
  std::string log_text() const {
    std::string all;
    for (const auto& l : logger->get_analysis_buffer()) all += l + "\n";
    return all;
  }
  // A repository of the kit at tmp/<name>.
  fs::path repository(const std::string& name) {
    test::AptRepoSpec spec;
    // The kit's distribution has to match the "d" in the " d main" lines the tests build from this
    // path.
    spec.distribution = "d";
    spec.packages = {{.package = "qvt-" + name}};
    std::string error;
    // Not fatal: the path is returned even when the repository could not be made, and the test
    // goes on to fail at its own checks.
    EXPECT_TRUE(test::make_apt_repository(tmp / name, spec, &error)) << error;
    return tmp / name;
  }
  // No probe file or folder left in the temporary folder.
  bool probes_cleaned() const {
    // Looks only at the top level of temp_dir, and one leftover of either kind is enough for
    // false. While probes run in the background the answer can change, so such a test has to poll
    // it.
    for (const auto& e : fs::directory_iterator(env.paths.temp_dir)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("apt-check-lists-") || n.ends_with(".list")) return false;
    }
    return true;
  }

  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(5000);
  TempDir tmp;
  // The order of the members matters: root is built inside tmp, lists takes its paths from root,
  // and apt_config at the end reads root's config file.
  test::AptConfigRoot root;
  AptSourcesList lists;
  test::FakeTree up, down;
  RepoCheckEnvironment env;
  test::ScopedEnv apt_config{"APT_CONFIG", root.config_file().string()};
};

// One line for each outcome: a disabled line that works, an enabled one that works, a port that
// refuses, a peer that connects but stays silent, a path the server lacks, and a cdrom source. The
// first two end enabled, the next three commented out, and the cdrom line is dropped.
TEST_F(RepoCheckerTest, NetworkUpRealProbesDecide) {
  const fs::path repo = repository("repo");
  test::HttpTestServer server;
  test::serve_folder(server, "/repo", repo);
  test::SilentListener silent;
  // apt-get that records which lines it was given, then runs the real one.
  test::FakeTools fakes;
  test::FakeToolBehaviour recording;
  recording.read_stdin = false;
  // The script picks the argument that starts with Dir::Etc::sourcelist=, strips all up to the
  // first equals sign and appends that file's text to "probed". The absolute path in exec is
  // needed: a plain apt-get would find this fake again on PATH.
  recording.extra_script =
      "for a in \"$@\"; do case \"$a\" in Dir::Etc::sourcelist=*) cat \"${a#*=}\" >> " +
      (tmp / "probed").string() + ";; esac; done\nexec /usr/bin/apt-get \"$@\"";
  fakes.add("apt-get", recording);
  fakes.use_on_path();

  const std::string file_line = "deb [trusted=yes] file:" + repo.string() + " d main";
  const std::string http_line = "deb [trusted=yes] " + server.url("/repo") + " d main";
  const std::string refused = "deb [trusted=yes] http://127.0.0.1:9/r d main";
  const std::string silent_line = "deb [trusted=yes] http://127.0.0.1:" + std::to_string(silent.port()) + "/r d main";
  const std::string missing = "deb [trusted=yes] " + server.url("/missing") + " d main";
  write_list(root.sources_list(), "# " + file_line + "\n" + http_line + "\n" + refused + "\n" + silent_line + "\n" +
                                      missing + "\ndeb cdrom:[Disc 1]/ d main\n");
  RepoChecker checker(nullptr, env);
  ASSERT_EQ(checker.process_all_repos(), true) << log_text();
  // The line the operator had disabled works, and is enabled again.
  EXPECT_EQ(main_list(), file_line + "\n" + http_line + "\n# " + refused + "\n# " + silent_line + "\n# " + missing + "\n");
  const auto stats = checker.get_statistics();
  // Activated counts working lines, not switched ones: the file line that was enabled and the http
  // line that already was. The removed cdrom line is in neither number, so six lines give 2 and 3.
  EXPECT_EQ(stats.activated, 2);
  EXPECT_EQ(stats.deactivated, 3);
  EXPECT_EQ(stats.broken_repos.front(), refused);  // judged at the transport stage, before any probe
  const std::string probed = TempDir::read(tmp / "probed");
  // The slash after the port keeps this from matching another loopback port that merely begins
  // with 9.
  EXPECT_EQ(probed.find("127.0.0.1:9/"), std::string::npos) << probed;
  EXPECT_NE(probed.find(silent_line), std::string::npos) << probed;
  EXPECT_TRUE(probes_cleaned());
  // Each line the pass switched is named with why; the line it kept as it was is not.
  const std::string log = log_text();
  for (const std::string& said :
       {"[REPOS] Репозиторий включён (apt-get update прошёл): " + file_line,
        "[WARNING] [REPOS] Репозиторий отключён (хост недоступен): " + refused,
        "[WARNING] [REPOS] Репозиторий отключён (apt-get update не загрузил списки): " + silent_line,
        "[WARNING] [REPOS] Репозиторий отключён (apt-get update не загрузил списки): " + missing,
        std::string("[WARNING] [REPOS] Репозиторий удалён (источник cdrom): deb cdrom:[Disc 1]/ d main")})
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  // A switch message puts its reason in brackets before the line, so "): " followed by the line
  // would show that the http line was reported as switched.
  EXPECT_EQ(log.find("): " + http_line), std::string::npos) << log;
}

// The verdict rests on the text as well as the exit code: a Russian or an English fetch failure on
// stderr makes the line broken, while harmless stderr output does not.
TEST_F(RepoCheckerTest, ExitZeroWithFailureTextCountsAsBroken) {
  test::FakeTools fakes;
  for (const char* text : {"W: Не удалось получить file:/x\n", "E: Failed to fetch x\n", "всё в порядке\n"}) {
    test::FakeToolBehaviour apt;
    apt.stderr_text = text;
    fakes.add("apt-get", apt);
    fakes.use_on_path();
    // The folder exists but holds no repository, so only the fake's answer can make the third case
    // true.
    fs::create_directories(tmp / "r");
    RepoChecker checker(nullptr, env);
    EXPECT_EQ(checker._apt_verify_worker("deb file:" + (tmp / "r").string() + " d main", 90),
              std::string(text) == "всё в порядке\n")
        << text;
    // The fake is called once per round, so the last recorded call belongs to the current text.
    const auto call = fakes.calls("apt-get").back();
    // The file scheme's options, after the common ones.
    ASSERT_EQ(call.args.size(), 27u);
    EXPECT_EQ(call.args[16], "Acquire::ftp::Timeout=5");
    EXPECT_EQ(call.args[18], "APT::Get::AllowUnauthenticated=true");
    EXPECT_EQ(call.args[26], "APT::Key::Net-Update-Enabled=false");
  }
  EXPECT_TRUE(probes_cleaned());
}

TEST_F(RepoCheckerTest, NetworkDownProbesNothingThatNeedsIt) {
  network(false);
  test::HttpTestServer server;
  fs::create_directories(tmp / "cifs/repo");
  fs::create_directories(tmp / "local/repo");
  fs::create_directories(tmp / "Install/astra");
  // Rewrites the mounts file of the constructor, adding a cifs mount. A file: line below that
  // folder is then treated as needing the network although its path exists.
  env.paths.proc_mounts =
      tmp.write("mounts", "/dev/sda1 / ext4 rw 0 0\n//s/r " + (tmp / "cifs").string() + " cifs rw 0 0\n").string();
  // Here the mount table gives no hint: Install lies on the ext4 root. The link is made from the
  // settings, where mount_point plus the preset's relative_path gives Install/astra, the folder of
  // the fifth line.
  env.repository_sources = Json::array(
      {{{"id", "smb_astra"}, {"type", "smb"}, {"params", {{"mount_point", (tmp / "Install").string()}, {"path", ""}}}}});
  env.repository_presets = Json::array({{{"source_id", "smb_astra"}, {"platform", "1-7"}, {"relative_path", "astra"},
                                         {"distribution", "d"}, {"components", "main"}}});
  const std::vector<std::string> off = {
      "deb " + server.url("/r") + " d main",
      "deb https://127.0.0.1:" + std::to_string(server.port()) + "/r d main",
      "deb ftp://127.0.0.1:" + std::to_string(server.port()) + "/r d main",
      "deb file://" + (tmp / "cifs/repo").string() + " d main",
      "deb file://" + (tmp / "Install/astra").string() + " d main",  // the SMB source's preset
      "deb file:" + (tmp / "local/missing").string() + " d main",
  };
  const std::string local = "deb file:" + (tmp / "local/repo").string() + " d main";
  std::string content = "# " + local + "\n";
  for (const auto& l : off) content += l + "\n";
  write_list(root.sources_list(), content);
  RepoChecker checker(nullptr, env);
  ASSERT_EQ(checker.process_all_repos(), true) << log_text();
  std::string expected = local + "\n";
  for (const auto& l : off) expected += "# " + l + "\n";
  EXPECT_EQ(main_list(), expected);
  // The http, https and ftp lines all point at this server's port, so zero connections shows that
  // none of the three was tried.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(checker.get_statistics().deactivated, 6);
  const std::string log = log_text();
  const std::string down_reason = read_network_status(down.proc(), down.sys()).reason;
  // Without a reason text the searches below would still match an empty pair of words, and would
  // not show that the reason is passed on.
  ASSERT_FALSE(down_reason.empty());
  for (const std::string& said : {"[REPOS] Репозиторий включён (путь доступен): " + local,
                                  "[REPOS] Репозиторий отключён (сеть недоступна: " + down_reason + "): " + off[0],
                                  "[REPOS] Репозиторий отключён (сеть недоступна: " + down_reason + "): " + off[4],
                                  "[REPOS] Репозиторий отключён (путь недоступен): " + off[5]})
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
}

// The verdict follows the folders under env.paths.offline_repo, while the line itself keeps the
// fixed /var/cache path. With pool alone the line is commented out; once dists exists too, the
// next pass enables it again.
TEST_F(RepoCheckerTest, OfflineRepositoryNeedsPoolAndDistsWhateverTheNetwork) {
  const std::string offline = "deb [trusted=yes check-valid-until=no] file:///var/cache/apt/offline-repo 1.7_x86-64 main";
  for (bool net : {true, false}) {
    network(net);
    // Clears the dists folder of the previous round, so that the second network state also starts
    // from an incomplete repository.
    fs::remove_all(env.paths.offline_repo);
    fs::create_directories(env.paths.offline_repo + "/pool");
    write_list(root.sources_list(), offline + "\n");
    ASSERT_EQ(RepoChecker(nullptr, env).process_all_repos(), true);
    EXPECT_EQ(main_list(), "# " + offline + "\n") << net;
    fs::create_directories(env.paths.offline_repo + "/dists");
    ASSERT_EQ(RepoChecker(nullptr, env).process_all_repos(), true);
    EXPECT_EQ(main_list(), offline + "\n") << net;
  }
}

// A clock that moves one second at each look: the pass looks once per entry
// it classifies, so a deadline 3 s away runs out at the fourth.
TEST_F(RepoCheckerTest, BudgetGoneBeforeTheFourthLineKeepsTheRest) {
  network(false);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  // Returns the old value, so the looks read 0, 1, 2 and so on. The counter is shared and atomic,
  // so the test's copy of the callback and the checker's count together.
  env.clock = [ticks] { return static_cast<double>((*ticks)++); };
  std::vector<std::string> lines;
  for (int i = 1; i <= 5; ++i) {
    fs::create_directories(tmp / ("r" + std::to_string(i)));
    lines.push_back("deb file:" + (tmp / ("r" + std::to_string(i))).string() + " d main");
  }
  fs::remove_all(tmp / "r5");
  // 1-3 disabled but working; 4 disabled and working; 5 enabled and missing.
  write_list(root.sources_list(), "# " + lines[0] + "\n# " + lines[1] + "\n# comment\n# " + lines[2] + "\n# " + lines[3] + "\n");
  write_list(root.sources_list_d() / "z.list", "# other\n" + lines[4] + "\n");
  RepoChecker checker(nullptr, env);
  ASSERT_EQ(checker.process_all_repos(std::nullopt, 3.0, 1000.0), true);
  // Three lines were judged and enabled; the fourth stays disabled although its folder exists. The
  // file is still rewritten, with repository lines first in their old order and the plain comment
  // moved behind them.
  EXPECT_EQ(main_list(), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n# " + lines[3] + "\n# comment\n");
  // The fifth line stays enabled although its folder is gone, because it was not judged. Its file
  // still gets the new order.
  EXPECT_EQ(TempDir::read(root.sources_list_d() / "z.list"), lines[4] + "\n# other\n");
  EXPECT_NE(log_text().find("[REPOS] Исчерпан бюджет 10 с на классификацию репозиториев — запись " +
                            lines[3].substr(0, 80) + " не пересчитана"),
            std::string::npos)
      << log_text();
  // Lines left unjudged are not counted, so the fifth is missing here even though it is enabled in
  // its file.
  EXPECT_EQ(checker.get_statistics().activated, 3);
}

TEST_F(RepoCheckerTest, Deb822FilesAndUndecodableListsAreNeverWritten) {
  network(false);
  fs::create_directories(tmp / "r");
  // The URI names a folder that does not exist, so a checker that did judge this source would have
  // cause to disable it.
  const std::string deb822 = "Types: deb\nURIs: file:" + (tmp / "none").string() + "\nSuites: d\nComponents: main\n";
  write_list(root.sources_list_d() / "astra.sources", deb822);
  write_list(root.sources_list(), "deb file:" + (tmp / "r").string() + " d main\n# x\n");
  ASSERT_EQ(RepoChecker(nullptr, env).process_all_repos(), true);
  EXPECT_EQ(TempDir::read(root.sources_list_d() / "astra.sources"), deb822);
  EXPECT_NE(log_text().find("[WARNING] [REPOS] Файл формата deb822 не проверяется: " +
                            (root.sources_list_d() / "astra.sources").string()),
            std::string::npos)
      << log_text();
  // The offline switch leaves it alone too.
  EXPECT_TRUE(lists.disable_all_repos_except_offline().first);
  EXPECT_TRUE(lists.ensure_offline_repo_in_list("1.7_x86-64").first);
  EXPECT_EQ(TempDir::read(root.sources_list_d() / "astra.sources"), deb822);
  // A list that is not UTF-8 fails the pass before anything is written.
  const std::string bad = "deb file:/x d main\n# \xFF\n";
  write_list(root.sources_list_d() / "bad.list", bad);
  // Taken after the offline switch, which works on the same list, so the comparison covers the
  // failing pass alone.
  const std::string before = main_list();
  EXPECT_EQ(RepoChecker(nullptr, env).process_all_repos(), std::nullopt);
  EXPECT_EQ(main_list(), before);
  EXPECT_EQ(TempDir::read(root.sources_list_d() / "bad.list"), bad);
  EXPECT_NE(log_text().find("[REPOS] Ошибка process_all_repos: "), std::string::npos);
}

// Eight lines survive the transport probe; the server holds every answer.
// Six probes run at once; at the deadline the other two were never started,
// all eight are disabled and the pass returns without waiting for the six.
TEST_F(RepoCheckerTest, EightSurvivorsSixAtOnceAndTheDeadline) {
  test::HttpTestServer server;
  server.hold_answers();
  auto now = std::make_shared<std::atomic<double>>(0.0);
  // Time stands still until the test moves it, so neither budget can run out while the probes are
  // being started, however slow the machine is.
  env.clock = [now] { return now->load(); };
  std::string content;
  std::vector<std::string> lines;
  for (int i = 1; i <= 8; ++i) {
    lines.push_back("deb [trusted=yes] " + server.url("/r" + std::to_string(i)) + " d main");
    content += lines.back() + "\n";
  }
  write_list(root.sources_list(), content);
  RepoChecker checker(nullptr, env);
  std::atomic<bool> returned{false};
  // A plain value is enough, since it is read only after join. The returned flag is read while the
  // thread still runs and therefore has to be atomic.
  std::optional<bool> result;
  std::thread pass([&] {
    result = checker.process_all_repos(std::nullopt, 1000.0, 100.0);
    returned = true;
  });
  // With the answers held, a probe cannot get past its first request, so the number of requests
  // equals the number of probes running.
  auto requested = [&] { return server.requests().size(); };
  ASSERT_TRUE(test::wait_until([&] { return requested() >= 6; }));
  EXPECT_EQ(requested(), 6u);
  EXPECT_FALSE(returned);
  // The APT phase began at 0 with a budget of 100, so the clock lands exactly on the deadline and
  // that already counts as expired. The answers are still held, so join can only return if the
  // pass abandons its probes.
  now->store(100.0);  // the phase deadline
  pass.join();
  EXPECT_EQ(result, true);
  std::string expected;
  for (const auto& l : lines) expected += "# " + l + "\n";
  EXPECT_EQ(main_list(), expected);
  EXPECT_EQ(checker.get_statistics().deactivated, 8);
  // The eighth line was not probed at all, yet it gets the same reason as those cut off while
  // running.
  EXPECT_NE(log_text().find("[REPOS] Репозиторий отключён (APT-проверка не уложилась в отведённое время): " + lines[7]),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(probes_cleaned());  // the six still run
  server.release_answers();
  // Waits for the abandoned probes to finish and remove their files. Only then is the request list
  // final, and the temporary folders are no longer in use when the fixture goes.
  ASSERT_TRUE(test::wait_until([&] { return probes_cleaned(); }));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path.find("/r7/"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("/r8/"), std::string::npos) << r.path;
  }
}

}  // namespace
}  // namespace qvt
