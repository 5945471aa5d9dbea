// Reads the resource tar that cmake/EmbedResources.cmake links into each
// executable: GNU or POSIX ustar headers in memory, nothing compressed. A small
// reader of its own keeps libarchive (and the XML and ICU libraries it pulls in)
// out of every start; the full archive work stays in utils/kits.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qvt {

struct ResourceTarMember {
  enum class Type { File, Folder, Other };
  std::string name;       // as stored; GNU long names and ustar prefixes joined
  Type type = Type::Other;
  unsigned mode = 0;      // permission bits
  std::string_view data;  // a file's bytes, inside the blob
};

// Calls `on_member` for each member in order until the end blocks. False, with
// `error` set, for a damaged tar (a bad header checksum, a number that cannot
// be read, a member running past the end, no end) or when `on_member` returns
// false (it sets `error` itself then). Extended pax headers are not read: such
// a tar is refused.
bool read_resource_tar(std::string_view blob, const std::function<bool(const ResourceTarMember&)>& on_member,
                       std::string& error);

}  // namespace qvt
