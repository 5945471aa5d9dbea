/*
 * Builds and checks the apt index of a flat folder of .deb files. _build_dists_from_pool finds the
 * scanner, installing dpkg-dev from the pool when there is none, scans once per architecture,
 * compresses each result and finishes with a Release that carries the digests of those compressed
 * files. The install path reads a package table from the pool, turns it into a dependency order
 * and hands the files to dpkg one by one. _offline_repo_deployment_valid later tests the same
 * layout on disk. Nothing is kept in memory between calls: each one asks dpkg and the file system
 * again.
 */
#include "utils/kits/offline/offline_repo_index.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/base/constants.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/text/strings.h"
#include "core/transfer/download_checksum.h"
#include "utils/kits/offline/offline_collection.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

using std::chrono::seconds;


// The length test has to come first: the sizes are unsigned, so for a name shorter than the tail
// the subtraction would wrap round.
bool index_name_ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The ".deb" names of a folder in listing order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> deb_names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // An unreadable folder gives nullopt, while a readable one without packages gives an empty list;
  // the installer logs the two cases differently.
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (index_name_ends_with(name, ".deb")) names.push_back(name);
  }
  return names;
}

// stat follows symbolic links, so a link to a regular file counts as a file and a dangling link
// does not.
bool index_is_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Falls back to the exit code as text, so a child that failed without writing to stderr still
// yields a message that is not empty.
std::string error_text(const ChildRun& run) {
  std::string text = trim(run.err);
  return text.empty() ? std::to_string(run.exit_code) : text;
}

}  // namespace

// The two dpkg queries are independent: when one fails, the other's answer is still used. The
// order matters to _build_dists_from_pool, which demands packages for the first entry and lets the
// later ones be empty.
std::vector<std::string> _list_apt_target_architectures() {
  std::vector<std::string> archs;
  ChildRun native = ChildProcess::run({"dpkg", "--print-architecture"}, seconds(10));
  if (native.end == ChildRun::End::exited) {
    if (native.exit_code == 0 && !trim(native.out).empty()) archs.push_back(trim(native.out));
  } else {
    universal_print("[OFFLINE] dpkg --print-architecture: " + native.error, {"analysis", "WARNING", false});
  }
  ChildRun foreign = ChildProcess::run({"dpkg", "--print-foreign-architectures"}, seconds(10));
  if (foreign.end == ChildRun::End::exited) {
    if (foreign.exit_code == 0)
      for (const auto& line : split(foreign.out, '\n')) {
        std::string arch = trim(line);
        if (!arch.empty() && std::find(archs.begin(), archs.end(), arch) == archs.end()) archs.push_back(arch);
      }
  } else {
    universal_print("[OFFLINE] dpkg --print-foreign-architectures: " + foreign.error, {"analysis", "WARNING", false});
  }
  // Keeps the list from being empty, which _build_dists_from_pool relies on when it reads
  // archs[0].
  if (archs.empty()) archs.push_back("amd64");
  return archs;
}

// Cuts each comma item at the first '|', then at the first '(', and keeps the first word left.
// "libc6 (>= 2.14), perl | perl5" gives "libc6" and "perl". Where a mark is absent, find returns
// npos and substr keeps the whole text; a blank item adds nothing.
std::vector<std::string> _parse_depends(const std::string& depends) {
  std::vector<std::string> names;
  for (const auto& item : split(depends, ',')) {
    std::string part = trim(item);
    part = part.substr(0, part.find('|'));
    part = part.substr(0, part.find('('));
    auto words = split_words(part);
    if (!words.empty()) names.push_back(words[0]);
  }
  return names;
}

