/*
 * Turns the configured repository sources into a block of widgets and adds their presets to the
 * repository list. The block is built once and kept in tab.mirrors; the other handlers fetch it
 * from there and do nothing, or report a missing choice, when it is null. The selected source is
 * not stored: it is looked up each time by matching the combo box variable against the source
 * names. Mounting and unmounting show a busy state, run on a worker thread and post their outcome
 * back, where the buttons are recomputed from the real mount state. Adding resolves the source's
 * base folder, joins it with a preset's relative path into a URI, then either prefills the add
 * dialog or writes to the model directly.
 */
#include "gui/tabs/repos/mirrors.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/base/error_text.h"
#include "core/config/astra_build.h"
#include "core/config/sources.h"
#include "core/process/named_thread.h"
#include "gui/tabs/repos/dialogs.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/tool_tip.h"
#include "repos/repo_reachability.h"
#include "repos/repo_sources.h"
#include "repos/smb_mount.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Compared word for word with the message add_repo returns, so the two texts must stay identical;
// otherwise duplicates would be counted as errors.
constexpr const char* DUPLICATE_MESSAGE = "Дубликат (уже есть такой репозиторий)";
// How many names the add-all question lists before it sums up the rest as a number.
constexpr int QUESTION_NAMES = 7;
// A local source's folder test gives up after this long (a dead mount below it).
constexpr double LOCAL_FOLDER_TEST_SECONDS = 3;

std::shared_ptr<RepoMirrorBlock> block_of(ReposTab& tab) { return tab.mirrors; }

RepoPaths tab_paths(ReposTab& tab) { return tab.model.paths(); }

// "1-8" reads "1.8".
std::string dotted(std::string build) {
  std::replace(build.begin(), build.end(), '-', '.');
  return build;
}

void add_tip(ReposTab& tab, const std::string& widget, const std::string& text) {
  tab.window.keep_tool_tip(std::make_shared<ToolTip>(widget, text));
}

// Lets Tcl's own list command do the quoting, so names with spaces, braces or brackets stay single
// items in a combo box's -values.
std::string tcl_list_of(const std::vector<std::string>& items) {
  std::vector<std::string> words = {"list"};
  words.insert(words.end(), items.begin(), items.end());
  return tk_checked(words);
}

// An unreadable variable gives an empty string instead of an error; callers then find no matching
// name and treat it as no selection.
std::string variable_value(const std::string& var) {
  TclResult r = tcl_call({"set", var});
  return r.ok ? r.value : std::string();
}

// The presets the selected source offers for the build, as in the list.
Json source_presets(const RepoMirrorBlock& block, const Json& source) {
  return get_presets_for_source(RepositorySourceRecord(source).id(), block.presets, block._repo_current_platform);
}

// The error box when the source has no base folder now.
void no_base_folder_box(ReposTab& tab, const Json& source) {
  const RepositorySourceRecord record(source);
  if (record.type() == "smb")
    repos_error_box(tab, "SMB не смонтирован. Сначала нажмите «Примонтировать».");
  else
    repos_error_box(tab, "Путь недоступен: " + record.param("path"));
}

// Tk thread: the info line, the preset list with its first entry, the buttons.
void on_source_changed(ReposTab& tab) {
  // Shared ownership keeps the block alive for the whole call.
  const auto block = block_of(tab);
  if (!block) return;
  const std::optional<Json> source = _get_current_repo_source(tab);
  std::string info;
  std::vector<std::string> names;
  if (source) {
    const RepositorySourceRecord record(*source);
    // An SMB source with server srv, share apt and mount point /mnt/apt reads "//srv/apt →
    // /mnt/apt"; a local source shows just its path.
    info = record.type() == "smb"
               ? "//" + record.param("server") + "/" + record.param("share") + " → " + record.mount_point()
               : record.param("path");
    for (const auto& preset : source_presets(*block, *source)) names.push_back(RepositoryPresetRecord(preset).name());
  }
  tk_checked({block->_repo_source_info_label, "configure", "-text", info});
  tk_checked({block->preset_combo, "configure", "-values", tcl_list_of(names)});
  // Changing -values does not touch the text of a combo box, so without this line the previous
  // source's preset would stay shown. No presets means an empty text, which _add_repo_from_source
  // answers with an error box.
  tk_checked({"set", block->_repo_preset_var, names.empty() ? std::string() : names.front()});
  _update_repo_source_buttons(tab);
}

