/*
 * Names, reads, describes and packs the offline kit. The running kernel's release picks the kernel
 * pool. Packages on disk become records through dpkg-deb, the records become manifest text, and
 * the parser turns such text back into the same fields. Two readers walk a finished kit member by
 * member without unpacking it, while the packer streams a working folder into a tar through one
 * libarchive handle. The manifest has to be written before packing, because the packer takes what
 * already lies in the folder.
 */
#include "utils/kits/offline/offline_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/text/strings.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {


bool kit_name_ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads of the member list take small blocks and seek over package data, so a
// plain kit of many gigabytes costs little more than its headers.
constexpr std::size_t LISTING_READ_BLOCK = 16 * 1024;
// A manifest lists some thousands of packages; anything near this is not one.
constexpr std::int64_t KIT_MANIFEST_MAX_BYTES = 64ll << 20;

}  // namespace

std::string get_offline_update_dir() {
  return (fs::path(archive_seams::kelmora_dir()) / OFFLINE_UPDATE_SUBDIR).string();
}

// A template "kit-{ASTRA_BUILD}.tar.gz" with build "1.8" gives "kit-1.8.tar.gz". A catalog error
// is logged and gives the same nullopt as a blank template.
std::optional<std::string> get_universal_archive_name(const std::string& build) {
  try {
    std::string name = offline_update_archive_name_template();
    if (trim(name).empty()) return std::nullopt;
    const std::string token = ASTRA_BUILD_TOKEN;
    // The search resumes after the inserted text, so a build that itself contained the token would
    // not be replaced again and the loop ends.
    for (auto pos = name.find(token); pos != std::string::npos; pos = name.find(token, pos + build.size()))
      name.replace(pos, token.size(), build);
    return name;
  } catch (const std::exception& e) {
    gui_warning(std::string("[OFFLINE] Ошибка чтения шаблона имени офлайн-архива: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> _astra_version_to_codename(const std::string& build) {
  try {
    const auto entry = find_build_catalog_entry(build);
    if (!entry) return std::nullopt;
    std::string codename = trim(entry->codename);
    if (codename.empty()) return std::nullopt;
    return codename;
  } catch (const std::exception& e) {
    gui_warning(std::string("[OFFLINE] Ошибка чтения astra_build_catalog.codename: ") + e.what());
    return std::nullopt;
  }
}

// A program that cannot start or runs past the limit is logged, while a non-zero exit gives the
// empty string without a message.
std::string _get_current_kernel() {
  const std::string program = get_release_paths().kernel_release_program;
  ChildRun run = ChildProcess::run({program.empty() ? "uname" : program, "-r"}, std::chrono::seconds(5));
  if (run.end == ChildRun::End::timed_out || run.end == ChildRun::End::not_started) {
    gui_warning("[OFFLINE] Не удалось определить текущее ядро (uname -r): " + run.error);
    return "";
  }
  if (run.exit_code != 0) return "";
  return trim(run.out);
}

OfflineReadMode _offline_archive_read_mode(const std::string& kit_path) {
  std::string error;
  auto gzip = sniff_gzip(kit_path, error);
  return !gzip || *gzip ? OfflineReadMode::gzip : OfflineReadMode::plain;
}

// The folder part is cut off before the prefix test, so "common/pool/x.deb" is judged as "x". The
// ".deb" test has to come first, as it guarantees the four characters that the resize removes.
bool _is_kernel_package(const std::string& name_or_member) {
  if (name_or_member.empty() || !kit_name_ends_with(name_or_member, ".deb")) return false;
  std::string stem = base_name(name_or_member);
  stem.resize(stem.size() - 4);
  for (const char* prefix : OFFLINE_KERNEL_PACKAGE_PREFIXES)
    if (stem.rfind(prefix, 0) == 0) return true;
  return false;
}

// A small state machine over trimmed lines: between the section marks a line is a package record,
// outside them it is key=value, and a repeated key replaces the earlier value. An exception gives
// nullopt, not a half-filled manifest.
std::optional<OfflineManifest> _parse_manifest_content(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    OfflineManifest manifest;
    bool in_debs = false;
    std::istringstream in(text);
    std::string raw;
    while (std::getline(in, raw)) {
      const std::string line = trim(raw);
      if (line.empty() || line[0] == '#') continue;
      if (line == "[DEBS]") {
        in_debs = true;
        continue;
      }
      if (line == "[/DEBS]") {
        in_debs = false;
        continue;
      }
      if (in_debs) {
        auto parts = split(line, '|');
        for (auto& p : parts) p = trim(p);
        if (parts.empty() || parts[0].empty()) continue;
        // Short records are padded to five fields so that the indexing below stays in range:
        // "a.deb|a" gives a file name, a package and three empty strings. Fields after the fifth
        // are dropped.
        parts.resize(std::max<std::size_t>(parts.size(), 5));
        manifest.debs.push_back({parts[0], parts[1], parts[2], parts[3], parts[4]});
        continue;
      }
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim(std::string_view(line).substr(0, eq));
      std::string value = trim(std::string_view(line).substr(eq + 1));
      if (key == "kernels") {
        // A later kernels line replaces the list rather than adding to it. Blank items fall out,
        // so "5.15, 6.1," gives the two releases "5.15" and "6.1".
        manifest.kernels.clear();
        for (const auto& item : split(value, ',')) {
          std::string k = trim(item);
          if (!k.empty()) manifest.kernels.push_back(k);
        }
      } else {
        manifest.values[key] = value;
      }
    }
    return manifest;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<OfflineManifest> _read_manifest(const std::string& folder) {
  std::ifstream in(fs::path(folder) / OFFLINE_MANIFEST_FILENAME, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return _parse_manifest_content(utf8_lossy(ss.str()));
}

// Must stay in step with _parse_manifest_content, which splits on "|" and "," without any
// escaping, so a field must not contain these characters. Records with a blank filename are left
// out, since the parser would skip them as well.
std::string manifest_text(const std::vector<std::string>& kernels, const std::string& build,
                          const std::vector<OfflineDebRecord>& records) {
  std::string out = "kernels=" + join(kernels, ",") + "\n";
  out += "astra_version=" + build + "\n\n[DEBS]\n";
  for (const auto& r : records) {
    std::string filename = trim(r.filename);
    if (filename.empty()) continue;
    out += filename + "|" + trim(r.package) + "|" + trim(r.version) + "|" + trim(r.arch) + "|" + trim(r.size) + "\n";
  }
  out += "[/DEBS]\n";
  return out;
}

void _write_manifest(const std::string& folder, const std::vector<std::string>& kernels, const std::string& build,
                     const std::vector<OfflineDebRecord>& records) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder);
    // The mode is set after creation because the process umask may have narrowed it; a folder that
    // already exists keeps its mode.
    fs::permissions(folder, fs::perms(DIR_PERMISSIONS));
  }
  const fs::path file = fs::path(folder) / OFFLINE_MANIFEST_FILENAME;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("не удалось открыть " + file.string() + ": " + std::strerror(errno));
  out << manifest_text(kernels, build, records);
  // The stream buffers its output, so a full disk may show only when close flushes it; the state
  // is tested after that.
  out.close();
  if (!out) throw std::runtime_error("не удалось записать " + file.string());
}

namespace {

// name -> value of `dpkg-deb -f <file> Package Version Architecture`: one
// "Name: value" line per field, in the package's own order.
std::map<std::string, std::string> control_fields(const std::string& text) {
  // Only the first colon splits, which keeps a version with an epoch whole: "Version: 1:2.3-1"
  // gives "1:2.3-1".
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields[trim(std::string_view(line).substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
  }
  return fields;
}

// Directory order is arbitrary, so the names are sorted to list the same pool the same way each
// time. Links are left out because symlink_status does not follow them.
std::vector<std::string> sorted_deb_names(const std::string& pool) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(pool, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!kit_name_ends_with(name, ".deb")) continue;
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Runs one dpkg-deb child per package, one after another, so the time grows with the pool. A
// package whose metadata cannot be read still gets a record with its file name, and so still
// appears in the manifest.
std::vector<OfflineDebRecord> _iter_deb_records_from_dir(const std::string& pool) {
  std::vector<OfflineDebRecord> records;
  for (const auto& name : sorted_deb_names(pool)) {
    const fs::path file = fs::path(pool) / name;
    OfflineDebRecord r;
    r.filename = name;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!ec) r.size = std::to_string(size);
    // Asking for several fields at once makes dpkg-deb print each with its name, which
    // control_fields relies on; a single field would come out as a bare value.
    ChildRun run = ChildProcess::run({"dpkg-deb", "-f", "--", file.string(), "Package", "Version", "Architecture"},
                                     std::chrono::seconds(20));
    if (run.end == ChildRun::End::timed_out || run.end == ChildRun::End::not_started) {
      gui_warning("[OFFLINE] Не удалось прочитать метаданные пакета " + file.string() + ": " + run.error);
    } else if (run.exit_code == 0) {
      auto fields = control_fields(run.out);
      r.package = fields["Package"];
      r.version = fields["Version"];
      r.arch = fields["Architecture"];
    }
    records.push_back(std::move(r));
  }
  return records;
}

// The common pool goes first, so its record is the one kept for a name found in several pools:
// with x.deb at 100 bytes in common and 120 in a kernel pool, the manifest line says 100.
std::vector<OfflineDebRecord> _collect_manifest_debs(const std::string& kit_folder,
                                                     const std::vector<std::string>& kernels) {
  std::vector<OfflineDebRecord> all;
  std::vector<std::string> seen;
  auto add_pool = [&](const fs::path& pool) {
    for (auto& r : _iter_deb_records_from_dir(pool.string())) {
      if (std::find(seen.begin(), seen.end(), r.filename) != seen.end()) continue;
      seen.push_back(r.filename);
      all.push_back(std::move(r));
    }
  };
  add_pool(fs::path(kit_folder) / "common" / "pool");
  for (const auto& k : kernels) add_pool(fs::path(kit_folder) / ("kernel-" + k) / "pool");
  return all;
}

DebSizes _list_pool_deb_name_size(const std::string& folder) {
  DebSizes sizes;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!kit_name_ends_with(name, ".deb")) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    sizes[name] = static_cast<std::uint64_t>(st.st_size);
  }
  return sizes;
}

// Callers cannot tell a damaged kit from one with empty pools. When a name occurs twice in a pool,
// the later member's size replaces the earlier.
std::pair<DebSizes, DebSizes> _list_archive_pool_deb_name_size(const std::string& kit_path,
                                                               const std::string& release) {
  DebSizes common, kernel;
  TarReader reader;
  if (!reader.open(kit_path, {LISTING_READ_BLOCK, false})) return {};
  const std::string common_prefix = "common/pool/";
  // The closing slash matters: release "5.1" must not match members under "kernel-5.10/".
  const std::string kernel_prefix = "kernel-" + release + "/pool/";
  archive_entry* entry = nullptr;
  for (;;) {
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) break;
    if (next == TarReader::Next::failed) return {};
    // A hard link can carry the regular file type while its data belongs to another member, so it
    // is tested separately.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (!kit_name_ends_with(name, ".deb")) continue;
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (name.rfind(common_prefix, 0) == 0)
      common[base_name(name)] = size;
    else if (name.rfind(kernel_prefix, 0) == 0)
      kernel[base_name(name)] = size;
  }
  return {common, kernel};
}

