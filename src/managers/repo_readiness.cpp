/*
 * Leaves apt with a usable set of repository lines by trying the SMB mirror, then the checker's
 * pass over the list files, then the offline repository. The mirror step comes first because the
 * lines it adds must be in the files when the checker reads them, and both work against one
 * deadline on the environment's clock. ensure_repos_ready_for_install takes a copy of the list
 * files before readiness runs and compares afterwards, so the tab is reloaded when their contents
 * differ. AfterPass carries the files' state from the pass to the offline switch. Small wrappers
 * pick either a replacement from the environment or the real operation, which keeps that choice
 * out of the flow.
 */
#include "managers/repo_readiness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/config/astra_build.h"
#include "core/config/sources.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "managers/os_update_window.h"
#include "repos/apt_sources_list.h"
#include "repos/offline_repo_deploy.h"
#include "repos/repo_check_run.h"
#include "repos/repo_reachability.h"
#include "repos/repo_sources.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "utils/kits/archive_roles.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

using Result = std::pair<bool, std::string>;

// Time left at or below this counts as spent: the mirror step then ends before it reads the
// catalog.
constexpr double MIN_BUDGET_SECONDS = 0.05;
// With less time left than this no mount is started. It equals the lower bound of the mount
// timeout below, so clamping never raises that timeout above the time left.
constexpr double MIN_MOUNT_SECONDS = 2.0;
// Upper bound in seconds for one folder test, so a share that hangs cannot use up the whole budget
// in a single test.
constexpr double FOLDER_TEST_CAP = 3.0;
constexpr int QUICK_CHECK_SECONDS = 300;
// Shared by the three exits of the download branch in readiness: no archive came, an exception was
// thrown, or the second activation failed.
constexpr const char* GIVE_UP_MISSING_KIT =
    "[ERROR] Итог: локальный offline-архив отсутствует и загрузка из источников не удалась.";


// The text is put in brackets inside longer messages, so an empty reason gets a replacement rather
// than leaving "()".
std::string reason_of(const NetworkStatus& status) {
  return status.reason.empty() ? std::string("сеть недоступна") : status.reason;
}

// Calling an empty std::function throws std::bad_function_call, so the member is tested first and
// the real query is used in its place.
NetworkStatus network_status_of(const RepoCheckEnvironment& env) {
  return env.network_status ? env.network_status() : get_network_status();
}

std::optional<std::string> platform_of(const RepoCheckEnvironment& env) {
  return env.platform ? env.platform() : detect_astra_version();
}

// Returned by reference because mirror_source hands out a pointer into this table; with a
// temporary copy that pointer would dangle.
const Json& sources_of(const RepoCheckEnvironment& env) {
  return env.repository_sources ? *env.repository_sources : repository_sources_config();
}

const Json& presets_of(const RepoCheckEnvironment& env) {
  return env.repository_presets ? *env.repository_presets : repository_presets_config();
}

// The list files are taken from the environment's paths, so the deployment is given the same files
// that the checker and the change report read.
Result offline_ready(const RepoReadinessEnvironment& env) {
  if (env.ensure_offline_repo_ready) return env.ensure_offline_repo_ready();
  return ensure_offline_repo_ready(std::nullopt, AptSourcesList(env.check.paths));
}

// True makes readiness deploy the kit anew even though the checker's pass succeeded.
bool offline_kit_changed(const RepoReadinessEnvironment& env) {
  if (env.offline_kit_changed) return env.offline_kit_changed();
  return offline_kit_differs_from_deployment(env.check.paths.offline_repo);
}

// Whether an enabled line of the list files names the offline repository.
bool offline_line_enabled(const AptSourcesList& lists) {
  // The records hold more than repository lines, hence the get_if. The path is searched for inside
  // the URI because the URI has a scheme in front of it.
  const AptListLoad load = lists.load_all_tagged_apt_repo_entries();
  for (const auto& record : load.records) {
    const auto* entry = std::get_if<RepoEntry>(&record);
    if (entry && entry->is_enabled() && entry->uri.find(OFFLINE_REPO_UNPACK_PATH) != std::string::npos) return true;
  }
  return false;
}

