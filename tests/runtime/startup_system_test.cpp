// The real executables, copied into throwaway folders of the test machine
// (support/machine/machine.h), started as root or as the test user, with recording
// stand-ins for findmnt, wmctrl, sudo and pkexec in place of the system's.
#include "support/files/test_paths.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/platform/system_library.h"
#include "support/machine/machine.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::ChildChecks;

const std::string STARTUP_SYSTEM_BIN_DIR = qvt::test::test_bin_dir().string();
const std::string TEST_ONLY_BIN_DIR = qvt::test::test_only_bin_dir().string();
const char* const ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string read_file_startup_system(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains_startup_system(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies a built executable to `to` (parents made), mode 0755.
void install_copy(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "]";
  return s;
}

// A start of the program as root in its own folder, console mode, without
// the move into ~/Astra unless asked.
test::SubprocessResult run_root(const fs::path& exe, std::vector<std::string> args,
                                std::map<std::string, std::string> env = {}, bool skip_reloc = true) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::SubprocessOptions o;
  o.env = std::move(env);
  o.env.emplace("PATH", ROOT_PATH);
  if (skip_reloc) o.env.emplace("QVT_SKIP_HOME_RELOC", "1");
  // Console mode never needs a display.
  for (const char* name : {"QVT_LOG_TIMESTAMP", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT", "SUDO_USER", "DISPLAY"})
    if (!o.env.count(name)) o.unset_env.push_back(name);
  if (!skip_reloc) o.unset_env.push_back("QVT_SKIP_HOME_RELOC");
  o.timeout = std::chrono::seconds(60);
  return test::run_subprocess(argv, o);
}

// A recording stand-in in place of the system's `name`, answering by `body`
// (bash); it never reads standard input.
void stand_in(test::Machine& m, const std::string& name, const std::string& body) {
  test::FakeToolBehaviour b;
  b.read_stdin = false;
  b.extra_script = body;
  m.add_tool(name, b);
}

// Each recorded call of `tool`: its arguments joined by blanks, one per line.
std::string calls_of(test::Machine& m, const std::string& tool) {
  std::string text;
  for (const auto& call : m.tools().calls(tool)) {
    std::string line;
    for (const auto& a : call.args) line += (line.empty() ? "" : " ") + a;
    text += line + "\n";
  }
  return text;
}

// Prints what a failed check needs to be understood.
void dump_startup_run(const test::SubprocessResult& r) {
  std::fprintf(stderr, "--- exit %d%s\n--- out:\n%s\n--- err:\n%s\n", r.exit_code, r.timed_out ? " (timeout)" : "",
               r.out.c_str(), r.err.c_str());
}

TEST(StartupSystem, CheckSudoAndBuildsWithoutAKnownVariant) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine&) {
    ChildChecks c;
    fs::path exe = "/tmp/check/QVT-Morvane-Min";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", exe);
    auto check = run_root(exe, {"--check-sudo"}, {}, false);
    c.expect(check.exit_code == 0, "--check-sudo exits 0");
    // It ends after the configuration and the variant line, before any other step.
    c.expect(contains_startup_system(check.all(), "[VARIANT] Вариант при старте: variant_id=light, canonical_binary_name=QVT-Morvane-Min"),
             "--check-sudo still prints the variant line");
    c.expect(!fs::exists("/tmp/check/Log"), "--check-sudo creates no Log folder");
    c.expect(fs::exists(exe), "--check-sudo neither moves nor renames");

    install_copy(TEST_ONLY_BIN_DIR + "/qvt_test_no_marker", "/tmp/nomarker/QVT-Morvane");
    auto none = run_root("/tmp/nomarker/QVT-Morvane", {});
    c.expect(none.exit_code == 1, "no marker exits 1");
    c.expect(contains_startup_system(none.err,
                      "[FATAL] Не удалось определить вариант сборки: ни один модуль Code.build_variants.* не найден."),
             "no marker FATAL line");

    install_copy(TEST_ONLY_BIN_DIR + "/qvt_test_bad_marker", "/tmp/badmarker/QVT-Morvane");
    auto bad = run_root("/tmp/badmarker/QVT-Morvane", {});
    c.expect(bad.exit_code == 1, "unknown marker exits 1");
    c.expect(contains_startup_system(bad.all(), "[FATAL] Неизвестный вариант сборки QVT_UI_VARIANT='bogus'. Запуск невозможен."),
             "unknown marker FATAL line");
    c.expect(!fs::exists("/tmp/badmarker/Log") && !fs::exists("/tmp/nomarker/Log"), "refused builds log nothing");
    if (c.exit_code()) {
      dump_startup_run(check);
      dump_startup_run(none);
      dump_startup_run(bad);
    }
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

TEST(StartupSystem, RootStartWritesTheLogPair) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine&) {
    ChildChecks c;
    fs::path dir = "/tmp/root-start";
    fs::path exe = dir / "QVT-Morvane-Min";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", exe);
    fs::create_directories("/etc/apt/sources.list.d");
    std::ofstream("/etc/apt/sources.list.d/a.list") << "deb http://a.invalid/ x main\n";

    auto first = run_root(exe, {"--console"});
    c.expect(first.exit_code == 0, "root start exits 0");
    auto logs = files_in(dir / "Log");
    std::smatch m;
    std::string joined = join(logs);
    bool pair = std::regex_match(joined, m, std::regex(R"(\[analysis_(\d{8}_\d{6})\.log\]\[apt_raw_\1\.log\])"));
    c.expect(pair, "one log pair with one time stamp: " + joined);
    if (!pair) {
      dump_startup_run(first);
      return c.exit_code();
    }
    std::string ts = m[1];
    fs::path analysis = dir / "Log" / ("analysis_" + ts + ".log");
    fs::path raw = dir / "Log" / ("apt_raw_" + ts + ".log");
    std::string a = read_file_startup_system(analysis);
    c.expect(std::regex_search(a, std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] ANALYSIS лог-файл создан: )" +
                                             analysis.string() + "\n")),
             "analysis header line");
    c.expect(std::regex_search(a, std::regex(R"(\] \[INFO\] PID: \d+, UID: 0, Timestamp: )" + ts + "\n")),
             "PID line");
    c.expect(contains_startup_system(read_file_startup_system(raw), "[INFO] RAW лог-файл создан: " + raw.string()), "RAW header line");
    c.expect(contains_startup_system(a, "[VARIANT] ui_variant=light"), "variant logged");
    c.expect(contains_startup_system(a, "[INFO] Запускаем консольный режим"), "start-up hands over to the console pipeline");
    c.expect(fs::exists("/etc/apt/sources.list.d.orig/a.list"), "first-run snapshot taken");

    // A later process of the same run appends to the same pair.
    auto again = run_root(exe, {"--console"}, {{"QVT_LOG_TIMESTAMP", ts}});
    c.expect(again.exit_code == 0, "second start exits 0");
    c.expect(files_in(dir / "Log").size() == 2, "still one pair");
    std::string a2 = read_file_startup_system(analysis);
    size_t variants = 0;
    for (size_t p = a2.find("[VARIANT] ui_variant"); p != std::string::npos; p = a2.find("[VARIANT] ui_variant", p + 1))
      ++variants;
    c.expect(variants == 2, "appended to the same analysis file");
    c.expect(a2.find("ANALYSIS лог-файл создан") == a2.rfind("ANALYSIS лог-файл создан"), "header written once");

    // A malformed stamp is ignored: a new pair, nothing outside Log.
    auto bad = run_root(exe, {"--console"}, {{"QVT_LOG_TIMESTAMP", "../../x"}});
    c.expect(bad.exit_code == 0, "start with a malformed stamp exits 0");
    auto after = files_in(dir / "Log");
    c.expect(after.size() == 2 || after.size() == 4, "a new pair or (same second) the old one: " + join(after));
    for (const auto& f : after)
      c.expect(std::regex_match(f, std::regex(R"((analysis|apt_raw)_\d{8}_\d{6}\.log)")), "well-formed name " + f);
    c.expect(!fs::exists("/x.log") && !fs::exists(dir / "x.log"), "nothing written outside Log");

    // --log-file names the analysis file; the RAW file takes its stamp.
    auto named = run_root(exe, {"--console", "--log-file", "/tmp/other/analysis_20260101_120000.log"});
    c.expect(named.exit_code == 0, "--log-file start exits 0");
    c.expect(contains_startup_system(read_file_startup_system("/tmp/other/analysis_20260101_120000.log"), "ANALYSIS лог-файл создан"),
             "--log-file analysis file");
    c.expect(contains_startup_system(read_file_startup_system("/tmp/other/apt_raw_20260101_120000.log"), "RAW лог-файл создан"),
             "--log-file RAW file beside it");
    if (c.exit_code()) {
      dump_startup_run(first);
      dump_startup_run(again);
      dump_startup_run(bad);
      dump_startup_run(named);
    }
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// What the operator can plant in ~/Astra/Log before a root start through
// sudo: a link of the folder out of the home and the program's folder is not
// followed (nothing lands there, the lines stay in memory, one warning says
// why) while a link within the home is; fifos at the next log names are
// refused at once instead of holding the start until it is killed.
TEST(StartupSystem, PlantsInTheLogFolderNeitherCarryNorHoldTheLog) {
  QVT_REQUIRE_MACHINE();
  test::MachineOptions machine;
  machine.timeout = std::chrono::minutes(25);  // room for every start's own limit below
  auto r = test::run_on_machine([](test::Machine& m) {
    ChildChecks c;
    ::unsetenv("TZ");  // the stamps the program takes: local time as /etc/localtime says
    ::tzset();
    const fs::path log = m.log_dir();
    const fs::path roots_folder = "/root/logs";
    const fs::path users_folder = m.home() / "logs";
    auto as_user = [&](const fs::path& p) { return ::lchown(p.c_str(), m.user_uid(), m.user_gid()) == 0; };
    auto link_log_to = [&](const fs::path& target) {
      fs::create_directories(target);
      return c.expect(::symlink(target.c_str(), log.c_str()) == 0 && as_user(log), "Log planted as a link");
    };
    // A fifo at each name the program may pick from now until the limit below.
    auto plant_fifos = [&](const std::string& kind) {
      fs::create_directories(log);
      as_user(log);
      const std::time_t now = std::time(nullptr);
      for (std::time_t t = now - 5; t < now + 400; ++t) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        const fs::path fifo = log / (kind + "_" + stamp + ".log");
        if (!c.expect(::mkfifo(fifo.c_str(), 0644) == 0 && as_user(fifo), "fifo " + fifo.string())) return false;
      }
      return true;
    };
    struct Case {
      std::string name;
      std::function<bool()> plant;
      fs::path pair_in;      // where the log pair must be written; empty: nowhere
      std::string warning;   // the one warning the start prints
    };
    // The console shows a message without its level; a log file shows the level too.
    const std::string memory_only = "Журнал ведётся только в памяти: папка " + log.string() + " ";
    const std::string refused = "[DualStreamLogger] Ошибка запуска файлового логирования: " + log.string() + "/";
    const Case cases[] = {
        {"Log linked to a folder of root's", [&] { return link_log_to(roots_folder); }, {}, memory_only},
        {"Log linked within the home", [&] { return link_log_to(users_folder); }, users_folder, ""},
        {"fifos at the next analysis names", [&] { return plant_fifos("analysis"); }, {}, refused},
        {"fifos at the next RAW names", [&] { return plant_fifos("apt_raw"); }, {}, refused},
    };
    for (const auto& k : cases) {
      std::error_code ec;
      fs::remove_all(log, ec);
      fs::remove_all(roots_folder, ec);
      fs::remove_all(users_folder, ec);
      if (!k.plant()) break;
      test::SubprocessOptions o;
      // A console pass here takes seconds; only a start held at its log reaches this.
      o.timeout = std::chrono::minutes(5);
      o.merge_stderr = true;
      const auto run = m.run({"--console"}, o);
      const std::string& out = run.out;
      bool ok = c.expect(!run.timed_out, k.name + ": the start ends on its own");
      ok &= c.expect(contains_startup_system(out, "[INFO] Запускаем консольный режим"), k.name + ": start-up goes on");
      if (!k.warning.empty()) {
        const auto first = out.find(k.warning);
        ok &= c.expect(first != std::string::npos && out.find(k.warning, first + 1) == std::string::npos,
                       k.name + ": one warning: " + k.warning);
      }
      if (!k.pair_in.empty()) {
        const auto names = files_in(k.pair_in);
        ok &= c.expect(std::regex_match(join(names), std::regex(R"(\[analysis_(\d{8}_\d{6})\.log\]\[apt_raw_\1\.log\])")),
                       k.name + ": the pair written there: " + join(names));
      }
      ok &= c.expect(files_in(roots_folder).empty(), k.name + ": nothing in root's folder: " + join(files_in(roots_folder)));
      // Every fifo stays a fifo; a regular analysis file beside them tells why logging stays in memory.
      for (const auto& name : files_in(log)) {
        const auto type = fs::symlink_status(log / name, ec).type();
        ok &= c.expect(type == fs::file_type::fifo || type == fs::file_type::regular, k.name + ": " + name);
        if (type == fs::file_type::regular && name.rfind("analysis_", 0) == 0 && !k.warning.empty())
          ok &= c.expect(contains_startup_system(read_file_startup_system(log / name), "[WARNING] " + k.warning),
                         k.name + ": the warning in " + name);
      }
      if (!ok) dump_startup_run(run);
    }
    return c.exit_code();
  }, machine);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// A console pass started through sudo by the operator with `--log-file
