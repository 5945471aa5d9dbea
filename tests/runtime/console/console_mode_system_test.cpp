// The console pass of the real executable on a whole test machine
// (support/machine/machine.h) furnished with what the shipped catalog names
// (support/machine/workstation_kit.h): started as `sudo` starts it, it checks the
// repositories, updates the system with real apt and dpkg, installs what is
// missing with real Wine making the prefix, and ends with its summary. Ctrl+C
// is what a terminal sends: SIGINT to the program's foreground group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers/http_test_server.h"
#include "support/process/live_program.h"
#include "support/machine/machine.h"
#include "support/process/pty_session.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/files/text.h"
#include "support/process/wait.h"
#include "support/machine/workstation_kit.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::ChildChecks;
using test::Machine;

// A whole pass took 139 to 171 s on a loaded machine; these limits only end
// a pass that hangs.
constexpr auto PASS_LIMIT = std::chrono::minutes(30);
// After Ctrl+C the program ends within a few seconds.
constexpr auto CTRL_C_LIMIT = std::chrono::seconds(60);
// The stand-ins wait an hour once held: a step Ctrl+C did not end shows as
// a pass that never reaches its next line.
constexpr auto HELD_LIMIT = std::chrono::minutes(20);

const std::string RULE(65, '=');
const std::string OPENING = "[INFO] Запускаем консольный режим";
const std::string CLOSING = "[INFO] Программа завершена";
const std::vector<std::string> CTRL_C_LINES = {"[WARNING] Программа остановлена пользователем (Ctrl+C)",
                                               "[STOP] Остановлено пользователем", "[INFO] Очистка блокировок",
                                               CLOSING};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using test::contains;

// The first of `wanted` that is not a whole line after the one found for the
// entry before it; empty when every one is there, in this order.
std::string missing_in_order(const std::string& out, const std::vector<std::string>& wanted) {
  const auto lines = lines_of(out);
  auto at = lines.begin();
  for (const auto& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return w;
    ++at;
  }
  return "";
}

// The first of `heads` that does not begin a line after the one found for the
// entry before it; empty when every one is there, in this order.
std::string missing_heads_in_order(const std::string& out, const std::vector<std::string>& heads) {
  const auto lines = lines_of(out);
  auto at = lines.begin();
  for (const auto& head : heads) {
    at = std::find_if(at, lines.end(), [&](const std::string& line) { return line.starts_with(head); });
    if (at == lines.end()) return head;
    ++at;
  }
  return "";
}

// The rest of the first line that starts with `head`; nothing when none does.
std::optional<std::string> after(const std::string& out, const std::string& head) {
  for (const auto& line : lines_of(out))
    if (line.starts_with(head)) return line.substr(head.size());
  return std::nullopt;
}

std::vector<std::string> split_ids(const std::string& text) {
  std::vector<std::string> ids;
  std::istringstream in(text);
  for (std::string id; std::getline(in, id, ',');) {
    id.erase(0, id.find_first_not_of(' '));
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// Live processes of this machine besides the test itself ("<pid> <name>").
std::vector<std::string> other_processes() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || test::process_ended(pid)) continue;
    found.push_back(name + " " + test::process_name(pid));
  }
  return found;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : ", ") + i;
  return text;
}

// Until nothing but the test is left (a killed tree takes a moment to go).
bool nothing_left(ChildChecks& c, const std::string& when) {
  test::wait_until([] { return other_processes().empty(); });
  return c.expect(other_processes().empty(), when + ": processes left: " + joined(other_processes()));
}

struct RunLogs {
  fs::path analysis_path;
  std::string analysis, raw;
};

// The newest log pair of the program's Log folder.
RunLogs newest_logs(const Machine& m) {
  std::vector<fs::path> analysis;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(m.log_dir(), ec))
    if (e.path().filename().string().starts_with("analysis_")) analysis.push_back(e.path());
  if (analysis.empty()) return {};
  std::sort(analysis.begin(), analysis.end());
  RunLogs logs;
  logs.analysis_path = analysis.back();
  logs.analysis = test::TempDir::read(logs.analysis_path);
  std::string raw_name = logs.analysis_path.filename().string();
  raw_name.replace(0, std::string("analysis_").size(), "apt_raw_");
  logs.raw = test::TempDir::read(logs.analysis_path.parent_path() / raw_name);
  return logs;
}

void dump(const std::string& what, const std::string& out) {
  std::fprintf(stderr, "----- %s -----\n%s\n----- end of %s -----\n", what.c_str(), out.c_str(), what.c_str());
}

