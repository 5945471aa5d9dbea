// SMB login prompt flow: the entry every component and archive download goes
// through. When an SMB source refuses the login, the operator is asked for a
// user and password (through the window, at most 3 times per call), the answer
// is stored and the download tried again. A cancelled dialog stops the asking
// until the next reset; downloads then run without prompts over all sources.
// Console mode has no window and never prompts.
#pragma once

#include <optional>
#include <string>

#include "core/download/component_download.h"

namespace qvt {

class UniversalDownloader;

// The operator's answer, both parts trimmed; an empty part counts as a cancel.
struct SmbAuthDialogResult {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// What the login flow asks of the window. The application object implements it;
// the flow finds it on the process-wide GUI instance.
class SmbAuthPrompter {
 public:
  virtual ~SmbAuthPrompter() = default;
  // False while the main window does not exist.
  virtual bool has_main_window() const = 0;
  // Shows the modal SMB login dialog on the UI thread and blocks the calling
  // worker until it closes (at most 180 s). Throws std::exception when the
  // dialog cannot be shown or is not answered in time.
  virtual SmbAuthDialogResult request_smb_credentials(const std::string& source_name, int attempt,
                                                      int max_attempts) = 0;
};

inline constexpr int SMB_AUTH_MAX_PASSES = 3;
inline constexpr const char* SMB_AUTH_SOURCE_NAME = "SMB источник";

// download_component with prompts on refused SMB logins; raises nothing.
// `hooks` reach download_component (tests point them at temporary places).
ComponentDownloadResult download_component_with_smb_gui(UniversalDownloader& downloader,
                                                        const Json& remote_source_config,
                                                        const std::string& component_id,
                                                        const std::optional<std::filesystem::path>& local_path,
                                                        const ProgressManagerRef& progress_manager,
                                                        const std::optional<EnabledSources>& enabled_sources,
                                                        const ComponentDownloadHooks& hooks = {});

// The decline flag: set when the operator cancels the dialog, cleared at the
// start of each installation and archive batch. Reads false without a window.
void reset_smb_auth_dialog_declined();
void _decline_smb_auth_dialog_session();
bool _is_smb_auth_dialog_declined();

}  // namespace qvt
