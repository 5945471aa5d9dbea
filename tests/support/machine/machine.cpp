#include "support/machine/machine.h"
#include "support/files/test_paths.h"

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/config/sources.h"
#include "support/process/wait.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

constexpr int MACHINE_SETUP_FAILED = 121;  // as a sandbox that could not be made
const fs::path STATE_DIR = "/var/lib/qvt-machine";
const char* const ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

[[noreturn]] void setup_fail(const std::string& what) {
  std::fprintf(stderr, "machine setup: %s\n", what.c_str());
  // _exit flushes no streams and runs no exit handlers, so the message is pushed out first.
  std::fflush(stderr);
  ::_exit(MACHINE_SETUP_FAILED);
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

void run_or_fail(const std::vector<std::string>& argv) {
  SubprocessOptions o;
  o.timeout = std::chrono::minutes(2);
  auto r = run_subprocess(argv, o);
  if (!r.ok()) setup_fail(joined(argv) + ": exit " + std::to_string(r.exit_code) + " " + r.all() + r.error);
}

void write_or_fail(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::remove(path, ec);  // a symbolic link (os-release, resolv.conf) is replaced, not followed
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so an error such as a full disk is in the stream's state before
  // the test below.
  out.close();
  if (!out) setup_fail("cannot write " + path.string());
}

// Loopback, a veth pair up and a default route that rejects: the program's
// network check sees a network, and a connection to any outside address
// fails at once. sysfs is mounted again so that /sys/class/net is this
// namespace's.
void own_network() {
  // The new namespace starts with nothing but a loopback that is down. The steps below must follow
  // this call, or they would change the interfaces of the namespace the process came from.
  if (::unshare(CLONE_NEWNET) != 0) setup_fail(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  run_or_fail({"ip", "link", "set", "lo", "up"});
  run_or_fail({"ip", "link", "add", "qvt0", "type", "veth", "peer", "name", "qvt1"});
  run_or_fail({"ip", "addr", "add", "10.213.0.2/24", "dev", "qvt0"});
  run_or_fail({"ip", "link", "set", "qvt0", "up"});
  // One end of a veth pair has a carrier only while its peer is up too, so both ends are raised.
  run_or_fail({"ip", "link", "set", "qvt1", "up"});
  run_or_fail({"ip", "route", "add", "unreachable", "default"});
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    setup_fail(std::string("mount sysfs: ") + std::strerror(errno));
}

// Many kernel settings do not belong to a namespace, so a write to them would change the whole
// running kernel.
void read_only_proc_sys() {
  // The first call makes /proc/sys a mount of its own. The read-only flag has no effect while
  // binding, so a second call remounts it with the flag.
  if (::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    setup_fail(std::string("read-only /proc/sys: ") + std::strerror(errno));
}

void astra_release_files() {
  write_or_fail("/etc/astra-release", "Astra Linux 1.8.1.6\n");
  write_or_fail("/etc/astra_version", "1.8.1.6\n");
  write_or_fail("/etc/os-release",
                "PRETTY_NAME=\"Astra Linux\"\nNAME=\"Astra Linux\"\nID=astra\nID_LIKE=debian\n"
                "VERSION_ID=1.8_x86-64\nVERSION=1.8_x86-64\nVERSION_CODENAME=1.8_x86-64\n");
  // Names resolve through a server that is not there: refused at once.
  write_or_fail("/etc/resolv.conf", "nameserver 127.0.0.1\n");
}

// The host's list files go aside; what apt fetched for them goes too.
void empty_apt_lists() {
  std::error_code ec;
  const fs::path aside = STATE_DIR / "host-apt";
  fs::create_directories(aside, ec);
  for (const char* name : {"sources.list", "sources.list.d"}) {
    const fs::path from = fs::path("/etc/apt") / name;
    // symlink_status looks at the entry itself, so a dangling link still counts as present and is
    // moved aside.
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    // Copying and then removing also works where the two folders lie on different file systems,
    // where a rename would fail. The original goes only after a good copy, since `setup_fail` does
    // not return.
    fs::copy(from, aside / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) setup_fail("cannot move aside " + from.string() + ": " + ec.message());
    fs::remove_all(from, ec);
  }
  // A first-run backup from an earlier start would stop the program taking its own.
  for (const char* backup : {"/etc/apt/sources.list.orig", "/etc/apt/sources.list.d.orig"}) fs::remove_all(backup, ec);
  fs::create_directories("/etc/apt/sources.list.d", ec);
  write_or_fail("/etc/apt/sources.list", "");
  for (const fs::path dir : {"/var/lib/apt/lists", "/var/cache/apt"}) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The walk does not descend, so whatever lies in `partial` and `archives` stays, packages
      // already downloaded included.
      if (name == "lock" || name == "partial" || name == "archives") continue;
      // A separate error code keeps one failed removal from ending the loop, which stops on `ec`.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
    // A folder that cannot be listed is passed over, and its error is dropped here.
    ec.clear();
  }
}

// Reads answer from /proc/sys, writes change nothing; a key the kernel lacks
// fails with the real tool's message and code.
const char* const SYSCTL_SCRIPT = R"SH(
values=0; load=0; keys=()
for a in "$@"; do
  case "$a" in
    -n|--values) values=1 ;;
    -p|-p*|--load|--load=*|--system) load=1 ;;
    -*) ;;
    *) keys+=("$a") ;;
  esac
