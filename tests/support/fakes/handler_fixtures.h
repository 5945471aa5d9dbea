// Shared pieces of the handler tests: a stand-in window that keeps every
// printed line (and may answer the operator's questions), and a status sink
// that records each status a handler sets.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "handlers/operator_question.h"
#include "handlers/status_sink.h"

namespace qvt::test {

// Captures the print channel while published as the GUI instance.
class LogWindow : public GuiInstance, public PrintGuiTarget {
 public:
  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>(200000);
  std::shared_ptr<DualStreamLogger> dual_logger() override { return logger; }
  void gui_log(std::string_view message) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(message);
  }
  std::vector<std::string> lines() const { return logger->get_analysis_buffer(); }
  // True when some analysis line contains `part`.
  bool logged(const std::string& part) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::size_t count(const std::string& part) const {
    auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

// A window that also answers yes / no / cancel questions from a script; an
// empty script (or `fail`) makes the question fail.
class AnsweringWindow : public LogWindow, public OperatorQuestions {
 public:
  QuestionAnswer ask_yes_no_cancel(const std::string& title, const std::string& text) override {
    std::lock_guard lock(qmutex_);
    asked.push_back(title + "\n" + text);
    if (answers.empty()) throw std::runtime_error("окно недоступно");
    QuestionAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<QuestionAnswer> answers;
  std::vector<std::string> asked;

 private:
  std::mutex qmutex_;
};

class RecordingStatus : public ComponentStatusSink {
 public:
  ComponentTag transient_tag(const std::string& id) const override {
    std::lock_guard lock(mutex_);
    auto it = tags_.find(id);
    return it == tags_.end() ? ComponentTag::none : it->second.back();
  }
  void set(const std::string& id, ComponentTag tag) override {
    std::lock_guard lock(mutex_);
    tags_[id].push_back(tag);
  }
  std::vector<ComponentTag> history(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = tags_.find(id);
    return it == tags_.end() ? std::vector<ComponentTag>{} : it->second;
  }
  ComponentTag last(const std::string& id) const { return transient_tag(id); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ComponentTag>> tags_;
};

}  // namespace qvt::test
