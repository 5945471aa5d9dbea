/*
 * Builds a Wine package archive in one pass: unpack the seed .deb files, read their dependencies,
 * widen them to the set of required names, download each name, merge seeds and downloads, and pack
 * the result. The order matters, because the names gathered from the seeds filter every later
 * step. Expected refusals return a (false, message) pair, while other failures throw and become
 * such a pair in the public entry function. The seeds and downloads stay in the work folder until
 * packing has finished, since only their paths are passed along.
 */
#include "repos/wine_packages_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/config/astra_build.h"
#include "core/log/print.h"
#include "core/transfer/network_status.h"
#include "repos/apt_sources_list.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/offline/deb_depends_field.h"
#include "utils/kits/offline/offline_kit.h"
#include "utils/kits/offline/offline_kit_extract.h"
#include "utils/kits/tar/tar_flat_write.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;

using Result = std::pair<bool, std::string>;


std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// The absolute path with every link that exists resolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, as with a new output file. The
  // comparison of input and output in run() relies on both being resolved this way.
  fs::path full = fs::weakly_canonical(fs::absolute(path), ec);
  return ec ? fs::absolute(path).lexically_normal() : full;
}

// The work folder, removed however the build ends.
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& temp_root) {
    std::string error;
    path_ = make_work_folder(temp_root, WINE_PREPARE_WORK_PREFIX, &error);
    // Throwing here means the destructor does not run, so remove_all is not called with an empty
    // path.
    if (path_.empty()) throw std::runtime_error("Не удалось создать временный каталог: " + error);
  }
  ~WorkFolder() {
    // The error_code form is used because a destructor must not throw; a folder that cannot be
    // removed is logged and does not change the result of the build.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) universal_print("[WINE_PREP] Не удалось удалить временный каталог " + path_ + ": " + ec.message(),
                            {"analysis", "WARNING", false});
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // A sub-folder, as private as the work folder itself.
  std::string sub(const std::string& name) const {
    const std::string dir = path_ + "/" + name;
    // An existing folder of that name is an error as well, so the caller starts with an empty one.
    if (::mkdir(dir.c_str(), 0700) != 0)
      throw std::runtime_error("Не удалось создать " + dir + ": " + std::strerror(errno));
    return dir;
  }

 private:
  std::string path_;
};

// The first `limit` characters (bytes of whole UTF-8 characters) of `text`.
std::string head(const std::string& text, std::size_t limit) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. With limit 1 and a
  // two-byte letter D0 94, the first loop stops after D0 and the second adds 94, so the cut does
  // not split the letter.
  std::size_t chars = 0, i = 0;
  for (; i < text.size() && chars < limit; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return text.substr(0, i);
}

// Writes the flat archive into a fresh "<output>.tmp" and renames it over the output.
void write_output(const fs::path& output, const std::vector<std::string>& files) {
  const std::string tmp = output.string() + ".tmp";
  // A file or link left at the temporary name is never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error(tmp + ": " + std::strerror(errno));
  // O_EXCL makes the open fail if something has appeared at the name since the unlink.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(tmp + ": " + std::strerror(errno));
  std::string error;
  bool ok = write_flat_tar_gz(fd, files, error);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = tmp + ": " + std::strerror(errno);
  }
  // A failed close can report a late write error, so it counts as a failure; an earlier error
  // keeps its own message.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = tmp + ": " + std::strerror(errno);
  }
  // Both names lie in the same folder, so the rename replaces the old output in one step.
  if (ok && ::rename(tmp.c_str(), output.c_str()) != 0) {
    ok = false;
    error = output.string() + ": " + std::strerror(errno);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Не удалось записать архив: " + error);
  }
}

// Holds the state of a single build. The name sets are filled along the way and not cleared, so
// each build needs a new object.
class Build {
 public:
  Build(const WinePackagesArchiveSettings& settings, bool do_apt_update, const std::string& deps_mode,
        bool exclude_dups)
      : s_(settings), do_apt_update_(do_apt_update), exclude_dups_(exclude_dups) {
    const std::string mode = to_lower_ascii(trim(deps_mode));
    compact_ = mode == "compact";
  }

