/*
 * Judges a folder by two spellings: its normalised text and its location with the parent's links
 * resolved. Textual refusals run first; then the resolved spelling has to lie strictly inside the
 * resolved home or a resolved temporary folder, so both sides of the comparison are in the same
 * form.
 */
#include "handlers/removal_guard.h"

#include <filesystem>
#include <set>

#include "core/platform/path_within.h"
#include "core/platform/paths.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

const std::set<std::string> FORBIDDEN_ROOTS = {"/opt", "/usr", "/etc", "/var", "/bin", "/sbin",
                                               "/lib", "/lib64", "/", "/home", "/root"};

std::string normalise(const std::string& path) {
  // Trailing slashes go, so "/usr/" becomes "/usr" and matches the forbidden set.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The path with its parent's links resolved (as far as the parent exists).
std::string real_location(const std::string& path) {
  std::error_code ec;
  fs::path p(path);
  // Only the parent is resolved: a folder that is itself a link is judged by where the link sits.
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return "";
  return normalise((parent / p.filename()).string());
}

std::string real_folder(const std::string& path) {
  std::error_code ec;
  auto real = fs::weakly_canonical(path, ec);
  return ec ? normalise(path) : normalise(real.string());
}

bool strictly_below(const std::string& path, const std::string& folder) { return path_strictly_within(path, folder); }

}  // namespace

bool _is_safe_to_remove_dir(const std::string& dir_path, const std::string& home) {
  if (dir_path.empty()) return false;
  const std::string path = normalise(expand_user_path(dir_path));
  if (path.empty() || path.front() != '/') return false;
  if (FORBIDDEN_ROOTS.count(path)) return false;
  const std::string real = real_location(path);
  // An unresolvable parent gives an empty string, which counts as a refusal.
  if (real.empty() || FORBIDDEN_ROOTS.count(real)) return false;
  for (const auto& candidate : {path, real})
    if (strictly_below(candidate, "/opt") && !candidate.starts_with("/opt/wine-")) return false;
  if (!home.empty() && strictly_below(real, real_folder(normalise(home)))) return true;
  return strictly_below(real, real_folder("/tmp")) || strictly_below(real, real_folder("/var/tmp"));
}

}  // namespace qvt
