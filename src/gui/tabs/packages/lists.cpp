/*
 * Builds the tab's two package lists from the text dpkg-query and apt-cache print. For installed
 * packages, each line becomes a PackageRecord that is copied into a PackageList. For available
 * ones, AvailableListReader writes straight into the list's arena and entries while the dump
 * arrives, and finish() then sets the installed marks. A load carries records only when its
 * listing command exited with code 0. Entries refer to texts by arena offset and to groups and
 * statuses by table index, so both tables must keep their order.
 */
#include "gui/tabs/packages/lists.h"

#include <algorithm>
#include <functional>

#include "gui/tabs/packages/commands.h"
#include "gui/tabs/packages/groups.h"
#include "gui/tabs/packages/stanzas.h"
#include "core/text/strings.h"
#include "core/text/text_case.h"
#include "core/text/text_format.h"
#include "core/text/utf8_chars.h"

namespace qvt {
namespace {

// dpkg's states of a package that is no longer on disk.
bool only_remembered(std::string_view state) { return state == "config-files" || state == "not-installed"; }

// Sets only the end and its detail; the caller adds the records. The timeout is tested before
// exited() so that it keeps its own end instead of being reported as a general error.
PackageListLoad from_run(const ChildRun& run) {
  PackageListLoad load;
  if (run.end == ChildRun::End::timed_out) {
    load.end = PackageListLoad::End::timed_out;
  } else if (!run.exited()) {
    load.end = PackageListLoad::End::error;
    load.detail = run.error;
  } else if (run.exit_code != 0) {
    load.end = PackageListLoad::End::failed;
    load.detail = trim(run.err);
  } else {
    load.end = PackageListLoad::End::loaded;
  }
  return load;
}

// Splits at the first parts - 1 tabs, and the last part keeps any further ones: "a\tb\tc" with
// parts 2 gives "a" and "b\tc". A line with fewer tabs gives fewer parts, which callers must
// check. The views point into `line`.
std::vector<std::string_view> split_tabs(std::string_view line, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

// Names are added as lines arrive, so after a failed run the set may hold part of them; callers
// look at the returned run before using it.
ChildRun run_names_query(const PackageListLimits& limits, std::unordered_set<std::string>& names) {
  return run_package_command({"dpkg-query", "-W", "-f=${db:Status-Status}\\t${Package}\\n"}, limits.installed_query, {},
                             [&](const std::string& line) {
                               const auto parts = split_tabs(line, 2);
                               if (parts.size() < 2 || only_remembered(parts[0])) return;
                               std::string name = trim(parts[1]);
                               if (!name.empty()) names.insert(std::move(name));
                             });
}

}  // namespace

// ---- PackageList ----

std::vector<std::string> PackageList::initial_groups() {
  // Same order as package_group_names(), which lets the reader store the result of
  // package_group_index() directly as an entry's group.
  std::vector<std::string> groups;
  for (std::string_view g : package_group_names()) groups.emplace_back(g);
  return groups;
}

PackageList::PackageList(const std::vector<PackageRecord>& records) {
  entries_.reserve(records.size());
  for (const auto& r : records) push_back(r);
  shrink_to_fit();
}

// Offsets stay valid when the arena grows, but string views into it do not. A view taken from this
// list must therefore not be held across a call that adds text.
PackageList::Text PackageList::add_text(std::string_view t) {
  Text stored{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(t.size())};
  arena_.append(t);
  return stored;
}

// A name such as "vim" is already lower-case and costs no extra bytes, while "Vim" adds three.
PackageList::Text PackageList::add_lower(std::string_view lower, Text stored) {
  if (text(stored) == lower) return stored;
  return add_text(lower);
}

// Finds the text's position, adding it at the end when new, so positions already stored in entries
// never change.
std::uint8_t PackageList::index_in(std::vector<std::string>& table, std::string_view t) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == t) return static_cast<std::uint8_t>(i);
  // A text no list is made with; the tables stay far below 256 entries.
  if (table.size() >= 255) return 0;
  table.emplace_back(t);
  return static_cast<std::uint8_t>(table.size() - 1);
}

void PackageList::set_status(std::size_t i, std::string_view s) { entries_[i].status = index_in(statuses_, s); }

PackageRecord PackageList::record(std::size_t i) const {
  return PackageRecord{std::string(package(i)),     std::string(version(i)), std::string(size_text(i)),
                       std::string(description(i)), std::string(group(i)),   std::string(status(i))};
}

