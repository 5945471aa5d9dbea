/*
 * Checks how a component's status is chosen from two sources: a transient tag set through the
 * manager and the installed test passed in as a callback. Tags such as installing or error win
 * over the test, while ok and none give the decision back to it. A tag is kept under the
 * component's id and also under its name, so records that share a name influence each other. Each
 * update sends a message with the id, but clearing all states sends none. The fixture builds the
 * catalog before a manager is used.
 */
#include "managers/component_status_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config/catalog.h"

namespace qvt {
namespace {

class StatusManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two records share the name "Wine"; "solo" has no name.
    build_catalog_tables(Json::parse(R"({"components": [
      {"id": "wine_a", "name": "Wine"}, {"id": "wine_b", "name": "Wine"},
      {"id": "prefix", "name": "Префикс"}, {"id": "solo"}
    ], "archives": []})"), std::nullopt);
  }
  // The installed test looks here at each call, so a test can change the set without making a new
  // manager.
  std::set<std::string> installed{"prefix"};
  // Filled without a lock, so it suits only tests that update from a single thread.
  std::vector<std::string> messages;
  // Both callbacks hold a pointer to the fixture, so the manager must not be used after the test
  // object is gone.
  ComponentStatusManager make() {
    return ComponentStatusManager([this](const std::string& m) { messages.push_back(m); },
                                  [this](const std::string& id) { return installed.count(id) > 0; });
  }
};

TEST_F(StatusManagerTest, TransientStatusesOutrankTheInstalledTest) {
  auto manager = make();
  // A null id means that nothing is set and the status is only read.
  struct Step { const char* id; ComponentTag tag; const char* show_id; const char* show_name; ComponentStatus expected; };
  // The steps share one manager, so each starts from the tags left by those before it and their
  // order matters. For example, the pending set through wine_b replaces the error that wine_a had
  // put under the shared name.
  const Step steps[] = {
      {nullptr, ComponentTag::none, "prefix", "Префикс", {"[OK]", ComponentTag::ok}},
      {nullptr, ComponentTag::none, "solo", "", {"[---]", ComponentTag::missing}},
      {"prefix", ComponentTag::installing, "prefix", "Префикс", {"[Установка]", ComponentTag::installing}},
      {"prefix", ComponentTag::ok, "prefix", "Префикс", {"[OK]", ComponentTag::ok}},
      {"solo", ComponentTag::ok, "solo", "", {"[---]", ComponentTag::missing}},  // a claimed ok does not beat the test
      {"wine_a", ComponentTag::error, "wine_b", "Wine", {"[Ошибка]", ComponentTag::error}},  // shared by name
      {"wine_b", ComponentTag::pending, "wine_b", "Wine", {"[Ожидание]", ComponentTag::pending}},
      {"prefix", ComponentTag::error, "prefix", "Префикс", {"[Ошибка]", ComponentTag::error}},
      {"prefix", ComponentTag::none, "prefix", "Префикс", {"[OK]", ComponentTag::ok}},  // none clears
      {"prefix", ComponentTag::pending_reboot, "prefix", "Префикс", {"[Перезагрузка]", ComponentTag::pending_reboot}},
  };
  for (const auto& s : steps) {
    if (s.id) manager.update_component_status(s.id, s.tag);
    EXPECT_EQ(manager.get_component_status(s.show_id, s.show_name), s.expected)
        << (s.id ? s.id : "-") << " " << s.tag;
  }
  // Ten steps, of which two have no id and set nothing, leave eight messages. Setting none, which
  // clears a tag, sends one as well.
  EXPECT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages.front(), "UPDATE_COMPONENT:prefix");
}

// Each tag's word in the window and its row tag in the Tk tree.
TEST_F(StatusManagerTest, EachTagShowsItsWord) {
  auto manager = make();
  // The prefix is in the installed set, which is why both ok and none end as "[OK] ok" here.
  const std::pair<ComponentTag, const char*> words[] = {
      {ComponentTag::pending, "[Ожидание] pending"},          {ComponentTag::installing, "[Установка] installing"},
      {ComponentTag::extracting, "[Распаковка] extracting"},  {ComponentTag::removing, "[Удаление] removing"},
      {ComponentTag::reinstalling, "[Переустановка] reinstalling"},
      {ComponentTag::pending_reboot, "[Перезагрузка] pending_reboot"},
      {ComponentTag::error, "[Ошибка] error"},                {ComponentTag::ok, "[OK] ok"},
      {ComponentTag::none, "[OK] ok"},
  };
  for (const auto& [tag, word] : words) {
    manager.update_component_status("prefix", tag);
    // With an empty name the lookup goes by id alone.
    const ComponentStatus shown = manager.get_component_status("prefix", "");
    EXPECT_EQ(shown.text + " " + component_tag_name(shown.tag), word) << tag;
  }
  // With nothing installed, the test itself now answers no, so the status turns to missing.
  installed.clear();
  manager.update_component_status("prefix", ComponentTag::missing);
  EXPECT_EQ(manager.get_component_status("prefix", "").text, "[---]");
  EXPECT_EQ(component_tag_name(ComponentTag::missing), std::string("missing"));
}

