/*
 * Stores logins and API keys per source address in one JSON file, with the secrets encrypted under
 * a key derived from the host, user and home directory. A source address is first reduced to a
 * lookup key; then the whole store is loaded, one entry is read or replaced, and on a change the
 * whole file is written back after a backup. Reading passes through a parse and shape check, and
 * writing through an atomic replacement. The helpers throw, while the manager's methods catch, log
 * and return an empty result or false. The derived key is cached per manager under a mutex.
 */
#include "utils/credentials/credential_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/base/slots.h"
#include "core/log/print.h"
#include "core/transfer/gdrive/gdrive_url.h"
#include "core/platform/atomic_write.h"
#include "core/platform/crypto_library.h"
#include "core/text/strings.h"
#include "utils/credentials/fernet.h"

namespace qvt {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Part of the key's definition: with another count the same facts give a different key, and
// secrets already stored no longer decrypt.
constexpr int KEY_ITERATIONS = 100000;
// Read and write for the owner alone. It is also the mask for the backup's mode in
// save_credentials.
constexpr mode_t STORE_MODE = 0600;

// The store tags its own lines; they go out without a level of their own.
void store_log(const std::string& message) { universal_print(message); }

std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// The smallest store that passes store_shape_fault. It is written for a new file and also returned
// when an existing one cannot be read.
json empty_structure() { return json{{"version", "1.0"}, {"credentials", json::object()}}; }

// Sole owner of a descriptor, closed when the object goes out of scope, so the throwing paths
// below leak nothing. Copying is barred because two owners would close the same number twice. -1
// stands for no descriptor.
class CredentialFd {
 public:
  explicit CredentialFd(int fd = -1) : fd_(fd) {}
  ~CredentialFd() { if (fd_ >= 0) ::close(fd_); }
  CredentialFd(const CredentialFd&) = delete;
  CredentialFd& operator=(const CredentialFd&) = delete;
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
 private:
  int fd_;
};

// Reads a regular file without following a link at its last component.
std::string read_file_nofollow(const fs::path& path, struct stat* st_out = nullptr) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a fifo; the type check
  // below then turns it away.
  CredentialFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw std::runtime_error(errno_text("открытие " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(errno_text("stat " + path.string(), errno));
  // Checked on the open descriptor and not on the path, so the answer concerns the very file that
  // is read next.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path.string() + " не является обычным файлом");
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("чтение " + path.string(), errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // Filled only after a complete read; when the function throws, the caller's struct stays as it
  // was.
  if (st_out) *st_out = st;
  return content;
}

// Replaces `target` through an unnamed temporary (see atomic_write.h): a
// reader never sees a half-written store, a link at `target` is replaced, not
// followed, and a kill mid-write leaves no named copy of the secrets behind.
void replace_store_file(const fs::path& target, std::string_view content, mode_t mode,
                        const struct timespec* times = nullptr) {
  AtomicWriteOptions options;
  options.mode = mode;
  // Access time first, then modification time, the order utimensat uses. With a null pointer the
  // option stays unset.
  if (times) options.times = std::array<struct timespec, 2>{times[0], times[1]};
  std::string error;
  if (!write_file_atomic(target, content, options, &error)) throw std::runtime_error(error);
}

// The replace handler turns bytes that are not UTF-8 into U+FFFD; the library's default handler
// would throw and the save would fail.
std::string dump_store(const json& data) {
  // ASCII-only output with escapes, so any text the store holds stays valid JSON.
  return data.dump(2, ' ', true, json::error_handler_t::replace);
}

// What makes valid JSON unfit to be read as the store: the readers below
// take `credentials` as an object of entries and an entry's fields as texts.
// Nothing when the shape holds. Server keys are not quoted: a key may carry
// the user part of a URL.
std::optional<std::string> store_shape_fault(const json& data) {
  if (!data.is_object()) return "ожидался объект JSON";
  const auto creds = data.find("credentials");
  if (creds == data.end()) return "нет поля credentials";
  if (!creds->is_object()) return "поле credentials не является объектом";
  // An empty object passes, as a new store has no entries yet.
  for (const auto& entry : *creds) {
    if (!entry.is_object()) return "запись учетных данных не является объектом";
    for (const char* field : {"username", "domain", "password", "api_key"}) {
      // An absent field is fine, but one that is present with null or a number is a fault. Fields
      // outside the list, such as `encrypted`, are not checked.
      const auto value = entry.find(field);
      if (value != entry.end() && !value->is_string())
        return std::string("поле ") + field + " записи учетных данных не является строкой";
    }
  }
  return std::nullopt;
}

// Parse errors of the JSON library quote the text around the fault, which may
// hold a stored secret; only the position is reported. Valid JSON of another
// shape is a damaged store too, so every reader sees the empty store and the
// next save keeps the file as the backup.
json parse_store(const fs::path& file, const std::string& text) {
  json data;
  try {
    data = json::parse(text);
  } catch (const json::parse_error& e) {
    throw std::runtime_error(file.string() + ": файл повреждён, ошибка разбора JSON в позиции " +
                             std::to_string(e.byte));
  }
  if (auto fault = store_shape_fault(data))
    throw std::runtime_error(file.string() + ": файл повреждён, неверная структура данных: " + *fault);
  return data;
}

// An unset variable and one set to nothing look the same to callers, which therefore test only for
// empty.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The cast matters: isalnum is undefined for negative values, which a plain char holding a
// non-ASCII byte can be.
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

struct ParsedUrl {
  std::string scheme;  // lower case; empty without one
  std::string authority;
  std::string path;
};

ParsedUrl parse_url(const std::string& url) {
  ParsedUrl out;
  std::string rest = url;
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(url[i]);
    if (ok) {
      out.scheme = to_lower_ascii(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    // The search starts behind the two slashes. For "//nas/docs" it finds position 5, so the
    // authority is the 3 characters "nas" and the rest is "/docs". With no delimiter the authority
    // takes everything.
    auto end = rest.find_first_of("/?#", 2);
    out.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    const bool open_bracket = out.authority.find('[') != std::string::npos;
    const bool close_bracket = out.authority.find(']') != std::string::npos;
    if (open_bracket != close_bracket) throw std::runtime_error("неверный адрес IPv6 в URL");
  }
  auto qf = rest.find_first_of("?#");
  out.path = qf == std::string::npos ? rest : rest.substr(0, qf);
  return out;
}

}  // namespace

// HOME wins over the user database, so a changed HOME moves the default store and also changes the
// derived key. An empty path means that neither source gave a directory.
std::filesystem::path process_home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  // The strings of the passwd record live in this buffer, so the directory has to be copied into
  // the returned path before the function ends.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return {};
}

// These three facts decide the encryption key. A new host name, user name or home directory gives
// another key, and secrets saved before the change cannot be decrypted with it.
CredentialKeyFacts current_credential_key_facts() {
  CredentialKeyFacts facts;
  // Zero-filled and passed one byte short, so the name is terminated even if the system cuts it
  // off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) facts.host = host;
  facts.user = env_or_empty("USER");
  if (facts.user.empty()) facts.user = env_or_empty("SUDO_USER");
  if (facts.user.empty()) facts.user = "unknown";
  facts.home = process_home_dir().string();
  return facts;
}

// Deterministic, so the key itself need not be stored. For host "pc", user "ann" and home
// "/home/ann" the salt is the SHA-256 of "pc:ann:/home/ann" and the password is "pcann". Any
// change in how these texts are joined makes existing secrets undecryptable. No value comes back
// when the crypto library is not loaded or a step fails.
std::optional<std::string> derive_credential_key(const CredentialKeyFacts& facts) {
  const CryptoFunctions* crypto = load_crypto_library();
  if (!crypto) return std::nullopt;
  const std::string salt_text = facts.host + ":" + facts.user + ":" + facts.home;
  unsigned char salt[SHA256_DIGEST_LENGTH];
  if (!crypto->SHA256(reinterpret_cast<const unsigned char*>(salt_text.data()), salt_text.size(), salt))
    return std::nullopt;
  const std::string password = facts.host + facts.user;
  // A Fernet key is 32 bytes: half for signing, half for AES-128.
  unsigned char key[32];
  if (crypto->PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
                                KEY_ITERATIONS, crypto->EVP_sha256(), sizeof key, key) != 1)
    return std::nullopt;
  return base64_encode(std::string_view(reinterpret_cast<char*>(key), sizeof key), true);
}

bool cipher_facility_available() {
  // Evaluated once per process at the first call; a facility flag changed later has no effect
  // here.
  static const bool available = [] {
    if (!facility_flags().credential_cipher) return false;
    const CryptoFunctions* crypto = load_crypto_library();
    if (!crypto) return false;
    // By name: OpenSSL 1.1.1 has no fetch, and 3 answers these from its default provider.
    return crypto->EVP_get_cipherbyname("AES-128-CBC") != nullptr && crypto->EVP_get_digestbyname("SHA256") != nullptr;
  }();
  return available;
}

std::string normalize_source_url(const std::string& source_url) {
  try {
    ParsedUrl url = parse_url(source_url);
    const std::string& s = url.scheme;
    if (s == "smb" || s == "http" || s == "https" || s == "ftp") return s + "://" + url.authority;
    if (s == "scp" || s == "ssh") {
      std::string host = url.authority;
      auto at = host.rfind('@');
      if (at != std::string::npos) host = host.substr(at + 1);
      auto port = host.find(':');
      if (port != std::string::npos) host = host.substr(0, port);
      return s + "://" + host;
    }
    if (s == "gdrive") {
      // The first path segment below the id, else the id itself.
      auto drive = GDriveUrl::parse(source_url);
      if (!drive) return source_url;
      const std::string& path = drive->folder_path.empty() ? drive->file_name : drive->folder_path;
      // For "a/b/c" this is "a"; without a slash it is the whole path. A path starting with a
      // slash gives an empty text, and the id is used instead.
      const std::string first = path.substr(0, path.find('/'));
      if (!first.empty()) return GDriveUrl{first}.format();
      if (!drive->id.empty()) return GDriveUrl{drive->id}.format();
      return source_url;
    }
    // Any other scheme, or none, uses the exact text as the key, so a trailing slash makes a
    // different entry.
    return source_url;
  } catch (const std::exception& e) {
    // Reached for instance by the bracket check in parse_url. The raw address still works as a key
    // as long as the same text is given again.
    store_log(std::string("[WARNING] Ошибка нормализации URL: ") + e.what() + ", используем как есть");
    return source_url;
  }
}

CredentialManager::CredentialManager(std::filesystem::path credentials_file)
    : CredentialManager(std::move(credentials_file), Options{}) {}

CredentialManager::CredentialManager(std::filesystem::path credentials_file, Options options)
    : credentials_file_(std::move(credentials_file)), options_(std::move(options)) {
  // The default location applies only when no path was given. If the home directory is unknown
  // too, the path stays empty: loads then return the empty store and saves return false.
  if (credentials_file_.empty()) {
    fs::path home = process_home_dir();
    if (!home.empty()) credentials_file_ = home / CREDENTIALS_FILE_NAME;
  }
  // Constructing a manager already touches the disk: it creates a missing store or corrects its
  // mode. Failures are logged, not thrown.
  _ensure_credentials_file();
}

bool CredentialManager::cipher_available() const {
  // The option overrides the detected state in either direction. value_or evaluates its argument
  // first, so the process-wide probe runs even when the override is set.
  return options_.cipher_available.value_or(cipher_facility_available());
}

// Runs at construction and before each load. A missing store is created, and one with a mode other
// than 0600 is corrected.
void CredentialManager::_ensure_credentials_file() {
  struct stat st {};
  if (credentials_file_.empty() || ::lstat(credentials_file_.c_str(), &st) != 0) {
    // Only ENOENT means there is nothing there. After any other failure, such as a directory
    // without access, creating a file could replace a store that does exist.
    if (!credentials_file_.empty() && errno != ENOENT) {
      store_log("[ERROR] Не удалось проверить/исправить права: " +
                errno_text(credentials_file_.string(), errno));
      return;
    }
    try {
      if (credentials_file_.empty()) throw std::runtime_error("не определён домашний каталог");
      replace_store_file(credentials_file_, dump_store(empty_structure()), STORE_MODE);
      store_log("[INFO] Создан файл учетных данных: " + credentials_file_.string());
    } catch (const std::exception& e) {
      store_log(std::string("[ERROR] Не удалось создать файл учетных данных: ") + e.what());
    }
    return;
  }
  const mode_t mode = st.st_mode & 0777;
  // The type is tested as well because lstat describes a link itself; anything but a regular file
  // goes on to the open below, which refuses links.
  if (mode == STORE_MODE && S_ISREG(st.st_mode)) return;
  char octal[16];
  std::snprintf(octal, sizeof octal, "0o%o", static_cast<unsigned>(mode));
  store_log(std::string("[WARNING] Файл учетных данных имеет неправильные права (") + octal +
            "), исправляем...");
  // fchmod on a descriptor opened without following links: a link planted at
  // the store's path is refused instead of changing its target.
  CredentialFd fd(::open(credentials_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fchmod(fd.get(), STORE_MODE) != 0)
    store_log("[ERROR] Не удалось проверить/исправить права: " +
              errno_text(credentials_file_.string(), errno));
}

// Does not throw for a store that is missing, unreadable or damaged; callers get the empty
// structure and can rely on `credentials` being an object.
json CredentialManager::load_credentials() {
  try {
    _ensure_credentials_file();
    // symlink_status does not follow links, so a dangling link counts as present and is rejected
    // with a log line by the read, not taken for a missing store.
    if (credentials_file_.empty() || !fs::exists(fs::symlink_status(credentials_file_)))
      return empty_structure();
    return parse_store(credentials_file_, read_file_nofollow(credentials_file_));
  } catch (const std::exception& e) {
    store_log(std::string("[ERROR] Ошибка загрузки учетных данных: ") + e.what());
    return empty_structure();
  }
}

// Order matters: the text is built first, so a failure there touches no file, and the backup is
// made before the replacement, while the previous content is still at the path.
bool CredentialManager::save_credentials(const json& credentials_data) {
  try {
    if (credentials_file_.empty()) throw std::runtime_error("не определён домашний каталог");
    const std::string text = dump_store(credentials_data);
    // One backup of the previous file, with its times; never more open than the store.
    try {
      struct stat st {};
      std::string previous = read_file_nofollow(credentials_file_, &st);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      // The mask can only remove rights: 0644 becomes 0600 and 0400 stays 0400. Each save
      // overwrites the one backup.
      replace_store_file(fs::path(credentials_file_.string() + ".bak"), previous,
                         st.st_mode & STORE_MODE, times);
    } catch (const std::exception&) {
      // A missing or unreadable previous file leaves no backup; the save goes on.
    }
    replace_store_file(credentials_file_, text, STORE_MODE);
    return true;
  } catch (const std::exception& e) {
    store_log(std::string("[ERROR] Ошибка сохранения учетных данных: ") + e.what());
    return false;
  }
}

// No value means either no entry for this source or an error, which is logged.
std::optional<SourceCredentials> CredentialManager::get_credentials_for_source(const std::string& source_url) {
  try {
    json data = load_credentials();
    const std::string key = normalize_source_url(source_url);
    const json& creds = data.at("credentials");
    auto it = creds.find(key);
    if (it == creds.end()) return std::nullopt;
    const json& entry = *it;
    SourceCredentials out;
    if (entry.contains("username") && entry["username"].is_string()) out.username = entry["username"].get<std::string>();
    if (entry.contains("domain") && entry["domain"].is_string()) out.domain = entry["domain"].get<std::string>();
    if (entry.contains("password")) {
      // Set before decrypting, so a caller can tell a password that is stored but cannot be
      // decrypted from one that was never stored.
      out.has_password = true;
      if (entry["password"].is_string()) out.password = decrypt_password(entry["password"].get<std::string>());
    }
    if (entry.contains("api_key")) {
      out.has_api_key = true;
      if (entry["api_key"].is_string()) out.api_key = decrypt_password(entry["api_key"].get<std::string>());
    }
    return out;
  } catch (const std::exception& e) {
    store_log(std::string("[ERROR] Ошибка получения учетных данных: ") + e.what());
    return std::nullopt;
  }
}

bool CredentialManager::save_credentials_for_source(const std::string& source_url,
                                                    const std::optional<std::string>& username,
                                                    const std::optional<std::string>& password,
                                                    const std::optional<std::string>& domain,
                                                    const std::optional<std::string>& api_key) {
  // The store is JSON text: bytes that are no UTF-8 would come back as U+FFFD,
  // a different name than the one typed, so such a name is refused outright.
  for (const auto& [value, what] : {std::pair{&username, "Имя пользователя"}, std::pair{&domain, "Домен"}}) {
    // utf8_lossy alters a text only where it is not valid UTF-8, so any difference shows bad
    // bytes. The passwords need no such test, as they are stored in encoded form.
    if (*value && utf8_lossy(**value) != **value) {
      store_log(std::string("[ERROR] ") + what +
                " содержит байты, недопустимые в UTF-8 (проверьте раскладку и кодировку терминала); "
                "учетные данные не сохранены");
      return false;
    }
  }
  try {
    json data = load_credentials();
    const std::string key = normalize_source_url(source_url);
    // Starts from a blank entry and not from the stored one. Empty and absent arguments are
    // treated alike: the field is left out.
    json entry = {{"encrypted", true}};
    if (username && !username->empty()) entry["username"] = *username;
    if (password && !password->empty()) {
      // A secret that cannot be encrypted is left out of the entry; it is not written as plain
      // text.
      if (auto stored = encrypt_password(*password)) entry["password"] = *stored;
    }
    if (domain && !domain->empty()) entry["domain"] = *domain;
    if (api_key && !api_key->empty()) {
      if (auto stored = encrypt_password(*api_key)) entry["api_key"] = *stored;
    }
    json& creds = data.at("credentials");
    if (!creds.is_object()) throw std::runtime_error("поле credentials не является объектом");
    // Replaces the whole entry under this key: saving just an API key drops a user name and
    // password stored earlier for the same source.
    creds[key] = std::move(entry);
    return save_credentials(data);
  } catch (const std::exception& e) {
    store_log(std::string("[ERROR] Ошибка сохранения учетных данных: ") + e.what());
    return false;
  }
}

std::optional<std::string> CredentialManager::_get_encryption_key() {
  if (!cipher_available()) return std::nullopt;
  // Held during the derivation too, so threads arriving together wait for one slow PBKDF2 run and
  // then share its result.
  std::lock_guard lock(key_mutex_);
  if (cached_key_) return cached_key_;
  try {
    auto key = derive_credential_key(options_.key_facts());
    // Turns a derivation without a result into an exception, so it is logged in the same place as
    // one that throws. Nothing is cached on failure, and the next call tries again.
    if (!key) throw std::runtime_error("PBKDF2 не выполнен");
    cached_key_ = std::move(key);
    return cached_key_;
  } catch (const std::exception& e) {
    store_log(std::string("[ERROR] Ошибка генерации ключа шифрования: ") + e.what());
    return std::nullopt;
  }
}

// Callers must take an empty result as "nothing to store": it covers an empty password, no cipher,
// no key and a failed encryption.
std::optional<std::string> CredentialManager::encrypt_password(const std::string& password) {
  if (password.empty()) return std::nullopt;
  if (!cipher_available()) return std::nullopt;
  auto key = _get_encryption_key();
  if (!key) return std::nullopt;
  std::string error;
  auto token = fernet_encrypt(*key, password, &error);
  if (!token) {
    store_log("[ERROR] Ошибка шифрования пароля: " + error);
    return std::nullopt;
  }
  // A base64 layer around the Fernet token; decrypt_password has to remove it before the token can
  // be opened.
  return base64_encode(*token);
}

std::optional<std::string> CredentialManager::decrypt_password(const std::string& encrypted_password) {
  if (encrypted_password.empty()) return std::nullopt;
  if (!cipher_available()) {
    // Entries of a build without the cipher: plain base64 of the text.
    auto plain = base64_decode(encrypted_password);
    if (!plain) store_log("[ERROR] Ошибка расшифровки пароля: значение не является base64");
    return plain;
  }
  auto token = base64_decode(encrypted_password);
  if (!token) {
    store_log("[ERROR] Ошибка расшифровки пароля: значение не является base64");
    return std::nullopt;
  }
  auto key = _get_encryption_key();
  if (!key) {
    store_log("[ERROR] Ошибка расшифровки пароля: нет ключа шифрования");
    return std::nullopt;
  }
  std::string error;
  // Fernet verifies a signature before decrypting, so a key from another host, user or home gives
  // an error here and not garbled text.
  auto plain = fernet_decrypt(*key, *token, std::nullopt, &error);
  if (!plain) store_log("[ERROR] Ошибка расшифровки пароля: " + error);
  return plain;
}

// Built on the first call and kept until the process ends; the static owns it, so callers must not
// delete the pointer. If no home directory was found at that moment, the null result is permanent
// as well.
CredentialManager* get_global_credential_manager() {
  static const std::unique_ptr<CredentialManager> instance = []() -> std::unique_ptr<CredentialManager> {
    if (process_home_dir().empty()) return nullptr;
    return std::make_unique<CredentialManager>();
  }();
  return instance.get();
}

void register_credential_lookup() {
  // Hands over a function and not the pointer, so the manager is built, and its file created, only
  // when the provider is called. The provider can return null.
  set_credential_lookup_provider([]() -> CredentialLookup* { return get_global_credential_manager(); });
}

// Narrows the entry to what a login needs; an API key is not passed on. has_password without a
// password still marks one that could not be decrypted.
std::optional<StoredLogin> CredentialManager::stored_login_for(const std::string& source_url) {
  auto entry = get_credentials_for_source(source_url);
  if (!entry) return std::nullopt;
  return StoredLogin{entry->username, entry->has_password, entry->password, entry->domain};
}

// The entry is rebuilt from these two values, so a domain or API key stored earlier for the source
// is not carried over.
bool CredentialManager::remember_login(const std::string& source_url, const std::string& username,
                                       const std::string& password) {
  return save_credentials_for_source(source_url, username, password);
}

}  // namespace qvt
