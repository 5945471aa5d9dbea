// The functional group a package is shown under in the packages tab: from its
// apt section when that is one of the known plain sections, else from
// keywords in its name and description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvt {

// The groups the group filters offer, "Все" first. "Наука" is not among them:
// only a section gives it, and such packages show under "Все" alone.
const std::vector<std::string>& package_group_filter_values();

// `section` may be empty. A section with a prefix ("contrib/utils") is not a
// known section and leaves the choice to the keywords.
std::string _get_package_group(std::string_view package_name, std::string_view section, std::string_view description);

}  // namespace qvt
