/*
 * Keeps two log streams, RAW and ANALYSIS, in bounded memory buffers and appends them to files
 * from a writer thread. A write call builds a block of stamped lines, queues it while file logging
 * runs, keeps it in memory under numbers from one counter shared by both streams, and schedules
 * the terminal callback on a second thread. Readers copy lines out by a stream's own sequence or
 * by the shared number. Files are opened before the writer starts; stopping turns running_ off
 * under the queue mutex, after which the writer drains the queue and closes them.
 */
#include "core/log/dual_stream_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <climits>
#include <optional>
#include <stdexcept>

#include "core/base/slots.h"
#include "core/log/log_clock.h"
#include "core/log/log_line.h"
#include "core/log/print.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Keeps fractions of a second: 0.5 becomes 500000000 ns.
std::chrono::nanoseconds to_duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

std::string errno_text(int err) { return std::strerror(err); }

// Without the variable this process is the writer. With it, a process that has another pid is
// refused later by may_write_batches.
pid_t writer_pid_from_environment() {
  const char* value = std::getenv("QVT_LOG_WRITER_PID");
  if (value == nullptr || *value == '\0') return ::getpid();
  char* end = nullptr;
  // strtol reports overflow only through errno, so an old value must not remain.
  errno = 0;
  const long pid = std::strtol(value, &end, 10);
  while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // The whole value must be a number: "12 " is taken, "12x" throws, and create_default_logger
  // turns the exception into a null logger.
  if (errno != 0 || end == value || *end != '\0') throw std::invalid_argument(std::string("QVT_LOG_WRITER_PID: ") + value);
  return static_cast<pid_t>(pid);
}

// The first "YYYYmmdd_HHMMSS" in a text, or empty.
std::string find_timestamp(const std::string& text) {
  auto digits = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
  };
  // Eight digits, "_" and six digits make 15 characters; the bound keeps every index inside the
  // text. "apt_20260430_161600.log" gives "20260430_161600".
  for (std::size_t i = 0; i + 15 <= text.size(); ++i)
    if (digits(i, 8) && text[i + 8] == '_' && digits(i + 9, 6)) return text.substr(i, 15);
  return {};
}

std::string now_timestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// The kernel ends each argument with a zero byte, so getline splits there. Only a whole argument
// matches: "--log-file=x" is not "--log-file".
bool command_line_has(std::string_view word) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0'))
    if (arg == word) return true;
  return false;
}

// The time a log line was written, as its stamp reads ("YYYY-mm-dd HH:MM:SS.mmm",
// so texts compare as times); empty for a line without a stamp.
std::string_view stamp_of(std::string_view line) {
  // In "[2026-04-30 16:16:00.123]" the tested characters stand at 0, 11, 20 and 24. The result is
  // a view into `line` and lives no longer than it.
  if (line.size() < 25 || line[0] != '[' || line[11] != ' ' || line[20] != '.' || line[24] != ']') return {};
  return line.substr(1, 23);
}

// The text that marks a log name holding something other than a regular file.
constexpr const char* NOT_A_REGULAR_FILE = "не обычный файл";

// In a sticky world-writable folder such as /tmp the kernel
// (fs.protected_regular) refuses root a create-open of a file another account
// owns there, also of a log file start-up made and handed to the real user.
// Such a file is opened again without the create flag, and taken only when
// it still belongs to the account log files are handed to; -1 with errno
// EACCES otherwise.
int reopen_handed_over_log(const std::string& path, int flags) {
  const std::optional<AccountInfo> owner = get_handover_owner();
  // With no such account, or when it is our own, opening again cannot help, so the refusal stands.
  if (!owner || owner->uid == ::geteuid()) {
    errno = EACCES;
    return -1;
  }
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    errno = EACCES;
    return -1;
  }
  struct stat st {};
  // The owner is read from the open descriptor and not from the path, so the file checked is the
  // file written.
  if (::fstat(fd, &st) != 0 || st.st_uid != owner->uid) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Opens a log file for appending. Root writes these in the user's Log folder:
