/*
 * Replays a chosen log file through the program's global logger and keeps a row of Tk controls in
 * step with it. The bar is built hidden and disabled; a successful load shows it and enables Play,
 * and starting clears the parser state and the raw buffer before the simulator feeds lines from
 * its own thread. Progress reaches the bar in two ways: posts from the replay thread, and a Tk
 * timer that also writes the status text and notices the end. Handlers report exceptions to the
 * log instead of letting them reach Tk.
 */
#include "gui/tabs/terminal/log_replay_bar.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "core/base/error_text.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "gui/file_dialog.h"
#include "gui/tk/tk_calls.h"
#include "gui/tabs/terminal/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/tool_tip.h"
#include "interactive/log_replay_simulator.h"
#include "core/platform/paths.h"
#include "core/text/text_format.h"

namespace qvt {

// The replay thread's newest percentage; at most one post carries it to the
// Tk thread at a time, however fast the lines go.
struct ReplayProgressPost {
  // Stored before `pending` is tested, so a post already on its way can pick up the newer value.
  std::atomic<double> percent{0.0};
  std::atomic<bool> pending{false};
};

namespace {

namespace fs = std::filesystem;

// Both names are global Tcl variables that link the widgets to this code: setting one moves the
// scale or the bar without a widget call. A second bar in the same interpreter would share them.
constexpr const char* SPEED_VAR = "::qvt_replay_speed";
constexpr const char* PROGRESS_VAR = "::qvt_replay_progress";

void replay_error(const std::string& what, const std::exception_ptr& error) {
  universal_print("[REPLAY_ERROR] " + what + ": " + error_text(error), {"analysis", "ERROR", false});
}

std::string speed_text(double speed) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", speed);
  return buf;
}

// Reads the variable behind the scale. Text that does not parse as a number gives normal speed,
// 1.0.
double scale_speed(const TerminalTab& tab) {
  const std::string value = tcl_call({"set", tab.replay_speed_var}).value;
  try {
    return std::stod(value);
  } catch (...) {
    return 1.0;
  }
}

// The combinations in use are Play alone when loaded, stopped or finished, Pause with Stop while
// playing, and Play with Stop while paused.
void set_buttons(const TerminalTab& tab, bool play, bool pause, bool stop) {
  auto state = [](bool on) { return on ? "normal" : "disabled"; };
  tk_checked({tab.replay_play_button, "configure", "-state", state(play)});
  tk_checked({tab.replay_pause_button, "configure", "-state", state(pause)});
  tk_checked({tab.replay_stop_button, "configure", "-state", state(stop)});
}

void set_status(const TerminalTab& tab, const std::string& text, const std::string& colour) {
  tk_checked({tab.replay_status_label, "configure", "-text", text, "-foreground", colour});
}

// An id of 0 means that no look is waiting; resume_replay relies on this to decide whether to arm
// one.
void cancel_progress_timer(TerminalTab& tab) {
  if (tab.replay_progress_timer) tab.window.timers().cancel(tab.replay_progress_timer);
  tab.replay_progress_timer = 0;
}

// The callback keeps a reference to the tab, so the tab must outlive any call of it.
std::string replay_action(TerminalTab& tab, void (*fn)(TerminalTab&)) {
  return tab.window.add_callback([&tab, fn](const std::vector<std::string>&) { fn(tab); });
}

}  // namespace

// Tries LogLinux before Log: with only Log present under /opt/app the answer is /opt/app/Log, with
// neither it is /opt/app. The error_code overload makes an unreadable path count as absent instead
// of throwing.
std::string replay_dialog_folder(const std::string& start_dir) {
  std::error_code ec;
  for (const char* name : {"LogLinux", "Log"}) {
    const fs::path folder = fs::path(start_dir) / name;
    if (fs::is_directory(folder, ec)) return folder.string();
  }
  return start_dir;
}

