// Test doubles for the system update's window side: an application object
// whose OS-update tab records what it was told, and a system updater owner
// that records the detailed bars and hands out that window.
#pragma once

#include <deque>
#include <atomic>
#include <memory>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/slots.h"
#include "managers/os_update_tab_host.h"
#include "managers/os_update_window.h"
#include "managers/system_update_parser.h"
#include "managers/system_updater.h"
#include "support/fakes/posted_queue.h"

namespace qvt::test {

// The OS-update tab of a window. Posted calls wait in `posted` until
// run_posted(); `tab_selected` answers is_tab_active for the tab's index.
class RecordingOsUpdateTab : public GuiInstance, public OsUpdateTabHost, public PostedQueue {
 public:
  static constexpr int OS_UPDATE_TAB = 0;

  bool post_to_tk(std::function<void()> fn) override {
    if (!has_root) return false;
    posted.push_back(std::move(fn));
    return true;
  }
  int main_tab_index() const override { return OS_UPDATE_TAB; }
  bool is_tab_active(int tab_index) override {
    ++tab_checks;
    if (tab_check_error) throw std::runtime_error(tab_check_error);
    return tab_selected && tab_index == OS_UPDATE_TAB;
  }
  bool has_detail_label() const override { return has_root && has_detail; }
  void set_detail_text(const std::string& text) override { detail_texts.push_back(text); }

  bool has_root = true;
  bool has_detail = true;
  bool tab_selected = true;
  const char* tab_check_error = nullptr;  // is_tab_active throws this text
  int tab_checks = 0;
  std::vector<std::string> detail_texts;
};

// A system updater as the parser sees it.
class RecordingParserOwner : public SystemUpdateParserOwner {
 public:
  explicit RecordingParserOwner(GuiInstance* window = nullptr) : window(window) {}
  void update_detailed_bars(const DetailedProgress& progress) override { bars.push_back(progress); }
  GuiInstance* gui_instance() const override { return window; }

  GuiInstance* window;
  std::vector<DetailedProgress> bars;
};

// The window's view of installation processes, as the system updater asks
// for it: answers `running` and records each request to end them.
class RecordingInstallationProcesses : public InstallationProcessHost {
 public:
  std::vector<int> _get_running_installation_processes() override {
    ++queries;
    return running;
  }
  void _kill_all_installation_processes(const std::vector<int>& processes_to_kill) override {
    kill_requests.push_back(processes_to_kill);
  }

  std::vector<int> running;
  int queries = 0;
  std::vector<std::vector<int>> kill_requests;
};

// A bar or label of the OS-update tab: every value it was given.
class RecordingDetailBar : public DetailBar {
 public:
  void set_value(double percent) override { values.push_back(percent); }
  std::vector<double> values;
};
class RecordingDetailLabel : public DetailLabel {
 public:
  void set_text(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// The six detail widgets of the OS-update tab, recording.
struct RecordingDetailWidgets {
  std::shared_ptr<RecordingDetailBar> download = std::make_shared<RecordingDetailBar>();
  std::shared_ptr<RecordingDetailBar> unpack = std::make_shared<RecordingDetailBar>();
  std::shared_ptr<RecordingDetailBar> config = std::make_shared<RecordingDetailBar>();
  std::shared_ptr<RecordingDetailLabel> download_label = std::make_shared<RecordingDetailLabel>();
  std::shared_ptr<RecordingDetailLabel> unpack_label = std::make_shared<RecordingDetailLabel>();
  std::shared_ptr<RecordingDetailLabel> config_label = std::make_shared<RecordingDetailLabel>();
  DetailWidgets widgets() const { return {download, unpack, config, download_label, unpack_label, config_label}; }
};

// The window as the OS-update automation sees it: its running flag, buttons,
// status texts and the repositories tab. Posted calls wait until run_posted();
// the test window also derives from GuiInstance (for the print channel).
class RecordingAutomationHost : public OsUpdateAutomationHost, public RepositoriesTabHost {
 public:
  bool post_to_tk(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    return true;
  }
  std::atomic<bool>& is_running() override { return running; }
  void restore_update_buttons() override { ++buttons_restored; }
  void update_status(const std::string& status, const std::string& detail) override {
    {
      std::lock_guard lock(mutex_);
      statuses_.push_back(detail.empty() ? status : status + " | " + detail);
    }
    if (throw_on_status && status == throw_on_status) throw std::runtime_error("сбой окна");
  }
  SystemUpdater* system_updater() override { return updater; }
  void tab_start_automation() override { ++tab_starts; }
  void tab_stop_automation() override { ++tab_stops; }
  bool has_repos_tree() const override { return repos_tree; }
  void load_repositories() override { ++repository_reloads; }

  int run_posted() {
    int ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return ran;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
      ++ran;
    }
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  std::atomic<bool> running{true};
  int buttons_restored = 0;  // Tk thread (run_posted) only
  int repository_reloads = 0;
  int tab_starts = 0;
  int tab_stops = 0;
  bool repos_tree = true;
  const char* throw_on_status = nullptr;  // update_status throws for this status
  SystemUpdater* updater = nullptr;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> statuses_;
};

}  // namespace qvt::test
