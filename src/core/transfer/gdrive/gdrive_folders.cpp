/*
 * Downloads a Google Drive file by its ID, or first finds that ID by walking folder names through
 * parsed folder pages. Folder listings and resolved paths are cached in two maps guarded by
 * mutex_, which is held for map access but not during requests. The download asks the endpoint
 * once and, if a confirmation page comes back instead of the file, builds one follow-up request
 * from that page. A Receiver per answer decides from the first bytes whether it holds a page or
 * file data. Transfers are not resumed, so a failed one removes its PartFile.
 */
#include "core/transfer/gdrive/gdrive_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/transfer/block_writer.h"
#include "core/transfer/download_curl.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/part_file.h"
#include "core/transfer/pcre_search.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// This much of an answer is held back before anything is written, so that a web page can be told
// from file data.
constexpr std::size_t PEEK_BYTES = 512;
// A confirmation page larger than this is not a page we understand.
constexpr std::size_t MAX_PAGE_BYTES = 8 * 1024 * 1024;
constexpr auto PAGE_TIMEOUT = std::chrono::seconds(10);
constexpr auto DOWNLOAD_TIMEOUT = std::chrono::seconds(30);
const char* CANCEL_TEXT = "Скачивание прервано пользователем";

std::string py_bool(bool v) { return v ? "True" : "False"; }

bool has_html_marker(std::string_view bytes) {
  std::string low = to_lower_ascii(utf8_lossy(bytes));
  return low.find("<html") != std::string::npos || low.find("<!doctype") != std::string::npos;
}

// Form fields in page order: a repeated name keeps its first place and takes the latest value.
void put_field(std::vector<std::pair<std::string, std::string>>& fields, const std::string& name,
               const std::string& value) {
  for (auto& f : fields) {
    if (f.first == name) {
      f.second = value;
      return;
    }
  }
  fields.emplace_back(name, value);
}

// Adds each matching input to the fields, the pattern's first group as name and the second as
// value. A later call on the same list can overwrite values set by an earlier one.
void collect_inputs(const std::string& page, const std::string& pattern,
                    std::vector<std::pair<std::string, std::string>>& fields, bool download_buttons_only) {
  PcreSearch re(pattern, true);
  for (std::size_t from = 0; from <= page.size();) {
    auto m = re.find(page, from);
    if (!m) break;
    // An empty match moves the search on by one character; without that the loop would find it
    // again forever.
    from = m->end > m->start ? m->end : m->start + 1;
    if (!m->groups[0] || !m->groups[1]) continue;
    // A submit button is sent only if its caption speaks of downloading, so other buttons on the
    // page do not end up in the request.
    if (download_buttons_only) {
      std::string low = gdrive_lower(*m->groups[1]);
      if (low.find("скачать") == std::string::npos && low.find("download") == std::string::npos) continue;
    }
    put_field(fields, *m->groups[0], *m->groups[1]);
  }
}

// What one answer of the download turned into.
struct Receiver {
  Receiver(const std::filesystem::path& p, const ProgressCallback& cb) : part(p), progress(cb) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Both references point at the caller's objects, which must outlive the receiver.
  const std::filesystem::path& part;
  const ProgressCallback& progress;
  bool keep_page = false;  // a 200 answer of the first request may be a confirmation page
  std::string head;        // the peek, or the whole page
  // Until this is set, head holds undecided bytes; afterwards it either grows into the whole page
  // or is emptied into the file.
  bool decided = false;
  bool is_page = false;
  bool html_refused = false;
  bool cancelled = false;
  bool bad_status = false;
  std::string error;
  int fd = -1;
  BlockWriter writer;
  std::uint64_t written = 0;
  std::uint64_t total = 0;

  ~Receiver() { close_file(); }
  // May be called more than once, since fd becomes -1 after the first close. The final flush can
  // fail, so error is complete only after this call; an earlier error is kept because it is nearer
  // the cause.
  void close_file() {
    if (fd < 0) return;
    if (!writer.flush() && error.empty()) error = "ошибка записи в файл " + part.string();
    ::close(fd);
    fd = -1;
  }

