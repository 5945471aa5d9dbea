/*
 * Recognises package manager commands and brings dpkg back to a consistent state after a stop. The
 * repair begins with an audit and ends there when nothing is found; otherwise it runs dpkg
 * --configure -a, audits again, and turns to apt-get install -f only when half-installed packages
 * remain and time is left. Both repair tools draw on one deadline, while each audit or query has a
 * limit of its own. A flag is up for the length of the repair, and the latest audit's findings are
 * shown if nothing helped.
 */
#include "core/process/package_command.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "core/base/program_stop.h"
#include "core/log/print.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

std::string lower_trimmed_word(const std::string& word) { return to_lower_ascii(trim(word, BLANKS_AND_LINE_ENDS)); }

// A leading sudo is dropped only when another word follows: {"sudo", "APT"} becomes {"apt"}, while
// {"sudo"} alone stays as it is.
std::vector<std::string> words_without_sudo(const std::vector<std::string>& command) {
  std::vector<std::string> words;
  for (const auto& w : command) words.push_back(lower_trimmed_word(w));
  if (words.size() > 1 && words.front() == "sudo") words.erase(words.begin());
  return words;
}

}  // namespace

bool _is_package_manager_command(const std::vector<std::string>& command) {
  auto words = words_without_sudo(command);
  if (words.empty()) return false;
  return words.front() == "apt-get" || words.front() == "apt" || words.front() == "dpkg";
}

// Searches the text instead of splitting it: a tool name counts at the start or after a space, and
// only with a space behind it. "sudo apt update" matches through " apt ".
bool _is_package_manager_command(const std::string& command) {
  const std::string text = lower_trimmed_word(command);
  for (const char* tool : {"apt", "apt-get", "dpkg"}) {
    const std::string word = std::string(tool) + " ";
    if (text.starts_with(word) || text.find(" " + word) != std::string::npos) return true;
  }
  return false;
}

bool _is_dpkg_install_command(const std::vector<std::string>& command) {
  auto words = words_without_sudo(command);
  if (words.empty() || words.front() != "dpkg") return false;
  // The check above guarantees a first word, so begin() + 1 is valid; for a lone "dpkg" the range
  // is empty and the result false.
  return std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return w == "-i" || w == "--install"; });
}

namespace {

std::atomic<bool> DPKG_REPAIR_RUNNING{false};

// Ties the flag to a scope, so every return from the repair lowers it. The flag is not a count, so
// only one of these may be alive at a time.
class DpkgRepairRunning {
 public:
  DpkgRepairRunning() { DPKG_REPAIR_RUNNING.store(true); }
  ~DpkgRepairRunning() { DPKG_REPAIR_RUNNING.store(false); }
  DpkgRepairRunning(const DpkgRepairRunning&) = delete;
  DpkgRepairRunning& operator=(const DpkgRepairRunning&) = delete;
};

std::string repair_limit_text(std::chrono::milliseconds limit) {
  // The floating-point seconds keep the fraction: 1500 ms is passed on as 1.5.
  return format_duration(std::chrono::duration<double>(limit).count());
}

ChildRun run_dpkg_repair_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                  std::function<bool()> poll = {}) {
  ChildStart request;
  request.argv = argv;
  // The child's standard input is the null device, so nobody could answer a debconf question.
  request.extra_env = {"DEBIAN_FRONTEND=noninteractive"};
  ChildLimits limits;
  // A timeout of zero means no limit to ChildProcess, so a used-up budget of 0 ms is raised to 1
  // ms; otherwise the tool would run unbounded.
  limits.timeout = std::max(limit, std::chrono::milliseconds(1));
  limits.cancelled = std::move(poll);
  return ChildProcess::run(request, limits);
}

// Packages dpkg left half-installed (cut off while unpacking): the status
// words are dpkg's own, the same in every language.
bool half_installed_packages_left(std::chrono::milliseconds limit) {
  // The doubled backslash leaves \n for dpkg-query to expand, which puts each package's status on
  // a line of its own.
  const ChildRun query = run_dpkg_repair_tool({"dpkg-query", "-W", "-f=${Status}\\n"}, limit);
  // A query that timed out or did not start counts as none left, which skips the apt-get step.
  if (!query.exited()) return false;
  std::istringstream lines(query.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("half-installed") != std::string::npos || line.find("reinstreq") != std::string::npos) return true;
  return false;
}

}  // namespace

bool dpkg_stop_repair_running() { return DPKG_REPAIR_RUNNING.load(); }

bool dpkg_audit_is_clean(std::chrono::milliseconds limit, std::string* findings) {
  const ChildRun audit = run_dpkg_repair_tool({"dpkg", "--audit"}, limit);
  // Exit code zero is not enough: the output must be blank too. An audit that timed out or did not
  // start is not clean either.
  const bool clean = audit.exited() && audit.exit_code == 0 && trim(audit.out).empty();
  if (findings) {
    *findings = trim(audit.out + "\n" + audit.err);
    // With both streams blank, the reason for a failed start or a time-out stands in as the
    // finding.
    if (findings->empty()) *findings = audit.error;
  }
  return clean;
}

