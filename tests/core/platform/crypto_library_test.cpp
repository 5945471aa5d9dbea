#include "core/platform/crypto_library.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(CryptoLibrary, ResolvesEveryFunctionAndHashes) {
  std::string error;
  const CryptoFunctions* crypto = load_crypto_library(&error);
  ASSERT_NE(crypto, nullptr) << error;
#define QVT_CHECK_RESOLVED(name) EXPECT_NE(crypto->name, nullptr) << #name;
  QVT_CRYPTO_FUNCTIONS(QVT_CHECK_RESOLVED)
#undef QVT_CHECK_RESOLVED
  EXPECT_EQ(load_crypto_library(), crypto) << "loaded once";

  // SHA-256("abc") from FIPS 180-2.
  unsigned char md[SHA256_DIGEST_LENGTH];
  ASSERT_NE(crypto->SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, md), nullptr);
  EXPECT_EQ(md[0], 0xba);
  EXPECT_EQ(md[1], 0x78);
  EXPECT_EQ(md[31], 0xad);
}

}  // namespace
}  // namespace qvt
