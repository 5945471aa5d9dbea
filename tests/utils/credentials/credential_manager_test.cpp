/*
 * Exercises a JSON-backed credential store: how source URLs become entry keys, how passwords are
 * encrypted under a key derived from host, user and home, and how damaged files, backups, file
 * modes and log lines are handled. The stores built directly live in a temporary folder and take
 * fixed facts through facts_options, so their results do not depend on the machine. Two tests
 * start a Python interpreter that derives the key independently, and they are skipped when its
 * cryptography module is not available. Log checks open a LogCapture before the call under test
 * and search the text that finish() returns.
 */
#include "utils/credentials/credential_manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process/kill_loop.h"
#include "support/files/log_capture.h"
#include "support/files/temp_dir.h"
#include "utils/credentials/fernet.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// The path is absolute because execv in run_capture does no PATH search.
constexpr const char* PYTHON = "/usr/bin/python3";

// A status of -1 means that the pipes could not be made or that the child was ended by a signal;
// 127 means that the program could not be executed.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs argv with `input` on stdin and returns the exit status and stdout.
RunResult run_capture(const std::vector<std::string>& argv, const std::string& input = {}) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // The child must drop its copy of the write end of its own stdin, or a program that reads to
    // the end of input would wait for itself.
    close(in_pipe[1]);
    close(out_pipe[0]);
    // The pointers borrow the strings of argv, which stay alive until execv replaces the process
    // image. The list must end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit rather than exit, because the child is a copy of the test process: exit would run its
    // exit handlers and flush stdio buffers inherited from the parent a second time.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept the write end of out_pipe, the read loop
  // below would not see end of file after the child finished.
  close(in_pipe[0]);
  close(out_pipe[1]);
  // The negation before the cast keeps GCC from warning about the ignored result; a plain cast to
  // void does not.
  if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
  // Closing the pipe is what signals end of input. PY_STORE reads stdin to the end before it looks
  // at the action, so it needs this even when there is no input.
  close(in_pipe[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int st = 0;
  // The wait comes after stdout has been drained. In the other order a child with more output than
  // the pipe holds would block in write and not exit.
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The static makes the probe run once per process, and the access() check comes first so that
// nothing is forked when the interpreter is not there.
bool python_has_cryptography() {
  static const bool ok = access(PYTHON, X_OK) == 0 &&
                         run_capture({PYTHON, "-c", "import cryptography.fernet"}).status == 0;
  return ok;
}

// The reference derivation and stored form, done by Python's cryptography.
// argv: host user home; stdin carries the data of the action.
constexpr const char* PY_STORE = R"PY(
import base64, hashlib, sys
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
action, host, user, home = sys.argv[1:5]
salt = hashlib.sha256(f"{host}:{user}:{home}".encode()).digest()
kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
key = base64.urlsafe_b64encode(kdf.derive(f"{host}{user}".encode()))
data = sys.stdin.buffer.read()
if action == "key":
    sys.stdout.write(key.decode())
elif action == "decrypt":
    sys.stdout.buffer.write(Fernet(key).decrypt(base64.b64decode(data)))
elif action == "encrypt":
    sys.stdout.write(base64.b64encode(Fernet(key).encrypt(data)).decode())
)PY";

// With -c, Python puts "-c" itself in sys.argv[0], so the action lands in sys.argv[1] and the
// three facts follow in the order the script unpacks them. A failed run is recorded by EXPECT and
// the function still returns whatever was printed.
std::string python_store(const std::string& action, const CredentialKeyFacts& f, const std::string& input = {}) {
  auto r = run_capture({PYTHON, "-c", PY_STORE, action, f.host, f.user, f.home}, input);
  EXPECT_EQ(r.status, 0) << action;
  return r.out;
}

// lstat reports on a link itself rather than on its target. The -1 for a path that cannot be
// examined differs from every masked mode, so a comparison with 0600 then fails.
int file_mode(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

json read_json(const fs::path& p) { return json::parse(TempDir::read(p)); }

// The facts are copied into the callback, so the store may ask for them after the caller's
// argument is gone. The counter is held by pointer and must outlive the store.
CredentialManager::Options facts_options(CredentialKeyFacts facts, std::atomic<int>* calls = nullptr) {
  CredentialManager::Options o;
  o.key_facts = [facts, calls] {
    if (calls) ++*calls;
    return facts;
  };
  return o;
}

const CredentialKeyFacts WS_FACTS{"astra-ws-07", "root", "/root"};

TEST(CredentialStore, ServerKeys) {
  struct Case { const char* url; const char* key; };
  // Paths on one server share a key. ftp and https keep the port and https also keeps the user,
  // while ssh and scp drop the port and scp drops the user, which ends at the last @, as
  // "me@x@host:2222" shows. The scheme is lowercased but the host keeps its case. For gdrive the
  // key is the first segment after the base id, or the id itself when it stands alone, and text
  // without a scheme comes back unchanged.
  const Case cases[] = {
      {"smb://srv/share/dir/f.tar.gz", "smb://srv"},
      {"ftp://host:990/pub/f", "ftp://host:990"},
      {"ssh://host:22/x", "ssh://host"},
      {"scp://me@x@host:2222/y", "scp://host"},
      {"gdrive://BASEID/Folder/f", "gdrive://Folder"},
      {"gdrive://BASEID/f", "gdrive://f"},
      {"gdrive://FILEID", "gdrive://FILEID"},
      {"file:///x", "file:///x"},
      {"https://user@web.example:8443/a/b?q=1", "https://user@web.example:8443"},
      {"HTTP://Web.Example/a", "http://Web.Example"},
      {"smb://srv", "smb://srv"},
      {"plain/path/f", "plain/path/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_source_url(c.url), c.key) << c.url;

  test::LogCapture log;
  // The bracket of the IPv6 host is not closed, so the URL cannot be split; it is returned
  // unchanged and a warning is logged.
  EXPECT_EQ(normalize_source_url("http://[::1/x"), "http://[::1/x");
  EXPECT_NE(log.finish().find("[WARNING] Ошибка нормализации URL: "), std::string::npos);
}

TEST(CredentialStore, DerivedKeyMatchesPython) {
  if (!python_has_cryptography()) GTEST_SKIP() << "нет python3-cryptography в /usr/bin/python3";
  // Besides plain ASCII the cases take multibyte names and an empty home. Python hashes the UTF-8
  // bytes of "host:user:home", so both sides must agree on the encoding and keep the separator
  // before an empty part.
  const CredentialKeyFacts cases[] = {WS_FACTS, {"АРМ-12", "оператор", "/home/оператор"}, {"h", "unknown", ""}};
  for (const auto& f : cases) {
    auto key = derive_credential_key(f);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, python_store("key", f)) << f.host;
  }
}

TEST(CredentialStore, StoredSecretsInteroperateWithPython) {
  if (!python_has_cryptography()) GTEST_SKIP() << "нет python3-cryptography в /usr/bin/python3";
  TempDir dir;
  const auto file = dir / ".qvt-credentials.json";
  CredentialManager store(file, facts_options(WS_FACTS));
  // Quotes, a semicolon, spaces, dollar signs and a two-byte letter show that neither JSON
  // escaping nor encoding alters the value on its way through the file.
  const std::string password = "pa$$ wörd \"; 'x";
  ASSERT_TRUE(store.save_credentials_for_source("smb://fs01/share/f", "ivanov", password, "CORP"));

  // Written here, read by Python with its own derivation of the same key.
  const json entry = read_json(file)["credentials"]["smb://fs01"];
  // User name and domain are stored in clear text; the password is the encrypted field here.
  EXPECT_EQ(entry["username"], "ivanov");
  EXPECT_EQ(entry["domain"], "CORP");
  EXPECT_EQ(entry["encrypted"], true);
  // The stored field is standard base64 around the Fernet token, so the reference first removes
  // that layer and then decrypts the token.
  EXPECT_EQ(python_store("decrypt", WS_FACTS, entry["password"].get<std::string>()), password);

  // Written by Python (as a store of an earlier build on this workstation), read here.
  json data = read_json(file);
  data["credentials"]["ftp://mirror:21"] = {{"encrypted", true}, {"username", "anon"},
                                           {"api_key", python_store("encrypt", WS_FACTS, "ключ-API")}};
  ASSERT_TRUE(store.save_credentials(data));
  auto got = store.get_credentials_for_source("ftp://mirror:21/pub/x.tar.gz");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->username.value_or(""), "anon");
  EXPECT_TRUE(got->has_api_key);
  EXPECT_EQ(got->api_key.value_or("<none>"), "ключ-API");
  EXPECT_FALSE(got->has_password);
}

TEST(CredentialStore, KeyIsDerivedOnceAndNeverWritten) {
  TempDir dir;
  const auto file = dir / "store.json";
  std::atomic<int> calls{0};
  CredentialManager store(file, facts_options(WS_FACTS, &calls));
  // Repeated saves replace the same entry, so "p2" is the value read back, and the backup holds
  // the store as it was after "p1". Both files therefore carry an encrypted password when they are
  // searched for the key.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.save_credentials_for_source("smb://a", "u", "p" + std::to_string(i)));
  EXPECT_EQ(store.get_credentials_for_source("smb://a/x")->password.value_or(""), "p2");
  // Three saves and one read use the key four times, yet the facts were asked for once.
  EXPECT_EQ(calls.load(), 1);
  const std::string key = *derive_credential_key(WS_FACTS);
  EXPECT_EQ(TempDir::read(file).find(key), std::string::npos);
  EXPECT_EQ(TempDir::read(fs::path(file.string() + ".bak")).find(key), std::string::npos);
}

TEST(CredentialStore, CreatesMissingFileAndRepairsMode) {
  TempDir dir;
  const auto file = dir / ".qvt-credentials.json";
  {
    // Capturing starts before the constructor, so the creation message is counted whether the
    // constructor or load_credentials writes it.
    test::LogCapture log;
    CredentialManager store(file, facts_options(WS_FACTS));
    store.load_credentials();
    const std::string out = log.finish();
    const std::string created = "[INFO] Создан файл учетных данных: " + file.string();
    ASSERT_NE(out.find(created), std::string::npos) << out;
    // The first and the last occurrence coincide only if the message appears exactly once.
    EXPECT_EQ(out.find(created), out.rfind(created)) << "creation logged once";
  }
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_EQ(read_json(file), json({{"version", "1.0"}, {"credentials", json::object()}}));

  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  CredentialManager store(file, facts_options(WS_FACTS));
  // The constructor has already narrowed the mode, so it is widened again to give load_credentials
  // something to repair and report.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  test::LogCapture log;
  store.load_credentials();
  EXPECT_NE(log.finish().find("[WARNING] Файл учетных данных имеет неправильные права (0o644), исправляем..."),
            std::string::npos);
  EXPECT_EQ(file_mode(file), 0600);
}

// A file the store cannot use, unparsable or valid JSON of another shape,
// reads as the empty store on every read path, with one message that names
// the file in Russian; the next save writes a valid store and keeps the file
// as the backup.
TEST(CredentialStore, DamagedFileLoadsEmptyAndNextSaveKeepsItAsBackup) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Apart from the first, the cases are valid JSON and fail on their shape, at different depths:
  // the root, the credentials member, an entry, and a field within an entry.
  const Case cases[] = {
      // Cut inside a legacy plain-base64 password and followed by stray bytes.
      {"unparsable", "{\"version\": \"1.0\", \"credentials\": {\"smb://old\": {\"password\": \"c2VjcmV0\n\x01"},
      {"array", "[1, 2, 3]"},
      {"text", "\"c2VjcmV0\""},
      {"no credentials", R"({"version": "1.0"})"},
      {"credentials an array", R"({"version": "1.0", "credentials": ["smb://old", "c2VjcmV0"]})"},
      {"entry a text", R"({"version": "1.0", "credentials": {"smb://old": "c2VjcmV0"}})"},
      {"user name a number", R"({"version": "1.0", "credentials": {"smb://old": {"username": 5}}})"},
      {"password an object",
       R"({"version": "1.0", "credentials": {"smb://old": {"username": "u", "password": {"v": "c2VjcmV0"}}}})"},
  };
  const json empty = {{"version", "1.0"}, {"credentials", json::object()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Mode 0600 keeps the repair of permissions out of this test.
    const auto file = dir.write(".qvt-credentials.json", c.content, 0600);
    CredentialManager store(file, facts_options(WS_FACTS));
    const std::string damaged = "[ERROR] Ошибка загрузки учетных данных: " + file.string() + ": файл повреждён";
    test::LogCapture log;
    EXPECT_EQ(store.load_credentials(), empty);
    EXPECT_FALSE(store.get_credentials_for_source("smb://old/share/f").has_value());
    EXPECT_FALSE(store.stored_login_for("smb://old/share/f").has_value());
    const std::string out = log.finish();
    std::size_t said = 0;
    for (auto at = out.find(damaged); at != std::string::npos; at = out.find(damaged, at + 1)) ++said;
    // The three read calls above report the damage once each. Whatever the constructor logged is
    // not counted, because capturing began after it.
    EXPECT_EQ(said, 3u) << out;
    EXPECT_EQ(out.find("json.exception"), std::string::npos) << out;
    EXPECT_EQ(out.find("Ошибка получения учетных данных"), std::string::npos) << out;
    // The parser's own message would quote the stored secret around the fault.
    EXPECT_EQ(out.find("c2VjcmV0"), std::string::npos) << out;

    test::LogCapture save_log;
    ASSERT_TRUE(store.save_credentials_for_source("smb://new/share", "u", "p"));
    // A save reads the present file first in order to merge the new entry, so it meets the damage
    // and reports it too.
    EXPECT_NE(save_log.finish().find(damaged), std::string::npos);
    const json now = read_json(file);
    EXPECT_EQ(now["version"], "1.0");
    EXPECT_TRUE(now["credentials"].contains("smb://new"));
    EXPECT_FALSE(now["credentials"].contains("smb://old"));
    const auto bak = fs::path(file.string() + ".bak");
    // The backup is compared as raw bytes, stray control byte included: the damaged file is kept
    // as it was and not rewritten from parsed data.
    EXPECT_EQ(TempDir::read(bak), c.content);
    EXPECT_EQ(file_mode(bak), 0600);
    EXPECT_EQ(file_mode(file), 0600);
    EXPECT_EQ(store.get_credentials_for_source("smb://new/share")->username, "u");
    // Temporary files of the atomic writes are gone.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
    // The two entries are the store and its .bak.
    EXPECT_EQ(entries, 2);
  }
}

TEST(CredentialStore, BackupKeepsPreviousTimesAndNeverWidensMode) {
  TempDir dir;
  const auto file = dir.write("c.json", R"({"version": "1.0", "credentials": {}})", 0644);
  // Access time and modification time, in that order. A stamp far in the past tells a backup that
  // keeps the times from one stamped at the moment of the save.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  CredentialManager store(file, facts_options(WS_FACTS));  // repairs to 0600
  // The store is opened to 0644 once more so that the save backs up a file with a wide mode; the
  // copy must still come out as 0600.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  ASSERT_TRUE(store.save_credentials(json({{"version", "1.0"}, {"credentials", json::object()}})));
  struct stat st {};
  const auto bak = fs::path(file.string() + ".bak");
  ASSERT_EQ(stat(bak.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Saves killed at random moments leave no named copy of the store behind,
// but for at most one the next save removes.
TEST(CredentialStore, KilledSavesLeaveNoTemporaries) {
  TempDir dir;
  const auto file = dir / ".qvt-credentials.json";
  auto options = facts_options(WS_FACTS);
  options.cipher_available = false;  // no key derivation in every round
  CredentialManager store(file, options);
  json data = store.load_credentials();
  data["credentials"]["smb://srv"] = {{"encrypted", true}, {"username", "u"}, {"password", base64_encode("secret")}};
  // This save puts the same data in place that the killed rounds write. Wherever a round is cut
  // off, the store therefore has the same content, and the final comparisons of file and backup
  // hold.
  ASSERT_TRUE(store.save_credentials(data));
  auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      // The temporary name is a dot, the store's file name and a part with ".tmp-", so for this
      // store it begins with two dots. The comparison yields 0 or 1, which is added to the count.
      n += name.rfind("." + file.filename().string(), 0) == 0 && name.find(".tmp-") != std::string::npos;
    }
    return n;
  };
  ASSERT_EQ(test::kill_at_random_moments([&] { store.save_credentials(data); }), "");
  EXPECT_LE(temporaries(), 1);
  ASSERT_TRUE(store.save_credentials(data));
  EXPECT_EQ(temporaries(), 0);
  EXPECT_EQ(read_json(file), data);
  EXPECT_EQ(read_json(fs::path(file.string() + ".bak")), data);
  EXPECT_EQ(file_mode(file), 0600);
}

TEST(CredentialStore, SaveReplacesLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const auto target = dir.write("elsewhere.txt", "untouched", 0644);
  const auto file = dir / "c.json";
  CredentialManager store(file, facts_options(WS_FACTS));
  // The constructor creates the store file, so it has to go before a link can take its name.
  fs::remove(file);
  fs::create_symlink(target, file);
  ASSERT_TRUE(store.save_credentials(json({{"version", "1.0"}, {"credentials", json::object()}})));
  // The save puts a new regular file under the name, which removes the link and leaves the
  // target's content and mode alone.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(TempDir::read(target), "untouched");
  EXPECT_EQ(file_mode(target), 0644);
}

TEST(CredentialStore, EntryIsReplacedAsAWhole) {
  TempDir dir;
  CredentialManager store(dir / "c.json", facts_options(WS_FACTS));
  ASSERT_TRUE(store.save_credentials_for_source("smb://srv/a", "old", "x", "DOM"));
  ASSERT_TRUE(store.save_credentials_for_source("smb://srv/b/c", "new", "y"));
  auto got = store.get_credentials_for_source("smb://srv/zzz");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->username.value_or(""), "new");
  EXPECT_EQ(got->password.value_or(""), "y");
  EXPECT_FALSE(got->domain);
  EXPECT_FALSE(store.get_credentials_for_source("smb://other/a"));
}

// A name that is no UTF-8 would come back altered (U+FFFD): it is refused
// with a clear line and the store stays as it was.
TEST(CredentialStore, NameThatIsNotUtf8IsRefused) {
  TempDir dir;
  const auto file = dir / "c.json";
  CredentialManager store(file, facts_options(WS_FACTS));
  ASSERT_TRUE(store.save_credentials_for_source("smb://srv/a", "иванов", "p", "КОРП"));
  const std::string before = TempDir::read(file);
  // The last field is the Russian name of the rejected field, with which the error line begins.
  struct Case { std::string user, domain; const char* what; };
  const Case cases[] = {
      {"ivan\xff", "", "Имя пользователя"},         // a byte no UTF-8 text has
      {"\xd0\xb8\xd0", "", "Имя пользователя"},       // cut inside a letter
      {"\xc0\xaf", "", "Имя пользователя"},          // overlong "/"
      {"\xed\xa0\x80", "", "Имя пользователя"},      // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", "", "Имя пользователя"},  // above U+10FFFF
      {"ivan", "\xcf\xf0\xee", "Домен"},            // cp1251 text
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_FALSE(store.save_credentials_for_source("smb://srv/b", c.user, "p", c.domain));
    const std::string out = log.finish();
    EXPECT_NE(out.find(std::string("[ERROR] ") + c.what + " содержит байты, недопустимые в UTF-8"), std::string::npos)
        << out;
    // The comparison is of bytes, so a refused save may not even reformat the file.
    EXPECT_EQ(TempDir::read(file), before);
  }
  // The names cover UTF-8 sequences of one, two, three and four bytes, so the check does not turn
  // away valid text.
  for (const char* good : {"u", "иванов", "用户", "\xf0\x9f\x98\x80"}) {
    ASSERT_TRUE(store.save_credentials_for_source("smb://srv/c", good, "p")) << good;
    EXPECT_EQ(store.get_credentials_for_source("smb://srv")->username.value_or(""), good);
  }
}

TEST(CredentialStore, WithoutCipherFacility) {
  TempDir dir;
  auto options = facts_options(WS_FACTS);
  options.cipher_available = false;
  const auto file = dir / "c.json";
  CredentialManager store(file, options);
  ASSERT_TRUE(store.save_credentials_for_source("smb://srv/x", "user", "secret"));
  // Without the cipher the password is left out of the entry rather than stored in a weaker form,
  // although the entry is still marked as encrypted.
  EXPECT_EQ(read_json(file)["credentials"]["smb://srv"], json({{"encrypted", true}, {"username", "user"}}));

  // An entry of such a build: plain base64, still read back.
  json data = read_json(file);
  data["credentials"]["smb://srv"]["password"] = base64_encode("старый пароль");
  ASSERT_TRUE(store.save_credentials(data));
  EXPECT_EQ(store.get_credentials_for_source("smb://srv/y")->password.value_or(""), "старый пароль");
}

TEST(CredentialStore, OtherHostCannotDecryptButUserNameStays) {
  TempDir dir;
  const auto file = dir / "c.json";
  {
    // A different host name alone changes both the salt and the input of the derivation, so the
    // second store below arrives at another key.
    CredentialManager store(file, facts_options({"old-host", "root", "/root"}));
    ASSERT_TRUE(store.save_credentials_for_source("smb://srv/x", "user", "secret"));
  }
  CredentialManager store(file, facts_options(WS_FACTS));
  test::LogCapture log;
  auto got = store.get_credentials_for_source("smb://srv/x");
  const std::string out = log.finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->username.value_or(""), "user");
  // has_password says that the entry holds a password, while the empty optional says that it could
  // not be decrypted. A caller can thus tell an unreadable password from one that was not saved.
  EXPECT_TRUE(got->has_password);
  EXPECT_FALSE(got->password);
  EXPECT_NE(out.find("[ERROR] Ошибка расшифровки пароля: "), std::string::npos);
}

TEST(CredentialStore, SecretsNeverReachTheLog) {
  TempDir dir;
  const std::string password = "Tr0ub4dor&3";
  const auto file = dir / "c.json";
  test::LogCapture log;
  {
    CredentialManager store(file, facts_options(WS_FACTS));
    store.save_credentials_for_source("smb://srv/x", "user", password, "D", password);
    store.get_credentials_for_source("smb://srv/x");
    CredentialManager other(file, facts_options({"h2", "u2", "/h2"}));
    other.get_credentials_for_source("smb://srv/x");  // decrypt failures
    // The JSON is cut off after the password, so the parser fails right beside it. The temporary
    // stream closes at the end of the statement, which puts the text on disk before the load.
    std::ofstream(file) << "{\"credentials\": {\"smb://srv\": {\"password\": \"" << password << "\n";
    other.load_credentials();
    // The next save then meets a file that is both damaged and too widely readable.
    chmod(file.c_str(), 0644);
    other.save_credentials_for_source("smb://srv/x", "user", password);
    auto no_cipher = facts_options(WS_FACTS);
    no_cipher.cipher_available = false;
    CredentialManager plain(file, no_cipher);
    json data = plain.load_credentials();
    // "%" is not in the base64 alphabet, so reading the entry without the cipher fails to decode a
    // value that still contains the encoded password.
    data["credentials"]["smb://srv"]["password"] = "%%" + base64_encode(password);
    plain.save_credentials(data);
    plain.get_credentials_for_source("smb://srv/x");
  }
  const std::string out = log.finish();
  // These two checks prove that the failure paths ran; without them the absence of the password
  // from the log would show nothing.
  EXPECT_NE(out.find("[ERROR] Ошибка загрузки учетных данных"), std::string::npos) << out;
  EXPECT_NE(out.find("[ERROR] Ошибка расшифровки пароля"), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos) << out;
  EXPECT_EQ(out.find(base64_encode(password)), std::string::npos) << out;
}

TEST(CredentialStore, GlobalStoreLivesInProcessHome) {
  TempDir home;
  // A child process, so the process-wide instance is made fresh under a test home.
  EXPECT_EXIT(
      {
        setenv("HOME", home.path().c_str(), 1);
        CredentialManager* store = get_global_credential_manager();
        const bool ok = store && store == get_global_credential_manager() &&
                        store->credentials_file() == home.path() / ".qvt-credentials.json" &&
                        file_mode(store->credentials_file()) == 0600;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvt
