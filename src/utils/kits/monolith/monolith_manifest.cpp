/*
 * Answers which archives the kit holds, under which member name and with what declared size, from
 * the JSON manifest stored as the tar's first member. Lookups go through
 * get_cached_monolith_manifest, which parses the kit again only when the file behind the path has
 * changed. One slot shared by all threads holds the last result, guarded by a mutex that is not
 * held while the kit is read. A kit that cannot be read becomes a null manifest, which lookups
 * report as "not there" rather than as an error.
 */
#include "utils/kits/monolith/monolith_manifest.h"

#include <archive_entry.h>
#include <sys/stat.h>

#include <exception>
#include <mutex>

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/text/strings.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/monolith/monolith_format.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace {

// Small reads: only the first member's bytes are wanted, and on a kit of many
// gigabytes everything read past it is wasted.
constexpr std::size_t MANIFEST_READ_BLOCK = 64 * 1024;
// A manifest lists a few hundred entries; anything near this is not one.
constexpr std::int64_t MONOLITH_MANIFEST_MAX_BYTES = 64ll << 20;

// Identity of the kit file as last seen. Inode and device catch a kit swapped in by rename even
// when its size and time match the old one.
struct FileFacts {
  long long mtime_ns = 0;
  long long size = 0;
  unsigned long long inode = 0;
  unsigned long long device = 0;
  bool operator==(const FileFacts&) const = default;
};

// A null manifest is a valid cached answer, so `filled`, not the pointer, tells whether the slot
// holds anything. A broken kit is thus read and warned about once, until the file changes.
struct CacheSlot {
  bool filled = false;
  std::string path;
  FileFacts facts;
  MonolithManifest manifest;
};

// Guards CACHE alone and is taken for the short lookup and the store, never across a read of the
// kit.
std::mutex CACHE_MUTEX;
CacheSlot CACHE;

// The manifest's `entries` and one entry's fields, as given (nullptr when absent).
const Json* monolith_manifest_entries(const Json& manifest) { return json_field(manifest, "entries"); }

// Keeps a pointer to the entry, so the Json must outlive it. The returned fields point into that
// Json, which is why a temporary wrapper is enough at the call sites.
class MonolithManifestEntry {
 public:
  explicit MonolithManifestEntry(const Json& json) : json_(&json) {}
  const Json* archive_id() const { return json_field(*json_, "archive_id"); }
  const Json* member_path() const { return json_field(*json_, "member_path"); }
  const Json* size_bytes() const { return json_field(*json_, "size_bytes"); }

 private:
  const Json* json_;
};

// An entry's member name, trimmed and with "\\" written as "/"; nothing when blank.
std::optional<std::string> member_path_of(const Json& entry) {
  const Json* member = MonolithManifestEntry(entry).member_path();
  if (!member || !member->is_string()) return std::nullopt;
  std::string path = trim(member->get<std::string>());
  if (path.empty()) return std::nullopt;
  for (auto& c : path)
    if (c == '\\') c = '/';
  return path;
}

void warn_read_failure(const std::string& path, const std::string& error) {
  universal_print("[MONOLITH_READ] Ошибка чтения манифеста из " + path + ": " + error, {"analysis", "WARNING", false});
}

}  // namespace

