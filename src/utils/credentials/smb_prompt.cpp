/*
 * Wraps download_component in a loop that asks the user for an SMB login after each refusal and
 * tries again. The answer is not passed to the download directly: it is stored first, and the next
 * pass runs with the same options. Each way of giving up ends in one pass without prompts, so
 * other sources still get their chance. A cancelled dialog sets a flag shared by all calls, which
 * suppresses further dialogs until it is reset.
 */
#include "utils/credentials/smb_prompt.h"

#include <atomic>

#include "core/base/slots.h"
#include "core/download/downloader.h"
#include "core/log/print.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/smb/download_smb_credentials.h"
#include "utils/credentials/credential_manager.h"

namespace qvt {
namespace {

// Belongs to the window's session: workers set it, the installer's and the
// archive batch's threads clear it.
std::atomic<bool> g_smb_auth_declined{false};

// Null when there is no GUI or the GUI object does not implement the prompter interface.
SmbAuthPrompter* prompter() { return dynamic_cast<SmbAuthPrompter*>(get_gui_instance()); }

bool smb_box_unticked(const std::optional<EnabledSources>& enabled) {
  // Only an explicit false counts as unticked; a missing map or a missing key leaves prompting on.
  if (!enabled) return false;
  auto it = enabled->find("smb_components");
  return it != enabled->end() && !it->second;
}

}  // namespace

void reset_smb_auth_dialog_declined() {
  if (get_gui_instance()) g_smb_auth_declined.store(false);
}

void _decline_smb_auth_dialog_session() {
  if (get_gui_instance()) g_smb_auth_declined.store(true);
}

// Without a GUI this is false whatever the flag holds, and the two setters above do nothing.
bool _is_smb_auth_dialog_declined() { return get_gui_instance() && g_smb_auth_declined.load(); }

ComponentDownloadResult download_component_with_smb_gui(UniversalDownloader& downloader,
                                                        const Json& remote_source_config,
                                                        const std::string& component_id,
                                                        const std::optional<std::filesystem::path>& local_path,
                                                        const ProgressManagerRef& progress_manager,
                                                        const std::optional<EnabledSources>& enabled_sources,
                                                        const ComponentDownloadHooks& hooks) {
  ComponentDownloadOptions options;
  options.component_id = component_id;
  options.local_path = local_path;
  options.progress_manager = progress_manager;
  options.enabled_sources = enabled_sources;
  options.hooks = hooks;

  // A pass without prompts: a refused SMB login is only logged there.
  auto quiet_pass = [&]() -> ComponentDownloadResult {
    ComponentDownloadOptions quiet = options;
    quiet.interactive_auth = false;
    try {
      return download_component(downloader, remote_source_config, quiet);
    } catch (const std::exception& e) {
      log_error(std::string("download_component_with_smb_gui: финальный неинтерактивный проход: ") + e.what());
      // An empty result replaces the exception, so callers see a failed last pass as a result, not
      // as a throw.
      return {};
    }
  };

  if (_is_smb_auth_dialog_declined()) return quiet_pass();
  if (smb_box_unticked(enabled_sources)) return quiet_pass();

  std::string last_error;
  // With a limit of 3, up to three interactive attempts each lead to a dialog, and the quiet pass
  // after the loop makes a fourth attempt. pass counts from 1 because the dialog receives it.
  for (int pass = 1; pass <= SMB_AUTH_MAX_PASSES; ++pass) {
    std::string refused_url;
    try {
      ComponentDownloadOptions interactive = options;
      interactive.interactive_auth = true;
      return download_component(downloader, remote_source_config, interactive);
    } catch (const SmbLoginError& e) {
      // Copied out because the exception object ends with its handler, while the URL and text are
      // needed later.
      last_error = e.what();
      refused_url = e.source_url;
    } catch (const std::exception& e) {
      // Only a refused login is worth a question; another error would not be cured by new
      // credentials.
      log_error(std::string("download_component_with_smb_gui: ") + e.what());
      return quiet_pass();
    }

    SmbAuthPrompter* gui = prompter();
    if (!gui || !gui->has_main_window()) return quiet_pass();

    SmbAuthDialogResult answer;
    try {
      answer = gui->request_smb_credentials(SMB_AUTH_SOURCE_NAME, pass, SMB_AUTH_MAX_PASSES);
    } catch (const std::exception& e) {
      // A dialog that could not be opened is not a refusal by the user, so the session flag stays
      // unset and a later download may ask again.
      log_warning(std::string("[WARNING] Не удалось открыть SMB-диалог через UI-поток: ") + e.what());
      return quiet_pass();
    }
    // An empty name or password counts as cancelling, the same as a closed dialog.
    if (!answer.user || answer.user->empty() || !answer.password || answer.password->empty()) {
      _decline_smb_auth_dialog_session();
      universal_print(
          "[INFO] SMB авторизация отменена: дальше в этой сессии диалог не показываем, пробуем все источники без "
          "интерактива",
          {"analysis", "INFO", true});
      return quiet_pass();
    }

    try {
      // This write must succeed before another attempt; if it throws, the outer handler stops the
      // loop, since a retry would lack the new login.
      _ensure_smb_credentials_file(downloader.settings(), *answer.user, *answer.password);
      if (!refused_url.empty()) {
        try {
          // A hook, when set, takes the place of the global store. A null store or a throw here
          // only causes a warning, and the loop continues because the credentials file was already
          // written.
          CredentialLookup* store =
              hooks.credential_store ? hooks.credential_store() : get_global_credential_manager();
          if (!store) throw std::runtime_error("хранилище учетных данных недоступно");
          store->remember_login(refused_url, *answer.user, *answer.password);
        } catch (const std::exception& e) {
          log_warning(std::string("[WARNING] Не удалось сохранить SMB-учётные данные в CredentialManager: ") +
                      e.what());
        }
      }
    } catch (const std::exception& e) {
      log_warning(std::string("[WARNING] Не удалось сохранить SMB-учётные данные: ") + e.what());
      return quiet_pass();
    }
  }

  // Reached only when each interactive pass was refused and each dialog was answered.
  universal_print("[ERROR] Ошибка SMB авторизации при скачивании: " + last_error, {"analysis", "ERROR", true});
  // The third answer is already stored; one last pass uses it.
  return quiet_pass();
}

}  // namespace qvt
