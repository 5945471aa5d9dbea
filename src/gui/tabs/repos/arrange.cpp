#include "gui/tabs/repos/arrange.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <tuple>

#include "core/base/error_text.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "gui/tabs/repos/actions.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "repos/repo_checker.h"
#include "repos/repo_reachability.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

constexpr const char* AVAILABILITY_TAGS[] = {"available", "unavailable", "unknown"};

// The entry's line without the comment marks of a disabled entry.
std::string uncommented_line(const std::string& original_line) {
  const std::string line = trim(original_line);
  const auto first = line.find_first_not_of('#');
  return first == std::string::npos ? std::string() : trim(line.substr(first));
}

// The worker's verdict on one entry line.
bool entry_available(const ReposTab& tab, const std::string& uri, const std::string& line, bool network_up) {
  if (uri.find("cdrom:") != std::string::npos) {
    log_debug("[REPOS] Репозиторий " + uri + " — cdrom, недоступен");
    return false;
  }
  if (!network_up && !uri.starts_with("file:")) {
    log_debug("[REPOS] Репозиторий " + uri + " — сеть недоступна, пропуск проверки");
    return false;
  }
  try {
    // Its own lists folder and a limit: apt's lock on the system's lists, or a
    // host that never answers, cannot hold the arrangement up.
    const auto parsed = _parse_repo_uri(line);
    const bool available = isolated_apt_get_update(line, tab.entry_probe_limit, parsed ? parsed->second : "none",
                                                   tab.model.paths().temp_dir, tab.entry_probe_floor);
    log_debug("[REPOS] Репозиторий " + uri + " — " + (available ? "доступен" : "недоступен"));
    return available;
  } catch (...) {
    log_debug(" Ошибка проверки репозитория: " + error_text(std::current_exception()));
    return false;
  }
}

}  // namespace

int repo_scheme_rank(const std::string& uri) {
  if (uri.starts_with("file:")) return 0;
  if (uri.starts_with("http://") || uri.starts_with("https://")) return 1;
  return 2;
}

std::vector<std::string> arranged_row_order(std::vector<RepoSortRow> rows, const std::string& mode) {
  const bool optimal = mode == "optimal";
  std::stable_sort(rows.begin(), rows.end(), [optimal](const RepoSortRow& a, const RepoSortRow& b) {
    const int a_missing = optimal && a.availability != true ? 1 : 0;
    const int b_missing = optimal && b.availability != true ? 1 : 0;
    return std::make_tuple(a_missing, repo_scheme_rank(a.uri), std::cref(a.uri)) <
           std::make_tuple(b_missing, repo_scheme_rank(b.uri), std::cref(b.uri));
  });
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

void auto_arrange_repositories(ReposTab& tab, const std::string& mode) {
  if (mode != "optimal") {
    _sort_repos_by_availability(tab, mode);
    return;
  }
  set_repos_status(tab, "Оптимальная расстановка: проверка доступности...", "blue");
  repos_log("[REPOS] Запуск оптимальной расстановки с проверкой доступности...");
  std::vector<RepoCheckRow> rows;
  for (const auto& row : repos_rows(tab)) {
    auto it = tab._repo_metadata.find(row);
    rows.push_back({row, repo_row_values(tab, row)[2], it == tab._repo_metadata.end() ? "" : it->second.original_line});
  }
  ReposTab* window = &tab;
  const bool started = start_daemon_thread("OptimalArrangeThread", [window, rows] {
    const ReposPoster post(*window);
    try {
      _check_each_repo_availability(*window, rows);
      post.run([](ReposTab& tab) { _sort_repos_by_availability(tab, "optimal"); });
    } catch (...) {
      const std::string error = error_text(std::current_exception());
      post.log(" Ошибка оптимальной расстановки: " + error, "ERROR");
      post.status("Ошибка расстановки", "red");
    }
  });
  if (!started) set_repos_status(tab, "Ошибка расстановки", "red");
}

void _check_each_repo_availability(ReposTab& tab, const std::vector<RepoCheckRow>& rows) {
  const ReposPoster post(tab);
  const bool network_up = repos_network_up(&tab);
  const int total = static_cast<int>(rows.size());
  int checked = 0;
  for (const auto& row : rows) {
    const std::string line = uncommented_line(row.original_line);
    if (!line.starts_with("deb")) continue;
    ++checked;
    post.status("Проверка доступности: " + format_count_pair(checked, total) + "...", "blue");
    const bool available = entry_available(tab, row.uri, line, network_up);
    post.run([id = row.id, available](ReposTab& window) { _update_repo_availability_tag(window, id, available); });
  }
  post.log("[REPOS] Проверка доступности завершена: " + format_count_pair(checked, total));
}

void _update_repo_availability_tag(ReposTab& tab, const std::string& row, std::optional<bool> availability) {
  if (tab.tree.empty()) return;
  TclResult exists = tcl_call({tab.tree, "exists", row});
  if (!exists.ok || exists.value != "1") return;
  auto it = tab._repo_metadata.find(row);
  if (it != tab._repo_metadata.end()) it->second.availability = availability;
  std::vector<std::string> tags;
  for (const auto& tag : split_words(tk_checked({tab.tree, "item", row, "-tags"})))
    if (std::find(std::begin(AVAILABILITY_TAGS), std::end(AVAILABILITY_TAGS), tag) == std::end(AVAILABILITY_TAGS))
      tags.push_back(tag);
  tags.push_back(!availability ? "unknown" : *availability ? "available" : "unavailable");
  std::vector<std::string> list = {"list"};
  list.insert(list.end(), tags.begin(), tags.end());
  tk_checked({tab.tree, "item", row, "-tags", tk_checked(list)});
}

void _sort_repos_by_availability(ReposTab& tab, const std::string& mode) {
  try {
    std::vector<RepoSortRow> rows;
    for (const auto& row : repos_rows(tab)) {
      auto it = tab._repo_metadata.find(row);
      rows.push_back(
          {row, repo_row_values(tab, row)[2], it == tab._repo_metadata.end() ? std::nullopt : it->second.availability});
    }
    if (rows.empty()) return;
    const std::vector<std::string> order = arranged_row_order(std::move(rows), mode);
    for (std::size_t i = 0; i < order.size(); ++i) tk_checked({tab.tree, "move", order[i], "", std::to_string(i)});
    if (!_save_repos_order(tab)) return;
    const std::string message =
        mode == "optimal" ? "Оптимальный порядок установлен" : "Локальные репозитории перемещены в начало";
    set_repos_status(tab, message, "green");
    repos_log("[REPOS] " + message);
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    repos_log(" Ошибка оптимальной расстановки: " + error, "ERROR");
    set_repos_status(tab, "Ошибка расстановки", "red");
  }
}

}  // namespace qvt
