// HTTP(S) transfers of download_file against the test server on 127.0.0.1.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/transfer/part_file.h"
#include "support/peers/http_test_server.h"
#include "support/files/temp_dir.h"
#include "support/peers/test_ca.h"

namespace qvt {
namespace {

using test::HttpRoute;
using test::HttpTestServer;

// Makes contents in which a misplaced block shows. The step of 7 runs through 26 values before
// repeating, and i / 251 shifts the pattern by one more every 251 bytes. With seed 'a', index 0
// gives 'a', 1 gives 'h', and 251 gives (1757 + 1) % 26 = 16, which is 'q'.
std::string http_payload(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

// Runs whole downloads through download_file, so the tests see the PartFile, the final move and
// the error text together. Home and destination both lie in the temporary directory, and the
// process-wide cancel flag is cleared around each test.
class DownloadHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    settings.real_user_home = [this] { return tmp.path(); };
  }
  void TearDown() override { set_cancel_operation(false); }

  // The downloader is new for each call, so two calls in one test share the settings and the files
  // on disk but not the object.
  DownloadResult get(const std::string& url, DownloadOptions options = {}) {
    UniversalDownloader d(settings);
    return d.download_file(url, dest, options);
  }
  // Gives out/file.bin.http.part, the name some tests below write out by hand.
  std::filesystem::path part() const { return _get_temp_file_path(dest, "http"); }

