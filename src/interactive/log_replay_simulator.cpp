/*
 * Holds the lines of a saved log in memory and writes them to a logger from a background thread at
 * an adjustable pace. Loading swaps in a new line list; starting a replay takes a new pass number
 * and hands the thread that number, a snapshot of the lines and shared ownership of the state. The
 * thread checks the flags and its number around each line, so pausing, stopping and changing speed
 * are plain stores that it picks up. A newer number ends an older pass, which then leaves the
 * counts and flags to its successor.
 */
#include "interactive/log_replay_simulator.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base/error_text.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/text/strings.h"

namespace qvt {

struct LogReplaySimulator::State {
  Sleeper sleep;
  std::atomic<std::size_t> current_line{0};
  std::atomic<bool> is_playing{false};
  std::atomic<bool> is_paused{false};
  std::atomic<double> speed{1.0};
  // Each pass and each load takes a new number; a pass whose number is no
  // longer the latest stops and leaves the flags and counts alone.
  std::atomic<std::uint64_t> generation{0};
  // Held by a pass from each look at the number through the write or store
  // that depends on it, and by whoever takes a new number: once a pass is
  // ended it writes no line and touches no count or flag of the next pass.
  std::mutex pass_mutex;
  // Guards the pointer, not the strings: a load replaces the whole list and does not edit it, so a
  // pass can read its snapshot without a lock while another file is loaded.
  mutable std::mutex lines_mutex;
  std::shared_ptr<const std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  std::shared_ptr<const std::vector<std::string>> snapshot() const {
    std::lock_guard lock(lines_mutex);
    return lines;
  }
};

namespace {

// In seconds, divided by the speed: 1000 lines wait about 10 s at speed 1.0 and 5 s at 2.0.
constexpr double LINE_DELAY = 0.01;
// A paused pass looks at the flags again after each step, so with the real sleep a resume is
// noticed within about 0.1 s.
constexpr double PAUSE_STEP = 0.1;

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }


// "a\n\nb" gives "a\n", "\n" and "b". A final line end adds no empty line after it, and an empty
// text gives no lines.
std::vector<std::string> split_keeping_ends(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(begin, stop - begin));
    begin = stop;
  }
  return lines;
}

void run_pass(const std::shared_ptr<LogReplaySimulator::State>& state, std::uint64_t pass,
              std::shared_ptr<const std::vector<std::string>> lines, std::shared_ptr<DualStreamLogger> logger,
              LogReplaySimulator::ProgressCallback callback) {
  const std::string name = current_thread_name();
  log_debug("Поток " + name + " начал выполнение (_replay_thread)");
  // Once false this stays false, because the number only grows.
  auto current = [&] { return state->generation.load() == pass; };
  const std::size_t total = lines->size();
  std::size_t handled = 0;
  try {
    for (std::size_t i = 0; i < total; ++i) {
      if (!state->is_playing.load() || !current()) break;
      while (state->is_paused.load() && state->is_playing.load() && current()) state->sleep(PAUSE_STEP);
      const std::string text = replay_line_text((*lines)[i]);
      {
        // The lock covers the check and the write together, so no new number can be taken between
        // them. The sleeps and the callback run outside it: the controls need not wait for them,
        // and a callback may itself call end_pass or replay without locking the mutex twice.
        std::lock_guard lock(state->pass_mutex);
        if (!current()) break;
        // A blank line writes nothing but still takes its delay and counts as handled, which keeps
        // the progress in step with the loaded total.
        if (!text.empty() && logger) logger->write_raw(text);
      }
      state->sleep(LINE_DELAY / state->speed.load());
      {
        std::lock_guard lock(state->pass_mutex);
        if (!current()) break;
        handled = i + 1;
        state->current_line.store(handled);
      }
      // After the third of four lines the callback gets 75.0.
      if (callback) callback(static_cast<double>(i + 1) / static_cast<double>(total) * 100.0);
    }
    universal_print("[REPLAY] Завершено: " + std::to_string(handled) + "/" +
                    std::to_string(total) + " строк");
  } catch (...) {
    // Anything thrown by the logger, the sleeper or the callback ends the pass here, and the
    // playing flag is still cleared below.
    universal_print("[REPLAY_ERROR] Ошибка воспроизведения: " + error_text(std::current_exception()),
                    {"analysis", "ERROR", false});
  }
  {
    // Without the check an outdated pass would clear the flag that a newer one has just set.
    std::lock_guard lock(state->pass_mutex);
    if (current()) state->is_playing.store(false);
  }
  log_debug("Поток " + name + " завершил выполнение (_replay_thread)");
}

}  // namespace