// Runs dpkg-deb once per file and keys the table by the Package field, not by the file name. An
// unreadable pool gives an empty table, the same as a pool without packages.
PoolPackageTable _get_pool_package_info(const std::string& pool) {
  PoolPackageTable table;
  auto names = deb_names(pool);
  if (!names) return table;
  for (const auto& name : *names) {
    const std::string file = (fs::path(pool) / name).string();
    ChildRun run = ChildProcess::run({"dpkg-deb", "-f", file, "Package", "Depends"}, seconds(10));
    // A file dpkg-deb cannot read within the time limit is left out, so it can neither be
    // installed nor hold up the order of the others.
    if (!run.exited() || run.exit_code != 0) continue;
    auto lines = split(run.out, '\n');
    std::string package = lines.empty() ? "" : trim(lines[0]);
    // With two fields requested, dpkg-deb prints each with its label; both labels, "Package:" and
    // "Depends:", are 8 characters long.
    if (package.rfind("Package:", 0) == 0) package = trim(package.substr(8));
    if (package.empty()) continue;
    // A package without dependencies prints one line, which leaves an empty Depends and so an
    // empty list.
    std::string depends = lines.size() > 1 ? trim(lines[1]) : "";
    if (depends.rfind("Depends:", 0) == 0) depends = trim(depends.substr(8));
    table[package] = {name, _parse_depends(depends)};
  }
  return table;
}

// Collects the closure breadth first, then repeatedly takes the first name whose dependencies are
// all placed. Say dpkg-dev needs binutils and make, and binutils needs libbinutils. The first scan
// passes over binutils and dpkg-dev and places libbinutils; the next ones place binutils, make and
// finally dpkg-dev. The result is empty exactly when the root is not in the table.
std::vector<std::string> _resolve_install_order(const PoolPackageTable& table, const std::string& root) {
  if (!table.count(root)) return {};
  std::set<std::string> wanted;
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    // Two packages can queue the same dependency before it is taken off, so duplicates are dropped
    // here; this also ends the walk on a cycle.
    if (wanted.count(name) || !table.count(name)) continue;
    wanted.insert(name);
    for (const auto& dep : table.at(name).second)
      if (table.count(dep) && !wanted.count(dep)) queue.push_back(dep);
  }
  // Dependencies the pool does not hold are dropped. They could never be placed, so keeping them
  // would block every package that names them.
  std::map<std::string, std::vector<std::string>> kept;
  for (const auto& name : wanted)
    for (const auto& dep : table.at(name).second)
      if (wanted.count(dep)) kept[name].push_back(dep);
  std::vector<std::string> order;
  std::set<std::string> ordered;
  while (ordered.size() < wanted.size()) {
    bool appended = false;
    for (const auto& name : wanted) {  // std::set: name order
      if (ordered.count(name)) continue;
      // A package without kept dependencies gets an empty list here, and all_of is true on an
      // empty list, so such packages can go first.
      const auto& deps = kept[name];
      if (std::all_of(deps.begin(), deps.end(), [&](const std::string& d) { return ordered.count(d) > 0; })) {
        order.push_back(name);
        ordered.insert(name);
        appended = true;
        // Starts the scan over from the first name, since the package just placed may have freed
        // an earlier one. This gives the name order among ties.
        break;
      }
    }
    if (!appended) {
      for (const auto& name : wanted)
        if (!ordered.count(name)) order.push_back(name);
      // The names appended above are not added to `ordered`, so the loop condition would stay
      // true; the break is what ends it.
      break;
    }
  }
  return order;
}

