// The system updater's checks before packages change: broken apt
// dependencies, free space on "/", the dpkg database with its staged repair,
// and the quick dpkg check. Every command is a direct run.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "core/log/print.h"
#include "core/process/package_locks.h"
#include "managers/system_updater.h"
#include "core/text/package_name.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {

namespace {

// Used for the success line of the dependency repair. The last field is the same one that
// _check_disk_space fills from gui_log_details.
const PrintOptions GUI_OK{"analysis", "INFO", true};

// Installed packages that are known to break dpkg; they get a harder removal.
const std::vector<std::string> KNOWN_BROKEN_PACKAGES = {"qml-module-org-kde-kcoreaddons"};

// A floating value, so a limit may have a fraction: 1.5 gives 1610612736 bytes.
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

// Works on its own copy and returns it, so calls can be nested to append several option groups.
// The order is kept, which matters where a package name has to come last.
std::vector<std::string> check_command_with(std::vector<std::string> cmd, const std::vector<std::string>& more) {
  cmd.insert(cmd.end(), more.begin(), more.end());
  return cmd;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An empty text is blank too, since the search finds nothing in it.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// dpkg --audit exits 0 also while it lists problems: anything it prints is one.
bool audit_clean(const ChildRun& audit) { return audit.exit_code == 0 && blank(audit.out); }

// lstat does not follow links, so a dangling symbolic link counts as existing. Any error, not only
// a missing file, gives false.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  // Each round takes one lead byte and then the continuation bytes (10xxxxxx) after it, so a
  // letter is never cut in half. For "Привет" and a count of 2, `i` goes 0, 2, 4 and the result is
  // the four bytes of "Пр".
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Empty lines in the middle are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// dpkg's own first error lines of a run that failed (what it says when it
// cannot read its database, say): from its first error on, at most three
// lines; without an error line, its first three lines.
std::vector<std::string> dpkg_error_lines(const ChildRun& run) {
  // Blank lines are dropped before anything is counted, so the limit of three applies to lines
  // with text.
  std::vector<std::string> lines;
  for (const auto& line : lines_of(run.err))
    if (!blank(line)) lines.push_back(trim_right(line));
  // Both words are looked for because dpkg's messages follow the system language.
  const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return contains(line, "error") || contains(line, "ошибка");
  });
  // With five lines and the first error in the second, the first is erased and the second to
  // fourth remain. Without an error nothing is erased.
  if (error != lines.end()) lines.erase(lines.begin(), error);
  if (lines.size() > 3) lines.resize(3);
  return lines;
}

