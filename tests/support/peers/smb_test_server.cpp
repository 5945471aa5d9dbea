/*
 * Starts a real smbd that tests can reach without touching the host's network or accounts. A
 * forked holder process creates private network and mount namespaces and then sleeps; helper
 * commands and smbd enter them through the holder's /proc entries, while a test thread joins just
 * the network one. Configuration, state and shares live under one temporary root folder. Start-up
 * must go in order: folder, holder, interfaces, SMB password, smbd; the first failure leaves a
 * reason in error_, and the destructor clears up whatever had been made by then.
 */
#include "support/peers/smb_test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/download/source_probe.h"
#include "core/process/child_process.h"

extern char** environ;

namespace qvt::test {
namespace {

// Kept as text because it is pasted into the passwd and group lines, where it serves as both user
// and group id.
constexpr const char* SMB_UID = "64123";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

// Filesystem calls in start() can throw. Catching here lets the constructor finish, so the
// destructor still runs and removes a half-made server.
SmbTestServer::SmbTestServer() {
  try {
    ok_ = start();
  } catch (const std::exception& e) {
    error_ = e.what();
    ok_ = false;
  }
}

// smbd is thawed first because a stopped process does not act on a termination signal it could
// handle until it continues. The folder goes last, since smbd keeps its locks and state there.
SmbTestServer::~SmbTestServer() {
  if (smbd_) {
    freeze(false);
    smbd_.reset();  // ends smbd's process group
  }
  // The guard matters: holder_ is -1 before the fork and after a failed one, and kill(-1, ...)
  // would signal every process root may reach.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

bool SmbTestServer::start() {
  // The comma expression stores the reason and then returns false; the failures below use the same
  // form.
  if (::geteuid() != 0) return error_ = "smbd needs root", false;
  for (const char* tool : {"/usr/sbin/smbd", "/usr/bin/smbclient", "/usr/bin/smbpasswd", "/usr/bin/nsenter",
                           "/usr/sbin/ip"})
    if (!have_program(tool)) return error_ = std::string(tool) + " is not installed", false;

  std::string tmpl = "/var/tmp/qvt-smb-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return error_ = "mkdtemp failed", false;
  // Recorded as soon as the folder exists, so a later failure still gets it removed. mkdtemp
  // creates it with mode 0700, and the mode is widened because smbd reads the shares as nobody or
  // the SMB user, who must be able to pass through.
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log", "guest", "user", "etc"}) {
    std::filesystem::create_directories(root_ / sub);
    ::chmod((root_ / sub).c_str(), 0755);
  }
  ::chmod((root_ / "private").c_str(), 0700);
  const std::string r = root_.string();
  std::ofstream(root_ / "smb.conf") << "[global]\n"
                                       "  server role = standalone server\n"
                                       "  workgroup = WORKGROUP\n"
                                       "  interfaces = 127.0.0.1\n"
                                       "  bind interfaces only = yes\n"
                                       "  smb ports = 445\n"
                                       "  private dir = " << r << "/private\n"
                                    << "  lock directory = " << r << "/lock\n"
                                    << "  state directory = " << r << "/state\n"
                                    << "  cache directory = " << r << "/cache\n"
                                    << "  pid directory = " << r << "/pid\n"
                                    << "  ncalrpc dir = " << r << "/ncalrpc\n"
                                    << "  log file = " << r << "/log/log.%m\n"
                                    << "  passdb backend = tdbsam:" << r << "/private/passdb.tdb\n"
                                    << "  map to guest = Bad User\n"
                                       "  guest account = nobody\n"
                                       "  load printers = no\n"
                                       "  printing = bsd\n"
                                       "  printcap name = /dev/null\n"
                                       "  disable spoolss = yes\n"
                                       // Small reads answered in the order asked, so a throttled
                                       // transfer grows steadily: out-of-order answers would
                                       // hold back what came after a late one for seconds.
                                       "  smb2 max read = 65536\n"
                                       "  aio read size = 0\n"
                                       "[guest]\n  path = " << r << "/guest\n  guest ok = yes\n  read only = yes\n"
                                    << "[user]\n  path = " << r << "/user\n  valid users = " << USER
                                    << "\n  guest ok = no\n  read only = yes\n";
  // The SMB user's unix account, visible only in the server's mount namespace.
  std::ofstream(root_ / "etc/passwd") << read_file("/etc/passwd") << USER << ":x:" << SMB_UID << ":" << SMB_UID
                                      << "::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(root_ / "etc/group") << read_file("/etc/group") << USER << ":x:" << SMB_UID << ":\n";
  // "!" matches no Unix password, so the account cannot log in that way; its SMB password is kept
  // in the tdbsam file instead.
  std::ofstream(root_ / "etc/shadow") << read_file("/etc/shadow") << USER << ":!:19000::::::\n";

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
  // These strings are built before the fork because making them allocates memory, which is not
  // safe in the child of a threaded process.
  const std::string passwd = (root_ / "etc/passwd").string(), group = (root_ / "etc/group").string(),
                    shadow = (root_ / "etc/shadow").string();
  holder_ = ::fork();
  if (holder_ == 0) {
    // Only system calls from here on: the parent may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = '0';
    // The mounts are made private before the binds. Where "/" is a shared mount, as under systemd,
    // the binds would otherwise spread to the host and cover its real account files.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) == 0)
      ok = '1';
    (void)!::write(ready[1], &ok, 1);
    if (ok != '1') ::_exit(1);
    // The holder has to stay alive, since /proc/<holder>/ns is the path by which everything else
    // finds the namespaces.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Starts as '0' so that a child dying before its report counts as a failure: the read then meets
  // end of file and leaves the value alone. That needs the parent's write end closed first, or the
  // read would wait forever.
  char ok = '0';
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  if (holder_ < 0 || ok != '1') return error_ = "network/mount namespace could not be made", false;

  const bool net_ok = run_in_ns({"ip", "link", "set", "lo", "up"}) &&
                      run_in_ns({"ip", "link", "add", "qvt0", "type", "veth", "peer", "name", "qvt1"}) &&
                      run_in_ns({"ip", "addr", "add", "10.213.0.1/24", "dev", "qvt0"}) &&
                      run_in_ns({"ip", "link", "set", "qvt0", "up"}) && run_in_ns({"ip", "link", "set", "qvt1", "up"}) &&
                      run_in_ns({"ip", "route", "add", "default", "via", "10.213.0.2", "dev", "qvt0"});
  if (!net_ok) return error_ = "network namespace set-up failed: " + error_, false;
  const std::string conf = "--configfile=" + (root_ / "smb.conf").string();
  if (!run_in_ns({"smbpasswd", "-c", (root_ / "smb.conf").string(), "-a", "-s", USER},
                 std::string(PASSWORD) + "\n" + PASSWORD + "\n"))
    return error_ = "smbpasswd failed: " + error_, false;

  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
  // nsenter replaces itself with smbd here, so the child's pid is smbd's. --foreground keeps it
  // from detaching, and --no-process-group leaves it in the group it was started in, which
  // freeze() signals as a whole.
  auto child = ChildProcess::start(
      {"nsenter", "--net=" + ns + "net", "--mount=" + ns + "mnt", "--", "/usr/sbin/smbd", "--foreground",
       "--no-process-group", conf},
      {}, &error_);
  if (!child) return false;
  smbd_ = std::make_unique<ChildProcess>(std::move(*child));
  NetnsScope scope(*this);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round tries the port for up to 200 ms, then waits up to 100 ms for smbd to exit, so an
    // early death is reported with its output instead of using up the 60 seconds.
    if (tcp_port_open("127.0.0.1", 445, std::chrono::milliseconds(200))) return true;
    if (smbd_->wait_for(std::chrono::milliseconds(100)))
      return error_ = "smbd ended: " + smbd_->err() + smbd_->out(), false;
  }
  return error_ = "smbd does not listen on 445", false;
}

bool SmbTestServer::run_in_ns(const std::vector<std::string>& argv, const std::string& input) const {
  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/";
  std::vector<std::string> full = {"/usr/bin/nsenter", "--net=" + ns + "net", "--mount=" + ns + "mnt", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // The pointers refer into the strings of `full`, which must therefore stay unchanged until the
  // spawn.
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  int in[2];
  // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would hide
  // the end of input from it. The dup2 below clears the flag on descriptor 0 alone.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // The whole input is written before the wait, which suits the short text used here: the password
  // twice with newlines is 28 bytes, far below a pipe's capacity.
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // Entries 0 to 3 are nsenter and its options, so index 4 is the command itself, giving for
  // example "ip failed". The cast lets const callers such as limit_rate() leave a reason too.
  const_cast<SmbTestServer*>(this)->error_ = full[4] + " failed";
  return false;
}

// Modes are set explicitly because the umask may have narrowed them. For <root>/guest/a/b.bin the
// loop treats guest/a, then guest, and stops at the root. It stops by path length alone, so `file`
// must lie below root_.
void SmbTestServer::put(const std::filesystem::path& file, const std::string& content) const {
  std::filesystem::create_directories(file.parent_path());
  for (auto p = file.parent_path(); p.string().size() > root_.string().size(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  std::ofstream(file, std::ios::binary) << content;
  ::chmod(file.c_str(), 0644);
}

// The signal goes to the whole group because smbd serves connections from child processes. Stopped
// processes keep their sockets open, so a client sees silence, not a closed connection.
void SmbTestServer::freeze(bool frozen) const {
  if (smbd_ && smbd_->pid() > 0) ::killpg(smbd_->pid(), frozen ? SIGSTOP : SIGCONT);
}

// "replace" lets a later call change the rate without removing the old limit. At 1000 kbit/s, 60 s
// of latency lets about 7.5 MB wait in the queue. Removing the limit leaves the MTU at 1500.
bool SmbTestServer::limit_rate(int kbit) const {
  if (kbit <= 0) return run_in_ns({"tc", "qdisc", "del", "dev", "lo", "root"});
  // Packets no larger than the bucket, or the shaper drops them. The queue
  // holds what waits for its turn instead of dropping it: drops would stall
  // TCP for seconds and make a slow transfer an uneven one.
  return run_in_ns({"ip", "link", "set", "lo", "mtu", "1500"}) &&
         run_in_ns({"tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", std::to_string(kbit) + "kbit",
                    "burst", "128kb", "latency", "60s"});
}

SmbTestServer::NetnsScope::NetnsScope(const SmbTestServer& server) {
  // Network namespaces belong to threads, so the calling thread's own entry is opened, and before
  // the switch, while it still names the namespace to return to.
  own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/proc/" + std::to_string(server.holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

// Must run on the thread that made the scope, because setns moves just the calling thread.
SmbTestServer::NetnsScope::~NetnsScope() {
  if (ok_) ::setns(own_, CLONE_NEWNET);
  if (own_ >= 0) ::close(own_);
}

}  // namespace qvt::test
