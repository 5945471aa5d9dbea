/*
 * Fills the offline kit's package cache with .deb files by running apt-get in stages: mandatory
 * packages, the system upgrade, the components' packages and the installed ones. A stage builds
 * its command with apt_command and hands it to run_apt, which first copies packages of file:
 * sources into the cache and then lets apt fetch the rest. The stages share no variables, only the
 * cache directory and apt's package lists. The upgrade stage alone refreshes those lists, so
 * stages run before it work with the lists apt already has. Results go out as log lines and task
 * markers, not as return values.
 */
#include "utils/kits/offline/offline_collection.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/base/constants.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/log/task_marker.h"
#include "core/process/child_process.h"
#include "core/text/package_name.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/offline/offline_kit.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// An exception from the environment's check counts as no network, so a download stage cancels
// itself instead of passing the exception on.
bool network_up() {
  try {
    return offline_kit_env().network_available();
  } catch (...) {
    return false;
  }
}

// apt-get <verb words> <keep> <cache> [-- names]
std::vector<std::string> apt_command(std::vector<std::string> words, const std::vector<std::string>& names,
                                     bool dpkg_configures = false) {
  std::vector<std::string> argv = {"apt-get"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.end(), APT_KEEP_DOWNLOADED_PACKAGES_OPT.begin(), APT_KEEP_DOWNLOADED_PACKAGES_OPT.end());
  const auto cache = _apt_offline_cache_opts();
  argv.insert(argv.end(), cache.begin(), cache.end());
  // These options answer dpkg's questions about changed configuration files. Such questions arise
  // only when packages are really installed, so the download-only commands go without them.
  if (dpkg_configures) {
    const auto conf = offline_dpkg_conf_opts();
    argv.insert(argv.end(), conf.begin(), conf.end());
  }
  if (!names.empty()) {
    // Behind "--" apt-get takes every word as a package name, so a name starting with "-" cannot
    // turn into an option. All options must therefore be added before this point.
    argv.push_back("--");
    argv.insert(argv.end(), names.begin(), names.end());
  }
  return argv;
}

// Runs the command as it stands, without the copy step for file: sources. The --print-uris
// question has to come through here: asked through run_apt, it would start another copy step and
// never end.
ChildRun run_apt_only(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  ChildRun run = ChildProcess::run(argv, timeout, offline_apt_env());
  if (DEBUG_MODE) {
    log_debug("[OFFLINE_DEBUG] " + join(argv, " ") + " -> " + std::to_string(run.exit_code));
    log_debug("[OFFLINE_DEBUG] stdout: " + run.out.substr(0, 600));
    log_debug("[OFFLINE_DEBUG] stderr: " + run.err.substr(0, 600));
  }
  return run;
}

