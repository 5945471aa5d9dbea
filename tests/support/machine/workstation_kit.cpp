#include "support/machine/workstation_kit.h"
#include "support/files/test_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/base/catalog_json.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

const char* const ASTRA_BUILD = "1-8";  // what the machine's /etc says
// In Debian's version order `~` sorts before the end of the string, so 0~qvt1 is older even than
// 0.
const char* const STUB_VERSION = "0~qvt1";  // below every real package's version

Json shipped_catalog() {
  std::ifstream in(qvt::test::test_source_dir() / "resources/Code/catalog/bundle.dat");
  return Json::parse(in);
}

// The result points into `catalog`, which must outlive it. An unknown id throws, and
// workstation_kit() turns that into kit.error.
const Json& record(const Json& catalog, const std::string& key, const std::string& id) {
  for (const auto& r : catalog[key])
    if (r.value("id", "") == id) return r;
  throw std::runtime_error("the shipped catalog has no " + id);
}

std::string for_build(std::string text) {
  const std::string mark = "{ASTRA_BUILD}";
  // Each search starts from the beginning again; this ends because the replacement does not
  // contain the mark. `a/{ASTRA_BUILD}.tar` becomes `a/1-8.tar`.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), ASTRA_BUILD);
  return text;
}

std::string shell_words(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    for (char ch : w) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    text += (text.empty() ? "" : " ") + quoted + "'";
  }
  return text;
}

// The shell lines every stand-in starts with: record the call, honour hold-<what>.
std::string stand_in_head(const std::string& tool, const std::string& what) {
  // An empty `what` only defines hold() for the script to call later. exec keeps the PID, so
  // held-<what> names the sleeping process itself, and a held script never goes on to its next
  // line.
  const std::string s = STAND_IN_DIR;
  return "#!/bin/sh\n"
         "echo \"" + tool + " $*\" >> " + s + "/calls.log\n"
         "hold() { if [ -e " + s + "/hold-$1 ]; then echo $$ > " + s + "/held-$1; exec sleep 3600; fi; }\n" +
         (what.empty() ? "" : "hold " + what + "\n");
}

// The Wine build's `wine`: a Windows installer given by path makes what the
// Tovrix record checks; everything else is Debian's Wine.
std::string wine_stand_in(const Json& catalog) {
  std::string made = record(catalog, "components", "tovrix")["check_paths"][0].get<std::string>();
  made.replace(made.find('*'), 1, "2026");
  const fs::path file = made;
  // Only an existing file whose path has a slash and ends in .exe or .EXE counts as an installer,
  // so `wine notepad.exe` goes on to /usr/bin/wine. fail-installer is tested before the first
  // write, so a failing installer leaves nothing in the prefix.
  return stand_in_head("wine", "") +
         "case \"$1\" in\n"
         "  */*.exe|*/*.EXE)\n"
         "    if [ -f \"$1\" ]; then\n"
         "      hold installer\n"
         "      [ -e " + std::string(STAND_IN_DIR) + "/fail-installer ] && { echo 'installer failed' >&2; exit 1; }\n"
         "      p=\"${WINEPREFIX:-$HOME/.wine}\"\n"
         "      mkdir -p \"$p\"/" + shell_words({file.parent_path().string()}) + " && printf 'MZ' > \"$p\"/" +
         shell_words({file.string()}) + "\n"
         "      exit $?\n"
         "    fi ;;\n"
         "esac\n"
         "exec /usr/bin/wine \"$@\"\n";
}

