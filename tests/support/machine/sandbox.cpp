#include "support/machine/sandbox.h"
#include "support/files/test_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "support/window/offline_availability.h"

namespace qvt::test {
namespace {

constexpr const char* OVERLAID[] = {"/etc", "/var", "/usr", "/opt", "/home", "/root", "/boot"};
constexpr long OVERLAYFS_MAGIC = 0x794c7630;
constexpr int SETUP_FAILED = 121;  // exit code of a sandbox that could not be made
constexpr const char* IN_SANDBOX_ENV = "QVT_IN_SANDBOX";

bool g_in_sandbox = false;

[[noreturn]] void setup_fail(const char* what, const std::string& arg) {
  std::fprintf(stderr, "sandbox setup: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
  std::fflush(stderr);
  ::_exit(SETUP_FAILED);
}

bool is_overlay(const std::string& path) {
  struct statfs sf{};
  return ::statfs(path.c_str(), &sf) == 0 && static_cast<long>(sf.f_type) == OVERLAYFS_MAGIC;
}

// A folder for the overlays' upper and work layers: not on overlayfs (an
// upper layer cannot live there) and not inside an overlaid tree.
std::string state_base(std::string* why) {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    struct stat st{};
    if (::stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (is_overlay(base)) continue;
    return base;
  }
  *why = "no folder outside overlayfs for the overlay layers (/tmp and /dev/shm are overlayfs or missing)";
  return {};
}

void make_dev_node(const char* name, unsigned maj, unsigned min) {
  std::string p = std::string("/dev/") + name;
  if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(maj, min)) != 0) setup_fail("mknod", p);
  ::chmod(p.c_str(), 0666);
}

void mkdirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

struct Shared {
  std::string path;
  int fd;
  bool dir;
  bool read_only;
};

// The test's own trees: the build folder (the executables under test, helper
// binaries) and the source folder (test data, helper scripts). A clone under
// /tmp or /dev/shm would vanish under the private mounts, so both are bound
// back at their own paths, read-only. A build folder inside the source folder
// comes along with it.
std::vector<std::string> own_trees() {
  namespace fs = std::filesystem;
  const fs::path source = qvt::test::test_source_dir().lexically_normal();
  const fs::path build = qvt::test::test_build_dir().lexically_normal();
  std::vector<std::string> trees{source.string()};
  auto [end, _] = std::mismatch(source.begin(), source.end(), build.begin(), build.end());
  if (end != source.end()) trees.push_back(build.string());
  return trees;
}

// Opens a path before anything covers it; the descriptor keeps it reachable.
Shared open_shared(const std::string& path, bool read_only) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) setup_fail("open shared path", path);
  struct stat st{};
  ::fstat(fd, &st);
  return {path, fd, S_ISDIR(st.st_mode), read_only};
}

