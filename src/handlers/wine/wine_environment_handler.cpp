/*
 * Creates, removes and packs Wine prefixes for catalog components. An install stops running Wine,
 * prepares the caches, runs wineboot when the prefix has no system.reg, waits for the wineserver,
 * and lets the status check decide the result. Run by root for another account, wineboot goes
 * through su, so the prefix is handed to that account first; otherwise it starts directly with
 * extra environment variables. The member wineprefix is set at the start of the install steps and
 * wineboot_bin_dir_ just before wineboot starts, because the steps that stop Wine read them.
 * Removal and packing work on the path in the record instead, and both stop the component's
 * processes before touching files.
 */
#include "handlers/wine/wine_environment_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "handlers/operator_question.h"
#include "handlers/wine/prefix_image.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One text for two places: the log line of environment_record_prefix and the exception
// install_steps throws for the same missing field.
std::string no_prefix_message(const std::string& id) {
  return "Компонент " + id +
         " не имеет 'wineprefix_path' в конфигурации! Это обязательное поле для wine_environment компонентов.";
}

// The record's prefix with "~" expanded; nothing, after the error line, when it names none.
std::optional<std::string> environment_record_prefix(const std::string& id, const Json& config) {
  // An empty path must not get further: the callers create, pack or remove whatever folder is
  // returned here.
  const std::string path = ComponentRecord(config).wineprefix_path();
  if (path.empty()) {
    log_error(no_prefix_message(id));
    return std::nullopt;
  }
  return expand_user_path(path);
}

// The cast cuts fractions of a second, so 1500 ms is formatted as 1 second and the default base
// limit of 3 minutes as 180 seconds.
std::string duration_text(std::chrono::milliseconds d) {
  return format_duration(static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()), "ru");
}

// The owner of every entry of the tree, no link followed; entries that refuse are skipped.
void chown_tree(const std::string& root, uid_t uid, gid_t gid) {
  ::lchown(root.c_str(), uid, gid);
  // Skipping covers folders that deny access; another iteration error lands in ec and ends the
  // walk quietly, leaving the entries not yet reached with their old owner.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) ::lchown(it->path().c_str(), uid, gid);
}

// The root user with SUDO_USER naming another account: the prefix is made for that account.
std::optional<AccountInfo> prefix_owner() {
  // Only root can give files to another account or use su without a password, so for other users
  // there is no owner to hand over to and init_prefix starts wineboot directly.
  if (::geteuid() != 0) return std::nullopt;
  return get_real_user_account();
}

// The status is that of the path itself, so a link to a folder gives false, and so does a path
// that is missing or cannot be read.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

}  // namespace

// The folder is opened once and then checked and changed through the descriptor, so the ownership
// test and the mode change concern the same folder even if the path is replaced in between.
void restrict_wine_server_dir(uid_t uid, const std::string& tmp_dir) {
  const std::string path = tmp_dir + "/.wine-" + std::to_string(uid);
  // O_NOFOLLOW refuses a link and O_DIRECTORY refuses anything but a folder. A folder that does
  // not exist yet also ends here, with nothing to restrict.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // A folder of another owner keeps its mode. For uid 1000 the path is /tmp/.wine-1000, and the
  // mode changes only when the folder belongs to 1000.
  if (::fstat(fd, &st) == 0 && st.st_uid == uid) ::fchmod(fd, 0700);
  ::close(fd);
}

// True means something was there and is now gone; a missing path and a failed removal both give
// false, so the caller logs a removal only when one took place.
bool remove_wine_server_dir(uid_t uid, const std::string& tmp_dir) {
  const fs::path path = tmp_dir + "/.wine-" + std::to_string(uid);
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // The status is read without following a link, so a dangling link still counts as existing and
  // goes on to be removed.
  if (ec || !fs::exists(status)) return false;
  // remove_all takes a link away as a link and follows none below.
  fs::remove_all(path, ec);
  return !ec;
}

WineEnvironmentHandler::WineEnvironmentHandler(HandlerOptions options, WineEnvironmentTimings timings)
    : ComponentHandler(std::move(options)), timings_(std::move(timings)) {}

