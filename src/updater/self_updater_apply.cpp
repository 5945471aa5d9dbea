// The update itself: the release's signed checksum list, the downloads of
// every installed variant (into a private folder), their checks, one trial
// start of each, the swaps and the hand-over to the restart.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/base/program_stop.h"
#include "core/base/state.h"
#include "core/base/variants.h"
#include "core/download/component_download.h"
#include "core/download/source_manifest.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/operation_name.h"
#include "core/transfer/part_file.h"
#include "updater/build_facts.h"
#include "updater/release_trust.h"
#include "updater/self_updater.h"
#include "updater/update_scratch.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "core/platform/user_home_file.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {


constexpr const char* REFUSED = "Обновление отклонено: ";

// The message texts of a refused login, as smbclient and the transports word it.
bool is_login_refusal(const std::string& message) {
  const std::string lower = to_lower_ascii(message);
  for (const char* marker : {"logon_failure", "wrong_password", "authentication failed", "access denied",
                             "login failed", "session setup failed"})
    if (lower.find(marker) != std::string::npos) return true;
  // The SMB transport's own refusal, which the source fetch hands back as text.
  return message.find(SmbLoginError().what()) != std::string::npos;
}

bool is_checksum_mismatch(const std::string& message) {
  return message.rfind("Проверка целостности не пройдена", 0) == 0;
}

// The temporary files and the unfinished transfers beside them.
void remove_files(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
    for (const auto& part : _get_all_protocol_temp_files(f, {"http", "ftp", "smb", "git", "gdrive"}))
      fs::remove(part, ec);
  }
}

// Copies a downloaded file into the install folder as `to`, a new file of
// its own: a link or file planted under that name is removed, never written
// through.
bool copy_beside_target(const fs::path& from, const fs::path& to, std::string& error) {
  ::unlink(to.c_str());
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    error = from.string() + ": " + std::strerror(errno);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    error = to.string() + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  if (!ok) error = to.string() + ": " + std::strerror(errno);
  ::close(in);
  if (::close(out) != 0 && ok) {
    error = to.string() + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// How long the new executable may take to answer --check-sudo; it normally
// ends within a fraction of a second.
constexpr std::chrono::seconds TRIAL_START_LIMIT{15};

// Starts the new executable once in the mode that ends at once
// (--check-sudo), in a session of its own: a file that is signed yet broken
// (cut short, built for another system) must never take the working one's
// place. Empty when it ran and ended with 0, else why not.
std::string trial_start(const fs::path& exe) {
  ChildStart start;
  start.argv = {exe.string(), "--check-sudo"};
  start.working_dir = exe.parent_path().string();
  ChildLimits limits;
  limits.timeout = TRIAL_START_LIMIT;
  limits.poll_interval = std::chrono::milliseconds(20);
  const ChildRun run = ChildProcess::run(start, limits);
  switch (run.end) {
    case ChildRun::End::exited:
      if (run.exit_code == 0) return "";
      return run.exit_code < 0 ? "завершилась сигналом " + std::to_string(-run.exit_code)
                               : "код выхода " + std::to_string(run.exit_code);
    case ChildRun::End::timed_out:
      return "нет ответа за " + std::to_string(TRIAL_START_LIMIT.count()) + " с";
    default:
      return run.error.empty() ? "не запускается" : run.error;
  }
}

// Interrupts from the terminal wait while the new files go into place: a copy,
// trial start or swap cut short would leave a file in the operator's folder.
// A signal that came meanwhile is delivered once the scope ends, with the
// handling that was there before.
class TerminalSignalsDeferred {
 public:
  TerminalSignalsDeferred() {
    pending_.store(0);
    struct sigaction defer{};
    defer.sa_handler = [](int sig) { pending_.store(sig); };
    sigemptyset(&defer.sa_mask);
    defer.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) installed_[i] = ::sigaction(SIGNALS[i], &defer, &previous_[i]) == 0;
  }
  ~TerminalSignalsDeferred() {
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i)
      if (installed_[i]) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
    if (const int sig = pending_.exchange(0)) ::raise(sig);
  }
  TerminalSignalsDeferred(const TerminalSignalsDeferred&) = delete;
  TerminalSignalsDeferred& operator=(const TerminalSignalsDeferred&) = delete;

 private:
  static constexpr int SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP};
  static inline std::atomic<int> pending_{0};
  struct sigaction previous_[std::size(SIGNALS)]{};
  bool installed_[std::size(SIGNALS)]{};
};

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > SIGNED_SUMS_MAX_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? std::optional<std::string>(out.str()) : std::nullopt;
}

}  // namespace