// a link planted there is not followed, and the open never waits (a fifo
// planted at the next name would hold it until someone reads). Only a
// regular file is taken; -1 with `error` and `error_number` set otherwise
// (`not_regular` for something else at the name). `fifo_on_purpose` keeps
// the waiting open for a fifo named by whoever started the program.
int open_log_for_append(const std::string& path, bool fifo_on_purpose, bool& not_regular, std::string& error,
                        int& error_number) {
  constexpr int FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  const int open_flags = fifo_on_purpose ? FLAGS : FLAGS | O_NONBLOCK;
  not_regular = false;
  error_number = 0;
  int fd = ::open(path.c_str(), open_flags | O_CREAT, 0644);
  // `open_flags` lacks O_CREAT, so this second attempt cannot make a file.
  if (fd < 0 && errno == EACCES) fd = reopen_handed_over_log(path, open_flags);
  if (fd < 0) {
    not_regular = errno == ENXIO;  // a fifo without a reader
    // For something other than a regular file the number stays 0 and `not_regular` tells the
    // story; other failures, such as ELOOP for a link, keep their errno.
    error_number = not_regular ? 0 : errno;
    error = path + ": " + (not_regular ? std::string(NOT_A_REGULAR_FILE) : errno_text(errno));
    return -1;
  }
  if (fifo_on_purpose) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    not_regular = true;
    error = path + ": " + NOT_A_REGULAR_FILE;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was only for the open; without clearing it the flag would stay on the descriptor
  // for later writes.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool is_blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Writes the texts in order with as few calls as the kernel allows, resuming
// after short writes and EINTR. False with errno set when a write fails.
template <typename Texts>
bool write_all_of(int fd, const Texts& texts) {
  std::vector<iovec> pieces;
  pieces.reserve(texts.size());
  // Empty texts are left out, so a result of 0 from writev really means no progress.
  for (const auto& t : texts)
    if (!t->text.empty()) pieces.push_back({const_cast<char*>(t->text.data()), t->text.size()});
  std::size_t next = 0;
  while (next < pieces.size()) {
    // The kernel refuses more than IOV_MAX pieces in one call, so long batches go out in several.
    const int n = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t put = ::writev(fd, pieces.data() + next, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    // Trying again after no progress could loop for ever, so it becomes an I/O error.
    if (put == 0) {
      errno = EIO;
      return false;
    }
    // Skips what was written. With pieces of 10, 20 and 5 bytes and 15 written, the first is done
    // and the second goes on 5 bytes further in, with 15 left.
    auto left = static_cast<std::size_t>(put);
    while (next < pieces.size() && left >= pieces[next].iov_len) left -= pieces[next++].iov_len;
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  return true;
}

struct GlobalSlot {
  std::mutex mutex;
  std::shared_ptr<DualStreamLogger> logger;
};
// Never destroyed: threads may still log while the process exits.
GlobalSlot& global_slot() {
  static GlobalSlot* slot = new GlobalSlot;
  return *slot;
}

}  // namespace

std::shared_ptr<DualStreamLogger> get_global_dual_logger() {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  // The returned copy keeps the logger alive for the caller even if another thread replaces the
  // global one.
  return slot.logger;
}

void set_global_dual_logger(std::shared_ptr<DualStreamLogger> logger) {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  slot.logger = std::move(logger);
}

// A size of 0 becomes 1, so a buffer can hold at least one line.
DualStreamLogger::DualStreamLogger(std::size_t max_buffer_size, std::string raw_log_path,
                                   std::string analysis_log_path, TerminalUpdateCallback terminal_update_callback)
    : raw_log_path_(std::move(raw_log_path)),
      analysis_log_path_(std::move(analysis_log_path)),
      max_buffer_size_(max_buffer_size == 0 ? 1 : max_buffer_size),
      writer_pid_(writer_pid_from_environment()) {
  // Index 0 is RAW and 1 is ANALYSIS, as for the saved counters in write_batches. The bounds start
  // equal, but loading an old file may raise one alone.
  streams_[0].bound = max_buffer_size_;
  streams_[1].bound = max_buffer_size_;
  set_terminal_update_callback(std::move(terminal_update_callback));
}

// The writer uses members of this object until it ends, so it is joined here even when
// stop_file_logging gave up waiting. The notifier goes last.
DualStreamLogger::~DualStreamLogger() {
  stop_file_logging(true);
  {
    std::lock_guard lock(thread_mutex_);
    if (writer_.joinable()) writer_.join();
  }
  {
    std::lock_guard lock(notify_mutex_);
    // Set under the mutex, so the notifier cannot miss it between testing its condition and going
    // to sleep.
    notifier_quit_ = true;
  }
  notify_cv_.notify_all();
  if (notifier_.joinable()) notifier_.join();
}

// Reuses the global logger when it has the same analysis path. A new one is neither made global
// nor started here; both are left to the caller.
std::shared_ptr<DualStreamLogger> DualStreamLogger::create_default_logger(const std::string& analysis_log_path,
                                                                          std::size_t max_buffer_size,
                                                                          const std::string& timestamp,
                                                                          TerminalUpdateCallback terminal_update_callback) {
  if (auto existing = get_global_dual_logger(); existing && existing->analysis_log_path() == analysis_log_path) {
    if (terminal_update_callback) existing->set_terminal_update_callback(std::move(terminal_update_callback));
    return existing;
  }
  // The stamp comes from the argument, then the environment, then the analysis file's name, then
  // the clock. With only the name "analysis_20260430_161600.log" the raw file becomes
  // "apt_raw_20260430_161600.log", so the two can be paired.
  std::string stamp = timestamp;
  if (stamp.empty())
    if (const char* env = std::getenv("QVT_LOG_TIMESTAMP")) stamp = env;
  if (stamp.empty()) stamp = find_timestamp(analysis_log_path);
  if (stamp.empty()) stamp = now_timestamp();

  const std::filesystem::path folder = std::filesystem::path(analysis_log_path).parent_path();
  const std::string raw_path = (folder / ("apt_raw_" + stamp + ".log")).string();
  if (!folder.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      // Only a folder made here has its permissions changed.
      if (!ec) fix_permissions(folder.string());
    }
  }
  try {
    return std::make_shared<DualStreamLogger>(max_buffer_size, raw_path, analysis_log_path,
                                              std::move(terminal_update_callback));
  } catch (const std::exception& e) {
    universal_print(std::string("[DualStreamLogger] Не удалось создать логгер: ") + e.what(), {"analysis", "ERROR"});
    // Callers must be ready for null.
    return nullptr;
  }
}

// ---- buffers -------------------------------------------------------------------------

std::string_view DualStreamLogger::Block::line(std::size_t i) const {
  // Empty `starts` marks a block of one entry that spans the whole text. The final -1 drops the
  // line break: in "ab\ncd\n" with starts 0 and 3, entry 0 is "ab" and entry 1 is "cd".
  const std::size_t begin = starts.empty() ? 0 : starts[i];
  const std::size_t end = starts.empty() || i + 1 == starts.size() ? text.size() : starts[i + 1];
  return std::string_view(text).substr(begin, end - begin - 1);
}

void DualStreamLogger::write(LogStream stream, std::string_view message) {
  const std::string_view one[] = {message};
  write_lines(stream, one, {});
}

namespace {

bool holds_line_break(std::string_view message) { return message.find('\n') != std::string_view::npos; }

// The non-blank text lines of a message, without a carriage return at their end.
std::vector<std::string_view> text_lines(std::string_view message) {
  std::vector<std::string_view> lines;
  // "a\r\n\nb" gives "a" and "b": `from` runs 0, 3, 4 and then 6, which is past the size of 5 and
  // ends the loop. The views point into `message`.
  for (std::size_t from = 0; from <= message.size();) {
    const std::size_t end = std::min(message.find('\n', from), message.size());
    std::string_view line = message.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

}  // namespace

// Lays all messages down in one block. Without line breaks that block serves both file and memory;
// with them a second block, split into text lines, goes to the file. An empty level means no tag.
void DualStreamLogger::write_lines(LogStream stream, std::span<const std::string_view> messages,
                                   std::string_view level) {
  if (messages.empty()) return;
  // "[<time stamp>] " once for the block, then each line is laid down in place.
  const std::string stamp = "[" + LogLine::timestamp(log_clock_now()) + "] ";
  const std::string tag = level.empty() ? std::string() : LogLine::with_level(level, {});
  // A line that already carries the level does not get the tag twice.
  auto prefix = [&](std::string_view line) {
    return !tag.empty() && !LogLine::has_level(line, level) ? std::string_view(tag) : std::string_view();
  };
  auto block = std::make_shared<Block>();
  std::size_t size = 0;
  // An upper bound, since the tag is counted even for lines that will not get it. Two messages of
  // 5 bytes with a stamp of 26 and no tag need 2 * (26 + 5 + 1) = 64 bytes.
  for (const auto& m : messages) size += stamp.size() + tag.size() + m.size() + 1;
  block->text.resize(size);
  if (messages.size() > 1) block->starts.resize(messages.size());
  // Taken after the resize; the text must not grow while `at` points into it.
  char* const base = block->text.data();
  char* at = base;
  auto put = [&](std::string_view piece) {
    if (piece.empty()) return;  // an empty view may carry no address at all
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages.size() > 1) block->starts[i] = static_cast<std::size_t>(at - base);
    put(stamp);
    put(prefix(messages[i]));
    put(messages[i]);
    *at++ = '\n';
  }
  // Cuts off the bytes reserved for tags that were not used.
  block->text.resize(static_cast<std::size_t>(at - base));
  if (std::none_of(messages.begin(), messages.end(), holds_line_break)) {
    write_block(stream, std::move(block));
    return;
  }

  // A message that holds line breaks stays one entry in memory; the files,
  // which replay and the terminal read line by line, get every text line
  // with its own prefix and no blank line.
  auto file = std::make_shared<Block>();
  if (messages.size() > 1) file->starts.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages.size() > 1) file->starts[i] = file->text.size();
    std::vector<std::string_view> lines = text_lines(messages[i]);
    // A message of blank lines alone still gets one stamped line, so no entry of the file block is
    // empty.
    if (lines.empty()) lines.push_back({});
    for (std::string_view line : lines) {
      file->text += stamp;
      file->text += prefix(line);
      file->text += line;
      file->text += '\n';
    }
  }
  // This first look without the lock spares the queue mutex when files are off.
  if (running_.load(std::memory_order_relaxed) && !path_of(stream).empty()) {
    bool queued = false;
    {
      std::lock_guard lock(queue_mutex_);
      if (running_.load()) {  // checked again under the lock that stop takes
        // Raised by the block's count and lowered by the same count in write_batches. The two must
        // match, or is_file_queue_empty would give wrong answers.
        unwritten_ += file->count();
        queue_.push_back({stream, std::move(file)});
        queued = true;
      }
    }
    if (queued) queue_cv_.notify_one();
  }
  // Memory gets the unsplit block, so buffer sizes and numbers go by message and not by text line.
  keep_block(stream, std::move(block));
  schedule_terminal_update();
}