std::string make_button(ReposTab& tab, const std::string& path, const std::string& text, const std::string& colour,
                        const std::string& font, void (*action)(ReposTab&)) {
  // The action is a plain function pointer copied into the callback, so it needs nothing from this
  // call once the button exists.
  const std::string command = tab.window.add_callback([&tab, action](const std::vector<std::string>&) { action(tab); });
  tk_checked({"button", path, "-text", text, "-background", colour, "-foreground", "white", "-font", font, "-command",
              command});
  return path;
}

// A mount or unmount worker's outcome, posted: the buttons from the new state,
// then the message.
struct MountOutcome {
  // Starts as a failure; the worker overwrites both fields with the result of the mount or unmount
  // call.
  bool ok = false;
  std::string message;
};

}  // namespace

bool repo_source_usable(const Json& source) {
  const RepositorySourceRecord record(source);
  return record.enabled() && (record.type() == "smb" || record.type() == "local");
}

void _create_repository_sources_block(ReposTab& tab) {
  auto block = std::make_shared<RepoMirrorBlock>();
  // Entries that are not JSON objects are passed over before their fields are read.
  for (const auto& source : repository_sources_config())
    if (source.is_object() && repo_source_usable(source)) block->sources.push_back(source);
  // Leaves before any widget is created, so tab.mirrors is not set here. This also guarantees that
  // names.front() below has an element.
  if (block->sources.empty()) return;
  block->presets = repository_presets_config();
  // Detected once and kept, so the title, the tooltip and the preset filter all refer to the same
  // build.
  block->_repo_current_platform = detect_astra_version();

  std::string title = "Сетевые репозитории (SMB / локальный путь)";
  if (block->_repo_current_platform) title += " (Astra " + dotted(*block->_repo_current_platform) + ")";
  const std::string frame = tab.frame + ".mirrors";
  block->frame = frame;
  tk_checked({"ttk::labelframe", frame, "-text", title});

  const std::string top = frame + ".source_row";
  tk_checked({"ttk::frame", top});
  tk_checked({"ttk::label", top + ".caption", "-text", "Источник:"});
  // A fixed global Tcl variable name: a second block in the same interpreter would share its
  // selection with this one.
  block->_repo_source_var = "::qvt_repo_source_var";
  block->source_combo = top + ".source";
  std::vector<std::string> names;
  for (const auto& source : block->sources) names.push_back(RepositorySourceRecord(source).name());
  tk_checked({"ttk::combobox", block->source_combo, "-textvariable", block->_repo_source_var, "-state", "readonly",
              "-width", "40", "-values", tcl_list_of(names)});
  // A combo box starts out empty; setting its variable selects the first source, so a lookup
  // succeeds as soon as the block is up.
  tk_checked({"set", block->_repo_source_var, names.front()});
  add_tip(tab, block->source_combo, "Выберите источник APT-зеркала (SMB или локальный путь)");
  block->_repo_mount_btn =
      make_button(tab, top + ".mount", "Примонтировать", "#2196F3", "Arial 9", _do_mount_repo_source);
  add_tip(tab, block->_repo_mount_btn, "Примонтировать SMB-шару (требуется cifs-utils)");
  block->_repo_unmount_btn =
      make_button(tab, top + ".unmount", "Отмонтировать", "#FF9800", "Arial 9", _do_unmount_repo_source);
  add_tip(tab, block->_repo_unmount_btn, "Отмонтировать SMB-шару");
  block->_repo_source_status_label = top + ".state";
  tk_checked({"ttk::label", block->_repo_source_status_label, "-text", "", "-font", "Arial 9"});
  for (const auto& widget : {top + ".caption", block->source_combo, block->_repo_mount_btn, block->_repo_unmount_btn,
                             block->_repo_source_status_label})
    tk_checked({"pack", widget, "-side", "left", "-padx", "3"});
  tk_checked({"pack", top, "-fill", "x", "-padx", "5", "-pady", "2"});

  block->_repo_source_info_label = frame + ".info";
  tk_checked({"ttk::label", block->_repo_source_info_label, "-text", "", "-font", "Arial 9", "-foreground", "gray"});
  tk_checked({"pack", block->_repo_source_info_label, "-anchor", "w", "-padx", "8"});

  const std::string bottom = frame + ".preset_row";
  tk_checked({"ttk::frame", bottom});
  tk_checked({"ttk::label", bottom + ".caption", "-text", "Добавить:"});
  block->_repo_preset_var = "::qvt_repo_preset_var";
  block->preset_combo = bottom + ".preset";
  // Created without values: on_source_changed fills the list for the selected source at the end of
  // the build.
  tk_checked({"ttk::combobox", block->preset_combo, "-textvariable", block->_repo_preset_var, "-state", "readonly",
              "-width", "35"});
  add_tip(tab, block->preset_combo,
          block->_repo_current_platform ? "Показаны только репозитории для текущей системы (Astra 1.7 или 1.8)"
                                        : "Выберите репозиторий для добавления");
  block->add_button =
      make_button(tab, bottom + ".add", "Добавить в sources.list", "#4CAF50", "Arial 9 bold", _add_repo_from_source);
  add_tip(tab, block->add_button, "Добавить выбранный репозиторий из источника в /etc/apt/sources.list");
  block->add_all_button =
      make_button(tab, bottom + ".add_all", "⚡ Добавить все", "#FF9800", "Arial 9", _add_all_repos_from_source);
  add_tip(tab, block->add_all_button,
          "Добавить ВСЕ репозитории для текущей системы из источника (автоматически пропускает дубликаты)");
  for (const auto& widget : {bottom + ".caption", block->preset_combo, block->add_button, block->add_all_button})
    tk_checked({"pack", widget, "-side", "left", "-padx", "3"});
  tk_checked({"pack", bottom, "-fill", "x", "-padx", "5", "-pady", "2"});

  // Between the table and the statistics.
  tk_checked(
      {"pack", frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "5", "-before", tab.frame + ".manage"});
  // Must come before the on_source_changed call below, which reads the block through tab.mirrors
  // and would return at once without it.
  tab.mirrors = block;
  const std::string changed =
      tab.window.add_callback([&tab](const std::vector<std::string>&) { on_source_changed(tab); });
  tk_checked({"bind", block->source_combo, "<<ComboboxSelected>>", changed});
  // Setting the variable from code does not raise <<ComboboxSelected>>, so the first source's info
  // line, presets and buttons are filled in by this direct call.
  on_source_changed(tab);
}

