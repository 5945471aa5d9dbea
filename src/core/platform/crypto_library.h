// OpenSSL's libcrypto, opened on first use rather than linked, so a start that
// hashes and encrypts nothing (--check-sudo, most starts) neither loads nor
// initialises it: OpenSSL 3 (libcrypto.so.3, Astra Linux 1.8) or else 1.1.1
// (libcrypto.so.1.1, Astra Linux 1.7). OpenSSL 3's headers give the types and
// prototypes; the functions the program calls are resolved into this table,
// and each of them exists under the same name and signature in 1.1.1.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

namespace qvt {

#define QVT_CRYPTO_FUNCTIONS(X) \
  X(CRYPTO_memcmp)              \
  X(RAND_bytes)                 \
  X(SHA256)                     \
  X(HMAC)                       \
  X(PKCS5_PBKDF2_HMAC)          \
  X(EVP_sha256)                 \
  X(EVP_md5)                    \
  X(EVP_aes_128_cbc)            \
  X(EVP_get_digestbyname)       \
  X(EVP_get_cipherbyname)       \
  X(EVP_Digest)                 \
  X(EVP_MD_CTX_new)             \
  X(EVP_MD_CTX_free)            \
  X(EVP_DigestInit_ex)          \
  X(EVP_DigestUpdate)           \
  X(EVP_DigestFinal_ex)         \
  X(EVP_CIPHER_CTX_new)         \
  X(EVP_CIPHER_CTX_free)        \
  X(EVP_CipherInit_ex)          \
  X(EVP_CipherUpdate)           \
  X(EVP_CipherFinal_ex)          \
  X(EVP_PKEY_new_raw_public_key) \
  X(EVP_PKEY_free)               \
  X(EVP_DigestVerifyInit)        \
  X(EVP_DigestVerify)

// Members carry the OpenSSL names: crypto->EVP_sha256().
struct CryptoFunctions {
#define QVT_CRYPTO_FIELD(name) decltype(&::name) name = nullptr;
  QVT_CRYPTO_FUNCTIONS(QVT_CRYPTO_FIELD)
#undef QVT_CRYPTO_FIELD
};

// The sonames tried, newest first.
inline constexpr const char* CRYPTO_SONAMES[] = {"libcrypto.so.3", "libcrypto.so.1.1"};

// Loads libcrypto once and resolves the table. Null when no library loads or
// one of the functions is missing (`error` says which, in Russian); later
// calls give the same answer.
const CryptoFunctions* load_crypto_library(std::string* error = nullptr);

// load_crypto_library()'s error with the feature that needed the library, the
// text a caller shows when the load gave null.
std::string crypto_unavailable_text(const std::string& feature, const std::string& error);

// Resolves the table from an opened libcrypto `handle`, for load_crypto_library
// and its tests: false with `error` naming the missing function.
bool _resolve_crypto_functions(void* handle, CryptoFunctions& table, std::string& error);

}  // namespace qvt
