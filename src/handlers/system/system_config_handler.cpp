/*
 * Applies, checks and removes workstation settings chosen by component id: the kernel's ptrace
 * scope, passwordless sudo and the cached winetricks script. install and uninstall run their steps
 * inside run_in_frame; a step answers true when done, false when it has already set a closing
 * status such as pending_reboot, and nothing when it failed. Paths, waits, timeouts and the
 * sudoers text come from settings_, so the same steps can be pointed at another folder tree.
 * Ptrace changes are judged by reading the kernel's value back, not by exit codes alone.
 * Configuration files are replaced through an atomic write or a rename, so a reader does not meet
 * a half-written one.
 */
#include "handlers/system/system_config_handler.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/constants.h"
#include "core/base/slots.h"
#include "core/log/print.h"
#include "core/config/catalog.h"
#include "core/process/child_process.h"
#include "handlers/system/grub_cmdline.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/text/strings.h"
#include "core/platform/user_home_file.h"
#include "utils/components/component_utils.h"
#include "utils/kits/tar/tar_extract.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// These two texts are thrown when the system is recognised as Astra but no control tool was found.
// On other systems a missing tool is simply skipped and the drop-in does the work.
const char* const SUDO_TOOL_MISSING_INSTALL =
    "На Astra Linux для компонента «sudo без пароля для всей системы» требуется утилита astra-sudo-control. "
    "Установите пакет, предоставляющий astra-sudo-control, или используйте систему не на базе Astra.";
const char* const SUDO_TOOL_MISSING_REMOVE =
    "На Astra Linux для отключения «sudo без пароля для всей системы» требуется утилита astra-sudo-control. "
    "Установите пакет, предоставляющий astra-sudo-control, или используйте систему не на базе Astra.";

// Must stay spelled as with_ptrace_lines writes it for "0", that is "kernel.yama.ptrace_scope =
// 0": install_ptrace searches the saved files for this exact text, spaces included.
const std::string PTRACE_LINE_ZERO = std::string(PTRACE_SCOPE_KEY) + " = 0";

std::optional<std::string> read_text(const std::string& path, std::string* error = nullptr) {
  // Binary mode keeps the bytes as they are on disk, which matters because several callers edit
  // the text and write it back.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (!in || !(content << in.rdbuf())) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return content.str();
}

// Follows links, so a link to a regular file counts. A missing path or a failed lookup gives false
// instead of an exception.
bool config_is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool system_config_present(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as present. The
  // removal paths need this: with a plain exists() such a link would be taken for nothing and left
  // behind.
  return fs::exists(fs::symlink_status(path, ec));
}

// Replaces a system file as a whole, keeping the owner and mode of the one it
// replaces; a new file gets root's 0644.
bool write_system_file(const std::string& path, const std::string& content, std::string* error = nullptr) {
  AtomicWriteOptions options;
  options.mode = 0644;
  options.keep_existing_owner = true;
  options.keep_existing_mode = true;
  return write_file_atomic(path, content, options, error);
}

// Every line naming the ptrace key becomes "<key> = <value>"; with `append`,
// the line is added when none named it. Nothing when the text stays.
std::optional<std::string> with_ptrace_lines(const std::string& text, const std::string& value, bool append) {
  std::string out;
  bool replaced = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The key is searched anywhere in the line, so a commented line is activated too: with value
    // "0", "#kernel.yama.ptrace_scope = 1" becomes "kernel.yama.ptrace_scope = 0". Duplicates are
    // all rewritten, so no later line can bring an old value back.
    if (line.find(PTRACE_SCOPE_KEY) != std::string::npos) {
      out += std::string(PTRACE_SCOPE_KEY) + " = " + value + "\n";
      replaced = true;
    } else {
      out += line + "\n";
    }
  }
  // Install passes append=true and gets a text in either case. Removal passes false, so a file
  // that never named the key is left untouched.
  if (!replaced && !append) return std::nullopt;
  if (!replaced) out += std::string(PTRACE_SCOPE_KEY) + " = " + value + "\n";
  return out;
}

std::string unquoted_lower(std::string value) {
  // Quotes go first, so that ID="Astra" and ID=astra from os-release compare equal.
  value = trim(value, "\"'");
  return to_lower_ascii(value);
}

