/*
 * Runs three kit builds started by clicks in the window: the offline package, the monolithic
 * archive and the Wine packages archive. Each click handler prepares its work, then start() marks
 * the window busy, disables the companion buttons and launches a worker thread. The worker leaves
 * its result in the shared KitRun and raises `ended`. A repeating timer posts a check to the Tk
 * thread, which on seeing the flag calls finish_kit_build() to restore the window and report the
 * outcome. Shared pointers keep the build and its result alive across the thread and the timers.
 */
#include "gui/kit_builds.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/base/state.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/download/download_progress.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/gui_log.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/button_state.h"
#include "gui/window.h"
#include "handlers/archives/archive_download.h"
#include "handlers/archives/monolith_builder.h"
#include "repos/wine_packages_archive.h"
#include "core/text/strings.h"
#include "utils/kits/archive_roles.h"
#include "utils/kits/archive_row_marks.h"
#include "utils/kits/offline/offline_kit_builder.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

enum class Kit { offline, monolith, wine };

// The texts of one kind of build.
struct KitTexts {
  const char* banner_prefix;
  const char* title;
  const char* stage;
  const char* start_details;
  const char* start_status;
  const char* ok_status;
  const char* fail_status;
  const char* thread;
};

// The tables are function-local statics, so the returned reference stays valid after the call and
// callers may keep it.
const KitTexts& texts(Kit kit) {
  static const KitTexts offline = {"OFFLINE", "Подготовка автономного пакета", "Подготовка автономного пакета",
                                   "Проверка и загрузка пакетов...", "Подготовка автономного пакета...",
                                   "Автономный пакет создан.", "Ошибка подготовки автономного пакета.",
                                   "OfflinePackageBuild"};
  static const KitTexts monolith = {"MONOLITH", "Сборка монолитного архива", "Сборка монолитного архива",
                                    "Проверка локальных файлов и дозагрузка архивов...", "Сборка монолитного архива...",
                                    "Монолитный архив создан.", "Ошибка сборки монолитного архива.",
                                    "MonolithBuild"};
  static const KitTexts wine = {"WINE_PREP", "Подготовка Wine-архива с зависимостями", "Подготовка Wine-архива",
                                "Получение seed (при необходимости) и сборка…",
                                "Подготовка Wine-архива с зависимостями...", "Wine-архив с зависимостями создан.",
                                "Ошибка подготовки Wine-архива.", "WinePackagesBuild"};
  return kit == Kit::offline ? offline : kit == Kit::monolith ? monolith : wine;
}

// `gui` is the GUI-log mark: with true the line also goes to the small log pane, with false it
// does not.
void print(const std::string& text, const char* level, bool gui) { universal_print(text, {"analysis", level, gui}); }

// The worker's one result, read by the Tk thread's poll.
struct KitRun {
  std::mutex mutex;
  // Empty until the worker stores its outcome. finish_kit_build() counts an empty value as a
  // failure without a message.
  std::optional<KitBuildResult> result;
  // Raised after `result` has been stored, so a poll that reads true finds the result complete.
  std::atomic<bool> ended{false};
};

// What the start hands on to the poll and the finish_kit_build.
struct KitBuild {
  // Every click handler sets this before start(), which picks the texts and the row handling by
  // it.
  Kit kit;
  std::string archive_id;  // the row marked "[Подготовка]"; empty for the monolith
  // Filled by start() and read back by finish_kit_build() or by the failure path of start().
  std::vector<SavedCompanionButton> companions;
  std::shared_ptr<KitRun> run = std::make_shared<KitRun>();
};

std::string row_of(const std::string& archive_id) { return std::string(ARCHIVE_ROW_PREFIX) + archive_id; }

void post_row_refresh(Window& window, const std::string& archive_id) {
  Window* target = &window;
  // The id is captured by value, because the posted call can run after the caller's string is
  // gone.
  window.post([target, archive_id] { target->redraw_programs_row(row_of(archive_id)); });
}

void progress(const std::string& type, const std::string& stage, double percent, const std::string& details) {
  // The same percentage goes into both numeric arguments. Without a progress manager the report is
  // dropped.
  if (auto manager = get_global_progress_manager()) manager->update_progress(type, stage, percent, percent, details);
}

