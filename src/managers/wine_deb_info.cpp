/*
 * Logs the dependency lines of the Wine 9 .deb that is packed inside a tar archive. The catalog
 * gives the archive and the member in one path, which is split first; the member is then extracted
 * to a temporary folder, read with `dpkg-deb -I`, and cut down to the block that starts at
 * Depends. The result goes to the log only. Standard exceptions raised on the way end as a
 * warning, so the caller does not have to handle a missing archive or a failed tool.
 */
#include "managers/wine_deb_info.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/config/astra_build.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_ARCHIVE = "Wine/wine_packages.tar.gz";
constexpr const char* DEFAULT_MEMBER = "wine_9.0-1_amd64.deb";
constexpr auto DPKG_DEB_LIMIT = std::chrono::seconds(30);

void warn(const std::string& text) { log_warning(text); }

std::string strip_slashes(const std::string& text) { return trim(text, "/"); }

// Tar archives often store names as "./dir/file"; stripping the lead lets them compare equal to
// the catalog's "dir/file". A null name becomes an empty one.
std::string member_name(const char* raw) {
  std::string name = raw ? raw : "";
  while (name.starts_with("./")) name.erase(0, 2);
  return name;
}

// A private folder under `root`, removed with everything in it when this ends.
class TempFolder {
 public:
  explicit TempFolder(const std::string& root) {
    std::string pattern = (fs::path(root) / "qvt_wine_debinfo_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a modifiable
    // string, and path_ is taken from it afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code form does not throw on a file system error, which must not escape a
    // destructor. What cannot be removed stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Copies the current member's data into a new file `target`.
bool write_member(TarReader& reader, const fs::path& target) {
  // O_TRUNC lets a later, better match replace an earlier file completely. O_NOFOLLOW makes the
  // open fail if the target is a symbolic link.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const std::int64_t n = reader.read(buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    const char* p = buffer.data();
    std::int64_t left = n;
    while (left > 0) {
      // A write may take less than asked: of 65536 bytes read, 40000 may be written, and the loop
      // goes on with the other 25536. EINTR means nothing was written, so the same piece is tried
      // again.
      const ssize_t w = ::write(fd, p, static_cast<std::size_t>(left));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      p += w;
      left -= w;
    }
    if (!ok) break;
  }
  ::close(fd);
  // On failure a partial file may remain; extract_member then throws.
  return ok;
}

// Extracts `member` (or, when the archive has no member of that name, the
// first member with its base name) into `folder` under the base name. The
// file is `target`; false when neither was found.
bool extract_member(const std::string& archive, const std::string& member, const fs::path& target) {
  TarReader reader;
  if (!reader.open(archive)) throw std::runtime_error(reader.error());
  const std::string base = fs::path(member).filename().string();
  bool have_base_match = false;
  archive_entry* entry = nullptr;
  for (;;) {
    const TarReader::Next next = reader.next(&entry);
    if (next == TarReader::Next::end) break;
    if (next == TarReader::Next::failed) throw std::runtime_error(reader.error());
    // Folders, links and devices are skipped. A hard link entry refers to another member and
    // normally has no data of its own to copy.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    const std::string name = member_name(archive_entry_pathname(entry));
    if (name == member) {
      if (!write_member(reader, target)) throw std::runtime_error("не удалось записать " + target.string());
      return true;
    }
    // The archive is read in one pass, so the first base-name match is written at once in case no
    // exact one follows. For "a/x.deb", an earlier "b/x.deb" is written first and then overwritten
    // when "a/x.deb" turns up.
    if (!have_base_match && fs::path(name).filename().string() == base) {
      if (!write_member(reader, target)) throw std::runtime_error("не удалось записать " + target.string());
      have_base_match = true;
    }
  }
  return have_base_match;
}

// The lines from the first "Depends:" line up to the first later "Description:" line.
std::vector<std::string> depends_block(const std::string& text) {
  std::vector<std::string> block;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      // dpkg-deb -I indents control fields by one space, hence both forms.
      if (line.starts_with(" Depends:") || line.starts_with("Depends:")) {
        inside = true;
        block.push_back(line);
      }
      continue;
    }
    if (line.starts_with(" Description:") || line.starts_with("Description:")) break;
    // Fields between the two marks, such as Recommends, are kept as well. Without a Description
    // line the block runs to the end of the text; without a Depends line it is empty.
    block.push_back(line);
  }
  return block;
}

}  // namespace