TEST_F(StatusManagerTest, PrecedenceFollowsTheTable) {
  auto manager = make();
  manager.update_component_status("wine_a", ComponentTag::error);    // keys wine_a and Wine
  manager.update_component_status("wine_b", ComponentTag::pending);  // moves Wine to pending
  // wine_a keeps error through its id, pending through the name wins.
  EXPECT_EQ(manager.get_component_status("wine_a", "Wine").tag, ComponentTag::pending);
  EXPECT_EQ(manager.get_component_status("wine_a", "").tag, ComponentTag::error);
}

// The handlers' view: tags set through the sink, read back by id without the
// installed test.
TEST_F(StatusManagerTest, SinkReadsTransientTagsWithoutTheInstalledTest) {
  // Counts the calls of the installed test, which here says yes to any id, so a call made by
  // mistake would show.
  int installed_tests = 0;
  ComponentStatusManager manager([this](const std::string& m) { messages.push_back(m); },
                                 [&](const std::string&) { return ++installed_tests, true; });
  ComponentStatusSink& sink = manager;
  EXPECT_EQ(sink.transient_tag("prefix"), ComponentTag::none);
  sink.set("wine_a", ComponentTag::error);
  sink.set("wine_b", ComponentTag::pending);                     // the shared name moves to pending
  EXPECT_EQ(sink.transient_tag("wine_a"), ComponentTag::error);  // the id alone counts
  EXPECT_EQ(sink.transient_tag("wine_b"), ComponentTag::pending);
  // An ok is not kept as a transient tag: it removes the error, so none is read back, although the
  // installed test would say yes.
  sink.set("wine_a", ComponentTag::ok);
  EXPECT_EQ(sink.transient_tag("wine_a"), ComponentTag::none);
  EXPECT_EQ(installed_tests, 0);
  // One message for each of the three sets; reading a tag sends nothing.
  EXPECT_EQ(messages, (std::vector<std::string>{"UPDATE_COMPONENT:wine_a", "UPDATE_COMPONENT:wine_b",
                                                "UPDATE_COMPONENT:wine_a"}));
}

TEST_F(StatusManagerTest, ClearingReturnsToTheInstalledTest) {
  auto manager = make();
  manager.update_component_status("prefix", ComponentTag::removing);
  manager.update_component_status("solo", ComponentTag::error);
  // The two updates above have already sent their messages, so only growth beyond this count would
  // come from the clear.
  size_t before = messages.size();
  manager.clear_all_states();
  EXPECT_EQ(messages.size(), before);  // no callback on clear
  auto all = manager.get_all_components_status();
  ASSERT_EQ(all.size(), 4u);
  // The list follows the order of the catalog, where the prefix is the third record.
  EXPECT_EQ(all[2].first, "prefix");
  EXPECT_EQ(all[2].second.tag, ComponentTag::ok);
  // With the error on solo gone, these are the catalog records that are not in the installed set.
  EXPECT_EQ(manager.get_missing_components(), (std::vector<std::string>{"wine_a", "wine_b", "solo"}));
  EXPECT_TRUE(manager.error_components().empty());
}

TEST_F(StatusManagerTest, InstancesAreTestedByTheInstaller) {
  // Says yes to one instance id, which is neither in the catalog nor in the fixture's installed
  // set.
  struct Installer : InstanceStatusSource {
    bool check_component_status(const std::string& id) override { return id == "prefix__wine_app_x"; }
  } installer;
  auto manager = make();
  // The answer is yes only when the installer is passed in. Without it the same id is not found
  // installed, and get_component_status, which gets no installer here, reports it as missing.
  EXPECT_TRUE(manager.check_component_status("prefix__wine_app_x", &installer));
  EXPECT_FALSE(manager.check_component_status("prefix__wine_app_x"));
  EXPECT_EQ(manager.get_component_status("prefix__wine_app_x", "").tag, ComponentTag::missing);
}

// Adds nothing to the fixture but gives the threaded test a suite name of its own, which a test
// filter can select.
class StatusManagerThreads : public StatusManagerTest {};

TEST_F(StatusManagerThreads, WorkerWritesWhileUiThreadReads) {
  // The callback runs in the worker thread, so it counts in an atomic instead of filling the
  // fixture's unguarded list.
  std::atomic<int> calls{0};
  ComponentStatusManager manager([&](const std::string&) { ++calls; },
                                 [](const std::string&) { return false; });
  std::thread worker([&] {
    for (int i = 0; i < 500; ++i)
      manager.update_component_status("wine_a", i % 2 ? ComponentTag::installing : ComponentTag::pending);
  });
  for (int i = 0; i < 500; ++i) {
    // The worker writes only to wine_a; the reader sees those tags through the shared name.
    auto tag = manager.get_component_status("wine_b", "Wine").tag;
    // Missing is allowed because the first reads can come before the worker's first write.
    EXPECT_TRUE(tag == ComponentTag::installing || tag == ComponentTag::pending || tag == ComponentTag::missing) << tag;
  }
  worker.join();
  // Only after the join are all updates done, so the count is exact: one callback for each, even
  // though the tags only alternate between two values.
  EXPECT_EQ(calls.load(), 500);
}

}  // namespace
}  // namespace qvt
