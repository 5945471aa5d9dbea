/*
 * Asks the enabled update sources in turn, keeps one record for each, and offers the operator the
 * first record that is both available and newer. check_updates_console prints the running version
 * and starts a ConsoleCheck, whose run() gives each source to one of three checks. The first SMB
 * source may ask for a login, later SMB sources reuse what it left, and other kinds are tried
 * once. The checks share one login and one list of records, so the order of the sources matters.
 * An error in one check becomes a failure record; an error elsewhere ends the update check with a
 * warning.
 */
#include "runtime/console_update_check.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include "core/base/identity.h"
#include "core/base/program_stop.h"
#include "core/base/slots.h"
#include "core/config/sources.h"
#include "core/log/print.h"
#include "core/transfer/download_errors.h"
#include "runtime/console/console_interrupt.h"
#include "updater/update_check_inputs.h"
#include "core/text/strings.h"
#include "core/text/text_case.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

// Counts connection attempts, not questions: the first attempt is made with no login entered, so
// credentials are requested at most twice, after attempts 1 and 2.
constexpr int MAX_LOGIN_ATTEMPTS = 3;

void say_update(const std::string& text, const char* level = "INFO") { universal_print(text, {"analysis", level, false}); }

// An empty build time leaves the version alone, without a pair of empty brackets.
std::string with_build_time(const std::string& version, const std::string& build_time) {
  return build_time.empty() ? version : version + " (" + build_time + ")";
}

// Both values stay unset until an SMB source yields a login. Every updater built afterwards
// receives them, including those for sources of other kinds.
struct Login {
  std::optional<std::string> user, password;
  void clear() { user.reset(), password.reset(); }
};

// What the operator answered to the update question.
enum class Answer { yes, no, other };

// The line is trimmed and lower-cased first, so " YES " counts as yes. An empty line matches
// neither list and gives other, which makes offer() ask again.
Answer classify(const std::string& line) {
  const std::string answer = to_lower_utf8(trim(line));
  for (const char* yes : {"y", "yes", "д", "да"})
    if (answer == yes) return Answer::yes;
  for (const char* no : {"n", "no", "н", "нет"})
    if (answer == no) return Answer::no;
  return Answer::other;
}

// One object serves one check, since records_ and login_ build up during run(). It keeps
// references to the options and to the answer stream, so both must outlive it.
class ConsoleCheck {
 public:
  explicit ConsoleCheck(const ConsoleUpdateCheckOptions& options)
      : options_(options),
        version_(options.version.value_or(APP_VERSION)),
        build_time_(options.build_time.value_or(APP_BUILD_TIME)),
        answers_(options.answers ? *options.answers : std::cin),
        prompt_(options.prompt ? options.prompt : stdout) {}

  void run() {
    say_update("[INFO] Проверка обновлений...");
    const std::vector<Json> sources = enabled_update_sources_by_priority(options_.updater);
    const std::uint64_t local_size = running_executable_size(options_.updater);
    bool first_smb = true;
    for (const Json& source : sources) {
      const SourceRecord record(source);
      say_update("[INFO] Проверка источника: " + record.name() + "...");
      if (record.type() == "smb" && first_smb) {
        // Cleared before the check, whatever its outcome, so at most one SMB source can ask for a
        // login in a run.
        first_smb = false;
        check_first_smb(source, local_size);
      } else if (record.type() == "smb") {
        check_later_smb(source, local_size);
      } else {
        check_other(source, local_size);
      }
    }
    const UpdateSourceInfo* chosen = nullptr;
    // records_ has the order of the sources, so the first match has the best priority. The pointer
    // stays valid because nothing is added to records_ after the loop above.
    for (const auto& info : records_)
      if (info.needs_update && info.available) {
        chosen = &info;
        break;
      }
    if (!chosen) {
      // Up to date only when some source answered; with none, nothing was
      // compared at all.
      const bool any_available =
          std::any_of(records_.begin(), records_.end(), [](const UpdateSourceInfo& info) { return info.available; });
      if (any_available)
        say_update("[INFO] [OK] Установлена актуальная версия");
      else
        say_update("[WARNING] Не удалось проверить обновления - все источники недоступны", "WARNING");
      return;
    }
    offer(*chosen);
  }

