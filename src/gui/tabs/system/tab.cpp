/*
 * Builds the system tab and keeps its texts and gauges current, and also opens the system monitor
 * and the dialog with a component's file. Building stores the widget paths in the tab; later
 * passes address the widgets through those paths. Two timer chains then run: a gauge pass that
 * measures on the Tk thread, and a fact pass that gathers on a worker. Each pass arms its
 * successor, so the chain stays alive only if every way out of a pass arms it again. Workers get
 * copies of what they need and hand label changes back through a poster taken from the window
 * beforehand.
 */
#include "gui/tabs/system/tab.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/base/constants.h"
#include "core/base/identity.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/named_thread.h"
#include "core/process/operator_launch.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/size_manager.h"
#include "gui/widgets/tool_tip.h"
#include "core/text/strings.h"
#include "gui/tk/window_class.h"
#include "gui/widgets/progress_panel_view.h"
#include "gui/tk/tk_calls.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

// Values use the plain font and captions the bold one. The wrap procs read the font back from the
// label, so a change here carries over to the spare width they reserve.
constexpr const char* VALUE_FONT = "Arial 9";
constexpr const char* CAPTION_FONT = "Arial 9 bold";
constexpr const char* SYSTEM_MONITORS[] = {"gnome-system-monitor", "mate-system-monitor", "ksysguard",
                                           "xfce4-taskmanager", "lxtask"};

// Does nothing when the widget is gone, since results may arrive after the tab was torn down. An
// empty colour leaves the foreground as it is at that moment.
void set_system_label(const std::string& label, const std::string& text, const std::string& colour = "") {
  if (!widget_exists(label)) return;
  if (colour.empty())
    tcl_call({label, "configure", "-text", text});
  else
    tcl_call({label, "configure", "-text", text, "-foreground", colour});
}

// Runs `fn` `delay_ms` from now on the Tk thread while the window exists.
void arm(SystemTab& tab, int delay_ms, std::function<void(SystemTab&)> fn) {
  // The poster is taken here, at arming time, and copied into the timer callback, which does
  // nothing except post. The tab travels as a raw pointer, so it must still exist when `fn` runs.
  auto post = tab.window.detached_poster();
  SystemTab* target = &tab;
  tab.window.timers().schedule_after(delay_ms,
                                     [post, target, fn = std::move(fn)] { post([target, fn] { fn(*target); }); });
}

// Used space counts from all free blocks (f_bfree), free space from those open to ordinary users
// (f_bavail), so used plus free may fall short of the total. With 1000 blocks of 4096 bytes, 300
// free and 250 available, total is 4096000, used 2867200 and free 1024000; the missing 204800
// bytes are the 50 reserved blocks.
std::optional<DiskUsage> statvfs_root() {
  struct statvfs vfs {};
  if (::statvfs("/", &vfs) != 0) return std::nullopt;
  DiskUsage usage;
  // The block count is widened to 64 bits before multiplying, so the byte product isn't cut off
  // where the statvfs fields are narrower.
  usage.total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  usage.free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  usage.used = static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
  return usage;
}

// Returns the exit code, or -1 when the child did not exit by itself. `out` may be null; otherwise
// it is filled whatever the result, so callers test the code before using the text.
int run_real_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* out) {
  ChildRun run = ChildProcess::run(argv, timeout);
  if (out) *out = run.out;
  return run.exited() ? run.exit_code : -1;
}

// Only a positive result of the launch counts as started; it says nothing of how the program fares
// afterwards.
bool launch_real_detached(const std::vector<std::string>& argv) {
  return launch_for_operator(argv) > 0;
}

// Long values (a release name, a processor model, a path) wrap instead of
// widening their cells past the window; the wrap widths follow the cells'
// sizes. A label's width can pass its wrap length by part of a character, so
// the room keeps one wide character spare.
//   FACT_WRAP_PROC cell: the value beside its caption, or under it when the
//     caption leaves less than MIN_BESIDE pixels (a long caption in a narrow
//     column), wrapped to the room it has. The choice follows the cell's
//     width alone, so it cannot swing back and forth.
//   LINES_WRAP_PROC container margin labels: each label, one per line, gets
//     the container's width less `margin`.
constexpr const char* FACT_WRAP_PROC = "::qvt_system_wrap_fact";
constexpr const char* LINES_WRAP_PROC = "::qvt_system_wrap_lines";
// Pixels the value needs beside its caption; with less it moves below.
constexpr int MIN_BESIDE = 150;
// Tk treats a wrap length of zero or less as no wrapping at all. A cell that is still one pixel
// wide before its first layout would give a negative room, so both procs raise it to this floor.
constexpr int MIN_WRAP = 40;

