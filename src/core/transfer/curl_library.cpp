#include "core/transfer/curl_library.h"

#include "core/platform/system_library.h"

namespace qvt {
namespace {

// libcurl.so.4 is the soname of every libcurl 7.16 and later. The headers name
// every option the program may set (CURLOPT_PROTOCOLS_STR is 7.85); the loaded
// library may be older, down to 7.64 (see CurlFunctions::version_num).
static_assert(LIBCURL_VERSION_NUM >= 0x075500, "the headers must be curl 7.85 or later");

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  void* symbol = system_library_symbol(handle, name, error);
  slot = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}

// The OpenSSL flavour first; then the GnuTLS one, the same API under another
// soname, which git pulls in: a workstation may have only that one.
constexpr const char* CURL_SONAMES[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};

struct Loaded {
  bool ok = false;
  std::string error;
};

}  // namespace

bool _load_curl_functions(const std::string& soname, CurlFunctions& table, std::string& error) {
  void* handle = open_system_library(soname, error);
  if (!handle) return false;
#define QVT_CURL_RESOLVE(name) \
  if (!resolve(handle, "curl_" #name, table.name, error)) return false;
  QVT_CURL_FUNCTIONS(QVT_CURL_RESOLVE)
#undef QVT_CURL_RESOLVE
  // curl_version_info ignores its argument in every version; version_num is
  // in the first part of the structure, which all of them fill.
  const curl_version_info_data* info = table.version_info(CURLVERSION_NOW);
  table.version_num = info ? info->version_num : 0;
  const CURLcode code = table.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    error = soname + ": curl_global_init вернула код " + std::to_string(static_cast<int>(code));
    return false;
  }
  return true;
}

const CurlFunctions* load_curl_library(std::string* error) {
  static CurlFunctions table;
  static const Loaded loaded = [] {
    Loaded out;
    std::string why;
    for (const char* soname : CURL_SONAMES) {
      table = CurlFunctions{};
      std::string error;
      out.ok = _load_curl_functions(soname, table, error);
      if (out.ok) break;
      why += (why.empty() ? "" : "; ") + error;
    }
    if (!out.ok) out.error = "библиотека libcurl недоступна: " + why;
    return out;
  }();
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok ? &table : nullptr;
}

}  // namespace qvt
