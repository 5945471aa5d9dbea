// Which .deb files a dpkg install takes: folder templates, the walk, the file
// of one package, both output forms of dpkg-deb -f, and (on real dpkg in the
// sandbox) the main set with its filters and the version test.
#include "handlers/wine/wine_deb_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/catalog.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/files/temp_dir.h"
#include "support/apt/wine_package_fixture.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TempDir;

// The folders named here need not exist. Placeholders are replaced wherever they stand and the
// result is not tidied: a temporary folder in the middle gives the double slash in x//var/tmp/t,
// and an empty one turns the template into /debs.
TEST(WineDebSelection, FolderTemplatesBecomeFolders) {
  struct Case {
    const char* what;
    Json config;
    std::string temp;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"not a list", Json("/a"), "/t", {}},
      {"texts trimmed, blanks and others dropped, order and duplicates kept",
       Json::parse(R"([" /b ", "", "  ", 5, null, "/a", "/b"])"), "/t", {"/b", "/a", "/b"}},
      {"both placeholders, several times",
       Json::parse(R"(["{COMPONENT_TEMP_DIR}/x/{COMPONENT_TEMP_DIR}", "{OFFLINE_REPO_UNPACK_PATH}/common/pool"])"),
       "/var/tmp/t", {"/var/tmp/t/x//var/tmp/t", "/var/cache/apt/offline-repo/common/pool"}},
      {"no temporary folder: a path from the root", Json::parse(R"(["{COMPONENT_TEMP_DIR}/debs"])"), "", {"/debs"}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(_resolve_paths(k.config, k.temp, "/var/cache/apt/offline-repo"), k.expected) << k.what;
}

TEST(WineDebSelection, WalkFindsDebsTopDownAndThePackageByItsPrefix) {
  TempDir tmp;
  // This name begins with qvt-fake-wine as well, so a search by bare prefix would hit it. The
  // underscore that ends the package name in a .deb file name is what separates the two.
  tmp.write("a/qvt-fake-wine-dep_1.0_all.deb", "");
  tmp.write("a/sub/qvt-fake-wine_2.0_all.deb", "");
  tmp.write("a/sub/readme.txt", "");
  tmp.write("a/upper.DEB", "");
  tmp.write("b/qvt-fake-wine_1.0_all.deb", "");
  // Following this link would list b's file as part of a, and the walk below would return three
  // paths instead of two.
  fs::create_directory_symlink(tmp / "b", tmp / "a/linked");
  auto walked = _iter_debs_in_dir((tmp / "a").string());
  // Sorted here for comparing the set; the order of the walk itself is checked separately below,
  // where a folder's own file must come before those of its subfolders.
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{(tmp / "a/qvt-fake-wine-dep_1.0_all.deb").string(),
                                              (tmp / "a/sub/qvt-fake-wine_2.0_all.deb").string()}))
      << "case matters, links are not followed";
  auto top_first = _iter_debs_in_dir((tmp / "a").string());
  EXPECT_EQ(top_first.front(), (tmp / "a/qvt-fake-wine-dep_1.0_all.deb").string());

  const std::string missing = (tmp / "missing").string(), a = (tmp / "a").string(), b = (tmp / "b").string();
  // The folder order decides, not the version: b comes before a, so its 1.0 is taken although a
  // holds 2.0. The empty and the missing path are passed over without an error.
  EXPECT_EQ(_find_deb_for_package("qvt-fake-wine", {"", missing, b, a}), (tmp / "b/qvt-fake-wine_1.0_all.deb").string());
  EXPECT_EQ(_find_deb_for_package("qvt-fake-wine", {a}), (tmp / "a/sub/qvt-fake-wine_2.0_all.deb").string())
      << "the dependency's file does not count for the package";
  // qvt-fake starts the file names, but no underscore follows it there, so it matches no package
  // and the answer is nullopt.
  EXPECT_EQ(_find_deb_for_package("qvt-fake", {a, b}), std::nullopt);
}