// Tk thread, after the worker has ended. Reporting and redrawing have separate try blocks, so an
// exception while reporting still lets the row and the buttons be redrawn.
void finish_kit_build(Window& window, const std::shared_ptr<KitBuild>& build) {
  const KitTexts& t = texts(build->kit);
  std::optional<KitBuildResult> result;
  {
    // The result is copied out, so the mutex is not held while the code below calls into the
    // window.
    std::lock_guard<std::mutex> lock(build->run->mutex);
    result = build->run->result;
  }
  const bool ok = result && result->first;
  const std::string message = result ? result->second : std::string();
  try {
    // The archive row is no longer being prepared.
    if (build->kit != Kit::monolith)
      if (std::set<std::string>* preparing = window.preparing_archives()) preparing->erase(build->archive_id);
    // The progress bar shows the outcome.
    if (auto manager = get_global_progress_manager())
      manager->update_progress(ok ? "complete" : "cancel", t.stage, ok ? 100 : 0, ok ? 100 : 0, message);
    // The window goes idle and the companion buttons come back.
    set_process_state(ProcessState::idle);
    _companion_buttons_restore(build->companions);
    // The status line and the log tell how the build ended.
    if (ok) {
      update_status(&window, t.ok_status);
      if (build->kit == Kit::offline)
        print("[OFFLINE] " + message, "INFO", true);
      else if (build->kit == Kit::monolith)
        print("[MONOLITH] " + message, "INFO", false);
      else
        print(message, "INFO", true);
    } else if (build->kit == Kit::offline) {
      // A failed offline build is told from a cancelled one by its text: a message containing
      // "Отменено", with that exact case, gives "Создание архива отменено.", and another message
      // gives the general failure status.
      if (!result)
        update_status(&window, "Готов к запуску");
      else
        update_status(&window, message.find("Отменено") != std::string::npos ? "Создание архива отменено." : t.fail_status);
      print("[OFFLINE] Ошибка: " + message, "INFO", true);
    } else if (build->kit == Kit::monolith) {
      update_status(&window, t.fail_status);
      print("[MONOLITH] Ошибка: " + message, "ERROR", false);
    } else {
      update_status(&window, t.fail_status);
      print("Ошибка подготовки Wine-архива: " + message, "ERROR", true);
    }
  } catch (const std::exception& e) {
    if (build->kit == Kit::offline)
      print(std::string("[OFFLINE] Ошибка в on_done: ") + e.what(), "ERROR", true);
    else if (build->kit == Kit::monolith)
      print(std::string("[MONOLITH] Ошибка завершения процесса: ") + e.what(), "ERROR", false);
    else
      print(std::string("[WINE_PREP] Ошибка в on_done: ") + e.what(), "ERROR", false);
  }
  // The archive row and the buttons are redrawn.
  try {
    // The id was taken out of the preparing set before this redraw; the other order could draw the
    // row with its old mark.
    if (build->kit != Kit::monolith) window.redraw_programs_row(row_of(build->archive_id));
    window.refresh_programs_buttons();
  } catch (const std::exception& e) {
    if (build->kit == Kit::offline)
      print(std::string("[OFFLINE] Обновление строки архива в дереве Wine: ") + e.what(), "WARNING", true);
    else if (build->kit == Kit::wine)
      print(std::string("[WINE_PREP] Обновление строки архива в дереве Wine: ") + e.what(), "WARNING", false);
  }
}

// Polls the worker from the Tk thread every 200 ms until it has ended.
void schedule_poll(Window& window, std::shared_ptr<KitBuild> build) {
  Window* target = &window;
  // The timer callback uses this separate poster and leaves the window alone; the check itself
  // runs in the posted call. A new timer is set only from that call, so checks do not pile up
  // while the Tk thread is busy.
  auto post = window.detached_poster();
  const auto id = window.timers().schedule_after(KIT_BUILD_POLL_MS, [post, target, build] {
    post([target, build] {
      if (build->run->ended.load())
        finish_kit_build(*target, build);
      else
        schedule_poll(*target, build);
    });
  });
  // Zero is taken as a timer that was not set. Without a timer nothing would call
  // finish_kit_build() for this build.
  if (id == 0) throw std::runtime_error("таймер недоступен");
}

