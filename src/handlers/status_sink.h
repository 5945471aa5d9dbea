// Where the handlers report a component's transient status (waiting,
// installing, removing, ...). The status manager above implements it; the
// handlers never ask for the installed state through it, so a status change
// touches no file.
#pragma once

#include <string>

#include "core/base/component_tag.h"

namespace qvt {

class ComponentStatusSink {
 public:
  virtual ~ComponentStatusSink() = default;
  // The transient tag the component shows now; none when none applies.
  virtual ComponentTag transient_tag(const std::string& component_id) const = 0;
  // Sets (or, with ok, missing or none, lifts) the transient tag.
  virtual void set(const std::string& component_id, ComponentTag tag) = 0;
};

}  // namespace qvt
