/*
 * Stores and restores the layout: window geometry, table columns and sorting, tree state, sashes,
 * tabs, filters and theme. Setup methods read a record through _load_config, apply it by Tcl calls
 * and, where saving is automatic, bind events. Those events run a save method at once or through
 * _schedule_save, which merges bursts. A save method edits the cached layout through section, and
 * _save_config writes it to the file. Shared by all this are the cache with its modified flag, the
 * timers by key and alive_, which silences callbacks after destruction.
 */
#include "gui/widgets/size_manager.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/config/settings_store.h"
#include "core/log/print.h"
#include "gui/widgets/ui_defaults.h"
#include "gui/tk/tk_calls.h"
#include "core/platform/permissions.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

// The top-level keys this class owns in the settings file. Loading copies only these and saving
// replaces only these. A new kind of layout needs an entry here and, if its values are to be
// checked, in layout_fields.
const std::vector<std::string> LAYOUT_KEYS = {"windows", "tables", "trees", "panels", "tabs", "filters", "theme"};

namespace {

constexpr const char* LOG = "[size_manager] ";
// These are the quiet times before a delayed save. Dragging sends a stream of events, and the save
// waits until they have paused for this long.
constexpr int WINDOW_SAVE_DELAY_MS = 500;
constexpr int TABLE_SAVE_DELAY_MS = 300;
constexpr int PANED_SAVE_DELAY_MS = 300;
constexpr int TAB_SAVE_DELAY_MS = 100;
constexpr int FILTER_SAVE_DELAY_MS = 500;
constexpr int PANED_MAX_ATTEMPTS = 10;
constexpr int TREE_COLUMN0_MIN = 18;
constexpr const char* ARROW_UP = " ↑";
constexpr const char* ARROW_DOWN = " ↓";

// Splits a Tcl list by asking Tcl itself, so elements with spaces or braces come out whole. It
// costs one call for the length and one for each element, and throws if a call fails.
std::vector<std::string> tk_list(const std::string& list) {
  std::vector<std::string> items;
  const int n = std::stoi(tk_checked({"llength", list}));
  for (int i = 0; i < n; ++i) items.push_back(tk_checked({"lindex", list, std::to_string(i)}));
  return items;
}

bool tk_true(const std::string& value) { return value == "1" || value == "true" || value == "yes" || value == "on"; }

// The whole text has to be a number: for "12px" stoi stops after two characters, which differs
// from the length of four, and the function throws. Empty and overflowing text throw from stoi
// itself.
int to_int(const std::string& text) {
  size_t used = 0;
  const int value = std::stoi(text, &used);
  if (used != text.size()) throw std::invalid_argument("не число: " + text);
  return value;
}

// Python's floor division, also for negative numerators.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Takes a bare size only: "800x600" gives 800 and 600, while "800x600+10+20" throws because
// "600+10+20" is not a number.
std::pair<int, int> parse_size(const std::string& size) {
  const auto x = size.find('x');
  if (x == std::string::npos) throw std::invalid_argument("неверный размер: " + size);
  return {to_int(size.substr(0, x)), to_int(size.substr(x + 1))};
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Removes each occurrence of either arrow with the blank before it. Headings pass through here
// before a new arrow is added, so arrows do not pile up.
std::string strip_arrows(std::string text) {
  for (const std::string arrow : {ARROW_UP, ARROW_DOWN}) {
    for (auto pos = text.find(arrow); pos != std::string::npos; pos = text.find(arrow)) text.erase(pos, arrow.size());
  }
  return text;
}

const char* bool_text(bool value) { return value ? "True" : "False"; }

// Declared data columns of a tree (not #0).
std::vector<std::string> declared_columns(const std::string& tree) {
  return tk_list(tk_checked({tree, "cget", "-columns"}));
}

// Appends the nodes below `parent` to `out`, a parent before its children. The empty id stands for
// the invisible root, so starting there covers the tree.
void walk_preorder(const std::string& tree, const std::string& parent, std::vector<std::string>& out) {
  for (const std::string& child : tk_list(tk_checked({tree, "children", parent}))) {
    out.push_back(child);
    walk_preorder(tree, child, out);
  }
}

// Sort keys of one column, decided from the first row's value.
enum class SortKind { number, date, text };

// Commas and blanks count as digit grouping: "1,234 567" becomes "1234567".
std::string without_commas_and_blanks(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c != ',' && c != ' ') out += c;
  return out;
}

// Accepts a value only if all of it is a number; the scan below decides that and strtod merely
// converts. "-1.5e3" passes the sign, digits, point and exponent up to the end and gives -1500.
// Empty text gives nothing.
std::optional<double> parse_number(const std::string& value) {
  const std::string text = trim(without_commas_and_blanks(value), " \t\n\r\f\v");
  if (text.empty()) return std::nullopt;
  // Decimal numbers with an optional exponent, inf and nan; no hex.
  size_t i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  const std::string rest = to_lower_ascii(text.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return std::strtod(text.c_str(), nullptr);
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t start = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // An exponent mark needs digits after it, so "1e" and "1e+" are not numbers.
    if (j == start) return std::nullopt;
    i = j;
  }
  // Something left over means text: "12abc" stops at index 2 of 5, and "0x10" stops at the "x".
  if (i != text.size()) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// Formats are tried in this order, and the first one that uses up the whole value wins. A value
// with a time therefore does not match the format that ends at the day.
const char* const DATE_FORMATS[] = {"%Y.%m.%d %H:%M", "%Y-%m-%d %H:%M:%S", "%Y.%m.%d",
                                    "%Y-%m-%d",       "%d.%m.%Y %H:%M",    "%d.%m.%Y"};

std::optional<std::array<int, 6>> parse_date(const std::string& value) {
  for (const char* format : DATE_FORMATS) {
    // Cleared for each format, since a failed attempt may have filled some of the fields. The
    // result is ordered from year to second, so comparing arrays compares times: "2024.01.05
    // 10:30" gives 124, 0, 5, 10, 30, 0, with years counted from 1900 and months from 0.
    struct tm tm {};
    const char* end = ::strptime(value.c_str(), format, &tm);
    if (end && *end == '\0')
      return std::array<int, 6>{tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  }
  return std::nullopt;
}

// Lower case for the texts of this program: ASCII and Cyrillic.
std::string lower_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(std::tolower(c));
      continue;
    }
    // Upper-case letters of the Russian alphabet are two UTF-8 bytes starting with D0, but their
    // lower-case forms are split between D0 and D1. So А (D0 90) becomes D0 B0, while Р (D0 A0)
    // moves to D1 80. Both bytes are consumed together; a sequence outside these ranges is copied
    // as it is.
    if ((c == 0xD0) && i + 1 < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x90 && d <= 0x9F) {  // А..П -> а..п
        out += static_cast<char>(0xD0);
        out += static_cast<char>(d + 0x20);
        ++i;
        continue;
      }
      if (d >= 0xA0 && d <= 0xAF) {  // Р..Я -> р..я
        out += static_cast<char>(0xD1);
        out += static_cast<char>(d - 0x20);
        ++i;
        continue;
      }
      if (d == 0x81) {  // Ё -> ё
        out += static_cast<char>(0xD1);
        out += static_cast<char>(0x91);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// ---- what a stored layout may hold

// The kind of value a field of a layout record takes.
enum class LayoutValueKind {
  text,
  text_or_null,
  width,
  anchor,
  flag,
  count,
  direction,
  texts,
  counts_or_null,
  object,
  number
};

// Judges one value by the kind its field declares. A kind that no case handles counts as wrong.
bool valid_layout_value(LayoutValueKind kind, const Json& v) {
  // A whole number from `low` to `high` (pixels, indices: far below int's range).
  auto count_in = [&v](long long low, long long high) {
    // Unsigned values are compared as unsigned first: one above the signed range would turn
    // negative in the conversion below. The lower bounds passed in are 0 and 1, so casting them
    // loses nothing.
    if (v.is_number_unsigned()) {
      const unsigned long long u = v.get<unsigned long long>();
      return u >= static_cast<unsigned long long>(low) && u <= static_cast<unsigned long long>(high);
    }
    if (!v.is_number_integer()) return false;
    const long long n = v.get<long long>();
    return n >= low && n <= high;
  };
  switch (kind) {
    case LayoutValueKind::text:
      return v.is_string();
    case LayoutValueKind::text_or_null:
      return v.is_string() || v.is_null();
    case LayoutValueKind::width:
      // Zero is refused: save_table_layout leaves a zero width out and records such a column as
      // not visible instead.
      return count_in(1, 100000);
    case LayoutValueKind::anchor: {
      static const std::set<std::string> anchors = {"n", "ne", "e", "se", "s", "sw", "w", "nw", "center"};
      return v.is_string() && anchors.contains(v.get<std::string>());
    }
    case LayoutValueKind::flag:
      return v.is_boolean();
    case LayoutValueKind::count:
      return count_in(0, 100000);
    case LayoutValueKind::direction:
      return v.is_string() && (v.get<std::string>() == "asc" || v.get<std::string>() == "desc");
    case LayoutValueKind::texts:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    case LayoutValueKind::counts_or_null:
      return v.is_null() ||
             (v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_number_integer(); }));
    case LayoutValueKind::object:
      return v.is_object();
    case LayoutValueKind::number:
      return v.is_number();
  }
  return false;
}

// The flag decides how much one bad value costs: with it only the column's entry is dropped,
// without it the whole field.
struct LayoutField {
  const char* name;
  LayoutValueKind kind;
  bool per_column;  // a map column -> value of `kind`, judged value by value
};

// Fields of one record of each layout key; members not listed are kept as they are.
const std::map<std::string, std::vector<LayoutField>>& layout_fields() {
  // Read as section, then record key, then field. The theme has no row here, because its section
  // is itself a single record and is checked against theme_layout_fields.
  static const std::map<std::string, std::vector<LayoutField>> fields = {
      {"windows", {{"geometry", LayoutValueKind::text, false}}},
      {"tables",
       {{"column_widths", LayoutValueKind::width, true},
        {"column_anchors", LayoutValueKind::anchor, true},
        {"column_order", LayoutValueKind::texts, false},
        {"column_visible", LayoutValueKind::flag, true},
        {"sort_column", LayoutValueKind::text_or_null, false},
        {"sort_direction", LayoutValueKind::direction, false}}},
      {"trees", {{"expanded_items", LayoutValueKind::texts, false}, {"selected_item", LayoutValueKind::text_or_null, false}}},
      {"panels", {{"position", LayoutValueKind::count, false}}},
      {"tabs", {{"active_tab", LayoutValueKind::count, false}, {"tab_order", LayoutValueKind::counts_or_null, false}}},
      {"filters", {{"search_text", LayoutValueKind::text, false}, {"file_search_history", LayoutValueKind::texts, false}}},
  };
  return fields;
}

// The theme's fields stand directly in its section, with no record key between.
const std::vector<LayoutField>& theme_layout_fields() {
  static const std::vector<LayoutField> fields = {{"theme_name", LayoutValueKind::text, false},
                                                  {"font_size", LayoutValueKind::number, false},
                                                  {"font_family", LayoutValueKind::text, false},
                                                  {"custom_colors", LayoutValueKind::object, false}};
  return fields;
}

// One value skipped: the keys that lead to it, and the value.
struct SkippedLayoutValue {
  std::vector<std::string> keys;
  std::string value;
  // Written for the log, for example tables.files.column_widths.size = "wide".
  std::string where() const { return join(keys, ".") + " = " + value; }
};

// Drops from `record` each listed field of the wrong kind, and each wrong
// value of a per-column field, naming each under `keys`.
void drop_wrong_fields(Json& record, const std::vector<LayoutField>& fields, const std::vector<std::string>& keys,
                       std::vector<SkippedLayoutValue>& skipped) {
  // Puts the path of the record in front of the path within it. For a table column that makes four
  // keys: section, table, field and column. _load_config counts on this number when it looks for
  // skipped widths.
  auto skip = [&](std::vector<std::string> at, const Json& value) {
    at.insert(at.begin(), keys.begin(), keys.end());
    skipped.push_back({std::move(at), value.dump()});
  };
  for (const LayoutField& field : fields) {
    auto it = record.find(field.name);
    if (it == record.end()) continue;
    // A list of texts loses only its entries that are no text.
    if (field.kind == LayoutValueKind::texts && it->is_array()) {
      // The kept entries go into a new array while the old one is being read, so the logged index
      // is the one in the file. From ["a", 5, "b"] the result is ["a", "b"], with the 5 reported
      // at index 1.
      Json kept = Json::array();
      for (std::size_t i = 0; i < it->size(); ++i) {
        if ((*it)[i].is_string())
          kept.push_back((*it)[i]);
        else
          skip({field.name, std::to_string(i)}, (*it)[i]);
      }
      *it = std::move(kept);
      continue;
    }
    if (field.per_column ? !it->is_object() : !valid_layout_value(field.kind, *it)) {
      // The value is noted before the erase, which makes the iterator invalid.
      skip({field.name}, *it);
      record.erase(it);
      continue;
    }
    if (!field.per_column) continue;
    for (auto column = it->begin(); column != it->end();) {
      if (valid_layout_value(field.kind, column.value())) {
        ++column;
        continue;
      }
      skip({field.name, column.key()}, column.value());
      // The erase returns the next entry, so the loop advances either here or in the branch above,
      // not in its header.
      column = it->erase(column);
    }
  }
}

// The layout as read, without the values of a wrong kind: each is skipped on
// its own and the rest of its record kept.
std::vector<SkippedLayoutValue> drop_wrong_layout_values(Json& layout) {
  std::vector<SkippedLayoutValue> skipped;
  for (auto section = layout.begin(); section != layout.end();) {
    const std::string key = section.key();
    // A section that is no object has no records to rescue and goes as a whole.
    if (!section->is_object()) {
      skipped.push_back({{key}, section->dump()});
      section = layout.erase(section);
      continue;
    }
    // The theme is checked as one record. The other sections hold records by key, each checked on
    // its own so that a damaged one does not affect its neighbours. A section without a field
    // table is kept unchecked.
    if (key == "theme") {
      drop_wrong_fields(*section, theme_layout_fields(), {key}, skipped);
    } else if (auto fields = layout_fields().find(key); fields != layout_fields().end()) {
      for (auto record = section->begin(); record != section->end();) {
        if (!record->is_object()) {
          skipped.push_back({{key, record.key()}, record->dump()});
          record = section->erase(record);
          continue;
        }
        drop_wrong_fields(*record, fields->second, {key, record.key()}, skipped);
        ++record;
      }
    }
    ++section;
  }
  return skipped;
}

}  // namespace

