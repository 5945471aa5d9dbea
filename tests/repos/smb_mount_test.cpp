// SMB mounts through fake pkexec, mount and mount.cifs: the fake mount looks
// at the credentials file while it is called; the answers for each exit code;
// and a real already-mounted tmpfs inside the system sandbox.
#include "repos/smb_mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "support/machine/fake_tools.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

constexpr const char* SECRET = "s3cr3t-P@ss";

// Each test gets its own mounts table, temporary folder and tool folder. Tests add the fakes they
// need on top, and mount_smb and unmount_smb are pointed at all of this through paths.
class SmbMount : public ::testing::Test {
 protected:
  SmbMount() {
    paths.proc_mounts = tmp.write("mounts", "proc /proc proc rw 0 0\n").string();
    paths.temp_dir = (tmp / "vartmp").string();
    fs::create_directories(paths.temp_dir);
    fakes.add("mount.cifs");
    fakes.use_on_path();
    // mount.cifs is looked for among the fakes alone: the host may have its own.
    paths.search_path = fakes.bin_dir().string();
  }
  // pkexec runs its command; the fake mount writes what it saw into mount.seen.
  void pkexec_runs_mount(const std::string& mount_tail = "") {
    test::FakeToolBehaviour pk;
    // exec replaces the fake pkexec with the command it was given, so the fake mount sees the same
    // arguments and its exit code becomes the answer.
    pk.extra_script = "exec \"$@\"";
    fakes.add("pkexec", pk);
    test::FakeToolBehaviour mount;
    // The last argument is the -o list. Split at commas, uid=0,gid=0,_netdev,credentials=/t/c
    // yields cred=/t/c, whose mode and owner are read while the file still exists. The prefixes
    // line: and env: keep the file's text apart from the environment, and mount_tail runs only
    // after the report is written.
    mount.extra_script =
        "opts=\"${@: -1}\"\n"
        "cred=$(printf '%s' \"$opts\" | tr ',' '\\n' | sed -n 's/^credentials=//p')\n"
        "{ echo \"opts=$opts\"\n"
        "  if [ -n \"$cred\" ]; then echo \"mode=$(stat -c %a \"$cred\")\"; echo \"uid=$(stat -c %u \"$cred\")\";\n"
        "    sed 's/^/line:/' \"$cred\"; fi\n"
        "  env | sed 's/^/env:/'; } > " + (tmp / "mount.seen").string() + "\n" + mount_tail;
    fakes.add("mount", mount);
  }
  std::string seen() const { return test::TempDir::read(tmp / "mount.seen"); }
  bool temporaries_left() const { return !fs::is_empty(paths.temp_dir); }
  SmbMountRequest request(const std::string& mp_name = "mnt") const {
    SmbMountRequest r;
    r.server = "srv";
    r.share = "repo";
    r.mount_point = (tmp / mp_name).string();
    return r;
  }

  // Declared first because fakes is built from it; members are destroyed in reverse order, so the
  // folder outlives the fakes.
  test::TempDir tmp;
  test::FakeTools fakes{tmp / "fakes"};  // inside the tmp folder the sandbox shares
  SmbMountPaths paths;
};