// Each proc is created only when Tcl does not know it yet, so the tab and the file dialog can both
// call this. Example for the cell proc with a caption of 100 pixels and a spare of 12: a cell of
// 300 leaves 300 - 100 - 8 - 12 = 180, enough for the value to stay beside it; a cell of 240
// leaves 120, so the value goes below and wraps at 240 - 12 = 228. Packing and wrap length change
// only when they differ, which keeps a resize from causing further needless ones.
void define_wrap_procs() {
  const std::string min_wrap = std::to_string(MIN_WRAP);
  if (tcl_call({"info", "procs", FACT_WRAP_PROC}).value != FACT_WRAP_PROC)
    tk_checked({"proc", FACT_WRAP_PROC, "cell",
                "set caption $cell.caption\n"
                "set value $cell.value\n"
                "if {![winfo exists $value]} return\n"
                "set spare [font measure [$value cget -font] W]\n"
                "set room [expr {[winfo width $cell] - [winfo reqwidth $caption] - 8 - $spare}]\n"
                "if {$room >= " +
                    std::to_string(MIN_BESIDE) +
                    "} {\n"
                    "  set side left\n"
                    "} else {\n"
                    "  set side top\n"
                    "  set room [expr {[winfo width $cell] - $spare}]\n"
                    "}\n"
                    "if {[dict get [pack info $value] -side] ne $side} {\n"
                    "  pack configure $caption -side $side -anchor nw\n"
                    "  pack configure $value -side $side -anchor nw -padx [expr {$side eq {left} ? 4 : 0}]\n"
                    "}\n"
                    "if {$room < " +
                    min_wrap + "} {set room " + min_wrap +
                    "}\n"
                    "if {[$value cget -wraplength] != $room} {$value configure -wraplength $room}"});
  // Labels already destroyed are skipped, because the container can still get a <Configure> after
  // one of them is gone. A container of 400 pixels with a margin of 20 and a spare of 12 wraps its
  // labels at 368.
  if (tcl_call({"info", "procs", LINES_WRAP_PROC}).value != LINES_WRAP_PROC)
    tk_checked({"proc", LINES_WRAP_PROC, "container margin labels",
                "foreach label $labels {\n"
                "  if {![winfo exists $label]} continue\n"
                "  set room [expr {[winfo width $container] - $margin - [font measure [$label cget -font] W]}]\n"
                "  if {$room < " +
                    min_wrap + "} {set room " + min_wrap +
                    "}\n"
                    "  if {[$label cget -wraplength] != $room} {$label configure -wraplength $room}\n"
                    "}"});
}

// Keeps `labels` wrapped to the width of `container` less `margin`.
void wrap_lines(const std::string& container, int margin, const std::vector<std::string>& labels) {
  // The script is put together by Tcl's own `list`, so paths and the nested label list stay single
  // words whatever characters they hold. The binding replaces an earlier <Configure> script on the
  // same container: pass all its labels in one call.
  std::vector<std::string> list = {"list"};
  list.insert(list.end(), labels.begin(), labels.end());
  tk_checked({"bind", container, "<Configure>",
              tk_checked({"list", LINES_WRAP_PROC, container, std::to_string(margin), tk_checked(list)})});
}

// A caption and its value label in one grid cell, the cell as wide as its
// column; returns the value label.
std::string fact_cell(SystemTab& tab, const std::string& group, int row, int column, const std::string& caption,
                      const std::string& attribute, const std::string& initial) {
  // Row and column digits are simply joined, so row 1, column 2 becomes `.c12`. Names stay unique
  // as long as both are single digits.
  const std::string cell = group + ".c" + std::to_string(row) + std::to_string(column);
  tk_checked({"ttk::frame", cell});
  // Sticking to both sides makes the cell follow the column's width instead of its text, and the
  // wrap proc relies on that width.
  tk_checked({"grid", cell, "-row", std::to_string(row), "-column", std::to_string(column), "-sticky", "new", "-padx",
              "5", "-pady", "2"});
  tk_checked({"ttk::label", cell + ".caption", "-text", caption, "-font", CAPTION_FONT});
  tk_checked(
      {"ttk::label", cell + ".value", "-text", initial, "-font", VALUE_FONT, "-anchor", "nw", "-justify", "left"});
  tk_checked({"pack", cell + ".caption", "-side", "left", "-anchor", "nw"});
  tk_checked({"pack", cell + ".value", "-side", "left", "-anchor", "nw", "-padx", "4"});
  // Bound to the cell, not the value: the proc changes the value's own size, while the cell's
  // width comes from the grid.
  tk_checked({"bind", cell, "<Configure>", tk_checked({"list", FACT_WRAP_PROC, cell})});
  // `attribute` is the key under which refreshes find this label again; it has to match the key
  // used in system_fact_texts.
  tab.labels[attribute] = cell + ".value";
  return cell + ".value";
}

// Creates a captioned group whose three columns share one uniform name, so they keep equal widths
// however long the values in them are. Cells go into columns 0 to 2.
std::string fact_group(const std::string& frame, const std::string& name, const std::string& caption) {
  const std::string group = frame + "." + name;
  tk_checked({"ttk::labelframe", group, "-text", caption});
  tk_checked({"pack", group, "-fill", "x", "-padx", "10", "-pady", "3"});
  tk_checked({"grid", "columnconfigure", group, "0 1 2", "-weight", "1", "-uniform", name});
  return group;
}