  Result run(const std::string& kelmora_root, const std::string& input_rel, const std::string& output_path) {
    const fs::path kelmora = resolved(kelmora_root);
    // An absolute `input_rel` replaces the root altogether, as the path operator "/" does.
    const fs::path input = resolved(kelmora / input_rel);
    const fs::path output = resolved(output_path);
    std::error_code ec;
    if (!fs::exists(input, ec)) return {false, "Архив не найден: " + input.string()};
    // Compared after links are resolved, so another spelling of the same file is refused too and
    // the seed archive is not overwritten by its own result.
    if (input == output) return {false, "Запрещено собирать Wine-архив in-place (вход=выход): " + input.string()};

    // Created after the cheap refusals; from here on every return and exception removes it.
    WorkFolder work(s_.temp_root);
    // Separate folders let seeds and downloads be listed apart, which the duplicate removal and
    // the merge below depend on.
    const std::string extract = work.sub("extract");
    const std::string downloads = work.sub("downloads");

    const std::string rule(65, '=');
    gui_line(rule);
    gui_line("QVT-Morvane: подготовка Wine-архива с зависимостями");
    gui_line(rule);
    log_info("[INFO] Kelmora: " + kelmora.string());
    log_info("[INFO] Вход:  " + input.string());
    log_info("[INFO] Выход: " + output.string());
    gui_line("[INFO] Распаковка исходного архива...");
    const KitExtractResult unpacked = extract_kit_members(input.string(), extract);
    if (!unpacked.ok) throw std::runtime_error("Не удалось распаковать исходный архив: " + unpacked.error);
    if (unpacked.skipped > 0)
      universal_print("[WINE_PREP] Пропущено элементов исходного архива (ссылки, абсолютные пути, '..'): " +
                          std::to_string(unpacked.skipped),
                      {"analysis", "WARNING", false});

    const std::vector<std::string> seeds = _list_debs(extract);
    if (seeds.empty()) return {false, "В архиве не найдено ни одного .deb"};
    gui_line("[INFO] .deb в исходном архиве: " + std::to_string(seeds.size()));
    // Also fills seed_names_, so it has to run before the filters below.
    std::vector<std::string> direct = read_seeds(seeds);

    if (do_apt_update_) refresh_package_lists();

    // A name is queued only when it is new to required_, so a library that two seeds depend on is
    // queued once. Names of seeds are left out because their .deb files are already there.
    std::vector<std::string> queue;
    for (const auto& name : direct)
      if (!seed_names_.count(name) && required_.insert(name).second) queue.push_back(name);
    // Kept whole, including names that are seeds, because the final check looks for each of them
    // among seeds and downloads alike.
    preinstall_ = read_preinstall_list();
    if (!preinstall_.empty()) gui_line("[INFO] Добавлены пакеты предустановки из каталога: " + join(preinstall_, ", "));
    for (const auto& name : preinstall_)
      if (!seed_names_.count(name) && required_.insert(name).second) queue.push_back(name);
    resolve(queue);

    // Copied from a sorted set, so the downloads run in name order whatever order the dependencies
    // were found in.
    const std::vector<std::string> required(required_.begin(), required_.end());
    gui_line("[INFO] Всего пакетов для скачивания: " + std::to_string(required.size()));
    gui_line("[INFO] Скачиваем .deb через apt-get download ...");
    // Without a usable source the build ends here, whereas the list refresh merely skips its work.
    if (!apt_usable())
      return {false, "Сеть недоступна и офлайн-репозиторий не активен — скачивание зависимостей невозможно"};
    for (const auto& name : required) {
      if (trim(name).empty() || seed_names_.count(name)) continue;
      gui_line("[INFO] download: " + name);
      ChildRun run = wine_prepare_apt_download(name, downloads, s_.limits);
      // The exit code counts only if the process exited by itself. One failed package ends the
      // whole build, so no archive with a gap in its dependencies is written.
      if (!run.exited() || run.exit_code != 0) {
        gui_line("[ERROR] apt-get download не удался для " + name + " (код: " + std::to_string(run.exit_code) + ")",
            "ERROR");
        std::string detail = run.out;
        if (!run.err.empty()) detail += "\n" + run.err;
        if (!run.error.empty()) detail += "\n" + run.error;
        gui_line(head(trim(detail), 1500), "ERROR");
        return {false, "Скачивание не удалось для пакета " + name};
      }
    }

    std::vector<std::string> downloaded = _list_debs(downloads);
    gui_line("[INFO] Скачано .deb: " + std::to_string(downloaded.size()));
    // Runs before the merge and changes just the list of downloads, so seeds stay in the archive
    // even if the update kit carries them.
    if (exclude_dups_) {
      std::string error;
      if (!drop_update_archive_dups(kelmora, downloaded, error)) {
        gui_line("[WINE_PREP] Не удалось исключить дубликаты из Update-архива: " + error, "ERROR");
        return {false, "Не удалось исключить дубликаты из Update-архива: " + error};
      }
    }

    // Seeds first; a downloaded file of a seed's name adds nothing.
    std::vector<std::string> files;
    // Compared by base name because the archive is flat and has no folders to keep two files of
    // the same name apart.
    std::set<std::string> names;
    for (const auto& file : seeds)
      if (names.insert(base_name(file)).second) files.push_back(file);
    for (const auto& file : downloaded)
      if (names.insert(base_name(file)).second) files.push_back(file);

    std::vector<std::string> missing;
    for (const auto& name : preinstall_) {
      // The underscore ends the package name: "wine" matches "wine_9.0_amd64.deb" but not
      // "wine-common_9.0_all.deb". The names are those about to be packed, so a download dropped
      // as a duplicate does not count as present.
      const bool found = std::any_of(names.begin(), names.end(), [&](const std::string& file) {
        return file.starts_with(name + "_") && file.ends_with(".deb");
      });
      if (!found) missing.push_back(name);
    }
    if (!missing.empty()) {
      const std::string message = "Нет .deb для предустановки Wine (dpkg_preinstall_packages): " + join(missing, ", ");
      gui_line("[ERROR] [WINE_PREP] " + message, "ERROR");
      return {false, message};
    }

    const fs::path folder = output.parent_path();
    fs::create_directories(folder);
    archive_seams::fix_permissions(folder.string(), false);
    gui_line("[INFO] Упаковка итогового архива...");
    write_output(output, files);
    // The rename put a new file in place, so whatever was set on an old output does not carry
    // over.
    archive_seams::fix_permissions(output.string(), false);
    archive_seams::fix_permissions(folder.string(), false);
    gui_line("[OK] Готово: " + output.string() + " (files=" + std::to_string(files.size()) + ")");
    return {true, "Создан архив: " + output.string()};
  }

