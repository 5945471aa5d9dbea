// What the component download asks of the credential store, which lives on a
// higher floor (utils/credentials): the login remembered for a source, and
// remembering a new one. The store implements this and registers itself at
// start-up; without a registration no login is remembered.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qvt {

struct StoredLogin {
  std::optional<std::string> username;
  bool has_password = false;            // the entry holds a password
  std::optional<std::string> password;  // nothing when undecryptable
  std::optional<std::string> domain;
};

class CredentialLookup {
 public:
  virtual ~CredentialLookup() = default;
  // Nothing when the server of `source_url` has no entry.
  virtual std::optional<StoredLogin> stored_login_for(const std::string& source_url) = 0;
  // Replaces the server's entry; true when written.
  virtual bool remember_login(const std::string& source_url, const std::string& username,
                              const std::string& password) = 0;
};

// The process-wide lookup, built on first use by the registered provider;
// nullptr when none is registered or it fails.
void set_credential_lookup_provider(std::function<CredentialLookup*()> provider);
CredentialLookup* get_credential_lookup();

}  // namespace qvt
