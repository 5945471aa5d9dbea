// One rule for "does this path lie in that folder", shared by every check
// that keeps a write, an extraction or a removal inside a folder.
//
// - Both paths must be absolute: a relative or empty path, or folder, is
//   never within.
// - Paths are compared component by component after folding "//", "." and
//   ".." and dropping trailing slashes, all lexically: /home/ab is not within
//   /home/a, /home/a/ is /home/a, /home/a/x/.. is /home/a.
// - Links are not resolved here. A caller that judges where a change really
//   lands passes real paths (realpath of both sides); a caller that passes
//   paths as written gets the lexical answer.
// - The root folder "/" holds nothing: no path, not even "/" itself, lies
//   within it. A home, prefix or base folder that is (or resolves to) "/"
//   never makes every path "inside"; the check then refuses.
//
// What the callers need: the folders root writes into or removes from judge
// real paths (the user-home folder check, the listed-path removal's parent,
// the Wine application handler's archive target, the removal guard, the
// hand-over areas); the Wine application handler's "is this prefix in the
// home" and the wineserver stop's "run it as the user" judge paths as
// written. The removal guard, the wineserver stop and all areas but the
// start folder want a path strictly below the folder, not the folder itself.
#pragma once

#include <string_view>

namespace qvt {

// `path` is `folder` itself or lies below it.
bool path_within(std::string_view path, std::string_view folder);

// `path` lies below `folder`, not being `folder` itself.
bool path_strictly_within(std::string_view path, std::string_view folder);

}  // namespace qvt
