// What an install or a reinstall keeps while its members run, and the chain
// it is running; read only by the installer's own files.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "managers/installer/component_installer.h"
#include "managers/installer/install_system_checks.h"

namespace qvt {

inline constexpr const char* INSTALL_CANCELLED = "Установка прервана пользователем";
inline constexpr const char* REINSTALL_CANCELLED = "Переустановка прервана пользователем";
// The member a stop cut off in its install step.
inline constexpr const char* INTERRUPTED_NOT_INSTALLED = "установка прервана остановкой, компонент не установлен";

struct MemberRun {
  bool reinstall = false;
  ComponentResults results;
  bool success = true;
  bool cancelled = false;
  bool error_detected = false;
  bool pending_reboot_detected = false;
  bool full_prefix = false;  // the full-prefix option, read once per request
  std::set<std::string> explicit_ids;
  std::set<std::string> overlay_attempted, covered_roots;
  RepositoryStepResult repos;
  ComponentHandler* handler = nullptr;          // the process-control handler; null without handlers
  std::map<std::string, ProgressRange> ranges;  // an install's bar share of each member
  std::string running;  // an install's member whose step has begun and has no result yet
  bool chain_left_as_is = false;  // a reinstall's current chain needs apt, which is not ready
};

struct MemberChain {
  const std::vector<std::string>& members;
  std::set<std::string> failed_or_skipped;
  std::map<std::string, std::string> image_prefix_of;  // member -> the image prefix it descends from
};

// Why a member that needs apt is skipped.
inline std::string apt_skip_reason(const RepositoryStepResult& repos) {
  return "APT недоступен: " + (repos.apt_problem.empty() ? std::string("репозитории недоступны") : repos.apt_problem);
}

// How a request ends: everything done, done with members left out, or not done.
enum class RequestEnd { all_done, some_left_out, not_done };

struct RequestEndTexts {
  const char* all_done;       // "Все компоненты установлены успешно"
  const char* some_left_out;  // "Некоторые компоненты не установлены"
  const char* complete_stage;
  const char* stopped_stage;
  const char* error_details;
  // Where given, a request that failed without a stop ends as finished with
  // this stage, not as stopped (nothing was cancelled).
  const char* failed_stage = nullptr;
  // Where given, the stage of an end with members left out (else complete_stage).
  const char* left_out_stage = nullptr;
};

}  // namespace qvt