DpkgAfterStop leave_dpkg_consistent_after_stop(const DpkgStopRepairSettings& settings) {
  if (dpkg_audit_is_clean(settings.audit_limit)) {
    gui_line("[STOP] Команда остановлена; dpkg в согласованном состоянии (dpkg --audit без замечаний)");
    return DpkgAfterStop::consistent;
  }
  DpkgRepairRunning running;
  // This clock measures only the shared deadline; the tools' own timeouts run on the steady clock,
  // because run_dpkg_repair_tool leaves limits.now empty.
  const ChildClock now = settings.clock ? settings.clock : ChildClock([] { return std::chrono::steady_clock::now(); });
  const auto deadline = now() + settings.repair_limit;
  // Computed afresh at each call and never negative. With a repair_limit of 60 s of which dpkg
  // --configure -a and the checks used 45 s, apt-get gets 15 s.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
  };
  // A further stop (a second Ctrl+C) cannot end the repair: cutting dpkg off
  // again would leave what the repair is finishing. It is told once.
  const unsigned stops_seen = program_stop_count();
  bool told = false;
  // Handed to both tools as their cancel poll; the constant false is what keeps them running.
  // `told` is captured by reference, so the copies share it and the message appears once over the
  // whole repair.
  auto watch_stops = [&]() {
    if (!told && program_stop_count() != stops_seen) {
      told = true;
      gui_warning("[STOP] Повторная остановка отложена: завершаем восстановление dpkg (иначе пакеты останутся "
                  "недоустановленными), не дольше " + repair_limit_text(left()));
    }
    return false;
  };

  gui_line("[STOP] Остановка прервала dpkg — завершаем начатое: dpkg --configure -a (не дольше " +
           repair_limit_text(settings.repair_limit) + ")...");
  // The two force options settle changed configuration files without a question: the default
  // action where there is one, otherwise the installed file is kept.
  const ChildRun configure =
      run_dpkg_repair_tool({"dpkg", "--configure", "-a", "--force-confdef", "--force-confold"}, left(), watch_stops);
  watch_stops();  // a stop between the last look and the end is told too
  // Only a tool that did not run to its end is logged here; a non-zero exit code is not. Either
  // way the audit below decides whether the repair worked.
  if (!configure.exited())
    log_warning("[STOP] dpkg --configure -a не завершился: " +
                (configure.error.empty() ? std::string("не запущен") : configure.error));
  std::string findings;
  if (dpkg_audit_is_clean(settings.audit_limit, &findings)) {
    gui_line("[OK] dpkg восстановлен после остановки: dpkg --configure -a выполнен, dpkg --audit без замечаний");
    return DpkgAfterStop::repaired;
  }

  // A package cut off while unpacking stays half-installed after
  // dpkg --configure -a: apt puts it in place again from its archive.
  if (left().count() > 0 && half_installed_packages_left(settings.audit_limit)) {
    gui_line("[STOP] dpkg --configure -a не исправил недораспакованный пакет — устанавливаем его заново: "
             "apt-get install -f -y (не дольше " + repair_limit_text(left()) + ")...");
    // apt-get passes the same configuration file options on to the dpkg it starts, and its timeout
    // is what the first tool and the checks left over.
    const ChildRun fix = run_dpkg_repair_tool({"apt-get", "install", "-f", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                   "Dpkg::Options::=--force-confold"},
                                  left(), watch_stops);
    watch_stops();
    if (!fix.exited())
      log_warning("[STOP] apt-get install -f не завершился: " +
                  (fix.error.empty() ? std::string("не запущен") : fix.error));
    if (dpkg_audit_is_clean(settings.audit_limit, &findings)) {
      gui_line("[OK] dpkg восстановлен после остановки: dpkg --configure -a и apt-get install -f выполнены, "
               "dpkg --audit без замечаний");
      return DpkgAfterStop::repaired;
    }
  }

  universal_print("[ERROR] dpkg остался в несогласованном состоянии после остановки. Выполните вручную: "
                  "dpkg --configure -a, затем apt-get install -f",
                  {"analysis", "ERROR", true});
  // Each audit overwrites `findings`, so these lines come from the latest one. Blank lines are
  // skipped without counting towards the limit of five.
  std::istringstream lines(findings);
  int shown = 0;
  for (std::string line; shown < 5 && std::getline(lines, line);) {
    if (trim(line).empty()) continue;
    log_error("   " + trim(line));
    ++shown;
  }
  return DpkgAfterStop::left_inconsistent;
}

}  // namespace qvt