// Each original text goes into the arena before its lower-cased form, because add_lower() compares
// against the stored bytes.
void PackageList::push_back(const PackageRecord& r) {
  Entry e;
  e.package = add_text(r.package);
  e.version = add_text(r.version);
  e.size = add_text(r.size);
  e.description = add_text(r.description);
  e.lower_package = add_lower(to_lower_utf8(r.package), e.package);
  e.lower_description = add_lower(to_lower_utf8(r.description), e.description);
  e.group = index_in(groups_, r.group);
  e.status = index_in(statuses_, r.status);
  entries_.push_back(e);
}

// The search text must already be lower-cased, since it is compared with the lower-cased copies as
// it stands. The result holds positions, not records, and stays usable only while the list keeps
// its order.
std::vector<std::uint32_t> PackageList::filter(std::string_view lower_search, std::string_view group) const {
  std::vector<std::uint32_t> kept;
  const bool any_group = group.empty() || group == "Все";
  std::size_t wanted = groups_.size();  // no entry has it
  if (!any_group) {
    for (std::size_t g = 0; g < groups_.size(); ++g)
      if (groups_[g] == group) wanted = g;
    // A group the table does not know can match no entry, so the scan is skipped.
    if (wanted == groups_.size()) return kept;
  }
  // Without any filter every entry is kept and the exact size is known; otherwise 256 is just a
  // starting size that grows as needed.
  kept.reserve(lower_search.empty() && any_group ? entries_.size() : 256);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!any_group && e.group != wanted) continue;
    if (!lower_search.empty() && text(e.lower_package).find(lower_search) == std::string_view::npos &&
        text(e.lower_description).find(lower_search) == std::string_view::npos)
      continue;
    kept.push_back(static_cast<std::uint32_t>(i));
  }
  return kept;
}

void PackageList::shrink_to_fit() {
  arena_.shrink_to_fit();
  entries_.shrink_to_fit();
}

// Counts capacity rather than size, so the effect of shrink_to_fit() shows. The small group and
// status tables are left out.
std::size_t PackageList::memory_bytes() const {
  return arena_.capacity() + entries_.capacity() * sizeof(Entry);
}

PackageList::operator std::vector<PackageRecord>() const {
  std::vector<PackageRecord> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(record(i));
  return out;
}

// ---- AvailableListReader ----

namespace {

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(ASCII_WHITESPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(ASCII_WHITESPACE) - first + 1);
}

// Bytes of a description worth keeping: enough for its first characters
// whatever their width.
constexpr std::size_t DESCRIPTION_KEEP = PACKAGE_DESCRIPTION_CHARS * 4;

}  // namespace

// The table size must be a power of two, because slot_of() uses size - 1 as a bit mask.
AvailableListReader::AvailableListReader() { slots_.assign(1024, 0); }

// Returns the slot holding `name`, or the free slot where it belongs. Probing moves on by one and
// wraps: in a table of 1024, slot 1023 is followed by 0. The loop ends because store_open() keeps
// at least half the slots free. The pointer is good only until the table is replaced.
std::uint32_t* AvailableListReader::slot_of(std::string_view name) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(name) & mask;; at = (at + 1) & mask) {
    std::uint32_t& slot = slots_[at];
    if (slot == 0 || list_.package(slot - 1) == name) return &slot;
  }
}