// winetricks: each catalog verb makes its record's check paths in $WINEPREFIX.
std::string winetricks_stand_in(const Json& catalog) {
  std::string cases;
  for (const auto& r : catalog["components"]) {
    if (r.value("category", "") != "winetricks") continue;
    std::string make;
    for (const auto& p : r["check_paths"]) {
      const fs::path file = p.get<std::string>();
      make += " && mkdir -p \"$WINEPREFIX\"/" + shell_words({file.parent_path().string()}) + " && : > \"$WINEPREFIX\"/" +
              shell_words({file.string()});
    }
    // The leading `true` gives the `&&` chain a start and keeps the branch valid for a record
    // without check paths. Verb v with path d/f becomes `v) true && mkdir -p "$WINEPREFIX"/'d' &&
    // : > "$WINEPREFIX"/'d/f' ;;`.
    cases += "    " + r["command_name"].get<std::string>() + ") true" + make + " ;;\n";
  }
  const std::string s = STAND_IN_DIR;
  // The first loop answers any list request with success before a verb can run. The second takes
  // the verbs in order, skips options and stops at the first failure; hold-winetricks applies to
  // whichever verb comes next, fail-<verb> to that one alone.
  return stand_in_head("winetricks", "") +
         "for a in \"$@\"; do case \"$a\" in list|list-*) exit 0 ;; esac; done\n"
         "for verb in \"$@\"; do\n"
         "  case \"$verb\" in -*) continue ;; esac\n"
         "  hold winetricks\n"
         "  [ -e " + s + "/fail-$verb ] && { echo \"$verb: download failed\"; exit 1; }\n"
         "  echo \"Executing w_do_call $verb\"\n"
         "  case \"$verb\" in\n" + cases +
         "    *) echo \"unknown verb $verb\"; exit 1 ;;\n"
         "  esac || exit 1\n"
         "done\n";
}

DebSpec stub(const std::string& package, std::map<std::string, std::string> files = {}) {
  DebSpec spec;
  spec.package = package;
  spec.version = STUB_VERSION;
  // The default file carries the package's name, because dpkg refuses two packages that own the
  // same path.
  if (files.empty()) files = {{"usr/share/doc/qvt-stubs/" + package, "stub\n"}};
  spec.files = std::move(files);
  return spec;
}

DebSpec tool(const std::string& version) {
  DebSpec spec;
  spec.package = TOOL_PACKAGE;
  spec.version = version;
  // Paths in a package are relative to the root, so the leading slash goes. The content is the
  // version, which lets a test read from the machine which one is unpacked.
  spec.files = {{fs::path(TOOL_VERSION_FILE).relative_path().string(), version + "\n"}};
  const std::string s = STAND_IN_DIR;
  // A preinst runs before unpacking, so while this one is held the files of the previously
  // installed version are still in place.
  spec.preinst = "#!/bin/sh\n"
                 "if [ -e " + s + "/hold-preinst ]; then echo $$ > " + s + "/held-preinst; exec sleep 3600; fi\n"
                 "exit 0\n";
  return spec;
}