// The fixed waits of the handler go through here, so a replaced sleep in the timings shortens them
// all at once.
void WineEnvironmentHandler::pause(std::chrono::milliseconds d) const {
  if (timings_.sleep)
    timings_.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// The answer depends on the id alone; the config passed in is not consulted.
bool WineEnvironmentHandler::check_status(const std::string& component_id, const Json&) {
  return check_component_status(component_id);
}

// Builds the script for su, where the environment is set by the script itself instead of by
// extra_env. The variables match those of the direct start in init_prefix, so a change to one set
// belongs in the other too.
std::string WineEnvironmentHandler::wineboot_command_text(const std::string& prefix, const std::string& bin_dir,
                                                          const std::string& wineboot) {
  // Each line but the last ends in "&&", so a failed step stops the script before wineboot, and
  // the exit code of a full run is wineboot's own. The umask comes first so that files made by
  // wineboot are open to their owner only. "$PATH" stays outside shell_quote because the user's
  // shell has to expand it; bin_dir stands before it, so its programs are found first.
  const std::vector<std::string> lines = {
      "umask 0077 &&",
      "export WINEPREFIX=" + shell_quote(prefix) + " &&",
      "export WINEDEBUG=" + shell_quote("-all") + " &&",
      "export WINE_MONO_INSTALL=" + shell_quote("disabled") + " &&",
      "export WINE_GECKO_INSTALL=" + shell_quote("disabled") + " &&",
      "export WINEDLLOVERRIDES=" + shell_quote("mscoree,mshtml=") + " &&",
      "export PATH=" + shell_quote(bin_dir) + ":\"$PATH\" &&",
      shell_quote(wineboot) + " --init",
  };
  return join(lines, "\n");
}

// One start of wineboot with one limit. The caller tells a time-out, a cancel and an ordinary exit
// apart by the end field of the result.
ChildRun WineEnvironmentHandler::run_wineboot_once(const std::vector<std::string>& argv,
                                                   const std::optional<std::vector<std::string>>& env,
                                                   std::chrono::milliseconds limit) {
  ChildStart start;
  start.argv = argv;
  // No env is given on the su route, where the command text exports the variables.
  if (env) start.extra_env = *env;
  // A session of its own lets the limit or a cancel end wineboot together with the children that
  // stay in its group.
  start.group = ChildGroup::new_session;
  ChildLimits limits;
  limits.timeout = limit;
  // The same clock as in the timings, so a test can let the limit run out without waiting.
  limits.now = timings_.now;
  // Cancel and Ctrl+C end wineboot with its group, as a time-out does.
  limits.cancelled = [] { return get_cancel_operation(); };
  ChildRun run = ChildProcess::run(start, limits);
  // An ordinary exit leaves the wineserver running on purpose, since wait_for_wineserver still
  // needs it to finish its writing. The server is looked up in wineboot_bin_dir_, which
  // init_prefix sets before the first run.
  if (run.end == ChildRun::End::timed_out || run.end == ChildRun::End::cancelled) {
    // The child's groups are ended; the wineserver it started has left them.
    _terminate_wineserver(wineboot_bin_dir_.empty() ? "" : wineboot_bin_dir_, wineprefix);
  }
  return run;
}

// Runs wineboot at most twice. The second run depends on the operator's answer, and a second
// time-out throws without asking again.
ChildRun WineEnvironmentHandler::_run_wineboot_with_timeout(const std::vector<std::string>& argv,
                                                            const std::optional<std::vector<std::string>>& env,
                                                            const std::optional<std::string>& real_user,
                                                            const std::string& component_name) {
  (void)real_user;  // the argv already carries su for the real user
  const auto base = timings_.wineboot_base;
  const auto extended = timings_.wineboot_extended;
  ChildRun first = run_wineboot_once(argv, env, base);
  // Only a time-out leads to the question. A cancel, a failed start or a nonzero exit code goes
  // back unchanged for init_prefix to report.
  if (first.end != ChildRun::End::timed_out) return first;

  log_warning("Инициализация " + component_name + " занимает больше " + duration_text(base));
  log_warning("Инициализация Wine-окружения занимает больше обычного времени...");
  const std::string timeout_text = "Таймаут инициализации Wine (" + duration_text(base) + ")";

  OperatorQuestions* questions = operator_questions();
  // Without a way to ask, nobody can choose to wait longer, so the time-out is final.
  if (!questions) {
    log_warning("Графическая библиотека недоступна: диалог выбора действия показать невозможно");
    throw WinebootTimeout(timeout_text);
  }
  const std::string text = "Инициализация Wine-окружения для " + component_name + "\n" + "занимает более " +
                           duration_text(base) + ".\n\nВозможные причины:\n  • Медленный диск\n" +
                           "  • Первая инициализация Wine\n  • Конфликт процессов Wine\n\nВыберите действие:\n\n" +
                           "  ДА - подождать ещё " + duration_text(extended) + "\n  НЕТ - прервать установку\n" +
                           "  ОТМЕНА - принудительно завершить\n              процессы Wine и повторить";
  QuestionAnswer answer;
  try {
    answer = questions->ask_yes_no_cancel("Долгая инициализация Wine", text);
  } catch (const std::exception& e) {
    // No answer is assumed when the dialog fails: the exception goes on to the caller and no
    // second run starts.
    log_error(std::string("Ошибка при показе диалога: ") + e.what());
    throw;
  }

  ChildRun second;
  // Kept apart from the answer so that the last message names the limit that really ran out: 5
  // minutes after "yes", 3 minutes after "cancel" with the default timings.
  std::chrono::milliseconds second_limit = base;
  switch (answer) {
    // The first run has already been ended by its limit, so "wait longer" means a fresh start of
    // wineboot with the extended limit, not a continuation of the old one.
    case QuestionAnswer::yes:
      log_info("Продление ожидания инициализации (ещё " + duration_text(extended) + ")...");
      second_limit = extended;
      second = run_wineboot_once(argv, env, extended);
      break;
    // Here the dialog's cancel button means "end Wine by force and retry"; it does not cancel the
    // operation, which has its own flag.
    case QuestionAnswer::cancel:
      log_warning("Пользователь выбрал принудительное завершение процессов Wine");
      log_warning("Принудительное завершение процессов Wine...");
      _force_terminate_wine_processes();
      // Gives the processes ended by force time to disappear before wineboot uses the same prefix
      // again.
      pause(3s);
      second = run_wineboot_once(argv, env, base);
      break;
    // An answer outside the three known ones is treated like "no", so nothing is started that the
    // operator did not choose.
    case QuestionAnswer::no:
    default:
      log_warning("Пользователь выбрал прерывание установки");
      throw WinebootTimeout(timeout_text);
  }
  // A second run that was cancelled or failed in another way is returned, not thrown.
  if (second.end == ChildRun::End::timed_out)
    throw WinebootTimeout("Таймаут инициализации Wine (" + duration_text(second_limit) + ")");
  return second;
}

// Goes from gentle to forceful: first both wineservers are asked to end, then the processes are
// waited for, and only those still there after that are ended by force. With no Wine process
// running it returns at once and costs no wait.
void WineEnvironmentHandler::stop_running_wine() {
  auto running = _check_wine_processes_running();
  if (running.empty()) return;
  log_warning("Обнаружены запущенные Wine-процессы (" + std::to_string(running.size()) + "), выполняем очистку...");
  // The two attempts have separate try blocks, so a failure with the system Wine does not keep the
  // other one from being tried. Failures are dropped because the wait below shows whether anything
  // is left.
  try {
    _terminate_wineserver("system", wineprefix);
  } catch (...) {
  }
  try {
    _terminate_wineserver("kelmora", wineprefix);
  } catch (...) {
  }
  if (!_wait_for_all_processes_terminated(30, 1)) {
    log_warning("Процессы не завершились вовремя, принудительное завершение");
    log_warning("Принудительное завершение зависших Wine-процессов...");
    _force_terminate_wine_processes();
    pause(3s);
  }
}

// Makes the two cache folders and, for a Wine that is not the system's, fills the Wine cache with
// the gecko files. Problems with the gecko folder or with copying a file are logged and do not
// stop the install.
void WineEnvironmentHandler::prepare_caches(const Json& config, const std::string& wine_source) {
  const ComponentRecord record(config);
  const std::string wine_cache = (fs::path(home()) / ".cache" / "wine").string();
  const std::string tricks_cache = (fs::path(home()) / ".cache" / "winetricks").string();
  for (const auto& dir : {wine_cache, tricks_cache}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fix_permissions(dir, false);
  }
  // The parent .cache may have been created just above by root, so it is handed over as well.
  fix_permissions((fs::path(home()) / ".cache").string(), false);
  log_info("Созданы директории кэша: " + wine_cache + ", " + tricks_cache);

  // The system Wine gets no copied gecko files, and without a Kelmora folder there is nowhere to
  // copy them from.
  if (wine_source == "system" || kelmora_dir().empty()) return;
  const fs::path gecko = fs::path(kelmora_dir()) / record.wine_gecko_dir();
  if (!is_real_dir(gecko)) {
    log_warning("Директория wine-gecko не найдена: " + gecko.string());
    return;
  }
  log_info("Копирование wine-gecko компонентов...");
  const auto owner = get_handover_owner();
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(gecko, ec)) {
    std::error_code e;
    // The status is read without following links, so links are passed over too.
    if (!fs::is_regular_file(entry.symlink_status(e))) continue;  // files only, no sub-folders
    const std::string name = entry.path().filename().string();
    try {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      // A file that could not be opened shows up here, with failbit set on in. An empty file sets
      // failbit on content instead, so it passes and is copied as an empty file.
      if (!in && !in.eof()) throw std::runtime_error(std::strerror(errno));
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      AtomicWriteOptions options;
      // The mask drops the file type and keeps the permission bits: a regular file with st_mode
      // 0100644 is written with 0644.
      options.mode = st.st_mode & 07777;
      // Keeps the access and modification times of the source instead of the time of copying.
      options.times = std::array<struct timespec, 2>{st.st_atim, st.st_mtim};
      // A new owner can be set by root only; other users' files already belong to them.
      if (owner && ::geteuid() == 0) {
        options.owner_uid = owner->uid;
        options.owner_gid = owner->gid;
      }
      std::string error;
      // The throw stays within this one file: the catch below logs it and the loop goes on with
      // the next entry.
      if (!write_file_atomic(fs::path(wine_cache) / name, content.str(), options, &error))
        throw std::runtime_error(error);
      log_info("  Скопирован: " + name);
    } catch (const std::exception& ex) {
      log_error("Ошибка копирования " + name + ": " + ex.what());
    }
  }
  log_info("wine-gecko компоненты скопированы");
}

