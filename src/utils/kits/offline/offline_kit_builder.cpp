/*
 * Builds or extends the offline kit for the running kernel. A run checks the build and the tools,
 * lets four collection stages fill the package cache, lists that cache once and sorts its packages
 * into a common pool and a kernel pool inside a temporary work folder. An existing kit is unpacked
 * there first; otherwise the pools start empty. The folder is packed to a temporary file that
 * replaces the kit by rename, so until then a failure or cancellation leaves the old kit as it
 * was. One Builder object carries the paths, the release and the listing through these steps.
 */
#include "utils/kits/offline/offline_kit_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "core/base/constants.h"
#include "core/base/state.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/log/task_marker.h"
#include "core/process/child_process.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/offline/offline_collection.h"
#include "utils/kits/offline/offline_kit.h"
#include "utils/kits/offline/offline_kit_extract.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

const char* const CANCELLED = "Отменено пользователем";

using Result = std::pair<bool, std::string>;

Result cancelled(const std::string& marker) {
  print_task_marker("CANCEL", marker);
  return {false, CANCELLED};
}

// Regular ".deb" files directly in the cache, in listing order.
std::vector<std::string> cache_deb_names(const std::string& cache) {
  // The test is on the name alone; the loops that copy these files check is_regular first. An
  // entry called just ".deb" is left out by the length test.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) names.push_back(name);
  }
  return names;
}

