/*
 * Makes real Debian packages, repositories, private apt roots, a signing key and a Russian locale
 * for tests by running the system's own tools. build_deb writes a package tree and runs dpkg-deb
 * only when the kit cache has no result for the tree's digest; make_apt_repository calls it per
 * package, indexes the pool through the same cache, then writes and optionally signs a Release
 * over the indexes. The key, the locale and the guard folder are made at the first call, kept in
 * mutex-guarded statics and shared by later callers. apt_guard_dir also changes PATH for the whole
 * process and its children.
 */
#include "support/apt/apt_kit.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

// Replaces the file whole and creates missing parent folders. The mode is set explicitly
// afterwards, so the umask of the test run does not show in packages or repositories.
void write_text(const fs::path& file, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of this statement, so a tool started next reads
  // the full content.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(file, mode);
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating zero; byte 10 becomes "0a", which keeps the digest at 64
  // characters.
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Returns false so that callers can report and leave in one statement; a null `error` drops the
// text.
bool kit_fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// apt's download sandbox user must be able to walk into the test folders.
void open_for_apt(const fs::path& dir) {
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    // 0005 is read and search permission for others. A folder that has both is passed over and the
    // climb goes on to its parent; 0700 would become 0705.
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 0005) == 0005) continue;
    // For /tmp/x/repo this opens /tmp/x/repo and /tmp/x; "/tmp" itself lacks the trailing slash,
    // so it can never be changed.
    if (p.string().rfind("/tmp/", 0) != 0 && p.string().rfind("/var/tmp/", 0) != 0 &&
        p.string().rfind("/dev/shm/", 0) != 0)
      break;  // only the test's own folders are opened
    ::chmod(p.c_str(), (st.st_mode & 07777) | 0005);
  }
}

// One text serves all the wrapper names: it takes the tool's name from $0 and looks in fixed
// system folders, since a search through PATH would find the wrapper again. exec hands over the
// process, so the caller sees the real tool's exit code. grep compares the whole line, so the
// marker here must stay equal to APT_CONFIG_ROOT_MARKER. Outside the sandbox dpkg passes for its
// three queries alone, even when APT_CONFIG names a test root.
const char* const GUARD_SCRIPT = R"(#!/bin/bash
# Guard of the test program: apt and dpkg run only inside the system sandbox or
# against a test APT root.
name=${0##*/}
real=
for d in /usr/bin /bin /usr/sbin /sbin; do
  if [ -x "$d/$name" ]; then real=$d/$name; break; fi
done
[ -n "$real" ] || { echo "apt guard: $name not installed" >&2; exit 127; }
if [ "${QVT_IN_SANDBOX:-}" = 1 ]; then exec "$real" "$@"; fi
case "$name" in
  apt-config)
    # Only reads; apt's own helpers call it with a configuration apt dumped for them.
    exec "$real" "$@" ;;
  dpkg)
    case "${1:-}" in
      --print-architecture|--print-foreign-architectures|--version) exec "$real" "$@" ;;
    esac ;;
  *)
    if [ -n "${APT_CONFIG:-}" ] && grep -qxF '// qvt-apt-test-root' "$APT_CONFIG" 2>/dev/null; then
      exec "$real" "$@"
    fi ;;
esac
echo "apt guard: refused '$name $*': not in the test sandbox and APT_CONFIG names no test APT root" >&2
exit 100
)";

// Lives as a static in apt_guard_dir, so its destructor runs at normal process exit. A forked
// child that exits normally runs it too; the pid check keeps that child from deleting wrappers the
// parent's PATH still needs.
struct Guard {
  fs::path dir;
  pid_t owner = 0;
  ~Guard() {  // forked children leave it to the test program
    std::error_code ec;
    if (!dir.empty() && ::getpid() == owner) fs::remove_all(dir, ec);
  }
};