// Stops at the first member named manifest.txt, which pack_offline_kit writes ahead of the pools.
// The state starts as unreadable, hence the early returns fill in just the error. Look at the
// state before the text: a read that breaks off midway leaves the part already read in it.
KitManifestRead read_kit_manifest_member(const std::string& kit_path) {
  KitManifestRead result;
  TarReader reader;
  if (!reader.open(kit_path, {LISTING_READ_BLOCK, false})) {
    result.error = reader.error();
    return result;
  }
  archive_entry* entry = nullptr;
  for (;;) {
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) {
      result.state = KitManifestRead::State::no_member;
      return result;
    }
    if (next == TarReader::Next::failed) {
      result.error = reader.error();
      return result;
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();  // a folder of that name
    if (name != OFFLINE_MANIFEST_FILENAME) continue;
    result.state = KitManifestRead::State::ok;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) {
      result.regular = false;
      return result;
    }
    // The size in the header is tested before any data is read, so an oversized member costs no
    // memory.
    if (archive_entry_size(entry) > KIT_MANIFEST_MAX_BYTES) {
      result.state = KitManifestRead::State::unreadable;
      result.error = "manifest.txt слишком велик";
      return result;
    }
    char buf[65536];
    for (;;) {
      auto got = reader.read(buf, sizeof buf);
      if (got < 0) {
        result.state = KitManifestRead::State::unreadable;
        result.error = reader.error();
        return result;
      }
      if (got == 0) break;
      result.text.append(buf, static_cast<std::size_t>(got));
    }
    result.text = utf8_lossy(result.text);
    return result;
  }
}

}  // namespace qvt

