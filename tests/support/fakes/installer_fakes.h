// The component installer's surroundings for its tests: a window that
// records what the installer asks of it (processes, dialog, tick boxes, the
// offline preparation mirror) and category handlers that record their calls
// into one journal and change a shared set of installed ids.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "handlers/component_handler.h"
#include "managers/component_status_manager.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/install_system_checks.h"
#include "managers/installer/installer_gui_host.h"
#include "support/fakes/handler_fixtures.h"
#include "support/fakes/system_checks_fakes.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"

namespace qvt::test {

// Public fields are either answers the test sets beforehand or records it reads afterwards. UI
// work runs at once on the calling thread, so no event loop is needed.
class RecordingInstallerHost : public LogWindow, public InstallerGuiHost {
 public:
  void run_on_ui_thread(std::function<void()> fn, std::optional<double> timeout_seconds) override {
    // Recorded before the simulated timeout, so a call that times out is still listed; its `fn`
    // never runs then.
    ui_timeouts.push_back(timeout_seconds);
    if (ui_times_out) throw std::runtime_error("Таймаут ожидания UI-диалога (180.0 сек)");
    fn();
  }
  bool post_to_ui(std::function<void()> fn) override {
    fn();
    return true;
  }
  std::vector<InstallationProcessInfo> running_installation_processes() override { return processes; }
  // Reports every given process as ended but leaves `processes` as it is, so a later query still
  // returns them unless the test changes the list.
  int kill_installation_processes(const std::vector<InstallationProcessInfo>& to_kill) override {
    killed.push_back(to_kill);
    return static_cast<int>(to_kill.size());
  }
  bool has_dialog_root() override { return dialog_root; }
  ConflictDialogAnswer show_conflicting_processes_dialog(const std::vector<InstallationProcessInfo>& shown) override {
    // The request is recorded before the answer is looked up, so it stays visible even when an
    // empty script makes the dialog throw.
    dialogs.push_back(shown);
    if (answers.empty()) throw std::runtime_error("нет ответа");
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // An empty `full_prefix` stands for a window without that variable, which differs from one whose
  // variable is false.
  bool has_full_prefix_var() override { return full_prefix.has_value(); }
  bool full_prefix_var_value() override { return full_prefix.value_or(false); }
  void apply_component_checkbox(const std::string& component_id, bool checked) override {
    std::lock_guard lock(mutex_);
    checkboxes.emplace_back(component_id, checked);
  }
  void set_offline_repo_prepare_state(std::shared_ptr<OfflineRepoPrepareState> state) override {
    std::lock_guard lock(mutex_);
    offline_state = std::move(state);
  }
  std::shared_ptr<OfflineRepoPrepareState> offline_repo_prepare_state() override {
    std::lock_guard lock(mutex_);
    return offline_state;
  }

  std::vector<InstallationProcessInfo> processes;
  std::vector<std::vector<InstallationProcessInfo>> killed;
  bool dialog_root = true;
  // Taken from the front, one for each dialog shown.
  std::deque<ConflictDialogAnswer> answers;
  std::vector<std::vector<InstallationProcessInfo>> dialogs;
  bool ui_times_out = false;
  std::vector<std::optional<double>> ui_timeouts;
  std::optional<bool> full_prefix;
  std::vector<std::pair<std::string, bool>> checkboxes;
  std::shared_ptr<OfflineRepoPrepareState> offline_state;

 private:
  // Guards `checkboxes` and `offline_state` inside the overrides; the other fields have no lock,
  // and a test reading the public fields directly bypasses it.
  std::mutex mutex_;
};

// What the recording handlers share: the journal of calls ("install:<id>",
// "uninstall:<id>") and the ids that count as installed.
struct HandlerJournal {
  // The fixture's wineserver seam adds "wineserver:<source>|<prefix>" here as well, so its place
  // among installs and uninstalls can be checked.
  std::vector<std::string> calls;
  // Also answers the fixture's installed test and its status manager's check, so a test can put
  // ids here to start with them installed.
  std::set<std::string> installed;
  // Outcomes by id; an id not listed succeeds.
  std::map<std::string, bool> install_result, uninstall_result;
  // Called inside install / uninstall before the outcome (a cancel, a status).
  std::function<void(const std::string& action, const std::string& id)> during;
  // Why an id's install could not put it back; an id not listed could.
  std::map<std::string, std::string> install_again_obstacle;
};

// Keeps a reference to the journal, which must outlive the handler. Handlers of different
// categories can share one journal, which then shows the order of calls across them.
class RecordingHandler : public ComponentHandler {
 public:
  RecordingHandler(std::string category, HandlerJournal& journal, ComponentStatusSink* status = nullptr)
      : ComponentHandler(options(status)), category_(std::move(category)), journal_(journal) {}