 private:
  // Seed names, and the picked alternative of every Depends and Pre-Depends group.
  std::vector<std::string> read_seeds(const std::vector<std::string>& seeds) {
    // May hold repeats, and also names of seeds that are read later in the loop; run() filters
    // both once all seeds are known.
    std::vector<std::string> direct;
    for (const auto& seed : seeds) {
      gui_line("  - " + base_name(seed));
      const std::string package = _deb_get_field(seed, "Package", s_.limits);
      if (!package.empty() && wine_prepare_name_ok(package, "Package исходного .deb")) seed_names_.insert(package);
      for (const char* field : {"Depends", "Pre-Depends"}) {
        for (const auto& group : _parse_depends_field(_deb_get_field(seed, field, s_.limits))) {
          // A group lists alternatives such as "a | b", of which one is taken. A group that yields
          // no pick is passed over without an error.
          std::string picked = _pick_installable_dep(group, cache_, s_.limits);
          if (!picked.empty()) direct.push_back(std::move(picked));
        }
      }
    }
    return direct;
  }

  bool apt_usable() const {
    // The offline repository is looked at only when there is no network. Functions given in the
    // settings take the place of the real checks.
    const bool online = s_.network_available ? s_.network_available() : network_available();
    if (online) return true;
    return s_.only_offline_repo_active ? s_.only_offline_repo_active()
                                       : AptSourcesList(system_repo_paths()).is_only_offline_repo_active();
  }

  void refresh_package_lists() {
    if (!apt_usable()) {
      gui_line("[WARNING] Сеть недоступна и офлайн-репозиторий не активен — пропускаю apt-get update", "WARNING");
      return;
    }
    gui_line("[INFO] apt-get update...");
    ChildRun run = wine_prepare_apt_update(s_.limits);
    if (run.exited() && run.exit_code == 0) return;
    gui_line("[WARNING] apt-get update завершился с ошибкой, скачивание зависимостей может не сработать.", "WARNING");
    // When stderr is empty, the error of the run itself is used, which covers a command that could
    // not be started.
    const std::string err = trim(run.err.empty() ? run.error : run.err);
    if (!err.empty()) universal_print(head(err, 800), {"analysis", "WARNING", false});
  }

  std::vector<std::string> read_preinstall_list() {
    std::vector<std::string> names;
    try {
      const Json field = get_component_field(WINE_PREINSTALL_COMPONENT, "dpkg_preinstall_packages");
      if (field.is_null()) return names;
      // Caught below like any other read error, so a malformed field gives a warning and an empty
      // list, not a failed build.
      if (!field.is_array()) throw std::runtime_error("поле не является списком");
      for (const auto& item : field) {
        // An item that is not a string is turned into its JSON text, so 42 becomes "42", and must
        // then pass the same name check.
        const std::string name = trim(item.is_string() ? item.get<std::string>() : item.dump());
        if (!name.empty() && wine_prepare_name_ok(name, "dpkg_preinstall_packages")) names.push_back(name);
      }
    } catch (const std::exception& e) {
      gui_line(std::string("[WINE_PREP] Не удалось прочитать dpkg_preinstall_packages: ") + e.what(), "WARNING");
      // Drops names read before the error, so a half-read list is not used.
      names.clear();
    }
    return names;
  }