// Nothing is read here; the file is first opened when some method needs the layout. Without a root
// window there is nothing to hang a timer on, and delayed saves run at once.
SizeManager::SizeManager(std::string config_file_path, std::optional<std::string> root)
    : config_file(std::move(config_file_path)),
      root_window(std::move(root)),
      min_sizes(qvt::min_sizes()),
      defaults(get_defaults_copy()),
      themes(qvt::themes()) {}

// The flag is cleared first, so a Tcl callback or timer that fires later returns without touching
// the object. Sash timers are not in _save_timers and rely on the flag alone. A save still waiting
// is cancelled, not written.
SizeManager::~SizeManager() {
  *alive_ = false;
  for (const auto& [key, id] : _save_timers) ui_after_cancel(id);
}

// Registers a Tcl command that shares ownership of the flag, so the flag can still be read after
// the object is destroyed. The result is the command's name, ready for a binding; the words Tcl
// passes arrive as `args`.
std::string SizeManager::callback(std::function<void(const std::vector<std::string>&)> fn) {
  // Bindings outlive nothing but their widget; once this object is gone they do nothing.
  return tcl_register_callback([alive = alive_, fn = std::move(fn)](const std::vector<std::string>& args) {
    if (*alive) fn(args);
  });
}

// Removes one record from the cached layout only. The caller has to save afterwards, or the file
// keeps the record.
void SizeManager::erase_layout(const std::string& name, const std::string& key) {
  Json& config = _load_config();
  if (auto it = config.find(name); it != config.end() && it->is_object()) it->erase(key);
}

// Gives the section for editing, made empty if it is absent or no object. The reference points
// into the cache: a reload or a successful save replaces what it refers to, so it is to be filled
// in before _save_config and not used after it.
Json& SizeManager::section(const std::string& name) {
  Json& config = _load_config();
  if (!config.contains(name) || !config[name].is_object()) config[name] = Json::object();
  return config[name];
}

// ---------------------------------------------------------------- cache and saving

