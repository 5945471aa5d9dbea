/*
 * Turns a process state into the Russian phrase for its operation; a state without a case of its
 * own gets the general word "процесс", never an empty text.
 */
#include "core/process/operation_name.h"

namespace qvt {

std::string running_operation_name(ProcessState state) {
  switch (state) {
    case ProcessState::updating: return "обновление системы";
    case ProcessState::installing: return "установка компонентов";
    case ProcessState::uninstalling: return "удаление компонентов";
    case ProcessState::automation: return "автоматизация";
    case ProcessState::offline_archive: return "создание автономного архива";
    default: return "процесс";
  }
}

}  // namespace qvt
