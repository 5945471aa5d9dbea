// The component catalog (bundle.dat) and the tables built from it.
//
// Accessor style: every table is reached through a function named like the
// table in lower case, returning a const reference to the process-wide table:
//
//   components_config()      COMPONENTS_CONFIG      object: component id -> ComponentRecord JSON
//   archives_by_id()         ARCHIVES_BY_ID         object: archive id -> ArchiveRecord JSON
//   catalog_archives()       CATALOG_ARCHIVES       list of ArchiveRecord JSON, file order
//   catalog_global_config()  CATALOG_GLOBAL_CONFIG  object: every other top-level key
//
// The tables are filled by load_configuration() (core/config/config.h) before any other
// thread starts and are read-only afterwards, so they are read without a lock.
// Objects keep catalog order. Component values carry no `id` key (the key is the
// id). Every text has had "{ASTRA_BUILD}" filled in when the build is supported.
//
// Typed reads with the catalog defaults: wrap a record in ComponentRecord /
// ArchiveRecord (cheap views; they must not outlive the table), or use the
// json_* helpers of core/base/catalog_json.h for fields without a method here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

const Json& components_config();
const Json& archives_by_id();
const Json& catalog_archives();
const Json& catalog_global_config();

// The record of one component or archive; nullptr when the id is unknown.
const Json* find_component(const std::string& id);
const Json* find_archive(const std::string& id);

// Reads a catalog file: all its keys, with `components` and `archives` as lists
// (a missing or non-list value becomes an empty list). Never fails: a missing or
// unreadable file, invalid JSON or UTF-8, or a top level that is not an object
// gives {"components": [], "archives": []} and a log line.
Json load_catalog(const std::filesystem::path& file);
// The same for bundle.dat in the program's catalog folder (core/config/config.h).
Json load_catalog();

// Builds the four tables from a loaded catalog object, rendering "{ASTRA_BUILD}"
// with `build` (nullopt leaves the tokens in place). Replaces the current tables.
// Called by load_configuration(); tests may call it directly.
void build_catalog_tables(const Json& catalog, const std::optional<std::string>& build);

// Role keys of the catalog's `roles` object.
inline constexpr const char* ROLE_OFFLINE_SYSTEM_UPDATE_ARCHIVE = "offline_system_update_archive_id";

// RemoteSourceRecord built for a component from its archive (the fields of an
// archive-derived `remote_source`).
Json remote_source_from_archive(const Json& archive);

// View of a RemoteSourceRecord.
class RemoteSourceRecord {
 public:
  explicit RemoteSourceRecord(const Json& json) : json_(&json) {}
  const Json& json() const { return *json_; }
  std::string folder_path() const { return json_text(*json_, "folder_path"); }
  std::string file_name() const { return json_text(*json_, "file_name"); }
  std::string local_path() const { return json_text(*json_, "local_path"); }
  bool use_global_sources() const { return json_flag(*json_, "use_global_sources", true); }
  const Json& custom_sources() const { return json_list(*json_, "custom_sources"); }  // SourceRecord list
  std::string sha256() const { return json_text(*json_, "sha256"); }
  std::string md5() const { return json_text(*json_, "md5"); }
  int retry_max_attempts() const;    // retry.max_attempts, default 1
  int retry_delay_seconds() const;   // retry.delay_seconds, default 5
  // The `sources` id list; nullopt when the key is absent (every global source is used).
  std::optional<std::vector<std::string>> sources() const;

 private:
  const Json* json_;
};

// View of a ComponentRecord (a value of components_config()).
class ComponentRecord {
 public:
  explicit ComponentRecord(const Json& json) : json_(&json) {}
  const Json& json() const { return *json_; }

  // Generic reads with an explicit default.
  bool has(const char* key) const { return json_field(*json_, key) != nullptr; }
  std::string text(const char* key, const char* def = "") const { return json_text(*json_, key, def); }
  bool flag(const char* key, bool def) const { return json_flag(*json_, key, def); }
  long long integer(const char* key, long long def) const { return json_int(*json_, key, def); }
  std::vector<std::string> texts(const char* key) const { return json_text_list(*json_, key); }

  // Identity, listing and order.
  std::string name(const std::string& id) const { return json_text(*json_, "name", id); }  // default: the id
  std::string description() const { return text("description"); }
  std::string category() const { return text("category"); }
  bool enabled() const { return flag("enabled", true); }
  bool visible_in_gui() const { return flag("visible_in_gui", true); }
  bool gui_selectable() const { return flag("gui_selectable", false); }
  bool section_header() const { return flag("section_header", false); }
  bool include_in_global_toggle() const { return flag("include_in_global_toggle", true); }
  long long sort_order() const { return integer("sort_order", 999); }
  bool is_template() const { return flag("template", false); }
  std::vector<std::string> dependencies() const { return texts("dependencies"); }
  std::string platform() const { return text("platform"); }  // empty: any build
  bool requires_repos() const { return flag("requires_repos", true); }
  bool skip_system_checks() const { return flag("skip_system_checks", false); }