// Queue and buffer share one block instead of copying it. It must not change from here on, because
// the writer thread reads its text without a buffer lock.
void DualStreamLogger::write_block(LogStream stream, std::shared_ptr<const Block> block) {
  if (running_.load(std::memory_order_relaxed) && !path_of(stream).empty()) {
    bool queued = false;
    {
      std::lock_guard lock(queue_mutex_);
      if (running_.load()) {  // checked again under the lock that stop takes
        queue_.push_back({stream, block});
        unwritten_ += block->count();
        queued = true;
      }
    }
    if (queued) queue_cv_.notify_one();
  }
  keep_block(stream, std::move(block));
  schedule_terminal_update();
}

// order_mutex_ covers both drawing the numbers and appending. Otherwise two threads could append
// in the opposite order, and numbers would no longer rise along a stream.
void DualStreamLogger::keep_block(LogStream stream, std::shared_ptr<const Block> block) {
  std::lock_guard order(order_mutex_);
  const std::size_t count = block->count();
  HeldBlock held{std::move(block), 0, next_number_, nullptr};
  // With 40 as the next number and three entries, they become 40, 41 and 42, and the next block
  // starts at 43.
  next_number_ += count;
  append_numbered(stream, std::move(held));
  // Published last: a reader that sees this value finds every line below it already appended,
  // though perhaps dropped since.
  numbered_.store(next_number_, std::memory_order_release);
}

// Callers hold order_mutex_, and the buffer's own mutex is taken inside it. Keep that order to
// avoid a deadlock.
void DualStreamLogger::append_numbered(LogStream stream, HeldBlock held) {
  auto& b = buffer(stream);
  const std::size_t count = held.block->count();
  std::lock_guard lock(b.mutex);
  b.blocks.push_back(std::move(held));
  b.held += count;
  b.received += count;
  // Drops the oldest lines first. With a bound of 5, 7 held and 4 in the front block, `first`
  // moves on by 2; the block's text stays in memory until all its lines are gone.
  while (b.held > b.bound) {
    HeldBlock& front = b.blocks.front();
    const std::size_t drop = std::min(b.held - b.bound, front.block->count() - front.first);
    // One past the highest number lost, by which collect_numbered learns that a reader has missed
    // lines.
    b.dropped_below = std::max(b.dropped_below, front.number(front.first + drop - 1) + 1);
    front.first += drop;
    b.held -= drop;
    if (front.first == front.block->count()) b.blocks.pop_front();
  }
}

// The caller must hold the buffer's mutex. `skip` counts from the oldest held line.
std::vector<std::string> DualStreamLogger::copy_lines(const StreamBuffer& b, std::size_t skip, std::size_t max_lines) {
  std::vector<std::string> out;
  if (skip >= b.held || max_lines == 0) return out;
  out.reserve(std::min(b.held - skip, max_lines));
  for (const auto& h : b.blocks) {
    const std::size_t count = h.block->count();
    std::size_t i = h.first;
    // Whole blocks are passed over by arithmetic. With blocks of 3 and 4 held lines and a skip of
    // 5, the first uses up 3 and copying starts at the third line of the second.
    if (skip >= count - i) {
      skip -= count - i;
      continue;
    }
    i += skip;
    skip = 0;
    for (; i < count; ++i) {
      out.emplace_back(h.block->line(i));
      if (out.size() == max_lines) return out;
    }
  }
  return out;
}