// A start once the click's checks passed; a failure here leaves the window as it was.
void start(Window& window, const std::shared_ptr<KitBuild>& build, const std::vector<std::string>& companions,
           std::function<KitBuildResult()> work) {
  const KitTexts& t = texts(build->kit);
  const bool marks_row = build->kit != Kit::monolith;
  // Tells the failure path whether this call added the id to the preparing set, so that it erases
  // only a mark made here.
  bool marked = false;
  try {
    // A new operation: no cancel pending, the window busy.
    set_cancel_operation(false);
    set_process_state(ProcessState::offline_archive, false);
    // The progress bar starts over.
    if (auto manager = get_global_progress_manager()) {
      manager->update_progress("reset", "", 0, 0, "");
      manager->update_progress("start", t.stage, 0, 0, t.start_details);
    }
    // The task log opens and the companion buttons wait.
    prepare_gui_task_log(&window, t.title, std::string(t.banner_prefix));
    // Stored in the shared build before the worker starts, so that both ways out can give the
    // buttons back.
    build->companions = _companion_buttons_save_and_disable(window, companions);
    // The status line.
    update_status(&window, t.start_status);
    if (build->kit == Kit::wine) print(t.start_status, "INFO", true);
    // The archive row shows it is being prepared.
    if (marks_row) {
      // The mark is optional: if the Wine tab is unavailable, the inner catch logs a warning and
      // the build goes on.
      try {
        std::set<std::string>* preparing = window.preparing_archives();
        if (!preparing) throw std::runtime_error("вкладка Wine недоступна");
        preparing->insert(build->archive_id);
        marked = true;
        post_row_refresh(window, build->archive_id);
      } catch (const std::exception& e) {
        if (build->kit == Kit::offline)
          print(std::string("[OFFLINE] Статус строки «Подготовка»: ") + e.what(), "WARNING", true);
        else
          print(std::string("[WINE_PREP] Статус строки «Подготовка»: ") + e.what(), "WARNING", false);
      }
    }
    // The worker, polled from the Tk thread until it ends.
    auto run = build->run;
    // The thread holds its own reference to `run`, so the place for the result lasts as long as
    // the worker needs it.
    const bool started = start_daemon_thread(t.thread, [run, work = std::move(work)] {
      KitBuildResult result;
      try {
        result = work();
      } catch (const std::exception& e) {
        // An exception that left the thread function would terminate the program, so it becomes a
        // failed result carrying its text.
        result = {false, e.what()};
      } catch (...) {
        result = {false, "неизвестная ошибка"};
      }
      {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->result = result;
      }
      // This comes after the result is stored, because the poll reads the result as soon as it
      // sees the flag and does not look again.
      run->ended.store(true);
    });
    if (!started) throw std::runtime_error("не удалось запустить поток " + std::string(t.thread));
    schedule_poll(window, build);
  } catch (const std::exception& e) {
    // Undoes the steps taken so far. If the failure came before the buttons were disabled, the
    // saved list is empty and restoring it does nothing.
    set_process_state(ProcessState::idle);
    _companion_buttons_restore(build->companions);
    update_status(&window, "Готов к запуску");
    if (build->kit == Kit::offline)
      print(std::string("[OFFLINE] Ошибка запуска: ") + e.what(), "INFO", true);
    else if (build->kit == Kit::monolith)
      print(std::string("[MONOLITH] Ошибка запуска: ") + e.what(), "ERROR", false);
    else
      print(std::string("[WINE_PREP] Ошибка запуска: ") + e.what(), "ERROR", false);
    std::set<std::string>* preparing = marks_row ? window.preparing_archives() : nullptr;
    if (preparing) {
      if (marked) preparing->erase(build->archive_id);
      post_row_refresh(window, build->archive_id);
    }
  }
}

// Drops outer whitespace and leading slashes. Joining an absolute path with fs::path's "/" would
// discard the base directory, so "/Wine/a.tar.gz" becomes "Wine/a.tar.gz". A path made only of
// slashes comes out empty, because erase() then removes everything.
std::string relative_to_kelmora(std::string path) {
  path = trim(path);
  path.erase(0, path.find_first_not_of('/'));
  return path;
}