done
[ "$load" = 1 ] && exit 0
rc=0
for k in "${keys[@]}"; do
  name=${k%%=*}
  f=/proc/sys/${name//.//}
  if [ ! -e "$f" ]; then
    echo "sysctl: cannot stat $f: No such file or directory" >&2
    rc=255
  elif [ "$name" != "$k" ]; then
    echo "$name = ${k#*=}"
  elif [ "$values" = 1 ]; then
    /usr/bin/cat "$f"
  else
    echo "$name = $(/usr/bin/cat "$f")"
  fi
done
exit $rc
)SH";

// The fakes for these names only record the call and exit 0, so a reboot or a boot menu update
// asked for in a test goes no further.
constexpr const char* PLAIN_FAKES[] = {"systemctl", "reboot", "shutdown", "poweroff", "update-grub", "grub-mkconfig"};
constexpr const char* ASTRA_FAKES[] = {"astra-ptrace-lock", "astra-sudo-control", "astra-update-grub"};

// Entries without a string `id` are skipped. A catalogue without `update_sources` gives an empty
// list, and the settings file then has no switches.
std::vector<std::string> source_ids() {
  std::vector<std::string> ids;
  const Json sources = load_sources(qvt::test::test_source_dir() / "resources/Code/catalog/extern.dat");
  if (sources.contains("update_sources"))
    for (const auto& s : sources["update_sources"])
      if (s.is_object() && s.contains("id") && s["id"].is_string()) ids.push_back(s["id"].get<std::string>());
  return ids;
}

}  // namespace

fs::path Machine::home() { return fs::path("/home") / TEST_USER; }

