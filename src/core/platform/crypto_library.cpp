#include "core/platform/crypto_library.h"

#include <openssl/opensslv.h>

#include "core/platform/system_library.h"

namespace qvt {
namespace {

// The library is opened by the soname that goes with these headers.
static_assert(OPENSSL_VERSION_MAJOR == 3, "libcrypto.so.3 matches OpenSSL 3 headers only");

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
  void* handle = open_system_library("libcrypto.so.3", out.error);
  if (!handle) return out;
#define QVT_CRYPTO_RESOLVE(name) \
  if (!resolve(handle, #name, table.name, out.error)) return out;
  QVT_CRYPTO_FUNCTIONS(QVT_CRYPTO_RESOLVE)
#undef QVT_CRYPTO_RESOLVE
  out.ok = true;
  return out;
}

}  // namespace

const CryptoFunctions* load_crypto_library(std::string* error) {
  static CryptoFunctions table;
  static const Loaded loaded = load(table);
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok ? &table : nullptr;
}

}  // namespace qvt
