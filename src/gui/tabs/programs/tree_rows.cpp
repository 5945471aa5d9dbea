/*
 * Turns the catalog, the statuses and the instances into a flat list of rows in display order.
 * Components are first linked to one main parent each, then walked depth first from the roots,
 * with instances added below their Wine prefix. Templates follow as top-level rows, and the
 * archives come last, grouped by section. The builder appends to one shared list, so the order of
 * these steps is the order on screen.
 */
#include "gui/tabs/programs/tree_rows.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/text/strings.h"
#include "utils/kits/archive_catalog_paths.h"

namespace qvt {

namespace {

// The order given to an id the catalog has no record for, so it sorts after records with smaller
// values.
constexpr long long DEFAULT_SORT_ORDER = 999;

long long sort_order_of(const Json* record) {
  return record ? ComponentRecord(*record).sort_order() : DEFAULT_SORT_ORDER;
}

// The pointer points into `components` and is good only while that object lives unchanged.
const Json* record_of(const Json& components, const std::string& id) {
  auto it = components.find(id);
  return it == components.end() ? nullptr : &*it;
}

bool visible(const Json& record) {
  const ComponentRecord component(record);
  return component.enabled() && component.visible_in_gui();
}

// Stable sort of ids by their records' sort_order.
void sort_by_order(std::vector<std::string>& ids, const Json& components) {
  // Ids with equal orders keep the order they came in: a=20, b=10, c=20 gives b, a, c.
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    return sort_order_of(record_of(components, a)) < sort_order_of(record_of(components, b));
  });
}

// Serves one build: `children_` and `rendered_` fill up as it runs and are not reset. It holds
// references to the inputs and the row list, so both must outlive it.
class RowBuilder {
 public:
  RowBuilder(const WineTreeInputs& in, std::vector<WineTreeRow>& rows) : in_(in), rows_(rows) {
    // `emplace` keeps the first status when an id is listed twice.
    for (const auto& [id, status] : in.statuses) statuses_.emplace(id, status);
  }

  // Works in three passes: link each visible component to its main parent, render the forest from
  // the roots, then append the templates.
  void components() {
    const Json& all = *in_.components;
    std::vector<std::string> visible_ids;
    for (auto it = all.begin(); it != all.end(); ++it)
      if (visible(it.value())) visible_ids.push_back(it.key());
    std::set<std::string> shown(visible_ids.begin(), visible_ids.end());
    std::set<std::string> with_parent;
    for (const auto& id : visible_ids) {
      std::vector<std::string> deps = ComponentRecord(all[id]).dependencies();
      if (deps.empty()) continue;
      // Sorting decides which dependency is the main parent. With A at 50 and B at 10, B comes
      // first and the component goes under B, whatever order the catalog lists them in.
      sort_by_order(deps, all);
      // Only the first dependency is a candidate; a hidden one leaves the component a root.
      if (shown.count(deps.front())) {
        children_[deps.front()].push_back(id);
        with_parent.insert(id);
      }
    }
    std::vector<std::string> roots;
    for (const auto& id : visible_ids)
      if (!with_parent.count(id)) roots.push_back(id);
    sort_by_order(roots, all);
    for (const auto& id : roots) {
      // A section header that no visible component hangs under would be an empty heading, so it is
      // dropped.
      if (ComponentRecord(all[id]).section_header() && children_[id].empty()) continue;
      render(id, 0, "");
    }
    // `render` passes templates over, so they get their rows here, flat and after the whole
    // forest. Their path column carries the description, and their status is the fixed "missing"
    // one, without a lookup.
    std::vector<std::string> templates;
    for (const auto& id : visible_ids)
      if (ComponentRecord(all[id]).is_template()) templates.push_back(id);
    sort_by_order(templates, all);
    for (const auto& id : templates) {
      const ComponentRecord record(all[id]);
      WineTreeRow row = base_row(WineTreeRowKind::template_, id, "", 0, MARK_UNCHECKED);
      row.values[COL_COMPONENT] = record.name("Unknown");
      row.values[COL_STATUS] = component_tag_text(ComponentTag::missing);
      row.values[COL_PATH] = record.description();
      row.tag = component_tag_name(ComponentTag::missing);
      rows_.push_back(std::move(row));
    }
  }

