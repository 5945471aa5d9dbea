// Fernet tokens (AES-128-CBC with an HMAC-SHA256 tag, URL-safe base64), the
// published format, so tokens interoperate with other Fernet libraries.
// Also the two base64 alphabets the credential store writes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvt {

// Base64 with padding; url_safe selects the "-_" alphabet. Decoding is strict:
// only alphabet characters and correct padding are accepted.
std::string base64_encode(std::string_view bytes, bool url_safe = false);
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);

using FernetIv = std::array<unsigned char, 16>;

// Time window of a token check: a token is refused when older than ttl seconds
// or more than 60 s in the future at `now`. Without a window, time is not checked.
struct FernetTtl {
  std::int64_t ttl_seconds = 0;
  std::int64_t now = 0;
};

// `key` is the URL-safe base64 text of 32 bytes (signing key, then encryption key).
// Returns the token, or nothing with a reason in `error`.
std::optional<std::string> fernet_encrypt(std::string_view key, std::string_view plaintext,
                                          std::int64_t now, const FernetIv& iv,
                                          std::string* error = nullptr);
// Same, at the current time with a random IV.
std::optional<std::string> fernet_encrypt(std::string_view key, std::string_view plaintext,
                                          std::string* error = nullptr);

std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token,
                                          const std::optional<FernetTtl>& ttl = std::nullopt,
                                          std::string* error = nullptr);

}  // namespace qvt
