/*
 * Checks when a catalog component counts as installed, how its fields and prefix path fall back,
 * and which Wine folders belong to it. Each test writes files under a temporary home, loads a
 * small catalog into process-wide tables and then queries by component id, so the catalog has to
 * be loaded before the query. The status hook is shared by the whole process too, and the fixture
 * clears it around each of its tests. One test needs a real Wine prefix, and the last one changes
 * system paths and therefore runs in a sandbox.
 */
#include "utils/components/component_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config/catalog.h"
#include "support/machine/real_wine_prefix.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

// The tables are replaced first and the dependency graph reset after them, so that a graph built
// from an earlier catalog does not answer for the new records.
void load_components(const Json& components) {
  build_catalog_tables(Json{{"components", components}, {"archives", Json::array()}}, std::nullopt);
  reset_dependency_graph();
}

// The installed test against a temporary home and temporary absolute paths.
class InstalledCheckTest : public ::testing::Test {
 protected:
  // SUDO_USER is cleared so that a run started through sudo sees the same environment as a plain
  // one. With HOME set to the temporary folder, "~/cache/marker" in a record means the file a test
  // wrote there.
  void SetUp() override {
    unsetenv("SUDO_USER");
    setenv("HOME", tmp.path().c_str(), 1);
    set_wine_config_status_hook({});
  }
  // The hook outlives the fixture object. The hook test ends with a throwing one registered, which
  // would otherwise stay in place for later tests.
  void TearDown() override { set_wine_config_status_hook({}); }
  std::string at(const std::string& rel) const { return (tmp / rel).string(); }
  test::TempDir tmp;
};

// Each row becomes a catalog of one component, so no other record can supply a prefix or a
// dependency. The rows share the files written here.
TEST_F(InstalledCheckTest, CheckKindsTable) {
  tmp.write("opt/app/bin/app", "x");
  tmp.write("opt/app/lib/a.so", "x");
  tmp.write("cache/marker", "x");
  tmp.write("prefix/drive_c/app/app.exe", "x");
  // Either sign makes a prefix ready: this folder holds only system.reg, while "prefix" holds only
  // drive_c. The empty folder below has neither and is refused.
  tmp.write("ready_prefix/system.reg", "x");
  fs::create_directories(at("empty_prefix"));
  // The file ends in a newline but the expected value is "0" without one, so the comparison has to
  // ignore trailing whitespace. The number 0 in a record must match the same text.
  tmp.write("proc/ptrace", "0\n");
  tmp.write("Desktop/app.desktop", "x");

  struct Case { const char* what; Json record; bool expected; };
  // Every listed path must exist, so one hit and one miss give false, and an empty list gives
  // false rather than being trivially true. A path starting with drive_c is looked up below the
  // record's prefix.
  const Case cases[] = {
      {"path present", {{"check_paths", {at("opt/app/bin/app")}}}, true},
      {"second path absent", {{"check_paths", {at("opt/app/bin/app"), at("opt/app/bin/gone")}}}, false},
      {"no check paths", {{"check_paths", Json::array()}}, false},
      {"pattern with one match", {{"check_paths", {at("opt/app/lib/*.so")}}}, true},
      {"pattern without match", {{"check_paths", {at("opt/app/lib/*.dll")}}}, false},
      {"home path", {{"check_paths", {"~/cache/marker"}}}, true},
      {"drive_c under the prefix", {{"check_paths", {"drive_c/app/app.exe"}}, {"wineprefix_path", at("prefix")}}, true},
      {"drive_c with the prefix folder missing",
       {{"check_paths", {"drive_c/app/app.exe"}}, {"wineprefix_path", at("nowhere")}}, false},
      {"prefix with system.reg", {{"check_method", "wineprefix"}, {"wineprefix_path", at("ready_prefix")}}, true},
      {"prefix from the default path", {{"check_method", "wineprefix"}, {"default_wineprefix_path", "~/prefix"}}, true},
      {"empty prefix folder", {{"check_method", "wineprefix"}, {"wineprefix_path", at("empty_prefix")}}, false},
      {"setting with matching text",
       {{"check_method", "system_config"}, {"check_paths", {at("proc/ptrace")}}, {"check_value", "0"}}, true},
      {"setting written as a number",
       {{"check_method", "system_config"}, {"check_paths", {at("proc/ptrace")}}, {"check_value", 0}}, true},
      {"setting with another value",
       {{"check_method", "system_config"}, {"check_paths", {at("proc/ptrace")}}, {"check_value", "1"}}, false},
      {"setting without file",
       {{"check_method", "system_config"}, {"check_paths", {at("proc/none")}}, {"check_value", "0"}}, false},
      {"setting without value", {{"check_method", "system_config"}, {"check_paths", {at("proc/ptrace")}}}, false},
      {"shortcut on the desktop",
       {{"category", "desktop_shortcut"}, {"check_paths", {"~/Desktop/app.desktop"}}}, true},
      {"shortcut missing", {{"category", "desktop_shortcut"}, {"check_paths", {"other.desktop"}}}, false},
  };
  for (const auto& c : cases) {
    // The table is const, so the id is added to a copy.
    Json record = c.record;
    record["id"] = "comp";
    load_components(Json::array({record}));
    EXPECT_EQ(check_component_status("comp"), c.expected) << c.what;
  }
}

