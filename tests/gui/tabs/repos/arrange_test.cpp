// The repositories tab's arrangements: the order keys; on a real window with
// apt pointed at a root of the test's own, the optimal arrangement over a
// file:, a served, a refused and a cdrom: entry while apt's lists lock is
// held, an empty table, a reload while the checks run, and an entry whose
// server never answers ended at the probe's limit with nothing left running.
#include "gui/tabs/repos/arrange.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "core/process/proc_info.h"
#include "gui/application/application.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "repos/repo_checker.h"
#include "support/window/repos_checks_fixture.h"
#include "support/window/repos_window.h"
#include "support/files/text.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

using test::contains;

TEST(ReposArrange, OrderKeys) {
  const std::vector<RepoSortRow> rows = {
      {"cd", "cdrom:[A]/", true},         {"ftp", "ftp://m/", true},      {"hs", "https://b/", true},
      {"h", "http://a/", std::nullopt},    {"f2", "file:/z", false},      {"f1", "file:/a", true},
      {"h2", "http://a/", true},           {"h3", "http://a/", true},
  };
  struct Case {
    const char* mode;
    std::vector<std::string> order;
  } cases[] = {
      // Available first; within each half file:, http(s), the rest; then the URI; ties keep their order.
      {"optimal", {"f1", "h2", "h3", "hs", "cd", "ftp", "f2", "h"}},
      {"local_first", {"f1", "f2", "h", "h2", "h3", "hs", "cd", "ftp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(arranged_row_order(rows, c.mode), c.order) << c.mode;
}

std::vector<std::string> availability_tags(Application& app) {
  std::vector<std::string> tags;
  for (const auto& row : test::repo_rows(app)) {
    std::string found = "-";
    for (const auto& tag : test::tcl_list(tk_value({app.repos_tab->tree, "item", row, "-tags"})))
      if (tag == "available" || tag == "unavailable" || tag == "unknown") found = tag;
    tags.push_back(found);
  }
  return tags;
}

// Holds apt's lists lock of the root as apt itself does (fcntl), for as long as it lives.
class ListsLock {
 public:
  explicit ListsLock(const fs::path& lock_file) {
    fs::create_directories(lock_file.parent_path());
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &fl) == 0;
  }
  ~ListsLock() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Unavailable rows go last in scheme order; the table's order is saved with
// enabled entries first; a good repository stays available while another
// process holds apt's lists lock. local_first sorts at once, without checks.
TEST(ReposArrange, OptimalOrderOverFourKinds) {
  QVT_XVFB_OR_SKIP(display);
  test::RepoChecksFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  const std::string cdrom = "deb cdrom:[Astra 1.8]/ d main";
  f.write_main(cdrom + "\n" + f.refused_line() + "\n" + f.http_line() + "\n# " + f.file_line() + "\n");
  const std::string served_uri = f.server.url("/repo");
  const std::string refused_uri = "http://127.0.0.1:" + std::to_string(f.refused_port) + "/r";
  const std::string file_uri = "file:" + (f.tmp / "repo").string();
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(f.tmp / "window");
    // The test loads the table itself; the start-up load of an empty table
    // would otherwise land after the table is emptied below and rewrite the
    // status whose keeping is checked.
    ApplicationOptions options = f.window_options(f.tmp / "window");
    options.hooks.auto_load_repositories = nullptr;
    Application app(options);
    app.repos_tab->network_status = [] { return NetworkStatus{true, "", true, true}; };
    load_repositories(*app.repos_tab);
    ListsLock lock(f.root.root() / "var/lib/apt/lists/lock");
    checks.expect(lock.held(), "lists lock held");

    auto_arrange_repositories(*app.repos_tab, "optimal");
    checks.expect(test::repos_status_text(app) == "Оптимальная расстановка: проверка доступности...", "started");
    checks.expect(test::pump_until([&] { return test::repos_status_text(app) == "Оптимальный порядок установлен"; }),
                  "arranged: " + test::repos_status_text(app));
    checks.expect(test::repos_status_colour(app) == "green", "green");
    checks.expect(test::repo_uris(app) == std::vector<std::string>{file_uri, served_uri, refused_uri, "cdrom:[Astra 1.8]/"},
                  "order");
    checks.expect(availability_tags(app) == std::vector<std::string>{"available", "available", "unavailable", "unavailable"},
                  "tags");
    checks.expect(test::TestLists::read(f.root.sources_list()) ==
                      f.http_line() + "\n" + f.refused_line() + "\n" + cdrom + "\n# " + f.file_line() + "\n",
                  "saved, enabled first: " + test::TestLists::read(f.root.sources_list()));
    const std::string log = test::small_log_text(app);
    checks.expect(contains(log, "[REPOS] Запуск оптимальной расстановки с проверкой доступности...") &&
                      contains(log, "[REPOS] Проверка доступности завершена: 4 / 4") &&
                      contains(log, "[REPOS] Оптимальный порядок установлен"),
                  "small log: " + log);

    auto_arrange_repositories(*app.repos_tab, "local_first");
    checks.expect(test::repos_status_text(app) == "Локальные репозитории перемещены в начало", "sorted at once");
    std::vector<std::string> http = {served_uri, refused_uri};
    std::sort(http.begin(), http.end());
    checks.expect(test::repo_uris(app) == std::vector<std::string>{file_uri, http[0], http[1], "cdrom:[Astra 1.8]/"},
                  "local first");

    // An empty table: the checks count nothing and the status stays.
    f.write_main("");
    load_repositories(*app.repos_tab);
    auto_arrange_repositories(*app.repos_tab, "optimal");
    checks.expect(test::pump_until([&] {
                    return contains(test::small_log_text(app), "[REPOS] Проверка доступности завершена: 0 / 0");
                  }),
                  "0 / 0");
    test::drain_posted();
    checks.expect(test::repos_status_text(app) == "Оптимальная расстановка: проверка доступности...",
                  "status kept: " + test::repos_status_text(app));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Processes listed in /proc. Any of them may end before its files are read:
// those reads fail, and the process counts as gone.
std::vector<pid_t> listed_processes() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Sessions of processes whose command line names `part`.
std::vector<pid_t> sessions_of(const std::string& part) {
  std::vector<pid_t> sessions;
  for (const pid_t pid : listed_processes()) {
    const auto cmdline = read_proc_file(pid, "cmdline");
    if (!cmdline || cmdline->find(part) == std::string::npos) continue;
    if (const pid_t sid = ::getsid(pid); sid > 0) sessions.push_back(sid);
  }
  return sessions;
}

// A process of the session that has not exited (a zombie waits only to be reaped).
bool session_alive(pid_t sid) {
  for (const pid_t pid : listed_processes()) {
    if (::getsid(pid) != sid) continue;
    if (const auto stat = read_proc_stat(pid); stat && stat->state != 'Z') return true;
  }
  return false;
}

// A reload while a check waits: the late results touch no new row, and the
// sort takes the new rows as never checked. Then a server that accepts and
// never answers: the probe ends at the tab's limit, the row unavailable, no
// process of the probe left.
TEST(ReposArrange, ReloadDuringChecksAndAServerThatNeverAnswers) {
  QVT_XVFB_OR_SKIP(display);
  test::RepoChecksFixture f;
  ASSERT_TRUE(f.ok) << f.error;
  test::SilentListener silent;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(f.tmp / "window");
    Application app(f.window_options(f.tmp / "window"));
    app.repos_tab->network_status = [] { return NetworkStatus{true, "", true, true}; };
    // A server of this process, so the test can hold its answers.
    test::HttpTestServer held;
    test::serve_folder(held, "/repo", f.tmp / "repo");
    const std::string held_uri = held.url("/repo");
    f.write_main("deb [trusted=yes] " + held_uri + " d main\n" + f.file_line() + "\n");
    load_repositories(*app.repos_tab);
    held.hold_answers();
    auto_arrange_repositories(*app.repos_tab, "optimal");
    checks.expect(test::pump_until([&] { return !held.requests().empty(); }), "the first probe waits");
    load_repositories(*app.repos_tab);
    const auto new_rows = test::repo_rows(app);
    held.release_answers();
    checks.expect(test::pump_until([&] { return test::repos_status_text(app) == "Оптимальный порядок установлен"; }),
                  "arranged: " + test::repos_status_text(app));
    checks.expect(availability_tags(app) == std::vector<std::string>{"-", "-"}, "no late tag on the new rows");
    for (const auto& row : new_rows)
      checks.expect(!app.repos_tab->_repo_metadata.at(row).availability, "new row never checked");
    checks.expect(test::repo_uris(app) == std::vector<std::string>{"file:" + (f.tmp / "repo").string(), held_uri},
                  "new rows sorted as unchecked");

    app.repos_tab->entry_probe_limit = 3;  // below apt's own 5 s idle limit, so the limit ends it
    app.repos_tab->entry_probe_floor = 0;
    const std::string silent_line = "deb [trusted=yes] http://127.0.0.1:" + std::to_string(silent.port()) + "/r d main";
    f.write_main(silent_line + "\n");
    load_repositories(*app.repos_tab);
    auto_arrange_repositories(*app.repos_tab, "optimal");
    const std::string temp_dir = f.root.repo_paths().temp_dir;
    std::vector<pid_t> sessions;
    checks.expect(test::pump_until([&] { return !(sessions = sessions_of(temp_dir + "/qvt-apt-check-")).empty(); }),
                  "probe running");
    checks.expect(running_isolated_probes() == 1, "one probe counted");
    checks.expect(test::pump_until([&] { return test::repos_status_text(app) == "Оптимальный порядок установлен"; }),
                  "arranged after the limit");
    checks.expect(availability_tags(app) == std::vector<std::string>{"unavailable"}, "unavailable");
    checks.expect(running_isolated_probes() == 0, "no probe counted");
    for (pid_t sid : sessions)
      checks.expect(test::pump_until([&] { return !session_alive(sid); }), "probe's processes ended");
    bool timed_out = false;
    for (const auto& line : logger->get_analysis_buffer())
      timed_out = timed_out || contains(line, "[REPOS] Ошибка изолированного apt-get update: таймаут");
    checks.expect(timed_out, "ended by the limit");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