// Creates the widgets but does not pack the outer frame; open_replay_dialog does that on the first
// successful load. Must run before the other handlers, which use the widget paths stored here.
void create_replay_bar(TerminalTab& tab) {
  if (tab.closed) return;
  // Shared ownership lets the replay thread and queued posts keep using it without going through
  // the tab.
  tab.replay_progress_post = std::make_shared<ReplayProgressPost>();
  tab.replay_speed_var = SPEED_VAR;
  tab.replay_progress_var = PROGRESS_VAR;
  tk_checked({"set", SPEED_VAR, "1.0"});
  tk_checked({"set", PROGRESS_VAR, "0.0"});
  const std::string bar = tab.control_panel + ".replay";
  tab.replay_controls_frame = bar;
  tk_checked({"ttk::frame", bar});
  struct Button {
    const char* name;
    const char* caption;
    const char* tip;
    void (*handler)(TerminalTab&);
    // A pointer to member lets the loop store each button's path in its own field of the tab.
    std::string TerminalTab::*field;
  };
  for (const Button& b : {Button{"play", "Play", "Начать воспроизведение лога", start_replay, &TerminalTab::replay_play_button},
                          Button{"pause", "Pause", "Приостановить воспроизведение", pause_replay,
                                 &TerminalTab::replay_pause_button},
                          Button{"stop", "Stop", "Остановить воспроизведение и сбросить", stop_replay,
                                 &TerminalTab::replay_stop_button}}) {
    const std::string button = bar + "." + b.name;
    tk_checked({"ttk::button", button, "-text", b.caption, "-width", "5", "-state", "disabled", "-command",
                replay_action(tab, b.handler)});
    tk_checked({"pack", button, "-side", "left", "-padx", "2"});
    tab.tips.push_back(std::make_unique<ToolTip>(button, b.tip));
    tab.*(b.field) = button;
  }
  tk_checked({"ttk::label", bar + ".speed_caption", "-text", "Скорость:"});
  tk_checked({"pack", bar + ".speed_caption", "-side", "left", "-padx", "10 0"});
  tab.replay_speed_scale = bar + ".speed";
  // Tk appends the scale's new value as the last argument of the command. Without arguments the
  // handler gets an empty string, which it reports as an error.
  const std::string on_speed = tab.window.add_callback([&tab](const std::vector<std::string>& args) {
    on_replay_speed_change(tab, args.empty() ? std::string() : args.back());
  });
  // The classic scale is used because ttk::scale has no -resolution option, which gives the steps
  // of 0.5. Its own number is switched off since the label beside it shows the speed.
  tk_checked({"scale", tab.replay_speed_scale, "-from", "0.5", "-to", "10.0", "-resolution", "0.5", "-orient",
              "horizontal", "-length", "150", "-showvalue", "0", "-variable", SPEED_VAR, "-command", on_speed});
  tk_checked({"pack", tab.replay_speed_scale, "-side", "left", "-padx", "2"});
  tab.replay_speed_value_label = bar + ".speed_value";
  tk_checked({"ttk::label", tab.replay_speed_value_label, "-text", "1.0x", "-width", "5"});
  tk_checked({"pack", tab.replay_speed_value_label, "-side", "left"});
  tk_checked({"ttk::label", bar + ".progress_caption", "-text", "Прогресс:"});
  tk_checked({"pack", bar + ".progress_caption", "-side", "left", "-padx", "10 0"});
  tab.replay_progress_bar = bar + ".progress";
  tk_checked({"ttk::progressbar", tab.replay_progress_bar, "-mode", "determinate", "-length", "200", "-maximum", "100",
              "-variable", PROGRESS_VAR});
  tk_checked({"pack", tab.replay_progress_bar, "-side", "left", "-padx", "2"});
  tab.replay_status_label = bar + ".status";
  tk_checked({"ttk::label", tab.replay_status_label, "-text", "Готово к воспроизведению", "-foreground", "grey"});
  tk_checked({"pack", tab.replay_status_label, "-side", "left", "-padx", "10 0"});
}