// The labelled form (the field name, a colon, the value) and the plain form
// (the value alone) give the same answers; a failing dpkg-deb gives nothing.
TEST(WineDebSelection, ControlFieldsAgreeOnBothOutputForms) {
  const auto& repo = test::wine_package_repo();
  ASSERT_FALSE(repo.root.empty()) << repo.error;
  const std::string deb = repo.deb("qvt-fake-wine", "2.0").string();
  // Real dpkg-deb: the value alone for one field, labelled lines for several.
  EXPECT_EQ(_deb_pkg_name(deb), "qvt-fake-wine");
  DebMeta real = _deb_meta(deb);
  EXPECT_EQ(real.package, "qvt-fake-wine");
  EXPECT_EQ(real.version, "2.0");
  EXPECT_EQ(real.architecture, "all");

  struct Case {
    const char* what;
    std::string output;
    int code;
    DebMeta meta;
  };
  // Blank lines do not count when the plain form is read by position, so the architecture is still
  // found in the second row. The fifth row prints a well-formed name, but exit code 2 makes the
  // answer empty.
  const Case cases[] = {
      {"labelled, any case", "PACKAGE: qvt-fake-wine\nversion:2.0\n Architecture: all\n", 0,
       {"qvt-fake-wine", "2.0", "all"}},
      {"plain", "qvt-fake-wine\n2.0\n\nall\n", 0, {"qvt-fake-wine", "2.0", "all"}},
      {"labelled without a version", "Package: qvt-fake-wine\nArchitecture: all\n", 0, {"qvt-fake-wine", "", "all"}},
      {"plain, short", "qvt-fake-wine\n", 0, {"qvt-fake-wine", "", ""}},
      {"fails", "Package: x\n", 2, {}},
      {"empty", "\n", 0, {}},
  };
  test::FakeTools fakes;
  fakes.use_on_path();
  for (const auto& k : cases) {
    fakes.add("dpkg-deb", {.exit_code = k.code, .stdout_text = k.output});
    DebMeta meta = _deb_meta(deb);
    EXPECT_EQ(meta.package, k.meta.package) << k.what;
    EXPECT_EQ(meta.version, k.meta.version) << k.what;
    EXPECT_EQ(meta.architecture, k.meta.architecture) << k.what;
    // One field asked: one line answered.
    fakes.add("dpkg-deb", {.exit_code = k.code, .stdout_text = k.output.substr(0, k.output.find('\n') + 1)});
    // The cut at the first newline keeps that newline, so the empty row still answers with a blank
    // line. With a non-zero exit code, an empty name is expected whatever was printed.
    EXPECT_EQ(_deb_pkg_name(deb), k.code == 0 ? k.meta.package : "") << k.what;
  }
  fakes.add("dpkg-deb", {.stdout_text = "package: qvt-fake-wine\n"});
  EXPECT_EQ(_deb_pkg_name(deb), "qvt-fake-wine") << "one labelled field";
}

