/*
 * Turns the text of the machine's release files into a build key such as "1-7" and puts that key
 * in place of the token in catalog texts. Control runs from detect_astra_version(), which reads
 * the files, through get_astra_build(), which also demands that the catalog lists the build, to
 * the functions that render texts. The path set is the one piece of state kept here. The detected
 * build is not cached, so functions working on whole trees fetch it once and pass it down.
 * Functions that ask the catalog need its global table filled first.
 */
#include "core/config/astra_build.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base/slots.h"
#include "core/config/catalog.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Held only while the struct is copied, so file reading happens outside the lock.
std::mutex g_paths_mutex;
ReleasePaths g_paths;

// "1-<minor>" from the first "<digits>.<digits>" of `text` when the major number is 1.
// `found` tells whether a pair was there at all.
std::optional<std::string> build_from_text(const std::string& text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
    if (i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))) continue;
    size_t j = i;
    while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // A pair needs a digit on both sides of the dot; "1." or "1.x" is passed over and the search
    // goes on.
    if (j + 1 < n && text[j] == '.' && std::isdigit(static_cast<unsigned char>(text[j + 1]))) {
      size_t k = j + 1;
      while (k < n && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
      // Leading zeros go but a lone zero stays: "01.07" gives "1-7" and "1.0" gives "1-0".
      std::string major = text.substr(i, j - i);
      while (major.size() > 1 && major.front() == '0') major.erase(0, 1);
      if (major != "1") return std::nullopt;  // only the first pair counts
      std::string minor = text.substr(j + 1, k - j - 1);
      while (minor.size() > 1 && minor.front() == '0') minor.erase(0, 1);
      return "1-" + minor;
    }
    // Resumes at the character that ended the digits. In "10 SE 1.7.5" the 10 is passed, then 1.7
    // gives "1-7" and ".5" is not read.
    i = j;
  }
  return std::nullopt;
}

bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file still succeeds: inserting nothing sets failbit on `ss`, not on `in`.
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// A value of an os-release style line: without white space and quotes around it.
std::string strip_value(std::string_view v) { return trim(v, " \t\n\v\f\r\"'"); }

}  // namespace

void set_release_paths(const ReleasePaths& paths) {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  g_paths = paths;
}

ReleasePaths get_release_paths() {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  return g_paths;
}

std::optional<std::string> detect_astra_version(const ReleasePaths& paths) {
  try {
    std::error_code ec;
    std::string text;
    // With an error_code a failed check counts as "not there" and leads on to os-release, while a
    // file that exists but cannot be read ends the search.
    if (std::filesystem::exists(paths.astra_release, ec)) {
      if (!read_file(paths.astra_release, text)) return std::nullopt;
      if (auto b = build_from_text(text)) return b;
    }
    if (std::filesystem::exists(paths.os_release, ec)) {
      if (!read_file(paths.os_release, text)) return std::nullopt;
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("VERSION_ID=", 0) != 0 && line.rfind("VERSION=", 0) != 0) continue;
        // Lines are tried in file order, whichever key comes first. VERSION_ID="1.8_x86-64" loses
        // its quotes and gives "1-8".
        if (auto b = build_from_text(strip_value(line.substr(line.find('=') + 1)))) return b;
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> detect_astra_version() { return detect_astra_version(get_release_paths()); }

std::optional<std::string> get_astra_build() {
  auto build = detect_astra_version();
  if (!build) return std::nullopt;
  // With keys "1-7" and "1-8", a machine on 1.6 counts as unknown.
  if (!json_object(catalog_global_config(), "astra_build_catalog").contains(*build)) return std::nullopt;
  return build;
}

std::string render_astra_build(const std::string& text, const std::optional<std::string>& build) {
  if (!build || text.find(ASTRA_BUILD_TOKEN) == std::string::npos) return text;
  std::string out = text;
  replace_all(out, ASTRA_BUILD_TOKEN, *build);
  return out;
}

void deep_apply_astra_build(Json& obj, const std::optional<std::string>& build) {
  if (!build) return;
  if (obj.is_string()) {
    std::string& s = obj.get_ref<std::string&>();
    if (s.find(ASTRA_BUILD_TOKEN) != std::string::npos) replace_all(s, ASTRA_BUILD_TOKEN, *build);
  } else if (obj.is_object() || obj.is_array()) {
    // Visits values only; a token inside an object key stays.
    for (auto& child : obj) deep_apply_astra_build(child, build);
  }
}

std::string render_catalog_template(const std::string& text) {
  // Checked first so that texts without the token cost no file reads.
  if (text.find(ASTRA_BUILD_TOKEN) == std::string::npos) return text;
  return render_astra_build(text, get_astra_build());
}

Json render_catalog_template(const Json& value) {
  if (!value.is_string()) return value;
  // The std::string argument selects the text overload, so this does not call itself.
  return render_catalog_template(value.get<std::string>());
}

void deep_apply_astra_build_templates(Json& obj) { deep_apply_astra_build(obj, get_astra_build()); }

bool should_remove_markdown_emoji() {
  auto build = get_astra_build();
  if (!build) return false;
  for (const auto& entry : json_list(catalog_global_config(), "gui_markdown_remove_emoji_builds")) {
    if (!entry.is_string()) continue;
    if (strip_value(entry.get<std::string>()) == *build) return true;
  }
  return false;
}

std::string _init_current_platform() {
  std::string current = get_current_platform();
  if (current.empty()) {
    // Does not ask the catalog, so an unlisted build is stored too. When nothing is detected the
    // platform stays empty and the next call tries again.
    if (auto build = detect_astra_version()) {
      current = *build;
      set_current_platform(current);
    }
  }
  return current;
}

}  // namespace qvt