std::optional<Json> _get_current_repo_source(ReposTab& tab) {
  const auto block = block_of(tab);
  if (!block) return std::nullopt;
  // Matching is by displayed name, so sources should have distinct names: of two equal ones the
  // earlier is returned. The result is a copy, which a worker may keep after the selection
  // changes.
  const std::string name = variable_value(block->_repo_source_var);
  for (const auto& source : block->sources)
    if (RepositorySourceRecord(source).name() == name) return source;
  return std::nullopt;
}

void _update_repo_source_buttons(ReposTab& tab) {
  const auto block = block_of(tab);
  const std::optional<Json> source = _get_current_repo_source(tab);
  // With no block or no selected source the widgets keep their last state.
  if (!block || !source) return;
  const RepositorySourceRecord record(*source);
  auto state_line = [&](const std::string& text, const std::string& colour) {
    tk_checked({block->_repo_source_status_label, "configure", "-text", text, "-foreground", colour});
  };
  if (record.type() == "smb") {
    // Read afresh from the mounts table on each call rather than remembered, so a share mounted or
    // unmounted outside the program shows correctly at the next update.
    const bool mounted = is_mount_point_mounted(record.mount_point(), tab_paths(tab).proc_mounts);
    if (mounted)
      state_line("● Смонтировано", "green");
    else
      state_line("Не смонтировано", "gray");
    set_button_state_with_color(block->_repo_mount_btn, mounted ? "DISABLED" : "normal");
    set_button_state_with_color(block->_repo_unmount_btn, "normal");
  } else {
    // repo_source_usable lets in just smb and local, so this branch means a local folder. The time
    // limit matters because the test is waited for on the Tk thread.
    if (bounded_isdir(record.param("path"), LOCAL_FOLDER_TEST_SECONDS))
      state_line("● Доступен", "green");
    else
      state_line("Путь недоступен", "red");
    // A local folder has nothing to mount, so both buttons are off.
    set_button_state_with_color(block->_repo_mount_btn, "DISABLED");
    set_button_state_with_color(block->_repo_unmount_btn, "DISABLED");
  }
}

