// Test helper for scripts/try_old_root.sh: the program's own credential store,
// HTTPS download, signature check and kit unpacking, linked as portably as the real
// executables, so that an older system's libcrypto and libcurl serve them.
//   old_root_probe credential <file>
//   old_root_probe download <https url> <CA file> <destination> <sha256>
//   old_root_probe verify <file> <raw signature file> <public key PEM file>
//   old_root_probe treeview <xwd file> <tk869|own> <fix|as-is>
//     a tree view with one row tagged green on yellow, under Tk 8.6.9's
//     style map or the system Tk's own, with or without the window's fix-up,
//     then a shot of the whole screen by xwd
//   old_root_probe kit <kit .tar.gz> <target folder>   (also names the inflater)
// Prints one line and exits 0 on success.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/download/downloader.h"
#include "core/process/child_process.h"
#include "gui/tk/tk_bridge.h"
#include "updater/release_trust.h"
#include "utils/credentials/credential_manager.h"
#include "utils/kits/offline/offline_kit_extract.h"
#include "utils/kits/tar/gzip_stream.h"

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
  if (command == "treeview" && argc == 5) {
    const std::string map = argv[3], fix = argv[4];
    std::string error;
    if (!qvt::tcl_init(&error) || !qvt::tk_init(&error)) return report(false, "Tk: " + error);
    if (map == "tk869")
      qvt::tcl_call({"ttk::style", "map", "Treeview", "-background",
                     "disabled #d9d9d9 {!disabled !selected} #ffffff selected #4a6984", "-foreground",
                     "disabled #a3a3a3 {!disabled !selected} black selected #ffffff"});
    if (fix == "fix") qvt::keep_treeview_tag_colours();
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"ttk::treeview", ".tree", "-show", "tree"},
             {".tree", "tag", "configure", "ok", "-foreground", "#008000", "-background", "#ffe000"},
             {".tree", "insert", "", "end", "-text", "[OK] Wine", "-tags", "ok"},
             {"pack", ".tree", "-fill", "both", "-expand", "1"},
             {"wm", "geometry", ".", "400x200+0+0"},
             {"tkwait", "visibility", ".tree"},
             {"update"}}) {
      const qvt::TclResult r = qvt::tcl_call(words);
      if (!r.ok) return report(false, words.front() + ": " + r.value);
    }
    const qvt::ChildRun shot =
        qvt::ChildProcess::run({"xwd", "-root", "-silent", "-out", argv[2]}, std::chrono::seconds(60));
    const bool ok = shot.exited() && shot.exit_code == 0;
    return report(ok, ok ? "карта цветов: " + qvt::tcl_call({"ttk::style", "map", "Treeview"}).value
                         : "xwd: " + shot.error + shot.err);
  }
  if (command == "kit" && argc == 4) {
    const auto result = qvt::extract_kit_members(argv[2], argv[3]);
    const std::string inflater = std::string(" (") + qvt::gzip_inflater_name() + ")";
    return report(result.ok, result.ok ? "распаковано файлов: " + std::to_string(result.files) + inflater
                                       : "набор не распакован: " + result.error + inflater);
  }
  return report(false, "неизвестная команда");
}
