#include "gui/tabs/programs/archives/component_archive_files.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "core/text/strings.h"
#include "core/text/text_case.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;

bool archive_file_starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

std::string strip_leading_slashes(std::string text) {
  text.erase(0, text.find_first_not_of('/') == std::string::npos ? text.size() : text.find_first_not_of('/'));
  return text;
}

// The pattern's path inside the prefix (not yet split; empty for the prefix
// itself); nothing for a blank one. The head a rule matched case-blind is
// written in its on-disk spelling, the rest keeps its case.
std::optional<std::string> pattern_inside_prefix(const std::string& pattern) {
  std::string p = trim(pattern);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = strip_leading_slashes(p);
  if (p.empty()) return std::nullopt;
  const std::string lower = to_lower_utf8(p);
  struct Head {
    const char* head;         // lower-case form the pattern begins with
    const char* replacement;  // what stands in its place
  };
  static const Head HEADS[] = {
      {"root/", ""},
      {"wineprefix/", ""},
      {"drive_c/", "dosdevices/c:/"},
      {"dosdevices/c:/", "dosdevices/c:/"},
      {"c:/", "dosdevices/c:/"},
  };
  for (const char* name : {"user.reg", "userdef.reg", ".update-timestamp", "system.reg"})
    if (lower == name) return name;
  for (const auto& [head, replacement] : HEADS)
    if (archive_file_starts_with(lower, head)) return replacement + strip_leading_slashes(p.substr(std::string(head).size()));
  return "dosdevices/c:/" + p;
}

bool has_wildcard(const std::string& part) { return part.find_first_of("*?[") != std::string::npos; }

std::string join_rel(const std::string& base, const std::string& name) { return base.empty() ? name : base + "/" + name; }

std::string abs_of(const std::string& prefix, const std::string& rel) { return rel.empty() ? prefix : prefix + "/" + rel; }

// What a directory holds, by name, with whether each entry is a folder that
// may be entered (a real one, not a link to one).
std::vector<std::pair<std::string, bool>> list_dir(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    const bool folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    entries.emplace_back(it->path().filename().string(), folder);
  }
  return entries;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `rel` and every real sub-folder below it, depth first; names beginning
// with "." are skipped as a shell "**" skips them.
void add_subfolders(const std::string& prefix, const std::string& rel, std::vector<std::string>& out) {
  out.push_back(rel);
  for (const auto& [name, folder] : list_dir(abs_of(prefix, rel)))
    if (folder && name[0] != '.') add_subfolders(prefix, join_rel(rel, name), out);
}

// Every path inside the prefix that the split pattern matches.
std::vector<std::string> expand(const std::string& prefix, const std::vector<std::string>& parts) {
  std::vector<std::string> current = {""};
  for (const auto& part : parts) {
    std::vector<std::string> next;
    if (part == "..") {
      // Lexically one level up; a path that would leave the prefix is dropped.
      for (const auto& rel : current)
        if (!rel.empty()) next.push_back(rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/')));
    } else if (part == "**") {
      for (const auto& rel : current)
        if (is_dir(abs_of(prefix, rel))) add_subfolders(prefix, rel, next);
    } else if (has_wildcard(part)) {
      for (const auto& rel : current) {
        if (!is_dir(abs_of(prefix, rel))) continue;
        for (const auto& [name, folder] : list_dir(abs_of(prefix, rel)))
          if (::fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) == 0) next.push_back(join_rel(rel, name));
      }
    } else {
      for (const auto& rel : current) next.push_back(join_rel(rel, part));
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    current = std::move(next);
  }
  return current;
}

// Every file below a folder, real sub-folders entered, linked ones not.
void add_files_below(const std::string& prefix, const std::string& rel, std::set<std::string>& out) {
  for (const auto& [name, folder] : list_dir(abs_of(prefix, rel))) {
    const std::string child = join_rel(rel, name);
    struct stat st {};
    if (folder)
      add_files_below(prefix, child, out);
    else if (::stat(abs_of(prefix, child).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.insert(child);
  }
}

// The files the patterns name, relative to the prefix.
std::set<std::string> files_of(const std::string& prefix, const std::vector<std::string>& patterns) {
  std::set<std::string> files;
  for (const auto& pattern : patterns) {
    const auto inside = pattern_inside_prefix(pattern);
    if (!inside) continue;
    std::vector<std::string> parts;
    for (auto& part : split(*inside, '/'))
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
    for (const auto& rel : expand(prefix, parts)) {
      struct stat st {};
      if (::stat(abs_of(prefix, rel).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) && !rel.empty())
        files.insert(rel);
      else if (S_ISDIR(st.st_mode))
        add_files_below(prefix, rel, files);
    }
  }
  return files;
}

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

std::string _map_component_archive_pattern_to_abs(const std::string& prefix, const std::string& pattern) {
  const auto inside = pattern_inside_prefix(pattern);
  if (!inside) return "";
  std::string base = prefix;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? base + *inside : base + "/" + *inside;
}

ComponentArchiveFiles _collect_component_archive_relative_files(const std::string& prefix,
                                                                const std::vector<std::string>& include_patterns,
                                                                const std::vector<std::string>& exclude_patterns) {
  ComponentArchiveFiles result;
  std::string base = prefix;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string real_prefix = real_path(base);
  if (real_prefix.empty()) return result;
  const std::string inside = real_prefix == "/" ? "/" : real_prefix + "/";
  std::set<std::string> files = files_of(base, include_patterns);
  for (const auto& excluded : files_of(base, exclude_patterns)) files.erase(excluded);
  // The set's order is that of the absolute paths: all share the prefix and "/".
  // A file that is no link lies where its folder really is; each folder is
  // resolved once.
  std::string folder_rel, folder_real;
  for (const auto& rel : files) {
    const std::string path = abs_of(base, rel);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string real;
    if (S_ISLNK(st.st_mode)) {
      real = real_path(path);
      if (::stat(path.c_str(), &st) != 0) continue;
    } else {
      const auto slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      if (folder_real.empty() || parent != folder_rel) {
        folder_rel = parent;
        folder_real = real_path(abs_of(base, parent));
      }
      if (folder_real.empty()) continue;
      real = (folder_real == "/" ? "" : folder_real) + "/" + rel.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    if (!archive_file_starts_with(real, inside)) continue;
    result.relative_paths.push_back(rel);
    result.total_bytes += static_cast<std::uintmax_t>(st.st_size);
  }
  return result;
}

}  // namespace qvt