// On real dpkg: the main set skips the other Wine record's package and the
// excluded one, collects a folder listed twice once, drops what is installed
// at the same version and keeps what is older or half-configured.
TEST(WineDebSelection, MainSetAndVersionFilterOnRealDpkg) {
  QVT_REQUIRE_SANDBOX();
  const auto& repo = test::wine_package_repo();
  ASSERT_FALSE(repo.root.empty()) << repo.error;
  // The body runs in the sandbox, so its checks are gathered in c and come back as the exit code
  // that is compared with 0 at the end.
  auto r = test::run_in_sandbox(
      [&] {
        ChildChecks c;
        const fs::path folder = "/var/tmp/debs";
        fs::create_directories(folder);
        for (auto [p, v] : std::vector<std::pair<std::string, std::string>>{{"qvt-fake-wine", "2.0"},
                                                                            {"qvt-fake-wine-dep", "1.0"},
                                                                            {"qvt-fake-wine-other", "1.0"},
                                                                            {"qvt-fake-wine-badpost", "1.0"},
                                                                            {"qvt-fake-trig-watch", "1.0"}})
          fs::copy_file(repo.deb(p, v), folder / repo.deb(p, v).filename());
        // Installed: the dependency at the same version, Wine older, badpost half-configured.
        c.expect(test::run_subprocess({"dpkg", "-i", repo.deb("qvt-fake-wine-dep").string(),
                                       repo.deb("qvt-fake-wine", "1.0").string()})
                     .ok(),
                 "installed beforehand");
        // While this marker file exists, badpost's postinst fails, so the dpkg call after it is
        // expected to fail and its result is not checked; the status test that follows confirms
        // the state.
        std::ofstream(test::POSTINST_FAILS) << "";
        test::run_subprocess({"dpkg", "-i", repo.deb("qvt-fake-wine-badpost").string()});
        c.expect(test::dpkg_status("qvt-fake-wine-badpost").starts_with("install ok half-configured"),
                 "badpost half-configured: " + test::dpkg_status("qvt-fake-wine-badpost"));

        // The dependency is listed under apt_packages, so it is not blocked like the other
        // wine_packages record; it drops out later for its version. The spaces round qvt-fake-wine
        // show that the name is trimmed before it is compared.
        build_catalog_tables(Json::parse(R"({"components": [
            {"id": "wine", "category": "wine_packages", "package_name": " qvt-fake-wine "},
            {"id": "other", "category": "wine_packages", "package_name": "qvt-fake-wine-other"},
            {"id": "apt", "category": "apt_packages", "package_name": "qvt-fake-wine-dep"}], "archives": []})"),
                             std::nullopt);
        test::LogWindow log;
        set_gui_instance(&log);
        // dpkg must answer: a time-out would count a file as needed.
        const DebToolLimits real_dpkg{test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT,
                                      test::REAL_TOOL_LIMIT};
        // The placeholder expands to /var/tmp/debs, the same folder as the first entry, so a file
        // read twice would show up twice in the log. /nowhere does not exist, and 7 is no package
        // name; neither stops the run.
        Json config = Json::parse(R"({"dpkg_deb_source_paths": ["/var/tmp/debs", "{COMPONENT_TEMP_DIR}", "/nowhere"],
                                      "dpkg_exclude_packages": [" qvt-fake-trig-watch ", 7]})");
        auto set =
            collect_main_deb_set(config, "qvt-fake-wine", "/var/tmp/debs", "/var/cache/apt/offline-repo", real_dpkg);
        // badpost sorts first because a hyphen comes before an underscore in ASCII. It is kept at
        // an equal version since half-configured does not count as installed.
        c.expect(set && *set == std::vector<std::string>{(folder / "qvt-fake-wine-badpost_1.0_all.deb").string(),
                                                         (folder / "qvt-fake-wine_2.0_all.deb").string()},
                 "older and half-configured kept, sorted");
        c.expect(log.count("Пропускаем .deb другого wine-компонента: qvt-fake-wine-other_1.0_all.deb") == 1,
                 "other Wine record skipped, the twice-listed folder read once");
        c.expect(log.logged("Пропускаем исключённый пакет из конфига: qvt-fake-trig-watch_1.0_all.deb"), "excluded");
        c.expect(log.logged("[INFO] dpkg основная установка: пропущено уже установленных пакетов: 1"), "equal skipped");

        // The other record sees the first one's package as blocked.
        auto other = collect_main_deb_set(config, "qvt-fake-wine-other", "", "", real_dpkg);
        c.expect(other && *other == std::vector<std::string>{(folder / "qvt-fake-wine-badpost_1.0_all.deb").string(),
                                                             (folder / "qvt-fake-wine-other_1.0_all.deb").string()},
                 "the other record takes its own, never the first one's");

        // All installed at the same version: an empty set, and it says so.
        fs::remove(test::POSTINST_FAILS);
        test::run_subprocess({"dpkg", "--configure", "-a"});
        test::run_subprocess({"dpkg", "-i", repo.deb("qvt-fake-wine", "2.0").string()});
        auto none = collect_main_deb_set(config, "qvt-fake-wine", "", "", real_dpkg);
        // A result that is present but empty means success with nothing to do; the error cases
        // below return no value at all.
        c.expect(none && none->empty(), "empty set");
        c.expect(log.logged("[INFO] dpkg основная установка: все пакеты уже установлены — установка dpkg -i не требуется"),
                 "nothing to install");

        // No .deb at all, and nothing left after the filters: errors.
        auto empty = collect_main_deb_set(Json::parse(R"({"dpkg_deb_source_paths": ["/nowhere"]})"), "", "", "");
        c.expect(!empty && log.logged("[ERROR] dpkg_install_mode=all_debs_from_paths, но .deb не найдены. Пути: ['/nowhere']"),
                 "no debs");
        // The config excludes four of the five files, and the fifth, qvt-fake-wine-other, falls to
        // the filter for other Wine records. The 5 in the message is the count before filtering.
        Json only_excluded = Json::parse(R"({"dpkg_deb_source_paths": ["/var/tmp/debs"],
            "dpkg_exclude_packages": ["qvt-fake-wine", "qvt-fake-wine-dep", "qvt-fake-wine-badpost", "qvt-fake-trig-watch"]})");
        c.expect(!collect_main_deb_set(only_excluded, "qvt-fake-wine", "", "", real_dpkg) &&
                     log.logged("[ERROR] После фильтрации не осталось .deb для установки. Исходно: 5"),
                 "nothing left");
        set_gui_instance(nullptr);
        return c.exit_code();
      },
      test::wine_sandbox_options());
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

}  // namespace
}  // namespace qvt