// Called only after the offline repository is ready; before that it could leave apt with no source
// at all.
Result disable_others(const RepoReadinessEnvironment& env) {
  if (env.disable_all_repos_except_offline) return env.disable_all_repos_except_offline();
  return disable_all_repos_except_offline(AptSourcesList(env.check.paths));
}

// One id goes in, which is why readiness looks only at the first result.
std::vector<ArchiveResult> download_kit(const RepoReadinessEnvironment& env, const std::string& archive_id) {
  if (env.download_archives) return env.download_archives({archive_id});
  return download_archives({archive_id}, {}, std::nullopt, /*allow_offline_update_local_build=*/false);
}

// The mount table passed here is the one try_mount_mirror_and_add_repos consults to see whether
// the share is already mounted.
Result mount(const RepoReadinessEnvironment& env, const SmbMountRequest& request) {
  if (env.mount_smb) return env.mount_smb(request);
  return mount_smb(request, SmbMountPaths{env.check.paths.proc_mounts, env.check.paths.temp_dir});
}

// The caller's list refresh after the offline repository was switched on or
// deployed anew; false (after its log lines) when it failed.
bool apt_update_after_switch(const RunAptUpdate& run_apt_update) {
  // Without a callback there is nothing to refresh, and the switch alone decides the outcome.
  if (!run_apt_update) return true;
  std::string failure;
  try {
    // A plain false needs a text of its own, since an empty `failure` is what marks success below.
    if (!run_apt_update()) failure = "apt-get update завершился с ошибкой";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return true;
  log_info("[REPOS] ensure_repos_ready_for_install: run_apt_update: " + failure);
  gui_error("[ERROR] Итог: репозиторий активирован, но обновление пакетов завершилось ошибкой.");
  return false;
}

// The first enabled SMB repository source, in catalog order.
const Json* mirror_source(const Json& sources) {
  // A catalog that is not an array counts as one without a mirror. A pointer that is returned
  // points into `sources` and lives no longer than it.
  if (!sources.is_array()) return nullptr;
  for (const Json& source : sources) {
    const RepositorySourceRecord record(source);
    // The type is trimmed and lowercased before the comparison, so " SMB " matches as well.
    if (record.enabled() && to_lower_ascii(trim(record.type())) == "smb") return &source;
  }
  return nullptr;
}

// Turns an empty parameter into "not given", which the credentials fallback in the mirror step
// tests for.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The preset's folder below the base folder, normalised.
std::string preset_folder(const std::string& base, const RepositoryPresetRecord& preset) {
  const auto uri = build_file_uri(base, preset.relative_path());
  return uri ? uri->substr(std::string("file://").size()) : std::string();
}

// The folder itself is tested first, so a missing one costs one test instead of three. A folder
// that is there can take three tests of up to 3 s each, 9 s in all, unless the deadline cuts them
// short.
bool folder_with_tree(const std::string& folder, double deadline, const RepoCheckEnvironment& env) {
  const double limit = _prep_op_timeout(deadline, env.now(), FOLDER_TEST_CAP);
  if (limit <= 0 || !bounded_isdir(folder, limit)) return false;
  return _path_has_repo_tree(folder, deadline, env);
}

}  // namespace

bool _path_has_repo_tree(const std::string& path, double deadline, const RepoCheckEnvironment& env) {
  // An empty path joined with "dists" would be tested relative to the working directory.
  if (path.empty()) return false;
  for (const char* sub : {"dists", "pool"}) {
    // Worked out again for each subfolder, because the first test may have used up time: with 4 s
    // left and 3 s spent on "dists", "pool" gets about 1 s.
    const double limit = _prep_op_timeout(deadline, env.now(), FOLDER_TEST_CAP);
    if (limit <= 0) return false;
    if (bounded_isdir((fs::path(path) / sub).string(), limit)) return true;
  }
  return false;
}