WineDebLocation _wine9_deb_location(const std::string& kelmora_dir) {
  WineDebLocation location{(fs::path(kelmora_dir) / DEFAULT_ARCHIVE).string(), DEFAULT_MEMBER};
  const Json field = get_component_field("astra_wine_9", "package_file");
  // Without a text value in the catalog, both the default archive and the default member apply.
  if (!field.is_string()) return location;
  const std::string package_file = field.get<std::string>();
  // The path is split after the archive suffix: "w/p.tar.gz/sub/x.deb" gives the archive
  // "w/p.tar.gz" and the member "sub/x.deb". The slash in the marker keeps ".tar" from matching
  // inside ".tar.gz".
  for (const char* suffix : {".tar.gz", ".tar"}) {
    const std::string marker = std::string(suffix) + "/";
    const auto at = package_file.find(marker);
    if (at == std::string::npos) continue;
    location.archive = package_file.substr(0, at) + suffix;
    const std::string member = strip_slashes(package_file.substr(at + marker.size()));
    // A path that ends right after the archive keeps the default member name.
    if (!member.empty()) location.member = member;
    return location;
  }
  return location;
}

void _log_wine9_deb_depends(const WineDebInfoPaths& paths) {
  try {
    const std::optional<std::string> build = detect_astra_version();
    log_info("[WINE-DEB-INFO] astra_version=" + build.value_or("unknown"));
    const std::string kelmora = paths.kelmora_dir.empty() ? get_kelmora_dir() : paths.kelmora_dir;
    const WineDebLocation location = _wine9_deb_location(kelmora);
    std::error_code ec;
    if (!fs::is_regular_file(location.archive, ec)) {
      warn("[WINE-DEB-INFO] Архив не найден: " + location.archive);
      return;
    }
    // Must live until dpkg-deb has read the file; every way out of the block below then removes
    // the folder.
    const TempFolder folder(paths.temp_root);
    const std::string base = fs::path(location.member).filename().string();
    const fs::path deb = folder.path() / (base.empty() ? std::string(DEFAULT_MEMBER) : base);
    // The result is not needed: the check for the file below covers a member that was not found.
    // Read and write errors throw.
    extract_member(location.archive, location.member, deb);
    if (!fs::is_regular_file(deb, ec)) {
      warn("[WINE-DEB-INFO] .deb не извлечён: " + deb.string());
      return;
    }
    const ChildRun run = ChildProcess::run({"dpkg-deb", "-I", deb.string()}, DPKG_DEB_LIMIT);
    // Covers a tool that did not start or exceeded the limit. A non-zero exit status only warns
    // below, and the output is still searched.
    if (!run.exited()) throw std::runtime_error("dpkg-deb -I: " + run.error);
    std::string text = run.out;
    // The error output goes last, on a new line, so it cannot run into the final line of the
    // package information.
    if (!run.err.empty()) text += "\n" + run.err;
    if (run.exit_code != 0) warn("[WINE-DEB-INFO] dpkg-deb -I завершился с кодом " + std::to_string(run.exit_code));
    const std::vector<std::string> block = depends_block(text);
    if (block.empty()) {
      warn("[WINE-DEB-INFO] Не удалось извлечь блок Depends из dpkg-deb -I");
      return;
    }
    log_info("[WINE-DEB-INFO] ===== Depends (wine_9.0-1_amd64.deb) =====");
    for (const auto& line : block) log_info(line);
    log_info("[WINE-DEB-INFO] ========================================");
  } catch (const std::exception& e) {
    warn(std::string("[WINE-DEB-INFO] Ошибка логирования Depends: ") + e.what());
  }
}

}  // namespace qvt