void _do_mount_repo_source(ReposTab& tab) {
  const auto block = block_of(tab);
  const std::optional<Json> source = _get_current_repo_source(tab);
  if (!block || !source || RepositorySourceRecord(*source).type() != "smb") return;
  // The busy text and the disabled button appear before the worker starts, which keeps a second
  // click from starting a parallel mount.
  tk_checked({block->_repo_source_status_label, "configure", "-text", "Монтирование...", "-foreground", "blue"});
  set_button_state_with_color(block->_repo_mount_btn, "DISABLED");
  // Copied on the Tk thread together with the source, so the worker never reads the tab's model or
  // the combo box.
  const RepoPaths paths = tab_paths(tab);
  ReposTab* window = &tab;
  const bool started = start_daemon_thread("RepoSourceMount", [window, source = *source, paths] {
    const ReposPoster post(*window);
    const RepositorySourceRecord record(source);
    SmbMountRequest request;
    request.server = record.param("server");
    request.share = record.param("share");
    request.mount_point = record.mount_point();
    request.path_inside_share = record.param("path");
    // A username of blanks counts as none, but a real one is passed on untrimmed. The password is
    // tested for emptiness alone, since blanks may belong to it.
    if (const std::string user = record.param("username"); !trim(user).empty()) request.username = user;
    if (const std::string password = record.param("password"); !password.empty()) request.password = password;
    if (const std::string file = record.param("credentials_file"); !file.empty()) request.credentials_file = file;
    // The user's own credentials file is a fallback for when the source names neither a file nor a
    // username. A source with just a username therefore does not pick it up.
    if (!request.credentials_file && !request.username) {
      const std::string own = expand_user_path("~/.smbcredentials");
      std::error_code ec;
      // The error_code form returns false for a missing or unreadable path instead of throwing
      // inside the thread.
      if (std::filesystem::is_regular_file(own, ec)) request.credentials_file = own;
    }
    MountOutcome outcome;
    std::tie(outcome.ok, outcome.message) = mount_smb(request, {paths.proc_mounts, paths.temp_dir});
    // The outcome is captured by value because the posted function may run after the worker's
    // locals are gone. Widgets are touched in there, not in the worker.
    post.run([outcome](ReposTab& tab) {
      // Replaces the busy text with the real state before the message box opens, for success and
      // failure alike.
      _update_repo_source_buttons(tab);
      if (outcome.ok) {
        set_repos_status(tab, outcome.message, "green");
        repos_log("[OK] SMB смонтировано");
      } else {
        set_repos_status(tab, outcome.message, "red");
        repos_message_box(tab, {"", "ok", "error", "Ошибка монтирования", outcome.message});
        repos_log("[REPOS] Ошибка монтирования SMB: " + outcome.message);
      }
    });
  });
  // Without a worker nothing will be posted, so the busy text and the disabled button have to be
  // undone here.
  if (!started) _update_repo_source_buttons(tab);
}

