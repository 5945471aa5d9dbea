/*
 * Loads the component catalog and turns it into the tables the program reads. load_catalog()
 * settles only the outer shape; build_catalog_tables() then checks entries, fills in the build and
 * joins components to their archives. It works on a local set that replaces the shared one in a
 * single move at the end. Lookups return pointers into the shared set, so a record pointer or view
 * must not be kept across a rebuild. The remaining functions read fields on demand and supply
 * defaults for absent or unusable values.
 */
#include "core/config/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/base/constants.h"
#include "core/config/astra_build.h"
#include "core/config/catalog_file.h"
#include "core/config/config.h"
#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// The explicit object() and array() matter because a default Json is null: readers that come
// before the first build find empty containers.
struct CatalogTables {
  Json components = Json::object();
  Json archives_by_id = Json::object();
  Json archives = Json::array();
  Json global = Json::object();
};

CatalogTables& tables() {
  // A function-local static is constructed on first use, so the order of static initialisation
  // across source files does not matter.
  static CatalogTables t;
  return t;
}

Json empty_catalog() {
  Json c = Json::object();
  c["components"] = Json::array();
  c["archives"] = Json::array();
  return c;
}

}  // namespace

const Json& components_config() { return tables().components; }
const Json& archives_by_id() { return tables().archives_by_id; }
const Json& catalog_archives() { return tables().archives; }
const Json& catalog_global_config() { return tables().global; }

const Json* find_component(const std::string& id) { return json_field(tables().components, id); }
const Json* find_archive(const std::string& id) { return json_field(tables().archives_by_id, id); }

Json load_catalog(const std::filesystem::path& file) {
  std::optional<Json> data = read_json_object_file(file, "каталога");
  // The fallback has both lists, so callers handle a failed read like an empty catalog.
  if (!data) return empty_catalog();
  Json catalog = std::move(*data);
  // A missing key is filled in silently, while a wrong type is also logged. The entries inside the
  // lists are checked later, in build_catalog_tables().
  for (const char* key : {"components", "archives"}) {
    auto it = catalog.find(key);
    if (it == catalog.end()) {
      catalog[key] = Json::array();
    } else if (!it->is_array()) {
      log_warning(std::string("[WARNING] Каталог ") + file.string() + ": ключ '" + key +
                  "' не является списком, используется пустой список");
      *it = Json::array();
    }
  }
  return catalog;
}

Json load_catalog() { return load_catalog(find_catalog_dir() / CATALOG_FILE_NAME); }

Json remote_source_from_archive(const Json& archive) {
  Json rs = Json::object();
  rs["folder_path"] = json_text(archive, "folder_path");
  rs["file_name"] = json_text(archive, "file_name");
  rs["local_path"] = json_text(archive, "local_path");
  const Json* ugs = json_field(archive, "use_global_sources");
  // A null counts as missing and gives true; other values are copied as they are, whatever their
  // type. sha256 below follows the same rule with an empty text.
  rs["use_global_sources"] = ugs && !ugs->is_null() ? *ugs : Json(true);
  rs["custom_sources"] = json_list(archive, "custom_sources");
  const Json* sha = json_field(archive, "sha256");
  rs["sha256"] = sha && !sha->is_null() ? *sha : Json("");
  rs["download_to_local"] = true;
  return rs;
}

