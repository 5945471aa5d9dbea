/*
 * Installs and removes the packages a catalog record names by running apt and dpkg, and lets the
 * record's status test have the last word on success. The public install and uninstall hand their
 * step functions to run_in_frame; the steps set the transient tag, turn the record's fields into a
 * package list and refuse the whole list on one bad name, before any name reaches a command line.
 * The check before a reinstall only simulates, so it can run while the packages are still in
 * place. Time limits and the settling wait come from settings_.
 */
#include "handlers/system/apt_package_handler.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "handlers/wine/wine_processes.h"
#include "core/text/package_name.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace qvt {

namespace {

// dpkg must never stop to ask about a changed configuration file.
const std::vector<std::string> APT_CONFFILE_OPTS = {"-o", "Dpkg::Options::=--force-confdef", "-o",
                                                    "Dpkg::Options::=--force-confold"};
// The same two choices as dpkg itself takes them; apt needs them wrapped in Dpkg::Options. confdef
// takes the package's default action where there is one, confold otherwise keeps the installed
// file.
const std::vector<std::string> DPKG_CONFFILE_OPTS = {"--force-confdef", "--force-confold"};

// The names go last, after every option: {"apt", "install", "-y"} with {"vim"} ends in "vim". An
// empty list gives a command without names, as the repair run needs.
std::vector<std::string> apt_command(std::vector<std::string> head, const std::vector<std::string>& packages) {
  head.insert(head.end(), APT_KEEP_DOWNLOADED_PACKAGES_OPT.begin(), APT_KEEP_DOWNLOADED_PACKAGES_OPT.end());
  head.insert(head.end(), APT_CONFFILE_OPTS.begin(), APT_CONFFILE_OPTS.end());
  head.insert(head.end(), packages.begin(), packages.end());
  return head;
}

// A value that counts as "not given": absent, null, an empty text or list.
bool is_blank(const Json& value) {
  // A number or false counts as given, and so does a text of blanks only; package_list_from keeps
  // such a text as one piece for the name check.
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
         (value.is_array() && value.empty());
}

// dump() would put quotes around a text, so texts are taken out directly; a number 7 becomes "7".
std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The first name apt or dpkg would not take as a package; empty when all pass.
std::optional<std::string> first_unsafe_name(const std::vector<std::string>& packages) {
  for (const auto& name : packages)
    if (!is_valid_package_name(name)) return name;
  return std::nullopt;
}

// The record's name for the log lines; "Unknown" when it gives no text.
std::string apt_component_name(const std::string& component_id) {
  const Json name = get_component_field(component_id, "name", "Unknown");
  return name.is_string() ? name.get<std::string>() : "Unknown";
}

// A package name without its architecture ("libfoo:i386" -> "libfoo").
std::string bare_package(const std::string& name) { return name.substr(0, name.find(':')); }

// apt's last error line ("E: ..."), else its last line of output; empty when it said nothing.
std::string apt_error_line(const ChildRun& run) {
  // Output is read before errors, so without an "E:" line the last line of stderr wins over
  // stdout. An "E:" line is kept even when a "W:" line follows it.
  std::string last_error, last_line;
  for (const std::string* text : {&run.out, &run.err}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      line = trim(line);
      if (line.empty()) continue;
      last_line = line;
      if (line.starts_with("E:")) last_error = line;
    }
  }
  return last_error.empty() ? last_line : last_error;
}

}  // namespace

// Items of a list are not split: "a b" as text gives two names, ["a b"] gives one. A null would
// become the name "null", so callers test is_blank first.
std::vector<std::string> package_list_from(const Json& value) {
  std::vector<std::string> packages;
  if (value.is_array()) {
    for (const auto& item : value) packages.push_back(text_form(item));
    return packages;
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    packages = split_words(text);
    if (packages.empty()) packages.push_back(text);
    return packages;
  }
  packages.push_back(text_form(value));
  return packages;
}