// The first regular file named exactly `name` below `root`, links not followed.
std::optional<fs::path> find_file_named(const fs::path& root, const std::string& name) {
  std::error_code ec;
  // directory_options::none keeps the walk from entering linked directories. An error while
  // advancing lands in ec and ends the search with no result.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, so that one entry whose type cannot be read is passed over without
    // ending the walk. is_regular_file follows links, hence the extra is_symlink test.
    std::error_code type_ec;
    if (it->path().filename() == name && it->is_regular_file(type_ec) && !it->is_symlink(type_ec))
      return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::string sudoers_nopasswd_rule(const std::string& group) {
  // In sudoers syntax the percent sign marks a group: for "adm" the second line is "%adm ALL=(ALL)
  // NOPASSWD: ALL". The first line is a comment and grants nothing.
  return "# QVT-Morvane: sudo без пароля для всей системы (группа " + group + ")\n%" + group +
         " ALL=(ALL) NOPASSWD: ALL\n";
}

SystemConfigHandler::SystemConfigHandler(HandlerOptions options, SystemConfigSettings settings)
    : ComponentHandler(std::move(options)), settings_(std::move(settings)) {}

std::string SystemConfigHandler::sysctl_file(int priority) const {
  // The number leads the file name because sysctl.d files are applied in name order. For example,
  // a priority of 9999 other than the Astra one gives "9999-ptrace-scope.conf".
  const std::string name = priority == SYSCTL_PRIORITY_ASTRA ? "-astra.conf" : "-ptrace-scope.conf";
  return (fs::path(settings_.paths.sysctl_dir) / (std::to_string(priority) + name)).string();
}

std::string SystemConfigHandler::sudoers_dropin() const {
  return (fs::path(settings_.paths.sudoers_dir) / SUDOERS_NOPASSWD_ALL_FILE).string();
}

void SystemConfigHandler::settle(std::chrono::milliseconds wait) const {
  // The hook replaces the real wait, so a caller that supplies one decides whether any time passes
  // at all.
  if (settings_.sleep)
    settings_.sleep(wait);
  else
    std::this_thread::sleep_for(wait);
}

// --- installed tests ---------------------------------------------------------

bool SystemConfigHandler::check_status(const std::string& component_id, const Json& config) {
  if (component_id == "system_settings") return true;
  if (component_id == "winetricks") {
    const std::string script = expand_user_path("~/.cache/winetricks/winetricks");
    struct stat st {};
    // lstat does not follow a link, so a linked script does not count as installed and a new
    // install replaces it with a real file. The execute bit is required as well.
    return ::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(script.c_str(), X_OK) == 0;
  }
  if (component_id == "sudo_nopasswd_all") return _check_sudo_nopasswd_all_status();
  if (component_id == "ptrace_scope") return ptrace_scope_set(component_id, config);
  try {
    return check_component_status(component_id);
  } catch (const std::exception& e) {
    log_error("Ошибка проверки статуса " + component_id + ": " + e.what());
    return false;
  }
}

// The catalog's test (the first check path holds the check value), with the
// kernel's file read through the path seam.
bool SystemConfigHandler::ptrace_scope_set(const std::string& component_id, const Json& config) const {
  Json json = config;
  // A config without check_paths is only a partial record, so the catalog's own entry is used in
  // its place when there is one.
  if (!ComponentRecord(json).has("check_paths"))
    if (auto data = get_component_data(component_id)) json = *data;
  const ComponentRecord record(json);
  const auto paths = record.check_paths();
  const Json* value = record.check_value();
  if (paths.empty() || !value || value->is_null()) return false;
  // The check value may be a JSON string or a number: "0" is taken as it is and 0 is dumped to
  // "0". Both then match the kernel file's "0\n" once that is trimmed.
  const std::string expected = value->is_string() ? value->get<std::string>() : value->dump();
  std::string path = paths.front();
  // Only the default kernel path is exchanged for the configured one. Any other check path is read
  // exactly as the catalog gives it.
  if (path == SystemConfigPaths{}.ptrace_scope) path = settings_.paths.ptrace_scope;
  auto text = read_text(path);
  return text && trim(*text) == expected;
}

bool SystemConfigHandler::_check_sudo_nopasswd_all_status() const {
  // The drop-in's existence is enough and its text is not parsed, because
  // _install_sudo_nopasswd_all moves it into place only after visudo accepted it.
  if (config_is_file(sudoers_dropin())) return true;
  const std::string& sudoers = settings_.paths.sudoers;
  if (!config_is_file(sudoers)) return false;
  auto text = read_text(sudoers);
  if (!text) return false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    // Comment lines are skipped, otherwise a disabled example rule would count as active. Beyond
    // that the group and NOPASSWD need only share a line; the rule's grammar is not parsed.
    if (line.starts_with("#")) continue;
    if (line.find(ASTRA_ADMIN_GROUP) != std::string::npos && line.find("NOPASSWD") != std::string::npos) return true;
  }
  return false;
}

