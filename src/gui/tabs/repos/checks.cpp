#include "gui/tabs/repos/checks.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/base/error_text.h"
#include "core/process/named_thread.h"
#include "core/process/process_runner.h"
#include "gui/gui_log.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "managers/repo_readiness.h"
#include "repos/repo_check_run.h"

namespace qvt {
namespace {

// The button's worker flag of the tab.
using RunningFlag = bool ReposTab::*;

// Tk thread: the banner, the status in blue, the button off and the worker
// started; false (nothing changed) while the same worker still runs.
bool start_check(ReposTab& tab, RunningFlag running, const std::string& button, const std::string& banner,
                 const std::string& status, const char* thread_name, void (*body)(ReposTab&)) {
  if (tab.*running) return false;
  prepare_gui_task_log(&tab.window, banner, std::string("REPOS"));
  set_repos_status(tab, status, "blue");
  if (!button.empty()) set_button_state_with_color(button, "DISABLED");
  tab.*running = true;
  ReposTab* window = &tab;
  if (start_daemon_thread(thread_name, [window, body] { body(*window); })) return true;
  tab.*running = false;
  if (!button.empty()) set_button_state_with_color(button, "normal");
  set_repos_status(tab, "Ошибка: не удалось запустить поток", "red");
  return false;
}

// Posted last by every worker: the button back and the flag down.
void post_finish(const ReposPoster& post, RunningFlag running, std::string ReposTab::*button) {
  post.run([running, button](ReposTab& tab) {
    tab.*running = false;
    if (!(tab.*button).empty()) set_button_state_with_color(tab.*button, "normal");
  });
}

// With no repository line in the list files there is nothing to check: the
// small log and the status say so, in orange, and the check does not run.
bool report_no_repositories(const ReposPoster& post, const RepoPaths& paths) {
  const auto none = find_no_repositories(paths);
  if (!none) return false;
  for (const auto& line : none->lines) post.log(line, "WARNING");
  post.status(none->status, "orange");
  return true;
}

}  // namespace

void check_repositories_availability(ReposTab& tab) {
  start_check(tab, &ReposTab::check_running, tab.check_repos_button2, "Проверка доступности репозиториев",
              "Проверка доступности...", "ReposCheckThread", _check_repos_availability_thread);
}

void run_apt_update(ReposTab& tab) {
  start_check(tab, &ReposTab::apt_update_running, tab.update_repos_button,
              "Обновление списков пакетов (apt-get update)", "Обновление списков пакетов...", "AptUpdateThread",
              _run_apt_update_universal);
}

void run_auto_repo_check(ReposTab& tab) {
  start_check(tab, &ReposTab::auto_check_running, tab.auto_check_repos_button,
              "Автоматическая проверка и обновление репозиториев", "Автоматическая проверка репозиториев...",
              "AutoRepoCheckThread", _run_auto_repo_check_thread);
}

void _check_repos_availability_thread(ReposTab& tab) {
  const ReposPoster post(tab);
  post.log("");
  post.log("[REPOS] Проверка доступности репозиториев...");
  try {
    if (!report_no_repositories(post, tab.model.paths())) {
      const auto [ok, message] = check_availability_quick();
      if (ok) {
        post.log("[OK] " + message);
        post.status(message, "green");
      } else {
        post.log("[ERR] " + message);
        post.status(message, "orange");
      }
    }
  } catch (...) {
    post.log(" Ошибка проверки: " + error_text(std::current_exception()));
    post.status("Ошибка проверки", "red");
  }
  post_finish(post, &ReposTab::check_running, &ReposTab::check_repos_button2);
}

void _run_apt_update_universal(ReposTab& tab) {
  const ReposPoster post(tab);
  UniversalProcessRunner* runner = tab.window.universal_runner();
  if (!runner) runner = &get_global_universal_runner();
  try {
    const AptSourcesList lists(tab.model.paths());
    if (!repos_network_up(&tab) && !lists.is_only_offline_repo_active()) {
      post.log("[WARNING] Сеть недоступна — apt-get update не выполняется", "WARNING");
      post.status("Сеть недоступна — обновление списков пропущено", "orange");
    } else {
      RunOptions options;
      options.process_type = "update";
      if (runner->run_process({"apt-get", "update"}, options) == 0) {
        post.log("[OK] apt-get update завершен успешно");
        // Counted only while some entry is active; unreadable statistics count anyway.
        const MergedAptEntries merged = lists.get_merged_entries_with_stats();
        std::optional<int> count;
        if (!merged.error.empty() || merged.active > 0) count = get_apt_package_count();
        post.run([count](ReposTab& window) { _after_apt_update_success(window, count); });
      } else {
        post.log("[ERROR] apt-get update завершился с ошибкой");
        post.status("Ошибка обновления", "red");
      }
    }
  } catch (...) {
    post.log(" Ошибка: " + error_text(std::current_exception()));
    post.status("Ошибка обновления", "red");
  }
  post_finish(post, &ReposTab::apt_update_running, &ReposTab::update_repos_button);
}

void _after_apt_update_success(ReposTab& tab, std::optional<int> package_count) {
  const bool counted = package_count && *package_count > 0;
  set_repos_status(tab,
                   counted ? "Списки пакетов обновлены. Всего пакетов: " + std::to_string(*package_count)
                           : std::string("Списки пакетов обновлены"),
                   "green");
  if (!tab.repos_packages_label.empty())
    tcl_call({tab.repos_packages_label, "configure", "-text",
              package_count ? std::to_string(*package_count) : std::string("—")});
}

void _run_auto_repo_check_thread(ReposTab& tab) {
  const ReposPoster post(tab);
  try {
    RepoCheckRun run;
    run.environment.paths = tab.model.paths();
    if (tab.network_status) run.environment.network_status = tab.network_status;
    if (report_no_repositories(post, run.environment.paths)) {
      // Nothing to check: no pass, no list file rewritten.
    } else if (run_repo_checker(&tab.window, std::move(run))) {
      // The reload first: its own status would hide the outcome.
      post.run([](ReposTab& window) {
        load_repositories(window);
        set_repos_status(window, "Автоматическая проверка завершена успешно", "green");
      });
    } else {
      post.status("Ошибка автоматической проверки", "red");
    }
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    repos_log(" Ошибка автоматической проверки репозиториев: " + error, "ERROR");
    post.status("Ошибка: " + error, "red");
  }
  post_finish(post, &ReposTab::auto_check_running, &ReposTab::auto_check_repos_button);
}

}  // namespace qvt
