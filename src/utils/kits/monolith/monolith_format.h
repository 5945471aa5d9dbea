// The Dunvale kit (the monolith kit): one gzip tar in the pax format holding,
// in this order, the manifest, the program's executables ("Astra/<name>") and
// the catalog archives ("Astra/Kelmora/<local_path>"); regular files only.
// The manifest is {"entries": [{"archive_id", "member_path", "size_bytes"}...]}
// in member order; an archive is in the kit only when it has an entry.
#pragma once

#include <array>

namespace qvt {

// The Kelmora folder's name inside the kit ("Astra/Kelmora/...").
inline constexpr const char* KELMORA_SUBDIR_NAME = "Kelmora";
// The program's executables the kit carries, in member order, each as "Astra/<name>".
inline constexpr std::array<const char*, 3> REQUIRED_BINARIES = {"QVT-Morvane", "QVT-Morvane-Auto",
                                                                 "QVT-Morvane-Min"};
// The kit's own catalog archive id; never looked up in the kit itself.
inline constexpr const char* MONOLITH_ARCHIVE_ID = "dunvale";
inline constexpr const char* MONOLITH_MANIFEST_FILENAME = ".dunvale_manifest.json";
// Always the kit's first member.
inline constexpr const char* MONOLITH_MANIFEST_MEMBER_PATH = "Astra/Kelmora/Dunvale/.dunvale_manifest.json";
// The manifest id of an executable; no catalog id equals it.
inline constexpr const char* MONOLITH_MANIFEST_BINARY_ID = "__binary__";
// Unfinished member file beside its destination. Not the plain "<dest>.part"
// that downloads resume from: a half-extracted member must never be spliced
// into a download.
inline constexpr const char* MONOLITH_PART_SUFFIX = ".kit.part";

}  // namespace qvt
