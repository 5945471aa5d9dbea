// The catalog's repository sources (SMB shares or local folders) and their
// presets (ready-made repository lines per Astra build): a source's base
// folder, a preset's file:// URI, the presets a source offers, and which
// source and preset a line of the APT lists came from.
#pragma once

#include <optional>
#include <string>

#include "core/base/catalog_json.h"
#include "repos/apt_sources_list.h"

namespace qvt {

// The fallback of get_presets_for_source: the SMB source the presets usually lie in.
inline constexpr const char* DEFAULT_PRESET_FALLBACK_SOURCE_ID = "smb_astra";

// A source that can be used now: a local one's `params.path` (not tested);
// an SMB one's mount point joined with `params.path`, only while the mount
// point is mounted (judged from `proc_mounts`). Disabled sources and other
// types have none.
std::optional<std::string> get_source_base_path(const Json& source, const std::string& proc_mounts = "/proc/mounts");
// The same from the record alone, without looking at the file system.
std::optional<std::string> configured_source_base_path(const Json& source);

// "file://" + the joined, normalised path; nullopt for an empty base.
std::optional<std::string> build_file_uri(const std::string& base_path, const std::string& relative_path);

// The presets of `source_id` in catalog order; without any, those of the
// fallback source; then narrowed to `current_platform` when any matches it.
// A JSON list.
Json get_presets_for_source(const std::string& source_id, const Json& presets,
                            const std::optional<std::string>& current_platform = std::nullopt,
                            const std::optional<std::string>& fallback_source_id = DEFAULT_PRESET_FALLBACK_SOURCE_ID);

// The enabled source and its preset whose configured URI, distribution and
// components equal the entry's (file:// entries only); nulls when none.
struct CatalogSourceMatch {
  const Json* source = nullptr;  // points into `sources`
  const Json* preset = nullptr;  // points into `presets`
  bool found() const { return source != nullptr; }
};
CatalogSourceMatch resolve_catalog_source_and_preset_for_entry(
    const RepoEntry& entry, const Json& presets, const Json& sources,
    const std::optional<std::string>& current_platform = std::nullopt);

}  // namespace qvt