// The order of the steps matters: the global keys come first because they decide whether the build
// is supported, and archives come before components because components copy data from them.
void build_catalog_tables(const Json& catalog, const std::optional<std::string>& build) {
  // Filled locally, so an exception that escapes leaves the current tables as they were.
  CatalogTables t;
  if (catalog.is_object()) {
    for (const auto& [key, value] : catalog.items())
      if (key != "components" && key != "archives") t.global[key] = value;
  }
  // The build is "supported" only when the catalog lists it.
  std::optional<std::string> supported;
  // The lookup uses t.global because get_astra_build() would ask tables(), which still holds the
  // previous catalog. With keys "1-7" and "1-8", a build of "1-6" leaves `supported` empty and the
  // tokens stay in place.
  if (build) {
    const Json& builds = json_object(t.global, "astra_build_catalog");
    if (builds.contains(*build)) supported = build;
  }
  try {
    deep_apply_astra_build(t.global, supported);
  } catch (const std::exception& e) {
    log_warning(std::string("[WARNING] Каталог: ошибка подстановки {ASTRA_BUILD} в глобальных настройках: ") + e.what());
  }

  for (const auto& entry : json_list(catalog, "archives")) {
    if (!entry.is_object()) {
      log_warning("[WARNING] Каталог: запись архива не является объектом, пропущена");
      continue;
    }
    Json archive = entry;
    try {
      deep_apply_astra_build(archive, supported);
    } catch (const std::exception& e) {
      // Goes back to the raw entry, since the exception may have left some texts rendered and
      // others not. The archive is kept, not dropped.
      archive = entry;
      log_warning(std::string("[WARNING] Каталог: ошибка подстановки {ASTRA_BUILD} в архиве: ") + e.what());
    }
    t.archives.push_back(std::move(archive));
  }
  // Runs on the rendered copies, so the key is the id after substitution. An archive without an id
  // stays in the list but cannot be looked up.
  for (const auto& archive : t.archives) {
    std::string id = json_text(archive, "id");
    if (!id.empty()) t.archives_by_id[id] = archive;  // a repeated id: the later one wins
  }

  for (const auto& entry : json_list(catalog, "components")) {
    if (!entry.is_object()) {
      log_warning("[WARNING] Каталог: запись компонента не является объектом, пропущена");
      continue;
    }
    const Json* idv = json_field(entry, "id");
    if (!idv || idv->is_null()) {
      log_warning("[WARNING] Каталог: компонент без id пропущен");
      continue;
    }
    // An id is not converted: the number 5 is rejected just like an empty text, and dump() shows
    // the value in the log.
    if (!idv->is_string() || idv->get<std::string>().empty()) {
      log_warning("[WARNING] Каталог: компонент с некорректным id пропущен: " + idv->dump());
      continue;
    }
    std::string id = idv->get<std::string>();
    Json record = entry;
    record.erase("id");
    std::string archive_id = json_text(record, "archive_id");
    // A known archive replaces a `remote_source` the component brought itself; with an unknown
    // archive id the component's own one stays.
    if (!archive_id.empty()) {
      if (const Json* archive = json_field(t.archives_by_id, archive_id))
        record["remote_source"] = remote_source_from_archive(*archive);
    }
    // Copied after the id is removed and the archive joined, so falling back to it undoes only the
    // substitution.
    Json unrendered = record;
    try {
      deep_apply_astra_build(record, supported);
    } catch (const std::exception& e) {
      record = std::move(unrendered);
      log_warning("[WARNING] Каталог: ошибка подстановки {ASTRA_BUILD} в компоненте " + id + ": " + e.what());
    }
    // ordered_json keeps the first position of a repeated key and takes the new value.
    t.components[id] = std::move(record);
  }
  tables() = std::move(t);
}

int RemoteSourceRecord::retry_max_attempts() const {
  return static_cast<int>(json_int(json_object(*json_, "retry"), "max_attempts", 1));
}

int RemoteSourceRecord::retry_delay_seconds() const {
  return static_cast<int>(json_int(json_object(*json_, "retry"), "delay_seconds", 5));
}

std::optional<std::vector<std::string>> RemoteSourceRecord::sources() const {
  // An empty list is not the same as an absent key: `[]` gives an empty vector, not nullopt.
  if (!json_field(*json_, "sources")) return std::nullopt;
  return json_text_list(*json_, "sources");
}

std::vector<std::string> ComponentRecord::install_args() const {
  // Only an absent key gives "/S"; an explicit empty list means no arguments.
  if (!has("install_args")) return {"/S"};
  return texts("install_args");
}

