// The surroundings of a download from the loopback peers, pointed at a test
// folder: the real user's home and the secret folder in it, no hand-over, the
// network gate open, a credential store of its own, no pause between
// attempts, and the global sources the test sets.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/catalog_json.h"
#include "core/download/component_download.h"
#include "core/transfer/download_settings.h"
#include "utils/credentials/credential_manager.h"

namespace qvt::test {

class LoopbackDownloads {
 public:
  explicit LoopbackDownloads(const std::filesystem::path& dir) : dir_(prepared(dir)), store(dir / "store.json") {}
  LoopbackDownloads(const LoopbackDownloads&) = delete;
  LoopbackDownloads& operator=(const LoopbackDownloads&) = delete;

  // Settings for a downloader of the test.
  DownloadSettings settings() const {
    DownloadSettings s;
    s.network_available = [] { return true; };
    s.real_user_home = [dir = dir_] { return dir / "home"; };
    s.fix_permissions = [](const std::filesystem::path&, bool) {};
    s.secret_temp_dir = dir_;
    return s;
  }
  // Hooks of a component download: this store, these sources, no pauses, and
  // relative local paths under <dir>/Kelmora.
  ComponentDownloadHooks hooks() {
    ComponentDownloadHooks h;
    h.kelmora_dir = [dir = dir_] { return dir / "Kelmora"; };
    h.credential_store = [this] { return &store; };
    h.sleep_one_second = [this] { ++sleeps; };
    h.global_sources = &globals;
    return h;
  }

  // A download source record.
  static Json source(const std::string& id, const std::string& type, int priority, Json params = Json::object(),
                     bool enabled = true) {
    Json s = {{"id", id}, {"name", "Источник " + id}, {"type", type}, {"priority", priority}, {"params", params}};
    if (!enabled) s["enabled"] = false;
    return s;
  }
  // An HTTP source serving "http://127.0.0.1:<port><base>".
  static Json http_source(const std::string& id, int priority, int port, const std::string& base = "/files") {
    return source(id, "http", priority, {{"base_url", "http://127.0.0.1:" + std::to_string(port) + base}});
  }

 private:
  static std::filesystem::path prepared(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "home");
    return dir;
  }
  std::filesystem::path dir_;

 public:
  CredentialManager store;
  Json globals = Json::array();
  int sleeps = 0;
};

// A catalog archive record kept at `local_path` (under "pkg" on a source);
// `extra` adds fields or replaces them.
inline Json catalog_archive(const std::string& id, const std::string& local_path, Json extra = Json::object()) {
  Json a = {{"id", id}, {"local_path", local_path}, {"folder_path", "pkg"},
            {"file_name", std::filesystem::path(local_path).filename().string()}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

}  // namespace qvt::test
