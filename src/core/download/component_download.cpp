/*
 * Downloads one component file by trying its configured sources in turn, and also offers a plain
 * single-source download. download_component wraps one ComponentDownload, whose run() renders the
 * names, fixes the destination, collects and orders the sources, tidies leftover part files and
 * then makes repeated passes over the list until a source delivers or the attempts run out. An
 * ordinary failure of a source is logged and leads to the next one, while cancellation and, with
 * interactive login, a rejected SMB login leave the loops as exceptions.
 * download_from_source_config shares the login and address helpers but makes one attempt and
 * returns the reason for a failure as text.
 */
#include "core/download/component_download.h"

#include "core/transfer/download_checksum.h"

#include <algorithm>
#include <random>
#include <thread>

#include "core/base/state.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/config/sources.h"
#include "core/download/credential_lookup.h"
#include "core/download/downloader.h"
#include "core/download/source_probe.h"
#include "core/log/print.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/download_settings.h"
#include "core/transfer/smb/download_smb_credentials.h"
#include "core/transfer/download_url.h"
#include "core/transfer/gdrive/gdrive_url.h"
#include "core/transfer/git_transport.h"
#include "core/transfer/part_file.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// download_file reports a digest mismatch of the PartFile with this text.
constexpr std::string_view CHECKSUM_FAILURE_PREFIX = "Проверка целостности не пройдена";
constexpr const char* CANCEL_MESSAGE = "Скачивание прервано пользователем";

// base without trailing "/", then "/folder" (trailing "/" removed again), then "/file".
std::string remote_path(const std::string& base, const std::string& folder_path, const std::string& file_name) {
  // For example "/a/", "b/" and "f" give "/a/b/f". With base and folder both empty the result is
  // "/f", so it always holds at least one slash; the smb caller strips a leading one and the ftp
  // caller needs it.
  std::string path = trim_right(base, "/");
  if (!folder_path.empty()) path = trim_right(path + "/" + folder_path, "/");
  return path + "/" + file_name;
}

// Only an explicit false disables a source. Without a map, or for an id the map does not mention,
// the source stays in.
bool source_disabled_by_user(const std::optional<EnabledSources>& enabled, const std::string& id) {
  if (!enabled) return false;
  auto it = enabled->find(id);
  return it != enabled->end() && !it->second;
}

// A source's own switch by its truth value; absent is on.
bool source_switched_on(const Json& source) {
  // Truth depends on the JSON type: null, 0, "", [] and {} are off, while any non-empty text is
  // on, whatever it says.
  const Json* v = SourceRecord(source).enabled_value();
  if (!v) return true;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_null()) return false;
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get<std::string>().empty();
  return !v->empty();
}

// Hands a path to the real user through the downloader's seam.
void hand_over(const UniversalDownloader& downloader, const fs::path& path, bool recursive) {
  download_fix_permissions(downloader.settings(), path, recursive);
}

// Carries a cancellation from try_source past the remaining sources and attempts to run(). It does
// not derive from std::exception, so a handler for ordinary failures cannot take it for one.
struct AttemptCancelled {};

// The state of one download call. It keeps references to the downloader, the record and the
// options, so all three must outlive it; download_component ensures this by using it as a
// temporary within a single expression.
class ComponentDownload {
 public:
  ComponentDownload(UniversalDownloader& downloader, const Json& record, const ComponentDownloadOptions& options)
      : downloader_(downloader), record_(record), options_(options) {
    component_ = options.component_id.empty() ? std::string("unknown") : options.component_id;
  }

  ComponentDownloadResult run();

 private:
  CredentialLookup* store() const;
  std::optional<fs::path> destination(const std::string& file_name);
  void part_file_housekeeping(const std::vector<Json>& sources, const fs::path& dest);
  DownloadAuth login_for(const Json& source, const std::string& url, CredentialLookup* store) const;
  // Steps of one source; true with `out` set on success.
  bool try_source(const SourceRecord& source, const std::string& folder_path, const std::string& file_name,
                  const fs::path& dest, CredentialLookup* store, ComponentDownloadResult& out);
  bool pause(int seconds) const;