// Finds wineboot, gives the prefix to the account that will use it, runs wineboot and waits for
// the registry. Besides returning false it can throw, for example when the folder cannot be made
// or on WinebootTimeout.
bool WineEnvironmentHandler::init_prefix(const std::string& component_id, const Json& config,
                                         const std::string& wine_source) {
  const ComponentRecord record(config);
  log_info("Инициализация WINEPREFIX: " + wineprefix);
  std::string program;
  std::string bin_dir;
  if (wine_source == "system") {
    program = "/usr/bin/wineboot";
    bin_dir = "/usr/bin";
    // The usual path is tried first, and "which" is asked only when nothing is there.
    if (::access(program.c_str(), F_OK) != 0) {
      auto which = ChildProcess::run({"which", "wineboot"}, 5s);
      // The output ends in a newline that would spoil the path, hence the trim. An answer of
      // /usr/local/bin/wineboot gives /usr/local/bin as bin_dir, where wineserver is looked for
      // later.
      const std::string found = which.exited() && which.exit_code == 0 ? trim(which.out) : "";
      if (found.empty()) {
        log_error("wineboot не найден в системе");
        return false;
      }
      program = found;
      bin_dir = fs::path(found).parent_path().string();
    }
  } else {
    bin_dir = get_wine_bin_path(wine_source, component_id, &config, wineprefix);
    program = (fs::path(bin_dir) / "wineboot").string();
  }
  // Covers both branches, since a bin folder computed from the source may hold no wineboot.
  if (::access(program.c_str(), F_OK) != 0) {
    log_error("wineboot не найден: " + program);
    return false;
  }

  // This overload throws on failure, which ends the install with the file system's own message.
  fs::create_directories(wineprefix);
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> user_name;
  // The order matters: root makes the folder, its whole tree is given to the account, and only
  // then does wineboot run as that account. Without the change of owner it could not write into a
  // folder made by root.
  if (auto owner = prefix_owner()) {
    chown_tree(wineprefix, owner->uid, owner->gid);
    log_info("Установлен владелец WINEPREFIX на пользователя: " + owner->name);
    // Done before wineboot starts, so a server folder left from an earlier run is already private
    // to the account when its wineserver uses it.
    restrict_wine_server_dir(owner->uid);
    argv = su_command(owner->name, wineboot_command_text(wineprefix, bin_dir, program));
    user_name = owner->name;
  } else {
    // PATH may be unset, and a null pointer must not reach the string, so it becomes empty text.
    // With bin_dir /opt/w/bin and PATH /usr/bin the child gets /opt/w/bin:/usr/bin.
    const char* path = std::getenv("PATH");
    argv = {program, "--init"};
    env = std::vector<std::string>{"WINEPREFIX=" + wineprefix,
                                   "WINEDEBUG=-all",
                                   "PATH=" + bin_dir + ":" + (path ? path : ""),
                                   "WINE_MONO_INSTALL=disabled",
                                   "WINE_GECKO_INSTALL=disabled",
                                   "WINEDLLOVERRIDES=mscoree,mshtml="};
  }
  // Has to be set before the run: run_wineboot_once reads it when a limit or a cancel ends
  // wineboot.
  wineboot_bin_dir_ = bin_dir;
  ChildRun run = _run_wineboot_with_timeout(argv, env, user_name, record.name("Wine"));
  // Tested before the general failure, because a cancelled run has not exited either and would be
  // logged as an error.
  if (run.end == ChildRun::End::cancelled) {
    log_warning("Инициализация WINEPREFIX прервана пользователем");
    return false;
  }
  if (!run.exited() || run.exit_code != 0) {
    // A process that exited explains itself on stderr; one that never started or was ended has
    // only the runner's own error text.
    const std::string err = trim(run.exited() ? run.err : run.error);
    log_error("Ошибка инициализации WINEPREFIX (код возврата: " + std::to_string(run.exit_code) + ")");
    if (!err.empty()) log_error("stderr: " + err);
    if (!trim(run.out).empty()) log_error("stdout: " + trim(run.out));
    log_info("Инициализация WINEPREFIX: " + err);
    return false;
  }
  log_info("WINEPREFIX успешно инициализирован");
  // Passes the same account wineboot ran as, because a wineserver belongs to one user and one
  // prefix. The wait comes before the return so that the status check in install_steps sees a
  // written registry.
  wait_for_wineserver(bin_dir, user_name);
  return true;
}

