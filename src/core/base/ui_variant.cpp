/*
 * Resolves the environment setting step by step to a notebook record, caching nothing, so every
 * call reads the environment again.
 */
#include "core/base/ui_variant.h"

#include <algorithm>
#include <cstdlib>

#include "core/text/strings.h"

namespace qvt {

std::string ui_variant_setting() {
  const char* value = std::getenv("QVT_UI_VARIANT");
  return value ? value : "";
}

std::string requested_ui_variant() { return to_lower_ascii(trim(ui_variant_setting())); }

std::string get_current_ui_variant() {
  std::string v = requested_ui_variant();
  return VARIANT_UI_CONFIG.count(v) ? v : "full";
}

// at() finds its key: the name was either just checked against this table or is its "full" entry.
const VariantUiRecord& get_variant_ui_config() { return VARIANT_UI_CONFIG.at(get_current_ui_variant()); }

bool variant_has_tab(const std::string& tab_key) {
  const auto& tabs = get_variant_ui_config().tabs;
  return std::find(tabs.begin(), tabs.end(), tab_key) != tabs.end();
}

}  // namespace qvt
