// The program's one log: two bounded in-memory streams (RAW for child output,
// ANALYSIS for everything else), each appended to its own file by a writer
// thread so that no caller ever waits for the disk. Lines that arrive together
// (a child's output block) travel as one block: stamped once, kept and queued
// as one piece, written with one call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvt {

enum class LogStream { raw, analysis };

// Lines of one stream from a sequence number on (see DualStreamLogger::read_raw_since).
struct LogSlice {
  std::vector<std::string> lines;
  std::uint64_t first_seq = 0;  // sequence number of lines.front()
  std::uint64_t next_seq = 0;   // pass this to the next read
  bool missed = false;          // lines between the asked number and first_seq were dropped
};

// One line of either stream with its logger-wide number.
struct NumberedLine {
  std::uint64_t number = 0;
  LogStream stream = LogStream::raw;
  std::string text;
};

// Lines of both streams from a logger-wide number on, in number order.
struct MergedSlice {
  std::vector<NumberedLine> lines;
  std::uint64_t next_number = 0;  // pass this to the next read
  bool missed = false;            // lines from the asked number on were dropped (bound or clear)
};

class DualStreamLogger {
 public:
  using TerminalUpdateCallback = std::function<void()>;
  static constexpr std::size_t DEFAULT_MAX_BUFFER_SIZE = 50000;
  static constexpr const char* WRITER_THREAD_NAME = "DualStreamLogger-FileWriter";

  // Throws std::invalid_argument when QVT_LOG_WRITER_PID is set but not a number.
  explicit DualStreamLogger(std::size_t max_buffer_size = DEFAULT_MAX_BUFFER_SIZE, std::string raw_log_path = {},
                            std::string analysis_log_path = {},
                            TerminalUpdateCallback terminal_update_callback = {});
  ~DualStreamLogger();
  DualStreamLogger(const DualStreamLogger&) = delete;
  DualStreamLogger& operator=(const DualStreamLogger&) = delete;

  // The RAW file is "apt_raw_<timestamp>.log" beside the analysis file. The time stamp is
  // `timestamp`, else QVT_LOG_TIMESTAMP, else the first YYYYmmdd_HHMMSS in the analysis path,
  // else now. Reuses the process-wide logger when it has the same analysis path.
  // Empty when the logger cannot be made (bad QVT_LOG_WRITER_PID). File logging is not started.
  static std::shared_ptr<DualStreamLogger> create_default_logger(
      const std::string& analysis_log_path, std::size_t max_buffer_size = DEFAULT_MAX_BUFFER_SIZE,
      const std::string& timestamp = {}, TerminalUpdateCallback terminal_update_callback = {});

  void write_raw(std::string_view message) { write(LogStream::raw, message); }
  void write_analysis(std::string_view message) { write(LogStream::analysis, message); }
  // Each message becomes one line, all with one time stamp, and "[<level>] " goes
  // before each that does not begin with it already (none for an empty level).
  // One lock per buffer, one queue item and one file write for the whole block.
  void write_lines(LogStream stream, std::span<const std::string_view> messages, std::string_view level);

  // Copies, oldest first.
  std::vector<std::string> get_raw_buffer() const;
  std::vector<std::string> get_analysis_buffer() const;
  std::size_t get_raw_buffer_size() const;
  std::size_t get_analysis_buffer_size() const;

  // Readers follow a stream by sequence number: every line ever appended has one
  // (0, 1, 2, ...), so a full buffer still shows new lines. Start with 0. At most
  // `max_lines` lines are copied; next_seq then follows the last one copied.
  LogSlice read_raw_since(std::uint64_t seq, std::size_t max_lines = SIZE_MAX) const;
  LogSlice read_analysis_since(std::uint64_t seq, std::size_t max_lines = SIZE_MAX) const;
  // Every line also has a number from one counter shared by both streams, in the
  // order lines are appended; a line loaded from an earlier file gets its number
  // in the time order of the two files merged (RAW first within one millisecond).
  // Both streams' lines from `number` on, at most `max_lines`. A read never sees a
  // line before every line of a lower number is in its buffer, so following the
  // numbers shows each line once.
  MergedSlice read_lines_since(std::uint64_t number, std::size_t max_lines = SIZE_MAX) const;

  // Empties the RAW buffer. With flush, first makes sure the lines queued for the RAW
  // file have reached it (each line is written once) and syncs it.
  void clear_raw_buffer(bool flush_before_clear = true);

