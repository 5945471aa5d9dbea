// What each variant executable tells the self-updater as it starts: that it
// runs as an installed program rather than from a development tree, and the
// release key every update must be signed with. The variant entry point sets
// both from values compiled into it; until then updates are refused.
#pragma once

#include <string>

namespace qvt {

void set_runs_as_installed_executable(bool installed);
bool runs_as_installed_executable();

// The Ed25519 public key of the releases, as a PEM SubjectPublicKeyInfo block.
void set_release_public_key_pem(std::string pem);
std::string release_public_key_pem();

}  // namespace qvt
