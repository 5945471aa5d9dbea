#include "utils/credentials/fernet.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

namespace qvt {
namespace {

using nlohmann::json;

json load_vectors(const std::string& name) {
  std::ifstream in(std::string(QVT_TEST_DATA_DIR) + "/fernet/" + name);
  EXPECT_TRUE(in.good()) << name;
  return json::parse(in);
}

// "1985-10-26T01:20:00-07:00" -> seconds since the epoch.
std::int64_t parse_time(const std::string& text) {
  std::tm tm{};
  int off_h = 0, off_m = 0;
  char sign = '+';
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &off_h, &off_m),
            9)
      << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::int64_t offset = (off_h * 3600 + off_m * 60) * (sign == '-' ? -1 : 1);
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

TEST(Fernet, GenerateVectors) {
  for (const auto& v : load_vectors("generate.json")) {
    FernetIv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
    auto token = fernet_encrypt(v["secret"].get<std::string>(), v["src"].get<std::string>(),
                                parse_time(v["now"]), iv);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, v["token"].get<std::string>());
  }
}

TEST(Fernet, VerifyVectors) {
  for (const auto& v : load_vectors("verify.json")) {
    std::string error;
    auto plain = fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>(),
                                FernetTtl{v["ttl_sec"].get<std::int64_t>(), parse_time(v["now"])}, &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(*plain, v["src"].get<std::string>());
  }
}

TEST(Fernet, InvalidVectorsAreRefused) {
  for (const auto& v : load_vectors("invalid.json")) {
    std::string error;
    auto plain = fernet_decrypt(v["secret"].get<std::string>(), v["token"].get<std::string>(),
                                FernetTtl{v["ttl_sec"].get<std::int64_t>(), parse_time(v["now"])}, &error);
    EXPECT_FALSE(plain) << v["desc"];
    EXPECT_FALSE(error.empty()) << v["desc"];
  }
}

TEST(Fernet, RoundTripWithoutTimeWindowAndWrongKey) {
  const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  const std::string other = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  for (std::string text : {std::string(), std::string("x"), std::string(16, 'a'), std::string("пароль с пробелом")}) {
    auto token = fernet_encrypt(key, text);
    ASSERT_TRUE(token);
    EXPECT_EQ(fernet_decrypt(key, *token).value_or("<none>"), text);
    EXPECT_FALSE(fernet_decrypt(other, *token));
  }
  std::string error;
  EXPECT_FALSE(fernet_encrypt("short", "x", &error));
  EXPECT_FALSE(error.empty());
}

TEST(Fernet, Base64Alphabets) {
  struct Case { std::string bytes; bool url; std::string text; };
  const Case cases[] = {
      {"", false, ""}, {"f", false, "Zg=="}, {"fo", false, "Zm8="}, {"foo", false, "Zm9v"},
      {"\xfb\xff", false, "+/8="}, {"\xfb\xff", true, "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, c.url), c.text);
    EXPECT_EQ(base64_decode(c.text, c.url).value_or("<none>"), c.bytes);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "-_8="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace qvt
