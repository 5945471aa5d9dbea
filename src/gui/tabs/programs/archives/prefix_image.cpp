/*
 * Packs the Wine prefix behind the selected row into its catalog archive and shows the outcome.
 * The first step puts its questions on the Tk thread and leaves at the first one that fails,
 * before the process state has changed. It then switches to `installing` and starts a worker,
 * which calls the handler and posts one of two result steps back to the window. Both result steps
 * finish the progress bar and return to `idle` before a box opens, then set a stage line that
 * outlasts the panel's own redraw.
 */
#include "gui/tabs/programs/archives/prefix_image.h"

#include <filesystem>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/tabs/programs/component_path.h"
#include "gui/tabs/programs/archives/compression_dialog.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/download_settings.h"
#include "gui/tabs/programs/flows/flow_shared.h"
#include "gui/tabs/programs/tab.h"
#include "gui/widgets/button_state.h"
#include "handlers/wine/wine_environment_handler.h"
#include "managers/component_status_manager.h"
#include "core/platform/paths.h"
#include "core/text/text_format.h"
#include "core/text/utf8_chars.h"
#include "utils/kits/archive_catalog_paths.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

void message_box(WineTab& tab, const char* icon, const std::string& title, const std::string& text) {
  // The box is modal: the call returns once the operator has closed it, so callers put the state
  // in order first. Without a main window path the root window "." is the parent.
  tcl_call({"tk_messageBox", "-parent", tab.window.main_window().empty() ? "." : tab.window.main_window(), "-type",
            "ok", "-icon", icon, "-title", title, "-message", text});
}

void error_box(WineTab& tab, const std::string& text) { message_box(tab, "error", "Ошибка", text); }

// The one percentage fills both numeric arguments. Without a progress manager the report is
// dropped, so callers need no check of their own.
void report(const std::string& command, const std::string& stage, double percent, const std::string& details) {
  if (auto manager = get_global_progress_manager()) manager->update_progress(command, stage, percent, percent, details);
}

// The panel draws a report up to 200 ms later (its refresh is throttled),
// over any stage line set before it; a line that follows a report is set now
// and again once that drawing is done.
constexpr int PANEL_REFRESH_SETTLE_MS = 250;

void stage_after_report(WineTab& tab, const std::string& text, const std::string& colour) {
  set_wine_stage(tab, text, colour);
  // The timer may fire after this call has returned, so the strings are captured as copies. The
  // tab goes in as a bare pointer and is touched only inside the posted function.
  WineTab* owner = &tab;
  auto post = tab.window.detached_poster();
  tab.window.timers().schedule_after(PANEL_REFRESH_SETTLE_MS, [post, owner, text, colour] {
    post([owner, text, colour] { set_wine_stage(*owner, text, colour); });
  });
}

// The state changes first, so a button refresh that looks at it already finds `idle`.
void back_to_idle(WineTab& tab) {
  set_process_state(ProcessState::idle);
  _update_create_template_button_state(tab);
}

}  // namespace

