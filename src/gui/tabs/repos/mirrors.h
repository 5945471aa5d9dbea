// The repositories tab's mirror block "Сетевые репозитории (SMB / локальный
// путь)": the operator picks a repository source of the sources file (an SMB
// share or a local folder holding an apt mirror), mounts or unmounts the
// share through pkexec (RepoSourceMount, RepoSourceUnmount), and adds the
// source's presets for the running Astra build as trusted file: entries of
// the main list. Built only when some source is usable. Tk thread unless a
// line names a worker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

struct ReposTab;

// The block's widgets and what it was built from.
struct RepoMirrorBlock {
  std::string frame;
  std::string _repo_source_var, _repo_preset_var;  // Tcl variables of the two combo boxes
  std::string source_combo, preset_combo;
  std::string _repo_mount_btn, _repo_unmount_btn, add_button, add_all_button;
  std::string _repo_source_status_label, _repo_source_info_label;
  // The usable sources in file order, and every preset of the sources file.
  std::vector<Json> sources;
  Json presets = Json::array();
  // The Astra build when the block was built: "1-7", "1-8" or nothing.
  std::optional<std::string> _repo_current_platform;
};

// A source is usable when it is enabled and of type smb or local.
bool repo_source_usable(const Json& source);

// Builds the block between the table and the statistics when the sources
// file has a usable source; nothing otherwise.
void _create_repository_sources_block(ReposTab& tab);

// The selected source, or nothing.
std::optional<Json> _get_current_repo_source(ReposTab& tab);
// The state line and the two mount buttons of the selected source.
void _update_repo_source_buttons(ReposTab& tab);

void _do_mount_repo_source(ReposTab& tab);
void _do_unmount_repo_source(ReposTab& tab);
// The add dialog with the selected preset as a trusted file: template.
void _add_repo_from_source(ReposTab& tab);
// Every preset of the source for the build, after one question; duplicates skipped.
void _add_all_repos_from_source(ReposTab& tab);

// The add-all question for `names` (the first 7 listed, then "... и ещё <n>").
std::string add_all_question(const std::string& source_name, const std::vector<std::string>& names);
// The add-all report: one line per non-zero count, then the total.
std::string add_all_report(int added, int skipped, int errors, int total);

}  // namespace qvt