void SelfUpdater::fail_line(const std::string& line, const char* level) const {
  gui_line(line, level);
  std::lock_guard lock(mutex_);
  failure_ = line;
}

void SelfUpdater::refuse(const std::string& why) const { fail_line(REFUSED + why); }

std::string SelfUpdater::failure_reason() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::string SelfUpdater::_get_credentials_file_path() const { return expand_user_path("~/.smbcredentials"); }

bool SelfUpdater::_ensure_credentials_file() {
  std::lock_guard lock(mutex_);
  if (!smb_user || !smb_password) return false;
  const std::string path = _get_credentials_file_path();
  std::string error;
  if (!write_user_home_file(path, "username=" + *smb_user + "\npassword=" + *smb_password + "\n", 0600, &error)) {
    log_warning("Ошибка сохранения учетных данных: " + error);
    return false;
  }
  log_debug("Учетные данные сохранены в " + path);
  return true;
}

std::string SelfUpdater::_remote_filename_for_variant(const std::string& variant) const {
  if (!platform_suffix || platform_suffix->empty()) return get_canonical_binary_name(variant);
  std::string dotted = *platform_suffix;
  std::replace(dotted.begin(), dotted.end(), '-', '.');
  return get_build_output_filename(variant, "astra-" + dotted);
}

std::string SelfUpdater::_remote_source_file_name_for_variant(const std::string& variant) const {
  return "VurIvaviz/" + _remote_filename_for_variant(variant);
}

std::vector<std::string> SelfUpdater::_variants_present_for_update(const fs::path& folder) const {
  std::vector<std::string> out;
  for (const char* id : VARIANT_IDS) {
    if (!VARIANT_CONFIG.count(id)) continue;
    struct stat st{};
    const fs::path p = folder / get_canonical_binary_name(id);
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(id);
  }
  return out;
}

bool SelfUpdater::verify_file(const fs::path& path) const {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 1000) {
    log_error("Файл слишком маленький: " + std::to_string(st.st_size) + " байт");
    std::lock_guard lock(mutex_);
    failure_ = "Файл слишком маленький: " + std::to_string(st.st_size) + " байт";
    return false;
  }
  char head[4] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(head, 4);
  if (!in || std::memcmp(head, "\x7f" "ELF", 4) != 0) {
    log_error("Файл не является ELF");
    std::lock_guard lock(mutex_);
    failure_ = "Файл не является ELF";
    return false;
  }
  return true;
}

void SelfUpdater::_atomic_install_binary(const fs::path& temp_path, const fs::path& target) {
  std::string error;
  if (!swap_in_executable(temp_path, target, &error, options_.file_ops ? *options_.file_ops : system_swap_file_ops())) {
    gui_line("Ошибка подмены бинарника " + target.string() + ": " + error, "ERROR");
    throw std::runtime_error(error);
  }
}