void create_wineprefix_template_from_selected(WineTab& tab) {
  // A Wine environment row must be selected.
  const auto cell = selected_create_cell(tab);
  if (!cell) return;
  const Json* found = find_component(*cell);
  if (!found || ComponentRecord(*found).category() != "wine_environment") return;
  const std::string id = *cell;
  // The worker outlives this call, so it gets a copy of the record and does not depend on the
  // catalog entry behind `found`.
  const Json record = *found;
  // The component must be installed.
  const ComponentStatus status =
      tab.window.component_statuses()
          ? tab.window.component_statuses()->get_component_status(id, ComponentRecord(record).name(""))
          : ComponentStatus{"неизвестно", ComponentTag::none};
  // Without a status manager the tag is `none`, so an unknown status ends here too, with
  // "неизвестно" in the box.
  if (status.tag != ComponentTag::ok) {
    set_wine_stage(tab, "Компонент '" + id + "' не установлен. Сначала установите его.", "orange");
    message_box(tab, "warning", "Предупреждение",
                "Компонент '" + id + "' не установлен.\nСтатус: " + status.text +
                    "\n\nСначала установите компонент, затем создайте образ.");
    return;
  }
  // The prefix must be there and set up, and the catalog must name its image.
  const std::string prefix_path = ComponentRecord(record).wineprefix_path();
  if (prefix_path.empty()) {
    error_box(tab, "В конфигурации компонента " + id + " не задан wineprefix_path.");
    return;
  }
  // The expanded path serves the checks and messages of this function; the handler is given the
  // record, not this string.
  const std::string prefix = expand_user_path(prefix_path);
  std::error_code ec;
  // The overload with an error code answers false for a path that cannot be read instead of
  // throwing, so that case ends with the same message.
  if (!fs::is_directory(prefix, ec)) {
    set_wine_stage(tab, "Wine-префикс не найден: " + prefix, "red");
    error_box(tab, "Wine-префикс не найден:\n" + prefix);
    return;
  }
  // Wine writes `system.reg` when it sets a prefix up, so a folder without it holds nothing worth
  // packing yet.
  if (!fs::exists(fs::path(prefix) / "system.reg", ec)) {
    set_wine_stage(tab, "Wine-префикс не инициализирован", "red");
    error_box(tab, "Wine-префикс не инициализирован:\n" + prefix);
    return;
  }
  const auto image_id = _get_prefix_full_archive_id_for_component(id, record);
  if (!image_id) {
    error_box(tab, "Для компонента '" + id + "' не задан full_prefix_archive_id в каталоге.");
    return;
  }
  // A failed lookup leaves `path` empty and may carry a reason; the box falls back on a general
  // text when it does not.
  const ArchivePath place = resolve_catalog_archive_full_path(*image_id);
  if (!place.path) {
    error_box(tab, "Не удалось определить путь архива '" + *image_id +
                       "': " + place.error.value_or("неизвестная ошибка"));
    return;
  }
  const std::string archive_path = *place.path;
  // The compression level; a cancel ends here.
  const CompressionDialogResult choice = _show_component_archive_compression_dialog(tab.window, 0);
  // Up to here only the stage line can have changed, so a cancel has nothing to undo.
  if (!choice.confirmed) {
    set_wine_stage(tab, "Создание образа отменено", "gray");
    return;
  }
  // The cast gives null both for a missing handler and for one of another type, so one test covers
  // the two.
  auto* handler = dynamic_cast<WineEnvironmentHandler*>(tab.window.handler("wine_environment"));
  if (!handler) {
    set_wine_stage(tab, "Обработчик Wine-окружения не найден", "red");
    return;
  }
  // The level travels in a field of the handler and not as an argument, so it has to be set before
  // the worker starts.
  handler->_current_compression_level = choice.compression_level;
  // The operation starts here: a Cancel from now on is honoured.
  if (!tab.cancel_operation_button.empty()) set_button_state_with_color(tab.cancel_operation_button, "normal");
  // Clearing the flag drops a request left by an earlier operation, which would otherwise count
  // against this one.
  set_cancel_operation(false);
  set_process_state(ProcessState::installing);
  // The progress bar starts over.
  report("reset", "", 0, "");
  report("start", "Создание образа Wine-префикса...", 0, "Подготовка к созданию образа...");
  // The stage line, and no second build meanwhile.
  stage_after_report(tab, "Создание образа...", "blue");
  // The button comes back through back_to_idle(), which both result steps call.
  set_button_state_with_color(tab.create_template_button, "disabled");
  // The handler builds the image on a worker; the outcome comes back here.
  WineTab* owner = &tab;
  const auto post = tab.window.detached_poster();
  // The handler takes the file name and the folder apart: `/data/img/p.tar` is passed as `p.tar`
  // and `/data/img`.
  const fs::path target(archive_path);
  const bool started = start_daemon_thread("WinePrefixImage", [owner, post, handler, id, record, target] {
    // Each way out of this block posts a result step. Without one the process state would stay
    // `installing` and the create button disabled.
    try {
      const auto made = handler->create_wineprefix_template(id, record, target.filename().string(),
                                                            target.parent_path().string(), true, false);
      post([owner, made, target, id] { _on_wineprefix_template_created(*owner, made, target.string(), id); });
    } catch (const std::exception& e) {
      // The text is copied because the exception object is gone by the time the posted function
      // runs.
      const std::string error = e.what();
      post([owner, error, id] { _on_wineprefix_template_error(*owner, error, id); });
    } catch (...) {
      post([owner, id] { _on_wineprefix_template_error(*owner, "неизвестная ошибка", id); });
    }
  });
  // No worker means that nothing will be posted, so the error step is called directly; this is
  // still the Tk thread.
  if (!started) _on_wineprefix_template_error(tab, "не удалось запустить поток создания образа", id);
}

