// Unpacking an offline kit (and the Wine seed archive) member by member under
// one rule: only regular files and folders whose names are relative and hold
// no ".." component are written. Links (symbolic and hard), devices, fifos and
// every other member are skipped, so nothing is ever written outside the
// target folder. Every path component is opened below the target with
// openat(O_NOFOLLOW): a link already standing in the target is not followed
// either. Files get 0644, folders 0755; owners and special bits of the archive
// are never taken. The target should be a fresh folder (mkdtemp).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qvt {

struct KitExtractResult {
  bool ok = false;
  int files = 0;    // regular files written
  int skipped = 0;  // members refused by the rule
  std::string error;
};

// Reads the kit (plain or gzip, by its first bytes) into `target` (which must
// exist). `wanted`, when given, picks members by name (after the rule); a
// member it refuses is passed over without counting. A read or write failure
// ends the run with ok false; what was written stays for the caller to remove.
KitExtractResult extract_kit_members(const std::string& kit_path, const std::string& target,
                                     const std::function<bool(const std::string& name)>& wanted = {});

// The member name as it will be written (trailing "/" dropped), or nullopt when
// the rule refuses the name: empty, absolute, "." only, or with a ".." component.
std::optional<std::string> kit_member_relative_name(const std::string& name);

// A fresh private folder "<base>/<prefix>XXXXXX" (mkdtemp, 0700); empty with `error`.
std::string make_work_folder(const std::string& base, const std::string& prefix, std::string* error = nullptr);

}  // namespace qvt