  test::TempDir tmp;
  DownloadSettings settings;
  std::filesystem::path dest = tmp / "out/file.bin";
  HttpTestServer server;
};

TEST_F(DownloadHttp, FreshDownloadMovesCompleteFileOntoDestination) {
  const std::string data = http_payload(300000);
  server.set_route("/f", {.body = data, .etag = "\"v1\""});
  auto r = get(server.url("/f"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, dest.string());
  EXPECT_EQ(test::TempDir::read(dest), data);
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(DownloadHttp, ResumeAppendsAfter206AndSendsValidator) {
  const std::string data = http_payload(100000);
  // The server hangs up after 40000 of 100000 bytes, which leaves a PartFile to resume from.
  server.set_route("/f", {.body = data, .etag = "\"v1\"", .close_after = 40000});
  auto first = get(server.url("/f"));
  ASSERT_FALSE(first.ok);
  ASSERT_EQ(part_file_size(part()).value_or(0), 40000u);
  struct stat st;
  ASSERT_EQ(::stat(part().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same body and ETag, now without the early close. The request list is emptied so that reqs[0]
  // is the resuming request.
  server.set_route("/f", {.body = data, .etag = "\"v1\""});
  server.clear_requests();
  auto second = get(server.url("/f"));
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The 40000 bytes held are offsets 0 to 39999, so the next one wanted is 40000. The validator is
  // the ETag of the first response, which had to outlive the first downloader.
  EXPECT_EQ(reqs[0].headers["range"], "bytes=40000-");
  EXPECT_EQ(reqs[0].headers["if-range"], "\"v1\"");
}

// A server that ignores Range (200), refuses it (416) or whose file changed
// (If-Range no longer matches, so 200): the body is written from byte 0.
TEST_F(DownloadHttp, RestartsFromZeroWhenRangeIsNotHonoured) {
  const std::string data = http_payload(50000, 'b');
  struct Case {
    const char* name;
    HttpRoute route;
  } cases[] = {
      {"200 to Range", {.body = data, .ignore_range = true}},
      {"416", {.body = data, .always_416 = true}},
      {"changed file", {.body = data, .etag = "\"v2\""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the result of the previous row, so that the final comparison can be met only by this
    // row's download. The directory must exist before the PartFile is opened in it.
    std::filesystem::remove(dest);
    std::filesystem::create_directories(dest.parent_path());
    {
      int fd = open_part_file(part(), false, nullptr);
      ASSERT_GE(fd, 0);
      ::write(fd, "STALE-PREFIX", 12);
      // Only the changed-file row records a validator: the PartFile claims "v1" while the server
      // now offers "v2".
      if (c.route.etag == "\"v2\"") write_part_validator(fd, "\"v1\"");
      ::close(fd);
    }
    server.set_route("/f", c.route);
    auto r = get(server.url("/f"));
    ASSERT_TRUE(r.ok) << r.text;
    // Any of the 12 stale bytes left at the front, or a body appended after them, would break this
    // equality.
    EXPECT_EQ(test::TempDir::read(dest), data);
  }
}

TEST_F(DownloadHttp, ErrorStatusKeepsPartFileAndDestination) {
  tmp.write("out/file.bin", "old content");
  // Placed where part() points, to show that the body of the 404 response is neither appended to
  // it nor written over it.
  tmp.write("out/file.bin.http.part", "partial");
  auto r = get(server.url("/missing"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("Ошибка HTTP: 404"), std::string::npos) << r.text;
  EXPECT_EQ(test::TempDir::read(part()), "partial");
  EXPECT_EQ(test::TempDir::read(dest), "old content");
}

// A successful status is not enough: a body of no bytes counts as a failure, and no empty file
// appears at the destination.
TEST_F(DownloadHttp, ZeroLengthFileFails) {
  server.set_route("/empty", {.body = ""});
  auto r = get(server.url("/empty"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Файл пуст или не создан");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadHttp, EarlyCloseFailsAndKeepsPartFileForResume) {
  const std::string data = http_payload(200000, 'c');
  tmp.write("out/file.bin", "old content");
  server.set_route("/f", {.body = data, .etag = "\"e\"", .close_after = 70000});
  auto r = get(server.url("/f"));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("Ошибка HTTP"), std::string::npos) << r.text;
  // The 70000 bytes received stay for the next attempt, while the old destination is untouched
  // because it is replaced only by a complete file.
  EXPECT_EQ(part_file_size(part()).value_or(0), 70000u);
  EXPECT_EQ(test::TempDir::read(dest), "old content");

  server.set_route("/f", {.body = data, .etag = "\"e\""});
  r = get(server.url("/f"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
}

TEST_F(DownloadHttp, OverLongPartFileIsDiscarded) {
  const std::string data = http_payload(1000, 'd');
  // 5000 bytes held for a file of 1000, so there is nothing at offset 5000 to resume with. The
  // other seed makes leftover bytes differ from the expected ones.
  tmp.write("out/file.bin.http.part", http_payload(5000, 'z'));
  server.set_route("/f", {.body = data});
  auto r = get(server.url("/f"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
}

TEST_F(DownloadHttp, BasicLoginAnswersChallengeAndStaysWithOriginalHost) {
  const std::string data = http_payload(1000, 'e');
  server.set_route("/secret", {.body = data, .basic_auth = "alice:s3cret"});
  DownloadOptions opts;
  opts.auth = DownloadAuth{"alice", "s3cret", std::nullopt};
  auto r = get(server.url("/secret"), opts);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // unauthenticated first, then the answer to the challenge
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[1].headers.count("authorization"), 1u);

  // A redirect to another host gets no credentials.
  HttpTestServer other;
  other.set_route("/moved", {.body = data});
  server.set_route("/go", {.redirect_to = other.url("/moved", "localhost")});
  std::filesystem::remove(dest);
  r = get(server.url("/go"), opts);
  ASSERT_TRUE(r.ok) << r.text;
  for (const auto& req : other.requests()) EXPECT_EQ(req.headers.count("authorization"), 0u);
}

TEST_F(DownloadHttp, WrongLoginFails) {
  server.set_route("/secret", {.body = "x", .basic_auth = "alice:s3cret"});
  DownloadOptions opts;
  opts.auth = DownloadAuth{"alice", "wrong", std::nullopt};
  auto r = get(server.url("/secret"), opts);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("401"), std::string::npos) << r.text;
}

TEST_F(DownloadHttp, CancelRaisesAndKeepsPartFile) {
  const std::string data = http_payload(400000, 'f');
  // About 98 pieces at 20 ms make the transfer last some 2 s. The fifth piece brings 20480 bytes,
  // just over the 5 percent at which the callback below cancels.
  server.set_route("/slow", {.body = data, .trickle_bytes = 4096, .trickle_interval = std::chrono::milliseconds(20)});
  DownloadOptions opts;
  opts.progress_manager = [](const ProgressReport& r) {
    if (r.stage_progress > 5) set_cancel_operation(true);  // past 20 000 of 400 000 bytes
  };
  EXPECT_THROW(get(server.url("/slow"), opts), DownloadCancelled);
  // An HTTP PartFile survives a cancel and can be resumed, whereas the git transport deletes its
  // own.
  EXPECT_GT(part_file_size(part()).value_or(0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadHttp, DigestMismatchLeavesDestinationByteIdentical) {
  const std::string data = http_payload(5000, 'g');
  tmp.write("out/file.bin", "old content");
  server.set_route("/f", {.body = data});
  DownloadOptions opts;
  opts.expected_sha256 = std::string(64, '0');
  auto r = get(server.url("/f"), opts);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(test::TempDir::read(dest), "old content");
  // Unlike a transfer that broke off, one whose digest is wrong loses its PartFile, so a retry
  // cannot resume from bad bytes.
  EXPECT_FALSE(std::filesystem::exists(part()));

  // The same options go into the second call, so the digest that failed has to be taken out first.
  opts.expected_sha256.clear();
  opts.expected_md5 = "";
  r = get(server.url("/f"), opts);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(test::TempDir::read(dest), data);
}

// Adds no members: the inherited plain server serves as the target of the downgrade, next to a TLS
// server made in the test.
class DownloadHttps : public DownloadHttp {};

TEST_F(DownloadHttps, TestCaSucceedsWrongHostAndDowngradeFail) {
  std::string error;
  auto ca = test::TestCa::create(tmp / "ca", &error);
  ASSERT_TRUE(ca) << error;
  HttpTestServer tls(ca->server_cert, ca->server_key);
  const std::string data = http_payload(20000, 'h');
  tls.set_route("/f", {.body = data});
  // The downloader is given only the CA certificate; the server's own certificate and key stay
  // with the test server.
  settings.ca_file = ca->ca_cert.string();

  auto r = get(tls.url("/f", "localhost"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);

  // From here on every download must fail, so the check for a missing destination at the end
  // covers all three of them.
  std::filesystem::remove(dest);
  r = get(tls.url("/f", "127.0.0.1"));  // not a name in the certificate
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("Ошибка HTTP"), std::string::npos);

  // Without the test CA the system trust store does not know the server.
  settings.ca_file.clear();
  r = get(tls.url("/f", "localhost"));
  EXPECT_FALSE(r.ok);

  // https -> http redirect is refused.
  settings.ca_file = ca->ca_cert.string();
  server.set_route("/plain", {.body = data});
  tls.set_route("/down", {.redirect_to = server.url("/plain")});
  r = get(tls.url("/down", "localhost"));
  EXPECT_FALSE(r.ok);
  // Nothing else in this test uses the plain server, so an empty list proves that the redirect was
  // refused before any request went out, not after a reply. The CA was put back beforehand so that
  // trust is not the cause of the failure.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dest));
}

}  // namespace
}  // namespace qvt
