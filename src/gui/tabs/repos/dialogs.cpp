#include "gui/tabs/repos/dialogs.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include "core/log/print.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/size_manager.h"
#include "gui/widgets/tool_tip.h"
#include "core/text/strings.h"
#include "gui/tk/window_class.h"

namespace qvt {
namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool has_control(std::string_view text) {
  for (char c : text)
    if (is_control(c)) return true;
  return false;
}

bool has_blank_or_control(std::string_view text) { return has_control(text) || text.find(' ') != std::string_view::npos; }

bool uri_acceptable(std::string_view uri) {
  if (uri.starts_with('[') || has_control(uri)) return false;
  // A CD's label in brackets is the one place a URI may hold blanks.
  if (uri.starts_with("cdrom:[")) {
    const std::size_t close = uri.find(']');
    if (close != std::string_view::npos) return !has_blank_or_control(uri.substr(close + 1));
  }
  return !has_blank_or_control(uri);
}

// The form's fields as read, trimmed.
struct FormValues {
  bool active = true, trusted = false;
  std::string repo_type, uri, distribution, components;
};

// One open dialog: its window, its Tcl variables and the tab commands it owns.
struct RepoDialog {
  std::string window, form, variables;
  std::vector<int> commands;
  std::string uri_entry, distribution_entry, components_entry;

