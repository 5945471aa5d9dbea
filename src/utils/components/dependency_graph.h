// The dependency graph of the catalog's components and the chains of an
// install, uninstall or reinstall.
//
// Built once from the components table; only the root cache changes later.
// Whether a member is installed is never looked up here: callers pass a
// status checker (true = installed).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

using StatusChecker = std::function<bool(const std::string& component_id)>;

// Construction over a catalog with a dependency cycle.
class DependencyCycleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ComponentNode {
  std::string id;
  const Json* config = nullptr;       // the record, owned by the graph's copy of the table
  std::vector<std::string> parents;   // direct dependencies that are nodes, in record order
  std::vector<std::string> children;  // nodes listing this one, in linking order
  int level = 0;
};

struct DependencyChain {
  std::string root;
  std::vector<std::string> selected;  // caller's ids with this root, caller's order
  std::set<std::string> parents;      // ancestors taken in
  std::set<std::string> children;     // descendants taken in
  std::vector<std::string> all;       // members in running order, section headers dropped
};

class DependencyGraph {
 public:
  // `components`: id -> record, in catalog order. Records with `enabled`
  // exactly false are no nodes. Throws DependencyCycleError on a cycle.
  explicit DependencyGraph(const Json& components);

  DependencyGraph(const DependencyGraph&) = delete;
  DependencyGraph& operator=(const DependencyGraph&) = delete;

  bool has_node(const std::string& id) const { return nodes_.count(id) != 0; }
  const ComponentNode* node(const std::string& id) const;
  const std::vector<std::string>& node_ids() const { return order_; }

  std::string get_root_parent(const std::string& id) const;
  // Ancestors, each after its own ancestors (root first).
  std::vector<std::string> get_all_parents(const std::string& id, bool only_uninstalled = false,
                                           const StatusChecker& status_checker = {}) const;
  std::set<std::string> get_all_children(const std::string& id, bool only_installed = false,
                                         const StatusChecker& status_checker = {}) const;

  std::vector<DependencyChain> get_chains_for_components(const std::vector<std::string>& ids,
                                                         bool include_uninstalled_parents = false,
                                                         bool include_children = false,
                                                         bool only_installed_children = false,
                                                         const StatusChecker& status_checker = {}) const;
  std::vector<DependencyChain> get_install_chains(const std::vector<std::string>& ids,
                                                  const StatusChecker& status_checker) const;
  std::vector<DependencyChain> get_uninstall_chains(const std::vector<std::string>& ids,
                                                    const StatusChecker& status_checker) const;
  std::vector<DependencyChain> get_reinstall_chains(const std::vector<std::string>& ids,
                                                    const StatusChecker& status_checker) const;

  // For the confirmation view: ids with all ancestors ascending, or with all
  // descendants descending, by (level, sort_order); section headers dropped.
  std::vector<std::string> get_install_order(const std::vector<std::string>& ids) const;
  std::vector<std::string> get_uninstall_order(const std::vector<std::string>& ids) const;

  // (valid, errors): every chain that shares members with an earlier one.
  std::pair<bool, std::vector<std::string>> validate_chains_independence(
      const std::vector<DependencyChain>& chains) const;

  bool _is_section_header(const std::string& id) const;

 private:
  struct SortKey {
    long long level;
    long long sort_order;
    std::string id;
    auto operator<=>(const SortKey&) const = default;
  };
  SortKey sort_key(const std::string& id) const;
  void sort_members(std::vector<std::string>& ids) const;
  void compute_levels();
  void check_cycles() const;

  Json components_;  // the graph's own copy; node configs point into it
  std::vector<std::string> order_;
  std::unordered_map<std::string, ComponentNode> nodes_;
  mutable std::mutex root_cache_mutex_;
  mutable std::unordered_map<std::string, std::string> root_cache_;
};

// Writes ids the way the catalog's error texts quote them: ['a', 'b'] / {'a', 'b'}.
std::string quote_id_list(const std::vector<std::string>& ids, char open = '[', char close = ']');

}  // namespace qvt
