/*
 * Finds the archive id that the catalog assigns to a role, and falls back to the caller's default
 * when the value is blank or the lookup throws.
 */
#include "utils/kits/archive_roles.h"

#include "core/config/catalog.h"
#include "core/text/strings.h"

namespace qvt {

std::optional<std::string> get_role_archive_id(const std::string& role_key, const std::optional<std::string>& def) {
  try {
    std::string text = trim(catalog_role(role_key));
    if (text.empty()) return def;
    return text;
  } catch (...) {
    return def;
  }
}

std::string get_offline_system_update_archive_id(const std::string& def) {
  return get_role_archive_id(ROLE_OFFLINE_SYSTEM_UPDATE_ARCHIVE, def).value_or(def);
}

}  // namespace qvt