  std::string get_category() const override { return category_; }
  bool install(const std::string& id, const Json&) override {
    journal_.calls.push_back("install:" + id);
    // A copy of the base class's progress range as it stands when this install begins; uninstalls
    // add no entry.
    ranges.push_back(_current_progress_range);
    if (journal_.during) journal_.during("install", id);
    // Looked up after `during` has run, so the hook can still change the outcome. A failed install
    // leaves `installed` untouched by this method.
    bool ok = !journal_.install_result.count(id) || journal_.install_result.at(id);
    if (ok) journal_.installed.insert(id);
    return ok;
  }
  bool uninstall(const std::string& id, const Json&) override {
    journal_.calls.push_back("uninstall:" + id);
    if (journal_.during) journal_.during("uninstall", id);
    bool ok = !journal_.uninstall_result.count(id) || journal_.uninstall_result.at(id);
    // Erased only on success, so after a failed uninstall check_status() still reports the id as
    // installed, unless the hook removed it.
    if (ok) journal_.installed.erase(id);
    return ok;
  }
  bool check_status(const std::string& id, const Json&) override { return journal_.installed.count(id) != 0; }
  std::optional<std::string> install_again_obstacle(const std::string& id, const Json&) override {
    auto it = journal_.install_again_obstacle.find(id);
    if (it == journal_.install_again_obstacle.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::optional<std::pair<double, double>>> ranges;

 private:
  // Static because it runs while the base class is being constructed, before this class's own
  // members exist.
  static HandlerOptions options(ComponentStatusSink* status) {
    HandlerOptions o;
    o.status_manager = status;
    return o;
  }
  std::string category_;
  HandlerJournal& journal_;
};

// A small catalog: w9 <- pfx <- app <- sc, a second application sharing
// app's archive, a winetricks verb whose archive is not in the catalog, an
// application template, a setting that needs no repositories, and the
// Dunvale kit and offline update kit records.
inline Json installer_test_catalog() {
  // Each category used here has a handler in InstallerFixture::handlers(); a new one needs an
  // entry there too. Several components deliberately differ in shape: app_twin, sc, verb and sys
  // carry no name, and verb refers to the archive id "ghost", which the archives list lacks.
  return Json::parse(R"({
    "archives": [
      {"id": "dunvale", "local_path": "Dunvale.tar.gz", "local_base": "root"},
      {"id": "w9_arch", "local_path": "Wine/w9.tar.gz", "file_name": "w9.tar.gz"},
      {"id": "app_arch", "local_path": "Apps/app.tar.gz", "file_name": "app.tar.gz"},
      {"id": "pfx_image", "local_path": "Prefix/pfx_full.tar.gz", "file_name": "pfx_full.tar.gz"},
      {"id": "offline_system_update", "local_path": "Update/update.tar.gz", "file_name": "update.tar.gz"}
    ],
    "components": [
      {"id": "w9", "name": "Wine 9", "category": "wine_packages", "archive_id": "w9_arch",
       "archive_group": "Wine", "archive_name": "w9.tar.gz", "sort_order": 1},
      {"id": "pfx", "name": "Префикс", "category": "wine_environment", "dependencies": ["w9"],
       "full_prefix_archive_id": "pfx_image", "wineprefix_path": "/nonexistent/qvt-pfx", "wine_source": "kelmora"},
      {"id": "app", "name": "Приложение", "category": "wine_application", "dependencies": ["pfx"],
       "archive_id": "app_arch", "source_dir": "Apps"},
      {"id": "app_twin", "category": "wine_application", "dependencies": ["pfx"], "archive_id": "app_arch",
       "archive_group": "Other", "archive_name": "x.tar.gz"},
      {"id": "sc", "category": "desktop_shortcut", "dependencies": ["app"], "skip_system_checks": true,
       "requires_repos": false},
      {"id": "verb", "category": "winetricks", "dependencies": ["pfx"], "archive_id": "ghost"},
      {"id": "wine_app_tpl", "name": "Шаблон", "category": "wine_application", "template": true,
       "default_path": "drive_c/Tpl/tpl.exe", "install_method": "installer", "uninstall_method": "remove",
       "default_uninstall_paths": []},
      {"id": "sys", "category": "system_config", "requires_repos": false, "skip_system_checks": true}
    ]})");
}

// The installer over installer_test_catalog() with recording handlers for
// every category, a recording window published as the GUI instance, the
// start folder in a test folder, and no real sleeps or process waits.
class InstallerFixture : public ::testing::Test {
 protected:
  // All of this is process-wide state, so two such fixtures can't be active at once in one
  // process.
  void SetUp() override {
    archive_seams::set_script_dir_for_tests(dir.path().string());
    build_catalog_tables(installer_test_catalog(), std::nullopt);
    set_gui_instance(&host);
    set_cancel_operation(false);
  }
  void TearDown() override {
    // `host` is a member and dies with the fixture, so the global pointer to it must be cleared
    // first. The resets below keep the folder, catalog and cancel flag from reaching the next
    // test.
    set_gui_instance(nullptr);
    archive_seams::set_script_dir_for_tests("");
    build_catalog_tables(Json::object(), std::nullopt);
    set_cancel_operation(false);
  }

  std::string kelmora() const { return (dir / "Kelmora").string(); }