// A missing file, an empty tar and an empty manifest give null silently; an open, read or parse
// error also logs a warning. The JSON may come back as something other than an object, and callers
// check that themselves.
MonolithManifest read_monolith_manifest(const std::string& monolith_path) {
  try {
    struct stat st{};
    if (::stat(monolith_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    TarReader reader;
    if (!reader.open(monolith_path, {MANIFEST_READ_BLOCK, false})) {
      warn_read_failure(monolith_path, reader.error());
      return nullptr;
    }
    archive_entry* entry = nullptr;
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) return nullptr;
    if (next == TarReader::Next::failed) {
      warn_read_failure(monolith_path, reader.error());
      return nullptr;
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    // No search past the first member: finding a manifest further in could mean unpacking
    // gigabytes, so a kit in another order counts as having none.
    if (name != MONOLITH_MANIFEST_MEMBER_PATH) {
      universal_print(std::string("[MONOLITH_READ] Первый член архива — не манифест (") + name + "), ожидался " +
                          MONOLITH_MANIFEST_MEMBER_PATH +
                          ". Полный перебор отключён; пересоберите монолит или укажите корректный dunvale.",
                      {"analysis", "WARNING", true});
      return nullptr;
    }
    std::int64_t size = archive_entry_size(entry);
    // Turns away a manifest that announces more than 64 MiB before any of its data is read.
    if (size > MONOLITH_MANIFEST_MAX_BYTES) {
      warn_read_failure(monolith_path, "размер манифеста " + std::to_string(size) + " байт");
      return nullptr;
    }
    std::string text;
    char buf[65536];
    for (;;) {
      auto got = reader.read(buf, sizeof buf);
      if (got < 0) {
        warn_read_failure(monolith_path, reader.error());
        return nullptr;
      }
      if (got == 0) break;
      text.append(buf, static_cast<std::size_t>(got));
      // The limit is applied to the bytes actually received as well, so it holds whatever the
      // header says. The text can pass it by at most one 64 KiB buffer before the read stops.
      if (static_cast<std::int64_t>(text.size()) > MONOLITH_MANIFEST_MAX_BYTES) {
        warn_read_failure(monolith_path, "манифест слишком велик");
        return nullptr;
      }
    }
    if (text.empty()) return nullptr;
    // Malformed JSON throws here and ends in the catch below as a warning and a null manifest.
    return std::make_shared<const Json>(Json::parse(text));
  } catch (const std::exception& e) {
    warn_read_failure(monolith_path, e.what());
    return nullptr;
  } catch (...) {
    warn_read_failure(monolith_path, "неизвестная ошибка");
    return nullptr;
  }
}

// The facts are taken before the read. If the kit is replaced meanwhile, the stored facts are the
// old ones, the next call sees a mismatch and reads again.
MonolithManifest get_cached_monolith_manifest(const std::string& monolith_path) {
  struct stat st{};
  if (::stat(monolith_path.c_str(), &st) != 0) return nullptr;
  // Nanoseconds, so two writes within one second still differ: 2 s and 5 ns become 2000000005.
  FileFacts facts{static_cast<long long>(st.st_mtim.tv_sec) * 1000000000ll + st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_size), static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_dev)};
  {
    std::lock_guard lock(CACHE_MUTEX);
    if (CACHE.filled && CACHE.path == monolith_path && CACHE.facts == facts) return CACHE.manifest;
  }
  // Runs without the lock so that a slow disk does not hold up other threads. Two threads may both
  // read the same kit; the later store wins.
  auto manifest = read_monolith_manifest(monolith_path);
  std::lock_guard lock(CACHE_MUTEX);
  CACHE = CacheSlot{true, monolith_path, facts, manifest};
  return manifest;
}

// Also forgets a cached failure, so the next lookup reads the kit again even if the file looks
// unchanged. Manifests already handed out stay valid for their holders.
void clear_monolith_manifest_cache() {
  std::lock_guard lock(CACHE_MUTEX);
  CACHE = CacheSlot{};
}

bool catalog_archive_should_use_monolith(const std::string& archive_id) {
  if (archive_id == MONOLITH_ARCHIVE_ID) return false;
  const Json* record = find_archive(archive_id);
  // An id the catalog does not know is not ruled out: the manifest then decides whether the kit
  // has it.
  if (!record) return true;
  return ArchiveRecord(*record).include_in_monolith();
}

std::optional<std::string> resolve_member_path_in_monolith(const std::string& monolith_path,
                                                           const std::string& archive_id) {
  if (archive_id == MONOLITH_ARCHIVE_ID || !catalog_archive_should_use_monolith(archive_id)) return std::nullopt;
  // This copy keeps the document alive while `entries` points into it, even if another thread
  // replaces the cache slot during the loop.
  auto manifest = get_cached_monolith_manifest(monolith_path);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const Json* entries = monolith_manifest_entries(*manifest);
  if (!entries || !entries->is_array()) return std::nullopt;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const Json* id = MonolithManifestEntry(entry).archive_id();
    if (!id || !id->is_string() || id->get<std::string>() != archive_id) continue;
    // An entry with the right id but a blank or non-text path is passed over, and a later entry
    // with the same id may still supply the name.
    if (auto path = member_path_of(entry)) return path;
  }
  return std::nullopt;
}