namespace qvt {

namespace {

// Wraps the libarchive handle that pack_offline_kit creates and frees. Methods return false with
// error set, and writing must stop then, because the tar may already hold part of a broken member.
struct KitWriter {
  archive* a = nullptr;
  std::string error;
  std::vector<char> buffer = std::vector<char>(1 << 20);

  bool fail(const std::string& what) {
    if (error.empty()) {
      const char* text = a ? archive_error_string(a) : nullptr;
      error = what + (text && *text ? std::string(": ") + text : std::string());
    }
    return false;
  }

  // The mode comes from the caller, the time from the file. The declared size is binding: the data
  // that follows must have that length. A libarchive warning counts as a failure too.
  bool header(const std::string& name, mode_t type, mode_t perm, std::int64_t size, const struct stat& st) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, size);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const int r = archive_write_header(a, e);
    archive_entry_free(e);
    return r == ARCHIVE_OK || fail(name);
  }

  // Copies the size seen by the caller's lstat, because the header has already promised it: bytes
  // added since are left out, and a file that shrank is an error. O_NOFOLLOW makes the open fail
  // if the path has become a link in the meantime.
  bool file(const fs::path& path, const std::string& name, const struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = name + ": " + std::strerror(errno);
      return false;
    }
    bool ok = header(name, AE_IFREG, FILE_PERMISSIONS, st.st_size, st);
    std::int64_t left = st.st_size;
    while (ok && left > 0) {
      ssize_t got = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size())));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error = name + ": " + (got < 0 ? std::strerror(errno) : "файл укоротился при упаковке");
        ok = false;
        break;
      }
      if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(got)) < 0) ok = fail(name);
      left -= got;
    }
    ::close(fd);
    return ok;
  }

  // A folder and everything below it that is a folder or a regular file, by name.
  bool tree(const fs::path& path, const std::string& name, int depth = 0) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      error = name + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISREG(st.st_mode)) return file(path, name, st);
    // Links, devices and sockets are skipped without failing the pack. The depth limit bounds the
    // recursion: a folder 65 levels below the top is left out with its contents.
    if (!S_ISDIR(st.st_mode) || depth > 64) return true;
    if (!header(name, AE_IFDIR, DIR_PERMISSIONS, 0, st)) return false;
    std::vector<std::string> children;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path().filename().string());
    if (ec) {
      error = name + ": " + ec.message();
      return false;
    }
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
      if (!tree(path / child, name + "/" + child, depth + 1)) return false;
    return true;
  }
};

}  // namespace

