/*
 * Turns the enabled catalog records into a graph and works out which components belong to an
 * install, removal or reinstall, and in what order. The constructor creates the nodes, links them,
 * computes levels and then rejects cycles, so the queries can rely on an acyclic graph. For
 * chains, get_root_parent groups the selection, get_all_parents and get_all_children widen each
 * group, and sort_key puts the members in order. After construction these queries write only to
 * the root cache, which has its own mutex.
 */
#include "utils/components/dependency_graph.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "core/config/catalog.h"
#include "core/log/print.h"

namespace qvt {

// With braces and the ids a and b this gives {'a', 'b'}; an empty list gives just the two
// brackets.
std::string quote_id_list(const std::vector<std::string>& ids, char open, char close) {
  std::string out(1, open);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "'" + ids[i] + "'";
  }
  return out + close;
}

DependencyGraph::DependencyGraph(const Json& components)
    : components_(components.is_object() ? components : Json::object()) {
  // Nodes point into components_, the graph's own table, and not into the argument, so the table
  // must not change once this loop has run.
  for (auto it = components_.begin(); it != components_.end(); ++it) {
    // A disabled record gets no node, so a dependency on it is later reported as nonexistent and
    // dropped.
    if (!ComponentRecord(it.value()).enabled()) continue;
    ComponentNode node;
    node.id = it.key();
    node.config = &it.value();
    order_.push_back(node.id);
    nodes_.emplace(node.id, std::move(node));
  }
  // Linking needs a second pass because a record may depend on one that comes later in the table.
  for (const auto& id : order_) {
    auto& node = nodes_.at(id);
    for (const auto& parent_id : ComponentRecord(*node.config).dependencies()) {
      auto parent = nodes_.find(parent_id);
      if (parent == nodes_.end()) {
        log_warning("Компонент " + id + " имеет несуществующую зависимость: " + parent_id);
        continue;
      }
      node.parents.push_back(parent_id);
      auto& siblings = parent->second.children;
      // A dependency listed twice stays twice in parents, but the child is entered only once here.
      if (std::find(siblings.begin(), siblings.end(), id) == siblings.end()) siblings.push_back(id);
    }
  }
  compute_levels();
  check_cycles();
}

// The pointer leads into the graph, so the caller must keep the graph alive while using it.
const ComponentNode* DependencyGraph::node(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

void DependencyGraph::compute_levels() {
  // Depth-first over parents, each node once; a node met again while its level
  // is still being worked out answers what it has so far, so a cycle ends too.
  std::unordered_set<std::string> done;
  std::function<int(const std::string&)> level_of = [&](const std::string& id) -> int {
    auto& node = nodes_.at(id);
    if (!done.insert(id).second) return node.level;
    int level = 0;
    // The level is the longest way up to a component without parents. If B needs A, and C needs
    // both A and B, then A is 0, B is 1 and C is max(0 + 1, 1 + 1) = 2.
    for (const auto& parent : node.parents) level = std::max(level, level_of(parent) + 1);
    node.level = level;
    return level;
  };
  for (const auto& id : order_) level_of(id);
}

void DependencyGraph::check_cycles() const {
  std::vector<std::vector<std::string>> cycles;
  std::unordered_set<std::string> explored;
  std::vector<std::string> path;
  std::unordered_set<std::string> on_path;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    // This test must come before the one on explored: a node on the current path is explored as
    // well, so the other order would hide each cycle. If a needs b and b needs a, the path is a, b
    // when a comes up again, and the cycle is recorded as a, b, a.
    if (on_path.count(id)) {
      auto start = std::find(path.begin(), path.end(), id);
      std::vector<std::string> cycle(start, path.end());
      cycle.push_back(id);
      cycles.push_back(std::move(cycle));
      return;
    }
    if (explored.count(id)) return;
    explored.insert(id);
    path.push_back(id);
    on_path.insert(id);
    for (const auto& parent : nodes_.at(id).parents) visit(parent);
    // Taking the node off the path lets a second branch reach it later without being taken for a
    // cycle, as when two components share a parent.
    on_path.erase(id);
    path.pop_back();
  };
  for (const auto& id : order_)
    if (!explored.count(id)) visit(id);
  if (cycles.empty()) return;

  std::string text = "[";
  for (size_t i = 0; i < cycles.size(); ++i) {
    if (i) text += ", ";
    text += quote_id_list(cycles[i]);
  }
  text += "]";
  log_error("Обнаружены циклические зависимости: " + text);
  throw DependencyCycleError("Циклические зависимости: " + text);
}

