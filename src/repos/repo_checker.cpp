/*
 * Decides for each repository line of the apt list files whether it works, sets its enabled flag
 * and writes the files back. process_all_repos first reads every file, then classifies the lines,
 * probes the queued ones for reachability one by one and gives the survivors to worker threads
 * that run apt-get update on a single line each. Workers and pass share only a ProbeBoard under
 * its mutex; records, counters and reasons belong to the pass's own thread. Files are saved after
 * all verdicts are in, and the differences from what was read are logged last.
 */
#include "repos/repo_checker.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/constants.h"
#include "core/config/astra_build.h"
#include "core/config/sources.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/named_thread.h"
#include "repos/repo_sources.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

constexpr double MIN_PROBE_TIMEOUT = 0.35;
// Seconds: with this much or less left before the deadline, classification counts the budget as
// spent.
constexpr double BUDGET_MARGIN = 0.05;
constexpr double RESULT_WAIT_MAX = 30.0;
// The collector looks at the clock at least this often, so a deadline is
// noticed promptly whatever clock the environment gives.
constexpr auto CLOCK_LOOK = std::chrono::milliseconds(100);

// %g drops trailing zeros, so 90.0 is printed as "90" and 2.5 as "2.5".
std::string check_seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Why a line was switched, as the log tells it.
std::string reach_reason(const std::string& scheme, bool reachable) {
  if (scheme == "file") return reachable ? "путь доступен" : "путь недоступен";
  return reachable ? "хост доступен" : "хост недоступен";
}
std::string network_down_reason(const NetworkStatus& status) {
  return status.reason.empty() ? std::string("сеть недоступна") : "сеть недоступна: " + status.reason;
}

// At most 80 bytes, cut at a character boundary.
std::string first_80(const std::string& line) { return line.size() <= 80 ? line : utf8_lossy(line.substr(0, 80)); }

// Atomic because probes start and end on several threads, and some may still run after the pass
// that started them has returned.
std::atomic<int> probes_running{0};

// Counts one probe while it lives, its files' removal included.
struct ProbeCount {
  ProbeCount() { ++probes_running; }
  ~ProbeCount() { --probes_running; }
  ProbeCount(const ProbeCount&) = delete;
  ProbeCount& operator=(const ProbeCount&) = delete;
};

