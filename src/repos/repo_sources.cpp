/*
 * Links the catalogue's source and preset records with APT list entries, in both directions.
 * Forward, a source gives a base folder, and build_file_uri joins a preset's relative path to it
 * as a file URI. Backward, an entry is compared with the URI, distribution and components that
 * each candidate preset would produce. The base folder comes in two forms: one requires the share
 * to be mounted now, the other is worked out from the configuration alone, and the backward search
 * uses the second.
 */
#include "repos/repo_sources.h"

#include <filesystem>

#include "core/config/sources.h"
#include "repos/smb_mount.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// No "." or ".." parts, no doubled or trailing "/" (the root stays "/").
std::string normalise_path(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Joining follows std::filesystem: a `relative` that starts with "/" replaces the base instead of
// going below it.
std::string join_normalised(const std::string& base, const std::string& relative) {
  return normalise_path(relative.empty() ? fs::path(base) : fs::path(base) / relative);
}

// "main   contrib" and "main contrib" become equal; the order of the words still counts.
std::string normalise_words(const std::string& text) { return join(split_words(text), " "); }

}  // namespace

std::optional<std::string> get_source_base_path(const Json& json, const std::string& proc_mounts) {
  RepositorySourceRecord source(json);
  if (!source.enabled()) return std::nullopt;
  const std::string type = source.type();
  const std::string path = source.param("path");
  if (type == "local") return path.empty() ? std::nullopt : std::optional<std::string>(path);
  if (type != "smb") return std::nullopt;
  const std::string mount_point = source.mount_point();
  // An smb source has a base only while its share is mounted; otherwise the path would point into
  // the empty local folder beneath the mount point.
  if (!is_mount_point_mounted(mount_point, proc_mounts)) return std::nullopt;
  return path.empty() ? mount_point : (fs::path(mount_point) / path).string();
}

// Unlike get_source_base_path, this does not look at the mount table, so an entry can be traced to
// its smb source while the share is away. The values are trimmed, and an unset mount point falls
// back to a fixed folder.
std::optional<std::string> configured_source_base_path(const Json& json) {
  RepositorySourceRecord source(json);
  if (!source.enabled()) return std::nullopt;
  const std::string type = source.type();
  if (type == "local") {
    std::string path = trim(source.param("path"));
    return path.empty() ? std::nullopt : std::optional<std::string>(path);
  }
  if (type != "smb") return std::nullopt;
  std::string mount_point = trim(source.mount_point());
  if (mount_point.empty()) mount_point = "/mnt/Install";
  return join_normalised(mount_point, source.param("path"));
}

std::optional<std::string> build_file_uri(const std::string& base_path, const std::string& relative_path) {
  if (base_path.empty()) return std::nullopt;
  return "file://" + join_normalised(base_path, relative_path);
}

Json get_presets_for_source(const std::string& source_id, const Json& presets,
                            const std::optional<std::string>& current_platform,
                            const std::optional<std::string>& fallback_source_id) {
  auto of_source = [&](const std::string& id) {
    Json list = Json::array();
    if (presets.is_array())
      for (const auto& p : presets)
        if (p.is_object() && RepositoryPresetRecord(p).source_id() == id) list.push_back(p);
    return list;
  };
  Json list = of_source(source_id);
  // The fallback source is asked only when the first has no presets at all; the two lists are not
  // mixed.
  if (list.empty() && fallback_source_id && !fallback_source_id->empty() && *fallback_source_id != source_id)
    list = of_source(*fallback_source_id);
  if (current_platform && !list.empty()) {
    Json narrowed = Json::array();
    for (const auto& p : list)
      if (RepositoryPresetRecord(p).platform() == *current_platform) narrowed.push_back(p);
    // The platform is a preference and not a filter: when no preset carries it, the whole list is
    // returned.
    if (!narrowed.empty()) return narrowed;
  }
  return list;
}

CatalogSourceMatch resolve_catalog_source_and_preset_for_entry(const RepoEntry& entry, const Json& presets,
                                                               const Json& sources,
                                                               const std::optional<std::string>& current_platform) {
  const std::string uri = trim(entry.uri);
  if (!uri.starts_with("file://")) return {};
  const std::string wanted_uri = normalize_uri(uri);
  if (wanted_uri.empty()) return {};
  const std::string dist = trim(entry.distribution);
  const std::string comps = normalise_words(entry.components);
  if (!sources.is_array() || !presets.is_array()) return {};

  // Pointers into the caller's arrays, which spare copying the records; `sources` and `presets`
  // must stay unchanged while they are in use.
  std::vector<const Json*> enabled;
  for (const auto& s : sources)
    if (s.is_object() && RepositorySourceRecord(s).enabled()) enabled.push_back(&s);
  auto source_enabled = [&](const std::string& id) {
    for (const Json* s : enabled)
      if (RepositorySourceRecord(*s).id() == id) return true;
    return false;
  };
  std::vector<const Json*> candidates;
  for (const auto& p : presets)
    if (p.is_object() && source_enabled(RepositoryPresetRecord(p).source_id())) candidates.push_back(&p);
  if (current_platform) {
    std::vector<const Json*> same;
    for (const Json* p : candidates)
      if (RepositoryPresetRecord(*p).platform() == *current_platform) same.push_back(p);
    // Narrowed over all sources together and before URIs are compared: one preset of the current
    // platform is enough to rule out those of other platforms, even where their URI would match.
    // With none, all candidates stay.
    if (!same.empty()) candidates = std::move(same);
  }
  for (const Json* s : enabled) {
    const auto base = configured_source_base_path(*s);
    if (!base) continue;
    const std::string id = RepositorySourceRecord(*s).id();
    for (const Json* p : candidates) {
      RepositoryPresetRecord preset(*p);
      // The cheap comparisons come first, and a URI is built only for presets that pass them.
      if (preset.source_id() != id || trim(preset.distribution()) != dist ||
          normalise_words(preset.components()) != comps)
        continue;
      const auto preset_uri = build_file_uri(*base, preset.relative_path());
      // Both sides go through normalize_uri, so differences of spelling it levels out do not
      // prevent a match. The first hit wins, in the order of `sources` and then of `presets`.
      if (preset_uri && normalize_uri(*preset_uri) == wanted_uri) return {s, p};
    }
  }
  return {};
}

}  // namespace qvt
