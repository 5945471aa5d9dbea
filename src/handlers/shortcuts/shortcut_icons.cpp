/*
 * Chooses the icon for a launcher and, failing a configured one, pulls it out of the program file
 * with wrestool and icotool. resolve_shortcut_icon tries the sources in order; only its last step
 * reaches the tools, whose PNG is written to a cache under the real user's home and reused on
 * later calls. When root acts for a known real user, the tools run as that user in a folder the
 * user owns, so their output is listed and read without following links.
 */
#include "handlers/shortcuts/shortcut_icons.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/user_command.h"
#include "core/platform/crypto_library.h"
#include "core/platform/paths.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"
#include "core/platform/user_home_file.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool icon_is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Only the text is lowered, so the ending has to be passed in lower case.
bool ends_with_lower(const std::string& text, const std::string& end) {
  const std::string lower = to_lower_ascii(text);
  return lower.size() >= end.size() && lower.compare(lower.size() - end.size(), end.size(), end) == 0;
}

// Closes a descriptor at scope end.
struct IconFd {
  int fd = -1;
  explicit IconFd(int f = -1) : fd(f) {}
  ~IconFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  IconFd(const IconFd&) = delete;
  IconFd& operator=(const IconFd&) = delete;
};

// A fresh private folder for the tools, the user's while they run; removed
// (without following links) at the end.
class ToolFolder {
 public:
  explicit ToolFolder(const std::optional<ChildCredentials>& owner) {
    // mkdtemp writes the final name over the six X characters, hence the mutable buffer.
    std::string pattern = (fs::temp_directory_path() / "qvt_icon_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
    if (owner && ::chown(path_.c_str(), owner->uid, owner->gid) != 0)
      throw std::runtime_error(std::string("chown: ") + std::strerror(errno));
  }
  ~ToolFolder() {
    // The error code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Entries of a folder in listing order with their sizes, opened without
// following a link (the folder is the user's while the tools run).
std::vector<std::pair<std::string, std::uintmax_t>> list_regular(const std::string& folder) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  IconFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return out;
  // closedir closes the descriptor it was given, so the stream gets a duplicate; dir.fd stays open
  // for fstatat and is closed by its owner.
  const int listing = ::dup(dir.fd);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st {};
    if (::fstatat(dir.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      out.emplace_back(e->d_name, static_cast<std::uintmax_t>(st.st_size));
  }
  ::closedir(d);
  return out;
}

// The whole of a regular file, not through a link; nothing when it is none.
std::optional<std::pair<std::string, struct stat>> read_regular(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place. The type is tested
  // on the open descriptor, so the file tested is the one that is read.
  IconFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd.fd, buffer, sizeof buffer)) != 0;) {
    // An interrupted read is repeated; any other error gives nothing rather than a shortened file.
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::make_pair(std::move(content), st);
}

// Runs an icon tool as the given account; true on exit code 0. Throws on a time-out.
bool run_tool(const std::vector<std::string>& argv, const std::optional<ChildCredentials>& as,
              std::chrono::milliseconds limit) {
  ChildStart start;
  start.argv = argv;
  start.credentials = as;
  start.working_dir = "/";
  ChildLimits limits;
  limits.timeout = limit;
  const ChildRun run = ChildProcess::run(start, limits);
  // A time-out ends the whole extraction through the exception, while a non-zero exit only returns
  // false and lets the caller choose how to go on.
  if (run.end == ChildRun::End::timed_out) throw std::runtime_error(argv[0] + ": таймаут");
  return run.exited() && run.exit_code == 0;
}

// The account the tools run as: the real user while the program is root.
std::optional<ChildCredentials> tool_account(bool& refused) {
  // An empty result alone means the tools run under the current account. refused marks the other
  // case, a real user whose credentials cannot be had; the caller must then stop instead of
  // running the tools as root.
  refused = false;
  if (::geteuid() != 0 || !get_real_user()) return std::nullopt;
  auto creds = real_user_credentials();
  refused = !creds;
  return creds;
}

}  // namespace

std::string get_icon_cache_dir() {
  return (fs::path(get_real_user_home()) / ".local" / "share" / "icons" / ICON_CACHE_SUBDIR).string();
}

