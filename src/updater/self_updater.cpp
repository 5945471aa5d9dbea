// The update check: construction, version and build-time comparison, one
// source's verdict, the summary and the parallel check over all sources.
#include "updater/self_updater.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <thread>

#include "core/base/slots.h"
#include "core/base/variants.h"
#include "core/config/astra_build.h"
#include "core/config/update_source_settings.h"
#include "core/download/source_manifest.h"
#include "core/download/source_probe.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "updater/build_facts.h"
#include "updater/self_update_window.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "core/base/ui_variant.h"

namespace qvt {
namespace fs = std::filesystem;

// The cast gives null both when there is no GUI instance and when the instance does not implement
// this interface.
SelfUpdateWindow* self_update_window() { return dynamic_cast<SelfUpdateWindow*>(get_gui_instance()); }

namespace {


// A given path wins over the /proc link; a link that cannot be read yields an empty path, not an
// exception.
fs::path running_executable(const SelfUpdaterOptions& options) {
  if (options.current_path) return *options.current_path;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// A requested variant that VARIANT_CONFIG does not know falls back to "full", so variant_id is
// either a known key or that default.
std::string chosen_variant() {
  const std::string requested = requested_ui_variant();
  return VARIANT_CONFIG.count(requested) ? requested : std::string("full");
}

// An explicit folder comes first, then the start directory; if finding that throws, the
// executable's own folder is used so that construction can go on.
fs::path start_folder(const SelfUpdaterOptions& options, const fs::path& current_path) {
  if (options.install_binary_dir) return *options.install_binary_dir;
  try {
    return _get_start_dir();
  } catch (const std::exception& e) {
    log_warning(std::string("Не удалось определить папку запуска (") + e.what() +
                "), используем папку исполняемого файла");
    return current_path.parent_path();
  }
}

std::optional<std::string> platform_of(const SelfUpdaterOptions& options) {
  return options.detect_platform ? options.detect_platform() : detect_astra_version();
}

// Turns a suffix such as "1-7" into "1.7", the form used in published file names and in the log.
std::string dotted(std::string suffix) {
  std::replace(suffix.begin(), suffix.end(), '-', '.');
  return suffix;
}

// An unknown platform gives the variant's canonical name; a suffix "1-7" asks for the build output
// name with "astra-1.7".
std::string published_name(const std::string& variant, const std::optional<std::string>& platform) {
  if (!platform || platform->empty()) return get_canonical_binary_name(variant);
  return get_build_output_filename(variant, "astra-" + dotted(*platform));
}

// Everything the updater fetches lands in private folders of the running
// account (root's). Handed to the real user, the download folder would let
// that user replace a checked build before it is copied and started, and a
// later start could not tell the folder for the program's own.
DownloadSettings kept_private(DownloadSettings settings) {
  // A hook supplied by the caller is kept; only an unset one becomes a function that does nothing.
  if (!settings.fix_permissions) settings.fix_permissions = [](const std::filesystem::path&, bool) {};
  return settings;
}

// Returns a value so that it can run in the constructor's initialiser list, where it throws before
// the paths, platform and downloader are worked out.
bool frozen_or_refuse() {
  if (!runs_as_installed_executable()) throw SelfUpdaterUnavailable();
  return true;
}

// <size> of the verdict lines.
std::string remote_size_text(const std::optional<std::uint64_t>& size) {
  return size ? format_size(static_cast<long long>(*size), "en", true) : std::string("0 B");
}

}  // namespace

// Members are initialised in the header's declaration order, and several depend on it:
// install_binary_dir needs current_path, and update_filename needs variant_id and platform_suffix.
// options_ is declared after them, so options is moved from only once the others have read it.
SelfUpdater::SelfUpdater(std::string version, std::string build_time, std::optional<std::string> user,
                         std::optional<std::string> password, SelfUpdaterOptions options)
    : current_version(std::move(version)),
      current_build_time(std::move(build_time)),
      is_frozen(frozen_or_refuse()),
      current_path(running_executable(options)),
      variant_id(chosen_variant()),
      install_binary_dir(start_folder(options, current_path)),
      smb_user(std::move(user)),
      smb_password(std::move(password)),
      platform_suffix(platform_of(options)),
      update_filename(published_name(variant_id, platform_suffix)),
      downloader(kept_private(options.download_settings)),
      options_(std::move(options)) {
  if (platform_suffix && !platform_suffix->empty())
    log_info("Определена платформа: Astra " + dotted(*platform_suffix));
  else
    log_warning("Не удалось определить платформу, используем базовое имя");
}

// Reads up to three numeric parts: "v2.4.1 (beta)" loses its V and the bracketed tail and gives
// {2, 4, 1}. Missing parts are zero, so "2.4" equals "2.4.0", and parts after the third are
// ignored.
SelfUpdater::Version SelfUpdater::parse_version(const std::string& text) {
  std::string v = to_upper_ascii(trim(text));
  if (!v.empty() && v.front() == 'V') v.erase(0, 1);
  if (const auto paren = v.find('('); paren != std::string::npos) v.erase(paren);
  v = trim(v);
  const auto parts = split(v, '.');
  int numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Nine digits at most keep std::stoi within int. One bad part among the first three turns the
    // whole version into 0.0.0, which ranks below any real release number.
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }))
      return {0, 0, 0};
    numbers[i] = std::stoi(part);
  }
  return {numbers[0], numbers[1], numbers[2]};
}