  bool write_piece(std::string_view piece) {
    if (piece.empty()) return true;
    // Checked for each piece, so a cancel takes effect before further data is buffered.
    if (get_cancel_operation()) {
      cancelled = true;
      return false;
    }
    if (!writer.append(piece)) {
      error = "ошибка записи в файл " + part.string();
      return false;
    }
    written += piece.size();
    if (total > 0 && progress) progress(written, total);
    return true;
  }

  // Decides once the peek is full (or the body ended) what the answer is.
  bool decide(const GDriveResponse& r) {
    decided = true;
    const bool html_type = to_lower_ascii(r.content_type).find("text/html") != std::string::npos;
    // For the first request either sign of HTML is enough to treat the answer as a confirmation
    // page.
    if (keep_page && (html_type || has_html_marker(head))) {
      is_page = true;
      return true;
    }
    // A refusal needs both the content type and a marker in the peek, so a file that merely
    // contains HTML tags but is sent as binary is still saved.
    if (html_type && has_html_marker(head)) {
      html_refused = true;
      return false;
    }
    total = r.content_length.value_or(0);
    std::string err;
    std::error_code ec;
    std::filesystem::create_directories(part.parent_path(), ec);
    // The file is opened only now, so a page or a refused answer never creates a PartFile.
    fd = open_part_file(part, false, &err);
    if (fd < 0) {
      error = err;
      return false;
    }
    writer.reset(fd);
    std::string first;
    // Swapping empties head before its bytes go to the file, so the peek is written once.
    first.swap(head);
    return write_piece(first);
  }