std::string tool_version() {
  std::string v = test::TempDir::read(test::TOOL_VERSION_FILE);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

bool listed_kit_repository(Machine& m, ChildChecks& c) {
  std::string error;
  return c.expect(test::furnish(m, &error), "furnished: " + error) &&
         c.expect(m.use_apt_repository(test::workstation_kit().repo, test::workstation_kit().spec, false, &error),
                  "the kit's repository listed: " + error);
}

test::SubprocessResult run_console(const Machine& m) {
  test::SubprocessOptions o;
  o.timeout = PASS_LIMIT;
  o.merge_stderr = true;
  return m.run({"--console"}, o);
}

// Components this machine cannot install, each with why and the line the
// summary gives it. ptrace_scope: the kernel has no Yama LSM, so the value
// takes effect only after a reboot; the pass counts it done. dxvk_disable:
// the prefix wineboot made has no DXVK, only Wine's own Direct3D DLLs, which
// stay as they are; with nothing to switch off the component fails.
struct CannotInstall {
  std::string id;
  std::string why;
  std::string summary_line;
};
const std::vector<CannotInstall> CANNOT_INSTALL_HERE = {
    {"ptrace_scope", "no Yama LSM here: pending_reboot, counted OK", ""},
    {"dxvk_disable", "no DXVK in a fresh prefix: nothing to switch off", "[SUMMARY]   dxvk_disable: ошибка установки"},
};

// Runs `body` on a fresh machine that the workstation kit can furnish, for
// at most `limit`; what failed in there fails the test.
void on_workstation(std::chrono::milliseconds limit, const std::function<int(Machine&)>& body) {
  const std::string& kit_error = test::workstation_kit().error;
  ASSERT_TRUE(kit_error.empty()) << kit_error;
  test::MachineOptions options = test::workstation_options();
  options.timeout = limit;
  const auto r = test::run_on_machine(body, options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

// The lines of a whole pass, in order, up to the installation's summary.
std::vector<std::string> pass_lines(const std::string& missing_ids) {
  return {OPENING,
          RULE,
          "QVT-Morvane",
          RULE,
          "[INFO] Проверка и настройка репозиториев...",
          "[REPOS] Проверка и настройка репозиториев...",
          "[START] Запуск автоматизации проверки репозиториев...",
          "СТАТИСТИКА РЕПОЗИТОРИЕВ:",
          std::string(25, '='),
          "[LIST] Репозитории:",
          "   • Активировано: 1 рабочих",
          "   • Деактивировано: 0 нерабочих",
          "[OK] Проверка завершена успешно!",
          "[OK] Репозитории настроены успешно",
          "[INFO] КОНСОЛЬНЫЙ РЕЖИМ: Обновление системы",
          "[CONSOLE] Консольный режим - обновление системы...",
          "[INFO] Запускаем обновление системы",
          "[UPDATE] Обновление системы...",
          "[INSTALL] Определение отсутствующих компонентов...",
          "[INFO] Создание ComponentStatusManager и ComponentInstaller...",
          "[INFO] Компоненты для установки: " + missing_ids,
          "[INSTALL] Установка отсутствующих компонентов...",
          "Начало установки компонентов: " + missing_ids};
}

// The headline: `QVT-Morvane --console` with the shipped catalog on a
// workstation that lacks every component. The update brings the tool to
// 1.1; every component that can be installed here passes the installed test
// afterwards (a second pass finds only the ones listed as impossible here),
// nothing of the user is left running, and the RAW log holds the upgrade.
TEST(ConsoleModeSystem, WholePassWithTheShippedCatalog) {
  QVT_REQUIRE_MACHINE();
  on_workstation(2 * PASS_LIMIT + std::chrono::minutes(10), [](Machine& m) {
    ChildChecks c;
    if (!listed_kit_repository(m, c)) return c.exit_code();
    const auto first = run_console(m);
    const std::string& out = first.out;
    c.expect(first.exit_code == 0, "exit 0, got " + std::to_string(first.exit_code));
    const auto missing = after(out, "[INFO] Компоненты для установки: ");
    if (!c.expect(missing.has_value(), "the missing components are named")) {
      dump("first pass", out);
      return c.exit_code();
    }
    const auto ids = split_ids(*missing);
    const std::string gone = missing_in_order(out, pass_lines(*missing));
    c.expect(gone.empty(), "in the order of a pass, missing: " + gone);
    c.expect(after(out, "[INFO] Найдено отсутствующих компонентов: ") == std::to_string(ids.size()),
             "the count of missing components");
    c.expect(tool_version() == "1.1", "the update brought the tool to 1.1, not " + tool_version());
    c.expect(contains(out, "[SUMMARY] ===== "), "the [SUMMARY] block");
    for (const auto& cannot : CANNOT_INSTALL_HERE) {
      c.expect(std::find(ids.begin(), ids.end(), cannot.id) != ids.end(), cannot.id + " was missing");
      if (!cannot.summary_line.empty())
        c.expect(missing_in_order(out, {cannot.summary_line}).empty(),
                 cannot.id + " (" + cannot.why + "): " + cannot.summary_line);
    }
    const bool all_counted_ok = std::all_of(CANNOT_INSTALL_HERE.begin(), CANNOT_INSTALL_HERE.end(),
                                            [](const CannotInstall& x) { return x.summary_line.empty(); });
    const std::vector<std::string> ending =
        all_counted_ok ? std::vector<std::string>{"[SUCCESS] Все компоненты установлены успешно!",
                                                  "[INFO] Установлено компонентов: " + std::to_string(ids.size()),
                                                  "[OK] Обновление системы завершено успешно",
                                                  "[OK] Установка компонентов завершена успешно",
                                                  "[INFO] Консольный режим завершён успешно",
                                                  CLOSING}
                       : std::vector<std::string>{"[WARNING] Установка компонентов завершена с ошибками",
                                                  "[OK] Обновление системы завершено успешно",
                                                  "[ERROR] Установка компонентов завершена с ошибками",
                                                  "[ERROR] Консольный режим завершён с ошибками", CLOSING};
    const std::string end_gone = missing_in_order(out, ending);
    c.expect(end_gone.empty(), "closing lines, missing: " + end_gone);
    c.expect(lines_of(out).back() == CLOSING, "the last line: " + lines_of(out).back());
    c.expect(m.user_processes().empty(), "nothing of the user left running");
    const RunLogs logs = newest_logs(m);
    c.expect(contains(logs.raw, std::string(test::TOOL_PACKAGE) + " (1.1"), "the RAW log holds the upgrade's lines");

    // The effects themselves, beyond the program's own installed test.
    const fs::path home = Machine::home();
    struct stat st {};
    c.expect(::stat((home / ".wine-pellitor/system.reg").c_str(), &st) == 0 && st.st_uid == m.user_uid(),
             "real wineboot made the prefix as the user");
    const std::string calls = test::stand_in_calls();
    // Wine's own prefix has no Microsoft fonts: winetricks made them. Its own
    // builds of the Visual C++ DLLs are no runtime installed: winetricks ran for it.
    c.expect(contains(calls, "winetricks --unattended corefonts"), "winetricks ran corefonts: " + calls);
    c.expect(contains(calls, "winetricks --unattended vcrun2019"), "winetricks ran vcrun2019: " + calls);
    // The DXVK switch-off found only Wine's own Direct3D, and left it in place.
    for (const char* dll : {"d3d9.dll", "d3d11.dll", "dxgi.dll"}) {
      const fs::path file = home / ".wine-pellitor/drive_c/windows/system32" / dll;
      c.expect(fs::exists(file) && !fs::exists(file.string() + ".dxvk_disabled"),
               std::string("Wine's own ") + dll + " left in place");
    }
    c.expect(contains(calls, "TovrixSetup.exe"), "the Tovrix installer ran under the Wine build");
    c.expect(test::run_subprocess({"visudo", "-c"}).ok(), "the sudoers rules pass visudo");
    if (c.exit_code() != 0) dump("first pass", out);

    // A second pass finds only what cannot be installed here.
    const auto second = run_console(m);
    c.expect(second.exit_code == 0, "second pass: exit 0");
    std::vector<std::string> expected_again;
    for (const auto& cannot : CANNOT_INSTALL_HERE) expected_again.push_back(cannot.id);
    const auto again = after(second.out, "[INFO] Компоненты для установки: ");
    c.expect(again ? split_ids(*again) == expected_again : expected_again.empty(),
             "second pass installs only " + joined(expected_again) + ", not " + again.value_or("nothing"));
    if (expected_again.empty())
      c.expect(missing_in_order(second.out, {"[INFO] Все компоненты уже установлены"}).empty(),
               "second pass: everything installed");
    c.expect(m.user_processes().empty(), "second pass: nothing of the user left running");
    if (c.exit_code() != 0) dump("second pass", second.out);
    return c.exit_code();
  });
}

// Only a repository on a closed port: the update fails, nothing is
// installed, and the advice names this run's analysis log and the repeat
// command. The repository check deactivates the dead entry first; the
// update then has no repository left, finds no offline kit in Kelmora and
// cannot fetch one (every source is off or out of reach), and fails.
TEST(ConsoleModeSystem, FailedUpdateInstallsNothing) {
  QVT_REQUIRE_MACHINE();
  on_workstation(PASS_LIMIT + std::chrono::minutes(5), [](Machine& m) {
    ChildChecks c;
    std::string error;
    if (!c.expect(test::furnish(m, &error), "furnished: " + error)) return c.exit_code();
    // Port 9 of the loopback refuses every connection.
    c.expect(m.set_apt_sources({"deb [trusted=yes] http://127.0.0.1:9/repo stable main"}, &error), error);
    const auto run = run_console(m);
    const RunLogs logs = newest_logs(m);
    c.expect(run.exit_code == 0, "exit 0, got " + std::to_string(run.exit_code));
    const std::string gone = missing_in_order(
        run.out,
        {"   • Активировано: 0 рабочих", "   • Деактивировано: 1 нерабочих", "[ERROR] Обновление системы не выполнено!",
         "[WARNING] Установка компонентов пропущена - требуется успешное обновление системы",
         "[INFO] Проверьте следующее:", "  1. Доступность сетевых репозиториев",
         "  2. Корректность /etc/apt/sources.list", "  3. Подключение к интернету",
         "  4. Логи в файле: " + logs.analysis_path.string(),
         "[INFO] После исправления проблем повторите запуск: " + m.exe().string() + " --console",
         "[ERROR] Обновление системы завершено с ошибками",
         "[WARNING] Установка компонентов пропущена (обновление системы не выполнено)",
         "[ERROR] Консольный режим завершён с ошибками", CLOSING});
    c.expect(gone.empty(), "the failed update's lines, missing: " + gone);
    c.expect(!contains(run.out, "[INSTALL] Определение отсутствующих компонентов..."), "no component looked for");
    c.expect(tool_version() == "1.0", "nothing updated");
    c.expect(test::stand_in_calls().empty() && !fs::exists("/opt/wine-9.0"), "nothing installed");
    if (c.exit_code() != 0) dump("pass", run.out);
    return c.exit_code();
  });
}

// No repository line at all (apt lists nothing, only a deb822 file): the
// repository step says that none was found and is not told as a success;
// the pass goes on to the update, which fails for want of one.
TEST(ConsoleModeSystem, NoRepositoryLineIsNoRepositorySuccess) {
  QVT_REQUIRE_MACHINE();
  const auto r = test::run_on_machine([](Machine& m) {
    ChildChecks c;
    std::string error;
    if (!c.expect(m.set_apt_sources({}, &error), error)) return c.exit_code();
    std::ofstream("/etc/apt/sources.list.d/debian.sources") << "Types: deb\nURIs: http://127.0.0.1:9/r\nSuites: d\n"
                                                               "Components: main\n";
    test::SubprocessOptions o;
    o.timeout = PASS_LIMIT;
    o.merge_stderr = true;
    const auto run = m.run({"--console"}, o);
    c.expect(run.exit_code == 0, "exit 0, got " + std::to_string(run.exit_code));
    const std::string gone = missing_heads_in_order(
        run.out, {"[REPOS] Проверка и настройка репозиториев...", "[REPOS] Репозитории не найдены в /etc/apt/sources.list",
                  "[WARNING] Ошибка настройки репозиториев, продолжаем работу...", "[UPDATE] Обновление системы...",
                  "[ERROR] Обновление системы завершено с ошибками", CLOSING});
    c.expect(gone.empty(), "the pass without a repository, missing: " + gone);
    c.expect(!contains(run.out, "[OK] Репозитории настроены успешно"), "no repository success claimed");
    if (c.exit_code() != 0) dump("pass", run.out);
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// A damaged dpkg status file: the resource check fails for real, the
// program ends with 1 after its closing line, and the log files hold every
// line it printed before it stopped logging.
TEST(ConsoleModeSystem, DamagedDpkgStatusEndsWithOne) {
  QVT_REQUIRE_MACHINE();
  on_workstation(PASS_LIMIT + std::chrono::minutes(5), [](Machine& m) {
    ChildChecks c;
    if (!listed_kit_repository(m, c)) return c.exit_code();
    std::ofstream("/var/lib/dpkg/status", std::ios::app) << "\nPackage qvt broken\nStatus: garbage\n\n";
    const auto run = run_console(m);
    c.expect(run.exit_code == 1, "exit 1, got " + std::to_string(run.exit_code));
    const std::string gone =
        missing_in_order(run.out, {"[UPDATE] Обновление системы...",
                                   "[ERROR] Системные ресурсы не соответствуют требованиям для обновления", CLOSING});
    c.expect(gone.empty(), "the resource check's end, missing: " + gone);
    c.expect(!run.out.empty() && lines_of(run.out).back() == CLOSING, "the closing line is the last one");
    c.expect(!contains(run.out, "[INSTALL]"), "nothing installed");
    // Every line of the pass, from its first to the stop of logging.
    const RunLogs logs = newest_logs(m);
    bool in_pass = false;
    for (const auto& line : lines_of(run.out)) {
      in_pass = in_pass || line == OPENING;
      if (line == CLOSING) break;
      if (!in_pass || line.find_first_not_of(' ') == std::string::npos) continue;
      c.expect(contains(logs.analysis, line) || contains(logs.raw, line), "logged: " + line);
    }
    c.expect(in_pass, "the pass began");
    if (c.exit_code() != 0) dump("pass", run.out);
    return c.exit_code();
  });
}

// The pass is started live; Ctrl+C comes when `held` (a flag file of the
// stand-ins, or an output line) says the step is under way.
struct CtrlCCase {
  std::string name;
  std::function<bool(Machine&, ChildChecks&, test::HttpTestServer&)> arrange;
  std::function<bool(test::LiveProgram&, test::HttpTestServer&)> reached;
};

// Ctrl+C during the update (a repository that trickles the upgrade's
// package), during a component install (dpkg installing the Wine build,
// whose preinst waits) and just as the install request starts: the Ctrl+C lines, the closing line,
// exit 1 soon, and no process of the pass left.
TEST(ConsoleModeSystem, CtrlCEndsThePassAtEveryStep) {
  QVT_REQUIRE_MACHINE();
  const std::string deb = "/repo/pool/main/" + std::string(test::TOOL_PACKAGE) + "_1.1_all.deb";
  const std::vector<CtrlCCase> cases = {
      {"during the update's download",
       [&](Machine& m, ChildChecks& c, test::HttpTestServer& server) {
         std::string error;
         if (!c.expect(test::furnish(m, &error), "furnished: " + error)) return false;
         test::serve_folder(server, "/repo", test::workstation_kit().repo);
         test::HttpRoute slow;
         slow.file = test::workstation_kit().repo / deb.substr(std::string("/repo/").size());
         slow.trickle_bytes = 1;
         slow.trickle_interval = std::chrono::milliseconds(500);
         server.set_route(deb, slow);
         return c.expect(m.set_apt_sources({"deb [trusted=yes] " + server.url("/repo") + " stable main"}, &error),
                         error);
       },
       [&](test::LiveProgram&, test::HttpTestServer& server) {
         return test::wait_until(
             [&] {
               for (const auto& request : server.requests())
                 if (request.path == deb) return true;
               return false;
             },
             HELD_LIMIT);
       }},
      {"during a component install",
       [](Machine& m, ChildChecks& c, test::HttpTestServer&) {
         if (!listed_kit_repository(m, c)) return false;
         std::ofstream(test::stand_in_flag("hold-wine-build")).close();
         return true;
       },
       [](test::LiveProgram&, test::HttpTestServer&) {
         return !test::wait_for_line(test::stand_in_flag("held-wine-build"), HELD_LIMIT).empty();
       }},
      {"as the install request starts",
       [](Machine& m, ChildChecks& c, test::HttpTestServer&) { return listed_kit_repository(m, c); },
       [](test::LiveProgram& program, test::HttpTestServer&) {
         return program.wait_for_output("Начало установки компонентов: ", HELD_LIMIT);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    on_workstation(PASS_LIMIT, [&](Machine& m) {
      ChildChecks c;
      test::HttpTestServer server;
      if (!k.arrange(m, c, server)) return c.exit_code();
      test::LiveProgram program(m.sudo_command({"--console"}), m.astra_dir().string());
      if (!c.expect(k.reached(program, server), k.name + ": the step was reached")) {
        const auto code = program.wait_exit(std::chrono::seconds(0));
        std::fprintf(stderr, "exit: %s\n", code ? std::to_string(*code).c_str() : "still running");
        dump("pass", program.output());
        return c.exit_code();
      }
      program.interrupt();
      const auto code = program.wait_exit(CTRL_C_LIMIT);
      c.expect(code == 1,
               k.name + ": exit 1 soon after Ctrl+C, got " + (code ? std::to_string(*code) : std::string("no end")));
      const std::string out = program.output();
      const std::string gone = missing_in_order(out, CTRL_C_LINES);
      c.expect(gone.empty(), k.name + ": the Ctrl+C lines, missing: " + gone);
      c.expect(!contains(out, "Консольный режим завершён"), k.name + ": no summary of a finished pass");
      nothing_left(c, k.name);
      if (c.exit_code() != 0) dump(k.name, out);
      return c.exit_code();
    });
  }
}

// Ctrl+C while dpkg unpacks the upgrade (its preinst waits until Ctrl+C; run
// again it goes through): the pass ends with the preinst gone and dpkg
// consistent; the next pass ends as a whole pass does.
TEST(ConsoleModeSystem, CtrlCDuringDpkgThenTheNextPassRepairs) {
  QVT_REQUIRE_MACHINE();
  on_workstation(PASS_LIMIT + HELD_LIMIT + std::chrono::minutes(5), [](Machine& m) {
    ChildChecks c;
    if (!listed_kit_repository(m, c)) return c.exit_code();
    std::ofstream(test::stand_in_flag("hold-preinst")).close();
    {
      test::LiveProgram program(m.sudo_command({"--console"}), m.astra_dir().string());
      if (!c.expect(!test::wait_for_line(test::stand_in_flag("held-preinst"), HELD_LIMIT).empty(),
                    "dpkg runs the upgrade's preinst")) {
        dump("pass", program.output());
        return c.exit_code();
      }
      fs::remove(test::stand_in_flag("hold-preinst"));
      program.interrupt();
      const auto code = program.wait_exit(CTRL_C_LIMIT);
      c.expect(code == 1, "exit 1 soon after Ctrl+C, got " + (code ? std::to_string(*code) : std::string("no end")));
      const std::string gone = missing_in_order(program.output(), CTRL_C_LINES);
      c.expect(gone.empty(), "the Ctrl+C lines, missing: " + gone);
      nothing_left(c, "after Ctrl+C in dpkg");
      if (c.exit_code() != 0) dump("interrupted pass", program.output());
    }
    const auto next = run_console(m);
    c.expect(next.exit_code == 0, "the next pass: exit 0, got " + std::to_string(next.exit_code));
    c.expect(tool_version() == "1.1", "the next pass brought the tool to 1.1");
    c.expect(test::run_subprocess({"dpkg", "--audit"}).out.empty(), "dpkg has nothing to complain about");
    const auto missing = after(next.out, "[INFO] Компоненты для установки: ");
    c.expect(missing && missing_in_order(next.out, pass_lines(*missing)).empty(), "the next pass runs whole");
    c.expect(missing_in_order(next.out, {"[OK] Обновление системы завершено успешно", CLOSING}).empty(),
             "the next pass updates and closes");
    if (c.exit_code() != 0) dump("next pass", next.out);
    return c.exit_code();
  });
}

// Ctrl+C to the console pass `program` once the file `held` names the held
// maintainer script (`what` says which), then its end, which must be exit 1:
// what it printed after the stop; nothing when the script never ran (said in
// `c`, the output dumped). The caller keeps the program, so what it left
// behind is still there to be looked at.
std::optional<std::string> ctrl_c_once_held(test::LiveProgram& program, ChildChecks& c, const std::string& held,
                                            const std::string& what) {
  if (!c.expect(!test::wait_for_line(held, HELD_LIMIT).empty(), what)) {
    dump("pass", program.output());
    return std::nullopt;
  }
  const std::size_t before_stop = program.output().size();
  program.interrupt();
  const auto code = program.wait_exit(CTRL_C_LIMIT);
  c.expect(code == 1, "exit 1 soon after Ctrl+C, got " + (code ? std::to_string(*code) : std::string("no end")));
  return program.output().substr(before_stop);
}

// Ctrl+C while a maintainer script of the upgrade runs (held until Ctrl+C
// ends it; run again it goes through at once): before the program exits it
// finishes what dpkg began and says so, no repair is announced after the stop
// and no command the stop refused is called failed. dpkg is left consistent,
// the package installed at its new version. A postinst leaves the package
// unpacked, which dpkg --configure -a finishes; a preinst leaves it
// half-installed, which only apt-get install -f puts in place.
struct CutOffScript {
  std::string script;         // "preinst" or "postinst"
  std::vector<std::string> repair_lines;  // after the stop, in this order
};

// A machine where the pass's upgrade holds in one of its maintainer scripts
// ("preinst" or "postinst"): the installed qvt-slow-setup 1.0 and a served 2.0
// whose script, the first time it runs, writes its PID to `held` and waits an
// hour (run again, it goes through at once). `body` runs on that machine with
// the repository listed.
void with_held_script(const std::string& script_name, const std::string& held,
                      const std::function<int(Machine&, ChildChecks&)>& body) {
  test::TempDir tmp;
  std::string error;
  test::DebSpec old_version{.package = "qvt-slow-setup", .version = "1.0"};
  old_version.files = {{"usr/share/qvt-slow-setup/VERSION", "1.0\n"}};
  const fs::path old_deb = test::build_deb(tmp.path() / "old", old_version, &error, tmp.path() / "scratch");
  ASSERT_FALSE(old_deb.empty()) << error;
  test::DebSpec upgrade = old_version;
  upgrade.version = "2.0";
  upgrade.files = {{"usr/share/qvt-slow-setup/VERSION", "2.0\n"}};
  const std::string script =
      "#!/bin/sh\nif [ ! -e " + held + " ]; then echo $$ > " + held + "; exec sleep 3600; fi\nexit 0\n";
  (script_name == "preinst" ? upgrade.preinst : upgrade.postinst) = script;
  test::AptRepoSpec repo;
  repo.packages = {upgrade};
  ASSERT_TRUE(test::make_apt_repository(tmp.path() / "repo", repo, &error)) << error;
  test::MachineOptions options;
  options.share = {tmp.path().string()};
  options.timeout = PASS_LIMIT;
  const auto r = test::run_on_machine(
      [&](Machine& m) {
        ChildChecks c;
        const auto installed = test::run_subprocess({"dpkg", "-i", old_deb.string()});
        if (!c.expect(installed.ok(), "the old version installed: " + installed.all())) return c.exit_code();
        test::HttpTestServer server;
        test::serve_folder(server, "/repo", tmp.path() / "repo");
        std::string why;
        if (!c.expect(m.set_apt_sources({"deb [trusted=yes] " + server.url("/repo") + " stable main"}, &why), why))
          return c.exit_code();
        body(m, c);
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

void ctrl_c_in_maintainer_script(const CutOffScript& cut) {
  const std::string held = "/var/tmp/qvt-" + cut.script + "-held";
  with_held_script(cut.script, held, [&](Machine& m, ChildChecks& c) {
    test::LiveProgram program(m.sudo_command({"--console"}), m.astra_dir().string());
    const auto stopped = ctrl_c_once_held(program, c, held, "dpkg runs the upgrade's " + cut.script);
    if (!stopped) return c.exit_code();
    const std::string out = program.output();
    const std::string& after_stop = *stopped;
    const std::string repair_gone = missing_heads_in_order(after_stop, cut.repair_lines);
    c.expect(repair_gone.empty(), "the repair after the stop, missing: " + repair_gone);
    c.expect(!contains(after_stop, "[TOOL] Ошибки dpkg исправлены"), "a repair announced after the stop");
    c.expect(!contains(after_stop, "[WARNING] dpkg --configure -a завершился с ошибкой"),
             "a command the stop refused is called failed");
    c.expect(!contains(after_stop, "[ERROR] dpkg остался в несогласованном состоянии"), "dpkg left inconsistent");
    const std::string gone = missing_in_order(out, CTRL_C_LINES);
    c.expect(gone.empty(), "the Ctrl+C lines, missing: " + gone);
    const auto audit = test::run_subprocess({"dpkg", "--audit"});
    c.expect(audit.ok() && audit.out.empty(), "dpkg --audit: " + audit.all());
    const auto state = test::run_subprocess({"dpkg-query", "-W", "-f=${Status} ${Version}", "qvt-slow-setup"});
    c.expect(state.out == "install ok installed 2.0", "package state: " + state.out);
    nothing_left(c, "after Ctrl+C in the " + cut.script);
    if (c.exit_code() != 0) dump("pass", out);
    return c.exit_code();
  });
}

const std::string REPAIR_ANNOUNCED = "[STOP] Остановка прервала dpkg — завершаем начатое: dpkg --configure -a (не дольше ";

TEST(ConsoleModeSystem, CtrlCWhileDpkgConfiguresLeavesDpkgConsistent) {
  QVT_REQUIRE_MACHINE();
  ctrl_c_in_maintainer_script(
      {"postinst",
       {REPAIR_ANNOUNCED,
        "[OK] dpkg восстановлен после остановки: dpkg --configure -a выполнен, dpkg --audit без замечаний"}});
}

TEST(ConsoleModeSystem, CtrlCWhileDpkgUnpacksLeavesDpkgConsistent) {
  QVT_REQUIRE_MACHINE();
  ctrl_c_in_maintainer_script(
      {"preinst",
       {REPAIR_ANNOUNCED,
        "[STOP] dpkg --configure -a не исправил недораспакованный пакет — устанавливаем его заново: "
        "apt-get install -f -y (не дольше ",
        "[OK] dpkg восстановлен после остановки: dpkg --configure -a и apt-get install -f выполнены, "
        "dpkg --audit без замечаний"}});
}

// Ctrl+C while a component's package is configured (the apt_wine_tools
// install, the cabextract stub's postinst held once): before the program
// exits it finishes what dpkg began and says so, dpkg is left consistent,
// the ladder of that component ends at the stop, and the summary names the
// component as not installed.
TEST(ConsoleModeSystem, CtrlCInAComponentsPackageInstallLeavesDpkgConsistent) {
  QVT_REQUIRE_MACHINE();
  on_workstation(PASS_LIMIT + std::chrono::minutes(5), [](Machine& m) {
    ChildChecks c;
    if (!listed_kit_repository(m, c)) return c.exit_code();
    // A host that has cabextract would leave the component nothing to install.
    test::run_subprocess({"dpkg", "--purge", "cabextract"});
    std::ofstream(test::stand_in_flag("hold-apt-postinst")).close();
    test::LiveProgram program(m.sudo_command({"--console"}), m.astra_dir().string());
    const auto stopped = ctrl_c_once_held(program, c, test::stand_in_flag("held-apt-postinst"),
                                          "dpkg runs the component package's postinst");
    if (!stopped) return c.exit_code();
    const std::string out = program.output();
    const std::string& after_stop = *stopped;
    const std::string repair_gone = missing_heads_in_order(
        after_stop,
        {REPAIR_ANNOUNCED,
         "[OK] dpkg восстановлен после остановки: dpkg --configure -a выполнен, dpkg --audit без замечаний",
         "[SUMMARY]   apt_wine_tools: установка прервана остановкой, компонент не установлен"});
    c.expect(repair_gone.empty(), "the repair and the summary after the stop, missing: " + repair_gone);
    c.expect(!contains(after_stop, "apt --fix-broken не помог"), "the component's ladder went on after the stop");
    const std::string gone = missing_in_order(out, CTRL_C_LINES);
    c.expect(gone.empty(), "the Ctrl+C lines, missing: " + gone);
    const auto audit = test::run_subprocess({"dpkg", "--audit"});
    c.expect(audit.ok() && audit.out.empty(), "dpkg --audit: " + audit.all());
    nothing_left(c, "after Ctrl+C in a component's package");
    if (c.exit_code() != 0) dump("pass", out);
    return c.exit_code();
  });
}

// A failed install: the Wine build's installer fails (its preinstall stubs
// are there, the build package is not), so it fails and everything built on
// it is skipped. The counts after the request are the summary's own (one
// result per member: installed, skipped, failed), and they hold up against
// what a second pass still finds missing.
TEST(ConsoleModeSystem, FailedInstallCountsAsItsSummary) {
  QVT_REQUIRE_MACHINE();
  on_workstation(PASS_LIMIT + std::chrono::minutes(5), [](Machine& m) {
    ChildChecks c;
    if (!listed_kit_repository(m, c)) return c.exit_code();
    // The Wine build's archive holds no package: that component fails.
    const fs::path archive = m.kelmora_dir() / "Wine/wine_9.0_astra_1-8.tar.gz";
    c.expect(fs::remove(archive), "the Wine build archive taken away");
    const auto run = run_console(m);
    c.expect(run.exit_code == 0, "exit 0, got " + std::to_string(run.exit_code));
    const auto missing = after(run.out, "[INFO] Компоненты для установки: ");
    if (!c.expect(missing.has_value(), "the missing components are named")) {
      dump("pass", run.out);
      return c.exit_code();
    }
    const auto requested = split_ids(*missing);
    std::map<std::string, std::size_t> summary;
    for (const char* kind : {"OK", "SKIP", "FAIL"}) {
      const auto count = after(run.out, std::string("[SUMMARY] ") + kind + ": ");
      c.expect(count.has_value(), std::string("the summary counts ") + kind);
      summary[kind] = count ? std::stoul(*count) : 0;
    }
    c.expect(summary["FAIL"] >= 1 && summary["SKIP"] >= 1, "a failure and the skips it caused");
    c.expect(summary["OK"] + summary["SKIP"] + summary["FAIL"] == requested.size(),
             "one result per requested member");
    const std::string gone = missing_in_order(
        run.out,
        {"[WARNING] Установка компонентов завершена с ошибками",
         "[INFO] Установлено компонентов: " + std::to_string(summary["OK"]),
         "[INFO] Пропущено компонентов (уже установлены): 0",
         "[INFO] Пропущено компонентов (не установлены): " + std::to_string(summary["SKIP"]),
         "[INFO] Ошибок при установке: " + std::to_string(summary["FAIL"]),
         "[OK] Обновление системы завершено успешно", "[ERROR] Установка компонентов завершена с ошибками",
         "[ERROR] Консольный режим завершён с ошибками", CLOSING});
    c.expect(gone.empty(), "the counts of the summary (" + std::to_string(summary["OK"]) + " OK, " +
                               std::to_string(summary["SKIP"]) + " skipped, " + std::to_string(summary["FAIL"]) +
                               " failed), missing: " + gone);
    // A second look by the program's own test: what is still missing now is
    // what was skipped or failed, and what this machine cannot install.
    const auto again = run_console(m);
    const auto still = split_ids(after(again.out, "[INFO] Компоненты для установки: ").value_or(""));
    c.expect(std::find(still.begin(), still.end(), "astra_wine_9") != still.end(), "the Wine build failed");
    std::size_t not_done = 0;
    for (const auto& id : still) {
      // What this machine cannot install counts only where the pass got to it
      // (a member skipped for a failed dependency is named with its reason).
      const bool cannot = std::any_of(CANNOT_INSTALL_HERE.begin(), CANNOT_INSTALL_HERE.end(),
                                      [&](const CannotInstall& x) { return x.id == id; });
      if (!cannot || contains(run.out, "[SUMMARY]   " + id + ": ")) ++not_done;
    }
    c.expect(not_done == summary["SKIP"] + summary["FAIL"],
             "still missing: " + joined(still) + "; skipped and failed: " +
                 std::to_string(summary["SKIP"] + summary["FAIL"]));
    if (c.exit_code() != 0) {
      dump("pass", run.out);
      dump("second look", again.out);
    }
    return c.exit_code();
  });
}

// The terminal of the pass is closed while dpkg configures the upgrade: the
// program ends at once (the kernel's SIGHUP), the package command goes on
// (dpkg is not cut short by a closed window), and the analysis log's last
// line says that the terminal was closed and names the apt command left
// running with its PID.
TEST(ConsoleModeSystem, ClosedTerminalIsTheLogsLastLine) {
  QVT_REQUIRE_MACHINE();
  const std::string held = "/var/tmp/qvt-postinst-held";
  with_held_script("postinst", held, [&](Machine& m, ChildChecks& c) {
    const std::vector<std::string> argv = m.sudo_command({"--console"});
    const fs::path astra = m.astra_dir();
    test::PtySession terminal([&] {
      if (::chdir(astra.c_str()) != 0) return 126;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      return 127;
    });
    // The screen is read meanwhile, so the program never waits for its terminal.
    const bool reached = test::wait_until(
        [&] {
          (void)terminal.screen();
          std::error_code ec;
          return fs::file_size(held, ec) > 0 && !ec;
        },
        HELD_LIMIT);
    const std::string postinst_pid = test::wait_for_line(held);
    if (!c.expect(reached && !postinst_pid.empty(), "dpkg runs the upgrade's postinst")) {
      dump("pass", terminal.screen());
      return c.exit_code();
    }
    terminal.hang_up();
    const int code = terminal.finish(CTRL_C_LIMIT);
    c.expect(code == 128 + SIGHUP, "ended by the hang-up, got " + std::to_string(code));
    c.expect(!test::process_ended(std::stoi(postinst_pid)), "dpkg's postinst still runs");
    std::vector<std::string> lines = lines_of(newest_logs(m).analysis);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    const std::string last = lines.empty() ? "" : lines.back();
    const std::string said = "[WARNING] [STOP] Терминал закрыт (SIGHUP) — программа завершается; "
                             "команда пакетов продолжает работу: apt-get ";
    c.expect(contains(last, said) && contains(last, "dist-upgrade") && contains(last, " (PID "),
             "the analysis log's last line: " + last);
    const auto named = last.rfind(" (PID ");
    const int apt_pid = named == std::string::npos ? 0 : std::atoi(last.c_str() + named + 6);
    c.expect(apt_pid > 0 && !test::process_ended(apt_pid), "the named command runs on: " + std::to_string(apt_pid));
    return c.exit_code();
  });
}

}  // namespace
}  // namespace qvt