// What the kit made before, by the digest of everything that made it: the
// suite builds the same few packages and scans the same few pools in hundreds
// of tests, and each dpkg-deb run starts some nine processes (a scan starts
// five per package).
// QVT_TEST_KIT_CACHE names the folder (scripts/test.sh shares one between its
// trees); otherwise it lies in the build tree. What it holds depends on the
// package tools too: their size and time are part of every key.
fs::path kit_cache_dir() {
  const char* shared = std::getenv("QVT_TEST_KIT_CACHE");
  // An empty variable counts as unset.
  return shared && *shared ? fs::path(shared) : test_build_dir() / "tests" / "apt-kit-cache";
}

const std::string& kit_tools_stamp() {
  // Read once per process. A missing tool adds no line; an updated one changes the stamp and with
  // it every key, so older entries are simply no longer found.
  static const std::string stamp = [] {
    std::string all;
    for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-scanpackages"}) {
      struct stat st {};
      if (::stat(tool, &st) == 0)
        all += std::string(tool) + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtime) + '\n';
    }
    return all;
  }();
  return stamp;
}

// Copies the cached file to `to`; false when there is none.
bool from_kit_cache(const std::string& name, const fs::path& to) {
  // Any copy error counts as a miss, not just an absent entry: the caller then makes the file
  // itself.
  std::error_code ec;
  fs::copy_file(kit_cache_dir() / name, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// Where an entry is written before it is renamed into place: a name of its
// own (test programs in sandboxes can share a pid, and forked ones would
// share a seeded generator's state).
fs::path kit_cache_part(const std::string& name) {
  std::random_device random;
  // Two 32-bit draws make one 64-bit tag. The part lies in the cache folder itself, so the later
  // rename stays within one file system and readers never meet a half-written entry.
  const unsigned long long tag = (static_cast<unsigned long long>(random()) << 32) | random();
  return kit_cache_dir() / (name + ".part" + std::to_string(::getpid()) + "." + std::to_string(tag));
}

// Stores a fresh file or folder, whole or not at all (tests build at once in
// parallel); a folder another test program stored first stays.
void to_kit_cache(const std::string& name, const fs::path& from) {
  // Errors end here on purpose of the design: the cache only saves time, and a failed store means
  // that the next user builds again.
  std::error_code ec;
  fs::create_directories(kit_cache_dir(), ec);
  const fs::path part = kit_cache_part(name);
  fs::copy(from, part, fs::copy_options::recursive, ec);
  // A rename replaces an existing file, but fails on a folder that already has content; the part
  // is then removed and the stored folder stays.
  if (!ec) fs::rename(part, kit_cache_dir() / name, ec);
  if (ec) fs::remove_all(part, ec);
}

// The digest of every file below `dir` (paths relative to it, and contents).
std::string tree_digest(const fs::path& dir) {
  // The walk has no defined order, so entries are sorted before they are joined. Paths are
  // relative, which gives equal pools under different roots the same digest.
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    entries.push_back(entry.path().lexically_relative(dir).string() + '\0' + sha256_hex(TempDir::read(entry.path())));
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& entry : entries) all += entry + '\n';
  return sha256_hex(all);
}

}  // namespace