// The tab owns the tooltip, which therefore lives as long as the tab does, not as long as the
// widget.
void add_tip(SystemTab& tab, const std::string& widget, const std::string& text) {
  tab.tips.push_back(std::make_unique<ToolTip>(widget, text));
}

// Wraps `action` so that a standard exception ends in the log instead of travelling up through
// Tcl's C code, which called the callback. `options` are appended as further option and value
// words for the button, such as a style. Returns `path` for direct use in layout.
std::string button(const std::string& path, const std::string& text, std::function<void()> action,
                   const std::vector<std::string>& options = {}) {
  std::vector<std::string> words = {"ttk::button", path, "-text", text, "-command",
                                    tcl_register_callback([action](const std::vector<std::string>&) {
                                      try {
                                        action();
                                      } catch (const std::exception& e) {
                                        log_error(std::string("Ошибка: ") + e.what());
                                      }
                                    })};
  words.insert(words.end(), options.begin(), options.end());
  tk_checked(words);
  return path;
}

void build_about(SystemTab& tab) {
  const std::string group = tab.frame + ".about";
  tk_checked({"ttk::labelframe", group, "-text", "О программе"});
  tk_checked({"pack", group, "-fill", "x", "-padx", "10", "-pady", "3"});
  const std::string row1 = group + ".r1";
  tk_checked({"ttk::frame", row1});
  tk_checked({"pack", row1, "-fill", "x", "-padx", "5", "-pady", "2"});
  tk_checked({"ttk::label", row1 + ".name", "-text", APP_NAME, "-font", CAPTION_FONT});
  tk_checked({"ttk::label", row1 + ".version", "-text", APP_VERSION, "-font", VALUE_FONT});
  tk_checked({"ttk::label", row1 + ".runtime", "-text", "Tcl/Tk:", "-font", CAPTION_FONT});
  tk_checked(
      {"ttk::label", row1 + ".runtime_version", "-text", tk_checked({"info", "patchlevel"}), "-font", VALUE_FONT});
  for (const char* part : {".name", ".version", ".runtime", ".runtime_version"})
    tk_checked({"pack", row1 + part, "-side", "left", "-padx", "5"});

  const std::string row2 = group + ".r2";
  tk_checked({"ttk::frame", row2});
  tk_checked({"pack", row2, "-fill", "x", "-padx", "5", "-pady", "2"});
  // ttk styles belong to the whole application, so these two carry names of their own and leave
  // the other buttons' look alone.
  tk_checked({"ttk::style", "configure", "SystemReset.TButton", "-font", CAPTION_FONT});
  tk_checked({"ttk::style", "configure", "SystemUpdate.TButton", "-foreground", "darkgreen"});
  // The button actions hold the window itself, not the tab, since all four are window operations.
  Window* window = &tab.window;
  const std::string reset = button(row2 + ".reset", "Сброс настроек", [window] { window->reset_settings(); },
                                   {"-style", "SystemReset.TButton"});
  const std::string readme = button(row2 + ".readme", "О Программе", [window] { window->open_readme(); });
  const std::string help = button(row2 + ".help", "Справка", [window] { window->open_help(); });
  tab.update_check_button =
      button(row2 + ".update_check", "Проверка обновлений", [window] { window->open_update_check_window(); },
             {"-style", "SystemUpdate.TButton"});
  int column = 0;
  // All four columns carry the uniform name "about" and equal weight, so the buttons share the row
  // evenly. The column number is advanced only in the second call, after the button was placed in
  // it.
  for (const std::string& b : {reset, readme, help, tab.update_check_button}) {
    tk_checked({"grid", b, "-row", "0", "-column", std::to_string(column), "-sticky", "ew", "-padx", "3"});
    tk_checked({"grid", "columnconfigure", row2, std::to_string(column++), "-weight", "1", "-uniform", "about"});
  }
  add_tip(tab, reset, "Сбросить все пользовательские настройки (размеры окон, ширина колонок и т.д.)");
  add_tip(tab, readme, "Открыть документацию проекта");
  add_tip(tab, help, "Открыть руководство по работе с программой");
  add_tip(tab, tab.update_check_button, "Проверить наличие обновлений приложения");
}

