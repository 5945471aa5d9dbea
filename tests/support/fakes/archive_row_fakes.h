// The window as the archive row marks see it: calls posted to its UI thread
// wait in a queue until the test runs them, and every row redraw and change of
// the kit-building flag is recorded in the order the UI thread saw them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/slots.h"
#include "utils/kits/archive_row_marks.h"

namespace qvt::test {

class RecordingArchiveRows : public GuiInstance, public ArchiveRowMarkHost {
 public:
  bool post_to_tk(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (!has_root) return false;
    posted_.push_back(std::move(fn));
    return true;
  }
  ArchiveDownloadSets* archive_download_sets() override { return &sets; }
  // Records "<id>=<state>": "P" waiting, "D" downloading, "E" failed, "" none.
  void update_single_component_row(const std::string& cell_id) override {
    const std::string id = cell_id.substr(std::string(ARCHIVE_ROW_PREFIX).size());
    std::string state;
    if (sets.pending_download_archives.count(id)) state += "P";
    if (sets.downloading_archives.count(id)) state += "D";
    if (sets.download_error_archives.count(id)) state += "E";
    events.push_back(id + "=" + state);
  }

  // Runs the queued calls in order, as the UI thread would; a change of the
  // building flag is recorded as "flag=1" / "flag=0".
  void run_posted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      const bool before = sets._monolith_building_dunvale;
      fn();
      if (sets._monolith_building_dunvale != before)
        events.push_back(sets._monolith_building_dunvale ? "flag=1" : "flag=0");
    }
  }
  // The recorded states of one row, in order.
  std::vector<std::string> of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(id + "=", 0) == 0) out.push_back(e.substr(id.size() + 1));
    return out;
  }

  bool has_root = true;
  ArchiveDownloadSets sets;
  std::vector<std::string> events;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace qvt::test
