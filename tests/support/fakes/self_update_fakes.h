// The window as the self-updater sees it: posts wait until run_posted(),
// which records every stage label change; close_root_window() is counted.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/slots.h"
#include "updater/self_update_window.h"

namespace qvt::test {

class RecordingSelfUpdateWindow : public GuiInstance, public SelfUpdateWindow {
 public:
  struct Label {
    std::string text, color;
  };

  bool post_to_tk(std::function<void()> fn, int delay_ms) override {
    std::lock_guard lock(mutex_);
    posted_.push_back({std::move(fn), delay_ms});
    return true;
  }
  bool has_stage_label() const override { return true; }
  void set_stage_label(const std::string& text, const std::string& color) override {
    std::lock_guard lock(mutex_);
    labels_.push_back({text, color});
  }
  void close_root_window() override {
    std::lock_guard lock(mutex_);
    ++closed_;
  }

  // Runs what was posted so far, in order.
  void run_posted() {
    std::vector<std::pair<std::function<void()>, int>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(posted_);
    }
    for (auto& [fn, delay] : batch) fn();
  }
  std::vector<int> posted_delays() const {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& p : posted_) out.push_back(p.second);
    return out;
  }
  std::vector<Label> labels() const {
    std::lock_guard lock(mutex_);
    return labels_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::function<void()>, int>> posted_;
  std::vector<Label> labels_;
  int closed_ = 0;
};

// Publishes a GUI instance for the scope.
class GuiInstanceScope {
 public:
  explicit GuiInstanceScope(GuiInstance* instance) : previous_(get_gui_instance()) { set_gui_instance(instance); }
  ~GuiInstanceScope() { set_gui_instance(previous_); }
  GuiInstanceScope(const GuiInstanceScope&) = delete;
  GuiInstanceScope& operator=(const GuiInstanceScope&) = delete;

 private:
  GuiInstance* previous_;
};

}  // namespace qvt::test