  // Opens both files for appending and starts the writer thread; false when it already
  // runs or a file cannot be opened (a link at either name is not followed). A name
  // that holds something other than a regular file (a fifo) is refused at once, with a
  // warning; the lines then stay in memory.
  bool start_file_logging();
  // Why a start did not open the files: the file, the system's error number
  // (0 for something other than a regular file at its name).
  struct OpenFailure {
    std::string path;
    int error_number = 0;
  };
  // The same start; a failure is only handed back in `failure`, for a caller
  // that tells the operator itself and logs elsewhere.
  bool start_file_logging(OpenFailure& failure);
  // A fifo at a log name was named on purpose by whoever started the program
  // (the log-file option): it is opened as it is, and the start waits for its reader.
  void set_fifo_on_purpose(bool on_purpose) { fifo_on_purpose_.store(on_purpose); }
  // Switches file logging off; with flush waits up to 30 s for the queue, then up to
  // 10 s for the writer, which writes what is left and closes the files.
  void stop_file_logging(bool flush = true);

  // Loads the existing log files into the buffers, unless this run reuses its files.
  void load_existing_file_to_buffer();

  bool is_file_queue_empty() const;
  // Asks the writer to write every line queued so far and waits until it has,
  // for at most `max_wait_seconds`; returns at once when no writer runs. True
  // when those lines have been handled.
  bool flush_queue_to_files(double max_wait_seconds);
  // Blocks waiting in the file queue for the writer.
  std::size_t file_queue_size() const;
  // File logging is switched on (the writer is meant to run).
  bool is_file_logging_running() const { return running_.load(); }
  // The writer thread has started and not yet ended.
  bool is_writer_alive() const { return writer_alive_.load(); }
  // Flushes and syncs both open files; errors are ignored.
  void sync_log_files();
  // Appends each text with one shared time stamp and "[<level>] " straight to the open
  // analysis file, then syncs it. For the last words of a failing program.
  void write_analysis_file_now(std::string_view level, const std::vector<std::string>& texts);

  void set_terminal_update_callback(TerminalUpdateCallback callback);

  const std::string& raw_log_path() const { return raw_log_path_; }
  const std::string& analysis_log_path() const { return analysis_log_path_; }
  // Lines appended to a stream since construction.
  std::uint64_t raw_received_count() const;
  std::uint64_t analysis_received_count() const;
  // Lines the writer has written to a stream's file.
  std::uint64_t raw_saved_count() const { return streams_[0].saved.load(); }
  std::uint64_t analysis_saved_count() const { return streams_[1].saved.load(); }
  std::size_t max_buffer_size() const { return max_buffer_size_; }
  pid_t writer_pid() const { return writer_pid_; }

  // Writer timings; tests shorten them. Defaults are the production values.
  struct WriterTimings {
    double wait = 0.1;              // one wait for the next queued line
    double warmup = 5.0;            // first period after start: small, quick batches
    std::size_t warmup_batch = 10;  // lines
    double warmup_interval = 0.2;   // seconds since the last write
    std::size_t batch = 50;
    double interval = 1.0;
    double idle_interval = 0.2;  // written when the queue is quiet
    double stop_queue_wait = 30.0;
    double stop_thread_wait = 10.0;
    double terminal_debounce = 0.1;
  };
  void set_writer_timings(const WriterTimings& timings) { timings_ = timings; }
  // Tests: the writer calls `hold` before each take from the queue, so a hold
  // that blocks keeps what is queued where it is. Empty: no hold.
  void set_writer_hold(std::function<void()> hold);

 private:
  // Lines written together, each ending in '\n'. The memory buffer and the file
  // queue share a block: a line is formatted once and not copied again.
  struct Block {
    std::string text;
    std::vector<std::size_t> starts;  // where each line begins; empty for a single line
    std::size_t count() const { return starts.empty() ? 1 : starts.size(); }
    std::string_view line(std::size_t i) const;  // without its '\n'
  };
  struct HeldBlock {
    std::shared_ptr<const Block> block;
    std::size_t first = 0;  // lines before it have been dropped
    // Logger-wide numbers: consecutive from first_number, or one each (loaded lines).
    std::uint64_t first_number = 0;
    std::shared_ptr<const std::vector<std::uint64_t>> numbers;
    std::uint64_t number(std::size_t i) const { return numbers ? (*numbers)[i] : first_number + i; }
  };
  struct StreamBuffer {
    mutable std::mutex mutex;
    std::deque<HeldBlock> blocks;
    std::size_t held = 0;  // lines
    std::size_t bound = 0;
    std::uint64_t received = 0;  // sequence number of the next line
    std::atomic<std::uint64_t> saved{0};
    bool loaded = false;
    std::uint64_t dropped_below = 0;  // one past the highest logger-wide number dropped
  };
  struct QueueItem {
    LogStream stream;
    std::shared_ptr<const Block> block;
  };
  using Batch = std::vector<std::shared_ptr<const Block>>;

