// The name of the operation a process state stands for, as questions and
// refusals show it ("выполняется обновление системы").
#pragma once

#include <string>

#include "core/base/state.h"

namespace qvt {

std::string running_operation_name(ProcessState state);

}  // namespace qvt