 private:
  // An updater takes login_ as it is at this moment, so a changed login needs a new updater. The
  // list holds pointers, which keeps a returned reference valid while the list grows.
  SelfUpdater& new_updater() {
    updaters_.push_back(
        std::make_unique<SelfUpdater>(version_, build_time_, login_.user, login_.password, options_.updater));
    return *updaters_.back();
  }

  // Stands in for the record that a check did not return because it threw. Fields not set here,
  // available and needs_update among them, keep their defaults.
  void keep_failure(const Json& source, const std::string& error) {
    const SourceRecord record(source);
    UpdateSourceInfo info;
    info.id = record.id();
    info.name = record.name();
    info.description = get_source_description(source);
    info.source_params = record.params();
    info.source_type = record.type();
    info.error = error;
    records_.push_back(std::move(info));
  }

  // Only a login error leads to another attempt; a returned record, even an unavailable one, or
  // another error ends the check at once. If attempt 1 is refused and the login then entered
  // works, the operator sees one warning with 1/3 and attempt 2 stores the record.
  void check_first_smb(const Json& source, std::uint64_t local_size) {
    const std::string name = SourceRecord(source).name();
    for (int attempt = 1; attempt <= MAX_LOGIN_ATTEMPTS; ++attempt) {
      SelfUpdater& updater = new_updater();
      try {
        UpdateSourceInfo info = updater._check_source(source, local_size, version_);
        if (info.available) {
          // The login is read back from the updater that got through, so the later sources start
          // with the one that worked.
          login_ = {updater.smb_user, updater.smb_password};
          say_update("[OK] " + name + " доступен");
        }
        records_.push_back(std::move(info));
        return;
      } catch (const SmbLoginError& e) {
        const std::string shown = e.source_name.empty() ? name : e.source_name;
        // Tested before the question, so the operator is not asked for a login that no attempt is
        // left to try.
        if (attempt == MAX_LOGIN_ATTEMPTS) {
          say_update(" Исчерпаны попытки авторизации для " + shown, "WARNING");
          keep_failure(source, "Исчерпаны попытки (" + std::to_string(MAX_LOGIN_ATTEMPTS) + ")");
          // A refused login is dropped, so later SMB sources are tried without it.
          login_.clear();
          return;
        }
        say_update("");
        say_update("[WARNING] Ошибка авторизации для " + shown + " (попытка " + std::to_string(attempt) + "/" +
                std::to_string(MAX_LOGIN_ATTEMPTS) + ")",
            "WARNING");
        // The refused updater collects the new login itself. False ends the attempts as a
        // cancellation; otherwise the login is copied to login_ for the updater of the next
        // attempt.
        if (!updater._request_credentials_console(shown, attempt, MAX_LOGIN_ATTEMPTS)) {
          say_update(" Отменено для " + shown, "WARNING");
          keep_failure(source, "Отменено пользователем");
          login_.clear();
          return;
        }
        login_ = {updater.smb_user, updater.smb_password};
        say_update("[INFO] Повторная попытка подключения с новыми учетными данными...");
      } catch (const std::exception& e) {
        say_update(" Ошибка проверки " + name + ": " + e.what(), "WARNING");
        keep_failure(source, e.what());
        return;
      }
    }
  }

  // Makes one attempt with the login the first SMB source left, which is empty if that source was
  // cancelled or ran out of attempts. A refused login is recorded as a failure and never asked for
  // again.
  void check_later_smb(const Json& source, std::uint64_t local_size) {
    const std::string name = SourceRecord(source).name();
    try {
      UpdateSourceInfo info = new_updater()._check_source(source, local_size, version_);
      if (info.available)
        say_update("[OK] " + name + " доступен");
      else
        say_update("[WARNING] " + name + " недоступен", "WARNING");
      records_.push_back(std::move(info));
    } catch (const SmbLoginError&) {
      say_update("[WARNING] " + name + " недоступен (ошибка аутентификации)", "WARNING");
      keep_failure(source, "Ошибка аутентификации");
    } catch (const std::exception& e) {
      say_update(" Ошибка проверки " + name + ": " + e.what(), "WARNING");
      keep_failure(source, e.what());
    }
  }

