/*
 * Computes a file's digest through the crypto library loaded at run time and compares it with the
 * expected one. _verify_checksum picks the algorithm from the digests it is given, has
 * file_digest_hex read the file, and turns a failure of either step into false plus a log line.
 */
#include "core/transfer/download_checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log/print.h"
#include "core/platform/crypto_library.h"
#include "core/text/strings.h"

namespace qvt {

std::optional<std::string> file_digest_hex(const std::filesystem::path& path, const std::string& algorithm,
                                           std::string* error) {
  std::string why;
  const CryptoFunctions* crypto = load_crypto_library(&why);
  if (!crypto) {
    if (error) *error = crypto_unavailable_text("проверка контрольной суммы", why);
    return std::nullopt;
  }
  // Any name other than "md5" selects SHA-256.
  const EVP_MD* md = algorithm == "md5" ? crypto->EVP_md5() : crypto->EVP_sha256();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  // The deleter comes from the loaded function table, so the context is freed on the early return
  // as well.
  std::unique_ptr<EVP_MD_CTX, decltype(crypto->EVP_MD_CTX_free)> ctx(crypto->EVP_MD_CTX_new(),
                                                                    crypto->EVP_MD_CTX_free);
  crypto->EVP_DigestInit_ex(ctx.get(), md, nullptr);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before any data arrives; that is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    crypto->EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  crypto->EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xAF becomes "af".
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

bool _verify_checksum(const std::filesystem::path& file_path, const std::string& expected_sha256,
                     const std::string& expected_md5) {
  // With an error code exists does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  if (!std::filesystem::exists(file_path, ec)) return false;
  std::string sha = trim(expected_sha256, BLANKS_AND_LINE_ENDS), md5 = trim(expected_md5, BLANKS_AND_LINE_ENDS);
  if (sha.empty() && md5.empty()) return true;
  const bool use_sha = !sha.empty();
  const std::string label = use_sha ? "SHA256" : "MD5";
  const std::string expected = use_sha ? sha : md5;
  std::string error;
  auto actual = file_digest_hex(file_path, use_sha ? "sha256" : "md5", &error);
  if (!actual) {
    log_error("Ошибка при проверке целостности: " + error);
    return false;
  }
  // The computed digest is in lower case, so only the expected one needs folding.
  if (*actual == to_lower_ascii(expected)) {
    log_info("Проверка " + label + " пройдена: " + *actual);
    return true;
  }
  log_error("Проверка " + label + " не пройдена. Ожидалось: " + expected + ", получено: " + *actual);
  return false;
}

}  // namespace qvt
