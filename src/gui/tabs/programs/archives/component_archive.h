// The create button on a component with component archive rules: the chosen
// files of its installed Wine prefix are packed into the file of its catalog
// archive, so later installs can take the component from there. The checks,
// the compression level and the two result steps run on the Tk thread, the
// packing (component_archive_build.h) on a daemon worker with live progress
// and the window's Cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

struct WineTab;
struct ComponentArchiveJob;

struct ComponentArchiveSeams {
  // The compression level the operator chose; nothing when the dialog was
  // not confirmed. Given the default level.
  std::function<std::optional<int>(WineTab&, int default_level)> ask_level;
  // Sees the job before the worker runs it (tests reach its hooks here).
  std::function<void(ComponentArchiveJob&)> adjust_job;
};

// The whole build (Tk thread). Each refusal shows an error box and changes nothing.
void create_component_archive_from_selected(WineTab& tab, const std::string& component_id, const Json& record,
                                            const ComponentArchiveSeams& seams = {});

// The result steps (Tk thread); each ends with the finish (idle, Cancel off,
// the create button refreshed).
void _on_component_archive_created(WineTab& tab, const std::string& component_id, const std::string& archive_id,
                                   const std::string& archive_path, std::size_t files, std::uintmax_t size);
void _on_component_archive_error(WineTab& tab, const std::string& error);

}  // namespace qvt