// Success is judged by looking for dpkg-scanpackages at the end, not by the exit codes of dpkg.
// `timed_out` is set to true but not cleared, so the caller has to start it at false.
bool _install_dpkg_dev_from_pool(const std::string& pool, bool* timed_out) {
  std::error_code ec;
  const bool exists = fs::is_directory(pool, ec);
  log_info("[OFFLINE] Проверка pool для установки dpkg-dev: путь=" + pool + ", каталог=" + (exists ? "да" : "нет"));
  if (!exists) {
    gui_info("[OFFLINE] В pool нельзя установить dpkg-dev: каталог не существует.");
    return false;
  }
  auto names = deb_names(pool);
  if (!names) {
    log_info("[OFFLINE] Ошибка чтения pool: " + pool);
    return false;
  }
  // Matched by file name and used for the log alone. What gets installed is decided by the Package
  // fields in the table below.
  std::vector<std::string> dev;
  for (const auto& n : *names)
    if (n.rfind("dpkg-dev_", 0) == 0) dev.push_back(n);
  log_info("[OFFLINE] В pool всего .deb: " + std::to_string(names->size()) + ", файлов dpkg-dev_*.deb: " +
       std::to_string(dev.size()) + " " +
       (dev.empty() ? std::string("(НЕТ — пакет dpkg-dev в архиве отсутствует!)") : "(" + join(dev, ", ") + ")"));
  PoolPackageTable table = _get_pool_package_info(pool);
  auto it = table.find("dpkg-dev");
  log_info("[OFFLINE] По dpkg-deb -f в pool распознано пакетов: " + std::to_string(table.size()) +
       ", dpkg-dev в списке: " + (it != table.end() ? "да (файл: " + it->second.first + ")" : std::string("НЕТ ")));
  if (it == table.end() && !table.empty()) {
    std::vector<std::string> sample;
    for (const auto& [name, info_] : table) {
      // Caps the log line at 30 names, the first ones in name order.
      if (sample.size() == 30) break;
      sample.push_back(name);
    }
    log_info("[OFFLINE] Примеры имён пакетов в pool: " + join(sample, ", "));
  }
  const auto order = _resolve_install_order(table, "dpkg-dev");
  if (order.empty()) {
    gui_info("[OFFLINE] Порядок установки dpkg-dev: пустой. Установка из pool невозможна.");
    return false;
  }
  gui_info("[OFFLINE] Установка dpkg-dev из pool: старт");
  log_info("[OFFLINE] Будем устанавливать из pool (порядок): " + join(order, ", "));
  for (const auto& package : order) {
    // table.at cannot throw here, because _resolve_install_order returns only names it found in
    // this table.
    const std::string file = (fs::path(pool) / table.at(package).first).string();
    if (!index_is_file(file)) {
      log_info("[OFFLINE] Пропуск " + package + ": файл не найден " + file);
      continue;
    }
    log_info("[OFFLINE] Устанавливаю из pool: " + package);
    // The two force options settle changed configuration files without a prompt: the default
    // action where there is one, otherwise the installed file stays.
    ChildRun run = ChildProcess::run({"dpkg", "--force-confdef", "--force-confold", "-i", file}, seconds(120),
                                     offline_apt_env());
    if (run.end == ChildRun::End::timed_out) {
      if (timed_out) *timed_out = true;
      log_info("[OFFLINE] dpkg -i " + package + " завершился с ошибкой: " + run.error);
      continue;
    }
    if (!run.exited() || run.exit_code != 0) {
      const std::string err = trim(run.err).substr(0, 300);
      if (!err.empty())
        log_info("[OFFLINE] dpkg -i " + package + " завершился с ошибкой: " + err);
      else
        log_info("[OFFLINE] dpkg -i " + package + " завершился с кодом " +
             (run.exited() ? std::to_string(run.exit_code) : run.error));
      continue;
    }
    log_info("[OFFLINE] Установлен из pool: " + package);
  }
  // Looked up afresh, so the answer can be true even when some packages above failed or were
  // skipped.
  const bool found = !find_dpkg_scanpackages().empty();
  log_info(std::string("[OFFLINE] После установки из pool: dpkg-scanpackages ") + (found ? "найден" : "НЕ найден"));
  return found;
}

// "Components: main" has to agree with the "main" folder in which _build_dists_from_pool puts the
// indexes. Two architectures give a line such as "Architectures: amd64 i386".
std::string offline_release_text(const std::string& codename, const std::vector<std::string>& architectures) {
  return "Origin: Astra Offline\nLabel: Astra Offline\nSuite: " + codename + "\nCodename: " + codename +
         "\nArchitectures: " + join(architectures, " ") +
         "\nComponents: main\nDescription: Offline update repository for Astra Linux\n";
}