std::vector<std::string> DualStreamLogger::get_raw_buffer() const {
  const auto& b = buffer(LogStream::raw);
  std::lock_guard lock(b.mutex);
  return copy_lines(b, 0);
}

std::vector<std::string> DualStreamLogger::get_analysis_buffer() const {
  const auto& b = buffer(LogStream::analysis);
  std::lock_guard lock(b.mutex);
  return copy_lines(b, 0);
}

std::size_t DualStreamLogger::get_raw_buffer_size() const {
  const auto& b = buffer(LogStream::raw);
  std::lock_guard lock(b.mutex);
  return b.held;
}

std::size_t DualStreamLogger::get_analysis_buffer_size() const {
  const auto& b = buffer(LogStream::analysis);
  std::lock_guard lock(b.mutex);
  return b.held;
}

// Counts all lines ever appended, also those dropped or cleared since, so it can serve as a
// position for read_raw_since.
std::uint64_t DualStreamLogger::raw_received_count() const {
  const auto& b = buffer(LogStream::raw);
  std::lock_guard lock(b.mutex);
  return b.received;
}

std::uint64_t DualStreamLogger::analysis_received_count() const {
  const auto& b = buffer(LogStream::analysis);
  std::lock_guard lock(b.mutex);
  return b.received;
}

LogSlice DualStreamLogger::read_since(LogStream stream, std::uint64_t seq, std::size_t max_lines) const {
  const auto& b = buffer(stream);
  std::lock_guard lock(b.mutex);
  LogSlice slice;
  // A line's sequence is the number of lines the stream received before it. With 100 received and
  // 30 held the oldest is 70, so a reader asking from 50 gets lines from 70 on and `missed` is
  // set.
  const std::uint64_t first_held = b.received - b.held;
  const std::uint64_t from = std::max(seq, first_held);
  slice.missed = seq < first_held;
  slice.first_seq = from;
  if (from < b.received) slice.lines = copy_lines(b, static_cast<std::size_t>(from - first_held), max_lines);
  // If only 10 lines were allowed from 70, the next read starts at 80. A `seq` beyond the end
  // gives no lines and is brought back to the received count.
  slice.next_seq = from < b.received ? from + slice.lines.size() : b.received;
  return slice;
}

LogSlice DualStreamLogger::read_raw_since(std::uint64_t seq, std::size_t max_lines) const {
  return read_since(LogStream::raw, seq, max_lines);
}
LogSlice DualStreamLogger::read_analysis_since(std::uint64_t seq, std::size_t max_lines) const {
  return read_since(LogStream::analysis, seq, max_lines);
}

// Appends one stream's lines numbered from `from` up to but not including `below`, at most
// max_lines of them. `missed` is only ever raised, so the calls for both streams can share one
// flag.
void DualStreamLogger::collect_numbered(LogStream stream, std::uint64_t from, std::uint64_t below,
                                        std::size_t max_lines, std::vector<NumberedLine>& out, bool& missed) const {
  const auto& b = buffer(stream);
  std::lock_guard lock(b.mutex);
  if (b.dropped_below > from) missed = true;
  // Numbers rise along a stream: skip the blocks that end before `from`.
  auto it = std::partition_point(b.blocks.begin(), b.blocks.end(),
                                 [&](const HeldBlock& h) { return h.number(h.block->count() - 1) < from; });
  for (; it != b.blocks.end(); ++it) {
    for (std::size_t i = it->first; i < it->block->count(); ++i) {
      const std::uint64_t n = it->number(i);
      // The first block found may begin before `from`, so its early lines are passed over.
      if (n < from) continue;
      if (n >= below || out.size() == max_lines) return;
      out.push_back({n, stream, std::string(it->block->line(i))});
    }
  }
}

MergedSlice DualStreamLogger::read_lines_since(std::uint64_t number, std::size_t max_lines) const {
  MergedSlice slice;
  // The buffers are locked one after the other, so lines may arrive in between. Without this
  // common limit a newer line of the second stream could be returned and an older one of the first
  // skipped for good.
  const std::uint64_t below = numbered_.load(std::memory_order_acquire);
  std::vector<NumberedLine> raw, analysis;
  // Each stream may give up to max_lines, since the whole answer could come from one of them.
  collect_numbered(LogStream::raw, number, below, max_lines, raw, slice.missed);
  collect_numbered(LogStream::analysis, number, below, max_lines, analysis, slice.missed);
  slice.lines.resize(raw.size() + analysis.size());
  std::merge(std::make_move_iterator(raw.begin()), std::make_move_iterator(raw.end()),
             std::make_move_iterator(analysis.begin()), std::make_move_iterator(analysis.end()), slice.lines.begin(),
             [](const NumberedLine& x, const NumberedLine& y) { return x.number < y.number; });
  if (slice.lines.size() > max_lines) slice.lines.resize(max_lines);
  // A full answer continues after its last line; otherwise everything below the limit has been
  // seen. For raw 10, 12, 15 and analysis 11, 13 with a maximum of 3, the answer is 10, 11, 12 and
  // the next number 13.
  slice.next_number = slice.lines.size() == max_lines && max_lines > 0 ? slice.lines.back().number + 1
                                                                       : std::max(below, number);
  return slice;
}