void open_replay_dialog(TerminalTab& tab) {
  if (tab.closed) return;
  try {
    FileDialogRequest request;
    request.title = "Выберите RAW лог для воспроизведения";
    request.initial_dir =
        replay_dialog_folder(tab.sources.start_dir.empty() ? _get_start_dir() : tab.sources.start_dir);
    request.file_types = {{"Log files", "*.log"}, {"All files", "*.*"}};
    const FileDialogAnswer chosen = tab.sources.pick_file ? tab.sources.pick_file(request) : ask_open_file(request);
    // A cancelled dialog leaves a running replay and the loaded file as they were.
    if (!chosen) return;
    if (!tab.replay_simulator) tab.replay_simulator = std::make_shared<LogReplaySimulator>(tab.sources.replay_sleep);
    LogReplaySimulator& sim = *tab.replay_simulator;
    // Must be read before the load, which ends the running pass and would make the answer false.
    const bool was_playing = sim.is_playing();
    const std::size_t count = sim.load_log_file(*chosen);
    if (count == 0) {
      universal_print("[REPLAY_ERROR] Не удалось загрузить файл или файл пустой", {"analysis", "ERROR", false});
      return;
    }
    // The load has stopped the pass that was running.
    if (was_playing) {
      cancel_progress_timer(tab);
      universal_print("[REPLAY] Воспроизведение остановлено");
    }
    const std::string name = fs::path(*chosen).filename().string();
    const std::string lines = std::to_string(count);
    universal_print("[REPLAY] Загружен файл: " + name);
    universal_print("[REPLAY] Строк в файле: " + lines);
    // The frame is packed once; later loads only refresh its contents.
    if (!tab._replay_controls_visible) {
      tk_checked({"pack", tab.replay_controls_frame, "-side", "top", "-fill", "x", "-pady", "5"});
      tab._replay_controls_visible = true;
    }
    set_buttons(tab, true, false, false);
    set_status(tab, "Загружено: " + name + " (" + lines + " строк)", "green");
    tk_checked({"set", tab.replay_progress_var, "0"});
    universal_print("[REPLAY] Файл загружен: " + name + " (" + lines + " строк)");
  } catch (...) {
    replay_error("Ошибка открытия диалога", std::current_exception());
  }
}

// Play serves both a fresh start and a paused pass. With a paused pass it hands over to
// resume_replay, so the parser and the buffer are left untouched.
void start_replay(TerminalTab& tab) {
  if (tab.closed) return;
  try {
    auto sim = tab.replay_simulator;
    if (!sim || sim->get_progress().total == 0) {
      universal_print("[REPLAY_ERROR] Файл не загружен", {"analysis", "ERROR", false});
      return;
    }
    if (sim->is_playing() && sim->is_paused()) {
      resume_replay(tab);
      return;
    }
    // The last pass goes first, so no line of it lands in the emptied stream
    // the parser reads again from its start.
    sim->end_pass();
    if (SystemUpdater* updater = tab.window.system_updater()) updater->system_update_parser().reset_parser_state();
    auto logger = get_global_dual_logger();
    if (logger) logger->clear_raw_buffer(true);
    const double speed = scale_speed(tab);
    universal_print("[REPLAY] Начало воспроизведения лога");
    universal_print("[REPLAY] Скорость: " + speed_text(speed) + "x");
    // The replay callback gets its own copies of what it needs, so it never reaches into the tab
    // from the replay thread.
    auto post = tab.replay_progress_post;
    auto poster = tab.window.detached_poster();
    const std::string var = tab.replay_progress_var;
    sim->replay(logger, speed, [post, poster, var](double percent) {
      post->percent.store(percent);
      // If 10, 11 and 12 percent arrive before the Tk thread gets a turn, the first queues a post
      // and the other two only overwrite the number; that one post then shows 12.
      if (post->pending.exchange(true)) return;
      poster([post, var] {
        // Cleared before the percentage is read: a value stored after the read then queues its own
        // post. In the reverse order the newest value could be left undisplayed.
        post->pending.store(false);
        tcl_call({"set", var, std::to_string(post->percent.load())});
      });
    });
    set_buttons(tab, false, true, true);
    // The status first: a short pass may have ended by the timer's first run.
    set_status(tab, "Воспроизведение...", "blue");
    // A look left from an earlier pass is dropped, otherwise two chains of timers would run side
    // by side.
    cancel_progress_timer(tab);
    _start_replay_progress_timer(tab);
  } catch (...) {
    replay_error("Ошибка запуска replay", std::current_exception());
  }
}

// The progress timer is left running, since a paused pass still counts as playing and its looks
// show the paused line count.
void pause_replay(TerminalTab& tab) {
  if (tab.closed || !tab.replay_simulator) return;
  try {
    tab.replay_simulator->pause();
    set_buttons(tab, true, false, true);
    set_status(tab, "Приостановлено", "orange");
    universal_print("[REPLAY] Воспроизведение приостановлено");
  } catch (...) {
    replay_error("Ошибка паузы", std::current_exception());
  }
}

