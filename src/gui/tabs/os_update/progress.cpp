/*
 * Turns queued text messages into what the update panel shows. drain_progress_messages takes
 * messages in order and picks a handler by prefix; the handler strips the prefix and, except for
 * plain stage messages, parses the rest into a ProgressRecord. Records then feed the stage and
 * detail labels, the updater's detailed bars or the global progress manager. The queue has its own
 * mutex, while the handlers touch Tk widgets and so belong on the Tk thread. The apt and stage
 * handlers share the tab's running download size.
 */
#include "gui/tabs/os_update/progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "core/base/variants.h"
#include "core/log/print.h"
#include "core/progress/progress_manager.h"
#include "gui/tabs/os_update/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "managers/system_updater.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "core/base/error_text.h"

namespace qvt {

// ---- the record reader ----

namespace {

// A single-use cursor over a flat record such as {'stage_name': "Unpack", 'download_progress':
// 40}. Values are quoted text or numbers; nested records, lists and bare words make the whole read
// fail.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  // Any syntax error gives nullopt, never a partly filled record. A repeated key keeps its last
  // value, and a comma before the closing brace is accepted.
  std::optional<ProgressRecord> read() {
    ProgressRecord record;
    skip_blanks();
    if (!take('{')) return std::nullopt;
    skip_blanks();
    while (!take('}')) {
      auto key = quoted();
      if (!key) return std::nullopt;
      skip_blanks();
      if (!take(':')) return std::nullopt;
      skip_blanks();
      std::optional<RecordValue> value;
      if (at_quote()) {
        if (auto text = quoted()) value = std::move(*text);
      } else {
        value = number();
      }
      if (!value) return std::nullopt;
      record.values[*key] = std::move(*value);
      skip_blanks();
      if (take(',')) {
        skip_blanks();
        continue;
      }
      skip_blanks();
      if (!take('}')) return std::nullopt;
      break;
    }
    skip_blanks();
    // Only blanks may follow the closing brace, so two records in one message are rejected.
    if (pos_ != text_.size()) return std::nullopt;
    return record;
  }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r'))
      ++pos_;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_quote() const { return pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"'); }

  // Only the quote that opened the text closes it, so "it's" in double quotes needs no escape. On
  // nullopt the cursor may already have moved, which does no harm because read gives up at once.
  std::optional<std::string> quoted() {
    if (!at_quote()) return std::nullopt;
    const char quote = text_[pos_++];
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character has nothing to escape, so the text is unfinished.
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        default: out += e; break;  // \\, \', \" and anything else stand for themselves
      }
    }
    return std::nullopt;  // no closing quote
  }

  // Collects the characters a number may contain, then requires the conversion to use them all:
  // -2.5e1 gives -25, while 1-2 fails.
  std::optional<RecordValue> number() {
    std::size_t end = pos_;
    while (end < text_.size() && std::string_view("+-0123456789.eE").find(text_[end]) != std::string_view::npos) ++end;
    if (end == pos_) return std::nullopt;
    std::string_view digits = text_.substr(pos_, end - pos_);
    // from_chars does not accept a leading plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    pos_ = end;
    return value;
  }

  // A view, not a copy: the caller's text must outlive the reader. The finished record holds its
  // own strings.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whole values lose the decimal part, so 42.0 becomes 42 and 0.5 stays 0.5. The 1e15 bound keeps
// the cast within long long; from there on the %.15g form is used, as in 1e+15.
std::string number_text(double value) {
  if (std::nearbyint(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<long long>(value));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

}  // namespace

// A missing key and an empty text both give an empty string; has tells them apart.
std::string ProgressRecord::text(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return {};
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return number_text(std::get<double>(it->second));
}

std::optional<double> ProgressRecord::number(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const auto* value = std::get_if<double>(&it->second)) return *value;
  // Numbers sent as text are accepted when nothing but blanks surrounds them: ' 42 ' gives 42,
  // '42%' gives nullopt.
  const std::string trimmed = trim(std::get<std::string>(it->second));
  double value = 0;
  const auto [ptr, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc() || ptr != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}

std::optional<ProgressRecord> parse_progress_record(std::string_view text) { return RecordReader(text).read(); }

// ---- the queue ----

void ProgressMessageQueue::put(std::string message) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(message));
}

