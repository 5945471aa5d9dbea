/*
 * Looks for two tools and, when either is missing, unpacks a package kit into a temporary folder
 * and gives dpkg the packages the system lacks. ensure_smb_deps runs the steps in order: platform,
 * tools, system build, kit file, working folder, then install_from_kit. Success is decided by
 * looking for the tools again, not by dpkg's exit code alone. Exceptions from the steps end in
 * ensure_smb_deps, which removes the working folder and returns false. The missing-tools flag is
 * separate state that the install itself neither reads nor sets.
 */
#include "utils/credentials/smb_deps_installer.h"

#include <atomic>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <typeinfo>
#include <sstream>

#include "core/base/slots.h"
#include "core/config/astra_build.h"
#include "core/config/resources.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/text/strings.h"
#include "utils/kits/tar/tar_extract.h"

namespace qvt {
namespace {

std::string py_bool(bool v) { return v ? "True" : "False"; }

// Where the tool is, on the injected search path or else on the program's PATH.
std::optional<std::string> find_tool(const SmbDepsEnvironment& env, const std::string& tool) {
  // A given search path replaces PATH instead of extending it. find_program reports a miss as an
  // empty string, which becomes nullopt here.
  std::string found = env.search_path ? find_program(tool, *env.search_path) : find_program(tool);
  if (found.empty()) return std::nullopt;
  return found;
}

std::string last_chars(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// When finished is false, exit_code and both outputs keep their defaults and only error says what
// happened. A child that exits with a non-zero code still counts as finished.
struct ChildOutcome {
  bool finished = false;
  int exit_code = -1;
  std::string out, err, error;
};

ChildOutcome run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  auto run = ChildProcess::run(argv, limit);
  outcome.error = run.error;
  if (!run.exited()) return outcome;
  outcome.finished = true;
  outcome.exit_code = run.exit_code;
  outcome.out = utf8_lossy(run.out);
  outcome.err = utf8_lossy(run.err);
  return outcome;
}

// Both tools found after an install: the only result that counts as done.
bool tools_now_present(const SmbDepsEnvironment& env) {
  auto [mount_ok, smbclient_ok] = _check_tools(env);
  if (mount_ok && smbclient_ok) return true;
  _dbg("после установки инструменты не найдены: mount_ok=" + py_bool(mount_ok) +
       ", smbclient_ok=" + py_bool(smbclient_ok));
  return false;
}

// The install from the working folder on; throws on any failure to go on.
bool install_from_kit(const SmbDepsEnvironment& env, const std::filesystem::path& kit,
                      const std::filesystem::path& work) {
  _dbg("распаковка архива...");
  auto extracted = extract_archive(kit.string(), work.string());
  // Thrown, not returned, so that the handler in ensure_smb_deps logs the reason and removes the
  // half-filled folder.
  if (!extracted.success) throw std::runtime_error(extracted.error.value_or("ошибка распаковки"));
  _dbg("архив распакован");

  std::vector<std::string> debs;
  // The iterator does not descend, so packages count only at the top level of the archive. The
  // length test leaves out a file named just ".deb".
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0 && entry.is_regular_file())
      debs.push_back(name);
  }
  // Directory order is unspecified; sorting gives the log and the dpkg command line a stable
  // order.
  std::sort(debs.begin(), debs.end());
  _dbg("найдено .deb файлов: " + std::to_string(debs.size()));
  if (debs.empty()) {
    _dbg("нет .deb в архиве");
    return false;
  }
  // Names at most ten packages, as in ['a.deb', 'b.deb']; with eleven or more, "..." follows the
  // bracket.
  std::string listed = "[";
  for (std::size_t i = 0; i < debs.size() && i < 10; ++i) listed += (i ? ", '" : "'") + debs[i] + "'";
  listed += "]";
  if (debs.size() > 10) listed += "...";
  _dbg("список .deb: " + listed);