  // Selects the archives to show, groups them by section name, orders the sections and emits each
  // section row followed by its archives.
  void archives() {
    if (!in_.archives || !in_.archives->is_array()) return;
    // Archive ids named by enabled components. Visibility is not asked for here, so a hidden but
    // enabled component still brings its archive into the list.
    std::set<std::string> referenced;
    for (auto it = in_.components->begin(); it != in_.components->end(); ++it) {
      const ComponentRecord component(it.value());
      if (!component.enabled()) continue;
      const std::string archive_id = component.archive_id();
      if (!archive_id.empty()) referenced.insert(archive_id);
    }
    std::vector<const Json*> shown;
    for (const auto& archive : *in_.archives) {
      const ArchiveRecord record(archive);
      const std::string id = record.id();
      if (id.empty() || !record.enabled() || !record.visible_in_gui()) continue;
      // Pointers into the catalog array are kept instead of copies; the array must not change
      // during the build.
      if (record.always_visible() || referenced.count(id)) shown.push_back(&archive);
    }
    std::stable_sort(shown.begin(), shown.end(), [](const Json* a, const Json* b) {
      return catalog_archive_entry_sort_key(*a) < catalog_archive_entry_sort_key(*b);
    });
    // One row per section name, placed at the smallest priority its archives name.
    std::map<std::string, long long> priority;
    // Filled in the sorted order of `shown`, so each section's archives need no further sort.
    std::map<std::string, std::vector<const Json*>> members;
    for (const Json* archive : shown) {
      const std::string name = archive_section_name(*archive);
      const long long p = ArchiveRecord(*archive).ui_section_sort_priority();
      auto [it, fresh] = priority.emplace(name, p);
      // A section whose archives give 30 and 10 ends up at 10.
      if (!fresh) it->second = std::min(it->second, p);
      members[name].push_back(archive);
    }
    // Pairs compare by priority first and by name on a tie: (10, B), (10, A), (5, C) gives C, A,
    // B.
    std::vector<std::pair<long long, std::string>> order;
    for (const auto& [name, p] : priority) order.emplace_back(p, name);
    std::sort(order.begin(), order.end());
    for (const auto& [p, name] : order) {
      const std::string section_id = archive_section_id(name);
      WineTreeRow section = base_row(WineTreeRowKind::archive_section, section_id, "", 0, MARK_NONE);
      section.values[COL_COMPONENT] = name;
      section.tag = SECTION_HEADER_TAG;
      section.open = true;
      rows_.push_back(std::move(section));
      for (const Json* archive : members[name]) {
        const ArchiveRecord record(*archive);
        const std::string id = record.id();
        // The row id carries the archive prefix, while the status callback below gets the bare
        // catalog id.
        const std::string cell = std::string(WINE_ARCHIVE_ROW_ID_PREFIX) + id;
        WineTreeRow row = base_row(WineTreeRowKind::archive, cell, section_id, 1, MARK_UNCHECKED);
        row.values[COL_COMPONENT] = record.display_name();
        const ArchiveStatusDisplay status =
            in_.archive_status ? in_.archive_status(id)
                               : ArchiveStatusDisplay{component_tag_text(ComponentTag::missing), ComponentTag::missing};
        row.values[COL_STATUS] = status.text;
        row.values[COL_PATH] = record.local_path();
        row.tag = component_tag_name(status.tag);
        rows_.push_back(std::move(row));
      }
    }
  }

 private:
  // Fills the fields that all row kinds share. The tick box flag follows from the mark, so the
  // mark shown and the flag cannot disagree; callers set texts and tag afterwards.
  WineTreeRow base_row(WineTreeRowKind kind, const std::string& cell, const std::string& parent, int depth,
                       const char* mark) {
    WineTreeRow row;
    row.kind = kind;
    row.cell_id = cell;
    row.parent = parent;
    row.depth = depth;
    row.values[COL_SELECTED] = mark;
    row.values[COL_COMPONENT_ID] = cell;
    row.has_checkbox = std::string(mark) != MARK_NONE;
    return row;
  }

