/*
 * Installs Wine packages from .deb files with dpkg or apt and confirms the result through the
 * component's status check. The package file comes from an unpacked archive or from the general
 * file resolver, and the folder it lies in is noted in an InstallTemp that install owns and clears
 * after the steps end. Before installing, dpkg's own state is checked and repaired where possible.
 * If the package tool reports success but the status check does not find the component, the
 * package is removed and installed once more from the same file. In the step functions an empty
 * result means a failure that was already reported.
 */
#include "handlers/wine/wine_package_handler.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/text/package_name.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"
#include "utils/kits/tar/tar_extract.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The three channels are the same for each command here; callers choose only the process type,
// such as install, fix or remove.
RunCommandOptions shown_everywhere(const std::string& type) {
  RunCommandOptions o;
  o.process_type = type;
  o.channels = {"file", "terminal", "gui"};
  return o;
}

// dpkg never stops to ask about a changed configuration file.
const std::vector<std::string> DPKG_CONF = {"--force-confdef", "--force-confold"};

// Joins lists into one argument list in the order given, so fixed options and file names can be
// written side by side.
std::vector<std::string> words(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// All files go into one dpkg call, so packages that depend on each other can be given together.
// For a.deb and b.deb the command is dpkg --force-confdef --force-confold -i a.deb b.deb.
std::vector<std::string> dpkg_install(const std::vector<std::string>& files) {
  return words({{"dpkg"}, DPKG_CONF, {"-i"}, files});
}

// Cyrillic capitals А..Я and Ё become small letters; everything else stays.
std::string to_lower_cyrillic(std::string_view text) {
  // The ASCII letters are done first; the loop then works on the UTF-8 bytes, where each of these
  // Cyrillic letters takes two.
  std::string out = to_lower_ascii(text);
  // The bound keeps i + 1 inside the text, so a text cut off in the middle of a letter is not read
  // past its end.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]);
    auto b1 = static_cast<unsigned char>(out[i + 1]);
    // The small letter has the same first byte here: А is D0 90 and а is D0 B0, a difference of
    // 0x20.
    if (b0 == 0xD0 && b1 >= 0x90 && b1 <= 0x9F) {  // А..П -> а..п
      out[i + 1] = static_cast<char>(b1 + 0x20);
    } else if (b0 == 0xD0 && b1 >= 0xA0 && b1 <= 0xAF) {  // Р..Я -> р..я
      // The small letters from р on start with D1, so both bytes change: Р is D0 A0 and becomes D1
      // 80.
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(b1 - 0x20);
    } else if (b0 == 0xD0 && b1 == 0x81) {  // Ё -> ё
      // Ё lies outside the alphabet's range and needs its own pair: D0 81 becomes D1 91.
      out[i] = static_cast<char>(0xD1);
      out[i + 1] = static_cast<char>(0x91);
    }
    // Steps over the second byte of a letter just handled. It tests b0, which still holds the
    // first byte as it was before any change.
    if (b0 >= 0xC0) ++i;
  }
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Accepts one string or a list of strings and gives a list in both cases. A missing key gives an
// empty list, and list items that are not strings are passed over.
std::vector<std::string> references(const Json& record, const char* key) {
  const Json* value = json_field(record, key);
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_string()) out.push_back(trim(value->get<std::string>()));
  if (value->is_array())
    for (const auto& item : *value)
      if (item.is_string()) out.push_back(trim(item.get<std::string>()));
  return out;
}

// A folder that cannot be removed only leaves a warning, because the result of the install is
// already settled when this runs.
void remove_temp_folder(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    log_warning("Не удалось удалить временную директорию " + dir + ": " + ec.message());
  else
    log_warning("Ошибка при удалении временной директории " + dir + ": " + ec.message());
}

std::string make_private_temp(const std::string& root, const std::string& prefix) {
  // mkdtemp writes the final name over the six X characters, which is why it gets the string's own
  // buffer and the same string is returned.
  std::string pattern = (fs::path(root) / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("не удалось создать временную папку " + pattern);
  return pattern;  // mode 0700, root's
}

}  // namespace