// -1 marks a character that is no hex digit; unescape_uri relies on it to leave a stray "%" as
// plain text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" escapes of an apt URI resolved.
std::string unescape_uri(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, hence the check on i + 2. "%2B" gives 2 * 16 + 11 =
    // 43, which is "+"; "%zz" or a "%" as the last character is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Copies `from` to <cache>/<name> through a temporary beside it; true when it is there now.
bool copy_into_cache(const fs::path& from, const std::string& name) {
  const fs::path to = fs::path(offline_kit_env().cache_dir) / name;
  struct stat src{}, dst{};
  // stat follows a link at the source, while the lstat below does not follow one at the target: a
  // link in the cache is not taken for the package, and the rename replaces it.
  if (::stat(from.c_str(), &src) != 0 || !S_ISREG(src.st_mode)) return false;
  // Equal size is the whole test for a package already there. The contents are not compared, and
  // the caller counts such a file among the copied ones.
  if (::lstat(to.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) && dst.st_size == src.st_size) return true;
  // The final name appears only once the copy is complete, and a leftover ending in ".part" is not
  // counted by cached_debs. The rename needs both directories on one filesystem; when it fails,
  // the temporary is removed and the result is false.
  const fs::path part = fs::path(apt_archives_partial_dir()) / (name + ".part");
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(part, fs::perms(FILE_PERMISSIONS), ec);
  if (!ec) fs::rename(part, to, ec);
  if (ec) {
    fs::remove(part, ec);
    return false;
  }
  return true;
}

// apt fetches nothing from a file: source into its cache: it reads such
// packages where they lie. What `argv` is about to fetch is asked first with
// --print-uris, and each package of a file: source is copied into the cache
// under apt's own file name. Returns how many were copied.
int copy_file_source_packages(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  std::vector<std::string> ask = argv;
  // The flag goes right behind the program name, so `argv` must start with "apt-get". At the end
  // it could land behind "--" and be read as a package name.
  ask.insert(ask.begin() + 1, "--print-uris");
  const ChildRun run = run_apt_only(ask, timeout);
  // When the question fails nothing is copied, but run_apt still starts the real command, whose
  // own result then tells the stage what went wrong.
  if (!run.exited() || run.exit_code != 0) return 0;
  int copied = 0;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    // 'file:/srv/repo/pool/q/qvt_1.0_all.deb' qvt_1.0_all.deb 1234 SHA256:...
    const auto words = split_words(line);
    // Lines without a quoted first word are not package lines. The length test also keeps a lone
    // quote from passing as both the opening and the closing one.
    if (words.size() < 2 || words[0].size() < 2 || words[0].front() != '\'' || words[0].back() != '\'') continue;
    const std::string uri = words[0].substr(1, words[0].size() - 2);
    const std::string& name = words[1];
    // A "/" in the name could lead out of the cache directory, and five characters are the least
    // that leave something in front of ".deb".
    if (uri.rfind("file:", 0) != 0 || name.find('/') != std::string::npos || name.size() < 5 ||
        name.compare(name.size() - 4, 4, ".deb") != 0)
      continue;
    std::string path = unescape_uri(uri.substr(5));
    if (path.rfind("//", 0) == 0) path.erase(0, 2);  // file://<path>
    if (copy_into_cache(path, name)) {
      ++copied;
    } else {
      universal_print("[OFFLINE] Не удалось скопировать в кэш пакет локального репозитория: " + path,
                      {"analysis", "WARNING", true});
    }
  }
  if (copied > 0)
    log_info("[OFFLINE] Из локальных (file:) репозиториев скопировано в кэш .deb: " + std::to_string(copied));
  return copied;
}

// A stage's apt run: the packages of file: sources copied into the cache first.
ChildRun run_apt(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  // The count is not used: a failed copy has already been warned about, and apt runs in either
  // case. Question and run each get the full `timeout`, so one call can last about twice as long,
  // plus the copying.
  copy_file_source_packages(argv, timeout);
  return run_apt_only(argv, timeout);
}

// The number of ".deb" files in the cache now.
std::size_t cached_debs() {
  std::size_t count = 0;
  std::error_code ec;
  // Looks at the directory itself, not into subdirectories. One that cannot be opened gives 0, and
  // an error midway ends the count with what was found so far.
  for (fs::directory_iterator it(offline_kit_env().cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0 && it->is_regular_file(ec)) ++count;
  }
  return count;
}

bool timed_out(const ChildRun& run) { return run.end == ChildRun::End::timed_out; }
bool failed_to_start(const ChildRun& run) { return run.end == ChildRun::End::not_started; }

// The trimmed error output (the standard output when that is empty), cut to `limit`.
std::string failure_text(const ChildRun& run, std::size_t limit) {
  // With both outputs empty the exit code stands in, as in "код 100", so the log line still says
  // something.
  std::string text = trim(run.err);
  if (text.empty()) text = trim(run.out);
  if (text.empty()) text = "код " + std::to_string(run.exit_code);
  return text.substr(0, limit);
}

// Runs one name on its own; false when it failed.
bool download_one(const std::string& name) {
  // Without --reinstall apt would have nothing to fetch for a package already installed in its
  // newest version. A timeout counts as a failure just like a bad exit code.
  ChildRun run =
      run_apt(apt_command({"install", "--download-only", "--reinstall", "-y"}, {name}), seconds(180));
  return run.exited() && run.exit_code == 0;
}

