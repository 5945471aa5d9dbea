// The handler of workstation settings (`system_config`), told apart by id:
//   system_settings    the catalog's group entry; always installed, does nothing;
//   ptrace_scope       kernel.yama.ptrace_scope 0 for Wine: at run time when the
//                      kernel lets it, else in the sysctl files and the kernel
//                      command line with a reboot pending; removal restores 3
//                      and the operating system's ptrace lock service;
//   sudo_nopasswd_all  passwordless sudo for the administrators' group through
//                      astra-sudo-control and a drop-in that visudo accepted;
//   winetricks         the winetricks script in the real user's cache, from the
//                      package folder's archive; removal deletes the cache.
// Every other id is refused.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "handlers/component_handler.h"

namespace qvt {

// Where the settings live. Tests point them into a test folder: inside the
// sandbox /proc is still this host's kernel.
struct SystemConfigPaths {
  std::string ptrace_scope = "/proc/sys/kernel/yama/ptrace_scope";
  std::string sysctl_dir = "/etc/sysctl.d";
  std::string default_grub = "/etc/default/grub";
  std::string sudoers = "/etc/sudoers";
  std::string sudoers_dir = "/etc/sudoers.d";
  std::string astra_release = "/etc/astra-release";
  std::string os_release = "/etc/os-release";
};

struct SystemConfigSettings {
  SystemConfigPaths paths;
  // The short waits for the kernel to show a new value; sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The drop-in's text for a group; the two lines of the rule when empty.
  // Tests hand visudo a broken rule through it.
  std::function<std::string(const std::string& group)> sudoers_rule;
  // Where the winetricks archive is unpacked; the system's temporary folder
  // (/var/tmp for the program) when empty.
  std::string temp_base;
  std::chrono::milliseconds sudo_control_timeout{10000};
  std::chrono::milliseconds visudo_timeout{5000};
};

inline constexpr const char* PTRACE_SCOPE_KEY = "kernel.yama.ptrace_scope";
inline constexpr const char* PTRACE_GRUB_PARAM = "yama.ptrace_scope=0";

// The drop-in's two lines for `group`.
std::string sudoers_nopasswd_rule(const std::string& group);

class SystemConfigHandler : public ComponentHandler {
 public:
  explicit SystemConfigHandler(HandlerOptions options = {}, SystemConfigSettings settings = {});

  std::string get_category() const override { return "system_config"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;

  bool _is_astra_linux() const;
  bool _check_sudo_nopasswd_all_status() const;
  bool _sudoers_has_astra_admin() const;
  bool _ensure_grub_param(const std::string& param);
  bool _remove_grub_param(const std::string& param);
  std::optional<std::string> _astra_sudo_control_path() const;
  // The steps of one setting's run in the frame: no answer is a failure that
  // ends in "error".
  std::optional<bool> _install_sudo_nopasswd_all(const std::string& component_id, const Json& config);
  std::optional<bool> _uninstall_sudo_nopasswd_all(const std::string& component_id, const Json& config);
  std::optional<bool> _install_winetricks_tool(const std::string& component_id, const Json& config);

  const SystemConfigPaths& paths() const { return settings_.paths; }
  std::string sysctl_file(int priority) const;
  std::string sudoers_dropin() const;

 private:
  std::optional<bool> install_ptrace(const std::string& component_id, const Json& config);
  std::optional<bool> uninstall_ptrace(const std::string& component_id);
  std::optional<bool> uninstall_winetricks(const std::string& component_id);
  bool ptrace_scope_set(const std::string& component_id, const Json& config) const;
  std::optional<std::string> running_ptrace_scope() const;
  bool write_running_ptrace_scope(const std::string& value) const;
  void run_grub_tools();
  void settle(std::chrono::milliseconds wait) const;

  SystemConfigSettings settings_;
};

}  // namespace qvt
