/*
 * Holds one process-wide provider function behind a mutex and asks it for the credential store on
 * each lookup; nothing is cached here.
 */
#include "core/download/credential_lookup.h"

#include <mutex>

namespace qvt {
namespace {

std::mutex g_provider_mutex;
std::function<CredentialLookup*()> g_provider;

}  // namespace

void set_credential_lookup_provider(std::function<CredentialLookup*()> provider) {
  std::lock_guard<std::mutex> lock(g_provider_mutex);
  g_provider = std::move(provider);
}

CredentialLookup* get_credential_lookup() {
  std::function<CredentialLookup*()> provider;
  {
    // Copied under the lock but called outside it, so a provider that registers again cannot
    // deadlock.
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    provider = g_provider;
  }
  if (!provider) return nullptr;
  try {
    return provider();
  } catch (...) {
    return nullptr;  // the store logs its own failures
  }
}

}  // namespace qvt