// The counterpart of DPKG_CONF for apt: each dpkg option has to be passed as a pair of "-o" and
// its setting, so the pairs must stay together and in order.
const std::vector<std::string> APT_KEEP_CONFFILES = {"-o", "Dpkg::Options::=--force-confdef", "-o",
                                                     "Dpkg::Options::=--force-confold"};

WinePackageHandler::WinePackageHandler(HandlerOptions options, WinePackageSettings settings)
    : ComponentHandler(std::move(options)), settings_(std::move(settings)) {}

// A sleep given in the settings replaces the real one for the waits of this handler.
void WinePackageHandler::pause(std::chrono::milliseconds duration) const {
  if (settings_.sleep)
    settings_.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

// An exception in the check counts as "not installed". During an install that leads to the repeat,
// not to an abort.
bool WinePackageHandler::check_status(const std::string& component_id, const Json&) {
  try {
    return check_component_status(component_id);
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка проверки статуса ") + component_id + ": " + e.what());
    return false;
  }
}

// The name comes from the catalog entry found by the id; the record passed in is not used for it.
std::optional<std::string> WinePackageHandler::_get_package_name_from_config(const std::string& component_id,
                                                                           const Json&) const {
  const Json* entry = find_component(component_id);
  std::string name = entry ? ComponentRecord(*entry).package_name() : "";
  if (name.empty()) return std::nullopt;
  return name;
}

// For callers that put the name on a command line run by root. An invalid name is logged and then
// treated like a missing one, so the caller has one case to handle.
std::optional<std::string> WinePackageHandler::checked_package_name(const std::string& component_id,
                                                                    const Json& config) const {
  auto package = _get_package_name_from_config(component_id, config);
  if (package && !is_valid_package_name(*package)) {
    log_error("[ERROR] Недопустимое имя пакета " + *package + " для " + component_id);
    package.reset();
  }
  if (!package) log_error("Не удалось определить имя пакета для " + component_id);
  return package;
}

// An id the catalog does not know gives an empty list, which callers read as nothing to stop.
std::vector<std::string> WinePackageHandler::catalog_processes_to_stop(const std::string& component_id) {
  const Json* entry = find_component(component_id);
  return entry ? ComponentRecord(*entry).processes_to_stop() : std::vector<std::string>{};
}

// Guesses the source from the form of the record when it names none. Nothing is returned when
// there is neither a package file nor a download link.
std::optional<std::string> WinePackageHandler::infer_source_priority(const Json& config) {
  const ComponentRecord record(config);
  const std::string package_file = record.package_file_text();
  // A path that goes on behind the archive's name means a file inside it:
  // "dist/wine.tar.gz/wine.deb" gives "archive". This comes before the link test, so a web link of
  // that form counts as an archive too.
  if (contains(package_file, ".tar.gz/") || contains(package_file, ".tar/")) return "archive";
  if (package_file.starts_with("http://") || package_file.starts_with("https://")) return "url";
  if (!package_file.empty()) return "direct";
  // Reached only with an empty package file; a link for either architecture is enough.
  if (!record.download_url_text().empty() || !record.download_url_text("x86").empty() || !record.download_url_text("x64").empty())
    return "url";
  return std::nullopt;
}

bool WinePackageHandler::install(const std::string& component_id, const Json& config) {
  // Lives outside the frame, so the folder noted by the steps is still known when they end early
  // or throw.
  InstallTemp temp;
  auto failure = [&](const std::exception& e) {
    universal_print(std::string("[ERROR] Ошибка установки ") + component_id + ": " + e.what(), GUI_ERROR);
  };
  const bool ok = run_in_frame("WinePackageHandler", "install", component_id, failure,
                               [&] { return install_steps(component_id, config, temp); });
  // Only folders made by unpacking or downloading are deleted. A folder noted for a file found by
  // its direct path is left alone.
  if (!temp.dir.empty() && (temp.kind == "archive" || temp.kind == "url") && fs::exists(temp.dir))
    remove_temp_folder(temp.dir);
  return ok;
}

// Gets the package file first, then sets the status, repairs dpkg, installs and checks. The result
// is true, or nothing after an error.
std::optional<bool> WinePackageHandler::install_steps(const std::string& component_id, const Json& config,
                                                      InstallTemp& temp) {
  const ComponentRecord record(config);
  // The cancel flag belongs to the operation: the installer clears it once
  // when it starts, so a cancel between two commands still counts here.
  const std::string name = record.name(component_id);
  universal_print("Установка компонента: " + name, {"analysis", "INFO", true});
  _update_progress("Установка " + name, 0, 0, "Подготовка к установке " + component_id);
  // When the preparation fails there is no point in looking for a package file, so the steps end
  // here.
  if (!_prepare_dpkg_archive_if_needed(config, kelmora_dir().empty() ? get_kelmora_dir() : kelmora_dir(),
                                       settings_.archive_prepare))
    return std::nullopt;
  const std::string method = record.package_install_method();
  const std::string mode = record.dpkg_install_mode();
  const std::string package_ref = trim(record.package_file_text());
  // All three conditions are needed: the dpkg method, the mode that installs every .deb from the
  // given paths, and a reference into an archive. Otherwise the file resolver looks for the
  // package.
  const bool archive_branch = method == "dpkg" && mode == "all_debs_from_paths" &&
                              (contains(package_ref, ".tar.gz/") || contains(package_ref, ".tar/"));
  std::optional<std::string> package_file;
  if (archive_branch) {
    package_file = package_file_from_archive(component_id, config, temp);
  } else {
    // Resolution may fall back to a download: its folder is tracked from here.
    package_file = package_file_resolved(component_id, config, temp);
  }
  if (!package_file) return std::nullopt;

  // Set only once a package file is at hand, so a failed search does not pass through the
  // "installing" status.
  _update_status(component_id, ComponentTag::installing);
  _update_progress("Установка " + name, 50, 50, "Установка через apt...");
  dpkg_health_check(method);

  int code = -1;
  if (method == "dpkg") {
    // An empty step means the settings or the files were not usable and the reason is already
    // shown; a number is dpkg's exit code.
    auto step = install_with_dpkg(component_id, config, *package_file, temp.dir);
    if (!step) return std::nullopt;
    code = *step;
  } else {
    // The package file is an absolute path here, which makes apt install that file instead of
    // looking up a package of that name.
    code = _run_process(words({{"apt", "install", "-y"}, APT_KEEP_CONFFILES,
                               {APT_KEEP_DOWNLOADED_PACKAGES_OPT[0], APT_KEEP_DOWNLOADED_PACKAGES_OPT[1]},
                               {*package_file}}),
                        shown_everywhere("install"));
  }

  // A nonzero code ends the install at once. The repeat below is only for a tool that reported
  // success.
  if (code != 0) {
    log_error("Установка пакета " + name + " (код: " + std::to_string(code) + ")");
    return std::nullopt;
  }
  ::sync();
  // After the sync, a short wait before the status check looks at the newly installed files.
  pause(200ms);
  if (check_status(component_id, config)) {
    log_info("Пакет " + name + " установлен успешно");
    _update_progress("Установка " + name, 100, 100, name + " установлен успешно");
    _update_status(component_id, ComponentTag::ok);
    return true;
  }
  // The tool reported success, yet the check did not find the component. The temp folder still
  // exists, since install removes it only after these steps.
  return repeat_install(component_id, config, method, *package_file, temp.dir);
}

// Unpacks the whole archive into a private folder and returns the path of the wanted .deb in it.
// Exceptions are reported here and turned into an empty result.
std::optional<std::string> WinePackageHandler::package_file_from_archive(const std::string& component_id,
                                                                         const Json& config, InstallTemp& temp) {
  const ComponentRecord record(config);
  const std::string package_ref = trim(record.package_file_text());
  try {
    const std::string kelmora = kelmora_dir().empty() ? get_kelmora_dir() : kelmora_dir();
    auto archive = component_files()._find_archive(kelmora, component_id);
    std::error_code ec;
    // A path that names a folder or no longer exists is treated like an archive that was not
    // found.
    if (!archive || !fs::is_regular_file(*archive, ec)) {
      universal_print("[ERROR] Не найден архив для компонента " + component_id, GUI_ERROR);
      return std::nullopt;
    }
    // Root installs what lies here, so the folder stays root's and private
    // until the install ends: a user could otherwise swap the .deb.
    temp.dir = make_private_temp(settings_.temp_root, "astra_extract_wine_");
    // Goes together with temp.dir: install deletes the folder only when the kind says "archive" or
    // "url". Both are set before unpacking, so a failed or cancelled one is cleared away too.
    temp.kind = "archive";
    // The last argument lets a cancel stop a long unpacking.
    ExtractResult result = extract_archive(*archive, temp.dir, std::nullopt, {}, [] { return get_cancel_operation(); });
    if (!result.success) {
      universal_print("[ERROR] Не удалось распаковать архив компонента " + component_id + ": " +
                          result.error.value_or(""),
                      GUI_ERROR);
      return std::nullopt;
    }
    // Only the file name counts, not its place in the archive: from "wine.tar.gz/pool/wine_9.deb"
    // it looks for "wine_9.deb" at any depth.
    const std::string wanted = fs::path(package_ref).filename().string();
    for (auto it = fs::recursive_directory_iterator(temp.dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // A link with the right name is not taken, because it could lead to a file outside the
      // private folder. The first real file that matches wins.
      if (it->path().filename() == wanted && it->is_regular_file(ec) && !it->is_symlink(ec)) {
        log_info("Архив распакован полностью, deb найден: " + wanted);
        return it->path().string();
      }
    }
    // A rebuilt archive names its files by the versions it fetched.
    if (auto package = _get_package_name_from_config(component_id, config); package && is_valid_package_name(*package))
      if (auto deb = _find_deb_for_package(*package, {temp.dir})) {
        log_info("Архив распакован полностью, deb пакета " + *package + " найден: " + fs::path(*deb).filename().string());
        return deb;
      }
    universal_print("[ERROR] Не найден .deb " + wanted + " в распакованном архиве (" + *archive + ")", GUI_ERROR);
    return std::nullopt;
  } catch (const std::exception& e) {
    universal_print("[ERROR] Ошибка подготовки dpkg-архива для " + component_id + ": " + e.what(), GUI_ERROR);
    return std::nullopt;
  }
}

// Lets the shared resolver find the file directly, in an archive or by download, in the order the
// record gives or, failing that, the inferred one.
std::optional<std::string> WinePackageHandler::package_file_resolved(const std::string& component_id,
                                                                     const Json& config, InstallTemp& temp) {
  const ComponentRecord record(config);
  std::optional<std::string> priority = record.given_source_priority();
  if (!priority) priority = infer_source_priority(config);
  const bool fallback = record.source_fallback();
  auto resolved = component_files()._resolve_component_files(component_id, true, priority, fallback);
  if (resolved) {
    // Noted before the result is judged, so that the folder is cleared even when the steps end
    // because the file is missing or refused.
    temp.dir = resolved->temp_dir;
    temp.kind = resolved->source;
  }
  // The resolver can succeed without a "default" entry, and the install needs exactly that one
  // file.
  if (!resolved || !resolved->files.count("default")) {
    log_error(" Файл пакета не найден для " + component_id);
    log_error(" Приоритет источника: " + priority.value_or("auto") + ", fallback: " + (fallback ? "True" : "False"));
    return std::nullopt;
  }
  // The rule applies only to files that were really downloaded; a link in the record does no harm
  // when the file came from an archive or a direct path.
  if (resolved->source == "url" && trim(record.download_sha256()).empty()) {
    // Plain HTTP can be changed on the way; root installs only what a checksum vouches for.
    for (const char* key : {"package_file", "download_url"})
      for (const auto& url : references(config, key))
        if (url.starts_with("http://")) {
          log_error("[ERROR] Пакет по ссылке http:// без download_sha256 не устанавливается: " + url);
          return std::nullopt;
        }
  }
  if (resolved->source == "archive") log_info("Файл извлечен из архива");
  if (resolved->source == "url") log_info("Файл загружен из интернета");
  if (resolved->source == "direct") log_info("Файл найден по прямому пути");
  // apt takes a bare file name for a package name, so the path has to be absolute.
  return fs::absolute(resolved->files.at("default")).string();
}

// Returns nothing and never stops the install: whether dpkg works is shown by the install command
// that follows.
void WinePackageHandler::dpkg_health_check(const std::string& method) {
  log_info("Проверка состояния dpkg перед установкой...");
  const RunCommandOptions fix = shown_everywhere("fix");
  ChildStart audit;
  audit.argv = {"dpkg", "--audit"};
  // The messages on both outputs count as findings, so they are read as one text.
  audit.err = ChildOutput::to_stdout;
  ChildLimits limits;
  limits.timeout = settings_.audit_limit;
  limits.cancelled = [] { return get_cancel_operation(); };
  ChildRun run = ChildProcess::run(audit, limits);
  // An audit that did not finish says nothing about dpkg's state, so the general repair is run as
  // a precaution and the findings are not looked at.
  if (!run.exited()) {
    const std::string error = run.end == ChildRun::End::timed_out ? "таймаут" : run.error;
    log_warning("[WARNING] Ошибка проверки состояния dpkg: " + error);
    log_info("[INFO] Запускаем dpkg --configure -a для восстановления...");
    _run_process({"dpkg", "--configure", "-a"}, fix);
    return;
  }
  // dpkg --audit exits 0 while it lists problems, in any language.
  const bool listed = !trim(run.out).empty();
  if (listed) log_warning("[WARNING] Обнаружены проблемы с dpkg в выводе команды");
  // Both must hold for a healthy dpkg: no text and exit code 0. A nonzero code without text still
  // starts the repair.
  if (!listed && run.exit_code == 0) return;
  log_warning("[WARNING] Обнаружены проблемы с dpkg, выполняем автоматическое исправление...");
  log_info("[INFO] Запускаем dpkg --configure -a для восстановления...");
  const int code = _run_process({"dpkg", "--configure", "-a"}, fix);
  // The words are searched in small letters, so a line that begins with "Триггеры" is found as
  // well.
  const std::string lowered = to_lower_cyrillic(run.out);
  if (contains(lowered, "триггеров") || contains(lowered, "триггеры")) {
    log_info("[INFO] Обрабатываем необработанные триггеры...");
    // Runs whatever the first repair returned; only the code of the first one decides the branches
    // below.
    _run_process({"dpkg", "--configure", "--pending"}, fix);
  }
  if (code == 0) {
    // With the dpkg method a failed repair must not bring in apt, which could fetch packages from
    // a repository; only the apt method tries --fix-broken.
    log_info("[INFO] dpkg восстановлен успешно");
  } else if (method != "dpkg") {
    log_warning("[WARNING] dpkg --configure -a завершился с ошибкой, пробуем apt --fix-broken...");
    if (_run_process(words({{"apt", "--fix-broken", "install", "-y"}, APT_KEEP_CONFFILES}), fix) == 0)
      log_info("[INFO] Сломанные зависимости исправлены");
  } else {
    log_warning("[WARNING] dpkg --configure -a завершился с ошибкой, но для dpkg не используем apt");
  }
}

// Shared by the first install and the repeat, so both look for the dependencies in the same
// folders.
std::vector<std::string> WinePackageHandler::preinstall_folders(const Json& config, const std::string& temp_dir) const {
  const ComponentRecord record(config);
  return _resolve_paths(record.dpkg_preinstall_deb_search_paths(), temp_dir, settings_.offline_repo_path);
}

// Installs the dependencies first and then the main package or set. An empty result stands for a
// fault in the settings or a missing file, already shown; a number is the exit code of the main
// dpkg run, or 0 when its set was empty.
std::optional<int> WinePackageHandler::install_with_dpkg(const std::string& component_id, const Json& config,
                                                         const std::string& package_file, const std::string& temp_dir) {
  const ComponentRecord record(config);
  const std::vector<std::string> preinstall = record.dpkg_preinstall_packages();
  const Json* search = record.dpkg_preinstall_deb_search_paths_value();
  auto settings_error = [&](const std::string& text) -> std::optional<int> {
    universal_print(text, GUI_ERROR);
    return std::nullopt;
  };
  // A missing key, null, an empty list and an empty string all count as "no folders given".
  const bool no_search = !search || search->is_null() || (search->is_array() && search->empty()) ||
                         (search->is_string() && search->get<std::string>().empty());
  if (!preinstall.empty() && no_search)
    return settings_error(
        "[ERROR] Для dpkg_preinstall_packages требуется dpkg_preinstall_deb_search_paths в конфиге компонента.");
  // Null is allowed and means unset, but any other value that is not a list is refused, even when
  // there are no dependencies to look for.
  if (search && !search->is_null() && !search->is_array())
    return settings_error("[ERROR] dpkg_preinstall_deb_search_paths должен быть списком.");
  // All names are checked before the first dpkg call, so a bad one later in the list cannot leave
  // the earlier ones installed. Blank entries are allowed here and skipped below.
  for (const auto& raw : preinstall)
    if (!trim(raw).empty() && !is_valid_package_name(trim(raw)))
      return settings_error("[ERROR] Недопустимое имя пакета в dpkg_preinstall_packages: " + trim(raw));

  if (!preinstall.empty()) {
    const auto folders = preinstall_folders(config, temp_dir);
    std::vector<std::string> debs;
    for (const auto& raw : preinstall) {
      const std::string package = trim(raw);
      if (package.empty()) continue;
      auto deb = _find_deb_for_package(package, folders);
      // The files are collected completely before anything is installed, so one missing dependency
      // leaves the system as it was.
      if (!deb)
        return settings_error("[ERROR] Не найден .deb для зависимости '" + package + "'. Пути поиска: " +
                              quoted_path_list(folders));
      debs.push_back(fs::absolute(*deb).string());
    }
    // May leave nothing to install, and dpkg -i without a file would fail, hence the test for an
    // empty list that follows.
    debs = _filter_debs_to_install(debs, "dpkg предзависимости", settings_.deb_tools);
    if (!debs.empty()) {
      const int code = _run_process(dpkg_install(debs), shown_everywhere("install"));
      if (code != 0) {
        // Failed dependencies do not end the install: dpkg gets a chance to finish configuring
        // them, and the code of the main package decides.
        universal_print("[WARNING] dpkg -i предзависимостей завершился с кодом " + std::to_string(code) +
                            ". Пробую dpkg --configure -a и продолжаю установку.",
                        {"analysis", "WARNING", true});
        _run_process({"dpkg", "--configure", "-a"}, shown_everywhere("fix"));
      }
    }
  }

  // Starts at 0 so that an empty set counts as success: the status check in install_steps then
  // tells whether the component is really there.
  int code = 0;
  if (record.dpkg_install_mode() == "all_debs_from_paths") {
    const std::string own = _get_package_name_from_config(component_id, config).value_or("");
    auto set = collect_main_deb_set(config, own, temp_dir, settings_.offline_repo_path, settings_.deb_tools);
    // No set at all is an error, unlike an empty set.
    if (!set) return std::nullopt;
    if (!set->empty()) {
      std::vector<std::string> files;
      for (const auto& deb : *set) files.push_back(fs::absolute(deb).string());
      code = _run_process(dpkg_install(files), shown_everywhere("install"));
    }
  } else {
    code = _run_process(dpkg_install({package_file}), shown_everywhere("install"));
  }
  // Finishes packages left unconfigured. Its own exit code is not passed on; the caller gets that
  // of the installing command.
  if (code == 0) _run_process({"dpkg", "--configure", "-a"}, shown_everywhere("install"));
  return code;
}

// Removes the package and installs it again, once. It is the last attempt: whichever part fails,
// the end is the common error line and an empty result.
std::optional<bool> WinePackageHandler::repeat_install(const std::string& component_id, const Json& config,
                                                       const std::string& method, const std::string& package_file,
                                                       const std::string& temp_dir) {
  const ComponentRecord record(config);
  const std::string name = record.name(component_id);
  log_warning("Установка завершилась успешно, но проверочные пути не найдены: " +
              quoted_path_list(record.check_paths()));
  log_info("Попытка гарантированной установки: удаление и переустановка...");
  // The name goes to the remove command, so without a valid one neither removal nor reinstall is
  // tried.
  if (const auto package = checked_package_name(component_id, config)) {
    // Stays -1 when no install command is run, so those cases land in the error branch below.
    int code = -1;
    const std::vector<std::string> processes = catalog_processes_to_stop(component_id);
    if (!processes.empty()) {
      log_info("Остановка процессов перед удалением: " + quoted_path_list(processes));
      // Running programs would hold files of the package that is about to be removed.
      _stop_processes(processes, 30);
      pause(500ms);
    }
    log_info("Удаление пакета " + *package + " для чистой переустановки...");
    // dpkg --remove keeps the configuration files while apt-get purge deletes them too. The "--"
    // ends the options, so the name can't be read as one. The exit code is not used, and the
    // reinstall goes on either way.
    if (method == "dpkg")
      _run_process({"dpkg", "--remove", "--", *package}, shown_everywhere("remove"));
    else
      _run_process(words({{"apt-get", "purge", "-y"}, APT_KEEP_CONFFILES, {"--", *package}}),
                   shown_everywhere("remove"));
    ::sync();
    pause(300ms);
    log_info("Переустановка пакета " + *package + "...");
    std::error_code ec;
    // The file may have gone since the first attempt, so it is looked for again.
    if (fs::is_regular_file(package_file, ec)) {
      if (method == "dpkg") {
        const auto folders = preinstall_folders(config, temp_dir);
        std::vector<std::string> debs;
        // Kept apart from code: a missing dependency skips the main package too, and code stays
        // -1.
        bool missing = false;
        for (const auto& raw : record.dpkg_preinstall_packages()) {
          const std::string dep = trim(raw);
          if (dep.empty()) continue;
          // An invalid name takes the same path as a file that was not found.
          auto deb = is_valid_package_name(dep) ? _find_deb_for_package(dep, folders) : std::nullopt;
          if (!deb) {
            universal_print("[ERROR] Не найден .deb для зависимости '" + dep + "' при переустановке. Пути поиска: " +
                                quoted_path_list(folders),
                            GUI_ERROR);
            missing = true;
            break;
          }
          debs.push_back(fs::absolute(*deb).string());
        }
        if (!missing) {
          // Here the list goes to dpkg as found, without _filter_debs_to_install, so dependencies
          // that are already present are installed again.
          if (!debs.empty()) {
            const int deps = _run_process(dpkg_install(debs), shown_everywhere("install"));
            // Reported but not final: the main package is still tried, and its code decides.
            if (deps != 0)
              universal_print("[ERROR] Не удалось установить зависимости Wine 9.0 через dpkg -i при переустановке (код: " +
                                  std::to_string(deps) + ")",
                              GUI_ERROR);
          }
          code = _run_process(dpkg_install({package_file}), shown_everywhere("install"));
          if (code == 0) _run_process({"dpkg", "--configure", "-a"}, shown_everywhere("install"));
        }
      } else {
        code = _run_process(words({{"apt", "install", "-y"}, APT_KEEP_CONFFILES, {package_file}}),
                            shown_everywhere("install"));
      }
    } else if (method == "dpkg") {
      // dpkg installs only from files, so there is no other source to turn to and code stays -1.
      log_warning(".deb файл не найден, для dpkg нужен файл");
    } else {
      log_warning(".deb файл не найден, пробуем установку через имя пакета");
      // apt can fetch the package by name from its repositories. Here the "--" protects a name,
      // while the branch above passes a path.
      code = _run_process(words({{"apt-get", "install", "-y"}, APT_KEEP_CONFFILES, {"--", *package}}),
                          shown_everywhere("install"));
    }
    if (code == 0) {
      ::sync();
      // A longer wait than after the first install, 800 ms against 200 ms, before the check that
      // settles the matter.
      pause(800ms);
      if (check_status(component_id, config)) {
        log_info("Пакет " + name + " установлен успешно после переустановки");
        _update_progress("Установка " + name, 100, 100, name + " установлен успешно");
        _update_status(component_id, ComponentTag::ok);
        return true;
      }
      log_error("Пакет " + *package + " переустановлен, но файлы все еще не найдены");
    } else {
      log_error("Ошибка переустановки пакета " + *package + " (код: " + std::to_string(code) + ")");
    }
  }
  // Reached from each failure above: no usable name, a failed reinstall, or files still not found.
  log_error("Не удалось установить компонент " + name);
  return std::nullopt;
}

}  // namespace qvt