TEST_F(InstalledCheckTest, ShortcutFallsBackToTheFirstVirtualDesktop) {
  load_components(Json::parse(R"([{"id": "s", "category": "desktop_shortcut", "check_paths": ["~/Desktop/a.desktop"]}])"));
  EXPECT_FALSE(check_component_status("s"));  // neither desktop folder exists
  // The record still names ~/Desktop; only the file name is found again in Desktops/Desktop1. The
  // catalog is not reloaded, so the changed answer comes from a fresh look at the disk.
  tmp.write("Desktops/Desktop1/a.desktop", "x");
  EXPECT_TRUE(check_component_status("s"));
}

TEST_F(InstalledCheckTest, PrefixPathFallsBackToTheMainPrefixOrFails) {
  tmp.write("main/drive_c/x", "");
  // Component p names no prefix of its own and takes the path from the tovrix_wineprefix record,
  // whose folder has a drive_c.
  load_components(Json::array({{{"id", "tovrix_wineprefix"}, {"wineprefix_path", at("main")}},
                               {{"id", "p"}, {"check_method", "wineprefix"}}}));
  EXPECT_TRUE(check_component_status("p"));
  EXPECT_FALSE(check_component_status("p", at("elsewhere")));  // the caller's path is used unchanged

  // Without the main record there is no path left to derive, which is an error and not "not
  // installed". An id absent from the catalog is simply false.
  load_components(Json::array({{{"id", "p"}, {"check_method", "wineprefix"}}}));
  EXPECT_THROW(check_component_status("p"), WineprefixPathError);
  EXPECT_FALSE(check_component_status("not_in_catalog__x"));
}

TEST_F(InstalledCheckTest, WineConfigAsksTheRegisteredHook) {
  // The check path does not exist, so a true answer can come only from the hook. A hook that
  // throws counts as not installed, and its exception must not reach the caller.
  load_components(Json::array({{{"id", "dxvk"}, {"category", "wine_config"}, {"check_paths", {at("none")}}}}));
  EXPECT_FALSE(check_component_status("dxvk"));  // no hook: the path check decides
  set_wine_config_status_hook([](const std::string&, const Json&) { return true; });
  EXPECT_TRUE(check_component_status("dxvk"));
  set_wine_config_status_hook([](const std::string&, const Json&) -> bool { throw std::runtime_error("x"); });
  EXPECT_FALSE(check_component_status("dxvk"));
}

