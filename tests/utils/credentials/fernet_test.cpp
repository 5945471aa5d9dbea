/*
 * Checks Fernet encryption and decryption and the base64 helpers against JSON vector files and
 * cases written out here. The vectors supply the time, and for encryption also the IV, so tokens
 * can be compared character by character and old stamps do not depend on the real clock. The
 * remaining tests cover padding, wrong keys, the edges of the time window and the order of the
 * signature and time checks.
 */
#include "utils/credentials/fernet.h"
#include "support/files/test_paths.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <fstream>

#include <nlohmann/json.hpp>

namespace qvt {
namespace {

using nlohmann::json;

// EXPECT does not stop the function, but parsing an unreadable stream throws, so the test ends
// there instead of looping over no vectors.
json load_vectors(const std::string& name) {
  std::ifstream in(std::string(qvt::test::test_data_dir().string()) + "/fernet/" + name);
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
  // struct tm counts years from 1900 and months from 0, so 1985-10 is stored as 85 and 9.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // The offset is local time minus UTC: "-07:00" gives -25200, and subtracting it moves 01:20
  // local time to 08:20 UTC.
  const std::int64_t offset = (off_h * 3600 + off_m * 60) * (sign == '-' ? -1 : 1);
  // timegm reads the fields as UTC; mktime would apply the time zone of the test machine.
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

TEST(Fernet, GenerateVectors) {
  for (const auto& v : load_vectors("generate.json")) {
    FernetIv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
    // With the time and IV given, encryption is deterministic, which is what allows the exact
    // comparison with the expected token.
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
    // A refusal must also fill the error text; an empty result alone is not enough.
    EXPECT_FALSE(error.empty()) << v["desc"];
  }
}

TEST(Fernet, RoundTripWithoutTimeWindowAndWrongKey) {
  const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  const std::string other = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // The lengths probe the padding to 16-byte blocks: empty text becomes one block of padding, and
  // 16 bytes get a whole extra block.
  for (std::string text : {std::string(), std::string("x"), std::string(16, 'a'), std::string("пароль с пробелом")}) {
    auto token = fernet_encrypt(key, text);
    ASSERT_TRUE(token);
    // Without a FernetTtl argument the age of the token is not checked.
    EXPECT_EQ(fernet_decrypt(key, *token).value_or("<none>"), text);
    EXPECT_FALSE(fernet_decrypt(other, *token));
  }
  std::string error;
  EXPECT_FALSE(fernet_encrypt("short", "x", &error));
  EXPECT_FALSE(error.empty());
}

// The time window at its edges and at the ends of the 64-bit range: exact,
// and without a signed overflow (the ASan/UBSan build stops on one).
TEST(Fernet, TimeWindowEdgesAndExtremeStamps) {
  const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t T = 1000000000;
  const char* FUTURE = "время токена лежит в будущем";
  const char* EXPIRED = "срок действия токена истёк";
  struct Case { std::int64_t stamp; FernetTtl ttl; const char* error; };  // error null: accepted
  // Both edges are inclusive. With a ttl of 60 an age of 60 passes and 61 is expired; a stamp 60
  // seconds ahead of now passes and 61 is in the future. Near the top of the range, adding 60 to
  // the stamp would overflow, so these rows demand the right answer without such a sum.
  const Case cases[] = {
      {T, {60, T + 60}, nullptr},
      {T, {60, T + 61}, EXPIRED},
      {T, {60, T - 60}, nullptr},
      {T, {60, T - 61}, FUTURE},
      {MAX, {60, T}, FUTURE},      // 2^63 - 1
      {-1, {60, T}, FUTURE},       // the stamp 2^64 - 1
      {0, {MAX, MAX}, nullptr},
      {0, {60, MAX}, EXPIRED},
      {MAX, {MAX, MAX}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stamp " << c.stamp << ", ttl " << c.ttl.ttl_seconds << ", now " << c.ttl.now);
    auto token = fernet_encrypt(key, "secret", c.stamp, FernetIv{});
    ASSERT_TRUE(token);
    std::string error;
    auto plain = fernet_decrypt(key, *token, c.ttl, &error);
    if (c.error) {
      EXPECT_FALSE(plain);
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(plain.value_or("<none>"), "secret") << error;
    }
  }
}

// A token whose tag does not match is refused as forged, whatever its stamp says.
TEST(Fernet, SignatureIsCheckedBeforeTime) {
  const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  // Against now = 1000000000 and a ttl of 60 the first stamp is expired and the second lies in the
  // future, so checking time first would produce a different message.
  for (std::int64_t stamp : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    auto raw = base64_decode(*fernet_encrypt(key, "secret", stamp, FernetIv{}), true);
    ASSERT_TRUE(raw);
    // A Fernet token ends with its HMAC, so flipping a bit of the last byte damages the tag and
    // leaves stamp and ciphertext intact.
    raw->back() ^= 1;
    std::string error;
    EXPECT_FALSE(fernet_decrypt(key, base64_encode(*raw, true), FernetTtl{60, 1000000000}, &error));
    EXPECT_EQ(error, "подпись токена неверна") << stamp;
  }
}

TEST(Fernet, Base64Alphabets) {
  struct Case { std::string bytes; bool url; std::string text; };
  // The bytes fb ff split into the six-bit values 62, 63 and 60. The first two are where the
  // alphabets differ, "+/" against "-_", and 60 is "8" in both.
  const Case cases[] = {
      {"", false, ""}, {"f", false, "Zg=="}, {"fo", false, "Zm8="}, {"foo", false, "Zm9v"},
      {"\xfb\xff", false, "+/8="}, {"\xfb\xff", true, "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, c.url), c.text);
    EXPECT_EQ(base64_decode(c.text, c.url).value_or("<none>"), c.bytes);
  }
  // In turn: a length that is no multiple of four, too much padding, a character outside the
  // alphabet, and URL-safe text given to the standard decoder.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "-_8="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace qvt