// `error` is written only on failure and `usage` only on success, so the caller has to look at the
// result first.
bool statvfs_root(DiskUsage* usage, std::string* error) {
  struct statvfs st;
  if (::statvfs("/", &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The cast comes before the multiplication, so the product is computed in 64 bits even where the
  // block count type is narrower.
  usage->total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bavail leaves out the blocks reserved for root, while `used` is derived from f_bfree, which
  // includes them. With 100 blocks, 20 free and 15 available, used is 80 and free is 15, so the
  // two need not add up to the total.
  usage->free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  usage->used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  return true;
}

std::string size_text(std::uint64_t bytes) { return format_size(static_cast<long long>(bytes), "ru"); }

}  // namespace

// Runs the checks in order and stops at the first one that decides. A failed dependency repair
// only warns; too little space or a dpkg that fails both of its checks gives false. Space is
// tested before the dpkg stage, whose repairs may unpack packages.
bool SystemUpdater::check_system_resources() {
  try {
    log_info("[SYSTEM] Проверка системных ресурсов...");
    log_info("[INFO] Начинаем проверку системных ресурсов");
    if (!_fix_broken_dependencies())
      log_warning("[WARNING] Не удалось исправить сломанные зависимости, продолжаем проверку...");
    if (!_check_disk_space()) {
      log_error("[ERROR] Недостаточно свободного места на диске");
      return false;
    }
    log_info("   [DPKG] Проверяем состояние dpkg...");
    // This call may repair as well as check, so it can change installed packages before it
    // returns.
    if (!_check_dpkg_status()) {
      log_warning("   [WARNING] Основная проверка dpkg не удалась, пробуем быструю проверку...");
      log_warning("[WARNING] Основная проверка dpkg не удалась, пробуем быструю проверку");
      // The second opinion asks less: dpkg must answer, not be locked and be able to read its
      // database. Packages left in a bad state do not fail it by themselves.
      if (!_quick_dpkg_check()) {
        log_error("[ERROR] Проблемы с состоянием dpkg");
        return false;
      }
      log_info("   [OK] Быстрая проверка dpkg прошла успешно");
      log_info("[INFO] Быстрая проверка dpkg прошла успешно");
    }
    log_info("[OK] Все системные ресурсы в порядке");
    log_info("[INFO] Проверка системных ресурсов завершена успешно");
    return true;
  } catch (const std::exception& e) {
    log_error(std::string("[ERROR] Ошибка проверки системных ресурсов: ") + e.what());
    return false;
  }
}

// The flag goes into the print options of every line here, failures included; it has no effect on
// the result.
bool SystemUpdater::_check_disk_space(bool gui_log_details) {
  const PrintOptions report{"analysis", "INFO", gui_log_details};
  const PrintOptions failure{"analysis", "ERROR", gui_log_details};
  DiskUsage usage;
  std::string error;
  // A function from the settings takes the place of statvfs when given and has to follow the same
  // contract: false together with an error text.
  const bool read = settings_.disk_usage ? settings_.disk_usage(&usage, &error) : statvfs_root(&usage, &error);
  if (!read) {
    universal_print("   [ERROR] Ошибка проверки диска: " + error, failure);
    universal_print("   [ERROR] Детали ошибки:", failure);
    universal_print("statvfs('/'): " + error, failure);
    return false;
  }
  const double minimum = min_free_space_gb * GIB;
  universal_print("   [DISK] Детальная информация о диске:", report);
  universal_print("   [DISK]   Всего места: " + size_text(usage.total), report);
  universal_print("   [DISK]   Занято места: " + size_text(usage.used), report);
  universal_print("   [DISK]   Свободно места: " + size_text(usage.free) + " (минимум: " +
                      format_size(static_cast<long long>(minimum), "ru") + ")",
                  report);
  // Tested before the limit, because a total of zero would otherwise be reported as a full disk.
  if (usage.total == 0) {
    universal_print(
        "   [ERROR] ОШИБКА: statvfs('/') вернул total=0 - возможно проблема с правами доступа или монтированием!",
        failure);
    return false;
  }
  // The comparison is strict: with a minimum of 5, exactly 5 GiB free passes and 4.99 does not.
  if (static_cast<double>(usage.free) / GIB < min_free_space_gb) {
    universal_print("   [ERROR] Недостаточно свободного места на диске!", failure);
    return false;
  }
  return true;
}

// True means that no unmet dependency is left to deal with here: none was found, the repair
// worked, or the check failed for some other reason. False covers a failed repair and any
// std::exception, timeouts included.
bool SystemUpdater::_fix_broken_dependencies() {
  try {
    log_info("   [APT] Проверка сломанных зависимостей...");
    // A nonzero exit comes back as a result to look at, while a timeout arrives as DirectRunError
    // and is handled below.
    const ChildRun check = must_run_package_tool({"apt-get", "check"}, settings_.limits.apt_check);
    if (check.exit_code == 0) {
      log_info("   [OK] Сломанных зависимостей не обнаружено");
      return true;
    }
    // apt words this message in the system language, so both forms are looked for on stderr.
    if (!contains(check.err, "Неудовлетворённые зависимости") && !contains(check.err, "Unmet dependencies"))
      return true;  // failed for another reason (a held lock, say): nothing to repair here
    log_warning("   [WARNING] Обнаружены сломанные зависимости, пытаемся исправить...");
    universal_print("[INFO] Исправление сломанных зависимостей APT...", GUI_INFO);
    // The inner call appends the conffile options and the outer one the setting that keeps
    // downloaded packages, so the command starts with "apt-get install --fix-broken -y".
    const auto fix = check_command_with(check_command_with({"apt-get", "install", "--fix-broken", "-y"}, DPKG_CONFFILE_OPTIONS),
                          {"-o", "APT::Keep-Downloaded-Packages=true"});
    const ChildRun fixed = must_run_package_tool(fix, settings_.limits.apt_fix_broken_after_check);
    if (fixed.exit_code == 0) {
      log_info("   [OK] Сломанные зависимости успешно исправлены");
      universal_print("[OK] Сломанные зависимости исправлены", GUI_OK);
      return true;
    }
    // Cut by characters, not bytes, so Cyrillic text in the message stays readable.
    log_warning("   [WARNING] Не удалось автоматически исправить зависимости: " + first_characters(fixed.err, 200));
    universal_print("[WARNING] Не удалось автоматически исправить зависимости", GUI_WARNING);
    return false;
  } catch (const DirectRunError& e) {
    if (e.timed_out())
      log_error("   [ERROR] Таймаут при проверке/исправлении зависимостей");
    else
      log_error(std::string("   [ERROR] Ошибка при исправлении зависимостей: ") + e.what());
    return false;
  } catch (const std::exception& e) {
    log_error(std::string("   [ERROR] Ошибка при исправлении зависимостей: ") + e.what());
    return false;
  }
}

// Only a clean audit returns early. Findings, a timeout and other errors all run on to
// _fix_dpkg_issues, because the catch blocks log without returning.
bool SystemUpdater::_check_dpkg_status() {
  try {
    log_info("   [DPKG] Быстрая проверка состояния dpkg...");
    // Merely a warning: dpkg leaves its lock files in place after it ends, so their presence does
    // not show that one is held.
    for (const auto& lock : settings_.package_locks.lock_files)
      if (exists(lock)) log_warning("   [WARNING] Найден блокирующий файл: " + lock);
    log_info("   [DPKG] Проверяем состояние пакетов...");
    const ChildRun audit = must_run_package_tool({"dpkg", "--audit"}, settings_.limits.dpkg_audit);
    if (audit_clean(audit)) {
      log_info("   [OK] dpkg в нормальном состоянии");
      return true;
    }
    log_warning("   [WARNING] Найдены проблемные пакеты:");
    for (const auto& line : lines_of(audit.out))
      if (!blank(line)) log_warning("     - " + trim(line));
    // An audit with findings can still exit 0; a nonzero exit points to trouble in dpkg itself,
    // which it explains on stderr.
    if (audit.exit_code != 0)
      for (const auto& line : dpkg_error_lines(audit)) log_error("   [ERROR] " + line);
    // The names are only logged at this point. _fix_dpkg_issues searches again and does the
    // removing.
    const auto broken = _find_broken_packages();
    if (!broken.empty()) {
      log_error("   [CRITICAL] Найдены неработоспособные пакеты: " + join(broken, ", "));
      log_info("   [TOOL] Требуется принудительное удаление...");
    }
  } catch (const DirectRunError& e) {
    if (e.timed_out())
      log_warning("   [WARNING] Проверка dpkg заняла слишком много времени");
    else
      log_error(std::string("   [ERROR] Ошибка проверки dpkg: ") + e.what());
  } catch (const std::exception& e) {
    log_error(std::string("   [ERROR] Ошибка проверки dpkg: ") + e.what());
  }
  log_info("   [TOOL] Пробуем исправить проблемы dpkg...");
  return _fix_dpkg_issues();
}

// Goes from mild to harsh: remove packages reported as unusable, let apt repair dependencies,
// configure what is half done, and last remove packages by force. It returns true as soon as a
// stage is judged successful. The last stage is reached only when `dpkg --configure -a` ran and
// failed.
bool SystemUpdater::_fix_dpkg_issues() {
  log_info("   [TOOL] Исправляем проблемы dpkg...");
  log_info("[INFO] Начинаем исправление проблем dpkg");
  // Declared outside the try block because the forced stage after it reads the names from this
  // text.
  std::string latest_audit;
  try {
    log_info("   [TOOL] Проверяем проблемные пакеты...");
    // Audited again rather than relying on the caller's result, which may have been a timeout or
    // an error.
    const ChildRun audit = must_run_package_tool({"dpkg", "--audit"}, settings_.limits.dpkg_audit_repair);
    if (audit_clean(audit)) {
      log_info("   [OK] Проблемных пакетов не найдено");
      log_info("[INFO] Проблемных пакетов не найдено");
      return true;
    }
    latest_audit = audit.out;

    log_info("   [TOOL] Проверяем неработоспособные пакеты...");
    const auto broken = _find_broken_packages();
    if (!broken.empty()) {
      log_warning("   [WARNING] Найдены неработоспособные пакеты: " + join(broken, ", "));
      log_warning("[WARNING] Найдены неработоспособные пакеты: " + join(broken, ", "));
      // The answer only selects the log lines; the repair goes on with the dependencies either
      // way.
      if (_force_remove_broken_packages(broken)) {
        log_info("   [OK] Неработоспособные пакеты удалены");
        log_info("[INFO] Неработоспособные пакеты удалены");
      } else {
        log_warning("   [WARNING] Не удалось удалить неработоспособные пакеты");
        log_warning("[WARNING] Не удалось удалить неработоспособные пакеты");
      }
    }

    log_info("   [TOOL] Исправляем сломанные зависимости...");
    // Runs after the removals, which are forced past dependencies and may leave other packages
    // with unmet ones.
    const ChildRun fixed = must_run_package_tool(check_command_with({"apt", "--fix-broken", "install", "-y"}, DPKG_CONFFILE_OPTIONS),
                                                 settings_.limits.apt_fix_broken_repair);
    if (fixed.exit_code == 0) {
      log_info("   [OK] Зависимости исправлены");
      log_info("[INFO] Зависимости исправлены");
      // apt's exit code alone does not settle it, so dpkg is audited again. The new text replaces
      // the old one, which keeps packages repaired in the meantime out of the forced stage.
      const ChildRun again = must_run_package_tool({"dpkg", "--audit"}, settings_.limits.dpkg_audit);
      latest_audit = again.out;
      if (audit_clean(again)) {
        log_info("   [OK] dpkg полностью исправлен");
        log_info("[INFO] dpkg полностью исправлен");
        return true;
      }
      log_warning("   [WARNING] Остались проблемные пакеты после исправления зависимостей");
      log_warning("[WARNING] Остались проблемные пакеты после исправления зависимостей");
    }

    log_info("   [TOOL] Пробуем исправить конфигурацию пакетов...");
    // Finishes packages that were unpacked but not configured. dpkg is called directly here, so it
    // gets the flag form of the conffile settings and not the options passed to apt.
    const ChildRun configured = must_run_package_tool(check_command_with({"dpkg", "--configure", "-a"}, DPKG_CONFFILE_FLAGS),
                                                      settings_.limits.dpkg_configure);
    if (configured.exit_code == 0) {
      log_info("   [OK] Конфигурация пакетов исправлена");
      log_info("[INFO] Конфигурация пакетов исправлена");
      return true;
    }
    log_warning("   [WARNING] Не удалось исправить конфигурацию пакетов");
    log_warning("[WARNING] Не удалось исправить конфигурацию пакетов");
  } catch (const DirectRunError& e) {
    if (e.timed_out()) {
      log_warning("   [WARNING] Исправление dpkg заняло слишком много времени");
      log_warning("[WARNING] Исправление dpkg заняло слишком много времени");
    } else {
      log_error(std::string("   [ERROR] Ошибка исправления dpkg: ") + e.what());
    }
    // A timeout or an error while running a tool ends the repair here; forced removal is not tried
    // after it.
    return false;
  } catch (const std::exception& e) {
    log_error(std::string("   [ERROR] Ошибка исправления dpkg: ") + e.what());
    return false;
  }

  try {
    log_info("   [TOOL] Пробуем принудительное исправление...");
    std::vector<std::string> names;
    for (const auto& line : lines_of(latest_audit)) {
      if (!contains(line, "needs to be reinstalled") && !contains(line, "is in a very bad inconsistent state"))
        continue;
      const auto words = split_words(line);
      // A package can be named in several lines; a repeat is skipped before the query in
      // may_force_remove is spent on it again.
      if (words.empty() || std::find(names.begin(), names.end(), words.front()) != names.end()) continue;
      // The first word of a matching line is only a candidate: "foo needs to be reinstalled" gives
      // "foo", and dpkg's own record then has to confirm it.
      if (may_force_remove(words.front())) names.push_back(words.front());
      // The limit counts accepted names, so refused candidates do not use up a place.
      if (names.size() == 3) break;
    }
    if (!names.empty()) {
      log_info("   [TOOL] Удаляем проблемные пакеты: " + join(names, ", "));
      // All names go into one command. Unlike _force_remove_broken_packages it does not pass
      // --force-depends, so dpkg may still refuse a package that others need.
      std::vector<std::string> remove = {"dpkg", "--remove", "--force-remove-reinstreq"};
      remove.insert(remove.end(), names.begin(), names.end());
      if (must_run_package_tool(remove, settings_.limits.dpkg_remove).exit_code == 0) {
        log_info("   [OK] Проблемные пакеты удалены");
        log_info("[INFO] Проблемные пакеты удалены");
        // The removal has already succeeded, so the outcome of this repair changes the log but not
        // the return value.
        if (must_run_package_tool(check_command_with({"apt", "--fix-broken", "install", "-y"}, DPKG_CONFFILE_OPTIONS),
                                  settings_.limits.apt_fix_broken_repair)
                .exit_code == 0) {
          log_info("   [OK] Зависимости восстановлены");
          log_info("[INFO] Зависимости восстановлены");
        }
        return true;
      }
    }
  } catch (const std::exception& e) {
    // Falls through to the common failure report below.
    log_error(std::string("   [ERROR] Ошибка принудительного исправления: ") + e.what());
  }
  log_error("   [ERROR] Не удалось полностью исправить dpkg");
  log_error("[ERROR] Не удалось полностью исправить dpkg");
  return false;
}

// Gathers names from the audit's text and from the fixed list. An empty result means that nothing
// was found or that the search failed, and callers treat both as nothing to remove.
std::vector<std::string> SystemUpdater::_find_broken_packages() {
  try {
    std::vector<std::string> broken;
    const ChildRun audit = must_run_package_tool({"dpkg", "--audit"}, settings_.limits.dpkg_audit_repair);
    // A clean audit ends the search at once, so the fixed list is not consulted either.
    if (audit_clean(audit)) return broken;
    for (const auto& line : lines_of(audit.out)) {
      if (!contains(line, "абсолютно неработоспособен") && !contains(line, "absolutely broken")) continue;
      // "foo: absolutely broken" gives "foo". Without a colon, find returns npos and the whole
      // line is kept; may_force_remove must still accept it before anything is removed.
      const std::string name = trim(line.substr(0, line.find(':')));
      // Lines that begin with dpkg's own name are passed over, as the text before the colon would
      // be the tool and not a damaged package.
      if (!name.empty() && !name.starts_with("dpkg")) broken.push_back(name);
    }
    for (const auto& name : KNOWN_BROKEN_PACKAGES) {
      // Keeps a name found in the audit from being entered twice.
      if (std::find(broken.begin(), broken.end(), name) != broken.end()) continue;
      const ChildRun listed = must_run_package_tool({"dpkg", "-l", name}, settings_.limits.dpkg_list);
      // "ii" marks a package that is wanted and installed. A listed package without it becomes a
      // candidate, even a removed one whose configuration remains ("rc"); may_force_remove refuses
      // that one, since its state is config-files.
      if (listed.exit_code == 0 && !contains(listed.out, "ii")) broken.push_back(name);
    }
    return broken;
  } catch (const std::exception& e) {
    log_error(std::string("   [ERROR] Ошибка поиска неработоспособных пакетов: ") + e.what());
    return {};
  }
}

// Only a package dpkg itself marks as half-installed or needing
// reinstallation, and never an Essential one, is removed by force: the names
// come from tool output.
bool SystemUpdater::may_force_remove(const std::string& package) {
  // Comes first, because the name becomes an argument of the query right after.
  if (!is_valid_package_name(package)) return false;
  // Asks for both fields in one run, with a tab between them because the status itself contains
  // spaces: "install reinstreq half-installed", then the Essential value.
  const ChildRun query = must_run_package_tool(
      {"dpkg-query", "-W", "-f=${Status}\t${Essential}", package}, settings_.limits.dpkg_list);
  // A failed query, as for a package dpkg does not know, means no permission to remove.
  if (query.exit_code != 0) return false;
  const std::string out = trim(query.out);
  const auto tab = out.find('\t');
  const auto status = split_words(out.substr(0, tab));
  // Essential is often empty, and the trim above may then take the trailing tab with it. Either
  // way the value ends up empty, and the status is read from the whole text when no tab is left.
  const std::string essential = tab == std::string::npos ? std::string() : trim(out.substr(tab + 1));
  // A status has exactly three words: the wanted action, the error flag and the state. Any other
  // shape is refused rather than interpreted.
  if (status.size() != 3 || essential == "yes") return false;
  // "install ok half-installed" passes by its third word and "install reinstreq unpacked" by its
  // second; "install ok installed" is refused.
  return status[1] == "reinstreq" || status[2] == "half-installed";
}

// True says that the loop ran to its end, not that a package was removed: refusals and failed
// removals are only logged. False means an exception stopped it.
bool SystemUpdater::_force_remove_broken_packages(const std::vector<std::string>& broken_packages) {
  try {
    // The limit counts positions in the list, so with five names the first three are looked at,
    // and a refused one still uses up its place.
    const std::size_t count = std::min<std::size_t>(broken_packages.size(), 3);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = broken_packages[i];
      log_info("   [TOOL] Принудительно удаляем пакет: " + name);
      log_info("[INFO] Принудительно удаляем пакет: " + name);
      if (!may_force_remove(name)) {
        log_warning("   [WARNING] Пакет " + name + " не отмечен dpkg как сломанный или обязателен — не удаляем");
        continue;
      }
      // Names are checked above, so none reads as an option; Essential
      // packages are never forced out.
      const std::vector<std::string> flags = {"--force-remove-reinstreq", "--force-depends", name};
      // The comparison is with the first entry of the list only; a package added after it would be
      // found as broken but not get the purge below.
      const bool known = name == KNOWN_BROKEN_PACKAGES.front();
      if (known) log_info("   [TOOL] Специальная обработка для " + name + "...");
      ChildRun removed = must_run_package_tool(check_command_with({"dpkg", "--remove"}, flags), settings_.limits.dpkg_remove);
      // For the known package a failed removal is followed by a purge, which also deletes its
      // configuration files. The new result replaces the old one, so the log below tells how the
      // last attempt ended.
      if (known && removed.exit_code != 0) {
        log_info("   [TOOL] Очищаем конфигурацию пакета...");
        removed = must_run_package_tool(check_command_with({"dpkg", "--purge"}, flags), settings_.limits.dpkg_remove);
      }
      if (removed.exit_code == 0) {
        log_info("   [OK] Пакет " + name + " удален принудительно");
        log_info("[INFO] Пакет " + name + " удален принудительно");
      } else {
        // One package that cannot be removed does not stop the loop.
        log_warning("   [WARNING] Не удалось удалить пакет " + name + ": " + trim(removed.err));
        log_warning("[WARNING] Не удалось удалить пакет " + name + ": " + trim(removed.err));
      }
    }
    return true;
  } catch (const std::exception& e) {
    log_error(std::string("   [ERROR] Ошибка принудительного удаления пакетов: ") + e.what());
    return false;
  }
}

