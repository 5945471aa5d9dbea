/*
 * Checks how the dependency graph turns selected component ids into ordered chains for installing,
 * uninstalling and reinstalling. A graph is built from a catalog, which fails on a cycle, and is
 * then queried with a function that tells what is installed. Most tests share one small catalog,
 * so a change to it shifts expected orders in several places. The others use catalogs of their own
 * for cycles and overlapping chains, and the last one queries a single graph from several threads.
 */
#include "utils/components/dependency_graph.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qvt {
namespace {

// A heading row, a diamond a -> {b, d} -> e, a disabled record x, a record y
// depending on x and on an absent id, and a component z of its own.
Json small_catalog() {
  // The sort_order values make d (1) come before b (5) in chains, although b is listed first both
  // here and in e's dependencies.
  return Json::parse(R"({
    "hdr": {"name": "Раздел", "section_header": true, "sort_order": 0},
    "a":   {"name": "A"},
    "b":   {"name": "B", "dependencies": ["a"], "sort_order": 5},
    "d":   {"name": "D", "dependencies": ["a"], "sort_order": 1},
    "e":   {"name": "E", "dependencies": ["b", "d"]},
    "x":   {"name": "X", "enabled": false},
    "y":   {"name": "Y", "dependencies": ["x", "ghost"]},
    "z":   {"name": "Z", "dependencies": ["hdr"]}
  })");
}

using Ids = std::vector<std::string>;

// The installed set is the whole state of the system for one case; a selected id need not be in
// it.
struct ChainCase {
  const char* what;
  enum { install, uninstall, reinstall } op;
  Ids ids;
  std::set<std::string> installed;
  std::vector<std::pair<std::string, Ids>> expected;  // (root, all) per chain, in order
};

