/*
 * Checks a table of OpenSSL functions resolved at run time, by the results of the calls and not
 * only by the presence of the symbols. One shared routine takes a table and runs hashes, key
 * derivation, encryption and signature verification against known answers. The first test passes
 * it the table the program itself loads. The second fills a table from a 1.1 library it opens by
 * path, and is skipped where there is none.
 */
#include "core/platform/crypto_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qvt {
namespace {

// Takes two digits at a time, so "d75a" gives 0xd7 and 0x5a; a single digit left at the end is
// dropped.
std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The high half of a byte comes first: 0xba gives 'b' from 0xba >> 4 = 11 and 'a' from 0xba & 15 =
// 10.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Every kind of call the program makes (hashes, PBKDF2, AES-CBC, Ed25519
// verification, random bytes), against published test vectors.
void expect_program_calls_work(const CryptoFunctions& c) {
// The list macro applies this to each function it names, so one added to the list is checked here
// too. EXPECT carries on after a failure and so reports all the missing names in one run.
#define QVT_CHECK_RESOLVED(name) EXPECT_NE(c.name, nullptr) << #name;
  QVT_CRYPTO_FUNCTIONS(QVT_CHECK_RESOLVED)
#undef QVT_CHECK_RESOLVED

  unsigned char md[EVP_MAX_MD_SIZE];
  // A failed ASSERT only returns from this function, not from the calling test, and it needs the
  // function to return void.
  ASSERT_NE(c.SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, md), nullptr);
  EXPECT_EQ(to_hex(md, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unsigned int len = 0;
  // The digest length comes back in len, 16 bytes for MD5, and decides how much of md is compared.
  ASSERT_EQ(c.EVP_Digest("", 0, md, &len, c.EVP_md5(), nullptr), 1);
  EXPECT_EQ(to_hex(md, len), "d41d8cd98f00b204e9800998ecf8427e");

  unsigned char key[32];
  // One iteration with 32 bytes wanted is exactly one SHA-256 block of output, which fills the
  // whole key.
  ASSERT_EQ(c.PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4, 1, c.EVP_sha256(),
                                sizeof key, key),
            1);
  EXPECT_EQ(to_hex(key, sizeof key), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  // RFC 4231, case 2.
  ASSERT_NE(c.HMAC(c.EVP_sha256(), "Jefe", 4, reinterpret_cast<const unsigned char*>("what do ya want for nothing?"),
                   28, md, &len),
            nullptr);
  EXPECT_EQ(to_hex(md, len), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  EXPECT_NE(c.EVP_get_cipherbyname("AES-128-CBC"), nullptr);
  EXPECT_NE(c.EVP_get_digestbyname("SHA256"), nullptr);
  const unsigned char aes_key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
  // Encrypts for 1 and decrypts for 0. Padding can add up to one 16-byte block, hence the extra
  // room; the final step writes right behind the n bytes of the update, and the result is cut to n
  // + tail.
  auto run_cipher = [&](const std::vector<unsigned char>& in, int encrypt) {
    std::vector<unsigned char> out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = c.EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EXPECT_EQ(c.EVP_CipherInit_ex(ctx, c.EVP_aes_128_cbc(), nullptr, aes_key, iv, encrypt), 1);
    EXPECT_EQ(c.EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(c.EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    c.EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
  };
  const std::vector<unsigned char> plain{'s', 'e', 'c', 'r', 'e', 't'};
  const auto sealed = run_cipher(plain, 1);
  // Six bytes are less than a block, so the update writes nothing and the final step pads them
  // with ten more to 16. Decrypting holds that block back until the final step, which strips the
  // ten and returns six.
  EXPECT_EQ(sealed.size(), 16u);
  EXPECT_EQ(run_cipher(sealed, 0), plain);

  // RFC 8032, test 1 (the empty message), and the same signature with one bit changed.
  const auto public_key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto signature = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
      "5141438e7a100b");
  EVP_PKEY* pkey = c.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  ASSERT_NE(pkey, nullptr);
  // The genuine signature has to come first, since the flipped bit stays in the buffer.
  for (bool tampered : {false, true}) {
    if (tampered) signature[10] ^= 1;
    EVP_MD_CTX* ctx = c.EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named, and the message has to go in with a
    // single verify call.
    ASSERT_EQ(c.EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
    // A refusal can come back as 0 or as a negative number, so only 1 counts as a valid signature.
    EXPECT_EQ(c.EVP_DigestVerify(ctx, signature.data(), signature.size(), nullptr, 0) == 1, !tampered);
    c.EVP_MD_CTX_free(ctx);
  }
  c.EVP_PKEY_free(pkey);

  unsigned char random[16] = {};
  EXPECT_EQ(c.RAND_bytes(random, sizeof random), 1);
  // CRYPTO_memcmp tells equal from different but gives no order, so only zero or non-zero can be
  // tested.
  EXPECT_EQ(c.CRYPTO_memcmp("abc", "abd", 3) != 0, true);
}

TEST(CryptoLibrary, ProgramCallsWorkWithTheSystemLibrary) {
  std::string error;
  const CryptoFunctions* crypto = load_crypto_library(&error);
  ASSERT_NE(crypto, nullptr) << error;
  EXPECT_EQ(load_crypto_library(), crypto) << "loaded once";
  expect_program_calls_work(*crypto);
}

// Astra Linux 1.7 has only OpenSSL 1.1.1. This machine has no libcrypto.so.1.1
// of its own: QVT_TEST_LIBCRYPTO11 names one, else the Debian 11 root that
// scripts/try_old_root.sh keeps is looked at.
TEST(CryptoLibrary, ProgramCallsWorkWithOpenSsl11) {
  const char* given = std::getenv("QVT_TEST_LIBCRYPTO11");
  // A variable that is set but empty falls back to the default path just like an unset one.
  const std::string path = given && *given ? given : "/var/cache/qvt-old-root/bullseye/usr/lib/x86_64-linux-gnu/libcrypto.so.1.1";
  if (!std::filesystem::exists(path))
    GTEST_SKIP() << "нет libcrypto.so.1.1 (" << path << "): задайте QVT_TEST_LIBCRYPTO11 или запустите scripts/try_old_root.sh";
  // RTLD_LOCAL keeps these symbols out of the global scope, where they could mix with another
  // libcrypto in the process. RTLD_NOW reports missing dependencies here and not at the first
  // call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  CryptoFunctions table;
  std::string error;
  ASSERT_TRUE(_resolve_crypto_functions(handle, table, error)) << error;
  const auto version = reinterpret_cast<unsigned long (*)()>(::dlsym(handle, "OpenSSL_version_num"));
  ASSERT_NE(version, nullptr);
  // Version 1.1.1 is encoded as 0x101010 plus two more hex digits. Dropping 20 bits, or five hex
  // digits, leaves 0x101, the major and minor version, so any 1.1.x passes and a path that leads
  // to another series does not.
  EXPECT_EQ(version() >> 20, 0x101u) << "OpenSSL 1.1.x";
  expect_program_calls_work(table);
}

}  // namespace
}  // namespace qvt
