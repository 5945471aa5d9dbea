/*
 * Runs winetricks verbs in a Wine prefix and fetches installer files through one downloader that
 * the object owns. The constructor settles the cache folder and script path that the other methods
 * read. An install picks the user and the Wine executable, runs a listing first and starts the
 * verbs unless that listing timed out, then copies the prefix's log into the program log. Both
 * runs poll the global cancel flag and have separate time limits. An install reports success
 * through its return value and the callback, while a download returns a path or throws.
 */
#include "handlers/wine/winetricks_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/download/downloader.h"
#include "core/log/print.h"
#include "core/process/user_command.h"
#include "core/transfer/download_checksum.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {


void debug(const std::string& line) { log_debug("[WINETRICKS MANAGER DEBUG] " + line); }

// For log lines only: {"corefonts", "vcrun2019"} becomes ['corefonts', 'vcrun2019'] and an empty
// list becomes []. Nothing inside a verb is escaped, so this text must not go into a command;
// command_text uses shell_quote for that.
std::string quoted_list(const std::vector<std::string>& verbs) {
  std::string out = "[";
  for (std::size_t i = 0; i < verbs.size(); ++i) out += (i ? ", '" : "'") + verbs[i] + "'";
  return out + "]";
}

// Reads the whole file, then erases from the front: of 25 lines with n = 10 the first 15 go. A
// file of n lines or fewer comes back whole, and one that cannot be opened gives an empty list.
std::vector<std::string> tail_lines(const std::string& path, std::size_t n) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

// The path of the first wine_packages record whose file exists.
std::string catalog_wine() {
  const Json& components = components_config();
  for (auto it = components.begin(); it != components.end(); ++it) {
    const ComponentRecord entry(it.value());
    if (entry.category() != "wine_packages") continue;
    const std::string path = entry.path();
    // With an error code passed in, a path that cannot be examined counts as absent and the search
    // goes on to the next record instead of throwing.
    std::error_code ec;
    if (!path.empty() && fs::exists(path, ec)) return path;
  }
  return "";
}

}  // namespace

WinetricksManager::WinetricksManager(std::string kelmora_dir, WinetricksTimings timings,
                                     DownloadSettings download_settings)
    : kelmora_dir_(std::move(kelmora_dir)), timings_(std::move(timings)) {
  // The order matters: winetricks_path_ is built from cache_dir_, and the availability check at
  // the end reads winetricks_path_.
  cache_dir_ = (fs::path(get_real_user_home()) / ".cache" / "winetricks").string();
  winetricks_path_ = (fs::path(cache_dir_) / "winetricks").string();
  downloader_ = std::make_unique<UniversalDownloader>(std::move(download_settings));
  // Neither a folder that cannot be created nor a failed permission fix stops construction. The
  // object then still exists, and an absent script is reported by the check below and again by
  // each install that has verbs to run.
  std::error_code ec;
  fs::create_directories(cache_dir_, ec);
  try {
    fix_permissions(cache_dir_, true);
  } catch (...) {
  }
  _check_winetricks_availability();
}

void WinetricksManager::_check_winetricks_availability() {
  struct stat st {};
  if (::stat(winetricks_path_.c_str(), &st) != 0) {
    log_warning("Оригинальный winetricks не найден: " + winetricks_path_);
    return;
  }
  // access() tests with the real user id, not the effective one. Mode 0755 lets every account read
  // and execute the script, which matters when root starts it through su as another user.
  if (::access(winetricks_path_.c_str(), X_OK) != 0) ::chmod(winetricks_path_.c_str(), 0755);
}

// Builds the text for the su form, where a shell reads it, so the environment travels as exports.
// The parts are joined with &&, so a failed cd keeps the script from starting. For the verb
// corefonts, prefix /p and no Wine path the text is, quoting aside: cd <script folder> && export
// WINEDEBUG=-all && export WINEPREFIX=/p && <script> --unattended corefonts.
std::string WinetricksManager::command_text(const std::vector<std::string>& verbs, const std::string& wineprefix,
                                            const std::string& wine, bool metadata) const {
  std::vector<std::string> parts = {"cd " + shell_quote(fs::path(winetricks_path_).parent_path().string()),
                                    "export WINEDEBUG=-all"};
  // An empty value is left out rather than exported as an empty string, so winetricks sees the
  // variable as not set here and makes its own choice.
  if (!wineprefix.empty()) parts.push_back("export WINEPREFIX=" + shell_quote(wineprefix));
  if (!wine.empty()) parts.push_back("export WINE=" + shell_quote(wine));
  std::string text = join(parts, " && ") + " && " + shell_quote(winetricks_path_) + " " + WINETRICKS_UNATTENDED_ARG;
  // The listing form leaves the verbs out and drops both output streams in the shell itself.
  if (metadata) return text + " list dlls >/dev/null 2>&1";
  for (const auto& verb : verbs) text += " " + shell_quote(verb);
  return text;
}

