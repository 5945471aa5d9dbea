#include "gui/tabs/system/facts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/process/child_process.h"
#include "support/machine/fake_tools.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders and replaces any earlier content. The stream is a temporary,
// so it is closed and flushed at the end of its statement, and a read right after the call sees
// the whole text.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fixture machine: /etc, /proc and /sys folders, a host name, and tools
// standing in for the Astra ones on a PATH of their own (with the real
// lsb_release beside them when asked).
struct FactMachine {
  // The order of the members matters: `tools` is built from `dir`, so `dir` comes first. `path`
  // comes last and is therefore destroyed first, before the folder it points into goes away.
  test::TempDir dir;
  test::FakeTools tools{dir.path() / "tools"};
  std::string hostname = "ws01";
  // Empty until only_fakes_on_path() fills it, so a test that never calls that runs with the PATH
  // it was started with.
  std::optional<test::ScopedEnv> path;

  // Only etc exists from the start. proc and sys appear with the first file written into them, so
  // the missing-file checks also cover a missing folder.
  FactMachine() { fs::create_directories(root() / "etc"); }
  fs::path root() const { return dir.path() / "root"; }
  // Sources not set here keep the defaults of SystemFactSources.
  SystemFactSources sources() {
    SystemFactSources s;
    s.etc = root() / "etc";
    s.proc = root() / "proc";
    s.sys = root() / "sys";
    // The name is read when the function is called, so a test may change `hostname` at any time
    // before that. The function holds `this`, so the returned sources must not outlive the
    // machine.
    s.hostname = [this] { return hostname; };
    return s;
  }
  void etc(const std::string& name, const std::string& text) { write_file(root() / "etc" / name, text); }
  // Only the fakes are on the search path, plus the named real tools.
  void only_fakes_on_path(std::initializer_list<const char*> real = {}) {
    // The real tools have to be looked up before PATH changes below, since afterwards the search
    // would see only the fakes' folder. A tool that isn't installed, or a name already taken by a
    // fake, makes create_symlink throw, which fails the test.
    for (const char* name : real) fs::create_symlink(find_program(name), tools.bin_dir() / name);
    path.emplace("PATH", tools.bin_dir().string());
  }
};

TEST(SystemFacts, OsReleaseMapAndDistribution) {
  FactMachine m;
  m.etc("os-release",
        "# comment\n\nPRETTY_NAME=\"Astra Linux 1.8\"\nNAME = 'Astra'\nVERSION_ID=1.8.1\nno equals here\n"
        "VARIANT=\"'nested'\"\n");
  const auto release = _read_os_release_map(m.sources());
  EXPECT_EQ(release.at("PRETTY_NAME"), "Astra Linux 1.8");
  EXPECT_EQ(release.at("NAME"), "Astra");
  EXPECT_EQ(release.at("VARIANT"), "nested");  // double quotes, then single
  // The four keys are PRETTY_NAME, NAME, VERSION_ID and VARIANT. The comment, the blank line and
  // the line without an equals sign add nothing, and the spaces around the sign in the NAME line
  // are not part of key or value.
  EXPECT_EQ(release.size(), 4U);
  EXPECT_EQ(distribution_name(release), "Astra Linux 1.8");
  EXPECT_EQ(distribution_version(release), "1.8.1");

  // NAME stands in when PRETTY_NAME is absent. A PRETTY_NAME of spaces counts as no name, and
  // BUILD_ID serves as the version when no version key is there.
  EXPECT_EQ(distribution_name({{"NAME", "Astra"}}), "Astra");
  EXPECT_EQ(distribution_name({{"PRETTY_NAME", "  "}}), "Linux (неизвестный дистрибутив)");
  EXPECT_EQ(distribution_version({{"BUILD_ID", "rolling"}}), "rolling");
  EXPECT_EQ(distribution_version({}), "Неизвестно");
  EXPECT_TRUE(_read_os_release_map(FactMachine().sources()).empty());  // no file
}

