/*
 * Runs the start-up steps in a fixed order, some of which replace or end the process. A successful
 * move or rename starts the sequence again from the top, and the steps after elevation run as
 * root. An unknown variant or a toolkit that does not load ends the start with code 1. Exceptions
 * from relocation, variant logging, the SMB probe and the APT snapshot are logged and the start
 * goes on.
 */
#include "runtime/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/variants.h"
#include "core/log/print.h"
#include "repos/apt_sources_backup.h"
#include "core/process/child_process.h"
#include "runtime/command_line.h"
#include "runtime/early_logging.h"
#include "runtime/elevation.h"
#include "runtime/relocation.h"
#include "runtime/single_instance.h"
#include "runtime/startup_exit.h"
#include "runtime/toolkit.h"
#include "updater/update_scratch.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/base/ui_variant.h"
#include "utils/credentials/smb_deps_installer.h"

namespace qvt {
namespace {

// Only looks the two programs up and records the result; it installs nothing. One missing program
// is enough to set the flag.
void probe_smb_tools() {
  try {
    bool mount_cifs = !find_program("mount.cifs").empty();
    bool smbclient = !find_program("smbclient").empty();
    set_smb_deps_missing(!mount_cifs || !smbclient);
    if (smb_deps_missing())
      universal_print(std::string("[DEBUG init] SMB-зависимости отсутствуют: mount.cifs=") +
                          (mount_cifs ? "True" : "False") + ", smbclient=" + (smbclient ? "True" : "False") +
                          ". Установка будет запущена в фоне после старта GUI.",
                      {"analysis", "DEBUG", false});
    else
      universal_print("[DEBUG init] SMB-зависимости уже установлены", {"analysis", "DEBUG", false});
  } catch (const std::exception& e) {
    // A probe that failed has not shown that anything is missing, so the flag is cleared.
    set_smb_deps_missing(false);
    universal_print(std::string("[WARNING] Ошибка быстрой проверки SMB-зависимостей: ") + e.what(),
                    {"analysis", "WARNING", false});
  }
}

}  // namespace

// Prints "?" when the executable's path is not known.
void log_variant_to_log() {
  std::string ui = get_current_ui_variant();
  universal_print("[VARIANT] ui_variant=" + ui + ", canonical_binary_name=" + get_canonical_binary_name(ui) +
                      ", executable=" + get_linux_frozen_reloc_source_path().value_or("?"),
                  {"analysis", "INFO", false});
}

// Has no false result: a start that must not go on leaves through startup_exit or inside the step
// itself.
bool initialize_application() {
  // 1. The launcher's probe of passwordless sudo.
  if (has_command_line_flag("--check-sudo")) startup_exit(0);

  // 2. The variant.
  std::string variant = requested_ui_variant();
  // Checked before anything is moved, because the canonical name for the next two steps comes from
  // this entry.
  auto it = VARIANT_CONFIG.find(variant);
  if (it == VARIANT_CONFIG.end()) {
    universal_print("[FATAL] Неизвестный вариант сборки QVT_UI_VARIANT='" + ui_variant_setting() +
                        "'. Запуск невозможен.",
                    {"analysis", "ERROR", false});
    startup_exit(1);
  }
  ::setenv("QVT_UI_VARIANT", it->second.ui_variant.c_str(), 1);
  // Both steps get the same name. With two different ones, each could undo the other's work and
  // re-execute until REEXEC_LIMIT.
  const std::string canonical = it->second.canonical_binary_name;

  // 3-4. One place, one name.
  try {
    // Returning means that the program still runs from its old place, which is good enough to
    // continue.
    maybe_relocate_linux_frozen_home(canonical);
  } catch (const std::exception& e) {
    universal_print(std::string("Инициализация: ошибка релокации бинарника в ~/Astra: ") + e.what(),
                    {"analysis", "ERROR", false});
  }
  // The result is not needed: false covers both a name that is already right and a failed rename,
  // and the start goes on either way.
  ensure_correct_binary_name(canonical);
  // Must follow both steps. Cleared between or before them, the count would start anew with each
  // re-execution and never reach the limit.
  clear_reexec_counter();

  // 5. First single-instance check, only when already root.
  const bool update_restart = has_command_line_flag("--update-restart");
  // After an update the replaced process may still hold the lock, and the normal check would then
  // end this new process with code 0. A start that is not yet root is checked only after
  // elevation, against root's lock file.
  if (update_restart)
    universal_print("[INFO] Запуск после обновления, пропускаем проверку single instance");
  else if (::geteuid() == 0)
    single_instance_check(false);

  // 6. Elevation; never returns when not root.
  elevate_if_needed();

  // The window mode never reads standard input; nothing a launcher wrote
  // there may linger.
  if (!has_command_line_flag("--console")) {
    // Descriptor 0 is redirected instead of closed, so reads see end of file and no later open can
    // be given the number 0. If the open fails, standard input stays as it was.
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::close(null_fd);
    }
  }

  // 7. Logging.
  _init_logging_early();
  // Comes after the logging set-up so that the line can reach the log files.
  try {
    log_variant_to_log();
  } catch (const std::exception& e) {
    universal_print(std::string("[VARIANT] Ошибка при логировании варианта: ") + e.what());
  }

  // 8. Second single-instance check, now as root.
  if (update_restart) {
    universal_print("[INFO] Запуск после обновления (root), пропускаем проверку single instance");
    // May block here for up to 30 s, the default wait, until the replaced process has gone.
    take_instance_lock_after_update();
    remove_command_line_flag("--update-restart");
  } else {
    single_instance_check(true);
  }

  // What an update cut short left in the temporary folder (the program killed
  // during its download); another running instance's folder stays.
  std::error_code no_temp;
  // The error_code form does not throw; without a temporary folder the clean-up is skipped.
  const std::filesystem::path temp = std::filesystem::temp_directory_path(no_temp);
  if (!no_temp)
    for (const auto& folder : remove_stale_update_folders(temp))
      universal_print("[INFO] Удалена временная папка прерванного обновления: " + folder.string(),
                      {"analysis", "INFO", false});

  // 9. The toolkit; needed in console mode too.
  if (!init_toolkit()) startup_exit(1);

  // 10. SMB client tools.
  probe_smb_tools();

  // 11. First-run snapshot of the APT lists.
  try {
    ensure_apt_sources_first_run_backup();
  } catch (const std::exception& e) {
    universal_print(std::string("[WARNING] Снимок репозиториев APT: ") + e.what(), {"analysis", "WARNING", false});
  }
  return true;
}

}  // namespace qvt