// Parts compare as numbers, so 2.10.0 is newer than 2.9.0, which a text comparison would get
// wrong.
int SelfUpdater::compare_versions(const std::string& a, const std::string& b) {
  const Version va = parse_version(a), vb = parse_version(b);
  return va < vb ? -1 : (vb < va ? 1 : 0);
}

// Fills only the date, hour and minute fields, in std::tm's own terms: "2024-03-05 14:30" gives
// tm_year 124 and tm_mon 2. Text of another shape or an impossible date gives nullopt.
std::optional<std::tm> SelfUpdater::_parse_build_time(const std::string& text) {
  const std::string t = trim(text);
  // YYYY-MM-DD HH:MM exactly.
  static constexpr const char* SHAPE = "dddd-dd-dd dd:dd";
  // The length equals that of SHAPE, which keeps the index below in range; the digit check then
  // ensures that std::stoi cannot throw.
  if (t.size() != 16) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(t[i]));
    if (SHAPE[i] == 'd' ? !digit : t[i] != SHAPE[i]) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(t.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(t.substr(8, 2));
  tm.tm_hour = std::stoi(t.substr(11, 2));
  tm.tm_min = std::stoi(t.substr(14, 2));
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes DAYS. The table allows 29 days in February, so the leap
  // test must refuse 2023-02-29 while letting 2024-02-29 through.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > DAYS[tm.tm_mon] ||
      (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) || tm.tm_hour > 23 || tm.tm_min > 59)
    return std::nullopt;
  return tm;
}

// Zero means equal or not comparable, since an unreadable time on either side also gives 0.
// Callers that must tell these apart parse both times first, as _check_source does.
int SelfUpdater::compare_build_time(const std::string& a, const std::string& b) {
  const auto ta = _parse_build_time(a), tb = _parse_build_time(b);
  if (!ta || !tb) return 0;
  const auto key = [](const std::tm& t) {
    return std::make_tuple(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min);
  };
  return key(*ta) < key(*tb) ? -1 : (key(*tb) < key(*ta) ? 1 : 0);
}

