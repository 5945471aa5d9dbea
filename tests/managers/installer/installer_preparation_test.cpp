/*
 * Exercises the installer's preparation steps against a fake host, a journal of installed
 * components and replaceable seams. Requested ids go through _build_operation_context, which
 * yields chains and flags, then through _plan_operation_archives, which maps archive ids to local
 * paths, and finally through _execute_operation_prefetch, which fills those paths. Planning also
 * decides whether the offline update kit is required and may start its preparation thread, which
 * _wait_for_offline_repo_prepare later waits on. The remaining tests cover the conflicting-process
 * check and the prefix image overlay. Seams must be changed before make_installer receives them,
 * while host, journal and catalog changes made afterwards are still seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/base/component_tag.h"
#include "core/config/settings_store.h"
#include "managers/installer/component_installer.h"
#include "managers/system_updater.h"
#include "support/fakes/installer_fakes.h"
#include "support/files/tar_fixture.h"
#include "support/files/test_paths.h"
#include "support/process/wait.h"
#include "utils/kits/monolith/monolith_extract.h"

namespace fs = std::filesystem;

namespace qvt {
namespace {

using test::InstallerFixture;

// Adds nothing to the base fixture: these tests start from its default seams and adjust the host
// or catalog themselves.
class InstallerPreparation : public InstallerFixture {};

// An install chain runs from the topmost ancestor that is not installed down to the requested id.
// Checks are skipped when every member of the operation skips them, whereas a single member that
// needs repositories is enough to set need_repos.
TEST_F(InstallerPreparation, OperationContext) {
  auto installer = make_installer();
  // The instance id is generated, so it is created first and then used in both the request and the
  // expected chain of its case.
  auto id = installer->wine_app_manager.get_or_create_instance("pfx", "wine_app_tpl").first;
  struct Case {
    std::string name;
    std::string type;
    std::vector<std::string> ids;
    std::set<std::string> installed;
    std::vector<std::vector<std::string>> chains;
    // Both flags describe the whole operation, not one chain: sc with sys gives true and false,
    // but replacing sys with the instance flips both.
    bool skip_checks, need_repos;
  } cases[] = {
      {"ancestors taken in", "install", {"sc"}, {}, {{"w9", "pfx", "app", "sc"}}, false, true},
      {"only shortcuts", "install", {"sc"}, {"w9", "pfx", "app"}, {{"sc"}}, true, false},
      {"every member skips, none needs repos", "install", {"sc", "sys"}, {"w9", "pfx", "app"}, {{"sc"}, {"sys"}}, true,
       false},
      {"an instance needs repos and never skips", "install", {"sc", id}, {"w9", "pfx", "app"}, {{"sc"}, {id}}, false,
       true},
      {"reinstall takes installed descendants", " Reinstall ", {"pfx"}, {"w9", "pfx", "app", "sc"},
       {{"pfx", "app", "sc"}}, false, true},
      {"install leaves them out", "install", {"pfx"}, {"w9", "pfx", "app", "sc"}, {{"pfx"}}, false, true},
  };
  for (const auto& c : cases) {
    // One installer serves all the cases, so the context has to consult the journal at each build
    // rather than remember what was installed earlier.
    journal.installed = c.installed;
    OperationContext ctx = installer->_build_operation_context(c.type, c.ids);
    EXPECT_EQ(ctx.chains, c.chains) << c.name;
    EXPECT_EQ(ctx.skip_system_checks, c.skip_checks) << c.name;
    EXPECT_EQ(ctx.need_repos, c.need_repos) << c.name;
    // The type given as " Reinstall " must come out trimmed and in lower case, since the context
    // holds the normalised word.
    EXPECT_EQ(ctx.operation_type, c.type == "install" ? "install" : "reinstall") << c.name;
  }
  journal.installed.clear();
  // This line stems from the first case: sc was requested with nothing installed, so w9, pfx and
  // app joined it, giving four components with one selected.
  EXPECT_TRUE(host.logged("[INSTALL] Цепочка для w9: 4 компонентов, выбрано: 1"));
}

// The two catalog switches count by truth value, not only as booleans: 0 is
// off and a text is on.
TEST_F(InstallerPreparation, SwitchesCountByTruthValue) {
  Json catalog = test::installer_test_catalog();
  catalog["components"].push_back(
      {{"id", "zero"}, {"category", "system_config"}, {"requires_repos", 0}, {"skip_system_checks", "yes"}});
  // The tables are rebuilt before make_installer, so anything the installer takes from them at
  // construction already includes zero.
  build_catalog_tables(catalog, std::nullopt);
  auto installer = make_installer();
  OperationContext ctx = installer->_build_operation_context("install", {"zero"});
  EXPECT_EQ(ctx.chains, (std::vector<std::vector<std::string>>{{"zero"}}));
  EXPECT_FALSE(ctx.need_repos);
  EXPECT_TRUE(ctx.skip_system_checks);
}

// The resolver returns a pair: an optional archive id, empty when there is no remote source, and
// the local path of the archive. The two halves are independent, so a component may have a path
// without an id.
TEST_F(InstallerPreparation, ArchiveDestinations) {
  auto installer = make_installer();
  auto dest = [&](const std::string& id) { return installer->_resolve_component_archive_destination(id); };
  // archive_group + archive_name; remote file name under source_dir; the twin's own folder.
  EXPECT_EQ(dest("w9").second, kelmora() + "/Wine/w9.tar.gz");
  EXPECT_EQ(dest("app").second, kelmora() + "/Apps/app.tar.gz");
  EXPECT_EQ(dest("app_twin").second, kelmora() + "/Other/x.tar.gz");
  EXPECT_EQ(dest("app").first, "app_arch");
  // An archive id whose archive is not in the catalog has no remote source.
  EXPECT_FALSE(dest("verb").first);
  // sc has no remote source either, so a plan must test the first half before using it as a key.
  EXPECT_FALSE(dest("sc").first);

  // Without a folder the remote source's local path: relative to Kelmora, absolute as is.
  Json catalog = test::installer_test_catalog();
  // These two archives have a local_path and their components have no folder of their own, which
  // forces the resolver onto its last choice.
  catalog["archives"].push_back({{"id", "rel"}, {"local_path", "Rel/r.tar.gz"}});
  catalog["archives"].push_back({{"id", "abs"}, {"local_path", "/srv/a.tar.gz"}});
  catalog["components"].push_back({{"id", "c_rel"}, {"archive_id", "rel"}});
  catalog["components"].push_back({{"id", "c_abs"}, {"archive_id", "abs"}});
  // The installer already exists here, yet dest finds the new components: resolution reads the
  // current catalog tables at each call.
  build_catalog_tables(catalog, std::nullopt);
  EXPECT_EQ(dest("c_rel").second, kelmora() + "/Rel/r.tar.gz");
  EXPECT_EQ(dest("c_abs").second, "/srv/a.tar.gz");
}

TEST_F(InstallerPreparation, PlanKeepsTheFirstDestinationAndSkipsMembersWithoutRemoteSource) {
  auto installer = make_installer();
  // app_twin is requested ahead of app, yet the expected map has the path under Apps and nothing
  // under Other. The order of the request therefore does not settle which destination is kept.
  auto ctx = installer->_build_operation_context("install", {"app_twin", "app", "verb"});
  PrefetchPlan plan = installer->_plan_operation_archives(ctx);
  // verb is part of the operation but has no remote source, so it adds no entry; w9 comes in as an
  // ancestor of app. That leaves the two archives named in the log line below.
  std::map<std::string, std::string> expected = {{"w9_arch", kelmora() + "/Wine/w9.tar.gz"},
                                                 {"app_arch", kelmora() + "/Apps/app.tar.gz"}};
  EXPECT_EQ(plan.aid_to_dest, expected);
  EXPECT_FALSE(plan.offline_required);
  EXPECT_TRUE(host.logged("[MONOLITH_MATERIALIZE] План prefetch для install: 2 архивов"));
}

// A usable prefix image replaces the separate archives of the prefix, its ancestors and its
// descendants, so fetching those would be wasted work. sys stands outside that family and is not
// excluded.
TEST_F(InstallerPreparation, ReadyFullPrefixArchiveExcludesItsPrefixWithAncestorsAndDescendants) {
  host.full_prefix = true;
  auto installer = make_installer();
  // The file exists but has zero bytes, which separates a check for existence from a check for
  // content.
  dir.write("Kelmora/Prefix/pfx_full.tar.gz", "");
  auto ctx = installer->_build_operation_context("install", {"app", "sys"});
  EXPECT_TRUE(ctx.full_prefix_enabled);
  EXPECT_TRUE(installer->_plan_operation_archives(ctx).excluded_components.empty()) << "an empty image is not ready";

  // The same context is planned again after the file gains content, and the outcome changes:
  // readiness is judged while planning, not while the context is built.
  dir.write("Kelmora/Prefix/pfx_full.tar.gz", "image");
  PrefetchPlan plan = installer->_plan_operation_archives(ctx);
  EXPECT_EQ(plan.excluded_components, (std::set<std::string>{"w9", "pfx", "app"}));
  // w9 and app are excluded, and sys contributes no archive, so nothing is left to fetch.
  EXPECT_TRUE(plan.aid_to_dest.empty());
  EXPECT_TRUE(host.logged("Prefetch из монолита пропущен для 3 компонентов"));

  // The context carries the option in full_prefix_enabled, so it is built anew after the switch.
  // The image on disk is still ready but no longer counts, and the archives of w9 and app return
  // to the plan.
  host.full_prefix = false;
  ctx = installer->_build_operation_context("install", {"app"});
  EXPECT_EQ(installer->_plan_operation_archives(ctx).aid_to_dest.size(), 2u);
}

// The order of precedence is a value read from the window, then the settings file, then off. Each
// step below changes one source and leaves the earlier ones in place.
TEST_F(InstallerPreparation, FullPrefixOptionFromTheWindowElseTheSettingsFile) {
  auto installer = make_installer();
  // Neither the window nor the file has a value yet, which gives the default of off.
  EXPECT_FALSE(installer->_is_full_prefix_overlay_enabled());
  save_settings({{"download_settings", {{"full_prefix_overlay", true}}}}, seams().settings_path);
  EXPECT_TRUE(installer->_is_full_prefix_overlay_enabled()) << "no variable in the window: the settings file";
  // The file still says true, so a false result here proves that a value from the window wins over
  // it.
  host.full_prefix = false;
  EXPECT_FALSE(installer->_is_full_prefix_overlay_enabled());
  host.ui_times_out = true;
  EXPECT_TRUE(installer->_is_full_prefix_overlay_enabled()) << "a failed read falls back to the file";
  set_gui_instance(nullptr);
  EXPECT_TRUE(installer->_is_full_prefix_overlay_enabled()) << "console mode";
}

// The offline update kit when the network is down: started while planning
// when the kit is on disk; required but never started (and not waited for)
// when it is nowhere.
class InstallerOfflinePrepareThreads : public InstallerFixture {
 protected:
  // The base SetUp runs first, then a copy of its seams is altered. Tests may change s further,
  // but have to do so before passing it to make_installer.
  void SetUp() override {
    InstallerFixture::SetUp();
    s = seams();
    // With the network reported down, an operation that needs repositories has to rely on the
    // offline kit.
    s.network_available = [] { return false; };
    // Shared with the preparation thread, which may outlive the test.
    s.ensure_offline_repo_ready = [calls = calls, release = release] {
      calls->fetch_add(1);
      // Holds the preparation thread inside the call until release is set, so a test can observe
      // the state between started and finished.
      test::wait_until([release] { return release->load(); });
      return std::pair<bool, std::string>{true, "Офлайн-репозиторий готов"};
    };
    updater = std::make_unique<SystemUpdater>();
    updater->set_gui_instance(&host);
  }
  // release is set before the base teardown so that a preparation thread still blocked in the fake
  // can go on and end.
  void TearDown() override {
    release->store(true);
    InstallerFixture::TearDown();
  }
  InstallerSeams s;
  // calls counts entries into the fake preparation, which shows both that the thread really ran
  // and that it was not started twice.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  // The fixture owns the updater; tests hand the installer a plain pointer to it, so it has to
  // outlive the installer's use of it.
  std::unique_ptr<SystemUpdater> updater;
};

TEST_F(InstallerOfflinePrepareThreads, KitOnDiskStartsTheThreadWhilePlanningAndTheWaitEndsWithIt) {
  dir.write("Kelmora/Update/update.tar.gz", "kit");
  auto installer = make_installer(s);
  // Set before planning, because planning is the step that may start the preparation.
  installer->system_updater = updater.get();
  auto ctx = installer->_build_operation_context("install", {"w9"});
  PrefetchPlan plan = installer->_plan_operation_archives(ctx);
  EXPECT_TRUE(plan.offline_required);
  // The kit joins the plan under its own archive id even though no component was requested for it;
  // w9 needing repositories with no network is what brings it in.
  EXPECT_EQ(plan.aid_to_dest.at("offline_system_update"), kelmora() + "/Update/update.tar.gz");
  auto state = host.offline_repo_prepare_state();
  ASSERT_EQ(state, installer->offline_repo_prepare_state()) << "mirrored on the window";
  EXPECT_TRUE(state->required && state->started);
  // The thread runs on its own schedule, so the test waits for it to enter the fake before looking
  // at ok.
  ASSERT_TRUE(test::wait_until([&] { return calls->load() == 1; }));
  // ok is -1 while the outcome is open and becomes 1 once the preparation has succeeded.
  EXPECT_EQ(state->ok.load(), -1);

  installer->_start_offline_repo_prepare_thread();  // at most one per operation
  // The second thread releases the preparation after the log shows that the wait has begun.
  // Releasing earlier could let the preparation finish first, and the wait itself would go
  // untested.
  std::thread releaser([&] {
    test::wait_until([&] { return host.logged("Ожидание подготовки офлайн-репозитория..."); });
    release->store(true);
  });
  installer->_wait_for_offline_repo_prepare();
  // The lambda captures locals by reference, so the thread is joined before the test reads the
  // results and leaves the scope.
  releaser.join();
  EXPECT_TRUE(state->event->is_set());
  EXPECT_EQ(state->ok.load(), 1);
  // Still one call: the second request to start above found the preparation already started and
  // did nothing.
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(InstallerOfflinePrepareThreads, KitNowhereIsRequiredButNeverStartedNorWaitedFor) {
  auto installer = make_installer(s);
  installer->system_updater = updater.get();
  auto ctx = installer->_build_operation_context("install", {"w9"});
  // w9 needs repositories and the network is down, so the record is marked required, but with no
  // kit on disk there is nothing to start from.
  PrefetchPlan plan = installer->_plan_operation_archives(ctx);
  EXPECT_TRUE(installer->offline_repo_prepare_state()->required);
  EXPECT_FALSE(installer->offline_repo_prepare_state()->started);
  installer->_wait_for_offline_repo_prepare();  // returns at once
  EXPECT_FALSE(host.logged("Ожидание подготовки офлайн-репозитория"));
  EXPECT_EQ(calls->load(), 0);

  // Every plan starts from a fresh record.
  auto first = installer->offline_repo_prepare_state();
  // The earlier record is kept in first, so the pointers can be compared: planning replaces the
  // record instead of resetting it in place.
  installer->_plan_operation_archives(installer->_build_operation_context("install", {"sys"}));
  EXPECT_NE(installer->offline_repo_prepare_state(), first);
  EXPECT_FALSE(installer->offline_repo_prepare_state()->required) << "sys needs no repositories";
}

// release stays false throughout, so the preparation cannot finish and the event cannot be set.
// Just the deadline or a cancel can end these waits.
TEST_F(InstallerOfflinePrepareThreads, WaitEndsAtTheDeadlineOrOnCancel) {
  auto now = std::make_shared<std::atomic<long long>>(0);
  // Each reading of the clock moves it on by 400 seconds: 0, 400, 800 and so on. The deadline
  // passes after a few readings without any real waiting.
  s.now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->fetch_add(400))); };
  // A step of one millisecond keeps the real time spent between two readings negligible.
  s.offline_wait_step_seconds = 0.001;
  dir.write("Kelmora/Update/update.tar.gz", "kit");
  auto installer = make_installer(s);
  installer->system_updater = updater.get();
  installer->_plan_operation_archives(installer->_build_operation_context("install", {"w9"}));
  installer->_wait_for_offline_repo_prepare();
  EXPECT_TRUE(host.logged("[WARNING] Таймаут ожидания подготовки офлайн-репозитория, продолжаю"));
  EXPECT_FALSE(installer->offline_repo_prepare_state()->event->is_set());

  set_cancel_operation(true);
  // The clock starts again from zero so that the second wait does not begin near the end of its
  // range. The time-out count staying at one shows that the cancel ended it.
  now->store(0);
  installer->_wait_for_offline_repo_prepare();
  EXPECT_EQ(host.count("Таймаут ожидания подготовки офлайн-репозитория"), 1u) << "a cancel ends the wait silently";
}

TEST_F(InstallerOfflinePrepareThreads, OneKitPassGivesEveryPlannedArchiveAndStartsThePreparation) {
  std::vector<test::TarEntry> members;
  std::vector<std::pair<std::string, std::string>> listed;
  // The kit holds four archives but the plan for app asks for three of them; pfx_image is there to
  // show that an unplanned member is left alone.
  for (const char* id : {"w9_arch", "app_arch", "offline_system_update", "pfx_image"}) {
    std::string member = std::string("Astra/Kelmora/") + id + ".tar.gz";
    listed.emplace_back(id, member);
    // Each member's data names its own id, so the reads below also prove that no archive landed at
    // another one's path.
    members.push_back(test::tar_file(member, std::string("data of ") + id));
  }
  test::write_kit((dir / "Dunvale.tar.gz").string(), test::kit_manifest(listed), members);
  int passes = 0;
  // Wraps the real extraction so that passes can be counted. Three separate passes would give the
  // same files, so the files alone could not show that the kit was read once.
  s.materialize_archives = [&passes](const std::map<std::string, std::string>& plan,
                                     const std::function<void(const std::string&, const std::string&)>& on_extracted,
                                     GuiInstance* app) {
    ++passes;
    return materialize_archives_from_monolith_to_paths(plan, {}, on_extracted, app);
  };
  auto installer = make_installer(s);
  PrefetchPlan plan = installer->_plan_operation_archives(installer->_build_operation_context("install", {"app"}));
  EXPECT_FALSE(installer->offline_repo_prepare_state()->started) << "the kit is not on disk yet";
  // Runs the extraction and reports each archive id with its success. The callback fires for
  // extracted archives, and the arrival of the update kit is what starts the preparation.
  auto results = installer->_execute_operation_prefetch(plan);
  EXPECT_EQ(passes, 1);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, ok] : results) EXPECT_TRUE(ok) << id;
  EXPECT_EQ(test::TempDir::read(kelmora() + "/Wine/w9.tar.gz"), "data of w9_arch");
  EXPECT_EQ(test::TempDir::read(kelmora() + "/Apps/app.tar.gz"), "data of app_arch");
  EXPECT_EQ(test::TempDir::read(kelmora() + "/Update/update.tar.gz"), "data of offline_system_update");
  EXPECT_TRUE(installer->offline_repo_prepare_state()->started) << "started by the extraction callback";
  EXPECT_TRUE(test::wait_until([&] { return calls->load() == 1; }));
}

TEST_F(InstallerPreparation, KelmoraFolderIsMadeAndItsFailureOnlyLogged) {
  auto installer = make_installer();
  installer->_ensure_kelmora_dir();
  EXPECT_TRUE(fs::is_directory(kelmora()));
  auto s = seams();
  // The parent in this path is an ordinary file, written on the next line, so creating a folder
  // below it must fail on any system.
  s.kelmora_dir = [this] { return (dir / "file/Kelmora").string(); };
  dir.write("file", "x");
  auto blocked = make_installer(s);
  // Reaching the log check at all shows that the failure did not escape as an exception.
  blocked->_ensure_kelmora_dir();
  EXPECT_TRUE(host.logged("[WARNING] Не удалось создать папку Kelmora:"));
}

class InstallerConflictingProcesses : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    // The second process has no known pid. It is logged as "?" but still counts and is handed over
    // to be ended with the first.
    host.processes = {{4242, "dpkg", "--configure -a"}, {std::nullopt, "apt-get", ""}};
  }
};

TEST_F(InstallerConflictingProcesses, CancelWithTheBoxTickedRefusesThisRequestAndEndsLaterOnesUnasked) {
  auto installer = make_installer();
  // An answer is a pair: whether the user confirmed, then whether the box was ticked. Here the
  // user refuses and ticks the box.
  host.answers = {{false, true}};
  EXPECT_FALSE(installer->_precheck_and_handle_conflicting_processes());
  EXPECT_TRUE(host.logged("[PRECHECK] Обнаружены конфликтующие процессы установки: 4242, ?"));
  EXPECT_TRUE(host.logged("[PRECHECK] Установка отменена пользователем: обнаружены конфликтующие процессы"));
  EXPECT_TRUE(host.killed.empty());
  ASSERT_EQ(host.ui_timeouts.size(), 1u);
  EXPECT_EQ(host.ui_timeouts[0], 180.0) << "the dialog's time-out is run_on_ui_thread's";

  // The tick is remembered by the installer, so the same object goes on without asking although
  // its earlier request was refused.
  EXPECT_TRUE(installer->_precheck_and_handle_conflicting_processes());
  EXPECT_EQ(host.dialogs.size(), 1u) << "no second dialog";
  // killed has one entry for each round of ending processes; the single round here contains both
  // of them.
  ASSERT_EQ(host.killed.size(), 1u);
  EXPECT_EQ(host.killed[0].size(), 2u);
  EXPECT_TRUE(host.logged("[PRECHECK] Завершено конфликтующих процессов: 2"));
}

TEST_F(InstallerConflictingProcesses, Answers) {
  struct Case {
    std::string name;
    bool root;
    bool times_out;
    std::deque<ConflictDialogAnswer> answers;
    bool go_on;
    size_t dialogs;
  } cases[] = {
      {"confirmed", true, false, {{true, false}}, true, 1},
      {"declined", true, false, {{false, false}}, false, 1},
      {"no root or toolkit: ended without asking", false, false, {}, true, 0},
      {"time-out: not confirmed", true, true, {}, false, 0},
      {"the dialog fails to build", true, false, {}, false, 1},
  };
  // A new installer is made for each case because the remembered tick belongs to the installer,
  // and the host's records are emptied so that the counts concern one case.
  for (const auto& c : cases) {
    host.dialog_root = c.root;
    host.ui_times_out = c.times_out;
    host.answers = c.answers;
    host.dialogs.clear();
    host.killed.clear();
    auto installer = make_installer();
    EXPECT_EQ(installer->_precheck_and_handle_conflicting_processes(), c.go_on) << c.name;
    EXPECT_EQ(host.dialogs.size(), c.dialogs) << c.name;
    // Going on and ending the processes belong together: a request that proceeds has ended them in
    // one round, and a refused one has touched none.
    EXPECT_EQ(host.killed.size(), c.go_on ? 1u : 0u) << c.name;
    EXPECT_FALSE(installer->skip_pkg_process_warning_this_session()) << c.name;
  }
  // Comes from the last case, where a root exists but no answer is queued: the dialog was
  // attempted and failed, which counts as a refusal.
  EXPECT_TRUE(host.logged("[WARNING] Ошибка показа диалога конфликтующих процессов: нет ответа"));
}

TEST_F(InstallerConflictingProcesses, NoProcessesOrNoWindowPassAtOnce) {
  auto installer = make_installer();
  host.processes.clear();
  EXPECT_TRUE(installer->_precheck_and_handle_conflicting_processes());
  host.processes = {{1, "dpkg", ""}};
  // The process list is not empty now, so passing here is due to the absent window alone.
  set_gui_instance(nullptr);
  EXPECT_TRUE(installer->_precheck_and_handle_conflicting_processes());
  EXPECT_TRUE(host.dialogs.empty());
}

// Turns the option on and swaps the copying for a recorder, so that the tests see which handler,
// archive and progress range the overlay would use without unpacking anything.
class InstallerOverlay : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    host.full_prefix = true;
    s = seams();
    s.copy_from_archive_fast = [this](ComponentHandler& handler, const std::string& archive, const std::string& source,
                                      const std::string& id, const Json&, std::chrono::steady_clock::time_point,
                                      const std::vector<double>& range) {
      copies.push_back({handler.get_category(), archive, source, id, range});
      return copy_result;
    };
  }
  struct Copy {
    std::string category, archive, source, id;
    std::vector<double> range;
  };
  InstallerSeams s;
  std::vector<Copy> copies;
  // Read when the recorder runs, so a test can switch to failure after its installer was made.
  bool copy_result = true;
};

TEST_F(InstallerOverlay, ImageLaidOverThePrefixWithTheWholeRangeForExtraction) {
  dir.write("Kelmora/Prefix/pfx_full.tar.gz", "image");
  auto installer = make_installer(s);
  const Json record = *installer->_get_component_config("pfx");
  EXPECT_TRUE(installer->_try_apply_full_prefix_overlay("pfx", record, ProgressRange{20, 45}));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].category, "wine_application");
  EXPECT_EQ(copies[0].archive, kelmora() + "/Prefix/pfx_full.tar.gz");
  EXPECT_EQ(copies[0].source, "");
  // The range 20 to 45 becomes three pairs: the first spans all of it, and the other two are 45 to
  // 45, so the later phases have no width and the bar does not move again.
  EXPECT_EQ(copies[0].range, (std::vector<double>{20, 45, 45, 45, 45, 45}));
  EXPECT_EQ(installer->status_manager->transient_tag("pfx"), ComponentTag::extracting);
  EXPECT_TRUE(host.logged("[PREFIX_ARCHIVE] Накат pfx_image завершен"));

  EXPECT_TRUE(installer->_try_apply_full_prefix_overlay("pfx", record));
  EXPECT_TRUE(copies[1].range.empty()) << "no range: the handler's defaults";
  // A failed copy gives false and a log line instead of an error, which lets the caller carry on
  // with the ordinary install.
  copy_result = false;
  EXPECT_FALSE(installer->_try_apply_full_prefix_overlay("pfx", record));
  EXPECT_TRUE(host.logged("[PREFIX_ARCHIVE] Накат pfx_image не выполнен, продолжаю обычную установку"));
}

TEST_F(InstallerOverlay, NothingToLayOver) {
  auto installer = make_installer(s);
  const Json record = *installer->_get_component_config("pfx");
  // An empty image is treated like an absent one, as the log text below confirms.
  dir.write("Kelmora/Prefix/pfx_full.tar.gz", "");
  EXPECT_FALSE(installer->_try_apply_full_prefix_overlay("pfx", record));
  EXPECT_TRUE(
      host.logged("[PREFIX_ARCHIVE] pfx_image: локальный архив отсутствует, продолжаю обычную установку"));

  Json no_image = record;
  no_image.erase("full_prefix_archive_id");
  EXPECT_FALSE(installer->_try_apply_full_prefix_overlay("pfx", no_image));
  EXPECT_TRUE(host.logged("[PREFIX_ARCHIVE] Для pfx не задан full_prefix_archive_id"));

  // A usable image is in place from here on, so the next refusals must come from the component's
  // category and from the option.
  dir.write("Kelmora/Prefix/pfx_full.tar.gz", "image");
  EXPECT_FALSE(installer->_try_apply_full_prefix_overlay("app", *installer->_get_component_config("app")))
      << "not a prefix";
  host.full_prefix = false;
  EXPECT_FALSE(installer->_try_apply_full_prefix_overlay("pfx", record)) << "option off";
  EXPECT_TRUE(copies.empty());

  host.full_prefix = true;
  // This installer has no handlers at all, so the overlay finds nobody to do the copying even
  // though the option, the image and the record are in order.
  ComponentInstaller without_handler({}, nullptr, nullptr, nullptr, nullptr, seams());
  EXPECT_FALSE(without_handler._try_apply_full_prefix_overlay("pfx", record));
  EXPECT_TRUE(host.logged("[PREFIX_ARCHIVE] Не найден обработчик _copy_from_archive_fast"));
}

// A prefix image covers every member below the prefix, also when the prefix
// depends on a Wine build and the chain's root is that build; with the
// shipped catalog every winetricks verb and the application below
// tovrix_wineprefix map to it, the Wine build and the tools do not.
TEST_F(InstallerOverlay, DescendantMapPointsMembersAtTheirPrefix) {
  auto installer = make_installer(s);
  auto map = installer->_build_full_prefix_descendant_map({"w9", "pfx", "app", "sc", "sys"});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"app", "pfx"}, {"sc", "pfx"}}));
  // app and sc do depend on a prefix, but it is not among the given members, and the map does not
  // look beyond them.
  EXPECT_TRUE(installer->_build_full_prefix_descendant_map({"w9", "app", "sc"}).empty()) << "no prefix in the chain";

  std::ifstream in(test::test_source_dir() / "resources/Code/catalog/bundle.dat");
  build_catalog_tables(Json::parse(in), std::nullopt);
  // Made after the tables were rebuilt, so that its dependency graph describes the shipped
  // catalog.
  auto shipped = make_installer(s);
  // The callback reports everything as not installed, so the chain takes in all the ancestors of
  // the two requested ids.
  const auto chains = shipped->dependency_graph->get_install_chains({"tovrix_shortcut", "wt_corefonts"},
                                                                   [](const std::string&) { return false; });
  ASSERT_EQ(chains.size(), 1u);
  map = shipped->_build_full_prefix_descendant_map(chains[0].all);
  const std::map<std::string, std::string> covered = {
      {"wt_corefonts", "tovrix_wineprefix"}, {"wt_vcrun2019", "tovrix_wineprefix"},
      {"wt_dotnet48", "tovrix_wineprefix"},  {"tovrix", "tovrix_wineprefix"},
      {"tovrix_shortcut", "tovrix_wineprefix"}};
  EXPECT_EQ(map, covered);
}

}  // namespace
}  // namespace qvt