AptPackageHandler::AptPackageHandler(HandlerOptions options, AptPackageSettings settings)
    : ComponentHandler(std::move(options)), settings_(std::move(settings)) {}

void AptPackageHandler::settle(std::chrono::milliseconds wait) const {
  // Calling an empty std::function throws, hence the test.
  if (settings_.sleep)
    settings_.sleep(wait);
  else
    std::this_thread::sleep_for(wait);
}

bool AptPackageHandler::check_status(const std::string& component_id, const Json&) {
  try {
    // The test goes by the id alone and ignores the passed config. An exception is logged and read
    // as "not installed", so the steps get a plain yes or no.
    return check_component_status(component_id);
  } catch (const std::exception& e) {
    log_error("Ошибка проверки статуса " + component_id + ": " + e.what());
    return false;
  }
}

bool AptPackageHandler::install(const std::string& component_id, const Json& config) {
  return run_in_frame("AptPackageHandler", "install", component_id, nullptr,
                      [&] { return install_steps(component_id, config); });
}

std::optional<bool> AptPackageHandler::install_steps(const std::string& component_id, const Json& config) {
  _update_status(component_id, ComponentTag::installing);
  const Json command_name = get_component_field(component_id, "command_name");
  if (is_blank(command_name)) return failed_step("Не указано command_name для компонента " + component_id);
  const std::string name = apt_component_name(component_id);

  log_info("Установка APT пакета: " + name);
  _update_progress("Установка " + name, 0, 0, "Подготовка к установке " + component_id);
  _update_progress("Установка " + name, 50, 0, "Установка через apt...");

  const auto packages = package_list_from(command_name);
  if (auto bad = first_unsafe_name(packages))
    return failed_step("Недопустимое имя пакета в command_name компонента " + component_id + ": " + *bad);

  // dpkg busy with another run past the lock wait, or a stop: the component
  // ends here, and no later command waits for the same run again.
  auto ended_early = [&]() -> std::optional<std::string> {
    // Busy is asked before cancelled, so when both hold the message names the busy dpkg.
    if (package_manager_busy()) return "Установка пакета " + name + " не выполнена: dpkg занят другим процессом";
    if (get_cancel_operation()) return "Установка пакета " + name + " прервана пользователем, пакет не установлен";
    return std::nullopt;
  };

  RunCommandOptions repair;
  repair.process_type = "install";
  log_info("Проверка состояния dpkg перед установкой...");
  // Without package names this only mends broken dependencies. When it succeeds, the dpkg fallback
  // below is skipped.
  if (_run_process(apt_command({"apt", "--fix-broken", "install", "-y"}, {}), repair) == 0) {
    log_info("Состояние пакетов исправлено через apt --fix-broken install");
  } else {
    if (auto ended = ended_early()) return failed_step(*ended);
    // A failure of this fallback is not final: unless dpkg is busy or the user stopped the run,
    // the install is still tried and its own exit code counts.
    log_info("apt --fix-broken не помог. Пробуем dpkg --configure -a...");
    std::vector<std::string> configure = {"dpkg"};
    configure.insert(configure.end(), DPKG_CONFFILE_OPTS.begin(), DPKG_CONFFILE_OPTS.end());
    configure.insert(configure.end(), {"--configure", "-a"});
    if (_run_process(configure, repair) == 0)
      log_info("Состояние пакетов исправлено через dpkg --configure -a");
    else if (auto ended = ended_early())
      return failed_step(*ended);
  }

  RunCommandOptions run;
  run.process_type = "install";
  run.channels = {"file", "terminal", "gui"};
  // All names go into one command, so apt resolves their dependencies together and one exit code
  // stands for the whole list.
  const int code = _run_process(apt_command({"apt", "install", "-y"}, packages), run);
  // The exact reason is looked for first, the bare exit code is the fallback. Because this is
  // asked only after a failure, a stop that arrives once apt has succeeded does not turn the
  // install into a failed one.
  if (code != 0)
    if (auto ended = ended_early()) return failed_step(*ended);
  if (code != 0) return failed_step("Установка пакета " + name + " (код: " + std::to_string(code) + ")");

  ::sync();
  settle(std::chrono::milliseconds(100));
  // Exit code 0 is not enough. When the test disagrees, the step fails, but nothing is rolled
  // back: the packages apt installed stay.
  if (!check_status(component_id, config)) {
    log_error("apt install завершился успешно, но компонент " + name + " не установлен");
    return failed_step("Проверка статуса компонента не подтвердила установку");
  }
  log_info("Пакет " + name + " установлен успешно");
  _update_progress("Установка " + name, 100, 0, name + " установлен успешно");
  _update_status(component_id, ComponentTag::ok);
  return true;
}

