// The credential store: logins of download sources in one JSON file in the
// running account's home, keyed by the server part of a source URL.
//
// Passwords and API keys are kept as Fernet tokens under a key derived from
// public facts of the machine (host name, user, home). That is obfuscation
// against a casual look, not protection: anyone who can read the file and knows
// these facts can recover the secrets. The file is therefore kept at mode 0600
// and owned by the account it belongs to.
//
// No operation throws; failures come back as null/false/the empty structure and
// a log line. Secrets never appear in a log line.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/download/credential_lookup.h"

namespace qvt {

inline constexpr const char* CREDENTIALS_FILE_NAME = ".qvt-credentials.json";

// The facts the store key is derived from.
struct CredentialKeyFacts {
  std::string host;
  std::string user;
  std::string home;
};

// Host name of the system; USER, else SUDO_USER, else "unknown"; the process's home.
CredentialKeyFacts current_credential_key_facts();
// The running process's home: HOME, else the account's entry; empty when neither.
std::filesystem::path process_home_dir();

// PBKDF2-HMAC-SHA256, 100,000 iterations, 32 bytes, as URL-safe base64 (a Fernet key).
// Salt: SHA-256 of "host:user:home"; password: "host" followed by "user".
std::optional<std::string> derive_credential_key(const CredentialKeyFacts& facts);

// Server key of a source URL ("smb://srv/share/f" -> "smb://srv").
std::string normalize_source_url(const std::string& source_url);

// Whether Fernet tokens and the key derivation can be used in this run.
bool cipher_facility_available();

// One stored login, as read back. A field is set when the entry holds it; a
// secret that cannot be decrypted is marked present with no value.
struct SourceCredentials {
  std::optional<std::string> username;
  std::optional<std::string> domain;
  bool has_password = false;
  std::optional<std::string> password;
  bool has_api_key = false;
  std::optional<std::string> api_key;
};

class CredentialManager : public CredentialLookup {
 public:
  struct Options {
    // Facts for the key; the running system's by default.
    std::function<CredentialKeyFacts()> key_facts = current_credential_key_facts;
    // Overrides the cipher facility check (tests of a build without it).
    std::optional<bool> cipher_available;
  };

  // Empty path: ~/.qvt-credentials.json in the process's home. Ensures the file.
  explicit CredentialManager(std::filesystem::path credentials_file = {});
  CredentialManager(std::filesystem::path credentials_file, Options options);

  const std::filesystem::path& credentials_file() const { return credentials_file_; }

  // The whole structure {"version": "1.0", "credentials": {...}}; the empty one on any error.
  nlohmann::json load_credentials();
  // Replaces the whole file (previous one kept as <file>.bak); true when written.
  bool save_credentials(const nlohmann::json& credentials_data);

  // Nothing when the server has no entry or on error.
  std::optional<SourceCredentials> get_credentials_for_source(const std::string& source_url);
  // The same entry as the component download reads it.
  std::optional<StoredLogin> stored_login_for(const std::string& source_url) override;
  bool remember_login(const std::string& source_url, const std::string& username,
                      const std::string& password) override;
  // Replaces the server's entry as a whole with the given non-empty fields.
  bool save_credentials_for_source(const std::string& source_url,
                                   const std::optional<std::string>& username = std::nullopt,
                                   const std::optional<std::string>& password = std::nullopt,
                                   const std::optional<std::string>& domain = std::nullopt,
                                   const std::optional<std::string>& api_key = std::nullopt);

  // Stored form of a secret (standard base64 of a Fernet token), or nothing.
  std::optional<std::string> encrypt_password(const std::string& password);
  std::optional<std::string> decrypt_password(const std::string& encrypted_password);

  // The derived key, cached in memory after the first derivation; never stored.
  std::optional<std::string> _get_encryption_key();
  // Creates the file when missing, repairs its mode when not 0600.
  void _ensure_credentials_file();

 private:
  bool cipher_available() const;

  std::filesystem::path credentials_file_;
  Options options_;
  std::mutex key_mutex_;
  std::optional<std::string> cached_key_;
};

// The process-wide store at the default path, created on first use; null when
// the process has no home to keep it in.
CredentialManager* get_global_credential_manager();
// Makes the process-wide store the component download's credential lookup.
void register_credential_lookup();

}  // namespace qvt
