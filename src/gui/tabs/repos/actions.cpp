/*
 * Carries out the actions on selected rows of the repositories table: copy, toggle, delete, move
 * and restore from the first snapshot. Toggling and deleting turn rows into file keys, let the
 * model change the files, then reload the table and show the outcome. Moving works the other way
 * round: the tree is rearranged first and its new order is then written into the files. Failures
 * caught along the way end as a status line or an error box plus a log line.
 */
#include "gui/tabs/repos/actions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include "core/base/error_text.h"
#include "core/log/print.h"
#include "gui/gui_log.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "repos/apt_sources_backup.h"

namespace qvt {
namespace {

// The texts of one change's outcomes.
struct ChangeTexts {
  std::string many;         // "<many>: <n>"
  std::string one;          // one entry
  std::string error_log;    // "[REPOS] <error_log>: <error>" for the model's error text
  std::string failure_log;  // "<failure_log>: <error>" for any other failure
};

// The outcome of a toggle or a removal: the status, the small log, a reload.
void report_change(ReposTab& tab, const RepoCountResult& result, const ChangeTexts& texts) {
  // An error outranks the count. Both failure branches return before the reload, so the table
  // stays as it was.
  const auto& [count, error] = result;
  if (error) {
    set_repos_status(tab, "Ошибка: " + *error, "red");
    repos_log("[REPOS] " + texts.error_log + ": " + *error);
    return;
  }
  if (count <= 0) {
    set_repos_status(tab, "Репозитории не найдены", "red");
    repos_log("[REPOS] Записи не найдены в файлах APT");
    return;
  }
  // The number is shown only for several entries: a count of 3 gives "Репозиториев включены: 3", a
  // count of 1 the singular text.
  const std::string label = count > 1 ? texts.many + ": " + std::to_string(count) : texts.one;
  repos_log("[REPOS] " + label);
  // After the reload, whose own status would hide the outcome.
  load_repositories(tab);
  set_repos_status(tab, label, "green");
}

// Runs the change and its report inside one try, so an exception from the reload is reported the
// same way as one from the change itself. The change runs before this returns, which lets callers
// capture their locals by reference.
template <class Fn>
void run_change(ReposTab& tab, const ChangeTexts& texts, Fn change) {
  try {
    report_change(tab, change(), texts);
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    set_repos_status(tab, "Ошибка: " + error, "red");
    repos_log(texts.failure_log + ": " + error, "ERROR");
  }
}

// The entries' lines in order, each as it would be written.
std::vector<std::string> entry_lines(const AptListRecords& records) {
  // Raw records are left out, so comparing two such lists tells whether the entries or their order
  // differ, regardless of where comments and other raw lines sit.
  std::vector<std::string> lines;
  for (const auto& record : records)
    if (const auto* entry = std::get_if<RepoEntry>(&record)) lines.push_back(entry_to_line(*entry, !entry->is_enabled()));
  return lines;
}

// The model hands back its error as text without a code, so the system's own wording for the two
// permission errors is searched for in it.
bool lacks_rights(const std::string& error) {
  for (int code : {EACCES, EPERM})
    if (error.find(std::strerror(code)) != std::string::npos) return true;
  return false;
}

}  // namespace

// A key is the source file plus columns 1 to 4 of the row; column 0 is not part of it. The model
// finds entries by these keys and needs no tree row ids.
std::vector<RepoFileKey> _repo_file_keys_from_items(ReposTab& tab, const std::vector<std::string>& rows) {
  std::vector<RepoFileKey> keys;
  for (const auto& row : rows) {
    const std::vector<std::string> v = repo_row_values(tab, row);
    keys.push_back({repo_row_source(tab, row), v[1], v[2], v[3], v[4]});
  }
  return keys;
}

void copy_repo_uri(ReposTab& tab, const std::string& row) {
  const std::string uri = repo_row_values(tab, row)[2];
  // Cleared first because `append` adds to what the clipboard already holds for this program. The
  // "--" ends the options, so a text starting with a dash is still taken as data.
  tk_checked({"clipboard", "clear", "-displayof", tab.window.main_window()});
  tk_checked({"clipboard", "append", "-displayof", tab.window.main_window(), "--", uri});
  repos_log("[REPOS] URI скопирован в буфер обмена: " + uri, "INFO", false);
  set_repos_status(tab, "URI скопирован в буфер обмена", "green");
}

// Sets the given rows to one state, `enable`; it does not flip each row. An empty selection does
// nothing and leaves the status line alone.
void toggle_repositories(ReposTab& tab, const std::vector<std::string>& rows, bool enable) {
  const std::vector<RepoFileKey> keys = _repo_file_keys_from_items(tab, rows);
  if (keys.empty()) return;
  const ChangeTexts texts{enable ? "Репозиториев включены" : "Репозиториев отключены",
                          enable ? "Репозиторий включен" : "Репозиторий отключен", "Ошибка переключения",
                          "Ошибка переключения репозиториев"};
  run_change(tab, texts, [&] { return tab.model.toggle_repos_by_file_keys(keys, enable); });
}

void toggle_repository(ReposTab& tab, const std::string& row, bool enable) { toggle_repositories(tab, {row}, enable); }

void delete_repositories(ReposTab& tab, const std::vector<std::string>& rows) {
  const std::vector<RepoFileKey> keys = _repo_file_keys_from_items(tab, rows);
  if (keys.empty()) return;
  // Asked only once there is something to delete, with the number of selected rows in the text. A
  // refusal returns before the model is touched.
  if (!repos_question(tab, "Подтверждение",
                      "Удалить " + std::to_string(keys.size()) +
                          " записей репозиториев из файлов APT?\n\nЭто действие нельзя отменить."))
    return;
  const ChangeTexts texts{"Удалено репозиториев", "Репозиторий удалён", "Ошибка удаления",
                          "Ошибка удаления репозиториев"};
  run_change(tab, texts, [&] { return tab.model.remove_repos_by_file_keys(keys); });
}

// Moves the selected rows one place up or down as a group, then saves. Any direction other than
// "up" means down.
void move_repositories(ReposTab& tab, const std::vector<std::string>& rows, const std::string& direction) {
  if (rows.empty()) return;
  // Order is saved per file, so a selection spanning two files is refused before the tree is
  // touched.
  std::set<std::string> files;
  for (const auto& row : rows) files.insert(repo_row_source(tab, row));
  if (files.size() > 1) {
    repos_log("[REPOS] Перемещение строк доступно только в пределах одного файла (sources.list или один .list)",
              "WARNING");
    set_repos_status(tab, "Перемещение: выберите строки из одного файла", "orange");
    return;
  }
  // Positions come from the table as it is now; a row no longer in it is dropped from the move.
  const std::vector<std::string> table = repos_rows(tab);
  std::vector<std::pair<int, std::string>> placed;
  for (const auto& row : rows) {
    auto it = std::find(table.begin(), table.end(), row);
    if (it != table.end()) placed.emplace_back(static_cast<int>(it - table.begin()), row);
  }
  if (placed.empty()) return;
  std::sort(placed.begin(), placed.end());
  const bool up = direction == "up";
  // One row at the edge stops the whole group; moving just the others would change their order
  // relative to it.
  if (up && placed.front().first == 0) {
    repos_log("[REPOS] Невозможно переместить выше — репозиторий уже в начале списка", "WARNING");
    return;
  }
  if (!up && placed.back().first == static_cast<int>(table.size()) - 1) {
    repos_log("[REPOS] Невозможно переместить ниже — репозиторий уже в конце списка", "WARNING");
    return;
  }
  // The positions were taken before any move, so the row nearest the target edge must go first.
  // Moving rows at 2 and 3 down puts 3 at 4, then 2 at 3, and they stay together; starting with 2
  // would shift the other row and split them.
  if (!up) std::reverse(placed.begin(), placed.end());
  for (const auto& [position, row] : placed)
    tk_checked({tab.tree, "move", row, "", std::to_string(up ? position - 1 : position + 1)});
  // The save has already shown its own error, so the success text is just skipped.
  if (!_save_repos_order(tab)) return;
  const std::string where = up ? "выше" : "ниже";
  const std::string label = placed.size() > 1
                                ? "Перемещено " + std::to_string(placed.size()) + " репозиториев " + where
                                : "Репозиторий перемещён " + where;
  set_repos_status(tab, label, "green");
  repos_log("[REPOS] " + label);
}

// Builds the new record order in three passes: entries in the order of the keys, then entries no
// key matched, then raw records. For records raw1, A, B, raw2 and keys B, A the result is B, A,
// raw1, raw2. Each record lands in the result exactly once.
AptListRecords reorder_file_records(const AptListRecords& records, const std::vector<RepoEntryKey>& row_keys) {
  std::vector<bool> taken(records.size(), false);
  AptListRecords ordered;
  for (const auto& key : row_keys) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto* entry = std::get_if<RepoEntry>(&records[i]);
      // Marking records as taken lets identical entries be matched one by one: a second equal key
      // takes the second copy. A key with no record left to match adds nothing.
      if (taken[i] || !entry || repo_entry_key(*entry) != key) continue;
      taken[i] = true;
      ordered.push_back(records[i]);
      break;
    }
  }
  // Entries in the file that the table does not show are kept, in file order, so saving an order
  // does not delete them.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!taken[i] && std::holds_alternative<RepoEntry>(records[i])) ordered.push_back(records[i]);
  for (const auto& record : records)
    if (std::holds_alternative<RawEntry>(record)) ordered.push_back(record);
  return ordered;
}