// Expects the name in the form resolve_member_path_in_monolith returns, trimmed and with forward
// slashes, because entries are normalised the same way before comparing.
std::optional<std::uint64_t> monolith_declared_member_size(const std::string& monolith_path,
                                                           const std::string& member_path) {
  auto manifest = get_cached_monolith_manifest(monolith_path);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const Json* entries = monolith_manifest_entries(*manifest);
  if (!entries || !entries->is_array()) return std::nullopt;
  for (const auto& entry : *entries) {
    if (!entry.is_object() || member_path_of(entry) != member_path) continue;
    const Json* size = MonolithManifestEntry(entry).size_bytes();
    // The first entry with this name decides. If its size is missing, not an integer or not
    // positive, the answer is "not declared" and no later entry is consulted.
    if (!size || !size->is_number_integer()) return std::nullopt;
    auto value = size->get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

MonolithPath _monolith_tar_path() {
  auto resolved = _resolve_archive_full_path(MONOLITH_ARCHIVE_ID);
  return {resolved.path, resolved.error};
}

// Relies on the manifest alone and does not look for the member in the tar. Unlike
// resolve_member_path_in_monolith it trims the id, and an exception on the way becomes false.
bool monolith_has_archive_id(const std::string& archive_id) {
  try {
    std::string id = trim(archive_id);
    if (id.empty() || id == MONOLITH_ARCHIVE_ID) return false;
    auto kit = _monolith_tar_path();
    if (kit.error || !kit.path) return false;
    struct stat st{};
    if (::stat(kit.path->c_str(), &st) != 0) return false;
    return resolve_member_path_in_monolith(*kit.path, id).has_value();
  } catch (...) {
    return false;
  }
}

void log_monolith_manifest_for_debug() {
  try {
    auto kit = _monolith_tar_path();
    if (kit.error) {
      log_info("[MONOLITH_MANIFEST] Монолит: " + *kit.error);
      return;
    }
    struct stat st{};
    if (!kit.path || ::stat(kit.path->c_str(), &st) != 0) {
      log_info("[MONOLITH_MANIFEST] Файл монолита не найден");
      return;
    }
    log_info("[MONOLITH_MANIFEST] Файл: " + *kit.path);
    auto manifest = get_cached_monolith_manifest(*kit.path);
    if (!manifest || !manifest->is_object()) {
      log_info("[MONOLITH_MANIFEST] Манифест не прочитан или имеет неверный формат");
      return;
    }
    const Json* entries = monolith_manifest_entries(*manifest);
    // Static because `entries` is pointed at it below; an absent or null list is then printed as
    // zero records.
    static const Json EMPTY = Json::array();
    if (entries && !entries->is_null() && !entries->is_array()) {
      log_info("[MONOLITH_MANIFEST] Поле entries отсутствует или не список");
      return;
    }
    if (!entries || entries->is_null()) entries = &EMPTY;
    log_info("[MONOLITH_MANIFEST] Записей в манифесте: " + std::to_string(entries->size()));
    constexpr int LIMIT = 500;
    int printed = 0;
    for (const auto& entry : *entries) {
      const Json* id = MonolithManifestEntry(entry).archive_id();
      if (!entry.is_object() || !id || !id->is_string()) continue;
      // Tested only when another printable entry turns up: exactly 500 print without the notice,
      // while 501 print 500 lines and then the notice.
      if (printed == LIMIT) {
        log_info("[MONOLITH_MANIFEST] … вывод обрезан после " + std::to_string(LIMIT) + " записей");
        break;
      }
      const Json* member = MonolithManifestEntry(entry).member_path();
      // A path that is not text is shown as raw JSON, so a malformed entry stays visible in the
      // log instead of throwing.
      std::string shown = !member ? "None" : member->is_string() ? member->get<std::string>() : member->dump();
      log_info("[MONOLITH_MANIFEST]   " + id->get<std::string>() + " -> " + shown);
      ++printed;
    }
    log_info("[MONOLITH_MANIFEST] Конец списка");
  } catch (const std::exception& e) {
    universal_print(std::string("[MONOLITH_MANIFEST] Ошибка: ") + e.what(), {"analysis", "ERROR", true});
  }
}

}  // namespace qvt