// Does not wait: an empty queue gives nullopt at once, which ends the drain pass.
std::optional<std::string> ProgressMessageQueue::get() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  std::string message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::size_t ProgressMessageQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// ---- the handlers ----

namespace {

// A message without the prefix is only trimmed, so a handler also accepts a bare record.
std::string payload_of(const std::string& message, const char* prefix) {
  std::string_view rest(message);
  if (rest.starts_with(prefix)) rest.remove_prefix(std::string_view(prefix).size());
  return trim(rest);
}

void set_text(const std::string& widget, const std::string& text) {
  // An empty path means there is no label to write to.
  if (widget.empty()) return;
  tk_checked({widget, "configure", "-text", text});
}

// The stage and detail lines of the panel from a record.
void show_stage_and_details(OsUpdateTab& tab, const ProgressRecord& record) {
  const std::string stage = trim(record.text("stage_name"));
  std::string details = trim(record.text("details"));
  // Identical lines are shown once: when both are "Unpacking", the detail label is emptied. A
  // record without these keys blanks both labels.
  if (details == stage) details.clear();
  set_text(tab.stage_label, stage);
  set_text(tab.detail_label, details);
  // Draws the new text now, not after the whole batch of messages; the redraw is spared while
  // another tab covers the panel.
  if (tab.window.is_tab_active(tab.window.tab_index_of(TAB_MAIN))) tcl_call({"update", "idletasks"});
}

void pass_bars_to_updater(OsUpdateTab& tab, const ProgressRecord& record) {
  // download_progress is the gate: a record that has only unpack_progress does not reach the
  // updater.
  if (!record.has("download_progress")) return;
  SystemUpdater* updater = tab.window.system_updater();
  if (!updater) return;
  auto count = [&](const char* key) -> std::optional<long long> {
    auto value = record.number(key);
    // An absent count stays nullopt, so it is not mistaken for zero.
    if (!value) return std::nullopt;
    return static_cast<long long>(*value);
  };
  DetailedBarsUpdate bars;
  bars.download_progress = record.number("download_progress");
  bars.unpack_progress = record.number("unpack_progress");
  bars.config_progress = record.number("config_progress");
  bars.download_count = count("download_count");
  bars.unpack_count = count("unpack_count");
  bars.config_count = count("config_count");
  bars.total_packages = count("total_packages");
  updater->update_detailed_bars(bars);
}

}  // namespace

// Unreadable messages and failures are dropped without a log line.
void handle_universal_progress_func(OsUpdateTab& tab, const std::string& message) {
  try {
    const std::string payload = payload_of(message, UNIVERSAL_PROGRESS_PREFIX);
    if (!payload.starts_with('{')) return;
    auto record = parse_progress_record(payload);
    if (!record) return;
    pass_bars_to_updater(tab, *record);
    show_stage_and_details(tab, *record);
  } catch (...) {
  }
}

void handle_real_time_progress_func(OsUpdateTab& tab, const std::string& message) {
  try {
    auto record = parse_progress_record(payload_of(message, REAL_TIME_PROGRESS_PREFIX));
    // An unreadable record is dropped silently; only an exception from the steps below is logged.
    if (!record) return;
    pass_bars_to_updater(tab, *record);
    show_stage_and_details(tab, *record);
  } catch (...) {
    universal_print("[GUI_REAL_TIME] Ошибка обработки прогресса: " + error_text(std::current_exception()),
                    {"analysis", "WARNING", false});
  }
}