std::optional<SignedChecksums> SelfUpdater::fetch_signed_release(const Json& source) {
  UpdateScratchFolder scratch;
  if (scratch.path().empty()) {
    refuse("нет подписанного списка контрольных сумм");
    return std::nullopt;
  }
  std::optional<std::string> files[2];
  const char* names[2] = {SIGNED_SUMS_FILE, SIGNED_SUMS_SIGNATURE_FILE};
  for (int i = 0; i < 2; ++i) {
    const fs::path local = scratch.path() / fs::path(names[i]).filename();
    const auto fetched = download_from_source_config(downloader, source, names[i], local, smb_user, smb_password);
    if (!fetched.ok && is_login_refusal(fetched.text)) throw UpdateLoginError();
    if (fetched.ok) files[i] = read_small_file(local);
    if (!files[i]) {
      refuse("нет подписанного списка контрольных сумм");
      return std::nullopt;
    }
  }
  const std::string key = options_.release_key_pem ? *options_.release_key_pem : release_public_key_pem();
  std::string why;
  if (!verify_ed25519_signature(*files[0], *files[1], key, &why)) {
    log_error("Проверка подписи: " + why);
    refuse("подпись списка контрольных сумм не подтверждена");
    return std::nullopt;
  }
  auto sums = parse_signed_checksums(*files[0], &why);
  if (!sums) {
    log_error("Подписанный список контрольных сумм не читается: " + why);
    refuse("подпись списка контрольных сумм не подтверждена");
    return std::nullopt;
  }
  ChosenRelease chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = chosen_;
  }
  // A replayed older release is refused unless the operator forced it.
  const int by_version = compare_versions(sums->version, current_version);
  const bool newer = by_version > 0 || (by_version == 0 && compare_build_time(sums->build_time, current_build_time) > 0);
  if (!newer && !chosen.forced) {
    refuse("подписанная версия " + sums->version + " не новее установленной");
    return std::nullopt;
  }
  const bool version_differs = chosen.version && trim(*chosen.version) != sums->version;
  const bool time_differs = chosen.build_time && trim(*chosen.build_time) != sums->build_time;
  if (version_differs || time_differs) {
    refuse("подписанная версия " + sums->version + " не совпадает с выбранной");
    return std::nullopt;
  }
  return sums;
}

bool SelfUpdater::download_and_apply() {
  // Two updates at once would swap the same files under each other.
  static std::mutex one_update;
  {
    std::lock_guard lock(mutex_);
    failure_.clear();
  }
  std::unique_lock guard(one_update, std::try_to_lock);
  if (!guard.owns_lock()) {
    fail_line("Обновление уже выполняется; повторный запуск отклонён");
    return false;
  }
  begin_user_operation();
  return apply_locked();
}

