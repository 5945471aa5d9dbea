// The functional group a package is shown under in the packages tab: from its
// apt section when that is one of the known plain sections, else from
// keywords in its name and description.
#pragma once

#include <cstddef>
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

// Every group a package can get, "Утилиты" (the fallback) first.
const std::vector<std::string_view>& package_group_names();
// The same choice as an index into package_group_names(), from a name and a
// description already lower-cased; allocates nothing (a list of tens of
// thousands of packages is grouped while it is read).
std::size_t package_group_index(std::string_view lower_name, std::string_view section,
                                std::string_view lower_description);

}  // namespace qvt
