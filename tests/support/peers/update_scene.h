// The self-update tests' scene: an install folder, a signed release and the
// window that would take the restart.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/release_fixture.h"
#include "support/files/scoped_env.h"
#include "support/fakes/self_update_fakes.h"
#include "support/files/temp_dir.h"
#include "updater/self_updater.h"

namespace qvt::test {

namespace fs = std::filesystem;

namespace scene_files {

// A file that cannot be opened reads as an empty string, without an error, so the checks below
// compare the folder's names before its contents.
inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Sorted because directory iteration has no defined order and the callers compare with a fixed
// list.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace scene_files

using namespace scene_files;

// A bare number is enough for chown, so no such account has to exist. Being other than root, it
// shows when a swap run as root loses the owner.
inline constexpr uid_t OWNER = 4242;
inline const std::string NEW_VERSION = "V5.6.0";
inline const std::string NEW_BUILD = "2026-06-01 12:00";

// An install folder with QVT-Morvane and QVT-Morvane-Min (the user's when the
// tests run as root), Astra 1.8, a signed release V5.6.0 in `release`, and the
// window that would take the restart.
class UpdateScene {
 public:
  // Everything lies below `base` (a fresh test folder when empty).
  explicit UpdateScene(const fs::path& base = {})
      : root_(base.empty() ? dir_.path() : base), loopback_(root_ / "net"), variant_("QVT_UI_VARIANT", std::nullopt), gui_(&window) {
    // The members are already initialized here, so trust_ is in force. The release must be
    // complete before it is signed.
    install_old("QVT-Morvane", "old full");
    install_old("QVT-Morvane-Min", "old min");
    test::write_release(release(), NEW_VERSION, NEW_BUILD,
                        {{"QVT-Morvane-1-8", test::release_executable("new full")},
                         {"QVT-Morvane-Min-1-8", test::release_executable("new min")}});
    // EXPECT, not ASSERT, because a fatal assertion returns from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(test::sign_release(release()), "");
  }

  fs::path install() const { return root_ / "install"; }
  fs::path release() const { return root_ / "release"; }
  fs::path published(const std::string& name) const { return release() / "VurIvaviz" / name; }

  // Remembers the bytes as read back from disk, for expect_untouched() to compare. Installing the
  // same name again replaces the remembered copy; a third name would fail both expect_ checks,
  // which demand exactly the two standard files.
  void install_old(const std::string& name, const std::string& tag) {
    const fs::path p = install() / name;
    write_bytes(p, test::release_executable(tag));
    ::chmod(p.c_str(), 0755);
    if (::geteuid() == 0) EXPECT_EQ(::chown(p.c_str(), OWNER, OWNER), 0);
    old_[name] = read_bytes(p);
  }

  // The release over loopback HTTP as source "main".
  Json serve_http() {
    // The "/rel" prefix has to agree between the served folder and the source's base address. The
    // id "main" is the one choose() picks by default.
    test::serve_folder(http, "/rel", release());
    sources = Json::array({LoopbackDownloads::http_source("main", 1, http.port(), "/rel")});
    return sources[0];
  }

  std::unique_ptr<SelfUpdater> updater(SwapFileOps* ops = nullptr, std::optional<std::string> user = std::nullopt,
                                       std::optional<std::string> password = std::nullopt,
                                       std::vector<std::string> program_args = {}) {
    SelfUpdaterOptions o;
    // The updater is told it is V5.5.400 on platform "1-8", so the constructor's V5.6.0 is newer
    // and its file names carry the matching "-1-8" ending. The options hold pointers to `sources`
    // and `ops`, so keep the scene and `ops` alive while the updater is in use.
    o.current_path = install() / "QVT-Morvane";
    o.install_binary_dir = install();
    o.detect_platform = [] { return std::optional<std::string>("1-8"); };
    o.download_settings = loopback_.settings();
    o.update_sources = &sources;
    o.settings_path = (root_ / ".settings.json").string();
    o.program_args = std::move(program_args);
    o.file_ops = ops;
    return std::make_unique<SelfUpdater>("V5.5.400", "2026-04-30 16:16", user, password, o);
  }

  // The record the operator confirmed.
  static void choose(SelfUpdater& u, const std::string& version = NEW_VERSION, const std::string& build = NEW_BUILD,
                     const std::string& reason = "new_version", const std::string& id = "main") {
    // The defaults describe the release the constructor wrote; passing another version or build
    // makes the confirmed record disagree with what is served.
    UpdateSourceInfo info;
    info.id = id;
    info.version = version;
    info.build_time = build;
    info.update_reason = reason;
    u._restore_source_params(&info);
  }

  // Installed files as they were and nothing beside them.
  void expect_untouched() const {
    EXPECT_EQ(names_in(install()), (std::vector<std::string>{"QVT-Morvane", "QVT-Morvane-Min"}));
    // Compared inside EXPECT_TRUE so that a mismatch prints the file's name, not two whole
    // executables.
    for (const auto& [name, bytes] : old_) EXPECT_TRUE(read_bytes(install() / name) == bytes) << name << " changed";
    EXPECT_TRUE(window.posted_delays().empty()) << "no restart";
  }

  // Both executables are the served ones, 0755, still the user's, nothing beside them.
  void expect_swapped() const {
    EXPECT_EQ(names_in(install()), (std::vector<std::string>{"QVT-Morvane", "QVT-Morvane-Min"}));
    const std::pair<const char*, const char*> pairs[] = {{"QVT-Morvane", "QVT-Morvane-1-8"},
                                                         {"QVT-Morvane-Min", "QVT-Morvane-Min-1-8"}};
    for (const auto& [installed, served] : pairs) {
      EXPECT_TRUE(read_bytes(install() / installed) == read_bytes(published(served))) << installed;
      struct stat st{};
      // Fatal on purpose: it leaves the method, so the mode and owner below are not read from an
      // unfilled struct.
      ASSERT_EQ(::stat((install() / installed).c_str(), &st), 0);
      // The mask 07777 also covers the setuid, setgid and sticky bits, so 04755 would fail as
      // well.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << installed;
      if (::geteuid() == 0) EXPECT_EQ(st.st_uid, OWNER) << installed;
    }
  }

 private:
  // Member order matters here. root_ may take its path from dir_, so dir_ is built first; it is
  // also destroyed last, after the server and the other members that work below that folder.
  TempDir dir_;
  fs::path root_;
  LoopbackDownloads loopback_;
  test::ScopedEnv variant_;
  test::TestReleaseTrust trust_;
  std::map<std::string, std::string> old_;

 public:
  // Declared ahead of gui_, which is given its address, so the window outlives that registration.
  test::RecordingSelfUpdateWindow window;

 private:
  test::GuiInstanceScope gui_;

 public:
  HttpTestServer http;
  // Empty until serve_http() fills it, so an updater made without that call is given no sources.
  Json sources = Json::array();
};

}  // namespace qvt::test