// The probe's temporary list file and folder, removed whatever happens.
class ProbeFiles {
 public:
  // An empty path means that item was never created. The error_code overload keeps remove_all from
  // reporting a failure by exception, which must not leave a destructor.
  ~ProbeFiles() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
    if (!list_.empty()) ::unlink(list_.c_str());
  }
  void create(const std::string& temp_dir, const std::string& line) {
    std::string list = (fs::path(temp_dir) / "qvt-apt-check-XXXXXX.list").string();
    // The 5 is the length of the ".list" suffix, which mkostemps leaves in place while it fills in
    // the six X characters before it.
    const int fd = ::mkostemps(list.data(), 5, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("временный файл списка: " + std::string(std::strerror(errno)));
    // Recorded before the steps that can still fail, so the destructor removes the file even when
    // create() throws further down.
    list_ = list;
    // Readable by apt's download user (_apt), so apt keeps its sandbox.
    const bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, line + "\n");
    // Saved before close(), which may overwrite errno and so hide the real cause of a failed
    // fchmod or write.
    const int err = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("временный файл списка: " + std::string(std::strerror(err)));
    std::string folder = (fs::path(temp_dir) / "apt-check-lists-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("временный каталог: " + std::string(std::strerror(errno)));
    // mkdtemp creates the folder with mode 0700; the mode is widened next so that apt's download
    // user can enter it too.
    folder_ = folder;
    ::chmod(folder_.c_str(), 0755);
  }
  const std::string& list() const { return list_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string list_;
  std::string folder_;
};

// What the parallel probes share with the pass; owned jointly, so probes still
// running when the pass has given up on them keep what they need.
struct ProbeBoard {
  // Guards `next`, `stop` and `results` once workers run. The other fields are filled before the
  // first thread starts and do not change afterwards.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::size_t next = 0;
  bool stop = false;  // probes not yet started are not started
  struct Result {
    bool working = false;
    std::optional<std::string> error;
  };
  // Runs parallel to `lines`: slot i belongs to line i, and an empty slot means its probe has not
  // finished.
  std::vector<std::optional<Result>> results;
  double apt_timeout = 90;
  std::string temp_dir;
};

// Takes lines off the board until none is left or `stop` is set. The lock is held only to take a
// line and to store its result, never during the probe, so the workers really run side by side.
void probe_worker(const std::shared_ptr<ProbeBoard>& board) {
  for (;;) {
    std::size_t i;
    std::string line;
    {
      std::lock_guard lock(board->mutex);
      if (board->stop || board->next >= board->lines.size()) return;
      // Taking the index and advancing it under one lock gives each line to exactly one worker.
      i = board->next++;
      line = board->lines[i];
    }
    ProbeBoard::Result result;
    try {
      const auto parsed = _parse_repo_uri(line);
      result.working = isolated_apt_get_update(line, board->apt_timeout, parsed ? parsed->second : "none",
                                               board->temp_dir);
    } catch (const std::exception& e) {
      result.error = e.what();
    } catch (...) {
      result.error = "неизвестная ошибка";
    }
    // A probe that ends after the pass has given up still stores its result here; the shared
    // pointer keeps the board alive, and nobody reads the value.
    std::lock_guard lock(board->mutex);
    board->results[i] = std::move(result);
    board->changed.notify_all();
  }
}

}  // namespace