// Takes the first match in directory order, which is not sorted, so with several such logs the
// choice is open. An empty path means no match or a folder that cannot be read.
fs::path Machine::analysis_log() const {
  std::error_code ec;
  for (fs::directory_iterator it(log_dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("analysis_", 0) == 0) return it->path();
  return {};
}

Machine::Machine(const MachineOptions& options) : executable_(options.executable) {
  own_network();
  read_only_proc_sys();
  astra_release_files();
  empty_apt_lists();

  std::error_code ec;
  // Both folders get mode 0755 whatever the umask, so that accounts other than root can follow the
  // links in the system folders to the fakes.
  fs::create_directories(STATE_DIR / "fakes", ec);
  ::chmod(STATE_DIR.c_str(), 0755);
  ::chmod((STATE_DIR / "fakes").c_str(), 0755);
  tools_ = std::make_unique<FakeTools>(STATE_DIR / "fakes");
  FakeToolBehaviour sysctl;
  sysctl.read_stdin = false;
  // The script exits by itself on every path, so the exit line that `add` appends is not reached.
  // For `net.ipv4.ip_forward=1` it checks that /proc/sys/net/ipv4/ip_forward exists and prints
  // `net.ipv4.ip_forward = 1` without writing.
  sysctl.extra_script = SYSCTL_SCRIPT;
  add_tool("sysctl", sysctl);
  // Callers may keep standard input open: the stand-ins do not read it.
  FakeToolBehaviour quiet;
  quiet.read_stdin = false;
  for (const char* name : PLAIN_FAKES) add_tool(name, quiet);
  if (options.astra_tools)
    for (const char* name : ASTRA_FAKES) add_tool(name, quiet);

  // `run_on_machine` asks the sandbox for this user, and a `Machine` built without it stops here.
  // The entry lies in static storage that a later lookup may overwrite, so both ids are copied at
  // once.
  const struct passwd* pw = ::getpwnam(TEST_USER);
  if (!pw) setup_fail("no test user");
  user_uid_ = pw->pw_uid;
  user_gid_ = pw->pw_gid;
  // Without a program name the machine is ready here, with its network, apt state and fakes but no
  // program folders or settings.
  if (executable_.empty()) return;
  for (const fs::path& dir : {astra_dir(), kelmora_dir()}) {
    // A folder that could not be made shows up as a failed chown on the next line, so `ec` is not
    // tested.
    fs::create_directories(dir, ec);
    if (::chown(dir.c_str(), user_uid_, user_gid_) != 0) setup_fail("chown " + dir.string());
  }
  fs::copy_file(qvt::test::test_bin_dir() / executable_, exe(), fs::copy_options::overwrite_existing, ec);
  if (ec) setup_fail("copy " + executable_ + ": " + ec.message());
  ::chmod(exe().c_str(), 0755);
  if (::chown(exe().c_str(), user_uid_, user_gid_) != 0) setup_fail("chown " + exe().string());

  Json switches = Json::object();
  // Two ids `a` and `b` give {"update_check_sources_enabled": {"a": false, "b": false}}.
  for (const auto& id : source_ids()) switches[id] = false;
  const fs::path settings = astra_dir() / ".settings.json";
  write_or_fail(settings, Json{{"update_check_sources_enabled", switches}}.dump(2) + "\n");
  if (::chown(settings.c_str(), user_uid_, user_gid_) != 0) setup_fail("chown " + settings.string());
}

void Machine::add_tool(const std::string& name, const FakeToolBehaviour& behaviour) {
  // Adding a name again rewrites its script and remakes the links, so a test can change a tool's
  // behaviour midway.
  tools_->add(name, behaviour);
  // Every command of that name the system has becomes the stand-in; none
  // there, it joins /usr/sbin.
  const fs::path fake = tools_->bin_dir() / name;
  bool placed = false;
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"}) {
    const fs::path at = fs::path(dir) / name;
    std::error_code ec;
    // A dangling link counts as present and is replaced. If it were passed over, one in /usr/sbin
    // would make the fallback link below fail.
    if (!fs::exists(fs::symlink_status(at, ec))) continue;
    fs::remove(at, ec);
    fs::create_symlink(fake, at, ec);
    if (ec) setup_fail("cannot replace " + at.string() + ": " + ec.message());
    placed = true;
  }
  if (!placed) {
    std::error_code ec;
    fs::create_symlink(fake, fs::path("/usr/sbin") / name, ec);
    if (ec) setup_fail("cannot place " + name + ": " + ec.message());
  }
}

// Each call replaces the whole list, so earlier lines are lost and an empty vector leaves an empty
// file. Unlike `write_or_fail`, it reports failure to the caller and lets the process go on;
// `error` may be null.
bool Machine::set_apt_sources(const std::vector<std::string>& lines, std::string* error) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  std::ofstream out("/etc/apt/sources.list", std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    if (error) *error = "cannot write /etc/apt/sources.list";
    return false;
  }
  return true;
}