// With several dependencies only the first listed one decides the root. An id without a node is
// its own root.
std::string DependencyGraph::get_root_parent(const std::string& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return id;
  {
    std::lock_guard lock(root_cache_mutex_);
    auto cached = root_cache_.find(id);
    if (cached != root_cache_.end()) return cached->second;
  }
  // Follow first dependencies; the graph is acyclic, so this ends.
  const ComponentNode* current = &it->second;
  while (!current->parents.empty()) current = &nodes_.at(current->parents.front());
  // The lock is not held during the walk, so two threads may work out the same root. Both store
  // the same value, because parents do not change after construction.
  std::lock_guard lock(root_cache_mutex_);
  root_cache_[id] = current->id;
  return current->id;
}

std::vector<std::string> DependencyGraph::get_all_parents(const std::string& id, bool only_uninstalled,
                                                          const StatusChecker& status_checker) const {
  std::vector<std::string> result;
  if (!has_node(id)) return result;
  const bool filter = only_uninstalled && status_checker;
  std::unordered_set<std::string> visited;
  std::function<void(const std::string&)> walk = [&](const std::string& node_id) {
    for (const auto& parent : nodes_.at(node_id).parents) {
      if (!visited.insert(parent).second) continue;
      // Walking up before adding the parent puts the farthest ancestors first: if C needs B and B
      // needs A, the result for C is A, B.
      walk(parent);
      // An installed parent is passed through, not taken.
      if (filter && status_checker(parent)) continue;
      if (std::find(result.begin(), result.end(), parent) == result.end()) result.push_back(parent);
    }
  };
  walk(id);
  return result;
}

// Without a status checker, only_installed has no effect. With one, if C needs B, B needs A and B
// is not installed, then C is left out for A even when installed, unless another branch leads to
// it.
std::set<std::string> DependencyGraph::get_all_children(const std::string& id, bool only_installed,
                                                        const StatusChecker& status_checker) const {
  std::set<std::string> result;
  if (!has_node(id)) return result;
  const bool filter = only_installed && status_checker;
  std::unordered_set<std::string> visited;
  std::function<void(const std::string&)> walk = [&](const std::string& node_id) {
    for (const auto& child : nodes_.at(node_id).children) {
      if (!visited.insert(child).second) continue;
      // A child that is not installed is neither taken nor walked through.
      if (filter && !status_checker(child)) continue;
      result.insert(child);
      walk(child);
    }
  };
  walk(id);
  return result;
}

// A component's level is at least one above each parent's, so sorting by it puts parents first;
// sort_order only arranges components of the same level. An id without a node gets 999 for both,
// which places it after the ordinary ones.
DependencyGraph::SortKey DependencyGraph::sort_key(const std::string& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return {999, 999, id};
  return {it->second.level, ComponentRecord(*it->second.config).sort_order(), id};
}

// The id ends the key, so two different ids never tie and the plain sort gives one fixed order.
void DependencyGraph::sort_members(std::vector<std::string>& ids) const {
  std::sort(ids.begin(), ids.end(),
            [this](const std::string& a, const std::string& b) { return sort_key(a) < sort_key(b); });
}

bool DependencyGraph::_is_section_header(const std::string& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  return ComponentRecord(*it->second.config).section_header();
}