void _do_unmount_repo_source(ReposTab& tab) {
  const auto block = block_of(tab);
  const std::optional<Json> source = _get_current_repo_source(tab);
  if (!block || !source || RepositorySourceRecord(*source).type() != "smb") return;
  tk_checked({block->_repo_source_status_label, "configure", "-text", "Отмонтирование...", "-foreground", "blue"});
  set_button_state_with_color(block->_repo_unmount_btn, "DISABLED");
  const RepoPaths paths = tab_paths(tab);
  // Taken from the source before the thread starts: unmounting needs the mount point alone, not
  // the share or the credentials.
  const std::string mount_point = RepositorySourceRecord(*source).mount_point();
  ReposTab* window = &tab;
  const bool started = start_daemon_thread("RepoSourceUnmount", [window, mount_point, paths] {
    const ReposPoster post(*window);
    MountOutcome outcome;
    std::tie(outcome.ok, outcome.message) = unmount_smb(mount_point, {paths.proc_mounts, paths.temp_dir});
    post.run([outcome](ReposTab& tab) {
      _update_repo_source_buttons(tab);
      if (outcome.ok) {
        set_repos_status(tab, outcome.message, "green");
        repos_log("[OK] SMB отмонтировано");
      } else {
        set_repos_status(tab, outcome.message, "red");
        repos_message_box(tab, {"", "ok", "error", "Ошибка отмонтирования", outcome.message});
      }
      if (const auto block = block_of(tab)) set_button_state_with_color(block->_repo_unmount_btn, "normal");
    });
  });
  // As with mounting, a thread that did not start leaves the buttons to be restored here.
  if (!started) _update_repo_source_buttons(tab);
}

void _add_repo_from_source(ReposTab& tab) {
  const auto block = block_of(tab);
  const std::optional<Json> source = _get_current_repo_source(tab);
  const std::string preset_name = block ? variable_value(block->_repo_preset_var) : std::string();
  // Points into block->presets and stays valid because the local shared pointer holds the block
  // until the function returns.
  const Json* preset = nullptr;
  if (block && !preset_name.empty())
    for (const auto& candidate : block->presets)
      if (RepositoryPresetRecord(candidate).name() == preset_name) {
        preset = &candidate;
        break;
      }
  if (!source || !preset) {
    repos_error_box(tab, "Выберите источник и пресет");
    return;
  }
  // Asked for at the moment of the click, since the share may have been unmounted after the state
  // line was last drawn. No value means there is no folder to build a URI from.
  const std::optional<std::string> base = get_source_base_path(*source, tab_paths(tab).proc_mounts);
  if (!base) {
    no_base_folder_box(tab, *source);
    return;
  }
  const RepositoryPresetRecord record(*preset);
  const std::optional<std::string> uri = build_file_uri(*base, record.relative_path());
  if (!uri) {
    repos_error_box(tab, "Не удалось сформировать URI");
    return;
  }
  // The type and the active flag keep the template's defaults, "deb" and true.
  RepoTemplate values;
  values.uri = *uri;
  values.distribution = record.distribution();
  values.components = record.components();
  values.trusted = true;
  values.title = "Добавить репозиторий из источника (" + record.name() + ")";
  // Nothing has been written up to here; the prefilled dialog takes over and the operator can
  // still change the values.
  show_add_repo_dialog(tab, values);
}