void WineEnvironmentHandler::wait_for_wineserver(const std::string& bin_dir, const std::optional<std::string>& user) {
  // wineboot returns before its wineserver has written system.reg; the
  // prefix is complete once that server has ended.
  const std::string server = (fs::path(bin_dir) / "wineserver").string();
  // Without an executable wineserver in the bin folder there is nothing to wait with, and the
  // install goes on.
  if (::access(server.c_str(), X_OK) != 0) return;
  ChildStart start;
  start.group = ChildGroup::new_session;
  // Follows the two routes of init_prefix: under su the prefix is exported in the command text,
  // otherwise it is passed as an extra variable. Without WINEPREFIX the wait would concern the
  // default prefix.
  if (user) {
    start.argv = su_command(*user, "export WINEPREFIX=" + shell_quote(wineprefix) + " && " + shell_quote(server) + " -w");
  } else {
    start.argv = {server, "-w"};
    start.extra_env = {"WINEPREFIX=" + wineprefix};
  }
  ChildLimits limits;
  limits.timeout = timings_.wineserver_wait;
  limits.now = timings_.now;
  limits.cancelled = [] { return get_cancel_operation(); };
  auto run = ChildProcess::run(start, limits);
  // A limit that runs out or a cancel gives only a warning; the status check afterwards has the
  // last word.
  if (!run.exited()) log_warning("Wine-сервер не завершил запись реестра: " + run.error);
}