// Runs on a worker thread, one call per source. A disabled or unreachable source returns early
// with available false and updater null; exceptions pass to the worker in check_for_updates, which
// turns them into an error record.
UpdateSourceInfo SelfUpdater::_check_source(const Json& source_json, std::uint64_t local_size,
                                            const std::string& local_version) {
  const SourceRecord source(source_json);
  UpdateSourceInfo info;
  info.id = source.id();
  info.name = source.name();
  info.description = get_source_description(source_json);
  info.source_params = source.params();
  info.source_type = source.type();
  info.local_size = local_size;

  if (!source.enabled()) {
    log_info(info.name + " отключен (enabled=False)");
    return info;
  }
  bool write_credentials = false;
  {
    // Parallel workers all write selected_source, so after a check it names whichever wrote last;
    // that is why the chosen record has to be restored before a download.
    std::lock_guard lock(mutex_);
    selected_source = info.id;
    write_credentials = info.source_type == "smb" && smb_user && smb_password;
  }
  // Called after the block above has released mutex_, since a std::mutex must not be locked twice
  // by one thread.
  if (write_credentials) _ensure_credentials_file();

  if (!check_source_available(source, downloader.settings())) {
    log_warning(info.name + " недоступен");
    return info;
  }
  info.available = true;

  const auto size = get_file_size_from_source(downloader, source, "VurIvaviz/" + update_filename);
  // A reported size of 0 counts as unknown: file_size stays unset and no size difference is
  // claimed.
  if (size && *size > 0) info.file_size = size;
  else log_warning("Не удалось получить размер файла с " + info.name);
  const auto manifest = get_manifest_from_source(downloader, source);

  const std::string size_text = remote_size_text(info.file_size);
  const bool sizes_differ = info.file_size && *info.file_size != local_size;
  // Both sizes are made signed before subtracting, so a remote 9000 against a local 10000 gives
  // -1000 instead of wrapping around.
  const long long diff = info.file_size ? static_cast<long long>(*info.file_size) - static_cast<long long>(local_size) : 0;
  const std::string diff_text = format_size_diff(diff, 4, "en");

  // Without a manifest there is nothing to rank, so the source stays available but never offers an
  // update; a different size is only reported.
  if (!manifest) {
    if (sizes_differ) gui_line(info.name + ": версия недоступна, " + size_text + " → ℹ Размер: " + diff_text);
    else gui_line(info.name + ": версия недоступна", "WARNING");
    info.updater = this;
    return info;
  }
  const std::string& version = manifest->version;
  info.version = version;
  if (manifest->build_time) info.build_time = *manifest->build_time;
  const std::string remote_bt = manifest->build_time.value_or("");
  const std::string& local_bt = current_build_time;
  const bool both_times = _parse_build_time(remote_bt) && _parse_build_time(local_bt);

  // The version decides first, the build time only between equal versions, and the size never sets
  // needs_update. Against a local 2.4.0, a remote 2.3.9 is "older" even if it was built later.
  const int by_version = compare_versions(version, local_version);
  if (by_version > 0) {
    info.needs_update = true;
    info.update_reason = "new_version";
    gui_line(info.name + ": " + version + ", " + size_text + " → ⚠ Обновление: " + version);
  } else if (by_version < 0) {
    info.update_reason = "older";
    gui_line(info.name + ": " + version + ", " + size_text + " → ⚠ Старше (" + local_version + ")", "WARNING");
  } else if (both_times && compare_build_time(remote_bt, local_bt) > 0) {
    info.needs_update = true;
    info.update_reason = "build_time_diff";
    gui_line(info.name + ": " + version + " (" + remote_bt + ") → ⚠ Сборка новее (локально: " + local_bt + ")");
  } else if (both_times && compare_build_time(remote_bt, local_bt) < 0) {
    info.update_reason = "older";
    gui_line(info.name + ": " + version + " (" + remote_bt + ") → ⚠ Сборка старее (локально: " + local_bt + ")",
             "WARNING");
  } else if (both_times) {
    // Version and build minute agree here, so a different size earns a warning but no update.
    if (sizes_differ)
      gui_line(info.name + ": " + version + ", " + size_text + " → ⚠ Размер отличается, но сборка та же: " + diff_text,
               "WARNING");
    else
      gui_line(info.name + ": " + version + ", " + size_text + " → ✓ Актуальна");
  } else if (sizes_differ) {
    gui_line(info.name + ": " + version + ", " + size_text + " → ℹ Размер отличается (BUILD_TIME недоступен): " +
             diff_text);
  } else {
    gui_line(info.name + ": " + version + ", " + size_text + " → ✓ Актуальна (BUILD_TIME недоступен)");
  }
  info.updater = this;
  return info;
}

