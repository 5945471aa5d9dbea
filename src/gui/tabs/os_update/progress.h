// Progress messages for the OS-update tab's "Детальный прогресс" panel: texts
// on the tab's `terminal_queue`, each a prefix and a payload, which the GUI
// pump hands to one handler per prefix. The payload of the three progress
// prefixes and of "[PROGRESS] " is a key-value record written like
// {'stage_name': 'Загрузка', 'global_progress': 12.5}; it is read as data by
// parse_progress_record and never evaluated.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qvt {

struct OsUpdateTab;

inline constexpr const char* UNIVERSAL_PROGRESS_PREFIX = "[UNIVERSAL_PROGRESS]";
inline constexpr const char* REAL_TIME_PROGRESS_PREFIX = "[REAL_TIME_PROGRESS]";
inline constexpr const char* ADVANCED_PROGRESS_PREFIX = "[ADVANCED_PROGRESS]";
inline constexpr const char* APT_PROGRESS_PREFIX = "[PROGRESS]";
inline constexpr const char* STAGE_PREFIX = "[STAGE]";

// The package total "[PROGRESS] " messages are measured against.
inline constexpr int ASSUMED_APT_PACKAGE_TOTAL = 1600;
// Messages one pump pass takes from the queue.
inline constexpr std::size_t PROGRESS_MESSAGES_PER_PASS = 10;

// One value of a record: a text or a number.
using RecordValue = std::variant<std::string, double>;

class ProgressRecord {
 public:
  std::map<std::string, RecordValue> values;

  bool has(const std::string& key) const { return values.count(key) != 0; }
  // A text as it stands, a number in its shortest form; empty when absent.
  std::string text(const std::string& key) const;
  // A number, or a text that is one; nothing otherwise.
  std::optional<double> number(const std::string& key) const;
};

// Reads one record: braces around comma-separated pairs, each a quoted key, a
// colon and a value; texts in single (or double) quotes with backslash
// escapes, numbers in decimal (sign, fraction and exponent allowed). Blanks
// between the parts are allowed, and a trailing comma. Anything else, or text
// after the closing brace, gives nothing.
std::optional<ProgressRecord> parse_progress_record(std::string_view text);

// The first-in first-out queue of progress messages; any thread may add.
class ProgressMessageQueue {
 public:
  void put(std::string message);
  // The oldest message; nothing when the queue is empty.
  std::optional<std::string> get();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> queue_;
};

// The five handlers; each takes the whole message, prefix included. Tk thread;
// none lets a failure escape.
void handle_universal_progress_func(OsUpdateTab& tab, const std::string& message);
void handle_real_time_progress_func(OsUpdateTab& tab, const std::string& message);
void handle_advanced_progress_func(OsUpdateTab& tab, const std::string& message);
void handle_apt_progress_func(OsUpdateTab& tab, const std::string& message);
void handle_stage_update_func(OsUpdateTab& tab, const std::string& message);

// The pump's step: takes at most PROGRESS_MESSAGES_PER_PASS messages and hands
// each to the handler of the first prefix it starts with (in the order of the
// constants above); other texts are dropped and still count. Tk thread.
void drain_progress_messages(OsUpdateTab& tab);

}  // namespace qvt