// The body of install, run inside the frame. True means installed, nothing means an error that has
// already been logged, and an exception goes to install's failure handler.
std::optional<bool> WineEnvironmentHandler::install_steps(const std::string& component_id, const Json& config) {
  const auto prefix = environment_record_prefix(component_id, config);
  if (!prefix) {
    _update_status(component_id, ComponentTag::error);
    throw std::runtime_error(no_prefix_message(component_id));
  }
  // Set before anything else runs, since stop_running_wine, init_prefix and wait_for_wineserver
  // all take the prefix from this member.
  wineprefix = *prefix;
  const std::string wine_source = ComponentRecord(config).wine_source();
  stop_running_wine();
  prepare_caches(config, wine_source);
  // The registry file marks a finished prefix. A folder without it, such as one left by an
  // interrupted run, goes through wineboot again.
  if (fs::exists(fs::path(wineprefix) / "system.reg")) {
    log_info("WINEPREFIX уже существует, пропускаем инициализацию");
  } else if (!init_prefix(component_id, config, wine_source)) {
    return std::nullopt;
  }
  // A good exit of wineboot is not enough; the component counts as installed only when the status
  // check agrees.
  if (check_status(component_id, config)) {
    _update_status(component_id, ComponentTag::ok);
    return true;
  }
  log_error("WINEPREFIX инициализирован, но проверка статуса не подтвердила установку");
  return std::nullopt;
}