// Turns the collected field values into a list entry. It does nothing when no record is open, so a
// blank line followed by a new "Package", or by finish(), does not store a record twice.
void AvailableListReader::store_open() {
  if (!open_) return;
  open_ = false;
  const std::string_view name = values_[f_package];
  // A name met again keeps its first place and takes the new record's fields.
  std::uint32_t* slot = slot_of(name);
  PackageList::Entry e;
  if (*slot == 0) {
    e.package = list_.add_text(name);
    lower_utf8_into(name, lower_name_);
    e.lower_package = list_.add_lower(lower_name_, e.package);
  } else {
    // Starting from the old entry reuses its name texts; the fields below are then replaced, and
    // their former texts stay in the arena unreferenced.
    e = list_.entries_[*slot - 1];
    // Copied out of the arena, because the add_text() calls below may move it before the group is
    // chosen.
    lower_name_.assign(list_.text(e.lower_package));
  }
  e.version = list_.add_text(values_[f_version]);
  const std::string_view description =
      std::string_view(values_[f_description]).substr(0, utf8_head_bytes(values_[f_description], PACKAGE_DESCRIPTION_CHARS));
  e.description = list_.add_text(description);
  lower_utf8_into(description, lower_description_);
  e.lower_description = list_.add_lower(lower_description_, e.description);
  // Installed-Size counts KiB and wins over Size, which counts bytes. The test is whether the
  // field was present, not whether it has text.
  if (present_[f_installed_size])
    e.size = list_.add_text(package_size_text(values_[f_installed_size], 1024));
  else if (present_[f_size])
    e.size = list_.add_text(package_size_text(values_[f_size], 1));
  else
    e.size = {};
  // Keywords are looked for in the shortened description only, as in available_record(), so both
  // give the same group.
  e.group = static_cast<std::uint8_t>(package_group_index(lower_name_, values_[f_section], lower_description_));
  if (*slot != 0) {
    list_.entries_[*slot - 1] = e;
    return;
  }
  list_.entries_.push_back(e);
  *slot = static_cast<std::uint32_t>(list_.entries_.size());
  // Done last, since it invalidates `slot`. The 513th name makes 1026 > 1024 and the table grows
  // to 2048.
  if (list_.entries_.size() * 2 > slots_.size()) {
    // Rehash into a table twice the size.
    std::vector<std::uint32_t> old(slots_.size() * 2, 0);
    // The empty, larger table has to be in place first, because slot_of() searches slots_ while
    // the old indexes are put back.
    old.swap(slots_);
    for (std::uint32_t index : old)
      if (index != 0) *slot_of(list_.package(index - 1)) = index;
  }
}

// Handles one line of the dump: a blank line closes the record, a continuation extends the last
// field, and "Name: value" starts a field.
void AvailableListReader::feed_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    store_open();
    return;
  }
  // Tested before the colon search, so a description line like " Note: see below" is not taken for
  // a field.
  if (continues_field(line)) {
    // A continuation of the field added last; a blank-only line closes nothing.
    if (!open_ || last_ == f_other) return;
    const std::string_view text = trimmed(line);
    std::string& value = values_[last_];
    if (text.empty() || (last_ == f_description && value.size() >= DESCRIPTION_KEEP)) return;
    value += ' ';
    value += text;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trimmed(line.substr(0, colon));
  const std::string_view value = trimmed(line.substr(colon + 1));
  // The order must match the Field enum, whose values index this array. Names must match in full,
  // so "Description-md5" is not read as "Description".
  static constexpr std::string_view NAMES[FIELDS] = {"Package", "Version", "Description",
                                                     "Installed-Size", "Size", "Section"};
  int field = f_other;
  for (int f = 0; f < FIELDS; ++f)
    if (NAMES[f] == name) field = f;
  // A new "Package" closes the record before it even without a blank line between them. Clearing
  // the strings keeps their buffers for the next record.
  if (field == f_package) {
    store_open();
    open_ = true;
    for (int f = 0; f < FIELDS; ++f) {
      values_[f].clear();
      present_[f] = false;
    }
  } else if (!open_) {
    return;  // fields before any "Package"
  }
  // Set for unwanted fields too, so that their continuation lines are dropped instead of being
  // added to an earlier field.
  last_ = field;
  if (field == f_other) return;
  std::string& stored = values_[field];
  if (present_[field]) {
    // A field given twice: the values joined after a blank.
    if (field == f_description && stored.size() >= DESCRIPTION_KEEP) return;
    stored += ' ';
    stored += value;
  } else {
    stored.assign(value);
    present_[field] = true;
  }
}

// Call once, after the last line: it moves the list out and empties the name table, which feeding
// further records would need. The installed names must be in std::string's `<` order for the
// binary search.
PackageList AvailableListReader::finish(const std::vector<std::string>& sorted_installed,
                                        const std::function<void(std::size_t, std::size_t)>& progress) {
  store_open();
  const std::size_t total = list_.size();
  const std::uint8_t installed = PackageList::index_in(list_.statuses_, PACKAGE_INSTALLED);
  const std::uint8_t not_installed = PackageList::index_in(list_.statuses_, PACKAGE_NOT_INSTALLED);
  for (std::size_t i = 0; i < total; ++i) {
    const std::string_view name = list_.package(i);
    const auto at = std::lower_bound(sorted_installed.begin(), sorted_installed.end(), name,
                                     [](const std::string& a, std::string_view b) { return a < b; });
    list_.entries_[i].status = at != sorted_installed.end() && *at == name ? installed : not_installed;
    // For 120 records this reports 50 and 100; there is no closing call at 120.
    if (progress && (i + 1) % 50 == 0) progress(i + 1, total);
  }
  list_.shrink_to_fit();
  slots_ = {};
  return std::move(list_);
}

