/*
 * Checks a release list in two independent steps. The signature check unwraps the Ed25519 key from
 * its PEM text, loads libcrypto at run time and verifies the bytes in one call. The parser turns
 * list text into a version, a build time and a map from name to digest. The parser does not look
 * at signatures, so a caller has to verify the same bytes before relying on what it returns. Both
 * report failure through an optional error string.
 */
#include "updater/release_trust.h"

#include <memory>

#include "core/platform/crypto_library.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// DER prefix of an Ed25519 SubjectPublicKeyInfo; the 32 key bytes follow.
constexpr unsigned char ED25519_SPKI_PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                                 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Collects six bits per character and emits a byte once eight are held. "MCo" gives 12, 2 and 40:
// after two characters 770 >> 4 yields 0x30 with four bits left, and the third yields 0x2a. White
// space is skipped, so wrapped PEM lines decode; a character outside the alphabet, or data after
// '=', gives nullopt.
std::optional<std::string> pem_base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int v = value_of(c);
    if (v < 0 || padding) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// The 32 raw key bytes of a "PUBLIC KEY" PEM block holding an Ed25519 key.
std::optional<std::string> ed25519_key_bytes(std::string_view pem) {
  constexpr std::string_view BEGIN = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view END = "-----END PUBLIC KEY-----";
  const auto begin = pem.find(BEGIN);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto body = begin + BEGIN.size();
  const auto end = pem.find(END, body);
  if (end == std::string_view::npos) return std::nullopt;
  auto der = pem_base64_decode(pem.substr(body, end - body));
  // The size must be exactly 12 + 32 = 44 bytes, so the prefix comparison and the substr below
  // stay in range and trailing data is refused.
  if (!der || der->size() != sizeof ED25519_SPKI_PREFIX + ED25519_KEY_BYTES) return std::nullopt;
  if (der->compare(0, sizeof ED25519_SPKI_PREFIX, reinterpret_cast<const char*>(ED25519_SPKI_PREFIX),
                   sizeof ED25519_SPKI_PREFIX) != 0)
    return std::nullopt;
  return der->substr(sizeof ED25519_SPKI_PREFIX);
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

// Key and signature lengths are checked before libcrypto is loaded, so malformed input gets its
// own message even where the library is unavailable.
bool verify_ed25519_signature(std::string_view data, std::string_view signature, std::string_view public_key_pem,
                              std::string* error) {
  const auto key = ed25519_key_bytes(public_key_pem);
  if (!key) return fail(error, "ключ выпуска не является открытым ключом Ed25519");
  if (signature.size() != ED25519_SIGNATURE_BYTES)
    return fail(error, "подпись должна занимать " + std::to_string(ED25519_SIGNATURE_BYTES) + " байта, а не " +
                           std::to_string(signature.size()));
  std::string why;
  const CryptoFunctions* crypto = load_crypto_library(&why);
  if (!crypto) return fail(error, crypto_unavailable_text("проверка подписи выпуска", why));

  std::unique_ptr<EVP_PKEY, decltype(crypto->EVP_PKEY_free)> pkey(
      crypto->EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      crypto->EVP_PKEY_free);
  if (!pkey) return fail(error, "ключ выпуска не принят libcrypto");
  // Declared after pkey, so it is destroyed first, while the key it was initialised with still
  // exists.
  std::unique_ptr<EVP_MD_CTX, decltype(crypto->EVP_MD_CTX_free)> ctx(crypto->EVP_MD_CTX_new(),
                                                                    crypto->EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL then takes the whole
  // message in the single EVP_DigestVerify call.
  if (!ctx || crypto->EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return fail(error, "не удалось начать проверку подписи");
  const int verdict = crypto->EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                               signature.size(),
                                               reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // OpenSSL returns 1 only for a match; 0 and negative error values are both refused.
  if (verdict != 1) return fail(error, "подпись не совпадает");
  return true;
}

std::optional<SignedChecksums> parse_signed_checksums(std::string_view text, std::string* error) {
  SignedChecksums out;
  bool has_version = false;
  int line_number = 0;
  for (const std::string& raw : split(text, '\n')) {
    ++line_number;
    const std::string line = trim_right(raw, "\r");
    // Besides skipping blank lines, this ensures that line.front() below has a character to read.
    if (trim(line).empty()) continue;
    if (line.front() == '#') {
      const std::string header = trim(std::string_view(line).substr(1));
      if (header.rfind("APP_VERSION=", 0) == 0) {
        out.version = trim(std::string_view(header).substr(12));
        // A repeated header replaces the earlier value, and an empty one clears the flag, so the
        // last APP_VERSION decides whether the list is accepted.
        has_version = !out.version.empty();
      } else if (header.rfind("BUILD_TIME=", 0) == 0) {
        out.build_time = trim(std::string_view(header).substr(11));
      }
      continue;
    }
    // "<64 hex> <' ' or '*'><name>", as sha256sum writes it.
    const std::string where = "строка " + std::to_string(line_number);
    // 67 is 64 digest characters, two separators and at least one character of name; testing the
    // size first keeps the index accesses in range.
    if (line.size() < 67 || !is_hex_digest(std::string_view(line).substr(0, 64)) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*')) {
      fail(error, where + ": не строка sha256sum");
      return std::nullopt;
    }
    const std::string name = line.substr(66);
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      fail(error, where + ": недопустимое имя " + name);
      return std::nullopt;
    }
    // emplace leaves an existing entry alone and reports false, so a second digest for one name
    // refuses the list instead of choosing between them.
    if (!out.sha256.emplace(name, to_lower_ascii(line.substr(0, 64))).second) {
      fail(error, where + ": имя " + name + " повторяется");
      return std::nullopt;
    }
  }
  if (!has_version) {
    fail(error, "нет строки # APP_VERSION=");
    return std::nullopt;
  }
  return out;
}

}  // namespace qvt