// Runs in the order open, manifest, sorted top folders, close, sync. A failure skips the remaining
// members but still closes and frees the handle.
std::optional<std::string> pack_offline_kit(const std::string& work_folder, const std::string& out_path) {
  KitWriter w;
  w.a = archive_write_new();
  if (!w.a) return std::string("archive_write_new");
  archive_write_set_format_pax_restricted(w.a);
  bool ok = archive_write_open_filename(w.a, out_path.c_str()) == ARCHIVE_OK || w.fail(out_path);
  if (ok) {
    const fs::path root(work_folder);
    struct stat st{};
    const fs::path manifest = root / OFFLINE_MANIFEST_FILENAME;
    if (::lstat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ok = w.file(manifest, OFFLINE_MANIFEST_FILENAME, st);
    std::vector<std::string> tops;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code sec;
      if ((name == "common" || name.rfind("kernel-", 0) == 0) && it->symlink_status(sec).type() == fs::file_type::directory)
        tops.push_back(name);
    }
    std::sort(tops.begin(), tops.end());
    for (const auto& top : tops)
      if (ok) ok = w.tree(root / top, top);
  }
  // Closing writes the end blocks and the last buffer: a full disk shows here.
  if (archive_write_close(w.a) != ARCHIVE_OK && ok) ok = w.fail(out_path);
  archive_write_free(w.a);
  if (!ok) return w.error.empty() ? std::string("ошибка записи архива") : w.error;
  // The file is opened again for the sync, since libarchive closed its own descriptor; fsync works
  // on the file, whichever descriptor wrote it. The builder renames the file afterwards, and by
  // then its data is synced.
  int fd = ::open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    std::string error = out_path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return error;
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace qvt
