/*
 * Deploys the offline APT repository from its kit archive and enters it in the APT lists. A run
 * first asks whether the deployed folder is valid and still matches the kit file at the catalog
 * path; if so, only the APT entry is ensured. Otherwise the kit's common and running-kernel
 * packages go to a temporary folder, then to a staging folder where the index is built, and
 * finally replace the live pool and dists. A stamp file records the kit used, which later runs
 * compare. Deployments in one process run one at a time.
 */
#include "repos/offline_repo_deploy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/log/task_marker.h"
#include "core/platform/atomic_write.h"
#include "core/transfer/download_checksum.h"
#include "core/text/strings.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_offline_state.h"
#include "utils/kits/archive_roles.h"
#include "utils/kits/offline/offline_kit.h"
#include "utils/kits/offline/offline_kit_extract.h"
#include "utils/kits/offline/offline_package_cache.h"
#include "utils/kits/offline/offline_repo_index.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

using Result = std::pair<bool, std::string>;

// Held for a whole deployment: two runs at once would remove and rename the same pool and dists
// folders.
std::mutex g_deploy_mutex;

void dbg(const std::string& text) { log_debug("[OFFLINE-DBG] " + text); }

bool deploy_name_ends_with(const std::string& s, const std::string& tail) {
  // The size check must come first: for a name shorter than the tail the subtraction would wrap
  // around to a huge position and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// lstat looks at the entry itself, so a symbolic link is not regular even when it points to a
// regular file. A missing path is false as well.
bool is_regular(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Kept beside pool/ and dists/: which kit file the deployment was made from.
constexpr const char* KIT_STAMP_NAME = ".kit-stamp";

// What tells one kit file from another without reading it: its size and its
// modification time to the nanosecond. Nothing for a missing or irregular file.
std::optional<std::string> kit_stamp_of(const std::string& kit) {
  struct stat st{};
  if (kit.empty() || ::lstat(kit.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char nanos[16];
  // The nanoseconds are padded to nine digits: a size of 1500 and a time of 20 s and 5 ns give
  // "size=1500" and "mtime=20.000000005" on two lines. The text is compared whole, so a change in
  // its format makes existing deployments look outdated.
  std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(st.st_mtim.tv_nsec));
  return "size=" + std::to_string(st.st_size) + "\nmtime=" + std::to_string(st.st_mtim.tv_sec) + "." + nanos + "\n";
}

// Returns the stamp exactly as written at deployment, or nothing when the file cannot be opened.
std::optional<std::string> deployed_kit_stamp(const std::string& repo) {
  std::ifstream in(fs::path(repo) / KIT_STAMP_NAME, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kit's file at its catalog path, when one lies there.
std::optional<std::string> kit_file_at_catalog_path() {
  const ArchivePath path = resolve_catalog_archive_full_path(get_offline_system_update_archive_id());
  if (!path.path || !is_regular(*path.path)) return std::nullopt;
  return path.path;
}

// A kit that gives no stamp never differs, since there is nothing to deploy from. A deployment
// without a stamp file does differ from an existing kit, because an empty optional is unequal to a
// set one. Equal bytes with another modification time also count as a different kit.
bool kit_differs(const std::string& repo, const std::string& kit) {
  const std::optional<std::string> stamp = kit_stamp_of(kit);
  return stamp && deployed_kit_stamp(repo) != stamp;
}

// The catalog's pinned checksum of the kit, when it has one.
std::optional<Result> check_pinned_checksum(const std::string& archive_id, const std::string& kit) {
  // An empty result means carry on: no catalog record, no pinned sum, or a match. A set result is
  // the failure that run() returns unchanged. Both sums are lowered before comparing, so the case
  // of the hex digits does not matter.
  const Json* record = find_archive(archive_id);
  if (!record) return std::nullopt;
  const std::string expected = to_lower_ascii(trim(ArchiveRecord(*record).sha256()));
  if (expected.empty()) return std::nullopt;
  std::string error;
  auto actual = file_digest_hex(kit, "sha256", &error);
  if (actual && to_lower_ascii(*actual) == expected) {
    gui_info("[OFFLINE] Контрольная сумма архива совпадает с каталогом (sha256).");
    return std::nullopt;
  }
  const std::string message =
      actual ? "Контрольная сумма архива " + kit + " не совпадает с каталогом (sha256: ожидалась " + expected +
                   ", получена " + *actual +
                   "). Архив, дополненный локальной сборкой, не может совпасть с закреплённой суммой: "
                   "возьмите архив из источника каталога."
             : "Не удалось проверить контрольную сумму архива " + kit + ": " + error;
  gui_info("[OFFLINE] " + message);
  print_error_marker("OFFLINE: контрольная сумма архива не совпадает");
  return Result{false, message};
}

// Folders 0755, files 0644, root's (when running as root); no link is followed.
void settle_tree(const fs::path& root) {
  // Ownership is changed only as root, since other users may not give files away. Results are not
  // checked, so a failed chmod or lchown does not stop the deployment.
  const bool as_root = ::geteuid() == 0;
  auto settle = [&](const fs::path& p, bool dir) {
    ::chmod(p.c_str(), dir ? DIR_PERMISSIONS : FILE_PERMISSIONS);
    if (as_root) ::lchown(p.c_str(), 0, 0);
  };
  settle(root, true);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status reports a link as a link, so links match neither branch and chmod, which
    // would follow them, is not called on them. A folder gets its mode before the iterator enters
    // it.
    const auto type = it->symlink_status(sec).type();
    if (type == fs::file_type::directory)
      settle(it->path(), true);
    else if (type == fs::file_type::regular)
      settle(it->path(), false);
  }
}

// One deployment from start to end, meant for a single run(). The members carry results from step
// to step: run() sets codename_, repo_, kit_ and release_ before unpack_and_swap() reads them, and
// unpack_and_swap() leaves work_ and staging_ for run() to clean up. `lists` is held by reference
// and must outlive the object.
class Deployment {
 public:
  Deployment(std::optional<std::string> build, const AptSourcesList& lists) : build_arg_(std::move(build)), lists_(lists) {}

  // Works through checks that end early with a message, then unpacks, then writes the APT entry.
  // The checks up to the checksum leave the repository folder alone.
  Result run() {
    gui_info("[OFFLINE] Проверка офлайн-репозитория (архив в Kelmora/Update/)...");
    print_task_marker("START", "OFFLINE: подготовка офлайн-репозитория к обновлению");
    dbg("старт, сборка=" + build_arg_.value_or("(авто)"));
    // A build given by the caller wins; the system is asked only when none was given. An empty
    // string counts as unknown.
    std::optional<std::string> build = build_arg_ ? build_arg_ : get_astra_build();
    if (!build || build->empty()) {
      gui_info("[OFFLINE] Ошибка: не удалось определить версию Astra (ASTRA_BUILD)");
      print_error_marker("OFFLINE: не удалось определить версию Astra");
      dbg("выход: нет сборки");
      return {false, "Не удалось определить версию Astra"};
    }
    if (!find_build_catalog_entry(*build)) {
      gui_info("[OFFLINE] Ошибка: сборка Astra не поддерживается конфигуратором (astra_build_catalog): " + *build);
      print_error_marker("OFFLINE: сборка Astra не поддерживается");
      dbg("выход: сборка не в каталоге");
      return {false, "Сборка Astra не поддерживается: " + *build};
    }
    print_task_marker("STAGE", "OFFLINE: определение codename и проверка развёртывания репозитория");
    auto codename = _astra_version_to_codename(*build);
    if (!codename) {
      print_error_marker("OFFLINE: не удалось определить codename");
      dbg("выход: нет codename");
      return {false, "Неизвестный codename для " + *build};
    }
    codename_ = *codename;
    repo_ = offline_kit_env().repo_dir;
    const std::optional<std::string> present_kit = kit_file_at_catalog_path();
    const bool valid = _offline_repo_deployment_valid(repo_, codename_);
    // Only a valid deployment can be marked as changed; an invalid one is rebuilt anyway. With no
    // kit file at the catalog path a valid deployment is kept, so the archive may be deleted after
    // use.
    kit_changed_ = valid && present_kit && kit_differs(repo_, *present_kit);
    if (valid && !kit_changed_) {
      gui_info("[OFFLINE] Офлайн-репозиторий уже развёрнут, проверка записи в APT...");
      print_task_marker("STAGE", "OFFLINE: репозиторий уже развёрнут, проверка записи в APT");
      dbg("выход: развёртывание действительно");
      return enter_in_apt("OFFLINE: офлайн-репозиторий готов и записан в APT",
                          "OFFLINE: не удалось записать офлайн-репозиторий в APT",
                          "OFFLINE: ошибка при записи офлайн-репозитория в APT");
    }

    print_task_marker("STAGE", "OFFLINE: поиск архива автономного обновления");
    const std::string archive_id = get_offline_system_update_archive_id();
    // The path used from here on comes from this call, not from present_kit, which served only for
    // the comparison. Either an error or a missing path ends the run.
    ArchiveReady ready = ensure_catalog_archive_local_or_monolith(archive_id, {}, "component_install");
    if (ready.blocking_error || !ready.full_path) {
      gui_info("[OFFLINE] Ошибка: не удалось определить путь к архиву обновления: " +
          ready.blocking_error.value_or("неизвестно"));
      print_error_marker("OFFLINE: не удалось определить путь к архиву обновления");
      dbg("выход: нет пути архива");
      return {false, ready.blocking_error.value_or("Не удалось определить путь к архиву " + archive_id)};
    }
    kit_ = *ready.full_path;
    gui_info("[OFFLINE] Поиск архива: " + kit_);
    if (!is_regular(kit_)) {
      gui_info("[OFFLINE] Архив не найден. Ожидаемый путь: " + kit_);
      print_error_marker("OFFLINE: архив автономного обновления не найден");
      dbg("выход: архива нет");
      return {false, "Архив не найден: " + kit_};
    }
    // Done before any folder is created or unpacked, so a mismatch leaves an existing deployment
    // as it was.
    if (auto mismatch = check_pinned_checksum(archive_id, kit_)) return *mismatch;
    std::error_code ec;
    if (kit_changed_)
      gui_info("[OFFLINE] Архив найден и отличается от развёрнутого — пересобираю pool/dists из архива...");
    else if (fs::exists(fs::path(repo_) / "pool", ec) || fs::exists(fs::path(repo_) / "dists", ec))
      gui_info("[OFFLINE] Архив найден. Каталог офлайн-репо неполный или пустой — пересобираю pool/dists из архива...");
    else
      gui_info("[OFFLINE] Архив найден. Репозиторий не развёрнут — распаковываю архив и собираю dists...");

    print_task_marker("STAGE", "OFFLINE: подготовка каталога распаковки");
    try {
      fs::create_directories(repo_);
      // Set even when the folder already existed, because create_directories does not touch the
      // mode of an existing one.
      fs::permissions(repo_, fs::perms(DIR_PERMISSIONS));
    } catch (const std::exception& e) {
      gui_info(std::string("[OFFLINE] Ошибка создания каталога: ") + e.what());
      return {false, "Не удалось создать " + repo_ + ": " + e.what()};
    }
    // The running kernel's release selects the kernel folder of the archive, so nothing can be
    // unpacked without it.
    release_ = _get_current_kernel();
    if (release_.empty()) {
      print_error_marker("OFFLINE: не удалось определить текущее ядро");
      return {false, "Не удалось определить ядро (uname -r)"};
    }

    Result unpacked;
    try {
      // A returned failure and a thrown one both end up in `unpacked`, so the cleanup below runs
      // in either case. Leaving early here would leave the temporary folders behind.
      unpacked = unpack_and_swap();
    } catch (const std::exception& e) {
      gui_info(std::string("[OFFLINE] Ошибка распаковки архива: ") + e.what());
      print_error_marker("OFFLINE: ошибка распаковки/подготовки репозитория");
      unpacked = {false, e.what()};
    }
    // After success the staging folder has already lost pool and dists to the swap, so only the
    // leftover shell is removed. Paths that are still empty are skipped.
    remove_quietly(staging_);
    remove_quietly(work_);
    if (!unpacked.first) return unpacked;

    gui_info("[OFFLINE] Добавление офлайн-репозитория в APT...");
    print_task_marker("STAGE", "OFFLINE: добавление офлайн-репозитория в APT");
    dbg("запись в APT, codename=" + codename_);
    return enter_in_apt("OFFLINE: офлайн-репозиторий готов к использованию",
                        "OFFLINE: не удалось добавить офлайн-репозиторий в APT",
                        "OFFLINE: ошибка добавления офлайн-репозитория в APT");
  }

 private:
  // Shared by both ways through run(), which differ only in the marker texts: `done` for success,
  // `failed` for a refusal by the list code, `raised` for an exception. The DONE marker is printed
  // only after the entry is ensured.
  Result enter_in_apt(const char* done, const char* failed, const char* raised) {
    try {
      Result r = lists_.ensure_offline_repo_in_list(codename_);
      if (r.first) {
        gui_info("[OFFLINE] " + r.second);
        print_task_marker("DONE", done);
      } else {
        print_error_marker(failed);
      }
      return r;
    } catch (const std::exception& e) {
      gui_info(std::string("[OFFLINE] Ошибка добавления офлайн-репо: ") + e.what());
      print_error_marker(raised);
      return {false, e.what()};
    }
  }

  // Steps from the manifest to the swap; throws on unexpected errors.
  Result unpack_and_swap() {
    print_task_marker("STAGE", "OFFLINE: распаковка common и kernel-пула из архива");
    // Taken before the archive is read: if the file is replaced during unpacking, the stamp
    // describes the earlier one and the next run sees a difference and deploys again.
    kit_stamp_ = kit_stamp_of(kit_);
    KitManifestRead read = read_kit_manifest_member(kit_);
    // An unreadable archive throws, and run() adds the error marker; a readable one with missing
    // or unusable contents returns a plain failure with its own message.
    if (read.state == KitManifestRead::State::unreadable) throw std::runtime_error(read.error);
    if (read.state == KitManifestRead::State::no_member) return {false, "В архиве нет manifest.txt в корне"};
    auto manifest = _parse_manifest_content(read.text);
    if (!manifest || manifest->kernels.empty()) return {false, "Некорректный manifest в архиве"};
    const auto& kernels = manifest->kernels;
    // Checked before unpacking, since an archive without this kernel holds no packages for it.
    if (std::find(kernels.begin(), kernels.end(), release_) == kernels.end())
      return {false, "Текущее ядро " + release_ + " не входит в список ядер архива: " + join(kernels, ", ")};
    gui_info("[OFFLINE] Manifest прочитан, ядро " + release_ + " в списке. Извлекаю common/ и kernel-" + release_ + "/...");

    std::string error;
    // Stored in the member at once, so run() can remove the folder whatever fails later.
    work_ = make_work_folder(offline_kit_env().temp_dir, "qvt_offline_", &error);
    if (work_.empty()) throw std::runtime_error(error);
    gui_info("[OFFLINE] Распаковываю архив во временный каталог...");
    // The closing slash keeps similar names apart: for release 6.1.0 the prefix is
    // "kernel-6.1.0/", which does not match "kernel-6.1.0-rt/pool/a.deb"; without the slash it
    // would.
    const std::string kernel_prefix = "kernel-" + release_ + "/";
    KitExtractResult extracted = extract_kit_members(kit_, work_, [&](const std::string& name) {
      // The last two tests accept the folder entries themselves when the archive stores them
      // without a closing slash.
      return name.rfind("common/", 0) == 0 || name.rfind(kernel_prefix, 0) == 0 || name == "common" ||
             name + "/" == kernel_prefix;
    });
    if (!extracted.ok) throw std::runtime_error(extracted.error);
    print_task_marker("HEARTBEAT", "OFFLINE: архив распакован во временный каталог, копирование .deb в pool");

    // Lies inside the repository folder, unlike work_, because the swap renames pool and dists out
    // of it and a rename cannot cross file systems.
    staging_ = make_work_folder(repo_, "qvt_offline_", &error);
    if (staging_.empty()) throw std::runtime_error(error);
    const fs::path pool = fs::path(staging_) / "pool";
    fs::create_directories(pool);
    int copied = 0;
    // Both pools are merged into one flat folder, common first, so a kernel package with the same
    // file name replaces the common one. Only files directly in each pool are taken; a missing
    // pool sets `ec` and is passed over.
    for (const fs::path& from : {fs::path(work_) / "common" / "pool", fs::path(work_) / ("kernel-" + release_) / "pool"}) {
      std::error_code ec;
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!deploy_name_ends_with(name, ".deb") || !is_regular(it->path())) continue;
        fs::copy_file(it->path(), pool / name, fs::copy_options::overwrite_existing);
        // Copying gives the new file its own modification time, so the one from the unpacked
        // package is carried over.
        fs::last_write_time(pool / name, fs::last_write_time(it->path()));
        ++copied;
      }
    }
    gui_info("[OFFLINE] В pool скопировано .deb из архива: " + std::to_string(copied));
    print_task_marker("HEARTBEAT", "OFFLINE: в pool скопировано " + std::to_string(copied) + " .deb");
    log_dpkg_dev_presence(pool);
    // The unpacked tree is no longer needed and its space is freed before the index is built.
    // Clearing the path keeps run() from removing it a second time.
    remove_quietly(work_);
    work_.clear();

    settle_tree(staging_);
    gui_info("[OFFLINE] Права на каталог развёртывания установлены, запускаю сборку dists...");
    print_task_marker("STAGE", "OFFLINE: сборка dists/Packages.gz для локального репозитория");
    // The index is built in staging, so a failure here returns with the live pool, dists and stamp
    // untouched.
    auto [built, build_error] = _build_dists_from_pool(staging_, codename_);
    if (!built) {
      gui_info("[OFFLINE] Сборка dists не удалась: " + build_error.value_or(""));
      print_error_marker("OFFLINE: сборка dists завершилась ошибкой");
      return {false, build_error.value_or("Не удалось построить dists")};
    }
    // The first pass ran before the index existed, so the files just created under dists need
    // their modes and owner set too.
    settle_tree(fs::path(staging_) / "dists");

    // The swap: nothing of the live repository goes before the new one is complete.
    // The old stamp goes first, so a swap cut short is deployed again next time.
    const fs::path stamp_file = fs::path(repo_) / KIT_STAMP_NAME;
    fs::remove(stamp_file);
    for (const char* part : {"pool", "dists"}) {
      const fs::path live = fs::path(repo_) / part;
      // A folder cannot be renamed onto one that is not empty, so the live one has to go first.
      // Each part is missing only between these two calls.
      fs::remove_all(live);
      fs::rename(fs::path(staging_) / part, live);
    }
    std::string stamp_error;
    AtomicWriteOptions stamp_options;
    stamp_options.mode = FILE_PERMISSIONS;
    // A missing stamp does not undo the deployment, so this is only a warning. The cost is that
    // the next run that finds a kit at the catalog path takes it for a different one and deploys
    // again.
    if (!kit_stamp_ || !write_file_atomic(stamp_file, *kit_stamp_, stamp_options, &stamp_error))
      gui_warning("[OFFLINE] Не удалось записать отметку развёрнутого архива: " +
                  (kit_stamp_ ? stamp_error : std::string("архив не читается")));
    gui_info("[OFFLINE] Сборка dists завершена успешно.");
    print_task_marker("DONE", "OFFLINE: dists успешно собраны");
    return {true, ""};
  }

  // Only reports whether a dpkg-dev package reached the pool; the result of the deployment does
  // not depend on it.
  static void log_dpkg_dev_presence(const fs::path& pool) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(pool, ec), end;
    // Tested apart from the loop, so that a pool that cannot be opened is not reported as one
    // without the package.
    if (ec) {
      gui_info("[OFFLINE] Не удалось проверить pool после копирования: " + ec.message());
      return;
    }
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("dpkg-dev_", 0) == 0 && deploy_name_ends_with(name, ".deb")) found.push_back(name);
    }
    if (found.empty())
      gui_info("[OFFLINE] dpkg-dev_*.deb в pool после распаковки: НЕ НАЙДЕН (в архиве нет пакета dpkg-dev!)");
    else
      gui_info("[OFFLINE] dpkg-dev_*.deb в pool после распаковки: найден (" + join(found, ", ") + ")");
  }

  static void remove_quietly(const std::string& path) {
    if (path.empty()) return;
    // Errors are dropped on purpose: a failed cleanup must not replace the result of the
    // deployment or throw past it.
    std::error_code ec;
    fs::remove_all(path, ec);
  }

  std::optional<std::string> build_arg_;
  const AptSourcesList& lists_;
  // Empty until the step that fills them; for work_ and staging_ empty also means there is nothing
  // to remove.
  std::string codename_, repo_, kit_, release_, work_, staging_;
  bool kit_changed_ = false;
  // The stamp of the kit being unpacked, kept until the swap is done and then written beside the
  // new pool. Unset when the file could not be examined.
  std::optional<std::string> kit_stamp_;
};

}  // namespace