// lstat does not follow links, so a link counts as not regular, as does a path that cannot be
// examined.
bool is_regular(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Copies a cache file into a pool, replacing a file of that name and keeping its time.
void copy_into(const fs::path& file, const fs::path& pool) {
  const fs::path target = pool / file.filename();
  fs::copy_file(file, target, fs::copy_options::overwrite_existing);
  // The time matters because the packer writes it into the member header, so a package in the kit
  // carries the date of its cache file.
  fs::last_write_time(target, fs::last_write_time(file));
}

// The mode is set for the pool folder itself. Parents made on the way keep what the umask left,
// which does not reach the kit, as the packer writes its own folder modes.
void make_pool(const fs::path& pool) {
  fs::create_directories(pool);
  fs::permissions(pool, fs::perms(DIR_PERMISSIONS));
}

// "-"/"+" in front, Russian units, one decimal.
std::string percent_change(std::uint64_t old_size, std::uint64_t new_size) {
  // The sizes are converted before subtracting, as an unsigned difference would wrap when the kit
  // shrinks. The cast cuts towards zero: 200 to 150 gives "-25%", 1000 to 1009 gives "+0%". An old
  // size of zero also gives "+0%".
  long long percent = 0;
  if (old_size > 0)
    percent = static_cast<long long>((static_cast<long double>(new_size) - static_cast<long double>(old_size)) * 100 /
                                     static_cast<long double>(old_size));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+lld%%", percent);
  return buf;
}

// Packages in moved_for_size are already included in added_kernel, so the two must not be added
// up. The skipped and moved counts stay zero on a first build.
struct MergeCounters {
  int added_common = 0, added_kernel = 0, skipped_common = 0, skipped_kernel = 0, moved_for_size = 0;
};

// Made for a single run() call. run() fills build_, cache_ and cache_files_, then phase2() sets
// kit_, release_ and work_, and the later steps rely on them. Where a method returns an optional
// Result, empty means "go on" and a filled one is the final answer.
class Builder {
 public:
  Builder(std::optional<std::string> build, const GuiInstance* app) : build_arg_(std::move(build)), app_(app) {}

  // The checks come before the long collection, so an unknown build fails before the stages start.
  // The stages return nothing; whether the cache holds packages decides if the run goes on.
  Result run() {
    print_task_marker("START", "OFFLINE: сборка автономного пакета");
    _offline_progress(app_, "Подготовка автономного пакета: проверка...", 0);
    _ensure_offline_cache_dirs(true);
    cache_ = offline_kit_env().cache_dir;
    gui_info("[OFFLINE] Используем offline-cache APT: " + cache_);

    // A build passed in wins over detection, even when it is empty: an empty one is refused below,
    // not replaced by the detected build.
    std::optional<std::string> build = build_arg_ ? build_arg_ : get_astra_build();
    if (!build || build->empty()) {
      print_error_marker("OFFLINE: не удалось определить ASTRA_BUILD");
      return {false, "Не удалось определить или поддержать сборку Astra (ASTRA_BUILD) по astra_build_catalog"};
    }
    build_ = *build;
    if (!find_build_catalog_entry(build_)) {
      print_error_marker("OFFLINE: сборка не поддерживается конфигуратором");
      return {false, "Сборка Astra не поддерживается конфигуратором (astra_build_catalog): " + build_};
    }
    if (!_astra_version_to_codename(build_)) {
      print_error_marker("OFFLINE: неизвестный codename для выбранной сборки");
      return {false, "Неизвестный codename для " + build_};
    }
    if (auto failure = ensure_scanpackages()) return *failure;

    gui_info("[OFFLINE] Фаза 1: полная подготовка кэша (обязательные, обновления ОС, список офлайн, установленные)...");
    print_task_marker("STAGE", "OFFLINE: фаза 1 — подготовка offline-cache");
    _install_mandatory_packages_for_offline_archive(app_);
    // Cancellation is polled between stages, since they return nothing that could report it. The
    // work folder does not exist yet, so these returns have nothing to remove.
    if (get_cancel_operation()) return cancelled("OFFLINE: сборка отменена пользователем (после обязательных пакетов)");
    _download_system_upgrade_for_offline_archive(app_);
    if (get_cancel_operation())
      return cancelled("OFFLINE: сборка отменена пользователем (после загрузки обновления ОС)");
    _download_packages_for_offline_archive(_get_offline_archive_package_list(), app_);
    if (get_cancel_operation()) return cancelled("OFFLINE: сборка отменена пользователем (после пакетов компонентов)");
    _download_installed_packages_for_offline_archive(app_);
    if (get_cancel_operation())
      return cancelled("OFFLINE: сборка отменена пользователем (после дозагрузки установленных)");

    // Listed once, after the last stage has finished with the cache. Merging, copying and the
    // progress totals work from this snapshot, so they agree on the count.
    cache_files_ = cache_deb_names(cache_);
    if (cache_files_.empty()) {
      print_error_marker("OFFLINE: в offline-cache нет .deb пакетов");
      return {false, "В offline-cache APT нет .deb пакетов (" + cache_ +
                         "). Сначала выполните обновление системы или подключите репозитории и создайте архив снова."};
    }
    gui_info("[OFFLINE] Кэш подготовлен, пакетов в кэше: " + std::to_string(cache_files_.size()) +
        ". Фаза 2: сравнение и дополнение архива.");
    print_task_marker("STAGE", "OFFLINE: фаза 2 — сборка/дополнение архива");
    return phase2();
  }

 private:
  // The tool is looked up again after the install attempt, and that second lookup alone decides:
  // an apt run that failed but left the program in place passes.
  std::optional<Result> ensure_scanpackages() {
    if (!find_dpkg_scanpackages().empty()) return std::nullopt;
    print_task_marker("STAGE", "OFFLINE: установка dpkg-dev для индексации репозитория");
    _offline_progress(app_, "Подготовка автономного пакета: установка dpkg-dev...", 2);
    gui_info("[OFFLINE] Не найден dpkg-scanpackages, устанавливаю пакет dpkg-dev (войдёт в архив)...");
    std::vector<std::string> argv = {"apt-get", "install", "-y"};
    argv.insert(argv.end(), APT_KEEP_DOWNLOADED_PACKAGES_OPT.begin(), APT_KEEP_DOWNLOADED_PACKAGES_OPT.end());
    for (const auto& words : {_apt_offline_cache_opts(), offline_dpkg_conf_opts()})
      argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {"--", "dpkg-dev"});
    ChildRun run = ChildProcess::run(argv, std::chrono::seconds(120), offline_apt_env());
    if (run.end == ChildRun::End::timed_out || run.end == ChildRun::End::not_started)
      gui_info("[OFFLINE] Не удалось установить dpkg-dev: " + run.error);
    else if (run.exit_code != 0)
      log_info("[OFFLINE] Ошибка установки dpkg-dev: " + trim(run.err.empty() ? run.out : run.err));
    if (!find_dpkg_scanpackages().empty()) return std::nullopt;
    print_error_marker("OFFLINE: dpkg-scanpackages недоступен");
    return Result{false, "Не найден dpkg-scanpackages. Установите пакет dpkg-dev (от root: apt-get install -y dpkg-dev)."};
  }

  // Prepares the names that in_work_folder needs, then owns the life of the work folder. The
  // checks on the name and the kernel stand before the folder is made, so their returns need no
  // cleanup.
  Result phase2() {
    const std::string update_dir = get_offline_update_dir();
    try {
      fs::create_directories(update_dir);
      fs::permissions(update_dir, fs::perms(DIR_PERMISSIONS));
    } catch (const std::exception& e) {
      return {false, "Не удалось создать папку " + update_dir + ": " + e.what()};
    }
    archive_seams::fix_permissions(update_dir, false);
    const auto name = get_universal_archive_name(build_);
    if (!name) {
      print_error_marker("OFFLINE: не задано имя архива автономного пакета");
      return {false, "Не задан шаблон имени офлайн-архива (offline_update_archive_name_template) в каталоге"};
    }
    kit_ = (fs::path(update_dir) / *name).string();
    // The release names the kernel pool, so an empty one is refused; it would give a folder called
    // "kernel-" that belongs to no kernel.
    release_ = _get_current_kernel();
    if (release_.empty()) {
      print_error_marker("OFFLINE: не удалось определить текущее ядро");
      return {false, "Не удалось определить ядро (uname -r) для архива"};
    }
    if (get_cancel_operation()) return cancelled("OFFLINE: сборка отменена пользователем (до подготовки build_dir)");

    std::string error;
    work_ = make_work_folder(offline_kit_env().temp_dir, "qvt_offline_", &error);
    if (work_.empty()) return {false, "Не удалось создать временный каталог сборки: " + error};
    Result result;
    // Standard exceptions are turned into a result here, not further out, so that control still
    // reaches the removal of the work folder below.
    try {
      result = in_work_folder();
    } catch (const std::exception& e) {
      gui_info(std::string("[OFFLINE] Ошибка сборки автономного пакета: ") + e.what());
      print_error_marker("OFFLINE: ошибка сборки автономного пакета");
      result = {false, e.what()};
    }
    std::error_code ec;
    // The non-throwing form keeps a failed removal from replacing the build's result.
    fs::remove_all(work_, ec);
    if (ec)
      universal_print("[OFFLINE] Не удалось удалить временный каталог " + work_ + ": " + ec.message(),
                      {"analysis", "WARNING", true});
    else
      gui_info("[OFFLINE] Временный каталог сборки удалён");
    return result;
  }

  // Fills the work folder, packs it beside the kit and swaps the new file in. The mode is decided
  // once, from the kit path: anything other than a regular file, such as a link, counts as a first
  // run.
  Result in_work_folder() {
    log_info("[OFFLINE] Пути: update_dir=" + get_offline_update_dir() + ", архив=" + kit_ + ", сборка=" + work_ +
         ", ядро=" + release_);
    const fs::path work(work_);
    const fs::path common = work / "common" / "pool";
    const fs::path kernel = work / ("kernel-" + release_) / "pool";
    std::optional<std::uint64_t> old_size;
    const bool extending = is_regular(kit_);
    MergeCounters counters;
    if (extending) {
      old_size = size_of(kit_);
      gui_info("[OFFLINE] Режим: дополнение (распаковка архива во временный каталог)");
      if (auto failure = unpack_existing()) return *failure;
    } else {
      gui_info("[OFFLINE] Режим: первый запуск (создание структуры common и kernel-" + release_ + ")");
    }
    log_info("[OFFLINE] Пул общих пакетов: " + common.string());
    log_info("[OFFLINE] Пул пакетов ядра (" + release_ + "): " + kernel.string());
    if (extending) {
      if (auto failure = merge(common, kernel, counters)) return *failure;
    } else {
      if (auto failure = first_copy(common, kernel, counters)) return *failure;
    }

    // The last point where cancellation is honoured; packing and the swap then run to the end.
    if (get_cancel_operation()) return cancelled("OFFLINE: сборка отменена пользователем перед упаковкой");
    gui_info("[OFFLINE] Упаковка в архив " + kit_ + " (корень: common/, kernel-*, manifest.txt) ...");
    print_task_marker("STAGE", "OFFLINE: упаковка итогового архива");
    _offline_progress(app_, "Подготовка автономного пакета: упаковка архива...", 90);
    // The temporary file stands in the same folder, so the rename stays within one file system and
    // swaps the kit in one step: whoever opens it gets either the old kit or the complete new one.
    const std::string tmp = kit_ + ".tmp";
    std::optional<std::string> pack_error = pack_offline_kit(work_, tmp);
    if (!pack_error && ::rename(tmp.c_str(), kit_.c_str()) != 0) pack_error = std::string(std::strerror(errno));
    if (pack_error) {
      std::error_code ec;
      fs::remove(tmp, ec);
      gui_info("[OFFLINE] Не удалось упаковать архив: " + *pack_error);
      print_error_marker("OFFLINE: ошибка упаковки архива");
      return {false, "Не удалось упаковать архив: " + *pack_error};
    }
    archive_seams::fix_permissions(get_offline_update_dir(), true);
    const auto new_size = size_of(kit_);
    if (new_size) gui_info("[OFFLINE] Архив упакован успешно, размер " + format_size(static_cast<long long>(*new_size), "ru"));
    summary(extending, counters, old_size, new_size);
    _offline_progress(app_, "Автономный пакет создан.", 100);
    // Reached once the new kit stands under its name. Failed and cancelled runs return earlier, so
    // they do not get to this call.
    _cleanup_offline_cache_after_success();
    print_task_marker("DONE", "OFFLINE: автономный пакет успешно создан");
    return {true, "Архив создан: " + kit_};
  }

  // The existing kit, listed, counted and unpacked into the work folder.
  std::optional<Result> unpack_existing() {
    _offline_progress(app_, "Подготовка автономного пакета: проверка архива (без распаковки)...", 3);
    auto [listed_common, listed_kernel] = _list_archive_pool_deb_name_size(kit_, release_);
    gui_info("[OFFLINE] В архиве (без распаковки): common пакетов " + std::to_string(listed_common.size()) + ", kernel-" +
        release_ + " пакетов " + std::to_string(listed_kernel.size()));
    // A forecast for the log, taken from member headers; merge counts again on the unpacked files.
    // A kit that cannot be listed gives empty maps, so cached packages would look new here, and
    // the extraction below decides.
    int plus_common = 0, plus_kernel = 0;
    for (const auto& name : cache_files_) {
      const auto size = size_of(fs::path(cache_) / name);
      if (!size || !is_regular(fs::path(cache_) / name)) continue;
      if (_is_kernel_package(name)) {
        auto it = listed_kernel.find(name);
        if (it == listed_kernel.end() || it->second != *size) ++plus_kernel;
      } else {
        auto it = listed_common.find(name);
        if (it == listed_common.end()) {
          ++plus_common;
          listed_common[name] = *size;
        } else if (it->second != *size) {
          ++plus_kernel;
        }
      }
    }
    gui_info("[OFFLINE] Полный цикл дополнения: распаковываю архив и объединяю с кэшем (common +" +
        std::to_string(plus_common) + ", kernel-" + release_ + " +" + std::to_string(plus_kernel) + ")...");
    _offline_progress(app_, "Подготовка автономного пакета: распаковка архива...", 5);
    KitExtractResult unpacked = extract_kit_members(kit_, work_);
    if (!unpacked.ok) return Result{false, "Не удалось распаковать архив: " + unpacked.error};
    // Without the manifest the releases added by other machines would be unknown, and a rewritten
    // one would name this kernel alone. So the build stops and the existing kit stays.
    if (!is_regular(fs::path(work_) / OFFLINE_MANIFEST_FILENAME))
      return Result{false, "После распаковки не найден manifest.txt в корне архива"};
    gui_info("[OFFLINE] Распаковка завершена");
    return std::nullopt;
  }

  // Adds the cached packages to the unpacked pools. Two packages count as the same when file name
  // and size are equal; contents are not compared. The manifest comes last, because its records
  // are made from the files then in the pools.
  std::optional<Result> merge(const fs::path& common, const fs::path& kernel, MergeCounters& c) {
    std::vector<std::string> kernels;
    std::string astra_version = build_;
    if (auto manifest = _read_manifest(work_)) {
      kernels = manifest->kernels;
      // The version already in the kit wins over the current build, so extending a kit does not
      // relabel it.
      if (!manifest->value("astra_version").empty()) astra_version = manifest->value("astra_version");
      log_info("[OFFLINE] Прочитан manifest: kernels=" + join(kernels, ",") +
           ", astra_version=" + manifest->value("astra_version"));
    } else {
      log_info("[OFFLINE] Manifest не найден или пуст — создаём новый");
    }
    // A kit that has no pool for this release yet gives an empty map, so its kernel packages all
    // count as new.
    DebSizes in_common = _list_pool_deb_name_size(common.string());
    DebSizes in_kernel = _list_pool_deb_name_size(kernel.string());
    log_info("[OFFLINE] В common уже пакетов: " + std::to_string(in_common.size()) + ", в kernel-" + release_ +
         " уже: " + std::to_string(in_kernel.size()));
    make_pool(common);
    make_pool(kernel);
    const std::size_t total = cache_files_.size();
    std::size_t n = 0;
    for (const auto& name : cache_files_) {
      ++n;
      const fs::path file = fs::path(cache_) / name;
      if (!is_regular(file)) continue;
      const std::uint64_t size = size_of(file).value_or(0);
      bool copied = false;
      if (_is_kernel_package(name)) {
        auto it = in_kernel.find(name);
        if (it != in_kernel.end() && it->second == size) {
          if (++c.skipped_kernel <= 5)
            log_info("[OFFLINE]   [пропуск] " + name + " — дубликат в kernel-" + release_ + " (имя+размер совпадают)");
        } else {
          // A kernel package of another size overwrites the old copy, since this pool belongs to
          // the one release.
          copy_into(file, kernel);
          in_kernel[name] = size;
          ++c.added_kernel;
          copied = true;
          if (n <= 20 || c.added_kernel <= 15)
            log_info("[OFFLINE]   [kernel] " + name + " -> kernel-" + release_ + "/pool (пакет ядра)");
        }
      } else {
        auto it = in_common.find(name);
        if (it != in_common.end() && it->second == size) {
          if (++c.skipped_common <= 10)
            log_info("[OFFLINE]   [пропуск] " + name + " — дубликат в common (имя+размер совпадают)");
        } else if (it != in_common.end()) {
          const std::uint64_t old = it->second;
          // The common copy stays, as other releases in the kit may rely on it, and the new one
          // goes to this release's pool, which a deployment prefers. With x.deb at 1000 bytes in
          // common and 1200 in the cache, the 1200 lands in the kernel pool and common keeps 1000.
          copy_into(file, kernel);
          ++c.added_kernel;
          ++c.moved_for_size;
          copied = true;
          log_info("[OFFLINE]   [kernel] " + name + " -> kernel-" + release_ +
               "/pool (в common тот же имя, другой размер: было " + std::to_string(old) + ", стало " +
               std::to_string(size) + ")");
        } else {
          copy_into(file, common);
          in_common[name] = size;
          copied = true;
          if (++c.added_common <= 15) log_info("[OFFLINE]   [common] " + name + " -> common/pool (новый)");
        }
      }
      if (!copied) continue;
      // Copying covers 15 to 85 percent, with integer division: package 50 of 200 gives 15 + 3500
      // / 200 = 15 + 17 = 32.
      if (n % 50 == 0 && app_)
        _offline_progress(app_,
                          "Дополнение архива: копирование пакетов... (" + std::to_string(n) + "/" +
                              std::to_string(total) + ")",
                          15 + static_cast<int>(70 * n / total));
      if (n % 100 == 0 && get_cancel_operation())
        return cancelled("OFFLINE: сборка отменена пользователем во время дополнения архива");
    }
    // The release has to be in the list before the manifest is written, because
    // _collect_manifest_debs visits just the kernel pools named there. A release already listed is
    // not added twice.
    if (std::find(kernels.begin(), kernels.end(), release_) == kernels.end()) {
      kernels.push_back(release_);
      log_info("[OFFLINE] В manifest добавлено ядро: " + release_);
    }
    // Writes the manifest from scratch: keys other than kernels and astra_version in the old one
    // are not carried over.
    _write_manifest(work_, kernels, astra_version, _collect_manifest_debs(work_, kernels));
    log_info("[OFFLINE] Итог дополнения: common +" + std::to_string(c.added_common) + ", kernel-" + release_ + " +" +
         std::to_string(c.added_kernel) + ", пропущено дубликатов (common) " + std::to_string(c.skipped_common) +
         ", пропущено (kernel) " + std::to_string(c.skipped_kernel) + ", в kernel из-за другого размера " +
         std::to_string(c.moved_for_size));
    log_info("[OFFLINE] Manifest сохранён: kernels=" + join(kernels, ","));
    return std::nullopt;
  }

  // No duplicate checks are needed: the pools start empty and the names come from one folder, so
  // each occurs once. The kind of package alone picks the pool.
  std::optional<Result> first_copy(const fs::path& common, const fs::path& kernel, MergeCounters& c) {
    _offline_progress(app_, "Подготовка автономного пакета: создание структуры...", 5);
    make_pool(common);
    make_pool(kernel);
    const std::size_t total = cache_files_.size();
    std::size_t n = 0;
    for (const auto& name : cache_files_) {
      const fs::path file = fs::path(cache_) / name;
      if (!is_regular(file)) continue;
      ++n;
      if (_is_kernel_package(name)) {
        copy_into(file, kernel);
        if (++c.added_kernel <= 20) log_info("[OFFLINE]   [kernel] " + name + " -> kernel-" + release_ + "/pool");
      } else {
        copy_into(file, common);
        if (++c.added_common <= 20) log_info("[OFFLINE]   [common] " + name + " -> common/pool");
      }
      if (n % 50 == 0 && app_)
        _offline_progress(app_,
                          "Копирование пакетов в архив... (" + std::to_string(n) + "/" + std::to_string(total) + ")",
                          15 + static_cast<int>(70 * n / total));
      // Returning here leaves half-filled pools, which phase2 removes with the work folder;
      // packing has not begun, so no kit file is written.
      if (n % 100 == 0 && get_cancel_operation())
        return cancelled("OFFLINE: сборка отменена пользователем во время копирования пакетов");
    }
    log_info("[OFFLINE] Первый запуск: в common помещено " + std::to_string(c.added_common) + " пакетов, в kernel-" +
         release_ + " — " + std::to_string(c.added_kernel));
    _write_manifest(work_, {release_}, build_, _collect_manifest_debs(work_, {release_}));
    log_info("[OFFLINE] Manifest записан: kernels=[" + release_ + "], astra_version=" + build_);
    return std::nullopt;
  }

  void summary(bool extending, const MergeCounters& c, std::optional<std::uint64_t> old_size,
               std::optional<std::uint64_t> new_size) {
    const std::string rule = "[OFFLINE] ------------------------------------------------";
    if (extending) {
      gui_info("[OFFLINE] ---------- Сводка (дополнение архива) ----------");
      gui_info("[OFFLINE] Добавлено в common: " + std::to_string(c.added_common) + " пакетов");
      gui_info("[OFFLINE] Добавлено в kernel-" + release_ + ": " + std::to_string(c.added_kernel) +
          " пакетов (из них с другим размером в common: " + std::to_string(c.moved_for_size) + ")");
      gui_info("[OFFLINE] Пропущено дубликатов в common (имя+размер совпадают): " + std::to_string(c.skipped_common));
      gui_info("[OFFLINE] Пропущено дубликатов в kernel (имя+размер совпадают): " + std::to_string(c.skipped_kernel));
      if (old_size && new_size) {
        const long long diff = static_cast<long long>(*new_size) - static_cast<long long>(*old_size);
        gui_info("[OFFLINE] Размер архива: было " + format_size(static_cast<long long>(*old_size), "ru") + " → стало " +
            format_size(static_cast<long long>(*new_size), "ru") + " (" + format_size_diff(diff, 1, "ru") + ", " +
            percent_change(*old_size, *new_size) + ")");
      } else if (new_size) {
        gui_info("[OFFLINE] Размер архива: " + format_size(static_cast<long long>(*new_size), "ru"));
      }
      gui_info(rule);
      // "Up to date" means that no package was copied; the kit has been packed and replaced all
      // the same.
      gui_info(c.added_common == 0 && c.added_kernel == 0 ? "[OFFLINE] Архив уже актуален." : "[OFFLINE] Архив дополнен.");
    } else {
      gui_info("[OFFLINE] ---------- Сводка (новый архив) ----------");
      gui_info("[OFFLINE] В common: " + std::to_string(c.added_common) + " пакетов, в kernel-" + release_ + ": " +
          std::to_string(c.added_kernel) + " пакетов");
      if (new_size) gui_info("[OFFLINE] Размер архива: " + format_size(static_cast<long long>(*new_size), "ru"));
      gui_info(rule);
      gui_info("[OFFLINE] Архив создан.");
    }
  }

  std::optional<std::string> build_arg_;
  const GuiInstance* app_;
  std::string build_, cache_, kit_, release_, work_;
  std::vector<std::string> cache_files_;
};

}  // namespace

// The outer guard: exceptions raised outside phase2's own handlers, for instance when the update
// folder cannot be determined, become a failed result with a message too.
std::pair<bool, std::string> build_offline_repo_archive(const std::optional<std::string>& build,
                                                        const GuiInstance* app) {
  try {
    return Builder(build, app).run();
  } catch (const std::exception& e) {
    gui_info(std::string("[OFFLINE] Ошибка сборки автономного пакета: ") + e.what());
    print_error_marker("OFFLINE: ошибка сборки автономного пакета");
    return {false, e.what()};
  } catch (...) {
    print_error_marker("OFFLINE: ошибка сборки автономного пакета");
    return {false, "неизвестная ошибка"};
  }
}

}  // namespace qvt