  std::set<std::string> installed;
  // If the listing fails, the installed set stays empty, so each package of the kit counts as
  // missing and goes to dpkg -i. The install is not abandoned for this.
  auto list = run({env.dpkg_program, "-l"}, env.dpkg_list_limit);
  if (list.finished && list.exit_code == 0) {
    for (const auto& p : installed_packages_from_dpkg_list(list.out)) installed.insert(p);
    _dbg("установленные пакеты в системе: " + std::to_string(installed.size()));
  } else {
    _dbg("ошибка проверки установленных пакетов: " +
         (list.finished ? "код " + std::to_string(list.exit_code) : list.error));
  }

  std::vector<std::string> to_install;
  for (const auto& deb : debs) {
    const std::string package = deb_package_name(deb);
    // Only names are compared, not versions: a package already installed in another version is
    // left as it is.
    if (!installed.count(package)) {
      to_install.push_back((work / deb).string());
      _dbg("НУЖНО установить: " + package + " (отсутствует в системе)");
    } else {
      _dbg("ПРОПУСКАЕМ: " + package + " (уже установлен)");
    }
  }
  // dpkg -i needs at least one file, so the call is skipped. The tools may still be absent
  // although the packages are listed, hence the second look.
  if (to_install.empty()) {
    _dbg("все пакеты уже установлены — ничего делать не нужно");
    return tools_now_present(env);
  }
  _dbg("установка " + std::to_string(to_install.size()) + " недостающих пакетов...");
  _dbg("cmd: dpkg -i + " + std::to_string(to_install.size()) + " пакетов");
  // All files go into one call, so packages of the kit that depend on each other can be configured
  // together, whatever their order.
  std::vector<std::string> argv = {env.dpkg_program, "-i"};
  argv.insert(argv.end(), to_install.begin(), to_install.end());
  auto install = run(argv, env.dpkg_install_limit);
  // A child that did not finish has no exit code to judge, so it goes to the caller's handler; a
  // non-zero code is handled below. Both end as false.
  if (!install.finished) throw std::runtime_error("dpkg -i: " + install.error);
  _dbg("dpkg -i returncode=" + std::to_string(install.exit_code));
  if (!install.out.empty()) _dbg("stdout (last 500 chars): ..." + last_chars(install.out, 500));
  if (!install.err.empty()) _dbg("stderr (last 500 chars): ..." + last_chars(install.err, 500));
  if (install.exit_code != 0) {
    _dbg("dpkg -i завершился с ошибкой: " + std::to_string(install.exit_code));
    return false;
  }
  _dbg("установка успешна");
  return tools_now_present(env);
}

}  // namespace

void _dbg(const std::string& message) { log_info("[DEBUG deps_installer] " + message); }

// The order of the pair matters: callers unpack it by position.
std::pair<bool, bool> _check_tools(const SmbDepsEnvironment& env) {
  return {find_tool(env, "mount.cifs").has_value(), find_tool(env, "smbclient").has_value()};
}

std::filesystem::path _get_deps_archive_path(const std::filesystem::path& resource_dir, const std::string& build) {
  return resource_dir / "PacketDeps" / ("deps_astra_" + build + ".tar.gz");
}

// "smbclient_4.9_amd64.deb" gives "smbclient". Without an underscore find returns npos and the
// whole file name comes back, extension included.
std::string deb_package_name(const std::string& file_name) { return file_name.substr(0, file_name.find('_')); }

std::vector<std::string> installed_packages_from_dpkg_list(const std::string& output) {
  std::vector<std::string> names;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only fully installed packages start with "ii "; the table header and removed packages with
    // leftover configuration ("rc") are skipped.
    if (line.rfind("ii ", 0) != 0) continue;
    std::istringstream words(line);
    std::string status, name;
    if (!(words >> status >> name)) continue;
    // "ii  libc6:amd64  2.28" yields "libc6", the form deb_package_name gives, so the two can be
    // compared.
    names.push_back(name.substr(0, name.find(':')));
  }
  return names;
}

namespace {
std::atomic<bool> SMB_DEPS_MISSING{false};
}  // namespace