std::optional<std::string> AptPackageHandler::install_again_obstacle(const std::string& component_id, const Json&) {
  // Without command_name the removal refuses as the install does: nothing to lose.
  const Json command_name = get_component_field(component_id, "command_name");
  if (is_blank(command_name)) return std::nullopt;
  const auto packages = package_list_from(command_name);
  if (auto bad = first_unsafe_name(packages)) return "недопустимое имя пакета в command_name: " + *bad;

  // The packages are still installed, so a plain simulation would find
  // nothing to do: --reinstall makes apt fetch each one again, which it can
  // only do from a version its sources list.
  std::vector<std::string> argv = {"apt-get", "install", "-s", "-y", "--reinstall"};
  // With -s apt-get changes nothing on the system, so the configuration file options are not
  // needed here.
  argv.insert(argv.end(), packages.begin(), packages.end());
  log_info("Проверка перед переустановкой: apt-get install -s --reinstall " + join(packages, " "));
  ChildRun run;
  try {
    run = ChildProcess::run(argv, settings_.install_again_timeout);
  } catch (const std::exception& e) {
    return std::string("проверка apt не выполнена: ") + e.what();
  }
  // The order matters: the exit code is read only once the run is known to have ended by itself.
  // The limit is shown in whole seconds, 120000 ms as 120.
  if (run.end == ChildRun::End::timed_out)
    return "проверка apt не завершилась за " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.install_again_timeout).count()) +
           " с";
  if (!run.exited()) return "проверка apt не выполнена: " + run.error;
  if (run.exit_code != 0) {
    const std::string said = apt_error_line(run);
    return "apt не сможет установить пакеты заново (" + join(packages, ", ") +
           "): " + (said.empty() ? "код " + std::to_string(run.exit_code) : said);
  }
  // apt can exit with 0 and merely note that a package cannot be downloaded again, so the "Inst"
  // lines are the proof. From "Inst libfoo:i386 [1.0] (1.0 ...)" the first word after the prefix
  // is taken and stored as "libfoo".
  std::set<std::string> would_install;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Inst ")) {
      std::istringstream words(line.substr(5));
      std::string name;
      if (words >> name) would_install.insert(bare_package(name));
    }
  // Dependencies apt would add are ignored; one listed package without an "Inst" line is enough to
  // report an obstacle.
  for (const auto& package : packages)
    if (!would_install.count(bare_package(package)))
      return "пакет " + package + " нельзя установить заново: в настроенных репозиториях нет его версии для установки";
  return std::nullopt;
}

