/*
 * Holds two process-wide facts in static storage: an atomic flag, false until set, and a key
 * string that is copied out and replaced under one mutex, so threads may overlap.
 */
#include "updater/build_facts.h"

#include <atomic>
#include <mutex>

namespace qvt {
namespace {

std::atomic<bool> installed_executable{false};
std::mutex key_mutex;
std::string& key_slot() {
  static std::string pem;
  return pem;
}

}  // namespace

void set_runs_as_installed_executable(bool installed) { installed_executable = installed; }
bool runs_as_installed_executable() { return installed_executable; }

void set_release_public_key_pem(std::string pem) {
  std::lock_guard lock(key_mutex);
  key_slot() = std::move(pem);
}

std::string release_public_key_pem() {
  std::lock_guard lock(key_mutex);
  return key_slot();
}

}  // namespace qvt