bool smb_deps_missing() { return SMB_DEPS_MISSING.load(); }
void set_smb_deps_missing(bool missing) { SMB_DEPS_MISSING.store(missing); }

bool ensure_smb_deps(const SmbDepsEnvironment& env) {
  // Declared outside the try so that the handlers can see it. It stays empty until the folder
  // exists, which tells them whether there is anything to remove.
  std::filesystem::path work;
  try {
    const bool frozen = !embedded_resources().empty();
    _dbg("=== ensure_smb_deps START ===");
    _dbg("platform=linux, frozen=" + py_bool(frozen));
    _dbg("euid=" + std::to_string(::geteuid()) + ", uid=" + std::to_string(::getuid()));
    const bool linux_platform = env.is_linux ? env.is_linux() : is_linux();
    // Returns true because nothing is needed on another platform; false would read as a failed
    // install.
    if (!linux_platform) {
      _dbg("не Linux — пропуск");
      return true;
    }
    auto mount_path = find_tool(env, "mount.cifs");
    auto smbclient_path = find_tool(env, "smbclient");
    _dbg("mount.cifs: " + mount_path.value_or("НЕ НАЙДЕН"));
    _dbg("smbclient: " + smbclient_path.value_or("НЕ НАЙДЕН"));
    if (mount_path && smbclient_path) {
      _dbg("mount.cifs и smbclient найдены — установка не требуется");
      return true;
    }
    _dbg("нужна установка: mount_ok=" + py_bool(mount_path.has_value()) +
         ", smbclient_ok=" + py_bool(smbclient_path.has_value()));
    const auto build = env.astra_build ? env.astra_build() : get_astra_build();
    _dbg("astra_build(get_astra_build) => " + build.value_or("None"));
    // The kit's file name contains the build, so without a build there is no archive to look for.
    if (!build || build->empty()) {
      _dbg("сборка Astra не определена или не поддерживается конфигуратором (astra_build_catalog)");
      return false;
    }
    const std::filesystem::path resources = env.resource_dir ? env.resource_dir() : get_resource_dir();
    const auto kit = _get_deps_archive_path(resources, *build);
    // The error_code overloads report a file system error through ec instead of throwing, so an
    // unreadable path ends as "not found".
    std::error_code ec;
    const bool exists = std::filesystem::exists(kit, ec);
    _dbg(std::string(frozen ? "frozen: base=" : "dev: project_root=") + resources.string() + ", path=" +
         kit.string() + ", exists=" + py_bool(exists));
    if (!std::filesystem::is_regular_file(kit, ec)) {
      _dbg("архив не найден: " + kit.string());
      return false;
    }
    _dbg("архив найден: " + kit.string() + ", size=" + std::to_string(std::filesystem::file_size(kit, ec)));

    std::string tmpl = (env.temp_base / "qvt-deps-XXXXXX").string();
    // mkdtemp creates the folder for this user only and replaces the six X in place, so it needs a
    // writable string. work is set only after it succeeds.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    work = tmpl;
    _dbg("temp_dir=" + work.string());
    bool ok = install_from_kit(env, kit, work);
    // Removal has to wait until dpkg is done, since dpkg reads the packages from this folder. A
    // failed removal is logged and does not change the result.
    std::filesystem::remove_all(work, ec);
    if (ec) _dbg("ошибка удаления temp_dir: " + ec.message());
    else _dbg("temp_dir удалена: " + work.string());
    return ok;
  } catch (const std::exception& e) {
    _dbg(std::string("исключение: ") + typeid(e).name() + ": " + e.what());
    if (!work.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(work, ec);
      if (ec) _dbg("ошибка удаления temp_dir: " + ec.message());
      else _dbg("temp_dir удалена: " + work.string());
    }
    return false;
  } catch (...) {
    // Catches what does not derive from std::exception, so the function still returns false
    // instead of throwing.
    _dbg("исключение: неизвестная ошибка");
    if (!work.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(work, ec);
    }
    return false;
  }
}

}  // namespace qvt
