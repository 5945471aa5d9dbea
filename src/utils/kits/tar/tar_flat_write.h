// Writing a gzip tar in-process from a list of files, each stored at the
// archive's top level under its base name: the flat package archives a later
// install unpacks and searches by file name.
#pragma once

#include <string>
#include <vector>

#include "utils/kits/tar/tar_callbacks.h"

namespace qvt {

// Writes the files, in the given order, as regular members (mode 0644, their
// own modification times, no owner names) of a gzip tar into `fd`, which
// stays open. Two files with one base name, a file that is not a regular file
// or cannot be read, a write failure or a cancel: false with `error` set.
bool write_flat_tar_gz(int fd, const std::vector<std::string>& files, std::string& error,
                       const CancelCheck& cancel_check = {});

}  // namespace qvt
