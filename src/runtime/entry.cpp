#include "runtime/entry.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/slots.h"
#include "core/base/variants.h"
#include "core/config/astra_build.h"
#include "core/config/config.h"
#include "core/config/resources.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "runtime/command_line.h"
#include "runtime/run_mode_hooks.h"
#include "runtime/startup.h"
#include "core/base/ui_variant.h"
#include "utils/credentials/credential_manager.h"

namespace qvt {
namespace {

std::string env_variant_or_full() {
  std::string s = requested_ui_variant();
  return s.empty() ? "full" : s;
}

void gui_print(const std::string& message, const char* level = "INFO") {
  universal_print(message, {"analysis", level, true});
}

void stop_file_logging_quietly() {
  try {
    if (auto logger = get_global_dual_logger()) logger->stop_file_logging(true);
  } catch (...) {
  }
}

}  // namespace

void run_main() {
  try {
    _init_current_platform();
    RunModeHooks hooks = get_run_mode_hooks();
    if (has_command_line_flag("--console")) {
      gui_print("[INFO] Включен консольный режим");
      if (hooks.console_pipeline)
        hooks.console_pipeline();
      else
        gui_print("[WARNING] Консольный режим (проверка репозиториев, обновление системы, установка компонентов) "
                  "пока недоступен в этой сборке",
                  "WARNING");
      return;
    }
    try {
      bool ok = false;
      if (hooks.gui_launch)
        ok = hooks.gui_launch();
      else
        gui_print("[WARNING] Графический интерфейс пока недоступен в этой сборке", "WARNING");
      if (ok)
        gui_print("[OK] GUI мониторинг завершен");
      else
        gui_print("[ERROR] Ошибка GUI мониторинга", "ERROR");
    } catch (const std::exception& e) {
      gui_print(std::string(" Критическая ошибка GUI: ") + e.what(), "ERROR");
    }
  } catch (const std::exception& e) {
    gui_print(std::string(" Критическая ошибка в main(): ") + e.what(), "ERROR");
    universal_print(std::string("\n[FATAL] Критическая ошибка программы: ") + e.what(), {"analysis", "ERROR", false});
    universal_print("Проверьте лог файл: " + get_global_log_file(), {"analysis", "ERROR", false});
    stop_file_logging_quietly();
    gui_print("[INFO] Очистка блокировок");
  }
}

int program_main(int argc, char** argv, const char* variant_marker) {
  set_command_line(argc, argv);
  // The command line is judged before any step: --help or a mistyped option
  // ends here, with no relocation, elevation or log file.
  const CommandLineVerdict verdict = check_command_line(command_line_args());
  if (verdict.request != CommandLineRequest::run) {
    const std::string program =
        argc > 0 && argv[0] && *argv[0] ? std::filesystem::path(argv[0]).filename().string() : BINARY_FILENAME;
    const std::string usage = command_line_usage(program);
    if (verdict.request == CommandLineRequest::help) {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "%s\n\n%s", verdict.problem.c_str(), usage.c_str());
    return 2;
  }

  // Writing to a child that has gone must not end the program.
  ::signal(SIGPIPE, SIG_IGN);

  // 1. Every temporary file of the program and its children lands in /var/tmp.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) ::setenv(name, "/var/tmp", 1);

  // 2. The variant compiled into this executable.
  if (!variant_marker) {
    std::fprintf(stderr,
                 "[FATAL] Не удалось определить вариант сборки: ни один модуль Code.build_variants.* не найден.\n");
    return 1;
  }
  ::setenv("QVT_UI_VARIANT", variant_marker, 1);

  // The catalog lies in the embedded resources: a start that cannot unpack
  // them would run on an empty catalog, so it ends here with the cause.
  (void)get_resource_dir();
  if (const auto failure = resource_unpack_failure()) {
    std::fprintf(stderr, "[FATAL] %s. Запуск невозможен.\n", describe_resource_unpack_failure(*failure).c_str());
    return 1;
  }

  // 3-4. Configuration, then the print channel for every message.
  load_configuration();
  register_credential_lookup();
  init_print_override();

  // 5. The variant this build found for itself.
  std::string variant = env_variant_or_full();
  gui_print("[VARIANT] Вариант при старте: variant_id=" + variant +
            ", canonical_binary_name=" + get_canonical_binary_name(variant) + " — сборка определила себя");

  // 6. Start-up steps; those that must end or replace the process do so.
  if (!initialize_application()) return 1;

  // 7. The console update check may replace the process with a newer build.
  if (has_command_line_flag("--console")) {
    if (auto check = get_run_mode_hooks().console_update_check) check();
  }

  // 8. The run mode.
  try {
    run_main();
  } catch (const std::exception& e) {
    universal_print(std::string("[ERROR] Критическая ошибка в main(): ") + e.what(), {"analysis", "ERROR", false});
    stop_file_logging_quietly();
    return 1;
  }
  stop_file_logging_quietly();
  return 0;
}

}  // namespace qvt