std::vector<std::string> AptPackageHandler::_get_exact_installed_packages(const std::vector<std::string>& packages) {
  // An empty result means that no listed name is known. A failed query returns the list unchanged
  // instead, so the caller tries each removal rather than concluding that nothing is installed.
  if (packages.empty()) return {};
  std::set<std::string> known;
  try {
    // No name is passed: dpkg-query would exit with an error for an unknown one, while the full
    // list lets the missing ones be dropped quietly.
    auto run = ChildProcess::run({"dpkg-query", "-W", "-f=${Package}\n"}, settings_.dpkg_query_timeout);
    if (run.end == ChildRun::End::timed_out) {
      log_warning("Таймаут при получении списка установленных пакетов");
      return packages;
    }
    if (!run.exited()) {
      log_warning("Ошибка при получении списка установленных пакетов: " + run.error);
      return packages;
    }
    if (run.exit_code != 0) {
      log_warning("Ошибка получения списка установленных пакетов: " + run.err);
      return packages;
    }
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) known.insert(trim(line));
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка при получении списка установленных пакетов: ") + e.what());
    return packages;
  }
  std::vector<std::string> exact;
  for (const auto& name : packages) {
    // Whole names are compared, so "wine" does not match an installed "wine32".
    if (known.count(name)) {
      exact.push_back(name);
      log_info("Пакет " + name + " найден в установленных, будет удален");
    } else {
      log_info("Пакет " + name + " не установлен, пропускаем");
    }
  }
  return exact;
}

bool AptPackageHandler::uninstall(const std::string& component_id, const Json& config) {
  return run_in_frame("AptPackageHandler", "uninstall", component_id, nullptr,
                      [&] { return uninstall_steps(component_id, config); });
}

std::optional<bool> AptPackageHandler::uninstall_steps(const std::string& component_id, const Json& config) {
  _update_status(component_id, ComponentTag::removing);
  const Json command_name = get_component_field(component_id, "command_name");
  // command_name is required even when the record has its own removal list.
  if (is_blank(command_name)) return failed_step("Не указано command_name для компонента " + component_id);
  const std::string name = apt_component_name(component_id);
  log_info("Удаление APT пакета: " + name);

  stop_processes_before_removal(component_id, ComponentRecord(config).processes_to_stop());

  const Json* own_list = ComponentRecord(config).uninstall_packages();
  // The record's removal list replaces command_name, it does not add to it: with command_name
  // "foo" and the list ["foo-data"], only foo-data is removed. A blank list falls back to
  // command_name.
  const auto listed = package_list_from(own_list && !is_blank(*own_list) ? *own_list : command_name);
  if (auto bad = first_unsafe_name(listed))
    return failed_step("Недопустимое имя пакета для удаления в компоненте " + component_id + ": " + *bad);

  const auto packages = _get_exact_installed_packages(listed);
  if (packages.empty()) {
    log_warning("Нет установленных пакетов для удаления из списка: " + join(listed, ", "));
    ::sync();
    // With nothing to remove, the status test alone decides, so removing an absent component again
    // succeeds.
    if (!check_status(component_id, config)) {
      _update_status(component_id, ComponentTag::missing);
      return true;
    }
    return failed_step("Компонент все еще существует, но пакеты не найдены");
  }

  log_info("Будут удалены точные пакеты: " + join(packages, ", "));
  RunCommandOptions run;
  run.process_type = "remove";
  std::vector<std::string> removed;
  // One run per package, so a failure does not stop the rest. dpkg refuses to remove a package
  // that another installed one depends on, so the dependent package has to come first in the list.
  for (const auto& package : packages) {
    log_info("Удаление пакета " + package + " через dpkg --remove...");
    const int code = _run_process({"dpkg", "--remove", package}, run);
    if (code == 0)
      removed.push_back(package);
    else
      log_warning("Ошибка удаления пакета " + package + " (код: " + std::to_string(code) + ")");
  }
  // Purging waits until every removal was tried and covers only what went. Its exit code is not
  // used: leftover configuration does not fail the removal.
  for (const auto& package : removed) {
    log_info("Очистка конфигурационных файлов пакета " + package + "...");
    _run_process({"dpkg", "--purge", package}, run);
  }
  // Only a run that removed nothing fails here. If one of two packages went, the status test below
  // decides.
  if (removed.empty()) return failed_step("Удаление пакета " + name + " не удалось");

  log_info("Пакет " + name + " удален успешно");
  ::sync();
  if (check_status(component_id, config))
    return failed_step("Компонент не удален (проверка статуса не подтвердила удаление)");
  _update_status(component_id, ComponentTag::missing);
  return true;
}

}  // namespace qvt
