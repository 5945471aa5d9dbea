// The offline OS update kit: where it lives, how it is named, its layout and
// its text manifest, shared by the kit builder, the repository deployment and
// the Wine packages archive.
//
// Kit file (<Kelmora>/Update/<get_universal_archive_name(build)>): a tar
// written WITHOUT compression although its name ends ".tar.gz"; readers take
// a file starting 1F 8B as gzip and anything else as plain. Member names are
// relative, never "/..." or "./...":
//   manifest.txt                          the manifest below
//   common/, common/pool/                 folders
//   common/pool/<file>.deb                packages for every kernel release
//   kernel-<release>/, kernel-<release>/pool/
//   kernel-<release>/pool/<file>.deb      kernel packages of that release, and
//                                         packages whose common copy has another size
// <release> is `uname -r` of the machine that added that pool. Member order is
// not fixed. A file name may stand in both pools; a deployment takes the
// kernel pool's copy.
//
// manifest.txt, every line ended by "\n":
//   kernels=<release>,<release>        (no blanks)
//   astra_version=<build>              (empty after "=" when unknown)
//   <empty line>
//   [DEBS]
//   <filename>|<package>|<version>|<arch>|<size>     one line per package file
//   [/DEBS]
// Only `kernels` (read by the deployment) and the `filename` of the [DEBS]
// lines (read by the Wine packages archive) are acted on; the rest informs.
// Readers skip blank lines and lines starting "#" anywhere; a missing
// "[/DEBS]" leaves the section open to the end.
//
// A kit is unpacked member by member (offline_kit_extract.h), never by the
// system tar.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvt {

// One [DEBS] line.
struct OfflineDebRecord {
  std::string filename;  // base name of the .deb in its pool
  std::string package;   // control fields Package, Version, Architecture
  std::string version;
  std::string arch;
  std::string size;      // file size in bytes, decimal; empty when unreadable
};

// The parsed manifest.
struct OfflineManifest {
  std::vector<std::string> kernels;              // empty when the line is absent
  std::map<std::string, std::string> values;     // every other key=value line (astra_version...)
  std::vector<OfflineDebRecord> debs;
  std::string value(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

// <Kelmora folder>/Update (not created). Throws when the start directory cannot be found.
std::string get_offline_update_dir();
// The catalog's `offline_update_archive_name_template` with every "{ASTRA_BUILD}"
// replaced by `build`; nullopt for a missing, blank or non-text template.
std::optional<std::string> get_universal_archive_name(const std::string& build);
// The trimmed `codename` of the build in `astra_build_catalog`; nullopt when absent or blank.
std::optional<std::string> _astra_version_to_codename(const std::string& build);
// The running kernel's release: `uname -r` (the program of
// ReleasePaths::kernel_release_program, 5 s), trimmed; empty when it fails.
std::string _get_current_kernel();

// gzip for a file starting 1F 8B, and for one that cannot be opened to look
// (opening it then fails); plain otherwise.
enum class OfflineReadMode { gzip, plain };
OfflineReadMode _offline_archive_read_mode(const std::string& kit_path);
// A name ending ".deb" whose base name starts with a kernel package prefix.
bool _is_kernel_package(const std::string& name_or_member);

// nullopt for empty text.
std::optional<OfflineManifest> _parse_manifest_content(const std::string& text);
// <folder>/manifest.txt; nullopt when missing or unreadable.
std::optional<OfflineManifest> _read_manifest(const std::string& folder);
// Creates the folder (0755) when missing and writes <folder>/manifest.txt;
// fields trimmed, records without a filename left out. Throws on a write failure.
void _write_manifest(const std::string& folder, const std::vector<std::string>& kernels, const std::string& build,
                     const std::vector<OfflineDebRecord>& records);
std::string manifest_text(const std::vector<std::string>& kernels, const std::string& build,
                          const std::vector<OfflineDebRecord>& records);

// The regular ".deb" files directly in `pool`, by name, each with its size and
// the three control fields of one `dpkg-deb -f` run (empty when it failed).
std::vector<OfflineDebRecord> _iter_deb_records_from_dir(const std::string& pool);
// common/pool, then kernel-<release>/pool for each release; a name listed once.
std::vector<OfflineDebRecord> _collect_manifest_debs(const std::string& kit_folder,
                                                     const std::vector<std::string>& kernels);

using DebSizes = std::map<std::string, std::uint64_t>;
// Regular ".deb" files directly in `folder`: name -> size; missing folder: empty.
DebSizes _list_pool_deb_name_size(const std::string& folder);
// The kit's pools from its member headers alone, no extraction: (common, kernel-<release>).
// Any error gives two empty maps.
std::pair<DebSizes, DebSizes> _list_archive_pool_deb_name_size(const std::string& kit_path,
                                                               const std::string& release);

// The member "manifest.txt" of a kit.
struct KitManifestRead {
  enum class State { ok, no_member, unreadable } state = State::unreadable;
  std::string text;   // a member that is no regular file reads as empty
  bool regular = true;  // false: the member is a folder, a link or another non-file
  std::string error;  // for unreadable
};
KitManifestRead read_kit_manifest_member(const std::string& kit_path);

// Packs a kit's working folder into an uncompressed tar at `out_path`:
// "manifest.txt" when it is a regular file, then every folder named "common"
// or "kernel-*" with its folders and regular files (links and anything else
// left out), each under its own relative name; files 0644, folders 0755. The
// file is synced before this returns. An error text, or nullopt on success;
// a partly written file is left for the caller.
std::optional<std::string> pack_offline_kit(const std::string& work_folder, const std::string& out_path);

}  // namespace qvt