  // The lambdas capture the fixture, so an installer built from them must not outlive it. A test
  // can replace single seams in the returned value before passing it to make_installer().
  InstallerSeams seams() {
    InstallerSeams s;
    // Returns at once and keeps the requested length in seconds.
    s.sleep = [this](std::chrono::duration<double> d) { sleeps.push_back(d.count()); };
    s.catalog_installed_test = [this](const std::string& id) { return journal.installed.count(id) != 0; };
    s.network_available = [] { return true; };
    s.ensure_offline_repo_ready = [] { return std::pair<bool, std::string>{true, "ok"}; };
    s.wait_for_all_processes_terminated = [this](double max_wait) {
      // The limit is cut to whole seconds: 2.5 is recorded as "wait:2".
      process_calls.push_back("wait:" + std::to_string(static_cast<int>(max_wait)));
      return true;
    };
    s.ensure_no_conflicting_processes = [this](double max_wait) {
      process_calls.push_back("conflicts:" + std::to_string(static_cast<int>(max_wait)));
      return true;
    };
    s.terminate_wineserver = [this](ComponentHandler&, const std::string& source, const std::string& prefix) {
      // Written to both lists: `process_calls` keeps it among the process waits, the journal among
      // the handler calls.
      process_calls.push_back("wineserver:" + source + "|" + prefix);
      journal.calls.push_back("wineserver:" + source + "|" + prefix);
    };
    s.report_progress = [this](const std::string& type, const std::string& stage, double stage_pct, double overall,
                               const std::string& details) {
      // One line per report, with both percentages cut to whole numbers: 33.9 and 50.0 give
      // "type|stage|33|50|details".
      progress.push_back(type + "|" + stage + "|" + std::to_string(static_cast<int>(stage_pct)) + "|" +
                         std::to_string(static_cast<int>(overall)) + "|" + details);
    };
    s.script_dir = [this] { return dir.path().string(); };
    s.kelmora_dir = [this] { return kelmora(); };
    s.settings_path = (dir / ".settings.json").string();
    return s;
  }

  ComponentHandlerTable handlers(ComponentStatusSink* status = nullptr) {
    ComponentHandlerTable table;
    // One handler per category, each with its own `ranges` but all writing to the same journal.
    for (const char* category : {"wine_packages", "wine_environment", "wine_application", "winetricks",
                                 "desktop_shortcut", "system_config"})
      table.add(category, std::make_shared<RecordingHandler>(category, journal, status));
    return table;
  }

  // With `with_status_manager` false, both the installer and the handlers get a null manager. Each
  // call that makes a manager points `status_` at it, so an older installer's callback would then
  // ask the newer manager.
  std::unique_ptr<ComponentInstaller> make_installer(InstallerSeams s, bool with_status_manager = true) {
    std::shared_ptr<ComponentStatusManager> status;
    if (with_status_manager) {
      // Every change is recorded as the tag the row shows right after it.
      status = std::make_shared<ComponentStatusManager>(
          [this](const std::string& message) {
            // Takes what follows the first colon as the id, so "x:app" gives "app"; without a
            // colon, find() returns npos, adding 1 wraps to 0, and the whole message is used.
            std::string id = message.substr(message.find(':') + 1);
            if (auto manager = status_.lock()) status_history[id].push_back(manager->get_component_status(id, "").tag);
          },
          [this](const std::string& id) { return journal.installed.count(id) != 0; });
      // The callback needs the manager that is still being constructed, so it goes through this
      // pointer; a change reported before this line is not recorded.
      status_ = status;
    }
    // Handlers get a raw pointer while the installer below gets the shared one.
    auto table = handlers(status.get());
    return std::make_unique<ComponentInstaller>(std::move(table), status, nullptr, nullptr, nullptr, std::move(s));
  }
  std::unique_ptr<ComponentInstaller> make_installer() { return make_installer(seams()); }

  TempDir dir;
  RecordingInstallerHost host;
  HandlerJournal journal;
  std::vector<double> sleeps;
  std::vector<std::string> process_calls;
  std::vector<std::string> progress;
  std::map<std::string, std::vector<ComponentTag>> status_history;

 private:
  // Weak, so the fixture doesn't keep the manager alive once its owners are gone.
  std::weak_ptr<ComponentStatusManager> status_;
};

// Each of `wanted` in some line, in this order.
inline ::testing::AssertionResult lines_in_order(const std::vector<std::string>& lines,
                                                 const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const auto& w : wanted) {
    // Searches from just past the previous match, and taking the earliest hit leaves the most
    // lines for the rest.
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.find(w) != std::string::npos; });
    if (at == lines.end()) {
      std::string dump;
      for (const auto& l : lines) dump += l + "\n";
      return ::testing::AssertionFailure() << "missing or out of order: " << w << "\n" << dump;
    }
    // A line can satisfy only one wanted text: the single line "a b" fails for {"a", "b"}, and a
    // text wanted twice needs two lines. An empty `wanted` succeeds.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qvt::test