TEST_F(SmbMount, LoginOptionsAndTheTemporaryCredentialsFile) {
  pkexec_runs_mount();
  const std::string own_file = tmp.write("my.cred", "username=a\npassword=b\n", 0600).string();
  // The first case also gives a user and a password, which the existing file overrules, so no
  // temporary is made. The guest case names a file that does not exist and no user, and falls back
  // to guest.
  struct Case {
    const char* what;
    std::optional<std::string> user, password, file;
    std::vector<std::string> lines;  // of the temporary file; empty: none used
    std::string login_option;        // when no temporary file
  } cases[] = {
      {"credentials file", "ignored", SECRET, own_file, {}, "credentials=" + own_file},
      {"user", "ivan", std::nullopt, std::nullopt, {"line:username=ivan"}, ""},
      {"user and password", "ivan", SECRET, std::nullopt, {"line:username=ivan", std::string("line:password=") + SECRET}, ""},
      {"guest", std::nullopt, std::nullopt, (tmp / "missing.cred").string(), {}, "guest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes.clear_calls();
    auto r = request();
    r.username = c.user;
    r.password = c.password;
    r.credentials_file = c.file;
    auto [ok, message] = mount_smb(r, paths);
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(message, "Смонтировано успешно");
    const auto calls = fakes.calls("pkexec");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 6),
              (std::vector<std::string>{"mount", "-t", "cifs", "//srv/repo", (tmp / "mnt").string(), "-o"}));
    const std::string options = calls[0].args[6];
    const std::string s = seen();
    if (c.lines.empty()) {
      EXPECT_EQ(options, "uid=0,gid=0,_netdev," + c.login_option);
    } else {
      // credentials= is 12 characters long and comes last, so the rest of the string is the path.
      const std::string file = options.substr(options.find("credentials=") + 12);
      EXPECT_EQ(options, "uid=0,gid=0,_netdev,credentials=" + file);
      EXPECT_EQ(fs::path(file).parent_path(), fs::path(paths.temp_dir));
      EXPECT_NE(s.find("mode=600\n"), std::string::npos) << s;
      EXPECT_NE(s.find("uid=" + std::to_string(::geteuid()) + "\n"), std::string::npos) << s;
      std::string lines;
      for (const auto& l : c.lines) lines += l + "\n";
      EXPECT_NE(s.find(lines), std::string::npos) << s;
      EXPECT_FALSE(fs::exists(file));
    }
    // The password travels in no argv and no environment of any child.
    for (const auto& call : fakes.calls())
      for (const auto& a : call.args) EXPECT_EQ(a.find(SECRET), std::string::npos) << a;
    // The line: part of the report may hold the password, as it copies the file, so the search
    // starts at the first env: mark.
    const std::string env_part = s.substr(s.find("env:"));
    EXPECT_EQ(env_part.find(SECRET), std::string::npos);
    EXPECT_FALSE(temporaries_left());
  }
  EXPECT_TRUE(fs::is_directory(tmp / "mnt"));
}

TEST_F(SmbMount, TimeOutStillRemovesTheCredentialsFile) {
  // The fake reports first and then sleeps far past the limit of 5 set below, so the removal is
  // checked on the path where the command is cut off.
  pkexec_runs_mount("sleep 600");
  auto r = request();
  r.username = "ivan";
  r.password = SECRET;
  r.subprocess_timeout = 5;
  auto [ok, message] = mount_smb(r, paths);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Таймаут монтирования (сеть недоступна?)");
  EXPECT_FALSE(temporaries_left());
}

TEST_F(SmbMount, AnswersByExitCodeForMountAndUnmount) {
  // Codes 0, 126 and 127 have fixed texts. For the other codes the text from stderr or stdout is
  // quoted with its outer blanks trimmed, so "  busy \n" becomes busy, and the bare code is given
  // when both are empty. A refusal of access adds a hint when mounting but not when unmounting.
  struct Case {
    int code;
    std::string err, out;
    std::string mount_message, unmount_message;
    bool ok;
  } cases[] = {
      {0, "", "", "Смонтировано успешно", "Отмонтировано успешно", true},
      {126, "", "", "Отменено пользователем (не введён пароль)", "Отменено пользователем (не введён пароль)", false},
      {127, "", "", "pkexec не найден. Установите polkit.", "pkexec не найден. Установите polkit.", false},
      {32, "mount error(13): Permission denied\n", "",
       "Ошибка монтирования: mount error(13): Permission denied Обычно это отказ доступа на SMB-сервере: укажите "
       "учётные данные (username/password) в настройках источника или проверьте права на шару.",
       "Ошибка отмонтирования: mount error(13): Permission denied", false},
      {32, "", "  busy \n", "Ошибка монтирования: busy", "Ошибка отмонтирования: busy", false},
      {5, "", "", "Ошибка монтирования: Код 5", "Ошибка отмонтирования: Код 5", false},
  };
  fs::create_directories(tmp / "mounted");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    test::FakeToolBehaviour pk;
    pk.exit_code = c.code;
    pk.stderr_text = c.err;
    pk.stdout_text = c.out;
    fakes.add("pkexec", pk);
    EXPECT_EQ(mount_smb(request(), paths), std::make_pair(c.ok, c.mount_message));
    // unmount_smb reads the table before it runs anything, so without this row it would answer "Не
    // смонтировано" and call no pkexec.
    tmp.write("mounts", "//srv/repo " + (tmp / "mounted").string() + " cifs rw 0 0\n");
    fakes.clear_calls();
    // The path is given as mounted/x/../ though x does not exist; umount must still get the plain
    // mounted path, as the table spells it.
    EXPECT_EQ(unmount_smb((tmp / "mounted" / "x" / "..").string() + "/", paths), std::make_pair(c.ok, c.unmount_message));
    const auto calls = fakes.calls("pkexec");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"umount", (tmp / "mounted").string()}));
    // Left empty after the last case, the table makes the unmount below the loop a success that
    // runs no command.
    tmp.write("mounts", "");
  }
  fakes.clear_calls();
  EXPECT_EQ(unmount_smb((tmp / "mounted").string(), paths), std::make_pair(true, std::string("Не смонтировано")));
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_TRUE(fs::is_directory(tmp / "mounted"));
}