  UniversalDownloader& downloader_;
  const Json& record_;
  const ComponentDownloadOptions& options_;
  std::string component_;
};

// Any exception while getting the store ends as nullptr, which login_for takes to mean that only
// the source's own login applies. Trouble with stored credentials therefore does not stop the
// download.
CredentialLookup* ComponentDownload::store() const {
  try {
    return options_.hooks.credential_store ? options_.hooks.credential_store() : get_credential_lookup();
  } catch (...) {
    return nullptr;
  }
}

// An explicit local_path from the options is taken as it is. Otherwise the record's rendered path
// must name a folder: "app.tar" is refused, "soft/app.tar" is accepted and, being relative, is
// placed under the base folder. An empty return ends run() before any source is contacted.
std::optional<fs::path> ComponentDownload::destination(const std::string& file_name) {
  if (options_.local_path) return *options_.local_path;
  const std::string local = render_catalog_template(RemoteSourceRecord(record_).local_path());
  if (local.empty() || fs::path(local).parent_path().empty()) {
    log_error("[ERROR] В remote_source для компонента " + component_ +
              " должен быть указан local_path с подпапкой");
    return std::nullopt;
  }
  fs::path path(local);
  if (path.is_relative()) path = (options_.hooks.kelmora_dir ? options_.hooks.kelmora_dir() : fs::path(get_kelmora_dir())) / path;
  return path;
}

// Deals with part files left by earlier runs, for the protocols the chosen sources use. It has to
// run before the first attempt, because a part file still present then may be continued instead of
// started anew.
void ComponentDownload::part_file_housekeeping(const std::vector<Json>& sources, const fs::path& dest) {
  std::vector<std::string> protocols;
  for (const auto& s : sources) {
    std::string p = _normalize_temp_protocol(SourceRecord(s).type());
    if (!p.empty() && std::find(protocols.begin(), protocols.end(), p) == protocols.end()) protocols.push_back(p);
  }
  std::vector<std::string> resumable;
  for (const auto& p : protocols)
    if (p == "ftp" || p == "http") resumable.push_back(p);

  for (const auto& candidate : _get_all_protocol_temp_files(dest, protocols)) {
    std::error_code ec;
    // symlink_status examines the entry itself, so a dangling link still counts as present and is
    // handled; a test that follows links would pass over it.
    if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
    // A forced download removes the leftovers of every protocol in the list, so no old bytes are
    // continued. Otherwise the cleanup helper judges each one against the downloader's notion of
    // the current time.
    if (options_.force_redownload) {
      if (fs::remove(candidate, ec) && !ec)
        log_info("Удален .part файл для принудительной перезагрузки: " + candidate.string());
      else
        log_warning("Не удалось удалить .part файл " + candidate.string() + ": " + ec.message());
    } else {
      _cleanup_stale_part_files(candidate, download_now(downloader_.settings()));
    }
  }
  if (resumable.empty()) return;
  // The older file can serve only one protocol, so it goes to whichever of ftp and http comes
  // first in source order. Doing this before the loop lets a file put in place here be reported
  // below.
  _migrate_legacy_resumable_temp_file(dest, resumable.front());
  for (const auto& p : resumable) {
    std::error_code ec;
    const fs::path part = _get_temp_file_path(dest, p);
    if (!fs::is_regular_file(part, ec)) continue;
    const auto size = fs::file_size(part, ec);
    // An empty part file offers nothing to continue, so no resume position is announced for it.
    if (ec || size == 0) continue;
    log_info("Найден частично загруженный файл для " + to_upper_ascii(p) + ", будет продолжена дозагрузка с позиции " +
             std::to_string(size) + " байт");
  }
}

