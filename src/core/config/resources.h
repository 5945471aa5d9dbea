// The resource directory: the read-only data shipped inside each executable
// (Code/catalog, Icons, PacketDeps, README.md, HELPME.md).
//
// The build links resources/ into the executable as a tar blob
// (cmake/Resources.cmake). At run time the blob is unpacked once into a private
// folder named by its content hash, owned by the running account and mode 0700,
// and reused by later starts with the same content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvt {

// Why resources could not be unpacked: the folder they were to go into, the
// system error (0 when there is none) and, without one, a text.
struct ResourceUnpackFailure {
  std::filesystem::path folder;
  int error_code = 0;
  std::string detail;
};

// The blob linked into this executable; empty when it carries none (the unit
// test binary, a development build).
std::string_view embedded_resources();

// resource_content_hash() of the embedded blob, computed when the executable
// was built, so a start never hashes the blob (nor starts OpenSSL for it);
// empty when it carries none.
std::string_view embedded_resources_hash();

// "Не удалось распаковать ресурсы программы в <folder>: <cause>", the cause in
// the operator's words (no space left, no permission to write).
std::string describe_resource_unpack_failure(const ResourceUnpackFailure& failure);

// The resource directory of this process; empty when the executable carries no
// resources or they cannot be unpacked. Unpacked on first call under /var/tmp;
// later calls return the same path.
std::filesystem::path get_resource_dir();

// Set when the executable carries resources and get_resource_dir() could not
// unpack them; the start cannot go on without its catalog.
std::optional<ResourceUnpackFailure> resource_unpack_failure();

// Unpacks a resource tar under `base` into "<base>/qvt-res-<uid>-<hash>" and
// returns it; an existing folder is reused only when it is a real folder owned
// by this account with mode 0700 (else a fresh private folder is made). Empty on
// failure: told in `failure` when given, else in a log line; nothing half
// unpacked stays. Members with absolute names, "..", links or special files are
// refused. `content_hash` is resource_content_hash(blob) when the caller knows
// it already; empty, it is computed.
std::filesystem::path unpack_resources(std::string_view blob, const std::filesystem::path& base,
                                       std::string_view content_hash = {}, ResourceUnpackFailure* failure = nullptr);

// The embedded blob under `base`, named by its built-in hash.
std::filesystem::path unpack_embedded_resources(const std::filesystem::path& base,
                                                ResourceUnpackFailure* failure = nullptr);

// First 16 hex digits of the SHA-256 of `data`; empty when libcrypto cannot be loaded.
std::string resource_content_hash(std::string_view data);

}  // namespace qvt