bool SystemConfigHandler::_sudoers_has_astra_admin() const {
  if (!config_is_file(settings_.paths.sudoers)) return false;
  auto text = read_text(settings_.paths.sudoers);
  // A plain text search, comments included, unlike the status check above. The answer only selects
  // which group the new rule is written for.
  return text && text->find(ASTRA_ADMIN_GROUP) != std::string::npos;
}

bool SystemConfigHandler::_is_astra_linux() const {
  if (!is_linux()) return false;
  // The release file alone settles the question. os-release is consulted only when that file is
  // absent, and an unreadable one counts as not Astra.
  if (config_is_file(settings_.paths.astra_release)) return true;
  if (!config_is_file(settings_.paths.os_release)) return false;
  auto text = read_text(settings_.paths.os_release);
  if (!text) return false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    // ID must equal "astra", while ID_LIKE may list several names, so there a substring is enough.
    // The offsets 3 and 8 are the lengths of "ID=" and "ID_LIKE=": the line ID="astra" leaves
    // "astra" in quotes, which unquoted_lower strips.
    if (line.starts_with("ID=") && unquoted_lower(line.substr(3)) == "astra") return true;
    if (line.starts_with("ID_LIKE=") && unquoted_lower(line.substr(8)).find("astra") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> SystemConfigHandler::_astra_sudo_control_path() const {
  for (const char* name : ASTRA_SUDO_CONTROL_NAMES) {
    const std::string candidate = name;
    // A name without a slash is looked up as a program; one with a slash is a fixed path and must
    // be an executable file. The first hit wins, so the order of the list is the order of
    // preference.
    if (candidate.find('/') == std::string::npos) {
      if (auto found = find_program(candidate); !found.empty()) return found;
    } else if (config_is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// --- install and removal -----------------------------------------------------

namespace {

// What an exception in a setting's run is logged as. The passwordless sudo
// install catches its own (it also drops its temporary file and writes to
// stderr); ptrace's steps never caught one, so theirs goes on to the caller
// (no text).
const char* system_install_failure(const std::string& component_id) {
  return component_id == "winetricks" ? "Ошибка установки winetricks инструмента" : nullptr;
}

// Passwordless sudo has a text here, unlike in the install table, because its removal steps throw
// without catching. Ptrace gets none here either, so its exceptions travel on to the caller.
const char* system_removal_failure(const std::string& component_id) {
  if (component_id == "sudo_nopasswd_all") return "Ошибка удаления NOPASSWD (вся система)";
  if (component_id == "winetricks") return "Ошибка удаления winetricks";
  return nullptr;
}

}  // namespace

bool SystemConfigHandler::install(const std::string& component_id, const Json& config) {
  auto steps = [&]() -> std::optional<bool> {
    if (component_id == "system_settings") return true;
    // Checked before the status turns to installing, so repeating an install of a setting already
    // in force changes nothing on the system.
    if (check_status(component_id, config)) return true;
    _update_status(component_id, ComponentTag::installing);
    log_info("Установка системной настройки: " + ComponentRecord(config).name(component_id));
    if (component_id == "sudo_nopasswd_all") return _install_sudo_nopasswd_all(component_id, config);
    if (component_id == "ptrace_scope") return install_ptrace(component_id, config);
    if (component_id == "winetricks") return _install_winetricks_tool(component_id, config);
    return failed_step("Неизвестная системная настройка: " + component_id);
  };
  return run_in_frame("SystemConfigHandler", "install", component_id, system_install_failure(component_id), steps);
}

bool SystemConfigHandler::uninstall(const std::string& component_id, const Json& config) {
  auto steps = [&]() -> std::optional<bool> {
    if (component_id == "system_settings") return true;
    // There is no status check before removal: a setting that is only partly in place, say a saved
    // file without the running value, still gets cleaned up.
    _update_status(component_id, ComponentTag::removing);
    log_info("Восстановление системной настройки: " + ComponentRecord(config).name(component_id));
    if (component_id == "sudo_nopasswd_all") return _uninstall_sudo_nopasswd_all(component_id, config);
    if (component_id == "ptrace_scope") return uninstall_ptrace(component_id);
    if (component_id == "winetricks") return uninstall_winetricks(component_id);
    return failed_step("Неизвестная системная настройка для удаления: " + component_id);
  };
  return run_in_frame("SystemConfigHandler", "uninstall", component_id, system_removal_failure(component_id), steps);
}

// --- ptrace ------------------------------------------------------------------

std::optional<std::string> SystemConfigHandler::running_ptrace_scope() const {
  // The kernel ends the value with a newline, so it is trimmed before callers compare it with "0"
  // or "3". An unreadable file gives no value, which equals neither.
  auto text = read_text(settings_.paths.ptrace_scope);
  if (!text) return std::nullopt;
  return trim(*text);
}

bool SystemConfigHandler::write_running_ptrace_scope(const std::string& value) const {
  // Without O_CREAT a kernel that lacks this file makes the open fail instead of creating an
  // ordinary file, and O_NOFOLLOW refuses a link as the last path component.
  const int fd = ::open(settings_.paths.ptrace_scope.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // close stands on the left of the && so that it runs even after a failed write. A short write
  // counts as a failure too.
  return ::close(fd) == 0 && written;
}

void SystemConfigHandler::run_grub_tools() {
  RunCommandOptions file_only;
  file_only.process_type = "config";
  file_only.channels = {"file"};
  // The Astra tool is probed first, while the two general ones are just started. Exit codes are
  // ignored, since which of them exists differs between distributions.
  if (_check_command_available("astra-update-grub")) _run_process({"astra-update-grub"}, file_only);
  _run_process({"update-grub"}, file_only);
  _run_process({"grub-mkconfig", "-o", "/boot/grub/grub.cfg"}, file_only);
}

// Tries the mildest means first: sysctl, a direct write to the kernel's file, sysctl files with a
// reload, and last the kernel command line with a reboot. Each stage runs only if the value read
// back is still not 0. The last stage matters because Yama does not let 3 be lowered while the
// kernel runs, so an install after a removal in the same boot ends there.
std::optional<bool> SystemConfigHandler::install_ptrace(const std::string& component_id, const Json& config) {
  RunCommandOptions both;
  both.process_type = "config";
  RunCommandOptions file_only = both;
  file_only.channels = {"file"};

  // The operating system's lock service would set the value back at boot.
  try {
    // A zero exit from both calls means the tool exists and its status call succeeded. Only then
    // is it disabled, and its unit stopped and masked so that it cannot be started again.
    if (_run_process({"which", "astra-ptrace-lock"}, both) == 0 &&
        _run_process({"astra-ptrace-lock", "status"}, both) == 0) {
      if (_run_process({"astra-ptrace-lock", "disable"}, both) == 0) {
        _run_process({"systemctl", "disable", "--now", "astra-ptrace-lock"}, both);
        _run_process({"systemctl", "mask", "--force", "astra-ptrace-lock"}, both);
      } else {
        log_error("[ERROR] Не удалось отключить службу astra-ptrace-lock");
      }
    }
  } catch (const std::exception&) {
    // The service is optional: the value is set below either way.
  }

  bool done = false;
  if (_run_process({"sysctl", "-w", std::string(PTRACE_SCOPE_KEY) + "=0"}, file_only) == 0) {
    settle(std::chrono::milliseconds(200));
    // A zero exit from sysctl is not trusted on its own; the value has to read back as 0 after the
    // short wait.
    done = running_ptrace_scope() == "0";
  }
  if (!done && write_running_ptrace_scope("0")) {
    settle(std::chrono::milliseconds(200));
    if (running_ptrace_scope() == "0") {
      log_info("[INFO] Прямая запись успешно изменила значение");
      done = true;
    }
  }
  if (!done) {
    const std::string astra_conf = sysctl_file(SYSCTL_PRIORITY_ASTRA);
    // The Astra file is edited only if it already exists and is not created here. The result of
    // the write is not checked, because the file written next carries the same line.
    if (system_config_present(astra_conf))
      if (auto text = read_text(astra_conf))
        if (auto updated = with_ptrace_lines(*text, "0", true)) write_system_file(astra_conf, *updated);
    const std::string own_conf = sysctl_file(SYSCTL_PRIORITY_MAX);
    const std::string content =
        "# Настройка ptrace_scope для Wine\n"
        "# Автоматически создано QVT-Morvane\n"
        "# Этот файл имеет приоритет 9999 и применяется после всех остальных\n" +
        PTRACE_LINE_ZERO + "\n";
    // sysctl --system loads the configuration files again, so the new file has to be in place
    // before the call.
    if (write_system_file(own_conf, content) && _run_process({"sysctl", "--system"}, file_only) == 0) {
      settle(std::chrono::milliseconds(300));
      done = running_ptrace_scope() == "0";
    }
  }
  if (!done) {
    bool saved = false;
    // A reboot can help only if the wanted line really reached the disk. One of the two files is
    // enough.
    for (const auto& file : {sysctl_file(SYSCTL_PRIORITY_MAX), sysctl_file(SYSCTL_PRIORITY_ASTRA)}) {
      auto text = config_is_file(file) ? read_text(file) : std::nullopt;
      if (text && text->find(PTRACE_LINE_ZERO) != std::string::npos) saved = true;
    }
    if (!saved) {
      log_error("[ERROR] Не удалось изменить ptrace_scope ни одним способом");
      return failed_step("[ERROR] Значение ptrace_scope=3 заблокировано на уровне ядра");
    }
    // _ensure_grub_param also answers true when the parameter was already there, so the boot
    // configuration is regenerated in that case as well.
    if (_ensure_grub_param(PTRACE_GRUB_PARAM)) run_grub_tools();
    _update_status(component_id, ComponentTag::pending_reboot);
    // False rather than no answer: nothing would end the run as an error and lose the
    // pending_reboot status just set.
    return false;
  }

  settle(std::chrono::milliseconds(300));
  // The final word belongs to the catalog's check, the same one later status queries use, so an
  // install reported as ok also shows as installed.
  if (check_status(component_id, config)) {
    _update_status(component_id, ComponentTag::ok);
    return true;
  }
  log_error("ptrace_scope не настроен после всех попыток");
  if (running_ptrace_scope() == "3") {
    log_error("[ERROR] Значение ptrace_scope заблокировано на уровне системы (значение = 3)");
    log_error("[ERROR] Возможно, требуется изменить настройки безопасности системы или перезагрузка");
  }
  return std::nullopt;
}

std::optional<bool> SystemConfigHandler::uninstall_ptrace(const std::string& component_id) {
  RunCommandOptions both;
  both.process_type = "config";
  const std::string desired = "3";
  // The exit code is kept, not acted on yet: the saved files must be restored even when the
  // running value cannot be changed.
  const int sysctl_code = _run_process({"sysctl", "-w", std::string(PTRACE_SCOPE_KEY) + "=" + desired}, both);

  bool files_changed = false;
  const std::string own_conf = sysctl_file(SYSCTL_PRIORITY_MAX);
  if (system_config_present(own_conf)) {
    std::error_code ec;
    if (fs::remove(own_conf, ec)) {
      log_info("[INFO] Удален файл конфигурации: " + own_conf);
      files_changed = true;
    } else {
      log_error("[ERROR] Не удалось удалить " + own_conf + ": " + ec.message());
    }
  }
  const std::string astra_conf = sysctl_file(SYSCTL_PRIORITY_ASTRA);
  // An Astra file that names the key gets 3 in place of the old value. One that does not is left
  // alone.
  if (system_config_present(astra_conf))
    if (auto text = read_text(astra_conf))
      if (auto updated = with_ptrace_lines(*text, desired, false))
        if (write_system_file(astra_conf, *updated)) files_changed = true;
  if (_remove_grub_param(PTRACE_GRUB_PARAM)) {
    files_changed = true;
    run_grub_tools();
  }
  // Unmask has to come before enable, because systemd refuses to enable a masked unit. Together
  // the two calls undo the disable and mask made by install_ptrace.
  _run_process({"systemctl", "unmask", "astra-ptrace-lock"}, both);
  _run_process({"systemctl", "enable", "--now", "astra-ptrace-lock"}, both);

  // Success needs both the zero exit and the value 3 read back; otherwise the changed files decide
  // between a pending reboot and a failure.
  if (sysctl_code == 0 && running_ptrace_scope() == desired) {
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  if (files_changed) {
    log_info("[INFO] Требуется перезагрузка для применения изменений ptrace_scope");
    _update_status(component_id, ComponentTag::pending_reboot);
    return false;
  }
  return failed_step("Восстановление ptrace_scope (код: " + std::to_string(sysctl_code) + ")");
}

// --- GRUB --------------------------------------------------------------------

namespace {

// Reads the GRUB defaults file, applies one edit of the command line and
// writes it back only when the edit changed something.
bool edit_grub_file(const std::string& path, const std::function<GrubEdit(const std::string&)>& edit_text,
                    const std::string& done) {
  // The presence test counts a dangling link as present, so that case goes on to the read and is
  // reported with the system's error text.
  if (!system_config_present(path)) {
    log_error("[ERROR] Файл " + path + " не найден");
    return false;
  }
  std::string error;
  auto text = read_text(path, &error);
  if (!text) {
    log_error("[ERROR] Не удалось прочитать " + path + ": " + error);
    return false;
  }
  auto edit = edit_text(*text);
  // Nothing to change is a success. True therefore means that the file is in the wanted state, not
  // that it was written.
  if (!edit.changed) return true;
  if (!write_system_file(path, edit.text, &error)) {
    log_error("[ERROR] Не удалось записать " + path + ": " + error);
    return false;
  }
  log_info("[INFO] Обновлен " + path + ": " + done);
  return true;
}

}  // namespace

bool SystemConfigHandler::_ensure_grub_param(const std::string& param) {
  return edit_grub_file(
      settings_.paths.default_grub, [&](const std::string& text) { return grub_text_with_param(text, param); },
      "добавлен " + param);
}

bool SystemConfigHandler::_remove_grub_param(const std::string& param) {
  return edit_grub_file(
      settings_.paths.default_grub, [&](const std::string& text) { return grub_text_without_param(text, param); },
      "удален " + param);
}

// --- passwordless sudo ---------------------------------------------------------

std::optional<bool> SystemConfigHandler::_install_sudo_nopasswd_all(const std::string& component_id, const Json&) {
  // Holds the temporary rule's path only while this run owns that file. The lambda clears it after
  // unlinking, so calling it again does nothing.
  std::string temporary;
  auto drop_temporary = [&] {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    temporary.clear();
  };
  try {
    auto tool = _astra_sudo_control_path();
    if (!tool && _is_astra_linux()) throw std::runtime_error(SUDO_TOOL_MISSING_INSTALL);
    if (tool) {
      // The tool's own switch goes first. A time-out or a failure to run ends the install, but a
      // non-zero exit does not: the drop-in written below can still grant the rule.
      auto run = ChildProcess::run({*tool, "disable"}, settings_.sudo_control_timeout);
      if (run.end == ChildRun::End::timed_out) throw std::runtime_error(*tool + " disable: " + run.error);
      if (!run.exited()) throw std::runtime_error(*tool + ": " + run.error);
      if (run.exit_code == 0) log_info("Запрос пароля sudo отключён для всей системы (astra-sudo-control disable)");
    }
    const std::string group = _sudoers_has_astra_admin() ? ASTRA_ADMIN_GROUP : SUDOERS_NOPASSWD_GROUP;
    const std::string rule = settings_.sudoers_rule ? settings_.sudoers_rule(group) : sudoers_nopasswd_rule(group);

    // sudo skips names with a dot, so the rule is never read before visudo passed it.
    std::string pattern = (fs::path(settings_.paths.sudoers_dir) / "sudoers-qvt-XXXXXX.tmp").string();
    // mkstemps wants the length of the fixed suffix, 4 for ".tmp", and fills in the six X before
    // it. The file lies in the sudoers folder itself so that the later rename stays on one
    // filesystem.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::runtime_error(pattern + ": " + std::strerror(errno));
    temporary = pattern;
    // The mode is set before any text goes in, and fsync puts the data on disk before the rename
    // can make the rule visible. The chain stops at the first failure.
    const bool written = ::fchmod(fd, 0440) == 0 &&
                         ::write(fd, rule.data(), rule.size()) == static_cast<ssize_t>(rule.size()) &&
                         ::fsync(fd) == 0;
    // close may overwrite errno, so the reason of the failed step is saved before it.
    const int saved_errno = errno;
    ::close(fd);
    if (!written) throw std::runtime_error(temporary + ": " + std::strerror(saved_errno));

    // Checks only the new file, in strict mode. A rejected rule never gets its final name, which
    // matters because a broken file in that folder can stop sudo from working.
    auto check = ChildProcess::run({"visudo", "-c", "-q", "-s", "-f", temporary}, settings_.visudo_timeout);
    if (!check.exited()) throw std::runtime_error("visudo: " + check.error);
    if (check.exit_code != 0) {
      std::string why = trim(check.err);
      if (why.empty()) why = trim(check.out);
      log_error("[ERROR] Ошибка синтаксиса sudoers: " + (why.empty() ? std::string("unknown") : why));
      drop_temporary();
      return std::nullopt;
    }
    const std::string dropin = sudoers_dropin();
    // The rename swaps the rule in as one step and replaces an older drop-in of the same name.
    if (::rename(temporary.c_str(), dropin.c_str()) != 0)
      throw std::runtime_error(dropin + ": " + std::strerror(errno));
    // The temporary name no longer belongs to this run, so a later exception must not unlink it.
    temporary.clear();
    log_info("Правило NOPASSWD для группы " + group + " добавлено: " + dropin);
    _update_status(component_id, ComponentTag::ok);
    return true;
  } catch (const std::exception& e) {
    log_error(std::string("[ERROR] Ошибка добавления NOPASSWD (вся система): ") + e.what());
    std::cerr << "SystemConfigHandler::_install_sudo_nopasswd_all: " << e.what() << std::endl;
    drop_temporary();
    return std::nullopt;
  }
}

// An exception ends the run in the frame, logged as system_removal_failure's text.
std::optional<bool> SystemConfigHandler::_uninstall_sudo_nopasswd_all(const std::string& component_id, const Json&) {
  auto tool = _astra_sudo_control_path();
  if (!tool && _is_astra_linux()) throw std::runtime_error(SUDO_TOOL_MISSING_REMOVE);
  if (tool) {
    auto run = ChildProcess::run({*tool, "enable"}, settings_.sudo_control_timeout);
    if (!run.exited()) throw std::runtime_error(*tool + " enable: " + run.error);
    // A refusal by the tool is only logged. The drop-in still has to go, and the status check at
    // the end decides the outcome.
    if (run.exit_code == 0)
      log_info("Запрос пароля sudo включён для всей системы (astra-sudo-control enable)");
    else
      log_error("[ERROR] astra-sudo-control enable вернул код " + std::to_string(run.exit_code));
  }
  const std::string dropin = sudoers_dropin();
  if (system_config_present(dropin)) {
    // The throwing overload is used on purpose of the frame: a drop-in that cannot be removed ends
    // the run as an exception and not as a success.
    fs::remove(dropin);
    log_info("Правило NOPASSWD (вся система) удалено: " + dropin);
  }
  // A rule of the main sudoers file stays in force: this program never edits it.
  if (_check_sudo_nopasswd_all_status())
    return failed_step("Правило NOPASSWD задано в " + settings_.paths.sudoers + " и программой не удаляется");
  _update_status(component_id, ComponentTag::missing);
  return true;
}

// --- winetricks --------------------------------------------------------------

// An exception ends the run in the frame, logged as system_install_failure's text.
std::optional<bool> SystemConfigHandler::_install_winetricks_tool(const std::string& component_id, const Json& config) {
  const std::string script = expand_user_path("~/.cache/winetricks/winetricks");
  // Repeats the check made in install because this method is public and can be called without it.
  if (check_status(component_id, config)) {
    log_info("Winetricks инструмент уже установлен в кэше");
    _update_status(component_id, ComponentTag::ok);
    return true;
  }
  // The unpacking folder goes however the install ends.
  struct UnpackFolder {
    // Stays empty until mkdtemp has made the folder, so an earlier return removes nothing. The
    // error code keeps remove_all from throwing inside the destructor.
    std::string path;
    ~UnpackFolder() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } temp_dir;
  const ComponentRecord record(config);
  const std::string package_dir = kelmora_dir().empty() ? get_kelmora_dir() : kelmora_dir();
  const std::string archive = (fs::path(package_dir) / record.winetricks_dir() /
                               record.winetricks_archive_name("winetricks_packages.tar.gz"))
                                  .string();
  // Tested before the cache folder is created, so a missing archive leaves the user's home as it
  // was.
  if (!config_is_file(archive)) return failed_step("Архив winetricks не найден: " + archive);
  log_info("Извлечение winetricks из архива: " + archive);
  const fs::path cache = fs::path(script).parent_path();
  // The cache must really lie in the user's home: a link planted on the way
  // must not lead root's writes elsewhere.
  std::string folder_error;
  if (!ensure_user_home_folder(cache.string(), &folder_error)) throw std::runtime_error(folder_error);
  fix_permissions(cache.string(), false);

  const fs::path base = settings_.temp_base.empty() ? fs::temp_directory_path() : fs::path(settings_.temp_base);
  std::string pattern = (base / "astra_winetricks_XXXXXX").string();
  // mkdtemp creates the folder with mode 0700 and writes the real name back into pattern. Only
  // that name is handed to temp_dir.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(pattern + ": " + std::strerror(errno));
  temp_dir.path = pattern;

  auto result = extract_archive(archive, temp_dir.path, ExtractItems::files({"winetricks"}));
  if (!result.success)
    return failed_step("Ошибка распаковки winetricks: " + result.error.value_or("неизвестная ошибка"));
  // The script is searched by name because its depth inside the archive is not fixed here.
  auto found = find_file_named(temp_dir.path, "winetricks");
  if (!found) return failed_step("Файл winetricks не найден в архиве");
  auto content = read_text(found->string());
  struct stat st {};
  if (!content || ::lstat(found->c_str(), &st) != 0) throw std::runtime_error("не удалось прочитать " + found->string());
  // Root's own file, replaced beside and renamed: a link planted at the path
  // is replaced, never written through.
  AtomicWriteOptions options;
  options.mode = 0755;
  // The unpacked file's access and modification times are handed on to the new script, so it does
  // not look freshly written.
  options.times = std::array<struct timespec, 2>{st.st_atim, st.st_mtim};
  std::string error;
  if (!write_file_atomic(script, *content, options, &error)) throw std::runtime_error(error);
  log_info("Winetricks инструмент успешно установлен: " + script);
  _update_status(component_id, ComponentTag::ok);
  return true;
}

// An exception ends the run in the frame, logged as system_removal_failure's text.
std::optional<bool> SystemConfigHandler::uninstall_winetricks(const std::string& component_id) {
  const std::string cache = expand_user_path("~/.cache/winetricks");
  if (!system_config_present(cache)) {
    log_info("Winetricks инструмент не найден в кэше");
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  // The folder is deleted with everything in it, not just the script, so the shared guard has to
  // approve the path first.
  if (!_is_safe_to_remove_dir(cache))
    return failed_step(" Попытка удалить запрещенную директорию " + cache + " заблокирована!");
  // If the path is itself a link, remove_all deletes the link and leaves its target alone.
  fs::remove_all(cache);
  log_info("Winetricks инструмент удален из кэша (удалена папка)");
  _update_status(component_id, ComponentTag::missing);
  return true;
}

}  // namespace qvt