TEST(SystemFacts, SecurityLevelFromTheFirstSourceThatGivesOne) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> etc;  // file -> text
    std::string hostname;
    std::map<std::string, std::string> tools;  // Astra tool -> output
    const char* level;
  };
  // An empty value means "no answer here", so the search goes on: in the third case the first line
  // yields nothing and the second, with its quotes removed, gives "максимальный". Edition names
  // found in free text are turned into levels (Орел to базовый, voronezh to усиленный, Smolensk to
  // максимальный), while a PARSEC_LEVEL of 2 is shown as it stands.
  const Case cases[] = {
      {"the release line", {{"astra-release", "Astra Linux\nУровень защищенности: усиленный\n"}}, "ws", {}, "усиленный"},
      {"a file that only mentions the level", {{"astra-release", "Astra Linux SE 1.8 Enhanced\n"}}, "ws", {}, "усиленный"},
      {"an empty value is skipped, the next line decides",
       {{"astra-release", "Уровень защищенности:\nSecurity level = \"максимальный\"\n"}}, "ws", {}, "максимальный"},
      {"an empty value, then the release map",
       {{"astra-release", "Уровень защищенности: \n"}, {"os-release", "PARSEC_LEVEL=2\n"}}, "ws", {}, "2"},
      {"the variant", {{"os-release", "VARIANT=\"Astra Linux Расширенный\"\n"}}, "ws", {}, "расширенный"},
      {"the host name", {}, "voronezh-ws01", {}, "усиленный"},
      {"astra_version", {{"astra_version", "SE 1.7 (Орел)\n"}}, "ws", {}, "базовый"},
      {"a tool's output, another tool hanging", {}, "ws",
       {{"astra-mac-control", "MAC: Smolensk profile\n"}, {"astra-mic-control", "HANG"}}, "максимальный"},
      {"nothing anywhere", {}, "ws", {{"astra-strictmode-control", "off\n"}}, "Не определено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case keeps files, tools and PATH of one case from answering in the
    // next.
    FactMachine m;
    for (const auto& [name, text] : c.etc) m.etc(name, text);
    m.hostname = c.hostname;
    // The hanging tool calls sleep by its full path because PATH will hold only the fakes. With
    // exec the sleep takes the place of the script's shell, so ending the tool's process ends the
    // sleep as well. The other tool's answer must still come through.
    for (const auto& [tool, output] : c.tools)
      m.tools.add(tool, output == "HANG" ? test::FakeToolBehaviour{.extra_script = "exec /bin/sleep 600"}
                                         : test::FakeToolBehaviour{.stdout_text = output});
    m.only_fakes_on_path();
    EXPECT_EQ(get_security_level(m.sources()), c.level);
  }
}

TEST(SystemFacts, EditionFromTheFirstSourceThatGivesOne) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> etc;
    std::string hostname;
    std::string hostnamectl;  // empty: hostnamectl fails
    const char* edition;
  };
  // A value from a release line or the release map is shown as written, whereas a known word found
  // in other text gets its standard spelling: "Chassis: desktop" gives "Desktop" and "db-SERVER-2"
  // gives "Server".
  const Case cases[] = {
      {"the release line", {{"astra-release", "Исполнение: Воронеж\n"}}, "ws", "", "Воронеж"},
      {"an empty line value, then the release map",
       {{"astra-release", "Execution:\n"}, {"os-release", "ASTRA_EDITION=\"Special\"\n"}}, "ws", "", "Special"},
      {"the variant", {{"os-release", "VARIANT=\"Astra Linux Desktop\"\n"}}, "ws", "", "Desktop"},
      {"lsb-release", {{"lsb-release", "DISTRIB_DESCRIPTION=\"Astra Server\"\n"}}, "ws", "", "Server"},
      {"hostnamectl", {}, "ws", "Chassis: desktop\n", "Desktop"},
      {"the host name", {}, "db-SERVER-2", "", "Server"},
      {"nothing anywhere (the real lsb_release says Debian)", {}, "ws", "", "Не определено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FactMachine m;
    for (const auto& [name, text] : c.etc) m.etc(name, text);
    m.hostname = c.hostname;
    // hostnamectl is present in each case. With no text set it exits with 1, so what is tested is
    // passing over a failed run, not over a missing program.
    m.tools.add("hostnamectl", c.hostnamectl.empty() ? test::FakeToolBehaviour{.exit_code = 1}
                                                     : test::FakeToolBehaviour{.stdout_text = c.hostnamectl});
    m.only_fakes_on_path({"lsb_release"});
    EXPECT_EQ(get_execution(m.sources()), c.edition);
  }
}

