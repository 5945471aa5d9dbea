/*
 * Packs chosen files of an installed component into its catalog archive. The Tk thread checks the
 * record, asks for the level, marks the window busy and gives a copy of the job to a daemon
 * worker, which builds, reports progress and posts one result step back to the Tk thread. Both
 * result steps end in finish, which releases the busy state, so a path that leaves after that
 * state is set has to reach one of them.
 */
#include "gui/tabs/programs/archives/component_archive.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "core/process/user_command.h"
#include "core/progress/progress_manager.h"
#include "gui/tabs/programs/archives/component_archive_build.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tk/tk_calls.h"
#include "gui/tabs/programs/flows/flow_shared.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/kits/archive_catalog_paths.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;

// tk_messageBox returns only after the user closes it, so whatever follows a call waits for that.
void box(const char* icon, const char* title, const std::string& text) {
  tcl_call({"tk_messageBox", "-icon", icon, "-type", "ok", "-title", title, "-message", text});
}
void error_box(const std::string& text) { box("error", "Ошибка", text); }

// Called from the worker and from the Tk thread; without a progress manager the report is dropped.
// The single percent fills both percent arguments of the manager.
void report(const char* kind, const std::string& stage, double percent, const std::string& details,
            std::optional<double> elapsed = std::nullopt) {
  if (auto manager = get_global_progress_manager()) {
    ProgressExtras extras;
    extras.elapsed_time = elapsed;
    manager->update_progress(kind, stage, percent, percent, details, extras);
  }
}

std::string size_text(std::uintmax_t bytes) { return format_size(bytes, "ru"); }

void set_button(const std::string& button, const char* state) {
  if (widget_exists(button)) set_button_state_with_color(button, state);
}

// Undoes the busy state set before the worker starts. The create button is recomputed, not simply
// enabled, because the tab's present state decides whether it may be pressed.
void finish(WineTab& tab) {
  set_process_state(ProcessState::idle);
  set_button(tab.cancel_operation_button, "disabled");
  _update_create_template_button_state(tab);
}

// The worker's body: the build, its last report and log line, one result step.
void run_worker(WineTab* owner, ComponentArchiveJob job, std::string component_id, std::string archive_id) {
  // The result steps carry a raw pointer to the tab; going through the detached poster keeps them
  // from running once the window is gone.
  const auto post = owner->window.detached_poster();
  // A steady clock keeps the elapsed time right when the system time is changed during a long
  // build.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // These two hooks are set on the worker's own copy of the job, after adjust_job has run, so
  // values adjust_job gives them are replaced.
  job.report = [elapsed](const std::string& stage, int percent, const std::string& details) {
    report("archive_create", stage, percent, details, elapsed());
  };
  job.cancelled = [] { return get_cancel_operation(); };
  ComponentArchiveOutcome outcome;
  // An exception leaving the thread body would skip the post and leave the window busy. Caught
  // here, it becomes an ordinary failure, since outcome.ok is still false.
  try {
    outcome = build_component_archive(job);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  } catch (...) {
    outcome.error = "неизвестная ошибка";
  }
  if (outcome.ok) {
    const std::string size = size_text(outcome.size);
    // Success keeps the "archive_create" kind here, and the "complete" report follows in
    // _on_component_archive_created once the rows are refreshed. The failure branch sends
    // "complete" itself because its result step reports nothing. A cancelled build also takes the
    // failure branch, with the cancel text as its error.
    report("archive_create", "Архив создан успешно", 100, "Размер архива: " + size, elapsed());
    universal_print("Архив компонента создан: " + job.archive_path + " (" + size + ")", {"analysis", "INFO", true});
    post([owner, component_id, archive_id, path = job.archive_path, outcome] {
      _on_component_archive_created(*owner, component_id, archive_id, path, outcome.files, outcome.size);
    });
  } else {
    report("complete", "Ошибка создания архива", 0, outcome.error, elapsed());
    universal_print("Ошибка создания архива компонента " + job.name + ": " + outcome.error, {"analysis", "ERROR", true});
    post([owner, error = outcome.error] { _on_component_archive_error(*owner, error); });
  }
}

}  // namespace