void _on_wineprefix_template_created(WineTab& tab, const std::optional<std::string>& result,
                                     const std::string& archive_path, const std::string& component_id) {
  (void)archive_path;  // the handler's own answer names the file it wrote
  // The progress bar shows the outcome.
  if (result)
    report("complete", "Образ создан", 100, "Создание образа завершено успешно");
  else
    report("cancel", "Ошибка создания образа", 0, "Не удалось создать образ Wine-префикса");
  // This has to come before the boxes below: they wait for the operator, and the program would
  // count as installing all that time.
  back_to_idle(tab);
  // A failure is shown and ends here.
  if (!result) {
    stage_after_report(tab, "Не удалось создать образ", "red");
    error_box(tab, "Не удалось создать образ Wine-префикса");
    return;
  }
  // The rows of the component and its image are redrawn; the stage line and a box tell the size.
  update_single_component_row(tab, component_id);
  // The record is looked up afresh, as this step runs long after the build was started. A
  // component no longer found only loses the redraw of its image row.
  if (const Json* record = find_component(component_id))
    if (auto image_id = _get_prefix_full_archive_id_for_component(component_id, *record))
      update_single_component_row(tab, std::string(ARCHIVE_ROW_PREFIX) + *image_id);
  _refresh_availability_column(tab, "none");
  // This draws the flag from the last finished disk pass. The pass requested above calls the same
  // function again once it has looked for the archives.
  _update_full_prefix_checkbox_state(tab);
  std::error_code ec;
  // A size that cannot be read becomes "неизвестно" in the messages; the image still counts as
  // created.
  const auto bytes = fs::file_size(*result, ec);
  const std::string size = ec ? std::string("неизвестно") : format_size(static_cast<long long>(bytes), "ru");
  // Set before the modal box, so the result is not held back until the box is closed.
  stage_after_report(tab, "Образ создан: " + fs::path(*result).filename().string() + " (" + size + ")", "green");
  message_box(tab, "info", "Успешно", "Образ Wine-префикса успешно создан:\n" + *result + "\n\nРазмер: " + size);
  try {
    // The path of the file itself is passed on; _open_component_path() reduces it to the folder. A
    // failure here is only logged, as the image is already in place.
    if (fs::is_directory(fs::path(*result).parent_path(), ec)) _open_component_path(*result);
  } catch (const std::exception& e) {
    log_warning(std::string("Не удалось открыть папку с архивом: ") + e.what());
  }
}

void _on_wineprefix_template_error(WineTab& tab, const std::string& error, const std::string& component_id) {
  (void)component_id;
  // The panel and the stage line have little room and get a shortened text; the box below shows
  // the whole error.
  report("cancel", "Ошибка создания образа", 0, "Ошибка: " + utf8_head(error, 100));
  back_to_idle(tab);
  stage_after_report(tab, "Ошибка создания образа: " + utf8_head(error, 50) + "...", "red");
  error_box(tab, "Ошибка при создании образа:\n" + error);
}

}  // namespace qvt