double RepoCheckEnvironment::now() const {
  if (clock) return clock();
  // The steady clock does not follow changes of the system time, so deadlines do not jump. Its
  // zero point is arbitrary: only differences between two readings mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double _prep_remaining(double deadline, double now) { return deadline - now; }

double _prep_op_timeout(double deadline, double now, double cap, double floor) {
  const double left = _prep_remaining(deadline, now);
  if (left <= 0) return 0;
  // With a deadline of 100, a cap of 5 and a floor of 0.35, time 90 gives 5, time 97 gives 3 and
  // time 99.9 gives 0.35, a little past the deadline. The floor must not exceed the cap, as
  // std::clamp requires.
  return std::clamp(left, floor, cap);
}

int running_isolated_probes() { return probes_running.load(); }

// apt-get update can exit with 0 although some index files were not fetched, so its messages are
// searched as well. The search is case-sensitive, hence both spellings of the Russian phrase.
bool apt_update_output_reports_failure(const std::string& output) {
  const std::string text = utf8_lossy(output, UTF8_REPLACEMENT_CHARACTER);
  for (const char* failure : {"не удалось", "Не удалось", "Failed to"})
    if (text.find(failure) != std::string::npos) return true;
  return false;
}

bool isolated_apt_get_update(const std::string& repo_line, double apt_timeout, const std::string& scheme,
                             const std::string& temp_dir, double min_timeout) {
  // Declared outside the try block, so it is destroyed after ProbeFiles and the count drops only
  // when the temporary files are gone.
  const ProbeCount counted;
  try {
    ProbeFiles files;
    files.create(temp_dir, repo_line);
    ChildStart start;
    // The source list is the one-line file, and "-" as sourceparts shuts out the system's
    // sources.list.d. Lists and cache go to the private folder, so a probe neither changes the
    // system's package lists nor competes with parallel probes for their lock.
    start.argv = {"apt-get", "update",
                  "-o", "Dir::Etc::sourcelist=" + files.list(),
                  "-o", "Dir::Etc::sourceparts=-",
                  "-o", "APT::Get::List-Cleanup=0",
                  "-o", "Dir::State::lists=" + files.folder(),
                  "-o", "Dir::Cache=" + files.folder(),
                  "-o", "Acquire::http::Timeout=5",
                  "-o", "Acquire::https::Timeout=5",
                  "-o", "Acquire::ftp::Timeout=5"};
    // For file: repositories apt is told to accept unsigned and expired metadata, so the verdict
    // depends on whether the lists can be loaded, not on signatures or dates.
    if (scheme == "file") {
      for (const char* option : {"APT::Get::AllowUnauthenticated=true", "Acquire::AllowInsecureRepositories=true",
                                 "Acquire::AllowDowngradeToInsecureRepositories=true",
                                 "Acquire::Check-Valid-Until=false", "APT::Key::Net-Update-Enabled=false"}) {
        start.argv.push_back("-o");
        start.argv.push_back(option);
      }
    }
    start.extra_env = {"TMPDIR=" + temp_dir};
    ChildLimits limits;
    // Seconds become whole milliseconds, with min_timeout as the lower bound: 90 gives 90000.
    limits.timeout = std::chrono::milliseconds(static_cast<long long>(std::max(min_timeout, apt_timeout) * 1000));
    const ChildRun run = ChildProcess::run(start, limits);
    // A timeout, and a child that did not exit by itself, are thrown only to reach the handler
    // below: the caller sees false and the log has the cause.
    if (run.end == ChildRun::End::timed_out) throw std::runtime_error(run.error.empty() ? "таймаут" : run.error);
    if (!run.exited()) throw std::runtime_error(run.error);
    return run.exit_code == 0 && !apt_update_output_reports_failure(run.out + run.err);
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка изолированного apt-get update: ") + e.what());
    return false;
  }
}

RepoChecker::RepoChecker(void* gui_terminal, RepoCheckEnvironment environment)
    : gui_terminal_(gui_terminal), env_(std::move(environment)) {}

ReachabilityFacts RepoChecker::facts() const { return {env_.network_status, env_.paths.proc_mounts}; }

RepoCheckStats RepoChecker::get_statistics() const {
  return {activated_count, deactivated_count, working_repos, broken_repos};
}

// The only place that changes the statistics during a pass; each counter therefore stays equal to
// the length of its list.
void RepoChecker::count(const std::string& line, bool working) {
  if (working) {
    ++activated_count;
    working_repos.push_back(line);
  } else {
    ++deactivated_count;
    broken_repos.push_back(line);
  }
}

bool RepoChecker::_isolated_apt_get_update(const std::string& repo_line, double apt_timeout,
                                           const std::string& scheme) const {
  return isolated_apt_get_update(repo_line, apt_timeout, scheme, env_.paths.temp_dir);
}

bool RepoChecker::_apt_verify_worker(const std::string& line, double apt_timeout) const {
  const auto parsed = _parse_repo_uri(line);
  return _isolated_apt_get_update(line, apt_timeout, parsed ? parsed->second : "none");
}

// The cheap reachability test comes first, so an unreachable host never costs an apt run. With
// `fast_tcp_only` the answer ends there; otherwise apt-get update must succeed as well. An
// exception counts as not available.
bool RepoChecker::check_repo_availability(const std::string& repo_line, std::optional<double> timeout,
                                          bool fast_tcp_only, std::optional<double> apt_timeout) {
  try {
    if (repo_line.find("cdrom:") != std::string::npos) return false;
    const auto parsed = _parse_repo_uri(repo_line);
    const double limit = std::max(timeout.value_or(env_.repo_check_timeout), MIN_PROBE_TIMEOUT);
    const std::string scheme = parsed ? parsed->second : "none";
    // A line whose URI cannot be parsed is passed on whole, with the scheme "none".
    if (!_can_reach_host(parsed ? parsed->first : repo_line, scheme, limit, facts())) return false;
    if (fast_tcp_only) return true;
    return _isolated_apt_get_update(repo_line, apt_timeout.value_or(env_.apt_verify_timeout), scheme);
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка проверки репозитория: ") + e.what());
    return false;
  }
}

// Tells whether a line is pointless to probe while the network is down. Every scheme but file
// needs the network. For file, a matching catalog source decides by its type, and without a match
// the mount holding the path does.
bool RepoChecker::_repo_entry_requires_network_for_gate(const RepoEntry& entry, const std::string& uri,
                                                        const std::string& scheme,
                                                        const std::optional<std::string>& platform) const {
  if (scheme != "file") return true;
  const Json& presets = env_.repository_presets ? *env_.repository_presets : repository_presets_config();
  const Json& sources = env_.repository_sources ? *env_.repository_sources : repository_sources_config();
  const auto match = resolve_catalog_source_and_preset_for_entry(entry, presets, sources, platform);
  if (match.found()) return RepositorySourceRecord(*match.source).type() != "local";
  return file_uri_on_network_filesystem(uri, env_.paths.proc_mounts);
}

std::optional<bool> RepoChecker::process_all_repos(std::optional<double> repo_check_timeout_in,
                                                   std::optional<double> deadline_in,
                                                   std::optional<double> apt_verify_deadline_in) {
  try {
    const double repo_check_timeout = repo_check_timeout_in.value_or(env_.repo_check_timeout);
    const double deadline = deadline_in ? *deadline_in : env_.now() + env_.prepare_max_seconds;
    // Counted from the start of the pass, not of the apt phase: time spent on classification and
    // reachability probes shortens what is left for apt.
    const double apt_verify_deadline =
        apt_verify_deadline_in ? *apt_verify_deadline_in : env_.now() + env_.apt_verify_phase_max_seconds;
    // A checker can run several passes; without this reset the statistics would add up across
    // them.
    activated_count = deactivated_count = 0;
    working_repos.clear();
    broken_repos.clear();
    const std::optional<std::string> platform = env_.platform ? env_.platform() : detect_astra_version();
    NetworkStatus network;
    try {
      network = env_.network_status ? env_.network_status() : get_network_status();
    } catch (...) {
      network = NetworkStatus{};
    }
    const bool network_ok = network.ok;
    // Why each line got its verdict, for the log of what the pass changed.
    std::map<std::string, std::string> reasons;
    const AptSourcesList lists(env_.paths);
    for (const auto& file : lists.discover_deb822_source_files())
      log_warning("[REPOS] Файл формата deb822 не проверяется: " + file);
    const double transport_timeout = std::max(MIN_PROBE_TIMEOUT, repo_check_timeout);

    struct FileRecords {
      std::string path;
      AptListRecords records;
    };
    std::vector<FileRecords> files;
    std::vector<AptListRecords> as_read;
    for (const auto& path : lists.discover_apt_repo_list_files()) {
      AptListLoad load = lists.load_sources_list(path);
      // One unreadable file ends the pass here, before any file has been written.
      if (!load.ok()) throw std::runtime_error(load.error);
      // Copied before the next line moves the records away; the copy is the "before" side of the
      // change log at the end.
      as_read.push_back(load.records);
      files.push_back({path, std::move(load.records)});
    }

    // Classification into new record lists.
    struct Queued {
      // Positions in `rewritten`, not in the files as read: dropped cdrom lines shift the records
      // that follow.
      std::size_t file, index;
      std::string line;
    };
    std::vector<Queued> queued;
    std::vector<FileRecords> rewritten;
    bool exhausted = false;
    for (std::size_t f = 0; f < files.size(); ++f) {
      FileRecords out{files[f].path, {}};
      for (auto& record : files[f].records) {
        RepoEntry* entry = std::get_if<RepoEntry>(&record);
        // Records that are not repository entries pass through unchanged. So does everything after
        // the budget ran out, in this file and in the later ones, since the flag is not reset per
        // file.
        if (!entry || exhausted) {
          out.records.push_back(std::move(record));
          continue;
        }
        const std::string line = entry_to_line(*entry);
        if (line.find("cdrom:") != std::string::npos) {  // dropped, not counted
          reasons[line] = "источник cdrom";
          // Skipping the push is what removes the line from the saved file.
          continue;
        }
        // With a deadline of 100 and the clock at 99.96, 0.04 s is left, which is within the
        // margin: this line keeps its state and is not counted.
        if (_prep_remaining(deadline, env_.now()) <= BUDGET_MARGIN) {
          log_warning("[REPOS] Исчерпан бюджет " + check_seconds_text(env_.prepare_max_seconds) +
                      " с на классификацию репозиториев — запись " + first_80(line) + " не пересчитана");
          exhausted = true;
          out.records.push_back(std::move(record));
          continue;
        }
        // Stands before the network gate because the offline repository is judged by its two
        // folders alone, whatever the state of the network.
        if (line.find(OFFLINE_REPO_UNPACK_PATH) != std::string::npos) {
          const double limit = _prep_op_timeout(deadline, env_.now(), repo_check_timeout);
          const bool ready = bounded_isdir(env_.paths.offline_repo + "/pool", limit) &&
                             bounded_isdir(env_.paths.offline_repo + "/dists", limit);
          entry->enabled = ready;
          count(line, ready);
          reasons[line] = ready ? "офлайн-репозиторий готов" : "в офлайн-репозитории нет pool или dists";
          out.records.push_back(std::move(record));
          continue;
        }
        const auto parsed = _parse_repo_uri(line);
        const std::string uri = parsed ? parsed->first : "";
        const std::string scheme = parsed ? parsed->second : "none";
        if (!network_ok && _repo_entry_requires_network_for_gate(*entry, uri, scheme, platform)) {
          entry->enabled = false;
          count(line, false);
          reasons[line] = network_down_reason(network);
          out.records.push_back(std::move(record));
          continue;
        }
        if (network_ok) {
          // `out` will become element rewritten.size() and the record is pushed just below, so
          // both sizes are the positions they are about to get. After one kept comment and one
          // dropped cdrom line, the index is 1.
          queued.push_back({rewritten.size(), out.records.size(), line});
        } else {
          // Without a network, only lines that do not need it get this far; they are settled by
          // reachability alone, with no apt run.
          const bool ok = check_repo_availability(line, transport_timeout, true);
          entry->enabled = ok;
          count(line, ok);
          reasons[line] = reach_reason(scheme, ok);
        }
        out.records.push_back(std::move(record));
      }
      rewritten.push_back(std::move(out));
    }
    // Looks the record up on each call; the positions hold because `rewritten` no longer grows or
    // shrinks from here on.
    auto entry_of = [&](const Queued& q) -> RepoEntry& {
      return std::get<RepoEntry>(rewritten[q.file].records[q.index]);
    };

    // Transport probes, one after another.
    std::vector<Queued> survivors;
    for (auto& q : queued) {
      if (check_repo_availability(q.line, transport_timeout, true)) {
        survivors.push_back(q);
      } else {
        entry_of(q).enabled = false;
        count(q.line, false);
        const auto parsed = _parse_repo_uri(q.line);
        reasons[q.line] = reach_reason(parsed ? parsed->second : "none", false);
      }
    }

    // Isolated apt-get update probes in parallel, under the phase deadline.
    if (!survivors.empty()) {
      auto board = std::make_shared<ProbeBoard>();
      for (const auto& s : survivors) board->lines.push_back(s.line);
      board->results.resize(survivors.size());
      board->apt_timeout = env_.apt_verify_timeout;
      board->temp_dir = env_.paths.temp_dir;
      std::vector<bool> judged(survivors.size(), false);
      std::size_t judged_count = 0;
      // Settles one survivor. It must run once per index, or the line would be counted twice;
      // `judged` guards that at both call sites.
      auto judge = [&](std::size_t i, bool working, std::string reason) {
        entry_of(survivors[i]).enabled = working;
        count(survivors[i].line, working);
        reasons[survivors[i].line] = std::move(reason);
        judged[i] = true;
        ++judged_count;
      };
      // At least one worker and no more than there are lines: a setting of 0 gives 1, and 4 with
      // two survivors gives 2.
      const std::size_t workers =
          std::min<std::size_t>(static_cast<std::size_t>(std::max(1, env_.apt_max_parallel)), survivors.size());
      const char* unjudged = "APT-проверка не уложилась в отведённое время";
      try {
        // If a thread cannot be started, the handler below stops the board, and all survivors are
        // switched off, because no result has been collected yet.
        for (std::size_t w = 0; w < workers; ++w)
          if (!start_daemon_thread("RepoAptVerify", [board] { probe_worker(board); }))
            throw std::runtime_error("не удалось запустить поток проверки");
        std::unique_lock lock(board->mutex);
        for (;;) {
          for (std::size_t i = 0; i < survivors.size(); ++i) {
            if (judged[i] || !board->results[i]) continue;
            const auto& result = *board->results[i];
            if (result.error) log_error("[REPOS] Ошибка APT-проверки репозитория: " + *result.error);
            judge(i, !result.error && result.working,
                  result.error        ? "ошибка APT-проверки"
                  : result.working    ? "apt-get update прошёл"
                                      : "apt-get update не загрузил списки");
          }
          // Checked after the scan, so results already on the board are still used when the
          // deadline has just passed.
          if (judged_count == survivors.size()) break;
          const double left = _prep_remaining(apt_verify_deadline, env_.now());
          if (left <= 0) break;
          // With 20 s left the wait lasts at most 0.1 s, with 0.04 s left at most 0.04 s. Waiting
          // releases the mutex, which lets workers store results.
          const auto wait = std::min<std::chrono::duration<double>>(
              {std::chrono::duration<double>(std::min(left, RESULT_WAIT_MAX)), CLOCK_LOOK});
          board->changed.wait_for(lock, wait);
        }
        // Still under the lock. Workers are not joined: running probes end by themselves, and
        // lines not yet taken are not started.
        board->stop = true;
      } catch (const std::exception& e) {
        {
          // The lock taken inside the try block was released when the exception left it, so
          // locking again cannot deadlock.
          std::lock_guard lock(board->mutex);
          board->stop = true;
        }
        log_error(std::string("[REPOS] Ошибка пула APT-проверки: ") + e.what());
        unjudged = "ошибка APT-проверки";
      }
      // A survivor without a result is switched off: only a finished, successful apt run enables a
      // line in this phase.
      for (std::size_t i = 0; i < survivors.size(); ++i)
        if (!judged[i]) judge(i, false, unjudged);
    }

    // Every visited file is rewritten.
    for (const auto& file : rewritten) {
      std::string error;
      if (!lists.save_sources_list(file.records, file.path, &error)) throw std::runtime_error(error);
    }
    // What the pass switched, line by line, in the log and the execution log.
    for (std::size_t f = 0; f < rewritten.size(); ++f) {
      // Both vectors got one element per file in the same order, even for a file without entries,
      // so index f pairs the two states of one file.
      for (const auto& change : repo_line_changes(as_read[f], rewritten[f].records)) {
        // Reasons are keyed by the line's text, so identical lines share the one stored last; a
        // line without a reason is logged with an empty one.
        const auto reason = reasons.find(change.line);
        const std::string text = repo_line_change_text(change, reason == reasons.end() ? "" : reason->second);
        if (change.kind == RepoLineChange::Kind::enabled)
          gui_info(text);
        else
          gui_warning(text);
      }
    }
    return true;
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка process_all_repos: ") + e.what());
    // The empty optional marks a pass that broke off, as opposed to true for one that ran to its
    // end.
    return std::nullopt;
  }
}

}  // namespace qvt