// The worker of the Wine packages archive.
KitBuildResult wine_packages_work(const std::string& archive_id, const std::string& kelmora, const WinePackagesPaths& paths,
                                  const KitBuildSeams& seams) {
  const KitTexts& t = texts(Kit::wine);
  // Expected failures are returned as {false, message}. Exceptions are logged here and rethrown,
  // and the thread body in start() turns them into a failed result.
  try {
    progress("offline_archive", t.stage, 0, "Получение seed по implicit_dependency_archive_ids из каталога…");
    // The seed archives the catalog names for this archive.
    const KitBuildResult seed = seams.wine_dependencies ? seams.wine_dependencies(archive_id)
                                                        : ensure_implicit_dependency_archives_locally(
                                                              archive_id, global_progress_manager_ref(), seams.seed_download);
    if (!seed.first) {
      log_error("[WINE_PREP] implicit_dependency_archive_ids: " + seed.second);
      return {false, "Не удалось получить материалы для подготовки Wine (seed): " + seed.second};
    }
    // The seed archive the build reads.
    const std::string input = (fs::path(kelmora) / paths.input).string();
    std::error_code ec;
    // Checked after the seed step, which may have just put the file there. With the error code a
    // filesystem error also counts as not found.
    if (!fs::exists(input, ec)) {
      log_error("[WINE_PREP] Не найден seed-архив для сборки: " + input);
      return {false, "Не найден seed-архив для сборки Wine."};
    }
    progress("offline_archive", t.stage, 0, "APT: загрузка зависимостей в архив...");
    // The archive with the packages and their dependencies.
    const std::string output = (fs::path(kelmora) / paths.output).string();
    // A seam that is set replaces the real builder. Both receive the input relative to the base
    // directory but the output already joined to it.
    if (seams.wine_packages) return seams.wine_packages(kelmora, paths.input, output);
    return prepare_wine_packages_with_deps(kelmora, paths.input, output, true, "full", false, seams.wine_settings);
  } catch (const std::exception& e) {
    log_error(std::string("[WINE_PREP] Ошибка в рабочем потоке: ") + e.what());
    throw;
  }
}

}  // namespace

// A button enters the list only after its four options were read and the disabling call returned,
// so a restore has a full set of values. A button that fails is logged and left out, and the
// others are still handled.
std::vector<SavedCompanionButton> _companion_buttons_save_and_disable(Window&,
                                                                      const std::vector<std::string>& buttons) {
  std::vector<SavedCompanionButton> saved;
  for (const auto& button : buttons) {
    if (button.empty()) continue;
    try {
      SavedCompanionButton s;
      s.button = button;
      // The options are read before the button is disabled; read afterwards, they would make the
      // restore bring back the disabled state.
      s.state = tk_checked({button, "cget", "-state"});
      s.caption = tk_checked({button, "cget", "-text"});
      s.background = tk_checked({button, "cget", "-bg"});
      s.foreground = tk_checked({button, "cget", "-fg"});
      set_button_state_with_color(button, "disabled");
      saved.push_back(std::move(s));
    } catch (const std::exception& e) {
      log_warning(std::string("[UI] блокировка сопутствующей кнопки: ") + e.what());
    }
  }
  return saved;
}

// Each button has its own try, so a widget destroyed during the build costs a warning and the rest
// still come back.
void _companion_buttons_restore(const std::vector<SavedCompanionButton>& saved) {
  for (const auto& s : saved) {
    try {
      tk_checked(
          {s.button, "configure", "-state", s.state, "-text", s.caption, "-bg", s.background, "-fg", s.foreground});
    } catch (const std::exception& e) {
      log_warning(std::string("[UI] восстановление сопутствующей кнопки: ") + e.what());
    }
  }
}

// An unknown archive gives two empty paths. A known one takes the prepare input, or local_path
// when that is empty. With no prepare paths and local_path "/Wine/seed.tar.gz", the input is
// "Wine/seed.tar.gz" and the output is the default below. The input can still be empty, so callers
// must check it.
WinePackagesPaths wine_packages_paths(const std::string& archive_id) {
  WinePackagesPaths paths;
  const Json* record = find_archive(archive_id);
  if (!record) return paths;
  const ArchiveRecord archive(*record);
  paths.input = relative_to_kelmora(archive.given_local_prepare_input());
  if (paths.input.empty()) paths.input = relative_to_kelmora(archive.local_path());
  paths.output = relative_to_kelmora(archive.given_local_prepare_output());
  if (paths.output.empty()) paths.output = "Wine/wine_packages_with_deps.tar.gz";
  return paths;
}

