// Holds another process's open() of chosen files until the test lets it go
// (fanotify permission events; needs root). A program that reads a list of
// files in order then stops at a known place for as long as the test looks,
// with no guess about how fast it runs. Opens by this process pass at once.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvt::test {

class OpenGate {
 public:
  // Watches `files` (they must exist). available() tells whether the kernel
  // allowed it; without it nothing is held.
  explicit OpenGate(const std::vector<std::filesystem::path>& files);
  ~OpenGate();  // lets every held open go
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool available() const { return fan_fd_ >= 0; }
  const std::string& why_unavailable() const { return why_; }

  // Whether another process's open of `file` is held now.
  bool held(const std::filesystem::path& file);
  // Lets the held open of `file` go on.
  void release(const std::filesystem::path& file);

 private:
  void watch();
  void allow(int event_fd);

  int fan_fd_ = -1;
  int stop_fd_ = -1;
  std::string why_;
  std::mutex mutex_;
  std::map<std::string, int> held_;  // real path -> the event's file descriptor
  std::thread watcher_;
};

}  // namespace qvt::test