// Sorts the records into available and updatable lists, then picks the best in two passes: the
// highest new version, and only if there is none, the latest build time. Error records have
// available false, so they appear in sources_info alone.
UpdateSummary SelfUpdater::build_update_summary(const std::vector<UpdateSourceInfo>& infos) const {
  UpdateSummary summary;
  summary.current_version = current_version;
  summary.sources_info = infos;
  for (const auto& info : infos) {
    if (!info.available) continue;
    summary.available_sources.push_back(info);
    if (info.needs_update) summary.update_sources.push_back(info);
  }
  // Points into summary.update_sources, which must not grow from here on, or the pointer would
  // dangle.
  const UpdateSourceInfo* best = nullptr;
  for (const auto& info : summary.update_sources) {
    if (info.update_reason != "new_version" || !info.version) continue;
    // The strict comparison keeps the earlier record on a tie. For versions 2.5.0, 2.6.0 and 2.6.0
    // the second wins, and check_for_updates passes records in priority order.
    if (!best || compare_versions(*info.version, *best->version) > 0) best = &info;
  }
  if (!best) {
    for (const auto& info : summary.update_sources) {
      if (info.update_reason != "build_time_diff") continue;
      if (!best) {
        best = &info;
        continue;
      }
      // An invalid build time ranks lowest; ties keep the earlier record.
      const std::string mine = info.build_time.value_or(""), theirs = best->build_time.value_or("");
      const bool mine_ok = _parse_build_time(mine).has_value(), theirs_ok = _parse_build_time(theirs).has_value();
      if ((mine_ok && !theirs_ok) || (mine_ok && theirs_ok && compare_build_time(mine, theirs) > 0)) best = &info;
    }
  }
  if (best) {
    summary.has_update = true;
    summary.best_source = *best;
    summary.reason = best->update_reason;
    summary.message = "Доступно обновление: " + best->version.value_or("") + " (" + best->name + ")";
  } else if (!summary.available_sources.empty()) {
    // This also covers reachable sources that are older or have no readable manifest, not just
    // those with the same build.
    summary.reason = "up_to_date";
    summary.message = "Установлена актуальная версия";
  } else {
    summary.reason = "no_available_sources";
    summary.message = "Не удалось проверить обновления - все источники недоступны";
  }
  return summary;
}

// Measures the local executable, filters and sorts the sources, checks them on parallel threads
// and blocks until the last one ends. Failures of single sources become records; a local size that
// cannot be read throws.
UpdateSummary SelfUpdater::check_for_updates(const std::function<void(const UpdateSourceInfo&)>& progress_cb,
                                             const std::optional<Json>& source_configs) {
  _update_gui_status("Проверка обновлений...", "blue");
  // However the check ends, the stage line then says how, never "Проверка обновлений...".
  struct FailureGuard {
    SelfUpdater& updater;
    bool ended = false;
    // Runs on exceptions too, which is how an early throw still replaces the label; both normal
    // returns go through the lambda below, which sets the flag.
    ~FailureGuard() {
      if (!ended) updater._update_gui_status("Ошибка проверки обновлений", "red");
    }
  } guard{*this};
  auto ended = [&](UpdateSummary summary) {
    guard.ended = true;
    if (summary.has_update)
      _update_gui_status("Доступны обновления", "green");
    else if (!summary.available_sources.empty())
      _update_gui_status("Программа актуальна", "#006400");
    else
      _update_gui_status("Нет доступных источников обновлений", "orange");
    return summary;
  };

  const fs::path canonical = install_binary_dir / get_canonical_binary_name(variant_id);
  std::error_code ec;
  // The installed canonical file is preferred; the running path serves when that name is not a
  // regular file. file_size resets ec, so a failed lookup here does not cause the throw below.
  const fs::path measured = fs::is_regular_file(canonical, ec) ? canonical : current_path;
  const std::uintmax_t local_size = fs::file_size(measured, ec);
  if (ec) throw std::runtime_error("Не удалось определить размер " + measured.string() + ": " + ec.message());

  const std::string size_text = format_size(static_cast<long long>(local_size), "en", true);
  gui_line("Проверка обновлений: " + current_version +
           (current_build_time.empty() ? "" : " (" + current_build_time + ")") + " | Локально: " + size_text);

  // The argument comes before the options, and the options before the built-in configuration.
  const Json& given = source_configs ? *source_configs
                                     : (options_.update_sources ? *options_.update_sources : update_sources_config());
  Json filtered = filter_update_sources_by_settings(given, options_.settings_path);
  std::vector<Json> sources;
  if (filtered.is_array())
    for (auto& s : filtered) sources.push_back(s);
  // Lower numbers come first, and the stable sort keeps configuration order among equals, which
  // makes the tie-breaking in build_update_summary predictable.
  std::stable_sort(sources.begin(), sources.end(), [](const Json& a, const Json& b) {
    return SourceRecord(a).priority() < SourceRecord(b).priority();
  });
  if (sources.empty()) return ended(build_update_summary({}));

  // One slot per source is allocated up front, so results stay in priority order whatever order
  // the workers finish in.
  std::vector<UpdateSourceInfo> records(sources.size());
  std::mutex records_mutex;
  std::vector<std::thread> workers;
  workers.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Only the index is captured by value, as the loop changes it; the other captures refer to
    // locals that outlive the threads because of the join below.
    workers.push_back(start_named_thread("UpdateSourceCheck-" + SourceRecord(sources[i]).id(), [&, i] {
      const SourceRecord source(sources[i]);
      UpdateSourceInfo record;
      // An exception that leaves a thread function terminates the process, so failures are caught
      // here and stored in the record.
      try {
        record = _check_source(sources[i], local_size, current_version);
      } catch (const SmbLoginError& e) {
        // Drops whatever was stored so far, so an error record carries no half-made verdict; the
        // source's identity is filled in again below.
        record = {};
        record.error_kind = "auth";
        record.error = e.what();
        if (source.type() == "smb")
          gui_line("Ошибка авторизации SMB для источника: " + source.name(), "WARNING");
        else
          gui_line("Ошибка аутентификации для " + source.name() + ": " + e.what(), "WARNING");
      } catch (const std::exception& e) {
        record = {};
        record.error = e.what();
        gui_line("Ошибка при проверке источника " + source.name() + ": " + e.what(), "WARNING");
      }
      if (record.error) {
        record.id = source.id();
        record.name = source.name();
        record.source_type = source.given_type("unknown");
        record.source_params = source.params();
        record.description = get_source_description(sources[i]);
      }
      // The lock is held through the callback as well, so progress_cb runs on worker threads but
      // one call at a time, in order of completion. It should return quickly, and what it throws
      // is discarded so that one listener cannot spoil the check.
      std::lock_guard lock(records_mutex);
      records[i] = record;
      if (progress_cb) {
        try {
          progress_cb(record);
        } catch (...) {
        }
      }
    }));
  }
  // Must come before the records are read, and before the locals the workers refer to go out of
  // scope.
  for (auto& w : workers) w.join();

  UpdateSummary summary = build_update_summary(records);
  if (!summary.has_update && summary.available_sources.empty()) gui_line(summary.message, "WARNING");
  return ended(std::move(summary));
}