std::pair<bool, std::string> ensure_offline_repo_ready(const std::optional<std::string>& build,
                                                       const AptSourcesList& lists) {
  // Taken outside the try block and held until the result is ready, so a second caller waits and
  // then normally finds the finished deployment.
  std::lock_guard lock(g_deploy_mutex);
  try {
    return Deployment(build, lists).run();
  } catch (const std::exception& e) {
    // Catches what run() does not handle itself, such as an exception while the build or the
    // catalog is looked up, so callers get a failed result instead.
    gui_info(std::string("[OFFLINE] Ошибка подготовки офлайн-репозитория: ") + e.what());
    print_error_marker("OFFLINE: ошибка распаковки/подготовки репозитория");
    return {false, e.what()};
  }
}

std::pair<bool, std::string> ensure_offline_repo_ready(const std::optional<std::string>& build) {
  // The temporary list object lives until the call returns, which is long enough for the reference
  // the deployment keeps.
  return ensure_offline_repo_ready(build, AptSourcesList());
}

// Answers without deploying or changing anything. An empty `repo_dir` means the configured folder.
// Without a pool there is no deployment to compare, and without a kit file nothing to compare it
// with; both give false.
bool offline_kit_differs_from_deployment(const std::string& repo_dir) {
  const std::string repo = repo_dir.empty() ? offline_kit_env().repo_dir : repo_dir;
  std::error_code ec;
  if (!fs::is_directory(fs::path(repo) / "pool", ec)) return false;
  const std::optional<std::string> kit = kit_file_at_catalog_path();
  return kit && kit_differs(repo, *kit);
}

// Passes the call on to the list object and turns an exception into a failed result with its text,
// the same form callers get from the deployment. It does not take the deployment mutex.
std::pair<bool, std::string> disable_all_repos_except_offline(const AptSourcesList& lists) {
  try {
    return lists.disable_all_repos_except_offline();
  } catch (const std::exception& e) {
    gui_info(std::string("[OFFLINE] Ошибка отключения репозиториев: ") + e.what());
    return {false, e.what()};
  }
}

}  // namespace qvt
