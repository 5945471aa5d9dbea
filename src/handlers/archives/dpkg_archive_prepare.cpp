/*
 * Fetches a component's packages with apt-get and packs them into the component's .deb archive.
 * prepare() checks the record, then whether apt has a usable repository, refreshes the package
 * lists, downloads into a CacheFolder, adds packages that lie in a local repository, and replaces
 * the archive if the new set covers the old one. The archive is rewritten in the last step, so an
 * early return leaves its content as it was. run_apt and CacheFolder report trouble by throwing,
 * which _prepare_dpkg_archive_if_needed turns into a warning.
 */
#include "handlers/archives/dpkg_archive_prepare.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/config/catalog.h"
#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/transfer/download_checksum.h"
#include "core/transfer/network_status.h"
#include "handlers/component_files.h"
#include "repos/apt_sources_list.h"
#include "repos/repo_paths.h"
#include "core/platform/atomic_write.h"
#include "core/text/package_name.h"
#include "core/platform/permissions.h"
#include "core/text/strings.h"
#include "utils/kits/tar/tar_flat_write.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Nobody can answer a prompt here, so debconf asks no questions and apt-listchanges shows nothing.
const std::vector<std::string> APT_ENV = {"DEBIAN_FRONTEND=noninteractive", "DEBIAN_PRIORITY=critical",
                                          "APT_LISTCHANGES_FRONTEND=none", "TMPDIR=/var/tmp"};

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the cut falls where a character starts.
    // With count 2, "Ошибка" is cut at byte 4, giving "Ош".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == count) return text.substr(0, i);
  }
  return text;
}

// stdout is used when stderr holds nothing but white space. `limit` counts characters, so Cyrillic
// text is not cut in mid-letter.
std::string failure_detail(const ChildRun& run, std::size_t limit) {
  std::string detail = trim(run.err);
  if (detail.empty()) detail = trim(run.out);
  return first_chars(detail, limit);
}

// A command that could not start, ran out of time or was cancelled is an
// unexpected failure of the preparation.
ChildRun run_apt(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildStart start;
  start.argv = argv;
  start.extra_env = APT_ENV;
  ChildLimits limits;
  limits.timeout = limit;
  limits.cancelled = [] { return get_cancel_operation(); };
  ChildRun run = ChildProcess::run(start, limits);
  if (run.end == ChildRun::End::cancelled) throw std::runtime_error("операция отменена пользователем");
  // A nonzero exit code does not throw: the run is returned and prepare() decides what it means
  // for that step.
  if (!run.exited()) throw std::runtime_error(argv[0] + ": " + run.error);
  return run;
}

// A missing or non-array list gives an empty result, on which prepare() skips the work. Entries
// that are blank or not strings are dropped silently, invalid names with a warning, because the
// names end up on the apt-get command line.
std::vector<std::string> prepare_targets(const ComponentRecord& record) {
  std::vector<std::string> targets;
  const Json* list = record.dpkg_archive_prepare_targets();
  if (!list || !list->is_array()) return targets;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const std::string name = trim(item.get<std::string>());
    if (name.empty()) continue;
    if (!is_valid_package_name(name)) {
      log_warning("[WARNING] dpkg_archive_prepare: недопустимое имя пакета в targets пропущено: " + name);
      continue;
    }
    targets.push_back(name);
  }
  return targets;
}

// Packages of the old archive that the new set has no .deb for.
std::vector<std::string> packages_lost_by_rebuild(const std::string& archive, const std::vector<std::string>& debs) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(archive, ec))) return {};
  std::string error;
  auto members = list_archive_regular_files(archive, error);
  if (!members) return {};  // a damaged old archive is worth nothing
  std::set<std::string> fresh;
  // Packages are compared by name, not by version: foo_1.0_amd64.deb in the old archive is covered
  // by a fresh foo_1.1_amd64.deb.
  for (const auto& deb : debs) fresh.insert(deb_file_package(fs::path(deb).filename().string()));
  std::set<std::string> lost;
  for (const auto& member : *members) {
    const std::string name = fs::path(member).filename().string();
    if (name.ends_with(".deb") && !fresh.count(deb_file_package(name))) lost.insert(deb_file_package(name));
  }
  return {lost.begin(), lost.end()};
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be inside the text, otherwise the percent sign is kept as it is.
    // "libstdc%2b%2b6" gives "libstdc++6": hexadecimal 2b is 43, the code of a plus.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Apt uses the .deb files of a file: repository (the offline one) where they
