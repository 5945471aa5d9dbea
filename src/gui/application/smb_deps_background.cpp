// The SMB client tools, installed in the background when start-up found them
// missing, so the repositories tab's SMB mounts work without a restart. The
// repositories buttons wait meanwhile.
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>

#include "core/base/slots.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "gui/application/application.h"
#include "utils/credentials/smb_deps_installer.h"

namespace qvt {
namespace {

// The stage label belongs to the progress panel; without one the text is dropped and the log lines
// remain.
void set_stage(Application& app, const std::string& text, const std::string& color) {
  if (app.panel.wine_stage_label.empty()) return;
  tcl_call({app.panel.wine_stage_label, "configure", "-text", text, "-foreground", color});
}

// The worker's outcome: true, false or the text of its error.
struct SmbDepsOutcome {
  // Empty means that ensure_smb_deps threw and `error` holds the reason; false means that it
  // returned without having installed the tools.
  std::optional<bool> installed;
  std::string error;
};

// Runs as the call the worker posts. The flag and the buttons are restored before anything is
// reported, so an exception from a label update cannot leave the repositories buttons disabled.
void apply_outcome(Application& app, const SmbDepsOutcome& outcome) {
  app._smb_deps_bg_in_progress = false;
  app._set_repos_controls_state(true);
  try {
    if (!outcome.installed) {
      universal_print("[WARNING] Фоновая установка SMB-зависимостей завершилась с ошибкой: " + outcome.error,
                      {"analysis", "WARNING", true});
      set_stage(app, "Ошибка установки SMB-зависимостей", "red");
    } else if (*outcome.installed) {
      universal_print("[INIT] SMB-зависимости установлены (фон)", {"analysis", "INFO", true});
      // Only success clears the missing mark. After a failure it stays, so a later call of the
      // check may try again.
      set_smb_deps_missing(false);
      set_stage(app, "SMB-зависимости готовы", "green");
    } else {
      universal_print("[WARNING] SMB-зависимости не установлены в фоне", {"analysis", "WARNING", true});
      set_stage(app, "SMB-зависимости не установлены", "red");
    }
  } catch (const std::exception& e) {
    universal_print(std::string("[ERROR] Ошибка применения результата фоновой установки SMB: ") + e.what(),
                    {"analysis", "ERROR", true});
  }
}

}  // namespace

void Application::_start_background_smb_dependency_check() {
  // The option, when set, replaces the real check of the effective user id.
  const bool root_user = options_.is_root ? options_.is_root() : ::geteuid() == 0;
  // Returns without a trace unless this is Linux, the user is root, the tools are missing and no
  // install is running.
  if (!is_linux() || !root_user || !smb_deps_missing() || _smb_deps_bg_in_progress.load()) return;
  // Set before the thread starts, so a second call cannot launch another installer and a quick
  // result cannot be overwritten.
  _smb_deps_bg_in_progress = true;
  _set_repos_controls_state(false);
  set_stage(*this, "Фоновая установка SMB-зависимостей...", "orange");
  universal_print("[INIT] Фоновая установка SMB-зависимостей запущена", {"analysis", "INFO", true});

  // The worker touches no widget: it fills an outcome and hands it over through this poster, which
  // it holds as its own copy.
  auto post = detached_poster();
  Application* window = this;
  // Copied so that the worker does not read options_ from its own thread.
  const SmbDepsEnvironment env = options_.smb_deps;
  bool started = false;
  // Used when start_daemon_thread returns false without throwing; an exception replaces it with
  // its own text.
  std::string why = "поток не создан";
  try {
    started = start_daemon_thread("SmbDepsBgInstaller", [post, window, env] {
      SmbDepsOutcome outcome;
      try {
        outcome.installed = ensure_smb_deps(env);
      } catch (const std::exception& e) {
        outcome.error = e.what();
      } catch (...) {
        outcome.error = "неизвестная ошибка";
      }
      post([window, outcome] { apply_outcome(*window, outcome); });
    });
  } catch (const std::exception& e) {
    why = e.what();
  }
  // No worker means no apply_outcome, so the flag and the buttons have to be restored here.
  if (!started) {
    _smb_deps_bg_in_progress = false;
    _set_repos_controls_state(true);
    universal_print("[ERROR] Не удалось запустить фоновую установку SMB-зависимостей: " + why,
                    {"analysis", "ERROR", true});
  }
}

}  // namespace qvt
