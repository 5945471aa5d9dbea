// Catalog roles: which archive plays a named part (the offline OS update kit).
#pragma once

#include <optional>
#include <string>

namespace qvt {

// The trimmed archive id the catalog's `roles` object gives `role_key`, or
// `def` when it gives none (a missing key, a non-text or blank value).
std::optional<std::string> get_role_archive_id(const std::string& role_key,
                                               const std::optional<std::string>& def = std::nullopt);

// The offline OS update kit's archive id.
std::string get_offline_system_update_archive_id(const std::string& def = "offline_system_update");

}  // namespace qvt