// True covers the skipped cases too (no budget, no SMB source, no network), so it does not mean
// that lines were added; the message tells which case it was. Exceptions derived from
// std::exception are turned into a false result with their text.
Result try_mount_mirror_and_add_repos(const std::optional<std::string>& current_platform,
                                      std::optional<double> deadline_in, const RepoReadinessEnvironment& env) {
  try {
    const RepoCheckEnvironment& check = env.check;
    const double deadline = deadline_in ? *deadline_in : check.now() + check.prepare_max_seconds;
    if (_prep_remaining(deadline, check.now()) <= MIN_BUDGET_SECONDS) {
      log_info("[REPOS] try_mount_mirror: бюджет подготовки репозиториев исчерпан, пропуск SMB");
      return {true, "Бюджет подготовки репозиториев исчерпан"};
    }
    // A platform given by the caller wins; detection runs only without one. It later narrows the
    // choice of presets.
    const std::optional<std::string> platform = current_platform ? current_platform : platform_of(check);
    const Json* source_json = mirror_source(sources_of(check));
    if (!source_json) return {true, "Нет SMB-источника для зеркала"};
    const RepositorySourceRecord source(*source_json);

    std::string mount_point = trim(source.mount_point());
    if (mount_point.empty()) mount_point = "/mnt/Install";
    // A share that is already mounted needs neither the network query nor the time reserved for
    // mounting, so both are skipped.
    if (!is_mount_point_mounted(mount_point, check.paths.proc_mounts)) {
      const NetworkStatus status = network_status_of(check);
      if (!status.ok) {
        log_info("[REPOS] Сеть недоступна (" + reason_of(status) + ") — монтирование SMB и обход зеркала пропущены");
        return {true, "Сеть недоступна — SMB не монтируем"};
      }
      // Measured after the network query, which may itself have taken part of the budget.
      const double left = _prep_remaining(deadline, check.now());
      if (left < MIN_MOUNT_SECONDS) {
        log_info("[REPOS] Недостаточно времени для монтирования SMB (бюджет подготовки)");
        return {true, "Недостаточно времени для SMB"};
      }
      SmbMountRequest request;
      request.server = source.param("server");
      request.share = source.param("share");
      request.mount_point = mount_point;
      request.path_inside_share = source.param("path");
      request.username = non_empty(source.param("username"));
      request.password = non_empty(source.param("password"));
      request.credentials_file = non_empty(source.param("credentials_file"));
      // The user's own credentials file is a fallback for a source that names neither a file nor a
      // user. A password without a user name does not prevent it.
      if (!request.credentials_file && !request.username) {
        const std::string own = env.smb_credentials_file.empty() ? expand_user_path("~/.smbcredentials")
                                                                 : env.smb_credentials_file;
        // With an error code the test reports a missing or unreadable path as false instead of
        // throwing out of the mirror step.
        std::error_code ec;
        if (fs::is_regular_file(own, ec)) request.credentials_file = own;
      }
      // Rounded down to whole seconds and capped: 7.9 s left gives 7, and 45 s gives 30.
      request.subprocess_timeout = std::clamp(static_cast<int>(std::floor(left)), 2, 30);
      const auto [mounted, message] = mount(env, request);
      if (!mounted) {
        log_info("[REPOS] Попытка примонтировать зеркало: " + message);
        return {false, message};
      }
      log_info("[REPOS] Зеркало примонтировано: " + mount_point);
    }

    // Looked up after the mount, because the lookup is given the mount table, which the mount has
    // changed.
    const std::optional<std::string> base = get_source_base_path(*source_json, check.paths.proc_mounts);
    const double base_limit = _prep_op_timeout(deadline, check.now(), FOLDER_TEST_CAP);
    if (!base || base->empty() || base_limit <= 0) return {true, "Путь зеркала не задан или бюджет времени исчерпан"};
    if (!bounded_isdir(*base, base_limit)) return {true, "Зеркало смонтировано, путь недоступен"};

    // No preset for this source and platform is not a failure: the mirror is reachable, there is
    // just nothing to add.
    const Json presets = get_presets_for_source(source.id(), presets_of(check), platform);
    if (!presets.is_array() || presets.empty()) return {true, "Зеркало доступно"};

    // This pass stops at the first folder with a repository tree. It tells a mirror that holds
    // nothing (a failure) from one where the next pass merely adds no line (a success).
    bool any_available = false;
    for (const Json& preset : presets) {
      if (_prep_op_timeout(deadline, check.now(), FOLDER_TEST_CAP) <= 0) break;
      if (folder_with_tree(preset_folder(*base, RepositoryPresetRecord(preset)), deadline, check)) {
        any_available = true;
        break;
      }
    }
    if (!any_available) return {false, "Ресурс зеркала недоступен или пуст (нет dists/pool)"};

    // The second pass starts again from the first preset and tests each folder itself, since the
    // first one stopped at its first hit.
    const AptSourcesList lists(check.paths);
    int added = 0;
    for (const Json& preset_json : presets) {
      if (_prep_op_timeout(deadline, check.now(), FOLDER_TEST_CAP) <= 0) break;
      const RepositoryPresetRecord preset(preset_json);
      const std::string folder = preset_folder(*base, preset);
      if (!folder_with_tree(folder, deadline, check)) continue;
      RepoEntry entry;
      entry.repo_type = "deb";
      entry.trusted = true;
      // The dereference holds because `folder` was built from the same arguments and passed the
      // tree test, which an empty folder, the sign of a missing URI, does not.
      entry.uri = *build_file_uri(*base, preset.relative_path());
      entry.distribution = preset.distribution();
      entry.components = preset.components();
      entry.enabled = true;
      // Only lines that add_repo accepts are counted, so a zero leads to "available" rather than
      // "connected".
      if (lists.add_repo(entry).first) ++added;
    }
    if (added > 0) {
      log_info("[REPOS] Добавлено зеркальных репозиториев: " + std::to_string(added));
      return {true, "Зеркало подключено"};
    }
    return {true, "Зеркало доступно"};
  } catch (const std::exception& e) {
    log_info(std::string("[REPOS] try_mount_mirror_and_add_repos: ") + e.what());
    return {false, e.what()};
  }
}