std::string package_size_text(std::string_view field, long long unit) {
  const std::optional<long long> number = FormatValue(field).to_integer();
  if (!number) return std::string(field);
  return format_size(*number * unit);
}

// The doubled backslashes pass \t and \n to dpkg-query, which expands them itself.
// installed_record_from_line() reads the fields by position, so the two must change together; the
// summary comes last because that part may contain tabs.
std::vector<std::string> installed_packages_query() {
  return {"dpkg-query", "-W",
          "-f=${db:Status-Status}\\t${Package}\\t${Version}\\t${Installed-Size}\\t${binary:Summary}\\n"};
}

std::optional<PackageRecord> installed_record_from_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto parts = split_tabs(line, 5);
  if (parts.size() < 5 || only_remembered(parts[0])) return std::nullopt;
  PackageRecord r;
  r.package = std::string(parts[1]);
  r.version = std::string(parts[2]);
  // An empty size field is shown as zero bytes rather than as an empty text.
  r.size = package_size_text(parts[3].empty() ? std::string_view("0") : parts[3], 1024);
  r.description = utf8_head(parts[4], PACKAGE_DESCRIPTION_CHARS);
  // The query asks for no section, so keywords alone choose the group here. The status is left
  // empty.
  r.group = _get_package_group(r.package, "", r.description);
  return r;
}

// Applies the same size order, description cut and grouping as AvailableListReader::store_open();
// a change to one needs the same change in the other. With neither size field, the size stays
// empty.
PackageRecord available_record(const PackageStanza& stanza, const std::unordered_set<std::string>& installed) {
  PackageRecord r;
  r.package = stanza.field("Package");
  r.version = stanza.field("Version");
  r.description = utf8_head(stanza.field("Description"), PACKAGE_DESCRIPTION_CHARS);
  if (stanza.has("Installed-Size"))
    r.size = package_size_text(stanza.field("Installed-Size"), 1024);
  else if (stanza.has("Size"))
    r.size = package_size_text(stanza.field("Size"), 1);
  r.group = _get_package_group(r.package, stanza.field("Section"), r.description);
  r.status = installed.count(r.package) ? PACKAGE_INSTALLED : PACKAGE_NOT_INSTALLED;
  return r;
}

PackageListLoad read_installed_packages(const PackageListLimits& limits) {
  PackageList records;
  const ChildRun run = run_package_command(installed_packages_query(), limits.installed_query, {},
                                           [&](const std::string& line) {
                                             if (auto r = installed_record_from_line(line)) records.push_back(*r);
                                           });
  PackageListLoad load = from_run(run);
  // Lines read before a failure are dropped, so a partial list is never handed over as the full
  // one.
  if (load.end == PackageListLoad::End::loaded) {
    records.shrink_to_fit();
    load.records = std::move(records);
  }
  return load;
}

// An empty set means the query worked and found nothing, which differs from the nullopt of a
// failed query.
std::optional<std::unordered_set<std::string>> read_installed_names(const PackageListLimits& limits) {
  std::unordered_set<std::string> names;
  const ChildRun run = run_names_query(limits, names);
  if (!run.exited() || run.exit_code != 0) return std::nullopt;
  return names;
}

// Runs the dump first and asks for the installed names only if it succeeded. Progress is reported
// during the marking in finish(), not while the dump is read.
PackageListLoad read_available_packages(const PackageListLimits& limits,
                                        const std::function<void(std::size_t, std::size_t)>& progress) {
  AvailableListReader reader;
  const ChildRun run = run_package_command({"apt-cache", "dumpavail"}, limits.available_dump, {},
                                           [&](const std::string& line) { reader.feed_line(line); });
  PackageListLoad load = from_run(run);
  if (load.end != PackageListLoad::End::loaded) return load;
  // The names query can time out too; any other failure only means no marks.
  std::unordered_set<std::string> installed;
  const ChildRun names = run_names_query(limits, installed);
  if (names.end == ChildRun::End::timed_out) {
    load.end = PackageListLoad::End::timed_out;
    return load;
  }
  // Drops names read before the failure, so the list does not show some installed packages marked
  // and others not.
  if (!names.exited() || names.exit_code != 0) installed.clear();
  std::vector<std::string> sorted(std::make_move_iterator(installed.begin()), std::make_move_iterator(installed.end()));
  // finish() looks names up by binary search, and the set gives them in no particular order.
  std::sort(sorted.begin(), sorted.end());
  load.records = reader.finish(sorted, progress);
  return load;
}

}  // namespace qvt