void DualStreamLogger::clear_raw_buffer(bool flush_before_clear) {
  if (flush_before_clear && running_.load()) {
    // Done before the buffer's mutex is taken, so logging threads are not held up while the files
    // catch up.
    flush_queue_to_files(5.0);
    std::lock_guard lock(files_mutex_);
    // EINVAL is no failure here: fsync gives it for a descriptor that cannot be synced, such as a
    // fifo.
    if (raw_fd_ >= 0 && ::fsync(raw_fd_) != 0 && errno != EINVAL)
      universal_print("[DualStreamLogger] Ошибка flush перед очисткой RAW-буфера: " + errno_text(errno),
                      {"analysis", "ERROR"});
  }
  auto& b = buffer(LogStream::raw);
  std::lock_guard lock(b.mutex);
  if (!b.blocks.empty()) {
    const HeldBlock& last = b.blocks.back();
    // Marks the cleared lines as lost, so a reader by number that had not reached them is told.
    b.dropped_below = std::max(b.dropped_below, last.number(last.block->count() - 1) + 1);
  }
  b.blocks.clear();
  // `received` is left alone, so sequences go on rising after a clear.
  b.held = 0;
}

bool DualStreamLogger::flush_queue_to_files(double max_wait_seconds) {
  std::unique_lock lock(queue_mutex_);
  if (!writer_alive_.load()) return false;
  // With 4 requests so far this caller gets ticket 5 and waits until flushes_done_ is at least 5.
  // One pass of the writer can therefore answer several callers.
  const std::uint64_t ticket = ++flush_requests_;
  queue_cv_.notify_one();
  // The wait also ends when the writer does, so the ticket is checked again for the result. A
  // time-out gives false.
  return queue_drained_cv_.wait_for(lock, to_duration(max_wait_seconds),
                                    [&] { return flushes_done_ >= ticket || !writer_alive_.load(); }) &&
         flushes_done_ >= ticket;
}

// Counts the lines in the writer's batches as well as those in the queue, so true means that the
// writer has finished with them, by writing or by giving up.
bool DualStreamLogger::is_file_queue_empty() const {
  std::lock_guard lock(queue_mutex_);
  return unwritten_ == 0;
}

// ---- loading old files ---------------------------------------------------------------

std::vector<std::string> DualStreamLogger::read_stream_file(LogStream stream) {
  const std::string& path = path_of(stream);
  auto& b = buffer(stream);
  {
    std::lock_guard lock(b.mutex);
    // Old lines are taken in once per stream; a second load would repeat them.
    if (b.loaded) return {};
  }
  std::error_code ec;
  // symlink_status does not follow a link, so a link is passed over like a missing file or a fifo.
  if (path.empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": " + errno_text(errno));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_blank(line)) lines.push_back(std::move(line));
  }
  if (in.bad()) throw std::runtime_error(path + ": ошибка чтения");
  // A file with at most two non-blank lines is treated as having nothing to load.
  if (lines.size() <= 2) return {};
  std::size_t raised = 0;
  {
    std::lock_guard lock(b.mutex);
    if (lines.size() > b.bound) {
      // Leaves room for new lines: 60000 loaded lines against a bound of 50000 raise it to 70000,
      // so 10000 more fit before the oldest goes.
      b.bound = lines.size() + 10000;
      raised = b.bound;
    }
  }
  // Printed after the lock is released, because a message that came back into this buffer would
  // need the same mutex.
  if (raised != 0)
    universal_print(std::string(stream == LogStream::raw ? "[LOG_LOAD] Размер raw буфера увеличен до "
                                                         : "[LOG_LOAD] Размер буфера увеличен до ") +
                    std::to_string(raised) + " для загрузки " + std::to_string(lines.size()) + " строк из файла");
  return lines;
}

std::shared_ptr<const DualStreamLogger::Block> DualStreamLogger::block_of_lines(const std::vector<std::string>& lines) {
  auto block = std::make_shared<Block>();
  block->starts.reserve(lines.size());
  for (const auto& l : lines) {
    block->starts.push_back(block->text.size());
    block->text += l;
    block->text += '\n';
  }
  // One line must be stored with empty `starts`, the form Block::line reads as a whole text.
  if (lines.size() == 1) block->starts.clear();
  return block;
}

// Takes the lines of earlier files into memory. Nothing is loaded when QVT_LOG_TIMESTAMP is set
// and the analysis file exists, or when --log-file was given.
void DualStreamLogger::load_existing_file_to_buffer() {
  std::error_code ec;
  const char* stamp = std::getenv("QVT_LOG_TIMESTAMP");
  if (stamp != nullptr && !analysis_log_path_.empty() && std::filesystem::exists(analysis_log_path_, ec)) return;
  if (command_line_has("--log-file")) return;
  std::vector<std::string> loaded[2];  // RAW, ANALYSIS
  // Each file has its own handler, so a failure to read one does not lose the other.
  try {
    loaded[1] = read_stream_file(LogStream::analysis);
  } catch (const std::exception& e) {
    universal_print(std::string("Не удалось загрузить существующий файл в буфер: ") + e.what(), {"analysis", "WARNING"});
  }
  try {
    loaded[0] = read_stream_file(LogStream::raw);
  } catch (const std::exception& e) {
    universal_print(std::string("Не удалось загрузить существующий raw файл в буфер: ") + e.what(),
                    {"analysis", "WARNING"});
  }
  if (loaded[0].empty() && loaded[1].empty()) return;
  // Each line's time as its stamp reads; a line without one keeps the time of the line before it.
  std::vector<std::string_view> times[2];
  for (int s = 0; s < 2; ++s) {
    // These views point into `loaded`, which must stay unchanged until the merge is done. Lines
    // before the first stamp have an empty time, which sorts before any other.
    std::string_view last;
    for (const auto& l : loaded[s]) {
      if (const auto t = stamp_of(l); !t.empty()) last = t;
      times[s].push_back(last);
    }
  }
  {
    // Held over the whole merge, so lines logged meanwhile cannot take numbers in the middle of
    // the old ones.
    std::lock_guard order(order_mutex_);
    std::shared_ptr<std::vector<std::uint64_t>> numbers[2] = {
        std::make_shared<std::vector<std::uint64_t>>(loaded[0].size()),
        std::make_shared<std::vector<std::uint64_t>>(loaded[1].size())};
    // The two files merged by time, RAW first within one millisecond.
    std::size_t r = 0, a = 0;
    // With raw times 1, 3 and analysis times 1, 2, counting from 0, raw gets 0 and 3 and analysis
    // gets 1 and 2.
    while (r < loaded[0].size() || a < loaded[1].size()) {
      if (a == loaded[1].size() || (r < loaded[0].size() && times[0][r] <= times[1][a]))
        (*numbers[0])[r++] = next_number_++;
      else
        (*numbers[1])[a++] = next_number_++;
    }
    for (int s = 0; s < 2; ++s) {
      if (loaded[s].empty()) continue;
      const LogStream stream = s == 0 ? LogStream::raw : LogStream::analysis;
      // Numbers of one stream have gaps where the other stream's lines fall, so the block carries
      // a list with one number per line instead of a first number.
      append_numbered(stream, HeldBlock{block_of_lines(loaded[s]), 0, 0, numbers[s]});
      std::lock_guard lock(buffer(stream).mutex);
      buffer(stream).loaded = true;
    }
    numbered_.store(next_number_, std::memory_order_release);
  }
  if (!loaded[1].empty())
    universal_print("[LOG_LOAD] Загружено " + std::to_string(loaded[1].size()) +
                    " строк из существующего файла в буфер");
  if (!loaded[0].empty())
    universal_print("[LOG_LOAD] Загружено " + std::to_string(loaded[0].size()) +
                    " строк из существующего raw файла в буфер");
}

