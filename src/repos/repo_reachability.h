// Whether a repository can be reached now, decided within time limits: the
// network status, folder tests that give up on a hung mount, the mount table,
// and the transport probe (a TCP connection or a folder test).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/process/named_thread.h"
#include "core/transfer/network_status.h"

namespace qvt {

// URI schemes by prefix: "http", "https", "file", "cdrom", "ftp", else "none".
std::string repo_uri_scheme(const std::string& uri);

// What a transport probe looks at: the network status and the mount table.
struct ReachabilityFacts {
  std::function<NetworkStatus()> network_status = [] { return get_network_status(); };
  std::string proc_mounts = "/proc/mounts";
};

// `ok` of the network status: a default route and an interface that is up.
bool default_route_present(const ReachabilityFacts& facts = {});

// Runs `func` on a thread of its own and waits at most `timeout_sec`:
// the value; `timed_out` (the thread is left to finish alone, owning what it
// needs, and nothing waits for it); `failed` when it threw or the limit is not
// above 0 (then nothing runs).
template <typename T>
struct BoundedResult {
  enum class State { value, timed_out, failed } state = State::failed;
  std::optional<T> value;
};

template <typename T>
BoundedResult<T> bounded_call(std::function<T()> func, double timeout_sec) {
  BoundedResult<T> result;
  if (!(timeout_sec > 0)) return result;
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool failed = false;
    std::optional<T> value;
  };
  auto shared = std::make_shared<Shared>();
  const bool started = start_daemon_thread("RepoBoundedCall", [shared, func = std::move(func)] {
    std::optional<T> value;
    bool failed = false;
    try {
      value = func();
    } catch (...) {
      failed = true;
    }
    std::lock_guard lock(shared->mutex);
    shared->value = std::move(value);
    shared->failed = failed;
    shared->done = true;
    shared->done_cv.notify_all();
  });
  if (!started) return result;
  std::unique_lock lock(shared->mutex);
  if (!shared->done_cv.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return shared->done; })) {
    result.state = BoundedResult<T>::State::timed_out;
    return result;
  }
  if (shared->failed) return result;
  result.state = BoundedResult<T>::State::value;
  result.value = std::move(shared->value);
  return result;
}

// Whether `path` is a folder, decided within `timeout_sec`; a time-out logs
// "[CHECK] Локальный путь: таймаут ..." and gives false.
bool bounded_isdir(const std::string& path, double timeout_sec);

// The URI of a deb/deb-src line and its scheme; nullopt for any other line.
std::optional<std::pair<std::string, std::string>> _parse_repo_uri(const std::string& repo_line);

std::set<std::string> _get_mount_points_from_proc(const std::string& proc_mounts = "/proc/mounts");
std::map<std::string, std::string> _get_mount_points_and_fs_types(const std::string& proc_mounts = "/proc/mounts");
// cifs, nfs, nfs4, fuse, fuse.sshfs, smb3, and every "<one of them>.<sub>" type.
bool is_network_fs_type(const std::string& fs_type);
// The path of a file: URI, normalised.
std::string file_uri_path(const std::string& uri);
// The longest mount point that is the path or a folder above it ("/" only for "/" itself).
std::optional<std::string> covering_mount_point(const std::string& path, const std::map<std::string, std::string>& mounts);
bool file_uri_on_network_filesystem(const std::string& uri, const std::string& proc_mounts = "/proc/mounts");

// The transport probe: a TCP connection for http, https and ftp; a bounded
// folder test for file (none at all on a network mount without a default
// route); false for cdrom and anything else.
bool _can_reach_host(const std::string& uri, const std::string& scheme, double timeout_sec,
                     const ReachabilityFacts& facts = {});

}  // namespace qvt