// Starts from the login in the source and overlays the stored one field by field: a store entry
// with just a username replaces the username and keeps the source's password and domain. If the
// lookup throws, whatever has been gathered so far is returned.
DownloadAuth ComponentDownload::login_for(const Json& source, const std::string& url, CredentialLookup* store) const {
  DownloadAuth auth = get_auth_from_source(source);
  if (!store) return auth;
  try {
    if (auto stored = store->stored_login_for(url)) {
      if (stored->username) auth.username = stored->username;
      if (stored->has_password) auth.password = stored->password;  // undecryptable: nothing
      if (stored->domain) auth.domain = stored->domain;
    }
  } catch (...) {
    // The store's own failures are logged there; the source's login stays.
  }
  return auth;
}

// False means the cause has been logged and the caller should go on to the next source; `out` is
// written only on success. Cancellation is thrown as AttemptCancelled, and SmbLoginError is passed
// on when interactive_auth is set.
bool ComponentDownload::try_source(const SourceRecord& source, const std::string& folder_path,
                                   const std::string& file_name, const fs::path& dest, CredentialLookup* store,
                                   ComponentDownloadResult& out) {
  const std::string name = source.name();
  const std::string type = source.type();
  try {
    if (!check_source_available(source, downloader_.settings())) {
      log_warning("[WARNING] Источник " + name + " недоступен, пробуем следующий");
      return false;
    }
    std::vector<std::string> urls;
    // A gdrive source may name several base folders, and each becomes an address of its own, tried
    // in order. With no folder id the code falls through to build_url_from_source, which returns
    // nothing for such a source, so it is skipped with a warning.
    const auto gdrive_ids = type == "gdrive" ? _get_gdrive_base_folder_ids_from_source(source.json())
                                             : std::vector<std::string>{};
    if (!gdrive_ids.empty()) {
      for (const auto& id : gdrive_ids) urls.push_back(GDriveUrl{id, folder_path, file_name}.format());
    } else {
      auto url = build_url_from_source(source.json(), folder_path, file_name);
      if (!url) {
        log_warning("[WARNING] Не удалось построить URL для " + name + ", пробуем следующий источник");
        return false;
      }
      urls.push_back(*url);
    }
    std::error_code ec;
    if (!dest.parent_path().empty()) {
      fs::create_directories(dest.parent_path(), ec);
      hand_over(downloader_, dest.parent_path(), true);
    }

    const RemoteSourceRecord record(record_);
    std::string last_text;
    for (const auto& url : urls) {
      DownloadOptions dl;
      // The login is looked up for each address, since the store is keyed by URL and not by
      // source.
      dl.auth = login_for(source.json(), url, store);
      dl.progress_manager = options_.progress_manager;
      dl.force_redownload = options_.force_redownload;
      // Checked on the PartFile: a mismatch never replaces a good destination.
      dl.expected_sha256 = record.sha256();
      dl.expected_md5 = record.md5();
      DownloadResult result;
      try {
        result = downloader_.download_file(url, dest, dl);
      } catch (SmbLoginError& e) {
        // Adds the address and source name to the exception object itself. The bare throw passes
        // on that same object, so both details are still there if the outer handler lets it reach
        // the caller.
        e.source_url = url;
        e.source_name = name;
        throw;
      }
      if (!result.ok) {
        // A checksum mismatch is recognised only by the start of the text, so the prefix must
        // match what download_file writes. If they drift apart, only this extra error line is
        // lost; the next address is tried either way.
        if (std::string_view(result.text).substr(0, CHECKSUM_FAILURE_PREFIX.size()) == CHECKSUM_FAILURE_PREFIX)
          log_error("[ERROR] Проверка целостности не пройдена для " + name + ", пробуем следующий источник");
        last_text = result.text;
        continue;
      }
      // On success `text` holds the path of the saved file, on failure the error message. The
      // returned path is used from here on, not `dest`.
      const fs::path path = result.text;
      hand_over(downloader_, path, false);
      if (!path.parent_path().empty()) hand_over(downloader_, path.parent_path(), true);
      log_info("[OK] Файл успешно скачан из " + name + ": " + path.string());
      out = {path, true};
      return true;
    }
    // Only the last address's error is reported here, so with two gdrive folders the first
    // folder's text does not appear in this line.
    log_warning("[WARNING] Ошибка скачивания из " + name + ": " + last_text);
    return false;
  } catch (const DownloadCancelled& e) {
    // Handlers are tried in written order, so the cancellation and SMB login cases must stay ahead
    // of std::exception; otherwise the general handler could turn a cancel into a move to the next
    // source.
    log_debug(std::string("Скачивание отменено: ") + e.what());
    log_info(CANCEL_MESSAGE);
    throw AttemptCancelled{};
  } catch (const SmbLoginError& e) {
    // Interactive callers get the login error itself and can react to it, which abandons the
    // remaining sources. In other modes it counts as an ordinary failure of this source.
    if (options_.interactive_auth) throw;
    log_warning("[WARNING] Ошибка авторизации при скачивании из " + name + ": " + e.what());
    return false;
  } catch (const std::exception& e) {
    log_warning("[WARNING] Ошибка при скачивании из " + name + ": " + e.what());
    return false;
  }
}

