#include "core/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/base/constants.h"
#include "core/platform/path_within.h"
#include "core/platform/real_user.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

constexpr const char* SELF_EXE = "/proc/self/exe";

// Reads a symbolic link; errno-style error text in `error` on failure.
std::optional<std::string> read_link(const std::string& link, std::string& error) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string make_absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return (cwd / p).lexically_normal().string();
}

}  // namespace

std::string _get_start_dir_from(const std::string& exe_link) {
  struct stat st{};
  if (::lstat(exe_link.c_str(), &st) != 0)
    throw StartDirError("Не удалось определить директорию бинарника: " + exe_link +
                        " недоступен. Требуется Linux с /proc/self/exe.");
  std::string error;
  auto target = read_link(exe_link, error);
  if (!target)
    throw StartDirError("Не удалось определить директорию бинарника: ошибка чтения " + exe_link + ": " + error +
                        ". Без этого пути папки (Kelmora, Log) могут создаваться не рядом с программой.");
  if (target->empty())
    throw StartDirError("Не удалось определить директорию бинарника: " + exe_link + " вернул пустой путь.");
  return fs::path(make_absolute(*target)).parent_path().string();
}

std::string _get_start_dir() { return _get_start_dir_from(SELF_EXE); }

std::string get_script_dir() { return _get_start_dir(); }

std::string _join_start_dir(const std::string& name, const std::string& empty_message) {
  if (name.empty()) throw ConfigError(empty_message);
  return (fs::path(_get_start_dir()) / name).string();
}

std::string get_kelmora_dir() {
  return _join_start_dir(KELMORA_DIR_NAME,
                         "KELMORA_DIR_NAME в конфигурации пуст. Задайте имя директории Kelmora в config.");
}

std::string get_dunvale_dir() {
  return _join_start_dir(DUNVALE_DIR_NAME,
                         "DUNVALE_DIR_NAME в конфигурации пуст. Задайте имя директории Dunvale в config.");
}

std::optional<std::string> get_source_dir(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name[0] == '/') return name;
  return (fs::path(_get_start_dir()) / name).string();
}

std::optional<std::string> _reloc_source_path_from(const std::string& exe_link) {
  std::string error;
  auto target = read_link(exe_link, error);
  if (!target || target->empty()) return std::nullopt;
  // Resolves every link; a missing tail (a replaced file) stays as written.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(make_absolute(*target), ec);
  if (ec) return std::nullopt;
  // This program runs from its own file, never from a packer's unpack folder,
  // so the resolved path is the file that was started.
  return resolved.string();
}

std::optional<std::string> get_linux_frozen_reloc_source_path() { return _reloc_source_path_from(SELF_EXE); }

std::string expand_user_path(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // "~name" and "~x" are not the home
  std::string home = get_real_user_home();
  if (home.empty()) return path;
  // "~/x" with home "/" gives "/x", not "//x".
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" && path.size() > 1) return path.substr(1);
  return home + path.substr(1);
}

// ---- path_within.h ----------------------------------------------------------------
namespace {

// The components of an absolute path with "", "." and ".." folded away;
// nothing for a relative or empty path.
std::optional<std::vector<std::string_view>> path_within_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." of "/" is "/"
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  return parts;
}

// How many components `path` has below `folder`; nothing when it is not
// within it (see the header for the rule).
std::optional<std::size_t> path_within_depth(std::string_view path, std::string_view folder) {
  const auto p = path_within_components(path);
  const auto f = path_within_components(folder);
  if (!p || !f || f->empty()) return std::nullopt;  // "/" holds nothing
  if (p->size() < f->size()) return std::nullopt;
  for (std::size_t i = 0; i < f->size(); ++i)
    if ((*p)[i] != (*f)[i]) return std::nullopt;
  return p->size() - f->size();
}

}  // namespace

bool path_within(std::string_view path, std::string_view folder) { return path_within_depth(path, folder).has_value(); }

bool path_strictly_within(std::string_view path, std::string_view folder) {
  const auto depth = path_within_depth(path, folder);
  return depth && *depth > 0;
}

}  // namespace qvt
