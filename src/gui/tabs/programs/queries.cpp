/*
 * Samples the running Wine processes for CPU share and memory, and resolves the default prefix
 * path from the catalog. The process query notes each tick counter, sleeps once, reads the
 * counters again and turns the difference into a percentage, so it blocks its caller for the
 * length of the sample. The path query throws on a missing record or path instead of falling back
 * to a default.
 */
#include "gui/tabs/programs/queries.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/base/catalog_json.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/proc_info.h"
#include "gui/window.h"
#include "handlers/wine/wine_processes.h"
#include "core/platform/paths.h"

namespace qvt {

std::vector<WineProcessInfo> _get_wine_processes(Window& window) {
  std::vector<WineProcessInfo> processes;
  if (!window.installer()) return processes;
  try {
    std::map<pid_t, std::uint64_t> ticks_before;
    for (const auto& entry : _check_wine_processes_running()) {
      WineProcessInfo info{entry.pid, entry.name, entry.cmdline, entry.wineprefix};
      // A process whose stat can't be read here gets no entry, and the second pass drops it like
      // one that has ended.
      if (auto stat = read_proc_stat(entry.pid)) ticks_before[entry.pid] = stat->cpu_ticks;
      processes.push_back(std::move(info));
    }
    if (processes.empty()) return processes;
    // One 0.1 s window serves every process.
    constexpr auto SAMPLE = std::chrono::milliseconds(100);
    std::this_thread::sleep_for(SAMPLE);
    const double ticks_per_second = static_cast<double>(clock_ticks_per_second());
    std::vector<WineProcessInfo> alive;
    for (auto& info : processes) {
      auto stat = read_proc_stat(info.pid);
      auto before = ticks_before.find(info.pid);
      if (!stat || before == ticks_before.end()) continue;  // ended meanwhile
      // The std::min keeps the unsigned difference at 0 instead of wrapping when the counter reads
      // lower than before, for instance after the pid was reused.
      const double used = static_cast<double>(stat->cpu_ticks - std::min(stat->cpu_ticks, before->second));
      // At 100 ticks a second, 5 ticks in the window give 5 / 100 / 0.1 * 100 = 50 percent; two
      // busy cores give 200.
      info.cpu_percent = used / ticks_per_second / std::chrono::duration<double>(SAMPLE).count() * 100.0;
      info.memory_mb = static_cast<double>(stat->rss_bytes) / 1048576.0;
      alive.push_back(std::move(info));
    }
    return alive;
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка при получении списка процессов Wine: ") + e.what());
    return processes;
  }
}

std::string _get_wineprefix(Window&) {
  const Json* record = find_component("tovrix_wineprefix");
  if (!record)
    throw std::runtime_error(
        "Конфигурация tovrix_wineprefix отсутствует в COMPONENTS_CONFIG, невозможно определить WINEPREFIX. "
        "Фолбэк на ~/.wine-pellitor отключён.");
  const std::string path = ComponentRecord(*record).wineprefix_path();
  if (path.empty())
    throw std::runtime_error(
        "В конфигурации tovrix_wineprefix не задан wineprefix_path. Задайте wineprefix_path в config.");
  return expand_user_path(path);
}

}  // namespace qvt