// "[12:00:01] [INFO] Готово" becomes "[INFO] Готово", but "[INFO] Готово" becomes "Готово": the
// first bracketed part goes, whatever it holds. A line such as "[abc]" has no "] " after trimming
// and stays whole.
std::string replay_line_text(const std::string& line) {
  std::string text = trim(line);
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

LogReplaySimulator::LogReplaySimulator(Sleeper sleep) : state_(std::make_shared<State>()) {
  // Calling an empty std::function throws, so the real sleep is put in its place once here and
  // run_pass needs no test.
  state_->sleep = sleep ? std::move(sleep) : Sleeper(real_sleep);
}

// The pass holds the state itself, so it may outlive the simulator.
LogReplaySimulator::~LogReplaySimulator() = default;

std::size_t LogReplaySimulator::load_log_file(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("ошибка чтения: " + path);
    if (auto bad = utf8_invalid_offset(text))
      throw std::runtime_error("файл не в кодировке UTF-8 (байт " + std::to_string(*bad) + "): " + path);
    // Everything that can reject the file comes before the swap, so a failed load leaves the old
    // lines in place and a running pass going.
    auto lines = std::make_shared<const std::vector<std::string>>(split_keeping_ends(text));
    const std::size_t count = lines->size();
    {
      std::lock_guard lock(state_->lines_mutex);
      state_->lines = std::move(lines);
    }
    // The old pass must be ended before the count is reset, or it could store its own line number
    // over the zero.
    end_pass();
    state_->current_line.store(0);
    universal_print("[REPLAY] Загружено " + std::to_string(count) + " строк из " +
                    std::filesystem::path(path).filename().string());
    return count;
  } catch (...) {
    universal_print("[REPLAY_ERROR] Ошибка загрузки лога: " + error_text(std::current_exception()),
                    {"analysis", "ERROR", false});
    return 0;
  }
}

void LogReplaySimulator::replay(std::shared_ptr<DualStreamLogger> logger, double speed, ProgressCallback callback) {
  std::uint64_t pass = 0;
  {
    // The number and the flags change under one lock, so an older pass finishes its current write
    // or store first and then finds itself outdated. fetch_add returns the old value, hence the +
    // 1: from 4 the new pass is 5.
    std::lock_guard lock(state_->pass_mutex);
    pass = state_->generation.fetch_add(1) + 1;
    state_->speed.store(speed);
    state_->current_line.store(0);
    state_->is_paused.store(false);
    state_->is_playing.store(true);
  }
  log_debug("Создание потока ReplayThread для воспроизведения логов");
  auto state = state_;
  auto lines = state_->snapshot();
  const bool started = start_daemon_thread(
      "ReplayThread",
      [state, pass, lines, logger = std::move(logger), callback = std::move(callback)] {
        run_pass(state, pass, lines, logger, callback);
      },
      "[REPLAY_ERROR] Ошибка воспроизведения");
  // With no thread there is no run_pass to clear the flag at its end.
  if (!started) {
    state_->is_playing.store(false);
    return;
  }
  log_debug("Поток ReplayThread запущен (имя: ReplayThread)");
}

void LogReplaySimulator::end_pass() {
  std::lock_guard lock(state_->pass_mutex);
  state_->generation.fetch_add(1);
  state_->is_playing.store(false);
  state_->is_paused.store(false);
}

void LogReplaySimulator::pause() { state_->is_paused.store(true); }
void LogReplaySimulator::resume() { state_->is_paused.store(false); }

// Unlike end_pass this keeps the number, so the pass may still finish and count the line it is on
// before it sees the flag.
void LogReplaySimulator::stop() {
  state_->is_playing.store(false);
  state_->is_paused.store(false);
}

ReplayProgress LogReplaySimulator::get_progress() const {
  ReplayProgress p;
  p.total = state_->snapshot()->size();
  // An early return with zeros avoids dividing by zero; otherwise 50 of 200 lines give 25.0.
  if (p.total == 0) return p;
  p.current = state_->current_line.load();
  p.percent = static_cast<double>(p.current) / static_cast<double>(p.total) * 100.0;
  return p;
}

bool LogReplaySimulator::is_playing() const { return state_->is_playing.load(); }
bool LogReplaySimulator::is_paused() const { return state_->is_paused.load(); }
double LogReplaySimulator::speed() const { return state_->speed.load(); }
void LogReplaySimulator::set_speed(double speed) { state_->speed.store(speed); }
std::vector<std::string> LogReplaySimulator::log_lines() const { return *state_->snapshot(); }

}  // namespace qvt
