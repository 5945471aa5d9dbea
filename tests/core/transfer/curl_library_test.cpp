#include "core/transfer/curl_library.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(CurlLibrary, ResolvesEveryFunctionOnceAndParses) {
  std::string error;
  const CurlFunctions* curl = load_curl_library(&error);
  ASSERT_NE(curl, nullptr) << error;
#define QVT_CHECK_RESOLVED(name) EXPECT_NE(curl->name, nullptr) << #name;
  QVT_CURL_FUNCTIONS(QVT_CHECK_RESOLVED)
#undef QVT_CHECK_RESOLVED
  EXPECT_EQ(load_curl_library(), curl) << "loaded once";

  CURLU* url = curl->url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl->url_set(url, CURLUPART_URL, "ftp://u@host.example:2121/a%20b", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl->url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "2121");
  curl->free(port);
  curl->url_cleanup(url);
}

TEST(CurlLibrary, FailedLoadSaysWhy) {
  struct Case {
    const char* soname;
    const char* named;  // what the error must name
  };
  for (const Case& c : {Case{"libqvt-nonexistent.so.9", "libqvt-nonexistent.so.9"},
                        Case{"libz.so.1", "curl_global_init"}}) {
    CurlFunctions table;
    std::string error;
    EXPECT_FALSE(_load_curl_functions(c.soname, table, error)) << c.soname;
    EXPECT_NE(error.find(c.named), std::string::npos) << c.soname << ": " << error;
  }
}

}  // namespace
}  // namespace qvt
