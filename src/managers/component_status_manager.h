// Transient statuses of components for display (waiting, installing, ...).
//
// Nothing here is stored on disk. When no transient status applies, the
// installed test is asked afresh. Each change is announced to the callback
// with "UPDATE_COMPONENT:<component_id>". Safe to use from several threads:
// one lock guards the sets and is released before the callback runs.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/component_tag.h"
#include "handlers/status_sink.h"

namespace qvt {

struct ComponentStatus {
  std::string text;  // "[Установка]", "[OK]", ...
  ComponentTag tag = ComponentTag::none;
  bool operator==(const ComponentStatus&) const = default;
};

// The installer's own installed test, for ids outside the catalog
// (application instances). Implemented by the component installer.
class InstanceStatusSource {
 public:
  virtual ~InstanceStatusSource() = default;
  virtual bool check_component_status(const std::string& component_id) = 0;
};

// The handlers' status sink: they set transient tags and read them back
// without the installed test.
class ComponentStatusManager : public ComponentStatusSink {
 public:
  using Callback = std::function<void(const std::string& message)>;
  using InstalledTest = std::function<bool(const std::string& component_id)>;

  // `installed_test` defaults to the catalog's installed test.
  explicit ComponentStatusManager(Callback callback = {}, InstalledTest installed_test = {});

  ComponentStatus get_component_status(const std::string& component_id, const std::string& component_name) const;
  void update_component_status(const std::string& component_id, ComponentTag tag);
  bool check_component_status(const std::string& component_id, InstanceStatusSource* component_installer = nullptr) const;
  void clear_all_states();
  // Every catalog record in catalog order.
  std::vector<std::pair<std::string, ComponentStatus>> get_all_components_status() const;
  std::vector<std::string> get_missing_components() const;

  // Copy of the keys (ids and names) currently marked error.
  std::set<std::string> error_components() const;

  // ComponentStatusSink: the transient tag held under the id (none when none
  // applies; no installed test), and update_component_status.
  ComponentTag transient_tag(const std::string& component_id) const override;
  void set(const std::string& component_id, ComponentTag tag) override;

 private:
  // The transient tags, pending to error.
  static constexpr size_t TAG_COUNT =
      static_cast<size_t>(ComponentTag::error) - static_cast<size_t>(ComponentTag::pending) + 1;
  // The first transient tag held under one of the keys; none when none is.
  ComponentTag held_tag(const std::vector<std::string>& keys) const;
  Callback callback_;
  InstalledTest installed_test_;
  mutable std::mutex mutex_;
  std::array<std::set<std::string>, TAG_COUNT> sets_;  // by tag, in order of precedence
};

}  // namespace qvt
