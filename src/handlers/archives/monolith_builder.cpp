/*
 * Builds one gzip tar that holds the program's executables, the selected catalog archives and a
 * manifest of both. build_project_monolith_archive runs the steps in order: choose the archives,
 * find or download them, find the executables, write a .tmp file beside the target through
 * KitWriter, then rename it over the previous kit. A missing archive or executable is logged and
 * left out, while a cancel or a write error ends the build with the previous kit still in place.
 * Ends with a ready message travel as BuildEnd, other failures as ordinary exceptions; both become
 * the returned pair.
 */
#include "handlers/archives/monolith_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/base/state.h"
#include "core/base/variants.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_row_marks.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_format.h"
#include "utils/kits/monolith/monolith_manifest.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

const char* const BUILD_CANCEL_TEXT = "Операция отменена пользователем";
const char* const PROCESS_TYPE = "offline_archive";

void builder_print(const std::string& text, const char* level = "INFO") {
  universal_print(text, {"analysis", level, true});
}

// Two scales run at once: stage_pct restarts with each stage, global_pct covers the whole build.
// The build's own bands are 2 for the start, 5 to 45 for fetching, 45 to 60 for the archive list,
// 60 to 70 for the executables and 70 to 98 for packing. A new stage has to fit between its
// neighbours or the bar jumps back.
void progress(const std::string& stage, long long stage_pct, long long global_pct, const std::string& details) {
  archive_seams::update_progress(PROCESS_TYPE, stage, static_cast<int>(stage_pct), static_cast<int>(global_pct),
                                 details);
}

// An end of the build with its own result text (no "critical" line).
struct BuildEnd : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A cancel is raised as BuildEnd, so it skips the error lines of an unexpected failure.
void throw_if_cancelled() {
  if (get_cancel_operation()) throw BuildEnd(BUILD_CANCEL_TEXT);
}