bool Machine::use_apt_repository(const fs::path& root, const AptRepoSpec& spec, bool update, std::string* error) {
  // A `dists` folder means the repository is already there and is used as it stands; `spec` then
  // only supplies the two names for the source line.
  if (!fs::exists(root / "dists") && !make_apt_repository(root, spec, error)) return false;
  // Root /srv/repo, distribution `stable` and component `main` give `deb [trusted=yes]
  // file:/srv/repo stable main`. The option makes apt accept a repository without a valid
  // signature.
  if (!set_apt_sources({"deb [trusted=yes] file:" + root.string() + " " + spec.distribution + " " + spec.component},
                       error))
    return false;
  if (!update) return true;
  SubprocessOptions o;
  o.timeout = std::chrono::minutes(3);
  auto r = run_subprocess({"apt-get", "update", "-o", "Acquire::Languages=none"}, o);
  if (!r.ok()) {
    if (error) *error = "apt-get update: " + r.all() + r.error;
    return false;
  }
  return true;
}

std::map<std::string, std::string> Machine::sudo_environment() const {
  // What sudo leaves a root command started by the test user; the harness's
  // marker keeps the apt test kit's guards open in here.
  return {
      {"PATH", ROOT_PATH},
      {"HOME", "/root"},
      {"USER", "root"},
      {"LOGNAME", "root"},
      {"SHELL", "/bin/bash"},
      {"LANG", "C.UTF-8"},
      {"TERM", "dumb"},
      {"SUDO_USER", TEST_USER},
      {"SUDO_UID", std::to_string(user_uid_)},
      {"SUDO_GID", std::to_string(user_gid_)},
      {"SUDO_COMMAND", exe().string()},
      {"QVT_IN_SANDBOX", "1"},
  };
}

// `env -i` starts from nothing, so the harness's own variables do not leak into the program.
// Entries in `env` win over the defaults: LANG=C replaces C.UTF-8. The program's path must follow
// the assignments, because `env` takes the first word without an equals sign as the command.
std::vector<std::string> Machine::sudo_command(const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env) const {
  auto vars = sudo_environment();
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> argv{"/usr/bin/env", "-i"};
  for (const auto& [k, v] : vars) argv.push_back(k + "=" + v);
  argv.push_back(exe().string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

SubprocessResult Machine::run(const std::vector<std::string>& args, const SubprocessOptions& options) const {
  SubprocessOptions o = options;
  const auto env = o.env;
  o.env.clear();  // they go to the program through env -i
  if (o.cwd.empty()) o.cwd = astra_dir().string();
  return run_subprocess(sudo_command(args, env), o);
}

std::vector<pid_t> Machine::user_processes() const { return live_processes_of(user_uid_); }

// The machine is built inside the callback, so its constructor runs in the sandbox and not in the
// caller. The test user is forced on because the constructor cannot finish without one.
SubprocessResult run_on_machine(const std::function<int(Machine&)>& fn, const MachineOptions& options) {
  MachineOptions o = options;
  o.create_test_user = true;
  return run_in_sandbox(
      [&] {
        Machine machine(o);
        return fn(machine);
      },
      o);
}

// Builds one bare machine as a trial and keeps the answer for the life of the process; threads
// that call meanwhile wait for it. An empty string means machines work. The trial is skipped when
// sandboxes themselves are unavailable, and that reason is returned instead.
std::string machine_unavailable_reason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    reason = sandbox_unavailable_reason();
    if (!reason.empty()) return;
    MachineOptions o;
    o.timeout = std::chrono::minutes(3);
    auto r = run_on_machine([](Machine&) { return 0; }, o);
    if (!r.error.empty()) reason = r.error;
    else if (r.exit_code != 0) reason = "probe exited with " + std::to_string(r.exit_code) + ": " + r.all();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  });
  return reason;
}

}  // namespace qvt::test
