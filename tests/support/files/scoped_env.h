// Sets or unsets environment variables for one scope and restores them.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qvt::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`; nothing unsets it.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* cur = std::getenv(name.c_str());
      saved_[name] = cur ? std::optional<std::string>(cur) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    return *this;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qvt::test