  FormValues read() const {
    FormValues v;
    v.active = tk_checked({"set", variables + "(active)"}) == "1";
    v.trusted = tk_checked({"set", variables + "(trusted)"}) == "1";
    v.repo_type = tk_checked({"set", variables + "(type)"});
    v.uri = trim(tk_checked({uri_entry, "get"}));
    v.distribution = trim(tk_checked({distribution_entry, "get"}));
    v.components = trim(tk_checked({components_entry, "get"}));
    return v;
  }
};

std::string command(ReposTab& tab, RepoDialog& dialog, std::function<void(const std::vector<std::string>&)> fn) {
  int id = 0;
  std::string script = repos_command(tab, std::move(fn), &id);
  dialog.commands.push_back(id);
  return script;
}

void form_label(const std::string& form, const std::string& name, const std::string& text, int row) {
  const std::string label = form + "." + name + "_label";
  tk_checked({"label", label, "-text", text, "-width", "15", "-anchor", "e"});
  tk_checked({"grid", label, "-row", std::to_string(row), "-column", "0", "-sticky", "e", "-padx", "5", "-pady", "3"});
}

void grid_control(const std::string& widget, int row, const std::string& sticky = "w") {
  tk_checked(
      {"grid", widget, "-row", std::to_string(row), "-column", "1", "-sticky", sticky, "-padx", "5", "-pady", "3"});
}

// Builds the hidden window with the form filled from `fill`; the buttons
// follow. Closing it through the window manager is the same as "Отмена".
std::shared_ptr<RepoDialog> open_dialog(ReposTab& tab, const std::string& title, const RepoTemplate& fill) {
  auto dialog = std::make_shared<RepoDialog>();
  const int serial = tab.next_command;
  dialog->window = (tab.window.main_window() == "." ? std::string() : tab.window.main_window()) + ".repo_dialog" +
                   std::to_string(serial);
  dialog->variables = "::qvt_repo_form" + std::to_string(serial);
  tk_checked(toplevel_words(dialog->window));
  tk_checked({"wm", "withdraw", dialog->window});
  tk_checked({"wm", "title", dialog->window, title});
  tk_checked({"wm", "resizable", dialog->window, "0", "0"});

  tk_checked({"set", dialog->variables + "(active)", fill.active ? "1" : "0"});
  tk_checked({"set", dialog->variables + "(trusted)", fill.trusted ? "1" : "0"});
  tk_checked({"set", dialog->variables + "(type)", fill.repo_type == "deb-src" ? "deb-src" : "deb"});

  dialog->form = dialog->window + ".form";
  const std::string& form = dialog->form;
  tk_checked({"frame", form});
  tk_checked({"pack", form, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "10"});
  tk_checked({"grid", "columnconfigure", form, "1", "-weight", "1"});

  form_label(form, "active", "Активен:", 0);
  tk_checked(
      {"checkbutton", form + ".active", "-text", "Репозиторий активен", "-variable", dialog->variables + "(active)"});
  grid_control(form + ".active", 0);

  form_label(form, "trusted", "Опции APT:", 1);
  tk_checked({"checkbutton", form + ".trusted", "-text", "Доверенный (trusted=yes) — не проверять GPG", "-variable",
              dialog->variables + "(trusted)"});
  grid_control(form + ".trusted", 1);
  tab.window.keep_tool_tip(std::make_shared<ToolTip>(
      form + ".trusted",
      "Для локальных зеркал без подписи. Добавляет [trusted=yes check-valid-until=no] в sources.list"));

  form_label(form, "type", "Тип:", 2);
  const std::string types = form + ".types";
  tk_checked({"frame", types});
  for (const char* type : {"deb", "deb-src"}) {
    const std::string radio = types + "." + (std::string(type) == "deb" ? "deb" : "debsrc");
    tk_checked({"radiobutton", radio, "-text", type, "-value", type, "-variable", dialog->variables + "(type)"});
    tk_checked({"pack", radio, "-side", "left", "-padx", "5"});
  }
  grid_control(types, 2);

  const std::pair<const char*, const std::string*> entries[] = {
      {"uri", &fill.uri}, {"distribution", &fill.distribution}, {"components", &fill.components}};
  const char* captions[] = {"URI:", "Дистрибутив:", "Компоненты:"};
  std::string* paths[] = {&dialog->uri_entry, &dialog->distribution_entry, &dialog->components_entry};
  for (int i = 0; i < 3; ++i) {
    form_label(form, entries[i].first, captions[i], 3 + i);
    *paths[i] = form + "." + entries[i].first;
    tk_checked({"entry", *paths[i], "-width", "60"});
    tk_checked({*paths[i], "insert", "0", *entries[i].second});
    grid_control(*paths[i], 3 + i, "ew");
    tab.window.add_copy_paste_support(*paths[i]);
  }

  // The window's end drops the dialog's commands and variables; until then
  // this command holds the dialog's record.
  const std::string closed = command(tab, *dialog, [&tab, dialog](const std::vector<std::string>& args) {
    if (args.empty() || args[0] != dialog->window) return;
    drop_repos_commands(tab, dialog->commands);
    tcl_call({"unset", "-nocomplain", dialog->variables});
  });
  tk_checked({"bind", dialog->window, "<Destroy>", closed + " %W"});
  tk_checked({"wm", "protocol", dialog->window, "WM_DELETE_WINDOW", "destroy " + dialog->window});
  return dialog;
}

// "<ok>" and "Отмена" under the form; then the size manager places the window and it shows.
void finish_dialog(ReposTab& tab, RepoDialog& dialog, const std::string& ok_caption, const std::string& window_key,
                   std::function<void()> on_ok) {
  const std::string row = dialog.window + ".buttons";
  tk_checked({"frame", row});
  tk_checked({"pack", row, "-side", "bottom", "-pady", "10"});
  const std::string ok = row + ".ok";
  tk_checked({"button", ok, "-text", ok_caption, "-background", "#4CAF50", "-foreground", "white", "-font",
              "Arial 10 bold", "-command", command(tab, dialog, [on_ok = std::move(on_ok)](const auto&) { on_ok(); })});
  const std::string cancel = row + ".cancel";
  tk_checked({"button", cancel, "-text", "Отмена", "-background", "#f44336", "-foreground", "white", "-font",
              "Arial 10 bold", "-command", "destroy " + dialog.window});
  tk_checked({"pack", ok, "-side", "left", "-padx", "5"});
  tk_checked({"pack", cancel, "-side", "left", "-padx", "5"});
  if (SizeManager* sizes = tab.window.sizes())
    sizes->setup_window(dialog.window, window_key, std::nullopt, false, true, true, "position");
  tk_checked({"wm", "deiconify", dialog.window});
}

RepoEntry entry_from(const FormValues& v) {
  RepoEntry entry;
  entry.repo_type = v.repo_type;
  entry.trusted = v.trusted;
  entry.uri = v.uri;
  entry.distribution = v.distribution;
  entry.components = v.components;
  entry.enabled = v.active;
  return entry;
}

// The form's values, or nothing after an error box over the dialog.
std::optional<FormValues> checked_values(ReposTab& tab, const RepoDialog& dialog) {
  FormValues values = dialog.read();
  if (auto error = repo_form_error(values.uri, values.distribution, values.components)) {
    repos_error_box(tab, *error, dialog.window);
    return std::nullopt;
  }
  return values;
}

void save_edit(ReposTab& tab, const RepoDialog& dialog, const std::string& path, const RepoEntryKey& old_key) {
  const auto values = checked_values(tab, dialog);
  if (!values) return;
  RepoEntry entry = entry_from(*values);
  if (auto current = tab.model.get_entry_by_key(path, old_key))
    entry.options = edited_repo_options(current->options, current->trusted, entry.trusted);
  const auto [done, error] = tab.model.update_repo(path, old_key, entry);
  if (error) {
    repos_error_box(tab, *error, dialog.window);
    return;
  }
  if (!done) {
    repos_error_box(tab, "Репозиторий не найден в файле", dialog.window);
    return;
  }
  tcl_call({"destroy", dialog.window});
  load_repositories(tab);
}

void save_added(ReposTab& tab, const RepoDialog& dialog) {
  const auto values = checked_values(tab, dialog);
  if (!values) return;
  if (tab.model.has_duplicate_any_source_file(values->uri, values->distribution) &&
      !repos_question(tab, "Дубликат репозитория",
                      "Репозиторий с таким URI и дистрибутивом уже существует:\n\nURI: " + values->uri +
                          "\nДистрибутив: " + values->distribution + "\n\nДобавить дубликат?",
                      dialog.window))
    return;
  const auto [added, message] = tab.model.add_repo(entry_from(*values), tab.model.paths().sources_list);
  if (!added) {
    repos_error_box(tab, message.empty() ? std::string("Не удалось добавить репозиторий") : message, dialog.window);
    return;
  }
  tcl_call({"destroy", dialog.window});
  load_repositories(tab);
  log_info("[REPOS] Добавлен репозиторий: " + values->uri);
}

}  // namespace