TEST(DependencyGraph, ChainsTable) {
  DependencyGraph graph(small_catalog());
  // For e with nothing installed, the members run by level and then sort_order: a, then d and b,
  // then e. An installed b drops out, yet a behind it is still found. A root stays the chain's
  // name even when it is not a member. Reinstalling b adds the missing ancestor a and the
  // installed descendant e, but not its sibling d.
  const ChainCase cases[] = {
      {"install leaf, nothing installed", ChainCase::install, {"e"}, {}, {{"a", {"a", "d", "b", "e"}}}},
      {"install walks through installed ancestors", ChainCase::install, {"e"}, {"b"}, {{"a", {"a", "d", "e"}}}},
      {"install skips installed root", ChainCase::install, {"e"}, {"a"}, {{"a", {"d", "b", "e"}}}},
      {"header, instance and separate roots", ChainCase::install, {"p1__wine_app_t", "y", "z", "e"}, {},
       {{"hdr", {"z"}}, {"a", {"a", "d", "b", "e"}}, {"y", {"y"}}, {"p1__wine_app_t", {"p1__wine_app_t"}}}},
      {"selected header is dropped from members", ChainCase::install, {"hdr"}, {}, {{"hdr", {}}}},
      {"uninstall takes installed descendants, reversed", ChainCase::uninstall, {"a"}, {"a", "b", "d", "e"},
       {{"a", {"e", "b", "d", "a"}}}},
      {"uninstall does not walk through a missing child", ChainCase::uninstall, {"a"}, {"a", "d", "e"},
       {{"a", {"e", "d", "a"}}}},
      {"uninstall never takes ancestors", ChainCase::uninstall, {"b"}, {"a", "b"}, {{"a", {"b"}}}},
      {"reinstall takes both, install order", ChainCase::reinstall, {"b"}, {"b", "d", "e"},
       {{"a", {"a", "b", "e"}}}},
  };
  for (const auto& c : cases) {
    StatusChecker installed = [&](const std::string& id) { return c.installed.count(id) > 0; };
    std::vector<DependencyChain> chains;
    switch (c.op) {
      case ChainCase::install: chains = graph.get_install_chains(c.ids, installed); break;
      case ChainCase::uninstall: chains = graph.get_uninstall_chains(c.ids, installed); break;
      case ChainCase::reinstall: chains = graph.get_reinstall_chains(c.ids, installed); break;
    }
    std::vector<std::pair<std::string, Ids>> got;
    // Only the root and the member order are compared here; the selected and parents fields have
    // their own test below.
    for (const auto& chain : chains) got.emplace_back(chain.root, chain.all);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(DependencyGraph, NodesLevelsAndRoots) {
  DependencyGraph graph(small_catalog());
  EXPECT_FALSE(graph.has_node("x"));  // disabled
  EXPECT_EQ(graph.node("y")->parents, Ids{});  // disabled and absent dependencies dropped
  EXPECT_EQ(graph.node("a")->children, (Ids{"b", "d"}));
  // Here a is at level 0, b and d at 1, and e at 2.
  EXPECT_EQ(graph.node("e")->level, 2);
  EXPECT_EQ(graph.get_root_parent("e"), "a");  // along the first dependency
  EXPECT_EQ(graph.get_root_parent("unknown"), "unknown");
  EXPECT_EQ(graph.get_all_parents("e"), (Ids{"a", "b", "d"}));
  EXPECT_TRUE(graph._is_section_header("hdr"));
  EXPECT_FALSE(graph._is_section_header("a"));
}

TEST(DependencyGraph, SelectedKeepsCallerOrderWithinOneRoot) {
  DependencyGraph graph(small_catalog());
  auto chains = graph.get_install_chains({"e", "b"}, {});
  ASSERT_EQ(chains.size(), 1u);
  // The selection keeps the order the caller gave, unlike the chain's members. Below, b is among
  // the parents although it was also selected, because e depends on it.
  EXPECT_EQ(chains[0].selected, (Ids{"e", "b"}));
  EXPECT_EQ(chains[0].parents, (std::set<std::string>{"a", "b", "d"}));
}

TEST(DependencyGraph, ConfirmationOrders) {
  DependencyGraph graph(small_catalog());
  // Both selections are merged into one order by level: z, one below the header, stands after b
  // and before e, and the header itself is left out.
  EXPECT_EQ(graph.get_install_order({"e", "z"}), (Ids{"a", "d", "b", "z", "e"}));
  EXPECT_EQ(graph.get_uninstall_order({"a"}), (Ids{"e", "b", "d", "a"}));
}

// The constructor itself must throw. The message repeats the first id at the end to close the
// cycle, so a component depending on itself reads s, s.
TEST(DependencyGraph, CyclesFailConstructionNamingTheCycle) {
  struct Case { const char* catalog; const char* message; };
  const Case cases[] = {
      {R"({"p": {"dependencies": ["q"]}, "q": {"dependencies": ["p"]}})", "Циклические зависимости: [['p', 'q', 'p']]"},
      {R"({"s": {"dependencies": ["s"]}})", "Циклические зависимости: [['s', 's']]"},
  };
  for (const auto& c : cases) {
    try {
      DependencyGraph graph(Json::parse(c.catalog));
      ADD_FAILURE() << "no failure for " << c.catalog;
    } catch (const DependencyCycleError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(DependencyGraph, OverlappingChainsAreReported) {
  // The root follows the first dependency, so p belongs to wine_9 and q to other. Since q needs
  // wine_9 as well, both chains contain it.
  DependencyGraph graph(Json::parse(R"({"wine_9": {}, "p": {"dependencies": ["wine_9"]},
                                        "other": {}, "q": {"dependencies": ["other", "wine_9"]}})"));
  auto chains = graph.get_install_chains({"p", "q"}, {});
  ASSERT_EQ(chains.size(), 2u);
  auto [valid, errors] = graph.validate_chains_independence(chains);
  EXPECT_FALSE(valid);
  // Chains are numbered from 0 in the message: chain 1 is the second, compared with those before
  // it.
  EXPECT_EQ(errors, Ids{"Цепочка 1 пересекается с предыдущими: {'wine_9'}"});
  EXPECT_TRUE(graph.validate_chains_independence({chains[0]}).first);
}

// Four threads ask one graph for the roots of e and b in turn, starting with no earlier lookup, so
// first and repeated lookups can overlap. They hold the graph by reference and must be joined
// before it goes out of scope.
TEST(DependencyGraphThreads, RootCacheSharedAcrossThreads) {
  DependencyGraph graph(small_catalog());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(graph.get_root_parent(i % 2 ? "e" : "b"), "a");
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qvt