  void check_other(const Json& source, std::uint64_t local_size) {
    const std::string name = SourceRecord(source).name();
    try {
      UpdateSourceInfo info = new_updater()._check_source(source, local_size, version_);
      // An unavailable source gets no message here, but its record still counts when run() decides
      // whether any source answered.
      if (info.available) say_update("[OK] " + name + " доступен");
      records_.push_back(std::move(info));
    } catch (const std::exception& e) {
      say_update(" Ошибка проверки " + name + ": " + e.what(), "WARNING");
      keep_failure(source, e.what());
    }
  }

  void offer(const UpdateSourceInfo& chosen) {
    const std::string rule(65, '=');
    say_update("");
    say_update(rule);
    say_update("[INFO] [UPDATE] ДОСТУПНО ОБНОВЛЕНИЕ: " + chosen.version.value_or(""));
    say_update("[INFO] Источник: " + chosen.name);
    say_update("[INFO] Текущая версия: " + with_build_time(version_, build_time_));
    say_update(rule);
    for (;;) {
      std::fputs("\n[?] Обновить сейчас? (y/n): ", prompt_);
      // The question does not end in a newline, so without the flush it could stay in the buffer
      // while the program already waits for the answer.
      std::fflush(prompt_);
      std::string line;
      // Without the throw, a closed input would repeat the question for ever.
      // check_updates_console catches it and start-up goes on without the update.
      if (!std::getline(answers_, line)) throw std::runtime_error("ввод завершён (EOF)");
      switch (classify(line)) {
        case Answer::yes: {
          say_update("[INFO] Начинаем обновление...");
          // The updater that belongs to the record is preferred; a new one, with the current
          // login_, is built only when the record has none. Either is given the chosen source
          // before the download starts.
          SelfUpdater& updater = chosen.updater ? *chosen.updater : new_updater();
          updater._restore_source_params(&chosen);
          bool applied = false;
          {
            // Ctrl+C ends the download through the cancel flag, so its folder
            // goes with it; the program then ends as Ctrl+C ends it here.
            ConsoleInterruptScope interrupt;
            applied = updater.download_and_apply();
          }
          // Looked at before the result, so a download stopped with Ctrl+C is not reported as an
          // update that failed.
          if (program_stop_requested()) end_for_interrupt();
          if (!applied) say_update("[ERROR] Не удалось применить обновление", "ERROR");
          return;
        }
        case Answer::no:
          say_update("[INFO] Обновление пропущено. Продолжаем работу...");
          return;
        case Answer::other:
          say_update("[WARNING] Введите 'y' или 'n'", "WARNING");
      }
    }
  }

  const ConsoleUpdateCheckOptions& options_;
  const std::string version_, build_time_;
  std::istream& answers_;
  std::FILE* prompt_;
  Login login_;
  std::vector<std::unique_ptr<SelfUpdater>> updaters_;
  std::vector<UpdateSourceInfo> records_;
};

}  // namespace

void check_updates_console(const ConsoleUpdateCheckOptions& options) {
  const std::string version = options.version.value_or(APP_VERSION);
  const std::string build_time = options.build_time.value_or(APP_BUILD_TIME);
  say_update(std::string("[INFO] ") + APP_NAME + " " + with_build_time(version, build_time));
  if (!is_linux()) {
    say_update("[INFO] Проверка обновлений приложения доступна только на Linux.");
    return;
  }
  try {
    // Ctrl+C ends the program wherever the check waits, its log complete.
    ConsoleCheckInterruptScope interrupt;
    ConsoleCheck(options).run();
  } catch (const std::exception& e) {
    // Reached by errors outside the single checks: reading the list of sources, the end of input
    // at the question, or the update itself.
    say_update(std::string("[WARNING] Не удалось проверить обновления: ") + e.what(), "WARNING");
  }
}

}  // namespace qvt
