/*
 * Fills one process-wide table of libcrypto function pointers at run time. The first
 * load_crypto_library call tries the sonames in order and accepts the first library that resolves
 * the whole table. The outcome, success or error text, is kept for later calls.
 */
#include "core/platform/crypto_library.h"

#include <openssl/opensslv.h>

#include "core/platform/system_library.h"

namespace qvt {
namespace {

// The prototypes come from OpenSSL 3; the table holds only functions whose
// signature 1.1.1 shares (no EVP_MD_get_size family, no fetch).
static_assert(OPENSSL_VERSION_MAJOR == 3, "the table is written against OpenSSL 3 headers");

struct Loaded {
  bool ok = false;
  std::string error;
};

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  void* symbol = system_library_symbol(handle, name, error);
  slot = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}

Loaded load(CryptoFunctions& table) {
  Loaded out;
  std::string reasons;
  // A failed try can leave the table partly filled; the next one starts again from the first
  // entry, so an accepted table never mixes two libraries.
  for (const char* soname : CRYPTO_SONAMES) {
    std::string why;
    void* handle = open_system_library(soname, why);
    if (handle && _resolve_crypto_functions(handle, table, why)) {
      out.ok = true;
      return out;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += why;
  }
  out.error = "библиотека OpenSSL libcrypto (libcrypto.so.3 или libcrypto.so.1.1) недоступна: " + reasons;
  return out;
}

}  // namespace

bool _resolve_crypto_functions(void* handle, CryptoFunctions& table, std::string& error) {
// The return inside the macro ends the whole function at the first missing name.
#define QVT_CRYPTO_RESOLVE(name) \
  if (!resolve(handle, #name, table.name, error)) return false;
  QVT_CRYPTO_FUNCTIONS(QVT_CRYPTO_RESOLVE)
#undef QVT_CRYPTO_RESOLVE
  return true;
}

std::string crypto_unavailable_text(const std::string& feature, const std::string& error) {
  return error + " (нужна для: " + feature + ")";
}

const CryptoFunctions* load_crypto_library(std::string* error) {
  static CryptoFunctions table;
  // A static's initialiser runs once even when threads race here, so nobody sees a half-filled
  // table.
  static const Loaded loaded = load(table);
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok ? &table : nullptr;
}

}  // namespace qvt
