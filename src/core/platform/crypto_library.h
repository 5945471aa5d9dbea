// OpenSSL's libcrypto (Debian's libcrypto.so.3), opened on first use rather
// than linked, so a start that hashes and encrypts nothing (--check-sudo, most
// starts) neither loads nor initialises it. OpenSSL's headers give the types
// and prototypes; the functions the program calls are resolved into this table.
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
  X(EVP_MD_fetch)               \
  X(EVP_MD_free)                \
  X(EVP_CIPHER_fetch)           \
  X(EVP_CIPHER_free)            \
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

// Loads libcrypto once and resolves the table. Null when the library or one of
// the functions is missing (`error` says which); later calls give the same answer.
const CryptoFunctions* load_crypto_library(std::string* error = nullptr);

}  // namespace qvt