// Writes the table's current row order back to the files and returns false on failure, after
// reporting it. Rows are first grouped by source file, each group keeping its top-to-bottom order,
// so rows of different files may be interleaved in the table.
bool _save_repos_order(ReposTab& tab) {
  try {
    std::vector<std::pair<std::string, std::vector<RepoEntryKey>>> files;
    for (const auto& row : repos_rows(tab)) {
      const std::string source = repo_row_source(tab, row);
      // A linear search over a vector keeps the files in the order they first appear in the table.
      auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == source; });
      if (it == files.end()) it = files.emplace(files.end(), source, std::vector<RepoEntryKey>{});
      const std::vector<std::string> v = repo_row_values(tab, row);
      it->second.push_back({v[1], v[2], v[3], v[4]});
    }
    // The lock is taken anew for each file and let go at the end of its turn, also on `continue`.
    // Files are written one after another, so a failure on the second leaves the first already
    // saved and the later ones untouched.
    for (const auto& [file, keys] : files) {
      // Read, reorder and write under the list lock, so no other change slips in between.
      AptSourcesList::ChangeLock lock;
      const AptListLoad load = tab.model.load_sources_list(file);
      const bool has_entries = std::any_of(load.records.begin(), load.records.end(), [](const AptListRecord& r) {
        return std::holds_alternative<RepoEntry>(r);
      });
      // Nothing read (unreadable, not UTF-8, emptied meanwhile): the file stays as it is.
      if (!has_entries) continue;
      const AptListRecords ordered = reorder_file_records(load.records, keys);
      // The same entries in the same order: nothing to write, the file stays byte for byte.
      if (entry_lines(ordered) == entry_lines(load.records)) continue;
      std::string error;
      if (tab.model.save_sources_list(ordered, file, &error)) continue;
      // Missing rights get a status text of their own and end the loop; other errors go through
      // the throw to the general handler below.
      if (lacks_rights(error)) {
        set_repos_status(tab, "Ошибка: нет прав на запись", "red");
        repos_log("[ERROR] Нет прав на запись в файлы APT (/etc/apt/)");
        return false;
      }
      throw std::runtime_error(error);
    }
    log_debug("[REPOS] Порядок репозиториев сохранён в файлы APT");
    return true;
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    set_repos_status(tab, "Ошибка сохранения порядка: " + error, "red");
    repos_log(" Ошибка сохранения порядка репозиториев: " + error, "ERROR");
    return false;
  }
}