// Builds the monitor button and three gauges from one table. The CPU gauge starts at "0.0%"
// because it mirrors another widget; the other two show a waiting text until the first
// measurement.
void build_resources(SystemTab& tab) {
  const std::string group = tab.frame + ".resources";
  tk_checked({"ttk::labelframe", group, "-text", "Системные ресурсы"});
  tk_checked({"pack", group, "-fill", "x", "-padx", "10", "-pady", "3"});
  struct Gauge {
    const char* name;
    const char* caption;
    const char* initial;
    const char* tip;
    // Points at the tab's own member, so the loop below can store each created path where the
    // gauge pass looks for it.
    std::string* bar;
    std::string* label;
  };
  const Gauge gauges[] = {
      {"disk", "Диск:", "Проверка...", "Процент занятого места на системном разделе", &tab.disk_progress,
       &tab.disk_space_label},
      {"cpu", "CPU:", "0.0%", "Загрузка CPU всей системы (все процессоры), как на нижней панели",
       &tab.app_cpu_progress, &tab.app_cpu_label},
      {"memory", "Память:", "Проверка...", "Процент занятой оперативной памяти", &tab.memory_progress,
       &tab.memory_label},
  };
  // The gauges share what the monitor button leaves in equal columns, each
  // reading under its bar, wrapped to the column.
  SystemTab* target = &tab;
  tab.system_monitor_button = group + ".monitor";
  // A classic Tk button: the ttk one takes no foreground or background options and would need a
  // style for these colours.
  tk_checked({"button", tab.system_monitor_button, "-text", "Системный монитор", "-font", CAPTION_FONT, "-foreground",
              "white", "-background", "#2196F3", "-command",
              tcl_register_callback([target](const std::vector<std::string>&) { open_system_monitor(*target); })});
  // Packed before the gauges, so the button claims its width first and the expanding gauge frame
  // gets the rest.
  tk_checked({"pack", tab.system_monitor_button, "-side", "right", "-anchor", "n", "-padx", "5", "-pady", "3"});
  const std::string row = group + ".gauges";
  tk_checked({"ttk::frame", row});
  tk_checked({"pack", row, "-side", "left", "-fill", "x", "-expand", "1"});
  tk_checked({"grid", "columnconfigure", row, "0 1 2", "-weight", "1", "-uniform", "gauges"});
  int column = 0;
  for (const auto& g : gauges) {
    const std::string cell = row + "." + g.name;
    tk_checked({"ttk::frame", cell});
    tk_checked(
        {"grid", cell, "-row", "0", "-column", std::to_string(column++), "-sticky", "new", "-padx", "5", "-pady", "3"});
    const std::string line = cell + ".line";
    tk_checked({"ttk::frame", line});
    tk_checked({"pack", line, "-side", "top", "-anchor", "w"});
    tk_checked({"ttk::label", line + ".caption", "-text", g.caption, "-font", CAPTION_FONT});
    *g.bar = line + ".bar";
    tk_checked({"ttk::progressbar", *g.bar, "-length", "100", "-maximum", "100", "-mode", "determinate"});
    for (const std::string& part : {line + ".caption", *g.bar})
      tk_checked({"pack", part, "-side", "left", "-padx", "2"});
    *g.label = cell + ".value";
    tk_checked({"ttk::label", *g.label, "-text", g.initial, "-font", VALUE_FONT, "-anchor", "nw", "-justify", "left"});
    tk_checked({"pack", *g.label, "-side", "top", "-anchor", "w", "-padx", "2"});
    // The margin of 4 is the label's padding of 2 pixels on either side.
    wrap_lines(cell, 4, {*g.label});
    add_tip(tab, *g.bar, g.tip);
  }
  add_tip(tab, tab.system_monitor_button, "Открыть системный монитор для отслеживания ресурсов");
}

// Creates every fact label with a placeholder that stays until the first refresh delivers. The
// process label in the Wine group is not part of that refresh; update_wine_processes fills it.
void build_facts(SystemTab& tab) {
  const std::string linux_group = fact_group(tab.frame, "linux", "Информация о Linux");
  const std::string wait = "Определение...";
  fact_cell(tab, linux_group, 0, 0, "Дистрибутив:", "distro_label", wait);
  fact_cell(tab, linux_group, 0, 1, "Версия:", "distro_version_label", wait);
  fact_cell(tab, linux_group, 0, 2, "Имя компьютера:", "hostname_label", wait);
  fact_cell(tab, linux_group, 1, 0, "Ядро:", "kernel_label", wait);
  fact_cell(tab, linux_group, 1, 1, "Архитектура:", "arch_label", wait);
  fact_cell(tab, linux_group, 1, 2, "Платформа:", "platform_label", wait);
  fact_cell(tab, linux_group, 2, 0, "Уровень защищенности:", "security_level_label", wait);
  fact_cell(tab, linux_group, 2, 1, "Исполнение:", "execution_label", wait);

  const std::string hardware = fact_group(tab.frame, "hardware", "Оборудование");
  fact_cell(tab, hardware, 0, 0, "Процессоры:", "cpu_info_label", wait);
  fact_cell(tab, hardware, 0, 1, "Память:", "total_memory_label", wait);
  fact_cell(tab, hardware, 0, 2, "Графический процессор:", "gpu_label", wait);
  fact_cell(tab, hardware, 1, 0, "Производитель:", "manufacturer_label", wait);
  fact_cell(tab, hardware, 1, 1, "Название изделия:", "product_name_label", wait);
  fact_cell(tab, hardware, 1, 2, "Версия изделия:", "product_version_label", wait);

  const std::string wine = fact_group(tab.frame, "wine", "Wine и процессы");
  fact_cell(tab, wine, 0, 0, "Версия Wine:", "wine_version_label", "Не установлен");
  fact_cell(tab, wine, 0, 1, "Путь к Wine:", "wine_path_label", "Не найден");
  fact_cell(tab, wine, 0, 2, "WINEPREFIX:", "wineprefix_label", "Не найден");
  fact_cell(tab, wine, 1, 0, "Процессы:", "wine_proc_label", "неактивны");
}