// Makes a checked record the choice for a later download, setting the source and the expected
// release under one lock so that they match. Null leaves the previous choice in place.
void SelfUpdater::_restore_source_params(const UpdateSourceInfo* info) {
  if (!info) return;
  std::lock_guard lock(mutex_);
  selected_source = info->id;
  chosen_ = ChosenRelease{info->version, info->build_time, info->source_type, info->update_reason == "forced"};
}

// With a selection, finds that source by id even if it is disabled; without one, takes the first
// enabled source in list order, not by priority. The result is a copy, and nullopt means nothing
// matched.
std::optional<Json> SelfUpdater::_get_source_config() const {
  const Json& all = options_.update_sources ? *options_.update_sources : update_sources_config();
  std::optional<std::string> wanted;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so that the scan below runs without holding it.
    wanted = selected_source;
  }
  if (!all.is_array()) return std::nullopt;
  for (const auto& s : all) {
    if (!s.is_object()) continue;
    if (wanted ? SourceRecord(s).id() == *wanted : SourceRecord(s).enabled()) return s;
  }
  return std::nullopt;
}

std::optional<std::string> SelfUpdater::_get_source_type() const {
  const auto source = _get_source_config();
  if (!source) return std::nullopt;
  return SourceRecord(*source).given_type();
}

// May be called from a worker or the GUI thread, because it only queues the change.
void SelfUpdater::_update_gui_status(const std::string& message, const std::string& color) {
  try {
    SelfUpdateWindow* window = self_update_window();
    if (!window || !window->has_stage_label()) return;
    // The text and colour are captured by copy, since the closure runs later on the Tk thread,
    // after this call may have returned.
    window->post_to_tk([window, message, color] { window->set_stage_label(message, color); }, 0);
  } catch (...) {
  }
}

}  // namespace qvt