// Returns true for an empty list or when the verb run exits with 0; a missing script, a timeout,
// an exception caught around the runs or any other exit gives false. The callback gets at most one
// text per call, and none for an empty list or a missing script.
bool WinetricksManager::install_wine_packages(const std::vector<std::string>& verbs, const std::string& wineprefix,
                                              const std::string& wine_given,
                                              const std::function<void(const std::string&)>& callback) {
  if (verbs.empty()) return true;
  auto tell = [&](const std::string& text) {
    if (callback) callback(text);
  };
  debug("========== НАЧАЛО УСТАНОВКИ ==========");
  debug("Компоненты: " + join(verbs, ", "));
  debug("WINEPREFIX: " + wineprefix);
  const bool script_exists = fs::exists(winetricks_path_);
  debug("winetricks: " + winetricks_path_ + " (существует: " + (script_exists ? "да" : "нет") + ")");
  // Without a prefix the place of the log is not known, so the empty path switches off both the
  // look before the run and the copy after it.
  const std::string log_path = wineprefix.empty() ? "" : (fs::path(wineprefix) / "winetricks.log").string();
  if (!log_path.empty()) {
    std::error_code ec;
    const bool had_log = fs::exists(log_path, ec);
    debug("winetricks.log до установки: " + std::string(had_log ? "есть" : "нет"));
    if (had_log) {
      debug("Размер winetricks.log: " + std::to_string(fs::file_size(log_path, ec)));
      for (const auto& line : tail_lines(log_path, 10)) debug("  " + line);
    }
  }
  if (!script_exists) {
    log_error("[WinetricksManager] Оригинальный winetricks не найден: " + winetricks_path_);
    debug("========== КОНЕЦ УСТАНОВКИ ==========");
    return false;
  }

  // The real user comes first because it can differ from the effective account when the program
  // runs as root. If neither lookup gives a name, user stays empty and the direct form is chosen
  // below.
  std::string user;
  if (auto real = get_real_user()) {
    user = *real;
  } else if (auto own = lookup_account(::geteuid())) {
    user = own->name;
  }
  std::string wine;
  std::string wine_origin;
  std::error_code ec;
  // A path from the caller counts only if it exists. Otherwise the first existing catalog path
  // replaces it, and with none of those either WINE stays unset and a warning is logged, but the
  // install goes on.
  if (!wine_given.empty() && fs::exists(wine_given, ec)) {
    wine = wine_given;
    wine_origin = "передан вызывающим";
  } else {
    wine = catalog_wine();
    wine_origin = "из конфигурации компонентов";
    if (wine.empty()) {
      log_warning("Wine не найден в конфигурации компонентов");
      log_warning("Переменная WINE не установлена — winetricks может использовать системный wine");
    }
  }
  debug("Пользователь: " + user);
  debug("Папка winetricks: " + fs::path(winetricks_path_).parent_path().string() +
        ", файл: " + fs::path(winetricks_path_).filename().string());
  debug("WINE: " + (wine.empty() ? std::string("не задан") : wine + " (" + wine_origin + ")"));

  // su is used only by root acting for a named account other than root; verbs run as root would
  // leave root-owned files in that user's prefix. In the other cases the script starts directly
  // under the current account.
  const bool as_user = ::geteuid() == 0 && !user.empty() && user != "root";
  // A stop (the cancel flag, Ctrl+C in the console) ends winetricks with its
  // whole group: it runs in a session of its own, out of the terminal's reach.
  ChildLimits metadata_limits;
  metadata_limits.timeout = timings_.metadata_limit;
  metadata_limits.now = timings_.now;
  metadata_limits.cancelled = [] { return get_cancel_operation(); };
  ChildLimits verb_limits;
  verb_limits.timeout = timings_.verb_limit;
  verb_limits.now = timings_.now;
  verb_limits.cancelled = [] { return get_cancel_operation(); };
  // Winetricks and the programs it starts may print bytes that are not UTF-8; these are replaced
  // by U+FFFD, whose UTF-8 form is EF BF BD. Trimming is on the right only, so indentation
  // survives, and lines left empty are not logged.
  auto log_line = [](const std::string& line) {
    std::string text = trim_right(utf8_lossy(line, "\xEF\xBF\xBD"));
    if (!text.empty()) log_info("[WINETRICKS] " + text);
  };

  bool timed_out = false;
  ChildRun run;
  try {
    if (as_user) {
      debug("Форма команды: su -l <пользователь> -c <команда>");
      ChildStart meta;
      meta.argv = su_command(user, command_text(verbs, wineprefix, wine, true));
      meta.out = ChildOutput::discarded;
      meta.err = ChildOutput::discarded;
      timed_out = ChildProcess::run(meta, metadata_limits).end == ChildRun::End::timed_out;
      // Only a timeout of the listing holds the verbs back; its exit code is not looked at. After
      // such a timeout run keeps its default value, and the timed_out branch further down returns
      // before the exit code is read.
      if (!timed_out) {
        universal_print("[WINETRICKS MANAGER INFO] WINEPREFIX='" + wineprefix + "' компоненты=" + quoted_list(verbs) +
                            " (" + WINETRICKS_UNATTENDED_ARG + ", без -f)",
                        {"analysis", "INFO", true});
        run = run_user_command_streamed(user, command_text(verbs, wineprefix, wine, false), verb_limits, log_line);
      }
    } else {
      debug("Форма команды: прямой запуск");
      // No shell is involved in this form, so the values go in unquoted; quotes put around a path
      // here would become part of it.
      std::vector<std::string> env = {"WINEDEBUG=-all"};
      if (!wineprefix.empty()) env.push_back("WINEPREFIX=" + wineprefix);
      if (!wine.empty()) env.push_back("WINE=" + wine);
      // The script's folder is its working folder: winetricks runs from there.
      const std::string script_dir = fs::path(winetricks_path_).parent_path().string();
      ChildStart meta;
      meta.argv = {winetricks_path_, WINETRICKS_UNATTENDED_ARG, "list", "dlls"};
      meta.working_dir = script_dir;
      meta.extra_env = env;
      meta.out = ChildOutput::discarded;
      meta.err = ChildOutput::discarded;
      timed_out = ChildProcess::run(meta, metadata_limits).end == ChildRun::End::timed_out;
      if (!timed_out) {
        ChildStart start;
        start.argv = {winetricks_path_, WINETRICKS_UNATTENDED_ARG};
        start.working_dir = script_dir;
        // The verbs follow the unattended argument, the same order as in command_text, and each
        // one is an argument of its own.
        start.argv.insert(start.argv.end(), verbs.begin(), verbs.end());
        start.extra_env = env;
        start.out = ChildOutput::streamed;
        // Error output joins standard output, so both reach log_line as one stream.
        start.err = ChildOutput::to_stdout;
        run = ChildProcess::run_streamed(start, verb_limits, log_line);
      }
    }
    // A timeout of the verb run sets the same flag as one of the listing, so both leave through
    // the single timeout exit below.
    if (!timed_out && run.end == ChildRun::End::timed_out) {
      timed_out = true;
      universal_print("[WinetricksManager] Таймаут при установке компонентов (winetricks)", GUI_ERROR);
    }
    // A failed start is only reported here; the return value is still settled below.
    if (!timed_out && run.end == ChildRun::End::not_started)
      universal_print("[WinetricksManager] Не удалось запустить процесс " + join(verbs, " ") + ": " + run.error,
                      GUI_ERROR);
  } catch (const std::exception& e) {
    tell(std::string("Исключение при установке компонентов: ") + e.what());
    log_error(std::string("[WinetricksManager] Исключение при установке компонентов: ") + e.what());
    return false;
  }

  // This comes before the timeout exit so that a run cut short also leaves its winetricks.log in
  // the program log. The file is copied whole, not just the part this run added.
  if (!log_path.empty() && fs::exists(log_path, ec)) {
    std::ifstream in(log_path);
    if (!in) {
      log_error("[WINETRICKS MANAGER DEBUG] Ошибка чтения winetricks.log после установки: не удалось открыть");
    } else {
      log_info("[WINETRICKS MANAGER LOG] ========== " + log_path + " ==========");
      bool any = false;
      for (std::string line; std::getline(in, line); any = true) log_info("[WINETRICKS MANAGER LOG] " + line);
      if (!any) log_info("[WINETRICKS MANAGER LOG] Лог-файл пуст");
      log_info("[WINETRICKS MANAGER LOG] ========== КОНЕЦ winetricks.log ==========");
    }
  }
  if (timed_out) {
    tell("Таймаут при установке компонентов");
    universal_print("[WinetricksManager] Таймаут при установке компонентов", GUI_ERROR);
    debug("========== КОНЕЦ УСТАНОВКИ ==========");
    return false;
  }
  // A run that did not exit by itself has no exit code to report; -1 stands in for it, so it
  // cannot be mistaken for the 0 of a success.
  const int code = run.exited() ? run.exit_code : -1;
  debug("Код возврата: " + std::to_string(code));
  debug("========== КОНЕЦ УСТАНОВКИ ==========");
  if (code == 0) {
    tell("Установлены компоненты: " + join(verbs, ", "));
    return true;
  }
  tell("Ошибка установки компонентов (см. лог [WINETRICKS] выше)");
  universal_print("[WinetricksManager] Winetricks завершился с кодом " + std::to_string(code), GUI_ERROR);
  return false;
}

