/*
 * Samples a running Wine installation on a background thread and turns text from ps and /proc into
 * a status. The constructor stores base CPU and network counters, start_monitoring() runs loop(),
 * and each pass calls sample(), which compares fresh counters with the base and moves it forward.
 * get_status() runs the same sample() on the caller's thread, so both share one base. wake_mutex
 * guards starting and stopping, sample_mutex the base; start_monitoring() takes them in that
 * order, and sample() takes just the second. The parsing functions keep no state and answer
 * unusable text with zeros or an empty list.
 */
#include "monitoring/installation_monitor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/named_thread.h"
#include "core/text/strings.h"
#include "handlers/wine/wine_processes.h"

namespace qvt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds PASS_PAUSE{1000};
constexpr std::chrono::milliseconds STOP_WAIT{2000};
// Longer than STOP_WAIT: a slow ps can outlast a stop, which then detaches the thread instead of
// joining it.
constexpr std::chrono::milliseconds PS_TIMEOUT{10000};
constexpr double BYTES_PER_MB = 1048576.0;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Streams to the end rather than asking for a size first, since files under /proc report a size
  // of zero.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::string> run_ps() {
  ChildRun run = ChildProcess::run({"ps", "aux"}, PS_TIMEOUT);
  // Output of a failed run is dropped whole; sample() then reports no Wine processes and active
  // stays false.
  if (!run.exited() || run.exit_code != 0) return std::nullopt;
  return run.out;
}

