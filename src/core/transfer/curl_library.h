// libcurl (Debian's libcurl.so.4, else libcurl-gnutls.so.4), opened on the
// first transfer or URL parse rather than linked: linked, it and the ~30
// libraries it names (OpenSSL, GnuTLS, Kerberos, LDAP, ...) load with every
// start, --check-sudo included.
// curl's headers give the types and prototypes; the functions the program
// calls are resolved into this table, once, and curl_global_init runs then.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qvt {

// The members drop curl's "curl_" prefix: curl->easy_setopt(...). Named in
// full, curl's type-checking macros would expand the member call.
#define QVT_CURL_FUNCTIONS(X) \
  X(global_init)              \
  X(easy_init)                \
  X(easy_cleanup)             \
  X(easy_setopt)              \
  X(easy_perform)             \
  X(easy_getinfo)             \
  X(easy_strerror)            \
  X(easy_unescape)            \
  X(free)                     \
  X(slist_append)             \
  X(slist_free_all)           \
  X(share_init)               \
  X(share_setopt)             \
  X(share_cleanup)            \
  X(url)                      \
  X(url_set)                  \
  X(url_get)                  \
  X(url_cleanup)               \
  X(version_info)

struct CurlFunctions {
#define QVT_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  QVT_CURL_FUNCTIONS(QVT_CURL_FIELD)
#undef QVT_CURL_FIELD
  // The loaded library's version (0xXXYYZZ), from curl_version_info at load.
  // The program runs on libcurl 7.64 (Astra Linux 1.7) and later: what a
  // newer option needs is decided here.
  unsigned version_num = 0;
  // CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR: 7.85.
  bool has_protocols_str() const { return version_num >= 0x075500; }
};

// Loads libcurl once (libcurl.so.4, else libcurl-gnutls.so.4), resolves the
// table and initialises the library. Null when that fails (`error` says why,
// in Russian); later calls give the same answer.
const CurlFunctions* load_curl_library(std::string* error = nullptr);

// One load of `soname` into `table`, for load_curl_library and its tests:
// false with `error` set when the library, a function or the initialisation fails.
bool _load_curl_functions(const std::string& soname, CurlFunctions& table, std::string& error);

}  // namespace qvt
