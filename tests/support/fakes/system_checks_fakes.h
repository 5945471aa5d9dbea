// A scripted system updater for the installer's repository step and system
// checks: each call is recorded in order and answers from the script (a
// result, a failure, or a thrown error), and its window may carry a
// repositories tab that records its reloads.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/slots.h"
#include "managers/installer/install_system_checks.h"
#include "managers/os_update_window.h"
#include "support/fakes/posted_queue.h"

namespace qvt::test {

// A window with a repositories tab: posted calls wait until run_posted().
class RecordingReposTab : public GuiInstance, public RepositoriesTabHost, public PostedQueue {
 public:
  bool post_to_tk(std::function<void()> fn) override {
    posted.push_back(std::move(fn));
    return true;
  }
  bool has_repos_tree() const override { return repos_tree; }
  void load_repositories() override { ++reloads; }

  bool repos_tree = true;
  int reloads = 0;
};

// How a scripted check answers.
enum class Answer { ok, fails, throws };

class ScriptedChecksUpdater : public SystemChecksUpdater {
 public:
  GuiInstance* gui_instance() override { return window; }

  std::pair<bool, std::string> ensure_repos_ready_for_install(GuiInstance* gui_terminal,
                                                              const RunAptUpdate& run_apt_update) override {
    calls.push_back("ensure_repos_ready_for_install");
    readiness_terminal = gui_terminal;
    // Readiness runs the update action after a switch to the offline repository.
    if (readiness_switches_offline && run_apt_update) apt_update_results.push_back(run_apt_update());
    return readiness;
  }
  int run_command_with_interactive_handling(const std::vector<std::string>& cmd, bool gui_terminal) override {
    std::string line;
    for (const auto& word : cmd) line += (line.empty() ? "" : " ") + word;
    calls.push_back(line + (gui_terminal ? " [terminal]" : ""));
    return command_exit;
  }
  bool _check_dpkg_status() override { return answer("_check_dpkg_status", dpkg); }
  bool _fix_broken_dependencies() override { return answer("_fix_broken_dependencies", dependencies); }
  UpdateCheckResult check_system_update_needed() override {
    calls.push_back("check_system_update_needed");
    if (update_check_throws) throw std::runtime_error("apt list недоступен");
    return update_check;
  }
  bool update_system(bool stop_timer_on_complete) override {
    return answer(std::string("update_system(") + (stop_timer_on_complete ? "true" : "false") + ")", update);
  }
  bool _check_disk_space() override { return answer("_check_disk_space", disk); }

  // The script.
  GuiInstance* window = nullptr;
  std::pair<bool, std::string> readiness{true, "Репозитории доступны"};
  bool readiness_switches_offline = false;
  int command_exit = 0;
  Answer dpkg = Answer::ok;
  Answer dependencies = Answer::ok;
  UpdateCheckResult update_check{false, 0, "Система актуальна, все пакеты обновлены."};
  bool update_check_throws = false;
  Answer update = Answer::ok;
  Answer disk = Answer::ok;

  // What happened.
  std::vector<std::string> calls;
  GuiInstance* readiness_terminal = nullptr;
  std::vector<bool> apt_update_results;

 private:
  bool answer(const std::string& call, Answer scripted) {
    calls.push_back(call);
    if (scripted == Answer::throws) throw std::runtime_error("сбой " + call);
    return scripted == Answer::ok;
  }
};

}  // namespace qvt::test