// Measures, then arms the next pass. As timers fire once and the next is set only at the end,
// passes cannot pile up when one is slow. If the delay cannot be worked out, 500 ms applies, so
// the chain goes on.
void gauge_pass(SystemTab& tab) {
  try {
    update_resources_info(tab);
  } catch (...) {
    // A failing pass waits for the next one.
  }
  int delay = 500;
  try {
    delay = next_gauge_delay_ms(tab.window);
  } catch (...) {
  }
  arm(tab, delay, gauge_pass);
}

// The next pass is armed from the completion callback, so the 30 seconds start after the texts
// were applied and a slow gather never overlaps the next. The catch covers a failure before the
// worker took over. The lambda's reference is to the SystemTab itself, not to this function's
// parameter, so it stays valid after the return.
void facts_pass(SystemTab& tab) {
  try {
    update_system_info(tab, [&tab] { arm(tab, 30000, facts_pass); });
  } catch (...) {
    arm(tab, 30000, facts_pass);
  }
}

// Lowers the main window and raises the running monitor's window by the
// window tools; nothing is started.
void raise_running_monitor(const SystemTabSources& sources, const std::string& name,
                           const std::function<bool(std::function<void()>)>& post, const std::string& root) {
  // Called on a worker, since it sleeps and waits for commands; only the lowering of the main
  // window goes through `post`. Empty functions in the sources select the real command runner and
  // the real sleep.
  auto run = sources.run_command ? sources.run_command : run_real_command;
  auto pause = sources.sleep ? sources.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  post([root] { tcl_call({"lower", root}); });
  pause(std::chrono::milliseconds(100));
  std::string listing;
  if (run({"wmctrl", "-l"}, std::chrono::seconds(1), &listing) == 0) {
    for (const auto& line : split(listing, '\n')) {
      const std::string lower = to_lower_ascii(line);
      // A window qualifies by the program's name or by the word "monitor" in its line, ignoring
      // ASCII case, as titles often differ from program names. The first word of a `wmctrl -l`
      // line is the window id: from "0x03a00007 0 host System Monitor" the id 0x03a00007 is
      // activated.
      if (lower.find(to_lower_ascii(name)) == std::string::npos && lower.find("monitor") == std::string::npos) continue;
      const auto words = split_words(line);
      if (words.empty()) continue;
      run({"wmctrl", "-i", "-a", words[0]}, std::chrono::seconds(1), nullptr);
      pause(std::chrono::milliseconds(200));
      // The first matching window settles it, whether or not the activation worked; the xdotool
      // way is for a failed listing or one with no match.
      return;
    }
  }
  std::string ids;
  // Here the title must match the program's name. Of several ids the first is taken, then
  // activated, focused and raised in turn, with short pauses for the window manager to keep up.
  if (run({"xdotool", "search", "--name", name}, std::chrono::seconds(1), &ids) != 0) return;
  const auto found = split_words(ids);
  if (found.empty()) return;
  run({"xdotool", "windowactivate", "--sync", found[0]}, std::chrono::seconds(1), nullptr);
  pause(std::chrono::milliseconds(100));
  run({"xdotool", "windowfocus", found[0]}, std::chrono::seconds(1), nullptr);
  pause(std::chrono::milliseconds(100));
  run({"xdotool", "windowraise", found[0]}, std::chrono::seconds(1), nullptr);
}

// The messages go to the bottom panel's stage label, which belongs to the window and is not one of
// the tab's labels.
void set_stage(Window& window, const std::string& text, const std::string& colour) {
  set_system_label(window.bottom_panel().wine_stage_label, text, colour);
}

// The CPU gauge shows the bottom panel's reading (the system's CPU use, which
// the progress manager samples every second), so the window's two CPU gauges
// never disagree; grey "0.0%" while the panel has none.
void show_panel_cpu(SystemTab& tab) {
  const std::string& bar = tab.window.bottom_panel().wine_cpu_progress;
  const std::string& label = tab.window.bottom_panel().wine_cpu_label;
  // The panel's widgets may be absent, so both are checked before either is read.
  if (!widget_exists(bar) || !widget_exists(label)) {
    tk_checked({tab.app_cpu_progress, "configure", "-value", "0"});
    set_system_label(tab.app_cpu_label, "0.0%", "grey");
    return;
  }
  // The colour comes from the style of the panel's bar, so the text here follows its present
  // colour; a style without a background gives grey.
  const std::string colour = tk_checked({"ttk::style", "lookup", CPU_PROGRESS_STYLE, "-background"});
  tk_checked({tab.app_cpu_progress, "configure", "-value", tk_checked({bar, "cget", "-value"})});
  set_system_label(tab.app_cpu_label, tk_checked({label, "cget", "-text"}),
                   colour.empty() ? std::string("grey") : colour);
}

}  // namespace

SystemTab::~SystemTab() = default;