// A stage's success is told as files in the cache only when files reached it.
void report_cached(std::size_t before, const std::string& cached_line, const char* cached_marker,
                   const std::string& none_line, const char* none_marker) {
  // `before` must be taken ahead of the apt run. With 40 files before and 52 now, 12 are reported
  // as added; a file replaced under its old name adds nothing and leads to the "none" line. A null
  // marker leaves the task marker out.
  const std::size_t now = cached_debs();
  if (now > before) {
    gui_info(cached_line);
    log_info("[OFFLINE] .deb в кэше: " + std::to_string(now) + " (добавлено: " + std::to_string(now - before) + ")");
    if (cached_marker) print_task_marker("DONE", cached_marker);
  } else {
    gui_info(none_line);
    if (none_marker) print_task_marker("DONE", none_marker);
  }
}

void log_failed_names(const std::vector<std::string>& failed) {
  if (failed.empty()) return;
  // At most 20 names are printed; the dots at the end tell that more of them failed.
  std::vector<std::string> head(failed.begin(), failed.begin() + std::min<std::size_t>(failed.size(), 20));
  gui_info("[OFFLINE] Пакеты, которые не удалось дозагрузить (фрагмент): " + join(head, ", ") +
           (failed.size() > 20 ? " ..." : ""));
}

}  // namespace

std::vector<std::string> offline_apt_env() {
  // Nobody can answer a prompt in these runs. The settings keep debconf from asking and
  // apt-listchanges from showing its text, either of which could hold the child until its timeout.
  return {"DEBIAN_FRONTEND=noninteractive", "DEBIAN_PRIORITY=critical", "APT_LISTCHANGES_FRONTEND=none"};
}

std::vector<std::string> offline_dpkg_conf_opts() {
  // For a changed configuration file dpkg takes the default action if there is one, and otherwise
  // keeps the installed file, so it does not stop to ask.
  return {"-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"};
}

// Order and duplicates are kept. A bad name costs only itself and a warning, where in a joint apt
// command it would fail the names beside it too; `what` serves only to name the list in that
// warning.
std::vector<std::string> safe_package_names(const std::vector<std::string>& names, const std::string& what) {
  std::vector<std::string> safe;
  for (const auto& name : names) {
    if (is_valid_package_name(name))
      safe.push_back(name);
    else
      universal_print("[OFFLINE] Недопустимое имя пакета пропущено (" + what + "): " + name,
                      {"analysis", "WARNING", true});
  }
  return safe;
}

void _offline_progress(const GuiInstance* app, const std::string& text, int percent) {
  // Without an app the log line is left out as well, not just the progress display.
  if (!app) return;
  try {
    gui_info("[OFFLINE] " + text);
    archive_seams::update_progress("component_install", text, percent, percent, text);
  } catch (const std::exception& e) {
    // A failing progress display must not end the collection, so a standard exception becomes a
    // warning here.
    universal_print(std::string("[OFFLINE] Ошибка обновления GUI-прогресса офлайн-пакета: ") + e.what(),
                    {"analysis", "WARNING", true});
  }
}