  // Takes the next piece of the body; false asks for the transfer to stop, with the reason left in
  // one of the fields. Exceptions are turned into those fields too, so the cause outlives the
  // stopped request.
  bool take(std::string_view piece, const GDriveResponse& r) {
    try {
      // Error answers are stopped at their first piece, so their text never reaches the PartFile.
      if (r.status < 200 || r.status >= 300) {
        bad_status = true;
        return false;
      }
      if (decided && is_page) {
        head.append(piece);
        if (head.size() > MAX_PAGE_BYTES) {
          error = "слишком большая страница подтверждения";
          return false;
        }
        return true;
      }
      if (decided) return write_piece(piece);
      // With 500 bytes held and a piece of 100, 12 bytes complete the peek and the other 88 are
      // passed on after the decision.
      std::size_t need = PEEK_BYTES - head.size();
      head.append(piece.substr(0, need));
      if (head.size() < PEEK_BYTES) return true;
      if (!decide(r)) return false;
      std::string_view rest = piece.size() > need ? piece.substr(need) : std::string_view();
      if (is_page) {
        head.append(rest);
        return true;
      }
      return write_piece(rest);
    } catch (const DownloadCancelled&) {
      cancelled = true;
      return false;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }

  // The body ended before the peek filled.
  bool finish(const GDriveResponse& r) {
    // Bodies shorter than the peek are decided here, an empty one included. A bad status returns
    // true because the caller checks the status itself, which also covers error answers that had
    // no body.
    if (decided || (r.status < 200 || r.status >= 300)) return true;
    try {
      return decide(r);
    } catch (const DownloadCancelled&) {
      cancelled = true;
      return false;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
};

}  // namespace

double GDriveFolders::now_seconds() const {
  auto t = download_now(settings_).time_since_epoch();
  return std::chrono::duration<double>(t).count();
}

void GDriveFolders::debug(const std::string& line) const {
  if (settings_.gdrive_debug) log_info("[GDRIVE_DEBUG] " + line);
}

int GDriveFolders::_get_gdrive_cache_ttl(const std::string& kind) const {
  // A lifetime of zero or less falls back to the default, so the cache cannot be switched off
  // through the settings.
  if (kind == "listing") return settings_.gdrive_listing_ttl_sec > 0 ? settings_.gdrive_listing_ttl_sec : 120;
  if (kind == "path") return settings_.gdrive_path_ttl_sec > 0 ? settings_.gdrive_path_ttl_sec : 300;
  return 120;
}

bool GDriveFolders::_is_gdrive_cache_fresh(std::optional<double> checked_at, int ttl_sec) const {
  if (!checked_at || *checked_at <= 0) return false;
  // The limit is inclusive: with 120 seconds, an entry checked at 1000 is fresh at 1120 and stale
  // just after.
  return now_seconds() - *checked_at <= ttl_sec;
}

std::string GDriveFolders::download_endpoint(const std::string& file_id) const {
  return settings_.gdrive_web_base + "/uc?export=download&id=" + file_id;
}

std::optional<std::string> GDriveFolders::_fetch_gdrive_folder_html(const std::string& folder_id,
                                                                    GDriveSession* session) {
  if (folder_id.empty()) return std::nullopt;
  try {
    GDriveRequest request;
    request.url = settings_.gdrive_web_base + "/drive/folders/" + folder_id;
    request.timeout = PAGE_TIMEOUT;
    std::string body;
    auto r = gdrive_http_request(settings_, session, request, [&](std::string_view piece, const GDriveResponse&) {
      body.append(piece);
      // Returning false past the limit marks the request as stopped, and the page is then rejected
      // as a whole rather than parsed half read.
      return body.size() <= MAX_PAGE_BYTES;
    });
    if (!r.transport_ok || r.stopped || r.status != 200) return std::nullopt;
    return utf8_lossy(body);
  } catch (...) {
    // Every failure looks the same to callers: no page.
    return std::nullopt;
  }
}

GDriveFolderListing GDriveFolders::_get_gdrive_folder_listing(const std::string& folder_id, GDriveSession* session,
                                                              bool force_refresh) {
  if (folder_id.empty()) return {};
  std::optional<GDriveFolderListing> cached;
  {
    std::lock_guard lock(mutex_);
    // The entry is copied out, so it stays valid after the lock is released even if another thread
    // replaces it.
    if (auto it = listing_cache_.find(folder_id); it != listing_cache_.end()) cached = it->second;
  }
  if (!force_refresh && cached && _is_gdrive_cache_fresh(cached->checked_at, _get_gdrive_cache_ttl("listing"))) {
    debug("listing cache HIT folder_id=" + folder_id + " items=" + std::to_string(cached->items.size()));
    return *cached;
  }
  debug("listing cache MISS folder_id=" + folder_id + " force=" + py_bool(force_refresh));
  auto page = _fetch_gdrive_folder_html(folder_id, session);
  if (!page) {
    debug("listing fetch FAILED folder_id=" + folder_id);
    // An outdated listing is preferred to none. Its check time is not renewed, so the next call
    // tries the network again.
    return cached ? *cached : GDriveFolderListing{};
  }
  GDriveFolderListing listing;
  listing.checked_at = now_seconds();
  listing.items = _extract_gdrive_items_from_html(*page);
  // A name maps to a list because a Drive folder may hold several items with the same name. Items
  // without a name stay in items but cannot be looked up.
  for (const auto& item : listing.items)
    if (!item.name.empty()) listing.by_name[item.name].push_back(item);
  debug("listing parsed folder_id=" + folder_id + " items=" + std::to_string(listing.items.size()) +
        " unique_names=" + std::to_string(listing.by_name.size()));
  {
    std::lock_guard lock(mutex_);
    // The lock was free during the fetch, so two threads may load the same folder; the later one
    // to finish stores the entry that stays.
    listing_cache_[folder_id] = listing;
  }
  return listing;
}

std::optional<std::string> GDriveFolders::_resolve_gdrive_folder_id_by_path(const std::string& base_folder_id,
                                                                            const std::string& folder_path,
                                                                            GDriveSession* session, bool log_missing) {
  if (base_folder_id.empty()) return std::nullopt;
  const std::string path = _normalize_gdrive_folder_path(folder_path);
  // An empty path means the base folder itself and needs no request.
  if (path.empty()) return base_folder_id;
  const auto key = std::make_pair(base_folder_id, path);
  std::optional<PathEntry> cached;
  {
    std::lock_guard lock(mutex_);
    if (auto it = path_cache_.find(key); it != path_cache_.end()) cached = it->second;
  }
  if (cached && !cached->folder_id.empty() && _is_gdrive_cache_fresh(cached->checked_at, _get_gdrive_cache_ttl("path"))) {
    debug("path cache HIT base=" + base_folder_id + " path='" + path + "' -> " + cached->folder_id);
    return cached->folder_id;
  }
  debug("path cache MISS base=" + base_folder_id + " path='" + path + "'");
  std::string current = base_folder_id;
  // Walks one level per path part: for "a/b" it finds "a" in the base folder and then "b" inside
  // "a". The ID found at each level is the folder searched at the next.
  for (const std::string& part : split(path, '/')) {
    std::optional<std::string> next;
    auto listing = _get_gdrive_folder_listing(current, session);
    if (auto it = listing.by_name.find(part); it != listing.by_name.end()) {
      for (const auto& item : it->second) {
        // A file may share the name, so the first folder among the matches is taken.
        if (item.is_folder) {
          next = item.id;
          break;
        }
      }
    }
    if (!next) {
      // When the parsed listing lacks the name, the page is fetched anew and searched by the older
      // text method, which also helps if the listing came from the cache.
      if (auto page = _fetch_gdrive_folder_html(current, session)) {
        next = _legacy_find_gdrive_folder_id_in_html(*page, part, current);
        if (next) debug("path legacy_resolved parent=" + current + " part='" + part + "' -> " + *next);
      }
    }
    if (!next) {
      if (log_missing)
        log_warning("Не удалось найти подпапку '" + part + "' в GDrive (path='" + path + "')");
      return std::nullopt;
    }
    if (next->empty()) return std::nullopt;
    current = *next;
  }
  {
    std::lock_guard lock(mutex_);
    // Only a fully resolved path is stored. A failed lookup leaves no entry, so a folder created
    // later is found on the next try.
    path_cache_[key] = PathEntry{now_seconds(), current};
  }
  debug("path resolved base=" + base_folder_id + " path='" + path + "' -> " + current);
  return current;
}

std::optional<GDriveItem> GDriveFolders::_find_gdrive_file_meta(const std::string& parent_folder_id,
                                                                const std::string& folder_path,
                                                                const std::string& file_name, GDriveSession* session,
                                                                bool log_missing) {
  try {
    if (file_name.empty()) return std::nullopt;
    auto folder_id = _resolve_gdrive_folder_id_by_path(parent_folder_id, folder_path, session, log_missing);
    if (!folder_id) return std::nullopt;
    auto listing = _get_gdrive_folder_listing(*folder_id, session);
    // The first match that is not a folder wins when several items share the name.
    if (auto it = listing.by_name.find(file_name); it != listing.by_name.end()) {
      for (const auto& item : it->second) {
        if (!item.is_folder) {
          debug("file meta FOUND folder_id=" + *folder_id + " file='" + file_name + "' file_id=" + item.id +
                " size=" + (item.size_bytes ? std::to_string(*item.size_bytes) : "None"));
          return item;
        }
      }
    }
    // The second attempt works on a fresh page, and the item it builds has just an ID, a name and,
    // if the page shows one, a size.
    if (auto page = _fetch_gdrive_folder_html(*folder_id, session)) {
      if (auto id = _legacy_find_gdrive_file_id_in_html(*page, file_name, *folder_id)) {
        GDriveItem item;
        item.id = *id;
        item.name = file_name;
        item.size_bytes = _parse_gdrive_file_size_from_html(*page, file_name);
        debug("file meta LEGACY_FOUND folder_id=" + *folder_id + " file='" + file_name + "' file_id=" + item.id +
              " size=" + (item.size_bytes ? std::to_string(*item.size_bytes) : "None"));
        return item;
      }
    }
    debug("file meta MISS folder_id=" + *folder_id + " file='" + file_name + "'");
    if (log_missing) log_warning("Не удалось найти файл '" + file_name + "' в папке '" + folder_path + "'");
    return std::nullopt;
  } catch (const std::exception& e) {
    // log_missing silences the warning only; the result is nullopt either way.
    if (log_missing) log_warning(std::string("Ошибка при поиске мета-файла GDrive: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> GDriveFolders::_find_gdrive_file_id(const std::string& parent_folder_id,
                                                               const std::string& folder_path,
                                                               const std::string& file_name, GDriveSession* session,
                                                               bool log_missing) {
  try {
    auto meta = _find_gdrive_file_meta(parent_folder_id, folder_path, file_name, session, log_missing);
    if (meta && !meta->id.empty()) return meta->id;
    return std::nullopt;
  } catch (const std::exception& e) {
    if (log_missing) log_warning(std::string("Ошибка при поиске ID файла: ") + e.what());
    return std::nullopt;
  }
}

std::optional<GDriveRequest> GDriveFolders::confirmation_step(
    const std::string& page, const std::vector<std::pair<std::string, std::string>>& set_cookies,
    const std::string& file_id) const {
  const std::string low = gdrive_lower(page);
  // This is the only case that returns nullopt, and the caller reports it as a temporary limit on
  // access.
  if (low.find("too many users") != std::string::npos ||
      low.find("просматривали или скачивали слишком часто") != std::string::npos)
    return std::nullopt;
  const bool virus = low.find("не удалось проверить файл на наличие вирусов") != std::string::npos ||
                     (low.find("вирус") != std::string::npos && low.find("не удалось проверить") != std::string::npos) ||
                     low.find("все равно скачать") != std::string::npos ||
                     low.find("download anyway") != std::string::npos;
  std::string token;
  for (const auto& [name, value] : set_cookies) {
    // The first cookie whose name starts with this prefix supplies the token, which is used only
    // if the page has no suitable form.
    if (name.rfind("download_warning", 0) == 0) {
      token = value;
      break;
    }
  }
  GDriveRequest next;
  next.timeout = DOWNLOAD_TIMEOUT;
  next.cancellable = true;
  // The configured content host is escaped so that its dots match literally. Only a form leading
  // to that host's download path is accepted, so other forms on the page are passed over.
  PcreSearch form("<form\\b[^>]*?\\baction\\s*=\\s*[\"'](" + pcre_escape(settings_.gdrive_content_base) +
                      "/download[^\"']*)[\"']",
                  true);
  if (auto action = form.find(page); action && action->groups[0]) {
    // A form without a method is sent as GET, which is HTML's own default.
    std::string method = "get";
    PcreSearch method_re("<form\\b[^>]*?\\bmethod\\s*=\\s*[\"']?([A-Za-z]+)", true);
    if (auto m = method_re.find(page); m && m->groups[0]) method = to_lower_ascii(*m->groups[0]);
    std::vector<std::pair<std::string, std::string>> fields;
    collect_inputs(page, "<input\\b[^>]*?type=\"hidden\"[^>]*?name=\"([^\"]*)\"[^>]*?value=\"([^\"]*)\"", fields,
                   false);
    // Button fields are added only for the virus-scan warning. They come after the hidden fields,
    // so a button with the same name replaces the hidden value.
    if (virus)
      collect_inputs(page,
                     "<input\\b[^>]*?type=[\"']submit[\"'][^>]*?name=[\"']([^\"']*)[\"'][^>]*?value=[\"']([^\"']*)[\"']",
                     fields, true);
    const std::string encoded = gdrive_form_encode(fields);
    if (method == "get") {
      // A GET form carries its fields in the query, while any other method sends them in the body.
      next.url = *action->groups[0] + (encoded.empty() ? "" : "?" + encoded);
    } else {
      next.url = *action->groups[0];
      next.post_form = encoded;
    }
  } else {
    // Without a form the endpoint is asked again with a confirmation value: a cookie token "abc"
    // is sent as confirm, and with no token the value is "1".
    next.url = settings_.gdrive_web_base + "/uc?" +
               gdrive_form_encode({{"id", file_id}, {"confirm", token.empty() ? "1" : token}});
  }
  return next;
}

DownloadResult GDriveFolders::_download_gdrive(const GDriveUrl& url, const std::filesystem::path& part,
                                               const ProgressCallback& progress_callback, bool force_redownload) {
  // Used once a transfer may have written data. The partial file is removed because a later call
  // could not continue it.
  auto fail = [&](const std::string& text) {
    remove_part_file(part);
    return DownloadResult{false, text};
  };
  try {
    auto session_ptr = _create_gdrive_session();
    GDriveSession* session = session_ptr.get();
    // symlink_status does not follow links, so a dangling link also counts as an existing file and
    // is removed.
    if (!force_redownload && std::filesystem::symlink_status(part).type() != std::filesystem::file_type::not_found) {
      std::string error;
      if (remove_part_file(part, &error))
        log_info("Удален существующий файл для Google Drive (дозагрузка не поддерживается)");
      else
        log_warning("Не удалось удалить существующий файл: " + error);
    }

    std::string file_id = url.id;
    // The ID in such a URL names the base folder, not the file, so it must be replaced by the ID
    // found there before the download.
    if (url.names_a_path()) {
      auto id = _find_gdrive_file_id(url.id, url.folder_path, url.file_name, session);
      if (!id && url.folder_path.empty())
        return {false, "Не удалось найти файл " + url.file_name + " в Google Drive (base_folder_id: " + url.id + ")"};
      if (!id)
        return {false, "Не удалось найти файл " + url.file_name + " в Google Drive (base_folder_id: " + url.id +
                           ", folder_path: " + url.folder_path + ")"};
      file_id = *id;
    }
    if (file_id.empty()) return {false, "Не указан File ID Google Drive"};

    std::error_code ec;
    std::filesystem::create_directories(part.parent_path(), ec);
    download_fix_permissions(settings_, part.parent_path(), true);

    GDriveRequest first_request;
    first_request.url = download_endpoint(file_id);
    first_request.timeout = DOWNLOAD_TIMEOUT;
    first_request.cancellable = true;
    Receiver first(part, progress_callback);
    // Only the first answer may be a confirmation page. The second receiver leaves this off, so
    // another HTML page is refused instead of being followed in a loop.
    first.keep_page = true;
    auto answer = gdrive_http_request(settings_, session, first_request,
                                      [&](std::string_view p, const GDriveResponse& r) { return first.take(p, r); });
    // Short bodies are decided only now. A failure at this point is marked as a stop, so it is
    // handled like one during the transfer.
    if (answer.transport_ok && !answer.stopped && !first.finish(answer)) answer.stopped = true;
    Receiver* final_receiver = &first;
    GDriveResponse final_answer = answer;

    // Declared outside the block because final_receiver may point into it until the end of the
    // function.
    std::optional<Receiver> second;
    if (first.is_page && answer.transport_ok && !answer.stopped) {
      const std::string page = utf8_lossy(first.head);
      auto step = confirmation_step(page, answer.set_cookies, file_id);
      if (!step)
        return fail("Google Drive временно ограничил доступ к файлу (Too many users). Попробуйте позже.");
      GDriveRequest next = *step;
      second.emplace(part, progress_callback);
      final_answer = gdrive_http_request(settings_, session, next, [&](std::string_view p, const GDriveResponse& r) {
        return second->take(p, r);
      });
      if (final_answer.transport_ok && !final_answer.stopped && !second->finish(final_answer))
        final_answer.stopped = true;
      final_receiver = &*second;
    }

    Receiver& rx = *final_receiver;
    // Must come before the checks below: closing flushes the last buffered bytes, and a failure
    // there shows up in rx.error.
    rx.close_file();
    // The cancel flag alone is not enough: if it is set after the transfer has completed, the
    // finished file is still delivered.
    if (rx.cancelled || (get_cancel_operation() && !final_answer.transport_ok)) {
      log_info(CANCEL_TEXT);
      return fail(CANCEL_TEXT);
    }
    // The status is tested before the error texts, so an HTTP refusal is reported by its number.
    if (rx.bad_status || (final_answer.transport_ok && (final_answer.status < 200 || final_answer.status >= 300)))
      return fail("Ошибка GDrive: сервер ответил HTTP " + std::to_string(final_answer.status));
    if (rx.html_refused) return fail("Получен HTML вместо файла. Возможно, требуется подтверждение в браузере.");
    if (!rx.error.empty()) {
      log_error("Ошибка GDrive: " + rx.error);
      return fail("Ошибка GDrive: " + rx.error);
    }
    if (!final_answer.transport_ok) {
      log_error("Ошибка GDrive: " + final_answer.error);
      return fail("Ошибка GDrive: " + final_answer.error);
    }
    if (rx.is_page) return fail("Получен HTML вместо файла. Возможно, требуется подтверждение в браузере.");
    // An empty answer passes every check above, so the size on disk has the last word.
    if (part_file_size(part).value_or(0) == 0) return fail("Файл не был скачан или имеет нулевой размер");
    try {
      download_fix_permissions(settings_, part, false);
    } catch (const std::exception& e) {
      // A failure here is only a warning because the file is already complete.
      log_warning("Не удалось установить права на файл " + part.string() + ": " + e.what());
    }
    return {true, part.string()};
  } catch (const DownloadCancelled&) {
    log_info(CANCEL_TEXT);
    return fail(CANCEL_TEXT);
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка GDrive: ") + e.what());
    return fail(std::string("Ошибка GDrive: ") + e.what());
  }
}

}  // namespace qvt
