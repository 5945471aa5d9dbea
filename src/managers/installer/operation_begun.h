// What a caller that has already begun an operation tells the installer's
// requests on its own thread, and what the install request leaves behind for
// that thread. The window's flows clear the cancel flag where their operation
// starts (before their archive phase); the request they then make must not
// clear it again, or a Cancel pressed in between would be lost.
#pragma once

#include "managers/installer/component_installer.h"

namespace qvt {

// While alive, requests made on this thread leave the cancel flag alone.
class OperationBegun {
 public:
  OperationBegun();
  ~OperationBegun();
  OperationBegun(const OperationBegun&) = delete;
  OperationBegun& operator=(const OperationBegun&) = delete;

 private:
  bool outer_;
};

// Clears the cancel flag unless this thread's caller has begun the operation.
void begin_request_operation();

// The member results of the last install or reinstall request made on this
// thread (its summary's); empty before one.
ComponentResults last_install_results_on_this_thread();
void set_last_install_results_on_this_thread(const ComponentResults& results);

}  // namespace qvt