// given`: it ends with 0 and the whole pass is logged in `analysis` (empty:
// a new pair in ~/Astra/Log, and nothing else there); `said`, when not empty,
// is printed once and logged as a warning; no bare English error is shown.
struct LogFileCase {
  std::string name;
  std::string given;
  fs::path analysis;
  std::string said;
};
void check_log_file_option(test::Machine& m, ChildChecks& c, const LogFileCase& k) {
  std::error_code ec;
  fs::remove_all(m.log_dir(), ec);
  test::SubprocessOptions o;
  o.timeout = std::chrono::minutes(10);  // a pass here takes seconds
  o.merge_stderr = true;
  const auto run = m.run({"--console", "--log-file", k.given}, o);
  bool ok = c.expect(run.exit_code == 0, k.name + ": exit " + std::to_string(run.exit_code));
  fs::path analysis = k.analysis;
  const auto names = files_in(m.log_dir());
  if (analysis.empty()) {
    std::smatch pair;
    const std::string listed = join(names);
    if (std::regex_match(listed, pair, std::regex(R"(\[(analysis_(\d{8}_\d{6})\.log)\]\[apt_raw_\2\.log\])")))
      analysis = m.log_dir() / pair[1].str();
    ok &= c.expect(!analysis.empty(), k.name + ": a pair in the Log folder: " + listed);
  } else {
    ok &= c.expect(names.empty(), k.name + ": nothing in the Log folder: " + join(names));
  }
  const std::string logged = analysis.empty() ? "" : read_file_startup_system(analysis);
  for (const char* line : {"[INFO] Запускаем консольный режим", "Консольный режим завершён"})
    ok &= c.expect(contains_startup_system(logged, line), k.name + ": logged: " + line);
  if (!k.said.empty()) {
    const auto first = run.out.find(k.said);
    ok &= c.expect(first != std::string::npos && run.out.find(k.said, first + 1) == std::string::npos,
                   k.name + ": said once: " + k.said);
    ok &= c.expect(contains_startup_system(logged, "[WARNING] " + k.said), k.name + ": the message logged");
  }
  for (const char* english : {"Permission denied", "Is a directory", "Not a directory"})
    ok &= c.expect(!contains_startup_system(run.out, english), k.name + ": no bare " + english);
  if (!ok) {
    dump_startup_run(run);
    std::fprintf(stderr, "--- %s:\n%s\n", analysis.c_str(), logged.c_str());
  }
}