// The digest is lowered because _download compares it with == against an expected value it has
// lowered too. The empty result of an unreadable file cannot pass as a match there, since that
// comparison is made only for a non-empty expected value.
std::string WinetricksManager::_sha256(const std::string& path) {
  std::string error;
  auto digest = file_digest_hex(path, "sha256", &error);
  return digest ? to_lower_ascii(*digest) : "";
}

std::string WinetricksManager::_download(const std::string& url, const std::string& destination,
                                         const std::string& expected_sha256, const std::string&, const std::string&) {
  const std::string name = fs::path(destination).filename().string();
  // Trimming and lowering let a checksum such as " AB12 " match a digest of "ab12"; one made of
  // blanks alone counts as not given.
  const std::string expected = to_lower_ascii(trim(expected_sha256));
  std::error_code ec;
  // Remembered before the download so that the fallback at the end knows a file was there from the
  // start. Without a checksum nothing can confirm that file, so a download is tried first even
  // when it exists.
  const bool cached = fs::is_regular_file(destination, ec);
  if (cached && !expected.empty() && _sha256(destination) == expected) {
    log_info("[WinetricksManager] Файл уже в кэше пользователя: " + name);
    return destination;
  }
  log_info("[WinetricksManager] Файл не найден в кэше, пробуем скачать: " + name + "...");
  fs::create_directories(fs::path(destination).parent_path(), ec);
  try {
    fix_permissions(fs::path(destination).parent_path().string(), true);
  } catch (...) {
  }

  // The checksum is checked on the part file: a bad download replaces nothing.
  DownloadOptions options;
  options.expected_sha256 = expected;
  // A file may already stand at the destination here, unconfirmed or with another checksum, so a
  // fresh fetch is asked for.
  options.force_redownload = true;
  try {
    DownloadResult result = downloader_->download_file(url, destination, options);
    if (result.ok) {
      if (expected.empty()) log_info("[WinetricksManager] Актуальный SHA256 для " + name + ": " + _sha256(destination));
      log_info("[WinetricksManager] [OK] Скачан: " + name);
      return destination;
    }
    // rfind from position 0 is a starts-with test. A checksum failure is recognised by the opening
    // words of the downloader's text, so the two wordings must stay in step; the branches differ
    // only in what they log.
    if (!expected.empty() && result.text.rfind("Проверка целостности не пройдена", 0) == 0)
      log_warning("[WinetricksManager] [WARNING] SHA256 не совпадает после скачивания, пробуем другие источники...");
    else
      log_warning("[WinetricksManager] Ошибка скачивания: " + (result.text.empty() ? "Неизвестная ошибка" : result.text) +
                  ", пробуем другие источники...");
  } catch (const std::exception& e) {
    // An exception from the downloader is treated like a failed result: the cached file gets its
    // chance before the function gives up.
    log_warning(std::string("[WinetricksManager] Ошибка скачивания: ") + e.what() + ", пробуем другие источники...");
  }
  // Offline, an installer kept without a checksum is still the best there is.
  if (cached && expected.empty() && fs::is_regular_file(destination, ec)) {
    log_warning("[WinetricksManager] Скачивание не удалось, используется файл из кэша: " + name);
    return destination;
  }
  // With a checksum given, control comes here even if an old file exists, because that file has
  // already failed the comparison at the top.
  throw std::runtime_error("Не удалось получить файл " + name + " из всех доступных источников:\n" +
                           "  1. Кэш пользователя (~/.cache/winetricks): не найден\n" +
                           "  2. Скачивание через UniversalDownloader: ошибка\n" + "URL: " + url);
}

}  // namespace qvt