// Fills `kit` and returns an empty string, or what failed; exceptions are left to
// workstation_kit().
std::string build(WorkstationKit& kit) {
  const Json catalog = shipped_catalog();
  std::string error;
  const fs::path scratch = kit.root / "scratch";

  // The repository: the tool's update and stubs of every apt package record.
  kit.spec.packages.push_back(tool("1.1"));
  // wrestool and icotool exit with 1, so a caller learns that nothing was extracted instead of
  // seeing success without output.
  const std::map<std::string, std::map<std::string, std::string>> stub_files = {
      {"cabextract", {{"usr/bin/cabextract", "#!/bin/sh\nexit 0\n"}}},
      {"p7zip-full", {{"usr/bin/7z", "#!/bin/sh\nexit 0\n"}}},
      {"unzip", {{"usr/bin/unzip", "#!/bin/sh\nexit 0\n"}}},
      {"fonts-liberation2", {{"usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", "stub\n"}}},
      {"fonts-dejavu-core", {{"usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "stub\n"}}},
      {"icoutils", {{"usr/bin/wrestool", "#!/bin/sh\nexit 1\n"}, {"usr/bin/icotool", "#!/bin/sh\nexit 1\n"}}},
  };
  for (const auto& r : catalog["components"]) {
    if (r.value("category", "") != "apt_packages" || !r.contains("command_name")) continue;
    // One record can name several packages separated by spaces: `a b` makes two stubs.
    std::istringstream names(r["command_name"].get<std::string>());
    for (std::string name; names >> name;) {
      auto files = stub_files.find(name);
      // A package added to the catalog needs an entry in stub_files, or the whole kit fails here.
      if (files == stub_files.end()) return "no stub files for the catalog's apt package " + name;
      kit.spec.packages.push_back(stub(name, files->second));
      // One postinst a stop can meet while it runs: held once, run again it goes through.
      if (name == "cabextract") {
        const std::string s = STAND_IN_DIR;
        // Unlike hold(), this stops only once: held-apt-postinst is both the PID record and the
        // mark that lets the next configure run pass while hold-apt-postinst still exists.
        kit.spec.packages.back().postinst =
            "#!/bin/sh\n"
            "if [ -e " + s + "/hold-apt-postinst ] && [ ! -e " + s + "/held-apt-postinst ]; then\n"
            "  echo $$ > " + s + "/held-apt-postinst; exec sleep 3600\n"
            "fi\n"
            "exit 0\n";
      }
    }
  }
  kit.repo = kit.root / "repo";
  if (!make_apt_repository(kit.repo, kit.spec, &error)) return error;
  // Version 1.0 stays out of the repository, which offers 1.1; once furnish() has installed it,
  // apt sees an update.
  kit.old_tool = build_deb(kit.root / "old", tool("1.0"), &error, scratch);
  if (kit.old_tool.empty()) return error;

  // Kelmora.
  kit.kelmora = kit.root / "kelmora";
  const Json& wine = record(catalog, "components", "astra_wine_9");
  const fs::path deb_name = fs::path(wine["package_file"].get<std::string>()).filename();  // <package>_<version>_<arch>.deb
  DebSpec build_package;
  {
    // p_1.2_amd64.deb gives package p, version 1.2 and architecture amd64; stem() drops only the
    // last extension, so dots in the version survive.
    std::string base = deb_name.stem().string();
    build_package.package = base.substr(0, base.find('_'));
    base.erase(0, base.find('_') + 1);
    build_package.version = base.substr(0, base.find('_'));
    build_package.architecture = base.substr(base.find('_') + 1);
  }
  const fs::path bin = fs::path(wine["path"].get<std::string>()).parent_path().relative_path();
  build_package.files = {{(bin / "wine").string(), wine_stand_in(catalog)}};
  // With hold-wine-build set, the installation stops before any file of the Wine build is
  // unpacked.
  build_package.preinst = stand_in_head("wine-build-preinst", "wine-build") + "exit 0\n";
  for (const char* program : {"wineboot", "wineserver"})
    build_package.files[(bin / program).string()] =
        stand_in_head(program, "") + "exec /usr/bin/" + std::string(program) + " \"$@\"\n";
  const fs::path built = build_deb(scratch / "wine-build", build_package, &error, scratch);
  if (built.empty()) return error;
  // The archive must hold the package under the catalog's file name, so a name that was split
  // wrongly shows up here.
  if (built.filename() != deb_name) return "the Wine build package is named " + built.filename().string();
  const std::string wine_archive =
      for_build(record(catalog, "archives", wine["archive_id"].get<std::string>())["local_path"].get<std::string>());
  fs::create_directories((kit.kelmora / wine_archive).parent_path());
  write_tar((kit.kelmora / wine_archive).string(), {tar_file(deb_name.string(), TempDir::read(built))}, true);
  for (const auto& dep : wine["dpkg_preinstall_packages"])
    if (build_deb(kit.kelmora / "Wine/deps", stub(dep.get<std::string>()), &error, scratch).empty()) return error;

  const Json& winetricks = record(catalog, "components", "winetricks");
  const fs::path wt_archive = kit.kelmora / winetricks["winetricks_dir"].get<std::string>() /
                              winetricks["winetricks_archive_name"].get<std::string>();
  fs::create_directories(wt_archive.parent_path());
  // Mode 0755 lets the script be executed straight after unpacking.
  write_tar(wt_archive.string(), {tar_dir("winetricks_packages"),
                                  tar_file("winetricks_packages/winetricks", winetricks_stand_in(catalog), 0755)},
            true);

  const Json& tovrix = record(catalog, "components", "tovrix");
  const fs::path tovrix_archive =
      kit.kelmora / record(catalog, "archives", tovrix["archive_id"].get<std::string>())["local_path"].get<std::string>();
  fs::create_directories(tovrix_archive.parent_path());
  write_tar(tovrix_archive.string(), {tar_file(tovrix["installer_file"].get<std::string>(), "MZ tovrix setup\n", 0644)},
            true);
  fs::remove_all(scratch);
  return "";
}

}  // namespace

const WorkstationKit& workstation_kit() {
  static std::mutex mutex;
  static std::unique_ptr<TempDir> dir;
  static WorkstationKit kit;
  std::lock_guard lock(mutex);
  // `dir` marks that a build was tried, not that it worked: after a failure, later calls get the
  // same error without a second attempt.
  if (dir) return kit;
  dir = std::make_unique<TempDir>();
  ::chmod(dir->path().c_str(), 0755);
  kit.root = dir->path();
  try {
    kit.error = build(kit);
  } catch (const std::exception& e) {
    kit.error = e.what();
  }
  // An empty root is the sign of failure that workstation_options() and furnish() test.
  if (!kit.error.empty()) kit.root.clear();
  return kit;
}

// Call this before the machine starts, so that the kit is built on the host and its folder can be
// shared. A failed kit shares nothing, and furnish() reports why.
MachineOptions workstation_options() {
  MachineOptions o;
  if (!workstation_kit().root.empty()) o.share = {workstation_kit().root.string()};
  return o;
}

bool furnish(Machine& m, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  const WorkstationKit& kit = workstation_kit();
  if (kit.root.empty()) return fail("workstation kit: " + kit.error);
  std::error_code ec;
  fs::create_directories(STAND_IN_DIR, ec);
  ::chmod(STAND_IN_DIR, 0777);  // the stand-ins run as root and as the test user
  std::ofstream(fs::path(STAND_IN_DIR) / "calls.log").close();
  ::chmod((fs::path(STAND_IN_DIR) / "calls.log").c_str(), 0666);

  SubprocessOptions o;
  o.timeout = std::chrono::minutes(3);
  auto installed = run_subprocess({"dpkg", "-i", kit.old_tool.string()}, o);
  if (!installed.ok()) return fail("dpkg -i " + kit.old_tool.string() + ": " + installed.all() + installed.error);

  // The desktop folder a Fly session gives every user.
  const fs::path desktop = Machine::home() / "Desktops/Desktop1";
  fs::create_directories(desktop, ec);
  // The folders were made by root. One that could not be created is reported here too, as a failed
  // chown.
  for (const fs::path& dir : {desktop.parent_path(), desktop})
    if (::chown(dir.c_str(), m.user_uid(), m.user_gid()) != 0) return fail("chown " + dir.string());

  // The shared kit folder is writable and serves every machine, so each works on its own copy.
  fs::copy(kit.kelmora, m.kelmora_dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("Kelmora copy: " + ec.message());
  if (::chown(m.kelmora_dir().c_str(), m.user_uid(), m.user_gid()) != 0) return fail("chown Kelmora");
  // The walk leaves out the top folder, hence the separate chown above. lchown changes a symlink
  // itself, not its target.
  for (auto it = fs::recursive_directory_iterator(m.kelmora_dir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (::lchown(it->path().c_str(), m.user_uid(), m.user_gid()) != 0) return fail("chown " + it->path().string());
  // The loop also ends when the walk breaks off; `ec` tells that from a complete one.
  return !ec || fail("Kelmora walk: " + ec.message());
}

// Creating the file stand_in_flag("hold-installer") arms that stop; held-installer then appears
// with the PID of the waiting script.
fs::path stand_in_flag(const std::string& name) { return fs::path(STAND_IN_DIR) / name; }

std::string stand_in_calls() { return TempDir::read(fs::path(STAND_IN_DIR) / "calls.log"); }

}  // namespace qvt::test
