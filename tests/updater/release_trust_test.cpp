/*
 * Tests the two halves of trusting a release: verify_ed25519_signature on a release signed in a
 * temporary folder, and parse_signed_checksums on lists of text. The first test passes the genuine
 * list, signature and key, then the same three with one of them spoiled, and finally parses the
 * genuine list. The second test deals with the syntax of the list alone, so no signature takes
 * part in it.
 */
#include "updater/release_trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/peers/release_fixture.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A release signed by scripts/sign-release, checked the way the updater checks it.
TEST(ReleaseTrust, SignedListVerifiesOnlyAsSigned) {
  TempDir dir;
  test::write_release(dir.path(), "V5.6.0", "2026-05-01 10:00",
                      {{"QVT-Morvane-1-8", "full build"}, {"QVT-Morvane-Min-1-8", "min build"}});
  ASSERT_EQ(test::sign_release(dir.path()), "");
  const std::string list = TempDir::read(dir.path() / "VurIvaviz/SHA256SUMS");
  const std::string sig = TempDir::read(dir.path() / "VurIvaviz/SHA256SUMS.sig");
  const std::string key = test::test_release_public_key();
  // A raw Ed25519 signature is 64 bytes long; the short case below passes 63.
  ASSERT_EQ(sig.size(), 64u);

  // sha256sum -c accepts the list as written (the headers are comments to it).
  const auto check = test::run_subprocess({"sha256sum", "-c", "SHA256SUMS"},
                                          {.cwd = (dir.path() / "VurIvaviz").string()});
  EXPECT_TRUE(check.ok()) << check.all();

  std::string error;
  EXPECT_TRUE(verify_ed25519_signature(list, sig, key, &error)) << error;

  ASSERT_EQ(test::make_release_key(dir.path() / "other.pem"), "");
  TempDir other;
  // Same version, time and file contents as the first release, so the key is what sets its
  // signature apart.
  test::write_release(other.path(), "V5.6.0", "2026-05-01 10:00",
                      {{"QVT-Morvane-1-8", "full build"}, {"QVT-Morvane-Min-1-8", "min build"}});
  ASSERT_EQ(test::sign_release(other.path(), dir.path() / "other.pem"), "");

  std::string edited = list;
  // The replacement has the same six characters' length and leaves a well-formed list, so only the
  // signature can give the edit away.
  edited.replace(edited.find("V5.6.0"), 6, "V5.7.0");
  std::string flipped = sig;
  // Flips the lowest bit of the eleventh byte and keeps the length at 64.
  flipped[10] ^= 1;
  struct Case {
    const char* what;
    std::string data, signature, key;
  };
  // Each row spoils one of the three inputs and keeps the other two genuine, so a refusal points
  // to that input.
  const Case refused[] = {
      {"another key", list, TempDir::read(other.path() / "VurIvaviz/SHA256SUMS.sig"), key},
      {"the list edited after signing", edited, sig, key},
      {"one bit of the signature", list, flipped, key},
      {"a short signature", list, sig.substr(0, 63), key},
      {"no key", list, sig, ""},
      {"a key that is no Ed25519 key", list, sig, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
  };
  for (const auto& c : refused) {
    // Without this, a message left by the previous row would satisfy the check for a non-empty
    // error.
    error.clear();
    EXPECT_FALSE(verify_ed25519_signature(c.data, c.signature, c.key, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }

  const auto sums = parse_signed_checksums(list, &error);
  ASSERT_TRUE(sums) << error;
  EXPECT_EQ(sums->version, "V5.6.0");
  EXPECT_EQ(sums->build_time, "2026-05-01 10:00");
  ASSERT_EQ(sums->sha256.size(), 2u);
  EXPECT_EQ(sums->sha256.at("QVT-Morvane-1-8").size(), 64u);
}

TEST(ReleaseTrust, ChecksumListShapes) {
  // The second digest is in capitals on purpose: the parser has to return it in lower case.
  const std::string a(64, 'a'), b(64, 'B');
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::size_t files = 0;
  };
  // The first row also shows that an empty BUILD_TIME is accepted, and that a name may follow two
  // spaces or a space and an asterisk. The short digest has 63 characters.
  const Case cases[] = {
      {"headers, text and binary marks", "# APP_VERSION=V1.2.3\n# BUILD_TIME=\n" + a + "  f\n" + b + " *g\n", true, 2},
      {"CRLF and blank lines", "# APP_VERSION=V1\r\n\r\n" + a + "  f\r\n", true, 1},
      {"no version header", a + "  f\n", false},
      {"a name with a folder", "# APP_VERSION=V1\n" + a + "  ../f\n", false},
      {"a repeated name", "# APP_VERSION=V1\n" + a + "  f\n" + b + "  f\n", false},
      {"a short digest", "# APP_VERSION=V1\n" + a.substr(1) + "  f\n", false},
      {"a stray line", "# APP_VERSION=V1\nhello\n", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto sums = parse_signed_checksums(c.text, &error);
    EXPECT_EQ(sums.has_value(), c.ok) << c.what << ": " << error;
    if (sums && c.ok) {
      EXPECT_EQ(sums->sha256.size(), c.files) << c.what;
      // A digest starting with 'a' must be 64 times 'a', anything else 64 times 'b'. A digest left
      // as 'BBB...' would be compared with 'bbb...' and fail.
      for (const auto& [name, digest] : sums->sha256) EXPECT_EQ(digest, std::string(64, digest[0] == 'a' ? 'a' : 'b'));
    }
  }
}

}  // namespace
}  // namespace qvt