bool parse_number(const std::string& word, unsigned long long& value) {
  // std::stoull alone would take a sign, leading blanks or trailing letters: "12kB" would pass as
  // 12. Digits too large for the type throw and end as false, with value untouched.
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return false;
  try {
    value = std::stoull(word);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// What the sampling thread shares with the monitor: a thread that outlives a
// stop's 2 s wait keeps it alive until it ends.
struct InstallationMonitor::Shared {
  fs::path wineprefix;
  Callback callback;
  InstallationMonitorSources sources;

  // Atomic so that loop() and is_monitoring() can read it without a lock; writes still happen
  // under wake_mutex.
  std::atomic<bool> monitoring{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
  bool thread_running = false;  // under wake_mutex
  std::thread thread;           // touched by the controlling thread only

  std::mutex sample_mutex;  // the fields below
  // Empty until the first start. A stop leaves it set, and the next start that launches a thread
  // overwrites it.
  std::optional<Clock::time_point> start_time;
  std::vector<unsigned long long> last_cpu_stats;
  Clock::time_point last_cpu_time;
  unsigned long long last_net_bytes = 0;
  Clock::time_point last_net_time;

  Clock::time_point now() const { return sources.clock ? sources.clock() : Clock::now(); }

  std::vector<unsigned long long> read_cpu() const {
    auto text = read_text(sources.proc_stat);
    return text ? cpu_sample_from_stat(*text) : std::vector<unsigned long long>(4, 0);
  }
  unsigned long long read_net() const {
    auto text = read_text(sources.proc_net_dev);
    return text ? received_bytes_from_net_dev(*text) : 0;
  }

  void pause() {
    if (sources.sleep) {
      sources.sleep(PASS_PAUSE);
      return;
    }
    std::unique_lock lock(wake_mutex);
    // The predicate is checked before waiting too, so a stop that came just before this line ends
    // the pause at once.
    wake.wait_for(lock, PASS_PAUSE, [this] { return !monitoring.load(); });
  }

  InstallationMonitorStatus sample();
  void loop();
};

// The slow work, ps and the walk through the prefix, comes before sample_mutex is taken, so a
// get_status() call and the thread hold each other up only for the arithmetic.
InstallationMonitorStatus InstallationMonitor::Shared::sample() {
  InstallationMonitorStatus status;
  try {
    auto ps = sources.ps_output ? sources.ps_output() : run_ps();
    if (ps) status.wine_processes = wine_processes_from_ps(*ps);
  } catch (const std::exception&) {
  }
  status.active = !status.wine_processes.empty();
  // Whole division drops the fraction: 5767168 bytes (5.5 MB) give 5.
  status.wineprefix_size = static_cast<long long>(folder_size_bytes(wineprefix) / 1048576);

  const auto cpu = read_cpu();
  const auto net = read_net();
  std::lock_guard lock(sample_mutex);
  const auto taken = now();
  if (start_time) status.elapsed_time = std::chrono::duration_cast<std::chrono::seconds>(taken - *start_time).count();
  // Samples closer than 0.1 s give no load; the earlier one stays the base.
  if (taken - last_cpu_time >= std::chrono::milliseconds(100)) {
    status.cpu_usage = cpu_load_between(last_cpu_stats, cpu);
    last_cpu_stats = cpu;
    last_cpu_time = taken;
  }
  const double seconds = std::chrono::duration<double>(taken - last_net_time).count();
  if (seconds > 0) {
    // A total below the base counts as no traffic; the unsigned subtraction would otherwise wrap
    // to a huge number. Example: 3145728 bytes more after 1.5 s give 2.0 MB/s.
    const double grown = net >= last_net_bytes ? static_cast<double>(net - last_net_bytes) : 0.0;
    status.network_speed = grown / seconds / BYTES_PER_MB;
    last_net_bytes = net;
    last_net_time = taken;
  }
  return status;
}

void InstallationMonitor::Shared::loop() {
  const std::string name = current_thread_name();
  log_debug("Поток " + name + " начал выполнение (_monitor_loop)");
  while (monitoring.load()) {
    try {
      const auto status = sample();
      if (callback) callback(status);
    } catch (...) {
      // A failing pass (the callback's own included) waits its pause like any other.
    }
    pause();
  }
  log_debug("Поток " + name + " завершил выполнение (_monitor_loop)");
  // Done last and under the lock, so a waiting stop_monitoring() sees the flag change and its join
  // has almost nothing left to wait for.
  std::lock_guard lock(wake_mutex);
  thread_running = false;
  wake.notify_all();
}

InstallationMonitor::InstallationMonitor(fs::path wineprefix, Callback callback, InstallationMonitorSources sources)
    : shared_(std::make_shared<Shared>()) {
  shared_->wineprefix = std::move(wineprefix);
  shared_->callback = std::move(callback);
  shared_->sources = std::move(sources);
  // Gives the first sample something to compare with. The counters are read before the clock here,
  // as in sample().
  shared_->last_cpu_stats = shared_->read_cpu();
  shared_->last_cpu_time = shared_->now();
  shared_->last_net_bytes = shared_->read_net();
  shared_->last_net_time = shared_->now();
}

InstallationMonitor::~InstallationMonitor() { stop_monitoring(); }

void InstallationMonitor::start_monitoring() {
  std::unique_lock lock(shared_->wake_mutex);
  // thread_running decides, not monitoring: a thread still finishing after a stop counts as alive.
  if (shared_->thread_running) return;
  if (shared_->thread.joinable()) shared_->thread.join();  // ended on its own since the last stop
  {
    std::lock_guard sample_lock(shared_->sample_mutex);
    shared_->start_time = shared_->now();
  }
  shared_->monitoring = true;
  shared_->thread_running = true;
  // Must be released before the thread starts, because the catch below locks the same
  // non-recursive mutex.
  lock.unlock();
  // The thread gets its own reference instead of this, so a detached thread can go on after the
  // monitor is destroyed.
  auto shared = shared_;
  try {
    shared_->thread = start_named_thread("SystemMonitorThread", [shared] { shared->loop(); });
  } catch (const std::system_error&) {
    std::lock_guard relock(shared_->wake_mutex);
    shared_->monitoring = false;
    shared_->thread_running = false;
    return;
  }
  log_debug("Поток SystemMonitorThread запущен (имя: SystemMonitorThread)");
}

void InstallationMonitor::stop_monitoring() {
  std::unique_lock lock(shared_->wake_mutex);
  // Changed under wake_mutex, so pause() cannot miss it between its check and its wait.
  shared_->monitoring = false;
  shared_->wake.notify_all();
  // Returns at once when no thread runs, which makes a second stop, or the destructor after a
  // stop, harmless.
  const bool ended = shared_->wake.wait_for(lock, STOP_WAIT, [this] { return !shared_->thread_running; });
  lock.unlock();
  if (!shared_->thread.joinable()) return;
  // A pass still busy after the wait (a large prefix, a slow ps) finishes on
  // its own; what it needs stays alive with it.
  if (ended)
    shared_->thread.join();
  else
    shared_->thread.detach();
}

bool InstallationMonitor::is_monitoring() const { return shared_->monitoring.load(); }

// Works without a start, with an elapsed time of 0. It runs ps and walks the prefix on the calling
// thread, so it can take a while.
InstallationMonitorStatus InstallationMonitor::get_status() {
  try {
    return shared_->sample();
  } catch (...) {
    return {};
  }
}

// Minutes do not roll over into hours: 3725 gives "62 мин 5 сек".
std::string InstallationMonitor::format_time(long long seconds) {
  return std::to_string(seconds / 60) + " мин " + std::to_string(seconds % 60) + " сек";
}

namespace {

// `ps` shows a Windows program that Wine's loader runs by its Windows path.
bool is_windows_path(const std::string& command) {
  return command.size() > 3 && std::isalpha(static_cast<unsigned char>(command[0])) && command[1] == ':' &&
         command[2] == '\\';
}

bool is_wine_command(const std::string& command) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole command is compared.
  return is_wine_executable(command.substr(command.rfind('/') + 1)) || is_windows_path(command);
}

}  // namespace

std::vector<std::string> wine_processes_from_ps(const std::string& ps_output) {
  std::vector<std::string> names;
  for (const auto& line : split(ps_output, '\n')) {
    const auto fields = split_words(line);
    if (fields.size() <= 10 || !is_wine_command(fields[10])) continue;
    if (std::find(names.begin(), names.end(), fields[10]) == names.end()) names.push_back(fields[10]);
  }
  return names;
}

std::uintmax_t folder_size_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    // A failed step ends the walk; the bytes counted so far are still returned.
    if (error) break;
    std::error_code entry_error;
    // A link to a file counts what it points to; a linked folder is not entered.
    if (!it->is_regular_file(entry_error) || entry_error) continue;
    const auto size = fs::file_size(it->path(), entry_error);
    // A file that disappears between the listing and this call, as an installer's temporary files
    // may, is left out.
    if (!entry_error) total += size;
  }
  return total;
}