// Whole seconds, the cancel flag tested before each; false when cancelled.
bool ComponentDownload::pause(int seconds) const {
  for (int i = 0; i < seconds; ++i) {
    if (get_cancel_operation()) return false;
    if (options_.hooks.sleep_one_second)
      options_.hooks.sleep_one_second();
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The extra test catches a cancel made during the last sleep. A delay of 3 means up to three
  // sleeps and four tests, so a cancel is noticed after about a second; a delay of 0 only tests
  // the flag.
  return !get_cancel_operation();
}

// Every failure and cancellation returns a default result, with the details left to the log. The
// name, destination and source checks come first because they cannot change between attempts.
ComponentDownloadResult ComponentDownload::run() {
  CredentialLookup* credentials = store();
  const RemoteSourceRecord record(record_);
  const std::string folder_path = render_catalog_template(record.folder_path());
  const std::string file_name = render_catalog_template(record.file_name());
  if (file_name.empty()) {
    log_error("[ERROR] Имя файла не указано в remote_source для компонента " + component_);
    return {};
  }
  auto dest = destination(file_name);
  if (!dest) return {};

  // The hook, when set, replaces the process-wide list. Only a reference is bound, so the chosen
  // list must stay unchanged until the sources are collected, which copies the selected records.
  const Json& globals = options_.hooks.global_sources ? *options_.hooks.global_sources : component_sources_config();
  const std::vector<Json> sources = collect_component_sources(record_, options_.enabled_sources, globals);
  if (sources.empty()) {
    log_error("[ERROR] Нет доступных источников для компонента " + component_);
    return {};
  }
  // Runs once per call and not once per attempt, so part data left by a failed first pass is not
  // removed here before the second.
  part_file_housekeeping(sources, *dest);

  const int max_attempts = record.retry_max_attempts();
  const int delay_seconds = record.retry_delay_seconds();
  try {
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
      if (get_cancel_operation()) {
        log_info(CANCEL_MESSAGE);
        return {};
      }
      // Each attempt is a full pass over the list: sources A and B with two attempts give A, B,
      // pause, A, B. The delay therefore falls between passes, never between sources.
      for (const auto& json : sources) {
        if (get_cancel_operation()) {
          log_info(CANCEL_MESSAGE);
          return {};
        }
        const SourceRecord source(json);
        if (source.type() == "git") continue;  // git sources serve the self-updater only
        log_info("[INFO] Попытка скачивания " + std::to_string(attempt) + "/" + std::to_string(max_attempts) +
                 " из " + source.name() + " (" + source.type() + ") для компонента " + component_);
        ComponentDownloadResult out;
        if (try_source(source, folder_path, file_name, *dest, credentials, out)) return out;
      }
      // No pause follows the last pass, since nothing would be tried after it.
      if (attempt < max_attempts) {
        log_warning("[WARNING] Все источники не сработали, повторная попытка через " +
                    std::to_string(delay_seconds) + " секунд...");
        if (!pause(delay_seconds)) return {};
      } else {
        log_error("[ERROR] Не удалось скачать файл после " + std::to_string(max_attempts) +
                  " попыток из всех источников");
      }
    }
  } catch (const AttemptCancelled&) {
    // The cancellation was already logged where it was caught in try_source, so nothing is added
    // here.
    return {};
  }
  return {};
}

}  // namespace