std::string _cache_path_for_exe(const std::string& component_id, const std::string& exe_path) {
  // The key holds the id and path but not the file's content, so a program replaced in place keeps
  // its cached icon.
  const std::string key = component_id + ":" + exe_path;
  std::string hex;
  if (const CryptoFunctions* crypto = load_crypto_library()) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    crypto->SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    static const char* const DIGITS = "0123456789abcdef";
    // The first eight digest bytes become sixteen hex digits, high half first: 0xa7 adds "a7".
    for (int i = 0; i < 8; ++i) {
      hex += DIGITS[digest[i] >> 4];
      hex += DIGITS[digest[i] & 15];
    }
  }
  return (fs::path(get_icon_cache_dir()) / (hex + ".png")).string();
}

bool _icoutils_available() { return !find_program("wrestool").empty() && !find_program("icotool").empty(); }

bool ensure_icoutils_installed() {
  if (_icoutils_available()) return true;
  ChildStart start;
  // The dpkg options settle configuration file conflicts without a prompt, which nobody could
  // answer here.
  start.argv = {"apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confdef",
                "-o", "Dpkg::Options::=--force-confold", ICOUTILS_PACKAGE};
  start.extra_env = {"DEBIAN_FRONTEND=noninteractive", "DEBIAN_PRIORITY=critical", "APT_LISTCHANGES_FRONTEND=none"};
  ChildLimits limits;
  limits.timeout = 120s;
  const ChildRun run = ChildProcess::run(start, limits);
  // Exit code 0 is not enough: both tools must be found afterwards.
  if (run.exited() && run.exit_code == 0 && _icoutils_available()) return true;
  if (run.exited() && run.exit_code != 0)
    log_warning("[ICON] Установка icoutils завершилась с ошибкой");
  else if (!run.exited())
    log_warning("[ICON] Не удалось установить icoutils");
  return false;
}

std::pair<long long, std::uintmax_t> png_score(const std::string& file_name, std::uintmax_t size) {
  // The first WxH in the name gives the area: app_1_48x48x32.png scores 48 * 48 = 2304. No
  // dimensions, or a number too large to convert, score 0; the byte size settles equal areas.
  static const std::regex dimensions(R"((\d+)x(\d+))");
  std::smatch m;
  long long area = 0;
  if (std::regex_search(file_name, m, dimensions)) {
    try {
      area = std::stoll(m[1]) * std::stoll(m[2]);
    } catch (...) {
      area = 0;
    }
  }
  return {area, size};
}

std::optional<std::string> best_png_name(const std::vector<std::pair<std::string, std::uintmax_t>>& entries) {
  std::optional<std::string> best;
  std::pair<long long, std::uintmax_t> best_score{-1, 0};
  for (const auto& [name, size] : entries) {
    if (!ends_with_lower(name, ".png")) continue;
    const auto score = png_score(name, size);
    // Strictly greater, so of equal scores the first listed stays.
    if (!best || score > best_score) {
      best = name;
      best_score = score;
    }
  }
  return best;
}