std::vector<std::string> _get_offline_archive_mandatory_packages() {
  std::vector<std::string> names;
  for (const auto& item : offline_archive_mandatory_packages()) {
    std::string name = trim(item);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> _get_offline_archive_package_list() {
  // The set merges packages that several components or the mandatory list share, and makes the
  // result sorted.
  std::set<std::string> names;
  for (const auto& [id, record] : components_config().items()) {
    if (!record.is_object() || ComponentRecord(record).install_method() != "package_manager") continue;
    // One record can name several packages and carry options: "--no-install-recommends foo bar"
    // gives foo and bar.
    for (const auto& word : split_words(ComponentRecord(record).command_name()))
      if (!word.empty() && word[0] != '-') names.insert(word);
  }
  for (const auto& name : _get_offline_archive_mandatory_packages()) names.insert(name);
  return {names.begin(), names.end()};
}

// The one stage here that really installs packages; the others pass --download-only. A failure is
// only logged and the caller learns nothing of it, so later steps cannot take the packages as
// present.
void _install_mandatory_packages_for_offline_archive(const GuiInstance* app) {
  const auto names = safe_package_names(_get_offline_archive_mandatory_packages(), "обязательные пакеты");
  if (names.empty()) return;
  _offline_progress(app, "Подготовка автономного пакета: установка обязательных пакетов...", 1);
  const std::size_t before = cached_debs();
  ChildRun run = run_apt(apt_command({"install", "-y"}, names, true), seconds(300));
  if (timed_out(run) || failed_to_start(run)) {
    gui_info("[OFFLINE] Ошибка установки обязательных пакетов: " + run.error);
  } else if (run.exit_code != 0) {
    log_info("[OFFLINE] apt-get install обязательных пакетов: " + failure_text(run, 300));
  } else {
    report_cached(before, "[OFFLINE] Обязательные пакеты установлены, .deb в кэше.", nullptr,
                  "[OFFLINE] Обязательные пакеты установлены, новых .deb в кэше нет.", nullptr);
  }
}

// Refreshes the package lists, then downloads what dist-upgrade would install. Once the STAGE
// marker is out, each way out of the function prints a closing one: CANCEL, an error or DONE. A
// new early return has to do the same.
void _download_system_upgrade_for_offline_archive(const GuiInstance* app) {
  print_task_marker("STAGE", "OFFLINE: загрузка пакетов обновления системы (download-only)");
  if (!network_up()) {
    gui_info("[OFFLINE] Сеть недоступна — пропускаю загрузку пакетов обновления ОС (download-only)");
    print_task_marker("CANCEL", "OFFLINE: сеть недоступна, этап download-only обновления ОС пропущен");
    return;
  }
  gui_info("[OFFLINE] Обновление списков пакетов (apt-get update)...");
  _offline_progress(app, "Подготовка автономного пакета: обновление списков пакетов...", 0);
  std::vector<std::string> update = {"apt-get", "update"};
  const auto cache = _apt_offline_cache_opts();
  update.insert(update.end(), cache.begin(), cache.end());
  // An update fetches lists and no packages, so there is nothing to copy from file: sources and
  // run_apt_only is enough.
  ChildRun run = run_apt_only(update, seconds(120));
  if (timed_out(run)) {
    gui_info("[OFFLINE] Таймаут загрузки пакетов обновления системы.");
    print_error_marker("OFFLINE: таймаут загрузки пакетов обновления системы");
    return;
  }
  if (failed_to_start(run)) {
    gui_info("[OFFLINE] Ошибка загрузки пакетов обновления: " + run.error);
    print_error_marker("OFFLINE: ошибка загрузки пакетов обновления системы");
    return;
  }
  // With outdated lists the download could ask for versions the repositories no longer hold, so a
  // failed update ends the stage.
  if (run.exit_code != 0) {
    log_info("[OFFLINE] apt-get update завершился с ошибкой: " + failure_text(run, 300));
    print_error_marker("OFFLINE: apt-get update завершился с ошибкой");
    return;
  }
  gui_info("[OFFLINE] Загрузка пакетов обновления системы (dist-upgrade --download-only)...");
  _offline_progress(app, "Подготовка автономного пакета: загрузка пакетов обновления ОС...", 1);
  // Taken right before the run, so that only files this download brings are reported as added.
  const std::size_t before = cached_debs();
  run = run_apt(apt_command({"dist-upgrade", "--download-only", "-y"}, {}), seconds(3600));
  if (timed_out(run)) {
    gui_info("[OFFLINE] Таймаут загрузки пакетов обновления системы.");
    print_error_marker("OFFLINE: таймаут загрузки пакетов обновления системы");
  } else if (failed_to_start(run)) {
    gui_info("[OFFLINE] Ошибка загрузки пакетов обновления: " + run.error);
    print_error_marker("OFFLINE: ошибка загрузки пакетов обновления системы");
  } else if (run.exit_code != 0) {
    log_info("[OFFLINE] dist-upgrade --download-only: " + failure_text(run, 500));
    print_error_marker("OFFLINE: dist-upgrade --download-only завершился с ошибкой");
  } else {
    report_cached(before, "[OFFLINE] Пакеты обновления системы загружены в кэш.",
                  "OFFLINE: пакеты обновления системы загружены в offline-cache",
                  "[OFFLINE] Пакетов обновления системы нет: в кэш не добавлено ни одного .deb.",
                  "OFFLINE: пакетов обновления системы для offline-cache нет");
  }
}

// Tries all names in one apt run and, if that ends with an error code, each name by itself. An
// empty list returns before the STAGE marker, so no stage is opened that would need closing.
void _download_packages_for_offline_archive(const std::vector<std::string>& packages, const GuiInstance* app) {
  const auto names = safe_package_names(packages, "пакеты компонентов");
  if (names.empty()) return;
  print_task_marker("STAGE", "OFFLINE: дозагрузка пакетов компонентов (download-only)");
  if (!network_up()) {
    gui_info("[OFFLINE] Сеть недоступна — пропускаю дозагрузку пакетов для офлайн-архива (--download-only)");
    print_task_marker("CANCEL", "OFFLINE: сеть недоступна, дозагрузка пакетов компонентов пропущена");
    return;
  }
  gui_info("[OFFLINE] Дозагрузка пакетов для офлайн-архива: " + join(names, ", "));
  _offline_progress(app, "Подготовка автономного пакета: загрузка пакетов для компонентов...", 1);
  const std::size_t before = cached_debs();
  // Holds the count from before the joint run. When the retry succeeds, files the failed joint run
  // left in the cache are therefore counted as well.
  auto report = [before] {
    report_cached(before, "[OFFLINE] Пакеты для офлайн-архива загружены в кэш.",
                  "OFFLINE: пакеты компонентов загружены в offline-cache",
                  "[OFFLINE] Новых пакетов для офлайн-архива в кэше нет (все уже в кэше или нечего загружать).",
                  "OFFLINE: новых пакетов компонентов для offline-cache нет");
  };
  ChildRun run = run_apt(apt_command({"install", "--download-only", "-y"}, names), seconds(600));
  // A timeout or a failed start ends the stage without the retry; only a run that ended with an
  // error code goes on to single names.
  if (timed_out(run)) {
    gui_info("[OFFLINE] Таймаут загрузки пакетов для офлайн-архива.");
    print_error_marker("OFFLINE: таймаут загрузки пакетов компонентов");
    return;
  }
  if (failed_to_start(run)) {
    gui_info("[OFFLINE] Ошибка загрузки пакетов для офлайн-архива: " + run.error);
    print_error_marker("OFFLINE: ошибка загрузки пакетов компонентов");
    return;
  }
  if (run.exit_code == 0) {
    report();
    return;
  }
  log_info("[OFFLINE] apt-get install --download-only завершился с ошибкой (пакеты могут быть частично в кэше): " +
       failure_text(run, 500));
  // One unknown name fails the whole run; the others still belong in the kit.
  gui_info("[OFFLINE] Повторная дозагрузка пакетов компонентов по одному...");
  std::vector<std::string> failed;
  for (const auto& name : names)
    if (!download_one(name)) failed.push_back(name);
  log_failed_names(failed);
  // One failed name is enough for the error marker, though packages that did arrive stay in the
  // cache.
  if (failed.empty()) {
    report();
  } else {
    print_error_marker("OFFLINE: ошибка download-only для пакетов компонентов");
  }
}

// Reads dpkg's selection list, where "bash install" is taken and "foo deinstall" is not. If dpkg
// fails or exceeds its 30 seconds the list is empty, which the caller treats as nothing to
// download.
std::vector<std::string> _get_installed_package_names() {
  std::vector<std::string> names;
  ChildRun run = ChildProcess::run({"dpkg", "--get-selections"}, seconds(30), offline_apt_env());
  if (!run.exited() || run.exit_code != 0) return names;
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    auto words = split_words(line);
    if (words.size() >= 2 && words[1] == "install") names.push_back(words[0]);
  }
  return names;
}

// Fetches the packages of the installed system in batches, so that an error sends only one batch,
// not the whole list, into the slow download by single names.
void _download_installed_packages_for_offline_archive(const GuiInstance* app) {
  print_task_marker("STAGE", "OFFLINE: дозагрузка установленных пакетов (--reinstall)");
  if (!network_up()) {
    gui_info("[OFFLINE] Сеть недоступна — пропускаю дозагрузку установленных пакетов (--download-only)");
    print_task_marker("CANCEL", "OFFLINE: сеть недоступна, дозагрузка установленных пакетов пропущена");
    return;
  }
  const auto names = safe_package_names(_get_installed_package_names(), "установленные пакеты");
  if (names.empty()) return;
  gui_info("[OFFLINE] Система уже актуальна — дозагрузка установленных пакетов в кэш (батчами по " +
           std::to_string(BATCH_SIZE_INSTALLED) + ")...");
  _offline_progress(app, "Подготовка автономного пакета: загрузка установленных пакетов (--reinstall)...", 1);
  int clean_batches = 0, fallback_batches = 0;
  std::vector<std::string> failed;
  const std::size_t total = names.size();
  // The batch size must be above zero or `start` would never advance. With a size of 50 and 120
  // names the ranges would be 0-50, 50-100 and 100-120, the last cut short by min(). `batch`
  // counts from 1 and serves only the log.
  for (std::size_t start = 0, batch = 1; start < total; start += BATCH_SIZE_INSTALLED, ++batch) {
    const std::size_t end = std::min(total, start + BATCH_SIZE_INSTALLED);
    const std::vector<std::string> part(names.begin() + static_cast<long>(start), names.begin() + static_cast<long>(end));
    ChildRun run = run_apt(apt_command({"install", "--download-only", "--reinstall", "-y"}, part), seconds(600));
    // A timeout gives up the whole stage, and the batches still to come are not tried. Any other
    // failure costs only this batch its joint run.
    if (timed_out(run)) {
      gui_info("[OFFLINE] Таймаут дозагрузки установленных пакетов.");
      print_error_marker("OFFLINE: таймаут дозагрузки установленных пакетов");
      return;
    }
    if (run.exited() && run.exit_code == 0) {
      ++clean_batches;
    } else {
      ++fallback_batches;
      std::string text = trim(run.err);
      if (text.empty()) text = trim(run.out);
      // A process that never started has no output, so its reason can only come from run.error.
      if (text.empty() && failed_to_start(run)) text = run.error;
      log_info("[OFFLINE] Батч " + std::to_string(batch) + " завершился с ошибкой, перехожу на поштучную дозагрузку" +
           (text.empty() ? std::string(".") : ": " + text.substr(0, 300)));
      // Names that failed are collected across all batches and reported once, after the loop.
      for (const auto& name : part)
        if (!download_one(name)) failed.push_back(name);
    }
    // `end` is also the number of names handled so far. The percentage stays at 1 throughout; the
    // count in the text is what shows the advance.
    if (app)
      _offline_progress(app, "Загрузка установленных пакетов... (" + format_count_pair(static_cast<long long>(end),
                                                                                        static_cast<long long>(total)) +
                                 ")",
                        1);
  }
  if (fallback_batches > 0) {
    gui_info("[OFFLINE] Батчей без fallback: " + std::to_string(clean_batches) + ", с fallback: " +
             std::to_string(fallback_batches) + ", пакетов с ошибкой: " + std::to_string(failed.size()));
    log_failed_names(failed);
  }
  gui_info("[OFFLINE] Дозагрузка установленных пакетов завершена.");
  // DONE means that every batch was gone through, even if single names failed; those are told in
  // the log lines before it.
  print_task_marker("DONE", "OFFLINE: дозагрузка установленных пакетов завершена");
}

}  // namespace qvt