std::optional<std::string> offline_release_index_digests(const std::string& dist,
                                                         const std::vector<std::string>& architectures,
                                                         std::string* error) {
  std::string line = "Packages-SHA256:";
  for (const auto& arch : architectures) {
    // Reads the compressed file back from disk, so every index must be fully written before this
    // call. One unreadable file discards the whole line.
    const auto digest = file_digest_hex(fs::path(dist) / "main" / ("binary-" + arch) / "Packages.gz", "sha256", error);
    if (!digest) return std::nullopt;
    line += " " + arch + "=" + *digest;
  }
  return line + "\n";
}

// Uses libarchive's raw format, which stores one entry's data with no archive structure around it,
// so the gzip filter's output is a plain .gz file.
bool write_gzip_file(const std::string& path, const std::string& text, std::string* error) {
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  // A last block size of 1 turns padding off, so no filler bytes follow the gzip data.
  archive_write_set_bytes_in_last_block(a, 1);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  if (ok) {
    // The raw writer still wants a header for one regular file before it accepts data.
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "Packages");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    archive_entry_free(e);
    if (ok && !text.empty()) ok = archive_write_data(a, text.data(), text.size()) >= 0;
  }
  // Closing flushes what the compressor still holds, so a full disk may show up only here.
  if (archive_write_close(a) != ARCHIVE_OK) ok = false;
  if (!ok && error) {
    // The message belongs to the archive object and has to be copied before archive_write_free.
    const char* t = archive_error_string(a);
    *error = path + ": " + (t ? t : "ошибка записи");
  }
  archive_write_free(a);
  return ok;
}