Json& SizeManager::_load_config() {
  // While the modified flag is set, a load rereads the file and drops the edits in the cache. So
  // nothing that loads may stand between setting the flag and _save_config. If that save fails the
  // flag stays set, and the next load goes back to what the file holds.
  if (_config_cache && !_config_modified) return *_config_cache;
  Json layout = Json::object();
  // Belongs to one reading of the file, so it is rebuilt with the cache.
  skipped_widths_.clear();
  const SettingsFileRead read = read_settings_file(config_file);
  // A failed read leaves an empty layout, and the windows then come up with their defaults. This
  // empty layout is cached too.
  if (read.status == SettingsFileRead::Status::failed) {
    log_warning(std::string(LOG) + "Ошибка загрузки конфига: " + read.error +
                (read.damaged ? "; размеры и положение окон и колонки таблиц сброшены к значениям по умолчанию" : ""));
  } else {
    // Other settings in the same file stay out of the cache.
    for (const std::string& key : LAYOUT_KEYS)
      if (auto it = read.content.find(key); it != read.content.end()) layout[key] = *it;
    for (const SkippedLayoutValue& skipped : drop_wrong_layout_values(layout)) {
      log_warning(std::string(LOG) + "Пропущено значение неверного типа: " + skipped.where());
      // A column whose stored width is skipped takes its default width.
      if (skipped.keys.size() == 4 && skipped.keys[0] == "tables" && skipped.keys[2] == "column_widths")
        skipped_widths_.insert({skipped.keys[1], skipped.keys[3]});
    }
  }
  _config_cache = std::move(layout);
  return *_config_cache;
}