// Works in stages: wrestool copies icon resources into a private folder, icotool unpacks them into
// PNGs, and the best PNG is written to the cache path. A missing tool or program file returns
// false without a log line.
bool _extract_icon_from_exe(const std::string& exe_path, const std::string& out_png_path) {
  if (!_icoutils_available() || !icon_is_file(exe_path)) return false;
  try {
    bool refused = false;
    const auto as = tool_account(refused);
    if (refused) throw std::runtime_error("не удалось определить учётную запись пользователя");
    ToolFolder tmp(as);
    // Each icon gets a subfolder of its own, so PNGs with equal names do not overwrite each other;
    // it has to belong to the account that icotool runs as.
    auto make_sub = [&](const std::string& name) {
      const std::string sub = (fs::path(tmp.path()) / name).string();
      if (::mkdir(sub.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + sub + ": " + std::strerror(errno));
      if (as && ::chown(sub.c_str(), as->uid, as->gid) != 0) throw std::runtime_error(std::string("chown: ") + std::strerror(errno));
      return sub;
    };
    auto best_in = [](const std::string& folder) -> std::optional<std::pair<std::string, std::pair<long long, std::uintmax_t>>> {
      const auto entries = list_regular(folder);
      auto name = best_png_name(entries);
      if (!name) return std::nullopt;
      for (const auto& [n, size] : entries)
        if (n == *name) return std::make_pair((fs::path(folder) / n).string(), png_score(n, size));
      return std::nullopt;
    };

    // The program itself is the fallback input: if wrestool fails, icotool is tried on it
    // directly. If wrestool succeeds without any .ico file, the first listed output takes its
    // place.
    std::string icon_file = exe_path;
    std::vector<std::string> icos;
    if (!run_tool({"wrestool", "-x", "-t", "14", "-o", tmp.path(), exe_path}, as, 15s)) {
      log_warning("[ICON] wrestool не смог извлечь иконку");
    } else {
      const auto entries = list_regular(tmp.path());
      for (const auto& [name, size] : entries)
        if (ends_with_lower(name, ".ico")) icos.push_back(name);
      if (icos.empty()) {
        if (!entries.empty())
          icon_file = (fs::path(tmp.path()) / entries.front().first).string();
        else
          log_warning("[ICON] Файлы ресурсов не найдены после wrestool");
      }
    }

    std::optional<std::pair<std::string, std::pair<long long, std::uintmax_t>>> best;
    if (!icos.empty()) {
      for (const auto& ico : icos) {
        const std::string sub = make_sub("png_" + ico);
        // One unreadable icon is skipped, as another may still give a PNG.
        if (!run_tool({"icotool", "-x", "-o", sub, (fs::path(tmp.path()) / ico).string()}, as, 10s)) continue;
        auto found = best_in(sub);
        // Pairs compare by area first, then bytes: a 256x256 image (65536) beats a 48x48 one
        // (2304) however large the files are.
        if (found && (!best || found->second > best->second)) best = found;
      }
    } else {
      const std::string sub = make_sub("png");
      if (!run_tool({"icotool", "-x", "-o", sub, icon_file}, as, 10s)) {
        log_warning("[ICON] icotool не смог извлечь PNG из .ico");
        return false;
      }
      best = best_in(sub);
    }
    if (!best) {
      log_warning("[ICON] PNG после icotool не найден");
      return false;
    }
    auto png = read_regular(best->first);
    if (!png) throw std::runtime_error("не удалось прочитать " + best->first);
    std::string error;
    // The cache folder has to exist before the write; the PNG's own access and modification times
    // are handed on with its content.
    if (!ensure_user_home_folder(fs::path(out_png_path).parent_path().string(), &error) ||
        !write_user_home_file(out_png_path, png->first, 0644, &error,
                              std::array<struct timespec, 2>{png->second.st_atim, png->second.st_mtim}))
      throw std::runtime_error(error);
    return icon_is_file(out_png_path);
  } catch (const std::exception& e) {
    log_warning(std::string("[ICON] Ошибка при извлечении иконки из exe: ") + e.what());
    return false;
  }
}

// Order of preference: bundled icon, icon, icon_path, program file, theme fallback. A configured
// file that does not exist is passed over in favour of the next source.
std::string resolve_shortcut_icon(const std::string& component_id, const Json& config,
                                  const std::string& full_executable_linux, const std::string& script_dir) {
  const ComponentRecord record(config);
  if (const std::string bundled = record.icon_bundled(); !bundled.empty() && !script_dir.empty()) {
    const std::string path = (fs::path(script_dir) / bundled).lexically_normal().string();
    if (icon_is_file(path)) return path;
  }
  if (const std::string icon = trim(record.icon()); !icon.empty()) {
    // A value with a slash, backslash or known image ending is a file; anything else, such as
    // "wine", is a theme name and is returned untested.
    const bool is_path = icon.find('/') != std::string::npos || icon.find('\\') != std::string::npos ||
                         ends_with_lower(icon, ".png") || ends_with_lower(icon, ".ico") || ends_with_lower(icon, ".xpm");
    if (!is_path) return icon;
    const std::string path = expand_user_path(icon);
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
  }
  if (const std::string icon_path = trim(record.icon_path()); !icon_path.empty()) {
    const std::string path = expand_user_path(icon_path);
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
  }
  if (!full_executable_linux.empty()) {
    std::error_code ec;
    if (fs::exists(full_executable_linux, ec)) {
      const std::string cached = _cache_path_for_exe(component_id, full_executable_linux);
      // A cached PNG saves looking for or installing the tools.
      if (fs::exists(cached, ec)) return cached;
      if (ensure_icoutils_installed() && _extract_icon_from_exe(full_executable_linux, cached)) return cached;
    }
  }
  return ICON_FALLBACK_THEME;
}

}  // namespace qvt