namespace {

// The list files as the checker's pass left them, so the offline switch after
// it can tell what it changed itself.
struct AfterPass {
  // Empty until the pass has ended without an active repository and the files have loaded without
  // errors; while it is empty, report_offline_switch does nothing.
  std::optional<AptListRecords> records;
};

// Logs the lines the offline switch changed since the pass (or since the last
// report), each with its reason.
void report_offline_switch(const AptSourcesList& lists, AfterPass& after_pass) {
  if (!after_pass.records) return;
  AptListLoad now = lists.load_all_tagged_apt_repo_entries();
  // Lines of a file that could not be read would look removed, so nothing is reported and the
  // older state is kept for the next call.
  if (!now.ok()) return;
  for (const auto& change : repo_line_changes(*after_pass.records, now.records)) {
    const std::string text = repo_line_change_text(change, "переход на офлайн-репозиторий");
    if (change.kind == RepoLineChange::Kind::enabled || change.kind == RepoLineChange::Kind::added)
      gui_info(text);
    else
      gui_warning(text);
  }
  // Moves the starting point forward. The second call, from ensure_repos_ready_for_install, then
  // logs only later changes and repeats none.
  after_pass.records = std::move(now.records);
}

// Each way out gives the final status text, while `after_pass` is filled on the offline path for
// the caller's last report. Exceptions derived from std::exception end here as a false result.
Result readiness(GuiInstance* gui_terminal, const RunAptUpdate& run_apt_update,
                 std::optional<double> repo_check_timeout, const RepoReadinessEnvironment& env,
                 AfterPass& after_pass) {
  try {
    const RepoCheckEnvironment& check = env.check;
    const double deadline = check.now() + check.prepare_max_seconds;
    // The result is dropped: a mirror that cannot be used still leaves the other repositories and
    // the offline one to try.
    try_mount_mirror_and_add_repos(std::nullopt, deadline, env);

    // With no repository line to check (sources kept only in deb822, say), an
    // offline repository that cannot be made ready is told as that: nothing
    // was found, not that repositories failed. The checker's pass names the
    // deb822 files itself.
    const std::optional<NoRepositoriesFound> none = find_no_repositories(check.paths);
    if (none) gui_warning(none->lines.front());
    // Puts the "nothing found" status before the message when there was no line to check, in the
    // form "status. message"; otherwise the message stands alone.
    auto failed = [&none](const std::string& message) -> Result {
      return {false, none ? none->status + ". " + message : message};
    };

    RepoChecker checker(gui_terminal, check);
    // Counted from a fresh reading of the clock, so time spent on the mirror does not shorten the
    // verification phase.
    const double apt_verify_deadline = check.now() + check.apt_verify_phase_max_seconds;
    const std::optional<bool> pass = checker.process_all_repos(repo_check_timeout, deadline, apt_verify_deadline);
    // No value means the pass itself broke down. That ends readiness without a switch to the
    // offline repository, unlike a pass that found nothing working.
    if (!pass) return {false, "Ошибка проверки репозиториев"};
    if (checker.activated_count > 0) {
      // The offline repository in use was made from another kit than the one
      // lying in its place now: the newer kit is deployed, or the update is
      // refused when the offline repository is all apt has.
      const AptSourcesList lists(check.paths);
      // The kit is compared only when an offline line is enabled; otherwise the kit has no bearing
      // on what apt offers.
      if (!offline_line_enabled(lists) || !offline_kit_changed(env)) return {true, "Репозитории доступны"};
      gui_info("[REPOS] Архив офлайн-обновления отличается от развёрнутого — обновляю офлайн-репозиторий...");
      const Result redeployed = offline_ready(env);
      if (!redeployed.first) {
        const std::string message =
            trim(redeployed.second).empty() ? "Не удалось подготовить офлайн-репозиторий" : trim(redeployed.second);
        // With another repository active a failed redeployment is only a warning, and the
        // installation may go on.
        if (lists.is_only_offline_repo_active()) {
          gui_error("[ERROR] Итог: новый offline-архив не развёрнут, офлайн-репозиторий содержит пакеты прежнего архива.");
          return failed(message);
        }
        gui_warning("[REPOS] Новый offline-архив не развёрнут: " + message);
        return {true, "Репозитории доступны"};
      }
      if (!apt_update_after_switch(run_apt_update)) return {false, "Ошибка apt-get update после переключения на офлайн"};
      return {true, "Репозитории доступны"};
    }
    // Taken before offline_ready, so that whatever the deployment changes in the files is reported
    // as part of the switch.
    if (AptListLoad load = AptSourcesList(check.paths).load_all_tagged_apt_repo_entries(); load.ok())
      after_pass.records = std::move(load.records);

    Result ready = offline_ready(env);
    if (!ready.first) {
      const std::string message = trim(ready.second);
      // A missing kit is recognised by the wording of the message, and only that case leads to a
      // download. Rewording these phrases where they are produced would turn a missing kit into a
      // final failure.
      const bool kit_missing =
          message.starts_with("Архив не найден") || message.find("Ожидаемый путь:") != std::string::npos;
      if (!kit_missing) return failed(message.empty() ? "Не удалось подготовить офлайн-репозиторий" : message);

      const std::string archive_id = get_offline_system_update_archive_id();
      gui_info("[REPOS] Локальный офлайн-архив отсутствует, пробую автозагрузку " + archive_id + "...");
      try {
        const NetworkStatus status = network_status_of(check);
        if (!status.ok)
          return failed("Локальный офлайн-архив отсутствует, сеть недоступна (" + reason_of(status) +
                        ") — автозагрузка невозможна");
        const std::vector<ArchiveResult> results = download_kit(env, archive_id);
        // The emptiness test must come first, as front() on an empty vector is undefined.
        if (results.empty() || !results.front().success) {
          gui_error(GIVE_UP_MISSING_KIT);
          return failed("Архив не найден локально и не скачан из источников: " +
                        (results.empty() ? std::string("неизвестная ошибка загрузки")
                                         : results.front().path_or_message));
        }
        gui_info("[REPOS] " + archive_id + " загружен, повторяю активацию офлайн-репозитория...");
        // Activation is repeated once, and the result replaces the first one, so the check below
        // judges this attempt.
        ready = offline_ready(env);
      } catch (const std::exception& e) {
        gui_error(GIVE_UP_MISSING_KIT);
        return failed(std::string("Ошибка автозагрузки offline_system_update: ") + e.what());
      }
      if (!ready.first) {
        gui_error(GIVE_UP_MISSING_KIT);
        const std::string again = trim(ready.second);
        return failed(again.empty() ? "Не удалось подготовить офлайн-репозиторий" : again);
      }
    }

    if (!disable_others(env).first) {
      gui_error("[ERROR] Итог: offline-архив получен, но активация локального репозитория не выполнена.");
      return {false, "Не удалось отключить остальные репозитории"};
    }
    // Comes before the refresh, so the log shows the changed lines ahead of anything a failing
    // refresh adds.
    report_offline_switch(AptSourcesList(check.paths), after_pass);
    if (!apt_update_after_switch(run_apt_update)) return {false, "Ошибка apt-get update после переключения на офлайн"};
    return {true, "Офлайн-репозиторий подключён"};
  } catch (const std::exception& e) {
    log_info(std::string("[REPOS] ensure_repos_ready_for_install: ") + e.what());
    return {false, e.what()};
  }
}

// The repositories tab shows the list files as they are now.
void reload_repositories_tab(GuiInstance* gui_terminal) {
  // A null window gives a null tab here, so callers without a window need no test of their own.
  auto* tab = dynamic_cast<RepositoriesTabHost*>(gui_terminal);
  if (!tab || !tab->has_repos_tree()) return;
  // The call is handed to the Tk thread, so it catches its own exceptions: the caller's try block
  // does not cover another thread.
  tab->post_to_tk([tab] {
    try {
      tab->load_repositories();
    } catch (const std::exception& e) {
      log_warning(std::string("[REPOS] Не удалось обновить вкладку репозиториев: ") + e.what());
    }
  });
}

}  // namespace

