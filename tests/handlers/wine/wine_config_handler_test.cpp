// The DLL toggle: the edge cases as one table of cases, each a prefix set up,
// a record, a sequence of calls and what must be found afterwards; then the
// operation types and the shared status check; then a prefix the real
// wineboot made.
#include "handlers/wine/wine_config_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/real_wine_prefix.h"
#include "support/files/temp_dir.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t T1 = 1700000000;  // backups are named in local time

// Formats the local-time suffix the tests expect after a backup's stem. Using localtime_r keeps
// the expected names right in whatever time zone the tests run.
std::string stamp(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

// A prefix with two large DLLs in system32, a handler on a settable clock.
class DxvkToggle {
 public:
  DxvkToggle() {
    set_gui_instance(&log_);
    dll("d3d11.dll", 600000, "v1");
    dll("dxgi.dll", 600000, "v1");
  }
  // The global pointer is cleared here because log_ is destroyed right after this body; otherwise
  // the global would point at a dead object until the next fixture is built.
  ~DxvkToggle() { set_gui_instance(nullptr); }

  fs::path prefix() const { return tmp_ / "pfx"; }
  fs::path sys32() const { return prefix() / "drive_c/windows/system32"; }
  // A DLL of `size` bytes that starts with `tag`.
  void dll(const std::string& name, std::size_t size, const std::string& tag,
           const std::string& folder = "drive_c/windows/system32") {
    // Size 10 with tag v1 gives v1 and eight x. The comparison keeps the unsigned subtraction from
    // wrapping round to a huge length when the tag is longer.
    std::string content = tag + std::string(size > tag.size() ? size - tag.size() : 0, 'x');
    // The name may climb out of the folder: from drive_c/windows/system32, three steps of ../ lead
    // to the prefix itself, which is how cases place a DLL copy inside a backup folder there.
    tmp_.write("pfx/" + folder + "/" + name, content);
  }
  std::string tag_of(const fs::path& p) const { return test::TempDir::read(p).substr(0, 2); }
  // absent.dll is listed but not created, so messages count out of 3 while at most two DLLs can be
  // found. Fields in extra replace the defaults of the same name, such as the prefix or the DLL
  // list.
  Json record(const Json& extra = Json::object()) const {
    Json r = {{"category", "wine_config"},
              {"operation_type", "dxvk_toggle"},
              {"wineprefix_path", prefix().string()},
              {"dll_list", {"d3d11.dll", "dxgi.dll", "absent.dll"}},
              {"backup_dir", "dxvk"}};
    r.update(extra);
    return r;
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix()))
      if (e.is_directory() && e.path().filename() != "drive_c") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_;
  test::LogWindow log_;
  test::RecordingStatus status_;
  std::time_t now_ = T1;
  // Being last, the handler is built after status_ and now_ and destroyed before them, so its
  // status pointer and clock callback stay valid for its whole life. Both refer to this very
  // object, so copying or moving the fixture would leave them pointing at the old one.
  WineConfigHandler handler_{[this] {
                               HandlerOptions o;
                               o.status_manager = &status_;
                               return o;
                             }(),
                             [this] { return now_; }};
};

// One row of the table. An empty arrange or verify is skipped, and an empty logged means the log
// is not compared. act returns the value of its last call, which is matched against result.
struct ToggleCase {
  std::string name;
  std::function<void(DxvkToggle&)> arrange;
  Json fields;
  std::function<bool(DxvkToggle&, WineConfigHandler&, const Json&)> act;
  bool result;
  ComponentTag status;  // last status; none for none set
  std::string logged;
  std::function<void(DxvkToggle&)> verify;
};