  // Installed-state test.
  std::string check_method() const { return text("check_method", "simple"); }
  std::vector<std::string> check_paths() const { return texts("check_paths"); }
  const Json* check_value() const { return json_field(*json_, "check_value"); }
  std::string path() const { return text("path"); }
  std::string wineprefix_path() const { return text("wineprefix_path"); }
  std::string default_wineprefix_path() const { return text("default_wineprefix_path"); }

  // Files, archives and downloads.
  std::string archive_id() const { return text("archive_id"); }
  bool has_remote_source() const { return json_object(*json_, "remote_source").size() > 0; }
  RemoteSourceRecord remote_source() const { return RemoteSourceRecord(json_object(*json_, "remote_source")); }
  std::string source_priority() const { return text("source_priority", "archive"); }
  bool source_fallback() const { return flag("source_fallback", true); }

  // Wine packages.
  std::string package_install_method() const { return text("package_install_method", "apt"); }
  std::string package_name() const { return text("package_name"); }
  std::string wine_source() const { return text("wine_source", "kelmora"); }
  std::string wine_gecko_dir() const { return text("wine_gecko_dir", "wine-gecko"); }

  // Applications, commands and packages.
  std::string install_method() const { return text("install_method"); }
  std::string uninstall_method() const { return text("uninstall_method"); }
  std::vector<std::string> install_args() const;  // default: the one argument "/S"
  std::vector<std::string> processes_to_stop() const { return texts("processes_to_stop"); }
  std::vector<std::string> uninstall_paths() const { return texts("uninstall_paths"); }
  std::string command_name() const { return text("command_name"); }

