#include "core/transfer/curl_library.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/system_library.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/peers/test_ca.h"
#include "support/files/test_paths.h"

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

// A workstation may have only one of libcurl's two flavours: git pulls in the
// GnuTLS one (libcurl-gnutls.so.4), not the OpenSSL one (libcurl.so.4). In the
// sandbox one or both are removed from the system library folders, and the
// program's own HTTPS download runs (test-bin/qvt_old_root_probe, linked like
// the executables) against the loopback server: with the test CA it arrives,
// a name the certificate lacks or a CA the server's is not from is refused.
TEST(CurlLibrary, DownloadsOverHttpsWithEitherFlavour) {
  QVT_REQUIRE_SANDBOX();
  namespace fs = std::filesystem;
  test::TempDir tmp;
  std::string error;
  auto ca = test::TestCa::create(tmp / "ca", &error);
  ASSERT_TRUE(ca) << error;
  test::HttpTestServer tls(ca->server_cert, ca->server_key);
  const fs::path payload = tmp.write("payload.bin", std::string(300000, 'q') + "конец");
  tls.set_route("/payload.bin", {.file = payload});
  const auto sum = test::run_subprocess({"sha256sum", payload.string()});
  ASSERT_TRUE(sum.ok()) << sum.all();
  const std::string sha = sum.out.substr(0, 64);
  const std::string probe = (test::test_only_bin_dir() / "qvt_old_root_probe").string();
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"})
    ASSERT_FALSE(system_library_path(name).empty()) << name << " is missing: run scripts/deps.sh";

  struct Case {
    const char* what;
    std::vector<const char*> hidden;
    bool downloads;
  };
  for (const Case& c : {Case{"GnuTLS only", {"libcurl.so.4"}, true},
                        Case{"OpenSSL only", {"libcurl-gnutls.so.4"}, true},
                        Case{"neither", {"libcurl.so.4", "libcurl-gnutls.so.4"}, false}}) {
    SCOPED_TRACE(c.what);
    test::SandboxOptions options;
    options.share = {tmp.path().string()};
    auto result = test::run_in_sandbox(
        [&]() -> int {
          test::ChildChecks checks;
          // Only the sandbox's overlay of /usr loses them.
          for (const char* name : c.hidden)
            for (std::string path; !(path = system_library_path(name)).empty();) fs::remove(path);
          auto download = [&](const std::string& host, const fs::path& ca_file, const std::string& dest) {
            return test::run_subprocess({probe, "download", tls.url("/payload.bin", host), ca_file.string(),
                                         (tmp / dest).string(), sha});
          };
          const auto good = download("localhost", ca->ca_cert, "good.bin");
          if (c.downloads) {
            checks.expect(good.ok() && test::TempDir::read(tmp / "good.bin") == test::TempDir::read(payload),
                          "downloaded: " + good.all());
            // Refused by the TLS check itself ("Ошибка HTTP: ..." with curl's reason).
            auto refused = [&](const test::SubprocessResult& r, const char* dest) {
              return !r.ok() && r.out.find("Ошибка HTTP") != std::string::npos && !fs::exists(tmp / dest);
            };
            const auto wrong_name = download("127.0.0.1", ca->ca_cert, "name.bin");
            checks.expect(refused(wrong_name, "name.bin"), "a name not in the certificate: " + wrong_name.all());
            const auto other_ca = download("localhost", "/etc/ssl/certs/ca-certificates.crt", "ca.bin");
            checks.expect(refused(other_ca, "ca.bin"), "the system's CAs only: " + other_ca.all());
          } else {
            checks.expect(!good.ok() && good.out.find("библиотека libcurl недоступна: ") != std::string::npos &&
                              good.out.find("libcurl-gnutls.so.4") != std::string::npos,
                          "neither flavour: " + good.all());
          }
          return checks.exit_code();
        },
        options);
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

}  // namespace
}  // namespace qvt