// ---- file logging --------------------------------------------------------------------

bool DualStreamLogger::start_file_logging() { return start_file_logging(nullptr); }

bool DualStreamLogger::start_file_logging(OpenFailure& failure) { return start_file_logging(&failure); }

// With `failure` given, an open error is handed back without a message; without it the error is
// printed and, where possible, noted in the analysis file. False also means that a writer was
// already running.
bool DualStreamLogger::start_file_logging(OpenFailure* failure) {
  std::unique_lock thread_lock(thread_mutex_);
  if (running_.load() && writer_alive_.load()) {
    thread_lock.unlock();
    universal_print("start_file_logging() вызван повторно, но поток уже работает. Игнорируем.", {"analysis", "DEBUG"});
    return false;
  }
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (writer_.joinable()) writer_.join();  // a finished (or finishing) earlier writer

  std::string error;
  bool not_regular = false;
  OpenFailure failed;
  const bool fifo_on_purpose = fifo_on_purpose_.load();
  {
    std::lock_guard lock(files_mutex_);
    auto open_one = [&](const std::string& path, int& fd) {
      // An empty path means no file for that stream. After one failure the second file is not
      // tried.
      if (path.empty() || !error.empty()) return;
      fd = open_log_for_append(path, fifo_on_purpose, not_regular, error, failed.error_number);
      if (fd < 0) {
        failed.path = path;
        return;
      }
      fix_permissions(path);
    };
    open_one(raw_log_path_, raw_fd_);
    open_one(analysis_log_path_, analysis_fd_);
    if (error.empty() && analysis_fd_ >= 0) {
      const std::string start_line =
          LogLine::format(LogLine::with_level("INFO", "DualStreamLogger: файловое логирование запущено")) + "\n";
      // Written here before the writer thread exists, so it comes ahead of the queued lines.
      if (write_all(analysis_fd_, start_line)) ::fsync(analysis_fd_);
    }
    if (!error.empty()) {
      // Both files or none: a file already opened is closed again when the other fails.
      for (int* fd : {&raw_fd_, &analysis_fd_})
        if (*fd >= 0) {
          ::close(*fd);
          *fd = -1;
        }
    }
  }
  if (!error.empty()) {
    thread_lock.unlock();
    if (failure) {
      *failure = failed;
      return false;
    }
    const std::string message = "[DualStreamLogger] Ошибка запуска файлового логирования: " + error;
    // Something planted at a log name is refused, not a fault of the program:
    // the lines stay in memory.
    const char* level = not_regular ? "WARNING" : "ERROR";
    universal_print(message, {"analysis", level});
    std::error_code ec;
    if (!analysis_log_path_.empty() && std::filesystem::exists(analysis_log_path_, ec)) {
      std::string ignored;
      bool ignored_kind = false;
      int ignored_number = 0;
      // The failure may have been the raw file's, so the analysis file is opened once more just
      // for this message. If that fails too, nothing more is said.
      const int fd = open_log_for_append(analysis_log_path_, fifo_on_purpose, ignored_kind, ignored, ignored_number);
      if (fd >= 0) {
        if (write_all(fd, LogLine::format(LogLine::with_level(level, message)) + "\n")) ::fsync(fd);
        ::close(fd);
      }
    }
    return false;
  }
  {
    std::lock_guard lock(queue_mutex_);
    running_.store(true);
  }
  // Set before the thread starts. Set afterwards, it could overwrite the false of a writer that
  // had already ended, and a flush in between would find no writer.
  writer_alive_.store(true);
  writer_ = std::thread([this] { writer_main(); });
  return true;
}