// lie and copies none into the cache: they are copied here from the list
// `--print-uris` gave, each checked against its size and SHA-256.
int copy_local_repository_debs(const std::string& print_uris_output, const std::string& cache) {
  int copied = 0;
  for (const auto& line : split(print_uris_output, '\n')) {
    // A line looks like 'file:/srv/repo/foo_1.0_all.deb' foo_1.0_all.deb 1234 SHA256:..., the
    // quoted address first, then file name, size and digest. Lines for other schemes are skipped,
    // since apt downloads those itself.
    if (!line.starts_with("'file:")) continue;
    const auto close = line.find('\'', 1);
    if (close == std::string::npos) continue;
    std::string source = line.substr(6, close - 6);
    if (source.starts_with("//")) source = source.substr(2);
    source = percent_decoded(source);
    const auto fields = split_words(line.substr(close + 1));
    if (fields.size() < 2) continue;
    const std::string& name = fields[0];
    // The name is joined to the cache path, so it has to be a plain file name: a slash could lead
    // out of the folder.
    if (name.find('/') != std::string::npos || !name.ends_with(".deb") || name.starts_with(".")) continue;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec) || std::to_string(fs::file_size(source, ec)) != fields[1]) continue;
    if (fields.size() > 2 && fields[2].starts_with("SHA256:")) {
      std::string error;
      auto digest = file_digest_hex(source, "sha256", &error);
      if (!digest || to_lower_ascii(*digest) != to_lower_ascii(fields[2].substr(7))) continue;
    }
    const fs::path target = fs::path(cache) / name;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::copy_file(source, target, ec);
    if (!ec) ++copied;
  }
  return copied;
}