// Asks whether dpkg can be used at all, without repairing anything. It looks at the locks, then at
// the program, then at the database, and the first obstacle gives false.
bool SystemUpdater::_quick_dpkg_check() {
  try {
    // A lock file that merely exists blocks nothing: only a process holding it does.
    for (const auto& lock : settings_.package_locks.lock_files) {
      if (!exists(lock)) continue;
      const auto holders = find_lock_holders(lock, settings_.package_locks.query_timeout);
      // Only a known holder counts as a lock; an absent answer and an empty list both let the
      // check go on.
      if (holders && !holders->empty()) {
        log_warning("   [WARNING] dpkg заблокирован файлом: " + lock);
        return false;
      }
    }
    if (must_run_package_tool({"dpkg", "--version"}, settings_.limits.dpkg_version).exit_code != 0) {
      log_warning("   [WARNING] dpkg не отвечает");
      return false;
    }
    // dpkg answers, but can it read its database? A damaged one makes every
    // dpkg command fail with an error (the audit's findings alone do not).
    const ChildRun audit = must_run_package_tool({"dpkg", "--audit"}, settings_.limits.dpkg_audit);
    // With exit 0 stderr is not looked at, and the packages listed on stdout do not count here.
    // After a nonzero exit the error lines decide the result and are also what is logged.
    const auto errors = audit.exit_code == 0 ? std::vector<std::string>{} : dpkg_error_lines(audit);
    if (!errors.empty()) {
      log_warning("   [WARNING] dpkg не может прочитать свою базу данных:");
      for (const auto& line : errors) log_warning("     " + line);
      return false;
    }
    log_info("   [OK] dpkg работает нормально");
    return true;
  } catch (const std::exception& e) {
    // A timeout or a command that could not be run also counts as failed, and
    // check_system_resources then reports dpkg as the problem.
    log_warning(std::string("   [WARNING] Быстрая проверка dpkg не удалась: ") + e.what());
    return false;
  }
}

}  // namespace qvt
