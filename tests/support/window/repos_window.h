// The repositories tab in a test window: APT list files below a test folder
// (never this host's /etc/apt), message boxes recorded and answered instead of
// shown, and small readers of the tab's menu, dialogs and rows. Tk thread.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gui/application/application.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "repos/repo_paths.h"
#include "support/window/app_window.h"
#include "support/window/tk_child.h"

namespace qvt::test {

// The list files of a test machine below `root`.
struct TestLists {
  // `as_root`: the tab makes and restores the first-run snapshot, as root does.
  explicit TestLists(const std::filesystem::path& r, bool as_root = false)
      : root(r), paths(repo_paths_under(r.string(), as_root)) {
    std::filesystem::create_directories(paths.sources_list_d);
  }
  std::filesystem::path root;
  RepoPaths paths;

  std::filesystem::path main() const { return paths.sources_list; }
  std::filesystem::path dropin(const std::string& name) const {
    return std::filesystem::path(paths.sources_list_d) / name;
  }
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Selects the repositories tab and waits until its table is on the screen.
inline bool show_repos_tab(Application& app) {
  tcl_call({app.notebook, "select", app.frame_of(TAB_REPOS)});
  return pump_until([&] { return tk_value({"winfo", "viewable", app.repos_tab->tree}) == "1"; });
}

// Words of a Tcl list (item ids, children).
inline std::vector<std::string> tcl_list(const std::string& list) {
  std::vector<std::string> out;
  const int n = std::stoi(tk_value({"llength", list}));
  for (int i = 0; i < n; ++i) out.push_back(tk_value({"lindex", list, std::to_string(i)}));
  return out;
}

// The lists most tests start from: sources.list with two enabled entries,
// one disabled and comments between them; a.list with one entry.
inline constexpr const char* FIXTURE_MAIN_LIST =
    "# Основной репозиторий\n"
    "deb http://mirror.example/astra 1.8_x86-64 main contrib\n"
    "# Исходники\n"
    "deb-src http://mirror.example/astra 1.8_x86-64 main\n"
    "#deb http://old.example/astra 1.7_x86-64 main\n";
inline constexpr const char* FIXTURE_A_LIST = "deb http://a.example/repo stable main\n";
inline void write_fixture_lists(const TestLists& lists) {
  TestLists::write(lists.main(), FIXTURE_MAIN_LIST);
  TestLists::write(lists.dropin("a.list"), FIXTURE_A_LIST);
}

// Runs the binding of `sequence` on `widget` as Tk would for a click at
// (x, y); false when nothing is bound.
inline bool fire_binding(const std::string& widget, const std::string& sequence, int x, int y) {
  std::string script = tk_value({"bind", widget, sequence});
  if (script.empty()) return false;
  const std::pair<const char*, std::string> fields[] = {
      {"%W", widget}, {"%x", std::to_string(x)}, {"%y", std::to_string(y)}, {"%X", std::to_string(x)},
      {"%Y", std::to_string(y)}};
  for (const auto& [field, value] : fields)
    for (std::size_t at = script.find(field); at != std::string::npos; at = script.find(field, at + value.size()))
      script.replace(at, 2, value);
  return tcl_call({"uplevel", "#0", script}).ok;
}

// The point inside a row, relative to the table.
inline std::pair<int, int> row_point(Application& app, const std::string& row) {
  tcl_call({"update", "idletasks"});
  const auto box = tcl_list(tk_value({app.repos_tab->tree, "bbox", row}));
  if (box.size() < 4) return {0, 0};
  return {std::stoi(box[0]) + 10, std::stoi(box[1]) + std::stoi(box[3]) / 2};
}

// A check box's value ("1" ticked).
inline std::string check_value(const std::string& check) {
  return tk_value({"set", tk_value({check, "cget", "-variable"})});
}

// The boxes the tab asked for; questions answered from `answers` ("yes" once
// it is empty), error boxes with "ok".
struct RecordedBoxes {
  std::vector<RepoMessageBox> seen;
  std::deque<std::string> answers;

  void install(Application& app) {
    app.repos_tab->message_box = [this](const RepoMessageBox& box) {
      seen.push_back(box);
      if (box.type != "yesno") return std::string("ok");
      if (answers.empty()) return std::string("yes");
      std::string answer = answers.front();
      answers.pop_front();
      return answer;
    };
  }
  std::string last() const { return seen.empty() ? std::string() : seen.back().title + ": " + seen.back().text; }
};

// A window of `variant`'s tabs over `dir` whose repositories tab reads `lists`.
inline ApplicationOptions repos_window_options(const std::filesystem::path& dir, const TestLists& lists) {
  ApplicationOptions options = window_options_in(dir);
  options.repo_paths = lists.paths;
  return options;
}

inline std::vector<std::string> repo_rows(Application& app) {
  return tcl_list(tk_value({app.repos_tab->tree, "children", ""}));
}
// One cell of a row ("status", "type", "uri", ...).
inline std::string repo_cell(Application& app, const std::string& row, const std::string& column) {
  return tk_value({app.repos_tab->tree, "set", row, column});
}
// The URIs of the rows, top to bottom.
inline std::vector<std::string> repo_uris(Application& app) {
  std::vector<std::string> uris;
  for (const auto& row : repo_rows(app)) uris.push_back(repo_cell(app, row, "uri"));
  return uris;
}

// A menu's entries: labels, "-" for a separator.
inline std::vector<std::string> menu_labels(const std::string& menu) {
  std::vector<std::string> labels;
  const std::string last = tk_value({menu, "index", "end"});
  if (last == "none" || last.starts_with("<error")) return labels;
  for (int i = 0; i <= std::stoi(last); ++i) {
    const std::string index = std::to_string(i);
    labels.push_back(tk_value({menu, "type", index}) == "separator" ? std::string("-")
                                                                     : tk_value({menu, "entrycget", index, "-label"}));
  }
  return labels;
}
// Invokes the entry labelled `label`; false when there is none.
inline bool invoke_menu_entry(const std::string& menu, const std::string& label) {
  const auto labels = menu_labels(menu);
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == label) return tcl_call({menu, "invoke", std::to_string(i)}).ok;
  return false;
}

// The open toplevel titled `title` ("" when none).
inline std::string find_toplevel(const std::string& title) {
  for (const auto& child : tcl_list(tk_value({"winfo", "children", "."})))
    if (tk_value({"winfo", "toplevel", child}) == child && tk_value({"wm", "title", child}) == title) return child;
  return {};
}

// The tab's status line: its text and colour; the small execution log; a button's state.
inline std::string repos_status_text(Application& app) {
  return tk_value({app.repos_tab->repos_status_label, "cget", "-text"});
}
inline std::string repos_status_colour(Application& app) {
  return tk_value({app.repos_tab->repos_status_label, "cget", "-foreground"});
}
inline std::string small_log_text(Application& app) {
  return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"});
}
inline std::string button_state(const std::string& button) { return tk_value({button, "cget", "-state"}); }

inline void set_entry(const std::string& entry, const std::string& text) {
  tcl_call({entry, "delete", "0", "end"});
  tcl_call({entry, "insert", "0", text});
}

}  // namespace qvt::test