  void write(LogStream stream, std::string_view message);
  void write_block(LogStream stream, std::shared_ptr<const Block> block);
  void keep_block(LogStream stream, std::shared_ptr<const Block> block);
  // Appends under the stream's lock; order_mutex_ held by the caller.
  void append_numbered(LogStream stream, HeldBlock held);
  void collect_numbered(LogStream stream, std::uint64_t from, std::uint64_t below, std::size_t max_lines,
                        std::vector<NumberedLine>& out, bool& missed) const;
  std::vector<std::string> read_stream_file(LogStream stream);
  static std::shared_ptr<const Block> block_of_lines(const std::vector<std::string>& lines);
  static std::vector<std::string> copy_lines(const StreamBuffer& b, std::size_t skip,
                                             std::size_t max_lines = SIZE_MAX);
  StreamBuffer& buffer(LogStream s) { return streams_[s == LogStream::raw ? 0 : 1]; }
  const StreamBuffer& buffer(LogStream s) const { return streams_[s == LogStream::raw ? 0 : 1]; }
  const std::string& path_of(LogStream s) const { return s == LogStream::raw ? raw_log_path_ : analysis_log_path_; }
  LogSlice read_since(LogStream stream, std::uint64_t seq, std::size_t max_lines) const;

  bool start_file_logging(OpenFailure* failure);
  void writer_main();
  void write_batches(Batch& raw, std::size_t& raw_count, Batch& analysis, std::size_t& analysis_count);
  bool may_write_batches() const;
  void close_files();

  void schedule_terminal_update();
  void notifier_main();

  const std::string raw_log_path_;
  const std::string analysis_log_path_;
  const std::size_t max_buffer_size_;
  pid_t writer_pid_ = 0;
  WriterTimings timings_;

  StreamBuffer streams_[2];
  // The logger-wide numbering. Taken before a stream's lock and never inside
  // one, so the two streams' appends are ordered by it.
  std::mutex order_mutex_;
  std::uint64_t next_number_ = 0;  // guarded by order_mutex_
  // Every number below it is in its buffer (or dropped); readers stop there.
  std::atomic<std::uint64_t> numbered_{0};

  // File queue: the only hand-over to the writer thread.
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable queue_drained_cv_;
  std::deque<QueueItem> queue_;
  std::uint64_t unwritten_ = 0;       // queued or batched, not yet written; guarded by queue_mutex_
  std::uint64_t flush_requests_ = 0;  // guarded by queue_mutex_
  std::uint64_t flushes_done_ = 0;    // guarded by queue_mutex_
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> fifo_on_purpose_{false};

  std::mutex thread_mutex_;  // start/stop of the writer thread
  std::thread writer_;
  std::atomic<bool> writer_alive_{false};
  std::mutex hold_mutex_;
  std::function<void()> writer_hold_;  // guarded by hold_mutex_

  std::mutex files_mutex_;  // open, write, sync and close of the two files
  int raw_fd_ = -1;
  int analysis_fd_ = -1;

  // Terminal-update debounce: one notifier thread waits out each burst.
  std::mutex notify_mutex_;
  std::condition_variable notify_cv_;
  TerminalUpdateCallback terminal_update_callback_;  // guarded by notify_mutex_
  std::atomic<bool> has_terminal_callback_{false};
  std::atomic<bool> terminal_update_pending_{false};
  bool notifier_started_ = false;  // guarded by notify_mutex_
  bool notifier_quit_ = false;     // guarded by notify_mutex_
  std::thread notifier_;
};

// The process-wide logger: empty until start-up has made it.
std::shared_ptr<DualStreamLogger> get_global_dual_logger();
void set_global_dual_logger(std::shared_ptr<DualStreamLogger> logger);

}  // namespace qvt