void create_component_archive_from_selected(WineTab& tab, const std::string& component_id, const Json& record,
                                            const ComponentArchiveSeams& seams) {
  // The refusals.
  const ComponentRecord component(record);
  // The id stands in for a missing name, so the messages and the log can still tell which
  // component is meant.
  std::string name = component.name("");
  if (name.empty()) name = component_id;
  const std::string archive_id = trim(component.archive_id());
  if (archive_id.empty()) {
    error_box("Для компонента '" + name + "' не задан archive_id.");
    return;
  }
  const ArchivePath archive = resolve_catalog_archive_full_path(archive_id);
  if (!archive.path) {
    error_box("Не удалось определить путь архива '" + archive_id + "': " + archive.error.value_or("неизвестная ошибка"));
    return;
  }
  const std::string prefix_text = component.wineprefix_path();
  const std::string prefix = prefix_text.empty() ? "" : expand_user_path(prefix_text);
  std::error_code ec;
  // The error_code overload makes a folder that cannot be examined count as unavailable instead of
  // throwing into the button's handler.
  if (prefix.empty() || !fs::is_directory(prefix, ec)) {
    error_box("Wine-префикс компонента недоступен: " + (prefix.empty() ? std::string("не задан") : prefix));
    return;
  }
  ComponentArchiveJob job;
  job.include_patterns = component.local_archive_include_paths();
  job.exclude_patterns = component.local_archive_exclude_paths();
  // Include patterns are required, while an empty exclude list is accepted and simply leaves
  // nothing out.
  if (job.include_patterns.empty()) {
    error_box("Для компонента '" + name + "' не заданы local_archive_include_paths.");
    return;
  }
  // The compression level; a cancel ends here.
  const std::optional<int> level = seams.ask_level ? seams.ask_level(tab, 0) : std::nullopt;
  // The test is on the optional, not its value: level 0 is a valid choice and means an
  // uncompressed tar. A missing ask_level seam ends here too. Nothing is marked busy yet, so a
  // plain return is enough.
  if (!level) {
    set_wine_stage(tab, "Создание архива отменено", "gray");
    return;
  }
  // The window busy with the build.
  set_cancel_operation(false);
  begin_user_operation();
  set_process_state(ProcessState::installing);
  set_button(tab.cancel_operation_button, "normal");
  set_button(tab.create_template_button, "disabled");
  set_wine_stage(tab, "Подготовка архива компонента...", "blue");
  start_wine_progress(tab, "Сборка архива компонента", name);
  universal_print("Сборка локального архива компонента: " + name + " -> " + *archive.path + " (уровень=" +
                      std::to_string(*level) + ")",
                  {"analysis", "INFO", true});
  job.name = name;
  job.prefix = prefix;
  job.archive_path = *archive.path;
  job.level = *level;
  // tar reads the prefix as the real user: what a link in it points at is
  // read with that user's rights, never root's.
  if (::geteuid() == 0) job.reader = real_user_credentials();
  // Runs after the fields above are filled, so it can override the paths, the level or the reader
  // account before the job is copied into the thread.
  if (seams.adjust_job) seams.adjust_job(job);
  WineTab* owner = &tab;
  // The lambda copies the job and both ids because this function returns while the worker is still
  // running. If the thread cannot start, no worker will post a result, so the error step is called
  // directly to release the window.
  if (!start_daemon_thread(
          "ComponentArchiveThread",
          [owner, job, component_id, archive_id] { run_worker(owner, job, component_id, archive_id); },
          "Ошибка создания архива"))
    _on_component_archive_error(tab, "Не удалось запустить поток сборки архива");
}

void _on_component_archive_created(WineTab& tab, const std::string& component_id, const std::string& archive_id,
                                   const std::string& archive_path, std::size_t files, std::uintmax_t size) {
  const std::string size_shown = size_text(size);
  // The archive is already in place at this point, so a failed row refresh is only logged and the
  // success message and finish still follow. Two rows depend on the file: the component's own and
  // the archive's, whose row id is the archive id behind ARCHIVE_ROW_PREFIX.
  try {
    update_single_component_row(tab, component_id);
    update_single_component_row(tab, std::string(ARCHIVE_ROW_PREFIX) + archive_id);
  } catch (const std::exception& e) {
    log_warning(std::string("Обновление строк архива компонента: ") + e.what());
  }
  report("complete", "Архив компонента создан", 100, "Размер архива: " + size_shown);
  set_wine_stage(tab, "Архив компонента создан: " + fs::path(archive_path).filename().string(), "green");
  box("info", "Успех",
      "Архив компонента создан:\n" + archive_path + "\n\nФайлов: " + format_count(files) + "\nРазмер: " + size_shown);
  // Reached only after the message box is closed, so the process state stays installing and a new
  // build cannot overlap the message.
  finish(tab);
}

// Shared by failed builds, cancelled builds and a thread that did not start; the box shows the
// same error text as the stage line.
void _on_component_archive_error(WineTab& tab, const std::string& error) {
  set_wine_stage(tab, "Ошибка создания архива: " + error, "red");
  error_box(error);
  finish(tab);
}

}  // namespace qvt