// Writes the given layout, or the cached one when none is given. The work is done on a copy, which
// becomes the cache only after the file was written.
bool SizeManager::_save_config(const Json* config) {
  Json layout = config ? *config : (_config_cache ? *_config_cache : Json::object());
  if (!layout.is_object()) layout = Json::object();
  std::string error;
  bool ok = false;
  try {
    const fs::path folder = fs::path(config_file).parent_path();
    if (!folder.empty() && !fs::exists(folder)) fs::create_directories(folder);
    if (!folder.empty()) fix_permissions(folder.string(), false);
    // The edit is made on the file's content, not on the cache alone. Only the layout keys are
    // replaced, and a key absent from the layout is erased, which is how a removed section also
    // leaves the file. Other settings are not touched by this edit.
    ok = edit_settings_file(
        config_file,
        [&layout](Json& content) {
          for (const std::string& key : LAYOUT_KEYS) {
            if (auto it = layout.find(key); it != layout.end())
              content[key] = *it;
            else
              content.erase(key);
          }
        },
        &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) {
    log_warning(std::string(LOG) + "Ошибка сохранения конфига: " + error);
    return false;
  }
  // From here on, references into the earlier cache are no longer valid.
  _config_cache = std::move(layout);
  _config_modified = false;
  return true;
}

// Runs the save after the delay, counted from the latest call with the same key. With a delay of
// 500 ms and events at 0, 200 and 400 ms there is one save, at 900 ms. Without a root window it
// runs immediately.
void SizeManager::_schedule_save(const std::string& key, std::function<void()> save_func, int delay) {
  if (!root_window) {
    save_func();
    return;
  }
  // The earlier timer is cancelled before a new one is set, so at most one save per key is
  // waiting. Callers put a prefix such as "window_" or "tab_" before the key to keep the kinds
  // apart.
  if (auto it = _save_timers.find(key); it != _save_timers.end()) {
    ui_after_cancel(it->second);
    _save_timers.erase(it);
  }
  const UiTimerId id = ui_after(delay, [this, alive = alive_, key, save_func = std::move(save_func)] {
    // Tested before any member is used, since the object may be gone when the timer fires.
    if (!*alive) return;
    // Pending saves die with the root window.
    if (widget_exists(*root_window)) {
      try {
        save_func();
      } catch (...) {
      }
    }
    _save_timers.erase(key);
  });
  // An id of 0 means no timer was made, so there is nothing to cancel later.
  if (id != 0) _save_timers[key] = id;
}

// A minimum is either a pair of width and height, as setup_window expects, or a single number, as
// tables use. Another shape, like an absent key, gives `def`.
Json SizeManager::_get_min_size(const std::string& key, int def) const {
  auto it = min_sizes.find(key);
  if (it == min_sizes.end()) return def;
  if (it->is_array() && it->size() == 2 && (*it)[0].is_number() && (*it)[1].is_number()) return *it;
  if (it->is_number()) return *it;
  return def;
}

void SizeManager::reset_all() {
  std::error_code ec;
  if (fs::exists(config_file, ec)) fs::remove(config_file, ec);
  // The cache goes together with the file; otherwise the old layout would be served again and
  // written back by the next save.
  _config_cache.reset();
  _config_modified = false;
}

// ---------------------------------------------------------------- windows

std::optional<std::string> SizeManager::get_saved_geometry(const std::string& window_key) {
  // The text comes back as it was stored, so its shape follows the save mode: whole for "full",
  // "+100+50" for "position", "800x+100+50" for "width_and_position". The Markdown viewer can pass
  // it straight to wm geometry because its windows are saved with "full".
  const Json& record = json_object(json_object(_load_config(), "windows"), window_key);
  auto it = record.find("geometry");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Sets the minimum size, then the stored geometry or else the default one, then the binding that
// saves changes. Returns the stored geometry; nothing means that there was none or that the setup
// failed, which is logged.
std::optional<std::string> SizeManager::setup_window(const std::string& window, const std::string& window_key,
                                                     std::optional<std::string> default_size, bool resizable,
                                                     bool center, bool auto_save, const std::string& save_mode) {
  try {
    if (!default_size) {
      const Json& record = json_object(json_object(defaults, "windows"), window_key);
      // The defaults are searched by key first. A viewer key such as "markdown_readme_dialog"
      // without a geometry of its own falls back to the size shared by Markdown dialogs. If
      // neither applies and nothing is stored, no geometry is set here.
      if (auto g = json_text(record, "geometry"); !g.empty())
        default_size = g;
      else if (window_key.starts_with("markdown_") && window_key.ends_with("_dialog"))
        default_size = MARKDOWN_DIALOG_DEFAULT_GEOMETRY;
    }
    int min_w = 300, min_h = 200;
    // Only a pair replaces the 300 by 200 minimum; a single number is ignored for windows.
    if (Json m = _get_min_size(window_key); m.is_array()) {
      min_w = m[0].get<int>();
      min_h = m[1].get<int>();
    }
    tk_checked({"wm", "minsize", window, std::to_string(min_w), std::to_string(min_h)});
    tk_checked({"wm", "resizable", window, resizable ? "1" : "0", resizable ? "1" : "0"});

    const std::optional<std::string> stored = get_saved_geometry(window_key);
    if (stored) {
      // Restoring deals with its own errors. The update then makes Tk carry the geometry out now,
      // and an error at that point is answered with the default size.
      _restore_window_geometry(window, *stored, save_mode, default_size);
      try {
        tk_checked({"update", "idletasks"});
      } catch (const std::exception& e) {
        log_warning(std::string("[WARNING] Не удалось применить геометрию к скрытому окну: ") + e.what());
        if (default_size) _apply_default_geometry(window, *default_size, center);
      }
    } else if (default_size) {
      _apply_default_geometry(window, *default_size, center);
    }

    if (auto_save) {
      const std::string script =
          callback([this, window, window_key, save_mode](const std::vector<std::string>& args) {
            if (args.empty() || args[0] != window) return;  // a child's configure event
            _schedule_save(
                "window_" + window_key,
                [this, window, window_key, save_mode] { save_window_geometry(window, window_key, save_mode); },
                WINDOW_SAVE_DELAY_MS);
          }) +
          " %W";
      // A toplevel also receives the events of the widgets inside it, so %W passes the source for
      // the check above. The plus adds the script to existing ones instead of replacing them.
      tk_checked({"bind", window, "<Configure>", "+" + script});
    }
    return stored;
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка настройки окна " + window_key + ": " + e.what());
    return std::nullopt;
  }
}

// Applies the size alone first, then size and position together if centring is wanted. A default
// of 1200x700 on a 1024x768 screen is cut to 1024x700. Errors are logged and do not reach the
// caller.
void SizeManager::_apply_default_geometry(const std::string& window, const std::string& default_size, bool center) {
  try {
    auto [w, h] = parse_size(default_size);
    const int sw = to_int(tk_checked({"winfo", "screenwidth", window}));
    const int sh = to_int(tk_checked({"winfo", "screenheight", window}));
    // A default larger than the screen would put the window's bottom buttons
    // out of reach; it is cut to the screen.
    w = std::min(w, sw);
    h = std::min(h, sh);
    log_info("  [ПО УМОЛЧАНИЮ] Размер: " + size_text(w, h) + ", Центрирование: " + bool_text(center));
    tk_checked({"wm", "geometry", window, size_text(w, h)});
    tk_checked({"update", "idletasks"});
    if (!center) {
      log_info("  [ПО УМОЛЧАНИЮ] Центрирование отключено, применяем только размер");
      return;
    }
    // Vertical centring uses the screen without the estimated taskbar; the lower bound of 1 holds
    // even on a very small screen.
    const int work_h = std::max(1, sh - TASKBAR_HEIGHT_ESTIMATE_PX);
    // For a window 800 wide on a screen 1920 wide this is 1120 / 2 = 560. As the width was cut to
    // the screen, the result is not negative.
    const int x = std::clamp(floor_div(sw - w, 2), 0, std::max(0, sw - w));
    int y = WINDOW_TOP_MARGIN_PX;
    if (h < work_h) {
      // With 1000 pixels of room and a height of 600 this gives 200, and the next line raises it
      // if it is less than the top margin. A window as tall as the room or taller keeps the
      // margin.
      y = std::min(floor_div(work_h - h, 2), std::max(0, work_h - h));
      y = std::max(y, WINDOW_TOP_MARGIN_PX);
    }
    const std::string geometry = size_text(w, h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    log_info("  [ПО УМОЛЧАНИЮ] Центрирование: экран " + size_text(sw, sh) + ", позиция x=" + std::to_string(x) +
             ", y=" + std::to_string(y));
    log_info("  [ПО УМОЛЧАНИЮ] Применяем геометрию: " + geometry);
    tk_checked({"wm", "geometry", window, geometry});
  } catch (const std::exception& e) {
    log_warning(std::string("  [ПО УМОЛЧАНИЮ] Ошибка применения геометрии по умолчанию: ") + e.what());
  }
}

// Each mode takes a different part of the saved text: "position" the offsets, "width_and_position"
// also the width, "min_height" the full geometry, which also sets the minimum size; other modes
// take the text as it is. Text without the part needed leads to the default size, not centred, or
// to no change when there is no default.
void SizeManager::_restore_window_geometry(const std::string& window, const std::string& saved_geometry,
                                           const std::string& save_mode,
                                           const std::optional<std::string>& default_size) {
  auto default_only = [&] {
    if (default_size) _apply_default_geometry(window, *default_size, false);
  };
  try {
    // The cut is made at the first plus and what follows is kept whole, so a negative offset
    // survives: "800x600+-5+10" yields "-5+10", and joined again "+-5+10".
    const auto plus = saved_geometry.find('+');
    if (save_mode == "position") {
      if (plus == std::string::npos) return default_only();
      std::string size;
      if (default_size) {
        // Saved "800x600+100+50" with the default "640x480" becomes "640x480+100+50". Without a
        // default the window's current size is taken.
        auto [w, h] = parse_size(*default_size);
        size = size_text(w, h);
      } else {
        tk_checked({"update", "idletasks"});
        size =
            size_text(to_int(tk_checked({"winfo", "width", window})), to_int(tk_checked({"winfo", "height", window})));
      }
      tk_checked({"wm", "geometry", window, size + "+" + saved_geometry.substr(plus + 1)});
    } else if (save_mode == "width_and_position") {
      // Saved "900x+100+50" is cut into "900x" and "100+50". The width is 900, the height comes
      // from the default or from the window, so a default of 640x480 gives "900x480+100+50".
      const std::string size_part = plus == std::string::npos ? "" : saved_geometry.substr(0, plus);
      const auto x = size_part.find('x');
      if (plus == std::string::npos || x == std::string::npos) return default_only();
      const int w = to_int(size_part.substr(0, x));
      int h = 0;
      if (default_size) {
        h = parse_size(*default_size).second;
      } else {
        tk_checked({"update", "idletasks"});
        h = to_int(tk_checked({"winfo", "height", window}));
      }
      tk_checked({"wm", "geometry", window, size_text(w, h) + "+" + saved_geometry.substr(plus + 1)});
    } else if (save_mode == "min_height") {
      const auto x = saved_geometry.find('x');
      if (plus == std::string::npos || x == std::string::npos || x > plus) return default_only();
      const int w = to_int(saved_geometry.substr(0, x));
      const int h = to_int(saved_geometry.substr(x + 1, plus - x - 1));
      // The saved size becomes the minimum as well, in both directions, so the window cannot be
      // made smaller than it was when saved.
      tk_checked({"wm", "minsize", window, std::to_string(w), std::to_string(h)});
      tk_checked({"wm", "geometry", window, saved_geometry});
    } else {
      tk_checked({"wm", "geometry", window, saved_geometry});
    }
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка восстановления геометрии: " + e.what());
    default_only();
  }
}

// Runs from the timer that setup_window arms. The save mode has to be the one used for restoring,
// because it decides what the stored text contains.
void SizeManager::save_window_geometry(const std::string& window, const std::string& window_key,
                                       const std::string& save_mode) {
  std::string geometry;
  try {
    if (!widget_exists(window)) return;  // destroyed before its timer fired
    // Pending layout work is finished first, so that the geometry read next is the settled one.
    tk_checked({"update", "idletasks"});
    geometry = tk_checked({"wm", "geometry", window});
  } catch (...) {
    return;
  }
  if (geometry.empty()) return;
  try {
    const auto plus = geometry.find('+');
    std::string stored = geometry;
    // From "800x600+100+50" the mode "position" keeps "+100+50" and "width_and_position" keeps
    // "800x+100+50". Geometry without a plus is not stored in these modes.
    if (save_mode == "position") {
      if (plus == std::string::npos) return;
      stored = "+" + geometry.substr(plus + 1);
    } else if (save_mode == "width_and_position") {
      if (plus == std::string::npos) return;
      stored = geometry.substr(0, geometry.find('x')) + "x+" + geometry.substr(plus + 1);
    }
    section("windows")[window_key] = Json{{"geometry", stored}};
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сохранения геометрии " + window_key + ": " + e.what());
  }
}

// Forgets the stored geometry and, if the window is given and has a default record, applies that
// at once. Otherwise the window stays as it is.
void SizeManager::reset_window(const std::string& window_key, const std::optional<std::string>& window) {
  try {
    erase_layout("windows", window_key);
    const Json& windows = json_object(defaults, "windows");
    if (window && windows.contains(window_key)) {
      const Json& record = windows[window_key];
      _apply_default_geometry(*window, json_text(record, "geometry", "800x600"), json_flag(record, "center", true));
    }
    // Set only after the last load: set earlier, it would make the load reread the file and bring
    // the erased record back.
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сброса окна " + window_key + ": " + e.what());
  }
}

// ---------------------------------------------------------------- tables

int SizeManager::table_minimum(const std::string& tree_key) const {
  // Tables use a single number. A pair or nothing at all gives 50.
  Json m = _get_min_size(tree_key, 50);
  return m.is_number() ? m.get<int>() : 50;
}

// Restores in a fixed order: widths and anchors, then hidden columns, then the sort arrow, and
// binds the saving events last. Column errors are logged separately, so a failed restore does not
// prevent the bindings.
void SizeManager::setup_tree(const std::string& tree, const std::string& tree_key, bool auto_save,
                             bool enable_sorting, bool enable_column_management, const Json& default_column_widths) {
  try {
    const int table_min = table_minimum(tree_key);
    Json column_defaults = default_column_widths;
    if (column_defaults.is_null())
      column_defaults = resolve_setup_column_params(tree_key, json_object(defaults, "tables"), table_min);
    // Held as a copy, so a reload of the cache cannot change it while the column steps use it.
    const Json stored = json_object(json_object(_load_config(), "tables"), tree_key);
    const std::vector<std::string> columns = declared_columns(tree);

    try {
      const Json& widths = json_object(stored, "column_widths");
      const Json& anchors = json_object(stored, "column_anchors");
      auto anchor_of = [&](const std::string& column) -> std::optional<std::string> {
        auto it = anchors.find(column);
        if (it == anchors.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      // A column's default width, raised to its own minimum for #0 and to
      // the table minimum for every other column.
      auto apply_default = [&](const std::string& column, const Json& params) {
        int width = static_cast<int>(json_int(params, "width", 100));
        const bool has_min = params.contains("minwidth") && params["minwidth"].is_number();
        const int minwidth = has_min ? params["minwidth"].get<int>() : table_min;
        // With a table minimum of 50 a default width of 30 becomes 50. For #0 with a width of 100
        // and its own minimum of 200 the result is 200.
        width = std::max(width, column == "#0" ? minwidth : table_min);
        std::vector<std::string> words = {tree, "column", column, "-width", std::to_string(width)};
        if (has_min) words.insert(words.end(), {"-minwidth", std::to_string(minwidth)});
        if (auto a = json_text(params, "anchor"); !a.empty()) words.insert(words.end(), {"-anchor", a});
        tk_checked(words);
      };
      // One source is chosen: stored widths with their anchors, or stored anchors alone, or the
      // defaults. A column without a stored width is left as it is in the first case, unless its
      // width was skipped as invalid.
      if (!widths.empty()) {
        auto restore = [&](const std::string& column, int minimum) {
          auto it = widths.find(column);
          if (it == widths.end() || !it->is_number()) return;
          // A stored width below the minimum is raised: 20 with a minimum of 50 gives 50.
          std::vector<std::string> words = {tree, "column", column, "-width",
                                            std::to_string(std::max(minimum, it->get<int>()))};
          if (auto a = anchor_of(column)) words.insert(words.end(), {"-anchor", *a});
          tk_checked(words);
        };
        try {
          restore("#0", TREE_COLUMN0_MIN);
        } catch (const std::exception& e) {
          log_debug(std::string("[DEBUG size_manager] Ошибка восстановления колонки #0: ") + e.what());
        }
        for (const std::string& column : columns) {
          try {
            restore(column, table_min);
          } catch (const std::exception& e) {
            log_debug("[DEBUG size_manager] Ошибка восстановления колонки '" + column + "': " + e.what());
          }
        }
      } else if (!anchors.empty()) {
        for (const std::string& column : columns)
          if (auto a = anchor_of(column)) tk_checked({tree, "column", column, "-anchor", *a});
      } else if (column_defaults.is_object()) {
        for (const auto& [column, params] : column_defaults.items()) {
          try {
            apply_default(column, params);
          } catch (const std::exception&) {
            // a column the tree does not have
          }
        }
      }
      // A stored width of a wrong kind was skipped: that column takes its
      // default rather than whatever the tab gave it; a stored anchor stays.
      if (column_defaults.is_object() && (!widths.empty() || !anchors.empty())) {
        for (const auto& [column, params] : column_defaults.items()) {
          // Only columns whose width the last reading of the file rejected. If both stored maps
          // are empty, the branch for defaults above has already dealt with them.
          if (!skipped_widths_.contains({tree_key, column})) continue;
          try {
            apply_default(column, params);
            if (auto a = anchor_of(column)) tk_checked({tree, "column", column, "-anchor", *a});
          } catch (const std::exception&) {
          }
        }
      }
    } catch (const std::exception& e) {
      log_warning(std::string(LOG) + "Ошибка восстановления колонок " + tree_key + ": " + e.what());
    }

    if (enable_column_management) {
      try {
        // Comes after the widths, so a hidden column ends hidden even if a width was restored. The
        // minimum goes to 0 together with the width, so that it does not hold the column open.
        const Json& visible = json_object(stored, "column_visible");
        for (const std::string& column : columns) {
          auto it = visible.find(column);
          if (it != visible.end() && it->is_boolean() && !it->get<bool>())
            tk_checked({tree, "column", column, "-width", "0", "-minwidth", "0"});
        }
      } catch (const std::exception& e) {
        log_warning(std::string(LOG) + "Ошибка восстановления видимости колонок " + tree_key + ": " + e.what());
      }
    }

    if (enable_sorting) {
      // Only the arrow is restored; the rows are not sorted here.
      const std::string sort_column = json_text(stored, "sort_column");
      if (!sort_column.empty()) update_sort_indicator(tree, sort_column, json_text(stored, "sort_direction", "asc"));
    }

    if (auto_save) {
      // For events that come in streams. The same table key is used throughout, so a drag ends in
      // one delayed save.
      const std::string arm = callback([this, tree, tree_key, enable_column_management](const auto&) {
        _schedule_save(
            "columns_" + tree_key,
            [this, tree, tree_key, enable_column_management] {
              save_table_layout(tree, tree_key, enable_column_management);
            },
            TABLE_SAVE_DELAY_MS);
      });
      const std::string now = callback([this, tree, tree_key, enable_column_management](const auto&) {
        save_table_layout(tree, tree_key, enable_column_management);
      });
      // Pressing and dragging arm the delayed save, and releasing saves at once. A timer armed
      // before the release still fires and writes the state again. Without a leading plus the
      // scripts replace earlier ones bound to this widget for the same events.
      tk_checked({"bind", tree, "<ButtonPress-1>", arm});
      tk_checked({"bind", tree, "<B1-Motion>", arm});
      tk_checked({"bind", tree, "<ButtonRelease-1>", now});
      if (enable_sorting) setup_heading_sorts(tree, tree_key);
    }
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка настройки таблицы " + tree_key + ": " + e.what());
  }
}

// Reads the columns back from the widget and merges them into the table's record, so fields not
// written here, such as the sort column, stay. Visibility and order are written only with column
// management on.
void SizeManager::save_table_layout(const std::string& tree, const std::string& tree_key, bool column_management) {
  try {
    if (!widget_exists(tree)) return;
    const int table_min = table_minimum(tree_key);
    const std::vector<std::string> columns = declared_columns(tree);
    Json widths = Json::object();
    Json anchors = Json::object();
    bool any_anchor = false;
    std::map<std::string, std::optional<int>> width_of;
    for (const std::string& column : [&] {
           std::vector<std::string> all = {"#0"};
           all.insert(all.end(), columns.begin(), columns.end());
           return all;
         }()) {
      // Stays empty when Tk cannot report the width. Such a column gets no stored width and counts
      // as visible.
      std::optional<int> width;
      try {
        width = to_int(tk_checked({tree, "column", column, "-width"}));
      } catch (...) {
      }
      width_of[column] = width;
      // A width of 30 with a table minimum of 50 is stored as 50. A zero width is left out, as the
      // loader would reject it.
      if (width && *width > 0) widths[column] = std::max(*width, column == "#0" ? TREE_COLUMN0_MIN : table_min);
      if (column == "#0" && !(width && *width > 0)) continue;
      try {
        const std::string anchor = tk_checked({tree, "column", column, "-anchor"});
        any_anchor = true;
        if (!anchor.empty()) anchors[column] = anchor;
      } catch (...) {
      }
    }
    Json& record = section("tables")[tree_key];
    if (!record.is_object()) record = Json::object();
    // With no usable width at all, the widths stored earlier are kept instead of being replaced by
    // an empty map.
    if (!widths.empty()) record["column_widths"] = widths;
    if (any_anchor) record["column_anchors"] = anchors;
    if (column_management) {
      record["column_order"] = columns;
      Json visible = Json::object();
      for (const std::string& column : columns) {
        const auto& width = width_of[column];
        // Visibility is derived from the width: 0 means hidden, a positive or unknown width means
        // visible.
        visible[column] = !width || *width > 0;
      }
      record["column_visible"] = visible;
    }
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сохранения таблицы " + tree_key + ": " + e.what());
  }
}

// Erases the record and, for a tree that has a default layout, puts widths, anchors, visibility
// and headings back. Without such a layout the widget is not changed.
void SizeManager::reset_tree(const std::string& tree_key, const std::optional<std::string>& tree) {
  try {
    erase_layout("tables", tree_key);
    const Json& tables = json_object(defaults, "tables");
    if (tree && tables.contains(tree_key)) {
      const Json& layout = tables[tree_key];
      const Json& widths = json_object(layout, "column_widths");
      const Json& anchors = json_object(layout, "column_anchors");
      auto anchor_words = [&](const std::string& column, std::vector<std::string>& words) {
        if (auto it = anchors.find(column); it != anchors.end() && it->is_string())
          words.insert(words.end(), {"-anchor", it->get<std::string>()});
      };
      for (const auto& [column, width] : widths.items()) {
        std::vector<std::string> words = {*tree, "column", column, "-width", std::to_string(width.get<int>())};
        anchor_words(column, words);
        // A column the tree does not have is passed over: tcl_call reports the error in its
        // result, and the loop goes on.
        TclResult ignored = tcl_call(words);
        (void)ignored;
      }
      // Runs after the widths, so that columns hidden by default end at zero. A visible column
      // without a default width gets 100.
      for (const auto& [column, visible] : json_object(layout, "column_visible").items()) {
        std::vector<std::string> words;
        if (!json_truthy(visible)) {
          words = {*tree, "column", column, "-width", "0", "-minwidth", "0"};
        } else {
          const int width = widths.contains(column) ? widths[column].get<int>() : 100;
          words = {*tree, "column", column, "-width", std::to_string(width)};
          anchor_words(column, words);
        }
        TclResult ignored = tcl_call(words);
        (void)ignored;
      }
      std::vector<std::string> headings = {"#0"};
      for (const std::string& column : declared_columns(*tree)) headings.push_back(column);
      for (const std::string& column : headings) {
        TclResult text = tcl_call({*tree, "heading", column, "-text"});
        // The sort choice went with the record, so the arrows are taken off the headings too.
        if (text.ok) tcl_call({*tree, "heading", column, "-text", strip_arrows(text.value)});
      }
    }
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сброса таблицы " + tree_key + ": " + e.what());
  }
}

// ---------------------------------------------------------------- heading sorts

void SizeManager::setup_heading_sorts(const std::string& tree, const std::string& tree_key) {
  std::vector<std::string> columns = {"#0"};
  for (const std::string& column : declared_columns(tree)) columns.push_back(column);
  for (const std::string& column : columns) {
    const std::string existing = tk_checked({tree, "heading", column, "-command"});
    // The first command found on a heading is kept for the whole tree, before the headings get
    // commands of their own. on_heading_click later calls it with the column and direction
    // appended.
    if (!existing.empty() && !sort_callbacks_.contains(tree)) sort_callbacks_[tree] = existing;
    const std::string cb =
        callback([this, tree, tree_key, column](const auto&) { on_heading_click(tree, tree_key, column); });
    tk_checked({tree, "heading", column, "-command", cb});
  }
}

// Strips the arrows from every heading and then marks one, so at most one column shows an arrow.
// Without a column it only strips. Any direction other than "desc" shows the upward arrow.
void SizeManager::update_sort_indicator(const std::string& tree, const std::optional<std::string>& column,
                                        const std::string& direction) {
  try {
    std::vector<std::string> columns = {"#0"};
    for (const std::string& c : declared_columns(tree)) columns.push_back(c);
    for (const std::string& c : columns) {
      std::string text = strip_arrows(tk_checked({tree, "heading", c, "-text"}));
      if (column && c == *column) text += direction == "desc" ? ARROW_DOWN : ARROW_UP;
      tk_checked({tree, "heading", c, "-text", text});
    }
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка обновления индикатора сортировки: " + e.what());
  }
}

// Turns the direction over, shows and stores it, then sorts with the tree's own command or, if it
// had none, with sort_rows.
void SizeManager::on_heading_click(const std::string& tree, const std::string& tree_key, const std::string& column) {
  try {
    Json& record = section("tables")[tree_key];
    if (!record.is_object()) record = Json::object();
    std::string direction = "asc";
    // A click on a new column starts ascending; further clicks on the same one alternate. Three
    // clicks on one column give asc, desc, asc.
    if (json_text(record, "sort_column") == column)
      direction = json_text(record, "sort_direction", "asc") == "asc" ? "desc" : "asc";
    update_sort_indicator(tree, column, direction);
    // Stored before the rows are sorted, so the choice is kept even if sorting fails. The
    // reference must not be used after the save below.
    record["sort_column"] = column;
    record["sort_direction"] = direction;
    _config_modified = true;
    _save_config();
    if (auto it = sort_callbacks_.find(tree); it != sort_callbacks_.end()) {
      // The tree's own sort command, called with the column and direction as words of it.
      const std::string command = tk_checked({"linsert", it->second, "end", column, direction});
      // Runs at global level, as a heading command would. linsert has quoted the added words, so a
      // column name with spaces remains one word.
      tk_checked({"uplevel", "#0", command});
    } else {
      sort_rows(tree, column, direction);
    }
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сортировки " + tree_key + ": " + e.what());
  }
}

// Takes the top-level rows out of the widget, sorts them in memory and inserts them again under
// the same ids, rebuilt from id, text and values.
void SizeManager::sort_rows(const std::string& tree, const std::string& column, const std::string& direction) {
  try {
    struct Row {
      std::string id, text, values, key;
    };
    std::vector<Row> rows;
    for (const std::string& id : tk_list(tk_checked({tree, "children", ""}))) {
      Row row{id, tk_checked({tree, "item", id, "-text"}), tk_checked({tree, "item", id, "-values"}), ""};
      if (column == "#0") {
        row.key = row.text;
      } else {
        TclResult value = tcl_call({tree, "set", id, column});
        row.key = value.ok ? value.value : "";
      }
      rows.push_back(std::move(row));
    }
    SortKind kind = SortKind::text;
    // The first row decides for the whole column, with numbers tried before dates. An empty first
    // key means comparison as text.
    if (!rows.empty() && !rows.front().key.empty()) {
      if (parse_number(rows.front().key))
        kind = SortKind::number;
      else if (parse_date(rows.front().key))
        kind = SortKind::date;
    }
    auto less = [kind](const Row& a, const Row& b) {
      switch (kind) {
        case SortKind::number: {
          // A key that is no number counts as 0: "10", "9" and "x" ascending become "x", "9",
          // "10".
          const double x = parse_number(a.key).value_or(0.0), y = parse_number(b.key).value_or(0.0);
          return x < y;
        }
        case SortKind::date: {
          // Years count from 1900, so -1901 lies before year 0, and keys that are no date come
          // first in ascending order.
          const std::array<int, 6> earliest{-1900 - 1, 0, 0, 0, 0, 0};
          return parse_date(a.key).value_or(earliest) < parse_date(b.key).value_or(earliest);
        }
        case SortKind::text:
          break;
      }
      return lower_text(a.key) < lower_text(b.key);
    };
    // Descending swaps the arguments instead of reversing the result, so rows with equal keys keep
    // their order in both directions.
    if (direction == "desc")
      std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return less(b, a); });
    else
      std::stable_sort(rows.begin(), rows.end(), less);
    std::vector<std::string> ids;
    for (const Row& row : rows) ids.push_back(row.id);
    std::vector<std::string> words = {tree, "delete"};
    // The delete command takes the ids as one list. Building it with Tcl's list command keeps ids
    // with spaces whole.
    words.push_back(tk_checked([&] {
      std::vector<std::string> list = {"list"};
      list.insert(list.end(), ids.begin(), ids.end());
      return list;
    }()));
    // Deletion has to come before insertion, because an id can exist only once in the tree.
    tk_checked(words);
    for (const Row& row : rows)
      tk_checked({tree, "insert", "", "end", "-id", row.id, "-text", row.text, "-values", row.values});
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка универсальной сортировки: " + e.what());
  }
}

// ---------------------------------------------------------------- tree state

void SizeManager::_restore_tree_expanded(const std::string& tree, const std::string& tree_key,
                                         bool expand_all_if_never_saved) {
  // Opens the nodes that were stored as open. It closes none, so a node already open in the widget
  // stays open.
  try {
    const Json& record = json_object(json_object(_load_config(), "trees"), tree_key);
    auto it = record.find("expanded_items");
    // No field means the state was never saved, while an empty list means it was saved with
    // nothing open. Only the first case may open all nodes with children; the result is saved at
    // once, so the next start takes the other path.
    if (it == record.end()) {
      if (!expand_all_if_never_saved) return;
      std::vector<std::string> nodes;
      walk_preorder(tree, "", nodes);
      for (const std::string& node : nodes)
        if (!tk_list(tk_checked({tree, "children", node})).empty()) tk_checked({tree, "item", node, "-open", "1"});
      save_tree_hierarchy_state(tree, tree_key);
      return;
    }
    if (!it->is_array()) return;
    const Json items = *it;
    for (const Json& item : items) {
      if (!item.is_string()) continue;
      const std::string id = item.get<std::string>();
      // The tree may have changed since the save, and naming a missing item would raise an error
      // that ends the loop.
      if (tk_checked({tree, "exists", id}) == "1") tk_checked({tree, "item", id, "-open", "1"});
    }
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка восстановления развёрнутых узлов " + tree_key + ": " + e.what());
  }
}

void SizeManager::_restore_tree_selected(const std::string& tree, const std::string& tree_key) {
  try {
    const std::string selected = json_text(json_object(json_object(_load_config(), "trees"), tree_key), "selected_item");
    if (selected.empty() || tk_checked({tree, "exists", selected}) != "1") return;
    // The selection command expects a list of items, so the id is wrapped; otherwise one with
    // spaces would be taken as several.
    tk_checked({tree, "selection", "set", tk_checked({"list", selected})});
    tk_checked({tree, "see", selected});
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка восстановления выбранного узла " + tree_key + ": " + e.what());
  }
}

// Walks the whole tree for open nodes and replaces the record. Of several selected items only the
// first is stored.
void SizeManager::save_tree_hierarchy_state(const std::string& tree, const std::string& tree_key) {
  try {
    if (!widget_exists(tree)) return;
    std::vector<std::string> nodes;
    walk_preorder(tree, "", nodes);
    Json expanded = Json::array();
    for (const std::string& node : nodes)
      if (tk_true(tk_checked({tree, "item", node, "-open"}))) expanded.push_back(node);
    const std::vector<std::string> selection = tk_list(tk_checked({tree, "selection"}));
    // No selection is written as null, which the field table allows for this field.
    section("trees")[tree_key] =
        Json{{"expanded_items", expanded}, {"selected_item", selection.empty() ? Json(nullptr) : Json(selection[0])}};
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сохранения состояния дерева " + tree_key + ": " + e.what());
  }
}

// Expansion comes before selection. No event is bound here, so later changes are stored only when
// save_tree_hierarchy_state is called.
void SizeManager::setup_tree_hierarchy(const std::string& tree, const std::string& tree_key,
                                       bool expand_all_if_never_saved) {
  try {
    _restore_tree_expanded(tree, tree_key, expand_all_if_never_saved);
    _restore_tree_selected(tree, tree_key);
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка настройки дерева " + tree_key + ": " + e.what());
  }
}

// Erases the record and, for a tree with a default one, closes all nodes, opens the default ones
// and sets or clears the selection. Default items the tree lacks are passed over.
void SizeManager::reset_tree_hierarchy(const std::string& tree_key, const std::optional<std::string>& tree) {
  try {
    erase_layout("trees", tree_key);
    const Json& trees = json_object(defaults, "trees");
    if (tree && trees.contains(tree_key)) {
      const Json& record = trees[tree_key];
      std::vector<std::string> nodes;
      walk_preorder(*tree, "", nodes);
      for (const std::string& node : nodes) tk_checked({*tree, "item", node, "-open", "0"});
      for (const std::string& id : json_text_list(record, "expanded_items"))
        if (tk_checked({*tree, "exists", id}) == "1") tk_checked({*tree, "item", id, "-open", "1"});
      const std::string selected = json_text(record, "selected_item");
      if (!selected.empty() && tk_checked({*tree, "exists", selected}) == "1")
        tk_checked({*tree, "selection", "set", tk_checked({"list", selected})});
      else
        tk_checked({*tree, "selection", "set", ""});
    }
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сброса дерева " + tree_key + ": " + e.what());
  }
}

// ---------------------------------------------------------------- panes

int SizeManager::paned_minimum(const std::string& paned_key) const {
  // The -1 marks an absent minimum, so a configured 0 still counts. The order is: first number of
  // a pair, single number, default position of the panel, and finally 100.
  Json m = _get_min_size(paned_key, -1);
  if (m.is_array()) return m[0].get<int>();
  if (m.is_number() && m.get<int>() >= 0) return m.get<int>();
  const Json& panels = json_object(defaults, "panels");
  if (auto it = panels.find(paned_key); it != panels.end() && it->is_number()) return it->get<int>();
  return 100;
}

// Moves the sash to the stored position. An exception leads to another try after the same delay; a
// missing or too small position ends the attempts.
void SizeManager::apply_paned_position(const std::string& paned, const std::string& paned_key, int index, int minimum,
                                       int delay, int attempt) {
  try {
    const Json& record = json_object(json_object(_load_config(), "panels"), paned_key);
    auto it = record.find("position");
    if (it == record.end() || !it->is_number()) return;
    const int position = it->get<int>();
    // The same limit as in save_paned_position, so a position stored under a lower minimum is not
    // applied.
    if (position < minimum) return;
    if (tk_checked({"winfo", "viewable", paned}) != "1") return;
    if (static_cast<int>(tk_list(tk_checked({paned, "panes"})).size()) <= index) return;
    tk_checked({paned, "sashpos", std::to_string(index), std::to_string(position)});
  } catch (const std::exception&) {
    // Attempts count from 0, so with a limit of 10 the last one is number 9.
    if (attempt + 1 >= PANED_MAX_ATTEMPTS) return;
    ui_after(delay, [this, alive = alive_, paned, paned_key, index, minimum, delay, attempt] {
      if (*alive) apply_paned_position(paned, paned_key, index, minimum, delay, attempt + 1);
    });
  }
}

void SizeManager::save_paned_position(const std::string& paned, const std::string& paned_key, int index) {
  try {
    if (!widget_exists(paned)) return;
    const int position = to_int(tk_checked({paned, "sashpos", std::to_string(index)}));
    // A pane pushed below its minimum is not stored, and the earlier position stays in the file.
    if (position < paned_minimum(paned_key)) return;
    section("panels")[paned_key] = Json{{"position", position}};
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сохранения панели " + paned_key + ": " + e.what());
  }
}

// Restores the position after a delay, since Tk limits a sash to the present size of the widget,
// which is settled only after layout. Dragging and releasing both arm the same delayed save.
void SizeManager::setup_paned(const std::string& paned, const std::string& paned_key, int index, bool auto_save,
                              int delay) {
  try {
    const int minimum = paned_minimum(paned_key);
    ui_after(delay, [this, alive = alive_, paned, paned_key, index, minimum, delay] {
      if (*alive) apply_paned_position(paned, paned_key, index, minimum, delay, 0);
    });
    if (auto_save) {
      const std::string arm = callback([this, paned, paned_key, index](const auto&) {
        _schedule_save(
            "paned_" + paned_key, [this, paned, paned_key, index] { save_paned_position(paned, paned_key, index); },
            PANED_SAVE_DELAY_MS);
      });
      tk_checked({"bind", paned, "<ButtonRelease-1>", arm});
      tk_checked({"bind", paned, "<B1-Motion>", arm});
    }
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка настройки панели " + paned_key + ": " + e.what());
  }
}

// Moves the sash back only when the defaults hold a number for this panel; the record is erased in
// either case.
void SizeManager::reset_paned(const std::string& paned_key, const std::optional<std::string>& paned, int index) {
  try {
    erase_layout("panels", paned_key);
    const Json& panels = json_object(defaults, "panels");
    if (paned && panels.contains(paned_key) && panels[paned_key].is_number())
      tk_checked({*paned, "sashpos", std::to_string(index), std::to_string(panels[paned_key].get<int>())});
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сброса панели " + paned_key + ": " + e.what());
  }
}

// ---------------------------------------------------------------- notebook

namespace {

std::vector<std::string> notebook_tabs(const std::string& notebook) { return tk_list(tk_checked({notebook, "tabs"})); }

// The index of the first tab in state normal, or nothing.
std::optional<int> first_normal_tab(const std::string& notebook) {
  const auto tabs = notebook_tabs(notebook);
  // Indices count hidden tabs too, so the result fits the index used by select and by the stored
  // record.
  for (size_t i = 0; i < tabs.size(); ++i)
    if (tk_checked({notebook, "tab", std::to_string(i), "-state"}) == "normal") return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

// Stores the index of the current tab, and the order as the indices from 0: three tabs give [0, 1,
// 2].
void SizeManager::save_notebook_tab(const std::string& notebook, const std::string& notebook_key) {
  try {
    if (!widget_exists(notebook)) return;
    const int active = to_int(tk_checked({notebook, "index", "current"}));
    const int count = static_cast<int>(notebook_tabs(notebook).size());
    Json order = Json::array();
    for (int i = 0; i < count; ++i) order.push_back(i);
    section("tabs")[notebook_key] = Json{{"active_tab", active}, {"tab_order", order}};
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сохранения вкладки " + notebook_key + ": " + e.what());
  }
}

// Selects the stored tab and then binds the saving event. An index beyond the present tabs is
// ignored, and Tk's own choice stays.
void SizeManager::setup_notebook(const std::string& notebook, const std::string& notebook_key, bool auto_save) {
  try {
    const Json& record = json_object(json_object(_load_config(), "tabs"), notebook_key);
    const int count = static_cast<int>(notebook_tabs(notebook).size());
    if (auto it = record.find("active_tab"); it != record.end() && it->is_number_integer()) {
      int active = it->get<int>();
      if (active >= 0 && active < count) {
        // Selecting a hidden tab would bring it back into view, so the first normal one is taken
        // instead. With no normal tab the index becomes -1 and nothing is selected.
        if (tk_checked({notebook, "tab", std::to_string(active), "-state"}) == "hidden") {
          auto normal = first_normal_tab(notebook);
          active = normal ? *normal : -1;
        }
        if (active >= 0) tk_checked({notebook, "select", std::to_string(active)});
      }
    }
    if (auto_save) {
      const std::string arm = callback([this, notebook, notebook_key](const auto&) {
        _schedule_save(
            "tab_" + notebook_key, [this, notebook, notebook_key] { save_notebook_tab(notebook, notebook_key); },
            TAB_SAVE_DELAY_MS);
      });
      tk_checked({"bind", notebook, "<<NotebookTabChanged>>", arm});
    }
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка настройки вкладок " + notebook_key + ": " + e.what());
  }
}

// Sets the state of each tab by asking `allowed` with its index. Errors are thrown on to the
// caller, which logs them.
void SizeManager::apply_tab_access(const std::string& notebook, const TabAccessControl& allowed) {
  const int count = static_cast<int>(notebook_tabs(notebook).size());
  for (int i = 0; i < count; ++i)
    tk_checked({notebook, "tab", std::to_string(i), "-state", allowed(i) ? "normal" : "hidden"});
  const std::string current = tk_checked({notebook, "select"});
  // Checked after all states are set, so the replacement is chosen from the final ones.
  if (current.empty() || tk_checked({notebook, "tab", current, "-state"}) == "hidden") {
    if (auto normal = first_normal_tab(notebook)) tk_checked({notebook, "select", std::to_string(*normal)});
  }
}

// Access is applied before the stored tab is selected; in this order a stored tab that is now
// forbidden is already hidden and gets replaced. The function is kept for
// update_tab_access_control.
void SizeManager::setup_notebook_with_access_control(const std::string& notebook, const std::string& notebook_key,
                                                     TabAccessControl access_control_func, bool auto_save) {
  try {
    tab_access_[notebook_key] = access_control_func;
    apply_tab_access(notebook, access_control_func);
    setup_notebook(notebook, notebook_key, auto_save);
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка настройки вкладок " + notebook_key + ": " + e.what());
  }
}

// Asks the stored access function again, for use when its answers may have changed. A key that was
// not set up with access control is ignored. The save shares its timer with tab changes, so both
// end in one write.
void SizeManager::update_tab_access_control(const std::string& notebook_key, const std::string& notebook) {
  try {
    auto it = tab_access_.find(notebook_key);
    if (it == tab_access_.end()) return;
    apply_tab_access(notebook, it->second);
    _schedule_save(
        "tab_" + notebook_key, [this, notebook, notebook_key] { save_notebook_tab(notebook, notebook_key); },
        TAB_SAVE_DELAY_MS);
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка обновления доступа к вкладкам " + notebook_key + ": " + e.what());
  }
}

// Erases the record and selects the default tab if the defaults name one.
void SizeManager::reset_notebook(const std::string& notebook_key, const std::optional<std::string>& notebook) {
  try {
    erase_layout("tabs", notebook_key);
    const Json& record = json_object(json_object(defaults, "tabs"), notebook_key);
    if (notebook && record.contains("active_tab"))
      tk_checked({*notebook, "select", std::to_string(json_int(record, "active_tab", 0))});
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сброса вкладок " + notebook_key + ": " + e.what());
  }
}

// ---------------------------------------------------------------- filters

void SizeManager::save_filter(const std::string& filter_key, const std::string& search_widget) {
  try {
    if (!widget_exists(search_widget)) return;
    const std::string text = trim(tk_checked({search_widget, "get"}), " \t\n\r\f\v");
    // A filter that was not set up gets a history of 20 entries of the "file_search" type.
    const FilterSetup setup = filters_.count(filter_key) ? filters_[filter_key] : FilterSetup{20, "file_search"};
    Json& record = section("filters")[filter_key];
    if (!record.is_object()) record = Json::object();
    record["search_text"] = text;
    if (setup.history_type == "file_search") {
      std::vector<std::string> history = json_text_list(record, "file_search_history");
      if (!text.empty()) {
        // The text moves to the front without a duplicate: "b" saved on top of "a", "b" gives "b",
        // "a".
        history.erase(std::remove(history.begin(), history.end(), text), history.end());
        history.insert(history.begin(), text);
      }
      // The oldest entries fall off the end: with a limit of 2, adding "c" to "a", "b" leaves "c",
      // "a". A negative limit counts as 0.
      if (static_cast<int>(history.size()) > setup.max_history) history.resize(std::max(0, setup.max_history));
      record["file_search_history"] = history;
    }
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сохранения фильтра " + filter_key + ": " + e.what());
  }
}

void SizeManager::setup_filter(const std::string& filter_key, const std::optional<std::string>& search_widget,
                               int max_history, const std::string& history_type) {
  try {
    // Kept even without a search widget, because save_filter takes the history limit and type from
    // here.
    filters_[filter_key] = FilterSetup{max_history, history_type};
    if (!search_widget) return;
    const std::string text = json_text(json_object(json_object(_load_config(), "filters"), filter_key), "search_text");
    if (!text.empty()) {
      // The stored text goes in before the events are bound, so restoring it does not itself start
      // a save through them.
      tk_checked({*search_widget, "delete", "0", "end"});
      tk_checked({*search_widget, "insert", "0", text});
    }
    const std::string widget = *search_widget;
    const std::string arm = callback([this, filter_key, widget](const auto&) {
      _schedule_save(
          "filter_" + filter_key, [this, filter_key, widget] { save_filter(filter_key, widget); },
          FILTER_SAVE_DELAY_MS);
    });
    const std::string now = callback([this, filter_key, widget](const auto&) { save_filter(filter_key, widget); });
    // Typing saves after a pause, and leaving the field saves at once.
    tk_checked({"bind", widget, "<KeyRelease>", arm});
    tk_checked({"bind", widget, "<FocusOut>", now});
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка настройки фильтра " + filter_key + ": " + e.what());
  }
}

std::vector<std::string> SizeManager::get_filter_history(const std::string& filter_key,
                                                         const std::string& history_type) {
  // Only this one type has a history; another gives an empty list.
  if (history_type != "file_search") return {};
  return json_text_list(json_object(json_object(_load_config(), "filters"), filter_key), "file_search_history");
}

// Erases the text together with its history and empties the field. The limit and type given at
// setup stay in force.
void SizeManager::reset_filter(const std::string& filter_key, const std::optional<std::string>& search_widget) {
  try {
    erase_layout("filters", filter_key);
    if (search_widget) tk_checked({*search_widget, "delete", "0", "end"});
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сброса фильтра " + filter_key + ": " + e.what());
  }
}

// ---------------------------------------------------------------- theme

void SizeManager::setup_theme(const std::optional<std::string>& theme_name, const std::optional<std::string>& root) {
  // The name is taken from the argument, then from the stored theme, then "default". A name the
  // theme table does not contain also ends as "default", and the chosen one is stored.
  try {
    std::string name = theme_name.value_or("");
    if (name.empty()) name = json_text(json_object(_load_config(), "theme"), "theme_name");
    if (name.empty() || !themes.contains(name)) name = "default";
    Json& theme = section("theme");
    theme["theme_name"] = name;
    _config_modified = true;
    _save_config();
    // Only the background of the given root is set here, white if the theme names none.
    if (root) tk_checked({*root, "configure", "-background", json_text(themes[name], "background", "#ffffff")});
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка применения темы: " + e.what());
  }
}

std::vector<std::string> SizeManager::get_available_themes() const {
  std::vector<std::string> names;
  for (const auto& [name, colours] : themes.items()) names.push_back(name);
  return names;
}

// An unknown name gives the default theme, or an empty object if that is absent too.
Json SizeManager::get_theme_info(const std::string& theme_name) const {
  if (auto it = themes.find(theme_name); it != themes.end()) return *it;
  return themes.value("default", Json::object());
}

void SizeManager::reset_theme() {
  try {
    Json& config = _load_config();
    // The default replaces a stored theme; if none is stored, none is added.
    if (config.contains("theme")) config["theme"] = json_object(defaults, "theme");
    _config_modified = true;
    _save_config();
  } catch (const std::exception& e) {
    log_warning(std::string(LOG) + "Ошибка сброса темы: " + e.what());
  }
}

// Picks the reset by type name. "table" means columns and sorting, "tree" means open nodes and
// selection, though both concern tree widgets. The theme has no key, so the other arguments are
// ignored for it. An unknown type is logged and changes nothing.
void SizeManager::reset_element(const std::string& element_type, const std::string& element_key,
                                const std::optional<std::string>& element) {
  if (element_type == "window")
    reset_window(element_key, element);
  else if (element_type == "table")
    reset_tree(element_key, element);
  else if (element_type == "panel")
    reset_paned(element_key, element);
  else if (element_type == "tab")
    reset_notebook(element_key, element);
  else if (element_type == "tree")
    reset_tree_hierarchy(element_key, element);
  else if (element_type == "filter")
    reset_filter(element_key, element);
  else if (element_type == "theme")
    reset_theme();
  else
    log_warning(std::string(LOG) + "Неизвестный тип элемента: " + element_type);
}

}  // namespace qvt