Result ensure_repos_ready_for_install(GuiInstance* gui_terminal, const RunAptUpdate& run_apt_update,
                                      std::optional<double> repo_check_timeout, const RepoReadinessEnvironment& env) {
  const AptSourcesList lists(env.check.paths);
  std::vector<std::pair<std::string, std::string>> before;
  try {
    // If this read fails, `before` stays empty, and list contents read later count as a change,
    // which reloads the tab.
    before = lists.list_file_contents();
  } catch (const std::exception& e) {
    log_warning(std::string("[REPOS] ensure_repos_ready_for_install: ") + e.what());
  }
  AfterPass after_pass;
  const Result result = readiness(gui_terminal, run_apt_update, repo_check_timeout, env, after_pass);
  try {
    // The checker's pass has logged its own changes; the switch to the offline
    // repository after it tells its own, also when it stopped half way.
    report_offline_switch(lists, after_pass);
    // Comparing contents catches edits by the mirror step, the pass and the switch alike, without
    // a flag from each of them.
    if (lists.list_file_contents() != before) reload_repositories_tab(gui_terminal);
  } catch (const std::exception& e) {
    log_warning(std::string("[REPOS] ensure_repos_ready_for_install: ") + e.what());
  }
  return result;
}

int get_apt_package_count(double timeout) {
  try {
    ChildStart start;
    start.argv = {"apt", "list"};
    start.err = ChildOutput::discarded;
    ChildLimits limits;
    // Converted to whole milliseconds, with negative values taken as zero: 1.5 becomes 1500 ms and
    // -1 becomes 0.
    limits.timeout = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000));
    // Package lines read "name/suite version arch ..."; the listing header has no "/".
    int count = 0;
    const ChildRun run =
        ChildProcess::run_streamed(start, limits, [&count](const std::string& line) {
          // "bash/stable 5.2 amd64" is counted, "Listing..." is not.
          if (line.find('/') != std::string::npos) ++count;
        });
    // A run that was cut off or failed may have counted some lines already; that partial number is
    // discarded.
    if (!run.exited() || run.exit_code != 0) return 0;
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

Result check_availability_quick() {
  try {
    ChildStart start;
    start.argv = {"apt-get", "update"};
    start.extra_env = {"TMPDIR=/var/tmp"};
    ChildLimits limits;
    limits.timeout = std::chrono::seconds(QUICK_CHECK_SECONDS);
    const ChildRun run = ChildProcess::run(start, limits);
    // Covers a run that did not end by itself, such as one stopped at the time limit, as well as
    // one that did not start.
    if (!run.exited()) return {false, "Ошибка проверки: " + (run.error.empty() ? std::string("не запущен") : run.error)};
    // apt-get update exits 0 when a list could not be fetched, and only says so.
    if (run.exit_code == 0 && !apt_update_output_reports_failure(run.out + run.err))
      return {true, "Все репозитории доступны"};
    // Reached on a nonzero exit and also on exit 0 when the output reports a list that was not
    // fetched.
    return {false, "Есть недоступные репозитории"};
  } catch (const std::exception& e) {
    return {false, std::string("Ошибка проверки: ") + e.what()};
  }
}

}  // namespace qvt