bool WineEnvironmentHandler::install(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  try {
    // An installed component returns here before its status changes or any Wine process is
    // stopped.
    if (check_status(component_id, config)) return true;
  } catch (const std::exception&) {
    // A prefix the installed test cannot find is reported below.
  }
  _update_status(component_id, ComponentTag::installing);
  log_info("Инициализация Wine окружения: " + record.name(component_id));
  // Writes the exception's text twice, each time after a different heading.
  auto failure = [](const std::exception& e) {
    log_error(std::string("Исключение при установке: ") + e.what());
    log_error(std::string("Инициализация Wine окружения: ") + e.what());
  };
  return run_in_frame("WineEnvironmentHandler", "install", component_id, failure,
                      [&] { return install_steps(component_id, config); });
}

bool WineEnvironmentHandler::uninstall(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  const std::string name = record.name(component_id);
  log_info("Очистка Wine окружения: " + name);
  _update_status(component_id, ComponentTag::removing);
  // A short wait between setting the "removing" status and the start of the removal steps.
  pause(100ms);
  return run_in_frame("WineEnvironmentHandler", "uninstall", component_id, "Очистка Wine окружения",
                      [&] { return uninstall_steps(component_id, config, name); });
}

// Removes the prefix, both user caches and the server folder in /tmp, then lets the status check
// judge. Nothing is returned when the record names no prefix or the component still counts as
// installed.
std::optional<bool> WineEnvironmentHandler::uninstall_steps(const std::string& component_id, const Json& config,
                                                            const std::string& name) {
  const auto named = environment_record_prefix(component_id, config);
  if (!named) return std::nullopt;
  const std::string& prefix = *named;
  // Nothing to remove counts as success, so a repeated uninstall ends well; the caches are left
  // alone in this case.
  if (!is_real_dir(prefix)) {
    log_info("WINEPREFIX не найден (папка уже удалена или не была создана)");
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  log_info("[WINE_ENV] ========== УДАЛЕНИЕ WINEPREFIX ==========");
  log_info("[WINE_ENV] Компонент: " + component_id + " (" + name + ")");
  log_info("[WINE_ENV] Путь к префиксу: " + prefix);
  std::optional<uid_t> owner_uid;
  struct stat st {};
  // The owner has to be read before the prefix is deleted, because the name of the server folder
  // in /tmp is built from that uid further down.
  if (::lstat(prefix.c_str(), &st) == 0) owner_uid = st.st_uid;

  auto names = _collect_all_processes_for_stop(component_id);
  std::vector<std::string> sorted(names.begin(), names.end());
  log_info("[WINE_ENV] Собранные процессы для остановки: " + (sorted.empty() ? std::string("нет") : join(sorted, ", ")));
  // Processes are stopped before deletion, as a running Wine could write files back into the
  // folder being removed.
  if (!sorted.empty()) {
    log_info("Остановка всех процессов (родитель): " + join(sorted, ", "));
    _stop_processes(sorted, 30);
  }

  log_info("[WINE_ENV] Проверка безопасности удаления директории: " + prefix);
  std::error_code ec;
  // A refused path is not deleted, but the steps go on to the caches, and the status check at the
  // end then decides the result.
  if (!_is_safe_to_remove_dir(prefix)) {
    log_error("[WINE_ENV] ОШИБКА: Попытка удалить запрещенную директорию " + prefix + " заблокирована!");
  } else {
    log_info("[WINE_ENV] Удаление WINEPREFIX: " + prefix);
    fs::remove_all(prefix, ec);
    // A prefix removed only in part ends the steps here, so the caches stay untouched.
    if (ec) throw std::runtime_error(ec.message());
    log_info("[WINE_ENV] WINEPREFIX успешно удалён: " + prefix);
  }

  const std::string wine_cache = (fs::path(home()) / ".cache" / "wine").string();
  const std::string tricks_cache = (fs::path(home()) / ".cache" / "winetricks").string();
  // Pairs each folder with its line before and its line after the removal, so that one loop serves
  // both caches.
  const std::pair<std::string, std::pair<std::string, std::string>> caches[] = {
      {wine_cache, {"Удаление кэша Wine: ", "Кэш Wine удален"}},
      {tricks_cache, {"Удаление кэша winetricks: ", "Кэш winetricks удален"}}};
  for (const auto& [dir, lines] : caches) {
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    // The same guard as for the prefix, applied to each cache; a refused one is skipped and the
    // other is still handled.
    if (!_is_safe_to_remove_dir(dir)) {
      log_error(" Попытка удалить запрещенную директорию " + dir + " заблокирована!");
      continue;
    }
    log_info(lines.first + dir);
    fs::remove_all(dir, ec);
    log_info(lines.second);
  }

  if (owner_uid) {
    const std::string tmp = "/tmp/.wine-" + std::to_string(*owner_uid);
    if (remove_wine_server_dir(*owner_uid)) log_info("[WINE_ENV] Удалена служебная папка Wine в /tmp: " + tmp);
  }
  ::sync();
  // The test is the reverse of the one in install: success means the check no longer finds the
  // component.
  if (!check_status(component_id, config)) {
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  log_error("WINEPREFIX не удален (проверка статуса не подтвердила удаление)");
  return std::nullopt;
}

namespace {

// Compares the end of the name, with case. For "setup.log" it compares from position 5 and
// matches; "setup.LOG" does not, and names shorter than the suffix are ruled out first.
bool has_temp_suffix(const std::string& name) {
  for (const char* suffix : {".tmp", ".log", ".bak"})
    if (name.size() >= std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
      return true;
  return false;
}

// What the image leaves out, as "./<path>" members: .tmp, .log and .bak files
// and the recycle bins. The live prefix keeps them: they are the operator's.
// No link is followed (z: is the whole file system).
std::vector<std::string> temp_members(const std::string& prefix) {
  std::vector<std::string> members;
  // A prefix written with a slash at the end, such as /home/u/.wine/, has an empty file name after
  // normalising. Its parent_path is /home/u/.wine, which the relative paths below are measured
  // from.
  fs::path base = fs::path(prefix).lexically_normal();
  if (base.filename().empty()) base = base.parent_path();
  // With the base /home/u/.wine the file /home/u/.wine/drive_c/a.log becomes ./drive_c/a.log.
  auto member = [&](const fs::path& path) { return "./" + path.lexically_normal().lexically_relative(base).generic_string(); };
  std::error_code ec;
  fs::recursive_directory_iterator it(prefix, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // A link named like a temporary file is not a regular file and therefore stays in the image.
    if (fs::is_regular_file(it->symlink_status(e)) && has_temp_suffix(it->path().filename().string()))
      members.push_back(member(it->path()));
  }
  const fs::path drive_c = fs::path(prefix) / "drive_c";
  if (!is_real_dir(drive_c)) return members;
  // Candidates only: the loop at the end lists those that exist as real folders, so naming a bin
  // that is absent does no harm.
  std::vector<fs::path> bins = {drive_c / "$RECYCLE.BIN", drive_c / "Recycled", drive_c / "Recycle Bin"};
  if (is_real_dir(drive_c / "users"))
    for (const auto& user : fs::directory_iterator(drive_c / "users", ec)) {
      bins.push_back(user.path() / "AppData/Local/Microsoft/Windows/Recycle");
      bins.push_back(user.path() / "$RECYCLE.BIN");
    }
  // A bin is listed as one folder member, while a .log file inside it may also be listed by the
  // walk above.
  for (const auto& bin : bins)
    if (is_real_dir(bin)) members.push_back(member(bin));
  return members;
}

}  // namespace

// Checks the prefix, stops its Wine, works out what to leave out and where to write, and hands the
// packing to _create_archive_system_tar_max_compression, whose result it returns.
std::optional<std::string> WineEnvironmentHandler::create_wineprefix_template(const std::string& component_id,
                                                                              const Json& config,
                                                                              const std::string& archive_name,
                                                                              const std::string& output_dir,
                                                                              bool clean_temp, bool) {
  const ComponentRecord record(config);
  // The cancel flag is the request's: it was cleared where the operation began.
  log_info("Создание образа Wine-префикса: " + record.name(component_id));
  const auto named = environment_record_prefix(component_id, config);
  if (!named) return std::nullopt;
  const std::string& prefix = *named;
  if (!is_real_dir(prefix)) {
    log_error("WINEPREFIX не найден: " + prefix);
    return std::nullopt;
  }
  // The same mark of a finished prefix that install_steps uses, so a half-made prefix is never
  // packed.
  if (!fs::exists(fs::path(prefix) / "system.reg")) {
    log_error("WINEPREFIX не инициализирован (нет system.reg): " + prefix);
    return std::nullopt;
  }

  log_info("Остановка всех Wine-процессов...");
  report_image_progress("Остановка Wine-процессов...", 0);
  auto names = _collect_all_processes_for_stop(component_id);
  if (!names.empty()) {
    std::vector<std::string> sorted(names.begin(), names.end());
    log_info("Остановка процессов: " + join(sorted, ", "));
    _stop_processes(sorted, 30);
  }
  // The wineserver of the prefix being packed: its registry must be on disk.
  _terminate_wineserver("", prefix);
  // Leaves the stopped wineserver time to finish before the files are read.
  pause(2s);

  std::vector<std::string> left_out;
  if (clean_temp) {
    log_info("Очистка временных файлов...");
    report_image_progress("Очистка временных файлов...", 0);
    // Only a list of names is made here; nothing in the prefix is deleted. It is taken after Wine
    // has stopped, so no running program adds files behind it.
    left_out = temp_members(prefix);
  }

  // The first folder named wins: the caller's output_dir, then the record's template folder, then
  // its folder for prefixes. Only when all three are empty is the record's default taken, below a
  // base folder.
  std::string folder = output_dir;
  if (folder.empty()) folder = record.template_output_dir();
  if (folder.empty()) folder = record.wineprefixes_output_dir();
  if (!folder.empty()) {
    folder = expand_user_path(folder);
  } else {
    const std::string sub = record.default_template_output_dir();
    // Never under the read-only resource folder: the start folder stands in for a missing Kelmora folder.
    const std::string base = kelmora_dir().empty() ? get_script_dir() : kelmora_dir();
    folder = (fs::path(base) / sub).string();
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  fix_permissions(folder, false);
  // Without a given name the component id is used: "abc" gives abc_template.tar.gz.
  const std::string name = archive_name.empty() ? component_id + "_template.tar.gz" : archive_name;
  const std::string archive = (fs::path(folder) / name).string();
  // An existing archive is only announced; the packing goes on with the same path.
  if (fs::exists(fs::symlink_status(archive, ec))) log_warning("Архив уже существует: " + archive);

  log_info("Подсчет размера архива...");
  report_image_progress("Подсчет размера...", 0);
  report_image_progress("Создание архива...", 0);
  const auto start = std::chrono::steady_clock::now();
  log_info("Создание архива: " + archive);
  PrefixImageSeams seams;
  seams.sleep = timings_.sleep;
  // The level is read once, at this point, so a change made while an image is being packed counts
  // for the next one.
  return _create_archive_system_tar_max_compression(prefix, archive, start, _current_compression_level.load(), seams,
                                                    left_out);
}

}  // namespace qvt
