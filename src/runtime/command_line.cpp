#include "runtime/command_line.h"

#include <algorithm>
#include <mutex>

namespace qvt {
namespace {
std::mutex ARGS_MUTEX;
std::vector<std::string> ARGS;
}  // namespace

void set_command_line(int argc, char** argv) {
  std::lock_guard lock(ARGS_MUTEX);
  ARGS.clear();
  for (int i = 1; i < argc; ++i) ARGS.emplace_back(argv[i]);
}

std::vector<std::string> command_line_args() {
  std::lock_guard lock(ARGS_MUTEX);
  return ARGS;
}

bool has_command_line_flag(const std::string& flag) {
  std::lock_guard lock(ARGS_MUTEX);
  return std::find(ARGS.begin(), ARGS.end(), flag) != ARGS.end();
}

std::string command_line_value(const std::string& flag) {
  std::lock_guard lock(ARGS_MUTEX);
  auto it = std::find(ARGS.begin(), ARGS.end(), flag);
  if (it == ARGS.end() || ++it == ARGS.end()) return {};
  return *it;
}

void remove_command_line_flag(const std::string& flag) {
  std::lock_guard lock(ARGS_MUTEX);
  ARGS.erase(std::remove(ARGS.begin(), ARGS.end(), flag), ARGS.end());
}

}  // namespace qvt