TEST_F(SmbMount, RefusalsBeforeAnyCommand) {
  test::FakeToolBehaviour pk;
  fakes.add("pkexec", pk);
  auto r = request();
  // The -o list is split at commas, so a comma in the path would cut the credentials option short.
  r.credentials_file = tmp.write("a,b", "").string();
  EXPECT_EQ(mount_smb(r, paths).second,
            "Недопустимый путь файла учётных данных (запятая или перевод строки): " + *r.credentials_file);
  // This file is never created, so the refusal rests on the path's text and comes before the
  // fallback to guest for a missing file.
  r.credentials_file = (tmp / "a\nb").string();
  EXPECT_FALSE(mount_smb(r, paths).first);
  // The credentials file holds one setting per line, so a line break in either value would start a
  // new line in it.
  for (auto [user, password] : {std::pair<std::string, std::string>{"iv\nan", ""}, {"ivan", "pa\nss"}}) {
    r = request();
    r.username = user;
    r.password = password;
    EXPECT_EQ(mount_smb(r, paths).second, "Имя пользователя или пароль SMB содержат перевод строки");
  }
  fs::remove(fakes.bin_dir() / "mount.cifs");
  EXPECT_EQ(mount_smb(request(), paths).second, "mount.cifs не найден. Установите пакет cifs-utils.");
  tmp.write("file", "");
  // A folder cannot be made below a regular file. mount.cifs is still gone at this point, so this
  // answer shows that the mount point is created before the program is looked for. The system's
  // own error text after the colon is left open.
  EXPECT_EQ(mount_smb(request("file/mp"), paths).second.rfind("Не удалось создать " + (tmp / "file/mp").string() + ": ", 0), 0u);
  EXPECT_TRUE(fakes.calls("pkexec").empty());
  EXPECT_FALSE(is_mount_point_mounted("", paths.proc_mounts));
  EXPECT_FALSE(is_mount_point_mounted((tmp / "missing").string(), paths.proc_mounts));
  EXPECT_FALSE(is_mount_point_mounted("/proc", (tmp / "no-table").string()));
  EXPECT_TRUE(is_mount_point_mounted("/proc/self/..", paths.proc_mounts));
}

// A real mount: a tmpfs at the mount point in a private mount namespace.
TEST_F(SmbMount, AlreadyMountedTmpfsNeedsNoPkexec) {
  QVT_REQUIRE_SANDBOX();
  test::FakeToolBehaviour pk;
  fakes.add("pkexec", pk);
  fs::create_directories(tmp / "mp");
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  auto r = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks checks;
        checks.expect(::mount("tmpfs", (tmp / "mp").c_str(), "tmpfs", 0, "size=1m") == 0, "tmpfs mounted");
        auto req = request("mp");
        // Default paths replace the fixture's, whose table file does not list the new tmpfs.
        auto [ok, message] = mount_smb(req, {});
        checks.expect(ok && message == "Уже смонтировано", "answer: " + message);
        checks.expect(fakes.calls("pkexec").empty(), "no pkexec");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