std::vector<DependencyChain> DependencyGraph::get_chains_for_components(
    const std::vector<std::string>& ids, bool include_uninstalled_parents, bool include_children,
    bool only_installed_children, const StatusChecker& status_checker) const {
  std::vector<std::string> roots;
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& id : ids) {
    // Each selected id joins the group of its root, and roots are noted in order of first
    // appearance.
    std::string root = get_root_parent(id);
    if (!groups.count(root)) roots.push_back(root);
    groups[root].push_back(id);
  }

  std::vector<DependencyChain> chains;
  for (const auto& root : roots) {
    DependencyChain chain;
    chain.root = root;
    chain.selected = groups[root];
    for (const auto& id : chain.selected) {
      if (include_uninstalled_parents)
        for (auto& p : get_all_parents(id, true, status_checker)) chain.parents.insert(p);
      if (include_children)
        for (auto& c : get_all_children(id, only_installed_children, status_checker)) chain.children.insert(c);
    }
    std::set<std::string> members(chain.parents.begin(), chain.parents.end());
    members.insert(chain.selected.begin(), chain.selected.end());
    members.insert(chain.children.begin(), chain.children.end());
    // Section headers are kept out of the ordered list only; they can still appear in the chain's
    // parents, selected or children. The set also drops ids that were selected twice or reached by
    // several ways.
    for (const auto& m : members)
      if (!_is_section_header(m)) chain.all.push_back(m);
    sort_members(chain.all);
    chains.push_back(std::move(chain));
  }
  std::stable_sort(chains.begin(), chains.end(), [this](const DependencyChain& a, const DependencyChain& b) {
    return sort_key(a.root) < sort_key(b.root);
  });
  return chains;
}

std::vector<DependencyChain> DependencyGraph::get_install_chains(const std::vector<std::string>& ids,
                                                                 const StatusChecker& status_checker) const {
  return get_chains_for_components(ids, true, false, false, status_checker);
}

std::vector<DependencyChain> DependencyGraph::get_uninstall_chains(const std::vector<std::string>& ids,
                                                                   const StatusChecker& status_checker) const {
  auto chains = get_chains_for_components(ids, false, true, true, status_checker);
  // Reversing puts children before the parents they need. Only the members are turned round; the
  // chains themselves stay sorted by root.
  for (auto& chain : chains) std::reverse(chain.all.begin(), chain.all.end());
  return chains;
}

// Joins the parents not yet installed, the selection and its installed children, listed with
// parents first as for an install.
std::vector<DependencyChain> DependencyGraph::get_reinstall_chains(const std::vector<std::string>& ids,
                                                                   const StatusChecker& status_checker) const {
  return get_chains_for_components(ids, true, true, true, status_checker);
}

// Unlike the install chains, this asks no status checker, so parents that are already installed
// are listed too. The result is one flat list across all roots.
std::vector<std::string> DependencyGraph::get_install_order(const std::vector<std::string>& ids) const {
  std::set<std::string> members(ids.begin(), ids.end());
  for (const auto& id : ids)
    for (auto& p : get_all_parents(id)) members.insert(p);
  std::vector<std::string> order;
  for (const auto& m : members)
    if (!_is_section_header(m)) order.push_back(m);
  // Ties on (level, sort_order) are settled by id, as in the chains.
  sort_members(order);
  return order;
}

// Children are taken whether installed or not. Ids without a node sort last and so come first once
// the list is reversed.
std::vector<std::string> DependencyGraph::get_uninstall_order(const std::vector<std::string>& ids) const {
  std::set<std::string> members(ids.begin(), ids.end());
  for (const auto& id : ids)
    for (auto& c : get_all_children(id)) members.insert(c);
  std::vector<std::string> order;
  for (const auto& m : members)
    if (!_is_section_header(m)) order.push_back(m);
  sort_members(order);
  std::reverse(order.begin(), order.end());
  return order;
}

std::pair<bool, std::vector<std::string>> DependencyGraph::validate_chains_independence(
    const std::vector<DependencyChain>& chains) const {
  // Chains can overlap because grouping follows only the first dependency. If C needs A and B,
  // selecting C and B gives the roots A and B, yet an uninstalled B is in both chains.
  std::set<std::string> seen;
  std::vector<std::string> errors;
  for (size_t idx = 0; idx < chains.size(); ++idx) {
    std::vector<std::string> shared;
    for (const auto& id : chains[idx].all)
      if (seen.count(id) && std::find(shared.begin(), shared.end(), id) == shared.end()) shared.push_back(id);
    if (!shared.empty()) {
      std::sort(shared.begin(), shared.end());
      errors.push_back("Цепочка " + std::to_string(idx) +
                       " пересекается с предыдущими: " + quote_id_list(shared, '{', '}'));
    }
    // Added only after the comparison, so a chain is not checked against itself. The first chain,
    // index 0, therefore never gets an error.
    seen.insert(chains[idx].all.begin(), chains[idx].all.end());
  }
  return {errors.empty(), errors};
}

}  // namespace qvt
