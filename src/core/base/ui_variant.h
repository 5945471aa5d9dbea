// The ui variant of the running build, as QVT_UI_VARIANT names it.
#pragma once

#include <string>

#include "core/base/variants.h"

namespace qvt {

// QVT_UI_VARIANT as set; "" when unset. The one place that reads it.
std::string ui_variant_setting();
// The setting trimmed and in lower case, the form of the variant tables' keys; "" when unset.
std::string requested_ui_variant();

// The ui variant of the running build (from QVT_UI_VARIANT); "full" when unset or unknown.
std::string get_current_ui_variant();

// The VariantUiRecord of get_current_ui_variant().
const VariantUiRecord& get_variant_ui_config();
// Whether the running ui variant's notebook holds the tab key.
bool variant_has_tab(const std::string& tab_key);

}  // namespace qvt