  void resolve(std::vector<std::string>& queue) {
    // Compact mode adds to required_ but not to the queue. For a chain seed, a, b, c the queue
    // holds a, its dependency b is added, and c is left out; full mode reaches c as well.
    if (compact_) {
      gui_line("[INFO] deps_mode=compact: используем только прямые зависимости seed-пакетов.");
      for (const auto& entry : queue)
        for (const auto& name : _apt_cache_depends(entry, cache_, s_.limits))
          if (!seed_names_.count(name)) required_.insert(name);
      return;
    }
    gui_line("[INFO] deps_mode=full: строим рекурсивное замыкание зависимостей (может быть большой архив)...");
    // Goes by index because push_back may move the elements and invalidate iterators and
    // references. Cycles end by themselves: if a needs b and b needs a, the second insert of a
    // fails and nothing more is queued.
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const std::string entry = queue[i];  // the queue grows below
      for (const auto& name : _apt_cache_depends(entry, cache_, s_.limits))
        if (!seed_names_.count(name) && required_.insert(name).second) queue.push_back(name);
    }
  }

  bool drop_update_archive_dups(const fs::path& kelmora, std::vector<std::string>& downloaded, std::string& error) {
    const auto build = s_.astra_build ? s_.astra_build() : get_astra_build();
    const auto kit_name = build ? get_universal_archive_name(*build) : std::nullopt;
    const fs::path kit = kit_name ? kelmora / "Update" / *kit_name : fs::path();
    std::error_code ec;
    // An unknown build, a build without a kit name and a missing kit file all end the same way:
    // the exclusion was asked for, so the build fails instead of packing the duplicates.
    if (!kit_name || !fs::is_regular_file(kit, ec)) {
      error = "Update-архив не найден для исключения дублей";
      return false;
    }
    const auto names = update_archive_deb_names(kit.string(), error);
    if (!names) return false;
    const std::set<std::string> carried(names->begin(), names->end());
    const auto before = downloaded.size();
    // Matches the full file name, version included: a kit with "libfoo_1.0_amd64.deb" does not
    // remove "libfoo_1.1_amd64.deb". The files themselves stay in the work folder.
    std::erase_if(downloaded, [&](const std::string& file) { return carried.count(base_name(file)) > 0; });
    gui_line("[INFO] Исключено .deb, уже присутствующих в Update-архиве: " + std::to_string(before - downloaded.size()));
    return true;
  }

  // A reference, so the caller's settings must outlive the object.
  const WinePackagesArchiveSettings& s_;
  bool do_apt_update_;
  bool exclude_dups_;
  bool compact_ = false;
  CandidateCache cache_;
  std::set<std::string> seed_names_;
  // Packages to download. Every insert is guarded by a check against seed_names_, so the two sets
  // do not overlap.
  std::set<std::string> required_;
  std::vector<std::string> preinstall_;
};

}  // namespace

std::optional<std::vector<std::string>> update_archive_deb_names(const std::string& kit_path, std::string& error) {
  const KitManifestRead read = read_kit_manifest_member(kit_path);
  if (read.state == KitManifestRead::State::unreadable) {
    error = read.error;
    return std::nullopt;
  }
  // A manifest entry that is not a regular file, such as a link, is treated like a missing one.
  if (read.state == KitManifestRead::State::no_member || !read.regular) {
    error = "В Update-архиве не найден manifest.txt";
    return std::nullopt;
  }
  std::vector<std::string> names;
  // A manifest that cannot be parsed leaves the list empty and so ends in the same error as one
  // without usable records.
  if (auto manifest = _parse_manifest_content(read.text))
    for (const auto& record : manifest->debs)
      if (!record.filename.empty()) names.push_back(record.filename);
  if (names.empty()) {
    error = "manifest.txt не содержит секции [DEBS] или список пуст";
    return std::nullopt;
  }
  return names;
}

std::pair<bool, std::string> prepare_wine_packages_with_deps(const std::string& kelmora_root,
                                                             const std::string& input_rel,
                                                             const std::string& output_path, bool do_apt_update,
                                                             const std::string& deps_mode,
                                                             bool exclude_update_archive_dups,
                                                             const WinePackagesArchiveSettings& settings) {
  // Checked before any folder is made; the failed pair is handed on with its own message.
  auto tools = check_wine_prepare_tools();
  if (!tools.first) return tools;
  try {
    return Build(settings, do_apt_update, deps_mode, exclude_update_archive_dups)
        .run(kelmora_root, input_rel, output_path);
  } catch (const std::exception& e) {
    // By now the stack has been unwound, so the work folder has already been through its removal.
    gui_line(std::string("[WINE_PREP] Ошибка: ") + e.what(), "ERROR");
    return {false, e.what()};
  }
}

}  // namespace qvt