// The tree is always written, also when the cache has the package, because its digest is collected
// during the writing. The scratch folder is left to the caller.
fs::path build_deb(const fs::path& out_dir, const DebSpec& spec, std::string* error, const fs::path& scratch_in) {
  const fs::path scratch = scratch_in.empty() ? out_dir.parent_path() / (".deb-build-" + spec.package) : scratch_in;
  const fs::path root = scratch / (spec.package + "_" + spec.version);
  std::error_code ec;
  // Files left from an earlier build of the same version would be packed without being part of the
  // digest.
  fs::remove_all(root, ec);
  std::string control = "Package: " + spec.package + "\nVersion: " + spec.version +
                        "\nArchitecture: " + spec.architecture +
                        "\nMaintainer: QVT Tests <tests@example.org>\n";
  if (!spec.depends.empty()) control += "Depends: " + spec.depends + "\n";
  for (const auto& [field, value] : spec.control) control += field + ": " + value + "\n";
  control += "Description: " + spec.description + "\n";
  // The package tree, and the digest of all of it.
  std::string tree;
  // Writing and recording happen together, so nothing enters the package without entering its key.
  // Mode and size go in as decimal text: a 0755 file holding "1\n" adds its path, 493, 2 and then
  // the two bytes. The size marks where the content ends and the next path begins.
  auto put = [&](const std::string& path, const std::string& content, fs::perms mode) {
    write_text(root / path, content, mode);
    tree += path + '\0' + std::to_string(static_cast<int>(mode)) + '\0' + std::to_string(content.size()) + '\0' +
            content;
  };
  put("DEBIAN/control", control, fs::perms(0644));
  if (!spec.conffiles.empty()) {
    std::string list;
    for (const auto& path : spec.conffiles) list += path + "\n";
    put("DEBIAN/conffiles", list, fs::perms(0644));
  }
  // dpkg-deb rejects maintainer scripts that are not executable.
  if (!spec.postinst.empty()) put("DEBIAN/postinst", spec.postinst, fs::perms(0755));
  if (!spec.prerm.empty()) put("DEBIAN/prerm", spec.prerm, fs::perms(0755));
  if (!spec.preinst.empty()) put("DEBIAN/preinst", spec.preinst, fs::perms(0755));
  if (!spec.triggers.empty()) put("DEBIAN/triggers", spec.triggers, fs::perms(0644));
  // These paths must be relative: joining root with an absolute path yields the absolute path and
  // would write outside the tree. The conffiles list, in contrast, needs the leading slash.
  for (const auto& [path, content] : spec.files) put(path, content, fs::perms(0755));
  fs::create_directories(out_dir);
  const fs::path deb = out_dir / (spec.package + "_" + spec.version + "_" + spec.architecture + ".deb");
  // The control file is part of the tree, so name, version and architecture are covered by the
  // key.
  const std::string key = sha256_hex(kit_tools_stamp() + tree) + ".deb";
  if (from_kit_cache(key, deb)) return deb;
  // --root-owner-group records root as owner of the packed files, so no root rights are needed to
  // build.
  auto r = run_subprocess({"dpkg-deb", "--build", "--root-owner-group", root.string(), deb.string()});
  if (!r.ok()) {
    if (error) *error = "dpkg-deb: " + r.all() + r.error;
    return {};
  }
  to_kit_cache(key, deb);
  return deb;
}

// Drops the error text; an empty path from the full form becomes false.
bool build_deb(const fs::path& out, const fs::path& scratch, const std::string& package,
               const std::map<std::string, std::string>& files, const std::string& postinst) {
  DebSpec spec;
  spec.package = package;
  spec.files = files;
  spec.postinst = postinst;
  return !build_deb(out, spec, nullptr, scratch).empty();
}