std::optional<std::string> repo_form_error(const std::string& uri, const std::string& distribution,
                                           const std::string& components) {
  if (uri.empty()) return "URI не может быть пустым";
  if (distribution.empty()) return "Дистрибутив не может быть пустым";
  if (!uri_acceptable(uri)) return "Недопустимые символы в поле «URI»";
  if (has_blank_or_control(distribution)) return "Недопустимые символы в поле «Дистрибутив»";
  if (has_control(components)) return "Недопустимые символы в поле «Компоненты»";
  return std::nullopt;
}

std::string edited_repo_options(const std::string& options, bool was_trusted, bool trusted) {
  if (trusted == was_trusted) return options;
  std::string inner = trim(options);
  if (inner.starts_with('[')) inner.erase(0, 1);
  if (inner.ends_with(']')) inner.pop_back();
  std::vector<std::string> kept;
  if (trusted) kept = {"trusted=yes", "check-valid-until=no"};
  for (auto& word : split_words(inner))
    if (!word.starts_with("trusted=") && !word.starts_with("check-valid-until=")) kept.push_back(std::move(word));
  if (kept.empty()) return "";
  std::string block = "[";
  for (std::size_t i = 0; i < kept.size(); ++i) block += (i ? " " : "") + kept[i];
  return block + "]";
}

void show_repo_details_impl(ReposTab& tab, const std::string& row, const std::vector<std::string>& values) {
  if (values.size() < 5) return;
  const std::string path = repo_row_source(tab, row);
  const RepoEntryKey key{values[1], values[2], values[3], values[4]};
  const auto entry = tab.model.get_entry_by_key(path, key);
  if (!entry) {
    repos_error_box(tab, "Репозиторий не найден в файле:\n" + path);
    return;
  }
  RepoTemplate fill{values[1], values[2], values[3], values[4], values[0] == "Активен", entry->trusted, std::nullopt};
  auto dialog = open_dialog(tab, "Редактирование репозитория", fill);
  std::weak_ptr<RepoDialog> weak = dialog;
  finish_dialog(tab, *dialog, "Сохранить", "dialog_repo_edit", [&tab, weak, path, key] {
    if (auto d = weak.lock()) save_edit(tab, *d, path, key);
  });
  log_info("[REPOS] Редактирование репозитория: " + values[2]);
}

void show_add_repo_dialog(ReposTab& tab, const std::optional<RepoTemplate>& template_values) {
  const RepoTemplate fill = template_values.value_or(RepoTemplate{});
  const std::string title = template_values ? template_values->title.value_or("Добавить репозиторий (копия)")
                                            : std::string("Добавить репозиторий");
  auto dialog = open_dialog(tab, title, fill);
  std::weak_ptr<RepoDialog> weak = dialog;
  finish_dialog(tab, *dialog, "Добавить", "dialog_repo_add", [&tab, weak] {
    if (auto d = weak.lock()) save_added(tab, *d);
  });
}

void make_repo_copy(ReposTab& tab, const std::string& row) {
  const std::vector<std::string> v = repo_row_values(tab, row);
  const auto entry = tab.model.get_entry_by_key(repo_row_source(tab, row), {v[1], v[2], v[3], v[4]});
  show_add_repo_dialog(tab, RepoTemplate{v[1], v[2], v[3], v[4], v[0] == "Активен", entry && entry->trusted,
                                         std::string("Добавить репозиторий (копия)")});
}

}  // namespace qvt