// Closes the queue and waits a limited time for the writer. Without `flush` only the first wait is
// left out; the writer still drains the queue.
void DualStreamLogger::stop_file_logging(bool flush) {
  // A second caller returns at once and does not wait for the first to finish.
  if (stopping_.exchange(true)) return;
  if (!running_.load()) {
    stopping_.store(false);
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    // Writers test running_ again under this mutex, so nothing can join the queue afterwards and
    // the drain in writer_main sees everything.
    running_.store(false);
  }
  queue_cv_.notify_all();
  if (flush) {
    const auto start = SteadyClock::now();
    std::size_t left = 0;
    for (;;) {
      {
        std::lock_guard lock(queue_mutex_);
        // The queue is empty as soon as the writer has picked it up, which is before the lines are
        // on file. The wait for writer_alive_ below covers the writing.
        left = queue_.size();
      }
      if (left == 0 || seconds_since(start) >= timings_.stop_queue_wait) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (left != 0)
      universal_print("[DualStreamLogger] WARNING: Очередь не опустела при завершении, осталось " + std::to_string(left) +
                      " сообщений");
  }
  {
    std::unique_lock lock(queue_mutex_);
    queue_drained_cv_.wait_for(lock, to_duration(timings_.stop_thread_wait), [&] { return !writer_alive_.load(); });
  }
  {
    std::lock_guard lock(thread_mutex_);
    // A writer that has not ended in time stays joinable; the next start or the
    // destructor waits for it.
    if (!writer_alive_.load() && writer_.joinable()) writer_.join();
  }
  stopping_.store(false);
}

std::size_t DualStreamLogger::file_queue_size() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

// The writer calls this function at the start of each pass, so a function that blocks holds file
// writing up while lines go on being queued.
void DualStreamLogger::set_writer_hold(std::function<void()> hold) {
  std::lock_guard lock(hold_mutex_);
  writer_hold_ = std::move(hold);
}

// On Linux only root writes. In every case the pid must match, so a forked copy of the process
// does not write the same lines again.
bool DualStreamLogger::may_write_batches() const {
  if (is_linux() && ::geteuid() != 0) return false;
  return ::getpid() == writer_pid_;
}

// Tries to write both batches once and empties them whatever the outcome, so a failing disk cannot
// make them grow without end.
void DualStreamLogger::write_batches(Batch& raw, std::size_t& raw_count, Batch& analysis,
                                     std::size_t& analysis_count) {
  if (raw_count + analysis_count == 0) return;
  if (may_write_batches()) {
    std::string error;
    {
      // Also taken by write_analysis_file_now and close_files, so lines are not mixed and a
      // descriptor is not closed during a write.
      std::lock_guard lock(files_mutex_);
      if (raw_count != 0 && raw_fd_ >= 0) {
        if (write_all_of(raw_fd_, raw))
          streams_[0].saved.fetch_add(raw_count);
        else
          error = errno_text(errno);
      }
      if (analysis_count != 0 && analysis_fd_ >= 0) {
        if (write_all_of(analysis_fd_, analysis))
          streams_[1].saved.fetch_add(analysis_count);
        else
          error = errno_text(errno);
      }
    }
    // Reported only after files_mutex_ is released.
    if (!error.empty()) universal_print("[DualStreamLogger] Ошибка записи в файлы: " + error, {"analysis", "ERROR"});
  }
  // Refused or failed lines are dropped from the files; they stay in memory.
  {
    std::lock_guard lock(queue_mutex_);
    // Lowered for refused and failed lines too, or is_file_queue_empty would go on answering
    // false.
    unwritten_ -= raw_count + analysis_count;
  }
  raw.clear();
  analysis.clear();
  raw_count = analysis_count = 0;
}

void DualStreamLogger::close_files() {
  std::string error_raw, error_analysis;
  {
    std::lock_guard lock(files_mutex_);
    if (raw_fd_ >= 0) {
      ::fsync(raw_fd_);
      if (::close(raw_fd_) != 0) error_raw = errno_text(errno);
      // Forgotten even when close fails, since Linux has released the number by then and it may
      // soon belong to another file.
      raw_fd_ = -1;
    }
    if (analysis_fd_ >= 0) {
      ::fsync(analysis_fd_);
      if (::close(analysis_fd_) != 0) error_analysis = errno_text(errno);
      analysis_fd_ = -1;
    }
  }
  if (!error_raw.empty()) universal_print("[DualStreamLogger] Ошибка закрытия raw файла: " + error_raw, {"analysis", "ERROR"});
  if (!error_analysis.empty())
    universal_print("[DualStreamLogger] Ошибка закрытия analysis файла: " + error_analysis, {"analysis", "ERROR"});
}

void DualStreamLogger::writer_main() {
  // The kernel keeps at most 15 bytes of a thread name.
  ::pthread_setname_np(::pthread_self(), std::string(WRITER_THREAD_NAME).substr(0, 15).c_str());
  Batch raw, analysis;
  std::size_t raw_count = 0, analysis_count = 0;
  const auto started = SteadyClock::now();
  auto last_write = started;
  // Counts go by entries, in the unit that unwritten_ uses, not by text lines.
  auto add = [&](QueueItem& item) {
    (item.stream == LogStream::raw ? raw_count : analysis_count) += item.block->count();
    (item.stream == LogStream::raw ? raw : analysis).push_back(std::move(item.block));
  };
  auto flush_batches = [&] {
    write_batches(raw, raw_count, analysis, analysis_count);
    last_write = SteadyClock::now();
  };
  std::uint64_t flushes_answered = 0;
  // The batches are written first and the ticket is published afterwards, so a caller that wakes
  // finds its lines already handed to the files. A ticket answered before costs nothing.
  auto answer_flushes = [&](std::uint64_t requested) {
    if (requested <= flushes_answered) return;
    flush_batches();
    flushes_answered = requested;
    {
      std::lock_guard lock(queue_mutex_);
      flushes_done_ = requested;
    }
    queue_drained_cv_.notify_all();
  };

  try {
    while (running_.load()) {
      std::deque<QueueItem> items;
      std::uint64_t requested = 0;
      try {
        {
          std::function<void()> hold;
          {
            std::lock_guard lock(hold_mutex_);
            // Copied under the lock and called outside it, so a function that blocks does not stop
            // set_writer_hold from replacing it.
            hold = writer_hold_;
          }
          if (hold) hold();
        }
        {
          std::unique_lock lock(queue_mutex_);
          // The time limit wakes the writer even when nothing arrives, which the idle flush below
          // needs.
          queue_cv_.wait_for(lock, to_duration(timings_.wait), [&] {
            return !queue_.empty() || !running_.load() || flush_requests_ > flushes_answered;
          });
          // The swap keeps the lock short. The ticket is read under the same lock, so each line
          // queued before that flush request is already in `items`.
          items.swap(queue_);
          requested = flush_requests_;
        }
        if (!items.empty()) {
          for (auto& item : items) {
            add(item);
            // During the first timings_.warmup seconds the warm-up limits apply, then the normal
            // ones. Either stream's count or the time since the last write sets off a flush.
            const bool warm = seconds_since(started) < timings_.warmup;
            const std::size_t limit = warm ? timings_.warmup_batch : timings_.batch;
            const double interval = warm ? timings_.warmup_interval : timings_.interval;
            if (raw_count >= limit || analysis_count >= limit || seconds_since(last_write) >= interval)
              flush_batches();
          }
        } else if (seconds_since(last_write) >= timings_.idle_interval) {
          // Writes out a remainder too small to reach the batch limit once no new lines come.
          flush_batches();
        }
        // Comes after the items were added, so the flush includes those taken in this pass.
        answer_flushes(requested);
      } catch (const std::exception& e) {
        // A failed pass is reported and the loop goes on, so one error does not end file logging.
        universal_print(std::string("[DualStreamLogger] Ошибка в file_writer: ") + e.what(), {"analysis", "ERROR"});
      }
    }
    // Switched off: drain what was queued before the switch.
    try {
      // Repeats until a swap finds nothing. That ends, because no call adds to the queue once
      // running_ is off.
      for (;;) {
        std::deque<QueueItem> items;
        {
          std::lock_guard lock(queue_mutex_);
          items.swap(queue_);
        }
        if (items.empty()) break;
        for (auto& item : items) {
          add(item);
          if (raw_count >= timings_.warmup_batch || analysis_count >= timings_.warmup_batch) flush_batches();
        }
      }
    } catch (const std::exception& e) {
      universal_print(std::string("[DualStreamLogger] Ошибка в file_writer при завершении: ") + e.what(),
                      {"analysis", "ERROR"});
    }
  } catch (const std::exception& e) {
    universal_print(std::string("[DualStreamLogger] Критическая ошибка в file_writer: ") + e.what(), {"analysis", "ERROR"});
  } catch (...) {
    universal_print("[DualStreamLogger] Критическая ошибка в file_writer: неизвестная ошибка", {"analysis", "ERROR"});
  }
  try {
    // In a handler of its own, so that close_files below runs even if this throws.
    flush_batches();
  } catch (const std::exception& e) {
    universal_print(std::string("[DualStreamLogger] Ошибка финального flush: ") + e.what(), {"analysis", "ERROR"});
  } catch (...) {
  }
  try {
    close_files();
  } catch (...) {
  }
  {
    std::lock_guard lock(queue_mutex_);
    // Lines a failed pass dropped are no longer waited for.
    unwritten_ = queue_.size();
    // Releases callers whose tickets were still open. It shares one locked section with
    // writer_alive_, so a waiter cannot see the one change without the other.
    flushes_done_ = flush_requests_;
    writer_alive_.store(false);
  }
  queue_drained_cv_.notify_all();
}

// Brings what was already written onto the disk; lines still queued are not included.
void DualStreamLogger::sync_log_files() {
  std::lock_guard lock(files_mutex_);
  if (raw_fd_ >= 0) ::fsync(raw_fd_);
  if (analysis_fd_ >= 0) ::fsync(analysis_fd_);
}

// Writes straight to the file on the calling thread, past the queue and the memory buffer. Its
// lines can therefore stand ahead of lines queued earlier. Without an open analysis file it does
// nothing.
void DualStreamLogger::write_analysis_file_now(std::string_view level, const std::vector<std::string>& texts) {
  std::lock_guard lock(files_mutex_);
  if (analysis_fd_ < 0) return;
  const std::string stamp = LogLine::timestamp(LogLine::Clock::now());
  std::string data;
  for (const std::string& text : texts) {
    std::vector<std::string_view> lines = {text};
    // A text without line breaks is written even if blank. One with breaks is split and loses its
    // blank lines, so a text of line breaks alone writes nothing.
    if (holds_line_break(text)) lines = text_lines(text);
    for (std::string_view line : lines) {
      data += '[';
      data += stamp;
      data += "] ";
      data += LogLine::with_level(level, line);
      data += '\n';
    }
  }
  // Synced at once, so the lines are meant to outlast a crash that follows.
  if (write_all(analysis_fd_, data)) ::fsync(analysis_fd_);
}

// ---- terminal-update debounce --------------------------------------------------------

void DualStreamLogger::set_terminal_update_callback(TerminalUpdateCallback callback) {
  std::lock_guard lock(notify_mutex_);
  // Lets schedule_terminal_update return without the mutex when there is no callback.
  has_terminal_callback_.store(static_cast<bool>(callback));
  terminal_update_callback_ = std::move(callback);
}

void DualStreamLogger::schedule_terminal_update() {
  if (!has_terminal_callback_.load(std::memory_order_relaxed)) return;
  // Only the first line of a burst gets past this point; notifier_main clears the flag before it
  // calls back.
  if (terminal_update_pending_.exchange(true)) return;  // this burst is already scheduled
  {
    std::lock_guard lock(notify_mutex_);
    if (notifier_quit_) return;
    // The thread is made on the first update, so a logger without a callback does not have one.
    if (!notifier_started_) {
      notifier_started_ = true;
      notifier_ = std::thread([this] { notifier_main(); });
    }
  }
  notify_cv_.notify_one();
}

void DualStreamLogger::notifier_main() {
  ::pthread_setname_np(::pthread_self(), "DualStreamTimer");
  std::unique_lock lock(notify_mutex_);
  for (;;) {
    notify_cv_.wait(lock, [&] { return notifier_quit_ || terminal_update_pending_.load(); });
    if (notifier_quit_) return;
    // Waits out the debounce time, in which further lines join the same update. The wait returns
    // true only on quitting, so shutdown is not delayed and the callback is dropped.
    if (notify_cv_.wait_for(lock, to_duration(timings_.terminal_debounce), [&] { return notifier_quit_; })) return;
    // Copied under the lock and called after the unlock, so the callback may log or set a new
    // callback without a deadlock.
    TerminalUpdateCallback callback = terminal_update_callback_;
    // Cleared before the call, so lines logged while the callback runs schedule the next one.
    terminal_update_pending_.store(false);
    lock.unlock();
    try {
      // An exception leaving a thread's function would end the program, so it is swallowed here.
      if (callback) callback();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace qvt