// The order matters: packages first, then the indexes that describe them, then the Release with
// the digests of the indexes, then signatures over the finished Release. Permissions come last so
// that they cover every file.
bool make_apt_repository(const fs::path& root, const AptRepoSpec& spec, std::string* error) {
  const fs::path pool = root / "pool" / spec.component;
  fs::create_directories(pool);
  for (const auto& package : spec.packages) {
    std::string why;
    if (build_deb(pool, package, &why, root / ".build").empty()) return kit_fail(error, why);
  }
  std::error_code ec;
  // serve_folder routes every file below the root, so leftover build trees would be served as
  // well.
  fs::remove_all(root / ".build", ec);
  SubprocessOptions in_root;
  // dpkg-scanpackages copies the path it was given into each Filename field. Run from the root, it
  // writes "pool/...", which apt resolves against the repository's address, and the output can be
  // reused for another root.
  in_root.cwd = root.string();
  // One index per architecture; a single one lists every package, as before.
  const fs::path dist = root / "dists" / spec.distribution;
  std::vector<std::pair<std::string, std::string>> indexes;  // (relative path, content)
  std::vector<std::string> architectures = {spec.architecture};
  architectures.insert(architectures.end(), spec.more_architectures.begin(), spec.more_architectures.end());
  // Taken once, since the pool does not change any more; every architecture's scan key uses it.
  const std::string pool_digest = tree_digest(root / "pool");
  for (const auto& arch : architectures) {
    // Without --multiversion the scan would list just the newest version of each package.
    std::vector<std::string> argv = {"dpkg-scanpackages", "--multiversion"};
    if (!spec.more_architectures.empty()) argv.insert(argv.end(), {"--arch", arch});
    argv.insert(argv.end(), {"pool", "/dev/null"});
    std::string scan_key;
    // The zero after each argument keeps different splits apart: "ab", "c" and "a", "bc" give
    // different keys.
    for (const auto& arg : argv) scan_key += arg + '\0';
    scan_key = sha256_hex(kit_tools_stamp() + scan_key + pool_digest) + ".Packages";
    const fs::path index = dist / spec.component / ("binary-" + arch) / "Packages";
    fs::create_directories(index.parent_path());
    if (!from_kit_cache(scan_key, index)) {
      auto scan = run_subprocess(argv, in_root);
      if (!scan.ok()) return kit_fail(error, "dpkg-scanpackages: " + scan.all() + scan.error);
      write_text(index, scan.out);
      to_kit_cache(scan_key, index);
    }
    // Read back from disk on a hit and after a scan alike, so the Release describes the very bytes
    // that apt will fetch.
    indexes.emplace_back(spec.component + "/binary-" + arch + "/Packages", TempDir::read(index));
  }
  std::string arch_list;
  // Each name brings its own blank, so "all" can follow directly: "amd64 i386 all".
  for (const auto& arch : architectures) arch_list += arch + " ";
  char date[64];
  // The Release carries the current time, so it and its signatures are made afresh in each call
  // and bypass the cache.
  const time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S UTC", &utc);
  std::string release = "Origin: QVT Tests\nLabel: QVT Tests\nSuite: " + spec.distribution +
                        "\nCodename: " + spec.distribution + "\nDate: " + date +
                        "\nArchitectures: " + arch_list + "all\nComponents: " + spec.component +
                        "\nDescription: test repository\nSHA256:\n";
  for (const auto& [index, content] : indexes)
    release += " " + sha256_hex(content) + " " + std::to_string(content.size()) + " " + index + "\n";
  // An empty source index, so deb-src lines of the repository work too.
  const std::string sources = spec.component + "/source/Sources";
  write_text(dist / sources, "");
  release += " " + sha256_hex("") + " 0 " + sources + "\n";
  write_text(dist / "Release", release);
  if (spec.sign) {
    std::string why;
    // The first call makes the key or reports why not; the call below then just returns the kept
    // path.
    if (apt_signing_keyring(&why).empty()) return kit_fail(error, why);
    // Relies on the layout apt_signing_keyring makes: the gnupg home lies beside the exported
    // keyring.
    const std::string home = apt_signing_keyring().parent_path().string() + "/gnupg";
    for (const auto& args : {std::vector<std::string>{"--clearsign", "-o", (dist / "InRelease").string()},
                             std::vector<std::string>{"--detach-sign", "-o", (dist / "Release.gpg").string()}}) {
      // --yes lets gpg replace signatures from an earlier call on the same root, which --batch
      // alone would refuse.
      std::vector<std::string> argv = {"gpg", "--batch", "--yes", "--homedir", home};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back((dist / "Release").string());
      auto signed_release = run_subprocess(argv);
      if (!signed_release.ok()) return kit_fail(error, "gpg: " + signed_release.all() + signed_release.error);
    }
  }
  // This opens the root and its parents, the chmod below opens what lies inside. Capital X adds
  // the search bit to folders without making plain files executable.
  open_for_apt(root);
  auto r = run_subprocess({"chmod", "-R", "a+rX", root.string()});
  if (!r.ok()) return kit_fail(error, "chmod: " + r.all());
  return true;
}

