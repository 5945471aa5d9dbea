// The one SMB login of transfers and queries: which form it takes, what the
// authentication file holds, and that no password reaches a child's command
// line or environment.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/download/downloader.h"
#include "core/download/source_manifest.h"
#include "core/transfer/smb/smb_login.h"
#include "support/machine/fake_tools.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Keeps home and the directory for secrets apart, so a test can tell the user's own credentials
// file from a temporary authentication file by its path. Both directories lie in the temporary
// tree, so a real ~/.smbcredentials cannot take part.
class SmbLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(secrets());
    settings.real_user_home = [this] { return home(); };
    settings.secret_temp_dir = secrets();
    // Does nothing, so the modes checked below are those set by the login code itself.
    settings.fix_permissions = [](const fs::path&, bool) {};
  }
  fs::path home() const { return tmp / "home"; }
  fs::path secrets() const { return tmp / "secrets"; }
  bool secrets_empty() const { return fs::is_empty(secrets()); }

  test::TempDir tmp;
  DownloadSettings settings;
};

// An authentication file is made only for a password that is not empty; a user or a domain alone
// still leads to -N. Without a user the name becomes "guest", and the domain line appears only if
// a domain was given.
TEST_F(SmbLoginTest, FormsOfTheLogin) {
  struct Case {
    const char* what;
    DownloadAuth auth;
    const char* file;  // the authentication file's text; null for -N
  } cases[] = {
      {"no login", {}, nullptr},
      {"user without password", {"u", std::nullopt, std::nullopt}, nullptr},
      {"empty password", {"u", "", "D"}, nullptr},
      {"password only", {std::nullopt, "pw", std::nullopt}, "username=guest\npassword=pw\n"},
      {"user, domain, password", {"u", "p w", "D"}, "username=u\npassword=p w\ndomain=D\n"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto login = SmbLogin::build(settings, &c.auth, &error);
    ASSERT_TRUE(login) << c.what << ": " << error;
    // Rows without a file end here, since there is no second argument to read.
    if (!c.file) {
      EXPECT_EQ(login->args(), std::vector<std::string>{"-N"}) << c.what;
      continue;
    }
    ASSERT_EQ(login->args().size(), 2u) << c.what;
    EXPECT_EQ(login->args()[0], "-A") << c.what;
    // Copied out of the login, because the path is still needed after reset() has destroyed it.
    const fs::path file = login->args()[1];
    EXPECT_EQ(file.parent_path(), secrets()) << c.what;
    EXPECT_EQ(test::TempDir::read(file), c.file) << c.what;
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    login.reset();
    EXPECT_FALSE(fs::exists(file)) << c.what << ": removed with the login";
  }
  // Both the login and the error pointer may be null.
  auto none = SmbLogin::build(settings, nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->args(), std::vector<std::string>{"-N"});

  // The real user's ~/.smbcredentials wins over any login and is never removed.
  tmp.write("home/.smbcredentials", "username=a\npassword=b\n");
  const DownloadAuth auth{"u", "pw", std::nullopt};
  {
    // The inner scope destroys the login before the checks that follow, which would otherwise not
    // show what its destructor spares.
    auto login = SmbLogin::build(settings, &auth, nullptr);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->args(), (std::vector<std::string>{"-A", (home() / ".smbcredentials").string()}));
  }
  EXPECT_TRUE(fs::exists(home() / ".smbcredentials"));
  // The password passed in was not written to a temporary file that stayed behind, either.
  EXPECT_TRUE(secrets_empty());
}

// A transfer and a version read both hand smbclient the same file form: the
// password is in no argument and no environment variable of the child.
TEST_F(SmbLoginTest, TransfersAndQueriesUseTheFileForm) {
  test::FakeTools fakes;
  const fs::path seen = tmp / "seen";
  fs::create_directories(seen);
  test::FakeToolBehaviour smbclient;
  // The fake fails each call with this status, which is enough here: the test is about how the
  // child is called, and the status also has to come out as the message compared below.
  smbclient.exit_code = 1;
  smbclient.read_stdin = false;
  smbclient.stderr_text = "NT_STATUS_OBJECT_NAME_NOT_FOUND\n";
  // PASSWD is the variable from which smbclient can take a password.
  smbclient.record_env = {"PASSWD"};
  // Copies the file named after -A while the child runs, because the login removes it afterwards.
  // It appends, so every call leaves its own copy in "auth".
  smbclient.extra_script = "prev=''; for a in \"$@\"; do if [ \"$prev\" = -A ]; then cat \"$a\" >> '" +
                           (seen / "auth").string() + "'; fi; prev=\"$a\"; done";
  fakes.add("smbclient", smbclient);
  settings.smbclient_program = (fakes.bin_dir() / "smbclient").string();

  UniversalDownloader d(settings);
  DownloadOptions options;
  options.auth = DownloadAuth{"bob", "s3cret-pw", "WORK"};
  auto r = d.download_file("smb://127.0.0.1/share/dir/file.bin", tmp / "out/file.bin", options);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Файл не найден на SMB сервере");

  // The same login as above, given as separate source parameters; it has to produce the same file
  // text.
  const Json source = {{"type", "smb"},
                       {"params", {{"server", "127.0.0.1"}, {"share", "share"}, {"username", "bob"},
                                   {"password", "s3cret-pw"}, {"domain", "WORK"}}}};
  EXPECT_FALSE(get_manifest_from_source(d, SourceRecord(source)));

  const auto calls = fakes.calls("smbclient");
  ASSERT_GE(calls.size(), 3u);  // the size query and the transfer, then the read
  for (const auto& call : calls) {
    EXPECT_EQ(call.env.count("PASSWD"), 0u);
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("s3cret-pw"), std::string::npos) << arg;
    EXPECT_NE(std::find(call.args.begin(), call.args.end(), "-A"), call.args.end());
  }
  std::string expected;
  // One copy is expected for each recorded call, three calls giving nine lines. A call without a
  // file, or with other contents, would make the texts differ.
  for (size_t i = 0; i < calls.size(); ++i) expected += "username=bob\npassword=s3cret-pw\ndomain=WORK\n";
  EXPECT_EQ(test::TempDir::read(seen / "auth"), expected);
  // Failed transfers and reads must clean up as well, and every call here failed.
  EXPECT_TRUE(secrets_empty());
}

}  // namespace
}  // namespace qvt