std::optional<std::string> ComponentRecord::given_source_priority() const {
  const Json* value = json_field(*json_, "source_priority");
  // Unlike source_priority(), which answers "archive", this lets the caller see that no text was
  // given.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

long long ComponentRecord::min_size() const { return integer("min_size", DXVK_MIN_SIZE); }

bool ComponentRecord::remote_source_is_object() const {
  const Json* value = json_field(*json_, "remote_source");
  // True for `{}`, where has_remote_source() is false.
  return value && value->is_object();
}

bool ComponentRecord::requires_repos_truthy() const {
  const Json* value = json_field(*json_, "requires_repos");
  // The default covers only an absent key; a key that is present, null included, is judged by its
  // truth value.
  return value ? json_truthy(*value) : true;
}

bool ComponentRecord::skip_system_checks_truthy() const {
  const Json* value = json_field(*json_, "skip_system_checks");
  return value ? json_truthy(*value) : false;
}

std::vector<std::string> ArchiveRecord::implicit_dependency_archive_ids() const {
  std::vector<std::string> out;
  for (auto& id : json_text_list(*json_, "implicit_dependency_archive_ids"))
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  return out;
}

std::optional<BuildCatalogEntry> find_build_catalog_entry(const std::string& build) {
  const Json* entry = json_field(json_object(catalog_global_config(), "astra_build_catalog"), build);
  if (!entry) return std::nullopt;
  return BuildCatalogEntry{json_text(*entry, "codename")};
}

int AvailabilityIntervals::ttl_sec(const std::string& source_type) const {
  // A configured value that is no positive number must not make a result live
  // forever or never: it gives the short life for every type.
  if (const Json* v = json_field(ttl, source_type); v && !v->is_null()) {
    std::optional<double> seconds;
    if (v->is_number()) {
      seconds = v->get<double>();
    } else if (v->is_string()) {
      const std::string text = trim(v->get<std::string>());
      char* end = nullptr;
      const double parsed = text.empty() ? 0 : std::strtod(text.c_str(), &end);
      // The number must fill the whole trimmed text: "120" is taken, while "120s" stops at the
      // "s", leaves `seconds` unset and ends at 300.
      if (!text.empty() && end && *end == '\0') seconds = parsed;
    }
    // The upper bound keeps the cast within int, and NaN fails the first comparison. 120.9 gives
    // 120, while 0.5 gives 300.
    if (seconds && *seconds >= 1 && *seconds < 1e9) return static_cast<int>(*seconds);
    return 300;
  }
  static const char* const kShort[] = {"smb", "ftp", "http", "https"};
  for (const char* t : kShort)
    if (source_type == t) return 300;
  return 900;
}

AvailabilityIntervals availability_intervals() { return availability_intervals(catalog_global_config()); }

AvailabilityIntervals availability_intervals(const Json& catalog_global) {
  AvailabilityIntervals out;
  const Json& ai = json_object(catalog_global, "availability_intervals");
  // Accepts numbers only, so a text such as "30" gives the default, although ttl_sec() would parse
  // it.
  auto positive = [&](const char* key, int def) {
    const Json* v = json_field(ai, key);
    if (!v || !v->is_number()) return def;
    // Cut to whole seconds first: a fraction below one is no period at all.
    const double d = v->get<double>();
    // Written as a negation so that NaN is refused too. 7.9 gives 7; 0.5 or more than 365 days
    // gives the default.
    if (!(d >= 1) || d > 86400.0 * 365) return def;
    return static_cast<int>(d);
  };
  out.local_refresh_sec = positive("local_refresh_sec", 5);
  out.sources_refresh_sec = positive("sources_refresh_sec", 30);
  out.remote_wave_sec = positive("remote_wave_sec", 120);
  // Copied unchecked, because ttl_sec() judges each value when asked. The copy also keeps the
  // result independent of the table.
  out.ttl = json_object(ai, "ttl_sec");
  return out;
}

std::string catalog_role(const std::string& role) {
  // Looks the role up in the current tables on each call, so a rebuild shows at once.
  return json_text(json_object(catalog_global_config(), "roles"), role);
}

std::string offline_update_archive_name_template() {
  return json_text(catalog_global_config(), "offline_update_archive_name_template");
}

std::vector<std::string> offline_archive_mandatory_packages() {
  return json_text_list(catalog_global_config(), "offline_archive_mandatory_packages");
}

}  // namespace qvt
