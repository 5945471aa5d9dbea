// Trust in a published release. Beside its executables an update source
// carries VurIvaviz/SHA256SUMS, the release's version and build time in two
// comment lines followed by `sha256sum` lines, and VurIvaviz/SHA256SUMS.sig,
// the raw 64-byte Ed25519 signature over the list's exact bytes. An
// executable is trusted when the list verifies against the release key and
// the file's SHA-256 matches its line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qvt {

inline constexpr const char* SIGNED_SUMS_FILE = "VurIvaviz/SHA256SUMS";
inline constexpr const char* SIGNED_SUMS_SIGNATURE_FILE = "VurIvaviz/SHA256SUMS.sig";
// Neither file of a real release comes near this; anything larger is refused.
inline constexpr std::uintmax_t SIGNED_SUMS_MAX_BYTES = 64 * 1024;

struct SignedChecksums {
  std::string version;     // "# APP_VERSION=<v>"
  std::string build_time;  // "# BUILD_TIME=<t>"; may be empty
  std::map<std::string, std::string> sha256;  // published name -> lower-case hex digest
};

// True when `signature` is a valid Ed25519 signature of `data` under the key
// in `public_key_pem`. A malformed key, a signature of the wrong length or an
// unavailable libcrypto are false with `error` set.
bool verify_ed25519_signature(std::string_view data, std::string_view signature, std::string_view public_key_pem,
                              std::string* error = nullptr);

// Reads the list. Blank lines are skipped; comment lines other than the two
// headers are ignored. A line that is neither, a repeated name, a name with
// a '/' or a list without APP_VERSION is refused with `error`.
std::optional<SignedChecksums> parse_signed_checksums(std::string_view text, std::string* error = nullptr);

}  // namespace qvt