  // Read by the Wine handlers.
  // The download address and package file where the record gives them as one text.
  std::string download_url_text(const std::string& variant = "") const {
    const Json* v = variant_field("download_url", variant);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  std::string package_file_text() const { return text("package_file"); }
  std::string copy_method() const { return text("copy_method"); }
  std::string extract_subpath() const { return text("extract_subpath"); }
  // source_priority only where the record gives it as a text.
  std::optional<std::string> given_source_priority() const;
  const Json* install_args_value() const { return json_field(*json_, "install_args"); }  // as given
  const Json& uninstall_path_list() const { return json_list(*json_, "uninstall_paths"); }  // as given
  std::string winetricks_verb(const std::string& id) const { return json_text(*json_, "command_name", id); }
  std::string dpkg_install_mode() const { return text("dpkg_install_mode", "single_deb"); }
  std::vector<std::string> dpkg_preinstall_packages() const { return texts("dpkg_preinstall_packages"); }
  const Json* dpkg_preinstall_deb_search_paths_value() const {  // as given
    return json_field(*json_, "dpkg_preinstall_deb_search_paths");
  }
  const Json& dpkg_preinstall_deb_search_paths() const { return json_list(*json_, "dpkg_preinstall_deb_search_paths"); }
  const Json* dpkg_deb_source_paths() const { return json_field(*json_, "dpkg_deb_source_paths"); }  // as given
  std::vector<std::string> dpkg_exclude_packages() const { return texts("dpkg_exclude_packages"); }
  std::vector<std::string> uninstall_dirs() const { return texts("uninstall_dirs"); }
  std::vector<std::string> uninstall_cleanup_paths() const { return texts("uninstall_cleanup_paths"); }
  std::string template_output_dir() const { return text("template_output_dir"); }
  std::string wineprefixes_output_dir() const { return text("wineprefixes_output_dir"); }
  std::string default_template_output_dir() const { return text("default_template_output_dir", "WinePrefixes"); }
  std::string operation_type() const { return text("operation_type"); }
  std::string operation_mode() const { return text("operation_mode", "disable"); }
  std::string dll_directory() const { return text("dll_directory", "system32"); }
  std::vector<std::string> dll_list() const { return texts("dll_list"); }
  std::string disabled_suffix() const { return text("disabled_suffix", ".dxvk_disabled"); }
  long long min_size() const;  // default: DXVK_MIN_SIZE
  std::string backup_dir(const std::string& id) const { return json_text(*json_, "backup_dir", id + "_backup"); }

  // Read by the handlers and the component utilities.
  const Json* uninstall_packages() const { return json_field(*json_, "uninstall_packages"); }
  std::string winetricks_dir() const { return text("winetricks_dir", "Winetricks"); }
  std::string winetricks_archive_name(const char* def = "") const { return text("winetricks_archive_name", def); }
  std::string archive_name() const { return text("archive_name"); }
  std::string archive_group() const { return text("archive_group"); }
  std::string source_dir() const { return text("source_dir"); }
  const Json& dpkg_archive_prepare() const { return json_object(*json_, "dpkg_archive_prepare"); }
  // dpkg_archive_prepare.enabled (default false) and .targets as given; read by the dpkg archive preparation.
  bool dpkg_archive_prepare_enabled() const { return json_flag(dpkg_archive_prepare(), "enabled", false); }
  const Json* dpkg_archive_prepare_targets() const { return json_field(dpkg_archive_prepare(), "targets"); }
  // Download fields; a variant ("x86", "64"...) reads "<field>_<variant>".
  const Json* package_file() const { return json_field(*json_, "package_file"); }
  const Json* download_url(const std::string& variant = "") const { return variant_field("download_url", variant); }
  std::string download_filename(const std::string& variant = "") const {
    const Json* v = variant_field("download_filename", variant);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  std::string download_sha256(const std::string& variant = "") const {
    const Json* v = variant_field("download_sha256", variant);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  std::vector<std::string> download_filenames() const { return texts("download_filenames"); }
  std::string download_path() const { return text("download_path"); }
  std::string download_folder() const { return text("download_folder"); }
  std::string installer_file() const { return text("installer_file"); }
  // Desktop shortcuts.
  const Json* shortcut_variants() const { return json_field(*json_, "shortcut_variants"); }
  std::string shortcut_name() const { return text("shortcut_name"); }
  std::string shortcut_type() const { return text("shortcut_type"); }
  std::string desktop_entry_type() const { return text("desktop_entry_type"); }
  std::string url() const { return text("url"); }
  std::string folder_path() const { return text("folder_path"); }
  std::string script_path() const { return text("script_path"); }
  std::string executable_path() const { return text("executable_path"); }
  std::string executable_args() const { return text("executable_args"); }
  std::string command() const { return text("command"); }
  std::string working_dir() const { return text("working_dir"); }
  std::string comment() const { return text("comment"); }
  std::string categories() const { return text("categories"); }
  bool terminal() const { return flag("terminal", false); }
  std::string icon() const { return text("icon"); }
  std::string icon_bundled() const { return text("icon_bundled"); }
  std::string icon_path() const { return text("icon_path"); }

  // Read by the Programs tab.
  std::string library_path() const { return text("library_path"); }
  // The first `check_paths` entry when it is a text; nothing otherwise.
  std::optional<std::string> first_check_path() const {
    const Json& paths = json_list(*json_, "check_paths");
    if (paths.empty() || !paths[0].is_string()) return std::nullopt;
    return paths[0].get<std::string>();
  }
  std::string full_prefix_archive_id() const { return text("full_prefix_archive_id"); }
  bool local_archive_prepare_enabled() const { return flag("local_archive_prepare_enabled", false); }
  bool has_local_archive_include_paths() const { return !json_list(*json_, "local_archive_include_paths").empty(); }
  std::vector<std::string> local_archive_include_paths() const { return texts("local_archive_include_paths"); }
  std::vector<std::string> local_archive_exclude_paths() const { return texts("local_archive_exclude_paths"); }

  // Read by the installer.
  std::string given_wine_source() const { return text("wine_source"); }  // empty when not given
  bool remote_source_is_object() const;  // an empty object too
  // These two by truth value (0, "" and null are false), as the installer has
  // always read them; the boolean-only reads are above.
  bool requires_repos_truthy() const;      // default true
  bool skip_system_checks_truthy() const;  // default false

  // Read by the system tab.
  // The installed-state test's expected value as text; "N/A" when unset.
  std::string check_value_text() const { return text("check_value", "N/A"); }

  // Read by the application instances (managers/wine_application_instances):
  // a prefix's path and a template's fields, copied into the instance as given.
  const Json* wineprefix_path_value() const { return json_field(*json_, "wineprefix_path"); }
  const Json* name_value() const { return json_field(*json_, "name"); }
  const Json* default_path_value() const { return json_field(*json_, "default_path"); }
  const Json* install_method_value() const { return json_field(*json_, "install_method"); }
  const Json* uninstall_method_value() const { return json_field(*json_, "uninstall_method"); }
  const Json* default_uninstall_paths_value() const { return json_field(*json_, "default_uninstall_paths"); }
  const Json* download_filename_value() const { return json_field(*json_, "download_filename"); }
  const Json* download_sha256_value() const { return json_field(*json_, "download_sha256"); }

 private:
  const Json* variant_field(const char* field, const std::string& variant) const {
    return variant.empty() ? json_field(*json_, field) : json_field(*json_, field + ("_" + variant));
  }

  const Json* json_;
};

// View of one entry of a component's "shortcut_variants".
class ShortcutVariantRecord {
 public:
  explicit ShortcutVariantRecord(const Json& json) : json_(&json) {}
  std::string text(const char* key) const { return json_text(*json_, key); }
  std::string binary_name() const { return text("binary_name"); }
  // default: "<binary_name>.desktop"
  std::string desktop_file_name() const { return json_text(*json_, "desktop_file_name", binary_name() + ".desktop"); }
  bool terminal() const { return json_flag(*json_, "terminal", false); }

 private:
  const Json* json_;
};

// View of an ArchiveRecord (an element of catalog_archives()).
class ArchiveRecord {
 public:
  explicit ArchiveRecord(const Json& json) : json_(&json) {}
  const Json& json() const { return *json_; }
  std::string id() const { return json_text(*json_, "id"); }
  std::string display_name() const { return json_text(*json_, "display_name", id()); }
  std::string folder_path() const { return json_text(*json_, "folder_path"); }
  std::string file_name() const { return json_text(*json_, "file_name"); }
  std::string local_path() const { return json_text(*json_, "local_path"); }
  std::string local_base() const { return json_text(*json_, "local_base", "kelmora"); }
  bool use_global_sources() const { return json_flag(*json_, "use_global_sources", true); }
  const Json& custom_sources() const { return json_list(*json_, "custom_sources"); }
  std::string sha256() const { return json_text(*json_, "sha256"); }
  bool enabled() const { return json_flag(*json_, "enabled", true); }
  bool visible_in_gui() const { return json_flag(*json_, "visible_in_gui", true); }
  bool always_visible() const { return json_flag(*json_, "always_visible", false); }
  bool include_in_global_toggle() const { return json_flag(*json_, "include_in_global_toggle", false); }
  std::string ui_section() const { return json_text(*json_, "ui_section", "Автономные пакеты"); }
  long long ui_section_sort_priority() const { return json_int(*json_, "ui_section_sort_priority", 1000); }
  long long sort_priority() const { return json_int(*json_, "sort_priority", 1000); }
  std::vector<std::string> implicit_dependency_archive_ids() const;  // list order, repeats dropped
  bool include_in_monolith() const { return json_flag(*json_, "include_in_monolith", true); }
  std::string monolith_role() const { return json_text(*json_, "monolith_role"); }
  std::string local_prepare_kind() const { return json_text(*json_, "local_prepare_kind"); }
  std::string local_prepare_input() const { return json_text(*json_, "local_prepare_input", local_path()); }
  std::string local_prepare_output() const {
    return json_text(*json_, "local_prepare_output", "Wine/wine_packages_with_deps.tar.gz");
  }

  // Fields as given, empty when unset (no fallback to another field): read by the
  // kit builds, the archive create button, the uninstall flow, the archive paths and the Programs tree.
  std::string given_display_name() const { return json_text(*json_, "display_name"); }
  std::string given_ui_section() const { return json_text(*json_, "ui_section"); }
  std::string given_local_prepare_input() const { return json_text(*json_, "local_prepare_input"); }
  std::string given_local_prepare_output() const { return json_text(*json_, "local_prepare_output"); }
  // sort_priority as given (a number, a text or a flag), for the archive paths' own parse.
  const Json* sort_priority_value() const { return json_field(*json_, "sort_priority"); }

 private:
  const Json* json_;
};

// Global keys.
// `astra_build_catalog`: build ("1-7", "1-8") -> BuildCatalogEntry {codename}.
struct BuildCatalogEntry {
  std::string codename;
};
std::optional<BuildCatalogEntry> find_build_catalog_entry(const std::string& build);

struct AvailabilityIntervals {
  int local_refresh_sec = 5;
  int sources_refresh_sec = 30;
  int remote_wave_sec = 120;
  // Life of a remote availability result for a source type (lower case; ""
  // for a negative result): a configured value cut to whole seconds, 300 when
  // it is 0 or less or no number; unconfigured 300 for smb, ftp, http and
  // https and 900 for any other type.
  int ttl_sec(const std::string& source_type) const;
  Json ttl;  // the catalog's ttl_sec object as given
};
// `availability_intervals` with a default for every missing, non-numeric or non-positive value.
AvailabilityIntervals availability_intervals();
// The same from a given set of global keys.
AvailabilityIntervals availability_intervals(const Json& catalog_global);

// Archive id of a role in `roles`; empty when not given.
std::string catalog_role(const std::string& role);

// Read by the offline kit and its collection.
// `offline_update_archive_name_template`; empty when not given or not a text.
std::string offline_update_archive_name_template();
// The texts of `offline_archive_mandatory_packages` in list order; empty when not a list.
std::vector<std::string> offline_archive_mandatory_packages();

}  // namespace qvt