void handle_advanced_progress_func(OsUpdateTab& tab, const std::string& message) {
  try {
    auto record = parse_progress_record(payload_of(message, ADVANCED_PROGRESS_PREFIX));
    // Caught just below, so here an unreadable record does leave an error line.
    if (!record) throw std::runtime_error("запись прогресса не распознана");
    show_stage_and_details(tab, *record);
  } catch (...) {
    universal_print(" Ошибка обработки расширенного прогресса: " + error_text(std::current_exception()),
                    {"analysis", "ERROR", false});
  }
}

void handle_apt_progress_func(OsUpdateTab& tab, const std::string& message) {
  try {
    auto record = parse_progress_record(payload_of(message, APT_PROGRESS_PREFIX));
    if (!record || record->text("type") != "apt_progress") return;
    const auto number = record->number("package_num");
    if (!number) return;
    const long long package_num = static_cast<long long>(*number);
    // The total is an assumption, so the share is capped: with a total of 200, package 50 would
    // give 25 and package 250 would stay at 100.
    const double percent = std::min(100.0, static_cast<double>(package_num) / ASSUMED_APT_PACKAGE_TOTAL * 100.0);
    // Adds up over the packages until the stage handler zeroes it; a record without size_mb adds
    // nothing.
    tab.current_download_size = tab.current_download_size.load() + record->number("size_mb").value_or(0.0);
    char size[64];
    std::snprintf(size, sizeof size, "%.1f", tab.current_download_size.load());
    ProgressExtras extras;
    // An estimate, not a measured time: 0.6 per package with the fraction dropped, so package 7
    // gives 4.
    extras.elapsed_time = static_cast<double>(static_cast<long long>(static_cast<double>(package_num) * 0.6));
    get_global_progress_manager()->update_progress(
        "apt_install", "Скачивание: " + record->text("package_name"), percent, percent,
        "Пакет " + format_count_pair(package_num, static_cast<long long>(ASSUMED_APT_PACKAGE_TOTAL)) +
            ", размер: " + size + " MB",
        extras);
  } catch (...) {
  }
}

void handle_stage_update_func(OsUpdateTab& tab, const std::string& message) {
  try {
    const std::string stage = payload_of(message, STAGE_PREFIX);
    auto manager = get_global_progress_manager();
    // Reading the package lists marks a new run, so the download total and the bar start again
    // from zero.
    if (stage.find("Чтение списков пакетов") != std::string::npos) {
      tab.current_download_size = 0.0;
      manager->update_progress("apt_install", stage, 0, 0, "Начало этапа");
    } else {
      // Other stages carry no percentage of their own; passing the current one back changes the
      // caption without moving the bar.
      const double percent = manager->global_progress();
      manager->update_progress("apt_install", stage, percent, percent, stage);
    }
  } catch (...) {
  }
}

// Takes a bounded number of messages per call, so a long backlog cannot hold the UI thread; the
// remainder stays queued in order.
void drain_progress_messages(OsUpdateTab& tab) {
  struct Route {
    const char* prefix;
    void (*handler)(OsUpdateTab&, const std::string&);
  };
  static constexpr Route ROUTES[] = {
      {UNIVERSAL_PROGRESS_PREFIX, handle_universal_progress_func},
      {REAL_TIME_PROGRESS_PREFIX, handle_real_time_progress_func},
      {ADVANCED_PROGRESS_PREFIX, handle_advanced_progress_func},
      {APT_PROGRESS_PREFIX, handle_apt_progress_func},
      {STAGE_PREFIX, handle_stage_update_func},
  };
  try {
    for (std::size_t taken = 0; taken < PROGRESS_MESSAGES_PER_PASS; ++taken) {
      auto message = tab.terminal_queue.get();
      if (!message) return;
      // The first matching prefix wins. A message that matches none has already left the queue and
      // is dropped.
      for (const auto& route : ROUTES) {
        if (message->starts_with(route.prefix)) {
          route.handler(tab, *message);
          break;
        }
      }
    }
  } catch (...) {
    // The rest waits for the next pass.
  }
}

}  // namespace qvt