TEST(SystemFacts, ProcessorsMemoryAndBoardFromFixtureFiles) {
  const std::string model40 = "Intel(R) Core(TM) i7-10510U CPU @ 1.80GHz";  // 41
  const std::string cyrillic42 = "Процессор Эльбрус-8СВ восьмиядерный 1,5 ГГ";  // 42 characters
  // Writes one block per processor, numbered from 0, with a tab before the colon as /proc/cpuinfo
  // has it.
  auto cpuinfo = [](const std::string& model, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "processor\t: " + std::to_string(i) + "\nmodel name\t: " + model + "\n\n";
    return text;
  };
  struct Case {
    std::string cpuinfo;
    std::string shown;
  };
  const std::string forty = model40.substr(0, 40);
  // A model of 40 characters is shown whole; one of 42 is cut to 37 plus three dots, which makes
  // 40 again. Processor numbers 0, 1, 1 count as two processors, since a repeated number is
  // counted once, yet two lines without any number also count as two.
  const Case cases[] = {
      {cpuinfo(forty, 8), "8 × " + forty},
      {cpuinfo(forty + "XY", 8), "8 × " + forty.substr(0, 37) + "..."},
      {cpuinfo("", 2), "2 процессоров"},  // an empty model is none
      {"processor : 0\nprocessor : 1\nprocessor : 1\n", "2 процессоров"},
      {"cpu model : E2K\nprocessor\nprocessor\n", "2 × E2K"},
      {"nothing\n", "Неизвестно"},
  };
  for (const auto& c : cases) {
    FactMachine m;
    write_file(m.root() / "proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(get_cpu_info(m.sources()), c.shown) << c.cpuinfo;
  }
  {
    // Characters, not bytes: a Cyrillic model of 42 characters is cut to 37.
    FactMachine m;
    // A Cyrillic letter takes two bytes in UTF-8, so a cut at byte 37 would keep far less of the
    // name and could split a letter.
    write_file(m.root() / "proc/cpuinfo", cpuinfo(cyrillic42, 4));
    EXPECT_EQ(get_cpu_info(m.sources()), "4 × Процессор Эльбрус-8СВ восьмиядерный 1...");
  }

  // The same machine is asked before and after its files appear, so these functions must read anew
  // on each call; a remembered "Неизвестно" would fail the later checks.
  FactMachine m;
  EXPECT_EQ(get_cpu_info(m.sources()), "Неизвестно");  // no file
  EXPECT_EQ(get_total_memory(m.sources()), "Неизвестно");
  EXPECT_EQ(get_manufacturer(m.sources()), "Неизвестно");
  write_file(m.root() / "proc/meminfo", "MemTotal:       16314544 kB\nMemFree: 1 kB\n");
  // 16314544 kB divided by 1048576 is about 15.56, rounded to one decimal.
  EXPECT_EQ(get_total_memory(m.sources()), "15.6 ГБ ОЗУ");
  write_file(m.root() / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  write_file(m.root() / "sys/class/dmi/id/product_name", "  \n");
  write_file(m.root() / "sys/class/dmi/id/product_version", "ThinkPad T14\n");
  EXPECT_EQ(get_manufacturer(m.sources()), "LENOVO");
  EXPECT_EQ(get_product_name(m.sources()), "Неизвестно");  // empty
  EXPECT_EQ(get_product_version(m.sources()), "ThinkPad T14");
}

TEST(SystemFacts, GraphicsFromLspci) {
  const std::string long_name(60, 'G');
  struct Case {
    const char* what;
    std::optional<std::string> lspci;  // nullopt: no lspci at all
    bool nvidia;
    std::string shown;
  };
  // The last colon matters because the bus address has one too, as in "00:02.0". The 60-letter
  // name is cut to 47 plus three dots, 50 in all. The driver file counts only when lspci ran and
  // listed no graphics line: the last case has the driver but no lspci and stays unknown.
  const Case cases[] = {
      {"a VGA line: after its last colon",
       "00:00.0 Host bridge: Intel\n00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 620 (rev 07)\n",
       false, "Intel Corporation UHD Graphics 620 (rev 07)"},
      {"a long name", "01:00.0 3D controller: " + long_name + "\n", false, long_name.substr(0, 47) + "..."},
      {"no such line, the NVIDIA driver", "00:00.0 Host bridge: Intel\n", true, "NVIDIA (драйвер установлен)"},
      {"no such line", "00:00.0 Host bridge: Intel\n", false, "Неизвестно"},
      {"no lspci", std::nullopt, true, "Неизвестно"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FactMachine m;
    if (c.lspci) m.tools.add("lspci", {.stdout_text = *c.lspci});
    if (c.nvidia) write_file(m.root() / "proc/driver/nvidia/version", "NVRM version: 535\n");
    m.only_fakes_on_path();
    EXPECT_EQ(get_gpu_info(m.sources()), c.shown);
  }
}

TEST(SystemFacts, RealLspciGivesAValue) {
  // This machine's own bus: whatever it holds, a value and no failure.
  ASSERT_FALSE(find_program("lspci").empty()) << "pciutils is one of the test packages";
  const std::string shown = get_gpu_info();
  EXPECT_FALSE(shown.empty());
  // size() counts bytes: a text of at most 50 characters takes no more than 200 bytes in UTF-8.
  EXPECT_LE(shown.size(), 200U);
}

TEST(SystemFacts, WineLabels) {
  struct Case {
    const char* what;
    std::optional<test::FakeToolBehaviour> wine;  // nullopt: not on the path
    bool prefix_exists;
    const char* version;
    const char* version_colour;
    const char* path_colour;
    const char* prefix_colour;
  };
  // The state of Wine itself comes before that of the prefix: in the first two cases the prefix
  // exists, yet its label is grey or red like the others. Only with a working Wine does a missing
  // prefix get its own orange.
  const Case cases[] = {
      {"no wine", std::nullopt, true, "Не установлен", "grey", "grey", "grey"},
      {"a wine that fails", test::FakeToolBehaviour{.exit_code = 1}, true, "Не установлен", "red", "red", "red"},
      {"a working wine", test::FakeToolBehaviour{.stdout_text = "wine-8.0 (Debian 8.0~repack-4)\n"}, true,
       "wine-8.0 (Debian 8.0~repack-4)", "green", "green", "green"},
      {"a working wine without its prefix", test::FakeToolBehaviour{.stdout_text = "wine-8.0\n"}, false, "wine-8.0",
       "green", "green", "orange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FactMachine m;
    const fs::path prefix = m.dir.path() / "wineprefix";
    if (c.prefix_exists) fs::create_directories(prefix);
    if (c.wine) m.tools.add("wine", *c.wine);
    // The real `which` searches the PATH it is given, so it finds the fake wine and not one
    // installed on this machine.
    m.only_fakes_on_path({"which"});
    const WineFacts facts = get_wine_facts(prefix.string());
    EXPECT_EQ(facts.version.text, c.version);
    EXPECT_EQ(facts.version.colour, c.version_colour);
    EXPECT_EQ(facts.path.colour, c.path_colour);
    EXPECT_EQ(facts.prefix.colour, c.prefix_colour);
    // The conversion to std::string makes this compare the text; two plain character pointers
    // would be compared by address.
    if (std::string(c.version_colour) == "green") {
      EXPECT_EQ(facts.path.text, (m.tools.bin_dir() / "wine").string());
      EXPECT_EQ(facts.prefix.text, c.prefix_exists ? prefix.string() : "Не найден");
    }
    if (std::string(c.version_colour) == "red") EXPECT_EQ(facts.path.text, "Не найден");
  }
}

TEST(SystemFacts, PlatformFromTheDisplayVariables) {
  // An empty variable counts as unset: with DISPLAY empty the Wayland one decides, and when that
  // is empty too the platform is unknown.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, const char*> cases[] = {
      {":0", std::nullopt, "X11"},
      {"", "wayland-0", "Wayland"},
      {std::nullopt, "", "Неизвестно"},
  };
  for (const auto& [display, wayland, shown] : cases) {
    SystemFactSources sources;
    // Captures the case's values by reference, which is enough because the sources live no longer
    // than this pass of the loop.
    sources.getenv = [&](const char* name) { return std::string(name) == "DISPLAY" ? display : wayland; };
    EXPECT_EQ(display_platform(sources), shown);
  }
}

TEST(SystemFacts, GaugeThresholds) {
  constexpr std::uint64_t GIB = 1024ULL * 1024 * 1024;
  struct DiskCase {
    std::uint64_t total, used, free;
    const char* tag;
    const char* colour;
    double bar;
  };
  // One byte less than 2 GiB free turns the warning into critical. The bar is used space over
  // total, independent of the free figure, so 50 of 100 GiB gives 50. A total of zero must give a
  // bar of 0, not a division by zero.
  const DiskCase disks[] = {
      {100 * GIB, 98 * GIB, 2 * GIB, "[WARNING]", "orange", 98},  // exactly 2.0 GiB free
      {100 * GIB, 98 * GIB, 2 * GIB - 1, "[CRITICAL]", "red", 98},
      {100 * GIB, 50 * GIB, 4 * GIB, "[OK]", "green", 50},
      {0, 0, 0, "[CRITICAL]", "red", 0},
  };
  for (const auto& d : disks) {
    const auto reading = disk_gauge(d.total, d.used, d.free);
    EXPECT_NE(reading.label.text.find(d.tag), std::string::npos) << reading.label.text;
    EXPECT_NE(reading.label.text.find(" свободно из "), std::string::npos);
    EXPECT_EQ(reading.label.colour, d.colour);
    EXPECT_DOUBLE_EQ(reading.bar, d.bar);
  }

  // MemFree is a tiny 5 kB on purpose of contrast: a gauge that took it for the available memory
  // would come out critical in every case.
  auto meminfo = [](long long total_kb, long long available_kb) {
    return "MemTotal: " + std::to_string(total_kb) + " kB\nMemFree: 5 kB\nMemAvailable: " +
           std::to_string(available_kb) + " kB\n";
  };
  struct MemoryCase {
    std::optional<std::string> meminfo;
    std::string text;
    const char* colour;
    double bar;
  };
  // The bar shows memory in use: 1 GiB available of 4 gives 75, and 1 MiB less gives
  // 75.0244140625. Below 1 GiB the available amount is written in МБ with one decimal. Text
  // without MemAvailable is treated like no text at all, grey with an empty bar.
  const MemoryCase memories[] = {
      {meminfo(4 * 1048576, 1048576), "1.00 ГБ доступно из 4.00 ГБ [OK]", "green", 75},  // exactly 1.0 GiB
      {meminfo(4 * 1048576, 1048576 - 1024), "1023.0 МБ доступно из 4.00 ГБ [WARNING]", "orange", 75.0244140625},
      {meminfo(4 * 1048576, 512 * 1024 - 1024), "511.0 МБ доступно из 4.00 ГБ [CRITICAL]", "red", 87.5244140625},
      {"MemTotal: 4194304 kB\n", "Информация недоступна", "grey", 0},
      {std::nullopt, "Информация недоступна", "grey", 0},
  };
  for (const auto& c : memories) {
    const auto reading = memory_gauge(c.meminfo);
    EXPECT_EQ(reading.label.text, c.text);
    EXPECT_EQ(reading.label.colour, c.colour);
    EXPECT_DOUBLE_EQ(reading.bar, c.bar);
  }
}

}  // namespace
}  // namespace qvt