void _add_all_repos_from_source(ReposTab& tab) {
  const auto block = block_of(tab);
  if (!block) return;
  // Refreshes the state line first, so what the operator sees agrees with the base folder test
  // that follows.
  _update_repo_source_buttons(tab);
  const std::optional<Json> source = _get_current_repo_source(tab);
  if (!source) {
    repos_error_box(tab, "Выберите источник репозиториев");
    return;
  }
  const std::optional<std::string> base = get_source_base_path(*source, tab.model.paths().proc_mounts);
  if (!base) {
    no_base_folder_box(tab, *source);
    return;
  }
  const std::string source_name = RepositorySourceRecord(*source).name();
  // The same filtered list that fills the combo box, so the operation covers what is shown there
  // and not every preset of the file.
  const Json presets = source_presets(*block, *source);
  if (presets.empty()) {
    repos_message_box(tab, {"", "ok", "info", "Информация",
                            "Нет доступных репозиториев для добавления из источника «" + source_name + "»"});
    return;
  }
  std::vector<std::string> names;
  for (const auto& preset : presets) names.push_back(RepositoryPresetRecord(preset).name());
  // Declining ends here, before the first entry is written.
  if (!repos_question(tab, "Подтверждение", add_all_question(source_name, names))) return;

  // Each preset raises exactly one of the three counters, so together they equal the number of
  // presets.
  int added = 0, skipped = 0, errors = 0;
  for (const auto& preset : presets) {
    const RepositoryPresetRecord record(preset);
    const std::optional<std::string> uri = build_file_uri(*base, record.relative_path());
    if (!uri) {
      repos_log("[REPOS] Ошибка формирования URI для " + record.name(), "WARNING");
      ++errors;
      // One preset without a valid URI does not stop the rest.
      continue;
    }
    RepoEntry entry;
    entry.repo_type = "deb";
    entry.uri = *uri;
    entry.distribution = record.distribution();
    entry.components = record.components();
    entry.trusted = true;
    entry.enabled = true;
    // Entries are added one at a time without undoing earlier ones: a failure on the third leaves
    // the first two in the list.
    const auto [ok, message] = tab.model.add_repo(entry);
    if (ok)
      ++added;
    else if (message == DUPLICATE_MESSAGE)
      ++skipped;
    else
      ++errors;
  }
  // One reload after the loop instead of one per entry, and none when the list did not change.
  if (added > 0) load_repositories(tab);
  const std::string report = add_all_report(added, skipped, errors, static_cast<int>(presets.size()));
  // Errors outrank successes: 4 added and 1 failed gives the warning. The last branch is reached
  // with no errors and nothing added, and as the preset list is not empty, that means all of them
  // were duplicates.
  if (errors > 0)
    repos_message_box(tab, {"", "ok", "warning", "Результат добавления", report});
  else if (added > 0)
    repos_message_box(tab, {"", "ok", "info", "Успешно", report});
  else
    repos_message_box(tab, {"", "ok", "info", "Информация", "Все выбранные репозитории уже добавлены в систему"});
}

std::string add_all_question(const std::string& source_name, const std::vector<std::string>& names) {
  std::string text = "Добавить " + std::to_string(names.size()) + " репозиториев из источника «" + source_name +
                     "»?\n\nРепозитории:\n";
  // Ten names give seven bullet lines and then "... и ещё 3"; exactly seven give no such line.
  for (std::size_t i = 0; i < names.size() && i < QUESTION_NAMES; ++i) text += "  • " + names[i] + "\n";
  if (names.size() > QUESTION_NAMES) text += "  ... и ещё " + std::to_string(names.size() - QUESTION_NAMES) + "\n";
  return text + "\nДубликаты будут автоматически пропущены.";
}

// With 3 added, 2 skipped, 0 errors and a total of 5, the text has the added and the skipped line,
// a blank line, then the total. The blank line comes from the newline before the total following
// the one that ends the last count.
std::string add_all_report(int added, int skipped, int errors, int total) {
  std::string text;
  if (added) text += "✅ Добавлено репозиториев: " + std::to_string(added) + "\n";
  if (skipped) text += "⏭ Пропущено (дубликаты): " + std::to_string(skipped) + "\n";
  if (errors) text += "❌ Ошибок: " + std::to_string(errors) + "\n";
  return text + "\nВсего обработано: " + std::to_string(total);
}

}  // namespace qvt
