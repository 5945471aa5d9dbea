// Reachability: URIs of lines, the mount table and its network types, the
// transport probe against real sockets and folders, and bounded calls.
#include "repos/repo_reachability.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>

#include "core/log/dual_stream_logger.h"
#include "core/base/slots.h"
#include "core/process/child_process.h"
#include "support/fakes/network_tree.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Collects the analysis log of the code under test.
class LogLines {
 public:
  // The default member initialiser of logger_ runs before this body, so the global logger is set
  // to a live object. The buffer starts empty for each LogLines, so a test that opens a new scope
  // sees only the lines of that scope.
  LogLines() { set_global_dual_logger(logger_); }
  // Clearing the global logger keeps code that runs after the scope from writing into this buffer.
  ~LogLines() { set_global_dual_logger(nullptr); }
  // Each entry is closed with a newline, so a test can search for part of a message or for its
  // end.
  std::string text() const {
    std::string all;
    for (const auto& l : logger_->get_analysis_buffer()) all += l + "\n";
    return all;
  }

 private:
  std::shared_ptr<DualStreamLogger> logger_ = std::make_shared<DualStreamLogger>(1000);
};

// Pairs raw list lines with the URI and scheme expected from them. Options in brackets are
// skipped, leading blanks are allowed, and the URI ends at the next blank, which is why
// "cdrom:[Disc 1]/" gives "cdrom:[Disc". An unsupported scheme such as mirror+file still parses
// but is reported as "none".
TEST(RepoReachability, UrisOfLines) {
  struct Case {
    const char* line;
    // The pair holds the URI first and the scheme second; nullopt stands for a line that yields no
    // URI, such as a comment, an empty line or one that ends after its options.
    std::optional<std::pair<std::string, std::string>> parsed;
  } cases[] = {
      {"deb [trusted=yes] file:/srv/r d main", {{"file:/srv/r", "file"}}},
      {"deb [arch=amd64 trusted=yes] https://h/r d", {{"https://h/r", "https"}}},
      {"  deb-src http://h/r d", {{"http://h/r", "http"}}},
      {"deb ftp://h/r d", {{"ftp://h/r", "ftp"}}},
      {"deb cdrom:[Disc 1]/ d", {{"cdrom:[Disc", "cdrom"}}},
      {"deb mirror+file:/m d", {{"mirror+file:/m", "none"}}},
      {"deb [trusted=yes]", std::nullopt},
      {"# deb file:/srv/r d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_repo_uri(c.line), c.parsed) << c.line;
}

TEST(RepoReachability, MountTableAndNetworkTypes) {
  test::TempDir tmp;
  // The table nests an ext4 mount inside a cifs one and writes one type in capitals, so that both
  // the choice of the deepest mount and the comparison of types are exercised.
  const std::string mounts = tmp.write("mounts",
                                       "/dev/sda1 / ext4 rw 0 0\n"
                                       "//s/repo /mnt/Install cifs rw 0 0\n"
                                       "/dev/sdb1 /mnt/Install/local ext4 rw 0 0\n"
                                       "h:/x /mnt/nfs NFS4 rw 0 0\n"
                                       "f /mnt/fuse fuse.sshfs rw 0 0\n"
                                       "f /mnt/gv fuse.glusterfs rw 0 0\n"
                                       "o /mnt/Install\\040Two cifs rw 0 0\n")  // escapes stay as written
                                 .string();
  EXPECT_EQ(_get_mount_points_from_proc(mounts).size(), 7u);
  // Types compare without regard to case, and whatever follows "fuse." counts as a network type.
  for (const char* t : {"cifs", "NFS", "nfs4", "fuse", "fuse.sshfs", "fuse.anything", "smb3"}) EXPECT_TRUE(is_network_fs_type(t)) << t;
  // Apart from the fuse prefix the whole type has to match: "cifsx" is not cifs, and an empty type
  // is not a network one.
  for (const char* t : {"ext4", "tmpfs", "overlay", "cifsx", ""}) EXPECT_FALSE(is_network_fs_type(t)) << t;
  // The deepest mount that contains the path decides: /mnt/Install/local/repo lies under both the
  // cifs and the ext4 mount and counts as local. Dots are resolved first, so /mnt/Install/../nfs/x
  // is looked up as /mnt/nfs/x and found on the NFS4 mount.
  struct Case {
    const char* uri;
    bool network;
  } cases[] = {
      {"file:///mnt/Install/repo", true},
      {"file:/mnt/Install", true},
      {"file:///mnt/Install/local/repo", false},
      {"file:///mnt/Install/../nfs/x", true},
      {"file:///mnt/fuse/r", true},
      {"file:///mnt/gv/r", true},
      {"file:///srv/r", false},              // the root covers only "/"
      {"http://mnt/Install", false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri_on_network_filesystem(c.uri, mounts), c.network) << c.uri;
  // A mount table that cannot be opened gives false, even for a path that the full table places on
  // cifs.
  EXPECT_FALSE(file_uri_on_network_filesystem("file:///mnt/Install/r", (tmp / "none").string()));
  EXPECT_EQ(file_uri_path("file:/srv//r/./x/"), "/srv/r/x");
}

// Nothing is mounted here: the table is plain text that assigns temporary folders to file system
// types, and the network state comes from fake trees. That lets one real folder be probed both
// with and without a default route.
TEST(RepoReachability, FileProbeByFolderAndMount) {
  test::TempDir tmp;
  fs::create_directories(tmp / "mnt/here");
  const std::string mounts = tmp.write("mounts", "/dev/sda1 / ext4 rw 0 0\n//s/r " + (tmp / "cifs").string() +
                                                     " cifs rw 0 0\nx " + (tmp / "mnt").string() + " ext4 rw 0 0\n")
                                 .string();
  test::FakeTree up, down;
  up.route(test::DEFAULT_ROUTE);
  up.iface("eth0", "up");
  down.route("");
  // The lambdas hold references to the trees, so up and down have to outlive both facts objects.
  // The network status is read when the probe calls the function, not here.
  ReachabilityFacts online{[&] { return read_network_status(up.proc(), up.sys()); }, mounts};
  ReachabilityFacts offline{[&] { return read_network_status(down.proc(), down.sys()); }, mounts};
  {
    LogLines log;
    // The missing default route does not matter here, because the folder lies on an ext4 mount.
    // Only a network mount makes the probe look at the route.
    EXPECT_TRUE(_can_reach_host("file:" + (tmp / "mnt/here").string(), "file", 3, offline));
    EXPECT_FALSE(_can_reach_host("file:" + (tmp / "mnt/missing").string(), "file", 3, offline));
    EXPECT_EQ(log.text().find("[CHECK]"), std::string::npos) << log.text();  // under a mount: silent
    // Only the root entry covers this path, and that does not count as a mount for it, so the
    // failure is logged, unlike the one above.
    EXPECT_FALSE(_can_reach_host("file:/qvt-no-such-folder/r", "file", 3, offline));
    EXPECT_NE(log.text().find("[CHECK] Локальный путь недоступен: /qvt-no-such-folder/r"), std::string::npos) << log.text();
  }
  {
    // On a network mount without a default route the path is not touched:
    // even a folder that exists counts as unreachable.
    fs::create_directories(tmp / "cifs/repo");
    LogLines log;
    EXPECT_FALSE(_can_reach_host("file://" + (tmp / "cifs/repo").string(), "file", 3, offline));
    EXPECT_NE(log.text().find("[CHECK] Путь на сетевом монте, маршрута по умолчанию нет — считаем недоступным: " +
                              (tmp / "cifs/repo").string()),
              std::string::npos)
        << log.text();
    // The same folder now passes, which shows that the missing route alone caused the false above.
    EXPECT_TRUE(_can_reach_host("file://" + (tmp / "cifs/repo").string(), "file", 3, online));
  }
  // These two schemes give false although the network is up.
  EXPECT_FALSE(_can_reach_host("cdrom:[x]/", "cdrom", 3, online));
  EXPECT_FALSE(_can_reach_host("mirror+file:/x", "none", 3, online));
}

TEST(RepoReachability, TcpProbeAgainstRealSockets) {
  // The port stays zero in the address, so the kernel picks a free one at bind and getsockname
  // reads it back. Parallel runs therefore do not compete for a fixed port.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel completes the handshake for queued connections by itself, so
  // a connect succeeds as long as the backlog has room, and a backlog of 8 is ample for the two
  // probes.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  LogLines log;
  EXPECT_TRUE(_can_reach_host("http://127.0.0.1:" + port + "/r", "http", 30));
  EXPECT_NE(log.text().find("[CHECK] Проверка доступности хоста: 127.0.0.1:" + port + " (таймаут 30 с)"), std::string::npos);
  EXPECT_NE(log.text().find("[CHECK] Хост доступен (TCP) — транспорт OK (дальше возможна APT-проверка)"), std::string::npos);
  // The user part before "@" must be dropped, or the host name would not resolve.
  EXPECT_TRUE(_can_reach_host("ftp://user@127.0.0.1:" + port + "/r", "ftp", 30));
  ::close(listener);
  // Relies on no process listening on port 9 of the loopback address, so that the connection is
  // refused well before the 30 s limit.
  EXPECT_FALSE(_can_reach_host("https://127.0.0.1:9/r", "https", 30));
  // The reason between the parentheses is left open, so the message is matched in two pieces
  // around it.
  EXPECT_NE(log.text().find("Хост недоступен ("), std::string::npos);
  EXPECT_NE(log.text().find(") — репозиторий считаем недоступным"), std::string::npos);
  // A URI with an empty host is unreachable, and so is a name that does not resolve; the .invalid
  // domain is reserved and never resolves.
  EXPECT_FALSE(_can_reach_host("http:///nohost", "http", 30));
  EXPECT_FALSE(_can_reach_host("http://qvt-no-such-host.invalid/r", "http", 30));
}

TEST(RepoReachabilityThreads, BoundedCallsAndBudgets) {
  EXPECT_EQ(bounded_call<int>([] { return 7; }, 30).value, 7);
  // An exception thrown by the call does not reach the caller; it becomes the failed state.
  EXPECT_EQ(bounded_call<int>([]() -> int { throw std::runtime_error("x"); }, 30).state, BoundedResult<int>::State::failed);
  bool ran = false;
  // With a limit of zero the function is not started at all: the state is failed rather than
  // timed_out, and ran keeps its value.
  EXPECT_EQ(bounded_call<int>([&] { ran = true; return 1; }, 0).state, BoundedResult<int>::State::failed);
  EXPECT_FALSE(ran);
  // A call that never returns on its own: given up at its limit, finished later.
  auto gate = std::make_shared<std::promise<void>>();
  // The lambda below takes its own copy of the shared future. It goes on waiting after
  // bounded_call has returned, so it must not depend on anything the caller might destroy.
  std::shared_future<void> opened = gate->get_future().share();
  EXPECT_EQ(bounded_call<int>([opened] { opened.wait(); return 1; }, 0.05).state, BoundedResult<int>::State::timed_out);
  // Opens the gate so that the abandoned call can finish instead of waiting forever.
  gate->set_value();
  EXPECT_FALSE(bounded_isdir("", 30));
  EXPECT_TRUE(bounded_isdir("/", 30));
  EXPECT_FALSE(bounded_isdir("/qvt-no-such-folder", 30));
}

// A name server that takes every query and never answers: the resolver
// would wait 30 s per try, five tries. Resolving the repository's host is part
// of the probe's limit, so the probe ends soon after its 0.5 s.
TEST(RepoReachabilityThreads, SilentNameServerCostsOnlyTheLimit) {
  QVT_REQUIRE_SANDBOX();
  // The body runs apart from the test process, so its checks are gathered in ChildChecks and
  // travel back as the exit code, with the output kept for the failure message.
  auto r = test::run_in_sandbox([]() -> int {
    test::ChildChecks checks;
    // This has to come before the sockets are made, because a socket belongs to the namespace it
    // was created in. In the new namespace port 53 is free whatever the host runs.
    if (!checks.expect(::unshare(CLONE_NEWNET) == 0, std::string("own network namespace: ") + std::strerror(errno)))
      return checks.exit_code();
    // The interface calls need a socket only as a handle; no data passes through it.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ::ioctl(control, SIOCGIFFLAGS, &lo);
    // A new namespace starts with its loopback down. The flags are read first and IFF_UP is added
    // to them, so the others stay as they were.
    lo.ifr_flags |= IFF_UP;
    checks.expect(::ioctl(control, SIOCSIFFLAGS, &lo) == 0, "loopback up");
    ::close(control);

    // This socket is bound but never read, so queries are accepted and pile up unanswered. An
    // unbound port would make the resolver fail at once instead of waiting.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!checks.expect(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "name server bound"))
      return checks.exit_code();
    // The overlay's own files (resolv.conf may be a link into the host's /run).
    ::unlink("/etc/resolv.conf");
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the probe starts. Five tries of 30 s would be 150 s against a limit of 0.5 s.
    std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    ::unlink("/etc/nsswitch.conf");
    // Sends host lookups to the hosts file and then to DNS, so no other lookup module can answer
    // in place of the silent server.
    std::ofstream("/etc/nsswitch.conf") << "passwd: files\ngroup: files\nhosts: files dns\n";

    auto logger = std::make_shared<DualStreamLogger>(100);
    set_global_dual_logger(logger);
    const auto start = std::chrono::steady_clock::now();
    checks.expect(!_can_reach_host("http://repo.qvt-test.example/astra", "http", 0.5), "the probe gives false");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The bound is loose enough for a slow machine yet below the 30 s of a single resolver try, so
    // waiting out even one try would fail it.
    checks.expect(took < 20, "the probe ended within 20 s; it took " + std::to_string(took) + " s");
    // The resolver, still waiting on its own, has asked the silent server.
    pollfd asked{silent, POLLIN, 0};
    // A waiting datagram proves that the probe gave up on a real query and did not fail earlier
    // for another reason.
    checks.expect(::poll(&asked, 1, 60000) == 1, "the resolver asked the silent name server");
    std::string log;
    for (const auto& l : logger->get_analysis_buffer()) log += l + "\n";
    checks.expect(log.find("[WARNING] Хост недоступен (timed out) — репозиторий считаем недоступным") != std::string::npos,
                  log);
    set_global_dual_logger(nullptr);
    return checks.exit_code();
  });
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// A file system that never answers a lookup, the way a dead network mount
// hangs every call on it.
const char* const HUNG_FS = R"(import sys, threading, fusepy
class Hung(fusepy.Operations):
    def getattr(self, path, fh=None):
        if path == '/':
            return dict(st_mode=0o40755, st_nlink=2)
        threading.Event().wait()
fusepy.FUSE(Hung(), sys.argv[1], foreground=True)
)";

// A mount line reads device, point, type, so the search for " <point> fuse" accepts the type fuse
// and its dotted variants. The leading blank keeps the point from matching the tail of a longer
// path.
bool mounted_as_fuse(const std::string& point) {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + point + " fuse") != std::string::npos) return true;
  return false;
}

TEST(RepoReachabilityThreads, HungMountCostsOnlyTheLimit) {
  QVT_REQUIRE_SANDBOX();
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0) GTEST_SKIP() << "no /dev/fuse here";
  // The import is tried in a separate process, so a missing module skips the test instead of
  // failing it later as a mount that never appears.
  if (test::run_subprocess({"/usr/bin/python3", "-c", "import fusepy"}).exit_code != 0)
    GTEST_SKIP() << "python3-fusepy is not installed (scripts/deps.sh)";
  test::TempDir tmp;
  tmp.write("hung.py", HUNG_FS);
  fs::create_directories(tmp / "mnt");
  test::SandboxOptions options;
  // The script and the mount point live in this folder, and the sandbox uses them under the same
  // paths.
  options.share = {tmp.path().string()};
  auto r = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks checks;
        ::mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
        std::string error;
        auto fs_process = ChildProcess::start({"/usr/bin/python3", (tmp / "hung.py").string(), (tmp / "mnt").string()}, {}, &error);
        if (!checks.expect(fs_process.has_value(), "file system started: " + error)) return checks.exit_code();
        // The mount appears some time after the process starts. Without this wait the lookup could
        // hit the plain empty folder and answer at once instead of hanging.
        if (!checks.expect(test::wait_until([&] { return mounted_as_fuse((tmp / "mnt").string()); }), "mounted"))
          return checks.exit_code();
        auto logger = std::make_shared<DualStreamLogger>(100);
        set_global_dual_logger(logger);
        const std::string path = (tmp / "mnt" / "repo").string();
        // The file system answers only for its root, so looking up "repo" below it is what hangs.
        checks.expect(!bounded_isdir(path, 0.5), "a hung folder test gives false");
        // The same through the transport probe of a file: line, network up.
        test::FakeTree up;
        up.route(test::DEFAULT_ROUTE);
        up.iface("eth0", "up");
        // The real mount table shows the point as fuse, which counts as a network type. The
        // default route in the fake tree is therefore needed: without it the probe would give up
        // before touching the path.
        ReachabilityFacts facts{[&] { return read_network_status(up.proc(), up.sys()); }, "/proc/self/mounts"};
        checks.expect(!_can_reach_host("file://" + path + "/sub", "file", 0.5, facts), "the probe gives false");
        std::string log;
        for (const auto& l : logger->get_analysis_buffer()) log += l + "\n";
        // The newline at the end matters: without it the later line for path + "/sub" would also
        // satisfy this search.
        checks.expect(log.find("[CHECK] Локальный путь: таймаут (0.5 с): " + path + "\n") != std::string::npos, log);
        checks.expect(log.find("[CHECK] Локальный путь: таймаут (0.5 с): " + path + "/sub\n") != std::string::npos, log);
        set_global_dual_logger(nullptr);
        // Both folder tests still hang in the file system; nothing waits for them.
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