// Runs in PID 1 of the new namespaces: builds the mounts.
void build_sandbox(const std::string& state, const SandboxOptions& o) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) setup_fail("make-rprivate", "/");

  // Open the shared paths before anything covers them; the own trees first,
  // so that a test's share inside one of them is bound on top.
  std::vector<Shared> shared;
  for (const auto& p : own_trees()) shared.push_back(open_shared(p, true));
  for (const auto& p : o.share) shared.push_back(open_shared(p, false));
  std::error_code cwd_ec;
  const std::filesystem::path cwd = std::filesystem::current_path(cwd_ec);

  for (const char* dir : OVERLAID) {
    struct stat st{};
    if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string name = dir + 1;
    std::string upper = state + "/" + name + ".upper", work = state + "/" + name + ".work";
    if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) setup_fail("mkdir", upper);
    // The overlay's root takes the mode and owner of the upper folder.
    ::chmod(upper.c_str(), st.st_mode & 07777);
    ::lchown(upper.c_str(), st.st_uid, st.st_gid);
    std::string opts = std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir, "overlay", 0, opts.c_str()) != 0) setup_fail("overlay mount over", dir);
  }

  // Packages installed or removed in here do not rebuild the index of the
  // manual pages: that trigger is no test's business and, on a busy machine,
  // takes minutes of every real apt or dpkg run (the marker is removed in the
  // overlay only).
  ::unlink("/var/lib/man-db/auto-update");

  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) setup_fail("tmpfs", "/tmp");
  // A TMPDIR below the host's /tmp is gone under the fresh one: in here
  // temporary files go where a fresh machine puts them.
  ::setenv("TMPDIR", "/tmp", 1);
  // Lock files of programs started in here (root's live in /run/lock) stay in here too.
  struct stat run_lock{};
  if (::lstat("/run/lock", &run_lock) == 0 && S_ISDIR(run_lock.st_mode) &&
      ::mount("tmpfs", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0)
    setup_fail("tmpfs", "/run/lock");

  // A private /dev: a test that wrongly changes /dev/null changes only this copy.
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) setup_fail("tmpfs", "/dev");
  make_dev_node("null", 1, 3);
  make_dev_node("zero", 1, 5);
  make_dev_node("full", 1, 7);
  make_dev_node("random", 1, 8);
  make_dev_node("urandom", 1, 9);
  make_dev_node("tty", 5, 0);
  ::mkdir("/dev/pts", 0755);
  ::mkdir("/dev/shm", 01777);
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0)
    setup_fail("devpts", "/dev/pts");
  ::symlink("pts/ptmx", "/dev/ptmx");
  if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) setup_fail("tmpfs", "/dev/shm");
  ::symlink("/proc/self/fd", "/dev/fd");
  ::symlink("/proc/self/fd/0", "/dev/stdin");
  ::symlink("/proc/self/fd/1", "/dev/stdout");
  ::symlink("/proc/self/fd/2", "/dev/stderr");

  for (const auto& s : shared) {
    if (s.dir) {
      mkdirs(s.path);
    } else {
      mkdirs(std::filesystem::path(s.path).parent_path().string());
      int fd = ::open(s.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    std::string src = "/proc/self/fd/" + std::to_string(s.fd);
    if (::mount(src.c_str(), s.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      setup_fail("bind shared path", s.path);
    if (s.read_only &&
        ::mount(nullptr, s.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      setup_fail("read-only remount", s.path);
    ::close(s.fd);
  }
  // A working folder under a replaced tree is reached again through its bind.
  if (!cwd_ec && ::chdir(cwd.c_str()) != 0) {
    // Stays where it was: the hidden folder is still its working folder.
  }

  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) setup_fail("mount", "/proc");

  ::setenv(IN_SANDBOX_ENV, "1", 1);
  g_in_sandbox = true;
  if (o.create_test_user) {
    std::string err;
    if (sandbox_create_test_user(&err) < 0) {
      std::fprintf(stderr, "sandbox setup: test user: %s\n", err.c_str());
      ::_exit(SETUP_FAILED);
    }
  }
}

SubprocessResult sandboxed(const std::function<int()>& fn, const SandboxOptions& o) {
  SubprocessResult res;
  std::string why;
  std::string base = state_base(&why);
  if (base.empty()) {
    res.error = why;
    return res;
  }
  std::string tmpl = base + "/qvt-sandbox-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    res.error = std::string("mkdtemp: ") + std::strerror(errno);
    return res;
  }
  const std::string state = tmpl;
  res = run_forked(
      [&]() -> int {
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) setup_fail("unshare", "mount+pid");
        const int code = fork_and_wait([&] {
          // Dies with the intermediate process, which takes the namespace with it.
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          build_sandbox(state, o);
          // A window made in here reaches no download source either.
          set_default_availability_sources(offline_availability());
          return fn();
        });
        if (code < 0) setup_fail("fork", "");
        return code;
      },
      o);
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  if (res.exit_code == SETUP_FAILED && res.err.find("sandbox setup:") != std::string::npos && res.error.empty())
    res.error = res.err;
  return res;
}

}  // namespace

std::string sandbox_unavailable_reason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "needs root for mount and PID namespaces";
      return;
    }
    if (in_sandbox()) {
      reason = "already inside a sandbox";
      return;
    }
    SandboxOptions o;
    o.timeout = std::chrono::seconds(60);
    auto r = sandboxed([] { return ::access("/proc/1/status", R_OK) == 0 && ::getpid() == 1 ? 0 : 3; }, o);
    if (!r.error.empty()) reason = r.error;
    else if (r.exit_code != 0) reason = "probe exited with " + std::to_string(r.exit_code) + ": " + r.all();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  });
  return reason;
}

SubprocessResult run_in_sandbox(const std::function<int()>& fn, const SandboxOptions& options) {
  return sandboxed(fn, options);
}

SubprocessResult run_in_sandbox(const std::vector<std::string>& argv, const SandboxOptions& options) {
  if (argv.empty()) {
    SubprocessResult r;
    r.error = "empty command";
    return r;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return sandboxed(
      [&]() -> int {
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        return 127;
      },
      options);
}

bool in_sandbox() {
  if (g_in_sandbox) return true;
  // Commands started inside inherit the marker.
  const char* v = std::getenv(IN_SANDBOX_ENV);
  return v && std::strcmp(v, "1") == 0;
}

int sandbox_create_test_user(std::string* error) {
  auto fail = [&](const std::string& e) {
    if (error) *error = e;
    return -1;
  };
  if (!in_sandbox()) return fail("refused: the test user is created only inside the sandbox");
  if (struct passwd* pw = ::getpwnam(TEST_USER)) return static_cast<int>(pw->pw_uid);
  auto r = run_subprocess({"/usr/sbin/useradd", "-m", "-s", "/bin/bash", TEST_USER});
  if (!r.ok()) return fail("useradd failed (" + std::to_string(r.exit_code) + "): " + r.all() + r.error);
  struct passwd* pw = ::getpwnam(TEST_USER);
  if (!pw) return fail("useradd succeeded but the user is unknown");
  return static_cast<int>(pw->pw_uid);
}

bool ChildChecks::expect(bool ok, const std::string& what) {
  if (!ok) {
    ++failures_;
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    std::fflush(stderr);
  }
  return ok;
}

}  // namespace qvt::test
