/*
 * Turns plaintext into a signed, URL-safe base64 token and back, with libcrypto functions that
 * load_crypto_library supplies at run time. Encryption splits the 32-byte key into two halves,
 * encrypts with one, puts the header in front and signs the result with the other; decryption
 * takes the same layout apart again. Both directions share split_key, aes_cbc and hmac_sha256. No
 * state is kept here between calls: a failure returns nothing and puts its reason in the caller's
 * error string, if one was given.
 */
#include "utils/credentials/fernet.h"

#include <ctime>
#include <memory>

#include "core/platform/crypto_library.h"

namespace qvt {
namespace {

constexpr unsigned char FERNET_VERSION = 0x80;
// The version is byte 0, the time stamp bytes 1 to 8, the IV bytes 9 to 24, so the ciphertext
// starts at byte 25. With one cipher block and the tag, the shortest token that can decrypt is 25
// + 16 + 32 = 73 bytes.
constexpr std::size_t HEADER_SIZE = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t TAG_SIZE = 32;
constexpr std::int64_t MAX_CLOCK_SKEW = 60;

constexpr char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives 0 to 63, or -1 for a character outside the chosen alphabet. '=' is also -1, which is how
// base64_decode refuses padding in the wrong place.
int base64_value(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// libcrypto, or null with the reason in `error`.
const CryptoFunctions* crypto_or_error(std::string* error) {
  std::string why;
  const CryptoFunctions* crypto = load_crypto_library(&why);
  if (!crypto) set_error(error, crypto_unavailable_text("шифрование учётных данных", why));
  return crypto;
}

// The order of the halves is part of the token format: swapped, existing tokens would fail their
// tag check.
struct SplitKey {
  std::string signing;     // 16 bytes
  std::string encryption;  // 16 bytes
};

// 32 bytes encode to 44 characters ending in one '='. A key with its padding stripped has 43 and
// is refused by the decoder.
std::optional<SplitKey> split_key(std::string_view key, std::string* error) {
  auto raw = base64_decode(key, true);
  if (!raw || raw->size() != 32) {
    set_error(error, "ключ Fernet должен быть 32 байтами в URL-safe base64");
    return std::nullopt;
  }
  return SplitKey{raw->substr(0, 16), raw->substr(16)};
}

// Returns the raw digest, or an empty string on failure. Callers must compare the size with
// TAG_SIZE before they use it.
std::string hmac_sha256(const CryptoFunctions& crypto, const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!crypto.HMAC(crypto.EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

// AES-128-CBC with PKCS#7 padding in one go; nothing on failure.
std::optional<std::string> aes_cbc(const CryptoFunctions& crypto, bool encrypt, const std::string& key,
                                   const unsigned char* iv, std::string_view input) {
  // The deleter comes from the loaded function table, so the context is freed on each early return
  // below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(crypto.EVP_CIPHER_CTX_free)> ctx(crypto.EVP_CIPHER_CTX_new(),
                                                                           crypto.EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (crypto.EVP_CipherInit_ex(ctx.get(), crypto.EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), iv, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // Padding adds 1 to 16 bytes, so the output can be one block longer than the input: 16 bytes of
  // plaintext become 32, and 5 become 16. The resize at the end cuts off what was not written.
  std::string out(input.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (crypto.EVP_CipherUpdate(ctx.get(), dst, &len1, reinterpret_cast<const unsigned char*>(input.data()),
                              static_cast<int>(input.size())) != 1)
    return std::nullopt;
  // When encrypting, this writes the last padded block; when decrypting, it checks the padding and
  // fails if it is malformed.
  if (crypto.EVP_CipherFinal_ex(ctx.get(), dst + len1, &len2) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes, bool url_safe) {
  const char* alphabet = url_safe ? URL_ALPHABET : STD_ALPHABET;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the unsigned casts, a byte above 0x7F could be sign-extended and overwrite the bits
    // of its neighbours.
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three characters and "=". "M" (0x4D)
  // becomes "TQ==".
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool url_safe) {
  // Empty text passes and decodes to an empty string, so callers that need content check for it
  // themselves.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group only. "TQ==" has pad 2 and yields one byte; in
    // "TQ=A" pad stays 0 and the '=' is refused as a digit.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = base64_value(text[i + k], url_safe);
        if (d < 0) return std::nullopt;
      }
      // Padding positions shift in zeros, so v holds 24 bits in each case and the byte extraction
      // below needs no special shifts.
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// The result depends on the arguments alone: the same key, text, time and IV give the same token.
std::optional<std::string> fernet_encrypt(std::string_view key, std::string_view plaintext,
                                          std::int64_t now, const FernetIv& iv, std::string* error) {
  auto keys = split_key(key, error);
  if (!keys) return std::nullopt;
  const CryptoFunctions* crypto = crypto_or_error(error);
  if (!crypto) return std::nullopt;
  auto ciphertext = aes_cbc(*crypto, true, keys->encryption, iv.data(), plaintext);
  if (!ciphertext) {
    set_error(error, "ошибка шифрования AES");
    return std::nullopt;
  }
  std::string data;
  data.reserve(HEADER_SIZE + ciphertext->size() + TAG_SIZE);
  data += static_cast<char>(FERNET_VERSION);
  const auto stamp = static_cast<std::uint64_t>(now);
  // The stamp is written big-endian: 258 ends in the bytes 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((stamp >> shift) & 0xFF);
  data.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  data += *ciphertext;
  // The tag covers version, stamp, IV and ciphertext, so it is computed after all of them are in
  // place.
  std::string tag = hmac_sha256(*crypto, keys->signing, data);
  // An HMAC failure shows up as an empty tag; without this check an unsigned token would be
  // returned.
  if (tag.size() != TAG_SIZE) {
    set_error(error, "ошибка вычисления HMAC");
    return std::nullopt;
  }
  data += tag;
  return base64_encode(data, true);
}

std::optional<std::string> fernet_encrypt(std::string_view key, std::string_view plaintext,
                                          std::string* error) {
  const CryptoFunctions* crypto = crypto_or_error(error);
  if (!crypto) return std::nullopt;
  FernetIv iv{};
  if (crypto->RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    set_error(error, "не удалось получить случайные данные");
    return std::nullopt;
  }
  return fernet_encrypt(key, plaintext, static_cast<std::int64_t>(std::time(nullptr)), iv, error);
}

std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token,
                                          const std::optional<FernetTtl>& ttl, std::string* error) {
  auto keys = split_key(key, error);
  if (!keys) return std::nullopt;
  const CryptoFunctions* crypto = crypto_or_error(error);
  if (!crypto) return std::nullopt;
  auto data = base64_decode(token, true);
  if (!data) {
    set_error(error, "токен не является корректным base64");
    return std::nullopt;
  }
  // At least 9 bytes are needed to hold version and stamp. A token of 8 bytes is reported as
  // malformed, one of 40 with the right version as too short.
  if (data->empty() || static_cast<unsigned char>((*data)[0]) != FERNET_VERSION || data->size() < 9) {
    set_error(error, "неверный формат токена");
    return std::nullopt;
  }
  if (data->size() < HEADER_SIZE + TAG_SIZE) {
    set_error(error, "токен слишком короткий");
    return std::nullopt;
  }
  // Nothing of the token is trusted, its time stamp included, before the tag matches.
  const std::string_view signed_part(data->data(), data->size() - TAG_SIZE);
  const std::string expected = hmac_sha256(*crypto, keys->signing, signed_part);
  // The size test comes first because a failed HMAC is empty and the comparison reads 32 bytes.
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (expected.size() != TAG_SIZE ||
      crypto->CRYPTO_memcmp(expected.data(), data->data() + signed_part.size(), TAG_SIZE) != 0) {
    set_error(error, "подпись токена неверна");
    return std::nullopt;
  }
  std::uint64_t stamp = 0;
  for (int i = 1; i <= 8; ++i) stamp = (stamp << 8) | static_cast<unsigned char>((*data)[i]);
  if (ttl) {
    // The stamp is an unsigned 64-bit count; compared in 128 bits, no sum can overflow.
    const __int128 ts = stamp;
    // With now 10000 and a ttl of 3600, a stamp of 6400 is still accepted and 6399 is expired.
    if (ts + ttl->ttl_seconds < ttl->now) {
      set_error(error, "срок действия токена истёк");
      return std::nullopt;
    }
    // With now 10000, a stamp of 10060 passes and 10061 is refused.
    if (static_cast<__int128>(ttl->now) + MAX_CLOCK_SKEW < ts) {
      set_error(error, "время токена лежит в будущем");
      return std::nullopt;
    }
  }
  const std::string_view ciphertext = signed_part.substr(HEADER_SIZE);
  // Even an empty plaintext encrypts to one full block of padding, so an empty ciphertext is never
  // a valid token.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
    set_error(error, "длина шифротекста не кратна блоку");
    return std::nullopt;
  }
  auto plain = aes_cbc(*crypto, false, keys->encryption,
                       reinterpret_cast<const unsigned char*>(data->data() + 9), ciphertext);
  if (!plain) {
    set_error(error, "неверное выравнивание шифротекста");
    return std::nullopt;
  }
  return plain;
}

}  // namespace qvt