TEST(DxvkToggleTable, EdgeCases) {
  auto install = [](DxvkToggle&, WineConfigHandler& h, const Json& r) { return h.install("dxvk", r); };
  auto uninstall = [](DxvkToggle&, WineConfigHandler& h, const Json& r) { return h.uninstall("dxvk", r); };
  const ToggleCase cases[] = {
      {"switch off: each present DLL renamed, copies in one dated backup",
       nullptr, Json::object(), install, true, ComponentTag::ok, "Отключено DLL: 2 из 3",
       [](DxvkToggle& t) {
         EXPECT_TRUE(fs::exists(t.sys32() / "d3d11.dll.dxvk_disabled"));
         EXPECT_FALSE(fs::exists(t.sys32() / "d3d11.dll"));
         EXPECT_EQ(t.backups(), std::vector<std::string>{"dxvk_" + stamp(T1)});
         EXPECT_EQ(t.tag_of(t.prefix() / ("dxvk_" + stamp(T1)) / "dxgi.dll"), "v1");
       }},
      {"a DLL below the default minimum size is left alone, and no backup is made",
       [](DxvkToggle& t) {
         // The 600000-byte file is overwritten with 1000 bytes and the other DLL removed, so a
         // single undersized file remains. The message's count of 1 is that file; the two absent
         // names are not counted as skipped.
         t.dll("d3d11.dll", 1000, "v1");
         fs::remove(t.sys32() / "dxgi.dll");
       },
       Json::object(), install, false, ComponentTag::missing,
       "DLL не найдены для отключения (пропущено 1 файлов)",
       [](DxvkToggle& t) {
         EXPECT_TRUE(fs::exists(t.sys32() / "d3d11.dll"));
         EXPECT_TRUE(t.backups().empty());
       }},
      {"min_size 0 switches off whatever the size",
       [](DxvkToggle& t) { t.dll("d3d11.dll", 10, "v1"); }, {{"min_size", 0}}, install, true, ComponentTag::ok,
       "Отключено DLL: 2 из 3", nullptr},
      {"one DLL already off: installed, nothing touched, no status",
       [](DxvkToggle& t) { fs::rename(t.sys32() / "dxgi.dll", t.sys32() / "dxgi.dll.dxvk_disabled"); },
       Json::object(), install, true, ComponentTag::none, "",
       [](DxvkToggle& t) {
         // d3d11.dll is still on and large enough, yet it stays: one renamed DLL is enough for the
         // component to count as installed, and install then returns true without working on the
         // rest.
         EXPECT_TRUE(fs::exists(t.sys32() / "d3d11.dll"));
         EXPECT_TRUE(t.backups().empty());
       }},
      {"two runs a second apart: switching on takes the later backup",
       nullptr, Json::object(),
       [](DxvkToggle& t, WineConfigHandler& h, const Json& r) {
         EXPECT_TRUE(h.install("dxvk", r));
         // Both DLLs are put back by hand because a file still carrying the suffix would make the
         // next install a no-op, and no second backup would be made.
         fs::rename(t.sys32() / "d3d11.dll.dxvk_disabled", t.sys32() / "d3d11.dll");
         fs::rename(t.sys32() / "dxgi.dll.dxvk_disabled", t.sys32() / "dxgi.dll");
         // New content tells the two backups apart: the first holds v1, the second v2, so finding
         // v2 after uninstall shows that the first folder was not the source.
         t.dll("d3d11.dll", 600000, "v2");
         t.now_ = T1 + 1;
         EXPECT_TRUE(h.install("dxvk", r));
         return h.uninstall("dxvk", r);
       },
       true, ComponentTag::missing, "Восстановлено DLL: 2 из 3",
       [](DxvkToggle& t) {
         EXPECT_EQ(t.backups().size(), 2u);
         EXPECT_EQ(t.tag_of(t.sys32() / "d3d11.dll"), "v2");
         EXPECT_FALSE(fs::exists(t.sys32() / "d3d11.dll.dxvk_disabled"));
       }},
      {"a second run within the same second reuses the backup folder",
       nullptr, Json::object(),
       [](DxvkToggle& t, WineConfigHandler& h, const Json& r) {
         EXPECT_TRUE(h.install("dxvk", r));
         // One DLL comes back and the other's suffix file is removed, so nothing counts as
         // switched off and the second install does real work. The clock has not moved, so the
         // folder name is the same.
         fs::rename(t.sys32() / "d3d11.dll.dxvk_disabled", t.sys32() / "d3d11.dll");
         fs::remove(t.sys32() / "dxgi.dll.dxvk_disabled");
         return h.install("dxvk", r);
       },
       true, ComponentTag::ok, "", [](DxvkToggle& t) { EXPECT_EQ(t.backups().size(), 1u); }},
      {"switching on takes only this stem's dated folders (not a longer stem's, not an undated one)",
       [](DxvkToggle& t) {
         // Of the folders below, just the first fits the stem dxvk followed by a date and time.
         // The others have an extra word, no date, or a trailing x. Their names sort after the
         // proper one, so a looser match that takes the last name would pick one of them.
         fs::rename(t.sys32() / "d3d11.dll", t.sys32() / "d3d11.dll.dxvk_disabled");
         t.dll("../../../dxvk_20200101_000000/d3d11.dll", 600000, "ok");
         t.dll("../../../dxvk_extra_20990101_000000/d3d11.dll", 600000, "no");
         t.dll("../../../dxvk_zz/d3d11.dll", 600000, "no");
         fs::create_directories(t.prefix() / "dxvk_20991231_235959x");
       },
       Json::object(), uninstall, true, ComponentTag::missing, "DLL восстановлен: d3d11.dll",
       [](DxvkToggle& t) { EXPECT_EQ(t.tag_of(t.sys32() / "d3d11.dll"), "ok"); }},
      {"no backup at all", [](DxvkToggle& t) { fs::rename(t.sys32() / "d3d11.dll", t.sys32() / "d3d11.dll.dxvk_disabled"); },
       Json::object(), uninstall, false, ComponentTag::error, "Резервные копии не найдены", nullptr},
      {"an off DLL without its backup copy stays off",
       [](DxvkToggle& t) {
         fs::rename(t.sys32() / "d3d11.dll", t.sys32() / "d3d11.dll.dxvk_disabled");
         fs::create_directories(t.prefix() / "dxvk_20200101_000000");
       },
       Json::object(), uninstall, false, ComponentTag::error, "Не удалось восстановить DLL",
       [](DxvkToggle& t) { EXPECT_TRUE(fs::exists(t.sys32() / "d3d11.dll.dxvk_disabled")); }},
      {"syswow64 lies under drive_c/windows", [](DxvkToggle& t) { t.dll("d3d11.dll", 600000, "v1", "drive_c/windows/syswow64"); },
       {{"dll_directory", "syswow64"}}, install, true, ComponentTag::ok, "Отключено DLL: 1 из 3",
       [](DxvkToggle& t) { EXPECT_TRUE(fs::exists(t.prefix() / "drive_c/windows/syswow64/d3d11.dll.dxvk_disabled")); }},
      {"drive_c/windows/system32 is the default folder", nullptr, {{"dll_directory", "drive_c/windows/system32"}},
       install, true, ComponentTag::ok, "Отключено DLL: 2 из 3", nullptr},
      {"a DLL folder outside the prefix is refused",
       [](DxvkToggle& t) { t.tmp_.write("outside/d3d11.dll", std::string(600000, 'o')); },
       {{"dll_directory", "drive_c/../../outside"}}, install, false, ComponentTag::error, "Директория с DLL не найдена",
       [](DxvkToggle& t) { EXPECT_TRUE(fs::exists(t.tmp_ / "outside/d3d11.dll")); }},
      {"enable mode: install switches on",
       [](DxvkToggle& t) {
         fs::rename(t.sys32() / "d3d11.dll", t.sys32() / "d3d11.dll.dxvk_disabled");
         t.dll("../../../dxvk_20200101_000000/d3d11.dll", 600000, "ok");
       },
       {{"operation_mode", "enable"}},
       [](DxvkToggle&, WineConfigHandler& h, const Json& r) {
         // Installed while a DLL is off: the install is a no-op; removal switches off.
         EXPECT_TRUE(h.install("dxvk", r));
         // In enable mode the two directions swap, so uninstall is the call that renames.
         // d3d11.dll is already off, which leaves dxgi.dll as the one DLL to rename: 1 out of 3.
         return h.uninstall("dxvk", r);
       },
       true, ComponentTag::ok, "Отключено DLL: 1 из 3",
       [](DxvkToggle& t) { EXPECT_TRUE(fs::exists(t.sys32() / "dxgi.dll.dxvk_disabled")); }},
      {"no dll_list", nullptr, {{"dll_list", Json::array()}}, install, false, ComponentTag::error,
       "Ошибка: dll_list не указан в конфигурации компонента dxvk", nullptr},
      {"no prefix", nullptr, {{"wineprefix_path", ""}}, install, false, ComponentTag::error,
       "Ошибка: WINEPREFIX не получен для dxvk", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new fixture per row gives each its own prefix, log, status record and clock, so no row
    // depends on another or on the order of the table.
    DxvkToggle t;
    if (k.arrange) k.arrange(t);
    const Json r = t.record(k.fields);
    EXPECT_EQ(k.act(t, t.handler_, r), k.result);
    EXPECT_EQ(t.status_.last("dxvk"), k.status);
    if (!k.logged.empty()) {
      std::string all;
      for (const auto& line : t.log_.lines()) all += line + "\n";
      EXPECT_TRUE(t.log_.logged(k.logged)) << k.logged << "\n" << all;
    }
    if (k.verify) k.verify(t);
  }
}

TEST(DxvkToggleTable, OtherOperationTypesFail) {
  DxvkToggle t;
  // Json on the left lets a row give null as the type, and null is answered like a record without
  // an operation type rather than as an unknown one.
  const std::pair<Json, std::string> cases[] = {
      {"dll_override", "DLL override операция пока не реализована для dxvk"},
      {"registry_setting", "Registry setting операция пока не реализована для dxvk"},
      {"wine_env_var", "Wine env var операция пока не реализована для dxvk"},
      {nullptr, "Ошибка: компонент dxvk не имеет operation_type"},
      {"mystery", "Неизвестный тип операции: mystery"},
  };
  for (const auto& [type, line] : cases) {
    Json r = t.record({{"operation_type", type}});
    EXPECT_FALSE(t.handler_.install("dxvk", r)) << line;
    EXPECT_FALSE(t.handler_.uninstall("dxvk", r)) << line;
    EXPECT_FALSE(t.handler_.check_status("dxvk", r)) << line;
    EXPECT_EQ(t.status_.last("dxvk"), ComponentTag::error) << line;
    // Three calls, but the line is expected twice in all. The rows share one fixture, and the
    // count still works per row because each type has its own text.
    EXPECT_EQ(t.log_.count(line), 2u) << line;
  }
}

// The shared installed test answers for wine_config components through the
// hook this handler registered.
TEST(DxvkToggleTable, SharedStatusCheckAsksTheHandler) {
  DxvkToggle t;
  Json r = t.record();
  // The shared check is given an id alone, so the record must be in the catalog under that id for
  // the prefix and DLL names to be found.
  r["id"] = "dxvk";
  build_catalog_tables(Json{{"components", Json::array({r})}, {"archives", Json::array()}}, std::nullopt);
  WineConfigHandler handler;
  EXPECT_FALSE(check_component_status("dxvk"));
  fs::rename(t.sys32() / "dxgi.dll", t.sys32() / "dxgi.dll.dxvk_disabled");
  EXPECT_TRUE(check_component_status("dxvk"));
}

// A prefix fresh from the real wineboot, with the shipped record's fields:
// Wine's own d3d9, d3d10core, d3d11 and dxgi (Wine's PE builds, most of them
// far above min_size) are no DXVK and stay as they are. DXVK's DLLs put in
// their place go off and back on. Wine's own files that an earlier switch-off
// renamed do not read as switched off, and switching on brings them back.
TEST(DxvkToggleTable, WineOwnDirect3DOfARealPrefixIsLeftAlone) {
  if (const std::string why = test::real_wine_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir tmp;
  const fs::path prefix = tmp / "prefix";
  const std::string error = test::make_real_wine_prefix(prefix);
  ASSERT_TRUE(error.empty()) << error;
  const fs::path sys32 = prefix / "drive_c/windows/system32";
  const std::vector<std::string> dlls = {"d3d9.dll", "d3d10core.dll", "d3d11.dll", "dxgi.dll"};
  std::map<std::string, std::string> wine_own;
  for (const auto& dll : dlls) wine_own[dll] = test::TempDir::read(sys32 / dll);
  // Guards the meaning of the test: if this file were below min_size, it would be left alone for
  // its size, and the run would say nothing about telling Wine's files from DXVK's.
  ASSERT_GT(wine_own["d3d11.dll"].size(), 512000u) << "Wine's d3d11.dll is above min_size";

  test::LogWindow log;
  set_gui_instance(&log);
  test::RecordingStatus status;
  HandlerOptions options;
  options.status_manager = &status;
  std::time_t now = T1;
  WineConfigHandler handler(options, [&now] { return now; });
  const Json record = {{"category", "wine_config"},         {"operation_type", "dxvk_toggle"},
                       {"operation_mode", "disable"},       {"wineprefix_path", prefix.string()},
                       {"dll_list", dlls},                  {"dll_directory", "system32"},
                       {"disabled_suffix", ".dxvk_disabled"}, {"backup_dir", "dxvk_disable_backup"},
                       {"min_size", 512000}};
  // Passes when each listed DLL has its original bytes and no renamed twin. The contents are
  // compared inside EXPECT_TRUE so that a failure prints the file name and not whole binaries.
  auto wine_files_in_place = [&](const std::string& when) {
    for (const auto& dll : dlls) {
      EXPECT_TRUE(test::TempDir::read(sys32 / dll) == wine_own[dll]) << when << ": " << dll;
      EXPECT_FALSE(fs::exists(sys32 / (dll + ".dxvk_disabled"))) << when << ": " << dll;
    }
  };
  auto logged = [&](const std::string& line) {
    std::string all;
    for (const auto& l : log.lines()) all += l + "\n";
    return ::testing::AssertionResult(log.logged(line)) << line << " in:\n" << all;
  };

  // Wine's own files alone: nothing to switch off.
  EXPECT_FALSE(handler.install("dxvk_disable", record));
  EXPECT_EQ(status.last("dxvk_disable"), ComponentTag::missing);
  EXPECT_TRUE(logged("DLL не найдены для отключения (пропущено 4 файлов)"));
  EXPECT_FALSE(log.logged("Отключено DLL"));
  wine_files_in_place("no DXVK");
  EXPECT_FALSE(handler.check_status("dxvk_disable", record));

  // DXVK's d3d11 and dxgi in place of Wine's: only those two go off.
  const std::string dxvk = "MZ" + std::string(0x3e, '\0') + "This program cannot be run in DOS mode." +
                           std::string(600000, 'd');
  // The made-up DXVK file starts with MZ and 62 zero bytes, so its DOS text begins at offset 64,
  // where Wine's own PE builds carry a Wine marker text. The padding takes it past min_size.
  for (const char* dll : {"d3d11.dll", "dxgi.dll"}) {
    fs::remove(sys32 / dll);
    tmp.write("prefix/drive_c/windows/system32/" + std::string(dll), dxvk);
  }
  EXPECT_TRUE(handler.install("dxvk_disable", record));
  EXPECT_EQ(status.last("dxvk_disable"), ComponentTag::ok);
  EXPECT_TRUE(logged("Отключено DLL: 2 из 4"));
  EXPECT_TRUE(test::TempDir::read(sys32 / "d3d9.dll") == wine_own["d3d9.dll"]) << "Wine's d3d9.dll kept";
  EXPECT_FALSE(fs::exists(sys32 / "d3d9.dll.dxvk_disabled"));
  EXPECT_TRUE(test::TempDir::read(sys32 / "d3d11.dll.dxvk_disabled") == dxvk) << "DXVK's d3d11.dll off";
  EXPECT_TRUE(handler.check_status("dxvk_disable", record));

  // Back on: DXVK's files return.
  EXPECT_TRUE(handler.uninstall("dxvk_disable", record));
  EXPECT_EQ(status.last("dxvk_disable"), ComponentTag::missing);
  EXPECT_TRUE(logged("Восстановлено DLL: 2 из 4"));
  EXPECT_TRUE(test::TempDir::read(sys32 / "d3d11.dll") == dxvk) << "DXVK's d3d11.dll back";
  EXPECT_FALSE(handler.check_status("dxvk_disable", record));

  // Wine's own files as an earlier switch-off left them: renamed, copies in a later backup.
  for (const auto& dll : dlls) {
    fs::remove(sys32 / dll);
    tmp.write("prefix/drive_c/windows/system32/" + dll, wine_own[dll]);
  }
  // Sixty seconds after T1 makes this folder newer than the one the install above made, which
  // holds DXVK's copies. Were the older folder chosen, d3d11.dll and dxgi.dll would come back as
  // DXVK's and the final comparison would fail.
  const fs::path earlier = prefix / ("dxvk_disable_backup_" + stamp(T1 + 60));
  // d3d10core.dll is left in place, which is why the restore reports 3 out of 4 and still leaves
  // the four files complete.
  for (const char* dll : {"d3d9.dll", "d3d11.dll", "dxgi.dll"}) {
    tmp.write(fs::relative(earlier / dll, tmp.path()).string(), wine_own[dll]);
    fs::rename(sys32 / dll, sys32 / (std::string(dll) + ".dxvk_disabled"));
  }
  // Suffix files exist here, so the name alone does not decide: what they contain is Wine's own,
  // and the component reads as not installed.
  EXPECT_FALSE(handler.check_status("dxvk_disable", record)) << "Wine's own files read as switched off";
  EXPECT_TRUE(handler.uninstall("dxvk_disable", record));
  EXPECT_TRUE(logged("Восстановлено DLL: 3 из 4"));
  wine_files_in_place("switched back on");
  set_gui_instance(nullptr);
}

}  // namespace
}  // namespace qvt