// Builds the ordered source list from the record's custom sources and the global ones. With an
// explicit id list, the custom sources come first by priority and the globals follow in listed
// order; without one, everything is merged by priority. For a custom source of priority 5 and
// globals G1 and G9 of priority 1 and 9, no list gives G1, custom, G9, while the list [G9, G1]
// gives custom, G9, G1.
std::vector<Json> collect_component_sources(const Json& remote_source_config,
                                            const std::optional<EnabledSources>& enabled_sources,
                                            const Json& global_sources, const CollectSourcesOptions& options) {
  const RemoteSourceRecord record(remote_source_config);
  // These three wrappers silence only the messages about sources left out; the selection is the
  // same with or without them.
  auto info = [&](const std::string& line) {
    if (options.log_left_out) log_info(line);
  };
  auto warning = [&](const std::string& line) {
    if (options.log_left_out) log_warning(line);
  };
  auto error = [&](const std::string& line) {
    if (options.log_left_out) log_error(line);
  };
  auto by_priority = [](const Json& a, const Json& b) { return SourceRecord(a).priority() < SourceRecord(b).priority(); };

  std::vector<Json> custom;
  std::vector<std::string> custom_ids;
  {
    std::vector<Json> all;
    for (const auto& s : record.custom_sources())
      if (s.is_object()) all.push_back(s);
    // The sort is stable, so equal priorities keep the record's order. A source without a priority
    // counts as 999 and so usually lands near the end.
    std::stable_sort(all.begin(), all.end(), by_priority);
    for (auto& s : all) {
      const SourceRecord source(s);
      const std::string id = source.id();
      if (id.empty()) continue;
      // The id is noted before the switches are tested, so a custom source that is turned off
      // still hides a global one with the same id instead of letting it take its place.
      custom_ids.push_back(id);
      if (source_disabled_by_user(enabled_sources, id)) {
        info("[INFO] Источник '" + id + "' отключен пользователем, пропускаем");
        continue;
      }
      if (!source_switched_on(s)) {
        warning("[WARNING] Источник '" + id + "' отключен, пропускаем");
        continue;
      }
      // `source` is a view pointing at `s`, so it must not be read after this move. `id` is a
      // separate copy.
      custom.push_back(std::move(s));
    }
  }

  const auto listed = record.sources();
  std::vector<Json> global;
  if (record.use_global_sources()) {
    // An explicit list limits the globals to its ids; without one, every global id is a candidate.
    // Both then pass through the same checks below.
    std::vector<std::string> ids;
    if (listed) {
      ids = *listed;
    } else if (global_sources.is_array()) {
      for (const auto& s : global_sources) ids.push_back(SourceRecord(s).id());
    }
    for (const auto& id : ids) {
      if (id.empty()) continue;
      if (std::find(custom_ids.begin(), custom_ids.end(), id) != custom_ids.end()) continue;
      if (source_disabled_by_user(enabled_sources, id)) {
        info("[INFO] Источник '" + id + "' отключен пользователем, пропускаем");
        continue;
      }
      const Json* found = nullptr;
      if (global_sources.is_array())
        for (const auto& s : global_sources)
          if (s.is_object() && SourceRecord(s).id() == id) {
            found = &s;
            break;
          }
      if (!found) {
        // An unknown id costs only that entry; the remaining ids are still collected.
        error("[ERROR] Источник '" + id + "' не найден в COMPONENT_SOURCES_CONFIG");
        continue;
      }
      if (!source_switched_on(*found)) {
        warning("[WARNING] Источник '" + id + "' отключен, пропускаем");
        continue;
      }
      global.push_back(*found);
    }
  }

  std::vector<Json> out = std::move(custom);
  out.insert(out.end(), global.begin(), global.end());
  // Custom sources were inserted first and the sort is stable, so at equal priority a custom
  // source is tried before a global one.
  if (!listed) std::stable_sort(out.begin(), out.end(), by_priority);
  return out;
}