// Functions left empty in the sources stand for the real system and are resolved at each use, not
// here.
SystemTab::SystemTab(Window& w, SystemTabSources s) : window(w), sources(std::move(s)) {}

// Without a frame for this tab nothing is built and the paths stay empty. The wrap procs must come
// first, because the cells bind their names and a <Configure> would otherwise call a proc that
// does not exist.
void SystemTab::build() {
  frame = window.frame_of(TAB_SYSTEM);
  if (frame.empty()) return;
  define_wrap_procs();
  build_about(*this);
  build_resources(*this);
  build_facts(*this);
}

// Call once, after build(): both passes re-arm themselves, so a second call would add a second
// pair of chains. Gauges start after one second, facts after two.
void start_background_resource_update(SystemTab& tab) {
  arm(tab, 1000, gauge_pass);
  arm(tab, 2000, facts_pass);
}

// Gives 500 ms while the tab is selected and 5000 ms while another one is, so a newly shown tab
// may wait up to five seconds for fresh gauges. Without a notebook or an index for the tab it
// stays at 500 ms; when Tk cannot name the selected tab it is 1000 ms.
int next_gauge_delay_ms(Window& window) {
  const auto index = window.tab_index_of(TAB_SYSTEM);
  const std::string& notebook = window.notebook_path();
  if (notebook.empty() || !index) return 500;
  TclResult selected = tcl_call({notebook, "index", "current"});
  if (!selected.ok) return 1000;
  return selected.value == std::to_string(*index) ? 500 : 5000;
}

// Measures only when the tab is visible or when that cannot be told: a missing notebook, an
// unknown index or a failed query lets the pass continue.
void update_resources_info(SystemTab& tab) {
  const auto index = tab.window.tab_index_of(TAB_SYSTEM);
  const std::string& notebook = tab.window.notebook_path();
  if (!notebook.empty() && index) {
    TclResult selected = tcl_call({notebook, "index", "current"});
    if (selected.ok && selected.value != std::to_string(*index)) return;  // hidden: nothing measured
  }
  // One block covers all three gauges in order. An exception at any step ends the pass, and the
  // handler marks disk and memory as failed with empty bars; the CPU gauge keeps what it last
  // showed.
  try {
    const auto usage = tab.sources.disk_usage ? tab.sources.disk_usage() : statvfs_root();
    if (!usage) throw std::runtime_error("statvfs");
    const GaugeReading disk = disk_gauge(usage->total, usage->used, usage->free);
    set_system_label(tab.disk_space_label, disk.label.text, disk.label.colour);
    tk_checked({tab.disk_progress, "configure", "-value", std::to_string(disk.bar)});

    const GaugeReading memory = memory_gauge(_read_text_file(tab.sources.facts.proc / "meminfo"));
    set_system_label(tab.memory_label, memory.label.text, memory.label.colour);
    tk_checked({tab.memory_progress, "configure", "-value", std::to_string(memory.bar)});

    show_panel_cpu(tab);
    // Redraws at once by running idle work only, so no user event can re-enter the code from here.
    tk_checked({"update", "idletasks"});
  } catch (const std::exception&) {
    for (const auto& [label, bar] :
         {std::pair{tab.disk_space_label, tab.disk_progress}, std::pair{tab.memory_label, tab.memory_progress}}) {
      set_system_label(label, "Ошибка проверки", "red");
      if (widget_exists(bar)) tcl_call({bar, "configure", "-value", "0"});
    }
  }
}

// Pairs each gathered fact with the key its label was stored under in build_facts. A key without a
// label is passed over when the texts are applied. Most entries carry no colour; the Wine facts
// bring their own.
std::map<std::string, FactText> system_fact_texts(const SystemFacts& facts) {
  return {
      {"distro_label", {facts.distribution, ""}},
      {"distro_version_label", {facts.version, ""}},
      {"hostname_label", {facts.hostname, ""}},
      {"kernel_label", {facts.kernel, ""}},
      {"arch_label", {facts.architecture, ""}},
      {"platform_label", {facts.platform, ""}},
      {"security_level_label", {facts.security_level, ""}},
      {"execution_label", {facts.execution, ""}},
      {"cpu_info_label", {facts.cpu, ""}},
      {"total_memory_label", {facts.memory, ""}},
      {"gpu_label", {facts.gpu, ""}},
      {"manufacturer_label", {facts.manufacturer, ""}},
      {"product_name_label", {facts.product_name, ""}},
      {"product_version_label", {facts.product_version, ""}},
      {"wine_version_label", facts.wine.version},
      {"wine_path_label", facts.wine.path},
      {"wineprefix_label", facts.wine.prefix},
  };
}