  // Appends the component's own row before going into its children, which gives the
  // parent-before-child order the tree needs. `parent` must be the cell id of a row already in the
  // list, or empty for a root.
  void render(const std::string& id, int depth, const std::string& parent) {
    const Json& all = *in_.components;
    const ComponentRecord record(all[id]);
    if (record.is_template()) return;
    if (!rendered_.insert(id).second) return;  // a component is shown once
    const bool header = record.section_header();
    const bool package = record.category() == "package";
    const std::string name = wine_tree_depth_prefix(depth) + record.name("Unknown");
    WineTreeRow row;
    if (header) {
      row = base_row(WineTreeRowKind::section_header, id, parent, depth, MARK_NONE);
      row.values[COL_COMPONENT] = name;
      row.tag = SECTION_HEADER_TAG;
    } else {
      const bool selectable = record.gui_selectable();
      row = base_row(WineTreeRowKind::component, id, parent, depth, selectable ? MARK_UNCHECKED : MARK_NONE);
      row.values[COL_COMPONENT] = name;
      auto status = statuses_.find(id);
      ComponentStatus s = status == statuses_.end()
                              ? ComponentStatus{component_tag_text(ComponentTag::missing), ComponentTag::missing}
                              : status->second;
      // A package with the "missing" text shows a blank status cell; its tag is left as it was, so
      // only the wording goes.
      if (package && s.text == component_tag_text(ComponentTag::missing)) s.text.clear();
      row.values[COL_STATUS] = s.text;
      // A status without a tag is drawn with the "missing" tag but keeps its own text.
      row.tag = component_tag_name(s.tag == ComponentTag::none ? ComponentTag::missing : s.tag);
      const auto paths = record.check_paths();
      // The first check path stands for the component. Without one, a package shows a blank cell
      // and others show "N/A".
      row.values[COL_PATH] = !paths.empty() ? paths.front() : package ? "" : "N/A";
    }
    rows_.push_back(std::move(row));
    // A copy is sorted, so the stored child list keeps its catalog order.
    std::vector<std::string> kids = children_[id];
    sort_by_order(kids, all);
    for (const auto& child : kids) render(child, depth + 1, id);
    // Instances come after the prefix's child components, at the same depth as those.
    if (record.category() == "wine_environment" && in_.instances) instances(id, depth + 1);
  }

  // Instances with the same sort order stay in the order the callback returned them. An instance
  // without a name in its config is shown by its id, and that same name is passed to the status
  // callback.
  void instances(const std::string& prefix_id, int depth) {
    auto list = in_.instances(prefix_id);
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return ComponentRecord(a.second.config).sort_order() < ComponentRecord(b.second.config).sort_order();
    });
    for (const auto& [instance_id, instance] : list) {
      const std::string name = ComponentRecord(instance.config).name(instance_id);
      WineTreeRow row = base_row(WineTreeRowKind::instance, instance_id, prefix_id, depth, MARK_UNCHECKED);
      row.values[COL_COMPONENT] = wine_tree_depth_prefix(depth) + name;
      const ComponentStatus s = in_.instance_status
                                    ? in_.instance_status(instance_id, name)
                                    : ComponentStatus{component_tag_text(ComponentTag::missing), ComponentTag::missing};
      row.values[COL_STATUS] = s.text;
      row.tag = component_tag_name(s.tag == ComponentTag::none ? ComponentTag::missing : s.tag);
      const auto paths = ComponentRecord(instance.config).check_paths();
      row.values[COL_PATH] = paths.empty() ? "N/A" : paths.front();
      rows_.push_back(std::move(row));
    }
  }

  const WineTreeInputs& in_;
  std::vector<WineTreeRow>& rows_;
  std::map<std::string, ComponentStatus> statuses_;
  // Main parent id to child ids. Looking up an id with no children through `[]` adds an empty
  // list, which counts the same as none.
  std::map<std::string, std::vector<std::string>> children_;
  std::set<std::string> rendered_;
};

}  // namespace

std::string wine_tree_depth_prefix(int depth) {
  if (depth <= 0) return "";
  std::string prefix;
  // Starts at 1 because the last level is drawn by the "L ": depth 3 gives two bars and then "L ".
  for (int i = 1; i < depth; ++i) prefix += "|   ";
  return prefix + "L ";
}

std::string archive_section_name(const Json& archive) {
  const std::string name = trim(ArchiveRecord(archive).given_ui_section());
  return name.empty() ? AUTONOMOUS_SECTION_NAME : name;
}

// The default section has a fixed id of its own; a section named "X" gets "section_archives:X".
// The id depends on the name alone, so it stays the same across rebuilds.
std::string archive_section_id(const std::string& section_name) {
  return section_name == AUTONOMOUS_SECTION_NAME ? AUTONOMOUS_SECTION_ID
                                                 : std::string(ARCHIVE_SECTION_PREFIX) + section_name;
}

std::vector<WineTreeRow> build_wine_tree_rows(const WineTreeInputs& in) {
  std::vector<WineTreeRow> rows;
  // Without components there are no rows at all, archives included, since `archives` reads the
  // components to see which archives are referenced.
  if (!in.components) return rows;
  RowBuilder builder(in, rows);
  builder.components();
  builder.archives();
  return rows;
}

}  // namespace qvt