// Routes only the files present now; files added later need another call. With prefix "/repo",
// dists/stable/Release is served at /repo/dists/stable/Release.
void serve_folder(HttpTestServer& server, const std::string& url_prefix, const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    HttpRoute route;
    route.file = entry.path();
    server.set_route(url_prefix + "/" + fs::relative(entry.path(), root).string(), route);
  }
}

AptConfigRoot::AptConfigRoot(const fs::path& root) : root_(root) {
  for (const char* dir : {"etc/apt/sources.list.d", "etc/apt/apt.conf.d", "etc/apt/preferences.d",
                          "etc/apt/trusted.gpg.d", "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                          "var/lib/dpkg", "var/log/apt", "var/tmp"})
    fs::create_directories(root_ / dir);
  write_text(root_ / "var/lib/dpkg/status", "");
  write_text(sources_list(), "");
  // The marker must be a line of its own, or the guard refuses apt with this configuration. No
  // languages means that apt asks for no translation indexes, which make_apt_repository does not
  // write; no retries lets a failing download end at once.
  write_text(config_file(), std::string(APT_CONFIG_ROOT_MARKER) + "\n" +
                                "Dir \"" + root_.string() + "/\";\n"
                                "Dir::State::status \"" + (root_ / "var/lib/dpkg/status").string() + "\";\n"
                                "Dir::Log \"" + (root_ / "var/log/apt").string() + "\";\n"
                                "Acquire::Languages \"none\";\n"
                                "Acquire::Retries \"0\";\n");
  open_for_apt(root_);
  run_subprocess({"chmod", "-R", "a+rX", root_.string()});
}

// Makes the key if no one has asked for it yet. An existing copy is overwritten, so repeated calls
// are fine.
bool AptConfigRoot::trust_signing_key() const {
  const fs::path key = apt_signing_keyring();
  std::error_code ec;
  if (key.empty() ||
      !fs::copy_file(key, root_ / "etc/apt/trusted.gpg.d/qvt-tests.gpg", fs::copy_options::overwrite_existing, ec))
    return false;
  fs::permissions(root_ / "etc/apt/trusted.gpg.d/qvt-tests.gpg", fs::perms(0644), ec);
  return true;
}

RepoPaths AptConfigRoot::repo_paths() const { return repo_paths_under(root_.string(), true); }

namespace {

// What a compiled locale depends on: localedef and every locale source and
// the charmap (size and time of each).
std::string locale_sources_stamp() {
  std::vector<std::string> files = {"/usr/bin/localedef", "/usr/share/i18n/charmaps/UTF-8.gz"};
  std::error_code ec;
  for (fs::recursive_directory_iterator it("/usr/share/i18n/locales", ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path().string());
  // Only the walked files need sorting; the first two have a fixed place.
  std::sort(files.begin() + 2, files.end());
  std::string all;
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
      all += file + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtime) + '\n';
  }
  return all;
}

}  // namespace

// With neither `dir` nor `failure` set this is the first attempt. Later calls get the same folder
// or the same failure without running localedef again; the lock makes parallel callers wait for
// the first.
std::vector<std::string> russian_locale_env(std::string* error) {
  static std::mutex mutex;
  static std::unique_ptr<TempDir> dir;
  static std::string failure;
  std::lock_guard lock(mutex);
  if (!dir && failure.empty()) {
    auto made = std::make_unique<TempDir>();
    // The folder's name must match LANG, because glibc looks up the locale by name below LOCPATH.
    const fs::path locale = made->path() / "ru_RU.UTF-8";
    // localedef takes seconds of CPU; the kit cache keeps what it compiled.
    const std::string cached = sha256_hex(locale_sources_stamp()) + ".locale";
    std::error_code ec;
    fs::copy(kit_cache_dir() / cached, locale, fs::copy_options::recursive, ec);
    // LC_CTYPE stands for a usable locale. After a miss or a partial copy the folder is cleared
    // before localedef writes into it.
    if (ec || !fs::exists(locale / "LC_CTYPE")) {
      fs::remove_all(locale, ec);
      auto r = run_subprocess({"localedef", "-i", "ru_RU", "-f", "UTF-8", locale.string()},
                              {.timeout = std::chrono::minutes(5)});
      // localedef answers 1 for warnings about the locale source; the locale is still written.
      if (fs::exists(locale / "LC_CTYPE"))
        to_kit_cache(cached, locale);
      else
        failure = "localedef: " + r.all() + r.error;
    }
    if (failure.empty()) dir = std::move(made);
  }
  if (!dir) {
    if (error) *error = failure;
    return {};
  }
  // LOCPATH must stay first: LiveUpgradeScenario::prepare takes the path from the front entry.
  return {"LOCPATH=" + dir->path().string(), "LANG=ru_RU.UTF-8", "LC_ALL=ru_RU.UTF-8", "LANGUAGE=ru"};
}

fs::path apt_signing_keyring(std::string* error) {
  static std::mutex mutex;
  static std::unique_ptr<TempDir> dir;
  static std::string failure;
  std::lock_guard lock(mutex);
  if (!dir && failure.empty()) {
    auto made = std::make_unique<TempDir>();
    const fs::path home = made->path() / "gnupg";
    fs::create_directories(home);
    // gpg warns about a home folder that others can enter.
    fs::permissions(home, fs::perms(0700));
    auto key = run_subprocess({"gpg", "--batch", "--homedir", home.string(), "--passphrase", "", "--quick-gen-key",
                               "QVT Tests <tests@example.org>", "ed25519", "sign", "never"},
                              {.timeout = std::chrono::minutes(2)});
    auto exported = run_subprocess({"gpg", "--batch", "--homedir", home.string(), "--export"});
    // An export without any key can succeed with empty output, so the output is checked besides
    // the exit codes.
    if (key.ok() && exported.ok() && !exported.out.empty()) {
      write_text(made->path() / "k.gpg", exported.out);
      // Opens the folder around the keyring, so apt's user can read k.gpg; the gnupg home beside
      // it keeps 0700.
      open_for_apt(made->path());
      dir = std::move(made);
    } else {
      failure = "gpg: " + key.all() + exported.err;
    }
  }
  if (!dir) {
    if (error) *error = failure;
    return {};
  }
  return dir->path() / "k.gpg";
}

// Later calls return the same folder and leave PATH alone. When mkdtemp fails the result is empty,
// PATH is unchanged and the next call tries again.
fs::path apt_guard_dir() {
  static std::mutex mutex;
  static Guard guard;
  std::lock_guard lock(mutex);
  if (!guard.dir.empty()) return guard.dir;
  // mkdtemp writes the final name over the X's, hence a modifiable string.
  std::string tmpl = (fs::temp_directory_path() / "qvt-apt-guard-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  guard.dir = tmpl;
  guard.owner = ::getpid();
  ::chmod(guard.dir.c_str(), 0755);
  for (const char* name : {"apt", "apt-get", "apt-cache", "apt-config", "apt-mark", "dpkg"})
    write_text(guard.dir / name, GUARD_SCRIPT, fs::perms(0755));
  const char* path = ::getenv("PATH");
  // The wrappers must come first to win the lookup; the old PATH stays behind them for all other
  // tools.
  const std::string value = guard.dir.string() + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  ::setenv("PATH", value.c_str(), 1);
  return guard.dir;
}

}  // namespace qvt::test