std::vector<unsigned long long> cpu_sample_from_stat(const std::string& proc_stat) {
  const std::vector<unsigned long long> zeros(4, 0);
  const auto line = proc_stat.substr(0, proc_stat.find('\n'));
  const auto fields = split_words(line);
  if (fields.empty() || fields[0] != "cpu") return zeros;
  std::vector<unsigned long long> numbers;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    unsigned long long value = 0;
    // One unreadable number voids the sample, since a gap would shift the idle value away from
    // index 3.
    if (!parse_number(fields[i], value)) return zeros;
    numbers.push_back(value);
  }
  return numbers;
}

// Index 3 is the idle time. {100, 0, 50, 850} to {130, 0, 70, 900} adds 100 in total and 50 idle,
// so the load is 50.
int cpu_load_between(const std::vector<unsigned long long>& before, const std::vector<unsigned long long>& after) {
  if (before.size() < 4 || after.size() < 4) return 0;
  unsigned long long total_before = 0, total_after = 0;
  for (auto n : before) total_before += n;
  for (auto n : after) total_after += n;
  if (total_after <= total_before) return 0;
  const double total = static_cast<double>(total_after - total_before);
  // Converted before subtracting, because an idle counter that went down would wrap as unsigned;
  // the clamp below then caps the load at 100.
  const double idle = static_cast<double>(after[3]) - static_cast<double>(before[3]);
  const double load = (total - idle) / total * 100.0;
  return std::clamp(static_cast<int>(load), 0, 100);
}

unsigned long long received_bytes_from_net_dev(const std::string& proc_net_dev) {
  unsigned long long total = 0;
  const auto lines = split(proc_net_dev, '\n');
  // The first two lines are column headings.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string::npos) {
      if (trim(lines[i]).empty()) continue;
      // An unexpected line voids the whole total rather than giving a partial sum.
      return 0;
    }
    // The first number after "<interface>:"; a large counter follows the colon without a blank.
    const auto fields = split_words(lines[i].substr(colon + 1));
    unsigned long long bytes = 0;
    if (fields.empty() || !parse_number(fields[0], bytes)) return 0;
    total += bytes;
  }
  return total;
}

}  // namespace qvt
