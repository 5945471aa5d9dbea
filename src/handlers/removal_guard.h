// Whether a folder may be removed by a handler.
#pragma once

#include <string>

namespace qvt {

// True only for a folder strictly inside `home` or strictly inside /tmp or
// /var/tmp, judged by the real path of its parent folder (links resolved), so a
// path that reaches outside through a link (a prefix's dosdevices/z: -> /) is
// refused. "~" stands for the real user's home; relative paths, the forbidden
// system roots and /opt (but /opt/wine-*) are refused.
bool _is_safe_to_remove_dir(const std::string& dir_path, const std::string& home);

}  // namespace qvt