// stat() follows links, so a link to a regular file passes; add_file() opens its target in the
// same way.
bool regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t size_or_zero(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reads errno, so it has to be called before another system call can overwrite it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// One pack entry: a file and the member it becomes.
struct PackEntry {
  std::string source;
  std::string member;
  // Goes into the manifest and not into the tar header; executables share
  // MONOLITH_MANIFEST_BINARY_ID.
  std::string archive_id;
};

bool is_required_binary(const std::string& member) {
  const std::string base = fs::path(member).filename().string();
  return std::any_of(REQUIRED_BINARIES.begin(), REQUIRED_BINARIES.end(),
                     [&](const char* name) { return base == name; });
}

// The kit as libarchive's gzip pax writer makes it, into an open descriptor.
class KitWriter {
 public:
  KitWriter(int fd, int level) : fd_(fd), a_(archive_write_new()) {
    if (!a_) throw std::runtime_error("archive_write_new");
    archive_write_set_format_pax_restricted(a_);
    archive_write_add_filter_gzip(a_);
    // libarchive takes filter options as text, hence the level as a string. Format, filter and
    // level have to be set before the archive is opened.
    const std::string lvl = std::to_string(level);
    check(archive_write_set_filter_option(a_, "gzip", "compression-level", lvl.c_str()));
    check(archive_write_open_fd(a_, fd_));
  }
  ~KitWriter() {
    if (!a_) return;
    // An unfinished kit is abandoned as it stands: a regular close would first
    // fill the open member's remaining size with zeros.
    if (!finished_) archive_write_fail(a_);
    archive_write_free(a_);
  }
  KitWriter(const KitWriter&) = delete;
  KitWriter& operator=(const KitWriter&) = delete;

  void add_text(const std::string& member, const std::string& text) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, member.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A tar header stands in front of its data and states the size, so the size has to be known
    // before the text is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_entry_set_mtime(e, std::time(nullptr), 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    archive_entry_set_uname(e, "");
    archive_entry_set_gname(e, "");
    const int rc = archive_write_header(a_, e);
    // The entry is freed first because check() may throw and nothing else owns it.
    archive_entry_free(e);
    check(rc);
    write_data(text.data(), text.size());
  }

  // The source's content as a regular member: a link is read through, never
  // stored as a link. Executables get the permission bits 0755. A cancel is
  // honoured between two blocks of the member, so a big file does not hold it.
  void add_file(const PackEntry& entry) {
    int src = ::open(entry.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) throw std::runtime_error(sys_error(entry.source));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{src};
    struct stat st{};
    // Examines the open descriptor and not the path, so type, size and times belong to the file
    // that is read below, even if another file takes its name meanwhile.
    if (::fstat(src, &st) != 0) throw std::runtime_error(sys_error(entry.source));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(entry.source + ": не обычный файл");
    unsigned mode = st.st_mode & 07777;
    // Keeps the set-id and sticky bits and replaces the rest: 0644 becomes 0755, 04700 becomes
    // 04755.
    if (is_required_binary(entry.member)) mode = (mode & 07000) | 0755;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, entry.member.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, static_cast<mode_t>(mode));
    archive_entry_set_size(e, static_cast<la_int64_t>(st.st_size));
    archive_entry_set_uid(e, st.st_uid);
    archive_entry_set_gid(e, st.st_gid);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    check(rc);
    buffer_.resize(1 << 20);
    // Exactly st_size bytes are copied, because the header already promised that number. A file
    // that grew is cut at the old size; one that shrank throws, as the member could not be
    // completed. With full reads, 2.5 MiB go in blocks of 1, 1 and 0.5 MiB.
    for (std::int64_t left = st.st_size; left > 0;) {
      throw_if_cancelled();
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size())));
      const ssize_t n = ::read(src, buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(sys_error(entry.source));
      if (n == 0) throw std::runtime_error(entry.source + ": файл укоротился во время упаковки");
      write_data(buffer_.data(), static_cast<std::size_t>(n));
      left -= n;
    }
  }

  // Ends the archive and makes its bytes durable.
  void finish() {
    // Closing writes the end of the tar and of the gzip stream, so fsync has to come after it.
    // Until the close has succeeded, finished_ stays false and the destructor abandons the kit.
    // The build renames after this sync, so the new name does not point to data still waiting in
    // memory.
    check(archive_write_close(a_));
    finished_ = true;
    if (::fsync(fd_) != 0) throw std::runtime_error(sys_error("fsync"));
  }

 private:
  void check(int rc) {
    // libarchive's error codes are negative, and lower means worse. ARCHIVE_WARN itself passes;
    // ARCHIVE_FAILED and ARCHIVE_FATAL throw.
    if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a_) ? archive_error_string(a_) : "libarchive");
  }
  void write_data(const void* data, std::size_t size) {
    if (size == 0) return;
    // A short write is an error too: the member would lack bytes that its header counts.
    if (archive_write_data(a_, data, size) != static_cast<la_ssize_t>(size))
      throw std::runtime_error(archive_error_string(a_) ? archive_error_string(a_) : "ошибка записи");
  }
  // Borrowed: the writer does not close it. The caller closes it after the writer is gone, since
  // the destructor still works on the handle opened on it.
  int fd_;
  archive* a_;
  bool finished_ = false;
  std::vector<char> buffer_;
};

// The variant whose canonical executable name this is.
std::optional<std::string> variant_of(const std::string& canonical_name) {
  for (const auto& [variant, record] : VARIANT_CONFIG)
    if (record.canonical_binary_name == canonical_name) return variant;
  return std::nullopt;
}

void remove_quietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