// Returns nothing when a required parameter is empty or the type has no address form here, git
// included. Templates are rendered inside, so callers may pass raw text. An exception is logged
// and also ends as an empty result.
std::optional<std::string> build_url_from_source(const Json& source_config, const std::string& folder_path_raw,
                                                 const std::string& file_name_raw) {
  try {
    const std::string folder_path = render_catalog_template(folder_path_raw);
    const std::string file_name = render_catalog_template(file_name_raw);
    const SourceRecord source(source_config);
    const std::string type = source.type();
    if (type == "smb") {
      const std::string server = source.param("server"), share = source.param("share");
      if (server.empty() || share.empty()) return std::nullopt;
      // An empty base folder must not give "share//file".
      std::string path = remote_path(source.param("path"), folder_path, file_name);
      while (!path.empty() && path.front() == '/') path.erase(0, 1);
      return "smb://" + server + "/" + share + "/" + path;
    }
    if (type == "ftp") {
      const std::string host = source.param("host");
      if (host.empty()) return std::nullopt;
      std::string path = remote_path(source.param("path"), folder_path, file_name);
      if (path.front() != '/') path.insert(0, "/");
      return "ftp://" + host + ":" + std::to_string(source.ftp_port()) + path;
    }
    if (type == "http" || type == "https") {
      // `base_url` wins, and `url` is read only when it is empty.
      std::string base = source.param("base_url");
      if (base.empty()) base = source.param("url");
      if (base.empty()) return std::nullopt;
      return remote_path(base, folder_path, file_name);
    }
    if (type == "gdrive") {
      const auto ids = _get_gdrive_base_folder_ids_from_source(source_config);
      if (ids.empty()) return std::nullopt;
      // Only the first folder id is used, as one address is returned; try_source builds the
      // addresses itself to cover them all.
      return GDriveUrl{ids.front(), folder_path, file_name}.format();
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка построения URL: ") + e.what());
    return std::nullopt;
  }
}

// An empty parameter leaves its field unset instead of storing an empty text, so "not given" stays
// distinguishable.
DownloadAuth get_auth_from_source(const Json& source_config) {
  DownloadAuth auth;
  const SourceRecord source(source_config);
  if (auto v = source.param("username"); !v.empty()) auth.username = v;
  if (auto v = source.param("password"); !v.empty()) auth.password = v;
  if (auto v = source.param("domain"); !v.empty()) auth.domain = v;
  return auth;
}

// The first match wins when ids repeat. The pointer leads into the process-wide table and is valid
// only until set_sources_tables replaces it.
const Json* _find_source_in_component_config(const std::string& source_id) {
  for (const auto& s : component_sources_config())
    if (s.is_object() && SourceRecord(s).id() == source_id) return &s;
  return nullptr;
}

// The outer boundary for errors: a std::exception becomes a logged empty result, except
// SmbLoginError, which passes through so that the caller can deal with the login.
ComponentDownloadResult download_component(UniversalDownloader& downloader, const Json& remote_source_config,
                                           const ComponentDownloadOptions& options) {
  try {
    return ComponentDownload(downloader, remote_source_config, options).run();
  } catch (const SmbLoginError&) {
    throw;
  } catch (const std::exception& e) {
    log_error(std::string("[ERROR] Критическая ошибка скачивания компонента: ") + e.what());
    return {};
  }
}

// The time in milliseconds and a random number from 1000 to 9999 make repeated requests differ in
// address, so a cache keyed by the full URL does not answer with an older copy. Branch "master"
// and file "v.json" give raw_url/master/v.json?t=...&r=4821.
std::string build_git_raw_url(const Json& source_config, const std::string& file_name) {
  // One generator per thread, seeded once: std::mt19937 has no locking, so sharing it between
  // threads would be a data race.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const SourceRecord source(source_config);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const int r = std::uniform_int_distribution<int>(1000, 9999)(rng);
  return source.param("raw_url") + "/" + source.git_branch() + "/" + file_name + "?t=" + std::to_string(ms) +
         "&r=" + std::to_string(r);
}

// One attempt at one source, with no availability test, template rendering or retry. The result's
// text is the saved path on success and the reason on failure, and a std::exception is turned into
// such a reason.
SourceFetchResult download_from_source_config(UniversalDownloader& downloader, const Json& source_config,
                                              const std::string& file_name, const fs::path& local_path,
                                              const std::optional<std::string>& smb_user,
                                              const std::optional<std::string>& smb_password,
                                              const std::string& expected_sha256) {
  try {
    const SourceRecord source(source_config);
    const std::string type = source.type();
    // The given login counts only when both user and password are non-empty; otherwise the login
    // written in the source is used.
    const bool smb_login = type == "smb" && smb_user && !smb_user->empty() && smb_password && !smb_password->empty();
    if (smb_login) {
      // A failure here is ignored because the same login is also passed to the downloader through
      // `auth` below.
      try {
        _ensure_smb_credentials_file(downloader.settings(), *smb_user, *smb_password);
      } catch (...) {
      }
    }

    std::string url;
    if (type == "smb") {
      const std::string path = source.param("path");
      url = "smb://" + source.param("server") + "/" + source.param("share") + "/" +
            (path.empty() ? file_name : path + "/" + file_name);
    } else if (type == "ftp") {
      const std::string path = source.param("path");
      std::string tail = path.empty() ? file_name : path + "/" + file_name;
      if (tail.empty() || tail.front() != '/') tail.insert(0, "/");
      url = "ftp://" + source.param("host") + ":" + std::to_string(source.ftp_port()) + tail;
    } else if (type == "http" || type == "https") {
      std::string base = source.param("base_url");
      if (base.empty()) base = source.param("url");
      // Without a base address, file_name itself is taken as the complete URL.
      url = base.empty() ? file_name : base + "/" + file_name;
    } else if (type == "git") {
      url = build_git_raw_url(source_config, file_name);
    } else if (type == "gdrive") {
      const auto ids = _get_gdrive_base_folder_ids_from_source(source_config);
      if (ids.empty()) return {false, "Для GDrive не указан base_folder_id"};
      url = GDriveUrl::below(ids.front(), file_name).format();
    } else {
      return {false, "Неподдерживаемый тип источника: " + type};
    }

    DownloadAuth auth = get_auth_from_source(source_config);
    if (smb_login) {
      auth.username = *smb_user;
      auth.password = *smb_password;
    }

    if (type == "git") {
      // Git does not go through download_file, so this branch does the remaining steps itself:
      // fetch into a part file, check the digest, rename, then hand the file over. Checking before
      // the rename keeps an existing local_path untouched on a mismatch.
      const fs::path part = _get_temp_file_path(local_path, "git");
      const auto parsed = parse_download_url(url);
      if (!parsed) return {false, "Ошибка Git: некорректный адрес " + mask_url_credentials(url)};
      DownloadResult r = _download_git(*parsed, part, TransportContext{downloader.settings()});
      if (!r.ok) return {false, r.text};
      std::error_code ec;
      // An empty expected digest skips the check. On a mismatch the part file is deleted, so the
      // rejected bytes do not remain.
      if (!expected_sha256.empty() && !_verify_checksum(part, expected_sha256, "")) {
        fs::remove(part, ec);
        return {false, "Проверка целостности не пройдена: " + local_path.string()};
      }
      fs::rename(part, local_path, ec);
      // When the rename fails, the part file is left in place and the caller gets the system's
      // reason.
      if (ec) return {false, "Ошибка переименования файла: " + ec.message()};
      hand_over(downloader, local_path, false);
      return {true, local_path.string()};
    }
    DownloadOptions dl;
    dl.auth = auth;
    dl.expected_sha256 = expected_sha256;
    DownloadResult r = downloader.download_file(url, local_path, dl);
    return {r.ok, r.text};
  } catch (const std::exception& e) {
    const std::string text = std::string("Ошибка скачивания из источника: ") + e.what();
    log_error(text);
    return {false, text};
  }
}

}  // namespace qvt
