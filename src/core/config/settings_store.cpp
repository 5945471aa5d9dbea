#include "core/config/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "core/base/constants.h"
#include "core/config/json_error_text.h"
#include "core/log/print.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"
#include "core/platform/real_user.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// The one lock of the settings file; nothing else is taken while it is held.
std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

const std::string& resolved(const std::string& path, std::string& storage) {
  if (!path.empty()) return path;
  storage = get_settings_file_path();
  return storage;
}

// Reads the whole file without following a link at its name: a link planted
// there must not carry a root read (and a later write-back) elsewhere. A
// damaged file's bytes and facts go to `raw` and `facts` when given.
SettingsFileRead read_unlocked(const std::string& path, std::string* raw = nullptr, struct stat* facts = nullptr) {
  SettingsFileRead result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return result;
    result.status = SettingsFileRead::Status::failed;
    result.error = std::string(path) + ": " + std::strerror(errno);
    return result;
  }
  struct stat st {};
  std::string text;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int read_errno = 0;
  if (regular) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_errno = errno;
      break;
    }
  }
  ::close(fd);
  result.status = SettingsFileRead::Status::failed;
  if (!regular) {
    result.error = path + ": не обычный файл";
    return result;
  }
  if (read_errno != 0) {
    result.error = path + ": " + std::strerror(read_errno);
    return result;
  }
  // From here on the file was read: what it holds is no object, or it is.
  result.damaged = true;
  if (text.find_first_not_of(ASCII_WHITESPACE) == std::string::npos) {
    result.error = "файл пуст";
  } else {
    try {
      Json parsed = Json::parse(text);
      if (parsed.is_object()) {
        result.content = std::move(parsed);
        result.status = SettingsFileRead::Status::ok;
        result.damaged = false;
      } else {
        result.error = "содержимое не является объектом JSON";
      }
    } catch (const Json::parse_error& e) {
      // The reader's own text is English and quotes the damaged bytes.
      result.error = "файл повреждён, ошибка разбора JSON в позиции " + std::to_string(e.byte);
    } catch (const std::exception& e) {
      result.error = json_error_text(e.what());
    }
  }
  if (result.damaged) {
    if (raw) *raw = std::move(text);
    if (facts) *facts = st;
  }
  return result;
}

// The file's owner when root writes it: the real user.
void hand_to_real_user(AtomicWriteOptions& options) {
  if (::geteuid() != 0) return;
  if (auto owner = get_handover_owner()) {
    options.owner_uid = owner->uid;
    options.owner_gid = owner->gid;
  }
}

// Keeps the damaged file's bytes as its backup, with its mode and times.
// Returns the line that tells it: the settings it held are reset by the write
// that follows. The caller logs it once the store lock is released.
std::string keep_damaged_file(const std::string& path, const SettingsFileRead& read, const std::string& text,
                              const struct stat& facts) {
  const std::string backup = settings_backup_path(path);
  AtomicWriteOptions options;
  options.mode = facts.st_mode & 0777;
  options.times = std::array<struct timespec, 2>{facts.st_atim, facts.st_mtim};
  hand_to_real_user(options);
  std::string error;
  const std::string told = "Файл настроек " + path + " повреждён (" + read.error +
                           "): настройки сброшены к значениям по умолчанию";
  if (write_file_atomic(backup, text, options, &error)) return told + ", прежний файл сохранён как " + backup;
  return told + "; сохранить прежний файл как " + backup + " не удалось: " + error;
}

bool write_unlocked(const std::string& path, const Json& content, std::string* error) {
  std::string text;
  try {
    text = format_settings_json(content);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  AtomicWriteOptions options;
  options.mode = FILE_PERMISSIONS;
  options.keep_existing_mode = true;
  // The file is the real user's, also when root writes it.
  hand_to_real_user(options);
  return write_file_atomic(path, text, options, error);
}

}  // namespace

std::string get_settings_file_path() { return (fs::path(_get_start_dir()) / SETTINGS_FILE_NAME).string(); }

std::string settings_backup_path(const std::string& path) { return path + ".bak"; }

std::string format_settings_json(const Json& content) {
  return content.dump(2, ' ', false, Json::error_handler_t::strict);
}

SettingsFileRead read_settings_file(const std::string& path) {
  std::lock_guard lock(store_lock());
  return read_unlocked(path);
}

bool edit_settings_file(const std::string& path, const std::function<void(Json& content)>& edit, std::string* error) {
  std::string kept;  // the line about a damaged file kept aside
  bool written = false;
  {
    std::lock_guard lock(store_lock());
    std::string damaged_text;
    struct stat damaged_facts {};
    const SettingsFileRead read = read_unlocked(path, &damaged_text, &damaged_facts);
    Json content = read.content;
    try {
      edit(content);
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return false;
    }
    if (!content.is_object()) content = Json::object();
    if (read.damaged) kept = keep_damaged_file(path, read, damaged_text, damaged_facts);
    written = write_unlocked(path, content, error);
  }
  if (written && !kept.empty()) gui_warning(kept);
  return written;
}

Json load_setting(const std::string& key, const Json& def, const std::string& path) {
  std::string storage;
  try {
    const std::string& file = resolved(path, storage);
    SettingsFileRead read = read_settings_file(file);
    if (read.status == SettingsFileRead::Status::failed) {
      log_debug("[WARNING] Не удалось загрузить настройку " + key + ": " + read.error);
      return def;
    }
    auto it = read.content.find(key);
    return it == read.content.end() ? def : *it;
  } catch (const std::exception& e) {
    log_debug("[WARNING] Не удалось загрузить настройку " + key + ": " + e.what());
    return def;
  }
}

bool save_settings(const Json& updates, const std::string& path, std::string* error_out) {
  std::string storage;
  std::string error;
  bool ok = false;
  try {
    const std::string& file = resolved(path, storage);
    ok = edit_settings_file(
        file,
        [&updates](Json& content) {
          if (!updates.is_object()) return;
          // A replaced key keeps its place; a new one is appended.
          for (const auto& [key, value] : updates.items()) content[key] = value;
        },
        &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!ok) log_debug("[WARNING] Не удалось сохранить настройки: " + error);
  if (!ok && error_out) *error_out = error;
  return ok;
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    default:
      return false;
  }
}

}  // namespace qvt