bool SelfUpdater::apply_locked() {
  bool has_source = false;
  {
    std::lock_guard lock(mutex_);
    has_source = selected_source.has_value();
  }
  if (!has_source) {
    const UpdateSummary summary = check_for_updates();
    if (!summary.has_update) {
      fail_line("Нет доступных обновлений", "INFO");
      return false;
    }
    _restore_source_params(&*summary.best_source);
  }

  std::vector<std::string> variants = _variants_present_for_update(install_binary_dir);
  const bool single_fallback = variants.empty();
  if (single_fallback) variants.push_back(variant_id);
  if (variants.size() > 1) {
    std::vector<std::string> names;
    for (const auto& v : variants) names.push_back(get_canonical_binary_name(v));
    gui_line("Обновление нескольких вариантов: " + join(names, ", "));
  }

  const auto source = _get_source_config();
  if (!source) {
    std::string type;
    {
      std::lock_guard lock(mutex_);
      type = chosen_.source_type;
    }
    fail_line("Не удалось получить конфигурацию источника типа " + type);
    return false;
  }
  const SourceRecord record(*source);

  // Downloads land in a private folder of the running account, so nothing of
  // an unfinished or interrupted one is left in the operator's folders; the
  // files come beside their targets only once they are complete and checked.
  UpdateScratchFolder downloads;
  if (downloads.path().empty()) {
    fail_line("Не удалось создать временную папку для загрузки: " + std::string(std::strerror(errno)));
    return false;
  }
  std::vector<fs::path> fetched;
  std::vector<fs::path> temps;
  try {
    const auto sums = fetch_signed_release(*source);
    if (!sums) return false;
    for (const auto& v : variants) {
      const std::string name = _remote_filename_for_variant(v);
      if (!sums->sha256.count(name)) {
        refuse(name + " нет в подписанном списке");
        return false;
      }
    }

    for (const auto& v : variants) {
      const std::string name = _remote_filename_for_variant(v);
      const std::string remote = _remote_source_file_name_for_variant(v);
      const fs::path file = downloads.path() / (name + ".tmp." + v);
      fetched.push_back(file);
      const auto result = download_from_source_config(downloader, *source, remote, file, smb_user, smb_password,
                                                      sums->sha256.at(name));
      if (!result.ok) {
        const std::string message = result.text.empty() ? "Неизвестная ошибка" : result.text;
        if (is_login_refusal(message)) throw UpdateLoginError();
        if (is_checksum_mismatch(message)) refuse("контрольная сумма " + name + " не совпадает с подписанным списком");
        else fail_line("Ошибка скачивания " + remote + ": " + message, "WARNING");
        return false;
      }
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (ec || size == 0) {
        fail_line("Файл не найден или пуст после скачивания (" + remote + ")", "WARNING");
        return false;
      }
      if (!verify_file(file)) return false;
      std::optional<std::uint64_t> expected;
      try {
        expected = get_file_size_from_source(downloader, record, remote);
      } catch (const SmbLoginError&) {
        throw UpdateLoginError();
      }
      if (expected && *expected != size) {
        fail_line("Размер скачанного файла не совпадает (" + remote + "): " + std::to_string(size) +
                     " != " + std::to_string(*expected),
                 "ERROR");
        return false;
      }
      gui_line("Скачано " + remote + ": " + format_size(static_cast<long long>(size), "en"));
    }

    // An install may have started while the files came in, and the restart
    // ends the program at once.
    if (const ProcessState state = get_process_state(); state != ProcessState::idle) {
      refuse("выполняется " + running_operation_name(state));
      return false;
    }
    // Ctrl+C came after the last byte: the program ends without the new files.
    if (program_stop_requested()) return false;

    {
      TerminalSignalsDeferred interrupts_wait;
      for (std::size_t i = 0; i < variants.size(); ++i) {
        const fs::path temp = install_binary_dir / fetched[i].filename();
        temps.push_back(temp);
        std::string error;
        if (!copy_beside_target(fetched[i], temp, error)) {
          fail_line("Ошибка копирования обновления: " + error);
          remove_files(temps);
          return false;
        }
      }
      // Every new file starts once before any old one is replaced.
      for (const auto& temp : temps) {
        if (const std::string why = trial_start(temp); !why.empty()) {
          log_error(temp.filename().string() + ": " + why);
          fail_line("обновление не установлено: новая версия не запускается");
          remove_files(temps);
          return false;
        }
      }
      try {
        for (std::size_t i = 0; i < variants.size(); ++i) {
          fs::path target = install_binary_dir / get_canonical_binary_name(variants[i]);
          std::error_code ec;
          if (single_fallback && !fs::is_regular_file(target, ec))
            target = install_binary_dir / _remote_filename_for_variant(variants[i]);
          _atomic_install_binary(temps[i], target);
        }
      } catch (...) {
        remove_files(temps);
        throw;
      }
      remove_files(temps);
    }
    downloads.remove();
    // Ctrl+C during the swap waited for it; the program ends instead of restarting.
    if (program_stop_requested()) {
      gui_line("Новые файлы установлены; перезапуск отменён: программа остановлена", "WARNING");
      return true;
    }

    fs::path launch = install_binary_dir / get_canonical_binary_name(variant_id);
    std::error_code ec;
    if (single_fallback && !fs::is_regular_file(launch, ec)) launch = install_binary_dir / update_filename;
    gui_line("Новые файлы готовы; перезапуск: " + launch.string());
    launch_new_version(launch);
    return true;
  } catch (const UpdateLoginError&) {
    remove_files(temps);
    throw;
  } catch (const std::exception& e) {
    fail_line(std::string("Ошибка: ") + e.what());
    remove_files(temps);
    return false;
  }
}

}  // namespace qvt