TEST_F(InstalledCheckTest, CatalogAccessors) {
  load_components(Json::parse(R"([{"id": "a", "name": "A", "nothing": null},
                                 {"id": "p1", "category": "wine_environment", "check_method": "wineprefix"},
                                 {"id": "p2", "category": "wine_environment"}])"));
  // The default replaces only an absent field or an unknown component; a field present with null
  // is returned as null.
  EXPECT_TRUE(get_component_field("a", "nothing", "def").is_null());
  EXPECT_EQ(get_component_field("a", "absent", "def"), "def");
  EXPECT_EQ(get_component_field("zz", "name", "def"), "def");
  EXPECT_EQ(get_component_data("a")->at("name"), "A");
  // Both p1 and p2 have the wine_environment category, but only p1 has the wineprefix check
  // method, and that is what selects it.
  EXPECT_EQ(get_wineprefix_component_ids(), std::vector<std::string>{"p1"});
}

TEST_F(InstalledCheckTest, WineFolders) {
  tmp.write("opt/wine-9.0/bin/wine", "");
  tmp.write("opt/wine64only/bin/wine64", "");
  // The Wine folder is reached through dependencies: app needs p, p needs wine9, and the folder of
  // wine9's path is the answer. Asking for "system" gives /usr/bin in spite of that chain.
  load_components(Json::array({
      {{"id", "wine9"}, {"category", "wine_packages"}, {"path", at("opt/wine-9.0/bin/wine")}},
      {{"id", "p"}, {"category", "wine_environment"}, {"wineprefix_path", "~/p"}, {"dependencies", {"wine9"}}},
      {{"id", "app"}, {"dependencies", {"p"}}},
  }));
  const std::string bin9 = at("opt/wine-9.0/bin");
  EXPECT_EQ(get_wine_bin_path("system", "app"), "/usr/bin");
  EXPECT_EQ(get_wine_bin_path("kelmora", "app"), bin9);
  // With no component id, the prefix path finds record p, and its dependency leads to wine9.
  EXPECT_EQ(get_wine_bin_path("kelmora", "", nullptr, "~/p"), bin9);
  // A path ending in bin/wine64 keeps its folder (never ".../bin64").
  Json wine64 = {{"path", at("opt/wine64only/bin/wine64")}};
  EXPECT_EQ(get_wine_bin_path("kelmora", "", &wine64), at("opt/wine64only/bin"));
  // No library folder was created under wine-9.0, so this is the fallback answer. The sandbox test
  // creates lib/wine and gets that instead.
  EXPECT_EQ(get_wine_lib_path("kelmora", "app"), at("opt/wine-9.0/lib64/wine"));

  load_components(Json::array());
  EXPECT_EQ(get_wine_bin_path(), "/usr/bin");
}