// Works in stages: find the scanner, collect all texts in memory, write the indexes, then write
// the Release. Nothing under dists/ is touched until the native architecture has produced data.
std::pair<bool, std::optional<std::string>> _build_dists_from_pool(const std::string& folder,
                                                                   const std::string& codename) {
  try {
    const fs::path root(folder);
    const std::string pool = (root / "pool").string();
    std::error_code ec;
    if (!fs::is_directory(pool, ec)) return {false, "Нет каталога pool"};
    std::string scanner = find_dpkg_scanpackages();
    if (scanner.empty()) {
      gui_info("[OFFLINE] dpkg-scanpackages не найден — пробуем установить dpkg-dev из офлайн-архива (pool)...");
      // The result is ignored because the scanner's path is needed anyway and is searched for
      // again next.
      _install_dpkg_dev_from_pool(pool);
      scanner = find_dpkg_scanpackages();
      if (scanner.empty()) {
        gui_info("[OFFLINE] После попытки установки из pool: dpkg-scanpackages по-прежнему отсутствует.");
        return {false,
                "Не найден dpkg-scanpackages (установите dpkg-dev). В автономном архиве должен быть пакет dpkg-dev."};
      }
    }
    const auto archs = _list_apt_target_architectures();
    gui_info("[OFFLINE] Запуск dpkg-scanpackages для индексов репозитория (архитектуры: " + join(archs, " ") + ")...");
    std::map<std::string, std::string> texts;
    bool repair_tried = false;
    std::optional<std::string> native_error;
    // A restart needs repair_tried to be false and sets it to true, so there is at most one, and
    // the second pass is the last to run.
    for (int pass = 0; pass < 3; ++pass) {
      // Texts and errors from before the repair are dropped, so all indexes come from the same
      // pass.
      texts.clear();
      native_error.reset();
      bool restart = false;
      for (std::size_t i = 0; i < archs.size() && !restart; ++i) {
        ChildStart start;
        start.argv = {scanner, "-a", archs[i], "pool", "/dev/null"};
        start.working_dir = folder;
        ChildLimits limits;
        limits.timeout = seconds(300);
        ChildRun run = ChildProcess::run(start, limits);
        // A time-out or a failed start ends the build for any architecture; a non-zero exit is
        // weighed below according to which architecture it hit.
        if (run.end == ChildRun::End::timed_out) return {false, "dpkg-scanpackages: превышено время ожидания"};
        if (run.end == ChildRun::End::not_started) return {false, run.error};
        if (run.exit_code == 0) {
          texts[archs[i]] = run.out;
          continue;
        }
        const bool no_perl_library =
            run.err.find("Dpkg.pm") != std::string::npos || run.err.find("Dpkg module") != std::string::npos;
        if (no_perl_library && !repair_tried) {
          gui_info("[OFFLINE] dpkg-scanpackages не запускается (нет Dpkg.pm/libdpkg-perl) — устанавливаю зависимости из "
              "pool...");
          repair_tried = true;
          bool repair_timed_out = false;
          _install_dpkg_dev_from_pool(pool, &repair_timed_out);
          if (repair_timed_out) return {false, "dpkg-scanpackages: превышено время ожидания"};
          restart = true;
        } else if (i == 0) {
          if (no_perl_library) return {false, error_text(run)};
          // Kept rather than returned at once: if a later architecture triggers the repair, the
          // restart clears this error and the native scan gets another try.
          native_error = error_text(run);
        } else {
          // A failed scan of a foreign architecture becomes an empty index instead of stopping the
          // build.
          texts[archs[i]].clear();
        }
      }
      if (!restart) break;
    }
    if (native_error) return {false, native_error};
    // Only the first architecture must have packages; output of nothing but whitespace counts as
    // none.
    if (trim(texts[archs[0]]).empty())
      return {false, "dpkg-scanpackages не вернул данные для архитектуры " + archs[0]};
    const fs::path dist = root / "dists" / codename;
    for (const auto& arch : archs) {
      const fs::path dir = dist / "main" / ("binary-" + arch);
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms(DIR_PERMISSIONS));
      const std::string file = (dir / "Packages.gz").string();
      std::string error;
      if (!write_gzip_file(file, texts[arch], &error)) return {false, error};
      log_info("[OFFLINE] Записан " + file + " (" + std::to_string(texts[arch].size()) + " байт несжатого текста)");
    }
    std::string digest_error;
    const auto digests = offline_release_index_digests(dist.string(), archs, &digest_error);
    if (!digests) return {false, digest_error};
    // Written last, so a failure at any earlier step leaves an existing Release as it was.
    std::ofstream release(dist / "Release", std::ios::binary | std::ios::trunc);
    release << offline_release_text(codename, archs) << *digests;
    // Closing before the test matters: buffered data is flushed here, and a failed write then
    // shows in the stream state.
    release.close();
    if (!release) return {false, "Не удалось записать " + (dist / "Release").string()};
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    return {false, std::string(e.what())};
  }
}

// Tests presence and size only: neither the contents of the indexes nor the digests in the Release
// are compared.
bool _offline_repo_deployment_valid(const std::string& folder, const std::string& codename) {
  if (trim(codename).empty()) return false;
  const fs::path root(folder);
  std::error_code ec;
  if (!fs::is_directory(root / "pool", ec)) return false;
  auto names = deb_names((root / "pool").string());
  if (!names || names->empty()) return false;
  const fs::path dist = root / "dists" / codename;
  if (!index_is_file(dist / "Release")) return false;
  // Asks dpkg now rather than reading the Release, so a foreign architecture added after the build
  // makes the deployment invalid until it is rebuilt.
  for (const auto& arch : _list_apt_target_architectures()) {
    const fs::path index = dist / "main" / ("binary-" + arch) / "Packages.gz";
    struct stat st{};
    // An index without packages passes too, since a gzip file of empty text still has its header
    // and trailer.
    if (::stat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  }
  return true;
}

}  // namespace qvt