// Reads the default prefix and copies the sources on the calling thread, gathers on a worker, then
// applies the texts through the poster. `then` runs after the labels are set, or directly when the
// worker could not be started.
void update_system_info(SystemTab& tab, std::function<void()> then) {
  std::string wineprefix;
  try {
    wineprefix = tab.window.default_wineprefix();
  } catch (const std::exception&) {
    // No default prefix: "Не найден".
  }
  auto post = tab.window.detached_poster();
  const SystemFactSources sources = tab.sources.facts;
  SystemTab* target = &tab;
  const bool started = start_daemon_thread("SystemFactsThread", [post, sources, wineprefix, target, then] {
    std::map<std::string, FactText> texts;
    try {
      texts = system_fact_texts(gather_system_facts(wineprefix, sources));
    } catch (const std::exception& e) {
      // A failed gather replaces three labels; the others keep their earlier text because the map
      // has no entry for them.
      texts = {{"distro_label", {std::string("Ошибка: ") + e.what(), "red"}},
               {"kernel_label", {"Ошибка", "red"}},
               {"arch_label", {"Ошибка", "red"}}};
    }
    // The tab's label map is read only inside the posted function, so the worker never touches it.
    post([target, texts, then] {
      for (const auto& [attribute, text] : texts) {
        auto label = target->labels.find(attribute);
        if (label != target->labels.end()) set_system_label(label->second, text.text, text.colour);
      }
      if (then) then();
    });
  });
  // Without this a thread that failed to start would end the refresh chain, as the next pass is
  // armed in `then`.
  if (!started && then) then();
}

// Does nothing until the label has been built. The process names are fetched on a worker and shown
// through the poster, with the label's path copied so that the tab itself is not needed later.
void update_wine_processes(SystemTab& tab) {
  if (!tab.labels.count("wine_proc_label")) return;
  auto post = tab.window.detached_poster();
  Window* window = &tab.window;
  const std::string label = tab.labels.at("wine_proc_label");
  start_daemon_thread("WineProcessesThread", [post, window, label] {
    // Stays nullopt when the query throws, which keeps "could not be asked" apart from an empty
    // list, "none running".
    std::optional<std::vector<std::string>> names;
    try {
      names = window->wine_process_names();
    } catch (...) {
    }
    post([label, names] {
      if (!names) return set_system_label(label, "недоступно", "grey");
      if (names->empty()) return set_system_label(label, "неактивны", "grey");
      // One process is green, two or three are orange, four or more red.
      const std::string colour = names->size() == 1 ? "green" : names->size() <= 3 ? "orange" : "red";
      set_system_label(label, join(*names, ", "), colour);
    });
  });
}

// Prefers a monitor that is already running and starts one only when none of the known names is
// found. Everything the worker needs is copied first; the window pointer is used only inside
// posted functions.
void open_system_monitor(SystemTab& tab) {
  const SystemTabSources sources = tab.sources;
  auto post = tab.window.detached_poster();
  Window* window = &tab.window;
  const std::string root = tab.window.main_window();
  // The commands and the short waits run on a worker; the window only gets the results.
  start_daemon_thread("SystemMonitorLaunch", [sources, post, window, root] {
    auto run = sources.run_command ? sources.run_command : run_real_command;
    auto launch = sources.launch_detached ? sources.launch_detached : launch_real_detached;
    try {
      // `pgrep -f` searches whole command lines, and any exit code but 0 means trying the next
      // name. A check that throws is logged and treated the same way.
      for (const char* name : SYSTEM_MONITORS) {
        try {
          if (run({"pgrep", "-f", name}, std::chrono::milliseconds(0), nullptr) != 0) continue;
        } catch (const std::exception& e) {
          log_error(std::string("Ошибка проверки процесса ") + name + ": " + e.what());
          continue;
        }
        try {
          raise_running_monitor(sources, name, post, root);
        } catch (...) {
        }
        // Once a running monitor was found the job is over, even if raising its window failed, so
        // no second one is started.
        return;
      }
      // htop is not offered: started without a terminal it ends at once.
      for (const char* name : SYSTEM_MONITORS) {
        // The array's order is the order of preference: the first installed program is launched,
        // and a failed launch is reported without trying the rest.
        if (find_program(name).empty()) continue;
        const bool started = launch({"sudo", name});
        post([window, started] {
          if (started)
            set_stage(*window, "Системный монитор запущен", "green");
          else
            set_stage(*window, "Ошибка запуска монитора", "red");
        });
        return;
      }
      post([window] { set_stage(*window, "Системный монитор не найден", "orange"); });
    } catch (const std::exception& e) {
      log_error(std::string("Ошибка запуска системного монитора: ") + e.what());
      post([window] { set_stage(*window, "Ошибка запуска монитора", "red"); });
    }
  });
}