// Puts back the APT sources from the first-run snapshot after a confirmation, then reloads the
// table. Problems are shown in an error box, since this action does not set the status line
// itself.
void restore_system_repos_from_backup(ReposTab& tab) {
  const RepoPaths& paths = tab.model.paths();
  try {
    const std::string snapshot = paths.sources_list + ".orig";
    std::error_code ec;
    // With the error code overload a failed check does not throw; it gives false and is treated as
    // a missing snapshot.
    if (!std::filesystem::exists(snapshot, ec)) {
      repos_error_box(tab, "Резервная копия не найдена:\n" + snapshot +
                               "\n\nСнимок создаётся автоматически при первом запуске программы от root.");
      return;
    }
    if (!repos_question(tab, "Восстановление репозиториев",
                        "Восстановить репозитории из первого снимка?\n\n• " + snapshot + " → " + paths.sources_list +
                            "\n• при наличии снимка — все *.list в sources.list.d будут заменены копиями из "
                            "sources.list.d.orig\n\nТекущие правки в этих файлах будут перезаписаны."))
      return;
    // Set up after the confirmation, so a refused question does not start a task log.
    prepare_gui_task_log(&tab.window, "Восстановление системных репозиториев", std::string("REPOS"));
    const auto [ok, error] = restore_apt_sources_from_first_run_backup(paths);
    if (!ok) {
      // The restore may fail without a text or with an empty one; a general message then stands
      // in, so the box is not blank.
      repos_error_box(tab, error && !error->empty() ? *error : std::string("Восстановление не выполнено"));
      repos_log("[REPOS] Восстановление репозиториев: " + (error && !error->empty() ? *error : std::string("ошибка")));
      return;
    }
    repos_log("[OK] Репозитории восстановлены из первого снимка");
    // Reached only after a successful restore, so the table shows the files as they are now.
    load_repositories(tab);
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    repos_error_box(tab, "Ошибка восстановления репозиториев:\n" + error);
    repos_log("[REPOS] Ошибка восстановления репозиториев: " + error, "ERROR");
  }
}

}  // namespace qvt