// A prefix fresh from the real wineboot holds Wine's own builds of Windows
// DLLs (msvcp140.dll, vcruntime140_1.dll, d3d11.dll ...): a component checked
// by such DLLs is not installed until real ones replace them, as winetricks
// does. Other files Wine made still count.
TEST_F(InstalledCheckTest, WineOwnDllsOfARealPrefixAreNoComponent) {
  if (const std::string why = test::real_wine_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const std::string error = test::make_real_wine_prefix(tmp / "prefix");
  ASSERT_TRUE(error.empty()) << error;
  const fs::path sys32 = tmp / "prefix/drive_c/windows/system32";
  // A Windows DLL as an installer leaves it: a DOS header and its stub text.
  auto put_windows_dll = [&](const std::string& name) {
    // Removed first because a prefix may hold links to Wine's own files, and opening a link for
    // writing would overwrite its target instead of replacing the link.
    fs::remove(sys32 / name);
    // The two bytes of "MZ" and 0x3e zeros make 0x40, so the stub text starts just where Wine's
    // files carry their marker.
    std::ofstream(sys32 / name, std::ios::binary)
        << "MZ" << std::string(0x3e, '\0') << "This program cannot be run in DOS mode.";
  };
  // The two flags are the expected answers before and after the Windows DLLs are put in.
  struct Case { const char* what; std::vector<std::string> paths; bool wine_only; bool windows; };
  const Case cases[] = {
      {"the Visual C++ runtime's DLLs",
       {"drive_c/windows/system32/msvcp140.dll", "drive_c/windows/system32/vcruntime140_1.dll"}, false, true},
      {"a pattern of DLLs", {"drive_c/windows/system32/msvcp14*.dll"}, false, true},
      {"a pattern over Wine's Direct3D DLLs", {"drive_c/windows/system32/d3d1*.dll"}, false, true},
      {"Wine's text files", {"drive_c/windows/win.ini", "drive_c/windows/system.ini"}, true, true},
  };
  auto check = [&](const Case& c) {
    load_components(Json::array({{{"id", "comp"}, {"category", "winetricks"}, {"check_paths", c.paths},
                                  {"wineprefix_path", at("prefix")}}}));
    return check_component_status("comp");
  };
  for (const auto& c : cases) EXPECT_EQ(check(c), c.wine_only) << "as wineboot left it: " << c.what;
  // Of the d3d1*.dll matches only d3d11.dll is replaced, so one real DLL is enough for a pattern
  // even where Wine's others remain.
  for (const char* name : {"msvcp140.dll", "vcruntime140_1.dll", "d3d11.dll"}) put_windows_dll(name);
  for (const auto& c : cases) EXPECT_EQ(check(c), c.windows) << "with Windows DLLs: " << c.what;
}

TEST(InstalledCheckSystem, SudoersAndSystemWine) {
  QVT_REQUIRE_SANDBOX();
  // The checks overwrite /etc/sudoers and /usr/bin/wine, so they run in a child. Its failures are
  // gathered in checks and reach the parent as the exit code, which must be 0.
  auto result = test::run_in_sandbox([] {
    test::ChildChecks checks;
    unsetenv("SUDO_USER");
    load_components(Json::array({
        {{"id", "sudo_nopasswd_all"}, {"check_method", "sudoers_nopasswd_all"}},
        {{"id", "wine9"}, {"category", "wine_packages"}, {"path", "/opt/wine-9.0/bin/wine"}},
        {{"id", "wine_system"}, {"category", "wine_packages"}, {"check_paths", {"/usr/bin/wine"}}},
    }));
    // The drop-in alone is enough for a true answer, so it must be gone while the sudoers file is
    // being tested.
    fs::remove("/etc/sudoers.d/99-astra-nopasswd-all");
    {
      // The rule is there but commented out behind leading spaces. The inner block closes the
      // stream, so the text is on disk before the check reads it.
      std::ofstream("/etc/sudoers") << "root ALL=(ALL) ALL\n  # %astra-admin ALL=(ALL) NOPASSWD: ALL\n";
    }
    checks.expect(!check_component_status("sudo_nopasswd_all"), "commented sudoers line counts");
    { std::ofstream("/etc/sudoers", std::ios::app) << "%astra-admin ALL=(ALL) NOPASSWD: ALL\n"; }
    checks.expect(check_component_status("sudo_nopasswd_all"), "sudoers line not found");
    { std::ofstream("/etc/sudoers") << "root ALL=(ALL) ALL\n"; }
    // The main file has just lost its rule, so the drop-in decides alone, and with the content "x"
    // its mere presence counts.
    fs::create_directories("/etc/sudoers.d");
    { std::ofstream("/etc/sudoers.d/99-astra-nopasswd-all") << "x\n"; }
    checks.expect(check_component_status("sudo_nopasswd_all"), "drop-in not found");

    fs::create_directories("/opt/wine-9.0/bin");
    fs::create_directories("/opt/wine-9.0/lib/wine");
    { std::ofstream("/opt/wine-9.0/bin/wine") << "x"; }
    fs::remove("/usr/bin/wine");
    // The system path now leads to the catalog's own Wine in /opt, which must not pass for a
    // system package.
    fs::create_symlink("/opt/wine-9.0/bin/wine", "/usr/bin/wine");
    checks.expect(!check_component_status("wine_system"), "own Wine counted as system Wine");
    // The link has to go first, or the script would be written through it into
    // /opt/wine-9.0/bin/wine.
    fs::remove("/usr/bin/wine");
    { std::ofstream("/usr/bin/wine") << "#!/bin/sh\n"; }
    checks.expect(check_component_status("wine_system"), "system Wine not found");
    checks.expect(get_wine_lib_path("kelmora", "wine9") == "/opt/wine-9.0/lib/wine", "lib folder of /opt/wine-");
    return checks.exit_code();
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