// Shows a component's file beside its expected value. The first check path wins, then the record's
// own path; with neither, a warning is logged and no dialog opens.
void _show_system_config_content(Window& window, const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  std::string path;
  if (auto paths = record.check_paths(); !paths.empty()) path = paths.front();
  if (path.empty()) path = record.path();
  if (path.empty()) {
    log_warning("Путь к файлу для компонента " + component_id + " не найден");
    return;
  }
  std::error_code error;
  // A relative path is resolved against the working directory, so the dialog shows the full place
  // that was read.
  if (fs::path(path).is_relative()) path = (fs::current_path(error) / path).string();

  std::string content;
  // The error code overload does not throw; a path that cannot be examined is reported as missing.
  // Such messages take the place of the file's text and so also appear as the current value.
  if (!fs::exists(path, error)) {
    content = "Файл не существует: " + path;
  } else if (auto text = _read_text_file(path)) {
    // Trimming lets a file holding "1" and a line break equal the expected "1" and be shown in
    // green.
    content = trim(*text);
  } else {
    content = "Ошибка при чтении файла: " + std::string(std::strerror(errno));
  }
  const std::string expected = record.check_value_text();
  const std::string name = record.name(component_id);
  // An empty file reads "N/A" on the value line, while the text box below gets a sentence saying
  // so.
  const std::string current = content.empty() ? "N/A" : content;

  // The dialog does not depend on the tab having been built, so it makes sure of the wrap procs
  // itself.
  define_wrap_procs();
  // Counts dialogs over the whole run, so each gets an unused path and a new one cannot clash with
  // one still open.
  static int serial = 0;
  const std::string& root = window.main_window();
  // Under the root window "." the name becomes ".file_content1"; joining without this case would
  // give two leading dots, which Tk rejects.
  const std::string dialog = (root == "." ? std::string() : root) + ".file_content" + std::to_string(++serial);
  tk_checked(toplevel_words(dialog));
  // Kept hidden while it is filled and sized, so it first appears complete.
  tk_checked({"wm", "withdraw", dialog});
  tk_checked({"wm", "title", dialog, "Содержимое файла: " + name});
  tk_checked({"wm", "transient", dialog, root});
  // The window may have no size manager; the dialog then takes the size its contents ask for.
  if (SizeManager* sizes = window.sizes()) sizes->setup_window(dialog, "dialog_file_content");
  tk_checked({"ttk::label", dialog + ".name", "-text", name, "-font", "Arial 14 bold"});
  tk_checked({"ttk::label", dialog + ".path", "-text", "Путь: " + path, "-font", "Arial 10", "-foreground", "#666666"});
  tk_checked({"ttk::label", dialog + ".expected", "-text", "Ожидаемое значение: " + expected, "-font", "Arial 10",
              "-foreground", "#0066cc"});
  tk_checked({"ttk::label", dialog + ".current", "-text", "Текущее значение: " + current, "-font", "Arial 10 bold",
              "-foreground", current == expected ? "#00aa00" : "#ff4444"});
  tk_checked({"frame", dialog + ".rule", "-height", "2", "-background", "#cccccc"});
  tk_checked({"ttk::label", dialog + ".caption", "-text", "Содержимое файла:", "-font", "Arial 11 bold"});
  const std::string body = dialog + ".body";
  tk_checked({"ttk::frame", body});
  tk_checked({"text", body + ".text", "-font", "Courier 10", "-foreground", "black", "-background", "#f5f5f5", "-wrap",
              "word", "-yscrollcommand", body + ".scroll set"});
  tk_checked({"ttk::scrollbar", body + ".scroll", "-orient", "vertical", "-command", body + ".text yview"});
  // The text goes in before the box is disabled, because a disabled text widget ignores
  // insertions.
  tk_checked({body + ".text", "insert", "end", content.empty() ? "Файл пуст или не существует" : content});
  tk_checked({body + ".text", "configure", "-state", "disabled"});
  tk_checked({"pack", body + ".scroll", "-side", "right", "-fill", "y"});
  tk_checked({"pack", body + ".text", "-side", "left", "-fill", "both", "-expand", "1"});
  const std::string close = dialog + ".close";
  // Destroying the dialog also ends its grab, so the main window takes input again.
  tk_checked({"ttk::button", close, "-text", "Закрыть", "-width", "15", "-command", "destroy " + dialog});
  std::vector<std::string> lines;
  for (const char* part : {".name", ".path", ".expected", ".current"}) {
    tk_checked({"pack", dialog + part, "-anchor", "w", "-padx", "10", "-pady", "2"});
    lines.push_back(dialog + part);
  }
  // A long name, path or value wraps to the window's width. The binding is
  // the window's own: its widgets' <Configure> events reach it too.
  wrap_lines(dialog, 20, lines);
  tk_checked({"pack", dialog + ".rule", "-fill", "x", "-padx", "10", "-pady", "5"});
  tk_checked({"pack", dialog + ".caption", "-anchor", "w", "-padx", "10"});
  // Packed before the expanding body, so that in a small window the text shrinks and the button
  // stays visible.
  tk_checked({"pack", close, "-side", "bottom", "-pady", "8"});
  tk_checked({"pack", body, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
  // Modal over the main window: a grab needs a viewable window, so it is
  // taken when the dialog itself is mapped (its children's maps reach the
  // binding too).
  tk_checked({"bind", dialog, "<Map>",
              tk_checked({"list", "apply", "{w d} {if {$w eq $d} {catch {grab set $d}}}", "%W", dialog})});
  // Comes after the <Map> binding: shown earlier, the window could be mapped before the binding
  // existed and the grab would not be taken.
  tk_checked({"wm", "deiconify", dialog});
}

}  // namespace qvt