// The protection of /proc/sys/fs/protected_regular: 0 off, 1 in sticky
// world-writable folders, 2 also in group-writable ones; -1 unreadable.
int protected_regular() {
  std::ifstream in("/proc/sys/fs/protected_regular");
  int value = -1;
  return in >> value ? value : -1;
}

// A file in /tmp (sticky, world-writable): the start creates it and hands it
// to the operator, and the kernel's protected_regular then refuses root a
// create-open of it. It receives the whole pass, its RAW file beside it.
TEST(StartupSystem, LogFileOptionInTmpReceivesTheOperatorsPass) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine& m) {
    ChildChecks c;
    const fs::path given = "/tmp/qvt_20260101_120000.log";
    check_log_file_option(m, c, {"a file in /tmp", given.string(), given, ""});
    struct stat st {};
    c.expect(::stat("/tmp/apt_raw_20260101_120000.log", &st) == 0 && st.st_uid == m.user_uid(),
             "the RAW file beside it, the operator's");
    c.expect(::stat(given.c_str(), &st) == 0 && st.st_uid == m.user_uid(), "the file is the operator's");
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
  if (protected_regular() == 0)
    GTEST_SKIP() << "fs.protected_regular is 0 on this host: the kernel refused root nothing in /tmp";
}

// A path that cannot be a log file (a folder; a name below a file) is named
// in one message, and the pass is logged where it would be without it.
TEST(StartupSystem, LogFileOptionThatCannotBeAFileIsNamed) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine& m) {
    ChildChecks c;
    fs::create_directories("/tmp/logs");
    std::ofstream("/tmp/plain") << "not a folder\n";
    const std::string instead = "; журнал ведётся в " + m.log_dir().string() + "/analysis_";
    const LogFileCase cases[] = {
        {"a folder", "/tmp/logs", {}, "Файл журнала /tmp/logs недоступен: это папка" + instead},
        {"below a file", "/tmp/plain/qvt.log", {},
         "Файл журнала /tmp/plain/qvt.log недоступен: путь проходит через файл, а не папку" + instead},
    };
    for (const auto& k : cases) check_log_file_option(m, c, k);
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// Covers /sys with a block-device tree: sda fixed (partition sda1), sdb a
// stick (partition sdb1).
bool fake_sysfs(ChildChecks& c) {
  if (::mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755") != 0) {
    c.expect(false, "mount tmpfs on /sys");
    return false;
  }
  for (auto [disk, removable] : {std::pair{"sda", "0"}, std::pair{"sdb", "1"}}) {
    fs::path d = fs::path("/sys/devices/pci0") / disk;
    fs::create_directories(d / (std::string(disk) + "1"));
    std::ofstream(d / "removable") << removable << "\n";
    std::ofstream(d / (std::string(disk) + "1") / "partition") << "1\n";
    fs::create_directories("/sys/block");
    fs::create_directories("/sys/class/block");
    fs::create_directory_symlink(d, fs::path("/sys/block") / disk);
    fs::create_directory_symlink(d, fs::path("/sys/class/block") / disk);
    fs::create_directory_symlink(d / (std::string(disk) + "1"), fs::path("/sys/class/block") / (std::string(disk) + "1"));
  }
  return true;
}

TEST(StartupSystem, RelocationIntoAstraMovesOrCopies) {
  QVT_REQUIRE_MACHINE();
  test::MachineOptions so;
  auto r = test::run_on_machine(
      [](test::Machine& m) {
        ChildChecks c;
        if (!fake_sysfs(c)) return c.exit_code();
        const fs::path home = std::string("/home/") + test::TEST_USER;
        const fs::path target = home / "Astra/QVT-Morvane-Min";

        struct Case {
          std::string name;
          fs::path start;
          std::string device;
          bool original_stays;
          std::string line;
        } cases[] = {
            {"fixed disk", home / "Downloads/QVT-Morvane-Min-1-8", "/dev/sda1\n", false,
             "[RELOC] Бинарник перенесён в " + target.string()},
            {"removable medium", home / "usb/QVT-Morvane-Min", "/dev/sdb1\n", true,
             "[RELOC] Бинарник установлен в " + target.string() + " (копия со съёмного)"},
            {"other file system", "/dev/shm/QVT-Morvane-Min", "/dev/sda1\n", false,
             "[RELOC] Бинарник установлен в " + target.string() + " (копия (разные ФС))"},
        };
        for (const auto& k : cases) {
          std::error_code ec;
          fs::remove_all(home / "Astra", ec);
          stand_in(m, "findmnt", "printf '" + k.device.substr(0, k.device.size() - 1) + "\\n'\n");
          install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", k.start);
          auto run = run_root(k.start, {"--console"}, {{"SUDO_USER", test::TEST_USER}},
                              false);
          c.expect(run.exit_code == 0, k.name + ": exits 0");
          c.expect(contains_startup_system(run.all(), k.line), k.name + ": " + k.line);
          c.expect(contains_startup_system(run.all(), "[INFO] Перезапуск: " + target.string() + " --console"), k.name + ": re-executed");
          c.expect(fs::exists(k.start) == k.original_stays, k.name + ": original " + (k.original_stays ? "stays" : "gone"));
          struct stat st{};
          c.expect(::stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) == 0755, k.name + ": target 0755");
          c.expect(st.st_uid != 0, k.name + ": target handed to the real user");
          c.expect(fs::is_directory(home / "Astra/Log"), k.name + ": the re-executed program logs beside the target");
          // Beside the two, only the Kelmora folder that the console pass's offline-kit lookup makes.
          auto left = files_in(home / "Astra");
          std::erase(left, "Kelmora");
          c.expect(left.size() == 2, k.name + ": no temporary file left: " + join(files_in(home / "Astra")));
          if (c.exit_code()) dump_startup_run(run);
          fs::remove(k.start, ec);
        }
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// A real user made without a home folder (useradd -M): the start makes no
// home for them, says which folder is missing and runs where it lies.
TEST(StartupSystem, UserWithoutHomeKeepsTheProgramWhereItLies) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine&) {
    ChildChecks c;
    const std::string user = "qvtnohome";
    const fs::path home = "/home/" + user;
    auto added = test::run_subprocess({"/usr/sbin/useradd", "-M", "-s", "/bin/bash", user});
    if (!c.expect(added.ok() && !fs::exists(home), "useradd -M: " + added.all())) return c.exit_code();
    const fs::path exe = "/tmp/nohome/QVT-Morvane-Min";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", exe);

    auto run = run_root(exe, {"--console"}, {{"SUDO_USER", user}}, false);
    c.expect(run.exit_code == 0, "exits 0");
    c.expect(contains_startup_system(run.all(), "[WARNING] Домашний каталог " + home.string() +
                                     " не существует: перенос в ~/Astra пропущен, программа работает из /tmp/nohome"),
             "the warning names the missing folder");
    c.expect(!fs::exists(home), "no home folder made");
    c.expect(!contains_startup_system(run.all(), "[RELOC]"), "nothing moved");
    c.expect(fs::exists(exe), "the program stays where it lies");
    c.expect(fs::is_directory("/tmp/nohome/Log"), "it logs beside itself");
    c.expect(contains_startup_system(run.all(), "[INFO] Запускаем консольный режим"), "the start goes on");
    if (c.exit_code()) dump_startup_run(run);
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// A /var/tmp that cannot take the embedded resources (full, or not writable
// for the user who starts): the start ends at once with one message naming the
// folder and the cause, instead of running on an empty catalog.
TEST(StartupSystem, ResourcesThatCannotBeUnpackedEndTheStart) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine&) {
    ChildChecks c;
    const fs::path exe = "/tmp/res/QVT-Morvane-Min";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", exe);
    struct Case {
      std::string what;
      std::string mount_options;
      bool as_user;
      std::string cause;
    } cases[] = {
        {"a full /var/tmp of 64 KiB", "size=64k,mode=1777", false, "нет места на диске"},
        {"a /var/tmp the user cannot write", "mode=0755", true, "нет прав на запись"},
    };
    for (const auto& k : cases) {
      std::error_code ec;
      fs::remove_all("/tmp/res/Log", ec);
      if (!c.expect(::mount("tmpfs", "/var/tmp", "tmpfs", 0, k.mount_options.c_str()) == 0, k.what + ": mounted"))
        break;
      if (!k.as_user) {
        // Filled to the last byte.
        std::ofstream filler("/var/tmp/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
      }
      test::SubprocessResult run;
      if (k.as_user) {
        test::SubprocessOptions o;
        o.env = {{"PATH", ROOT_PATH}, {"QVT_SKIP_HOME_RELOC", "1"}};
        o.unset_env = {"QVT_LOG_TIMESTAMP", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT", "SUDO_USER", "DISPLAY"};
        run = test::run_subprocess({"/usr/sbin/runuser", "-u", test::TEST_USER, "--", exe.string(), "--console"}, o);
      } else {
        run = run_root(exe, {"--console"});
      }
      const std::string line =
          "[FATAL] Не удалось распаковать ресурсы программы в /var/tmp: " + k.cause + ". Запуск невозможен.";
      c.expect(run.exit_code == 1, k.what + ": exits 1");
      c.expect(contains_startup_system(run.err, line), k.what + ": " + line);
      c.expect(run.all().find("распаковать") == run.all().rfind("распаковать") && !contains_startup_system(run.all(), "Ресурсы:"),
               k.what + ": one message");
      c.expect(!contains_startup_system(run.all(), "Установлена актуальная версия") && !contains_startup_system(run.all(), "консольный режим") &&
                   !contains_startup_system(run.all(), "версию Astra"),
               k.what + ": nothing runs on an empty catalog");
      c.expect(!fs::exists("/tmp/res/Log"), k.what + ": no log folder");
      if (c.exit_code()) dump_startup_run(run);
      ::umount("/var/tmp");
    }
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

TEST(StartupSystem, CanonicalRenameAndReexecGuard) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine&) {
    ChildChecks c;
    const fs::path dir = "/tmp/rename";
    const fs::path start = dir / "QVT-Morvane-Min-1-8";
    const fs::path canonical = dir / "QVT-Morvane-Min";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", start);
    std::ofstream(canonical) << "an older file under the canonical name\n";

    auto renamed = run_root(start, {"--console"});
    c.expect(renamed.exit_code == 0, "rename: exits 0");
    c.expect(contains_startup_system(renamed.all(), "Удален существующий файл QVT-Morvane-Min"), "rename: the old file removed");
    c.expect(contains_startup_system(renamed.all(), "[INFO] Переименование QVT-Morvane-Min-1-8 -> QVT-Morvane-Min"), "rename: logged");
    c.expect(contains_startup_system(renamed.all(), "[INFO] Перезапуск: " + canonical.string() + " --console"), "rename: re-executed");
    c.expect(!fs::exists(start), "rename: the old name is gone");
    c.expect(fs::file_size(canonical) == fs::file_size(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min"), "rename: the program took the name");
    if (c.exit_code()) dump_startup_run(renamed);

    // A chain of re-executions that has reached its limit renames nothing and
    // goes on under the current name.
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", start);
    auto guarded = run_root(start, {"--console"}, {{"QVT_REEXEC_COUNT", "3"}});
    c.expect(guarded.exit_code == 0, "guard: exits 0");
    c.expect(contains_startup_system(guarded.all(), "Слишком много перезапусков подряд"), "guard: says why");
    c.expect(!contains_startup_system(guarded.all(), "Перезапуск:"), "guard: no re-execution");
    c.expect(fs::exists(start), "guard: the name stays");
    c.expect(contains_startup_system(guarded.all(), "[INFO] Запускаем консольный режим"), "guard: ran to the run mode");
    if (c.exit_code()) dump_startup_run(guarded);
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

TEST(StartupSystem, SecondRootStartRaisesTheRunningInstance) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine& m) {
    ChildChecks c;
    stand_in(m, "wmctrl", "[ \"$1\" = -l ] && echo '0x0420 0 host QVT-Morvane V5.5.400 [Auto]'\nexit 0\n");
    fs::path exe = "/tmp/second/QVT-Morvane-Min";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", exe);

    // Alone: nothing of its own counts as another instance.
    auto alone = run_root(exe, {"--console"});
    c.expect(alone.exit_code == 0, "alone: exits 0");
    c.expect(m.tools().calls("wmctrl").empty(), "alone: no window raised");
    c.expect(contains_startup_system(read_file_startup_system(exe.parent_path() / "Log" / files_in(exe.parent_path() / "Log").front()),
                      "[INFO] Запускаем консольный режим"),
             "alone: ran to the run mode");

    // A running root process named QVT-Morvane-Auto (the kernel keeps 15
    // characters) that holds the variant's lock, as a running instance does.
    install_copy("/bin/sleep", "/tmp/other/QVT-Morvane-Auto");
    int locked[2];
    if (!c.expect(::pipe(locked) == 0, "pipe")) return c.exit_code();
    pid_t holder = ::fork();
    if (holder == 0) {
      ::close(locked[0]);
      int fd = ::open("/run/lock/QVT-Morvane-Min.lock", O_RDONLY | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(126);
      ::close(locked[1]);  // the lock is held: the parent may go on
      ::execl("/tmp/other/QVT-Morvane-Auto", "QVT-Morvane-Auto", "60", nullptr);
      ::_exit(127);
    }
    ::close(locked[1]);
    char byte;
    while (::read(locked[0], &byte, 1) < 0 && errno == EINTR) {}
    ::close(locked[0]);
    c.expect(test::wait_for_exec(holder, "QVT-Morvane-Auto"), "the holder runs under the program's name");
    fs::remove_all(exe.parent_path() / "Log");
    auto second = run_root(exe, {"--console"});
    c.expect(second.exit_code == 0, "second: exits 0");
    const std::string calls = calls_of(m, "wmctrl");
    // The list comes first; the raise follows unless the 1 s limit cut the list short.
    c.expect(calls == "-l\n-i -a 0x0420\n" || calls == "-l\n", "second: wmctrl -l then -i -a <id>: " + calls);
    c.expect(contains_startup_system(second.all(), "[INFO] Завершаем новый процесс..."), "second: ends itself");
    c.expect(!fs::exists(exe.parent_path() / "Log"), "second: ended before logging");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (c.exit_code()) {
      dump_startup_run(alone);
      dump_startup_run(second);
    }
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// --help and a mistyped option end the start before any step, as root and as
// a user: no move into ~/Astra, no rename, no elevation, no log folder;
// nothing but the usage text.
TEST(StartupSystem, HelpAndUnknownOptionEndBeforeAnyStep) {
  QVT_REQUIRE_MACHINE();
  test::MachineOptions so;
  so.executable.clear();  // nothing in ~/Astra yet
  auto r = test::run_on_machine(
      [](test::Machine& m) {
        ChildChecks c;
        const fs::path home = std::string("/home/") + test::TEST_USER;
        for (const char* tool : {"sudo", "pkexec", "findmnt"}) stand_in(m, tool, "exit 1\n");
        struct Case {
          std::string name;
          bool as_user;
          std::vector<std::string> args;
          int exit_code;
          std::string problem;  // empty: --help
        } cases[] = {
            {"root --help", false, {"--help"}, 0, ""},
            {"root unknown", false, {"--console", "--bogus"}, 2, "Неизвестный параметр: --bogus"},
            {"user --help", true, {"--console", "--help"}, 0, ""},
            {"user stray", true, {"lite"}, 2, "Лишний аргумент: lite"},
        };
        for (const auto& k : cases) {
          std::error_code ec;
          m.tools().clear_calls();
          const fs::path start = home / "Downloads/QVT-Morvane-Min-1-8";
          install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", start);
          fs::permissions(start.parent_path(), fs::perms(0777));
          std::vector<std::string> argv{start.string()};
          if (k.as_user)
            argv = {"/usr/bin/setpriv", "--reuid", test::TEST_USER, "--regid", test::TEST_USER, "--init-groups",
                    start.string()};
          argv.insert(argv.end(), k.args.begin(), k.args.end());
          test::SubprocessOptions o;
          o.env = {{"PATH", ROOT_PATH}, {"HOME", k.as_user ? home.string() : "/root"}};
          if (!k.as_user) o.env["SUDO_USER"] = test::TEST_USER;
          o.unset_env = {"QVT_SKIP_HOME_RELOC", "QVT_LOG_TIMESTAMP", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT", "DISPLAY"};
          o.timeout = std::chrono::seconds(60);
          auto run = test::run_subprocess(argv, o);
          const std::string usage = "Использование: QVT-Morvane-Min-1-8 [параметры]\n";
          c.expect(run.exit_code == k.exit_code, k.name + ": exit " + std::to_string(run.exit_code));
          if (k.problem.empty()) {
            c.expect(run.out.rfind(usage, 0) == 0, k.name + ": usage on standard output");
            c.expect(run.err.empty(), k.name + ": nothing on standard error");
          } else {
            c.expect(run.err.rfind(k.problem + "\n\n" + usage, 0) == 0, k.name + ": the fault, then the usage");
            c.expect(run.out.empty(), k.name + ": nothing on standard output");
          }
          c.expect(fs::exists(start) && !fs::exists(start.parent_path() / "QVT-Morvane-Min"),
                   k.name + ": neither moved nor renamed");
          c.expect(!fs::exists(home / "Astra") && !fs::exists("/root/Astra"), k.name + ": nothing in ~/Astra");
          c.expect(!fs::exists(start.parent_path() / "Log"), k.name + ": no log folder");
          for (const char* tool : {"sudo", "pkexec", "findmnt"})
            c.expect(m.tools().calls(tool).empty(), k.name + ": " + tool + " not started: " + calls_of(m, tool));
          if (c.exit_code()) dump_startup_run(run);
          fs::remove_all(start.parent_path(), ec);
          fs::remove_all(home / "Astra", ec);
          fs::remove_all("/root/Astra", ec);
        }
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// Six starts released at the same moment: exactly one runs, the other five
// find the lock held, raise the running window and exit 0. The one that runs
// is held at its log file (a FIFO nobody reads yet) until the five are done,
// so it is still running while every other start makes its check.
TEST(StartupSystem, SimultaneousStartsLeaveExactlyOneRunning) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine& m) {
    ChildChecks c;
    constexpr int STARTS = 6;
    stand_in(m, "wmctrl", "[ \"$1\" = -l ] && echo '0x0420 0 host QVT-Morvane V5.5.400 [Min]'\nexit 0\n");
    const fs::path dir = "/tmp/six";
    const fs::path exe = dir / "QVT-Morvane-Min";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane-Min", exe);
    const fs::path log = "/tmp/hold/analysis_20260101_120000.log";
    fs::create_directories(log.parent_path());
    if (!c.expect(::mkfifo(log.c_str(), 0644) == 0, "mkfifo")) return c.exit_code();

    int gate[2];
    if (!c.expect(::pipe(gate) == 0, "pipe")) return c.exit_code();
    std::vector<pid_t> pids;
    for (int i = 0; i < STARTS; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        const std::string out = "/tmp/six-" + std::to_string(i) + ".out";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("PATH", ROOT_PATH, 1);
        ::setenv("QVT_SKIP_HOME_RELOC", "1", 1);
        for (const char* name : {"QVT_LOG_TIMESTAMP", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT", "SUDO_USER", "DISPLAY"})
          ::unsetenv(name);
        char byte;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {}  // all go when the gate closes
        ::execl(exe.c_str(), exe.c_str(), "--console", "--log-file", log.c_str(), nullptr);
        ::_exit(127);
      }
      pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    // Five end on their own; the sixth cannot, it waits for a reader of its log.
    std::map<pid_t, int> ended;
    while (ended.size() < STARTS - 1) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, 0);
      if (pid < 0) break;
      if (std::find(pids.begin(), pids.end(), pid) != pids.end())
        ended[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t runner = 0;
    for (pid_t pid : pids)
      if (!ended.count(pid)) runner = pid;
    // Each of the five found the running one in the process list, turned to
    // its window and ended. (wmctrl is not counted: under load the program's
    // 1 s limit for it may cut a stand-in short, which is no fault.)
    int gave_way = 0;
    for (int i = 0; i < STARTS; ++i) {
      if (pids[i] == runner) continue;
      const std::string out = read_file_startup_system("/tmp/six-" + std::to_string(i) + ".out");
      c.expect(ended[pids[i]] == 0, "start " + std::to_string(i) + " exits 0");
      std::smatch listed;
      const bool named_runner =
          std::regex_search(out, listed, std::regex(R"(Обнаружены запущенные процессы \(PIDs: ([0-9, ]+)\))")) &&
          std::regex_search(listed[1].str(), std::regex("(^|, )" + std::to_string(runner) + "(,|$)"));
      const bool ok = named_runner && contains_startup_system(out, "[INFO] Завершаем новый процесс...");
      gave_way += ok;
      if (!ok) std::fprintf(stderr, "--- start %d (runner %d):\n%s\n", i, runner, out.c_str());
    }
    c.expect(gave_way == STARTS - 1, "five starts gave way to the running one: " + std::to_string(gave_way));

    // The one left is still running, held at its log; a reader lets it go on.
    int status = -1;
    const bool alive = runner != 0 && ::waitpid(runner, &status, WNOHANG) == 0;
    c.expect(alive, "exactly one start runs");
    int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) ::fcntl(reader, F_SETPIPE_SZ, 4 << 20);
    if (alive) {
      ::waitpid(runner, &status, 0);
      c.expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the running start ends with 0");
    }
    std::string analysis;
    char buf[65536];
    ssize_t n;
    while (reader >= 0 && (n = ::read(reader, buf, sizeof buf)) > 0) analysis.append(buf, static_cast<size_t>(n));
    if (reader >= 0) ::close(reader);
    c.expect(contains_startup_system(analysis, "[INFO] Запускаем консольный режим"), "the running start got to its run mode");
    c.expect(!contains_startup_system(analysis, "Завершаем новый процесс"), "the running start did not give way");
    if (c.exit_code()) std::fprintf(stderr, "--- runner's log:\n%s\n", analysis.c_str());
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

struct ExitMaps {
  int exit_code = -1;
  std::string maps;  // /proc/<pid>/maps at the exit stop
};

// Runs `argv` traced with `env` added, output into `output`, and reads its memory
// map just before it ends: at the exit stop the process still holds every
// mapping, so the libraries it ever loaded are all there.
ExitMaps maps_at_exit(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const fs::path& output) {
  ExitMaps out;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || null_fd < 0) ::_exit(126);
    ::dup2(null_fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // The first stop follows the exec.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return out;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (::waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) {
      out.exit_code = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) {
      out.exit_code = 128 + WTERMSIG(status);
      break;
    }
    int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_EXIT) out.maps = read_file_startup_system("/proc/" + std::to_string(pid) + "/maps");
    // Stops of the tracer's own making carry no signal to pass on.
    if (event != 0 || signal == SIGTRAP) signal = 0;
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  return out;
}

// The paths of the files mapped, one per line, without repeats.
std::set<std::string> mapped_files(const std::string& maps) {
  std::set<std::string> files;
  std::istringstream in(maps);
  for (std::string line; std::getline(in, line);) {
    size_t slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

// The window program started for the console: the Tcl interpreter is up (the
// toolkit is loaded), but neither Tk nor X11 is mapped, even with a display
// named; --check-sudo maps neither Tcl nor Tk, nor OpenSSL nor libcurl. The
// libraries come from the system folders even when LD_LIBRARY_PATH offers
// others of the same name.
TEST(StartupSystem, ConsoleStartMapsNoWindowLibraries) {
  QVT_REQUIRE_MACHINE();
  auto r = test::run_on_machine([](test::Machine&) {
    ChildChecks c;
    const fs::path dir = "/tmp/console-maps";
    const fs::path exe = dir / "QVT-Morvane";
    install_copy(STARTUP_SYSTEM_BIN_DIR + "/QVT-Morvane", exe);
    // Real libraries under the Tcl/Tk sonames, lacking their functions: loaded,
    // they would fail the start.
    const fs::path decoys = "/tmp/decoy-libs";
    fs::create_directories(decoys);
    const std::string libz = system_library_path("libz.so.1");
    c.expect(!libz.empty(), "libz found for the decoys");
    for (const char* soname : {"libtcl8.6.so", "libtk8.6.so"})
      fs::copy_file(libz, decoys / soname, fs::copy_options::overwrite_existing);
    const std::map<std::string, std::string> env{
        {"QVT_SKIP_HOME_RELOC", "1"}, {"DISPLAY", ":87"}, {"LD_LIBRARY_PATH", decoys.string()}};
    for (const char* name : {"QVT_LOG_TIMESTAMP", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT", "SUDO_USER"})
      ::unsetenv(name);

    auto console = maps_at_exit({exe.string(), "--console"}, env, dir / "console.out");
    c.expect(console.exit_code == 0, "console start exits 0");
    c.expect(!console.maps.empty(), "console start: maps read at its exit");
    bool tcl = false;
    for (const auto& file : mapped_files(console.maps)) {
      const std::string name = fs::path(file).filename().string();
      if (name == "libtcl8.6.so")
        tcl = file.rfind("/usr/lib/", 0) == 0 || file.rfind("/lib/", 0) == 0;
      c.expect(name.rfind("libtk", 0) != 0 && name.rfind("libX", 0) != 0 && name.rfind("libxcb", 0) != 0,
               "console start maps no Tk or X11 library: " + file);
      c.expect(file.rfind(decoys.string(), 0) != 0, "nothing from LD_LIBRARY_PATH's decoys: " + file);
    }
    c.expect(tcl, "console start maps Debian's libtcl8.6 from a system folder");

    auto check = maps_at_exit({exe.string(), "--check-sudo"}, env, dir / "check.out");
    c.expect(check.exit_code == 0, "--check-sudo exits 0");
    c.expect(!check.maps.empty(), "--check-sudo: maps read at its exit");
    for (const auto& file : mapped_files(check.maps)) {
      const std::string name = fs::path(file).filename().string();
      c.expect(name.rfind("libtcl", 0) != 0 && name.rfind("libtk", 0) != 0 && name.rfind("libX", 0) != 0 &&
                   name.rfind("libcrypto", 0) != 0 && name.rfind("libssl", 0) != 0 && name.rfind("libcurl", 0) != 0,
               "--check-sudo maps no Tcl, Tk, X11, OpenSSL or curl library: " + file);
    }
    if (c.exit_code()) {
      std::fprintf(stderr, "--- console:\n%s\n%s\n--- check-sudo:\n%s\n%s\n", read_file_startup_system(dir / "console.out").c_str(),
                   console.maps.c_str(), read_file_startup_system(dir / "check.out").c_str(), check.maps.c_str());
    }
    return c.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
