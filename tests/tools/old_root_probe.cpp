// Test helper for scripts/try_old_root.sh: the program's own credential store,
// HTTPS download and signature check, linked as portably as the real
// executables, so that an older system's libcrypto and libcurl serve them.
//   old_root_probe credential <file>
//   old_root_probe download <https url> <CA file> <destination> <sha256>
//   old_root_probe verify <file> <raw signature file> <public key PEM file>
// Prints one line and exits 0 on success.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/download/downloader.h"
#include "updater/release_trust.h"
#include "utils/credentials/credential_manager.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int report(bool ok, const std::string& text) {
  std::printf("%s\n", text.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "credential" && argc == 3) {
    const std::string source = "smb://fileserver.local/share", password = "пароль \"с\" кавычками";
    if (!qvt::CredentialManager(argv[2]).save_credentials_for_source(source, "оператор", password))
      return report(false, "сохранить учётные данные не удалось");
    const auto read = qvt::CredentialManager(argv[2]).get_credentials_for_source(source);
    const bool ok = read && read->username == "оператор" && read->password == password;
    return report(ok, ok ? "учётные данные сохранены и прочитаны" : "прочитаны не те учётные данные");
  }
  if (command == "download" && argc == 6) {
    qvt::DownloadSettings settings;
    settings.ca_file = argv[3];
    qvt::DownloadOptions options;
    options.expected_sha256 = argv[5];
    const auto result = qvt::UniversalDownloader(settings).download_file(argv[2], argv[4], options);
    return report(result.ok, result.ok ? "загружено" : result.text);
  }
  if (command == "verify" && argc == 5) {
    std::string error;
    const bool ok = qvt::verify_ed25519_signature(read_all(argv[2]), read_all(argv[3]), read_all(argv[4]), &error);
    return report(ok, ok ? "подпись верна" : "подпись отвергнута: " + error);
  }
  return report(false, "неизвестная команда");
}