class CacheFolder {
 public:
  explicit CacheFolder(const std::string& root) {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string. The `partial`
    // folder made below is the one prepare() names to apt in Dir::Cache::archives::partial.
    std::string pattern = (fs::path(root) / "qvt_dpkg_cache_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("не удалось создать " + pattern);
    path_ = pattern;
    fs::create_directory(fs::path(path_) / "partial");
    fs::permissions(fs::path(path_) / "partial", fs::perms(0755));
  }
  // Runs on each way out of prepare(), a thrown error included. Removal errors are ignored, as a
  // destructor must not throw.
  ~CacheFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool prepare(const Json& config, const std::string& kelmora_dir, const DpkgArchivePrepareSettings& settings) {
  const ComponentRecord record(config);
  if (!record.dpkg_archive_prepare_enabled()) return true;
  const std::vector<std::string> targets = prepare_targets(record);
  if (targets.empty()) {
    log_warning("[WARNING] dpkg_archive_prepare.enabled=true, но targets пуст — пропускаю подготовку архива");
    return true;
  }
  const std::string local = trim(record.remote_source().local_path());
  if (local.empty()) {
    universal_print("[ERROR] dpkg_archive_prepare: не задан remote_source.local_path для архива компонента",
                    {"analysis", "ERROR", true});
    return false;
  }
  // Joining with an absolute path yields that path alone: /data/k and debs/a.tar.gz give
  // /data/k/debs/a.tar.gz, while /srv/a.tar.gz stays as it is.
  const fs::path archive = fs::path(kelmora_dir) / local;
  const fs::path folder = archive.parent_path();
  if (!fs::is_directory(folder)) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  fix_permissions(folder.string(), false);

  const bool online = settings.network_available ? settings.network_available() : network_available();
  // Without a network, apt can still work if the offline repository is the only active one; with
  // others active it would try to reach them.
  const bool offline_only = online ? false
                            : settings.only_offline_repo_active
                                ? settings.only_offline_repo_active()
                                : AptSourcesList(system_repo_paths()).is_only_offline_repo_active();
  if (!online && !offline_only) {
    log_warning(
        "[WARNING] dpkg_archive_prepare: сеть недоступна и офлайн-репозиторий не активен — пропускаю подготовку архива");
    return true;
  }

  ChildRun update = run_apt({"apt-get", "update"}, settings.update_limit);
  if (update.exit_code != 0) {
    log_warning("[WARNING] dpkg_archive_prepare: apt-get update не удался, пропускаю подготовку архива. " +
                failure_detail(update, 300));
    return true;
  }

  // Has to live until the tar is written, because `debs` holds paths inside it.
  CacheFolder cache(settings.temp_root);
  std::vector<std::string> download = {"apt-get", "install", "--download-only", "-y", "-o",
                                       "APT::Keep-Downloaded-Packages=true", "-o",
                                       "Dir::Cache::archives=" + cache.path(), "-o",
                                       "Dir::Cache::archives::partial=" + cache.path() + "/partial", "--"};
  download.insert(download.end(), targets.begin(), targets.end());
  std::vector<std::string> listing = download;
  // Index 3 is right after --download-only. The option has to stand before "--", since what
  // follows that is taken as package names.
  listing.insert(listing.begin() + 3, "--print-uris");
  const ChildRun uris = run_apt(listing, settings.download_limit);
  ChildRun fetched = run_apt(download, settings.download_limit);
  if (fetched.exit_code != 0) {
    log_warning("[WARNING] dpkg_archive_prepare: download-only завершился с ошибкой, продолжаю без подготовки архива. " +
                failure_detail(fetched, 500));
    return true;
  }

  // A failed listing is tolerated: nothing is copied from a local repository, and the checks below
  // judge what apt fetched.
  if (uris.exit_code == 0) {
    if (const int copied = copy_local_repository_debs(uris.out, cache.path()); copied > 0)
      log_info("[INFO] dpkg_archive_prepare: из локального репозитория взято .deb: " + std::to_string(copied));
  }
  std::vector<std::string> debs;
  // The iterator does not descend, so unfinished files in `partial` are not picked up.
  for (const auto& entry : fs::directory_iterator(cache.path())) {
    std::error_code ec;
    if (entry.path().filename().string().ends_with(".deb") && fs::is_regular_file(entry.symlink_status(ec)))
      debs.push_back(entry.path().string());
  }
  if (debs.empty()) {
    log_warning("[WARNING] dpkg_archive_prepare: download-only не дал .deb файлов, пропускаю подготовку архива");
    return true;
  }
  std::sort(debs.begin(), debs.end());
  // Apt fetches only what this machine lacks: a set without a package the old
  // archive carries would make a poorer archive, so the old one stays.
  if (auto lost = packages_lost_by_rebuild(archive.string(), debs); !lost.empty()) {
    log_warning("[WARNING] dpkg_archive_prepare: загружены не все пакеты прежнего архива (" + join(lost, ", ") +
                ") — прежний архив оставлен: " + archive.string());
    return true;
  }

  AtomicWriteOptions options;
  options.mode = 0644;
  std::string error;
  const auto cancelled = [] { return get_cancel_operation(); };
  // A false result is thrown below and ends as a warning in _prepare_dpkg_archive_if_needed, which
  // still returns true.
  if (!write_file_atomic_with(
          archive, [&](int fd, std::string& why) { return write_flat_tar_gz(fd, debs, why, cancelled); }, options,
          &error))
    throw std::runtime_error(error);
  fix_permissions(archive.string(), false);
  fix_permissions(folder.string(), false);
  log_info("[OK] dpkg_archive_prepare: архив обновлён: " + archive.string() + " (debs=" + std::to_string(debs.size()) +
           ")");
  return true;
}

}  // namespace

// Without an underscore find() returns npos, and the whole name is the result.
std::string deb_file_package(const std::string& file_name) { return file_name.substr(0, file_name.find('_')); }

bool _prepare_dpkg_archive_if_needed(const Json& config, const std::string& kelmora_dir,
                                     const DpkgArchivePrepareSettings& settings) {
  try {
    return prepare(config, kelmora_dir, settings);
  } catch (const std::exception& e) {
    // A cancel thrown by run_apt ends here too, so true does not tell a caller whether the archive
    // was rebuilt, skipped or cancelled.
    log_warning(std::string("[WARNING] dpkg_archive_prepare: исключение ") + e.what());
    return true;
  }
}

}  // namespace qvt