void _prepare_offline_package_clicked(Window& window, const std::vector<std::string>& companions,
                                      const KitBuildSeams& seams) {
  auto build = std::make_shared<KitBuild>();
  build->kit = Kit::offline;
  build->archive_id = get_offline_system_update_archive_id();
  Window* target = &window;
  const GuiInstance* gui = window.gui_instance();
  // This runs on the worker thread, so `seams` is copied. The window and the GUI instance are
  // plain pointers and must outlive the build.
  start(window, build, companions, [target, gui, seams]() -> KitBuildResult {
    if (seams.offline_package) return seams.offline_package(*target);
    // The version is detected inside the work, so the click does not wait for it.
    return build_offline_repo_archive(detect_astra_version(), gui);
  });
}

void _prepare_monolith_archive_clicked(Window& window, const std::vector<std::string>& companions,
                                       const KitBuildSeams& seams) {
  // The compression level; a cancel ends here.
  const std::optional<int> chosen = window.ask_compression_level(0);
  // The question comes before start(), so a cancel changes the status line but not the process
  // state, the buttons or the log.
  if (!chosen) {
    update_status(&window, "Сборка монолитного архива отменена пользователем");
    return;
  }
  auto build = std::make_shared<KitBuild>();
  build->kit = Kit::monolith;
  Window* target = &window;
  GuiInstance* gui = window.gui_instance();
  start(window, build, companions, [target, gui, seams, level = *chosen]() -> KitBuildResult {
    try {
      if (seams.monolith) return seams.monolith(*target, level);
      return build_project_monolith_archive(gui, std::nullopt, level);
    } catch (const std::exception& e) {
      // Logged with the build's own tag, then rethrown so that the thread body stores it as the
      // failed result.
      log_error(std::string("[MONOLITH] Ошибка в рабочем потоке: ") + e.what());
      throw;
    }
  });
}

// Each check that fails logs an error and returns before start(), so the window is not marked busy
// and the buttons stay as they were.
void _prepare_wine_packages_archive_clicked(Window& window, const std::string& archive_id,
                                            const std::vector<std::string>& companions, const KitBuildSeams& seams) {
  // The archive must be a Wine packages archive of the catalog.
  const std::string id = trim(archive_id);
  if (id.empty()) {
    log_error("[WINE_PREP] Не указан archive_id");
    return;
  }
  const Json* record = find_archive(id);
  // An unknown id leaves `kind` empty, so the comparison below rejects it together with archives
  // of another kind, and the log shows "(пусто)".
  const std::string kind = record ? trim(ArchiveRecord(*record).local_prepare_kind()) : std::string();
  if (kind != "wine_packages") {
    log_error("[WINE_PREP] Архив " + id + ": ожидался local_prepare_kind=wine_packages, получено " +
              (kind.empty() ? std::string("(пусто)") : kind));
    return;
  }
  const WinePackagesPaths paths = wine_packages_paths(id);
  if (paths.input.empty()) {
    log_error("[WINE_PREP] У архива " + id + " не задан local_path");
    return;
  }
  const std::string kelmora = window.kelmora_dir();
  // Normalising lets different spellings compare equal: under "/k", both "Wine/./a.tar.gz" and
  // "Wine/a.tar.gz" give "/k/Wine/a.tar.gz".
  const fs::path input = (fs::absolute(fs::path(kelmora) / paths.input)).lexically_normal();
  const fs::path output = (fs::absolute(fs::path(kelmora) / paths.output)).lexically_normal();
  std::error_code ec;
  // equivalent() also finds one file reached by two names, such as through a link, which the path
  // comparison misses. When the output does not exist yet it reports false through `ec`, and the
  // build may go on.
  if (input == output || fs::equivalent(input, output, ec)) {
    log_error("[WINE_PREP] Запрещено собирать архив in-place (вход=выход): " + input.string());
    return;
  }
  auto build = std::make_shared<KitBuild>();
  build->kit = Kit::wine;
  build->archive_id = id;
  // The work captures copies of the id, the directory and the paths, and does not use the window
  // from the worker thread.
  start(window, build, companions, [id, kelmora, paths, seams] { return wine_packages_work(id, kelmora, paths, seams); });
}

}  // namespace qvt