// Posts a callback to the UI side, so the flag may change after this function has returned. A null
// `app`, or one without ArchiveRowMarkHost, is a no-op. The callback holds a plain pointer, so the
// host has to outlive it. Exceptions are dropped at both levels because a window mark must not end
// the build or escape into the UI loop.
void _ui_set_monolith_building_flag(GuiInstance* app, bool value) {
  auto* host = dynamic_cast<ArchiveRowMarkHost*>(app);
  if (!host) return;
  try {
    host->post_to_tk([host, value] {
      try {
        if (auto* sets = host->archive_download_sets()) sets->_monolith_building_dunvale = value;
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

// Nothing for an unknown id or a blank path. The result serves twice: to locate the file on disk
// and to form the member name in the kit.
std::optional<std::string> _get_archive_local_rel_path(const std::string& archive_id) {
  const Json* record = find_archive(archive_id);
  if (!record) return std::nullopt;
  std::string local = trim(ArchiveRecord(*record).local_path());
  if (local.empty()) return std::nullopt;
  return local;
}

// The exact name in script_dir wins, whatever its age. Otherwise the folder is searched for the
// variant's published file names, one per entry of BUILD_PLATFORMS, and the most recently modified
// regular file is taken. A name that belongs to no variant leaves that list empty, so nothing is
// found.
std::optional<std::string> _find_binary_source(const std::string& script_dir, const std::string& canonical_name) {
  const std::string exact = (fs::path(script_dir) / canonical_name).string();
  if (regular_file(exact)) return exact;

  std::vector<std::string> published;
  if (auto variant = variant_of(canonical_name))
    for (const char* platform : BUILD_PLATFORMS) published.push_back(get_build_output_filename(*variant, platform));

  DIR* dir = ::opendir(script_dir.c_str());
  if (!dir) {
    log_error("[MONOLITH] Ошибка поиска бинарника " + canonical_name + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::optional<std::string> best;
  long long best_time = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (std::find(published.begin(), published.end(), name) == published.end()) continue;
    const std::string path = (fs::path(script_dir) / name).string();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Nanoseconds in one number, so files from the same second can still be ordered: 5 s and 3 ns
    // give 5000000003.
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // Later in the listing wins a tie.
    if (!best || mtime >= best_time) {
      best = path;
      best_time = mtime;
    }
  }
  ::closedir(dir);
  return best;
}

// Sorts the ids into `found`, with the path to pack, and `missing`. A file on disk is used without
// a download; the others are fetched one at a time, and a failed one does not stop the rest. After
// a cancel the ids not reached are in neither list, so the caller has to check the flag before
// using the result.
EnsuredArchives _ensure_downloaded_archives(const std::vector<std::string>& archive_ids,
                                            const std::optional<EnabledSources>& enabled_sources, GuiInstance* app,
                                            const ArchiveDownloadHooks& hooks) {
  EnsuredArchives out;
  std::string kelmora;
  try {
    kelmora = archive_seams::kelmora_dir();
  } catch (const std::exception& e) {
    log_warning(std::string("[MONOLITH] Каталог Kelmora не определён: ") + e.what());
  }
  auto local_file = [&](const std::string& rel) {
    return fs::path(rel).is_absolute() ? rel : (fs::path(kelmora) / rel).string();
  };

  // A first pass marks what is absent as pending, so the window shows the whole queue before the
  // first download begins.
  if (app) {
    try {
      for (const auto& id : archive_ids) {
        if (get_cancel_operation()) break;
        auto rel = _get_archive_local_rel_path(id);
        if (rel && !regular_file(local_file(*rel))) ui_mark_archive_download_state(app, id, "pending");
      }
    } catch (const std::exception& e) {
      log_warning(std::string("[MONOLITH] Предразметка очереди загрузки (UI): ") + e.what());
    }
  }

  // Progress of the fetches reaches the same place as the build's own.
  const ProgressManagerRef to_seam = [](const ProgressReport& r) {
    archive_seams::update_progress(r.process_type, r.stage_name, static_cast<int>(r.stage_progress),
                                   static_cast<int>(r.global_progress), r.details);
  };
  const std::size_t n = archive_ids.empty() ? 1 : archive_ids.size();
  bool announced = false;
  for (std::size_t i = 1; i <= archive_ids.size(); ++i) {
    const std::string& id = archive_ids[i - 1];
    // Overall progress moves from 5 to 45 here: with four archives the first reports 25 and 15,
    // the last 100 and 45.
    auto report = [&](const char* label) {
      progress("Проверка и загрузка архивов", static_cast<long long>(i * 100 / n),
               5 + static_cast<long long>(i * 40 / n), std::string(label) + format_count_pair(i, n));
    };
    if (get_cancel_operation()) {
      log_warning("[MONOLITH] Операция отменена пользователем во время проверки архивов.");
      break;
    }
    auto rel = _get_archive_local_rel_path(id);
    if (!rel) {
      log_warning("[MONOLITH] Архив " + id + " пропущен: не удалось определить local_path.");
      out.missing.push_back(id);
      report("Проверено архивов: ");
      continue;
    }
    const std::string path = local_file(*rel);
    if (regular_file(path)) {
      out.found.emplace_back(id, path);
      log_info("[MONOLITH] Архив найден локально: " + *rel);
      ui_mark_archive_download_state(app, id, "clear");
      report("Найдено локально: ");
      continue;
    }
    log_info("[MONOLITH] Локально отсутствует " + id + ", пробую скачать...");
    if (!announced) {
      builder_print("Монолит: загружаю недостающие архивы...");
      announced = true;
    }
    ui_mark_archive_download_state(app, id, "pending");
    ui_mark_archive_download_state(app, id, "downloading");
    // One id per call gives each archive its own result and mark. path_or_message is a path on
    // success and an error text otherwise, so the flag is tested before the file is looked up.
    auto results = download_archives({id}, to_seam, enabled_sources, false, {}, {}, hooks);
    if (!results.empty() && results[0].success && regular_file(results[0].path_or_message)) {
      out.found.emplace_back(id, results[0].path_or_message);
      log_info("[MONOLITH] Архив успешно загружен: " + id);
      builder_print("Архив загружен: " + id + ".");
      ui_mark_archive_download_state(app, id, "clear");
      continue;
    }
    log_warning("[MONOLITH] Не удалось получить архив " + id + ".");
    builder_print("Архив недоступен: " + id + " (пропускаю).", "WARNING");
    out.missing.push_back(id);
    ui_mark_archive_download_state(app, id, "error");
    report("Проверено архивов: ");
  }
  return out;
}

std::pair<bool, std::string> build_project_monolith_archive(GuiInstance* app,
                                                            const std::optional<EnabledSources>& enabled_sources,
                                                            int compression_level, const ArchiveDownloadHooks& hooks) {
  // Declared outside the try block, so the handlers can see which temporary file to delete.
  std::string output, tmp;
  auto fail_end = [&] {
    _ui_set_monolith_building_flag(app, false);
    ui_mark_archive_download_state(app, MONOLITH_ARCHIVE_ID, "error");
  };
  try {
    _ui_set_monolith_building_flag(app, true);
    builder_print("Сборка монолитного архива: запуск.");
    // Values outside gzip's range are pulled in: 12 becomes 9, -1 becomes 0.
    const int level = std::clamp(compression_level, 0, 9);
    progress("Подготовка", 0, 2, "Проверка путей и параметров сборки (сжатие: " + std::to_string(level) + ")...");

    const std::string script_dir = archive_seams::script_dir();
    archive_seams::kelmora_dir();  // an unconfigured Kelmora folder ends the build here

    auto resolved = _resolve_archive_full_path(MONOLITH_ARCHIVE_ID);
    if (!resolved.path)
      throw BuildEnd(resolved.error.value_or("Не удалось определить путь архива dunvale из каталога"));
    output = *resolved.path;
    const std::string folder = fs::path(output).parent_path().string();
    fs::create_directories(folder);
    archive_seams::hand_over(folder, false);
    ui_mark_archive_download_state(app, MONOLITH_ARCHIVE_ID, "pending");

    // Selection, in the order the window shows the archives.
    std::vector<std::string> selected;
    for (const auto& record : catalog_archives()) {
      const ArchiveRecord archive(record);
      const std::string id = archive.id();
      // The kit's own record is left out, or the kit would be packed into itself.
      if (id.empty() || archive.monolith_role() == "output") continue;
      if (!archive.include_in_monolith()) continue;
      selected.push_back(id);
    }
    selected = sort_archive_ids_for_ui_order(selected);
    for (const auto& id : selected) ui_mark_archive_download_state(app, id, "clear");

    EnsuredArchives ensured = _ensure_downloaded_archives(selected, enabled_sources, app, hooks);
    builder_print("Подготовка монолита: архивов к включению " + format_count_pair(ensured.found.size(), selected.size()) +
              ".");
    throw_if_cancelled();

    std::vector<PackEntry> archives;
    const std::size_t found_n = ensured.found.empty() ? 1 : ensured.found.size();
    for (std::size_t i = 1; i <= ensured.found.size(); ++i) {
      throw_if_cancelled();
      const auto& [id, path] = ensured.found[i - 1];
      auto rel = _get_archive_local_rel_path(id);
      if (!rel) continue;
      try {
        // Looked at again because later downloads may have taken a long time since this file was
        // found.
        if (regular_file(path)) {
          std::string member = *rel;
          // Member names use forward slashes whatever the catalog has: a\b.tar.gz becomes
          // a/b.tar.gz below the kit's KELMORA_SUBDIR_NAME folder.
          std::replace(member.begin(), member.end(), '\\', '/');
          archives.push_back({path, std::string(MONOLITH_ROOT_DIR_NAME) + "/" + KELMORA_SUBDIR_NAME + "/" + member, id});
        } else {
          log_warning("[MONOLITH] Архив отсутствует перед упаковкой: " + path);
        }
      } catch (const std::exception& e) {
        log_error("[MONOLITH] Ошибка подготовки архива " + path + ": " + e.what());
      }
      progress("Подготовка списка архивов", static_cast<long long>(i * 100 / found_n),
               45 + static_cast<long long>(i * 15 / found_n), "Подготовлено архивов: " + format_count_pair(i, found_n));
    }

    std::vector<PackEntry> binaries;
    std::vector<std::string> missing_binaries;
    for (std::size_t i = 1; i <= REQUIRED_BINARIES.size(); ++i) {
      throw_if_cancelled();
      const std::string name = REQUIRED_BINARIES[i - 1];
      try {
        auto source = _find_binary_source(script_dir, name);
        if (!source) {
          missing_binaries.push_back(name);
          log_warning("[MONOLITH] Бинарник не найден: " + name + ".");
        } else {
          // Packed under the canonical name even when the source carries a published platform
          // name, so the kit's layout does not depend on which file was found.
          binaries.push_back({*source, std::string(MONOLITH_ROOT_DIR_NAME) + "/" + name, MONOLITH_MANIFEST_BINARY_ID});
          const std::string file_name = fs::path(*source).filename().string();
          if (file_name != name) log_info("[MONOLITH] Бинарник " + file_name + " добавлен как " + name);
        }
      } catch (const std::exception& e) {
        log_error("[MONOLITH] Ошибка подготовки бинарника " + name + ": " + e.what());
        missing_binaries.push_back(name);
      }
      progress("Подготовка списка бинарников", static_cast<long long>(i * 100 / 3),
               60 + static_cast<long long>(i * 10 / 3), "Обработано бинарников: " + format_count_pair(i, 3));
    }

    std::vector<PackEntry> entries = binaries;
    entries.insert(entries.end(), archives.begin(), archives.end());
    // An empty kit must not replace a filled one.
    if (entries.empty()) throw BuildEnd("Не удалось добавить ни одного файла в монолитный архив");

    std::string manifest;
    try {
      Json list = Json::array();
      for (const auto& e : entries)
        list.push_back({{"archive_id", e.archive_id}, {"member_path", e.member}, {"size_bytes", size_or_zero(e.source)}});
      manifest = Json{{"entries", list}}.dump(2);
    } catch (const std::exception& e) {
      log_error(std::string("[MONOLITH] Ошибка формирования манифеста: ") + e.what());
      throw BuildEnd("Не удалось сформировать манифест монолита");
    }

    // In the same folder as the target, so the rename stays within one file system and swaps the
    // kit in one step.
    tmp = output + ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
      log_warning("[MONOLITH] Не удалось удалить старый временный файл " + tmp + ": " + std::strerror(errno));

    // The manifest counts as a step of its own: with 7 entries the total is 8, and the manifest
    // alone reports 12 and 73.
    const std::size_t total = 1 + entries.size();
    ui_mark_archive_download_state(app, MONOLITH_ARCHIVE_ID, "downloading");
    builder_print("Монолит: начинаю упаковку итогового архива...");
    {
      // O_NOFOLLOW makes the open fail if a link lies at this name, so the kit is not written
      // through it to another place.
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error(sys_error(tmp));
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{fd};
      // Declared after the closer and so destroyed before it: the descriptor is still open when
      // the writer lets go. Both are gone before the rename.
      KitWriter kit(fd, level);
      throw_if_cancelled();
      // First member, so a reader of the gzip stream reaches it without unpacking the archives.
      kit.add_text(MONOLITH_MANIFEST_MEMBER_PATH, manifest);
      progress("Упаковка итогового архива", static_cast<long long>(100 / total), 70 + static_cast<long long>(28 / total),
               "Упаковка файлов: 1/" + std::to_string(total) + " (манифест)");
      std::size_t step = 1;
      int last_bucket = -1;
      for (const auto& entry : entries) {
        throw_if_cancelled();
        kit.add_file(entry);
        ++step;
        const long long percent = static_cast<long long>(step * 100 / total);
        // Rounds down to tens, 37 becoming 30, so the log gets at most one line per ten percent
        // however many files there are. The progress call below runs for each file.
        const int bucket = static_cast<int>(std::min<long long>(100, percent / 10 * 10));
        if (bucket != last_bucket) {
          last_bucket = bucket;
          builder_print("Монолит: упаковка " + format_count_pair(step, total, true, percent) + ".");
        }
        progress("Упаковка итогового архива", percent, 70 + static_cast<long long>(step * 28 / total),
                 "Упаковка файлов: " + format_count_pair(step, total));
      }
      kit.finish();
    }

    // The last moment a cancel keeps the previous kit: once renamed, the new one stands.
    throw_if_cancelled();
    // If this fails, the old kit is still there and the BuildEnd handler deletes the temporary
    // file.
    if (::rename(tmp.c_str(), output.c_str()) != 0) {
      log_error("[MONOLITH] Не удалось заменить архив временным файлом: " + std::string(std::strerror(errno)));
      throw BuildEnd("Не удалось записать монолитный архив");
    }
    // The temporary name no longer exists; an empty string makes remove_quietly() do nothing.
    tmp.clear();
    archive_seams::hand_over(output, false);
    archive_seams::hand_over(folder, false);
    ui_mark_archive_download_state(app, MONOLITH_ARCHIVE_ID, "clear");
    _ui_set_monolith_building_flag(app, false);
    // The cached manifest may still describe the kit that was just replaced.
    clear_monolith_manifest_cache();

    const std::string summary = "Монолитный архив создан: " + output + " | вошло архивов каталога: " +
                                std::to_string(archives.size()) + " из " + std::to_string(selected.size()) +
                                " | бинарников: " + std::to_string(binaries.size()) + " из " +
                                std::to_string(REQUIRED_BINARIES.size()) +
                                " | записей в манифесте (payload): " + std::to_string(entries.size());
    log_info("[MONOLITH] " + summary);
    builder_print("Сборка монолита завершена успешно.");
    if (!ensured.missing.empty())
      log_warning("[MONOLITH] Недоступны при сборке (не вошли в монолит), архивов: " +
                  std::to_string(ensured.missing.size()) + " — " + join(ensured.missing, ", "));
    if (!missing_binaries.empty()) log_warning("[MONOLITH] Отсутствующие бинарники: " + join(missing_binaries, ", "));
    // Success is reported even when archives or executables are missing; the counts in the summary
    // show it.
    return {true, summary};
  } catch (const BuildEnd& e) {
    remove_quietly(tmp);
    fail_end();
    return {false, e.what()};
  } catch (const std::exception& e) {
    log_error(std::string("[MONOLITH] Критическая ошибка сборки: ") + e.what());
    builder_print("Сборка монолита завершилась с ошибкой.", "ERROR");
    // `output` is empty if the failure came before the target was known, and then there is no
    // temporary file to delete.
    if (!output.empty()) remove_quietly(output + ".tmp");
    fail_end();
    return {false, e.what()};
  }
}

}  // namespace qvt