void resume_replay(TerminalTab& tab) {
  if (tab.closed || !tab.replay_simulator) return;
  try {
    tab.replay_simulator->resume();
    set_buttons(tab, false, true, true);
    set_status(tab, "Воспроизведение...", "blue");
    // Arms a look only when none is waiting. A second chain would escape cancel_progress_timer,
    // which knows only the latest id.
    if (!tab.replay_progress_timer) _start_replay_progress_timer(tab);
    universal_print("[REPLAY] Воспроизведение продолжено");
  } catch (...) {
    replay_error("Ошибка возобновления", std::current_exception());
  }
}

void stop_replay(TerminalTab& tab) {
  if (tab.closed || !tab.replay_simulator) return;
  try {
    tab.replay_simulator->stop();
    // Cancelled before the status changes, so a waiting look cannot write its own text over the
    // one set here.
    cancel_progress_timer(tab);
    set_buttons(tab, true, false, false);
    set_status(tab, "Остановлено", "red");
    universal_print("[REPLAY] Воспроизведение остановлено");
  } catch (...) {
    replay_error("Ошибка остановки", std::current_exception());
  }
}

// The label follows each move of the scale, but the simulator is told only during a pass.
// Otherwise the value stays in the Tcl variable, where start_replay picks it up.
void on_replay_speed_change(TerminalTab& tab, const std::string& value) {
  if (tab.closed) return;
  try {
    const double speed = std::stod(value);
    tk_checked({tab.replay_speed_value_label, "configure", "-text", speed_text(speed) + "x"});
    if (tab.replay_simulator && tab.replay_simulator->is_playing()) {
      tab.replay_simulator->set_speed(speed);
      universal_print("[REPLAY] Скорость изменена: " + speed_text(speed) + "x");
    }
  } catch (...) {
    replay_error("Ошибка изменения скорости", std::current_exception());
  }
}

// One look at the simulator, which arms the next one 100 ms later for as long as the pass plays.
// Called directly for the first look, so the bar and status are updated at once.
void _start_replay_progress_timer(TerminalTab& tab) {
  if (tab.closed || !tab.replay_simulator) return;
  // The id that led here is spent. It stays 0 if the pass has ended, so a later resume can arm a
  // new timer.
  tab.replay_progress_timer = 0;
  const LogReplaySimulator& sim = *tab.replay_simulator;
  // Playing is asked before the count: a pass counts its last line before it
  // stops playing, so a pass seen ended is seen with its whole count (asked
  // the other way round, a pass ending between the two reads left the bar
  // without its end and without a next look).
  const bool playing = sim.is_playing();
  const ReplayProgress p = sim.get_progress();
  tk_checked({"set", tab.replay_progress_var, std::to_string(p.percent)});
  if (playing) {
    // The percentage in the status is cut, not rounded: 99.9 is shown as 99%.
    const std::string pair = format_count_pair(static_cast<long long>(p.current), static_cast<long long>(p.total));
    if (sim.is_paused())
      set_status(tab, "Приостановлено (" + pair + " строк)", "blue");
    else
      set_status(tab, "Воспроизведение: " + pair + " строк (" + std::to_string(static_cast<int>(p.percent)) + "%)",
                 "blue");
    // The timer holds only a weak reference: it does not keep the tab alive, and a run after the
    // tab is gone does nothing.
    std::weak_ptr<TerminalTab> alive = tab.weak_from_this();
    tab.replay_progress_timer = tab.window.timers().schedule_after(100, [alive] {
      if (auto live = alive.lock()) _start_replay_progress_timer(*live);
    });
    return;
  }
  // Only a pass that counted its last line is reported as finished. One that ended early, say at
  // 40 of 100, keeps the status and buttons it already has.
  if (p.total > 0 && p.current == p.total) {
    set_status(tab, "Завершено", "green");
    set_buttons(tab, true, false, false);
    universal_print("[REPLAY] Воспроизведение завершено: " + std::to_string(p.total) + " строк");
  }
}

}  // namespace qvt
